/*
 * Pins the behaviour of the OSAL wrappers for strings, memory, descriptor waits, semaphores,
 * signals, files and threads against the real system calls. In the calls that report a status, 1
 * means done and 0 means refused or failed, and finer results such as a timeout, a bit or a byte
 * count come back through pointers. The tests share no objects, but signal handling and the umask
 * belong to the whole process, so the tests that change them put them back. The thread tests watch
 * a probe that the started thread updates.
 */
#include "os/osal.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include "htest/handset_root.h"
#include "htest/log_capture.h"
#include "htest/process.h"

namespace {

// The size counts the terminator: size 4 with "abcd" keeps "abc", and size 1 leaves room for the
// terminator alone.
TEST(OsalStrings, CopyNCutsAndTerminates) {
  struct Case {
    int size;
    std::string source;
    std::string expected;
  };
  const std::string forty(40, 'n');
  const Case cases[] = {
      {1, "abc", ""}, {32, forty, forty.substr(0, 31)}, {10, "short", "short"}, {4, "abcd", "abc"}};
  for (const Case& c : cases) {
    char out[64];
    // Filling with a visible character makes a missing terminator show, because the string would
    // then run on into the x's.
    memset(out, 'x', sizeof out);
    OSAL_strCopyN(out, c.source.c_str(), c.size);
    EXPECT_EQ(std::string(out), c.expected) << c.size;
  }
  char untouched[4] = "abc";
  // With size 0 there is no room even for a terminator, so the destination must keep all its
  // bytes.
  OSAL_strCopyN(untouched, "zzz", 0);
  EXPECT_STREQ(untouched, "abc");
}

TEST(OsalMemory, CallocFreeAndSet) {
  auto* block = static_cast<unsigned char*>(OSAL_memCalloc(4, 8));
  ASSERT_NE(block, nullptr);
  for (int i = 0; i < 32; ++i) EXPECT_EQ(block[i], 0);
  EXPECT_EQ(OSAL_memSet(block, 0xAB, 32), block);
  EXPECT_EQ(block[31], 0xAB);
  EXPECT_EQ(OSAL_memFree(block), 1);
  EXPECT_EQ(OSAL_memFree(nullptr), 0);
}

TEST(OsalWait, DescriptorSetBits) {
  OSAL_FdSet set;
  // Starting from all ones proves that the zeroing clears the set; the clear bit 32 below depends
  // on it.
  memset(&set, 0xFF, sizeof set);
  EXPECT_EQ(OSAL_fdZero(&set), 1);
  EXPECT_EQ(OSAL_fdSet(33, &set), 1);
  // Descriptor 33 is bit 1 of the second 32-bit word (33 = 32 + 1), hence the value 2.
  EXPECT_EQ(set.bits[1], 2u);
  EXPECT_EQ(OSAL_fdSet(1024, &set), 0);  // cannot be waited on
  int flag = -1;
  EXPECT_EQ(OSAL_fdIsSet(33, &set, &flag), 1);
  EXPECT_EQ(flag, 1);
  // The return value says that the query worked, and the flag holds the answer: 32 shares a word
  // with 33 but is not set.
  EXPECT_EQ(OSAL_fdIsSet(32, &set, &flag), 1);
  EXPECT_EQ(flag, 0);
}

TEST(OsalWait, ReadyTimeoutAndError) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  OSAL_FdSet set;
  OSAL_fdZero(&set);
  OSAL_fdSet(fds[0], &set);
  const OSAL_TimeVal limit{0, 20000};
  int timed_out = -1;
  EXPECT_EQ(OSAL_waitReadable(&set, nullptr, &limit, &timed_out), 1);
  EXPECT_EQ(timed_out, 1);
  EXPECT_EQ(limit.usec, 20000);  // the caller's value is kept

  ASSERT_EQ(write(fds[1], "x", 1), 1);
  // The wait writes its result into the set, so the set is filled again before each wait.
  OSAL_fdZero(&set);
  OSAL_fdSet(fds[0], &set);
  OSAL_fdSet(fds[1], &set);  // never readable: its bit is cleared
  EXPECT_EQ(OSAL_waitReadable(&set, nullptr, nullptr, &timed_out), 1);
  EXPECT_EQ(timed_out, 0);
  int flag = 0;
  OSAL_fdIsSet(fds[0], &set, &flag);
  EXPECT_EQ(flag, 1);
  OSAL_fdIsSet(fds[1], &set, &flag);
  EXPECT_EQ(flag, 0);
  close(fds[0]);
  close(fds[1]);

  OSAL_fdZero(&set);
  OSAL_fdSet(fds[0], &set);  // closed now
  // A failed wait returns 0, which keeps it apart from a timeout: that returns 1 with timed_out
  // set.
  EXPECT_EQ(OSAL_waitReadable(&set, nullptr, &limit, &timed_out), 0);
}

