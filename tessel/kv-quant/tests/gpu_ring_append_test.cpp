// Device appends of the iso and rotor stores through their rings: where each RingMode puts the
// rows, seeding a ring from CPU blocks, rebuilding blocks from the ring, the drop operations,
// the shape advance and the refusals.

#include <gtest/gtest.h>

#include <functional>
#include <random>

#include "kv_test_util.h"
#include "tessel/kv-quant/gpu_ring_append.h"
#include "testkit/all_close.h"

namespace {

using namespace tessel;
using namespace tessel::kv_quant;
using kvtest::from_floats;
using mlx::Array;

// The stores in these tests hold at most 45 positions, far below kMaxSeq, so the refusals checked
// here don't come from the sequence limit.
constexpr int32_t kHeads = 8, kDim = 128, kMaxSeq = 4096;

// The same values twice: host feeds the CPU append and array the device append, so both encoders
// can be given identical rows and their decodes compared.
struct Rows {
  std::vector<float> host;  // head-major [B, 8, tokens, dim]
  Array array;
  std::vector<int32_t> shape;
};

// The same seed and shape give the same rows again within a run. Steps that share a store use
// different seeds, so a row written to the wrong position changes the decoded values instead of
// matching by chance.
Rows gaussian(int32_t tokens, uint32_t seed, int32_t batch = 1, int32_t dim = kDim) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> dist(0.0f, 1.0f);
  // The cast comes first so the whole product is computed in size_t; 1 * 8 * 37 * 128 gives 37888
  // floats.
  std::vector<float> v(static_cast<size_t>(batch) * kHeads * tokens * dim);
  for (float& x : v) x = dist(rng);
  Array a = from_floats(v, {batch, kHeads, tokens, dim});
  // The array is already built when v is moved out; moving first would leave from_floats an empty
  // vector.
  return Rows{std::move(v), std::move(a), {batch, kHeads, tokens, dim}};
}

// Uses EXPECT, not ASSERT, because ASSERT can't be used in a function that returns a value. A
// failed decode is recorded and yields an empty vector, so callers that slice the result need the
// right size first.
std::vector<float> decode(const CodecStore& store) {
  auto d = store.dequantize_choice(false, mlx::Dtype::F32);
  EXPECT_TRUE(d) << (d ? "" : d.error().display());
  return d ? d->host : std::vector<float>{};
}

// Head-major rows [0, tokens) of a head-major [1, H, S, D] vector.
std::vector<float> leading_tokens(const std::vector<float>& v, int32_t s, int32_t tokens) {
  // Each head owns s consecutive rows, so the first tokens of a store aren't one prefix of the
  // vector. With s = 42 and tokens = 40, head 1 contributes floats [5376, 10496), that is rows 42
  // to 81 of the flat vector. One sequence is assumed.
  std::vector<float> out;
  for (int32_t h = 0; h < kHeads; ++h)
    out.insert(out.end(), v.begin() + (size_t(h) * s) * kDim, v.begin() + (size_t(h) * s + tokens) * kDim);
  return out;
}

// One family member driven through the common shape.
struct Member {
  const char* name;
  std::function<std::unique_ptr<CodecStore>()> make;
  std::function<Result<void>(CodecStore&, const Rows&, RingMode)> append;
  std::function<Result<void>(CodecStore&, const Rows&)> cpu_append;
  std::function<size_t(const CodecStore&)> blocks;
  // Returns a reference into the store, valid only while the store lives. The lambda behind it
  // must spell out its reference return type; a deduced one would copy the ring and leave the
  // reference dangling.
  std::function<const QuantKGpuRing&(const CodecStore&)> ring;
  std::function<void(CodecStore&)> drop_blocks;
};

// Store is the concrete class the append function takes, and Block picks the RingStore base that
// gives access to blocks and ring. A pair that doesn't belong together still compiles, but the
// reference dynamic_cast throws std::bad_cast when the entry is used.
template <class Store, class Block>
Member member(const char* name, std::function<std::unique_ptr<Store>()> make,
              Result<void> (*append)(Store&, const Array&, std::span<const int32_t>, RingMode, int32_t)) {
  return Member{
      name, [make] { return std::unique_ptr<CodecStore>(make()); },
      [append](CodecStore& s, const Rows& r, RingMode m) {
        return append(dynamic_cast<Store&>(s), r.array, r.shape, m, kMaxSeq);
      },
      [](CodecStore& s, const Rows& r) { return dynamic_cast<Store&>(s).append(r.host, r.shape); },
      [](const CodecStore& s) { return dynamic_cast<const RingStore<Block>&>(s).blocks().size(); },
      [](const CodecStore& s) -> const QuantKGpuRing& { return dynamic_cast<const RingStore<Block>&>(s).ring(); },
      [](CodecStore& s) { dynamic_cast<RingStore<Block>&>(s).drop_blocks(); }};
}

