// The iso and rotor stores on both devices: appends and decodes, the blocks and the ring kept in
// step (steps written to the ring alone, blocks freed, copies), truncation and every refusal.

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <random>

#include "kv_test_util.h"
#include "tessel/core/kernel_switches.h"
#include "tessel/kv-quant/clifford.h"
#include "tessel/kv-quant/iso_store.h"
#include "tessel/kv-quant/isoquant_gpu.h"
#include "tessel/kv-quant/rotor_store.h"
#include "tessel/kv-quant/rotorquant_gpu.h"
#include "tessel/kv-quant/seq_layout.h"

namespace {

using namespace tessel;
using namespace tessel::kv_quant;
using kvtest::from_floats;
using mlx::Array;

// Iso groups divide this width evenly (128 / 4 = 32 per row), while the rotor count is written out
// as 43 in the helpers and expected sizes below. Changing the width means changing those literals
// too.
constexpr int32_t kHeads = 8, kDim = 128;

struct Rows {
  std::vector<float> host;  // head-major [1, 8, tokens, 128]
  Array array;
  Shape4 shape;
  // The chunk points at this object's array, so the Rows must stay alive and in place while a
  // store reads from the chunk.
  StoreChunk chunk() const { return StoreChunk{host, &array, shape}; }
};

Rows gaussian(int32_t tokens, uint32_t seed, int32_t dim = kDim) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> dist(0.0f, 1.0f);
  // Widening the first factor makes the whole product size_t, so a large token count cannot
  // overflow int32_t.
  std::vector<float> v(static_cast<size_t>(kHeads) * tokens * dim);
  for (float& x : v) x = dist(rng);
  Array a = from_floats(v, {1, kHeads, tokens, dim});
  return Rows{std::move(v), std::move(a), {1, kHeads, tokens, dim}};
}

// b must be at least as long as a. Empty input gives 0 / 0, a NaN, which fails the EXPECT_GT
// checks. A uniform scale error does not change the result, so this measures direction only.
double cosine(const std::vector<float>& a, const std::vector<float>& b) {
  double ab = 0, aa = 0, bb = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    ab += double(a[i]) * b[i];
    aa += double(a[i]) * a[i];
    bb += double(b[i]) * b[i];
  }
  return ab / std::sqrt(aa * bb);
}

// Head-major rows [0, tokens) of a head-major [1, H, S, D] vector.
std::vector<float> leading_tokens(const std::vector<float>& v, int32_t s, int32_t tokens, int32_t dim = kDim) {
  std::vector<float> out;
  // In head-major order a token prefix is not one contiguous run, so it is cut per head. With s =
  // 5 and tokens = 3, head 0 gives rows 0 to 2 and head 1 gives rows 5 to 7.
  for (int32_t h = 0; h < kHeads; ++h)
    out.insert(out.end(), v.begin() + (size_t(h) * s) * dim, v.begin() + (size_t(h) * s + tokens) * dim);
  return out;
}

std::vector<float> decode(const CodecStore& store) {
  auto d = store.dequantize_choice(false, mlx::Dtype::F32);
  EXPECT_TRUE(d) << (d ? "" : d.error().display());
  // A failed decode is recorded without stopping the test and comes back empty, so callers that
  // index or compare the result check its size first or compare it whole.
  return d ? d->host : std::vector<float>{};
}

// The pieces of a store the tests drive through the common shape.
struct Kind {
  const char* name;
  std::function<std::unique_ptr<CodecStore>(const Shape4&)> make;
  // Floor for the cosine between decoded and source rows; the 3-bit kinds lose more and get a
  // lower one.
  double min_cosine;
  // The rows encoded on the device for the ring: codes, scales, one norm per row.
  std::function<std::array<Array, 3>(const CodecStore&, const Array& seq_rows, int32_t rows)> encode_rows;
};

std::array<Array, 3> iso_rows(const CodecStore& store, const Array& seq_rows, int32_t rows) {
  const auto& s = dynamic_cast<const IsoStore&>(store);
  // The store's own bit width picks the kernel, so one helper serves both the 3-bit and the 4-bit
  // iso kinds.
  IsoGpuCodes c = s.bits() == 3 ? *iso_quantize_v3_gpu(seq_rows, kDim) : *iso_quantize_v4_gpu(seq_rows, kDim);
  return {std::move(c.codes), std::move(c.scales), *first_group_norms(c.norms, rows, kDim / 4)};
}

