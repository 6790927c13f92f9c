#pragma once
// A plain streaming read of a buffer on several threads: the read bandwidth the decode
// products' weight bytes per second are measured against.

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#ifdef __AVX2__
#include <immintrin.h>
#endif

namespace bench {

// Reads a buffer with `threads` threads that stay alive between runs (as the runtime's pool
// does), so thread start-up is not counted against the stream. Each thread reads its share of
// the buffer as `runs` runs side by side, a cache line of each in turn: a core of an AVX2 machine
// keeps more line fills in flight over a few runs than along one.
class StreamReader {
 public:
  explicit StreamReader(int threads, int runs = 4) : sums_(size_t(threads), 0), runs_(size_t(std::max(1, runs))) {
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
    constexpr size_t kLine = 8;     // words in a cache line
    constexpr size_t kAhead = 64;   // words each run asks for ahead of its reads (512 bytes)
    const uint64_t* buf = words_;
    size_t n = sums_.size(), per = (count_ + n - 1) / n;
    size_t b = std::min(count_, size_t(t) * per), e = std::min(count_, b + per);
    // Runs of whole lines; the words past the last whole run are read after them.
    const size_t run = (e - b) / runs_ / kLine * kLine;
    uint64_t s = 0;
#ifdef __AVX2__
    __m256i acc0 = _mm256_setzero_si256(), acc1 = _mm256_setzero_si256();
    for (size_t i = 0; i < run; i += kLine)
      for (size_t r = 0; r < runs_; ++r) {
        const uint64_t* at = buf + b + r * run + i;
        __builtin_prefetch(at + kAhead);
        acc0 = _mm256_add_epi64(acc0, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at)));
        acc1 = _mm256_add_epi64(acc1, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at + 4)));
      }
    alignas(32) uint64_t lanes[4];
    _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), _mm256_add_epi64(acc0, acc1));
    for (uint64_t v : lanes) s += v;
#else
    for (size_t i = 0; i < run; i += kLine)
      for (size_t r = 0; r < runs_; ++r)
        for (size_t j = 0; j < kLine; ++j) s += buf[b + r * run + i + j];
#endif
    for (size_t i = b + runs_ * run; i < e; ++i) s += buf[i];
    sums_[size_t(t)] = s;
  }

  std::vector<uint64_t> sums_;
  size_t runs_;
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
