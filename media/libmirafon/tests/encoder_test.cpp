#include <algorithm>
#include <atomic>
#include <cstring>
#include <thread>

#include "codec_driver.h"
#include "htest/process.h"
#include "media_files.h"
#include "support.h"

namespace mirafon_test {
namespace {

using qelv_mirafon::MediaCodecEncoder;
using qelv_mirafon::VIDEO_CODEC_H264;

constexpr int kW = 176;
constexpr int kH = 144;
constexpr size_t kFrame = kW * kH * 3 / 2;

class EncoderTest : public MirafonTest {
 protected:
  ~EncoderTest() override { encoder.Release(); }

  // frames of ffmpeg's test picture, semi-planar with Cr first as the library configures.
  std::vector<std::string> frames(int count, int w = kW, int h = kH) {
    const std::string all = test_frames(dir, w, h, 15, count, "nv21");
    std::vector<std::string> result;
    const size_t size = static_cast<size_t>(w) * h * 3 / 2;
    for (size_t at = 0; at + size <= all.size(); at += size) result.push_back(all.substr(at, size));
    return result;
  }

  std::vector<EncodedFrame> encode(const std::vector<std::string>& input, int w = kW, int h = kH) {
    std::vector<EncodedFrame> out;
    for (size_t i = 0; i < input.size(); ++i) {
      EXPECT_TRUE(
          encode_frame(encoder, input[i], w, h, static_cast<uint32_t>(i * 66), false, &out));
    }
    return out;
  }

  // InitEncode at w x h, then one input buffer taken, which configures and starts the codec.
  static void take_buffer_at(MediaCodecEncoder& e, uint32_t w, uint32_t h) {
    ASSERT_EQ(e.InitEncode(nullptr, false, w, h, 15, 384), 0);
    int index = -1;
    uint8_t* data = nullptr;
    ASSERT_EQ(e.GetInputBuffer(&index, &data, static_cast<int>(w), static_cast<int>(h), false), 0);
    ASSERT_GE(index, 0);
  }

