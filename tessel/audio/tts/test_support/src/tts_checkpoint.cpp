/*
 * Fills in-memory maps of named weight tensors for a small talker and a small codec, and saves
 * such a map as one safetensors file. The two builders take their sizes from a shape struct and
 * hand names and extents to add_f32 or add_quant_linear, which draw the numbers and store the
 * bytes. Values follow from the caller's seed and the tensor's name, not from the order of the
 * calls, so a tensor can be added without changing the others. The talker's config JSON comes from
 * the same struct as its tensors, and both must be built from equal shapes to agree.
 */
#include "tessel/audio/tts_test_support/tts_checkpoint.h"

#include <random>

#include <nlohmann/json.hpp>

#include "testkit/affine_quant.h"

namespace tessel::audio::tts_test_support {
namespace {

// The generator is local, so the result depends on the arguments alone and not on earlier draws.
std::vector<float> random_values(size_t n, uint32_t seed, float scale) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> normal(0.0f, scale);
  std::vector<float> v(n);
  for (float& x : v) x = normal(rng);
  return v;
}

// The product starts at 1, so an empty shape counts as one element, while an extent of 0 gives 0.
size_t count(const std::vector<uint64_t>& shape) {
  size_t n = 1;
  for (uint64_t s : shape) n *= size_t(s);
  return n;
}

// Seeds that differ per tensor without the caller counting them.
uint32_t mix(uint32_t seed, const std::string& name) { return seed * 2654435761u ^ uint32_t(std::hash<std::string>{}(name)); }

// The projections' inner width is heads * head_dim, which need not equal hidden. Since
// add_quant_linear packs its input side in groups of 64, hidden, heads * head_dim and mlp must be
// multiples of 64.
void add_layer(TensorMap& t, const std::string& l, uint64_t hidden, uint64_t heads, uint64_t kv_heads,
               uint64_t head_dim, uint64_t mlp, uint32_t seed) {
  add_quant_linear(t, l + ".self_attn.q_proj", heads * head_dim, hidden, seed);
  // Keys and values have kv_heads rows of heads, so they may be narrower than the queries: with 16
  // heads, 8 kv_heads and a head_dim of 128 they get 1024 rows against 2048.
  add_quant_linear(t, l + ".self_attn.k_proj", kv_heads * head_dim, hidden, seed);
  add_quant_linear(t, l + ".self_attn.v_proj", kv_heads * head_dim, hidden, seed);
  add_quant_linear(t, l + ".self_attn.o_proj", hidden, heads * head_dim, seed);
  // One head wide, not one projection wide: the heads share these weights.
  add_f32(t, l + ".self_attn.q_norm.weight", {head_dim}, seed);
  add_f32(t, l + ".self_attn.k_norm.weight", {head_dim}, seed);
  add_quant_linear(t, l + ".mlp.gate_proj", mlp, hidden, seed);
  add_quant_linear(t, l + ".mlp.up_proj", mlp, hidden, seed);
  add_quant_linear(t, l + ".mlp.down_proj", hidden, mlp, seed);
  add_f32(t, l + ".input_layernorm.weight", {hidden}, seed);
  add_f32(t, l + ".post_attention_layernorm.weight", {hidden}, seed);
}

void add_snake(TensorMap& t, const std::string& prefix, uint64_t channels, uint32_t seed) {
  add_f32(t, prefix + ".alpha", {channels}, seed);
  add_f32(t, prefix + ".beta", {channels}, seed);
}

}  // namespace

void add_f32(TensorMap& tensors, const std::string& name, std::vector<uint64_t> shape, uint32_t seed,
             std::vector<float> values) {
  // Empty values ask for random ones; given values are stored as they come, so their number must
  // match the shape. The count has to be taken here, before the shape is moved into the entry.
  if (values.empty()) values = random_values(count(shape), mix(seed, name), 0.5f);
  tensors[name] = testkit::SafetensorsEntry{name, "F32", std::move(shape), testkit::bytes_of(values)};
}

// Quantizes an [out, in] matrix to 8 bits in groups of 64. Four weights share a U32 and a group
// shares one scale and one bias, so in = 128 gives rows of 32 words, 2 scales and 2 biases. in
// must be a multiple of 64, or the divisions below round down and the shapes no longer describe
// the bytes.
void add_quant_linear(TensorMap& tensors, const std::string& prefix, uint64_t out, uint64_t in, uint32_t seed) {
  const std::vector<float> w = random_values(size_t(out * in), mix(seed, prefix), 0.1f);
  const testkit::AffineQuantized q = testkit::quantize_affine(w, size_t(out), size_t(in), 8, 64);
  const std::string weight = prefix + ".weight", scales = prefix + ".scales", biases = prefix + ".biases";
  tensors[weight] = testkit::SafetensorsEntry{weight, "U32", {out, in / 4}, testkit::bytes_of(q.packed)};
  tensors[scales] = testkit::SafetensorsEntry{scales, "F32", {out, in / 64}, testkit::bytes_of(q.scales)};
  tensors[biases] = testkit::SafetensorsEntry{biases, "F32", {out, in / 64}, testkit::bytes_of(q.biases)};
}

