#pragma once
// Tiny random-weight speech-synthesis checkpoints for tests: the talker folder (every linear
// 8-bit affine, groups of 64) and the codec decoder folder, as name -> tensor maps a test may
// edit (drop a tensor, add a bias) before writing them out.

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "testkit/safetensors_writer.h"

namespace tessel::audio::tts_test_support {

using TensorMap = std::map<std::string, testkit::SafetensorsEntry>;

struct TinyTalkerShape {
  uint64_t hidden = 64;
  uint64_t heads = 4;
  uint64_t kv_heads = 2;
  uint64_t head_dim = 32;
  uint64_t layers = 1;
  uint64_t mlp = 128;
  uint64_t codec_vocab = 3072;
  uint64_t text_vocab = 256;
  uint64_t predictor_layers = 1;
  uint64_t predictor_hidden = 64;  // the predictor's heads are fixed at 16 query, 8 KV of 128
  uint64_t predictor_mlp = 128;
  uint64_t predictor_vocab = 128;
  uint32_t codec_eos = 2150;
};

// config.json of the talker folder for `shape`.
std::string talker_config_json(const TinyTalkerShape& shape);
TensorMap talker_tensors(const TinyTalkerShape& shape, uint32_t seed);

struct TinyCodecShape {
  uint64_t channels = 4;      // the quantizer's output and the decoder's latent width
  uint64_t codebook_dim = 2;  // width of the codebook entries
  uint64_t entries = 8;
  uint64_t rest_codebooks = 15;
  uint64_t hidden = 8;  // the pre-transformer's width
  uint64_t q_rows = 16;  // pre-transformer query rows (16 heads of 1 without a config block)
  uint64_t decoder_channels = 8;  // halved by each upsampling group, never below 2
  uint64_t upsample_kernel = 4;
};

TensorMap codec_tensors(const TinyCodecShape& shape, uint32_t seed);

// An 8-bit affine g64 linear [out, in] under `prefix` (weight, scales, biases; F32 scales).
void add_quant_linear(TensorMap& tensors, const std::string& prefix, uint64_t out, uint64_t in, uint32_t seed);
// An F32 tensor of the given values (or small random ones when `values` is empty).
void add_f32(TensorMap& tensors, const std::string& name, std::vector<uint64_t> shape, uint32_t seed,
             std::vector<float> values = {});

// The tensors as one model.safetensors in `dir`.
void write_checkpoint(const std::filesystem::path& dir, const TensorMap& tensors);

}  // namespace tessel::audio::tts_test_support
