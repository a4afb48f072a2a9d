/*
 * Drives MediaCodecDecoder through real H.264 streams made for each test and checks its return
 * codes, its pictures, its log and the journal of calls that reached the codec. A normal pass goes
 * InitDecode, Config with the SPS and PPS, GetInputBuffer, DecodeOneFrame, GetDecodedFrame, then
 * Release. The underlying decoder is shared between objects, so the later tests use a second
 * object to release or replace it while the first still holds buffers or has calls under way. A
 * call that is refused early must leave the journal as it was, which is why several tests compare
 * its length before and after.
 */
#include <dirent.h>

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

using qelv_mirafon::MediaCodecDecoder;
using qelv_mirafon::VIDEO_CODEC_H264;

// Both sides are multiples of 16, the H.264 macroblock size (11 x 9 macroblocks), so the picture
// needs no cropping.
constexpr int kW = 176;
constexpr int kH = 144;

// True when a thread of this process has the name.
bool thread_named(const std::string& name) {
  // The kernel keeps at most 15 characters of a thread name, so a longer name would never match.
  DIR* tasks = opendir("/proc/self/task");
  bool found = false;
  // When opendir fails the loop ends at once and the answer is false.
  while (dirent* entry = tasks ? readdir(tasks) : nullptr) {
    const std::string comm =
        htest::read_file(std::string("/proc/self/task/") + entry->d_name + "/comm");
    // The comm file ends in a newline, so the name is compared with one added.
    found = found || comm == name + "\n";
  }
  if (tasks) closedir(tasks);
  return found;
}

class DecoderTest : public MirafonTest {
 protected:
  // Runs while the member and the base fixture still exist. The result is ignored because a test
  // may already have released the decoder.
  ~DecoderTest() override { decoder.Release(); }

  // Configures with the parameter sets of an ffmpeg stream.
  void configure(const AccessUnits& units) {
    // Config takes pointers to non-const bytes, hence the local copies. A failed ASSERT here
    // leaves only this helper, and the calling test goes on.
    std::string sps = units.sps, pps = units.pps;
    ASSERT_EQ(
        decoder.Config(kW, kH, reinterpret_cast<uint8_t*>(sps.data()), static_cast<int>(sps.size()),
                       reinterpret_cast<uint8_t*>(pps.data()), static_cast<int>(pps.size())),
        0);
  }

  MediaCodecDecoder decoder{VIDEO_CODEC_H264};
};

TEST_F(DecoderTest, FramesEqualFfmpegsDecodeByteForByte) {
  ASSERT_EQ(decoder.InitDecode(), 0);
  EXPECT_TRUE(thread_named("DecodeLooper"));
  const std::string stream = x264_stream(dir, kW, kH, 20);
  std::string frames;
  ASSERT_TRUE(decode_stream(decoder, stream, kW, kH, &frames));
  const std::string reference = ffmpeg_decode(dir, stream);
  // 176 x 144 x 3 / 2 is 38016 bytes a frame, 760320 for twenty. Checking the size first keeps two
  // empty results from passing as equal.
  ASSERT_EQ(reference.size(), 20u * kW * kH * 3 / 2);
  EXPECT_TRUE(frames == reference);  // (not printed: 760 KB)

  const AccessUnits units = split_access_units(stream);
  const std::vector<std::string> lines = journal();
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[0], "create video/avc decoder");
  EXPECT_EQ(lines[1],
            "configure decoder mime=video/avc width=176 height=144 bitrate=1000000 "
            "frame-rate=30.000000 color-format=19 i-frame-interval=10 "
            "store-metadata-in-buffers=1 volte-mode=1 csd-0=" +
                std::to_string(units.sps.size()) + "B csd-1=" + std::to_string(units.pps.size()) +
                "B");
  EXPECT_TRUE(logged(4, named("Decoder", &decoder, " GetDecodedFrame INFO_FORMAT_CHANGED")));
}

