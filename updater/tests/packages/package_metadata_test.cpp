/*
 * Feeds TOML text to parse_package_metadata and checks both the package that comes back and what
 * was logged on the way. An accepted description must fill in its fields and, in the full example,
 * log nothing. A rejected one must return no package and, apart from one silent case, log exactly
 * one error with a known beginning. The fixture's log capture is shared by the cases in the
 * rejection table, so it is cleared before each parse.
 */
#include "package_metadata.h"

#include <gtest/gtest.h>

#include "htest/handset_root.h"
#include "htest/log_capture.h"
#include "log.h"

namespace updater {
namespace {

constexpr int kError = 6;
constexpr std::string_view kTarget = "updater::package_metadata";

class PackageMetadataTest : public htest::HandsetTest {
 protected:
  // Members are constructed before this body runs, so capture already exists when logging is
  // initialised.
  PackageMetadataTest() { init_logging(true); }
  htest::LogCapture capture;
};

// Puts the tolerant and extreme inputs into one description: spaces around the version, a key the
// parser does not know, a zero size, and 4294967295, the largest value 32 bits can hold.
TEST_F(PackageMetadataTest, FullDescriptionIsRead) {
  auto package = parse_package_metadata(R"(
name = "root"
description = "The base system"
version = " 1.2.3-rc.1+b7 "
download_size = 4294967295
disk_size = 0
files = ["bin/tool", "etc/tool.conf"]
service = "toold"
unknown = { whatever = [1, 2] }

[dependencies]
b = ">=1.0, <2"
a = "^0.3"
)");
  ASSERT_TRUE(package);
  EXPECT_EQ(package->name, "root");
  EXPECT_EQ(package->description, "The base system");
  EXPECT_EQ(to_string(package->version), "1.2.3-rc.1+b7");
  EXPECT_EQ(package->download_size, 4294967295u);
  EXPECT_EQ(package->disk_size, 0u);
  EXPECT_EQ(package->files, (std::vector<std::string>{"bin/tool", "etc/tool.conf"}));
  EXPECT_EQ(package->service, "toold");
  ASSERT_EQ(package->dependencies.size(), 2u);
  // The key in the dependencies table is also stored as the package name inside the entry.
  EXPECT_EQ(package->dependencies.at("a").package_name, "a");
  EXPECT_EQ(to_string(package->dependencies.at("a").version), "^0.3");
  EXPECT_EQ(to_string(package->dependencies.at("b").version), ">=1.0, <2");
  EXPECT_TRUE(capture.records().empty());
  // The name is built from the parsed version, so the spaces around it in the TOML are gone while
  // the pre-release and build parts stay.
  EXPECT_EQ(description_file_name(*package), "root-1.2.3-rc.1+b7.toml");
}

// Holds just the four required keys. An absent description or service is empty, not an error, and
// absent lists are empty containers.
TEST_F(PackageMetadataTest, OptionalKeysMayBeLeftOut) {
  auto package = parse_package_metadata(
      "name = \"a\"\nversion = \"1.0.0\"\ndownload_size = 1\ndisk_size = 2\n");
  ASSERT_TRUE(package);
  EXPECT_FALSE(package->description);
  EXPECT_TRUE(package->dependencies.empty());
  EXPECT_TRUE(package->files.empty());
  EXPECT_FALSE(package->service);
}

struct Rejection {
  std::string name;
  std::string toml;
  std::string log_prefix;  // empty: no log line at all
};

// Most cases take the valid base and append one bad line; those that spoil a base key spell the
// keys out, since repeating a key would be rejected as a duplicate first. 4294967296 is one above
// the 32-bit limit.
TEST_F(PackageMetadataTest, RejectedDescriptionsLogTheirReason) {
  const std::string sizes = "download_size = 1\ndisk_size = 2\n";
  const std::string base = "name = \"a\"\nversion = \"1.0.0\"\n" + sizes;
  const std::vector<Rejection> cases = {
      {"syntax", "name = \"a\n", "Failed to read TOML package description: "},
      {"missing name", "version = \"1.0.0\"\n" + sizes,
       "Failed to read TOML package description: missing field `name`"},
      {"missing disk_size", "name = \"a\"\nversion = \"1.0.0\"\ndownload_size = 1\n",
       "Failed to read TOML package description: missing field `disk_size`"},
      {"duplicate key", base + "name = \"b\"\n", "Failed to read TOML package description: "},
      {"name type", "name = 1\nversion = \"1.0.0\"\n" + sizes,
       "Failed to read TOML package description: invalid type for `name`"},
      {"negative size", "name = \"a\"\nversion = \"1.0.0\"\ndownload_size = -1\ndisk_size = 2\n",
       "Failed to read TOML package description: invalid value for `download_size`: -1"},
      {"size above 32 bits",
       "name = \"a\"\nversion = \"1.0.0\"\ndownload_size = 1\ndisk_size = 4294967296\n",
       "Failed to read TOML package description: invalid value for `disk_size`: 4294967296"},
      {"float size", "name = \"a\"\nversion = \"1.0.0\"\ndownload_size = 1.5\ndisk_size = 2\n",
       "Failed to read TOML package description: invalid type for `download_size`"},
      {"files not array", base + "files = \"bin\"\n",
       "Failed to read TOML package description: invalid type for `files`"},
      {"file not string", base + "files = [1]\n",
       "Failed to read TOML package description: invalid type for `files`"},
      {"service type", base + "service = true\n",
       "Failed to read TOML package description: invalid type for `service`"},
      {"short version", "name = \"a\"\nversion = \"1.2\"\n" + sizes,
       "Invalid package version: Expected dot"},
      {"version junk", "name = \"a\"\nversion = \"1.2.3 x\"\n" + sizes,
       "Invalid package version: Extra junk after valid version:  x"},
      {"dependencies as string", base + "dependencies = \"b\"\n", ""},
      {"dependency integer", base + "[dependencies]\nb = 1\n",
       "Depencies version are strings, not Integer(1)"},
      {"dependency requirement", base + "[dependencies]\nb = \"1.a\"\n",
       "Invalid dependency version: version components must be numeric"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this, records of earlier cases would break the count of one below.
    capture.clear();
    EXPECT_FALSE(parse_package_metadata(c.toml));
    const auto records = capture.records();
    // The silent case needs its own branch: every text starts with an empty prefix, so the check
    // below could not tell silence from a stray message.
    if (c.log_prefix.empty()) {
      EXPECT_TRUE(records.empty());
      continue;
    }
    // Stops the test before records[0] is read from an empty list.
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].prio, kError);
    EXPECT_EQ(records[0].tag, kTarget);
    // Just the beginning is compared, because the syntax and duplicate key cases list only the
    // fixed lead and leave the detail after it open.
    EXPECT_TRUE(records[0].text.starts_with(c.log_prefix)) << records[0].text;
  }
}

}  // namespace
}  // namespace updater
