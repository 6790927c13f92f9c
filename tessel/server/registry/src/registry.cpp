/*
 * Builds the table of models the server can offer by reading each folder's files into one entry
 * per id. from_paths derives the ids and hands over to from_id_paths, which calls read_entry for
 * each pair and files the result as an entry or as a refusal with its reason. Only a config.json
 * that cannot be read refuses a folder; trouble with the template, the tokenizer files or the
 * generation config leaves that part of the entry unset, and chat_problem later turns the template
 * and tokenizer gaps into one text. Lookups return pointers into the registry's own containers, so
 * they must not outlive it.
 */
#include "tessel/server/registry/registry.h"

#include <system_error>

#include "common/lazy_log.h"
#include "common/log.h"
#include "common/result.h"
#include "common/utf8.h"
#include "tessel/loader/config.h"

namespace tessel::server {
namespace {

constexpr const char* kTarget = "tessel_server::registry";

void warn(std::string message, std::vector<common::LogField> fields) {
  common::log(common::LogLevel::Warn, kTarget, std::move(message), std::move(fields));
}

// Whether the compiled template accepts a tool list: one render of a single user message with
// one probe tool. The rendered text is not looked at.
bool accepts_tools(const ChatTemplate& chat_template) {
  // Parsed once, on the first call, and copied into the options of each probe.
  static const nlohmann::ordered_json kProbeTool = nlohmann::ordered_json::parse(
      R"({"type":"function","function":{"name":"probe","description":"probe","parameters":{"type":"object","properties":{}}}})");
  ChatMessageTpl message;
  message.role = "user";
  message.content = "test";
  RenderOptions options;
  options.tools.push_back(kProbeTool);
  options.add_generation_prompt = false;
  // A template that raises an error when tools are set gives false. One that ignores tools renders
  // without error and so counts as accepting them.
  return chat_template.render(std::span(&message, 1), options).ok();
}

void read_chat_template(ModelEntry& entry) {
  auto source = load_template_source(entry.path);
  if (!source.ok()) {
    warn("registry: no chat_template.jinja (prompt pipeline disabled for this model)",
         {{"model_id", entry.id}, {"error", source.error().display()}});
    entry.template_problem = std::string(source.error().text()) + " (" + kWriteTemplateHint + ")";
    return;
  }
  // Stored before compiling, so a template that fails to compile still leaves its source in the
  // entry while chat_template stays null.
  entry.template_source = std::make_shared<const std::string>(std::move(source).value());
  auto compiled = ChatTemplate::create(*entry.template_source);
  if (!compiled.ok()) {
    warn("registry: failed to compile chat_template.jinja", {{"model_id", entry.id}, {"error", compiled.error().display()}});
    entry.template_problem =
        (entry.path / "chat_template.jinja").string() + ": " + std::string(compiled.error().text());
    return;
  }
  entry.chat_template = std::move(compiled).value();
  // Needs the compiled template, so neither early return above gets as far as this probe.
  entry.tools_supported = accepts_tools(*entry.chat_template);
}

// The entry of one folder; when its config.json cannot be read, the reason.
common::Result<ModelEntry, std::string> read_entry(const std::string& id, const std::filesystem::path& folder) {
  ModelEntry entry;
  entry.id = id;
  std::error_code ec;
  auto canonical = std::filesystem::canonical(folder, ec);
  // If the path cannot be resolved, for example because the folder does not exist, the path as
  // given is kept and load_config reports the failure with it.
  entry.path = ec ? folder : canonical;

  auto config = loader::load_config(entry.path);
  if (!config.ok()) {
    warn("registry: skipping unreadable snapshot", {{"path", entry.path.string()}, {"error", config.error().display()}});
    return common::fail(config.error().display());
  }
  entry.architecture = config->architectures.empty() ? "unknown" : config->architectures.front();

  read_chat_template(entry);
  // Also true when the template is missing or did not compile, so this line can follow one of the
  // template warnings.
  if (!entry.tools_supported) {
    COMMON_LOG(common::LogLevel::Debug, kTarget,
               "registry: template does not support tool injection \u2014 tools will be disabled for this model",
               {{"model_id", entry.id}});
  }

  auto tokens = load_tokenizer_config(entry.path);
  if (tokens.ok()) {
    entry.bos_token = tokens->bos_token;
    entry.eos_token = tokens->eos_token;
  } else {
    warn("registry: missing tokenizer_config.json; bos/eos tokens unknown",
         {{"model_id", entry.id}, {"error", tokens.error().display()}});
  }

  auto tokenizer = load_tokenizer(entry.path);
  if (tokenizer.ok()) {
    entry.tokenizer = std::move(tokenizer).value();
  } else {
    warn("registry: failed to load tokenizer.json (prompt pipeline disabled)",
         {{"model_id", entry.id}, {"error", tokenizer.error().display()}});
    entry.tokenizer_problem = std::string(tokenizer.error().text());
  }

  auto generation = read_generation_config(entry.path);
  // Three outcomes: a failure is logged and ignored, a success holding a value is stored, and a
  // success holding nothing leaves generation_config null without a warning.
  if (!generation.ok()) {
    // The reader's texts are "read {path}: {cause}" and "parse {path}: {cause}".
    warn("registry: generation_config.json present but failed to parse; ignoring",
         {{"model_id", entry.id}, {"error", std::string(generation.error().text())}});
  } else if (*generation) {
    entry.generation_config = std::make_shared<const GenerationConfig>(**generation);
  }

  entry.path_text = common::utf8_lossy(entry.path.native());
  return entry;
}

}  // namespace

// Reports both halves at once, joined by "; ", so a folder lacking template and tokenizer shows
// both reasons. The fixed texts step in when a part is null but no reason was recorded.
std::optional<std::string> ModelEntry::chat_problem() const {
  std::string out;
  if (!chat_template) out = template_problem.empty() ? "chat_template.jinja could not be used" : template_problem;
  if (!tokenizer) {
    if (!out.empty()) out += "; ";
    out += tokenizer_problem.empty() ? "tokenizer.json could not be used" : tokenizer_problem;
  }
  if (out.empty()) return std::nullopt;
  return out;
}

ModelRegistry ModelRegistry::from_paths(const std::vector<std::filesystem::path>& folders) {
  std::vector<ModelIdPath> pairs;
  pairs.reserve(folders.size());
  // The id comes from the path as given, before links are resolved. "/a/m" and "/b/m" both give
  // "m" and then compete for that id in from_id_paths.
  for (const auto& folder : folders) pairs.emplace_back(model_id_for_path(folder), folder);
  return from_id_paths(pairs);
}

ModelRegistry ModelRegistry::from_id_paths(const std::vector<ModelIdPath>& pairs) {
  ModelRegistry registry;
  for (const auto& [id, folder] : pairs) {
    auto entry = read_entry(id, folder);
    // An id is never in both maps: a readable folder erases an earlier refusal, and a broken one
    // is recorded only while no entry holds the id. Among several broken folders with one id the
    // last reason stays.
    if (entry.ok()) {
      registry.entries_.insert_or_assign(id, std::move(entry).value());
      registry.refusals_.erase(id);
    } else if (!registry.entries_.contains(id)) {
      registry.refusals_.insert_or_assign(id, std::move(entry).error());
    }
  }
  return registry;
}

const ModelEntry* ModelRegistry::get(std::string_view id) const {
  auto it = entries_.find(id);
  return it == entries_.end() ? nullptr : &it->second;
}

const std::string* ModelRegistry::refusal(std::string_view id) const {
  auto it = refusals_.find(id);
  return it == refusals_.end() ? nullptr : &it->second;
}

std::string refused_model_message(std::string_view id, const std::string& refusal) {
  return "model '" + std::string(id) + "' is not ready: " + refusal;
}

std::vector<const ModelEntry*> ModelRegistry::list() const {
  std::vector<const ModelEntry*> out;
  out.reserve(entries_.size());
  for (const auto& [id, entry] : entries_) out.push_back(&entry);
  return out;
}

std::string model_id_for_path(const std::filesystem::path& folder) {
  const std::string& text = folder.native();
  std::string_view last;
  size_t start = 0;
  // The bound includes text.size() so that an empty path or a trailing slash gives one last empty
  // part, which is ignored. For "a/." the parts are "a" at 0 and "." at 2; the second is skipped
  // and "a" remains. For "a/.." the last part is "..", which ends as "unknown".
  while (start <= text.size()) {
    size_t end = text.find('/', start);
    if (end == std::string::npos) end = text.size();
    std::string_view part(text.data() + start, end - start);
    // "." counts only as the leading component of a relative path.
    if (!part.empty() && (part != "." || start == 0)) last = part;
    start = end + 1;
  }
  if (last.empty() || last == "." || last == ".." || !common::is_valid_utf8(last)) return "unknown";
  return std::string(last);
}

}  // namespace tessel::server
