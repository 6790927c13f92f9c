// The cache steps of the mixed-precision types: the end of prefill into the affine state, the
// Mixed/RotK step and the RotKTq4V step.

#include <algorithm>
#include <string>

#include "common/log.h"
#include "kind_rows.h"
#include "store_decode.h"
#include "storage/store_chunk.h"
#include "tessel/core/kernel_switches.h"
#include "tessel/kv-quant/kvcache.h"
#include "tessel/kv-quant/rot_k.h"
#include "tessel/kv-quant/turbo_store.h"
#include "tessel/kv-quant/turboquant.h"
#include "tessel/mlx/fast.h"
#include "tessel/mlx/ops.h"

namespace tessel::kv_quant {

using mlx::Array;
using mlx::Device;
using mlx::Dtype;

namespace {

constexpr const char* kPhaseTarget = "tessel_kv_quant::kvcache::update";
constexpr const char* kSdpaTarget = "tessel_kv_quant::kvcache::sdpa";

// The raw prefill buffers can have more rows than the prompt filled, so axis 2 is cut to the rows
// in use: a buffer of [1, 8, 4096, 64] with rows = 10 gives [1, 8, 10, 64].
Result<Array> cut_rows(const Array& a, int32_t rows, Device device) {
  const auto s = a.shape();
  return a.slice({0, 0, 0, 0}, {s[0], s[1], rows, s[3]}, {1, 1, 1, 1}, device);
}

// The layout of a Mixed or RotK type, or nothing for another type.
std::optional<MixedParams> mixed_params_of(const KvQuant& quant) {
  switch (kind_row(quant.kind()).payload) {
    case StoragePayload::MixedFromQuant:
      return MixedParams{quant.k_bits(), quant.v_bits(), quant.k_group_size(), quant.v_group_size(), false};
    // Only the value side follows the type here. The keys have a fixed layout of 8 bits in groups
    // of 64, whatever k_bits() and k_group_size() say.
    case StoragePayload::RotK: return MixedParams{8, quant.v_bits(), 64, quant.v_group_size(), true};
    // These payloads give no layout, which makes update_and_sdpa_mixed_inner refuse the cache
    // before it changes any count. RotKTq4V has its own step functions below.
    case StoragePayload::None:
    case StoragePayload::RotKTq4V:
    case StoragePayload::VFromQuant: return std::nullopt;
  }
  return std::nullopt;
}

// The mask mode of a step attended over raw rows: the given mask, else causal for several rows.
std::string_view raw_mask_mode(const Array* mask, int32_t step) {
  // A given mask wins over the step length. Without one, a prompt chunk of 5 rows needs the causal
  // mode so that row 0 can't see rows 1 to 4, while a single row has no later row to hide.
  if (mask != nullptr) return "array";
  return step > 1 ? "causal" : "";
}

// Puts the cache's counts back unless the step completed: the cache's offset, the affine
// state's and the value store's.
class StepRollback {
 public:
  // The counts are saved at construction, so the guard must be built before the step moves offset_
  // or appends anything. A null state or store means that the step has none to undo.
  StepRollback(int32_t& offset, MixedKvState* state, CodecStore* v_store)
      : offset_(offset), saved_(offset), state_(state), state_saved_(state ? state->offset : 0), v_store_(v_store),
        v_saved_(v_store ? v_store->tokens() : 0) {}
  // Runs on each early return, including those inside TRY. With 10 positions held, a step of 1
  // that fails after its key append finds the state at 11 and takes it back to 10. The value store
  // is cut only if it grew, since the failure may have come before its append.
  ~StepRollback() {
    if (done_) return;
    offset_ = saved_;
    if (state_ != nullptr) state_->truncate_to(state_saved_);
    if (v_store_ != nullptr && v_store_->tokens() > v_saved_) v_store_->truncate_to(v_saved_);
  }
  void done() { done_ = true; }

