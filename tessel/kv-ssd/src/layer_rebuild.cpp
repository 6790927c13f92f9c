// The layer rebuild: one geometry text and its tensors back into a layer's storage. Host stores
// take their bytes straight from the file buffer; the mixed tuples, seeds and pages become
// arrays. A block is untrusted input, so every tensor's length is checked against what the
// layer's geometry and codec imply before anything is built from it.

#include <cstring>
#include <limits>

#include "block_layers.h"
#include "block_view.h"
#include "tessel/kv-quant/iso_store.h"
#include "tessel/kv-quant/isoquant.h"
#include "tessel/kv-quant/kind_traits.h"
#include "tessel/kv-quant/paged.h"
#include "tessel/kv-quant/planar_store.h"
#include "tessel/kv-quant/q8.h"
#include "tessel/kv-quant/quant_k.h"
#include "tessel/kv-quant/rotor_store.h"
#include "tessel/kv-quant/rotorquant.h"
#include "tessel/kv-quant/store_restore.h"
#include "tessel/kv-quant/turbo_store.h"
#include "tessel/kv-ssd/block_geometry.h"

namespace tessel::kv_ssd {
namespace {

namespace kq = tessel::kv_quant;
using kq::KvStorage;
using kq::Shape4;
using kq::StorageKind;
using mlx::Array;

// The largest page a block may ask for (caches page in 32 tokens unless configured otherwise).
constexpr int32_t kMaxPageTokens = 4096;

// Gives every complaint about the block's contents the same header-error kind, so callers see one
// sort of failure whichever check refused the layer.
Error header_error(std::string message) { return BlockIoError::header(std::move(message)).to_error(); }

template <class T>
Result<T> lift(common::Result<T, BlockIoError> r) {
  // Turns a block I/O error into the general one, so that TRY can pass it on from functions
  // returning the common Result.
  if (!r.ok()) return common::fail(r.error().to_error());
  return std::move(r).value();
}

// a × b × ..., or nothing past 64 bits.
std::optional<uint64_t> product(std::initializer_list<uint64_t> factors) {
  // Factors are multiplied in order, so an overflow gives nothing even when a later factor is
  // zero. Signed dimensions are cast to uint64_t by the callers, so they must have been checked
  // for negatives first: -1 would become a huge factor.
  uint64_t out = 1;
  for (uint64_t f : factors)
    if (__builtin_mul_overflow(out, f, &out)) return std::nullopt;
  return out;
}

std::vector<uint8_t> raw_bytes(const TensorView& t) { return {t.data.begin(), t.data.end()}; }
std::vector<float> floats(const TensorView& t) { return bytes_to_f32(t.data); }
std::vector<uint32_t> words(const TensorView& t) {
  std::vector<uint32_t> out(t.data.size() / 4);
  // Copied with memcpy because the file buffer need not be aligned for uint32_t. Up to three
  // trailing bytes would be dropped, but callers pass tensors whose length was already checked to
  // be a multiple of 4.
  if (!out.empty()) std::memcpy(out.data(), t.data.data(), out.size() * 4);
  return out;
}

std::string name_of(size_t layer, char side, std::string_view field) {
  // Layer 3, side 'k', field "codes" gives "l3.k.codes".
  return "l" + std::to_string(layer) + "." + side + "." + std::string(field);
}

// One layer being read: its index, geometry and the block's tensors.
struct LayerReader {
  // The header is held by reference and the geometry as a view, so both must outlive the reader.
  // It lives for a single read_layer call.
  const Header& header;
  size_t layer;
  std::string_view geom;
  int32_t seq_len;

  Result<TensorView> req(char side, std::string_view field) { return tensor_req(header, name_of(layer, side, field)); }

  // The tensor must hold exactly `bytes` bytes (nothing when the count overflowed).
  Result<TensorView> sized(char side, std::string_view field, std::optional<uint64_t> bytes) {
    TensorView t = TRY(req(side, field));
    // The length must match exactly: a longer tensor is refused as firmly as a short one, since
    // either means the geometry and the data disagree. The copies made afterwards rely on this
    // check and do not repeat it.
    if (!bytes || t.data.size() != *bytes)
      return common::fail(header_error("tensor '" + name_of(layer, side, field) + "' holds " +
                                       std::to_string(t.data.size()) + " bytes, the layer's geometry needs " +
                                       (bytes ? std::to_string(*bytes) : std::string("more than 2^64"))));
    return t;
  }

