/*
 * Finds a cached real tokenizer and builds a model folder around it. The folder is generated
 * first, then the real tokenizer files are copied over it and the chat template is written out
 * separately.
 */
#include "testkit/real_tokenizers.h"

#include <cstdlib>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "testkit/model_folder.h"
#include "testkit/temp_dir.h"

namespace testkit {

std::optional<std::filesystem::path> real_tokenizer_dir(std::string_view name) {
  std::filesystem::path base;
  if (const char* env = std::getenv("BRAMBLE_TOKENIZER_CACHE"); env && *env) {
    base = env;
  } else if (const char* home = std::getenv("HOME"); home && *home) {
    base = std::filesystem::path(home) / ".cache" / "bramble" / "tokenizers";
  } else {
    // Without either variable there is no fallback folder, and the tokenizer counts as absent.
    return std::nullopt;
  }
  auto dir = base / std::string(name);
  std::error_code ec;
  if (!std::filesystem::exists(dir / "tokenizer.json", ec)) return std::nullopt;
  return dir;
}

void write_qwen3_chat_model(const std::filesystem::path& dir, const std::filesystem::path& tokenizer_dir,
                            ModelFamily family) {
  namespace fs = std::filesystem;
  ModelFolderRecipe recipe;
  recipe.family = family;
  // Must stay above both end token ids set below, 151643 and 151645.
  recipe.shape.vocab_size = 151936;
  recipe.keep_values = false;
  recipe.extra_config = {{"eos_token_id", {151645, 151643}}};
  write_model_folder(dir, recipe);
  for (const char* name : {"tokenizer.json", "tokenizer_config.json"}) {
    // Has to follow write_model_folder, so that the real files win over any generated ones of the
    // same name.
    fs::copy_file(tokenizer_dir / name, dir / name, fs::copy_options::overwrite_existing);
  }
  auto config = nlohmann::json::parse(read_file(tokenizer_dir / "tokenizer_config.json"));
  // A missing or non-string chat_template throws here.
  std::ofstream(dir / "chat_template.jinja") << config["chat_template"].get<std::string>();
}

}  // namespace testkit
