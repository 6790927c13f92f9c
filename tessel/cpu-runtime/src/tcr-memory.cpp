/*
 * Counts active bytes in one atomic and their high-water mark in another; additions may raise the
 * mark, removals leave it, and a reset sets it to the current count.
 */
#include "tcr-memory.h"

#include <atomic>

namespace tessel::tcr::detail {
namespace {
std::atomic<size_t> g_active{0};
std::atomic<size_t> g_peak{0};
}  // namespace

void memory_stats_add(size_t bytes) {
  size_t now = g_active.fetch_add(bytes, std::memory_order_relaxed) + bytes;
  size_t peak = g_peak.load(std::memory_order_relaxed);
  // A failed exchange reloads peak, so the loop ends once another thread has stored a mark at
  // least as high.
  while (now > peak && !g_peak.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
  }
}

void memory_stats_remove(size_t bytes) { g_active.fetch_sub(bytes, std::memory_order_relaxed); }
size_t memory_active() { return g_active.load(std::memory_order_relaxed); }
size_t memory_peak() { return g_peak.load(std::memory_order_relaxed); }
void memory_reset_peak() { g_peak.store(g_active.load(std::memory_order_relaxed), std::memory_order_relaxed); }

}  // namespace tessel::tcr::detail
