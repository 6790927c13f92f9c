/*
 * Compares names through an ICU collator that is set up once in the constructor and then only
 * read. Where ICU yields no collator, or a single comparison fails, plain byte order takes its
 * place, so a caller always gets an answer.
 */
#include "halyard/library/document_browser/finder_order.h"

#include <unicode/coll.h>
#include <unicode/locid.h>
#include <unicode/stringpiece.h>

#include <cstring>

namespace halyard {

struct FinderOrder::State {
  std::unique_ptr<icu::Collator> collator;
};

FinderOrder::FinderOrder() : state_(std::make_unique<State>()) {
  auto& collator_ = state_->collator;
  icu::Locale locale = icu::Locale::getDefault();
  if (std::strcmp(locale.getName(), "en_US_POSIX") == 0 || std::strcmp(locale.getLanguage(), "c") == 0)
    locale = icu::Locale::getRoot();
  UErrorCode status = U_ZERO_ERROR;
  collator_.reset(icu::Collator::createInstance(locale, status));
  if (U_FAILURE(status) || !collator_) {
    // A null collator is the sign compare() looks for to use byte order.
    collator_.reset();
    return;
  }
  // Digit runs now count as numbers: "a2" sorts before "a10" because 2 is less than 10.
  collator_->setAttribute(UCOL_NUMERIC_COLLATION, UCOL_ON, status);
  collator_->setStrength(icu::Collator::SECONDARY);  // case does not count, accents do
}

FinderOrder::~FinderOrder() = default;

int FinderOrder::compare(std::string_view a, std::string_view b) const {
  const auto& collator_ = state_->collator;
  if (!collator_) return a.compare(b);
  UErrorCode status = U_ZERO_ERROR;
  // The lengths are passed along because a string_view need not end in a null character.
  const UCollationResult result =
      collator_->compareUTF8(icu::StringPiece(a.data(), static_cast<int32_t>(a.size())),
                             icu::StringPiece(b.data(), static_cast<int32_t>(b.size())), status);
  if (U_FAILURE(status)) return a.compare(b);
  return result == UCOL_LESS ? -1 : result == UCOL_GREATER ? 1 : 0;
}

}  // namespace halyard
