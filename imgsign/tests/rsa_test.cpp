// RSA operations, PKCS #1 v1.5 and block signatures against the openssl command and python3.
#include <gtest/gtest.h>

#include <cstring>

#include "crypto_types.h"
#include "des_cbc.h"
#include "digest.h"
#include "rsa.h"
#include "sign.h"
#include "support.h"

using namespace imgsign;
using namespace imgsign_test;

namespace {

// Signs and checks the lengths on the way. The info block is a DER DigestInfo: 15 bytes of header
// and 20 of digest make 35 for SHA-1, while 18 and 16 make 34 for MD5 and MD2. The checks do not
// stop the test, so after a failure the returned bytes mean nothing.
Bytes Sign(const Bytes& data, int algorithm, const RsaPrivateKey& key) {
  uint8_t signature[128], info[35];
  unsigned signatureLen = 0, infoLen = 0;
  EXPECT_EQ(SignBlock(signature, &signatureLen, info, &infoLen, data.data(),
                      static_cast<unsigned>(data.size()), algorithm, key),
            0);
  EXPECT_EQ(signatureLen, 128u);
  EXPECT_EQ(infoLen, algorithm == DA_WORD_SHA1 ? 35u : 34u);
  return Bytes(signature, signature + signatureLen);
}

}  // namespace

TEST(Rsa, SignaturesAreByteIdenticalToOpenSslAndVerifyThere) {
  const TestKey& key = SharedKey(0);
  TempDir dir;
  // 0x7A00 + 3 is 31235 bytes, deliberately no multiple of four. SwapWords drops the last three,
  // so the SHA-1 case matches openssl only if DA_WORD_SHA1 leaves them out too, whereas MD5 covers
  // all 31235.
  Bytes data = RandomBytes(0x7A00 + 3, 5);
  struct Case {
    int algorithm;
    const char* opensslDigest;
    // What openssl must hash to reach the same digest: the words reversed for DA_WORD_SHA1, the
    // plain data for MD5.
    Bytes opensslInput;
  } cases[] = {{DA_WORD_SHA1, "-sha1", SwapWords(data)}, {DA_MD5, "-md5", data}};
  for (const auto& c : cases) {
    // PKCS #1 v1.5 signatures contain no random bytes, so the two results can be compared byte for
    // byte and not just verified.
    Bytes ours = Sign(data, c.algorithm, key.privateKey);
    WriteFile(dir.file("data"), c.opensslInput);
    OpenSsl(
        {"dgst", c.opensslDigest, "-sign", key.pemPath, "-out", dir.file("sig"), dir.file("data")});
    EXPECT_EQ(Hex(ours), Hex(ReadFile(dir.file("sig")))) << c.opensslDigest;
    WriteFile(dir.file("ours"), ours);
    // Passing a status keeps OpenSsl from failing the test itself, so the failure below can show
    // what the command printed.
    int status = -1;
    std::string out = OpenSsl({"dgst", c.opensslDigest, "-verify", key.publicPemPath, "-signature",
                               dir.file("ours"), dir.file("data")},
                              &status);
    EXPECT_EQ(status, 0) << out;
    // Our verifier gets the original data, not the swapped form, because it does the word ordering
    // itself.
    EXPECT_EQ(VerifyBlockSignature(data.data(), static_cast<unsigned>(data.size()), ours.data(),
                                   128, c.algorithm, key.publicBlock.key),
              0);
  }
}

// Signer and verifier are both ours here, so this shows that they agree about MD2, not that the
// digest matches another implementation.
TEST(Rsa, Md2SignatureVerifiesWithOurVerifier) {
  const TestKey& key = SharedKey(0);
  Bytes data = RandomBytes(100, 6);
  Bytes signature = Sign(data, DA_MD2, key.privateKey);
  EXPECT_EQ(
      VerifyBlockSignature(data.data(), 100, signature.data(), 128, DA_MD2, key.publicBlock.key),
      0);
}

