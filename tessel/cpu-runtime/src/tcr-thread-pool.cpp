#include "tcr-thread-pool.h"

#include <linux/futex.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#include "tcr-profile.h"
#include "tcr-read-ahead.h"
#include "tcr-spin-policy.h"

namespace tessel::tcr::detail {
namespace {

thread_local bool t_inside_job = false;
thread_local int t_budget = 0;  // 0: the whole pool
thread_local int t_slot = 0;    // the pool's index of this thread: the caller 0, worker i i

// This thread's progress through its share of the posted plan.
struct ReadAheadState {
  uint64_t version = 0;  // of the posted plan copied below
  ReadPlan plan;
  int64_t next = 0;  // the next item to ask for
  bool done = true;
};
thread_local ReadAheadState t_read_ahead;

void futex_wait(std::atomic<uint32_t>* word, uint32_t expected) {
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAIT_PRIVATE, expected, nullptr, nullptr, 0);
}

void futex_wake(std::atomic<uint32_t>* word, int count) {
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAKE_PRIVATE, count, nullptr, nullptr, 0);
}

uint64_t now_ns() { return profile_now_ns(); }

// The calling thread's involuntary context switches so far: how often the scheduler took its
// core away for another runnable thread.
int64_t involuntary_switches() {
  rusage usage{};
  getrusage(RUSAGE_THREAD, &usage);
  return int64_t(usage.ru_nivcsw);
}

// The current job in one 64-bit word, so a worker claims a chunk with a single fetch-and-add
// whose result says which job and chunk it got: epoch (20 bits) | threads allowed (8 bits) |
// chunks (18 bits) | next unclaimed chunk (18 bits). Jobs have at most a few hundred chunks,
// far below the field's range, so `next` has room for every thread's one claim past the end.
struct Ticket {
  static constexpr int kNextBits = 18, kChunkBits = 18, kThreadBits = 8, kEpochBits = 20;
  static constexpr uint64_t kMaxChunks = (uint64_t(1) << kChunkBits) - 1;
  static constexpr int kMaxThreads = (1 << kThreadBits) - 1;

  static uint64_t make(uint32_t epoch, int threads, int64_t chunks) {
    return (uint64_t(epoch & ((1u << kEpochBits) - 1)) << (kNextBits + kChunkBits + kThreadBits)) |
           (uint64_t(threads) << (kNextBits + kChunkBits)) | (uint64_t(chunks) << kNextBits);
  }
  static int threads(uint64_t t) { return int((t >> (kNextBits + kChunkBits)) & kMaxThreads); }
  static int64_t chunks(uint64_t t) { return int64_t((t >> kNextBits) & kMaxChunks); }
  static int64_t next(uint64_t t) { return int64_t(t & kMaxChunks); }
};

// spin_until on the runtime's clock, offering the core to other runnable threads at its yields.
template <class Done>
bool spin_wait(Done&& done, uint64_t budget_ns, bool* preempted, int* yields_away) {
  return spin_until(done, budget_ns, preempted, yields_away, now_ns, [] { sched_yield(); });
}

class Pool {
 public:
  Pool() {
    int n = static_cast<int>(std::thread::hardware_concurrency());
    if (const char* env = std::getenv("TESSEL_CPU_THREADS")) {
      int v = std::atoi(env);
      if (v > 0) n = v;
    }
    threads_ = std::clamp(n, 1, Ticket::kMaxThreads);
    for (int i = 1; i < threads_; ++i) workers_.emplace_back([this, i] { worker_loop(i); });
  }

  int threads() const { return threads_; }

  // Runs body(c) for every c in [0, chunks) on up to `participants` threads (the caller is one).
  // With post, `ahead` (null: none) replaces the plan threads read ahead while they wait.
  void run(int64_t chunks, int participants, const std::function<void(int64_t)>& body, bool post = false,
           const ReadPlan* ahead = nullptr) {
    std::lock_guard job_lock(job_mutex_);  // one job at a time
    if (post) post_read_ahead(ahead);
    const bool timed = profiling();
    const uint64_t t0 = timed ? now_ns() : 0;
    body_ = &body;
    timed_ = timed;
    busy_ns_.store(0, std::memory_order_relaxed);
    error_ = nullptr;
    failed_.store(false, std::memory_order_relaxed);
    done_.store(0, std::memory_order_relaxed);
    const uint32_t epoch = epoch_.load(std::memory_order_relaxed) + 1;
    ticket_.store(Ticket::make(epoch, participants, chunks), std::memory_order_seq_cst);
    epoch_.store(epoch, std::memory_order_seq_cst);
    if (sleeping_.load(std::memory_order_seq_cst) > 0) futex_wake(&epoch_, INT_MAX);

    work();
    wait_done(uint32_t(chunks));

    if (timed) profile_pool_job(now_ns() - t0, busy_ns_.load(std::memory_order_relaxed), participants);
    if (failed_.load(std::memory_order_acquire)) std::rethrow_exception(error_);
  }

