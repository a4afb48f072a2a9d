// The random pool, the prime test and key-pair generation, checked with python3 and openssl.
#include <gtest/gtest.h>

#include <cstring>

#include "bignum.h"
#include "des_cbc.h"
#include "keygen.h"
#include "random_pool.h"
#include "rsa.h"
#include "sign.h"
#include "htest/process.h"
#include "support.h"

using namespace imgsign;
using namespace imgsign_test;

namespace {

// Repeatable sources for the tests.
uint64_t g_base_counter = 0;
// The counter is raised before use, so the first base is not 0. The multiplier is odd, so
// different counter values give different bases modulo 2^64, and resetting the counter repeats the
// sequence.
uint64_t CountingBases() { return 0x9E3779B97F4A7C15ull * ++g_base_counter; }
unsigned g_entropy_seed = 0;
// Raises the seed at every call, so that two requests in one test get different bytes while a
// fresh run of the test gets the same ones.
int SeededEntropy(uint8_t* buffer, size_t len) {
  Bytes bytes = RandomBytes(len, ++g_entropy_seed);
  std::memcpy(buffer, bytes.data(), len);
  return 0;
}
// A non-zero result tells the caller that no entropy was delivered.
int FailingEntropy(uint8_t*, size_t) { return -1; }

// Resets both counters so that the keys of a test don't depend on which tests ran before it.
// TearDown takes the repeatable sources away again, as they would otherwise stay set for later
// tests in the same process.
class Keygen : public ::testing::Test {
 protected:
  void SetUp() override {
    g_base_counter = 0;
    g_entropy_seed = 0;
    SetPrimeBaseSource(CountingBases);
    SetEntropySource(SeededEntropy);
  }
  void TearDown() override {
    SetPrimeBaseSource(nullptr);
    SetEntropySource(nullptr);
  }
};


std::string Field(const uint8_t* data, size_t len) { return Hex(data, len); }

// Checks a key's arithmetic with python3; prints what fails.
std::string CheckKey(const RsaPrivateKey& key, const uint8_t* r2, size_t r2Len) {
  // The words must stay in the order in which the script unpacks them. The number fields are
  // fixed-width and big-endian, so each hex text can be read as one integer.
  std::string line = std::to_string(key.bits) + " " + Field(key.modulus, 128) + " " +
                     Field(key.publicExponent, 128) + " " + Field(key.exponent, 128) + " " +
                     Field(key.prime[0], 64) + " " + Field(key.prime[1], 64) + " " +
                     Field(key.primeExponent[0], 64) + " " + Field(key.primeExponent[1], 64) + " " +
                     Field(key.coefficient, 64) + " " + Field(r2, r2Len) + "\n";
  // An empty result means that everything holds; otherwise it names the failed checks. Each prime
  // must have its two top bits set, because 3/4 * 3/4 = 9/16 is above one half and the product
  // then has the full bit length. r2 is 2^2048 mod n for short moduli too.
  return Python(
      "import sys\n"
      "words = sys.stdin.read().split()\n"
      "bits = int(words[0])\n"
      "n, e, d, p, q, dp, dq, qi, r2 = (int(x, 16) for x in words[1:])\n"
      "def check(what, ok):\n"
      "    if not ok: print(what)\n"
      "bp, bq = (bits + 1) // 2, bits // 2\n"
      "check('n', n == p * q and n.bit_length() == bits)\n"
      "check('p > q', p > q)\n"
      "check('p range', 3 << (bp - 2) <= p <= (1 << bp) - 1)\n"
      "check('q range', 3 << (bq - 2) <= q <= (1 << bq) - 1)\n"
      "check('d', (e * d) % ((p - 1) * (q - 1)) == 1)\n"
      "check('dp', dp == d % (p - 1))\n"
      "check('dq', dq == d % (q - 1))\n"
      "check('coefficient', (qi * q) % p == 1)\n"
      "check('r2', r2 == pow(2, 2048, n))\n"
      "check('p prime', all(pow(a, p - 1, p) == 1 for a in (2, 3, 5, 7, 13)))\n"
      "check('q prime', all(pow(a, q - 1, q) == 1 for a in (2, 3, 5, 7, 13)))\n",
      line);
}

}  // namespace

