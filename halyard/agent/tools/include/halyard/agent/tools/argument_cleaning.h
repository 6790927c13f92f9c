#pragma once
// Models sometimes run their own control markup into a tool argument ("Groceries<|channel>…").
// Each text argument is cut before the first such marker and trimmed; an argument that would
// be left empty is kept as it came.

#include <nlohmann/json.hpp>

namespace halyard {

nlohmann::json stripControlTokens(const nlohmann::json& value);

// The arguments text as a JSON object with every value cleaned: anything that is not an object
// (or not JSON at all) gives an empty object, so a tool reports its own missing-argument text.
nlohmann::json cleanedArguments(std::string_view argumentsText);

}  // namespace halyard
