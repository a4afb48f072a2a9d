// The exported classes and records keep the layout their clients are built against: a client
// that makes the object itself (on its stack, in its own storage) gives the library exactly
// the listed fields, and the library writes nothing past them. Each layout is declared here as
// such a client declares it, and checked against the library's by size, alignment and the
// field each call is seen to write.
#include <cstddef>
#include <cstring>
#include <memory>
#include <string>
#include <type_traits>

#include "codec_driver.h"
#include "media_files.h"
#include "support.h"

namespace mirafon_test {
namespace {

using qelv_mirafon::MediaCodecDecoder;
using qelv_mirafon::MediaCodecEncoder;
using qelv_mirafon::VIDEO_CODEC_H264;

struct EncoderAsListed {
  int32_t type;
  uint32_t width, height, fps, kbps;
  bool configured, reconfigure, started, flag;
  uint8_t* sps_pps;
  uint32_t sps_pps_length;
};

struct DecoderAsListed {
  int32_t type;
  uint8_t zero;
  bool started;
  int32_t words[5];  // the second: the PPS length, the fourth: the SPS length
  uint8_t one;
};

struct CodecStateAsListed {
  android::sp<android::MediaCodec> codec;
  std::vector<android::sp<android::ABuffer>> inputs;
  std::vector<android::sp<android::ABuffer>> outputs;
};

static_assert(sizeof(MediaCodecEncoder) == sizeof(EncoderAsListed));
static_assert(alignof(MediaCodecEncoder) == alignof(EncoderAsListed));
static_assert(sizeof(MediaCodecDecoder) == sizeof(DecoderAsListed));
static_assert(alignof(MediaCodecDecoder) == alignof(DecoderAsListed));
static_assert(sizeof(qelv_mirafon::CodecState) == sizeof(CodecStateAsListed));
static_assert(alignof(qelv_mirafon::CodecState) == alignof(CodecStateAsListed));

constexpr unsigned char kGuard = 0xA5;
constexpr size_t kGuardBytes = 64;

// Storage a client gives an object of T: its listed size, then guard bytes it must not touch.
template <typename T, typename Listed>
class ClientStorage {
 public:
  ClientStorage() { std::memset(bytes_, kGuard, sizeof bytes_); }
  T* make() {
    object_ = std::construct_at(reinterpret_cast<T*>(bytes_), VIDEO_CODEC_H264);
    return object_;
  }
  void destroy() { std::destroy_at(object_); }
  Listed fields() const {
    Listed listed;
    std::memcpy(&listed, bytes_, sizeof listed);
    return listed;
  }
  bool guard_intact() const {
    for (size_t i = sizeof(Listed); i < sizeof bytes_; ++i) {
      if (bytes_[i] != kGuard) return false;
    }
    return true;
  }

 private:
  alignas(Listed) unsigned char bytes_[sizeof(Listed) + kGuardBytes];
  T* object_ = nullptr;
};

using LayoutTest = MirafonTest;

TEST_F(LayoutTest, EncoderFieldsAreTheListedOnes) {
  ClientStorage<MediaCodecEncoder, EncoderAsListed> storage;
  MediaCodecEncoder* encoder = storage.make();
  EncoderAsListed fields = storage.fields();
  EXPECT_EQ(fields.type, 0);
  EXPECT_EQ(fields.width + fields.height + fields.fps + fields.kbps, 0u);
  EXPECT_FALSE(fields.configured || fields.reconfigure || fields.started || fields.flag);
  EXPECT_EQ(fields.sps_pps, nullptr);
  EXPECT_EQ(fields.sps_pps_length, 0u);

  ASSERT_EQ(encoder->InitEncode(nullptr, true, 176, 144, 15, 384), 0);
  fields = storage.fields();
  EXPECT_EQ(fields.width, 176u);
  EXPECT_EQ(fields.height, 144u);
  EXPECT_EQ(fields.fps, 15u);
  EXPECT_EQ(fields.kbps, 384u);
  EXPECT_TRUE(fields.flag);
  EXPECT_FALSE(fields.configured || fields.started);

  std::vector<EncodedFrame> out;
  ASSERT_TRUE(encode_frame(*encoder, std::string(176 * 144 * 3 / 2, '\x40'), 176, 144, 0, false,
                           &out));
  ASSERT_FALSE(out.empty());
  ASSERT_TRUE(out.front().is_config);
  fields = storage.fields();
  EXPECT_TRUE(fields.configured);
  EXPECT_TRUE(fields.started);
  EXPECT_FALSE(fields.reconfigure);
  ASSERT_NE(fields.sps_pps, nullptr);
  EXPECT_EQ(fields.sps_pps_length, out.front().bytes.size());
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(fields.sps_pps), fields.sps_pps_length),
            out.front().bytes);

