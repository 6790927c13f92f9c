#pragma once
// How many prompt tokens one prefill chunk holds for a model type.

#include <atomic>
#include <cstddef>
#include <string_view>

namespace tessel::models {

// Tokens per chunk, always at least 1: the process-wide override when set, else
// TESSEL_PREFILL_CHUNK_<TYPE> (type upper-cased), else TESSEL_PREFILL_CHUNK, else the
// per-type default. Environment values are read at every call.
size_t prefill_chunk_for(std::string_view model_type);

// The per-type default alone: the chunk of the family row of that model type ("qwen3", as
// family rows name it), 64 for a type no row names.
size_t default_prefill_chunk(std::string_view model_type);

// The override cell: 0 means no override. The admission controller stores into it with
// release ordering; readers load with acquire ordering.
std::atomic<size_t>& prefill_chunk_override();

}  // namespace tessel::models
