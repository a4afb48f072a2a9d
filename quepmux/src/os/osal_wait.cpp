/*
 * Waits with select() on descriptor sets kept as 32-bit words. The caller fills the sets with
 * OSAL_fdZero and OSAL_fdSet, waits, then asks OSAL_fdIsSet which are ready. The wait overwrites
 * the sets, so they must be filled again before the next one.
 */
#include <sys/select.h>

#include <cerrno>
#include <cstring>

#include "os/osal.h"

int OSAL_fdZero(OSAL_FdSet* set) {
  memset(set->bits, 0, sizeof set->bits);
  return 1;
}

int OSAL_fdSet(int fd, OSAL_FdSet* set) {
  if (fd < 0 || fd >= OSAL_FD_MAX) return 0;
  // Descriptor 37 is bit 5 of word 1.
  set->bits[fd / 32] |= 1u << (fd % 32);
  return 1;
}

int OSAL_fdIsSet(int fd, const OSAL_FdSet* set, int* is_set) {
  *is_set = fd >= 0 && fd < OSAL_FD_MAX && (set->bits[fd / 32] & (1u << (fd % 32))) != 0;
  return 1;
}

namespace {

// Returns the highest descriptor copied, or -1 for a null or empty set.
int to_fd_set(const OSAL_FdSet* in, fd_set* out) {
  FD_ZERO(out);
  int highest = -1;
  if (in == nullptr) return highest;
  for (int word = 0; word < OSAL_FD_MAX / 32; ++word) {
    // bits &= bits - 1 drops the lowest set bit, so the loop visits only members, in rising order.
    for (uint32_t bits = in->bits[word]; bits != 0; bits &= bits - 1) {
      const int fd = word * 32 + __builtin_ctz(bits);
      FD_SET(fd, out);
      highest = fd;
    }
  }
  return highest;
}

// Keeps the bits of the descriptors that are ready.
void from_fd_set(const fd_set* in, OSAL_FdSet* out) {
  if (out == nullptr) return;
  for (int word = 0; word < OSAL_FD_MAX / 32; ++word) {
    for (uint32_t bits = out->bits[word]; bits != 0; bits &= bits - 1) {
      const int fd = word * 32 + __builtin_ctz(bits);
      if (!FD_ISSET(fd, in)) out->bits[word] &= ~(1u << (fd % 32));
    }
  }
}

}  // namespace

int OSAL_waitReadable(OSAL_FdSet* read_set, OSAL_FdSet* write_set, const OSAL_TimeVal* timeout,
                      int* timed_out) {
  fd_set reads, writes;
  const int highest_read = to_fd_set(read_set, &reads);
  const int highest_write = to_fd_set(write_set, &writes);
  const int highest = highest_read > highest_write ? highest_read : highest_write;
  timeval limit{};
  if (timeout != nullptr) {
    limit.tv_sec = timeout->sec;
    limit.tv_usec = timeout->usec;
  }
  // select() wants the highest descriptor plus one; a null timeout waits without limit, a zero one
  // only polls.
  const int ready = select(highest + 1, &reads, &writes, nullptr, timeout ? &limit : nullptr);
  // On failure the caller's sets stay as they were; after a timeout they come back empty.
  if (ready < 0) return 0;
  from_fd_set(&reads, read_set);
  from_fd_set(&writes, write_set);
  if (timed_out != nullptr) *timed_out = ready == 0 ? 1 : 0;
  return 1;
}
