// The key database: loading, selection, signing, saving and new keys.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>

#include "des_cbc.h"
#include "key_db.h"
#include "sign.h"
#include "support.h"

using namespace imgsign;
using namespace imgsign_test;

namespace {

// Only picks a path in a fresh folder; each test writes its own database there.
class KeyDb : public ::testing::Test {
 protected:
  void SetUp() override { path = dir.file("key.db"); }
  TempDir dir;
  std::string path;
};

// Keeps the permission bits only. If stat fails, the zeroed structure gives 0, which can't match
// an expected 0600.
mode_t Mode(const std::string& path) {
  struct stat info {};
  stat(path.c_str(), &info);
  return info.st_mode & 0777;
}

}  // namespace

TEST(ExecutablePathTest, SplitsTheProgramPath) {
  ExecutablePath program = GetExecutablePath();
  std::string expected = std::filesystem::canonical("/proc/self/exe").string();
  // The directory comes without its leading slash but with its trailing one: /opt/x/tool splits
  // into "opt/x/" and "tool". Whoever joins the parts has to put the first slash back.
  EXPECT_EQ("/" + program.directory + program.fileName, expected);
  EXPECT_EQ(program.directory.back(), '/');
  EXPECT_NE(program.directory.front(), '/');
  CDBKey db;
  EXPECT_EQ(db.Path(), "/" + program.directory + "key.db");
}

TEST_F(KeyDb, BadFilesGiveTheirMessages) {
  // A valid file is 4 magic bytes plus whole records of 1728 bytes. The second row is one byte
  // short and has no magic either, but gets the size message, so the size is checked first.
  struct Case {
    const char* what;
    Bytes contents;
    std::string message;
  } cases[] = {
      {"3 bytes", Bytes{'P', 'K', 'D'}, "Key DB file \"" + path + "\" is size error!\n"},
      {"one byte short of a record", Bytes(4 + 1727, 0),
       "Key DB file \"" + path + "\" is size error!\n"},
      {"wrong magic", Bytes{'P', 'K', 'D', 'C'}, "\"" + path + "\" is not key DB file!\n"},
  };
  for (const auto& c : cases) {
    WriteFile(path, c.contents);
    CDBKey db;
    // Starts as true so that the check below passes only if Load really returned false.
    bool loaded = true;
    EXPECT_EQ(CapturedStdout([&] { loaded = db.Load(path.c_str()); }), c.message) << c.what;
    EXPECT_FALSE(loaded) << c.what;
  }
  CDBKey db;
  std::string missing = dir.file("none.db");
  EXPECT_EQ(CapturedStdout([&] { EXPECT_FALSE(db.Load(missing.c_str())); }),
            "\nCan not open DB file \"" + missing + "\"\n");

  // The magic alone is a valid database without records. It is loaded into the object whose
  // previous load failed, which shows that a failed Load can be followed by another.
  WriteFile(path, Bytes{'P', 'K', 'D', 'B'});
  EXPECT_EQ(CapturedStdout([&] { EXPECT_TRUE(db.Load(path.c_str())); }), "");
  EXPECT_TRUE(db.Names().empty());
  EXPECT_EQ(db.Path(), path);
}

TEST_F(KeyDb, BadRecordSizeStopsLoadingAndKeepsEarlierRecords) {
  // The fourth value gives the second record a size of 1729 instead of 1728. Loading stops there,
  // so the third record is never read, but the first stays usable although Load returned false.
  MakeKeyDb(path, {{"first", "Pass0001", 0}, {"second", "Pass0002", 1, 1729}, {"third", "", 0}});
  CDBKey db;
  EXPECT_EQ(CapturedStdout([&] { EXPECT_FALSE(db.Load(path.c_str())); }), "read db file failed.\n");
  EXPECT_EQ(db.Names(), std::vector<std::string>{"first"});
  EXPECT_EQ(db.FindKey("Pass0001", "first"), 0);
  EXPECT_EQ(db.FindKey("Pass0002", "second"), 1);
}

