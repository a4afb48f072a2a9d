// Multi-precision natural numbers as arrays of 32-bit digits, least significant digit first.
// Every operation works on a digit count the caller states; nothing is allocated, and every
// temporary is zeroed before return.
#pragma once

#include <cstdint>

namespace imgsign {

using Digit = uint32_t;
constexpr unsigned DIGIT_BITS = 32;
constexpr unsigned MAX_BN_DIGITS = 33;                   // 1024 bits plus one digit
constexpr unsigned MAX_BN_PRODUCT_DIGITS = 2 * MAX_BN_DIGITS;  // 66

// Big-endian bytes -> number of `digits` digits (excess high bytes beyond the digits are lost).
void BnDecode(Digit* a, unsigned digits, const uint8_t* b, unsigned len);
// Number -> big-endian field of `len` bytes, zeros on the left.
void BnEncode(uint8_t* b, unsigned len, const Digit* a, unsigned digits);

void BnAssign(Digit* a, const Digit* b, unsigned digits);
void BnAssignZero(Digit* a, unsigned digits);
void BnAssignDigit(Digit* a, Digit value, unsigned digits);
void BnAssign2Exp(Digit* a, unsigned k, unsigned digits);  // a = 2^k (k < 32 * digits)

Digit BnAdd(Digit* a, const Digit* b, const Digit* c, unsigned digits);  // a = b + c, carry
Digit BnSub(Digit* a, const Digit* b, const Digit* c, unsigned digits);  // a = b - c, borrow
int BnCmp(const Digit* a, const Digit* b, unsigned digits);             // -1, 0, 1
bool BnIsZero(const Digit* a, unsigned digits);
unsigned BnDigits(const Digit* a, unsigned digits);  // significant digits
unsigned BnBits(const Digit* a, unsigned digits);    // significant bits

// a (2 * digits) = b * c; digits <= MAX_BN_DIGITS.
void BnMult(Digit* a, const Digit* b, const Digit* c, unsigned digits);
// quotient (cDigits) and remainder (dDigits) of c / d; d must not be zero;
// cDigits <= MAX_BN_PRODUCT_DIGITS, dDigits <= MAX_BN_DIGITS.
void BnDiv(Digit* quotient, Digit* remainder, const Digit* c, unsigned cDigits, const Digit* d,
           unsigned dDigits);
// a (dDigits) = b mod d.
void BnMod(Digit* a, const Digit* b, unsigned bDigits, const Digit* d, unsigned dDigits);
// a = b * c mod d, all of `digits` digits.
void BnModMult(Digit* a, const Digit* b, const Digit* c, const Digit* d, unsigned digits);
// a = b^c mod d; b and a have dDigits digits, the exponent cDigits.
void ModularExponent(Digit* a, const Digit* b, const Digit* c, unsigned cDigits, const Digit* d,
                     unsigned dDigits);
// a = b^-1 mod c (b and c coprime).
void BnModInv(Digit* a, const Digit* b, const Digit* c, unsigned digits);
// a = gcd(b, c).
void BnGcd(Digit* a, const Digit* b, const Digit* c, unsigned digits);

}  // namespace imgsign
