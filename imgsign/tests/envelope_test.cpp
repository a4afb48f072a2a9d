// Base64 and the envelopes, against python3's base64 and openssl enc -des-cbc -a -A.
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "envelope.h"
#include "support.h"

using namespace imgsign;
using namespace imgsign_test;

namespace {

// Room for four characters per started group of three bytes, so 4 bytes need 8 characters. The one
// extra character keeps the buffer non-empty for empty content, and the text is then cut to the
// reported length.
std::string Encode(const Bytes& bytes) {
  std::string text(4 * ((bytes.size() + 2) / 3) + 1, '?');
  unsigned len = 0;
  Base64Encode(text.data(), &len, bytes.data(), static_cast<unsigned>(bytes.size()));
  text.resize(len);
  return text;
}

// Every four characters give at most three bytes. On an error the output is emptied, so callers
// can't compare partly decoded bytes by accident.
int Decode(const std::string& text, Bytes* bytes) {
  bytes->assign(3 * (text.size() / 4) + 1, 0);
  unsigned len = 0;
  int status = Base64Decode(bytes->data(), &len, text.data(), static_cast<unsigned>(text.size()));
  bytes->resize(status == 0 ? len : 0);
  return status;
}

// Each 24 bytes of content take 32 characters, and one more 32-character piece is reserved for the
// rest and its padding. 47 bytes pad to 48, which fill 64 characters of the 65 reserved here.
std::string Encipher(const Bytes& content, const Bytes& key, const Bytes& iv) {
  std::string text(32 * (content.size() / 24 + 1) + 1, '?');
  unsigned len = 0;
  EncipherToText(text.data(), &len, content.data(), static_cast<unsigned>(content.size()),
                 key.data(), iv.data());
  text.resize(len);
  return text;
}

// The size is rounded up by a whole 24-byte piece, because the last piece may be shorter than 32
// characters: 44 characters reserve 48 bytes. As in Decode, a failure leaves the content empty.
int Decipher(const std::string& text, const Bytes& key, const Bytes& iv, Bytes* content) {
  content->assign(24 * (text.size() / 32 + 1), 0);
  unsigned len = 0;
  int status = DecipherFromText(content->data(), &len, text.data(),
                                static_cast<unsigned>(text.size()), key.data(), iv.data());
  content->resize(status == 0 ? len : 0);
  return status;
}

// The parts a recipient needs, kept together so that a test can copy the whole envelope and damage
// a single part.
struct Sealed {
  std::string content, key, signature;
  uint8_t iv[8];
};


}  // namespace

TEST(Base64, MatchesPython) {
  std::string input, ours;
  // Lengths 0 to 40 go through all three remainders modulo 3, and so all three padding forms, many
  // times. The texts are collected and compared at the end, which needs a single python3 run.
  for (unsigned len = 0; len <= 40; ++len) {
    Bytes bytes = RandomBytes(len, len + 100);
    input += Hex(bytes) + "\n";
    ours += Encode(bytes) + "\n";
    Bytes back;
    ASSERT_EQ(Decode(Encode(bytes), &back), 0);
    EXPECT_EQ(back, bytes);
  }
  EXPECT_EQ(ours, Python("import sys, base64\n"
                         "for line in sys.stdin.read().split('\\n')[:-1]:\n"
                         "    print(base64.b64encode(bytes.fromhex(line)).decode())\n",
                         input));
}

// Padding is accepted only in the last group of four, and never in its first two characters. Once
// the third character is "=", the fourth adds no byte but must still belong to the alphabet or be
// "=": "QQ=A" and "QUJDQQ=/" decode, "QQ=*" does not. A trailing newline is an error too.
TEST(Base64, DecodingRules) {
  struct Case {
    std::string text;
    int status;
    std::string hex;
  } cases[] = {
      {"", 0, ""},          {"QQ==", 0, "41"},        {"QUI=", 0, "4142"},   {"QUJD", 0, "414243"},
      {"QUJDQQ==", 0, "41424341"},
      {"QUJDR", ERR_ENCODING, ""},   // not a multiple of 4
      {"QQ==QUJD", ERR_ENCODING, ""},  // padding in the first of two quanta
      {"QQ=A", 0, "41"},               // a "=" third character ends the text after one byte
      {"QUJDQQ=/", 0, "41424341"},     {"QQ=*", ERR_ENCODING, ""},
      {"Q===", ERR_ENCODING, ""},    {"QU*D", ERR_ENCODING, ""},
      {"====", ERR_ENCODING, ""},    {"QUJD\n", ERR_ENCODING, ""},
  };
  for (const auto& c : cases) {
    Bytes bytes;
    EXPECT_EQ(Decode(c.text, &bytes), c.status) << c.text;
    // The hex column counts only for rows that succeed; in the error rows it is a filler.
    if (c.status == 0) {
      EXPECT_EQ(Hex(bytes), c.hex) << c.text;
    }
  }
}

