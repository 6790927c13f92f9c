#pragma once
// The background writer of the run's log file: a bounded, lossy queue of lines in front of one
// thread that appends them in order. An emitting thread never waits for the file: a line that
// finds the queue full is dropped.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include "common/fd.h"
#include "common/result.h"

namespace tessel::startup {

inline constexpr size_t kLogQueueLines = 128'000;

struct LogWriterTimeouts {
  std::chrono::milliseconds post_stop{100};  // waiting for room to post the stop request
  std::chrono::milliseconds drain{1000};     // waiting for the thread to write what is queued
};

class LogWriter {
 public:
  using Timeouts = LogWriterTimeouts;

  // Starts the thread; the error is the reason it could not be started.
  static common::Result<std::unique_ptr<LogWriter>, std::string> start(common::UniqueFd file,
                                                                       size_t capacity = kLogQueueLines,
                                                                       Timeouts timeouts = {});
  ~LogWriter();  // stop()
  LogWriter(const LogWriter&) = delete;
  LogWriter& operator=(const LogWriter&) = delete;

  // False when the line was dropped (queue full, or the writer stopped).
  bool push(std::string line);

  // Waits up to `limit` until every queued line is written; false when time ran out.
  bool flush(std::chrono::milliseconds limit);

  // Posts the stop request and waits for the thread to write what is queued and end. Posting
  // waits while the queue is full; when no room came in time, the stop is reported on standard
  // output and the lines still queued are given up. Safe to call twice.
  void stop();

  // The file's descriptor, for a crash report written where no thread can be waited for.
  int fd() const;

 private:
  struct State;
  explicit LogWriter(std::shared_ptr<State> state, Timeouts timeouts);
  std::shared_ptr<State> state_;
  Timeouts timeouts_;
};

}  // namespace tessel::startup