// The deadline is now plus the milliseconds, with whole seconds carried so that nsec stays below
// 1000000000. For {100, 999999} and 999 ms, 999999 + 999000 = 1998999 microseconds, which gives
// 101 s and 998999000 ns. The first row lands exactly on the second and must give nsec 0.
TEST(OsalSemaphore, DeadlineArithmetic) {
  struct Case {
    OSAL_TimeVal now;
    uint32_t ms;
    long sec, nsec;
  };
  const Case cases[] = {
      {{100, 500000}, 500, 101, 0},         {{100, 0}, 1500, 101, 500000000},
      {{100, 999999}, 999, 101, 998999000}, {{100, 250000}, 2250, 102, 500000000},
      {{100, 1}, 1, 100, 1001000},
  };
  for (const Case& c : cases) {
    timespec deadline{};
    OSAL_semDeadline(c.now, c.ms, &deadline);
    EXPECT_EQ(deadline.tv_sec, c.sec) << c.ms;
    EXPECT_EQ(deadline.tv_nsec, c.nsec) << c.ms;
  }
}

// One semaphore serves all rows, so each row has to take what it posts; a post left over would let
// the next row's empty wait succeed.
TEST(OsalSemaphore, WaitPostAndDelete) {
  OSAL_SemRec* sem = OSAL_semNew(0);
  ASSERT_NE(sem, nullptr);
  struct Case {
    unsigned posts;
    uint32_t ms;
    int result;
  };
  const Case cases[] = {
      {0, 0, 0},                  // try, nothing there
      {1, 0, 1},                  // try, taken
      {0, 30, 0},                 // deadline passes
      {1, 30, 1},                 // taken before the deadline
      {1, OSAL_WAIT_FOREVER, 1},  // indefinite wait, already posted
  };
  for (const Case& c : cases) {
    for (unsigned i = 0; i < c.posts; ++i) EXPECT_EQ(OSAL_semPost(sem), 1);
    EXPECT_EQ(OSAL_semWait(sem, c.ms), c.result) << c.ms;
  }
  EXPECT_EQ(OSAL_semWait(nullptr, 0), 0);
  EXPECT_EQ(OSAL_semPost(nullptr), 0);
  EXPECT_EQ(OSAL_semDelete(sem), 1);
  EXPECT_EQ(OSAL_semDelete(nullptr), 0);
}

// The handlers must be in place before the first raise, since the default action of SIGTERM ends
// the test process. Each signal is raised before the wait, so the wait has to remember an earlier
// signal. After the free, a wait returns 0 instead of blocking.
TEST(OsalSignal, InitOnceWaitAndFree) {
  ASSERT_EQ(OSAL_signalInit(), 1);
  EXPECT_EQ(OSAL_signalInit(), 0);  // the first set-up stays
  raise(SIGTERM);
  EXPECT_EQ(OSAL_signalWait(), 1);
  raise(SIGINT);
  EXPECT_EQ(OSAL_signalWait(), 1);
  EXPECT_EQ(OSAL_signalFree(), 1);
  EXPECT_EQ(OSAL_signalFree(), 0);
  EXPECT_EQ(OSAL_signalWait(), 0);
  signal(SIGINT, SIG_DFL);
  signal(SIGTERM, SIG_DFL);
}

class OsalFiles : public htest::HandsetTest {};

