#include "tcr-thread-pool.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace tessel::tcr::detail {
namespace {

thread_local bool t_inside_job = false;
thread_local int t_budget = 0;  // 0: the whole pool

// One parallel job, owned by the calling thread's stack frame. Workers join it under the
// pool's lock and the caller waits until every joined worker has left, so the job outlives
// every use of it.
struct Job {
  const std::function<void(int64_t)>* body = nullptr;
  int64_t chunks = 0;
  int participants = 1;
  std::atomic<int64_t> next{0};
  std::atomic<int64_t> done{0};
  int joined = 0;   // workers that took part (guarded by the pool's mutex)
  int inside = 0;   // workers still running it (guarded by the pool's mutex)
  std::exception_ptr error;  // first failure (guarded by the pool's mutex)
};

class Pool {
 public:
  Pool() {
    int n = static_cast<int>(std::thread::hardware_concurrency());
    if (const char* env = std::getenv("TESSEL_CPU_THREADS")) {
      int v = std::atoi(env);
      if (v > 0) n = v;
    }
    threads_ = std::max(1, n);
    for (int i = 1; i < threads_; ++i) workers_.emplace_back([this] { worker_loop(); });
  }

  ~Pool() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    for (auto& w : workers_) w.join();
  }

  int threads() const { return threads_; }

  void run(int64_t chunks, int participants, const std::function<void(int64_t)>& body) {
    std::lock_guard job_lock(job_mutex_);  // one job at a time
    Job job;
    job.body = &body;
    job.chunks = chunks;
    job.participants = participants;
    {
      std::lock_guard lock(mutex_);
      current_ = &job;
      ++generation_;
    }
    wake_.notify_all();
    work(job);
    std::unique_lock lock(mutex_);
    finished_.wait(lock, [&] { return job.done.load() == job.chunks && job.inside == 0; });
    current_ = nullptr;
    if (job.error) std::rethrow_exception(job.error);
  }

 private:
  void work(Job& job) {
    t_inside_job = true;
    for (;;) {
      int64_t c = job.next.fetch_add(1);
      if (c >= job.chunks) break;
      try {
        (*job.body)(c);
      } catch (...) {
        std::lock_guard lock(mutex_);
        if (!job.error) job.error = std::current_exception();
      }
      job.done.fetch_add(1);
    }
    t_inside_job = false;
  }

  void worker_loop() {
    uint64_t seen = 0;
    for (;;) {
      Job* job = nullptr;
      {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [&] { return stopping_ || generation_ != seen; });
        if (stopping_) return;
        seen = generation_;
        job = current_;
        if (!job || job->joined + 1 >= job->participants) continue;
        ++job->joined;
        ++job->inside;
      }
      work(*job);
      {
        std::lock_guard lock(mutex_);
        --job->inside;
      }
      finished_.notify_all();
    }
  }

  int threads_ = 1;
  std::vector<std::thread> workers_;
  std::mutex job_mutex_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable finished_;
  bool stopping_ = false;
  uint64_t generation_ = 0;
  Job* current_ = nullptr;
};

Pool& pool() {
  static Pool* p = new Pool();  // never destroyed: workers may be mid-job at process exit
  return *p;
}

}  // namespace

int pool_threads() { return pool().threads(); }

int current_thread_budget() {
  int all = pool_threads();
  return t_budget <= 0 ? all : std::min(t_budget, all);
}

ScopedThreadBudget::ScopedThreadBudget(int threads) : previous_(t_budget) { t_budget = threads; }
ScopedThreadBudget::~ScopedThreadBudget() { t_budget = previous_; }

void parallel_for(int64_t n, int64_t min_chunk, const std::function<void(int64_t, int64_t)>& fn) {
  if (n <= 0) return;
  min_chunk = std::max<int64_t>(1, min_chunk);
  int threads = t_inside_job ? 1 : current_thread_budget();
  int64_t max_chunks = (n + min_chunk - 1) / min_chunk;
  if (threads <= 1 || max_chunks <= 1) {
    fn(0, n);
    return;
  }
  // A few chunks per thread evens out uneven work without much scheduling cost.
  int64_t chunks = std::min<int64_t>(max_chunks, int64_t(threads) * 4);
  int64_t per = (n + chunks - 1) / chunks;
  chunks = (n + per - 1) / per;
  std::function<void(int64_t)> body = [&](int64_t c) {
    int64_t b = c * per;
    fn(b, std::min(n, b + per));
  };
  pool().run(chunks, threads, body);
}

}  // namespace tessel::tcr::detail
