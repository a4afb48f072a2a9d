// Memory for the node tree: pieces of a few fixed sizes cut from blocks of one huge page.
#include "exfat.h"

#include <algorithm>
#include <new>
#include <type_traits>

namespace {

constexpr size_t BLOCK_BYTES = base::kHugePage;
constexpr size_t LOCAL_BATCH = 256;
constexpr size_t BATCH_BYTES = 16384;  // what a thread takes at once of the larger pieces

// Every piece lies on 8 bytes: a name's record uses the low two bits of its piece's address,
// so each size is rounded up to 8 (the structures are a multiple of 4 on 32-bit machines).
constexpr size_t on_eight(size_t bytes) { return (bytes + 7) & ~size_t(7); }
constexpr size_t piece_bytes(size_t kind) {
  if (kind == EXFAT_PIECE_NODE) return on_eight(sizeof(ExfatNode));
  if (kind == EXFAT_PIECE_CHILDREN) return on_eight(sizeof(ExfatChildren));
  return kind * EXFAT_PIECE_GRAIN;
}
static_assert(alignof(ExfatNode) <= 8 && alignof(ExfatChildren) <= 8);
static_assert(std::is_trivially_destructible_v<ExfatNode>);

// Pieces of every kind are cut from the last block, one after the other; each kind keeps the
// pieces handed back. A child-list piece holds its lists from the moment it is cut until the
// pool is cleared (a node is made when it is handed out, and name pieces are raw bytes).
struct Pool {
  std::mutex lock;
  std::vector<ExfatTable<uint8_t>> blocks;
  size_t used = BLOCK_BYTES;  // bytes of the last block cut
  std::vector<void*> spare[EXFAT_PIECE_KINDS];
  std::vector<ExfatChildren*> child_lists;  // every child-list piece cut
  std::vector<ExfatTable<uint8_t>> adopted;  // blocks of memory given up by their users
  std::atomic<uint64_t> generation{1};  // a cleared pool invalidates every thread's pieces
};
Pool pool;

// Each thread keeps a few pieces of every kind, so that the two threads of a split seldom meet
// at the pool's lock.
struct LocalPieces {
  uint64_t generation = 0;
  std::vector<void*> pieces[EXFAT_PIECE_KINDS];
  // a thread that ends gives its pieces back
  ~LocalPieces() {
    std::lock_guard<std::mutex> guard(pool.lock);
    if (generation != pool.generation) return;
    for (size_t k = 0; k < EXFAT_PIECE_KINDS; ++k)
      pool.spare[k].insert(pool.spare[k].end(), pieces[k].begin(), pieces[k].end());
  }
};
thread_local LocalPieces local_pieces;
// The thread's pieces once they are valid for the pool's generation: a plain pointer, so that
// the common case costs no check of whether the thread's own record has been made yet.
thread_local LocalPieces* current = nullptr;

[[gnu::noinline]] std::vector<void*>& local_slow(size_t kind) {
  LocalPieces& mine = local_pieces;
  const uint64_t generation = pool.generation;
  if (mine.generation != generation) {
    for (std::vector<void*>& list : mine.pieces) list.clear();
    mine.generation = generation;
  }
  current = &mine;
  return mine.pieces[kind];
}

std::vector<void*>& local(size_t kind) {
  LocalPieces* mine = current;
  if (mine && mine->generation == pool.generation.load(std::memory_order_relaxed))
    return mine->pieces[kind];
  return local_slow(kind);
}

// Fresh pieces are only counted out under the lock: their first touch, when the kernel clears
// their pages, comes after it, so that the other thread of a split need not wait for that.
[[gnu::noinline]] void refill(std::vector<void*>& mine, size_t kind) {
  const size_t bytes = piece_bytes(kind);
  const size_t batch = std::clamp(BATCH_BYTES / bytes, size_t(8), LOCAL_BATCH);
  std::unique_lock<std::mutex> guard(pool.lock);
  std::vector<void*>& spare = pool.spare[kind];
  while (mine.size() < batch && !spare.empty()) {
    mine.push_back(spare.back());
    spare.pop_back();
  }
  const size_t fresh = mine.size();
  while (mine.size() < batch) {
    if (pool.used + bytes > BLOCK_BYTES) {
      ExfatTable<uint8_t> block;
      if (!pool.adopted.empty()) {
        block = std::move(pool.adopted.back());
        pool.adopted.pop_back();
      } else {
        block = exfat_table<uint8_t>(BLOCK_BYTES);
      }
      if (!block) throw std::bad_alloc();
      pool.blocks.push_back(std::move(block));
      pool.used = 0;
    }
    mine.push_back(pool.blocks.back().get() + pool.used);
    pool.used += bytes;
    if (kind == EXFAT_PIECE_CHILDREN)
      pool.child_lists.push_back(static_cast<ExfatChildren*>(mine.back()));
  }
  guard.unlock();
  if (kind == EXFAT_PIECE_CHILDREN)
    for (size_t i = fresh; i < mine.size(); ++i) new (mine[i]) ExfatChildren();
}

}  // namespace

void* exfat_piece_take(size_t kind) {
  std::vector<void*>& mine = local(kind);
  if (mine.empty()) refill(mine, kind);
  void* piece = mine.back();
  mine.pop_back();
  return piece;
}

namespace {

[[gnu::noinline]] void spill(std::vector<void*>& mine, size_t kind) {
  std::lock_guard<std::mutex> guard(pool.lock);
  std::vector<void*>& spare = pool.spare[kind];
  spare.insert(spare.end(), mine.end() - 2 * LOCAL_BATCH, mine.end());
  mine.resize(mine.size() - 2 * LOCAL_BATCH);
}

}  // namespace

void exfat_piece_give(size_t kind, void* piece) {
  std::vector<void*>& mine = local(kind);
  mine.push_back(piece);
  if (mine.size() >= 4 * LOCAL_BATCH) spill(mine, kind);
}

void exfat_pieces_adopt(void* memory, size_t bytes) {
  if (!memory) return;
  // whole blocks from the first that starts on a block's size (a table's memory does); what is
  // left over goes back to the system
  const uintptr_t start = reinterpret_cast<uintptr_t>(memory);
  const uintptr_t first = (start + BLOCK_BYTES - 1) & ~uintptr_t(BLOCK_BYTES - 1);
  const uintptr_t end = start + bytes;
  if (first + BLOCK_BYTES > end) {
    ExfatUnmap{bytes}(memory);
    return;
  }
  if (first > start) ExfatUnmap{first - start}(memory);
  uintptr_t at = first;
  std::lock_guard<std::mutex> guard(pool.lock);
  for (; at + BLOCK_BYTES <= end; at += BLOCK_BYTES)
    pool.adopted.emplace_back(reinterpret_cast<uint8_t*>(at), ExfatUnmap{BLOCK_BYTES});
  if (end > at) ExfatUnmap{end - at}(reinterpret_cast<void*>(at));
}

void exfat_pieces_clear() {
  std::lock_guard<std::mutex> guard(pool.lock);
  ++pool.generation;
  // a node's end leaves nothing behind: only the child lists' indexes need theirs
  for (ExfatChildren* lists : pool.child_lists) std::launder(lists)->~ExfatChildren();
  pool.child_lists.clear();
  for (std::vector<void*>& spare : pool.spare) spare.clear();
  pool.blocks.clear();
  pool.used = BLOCK_BYTES;
  pool.adopted.clear();
}
