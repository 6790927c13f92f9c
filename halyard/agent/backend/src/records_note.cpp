#include "halyard/agent/backend/records_note.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <string>
#include <vector>

#include "common/unicode_case.h"

namespace halyard::records_note {
namespace {

constexpr std::array<std::string_view, 4> kOwnWords{"my", "mine", "our", "ours"};
// The papers and files of a household; plural forms match by their stem.
constexpr std::array<std::string_view, 16> kPaperWords{
    "document", "letter", "receipt", "invoice", "bill",     "policy", "statement", "contract",
    "warranty", "lease",  "payslip", "file",    "paperwork", "scan",  "pdf",       "certificate"};

std::vector<std::string> words(std::string_view text) {
  std::vector<std::string> out;
  std::string current;
  for (const char c : common::utf8_to_lower(text)) {
    if (std::isalnum(static_cast<unsigned char>(c))) {
      current.push_back(c);
    } else if (!current.empty()) {
      out.push_back(std::move(current));
      current.clear();
    }
  }
  if (!current.empty()) out.push_back(std::move(current));
  return out;
}

bool isPaper(std::string_view word) {
  return std::any_of(kPaperWords.begin(), kPaperWords.end(), [word](std::string_view paper) {
    return word == paper || (word.size() == paper.size() + 1 && word.starts_with(paper) && word.back() == 's');
  });
}

}  // namespace

bool asksAboutOwnThings(std::string_view question) {
  for (const std::string& word : words(question)) {
    if (std::find(kOwnWords.begin(), kOwnWords.end(), word) != kOwnWords.end() || isPaper(word)) return true;
  }
  return false;
}

bool readsRecords(std::string_view tool) { return tool.starts_with("icloud_") || tool.starts_with("imessage_"); }

}  // namespace halyard::records_note
