/*
 * Writes log lines to a file on a thread of its own, so that callers do not wait for the disk.
 * push() puts a line in a bounded queue, run() takes the whole queue at once and writes it
 * unlocked, and flush() and stop() wait on the same condition variable for progress. The State is
 * shared with the thread, which lets stop() leave a stuck thread behind.
 */
#include "tessel/cli/startup/log_writer.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <future>
#include <system_error>
#include <thread>

namespace tessel::startup {

struct LogWriter::State {
  common::UniqueFd file;
  size_t capacity = kLogQueueLines;

  std::mutex mutex;
  // Writer, flush() and stop() all wait here on different conditions, so notify_all is needed:
  // notify_one could wake the wrong one.
  std::condition_variable changed;  // lines queued, written, or a stop posted
  std::deque<std::string> queue;
  // Without it flush() would see the emptied queue and report success while the batch is still
  // being written.
  bool writing = false;  // the thread holds lines taken off the queue
  bool stop = false;     // write what is queued, then end
  bool abandon = false;  // end without writing the rest
  std::thread thread;
  std::promise<void> ended;

  void write_all(const std::string& line) {
    const char* data = line.data();
    size_t left = line.size();
    while (left > 0) {
      const ssize_t n = ::write(file.get(), data, left);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;  // a failed line is given up; the next one is tried
      data += n;
      left -= static_cast<size_t>(n);
    }
  }

  void run() {
    std::unique_lock lock(mutex);
    while (true) {
      changed.wait(lock, [&] { return !queue.empty() || stop; });
      // `abandon` is checked between batches only; a batch already taken is still written out.
      if (abandon || (stop && queue.empty())) break;
      std::deque<std::string> batch;
      batch.swap(queue);
      writing = true;
      lock.unlock();
      for (const auto& line : batch) write_all(line);
      lock.lock();
      writing = false;
      changed.notify_all();
    }
    lock.unlock();
    ::fsync(file.get());
    // Comes after the fsync, so when stop() sees the future ready, the sync attempt is over.
    ended.set_value();
  }
};

LogWriter::LogWriter(std::shared_ptr<State> state, Timeouts timeouts)
    : state_(std::move(state)), timeouts_(timeouts) {}

common::Result<std::unique_ptr<LogWriter>, std::string> LogWriter::start(common::UniqueFd file,
                                                                         size_t capacity, Timeouts timeouts) {
  auto state = std::make_shared<State>();
  state->file = std::move(file);
  state->capacity = capacity;
  try {
    // The lambda holds its own reference, so the State outlives the LogWriter if the thread is
    // detached.
    state->thread = std::thread([state] { state->run(); });
  } catch (const std::system_error& e) {
    return common::fail(std::string("failed to spawn log writer thread: ") + e.what());
  }
  return std::unique_ptr<LogWriter>(new LogWriter(std::move(state), timeouts));
}

LogWriter::~LogWriter() { stop(); }

bool LogWriter::push(std::string line) {
  {
    std::lock_guard lock(state_->mutex);
    // A full queue rejects the line at once instead of blocking. Capacity counts queued lines
    // only, not those in the current batch.
    if (state_->stop || state_->queue.size() >= state_->capacity) return false;
    state_->queue.push_back(std::move(line));
  }
  state_->changed.notify_all();
  return true;
}

bool LogWriter::flush(std::chrono::milliseconds limit) {
  std::unique_lock lock(state_->mutex);
  return state_->changed.wait_for(lock, limit, [&] { return state_->queue.empty() && !state_->writing; });
}

void LogWriter::stop() {
  // Makes a second call harmless, as when the destructor follows an explicit stop(); get_future()
  // below may be called only once.
  if (!state_->thread.joinable()) return;
  {
    std::unique_lock lock(state_->mutex);
    // The stop request needs a free place in the queue, like any line.
    const bool posted = state_->changed.wait_for(lock, timeouts_.post_stop,
                                                 [&] { return state_->queue.size() < state_->capacity; });
    if (!posted) {
      std::fputs("Failed to send shutdown signal to logging worker. Error: Timeout(Shutdown)\n", stdout);
      std::fflush(stdout);
      state_->abandon = true;
    }
    state_->stop = true;
  }
  state_->changed.notify_all();
  auto ended = state_->ended.get_future();
  if (ended.wait_for(timeouts_.drain) == std::future_status::ready) {
    state_->thread.join();
  } else {
    // The thread keeps the state alive and ends on its own.
    state_->thread.detach();
  }
}

// Borrowed: the State keeps ownership, so the caller must not close it.
int LogWriter::fd() const { return state_->file.get(); }

}  // namespace tessel::startup
