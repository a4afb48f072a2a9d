/*
 * Turns byte strings into big numbers, raises them to a key's exponent and writes the result back
 * at the full modulus length. The two raw operations do the arithmetic; the four functions after
 * them add or check the padding block around the data. A block built with RsaPrivateEncrypt is
 * opened by RsaPublicDecrypt, and one from RsaPublicEncrypt by RsaPrivateDecrypt. Key bits are
 * checked before the length k is derived from them, and working buffers that held message or
 * private key values are wiped before returning.
 */
#include "rsa.h"

#include "bignum.h"

namespace imgsign {
namespace {

bool ModulusBitsValid(uint32_t bits) { return bits >= 1 && bits <= MAX_RSA_MODULUS_BITS; }

// Rounds up to whole bytes, so 508 bits give 64 and 1024 give 128.
unsigned ModulusLength(uint32_t bits) { return (bits + 7) / 8; }

}  // namespace

int RsaPublicOperation(uint8_t* out, unsigned* outLen, const uint8_t* in, unsigned inLen,
                       const RsaPublicKey& publicKey) {
  if (!ModulusBitsValid(publicKey.bits)) return ERR_PUBLIC_KEY;
  if (inLen > MAX_RSA_MODULUS_LEN) return ERR_LEN;
  Digit c[MAX_BN_DIGITS], e[MAX_BN_DIGITS], m[MAX_BN_DIGITS], n[MAX_BN_DIGITS];
  BnDecode(c, MAX_BN_DIGITS, in, inLen);
  BnDecode(n, MAX_BN_DIGITS, publicKey.modulus, MAX_RSA_MODULUS_LEN);
  BnDecode(e, MAX_BN_DIGITS, publicKey.exponent, MAX_RSA_MODULUS_LEN);
  unsigned nDigits = BnDigits(n, MAX_BN_DIGITS);
  unsigned eDigits = BnDigits(e, MAX_BN_DIGITS);

  int status = 0;
  // The input must be a residue below n, since a larger number could not be recovered from the
  // result; a zero modulus is refused here before anything is reduced by it.
  if (nDigits == 0 || BnCmp(c, n, MAX_BN_DIGITS) >= 0) {
    status = ERR_DATA;
  } else {
    ModularExponent(m, c, e, eDigits, n, nDigits);
    *outLen = ModulusLength(publicKey.bits);
    BnEncode(out, *outLen, m, nDigits);
  }
  SecureZeroObject(c);
  SecureZeroObject(m);
  return status;
}

int RsaPrivateOperation(uint8_t* out, unsigned* outLen, const uint8_t* in, unsigned inLen,
                        const RsaPrivateKey& privateKey) {
  if (!ModulusBitsValid(privateKey.bits)) return ERR_PRIVATE_KEY;
  if (inLen > MAX_RSA_MODULUS_LEN) return ERR_LEN;
  // All start at zero because the later steps write and read different digit counts.
  Digit c[MAX_BN_DIGITS] = {}, cP[MAX_BN_DIGITS] = {}, cQ[MAX_BN_DIGITS] = {},
        dP[MAX_BN_DIGITS] = {}, dQ[MAX_BN_DIGITS] = {}, mP[MAX_BN_DIGITS] = {},
        mQ[MAX_BN_DIGITS] = {}, n[MAX_BN_DIGITS] = {}, p[MAX_BN_DIGITS] = {},
        q[MAX_BN_DIGITS] = {}, qInv[MAX_BN_DIGITS] = {}, t[MAX_BN_DIGITS] = {};
  Digit product[MAX_BN_PRODUCT_DIGITS] = {};

  BnDecode(c, MAX_BN_DIGITS, in, inLen);
  BnDecode(n, MAX_BN_DIGITS, privateKey.modulus, MAX_RSA_MODULUS_LEN);
  BnDecode(p, MAX_BN_DIGITS, privateKey.prime[0], MAX_RSA_PRIME_LEN);
  BnDecode(q, MAX_BN_DIGITS, privateKey.prime[1], MAX_RSA_PRIME_LEN);
  BnDecode(dP, MAX_BN_DIGITS, privateKey.primeExponent[0], MAX_RSA_PRIME_LEN);
  BnDecode(dQ, MAX_BN_DIGITS, privateKey.primeExponent[1], MAX_RSA_PRIME_LEN);
  BnDecode(qInv, MAX_BN_DIGITS, privateKey.coefficient, MAX_RSA_PRIME_LEN);
  unsigned cDigits = BnDigits(c, MAX_BN_DIGITS);
  unsigned nDigits = BnDigits(n, MAX_BN_DIGITS);
  unsigned pDigits = BnDigits(p, MAX_BN_DIGITS);

  int status = 0;
  if (BnIsZero(q, MAX_BN_DIGITS) || BnCmp(p, q, MAX_BN_DIGITS) <= 0) {
    // The steps below divide by both primes and assume p > q.
    status = ERR_PRIVATE_KEY;
  } else if (BnCmp(c, n, MAX_BN_DIGITS) >= 0) {
    status = ERR_DATA;
  } else {
    // Working modulo each prime keeps the exponentiations at about half the size of n. As q is
    // below p, p's digit count is wide enough for both.
    BnMod(cP, c, cDigits, p, pDigits);
    BnMod(cQ, c, cDigits, q, pDigits);
    ModularExponent(mP, cP, dP, pDigits, p, pDigits);
    // The final BnAdd reads nDigits digits of mQ, while the exponentiation works on pDigits, so
    // the digits above must be zero.
    BnAssignZero(mQ, nDigits);
    ModularExponent(mQ, cQ, dQ, pDigits, q, pDigits);

    // t = (mP - mQ) mod p; mQ < q < p.
    if (BnCmp(mP, mQ, pDigits) >= 0) {
      BnSub(t, mP, mQ, pDigits);
    } else {
      // The difference is negative here, so its size is taken from p: with p = 11, q = 7, mP = 3
      // and mQ = 5 this gives 2, then 9.
      BnSub(t, mQ, mP, pDigits);
      BnSub(t, p, t, pDigits);
    }
    // qInv is the inverse of q modulo p. Continuing with p = 11 and q = 7, qInv is 8, t becomes 72
    // mod 11 = 6 and m = 6 * 7 + 5 = 47, which leaves 3 modulo 11 and 5 modulo 7.
    BnModMult(t, t, qInv, p, pDigits);
    BnMult(product, t, q, pDigits);  // m = t * q + mQ
    BnAdd(product, product, mQ, nDigits);

    *outLen = ModulusLength(privateKey.bits);
    BnEncode(out, *outLen, product, nDigits);
  }

  SecureZeroObject(c);
  SecureZeroObject(cP);
  SecureZeroObject(cQ);
  SecureZeroObject(dP);
  SecureZeroObject(dQ);
  SecureZeroObject(mP);
  SecureZeroObject(mQ);
  SecureZeroObject(p);
  SecureZeroObject(q);
  SecureZeroObject(qInv);
  SecureZeroObject(t);
  SecureZeroObject(product);
  return status;
}

int RsaPrivateEncrypt(uint8_t* out, unsigned* outLen, const uint8_t* data, unsigned len,
                      const RsaPrivateKey& privateKey) {
  if (!ModulusBitsValid(privateKey.bits)) return ERR_PRIVATE_KEY;
  unsigned k = ModulusLength(privateKey.bits);
  // Eleven bytes are two leading bytes, the zero separator and at least eight bytes of padding, so
  // k = 128 leaves room for 117 data bytes.
  if (len + 11 > k) return ERR_LEN;
  uint8_t block[MAX_RSA_MODULUS_LEN] = {};
  // The leading zero keeps the block, read as a number, below a modulus that fills all k bytes.
  block[0] = 0;
  block[1] = 1;
  // For 35 data bytes and k = 128 this writes 90 bytes of 0xFF, the separator lands at index 92
  // and the data at 93.
  ByteFill(block + 2, 0xFF, k - len - 3);
  block[k - len - 1] = 0;
  ByteCopy(block + k - len, data, len);
  int status = RsaPrivateOperation(out, outLen, block, k, privateKey);
  SecureZeroObject(block);
  return status;
}

int RsaPublicDecrypt(uint8_t* out, unsigned* outLen, const uint8_t* in, unsigned inLen,
                     const RsaPublicKey& publicKey) {
  if (!ModulusBitsValid(publicKey.bits)) return ERR_PUBLIC_KEY;
  unsigned k = ModulusLength(publicKey.bits);
  if (inLen > k) return ERR_LEN;
  uint8_t block[MAX_RSA_MODULUS_LEN] = {};
  unsigned blockLen = 0;
  int status = RsaPublicOperation(block, &blockLen, in, inLen, publicKey);
  if (status == 0 && blockLen != k) status = ERR_LEN;
  if (status == 0 && (block[0] != 0 || block[1] != 1)) status = ERR_DATA;
  if (status == 0) {
    // The scan stops at the last byte at the latest, so the separator test stays inside the block;
    // a byte other than 0xFF or zero in the padding ends in ERR_DATA.
    unsigned i = 2;
    while (i < k - 1 && block[i] == 0xFF) ++i;
    if (block[i++] != 0) {
      status = ERR_DATA;
    } else {
      unsigned dataLen = k - i;
      // Holds when the data starts before index 11, which means fewer than eight padding bytes.
      if (dataLen + 11 > k) {
        status = ERR_DATA;
      } else {
        *outLen = dataLen;
        ByteCopy(out, block + i, dataLen);
      }
    }
  }
  SecureZeroObject(block);
  return status;
}

int RsaPublicEncrypt(uint8_t* out, unsigned* outLen, const uint8_t* data, unsigned len,
                     const RsaPublicKey& publicKey, RandomPool& pool) {
  if (!ModulusBitsValid(publicKey.bits)) return ERR_PUBLIC_KEY;
  unsigned k = ModulusLength(publicKey.bits);
  if (len + 11 > k) return ERR_LEN;
  uint8_t block[MAX_RSA_MODULUS_LEN] = {};
  int status = 0;
  block[0] = 0;
  block[1] = 2;
  // RsaPrivateDecrypt takes the first zero as the separator, so a zero drawn as padding is drawn
  // again. A pool error ends both loops and skips the public operation.
  for (unsigned i = 2; i < k - len - 1 && status == 0; ++i) {
    do {
      status = RandomGenerate(pool, &block[i], 1);
    } while (status == 0 && block[i] == 0);
  }
  if (status == 0) {
    block[k - len - 1] = 0;
    ByteCopy(block + k - len, data, len);
    status = RsaPublicOperation(out, outLen, block, k, publicKey);
  }
  SecureZeroObject(block);
  return status;
}

int RsaPrivateDecrypt(uint8_t* out, unsigned* outLen, const uint8_t* in, unsigned inLen,
                      const RsaPrivateKey& privateKey) {
  if (!ModulusBitsValid(privateKey.bits)) return ERR_PRIVATE_KEY;
  unsigned k = ModulusLength(privateKey.bits);
  if (inLen > k) return ERR_LEN;
  uint8_t block[MAX_RSA_MODULUS_LEN] = {};
  unsigned blockLen = 0;
  int status = RsaPrivateOperation(block, &blockLen, in, inLen, privateKey);
  if (status == 0 && blockLen != k) status = ERR_LEN;
  if (status == 0 && (block[0] != 0 || block[1] != 2)) status = ERR_DATA;
  if (status == 0) {
    // Padding of this type may hold any non-zero byte. If no zero comes before the last byte, i
    // ends at k and the block is refused.
    unsigned i = 2;
    while (i < k - 1 && block[i] != 0) ++i;
    ++i;  // data starts after the separator
    unsigned dataLen = i < k ? k - i : 0;
    if (i >= k || dataLen + 11 > k) {
      status = ERR_DATA;
    } else {
      *outLen = dataLen;
      ByteCopy(out, block + i, dataLen);
    }
  }
  SecureZeroObject(block);
  return status;
}

}  // namespace imgsign
