/*
 * Computes the handshake values from the channel key and the two sides' nonces. A connection
 * starts with makeNonce(), checks the phone's answer with verifyTag(), then derives its sealing
 * key with sessionKey(). Both later steps must get the same nonce texts in the same order, or the
 * two ends disagree.
 */
#include "halyard/phonelink/wire/security.h"

#include <cstring>

#include "common/hex.h"
#include "halyard/phonelink/crypto/protocol_labels.h"

namespace halyard::wire::security {

std::string makeNonce() {
  const auto bytes = crypto::randomBytes(16);
  if (!bytes) return {};
  return common::hex_lower({reinterpret_cast<const uint8_t*>(bytes->data()), bytes->size()});
}

crypto::Key32 tag(const crypto::Key32& channelKey, std::string_view serverNonce, std::string_view phoneNonce,
                  std::string_view phoneName) {
  std::string message;
  message.reserve(labels::kAuth.size() + serverNonce.size() + phoneNonce.size() + phoneName.size() + 2);
  // With nonces "ab" and "cd" and the name "X", the message is the label followed by "ab|cd|X";
  // the label has no separator after it.
  message.append(labels::kAuth).append(serverNonce).append("|").append(phoneNonce).append("|").append(phoneName);
  return crypto::hmacSha256(crypto::view(channelKey), message);
}

bool verifyTag(std::string_view tagHex, const crypto::Key32& channelKey, std::string_view serverNonce,
               std::string_view phoneNonce, std::string_view phoneName) {
  const auto given = common::hex_decode(tagHex);
  if (!given) return false;
  // Hexadecimal text of the wrong size for a key is refused before any tag is computed.
  const auto givenKey = crypto::key32(*given);
  if (!givenKey) return false;
  return crypto::equal(*givenKey, tag(channelKey, serverNonce, phoneNonce, phoneName));
}

crypto::Key32 sessionKey(const crypto::Key32& channelKey, std::string_view serverNonce, std::string_view phoneNonce) {
  std::string salt;
  salt.append(serverNonce).append("|").append(phoneNonce);
  const auto derived = crypto::hkdfSha256(crypto::view(channelKey), salt, labels::kSession, 32);
  crypto::Key32 key{};
  if (derived) std::memcpy(key.data(), derived->data(), key.size());
  return key;
}

}  // namespace halyard::wire::security