 private:
  // A reference to the cache's own count, so the destructor writes the old value straight into the
  // cache. The guard must not outlive the cache.
  int32_t& offset_;
  int32_t saved_;
  MixedKvState* state_;
  int32_t state_saved_;
  CodecStore* v_store_;
  int32_t v_saved_;
  bool done_ = false;
};

Error rot_k_tq4v_mismatch(const char* storage) {
  return Error::mlx(std::string("RotKTq4V dispatch: storage variant mismatch (quant=RotKTq4V, storage=") + storage +
                    "); cache may have been hydrated from incompatible spill");
}

}  // namespace

// exit_prefill calls this only when storage_.mixed_state is set, and the dereference below relies
// on that. offset_ must equal the number of prompt rows written, because it decides how many raw
// rows are encoded.
Result<void> KvCache::build_mixed_state(const Array& raw_k, const Array& raw_v, Device device) {
  const Array keys = TRY(cut_rows(raw_k, offset_, device));
  const Array values = TRY(cut_rows(raw_v, offset_, device));
  MixedKvState& state = *storage_.mixed_state;
  if (kind_row(quant_.kind()).payload != StoragePayload::RotKTq4V) {
    if (common::log_enabled(common::LogLevel::Debug))
      common::log(common::LogLevel::Debug, kPhaseTarget, "exit_prefill Mixed/RotK: bulk-quantizing fp16 prefill K/V",
                  {common::LogField::number("total_seq", offset_)});
    if (storage_.kind != StorageKind::Mixed)
      return common::fail(Error::mlx("Mixed-path quant but storage is not Mixed"));
    // The storage check comes before the reset, so a mismatch returns with the previous state
    // untouched.
    state.reset();
    return state.bulk_init_from_fp16(keys, values, device);
  }
  if (common::log_enabled(common::LogLevel::Debug))
    common::log(common::LogLevel::Debug, kPhaseTarget, "exit_prefill RotKTq4V: bulk-quantizing rotated K + tq4 V",
                {common::LogField::number("total_seq", offset_)});
  const bool on_gpu = device == Device::Gpu;
  std::vector<float> host_v;
  // The chunk carries the values in two forms. Off the GPU they are read out to host floats here;
  // on the GPU host_v stays empty and the append gets the array through its pointer.
  if (!on_gpu) host_v = TRY(array_to_f32_vec(values, device));
  if (storage_.kind != StorageKind::RotKTq4V) return common::fail(rot_k_tq4v_mismatch(storage_.name()));
  state.reset();
  // Only the keys go into the affine state. The values of this type live in a separate 4-bit
  // store, which is why later steps have to keep two counts in line.
  TRY_VOID(state.bulk_init_keys(keys, device));
  auto store = std::make_unique<QuantV>(shape_of(values), 4, false);
  // The new store is filled while still local and installed only afterwards, so a failed append
  // leaves storage_.v_store as it was.
  TRY_VOID(store->append(StoreChunk{host_v, &values, shape_of(values)}, on_gpu, store_ceiling()));
  storage_.v_store = std::move(store);
  return {};
}

// Prefill rows attend over raw keys and values, and nothing is quantized until exit_prefill. A
// decode step first appends to the affine state and then attends over the codes. The pair for
// later layers is returned only when want_kv is set.
Result<std::pair<Array, std::optional<KvPair>>> KvCache::update_and_sdpa_mixed_inner(const Array& queries,
                                                                                    const Array& keys,
                                                                                    const Array& values,
                                                                                    const Array* mask, bool want_kv,
                                                                                    Device device, float scale) {
  const std::optional<MixedParams> params = mixed_params_of(quant_);
  if (!params) return common::fail(Error::mlx("update_and_sdpa_mixed called on non-Mixed-path cache"));
  const int32_t step = TRY(keys.dim(2));
  // A producer for later layers keeps the bf16 rows they attend past the end of prefill.
  if (want_kv) shares_kv_ = true;
  // No value store is passed because this path keeps both keys and values in the affine state.
  StepRollback rollback(offset_, storage_.mixed_state ? &*storage_.mixed_state : nullptr, nullptr);
  if (phase_ == KvPhase::Prefill) {
    // During prefill this counts the raw rows, and build_mixed_state later cuts the buffers to
    // exactly this many.
    offset_ += step;
    KvPair raw = TRY(update_prefill_raw(keys, values, device));
    Array out = TRY(mlx::fast_ops::scaled_dot_product_attention(queries, raw.first, raw.second,
                                                                raw_mask_mode(mask, step), mask, scale, device));
    rollback.done();
    if (!want_kv) return std::pair{std::move(out), std::optional<KvPair>()};
    return std::pair{std::move(out), std::optional<KvPair>(std::move(raw))};
  }
  if (storage_.kind != StorageKind::Mixed || !storage_.mixed_state)
    return common::fail(Error::kv_storage_mismatch("Mixed", storage_.name()));
  // The sum is made in 64 bits, so an offset near INT32_MAX can't overflow before the capacity
  // check sees it.
  TRY_VOID(ensure_decode_capacity(static_cast<int64_t>(offset_) + step));
  MixedKvState& state = *storage_.mixed_state;
  // A layer that starts sharing after its prefill (or after a rebuild from a stored block) has
  // its held positions only in the affine state: its consumers get those rows decoded.
  if (want_kv && !decode_fp16_k_ && state.offset > 0) TRY_VOID(seed_mirror_from_affine_state(Dtype::Bf16, device));
  offset_ += step;
  // The append must follow the seeding above, which decodes all positions up to state.offset. In
  // the other order the seeded mirror would already hold this step's rows, and update_decode_fp16
  // below would be given them a second time.
  TRY_VOID(state.append(keys, values, device));
  std::optional<Array> rotation;
  if (state.rotation) rotation = TRY(state.rotation->try_clone());
  // The tuples at their capacity, read in place: only the first `offset` positions take part.
  Array out = TRY(mixed_quantized_sdpa(queries, *state.keys, *state.values, mask, params->k_group_size, params->k_bits,
                                       params->v_group_size, scale, params->v_bits, rotation ? &*rotation : nullptr,
                                       device, state.offset));
  std::optional<KvPair> kv;
  // The rollback is still armed here, so if the mirror write fails, offset_ and the affine state
  // both give the step back, although the attention output was already built.
  if (want_kv) kv = TRY(update_decode_fp16(keys, values, storage_.max_seq, device));
  rollback.done();
  return std::pair{std::move(out), std::move(kv)};
}

// Decodes the held positions into dense mirrors with room for later steps. Both sides are finished
// before either field is set, so a failure leaves the cache without a half-built mirror.
Result<void> KvCache::seed_mirror_from_affine_state(Dtype dtype, Device device) {
  const MixedKvState& state = *storage_.mixed_state;
  if (!state.keys || !state.values) return common::fail(Error::mlx("affine state holds no tuples to seed a mirror from"));
  const int32_t held = state.offset;
  // max_seq is capped at INT32_MAX so the cast can't turn negative, and the held count wins if it
  // is larger. With max_seq = 4096 and 10 held positions, the mirror gets 10 decoded rows followed
  // by 4086 zero rows.
  const int32_t rows = std::max(static_cast<int32_t>(std::min<uint32_t>(storage_.max_seq, INT32_MAX)), held);
  auto decoded = [&](const MixedTuple& tuple, int32_t group, int32_t bits, bool turn) -> Result<Array> {
    // The tuples are kept at their capacity, so they are cut first; otherwise positions that were
    // never written would be decoded as rows.
    const MixedTuple cut = TRY(tuple.slice_seq_to(held, device));
    Array dense = TRY(mlx::ops::matmul::dequantize(cut.codes, cut.scales, &cut.biases, group, bits, "affine", device));
    // The rotation is its own inverse: the keys go back to the basis the queries come in.
    if (turn && state.rotation) dense = TRY(rotate_last_axis(dense, *state.rotation, device));
    // The cast comes before the zero rows are joined on, so both parts already have the mirror's
    // type.
    if (dense.dtype() != dtype) dense = TRY(dense.astype(dtype, device));
    const auto s = dense.shape();
    if (rows <= s[2]) return dense.contiguous();
    const Array room = TRY(mlx::ops::arith::zeros({s[0], s[1], rows - s[2], s[3]}, dtype, device));
    return mlx::ops::arith::concatenate({&dense, &room}, 2, device);
  };
  Array k = TRY(decoded(*state.keys, state.k_group_size, state.k_bits, true));
  Array v = TRY(decoded(*state.values, state.v_group_size, state.v_bits, false));
  // MLX arrays are lazy, so a decode error may show up only on evaluation. Forcing it here lets
  // such an error return before the mirror fields change.
  TRY_VOID(k.eval());
  TRY_VOID(v.eval());
  decode_fp16_k_ = std::move(k);
  decode_fp16_v_ = std::move(v);
  return {};
}

// Appends the step to both places, keys first and values second. If the value side fails, the keys
// are already in the state, so the caller must hold a StepRollback that covers both.
Result<std::pair<MixedTuple, std::optional<Array>>> KvCache::append_rot_k_tq4v(const Array& keys, const Array& values,
                                                                               Device device, bool decode_values) {
  MixedKvState& state = *storage_.mixed_state;
  MixedTuple k_view = TRY(state.update_k_and_fetch(keys, device));
  if (!storage_.v_store) return common::fail(Error::mlx("RotKTq4V: V buffer not initialised (exit_prefill not called?)"));
  const bool on_gpu = device == Device::Gpu;
  std::vector<float> host_v;
  if (!on_gpu) host_v = TRY(array_to_f32_vec(values, Device::Cpu));
  TRY_VOID(storage_.v_store->append(StoreChunk{host_v, &values, shape_of(values)}, on_gpu, store_ceiling()));
  // A caller that means to attend over the codes skips the decode of the whole value store and
  // gets an empty second element.
  if (!decode_values) return std::pair{std::move(k_view), std::optional<Array>()};
  Array dense_v = TRY(decoded_array(*storage_.v_store, on_gpu, values.dtype()));
  if (dense_v.dtype() != values.dtype()) dense_v = TRY(dense_v.astype(values.dtype(), device));
  return std::pair{std::move(k_view), std::optional<Array>(std::move(dense_v))};
}

namespace {

// The turbo4 value store's device rows, when a decode row can attend over them: a 4-bit store
// (not trellis-coded) whose rows are on the kernel path.
const TurboStore* turbo4_rows_of(const CodecStore* store) {
  // The cast gives null for a null store as well as for another store class, so callers need no
  // check of their own. The test for two arrays matters because the caller reads arrays()[0] and
  // arrays()[1].
  const auto* turbo = dynamic_cast<const TurboStore*>(store);
  if (turbo == nullptr || turbo->bits() != 4 || turbo->tcq() || !turbo->gpu().present() ||
      turbo->gpu().arrays().size() != 2)
    return nullptr;
  return turbo;
}

// The store's codebook (its calibrated one, else the built-in) as a device array.
Result<Array> codebook_of(const TurboStore& store) {
  const std::span<const float> book =
      store.value_codebook() ? std::span<const float>(*store.value_codebook()) : turbo_codebook(4);
  // from_bytes takes a byte span but a shape in elements: a book of 16 floats is passed as 64
  // bytes with shape [16].
  return Array::from_bytes(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(book.data()), book.size() * sizeof(float)),
      {static_cast<int32_t>(book.size())}, Dtype::F32);
}

}  // namespace

