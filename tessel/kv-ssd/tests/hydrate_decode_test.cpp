// A hydrated block decodes as a prefilled cache does: cut back to the prefix its hash stands for,
// and holding the bf16 mirror the end of a prefill leaves for its cache type, decoded from the
// stores with room for the capacity.

#include <gtest/gtest.h>

#include <cmath>

#include "block_test_util.h"
#include "common/log.h"
#include "tessel/core/kernel_switches.h"
#include "tessel/kv-quant/planar_store.h"
#include "tessel/kv-quant/sdpa.h"
#include "tessel/kv-quant/rotor_store.h"
#include "tessel/kv-quant/turbo_store.h"
#include "tessel/kv-ssd/hydrate.h"
#include "tessel/kv-ssd/spill.h"
#include "tessel/kv-ssd/ssd_index.h"
#include "tessel/models/prefix_index/block_hashes.h"
#include "test_home.h"

namespace ks = tessel::kernel_switches;

namespace {

namespace fs = std::filesystem;
using namespace blocktest;
using QK = kq::KvQuant::Kind;

constexpr uint64_t kLayout = 7;

// The cache's rows [0, n) as floats.
std::vector<float> leading(const Array& a, int32_t n) {
  return std::move(kq::array_to_f32_vec(rows(a, 0, n), Device::Cpu)).value();
}

// A store decoded whole as attention on the device decodes it, rounded to bf16 as a mirror keeps
// it. A store without kernel rows decodes its host codes on either device.
std::vector<float> decoded_bf16(const kq::CodecStore& store, Device device) {
  kq::Decoded d = std::move(store.dequantize_choice(device == Device::Gpu, Dtype::F32)).value();
  if (d.array) return std::move(kq::array_to_f32_vec(std::move(d.array->astype(Dtype::Bf16, device)).value(), Device::Cpu)).value();
  if (d.host.empty()) d = std::move(store.dequantize_choice(false, Dtype::F32)).value();
  const kq::Shape4& s = store.shape();
  const std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(d.host.data()), d.host.size() * sizeof(float));
  const Array f32 = std::move(Array::from_bytes(bytes, {s[0], s[1], s[2], s[3]}, Dtype::F32)).value();
  return std::move(kq::array_to_f32_vec(std::move(f32.astype(Dtype::Bf16, Device::Cpu)).value(), Device::Cpu)).value();
}

// Each case once per device: on the device, the mirror of the q8 and turbo stores comes from
// their kernels, which must decode the stored codes as the host does.
template <class Case, size_t N>
std::vector<std::pair<Case, Device>> cases_on_both_devices(const Case (&cases)[N]) {
  std::vector<std::pair<Case, Device>> out;
  for (const Case& c : cases)
    for (Device d : {Device::Cpu, Device::Gpu}) out.emplace_back(c, d);
  return out;
}

TEST(SsdHydrator, HydratedCachesDecodeAsPrefilledOnes) {
  struct Case {
    QK kind;
    bool mirror;  // whether the end of prefill leaves this type a bf16 mirror of both sides
  };
  const Case cases[] = {{QK::None, true},       {QK::K8V4, false},      {QK::K8V8, false},
                        {QK::K8VTurbo3, false}, {QK::K8VTurbo2Tcq, false}, {QK::TurboSym3, false},
                        {QK::TurboSym4, false},  {QK::Planar, false},    {QK::Planar3, false},
                        {QK::Iso3, true},
                        {QK::Iso3Sym, false},   {QK::Rotor4Sym, false},    {QK::Rotor3, false},
                        {QK::Rotor4, false}};
  (void)test_home();
  // A prompt of two blocks and 44 tokens: its snapshot's block stands for the first 512.
  constexpr int32_t kTokens = 2 * 256 + 44;
  std::vector<uint32_t> prompt;
  for (uint32_t t = 0; t < kTokens; ++t) prompt.push_back((t * 2654435761u) % 50000);
  for (const auto& [c, device] : cases_on_both_devices(cases)) {
    const kq::KvQuant quant(c.kind);
    const std::string where = device == Device::Gpu ? "gpu" : "cpu";
    SCOPED_TRACE(quant.fmt() + " " + where);
    const std::string ns = "hydrate-decode-" + quant.fmt() + "-" + where;
    const auto hashes = tessel::models::chained_block_hashes_seeded(prompt, tessel::kv_ssd::block_hash_seed(quant, kLayout));
    std::vector<kq::KvCache> spilled;
    spilled.push_back(prefilled(quant, kTokens, Device::Cpu, 31));
    ASSERT_EQ(spilled[0].decode_fp16_k().has_value(), c.mirror);
    record_block(ns, hashes[1], kLayout, quant, spilled);

    auto hydrator = std::move(tessel::kv_ssd::SsdHydrator::open(ns, quant, kLayout, device)).value();
    auto hit = hydrator.lookup_seeded(prompt);
    ASSERT_TRUE(hit.ok()) << hit.error().display();
    ASSERT_TRUE(hit.value());
    kq::KvCache& cache = hit.value()->caches.at(0);
    EXPECT_EQ(cache.offset(), 512) << "cut back to the prefix its hash stands for";
    const kq::KvStorage& st = cache.storage();
    for (const kq::CodecStore* store : {st.k_store.get(), st.v_store.get()}) {
      if (store != nullptr) {
        EXPECT_EQ(store->tokens(), 512);
      }
    }
    ASSERT_EQ(cache.decode_fp16_k().has_value(), c.mirror);
    ASSERT_EQ(cache.decode_fp16_v().has_value(), c.mirror);
    if (!c.mirror) continue;
    if (st.k_store) {
      EXPECT_GE(cache.decode_fp16_k()->shape()[2], static_cast<int32_t>(st.max_seq)) << "room for the capacity";
      EXPECT_EQ(leading(*cache.decode_fp16_k(), 512), decoded_bf16(*st.k_store, device));
      EXPECT_EQ(leading(*cache.decode_fp16_v(), 512), decoded_bf16(*st.v_store, device));
    }

    // A decode step goes to the mirror, as after a prefill: the stores keep the prefix.
    const Array k = random_array({1, 2, 1, 128}, 5), v = random_array({1, 2, 1, 128}, 6);
    auto step = cache.update(k, v, device);
    ASSERT_TRUE(step.ok()) << step.error().display();
    EXPECT_EQ(step.value().first.shape()[2], 513);
    EXPECT_EQ(leading(rows(step.value().first, 512, 513), 1), leading(k, 1));
    EXPECT_EQ(leading(rows(step.value().second, 512, 513), 1), leading(v, 1));
    for (const kq::CodecStore* store : {st.k_store.get(), st.v_store.get()}) {
      if (store != nullptr) {
        EXPECT_EQ(store->tokens(), 512);
      }
    }
  }
}

