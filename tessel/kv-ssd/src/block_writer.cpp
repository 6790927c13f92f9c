// The block writer: one arm per storage form, one writer per store family, then the container.

#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <system_error>

#include "durations.h"
#include "block_container.h"
#include "block_layers.h"
#include "tessel/kv-quant/iso_store.h"
#include "tessel/kv-quant/planar_store.h"
#include "tessel/kv-quant/quant_k.h"
#include "tessel/kv-quant/rotor_store.h"
#include "tessel/kv-quant/turbo_store.h"
#include "tessel/kv-ssd/block_geometry.h"
#include "tessel/kv-ssd/block_io.h"

namespace tessel::kv_ssd {
namespace {

namespace fs = std::filesystem;
namespace kq = tessel::kv_quant;
using kq::KvStorage;
using kq::StorageKind;
using mlx::Array;
using Clock = std::chrono::steady_clock;

// Builds the name shared by writer and reader, such as "l3.k.codes" for layer 3. The reader looks
// tensors up by exact name, so a change here must be made there too.
std::string tensor_name(size_t layer, char side, std::string_view field) {
  return "l" + std::to_string(layer) + "." + side + "." + std::string(field);
}

// Views the vector's memory without copying: three floats give 12 bytes. The span is valid only
// while the vector lives and is not resized, so stores must stay untouched while spans into them
// are in use.
template <class T>
std::span<const uint8_t> bytes_of(const std::vector<T>& v) {
  return {reinterpret_cast<const uint8_t*>(v.data()), v.size() * sizeof(T)};
}

// The same field of every block, end to end.
template <class Block, class Field>
std::vector<std::span<const uint8_t>> field_of(const std::vector<Block>& blocks, Field Block::*field) {
  std::vector<std::span<const uint8_t>> out;
  for (const Block& b : blocks) out.push_back(bytes_of(b.*field));
  return out;
}

using common::safetensors::Dtype;

// The writer of one layer: its tensors go to the shared list.
struct LayerWriter {
  // Index of the layer in the block, used in tensor names and in error texts.
  size_t layer;
  // Used only to gather paged stores.
  mlx::Device device;
  // One list for the whole block, owned by the caller; the writer of each layer appends to it.
  NamedTensors& out;

  void add(char side, std::string_view field, OwnedTensor tensor) {
    out.emplace_back(tensor_name(layer, side, field), std::move(tensor));
  }
  // The conversion runs before add, so a failure leaves no half-made entry in the list.
  Result<void> add_array(char side, std::string_view field, const Array& array) {
    add(side, field, TRY(OwnedTensor::from_array(array)));
    return {};
  }

  // Turns the generic store into the type the layer's row calls for. A null pointer fails the cast
  // as well, so it gives the same error as a store of another type.
  template <class Store>
  Result<const Store*> as(const kq::CodecStore* store, const char* expected) {
    const auto* typed = dynamic_cast<const Store*>(store);
    if (typed == nullptr)
      return common::fail(Error::mlx("KV block serialize: layer " + std::to_string(layer) + " holds another store than " +
                                     expected));
    return typed;
  }

  // Pairs arrays with names by position, so the fields must be listed in the order leading()
  // returns them. With fewer arrays than names, at() throws instead of reading past the end.
  Result<void> device_rows(char side, const kq::GpuRows& rows, int32_t tokens,
                           std::initializer_list<std::string_view> fields) {
    const std::vector<Array> leading = TRY(rows.leading(tokens));
    size_t i = 0;
    for (std::string_view field : fields) TRY_VOID(add_array(side, field, leading.at(i++)));
    return {};
  }

  // When the rows are on the device they are taken from there and the host vectors are not
  // consulted. Both paths use the same names and order, so the tensor names do not show where the
  // rows came from.
  Result<void> q8(char side, const kq::CodecStore* store) {
    const auto* s = TRY(as<kq::QuantK>(store, "QuantK"));
    if (s->gpu().present()) return device_rows(side, s->gpu(), s->tokens(), {"codes", "scales"});
    add(side, "codes", OwnedTensor::borrow(Dtype::U8, {bytes_of(s->codes())}));
    add(side, "scales", OwnedTensor::borrow(Dtype::F32, {bytes_of(s->scales())}));
    return {};
  }

