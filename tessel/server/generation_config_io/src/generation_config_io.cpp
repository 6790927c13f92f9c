#include "tessel/server/generation_config_io/generation_config_io.h"

#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "common/read_file.h"
#include "common/json_keys.h"

namespace tessel::server {
namespace {

// Fills `out` from `doc[key]`; returns the reason the value is unacceptable, or empty.
std::string read_float(const nlohmann::json& doc, const char* key, std::optional<float>& out) {
  auto it = doc.find(key);
  if (it == doc.end() || it->is_null()) return {};
  if (!it->is_number()) return std::string("invalid type for `") + key + "`: expected a number";
  double value = it->get<double>();
  if (std::fabs(value) > std::numeric_limits<float>::max())
    return std::string("invalid value for `") + key + "`: out of the range of a 32-bit float";
  out = static_cast<float>(value);
  return {};
}

std::string read_u32(const nlohmann::json& doc, const char* key, std::optional<uint32_t>& out) {
  auto it = doc.find(key);
  if (it == doc.end() || it->is_null()) return {};
  if (!it->is_number_unsigned() || it->get<uint64_t>() > std::numeric_limits<uint32_t>::max())
    return std::string("invalid value for `") + key + "`: expected an unsigned 32-bit integer";
  out = it->get<uint32_t>();
  return {};
}

}  // namespace

Result<std::optional<GenerationConfig>> read_generation_config(const std::filesystem::path& snapshot) {
  auto path = snapshot / "generation_config.json";
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) return std::optional<GenerationConfig>();
  auto bytes = common::read_whole_file(path);
  if (!bytes.ok()) return common::fail(Error::other("read " + path.string() + ": " + bytes.error().message()));
  return std::optional<GenerationConfig>(TRY(parse_generation_config(*bytes, path)));
}

Result<GenerationConfig> parse_generation_config(std::string_view text, const std::filesystem::path& path) {
  auto parse_error = [&](const std::string& why) { return Error::other("parse " + path.string() + ": " + why); };
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {  // a syntax error or a number out of range
    return common::fail(parse_error(e.what()));
  }
  if (!doc.is_object()) return common::fail(parse_error("expected a JSON object"));
  if (auto repeated = common::repeated_top_level_key(
          text, {"temperature", "top_p", "top_k", "repetition_penalty", "max_new_tokens"}))
    return common::fail(parse_error("duplicate field `" + *repeated + "`"));
  GenerationConfig config;
  for (std::string why : {read_float(doc, "temperature", config.temperature), read_float(doc, "top_p", config.top_p),
                          read_u32(doc, "top_k", config.top_k),
                          read_float(doc, "repetition_penalty", config.repetition_penalty),
                          read_u32(doc, "max_new_tokens", config.max_new_tokens)})
    if (!why.empty()) return common::fail(parse_error(why));
  return config;
}

}  // namespace tessel::server