TEST_F(OsalFiles, OpenFlagsReadWriteFifoAndRemove) {
  const std::string path = root.path("/file");
  OSAL_FileHandle handle{OSAL_FILE_NOT_OPEN};
  EXPECT_EQ(OSAL_fileOpen(&handle, path.c_str(), OSAL_OPEN_READ_WRITE, 0), 0);  // no create
  EXPECT_EQ(handle.fd, OSAL_FILE_NOT_OPEN);
  EXPECT_EQ(OSAL_fileOpen(nullptr, path.c_str(), OSAL_OPEN_READ_WRITE, 0), 0);

  root.write_file("/file", "old contents");
  // The truncation matters because the old text is longer: without it the file would read
  // "helloontents".
  const int create_write_truncate = OSAL_OPEN_CREATE | OSAL_OPEN_WRITE_ONLY | OSAL_OPEN_TRUNCATE;
  ASSERT_EQ(OSAL_fileOpen(&handle, path.c_str(), create_write_truncate, 0600), 1);
  // The length goes in as the bytes wanted and comes out as the bytes moved; a failed call leaves
  // it as it was.
  int length = 5;
  EXPECT_EQ(OSAL_fileWrite(&handle, "hello", &length), 1);
  EXPECT_EQ(length, 5);
  char buffer[16];
  length = sizeof buffer;
  EXPECT_EQ(OSAL_fileRead(&handle, buffer, &length), 0);  // write only
  EXPECT_EQ(length, 16);
  EXPECT_EQ(OSAL_fileClose(&handle), 1);
  EXPECT_EQ(handle.fd, OSAL_FILE_NOT_OPEN);
  EXPECT_EQ(OSAL_fileClose(&handle), 0);
  EXPECT_EQ(root.read_file("/file"), "hello");

  ASSERT_EQ(OSAL_fileOpen(&handle, path.c_str(), OSAL_OPEN_READ, 0), 1);
  length = sizeof buffer;
  EXPECT_EQ(OSAL_fileRead(&handle, buffer, &length), 1);
  EXPECT_EQ(std::string(buffer, length), "hello");
  // The previous read left 5 here, so the capacity is set again.
  length = sizeof buffer;
  EXPECT_EQ(OSAL_fileRead(&handle, buffer, &length), 1);
  EXPECT_EQ(length, 0);  // end of file
  OSAL_fileClose(&handle);

  const std::string fifo = root.path("/fifo");
  // A fixed umask makes the expected mode 0755 independent of the environment.
  const mode_t mask = umask(022);
  EXPECT_EQ(OSAL_fifoMake(fifo.c_str()), 1);
  umask(mask);
  EXPECT_EQ(OSAL_fifoMake(fifo.c_str()), 0);  // exists
  struct stat st {};
  ASSERT_EQ(stat(fifo.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  EXPECT_EQ(OSAL_fileRemove(fifo.c_str()), 1);
  EXPECT_EQ(OSAL_fileRemove(fifo.c_str()), 0);
}

// Shared between the test and the started thread, hence the atomics. It lives on the test's stack
// and must outlast the thread's last use of it.
struct TaskProbe {
  std::atomic<int> calls{0};
  std::atomic<bool> release{false};
};

void* probe_entry(void* user) {
  auto* probe = static_cast<TaskProbe*>(user);
  while (!probe->release.load()) usleep(1000);
  // The last access to the probe: once a test sees the count, the probe may go out of scope.
  probe->calls.fetch_add(1);
  return nullptr;
}

TEST(OsalTask, StartRunsTheEntryAndLogsThePolicy) {
  htest::LogCapture log;
  TaskProbe probe;
  // Released in advance, so that the entry runs straight through in this test.
  probe.release = true;
  // Without a name or an entry no thread may start; the later wait for a count of exactly 1 would
  // also show a stray run.
  EXPECT_EQ(OSAL_taskStart(nullptr, 0, 4096, probe_entry, &probe), nullptr);
  EXPECT_EQ(OSAL_taskStart("x", 0, 4096, nullptr, &probe), nullptr);

  OSAL_TaskRec* normal = OSAL_taskStart("normal_task", 0, 4096, probe_entry, &probe);
  ASSERT_NE(normal, nullptr);
  ASSERT_TRUE(htest::eventually([&] { return probe.calls.load() == 1; }));
  EXPECT_EQ(log.records().size(), 0u);  // the normal policy logs nothing
  EXPECT_EQ(OSAL_taskFree(normal), 1);
  EXPECT_EQ(OSAL_taskFree(nullptr), 0);

  // A name of 40 characters is cut to 31; priority 99 asks for the real-time FIFO policy.
  const std::string name(40, 'r');
  OSAL_TaskRec* realtime = OSAL_taskStart(name.c_str(), 99, 4096, probe_entry, &probe);
  ASSERT_NE(realtime, nullptr);
  ASSERT_TRUE(htest::eventually([&] { return probe.calls.load() == 2; }));
  const auto records = log.records();
  ASSERT_EQ(records.size(), 1u);
  const std::string& text = records[0].text;
  EXPECT_EQ(records[0].prio, 6);
  EXPECT_EQ(records[0].tag, "ORW");
  // Only the text up to the bracket is pinned, not what stands inside it. Both outcomes pass,
  // because real-time scheduling depends on the privileges of the test run.
  const std::string cut = name.substr(0, 31) + "(";
  const bool granted = text.rfind("Task " + cut, 0) == 0 && text.ends_with(") is a real time task");
  const bool refused = text.rfind("Warning! task priority not set for task " + cut, 0) == 0 &&
                       text.ends_with(") (run as root?)");
  EXPECT_TRUE(granted || refused) << text;
  EXPECT_EQ(OSAL_taskFree(realtime), 1);
}

// The probe holds the thread inside its entry while the record is freed, so the free is certain to
// come before the thread's end. The record must stay usable until then.
TEST(OsalTask, FreeWhileRunningLeavesTheRecordToTheThread) {
  TaskProbe probe;
  OSAL_TaskRec* task = OSAL_taskStart("busy", 0, 4096, probe_entry, &probe);
  ASSERT_NE(task, nullptr);
  EXPECT_EQ(OSAL_taskFree(task), 1);  // still running
  probe.release = true;
  EXPECT_TRUE(htest::eventually([&] { return probe.calls.load() == 1; }));
  usleep(20000);  // the thread ends and releases the record; the sanitizer checks the rest
}

}  // namespace
