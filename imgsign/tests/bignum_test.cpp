// Big-number arithmetic against python3 integers on random operands.
#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <random>
#include <sstream>
#include <vector>

#include "bignum.h"
#include "support.h"

using namespace imgsign;
using namespace imgsign_test;

namespace {

// Gives eight hex characters per digit, leading zeros included, which Python's int(x, 16) accepts.
// The buffer limits digits to MAX_BN_PRODUCT_DIGITS.
std::string Number(const Digit* a, unsigned digits) {
  uint8_t bytes[4 * MAX_BN_PRODUCT_DIGITS];
  BnEncode(bytes, 4 * digits, a, digits);
  return Hex(bytes, 4 * digits);
}

// Fills the low `significant` digits and leaves zeros above them. The top filled digit is forced
// to be non-zero, so the number really has that length and a divisor or modulus made here is never
// zero.
void RandomNumber(Digit* a, unsigned digits, unsigned significant, std::mt19937& generator) {
  BnAssignZero(a, digits);
  for (unsigned i = 0; i < significant; ++i) a[i] = static_cast<Digit>(generator());
  if (significant > 0 && a[significant - 1] == 0) a[significant - 1] = 1;
}

// Checks every "op operands... result" line with python3; returns the lines that failed.
std::string CheckWithPython(const std::string& cases) {
  // Only failing lines are printed, so an empty result means that all cases passed. The [:-1]
  // drops the empty piece after the last newline, which is why each case must end in one. For
  // 'inv' a pair with a common factor passes with any result, because no inverse exists.
  return Python(
      "import sys, math\n"
      "for i, line in enumerate(sys.stdin.read().split('\\n')[:-1]):\n"
      "    op, *v = line.split()\n"
      "    v = [int(x, 16) for x in v]\n"
      "    ok = {\n"
      "        'mul': lambda a, b, r: a * b == r,\n"
      "        'div': lambda c, d, q, r: c // d == q and c % d == r,\n"
      "        'exp': lambda b, e, m, r: pow(b, e, m) == r,\n"
      "        'inv': lambda b, m, r: math.gcd(b, m) != 1 or (b * r) % m == 1 and r < m,\n"
      "        'gcd': lambda a, b, r: math.gcd(a, b) == r,\n"
      "        'mont': lambda n, r: pow(2, 2048, n) == r,\n"
      "    }[op](*v)\n"
      "    if not ok: print(i, line)\n",
      cases);
}

}  // namespace

TEST(BigNumber, DecodeAndEncodeRoundTripWithAlignment) {
  const uint8_t bytes[5] = {0x01, 0x02, 0x03, 0x04, 0x05};
  Digit a[3];
  // The last four bytes form the lowest digit and the odd fifth byte starts the next one; the
  // digit left over must be set to zero.
  BnDecode(a, 3, bytes, 5);
  EXPECT_EQ(a[0], 0x02030405u);
  EXPECT_EQ(a[1], 0x01u);
  EXPECT_EQ(a[2], 0u);
  uint8_t out[10];
  // Ten bytes are fewer than the twelve that three digits span, and the output is still
  // right-aligned.
  BnEncode(out, 10, a, 3);
  EXPECT_EQ(Hex(out, 10), "00000000000102030405");
  EXPECT_EQ(BnDigits(a, 3), 2u);
  EXPECT_EQ(BnBits(a, 3), 33u);
}

