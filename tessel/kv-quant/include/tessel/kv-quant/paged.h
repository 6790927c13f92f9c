#pragma once
// Paged KV storage: a paged cache keeps its encoded rows in fixed-size pages of `page_tokens`
// positions. A slab hands out pages of one kind of encoded data (key codes, scales, ...) and
// keeps released page ids for reuse; a paged store owns one slab per kind of data, all handing
// out ids in lock-step, and a page table listing its pages in position order. Rows are
// sequence-major: position p of a page holds row_width elements at [p·row_width, ...).

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "tessel/core/error.h"
#include "tessel/mlx/array.h"

namespace tessel::kv_quant {

class PageSlab {
 public:
  // `n_pages` absent page entries; row width 1 until the store's first append resets it.
  PageSlab(size_t n_pages, int32_t page_tokens, mlx::Dtype dtype);

  // Forgets every page and takes this slab's widths (a store's first append).
  void reset(int32_t row_width, int32_t page_tokens, mlx::Dtype dtype);
  // The most recently released id, else the next new one; a page that does not exist yet is
  // made zero-filled. A reused page keeps its old contents (only positions below a store's
  // count are ever read).
  Result<uint64_t> alloc(mlx::Device device);
  // Positions [start, start + n) of page `id` from `data` (n·row_width elements). On failure
  // the page is as it was.
  Result<void> write_page(uint64_t id, int32_t start, int32_t n, const mlx::Array& data, mlx::Device device);
  // The first `total` positions of the pages in `page_table` order, as one 1-D array.
  Result<mlx::Array> gather(std::span<const uint64_t> page_table, int32_t total, mlx::Device device) const;
  void release(uint64_t id) { free_ids_.push_back(id); }
  // Every page array in full.
  uint64_t bytes() const;

  // Page `id`'s array, or null when it was never allocated.
  const mlx::Array* page(uint64_t id) const {
    return id < page_arrays_.size() && page_arrays_[id] ? &*page_arrays_[id] : nullptr;
  }
  int32_t row_width() const { return row_width_; }
  const std::vector<uint64_t>& free_ids() const { return free_ids_; }
  uint64_t next_id() const { return next_id_; }
  size_t page_entries() const { return page_arrays_.size(); }
  // The allocation state, kept by a store across an append that may fail.
  struct Allocation {
    std::vector<uint64_t> free_ids;
    uint64_t next_id;
  };
  Allocation allocation() const { return {free_ids_, next_id_}; }
  void restore(Allocation a) {
    free_ids_ = std::move(a.free_ids);
    next_id_ = a.next_id;
  }

 private:
  friend struct PagedTestPeer;

  std::vector<std::optional<mlx::Array>> page_arrays_;  // by page id
  std::vector<uint64_t> free_ids_;                      // last in, first out
  uint64_t next_id_ = 0;
  int32_t row_width_ = 1;
  int32_t page_tokens_;
  mlx::Dtype dtype_;
};

// What a paged store holds per position, by the codec that encoded its rows: q8 (keys of every
// paged type and the values of k8v8), 4-bit turbo values (k8v4), and 4- or 3-bit planar values
// (planar, planar3: codes, scales and rotation words, the same widths at both widths).
enum class PagedCodec : uint8_t { Q8, Turbo4, Planar4, Planar3 };

class PagedStore {
 public:
  // n_pages: the page entries each slab prepares (ceil(capacity / page_tokens)).
  PagedStore(PagedCodec codec, int32_t page_tokens, size_t n_pages);

  // Writes the step's encoded rows (`encoded`: one 1-D array per slab, S positions at the
  // slab's width, sequence-major) page by page, allocating pages as positions cross into them.
  // The first append fixes the widths from new_shape's B·H·D. A failed append leaves the count,
  // the shape, the page table and the allocation as they were.
  Result<void> append(const std::array<int32_t, 4>& new_shape, const std::vector<mlx::Array>& encoded,
                      mlx::Device device);
  // Each slab's first total_tokens positions in page order.
  Result<std::vector<mlx::Array>> gather(mlx::Device device) const;
  // Keeps the first n positions: trailing pages go back to every slab's free ids.
  void truncate_to(int32_t n);
  uint64_t bytes() const;

  PagedCodec codec() const { return codec_; }
  const std::vector<int32_t>& shape() const { return shape_; }  // [B, H, T, D]; empty before the first append
  int32_t total_tokens() const { return total_tokens_; }
  int32_t page_tokens() const { return page_tokens_; }
  int32_t last_page_fill() const { return last_page_fill_; }
  const std::vector<uint64_t>& page_table() const { return page_table_; }
  const std::vector<PageSlab>& slabs() const { return slabs_; }

 private:
  friend struct PagedTestPeer;

  PagedCodec codec_;
  std::vector<PageSlab> slabs_;  // codes, scales(, rotations)
  std::vector<uint64_t> page_table_;
  std::vector<int32_t> shape_;
  int32_t total_tokens_ = 0;
  int32_t page_tokens_;
  // Positions written into the last page of the table; moves only with the table and the count.
  int32_t last_page_fill_ = 0;
};

}  // namespace tessel::kv_quant
