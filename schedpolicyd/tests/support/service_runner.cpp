/*
 * Runs the daemon as a child process and the python client against it, then splits reply lines
 * into fields; start_service() comes first, because service_pid() reads through the child it
 * creates.
 */
#include "service_runner.h"

#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <sstream>
#include <thread>

namespace schedpolicyd_test {

void ServiceTest::start_service() {
  service_ =
      std::make_unique<htest::ChildProcess>(SCHEDPOLICYD_PROGRAM, std::vector<std::string>{});
  // The last record must end in this child's own pid, so one left by an earlier start does not end
  // the wait.
  ASSERT_TRUE(htest::eventually([&] {
    const auto lines = root.records("service_manager");
    return !lines.empty() && lines.back().ends_with(" pid=" + std::to_string(service_->pid()));
  })) << service_->err();
}

std::vector<std::string> ServiceTest::client(const std::vector<std::string>& args) {
  std::vector<std::string> argv{BINDER_CLIENT, socket_path()};
  argv.insert(argv.end(), args.begin(), args.end());
  const htest::ProcessResult r = htest::run_program(PYTHON3, argv);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  std::vector<std::string> lines;
  std::istringstream in(r.out);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::map<std::string, std::string> ServiceTest::fields(const std::string& line) {
  std::map<std::string, std::string> out;
  std::istringstream in(line);
  for (std::string word; in >> word;) {
    // Splits at the first '=': "a=b=c" gives a the value "b=c". A repeated key keeps its last
    // value.
    const size_t eq = word.find('=');
    if (eq != std::string::npos) out[word.substr(0, eq)] = word.substr(eq + 1);
  }
  return out;
}

bool can_set_uid_and_raise() {
  if (geteuid() != 0) return false;
  bool raised = false;
  // Pid 0 means the calling thread, so a trial in its own thread leaves the caller's policy alone.
  std::thread probe([&] {
    sched_param p{};
    p.sched_priority = 1;
    raised = sched_setscheduler(0, SCHED_FIFO, &p) == 0;
    p.sched_priority = 0;
    sched_setscheduler(0, SCHED_OTHER, &p);
  });
  probe.join();
  return raised;
}

}  // namespace schedpolicyd_test
