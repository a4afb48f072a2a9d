// Memory for the node tree: pieces of a few fixed sizes cut from blocks of one huge page.
#include "exfat.h"

#include <new>
#include <type_traits>

namespace {

constexpr size_t BLOCK_BYTES = size_t(2) << 20;
constexpr size_t LOCAL_BATCH = 256;

constexpr size_t piece_bytes(size_t kind) {
  if (kind == EXFAT_PIECE_NODE) return sizeof(ExfatNode);
  if (kind == EXFAT_PIECE_CHILDREN) return sizeof(ExfatChildren);
  return kind * EXFAT_PIECE_GRAIN;
}
static_assert(alignof(ExfatNode) <= 16 && alignof(ExfatChildren) <= 16);
static_assert(std::is_trivially_destructible_v<ExfatNode>);

// Child-list pieces hold their lists from the moment they are cut until the pool is cleared;
// a node is made when it is handed out, and name pieces are raw bytes.
void make(size_t kind, void* piece) {
  if (kind == EXFAT_PIECE_CHILDREN) new (piece) ExfatChildren();
}

void unmake(size_t kind, void* piece) {
  if (kind == EXFAT_PIECE_CHILDREN)
    std::launder(static_cast<ExfatChildren*>(piece))->~ExfatChildren();
}

// The pieces of one kind: the blocks they are cut from, how far the last one is cut, and the
// pieces handed back.
struct Kind {
  std::vector<ExfatTable<uint8_t>> blocks;
  size_t used = BLOCK_BYTES;
  std::vector<void*> spare;
};

struct Pool {
  std::mutex lock;
  Kind kinds[EXFAT_PIECE_KINDS];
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
      pool.kinds[k].spare.insert(pool.kinds[k].spare.end(), pieces[k].begin(), pieces[k].end());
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
  std::unique_lock<std::mutex> guard(pool.lock);
  Kind& k = pool.kinds[kind];
  while (mine.size() < LOCAL_BATCH && !k.spare.empty()) {
    mine.push_back(k.spare.back());
    k.spare.pop_back();
  }
  const size_t fresh = mine.size();
  while (mine.size() < LOCAL_BATCH) {
    if (k.used + bytes > BLOCK_BYTES) {
      ExfatTable<uint8_t> block;
      if (!pool.adopted.empty()) {
        block = std::move(pool.adopted.back());
        pool.adopted.pop_back();
      } else {
        block = exfat_table<uint8_t>(BLOCK_BYTES);
      }
      if (!block) throw std::bad_alloc();
      k.blocks.push_back(std::move(block));
      k.used = 0;
    }
    mine.push_back(k.blocks.back().get() + k.used);
    k.used += bytes;
  }
  guard.unlock();
  for (size_t i = fresh; i < mine.size(); ++i) make(kind, mine[i]);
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
  std::vector<void*>& spare = pool.kinds[kind].spare;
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
  for (size_t kind = 0; kind < EXFAT_PIECE_KINDS; ++kind) {
    Kind& k = pool.kinds[kind];
    // a node's end leaves nothing behind: only the child lists' indexes need theirs
    if (kind == EXFAT_PIECE_CHILDREN) {
      const size_t bytes = piece_bytes(kind);
      for (size_t b = 0; b < k.blocks.size(); ++b) {
        const size_t end = b + 1 == k.blocks.size() ? k.used : BLOCK_BYTES / bytes * bytes;
        for (size_t at = 0; at < end; at += bytes) unmake(kind, k.blocks[b].get() + at);
      }
    }
    k.spare.clear();
    k.blocks.clear();
    k.used = BLOCK_BYTES;
  }
  pool.adopted.clear();
}
