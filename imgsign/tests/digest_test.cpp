// Digests against published vectors and python3's hashlib.
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "crypto_types.h"
#include "digest.h"
#include "support.h"

using namespace imgsign;
using namespace imgsign_test;

namespace {

// The 20-byte buffer holds the longest digest asked for here, SHA-1; MD2 and MD5 fill 16 bytes.
// The hex text is cut to the length ComputeDigest reports, so a wrong length fails the comparison
// just as a wrong byte does.
std::string DigestHex(const Bytes& data, int algorithm) {
  uint8_t digest[20];
  unsigned len = 0;
  EXPECT_EQ(ComputeDigest(digest, &len, data.data(), static_cast<unsigned>(data.size()), algorithm),
            0);
  return Hex(digest, len);
}

Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }

}  // namespace

TEST(Digest, Md2PublishedVectors) {
  const std::pair<std::string, std::string> vectors[] = {
      {"", "8350e5a3e24c153df2275c9f80692773"},
      {"a", "32ec01ec4a6dac72c0ab96fb34c0b5d1"},
      {"abc", "da853b0d3f88d99b30283a69e6ded6bb"},
      {"message digest", "ab4f496bfb2a530b219ff33031fe06b0"},
      {"abcdefghijklmnopqrstuvwxyz", "4e8ddff3650292ab5a4108c3aa47940b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
       "da33def2a42df13975352846c30338cd"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "d5976f79d83d3a0dc9806c3c66f3efd8"},
  };
  for (const auto& [text, expected] : vectors)
    EXPECT_EQ(DigestHex(Text(text), DA_MD2), expected) << text;
}

TEST(Digest, Md5AndWordSha1MatchHashlib) {
  // Lengths around the block and word boundaries, and one image-sized buffer.
  const size_t lengths[] = {0, 1, 3, 4, 5, 55, 56, 57, 63, 64, 65, 119, 120, 128, 1000, 0x7A00};
  std::string input;
  std::vector<Bytes> buffers;
  for (size_t i = 0; i < std::size(lengths); ++i) {
    buffers.push_back(RandomBytes(lengths[i], static_cast<unsigned>(i + 1)));
    // An empty buffer becomes a blank line. That is why the script splits on newlines and drops
    // only the piece after the last one, instead of skipping blanks.
    input += Hex(buffers.back()) + "\n";
  }
  // For the word SHA-1 the script reverses each whole 4-byte group and leaves out the remaining
  // bytes before hashing. A 57-byte buffer is therefore hashed as 56 bytes for SHA-1 but as all 57
  // for MD5.
  std::string out = Python(
      "import sys, hashlib\n"
      "for line in sys.stdin.read().split('\\n')[:-1]:\n"
      "    b = bytes.fromhex(line)\n"
      "    w = b''.join(b[i:i+4][::-1] for i in range(0, len(b) - len(b) % 4, 4))\n"
      "    print(hashlib.md5(b).hexdigest(), hashlib.sha1(w).hexdigest())\n",
      input);
  std::istringstream lines(out);
  for (const auto& buffer : buffers) {
    std::string md5, sha1;
    lines >> md5 >> sha1;
    EXPECT_EQ(DigestHex(buffer, DA_MD5), md5) << buffer.size();
    EXPECT_EQ(DigestHex(buffer, DA_WORD_SHA1), sha1) << buffer.size();
  }
}

// Input shorter than one word hashes like empty input. "dcba" read as a little-endian word is
// 0x61626364, whose big-endian bytes are "abcd", so the result is the ordinary SHA-1 of "abcd";
// the trailing Q of "dcbaQ" is ignored.
TEST(Digest, WordSha1ReadsWholeLittleEndianWords) {
  const std::string emptySha1 = "da39a3ee5e6b4b0d3255bfef95601890afd80709";
  const std::string abcdSha1 = "81fe8bfe87576c3ecb22426f8e57847382917acf";
  EXPECT_EQ(DigestHex(Text("x"), DA_WORD_SHA1), emptySha1);
  EXPECT_EQ(DigestHex(Text("xyz"), DA_WORD_SHA1), emptySha1);
  EXPECT_EQ(DigestHex(Text("dcba"), DA_WORD_SHA1), abcdSha1);
  EXPECT_EQ(DigestHex(Text("dcbaQ"), DA_WORD_SHA1), abcdSha1);
}

TEST(Digest, WordSha1BitCountCarriesIntoHighWord) {
  WordSha1Context context;
  WordSha1Init(context);
  // One word adds 32 bits, and 0xFFFFFFE0 + 32 wraps the low half to 0 with a carry of 1. Setting
  // the counter by hand avoids hashing 512 MB to get there.
  context.count_low = 0xFFFFFFE0u;
  WordSha1AddWord(context, 0x12345678);
  EXPECT_EQ(context.count_high, 1u);
  EXPECT_EQ(context.count_low, 0u);
}

TEST(Digest, UnknownIdentifierIsRefused) {
  uint8_t digest[20] = {};
  // 99 is a marker: a refused identifier must leave the caller's length as it was.
  unsigned len = 99;
  const uint8_t data[4] = {1, 2, 3, 4};
  for (int id : {0, 2, 4, 6, 25, 27})
    EXPECT_EQ(ComputeDigest(digest, &len, data, 4, id), ERR_DIGEST_ALGORITHM) << id;
  EXPECT_EQ(len, 99u);
}

TEST(Digest, DigestInfoEncodings) {
  uint8_t digest[20];
  for (int i = 0; i < 20; ++i) digest[i] = static_cast<uint8_t>(i);
  uint8_t out[35];
  // The SHA-1 form is a 15-byte prefix plus 20 digest bytes, 35 in all. The MD2 and MD5 forms have
  // an 18-byte prefix and take only the first 16 bytes of the same array, giving 34.
  EXPECT_EQ(EncodeDigestInfo(out, DA_WORD_SHA1, digest), 35u);
  EXPECT_EQ(Hex(out, 35), "3021300906052b0e03021a05000414" + Hex(digest, 20));
  EXPECT_EQ(EncodeDigestInfo(out, DA_MD5, digest), 34u);
  EXPECT_EQ(Hex(out, 34), "3020300c06082a864886f70d020505000410" + Hex(digest, 16));
  EXPECT_EQ(EncodeDigestInfo(out, DA_MD2, digest), 34u);
  EXPECT_EQ(Hex(out, 34), "3020300c06082a864886f70d020205000410" + Hex(digest, 16));
}
