// The paged decode kernels: one per paged codec, each taking a store's pages as a list of
// inputs (codes pages, then scales pages, then rotation pages, each list in page-table order)
// and writing the stored positions decoded, sequence-major. Every group is decoded by the same
// routine as the codec's unpaged decode kernel, so the values are the same bits.

#include "tessel/kv-quant/paged_decode.h"

#include <algorithm>
#include <stdexcept>
#include <string>

#include "codec_math.h"
#include "kernel_buffers.h"
#include "planar_tables.h"
#include "tessel/kv-quant/codec_kernel.h"
#include "tessel/kv-quant/planarquant.h"
#include "tessel/kv-quant/q8.h"
#include "tessel/kv-quant/turboquant.h"
#include "tessel/mlx/ops.h"

namespace tessel::kv_quant {

using mlx::Array;
using mlx::Dtype;

namespace {

// A codec's group as its pages hold it: values, and the elements of each slab per group.
struct GroupLayout {
  int64_t values;
  int64_t per_group[3];  // codes (U32), scales (F32), rotations (U32; 0 without that slab)
  int slabs;
};

GroupLayout layout_of(PagedCodec codec) {
  switch (codec) {
    case PagedCodec::Q8: return {kQ8GroupSize, {kQ8GroupSize / 4, 1, 0}, 2};
    case PagedCodec::Turbo4: return {kTurboGroupSize, {kTurboGroupSize / 8, 1, 0}, 2};
    case PagedCodec::Planar4:
    case PagedCodec::Planar3: return {kPlanarGroupSize, {4, kPlanarPairsPerGroup, 2}, 3};
  }
  return {};
}

constexpr Dtype kSlabTypes[3] = {Dtype::U32, Dtype::F32, Dtype::U32};

// A launch's pages: `pages` per slab, every page of a slab the same size, together holding at
// least the launch's groups. Throws (the launch's error) when the inputs do not fit.
struct PageLists {
  const mlx::KernelLaunch& launch;
  GroupLayout layout;
  int64_t pages = 0;
  int64_t groups_per_page = 0;

  PageLists(const mlx::KernelLaunch& l, GroupLayout g, int64_t groups) : launch(l), layout(g) {
    const auto n = static_cast<int64_t>(l.inputs.size());
    if (n % g.slabs != 0)
      throw std::runtime_error("paged decode kernel: " + std::to_string(n) + " page inputs are not " +
                               std::to_string(g.slabs) + " lists of one length");
    pages = n / g.slabs;
    if (pages > 0) groups_per_page = l.inputs[0].size() / g.per_group[0];
    if (groups_per_page * pages < groups)
      throw std::runtime_error("paged decode kernel: " + std::to_string(pages) + " pages of " +
                               std::to_string(groups_per_page) + " groups hold fewer than " + std::to_string(groups));
    for (int s = 0; s < g.slabs; ++s)
      for (int64_t p = 0; p < pages; ++p) {
        const mlx::KernelBuffer& b = l.inputs[static_cast<size_t>(s * pages + p)];
        if (b.dtype != kSlabTypes[s] || b.size() != groups_per_page * g.per_group[s])
          throw std::runtime_error("paged decode kernel: page " + std::to_string(p) + " of list " + std::to_string(s) +
                                   " has the wrong type or size");
      }
  }

  template <class T>
  const T* slab(int s, int64_t page) const {
    return static_cast<const T*>(launch.inputs[static_cast<size_t>(s * pages + page)].data);
  }

  // Asks for the rows of page + 1 that hold the same groups as group `index` of `page` does:
  // one page ahead in every slab, so each page is on its way to the cache by the time the walk
  // reaches it. Pages sit apart in memory, and the processor's own prefetch stops at each one's
  // end, which left the walk waiting for memory at the start of every page.
  void prefetch_next(int64_t page, int64_t index) const {
    if (page + 1 >= pages) return;
    for (int s = 0; s < layout.slabs; ++s) {
      const int64_t bytes = layout.per_group[s] * 4;
      const char* at = slab<char>(s, page + 1) + index * bytes;
      for (int64_t off = 0; off < bytes; off += 64) __builtin_prefetch(at + off, 0, 2);
    }
  }

