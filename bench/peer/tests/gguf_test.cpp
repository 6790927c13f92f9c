// The GGUF files read back through ggml's own reader, and their Q4_0 blocks against ggml's own
// quantizer: what llama.cpp loads is what was meant.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "common/half.h"
#include "ggml.h"
#include "gguf.h"
#include "gguf_writer.h"
#include "peer_model.h"
#include "testkit/model_folder.h"
#include "testkit/temp_dir.h"

namespace {

using peer::gguf::Type;

// Encodes x as a single row starting at 0, without importance weights (the nullptr). The 18 bytes
// a block are spelled out, not taken from the writer's constants, so a wrong constant there shows
// up as a difference in length.
std::vector<uint8_t> ggml_q4_0(const std::vector<float>& x) {
  std::vector<uint8_t> out(x.size() / 32 * 18);
  ggml_quantize_chunk(GGML_TYPE_Q4_0, x.data(), out.data(), 0, 1, int64_t(x.size()), nullptr);
  return out;
}

// A block here is 20 bytes: two for the scale, two for the offset and 16 for the codes.
std::vector<uint8_t> ggml_q4_1(const std::vector<float>& x) {
  std::vector<uint8_t> out(x.size() / 32 * 20);
  ggml_quantize_chunk(GGML_TYPE_Q4_1, x.data(), out.data(), 0, 1, int64_t(x.size()), nullptr);
  return out;
}

// A block here is 34 bytes: two for the scale and one for each of 32 codes.
std::vector<uint8_t> ggml_q8_0(const std::vector<float>& x) {
  std::vector<uint8_t> out(x.size() / 32 * 34);
  ggml_quantize_chunk(GGML_TYPE_Q8_0, x.data(), out.data(), 0, 1, int64_t(x.size()), nullptr);
  return out;
}

// For the block types x must hold a multiple of 32 values, because row_bytes rounds down to whole
// blocks. The result has the same form as the ggml helpers', so one comparison covers both length
// and bytes.
std::vector<uint8_t> ours(Type type, const std::vector<float>& x) {
  std::vector<uint8_t> out(peer::gguf::row_bytes(type, int64_t(x.size())));
  peer::gguf::encode_row(type, x, out.data());
  return out;
}

// Bytes are compared, not decoded values, so scale rounding, code rounding and nibble order must
// all agree with ggml.
TEST(Q4Blocks, MatchGgmlsQuantizer) {
  // 64 values make two blocks, which also checks that the encoders step on correctly from one
  // block to the next.
  auto ramp = [](float from, float step) {
    std::vector<float> v(64);
    for (size_t i = 0; i < v.size(); ++i) v[i] = from + step * float(i);
    return v;
  };
  std::vector<float> random(256);
  // A fixed seed and unsigned wraparound give the same values on every run.
  uint32_t s = 12345;
  for (auto& v : random) {
    s = s * 1664525u + 1013904223u;
    // The top 24 bits of s fit a float exactly and become a fraction in [0, 1), which is then
    // moved to the range from -0.1 to 0.1.
    v = (float(s >> 8) / float(1 << 24) - 0.5f) * 0.2f;
  }
  struct Case {
    const char* name;
    std::vector<float> x;
  };
  // Each case aims at an edge. Zeros take the branch where the scale is 0. The first block of the
  // half-step ramp has d = 1, so -7.5 falls midway between codes 0 and 1 and must go to 1. The
  // spike at 17 lands in the high half of a byte while its neighbours all collapse to code 8 in
  // Q4_0. For the tiny values the Q8_0 scale of the first block, about 8e-9, becomes 0 as an f16,
  // though the codes still come from the unrounded scale.
  const Case cases[] = {
      {"zeros", std::vector<float>(32, 0.0f)},
      {"rising ramp (largest magnitude positive)", ramp(-1.0f, 0.05f)},
      {"falling ramp (largest magnitude negative)", ramp(1.0f, -0.05f)},
      {"codes on the half steps", ramp(-8.0f, 0.5f)},
      {"one spike", [] { std::vector<float> v(32, 1e-3f); v[17] = -3.0f; return v; }()},
      {"tiny values (scale below f16's normal range)", ramp(-1e-6f, 3e-8f)},
      {"random", random},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ours(Type::Q4_0, c.x), ggml_q4_0(c.x)) << c.name;
    EXPECT_EQ(ours(Type::Q4_1, c.x), ggml_q4_1(c.x)) << c.name;
    EXPECT_EQ(ours(Type::Q8_0, c.x), ggml_q8_0(c.x)) << c.name;
  }
}

