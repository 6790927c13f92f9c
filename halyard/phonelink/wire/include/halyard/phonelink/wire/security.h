#pragma once
// The handshake's keys: the server's nonce, the phone's authentication tag and the session key
// that seals every later line of one connection. The channel key comes from the stored pairing;
// the session key lives as long as its connection and is never stored.

#include <string>
#include <string_view>

#include "halyard/phonelink/crypto/crypto.h"

namespace halyard::wire::security {

// 16 random bytes as 32 lower-case hexadecimal digits; empty if the random source fails.
std::string makeNonce();

// HMAC-SHA256 under the channel key of the authentication label, server nonce, "|", phone nonce,
// "|", phone name: what the phone sends as its tag.
crypto::Key32 tag(const crypto::Key32& channelKey, std::string_view serverNonce, std::string_view phoneNonce,
                  std::string_view phoneName);
// Whether `tagHex` (either case) is that tag, compared in constant time over all 32 bytes.
bool verifyTag(std::string_view tagHex, const crypto::Key32& channelKey, std::string_view serverNonce,
               std::string_view phoneNonce, std::string_view phoneName);
// HKDF-SHA256 of the channel key, salted with server nonce "|" phone nonce.
crypto::Key32 sessionKey(const crypto::Key32& channelKey, std::string_view serverNonce, std::string_view phoneNonce);

}  // namespace halyard::wire::security
