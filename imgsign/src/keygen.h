// RSA key-pair generation: probable-prime search, the key pair with its CRT parts and the
// Montgomery constant R^2 mod n that the image carries next to each modulus.
#pragma once

#include <cstddef>
#include <cstdint>

#include "bignum.h"
#include "crypto_types.h"
#include "random_pool.h"

namespace imgsign {

constexpr unsigned R2_FIELD_LEN = 257;

struct RsaKeyParameters {
  unsigned bits;     // modulus length, 508..1024
  int useFermat4;    // non-zero: e = 65537; zero: e = 3
};

// Where seed bytes and prime-test bases come from. The program uses the system's secure random
// source and the processor's time-stamp counter; tests install repeatable sources.
// An entropy source fills the buffer and returns 0, or returns non-zero on failure.
using EntropySource = int (*)(uint8_t* buffer, size_t len);
using PrimeBaseSource = uint64_t (*)();
void SetEntropySource(EntropySource source);    // nullptr restores the system source
void SetPrimeBaseSource(PrimeBaseSource source);  // nullptr restores the time-stamp counter

// Draws 4 * digits bytes and decodes them big-endian; a pool error is returned.
int RandomBigNumber(Digit* result, unsigned digits, RandomPool& pool);

// The prime test of the search: not divisible by 3, 5, 7 or 11, then 100 rounds (base 2, then
// bases from the base source) of Fermat and strong-probable-prime checks. v is odd and > 11.
bool ProbablePrime(const Digit* v, unsigned digits);

// The first probable prime of `bits` bits at or after a point chosen by `start`, whose
// predecessor is coprime to e.
void GeneratePrime(Digit* result, unsigned bits, const Digit* start, unsigned digits,
                   const Digit* e, unsigned eDigits);

// 2^2048 mod n.
void MontgomeryConstant(Digit* result, const Digit* modulus, unsigned modulusDigits);

// 0, ERR_MODULUS_LEN or a pool error.
int GenerateRsaKeyPair(RsaPublicKey& publicKey, RsaPrivateKey& privateKey,
                       const RsaKeyParameters& parameters, RandomPool& pool,
                       uint8_t r2Field[R2_FIELD_LEN]);

// A 1024-bit key with e = 65537 from a freshly seeded pool: the public block with R^2 mod n, and
// the stored private key (plain with an empty password, else DesCbcDecrypt of the plain key
// under the password's 8 bytes). 0, a key-pair error, or -1 when enciphering fails.
int GenerateKeyPairForDb(PublicKeyBlock& publicBlock, uint8_t storedKey[sizeof(RsaPrivateKey)],
                         const uint8_t password[8]);

}  // namespace imgsign
