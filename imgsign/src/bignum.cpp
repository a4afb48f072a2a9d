#include "bignum.h"

#include <cassert>

#include "crypto_types.h"

namespace imgsign {
namespace {

using Wide = uint64_t;

unsigned DigitBits(Digit a) {
  unsigned n = 0;
  while (a != 0) {
    ++n;
    a >>= 1;
  }
  return n;
}

// a = b << bits (bits < 32); returns the digit shifted out at the top.
Digit LeftShift(Digit* a, const Digit* b, unsigned bits, unsigned digits) {
  if (bits == 0) {
    BnAssign(a, b, digits);
    return 0;
  }
  Digit carry = 0;
  for (unsigned i = 0; i < digits; ++i) {
    Digit value = b[i];
    a[i] = (value << bits) | carry;
    carry = value >> (DIGIT_BITS - bits);
  }
  return carry;
}

// a = b >> bits (bits < 32).
void RightShift(Digit* a, const Digit* b, unsigned bits, unsigned digits) {
  if (bits == 0) {
    BnAssign(a, b, digits);
    return;
  }
  Digit carry = 0;
  for (unsigned i = digits; i-- > 0;) {
    Digit value = b[i];
    a[i] = (value >> bits) | carry;
    carry = value << (DIGIT_BITS - bits);
  }
}

// a -= q * d over `digits` digits; returns the borrow out of the top digit.
Digit SubtractDigitMultiple(Digit* a, Digit q, const Digit* d, unsigned digits) {
  Digit borrow = 0;
  for (unsigned i = 0; i < digits; ++i) {
    Wide product = static_cast<Wide>(q) * d[i] + borrow;
    Digit low = static_cast<Digit>(product);
    borrow = static_cast<Digit>(product >> DIGIT_BITS);
    Digit before = a[i];
    a[i] = before - low;
    if (a[i] > before) ++borrow;
  }
  return borrow;
}

}  // namespace

void BnDecode(Digit* a, unsigned digits, const uint8_t* b, unsigned len) {
  unsigned i = 0;
  int j = static_cast<int>(len) - 1;
  for (; i < digits && j >= 0; ++i) {
    Digit t = 0;
    for (unsigned u = 0; j >= 0 && u < DIGIT_BITS; --j, u += 8) t |= static_cast<Digit>(b[j]) << u;
    a[i] = t;
  }
  for (; i < digits; ++i) a[i] = 0;
}

void BnEncode(uint8_t* b, unsigned len, const Digit* a, unsigned digits) {
  unsigned i = 0;
  int j = static_cast<int>(len) - 1;
  for (; i < digits && j >= 0; ++i) {
    Digit t = a[i];
    for (unsigned u = 0; j >= 0 && u < DIGIT_BITS; --j, u += 8) b[j] = static_cast<uint8_t>(t >> u);
  }
  for (; j >= 0; --j) b[j] = 0;
}

void BnAssign(Digit* a, const Digit* b, unsigned digits) {
  for (unsigned i = 0; i < digits; ++i) a[i] = b[i];
}

void BnAssignZero(Digit* a, unsigned digits) {
  for (unsigned i = 0; i < digits; ++i) a[i] = 0;
}

void BnAssignDigit(Digit* a, Digit value, unsigned digits) {
  BnAssignZero(a, digits);
  if (digits > 0) a[0] = value;
}

void BnAssign2Exp(Digit* a, unsigned k, unsigned digits) {
  BnAssignZero(a, digits);
  if (k / DIGIT_BITS < digits) a[k / DIGIT_BITS] = Digit{1} << (k % DIGIT_BITS);
}

Digit BnAdd(Digit* a, const Digit* b, const Digit* c, unsigned digits) {
  Digit carry = 0;
  for (unsigned i = 0; i < digits; ++i) {
    Wide sum = static_cast<Wide>(b[i]) + c[i] + carry;
    a[i] = static_cast<Digit>(sum);
    carry = static_cast<Digit>(sum >> DIGIT_BITS);
  }
  return carry;
}

Digit BnSub(Digit* a, const Digit* b, const Digit* c, unsigned digits) {
  Digit borrow = 0;
  for (unsigned i = 0; i < digits; ++i) {
    Wide difference = static_cast<Wide>(b[i]) - c[i] - borrow;
    a[i] = static_cast<Digit>(difference);
    borrow = (difference >> DIGIT_BITS) != 0 ? 1 : 0;
  }
  return borrow;
}

int BnCmp(const Digit* a, const Digit* b, unsigned digits) {
  for (unsigned i = digits; i-- > 0;) {
    if (a[i] > b[i]) return 1;
    if (a[i] < b[i]) return -1;
  }
  return 0;
}

bool BnIsZero(const Digit* a, unsigned digits) {
  for (unsigned i = 0; i < digits; ++i)
    if (a[i] != 0) return false;
  return true;
}

unsigned BnDigits(const Digit* a, unsigned digits) {
  while (digits > 0 && a[digits - 1] == 0) --digits;
  return digits;
}

unsigned BnBits(const Digit* a, unsigned digits) {
  digits = BnDigits(a, digits);
  if (digits == 0) return 0;
  return (digits - 1) * DIGIT_BITS + DigitBits(a[digits - 1]);
}

void BnMult(Digit* a, const Digit* b, const Digit* c, unsigned digits) {
  assert(digits <= MAX_BN_DIGITS);
  Digit t[MAX_BN_PRODUCT_DIGITS];
  BnAssignZero(t, 2 * digits);
  unsigned bDigits = BnDigits(b, digits);
  unsigned cDigits = BnDigits(c, digits);
  for (unsigned i = 0; i < bDigits; ++i) {
    Digit carry = 0;
    for (unsigned j = 0; j < cDigits; ++j) {
      Wide product = static_cast<Wide>(b[i]) * c[j] + t[i + j] + carry;
      t[i + j] = static_cast<Digit>(product);
      carry = static_cast<Digit>(product >> DIGIT_BITS);
    }
    t[i + cDigits] = carry;
  }
  BnAssign(a, t, 2 * digits);
  SecureZero(t, 2 * digits * sizeof(Digit));
}

void BnDiv(Digit* quotient, Digit* remainder, const Digit* c, unsigned cDigits, const Digit* d,
           unsigned dDigits) {
  assert(cDigits <= MAX_BN_PRODUCT_DIGITS && dDigits <= MAX_BN_DIGITS);
  unsigned ddDigits = BnDigits(d, dDigits);
  assert(ddDigits != 0);
  if (ddDigits == 0) return;  // division by zero: callers never ask for it

  // Working copies; only the digits in use are set and cleared.
  unsigned ccDigits = (cDigits > ddDigits ? cDigits : ddDigits) + 1;
  Digit cc[MAX_BN_PRODUCT_DIGITS + 1];
  Digit dd[MAX_BN_DIGITS];
  Digit q[MAX_BN_PRODUCT_DIGITS];
  BnAssignZero(cc, ccDigits);
  BnAssignZero(q, cDigits);

  // Normalise: shift so that the divisor's top digit has its high bit set.
  unsigned shift = DIGIT_BITS - DigitBits(d[ddDigits - 1]);
  cc[cDigits] = LeftShift(cc, c, shift, cDigits);
  LeftShift(dd, d, shift, ddDigits);
  Digit top = dd[ddDigits - 1];

  for (int i = static_cast<int>(cDigits) - static_cast<int>(ddDigits); i >= 0; --i) {
    // Underestimate the quotient digit from the top two remainder digits, then correct upwards.
    Wide head = (static_cast<Wide>(cc[i + ddDigits]) << DIGIT_BITS) | cc[i + ddDigits - 1];
    Wide estimate = top == 0xFFFFFFFFu ? cc[i + ddDigits] : head / (static_cast<Wide>(top) + 1);
    Digit qi = static_cast<Digit>(estimate);
    cc[i + ddDigits] -= SubtractDigitMultiple(cc + i, qi, dd, ddDigits);
    while (cc[i + ddDigits] != 0 || BnCmp(cc + i, dd, ddDigits) >= 0) {
      ++qi;
      cc[i + ddDigits] -= BnSub(cc + i, cc + i, dd, ddDigits);
    }
    q[i] = qi;
  }

  if (quotient != nullptr) BnAssign(quotient, q, cDigits);
  if (remainder != nullptr) {
    BnAssignZero(remainder, dDigits);
    RightShift(remainder, cc, shift, ddDigits);
  }
  SecureZero(cc, ccDigits * sizeof(Digit));
  SecureZero(dd, ddDigits * sizeof(Digit));
  SecureZero(q, cDigits * sizeof(Digit));
}

void BnMod(Digit* a, const Digit* b, unsigned bDigits, const Digit* d, unsigned dDigits) {
  BnDiv(nullptr, a, b, bDigits, d, dDigits);
}

void BnModMult(Digit* a, const Digit* b, const Digit* c, const Digit* d, unsigned digits) {
  Digit t[MAX_BN_PRODUCT_DIGITS];
  BnMult(t, b, c, digits);
  BnMod(a, t, 2 * digits, d, digits);
  SecureZero(t, 2 * digits * sizeof(Digit));
}

void ModularExponent(Digit* a, const Digit* b, const Digit* c, unsigned cDigits, const Digit* d,
                     unsigned dDigits) {
  assert(dDigits <= MAX_BN_DIGITS);
  Digit power[3][MAX_BN_DIGITS];  // b, b^2, b^3 mod d
  Digit t[MAX_BN_DIGITS];

  BnAssign(power[0], b, dDigits);
  BnModMult(power[1], power[0], b, d, dDigits);
  BnModMult(power[2], power[1], b, d, dDigits);

  BnAssignDigit(t, 1, dDigits);
  cDigits = BnDigits(c, cDigits);
  for (unsigned i = cDigits; i-- > 0;) {
    Digit ci = c[i];
    unsigned ciBits = DIGIT_BITS;
    if (i == cDigits - 1) {  // skip the leading zero pairs of the top digit
      while ((ci >> (DIGIT_BITS - 2)) == 0) {
        ci <<= 2;
        ciBits -= 2;
      }
    }
    for (unsigned j = 0; j < ciBits; j += 2, ci <<= 2) {
      BnModMult(t, t, t, d, dDigits);
      BnModMult(t, t, t, d, dDigits);
      unsigned pair = ci >> (DIGIT_BITS - 2);
      if (pair != 0) BnModMult(t, t, power[pair - 1], d, dDigits);
    }
  }
  BnAssign(a, t, dDigits);
  SecureZeroObject(power);
  SecureZeroObject(t);
}

void BnModInv(Digit* a, const Digit* b, const Digit* c, unsigned digits) {
  assert(digits <= MAX_BN_DIGITS);
  Digit q[MAX_BN_DIGITS], t1[MAX_BN_DIGITS], t3[MAX_BN_DIGITS], u1[MAX_BN_DIGITS],
      u3[MAX_BN_DIGITS], v1[MAX_BN_DIGITS], v3[MAX_BN_DIGITS], w[MAX_BN_PRODUCT_DIGITS];
  int sign = 1;

  BnAssignDigit(u1, 1, digits);
  BnAssignZero(v1, digits);
  BnAssign(u3, b, digits);
  BnAssign(v3, c, digits);
  while (!BnIsZero(v3, digits)) {
    BnDiv(q, t3, u3, digits, v3, digits);
    BnMult(w, q, v1, digits);
    BnAdd(t1, u1, w, digits);
    BnAssign(u1, v1, digits);
    BnAssign(v1, t1, digits);
    BnAssign(u3, v3, digits);
    BnAssign(v3, t3, digits);
    sign = -sign;
  }
  if (sign < 0)
    BnSub(a, c, u1, digits);
  else
    BnAssign(a, u1, digits);

  SecureZeroObject(q);
  SecureZeroObject(t1);
  SecureZeroObject(t3);
  SecureZeroObject(u1);
  SecureZeroObject(u3);
  SecureZeroObject(v1);
  SecureZeroObject(v3);
  SecureZeroObject(w);
}

void BnGcd(Digit* a, const Digit* b, const Digit* c, unsigned digits) {
  assert(digits <= MAX_BN_DIGITS);
  Digit t[MAX_BN_DIGITS], u[MAX_BN_DIGITS], v[MAX_BN_DIGITS];
  BnAssign(u, b, digits);
  BnAssign(v, c, digits);
  while (!BnIsZero(v, digits)) {
    BnMod(t, u, digits, v, digits);
    BnAssign(u, v, digits);
    BnAssign(v, t, digits);
  }
  BnAssign(a, u, digits);
  SecureZeroObject(t);
  SecureZeroObject(u);
  SecureZeroObject(v);
}

}  // namespace imgsign
