// Records, sizes and result codes shared by the signing engine, key generation, the key
// database and the envelopes. Every big number in a key is big-endian and right-aligned in its
// field; the integer fields are little-endian u32 (this tool runs on little-endian hosts).
#pragma once

#include <cstddef>
#include <cstdint>

namespace imgsign {

// Result codes of the crypto layer; 0 means success.
constexpr int ERR_CONTENT_ENCODING = 0x400;   // sealed content undecodable or of a wrong length
constexpr int ERR_DATA = 0x401;               // number not below the modulus, bad block or padding
constexpr int ERR_DIGEST_ALGORITHM = 0x402;   // unknown digest identifier
constexpr int ERR_ENCODING = 0x403;           // malformed base64 text
constexpr int ERR_CONTENT_PADDING = 0x404;    // sealed content deciphered to bad padding
constexpr int ERR_KEY_ENCODING = 0x405;       // enciphered-key text too long or not base64
constexpr int ERR_LEN = 0x406;                // a length that does not fit
constexpr int ERR_MODULUS_LEN = 0x407;        // modulus length outside 508..1024 bits
constexpr int ERR_NEED_RANDOM = 0x408;        // the random pool still needs seed bytes
constexpr int ERR_PRIVATE_KEY = 0x409;        // private-key operation failed
constexpr int ERR_PUBLIC_KEY = 0x40a;         // public-key operation failed
constexpr int ERR_SIGNATURE = 0x40b;          // signature does not verify or is too long
constexpr int ERR_SIGNATURE_ENCODING = 0x40c; // signature text too long or not base64

// Digest identifiers.
constexpr int DA_MD2 = 3;
constexpr int DA_MD5 = 5;
constexpr int DA_WORD_SHA1 = 26;

constexpr unsigned MIN_RSA_MODULUS_BITS = 508;
constexpr unsigned MAX_RSA_MODULUS_BITS = 1024;
constexpr unsigned MAX_RSA_MODULUS_LEN = (MAX_RSA_MODULUS_BITS + 7) / 8;  // 128
constexpr unsigned MAX_RSA_PRIME_BITS = (MAX_RSA_MODULUS_BITS + 1) / 2;
constexpr unsigned MAX_RSA_PRIME_LEN = (MAX_RSA_PRIME_BITS + 7) / 8;      // 64
constexpr unsigned MAX_DIGEST_LEN = 20;
constexpr unsigned MAX_DIGEST_INFO_LEN = 35;
constexpr unsigned SIGNATURE_FIELD_LEN = 128;

// bits, modulus, exponent: the part of a public key block that every RSA operation uses.
struct RsaPublicKey {
  uint32_t bits;
  uint8_t modulus[MAX_RSA_MODULUS_LEN];
  uint8_t exponent[MAX_RSA_MODULUS_LEN];
};
static_assert(sizeof(RsaPublicKey) == 260);

// The public part of a key record, as stored and as copied into the image's key slots.
struct PublicKeyBlock {
  RsaPublicKey key;
  uint8_t r2_mod_n[MAX_RSA_MODULUS_LEN];  // Montgomery constant, R = 2^1024
};
static_assert(sizeof(PublicKeyBlock) == 388);

struct RsaPrivateKey {
  uint32_t bits;
  uint8_t modulus[MAX_RSA_MODULUS_LEN];
  uint8_t publicExponent[MAX_RSA_MODULUS_LEN];
  uint8_t exponent[MAX_RSA_MODULUS_LEN];
  uint8_t prime[2][MAX_RSA_PRIME_LEN];          // p (the larger) and q
  uint8_t primeExponent[2][MAX_RSA_PRIME_LEN];  // d mod (p-1), d mod (q-1)
  uint8_t coefficient[MAX_RSA_PRIME_LEN];       // q^-1 mod p
  uint8_t reserved[4];                          // zero; keeps the size a multiple of 8
};
static_assert(sizeof(RsaPrivateKey) == 712);

// Byte helpers used throughout; each is a no-op for length 0.
int ByteCompare(const void* a, const void* b, size_t len);  // 0 when equal (or len 0)
void ByteCopy(void* out, const void* in, size_t len);
void ByteFill(void* out, int value, size_t len);
// Overwrites memory with zeros in a way the optimiser keeps.
void SecureZero(void* p, size_t len);

template <typename T>
void SecureZeroObject(T& object) {
  SecureZero(&object, sizeof(object));
}

}  // namespace imgsign
