// The multiplexer's OS layer: logging, memory, tasks, sleeping, waiting on descriptors,
// semaphores, the termination signals, the time of day and files. Operations return 1 for
// success and 0 for failure, or an object that is null on failure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>

constexpr int OSAL_FD_MAX = 1024;
constexpr uint32_t OSAL_WAIT_FOREVER = 0xFFFFFFFFu;

// Open flags of the layer.
constexpr int OSAL_OPEN_CREATE = 1;
constexpr int OSAL_OPEN_APPEND = 2;
constexpr int OSAL_OPEN_READ = 4;
constexpr int OSAL_OPEN_WRITE_ONLY = 8;
constexpr int OSAL_OPEN_READ_WRITE = 16;
constexpr int OSAL_OPEN_TRUNCATE = 32;
constexpr int OSAL_OPEN_NON_BLOCKING = 64;

constexpr int OSAL_FILE_NOT_OPEN = -1;

using OSAL_TaskEntry = void* (*)(void* user);

struct OSAL_TaskRec;  // opaque: owned by the layer
struct OSAL_SemRec;

struct OSAL_FdSet {
  uint32_t bits[OSAL_FD_MAX / 32];
};

struct OSAL_TimeVal {
  long sec;
  long usec;
};

struct OSAL_FileHandle {
  int fd = OSAL_FILE_NOT_OPEN;
  // Set by the first write that finds fd is not a socket: later writes go straight to write()
  // instead of trying the socket call that keeps a vanished peer from raising SIGPIPE.
  bool not_socket = false;
};

// Logging and memory.
int OSAL_log(const char* format, ...) __attribute__((format(printf, 1, 2)));
void* OSAL_memCalloc(size_t count, size_t size);
int OSAL_memFree(void* block);
void* OSAL_memSet(void* block, int byte, size_t length);
void OSAL_strCopy(char* destination, const char* source);
void OSAL_strCopyN(char* destination, const char* source, int size);

// Tasks and time.
OSAL_TaskRec* OSAL_taskStart(const char* name, int priority, int stack_size, OSAL_TaskEntry entry,
                             void* user);
int OSAL_taskFree(OSAL_TaskRec* task);
int OSAL_sleepMs(uint32_t milliseconds);
int OSAL_timeNow(OSAL_TimeVal* now);

// Waiting on descriptors.
int OSAL_fdZero(OSAL_FdSet* set);
int OSAL_fdSet(int fd, OSAL_FdSet* set);
int OSAL_fdIsSet(int fd, const OSAL_FdSet* set, int* is_set);
int OSAL_waitReadable(OSAL_FdSet* read_set, OSAL_FdSet* write_set, const OSAL_TimeVal* timeout,
                      int* timed_out);

// Semaphores and the termination signals.
OSAL_SemRec* OSAL_semNew(unsigned initial_count);
int OSAL_semDelete(OSAL_SemRec* sem);
int OSAL_semWait(OSAL_SemRec* sem, uint32_t milliseconds);
int OSAL_semPost(OSAL_SemRec* sem);
// The absolute deadline of a wait of ms milliseconds that starts at now.
void OSAL_semDeadline(const OSAL_TimeVal& now, uint32_t milliseconds, timespec* deadline);
int OSAL_signalInit();
void OSAL_signalPost(int signal_number);
int OSAL_signalWait();
int OSAL_signalFree();

// Files. A read or write that fails leaves errno as the platform set it (EAGAIN: a
// non-blocking descriptor cannot take or give anything now).
int OSAL_fileOpen(OSAL_FileHandle* handle, const char* path, int flags, int permissions);
int OSAL_fileClose(OSAL_FileHandle* handle);
int OSAL_fileRead(OSAL_FileHandle* handle, void* buffer, int* length);
int OSAL_fileWrite(OSAL_FileHandle* handle, const void* data, int* length);
int OSAL_fifoMake(const char* path);
int OSAL_fileRemove(const char* path);
