#pragma once
// Request records of the generation engine that do not depend on the API a request came
// through: tools, the tool choice and the response format.

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace tessel::server::engine {

struct NormalizedTool {
  std::string name;
  std::optional<std::string> description;
  nlohmann::ordered_json parameters;  // the JSON Schema of the arguments; null when none was given
};

struct NormalizedToolChoice {
  enum class Kind { Auto, None, Required, Named };
  Kind kind = Kind::Auto;
  std::string name;  // Named only

  // "Auto", "None", "Required", or Named("name") with the name quoted.
  std::string debug_text() const;
};

struct NormalizedResponseFormat {
  enum class Kind { Text, JsonObject, JsonSchema };
  Kind kind = Kind::Text;
  // JsonSchema only:
  std::string name;
  nlohmann::ordered_json schema;
  bool strict = false;
};

// The tool as the chat template receives it: {"type":"function","function":{"name",
// "description" (null when absent),"parameters"}}.
nlohmann::ordered_json normalized_to_jinja_tool(const NormalizedTool& tool);
std::vector<nlohmann::ordered_json> normalized_to_jinja_tools(const std::vector<NormalizedTool>& tools);

}  // namespace tessel::server::engine
