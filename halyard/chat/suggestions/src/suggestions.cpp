/*
 * Turns an index snapshot into questions in three steps: sort documents and dated chats newest
 * first, phrase up to perSource of each in alternating turns, then drop repeats and cut to the
 * limit. The wording of a document question combines a reference to the file with a sentence
 * chosen by its kind. Nothing is kept between calls except constant tables built on first use.
 */
#include "halyard/chat/suggestions/suggestions.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <filesystem>
#include <regex>

#include "common/utf8.h"

namespace halyard::Suggestions {
namespace {

constexpr size_t perSource = 2;

// Counts code points, not bytes, so a precomposed "Öl" gives 2 although it takes three bytes. The
// loop has no increment of its own: utf8_next moves `at` forward.
size_t letterCount(std::string_view text) {
  size_t letters = 0;
  for (size_t at = 0; at < text.size();) {
    const auto mask = U_GET_GC_MASK(static_cast<UChar32>(common::utf8_next(text, at)));
    if ((mask & (U_GC_L_MASK | U_GC_M_MASK)) != 0) ++letters;
  }
  return letters;
}

// Names a camera, scanner or screenshot gives say nothing about the document.
bool isDeviceStyleName(const std::string& stem) {
  // The digit is required: "Screen Shot 2024-03-01" matches, while "Photos of the house" does not,
  // because an "s" follows "photo".
  static const std::regex pattern("^(img|dsc|dscn|pxl|scan|screenshot|screen shot|photo|image)[ _-]*[0-9]",
                                  std::regex::icase);
  return std::regex_search(stem, pattern);
}

std::string quoted(const std::string& text) { return "\"" + text + "\""; }

// Newest first; an undated entry counts as the most distant past; ties keep their order.
template <class T, class Date>
std::vector<T> newestFirst(std::vector<T> items, Date date) {
  // Two undated entries, or two equal dates, compare false both ways, which keeps this a valid
  // ordering and lets stable_sort leave them as they came.
  std::stable_sort(items.begin(), items.end(), [&](const T& a, const T& b) {
    const auto& da = date(a);
    const auto& db = date(b);
    return da.has_value() && (!db.has_value() || *da > *db);
  });
  return items;
}

}  // namespace

const std::vector<std::string>& fallback() {
  static const std::vector<std::string> questions{
      "When does my car insurance renew?",
      "What's the monthly rent on my lease?",
      "Did I pay the vet invoice?",
      "Help me plan meals for the week.",
  };
  return questions;
}

std::string documentReference(const IndexStatus::Item& item) {
  const std::string stem = std::filesystem::path(item.name).stem().string();
  // "W2" has one letter and "IMG_2041" looks like a camera name, so both go on to the kind, then
  // the folder. With neither, the stem is quoted after all.
  if (letterCount(stem) >= 3 && !isDeviceStyleName(stem)) return quoted(stem);
  if (item.kind && !item.kind->empty()) {
    std::string kind = *item.kind;
    std::replace(kind.begin(), kind.end(), '_', ' ');
    return "the newest " + kind;
  }
  const std::string folder = std::filesystem::path(item.path).parent_path().filename().string();
  if (!folder.empty()) return "the newest document in " + folder;
  return quoted(stem);
}

std::string documentQuestion(const IndexStatus::Item& item) {
  const std::string kind = item.kind.value_or("");
  const auto has = [&](std::string_view word) { return kind.find(word) != std::string::npos; };
  const std::string reference = documentReference(item);
  // The first match wins, so the order matters: "insurance_invoice" asks about renewal, not
  // payment. Matching is by case-sensitive substring, and "Insurance" reaches the general
  // question.
  if (has("insurance")) return "When does " + reference + " renew, and what does it cover?";
  if (has("lease") || has("rental")) return "What are the key terms of " + reference + "?";
  if (has("invoice") || has("bill")) return "Have I paid " + reference + "?";
  if (has("receipt")) return "How much was " + reference + "?";
  if (has("statement")) return "Summarize " + reference + " for me.";
  if (has("tax")) return "What are the important figures in " + reference + "?";
  return "What's in " + reference + "?";
}

std::string chatQuestion(const IndexStatus::Chat& chat, size_t position) {
  if (chat.kind != "direct") return "What's been happening in " + chat.name + "?";
  if (position == 0) return "Catch me up on my messages with " + chat.name + ".";
  return "Draft a reply to " + chat.name + "'s last message.";
}

std::vector<std::string> questions(const IndexStatus& status, size_t limit) {
  const auto documents =
      newestFirst(status.recentDocuments, [](const IndexStatus::Item& item) -> const auto& { return item.modified; });
  // Undated chats are dropped here, whereas undated documents stay and merely sort last.
  std::vector<IndexStatus::Chat> eligible;
  for (const auto& chat : status.recentChats)
    if (chat.last && !chat.name.empty()) eligible.push_back(chat);
  const auto chats = newestFirst(std::move(eligible), [](const IndexStatus::Chat& chat) -> const auto& { return chat.last; });

  std::vector<std::string> result;
  const auto add = [&](std::string question) {
    if (std::find(result.begin(), result.end(), question) == result.end()) result.push_back(std::move(question));
  };
  for (size_t i = 0; i < perSource; ++i) {
    // A repeated question is skipped without drawing a third document to replace it.
    if (i < documents.size()) add(documentQuestion(documents[i]));
    if (i < chats.size()) add(chatQuestion(chats[i], i));
  }
  // Tested before the limit is applied: with nothing usable even limit 0 returns the whole
  // fallback, but with one document limit 0 returns an empty list.
  if (result.empty()) return fallback();
  if (result.size() > limit) result.resize(limit);
  return result;
}

}  // namespace halyard::Suggestions
