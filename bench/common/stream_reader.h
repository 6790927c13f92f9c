#pragma once
// A plain streaming read of a buffer on several threads: the read bandwidth the decode
// products' weight bytes per second are measured against.

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace bench {

// Reads a buffer with `threads` threads that stay alive between runs (as the runtime's pool
// does), so thread start-up is not counted against the stream.
class StreamReader {
 public:
  explicit StreamReader(int threads) : sums_(size_t(threads), 0) {
    for (int t = 1; t < threads; ++t) workers_.emplace_back([this, t] { loop(t); });
  }
  ~StreamReader() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
      ++generation_;
    }
    wake_.notify_all();
    for (auto& w : workers_) w.join();
  }

  // The sum of the buffer's words (kept so the reads are not optimised away).
  uint64_t read(const std::vector<uint64_t>& buf) { return read(buf.data(), buf.size()); }
  uint64_t read(const uint64_t* words, size_t count) {
    {
      std::lock_guard lock(mu_);
      words_ = words;
      count_ = count;
      pending_ = int(workers_.size());
      ++generation_;
    }
    wake_.notify_all();
    part(0);
    std::unique_lock lock(mu_);
    done_.wait(lock, [&] { return pending_ == 0; });
    uint64_t s = 0;
    for (uint64_t v : sums_) s += v;
    return s;
  }

 private:
  void loop(int t) {
    uint64_t seen = 0;
    for (;;) {
      {
        std::unique_lock lock(mu_);
        wake_.wait(lock, [&] { return generation_ != seen; });
        seen = generation_;
        if (stop_) return;
      }
      part(t);
      {
        std::lock_guard lock(mu_);
        --pending_;
      }
      done_.notify_one();
    }
  }

  void part(int t) {
    const uint64_t* buf = words_;
    size_t n = sums_.size(), per = (count_ + n - 1) / n;
    size_t b = std::min(count_, size_t(t) * per), e = std::min(count_, b + per);
    uint64_t acc[8] = {};
    size_t i = b;
    for (; i + 8 <= e; i += 8)
      for (int j = 0; j < 8; ++j) acc[j] += buf[i + j];
    for (; i < e; ++i) acc[0] += buf[i];
    uint64_t s = 0;
    for (uint64_t a : acc) s += a;
    sums_[size_t(t)] = s;
  }

  std::vector<uint64_t> sums_;
  std::vector<std::thread> workers_;
  std::mutex mu_;
  std::condition_variable wake_, done_;
  const uint64_t* words_ = nullptr;
  size_t count_ = 0;
  uint64_t generation_ = 0;
  int pending_ = 0;
  bool stop_ = false;
};

}  // namespace bench
