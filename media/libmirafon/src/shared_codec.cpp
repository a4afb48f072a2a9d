/*
 * Keeps one shared codec for encoding and one for decoding, and beside each a private record with
 * a lock, counters and an entry per object. Creating a codec gives it a new generation number, and
 * an object may use the codec only while its entry holds that number. Restarts are counted as
 * well, so a buffer index dequeued in one run is not looked up in the vectors of another. Codec
 * calls are made by the callers outside the lock, except for creation, which set_up runs under it.
 */
#include "shared_codec.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <unordered_map>

qelv_mirafon::CodecState encState;
android::sp<android::ALooper> mEncoderLooper;

namespace qelv_mirafon {

CodecState decState;
sp<android::ALooper> mDecoderLooper;

namespace {

// What the library keeps beside one kind's exported state, under `lock` (which guards that
// state and the looper global of the kind too).
struct Kept {
  struct Lent {
    Side side;
    int64_t index;
    sp<android::ABuffer> buffer;
  };
  struct Object {
    uint64_t bound = 0;  // the generation of the codec it works with, 0 until there is one
    std::vector<Lent> lent;  // handed to its caller, not given back yet
  };

  // Not recursive: a function here must not call another that locks while it holds this. That is
  // why is_bound takes no lock and relies on its caller's.
  std::mutex lock;
  // Compared instead of codec pointers, since a new codec may be allocated at the address of a
  // released one.
  uint64_t generation = 0;  // numbers the codecs created, from 1
  // Starts at 1 so that the mark 0, given while a restart is under way, never matches.
  uint64_t restarts = 1;    // counts the stops and starts begun, from 1
  // A count and not a flag, because two objects may restart at once: when one finishes, 2 becomes
  // 1 and the other still counts.
  int restarting = 0;       // stops and starts under way
  std::unordered_map<const void*, Object> objects;
};

Kept& kept(const CodecState& state) {
  // Built on first use, so the records do not depend on the order in which globals are
  // initialised. Any state other than encState gets the decoder's record.
  static Kept encoder;
  static Kept decoder;
  return &state == &encState ? encoder : decoder;
}

// Whether the state's codec is the object's; an object not bound yet binds to it.
bool is_bound(const CodecState& state, const Kept& k, Kept::Object& object) {
  if (!state.mCodec) return false;
  // With generation 3 an unbound object takes 3; once the codec is replaced by number 4 it no
  // longer matches, until set_up binds it again.
  if (object.bound == 0) object.bound = k.generation;
  return object.bound == k.generation;
}

}  // namespace

SetUp set_up(CodecState& state, const void* object, const std::function<bool()>& create) {
  Kept& k = kept(state);
  std::lock_guard lock(k.lock);
  if (!state.mCodec && create) {
    if (!create()) return SetUp::failed;
    // Only a successful creation is numbered, so a failed one leaves the existing bindings as they
    // were.
    ++k.generation;
  }
  Kept::Object& o = k.objects[object];
  o.lent.clear();
  // With no codec the object is left unbound (0), and its next bound_codec call takes whatever
  // codec exists then.
  const uint64_t generation = state.mCodec ? k.generation : 0;
  if (generation == o.bound) return SetUp::same_codec;
  o.bound = generation;
  return SetUp::new_codec;
}

sp<android::MediaCodec> bound_codec(CodecState& state, const void* object) {
  Kept& k = kept(state);
  std::lock_guard lock(k.lock);
  // The lookup adds an entry for an unknown object, so a call after forget would leave one behind.
  return is_bound(state, k, k.objects[object]) ? state.mCodec : sp<android::MediaCodec>();
}

void forget(CodecState& state, const void* object) {
  Kept& k = kept(state);
  std::lock_guard lock(k.lock);
  k.objects.erase(object);
}

size_t smallest_input(CodecState& state, const sp<android::MediaCodec>& codec) {
  std::lock_guard lock(kept(state).lock);
  if (!(state.mCodec == codec) || state.mInputBuffers.empty()) return 0;
  size_t smallest = SIZE_MAX;
  for (const sp<android::ABuffer>& buffer : state.mInputBuffers) {
    // A null buffer counts as 0 bytes, so a single one makes the whole result 0.
    smallest = std::min(smallest, buffer ? buffer->capacity() : 0);
  }
  return smallest;
}

Restart::Restart(CodecState& state) : state_(state) {
  Kept& k = kept(state_);
  std::lock_guard lock(k.lock);
  // Raised when the restart begins and never lowered: a mark of 5 taken before no longer matches
  // 6, even after the restart has ended.
  ++k.restarts;
  ++k.restarting;
}

Restart::~Restart() {
  Kept& k = kept(state_);
  std::lock_guard lock(k.lock);
  --k.restarting;
}

uint64_t run_mark(CodecState& state) {
  Kept& k = kept(state);
  std::lock_guard lock(k.lock);
  return k.restarting == 0 ? k.restarts : 0;
}

sp<android::ABuffer> buffer_of(CodecState& state, const sp<android::MediaCodec>& codec, Side side,
                               int64_t index, uint64_t mark, bool* restarted) {
  Kept& k = kept(state);
  std::lock_guard lock(k.lock);
  // Without a restarted pointer the mark is ignored, and only the codec and the index are checked.
  if (restarted != nullptr) {
    *restarted = k.restarting != 0 || k.restarts != mark;
    if (*restarted) return {};
  }
  const std::vector<sp<android::ABuffer>>& buffers =
      side == Side::input ? state.mInputBuffers : state.mOutputBuffers;
  // The negative test comes first because the cast would turn -1 into a huge index.
  if (!(state.mCodec == codec) || index < 0 || static_cast<uint64_t>(index) >= buffers.size()) {
    return {};
  }
  return buffers[static_cast<size_t>(index)];
}

void lend(CodecState& state, const void* object, Side side, int64_t index,
          sp<android::ABuffer> buffer) {
  Kept& k = kept(state);
  std::lock_guard lock(k.lock);
  k.objects[object].lent.push_back({side, index, std::move(buffer)});
}

void give_back(CodecState& state, const void* object, Side side, int64_t index) {
  Kept& k = kept(state);
  std::lock_guard lock(k.lock);
  const auto found = k.objects.find(object);
  if (found == k.objects.end()) return;
  std::vector<Kept::Lent>& lent = found->second.lent;
  // Searched from the end, since after a restart the same index may have been lent twice and the
  // newer loan is the one being returned.
  const auto last = std::find_if(lent.rbegin(), lent.rend(), [&](const Kept::Lent& l) {
    return l.side == side && l.index == index;
  });
  // The base of a reverse iterator lies one past its element, hence the step: for the element at
  // position 1 the base is 2, and that of the next is 1.
  if (last != lent.rend()) lent.erase(std::next(last).base());
}

void store_buffers(CodecState& state, const sp<android::MediaCodec>& codec,
                   std::vector<sp<android::ABuffer>> inputs,
                   std::vector<sp<android::ABuffer>> outputs) {
  std::lock_guard lock(kept(state).lock);
  // The codec was replaced while its buffers were being fetched; storing them would pair the new
  // codec with the old one's memory.
  if (!(state.mCodec == codec)) return;
  state.mInputBuffers = std::move(inputs);
  state.mOutputBuffers = std::move(outputs);
}

void store_output_buffers(CodecState& state, const sp<android::MediaCodec>& codec,
                          std::vector<sp<android::ABuffer>> outputs) {
  std::lock_guard lock(kept(state).lock);
  if (state.mCodec == codec) state.mOutputBuffers = std::move(outputs);
}

void take_all(CodecState& state, const void* object, sp<android::ALooper>& looper_global,
              sp<android::MediaCodec>* codec, sp<android::ALooper>* looper) {
  Kept& k = kept(state);
  std::lock_guard lock(k.lock);
  Kept::Object& o = k.objects[object];
  // Done before the binding check, so the loans end even when the object's codec is no longer the
  // current one.
  o.lent.clear();
  // The caller's codec and looper stay untouched, which is how Release learns that it had nothing
  // to shut down.
  if (!is_bound(state, k, o)) return;
  *codec = std::move(state.mCodec);
  state.mInputBuffers.clear();
  state.mOutputBuffers.clear();
  *looper = std::move(looper_global);
}

}  // namespace qelv_mirafon

// Returns a buffer with its own copy of the bytes, or null when bytes is null or the buffer got no
// memory.
android::sp<android::ABuffer> ABufferCreateAsCopy(const void* bytes, uint32_t size) {
  if (bytes == nullptr) return {};
  android::sp<android::ABuffer> buffer = new android::ABuffer(size);
  if (buffer->base() == nullptr) return {};
  std::memcpy(buffer->base(), bytes, size);
  return buffer;
}
