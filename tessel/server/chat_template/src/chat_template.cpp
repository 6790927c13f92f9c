/*
 * Loads a model's template text, compiles it into an environment of its own and renders it with a
 * context built for each call. create() registers the filter and the functions a template may call
 * and then compiles under the name "chat", which render() looks up. Rendering is const and takes
 * its messages and options as arguments, so one compiled template can serve many requests.
 * Failures come back as errors that say which stage went wrong.
 */
#include "tessel/server/chat_template/chat_template.h"

#include <locale.h>
#include <time.h>

#include "common/read_file.h"

namespace tessel::server {

using jinja::Value;

Result<std::string> load_template_source(const std::filesystem::path& snapshot) {
  auto path = snapshot / "chat_template.jinja";
  auto bytes = common::read_whole_file(path);
  if (!bytes.ok()) return common::fail(Error::other("cannot read " + path.string() + ": " + bytes.error().message()));
  return std::move(bytes).value();
}

namespace {

// The longest format strftime_now takes: ample for a date line, and bounded because each
// directive can print many times its own length.
constexpr size_t kMaxTimeFormat = 1024;

// strftime in the C locale, as Python's time formatting runs when nothing set another.
std::string format_time(const std::string& format, std::time_t moment) {
  // Made once, on the first call, and kept for the life of the process, so month and day names
  // stay English whatever locale the process sets.
  static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", nullptr);
  std::tm local{};
  // The time is broken down in the machine's local time zone. The _r form fills a buffer of this
  // call's own, so renders on several threads do not overwrite each other.
  localtime_r(&moment, &local);
  // Room for 64 output bytes per format byte plus 256: "%Y-%m" has 5 bytes and gets 576.
  // strftime_l returns 0 when the text does not fit, and the result is then empty.
  std::string out(256 + format.size() * 64, '\0');
  size_t written = strftime_l(out.data(), out.size(), format.c_str(), &local, c_locale);
  out.resize(written);
  return out;
}

// The returned function owns the clock. An empty clock means the system time, read at each call
// and not when the template is compiled.
Value strftime_now(TemplateClock clock) {
  return Value::function([clock = std::move(clock)](const jinja::CallArgs& args) -> jinja::JResult<Value> {
    if (args.args.size() != 1 || !args.kwargs.empty() || !args.args[0].is_string())
      return common::fail(jinja::invalid_operation("strftime_now takes one format text"));
    const std::string& format = args.args[0].as_string();
    // The format is handed on as a C string, so a NUL inside it would silently cut off the rest.
    if (format.size() > kMaxTimeFormat || format.find('\0') != std::string::npos)
      return common::fail(jinja::invalid_operation("strftime_now: the format is too long or holds a NUL"));
    return Value(format_time(format, clock ? clock() : std::time(nullptr)));
  });
}

}  // namespace

Result<std::shared_ptr<const ChatTemplate>> ChatTemplate::create(std::string_view source, TemplateClock clock) {
  // The constructor is private, which std::make_shared cannot reach, hence the plain new.
  std::shared_ptr<ChatTemplate> t(new ChatTemplate());
  t->env_ = std::make_unique<jinja::Environment>(jinja::EnvironmentOptions{.trim_blocks = true, .lstrip_blocks = true});
  t->env_->add_filter("tojson", tojson_filter);
  // transformers offers raise_exception as a function; as a filter it fails the same way.
  auto raise = [](const std::string& message) {
    // The template's own message is kept in the error, so render() reports why the template
    // refused its input.
    return common::fail(jinja::invalid_operation("template raised exception: " + message));
  };
  t->env_->add_filter("raise_exception", [raise](const Value& v, const jinja::CallArgs& args) -> jinja::JResult<Value> {
    if (!args.args.empty() || !args.kwargs.empty())
      return common::fail(jinja::too_many_arguments("raise_exception takes no arguments"));
    return raise(v.to_output());
  });
  t->env_->add_global("raise_exception", Value::function([raise](const jinja::CallArgs& args) -> jinja::JResult<Value> {
    // The message may be given by position or by the name "message".
    return raise(args.get(0, "message").to_output());
  }));
  t->env_->add_global("strftime_now", strftime_now(std::move(clock)));
  // The markers are rewritten before compiling, so the engine meets comments in their place.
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
    // An optional key is left out when it has no value, so the template sees it as undefined and
    // not as none.
    if (m.name) entries.emplace_back("name", Value(*m.name));
    entries.emplace_back("role", Value(m.role));
    if (m.tool_call_id) entries.emplace_back("tool_call_id", Value(*m.tool_call_id));
    if (m.tool_calls) entries.emplace_back("tool_calls", json_to_value(*m.tool_calls));
    message_values.push_back(jinja::make_map(std::move(entries)));
  }
  // No tools and no documents are none, as transformers passes them: templates test
  // `tools is not none` as often as `tools`.
  Value tools = Value::none();
  if (!options.tools.empty()) {
    jinja::ValueList list;
    // The definitions are converted on each render, and their members keep the order in which they
    // arrived.
    for (const auto& tool : options.tools) list.push_back(json_to_value(tool));
    tools = Value(std::move(list));
  }

  std::vector<std::pair<std::string, Value>> context = {
      {"messages", Value(std::move(message_values))},
      {"add_generation_prompt", Value(options.add_generation_prompt)},
      {"bos_token", Value(options.bos_token)},
      {"eos_token", Value(options.eos_token)},
      {"tools", std::move(tools)},
      {"documents", Value::none()},
  };
  // Set only when the request chose a value, so that a template can tell "not given" from false
  // and apply its own default.
  if (options.enable_thinking) context.emplace_back("enable_thinking", Value(*options.enable_thinking));
  auto text = env_->render("chat", jinja::make_map(std::move(context)));
  if (!text.ok()) return common::fail(Error::other("template render failed: " + text.error().display()));
  return RenderedPrompt{std::move(text).value(), options.add_generation_prompt};
}

}  // namespace tessel::server