// member() takes a plain function pointer whose first parameter is exactly the store type.
// iso_v_gpu_append is also called with QuantIsoV4 below, so this wrapper pins the QuantIsoV3
// signature.
Result<void> iso_v3_append(QuantIsoV3& s, const Array& a, std::span<const int32_t> shape, RingMode m, int32_t max) {
  return iso_v_gpu_append(s, a, shape, m, max);
}

// The table is built on the first call and shared by the tests that loop over it. QuantIsoV4 isn't
// in it; IsoValueBlocksArePositionOrdered drives that store directly, through an append that takes
// no RingMode.
const std::vector<Member>& members() {
  // The factories capture this by value because they outlive the call that builds the table.
  const Shape4 empty = {1, kHeads, 0, kDim};
  static const std::vector<Member> all = {
      member<QuantRotorK3, RotorKBlocks>("rotor3 K", [empty] { return std::make_unique<QuantRotorK3>(empty, 1, kMaxSeq); },
                                         rotor3_gpu_append_into_k_blocks),
      member<QuantRotorK4, RotorKBlocks>("rotor4 K", [empty] { return std::make_unique<QuantRotorK4>(empty, 1, kMaxSeq); },
                                         rotor4_gpu_append_into_k_blocks),
      member<QuantRotorV3, RotorBlocks>("rotor3 V", [empty] { return std::make_unique<QuantRotorV3>(empty, 1, kMaxSeq); },
                                        rotor3_gpu_append_into_blocks),
      member<QuantRotorV4, RotorBlocks>("rotor4 V", [empty] { return std::make_unique<QuantRotorV4>(empty, 1, kMaxSeq); },
                                        rotor4_gpu_append_into_blocks),
      member<QuantIsoK3, IsoBlocks>("iso3 K", [empty] { return std::make_unique<QuantIsoK3>(empty, kMaxSeq); },
                                    iso3_gpu_append_into_k_blocks),
      member<QuantIsoK4, IsoBlocks>("iso4 K", [empty] { return std::make_unique<QuantIsoK4>(empty, kMaxSeq); },
                                    iso4_gpu_append_into_k_blocks),
      member<QuantIsoV3, IsoBlocks>("iso3 V", [empty] { return std::make_unique<QuantIsoV3>(empty, kMaxSeq); },
                                    iso_v3_append),
  };
  return all;
}