TEST(RandomPoolTest, NeedsTwoHundredFiftySixSeedBytes) {
  RandomPool pool;
  RandomInit(pool);
  EXPECT_EQ(RandomBytesNeeded(pool), 256u);
  Bytes seed = RandomBytes(255, 1);
  RandomUpdate(pool, seed.data(), 255);
  // The marker bytes show that a refused request leaves the output alone. One more seed byte, the
  // 256th, makes the pool ready.
  uint8_t out[4] = {1, 2, 3, 4};
  EXPECT_EQ(RandomGenerate(pool, out, 4), ERR_NEED_RANDOM);
  EXPECT_EQ(Hex(out, 4), "01020304");
  RandomUpdate(pool, seed.data(), 1);
  EXPECT_EQ(RandomBytesNeeded(pool), 0u);
  EXPECT_EQ(RandomGenerate(pool, out, 4), 0);
  RandomUpdate(pool, seed.data(), 10);  // further updates keep it ready
  EXPECT_EQ(RandomBytesNeeded(pool), 0u);
  RandomClear(pool);
  // Clearing zeroes the count of needed bytes together with the state, so 0 here doesn't mean that
  // the pool has been seeded. RandomInit is what sets the count to 256.
  EXPECT_EQ(RandomBytesNeeded(pool), 0u);
  EXPECT_EQ(Hex(pool.state, 16), std::string(32, '0'));
}

TEST(RandomPoolTest, OutputIsMd5OfTheCountingState) {
  RandomPool pool = SeededPool(2);
  // The state is copied before generating, because each block of output advances it.
  Bytes state(pool.state, pool.state + 16);
  uint8_t first[16], one[1], fifteen[15];
  ASSERT_EQ(RandomGenerate(pool, first, 16), 0);
  // One 16-byte block is MD5 of the state, and the next is MD5 of the state plus one, read as a
  // big-endian number. The 1 and 15 bytes together must make up that second block, so bytes left
  // over from one call are served by the next.
  ASSERT_EQ(RandomGenerate(pool, one, 1), 0);
  ASSERT_EQ(RandomGenerate(pool, fifteen, 15), 0);
  std::string out = Python(
      "import sys, hashlib\n"
      "s = int(sys.stdin.read(), 16)\n"
      "for i in range(2):\n"
      "    print(hashlib.md5(((s + i) % (1 << 128)).to_bytes(16, 'big')).hexdigest())\n",
      Hex(state));
  EXPECT_EQ(out, Hex(first, 16) + "\n" + Hex(one, 1) + Hex(fifteen, 15) + "\n");
  // The seed digest is added to the state as a 128-bit number.
  RandomPool fresh;
  RandomInit(fresh);
  Bytes seed = RandomBytes(256, 2);
  // The state is zero after RandomInit, so adding the digest of a single 256-byte update leaves
  // exactly that digest. The substr drops the newline python3 prints.
  RandomUpdate(fresh, seed.data(), 256);
  EXPECT_EQ(
      Hex(fresh.state, 16),
      Python(
          "import sys, hashlib\nprint(hashlib.md5(bytes.fromhex(sys.stdin.read())).hexdigest())\n",
          Hex(seed))
          .substr(0, 32));
}

TEST_F(Keygen, PrimeTestRejectsCarmichaelNumbers) {
  // 29341 = 13 * 37 * 61 passes every Fermat check with a base coprime to it.
  Digit v[2] = {29341, 0};
  EXPECT_FALSE(ProbablePrime(v, 2));
  Digit prime[2] = {29339, 0};  // a prime
  Digit other[2] = {29343, 0};  // 3 * 9781
  EXPECT_TRUE(ProbablePrime(prime, 2));
  EXPECT_FALSE(ProbablePrime(other, 2));
}

TEST_F(Keygen, ModulusLengthOutsideTheRangeIsRefused) {
  RandomPool pool = SeededPool(3);
  RsaPublicKey pub;
  RsaPrivateKey priv;
  uint8_t r2[R2_FIELD_LEN];
  // 507 and 1025 lie just outside the accepted range of 508 to 1024, whose two ends are generated
  // in the next test. The pool is ready here, so only the length can cause the refusal.
  for (unsigned bits : {0u, 507u, 1025u, 2048u}) {
    RsaKeyParameters parameters{bits, 1};
    EXPECT_EQ(GenerateRsaKeyPair(pub, priv, parameters, pool, r2), ERR_MODULUS_LEN) << bits;
  }
  RandomPool unseeded;
  RandomInit(unseeded);
  // Now the length is valid and the pool is what stops the generation.
  RsaKeyParameters parameters{1024, 1};
  EXPECT_EQ(GenerateRsaKeyPair(pub, priv, parameters, unseeded, r2), ERR_NEED_RANDOM);
}

