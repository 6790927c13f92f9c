#pragma once
// A model's chat template (chat_template.jinja), compiled once and rendered per request with a
// fixed context of messages, tools and flags; and the short smoke prompt the load-time probe runs.
//
// Published templates are written against Hugging Face transformers, so the environment is the
// one it renders them in: Jinja2 with trim_blocks and lstrip_blocks, loop controls, a tojson
// that writes like Python's json.dumps, and the globals raise_exception and strftime_now. The
// context follows its names too: "tools" and "documents" are none when the request has none.

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "tessel/core/error.h"
#include "tessel/jinja/environment.h"
#include "tessel/server/tokenizer_io/tokenizer_io.h"

namespace tessel::server {

// One message as the template sees it; borrowed from the caller for one render.
struct ChatMessageTpl {
  std::string_view role;
  std::string_view content;  // content parts already flattened into one text
  const nlohmann::ordered_json* tool_calls = nullptr;  // passed to the template unchanged
  std::optional<std::string_view> tool_call_id;
  std::optional<std::string_view> name;
};

struct RenderOptions {
  std::string bos_token;  // empty when the tokenizer config has none
  std::string eos_token;
  std::vector<nlohmann::ordered_json> tools;  // tool definitions as the API received them
  std::optional<bool> enable_thinking;
  bool add_generation_prompt = false;
};

struct RenderedPrompt {
  std::string text;
  bool add_generation_prompt = false;
};

// The moment strftime_now() reads; the system clock unless a test fixes it.
using TemplateClock = std::function<std::time_t()>;

class ChatTemplate {
 public:
  // Removes the training-only generation markers and compiles the template as "chat".
  static Result<std::shared_ptr<const ChatTemplate>> create(std::string_view source, TemplateClock clock = {});

  Result<RenderedPrompt> render(std::span<const ChatMessageTpl> messages, const RenderOptions& options) const;

 private:
  ChatTemplate() = default;
  std::unique_ptr<jinja::Environment> env_;
};

// Reads "chat_template.jinja" in `snapshot`: the only source of a model's template.
Result<std::string> load_template_source(const std::filesystem::path& snapshot);

// Replaces every "generation"/"endgeneration" statement tag (with or without "-" markers right
// inside its delimiters) by an empty comment.
std::string rewrite_generation_markers(std::string_view source);

// The model's own chat format around one short question, encoded; none (with a debug log
// saying why) when the folder's template cannot produce it.
std::optional<std::vector<uint32_t>> smoke_prompt_ids(const std::filesystem::path& snapshot, const Tokenizer& tokenizer);

// How Python's json.dumps lays out what it writes.
struct JsonStyle {
  bool ensure_ascii = false;          // non-ASCII as \uXXXX escapes
  std::optional<std::string> indent;  // one line when none; else a new line per item, indented by this per level
  std::string item_separator = ", ";  // "," by default when indenting
  std::string key_separator = ": ";
  bool sort_keys = false;
};

jinja::JResult<std::string> python_json(const jinja::Value& value, const JsonStyle& style);
// JSON in the spacing of Python's json.dumps (", " and ": "), non-ASCII written as itself.
jinja::JResult<std::string> python_compat_json(const jinja::Value& value);
// The "tojson" filter: tojson(ensure_ascii=False, indent=None, separators=None, sort_keys=False).
jinja::JResult<jinja::Value> tojson_filter(const jinja::Value& value, const jinja::CallArgs& args);
// A JSON value as a template value; objects keep their member order.
jinja::Value json_to_value(const nlohmann::ordered_json& json);

}  // namespace tessel::server
