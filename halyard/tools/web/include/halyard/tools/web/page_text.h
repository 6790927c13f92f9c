#pragma once
// Readable text out of fetched pages: HTML to plain text, character references, line tidying,
// and the recipe a page may carry in its JSON-LD blocks. All pure; none of them fails.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace halyard::WebSearch {

// One left-to-right pass: tags vanish, block tags ("p", "br", "div", "tr", "li", "h1".."h6",
// "table") give a line feed, and script, style, noscript and svg lose their content.
std::string stripTags(std::string_view html);
// The named references &nbsp; &amp; &lt; &gt; &quot; &#39; &#x27; &apos; &mdash; &ndash;
// &hellip;, each over the whole text in that order, then the numeric ones.
std::string decodeEntities(std::string_view text);
// &#NNN; and &#xHHH; (lower-case x) for code points outside the surrogates up to U+10FFFF.
std::string decodeNumericEntities(std::string_view text);
// Lines trimmed of spaces and tabs, empty ones dropped, joined by single line feeds.
std::string tidyLines(std::string_view text);
// "PT1H30M" as "1 hour 30 minutes"; anything else unchanged.
std::string humanDuration(std::string_view iso);

// The recipe of the page's first JSON-LD Recipe with ingredients, as Markdown-like text.
std::optional<std::string> recipeText(std::string_view html);
std::vector<nlohmann::json> jsonLDObjects(std::string_view html);
std::vector<nlohmann::json> flattenJSONLD(const nlohmann::json& value, int depth);
std::optional<std::string> recipeFromObject(const nlohmann::json& object);
bool isType(const nlohmann::json& object, std::string_view type);
std::optional<std::string> textValue(const nlohmann::json* value);
std::vector<std::string> textList(const nlohmann::json* value);
// Steps in order; a section's name comes first as an entry that starts with U+0001.
std::vector<std::string> recipeSteps(const nlohmann::json* value, int depth);

}  // namespace halyard::WebSearch