template <class Block>
std::array<Array, 3> rotor_rows(const CodecStore& store, const Array& seq_rows, int32_t rows) {
  const auto& s = dynamic_cast<const RotorStore<Block>&>(store);
  // The table comes from the store under test, so the ring rows are encoded with the same rotors
  // as the prompt already in its blocks. The store must have taken an append first, because a
  // fresh one has an empty table.
  const Array table = *rotor_table_to_array(s.rotors());
  RotorGpuCodes c = *rotor_quantize_gpu_impl(seq_rows, table, kDim, s.bits());
  return {std::move(c.codes), std::move(c.scales), *first_group_norms(c.norms, rows, 43)};
}

// Built once on first use and shared by reference. The Block argument given to rotor_rows has to
// match the store's family (RotorKBlocks for K, RotorBlocks for V), or the reference cast inside
// it throws.
const std::vector<Kind>& kinds() {
  static const std::vector<Kind> all = {
      {"QuantIsoK3", [](const Shape4& s) { return std::make_unique<QuantIsoK3>(s, 4096); }, 0.97, iso_rows},
      {"QuantIsoK4", [](const Shape4& s) { return std::make_unique<QuantIsoK4>(s, 4096); }, 0.99, iso_rows},
      {"QuantIsoV3", [](const Shape4& s) { return std::make_unique<QuantIsoV3>(s, 4096); }, 0.97, iso_rows},
      {"QuantIsoV4", [](const Shape4& s) { return std::make_unique<QuantIsoV4>(s, 4096); }, 0.99, iso_rows},
      {"QuantRotorK3", [](const Shape4& s) { return std::make_unique<QuantRotorK3>(s, 5, 4096); }, 0.96,
       rotor_rows<RotorKBlocks>},
      {"QuantRotorK4", [](const Shape4& s) { return std::make_unique<QuantRotorK4>(s, 5, 4096); }, 0.99,
       rotor_rows<RotorKBlocks>},
      {"QuantRotorV3", [](const Shape4& s) { return std::make_unique<QuantRotorV3>(s, 5, 4096); }, 0.96,
       rotor_rows<RotorBlocks>},
      {"QuantRotorV4", [](const Shape4& s) { return std::make_unique<QuantRotorV4>(s, 5, 4096); }, 0.99,
       rotor_rows<RotorBlocks>},
  };
  return all;
}

const Shape4 kEmpty = {1, kHeads, 0, kDim};

// The store's ring and blocks, whichever family it is.
struct Parts {
  // These closures hold a reference to the store, so they report its current state at each call
  // and must not outlive it.
  std::function<size_t()> blocks;
  std::function<bool()> ring_live;
  std::function<void()> drop_blocks;
  std::function<Result<void>()> seed_ring;
  std::function<Result<void>(const std::array<Array, 3>&, int32_t)> append_rows;
};

template <class Block>
Parts parts_of(RingStore<Block>& s) {
  return {[&s] { return s.blocks().size(); }, [&s] { return s.ring().live(); }, [&s] { s.drop_blocks(); },
          [&s] { return s.seed_ring(); },
          [&s](const std::array<Array, 3>& rows, int32_t n) { return s.append_encoded_rows(rows[0], rows[1], rows[2], n); }};
}

// The two iso sides share IsoBlocks, but the rotor sides have separate block types, hence three
// casts. The last casts a reference, so a store of another family throws instead of yielding empty
// closures.
Parts parts(CodecStore& s) {
  if (auto* i = dynamic_cast<RingStore<IsoBlocks>*>(&s)) return parts_of(*i);
  if (auto* k = dynamic_cast<RingStore<RotorKBlocks>*>(&s)) return parts_of(*k);
  return parts_of(dynamic_cast<RingStore<RotorBlocks>&>(s));
}

