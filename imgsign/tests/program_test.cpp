// The imgsign program run as a process from a copy beside a key database made for the test.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <sstream>

#include "htest/process.h"
#include "support.h"

using namespace imgsign_test;

namespace {

// The comparison in MessagesAndStatuses is exact, so the spacing counts, and so do the plain \n
// line ends with a single \r\n at the close.
const std::string USAGE =
    "Please input parameter: -img <\"code-image-file\"> -out <\"bsc-file\"> -pw <\"password\"> -pn "
    "<\"productname\"> -ko <key-offset> -ha [sha1|md5]\n\n"
    "-img <\"code-image-file\">  --input code-image file.\n"
    "-out <\"bsc-file\">         --output bsc image file\n"
    "-pw <\"password\">          --password must be 8 ASCII.\n"
    "-pn <\"product-name\">      --not more than 49 chars, pw and pn\n"
    "                              are used to find 1st RSA key\n"
    "-ha [sha1|md5]              --hash algorithm, sha1 or md5\n"
    "-pw2 <\"password\">          --password must be 8 ASCII.\n"
    "-pn2 <\"product-name\">      --not more than 49 chars, pw and pn\n"
    "                              are used to find 2nd RSA key\n"
    "\r\n";
const std::string SUCCESS = "\nGenerate success!\n\n";
// The longest product name the program takes. MessagesAndStatuses shows that 50 characters are
// refused.
const std::string NAME_49(49, 'n');

// Gives 256 lower-case hex digits for the 128 bytes, leading zeros included, which is the form
// Check brings the slot values into before they are compared.
std::string Modulus(int key) { return Hex(SharedKey(key).publicBlock.key.modulus, 128); }

// Takes a variable out of this process's environment for a scope.
class WithoutEnv {
 public:
  // The value is copied into a string before unsetenv, because the pointer from getenv need not
  // stay valid afterwards. A variable that was set but empty is saved as an empty string, which
  // differs from one that was not set at all.
  explicit WithoutEnv(const char* name) : name_(name) {
    if (const char* value = std::getenv(name)) saved_ = value;
    unsetenv(name);
  }
  // Puts the old value back even when an assertion leaves the test early. A variable that was
  // absent at the start stays absent.
  ~WithoutEnv() {
    if (saved_) setenv(name_, saved_->c_str(), 1);
  }
  // A copy would restore the variable a second time, possibly after other code had changed it.
  WithoutEnv(const WithoutEnv&) = delete;
  WithoutEnv& operator=(const WithoutEnv&) = delete;

 private:
  // Only the pointer is kept, so the name must outlive the object; a string literal does.
  const char* name_;
  std::optional<std::string> saved_;
};

// Each test gets its own directory, program copy and key database, so a test may delete or
// overwrite files there without touching another one.
class Program : public ::testing::Test {
 protected:
  void SetUp() override {
    program = dir.file("imgsign");
    // The program looks for key.db in its own directory, as MissingKeyDatabaseIsReported shows, so
    // the copy has to stand beside the test's database.
    std::filesystem::copy_file(IMGSIGN_PROGRAM, program);
    // The number in each record is the SharedKey index: "first" signs with key 0, the other two
    // with key 1. Tests compare the slots with these keys.
    MakeKeyDb(dir.file("key.db"),
              {{"first", "Pass#001", 0}, {"second", "Pass@002", 1}, {NAME_49, "", 1}});
    code = dir.file("code.bin");
    out = dir.file("out.bsc");
    WriteFile(code, RandomBytes(100, 1));
  }

  // Leaves the exit code and output unchecked, since many tests expect a failure. The limit of 60
  // seconds keeps a hanging program from blocking the run.
  htest::ProcessResult Run(const std::vector<std::string>& args) {
    return htest::run_program(program, args, {}, std::chrono::seconds(60));
  }

