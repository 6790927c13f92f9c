#pragma once
// How long a pool thread spins for the next event (a job to join, or the end of one it waits on)
// before it sleeps.
//
// Spinning between jobs saves the tens of microseconds a sleeping thread needs to wake, which
// matters when a decode step runs a few hundred short jobs with short serial gaps between them.
// Each thread spins at most its current limit before it sleeps, so an idle pool costs nothing.
// The limit is the full budget while jobs keep arriving within it; spins that find nothing
// halve it (work that comes in slow bursts stops burning cores), one that finds a job restores
// it.
//
// On a machine whose cores other processes want, spinning costs more than it saves: a spinning
// thread takes CPU time from the threads of its own process that hold work (the scheduler
// shares a core between processes first), and the job waits for them. Two signs tell this
// apart from a quiet machine: a spin that saw a clock jump only a descheduled thread sees
// (no spinning for the next few waits), and the thread's own count of involuntary context
// switches, looked at every kWindow waits: while it grows by kContendedSwitches or more per
// window, the thread does not spin at all.
//
// A spin gives its core away between looks once it has lasted kYieldAfterNs: the scheduler
// often queues a thread of ours on the spinner's core (a worker woken for a job, a thread
// holding a chunk), and a plain spin would keep it waiting until the spinner's time slice ends.
// On a core nobody else wants, yielding returns at once. A yield that did give the core away
// counts as an involuntary switch too; those are left out of the window's count (the spinner
// stepped aside, it was not pushed off), so a spin that keeps yielding to a neighbour's thread
// does not by itself turn spinning off.

#include <immintrin.h>

#include <algorithm>
#include <cstdint>

namespace tessel::tcr::detail {

struct SpinPolicy {
  static constexpr uint64_t kMaxNs = 200'000;
  static constexpr uint64_t kMinNs = 5'000;
  static constexpr uint64_t kPreemptedNs = 500'000;  // a clock jump this large means descheduled
  static constexpr int kBackoffWaits = 64;            // waits without spinning after that
  static constexpr int kWindow = 256;                 // waits between looks at the switch count
  static constexpr int64_t kContendedSwitches = 4;    // per window: other processes want the cores
  static constexpr uint64_t kYieldAfterNs = 2'000;    // spinning alone first: most waits end sooner
  static constexpr int kPausesPerLook = 32;           // pauses between looks at the clock
  static constexpr uint64_t kYieldedAwayNs = 5'000;   // a yield this long gave the core away

  uint64_t limit_ns = kMaxNs;
  int backoff = 0;
  int waits = 0;
  int64_t switches_seen = -1;  // count at the start of the window; -1 before the first look
  int64_t yielded_away = 0;    // yields in this window that gave the core away
  bool contended = false;

  uint64_t budget() const { return backoff > 0 || contended ? 0 : limit_ns; }
  void found() { limit_ns = kMaxNs; }
  void missed() { limit_ns = std::max(kMinNs, limit_ns / 2); }
  void preempted() { backoff = kBackoffWaits; }

  // Called once per wait with the number of its yields that gave the core away; read_switches()
  // returns the calling thread's involuntary context switches so far, and is called only at the
  // end of a window.
  template <class ReadSwitches>
  void finished_wait(int yields_away, ReadSwitches&& read_switches) {
    if (backoff > 0) --backoff;
    yielded_away += yields_away;
    if (++waits < kWindow) return;
    waits = 0;
    const int64_t now = read_switches();
    if (switches_seen >= 0) contended = now - switches_seen - yielded_away >= kContendedSwitches;
    switches_seen = now;
    yielded_away = 0;
  }
};

// Spins until done() holds or budget_ns passes, looking at now() every kPausesPerLook pauses and
// yielding the core at each look from kYieldAfterNs on. Returns whether done() held; sets
// *preempted when two looks were further apart than only a descheduled thread sees (time spent
// in a yield left out), and adds to *yields_away the yields that gave the core away.
template <class Done, class Now, class Yield>
bool spin_until(Done&& done, uint64_t budget_ns, bool* preempted, int* yields_away, Now&& now, Yield&& yield) {
  if (budget_ns == 0) return done();
  const uint64_t start = now();
  uint64_t last = start;
  for (;;) {
    for (int i = 0; i < SpinPolicy::kPausesPerLook; ++i) {
      if (done()) return true;
      _mm_pause();
    }
    uint64_t t = now();
    if (t - last > SpinPolicy::kPreemptedNs) *preempted = true;
    if (t - start >= budget_ns) return done();
    if (t - start >= SpinPolicy::kYieldAfterNs) {
      yield();
      const uint64_t back = now();
      if (back - t >= SpinPolicy::kYieldedAwayNs) ++*yields_away;
      t = back;
    }
    last = t;
  }
}

}  // namespace tessel::tcr::detail