// A cache that decoded over its codes (its value rows written by its steps, not by the end of
// prefill) spills and comes back from its block: the next step over the hydrated stores gives
// the bits the spilled cache gives at the same place, and holds the same bytes. The rotor value
// types' steps write their store's ring, which then holds every row.
TEST(SsdHydrator, ACodesOnlyCacheResumesWithTheBitsOfTheCacheThatSpilled) {
  struct Case {
    QK kind;
    int32_t kv_heads, dim;
    bool by_default = true;  // whether the type decodes over its codes without the switch
  };
  (void)test_home();
  // The process-wide mirror choice comes back however the test ends.
  struct ChoiceBefore {
    ks::DecodeMirror was = ks::current().decode_mirror;
    ~ChoiceBefore() { ks::set(&ks::KernelSwitches::decode_mirror, was); }
  } const choice_before;
  constexpr int32_t kTokens = 2 * 256 + 40, kSteps = 4, kPrefix = 512;
  std::vector<uint32_t> prompt;
  for (uint32_t t = 0; t < kTokens + kSteps; ++t) prompt.push_back((t * 40503u + 7) % 50000);
  for (const Case& c : {Case{QK::K8VTurbo3, 2, 128}, Case{QK::K8VTurbo2, 2, 128}, Case{QK::K8VTurbo3Tcq, 3, 64},
                        Case{QK::K8VTurbo2Tcq, 2, 128}, Case{QK::TurboSym3, 3, 64},
                        Case{QK::TurboSym4, 2, 128}, Case{QK::TurboSym3, 1, 256}, Case{QK::Planar, 2, 128},
                        Case{QK::Planar3, 3, 64}, Case{QK::Planar, 1, 256}, Case{QK::Rotor3, 3, 64},
                        Case{QK::Rotor4, 2, 128}, Case{QK::Rotor3, 1, 256}}) {
    const kq::KvQuant quant(c.kind);
    SCOPED_TRACE(quant.fmt());
    ks::set(&ks::KernelSwitches::decode_mirror, c.by_default ? ks::DecodeMirror::Default : ks::DecodeMirror::Never);
    const int32_t q_heads = 2 * c.kv_heads, total = kTokens + kSteps + 1;
    const float scale = 1.0f / std::sqrt(static_cast<float>(c.dim));
    const Array q = random_array({1, q_heads, total, c.dim}, 51);
    const Array k = random_array({1, c.kv_heads, total, c.dim}, 52), v = random_array({1, c.kv_heads, total, c.dim}, 53);
    kq::KvCache cache = std::move(kq::KvCache::with_quant_max_seq(quant, 4096)).value();
    cache.enter_prefill();
    ASSERT_TRUE(cache.update(rows(k, 0, kTokens), rows(v, 0, kTokens), Device::Gpu).ok());
    ASSERT_TRUE(cache.exit_prefill(Device::Gpu).ok());
    ASSERT_FALSE(cache.decode_fp16_k().has_value());
    auto step_at = [&](kq::KvCache& on, int32_t at) {
      auto out = kq::update_and_sdpa(on, rows(q, at, at + 1), rows(k, at, at + 1), rows(v, at, at + 1), "", nullptr,
                                     scale, Device::Gpu);
      EXPECT_TRUE(out.ok()) << out.error().display();
      return out.ok() ? std::move(out.value().to_bytes()).value() : std::vector<uint8_t>{};
    };
    for (int32_t at = kTokens; at < kTokens + kSteps; ++at) (void)step_at(cache, at);
    const kq::CodecStore* values = cache.storage().v_store.get();
    const auto* turbo = dynamic_cast<const kq::TurboStore*>(values);
    const auto* planar = dynamic_cast<const kq::PlanarStore*>(values);
    const auto* rotor = dynamic_cast<const kq::RotorStore<kq::RotorBlocks>*>(values);
    ASSERT_TRUE(turbo != nullptr || planar != nullptr || rotor != nullptr);
    ASSERT_TRUE(turbo != nullptr    ? turbo->gpu().present()
                : planar != nullptr ? planar->gpu().present()
                                    : rotor->ring().live() && rotor->blocks().empty())
        << "the steps wrote the value rows";

    const std::string ns = "hydrate-codes-" + quant.fmt();
    const auto hashes =
        tessel::models::chained_block_hashes_seeded(prompt, tessel::kv_ssd::block_hash_seed(quant, kLayout));
    std::vector<kq::KvCache> spilled;
    spilled.push_back(std::move(cache.try_deep_clone()).value());
    record_block(ns, hashes[1], kLayout, quant, spilled);
    auto hydrator = std::move(tessel::kv_ssd::SsdHydrator::open(ns, quant, kLayout, Device::Gpu)).value();
    auto hit = hydrator.lookup_seeded(prompt);
    ASSERT_TRUE(hit.ok()) << hit.error().display();
    ASSERT_TRUE(hit.value());
    kq::KvCache& hydrated = hit.value()->caches.at(0);
    ASSERT_EQ(hydrated.offset(), kPrefix);
    ASSERT_FALSE(hydrated.decode_fp16_k().has_value()) << "no copy of the rows without the setting";

    ASSERT_TRUE(cache.truncate_to(kPrefix).ok());
    const std::vector<uint8_t> want = step_at(cache, kPrefix);
    ASSERT_FALSE(want.empty());
    EXPECT_EQ(step_at(hydrated, kPrefix), want);
    EXPECT_EQ(step_at(hydrated, kPrefix + 1), step_at(cache, kPrefix + 1));
    // The stores' rows took the block's codes: nothing is held twice.
    EXPECT_EQ(hydrated.resident_bytes(), cache.resident_bytes());
  }
}