TEST(IsoRotorStores, AppendDecodeOnBothDevices) {
  // Unequal lengths make a mix-up of the two chunks or of their strides visible.
  const Rows a = gaussian(5, 1), b = gaussian(3, 2);
  for (const Kind& kind : kinds()) {
    for (bool gpu : {false, true}) {
      SCOPED_TRACE(std::string(kind.name) + (gpu ? " kernel" : " host"));
      auto store = kind.make(kEmpty);
      EXPECT_TRUE(decode(*store).empty()) << "a fresh store decodes to nothing";
      ASSERT_TRUE(store->append(a.chunk(), gpu, 4096));
      ASSERT_TRUE(store->append(b.chunk(), gpu, 4096));
      EXPECT_EQ(store->tokens(), 8);
      EXPECT_EQ(parts(*store).blocks(), 2u);
      const auto got = decode(*store);
      ASSERT_EQ(got.size(), 8u * kHeads * kDim);
      std::vector<float> want;
      // The expected rows interleave the chunks per head: head 0 has five rows of a and then three
      // of b, and head 1 follows. Its rows start at float 640 in a and 384 in b, so appending
      // b.host to a.host would give the wrong order.
      for (int32_t h = 0; h < kHeads; ++h) {
        want.insert(want.end(), a.host.begin() + h * 5 * kDim, a.host.begin() + (h + 1) * 5 * kDim);
        want.insert(want.end(), b.host.begin() + h * 3 * kDim, b.host.begin() + (h + 1) * 3 * kDim);
      }
      EXPECT_GT(cosine(got, want), kind.min_cosine);
      const auto as_array = store->dequantize_choice(true, mlx::Dtype::Bf16);
      ASSERT_TRUE(as_array) << as_array.error().display();
      ASSERT_TRUE(as_array->array);
      EXPECT_EQ(as_array->array->shape(), (std::vector<int32_t>{1, kHeads, 8, kDim}));
      // This compares the array decode with the host decode, not with the source, so codec error
      // cancels out and the bound can be tight. It is not exact because the array is bf16.
      EXPECT_GT(cosine(kvtest::host(*as_array->array), got), 0.999);
    }
  }
}

TEST(IsoRotorStores, RingStepsFreedBlocksAndCopies) {
  const Rows prompt = gaussian(5, 3), step = gaussian(3, 4);
  for (const Kind& kind : kinds()) {
    SCOPED_TRACE(kind.name);
    auto store = kind.make(kEmpty);
    Parts p = parts(*store);
    ASSERT_TRUE(store->append(prompt.chunk(), false, 4096));
    // Three tokens encoded on the device go to the ring alone (seeded with the prompt first).
    const Array seq = *(*step.array.transpose({0, 2, 1, 3}, mlx::Device::Gpu)).contiguous();
    // The transpose puts tokens before heads, so the encoder sees 3 * 8 = 24 rows while the ring
    // append counts 3 tokens.
    ASSERT_TRUE(p.append_rows(kind.encode_rows(*store, seq, 3 * kHeads), 3));
    EXPECT_EQ(store->tokens(), 8);
    // The block count stays at one while the store reports 8 tokens: the blocks cover the 5 prompt
    // tokens and the ring has the rest.
    EXPECT_EQ(p.blocks(), 1u);
    EXPECT_TRUE(p.ring_live());
    const auto with_ring = decode(*store);
    ASSERT_EQ(with_ring.size(), 8u * kHeads * kDim);

    // Blocks freed while the ring holds every position: decodes and copies rebuild them.
    p.drop_blocks();
    // Exact equality is expected because rebuilding moves the stored codes back into blocks and
    // does not encode anything again.
    EXPECT_EQ(decode(*store), with_ring);
    auto copy = store->try_deep_clone();
    ASSERT_TRUE(copy) << copy.error().display();
    Parts cp = parts(**copy);
    EXPECT_EQ(cp.blocks(), 1u) << "one rebuilt block";
    EXPECT_FALSE(cp.ring_live()) << "copies start with an empty ring";
    EXPECT_EQ(decode(**copy), with_ring);
    ASSERT_TRUE((*copy)->append(step.chunk(), false, 4096));
    EXPECT_EQ((*copy)->tokens(), 11);
    // The copy grew from 8 to 11 tokens, so an unchanged count here shows the two stores do not
    // share their length.
    EXPECT_EQ(store->tokens(), 8) << "the source is unchanged";

    // A CPU append onto freed blocks first completes them from the ring, so nothing is lost.
    ASSERT_TRUE(store->append(step.chunk(), false, 4096));
    // The host append leaves the ring without the three new tokens, so it must stop being live and
    // the blocks become the complete copy.
    EXPECT_FALSE(p.ring_live());
    const auto after = decode(*store);
    ASSERT_EQ(after.size(), 11u * kHeads * kDim);
    EXPECT_EQ(leading_tokens(after, 11, 8), with_ring);
  }
}