 private:
  // Claims and runs chunks until the published job has none left. A claim is one fetch-and-add
  // on the ticket, so threads never retry against each other; one past the end only moves `next`
  // beyond `chunks`, which the field has room for (each call overshoots once at most). A thread
  // that holds unfinished chunks keeps their job from completing, so every chunk one call claims
  // belongs to the same job, and the finished ones are counted once at the end.
  void work() {
    t_inside_job = true;
    uint32_t finished = 0;
    for (;;) {
      const uint64_t t = ticket_.fetch_add(1, std::memory_order_acq_rel);
      if (Ticket::next(t) >= Ticket::chunks(t)) break;
      // The claim proves the job is unfinished, so its body is still alive.
      run_chunk(Ticket::next(t));
      ++finished;
    }
    t_inside_job = false;
    if (finished == 0) return;
    done_.fetch_add(finished, std::memory_order_seq_cst);
    if (caller_waiting_.load(std::memory_order_seq_cst)) futex_wake(&done_, 1);
  }

  void run_chunk(int64_t c) {
    const bool timed = timed_;
    const uint64_t t0 = timed ? now_ns() : 0;
    try {
      (*body_)(c);
    } catch (...) {
      std::lock_guard lock(error_mutex_);
      if (!failed_.load(std::memory_order_relaxed)) {
        error_ = std::current_exception();
        failed_.store(true, std::memory_order_release);
      }
    }
    if (timed) busy_ns_.fetch_add(now_ns() - t0, std::memory_order_relaxed);
  }

  // The caller's wait for chunks other threads still run: a spin first, as they usually end
  // within microseconds, then a sleep.
  void wait_done(uint32_t chunks) {
    thread_local SpinPolicy caller_spin;  // the signs of a busy machine are the calling thread's
    auto finished = [&] { return done_.load(std::memory_order_acquire) >= chunks; };
    bool preempted = false;
    int yields_away = 0;
    uint64_t budget = caller_spin.budget();
    if (read_ahead(finished, &budget, &preempted) || spin_wait(finished, budget, &preempted, &yields_away)) {
      caller_spin.finished_wait(yields_away, involuntary_switches);
      return;
    }
    if (preempted) caller_spin.preempted();
    caller_spin.finished_wait(yields_away, involuntary_switches);
    for (;;) {
      caller_waiting_.store(1, std::memory_order_seq_cst);
      uint32_t d = done_.load(std::memory_order_seq_cst);
      if (d >= chunks) break;
      futex_wait(&done_, d);
    }
    caller_waiting_.store(0, std::memory_order_relaxed);
  }

  void worker_loop(int index) {
    t_slot = index;
    SpinPolicy spin;
    uint32_t seen = 0;
    for (;;) {
      uint32_t epoch = wait_epoch(seen, spin);
      seen = epoch;
      uint64_t t = ticket_.load(std::memory_order_acquire);
      if (index < Ticket::threads(t)) work();
    }
  }

  // Waits until a job newer than `seen` is published and returns its epoch.
  uint32_t wait_epoch(uint32_t seen, SpinPolicy& spin) {
    auto published = [&] { return epoch_.load(std::memory_order_acquire) != seen; };
    bool preempted = false;
    int yields_away = 0;
    uint64_t budget = spin.budget();
    const bool found =
        read_ahead(published, &budget, &preempted) || spin_wait(published, budget, &preempted, &yields_away);
    spin.finished_wait(yields_away, involuntary_switches);
    if (preempted) spin.preempted();
    if (found) {
      if (!preempted && spin.budget() > 0) spin.found();
      return epoch_.load(std::memory_order_acquire);
    }
    const bool spun = spin.budget() > 0;
    const uint64_t slept_at = now_ns();
    for (;;) {
      sleeping_.fetch_add(1, std::memory_order_seq_cst);
      uint32_t e = epoch_.load(std::memory_order_seq_cst);
      if (e == seen) futex_wait(&epoch_, seen);
      sleeping_.fetch_sub(1, std::memory_order_relaxed);
      e = epoch_.load(std::memory_order_acquire);
      if (e != seen) {
        // A job soon after the spin gave up: the spin was nearly long enough.
        if (spun) {
          if (now_ns() - slept_at < SpinPolicy::kMaxNs) spin.found();
          else spin.missed();
        }
        return e;
      }
    }
  }