// One store per member goes through all the modes, so each count builds on the steps before it: 37
// prompt positions, + 3 = 40, + 2 = 42, + 3 = 45. Changing one step shifts the later numbers and
// slice offsets.
TEST(GpuRingAppend, RingModesSeedingAndRebuild) {
  for (const Member& m : members()) {
    SCOPED_TRACE(m.name);
    // A prompt of 37 positions in CPU blocks, then single-position ring-only steps.
    auto store = m.make();
    const Rows prompt = gaussian(37, 3);
    ASSERT_TRUE(m.cpu_append(*store, prompt));
    // Taken while no ring exists, so these values come from the blocks and can serve as the
    // reference for the seeded ring.
    const std::vector<float> prompt_decoded = decode(*store);
    ASSERT_FALSE(m.ring(*store).live());
    for (int step = 0; step < 3; ++step) {
      auto r = m.append(*store, gaussian(1, 10 + step), RingMode::RingOnly);
      ASSERT_TRUE(r) << r.error().display();
    }
    EXPECT_EQ(store->tokens(), 40);
    EXPECT_EQ(m.blocks(*store), 1u) << "ring-only steps write no block";
    ASSERT_TRUE(m.ring(*store).live());
    // Two checks in one: the call succeeded, and it returned a view. The view carries one norm per
    // head and position, 40 * 8 = 320.
    auto view = m.ring(*store).packed_view_cpu(40);
    ASSERT_TRUE(view && *view);
    EXPECT_EQ((*view)->norms.size(), 40u * kHeads);
    const std::vector<float> with_ring = decode(*store);
    // Stops the test before leading_tokens would run iterators past the end of a short vector.
    ASSERT_EQ(with_ring.size(), 40u * kHeads * kDim);
    EXPECT_EQ(leading_tokens(with_ring, 40, 37), prompt_decoded) << "the ring was seeded with the prompt's rows";

    // A BlocksOnly step first folds the ring into one block, then drops the ring.
    ASSERT_TRUE(m.append(*store, gaussian(2, 20), RingMode::BlocksOnly));
    // Two, not three: the ring already held all 40 positions, so its fold stands in for the
    // prompt's block, and the step adds its own block of 2.
    EXPECT_EQ(m.blocks(*store), 2u);
    EXPECT_FALSE(m.ring(*store).live());
    EXPECT_EQ(store->tokens(), 42);
    EXPECT_EQ(leading_tokens(decode(*store), 42, 40), with_ring);

    // BlocksAndRing keeps both: the ring re-seeds from the blocks, and with the blocks freed a
    // decode rebuilds them from the ring alone.
    const Rows multi = gaussian(3, 30);
    ASSERT_TRUE(m.append(*store, multi, RingMode::BlocksAndRing));
    EXPECT_EQ(m.blocks(*store), 3u);
    ASSERT_TRUE(m.ring(*store).live());
    // Decoded before the blocks go, so the comparison after drop_blocks sets the ring's content
    // against the state when both copies existed.
    const std::vector<float> both = decode(*store);
    m.drop_blocks(*store);
    EXPECT_EQ(decode(*store), both) << "the ring holds the multi-position step in position order";

    // The step's rows land where a CPU encode of the same rows lands (up to kernel rounding).
    auto reference = m.make();
    // The reference holds only these three rows, at positions 0 to 2, while the store has them at
    // 42 to 44. The comparison therefore relies on a row decoding the same at any position.
    ASSERT_TRUE(m.cpu_append(*reference, multi));
    const std::vector<float> tail = decode(*reference);
    // Cuts positions 42 to 44 out of each head's 45 rows; for head 1 that is floats [11136,
    // 11520).
    std::vector<float> last3;
    for (int32_t h = 0; h < kHeads; ++h)
      last3.insert(last3.end(), both.begin() + (size_t(h) * 45 + 42) * kDim, both.begin() + (size_t(h) * 45 + 45) * kDim);
    EXPECT_TRUE(testkit::all_close(last3, tail, {.absolute = 0.05}));
  }
}

TEST(GpuRingAppend, SingleStepsAndSeedingErrors) {
  for (const Member& m : members()) {
    SCOPED_TRACE(m.name);
    // RingOnly, B = 1, S = 1 onto an empty store: the ring alone.
    auto one = m.make();
    ASSERT_TRUE(m.append(*one, gaussian(1, 7), RingMode::RingOnly));
    EXPECT_EQ(m.blocks(*one), 0u);
    EXPECT_EQ(one->tokens(), 1);
    EXPECT_TRUE(m.ring(*one).live());

    // Seeding needs blocks that hold exactly the positions counted.
    auto lagging = m.make();
    ASSERT_TRUE(m.cpu_append(*lagging, gaussian(37, 8)));
    // Drops the blocks with no ring to replace them: the store still counts 37 positions but has
    // none to seed from.
    m.drop_blocks(*lagging);
    auto refused = m.append(*lagging, gaussian(1, 9), RingMode::RingOnly);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().text().find("QuantKGpuRing::seed_from_cpu: CPU prefix length mismatch at filled_seq=37"),
              std::string::npos)
        << refused.error().text();
    // The refused step leaves the position count and the ring as they were.
    EXPECT_EQ(lagging->tokens(), 37);
    EXPECT_FALSE(m.ring(*lagging).live());
  }
}

// With two sequences a RingOnly request isn't refused; the rows go to a block instead and no ring
// stays live.
TEST(GpuRingAppend, TwoSequencesWriteBlocksAndDropTheRing) {
  QuantRotorV4 rotor({2, kHeads, 0, kDim}, 0, kMaxSeq);
  QuantIsoK3 iso({2, kHeads, 0, kDim}, kMaxSeq);
  const Rows rows = gaussian(1, 4, 2);
  ASSERT_TRUE(rotor4_gpu_append_into_blocks(rotor, rows.array, rows.shape, RingMode::RingOnly, kMaxSeq));
  ASSERT_TRUE(iso3_gpu_append_into_k_blocks(iso, rows.array, rows.shape, RingMode::RingOnly, kMaxSeq));
  EXPECT_EQ(rotor.blocks().size(), 1u);
  EXPECT_EQ(iso.blocks().size(), 1u);
  EXPECT_FALSE(rotor.ring().live());
  EXPECT_FALSE(iso.ring().live());
  EXPECT_EQ(rotor.tokens(), 1);
  EXPECT_EQ(decode(rotor).size(), 2u * kHeads * kDim);
}

