/*
 * Renders a tool choice as debug text and converts tools into the JSON objects handed to Jinja
 * chat templates.
 */
#include "tessel/server/engine/types.h"

#include "common/json_record.h"

namespace tessel::server::engine {

std::string NormalizedToolChoice::debug_text() const {
  switch (kind) {
    case Kind::Auto: return "Auto";
    case Kind::None: return "None";
    case Kind::Required: return "Required";
    case Kind::Named: return "Named(" + common::json::debug_quoted(name) + ")";
  }
  // Reached only when the kind holds no listed enumerator.
  return {};
}

nlohmann::ordered_json normalized_to_jinja_tool(const NormalizedTool& tool) {
  // The ordered type keeps insertion order, so a template that prints the object shows name,
  // description, parameters; plain nlohmann::json would sort the keys.
  nlohmann::ordered_json function = nlohmann::ordered_json::object();
  function["name"] = tool.name;
  // A missing description becomes null, so the key is present either way.
  function["description"] = tool.description ? nlohmann::ordered_json(*tool.description) : nlohmann::ordered_json(nullptr);
  function["parameters"] = tool.parameters;
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["type"] = "function";
  out["function"] = std::move(function);
  return out;
}

std::vector<nlohmann::ordered_json> normalized_to_jinja_tools(const std::vector<NormalizedTool>& tools) {
  std::vector<nlohmann::ordered_json> out;
  out.reserve(tools.size());
  for (const auto& tool : tools) out.push_back(normalized_to_jinja_tool(tool));
  return out;
}

}  // namespace tessel::server::engine