std::string talker_config_json(const TinyTalkerShape& s) {
  // The 16 code groups are fixed here and must match talker_tensors, which makes one talker codec
  // embedding plus 15 predictor tables.
  nlohmann::ordered_json talker = {{"hidden_size", s.hidden},
                                   {"num_attention_heads", s.heads},
                                   {"num_key_value_heads", s.kv_heads},
                                   {"num_hidden_layers", s.layers},
                                   {"num_code_groups", 16},
                                   {"codec_bos_id", 2149},
                                   {"codec_eos_token_id", s.codec_eos},
                                   {"head_dim", s.head_dim},
                                   {"vocab_size", s.codec_vocab},
                                   {"code_predictor_hidden_size", s.predictor_hidden},
                                   {"code_predictor_num_hidden_layers", s.predictor_layers}};
  nlohmann::ordered_json doc = {{"model_type", "qwen3_tts"}, {"talker_config", talker}};
  return doc.dump();
}

TensorMap talker_tensors(const TinyTalkerShape& s, uint32_t seed) {
  TensorMap t;
  add_f32(t, "talker.model.text_embedding.weight", {s.text_vocab, s.hidden}, seed);
  add_f32(t, "talker.model.codec_embedding.weight", {s.codec_vocab, s.hidden}, seed);
  add_quant_linear(t, "talker.text_projection.linear_fc1", s.hidden, s.hidden, seed);
  add_quant_linear(t, "talker.text_projection.linear_fc2", s.hidden, s.hidden, seed);
  for (uint64_t i = 0; i < s.layers; ++i)
    add_layer(t, "talker.model.layers." + std::to_string(i), s.hidden, s.heads, s.kv_heads, s.head_dim, s.mlp, seed);
  add_f32(t, "talker.model.norm.weight", {s.hidden}, seed);
  add_quant_linear(t, "talker.codec_head", s.codec_vocab, s.hidden, seed);
  const std::string p = "talker.code_predictor";
  // Rows are as wide as the talker's hidden size, not the predictor's; small_to_mtp_projection
  // below maps the one width to the other.
  for (int i = 0; i < 15; ++i)
    add_f32(t, p + ".model.codec_embedding." + std::to_string(i) + ".weight", {s.predictor_vocab, s.hidden}, seed);
  add_quant_linear(t, p + ".small_to_mtp_projection", s.predictor_hidden, s.hidden, seed);
  // The predictor's 16 heads, 8 kv_heads and head_dim of 128 are constants, absent from the config
  // JSON, so q_proj has 2048 rows even for a tiny predictor_hidden.
  for (uint64_t i = 0; i < s.predictor_layers; ++i)
    add_layer(t, p + ".model.layers." + std::to_string(i), s.predictor_hidden, 16, 8, 128, s.predictor_mlp, seed);
  add_f32(t, p + ".model.norm.weight", {s.predictor_hidden}, seed);
  for (int i = 0; i < 15; ++i)
    add_quant_linear(t, p + ".lm_head." + std::to_string(i), s.predictor_vocab, s.predictor_hidden, seed);
  return t;
}