TEST(EncipheredText, MatchesOpenSslAndRoundTrips) {
  Bytes key = RandomBytes(8, 1), iv = RandomBytes(8, 2);
  // 24 bytes: one 32-character piece, then 12 characters for eight padding bytes of value 8.
  Bytes piece = RandomBytes(24, 3);
  std::string text = Encipher(piece, key, iv);
  EXPECT_EQ(text.size(), 44u);
  // The lengths sit on both sides of the 8-byte cipher block and of the 24-byte piece, where
  // padding adds a whole block or the text starts a new piece.
  for (unsigned len : {0u, 1u, 7u, 8u, 23u, 24u, 25u, 47u, 48u, 100u}) {
    Bytes content = RandomBytes(len, len + 7);
    std::string ours = Encipher(content, key, iv);
    TempDir dir;
    WriteFile(dir.file("in"), content);
    // The key and IV are given raw, so openssl derives nothing from a password and writes no salt
    // header. -A keeps the text on one line, as EncipherToText does, and single DES needs the
    // legacy provider.
    std::string theirs =
        OpenSsl({"enc", "-des-cbc", "-a", "-A", "-K", Hex(key), "-iv", Hex(iv), "-in",
                 dir.file("in"), "-provider", "legacy", "-provider", "default"});
    EXPECT_EQ(ours, theirs) << len;
    Bytes back;
    ASSERT_EQ(Decipher(ours, key, iv, &back), 0) << len;
    EXPECT_EQ(back, content) << len;
  }
}

TEST(EncipheredText, DecipheringErrors) {
  Bytes key = RandomBytes(8, 1), iv = RandomBytes(8, 2), out;
  // 30 bytes pad to 32, which become one 32-character piece and a last piece of 12, 44 characters
  // together. The broken texts below are cut from this layout.
  std::string good = Encipher(RandomBytes(30, 3), key, iv);
  Bytes wrongKey = RandomBytes(8, 9);
  int wrongKeyStatus = Decipher(good, wrongKey, iv, &out);
  struct Case {
    const char* what;
    int status;
    int expected;
  } cases[] = {
      {"empty text", Decipher("", key, iv, &out), ERR_LEN},
      {"not base64", Decipher(good.substr(0, 40) + "*AAA", key, iv, &out), ERR_ENCODING},
      {"last piece not whole blocks", Decipher("QUJD", key, iv, &out), ERR_DATA},
      {"truncated piece", Decipher(good.substr(0, 35), key, iv, &out), ERR_ENCODING},
  };
  for (const auto& c : cases) EXPECT_EQ(c.status, c.expected) << c.what;
  // A wrong key almost always deciphers to bad padding; it never gives the content back.
  if (wrongKeyStatus == 0) {
    EXPECT_NE(out, RandomBytes(30, 3));
  } else {
    EXPECT_EQ(wrongKeyStatus, ERR_DATA);
  }
}

TEST(Envelopes, SignedTextVerifies) {
  const TestKey& signer = SharedKey(0);
  Bytes content = RandomBytes(77, 5);
  // With encode set, the content travels as Base64; without it, the raw bytes are what the
  // verifier is given. The signature is text in both cases.
  for (int encode : {1, 0}) {
    // 77 bytes need 104 characters and a 128-byte signature needs 172, so both buffers have room
    // to spare.
    std::string contentText(120, '?'), signatureText(200, '?');
    unsigned contentTextLen = 0, signatureTextLen = 0;
    ASSERT_EQ(SignContentText(contentText.data(), &contentTextLen, signatureText.data(),
                              &signatureTextLen, content.data(), 77, encode, 5, signer.privateKey),
              0);
    EXPECT_EQ(signatureTextLen, 172u);
    std::string given = encode ? contentText.substr(0, contentTextLen)
                               : std::string(content.begin(), content.end());
    if (encode) {
      EXPECT_EQ(given, Encode(content));
    }
    Bytes out(120);
    unsigned outLen = 0;
    EXPECT_EQ(VerifyContentText(out.data(), &outLen, given.data(),
                                static_cast<unsigned>(given.size()), signatureText.data(),
                                signatureTextLen, encode, 5, signer.publicBlock.key),
              0);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + outLen), content);
    // The content and signature are the ones just accepted; only the digest algorithm differs from
    // the one used for signing, and that alone must make verification fail.
    EXPECT_EQ(VerifyContentText(out.data(), &outLen, given.data(),
                                static_cast<unsigned>(given.size()), signatureText.data(),
                                signatureTextLen, encode, 26, signer.publicBlock.key),
              ERR_SIGNATURE);
  }

  Bytes out(200);
  unsigned outLen = 0;
  // 174 characters are more than a 128-byte signature takes and no multiple of 4, while 172
  // asterisks have the right length but the wrong characters. Both give the same signature
  // encoding error.
  std::string longSignature(174, 'A'), badSignature(172, '*'), badContent = "QUJ*";
  std::string signature = std::string(168, 'A') + "AAAA";
  EXPECT_EQ(VerifyContentText(out.data(), &outLen, "QUJD", 4, longSignature.data(), 174, 1, 5,
                              signer.publicBlock.key),
            ERR_SIGNATURE_ENCODING);
  EXPECT_EQ(VerifyContentText(out.data(), &outLen, "QUJD", 4, badSignature.data(), 172, 1, 5,
                              signer.publicBlock.key),
            ERR_SIGNATURE_ENCODING);
  // This signature text decodes, though it is no real signature. The content error must therefore
  // be reported before the signature is checked against the key.
  EXPECT_EQ(VerifyContentText(out.data(), &outLen, badContent.data(), 4, signature.data(), 172, 1,
                              5, signer.publicBlock.key),
            ERR_CONTENT_ENCODING);
}

