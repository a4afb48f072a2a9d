/*
 * Gives a test a private directory that serves as the device's root, with HANDSET_ROOT and
 * HANDSET_LOG pointing into it while the object lives. The constructor saves the earlier values
 * before overwriting them; the destructor restores them and deletes the tree. Device paths are
 * mapped through path(), so properties, failure lists and records are plain files below that
 * directory. The environment belongs to the whole process, so overlapping objects must be
 * destroyed in reverse order of creation.
 */
#include "htest/handset_root.h"

#include "htest/files.h"

#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <unistd.h>

namespace htest {

namespace fs = std::filesystem;

HandsetRoot::HandsetRoot() {
  // mkdtemp() replaces the X's in place, so it needs this writable string, which afterwards holds
  // the real name.
  std::string tmpl = (fs::temp_directory_path() / "handset-XXXXXX").string();
  if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  dir_ = tmpl;
  // The flag is kept apart from the value so that a variable set to "" comes back as "" instead of
  // being unset.
  if (const char* v = std::getenv("HANDSET_ROOT")) {
    had_root_ = true;
    saved_root_ = v;
  }
  if (const char* v = std::getenv("HANDSET_LOG")) {
    had_log_ = true;
    saved_log_ = v;
  }
  setenv("HANDSET_ROOT", dir_.c_str(), 1);
  setenv("HANDSET_LOG", log_path().c_str(), 1);
}

HandsetRoot::~HandsetRoot() {
  if (had_root_) {
    setenv("HANDSET_ROOT", saved_root_.c_str(), 1);
  } else {
    unsetenv("HANDSET_ROOT");
  }
  if (had_log_) {
    setenv("HANDSET_LOG", saved_log_.c_str(), 1);
  } else {
    unsetenv("HANDSET_LOG");
  }
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

std::string HandsetRoot::path(std::string_view device_path) const {
  std::string p = dir_.string();
  // "data/x" and "/data/x" both end up as dir_ + "/data/x". The path is appended as text because
  // joining with the filesystem operator would let an absolute path replace dir_.
  if (device_path.empty() || device_path.front() != '/') p.push_back('/');
  p.append(device_path);
  return p;
}

void HandsetRoot::write_file(std::string_view device_path, std::string_view contents) const {
  const fs::path p = path(device_path);
  fs::create_directories(p.parent_path());
  htest::write_file(p, contents);
}

std::string HandsetRoot::read_file(std::string_view device_path) const {
  return htest::read_file(path(device_path));
}

bool HandsetRoot::exists(std::string_view device_path) const {
  std::error_code ec;
  return fs::exists(path(device_path), ec);
}

void HandsetRoot::make_dir(std::string_view device_path) const {
  fs::create_directories(path(device_path));
}

void HandsetRoot::set_property(std::string_view key, std::string_view value) const {
  std::map<std::string, std::string> props;
  std::istringstream in(read_file("/properties"));
  std::string line;
  while (std::getline(in, line)) {
    const auto eq = line.find('=');
    // Splits at the first '=', so "a=b=c" gives key "a" and value "b=c". Lines without '=' are
    // dropped, and a repeated key keeps its last value.
    if (eq != std::string::npos) props[line.substr(0, eq)] = line.substr(eq + 1);
  }
  props[std::string(key)] = std::string(value);
  std::string text;
  for (const auto& [k, v] : props) text += k + "=" + v + "\n";
  // The new text goes to a second file that is renamed over the old one, so a reader finds either
  // the old set or the new. The inner block closes the stream, and so flushes it, before the
  // rename.
  const std::string tmp = path("/properties.tmp");
  {
    std::ofstream out(tmp, std::ios::trunc);
    out << text;
  }
  fs::rename(tmp, path("/properties"));
}

std::vector<std::string> HandsetRoot::records(std::string_view what) const {
  std::vector<std::string> lines;
  std::istringstream in(read_file("/.platform/" + std::string(what)));
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

void HandsetRoot::set_failures(std::initializer_list<std::string_view> calls) const {
  std::string list;
  for (std::string_view call : calls) (list += call) += '\n';
  write_file("/.platform/fail", list);
}

}  // namespace htest
