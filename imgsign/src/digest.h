// Message digests by identifier (MD2, MD5 and the word-order SHA-1 variant) and the DER
// DigestInfo that PKCS #1 signatures carry.
#pragma once

#include <cstdint>

namespace imgsign {

struct Md2Context {
  uint8_t state[16];
  uint8_t checksum[16];
  unsigned count;  // bytes held in buffer
  uint8_t buffer[16];
};

struct Md5Context {
  uint32_t state[4];
  uint64_t bit_count;
  uint8_t buffer[64];
};

// SHA-1 over little-endian 32-bit words: bit count as two words (high, low), the index of the
// next free message word and the 80-word schedule.
struct WordSha1Context {
  uint32_t state[5];
  uint32_t count_high;
  uint32_t count_low;
  unsigned index;
  uint32_t words[80];
};

void Md2Init(Md2Context& context);
void Md2Update(Md2Context& context, const uint8_t* data, unsigned len);
void Md2Final(uint8_t digest[16], Md2Context& context);

void Md5Init(Md5Context& context);
void Md5Update(Md5Context& context, const uint8_t* data, unsigned len);
void Md5Final(uint8_t digest[16], Md5Context& context);

void WordSha1Init(WordSha1Context& context);
void WordSha1AddWord(WordSha1Context& context, uint32_t word);
void WordSha1Final(uint8_t digest[20], WordSha1Context& context);

// MD5 of a whole buffer.
void Md5Digest(uint8_t digest[16], const uint8_t* data, unsigned len);

// 3 -> MD2, 5 -> MD5 (16 bytes); 26 -> the SHA-1 variant over the data's whole words (20 bytes);
// any other identifier -> ERR_DIGEST_ALGORITHM.
int ComputeDigest(uint8_t* digest, unsigned* digestLen, const uint8_t* data, unsigned len,
                  int digestAlgorithm);

// Writes the DigestInfo (35 bytes for identifier 26, 34 otherwise) and returns its length.
unsigned EncodeDigestInfo(uint8_t* out, int digestAlgorithm, const uint8_t* digest);
unsigned DigestInfoLength(int digestAlgorithm);

}  // namespace imgsign
