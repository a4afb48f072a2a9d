/*
 * Keeps properties in a text file that is read whole on a get and rewritten whole on a set.
 * property_set locks, reads the rows, changes or adds one, writes a temporary file and renames it
 * over the old one. property_get needs no lock, because the rename shows it either the complete
 * old file or the complete new one.
 */
#include "platform/properties.h"

#include "platform/handset_root.h"

#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/file.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

std::string properties_file() { return platform::handset_path("/properties"); }

bool valid_key(const char* key) {
  if (key == nullptr) return false;
  const size_t n = std::strlen(key);
  // The limit counts the terminating NUL. A '=' or newline in a key would make the line read back
  // as something else.
  return n > 0 && n < PROPERTY_KEY_MAX && std::strpbrk(key, "=\n") == nullptr;
}

// Every line "key=value" of the file, in file order.
std::vector<std::pair<std::string, std::string>> read_all(const std::string& path) {
  std::vector<std::pair<std::string, std::string>> rows;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const size_t eq = line.find('=');
    // property_set rewrites the file from these rows, so lines skipped here, comments included,
    // are gone after a set.
    if (line.empty() || line[0] == '#' || eq == std::string::npos) continue;
    rows.emplace_back(line.substr(0, eq), line.substr(eq + 1));
  }
  return rows;
}

// Serialises writers of the file across threads and processes.
class FileLock {
 public:
  explicit FileLock(const std::string& path)
      : fd_(open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644)) {
    // A flock belongs to the open file description. Each FileLock opens its own, so threads of one
    // process exclude each other too, and closing the descriptor releases the lock.
    if (fd_ >= 0) flock(fd_, LOCK_EX);
  }
  ~FileLock() {
    if (fd_ >= 0) close(fd_);
  }
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  bool held() const { return fd_ >= 0; }

 private:
  int fd_;
};

}  // namespace

extern "C" int property_get(const char* key, char* value, const char* default_value) {
  std::string found;
  bool have = false;
  if (valid_key(key)) {
    for (auto& [k, v] : read_all(properties_file())) {
      if (k == key) {  // the last line of a key wins
        found = std::move(v);
        have = true;
      }
    }
  }
  if (!have) found = default_value != nullptr ? default_value : "";
  // Cuts a longer value, or a longer default, to 91 characters so that the NUL still fits.
  if (found.size() > PROPERTY_VALUE_MAX - 1) found.resize(PROPERTY_VALUE_MAX - 1);
  std::memcpy(value, found.c_str(), found.size() + 1);
  return static_cast<int>(found.size());
}

extern "C" int property_set(const char* key, const char* value) {
  if (!valid_key(key) || value == nullptr) return -1;
  if (std::strlen(value) > PROPERTY_VALUE_MAX - 1 || std::strchr(value, '\n') != nullptr) return -1;

  const std::string path = properties_file();
  // The lock is on a separate file because the rename replaces the properties file, and a lock on
  // that would stay with the old one.
  FileLock lock(path + ".lock");
  if (!lock.held()) return -1;

  auto rows = read_all(path);
  bool replaced = false;
  for (auto& [k, v] : rows) {
    // No break here: each duplicate of the key is updated, including the last, which is the one
    // property_get returns.
    if (k == key) {
      v = value;
      replaced = true;
    }
  }
  if (!replaced) rows.emplace_back(key, value);

  std::ostringstream text;
  for (const auto& [k, v] : rows) text << k << '=' << v << '\n';
  const std::string tmp = path + ".tmp";
  {
    std::ofstream out(tmp, std::ios::trunc);
    out << text.str();
    out.flush();
    // Checked after the flush, so that a failed write is noticed before the rename can replace the
    // good file.
    if (!out) return -1;
  }
  return std::rename(tmp.c_str(), path.c_str()) == 0 ? 0 : -1;
}
