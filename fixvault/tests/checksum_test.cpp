/*
 * Checks the checksum and the header layout, first with fixed byte strings and then through files
 * that nv_write_image really wrote. The second part recomputes both in a python3 script that
 * shares no code with the daemon, so an error common to encoder and decoder would still show.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "htest/files.h"
#include "htest/handset_root.h"
#include "htest/process.h"
#include "nv_config.h"
#include "nv_image.h"
#include "nv_support.h"

namespace {

struct ChecksumCase {
  std::string bytes;
  uint16_t expected;
};

TEST(NvChecksum, KnownValues) {
  // The last row traces an odd length: 34 12 is the word 0x1234, the single 01 adds 1, and
  // inverting 0x1235 gives 0xEDCA.
  const ChecksumCase cases[] = {
      {"", 0xFFFF},
      {std::string("\x01\x02", 2), 0xFDFE},
      {std::string("\x01", 1), 0xFFFE},
      {std::string("\xFF\xFF\xFF\xFF", 4), 0x0000},  // carry folded back in
      {std::string("\x34\x12\x01", 3), static_cast<uint16_t>(~(0x1234 + 0x01))},
  };
  for (const ChecksumCase& c : cases) {
    EXPECT_EQ(nv_checksum(reinterpret_cast<const uint8_t*>(c.bytes.data()), c.bytes.size()),
              c.expected)
        << c.bytes.size() << " bytes";
  }
}

TEST(NvChecksum, HeaderEncodingIsLittleEndianWithZeroPadding) {
  uint8_t header[NV_HEADER_SIZE];
  // A non-zero fill shows that the encoder itself clears the padding.
  memset(header, 0xAA, sizeof header);
  nv_encode_header({NV_IMAGE_MAGIC, 0x20000, 0xBEEF, NV_IMAGE_VERSION}, header);
  const uint8_t start[16] = {0x56, 0x4E, 0, 0, 0, 0, 2, 0, 0xEF, 0xBE, 0, 0, 101, 0, 0, 0};
  EXPECT_EQ(memcmp(header, start, sizeof start), 0);
  for (size_t i = 16; i < NV_HEADER_SIZE; ++i) ASSERT_EQ(header[i], 0) << i;
}

// The header and checksum of written images, against an independent computation in python3,
// for sizes up to the largest image (4 MB) and odd lengths.
class NvChecksumPython : public htest::HandsetTest {};

TEST_F(NvChecksumPython, WrittenImagesMatchIndependentComputation) {
  const char* script = R"(
import struct, sys
for path in sys.argv[1:]:
    data = open(path, 'rb').read()
    magic, length, checksum, version = struct.unpack_from('<4I', data, 0)
    body = data[512:]
    if len(body) % 2:
        body += b'\0'
    total = sum(struct.unpack('<%dH' % (len(body) // 2), body)) & 0xFFFFFFFF
    total = (total & 0xFFFF) + (total >> 16)
    total = (total & 0xFFFF) + (total >> 16)
    want = (~total) & 0xFFFF
    ok = (magic == 0x4E56 and version == 101 and length == len(data) - 512
          and checksum == want and data[16:512] == bytes(496))
    fields = (magic, length, checksum, version, want)
    print(path, 'ok' if ok else 'BAD %x %x %x %x want %x' % fields)
)";
  // fixnv is configured at the 4 MB limit and runnv at 4 KB; nv_write_image finds its paths
  // through this configuration.
  nvtest::configure(root, 0x400000, 0x1000);
  ASSERT_EQ(nv_read_config(), 1);
  nv_init_partition_table();
  // The fixed seed gives the same data in every run.
  std::mt19937 random(7);
  // Random data of 4 MB push the sum past 32 bits, which the script imitates with its 0xFFFFFFFF
  // mask. Lengths 1 and 1001 exercise the odd last byte, and 0 a file of only a header.
  const size_t lengths[] = {0x400000, 4096, 1, 0, 1001};
  std::vector<std::string> args = {"-c", script};
  std::vector<std::string> expected_lines;
  for (const size_t length : lengths) {
    std::vector<uint8_t> data(length);
    for (auto& b : data) b = static_cast<uint8_t>(random());
    ASSERT_EQ(nv_write_image(NV_PART_FIXNV, data.data(), static_cast<uint32_t>(length)), 1);
    const std::string copy = root.path("/block/copy" + std::to_string(length));
    // Each write replaces the same origin file, so it is copied aside before the next length.
    htest::write_file(copy, htest::read_file(nvtest::copy_path(root, "fixnv1")));
    args.push_back(copy);
    expected_lines.push_back(copy + " ok");
  }
  const htest::ProcessResult r = htest::run_program("/usr/bin/python3", args);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  std::string expected;
  for (const auto& line : expected_lines) expected += line + "\n";
  // Comparing the whole output also catches a file the script skipped or reported twice.
  EXPECT_EQ(r.out, expected);
}

}  // namespace