TEST(GpuRingAppend, IsoValueBlocksArePositionOrdered) {
  // Three positions in one step decode where a CPU encode of the same rows puts them.
  QuantIsoV4 gpu({1, kHeads, 0, kDim}, kMaxSeq), cpu({1, kHeads, 0, kDim}, kMaxSeq);
  // More than one position is needed to tell the orders apart. With 8 heads and 3 positions, head
  // 1 at position 0 is the fourth row head-major but the second position-major; with a single
  // position both orders coincide.
  const Rows rows = gaussian(3, 41);
  ASSERT_TRUE(iso4_gpu_append_into_blocks(gpu, rows.array, rows.shape));
  ASSERT_TRUE(cpu.append(rows.host, rows.shape));
  EXPECT_EQ(gpu.tokens(), 3);
  EXPECT_EQ(gpu.blocks().size(), 1u);
  EXPECT_TRUE(testkit::all_close(decode(gpu), decode(cpu), {.absolute = 0.05}));

  // A live ring is folded into the blocks and dropped: it would miss this step's rows.
  ASSERT_TRUE(iso_v_gpu_append(gpu, gaussian(1, 42).array, std::vector<int32_t>{1, kHeads, 1, kDim},
                               RingMode::RingOnly, kMaxSeq));
  // Without a live ring here, the next append would have nothing to fold and the checks after it
  // would prove little.
  ASSERT_TRUE(gpu.ring().live());
  const std::vector<float> before = decode(gpu);
  const Rows more = gaussian(2, 43);
  ASSERT_TRUE(iso4_gpu_append_into_blocks(gpu, more.array, more.shape));
  EXPECT_FALSE(gpu.ring().live());
  // 3 + 1 + 2 positions; the first four must decode exactly as before the fold.
  EXPECT_EQ(gpu.tokens(), 6);
  EXPECT_EQ(leading_tokens(decode(gpu), 6, 4), before);
}

TEST(GpuRingAppend, Refusals) {
  const Rows rows = gaussian(1, 50);
  const std::vector<int32_t> three_d = {1, 8, 1};
  QuantRotorV4 rotor({1, kHeads, 0, kDim}, 0, kMaxSeq);
  QuantIsoV4 iso({1, kHeads, 0, kDim}, kMaxSeq);
  QuantIsoK3 iso_k({1, kHeads, 0, kDim}, kMaxSeq);
  struct Case {
    Result<void> got;
    const char* display;
  };
  // The calls all run while this array is initialised, before the first check. For iso4 the
  // message names iso4_gpu_encode_block, not the append that was called.
  const Case cases[] = {
      {rotor4_gpu_append_into_blocks(rotor, rows.array, three_d, RingMode::RingOnly, kMaxSeq),
       "mlx: rotor4_gpu_append_into_blocks: expected 4D new_shape, got [1, 8, 1]"},
      {iso3_gpu_append_into_k_blocks(iso_k, rows.array, three_d, RingMode::BlocksOnly, kMaxSeq),
       "mlx: iso3_gpu_append_into_k_blocks: expected 4D new_shape, got [1, 8, 1]"},
      {iso4_gpu_append_into_blocks(iso, rows.array, three_d),
       "mlx: iso4_gpu_encode_block: expected 4D new_shape, got [1, 8, 1]"},
      {iso4_gpu_append_into_blocks(iso, gaussian(1, 51, 1, 6).array, std::vector<int32_t>{1, kHeads, 1, 6}),
       "quant: iso4_gpu_encode_block: head_dim=6 must be a positive multiple of ISO4_GROUP_SIZE=4"},
  };
  for (const Case& c : cases) {
    ASSERT_FALSE(c.got);
    EXPECT_EQ(c.got.error().display(), c.display);
  }
  // Checked after the refusals, so a call that counted or stored rows before failing would show up
  // here.
  EXPECT_EQ(rotor.tokens(), 0);
  EXPECT_EQ(iso.tokens(), 0);
  EXPECT_TRUE(rotor.blocks().empty());

  const Array two = from_floats(std::vector<float>(2 * 3 * 4, 1.0f), {2, 1, 3, 4});
  // The array's last dimension is 4, yet the expected message says 2: the head dimension is read
  // from the shape argument. Two components don't fill one group of four.
  const std::vector<int32_t> tiny = {1, 1, 1, 2};
  EXPECT_EQ(iso_gpu_encode_ring_only(two, tiny, 3).error().display(),
            "quant: iso_gpu_encode_ring_only: head_dim=2 yields no quaternion groups");
  // -4 divides evenly by 4, so a remainder test alone would let it through; the sign has to be
  // checked as well.
  EXPECT_EQ(iso_gpu_encode_block_retaining(two, std::vector<int32_t>{1, 1, 1, -4}, 4).error().display(),
            "quant: iso_gpu_encode_block_retaining: head_dim=-4 yields no quaternion groups");
  const Array norms = from_floats(std::vector<float>(6, 1.0f), {6});
  // 1ull << 31 is one more than the largest int32_t. rfind with position 0 matches only at the
  // start, so this tests the message's prefix.
  EXPECT_EQ(collapse_group_norms_to_token(norms, 1ull << 31, 1).error().text().rfind("packed-K norms: n_tokens=2147483648", 0),
            0u);
  EXPECT_EQ(collapse_group_norms_to_token(norms, 1, 1ull << 31).error().text().rfind("packed-K norms: n_groups=2147483648", 0),
            0u);
  // Six norms, as 3 tokens of 2 groups, collapse to one per token.
  auto collapsed = collapse_group_norms_to_token(norms, 3, 2);
  ASSERT_TRUE(collapsed);
  EXPECT_EQ(kvtest::host(*collapsed).size(), 3u);
}