  // [B, H, S, D], every entry at least 0, S within the block's token count.
  Result<Shape4> shape() {
    const std::vector<int32_t> s = TRY(lift(geom_shape(geom)));
    if (s.size() != 4) return common::fail(header_error("layer " + std::to_string(layer) + " shape has " +
                                                        std::to_string(s.size()) + " entries, not 4"));
    for (int32_t d : s)
      if (d < 0) return common::fail(header_error("layer " + std::to_string(layer) + " shape has a negative entry"));
    // Fewer tokens than the block's count are accepted here. The negative check runs first, so the
    // later casts to uint64_t keep the value.
    if (s[2] > seq_len)
      return common::fail(header_error("layer " + std::to_string(layer) + " holds " + std::to_string(s[2]) +
                                       " tokens, more than the block's seq_len " + std::to_string(seq_len)));
    return Shape4{s[0], s[1], s[2], s[3]};
  }

  // Values of the shape: B·H·S·D; a token's row: B·H·D.
  static std::optional<uint64_t> values(const Shape4& s) {
    return product({uint64_t(s[0]), uint64_t(s[1]), uint64_t(s[2]), uint64_t(s[3])});
  }
  // One row per head and position: [1, 8, 100, 64] has 800 rows and 51200 values. Norms are stored
  // once per such row.
  static std::optional<uint64_t> rows(const Shape4& s) { return product({uint64_t(s[0]), uint64_t(s[1]), uint64_t(s[2])}); }

  // The codec's group must tile the data it holds.
  Result<uint64_t> groups(const Shape4& s, uint64_t group, char side) {
    const auto v = values(s);
    const auto row = product({uint64_t(s[0]), uint64_t(s[1]), uint64_t(s[3])});
    // The test is on one token's row, B·H·D, not on the total. With groups of 128, [1, 8, 10, 64]
    // has a row of 512 and gives 40 groups. [1, 1, 10, 64] is refused although its 640 values
    // would fill five groups, because a group would then span two tokens. With no tokens the test
    // is skipped and the count is 0.
    if (!v || !row || (s[2] > 0 && *row % group != 0))
      return common::fail(header_error("layer " + std::to_string(layer) + "." + side + " rows do not hold whole groups of " +
                                       std::to_string(group)));
    return *v / group;
  }
  static std::optional<uint64_t> times(std::optional<uint64_t> a, uint64_t b) {
    // Passes an overflow along: nothing in gives nothing out, and sized() then refuses the tensor,
    // so callers need no check of their own.
    return a ? product({*a, b}) : std::nullopt;
  }

  Result<std::unique_ptr<kq::CodecStore>> q8(char side, const Shape4& s) {
    // The group follows from the rows' width, as the store that wrote the block chose it.
    const auto row = product({uint64_t(s[0]), uint64_t(s[1]), uint64_t(s[3])});
    // When no group size can be derived, the default one is used for both the group count and the
    // code length, and groups() refuses the layer if the row does not hold whole groups of it.
    const int32_t size = row ? kq::q8_group_of_row(int64_t(*row), s[3]) : 0;
    const uint64_t g = TRY(groups(s, size > 0 ? uint64_t(size) : uint64_t(kq::kQ8GroupSize), side));
    // One byte per value and one 4-byte scale per group. A row of 512 in groups of 128 over 10
    // tokens makes 40 groups: 5120 code bytes and 160 scale bytes.
    const TensorView codes = TRY(sized(side, "codes", product({g, uint64_t(size > 0 ? size : kq::kQ8GroupSize)})));
    const TensorView scales = TRY(sized(side, "scales", product({g, 4})));
    std::vector<int8_t> host(codes.data.size());
    if (!host.empty()) std::memcpy(host.data(), codes.data.data(), host.size());
    return std::unique_ptr<kq::CodecStore>(
        std::make_unique<kq::QuantK>(kq::QuantK::rebuilt(s, s[2], std::move(host), floats(scales))));
  }

  Result<kq::TurboBlocks> turbo_block(char side, const Shape4& s, uint8_t bits) {
    const uint64_t g = TRY(groups(s, 32, side));
    // 32 values of `bits` bits take 4 × bits bytes: 16 per group at 4 bits, 12 at 3 bits.
    const TensorView codes = TRY(sized(side, "codes", product({g, 4u * bits})));
    const TensorView scales = TRY(sized(side, "scales", product({g, 4})));
    // The codes run token after token, as the store's own blocks record them ([B, S, H, D]), so
    // a cut at a token boundary finds its tokens.
    return kq::TurboBlocks{raw_bytes(codes), floats(scales), {s[0], s[2], s[1], s[3]}, bits};
  }

