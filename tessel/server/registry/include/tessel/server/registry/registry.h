#pragma once
// ModelRegistry: the models a server may serve, by id, built once at start-up and never changed
// afterwards (read by every handler without a lock). Building reads each folder's small files
// eagerly (config.json, chat_template.jinja, tokenizer_config.json, tokenizer.json,
// generation_config.json), so that requests render, tokenize and pick sampling defaults without
// touching the folder; the weights are read only when the model is loaded.

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tessel/server/chat_template/chat_template.h"
#include "tessel/server/generation_config_io/generation_config_io.h"
#include "tessel/server/tokenizer_io/tokenizer_io.h"

namespace tessel::server {

struct ModelEntry {
  std::string id;
  std::filesystem::path path;  // canonical when that succeeded, else as given
  std::string path_text;       // `path` as UTF-8, ill-formed bytes replaced; names the model in metric rows
  std::string architecture;    // the first of config.json's "architectures", else "unknown"
  std::optional<std::string> bos_token;
  std::optional<std::string> eos_token;
  std::shared_ptr<const ChatTemplate> chat_template;
  std::shared_ptr<const std::string> template_source;  // kept even when it did not compile
  TokenizerHandle tokenizer;
  std::shared_ptr<const GenerationConfig> generation_config;
  bool tools_supported = false;  // the template rendered with a tool list
  // Why the chat template or the tokenizer could not be used ("" when it can): the file, and
  // the cause as the registry logged it.
  std::string template_problem;
  std::string tokenizer_problem;

  // What keeps the model from answering chat requests, naming each file and its cause; none
  // when the template compiled and the tokenizer loaded.
  std::optional<std::string> chat_problem() const;
};

using ModelIdPath = std::pair<std::string, std::filesystem::path>;

class ModelRegistry {
 public:
  ModelRegistry() = default;

  // One entry per folder, named by the id rule (model_id_for_path); never fails.
  static ModelRegistry from_paths(const std::vector<std::filesystem::path>& folders);
  // One entry per pair, in order; a folder whose config.json cannot be read is left out with a
  // warning, and a later pair with the same id replaces the earlier one. Never fails.
  static ModelRegistry from_id_paths(const std::vector<ModelIdPath>& pairs);

  // The entry whose id equals `id` byte for byte, or nullptr.
  const ModelEntry* get(std::string_view id) const;
  // Why the folder under this id was left out, naming its config.json and the cause; nullptr
  // when no folder under this id was refused (or a readable one took the id). A request for
  // such a model is told what is wrong with the folder, not that no such model exists.
  const std::string* refusal(std::string_view id) const;
  // Every entry in ascending byte order of the ids.
  std::vector<const ModelEntry*> list() const;
  size_t size() const { return entries_.size(); }

 private:
  std::map<std::string, ModelEntry, std::less<>> entries_;
  std::map<std::string, std::string, std::less<>> refusals_;  // ids without an entry only
};

// The answer's text for a model whose folder was refused: "model '{id}' is not ready: {refusal}".
std::string refused_model_message(std::string_view id, const std::string& refusal);

// The id of a folder named on the command line or in a registry file without an id: the last
// component of the path as given (repeated and trailing separators and inner "." ignored), or
// "unknown" for an empty path, the root, ".", ".." or a name that is not valid UTF-8.
std::string model_id_for_path(const std::filesystem::path& folder);

// How to give a folder the chat template its tokenizer_config.json carries.
inline constexpr const char* kWriteTemplateHint =
    "write it from the \"chat_template\" value of tokenizer_config.json, e.g. python3 -c 'import json,sys; "
    "sys.stdout.write(json.load(open(\"tokenizer_config.json\"))[\"chat_template\"])' > chat_template.jinja";

}  // namespace tessel::server