  // The host copy is a list of blocks, and field_of strings one field of all of them together.
  // Codes of blocks A and B become one tensor, A first; scales must follow the same block order to
  // stay matched.
  Result<void> turbo(char side, const kq::CodecStore* store) {
    const auto* s = TRY(as<kq::TurboStore>(store, "a turbo store"));
    if (s->gpu().present()) return device_rows(side, s->gpu(), s->tokens(), {"codes", "scales"});
    add(side, "codes", OwnedTensor::borrow(Dtype::U8, field_of(s->blocks(), &kq::TurboBlocks::codes)));
    add(side, "scales", OwnedTensor::borrow(Dtype::F32, field_of(s->blocks(), &kq::TurboBlocks::scales)));
    return {};
  }

  // Works like turbo with a third tensor, the rotations, which must travel in the same order as
  // the codes they belong to.
  Result<void> planar(char side, const kq::CodecStore* store) {
    const auto* s = TRY(as<kq::PlanarStore>(store, "a planar store"));
    if (s->gpu().present()) return device_rows(side, s->gpu(), s->tokens(), {"codes", "scales", "rotations"});
    add(side, "codes", OwnedTensor::borrow(Dtype::U8, field_of(s->blocks(), &kq::PlanarBlocks::codes)));
    add(side, "scales", OwnedTensor::borrow(Dtype::F32, field_of(s->blocks(), &kq::PlanarBlocks::scales)));
    add(side, "rotations", OwnedTensor::borrow(Dtype::U8, field_of(s->blocks(), &kq::PlanarBlocks::rotations)));
    return {};
  }

  // Rows encoded on the device and not yet copied into host blocks would be lost: refuse.
  template <class Block>
  Result<void> complete(char side, const char* family, const kq::RingStore<Block>& s) {
    const kq::Shape4& shape = s.shape();
    uint64_t actual = 0;
    for (const Block& b : s.blocks()) {
      // The iso blocks count tokens and the others rows, in differently named fields. The choice
      // is made at compile time, so each instance compiles only the branch that fits its block
      // type.
      if constexpr (std::is_same_v<Block, kq::IsoBlocks>) actual += b.n_tokens;
      else actual += b.n_rows;
    }
    // The store's shape is the reference, and the blocks must add up to it exactly. Blocks of 64
    // and 32 give 96: a shape implying 96 passes, one implying 128 is refused, and so is one
    // implying fewer.
    const uint64_t expected = static_cast<uint64_t>(kq::shape_rows(shape));
    if (actual == expected) return {};
    std::string shape_text = "[";
    for (size_t i = 0; i < shape.size(); ++i) shape_text += (i ? ", " : "") + std::to_string(shape[i]);
    shape_text += "]";
    return common::fail(BlockIoError::truncated_store(
                            "l" + std::to_string(layer) + "." + side + " " + family + " store: CPU blocks hold " +
                            std::to_string(actual) + " tokens but shape " + shape_text + " implies " +
                            std::to_string(expected) +
                            " \xE2\x80\x94 the ring-only decode tail was not materialised before spill")
                            .to_error());
  }

  // Writes from host blocks only, with no device path, which is why the completeness check comes
  // first and before any tensor is added.
  Result<void> iso(char side, const kq::CodecStore* store) {
    const auto* s = TRY(as<kq::IsoStore>(store, "an iso store"));
    TRY_VOID(complete(side, "iso", *s));
    const auto& blocks = s->blocks();
    add(side, "codes_packed", OwnedTensor::borrow(Dtype::U8, field_of(blocks, &kq::IsoBlocks::codes_packed)));
    add(side, "scales", OwnedTensor::borrow(Dtype::F32, field_of(blocks, &kq::IsoBlocks::scales)));
    add(side, "quaternions", OwnedTensor::borrow(Dtype::F32, field_of(blocks, &kq::IsoBlocks::quaternions)));
    add(side, "norms", OwnedTensor::borrow(Dtype::F32, field_of(blocks, &kq::IsoBlocks::norms)));
    return {};
  }