  // The tcq flag goes to the store alone; the tensor lengths checked by turbo_block do not depend
  // on it.
  Result<std::unique_ptr<kq::CodecStore>> turbo_v(const Shape4& s, uint8_t bits, bool tcq) {
    auto store = std::make_unique<kq::QuantV>(s, bits, tcq);
    kq::StoreRestore::fill(*store, TRY(turbo_block('v', s, bits)), s[2]);
    return std::unique_ptr<kq::CodecStore>(std::move(store));
  }

  Result<std::unique_ptr<kq::CodecStore>> turbo_k(const Shape4& s, uint8_t bits) {
    std::unique_ptr<kq::TurboStore> store;
    // Any width but 3 becomes the 4-bit store, so callers must pass 3 or 4, as read_shaped does.
    if (bits == 3) store = std::make_unique<kq::QuantKTurbo3>(s);
    else store = std::make_unique<kq::QuantKTurbo4>(s);
    kq::StoreRestore::fill(*store, TRY(turbo_block('k', s, bits)), s[2]);
    return std::unique_ptr<kq::CodecStore>(std::move(store));
  }

  Result<std::unique_ptr<kq::CodecStore>> planar(char side, const Shape4& s, uint8_t bits) {
    const uint64_t g = TRY(groups(s, 32, side));
    // A group of 32 values takes 16 code bytes whatever `bits` says, unlike turbo codes, which
    // shrink with the width. It also has 16 float scales, one for every two values, and 8 rotation
    // bytes. read_paged expects the same amounts, counted in 4-byte words.
    const TensorView codes = TRY(sized(side, "codes", product({g, 16})));
    const TensorView scales = TRY(sized(side, "scales", product({g, 16 * 4})));
    const TensorView rotations = TRY(sized(side, "rotations", product({g, 8})));
    // Token-major, as the store's own blocks record them (see turbo_block).
    kq::PlanarBlocks block{raw_bytes(codes), floats(scales), raw_bytes(rotations), {s[0], s[2], s[1], s[3]}, bits};
    std::unique_ptr<kq::PlanarStore> store;
    // The key store takes no width, so `bits` reaches only the block there; the value store is
    // told it as well.
    if (side == 'k') store = std::make_unique<kq::QuantPlanarK>(s);
    else store = std::make_unique<kq::QuantPlanarV>(s, bits);
    kq::StoreRestore::fill(*store, std::move(block), s[2]);
    return std::unique_ptr<kq::CodecStore>(std::move(store));
  }

  Result<std::unique_ptr<kq::CodecStore>> iso(char side, const Shape4& s, uint8_t bits, int32_t max_seq) {
    // Checked before the division below, which would otherwise round down and leave part of each
    // row out of the expected lengths.
    if (s[3] % kq::kIsoGroupSize != 0)
      return common::fail(header_error("layer " + std::to_string(layer) + " head dimension " + std::to_string(s[3]) +
                                       " does not hold whole iso groups"));
    const auto n_rows = rows(s);
    const auto row_groups = times(n_rows, uint64_t(s[3] / kq::kIsoGroupSize));
    // Each group of a row has one 32-bit code word, one float scale and a quaternion of four
    // floats, at 3 bits as at 4. Norms come once per row.
    const TensorView codes = TRY(sized(side, "codes_packed", times(row_groups, 4)));
    const TensorView scales = TRY(sized(side, "scales", times(row_groups, 4)));
    const TensorView quaternions = TRY(sized(side, "quaternions", times(row_groups, 16)));
    const TensorView norms = TRY(sized(side, "norms", times(n_rows, 4)));
    // n_rows can be dereferenced here because an overflowed count would already have failed in
    // sized(). Unlike the turbo and planar blocks, this one records a row count in place of a
    // token-major shape.
    kq::IsoBlocks block{words(codes), floats(scales), floats(quaternions), floats(norms), static_cast<size_t>(*n_rows)};
    std::unique_ptr<kq::IsoStore> store;
    if (side == 'k' && bits == 3) store = std::make_unique<kq::QuantIsoK3>(s, max_seq);
    else if (side == 'k') store = std::make_unique<kq::QuantIsoK4>(s, max_seq);
    else if (bits == 3) store = std::make_unique<kq::QuantIsoV3>(s, max_seq);
    else store = std::make_unique<kq::QuantIsoV4>(s, max_seq);
    kq::StoreRestore::fill(*store, std::move(block), s[2]);
    return std::unique_ptr<kq::CodecStore>(std::move(store));
  }

