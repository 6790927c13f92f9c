// Qwen3-VL-MoE generation with one image: the three-axis positions of an image prompt, the
// embeddings prefill with deepstack features against the host reference and across chunk
// boundaries, the splice refusals in their order, and the budget of 0.

#include <gtest/gtest.h>

#include "tessel/mlx/ops.h"
#include "tessel/models/prefill_chunk/prefill_chunk.h"
#include "tessel/models/text_generation/decoder_stack.h"
#include "tessel/models/qwen3_vl_moe/image.h"
#include "tessel/models/qwen3_vl_moe/loader.h"
#include "tessel/models/test_support/logit_checks.h"
#include "testkit/temp_dir.h"

#include "fixture.h"
#include "reference.h"

namespace {

using namespace tessel;
using namespace tessel::models;
using namespace tessel::models::qwen3_vl_moe;
using logit_checks::host_floats;
using kv_quant::KvQuant;

constexpr auto kCpu = mlx::Device::Cpu;
constexpr uint32_t kPad = 7;  // the image placeholder of these tests

// Fills an n x width F32 array row by row with a sine wave that stays within 0.5 of zero. The same
// arguments give the same values, so the host reference and the model read equal inputs, and
// different phases give rows that cannot be mistaken for each other. n may be 0, which one refusal
// case uses.
mlx::Array host_rows(size_t n, size_t width, float phase) {
  std::vector<float> v(n * width);
  for (size_t i = 0; i < v.size(); ++i) v[i] = 0.5f * std::sin(phase + 0.31f * float(i));
  return mlx::Array::from_bytes(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(v.data()), v.size() * 4),
                                {int32_t(n), int32_t(width)}, mlx::Dtype::F32)
      .value();
}

TEST(Qwen3VlMoeImage, PositionsOfAnImagePrompt) {
  // 5 text tokens, vision start, 775 placeholders of a 1 x 50 x 62 grid, vision end, 3 text.
  std::vector<uint32_t> ids = {1, 2, 3, 4, 5, 151652};
  ids.insert(ids.end(), 775, 151655);
  ids.insert(ids.end(), {151653, 8, 9, 10});
  // With a merge of 2 the 50 x 62 patch grid becomes 25 rows of 31 tokens, which is the 775
  // placeholders above.
  auto index = image_rope_index(ids, 151655, {1, 50, 62}, 2);
  ASSERT_TRUE(index.ok()) << index.error().display();
  ASSERT_EQ(index->size(), ids.size());
  EXPECT_EQ(index->temporal[5], 5);
  EXPECT_EQ(index->temporal[6], 6);
  EXPECT_EQ(index->height[6], 6);
  EXPECT_EQ(index->width[6], 6);
  // The last image token sits at merged row 24, column 30. Both count from the image's first
  // position, so height is 6 + 24 = 30 and width is 6 + 30 = 36.
  EXPECT_EQ(index->height[6 + 774], 30);
  EXPECT_EQ(index->width[6 + 774], 36);
  // Placeholder 30 ends the first merged row and placeholder 31 starts the second, where height
  // moves from 6 to 7.
  EXPECT_EQ(index->width[6 + 30], 36);
  EXPECT_EQ(index->height[6 + 31], 7);
  for (size_t i = 6; i < 781; ++i) EXPECT_EQ(index->temporal[i], 6);
  // Text resumes at 6 + max(25, 31) = 37 rather than at its index 781, because the image advances
  // the positions by its longer side and not by its token count.
  EXPECT_EQ(index->temporal[781], 37);  // vision end
  EXPECT_EQ(index->width[784], 40);
  int64_t largest = 0;
  for (size_t i = 0; i < ids.size(); ++i) largest = std::max({largest, index->temporal[i], index->height[i], index->width[i]});
  EXPECT_EQ(largest + 1, 41);  // the first generated token's position

  // An image at the very start: its tokens begin at 0, the text after at max(h, w) / merge.
  std::vector<uint32_t> leading(4, 151655);
  leading.push_back(3);
  // A 4 x 4 grid merged by 2 gives 2 x 2 = 4 tokens, so the text token that follows stands at
  // position 2 although its index is 4.
  auto start = image_rope_index(leading, 151655, {1, 4, 4}, 2);
  ASSERT_TRUE(start.ok());
  EXPECT_EQ(start->temporal[4], 2);
}

// The members are initialised in this order, and each needs the one before it: the folder is
// written under tmp and the model is loaded from the folder. Reordering them would break the
// initialisers.
struct Fixture {
  testkit::TempDir tmp;
  testkit::ModelFolder folder = testkit::write_model_folder(tmp.path() / "m", qwen3_vl_fixture::recipe());
  Qwen3VlMoeText model = load_text_from_path(folder.dir).value();
};

// 3 text, 8 placeholders of a 1 x 4 x 8 grid, 2 text; one deepstack feature.
std::vector<uint32_t> image_prompt() {
  // The 4 x 8 grid merged by 2 gives 2 x 4 = 8 placeholders, at indices 3 to 10 of 13 tokens. The
  // tests below hard-code these numbers.
  std::vector<uint32_t> ids = {11, 12, 13};
  ids.insert(ids.end(), 8, kPad);
  ids.insert(ids.end(), {14, 15});
  return ids;
}

