#include "tessel/models/prefill_chunk/prefill_chunk.h"

#include <cstdlib>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "common/log.h"
#include "tessel/models/family/family.h"

namespace tessel::models {
namespace {

constexpr const char* kTarget = "tessel_models::prefill_chunk";

// A type no family row names (a caller's typo, or a model type this build does not load) gets
// small chunks: cheap to get wrong.
constexpr size_t kUnknownTypeChunk = 64;

// An optional "+", then decimal digits only, fitting 64 bits.
std::optional<uint64_t> parse_unsigned(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    if (__builtin_mul_overflow(value, 10u, &value) || __builtin_add_overflow(value, static_cast<uint64_t>(c - '0'), &value))
      return std::nullopt;
  }
  return value;
}

// Chunk sizes are asked for once per request, so a bad setting would warn on every request;
// each distinct bad value is reported once.
void warn_once(const std::string& name, const std::string& value, const char* message) {
  static std::mutex mutex;
  static std::set<std::pair<std::string, std::string>> reported;
  {
    std::lock_guard lock(mutex);
    if (!reported.emplace(name, value).second) return;
  }
  common::log(common::LogLevel::Warn, kTarget, message, {{"var", name}, {"value", value}});
}

// A usable positive chunk size from the variable, or nothing (unset, unparsable or 0).
std::optional<size_t> from_env(const std::string& name) {
  const char* raw = std::getenv(name.c_str());
  if (raw == nullptr) return std::nullopt;
  auto value = parse_unsigned(raw);
  if (!value) {
    warn_once(name, raw, "prefill chunk variable is not an unsigned integer; ignoring it");
    return std::nullopt;
  }
  if (*value == 0) {
    // Every caller cuts prompts into chunks of this size; 0 would never advance.
    warn_once(name, raw, "prefill chunk variable is 0; a chunk needs at least one token, ignoring it");
    return std::nullopt;
  }
  return static_cast<size_t>(std::min<uint64_t>(*value, SIZE_MAX));
}

std::string upper(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

}  // namespace

std::atomic<size_t>& prefill_chunk_override() {
  static std::atomic<size_t> cell{0};
  return cell;
}

size_t default_prefill_chunk(std::string_view model_type) {
  for (const family::FamilyRow& row : family::kFamilies) {
    if (*row.model_type == model_type) return row.prefill_chunk;
  }
  return kUnknownTypeChunk;
}

size_t prefill_chunk_for(std::string_view model_type) {
  if (size_t pinned = prefill_chunk_override().load(std::memory_order_acquire); pinned != 0) return pinned;
  if (auto v = from_env("TESSEL_PREFILL_CHUNK_" + upper(model_type))) return *v;
  if (auto v = from_env("TESSEL_PREFILL_CHUNK")) return *v;
  return default_prefill_chunk(model_type);
}

}  // namespace tessel::models