  EXPECT_EQ(encoder->Release(), 0);
  EXPECT_FALSE(storage.fields().started);
  EXPECT_TRUE(storage.guard_intact());
  storage.destroy();
  EXPECT_TRUE(storage.guard_intact());
}

TEST_F(LayoutTest, DecoderFieldsAreTheListedOnes) {
  ClientStorage<MediaCodecDecoder, DecoderAsListed> storage;
  MediaCodecDecoder* decoder = storage.make();
  DecoderAsListed fields = storage.fields();
  EXPECT_EQ(fields.type, 0);
  EXPECT_EQ(fields.zero, 0);
  EXPECT_FALSE(fields.started);
  for (int32_t word : fields.words) EXPECT_EQ(word, 0);
  EXPECT_EQ(fields.one, 1);

  ASSERT_EQ(decoder->InitDecode(), 0);
  const AccessUnits units = split_access_units(x264_stream(dir, 176, 144, 1));
  std::string sps = units.sps, pps = units.pps;
  ASSERT_NE(sps.size(), pps.size());
  ASSERT_EQ(decoder->Config(176, 144, reinterpret_cast<uint8_t*>(sps.data()),
                            static_cast<int>(sps.size()), reinterpret_cast<uint8_t*>(pps.data()),
                            static_cast<int>(pps.size())),
            0);
  fields = storage.fields();
  EXPECT_TRUE(fields.started);
  EXPECT_EQ(fields.words[1], static_cast<int32_t>(pps.size()));
  EXPECT_EQ(fields.words[3], static_cast<int32_t>(sps.size()));
  EXPECT_EQ(fields.words[0] | fields.words[2] | fields.words[4], 0);
  EXPECT_EQ(fields.zero, 0);
  EXPECT_EQ(fields.one, 1);

  EXPECT_EQ(decoder->Release(), 0);
  EXPECT_FALSE(storage.fields().started);
  EXPECT_TRUE(storage.guard_intact());
  storage.destroy();
  EXPECT_TRUE(storage.guard_intact());
}

// The shared records hold the codec and its two buffer vectors, in that order, and nothing
// else: each field of the listed record has the library's type and lies at the library's offset,
// so a client built against the listed record reads the library's fields.
static_assert(std::is_same_v<decltype(qelv_mirafon::CodecState::mCodec),
                             decltype(CodecStateAsListed::codec)>);
static_assert(std::is_same_v<decltype(qelv_mirafon::CodecState::mInputBuffers),
                             decltype(CodecStateAsListed::inputs)>);
static_assert(std::is_same_v<decltype(qelv_mirafon::CodecState::mOutputBuffers),
                             decltype(CodecStateAsListed::outputs)>);

TEST_F(LayoutTest, CodecStateHoldsTheListedFields) {
  const auto offset = [](const qelv_mirafon::CodecState& state, const void* field) {
    return static_cast<size_t>(static_cast<const char*>(field) -
                               reinterpret_cast<const char*>(&state));
  };
  for (const qelv_mirafon::CodecState* state : {&encState, &qelv_mirafon::decState}) {
    EXPECT_EQ(offset(*state, &state->mCodec), offsetof(CodecStateAsListed, codec));
    EXPECT_EQ(offset(*state, &state->mInputBuffers), offsetof(CodecStateAsListed, inputs));
    EXPECT_EQ(offset(*state, &state->mOutputBuffers), offsetof(CodecStateAsListed, outputs));
  }
  // What a client reads there once the encoder runs: the codec and its four buffers each way.
  MediaCodecEncoder encoder(VIDEO_CODEC_H264);
  ASSERT_EQ(encoder.InitEncode(nullptr, false, 176, 144, 15, 384), 0);
  int index = -1;
  uint8_t* data = nullptr;
  ASSERT_EQ(encoder.GetInputBuffer(&index, &data, 176, 144, false), 0);
  EXPECT_NE(encState.mCodec.get(), nullptr);
  ASSERT_EQ(encState.mInputBuffers.size(), 4u);
  EXPECT_EQ(encState.mInputBuffers.at(static_cast<size_t>(index))->data(), data);
  EXPECT_EQ(encState.mOutputBuffers.size(), 4u);
  EXPECT_EQ(encoder.Release(), 0);
}

}  // namespace
}  // namespace mirafon_test