// Convolution weights are stored as [out, in / groups, kernel], whereas the decoder blocks take
// the kernel in the middle. A loader has to permute them.
TensorMap codec_tensors(const TinyCodecShape& s, uint32_t seed) {
  TensorMap t;
  const std::string q = "decoder.quantizer.";
  add_f32(t, q + "rvq_first.output_proj.weight", {s.channels, s.codebook_dim, 1}, seed);
  auto codebook = [&](const std::string& prefix) {
    add_f32(t, prefix + "._codebook.embedding_sum", {s.entries, s.codebook_dim}, seed);
    // A table entry is its embedding_sum divided by its usage, so a constant 2 halves the sums.
    // Random usages could fall near or below zero and blow the entries up.
    std::vector<float> usage(size_t(s.entries), 2.0f);
    add_f32(t, prefix + "._codebook.cluster_usage", {s.entries}, seed, usage);
  };
  codebook(q + "rvq_first.vq.layers.0");
  add_f32(t, q + "rvq_rest.output_proj.weight", {s.channels, s.codebook_dim, 1}, seed);
  for (uint64_t i = 0; i < s.rest_codebooks; ++i) codebook(q + "rvq_rest.vq.layers." + std::to_string(i));
  add_f32(t, "decoder.pre_conv.conv.weight", {s.channels, s.channels, 3}, seed);
  const std::string pt = "decoder.pre_transformer.";
  add_f32(t, pt + "input_proj.weight", {s.hidden, s.channels}, seed);
  add_f32(t, pt + "output_proj.weight", {s.channels, s.hidden}, seed);
  add_f32(t, pt + "norm.weight", {s.hidden}, seed);
  for (int i = 0; i < 8; ++i) {
    const std::string l = pt + "layers." + std::to_string(i);
    add_f32(t, l + ".input_layernorm.weight", {s.hidden}, seed);
    add_f32(t, l + ".post_attention_layernorm.weight", {s.hidden}, seed);
    add_f32(t, l + ".self_attn.q_proj.weight", {s.q_rows, s.hidden}, seed);
    add_f32(t, l + ".self_attn.k_proj.weight", {s.q_rows, s.hidden}, seed);
    add_f32(t, l + ".self_attn.v_proj.weight", {s.q_rows, s.hidden}, seed);
    add_f32(t, l + ".self_attn.o_proj.weight", {s.hidden, s.q_rows}, seed);
    add_f32(t, l + ".mlp.gate_proj.weight", {2 * s.hidden, s.hidden}, seed);
    add_f32(t, l + ".mlp.up_proj.weight", {2 * s.hidden, s.hidden}, seed);
    add_f32(t, l + ".mlp.down_proj.weight", {s.hidden, 2 * s.hidden}, seed);
    add_f32(t, l + ".self_attn_layer_scale.scale", {s.hidden}, seed);
    add_f32(t, l + ".mlp_layer_scale.scale", {s.hidden}, seed);
  }
  for (int i = 0; i < 2; ++i) {
    const std::string u = "decoder.upsample." + std::to_string(i);
    add_f32(t, u + ".0.conv.weight", {s.channels, s.channels, s.upsample_kernel}, seed);
    // The middle extent of 1 makes this depthwise: one filter of 7 taps per channel.
    add_f32(t, u + ".1.dwconv.conv.weight", {s.channels, 1, 7}, seed);
    add_f32(t, u + ".1.norm.weight", {s.channels}, seed);
    add_f32(t, u + ".1.norm.bias", {s.channels}, seed);
    add_f32(t, u + ".1.pwconv1.weight", {4 * s.channels, s.channels}, seed);
    add_f32(t, u + ".1.pwconv1.bias", {4 * s.channels}, seed);
    add_f32(t, u + ".1.pwconv2.weight", {s.channels, 4 * s.channels}, seed);
    add_f32(t, u + ".1.pwconv2.bias", {s.channels}, seed);
    add_f32(t, u + ".1.gamma", {s.channels}, seed);
  }
  add_f32(t, "decoder.decoder.0.conv.weight", {s.decoder_channels, s.channels, 7}, seed);
  // Upsampling factors of the four groups, 480 in total; the kernels below are twice as long.
  const uint64_t rates[] = {8, 5, 4, 3};
  uint64_t in = s.decoder_channels;
  for (int g = 0; g < 4; ++g) {
    // Channels halve per group but stop at 2: 8 gives 4, 2, 2, 2. Without the floor a small width
    // would reach 0 and leave empty tensors.
    const uint64_t out = std::max<uint64_t>(in / 2, 2);
    const std::string d = "decoder.decoder." + std::to_string(g + 1);
    add_snake(t, d + ".block.0", in, seed);
    // Transposed convolutions lead with the input channels, unlike the plain ones around them.
    add_f32(t, d + ".block.1.conv.weight", {in, out, 2 * rates[g]}, seed);
    // Numbering starts at 2 because block 0 is the activation and block 1 the upsampling.
    for (int b = 2; b <= 4; ++b) {
      const std::string r = d + ".block." + std::to_string(b);
      add_snake(t, r + ".act1", out, seed);
      add_f32(t, r + ".conv1.conv.weight", {out, out, 7}, seed);
      add_snake(t, r + ".act2", out, seed);
      add_f32(t, r + ".conv2.conv.weight", {out, out, 1}, seed);
    }
    in = out;
  }
  add_snake(t, "decoder.decoder.5", in, seed);
  add_f32(t, "decoder.decoder.6.conv.weight", {1, in, 7}, seed);
  return t;
}

void write_checkpoint(const std::filesystem::path& dir, const TensorMap& tensors) {
  testkit::SafetensorsWriter writer;
  // The map's key is ignored and the entry is passed alone, so renaming a tensor means changing
  // its name field too.
  for (const auto& [name, entry] : tensors) writer.add(entry);
  writer.write(dir / "model.safetensors");
}

}  // namespace tessel::audio::tts_test_support
