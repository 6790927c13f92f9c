#pragma once
// Random-weight Whisper models for tests and benchmarks, from one seed: the project's model
// folder (config.json, weights.npz), a tokenizer folder (tokenizer.json) and a whisper.cpp
// model file holding the same weights, so that both implementations can be run side by side.

#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace tessel::audio::test_support {

struct WhisperShape {
  uint32_t n_mels = 80;
  uint32_t n_audio_ctx = 1500;
  uint32_t n_audio_state = 64;
  uint32_t n_audio_head = 2;
  uint32_t n_audio_layer = 2;
  uint32_t n_vocab = 51866;
  uint32_t n_text_ctx = 448;
  uint32_t n_text_state = 64;
  uint32_t n_text_head = 2;
  uint32_t n_text_layer = 2;
  uint32_t mlp_hidden = 0;  // 0: four times the width
};

struct WhisperTensor {
  std::vector<int64_t> shape;
  std::vector<float> values;
  bool matrix = false;  // a weight matrix or convolution kernel: stored as F16 in F16 models
};

struct RandomWhisper {
  WhisperShape shape;
  bool f16 = false;  // matrices hold values exactly representable in F16 and are written as F16
  // Names and layouts as the project's archive holds them (convolutions [out, k, in]); the
  // encoder's positional table is not among them.
  std::vector<std::pair<std::string, WhisperTensor>> tensors;

  static RandomWhisper make(const WhisperShape& shape, uint64_t seed, bool f16);
  const WhisperTensor& at(const std::string& name) const;
};

struct FolderOptions {
  std::set<std::string> omit;  // tensors left out of the archive
  bool deflate = false;
  bool matrices_as_f32 = false;  // an F16 model's matrices written as F32 (the same values)
};

// config.json and weights.npz.
void write_whisper_folder(const RandomWhisper& model, const std::filesystem::path& dir,
                          const FolderOptions& options = {});

// A whisper.cpp model file with the same weights, the model's filterbank and the vocabulary of
// whisper.cpp's own test model (the English-only one for 51864 ids). whisper.cpp convolves
// with F16 kernels only, so the model must be an F16 one.
void write_whisper_cpp_model(const RandomWhisper& model, const std::filesystem::path& file);

// The byte strings of the text ids of whisper.cpp's test model file in the tree: 0 to 50256
// of the multilingual one, 0 to 50255 of the English-only one.
std::vector<std::string> whisper_cpp_vocabulary(bool english_only = false);

// tokenizer.json for a vocabulary of n_vocab ids (51864, 51865 or 51866): byte-level BPE over
// that text vocabulary (merges derived in rank order) and the special tokens where that size
// puts them.
void write_whisper_tokenizer(const std::filesystem::path& dir, uint32_t n_vocab = 51866);

}  // namespace tessel::audio::test_support