  // Publishes plan (null: none) for the threads' read-ahead; the caller holds the job lock. A
  // sequence lock: the version is odd while the words change, and readers keep a copy only if
  // it was even and unchanged around their reads.
  void post_read_ahead(const ReadPlan* plan) {
    ReadPlan none;
    const ReadPlan& p = plan ? *plan : none;
    uint64_t words[kPlanWords];
    std::memcpy(words, &p, sizeof(ReadPlan));
    const uint64_t v = ahead_version_.load(std::memory_order_relaxed);
    ahead_version_.store(v + 1, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_release);
    for (int i = 0; i < kPlanWords; ++i) ahead_words_[i].store(words[i], std::memory_order_relaxed);
    ahead_version_.store(v + 2, std::memory_order_release);
  }

  // Copies the posted plan into st when it changed since st's copy.
  void refresh(ReadAheadState& st) {
    const uint64_t v = ahead_version_.load(std::memory_order_acquire);
    if (v == st.version || (v & 1) != 0) return;
    uint64_t words[kPlanWords];
    for (int i = 0; i < kPlanWords; ++i) words[i] = ahead_words_[i].load(std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_acquire);
    if (ahead_version_.load(std::memory_order_relaxed) != v) return;
    std::memcpy(&st.plan, words, sizeof(ReadPlan));
    st.version = v;
    st.next = 0;
    st.done = st.plan.empty();
  }

  // Reads ahead through this thread's share of the posted plan until stop() holds, the share is
  // done or *budget_ns passes, and takes the time used off *budget_ns; returns stop(). Like a
  // spin it gives the core away now and then once it has lasted SpinPolicy::kYieldAfterNs, and
  // sets *preempted on a clock jump.
  template <class Stop>
  bool read_ahead(Stop&& stop, uint64_t* budget_ns, bool* preempted) {
    if (*budget_ns == 0) return false;
    ReadAheadState& st = t_read_ahead;
    refresh(st);
    if (st.done) return false;
    const uint64_t start = now_ns();
    uint64_t last = start;
    bool stopped = false;
    for (int blocks = 1;; ++blocks) {
      if (stop()) {
        stopped = true;
        break;
      }
      if (!read_ahead_block(st.plan, t_slot, &st.next)) {
        st.done = true;
        break;
      }
      if (blocks % kBlocksPerLook != 0) continue;
      const uint64_t t = now_ns();
      if (t - last > SpinPolicy::kPreemptedNs) *preempted = true;
      last = t;
      if (t - start >= *budget_ns) break;
      if (t - start >= SpinPolicy::kYieldAfterNs && blocks % kBlocksPerYield == 0) {
        sched_yield();
        last = now_ns();
      }
    }
    const uint64_t used = now_ns() - start;
    *budget_ns = used >= *budget_ns ? 0 : *budget_ns - used;
    return stopped || stop();
  }

  static constexpr int kBlocksPerLook = 2;
  static constexpr int kBlocksPerYield = 8;
  static constexpr int kPlanWords = int(sizeof(ReadPlan) / sizeof(uint64_t));
  static_assert(sizeof(ReadPlan) % sizeof(uint64_t) == 0 && std::is_trivially_copyable_v<ReadPlan>);

  int threads_ = 1;
  std::vector<std::thread> workers_;  // never joined: the pool lives until the process ends
  std::mutex job_mutex_;

  // Published with the ticket; read by a thread only after it claimed a chunk.
  const std::function<void(int64_t)>* body_ = nullptr;
  bool timed_ = false;

  alignas(64) std::atomic<uint64_t> ticket_{0};
  alignas(64) std::atomic<uint32_t> epoch_{0};  // futex word of sleeping workers
  std::atomic<int> sleeping_{0};
  alignas(64) std::atomic<uint32_t> done_{0};  // futex word of a sleeping caller
  std::atomic<uint32_t> caller_waiting_{0};
  alignas(64) std::atomic<uint64_t> busy_ns_{0};
  std::atomic<bool> failed_{false};
  std::mutex error_mutex_;
  std::exception_ptr error_;
  alignas(64) std::atomic<uint64_t> ahead_version_{0};
  std::atomic<uint64_t> ahead_words_[kPlanWords];
};

Pool& pool() {
  static Pool* p = new Pool();  // never destroyed: workers may be mid-wait at process exit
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
  // One captured pointer keeps the wrapper within std::function's inline storage (no allocation).
  struct Range {
    int64_t n, per;
    const std::function<void(int64_t, int64_t)>* fn;
  } range{n, per, &fn};
  std::function<void(int64_t)> body = [r = &range](int64_t c) {
    int64_t b = c * r->per;
    (*r->fn)(b, std::min(r->n, b + r->per));
  };
  // Threads beyond the chunk count would only wake to find nothing left.
  pool().run(chunks, int(std::min<int64_t>(threads, chunks)), body);
}

