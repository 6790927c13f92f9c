#pragma once
// The text decoder of a random-weight safetensors folder (Qwen3 or Gemma 3, as testkit writes
// them in 16-bit floats) as a GGUF file of llama.cpp's `llama` architecture with the same widths,
// head sizes, vocabulary and float weights: matrices in one element type (F16, Q8_0, Q4_0 or Q4_1), norms in
// F32. The llama.cpp this is measured against predates both families, so what the `llama`
// architecture lacks is left out: Qwen3's per-head q/k norms; Gemma 3's per-head q/k norms, its
// norms after attention and after the MLP, its scaled embedding, its sliding window (every layer
// attends to the whole context) and its tanh-GELU (the MLP gates with SiLU). Rows of q and k keep
// their order (the rotary layout differs), so the files are for speed, not for equal outputs.
// The vocabulary has no tokenizer: the benchmarks feed token ids.
//
// A Llama folder, or a Qwen2 one (its q, k and v biases go along), is that architecture itself:
// its file gives the same outputs, with q and k rows in llama.cpp's rotary layout and the
// byte-level BPE tokenizer of tokenizer.json, so llama.cpp can judge what tessel computes.

#include <filesystem>

#include "gguf_writer.h"

namespace peer {

// Throws std::runtime_error naming the folder, tensor or key at fault.
void write_llama_gguf(const std::filesystem::path& folder, const std::filesystem::path& file, gguf::Type matrices);

}  // namespace peer
