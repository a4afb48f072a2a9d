/*
 * Drives one H.264 decoder shared by the whole process, through calls that each look up the codec
 * their object is bound to and fail when it is gone. Compressed data goes in through a buffer lent
 * by GetInputBuffer and queued by DecodeOneFrame; pictures come out through a buffer lent by
 * GetDecodedFrame and returned by ReleaseOutputBuffer. The codec, its buffer vectors and its
 * looper are shared state, while mStarted belongs to each object. InitDecode must come first, then
 * Config, which also starts the codec.
 */
#include <chrono>
#include <climits>
#include <functional>
#include <thread>

#include "MediaCodecDecoder.h"
#include "media/stagefright/MediaDefs.h"
#include "shared_codec.h"
#include "video_log.h"

namespace qelv_mirafon {

using android::ABuffer;
using android::AMessage;
using android::MediaCodec;
using android::status_t;

namespace {

// With no free buffer, GetInputBuffer polls at this interval, so the 2 s limit allows about 400
// tries at most.
constexpr auto kInputRetryPause = std::chrono::milliseconds(5);
// How long GetInputBuffer waits for the codec to free an input buffer.
constexpr auto kInputWaitLimit = std::chrono::seconds(2);

// timestamp90k x 1000 / 90, truncated, without overflowing on the way.
int64_t to_time_us(int64_t timestamp90k) {
  // Whole milliseconds (90 ticks each) and the remainder are converted separately, so the large
  // part is divided before it is multiplied. For 3003 ticks: 33 x 1000 + 33 x 1000 / 90 = 33000 +
  // 366 = 33366 us.
  return timestamp90k / 90 * 1000 + timestamp90k % 90 * 1000 / 90;
}

// A codec-config buffer holding a copy of the parameter set, or null.
sp<ABuffer> codec_config_buffer(const uint8_t* bytes, int length) {
  // A null pointer or a length of 0 gives an empty reference here, which makes Config fail. The
  // cast relies on Config having refused negative lengths.
  sp<ABuffer> buffer = ABufferCreateAsCopy(bytes, static_cast<uint32_t>(length));
  if (!buffer) return buffer;
  buffer->meta()->setInt32("csd", 1);
  buffer->meta()->setInt64("timeUs", 0);
  buffer->setRange(0, static_cast<size_t>(length));
  return buffer;
}

}  // namespace

MediaCodecDecoder::MediaCodecDecoder(VideoCodecType type) : mType(type) {
  log_info("Decoder:%p construct", this);
}

MediaCodecDecoder::~MediaCodecDecoder() {
  // The codec is neither stopped nor released here, since other objects may be using it; ending it
  // takes an explicit Release.
  forget(decState, this);
  log_info("Decoder:%p destruct", this);
}

int MediaCodecDecoder::InitDecode() {
  log_info("Decoder:%p InitDecode", this);
  // Stays empty for a type other than H.264, leaving set_up no means of creating a codec.
  std::function<bool()> create;
  if (mType == VIDEO_CODEC_H264) {
    create = [this] {
      log_info("Decoder:%p InitDecode create", this);
      sp<android::ALooper> looper = new android::ALooper;
      looper->setName("DecodeLooper");
      looper->start(false, false, android::PRIORITY_DEFAULT);
      // Stored before the codec is created, so that the looper is already in the shared variable
      // if creation fails.
      mDecoderLooper = looper;
      decState.mCodec = MediaCodec::CreateByType(looper, android::MEDIA_MIMETYPE_VIDEO_AVC, false);
      if (!decState.mCodec) log_error("Decoder:%p decState.mCodec create failed", this);
      return static_cast<bool>(decState.mCodec);
    };
  }
  const SetUp set = set_up(decState, this, create);
  if (set == SetUp::failed) return -1;
  // Left true, the flag would make Start return 0 without starting the new codec.
  if (set == SetUp::new_codec) mStarted = false;  // that was another codec
  return 0;
}

int MediaCodecDecoder::Config(int width, int height, uint8_t* sps, int spsLength, uint8_t* pps,
                              int ppsLength) {
  if (spsLength < 0 || ppsLength < 0) {
    log_error("Decoder:%p Config, invalid sps/pps length %d/%d", this, spsLength, ppsLength);
    return -1;
  }
  // The codec cannot be configured while it runs. Stop also clears mStarted; otherwise the Start
  // at the end would return early and leave the newly configured codec idle.
  Stop();
  const sp<MediaCodec> codec = bound_codec(decState, this);
  if (!codec) {
    log_error("Decoder:%p decState.mCodec is null", this);
    return -1;
  }
  sp<AMessage> format = new AMessage;
  format->setString("mime", android::MEDIA_MIMETYPE_VIDEO_AVC);
  format->setInt32("width", width);
  format->setInt32("height", height);
  format->setInt32("bitrate", 1000000);
  format->setFloat("frame-rate", 30.0f);
  format->setInt32("color-format", 19);
  format->setInt32("i-frame-interval", 10);
  format->setInt32("store-metadata-in-buffers", 1);
  format->setInt32("volte-mode", 1);
  mSpsLength = spsLength;
  mPpsLength = ppsLength;
  const sp<ABuffer> csd0 = codec_config_buffer(sps, spsLength);
  const sp<ABuffer> csd1 = codec_config_buffer(pps, ppsLength);
  if (!csd0 || !csd1) {
    log_error("Decoder:%p Config, sps/pps copy failed", this);
    return -1;
  }
  // The codec takes the SPS and PPS from the format when it starts, so the caller need not queue
  // them as input.
  format->setBuffer("csd-0", csd0);
  format->setBuffer("csd-1", csd1);
  // No output surface is given, so decoded pictures arrive in buffers whose bytes GetDecodedFrame
  // can hand out.
  if (codec->configure(format, nullptr, nullptr, 0) != android::OK) {
    log_error("Decoder:%p Config failed", this);
    return -1;
  }
  log_info("Decoder:%p %s", this, "Config");
  if (Start() != 0) {
    log_error("Decoder:%p Start failed", this);
    return -1;
  }
  return 0;
}

int MediaCodecDecoder::Start() {
  const sp<MediaCodec> codec = bound_codec(decState, this);
  if (!codec) {
    log_error("Decoder:%p decState.mCodec is null", this);
    return -1;
  }
  // Tested after the codec lookup, so an object that had started a codec since released gets -1
  // here, not 0.
  if (mStarted) return 0;
  log_info("Decoder:%p %s", this, "Start");
  // Stays in scope until the function returns, so it spans the start, the fetching of both buffer
  // lists and their storing.
  const Restart restart(decState);
  status_t err = codec->start();
  if (err != android::OK) {
    log_error("Decoder:%p Start failed, error %d", this, err);
    return -1;
  }
  std::vector<sp<ABuffer>> inputs;
  std::vector<sp<ABuffer>> outputs;
  err = codec->getInputBuffers(&inputs);
  if (err != android::OK) {
    log_error("Decoder:%p getInputBuffers failed, error %d", this, err);
  } else {
    log_info("Decoder:%p getInputBuffers %d", this, static_cast<int>(inputs.size()));
    err = codec->getOutputBuffers(&outputs);
    if (err != android::OK) {
      log_error("Decoder:%p getOutputBuffers failed, error %d", this, err);
    } else {
      log_info("Decoder:%p getOutputBuffers %d", this, static_cast<int>(outputs.size()));
    }
  }
  // The lists are still local at this point: if either fetch fails, the codec is stopped again and
  // the shared vectors are not given a half-filled set.
  if (err != android::OK) {
    codec->stop();
    return -1;
  }
  store_buffers(decState, codec, std::move(inputs), std::move(outputs));
  mStarted = true;
  return 0;
}

int MediaCodecDecoder::Stop() {
  // The flag is this object's own, so an object that did not start the codec leaves it running for
  // the others.
  if (!mStarted) return 0;
  if (const sp<MediaCodec> codec = bound_codec(decState, this)) {
    const Restart restart(decState);
    codec->stop();
  }
  // Cleared even when the codec is already gone, so a later InitDecode and Start begin afresh.
  mStarted = false;
  log_info("Decoder:%p %s", this, "Stop");
  return 0;
}

int MediaCodecDecoder::GetInputBuffer(uint8_t** data, int* capacity, int* index, bool /*unused*/) {
  const sp<MediaCodec> codec = bound_codec(decState, this);
  if (!codec) {
    log_error("Decoder:%p decState.mCodec is null", this);
    return -1;
  }
  const auto deadline = std::chrono::steady_clock::now() + kInputWaitLimit;
  size_t slot = 0;
  status_t err = android::OK;
  sp<ABuffer> buffer;
  for (;;) {
    // Taken before the dequeue, so that a stop or start by another object between the dequeue and
    // the buffer lookup is noticed.
    const uint64_t mark = run_mark(decState);
    err = codec->dequeueInputBuffer(&slot, 0);
    if (err == android::OK) {
      bool restarted = false;
      buffer = buffer_of(decState, codec, Side::input, static_cast<int64_t>(slot), mark, &restarted);
      if (!restarted && !buffer) err = android::BAD_VALUE;
      // Not handed out (another object stopped or started the decoder meanwhile, so the index
      // may be of the run before, or it is unknown): back to the codec, empty.
      if (restarted || !buffer) codec->queueInputBuffer(slot, 0, 0, 0, 0);
      // A restart counts as "nothing free yet" and is retried until the deadline, while an unknown
      // index keeps BAD_VALUE and ends the loop at once.
      if (restarted) err = android::WOULD_BLOCK;
    }
    // The deadline is checked after an attempt, so the codec is asked at least once.
    if (err != android::WOULD_BLOCK || std::chrono::steady_clock::now() >= deadline) break;
    log_info("Decoder:%p %s EAGAIN", this, "GetInputBuffer");
    std::this_thread::sleep_for(kInputRetryPause);
  }
  if (err != android::OK) {
    log_error("Decoder:%p %s failed err %d", this, "GetInputBuffer", err);
    return -1;
  }
  lend(decState, this, Side::input, static_cast<int64_t>(slot), buffer);
  *data = buffer->data();
  *index = static_cast<int>(slot);
  *capacity = static_cast<int>(std::min<size_t>(buffer->capacity(), INT_MAX));
  return 0;
}

int MediaCodecDecoder::DecodeOneFrame(int index, uint8_t* /*data*/, int size, int64_t timestamp90k,
                                      uint32_t /*unused*/) {
  const sp<MediaCodec> codec = bound_codec(decState, this);
  if (!codec) {
    log_error("Decoder:%p decState.mCodec is null", this);
    return -1;
  }
  const int64_t time_us = to_time_us(timestamp90k);
  const sp<ABuffer> buffer = buffer_of(decState, codec, Side::input, index);
  status_t err = android::BAD_VALUE;
  // The data argument is ignored: the bytes must already be in the buffer that GetInputBuffer
  // lent. An unknown index or a size outside 0..capacity leaves err at BAD_VALUE, and nothing is
  // queued.
  if (buffer && size >= 0 && static_cast<size_t>(size) <= buffer->capacity()) {
    buffer->meta()->setInt64("timeUs", time_us);
    buffer->setRange(0, static_cast<size_t>(size));
    err = codec->queueInputBuffer(static_cast<size_t>(index), 0, static_cast<size_t>(size), time_us,
                                  0);
  }
  if (err != android::OK) {
    log_info("Decoder:%p %s, failed err %d", this, "DecodeOneFrame", err);
    return -1;
  }
  // Reached only once the codec has accepted the buffer; after a failure the loan is not ended
  // here.
  give_back(decState, this, Side::input, index);
  return 0;
}

int MediaCodecDecoder::GetDecodedFrame(int* index, uint8_t** data, int* size) {
  *index = -1;
  *data = nullptr;
  *size = 0;
  const sp<MediaCodec> codec = bound_codec(decState, this);
  if (!codec) {
    log_error("Decoder:%p decState.mCodec is null", this);
    return -1;
  }
  size_t slot = 0, offset = 0, length = 0;
  int64_t time_us = 0;
  uint32_t flags = 0;
  status_t err = codec->dequeueOutputBuffer(&slot, &offset, &length, &time_us, &flags, 0);
  if (err == android::WOULD_BLOCK) return 1;
  // A format change carries no picture, so it is reported as "not ready"; a frame may follow on
  // the next call.
  if (err == android::INFO_FORMAT_CHANGED) {
    log_info("Decoder:%p %s INFO_FORMAT_CHANGED", this, "GetDecodedFrame");
    return 1;
  }
  if (err == android::INFO_OUTPUT_BUFFERS_CHANGED) {
    log_info("Decoder:%p %s INFO_OUTPUT_BUFFERS_CHANGED", this, "GetDecodedFrame");
    std::vector<sp<ABuffer>> outputs;
    if (codec->getOutputBuffers(&outputs) == android::OK) {
      // Later slot numbers refer to the new set of buffers, so lookups in the old list would give
      // the wrong memory.
      store_output_buffers(decState, codec, std::move(outputs));
    }
    return 1;
  }
  const sp<ABuffer> buffer =
      err == android::OK ? buffer_of(decState, codec, Side::output, static_cast<int64_t>(slot))
                         : nullptr;
  if (err == android::OK && !buffer) {
    // The caller never learns this slot number, so it is returned to the codec here; otherwise the
    // codec would be one output buffer short.
    codec->releaseOutputBuffer(slot);
    err = android::BAD_VALUE;
  }
  if (err != android::OK) {
    log_error("Decoder:%p %s dequeueOutputBuffer error %d", this, "GetDecodedFrame", err);
    return -1;
  }
  lend(decState, this, Side::output, static_cast<int64_t>(slot), buffer);
  *index = static_cast<int>(slot);
  *data = buffer->data();
  *size = static_cast<int>(length);
  return 0;
}

int MediaCodecDecoder::ReleaseOutputBuffer(int index) {
  // Comes before the codec lookup, so the loan ends even if the codec has been released, and
  // before the codec can reuse the slot.
  give_back(decState, this, Side::output, index);
  const sp<MediaCodec> codec = bound_codec(decState, this);
  if (!codec) {
    log_error("Decoder:%p decState.mCodec is null", this);
    return -1;
  }
  // A negative index, such as the -1 GetDecodedFrame sets when it has no frame, does not reach the
  // codec and still returns 0.
  if (index >= 0) codec->releaseOutputBuffer(static_cast<size_t>(index));
  return 0;
}

int MediaCodecDecoder::RenderOutputBufferAndRelease(int index) {
  log_info("Decoder:%p %s", this, "RenderOutputBufferAndRelease");
  // Nothing is drawn, as Config sets no surface; the buffer is simply returned.
  return ReleaseOutputBuffer(index);
}

int MediaCodecDecoder::Reset() {
  log_info("Decoder::Reset() do nothing");
  return 0;
}

int MediaCodecDecoder::Release() {
  log_info("Decoder:%p %s", this, "Release");
  // Must precede take_all, because Stop finds the codec through the shared state.
  Stop();
  sp<MediaCodec> codec;
  sp<android::ALooper> looper;
  take_all(decState, this, mDecoderLooper, &codec, &looper);
  // Remembered now because codec is cleared before the result is decided.
  const bool had_codec = static_cast<bool>(codec);
  if (had_codec) codec->release();
  // Drops this reference while the looper still runs, since the codec does its work on that
  // looper.
  codec.clear();
  // Done even without a codec, so a looper left on its own is stopped too, although the call then
  // returns -1.
  if (looper) looper->stop();
  if (!had_codec) {
    log_error("Decoder:%p decState.mCodec is null", this);
    return -1;
  }
  return 0;
}

}  // namespace qelv_mirafon
