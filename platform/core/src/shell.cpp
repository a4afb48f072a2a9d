/*
 * Carries out a few command forms itself instead of starting a shell. shell() records the text,
 * splits it into words and hands them to one of the run_ functions, whose exit code status() packs
 * into a wait status. Those that take paths check them with inside_root before touching a file. A
 * logcat command adds a LogReader, whose thread polls the log file until the static list of
 * readers is destroyed at exit.
 */
#include "platform/shell.h"

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/file_io.h"
#include "base/unique_fd.h"
#include "platform/handset_root.h"

namespace platform {

namespace {

constexpr int kOk = 0;
constexpr int kFailed = 1;

// A wait status keeps the exit code in its second byte: 1 becomes 256, from which WEXITSTATUS
// gives 1 again.
int status(int exit_code) { return exit_code << 8; }

// Splits at white space only, without quoting or escapes, so in "echo 1>/x" the redirection is not
// a word of its own and the echo form is not recognised.
std::vector<std::string> words(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> out;
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

// A path the shell may touch: below the handset root, without "..".
bool inside_root(const std::string& path) {
  const std::string root = handset_root();
  // The root itself is refused, and so is a neighbour such as "/tmp/h2/x" when the root is
  // "/tmp/h". With no root set, no path passes.
  if (root.empty() || path.size() <= root.size() || path.compare(0, root.size(), root) != 0 ||
      path[root.size()] != '/') {
    return false;
  }
  std::istringstream parts(path);
  for (std::string part; std::getline(parts, part, '/');) {
    // Only a whole ".." component is refused; a name such as "a..b" passes.
    if (part == "..") return false;
  }
  return true;
}

// The log reader: copies each line appended to the platform log file after its start.
class LogReader {
 public:
  LogReader(std::string log, std::string out) : log_(std::move(log)), out_(std::move(out)) {
    struct stat st {};
    // Taken before the constructor returns, so text already in the log is skipped and lines added
    // from then on are copied. A log that does not exist yet is read from its beginning.
    offset_ = stat(log_.c_str(), &st) == 0 ? st.st_size : 0;
    thread_ = std::thread([this] { run(); });
  }
  ~LogReader() {
    stop_ = true;
    thread_.join();
  }

 private:
  void run() {
    while (!stop_) {
      copy_new_lines();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // One more pass after the stop flag, for lines written since the last poll.
    copy_new_lines();
  }

  void copy_new_lines() {
    base::unique_fd in(open(log_.c_str(), O_RDONLY | O_CLOEXEC));
    if (!in.valid()) return;
    struct stat st {};
    if (fstat(in.get(), &st) != 0) return;
    if (st.st_size < offset_) offset_ = 0;  // the log was replaced
    if (st.st_size == offset_) return;
    std::string chunk(static_cast<size_t>(st.st_size - offset_), '\0');
    const ssize_t n = pread(in.get(), chunk.data(), chunk.size(), offset_);
    if (n <= 0) return;
    chunk.resize(static_cast<size_t>(n));
    const size_t end = chunk.rfind('\n');
    if (end == std::string::npos) return;  // wait for the whole line
    // Keeps the text up to the last newline: of "a\nb\nc", four bytes are copied and "c" waits for
    // a later pass.
    chunk.resize(end + 1);
    base::unique_fd out(open(out_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0664));
    if (out.valid()) base::write_fully(out.get(), chunk);
    offset_ += static_cast<off_t>(chunk.size());
  }

  std::string log_, out_;
  off_t offset_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

std::mutex readers_mutex;
std::vector<std::unique_ptr<LogReader>> readers;  // stopped when the process ends

int run_sync() {
  const std::string root = handset_root();
  if (root.empty()) return kFailed;
  base::unique_fd dir(open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // syncfs flushes the one file system that holds the root, not the others of the host.
  return dir.valid() && syncfs(dir.get()) == 0 ? kOk : kFailed;
}

int run_chmod(const std::vector<std::string>& w) {
  // The mode is one to four octal digits: "644" and "0644" pass, "648" and "+x" fail.
  if (w.size() != 3 || w[1].empty() || w[1].size() > 4 ||
      w[1].find_first_not_of("01234567") != std::string::npos) {
    return kFailed;
  }
  if (!inside_root(w[2])) return kFailed;
  // Permission bits only: the shell never sets set-id or sticky bits here.
  const mode_t mode = static_cast<mode_t>(std::strtoul(w[1].c_str(), nullptr, 8)) & 0777;
  return ::chmod(w[2].c_str(), mode) == 0 ? kOk : kFailed;
}

// Removes one path, or the names its last component matches; false when none was there.
bool remove_path(const std::string& path) {
  const size_t slash = path.rfind('/');
  const std::string folder = path.substr(0, slash);
  const std::string pattern = path.substr(slash + 1);
  // Without a '*' the name is taken literally, even if it contains '?' or '['.
  if (pattern.find('*') == std::string::npos) return ::unlink(path.c_str()) == 0;
  std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir(folder.c_str()), closedir);
  if (!dir) return false;
  bool any = false;
  while (const dirent* e = readdir(dir.get())) {
    const std::string name = e->d_name;
    // FNM_PERIOD keeps '*' from matching names that begin with a dot, as in a shell.
    if (name == "." || name == ".." || fnmatch(pattern.c_str(), name.c_str(), FNM_PERIOD) != 0) {
      continue;
    }
    // unlink stands before the ||, so it runs for each match even once any is true.
    any = ::unlink((folder + "/" + name).c_str()) == 0 || any;
  }
  return any;
}

int run_rm(const std::vector<std::string>& w) {
  size_t first = 1;
  const bool force = w.size() > 1 && w[1] == "-f";
  if (force) ++first;
  // With -f an empty list of paths is a success, without it a failure.
  if (first >= w.size()) return force ? kOk : kFailed;
  for (size_t i = first; i < w.size(); ++i) {
    // All paths are checked before the first removal, so one path outside the root leaves every
    // file in place.
    if (!inside_root(w[i])) return kFailed;
  }
  int result = kOk;
  for (size_t i = first; i < w.size(); ++i) {
    if (!remove_path(w[i]) && !force) result = kFailed;
  }
  return result;
}

int run_echo(const std::vector<std::string>& w) {
  if (w.size() != 4 || w[2] != ">" || !inside_root(w[3])) return kFailed;
  struct stat st {};
  // There is no O_CREAT below, and this test also turns away directories and device nodes before
  // anything is opened for writing.
  if (stat(w[3].c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return kFailed;
  base::unique_fd fd(open(w[3].c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC));
  return fd.valid() && base::write_fully(fd.get(), w[1] + "\n") ? kOk : kFailed;
}

int run_logcat(const std::vector<std::string>& w) {
  if (!inside_root(w[4])) return kFailed;
  // Opening the target here lets the command report a path that cannot be written; the reader's
  // thread has no caller to tell. It also creates the file before the first line arrives.
  base::unique_fd out(open(w[4].c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0664));
  if (!out.valid()) return kFailed;
  const char* log = std::getenv("HANDSET_LOG");
  if (log == nullptr || *log == '\0')
    return kOk;  // the log goes to standard error: nothing to copy
  std::lock_guard lock(readers_mutex);
  readers.push_back(std::make_unique<LogReader>(log, w[4]));
  return kOk;
}

bool is_logcat(const std::vector<std::string>& w) {
  return w.size() == 6 && w[0] == "logcat" && w[1] == "-v" && w[2] == "threadtime" &&
         w[3] == "-f" && w[5] == "&";
}

}  // namespace

int shell(const char* command) {
  if (command == nullptr) return status(kOk);  // system(NULL): a shell is there
  std::string line(command);
  for (char& c : line) {
    // Line breaks become spaces so that the record stays one line. The words after a break then
    // count as further words of the same command.
    if (c == '\n' || c == '\r') c = ' ';
  }
  // Recorded before anything is carried out, so commands that fail or are not recognised are in
  // the record too.
  record_side_effect("shell", line);

  const std::vector<std::string> w = words(line);
  if (w.empty()) return status(kOk);
  if (w.size() == 1 && w[0] == "sync") return status(run_sync());
  if (w[0] == "chmod") return status(run_chmod(w));
  if (w[0] == "rm") return status(run_rm(w));
  // Other uses of echo, such as one without a redirection, fall through to the end and succeed as
  // merely recorded.
  if (w[0] == "echo" && w.size() == 4 && w[2] == ">") return status(run_echo(w));
  if (is_logcat(w)) return status(run_logcat(w));
  return status(kOk);
}

}  // namespace platform
