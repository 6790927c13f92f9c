/*
 * Word and name tests behind the closing note on records: runToolCalls marks the turn when
 * readsRecords accepts a tool's name, and emitSources consults asksAboutOwnThings when nothing was
 * marked.
 */
#include "halyard/agent/backend/records_note.h"

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "halyard/base/text/words.h"

namespace halyard::records_note {
namespace {

constexpr std::array<std::string_view, 4> kOwnWords{"my", "mine", "our", "ours"};
// The papers and files of a household; plural forms match by their stem.
constexpr std::array<std::string_view, 16> kPaperWords{
    "document", "letter", "receipt", "invoice", "bill",     "policy", "statement", "contract",
    "warranty", "lease",  "payslip", "file",    "paperwork", "scan",  "pdf",       "certificate"};

bool isPaper(std::string_view word) {
  return std::any_of(kPaperWords.begin(), kPaperWords.end(), [word](std::string_view paper) {
    // For example, receipts has eight letters against seven, starts with receipt and ends in s, so
    // it matches; filed fails on its last letter.
    return word == paper || (word.size() == paper.size() + 1 && word.starts_with(paper) && word.back() == 's');
  });
}

}  // namespace

bool asksAboutOwnThings(std::string_view question) {
  for (const std::string& word : lowerCaseWords(question)) {
    if (std::find(kOwnWords.begin(), kOwnWords.end(), word) != kOwnWords.end() || isPaper(word)) return true;
  }
  return false;
}

// These prefixes are client namespaces plus the underscore runTool routes by, so renaming a
// namespace means changing them too.
bool readsRecords(std::string_view tool) { return tool.starts_with("icloud_") || tool.starts_with("imessage_"); }

}  // namespace halyard::records_note
