/*
 * Starts a program with its three standard streams on pipes, collects its output on two threads
 * and reports how it ended. The constructor returns once exec has succeeded and throws if the
 * program can't be started. From then on the reader threads append to out_ and err_ under mutex_,
 * while reap() is the one place that records the exit status after a successful start. Shutdown
 * follows a fixed order: the child is reaped, stdin is closed, and the readers are joined at end
 * of file. run_program() wraps the whole sequence in one call.
 */
#include "htest/process.h"

#include "base/file_io.h"
#include "base/retry_eintr.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/prctl.h>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace htest {

namespace {

std::vector<std::string> merged_environment(const std::vector<std::string>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  for (const auto& entry : extra) {
    // Entries have the form KEY=value. The key keeps its '=', so "PATH=" doesn't match
    // "PATHEXT=...". Matching inherited entries are removed, and of two extras with the same key
    // the later one wins.
    const std::string key = entry.substr(0, entry.find('=') + 1);
    std::erase_if(env, [&](const std::string& e) { return e.compare(0, key.size(), key) == 0; });
    env.push_back(entry);
  }
  return env;
}

// The result points into the strings, so they must stay alive and unchanged until execve(). The
// null at the end is the terminator exec expects.
std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> p;
  for (auto& s : strings) p.push_back(s.data());
  p.push_back(nullptr);
  return p;
}

void drain(int fd, std::mutex& mutex, std::string& into) {
  char buf[4096];
  for (;;) {
    const ssize_t n = base::retry_eintr([&] { return read(fd, buf, sizeof(buf)); });
    // Stops at end of file, which comes when the last holder of the pipe's write end closes it, or
    // on an error.
    if (n <= 0) break;
    // Locked per chunk, not across the read, so out() and err() can show partial output while the
    // child runs.
    std::lock_guard lock(mutex);
    into.append(buf, static_cast<size_t>(n));
  }
  close(fd);
}

// The program's path: as given when it holds a '/', else the first executable of that name on
// PATH ("" when there is none).
std::string find_program(const std::string& program) {
  if (program.find('/') != std::string::npos) return program;
  const char* path = std::getenv("PATH");
  std::string dirs = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
  size_t start = 0;
  // The <= lets an empty last entry be tried too: "/bin:" tests /bin first and then the current
  // directory, which is what an empty entry means.
  while (start <= dirs.size()) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    std::string dir = dirs.substr(start, end - start);
    const std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + program;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return {};
}

}  // namespace

ChildProcess::ChildProcess(const std::string& program, const std::vector<std::string>& args,
                           const std::vector<std::string>& env) {
  // A child that dies before reading its input must fail the write, not kill the test.
  std::signal(SIGPIPE, SIG_IGN);
  int in[2], out[2], err[2];
  // Close-on-exec keeps the parent's pipe ends out of the child; a copy of stdin's write end there
  // would prevent end of file. The dup2() targets don't inherit the flag and stay open.
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  // Arguments, environment and path are prepared before the fork, because allocating memory in the
  // child isn't async-signal-safe.
  std::vector<std::string> argv_strings{program};
  argv_strings.insert(argv_strings.end(), args.begin(), args.end());
  std::vector<std::string> env_strings = merged_environment(env);
  auto argv = pointers(argv_strings);
  auto envp = pointers(env_strings);
  const std::string path = find_program(program);
  // Carries exec's errno back to the parent. A successful exec closes the write end, so the parent
  // reads nothing; a failed one writes the number first.
  int status_pipe[2];
  if (path.empty() || pipe2(status_pipe, O_CLOEXEC) != 0) {
    for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) close(fd);
    throw std::runtime_error("cannot start " + program + ": " + std::strerror(ENOENT));
  }
  const pid_t parent = getpid();
  pid_ = fork();
  if (pid_ == 0) {
    // Only async-signal-safe calls from here on. The child dies with the test process, even
    // when that crashes, so no daemon a test started outlives it.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent died before prctl() took effect, no death signal will come; the changed parent
    // pid reveals that.
    if (getppid() != parent) _exit(127);
    dup2(in[0], STDIN_FILENO);
    dup2(out[1], STDOUT_FILENO);
    dup2(err[1], STDERR_FILENO);
    execve(path.c_str(), argv.data(), envp.data());
    const int error = errno;
    (void)!write(status_pipe[1], &error, sizeof error);
    _exit(127);
  }
  const int fork_error = pid_ < 0 ? errno : 0;
  // The parent's own write end must go before the read below, or that read wouldn't see end of
  // file after a successful exec.
  close(status_pipe[1]);
  int exec_error = fork_error;
  if (pid_ > 0 && read(status_pipe[0], &exec_error, sizeof exec_error) != sizeof exec_error) {
    exec_error = 0;  // closed by a successful exec
  }
  close(status_pipe[0]);
  close(in[0]);
  close(out[1]);
  close(err[1]);
  if (exec_error != 0) {
    // The child has already failed, so this collects it and leaves no zombie. No reader thread
    // exists yet, so the remaining pipe ends are closed here.
    if (pid_ > 0) waitpid(pid_, nullptr, 0);
    close(in[1]);
    close(out[0]);
    close(err[0]);
    throw std::runtime_error("cannot start " + program + ": " + std::strerror(exec_error));
  }
  stdin_fd_ = in[1];
  // Each stream gets its own thread, so a child that fills one pipe can't stall while the other is
  // being read.
  out_reader_ = std::thread(drain, out[0], std::ref(mutex_), std::ref(out_));
  err_reader_ = std::thread(drain, err[0], std::ref(mutex_), std::ref(err_));
}

