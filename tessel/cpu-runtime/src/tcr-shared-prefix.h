#pragma once
// Views of the first rows of a key or value buffer [B, H, L, D] that share its memory with the
// array still being appended to. A prompt's snapshot reads the prompt's rows while the run that
// made them goes on writing the rows after them in place: nothing is copied, and no write in
// place ever lands below the shared rows again. Once every holder of the appended array has let
// go, the rows past the shared ones are handed back to the operating system, so a snapshot
// keeps about the memory of its own rows.

#include <cstdint>
#include <optional>

#include "tcr-tensor.h"

namespace tessel::tcr::detail {

// Rows [0, rows) along axis 2 of `live`, sharing its buffer. `live` (a row-contiguous 4-D tensor
// covering its whole buffer) may be re-pointed at the same buffer through a new holder count,
// which is how its holders are told apart from the view's. Any other tensor, or rows past its
// length, get a compact copy of the rows instead.
Tensor share_prefix_rows(Tensor& live, int64_t rows);

// The whole buffer behind `view`, rows [0, n) that share_prefix_rows shared, as an array that
// goes on taking rows from n on in place as the one it was shared from did: a snapshot resumed
// without a copy. Below the rows any prefix view reads, its writes still copy (may_write_in_place);
// when `view` is the buffer's only reader (`only_handle`: no other handle holds its array), that is
// from n on. Nothing for any other tensor.
std::optional<Tensor> shared_buffer_of(const Tensor& view, bool only_handle);

// Whether t may be written in place at rows [first_row, ...) along axis 2 (first_row < 0: at
// rows not known, so anywhere): t covers its whole buffer, nothing else holds the buffer but t
// and prefix views, and no prefix view reads at or past first_row.
bool may_write_in_place(const Tensor& t, int64_t first_row);

}  // namespace tessel::tcr::detail