TEST_F(DecoderTest, Timestamp90kBecomesMicroseconds) {
  ASSERT_EQ(decoder.InitDecode(), 0);
  const AccessUnits units = split_access_units(x264_stream(dir, kW, kH, 1));
  configure(units);
  // 90 ticks of a 90 kHz clock are 1000 us. One tick is 11.1 us and must come out as 11: dividing
  // by 90 before multiplying by 1000 would give 0.
  for (const auto& [t90k, time_us] : {std::pair<int64_t, int64_t>{90, 1000}, {1, 11}}) {
    uint8_t* data = nullptr;
    int capacity = 0, index = -1;
    ASSERT_EQ(decoder.GetInputBuffer(&data, &capacity, &index, false), 0);
    EXPECT_EQ(capacity, 64 * 1024);
    std::memcpy(data, units.units[0].data(), units.units[0].size());
    const int size = static_cast<int>(units.units[0].size());
    ASSERT_EQ(decoder.DecodeOneFrame(index, data, size, t90k, 0), 0);
    EXPECT_EQ(journal().back(), "queueInputBuffer decoder index=" + std::to_string(index) +
                                    " offset=0 size=" + std::to_string(size) +
                                    " timeUs=" + std::to_string(time_us) + " flags=0");
  }
}

TEST_F(DecoderTest, RefusesBadSizesIndexesAndLengths) {
  ASSERT_EQ(decoder.InitDecode(), 0);
  const AccessUnits units = split_access_units(x264_stream(dir, kW, kH, 1));
  uint8_t byte = 0;
  EXPECT_EQ(decoder.Config(kW, kH, &byte, -1, &byte, 1), -1);
  EXPECT_EQ(decoder.Config(kW, kH, &byte, 1, &byte, -4), -1);
  EXPECT_EQ(decoder.Config(kW, kH, nullptr, 4, &byte, 1), -1);  // no bytes to copy
  EXPECT_EQ(decoder.Config(kW, kH, &byte, 0, &byte, 1), -1);    // an empty copy
  EXPECT_EQ(journal().size(), 1u);  // only the create: nothing reached the codec
  configure(units);

  uint8_t* data = nullptr;
  int capacity = 0, index = -1;
  ASSERT_EQ(decoder.GetInputBuffer(&data, &capacity, &index, false), 0);
  // Taken after the buffer is dequeued, so that only the refused calls below could add lines.
  const size_t before = journal().size();
  struct Case {
    int index;
    int size;
  };
  // Each case breaks one rule: a size one past the capacity, a negative size, a negative index,
  // index 4 where the four buffers are 0 to 3, and an index far out of range. The size of 10 fits,
  // so there the index alone is at fault.
  for (const Case& c :
       {Case{index, capacity + 1}, Case{index, -1}, Case{-1, 10}, Case{4, 10}, Case{1 << 30, 10}}) {
    SCOPED_TRACE(c.index);
    EXPECT_EQ(decoder.DecodeOneFrame(c.index, data, c.size, 0, 0), -1);
  }
  EXPECT_EQ(journal().size(), before);
  // -22 is EINVAL negated.
  EXPECT_TRUE(logged(4, named("Decoder", &decoder, " DecodeOneFrame, failed err -22")));
  // The buffer is still the caller's and takes a good frame.
  std::memcpy(data, units.units[0].data(), units.units[0].size());
  EXPECT_EQ(decoder.DecodeOneFrame(index, data, static_cast<int>(units.units[0].size()), 0, 0), 0);
}

TEST_F(DecoderTest, InputWaitEndsAfterItsBound) {
  ASSERT_EQ(decoder.InitDecode(), 0);
  configure(split_access_units(x264_stream(dir, kW, kH, 1)));
  uint8_t* data = nullptr;
  int capacity = 0, index = -1;
  // None of the four buffers is queued back, so the codec has no free one left for the next call.
  for (int i = 0; i < 4; ++i) ASSERT_EQ(decoder.GetInputBuffer(&data, &capacity, &index, false), 0);
  EXPECT_EQ(decoder.GetInputBuffer(&data, &capacity, &index, false), -1);
  // -11 is EAGAIN negated; the caller itself sees just -1.
  EXPECT_TRUE(logged(6, named("Decoder", &decoder, " GetInputBuffer failed err -11")));
  EXPECT_TRUE(logged(4, named("Decoder", &decoder, " GetInputBuffer EAGAIN")));
}