TEST(Rsa, PrivateAndPublicOperationsMatchPythonPow) {
  const TestKey& key = SharedKey(0);
  std::string cases;
  for (unsigned seed = 1; seed <= 4; ++seed) {
    Bytes c = RandomBytes(128, seed);
    c[0] &= 0x7F;  // below the modulus (its top bit is set)
    uint8_t m[128], back[128];
    unsigned mLen = 0, backLen = 0;
    ASSERT_EQ(RsaPrivateOperation(m, &mLen, c.data(), 128, key.privateKey), 0);
    // The public operation must undo the private one. The comparison below uses backLen, so
    // leading zero bytes have to be kept for it to hold.
    ASSERT_EQ(RsaPublicOperation(back, &backLen, m, mLen, key.publicBlock.key), 0);
    EXPECT_EQ(Hex(back, backLen), Hex(c));
    // One line for each seed with input, result, private exponent and modulus in hex, in the order
    // the script unpacks them.
    cases += Hex(c) + " " + Hex(m, mLen) + " " + Hex(key.privateKey.exponent, 128) + " " +
             Hex(key.privateKey.modulus, 128) + "\n";
  }
  // The text ends in a newline, so split leaves an empty last item, which [:-1] removes. The
  // script prints only mismatches, hence the empty expected output.
  EXPECT_EQ(Python("import sys\n"
                   "for line in sys.stdin.read().split('\\n')[:-1]:\n"
                   "    c, m, d, n = (int(x, 16) for x in line.split())\n"
                   "    if pow(c, d, n) != m: print('bad', line[:16])\n",
                   cases),
            "");
}

TEST(Rsa, TypeTwoBlockOpensWithOpenSsl) {
  const TestKey& key = SharedKey(0);
  TempDir dir;
  // A fixed seed makes the random padding, and so the sealed block, the same on each run.
  RandomPool pool = SeededPool(99);
  Bytes secret = RandomBytes(8, 7);
  uint8_t sealed[128];
  unsigned sealedLen = 0;
  ASSERT_EQ(RsaPublicEncrypt(sealed, &sealedLen, secret.data(), 8, key.publicBlock.key, pool), 0);
  WriteFile(dir.file("sealed"), Bytes(sealed, sealed + sealedLen));
  // OpenSSL removes the padding itself, so the file holds the eight secret bytes alone if our
  // block was well formed.
  OpenSsl({"pkeyutl", "-decrypt", "-inkey", key.pemPath, "-pkeyopt", "rsa_padding_mode:pkcs1",
           "-in", dir.file("sealed"), "-out", dir.file("opened")});
  EXPECT_EQ(ReadFile(dir.file("opened")), secret);

  uint8_t opened[128];
  unsigned openedLen = 0;
  // The same block must open with our own decryption too, which also has to report the length
  // without the padding.
  ASSERT_EQ(RsaPrivateDecrypt(opened, &openedLen, sealed, sealedLen, key.privateKey), 0);
  EXPECT_EQ(Bytes(opened, opened + openedLen), secret);
}

TEST(Rsa, PaddingAndLengthErrors) {
  const TestKey& key = SharedKey(0);
  const RsaPrivateKey& priv = key.privateKey;
  const RsaPublicKey& pub = key.publicBlock.key;
  uint8_t out[128], in[130] = {};
  unsigned outLen = 0;
  RandomPool pool = SeededPool(99);
  RandomPool unseeded;
  // Initialised but fed no seed bytes, so encryption must refuse to draw padding from it.
  RandomInit(unseeded);

  // A raw type 1 block with `ffCount` padding bytes, signed with the raw private operation.
  auto typeOne = [&](unsigned ffCount, uint8_t type, uint8_t separator) {
    // The layout is 0, type, ffCount bytes of FF, separator, then zeros. ffCount may be at most
    // 125: the separator then lands on index 127, the last byte.
    uint8_t block[128] = {0, type};
    std::memset(block + 2, 0xFF, ffCount);
    // In the "no separator" case this byte is FF as well, so the block holds no zero after its
    // type and the end of the padding cannot be found.
    block[2 + ffCount] = separator;
    uint8_t signature[128];
    unsigned len = 0;
    EXPECT_EQ(RsaPrivateOperation(signature, &len, block, 128, priv), 0);
    // Opening with the public key undoes the private operation, so the padding check sees exactly
    // the block built above.
    return RsaPublicDecrypt(out, &outLen, signature, len, pub);
  };
  uint8_t modulus[128];
  // The modulus itself is the smallest value out of range, which tests the limit exactly.
  std::memcpy(modulus, pub.modulus, 128);

  // The calls run while the table is being filled, all writing to the same out and outLen, so only
  // the statuses can be compared later. The limit of 117 is 128 less 11: a zero, the type, at
  // least eight padding bytes and the separator. The zero block stays zero under the private
  // operation, so its type is 0 and not 2.
  struct Case {
    const char* what;
    int status;
    int expected;
  } cases[] = {
      {"type 1 with 117 bytes", RsaPrivateEncrypt(out, &outLen, in, 117, priv), 0},
      {"type 1 with 118 bytes", RsaPrivateEncrypt(out, &outLen, in, 118, priv), ERR_LEN},
      {"type 2 with 118 bytes", RsaPublicEncrypt(out, &outLen, in, 118, pub, pool), ERR_LEN},
      {"type 2 from an unseeded pool", RsaPublicEncrypt(out, &outLen, in, 8, pub, unseeded),
       ERR_NEED_RANDOM},
      {"7 padding bytes", typeOne(7, 1, 0), ERR_DATA},
      {"8 padding bytes", typeOne(8, 1, 0), 0},
      {"block type 2 where 1 is wanted", typeOne(100, 2, 0), ERR_DATA},
      {"no separator", typeOne(125, 1, 0xFF), ERR_DATA},
      {"public input equal to the modulus", RsaPublicOperation(out, &outLen, modulus, 128, pub),
       ERR_DATA},
      {"private input equal to the modulus", RsaPrivateOperation(out, &outLen, modulus, 128, priv),
       ERR_DATA},
      {"public decrypt of 129 bytes", RsaPublicDecrypt(out, &outLen, in, 129, pub), ERR_LEN},
      {"private decrypt of 129 bytes", RsaPrivateDecrypt(out, &outLen, in, 129, priv), ERR_LEN},
      {"type 2 check of a zero block", RsaPrivateDecrypt(out, &outLen, in, 128, priv), ERR_DATA},
  };
  for (const auto& c : cases) EXPECT_EQ(c.status, c.expected) << c.what;
}