TEST(Envelopes, SealedContentOpensOnlyForItsRecipient) {
  const TestKey& recipient = SharedKey(0);
  const TestKey& signer = SharedKey(1);
  Bytes content = RandomBytes(100, 6);
  RandomPool pool = SeededPool(42);
  Sealed sealed;
  // The lengths are outputs only, so the buffers have to be large enough beforehand. 100 bytes pad
  // to 104 and take 140 characters, and the longest part, the signature text, takes 184.
  sealed.content.assign(200, '?');
  sealed.key.assign(200, '?');
  sealed.signature.assign(200, '?');
  unsigned contentLen = 0, keyLen = 0, signatureLen = 0;
  ASSERT_EQ(SealSignedContent(sealed.content.data(), &contentLen, sealed.key.data(), &keyLen,
                              sealed.signature.data(), &signatureLen, sealed.iv, content.data(),
                              100, 26, recipient.publicBlock.key, signer.privateKey, pool),
            0);
  // The three texts are cut to their real lengths, because the opening code below passes each
  // string's size as the length of that part.
  sealed.content.resize(contentLen);
  sealed.key.resize(keyLen);
  sealed.signature.resize(signatureLen);
  // The key text is one 128-byte RSA block in Base64, 172 characters. The signature is enciphered
  // as well: 128 bytes pad to 136, of which 120 fill five 32-character pieces and the other 16
  // take 24 characters, 184 in total.
  EXPECT_EQ(keyLen, 172u);
  EXPECT_EQ(signatureLen, 184u);

  // Opens an envelope with a chosen recipient key, while the signer's public key and the digest
  // algorithm stay those used for sealing. As in Decipher, the output has a spare piece and is
  // emptied on failure.
  auto open = [&](const Sealed& s, const RsaPrivateKey& recipientKey, Bytes* out) {
    out->assign(24 * (s.content.size() / 32 + 1), 0);
    unsigned len = 0;
    int status = OpenSignedContent(
        out->data(), &len, s.content.data(), static_cast<unsigned>(s.content.size()), s.key.data(),
        static_cast<unsigned>(s.key.size()), s.signature.data(),
        static_cast<unsigned>(s.signature.size()), s.iv, 26, recipientKey, signer.publicBlock.key);
    out->resize(status == 0 ? len : 0);
    return status;
  };
  Bytes opened;
  ASSERT_EQ(open(sealed, recipient.privateKey, &opened), 0);
  EXPECT_EQ(opened, content);

  // Each copy differs from the valid envelope in a single part, so the status can be tied to that
  // part.
  Sealed longKey = sealed, longSignature = sealed, badKey = sealed, badContent = sealed,
         otherSignature = sealed;
  longKey.key += "AA";
  longSignature.signature += "A";
  badKey.key[5] = '*';
  badContent.content[3] = '*';
  // This text has the right length of 184 characters and is valid Base64, so it gets past the
  // checks on its form and fails only later.
  otherSignature.signature = Encipher(RandomBytes(128, 1), RandomBytes(8, 1), RandomBytes(8, 1));
  struct Case {
    const char* what;
    int status;
    int expected;
  } cases[] = {
      {"174-character key text", open(longKey, recipient.privateKey, &opened), ERR_KEY_ENCODING},
      {"185-character signature text", open(longSignature, recipient.privateKey, &opened),
       ERR_SIGNATURE_ENCODING},
      {"key text not base64", open(badKey, recipient.privateKey, &opened), ERR_KEY_ENCODING},
      {"another recipient", open(sealed, signer.privateKey, &opened), ERR_PRIVATE_KEY},
      {"content not base64", open(badContent, recipient.privateKey, &opened), ERR_CONTENT_ENCODING},
  };
  for (const auto& c : cases) EXPECT_EQ(c.status, c.expected) << c.what;
  // A signature text under another key cannot verify.
  EXPECT_NE(open(otherSignature, recipient.privateKey, &opened), 0);

  // The pool is initialised but gets no seed bytes, and sealing must refuse it. This comes last
  // because the call is handed the buffers of the sealed envelope that the checks above read.
  RandomPool unseeded;
  RandomInit(unseeded);
  unsigned a = 0, b = 0, c = 0;
  EXPECT_EQ(SealSignedContent(sealed.content.data(), &a, sealed.key.data(), &b,
                              sealed.signature.data(), &c, sealed.iv, content.data(), 10, 26,
                              recipient.publicBlock.key, signer.privateKey, unseeded),
            ERR_NEED_RANDOM);
}