TEST_F(DecoderTest, NothingReadyAndRelease) {
  // The 7 and the pointer to byte are markers: the checks below can pass only if the call
  // overwrites them.
  int index = 7, size = 7;
  uint8_t byte = 0;
  uint8_t* data = &byte;
  EXPECT_EQ(decoder.GetDecodedFrame(&index, &data, &size), -1);  // no decoder yet
  ASSERT_EQ(decoder.InitDecode(), 0);
  configure(split_access_units(x264_stream(dir, kW, kH, 1)));
  index = 7;
  data = &byte;
  // 1 means that no frame is ready, unlike the -1 returned without a decoder.
  EXPECT_EQ(decoder.GetDecodedFrame(&index, &data, &size), 1);
  EXPECT_EQ(index, -1);
  EXPECT_EQ(data, nullptr);
  EXPECT_EQ(size, 0);
  EXPECT_EQ(decoder.Reset(), 0);
  EXPECT_TRUE(htest::has_record(log(), 4, "VideoCodec", "Decoder::Reset() do nothing"));
  EXPECT_EQ(decoder.Release(), 0);
  EXPECT_TRUE(logged(4, named("Decoder", &decoder, " Stop")));
  // The looper thread must be gone by the time Release returns.
  EXPECT_FALSE(thread_named("DecodeLooper"));
  EXPECT_EQ(decoder.GetDecodedFrame(&index, &data, &size), -1);
  EXPECT_EQ(decoder.ReleaseOutputBuffer(0), -1);
  // The refused calls after Release left nothing in the journal.
  EXPECT_EQ(journal().back(), "release decoder");
}

TEST_F(DecoderTest, ReleaseFromAnotherObjectWhileFramesFlow) {
  ASSERT_EQ(decoder.InitDecode(), 0);
  const std::string stream = x264_stream(dir, kW, kH, 10);
  std::atomic<int> frames{0};
  std::thread worker([&] {
    const auto count = [&](const uint8_t*, size_t) { ++frames; };
    // The loop ends only when decode_stream fails, so the join below also depends on the release
    // making the worker's calls fail.
    while (decode_stream(decoder, stream, kW, kH, count)) {
    }
  });
  // The stream has 10 frames, so 15 means the worker is already past its first pass.
  EXPECT_TRUE(htest::eventually([&] { return frames >= 15; }));
  // This object never calls InitDecode, yet its Release ends the shared decoder.
  MediaCodecDecoder other(VIDEO_CODEC_H264);
  EXPECT_EQ(other.Release(), 0);
  worker.join();
  uint8_t* data = nullptr;
  int capacity = 0, index = -1;
  EXPECT_EQ(decoder.GetInputBuffer(&data, &capacity, &index, false), -1);
  EXPECT_EQ(decoder.DecodeOneFrame(0, nullptr, 10, 0, 0), -1);
  // A call the worker had under way may still reach the released codec, which refuses it:
  // nothing starts it again.
  const std::vector<std::string> lines = journal();
  const auto released = std::find(lines.begin(), lines.end(), "release decoder");
  ASSERT_NE(released, lines.end());
  // Searches from the release onwards, since the starts before it are expected.
  EXPECT_EQ(std::find(released, lines.end(), "start decoder"), lines.end());
}

