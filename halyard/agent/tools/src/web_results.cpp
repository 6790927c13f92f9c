/*
 * Sorts web search results into the turn's record as citations: those with page text as pages, the
 * rest as hits. Each citation carries the host cut from its address, if it has one.
 */
#include "halyard/agent/tools/builtin_tools.h"

namespace halyard {
namespace {

// The host of an absolute address, without user information or port.
std::optional<std::string> hostOf(std::string_view url) {
  const size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return std::nullopt;
  std::string_view rest = url.substr(scheme + 3);
  // The path goes first, so an '@' inside it isn't taken for the end of the user information.
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (const size_t at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  if (rest.starts_with('[')) {
    // An IPv6 address holds colons itself, so it is cut after its bracket instead.
    const size_t close = rest.find(']');
    rest = close == std::string_view::npos ? rest : rest.substr(0, close + 1);
  } else {
    rest = rest.substr(0, rest.find(':'));
  }
  if (rest.empty()) return std::nullopt;
  return std::string(rest);
}

}  // namespace

void BuiltinTools::recordWebResults(const std::vector<WebSearch::Result>& results, TurnRecord& record) {
  for (const WebSearch::Result& result : results) {
    Citation citation{result.title, result.url, std::nullopt, hostOf(result.url), std::nullopt};
    const bool read = result.pageText && !result.pageText->empty();
    (read ? record.webPages : record.webHits).push_back(std::move(citation));
  }
}

}  // namespace halyard
