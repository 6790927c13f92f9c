// Every storage layout written to a block file and rebuilt: the rebuilt layers hold the same
// encoded data (written again they give the same tensors and geometry), decode to the same
// keys and values bit for bit, and carry the block's token count.

#include <gtest/gtest.h>

#include <map>

#include "block_test_util.h"
#include "common/safetensors.h"
#include "tessel/core/kernel_switches.h"
#include "tessel/kv-quant/iso_store.h"
#include "tessel/kv-quant/planar_store.h"
#include "tessel/kv-quant/quant_k.h"
#include "tessel/kv-quant/rotor_store.h"
#include "tessel/kv-quant/turbo_store.h"
#include "testkit/temp_dir.h"

namespace ks = tessel::kernel_switches;

namespace {

namespace fs = std::filesystem;
using namespace blocktest;
using QK = kq::KvQuant::Kind;
using tessel::kv_ssd::DecodeSeed;
using tessel::kv_ssd::KvBlockReader;

// Kinds that need layout parameters get fixed ones here, and the rest are built from the kind
// alone. The tests hand the resulting value to the prefill, the writer, the reader and the hydrate
// call, and round_trip compares the rebuilt layers' quant with it, so a kind must map to the same
// parameters on each call.
kq::KvQuant quant_of(QK kind) {
  switch (kind) {
    case QK::Mixed: return kq::KvQuant::mixed(8, 4, 64, 32);
    case QK::RotK: return kq::KvQuant::rot_k(4, 64);
    case QK::RotorK3Asym: return kq::KvQuant::rotor_k_asym(kind, 4, 32);
    case QK::RotorK4Asym: return kq::KvQuant::rotor_k_asym(kind, 3, 64);
    default: return kq::KvQuant(kind);
  }
}

// Only the three store types named here can report device rows. Any other store gives false, and
// so does a null pointer, since a dynamic_cast of null is null and falls through each test.
// Callers may therefore pass a layer's k_store without checking it first.
bool has_device_rows(const kq::CodecStore* s) {
  if (const auto* q = dynamic_cast<const kq::QuantK*>(s)) return q->gpu().present();
  if (const auto* t = dynamic_cast<const kq::TurboStore*>(s)) return t->gpu().present();
  if (const auto* p = dynamic_cast<const kq::PlanarStore*>(s)) return p->gpu().present();
  return false;
}

// Comparing bytes instead of floats makes equality exact: 0.0 and -0.0 count as different, and a
// NaN equals itself when its bits agree.
std::vector<uint8_t> bytes_of(const Array& a) { return std::move(a.to_bytes()).value(); }

// The whole store decoded to f32 bits: kernel-path stores through their device arrays, the
// others (and every rebuilt store) on the host.
std::vector<uint8_t> decoded(const kq::CodecStore* s) {
  // The path follows where the rows are now, not the device the cache was filled on, so a store
  // filled on the GPU that holds no device rows is still decoded on the host.
  const bool device = has_device_rows(s);
  auto out = s->dequantize_choice(device, Dtype::F32);
  EXPECT_TRUE(out.ok()) << out.error().display();
  // The failure is already recorded above. The empty result only avoids reading a missing value,
  // and two empty results comparing equal cannot turn the test green.
  if (!out.ok()) return {};
  if (device) return bytes_of(*out.value().array);
  std::vector<uint8_t> bytes(out.value().host.size() * 4);
  std::memcpy(bytes.data(), out.value().host.data(), bytes.size());
  return bytes;
}

// The ASSERT lines leave only this helper, not its caller, so after a mismatch on the key side
// round_trip still goes on to the value side. The trace tells the two apart in the output.
void expect_same_store(const kq::CodecStore* original, const kq::CodecStore* rebuilt, const char* side) {
  SCOPED_TRACE(side);
  // Both sides must be null or neither, which is why the next line needs to test only one of them.
  ASSERT_EQ(original == nullptr, rebuilt == nullptr);
  if (original == nullptr) return;
  EXPECT_EQ(typeid(*original), typeid(*rebuilt));
  EXPECT_EQ(original->shape(), rebuilt->shape());
  // A rebuilt store keeps its codes on the host. For an original with device rows, the comparison
  // below thus sets the kernel's decode against the host's decode of the codes read back, and both
  // must agree to the last bit.
  EXPECT_FALSE(has_device_rows(rebuilt));
  EXPECT_EQ(decoded(original), decoded(rebuilt));
  if (const auto* t = dynamic_cast<const kq::TurboStore*>(original)) {
    EXPECT_EQ(t->bits(), static_cast<const kq::TurboStore*>(rebuilt)->bits());
    EXPECT_EQ(t->tcq(), static_cast<const kq::TurboStore*>(rebuilt)->tcq());
  }
  if (const auto* p = dynamic_cast<const kq::PlanarStore*>(original)) {
    EXPECT_EQ(p->bits(), static_cast<const kq::PlanarStore*>(rebuilt)->bits());
  }
  // The rotors themselves are compared, because a rebuilt store reports zero seeds whatever seeds
  // the original had. Code that works on a rebuilt store has to use its rotors and cannot derive
  // them again from the seeds.
  if (const auto* r = dynamic_cast<const kq::RotorStore<kq::RotorKBlocks>*>(rebuilt)) {
    const auto* o = static_cast<const kq::RotorStore<kq::RotorKBlocks>*>(original);
    EXPECT_EQ(r->rotors(), o->rotors());
    EXPECT_EQ(r->qjl_s(), o->qjl_s());
    EXPECT_EQ(r->seed_a(), 0u);
    EXPECT_EQ(r->seed_b(), 0u);
  }
  if (const auto* r = dynamic_cast<const kq::RotorStore<kq::RotorBlocks>*>(rebuilt)) {
    EXPECT_EQ(r->rotors(), static_cast<const kq::RotorStore<kq::RotorBlocks>*>(original)->rotors());
    EXPECT_EQ(r->seed_a(), 0u);
  }
}

// Once presence is known to match, testing one side covers both. The code shape is checked besides
// the bytes because equal bytes can belong to differently shaped arrays.
void expect_same_tuple(const std::optional<kq::MixedTuple>& a, const std::optional<kq::MixedTuple>& b) {
  ASSERT_EQ(a.has_value(), b.has_value());
  if (!a) return;
  EXPECT_EQ(bytes_of(a->codes), bytes_of(b->codes));
  EXPECT_EQ(bytes_of(a->scales), bytes_of(b->scales));
  EXPECT_EQ(bytes_of(a->biases), bytes_of(b->biases));
  EXPECT_EQ(a->codes.shape(), b->codes.shape());
}

// Three entries cover three fillings: a conv state alone, both states, and neither. The last one
// is left empty on purpose, so that an entry without tensors must still come back and keep the
// count at three. The conv states are bf16 and the delta state is f32, so both element types pass
// through the file.
std::vector<kq::LinearAttnCache> linear_states() {
  std::vector<kq::LinearAttnCache> out(3);
  out[0].conv_state = random_array({1, 3, 16}, 71);
  out[1].conv_state = random_array({1, 3, 16}, 72);
  out[1].delta_state = random_array({1, 2, 8, 8}, 73, Dtype::F32);
  return out;
}

// Sorted maps make two blocks compare equal whatever order their headers list the entries in.
struct Block {
  std::map<std::string, std::string> metadata;
  std::map<std::string, std::vector<uint8_t>> tensors;  // by name; element types may differ
};

Block parsed(const fs::path& path) {
  const std::vector<uint8_t> bytes = file_bytes(path);
  auto header = common::safetensors::Header::parse(bytes);
  EXPECT_TRUE(header.ok());
  Block out;
  out.metadata = header.value().metadata();
  // The checksum entry stays out of the comparison, which looks at the remaining metadata and the
  // tensors directly.
  out.metadata.erase("crc32c");
  for (std::string_view name : header.value().names()) {
    const auto t = header.value().find(name);
    // The bytes are copied, so the result does not depend on the file buffer, which ends with this
    // function.
    out.tensors[std::string(name)] = {t->data.begin(), t->data.end()};
  }
  return out;
}

// Writes the caches with their seeds and the linear states, rebuilds them and checks them
// against the originals.
void round_trip(const kq::KvQuant& quant, const std::vector<kq::KvCache>& caches, Device device,
                const std::vector<kq::LinearAttnCache>& linear = {}) {
  testkit::TempDir dir;
  // These are pointers into the caches' own storages, so the caches must stay alive and unmoved
  // until the write is done.
  const auto storages = storages_of(caches);
  const std::vector<DecodeSeed> seeds = std::move(tessel::kv_ssd::none_bf16_payloads(caches)).value();
  auto written = tessel::kv_ssd::serialize_block_refs_timed(dir / "a.kvb", device, "model-a", quant, storages, seeds,
                                                            linear);
  ASSERT_TRUE(written.ok()) << written.error().display();
  EXPECT_EQ(written.value().bytes, fs::file_size(dir / "a.kvb"));

  auto reader = KvBlockReader::open(dir / "a.kvb", "model-a", quant);
  ASSERT_TRUE(reader.ok()) << reader.error().display();
  auto hydrated = reader.value().hydrate(quant, device);
  ASSERT_TRUE(hydrated.ok()) << hydrated.error().display();
  // This refers into the hydrated result, which has to live until the second write below has
  // finished.
  const auto& rebuilt = hydrated.value().caches;
  ASSERT_EQ(rebuilt.size(), caches.size());
  int32_t tokens = 0;
  // The block has one token count, that of its longest layer. With layers of 40 and 0 tokens it is
  // 40, and the loop below expects the empty layer to come back with offset 40 as well.
  for (const kq::KvCache& c : caches) tokens = std::max(tokens, c.offset());
  EXPECT_EQ(hydrated.value().seq_len, tokens);

  for (size_t i = 0; i < caches.size(); ++i) {
    SCOPED_TRACE("layer " + std::to_string(i));
    const kq::KvStorage& a = caches[i].storage();
    const kq::KvStorage& b = rebuilt[i].storage();
    EXPECT_EQ(rebuilt[i].quant(), quant);
    EXPECT_EQ(rebuilt[i].layer_index(), i);
    EXPECT_EQ(rebuilt[i].offset(), tokens);
    EXPECT_EQ(a.kind, b.kind);
    // The layer holds encoded tokens (or a seed): the round trip is not of an empty layer.
    const bool holds = a.holds_quantized_data() || seeds[i].has_value();
    // The one layer allowed to hold nothing is the second of a paged block, which the paged test
    // fills with zero steps.
    EXPECT_TRUE(holds || (a.kind == kq::StorageKind::Paged && i == 1));
    EXPECT_EQ(a.max_seq, b.max_seq);
    EXPECT_EQ(a.planar_bits, b.planar_bits);
    EXPECT_EQ(a.v_bits, b.v_bits);
    EXPECT_EQ(a.v_group_size, b.v_group_size);
    if (a.kind == kq::StorageKind::Paged) {
      EXPECT_EQ(a.paged_quant, b.paged_quant);
    }
    EXPECT_EQ(a.mixed, b.mixed);
    expect_same_store(a.k_store.get(), b.k_store.get(), "k");
    expect_same_store(a.v_store.get(), b.v_store.get(), "v");
    ASSERT_EQ(a.mixed_state.has_value(), b.mixed_state.has_value());
    if (a.mixed_state) {
      EXPECT_EQ(a.mixed_state->offset, b.mixed_state->offset);
      expect_same_tuple(a.mixed_state->keys, b.mixed_state->keys);
      expect_same_tuple(a.mixed_state->values, b.mixed_state->values);
    }
    // A seed handed to the writer must return as the layer's decode mirror, and a layer written
    // without one must not gain a mirror.
    ASSERT_EQ(seeds[i].has_value(), rebuilt[i].decode_fp16_k().has_value());
    if (seeds[i]) {
      EXPECT_EQ(bytes_of(seeds[i]->first), bytes_of(*rebuilt[i].decode_fp16_k()));
      EXPECT_EQ(bytes_of(seeds[i]->second), bytes_of(*rebuilt[i].decode_fp16_v()));
      EXPECT_EQ(rebuilt[i].decode_fp16_k()->dtype(), Dtype::Bf16);
    }
  }
  const auto& lin = hydrated.value().linear;
  ASSERT_EQ(lin.size(), linear.size());
  for (size_t j = 0; j < linear.size(); ++j) {
    ASSERT_EQ(lin[j].conv_state.has_value(), linear[j].conv_state.has_value());
    ASSERT_EQ(lin[j].delta_state.has_value(), linear[j].delta_state.has_value());
    if (linear[j].conv_state) {
      EXPECT_EQ(bytes_of(*lin[j].conv_state), bytes_of(*linear[j].conv_state));
    }
    if (linear[j].delta_state) {
      EXPECT_EQ(bytes_of(*lin[j].delta_state), bytes_of(*linear[j].delta_state));
    }
  }

  // Written again, the rebuilt layers give the same geometry and the same tensor bytes.
  const std::vector<DecodeSeed> seeds_again = std::move(tessel::kv_ssd::none_bf16_payloads(rebuilt)).value();
  // This write takes only rebuilt data, the linear states included, so whatever the reader lost or
  // altered that the writer stores shows up as a difference between the two files.
  ASSERT_TRUE(tessel::kv_ssd::serialize_block_refs_timed(dir / "b.kvb", device, "model-a", quant,
                                                         storages_of(rebuilt), seeds_again, lin)
                  .ok());
  Block first = parsed(dir / "a.kvb"), second = parsed(dir / "b.kvb");
  // Each block names the hash its file is named by.
  EXPECT_EQ(first.metadata["block_hash"], "a");
  EXPECT_EQ(second.metadata["block_hash"], "b");
  // The names differ by design, so they are removed before the rest of the metadata is compared as
  // a whole.
  first.metadata.erase("block_hash");
  second.metadata.erase("block_hash");
  EXPECT_EQ(first.metadata, second.metadata);
  EXPECT_EQ(first.tensors, second.tensors);
}

TEST(BlockRoundTrip, EveryCacheTypeOnBothDevicesRebuildsExactly) {
  for (const bool qjl : {false, true}) {
    if (qjl) {
      ks::set(&ks::KernelSwitches::rotor_qjl, true);
    }
    for (QK kind : kq::all_kv_quant_kinds()) {
      const kq::KvQuant quant = quant_of(kind);
      const std::string text = quant.fmt();
      // The second pass repeats only the kinds whose text names a rotor. The others were covered
      // by the first pass.
      if (qjl && text.find("rotor") == std::string::npos) continue;
      for (Device device : {Device::Cpu, Device::Gpu}) {
        SCOPED_TRACE(text + (device == Device::Gpu ? " gpu" : " cpu") + (qjl ? " qjl" : ""));
        std::vector<kq::KvCache> caches;
        caches.push_back(prefilled(quant, 40, device, 11, 0));
        caches.push_back(prefilled(quant, 40, device, 23, 1));
        // For these kinds the prefill must really have left device rows on the GPU and none on the
        // CPU. Otherwise the GPU case could pass while testing host codes only.
        if (kind == QK::K8V4 || kind == QK::TurboSym4 || kind == QK::PlanarK) {
          EXPECT_EQ(has_device_rows(caches[0].storage().k_store.get()), device == Device::Gpu);
        }
        // Linear states go with the CPU runs only, so blocks with and without them are both
        // written for each kind.
        round_trip(quant, caches, device, device == Device::Cpu ? linear_states() : std::vector<kq::LinearAttnCache>{});
        if (qjl && caches[0].storage().k_store) {
          const auto* rotor = dynamic_cast<const kq::RotorStore<kq::RotorKBlocks>*>(caches[0].storage().k_store.get());
          if (rotor) {
            // Shows that the switch reached the key store. Without this the second pass could
            // repeat the first unnoticed.
            EXPECT_TRUE(rotor->qjl_s().has_value());
          }
        }
      }
    }
  }
}

// Layers of three and five heads of 64 (rows 128 does not divide): the 8-bit sides take groups
// of 64, which the block's geometry gives back.
TEST(BlockRoundTrip, LayersOfHeadsOf64RebuildExactly) {
  for (QK kind : {QK::K8V8, QK::K8V4, QK::Planar, QK::K8VTurbo3, QK::TurboSym4, QK::Iso3Sym, QK::Rotor3Sym}) {
    const kq::KvQuant quant = quant_of(kind);
    // Rows are 3 x 64 = 192 and 5 x 64 = 320 wide. Each leaves 64 when divided by 128, while 64
    // divides both.
    for (const int32_t heads : {3, 5})
      for (Device device : {Device::Cpu, Device::Gpu}) {
        SCOPED_TRACE(quant.fmt() + " " + std::to_string(heads) + "x64" + (device == Device::Gpu ? " gpu" : " cpu"));
        std::vector<kq::KvCache> caches;
        caches.push_back(prefilled(quant, 40, device, 31, 0, heads, 64));
        caches.push_back(prefilled(quant, 40, device, 37, 1, heads, 64));
        // Here a failed ASSERT ends the whole test, since a layer without an encoded key store
        // would make the round trip below meaningless.
        ASSERT_NE(caches[0].storage().kind, kq::StorageKind::None);
        ASSERT_TRUE(caches[0].storage().k_store);
        if (const auto* q8 = dynamic_cast<const kq::QuantK*>(caches[0].storage().k_store.get())) {
          EXPECT_EQ(q8->group(), 64);
        }
        round_trip(quant, caches, device);
      }
  }
}

TEST(BlockRoundTrip, PagedLayoutsRebuildTheirPages) {
  for (QK kind : {QK::K8V4, QK::K8V8, QK::Planar, QK::Planar3}) {
    const kq::KvQuant quant(kind);
    SCOPED_TRACE(quant.fmt());
    std::vector<kq::KvCache> caches;
    // The filled layer must come first: round_trip excuses an empty paged layer only at index 1.
    caches.push_back(paged(quant, 40, 5));
    caches.push_back(paged(quant, 0, 9));  // a layer with no pages yet
    ASSERT_TRUE(caches[0].storage().paged_v);
    round_trip(quant, caches, Device::Gpu);
  }
}

}  // namespace