  // Returns whether the residual tensors were written. The caller turns that into the "_qjl" part
  // of the tag, so the tag and the tensors present agree.
  Result<bool> rotor_k(const kq::CodecStore* store) {
    const auto* s = TRY(as<kq::RotorStore<kq::RotorKBlocks>>(store, "a rotor K store"));
    TRY_VOID(complete('k', "rotor", *s));
    const auto& blocks = s->blocks();
    add('k', "codes_packed", OwnedTensor::borrow(Dtype::U8, field_of(blocks, &kq::RotorKBlocks::codes_packed)));
    add('k', "scales", OwnedTensor::borrow(Dtype::F32, field_of(blocks, &kq::RotorKBlocks::scales)));
    add('k', "norms", OwnedTensor::borrow(Dtype::F32, field_of(blocks, &kq::RotorKBlocks::norms)));
    // The rotors belong to the store as a whole, not to a block, so they are one span instead of a
    // list of block fields.
    add('k', "rotors", OwnedTensor::borrow(Dtype::F32, {bytes_of(s->rotors())}));
    // Without the matrix there is no residual, and the three qjl tensors are left out together.
    if (!s->qjl_s()) return false;
    add('k', "qjl_codes", OwnedTensor::borrow(Dtype::U8, field_of(blocks, &kq::RotorKBlocks::qjl_codes)));
    add('k', "qjl_norms", OwnedTensor::borrow(Dtype::F32, field_of(blocks, &kq::RotorKBlocks::qjl_norms)));
    add('k', "qjl_s", OwnedTensor::borrow(Dtype::F32, {bytes_of(*s->qjl_s())}));
    return true;
  }

  // The value side has its own block type and no residual, so there is nothing to report back to
  // the tag.
  Result<void> rotor_v(const kq::CodecStore* store) {
    const auto* s = TRY(as<kq::RotorStore<kq::RotorBlocks>>(store, "a rotor V store"));
    TRY_VOID(complete('v', "rotor", *s));
    const auto& blocks = s->blocks();
    add('v', "codes_packed", OwnedTensor::borrow(Dtype::U8, field_of(blocks, &kq::RotorBlocks::codes_packed)));
    add('v', "scales", OwnedTensor::borrow(Dtype::F32, field_of(blocks, &kq::RotorBlocks::scales)));
    add('v', "norms", OwnedTensor::borrow(Dtype::F32, field_of(blocks, &kq::RotorBlocks::norms)));
    add('v', "rotors", OwnedTensor::borrow(Dtype::F32, {bytes_of(s->rotors())}));
    return {};
  }

  // An absent tuple is a valid empty side: it adds no tensors and is not an error.
  Result<void> mixed_tuple(char side, const std::optional<kq::MixedTuple>& tuple) {
    if (!tuple) return {};
    TRY_VOID(add_array(side, "codes", tuple->codes));
    TRY_VOID(add_array(side, "scales", tuple->scales));
    return add_array(side, "biases", tuple->biases);
  }

