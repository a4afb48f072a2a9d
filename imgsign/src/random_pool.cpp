/*
 * Hashes seed input into a 128-bit state and hashes that state out again as bytes: RandomInit
 * comes first, then RandomUpdate until 256 bytes are counted, and only then does RandomGenerate
 * deliver.
 */
#include "random_pool.h"

#include "crypto_types.h"
#include "digest.h"

namespace imgsign {
namespace {

// state += addend as 128-bit big-endian numbers; the carry out of byte 0 is dropped.
void AddToState(uint8_t state[16], const uint8_t addend[16]) {
  unsigned carry = 0;
  for (int i = 15; i >= 0; --i) {
    unsigned sum = state[i] + addend[i] + carry;
    state[i] = static_cast<uint8_t>(sum);
    carry = sum >> 8;
  }
}

void IncrementState(uint8_t state[16]) {
  for (int i = 15; i >= 0; --i)
    if (++state[i] != 0) break;
}

}  // namespace

void RandomInit(RandomPool& pool) {
  ByteFill(&pool, 0, sizeof(pool));
  pool.bytesNeeded = RANDOM_BYTES_NEEDED;
}

uint32_t RandomBytesNeeded(const RandomPool& pool) { return pool.bytesNeeded; }

void RandomUpdate(RandomPool& pool, const uint8_t* input, unsigned len) {
  uint8_t digest[16];
  Md5Digest(digest, input, len);
  AddToState(pool.state, digest);
  // Stops at zero, because the unsigned count would wrap on an input longer than the remainder.
  pool.bytesNeeded = len < pool.bytesNeeded ? pool.bytesNeeded - len : 0;
  SecureZeroObject(digest);
}

int RandomGenerate(RandomPool& pool, uint8_t* output, unsigned len) {
  if (pool.bytesNeeded > 0) return ERR_NEED_RANDOM;
  unsigned available = pool.outputAvailable;
  // Uses up the rest of the last digest before making a new one: a request for 20 bytes with 5
  // left copies 5, refills 16, and the copy after the loop takes 15 and leaves 1.
  while (len > available) {
    ByteCopy(output, pool.output + 16 - available, available);
    output += available;
    len -= available;
    Md5Digest(pool.output, pool.state, 16);
    IncrementState(pool.state);
    available = 16;
  }
  ByteCopy(output, pool.output + 16 - available, len);
  pool.outputAvailable = available - len;
  return 0;
}

void RandomClear(RandomPool& pool) { SecureZeroObject(pool); }

}  // namespace imgsign
