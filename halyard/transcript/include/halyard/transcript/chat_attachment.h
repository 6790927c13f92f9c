#pragma once
// A picture that belongs to a user's question: it travels with the question's ChatMessage to
// the agent backend (which hands it to the model as a JPEG data URL), is saved with the
// conversation, and is shown as a thumbnail. On this machine pictures arrive with the paired
// phone's questions and come back from the conversation history.

#include <optional>
#include <string>

#include "halyard/base/foundation/uuid.h"

namespace halyard {

struct ChatAttachment {
  Uuid id = Uuid::random();         // identity in lists; fresh whenever one is made or loaded
  std::string name;                 // the picture's file or display name
  std::optional<std::string> data;  // the encoded bytes; absent when not available

  // "data:image/jpeg;base64," and the bytes in standard Base64 (whatever the bytes are: they
  // arrive as JPEG); nothing without data.
  std::optional<std::string> dataURL() const;

  bool operator==(const ChatAttachment&) const = default;
};

}  // namespace halyard
