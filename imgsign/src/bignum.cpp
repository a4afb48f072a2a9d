#include "bignum.h"

#include <cassert>

#include "crypto_types.h"

namespace imgsign {
namespace {

using Wide = uint64_t;
constexpr Wide DIGIT_MASK = 0xFFFFFFFFu;

unsigned DigitBits(Digit a) {
  unsigned n = 0;
  while (a != 0) {
    ++n;
    a >>= 1;
  }
  return n;
}

// a = b << bits (bits < 32); returns the digit shifted out at the top. a may be b.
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

// a = b >> bits (bits < 32), where b has one digit more than a: its top digit's low bits
// come down into a's top digit.
void RightShiftFrom(Digit* a, const Digit* b, unsigned bits, unsigned digits) {
  if (bits == 0) {
    BnAssign(a, b, digits);
    return;
  }
  for (unsigned i = 0; i < digits; ++i) a[i] = (b[i] >> bits) | (b[i + 1] << (DIGIT_BITS - bits));
}

// a -= q * d over `digits` digits; returns the borrow out of the top digit (at most 2^32 + 1).
// The high half of each digit product is taken off the next digit together with that digit's
// own low half, so the only chain from digit to digit is a small signed carry.
Wide SubtractDigitMultiple(Digit* a, Digit q, const Digit* d, unsigned digits) {
  int64_t carry = 0;  // -3..0
  Wide high = 0;
  for (unsigned i = 0; i < digits; ++i) {
    Wide product = static_cast<Wide>(q) * d[i];
    int64_t difference = static_cast<int64_t>(a[i]) - static_cast<int64_t>(product & DIGIT_MASK) -
                         static_cast<int64_t>(high);
    difference += carry;
    a[i] = static_cast<Digit>(difference);
    carry = difference >> DIGIT_BITS;
    high = product >> DIGIT_BITS;
  }
  return high - static_cast<Wide>(carry);
}

// a (bDigits + cDigits digits) = b * c, column by column: each column's products are summed as
// separate low and high halves, so the sums need no carry chain from product to product.
void MultiplyInto(Digit* a, const Digit* b, unsigned bDigits, const Digit* c, unsigned cDigits) {
  unsigned total = bDigits + cDigits;
  if (bDigits == 0 || cDigits == 0) {
    BnAssignZero(a, total);
    return;
  }
  Wide carry = 0;
  for (unsigned k = 0; k + 1 < total; ++k) {
    unsigned first = k < cDigits ? 0 : k - cDigits + 1;
    unsigned last = k < bDigits ? k : bDigits - 1;
    Wide low = carry & DIGIT_MASK, high = carry >> DIGIT_BITS;
    for (unsigned i = first; i <= last; ++i) {
      Wide product = static_cast<Wide>(b[i]) * c[k - i];
      low += product & DIGIT_MASK;
      high += product >> DIGIT_BITS;
    }
    a[k] = static_cast<Digit>(low);
    carry = (low >> DIGIT_BITS) + high;
  }
  a[total - 1] = static_cast<Digit>(carry);
}

// a (2 * digits digits) = b * b: every product of two different digits occurs twice in a
// column, so it is summed once and the column's sum doubled before the square digit is added.
void SquareInto(Digit* a, const Digit* b, unsigned digits) {
  unsigned total = 2 * digits;
  if (digits == 0) return;
  Wide carry = 0;
  for (unsigned k = 0; k + 1 < total; ++k) {
    unsigned first = k < digits ? 0 : k - digits + 1;
    unsigned last = (k - 1) / 2;  // the pairs i < k - i; none for k = 0
    Wide low = 0, high = 0;
    for (unsigned i = first; k > 0 && i <= last; ++i) {
      Wide product = static_cast<Wide>(b[i]) * b[k - i];
      low += product & DIGIT_MASK;
      high += product >> DIGIT_BITS;
    }
    low = 2 * low + (carry & DIGIT_MASK);
    high = 2 * high + (carry >> DIGIT_BITS);
    if (k % 2 == 0) {
      Wide product = static_cast<Wide>(b[k / 2]) * b[k / 2];
      low += product & DIGIT_MASK;
      high += product >> DIGIT_BITS;
    }
    a[k] = static_cast<Digit>(low);
    carry = (low >> DIGIT_BITS) + high;
  }
  a[total - 1] = static_cast<Digit>(carry);
}

// A divisor shifted once so that its top digit has its high bit set; every division by it
// shifts the dividend by the same amount and the remainder back.
struct Divisor {
  Digit digit[MAX_BN_DIGITS];
  unsigned digits;  // significant digits, at least 1
  unsigned shift;
};

void PrepareDivisor(Divisor& divisor, const Digit* d, unsigned digits) {
  divisor.digits = digits;
  divisor.shift = DIGIT_BITS - DigitBits(d[digits - 1]);
  LeftShift(divisor.digit, d, divisor.shift, digits);
}

// Long division of x (xDigits digits) by the divisor. x is working space of at least
// max(xDigits, divisor digits) + 1 digits and is overwritten. The remainder (divisor digits)
// goes to r, the quotient (xDigits + 1 - divisor digits digits, when that is positive) to q
// unless q is null. Each quotient digit is the 64/32-bit quotient of the remainder's top two
// digits by the divisor's top digit, refined with the next digit of each; the estimate is then
// exact or one too large, which the multiply-and-subtract shows by a borrow and an add-back
// mends.
void DivideNormalised(Digit* q, Digit* r, Digit* x, unsigned xDigits, const Divisor& divisor) {
  const unsigned n = divisor.digits;
  const Digit* d = divisor.digit;
  x[xDigits] = LeftShift(x, x, divisor.shift, xDigits);
  for (unsigned i = xDigits + 1; i <= n; ++i) x[i] = 0;

  const Wide top = d[n - 1];
  const Wide next = n > 1 ? d[n - 2] : 0;
  for (unsigned j = xDigits + 1 >= n ? xDigits + 1 - n : 0; j-- > 0;) {
    Digit* xj = x + j;
    Wide head = (static_cast<Wide>(xj[n]) << DIGIT_BITS) | xj[n - 1];
    Wide estimate, rest;
    if (xj[n] >= top) {  // the quotient digit is at most 2^32 - 1
      estimate = DIGIT_MASK;
      rest = head - estimate * top;
    } else {
      estimate = head / top;
      rest = head - estimate * top;
    }
    if (n > 1) {
      while (rest <= DIGIT_MASK && estimate * next > ((rest << DIGIT_BITS) | xj[n - 2])) {
        --estimate;
        rest += top;
      }
    }
    Digit qj = static_cast<Digit>(estimate);
    if (qj == 0) {  // as for the top row of a reduced product: nothing to subtract
      if (q != nullptr) q[j] = 0;
      continue;
    }
    Wide borrow = SubtractDigitMultiple(xj, qj, d, n);
    Digit head_digit = xj[n];
    xj[n] = static_cast<Digit>(head_digit - borrow);
    if (borrow > head_digit) {  // one too large: add the divisor back
      --qj;
      xj[n] += BnAdd(xj, xj, d, n);
    }
    if (q != nullptr) q[j] = qj;
  }
  RightShiftFrom(r, x, divisor.shift, n);
}

// Scratch of one modular multiplication: a product and the extra digit of its shift.
struct ProductScratch {
  Digit digit[MAX_BN_PRODUCT_DIGITS + 1];
};

// a = b * c mod divisor (all of divisor digits).
void ModMultiply(Digit* a, const Digit* b, const Digit* c, const Divisor& divisor,
                 ProductScratch& scratch) {
  unsigned n = divisor.digits;
  MultiplyInto(scratch.digit, b, n, c, n);
  DivideNormalised(nullptr, a, scratch.digit, 2 * n, divisor);
}

// a = b * b mod divisor.
void ModSquare(Digit* a, const Digit* b, const Divisor& divisor, ProductScratch& scratch) {
  unsigned n = divisor.digits;
  SquareInto(scratch.digit, b, n);
  DivideNormalised(nullptr, a, scratch.digit, 2 * n, divisor);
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
  unsigned bDigits = BnDigits(b, digits);
  unsigned cDigits = BnDigits(c, digits);
  MultiplyInto(t, b, bDigits, c, cDigits);
  BnAssignZero(t + bDigits + cDigits, 2 * digits - bDigits - cDigits);
  BnAssign(a, t, 2 * digits);
  SecureZero(t, 2 * digits * sizeof(Digit));
}

void BnDiv(Digit* quotient, Digit* remainder, const Digit* c, unsigned cDigits, const Digit* d,
           unsigned dDigits) {
  assert(cDigits <= MAX_BN_PRODUCT_DIGITS && dDigits <= MAX_BN_DIGITS);
  unsigned ddDigits = BnDigits(d, dDigits);
  assert(ddDigits != 0);
  if (ddDigits == 0) return;  // division by zero: callers never ask for it

  Divisor divisor;
  PrepareDivisor(divisor, d, ddDigits);
  unsigned ccDigits = BnDigits(c, cDigits);
  Digit cc[MAX_BN_PRODUCT_DIGITS + 1];
  Digit q[MAX_BN_PRODUCT_DIGITS];
  Digit r[MAX_BN_DIGITS];
  BnAssign(cc, c, ccDigits);
  BnAssignZero(q, cDigits);
  DivideNormalised(q, r, cc, ccDigits, divisor);

  if (quotient != nullptr) BnAssign(quotient, q, cDigits);
  if (remainder != nullptr) {
    BnAssign(remainder, r, ddDigits);
    BnAssignZero(remainder + ddDigits, dDigits - ddDigits);
  }
  SecureZeroObject(divisor);
  SecureZeroObject(cc);
  SecureZero(q, cDigits * sizeof(Digit));
  SecureZeroObject(r);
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
  unsigned n = BnDigits(d, dDigits);
  assert(n != 0);
  if (n == 0) return;  // modulus zero: callers never ask for it

  // The modulus is normalised once; all work is on its n significant digits, and the
  // temporaries are cleared once at the end.
  Divisor divisor;
  PrepareDivisor(divisor, d, n);
  ProductScratch scratch;
  Digit power[3][MAX_BN_DIGITS];  // b, b^2, b^3 mod d
  Digit t[MAX_BN_DIGITS];

  BnAssign(scratch.digit, b, dDigits);
  DivideNormalised(nullptr, power[0], scratch.digit, dDigits, divisor);
  ModSquare(power[1], power[0], divisor, scratch);
  ModMultiply(power[2], power[1], power[0], divisor, scratch);

  BnAssignDigit(t, 1, n);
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
      ModSquare(t, t, divisor, scratch);
      ModSquare(t, t, divisor, scratch);
      unsigned pair = ci >> (DIGIT_BITS - 2);
      if (pair != 0) ModMultiply(t, t, power[pair - 1], divisor, scratch);
    }
  }
  BnAssign(a, t, n);
  BnAssignZero(a + n, dDigits - n);
  SecureZeroObject(divisor);
  SecureZeroObject(scratch);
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
