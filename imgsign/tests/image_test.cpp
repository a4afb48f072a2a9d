// The image writers called in-process: the 24 KB form, which the command line does not reach,
// and a signing failure.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>

#include "bsc_image.h"
#include "key_db.h"
#include "support.h"

using namespace imgsign;
using namespace imgsign_test;

namespace {

// Loads a database with one record but selects no key. Tests that need a signature call FindKey
// first, and one relies on nothing being selected. A failed ASSERT in SetUp keeps the test body
// from running.
class Image : public ::testing::Test {
 protected:
  void SetUp() override {
    MakeKeyDb(dir.file("key.db"), {{"board", "Pass#001", 0}});
    ASSERT_TRUE(db.Load(dir.file("key.db").c_str()));
    code = dir.file("code.bin");
    out = dir.file("out.bsc");
  }
  // Reads a word in the host's byte order; memcpy avoids any alignment demand on the offset.
  static uint32_t Word(const Bytes& image, size_t at) {
    uint32_t value;
    std::memcpy(&value, &image[at], 4);
    return value;
  }
  // Builds the bytes expected in a key slot: the last 4 bytes of the exponent field, 128 of
  // modulus and 128 of r2_mod_n, 260 together.
  static Bytes KeySlot(const KeyRecord& record) {
    const PublicKeyBlock& key = record.publicBlock;
    Bytes slot(key.key.exponent + 124, key.key.exponent + 128);
    slot.insert(slot.end(), key.key.modulus, key.key.modulus + 128);
    slot.insert(slot.end(), key.r2_mod_n, key.r2_mod_n + 128);
    return slot;
  }

  TempDir dir;
  CDBKey db;
  std::string code, out;
};

}  // namespace

TEST_F(Image, TwentyFourKilobyteFormLayout) {
  ASSERT_EQ(db.FindKey("Pass#001", "board"), 0);
  Bytes codeBytes = RandomBytes(0x6000, 7);
  WriteFile(code, codeBytes);
  int status = -1;
  EXPECT_EQ(CapturedStdout([&] {
              status = GenerateBscImageAtOffset(code.c_str(), out.c_str(), db, 0x1000, true);
            }),
            "Generate success!\n");
  EXPECT_EQ(status, 0);

  Bytes image = ReadFile(out);
  ASSERT_EQ(image.size(), 0x6000u);
  Bytes slot = KeySlot(db.CurrentRecord());
  // The key is stored twice, at the offset the caller asked for and at the fixed offset 0x5C00.
  EXPECT_EQ(Bytes(image.begin() + 0x1000, image.begin() + 0x1000 + 260), slot);
  EXPECT_EQ(Bytes(image.begin() + 0x5C00, image.begin() + 0x5C00 + 260), slot);
  // No header words: the code's own bytes stay there.
  EXPECT_EQ(Bytes(image.begin(), image.begin() + 0x1000),
            Bytes(codeBytes.begin(), codeBytes.begin() + 0x1000));
  // The signature block starts with a 4-byte marker and 128 signature bytes, which puts the next
  // two words at 132 and 136. The second holds the signed length.
  EXPECT_EQ(Hex(&image[0x5E00], 4), "ff564c52");
  EXPECT_EQ(Word(image, 0x5E00 + 132), 0u);
  EXPECT_EQ(Word(image, 0x5E00 + 136), 0x5200u);
  EXPECT_EQ(Bytes(image.begin() + 0x5E00 + 140, image.begin() + 0x5E00 + 160), Bytes(20, 0));
  // The signed range runs from 0xC00 for 0x5200 bytes, ending at 0x5E00 where the signature block
  // begins. It covers both key slots, so they must be in place before signing.
  EXPECT_TRUE(db.Verify(&image[0xC00], 0x5200, &image[0x5E04], true));
  EXPECT_FALSE(db.Verify(&image[0xC00], 0x5200, &image[0x5E04], false));
}

TEST_F(Image, TwentyFourKilobyteFormFailures) {
  ASSERT_EQ(db.FindKey("Pass#001", "board"), 0);
  WriteFile(code, Bytes(0x6001, 0));
  std::string missing = dir.file("missing.bin");
  // The first row also names the oversized code file, yet the offset message comes out, so the
  // offset is checked first. 0x5C00 is still accepted and 0x5C01 is not; the file is one byte over
  // 0x6000.
  struct Case {
    const char* image;
    unsigned keyOffset;
    std::string message;
  } cases[] = {
      {code.c_str(), 0x5C01, "Key offset is invalid!\n\n"},
      {missing.c_str(), 0x5C00, "open image file failed!\n\n"},
      {code.c_str(), 0x5C00, "Code image size is invalid!\n"},
  };
  for (const auto& c : cases) {
    int status = -1;
    EXPECT_EQ(CapturedStdout([&] {
                status = GenerateBscImageAtOffset(c.image, out.c_str(), db, c.keyOffset, true);
              }),
              c.message);
    EXPECT_EQ(status, 1);
    EXPECT_FALSE(std::filesystem::exists(out));
  }
}

TEST_F(Image, SigningWithoutASelectedKeyFailsAndWritesNothing) {
  // A wrong password returns 2 and selects nothing. Both writers must then stop at signing, before
  // they create the output file.
  EXPECT_EQ(db.FindKey("Wrong#01", "board"), 2);
  WriteFile(code, RandomBytes(100, 8));
  PublicKeyBlock second{};
  int status = -1;
  EXPECT_EQ(CapturedStdout(
                [&] { status = GenerateBscImage(code.c_str(), out.c_str(), db, second, true); }),
            "sign failed!\n\n");
  EXPECT_EQ(status, 1);
  EXPECT_FALSE(std::filesystem::exists(out));
  EXPECT_EQ(CapturedStdout([&] {
              status = GenerateBscImageAtOffset(code.c_str(), out.c_str(), db, 0x200, false);
            }),
            "sign failed!\n\n");
  EXPECT_EQ(status, 1);
  EXPECT_FALSE(std::filesystem::exists(out));
}