namespace {

// One thread's share of a parallel_for_independent job: the unclaimed items [begin, end), packed
// as begin << 32 | end so the owner taking from the front and a thread stealing from the back
// agree through one compare-and-swap. Each share has a cache line of its own.
struct alignas(64) Share {
  std::atomic<uint64_t> range{0};
};

constexpr uint64_t pack_range(int64_t begin, int64_t end) { return uint64_t(begin) << 32 | uint64_t(end); }
constexpr int64_t range_begin(uint64_t r) { return int64_t(r >> 32); }
constexpr int64_t range_end(uint64_t r) { return int64_t(r & 0xffffffffu); }

int64_t round_up(int64_t v, int64_t grain) { return (v + grain - 1) / grain * grain; }

// Takes the next piece from the front of a share: a quarter of what is left in whole grains,
// so the owner reads its rows in order in a few pieces and leaves the rest to thieves late on.
bool take_front(Share& share, int64_t grain, int64_t& b, int64_t& e) {
  uint64_t r = share.range.load(std::memory_order_acquire);
  for (;;) {
    const int64_t begin = range_begin(r), end = range_end(r);
    if (begin >= end) return false;
    const int64_t cut = std::min(end, begin + round_up(std::max<int64_t>(1, (end - begin) / 4), grain));
    if (share.range.compare_exchange_weak(r, pack_range(cut, end), std::memory_order_acq_rel,
                                          std::memory_order_acquire)) {
      b = begin, e = cut;
      return true;
    }
  }
}

// Steals the back half (whole grains; all of it when one grain is left) of the share with the
// most items left; false once every share is empty.
bool steal(Share* shares, int count, int64_t grain, int64_t& b, int64_t& e) {
  for (;;) {
    int victim = -1;
    int64_t most = 0;
    uint64_t r = 0;
    for (int i = 0; i < count; ++i) {
      const uint64_t ri = shares[i].range.load(std::memory_order_acquire);
      if (range_end(ri) - range_begin(ri) > most) victim = i, most = range_end(ri) - range_begin(ri), r = ri;
    }
    if (victim < 0) return false;
    const int64_t begin = range_begin(r), end = range_end(r);
    int64_t cut = begin + round_up((end - begin) / 2, grain);
    if (cut >= end) cut = begin;
    if (shares[victim].range.compare_exchange_strong(r, pack_range(begin, cut), std::memory_order_acq_rel)) {
      b = cut, e = end;
      return true;
    }
  }
}

}  // namespace

void parallel_for_independent(int64_t n, int64_t grain, const std::function<void(int64_t, int64_t)>& fn,
                              const ReadPlan* reads) {
  if (n <= 0) return;
  grain = std::max<int64_t>(1, grain);
  const int threads = t_inside_job ? 1 : current_thread_budget();
  const int64_t grains = (n + grain - 1) / grain;
  if (threads <= 1 || grains <= 1 || n > int64_t(0xffffffff)) {
    fn(0, n);
    return;
  }
  // One contiguous share per thread, read in order by the thread of its index (one cold start
  // per thread instead of one per chunk, and the share that thread read ahead); a thread done
  // with its share steals from the back of the fullest one, so the threads finish within about
  // one piece of each other, and a share whose thread never came (busy machine) goes to the
  // others in halves.
  const ShareSplit split = ShareSplit::of(n, grain, threads);
  const int count = split.count;
  Share shares[ShareSplit::kMaxShares];
  for (int i = 0; i < count; ++i)
    shares[i].range.store(pack_range(split.begin(i), split.end(i)), std::memory_order_relaxed);
  // One captured pointer keeps the wrapper within std::function's inline storage (no allocation).
  struct Job {
    Share* shares;
    int count;
    int64_t grain;
    const std::function<void(int64_t, int64_t)>* fn;
  } job{shares, count, grain, &fn};
  std::function<void(int64_t)> body = [j = &job](int64_t) {
    int64_t b = 0, e = 0;
    if (t_slot < j->count)
      while (take_front(j->shares[t_slot], j->grain, b, e)) (*j->fn)(b, e);
    while (steal(j->shares, j->count, j->grain, b, e)) (*j->fn)(b, e);
  };
  if (!reads) {
    pool().run(count, count, body);
    return;
  }
  // A product reading a weight: the one that ran after it last time is read ahead meanwhile.
  thread_local ReadOrder order;
  ReadPlan plan = *reads;
  plan.split = split;
  pool().run(count, count, body, true, order.next_after(plan));
}

}  // namespace tessel::tcr::detail
