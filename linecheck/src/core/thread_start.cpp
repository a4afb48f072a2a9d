/*
 * Thread creation that fails, whether by a caught std::system_error or by the code pthread_create
 * returns, ends in one shared step that puts the error in errno, logs it and gives false.
 */
#include "core/thread_start.h"

#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>

#include "core/log.h"

namespace linecheck {

namespace {

bool failed(int error, const char* who, const char* name) {
  errno = error;
  factory_log("%s: mmitest create %s thread failed.[%d][%s][%d]\n", who, name, error,
              std::strerror(error), __LINE__);
  return false;
}

}  // namespace

bool start_thread(std::thread& thread, std::function<void()> body, const char* who,
                  const char* name) {
  try {
    // Assigning to a std::thread that is still joinable ends the program through std::terminate,
    // so the caller must pass an empty or already joined one.
    thread = std::thread(std::move(body));
    return true;
  } catch (const std::system_error& e) {
    return failed(e.code().value(), who, name);
  }
}

bool start_detached(std::function<void()> body, const char* who, const char* name) {
  std::thread thread;
  if (!start_thread(thread, std::move(body), who, name)) return false;
  thread.detach();
  return true;
}

bool start_pthread(pthread_t* thread, void* (*body)(void*), void* arg, const char* who,
                   const char* name) {
  const int error = pthread_create(thread, nullptr, body, arg);
  return error == 0 || failed(error, who, name);
}

}  // namespace linecheck