// Owns a file opened by ggml's reader: meta holds the keys and tensor descriptions, data the
// tensors themselves. When the file does not load meta stays null, so tests assert on it before
// calling anything else.
struct Gguf {
  gguf_context* meta = nullptr;
  ggml_context* data = nullptr;
  explicit Gguf(const std::filesystem::path& file) {
    // With no_alloc false the reader also loads the tensor bytes, which the tests compare through
    // t->data.
    meta = gguf_init_from_file(file.c_str(), {.no_alloc = false, .ctx = &data});
  }
  ~Gguf() {
    if (meta) gguf_free(meta);
    if (data) ggml_free(data);
  }
  // The key must be present and stored with exactly this type; ggml does not convert between value
  // types.
  uint32_t u32(const char* key) const { return gguf_get_val_u32(meta, gguf_find_key(meta, key)); }
  std::string str(const char* key) const { return gguf_get_val_str(meta, gguf_find_key(meta, key)); }
};

// tied means the folder has no head of its own, so the file must have no output.weight. type is
// what the matrices are encoded in; norms stay F32 whatever it is.
struct FolderCase {
  const char* name;
  testkit::ModelFamily family;
  bool tied;
  Type type;
};

TEST(PeerModel, FoldersBecomeLlamaFilesOfTheSameWeights) {
  const FolderCase cases[] = {
      {"qwen3 f16", testkit::ModelFamily::Qwen3, true, Type::F16},
      {"qwen3 q4_0 with its own head", testkit::ModelFamily::Qwen3, false, Type::Q4_0},
      {"gemma3 q4_0", testkit::ModelFamily::Gemma3, true, Type::Q4_0},
      {"gemma3 f16", testkit::ModelFamily::Gemma3, true, Type::F16},
      {"qwen3 q4_1 with its own head", testkit::ModelFamily::Qwen3, false, Type::Q4_1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::TempDir dir;
    testkit::ModelFolderRecipe recipe;
    recipe.family = c.family;
    recipe.tie_word_embeddings = c.tied;
    recipe.shape.head_dim = 32;  // q out 128, hidden 64: widths differ, as in the real shapes
    // With two shards, tensors have to be found across more than one file.
    recipe.shards = 2;
    const testkit::ModelFolder folder = testkit::write_model_folder(dir.path() / "model", recipe);
    const bool gemma = c.family == testkit::ModelFamily::Gemma3;
    const std::string p = gemma ? "language_model.model." : "model.";

    peer::write_llama_gguf(folder.dir, dir.path() / "model.gguf", c.type);
    Gguf file(dir.path() / "model.gguf");
    ASSERT_NE(file.meta, nullptr);
    EXPECT_EQ(file.str("general.architecture"), "llama");
    EXPECT_EQ(file.str("tokenizer.ggml.model"), "none");
    EXPECT_EQ(file.u32("llama.block_count"), recipe.shape.num_layers);
    EXPECT_EQ(file.u32("llama.embedding_length"), recipe.shape.hidden_size);
    // This must come from the config's head_dim: dividing the hidden size 64 by the 4 heads would
    // give 16.
    EXPECT_EQ(file.u32("llama.attention.key_length"), 32u);
    EXPECT_EQ(file.u32("llama.attention.head_count_kv"), recipe.shape.num_kv_heads);
    EXPECT_EQ(file.u32("llama.vocab_size"), recipe.shape.vocab_size);
    // The 2 are the embedding and the final norm; the 9 per layer are two norms, four attention
    // matrices and three MLP matrices. Two layers thus give 20 tensors, or 21 with a separate
    // head. A q/k norm or extra Gemma norm slipping into the file would break the count.
    EXPECT_EQ(gguf_get_n_tensors(file.meta), int64_t(2 + 9 * recipe.shape.num_layers + (c.tied ? 0 : 1)));

    // A failed ASSERT leaves only this lambda, so the remaining matrices are still checked.
    auto expect_matrix = [&](const char* gguf_name, const std::string& name) {
      SCOPED_TRACE(gguf_name);
      const testkit::BuiltTensor* source = folder.find(name);
      ggml_tensor* t = ggml_get_tensor(file.data, gguf_name);
      ASSERT_NE(source, nullptr);
      ASSERT_NE(t, nullptr);
      const int64_t rows = int64_t(source->shape[0]), cols = int64_t(source->shape[1]);
      // ggml lists the innermost size first, the reverse of the folder's shape.
      EXPECT_EQ(t->ne[0], cols);
      EXPECT_EQ(t->ne[1], rows);
      ASSERT_EQ(t->type, c.type == Type::F16 ? GGML_TYPE_F16 : c.type == Type::Q4_1 ? GGML_TYPE_Q4_1 : GGML_TYPE_Q4_0);
      std::vector<uint8_t> expected;
      // The expected bytes are built row by row because the writer starts new blocks at each row.
      for (int64_t r = 0; r < rows; ++r) {
        std::vector<float> row(source->values.begin() + r * cols, source->values.begin() + (r + 1) * cols);
        std::vector<uint8_t> bytes;
        if (c.type == Type::Q4_0) {
          bytes = ggml_q4_0(row);
        } else if (c.type == Type::Q4_1) {
          bytes = ggml_q4_1(row);
        } else {
          for (float v : row) {
            const uint16_t h = common::f32_to_f16(v);
            bytes.insert(bytes.end(), {uint8_t(h & 0xff), uint8_t(h >> 8)});
          }
        }
        expected.insert(expected.end(), bytes.begin(), bytes.end());
      }
      // The sizes must match before memcmp, which would otherwise read past the shorter buffer.
      ASSERT_EQ(ggml_nbytes(t), expected.size());
      EXPECT_EQ(std::memcmp(t->data, expected.data(), expected.size()), 0);
    };
    expect_matrix("token_embd.weight", p + "embed_tokens.weight");
    expect_matrix("blk.0.attn_q.weight", p + "layers.0.self_attn.q_proj.weight");
    expect_matrix("blk.1.attn_output.weight", p + "layers.1.self_attn.o_proj.weight");
    expect_matrix("blk.1.ffn_down.weight", p + "layers.1.mlp.down_proj.weight");
    if (!c.tied) expect_matrix("output.weight", "lm_head.weight");

    // The norm ahead of the MLP has a different name in each family; taking Gemma's
    // post_attention_layernorm would compare the wrong weights.
    const testkit::BuiltTensor* norm = folder.find(p + (gemma ? "layers.1.pre_feedforward_layernorm.weight"
                                                                : "layers.1.post_attention_layernorm.weight"));
    ggml_tensor* t = ggml_get_tensor(file.data, "blk.1.ffn_norm.weight");
    ASSERT_NE(t, nullptr);
    ASSERT_EQ(t->type, GGML_TYPE_F32);
    // Exact equality is fair here, as the writer makes the same single float addition. Gemma's
    // stored weight w scales by 1 + w, so a stored 0.25 must appear as 1.25.
    for (size_t i = 0; i < norm->values.size(); ++i)
      EXPECT_EQ(static_cast<const float*>(t->data)[i], norm->values[i] + (gemma ? 1.0f : 0.0f)) << i;
  }
}

// A Qwen2 folder is the llama architecture itself: its q and k rows (and biases) go over to
// llama.cpp's adjacent-pair rotary layout, its tokenizer goes into the file, Q8_0 blocks are
// ggml's own.
TEST(PeerModel, AQwen2FolderKeepsItsOutputsAndTokenizer) {
  testkit::TempDir dir;
  testkit::ModelFolderRecipe recipe;
  recipe.family = testkit::ModelFamily::Qwen2;
  recipe.tokenizer = true;
  recipe.shape.hidden_size = 64;
  recipe.shape.num_heads = 4;  // head size 16
  const testkit::ModelFolder folder = testkit::write_model_folder(dir.path() / "model", recipe);
  peer::write_llama_gguf(folder.dir, dir.path() / "model.gguf", Type::Q8_0);
  Gguf file(dir.path() / "model.gguf");
  ASSERT_NE(file.meta, nullptr);
  EXPECT_EQ(file.str("tokenizer.ggml.model"), "gpt2");
  const int64_t tokens = gguf_find_key(file.meta, "tokenizer.ggml.tokens");
  ASSERT_GE(tokens, 0);
  // The list covers the whole vocab_size, since ids the tokenizer does not name are filled with
  // padding tokens.
  ASSERT_EQ(gguf_get_arr_n(file.meta, tokens), size_t(recipe.shape.vocab_size));
  // The byte-level tokenizer testkit writes: byte b is token b; the last three ids are specials.
  EXPECT_EQ(std::string(gguf_get_arr_str(file.meta, tokens, 65)), "A");
  EXPECT_EQ(std::string(gguf_get_arr_str(file.meta, tokens, recipe.shape.vocab_size - 1)), "<|im_end|>");
  const int64_t types = gguf_find_key(file.meta, "tokenizer.ggml.token_type");
  ASSERT_GE(types, 0);
  // 3 is the type the converter gives an added token marked special; an added token without that
  // mark would get 4.
  EXPECT_EQ(static_cast<const int32_t*>(gguf_get_arr_data(file.meta, types))[recipe.shape.vocab_size - 1], 3);

  const uint64_t head_dim = 16;
  auto expect_rows = [&](const char* gguf_name, const std::string& name, bool rotary) {
    SCOPED_TRACE(gguf_name);
    const testkit::BuiltTensor* source = folder.find(name);
    ggml_tensor* t = ggml_get_tensor(file.data, gguf_name);
    ASSERT_NE(source, nullptr);
    ASSERT_NE(t, nullptr);
    ASSERT_EQ(t->type, GGML_TYPE_Q8_0);
    const uint64_t rows = source->shape[0], cols = source->shape[1];
    for (uint64_t r = 0; r < rows; ++r) {
      // Row 2i + j of a head in the file is row j * head_dim / 2 + i of the folder's head.
      const uint64_t within = r % head_dim;
      // Row 5 of the first head comes from row 0 + 8 + 2 = 10: odd rows read the head's second
      // half, even rows its first.
      const uint64_t from = rotary ? r - within + (within % 2) * (head_dim / 2) + within / 2 : r;
      std::vector<float> row(source->values.begin() + from * cols, source->values.begin() + (from + 1) * cols);
      const std::vector<uint8_t> expected = ggml_q8_0(row);
      // Each encoded row has the same length, so row r starts at r times that length.
      ASSERT_EQ(std::memcmp(static_cast<const uint8_t*>(t->data) + r * expected.size(), expected.data(), expected.size()), 0)
          << "row " << r;
    }
  };
  expect_rows("blk.0.attn_q.weight", "model.layers.0.self_attn.q_proj.weight", true);
  expect_rows("blk.1.attn_k.weight", "model.layers.1.self_attn.k_proj.weight", true);
  // The value projection takes no part in the rotary embedding, so its rows must keep their order.
  expect_rows("blk.1.attn_v.weight", "model.layers.1.self_attn.v_proj.weight", false);

  const testkit::BuiltTensor* bias = folder.find("model.layers.0.self_attn.q_proj.bias");
  ggml_tensor* t = ggml_get_tensor(file.data, "blk.0.attn_q.bias");
  ASSERT_NE(bias, nullptr);
  ASSERT_NE(t, nullptr);
  ASSERT_EQ(t->type, GGML_TYPE_F32);
  const float* got = static_cast<const float*>(t->data);
  // These three indices pin the layout down: 1 is the second half of pair 0, 2 the first half of
  // pair 1, and 19 comes from 16 + 8 + 1 = 25, which shows that reordering stays inside its own
  // head.
  EXPECT_EQ(got[1], bias->values[head_dim / 2]);
  EXPECT_EQ(got[2], bias->values[1]);
  EXPECT_EQ(got[head_dim + 3], bias->values[head_dim + head_dim / 2 + 1]);
}

// The three folders fail at different stages: the absent one when its config is parsed, the Laguna
// one at the model_type lookup, and the quantized one only when a matrix is fetched. All of these
// come before the output file is opened.
TEST(PeerModel, RefusesWhatItCannotConvert) {
  testkit::TempDir dir;
  testkit::ModelFolderRecipe quantized;
  quantized.quant = testkit::AffineSettings{4, 32};
  testkit::write_model_folder(dir.path() / "quantized", quantized);
  testkit::ModelFolderRecipe laguna;
  laguna.family = testkit::ModelFamily::Laguna;
  testkit::write_model_folder(dir.path() / "laguna", laguna);
  struct Case {
    const char* folder;
    const char* message;
  };
  for (const Case& c : {Case{"quantized", "not a float tensor"}, Case{"laguna", "is not one of qwen3, gemma3, qwen2, llama"},
                        Case{"absent", "config.json does not read"}}) {
    // Only std::runtime_error is caught, so an exception of an unrelated type fails the test too.
    // The message is matched by a fragment because it begins with the temporary folder's path.
    try {
      peer::write_llama_gguf(dir.path() / c.folder, dir.path() / "out.gguf", Type::Q4_0);
      ADD_FAILURE() << c.folder << " was converted";
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
  }
}

}  // namespace