TEST(Qwen3VlMoeImage, PrefillMatchesTheReferenceAcrossChunks) {
  Fixture f;
  const auto ids = image_prompt();
  VisionOutput vision{host_rows(8, 64, 0.2f), {}};
  vision.deepstack.push_back(host_rows(8, 64, 1.1f));
  const auto positions = image_rope_index(ids, kPad, {1, 4, 8}, 2).value();
  // The placeholder ids are embedded as well, but their rows are cut out when the sequence is
  // spliced below.
  auto embeds = f.model.embed_tokens.forward(ids_array(ids).value(), kCpu).value().reshape({1, 13, 64}, kCpu).value();

  // The reference: image rows written over the placeholders, the feature added after layer 0.
  qwen3_vl_reference::Decoder reference(f.folder);
  auto x = reference.embed(ids);
  const auto image = host_floats(vision.image_embeds), extra = host_floats(vision.deepstack[0]);
  for (size_t r = 0; r < 8; ++r)
    for (size_t c = 0; c < 64; ++c) x[3 + r][c] = image[r * 64 + c];
  qwen3_vl_reference::Positions pos{positions.temporal, positions.height, positions.width};
  // The hook runs after every layer, so it returns early for all but layer 0, the layer that the
  // single deepstack feature belongs to.
  const auto want = reference.last_logits(x, pos, [&](size_t layer, std::vector<reference::Vec>& rows) {
    if (layer != 0) return;
    for (size_t r = 0; r < 8; ++r)
      for (size_t c = 0; c < 64; ++c) rows[3 + r][c] += extra[r * 64 + c];
  });

  std::vector<float> one_chunk;
  // 512 holds the whole 13-token prompt, while 5 and 1 are shorter than the 8-token image span, so
  // the deepstack rows must be split across chunks and still land on the right tokens.
  for (size_t chunk : {size_t(512), size_t(5), size_t(1)}) {
    prefill_chunk_override().store(chunk);
    // The spliced embeddings, as generate_image builds them.
    const auto before = embeds.slice({0, 0, 0}, {1, 3, 64}, {1, 1, 1}, kCpu).value();
    const auto middle = vision.image_embeds.reshape({1, 8, 64}, kCpu).value();
    const auto after = embeds.slice({0, 11, 0}, {1, 13, 64}, {1, 1, 1}, kCpu).value();
    const auto spliced = mlx::ops::arith::concatenate({&before, &middle, &after}, 1, kCpu).value();
    // Each chunk size starts from new caches, since keys and values left from the previous pass
    // would count as earlier tokens.
    auto caches = create_layer_caches(2, KvQuant(KvQuant::Kind::None), 4096, 0).value();
    // 3 and 8 are the start and the length of the image span in the spliced sequence.
    auto logits = forward_embeds_chunked(f.model, spliced, positions, caches, 3, 8, vision.deepstack, kCpu);
    ASSERT_TRUE(logits.ok()) << logits.error().display();
    const auto got = host_floats(*logits);
    logit_checks::expect_close(got, want, 2e-2f);
    if (chunk == 512) {
      one_chunk = got;
    } else {
      // Runs of the same model are held to a tighter bound than the comparison with the host
      // reference, 1e-3 against 2e-2.
      logit_checks::expect_close(got, one_chunk, 1e-3f);
    }
  }
  // Without this the chunk size of 1 would stay stored for the code that runs afterwards.
  prefill_chunk_override().store(0);

  GenerateArgs args;
  args.prompt = ids;
  args.max_tokens = 4;
  args.device = kCpu;
  std::vector<uint32_t> history;
  args.out_ids = &history;
  auto steps = generate_image(f.model, args, ImageInput{&vision, {1, 4, 8}, kPad, 2});
  ASSERT_TRUE(steps.ok()) << steps.error().display();
  ASSERT_EQ(steps->size(), 4u);
  // Four ids for a budget of 4 also shows that the 13 prompt ids are not written to out_ids.
  EXPECT_EQ(history.size(), 4u);
}

TEST(Qwen3VlMoeImage, SpliceRefusalsInOrder) {
  Fixture f;
  struct Case {
    std::vector<uint32_t> ids;
    size_t rows, width;
    const char* text;
  };
  // The first case has both a wrong count and a wrong width, and the count is reported. The second
  // has a matching count, so the width is reached. The third passes both but has a gap between its
  // placeholders. The last has 0 placeholders and 0 rows, so the counts agree and the missing span
  // is what gets reported.
  const Case cases[] = {
      {{1, kPad, kPad, 2}, 3, 32, "model: qwen3_vl_moe: 2 image_pad positions != 3 vision features"},
      {{1, kPad, kPad, 2}, 2, 32, "model: qwen3_vl_moe: vision feature dim 32 != embed hidden 64"},
      {{1, kPad, 2, kPad}, 2, 64, "model: qwen3_vl_moe: image_pad positions are not contiguous"},
      {{1, 2, 3}, 0, 64, "model: qwen3_vl_moe: expected 1 image span(s) but found fewer image_pad tokens"},
  };
  for (const auto& c : cases) {
    VisionOutput vision{host_rows(c.rows, c.width, 0.0f), {}};
    GenerateArgs args;
    args.prompt = c.ids;
    args.max_tokens = 3;
    args.device = kCpu;
    auto steps = generate_image(f.model, args, ImageInput{&vision, {1, 2, 2}, kPad, 2});
    ASSERT_FALSE(steps.ok()) << c.text;
    EXPECT_EQ(steps.error().display(), c.text);
    // A budget of 0 returns nothing before any check.
    args.max_tokens = 0;
    auto none = generate_image(f.model, args, ImageInput{&vision, {1, 2, 2}, kPad, 2});
    ASSERT_TRUE(none.ok());
    EXPECT_TRUE(none->empty());
  }
}

}  // namespace
