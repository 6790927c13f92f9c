#pragma once
// The search_web tool: a query that is an address is read as a page; words are searched on
// the lite HTML search endpoint, then on the encyclopedia when that finds nothing, and the
// first two hits are read. Every piece of page text in the tool's answer is fenced off as
// untrusted.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "halyard/base/foundation/agent_error.h"
#include "halyard/tools/web/web_access.h"

namespace halyard::WebSearch {

struct Result {
  std::string title;
  std::string url;  // absolute; also the hit's identity
  std::string snippet;
  std::optional<std::string> pageText;

  bool operator==(const Result&) const = default;
};

struct Answer {
  std::string toolText;
  std::vector<Result> results;
};

AgentResult<Answer> run(std::string_view query, const WebAccess& access = WebAccess::defaults());

// The address a query names ("https://" added to a bare host with a path), or nothing when the
// query is words to search for.
std::optional<std::string> urlFromQuery(std::string_view trimmedQuery);
AgentResult<std::vector<Result>> liteSearch(std::string_view query, const WebAccess& access);
std::vector<Result> parseLiteResults(std::string_view html);
AgentResult<std::vector<Result>> encyclopediaSearch(std::string_view query, const WebAccess& access);
std::optional<Result> encyclopediaResult(const nlohmann::json& hit, std::string_view site);
std::string toolText(const std::vector<Result>& results, std::string_view query);

// application/x-www-form-urlencoded: letters, digits and "-._~" as they are, a space as "+",
// every other byte as %XX.
std::string formEncode(std::string_view text);

}  // namespace halyard::WebSearch
