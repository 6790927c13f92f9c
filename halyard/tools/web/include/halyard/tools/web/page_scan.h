#pragma once
// The pieces of a page the web tool looks for, found by a forward scan over the UTF-8 bytes.
// Each finder gives exactly the matches (and groups) of its expression run caseless and
// dot-matches-all, left to right without overlaps:
//
//   links:    <a[^>]+href=["']([^"']+)["'][^>]*class=['"]result-link['"][^>]*>(.*?)</a>
//   snippets: <td[^>]*class=['"]result-snippet['"][^>]*>(.*?)</td>
//   JSON-LD:  <script[^>]*type=["']application/ld\+json["'][^>]*>(.*?)</script>
//
// A backtracking matcher spends most of a 4 MiB page re-reading tags; here every delimiter is
// looked up with a cached forward search, so no byte is read more than a few times whatever
// the page holds. Caseless is meant as the expression matcher means it for these literals:
// ASCII letters in either case, the Kelvin sign and the long s for "k" and "s", and the sharp s
// (small or capital) for "ss".

#include <string_view>
#include <vector>

namespace halyard::WebSearch {

struct LiteLinkMatch {
  std::string_view href;   // the link target as written
  std::string_view inner;  // the link's inner HTML
};

// Views into `html`, in document order.
std::vector<LiteLinkMatch> findResultLinks(std::string_view html);
std::vector<std::string_view> findResultSnippets(std::string_view html);
std::vector<std::string_view> findJsonLDBlocks(std::string_view html);

}  // namespace halyard::WebSearch
