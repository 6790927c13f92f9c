/*
 * Builds the JSON function descriptions that tell a language model which tools it can call and
 * with what arguments. Each schema accessor builds its result on first use and then hands out a
 * reference to the same static object. The note tools come as a list, web search and settings as
 * single objects.
 */
#include "halyard/agent/tools/tool_schemas.h"

#include <utility>

#include "halyard/base/settings/agent_setting.h"

namespace halyard {
namespace {

using Json = nlohmann::json;

// Fits free text arguments; those with a fixed set of choices are spelled out in place because
// they need an enum.
Json property(std::string description) { return {{"type", "string"}, {"description", std::move(description)}}; }

Json tool(std::string_view name, std::string description, Json properties, std::vector<std::string> required) {
  // nlohmann::json makes a brace list an object when every element is a pair led by a string, and
  // an array otherwise. The nested pairs below depend on that, while required is a vector and
  // becomes an array.
  return {{"type", "function"},
          {"function",
           {{"name", name},
            {"description", std::move(description)},
            {"parameters", {{"type", "object"}, {"properties", std::move(properties)}, {"required", std::move(required)}}}}}};
}

}  // namespace

const std::vector<Json>& noteToolSchemas() {
  // For a revision only name and action are required, since a delete has no content.
  static const std::vector<Json> schemas{
      tool(kSaveNoteTool,
           "Save a Markdown note for the user into their Documents folder (Bramble Notes folder). Use it when the user asks "
           "you to save, write down or export something. Not for remembering instructions.",
           {{"title", property("Short title; becomes the file name")}, {"content", property("Markdown body of the note")}},
           {"title", "content"}),
      tool(kRememberTool,
           "Record one lasting fact, preference, or standing instruction in the user's Agent Instructions file, which is "
           "read at the start of every conversation. Use ONLY when the user explicitly asks to remember something or "
           "states a permanent preference.",
           {{"fact", property("The single fact or instruction, one sentence")}}, {"fact"}),
      tool(kReviseNoteTool,
           "Change or delete a note that already exists in Bramble Notes. Use this, never save_note, when a note is to "
           "be corrected, rewritten, added to or removed: save_note would leave them holding two copies. Find the note "
           "first so you have its exact name.",
           {{"name", property("The note's file name, exactly as you found it")},
            {"action",
             {{"type", "string"},
              {"enum", {"append", "update", "delete"}},
              {"description",
               "append adds to the end and keeps what is already there: use it whenever the user is adding something. "
               "update REPLACES the whole note: only for correcting or rewriting it after you have read it. delete "
               "removes it permanently."}}},
            {"content", property("Markdown to add, for append. For update, the complete new body. Ignored for delete.")}},
           {"name", "action"}),
  };
  return schemas;
}

const Json& searchWebSchema() {
  static const Json schema = tool(
      kSearchWebTool,
      "Look something up on the open web: current events, opening hours, prices, how-to, product details, anything "
      "outside the user's own files. Given a URL instead of a query, reads that page directly. Returns ranked results "
      "and the text of the top pages.",
      {{"query", property("What to search for, or a URL to read")}}, {"query"});
  return schema;
}

const Json& updateSettingSchema() {
  static const Json schema = [] {
    // Starting from an explicit array keeps the enum a list even with no settings; a default Json
    // would be null.
    Json names = Json::array();
    // The names follow allAgentSettings, but the accepted values described under "value" are
    // written by hand and have to be kept in step with it.
    for (const AgentSettingInfo& info : allAgentSettings()) names.push_back(info.rawName);
    return tool(kUpdateSettingTool,
                "Change one of the user's Bramble settings when they ask you to, for example turning web search on or "
                "telling you where they are. Current values are in the context.",
                {{"setting", {{"type", "string"}, {"enum", names}, {"description", "Which setting to change"}}},
                 {"value", property("on/off for switches; off, typed or device for location; neighbourhood or city for "
                                    "location_precision; a town or area name for home_area")}},
                {"setting", "value"});
  }();
  return schema;
}

// Has to name the same tools as noteToolSchemas: one added there is not recognised until it is
// added here too.
bool isNoteWritingTool(std::string_view name) {
  return name == kSaveNoteTool || name == kReviseNoteTool || name == kRememberTool;
}

}  // namespace halyard