// FindKey returns 0 when the key is selected, 1 when no record has that name and 2 when the
// password doesn't fit. Names are compared with case, and a record without a password refuses any
// non-empty one.
TEST_F(KeyDb, FindKeySelectsByExactNameAndPassword) {
  MakeKeyDb(path, {{"Phone-A", "Ab3#xYz9", 0}, {"open", "", 1}, {"Phone-A", "Later999", 1}});
  CDBKey db;
  ASSERT_TRUE(db.Load(path.c_str()));
  EXPECT_EQ(db.Names(), (std::vector<std::string>{"Phone-A", "open", "Phone-A"}));

  struct Case {
    const char* password;
    const char* name;
    int expected;
  } cases[] = {
      {"Later999", "Phone-A", 0},  // the later record of a name is the one selected
      {"Ab3#xYz9", "Phone-A", 2},
      {"Later999", "phone-a", 1},
      {"", "open", 0},
      {"Ab3#xYz9", "open", 2},
      {"", "", 1},
  };
  for (const auto& c : cases)
    EXPECT_EQ(db.FindKey(c.password, c.name), c.expected) << c.name << " " << c.password;

  Bytes data = RandomBytes(0x7A00, 1);
  uint8_t signature[128];
  // The table above selected "open" at one point. The refused password here must leave no key
  // selected, so Sign and Verify both fail instead of using an earlier selection.
  ASSERT_EQ(db.FindKey("Ab3#xYz9", "Phone-A"), 2);
  EXPECT_FALSE(db.Sign(data.data(), 0x7A00, signature, true));
  EXPECT_FALSE(db.Verify(data.data(), 0x7A00, signature, true));

  ASSERT_EQ(db.FindKey("Later999", "Phone-A"), 0);
  // Both records are called Phone-A, so the modulus is compared to show that the later one, made
  // with shared key 1, was chosen.
  EXPECT_EQ(std::memcmp(db.CurrentRecord().publicBlock.key.modulus,
                        SharedKey(1).publicBlock.key.modulus, 128),
            0);
  for (bool sha1 : {true, false}) {
    ASSERT_TRUE(db.Sign(data.data(), 0x7A00, signature, sha1));
    EXPECT_TRUE(db.Verify(data.data(), 0x7A00, signature, sha1));
    // The flag picks the digest, and a signature made with one digest must not verify with the
    // other.
    EXPECT_FALSE(db.Verify(data.data(), 0x7A00, signature, !sha1));
    EXPECT_TRUE(
        VerifyWithPublicKey(data.data(), 0x7A00, signature, SharedKey(1).publicBlock.key, sha1));
  }

  // A record without password signs with its stored key as it is.
  ASSERT_EQ(db.FindKey("", "open"), 0);
  ASSERT_TRUE(db.Sign(data.data(), 0x7A00, signature, true));
  uint8_t expected[128];
  ASSERT_TRUE(SignWithPlainKey(data.data(), 0x7A00, expected, SharedKey(1).privateKey, true));
  // The bytes can be compared directly because signing the same data with the same key gives the
  // same signature each time.
  EXPECT_EQ(Hex(signature, 128), Hex(expected, 128));
}

