/*
 * Moves image bytes and text between files, strings and vectors for the tests, and supplies two
 * kinds of volume: one described in memory and one formatted by mkfs.exfat. sample_volume returns
 * its builder before build() has run, so a test can still add nodes. The mkfs route reports a
 * missing tool and a failed run alike as false.
 */
#include "support.h"

#include <htest/files.h>
#include <htest/process.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <unistd.h>

namespace vtest {

std::vector<uint8_t> read_bytes(const std::string& path) {
  const std::string bytes = htest::read_file(path);
  return std::vector<uint8_t>(bytes.begin(), bytes.end());
}

void write_bytes(const std::string& path, const std::vector<uint8_t>& data) {
  htest::write_file(path,
                    std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

bool has_line(const std::string& text, const std::string& line) {
  for (const std::string& l : lines(text))
    if (l == line) return true;
  return false;
}

ImageBuilder sample_volume(Geometry geometry) {
  if (geometry.label.empty()) geometry.label = "VOLTRIM";
  ImageBuilder b(geometry);
  int docs = b.add_dir(-1, "docs");
  b.add_file(docs, "notes.txt", 1500, Layout::Chained);
  b.add_file(docs, "contiguous.bin", 3000, Layout::Contiguous);
  int deep = b.add_dir(docs, "deeper", Layout::Contiguous);
  b.add_file(deep, "fragmented.dat", 5000, Layout::Fragmented);
  b.add_file(deep, "empty", 0);
  b.add_file(-1, "readme", 700);
  // The name mixes two-, three- and four-byte UTF-8 characters; the four-byte one takes a
  // surrogate pair on disk.
  b.add_file(-1, std::string("\xc3\xa9t\xc3\xa9-\xe6\x97\xa5\xe6\x9c\xac-\xf0\x9f\x98\x80.txt"),
             100);
  b.add_file(-1, "a-name-that-is-longer-than-fifteen-units.txt", 2048, Layout::Fragmented);
  return b;
}

bool make_mkfs_image(const std::string& path, uint64_t bytes, const std::string& cluster_size) {
  const char* candidates[] = {"/usr/sbin/mkfs.exfat", "/sbin/mkfs.exfat"};
  std::string tool;
  for (const char* c : candidates)
    if (access(c, X_OK) == 0) tool = c;
  if (tool.empty()) return false;
  { std::ofstream create(path, std::ios::binary | std::ios::trunc); }
  // The formatter gets a file that already has the volume's full size.
  std::filesystem::resize_file(path, bytes);
  std::vector<std::string> args;
  if (!cluster_size.empty()) {
    args.push_back("-c");
    args.push_back(cluster_size);
  }
  args.push_back(path);
  htest::ProcessResult r = htest::run_program(tool, args);
  return r.exit_code == 0;
}

}  // namespace vtest