// These drop functions depend on the ring being live, unlike the drop_blocks member used above,
// which empties the blocks regardless.
TEST(GpuRingAppend, DropOperationsAndShapeAdvance) {
  QuantRotorV3 rotor({1, kHeads, 0, kDim}, 0, kMaxSeq);
  QuantIsoV3 iso3({1, kHeads, 0, kDim}, kMaxSeq);
  QuantIsoV4 iso4({1, kHeads, 0, kDim}, kMaxSeq);
  const Rows rows = gaussian(2, 60);
  ASSERT_TRUE(rotor.append(rows.host, rows.shape));
  ASSERT_TRUE(iso3.append(rows.host, rows.shape));
  ASSERT_TRUE(iso4.append(rows.host, rows.shape));
  // Without a live ring the blocks are the only copy.
  drop_blocks_when_ring_live_v3(rotor);
  drop_blocks_when_ring_live_iso_v3(iso3);
  drop_blocks_when_ring_live_iso_v4(iso4);
  EXPECT_EQ(rotor.blocks().size(), 1u);
  EXPECT_EQ(iso3.blocks().size(), 1u);
  EXPECT_EQ(iso4.blocks().size(), 1u);
  // With a live ring they go, and the store still decodes from the ring.
  const Rows step = gaussian(1, 61);
  ASSERT_TRUE(rotor3_gpu_append_into_blocks(rotor, step.array, step.shape, RingMode::RingOnly, kMaxSeq));
  ASSERT_TRUE(iso_v_gpu_append(iso3, step.array, step.shape, RingMode::RingOnly, kMaxSeq));
  // Taken while blocks and ring both exist; the same values must come back once only the ring is
  // left.
  const std::vector<float> before = decode(rotor);
  drop_blocks_when_ring_live_v3(rotor);
  drop_blocks_when_ring_live_iso_v3(iso3);
  EXPECT_TRUE(rotor.blocks().empty());
  EXPECT_TRUE(iso3.blocks().empty());
  EXPECT_EQ(decode(rotor), before);
  EXPECT_EQ(decode(iso3).size(), 3u * kHeads * kDim);

  struct Bump {
    Shape4 shape;
    Shape4 expected;
  };
  const std::vector<int32_t> step_shape = {1, 4, 3, 64};
  // A batch of 0 marks the shape as unset, so the step's shape replaces it whole: {0, 4, 9, 64}
  // ends with 3 tokens, not 12. Otherwise only the token count grows, 5 + 3 = 8.
  for (const Bump& b : {Bump{{0, 0, 0, 0}, {1, 4, 3, 64}}, Bump{{0, 4, 9, 64}, {1, 4, 3, 64}},
                        Bump{{1, 4, 0, 64}, {1, 4, 3, 64}}, Bump{{1, 4, 5, 64}, {1, 4, 8, 64}}}) {
    Shape4 s = b.shape;
    bump_rotor_k_shape(s, step_shape);
    EXPECT_EQ(s, b.expected);
  }
}

}  // namespace