TEST(IsoRotorStores, TruncationCutsBlocksAtTheToken) {
  // The block boundary falls at token 2, so a cut at 3 lands one token inside the second block and
  // a cut at 2 lands between blocks.
  const Rows a = gaussian(2, 5), b = gaussian(3, 6);
  for (const Kind& kind : kinds()) {
    SCOPED_TRACE(kind.name);
    auto store = kind.make(kEmpty);
    ASSERT_TRUE(store->append(a.chunk(), false, 4096));
    ASSERT_TRUE(store->append(b.chunk(), false, 4096));
    const auto full = decode(*store);
    // Cloned before the first cut, so the boundary cuts further down start from all 5 tokens.
    auto copy = *store->try_deep_clone();
    // A cut inside the second block keeps its first token: no ring is needed to decode.
    store->truncate_to(3);
    EXPECT_EQ(store->tokens(), 3);
    EXPECT_EQ(parts(*store).blocks(), 2u);
    EXPECT_EQ(decode(*store), leading_tokens(full, 5, 3));
    // Appending after the cut follows token 3.
    ASSERT_TRUE(store->append(b.chunk(), false, 4096));
    // The strides differ: the store now has 3 + 3 = 6 tokens per head, while the earlier decode
    // has 5.
    EXPECT_EQ(leading_tokens(decode(*store), 6, 3), leading_tokens(full, 5, 3));
    copy->truncate_to(2);
    EXPECT_EQ(parts(*copy).blocks(), 1u) << "a cut on a block boundary keeps the blocks before it";
    // A negative length is clamped to zero and empties the store.
    copy->truncate_to(-4);
    EXPECT_EQ(copy->tokens(), 0);
    EXPECT_EQ(parts(*copy).blocks(), 0u);
  }
}

TEST(IsoRotorStores, Refusals) {
  QuantIsoV3 iso({1, kHeads, 0, kDim});
  const Rows rows = gaussian(1, 7);
  const std::vector<int32_t> three_d = {1, 8, 5};
  // The data does not fit this shape either (1024 values against 40), so the message shows that
  // the rank is checked first. display() adds the "mlx: " prefix that text() leaves out in the
  // checks below.
  EXPECT_EQ(iso.append(rows.host, three_d).error().display(), "mlx: QuantIsoV3::append: expected 4D new_shape, got [1, 8, 5]");
  EXPECT_EQ(iso.append_gpu(rows.array, three_d).error().display(),
            "mlx: QuantIsoV3::append_gpu: expected 4D new_shape, got [1, 8, 5]");
  QuantRotorK4 rotor({1, kHeads, 0, kDim}, 0);
  EXPECT_EQ(rotor.append(rows.host, three_d).error().display(),
            "mlx: QuantRotorK4::append: expected 4D new_shape, got [1, 8, 5]");
  EXPECT_EQ(iso.tokens(), 0);
  EXPECT_EQ(rotor.tokens(), 0);
  // A refused append must not build the rotor table; it is still empty here and appears with the
  // first accepted append.
  EXPECT_TRUE(rotor.rotors().empty());

  QuantIsoK4 odd({1, 1, 0, 6}, 64);
  const std::vector<float> six(6, 1.0f);
  const std::vector<int32_t> shape6 = {1, 1, 1, 6};
  EXPECT_EQ(odd.append(six, shape6).error().display(),
            "mlx: iso_k4 encode: isoquant: head_dim=6 is not a multiple of 4 (quaternion alignment)");
  QuantIsoK3 odd3({1, 1, 0, 6}, 64);
  // The store is empty, yet the width is still refused, so this check comes before any early
  // return for zero tokens.
  EXPECT_EQ(odd3.dequant_gpu().error().text(),
            "QuantIsoK3::dequant_gpu: head_dim=6 must be a positive multiple of ISO_K3_GROUP_SIZE=4");

  // A shape past the blocks with no live ring: no zero padding.
  ASSERT_TRUE(iso.append(rows.host, rows.shape));
  // The rows were appended on the host and the ring was never seeded, so this discards their only
  // copy.
  iso.drop_blocks();
  // The counts in this message are tokens times heads: one token over 8 heads needs 8.
  const std::string missing =
      "iso V store: CPU blocks cover 0 tokens but shape[2] needs 8 and the GPU ring is absent \xE2\x80\x94 refusing to "
      "zero-pad the decode tail";
  EXPECT_EQ(iso.dequant().error().text(), missing);
  EXPECT_EQ(iso.dequant_gpu().error().text(), missing);
  EXPECT_FALSE(iso.try_deep_clone());

  // The module functions: malformed shapes, over-run blocks, a ring that does not fit.
  std::vector<IsoBlocks> blocks(1);
  // The shape below implies 1 * 8 * 1 = 8, so 9 over-runs it by one. The count alone triggers the
  // refusal; the block needs no codes.
  blocks[0].n_tokens = 9;
  const QuantKGpuRing empty;
  const std::vector<int32_t> shape = {1, 8, 1, 128}, bad = {1, 8, 1};
  // The block over-runs here as well, so this message shows that the shape is validated before the
  // blocks are counted.
  EXPECT_EQ(synced_iso_v_blocks(blocks, bad, empty).error().text(), "synced_iso_v_blocks: malformed shape [1, 8, 1]");
  EXPECT_EQ(synced_iso_v_blocks(blocks, shape, empty).error().text(),
            "iso V store: CPU blocks hold 9 tokens but shape[2] implies 8 \xE2\x80\x94 blocks over-run the accumulated "
            "shape (internal invariant)");
  std::vector<RotorBlocks> none;
  QuantKGpuRing ring;
  const std::vector<uint32_t> codes(43);
  const std::vector<float> scales(43), norms(1);
  ASSERT_TRUE(ring.seed_from_cpu(codes, scales, norms, 1, 43, 1, 64));
  const std::vector<int32_t> two_batches = {2, 1, 1, 128};
  // With no blocks, every row must come from the ring. Two batches of one head and one token need
  // 2 rows, so 2 * 43 = 86 codes and 2 norms, but the ring was seeded with a single row.
  EXPECT_EQ(synced_rotor_v_blocks(none, two_batches, ring).error().text(),
            "rotor V store: ring readback size mismatch (codes 43 scales 43 norms 1, want codes/scales 86 norms 2) "
            "\xE2\x80\x94 cannot rebuild blocks");
}

