/*
 * Reads generation_config.json into optional sampling defaults. read_generation_config finds the
 * file and loads its bytes, and parse_generation_config decodes them through the record declared
 * first and then refuses floats that came out infinite. Both put the file's path into their error
 * texts.
 */
#include "tessel/server/generation_config_io/generation_config_io.h"

#include <cmath>

#include "common/json_record.h"
#include "common/read_file.h"

namespace common::json {

// This specialization has to come before the first use of read_json for GenerationConfig further
// down. The record is built once and shared. In the array form a value may be null but not left
// out: [0.5, null, 40, 1.1, null] is read, [1, null] is refused.
template <>
const Record<tessel::server::GenerationConfig>& json_record<tessel::server::GenerationConfig>() {
  using G = tessel::server::GenerationConfig;
  // Also written as an array of all five values, in this order.
  static const auto record = Record<G>("GenerationConfig")
                                 .positional()
                                 .optional("temperature", &G::temperature)
                                 .required_in_array()
                                 .optional("top_p", &G::top_p)
                                 .required_in_array()
                                 .optional("top_k", &G::top_k)
                                 .required_in_array()
                                 .optional("repetition_penalty", &G::repetition_penalty)
                                 .required_in_array()
                                 .optional("max_new_tokens", &G::max_new_tokens)
                                 .required_in_array();
  return record;
}

}  // namespace common::json

namespace tessel::server {
namespace {

// A default beyond the f32 range would reach sampling as an infinity.
std::string out_of_range(const std::optional<float>& value, const char* key) {
  // An empty result means the value is fine; an unset one passes as well. The check works on the
  // converted float, so 1e300, a valid double, is caught here as an infinity.
  if (!value || std::isfinite(*value)) return {};
  return std::string("invalid value for `") + key + "`: out of the range of a 32-bit float";
}

}  // namespace

Result<std::optional<GenerationConfig>> read_generation_config(const std::filesystem::path& snapshot) {
  auto path = snapshot / "generation_config.json";
  std::error_code ec;
  // A missing file is a normal outcome and gives an empty optional, not an error; the error_code
  // form keeps the check from throwing.
  if (!std::filesystem::exists(path, ec)) return std::optional<GenerationConfig>();
  auto bytes = common::read_whole_file(path);
  if (!bytes.ok()) return common::fail(Error::other("read " + path.string() + ": " + bytes.error().message()));
  return std::optional<GenerationConfig>(TRY(parse_generation_config(*bytes, path)));
}

Result<GenerationConfig> parse_generation_config(std::string_view text, const std::filesystem::path& path) {
  auto parse_error = [&](const std::string& why) { return Error::other("parse " + path.string() + ": " + why); };
  auto config = common::json::read_json<GenerationConfig>(text);
  if (!config.ok()) return common::fail(parse_error(config.error().text_with_path()));
  // Only the float fields need this check. They are tried in this order and the first bad one is
  // reported, so a file with several bad values names just one of them.
  for (const std::string& why : {out_of_range(config->temperature, "temperature"), out_of_range(config->top_p, "top_p"),
                                 out_of_range(config->repetition_penalty, "repetition_penalty")})
    if (!why.empty()) return common::fail(parse_error(why));
  return std::move(config).value();
}

}  // namespace tessel::server
