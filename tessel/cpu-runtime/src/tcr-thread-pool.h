#pragma once
// Persistent worker pool. One parallel job runs at a time; the calling thread takes part in it.
// Work submitted from inside a job runs inline on that worker.

#include <cstdint>
#include <functional>
#include <type_traits>

#include "tcr-read-ahead.h"

namespace tessel::tcr::detail {

// Number of threads (workers plus the caller) a job may use at most.
int pool_threads();

// Thread budget of the current call: set from the stream's device by the API layer.
int current_thread_budget();
class ScopedThreadBudget {
 public:
  explicit ScopedThreadBudget(int threads);
  ~ScopedThreadBudget();

 private:
  int previous_;
};

// Runs fn(begin, end) over [0, n) in chunks of at least min_chunk items, in parallel when the
// budget allows. fn must not throw; kernels validate before they start.
void parallel_for(int64_t n, int64_t min_chunk, const std::function<void(int64_t, int64_t)>& fn);

// parallel_for for work whose result does not depend on where [0, n) is cut (each item stands
// alone, as the rows of a matrix-vector product do): each thread reads one contiguous share in
// order and then takes over the back of others' shares, so the threads finish close together.
// Chunk bounds are multiples of `grain` (except n) and never straddle two shares.
// A product of one or a few rows passes the weight bytes its items read (`reads`, its split left
// unset): the pool then learns the order of such products and has its waiting threads read the
// next one's weight ahead (tcr-read-ahead.h).
void parallel_for_independent(int64_t n, int64_t grain, const std::function<void(int64_t, int64_t)>& fn,
                              const ReadPlan* reads = nullptr);

// Any other callable goes in by reference: a lambda with several captures would not fit
// std::function's inline storage, and converting it would allocate once per job.
template <class F>
  requires(!std::is_same_v<std::remove_cvref_t<F>, std::function<void(int64_t, int64_t)>>)
void parallel_for(int64_t n, int64_t min_chunk, F&& fn) {
  parallel_for(n, min_chunk, std::function<void(int64_t, int64_t)>(std::ref(fn)));
}
template <class F>
  requires(!std::is_same_v<std::remove_cvref_t<F>, std::function<void(int64_t, int64_t)>>)
void parallel_for_independent(int64_t n, int64_t grain, F&& fn, const ReadPlan* reads = nullptr) {
  parallel_for_independent(n, grain, std::function<void(int64_t, int64_t)>(std::ref(fn)), reads);
}

}  // namespace tessel::tcr::detail
