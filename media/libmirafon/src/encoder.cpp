/*
 * Encodes raw frames to H.264 with a MediaCodec that the objects of the process share through
 * encState. InitEncode creates or joins that codec and stores the settings; the first
 * GetInputBuffer configures and starts it; the caller fills the buffer, queues it with
 * EncodeOneFrame and copies the result out with GetNextEncodedFrame. Another object may stop,
 * replace or release the codec between calls, so methods that use it ask bound_codec for their own
 * strong reference and check that the buffers still belong to the current run. Release takes the
 * shared codec down, whereas the destructor leaves it in place.
 */
#include <climits>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>

#include "MediaCodecEncoder.h"
#include "media/stagefright/MediaDefs.h"
#include "shared_codec.h"
#include "video_log.h"

namespace qelv_mirafon {

using android::ABuffer;
using android::AMessage;
using android::MediaCodec;
using android::status_t;

namespace {

constexpr int32_t kColorFormatSemiPlanarCrCb = 0x7FD00001;
// In microseconds: a call blocks for at most 10 ms waiting for a free input buffer, and for 100 ms
// waiting for output.
constexpr int64_t kInputWaitUs = 10'000;
constexpr int64_t kOutputWaitUs = 100'000;
constexpr size_t kConfigDumpBytes = 32;
// Returned by SetRates when the object has no codec, so that callers can tell this from a failed
// change (-1).
constexpr int kNoEncoder = -7;

// Sizes are cast to int32_t for the codec's format, so 2147483648 and above must be refused first.
bool fits_int(uint64_t value) { return value <= static_cast<uint64_t>(INT_MAX); }
// Rates go to the codec in bits per second as an int32_t: 2147483 kbps gives 2147483000, which
// fits, while 2147484 kbps would overflow.
bool bitrate_fits(int64_t kbps) { return kbps >= 0 && kbps <= INT_MAX / 1000; }

// Logs that the encoder's input buffers (of room bytes) cannot hold the frame; -1.
int refuse_input(const void* encoder, size_t room, int width, int height) {
  log_error("Encoder:%p, input buffers of %zu bytes cannot hold a %dx%d frame", encoder, room,
            width, height);
  return -1;
}

// Gives a dequeued input buffer that is not handed out back to the codec: queued empty, it
// carries no picture.
void give_back_input(const sp<MediaCodec>& codec, size_t slot) {
  codec->queueInputBuffer(slot, 0, 0, 0, 0);
}

}  // namespace

MediaCodecEncoder::MediaCodecEncoder(VideoCodecType type) : mType(type) {
  log_info("Encoder:%p constructed", this);
}

MediaCodecEncoder::~MediaCodecEncoder() {
  // The record is keyed by the object's address, so an entry left behind would pass its binding to
  // a later object at the same address.
  forget(encState, this);
  log_info("Encoder:%p destruct", this);
}

// Checks the settings before anything changes, then binds the object to the shared codec and
// stores the settings. They reach the codec later, when GetInputBuffer runs Config.
int MediaCodecEncoder::InitEncode(void* /*unused*/, bool flag, uint32_t width, uint32_t height,
                                  uint32_t fps, uint32_t kbps) {
  log_info("Encoder:%p InitEncode", this);
  if (!fits_int(width) || !fits_int(height) || !bitrate_fits(kbps)) {
    log_error("Encoder:%p InitEncode, invalid %ux%u or %u kbps", this, width, height, kbps);
    return -1;
  }
  // Stays empty for a type other than H.264; set_up then creates nothing and only binds to a codec
  // that already exists.
  std::function<bool()> create;
  if (mType == VIDEO_CODEC_H264) {
    // Runs inside set_up, under the lock of the encoder state, so two objects set up at once
    // cannot both create a codec. It must not call anything that takes that lock again.
    create = [this] {
      log_info("Encoder:%p InitEncode, media codec create", this);
      sp<android::ALooper> looper = new android::ALooper;
      // The first false gives the looper a thread of its own instead of running it on this one. It
      // has to run before the codec is used, because the codec handles its messages there.
      looper->start(false, false, android::PRIORITY_DEFAULT);
      mEncoderLooper = looper;
      encState.mCodec = MediaCodec::CreateByType(looper, android::MEDIA_MIMETYPE_VIDEO_AVC, true);
      if (!encState.mCodec) log_info("Encoder:%p media codec create failed", this);
      return static_cast<bool>(encState.mCodec);
    };
  }
  const SetUp set = set_up(encState, this, create);
  if (set == SetUp::failed) return -1;
  if (set == SetUp::new_codec) {
    // Another codec than the one this object knew: nothing it knew of that one holds.
    mConfigured = false;
    mReconfigure = false;
    // Left true, this would make Config stop a codec that this object has not started.
    mStarted = false;
    // The saved parameter sets describe the old codec's stream and must not be put in front of the
    // new one's key frames.
    mSpsPps.reset();
    mSpsPpsLength = 0;
  }
  mWidth = width;
  mHeight = height;
  mFps = fps;
  mKbps = kbps;
  mFlag = flag;
  log_info("Encoder:%p init success", this);
  return 0;
}

// Stops a running codec, configures it from the stored settings and starts it again. It does not
// set mConfigured; GetInputBuffer does that once this has succeeded.
int MediaCodecEncoder::Config() {
  log_info("Encoder:%p %s", this, "Config");
  // MediaCodec does not accept configure while it is running.
  if (mStarted && Stop() != 0) {
    log_error("Encoder:%p Stop failed", this);
    return -1;
  }
  const sp<MediaCodec> codec = bound_codec(encState, this);
  if (!codec) {
    log_error("Encoder:%p, encState.mCodec is null", this);
    return -1;
  }
  sp<AMessage> format = new AMessage;
  format->setString("mime", android::MEDIA_MIMETYPE_VIDEO_AVC);
  format->setInt32("i-frame-interval", 1);
  format->setInt32("color-format", kColorFormatSemiPlanarCrCb);
  format->setInt32("store-metadata-in-buffers", 0);
  // The codec does not repeat the parameter sets before key frames; GetNextEncodedFrame puts the
  // saved copy there itself.
  format->setInt32("prepend-sps-pps-to-idr-frames", 0);
  format->setInt32("width", static_cast<int32_t>(mWidth));
  format->setInt32("height", static_cast<int32_t>(mHeight));
  // Stride and slice height equal the picture size, so rows and planes have no padding and a frame
  // takes exactly width x height x 3/2 bytes, the size EncodeOneFrame queues.
  format->setInt32("stride", static_cast<int32_t>(mWidth));
  format->setInt32("slice-height", static_cast<int32_t>(mHeight));
  format->setFloat("frame-rate", static_cast<float>(mFps));
  // Cannot overflow, because InitEncode and SetRates check bitrate_fits before they store mKbps.
  format->setInt32("bitrate", static_cast<int32_t>(mKbps * 1000));
  log_info("Encoder:%p configuring encoder %dx%d @ %d fps, rate %d kbps", this,
           static_cast<int>(mWidth), static_cast<int>(mHeight), static_cast<int>(mFps),
           static_cast<int>(mKbps));
  const status_t err =
      codec->configure(format, nullptr, nullptr, MediaCodec::CONFIGURE_FLAG_ENCODE);
  if (err != android::OK) {
    log_error("Encoder:%p FAILED configuring cdu encoder %d", this, err);
    return -1;
  }
  if (Start() != 0) {
    log_error("Encoder:%p  Start failed", this);
    return -1;
  }
  log_info("Encoder:%p %s success", this, "Config");
  return 0;
}

// Starts the codec, fetches both buffer vectors and publishes them in encState only when both have
// arrived. Does nothing when this object has already started the codec.
int MediaCodecEncoder::Start() {
  const sp<MediaCodec> codec = bound_codec(encState, this);
  if (!codec) {
    log_error("Encoder:%p, encState.mCodec is null", this);
    return -1;
  }
  if (mStarted) return 0;
  log_info("Encoder:%p start", this);
  // Lives until the method returns, so it covers the start and the storing of the new vectors.
  // Without it, another object could look up an index of the new run in the vectors of the old
  // one.
  const Restart restart(encState);
  status_t err = codec->start();
  if (err != android::OK) {
    log_error("Encoder:%p start failed, error %d", this, err);
    return -1;
  }
  std::vector<sp<ABuffer>> inputs;
  std::vector<sp<ABuffer>> outputs;
  log_info("Encoder:%p getInputBuffers", this);
  err = codec->getInputBuffers(&inputs);
  if (err != android::OK) {
    log_error("Encoder:%p getInputBuffers failed, error %d", this, err);
  } else {
    log_info("Encoder:%p getOutputBuffers", this);
    err = codec->getOutputBuffers(&outputs);
    if (err != android::OK) log_error("Encoder:%p getOutputBuffers failed, error %d", this, err);
  }
  // Without both vectors the codec is of no use: it is stopped again and mStarted stays false, so
  // a later Start begins afresh.
  if (err != android::OK) {
    codec->stop();
    return -1;
  }
  log_info("Encoder:%p start, %d input and %d output buffers", this,
           static_cast<int>(inputs.size()), static_cast<int>(outputs.size()));
  store_buffers(encState, codec, std::move(inputs), std::move(outputs));
  mStarted = true;
  return 0;
}

// Stops the codec if this object started it. When the codec refuses, mStarted stays true and the
// call can be repeated; when the object's codec is already gone, only the flag is reset.
int MediaCodecEncoder::Stop() {
  if (!mStarted) return 0;
  if (const sp<MediaCodec> codec = bound_codec(encState, this)) {
    log_info("Encoder:%p stop", this);
    const Restart restart(encState);
    const status_t err = codec->stop();
    if (err != android::OK) {
      log_error("Encoder:%p stop failed, error %d", this, err);
      return -1;
    }
  }
  mStarted = false;
  return 0;
}

// Returns 0 with an index and a pointer when a buffer is handed out, 0 with index -1 and null data
// when the caller should ask again, and -1 on failure, leaving both outputs untouched. A first
// call, or one with a new size, configures and starts the codec before it dequeues.
int MediaCodecEncoder::GetInputBuffer(int* index, uint8_t** data, int width, int height,
                                      bool keyFrame) {
  const sp<MediaCodec> codec = bound_codec(encState, this);
  if (!codec) {
    log_error("Encoder:%p, encState.mCodec is null", this);
    return -1;
  }
  // Must come before the casts below, which would turn -1 into 4294967295.
  if (width < 0 || height < 0) {
    log_error("Encoder:%p, invalid size %dx%d", this, width, height);
    return -1;
  }
  if (static_cast<uint32_t>(width) != mWidth || static_cast<uint32_t>(height) != mHeight) {
    mWidth = static_cast<uint32_t>(width);
    mHeight = static_cast<uint32_t>(height);
    mReconfigure = true;
  }
  if (mConfigured && mReconfigure) {
    log_info("Encoder:%p reconfiguring encoder %dx%d @ %u fps", this, width, height, mFps);
    mConfigured = false;
  }
  if (!mConfigured) {
    mReconfigure = false;
    // On failure mConfigured stays false, so the next call tries to configure again.
    if (Config() != 0) {
      log_error("Encoder:%p, encState.mCodec config failed", this);
      return -1;
    }
    mConfigured = true;
  }
  // Another object may have configured the shared codec for a smaller size meanwhile.
  const size_t frame = static_cast<size_t>(width) * static_cast<size_t>(height) * 3 / 2;
  // A 640x480 frame needs 460800 bytes. The room is 0 when no buffers are kept for this codec,
  // which refuses any frame that is not empty.
  const size_t room = smallest_input(encState, codec);
  if (room < frame) return refuse_input(this, room, width, height);
  // The request goes out before a buffer is dequeued, so a caller told to ask again need not
  // repeat it. A failed request is only logged, and the frame can still be encoded.
  if (keyFrame) {
    log_info("Encoder:%p request a key frame ", this);
    if (codec->requestIDRFrame() != android::OK) {
      log_error("Encoder:%p request a key frame failed", this);
    }
  }
  size_t slot = 0;
  // Must be read before the dequeue: a restart between the dequeue and a later mark would go
  // unnoticed.
  const uint64_t mark = run_mark(encState);
  const status_t err = codec->dequeueInputBuffer(&slot, kInputWaitUs);
  // No buffer came free in time. This is not an error, so the caller gets index -1 and may poll.
  if (err == android::WOULD_BLOCK) {
    log_error("Encoder:%p, dequeueInputBuffer EARAIN %d", this, err);
    *index = -1;
    *data = nullptr;
    return 0;
  }
  if (err != android::OK) {
    log_error("Encoder:%p, getInputBuffer err %d", this, err);
    return -1;
  }
  bool restarted = false;
  const sp<ABuffer> buffer =
      buffer_of(encState, codec, Side::input, static_cast<int64_t>(slot), mark, &restarted);
  if (restarted) {
    // Another object stopped or started the encoder meanwhile: the index may be of the run
    // before. The buffer goes back, and the caller asks again.
    give_back_input(codec, slot);
    log_error("Encoder:%p, encoder restarted meanwhile, try again", this);
    *index = -1;
    *data = nullptr;
    return 0;
  }
  uint8_t* bytes = buffer ? buffer->data() : nullptr;
  // The slot has been dequeued by now; returning without giving it back would leave the codec one
  // input buffer short.
  if (bytes == nullptr) {
    give_back_input(codec, slot);
    log_error("Encoder:%p, getInputBuffer buffer is null", this);
    return -1;
  }
  // Reconfigured for a smaller size since the check above: the buffer is not handed out, and
  // goes back to the codec.
  if (buffer->capacity() < frame) {
    give_back_input(codec, slot);
    return refuse_input(this, buffer->capacity(), width, height);
  }
  // Keeps a reference for the caller, so the pointer stays valid even if the codec is stopped or
  // its vectors are replaced before EncodeOneFrame.
  lend(encState, this, Side::input, static_cast<int64_t>(slot), buffer);
  *index = static_cast<int>(slot);
  *data = bytes;
  return 0;
}

// Queues the buffer that GetInputBuffer handed out under this index. The data pointer is ignored
// because the picture is already in that buffer, and the size is that of a whole frame at the
// current width and height.
int MediaCodecEncoder::EncodeOneFrame(uint8_t* /*data*/, int index, uint32_t timestamp) {
  const sp<MediaCodec> codec = bound_codec(encState, this);
  const size_t size = static_cast<size_t>(mWidth) * mHeight * 3 / 2;
  // The tests run in this order so that a null codec, or the index -1 of an "ask again" answer,
  // never reaches queueInputBuffer.
  if (!codec || index < 0 ||
      codec->queueInputBuffer(static_cast<size_t>(index), 0, size, int64_t{timestamp}, 0) !=
          android::OK) {
    log_error("Encoder:%p, queueInputBuffer failed", this);
    return -1;
  }
  // Only after a successful queue: when that fails, the buffer stays lent and the caller's pointer
  // stays valid.
  give_back(encState, this, Side::input, index);
  return 0;
}

// Returns 0 with a length when output was copied, 0 with length 0 when there is none yet, and -1
// on failure. The out buffer must have room for MaxEncodedFrameSize of the current size, since its
// real capacity is not known here.
int MediaCodecEncoder::GetNextEncodedFrame(uint8_t* out, int* length, bool* isConfig, bool* isKey) {
  *length = 0;
  *isConfig = false;
  *isKey = false;
  const sp<MediaCodec> codec = bound_codec(encState, this);
  if (!codec) {
    log_error("Encoder:%p, encState.mCodec is null", this);
    return -1;
  }
  size_t slot = 0, offset = 0, size = 0;
  int64_t time_us = 0;
  uint32_t flags = 0;
  const status_t err =
      codec->dequeueOutputBuffer(&slot, &offset, &size, &time_us, &flags, kOutputWaitUs);
  if (err == android::WOULD_BLOCK) {
    log_info("Encoder:%p %s, EAGAIN", this, "GetNextEncodedFrame");
    return 0;
  }
  // This result carries no buffer, so there is nothing to release; the caller simply polls again.
  if (err == android::INFO_FORMAT_CHANGED) {
    log_info("Encoder:%p %s, INFO_FORMAT_CHANGED", this, "GetNextEncodedFrame");
    return 0;
  }
  if (err != android::OK) {
    log_error("Encoder:%p %s, error %d", this, "GetNextEncodedFrame", err);
    return -1;
  }
  const sp<ABuffer> buffer = buffer_of(encState, codec, Side::output, static_cast<int64_t>(slot));
  const uint8_t* bytes = buffer ? buffer->data() : nullptr;
  // Holds until the copy succeeds. From here on the paths do not return early, so that the slot is
  // released at the end.
  int result = -1;
  if (size == 0) {
    log_info("Encoder:%p dequeueOutputBuffer failed", this);
  } else if (bytes == nullptr) {
    log_info("Encoder:%p encState.mCodec->getOutputBuffer failed", this);
  } else if (flags == MediaCodec::BUFFER_FLAG_CODECCONFIG && size > kEncodedFrameSlack) {
    log_error("Encoder:%p sps/pps of %zu bytes not saved, over %u", this, size, kEncodedFrameSlack);
  } else {
    if (flags == MediaCodec::BUFFER_FLAG_CODECCONFIG) {
      std::string dump;
      for (size_t i = 0; i < size && i < kConfigDumpBytes; ++i) {
        // Room for a space, two hex digits and the terminator.
        char hex[4];
        std::snprintf(hex, sizeof(hex), " %02x", bytes[i]);
        dump += hex;
      }
      log_info("Encoder:%p sps/pps:%s", this, dump.c_str());
      // A copy is needed because the codec's buffer goes back below, while the sets are used again
      // for later key frames. Newer sets replace the older ones.
      mSpsPps = std::make_unique<uint8_t[]>(size);
      std::memcpy(mSpsPps.get(), bytes, size);
      mSpsPpsLength = static_cast<uint32_t>(size);
      log_info("Encoder:%p save sps/pps, len %d", this, static_cast<int>(size));
    }
    const bool key = flags == MediaCodec::BUFFER_FLAG_SYNCFRAME;
    const auto count = static_cast<uint32_t>(size);
    uint8_t* frame = const_cast<uint8_t*>(bytes);
    // A key frame is written after the saved sets, so that decoding can begin at it: 30 bytes of
    // sets and a frame of 5000 give a length of 5030. If either part does not fit, the length goes
    // back to 0 and no partial frame is reported.
    if ((key && mSpsPps && AppendFrame(out, length, mSpsPps.get(), mSpsPpsLength) != 0) ||
        AppendFrame(out, length, frame, count) != 0) {
      log_error("Encoder:%p frame of %zu bytes over the room of %lld", this, size,
                static_cast<long long>(MaxEncodedFrameSize(mWidth, mHeight)));
      *length = 0;
    } else {
      *isConfig = (flags & MediaCodec::BUFFER_FLAG_CODECCONFIG) != 0;
      *isKey = (flags & MediaCodec::BUFFER_FLAG_SYNCFRAME) != 0;
      result = 0;
    }
  }
  // Runs for refused output too, or the codec would run out of output buffers. The bytes must not
  // be read after this.
  codec->releaseOutputBuffer(slot);
  return result;
}

// Appends at *length and moves it forward. A refused append writes nothing and leaves *length as
// it was.
int MediaCodecEncoder::AppendFrame(uint8_t* out, int* length, uint8_t* bytes, uint32_t count) {
  if (*length < 0) return -1;
  // Summed in 64 bits, so a large count cannot wrap round and pass the check below.
  const int64_t end = int64_t{*length} + count;
  if (end > MaxEncodedFrameSize(mWidth, mHeight) || end > INT_MAX) return -1;
  if (count > 0) std::memcpy(out + *length, bytes, count);
  *length = static_cast<int>(end);
  return 0;
}

// Stores a changed rate and applies it at once; because Config reads mKbps, the rate also survives
// a reconfiguration. The frame rate is ignored.
int MediaCodecEncoder::SetRates(uint32_t kbps, uint32_t /*fps*/) {
  if (!bound_codec(encState, this)) return kNoEncoder;
  if (kbps == mKbps) return 0;
  if (!bitrate_fits(kbps)) {
    log_error("Encoder:%p SetBitrate error", this);
    return -1;
  }
  mKbps = kbps;
  return SetBitrate(static_cast<int>(kbps));
}

// Changes the rate of the codec without a restart; 1500 is sent as 1500000 bits per second. mKbps
// is not touched here, so a rate set by a direct call lasts until the next Config.
int MediaCodecEncoder::SetBitrate(int kbps) {
  log_info("Encoder:%p SetBitrate %d", this, kbps);
  const sp<MediaCodec> codec = bound_codec(encState, this);
  if (!codec || !bitrate_fits(kbps)) {
    log_error("Encoder:%p SetBitrate error", this);
    return -1;
  }
  sp<AMessage> params = new AMessage;
  params->setInt32("video-bitrate", kbps * 1000);
  if (codec->setParameters(params) != android::OK) {
    log_error("Encoder:%p SetBitrate error", this);
    return -1;
  }
  return 0;
}

// Stops the codec, takes it and its looper out of the shared state, then shuts both down outside
// the lock. If the stop fails, nothing has been taken and the call can be repeated.
int MediaCodecEncoder::Release() {
  log_info("Encoder:%p Release", this);
  if (Stop() != 0) {
    log_error("Encoder:%p released failed", this);
    return -1;
  }
  sp<MediaCodec> codec;
  sp<android::ALooper> looper;
  // From here encState has no codec, so bound_codec gives null to the other objects as well.
  take_all(encState, this, mEncoderLooper, &codec, &looper);
  mConfigured = false;  // a later InitEncode's codec is configured afresh
  const bool had_codec = static_cast<bool>(codec);
  // Comes before the looper is stopped, because the codec handles its release on the looper's
  // thread.
  if (had_codec) codec->release();
  codec.clear();
  if (looper) looper->stop();
  // The object's codec had already been released, for example by an earlier Release or through
  // another object.
  if (!had_codec) {
    log_error("Encoder:%p, encState.mCodec is null", this);
    return -1;
  }
  return 0;
}

}  // namespace qelv_mirafon