Result<Array> KvCache::update_and_sdpa_rot_k_tq4v(const Array& queries, const Array& keys, const Array& values,
                                                  const Array* mask, Device device, float scale) {
  if (storage_.kind != StorageKind::RotKTq4V || !storage_.mixed_state)
    return common::fail(rot_k_tq4v_mismatch(storage_.name()));
  const int32_t step = TRY(keys.dim(2));
  StepRollback rollback(offset_, &*storage_.mixed_state, storage_.v_store.get());
  TRY_VOID(ensure_decode_capacity(static_cast<int64_t>(offset_) + step));
  offset_ += step;
  const auto qs = queries.shape();
  // A decode row attends over the codes (the key tuple at its capacity, the value store's
  // device rows) where the store has them after the append; otherwise over decoded rows.
  const bool over_codes = qs.size() == 4 && qs[2] == 1 && device == Device::Gpu && qs[3] % 32 == 0 && qs[3] <= 256;
  auto [k_view, dense_v] = TRY(append_rot_k_tq4v(keys, values, device, !over_codes));
  const MixedKvState& state = *storage_.mixed_state;
  std::optional<Array> rotation;
  if (state.rotation) rotation = TRY(state.rotation->try_clone());
  const Array* turn = rotation ? &*rotation : nullptr;
  // This can be asked only after the append, since the store's device rows must include the new
  // position. over_codes was just a forecast from the query's shape, and the store may still
  // answer null.
  const TurboStore* rows = over_codes ? turbo4_rows_of(storage_.v_store.get()) : nullptr;
  if (rows != nullptr) {
    const Array codebook = TRY(codebook_of(*rows));
    Array out = TRY(rot_k_tq4v_decode_sdpa(queries, *state.keys, rows->gpu().arrays()[0], rows->gpu().arrays()[1],
                                           codebook, mask, turn, device, scale, state.offset));
    rollback.done();
    return out;
  }
  // The values are missing here only when over_codes held but the store had no usable device rows.
  // The append has already run, so this decode includes the current step.
  if (!dense_v) {
    dense_v = TRY(decoded_array(*storage_.v_store, device == Device::Gpu, values.dtype()));
    if (dense_v->dtype() != values.dtype()) dense_v = TRY(dense_v->astype(values.dtype(), device));
  }
  Array out = TRY(rot_k_tq4v_sdpa(queries, k_view, *dense_v, mask, turn, device, scale));
  rollback.done();
  return out;
}

