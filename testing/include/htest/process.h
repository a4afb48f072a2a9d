// Runs a built program as a child process: arguments, added environment, standard input,
// collected standard output and error, exit status, a time limit. Only the process started
// here is ever signalled, by its own process id.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <sys/types.h>
#include <thread>
#include <vector>

namespace htest {

struct ProcessResult {
  int exit_code = -1;    // the exit status, or -1 when a signal ended the process
  int term_signal = 0;   // the signal that ended it, or 0
  bool timed_out = false;
  std::string out;
  std::string err;
};

class ChildProcess {
 public:
  // Starts program with args (argv[0] is the program). A program named without a '/' is
  // looked up on PATH, as a shell would. Each env entry "KEY=VALUE" is added to,
  // or replaces a variable of, this process's environment.
  ChildProcess(const std::string& program, const std::vector<std::string>& args,
               const std::vector<std::string>& env = {});
  // Kills the child (SIGKILL) when it still runs, and reaps it.
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  void write_stdin(const std::string& data);
  void close_stdin();
  void send_signal(int sig);
  bool running();

  // Output collected so far.
  std::string out() const;
  std::string err() const;
  // Waits until the child's standard output (or error) holds text, or the time is up.
  bool wait_for_out(const std::string& text, std::chrono::milliseconds timeout) const;
  bool wait_for_err(const std::string& text, std::chrono::milliseconds timeout) const;

  // Waits for the child to end; when the time is up it is killed and timed_out is set.
  ProcessResult wait(std::chrono::milliseconds timeout);

 private:
  void reap(bool block);

  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  bool reaped_ = false;
  int status_ = 0;
  mutable std::mutex mutex_;
  std::string out_, err_;
  std::thread out_reader_, err_reader_;
};

// Starts a program, gives it stdin_text (then end of file) and waits for it.
ProcessResult run_program(const std::string& program, const std::vector<std::string>& args,
                          const std::vector<std::string>& env = {},
                          std::chrono::milliseconds timeout = std::chrono::seconds(30),
                          const std::string& stdin_text = {});

// Polls the condition every 5 ms until it holds or the time is up; returns its last value.
bool eventually(const std::function<bool()>& condition,
                std::chrono::milliseconds timeout = std::chrono::seconds(10));

}  // namespace htest
