#include "testkit/real_tokenizers.h"

#include <cstdlib>
#include <string>

namespace testkit {

std::optional<std::filesystem::path> real_tokenizer_dir(std::string_view name) {
  std::filesystem::path base;
  if (const char* env = std::getenv("BRAMBLE_TOKENIZER_CACHE"); env && *env) {
    base = env;
  } else if (const char* home = std::getenv("HOME"); home && *home) {
    base = std::filesystem::path(home) / ".cache" / "bramble" / "tokenizers";
  } else {
    return std::nullopt;
  }
  auto dir = base / std::string(name);
  std::error_code ec;
  if (!std::filesystem::exists(dir / "tokenizer.json", ec)) return std::nullopt;
  return dir;
}

}  // namespace testkit
