/*
 * Computes MD2, MD5 and a SHA-1 variant, and puts the DER header of a PKCS #1 signature in front
 * of a digest. The MD2 and MD5 contexts take bytes in pieces of any length and hold back an
 * incomplete block, while the SHA-1 context takes whole 32-bit words. For each of them the order
 * is init, updates, final; final pads, writes the digest and wipes the context, so another message
 * needs a new init. ComputeDigest runs that sequence for the algorithm an identifier selects, and
 * EncodeDigestInfo then wraps its result.
 */
#include "digest.h"

#include "base/endian.h"

#include "crypto_types.h"

namespace imgsign {
namespace {

// ---------------------------------------------------------------- MD2

// The byte permutation of MD2, built from the digits of pi.
constexpr uint8_t MD2_SUBST[256] = {
    0x29, 0x2E, 0x43, 0xC9, 0xA2, 0xD8, 0x7C, 0x01, 0x3D, 0x36, 0x54, 0xA1, 0xEC, 0xF0, 0x06, 0x13,
    0x62, 0xA7, 0x05, 0xF3, 0xC0, 0xC7, 0x73, 0x8C, 0x98, 0x93, 0x2B, 0xD9, 0xBC, 0x4C, 0x82, 0xCA,
    0x1E, 0x9B, 0x57, 0x3C, 0xFD, 0xD4, 0xE0, 0x16, 0x67, 0x42, 0x6F, 0x18, 0x8A, 0x17, 0xE5, 0x12,
    0xBE, 0x4E, 0xC4, 0xD6, 0xDA, 0x9E, 0xDE, 0x49, 0xA0, 0xFB, 0xF5, 0x8E, 0xBB, 0x2F, 0xEE, 0x7A,
    0xA9, 0x68, 0x79, 0x91, 0x15, 0xB2, 0x07, 0x3F, 0x94, 0xC2, 0x10, 0x89, 0x0B, 0x22, 0x5F, 0x21,
    0x80, 0x7F, 0x5D, 0x9A, 0x5A, 0x90, 0x32, 0x27, 0x35, 0x3E, 0xCC, 0xE7, 0xBF, 0xF7, 0x97, 0x03,
    0xFF, 0x19, 0x30, 0xB3, 0x48, 0xA5, 0xB5, 0xD1, 0xD7, 0x5E, 0x92, 0x2A, 0xAC, 0x56, 0xAA, 0xC6,
    0x4F, 0xB8, 0x38, 0xD2, 0x96, 0xA4, 0x7D, 0xB6, 0x76, 0xFC, 0x6B, 0xE2, 0x9C, 0x74, 0x04, 0xF1,
    0x45, 0x9D, 0x70, 0x59, 0x64, 0x71, 0x87, 0x20, 0x86, 0x5B, 0xCF, 0x65, 0xE6, 0x2D, 0xA8, 0x02,
    0x1B, 0x60, 0x25, 0xAD, 0xAE, 0xB0, 0xB9, 0xF6, 0x1C, 0x46, 0x61, 0x69, 0x34, 0x40, 0x7E, 0x0F,
    0x55, 0x47, 0xA3, 0x23, 0xDD, 0x51, 0xAF, 0x3A, 0xC3, 0x5C, 0xF9, 0xCE, 0xBA, 0xC5, 0xEA, 0x26,
    0x2C, 0x53, 0x0D, 0x6E, 0x85, 0x28, 0x84, 0x09, 0xD3, 0xDF, 0xCD, 0xF4, 0x41, 0x81, 0x4D, 0x52,
    0x6A, 0xDC, 0x37, 0xC8, 0x6C, 0xC1, 0xAB, 0xFA, 0x24, 0xE1, 0x7B, 0x08, 0x0C, 0xBD, 0xB1, 0x4A,
    0x78, 0x88, 0x95, 0x8B, 0xE3, 0x63, 0xE8, 0x6D, 0xE9, 0xCB, 0xD5, 0xFE, 0x3B, 0x00, 0x1D, 0x39,
    0xF2, 0xEF, 0xB7, 0x0E, 0x66, 0x58, 0xD0, 0xE4, 0xA6, 0x77, 0x72, 0xF8, 0xEB, 0x75, 0x4B, 0x0A,
    0x31, 0x44, 0x50, 0xB4, 0x8F, 0xED, 0x1F, 0x1A, 0xDB, 0x99, 0x8D, 0x33, 0x9F, 0x11, 0x83, 0x14,
};

// Mixes a 48-byte work area made of the state, the block and their xor, and keeps its first 16
// bytes as the new state. The running checksum is then advanced over the same block.
void Md2Transform(Md2Context& context, const uint8_t block[16]) {
  uint8_t x[48];
  for (unsigned i = 0; i < 16; ++i) {
    x[i] = context.state[i];
    x[16 + i] = block[i];
    x[32 + i] = context.state[i] ^ block[i];
  }
  unsigned t = 0;
  for (unsigned round = 0; round < 18; ++round) {
    // t is the byte just written, and it selects the substitution for the next one, so the bytes
    // must be handled in this order.
    for (unsigned j = 0; j < 48; ++j) t = x[j] ^= MD2_SUBST[t];
    // The mask keeps t within the 256 entries of the table.
    t = (t + round) & 0xFF;
  }
  for (unsigned i = 0; i < 16; ++i) context.state[i] = x[i];

  // The checksum chains from its own last byte of the previous block, so it depends on the order
  // of the blocks.
  uint8_t last = context.checksum[15];
  for (unsigned i = 0; i < 16; ++i) last = context.checksum[i] ^= MD2_SUBST[block[i] ^ last];
  SecureZeroObject(x);
}

// ---------------------------------------------------------------- MD5

constexpr uint32_t MD5_T[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee,
    0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be,
    0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa,
    0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed,
    0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c,
    0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05,
    0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039,
    0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1,
    0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391,
};
constexpr unsigned MD5_SHIFT[4][4] = {
    {7, 12, 17, 22}, {5, 9, 14, 20}, {4, 11, 16, 23}, {6, 10, 15, 21}};

// n must lie in 1..31, because a shift by 32 is undefined; the callers pass 1, 5, 30 and the MD5
// shifts of 4 to 23.
uint32_t Rotl(uint32_t x, unsigned n) { return (x << n) | (x >> (32 - n)); }

void Md5Transform(uint32_t state[4], const uint8_t block[64]) {
  uint32_t x[16];
  for (unsigned i = 0; i < 16; ++i) x[i] = base::load_le32(block + 4 * i);
  uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
  for (unsigned i = 0; i < 64; ++i) {
    uint32_t f;
    unsigned k;
    switch (i / 16) {
      case 0: f = (b & c) | (~b & d); k = i; break;
      // Each later group of 16 steps reads all the message words in another order: this one starts
      // with words 1, 6, 11, 0, the next with 5, 8, 11, 14.
      case 1: f = (b & d) | (c & ~d); k = (5 * i + 1) % 16; break;
      case 2: f = b ^ c ^ d; k = (3 * i + 5) % 16; break;
      default: f = c ^ (b | ~d); k = (7 * i) % 16; break;
    }
    uint32_t next = b + Rotl(a + f + MD5_T[i] + x[k], MD5_SHIFT[i / 16][i % 4]);
    a = d;
    d = c;
    c = b;
    b = next;
  }
  state[0] += a;
  state[1] += b;
  state[2] += c;
  state[3] += d;
  SecureZeroObject(x);
}

// ---------------------------------------------------------------- SHA-1 over words

void WordSha1Compress(WordSha1Context& context) {
  uint32_t* w = context.words;
  // Expands the 16 message words into the 80-word schedule in place; words 0 to 15 keep their
  // values.
  for (unsigned t = 16; t < 80; ++t) w[t] = Rotl(w[t - 3] ^ w[t - 8] ^ w[t - 14] ^ w[t - 16], 1);
  uint32_t a = context.state[0], b = context.state[1], c = context.state[2], d = context.state[3],
           e = context.state[4];
  for (unsigned t = 0; t < 80; ++t) {
    uint32_t f, k;
    if (t < 20) {
      f = (b & c) | (~b & d);
      k = 0x5A827999;
    } else if (t < 40) {
      f = b ^ c ^ d;
      k = 0x6ED9EBA1;
    } else if (t < 60) {
      f = (b & c) | (b & d) | (c & d);
      k = 0x8F1BBCDC;
    } else {
      f = b ^ c ^ d;
      k = 0xCA62C1D6;
    }
    uint32_t temp = Rotl(a, 5) + f + e + k + w[t];
    e = d;
    d = c;
    c = Rotl(b, 30);
    b = a;
    a = temp;
  }
  context.state[0] += a;
  context.state[1] += b;
  context.state[2] += c;
  context.state[3] += d;
  context.state[4] += e;
}

// DER DigestInfo prefixes: SHA-1 (1.3.14.3.2.26), MD2 and MD5 (1.2.840.113549.2.x).
constexpr uint8_t SHA1_DIGEST_INFO[15] = {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2B, 0x0E,
                                          0x03, 0x02, 0x1A, 0x05, 0x00, 0x04, 0x14};
constexpr uint8_t MD_DIGEST_INFO[18] = {0x30, 0x20, 0x30, 0x0C, 0x06, 0x08, 0x2A, 0x86, 0x48,
                                        0x86, 0xF7, 0x0D, 0x02, 0x05, 0x05, 0x00, 0x04, 0x10};
// Index of the last byte of the object identifier, the one place where the MD2 and MD5 prefixes
// differ.
constexpr unsigned MD_DIGEST_INFO_ALGORITHM_BYTE = 13;

}  // namespace

void Md2Init(Md2Context& context) { ByteFill(&context, 0, sizeof(context)); }

void Md2Update(Md2Context& context, const uint8_t* data, unsigned len) {
  for (unsigned i = 0; i < len; ++i) {
    context.buffer[context.count++] = data[i];
    if (context.count == 16) {
      Md2Transform(context, context.buffer);
      context.count = 0;
    }
  }
}

// Padding is always added, each byte holding the pad length: 5 bytes held get eleven bytes of 11,
// and an empty buffer gets sixteen of 16.
void Md2Final(uint8_t digest[16], Md2Context& context) {
  uint8_t padding[16];
  unsigned padLen = 16 - context.count;
  ByteFill(padding, static_cast<int>(padLen), padLen);
  Md2Update(context, padding, padLen);
  uint8_t checksum[16];
  // Taken after the padding has gone through, because the checksum covers the padding too; it is
  // then digested as one last block.
  ByteCopy(checksum, context.checksum, 16);
  Md2Update(context, checksum, 16);
  ByteCopy(digest, context.state, 16);
  SecureZeroObject(padding);
  SecureZeroObject(checksum);
  SecureZeroObject(context);
}

void Md5Init(Md5Context& context) {
  ByteFill(&context, 0, sizeof(context));
  context.state[0] = 0x67452301;
  context.state[1] = 0xefcdab89;
  context.state[2] = 0x98badcfe;
  context.state[3] = 0x10325476;
}

// Tops up a partly filled buffer first, then transforms full blocks directly from data and stores
// the remainder. With 60 bytes held and 10 new ones, 4 complete the block and 6 start the next.
void Md5Update(Md5Context& context, const uint8_t* data, unsigned len) {
  // Read before bit_count grows, since the number of bytes held is derived from it.
  unsigned held = static_cast<unsigned>((context.bit_count >> 3) & 63);
  context.bit_count += static_cast<uint64_t>(len) << 3;
  unsigned i = 0;
  if (held != 0) {
    unsigned take = 64 - held < len ? 64 - held : len;
    ByteCopy(context.buffer + held, data, take);
    i = take;
    held += take;
    if (held < 64) return;
    Md5Transform(context.state, context.buffer);
  }
  for (; i + 64 <= len; i += 64) Md5Transform(context.state, data + i);
  ByteCopy(context.buffer, data + i, len - i);
}

void Md5Final(uint8_t digest[16], Md5Context& context) {
  // The message length is saved here because the updates below add the padding to bit_count as
  // well.
  uint64_t bits = context.bit_count;
  unsigned held = static_cast<unsigned>((bits >> 3) & 63);
  uint8_t padding[72] = {0x80};
  // Pads to 56 bytes modulo 64, so that the 8 length bytes finish a block. With 55 bytes held one
  // byte is enough; with 56 it takes 120 - 56 = 64, the largest case, which fits the array.
  unsigned padLen = held < 56 ? 56 - held : 120 - held;
  Md5Update(context, padding, padLen);
  uint8_t length[8];
  for (unsigned i = 0; i < 8; ++i) length[i] = static_cast<uint8_t>(bits >> (8 * i));
  Md5Update(context, length, 8);
  for (unsigned i = 0; i < 16; ++i)
    digest[i] = static_cast<uint8_t>(context.state[i / 4] >> (8 * (i % 4)));
  SecureZeroObject(context);
}

void Md5Digest(uint8_t digest[16], const uint8_t* data, unsigned len) {
  Md5Context context;
  Md5Init(context);
  Md5Update(context, data, len);
  Md5Final(digest, context);
}

void WordSha1Init(WordSha1Context& context) {
  ByteFill(&context, 0, sizeof(context));
  context.state[0] = 0x67452301;
  context.state[1] = 0xEFCDAB89;
  context.state[2] = 0x98BADCFE;
  context.state[3] = 0x10325476;
  context.state[4] = 0xC3D2E1F0;
}

void WordSha1AddWord(WordSha1Context& context, uint32_t word) {
  context.words[context.index++] = word;
  context.count_low += 32;
  // count_low moves in steps of 32, so it is below 32 here only when it has just wrapped to 0; the
  // carry goes to the high word.
  if (context.count_low < 32) ++context.count_high;
  if (context.index == 16) {
    WordSha1Compress(context);
    context.index = 0;
  }
}

void WordSha1Final(uint8_t digest[20], WordSha1Context& context) {
  // A full block is compressed as soon as it fills, so index is at most 15 and the marker word has
  // room.
  context.words[context.index++] = 0x80000000u;
  for (unsigned i = context.index; i < 16; ++i) context.words[i] = 0;
  // The bit count needs two free words after the marker. Thirteen held words leave exactly two and
  // one block is enough; with fourteen only one is left, and the count goes into a block of its
  // own.
  if (16 - context.index >= 2) {
    context.words[14] = context.count_high;
    context.words[15] = context.count_low;
    WordSha1Compress(context);
  } else {
    WordSha1Compress(context);
    // Compression leaves the first 16 words as they were, so the old message words must be cleared
    // before the extra block.
    for (unsigned i = 0; i < 14; ++i) context.words[i] = 0;
    context.words[14] = context.count_high;
    context.words[15] = context.count_low;
    WordSha1Compress(context);
  }
  for (unsigned i = 0; i < 20; ++i)
    digest[i] = static_cast<uint8_t>(context.state[i / 4] >> (24 - 8 * (i % 4)));
  SecureZeroObject(context);
}

// digest needs room for 20 bytes if the identifier can be 26. An unknown identifier leaves both
// outputs untouched.
int ComputeDigest(uint8_t* digest, unsigned* digestLen, const uint8_t* data, unsigned len,
                  int digestAlgorithm) {
  switch (digestAlgorithm) {
    case DA_MD2: {
      Md2Context context;
      Md2Init(context);
      Md2Update(context, data, len);
      Md2Final(digest, context);
      *digestLen = 16;
      return 0;
    }
    case DA_MD5:
      Md5Digest(digest, data, len);
      *digestLen = 16;
      return 0;
    case DA_WORD_SHA1: {
      WordSha1Context context;
      WordSha1Init(context);
      // Bytes after the last whole word do not enter the digest: a len of 10 feeds the words at 0
      // and 4 and leaves out bytes 8 and 9. Standard SHA-1 reads big-endian words, so the results
      // differ from it.
      for (unsigned i = 0; i + 4 <= len; i += 4)
        WordSha1AddWord(context, base::load_le32(data + i));
      WordSha1Final(digest, context);
      *digestLen = 20;
      return 0;
    }
    default:
      return ERR_DIGEST_ALGORITHM;
  }
}

unsigned DigestInfoLength(int digestAlgorithm) {
  return digestAlgorithm == DA_WORD_SHA1 ? sizeof(SHA1_DIGEST_INFO) + 20
                                         : sizeof(MD_DIGEST_INFO) + 16;
}

// The identifier is not checked here: a value other than 26 or 3 is encoded as MD5, so pass one
// that ComputeDigest has accepted.
unsigned EncodeDigestInfo(uint8_t* out, int digestAlgorithm, const uint8_t* digest) {
  if (digestAlgorithm == DA_WORD_SHA1) {
    ByteCopy(out, SHA1_DIGEST_INFO, sizeof(SHA1_DIGEST_INFO));
    ByteCopy(out + sizeof(SHA1_DIGEST_INFO), digest, 20);
  } else {
    ByteCopy(out, MD_DIGEST_INFO, sizeof(MD_DIGEST_INFO));
    out[MD_DIGEST_INFO_ALGORITHM_BYTE] = digestAlgorithm == DA_MD2 ? 2 : 5;
    ByteCopy(out + sizeof(MD_DIGEST_INFO), digest, 16);
  }
  return DigestInfoLength(digestAlgorithm);
}

}  // namespace imgsign
