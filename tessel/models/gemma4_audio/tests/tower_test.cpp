/*
 * Checks the audio tower, both whole and in the pieces that make its attention local. The whole
 * tower is loaded from a small fixture folder and compared with reference output, then run with
 * altered padding and with different frame counts. Block splitting, context windows and the
 * relative shift are called directly on arrays whose values encode their own position, so a
 * misplaced element can be read off the failure. The attention constants are checked on a default
 * configuration without any weights.
 */
#include "tessel/models/gemma4_audio/tower.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <fstream>
#include <sstream>

#include "tessel/mlx/ops.h"
#include "tessel/models/test_support/logit_checks.h"
#include "testkit/all_close.h"

namespace tessel::models::gemma4::audio {
namespace {

constexpr mlx::Device kCpu = mlx::Device::Cpu;
using logit_checks::host_floats;

std::filesystem::path fixture(const std::string& relative) {
  return std::filesystem::path(GEMMA4_AUDIO_FIXTURES) / relative;
}

// A file that cannot be read gives an empty vector here, which then shows up as a size mismatch in
// the test that uses it.
std::vector<float> fixture_floats(const std::string& relative) {
  std::ifstream in(fixture(relative), std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  const std::string bytes = s.str();
  std::vector<float> out(bytes.size() / 4);
  std::memcpy(out.data(), bytes.data(), out.size() * 4);
  return out;
}

mlx::Array array_of(const std::vector<float>& values, const std::vector<int32_t>& shape) {
  return mlx::Array::from_bytes(
             std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(values.data()), values.size() * 4), shape,
             mlx::Dtype::F32)
      .value();
}

// The configuration and the weights come from the same folder, so the layer shapes and clipping
// ranges tested below belong together.
AudioEncoder fixture_tower() {
  const auto config = Gemma4AudioConfig::from_config_json(read_model_config(fixture("conformer"), "gemma4").value());
  auto tower = load_audio_tower(fixture("conformer"), config);
  EXPECT_TRUE(tower.ok()) << (tower.ok() ? "" : tower.error().display());
  return std::move(tower).value();
}

// The tower against a numpy pass that attends from each frame directly over the frames it may
// see (P = 2 back, R = 1 ahead, chunks of 4, 19 frames of which the last 3 are padding), with
// the relative-position term picked by distance: a misplaced shift or window shows here.
TEST(Gemma4AudioTower, MatchesTheNumpyReference) {
  const AudioEncoder tower = fixture_tower();
  EXPECT_EQ(tower.config.subsampling_conv_channels, (std::vector<uint64_t>{4, 2}));
  ASSERT_TRUE(tower.output_proj.has_value());
  EXPECT_EQ(tower.output_width(), 12u);
  // Clipping is optional for each projection separately: in the same layer the query projection
  // carries a range and the key projection does not. The loader has to keep that difference.
  EXPECT_TRUE(tower.layers[0].self_attn.q_proj.clip.has_value());
  EXPECT_FALSE(tower.layers[0].self_attn.k_proj.clip.has_value());
  EXPECT_TRUE(tower.layers[1].lconv1d.linear_start.clip.has_value());
  // A query block of 4 frames sees 2 back and 1 ahead, so its context is 4 + 2 + 1 = 7.
  EXPECT_EQ(tower.layers[1].self_attn.context_size, 7u);

  const auto features = fixture_floats("conformer/features.f32");
  const auto mask = fixture_floats("conformer/mask.f32");
  auto out = tower.forward(array_of(features, {1, 19, 16}), array_of(mask, {1, 19}), kCpu);
  ASSERT_TRUE(out.ok()) << out.error().display();
  // 19 frames are halved upward to 10 and then to 5, and the output projection makes each of them
  // 12 wide.
  EXPECT_EQ(out->shape(), (std::vector<int32_t>{1, 5, 12}));
  const auto got = host_floats(*out);
  const auto want = fixture_floats("conformer/expected.f32");
  EXPECT_TRUE(testkit::all_close(got, want, {.absolute = 1e-4, .relative = 1e-4}));
  // The last output frame stands on padding only.
  for (size_t i = 4 * 12; i < got.size(); ++i) EXPECT_EQ(got[i], 0.0f);
}

// Padded frames contribute nothing: whatever they hold, the real frames come out the same.
TEST(Gemma4AudioTower, PaddedFramesContributeNothing) {
  const AudioEncoder tower = fixture_tower();
  auto features = fixture_floats("conformer/features.f32");
  const auto mask = fixture_floats("conformer/mask.f32");
  const auto plain = host_floats(tower.forward(array_of(features, {1, 19, 16}), array_of(mask, {1, 19}), kCpu).value());
  // Padding begins at frame 16, so the first overwritten value is 16 * 16 = 256. The new values
  // are large and vary, and the comparison below is exact, so even a slight leak from convolution
  // or attention into the output would show.
  for (size_t i = 16 * 16; i < features.size(); ++i) features[i] = 50.0f * std::sin(static_cast<float>(i));
  const auto noisy = host_floats(tower.forward(array_of(features, {1, 19, 16}), array_of(mask, {1, 19}), kCpu).value());
  EXPECT_EQ(noisy, plain);
}

TEST(Gemma4AudioTower, FrameCountsHalveTwiceUpward) {
  const AudioEncoder tower = fixture_tower();
  // Each halving rounds up: 5 goes to 3 and then 2, and a single frame stays 1, so a clip that has
  // frames never ends up with no output.
  for (const auto& [frames, out] : {std::pair{100, 25}, std::pair{19, 5}, std::pair{4, 1}, std::pair{5, 2},
                                    std::pair{1, 1}}) {
    SCOPED_TRACE(frames);
    const std::vector<float> features(static_cast<size_t>(frames) * 16, -2.0f), mask(frames, 0.0f);
    auto encoded = tower.forward(array_of(features, {1, frames, 16}), array_of(mask, {1, frames}), kCpu);
    ASSERT_TRUE(encoded.ok()) << encoded.error().display();
    EXPECT_EQ(encoded->shape(), (std::vector<int32_t>{1, out, 12}));
  }
}

// Blocks and windows with the default attention: 25 frames make 3 query blocks of 12 (11 padded
// frames in the last) and 3 windows of 24 frames.
TEST(Gemma4AudioTower, BlocksAndContextWindows) {
  // The projections and weights are left empty because splitting into blocks and windows depends
  // only on the chunk and horizon sizes.
  const AudioAttention a = build_attention(Gemma4AudioConfig{}, {}, {}, {}, {}, mlx::Array(), mlx::Array());
  std::vector<float> frames(25);
  // Values start at 1 so that a 0 in the result can only come from padding.
  for (size_t i = 0; i < frames.size(); ++i) frames[i] = static_cast<float>(i + 1);
  const mlx::Array x = array_of(frames, {1, 25});
  const auto blocks = AudioAttention::convert_to_block(12, x, kCpu).value();
  EXPECT_EQ(blocks.shape(), (std::vector<int32_t>{1, 3, 12}));
  const auto b = host_floats(blocks);
  // The last block starts at index 24 with the final real frame, number 25; index 25 is the first
  // of its eleven zeros.
  EXPECT_EQ(b[24], 25.0f);
  EXPECT_EQ(b[25], 0.0f);
  const auto windows = a.extract_block_context(x, kCpu).value();
  EXPECT_EQ(windows.shape(), (std::vector<int32_t>{1, 3, 24}));
  const auto w = host_floats(windows);
  // Window u covers frames 12u - 12 .. 12u + 11; frames outside the clip read 0.
  for (int u = 0; u < 3; ++u) {
    for (int c = 0; c < 24; ++c) {
      const int frame = 12 * u - 12 + c;
      // Window 0 starts at frame -12, so its first twelve entries are 0. Window 2 covers frames 12
      // to 35 and holds zeros from frame 25 on.
      EXPECT_EQ(w[u * 24 + c], frame >= 0 && frame < 25 ? static_cast<float>(frame + 1) : 0.0f) << u << " " << c;
    }
  }
}

// After the shift, entry [w][c] holds the term of relative-position index c - w.
TEST(Gemma4AudioTower, RelativeShiftPlacesEachDistance) {
  // Three shapes: a mixed context, one that looks back only, and one with no context, where a
  // single position leaves values on the diagonal alone.
  for (const auto& [chunk, past, future] : {std::tuple{4, 2, 1}, std::tuple{12, 12, 0}, std::tuple{3, 0, 0}}) {
    const int32_t context = chunk + past + future, positions = past + future + 1;
    SCOPED_TRACE(context);
    std::vector<float> x(static_cast<size_t>(2) * chunk * positions);
    for (int32_t u = 0; u < 2; ++u) {
      for (int32_t w = 0; w < chunk; ++w) {
        // Each value is built from its block, row and position, and the added 1 keeps real entries
        // apart from the zeros that the shift fills in.
        for (int32_t f = 0; f < positions; ++f) x[(u * chunk + w) * positions + f] = 1000.0f * u + 10.0f * w + f + 1;
      }
    }
    const auto shifted = AudioAttention::relative_shift(array_of(x, {1, 1, 2, chunk, positions}), 1, 1, 2, chunk,
                                                        context, positions, kCpu)
                             .value();
    EXPECT_EQ(shifted.shape(), (std::vector<int32_t>{1, 1, 2, chunk, context}));
    const auto y = host_floats(shifted);
    for (int32_t u = 0; u < 2; ++u) {
      for (int32_t w = 0; w < chunk; ++w) {
        for (int32_t c = 0; c < context; ++c) {
          // Row w is moved right by w places. With chunk 4 and four positions in a context of 7,
          // row 0 fills columns 0 to 3 and row 3 fills columns 3 to 6; the other columns stay 0.
          const int32_t f = c - w;
          const float want = f >= 0 && f < positions ? 1000.0f * u + 10.0f * w + f + 1 : 0.0f;
          ASSERT_EQ(y[(u * chunk + w) * context + c], want) << u << " " << w << " " << c;
        }
      }
    }
  }
}

TEST(Gemma4AudioTower, AttentionConstants) {
  const AudioAttention a = build_attention(Gemma4AudioConfig{}, {}, {}, {}, {}, mlx::Array(), mlx::Array());
  EXPECT_EQ(a.head_dim, 128u);
  EXPECT_EQ(a.num_heads, 8u);
  EXPECT_FLOAT_EQ(a.q_scale, 0.12751743f);
  // Compared bit by bit, so a change in the precision or order of the computation shows even when
  // the value looks the same in print.
  EXPECT_EQ(std::bit_cast<uint32_t>(a.k_scale), 0x3FF2836Fu);
  EXPECT_EQ(a.max_past_horizon, 12u);
  EXPECT_EQ(a.max_future_horizon, 0u);
  EXPECT_EQ(a.context_size, 24u);
  // One entry for every two of the 8 * 128 = 1024 channels, falling from 1 at the first entry to
  // 1e-4 at the last.
  ASSERT_EQ(a.inv_timescales.size(), 512u);
  EXPECT_EQ(a.inv_timescales[0], 1.0);
  EXPECT_NEAR(a.inv_timescales[511], 1e-4, 1e-12);

  Gemma4AudioConfig no_past;
  // With nothing allowed to the left, the past horizon must be 0 and the context shrinks to the 12
  // frames of the block itself.
  no_past.attention_context_left = 0;
  const AudioAttention b = build_attention(no_past, {}, {}, {}, {}, mlx::Array(), mlx::Array());
  EXPECT_EQ(b.max_past_horizon, 0u);
  EXPECT_EQ(b.context_size, 12u);
}

}  // namespace
}  // namespace tessel::models::gemma4::audio
