#pragma once
// Where `./x setup` keeps the published Qwen3 and Gemma 3 tokenizer files (tokenizer.json and
// tokenizer_config.json): $BRAMBLE_TOKENIZER_CACHE, else ~/.cache/bramble/tokenizers, one folder
// per name ("qwen3", "gemma3").

#include <filesystem>
#include <optional>
#include <string_view>

namespace testkit {

// The folder of `name` when its tokenizer.json is there; none otherwise (tests then skip).
std::optional<std::filesystem::path> real_tokenizer_dir(std::string_view name);

// The message a test skips with when the files are missing.
inline constexpr const char* kRealTokenizerMissing =
    "real tokenizer files not found; run ./x setup (it fetches them into ~/.cache/bramble/tokenizers)";

}  // namespace testkit
