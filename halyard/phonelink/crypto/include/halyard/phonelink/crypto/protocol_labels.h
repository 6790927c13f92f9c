#pragma once
// The fixed labels of the phone-link protocol. The phone uses the same bytes: changing one
// breaks every pairing and every connection, so they are chosen once, here.

#include <string_view>

namespace halyard::labels {

// Prefix of the authentication tag's message (15 characters).
inline constexpr std::string_view kAuth = "halyard.auth.v1";
// HKDF info of a connection's session key (17 characters).
inline constexpr std::string_view kSession = "halyard.session.1";
// HKDF salt of the channel key (12 characters).
inline constexpr std::string_view kPairingSalt = "halyard.pair";
// HKDF info of the channel key (7 characters).
inline constexpr std::string_view kChannel = "channel";

// Prefix of a pairing commitment's hashed bytes.
inline constexpr std::string_view kCommitment = "halyard.pair.commit.v1";
// Prefix of the pairing code's hashed bytes.
inline constexpr std::string_view kShortCode = "halyard.pair.code.v1";

static_assert(kAuth.size() == 15 && kSession.size() == 17 && kPairingSalt.size() == 12 && kChannel.size() == 7);

}  // namespace halyard::labels