namespace {

// A paged layer that has only prefilled keeps its prompt in the bf16 decode mirror: its block
// holds those rows (it is not spilled empty) and gives them back.
TEST(BlockRoundTrip, APagedLayerThatOnlyPrefilledKeepsItsPrompt) {
  for (QK kind : {QK::K8V4, QK::K8V8, QK::Planar, QK::Planar3}) {
    const kq::KvQuant quant(kind);
    SCOPED_TRACE(quant.fmt());
    // The paged storage is put together by hand with no pages, then run through a prefill instead
    // of the single-token steps that the paged helper uses.
    kq::KvStorage storage;
    storage.kind = kq::StorageKind::Paged;
    storage.max_seq = 4096;
    storage.paged_quant = quant;
    kq::KvCache cache = kq::KvCache::rebuilt(std::move(storage), quant, 0, 0);
    cache.enter_prefill();
    const Array k = random_array({1, 2, 40, 128}, 21), v = random_array({1, 2, 40, 128}, 22);
    ASSERT_TRUE(cache.update(k, v, Device::Gpu).ok());
    ASSERT_TRUE(cache.exit_prefill(Device::Gpu).ok());
    ASSERT_FALSE(cache.storage().paged_k) << "the prompt is not in pages: this case needs the mirror";
    ASSERT_TRUE(cache.decode_fp16_k());
    std::vector<kq::KvCache> caches;
    caches.push_back(std::move(cache.try_deep_clone()).value());  // as a spill copies it

    testkit::TempDir dir;
    const auto seeds = std::move(tessel::kv_ssd::none_bf16_payloads(caches)).value();
    // The prompt exists only in the mirror, so without this seed the writer would have no rows to
    // store for the layer.
    ASSERT_TRUE(seeds[0].has_value());
    ASSERT_TRUE(tessel::kv_ssd::serialize_block_refs_timed(dir / "a.kvb", Device::Gpu, "model-a", quant,
                                                           storages_of(caches), seeds, {})
                    .ok());
    // The token count can be read from the file's bytes alone, before any layer is rebuilt.
    EXPECT_EQ(KvBlockReader::seq_len(file_bytes(dir / "a.kvb")).value(), 40);
    auto reader = KvBlockReader::open(dir / "a.kvb", "model-a", quant);
    ASSERT_TRUE(reader.ok()) << reader.error().display();
    auto hydrated = reader.value().hydrate(quant, Device::Gpu);
    ASSERT_TRUE(hydrated.ok()) << hydrated.error().display();
    const kq::KvCache& back = hydrated.value().caches.at(0);
    EXPECT_EQ(back.offset(), 40);
    ASSERT_TRUE(back.decode_fp16_k() && back.decode_fp16_v());
    // The reference is the seed given to the writer, which is already bf16, so the match can be
    // exact.
    EXPECT_EQ(bytes_of(*back.decode_fp16_k()), bytes_of(seeds[0]->first));
    EXPECT_EQ(bytes_of(*back.decode_fp16_v()), bytes_of(seeds[0]->second));
  }
}

}  // namespace