  // Codes, scales, norms and the rotor table of a rotor side.
  struct RotorParts {
    std::vector<uint32_t> codes;
    std::vector<float> scales, norms, rotors;
    // B·H·S, carried along so that the key and value blocks need not work it out again.
    uint64_t rows = 0;
  };
  Result<RotorParts> rotor_parts(char side, const Shape4& s) {
    const uint64_t n_groups = kq::rotor_n_groups(static_cast<size_t>(s[3]));
    const auto n_rows = rows(s);
    const auto row_groups = times(n_rows, n_groups);
    const TensorView codes = TRY(sized(side, "codes_packed", times(row_groups, 4)));
    const TensorView scales = TRY(sized(side, "scales", times(row_groups, 4)));
    const TensorView norms = TRY(sized(side, "norms", times(n_rows, 4)));
    // The rotor table belongs to the whole side, not to its rows: four floats per group position,
    // whatever the token count. With 16 groups it is 256 bytes for one token or a thousand. Codes
    // and scales do grow with the rows.
    const TensorView rotors = TRY(sized(side, "rotors", product({n_groups, 16})));
    return RotorParts{words(codes), floats(scales), floats(norms), floats(rotors), *n_rows};
  }

  Result<std::unique_ptr<kq::CodecStore>> rotor_k(const Shape4& s, uint8_t bits, bool qjl, int32_t max_seq) {
    RotorParts p = TRY(rotor_parts('k', s));
    // The two empty members are the qjl codes and norms, filled below when the tag asks for them.
    // The rotors stay in `p` until the fill, and p.rows is still needed for the qjl lengths.
    kq::RotorKBlocks block{std::move(p.codes), std::move(p.scales), std::move(p.norms), {}, {}, p.rows};
    std::optional<std::vector<float>> projection;
    if (qjl) {
      const uint64_t d = static_cast<uint64_t>(s[3]);
      // One bit per dimension, rounded up to whole bytes: 8 bytes a row for a head dimension of
      // 64, 9 for 65. The projection is a square float matrix shared by all rows, 64 × 64 × 4 =
      // 16384 bytes for 64.
      const TensorView codes = TRY(sized('k', "qjl_codes", product({p.rows, (d + 7) / 8})));
      const TensorView norms = TRY(sized('k', "qjl_norms", product({p.rows, 4})));
      const TensorView proj = TRY(sized('k', "qjl_s", product({d, d, 4})));
      block.qjl_codes = raw_bytes(codes);
      block.qjl_norms = floats(norms);
      projection = floats(proj);
    }
    std::unique_ptr<kq::RotorStore<kq::RotorKBlocks>> store;
    if (bits == 3) store = std::make_unique<kq::QuantRotorK3>(s, 0, max_seq);
    else store = std::make_unique<kq::QuantRotorK4>(s, 0, max_seq);
    // Without qjl the projection stays an empty optional, not an empty matrix.
    kq::StoreRestore::fill(*store, std::move(block), s[2], std::move(p.rotors), std::move(projection));
    return std::unique_ptr<kq::CodecStore>(std::move(store));
  }

  Result<std::unique_ptr<kq::CodecStore>> rotor_v(const Shape4& s, uint8_t bits, int32_t max_seq) {
    RotorParts p = TRY(rotor_parts('v', s));
    kq::RotorBlocks block{std::move(p.codes), std::move(p.scales), std::move(p.norms), p.rows};
    std::unique_ptr<kq::RotorStore<kq::RotorBlocks>> store;
    if (bits == 3) store = std::make_unique<kq::QuantRotorV3>(s, 0, max_seq);
    else store = std::make_unique<kq::QuantRotorV4>(s, 0, max_seq);
    kq::StoreRestore::fill(*store, std::move(block), s[2], std::move(p.rotors));
    return std::unique_ptr<kq::CodecStore>(std::move(store));
  }