TEST(BigNumber, ArithmeticMatchesPython) {
  // A fixed seed gives the same operands on each run, so a failing line can be reproduced.
  std::mt19937 generator(12345);
  std::ostringstream cases;
  Digit a[MAX_BN_PRODUCT_DIGITS], b[MAX_BN_DIGITS], c[MAX_BN_DIGITS], q[MAX_BN_PRODUCT_DIGITS],
      r[MAX_BN_PRODUCT_DIGITS];
  for (int i = 0; i < 40; ++i) {
    unsigned digits = 1 + generator() % MAX_BN_DIGITS;
    RandomNumber(b, digits, digits, generator);
    // Often shorter than b, so the multiplication also meets operands with leading zero digits.
    RandomNumber(c, digits, 1 + generator() % digits, generator);
    BnMult(a, b, c, digits);
    cases << "mul " << Number(b, digits) << ' ' << Number(c, digits) << ' ' << Number(a, 2 * digits)
          << '\n';

    // A product-sized dividend by a divisor of any size, including top digits near 2^32.
    unsigned dDigits = 1 + generator() % MAX_BN_DIGITS;
    // c can be reused because its product line is already recorded; a still holds the product and
    // serves as the dividend.
    RandomNumber(c, dDigits, dDigits, generator);
    if (i % 4 == 0) c[dDigits - 1] = 0xFFFFFFFFu;
    BnDiv(q, r, a, 2 * digits, c, dDigits);
    cases << "div " << Number(a, 2 * digits) << ' ' << Number(c, dDigits) << ' '
          << Number(q, 2 * digits) << ' ' << Number(r, dDigits) << '\n';

    // Modular exponentiation with a modulus of up to 1024 bits.
    unsigned mDigits = 1 + generator() % 32;
    RandomNumber(c, mDigits, mDigits, generator);
    RandomNumber(b, mDigits, mDigits, generator);
    // Reduces the base below the modulus first, as RsaPrivateOperation does before it calls
    // ModularExponent.
    BnMod(b, b, mDigits, c, mDigits);
    RandomNumber(a, mDigits, 1 + generator() % mDigits, generator);
    ModularExponent(r, b, a, mDigits, c, mDigits);
    cases << "exp " << Number(b, mDigits) << ' ' << Number(a, mDigits) << ' ' << Number(c, mDigits)
          << ' ' << Number(r, mDigits) << '\n';

    // An odd modulus shares no factor 2 with b, so more pairs have an inverse that can be checked.
    // The base stays below the modulus, as setting the bit can only raise c.
    c[0] |= 1;
    BnModInv(r, b, c, mDigits);
    cases << "inv " << Number(b, mDigits) << ' ' << Number(c, mDigits) << ' ' << Number(r, mDigits)
          << '\n';
    // Uses the same pair, so the pairs without an inverse are still checked for their common
    // factor.
    BnGcd(r, b, c, mDigits);
    cases << "gcd " << Number(b, mDigits) << ' ' << Number(c, mDigits) << ' ' << Number(r, mDigits)
          << '\n';
  }
  // One Python run checks all 200 lines, five from each of the 40 rounds.
  EXPECT_EQ(CheckWithPython(cases.str()), "");
}

