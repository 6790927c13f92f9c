/*
 * Encodes the picture's bytes afresh on each call and keeps absent data distinct from empty data.
 */
#include "halyard/transcript/chat_attachment.h"

#include "common/base64.h"

namespace halyard {

std::optional<std::string> ChatAttachment::dataURL() const {
  if (!data) return std::nullopt;
  return "data:image/jpeg;base64," + common::base64_encode(*data);
}

}  // namespace halyard