  // Checks an image with the independent script; returns its problems and the slot moduli.
  std::string Check(const std::string& image, const std::string& codeImage, const std::string& hash,
                    std::vector<std::string>* slots) {
    std::istringstream lines(
        RunScript("check_bsc.py", {image, codeImage, hash, dir.path().string()}));
    std::string problems, line;
    while (std::getline(lines, line)) {
      // rfind with position 0 matches only at the start of the line, so a problem text that merely
      // contains "slot " is still kept as a problem.
      if (line.rfind("slot ", 0) == 0) {
        // Takes the word after the prefix up to the next blank. Without a further blank, find
        // gives npos and substr runs to the end of the line.
        std::string n = line.substr(5, line.find(' ', 5) - 5);
        // Restores leading zeros so that the text can equal Modulus: 254 digits get two zeros in
        // front. The value must not be longer than 256 digits, or the unsigned subtraction wraps
        // round.
        slots->push_back(std::string(256 - n.size(), '0') + n);
      } else {
        // Any line that is not a slot counts as a problem, so an empty result means that the
        // script had no objection.
        problems += line + "\n";
      }
    }
    return problems;
  }

  TempDir dir;
  std::string program, code, out;
};

}  // namespace

TEST_F(Program, MessagesAndStatuses) {
  // One byte above 0x8000, the largest size FullSizeImagesAndRepeatableOutput shows to be
  // accepted.
  WriteFile(dir.file("big.bin"), Bytes(0x8001, 0));
  std::string noDir = dir.file("no/such/out.bsc");
  // The key cases give no -img or -out and still expect a key message, which fixes the order:
  // options are checked first, then the keys, then the files.
  struct Case {
    std::vector<std::string> args;
    std::string output;
  } cases[] = {
      {{}, USAGE},
      {{"-img"}, "parameters error -img.\n\n" + USAGE},
      {{"-img", code, "-out"}, "parameters error -out.\n\n" + USAGE},
      {{"-pw"}, "parameters error -pw.\n\n" + USAGE},
      {{"-pn"}, "parameters error -pn.\n\n" + USAGE},
      {{"-ha"}, "parameters error -ha.\n\n" + USAGE},
      {{"-pw2"}, "parameters error -pw2.\n\n" + USAGE},
      {{"-pn2"}, "parameters error -pn2.\n\n" + USAGE},
      {{"-pw", "Pass#01"}, "parameters error -pw.\n\n" + USAGE},
      {{"-pw", "Pass#0012"}, "parameters error -pw.\n\n" + USAGE},
      {{"-pw", "Pass*001"}, "parameters error -pw.\n\n" + USAGE},
      {{"-pw2", "Pass 001"}, "parameters error -pw2.\n\n" + USAGE},
      {{"-pn", std::string(50, 'n')}, "parameters error -pn.\n\n" + USAGE},
      {{"-pn2", std::string(50, 'n')}, "parameters error -pn2.\n\n" + USAGE},
      {{"-ha", "SHA1"}, "parameters error -ha.\n\n" + USAGE},
      {{"-pw", "Pass#001", "-pn", "nobody"}, "not found 1st keys!\n\n"},
      {{"-pw", "Pass#002", "-pn", "first"}, "password error!\n\n"},
      {{"-pw", "Pass#001", "-pn", "First"}, "not found 1st keys!\n\n"},
      {{"-pw", "Pass#001", "-pn", "first", "-pw2", "Pass@003", "-pn2", "second"},
       "password2 error!\n\n"},
      {{"-pw", "Pass#001", "-pn", "first", "-pw2", "Pass@002", "-pn2", "third"},
       "not found 2nd keys!\n\n"},
      {{"-img", dir.file("missing.bin"), "-out", out, "-pw", "Pass#001", "-pn", "first"},
       "open image file failed!\n\n"},
      {{"-img", dir.file("big.bin"), "-out", out, "-pw", "Pass#001", "-pn", "first"},
       "Code image size is invalid!\n\n"},
      {{"-img", code, "-out", noDir, "-pw", "Pass#001", "-pn", "first"},
       "Create out file failed!\n\n"},
      {{"-img", code, "-pw", "Pass#001", "-pn", "first"}, "Create out file failed!\n\n"},
  };
  // All cases share the one output path, so a file left by a failing run would also show up in the
  // cases after it.
  for (const auto& c : cases) {
    auto result = Run(c.args);
    std::string what =
        c.args.empty() ? "(none)" : c.args[0] + " " + (c.args.size() > 1 ? c.args[1] : "");
    EXPECT_EQ(result.out, c.output) << what;
    EXPECT_EQ(result.exit_code, 1) << what;
    EXPECT_FALSE(std::filesystem::exists(out)) << what;
  }
}

