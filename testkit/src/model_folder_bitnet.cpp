// BitNet folders: ternary projections, RMS sub-norms inside attention and MLP, a tied head.

#include <cmath>
#include <cstring>
#include <stdexcept>

#include "common/half.h"
#include "model_folder_plan.h"
#include "testkit/safetensors_writer.h"

namespace testkit::detail {

// Plans and describes a model with ternary projections and packs those matrices four weights to a
// byte. The plan gives their unpacked shapes and an empty suffix, because add_ternary appends both
// ".weight" and ".weight_scale" to the stem. As add_ternary demands a multiple of four output
// rows, the query and key/value widths, hidden_size and intermediate_size must all be multiples of
// four.
std::vector<PlannedTensor> plan_bitnet(const ModelFolderRecipe& recipe) {
  const ModelShape& s = recipe.shape;
  const uint64_t head_dim = s.hidden_size / s.num_heads;
  const uint64_t q_out = s.num_heads * head_dim;
  const uint64_t kv_out = s.num_kv_heads * head_dim;
  std::vector<PlannedTensor> out;
  out.push_back({"model.embed_tokens", ".weight", Role::Embedding, {s.vocab_size, s.hidden_size}});
  for (uint32_t i = 0; i < s.num_layers; ++i) {
    const std::string layer = "model.layers." + std::to_string(i);
    const std::string attn = layer + ".self_attn";
    const std::string mlp = layer + ".mlp";
    out.push_back({layer + ".input_layernorm", ".weight", Role::Norm, {s.hidden_size}});
    out.push_back({attn + ".q_proj", "", Role::Ternary, {q_out, s.hidden_size}});
    out.push_back({attn + ".k_proj", "", Role::Ternary, {kv_out, s.hidden_size}});
    out.push_back({attn + ".v_proj", "", Role::Ternary, {kv_out, s.hidden_size}});
    out.push_back({attn + ".attn_sub_norm", ".weight", Role::Norm, {q_out}});
    out.push_back({attn + ".o_proj", "", Role::Ternary, {s.hidden_size, q_out}});
    out.push_back({layer + ".post_attention_layernorm", ".weight", Role::Norm, {s.hidden_size}});
    out.push_back({mlp + ".gate_proj", "", Role::Ternary, {s.intermediate_size, s.hidden_size}});
    out.push_back({mlp + ".up_proj", "", Role::Ternary, {s.intermediate_size, s.hidden_size}});
    out.push_back({mlp + ".ffn_sub_norm", ".weight", Role::Norm, {s.intermediate_size}});
    out.push_back({mlp + ".down_proj", "", Role::Ternary, {s.hidden_size, s.intermediate_size}});
  }
  out.push_back({"model.norm", ".weight", Role::Norm, {s.hidden_size}});
  return out;
}

Json config_bitnet(const ModelFolderRecipe& recipe) {
  const ModelShape& s = recipe.shape;
  Json c = Json::object();
  c["architectures"] = Json::array({"BitNetForCausalLM"});
  c["model_type"] = "bitnet";
  c["hidden_size"] = s.hidden_size;
  c["num_hidden_layers"] = s.num_layers;
  c["intermediate_size"] = s.intermediate_size;
  c["num_attention_heads"] = s.num_heads;
  c["num_key_value_heads"] = s.num_kv_heads;
  c["vocab_size"] = s.vocab_size;
  c["max_position_embeddings"] = s.max_position_embeddings;
  // A minimal config drops the key only when the embeddings are tied, so here a missing key stands
  // for true. config_laguna has it the other way round.
  if (!recipe.minimal_config || !recipe.tie_word_embeddings)
    c["tie_word_embeddings"] = recipe.tie_word_embeddings;
  if (!recipe.minimal_config) {
    c["rms_norm_eps"] = 1e-5;
    c["rope_theta"] = 500000.0;
    c["hidden_act"] = "relu2";
    // Ids count back from the end of the vocabulary: a size of 1000 gives 997 here and 999 below.
    c["bos_token_id"] = s.vocab_size - 3;
    c["eos_token_id"] = s.vocab_size - 1;
    c["torch_dtype"] = torch_dtype(recipe.dtype);
  }
  return c;
}

// Expects a two-dimensional shape and takes one random draw per weight, in the order of the loops.
// Reordering them changes the data made for a given seed.
void add_ternary(std::vector<BuiltTensor>& out, const PlannedTensor& t, Random& random, WeightDtype dtype) {
  const size_t rows = t.shape[0], cols = t.shape[1];
  // Each byte holds one weight from each of four rows, so a remainder would have no place in the
  // packed matrix.
  if (rows % 4 != 0)
    throw std::invalid_argument("add_ternary: " + t.stem + " needs a multiple of 4 output rows");
  const size_t packed_rows = rows / 4;
  std::vector<float> stored_scale;
  // The scale goes through the storage dtype first, and the expected values are built from what
  // came back, so they agree with the scale a reader will load. With 256 columns it is 1 / 16 =
  // 0.0625.
  const std::string scale_bytes =
      encode_floats({1.0f / std::sqrt(static_cast<float>(cols))}, dtype, &stored_scale);
  const float scale = stored_scale[0];
  // Indexed by the two-bit code, whose meaning is (code - 1) * scale. Each product is also rounded
  // to bf16, so the expected values carry that precision whatever dtype holds the scale.
  const float values_of[4] = {common::bf16_to_f32(common::f32_to_bf16(-scale)), 0.0f,
                              common::bf16_to_f32(common::f32_to_bf16(scale)),
                              common::bf16_to_f32(common::f32_to_bf16(2.0f * scale))};
  std::string packed(packed_rows * cols, '\0');
  std::vector<float> values(rows * cols);
  for (size_t r = 0; r < packed_rows; ++r) {
    for (size_t c = 0; c < cols; ++c) {
      uint8_t byte = 0;
      for (size_t k = 0; k < 4; ++k) {
        // Mostly -1, 0 and +1; one code in ten is the +2 that the packing also carries.
        const uint64_t draw = random.next() % 10;
        const uint8_t code = draw < 3 ? 0 : draw < 6 ? 1 : draw < 9 ? 2 : 3;
        // The first code takes the lowest two bits: codes 2, 0, 1, 3 give 2 + 0 + 16 + 192 = 210.
        byte = static_cast<uint8_t>(byte | (code << (2 * k)));
        // The four weights of a byte lie packed_rows apart, not in adjacent rows. With 8 rows
        // packed_rows is 2, and a byte in packed row 1 holds rows 1, 3, 5 and 7.
        values[(k * packed_rows + r) * cols + c] = values_of[code];
      }
      packed[r * cols + c] = static_cast<char>(byte);
    }
  }
  // The shape is that of the packed bytes, while the values are unpacked, so there are four times
  // as many values as the shape suggests.
  out.push_back({t.stem + ".weight", "U8", {packed_rows, cols}, std::move(packed), std::move(values), {}});
  out.push_back({t.stem + ".weight_scale", dtype_name(dtype), {1}, scale_bytes, stored_scale, {}});
}

}  // namespace testkit::detail
