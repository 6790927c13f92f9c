#pragma once
// Where `./x setup` keeps the published tokenizer files (tokenizer.json and tokenizer_config.json)
// of Qwen3, Gemma 3 and, for their chat templates, Llama 3, Llama 3.1, DeepSeek V3 and Gemma:
// $BRAMBLE_TOKENIZER_CACHE, else ~/.cache/bramble/tokenizers, one folder per name ("qwen3",
// "gemma3", "llama3", "llama3_1", "deepseek_v3", "gemini").

#include <filesystem>
#include <optional>
#include <string_view>

#include "testkit/model_folder.h"

namespace testkit {

// The folder of `name` when its tokenizer.json is there; none otherwise (tests then skip, and
// fail in CI: TESTKIT_SKIP_OR_FAIL).
std::optional<std::filesystem::path> real_tokenizer_dir(std::string_view name);

// The message a test skips with when the files are missing.
inline constexpr const char* kRealTokenizerMissing =
    "real tokenizer files not found; run ./x setup (it fetches them into ~/.cache/bramble/tokenizers)";

// A tiny random-weight model folder at `dir` (Qwen3, or another family of the Qwen3 vocabulary
// such as the Qwen3.5 hybrid) with the published Qwen3 tokenizer files of `tokenizer_dir` and
// the chat template they carry: a model a server can answer chat requests with end to end.
// Throws on I/O failure.
void write_qwen3_chat_model(const std::filesystem::path& dir, const std::filesystem::path& tokenizer_dir,
                            ModelFamily family = ModelFamily::Qwen3);

}  // namespace testkit
