// A few rows appended into the q8 and 4-bit turbo stores straight from the host, against the
// encoder kernels and slice updates they replace: the same bytes in the stores for every head
// layout, row count and input type, no slice update on the way, copies left alone, rollbacks
// followed, and the same decode outputs from a cache over them.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "kv_test_util.h"
#include "tessel/core/kernel_switches.h"
#include "tessel/kv-quant/quant_k.h"
#include "tessel/kv-quant/sdpa.h"
#include "tessel/kv-quant/turbo_store.h"
#include "tessel/mlx/profile.h"

namespace ks = tessel::kernel_switches;

namespace {

using namespace tessel;
using namespace tessel::kv_quant;
using kvtest::random_array;
using kvtest::rows;
using mlx::Array;
using mlx::Device;
using mlx::Dtype;
using QK = KvQuant::Kind;

// The host row switch fixed for the life of the object, then put back.
class HostRowsFor {
 public:
  explicit HostRowsFor(bool on) : was_(ks::current().host_row_appends) {
    ks::set(&ks::KernelSwitches::host_row_appends, on);
  }
  ~HostRowsFor() { ks::set(&ks::KernelSwitches::host_row_appends, was_); }
  HostRowsFor(const HostRowsFor&) = delete;
  HostRowsFor& operator=(const HostRowsFor&) = delete;