  MediaCodecEncoder encoder{VIDEO_CODEC_H264};
};

TEST_F(EncoderTest, ThirtyFramesDecodeInFfmpegWithTheConfigFirstAndSpsPpsBeforeKeyFrames) {
  ASSERT_EQ(encoder.InitEncode(nullptr, true, kW, kH, 15, 384), 0);
  const std::vector<std::string> input = frames(30);
  ASSERT_EQ(input.size(), 30u);
  const std::vector<EncodedFrame> out = encode(input);
  ASSERT_EQ(out.size(), 31u);
  const std::string& config = out[0].bytes;
  EXPECT_TRUE(out[0].is_config);
  EXPECT_FALSE(out[0].is_key);
  EXPECT_EQ(config.substr(0, 5), std::string("\0\0\0\1\x67", 5));
  EXPECT_TRUE(out[1].is_key);
  EXPECT_FALSE(out[1].is_config);
  ASSERT_GT(out[1].bytes.size(), config.size());
  EXPECT_EQ(out[1].bytes.substr(0, config.size()), config);
  EXPECT_EQ(nal_type(out[1].bytes.substr(config.size())), 5);
  EXPECT_TRUE(out[16].is_key);  // one key frame a second at 15 fps
  EXPECT_EQ(out[16].bytes.substr(0, config.size()), config);
  EXPECT_FALSE(out[2].is_key);
  EXPECT_EQ(nal_type(out[2].bytes), 1);

  std::string stream;
  for (size_t i = 1; i < out.size(); ++i) stream += out[i].bytes;
  const StreamFacts facts = probe(dir, stream);
  EXPECT_EQ(facts.codec, "h264");
  EXPECT_EQ(facts.width, kW);
  EXPECT_EQ(facts.height, kH);
  EXPECT_EQ(facts.frames, 30);
  const std::string reference = test_frames(dir, kW, kH, 15, 30, "yuv420p");
  EXPECT_GE(psnr_y(ffmpeg_decode(dir, stream), reference, kW, kH), 30.0);

  // The codec was configured and fed as the journal shows.
  const std::vector<std::string> lines = journal();
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(lines[0], "create video/avc encoder");
  EXPECT_EQ(lines[1],
            "configure encoder mime=video/avc i-frame-interval=1 color-format=0x7fd00001 "
            "store-metadata-in-buffers=0 prepend-sps-pps-to-idr-frames=0 width=176 height=144 "
            "stride=176 slice-height=144 frame-rate=15.000000 bitrate=384000");
  EXPECT_EQ(lines[2], "start encoder");
  EXPECT_EQ(lines[4], "queueInputBuffer encoder index=0 offset=0 size=38016 timeUs=66 flags=0");
  EXPECT_TRUE(
      logged(4, named("Encoder", &encoder, " save sps/pps, len " + std::to_string(config.size()))));
}

TEST_F(EncoderTest, SetRatesGoesToTheCodecOnlyOnAChange) {
  EXPECT_EQ(encoder.SetRates(500, 15), -7);  // no encoder yet
  ASSERT_EQ(encoder.InitEncode(nullptr, false, kW, kH, 15, 384), 0);
  const size_t before = journal().size();
  EXPECT_EQ(encoder.SetRates(384, 15), 0);
  EXPECT_EQ(journal().size(), before);
  EXPECT_EQ(encoder.SetRates(500, 15), 0);
  EXPECT_EQ(journal_from(before),
            std::vector<std::string>{"setParameters encoder video-bitrate=500000"});
  EXPECT_EQ(encoder.SetRates(3'000'000, 15), -1);  // kbps x 1000 does not fit
  EXPECT_EQ(encoder.SetBitrate(-1), -1);
  EXPECT_EQ(journal().size(), before + 1);
  ASSERT_EQ(encoder.Release(), 0);
  EXPECT_EQ(encoder.SetRates(600, 15), -7);
}

TEST_F(EncoderTest, RequestedKeyFrameComesNextWithSpsPps) {
  ASSERT_EQ(encoder.InitEncode(nullptr, false, kW, kH, 15, 384), 0);
  const std::vector<std::string> input = frames(4);
  std::vector<EncodedFrame> out = encode({input[0], input[1]});
  ASSERT_EQ(out.size(), 3u);
  const size_t before = journal().size();
  ASSERT_TRUE(encode_frame(encoder, input[2], kW, kH, 200, true, &out));
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(journal_from(before).front(), "requestIDRFrame encoder");
  EXPECT_TRUE(out[3].is_key);
  EXPECT_EQ(out[3].bytes.substr(0, out[0].bytes.size()), out[0].bytes);
  ASSERT_TRUE(encode_frame(encoder, input[3], kW, kH, 266, false, &out));
  EXPECT_FALSE(out[4].is_key);
}

TEST_F(EncoderTest, SizeChangeStopsConfiguresAndStartsBeforeTheDequeue) {
  ASSERT_EQ(encoder.InitEncode(nullptr, false, kW, kH, 15, 384), 0);
  std::vector<EncodedFrame> out = encode(frames(1));
  const size_t before = journal().size();
  int index = -1;
  uint8_t* data = nullptr;
  ASSERT_EQ(encoder.GetInputBuffer(&index, &data, 352, 288, false), 0);
  ASSERT_GE(index, 0);
  EXPECT_EQ(journal_from(before),
            (std::vector<std::string>{
                "stop encoder",
                "configure encoder mime=video/avc i-frame-interval=1 color-format=0x7fd00001 "
                "store-metadata-in-buffers=0 prepend-sps-pps-to-idr-frames=0 width=352 "
                "height=288 stride=352 slice-height=288 frame-rate=15.000000 bitrate=384000",
                "start encoder"}));
  EXPECT_TRUE(logged(4, named("Encoder", &encoder, " reconfiguring encoder 352x288 @ 15 fps")));
  // The new size's frames come out whole.
  const std::vector<std::string> big = frames(1, 352, 288);
  std::copy(big[0].begin(), big[0].end(), data);
  ASSERT_EQ(encoder.EncodeOneFrame(data, index, 1000), 0);
  EXPECT_EQ(journal().back(), "queueInputBuffer encoder index=" + std::to_string(index) +
                                  " offset=0 size=152064 timeUs=1000 flags=0");
}

TEST_F(EncoderTest, OtherTypeCreatesNoCodec) {
  MediaCodecEncoder other(static_cast<qelv_mirafon::VideoCodecType>(1));
  EXPECT_EQ(other.InitEncode(nullptr, false, kW, kH, 15, 384), 0);
  int index = 0;
  uint8_t* data = nullptr;
  EXPECT_EQ(other.GetInputBuffer(&index, &data, kW, kH, false), -1);
  EXPECT_TRUE(logged(6, named("Encoder", &other, ", encState.mCodec is null")));
  EXPECT_TRUE(journal().empty());
}

TEST_F(EncoderTest, RefusesNegativeSizesAndBoundsAppends) {
  ASSERT_EQ(encoder.InitEncode(nullptr, false, kW, kH, 15, 384), 0);
  int index = 0;
  uint8_t* data = nullptr;
  const size_t before = journal().size();
  EXPECT_EQ(encoder.GetInputBuffer(&index, &data, -176, kH, false), -1);
  EXPECT_EQ(encoder.GetInputBuffer(&index, &data, kW, -1, false), -1);
  EXPECT_EQ(journal().size(), before);  // the codec was not touched
  EXPECT_EQ(encoder.InitEncode(nullptr, false, 0x80000000u, kH, 15, 384), -1);
  EXPECT_EQ(encoder.InitEncode(nullptr, false, kW, kH, 15, 0x7FFFFFFFu), -1);

  // Room: one raw frame plus 1 KiB.
  const int64_t room = qelv_mirafon::MaxEncodedFrameSize(kW, kH);
  EXPECT_EQ(room, static_cast<int64_t>(kFrame) + 1024);
  std::vector<uint8_t> out(static_cast<size_t>(room));
  std::vector<uint8_t> bytes(kFrame, 7);
  struct Case {
    int length;
    uint32_t count;
    int result;
  };
  for (const Case& c : {Case{0, kFrame, 0}, Case{1024, kFrame, 0}, Case{1025, kFrame, -1},
                        Case{-1, 1, -1}, Case{0, 0xFFFFFFFFu, -1}}) {
    SCOPED_TRACE(c.length);
    int length = c.length;
    EXPECT_EQ(encoder.AppendFrame(out.data(), &length, bytes.data(), c.count), c.result);
    EXPECT_EQ(length, c.result == 0 ? c.length + static_cast<int>(c.count) : c.length);
  }
}

TEST_F(EncoderTest, TryAgainLeavesNoStaleOutputs) {
  ASSERT_EQ(encoder.InitEncode(nullptr, false, kW, kH, 15, 384), 0);
  int index = 5;
  uint8_t* data = nullptr;
  uint8_t marker = 0;
  for (int i = 0; i < 4; ++i) ASSERT_EQ(encoder.GetInputBuffer(&index, &data, kW, kH, false), 0);
  data = &marker;
  EXPECT_EQ(encoder.GetInputBuffer(&index, &data, kW, kH, false), 0);  // all four taken
  EXPECT_EQ(index, -1);
  EXPECT_EQ(data, nullptr);
  EXPECT_TRUE(logged(6, named("Encoder", &encoder, ", dequeueInputBuffer EARAIN -11")));

  std::vector<uint8_t> out(static_cast<size_t>(qelv_mirafon::MaxEncodedFrameSize(kW, kH)));
  int length = 99;
  bool is_config = true, is_key = true;
  // INFO_FORMAT_CHANGED: 0 and nothing.
  EXPECT_EQ(encoder.GetNextEncodedFrame(out.data(), &length, &is_config, &is_key), 0);
  EXPECT_EQ(length, 0);
  EXPECT_FALSE(is_config || is_key);
  EXPECT_EQ(encoder.GetNextEncodedFrame(out.data(), &length, &is_config, &is_key), 0);
  EXPECT_TRUE(is_config);
  EXPECT_GT(length, 0);
  length = 99;
  EXPECT_EQ(encoder.GetNextEncodedFrame(out.data(), &length, &is_config, &is_key), 0);  // EAGAIN
  EXPECT_EQ(length, 0);
  EXPECT_FALSE(is_config || is_key);
}

TEST_F(EncoderTest, StartFailureFromTheFaultPlan) {
  ASSERT_EQ(encoder.InitEncode(nullptr, false, kW, kH, 15, 384), 0);
  root.set_property("host.media.fail", "start");
  int index = 0;
  uint8_t* data = nullptr;
  EXPECT_EQ(encoder.GetInputBuffer(&index, &data, kW, kH, false), -1);
  EXPECT_TRUE(logged(6, named("Encoder", &encoder, " start failed, error -38")));
  EXPECT_TRUE(logged(6, named("Encoder", &encoder, ", encState.mCodec config failed")));
  EXPECT_EQ(encoder.Stop(), 0);  // not started: nothing to stop
  EXPECT_EQ(journal().back(), "start encoder");
  // The fault was spent: the next call configures and starts.
  EXPECT_EQ(encoder.GetInputBuffer(&index, &data, kW, kH, false), 0);
  EXPECT_GE(index, 0);
}

TEST_F(EncoderTest, ReleaseFromAnotherObjectWhileFramesFlow) {
  ASSERT_EQ(encoder.InitEncode(nullptr, false, kW, kH, 15, 384), 0);
  const std::vector<std::string> input = frames(3);
  std::atomic<int> encoded{0};
  std::thread worker([&] {
    std::vector<EncodedFrame> out;
    for (uint32_t i = 0; encode_frame(encoder, input[i % 3], kW, kH, i, false, &out); ++i) {
      ++encoded;
    }
  });
  EXPECT_TRUE(htest::eventually([&] { return encoded >= 5; }));
  MediaCodecEncoder other(VIDEO_CODEC_H264);
  EXPECT_EQ(other.Release(), 0);
  worker.join();
  // A call the worker had under way may reach the codec after its release, and fails there;
  // once the worker is done, no call of either object reaches the codec again.
  const std::vector<std::string> released = journal();
  EXPECT_EQ(std::count(released.begin(), released.end(), "release encoder"), 1);
  int index = 0;
  uint8_t* data = nullptr;
  EXPECT_EQ(encoder.GetInputBuffer(&index, &data, kW, kH, false), -1);
  EXPECT_EQ(encoder.EncodeOneFrame(nullptr, 0, 0), -1);
  EXPECT_EQ(other.Release(), -1);
  EXPECT_EQ(journal(), released);
}

// An input buffer handed out stays writable when another object releases the codec before
// the caller queues it: the queueing then fails.
TEST_F(EncoderTest, BufferHandedOutStaysWritableAfterAnotherRelease) {
  ASSERT_EQ(encoder.InitEncode(nullptr, false, kW, kH, 15, 384), 0);
  int index = -1;
  uint8_t* data = nullptr;
  ASSERT_EQ(encoder.GetInputBuffer(&index, &data, kW, kH, false), 0);
  ASSERT_GE(index, 0);
  MediaCodecEncoder other(VIDEO_CODEC_H264);
  ASSERT_EQ(other.Release(), 0);
  const std::string frame = frames(1).at(0);
  std::memcpy(data, frame.data(), frame.size());
  EXPECT_EQ(encoder.EncodeOneFrame(data, index, 0), -1);
}

// A buffer handed out stays the caller's until it gives it back, whatever other objects do
// meanwhile: release the encoder and set up the next one, or configure the one encoder anew for
// another size. Its queueing then fails; no memory goes from under the caller.
TEST_F(EncoderTest, BufferHandedOutOutlivesTheNextCodecAndAReconfiguration) {
  const std::string frame = frames(1).at(0);
  int index = -1;
  uint8_t* data = nullptr;
  take_buffer_at(encoder, kW, kH);
  ASSERT_EQ(encoder.GetInputBuffer(&index, &data, kW, kH, false), 0);
  ASSERT_GE(index, 0);
  MediaCodecEncoder other(VIDEO_CODEC_H264);
  ASSERT_EQ(other.Release(), 0);
  take_buffer_at(other, 352, 288);
  std::memcpy(data, frame.data(), frame.size());
  EXPECT_EQ(encoder.EncodeOneFrame(data, index, 0), -1);

  MediaCodecEncoder a(VIDEO_CODEC_H264);
  ASSERT_EQ(other.Stop(), 0);
  take_buffer_at(a, kW, kH);
  ASSERT_EQ(a.GetInputBuffer(&index, &data, kW, kH, false), 0);
  ASSERT_GE(index, 0);
  ASSERT_EQ(a.Stop(), 0);
  MediaCodecEncoder b(VIDEO_CODEC_H264);
  take_buffer_at(b, 352, 288);
  std::memcpy(data, frame.data(), frame.size());
  EXPECT_EQ(a.EncodeOneFrame(data, index, 0), -1);
  EXPECT_EQ(b.Release(), 0);
}

// Two objects on two threads, each setting up the shared encoder, encoding and releasing it
// over and over: whatever the order of their calls, the buffer each holds stays writable until
// it queues it or releases its object (AddressSanitizer watches every write).
TEST_F(EncoderTest, ObjectsOnThreadsNeverLoseTheBuffersTheyHold) {
  const std::string frame = frames(1).at(0);
  std::atomic<int> encoded{0};
  const auto run = [&] {
    MediaCodecEncoder own(VIDEO_CODEC_H264);
    for (int round = 0; round < 150; ++round) {
      if (own.InitEncode(nullptr, false, kW, kH, 15, 384) != 0) continue;
      int index = -1;
      uint8_t* data = nullptr;
      if (own.GetInputBuffer(&index, &data, kW, kH, false) == 0 && index >= 0) {
        // Filled as a camera fills it: over a while.
        std::memcpy(data, frame.data(), frame.size() / 2);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        std::memcpy(data + frame.size() / 2, frame.data() + frame.size() / 2,
                    frame.size() - frame.size() / 2);
        if (own.EncodeOneFrame(data, index, 0) == 0) ++encoded;
      }
      own.Release();
    }
  };
  std::thread first(run), second(run);
  first.join();
  second.join();
  EXPECT_GT(encoded, 0);
}

// B configures the one encoder anew, for a smaller size, while A takes buffers for its larger
// frames: A may find the smaller buffer only once it has dequeued it. That buffer is not handed
// out and goes back to the encoder, which after each change still has all four to hand out.
TEST_F(EncoderTest, BufferRefusedAfterItsDequeueGoesBackToTheCodec) {
  constexpr int kSmallW = 160, kSmallH = 120;
  const std::string large = frames(1).at(0), small = frames(1, kSmallW, kSmallH).at(0);
  // Takes a buffer for a w x h frame, fills it and queues it; false when no buffer came.
  const auto feed = [](MediaCodecEncoder& e, const std::string& frame, int w, int h, bool key) {
    int index = -1;
    uint8_t* data = nullptr;
    if (e.GetInputBuffer(&index, &data, w, h, key) != 0 || index < 0) return false;
    std::memcpy(data, frame.data(), frame.size());
    return e.EncodeOneFrame(data, index, 0) == 0;
  };
  // A configured the encoder for its size once and stopped it; B configures it from then on.
  ASSERT_EQ(encoder.InitEncode(nullptr, false, kW, kH, 15, 384), 0);
  ASSERT_TRUE(feed(encoder, large, kW, kH, false));
  ASSERT_EQ(encoder.Stop(), 0);
  MediaCodecEncoder b(VIDEO_CODEC_H264);
  ASSERT_EQ(b.InitEncode(nullptr, false, kSmallW, kSmallH, 15, 384), 0);
  for (int round = 0; round < 40 && !HasFailure(); ++round) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(feed(b, large, kW, kH, false));  // at A's size again
    std::atomic<bool> stop{false};
    std::thread a([&] {
      while (!stop) feed(encoder, large, kW, kH, true);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    // One wait for a buffer is 10 ms; on a slow or busy machine (emulation) A's frames can hold
    // all four for longer, so B asks again, a bounded number of times. A buffer that never goes
    // back to the codec still fails below, where all four must be free.
    bool fed = false;
    for (int attempt = 0; attempt < 200 && !fed; ++attempt) {
      fed = feed(b, small, kSmallW, kSmallH, false);
    }
    stop = true;
    a.join();
    ASSERT_TRUE(fed);
    // A refuses the small buffers before taking one from now on; every buffer is free.
    std::vector<int> taken;
    for (int i = 0; i < 5; ++i) {
      int index = -1;
      uint8_t* data = nullptr;
      ASSERT_EQ(b.GetInputBuffer(&index, &data, kSmallW, kSmallH, false), 0);
      if (index < 0) break;
      std::memcpy(data, small.data(), small.size());
      taken.push_back(index);
    }
    EXPECT_EQ(taken.size(), 4u);
    for (int index : taken) EXPECT_EQ(b.EncodeOneFrame(nullptr, index, 0), 0);
  }
  EXPECT_EQ(b.Release(), 0);
}

// Object A works at 320x240; another object releases the encoder and B sets up a new one at
// 176x144. Every call of A fails until A calls InitEncode again; none reaches B's codec.
TEST_F(EncoderTest, StaleObjectFailsEveryCallAfterAnotherRelease) {
  take_buffer_at(encoder, 320, 240);
  MediaCodecEncoder releaser(VIDEO_CODEC_H264);
  ASSERT_EQ(releaser.Release(), 0);
  MediaCodecEncoder b(VIDEO_CODEC_H264);
  take_buffer_at(b, kW, kH);
  const size_t before = journal().size();

  int index = 7;
  uint8_t* data = nullptr;
  EXPECT_EQ(encoder.GetInputBuffer(&index, &data, 320, 240, false), -1);
  EXPECT_EQ(index, 7);
  EXPECT_EQ(data, nullptr);
  EXPECT_EQ(encoder.EncodeOneFrame(nullptr, 0, 0), -1);
  std::vector<uint8_t> out(static_cast<size_t>(qelv_mirafon::MaxEncodedFrameSize(320, 240)));
  int length = 0;
  bool is_config = false, is_key = false;
  EXPECT_EQ(encoder.GetNextEncodedFrame(out.data(), &length, &is_config, &is_key), -1);
  EXPECT_EQ(encoder.SetBitrate(500), -1);
  EXPECT_EQ(encoder.SetRates(500, 15), -7);  // no encoder of its own
  EXPECT_EQ(encoder.Start(), -1);
  EXPECT_EQ(encoder.Config(), -1);
  EXPECT_EQ(encoder.Stop(), 0);
  EXPECT_EQ(encoder.Release(), -1);
  EXPECT_TRUE(logged(6, named("Encoder", &encoder, ", encState.mCodec is null")));
  EXPECT_EQ(journal().size(), before);  // B's codec was not touched

  // B goes on; A joins B's encoder with a new InitEncode and configures it afresh.
  std::vector<EncodedFrame> encoded;
  EXPECT_TRUE(encode_frame(b, frames(1)[0], kW, kH, 0, false, &encoded));
  ASSERT_EQ(b.Stop(), 0);
  ASSERT_EQ(encoder.InitEncode(nullptr, false, 320, 240, 15, 384), 0);
  EXPECT_EQ(encoder.GetInputBuffer(&index, &data, 320, 240, false), 0);
  EXPECT_GE(index, 0);
  EXPECT_EQ(b.Release(), 0);
}

// Two objects on the one encoder: A stops it, B configures it for a smaller size. A, which
// still counts it as configured for its own size, gets no buffer smaller than its frame.
TEST_F(EncoderTest, NoInputBufferSmallerThanTheFrame) {
  take_buffer_at(encoder, 320, 240);
  ASSERT_EQ(encoder.Stop(), 0);
  MediaCodecEncoder b(VIDEO_CODEC_H264);
  take_buffer_at(b, kW, kH);
  const size_t before = journal().size();
  int index = 7;
  uint8_t* data = nullptr;
  EXPECT_EQ(encoder.GetInputBuffer(&index, &data, 320, 240, false), -1);
  EXPECT_EQ(index, 7);
  EXPECT_EQ(data, nullptr);
  EXPECT_TRUE(logged(
      6, named("Encoder", &encoder, ", input buffers of 38016 bytes cannot hold a 320x240 frame")));
  EXPECT_EQ(journal().size(), before);
  // B's frames still fit.
  std::vector<EncodedFrame> encoded;
  EXPECT_TRUE(encode_frame(b, frames(1)[0], kW, kH, 0, false, &encoded));
}

}  // namespace
}  // namespace mirafon_test