TEST(IsoRotorStores, BytesTablesAndGpuDecode) {
  QuantIsoV3 iso({1, kHeads, 0, kDim}, 4096);
  std::vector<float> all;
  for (uint32_t seed : {11u, 12u, 13u}) {
    const Rows r = gaussian(1, seed);
    ASSERT_TRUE(iso.append(r.chunk(), false, 4096));
  }
  EXPECT_EQ(iso.shape(), (Shape4{1, 8, 3, 128}));
  EXPECT_EQ(iso.blocks().size(), 3u);
  // Per token this is 4 * (256 + 256 + 1024 + 8) = 6176 bytes, so 18528 for the three blocks.
  EXPECT_EQ(iso.byte_size(), 3u * 4 * (8 * 32 + 8 * 32 + 4 * 8 * 32 + 8));
  const auto cpu = iso.dequant();
  ASSERT_TRUE(cpu);
  EXPECT_EQ(cpu->size(), 3072u);
  const auto gpu = iso.dequant_gpu();
  ASSERT_TRUE(gpu) << gpu.error().display();
  kvtest::expect_close(kvtest::host(*gpu), *cpu, 1e-5f, "the decode kernel agrees with the CPU decode");
  // With the blocks freed and the ring live, the kernel decode rebuilds them too.
  ASSERT_TRUE(iso.seed_ring());
  // The ring is counted by its allocated room, not its use: 256 positions of 520 four-byte values
  // add 532480 bytes although three tokens are stored.
  EXPECT_EQ(iso.byte_size(), 3u * 4 * (8 * 32 + 8 * 32 + 4 * 8 * 32 + 8) + 256u * (2 * 8 * 32 + 8) * 4);
  iso.drop_blocks();
  const auto rebuilt = iso.dequant_gpu();
  ASSERT_TRUE(rebuilt) << rebuilt.error().display();
  kvtest::expect_close(kvtest::host(*rebuilt), *cpu, 1e-5f, "decoded from the ring");

  // Rotor stores seed their tables from the layer: same layer, same rotors; the V store counts
  // its table with its blocks.
  const Rows r = gaussian(2, 14);
  QuantRotorV3 v({1, kHeads, 0, kDim}, 7, 4096);
  QuantRotorK3 k({1, kHeads, 0, kDim}, 7);
  ASSERT_TRUE(v.append(r.chunk(), false, 4096));
  ASSERT_TRUE(k.append(r.chunk(), false, 4096));
  EXPECT_EQ(v.rotors(), make_rotor_table(7, 0, 43));
  EXPECT_EQ(k.rotors(), v.rotors());
  // Two tokens take 4 * (1376 + 16) = 5568 bytes, and the table adds 4 * 172 = 688, four floats
  // for each of 43 rotors, which makes 6256.
  EXPECT_EQ(v.byte_size(), 4u * (2 * 8 * 43 * 2 + 2 * 8) + 4 * 172);
  // The switch is process-wide, so the absence is asserted only when it is off; a run with it on
  // skips this check.
  if (!tessel::kernel_switches::current().rotor_qjl) {
    EXPECT_FALSE(k.qjl_s());
  }
}

}  // namespace