  // Calls fn(group, page, the group's index within the page, count) for the runs of groups
  // [begin, end) that lie within one page, in order.
  template <class Fn>
  void runs(int64_t begin, int64_t end, Fn&& fn) const {
    for (int64_t g = begin; g < end;) {
      const int64_t page = g / groups_per_page, first = g % groups_per_page;
      const int64_t count = std::min(end - g, groups_per_page - first);
      fn(g, page, first, count);
      g += count;
    }
  }
};

// Decodes the launch's groups (grid: one thread per group) with decode(pages, page, group
// within the page, output of the group), the output typed as OutT.
template <class Decode>
void run_paged(PagedCodec codec, const mlx::KernelLaunch& launch, Decode&& decode) {
  const GroupLayout layout = layout_of(codec);
  const int64_t groups = kernel_groups(launch, 1);
  const PageLists lists(launch, layout, groups);
  with_out_type(launch, 0, groups * layout.values, [&](auto* out) {
    launch.parallel_for(groups, 64, [&](int64_t begin, int64_t end) {
      lists.runs(begin, end, [&](int64_t group, int64_t page, int64_t first, int64_t count) {
        for (int64_t g = 0; g < count; ++g) {
          lists.prefetch_next(page, first + g);
          decode(lists, page, first + g, out + (group + g) * layout.values);
        }
      });
      stores_done();
    });
  });
}

void run_q8(const mlx::KernelLaunch& launch) {
  run_paged(PagedCodec::Q8, launch, [](const PageLists& l, int64_t page, int64_t g, auto* out) {
    const auto* bytes = reinterpret_cast<const int8_t*>(l.slab<uint32_t>(0, page) + g * 32);
    const float scale = l.slab<float>(1, page)[g];
    float values[kQ8GroupSize];
    for (int e = 0; e < kQ8GroupSize; ++e) values[e] = scale * float(bytes[e]);
    store_values(out, values, kQ8GroupSize);
  });
}

void run_turbo4(const mlx::KernelLaunch& launch) {
  const float* codebook = turbo_codebook(4).data();
  run_paged(PagedCodec::Turbo4, launch, [codebook](const PageLists& l, int64_t page, int64_t g, auto* out) {
    float values[kTurboGroupSize];
    codec::turbo4_decode_group(reinterpret_cast<const uint8_t*>(l.slab<uint32_t>(0, page) + g * 4),
                               l.slab<float>(1, page)[g], codebook, values);
    store_values(out, values, kTurboGroupSize);
  });
}

void run_planar(PagedCodec codec, const mlx::KernelLaunch& launch) {
  const planar_math::Tables& tables = planar_tables(codec == PagedCodec::Planar3 ? 3 : 4);
  run_paged(codec, launch, [&tables](const PageLists& l, int64_t page, int64_t g, auto* out) {
    float values[kPlanarGroupSize];
    planar_math::decode_group(tables, l.slab<uint32_t>(0, page) + g * 4,
                              l.slab<float>(1, page) + g * kPlanarPairsPerGroup, l.slab<uint32_t>(2, page) + g * 2,
                              values);
    store_values(out, values, kPlanarGroupSize);
  });
}

// No GPU source: the page lists have no fixed count of buffers, so only the CPU implementation
// registered under each name runs these kernels.
constexpr const char* kBody = "    // decoded by the CPU implementation registered under this kernel's name\n";

CodecKernel& slot(PagedCodec codec) {
  const auto implementation = [](void (*run)(const mlx::KernelLaunch&)) {
    mlx::KernelImplementation k{{"pages"}, {"out"}, run};
    k.variadic_inputs = true;
    return k;
  };
  static CodecKernel q8("paged_q8_dequantize", "tessel_paged_q8_dequantize", "", kBody, {"pages"}, {"out"},
                        implementation(run_q8));
  static CodecKernel tq4("paged_tq4_dequantize", "tessel_paged_tq4_dequantize", "", kBody, {"pages"}, {"out"},
                         implementation(run_turbo4));
  static CodecKernel pq4("paged_pq4_dequantize", "tessel_paged_pq4_dequantize", "", kBody, {"pages"}, {"out"},
                         implementation([](const mlx::KernelLaunch& l) { run_planar(PagedCodec::Planar4, l); }));
  static CodecKernel pq3("paged_pq3_dequantize", "tessel_paged_pq3_dequantize", "", kBody, {"pages"}, {"out"},
                         implementation([](const mlx::KernelLaunch& l) { run_planar(PagedCodec::Planar3, l); }));
  switch (codec) {
    case PagedCodec::Q8: return q8;
    case PagedCodec::Turbo4: return tq4;
    case PagedCodec::Planar4: return pq4;
    case PagedCodec::Planar3: break;
  }
  return pq3;
}

}  // namespace

Result<Array> paged_dequantize_gpu(const PagedStore& store, Dtype dtype) {
  const auto& s = store.shape();
  const int32_t tokens = store.total_tokens();
  if (s.empty()) return common::fail(Error::quant("paged_dequantize_gpu: the store holds no rows yet"));
  const std::vector<int32_t> seq_shape = {s[0], tokens, s[1], s[3]};
  const Dtype kernel_dtype = decode_kernel_dtype(dtype);
  if (tokens == 0) return mlx::ops::arith::zeros(seq_shape, dtype, mlx::Device::Gpu);

  const GroupLayout layout = layout_of(store.codec());
  const int64_t values = static_cast<int64_t>(tokens) * s[0] * s[1] * s[3];
  const std::vector<uint64_t>& table = store.page_table();
  KernelCall call;
  call.inputs.reserve(table.size() * store.slabs().size());
  for (const PageSlab& slab : store.slabs())
    for (uint64_t id : table) {
      const Array* page = slab.page(id);
      if (page == nullptr)
        return common::fail(Error::mlx("paged_dequantize_gpu: page " + std::to_string(id) + " was never allocated"));
      call.inputs.push_back(page);
    }
  call.outputs = {{{static_cast<int32_t>(values)}, kernel_dtype}};
  call.template_type = std::pair{"OutT", kernel_dtype};
  call.grid = {static_cast<int32_t>(values / layout.values), 1, 1};
  call.thread_group = {1, 1};
  const mlx::MetalKernel* kernel = TRY(slot(store.codec()).get());
  std::vector<Array> out = TRY(run_kernel(*kernel, call));
  if (out.empty()) return common::fail(Error::mlx("paged_dequantize_gpu: expected 1 output"));
  Array decoded = TRY(to_wanted_dtype(std::move(out[0]), dtype));
  return decoded.reshape(seq_shape, mlx::Device::Gpu);
}

}  // namespace tessel::kv_quant