TEST_F(KeyDb, SaveKeepsEveryRecordOwnerOnlyAndOnlyWhenNeeded) {
  MakeKeyDb(path, {{"dup", "Pass0001", 0}, {"other", "", 1}, {"dup", "Pass0002", 1}});
  Bytes original = ReadFile(path);
  CDBKey db;
  ASSERT_TRUE(db.Load(path.c_str()));

  // Unmodified: saving to its own path or without a path writes nothing.
  std::filesystem::remove(path);
  EXPECT_TRUE(db.Save());
  EXPECT_TRUE(db.Save(path.c_str()));
  EXPECT_FALSE(std::filesystem::exists(path));

  // To another path: both records of the duplicated name are kept, in file order.
  std::string copy = dir.file("copy.db");
  // A different path is written even though nothing was modified, and it becomes the database's
  // own path.
  EXPECT_EQ(CapturedStdout([&] { EXPECT_TRUE(db.Save(copy.c_str())); }), "");
  EXPECT_EQ(ReadFile(copy), original);
  EXPECT_EQ(Mode(copy), 0600u);
  EXPECT_EQ(db.Path(), copy);

  std::string unwritable = dir.file("no/such/dir/key.db");
  EXPECT_EQ(CapturedStdout([&] { EXPECT_FALSE(db.Save(unwritable.c_str())); }),
            "Can not create file \"" + unwritable + "\"\n");
  // Nothing but the files written is left in the folder.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}

TEST_F(KeyDb, AddKeyMakesASelectedRecordThatSavesAndLoadsBack) {
  MakeKeyDb(path, {{"old", "Pass0001", 0}});
  CDBKey db;
  ASSERT_TRUE(db.Load(path.c_str()));
  // The password is exactly 8 raw bytes with no terminator. FindKey below takes the same password
  // as a string.
  const uint8_t password[8] = {'N', 'e', 'w', 'P', 'a', 's', 's', '1'};
  // A name already in the database is refused, although Load accepts files that hold duplicates.
  EXPECT_FALSE(db.AddKey(password, "old"));
  ASSERT_TRUE(db.AddKey(password, "new"));
  EXPECT_TRUE(db.IsLoaded());
  EXPECT_TRUE(db.IsModified());
  const KeyRecord& record = db.CurrentRecord();
  EXPECT_EQ(record.size, 1728u);
  EXPECT_EQ(RecordProductName(record), "new");
  EXPECT_EQ(std::memcmp(record.password, password, 8), 0);
  RsaPrivateKey plain;
  // Running DesCbcEncrypt over the stored key gives the plain key back, so the stored form is the
  // product of the opposite operation. The 712 bytes are 89 whole DES blocks and need no padding.
  ASSERT_EQ(DesCbcEncrypt(reinterpret_cast<uint8_t*>(&plain), record.storedKey, 712, password), 0);
  EXPECT_EQ(std::memcmp(plain.modulus, record.publicBlock.key.modulus, 128), 0);

  Bytes data = RandomBytes(512, 3);
  uint8_t signature[128];
  ASSERT_TRUE(db.Sign(data.data(), 512, signature, false));
  EXPECT_TRUE(db.Verify(data.data(), 512, signature, false));

  ASSERT_TRUE(db.Save());
  EXPECT_EQ(Mode(path), 0600u);
  // The old and the new record follow the magic: 4 + 2 * 1728 = 3460 bytes.
  EXPECT_EQ(ReadFile(path).size(), 4u + 2 * 1728);
  CDBKey again;
  ASSERT_TRUE(again.Load(path.c_str()));
  EXPECT_EQ(again.Names(), (std::vector<std::string>{"old", "new"}));
  ASSERT_EQ(again.FindKey("NewPass1", "new"), 0);
  // The signature was made before saving, so this shows that the reloaded record still holds the
  // same key.
  EXPECT_TRUE(again.Verify(data.data(), 512, signature, false));
}

TEST_F(KeyDb, KeyFilesHoldAPlainKeyPair) {
  EXPECT_FALSE(GenerateKeyFiles(""));
  ASSERT_TRUE(GenerateKeyFiles("board", dir.path().c_str()));
  Bytes publicBlock = ReadFile(dir.file("board_public.key"));
  Bytes privateKey = ReadFile(dir.file("board_private.key"));
  // The sizes are those of the structures written as they stand. The public block is a 4-byte
  // length and three 128-byte numbers, 388 bytes, which is why memcpy can read the files back
  // below.
  ASSERT_EQ(publicBlock.size(), 388u);
  ASSERT_EQ(privateKey.size(), 712u);
  EXPECT_EQ(Mode(dir.file("board_private.key")), 0600u);
  PublicKeyBlock pub;
  RsaPrivateKey priv;
  std::memcpy(&pub, publicBlock.data(), 388);
  std::memcpy(&priv, privateKey.data(), 712);
  EXPECT_EQ(std::memcmp(pub.key.modulus, priv.modulus, 128), 0);
  Bytes data = RandomBytes(64, 4);
  uint8_t signature[128];
  ASSERT_TRUE(SignWithPlainKey(data.data(), 64, signature, priv, true));
  EXPECT_TRUE(VerifyWithPublicKey(data.data(), 64, signature, pub.key, true));

  std::string missing = dir.file("missing");
  EXPECT_EQ(CapturedStdout([&] { EXPECT_FALSE(GenerateKeyFiles("board", missing.c_str())); }),
            "\r\ncan not create file: \"" + missing + "/board_public.key\"");
  // The path is cut to 511 characters, so the message shows a name without its _public.key ending.
  // What remains is still far too long for a file name, and creating it fails.
  std::string longName(600, 'x');
  EXPECT_EQ(
      CapturedStdout([&] { EXPECT_FALSE(GenerateKeyFiles(longName.c_str(), dir.path().c_str())); }),
      "\r\ncan not create file: \"" + (dir.path().string() + "/" + longName).substr(0, 511) + "\"");
}

TEST(UpperCase, ChangesLettersOnly) {
  std::string text = "abc-Xy_9";
  UpperCaseInPlace(text);
  EXPECT_EQ(text, "ABC-XY_9");
}
