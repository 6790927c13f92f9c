#pragma once
// Process-wide allocation figures reported through the memory controls.

#include <cstddef>

namespace tessel::tcr::detail {

void memory_stats_add(size_t bytes);
void memory_stats_remove(size_t bytes);
size_t memory_active();
size_t memory_peak();
void memory_reset_peak();

}  // namespace tessel::tcr::detail
