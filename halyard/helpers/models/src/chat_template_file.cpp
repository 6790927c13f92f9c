/*
 * Settles which chat template file a model folder ends up with. ensure drives the rest: a folder
 * that takesAppTemplate accepts gets the smolLM3 text even over an existing file, while another
 * folder keeps the file it has. Failing both, publishedTemplate digs the text out of
 * tokenizer_config.json, and chatMLWithTools replaces it when it is ChatML that never mentions
 * tools. Unreadable or malformed JSON counts as having no answer, not as an error to report.
 */
#include "halyard/helpers/models/chat_template_file.h"

#include <nlohmann/json.hpp>

#include "common/atomic_file.h"
#include "common/read_file.h"

namespace halyard {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

constexpr const char* kFileName = "chat_template.jinja";

// Returns the first entry with this name whose template is a string. Entries of the wrong shape
// are passed over, so a later entry with the same name can still match.
std::optional<std::string> namedTemplate(const Json& list, const std::string& name) {
  for (const Json& entry : list) {
    if (!entry.is_object()) continue;
    const auto found = entry.find("name");
    const auto text = entry.find("template");
    if (found != entry.end() && found->is_string() && *found == name && text != entry.end() && text->is_string())
      return text->get<std::string>();
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> ChatTemplateFile::publishedTemplate(const fs::path& folder) {
  const auto text = common::read_whole_file(folder / "tokenizer_config.json");
  if (!text.ok()) return std::nullopt;
  // With exceptions turned off, broken JSON comes back as a discarded value, which the is_object
  // test below rejects.
  const Json config = Json::parse(*text, nullptr, false);
  if (!config.is_object()) return std::nullopt;
  const auto found = config.find("chat_template");
  if (found == config.end()) return std::nullopt;
  if (found->is_string()) return found->get<std::string>();
  if (!found->is_array()) return std::nullopt;
  // The order sets the preference: a list holding both names yields "tool_use", and one holding
  // neither yields nothing.
  if (auto tools = namedTemplate(*found, "tool_use")) return tools;
  return namedTemplate(*found, "default");
}

// A plain, case-sensitive text search, not a parse: "tools" anywhere in the source, even inside a
// longer word or a Jinja comment, makes this false.
bool ChatTemplateFile::isChatMLWithoutTools(const std::string& source) {
  return source.find("<|im_start|>") != std::string::npos && source.find("tools") == std::string::npos;
}

// The first system message shares its turn with the tool list, so the loop skips it there. A lone
// system message gets no assistant prompt, which keeps that rendering an exact prefix of longer
// conversations with the same opening and tools.
const std::string& ChatTemplateFile::chatMLWithTools() {
  // In the raw literal each \n stays a backslash and an n, for Jinja to turn into a line break.
  // Arguments that are already a string go in unquoted; passing them through tojson too would
  // encode them twice.
  static const std::string source = R"TPL({%- if tools %}
{{- '<|im_start|>system\n' }}
{%- if messages[0]['role'] == 'system' %}{{- messages[0]['content'] + '\n\n' }}{%- endif %}
{{- '# Tools\n\nYou may call one or more functions to answer the user. The functions are described within <tools></tools> XML tags:\n<tools>' }}
{%- for tool in tools %}{{- '\n' + (tool | tojson) }}{%- endfor %}
{{- '\n</tools>\n\nTo call a function, write a JSON object with its name and arguments within <tool_call></tool_call> XML tags:\n<tool_call>\n{"name": <function-name>, "arguments": <args-json-object>}\n</tool_call><|im_end|>\n' }}
{%- elif messages[0]['role'] == 'system' %}
{{- '<|im_start|>system\n' + messages[0]['content'] + '<|im_end|>\n' }}
{%- endif %}
{%- for message in messages %}
{%- if message['role'] == 'system' and loop.first %}
{%- elif message['role'] == 'assistant' and message['tool_calls'] %}
{{- '<|im_start|>assistant' }}
{%- if message['content'] %}{{- '\n' + message['content'] }}{%- endif %}
{%- for call in message['tool_calls'] %}
{%- set function = call['function'] if call['function'] else call %}
{{- '\n<tool_call>\n{"name": "' + function['name'] + '", "arguments": ' }}
{%- if function['arguments'] is string %}{{- function['arguments'] }}{%- else %}{{- function['arguments'] | tojson }}{%- endif %}
{{- '}\n</tool_call>' }}
{%- endfor %}
{{- '<|im_end|>\n' }}
{%- elif message['role'] == 'tool' %}
{{- '<|im_start|>user\n<tool_response>\n' + message['content'] + '\n</tool_response><|im_end|>\n' }}
{%- else %}
{{- '<|im_start|>' + message['role'] + '\n' + (message['content'] if message['content'] else '') + '<|im_end|>\n' }}
{%- endif %}
{%- endfor %}
{%- if add_generation_prompt and not (messages | length == 1 and messages[0]['role'] == 'system') %}{{- '<|im_start|>assistant\n' }}{%- endif %}
)TPL";
  return source;
}

// Thinking is off unless enable_thinking is defined and true. While off, the empty think block
// follows both the generation prompt and past assistant headers, so an earlier answer renders
// after the same bytes that prompted it.
const std::string& ChatTemplateFile::smolLM3() {
  // ensure compares whole files with this text, so any edit here, even to whitespace, rewrites the
  // file in matching folders on their next call.
  static const std::string source = R"TPL({%- set thinking = enable_thinking if enable_thinking is defined else false %}
{{- '<|im_start|>system\n## Metadata\n\nKnowledge Cutoff Date: June 2025\nReasoning Mode: ' + ('/think' if thinking else '/no_think') + '\n\n## Custom Instructions\n\n' }}
{%- if messages and messages[0]['role'] == 'system' %}{{- messages[0]['content'] + '\n\n' }}{%- endif %}
{%- if tools %}
{{- '### Tools\n\nYou may call one or more functions to assist with the user query.\nYou are provided with function signatures within <tools></tools> XML tags:\n\n<tools>\n' }}
{%- for tool in tools %}{{- (tool | tojson) + '\n' }}{%- endfor %}
{{- '</tools>\n\nFor each function call, return a json object with function name and arguments within <tool_call></tool_call> XML tags:\n<tool_call>\n{"name": <function-name>, "arguments": <args-json-object>}\n</tool_call>\n\n' }}
{%- endif %}
{{- '<|im_end|>\n' }}
{%- for message in messages %}
{%- if message['role'] == 'system' %}
{%- if not loop.first %}{{- '<|im_start|>system\n' + message['content'] + '<|im_end|>\n' }}{%- endif %}
{%- elif message['role'] == 'assistant' %}
{{- '<|im_start|>assistant\n' }}
{%- if not thinking %}{{- '<think>\n\n</think>\n' }}{%- endif %}
{%- if message['content'] %}{{- message['content'] }}{%- endif %}
{%- if message['tool_calls'] %}
{%- for call in message['tool_calls'] %}
{%- set function = call['function'] if call['function'] else call %}
{%- if message['content'] or not loop.first %}{{- '\n' }}{%- endif %}
{{- '<tool_call>\n{"name": "' + function['name'] + '", "arguments": ' }}
{%- if function['arguments'] is string %}{{- function['arguments'] }}{%- else %}{{- function['arguments'] | tojson }}{%- endif %}
{{- '}\n</tool_call>' }}
{%- endfor %}
{%- endif %}
{{- '<|im_end|>\n' }}
{%- elif message['role'] == 'tool' %}
{{- '<|im_start|>user\n<tool_response>\n' + message['content'] + '\n</tool_response><|im_end|>\n' }}
{%- else %}
{{- '<|im_start|>' + message['role'] + '\n' + (message['content'] if message['content'] else '') + '<|im_end|>\n' }}
{%- endif %}
{%- endfor %}
{%- if add_generation_prompt and not (messages | length == 1 and messages[0]['role'] == 'system') %}
{{- '<|im_start|>assistant\n' }}
{%- if not thinking %}{{- '<think>\n\n</think>\n' }}{%- endif %}
{%- endif %}
)TPL";
  return source;
}

bool ChatTemplateFile::takesAppTemplate(const fs::path& folder) {
  const auto text = common::read_whole_file(folder / "config.json");
  if (!text.ok()) return false;
  const Json config = Json::parse(*text, nullptr, false);
  if (!config.is_object()) return false;
  const auto architectures = config.find("architectures");
  // Only the first architecture counts. The empty test has to come before [0], because indexing
  // past the end of a const array is undefined.
  return architectures != config.end() && architectures->is_array() && !architectures->empty() &&
         (*architectures)[0] == "SmolLM3ForCausalLM";
}

bool ChatTemplateFile::ensure(const fs::path& folder) {
  std::error_code error;
  // Tested before the existence check, which would otherwise keep a template that came with the
  // download.
  if (takesAppTemplate(folder)) {
    const auto current = common::read_whole_file(folder / kFileName);
    return (current.ok() && *current == smolLM3()) || common::write_file_atomic(folder / kFileName, smolLM3()).ok();
  }
  // Existence is enough; the contents are not read. A failed lookup gives false rather than
  // throwing, and the published template is tried next.
  if (fs::exists(folder / kFileName, error)) return true;
  auto published = publishedTemplate(folder);
  if (!published) return false;
  // Binds without copying, either to the static text or to the string inside published, which
  // outlives the write.
  const std::string& source = isChatMLWithoutTools(*published) ? chatMLWithTools() : *published;
  return common::write_file_atomic(folder / kFileName, source).ok();
}

}  // namespace halyard
