/*
 * Generates RSA key pairs and packs them in the form the key database stores. GenerateKeyPairForDb
 * fills a random pool from the entropy source and hands it to GenerateRsaKeyPair. That function
 * draws two starting numbers, lets GeneratePrime walk each one to a prime, and derives the other
 * key fields from p, q and e. The two source pointers are process-wide state without a lock, so
 * they should be replaced before generation starts, not during it.
 */
#include "keygen.h"

#include <sys/random.h>
#include <x86intrin.h>

#include "base/retry_eintr.h"
#include "des_cbc.h"

namespace imgsign {
namespace {

constexpr unsigned PRIME_TEST_ROUNDS = 100;
constexpr Digit SMALL_PRIMES[] = {3, 5, 7, 11};

int SystemEntropy(uint8_t* buffer, size_t len) {
  while (len > 0) {
    const ssize_t got = base::retry_eintr([&] { return getrandom(buffer, len, 0); });
    if (got < 0) return -1;
    buffer += got;
    len -= static_cast<size_t>(got);
  }
  return 0;
}

uint64_t TimeStampCounter() { return __rdtsc(); }

EntropySource g_entropy_source = SystemEntropy;
PrimeBaseSource g_prime_base_source = TimeStampCounter;

// A filter ahead of the costly exponentiations. A value equal to 3, 5, 7 or 11 counts as divisible
// too, so ProbablePrime rejects these four primes themselves.
bool DivisibleBySmallPrime(const Digit* v, unsigned digits) {
  Digit divisor[MAX_BN_DIGITS], remainder[MAX_BN_DIGITS];
  bool divisible = false;
  for (Digit prime : SMALL_PRIMES) {
    BnAssignDigit(divisor, prime, digits);
    BnMod(remainder, v, digits, divisor, digits);
    if (BnIsZero(remainder, digits)) divisible = true;
  }
  SecureZeroObject(remainder);
  return divisible;
}

// One round with base a (1 < a < v, v odd): the Fermat identities a^v = a, a^(v-1) = 1 and
// a^(v-2) * a = 1 (mod v), which all hold exactly when a^(v-1) = 1, and the strong test on the
// way to a^(v-1): with v - 1 = 2^s * r, r odd, a^r = 1 or a^(r * 2^j) = v - 1 for some j < s.
// The strong test also rejects the Carmichael numbers that pass every Fermat identity.
bool PrimeRound(const Digit* v, const Digit* a, unsigned digits) {
  Digit vMinus1[MAX_BN_DIGITS], r[MAX_BN_DIGITS], x[MAX_BN_DIGITS], one[MAX_BN_DIGITS];
  BnAssignDigit(one, 1, digits);
  BnSub(vMinus1, v, one, digits);
  BnAssign(r, vMinus1, digits);
  unsigned s = 0;
  while ((r[0] & 1) == 0) {  // r is never zero: v - 1 >= 2
    for (unsigned i = 0; i < digits; ++i)
      r[i] = (r[i] >> 1) | (i + 1 < digits ? r[i + 1] << 31 : 0);
    ++s;
  }
  ModularExponent(x, a, r, digits, v, digits);
  bool strong = BnCmp(x, one, digits) == 0 || BnCmp(x, vMinus1, digits) == 0;
  // For v = 13 and a = 2, v - 1 = 12 gives s = 2 and r = 3, so x starts at 2^3 = 8. The first
  // squaring gives 64 mod 13 = 12 = v - 1 and sets strong; the second gives 144 mod 13 = 1 and
  // satisfies fermat.
  for (unsigned j = 1; j <= s; ++j) {  // x becomes a^(v-1)
    BnModMult(x, x, x, v, digits);
    if (j < s && BnCmp(x, vMinus1, digits) == 0) strong = true;
  }
  bool fermat = BnCmp(x, one, digits) == 0;
  SecureZeroObject(vMinus1);
  SecureZeroObject(r);
  SecureZeroObject(x);
  return fermat && strong;
}

}  // namespace

bool ProbablePrime(const Digit* v, unsigned digits) {
  if (DivisibleBySmallPrime(v, digits)) return false;
  Digit a[MAX_BN_DIGITS];
  bool passed = true;
  for (unsigned round = 0; round < PRIME_TEST_ROUNDS && passed; ++round) {
    BnAssignZero(a, digits);
    if (round == 0) {
      a[0] = 2;
    } else {
      uint64_t base = g_prime_base_source();
      a[0] = static_cast<Digit>(base);
      if (digits > 1) a[1] = static_cast<Digit>(base >> 32);
      BnMod(a, a, digits, v, digits);  // a base must lie below v
      // A base of 1 is replaced, as every power of 1 is 1 and the round would pass for any v.
      if (BnDigits(a, digits) == 1 && a[0] < 2) a[0] = 2;
    }
    passed = PrimeRound(v, a, digits);
  }
  SecureZeroObject(a);
  return passed;
}

namespace {

// gcd(e, v - 1) = 1.
bool CoprimeToExponent(const Digit* v, const Digit* e, unsigned digits) {
  Digit vMinus1[MAX_BN_DIGITS], one[MAX_BN_DIGITS], g[MAX_BN_DIGITS];
  BnAssignDigit(one, 1, digits);
  BnSub(vMinus1, v, one, digits);
  BnGcd(g, e, vMinus1, digits);
  bool coprime = BnCmp(g, one, digits) == 0;
  SecureZeroObject(vMinus1);
  SecureZeroObject(g);
  return coprime;
}

}  // namespace

void SetEntropySource(EntropySource source) {
  g_entropy_source = source != nullptr ? source : SystemEntropy;
}

void SetPrimeBaseSource(PrimeBaseSource source) {
  g_prime_base_source = source != nullptr ? source : TimeStampCounter;
}

int RandomBigNumber(Digit* result, unsigned digits, RandomPool& pool) {
  uint8_t bytes[4 * MAX_BN_DIGITS];
  int status = RandomGenerate(pool, bytes, 4 * digits);
  if (status == 0) BnDecode(result, digits, bytes, 4 * digits);
  SecureZeroObject(bytes);
  return status;
}

void GeneratePrime(Digit* result, unsigned bits, const Digit* start, unsigned digits,
                   const Digit* e, unsigned eDigits) {
  Digit t[MAX_BN_DIGITS], u[MAX_BN_DIGITS], v[MAX_BN_DIGITS], w[MAX_BN_DIGITS],
      ee[MAX_BN_DIGITS] = {};
  BnAssign(ee, e, eDigits < digits ? eDigits : digits);

  // Candidates lie in [3 * 2^(bits-2), 2^bits - 1].
  BnAssign2Exp(t, bits - 2, digits);
  BnAdd(u, t, t, digits);
  BnAdd(u, u, t, digits);
  // With bits = 4, t is 4 and the lower end is 12, so a start of 7 becomes 7 mod 4 + 12 = 15.
  // Having the top two bits set gives the product of two such primes its full length, since 3/4 *
  // 3/4 = 9/16 is above 1/2.
  BnMod(v, start, digits, t, digits);
  BnAdd(v, v, u, digits);
  if (digits == 0 || (v[0] & 1) == 0) {
    BnAssignDigit(w, 1, digits);
    BnAdd(v, v, w, digits);
  }
  BnAssignDigit(w, 2, digits);
  BnSub(u, u, w, digits);
  BnAdd(u, u, t, digits);  // 2^bits - 2

  while (!ProbablePrime(v, digits) || !CoprimeToExponent(v, ee, digits)) {
    // Above 2^bits - 2 a step of 2 would leave the range, so t is taken off first. For bits = 4,
    // 15 goes to 11 and then to 13. Both steps keep v odd.
    if (BnCmp(v, u, digits) > 0) BnSub(v, v, t, digits);
    BnAdd(v, v, w, digits);
  }
  BnAssign(result, v, digits);
  SecureZeroObject(t);
  SecureZeroObject(u);
  SecureZeroObject(v);
  SecureZeroObject(w);
}

void MontgomeryConstant(Digit* result, const Digit* modulus, unsigned modulusDigits) {
  constexpr unsigned POWER_DIGITS = 65;
  Digit power[POWER_DIGITS];
  // The exponent follows the largest modulus allowed, not the length of the one passed in. With a
  // maximum of 1024 bits, 2^2048 has its single bit in digit 64, so 65 digits are needed.
  BnAssign2Exp(power, 2 * MAX_RSA_MODULUS_BITS, POWER_DIGITS);
  BnMod(result, power, POWER_DIGITS, modulus, modulusDigits);
}

int GenerateRsaKeyPair(RsaPublicKey& publicKey, RsaPrivateKey& privateKey,
                       const RsaKeyParameters& parameters, RandomPool& pool,
                       uint8_t r2Field[R2_FIELD_LEN]) {
  if (parameters.bits < MIN_RSA_MODULUS_BITS || parameters.bits > MAX_RSA_MODULUS_BITS)
    return ERR_MODULUS_LEN;
  unsigned nDigits = (parameters.bits + 31) / 32;
  unsigned pDigits = (nDigits + 1) / 2;

  Digit d[MAX_BN_DIGITS] = {}, dP[MAX_BN_DIGITS] = {}, dQ[MAX_BN_DIGITS] = {},
        e[MAX_BN_DIGITS] = {}, n[MAX_BN_DIGITS] = {}, p[MAX_BN_DIGITS] = {},
        phi[MAX_BN_DIGITS] = {}, pMinus1[MAX_BN_DIGITS] = {}, q[MAX_BN_DIGITS] = {},
        qInv[MAX_BN_DIGITS] = {}, qMinus1[MAX_BN_DIGITS] = {}, r2[MAX_BN_DIGITS] = {},
        t[MAX_BN_DIGITS] = {}, pStart[MAX_BN_DIGITS] = {}, qStart[MAX_BN_DIGITS] = {};
  Digit product[MAX_BN_PRODUCT_DIGITS] = {};

  int status = RandomBigNumber(pStart, pDigits, pool);
  if (status == 0) status = RandomBigNumber(qStart, pDigits, pool);
  // Unless both draws succeed, the two keys and r2Field stay unwritten and only the status is
  // returned.
  if (status == 0) {
    e[0] = parameters.useFermat4 ? 65537 : 3;
    GeneratePrime(p, (parameters.bits + 1) / 2, pStart, pDigits, e, 1);
    GeneratePrime(q, parameters.bits / 2, qStart, pDigits, e, 1);
    if (BnCmp(p, q, pDigits) < 0) {  // p is the larger prime
      BnAssign(t, p, pDigits);
      BnAssign(p, q, pDigits);
      BnAssign(q, t, pDigits);
    }

    BnMult(product, p, q, pDigits);
    BnAssign(n, product, nDigits);
    BnModInv(qInv, q, p, pDigits);
    BnAssignDigit(t, 1, nDigits);
    // The subtractions run over nDigits although p and q fill only pDigits; the zero initialisers
    // supply the upper digits.
    BnSub(pMinus1, p, t, nDigits);
    BnSub(qMinus1, q, t, nDigits);
    BnMult(product, pMinus1, qMinus1, pDigits);
    BnAssign(phi, product, nDigits);
    // The inverse exists because GeneratePrime made e coprime to p - 1 and q - 1. On a small
    // scale, p = 11, q = 5 and e = 3 give phi = 40, d = 27, dP = 27 mod 10 = 7, dQ = 27 mod 4 = 3
    // and qInv = 9, since 5 * 9 = 45 = 1 mod 11.
    BnModInv(d, e, phi, nDigits);
    BnMod(dP, d, nDigits, pMinus1, pDigits);
    BnMod(dQ, d, nDigits, qMinus1, pDigits);

    ByteFill(&publicKey, 0, sizeof(publicKey));
    publicKey.bits = parameters.bits;
    BnEncode(publicKey.modulus, MAX_RSA_MODULUS_LEN, n, nDigits);
    BnEncode(publicKey.exponent, MAX_RSA_MODULUS_LEN, e, 1);

    ByteFill(&privateKey, 0, sizeof(privateKey));
    privateKey.bits = parameters.bits;
    ByteCopy(privateKey.modulus, publicKey.modulus, MAX_RSA_MODULUS_LEN);
    ByteCopy(privateKey.publicExponent, publicKey.exponent, MAX_RSA_MODULUS_LEN);
    BnEncode(privateKey.exponent, MAX_RSA_MODULUS_LEN, d, nDigits);
    BnEncode(privateKey.prime[0], MAX_RSA_PRIME_LEN, p, pDigits);
    BnEncode(privateKey.prime[1], MAX_RSA_PRIME_LEN, q, pDigits);
    BnEncode(privateKey.primeExponent[0], MAX_RSA_PRIME_LEN, dP, pDigits);
    BnEncode(privateKey.primeExponent[1], MAX_RSA_PRIME_LEN, dQ, pDigits);
    BnEncode(privateKey.coefficient, MAX_RSA_PRIME_LEN, qInv, pDigits);

    MontgomeryConstant(r2, n, nDigits);
    BnEncode(r2Field, R2_FIELD_LEN, r2, nDigits);
  }

  SecureZeroObject(d);
  SecureZeroObject(dP);
  SecureZeroObject(dQ);
  SecureZeroObject(p);
  SecureZeroObject(phi);
  SecureZeroObject(pMinus1);
  SecureZeroObject(q);
  SecureZeroObject(qInv);
  SecureZeroObject(qMinus1);
  SecureZeroObject(t);
  SecureZeroObject(pStart);
  SecureZeroObject(qStart);
  SecureZeroObject(product);
  return status;
}

int GenerateKeyPairForDb(PublicKeyBlock& publicBlock, uint8_t storedKey[sizeof(RsaPrivateKey)],
                         const uint8_t password[8]) {
  RandomPool pool;
  RandomInit(pool);
  uint8_t seed[64];
  // A failing source ends the loop without an error of its own; it can reach the caller only
  // through the status of GenerateRsaKeyPair.
  while (RandomBytesNeeded(pool) > 0) {
    if (g_entropy_source(seed, sizeof(seed)) != 0) break;  // the pool stays unseeded
    RandomUpdate(pool, seed, sizeof(seed));
  }
  SecureZeroObject(seed);

  RsaPrivateKey privateKey;
  uint8_t r2Field[R2_FIELD_LEN];
  RsaKeyParameters parameters{MAX_RSA_MODULUS_BITS, 1};
  int status = GenerateRsaKeyPair(publicBlock.key, privateKey, parameters, pool, r2Field);
  if (status == 0) {
    // r2 is below the modulus, so the last MAX_RSA_MODULUS_LEN bytes of the field hold all of it.
    ByteCopy(publicBlock.r2_mod_n, r2Field + R2_FIELD_LEN - MAX_RSA_MODULUS_LEN,
             MAX_RSA_MODULUS_LEN);
    // The first byte alone decides: zero there means no password and the key is stored plain.
    // Otherwise it goes through DES decryption, so getting it back takes an encryption under the
    // same password.
    if (password[0] == 0)
      ByteCopy(storedKey, &privateKey, sizeof(privateKey));
    else if (DesCbcDecrypt(storedKey, reinterpret_cast<const uint8_t*>(&privateKey),
                           sizeof(privateKey), password) != 0)
      status = -1;
  }
  SecureZeroObject(privateKey);
  SecureZeroObject(r2Field);
  RandomClear(pool);
  return status;
}

}  // namespace imgsign
