#pragma once
// Packed forms of weight tensors kept between calls. A speech decoder runs the same
// convolutions on every request, and packing a weight (a transpose into panels, for minimal
// filtering a transform in double precision too) reads and writes every value of it: hundreds of
// megabytes per decode for work whose result never changes.
//
// An entry holds a reference to its weight's buffer, so the buffer is never a single owner's and
// no in-place update can change it under its packed form; an entry whose buffer nobody else
// holds is dropped at the next lookup, or when the runtime's cache is cleared.

#include <cstdint>
#include <functional>

#include "tcr-tensor.h"

namespace tessel::tcr::detail {

// Packed form `kind` (with its one parameter, for example a stride) of weight w: the kept one, or
// what `pack` makes, kept while it fits within the limit.
Scratch packed_weight(const Tensor& w, int kind, int64_t parameter, const std::function<Scratch()>& pack);

// Forgets every entry whose weight nobody else holds.
void drop_unheld_packed_weights();

// The bytes of packed forms kept, and the limit (returns the previous one).
size_t packed_weight_bytes();
size_t set_packed_weight_limit(size_t limit);

}  // namespace tessel::tcr::detail
