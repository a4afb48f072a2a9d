// DES-CBC against the classic known answer and the openssl command (legacy provider).
#include <gtest/gtest.h>

#include "crypto_types.h"
#include "des_cbc.h"
#include "support.h"

using namespace imgsign;
using namespace imgsign_test;

namespace {

// Sets up a new context for each call, so no chaining value carries over from an earlier one.
// Input must be whole 8-byte blocks, since the update is expected to return 0.
Bytes Cbc(const Bytes& in, const Bytes& key, const Bytes& iv, int encrypt) {
  DesCbcContext context;
  DesCbcInit(context, key.data(), iv.data(), encrypt);
  Bytes out(in.size());
  EXPECT_EQ(DesCbcUpdate(context, out.data(), in.data(), static_cast<unsigned>(in.size())), 0);
  DesCbcClear(context);
  return out;
}

Bytes OpenSslDes(const Bytes& in, const Bytes& key, bool decrypt, const TempDir& dir) {
  WriteFile(dir.file("in"), in);
  // Without padding the output is as long as the input and can be compared directly. The IV must
  // equal the one DesCbcEncrypt and DesCbcDecrypt use, or the first block would differ.
  std::vector<std::string> args{"enc", "-des-cbc", "-nopad", "-K", Hex(key), "-iv",
                                "5a3c0f17e2b94d68", "-in", dir.file("in"), "-out", dir.file("out"),
                                "-provider", "legacy", "-provider", "default"};
  // The option has to follow the "enc" subcommand, hence the insertion at index 1.
  if (decrypt) args.insert(args.begin() + 1, "-d");
  OpenSsl(args);
  return ReadFile(dir.file("out"));
}

}  // namespace

TEST(DesCbc, KnownAnswer) {
  // The 24 characters, including the final space, make exactly three blocks.
  std::string text = "Now is the time for all ";
  Bytes plain(text.begin(), text.end());
  Bytes key = FromHex("0123456789abcdef"), iv = FromHex("1234567890abcdef");
  Bytes cipher = Cbc(plain, key, iv, 1);
  EXPECT_EQ(Hex(cipher), "e5c7cdde872bf27c43e934008c389c0f683788499a7c05f6");
  EXPECT_EQ(Cbc(cipher, key, iv, 0), plain);
}

TEST(DesCbc, MatchesOpenSslInBothDirectionsWithTheFixedIv) {
  TempDir dir;
  for (unsigned seed = 1; seed <= 3; ++seed) {
    // 712 bytes is the size of a stored private key, or 89 blocks.
    Bytes key = RandomBytes(8, seed * 7), data = RandomBytes(712, seed);
    Bytes ours(712);
    ASSERT_EQ(DesCbcEncrypt(ours.data(), data.data(), 712, key.data()), 0);
    EXPECT_EQ(ours, OpenSslDes(data, key, false, dir));
    ASSERT_EQ(DesCbcDecrypt(ours.data(), data.data(), 712, key.data()), 0);
    EXPECT_EQ(ours, OpenSslDes(data, key, true, dir));
  }
}

TEST(DesCbc, DirectionsAreEachOthersInverse) {
  for (unsigned len : {0u, 8u, 16u, 712u}) {
    Bytes key = RandomBytes(8, len + 1), data = RandomBytes(len, len + 2);
    Bytes stored(len), back(len);
    // Decrypting comes first because that is the order for private keys: DesCbcDecrypt when
    // stored, DesCbcEncrypt when used.
    ASSERT_EQ(DesCbcDecrypt(stored.data(), data.data(), len, key.data()), 0);
    ASSERT_EQ(DesCbcEncrypt(back.data(), stored.data(), len, key.data()), 0);
    EXPECT_EQ(back, data) << len;
  }
}

TEST(DesCbc, LengthNotAMultipleOfEightIsRefusedAndNothingWritten) {
  Bytes key = RandomBytes(8, 1), data = RandomBytes(712, 2);
  for (unsigned len : {1u, 7u, 710u}) {
    // The 0xAB fill makes a write to any byte show up, including whole blocks processed before the
    // odd tail of 710.
    Bytes out(712, 0xAB);
    EXPECT_EQ(DesCbcEncrypt(out.data(), data.data(), len, key.data()), ERR_LEN);
    EXPECT_EQ(DesCbcDecrypt(out.data(), data.data(), len, key.data()), ERR_LEN);
    EXPECT_EQ(out, Bytes(712, 0xAB));
  }
}
