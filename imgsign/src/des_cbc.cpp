/*
 * Enciphers and deciphers buffers with DES in CBC mode, holding each bit in a byte of its own so
 * that the tables of the standard work as plain indexes. DesCbcInit turns the key into sixteen
 * round keys and loads the chaining value; DesCbcUpdate then unpacks 8 bytes at a time, runs them
 * through the rounds and leaves the next chaining value in the context. One message can thus be
 * split over several updates, provided they come in order. The whole-buffer calls run set-up,
 * update and clearing in one go under the fixed vector.
 */
#include "des_cbc.h"

#include "crypto_types.h"

namespace imgsign {

const uint8_t DES_FIXED_IV[8] = {0x5A, 0x3C, 0x0F, 0x17, 0xE2, 0xB9, 0x4D, 0x68};

namespace {

// Tables of the Data Encryption Standard; entries count bits from 1, most significant first.
constexpr uint8_t INITIAL_PERMUTATION[64] = {
    58, 50, 42, 34, 26, 18, 10, 2, 60, 52, 44, 36, 28, 20, 12, 4,
    62, 54, 46, 38, 30, 22, 14, 6, 64, 56, 48, 40, 32, 24, 16, 8,
    57, 49, 41, 33, 25, 17, 9,  1, 59, 51, 43, 35, 27, 19, 11, 3,
    61, 53, 45, 37, 29, 21, 13, 5, 63, 55, 47, 39, 31, 23, 15, 7};

constexpr uint8_t FINAL_PERMUTATION[64] = {
    40, 8, 48, 16, 56, 24, 64, 32, 39, 7, 47, 15, 55, 23, 63, 31,
    38, 6, 46, 14, 54, 22, 62, 30, 37, 5, 45, 13, 53, 21, 61, 29,
    36, 4, 44, 12, 52, 20, 60, 28, 35, 3, 43, 11, 51, 19, 59, 27,
    34, 2, 42, 10, 50, 18, 58, 26, 33, 1, 41, 9,  49, 17, 57, 25};

// Each group of six takes four bits of the half plus the nearest bit of either neighbour, wrapping
// at the ends: the first group reads bits 32, 1, 2, 3, 4, 5.
constexpr uint8_t EXPANSION[48] = {
    32, 1,  2,  3,  4,  5,  4,  5,  6,  7,  8,  9,  8,  9,  10, 11,
    12, 13, 12, 13, 14, 15, 16, 17, 16, 17, 18, 19, 20, 21, 20, 21,
    22, 23, 24, 25, 24, 25, 26, 27, 28, 29, 28, 29, 30, 31, 32, 1};

constexpr uint8_t PERMUTATION[32] = {16, 7, 20, 21, 29, 12, 28, 17, 1,  15, 23,
                                     26, 5, 18, 31, 10, 2,  8,  24, 14, 32, 27,
                                     3,  9, 19, 13, 30, 6,  22, 11, 4,  25};

constexpr uint8_t PERMUTED_CHOICE_1[56] = {
    57, 49, 41, 33, 25, 17, 9,  1,  58, 50, 42, 34, 26, 18, 10, 2,  59, 51, 43,
    35, 27, 19, 11, 3,  60, 52, 44, 36, 63, 55, 47, 39, 31, 23, 15, 7,  62, 54,
    46, 38, 30, 22, 14, 6,  61, 53, 45, 37, 29, 21, 13, 5,  28, 20, 12, 4};

constexpr uint8_t PERMUTED_CHOICE_2[48] = {
    14, 17, 11, 24, 1,  5,  3,  28, 15, 6,  21, 10, 23, 19, 12, 4,
    26, 8,  16, 7,  27, 20, 13, 2,  41, 52, 31, 37, 47, 55, 30, 40,
    51, 45, 33, 48, 44, 49, 39, 56, 34, 53, 46, 42, 50, 36, 29, 32};

// The shifts add up to 28, so after the last round key both halves are back in their starting
// order.
constexpr uint8_t ROTATIONS[16] = {1, 1, 2, 2, 2, 2, 2, 2, 1, 2, 2, 2, 2, 2, 2, 1};

constexpr uint8_t S_BOXES[8][64] = {
    {14, 4,  13, 1, 2,  15, 11, 8,  3,  10, 6,  12, 5,  9,  0, 7,
     0,  15, 7,  4, 14, 2,  13, 1,  10, 6,  12, 11, 9,  5,  3, 8,
     4,  1,  14, 8, 13, 6,  2,  11, 15, 12, 9,  7,  3,  10, 5, 0,
     15, 12, 8,  2, 4,  9,  1,  7,  5,  11, 3,  14, 10, 0,  6, 13},
    {15, 1,  8,  14, 6,  11, 3,  4,  9,  7, 2,  13, 12, 0, 5,  10,
     3,  13, 4,  7,  15, 2,  8,  14, 12, 0, 1,  10, 6,  9, 11, 5,
     0,  14, 7,  11, 10, 4,  13, 1,  5,  8, 12, 6,  9,  3, 2,  15,
     13, 8,  10, 1,  3,  15, 4,  2,  11, 6, 7,  12, 0,  5, 14, 9},
    {10, 0,  9,  14, 6, 3,  15, 5,  1,  13, 12, 7,  11, 4,  2,  8,
     13, 7,  0,  9,  3, 4,  6,  10, 2,  8,  5,  14, 12, 11, 15, 1,
     13, 6,  4,  9,  8, 15, 3,  0,  11, 1,  2,  12, 5,  10, 14, 7,
     1,  10, 13, 0,  6, 9,  8,  7,  4,  15, 14, 3,  11, 5,  2,  12},
    {7,  13, 14, 3, 0,  6,  9,  10, 1,  2, 8, 5,  11, 12, 4,  15,
     13, 8,  11, 5, 6,  15, 0,  3,  4,  7, 2, 12, 1,  10, 14, 9,
     10, 6,  9,  0, 12, 11, 7,  13, 15, 1, 3, 14, 5,  2,  8,  4,
     3,  15, 0,  6, 10, 1,  13, 8,  9,  4, 5, 11, 12, 7,  2,  14},
    {2,  12, 4,  1,  7,  10, 11, 6,  8,  5,  3,  15, 13, 0, 14, 9,
     14, 11, 2,  12, 4,  7,  13, 1,  5,  0,  15, 10, 3,  9, 8,  6,
     4,  2,  1,  11, 10, 13, 7,  8,  15, 9,  12, 5,  6,  3, 0,  14,
     11, 8,  12, 7,  1,  14, 2,  13, 6,  15, 0,  9,  10, 4, 5,  3},
    {12, 1,  10, 15, 9, 2,  6,  8,  0,  13, 3,  4,  14, 7,  5,  11,
     10, 15, 4,  2,  7, 12, 9,  5,  6,  1,  13, 14, 0,  11, 3,  8,
     9,  14, 15, 5,  2, 8,  12, 3,  7,  0,  4,  10, 1,  13, 11, 6,
     4,  3,  2,  12, 9, 5,  15, 10, 11, 14, 1,  7,  6,  0,  8,  13},
    {4,  11, 2,  14, 15, 0, 8,  13, 3,  12, 9, 7,  5,  10, 6, 1,
     13, 0,  11, 7,  4,  9, 1,  10, 14, 3,  5, 12, 2,  15, 8, 6,
     1,  4,  11, 13, 12, 3, 7,  14, 10, 15, 6, 8,  0,  5,  9, 2,
     6,  11, 13, 8,  1,  4, 10, 7,  9,  5,  0, 15, 14, 2,  3, 12},
    {13, 2,  8,  4, 6,  15, 11, 1,  10, 9,  3,  14, 5,  0,  12, 7,
     1,  15, 13, 8, 10, 3,  7,  4,  12, 5,  6,  11, 0,  14, 9,  2,
     7,  11, 4,  1, 9,  12, 14, 2,  0,  6,  10, 13, 15, 3,  5,  8,
     2,  1,  14, 7, 4,  10, 8,  13, 15, 12, 9,  0,  3,  5,  6,  11}};

// Most significant bit first: 0x5A becomes 0, 1, 0, 1, 1, 0, 1, 0.
void BytesToBits(uint8_t* bits, const uint8_t* bytes, unsigned byteCount) {
  for (unsigned i = 0; i < 8 * byteCount; ++i) bits[i] = (bytes[i / 8] >> (7 - i % 8)) & 1;
}

void BitsToBytes(uint8_t* bytes, const uint8_t* bits, unsigned byteCount) {
  for (unsigned i = 0; i < byteCount; ++i) {
    uint8_t value = 0;
    for (unsigned j = 0; j < 8; ++j) value = static_cast<uint8_t>((value << 1) | bits[8 * i + j]);
    bytes[i] = value;
  }
}

// Table entries count from 1, hence the - 1. The two arrays must not overlap, because later
// entries can read positions that earlier ones have already written.
void Permute(uint8_t* out, const uint8_t* in, const uint8_t* table, unsigned count) {
  for (unsigned i = 0; i < count; ++i) out[i] = in[table[i] - 1];
}

void RotateHalf(uint8_t* half, unsigned count) {
  for (unsigned n = 0; n < count; ++n) {
    uint8_t first = half[0];
    for (unsigned i = 0; i < 27; ++i) half[i] = half[i + 1];
    half[27] = first;
  }
}

// One 64-bit block through the 16 rounds (in the given round-key order) between IP and FP.
void DesBlock(const DesCbcContext& context, uint8_t out[64], const uint8_t in[64]) {
  uint8_t lr[64], expanded[48], sboxOut[32], f[32], right[32];
  Permute(lr, in, INITIAL_PERMUTATION, 64);
  // left points into lr, so the copy at the end of a round puts the new left half in place.
  uint8_t* left = lr;
  for (unsigned round = 0; round < 16; ++round) {
    // Deciphering is the same sixteen rounds with the round keys taken from last to first.
    const uint8_t* key = context.subkeys[context.encrypt ? round : 15 - round];
    // The old right half is saved first: it feeds the round function and becomes the next left
    // half after lr + 32 has been overwritten.
    ByteCopy(right, lr + 32, 32);
    for (unsigned i = 0; i < 48; ++i) expanded[i] = right[EXPANSION[i] - 1] ^ key[i];
    for (unsigned box = 0; box < 8; ++box) {
      const uint8_t* g = expanded + 6 * box;
      // The outer two of the six bits pick the row and the inner four the column. For 101101 that
      // is row 3 and column 6, so the first box yields entry 54, which is 1.
      unsigned row = (g[0] << 1) | g[5];
      unsigned column = (g[1] << 3) | (g[2] << 2) | (g[3] << 1) | g[4];
      uint8_t value = S_BOXES[box][16 * row + column];
      for (unsigned j = 0; j < 4; ++j) sboxOut[4 * box + j] = (value >> (3 - j)) & 1;
    }
    Permute(f, sboxOut, PERMUTATION, 32);
    for (unsigned i = 0; i < 32; ++i) lr[32 + i] = left[i] ^ f[i];
    ByteCopy(left, right, 32);
  }
  // Undo the last swap: the output permutation takes R16 then L16.
  uint8_t preoutput[64];
  ByteCopy(preoutput, lr + 32, 32);
  ByteCopy(preoutput + 32, lr, 32);
  Permute(out, preoutput, FINAL_PERMUTATION, 64);
  SecureZeroObject(lr);
  SecureZeroObject(expanded);
  SecureZeroObject(sboxOut);
  SecureZeroObject(f);
  SecureZeroObject(right);
  SecureZeroObject(preoutput);
}

// The length is checked before the key is expanded, so a bad length returns with no context to
// clear.
int DesCbcWhole(uint8_t* out, const uint8_t* in, unsigned len, const uint8_t key[8], int encrypt) {
  if (len % 8 != 0) return ERR_LEN;
  DesCbcContext context;
  DesCbcInit(context, key, DES_FIXED_IV, encrypt);
  int status = DesCbcUpdate(context, out, in, len);
  DesCbcClear(context);
  return status;
}

}  // namespace

void DesCbcInit(DesCbcContext& context, const uint8_t key[8], const uint8_t iv[8], int encrypt) {
  context.encrypt = encrypt;
  BytesToBits(context.iv, iv, 8);
  uint8_t keyBits[64], cd[56];
  BytesToBits(keyBits, key, 8);
  Permute(cd, keyBits, PERMUTED_CHOICE_1, 56);  // parity bits dropped
  for (unsigned round = 0; round < 16; ++round) {
    // The rotation accumulates, since cd is not reset between rounds: the third round key comes
    // from halves turned by 1 + 1 + 2 = 4 places.
    RotateHalf(cd, ROTATIONS[round]);
    RotateHalf(cd + 28, ROTATIONS[round]);
    Permute(context.subkeys[round], cd, PERMUTED_CHOICE_2, 48);
  }
  SecureZeroObject(keyBits);
  SecureZeroObject(cd);
}

// out may be the same buffer as in, because a block is unpacked into inBits before its 8 output
// bytes are written. A len of 0 succeeds and leaves the chaining value alone.
int DesCbcUpdate(DesCbcContext& context, uint8_t* out, const uint8_t* in, unsigned len) {
  if (len % 8 != 0) return ERR_LEN;
  uint8_t inBits[64], work[64];
  for (unsigned offset = 0; offset < len; offset += 8) {
    BytesToBits(inBits, in + offset, 8);
    if (context.encrypt) {
      for (unsigned i = 0; i < 64; ++i) work[i] = inBits[i] ^ context.iv[i];
      // The cipher bits go straight into context.iv, which makes them the chaining value for the
      // next block.
      DesBlock(context, context.iv, work);
      BitsToBytes(out + offset, context.iv, 8);
    } else {
      DesBlock(context, work, inBits);
      for (unsigned i = 0; i < 64; ++i) work[i] ^= context.iv[i];
      // This block's ciphertext is the next chaining value; it may replace the old one only after
      // the xor above has used it.
      ByteCopy(context.iv, inBits, 64);
      BitsToBytes(out + offset, work, 8);
    }
  }
  SecureZeroObject(inBits);
  SecureZeroObject(work);
  return 0;
}

void DesCbcClear(DesCbcContext& context) { SecureZeroObject(context); }

int DesCbcEncrypt(uint8_t* out, const uint8_t* in, unsigned len, const uint8_t key[8]) {
  return DesCbcWhole(out, in, len, key, 1);
}

int DesCbcDecrypt(uint8_t* out, const uint8_t* in, unsigned len, const uint8_t key[8]) {
  return DesCbcWhole(out, in, len, key, 0);
}

}  // namespace imgsign
