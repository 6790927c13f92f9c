#include "tessel/server/chat_template/chat_template.h"

#include "common/read_file.h"
#include "methods.h"

namespace tessel::server {

using jinja::Value;

Result<std::string> load_template_source(const std::filesystem::path& snapshot) {
  auto path = snapshot / "chat_template.jinja";
  auto bytes = common::read_whole_file(path);
  if (!bytes.ok()) return common::fail(Error::other("cannot read " + path.string() + ": " + bytes.error().message()));
  return std::move(bytes).value();
}

Result<std::shared_ptr<const ChatTemplate>> ChatTemplate::create(std::string_view source) {
  std::shared_ptr<ChatTemplate> t(new ChatTemplate());
  t->env_ = std::make_unique<jinja::Environment>();
  t->env_->add_filter("tojson", [](const Value& v, const jinja::CallArgs& args) -> jinja::JResult<Value> {
    if (!args.args.empty() || !args.kwargs.empty())
      return common::fail(jinja::too_many_arguments("tojson takes no arguments"));
    return Value(TRY(python_compat_json(v)));
  });
  t->env_->add_filter("raise_exception", [](const Value& v, const jinja::CallArgs& args) -> jinja::JResult<Value> {
    if (!args.args.empty() || !args.kwargs.empty())
      return common::fail(jinja::too_many_arguments("raise_exception takes no arguments"));
    return common::fail(jinja::invalid_operation("template raised exception: " + v.to_output()));
  });
  t->env_->set_unknown_method_callback(template_method);
  auto compiled = t->env_->add_template("chat", rewrite_generation_markers(source));
  if (!compiled.ok())
    return common::fail(Error::other("failed to compile chat template: " + compiled.error().display()));
  return std::shared_ptr<const ChatTemplate>(std::move(t));
}

Result<RenderedPrompt> ChatTemplate::render(std::span<const ChatMessageTpl> messages, const RenderOptions& options) const {
  if (!env_->has_template("chat")) return common::fail(Error::other("template lookup failed: no template named chat"));
  jinja::ValueList message_values;
  message_values.reserve(messages.size());
  for (const auto& m : messages) {
    // Keys in ascending byte order, as templates see them when iterating or writing JSON.
    std::vector<std::pair<std::string, Value>> entries;
    entries.emplace_back("content", Value(m.content));
    if (m.name) entries.emplace_back("name", Value(*m.name));
    entries.emplace_back("role", Value(m.role));
    if (m.tool_call_id) entries.emplace_back("tool_call_id", Value(*m.tool_call_id));
    if (m.tool_calls) entries.emplace_back("tool_calls", json_to_value(*m.tool_calls));
    message_values.push_back(jinja::make_map(std::move(entries)));
  }
  jinja::ValueList tools;
  for (const auto& tool : options.tools) tools.push_back(json_to_value(tool));

  std::vector<std::pair<std::string, Value>> context = {
      {"messages", Value(std::move(message_values))},
      {"add_generation_prompt", Value(options.add_generation_prompt)},
      {"bos_token", Value(options.bos_token)},
      {"eos_token", Value(options.eos_token)},
      {"tools", Value(std::move(tools))},
  };
  if (options.enable_thinking) context.emplace_back("enable_thinking", Value(*options.enable_thinking));
  auto text = env_->render("chat", jinja::make_map(std::move(context)));
  if (!text.ok()) return common::fail(Error::other("template render failed: " + text.error().display()));
  return RenderedPrompt{std::move(text).value(), options.add_generation_prompt};
}

}  // namespace tessel::server
