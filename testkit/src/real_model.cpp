#include "testkit/real_model.h"

#include <cstdlib>
#include <system_error>

namespace testkit {
namespace {

std::filesystem::path home_cache(const char* variable, const char* default_leaf) {
  if (const char* set = std::getenv(variable); set != nullptr && *set != '\0') return set;
  const char* home = std::getenv("HOME");
  return std::filesystem::path(home != nullptr ? home : "/tmp") / ".cache" / "bramble" / default_leaf;
}

}  // namespace

std::filesystem::path model_cache_dir() { return home_cache("BRAMBLE_MODEL_CACHE", "hub"); }

std::optional<std::filesystem::path> reference_python() {
  auto python = home_cache("BRAMBLE_REFERENCE_VENV", "reference-venv") / "bin" / "python";
  std::error_code ec;
  if (!std::filesystem::exists(python, ec)) return std::nullopt;
  return python;
}

}  // namespace testkit