TEST_F(Program, SignedImageVerifiesIndependently) {
  // slot2Key is the key expected in the second slot. With no complete second key the first one
  // fills both slots, hence 0 in three of the cases.
  struct Case {
    std::vector<std::string> extra;
    std::string hash;
    int slot2Key;
  } cases[] = {
      {{}, "sha1", 0},
      {{"-ha", "md5", "-ko", "0x200"}, "md5", 0},
      {{"-pw2", "Pass@002"}, "sha1", 0},  // without -pn2 there is no second key
      {{"-pw2", "Pass@002", "-pn2", "second", "-ha", "sha1"}, "sha1", 1},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args{"-img", code, "-out", out, "-pw", "Pass#001", "-pn", "first"};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    auto result = Run(args);
    // Stops here on failure, as the script would otherwise be given an output file that may not
    // exist.
    ASSERT_EQ(result.out, SUCCESS);
    ASSERT_EQ(result.exit_code, 0);
    std::vector<std::string> slots;
    EXPECT_EQ(Check(out, code, c.hash, &slots), "") << c.hash;
    ASSERT_EQ(slots.size(), 2u);
    EXPECT_EQ(slots[0], Modulus(0));
    EXPECT_EQ(slots[1], Modulus(c.slot2Key));
    // The next case must create its own file; a leftover image could pass the check in its place.
    std::filesystem::remove(out);
  }
}

// check_bsc.py imports rsa_der.py beside it in the source tree; a run whose environment does not
// forbid byte-code caches (a normal user's) must still leave none there.
TEST_F(Program, TheCheckScriptLeavesNoCacheInTheSourceTree) {
  const std::filesystem::path cache = std::filesystem::path(IMGSIGN_TEST_SCRIPTS) / "__pycache__";
  std::filesystem::remove_all(cache);  // left by a run before this rule, if any
  // With the variable gone from this process, the setting that RunScript passes itself is the one
  // that must keep the cache away.
  WithoutEnv caches_allowed("PYTHONDONTWRITEBYTECODE");
  ASSERT_EQ(Run({"-img", code, "-out", out, "-pw", "Pass#001", "-pn", "first"}).out, SUCCESS);
  std::vector<std::string> slots;
  EXPECT_EQ(Check(out, code, "sha1", &slots), "");
  EXPECT_EQ(slots.size(), 2u);
  EXPECT_FALSE(std::filesystem::exists(cache));
}

TEST_F(Program, FullSizeImagesAndRepeatableOutput) {
  // An image of exactly 32 KB is accepted; its bytes under the fields are replaced.
  WriteFile(code, RandomBytes(0x8000, 2));
  // The record with the 49-character product name has no password.
  std::vector<std::string> args{"-img", code, "-out", out, "-pn", NAME_49};
  auto result = Run(args);
  ASSERT_EQ(result.out, SUCCESS) << result.err;
  std::vector<std::string> slots;
  EXPECT_EQ(Check(out, code, "sha1", &slots), "");
  ASSERT_EQ(slots.size(), 2u);
  // The record named NAME_49 was made with key 1 in SetUp.
  EXPECT_EQ(slots[0], Modulus(1));

  // The second run writes over the same path with the same arguments. Equal bytes mean that
  // nothing in the image depends on time or on chance.
  Bytes first = ReadFile(out);
  ASSERT_EQ(Run(args).exit_code, 0);
  EXPECT_EQ(ReadFile(out), first);
}

TEST_F(Program, MissingKeyDatabaseIsReported) {
  std::filesystem::remove(dir.file("key.db"));
  auto result = Run({"-img", code, "-out", out, "-pw", "Pass#001", "-pn", "first"});
  // The message holds the resolved path, which differs from dir.path() when the temporary
  // directory is reached through a symbolic link. The directory is resolved and not the file,
  // because canonical fails on a path that no longer exists.
  std::string dbPath = std::filesystem::canonical(dir.path()).string() + "/key.db";
  // A database that cannot be opened gives two messages: the open failure, then the same "not
  // found" as for an unknown name.
  EXPECT_EQ(result.out, "\nCan not open DB file \"" + dbPath + "\"\n" + "not found 1st keys!\n\n");
  EXPECT_EQ(result.exit_code, 1);
}