// Runs the step for a layer whose keys and values later layers also read. It works on dense rows
// throughout, and hands out the keys in the unrotated basis, whereas its own attention uses the
// rotated one.
Result<std::pair<Array, KvPair>> KvCache::update_and_sdpa_rot_k_tq4v_shared_source(const Array& queries,
                                                                                  const Array& keys,
                                                                                  const Array& values,
                                                                                  const Array* mask, Device device) {
  if (storage_.kind != StorageKind::RotKTq4V || !storage_.mixed_state)
    return common::fail(rot_k_tq4v_mismatch(storage_.name()));
  const int32_t step = TRY(keys.dim(2));
  MixedKvState& state = *storage_.mixed_state;
  StepRollback rollback(offset_, &state, storage_.v_store.get());
  TRY_VOID(ensure_decode_capacity(static_cast<int64_t>(offset_) + step));
  offset_ += step;
  auto [k_view, decoded_v] = TRY(append_rot_k_tq4v(keys, values, device));
  Array dense_v = std::move(*decoded_v);
  // These keys are still in the rotated basis after dequantizing, so the queries have to be
  // rotated before the two meet.
  Array dense_k = TRY(mlx::ops::matmul::dequantize(k_view.codes, k_view.scales, &k_view.biases, state.k_group_size,
                                                   state.k_bits, "affine", device));
  Array q = TRY(queries.try_clone());
  if (state.rotation) {
    // The consumers attend with unrotated queries, so they get the keys turned back (the
    // rotation is its own inverse); this layer attends in the rotated basis.
    const auto qs = queries.shape();
    std::optional<Array> fast;
    // The fused kernel is only a faster way to the same basis. If it is switched off, doesn't
    // support the head size or fails, fast stays empty and rotate_last_axis does the work, so a
    // kernel error alone doesn't fail the step.
    if (kernel_switches::current().rot_k_fused && !qs.empty() && fwht_supports(qs.back())) {
      auto rotated = rot_k_fwht_rotate_gpu(queries, device);
      if (rotated.ok()) fast = std::move(rotated).value();
      else
        common::log(common::LogLevel::Warn, kSdpaTarget,
                    "rot_k_fwht_rotate_gpu failed on the shared-KV producer path; falling back to v1 matmul Q rotation",
                    {{"reason", std::string(rotated.error().text())}});
    }
    q = fast ? std::move(*fast) : TRY(rotate_last_axis(queries, *state.rotation, device));
  }
  Array out = TRY(mlx::fast_ops::scaled_dot_product_attention(q, dense_k, dense_v, mask ? "array" : "causal", mask,
                                                              1.0f, device));
  // Must stay after the attention call: turning the keys back earlier would pair rotated queries
  // with unrotated keys and give wrong scores.
  if (state.rotation) dense_k = TRY(rotate_last_axis(dense_k, *state.rotation, device));
  if (dense_k.dtype() != keys.dtype()) dense_k = TRY(dense_k.astype(keys.dtype(), device));
  // Reached only once the keys for the consumers are ready, so a failure while turning or casting
  // them also undoes the append in both stores.
  rollback.done();
  return std::pair{std::move(out), KvPair{std::move(dense_k), std::move(dense_v)}};
}

}  // namespace tessel::kv_quant