// Recurrent states that hold more than the prefix the block's hash stands for (the whole prompt,
// as hybrid spills once were) cannot be cut back to it: such a block is never served, but it is
// sound, so it is neither called corrupt nor deleted (the next spill of the prefix replaces it).
TEST(SsdHydrator, RecurrentStatesLongerThanThePrefixAreDeclinedAndKept) {
  (void)test_home();
  const kq::KvQuant quant(QK::None);
  const std::string ns = "hydrate-hybrid-long";
  std::vector<uint32_t> prompt(300);
  for (uint32_t t = 0; t < prompt.size(); ++t) prompt[t] = t * 13 % 997;
  const auto hashes = tessel::models::chained_block_hashes_seeded(prompt, tessel::kv_ssd::block_hash_seed(quant, kLayout));
  std::vector<kq::KvCache> spilled;
  spilled.push_back(prefilled(quant, 300, Device::Cpu, 41));
  std::vector<kq::LinearAttnCache> linear(1);
  linear[0].conv_state = random_array({1, 2, 8}, 43, Dtype::F32);
  const fs::path path = record_block(ns, hashes[0], kLayout, quant, spilled, linear);
  auto hydrator = std::move(tessel::kv_ssd::SsdHydrator::open(ns, quant, kLayout, Device::Cpu)).value();
  common::LogCapture logs;
  auto hit = hydrator.lookup_seeded(prompt);
  ASSERT_TRUE(hit.ok()) << hit.error().display();
  EXPECT_FALSE(hit.value());
  EXPECT_TRUE(fs::exists(path));
  auto index = tessel::kv_ssd::SsdKvIndex::open(ns);
  ASSERT_TRUE(index.ok());
  auto row = index.value().get(tessel::kv_ssd::hash_text(hashes[0]), kLayout);
  ASSERT_TRUE(row.ok());
  EXPECT_TRUE(row.value().has_value()) << "the block's index row stays";
  for (const auto& e : logs.events()) EXPECT_LT(e.level, common::LogLevel::Warn) << common::format_log_line(e);
  EXPECT_TRUE(logs.contains(common::LogLevel::Info, "cannot serve"));
}

}  // namespace