TEST(Rsa, MalformedPrivateKeysAreRefused) {
  const TestKey& key = SharedKey(0);
  // The leading zero byte keeps the input below the modulus, so a refusal can only come from the
  // key.
  uint8_t in[128] = {0, 1, 2, 3}, out[128];
  unsigned outLen = 0;
  struct Case {
    const char* what;
    // A plain function pointer is enough because the lambdas capture nothing; each one damages the
    // copy it is handed.
    void (*spoil)(RsaPrivateKey&);
  } cases[] = {
      {"zero primes", [](RsaPrivateKey& k) { std::memset(k.prime, 0, sizeof(k.prime)); }},
      {"zero second prime", [](RsaPrivateKey& k) { std::memset(k.prime[1], 0, 64); }},
      {"primes swapped", [](RsaPrivateKey& k) {
         // The product of the primes stays the same, but prime[0] is now the smaller one, against
         // the p > q order that MakeKey draws for.
         uint8_t t[64];
         std::memcpy(t, k.prime[0], 64);
         std::memcpy(k.prime[0], k.prime[1], 64);
         std::memcpy(k.prime[1], t, 64);
       }},
      {"equal primes", [](RsaPrivateKey& k) { std::memcpy(k.prime[1], k.prime[0], 64); }},
      {"no modulus length", [](RsaPrivateKey& k) { k.bits = 0; }},
      {"modulus length above 1024", [](RsaPrivateKey& k) { k.bits = 2048; }},
  };
  Bytes data = RandomBytes(64, 3);
  for (const auto& c : cases) {
    // Works on a copy, since SharedKey hands the same object to the other tests.
    RsaPrivateKey spoilt = key.privateKey;
    c.spoil(spoilt);
    EXPECT_EQ(RsaPrivateOperation(out, &outLen, in, 128, spoilt), ERR_PRIVATE_KEY) << c.what;
    uint8_t signature[128];
    unsigned signatureLen = 0;
    // The refusal must also come through the signing call with the same code, not turn into a
    // signature.
    EXPECT_EQ(SignBlockNoDigestInfo(signature, &signatureLen, data.data(), 64, DA_MD5, spoilt),
              ERR_PRIVATE_KEY)
        << c.what;
  }
}

