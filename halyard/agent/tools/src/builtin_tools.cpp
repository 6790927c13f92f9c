/*
 * Carries out the agent's own tools. run() picks the method by name, and each method reads its
 * arguments, refuses what it can't use, calls a service and returns a sentence for the model. The
 * note tools ask for a reindex and update the turn's record only after the file operation has
 * succeeded. Settings go to the app's handler, this machine's place provider or the asking phone,
 * while searches first have any near-me phrase replaced by a place.
 */
#include "halyard/agent/tools/builtin_tools.h"

#include <future>

#include "common/unicode_case.h"
#include "halyard/agent/tools/near_me.h"
#include "halyard/agent/tools/tool_schemas.h"
#include "halyard/tools/notes/agent_files.h"
#include "halyard/base/settings/settings_control.h"

namespace halyard {
namespace {

using Json = nlohmann::json;

AgentResult<std::string> refuse(std::string text) { return common::fail(AgentError::service(std::move(text))); }

// Gives null for a missing key and for a value that is not a string, while an empty string gives a
// valid pointer. The pointer refers into `arguments`, so it must not outlive that object.
const std::string* text(const Json& arguments, const char* key) {
  auto found = arguments.find(key);
  return found != arguments.end() && found->is_string() ? &found->get_ref<const std::string&>() : nullptr;
}

bool blankText(std::string_view value) {
  return value.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

// The first field is the note's file name, which the delete branch of reviseNote() relies on to
// find the citation again.
Citation noteCitation(const AgentNote& note, std::string detail) {
  return Citation{note.fileName(), note.indexedPath(), note.rtf.string(), std::move(detail), std::nullopt};
}

}  // namespace

bool BuiltinTools::isBuiltin(std::string_view name) {
  return isNoteWritingTool(name) || name == kSearchWebTool || name == kUpdateSettingTool;
}

CallResult<McpToolResult> BuiltinTools::run(std::string_view name, const Json& arguments,
                                            const std::optional<Asker>& asker, TurnRecord& record) const {
  // Starts as the refusal for an unknown name, which stands unless one of the branches below
  // replaces it.
  AgentResult<std::string> reply = refuse("unknown tool " + std::string(name));
  if (name == kSaveNoteTool) reply = saveNote(arguments, record);
  else if (name == kRememberTool) reply = remember(arguments);
  else if (name == kReviseNoteTool) reply = reviseNote(arguments, record);
  else if (name == kUpdateSettingTool) reply = updateSetting(arguments, asker, record);
  else if (name == kSearchWebTool) reply = searchWeb(arguments, asker, record);
  if (!reply) return common::fail(CallError(reply.error()));
  return McpToolResult{std::move(*reply), {}};
}

AgentResult<std::string> BuiltinTools::saveNote(const Json& arguments, TurnRecord& record) const {
  const std::string* title = text(arguments, "title");
  const std::string* content = text(arguments, "content");
  if (title == nullptr || content == nullptr || blankText(*content))
    return refuse("save_note needs a title and non-empty content");
  const AgentFiles files(services_.config, services_.paths);
  // TRY returns early on failure, so a note that was not saved is neither cited nor sent for
  // indexing.
  const AgentNote note = TRY(files.save(*title, *content));
  record.createdFiles.push_back(noteCitation(note, "saved just now"));
  services_.reindex(note.indexedPath());
  return "Saved note to " + note.indexedPath() + ".";
}

AgentResult<std::string> BuiltinTools::remember(const Json& arguments) const {
  const std::string* fact = text(arguments, "fact");
  if (fact == nullptr) return refuse("remember needs a fact");
  const AgentFiles files(services_.config, services_.paths);
  TRY(files.remember(*fact, services_.clock.wallNow(), services_.paths, services_.helpers));
  // Reached only once the fact is written, so a failed write leaves the context block alone.
  // Unlike the note tools, this one adds no citation and asks for no reindex.
  services_.forgetContext();
  return "Recorded in " + std::string(AgentFiles::instructionsFileName) + ": " + *fact;
}

AgentResult<std::string> BuiltinTools::reviseNote(const Json& arguments, TurnRecord& record) const {
  const std::string* name = text(arguments, "name");
  if (name == nullptr) return refuse("revise_note needs the note's name");
  const std::string* actionText = text(arguments, "action");
  // A missing action, or one that is not text, means "update". Lowering the case lets "Delete" or
  // "APPEND" work too.
  const std::string action = actionText != nullptr ? common::utf8_to_lower(*actionText) : "update";
  const AgentFiles files(services_.config, services_.paths);
  // Handled before the content check, because deleting needs no content.
  if (action == "delete") {
    const AgentNote note = TRY(files.remove(*name));
    services_.reindex(note.indexedPath());
    // A note written earlier in the same turn may already be cited; its entries go, so that the
    // answer does not name a deleted file as a source.
    std::erase_if(record.createdFiles, [&](const Citation& c) { return c.name == note.fileName(); });
    return "Deleted " + note.fileName() + ".";
  }
  if (action != "append" && action != "update")
    return refuse("revise_note action must be \"append\", \"update\" or \"delete\"");
  const std::string* content = text(arguments, "content");
  if (content == nullptr || blankText(*content)) return refuse("revise_note with action=" + action + " needs content");
  const bool append = action == "append";
  // Both changes share the steps below and differ only in the file operation and the wording.
  AgentResult<AgentNote> changed = append ? files.append(*name, *content) : files.update(*name, *content);
  if (!changed) return common::fail(changed.error());
  const AgentNote& note = *changed;
  services_.reindex(note.indexedPath());
  record.createdFiles.push_back(noteCitation(note, append ? "added to just now" : "updated just now"));
  return (append ? "Added to " : "Updated ") + note.fileName() + ".";
}

AgentResult<std::string> BuiltinTools::updateSetting(const Json& arguments, const std::optional<Asker>& asker,
                                                     TurnRecord& record) const {
  const std::string* settingText = text(arguments, "setting");
  const std::optional<AgentSetting> setting = settingText ? parseAgentSetting(*settingText) : std::nullopt;
  if (!setting) {
    std::string names;
    for (const AgentSettingInfo& info : allAgentSettings()) names += (names.empty() ? "" : ", ") + std::string(info.rawName);
    return refuse("unknown setting; the choices are " + names);
  }
  const std::string* valueText = text(arguments, "value");
  std::string value = valueText != nullptr ? *valueText : "";
  // The home area is free text, so it skips both normalizing and the list of choices. For the
  // other settings a missing value arrives here as an empty string and is checked like any other.
  if (*setting != AgentSetting::homeArea) {
    value = SettingsControl::normalize(value);
    bool allowed = false;
    std::string listed;
    // Runs through every choice even after a match, because the same loop builds the list for the
    // refusal.
    for (std::string_view choice : choices(*setting)) {
      allowed = allowed || value == choice;
      listed += (listed.empty() ? "" : ", ") + std::string(choice);
    }
    if (!allowed) return refuse(std::string(rawName(*setting)) + " must be one of: " + listed);
  }
  if (!isPerDevice(*setting)) {
    const std::optional<SettingsControl::Handler> handler = SettingsControl::handler();
    // Two checks: a handler may not be registered at all, or the registered one may be empty.
    if (!handler || !*handler) return refuse("settings can't be changed from here");
    // A promise can't be copied, so the callback shares ownership of it, which also keeps it alive
    // for as long as the callback exists.
    auto promise = std::make_shared<std::promise<AgentResult<std::string>>>();
    auto answer = promise->get_future();
    (*handler)(*setting, value, [promise](AgentResult<std::string> reply) { promise->set_value(std::move(reply)); });
    // Blocks until the handler replies. The handler must call back exactly once, since a second
    // set_value throws and no call leaves this waiting, and its reply must not depend on work
    // queued for this same thread.
    return answer.get();
  }
  if (!asker || !asker->isRemote) return services_.place.applySetting(*setting, value);
  // Only queued here, as the setting belongs to the remote phone; the reply therefore says that
  // the phone was asked, not that the change is done.
  record.pendingDeviceSettings.push_back(SettingChange{std::string(rawName(*setting)), value});
  return "Asked the phone that sent this question to set " + std::string(label(*setting)) + " to " + value +
         ". It applies on that device. If it needs a system permission, a prompt will appear there and has to be "
         "answered before it works. Tell the user this plainly rather than promising it is already done.";
}

std::optional<std::string> BuiltinTools::placeForTurn(const std::optional<Asker>& asker) const {
  if (asker) {
    // An empty place counts as none, so a near-me search is refused instead of being sent with a
    // blank town.
    if (asker->place && !asker->place->empty()) return asker->place;
    return std::nullopt;
  }
  return services_.place.currentPlace();
}

AgentResult<std::string> BuiltinTools::searchWeb(const Json& arguments, const std::optional<Asker>& asker,
                                                 TurnRecord& record) const {
  const std::string* query = text(arguments, "query");
  if (query == nullptr) return refuse("search_web needs a query");
  std::string searched = *query;
  // The place is looked up only when the query holds a near-me phrase. With "Leeds" as the place,
  // "cafes near me" is searched as "cafes in Leeds". The range holds byte positions in the
  // original query, so it must be applied to that same text.
  if (const auto phrase = nearMeRange(*query)) {
    const std::optional<std::string> place = placeForTurn(asker);
    if (!place) return refuse(std::string(kNearMeRefusal));
    searched = placeNearMe(*query, *phrase, *place);
  }
  WebSearch::Answer answer = TRY(services_.webSearch(searched));
  recordWebResults(answer.results, record);
  // The move has to be written out, because returning a member of a local object would otherwise
  // copy it.
  return std::move(answer.toolText);
}

}  // namespace halyard
