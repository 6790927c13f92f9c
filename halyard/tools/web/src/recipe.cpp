// The recipe a page describes in its JSON-LD blocks (schema.org Recipe), laid out as short
// Markdown: a cooking page's ingredients and method are worth more than its stripped text.

#include <nlohmann/json.hpp>

#include "common/unicode_case.h"
#include "halyard/tools/web/page_scan.h"
#include "halyard/tools/web/page_text.h"

namespace halyard::WebSearch {

using nlohmann::json;

namespace {

// First byte of a section heading inside the flat list of steps. recipeSteps puts it there and
// recipeFromObject cuts it off again with substr(1), so headings and steps share one vector and
// keep their order.
constexpr char kSectionMark = '\x01';

bool equalsCaseless(std::string_view a, std::string_view b) {
  return common::utf8_to_lower(a) == common::utf8_to_lower(b);
}

const json* member(const json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

}  // namespace

// Parsing runs with exceptions off: a malformed block comes back as a discarded value and is
// skipped, and the blocks after it are still read. Objects come out in page order, which decides
// the recipe that recipeText finds first.
std::vector<json> jsonLDObjects(std::string_view html) {
  std::vector<json> objects;
  for (std::string_view block : findJsonLDBlocks(html)) {
    auto value = json::parse(block, nullptr, false);
    if (value.is_discarded() || !(value.is_object() || value.is_array())) continue;
    for (auto& object : flattenJSONLD(value, 0)) objects.push_back(std::move(object));
  }
  return objects;
}

// Lists an object before the members of its "@graph". Arrays and graphs each cost a level, and
// anything at depth 4 is dropped: for an array holding an object whose graph is an array, the
// levels are 0, 1 and 2, and the graph's objects still pass at 3. Objects nested under other keys
// are not lifted out.
std::vector<json> flattenJSONLD(const json& value, int depth) {
  std::vector<json> out;
  if (depth > 3) return out;
  if (value.is_array()) {
    for (const auto& element : value) {
      for (auto& object : flattenJSONLD(element, depth + 1)) out.push_back(std::move(object));
    }
  } else if (value.is_object()) {
    out.push_back(value);
    if (const json* graph = member(value, "@graph")) {
      for (auto& object : flattenJSONLD(*graph, depth + 1)) out.push_back(std::move(object));
    }
  }
  return out;
}

// "@type" may be one string or an array of them; one matching entry is enough. The whole string is
// compared, ignoring case.
bool isType(const json& object, std::string_view type) {
  const json* value = member(object, "@type");
  if (!value) return false;
  if (value->is_string()) return equalsCaseless(value->get_ref<const std::string&>(), type);
  if (value->is_array()) {
    for (const auto& element : *value) {
      if (element.is_string() && equalsCaseless(element.get_ref<const std::string&>(), type)) return true;
    }
  }
  return false;
}

// Gives the first usable text, or nothing, but not an empty string. A number is written out, so 4
// becomes "4"; an array yields its first element with text, so a blank followed by "4 servings"
// gives "4 servings". Objects, booleans and null have no text here.
std::optional<std::string> textValue(const json* value) {
  if (!value) return std::nullopt;
  if (value->is_string()) {
    std::string decoded = decodeEntities(value->get_ref<const std::string&>());
    std::string trimmed(common::trim_unicode_whitespace(decoded));
    if (trimmed.empty()) return std::nullopt;
    return trimmed;
  }
  if (value->is_number()) return value->dump();
  if (value->is_array()) {
    for (const auto& element : *value) {
      if (auto text = textValue(&element)) return text;
    }
  }
  return std::nullopt;
}

// A lone string or number becomes a list of one. In an array each element gives at most one entry,
// so a nested array adds just its first text.
std::vector<std::string> textList(const json* value) {
  std::vector<std::string> out;
  if (value && value->is_array()) {
    for (const auto& element : *value) {
      if (auto text = textValue(&element); text && !text->empty()) out.push_back(std::move(*text));
    }
  } else if (auto text = textValue(value)) {
    out.push_back(std::move(*text));
  }
  return out;
}

// Flattens strings, arrays, step objects and named sections into one ordered list. The depth limit
// ends the recursion on deeply nested input; what lies below it is left out without an error.
std::vector<std::string> recipeSteps(const json* value, int depth) {
  std::vector<std::string> out;
  if (!value || depth > 5) return out;
  if (value->is_string()) {
    std::string step = tidyLines(decodeEntities(value->get_ref<const std::string&>()));
    if (!step.empty()) out.push_back(std::move(step));
  } else if (value->is_array()) {
    for (const auto& element : *value) {
      for (auto& step : recipeSteps(&element, depth + 1)) out.push_back(std::move(step));
    }
  } else if (value->is_object()) {
    if (const json* items = member(*value, "itemListElement")) {
      auto sub = recipeSteps(items, depth + 1);
      auto name = textValue(member(*value, "name"));
      // A section that yields no steps leaves no heading behind, and one without a name passes its
      // steps on bare.
      if (!name || sub.empty()) return sub;
      out.push_back(std::string(1, kSectionMark) + tidyLines(*name));
      for (auto& step : sub) out.push_back(std::move(step));
      return out;
    }
    auto text = textValue(member(*value, "text"));
    if (!text) text = textValue(member(*value, "name"));
    if (text) out.push_back(tidyLines(*text));
  }
  return out;
}

std::optional<std::string> recipeFromObject(const json& object) {
  // An object of another type, or a recipe without ingredients, gives nothing, which lets
  // recipeText go on to the next object.
  if (!isType(object, "Recipe")) return std::nullopt;
  auto ingredients = textList(member(object, "recipeIngredient"));
  if (ingredients.empty()) return std::nullopt;
  std::vector<std::string> lines;
  if (auto name = textValue(member(object, "name"))) lines.push_back("# " + *name);
  if (auto yield = textValue(member(object, "recipeYield"))) lines.push_back("Serves: " + *yield);
  if (auto time = textValue(member(object, "totalTime"))) lines.push_back("Total time: " + humanDuration(*time));
  // Lines are joined with one newline, so the newline at the front of a heading makes the blank
  // line above it.
  lines.push_back("\n## Ingredients");
  for (const auto& ingredient : ingredients) lines.push_back("- " + ingredient);
  auto steps = recipeSteps(member(object, "recipeInstructions"), 0);
  if (!steps.empty()) {
    lines.push_back("\n## Method");
    // The count runs on across sections: two sections of 2 and 3 steps are numbered 1 to 2 and 3
    // to 5.
    int counter = 0;
    for (const auto& step : steps) {
      if (!step.empty() && step.front() == kSectionMark) {
        lines.push_back("\n### " + step.substr(1));
      } else {
        lines.push_back(std::to_string(++counter) + ". " + step);
      }
    }
  }
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) out += (i ? "\n" : "") + lines[i];
  return out;
}

std::optional<std::string> recipeText(std::string_view html) {
  for (const auto& object : jsonLDObjects(html)) {
    if (auto recipe = recipeFromObject(object)) return recipe;
  }
  return std::nullopt;
}

}  // namespace halyard::WebSearch
