// Decode steps of a paged cache: each step is encoded on the GPU path into the key and value
// pages, and every stored position is decoded from the pages for attention.

#include <string>

#include "common/log.h"
#include "storage/store_chunk.h"
#include "tessel/core/kernel_switches.h"
#include "tessel/kv-quant/kind_traits.h"
#include "tessel/kv-quant/kvcache.h"
#include "tessel/kv-quant/paged_decode.h"
#include "tessel/kv-quant/planarquant_gpu.h"
#include "tessel/kv-quant/q8.h"
#include "tessel/kv-quant/turboquant_gpu.h"

namespace tessel::kv_quant {

using mlx::Array;
using mlx::Device;
using mlx::Dtype;

namespace {

constexpr const char* kTarget = "tessel_kv_quant::kvcache::update";

// Whether the codec's groups tile a position's rows: q8 groups of 128 along the row, turbo and
// planar groups of 32 within a head.
bool paged_fits(PagedCodec codec, const Shape4& s) {
  if (codec == PagedCodec::Q8) return row_width(s) > 0 && row_width(s) % 128 == 0;
  return s[3] > 0 && s[3] % 32 == 0;
}

// The step [B, H, S, D] encoded by the codec, sequence-major: one array per slab.
Result<std::vector<Array>> encode_step(PagedCodec codec, const Array& rows) {
  const Array seq = TRY(chunk_array_seq_major("update_paged", StoreChunk{{}, &rows, shape_of(rows)}));
  std::vector<Array> out;
  switch (codec) {
    case PagedCodec::Q8: {
      auto [codes, scales] = TRY(q8_quantize_gpu(seq));
      out.push_back(std::move(codes));
      out.push_back(std::move(scales));
      break;
    }
    case PagedCodec::Turbo4: {
      auto [codes, scales] = TRY(turbo_quantize_v4_gpu(seq));
      out.push_back(std::move(codes));
      out.push_back(std::move(scales));
      break;
    }
    case PagedCodec::Planar4:
    case PagedCodec::Planar3: {
      PlanarGpuCodes c = codec == PagedCodec::Planar4 ? TRY(planar_quantize_v4_gpu(seq)) : TRY(planar_quantize_v3_gpu(seq));
      out.push_back(std::move(c.codes));
      out.push_back(std::move(c.scales));
      out.push_back(std::move(c.rotations));
      break;
    }
  }
  return out;
}

// Every stored position decoded straight from the pages, head-major [B, H, T, D] in `dtype`.
Result<Array> decode_pages(const PagedStore& store, Dtype dtype) {
  return array_to_head_major(TRY(paged_dequantize_gpu(store, dtype)));
}

}  // namespace

Result<KvPair> KvCache::update_paged(const Array& keys, const Array& values, Device device) {
  if (decode_fp16_k_ || device == Device::Cpu) return update_decode_fp16(keys, values, storage_.max_seq, device);
  const std::optional<PagedCodec> v_codec = paged_value_codec(storage_.paged_quant.kind());
  if (!v_codec) return common::fail(Error::mlx("update_paged: unexpected quant mode (None/Mixed not routed here)"));
  const Shape4 k_shape = shape_of(keys), v_shape = shape_of(values);
  if (!storage_.paged_k && !(paged_fits(PagedCodec::Q8, k_shape) && paged_fits(*v_codec, v_shape))) {
    fall_back_to_bf16(k_shape, v_shape);
    return update_decode_fp16(keys, values, storage_.max_seq, device);
  }
  const int32_t page_tokens =
      static_cast<int32_t>(std::max<uint32_t>(1, kernel_switches::current().paged_kv_page_tokens));
  const size_t n_pages = (static_cast<size_t>(storage_.max_seq) + page_tokens - 1) / page_tokens;

  const std::vector<Array> k_encoded = TRY(encode_step(PagedCodec::Q8, keys));
  if (!storage_.paged_k) storage_.paged_k = std::make_unique<PagedStore>(PagedCodec::Q8, page_tokens, n_pages);
  PagedStore& k_pages = *storage_.paged_k;
  const int32_t k_before = k_pages.total_tokens();
  const int32_t v_before = storage_.paged_v ? storage_.paged_v->total_tokens() : 0;
  TRY_VOID(k_pages.append(k_shape, k_encoded, Device::Gpu));
  // A step is taken whole or not at all: a failure past this point gives the key positions back.
  auto values_and_keys = [&]() -> Result<KvPair> {
    Array k = TRY(decode_pages(k_pages, keys.dtype()));
    const std::vector<Array> v_encoded = TRY(encode_step(*v_codec, values));
    if (!storage_.paged_v) storage_.paged_v = std::make_unique<PagedStore>(*v_codec, page_tokens, n_pages);
    TRY_VOID(storage_.paged_v->append(v_shape, v_encoded, Device::Gpu));
    Array v = TRY(decode_pages(*storage_.paged_v, values.dtype()));
    return KvPair{std::move(k), std::move(v)};
  }();
  if (!values_and_keys.ok()) {
    k_pages.truncate_to(k_before);
    if (storage_.paged_v && storage_.paged_v->total_tokens() > v_before) storage_.paged_v->truncate_to(v_before);
    return values_and_keys;
  }
  if (common::log_enabled(common::LogLevel::Trace))
    common::log(common::LogLevel::Trace, kTarget, "paged KV append",
                {common::LogField::number("seq", k_shape[2]), common::LogField::number("total", k_pages.total_tokens()),
                 common::LogField::number("pages", k_pages.page_table().size())});
  return values_and_keys;
}

}  // namespace tessel::kv_quant