// A decoded frame and an input buffer handed out stay the caller's until it gives them back,
// while another object releases the decoder and sets up the next one.
TEST_F(DecoderTest, BuffersHandedOutOutliveTheNextCodec) {
  const AccessUnits units = split_access_units(x264_stream(dir, kW, kH, 1));
  ASSERT_EQ(decoder.InitDecode(), 0);
  configure(units);
  uint8_t* input = nullptr;
  int capacity = 0, input_index = -1;
  ASSERT_EQ(decoder.GetInputBuffer(&input, &capacity, &input_index, false), 0);
  const std::string& unit = units.units.at(0);
  std::memcpy(input, unit.data(), unit.size());
  ASSERT_EQ(decoder.DecodeOneFrame(input_index, input, static_cast<int>(unit.size()), 0, 0), 0);
  uint8_t* frame = nullptr;
  int frame_index = -1, size = 0;
  // A call may return 0 or more without a frame, for example when nothing is ready yet, so the
  // index decides when to stop; ten tries bound the wait.
  for (int tries = 0; tries < 10 && frame_index < 0; ++tries) {
    ASSERT_GE(decoder.GetDecodedFrame(&frame_index, &frame, &size), 0);
  }
  ASSERT_GE(frame_index, 0);
  // A copy made before the release, to compare with the same memory afterwards.
  const std::string decoded(reinterpret_cast<const char*>(frame), static_cast<size_t>(size));
  // A second input buffer, held unqueued across the release.
  ASSERT_EQ(decoder.GetInputBuffer(&input, &capacity, &input_index, false), 0);

  MediaCodecDecoder other(VIDEO_CODEC_H264);
  ASSERT_EQ(other.Release(), 0);
  ASSERT_EQ(other.InitDecode(), 0);
  std::string sps = units.sps, pps = units.pps;
  ASSERT_EQ(other.Config(kW, kH, reinterpret_cast<uint8_t*>(sps.data()),
                         static_cast<int>(sps.size()), reinterpret_cast<uint8_t*>(pps.data()),
                         static_cast<int>(pps.size())),
            0);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(frame), static_cast<size_t>(size)),
            decoded);
  // Writes the whole capacity, so memory freed too early would be hit.
  std::memset(input, 0, static_cast<size_t>(capacity));
  // Giving the buffers back is refused, because their indexes belong to the released codec and not
  // to the new one.
  EXPECT_EQ(decoder.ReleaseOutputBuffer(frame_index), -1);
  EXPECT_EQ(decoder.DecodeOneFrame(input_index, input, 0, 0, 0), -1);
  EXPECT_EQ(other.Release(), 0);
}

// After another object's Release and a new decoder of B, every call of the old object fails
// without touching B's decoder, until it calls InitDecode again.
TEST_F(DecoderTest, StaleObjectFailsEveryCallAfterAnotherRelease) {
  const AccessUnits units = split_access_units(x264_stream(dir, kW, kH, 1));
  ASSERT_EQ(decoder.InitDecode(), 0);
  configure(units);
  MediaCodecDecoder releaser(VIDEO_CODEC_H264);
  ASSERT_EQ(releaser.Release(), 0);
  MediaCodecDecoder b(VIDEO_CODEC_H264);
  ASSERT_EQ(b.InitDecode(), 0);
  std::string sps = units.sps, pps = units.pps;
  ASSERT_EQ(b.Config(kW, kH, reinterpret_cast<uint8_t*>(sps.data()), static_cast<int>(sps.size()),
                     reinterpret_cast<uint8_t*>(pps.data()), static_cast<int>(pps.size())),
            0);
  const size_t before = journal().size();

  uint8_t* data = nullptr;
  int capacity = 0, index = -1, size = 0;
  EXPECT_EQ(decoder.GetInputBuffer(&data, &capacity, &index, false), -1);
  EXPECT_EQ(data, nullptr);
  EXPECT_EQ(decoder.DecodeOneFrame(0, nullptr, 10, 0, 0), -1);
  EXPECT_EQ(decoder.GetDecodedFrame(&index, &data, &size), -1);
  EXPECT_EQ(decoder.ReleaseOutputBuffer(0), -1);
  EXPECT_EQ(decoder.RenderOutputBufferAndRelease(0), -1);
  EXPECT_EQ(decoder.Start(), -1);
  EXPECT_EQ(
      decoder.Config(kW, kH, reinterpret_cast<uint8_t*>(sps.data()), static_cast<int>(sps.size()),
                     reinterpret_cast<uint8_t*>(pps.data()), static_cast<int>(pps.size())),
      -1);
  // Stop is the exception that returns 0, but it must not stop B's decoder either.
  EXPECT_EQ(decoder.Stop(), 0);
  // An object whose decoder was released by another cannot release B's, though one that never
  // called InitDecode could release the first.
  EXPECT_EQ(decoder.Release(), -1);
  EXPECT_EQ(journal().size(), before);  // B's decoder was not touched

  EXPECT_EQ(b.GetInputBuffer(&data, &capacity, &index, false), 0);
  ASSERT_EQ(decoder.InitDecode(), 0);
  // Works without a Config of its own: InitDecode joined the decoder that B has already
  // configured.
  EXPECT_EQ(decoder.GetInputBuffer(&data, &capacity, &index, false), 0);
  EXPECT_EQ(b.Release(), 0);
}

}  // namespace
}  // namespace mirafon_test