ChildProcess::~ChildProcess() {
  if (!reaped_) {
    // The child must be dead before the joins below, since its open output pipes would keep the
    // readers waiting.
    kill(pid_, SIGKILL);
    reap(true);
  }
  close_stdin();
  if (out_reader_.joinable()) out_reader_.join();
  if (err_reader_.joinable()) err_reader_.join();
}

void ChildProcess::write_stdin(const std::string& data) {
  // A child that stops reading early is not an error of the test's: what it left is dropped.
  if (stdin_fd_ >= 0) base::write_fully(stdin_fd_, data);
}

void ChildProcess::close_stdin() {
  if (stdin_fd_ >= 0) close(stdin_fd_);
  stdin_fd_ = -1;
}

void ChildProcess::send_signal(int sig) {
  // After reaping, the pid may belong to another process, so nothing is sent.
  if (!reaped_) kill(pid_, sig);
}

void ChildProcess::reap(bool block) {
  if (reaped_) return;
  int status = 0;
  // The kernel hands out the status once, so it is stored. Without blocking, waitpid() returns 0
  // for a live child and reaped_ stays false.
  const pid_t r = base::retry_eintr([&] { return waitpid(pid_, &status, block ? 0 : WNOHANG); });
  if (r == pid_) {
    reaped_ = true;
    status_ = status;
  }
}

bool ChildProcess::running() {
  reap(false);
  return !reaped_;
}

std::string ChildProcess::out() const {
  std::lock_guard lock(mutex_);
  return out_;
}

std::string ChildProcess::err() const {
  std::lock_guard lock(mutex_);
  return err_;
}

bool ChildProcess::wait_for_out(const std::string& text, std::chrono::milliseconds timeout) const {
  // Searches everything written since the start, so text that appeared before the call counts as
  // well.
  return eventually([&] { return out().find(text) != std::string::npos; }, timeout);
}

bool ChildProcess::wait_for_err(const std::string& text, std::chrono::milliseconds timeout) const {
  return eventually([&] { return err().find(text) != std::string::npos; }, timeout);
}

ProcessResult ChildProcess::wait(std::chrono::milliseconds timeout) {
  ProcessResult result;
  if (!eventually([&] { return !running(); }, timeout)) {
    result.timed_out = true;
    kill(pid_, SIGKILL);
    reap(true);
  }
  close_stdin();
  // Joining before the output is copied ensures that the result holds the last bytes.
  if (out_reader_.joinable()) out_reader_.join();
  if (err_reader_.joinable()) err_reader_.join();
  if (WIFEXITED(status_)) result.exit_code = WEXITSTATUS(status_);
  if (WIFSIGNALED(status_)) result.term_signal = WTERMSIG(status_);
  result.out = out();
  result.err = err();
  return result;
}

ProcessResult run_program(const std::string& program, const std::vector<std::string>& args,
                          const std::vector<std::string>& env, std::chrono::milliseconds timeout,
                          const std::string& stdin_text) {
  ChildProcess child(program, args, env);
  // The whole text is written before wait() starts its clock, so the timeout doesn't cover this
  // step.
  child.write_stdin(stdin_text);
  child.close_stdin();
  return child.wait(timeout);
}

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (condition()) return true;
    // Tests once more at the deadline, in case the condition came true just after the first test.
    // Even a zero timeout tests it.
    if (std::chrono::steady_clock::now() >= deadline) return condition();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace htest
