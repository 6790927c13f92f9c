/*
 * Gives a message's text: the plain string as is, or its text parts joined without a separator.
 */
#include "tessel/server/completion/content.h"

namespace tessel::server::completion {

std::string MessageContent::as_text() const {
  if (const std::string* text_form = text()) return *text_form;
  std::string out;
  for (const RawJson& part : *parts())
    if (const std::string* piece = part_text(part)) out += *piece;
  return out;
}

}  // namespace tessel::server::completion
