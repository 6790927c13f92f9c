#include "tessel/server/tokenizer_io/tokenizer_io.h"

#include <nlohmann/json.hpp>

#include "common/read_file.h"
#include "common/json_keys.h"

namespace tessel::server {

Result<TokenizerHandle> load_tokenizer(const std::filesystem::path& snapshot) {
  auto path = snapshot / "tokenizer.json";
  auto tok = Tokenizer::from_file(path);
  if (!tok.ok())
    return common::fail(Error::other("failed to load tokenizer from " + path.string() + ": " + tok.error().message));
  return *tok;
}

std::optional<std::string> de_token_field(const nlohmann::json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_object()) {
    auto it = value.find("content");
    if (it != value.end() && it->is_string()) return it->get<std::string>();
  }
  return std::nullopt;
}

Result<TokenizerConfig> load_tokenizer_config(const std::filesystem::path& snapshot) {
  auto path = snapshot / "tokenizer_config.json";
  auto bytes = common::read_whole_file(path);
  if (!bytes.ok()) return common::fail(Error::other("cannot read " + path.string() + ": " + bytes.error().message()));
  return parse_tokenizer_config(*bytes, path);
}

Result<TokenizerConfig> parse_tokenizer_config(std::string_view text, const std::filesystem::path& path) {
  auto malformed = [&](const std::string& why) {
    return Error::other("malformed tokenizer_config.json at " + path.string() + ": " + why);
  };
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {  // a syntax error or a number out of range
    return common::fail(malformed(e.what()));
  }
  if (!doc.is_object()) return common::fail(malformed("expected a JSON object"));
  if (auto repeated = common::repeated_top_level_key(text, {"bos_token", "eos_token"}))
    return common::fail(malformed("duplicate field `" + *repeated + "`"));
  TokenizerConfig config;
  if (auto it = doc.find("bos_token"); it != doc.end()) config.bos_token = de_token_field(*it);
  if (auto it = doc.find("eos_token"); it != doc.end()) config.eos_token = de_token_field(*it);
  return config;
}

Result<std::vector<uint32_t>> encode(const Tokenizer& tokenizer, std::string_view text) {
  auto ids = tokenizer.encode(text);
  if (!ids.ok()) return common::fail(Error::other("tokenizer encode failed: " + ids.error().message));
  return std::move(ids).value();
}

}  // namespace tessel::server