 private:
  bool was_;
};

struct Layout {
  int32_t heads, dim;
};
constexpr Layout kLayouts[] = {{8, 128}, {3, 64}, {5, 64}, {2, 256}};
constexpr int32_t kRowCounts[] = {1, 3, 16};
constexpr Dtype kInputs[] = {Dtype::Bf16, Dtype::F32};

std::string label(const Layout& l, int32_t n, Dtype dtype) {
  return std::to_string(l.heads) + "x" + std::to_string(l.dim) + " rows=" + std::to_string(n) + " " +
         (dtype == Dtype::F32 ? "f32" : "bf16");
}

const GpuRows& device_rows(const CodecStore& store) {
  if (const auto* q = dynamic_cast<const QuantK*>(&store)) return q->gpu();
  return dynamic_cast<const TurboStore&>(store).gpu();
}

// Every field's bytes for the store's tokens.
std::vector<std::vector<uint8_t>> held_bytes(const CodecStore& store) {
  std::vector<std::vector<uint8_t>> out;
  auto lead = device_rows(store).leading(store.tokens());
  EXPECT_TRUE(lead) << lead.error().display();
  if (!lead) return out;
  for (const Array& a : *lead) {
    auto b = a.to_bytes();
    EXPECT_TRUE(b) << b.error().display();
    out.push_back(b ? std::move(b).value() : std::vector<uint8_t>{});
  }
  return out;
}

Result<void> append(CodecStore& store, const Array& a) {
  const auto s = a.shape();
  return store.append(StoreChunk{{}, &a, {s[0], s[1], s[2], s[3]}}, true, 4096);
}

uint64_t calls_of(const char* op) {
  for (const auto& o : mlx::profile::read().ops)
    if (o.name == op) return o.calls;
  return 0;
}

struct StoreMaker {
  const char* name;
  std::function<std::unique_ptr<CodecStore>(const Shape4&)> make;
};

TEST(HostRowAppend, WritesTheKernelsBytesIntoTheStores) {
  const StoreMaker makers[] = {{"q8", [](const Shape4& s) { return std::make_unique<QuantK>(s); }},
                               {"turbo4", [](const Shape4& s) { return std::make_unique<QuantV>(s, 4, false); }}};
  for (const StoreMaker& maker : makers)
    for (const Layout& l : kLayouts)
      for (int32_t n : kRowCounts)
        for (Dtype dtype : kInputs) {
          SCOPED_TRACE(std::string(maker.name) + " " + label(l, n, dtype));
          const Shape4 shape = {1, l.heads, 0, l.dim};
          // A prompt through the kernels (more rows than the host path takes), then the step.
          const Array prompt = random_array({1, l.heads, 40, l.dim}, 3, dtype);
          const Array step = random_array({1, l.heads, n + 3, l.dim}, 4 + n, dtype);
          std::unique_ptr<CodecStore> fast = maker.make(shape), kernel = maker.make(shape);
          ASSERT_TRUE(append(*fast, prompt));
          ASSERT_TRUE(append(*kernel, prompt));
          auto copy = fast->try_deep_clone();
          ASSERT_TRUE(copy) << copy.error().display();
          const auto copy_bytes = held_bytes(**copy);

          mlx::profile::set_enabled(true);
          mlx::profile::reset();
          {
            const HostRowsFor on(true);
            ASSERT_TRUE(append(*fast, rows(step, 0, n)));
          }
          EXPECT_EQ(calls_of("slice_update"), 0u);
          EXPECT_EQ(calls_of("array_writable_data"), 2u);
          mlx::profile::set_enabled(false);
          {
            const HostRowsFor off(false);
            ASSERT_TRUE(append(*kernel, rows(step, 0, n)));
          }
          ASSERT_EQ(fast->tokens(), 40 + n);
          EXPECT_EQ(held_bytes(*fast), held_bytes(*kernel));
          EXPECT_EQ(held_bytes(**copy), copy_bytes) << "the copy moved";

          // A rollback of the step's last rows, then three more rows over them.
          fast->truncate_to(41);
          kernel->truncate_to(41);
          {
            const HostRowsFor on(true);
            ASSERT_TRUE(append(*fast, rows(step, n, n + 3)));
          }
          {
            const HostRowsFor off(false);
            ASSERT_TRUE(append(*kernel, rows(step, n, n + 3)));
          }
          EXPECT_EQ(held_bytes(*fast), held_bytes(*kernel));
          auto a = fast->dequantize_choice(true, Dtype::F32);
          auto b = kernel->dequantize_choice(true, Dtype::F32);
          ASSERT_TRUE(a && b && a->array && b->array);
          EXPECT_EQ(kvtest::host(*a->array), kvtest::host(*b->array));
        }
}

constexpr int32_t kPrompt = 40;

KvCache prefilled(QK kind, const Array& q, const Array& k, const Array& v) {
  auto cache = KvCache::with_quant_max_seq(kind, 256);
  EXPECT_TRUE(cache) << cache.error().display();
  cache->enter_prefill();
  EXPECT_TRUE(update_and_sdpa(*cache, rows(q, 0, kPrompt), rows(k, 0, kPrompt), rows(v, 0, kPrompt), "causal",
                              nullptr, 0.1f, Device::Gpu));
  EXPECT_TRUE(cache->exit_prefill(Device::Gpu));
  return std::move(cache).value();
}

// Decode steps at [from, to) of the arrays; their outputs side by side.
std::vector<float> step(KvCache& cache, const Array& q, const Array& k, const Array& v, int32_t from, int32_t to) {
  auto out = update_and_sdpa(cache, rows(q, from, to), rows(k, from, to), rows(v, from, to),
                             to - from > 1 ? "causal" : "", nullptr, 0.1f, Device::Gpu);
  EXPECT_TRUE(out) << out.error().display();
  return out ? kvtest::host(*out) : std::vector<float>{};
}

// A cache decoding over its stores: a first step, a step of n rows (a verify pass when n > 1), a
// rollback to the first of them and one more step, each with the same outputs and stores either way.
TEST(HostRowAppend, DecodeOverTheStoresGivesTheSameOutputs) {
  const kvtest::DecodeMirrorFor no_mirror(ks::DecodeMirror::Never);
  for (QK kind : {QK::K8V8, QK::K8V4})
    for (const Layout& l : kLayouts)
      for (int32_t n : kRowCounts)
        for (Dtype dtype : kInputs) {
          SCOPED_TRACE(KvQuant(kind).fmt() + " " + label(l, n, dtype));
          const int32_t total = kPrompt + 1 + n + 1;
          const Array q = random_array({1, 2 * l.heads, total, l.dim}, 50, dtype);
          const Array k = random_array({1, l.heads, total, l.dim}, 51, dtype);
          const Array v = random_array({1, l.heads, total, l.dim}, 52, dtype);
          std::vector<std::vector<float>> outs[2];
          std::vector<std::vector<uint8_t>> k_bytes[2], v_bytes[2];
          for (int path = 0; path < 2; ++path) {
            const HostRowsFor choice(path == 0);
            KvCache cache = prefilled(kind, q, k, v);
            outs[path].push_back(step(cache, q, k, v, kPrompt, kPrompt + 1));
            outs[path].push_back(step(cache, q, k, v, kPrompt + 1, kPrompt + 1 + n));
            ASSERT_FALSE(cache.decode_fp16_k());
            ASSERT_TRUE(cache.truncate_to(kPrompt + 2));
            outs[path].push_back(step(cache, q, k, v, kPrompt + 1 + n, kPrompt + 2 + n));
            k_bytes[path] = held_bytes(*cache.storage().k_store);
            v_bytes[path] = held_bytes(*cache.storage().v_store);
          }
          EXPECT_EQ(outs[0], outs[1]);
          EXPECT_EQ(k_bytes[0], k_bytes[1]);
          EXPECT_EQ(v_bytes[0], v_bytes[1]);
        }
}

}  // namespace