  // An affine tuple [B, H, capacity, X]: codes U32, scales and biases of one float type, the
  // same first three entries, room for `offset` positions and one scale per group of the row.
  Result<std::optional<kq::MixedTuple>> mixed_tuple(char side, int32_t bits, int32_t group, int32_t offset) {
    const auto codes_t = TRY(tensor_opt(header, name_of(layer, side, "codes")));
    // Missing codes mean the side was not stored, which is no error. Once codes are present,
    // scales and biases are required.
    if (!codes_t) return std::optional<kq::MixedTuple>{};
    const TensorView scales_t = TRY(req(side, "scales"));
    const TensorView biases_t = TRY(req(side, "biases"));
    auto bad = [&](const std::string& why) {
      return common::fail(header_error("layer " + std::to_string(layer) + "." + side + " affine tuple: " + why));
    };
    using common::safetensors::Dtype;
    if (codes_t->shape.size() != 4 || scales_t.shape.size() != 4 || biases_t.shape.size() != 4)
      return bad("tensors must have 4 dimensions");
    if (codes_t->dtype != Dtype::U32 || scales_t.dtype != biases_t.dtype ||
        !(scales_t.dtype == Dtype::F32 || scales_t.dtype == Dtype::F16 || scales_t.dtype == Dtype::BF16))
      return bad("codes must be U32 and scales and biases of one float type");
    for (size_t i = 0; i < 3; ++i)
      if (codes_t->shape[i] != scales_t.shape[i] || codes_t->shape[i] != biases_t.shape[i])
        return bad("tensor shapes disagree");
    if (scales_t.shape[3] != biases_t.shape[3]) return bad("scales and biases disagree");
    if (bits <= 0 || bits > 32 || group <= 0) return bad("bad bits or group size");
    // The last code dimension counts 32-bit words, so words × 32 / bits is the row's width in
    // values. With 64 words at 4 bits that is 512 values, and a group size of 64 then needs
    // exactly 8 scales. The check on bits and group above keeps this from dividing by zero.
    const auto dim = product({codes_t->shape[3], 32});
    if (!dim || *dim % static_cast<uint64_t>(bits) != 0 ||
        (*dim / static_cast<uint64_t>(bits)) != scales_t.shape[3] * static_cast<uint64_t>(group))
      return bad("codes and scales do not match the bits and group size");
    // Spare capacity is fine: a tuple with room for 256 positions may have an offset of 100, but
    // not of 300.
    if (offset < 0 || codes_t->shape[2] < static_cast<uint64_t>(offset)) return bad("fewer positions than the offset");
    // Arrays are made after every check has passed, so a refused tuple costs no array work.
    kq::MixedTuple tuple{TRY(tensor_array(*codes_t, name_of(layer, side, "codes"))),
                         TRY(tensor_array(scales_t, name_of(layer, side, "scales"))),
                         TRY(tensor_array(biases_t, name_of(layer, side, "biases")))};
    return std::optional<kq::MixedTuple>(std::move(tuple));
  }
};

Result<int32_t> max_seq_of(std::string_view geom) {
  const int32_t max_seq = TRY(lift(geom_i32(geom, "max_seq")));
  // Refused before the callers store it in an unsigned field, where a negative would turn into a
  // huge limit.
  if (max_seq < 0) return common::fail(header_error("negative max_seq " + std::to_string(max_seq)));
  return max_seq;
}

Result<KvStorage> read_shaped(LayerReader& r, const TagMatch& m, int32_t max_seq) {
  const LayerRow& row = *m.row;
  const Shape4 s = TRY(r.shape());
  KvStorage st;
  st.kind = row.kind;
  st.max_seq = static_cast<uint32_t>(max_seq);
  st.planar_bits = m.planar_bits;
  // For asymmetric rows the width and group of the values come from the matched tag, not from the
  // fixed table row.
  if (row.asym) {
    st.v_bits = m.v_bits;
    st.v_group_size = m.v_group;
  }
  // Each side is read by its own lambda so that the order can be chosen at the end. A side marked
  // None leaves its store null.
  auto read_k = [&]() -> Result<void> {
    switch (row.k) {
      case KSide::Q8: st.k_store = TRY(r.q8('k', s)); break;
      case KSide::Turbo3: st.k_store = TRY(r.turbo_k(s, 3)); break;
      case KSide::Turbo4: st.k_store = TRY(r.turbo_k(s, 4)); break;
      case KSide::PlanarK: st.k_store = TRY(r.planar('k', s, 4)); break;
      case KSide::IsoK3: st.k_store = TRY(r.iso('k', s, 3, max_seq)); break;
      case KSide::IsoK4: st.k_store = TRY(r.iso('k', s, 4, max_seq)); break;
      case KSide::RotorK3: st.k_store = TRY(r.rotor_k(s, 3, m.qjl, max_seq)); break;
      case KSide::RotorK4: st.k_store = TRY(r.rotor_k(s, 4, m.qjl, max_seq)); break;
      case KSide::None: break;
    }
    return {};
  };
  auto read_v = [&]() -> Result<void> {
    const uint8_t turbo_bits = row.asym ? m.v_bits : row.v_bits;
    switch (row.v) {
      case VSide::Q8: st.v_store = TRY(r.q8('v', s)); break;
      case VSide::Turbo:
        // The width sets the expected code length, so it is bounded before turbo_v uses it.
        if (turbo_bits < 1 || turbo_bits > 4)
          return common::fail(header_error("turbo values of " + std::to_string(turbo_bits) + " bits"));
        st.v_store = TRY(r.turbo_v(s, turbo_bits, row.v_tcq));
        break;
      case VSide::Planar: st.v_store = TRY(r.planar('v', s, m.planar_bits)); break;
      case VSide::IsoV3: st.v_store = TRY(r.iso('v', s, 3, max_seq)); break;
      case VSide::IsoV4: st.v_store = TRY(r.iso('v', s, 4, max_seq)); break;
      case VSide::RotorV3: st.v_store = TRY(r.rotor_v(s, 3, max_seq)); break;
      case VSide::RotorV4: st.v_store = TRY(r.rotor_v(s, 4, max_seq)); break;
      case VSide::None: break;
    }
    return {};
  };
  // Both orders fill the same two stores. The order decides which tensors are looked up first, and
  // so which side's error comes back when both are bad.
  if (row.v_first) {
    TRY_VOID(read_v());
    TRY_VOID(read_k());
  } else {
    TRY_VOID(read_k());
    TRY_VOID(read_v());
  }
  return st;
}

Result<KvStorage> read_mixed(LayerReader& r, int32_t max_seq, bool rot_k_tq4v) {
  KvStorage st;
  st.max_seq = static_cast<uint32_t>(max_seq);
  const int32_t k_bits = TRY(lift(geom_i32(r.geom, "k_bits")));
  // In the rotated-key form the values are turbo codes, not an affine tuple, so the geometry is
  // not asked for their bits and group size and both stay 0.
  const int32_t v_bits = rot_k_tq4v ? 0 : TRY(lift(geom_i32(r.geom, "v_bits")));
  const int32_t k_group = TRY(lift(geom_i32(r.geom, "k_group_size")));
  const int32_t v_group = rot_k_tq4v ? 0 : TRY(lift(geom_i32(r.geom, "v_group_size")));
  const int32_t offset = TRY(lift(geom_i32(r.geom, "offset")));
  // The offset is the number of positions in use. It is bounded by the block's token count here,
  // and by each tuple's capacity in mixed_tuple.
  if (offset < 0 || offset > r.seq_len)
    return common::fail(header_error("layer " + std::to_string(r.layer) + " offset " + std::to_string(offset) +
                                     " is outside the block's seq_len " + std::to_string(r.seq_len)));
  // Outside the rotated-key form a missing field, or any text other than true, means the keys are
  // not rotated.
  const bool rotate_k = rot_k_tq4v || geom_field(r.geom, "rotate_k") == std::optional<std::string_view>("true");
  st.kind = rot_k_tq4v ? StorageKind::RotKTq4V : StorageKind::Mixed;
  st.mixed = {k_bits, v_bits, k_group, v_group, rotate_k};
  kq::MixedKvState state(k_bits, v_bits, k_group, v_group, rotate_k);
  state.offset = offset;
  state.keys = TRY(r.mixed_tuple('k', k_bits, k_group, offset));
  if (!rot_k_tq4v) {
    state.values = TRY(r.mixed_tuple('v', v_bits, v_group, offset));
  } else if (TRY(tensor_opt(r.header, name_of(r.layer, 'v', "codes")))) {
    if (r.geom.find("\"shape\":[") != std::string_view::npos) {
      const Shape4 s = TRY(r.shape());
      // Keys and values must stop at the same token, since the state keeps a single offset for the
      // layer.
      if (s[2] != offset)
        return common::fail(header_error("layer " + std::to_string(r.layer) + " values hold " + std::to_string(s[2]) +
                                         " tokens, the keys " + std::to_string(offset)));
      st.v_store = TRY(r.turbo_v(s, 4, false));
      st.mixed_state = std::move(state);
      return st;
    }
    // A geometry without the values' shape: one row per token, as long as the codes make it.
    const Shape4 s{1, 1, offset, 1};
    const TensorView codes = TRY(r.req('v', "codes"));
    const TensorView scales = TRY(r.req('v', "scales"));
    // With no shape to go by, the two tensors are checked against each other: each 4-byte scale
    // stands for a 4-bit group of 16 code bytes, so 10 scales (40 bytes) need 160 code bytes.
    if (codes.data.size() != scales.data.size() / 4 * 16 || scales.data.size() % 4 != 0)
      return common::fail(header_error("layer " + std::to_string(r.layer) + " values: codes and scales disagree"));
    auto store = std::make_unique<kq::QuantV>(s, 4, false);
    kq::StoreRestore::fill(*store, kq::TurboBlocks{raw_bytes(codes), floats(scales), {1, 1, offset, 1}, 4}, offset);
    st.v_store = std::move(store);
  }
  st.mixed_state = std::move(state);
  return st;
}

Result<KvStorage> read_paged(LayerReader& r, int32_t max_seq, mlx::Device device) {
  const int32_t page_tokens = TRY(lift(geom_i32(r.geom, "page_tokens")));
  const int32_t total = TRY(lift(geom_i32(r.geom, "total_tokens")));
  const std::vector<int32_t> shape = TRY(lift(geom_shape(r.geom)));
  // A geometry without the field is read as k8v8. Text that is present but does not parse is an
  // error.
  const std::string quant_text(geom_field(r.geom, "quant").value_or("k8v8"));
  auto parsed = kq::kv_quant_from_str(quant_text);
  if (!parsed.ok()) return common::fail(header_error("bad paged quant '" + quant_text + "'"));
  const kq::KvQuant quant = parsed.value();
  // No paged block holds a type that does not page; such a header reads as k8v4 pages.
  const kq::PagedCodec v_codec = kq::paged_value_codec(quant.kind()).value_or(kq::PagedCodec::Turbo4);
  if (total < 0 || total > r.seq_len)
    return common::fail(header_error("layer " + std::to_string(r.layer) + " total_tokens " + std::to_string(total) +
                                     " is outside the block's seq_len " + std::to_string(r.seq_len)));
  // An empty cache may carry any shape, as its entries are not used. With tokens present, this
  // check is what allows shape[0], shape[1] and shape[3] to be indexed below.
  if (total > 0 && (page_tokens < 1 || shape.size() != 4 || shape[0] < 0 || shape[1] < 0 || shape[3] < 0))
    return common::fail(header_error("layer " + std::to_string(r.layer) + " paged geometry is not [B, H, S, D] pages"));
  // Pages are allocated whole: a page size from the file must stay what a cache would use.
  if (page_tokens > kMaxPageTokens)
    return common::fail(header_error("layer " + std::to_string(r.layer) + " page_tokens " + std::to_string(page_tokens) +
                                     " is above " + std::to_string(kMaxPageTokens)));
  KvStorage st;
  st.kind = StorageKind::Paged;
  st.max_seq = static_cast<uint32_t>(max_seq);
  st.paged_quant = quant;
  // Rounds up to whole pages, with at least one: 70 tokens in pages of 32 give (70 + 31) / 32 = 3.
  // The sum is taken in 64 bits so that a large total cannot overflow. A page size below 1 gets
  // this far only when there are no tokens.
  const size_t n_pages =
      page_tokens < 1 ? 1 : static_cast<size_t>(std::max<int64_t>(1, (int64_t(total) + page_tokens - 1) / page_tokens));
  // The position count is total_tokens; the shape's own third entry is not consulted.
  const std::array<int32_t, 4> step = total > 0 ? std::array<int32_t, 4>{shape[0], shape[1], total, shape[3]}
                                                : std::array<int32_t, 4>{};
  const auto row = total > 0 ? product({uint64_t(shape[0]), uint64_t(shape[1]), uint64_t(shape[3])}) : uint64_t{0};
  if (row && *row * static_cast<uint64_t>(std::max(page_tokens, 1)) > static_cast<uint64_t>(std::numeric_limits<int32_t>::max()))
    return common::fail(header_error("layer " + std::to_string(r.layer) + " pages of " + std::to_string(page_tokens) +
                                     " positions are too large"));

  // Per slab: the field, the elements per position as a divisor of the row, the element type.
  struct Slab {
    const char* field;
    // For a row of 512 values, a divisor of 4 gives 128 words per position, and 128 gives 4.
    uint64_t divisor;
    mlx::Dtype dtype;
  };
  auto read_store = [&](char side, kq::PagedCodec codec, std::vector<Slab> slabs) -> Result<std::unique_ptr<kq::PagedStore>> {
    const auto first = TRY(tensor_opt(r.header, name_of(r.layer, side, slabs[0].field)));
    // With tokens in the block a missing tensor does not pass here; it goes on to sized(), which
    // requires it.
    if (!first && total == 0) return std::unique_ptr<kq::PagedStore>();  // the store was absent when written
    const uint64_t group = codec == kq::PagedCodec::Q8 ? 128 : 32;
    // A row size that overflowed was passed over by the page-size check above and is refused here,
    // as is a row of no values.
    if (total > 0 && (!row || *row == 0 || *row % group != 0))
      return common::fail(header_error("layer " + std::to_string(r.layer) + " paged rows do not hold whole groups"));
    std::vector<Array> encoded;
    for (const Slab& slab : slabs) {
      const uint64_t per_position = total > 0 ? *row / slab.divisor : 0;
      // Every slab has 4-byte elements. The q8 codes of a 512-value row over 70 tokens must be 128
      // × 70 × 4 = 35840 bytes, and the scales 4 × 70 × 4 = 1120.
      const TensorView t = TRY(r.sized(side, slab.field, product({per_position, uint64_t(total), 4})));
      encoded.push_back(TRY(Array::from_bytes(t.data, {static_cast<int32_t>(t.data.size() / 4)}, slab.dtype)));
    }
    auto store = std::make_unique<kq::PagedStore>(codec, std::max(page_tokens, 1), n_pages);
    // All positions go in with one append, and the store splits them into pages. An empty cache
    // whose tensors are present gets a store with nothing appended.
    if (total > 0) TRY_VOID(store->append(step, encoded, device));
    return store;
  };
  const std::vector<Slab> q8 = {{"codes", 4, mlx::Dtype::U32}, {"scales", 128, mlx::Dtype::F32}};
  // Keys are read as q8 whatever the quantization text says; the text decides the codec of the
  // values alone.
  st.paged_k = TRY(read_store('k', kq::PagedCodec::Q8, q8));
  switch (v_codec) {
    case kq::PagedCodec::Q8: st.paged_v = TRY(read_store('v', v_codec, q8)); break;
    case kq::PagedCodec::Turbo4:
      st.paged_v = TRY(read_store('v', v_codec, {{"codes", 8, mlx::Dtype::U32}, {"scales", 32, mlx::Dtype::F32}}));
      break;
    case kq::PagedCodec::Planar4:
    case kq::PagedCodec::Planar3:
      // Both planar widths use the same layout. A row of 512 values has 64 code words, 256 scales
      // and 32 rotation words per position.
      st.paged_v = TRY(read_store('v', v_codec,
                                  {{"codes", 8, mlx::Dtype::U32}, {"scales", 2, mlx::Dtype::F32},
                                   {"rotations", 16, mlx::Dtype::U32}}));
      break;
  }
  return st;
}

}  // namespace

Result<KvStorage> read_layer(const Header& header, size_t layer, std::string_view geom, mlx::Device device,
                             int32_t seq_len) {
  const std::string tag(geom_field(geom, "tag").value_or(""));
  // The tag selects everything that follows: its table row names the form, and the form picks the
  // reader. An absent tag becomes empty text and is matched like any other.
  const std::optional<TagMatch> match = match_tag(tag);
  if (!match) return common::fail(header_error("unknown layer tag '" + tag + "'"));
  const int32_t max_seq = TRY(max_seq_of(geom));
  // Checked before any tensor is looked up, so no store is built for fewer positions than the
  // block claims to hold.
  if (seq_len > max_seq)
    return common::fail(header_error("seq_len " + std::to_string(seq_len) + " is above layer " + std::to_string(layer) +
                                     "'s max_seq " + std::to_string(max_seq)));
  LayerReader reader{header, layer, geom, seq_len};
  switch (match->row->form) {
    case LayerForm::Shaped: return read_shaped(reader, *match, max_seq);
    // A plain layer has no codec stores: no tensor is looked up, and just the kind and the limit
    // are set.
    case LayerForm::Plain: {
      KvStorage st;
      st.kind = StorageKind::None;
      st.max_seq = static_cast<uint32_t>(max_seq);
      return st;
    }
    case LayerForm::Mixed: return read_mixed(reader, max_seq, false);
    case LayerForm::RotKTq4V: return read_mixed(reader, max_seq, true);
    case LayerForm::Paged: return read_paged(reader, max_seq, device);
  }
  return common::fail(header_error("unknown layer tag '" + tag + "'"));
}

}  // namespace tessel::kv_ssd