TEST(Rsa, VerificationFailures) {
  const TestKey& key = SharedKey(0);
  Bytes data = RandomBytes(256, 8);
  Bytes md5Signature = Sign(data, DA_MD5, key.privateKey);
  // One byte longer than a 1024-bit modulus, so it is refused for its length.
  Bytes longSignature(129, 0);
  Bytes tampered = data;
  // A single flipped bit is enough to change the digest.
  tampered[10] ^= 1;
  PublicKeyBlock otherKey = SharedKey(1).publicBlock;
  RsaPublicKey noModulus = key.publicBlock.key;
  std::memset(noModulus.modulus, 0, 128);
  // The codes tell two kinds of failure apart. A signature that opens under the key but holds
  // another digest gives ERR_SIGNATURE, as with changed data. One that cannot be opened, as with
  // the other key or a zero modulus, gives ERR_PUBLIC_KEY. The last row shows that the shared
  // inputs are good, so the failures come from the one thing each row changes.
  struct Case {
    const char* what;
    int status;
    int expected;
  } cases[] = {
      {"129-byte signature",
       VerifyBlockSignature(data.data(), 256, longSignature.data(), 129, DA_MD5,
                            key.publicBlock.key),
       ERR_SIGNATURE},
      {"MD5 signature checked as SHA-1",
       VerifyBlockSignature(data.data(), 256, md5Signature.data(), 128, DA_WORD_SHA1,
                            key.publicBlock.key),
       ERR_SIGNATURE},
      {"changed data",
       VerifyBlockSignature(tampered.data(), 256, md5Signature.data(), 128, DA_MD5,
                            key.publicBlock.key),
       ERR_SIGNATURE},
      {"other key",
       VerifyBlockSignature(data.data(), 256, md5Signature.data(), 128, DA_MD5, otherKey.key),
       ERR_PUBLIC_KEY},
      {"zero modulus",
       VerifyBlockSignature(data.data(), 256, md5Signature.data(), 128, DA_MD5, noModulus),
       ERR_PUBLIC_KEY},
      {"unknown digest",
       VerifyBlockSignature(data.data(), 256, md5Signature.data(), 128, 4, key.publicBlock.key),
       ERR_DIGEST_ALGORITHM},
      {"the right signature",
       VerifyBlockSignature(data.data(), 256, md5Signature.data(), 128, DA_MD5,
                            key.publicBlock.key),
       0},
  };
  for (const auto& c : cases) EXPECT_EQ(c.status, c.expected) << c.what;
}

TEST(Rsa, SignWithEncryptedKeyDeciphersWithThePassword) {
  const TestKey& key = SharedKey(0);
  Bytes data = RandomBytes(0x7A00, 9);
  Bytes expected = Sign(data, DA_WORD_SHA1, key.privateKey);
  const uint8_t password[8] = {'A', 'b', '3', '#', 'x', 'Y', 'z', '9'};
  const uint8_t noPassword[8] = {};
  uint8_t stored[712];
  // The stored form is made with the decrypting direction of DES-CBC, so signing has to apply the
  // encrypting direction with the same password to get the key back. The 712 bytes are 89 whole
  // DES blocks.
  ASSERT_EQ(DesCbcDecrypt(stored, reinterpret_cast<const uint8_t*>(&key.privateKey), 712, password),
            0);

  uint8_t signature[128], info[35];
  unsigned signatureLen = 0, infoLen = 0;
  // Equality with the signature made from the plain key proves that the key was recovered
  // correctly.
  ASSERT_EQ(SignWithEncryptedKey(signature, &signatureLen, info, &infoLen, data.data(), 0x7A00,
                                 stored, DA_WORD_SHA1, password),
            0);
  EXPECT_EQ(Bytes(signature, signature + 128), expected);
  EXPECT_EQ(infoLen, 35u);

  // This variant returns no info block but must give the same signature. It reads the same stored
  // bytes, so the call before must have left them as they were.
  ASSERT_EQ(SignWithDecipheredKey(signature, &signatureLen, data.data(), 0x7A00, stored,
                                  DA_WORD_SHA1, password),
            0);
  EXPECT_EQ(Bytes(signature, signature + 128), expected);

  // An empty password signs with the stored bytes as they are.
  ASSERT_EQ(SignWithEncryptedKey(signature, &signatureLen, info, &infoLen, data.data(), 0x7A00,
                                 reinterpret_cast<const uint8_t*>(&key.privateKey), DA_WORD_SHA1,
                                 noPassword),
            0);
  EXPECT_EQ(Bytes(signature, signature + 128), expected);

  // A wrong password deciphers to a key that is refused or signs wrongly, never the right
  // signature.
  const uint8_t wrong[8] = {'A', 'b', '3', '#', 'x', 'Y', 'z', 'A'};  // not only a parity bit apart
  // DES ignores the lowest bit of each key byte. Ending in '8' (0x38) instead of '9' (0x39) would
  // therefore be the same key, while 'A' (0x41) differs in bits that count.
  int status = SignWithEncryptedKey(signature, &signatureLen, info, &infoLen, data.data(), 0x7A00,
                                    stored, DA_WORD_SHA1, wrong);
  // Either outcome is accepted, because the damaged key may or may not fail the checks made before
  // signing.
  if (status == 0) {
    EXPECT_NE(Bytes(signature, signature + 128), expected);
  }
  // An unknown digest signs nothing.
  EXPECT_EQ(SignWithEncryptedKey(signature, &signatureLen, info, &infoLen, data.data(), 16, stored,
                                 4, password),
            ERR_DIGEST_ALGORITHM);
}
