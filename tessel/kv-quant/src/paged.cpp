/*
 * Keeps encoded key or value rows in fixed-size pages, with one slab per encoded array of the
 * codec. A PagedStore owns a single page table whose ids index all its slabs, so the slabs must
 * allocate and release pages in step. An append checks the whole step, fills the last page, then
 * takes new pages as needed. Gather joins the pages in table order and cuts the last one to its
 * filled rows; truncation gives whole pages back for reuse.
 */
#include "tessel/kv-quant/paged.h"

#include <string>

#include "tessel/kv-quant/bytes.h"
#include "tessel/mlx/ops.h"

namespace tessel::kv_quant {

using mlx::Array;
using mlx::Device;
using mlx::Dtype;

namespace {

// E is the number of values in one position's row, B*H*D.
struct SlabWidth {
  int64_t divisor;  // elements per position = E / divisor
  Dtype dtype;
};

// The order here is the order of the slabs and of the arrays append expects. For E = 1024, Q8
// takes 256 code words and 8 scales per position. Both planar codecs use the same three widths.
std::vector<SlabWidth> widths_of(PagedCodec codec) {
  switch (codec) {
    case PagedCodec::Q8: return {{4, Dtype::U32}, {128, Dtype::F32}};
    case PagedCodec::Turbo4: return {{8, Dtype::U32}, {32, Dtype::F32}};
    case PagedCodec::Planar4:
    case PagedCodec::Planar3: return {{8, Dtype::U32}, {2, Dtype::F32}, {16, Dtype::U32}};
  }
  return {};
}

// The codec's group: a position's row must hold whole groups.
int64_t group_of(PagedCodec codec) { return codec == PagedCodec::Q8 ? 128 : 32; }

}  // namespace

PageSlab::PageSlab(size_t n_pages, int32_t page_tokens, Dtype dtype)
    : page_arrays_(n_pages), page_tokens_(page_tokens), dtype_(dtype) {}

// Drops all pages and ids and sets a new row layout, but keeps the number of page entries, at
// least one. PagedStore calls it only while its shape is still unset, when no page is in use.
void PageSlab::reset(int32_t row_width, int32_t page_tokens, Dtype dtype) {
  const size_t entries = std::max<size_t>(page_arrays_.size(), 1);
  page_arrays_.clear();
  page_arrays_.resize(entries);
  free_ids_.clear();
  next_id_ = 0;
  row_width_ = row_width;
  page_tokens_ = page_tokens;
  dtype_ = dtype;
}

Result<uint64_t> PageSlab::alloc(Device device) {
  uint64_t id;
  if (!free_ids_.empty()) {
    // The id freed last is reused first. Its page may still hold its array, which is then kept
    // with its old contents; rows past the fill are never gathered, so they need no clearing.
    id = free_ids_.back();
    free_ids_.pop_back();
  } else {
    id = next_id_++;
  }
  if (id >= page_arrays_.size()) page_arrays_.resize(id + 1);
  if (!page_arrays_[id]) {
    page_arrays_[id] = TRY(mlx::ops::arith::zeros({page_tokens_ * row_width_}, dtype_, device));
  }
  return id;
}

Result<void> PageSlab::write_page(uint64_t id, int32_t start, int32_t n, const Array& data, Device device) {
  if (id >= page_arrays_.size() || !page_arrays_[id])
    return common::fail(Error::mlx("PageSlab::write_page: page " + std::to_string(id) + " was never allocated"));
  // The working handle goes when this returns, leaving the update the page's only owner, so the
  // write lands in place.
  const Array target = TRY(page_arrays_[id]->try_clone());
  // Pages are flat, so rows are turned into element ranges: at a width of 256, two rows from row 3
  // cover elements 768 to 1280.
  Array written = TRY(target.slice_update(data, {start * row_width_}, {(start + n) * row_width_}, {1}, device));
  page_arrays_[id] = std::move(written);
  return {};
}

Result<Array> PageSlab::gather(std::span<const uint64_t> page_table, int32_t total, Device device) const {
  // With 4-token pages and a total of 10, full is 2 and tail is 2, so three pages give 4, 4 and 2
  // rows.
  const int32_t full = total / page_tokens_;
  const int32_t tail = total % page_tokens_;
  std::vector<Array> parts;
  parts.reserve(page_table.size());
  for (size_t k = 0; k < page_table.size(); ++k) {
    const uint64_t id = page_table[k];
    if (id >= page_arrays_.size() || !page_arrays_[id]) continue;
    int32_t take = 0;
    // The tail is applied to the table's last entry, so the table must hold just the pages that
    // total needs. When tail is 0 the last page is taken whole by the next branch.
    if (k + 1 == page_table.size() && tail >= 1) take = tail;
    else if (static_cast<int32_t>(k) < full) take = page_tokens_;
    if (take == 0) continue;
    if (take == page_tokens_) parts.push_back(TRY(page_arrays_[id]->try_clone()));
    else parts.push_back(TRY(page_arrays_[id]->slice({0}, {take * row_width_}, {1}, device)));
  }
  // Nothing stored gives an empty array that still has the slab's dtype.
  if (parts.empty()) return mlx::ops::arith::zeros({0}, dtype_, device);
  if (parts.size() == 1) return std::move(parts[0]);
  std::vector<const Array*> pieces;
  pieces.reserve(parts.size());
  for (const Array& p : parts) pieces.push_back(&p);
  return mlx::ops::arith::concatenate(pieces, 0, device);
}

// Counts whole page arrays, whatever their fill, so this can exceed the size of the rows in use.
uint64_t PageSlab::bytes() const {
  uint64_t total = 0;
  for (const auto& page : page_arrays_)
    if (page) total += array_bytes(*page);
  return total;
}

PagedStore::PagedStore(PagedCodec codec, int32_t page_tokens, size_t n_pages)
    : codec_(codec), page_tokens_(page_tokens) {
  for (const SlabWidth& w : widths_of(codec)) slabs_.emplace_back(n_pages, page_tokens, w.dtype);
}

Result<void> PagedStore::append(const std::array<int32_t, 4>& new_shape, const std::vector<Array>& encoded,
                                Device device) {
  const std::vector<SlabWidth> widths = widths_of(codec_);
  const int64_t e = static_cast<int64_t>(new_shape[0]) * new_shape[1] * new_shape[3];
  // An unset shape marks the first append, which fixes the row width. Whole groups make every
  // division by a slab's divisor exact. truncate_to(0) keeps the shape, so later steps must still
  // match it.
  if (shape_.empty()) {
    if (e <= 0 || e % group_of(codec_) != 0)
      return common::fail(Error::quant("paged KV append: a position's row B*H*D=" + std::to_string(e) +
                                       " is not a multiple of the codec's group of " + std::to_string(group_of(codec_))));
  } else if (e != static_cast<int64_t>(shape_[0]) * shape_[1] * shape_[3]) {
    return common::fail(Error::quant("paged KV append: step rows of B*H*D=" + std::to_string(e) +
                                     " do not fit the store's rows of " +
                                     std::to_string(static_cast<int64_t>(shape_[0]) * shape_[1] * shape_[3])));
  }
  const int32_t s = new_shape[2];
  if (encoded.size() != slabs_.size())
    return common::fail(Error::quant("paged KV append: " + std::to_string(encoded.size()) + " encoded arrays for " +
                                     std::to_string(slabs_.size()) + " slabs"));
  for (size_t i = 0; i < slabs_.size(); ++i) {
    // Three Q8 positions with E = 1024 need 768 code words and 24 scales. All sizes are checked
    // before any slab changes.
    const int64_t want = static_cast<int64_t>(s) * (e / widths[i].divisor);
    if (static_cast<int64_t>(encoded[i].size()) != want)
      return common::fail(Error::quant("paged KV append: encoded array " + std::to_string(i) + " holds " +
                                       std::to_string(encoded[i].size()) + " elements, the step needs " +
                                       std::to_string(want)));
  }
  if (shape_.empty()) {
    for (size_t i = 0; i < slabs_.size(); ++i)
      slabs_[i].reset(static_cast<int32_t>(e / widths[i].divisor), page_tokens_, widths[i].dtype);
    // The length starts at 0 and grows only after the writes succeed.
    shape_ = {new_shape[0], new_shape[1], 0, new_shape[3]};
  }

  // The table, the fill and the allocation move only when every page write succeeded.
  std::vector<uint64_t> table = page_table_;
  int32_t fill = last_page_fill_;
  std::vector<PageSlab::Allocation> saved;
  for (const PageSlab& slab : slabs_) saved.push_back(slab.allocation());
  auto written_all = [&]() -> Result<void> {
    int32_t written = 0, remaining = s;
    while (remaining > 0) {
      if (table.empty() || fill == page_tokens_) {
        uint64_t id = 0;
        // Every slab allocates for the new page, and the first slab's id stands for all of them in
        // the table.
        for (size_t i = 0; i < slabs_.size(); ++i) {
          const uint64_t got = TRY(slabs_[i].alloc(device));
          if (i == 0) id = got;
        }
        table.push_back(id);
        fill = 0;
      }
      const uint64_t id = table.back();
      // With 4-token pages, a fill of 3 and a step of 6, the loop writes 1, 4 and 1 rows.
      const int32_t n = std::min(page_tokens_ - fill, remaining);
      for (size_t i = 0; i < slabs_.size(); ++i) {
        const int32_t width = slabs_[i].row_width();
        // A step that fits in one page is written straight from the encoded array, without slicing
        // it.
        if (n == s && written == 0) {
          TRY_VOID(slabs_[i].write_page(id, fill, n, encoded[i], device));
        } else {
          const Array part = TRY(encoded[i].slice({written * width}, {(written + n) * width}, {1}, device));
          TRY_VOID(slabs_[i].write_page(id, fill, n, part, device));
        }
      }
      fill += n;
      written += n;
      remaining -= n;
    }
    return {};
  }();
  if (!written_all.ok()) {
    // The slabs return to their saved allocation, while the local table and fill are simply
    // dropped.
    for (size_t i = 0; i < slabs_.size(); ++i) slabs_[i].restore(std::move(saved[i]));
    return written_all;
  }
  page_table_ = std::move(table);
  last_page_fill_ = fill;
  shape_[2] += s;
  total_tokens_ += s;
  return {};
}

Result<std::vector<Array>> PagedStore::gather(Device device) const {
  std::vector<Array> out;
  for (const PageSlab& slab : slabs_) out.push_back(TRY(slab.gather(page_table_, total_tokens_, device)));
  return out;
}

void PagedStore::truncate_to(int32_t n) {
  if (n < 0) n = 0;
  if (!shape_.empty()) shape_[2] = n;
  // Rounds up to whole pages: 5 tokens on 4-token pages need 2.
  const size_t needed = static_cast<size_t>((static_cast<int64_t>(n) + page_tokens_ - 1) / page_tokens_);
  while (page_table_.size() > needed) {
    const uint64_t id = page_table_.back();
    page_table_.pop_back();
    // Releasing the id in every slab keeps their free lists in the same order, so the next
    // allocations agree again.
    for (PageSlab& slab : slabs_) slab.release(id);
  }
  total_tokens_ = n;
  // A cut at a page's end leaves the fill at page_tokens_, not 0: 8 tokens on 4-token pages give
  // 4. With 0, the next append would write over the last page's rows instead of taking a new page.
  last_page_fill_ = n % page_tokens_ == 0 && n > 0 ? page_tokens_ : n % page_tokens_;
}

uint64_t PagedStore::bytes() const {
  uint64_t total = 0;
  for (const PageSlab& slab : slabs_) total += slab.bytes();
  return total;
}

}  // namespace tessel::kv_quant
