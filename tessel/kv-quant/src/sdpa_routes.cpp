/*
 * Chooses a non-standard attention kernel for one step of a quantized KV cache and reports which
 * path ran. Both entry points look up the cache type's row in the kind table, try the path it
 * names, and then offer the step to the fused-QK dispatch if that path left it untaken. Each
 * kernel call appends the new keys and values and attends in one go, so an empty result must mean
 * that nothing was appended, and the caller may then run the step another way. The shared variant
 * follows the same order with the scale fixed at 1.0, and also returns what later layers need to
 * attend over the same keys and values.
 */
#include "sdpa_routes.h"

#include "common/log.h"
#include "kind_rows.h"
#include "tessel/kv-quant/fused_decode.h"
#include "tessel/mlx/fast.h"

namespace tessel::kv_quant {

using mlx::Array;
using mlx::Device;
using Path = AttentionPath;

namespace {

// A flash step that appended but could not attend: the standard attention over the cache as it
// now is (the mirror, with any rows that locked steps skipped filled in first).
Result<std::pair<Array, KvPair>> attend_over_mirror(KvCache& cache, const Array& queries, std::string_view mask_mode,
                                                    const Array* mask, float scale, Device device) {
  // The refresh comes before the null check and the slices, because rows that locked steps skipped
  // would otherwise be missing from the keys and values read below.
  TRY_VOID(cache.refresh_mirror_from_flash());
  if (!cache.decode_fp16_k() || !cache.decode_fp16_v())
    return common::fail(Error::mlx("flash fallback: the bf16 mirror is missing"));
  const auto ks = cache.decode_fp16_k()->shape();
  const auto vs = cache.decode_fp16_v()->shape();
  // The offset already counts the rows this step appended, so the slices end at the last valid
  // position and leave out unused room in the mirror. With a mirror of {1, 8, 256, 64} and an
  // offset of 37, both slices are {1, 8, 37, 64}.
  const int32_t n = cache.offset();
  Array k = TRY(cache.decode_fp16_k()->slice({0, 0, 0, 0}, {ks[0], ks[1], n, ks[3]}, {1, 1, 1, 1}, device));
  Array v = TRY(cache.decode_fp16_v()->slice({0, 0, 0, 0}, {vs[0], vs[1], n, vs[3]}, {1, 1, 1, 1}, device));
  Array out = TRY(mlx::fast_ops::scaled_dot_product_attention(queries, k, v, mask_mode, mask, scale, device));
  // The slices go back with the output so that a shared-KV producer can hand on the very rows it
  // attended over; the plain route drops them.
  return std::pair{std::move(out), KvPair{std::move(k), std::move(v)}};
}

// A fused decode step over the iso or rotor stores: its output, the path its attention took and
// the stores' token count after it. Nothing when the layout has no such step here or the step
// declined (the cache unchanged).
struct FusedAnswer {
  // The plain route reads just the output and the path; the kernel name and the token count serve
  // the shared route, which logs the one and puts the other in the share.
  Array out;
  const char* path;    // the attention's path name
  const char* kernel;  // the kernel family named to shared-KV consumers
  int32_t kv_len;
};

// The debug event of a shared-KV producer step answered by a fused kernel.
void shared_dispatch_event(const char* message, const char* kernel, const KvCache& cache) {
  if (common::log_enabled(common::LogLevel::Debug))
    common::log(common::LogLevel::Debug, "tessel_kv_quant::shared_kv", message,
                {{"kernel", kernel}, common::LogField::number("offset", cache.offset())});
}

// Axis 2 is the position axis of the queries, and the rank test keeps the index inside the shape
// for arrays of lower rank.
bool single_position(const Array& queries) { return queries.ndim() >= 3 && queries.shape()[2] == 1; }

// Picks the fused kernel by storage layout and runs it. Each early return of an empty answer
// before a kernel call leaves the cache untouched, which is what lets the callers go on to the
// fused-QK dispatch. A failure inside a kernel is passed on as an error and is not treated as a
// decline.
Result<std::optional<FusedAnswer>> fused_store_step(KvCache& cache, const Array& queries, const Array& keys,
                                                    const Array& values, const Array* mask, float scale,
                                                    Device device, const char* bypass_message) {
  using Answer = std::optional<FusedAnswer>;
  // A single-position prefill chunk belongs in the raw prefill rows the end of prefill encodes.
  if (device != Device::Gpu || !single_position(queries) || cache.phase() != KvPhase::Decode) return Answer();
  const KvStorage& st = cache.storage();
  // With its own path switched off, a PlanarK store skips this block, reaches the default case of
  // the switch below and declines.
  if (st.kind == StorageKind::PlanarK && own_path_open(kind_row(cache.quant().kind()), kernel_switches::current())) {
    if (cache.decode_fp16_k()) {
      // The bf16 K seed of a warm start is live: the mirror answers.
      if (common::log_enabled(common::LogLevel::Debug))
        common::log(common::LogLevel::Debug, "tessel_kv_quant::warm_ttft", bypass_message,
                    {{"path", "warm_ttft_bypass"}, {"codec", "PlanarK"}, common::LogField::number("offset", cache.offset())});
      return Answer();
    }
    std::optional<Array> out = TRY(cache.update_and_sdpa_planar_k_fused(queries, keys, values, mask, scale));
    if (!out) return Answer();
    // The count is read after the step, so it includes the position just appended.
    const int32_t kv_len = TRY(planar_k_accumulated_seq(cache.storage()));
    return Answer(FusedAnswer{std::move(*out), "planar_k_fused", "planar_k_fused", kv_len});
  }
  std::optional<Array> out;
  const char* path = nullptr;
  const char* kernel = nullptr;
  // Each case sets the counter that matches its layout, and it is called once the kernel has run,
  // so one call after the switch serves all the layouts.
  Result<int32_t> (*seq)(const KvStorage&) = nullptr;
  switch (st.kind) {
    case StorageKind::RotorKOnly3:
    case StorageKind::RotorKOnly4:
      // This test has to come before the kernel call: once rows are appended, the step can no
      // longer be declined.
      if (!rotor_fused_allowed(st)) return Answer();
      out = TRY(cache.update_and_sdpa_rotor_k_fused(queries, keys, values, mask, scale));
      path = "rotor_flash_decode", kernel = "rotor_flash", seq = rotor_k_accumulated_seq;
      break;
    case StorageKind::IsoKOnly3:
    case StorageKind::IsoKOnly4:
      out = TRY(cache.update_and_sdpa_iso_k_fused(queries, keys, values, mask, scale));
      path = "iso_flash_decode", kernel = "iso_flash", seq = iso_k_accumulated_seq;
      break;
    case StorageKind::IsoSym3:
    case StorageKind::IsoSym4:
      out = TRY(cache.update_and_sdpa_iso_sym_fused(queries, keys, values, mask, scale));
      path = "iso_flash_decode_symv", kernel = "iso_flash_symv", seq = iso_sym_accumulated_seq;
      break;
    case StorageKind::RotorSym3:
    case StorageKind::RotorSym4:
      if (!rotor_fused_allowed(st)) return Answer();
      out = TRY(cache.update_and_sdpa_rotor_sym_fused(queries, keys, values, mask, scale));
      path = "rotor_flash_decode_symv", kernel = "rotor_flash_symv", seq = rotor_sym_accumulated_seq;
      break;
    default: return Answer();
  }
  // The kernel itself may decline, and the counter is then not consulted.
  if (!out) return Answer();
  const int32_t kv_len = TRY(seq(cache.storage()));
  return Answer(FusedAnswer{std::move(*out), path, kernel, kv_len});
}

}  // namespace

// Three results are possible: an output with its path name, an empty optional that tells the
// caller to attend another way, or an error that ends the step. A path that breaks out of the
// switch still gets the fused-QK attempt at the end.
Result<std::optional<Routed<Array>>> route_quantized_step(KvCache& cache, const Array& queries, const Array& keys,
                                                          const Array& values, std::string_view mask_mode,
                                                          const Array* mask, float scale, Device device) {
  using Step = std::optional<Routed<Array>>;
  // A rotating cache takes none of these paths, not even the fused-QK one.
  if (cache.rotating()) return Step();
  const KindRow& row = kind_row(cache.quant().kind());
  switch (*row.path) {
    case Path::Standard: break;
    case Path::Affine: {
      // The false argument asks for no keys and values back, so just the first half of the result
      // is used. The affine path takes the step in any phase.
      auto stepped = TRY(cache.update_and_sdpa_mixed_inner(queries, keys, values, mask, false, device, scale));
      return Step(Routed<Array>{std::move(stepped.first), "mixed"});
    }
    case Path::RotKTq4V:
      // Outside the decode phase this type falls through to the fused-QK attempt.
      if (cache.phase() == KvPhase::Decode) {
        Array out = TRY(cache.update_and_sdpa_rot_k_tq4v(queries, keys, values, mask, device, scale));
        return Step(Routed<Array>{std::move(out), "rot_k_tq4v"});
      }
      break;
    case Path::FusedStores:
      if (auto fused = TRY(fused_store_step(cache, queries, keys, values, mask, scale, device,
                                            "PlanarK SDPA dispatcher skipping fused-QK / flash-decode kernels "
                                            "\xE2\x80\x94 bf16 K seed is live (warm-TTFT)")))
        return Step(Routed<Array>{std::move(fused->out), fused->path});
      break;
    case Path::StoreFlash:
    case Path::StoreFlashThenTurboFlash:
      if (auto out = TRY(cache.update_and_sdpa_over_stores(queries, keys, values, mask_mode, mask, device, scale)))
        return Step(Routed<Array>{std::move(*out), "store_flash"});
      // The two store-flash types share the first attempt, and only the second type goes on to the
      // flash buffers when it declines.
      if (*row.path == Path::StoreFlash) break;
      // The flash step ends in one of three ways: an output, rows appended without an output, or
      // neither. Only the last may fall through, because a later path would append the same rows a
      // second time; the middle case therefore attends over the mirror and is reported as
      // "legacy".
      if (KvCache::FlashStep flash =
              TRY(cache.update_and_sdpa_k8v4_flash_inner(queries, keys, values, mask, false, device, scale));
          flash.output) {
        return Step(Routed<Array>{std::move(*flash.output), "flash"});
      } else if (flash.appended) {
        auto attended = TRY(attend_over_mirror(cache, queries, mask_mode, mask, scale, device));
        return Step(Routed<Array>{std::move(attended.first), "legacy"});
      }
      break;
  }
  if (auto out = TRY(cache.try_fused_qk_dispatch(queries, keys, values, mask, device, scale)))
    return Step(Routed<Array>{std::move(*out), "fused_qk"});
  return Step();
}

// Unlike the plain route, this one does not try the store-flash attention: StoreFlash goes
// straight to the fused-QK attempt, and StoreFlashThenTurboFlash starts with the flash buffers.
Result<std::optional<Routed<std::pair<Array, SharedKv>>>> route_quantized_shared_step(
    KvCache& cache, const Array& queries, const Array& keys, const Array& values, std::string_view mask_mode,
    const Array* mask, Device device) {
  using Shared = Routed<std::pair<Array, SharedKv>>;
  if (cache.rotating()) return std::optional<Shared>();
  const KindRow& row = kind_row(cache.quant().kind());
  switch (*row.path) {
    case Path::Standard:
    case Path::StoreFlash: break;
    case Path::Affine: {
      auto [out, kv] = TRY(cache.update_and_sdpa_mixed_inner(queries, keys, values, mask, true, device, 1.0f));
      // The step has already run here, so an empty optional would wrongly report an unchanged
      // cache; a missing pair has to be an error.
      if (!kv)
        return common::fail(Error::mlx(
            "update_and_sdpa_shared_source: Mixed path returned no bf16 K/V (want_kv=true must always surface the "
            "accumulator)"));
      SharedKv share(SharedKv::Bf16{std::move(kv->first), std::move(kv->second)});
      return std::optional<Shared>(Shared{{std::move(out), std::move(share)}, "mixed"});
    }
    case Path::RotKTq4V:
      if (cache.phase() == KvPhase::Decode) {
        auto [out, kv] = TRY(cache.update_and_sdpa_rot_k_tq4v_shared_source(queries, keys, values, mask, device));
        SharedKv share(SharedKv::Bf16{std::move(kv.first), std::move(kv.second)});
        return std::optional<Shared>(Shared{{std::move(out), std::move(share)}, "rot_k_tq4v"});
      }
      break;
    case Path::FusedStores:
      if (auto fused = TRY(fused_store_step(cache, queries, keys, values, mask, 1.0f, device,
                                            "PlanarK shared-source dispatcher skipping fused-QK / flash-decode "
                                            "kernels \xE2\x80\x94 bf16 K seed is live (warm-TTFT)"))) {
        shared_dispatch_event(
            "fused kernel dispatched on the shared-KV producer path \xE2\x80\x94 consumers attend the quant store",
            fused->kernel, cache);
        // This share carries a token count and no arrays. Consumers attend over the producer's
        // store, and the count says how many positions the share covers.
        return std::optional<Shared>(
            Shared{{std::move(fused->out), SharedKv(SharedKv::Store{fused->kv_len})}, fused->path});
      }
      break;
    case Path::StoreFlashThenTurboFlash:
      if (KvCache::FlashStep flash =
              TRY(cache.update_and_sdpa_k8v4_flash_inner(queries, keys, values, mask, true, device, 1.0f));
          flash.output) {
        shared_dispatch_event("TurboFlash dispatched on the shared-KV producer path", "turbo_flash", cache);
        // The flash kernel returns just an output, so the share is cut from the cache's bf16 rows
        // after the step. If that slice fails the whole step fails, although the rows are already
        // appended.
        SharedKv share = TRY(slice_decode_fp16_for_consumer(cache, keys, values, device));
        return std::optional<Shared>(Shared{{std::move(*flash.output), std::move(share)}, "flash"});
      } else if (flash.appended) {
        // The share reuses the slices the fallback attended over, so consumers see the same rows
        // as the producer.
        auto [out, kv] = TRY(attend_over_mirror(cache, queries, mask_mode, mask, 1.0f, device));
        return std::optional<Shared>(
            Shared{{std::move(out), SharedKv(SharedKv::Bf16{std::move(kv.first), std::move(kv.second)})}, "legacy"});
      }
      break;
  }
  if (auto out = TRY(cache.try_fused_qk_dispatch(queries, keys, values, mask, device, 1.0f))) {
    shared_dispatch_event("fused-QK dispatched on the shared-KV producer path", "fused_qk", cache);
    SharedKv share = TRY(slice_decode_fp16_for_consumer(cache, keys, values, device));
    return std::optional<Shared>(Shared{{std::move(*out), std::move(share)}, "fused_qk"});
  }
  return std::optional<Shared>();
}

}  // namespace tessel::kv_quant
