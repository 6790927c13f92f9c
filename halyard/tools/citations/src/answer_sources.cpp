/*
 * Turns text into source lists: the hits of a search answer become citations, and the wording of
 * an answer then decides which citations it names. Two further scans collect picture names from
 * attachment tags and find notes an answer says it saved although no write backs that. The
 * functions share no state and work on what the caller passes in, matching by plain substring.
 * Whether a cited file gets a fileURL is left to openable; a citation it refuses is still listed,
 * without one.
 */
#include "halyard/tools/citations/answer_sources.h"

#include <algorithm>
#include <array>
#include <set>

#include "common/search_hit.h"
#include "common/unicode_case.h"
#include "halyard/tools/citations/openable.h"

namespace halyard {
namespace {

namespace fs = std::filesystem;

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// A path that ends in a slash has no file name, so "Docs/" comes back whole while "Docs/plan.md"
// gives "plan.md".
std::string lastComponent(const std::string& path) {
  const std::string name = fs::path(path).filename().string();
  return name.empty() ? path : name;
}

constexpr std::array<std::string_view, 10> kPictureExtensions{"heic", "heif", "jpg", "jpeg", "png",
                                                              "gif",  "webp", "tiff", "tif",  "bmp"};

constexpr std::array<std::string_view, 19> kClaimPhrases{
    "i've updated",      "i've added",       "i've saved",        "i've created",     "i've written",
    "i've put",          "i updated",        "i added",           "i saved",          "i created",
    "i wrote",           "i also updated",   "i also added",      "have been updated", "has been updated",
    "have been added",   "has been added",   "have been saved",   "has been saved"};

}  // namespace

std::vector<Citation> searchHitCitations(std::string_view text, const AgentFiles& files,
                                         const std::optional<fs::path>& documentRoot) {
  std::vector<Citation> citations;
  std::set<std::string> seen;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    const std::optional<common::SearchHitHeader> header = common::parse_search_hit_header(text.substr(start, end - start));
    // Advance before the skip below, or a line without a header would be read forever. After the
    // last line this gives text.size() + 1, which ends the loop.
    start = end + 1;
    if (!header || !seen.insert(header->path).second) continue;

    std::string detail = header->type.value_or("");
    // Type "note" with pages "p2-3" gives "note · p2-3"; either one alone stands without the dot,
    // and with neither the detail stays unset.
    if (header->pages) detail = detail.empty() ? *header->pages : detail + " · " + *header->pages;
    // The name shown and the file to open follow the visible note when there is one, while path
    // keeps the hit's own spelling, which mentionedCitations looks for in the answer.
    const std::optional<fs::path> visible = files.visibleNote(header->path);
    Citation citation;
    citation.path = header->path;
    citation.name = visible ? visible->filename().string() : lastComponent(header->path);
    if (auto file = openable(visible ? *visible : fs::path(header->path), documentRoot)) citation.fileURL = file->string();
    if (!detail.empty()) citation.detail = detail;
    citations.push_back(std::move(citation));
  }
  return citations;
}

std::vector<Citation> mentionedCitations(std::string_view answer, std::span<const Citation> citations) {
  if (answer.empty()) return {};
  std::vector<Citation> kept;
  for (const Citation& citation : citations) {
    const bool named = contains(answer, citation.path) || contains(answer, citation.name);
    if (!named) continue;
    const bool known = std::any_of(kept.begin(), kept.end(), [&](const Citation& c) { return c.path == citation.path; });
    if (!known) kept.push_back(citation);
  }
  // A citation named only by its path has no name position and gets 0, so it sorts to the front.
  // In "See b.txt then a.txt; also z/c.pdf" a citation called c.txt with path z/c.pdf comes first,
  // then b.txt at 4, then a.txt at 15.
  auto position = [&](const Citation& citation) {
    const size_t at = answer.find(citation.name);
    return at == std::string_view::npos ? size_t{0} : at;
  };
  std::stable_sort(kept.begin(), kept.end(), [&](const Citation& a, const Citation& b) { return position(a) < position(b); });
  return kept;
}

// Keeps the order of the citations and does not merge equal paths, unlike mentionedCitations. Path
// and name must match in exact case; the host in detail is tried only after them, with case
// folded.
std::vector<Citation> mentionedWebCitations(std::string_view answer, std::span<const Citation> citations) {
  if (answer.empty()) return {};
  const std::string lowered = common::utf8_to_lower(answer);
  std::vector<Citation> kept;
  for (const Citation& citation : citations) {
    bool named = contains(answer, citation.path) || contains(answer, citation.name);
    if (!named && citation.detail) {
      std::string host = common::utf8_to_lower(*citation.detail);
      if (host.starts_with("www.")) host.erase(0, 4);
      named = !host.empty() && contains(lowered, host);
    }
    if (named) kept.push_back(citation);
  }
  return kept;
}

std::vector<std::string> imageAttachmentNames(std::span<const std::string> texts) {
  static constexpr std::string_view kOpen = "[attachment ";
  std::vector<std::string> names;
  for (const std::string& text : texts) {
    size_t at = 0;
    while ((at = text.find(kOpen, at)) != std::string::npos) {
      const size_t from = at + kOpen.size();
      const size_t close = text.find(']', from);
      if (close == std::string::npos) break;
      // The empty tag "[attachment ]" names nothing; moving one byte on lets find go looking for
      // the next tag.
      if (close == from) {
        ++at;
        continue;
      }
      at = close + 1;
      std::string_view description(text.data() + from, close - from);
      // The name ends at the first ": ", so "b.png: x: y" gives "b.png"; without one the whole
      // description is the name.
      const std::string_view name = description.substr(0, description.find(": "));
      const size_t dot = name.rfind('.');
      if (dot == std::string_view::npos) continue;
      const std::string extension = common::utf8_to_lower(name.substr(dot + 1));
      if (std::find(kPictureExtensions.begin(), kPictureExtensions.end(), extension) == kPictureExtensions.end()) continue;
      if (std::find(names.begin(), names.end(), name) == names.end()) names.emplace_back(name);
    }
  }
  return names;
}

std::vector<std::string> unsavedClaims(std::string_view answer, std::span<const Citation> written,
                                       std::span<const std::string> candidates) {
  if (answer.empty() || candidates.empty()) return {};
  std::set<std::string> writtenNames;
  // The stem is stored, so a written "Recipes.rtf" clears the candidate "Recipes".
  for (const Citation& citation : written) writtenNames.insert(common::utf8_to_lower(fs::path(citation.name).stem().string()));
  std::vector<std::string> sentences;
  size_t start = 0;
  for (size_t i = 0; i <= answer.size(); ++i) {
    if (i == answer.size() || answer[i] == '.' || answer[i] == '!' || answer[i] == '?' || answer[i] == '\n') {
      sentences.push_back(common::utf8_to_lower(answer.substr(start, i - start)));
      start = i + 1;
    }
  }
  std::vector<std::string> claims;
  for (const std::string& candidate : candidates) {
    const std::string lowered = common::utf8_to_lower(candidate);
    if (writtenNames.contains(lowered)) continue;
    const bool claimed = std::any_of(sentences.begin(), sentences.end(), [&](const std::string& sentence) {
      return contains(sentence, lowered) &&
             std::any_of(kClaimPhrases.begin(), kClaimPhrases.end(), [&](std::string_view p) { return contains(sentence, p); });
    });
    if (claimed && std::find(claims.begin(), claims.end(), candidate) == claims.end()) claims.push_back(candidate);
  }
  return claims;
}

}  // namespace halyard