// Operands whose digits sit at the edges of the digit range make the quotient-digit estimate
// too large, need the add-back and push every column sum of a product or square to its limit.
TEST(BigNumber, EdgeDigitOperandsMatchPython) {
  struct Division {
    std::vector<Digit> dividend, divisor;  // least significant digit first
  };
  // In the first row the leading digits alone, 0x80000000 0x0000FFFE over 0x80000000, suggest a
  // quotient of 2^32, but the true one is 0xFFFFFFFF.
  const Division known[] = {
      {{0, 0x0000FFFEu, 0x80000000u}, {0x0000FFFFu, 0x80000000u}},
      {{3, 0, 0x80000000u, 0}, {1, 0, 0x20000000u}},
      {{0, 0, 0x00008000u, 0x00007FFFu}, {1, 0, 0x00008000u}},
      {{0, 0xFFFFFFFEu, 0, 0xFFFFFFFFu}, {0xFFFFFFFFu, 0xFFFFFFFFu}},
      {{0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu}, {0xFFFFFFFFu, 0xFFFFFFFFu}},
      {{5}, {7, 1}},  // dividend shorter than the divisor
  };
  // The values lie at both ends of the digit range and around its middle, where the top bit
  // changes.
  const Digit edges[] = {0, 1, 2, 0x7FFFFFFFu, 0x80000000u, 0x80000001u, 0xFFFFFFFEu, 0xFFFFFFFFu};
  std::mt19937 generator(4242);
  auto edgeNumber = [&](Digit* a, unsigned digits) {
    for (unsigned i = 0; i < digits; ++i) a[i] = edges[generator() % std::size(edges)];
    // A non-zero top digit keeps the chosen length real and rules out division by zero.
    if (a[digits - 1] == 0) a[digits - 1] = 0xFFFFFFFFu;
  };

  std::ostringstream cases;
  Digit c[MAX_BN_PRODUCT_DIGITS], d[MAX_BN_DIGITS], q[MAX_BN_PRODUCT_DIGITS], r[MAX_BN_DIGITS],
      b[MAX_BN_DIGITS], x[MAX_BN_DIGITS];
  // Works on the shared arrays c and d, which must be filled before each call; the quotient gets
  // as many digits as the dividend and the remainder as many as the divisor.
  auto divide = [&](unsigned cDigits, unsigned dDigits) {
    BnDiv(q, r, c, cDigits, d, dDigits);
    cases << "div " << Number(c, cDigits) << ' ' << Number(d, dDigits) << ' ' << Number(q, cDigits)
          << ' ' << Number(r, dDigits) << '\n';
  };
  for (const Division& division : known) {
    unsigned cDigits = static_cast<unsigned>(division.dividend.size());
    unsigned dDigits = static_cast<unsigned>(division.divisor.size());
    std::copy(division.dividend.begin(), division.dividend.end(), c);
    std::copy(division.divisor.begin(), division.divisor.end(), d);
    divide(cDigits, dDigits);
  }
  for (int i = 0; i < 300; ++i) {
    unsigned dDigits = 1 + generator() % 6;
    // The dividend is at least as long as the divisor here, with up to 11 digits against 6; the
    // last known row covers the shorter case.
    unsigned cDigits = dDigits + generator() % 6;
    edgeNumber(c, cDigits);
    edgeNumber(d, dDigits);
    divide(cDigits, dDigits);
  }
  for (int i = 0; i < 20; ++i) {
    unsigned digits = 1 + generator() % 17;
    edgeNumber(d, digits);
    edgeNumber(b, digits);
    // Every second base starts with all bits set, before the reduction brings it below the
    // modulus.
    if (i % 2 == 0) std::fill(b, b + digits, 0xFFFFFFFFu);
    BnMod(b, b, digits, d, digits);
    edgeNumber(x, digits);
    ModularExponent(r, b, x, digits, d, digits);
    cases << "exp " << Number(b, digits) << ' ' << Number(x, digits) << ' ' << Number(d, digits)
          << ' ' << Number(r, digits) << '\n';
  }
  EXPECT_EQ(CheckWithPython(cases.str()), "");
}

TEST(BigNumber, AddSubtractCarryAndCompare) {
  Digit a[2] = {0xFFFFFFFFu, 0xFFFFFFFFu}, one[2] = {1, 0}, sum[2], back[2];
  // Adding 1 to 2^64 - 1 leaves zero and a carry of 1; subtracting 1 from that zero borrows and
  // restores all ones.
  EXPECT_EQ(BnAdd(sum, a, one, 2), 1u);
  EXPECT_TRUE(BnIsZero(sum, 2));
  EXPECT_EQ(BnSub(back, sum, one, 2), 1u);
  EXPECT_EQ(BnCmp(back, a, 2), 0);
  EXPECT_EQ(BnCmp(one, a, 2), -1);
  EXPECT_EQ(BnCmp(a, one, 2), 1);
  Digit p[3];
  // 2^64 is bit 0 of the third digit, so 65 bits are needed to hold it.
  BnAssign2Exp(p, 64, 3);
  EXPECT_EQ(p[2], 1u);
  EXPECT_EQ(BnBits(p, 3), 65u);
}
