#pragma once
// A process-wide value that is set at most once: the first setting wins and later attempts
// leave it unchanged. Reading before any setting gives nothing.

#include <mutex>
#include <optional>
#include <utility>

namespace tessel::metrics {

template <class T>
class SetOnce {
 public:
  // True when this call set the value.
  bool set(T value) {
    std::lock_guard lock(mutex_);
    if (value_) return false;
    value_ = std::move(value);
    return true;
  }

  std::optional<T> get() const {
    std::lock_guard lock(mutex_);
    return value_;
  }

 private:
  mutable std::mutex mutex_;
  std::optional<T> value_;
};

}  // namespace tessel::metrics
