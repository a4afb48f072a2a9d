/*
 * Drives the codec through its public calls, with streams the tests encode themselves, and checks
 * the message, buffer and looper classes on their own. The usual path is an encoder from
 * started_encoder, fed by queue_input and drained by next_output; its first unit then configures a
 * decoder, whose pictures are compared with the originals. The fixture supplies a handset root,
 * where the codec writes its journal and reads its fault plan, so tests can check the recorded
 * calls and make chosen ones fail. The journal and fault tests change that root between calls, so
 * the order of their steps is part of what they check.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "htest/files.h"
#include "htest/handset_root.h"
#include "htest/process.h"
#include "media/stagefright/MediaCodec.h"
#include "media/stagefright/MediaDefs.h"
#include "media/stagefright/foundation/ABuffer.h"
#include "media/stagefright/foundation/ALooper.h"
#include "media/stagefright/foundation/AMessage.h"

namespace {

using android::ABuffer;
using android::ALooper;
using android::AMessage;
using android::MediaCodec;
using android::sp;
using android::status_t;

// A small picture whose numbers recur below: 25344 luma bytes, 6336 for each chroma plane, 38016
// in all.
constexpr int kWidth = 176;
constexpr int kHeight = 144;
constexpr size_t kFrame = kWidth * kHeight * 3 / 2;
constexpr int64_t kWait = 2'000'000;  // us: generous, for sanitizer builds

// A moving picture in I420: gradients that shift with the frame number.
std::vector<uint8_t> i420_picture(int w, int h, int n) {
  // Width and height must be even, or the chroma planes would not fill the space left after the
  // luma.
  std::vector<uint8_t> p(static_cast<size_t>(w) * h * 3 / 2);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) p[y * w + x] = static_cast<uint8_t>(x + y * 2 + n * 3);
  // The two chroma planes get different patterns, Cb rising from 64 and Cr falling from 192, so
  // swapping them changes the picture. Only the luma and Cb depend on n; the luma wraps at 256.
  uint8_t* cb = p.data() + w * h;
  uint8_t* cr = cb + (w / 2) * (h / 2);
  for (int i = 0; i < (w / 2) * (h / 2); ++i) {
    cb[i] = static_cast<uint8_t>(64 + i % 97 + n);
    cr[i] = static_cast<uint8_t>(192 - i % 61);
  }
  return p;
}

// The same picture with its chroma interleaved, Cb first (NV12) or Cr first (NV21).
std::vector<uint8_t> semi_planar(const std::vector<uint8_t>& i420, int w, int h, bool cr_first) {
  // Starts as a copy, which settles the luma. The chroma is then read from the source and not from
  // p, whose planes are being overwritten.
  std::vector<uint8_t> p(i420);
  const size_t luma = static_cast<size_t>(w) * h;
  const size_t quarter = luma / 4;
  for (size_t i = 0; i < quarter; ++i) {
    // With Cr first, pair 0 puts Cb at luma + 1 and Cr at luma + 0; with Cb first the two places
    // swap.
    p[luma + 2 * i + (cr_first ? 1 : 0)] = i420[luma + i];
    p[luma + 2 * i + (cr_first ? 0 : 1)] = i420[luma + quarter + i];
  }
  return p;
}

// The order of the fields matters: the journal prints them as they were set, and a test below
// compares the whole line. At 15 fps and an interval of 1 an IDR frame is due every 15 frames.
sp<AMessage> encoder_format(int w, int h, int32_t color) {
  sp<AMessage> f = new AMessage;
  f->setString("mime", android::MEDIA_MIMETYPE_VIDEO_AVC);
  f->setInt32("i-frame-interval", 1);
  f->setInt32("color-format", color);
  f->setInt32("width", w);
  f->setInt32("height", h);
  f->setFloat("frame-rate", 15.0f);
  f->setInt32("bitrate", 384000);
  return f;
}

// What one dequeue brought. For an INFO status or an error only the status is set, and the bytes
// stay empty.
struct Unit {
  status_t status;
  std::vector<uint8_t> bytes;
  uint32_t flags = 0;
  int64_t time_us = 0;
};

// Dequeues one output (or INFO_ status), copying it out and returning the buffer.
Unit next_output(const sp<MediaCodec>& codec, int64_t timeout_us = kWait) {
  size_t index = 0, offset = 0, size = 0;
  int64_t time = 0;
  uint32_t flags = 0;
  Unit unit{codec->dequeueOutputBuffer(&index, &offset, &size, &time, &flags, timeout_us), {}};
  if (unit.status != android::OK) return unit;
  // The buffers are asked for after each dequeue, since INFO_OUTPUT_BUFFERS_CHANGED may have
  // replaced the set the index refers to.
  std::vector<sp<ABuffer>> outputs;
  EXPECT_EQ(codec->getOutputBuffers(&outputs), android::OK);
  const uint8_t* bytes = outputs.at(index)->base() + offset;
  unit.bytes.assign(bytes, bytes + size);
  unit.flags = flags;
  unit.time_us = time;
  // Released as soon as the bytes are copied, so callers never keep an output buffer busy. Tests
  // that need to hold one call the codec directly.
  EXPECT_EQ(codec->releaseOutputBuffer(index), android::OK);
  return unit;
}

// A failed ASSERT here only leaves this helper; the test itself goes on and fails at a later
// check.
void queue_input(const sp<MediaCodec>& codec, const std::vector<uint8_t>& bytes, int64_t time) {
  size_t index = 0;
  ASSERT_EQ(codec->dequeueInputBuffer(&index, kWait), android::OK);
  std::vector<sp<ABuffer>> inputs;
  ASSERT_EQ(codec->getInputBuffers(&inputs), android::OK);
  // Checked before the copy, which would otherwise write past the end of the buffer.
  ASSERT_GE(inputs.at(index)->capacity(), bytes.size());
  std::copy(bytes.begin(), bytes.end(), inputs[index]->base());
  ASSERT_EQ(codec->queueInputBuffer(index, 0, bytes.size(), time, 0), android::OK);
}

// Expects a four-byte start code, so the NAL header is byte 4 and its low five bits are the type:
// 0x67 gives 7, a sequence parameter set. 5 is an IDR slice and 1 a slice of another picture. A
// unit too short to have a header gives 0.
uint8_t first_nal_type(const std::vector<uint8_t>& unit) {
  return unit.size() > 4 ? unit[4] & 0x1F : 0;
}

class MediaTest : public htest::HandsetTest {
 protected:
  // CreateByType refuses a null looper, so each test needs one even though the coding runs on the
  // calling thread.
  MediaTest() : looper(new ALooper) { looper->start(); }

  // The default color format takes its chroma with Cr first, so pictures for it go through
  // semi_planar with cr_first set.
  sp<MediaCodec> started_encoder(int32_t color = 0x7FD00001) {
    sp<MediaCodec> codec = MediaCodec::CreateByType(looper, "video/avc", true);
    EXPECT_TRUE(codec);
    EXPECT_EQ(codec->configure(encoder_format(kWidth, kHeight, color), nullptr, nullptr,
                               MediaCodec::CONFIGURE_FLAG_ENCODE),
              android::OK);
    EXPECT_EQ(codec->start(), android::OK);
    return codec;
  }

  // A decoder for kWidth x kHeight given the parameter sets as "csd-0".
  sp<MediaCodec> started_decoder(const std::vector<uint8_t>& parameter_sets) {
    sp<MediaCodec> codec = MediaCodec::CreateByType(looper, "video/avc", false);
    EXPECT_TRUE(codec);
    sp<AMessage> format = new AMessage;
    format->setString("mime", "video/avc");
    format->setInt32("width", kWidth);
    format->setInt32("height", kHeight);
    // A buffer of exactly the size of the parameter sets: its range covers the full capacity from
    // the start, so no setRange is needed.
    sp<ABuffer> csd = new ABuffer(parameter_sets.size());
    std::copy(parameter_sets.begin(), parameter_sets.end(), csd->base());
    format->setBuffer("csd-0", csd);
    EXPECT_EQ(codec->configure(format, nullptr, nullptr, 0), android::OK);
    EXPECT_EQ(codec->start(), android::OK);
    return codec;
  }

  // Encodes pictures, returning the config unit and then one unit per picture.
  std::vector<Unit> encode(const sp<MediaCodec>& codec,
                           const std::vector<std::vector<uint8_t>>& pictures) {
    std::vector<Unit> units;
    // Needs a codec just started, with nothing dequeued yet: the format change and the parameter
    // sets are still the first two outputs.
    EXPECT_EQ(next_output(codec).status, android::INFO_FORMAT_CHANGED);
    units.push_back(next_output(codec));
    for (size_t i = 0; i < pictures.size(); ++i) {
      // One picture in, one unit out, so picture i becomes units[i + 1]. The times are 66,666 us
      // apart, one frame at 15 fps.
      queue_input(codec, pictures[i], static_cast<int64_t>(i) * 66'666);
      units.push_back(next_output(codec));
    }
    return units;
  }

  sp<ALooper> looper;
};

// Setting a key again changes its value but not its place, and a value is found only under the
// type it was set with.
TEST(AMessage, KeepsOrderReplacesInPlaceAndDescribesValues) {
  sp<AMessage> m = new AMessage;
  m->setString("mime", "video/avc");
  m->setInt32("color-format", 0x7FD00001);
  m->setInt32("width", 100);
  m->setFloat("frame-rate", 15.0f);
  m->setInt64("timeUs", -5);
  m->setBuffer("csd-0", new ABuffer(12));
  // Both keys are set a second time, out of order, yet the text below keeps color-format ahead of
  // width.
  m->setInt32("width", 176);
  m->setInt32("color-format", 19);
  EXPECT_EQ(m->describe(),
            "mime=video/avc color-format=19 width=176 frame-rate=15.000000 timeUs=-5 csd-0=12B");
  // The same key prints in decimal for 19 but in hexadecimal for this value, the form the journal
  // lines show.
  m->setInt32("color-format", 0x7FD00001);
  EXPECT_NE(m->describe().find("color-format=0x7fd00001 "), std::string::npos);
  int32_t width = 0;
  float rate = 0;
  EXPECT_TRUE(m->findInt32("width", &width));
  EXPECT_EQ(width, 176);
  EXPECT_FALSE(m->findInt32("frame-rate", &width));  // a float is not an int32
  EXPECT_TRUE(m->findFloat("frame-rate", &rate));
  EXPECT_FALSE(m->contains("height"));
}

// The range moves data() and size() within storage that stays put, while base() keeps pointing at
// its start. A buffer without capacity has no storage at all.
TEST(ABuffer, RangeAndStorage) {
  sp<ABuffer> b = new ABuffer(16);
  ASSERT_NE(b->base(), nullptr);
  EXPECT_EQ(b->size(), 16u);
  b->setRange(4, 8);
  EXPECT_EQ(b->data(), b->base() + 4);
  EXPECT_EQ(b->size(), 8u);
  b->meta()->setInt32("csd", 1);
  int32_t csd = 0;
  EXPECT_TRUE(b->meta()->findInt32("csd", &csd));
  sp<ABuffer> empty = new ABuffer(0);
  EXPECT_EQ(empty->base(), nullptr);
  // 10 + 7 = 17 is one byte past the capacity of 16, and that ends the process instead of
  // returning an error.
  EXPECT_DEATH(b->setRange(10, 7), "outside capacity");
}

// Posted work runs one item after another on the looper's own thread, which bears the name given
// before start. Starting twice or stopping twice is refused.
TEST(ALooper, RunsWorkInOrderOnANamedThread) {
  sp<ALooper> looper = new ALooper;
  looper->setName("DecodeLooper");
  ASSERT_EQ(looper->start(), android::OK);
  EXPECT_EQ(looper->start(), android::INVALID_OPERATION);
  std::mutex mutex;
  std::vector<int> order;
  std::string comm;
  for (int i = 0; i < 5; ++i) {
    looper->post([&, i] {
      std::lock_guard lock(mutex);
      order.push_back(i);
      if (i == 0) {
        // Read from inside the posted work, because only there does gettid() give the looper's
        // thread.
        comm = htest::read_file("/proc/self/task/" + std::to_string(gettid()) + "/comm");
      }
    });
  }
  bool done = false;
  // Posted last, so once it has run the five items before it have run too, and order and comm can
  // be read without the mutex.
  looper->post([&] {
    std::lock_guard lock(mutex);
    done = looper->onLooperThread();
  });
  ASSERT_TRUE(htest::eventually([&] {
    std::lock_guard lock(mutex);
    return done;
  }));
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
  // The kernel ends the name with a newline.
  EXPECT_EQ(comm, "DecodeLooper\n");
  EXPECT_FALSE(looper->onLooperThread());
  EXPECT_EQ(looper->stop(), android::OK);
  // Work posted after the stop is refused, not kept for a later start.
  EXPECT_FALSE(looper->post([] {}));
  EXPECT_EQ(looper->stop(), android::INVALID_OPERATION);
}

// A type the codec does not handle gives no object and NAME_NOT_FOUND, but the attempt is still
// recorded in the journal.
TEST_F(MediaTest, OnlyAvcHasACodec) {
  status_t err = 0;
  EXPECT_FALSE(MediaCodec::CreateByType(looper, "video/hevc", true, &err));
  EXPECT_EQ(err, android::NAME_NOT_FOUND);
  EXPECT_TRUE(MediaCodec::CreateByType(looper, "video/avc", false, &err));
  EXPECT_EQ(err, android::OK);
  EXPECT_EQ(root.records("media_codec"),
            (std::vector<std::string>{"create video/hevc encoder", "create video/avc decoder"}));
}

// Seventeen pictures reach past the first IDR period of 15 frames, so the periodic IDR frame is
// seen as well as the first one.
TEST_F(MediaTest, EncoderGivesFormatChangeConfigThenFramesWithIdrFlags) {
  sp<MediaCodec> codec = started_encoder();
  std::vector<std::vector<uint8_t>> pictures;
  for (int n = 0; n < 17; ++n) {
    pictures.push_back(semi_planar(i420_picture(kWidth, kHeight, n), kWidth, kHeight, true));
  }
  std::vector<Unit> units = encode(codec, pictures);
  // The parameter sets and 17 frames.
  ASSERT_EQ(units.size(), 18u);
  EXPECT_EQ(units[0].flags, MediaCodec::BUFFER_FLAG_CODECCONFIG);
  // Four bytes of start code, then 0x67, the header of the sequence parameter set.
  EXPECT_EQ(std::vector<uint8_t>(units[0].bytes.begin(), units[0].bytes.begin() + 5),
            (std::vector<uint8_t>{0, 0, 0, 1, 0x67}));
  // 15 fps x 1 s: IDR frames at 0 and 15, no parameter sets in front of them.
  for (size_t i = 1; i < units.size(); ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(units[i].status, android::OK);
    // The units are one ahead of the pictures, so pictures 0 and 15 are units 1 and 16.
    const bool idr = i == 1 || i == 16;
    EXPECT_EQ(units[i].flags, idr ? 1u : 0u);
    EXPECT_EQ(first_nal_type(units[i].bytes), idr ? 5 : 1);
    EXPECT_EQ(units[i].time_us, static_cast<int64_t>(i - 1) * 66'666);
  }
  // A requested IDR frame comes next.
  EXPECT_EQ(codec->requestIDRFrame(), android::OK);
  // This is picture 17 of the stream; the next periodic IDR frame would be picture 30, so this one
  // comes from the request.
  queue_input(codec, pictures[0], 0);
  Unit forced = next_output(codec);
  EXPECT_EQ(forced.flags, 1u);
  EXPECT_EQ(first_nal_type(forced.bytes), 5);

  sp<AMessage> params = new AMessage;
  // A bitrate change is accepted while the encoder runs and gives no output of its own, so the
  // checks after it only look at the journal.
  params->setInt32("video-bitrate", 500000);
  EXPECT_EQ(codec->setParameters(params), android::OK);
  const std::vector<std::string> journal = root.records("media_codec");
  ASSERT_GE(journal.size(), 4u);
  EXPECT_EQ(journal[1],
            "configure encoder mime=video/avc i-frame-interval=1 color-format=0x7fd00001 "
            "width=176 height=144 frame-rate=15.000000 bitrate=384000");
  // Entries 0 to 2 are create, configure and start. The dequeue calls leave no line, so the first
  // queued input is entry 3.
  EXPECT_EQ(journal[3], "queueInputBuffer encoder index=0 offset=0 size=38016 timeUs=0 flags=0");
  // The last three entries are the IDR request, the input queued after it and the bitrate change.
  EXPECT_EQ(journal[journal.size() - 3], "requestIDRFrame encoder");
  EXPECT_EQ(journal.back(), "setParameters encoder video-bitrate=500000");
}

// One picture in three chroma layouts must encode to the same bytes. Wrong order or wrong spacing
// of the chroma would alter the frame.
TEST_F(MediaTest, SemiPlanarFormatsTakeTheirChromaOrder) {
  const std::vector<uint8_t> picture = i420_picture(kWidth, kHeight, 3);
  struct Case {
    int32_t color;
    std::vector<uint8_t> input;
  };
  const Case cases[] = {{19, picture},
                        {21, semi_planar(picture, kWidth, kHeight, false)},
                        {0x7FD00001, semi_planar(picture, kWidth, kHeight, true)}};
  std::vector<std::vector<uint8_t>> streams;
  for (const Case& c : cases) {
    sp<MediaCodec> codec = started_encoder(c.color);
    std::vector<Unit> units = encode(codec, {c.input});
    // Unit 0 is the parameter sets, so unit 1 is the frame of the only picture.
    streams.push_back(units.at(1).bytes);
    codec->release();
  }
  // The encoder is deterministic: the same picture gives the same frame.
  EXPECT_FALSE(streams[0].empty());
  EXPECT_EQ(streams[1], streams[0]);
  EXPECT_EQ(streams[2], streams[0]);
}

// The stream, not the configured size, decides how large the output buffers have to be. The client
// is told in a fixed order: new buffers, then the new format, then the picture.
TEST_F(MediaTest, DecoderAnnouncesFormatAndGrowsOutputBuffers) {
  // Frames at 352x288 from the encoder; a decoder configured for 176x144 must grow.
  sp<MediaCodec> encoder = MediaCodec::CreateByType(looper, "video/avc", true);
  // Color format 19 takes the planar picture as it is, so no chroma is rearranged here.
  ASSERT_EQ(encoder->configure(encoder_format(352, 288, 19), nullptr, nullptr, 1), android::OK);
  ASSERT_EQ(encoder->start(), android::OK);
  const std::vector<uint8_t> big = i420_picture(352, 288, 0);
  std::vector<Unit> units = encode(encoder, {big, i420_picture(352, 288, 1)});

  sp<MediaCodec> decoder = MediaCodec::CreateByType(looper, "video/avc", false);
  sp<AMessage> format = new AMessage;
  format->setString("mime", "video/avc");
  format->setInt32("width", kWidth);
  format->setInt32("height", kHeight);
  // The parameter sets without their start code: the codec takes both forms.
  sp<ABuffer> csd = new ABuffer(units[0].bytes.size() - 4);
  // Skips the four bytes of the start code, which the decoder has to put back when it is
  // configured.
  std::copy(units[0].bytes.begin() + 4, units[0].bytes.end(), csd->base());
  format->setBuffer("csd-0", csd);
  ASSERT_EQ(decoder->configure(format, nullptr, nullptr, 0), android::OK);
  ASSERT_EQ(decoder->start(), android::OK);
  std::vector<sp<ABuffer>> inputs;
  ASSERT_EQ(decoder->getInputBuffers(&inputs), android::OK);
  // A raw 176 x 144 picture has 38016 bytes, so the minimum of 64 KiB applies.
  EXPECT_EQ(inputs[0]->capacity(), 64u * 1024);

  queue_input(decoder, units[1].bytes, 1000);
  EXPECT_EQ(next_output(decoder).status, android::INFO_OUTPUT_BUFFERS_CHANGED);
  std::vector<sp<ABuffer>> outputs;
  // Fetched again after the announcement; a set taken earlier would still be the small buffers.
  // 352 x 288 x 3 / 2 is 152064 bytes.
  ASSERT_EQ(decoder->getOutputBuffers(&outputs), android::OK);
  EXPECT_EQ(outputs[0]->capacity(), 352u * 288 * 3 / 2);
  EXPECT_EQ(next_output(decoder).status, android::INFO_FORMAT_CHANGED);
  Unit picture = next_output(decoder);
  ASSERT_EQ(picture.status, android::OK);
  EXPECT_EQ(picture.bytes.size(), 352u * 288 * 3 / 2);
  EXPECT_EQ(picture.time_us, 1000);
  // Close to what went in (lossy coding): mean luma error small.
  long error = 0;
  // Summed over the 101376 luma bytes. The division below drops the fraction, so the check passes
  // while the mean error is under 4.
  for (size_t i = 0; i < 352u * 288; ++i) error += std::abs(picture.bytes[i] - big[i]);
  EXPECT_LT(error / (352 * 288), 4);

  queue_input(decoder, units[2].bytes, 2000);
  Unit second = next_output(decoder);
  EXPECT_EQ(second.status, android::OK);  // same size: no announcement
  EXPECT_EQ(second.time_us, 2000);
}

// The encoder reads a queued input until it has encoded it: an input buffer comes back to the
// client only then, so a picture written into it next cannot reach the frame before.
TEST_F(MediaTest, QueuedInputsAreEncodedAsQueued) {
  // Steps of 7 move the luma by 21 from one picture to the next, so a frame encoded from the wrong
  // picture would not match.
  std::vector<std::vector<uint8_t>> pictures;
  for (int n = 0; n < 8; ++n) {
    pictures.push_back(semi_planar(i420_picture(kWidth, kHeight, n * 7), kWidth, kHeight, true));
  }
  sp<MediaCodec> one_by_one = started_encoder();
  // The reference run takes out each frame before the next picture goes in. The second run has to
  // give the same bytes without doing so.
  const std::vector<Unit> expected = encode(one_by_one, pictures);
  one_by_one->release();

  sp<MediaCodec> codec = started_encoder();
  EXPECT_EQ(next_output(codec).status, android::INFO_FORMAT_CHANGED);
  EXPECT_EQ(next_output(codec).bytes, expected[0].bytes);  // the parameter sets
  // Eight pictures go through four input buffers with nothing taken out in between. That works
  // because each buffer is free again when its call returns, and the frames wait inside the codec
  // beyond the number of output buffers.
  for (size_t i = 0; i < pictures.size(); ++i) {
    queue_input(codec, pictures[i], static_cast<int64_t>(i) * 66'666);  // no wait in between
  }
  for (size_t i = 0; i < pictures.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(next_output(codec).bytes, expected[i + 1].bytes);
  }
}

// A queued input is encoded or decoded before queueInputBuffer returns: its output is there
// for a dequeue that does not wait, and its input buffer is free again. An IDR frame asked
// for just before comes with the next input.
TEST_F(MediaTest, QueuedInputComesOutBeforeTheQueueingReturns) {
  sp<MediaCodec> encoder = started_encoder(19);
  // A timeout of 0 never waits, here and below, so an output that came later from another thread
  // would fail the test.
  EXPECT_EQ(next_output(encoder, 0).status, android::INFO_FORMAT_CHANGED);
  const Unit parameter_sets = next_output(encoder, 0);
  EXPECT_EQ(parameter_sets.flags, MediaCodec::BUFFER_FLAG_CODECCONFIG);
  std::vector<Unit> frames;
  for (int n = 0; n < 4; ++n) {
    SCOPED_TRACE(n);
    // Asked for before picture 3, well ahead of the periodic one at 15, so only the request
    // explains the sync flag.
    if (n == 3) {
      EXPECT_EQ(encoder->requestIDRFrame(), android::OK);
    }
    queue_input(encoder, i420_picture(kWidth, kHeight, n), n * 1000);
    frames.push_back(next_output(encoder, 0));
    ASSERT_EQ(frames.back().status, android::OK);
    EXPECT_EQ(frames.back().time_us, n * 1000);
    EXPECT_EQ(frames.back().flags, n == 0 || n == 3 ? MediaCodec::BUFFER_FLAG_SYNCFRAME : 0u);
    // One input gives exactly one output, with nothing else queued behind it.
    EXPECT_EQ(next_output(encoder, 0).status, android::WOULD_BLOCK);
  }
  // Every input buffer is free again: all four at once, without a wait.
  size_t index = 0;
  for (int i = 0; i < 4; ++i) EXPECT_EQ(encoder->dequeueInputBuffer(&index, 0), android::OK);
  encoder->release();

  sp<MediaCodec> decoder = started_decoder(parameter_sets.bytes);
  for (size_t n = 0; n < frames.size(); ++n) {
    SCOPED_TRACE(n);
    // The times start at 7, unlike those given to the encoder, so they can only come from this
    // decoder's own inputs.
    queue_input(decoder, frames[n].bytes, static_cast<int64_t>(n) + 7);
    // Only the first picture brings a format change. The size is the configured one, so no change
    // of buffers comes before it.
    if (n == 0) {
      EXPECT_EQ(next_output(decoder, 0).status, android::INFO_FORMAT_CHANGED);
    }
    const Unit picture = next_output(decoder, 0);
    ASSERT_EQ(picture.status, android::OK);
    EXPECT_EQ(picture.bytes.size(), kFrame);
    EXPECT_EQ(picture.time_us, static_cast<int64_t>(n) + 7);
    EXPECT_EQ(next_output(decoder, 0).status, android::WOULD_BLOCK);
  }
  for (int i = 0; i < 4; ++i) EXPECT_EQ(decoder->dequeueInputBuffer(&index, 0), android::OK);
}

// Decoded pictures the client holds stay as they were while later ones are decoded; a buffer
// released twice, or from another thread, is refused the second time and taken once.
TEST_F(MediaTest, HeldOutputsKeepTheirPictures) {
  sp<MediaCodec> encoder = started_encoder(19);
  std::vector<std::vector<uint8_t>> pictures;
  // Each picture's luma is 15 above the one before it, more than the error allowed below, so a
  // picture swapped with its neighbour would not pass.
  for (int n = 0; n < 10; ++n) pictures.push_back(i420_picture(kWidth, kHeight, n * 5));
  const std::vector<Unit> units = encode(encoder, pictures);
  encoder->release();

  sp<MediaCodec> decoder = started_decoder(units[0].bytes);
  std::vector<sp<ABuffer>> outputs;
  // Fetched once, before anything is decoded. The pictures have the configured size, so the set is
  // not replaced and these references stay valid to the end.
  ASSERT_EQ(decoder->getOutputBuffers(&outputs), android::OK);

  // The first four pictures held in all four output buffers while six more are decoded.
  for (size_t i = 1; i <= 4; ++i) queue_input(decoder, units[i].bytes, static_cast<int64_t>(i));
  EXPECT_EQ(next_output(decoder).status, android::INFO_FORMAT_CHANGED);
  std::vector<size_t> held;
  std::vector<std::vector<uint8_t>> seen;
  for (int i = 0; i < 4; ++i) {
    // Dequeued directly and not through next_output, which would give each buffer back at once.
    size_t index = 0, offset = 0, size = 0;
    int64_t time = 0;
    uint32_t flags = 0;
    ASSERT_EQ(decoder->dequeueOutputBuffer(&index, &offset, &size, &time, &flags, kWait),
              android::OK);
    EXPECT_EQ(time, i + 1);
    held.push_back(index);
    // A copy of what the client saw at the time, to compare with the buffer after more decoding.
    seen.emplace_back(outputs[index]->data(), outputs[index]->data() + size);
  }
  // With no output buffer free, these six have to be decoded into storage of their own and wait
  // there.
  for (size_t i = 5; i <= 10; ++i) queue_input(decoder, units[i].bytes, static_cast<int64_t>(i));
  size_t index = 0, offset = 0, size = 0;
  int64_t time = 0;
  uint32_t flags = 0;
  EXPECT_EQ(decoder->dequeueOutputBuffer(&index, &offset, &size, &time, &flags, 50'000),
            android::WOULD_BLOCK);  // every output buffer is the client's
  for (size_t i = 0; i < held.size(); ++i) {
    SCOPED_TRACE(i);
    // A picture decoded into a buffer the client holds would show up here.
    EXPECT_TRUE(std::equal(seen[i].begin(), seen[i].end(), outputs[held[i]]->data()));
  }

  EXPECT_EQ(decoder->releaseOutputBuffer(held[0]), android::OK);
  EXPECT_EQ(decoder->releaseOutputBuffer(held[0]), android::BAD_VALUE);
  // Buffers belong to the codec's client as a whole and not to a thread: the other thread may
  // release one the main thread dequeued, but only once.
  status_t first = android::OK, second = android::OK;
  std::thread other([&] {
    first = decoder->releaseOutputBuffer(held[1]);
    second = decoder->releaseOutputBuffer(held[1]);
  });
  // Only after the join may the two results be read here.
  other.join();
  EXPECT_EQ(first, android::OK);
  EXPECT_EQ(second, android::BAD_VALUE);
  EXPECT_EQ(decoder->releaseOutputBuffer(held[2]), android::OK);
  EXPECT_EQ(decoder->releaseOutputBuffer(held[3]), android::OK);

  // Every picture once, in order, close to what went in (lossy coding).
  for (size_t i = 0; i < seen.size(); ++i) {
    long error = 0;
    // Covers the chroma as well as the luma, all 38016 bytes.
    for (size_t b = 0; b < kFrame; ++b) error += std::abs(seen[i][b] - pictures[i][b]);
    EXPECT_LT(error / static_cast<long>(kFrame), 4) << i;
  }
  // The six waiting pictures now come out in order, through the buffers just released. Their times
  // count from 1, so time i belongs to pictures[i - 1].
  for (size_t i = 5; i <= 10; ++i) {
    SCOPED_TRACE(i);
    const Unit picture = next_output(decoder);
    ASSERT_EQ(picture.status, android::OK);
    EXPECT_EQ(picture.time_us, static_cast<int64_t>(i));
    long error = 0;
    for (size_t b = 0; b < kFrame; ++b) error += std::abs(picture.bytes[b] - pictures[i - 1][b]);
    EXPECT_LT(error / static_cast<long>(kFrame), 4);
  }
}

// The journal follows the handset root from line to line: one made after the first call, a
// journal removed meanwhile, another root.
TEST_F(MediaTest, JournalFollowsTheHandsetRoot) {
  // Neither folder exists yet, and the first root is set while it is still missing.
  const std::filesystem::path later = root.dir() / "later";
  const std::filesystem::path other = root.dir() / "other";
  setenv("HANDSET_ROOT", later.c_str(), 1);
  EXPECT_TRUE(MediaCodec::CreateByType(looper, "video/avc", true));  // nowhere to record
  // Only the root is made: the codec has to create the ".platform" folder and the journal itself.
  std::filesystem::create_directory(later);
  EXPECT_TRUE(MediaCodec::CreateByType(looper, "video/avc", false));
  EXPECT_EQ(htest::read_file((later / ".platform/media_codec").string()),
            "create video/avc decoder\n");
  // The next two lines must land in a new file at the path. A codec that went on writing to the
  // removed file would lose them.
  std::filesystem::remove(later / ".platform/media_codec");
  EXPECT_TRUE(MediaCodec::CreateByType(looper, "video/avc", true));
  EXPECT_TRUE(MediaCodec::CreateByType(looper, "video/avc", false));
  EXPECT_EQ(htest::read_file((later / ".platform/media_codec").string()),
            "create video/avc encoder\ncreate video/avc decoder\n");
  std::filesystem::create_directory(other);
  setenv("HANDSET_ROOT", other.c_str(), 1);
  EXPECT_TRUE(MediaCodec::CreateByType(looper, "video/avc", true));
  EXPECT_EQ(htest::read_file((other / ".platform/media_codec").string()),
            "create video/avc encoder\n");
  // The first root has no line more than before, so the last call went to the new root alone.
  EXPECT_EQ(htest::read_file((later / ".platform/media_codec").string()),
            "create video/avc encoder\ncreate video/avc decoder\n");
}

// A root renamed away is followed by its path as a removed one is: the lines go to the root
// made again at the path, and a journal renamed aside or removed there is noticed.
TEST_F(MediaTest, JournalFollowsARootRenamedAway) {
  // The folder inside the root is made up front, so both can be watched from the first call and
  // the rename is what has to be noticed.
  const std::filesystem::path phone = root.dir() / "phone";
  const std::filesystem::path moved = root.dir() / "phone.old";
  std::filesystem::create_directories(phone / ".platform");
  setenv("HANDSET_ROOT", phone.c_str(), 1);
  const auto journal_of = [](const std::filesystem::path& at) {
    return htest::read_file((at / ".platform/media_codec").string());
  };
  EXPECT_TRUE(MediaCodec::CreateByType(looper, "video/avc", true));
  EXPECT_TRUE(MediaCodec::CreateByType(looper, "video/avc", false));

  // After the rename the old folders still exist under another name, so going on with them would
  // write to the wrong place without an error.
  std::filesystem::rename(phone, moved);
  std::filesystem::create_directories(phone / ".platform");
  EXPECT_TRUE(MediaCodec::CreateByType(looper, "video/avc", true));
  EXPECT_TRUE(MediaCodec::CreateByType(looper, "video/avc", false));
  EXPECT_EQ(journal_of(phone), "create video/avc encoder\ncreate video/avc decoder\n");

  // Inside the new root the journal is first renamed and then removed, each followed by one call
  // that must begin a new file.
  std::filesystem::rename(phone / ".platform/media_codec", phone / ".platform/aside");
  EXPECT_TRUE(MediaCodec::CreateByType(looper, "video/avc", true));
  EXPECT_EQ(journal_of(phone), "create video/avc encoder\n");
  std::filesystem::remove(phone / ".platform/media_codec");
  EXPECT_TRUE(MediaCodec::CreateByType(looper, "video/avc", false));
  EXPECT_EQ(journal_of(phone), "create video/avc decoder\n");
  // The renamed journal keeps its two lines and gains none, and so does the one that went away
  // with the old root.
  EXPECT_EQ(htest::read_file((phone / ".platform/aside").string()),
            "create video/avc encoder\ncreate video/avc decoder\n");
  EXPECT_EQ(journal_of(moved), "create video/avc encoder\ncreate video/avc decoder\n");

  // The fault plan has to be found in the root made again at the path too, not just the journal.
  htest::write_file((phone / "properties").string(), "host.media.fail=create:-5\n");
  status_t err = 0;
  EXPECT_FALSE(MediaCodec::CreateByType(looper, "video/avc", true, &err));
  EXPECT_EQ(err, -5);
}

// Wrong indexes, ranges and phases are refused without harm to the codec, which goes on working
// until it is released.
TEST_F(MediaTest, BadIndexRangeStateAndReleasedCodec) {
  sp<MediaCodec> codec = started_encoder();
  size_t index = 0;
  ASSERT_EQ(codec->dequeueInputBuffer(&index, kWait), android::OK);
  // The buffer exists but was never dequeued, so it is not the client's to queue.
  EXPECT_EQ(codec->queueInputBuffer(index + 1, 0, kFrame, 0, 0), android::BAD_VALUE);
  // A full frame from offset 1 would end one byte past the buffer.
  EXPECT_EQ(codec->queueInputBuffer(index, 1, kFrame, 0, 0), android::BAD_VALUE);
  // One byte short of a picture. The refusals leave the buffer with the client, so the same index
  // can still be queued below.
  EXPECT_EQ(codec->queueInputBuffer(index, 0, kFrame - 1, 0, 0), android::BAD_VALUE);
  // Queued empty, a buffer goes back to the free ones and is encoded into nothing.
  EXPECT_EQ(codec->queueInputBuffer(index, 0, 0, 0, 0), android::OK);
  // The empty queueing gave the buffer back, so the client no longer owns it.
  EXPECT_EQ(codec->queueInputBuffer(index, 0, 0, 0, 0), android::BAD_VALUE);
  ASSERT_EQ(codec->dequeueInputBuffer(&index, kWait), android::OK);
  // Outputs are waiting, but none has been dequeued, so there is nothing to release.
  EXPECT_EQ(codec->releaseOutputBuffer(0), android::BAD_VALUE);
  EXPECT_EQ(codec->start(), android::INVALID_OPERATION);
  // All four inputs taken: try again later.
  for (int i = 0; i < 3; ++i) ASSERT_EQ(codec->dequeueInputBuffer(&index, 0), android::OK);
  EXPECT_EQ(codec->dequeueInputBuffer(&index, 10'000), android::WOULD_BLOCK);

  // A release while another thread waits for output ends that wait.
  size_t offset = 0, size = 0;
  int64_t time = 0;
  uint32_t flags = 0;
  // The two outputs left by start are taken out first, or the waiting thread would get one of them
  // at once.
  EXPECT_EQ(next_output(codec).status, android::INFO_FORMAT_CHANGED);
  EXPECT_EQ(next_output(codec).flags, 2u);
  status_t waited = android::OK;
  // A timeout of -1 never runs out, so only the release can end this wait.
  std::thread waiter(
      [&] { waited = codec->dequeueOutputBuffer(&index, &offset, &size, &time, &flags, -1); });
  // Gives the thread time to begin waiting. If it is late, the result is the same, as the phase is
  // checked before any wait.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(codec->release(), android::OK);
  waiter.join();
  EXPECT_EQ(waited, android::INVALID_OPERATION);
  std::vector<sp<ABuffer>> buffers;
  // From here on every call that needs a live codec gives INVALID_OPERATION, even with a timeout
  // of 0.
  EXPECT_EQ(codec->getInputBuffers(&buffers), android::INVALID_OPERATION);
  EXPECT_EQ(codec->dequeueInputBuffer(&index, 0), android::INVALID_OPERATION);
  EXPECT_EQ(codec->requestIDRFrame(), android::INVALID_OPERATION);
}

// The codec watches the handset root rather than looking at its files on every call: a plan
// is still seen at the very next call however it came, written in place, in a root removed and
// made again, or while a forked child (sharing what the parent had open) makes calls of its own.
TEST_F(MediaTest, FaultPlanIsSeenAtTheNextCallHoweverItCame) {
  status_t err = 0;
  // Makes the codec look at the root once, so that what follows has to be noticed as a change.
  ASSERT_TRUE(MediaCodec::CreateByType(looper, "video/avc", true));  // no plan yet
  // The same file, written again in place.
  root.write_file("/properties", "host.media.fail=create:-5\n");
  EXPECT_FALSE(MediaCodec::CreateByType(looper, "video/avc", true, &err));
  EXPECT_EQ(err, -5);
  // The entry was used up by the call before, so this one succeeds.
  ASSERT_TRUE(MediaCodec::CreateByType(looper, "video/avc", true));

  // The path is the same but the folder is new, so a watch on the old one no longer tells
  // anything.
  std::filesystem::remove_all(root.dir());
  std::filesystem::create_directory(root.dir());
  root.write_file("/properties", "host.media.fail=create:-6\n");
  EXPECT_FALSE(MediaCodec::CreateByType(looper, "video/avc", true, &err));
  EXPECT_EQ(err, -6);
  // One line only: the earlier ones went with the removed root, and the failed call was recorded
  // before it failed.
  EXPECT_EQ(root.read_file("/.platform/media_codec"), "create video/avc encoder\n");

  sp<MediaCodec> codec = MediaCodec::CreateByType(looper, "video/avc", true);
  ASSERT_TRUE(codec);
  // Configured before the plan is written, so that start is the next call the parent makes after
  // the fork.
  ASSERT_EQ(codec->configure(encoder_format(kWidth, kHeight, 19), nullptr, nullptr, 1),
            android::OK);
  root.write_file("/properties", "host.media.fail=start\n");
  // Forked right after the plan is written and before the parent has looked. The child's call must
  // not use up the news of that change.
  const pid_t child = fork();
  if (child == 0) {
    // Ends a child that hangs, so the parent's wait below cannot last for ever.
    alarm(10);
    // Leaves without running the exit handlers inherited from the test process. The plan names
    // only start, so create must succeed.
    _exit(MediaCodec::CreateByType(looper, "video/avc", true) ? 0 : 1);
  }
  int status = -1;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  // Zero means both that the child exited normally and that its create worked; a death by signal
  // would give another value.
  EXPECT_EQ(status, 0);
  // An entry without a status fails with INVALID_OPERATION. The fault left the codec configured,
  // so the next start succeeds.
  EXPECT_EQ(codec->start(), android::INVALID_OPERATION);
  EXPECT_EQ(codec->start(), android::OK);
}

// Several entries wait side by side, and each is used up by the first call of its name, whatever
// other calls come in between.
TEST_F(MediaTest, FaultPlanFailsEachNamedCallOnce) {
  // One entry has a space in front and one has no status; both forms are accepted.
  root.set_property("host.media.fail", "create:-12, start,dequeueInputBuffer:-11");
  status_t err = 0;
  EXPECT_FALSE(MediaCodec::CreateByType(looper, "video/avc", true, &err));
  EXPECT_EQ(err, -12);
  sp<MediaCodec> codec = MediaCodec::CreateByType(looper, "video/avc", true, &err);
  ASSERT_TRUE(codec);
  ASSERT_EQ(codec->configure(encoder_format(kWidth, kHeight, 19), nullptr, nullptr, 1),
            android::OK);
  EXPECT_EQ(codec->start(), android::INVALID_OPERATION);
  // The used entries are gone from the file and the last one is still there, so the plan's
  // progress can be read from the property.
  EXPECT_EQ(root.read_file("/properties"), "host.media.fail=dequeueInputBuffer:-11\n");
  ASSERT_EQ(codec->start(), android::OK);
  size_t index = 0;
  // -11 is WOULD_BLOCK. It comes from the plan and not from a full wait, as input buffers are
  // free, which the next call shows.
  EXPECT_EQ(codec->dequeueInputBuffer(&index, kWait), android::WOULD_BLOCK);
  EXPECT_EQ(codec->dequeueInputBuffer(&index, kWait), android::OK);
}

}  // namespace