TEST_F(Keygen, GeneratedKeysAreSoundAndRepeatable) {
  struct Case {
    unsigned bits;
    int fermat4;
  } cases[] = {{1024, 1}, {508, 0}};
  for (const auto& c : cases) {
    RandomPool pool = SeededPool(c.bits);
    RsaPublicKey pub;
    RsaPrivateKey priv;
    uint8_t r2[R2_FIELD_LEN];
    ASSERT_EQ(GenerateRsaKeyPair(pub, priv, RsaKeyParameters{c.bits, c.fermat4}, pool, r2), 0);
    EXPECT_EQ(CheckKey(priv, r2, R2_FIELD_LEN), "") << c.bits;
    EXPECT_EQ(pub.bits, c.bits);
    EXPECT_EQ(std::memcmp(pub.modulus, priv.modulus, 128), 0);
    // The fermat4 flag selects the public exponent 65537, and without it 3 is used. The number is
    // right-aligned in its 128-byte field, so its value is in the last four bytes.
    EXPECT_EQ(Hex(pub.exponent + 124, 4), c.fermat4 ? "00010001" : "00000003");
    EXPECT_EQ(Hex(priv.reserved, 4), "00000000");

    if (c.bits != 508) continue;  // one repeat is enough to show it
    // Both sources of chance have to be rewound, the prime test bases and the pool; the whole
    // structures are then compared byte for byte.
    g_base_counter = 0;
    RandomPool again = SeededPool(c.bits);
    RsaPrivateKey priv2;
    ASSERT_EQ(GenerateRsaKeyPair(pub, priv2, RsaKeyParameters{c.bits, c.fermat4}, again, r2), 0);
    EXPECT_EQ(std::memcmp(&priv, &priv2, sizeof(priv)), 0) << "same pool, same bases, same key";
  }
}

TEST_F(Keygen, KeyForDatabasePassesOpenSslCheckAndSigns) {
  const uint8_t password[8] = {'p', 'a', 's', 's', 'w', '0', 'r', 'd'};
  const uint8_t none[8] = {};
  PublicKeyBlock block;
  uint8_t stored[712], plainStored[712];
  // The pool is filled inside this call from the entropy source that the fixture installed.
  ASSERT_EQ(GenerateKeyPairForDb(block, stored, password), 0);
  RsaPrivateKey plain;
  ASSERT_EQ(DesCbcEncrypt(reinterpret_cast<uint8_t*>(&plain), stored, 712, password), 0);
  EXPECT_EQ(CheckKey(plain, block.r2_mod_n, 128), "");
  EXPECT_EQ(block.key.bits, 1024u);
  EXPECT_EQ(std::memcmp(block.key.modulus, plain.modulus, 128), 0);

  // openssl's own consistency check of the key.
  TempDir dir;
  std::string fields = Field(plain.modulus, 128) + " " + Field(plain.publicExponent, 128) + " " +
                       Field(plain.exponent, 128) + " " + Field(plain.prime[0], 64) + " " +
                       Field(plain.prime[1], 64) + " " + Field(plain.primeExponent[0], 64) + " " +
                       Field(plain.primeExponent[1], 64) + " " + Field(plain.coefficient, 64);
  // The script gets the eight numbers on standard input and writes them as a DER key file, the
  // form in which openssl can check them.
  auto result = htest::run_program(
      "python3",
      {std::string(IMGSIGN_TEST_SCRIPTS) + "/rsa_der.py", dir.file("key.der")}, {},
      std::chrono::seconds(30), fields);
  ASSERT_EQ(result.exit_code, 0) << result.err;
  int status = -1;
  std::string out =
      OpenSsl({"rsa", "-check", "-noout", "-inform", "DER", "-in", dir.file("key.der")}, &status);
  EXPECT_EQ(status, 0);
  EXPECT_NE(out.find("RSA key ok"), std::string::npos) << out;

  // The stored key signs through the password, and the signature verifies with the block.
  Bytes data = RandomBytes(1000, 4);
  // 35 bytes is the longest DigestInfo, the one with a 20-byte SHA-1 digest.
  uint8_t signature[128], info[35];
  unsigned signatureLen = 0, infoLen = 0;
  ASSERT_EQ(SignWithEncryptedKey(signature, &signatureLen, info, &infoLen, data.data(), 1000,
                                 stored, 26, password),
            0);
  EXPECT_EQ(VerifyBlockSignature(data.data(), 1000, signature, 128, 26, block.key), 0);

  // Without a password the stored key is the plain key.
  ASSERT_EQ(GenerateKeyPairForDb(block, plainStored, none), 0);
  const RsaPrivateKey* asPlain = reinterpret_cast<const RsaPrivateKey*>(plainStored);
  EXPECT_EQ(std::memcmp(asPlain->modulus, block.key.modulus, 128), 0);
  EXPECT_EQ(CheckKey(*asPlain, block.r2_mod_n, 128), "");
}

TEST_F(Keygen, UnseededPoolFailsKeyGenerationForDatabase) {
  // Replaces the fixture's source for this test only. The pool then never gets its seed bytes, and
  // key generation must return that error instead of making a key.
  SetEntropySource(FailingEntropy);
  PublicKeyBlock block;
  uint8_t stored[712];
  const uint8_t none[8] = {};
  EXPECT_EQ(GenerateKeyPairForDb(block, stored, none), ERR_NEED_RANDOM);
}
