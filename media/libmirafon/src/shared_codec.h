// The process-wide codec state of a kind (encoder or decoder) under its lock, and what the
// library keeps of each object beside it, outside the exported objects: the codec the object
// works with, and the buffers handed to its caller that it has not given back yet. Each call
// takes its own strong references and works on them outside the lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "VideoCodecState.h"

namespace qelv_mirafon {

using android::sp;

enum class SetUp { failed, same_codec, new_codec };

// InitEncode/InitDecode: under the kind's lock, runs create when there is no codec (it makes one
// and stores it, with its looper, in the globals; false when it could not: failed), then binds
// the object to the codec there is (with none, to the one there is at its next call) and takes
// back what it was lent. new_codec when that is another codec than the object had.
SetUp set_up(CodecState& state, const void* object, const std::function<bool()>& create);

// The codec of the object: the one it was set up with while that is the state's codec, else
// null (it was released, and perhaps another created since). An object not set up yet takes
// the codec there is.
sp<android::MediaCodec> bound_codec(CodecState& state, const void* object);

// Forgets the object (its destructor): what it was lent goes.
void forget(CodecState& state, const void* object);

// The smallest capacity of the input buffers kept for codec, 0 when none are kept for it.
size_t smallest_input(CodecState& state, const sp<android::MediaCodec>& codec);

enum class Side { input, output };

// While it lives, an object stops or starts the kind's codec: a buffer dequeued meanwhile may
// belong to the run before, while the state still holds the vectors of that run (a start stores
// its own when it is done).
class Restart {
 public:
  explicit Restart(CodecState& state);
  ~Restart();
  Restart(const Restart&) = delete;
  Restart& operator=(const Restart&) = delete;

 private:
  CodecState& state_;
};

// A mark taken before a buffer is dequeued, for buffer_of: it tells whether the codec has been
// stopped or started since (0 when that is under way now).
uint64_t run_mark(CodecState& state);

// Buffer index of the input (or output) vector, or null when the index lies outside it or the
// codec is no longer the current one. Given a mark, also null, with *restarted set, when the
// codec has been stopped or started since the mark: the index may be of another run.
sp<android::ABuffer> buffer_of(CodecState& state, const sp<android::MediaCodec>& codec, Side side,
                               int64_t index, uint64_t mark = 0, bool* restarted = nullptr);

// A buffer handed to the object's caller stays alive, whatever happens to the codec and its
// vectors, until the caller gives it back: queues it (input), releases it (output), or releases,
// sets up again or destroys its object.
void lend(CodecState& state, const void* object, Side side, int64_t index,
          sp<android::ABuffer> buffer);
// Takes back the buffer of that index lent last.
void give_back(CodecState& state, const void* object, Side side, int64_t index);

// Keeps buffer vectors fetched from codec, unless another codec has taken its place.
void store_buffers(CodecState& state, const sp<android::MediaCodec>& codec,
                   std::vector<sp<android::ABuffer>> inputs,
                   std::vector<sp<android::ABuffer>> outputs);
void store_output_buffers(CodecState& state, const sp<android::MediaCodec>& codec,
                          std::vector<sp<android::ABuffer>> outputs);

// Release: takes back what the object was lent; then, when the state's codec is the object's,
// empties the state and the looper global of its kind, handing their references out, else
// leaves them and hands out nothing.
void take_all(CodecState& state, const void* object, sp<android::ALooper>& looper_global,
              sp<android::MediaCodec>* codec, sp<android::ALooper>* looper);

}  // namespace qelv_mirafon
