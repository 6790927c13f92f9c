// A store-backed share turned back into dense keys and values, for callers that hand a layer's
// keys and values on outside the attention (a drafter reading the verifier's last layers).

#include <span>
#include <string>

#include "tessel/kv-quant/fused_decode.h"
#include "tessel/kv-quant/kvcache.h"
#include "tessel/kv-quant/sdpa.h"

namespace tessel::kv_quant {

using mlx::Array;
using mlx::Device;
using mlx::Dtype;

namespace {

// The whole store decoded on the host, as an F32 array of the store's shape.
Result<Array> decoded_store(const CodecStore& store) {
  const Decoded decoded = TRY(store.dequantize_choice(false, Dtype::F32));
  const Shape4& s = store.shape();
  const std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(decoded.host.data()),
                                       decoded.host.size() * sizeof(float));
  return Array::from_bytes(bytes, {s[0], s[1], s[2], s[3]}, Dtype::F32);
}

Result<Array> as_dtype(Array a, Dtype dtype, Device device) {
  if (a.dtype() == dtype) return a;
  return a.astype(dtype, device);
}

}  // namespace

Result<KvPair> dense_rows_of_store_share(const KvCache& producer, int32_t kv_len, Device device) {
  const KvStorage& st = producer.storage();
  bool symmetric = false;
  Result<int32_t> (*held)(const KvStorage&) = nullptr;
  switch (st.kind) {
    case StorageKind::PlanarK: held = planar_k_accumulated_seq; break;
    case StorageKind::IsoKOnly3:
    case StorageKind::IsoKOnly4: held = iso_k_accumulated_seq; break;
    case StorageKind::RotorKOnly3:
    case StorageKind::RotorKOnly4: held = rotor_k_accumulated_seq; break;
    case StorageKind::IsoSym3:
    case StorageKind::IsoSym4: held = iso_sym_accumulated_seq, symmetric = true; break;
    case StorageKind::RotorSym3:
    case StorageKind::RotorSym4: held = rotor_sym_accumulated_seq, symmetric = true; break;
    default: break;
  }
  if (held == nullptr || !st.k_store)
    return common::fail(
        Error::mlx(std::string("materialise_shared_kv: storage variant ") + st.name() + " holds no store-backed share"));
  TRY_VOID(check_shared_kv_len(kv_len, TRY(held(st))));
  Array k = TRY(decoded_store(*st.k_store));
  if (!symmetric) {
    Array v = TRY(slice_decode_fp16_v(producer, kv_len, device));
    k = TRY(as_dtype(std::move(k), v.dtype(), device));
    return KvPair{std::move(k), std::move(v)};
  }
  // The pair takes the type the producer's steps attended in.
  const Dtype stream = TRY(producer.recorded_stream_dtype());
  Array v = TRY(decoded_store(*st.v_store));
  return KvPair{TRY(as_dtype(std::move(k), stream, device)), TRY(as_dtype(std::move(v), stream, device))};
}

}  // namespace tessel::kv_quant
