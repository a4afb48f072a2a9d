// The daemon's one result type: a value, or the error that kept it from being made.
#pragma once

#include <optional>
#include <utility>

namespace updater {

template <typename T, typename E>
class Result {
 public:
  Result(T value) : value_(std::move(value)) {}
  Result(E error) : error_(std::move(error)) {}

  bool ok() const { return value_.has_value(); }
  explicit operator bool() const { return ok(); }
  T& operator*() { return *value_; }
  const T& operator*() const { return *value_; }
  T* operator->() { return &*value_; }
  const T* operator->() const { return &*value_; }
  const E& error() const { return error_; }

 private:
  std::optional<T> value_;
  E error_{};
};

// The value of a step that succeeds with nothing to give back.
struct Done {};

}  // namespace updater
