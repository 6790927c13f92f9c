/*
 * Loads a snapshot's tokenizer and its two sequence-token texts, and turns prompt text into ids.
 * The config goes from the file's bytes through a record reader that keeps two raw JSON values,
 * then through the token-field rule, which reduces each to a text or nothing. Errors from the
 * layers below are rewrapped as Error::other, with the path or the failed operation put in front.
 */
#include "tessel/server/tokenizer_io/tokenizer_io.h"

#include <nlohmann/json.hpp>

#include "common/json_record.h"
#include "common/read_file.h"

namespace tessel::server {
namespace {

// The two keys as they stand in the file; every other key is skipped.
struct TokenizerConfigFile {
  // Kept as raw JSON because several shapes occur here; the shape is judged after the read, so an
  // odd value does not fail the whole file.
  std::optional<nlohmann::ordered_json> bos_token;
  std::optional<nlohmann::ordered_json> eos_token;
};

}  // namespace
}  // namespace tessel::server

namespace common::json {

template <>
const Record<tessel::server::TokenizerConfigFile>& json_record<tessel::server::TokenizerConfigFile>() {
  using F = tessel::server::TokenizerConfigFile;
  // Both keys are optional, so a file without them still reads. The static is built on first use,
  // which keeps the returned reference valid for later calls.
  static const auto record =
      Record<F>("TokenizerConfig").optional("bos_token", &F::bos_token).optional("eos_token", &F::eos_token);
  return record;
}

}  // namespace common::json

namespace tessel::server {

Result<TokenizerHandle> load_tokenizer(const std::filesystem::path& snapshot) {
  auto path = snapshot / "tokenizer.json";
  auto tok = Tokenizer::from_file(path);
  if (!tok.ok())
    return common::fail(Error::other("failed to load tokenizer from " + path.string() + ": " + tok.error().message));
  return *tok;
}

// An object such as {"content": "<s>", "lstrip": false} gives <s>, while {"content": 3}, a number
// or null gives nothing and raises no error.
std::optional<std::string> de_token_field(const nlohmann::ordered_json& value) {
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
  auto file = common::json::read_json<TokenizerConfigFile>(text);
  if (!file.ok()) return common::fail(malformed(file.error().text_with_path()));
  TokenizerConfig config;
  if (file->bos_token) config.bos_token = de_token_field(*file->bos_token);
  if (file->eos_token) config.eos_token = de_token_field(*file->eos_token);
  return config;
}

Result<std::vector<uint32_t>> encode(const Tokenizer& tokenizer, std::string_view text) {
  auto ids = tokenizer.encode(text);
  if (!ids.ok()) return common::fail(Error::other("tokenizer encode failed: " + ids.error().message));
  return std::move(ids).value();
}

}  // namespace tessel::server