  // A null store is an empty side and adds nothing. Otherwise the pages are gathered into whole
  // arrays and named by position, so the field list must match the store's codec.
  Result<void> paged(char side, const kq::PagedStore* store, std::initializer_list<std::string_view> fields) {
    if (store == nullptr) return {};
    const std::vector<Array> gathered = TRY(store->gather(device));
    size_t i = 0;
    for (std::string_view field : fields) TRY_VOID(add_array(side, field, gathered.at(i++)));
    return {};
  }
};

// What a layer leaves besides its tensors: the geometry text for the metadata, and its token
// count, from which the block's seq_len is taken.
struct LayerOut {
  std::string geom;
  int32_t tokens = 0;
};

// Geometry of a layer that holds no data, for example {"tag":"none","max_seq":4096}. It is
// returned with a token count of 0 and no tensors.
std::string none_form(int32_t max_seq) { return "{\"tag\":\"none\",\"max_seq\":" + std::to_string(max_seq) + "}"; }

// Writes the K store, then the V store, as the row directs, and builds the tag along the way. The
// K store decides whether the layer counts as filled, and its shape supplies the geometry.
Result<LayerOut> write_shaped(LayerWriter& w, const LayerRow& row, const KvStorage& st, int32_t max_seq) {
  const kq::CodecStore* k = st.k_store.get();
  if (k == nullptr) return LayerOut{none_form(max_seq), 0};
  // Shapes here are always [B, H, S, D]; S is entry 2.
  std::string tag = row.tag;
  switch (row.k) {
    case KSide::Q8: TRY_VOID(w.q8('k', k)); break;
    case KSide::Turbo3:
    case KSide::Turbo4: TRY_VOID(w.turbo('k', k)); break;
    case KSide::PlanarK: TRY_VOID(w.planar('k', k)); break;
    case KSide::IsoK3:
    case KSide::IsoK4: TRY_VOID(w.iso('k', k)); break;
    case KSide::RotorK3:
    case KSide::RotorK4:
      if (TRY(w.rotor_k(k))) tag += "_qjl";
      break;
    case KSide::None: break;
  }
  const kq::CodecStore* v = st.v_store.get();
  // Values may be absent while keys are present; the tag and geometry are still written in full,
  // with no V tensors.
  if (v != nullptr) {
    switch (row.v) {
      case VSide::Q8: TRY_VOID(w.q8('v', v)); break;
      case VSide::Turbo: TRY_VOID(w.turbo('v', v)); break;
      case VSide::Planar: TRY_VOID(w.planar('v', v)); break;
      case VSide::IsoV3:
      case VSide::IsoV4: TRY_VOID(w.iso('v', v)); break;
      case VSide::RotorV3:
      case VSide::RotorV4: TRY_VOID(w.rotor_v(v)); break;
      case VSide::None: break;
    }
  }
  // The row's own tag stands for 4 bits, and one row serves both widths, so the 3-bit width has to
  // be put into the tag here.
  if (row.kind == StorageKind::Planar && st.planar_bits == 3) tag = "planar3";
  // Appended last, after a possible "_qjl". With 4 value bits and a group size of 64 the tag ends
  // in "_v4_g64".
  if (row.asym) tag += "_v" + std::to_string(st.v_bits) + "_g" + std::to_string(st.v_group_size);
  const kq::Shape4& shape = k->shape();
  return LayerOut{geom_kv(tag, max_seq, shape), shape[2]};
}

// Yields a fragment that starts with a comma and has no closing brace, to be set between max_seq
// and the rest. Without the V numbers, 4 bits, group 64 and offset 100 give
// ,"k_bits":4,"k_group_size":64,"offset":100.
std::string mixed_numbers(const kq::MixedKvState& m, bool with_v) {
  std::string out = ",\"k_bits\":" + std::to_string(m.k_bits);
  if (with_v) out += ",\"v_bits\":" + std::to_string(m.v_bits);
  out += ",\"k_group_size\":" + std::to_string(m.k_group_size);
  if (with_v) out += ",\"v_group_size\":" + std::to_string(m.v_group_size);
  return out + ",\"offset\":" + std::to_string(m.offset);
}

// Picks the form from the layer's row, adds its tensors through the writer and returns the
// geometry describing them. The seed matters only to the plain form and to a paged layer without
// pages.
Result<LayerOut> write_layer(LayerWriter& w, const KvStorage& st, const DecodeSeed* seed) {
  const LayerRow& row = layer_row(st.kind);
  const int32_t max_seq = static_cast<int32_t>(st.max_seq);
  const std::string head = "{\"tag\":\"";
  const std::string max_text = "\",\"max_seq\":" + std::to_string(max_seq);
  switch (row.form) {
    case LayerForm::Shaped: return write_shaped(w, row, st, max_seq);
    case LayerForm::Plain: {
      // Two ways to have no seed: the caller passed none for this index, or the entry is empty.
      // Both produce an empty layer.
      if (seed == nullptr || !*seed) return LayerOut{none_form(max_seq), 0};
      const auto& [k, v] = **seed;
      // Entry 2 exists only from three axes on; the guard avoids reading past a shorter shape. For
      // [1, 8, 512, 64] the count is 512.
      const int32_t tokens = k.ndim() >= 3 ? k.shape()[2] : 0;
      TRY_VOID(w.add_array('k', "bf16", k));
      TRY_VOID(w.add_array('v', "bf16", v));
      return LayerOut{head + "none_bf16" + max_text + "}", tokens};
    }
    case LayerForm::Mixed: {
      // Stands in when nothing has been cached yet, so the geometry still records the configured
      // widths and group sizes. It has to outlive m, which may refer to it.
      const kq::MixedKvState empty(st.mixed.k_bits, st.mixed.v_bits, st.mixed.k_group_size, st.mixed.v_group_size,
                                   st.mixed.rotate_k);
      const kq::MixedKvState& m = st.mixed_state ? *st.mixed_state : empty;
      TRY_VOID(w.mixed_tuple('k', m.keys));
      TRY_VOID(w.mixed_tuple('v', m.values));
      return LayerOut{head + "mixed" + max_text + mixed_numbers(m, true) +
                          ",\"rotate_k\":" + (m.rotate_k ? "true" : "false") + "}",
                      m.offset};
    }
    case LayerForm::RotKTq4V: {
      // Here only the keys are a mixed tuple; the values sit in a turbo store. The V widths are
      // therefore left out of the geometry, and the store's shape is added when there is one.
      const kq::MixedKvState empty(st.mixed.k_bits, st.mixed.v_bits, st.mixed.k_group_size, st.mixed.v_group_size,
                                   st.mixed.rotate_k);
      const kq::MixedKvState& m = st.mixed_state ? *st.mixed_state : empty;
      TRY_VOID(w.mixed_tuple('k', m.keys));
      if (st.v_store) TRY_VOID(w.turbo('v', st.v_store.get()));
      // The values' shape rides along so that their store is rebuilt whole (without it a
      // reader can only guess one row per token).
      const std::string v_shape = st.v_store ? ",\"shape\":[" + csv(st.v_store->shape()) + "]" : "";
      return LayerOut{head + "rot_k_tq4v" + max_text + mixed_numbers(m, false) + v_shape + "}", m.offset};
    }
    case LayerForm::Paged: {
      // A paged layer that only prefilled holds its prompt in the bf16 decode mirror, not yet in
      // pages: that is what a block must keep, or it would be spilled empty.
      if (!st.paged_k && !st.paged_v && seed != nullptr && *seed) {
        const auto& [k, v] = **seed;
        const int32_t tokens = k.ndim() >= 3 ? k.shape()[2] : 0;
        TRY_VOID(w.add_array('k', "bf16", k));
        TRY_VOID(w.add_array('v', "bf16", v));
        // Tagged as a plain bf16 layer, not as paged, so the reader rebuilds it by that tag and
        // passes the two arrays on as the decode seed.
        return LayerOut{head + "none_bf16" + max_text + "}", tokens};
      }
      TRY_VOID(w.paged('k', st.paged_k.get(), {"codes", "scales"}));
      // The planar codecs have a third array. Leaving its name out of the list would silently drop
      // the rotations, since paged stores only as many arrays as it has names.
      const bool planar_v = st.paged_v && (st.paged_v->codec() == kq::PagedCodec::Planar4 ||
                                           st.paged_v->codec() == kq::PagedCodec::Planar3);
      if (planar_v) TRY_VOID(w.paged('v', st.paged_v.get(), {"codes", "scales", "rotations"}));
      else TRY_VOID(w.paged('v', st.paged_v.get(), {"codes", "scales"}));
      // The key pages describe the layer, and the value pages do so only when there are no key
      // pages. With neither, page size and token total are 0.
      const kq::PagedStore* first = st.paged_k ? st.paged_k.get() : st.paged_v.get();
      const std::vector<int32_t> shape = first ? first->shape() : std::vector<int32_t>{};
      const int32_t page_tokens = first ? first->page_tokens() : 0;
      const int32_t total = first ? first->total_tokens() : 0;
      return LayerOut{head + "paged" + max_text + ",\"quant\":\"" + st.paged_quant.fmt() +
                          "\",\"page_tokens\":" + std::to_string(page_tokens) +
                          ",\"total_tokens\":" + std::to_string(total) + ",\"shape\":[" + csv(shape) + "]}",
                      total};
    }
  }
  // Every form returns inside the switch; this line gives the function a result for a value
  // outside the enum.
  return LayerOut{none_form(max_seq), 0};
}

}  // namespace

// Collects metadata and tensors for all layers first and writes the file at the end, so a layer
// that cannot be serialized fails before write_block_file is called. The storage pointers are
// dereferenced without a test and must not be null.
Result<BlockWriteStats> serialize_block_refs_timed(const fs::path& path, mlx::Device device, std::string_view model_id,
                                                   const kq::KvQuant& quant, std::span<const KvStorage* const> storages,
                                                   std::span<const DecodeSeed> seeds,
                                                   std::span<const kq::LinearAttnCache> linear) {
  const Clock::time_point t0 = Clock::now();
  std::map<std::string, std::string> metadata;
  NamedTensors tensors;
  metadata["model_id"] = std::string(model_id);
  metadata["kv_quant"] = quant.fmt();
  // Must equal the number of "l{i}.geom" keys set below, because the reader asks for one per layer
  // and fails on a missing one.
  metadata["n_layers"] = std::to_string(storages.size());
  // The name is the prefix's hash; a reader checks that the content is that prefix's.
  metadata["block_hash"] = path.stem().string();
  int32_t seq_len = 0;
  for (size_t i = 0; i < storages.size(); ++i) {
    LayerWriter writer{i, device, tensors};
    // The seeds may be fewer than the layers; those past the end are treated as having none.
    const DecodeSeed* seed = i < seeds.size() ? &seeds[i] : nullptr;
    const LayerOut layer = TRY(write_layer(writer, *storages[i], seed));
    metadata["l" + std::to_string(i) + ".geom"] = layer.geom;
    // Takes the longest layer: counts of 0, 512 and 480 give 512. Starting at 0, a block of empty
    // layers gets seq_len 0.
    seq_len = std::max(seq_len, layer.tokens);
  }
  metadata["seq_len"] = std::to_string(seq_len);
  metadata["n_linear"] = std::to_string(linear.size());
  for (size_t j = 0; j < linear.size(); ++j) {
    // Only the states present are written, under the names hydrate looks up; n_linear above still
    // counts an entry that has neither.
    if (linear[j].conv_state)
      tensors.emplace_back("lin" + std::to_string(j) + ".conv_state", TRY(OwnedTensor::from_array(*linear[j].conv_state)));
    if (linear[j].delta_state)
      tensors.emplace_back("lin" + std::to_string(j) + ".delta_state",
                           TRY(OwnedTensor::from_array(*linear[j].delta_state)));
  }
  BlockWriteStats stats;
  stats.dur_serialize_us = micros_since(t0);
  const Clock::time_point t1 = Clock::now();
  auto written = write_block_file(path, std::move(metadata), tensors);
  if (!written.ok()) return common::fail(Error::mlx("KV block serialize: " + written.error()));
  stats.dur_write_us = micros_since(t1);
  std::error_code ec;
  // Measured for the statistics only. If the size cannot be read, the write still counts as done
  // and bytes is 0.
  const uintmax_t size = fs::file_size(path, ec);
  stats.bytes = ec ? 0 : static_cast<uint64_t>(size);
  return stats;
}

// Errors arrive here as text, with the code already lost, so the test searches for the system's
// own messages for a full disk and an exceeded quota. It works only if the message was kept intact
// when the error was wrapped.
bool is_out_of_space(const Error& error) {
  const std::string text = error.display();
  for (int err : {ENOSPC, EDQUOT})
    if (text.find(std::error_code(err, std::generic_category()).message()) != std::string::npos) return true;
  return false;
}

// Returns one entry per cache in the same order, empty where there is nothing to keep, so the
// result can be passed as the seeds of the serialize call with matching indexes.
Result<std::vector<DecodeSeed>> none_bf16_payloads(std::span<const kq::KvCache> caches) {
  std::vector<DecodeSeed> out;
  out.reserve(caches.size());
  for (const kq::KvCache& cache : caches) {
    const kq::KvStorage& st = cache.storage();
    const bool plain = st.kind == StorageKind::None;
    // The same test as in the paged branch of write_layer. The two must stay in step, or a layer
    // held only in its mirror would get no seed and be written empty.
    const bool paged_in_mirror = st.kind == StorageKind::Paged && !st.paged_k && !st.paged_v;
    // Both halves are required; a mirror with only keys or only values gives an empty entry.
    if ((plain || paged_in_mirror) && cache.decode_fp16_k() && cache.decode_fp16_v()) {
      // The caches are read-only here, so the pair is made of clones it can own. A failed clone
      // ends the whole call with its error.
      Array k = TRY(cache.decode_fp16_k()->try_clone());
      Array v = TRY(cache.decode_fp16_v()->try_clone());
      out.emplace_back(std::pair{std::move(k), std::move(v)});
    } else {
      out.emplace_back(std::nullopt);
    }
  }
  return out;
}

}  // namespace tessel::kv_ssd
