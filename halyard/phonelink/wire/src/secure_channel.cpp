#include "halyard/phonelink/wire/secure_channel.h"

#include <cstring>

#include <nlohmann/json.hpp>

#include "common/base64.h"

namespace halyard::wire {
namespace {

constexpr std::string_view kHead = "{\"s\":\"";
constexpr std::string_view kTail = "\"}";

// The Base64 text of an envelope. The compact form every sender writes is read in place, without
// a JSON parser (a picture's line runs to megabytes); any other spelling of the same object goes
// through one, and its text is kept in `parsed`.
std::optional<std::string_view> boxText(std::string_view line, std::string& parsed) {
  if (line.size() >= kHead.size() + kTail.size() && line.starts_with(kHead) && line.ends_with(kTail)) {
    const std::string_view inner = line.substr(kHead.size(), line.size() - kHead.size() - kTail.size());
    // Two plain scans: find_first_of tests every byte against the set one by one.
    if (!std::memchr(inner.data(), '"', inner.size()) && !std::memchr(inner.data(), '\\', inner.size())) return inner;
  }
  const auto json = nlohmann::json::parse(line, nullptr, false);
  if (json.is_discarded() || !json.is_object()) return {};
  const auto it = json.find("s");
  if (it == json.end() || !it->is_string()) return {};
  parsed = it->get<std::string>();
  return std::string_view(parsed);
}

}  // namespace

std::string SecureChannel::envelope(std::string_view box) {
  std::string line;
  const std::string text = common::base64_encode(box);
  line.reserve(kHead.size() + text.size() + kTail.size() + 1);
  line.append(kHead).append(text).append(kTail).append("\n");
  return line;
}

std::string SecureChannel::lineNonce(ChannelSide sender, uint64_t sequence) {
  std::string nonce(crypto::aead::kNonceSize, '\0');
  const auto direction = static_cast<uint32_t>(sender);
  for (int i = 0; i < 4; ++i) nonce[i] = static_cast<char>(direction >> (24 - 8 * i));
  for (int i = 0; i < 8; ++i) nonce[4 + i] = static_cast<char>(sequence >> (56 - 8 * i));
  return nonce;
}

std::optional<std::string> SecureChannel::seal(std::string_view plaintext) {
  auto box = crypto::aead::sealWithNonce(key_, lineNonce(own_, sent_), plaintext);
  if (!box) return {};
  ++sent_;
  return envelope(*box);
}

std::optional<std::string> SecureChannel::open(std::string_view line) {
  std::string parsed;
  const auto text = boxText(line, parsed);
  if (!text) return {};
  auto box = common::base64_decode(*text);
  if (!box || box->size() < crypto::aead::kNonceSize + crypto::aead::kTagSize) return {};
  const ChannelSide other = own_ == ChannelSide::mac ? ChannelSide::phone : ChannelSide::mac;
  if (std::string_view(*box).substr(0, crypto::aead::kNonceSize) != lineNonce(other, received_)) return {};
  if (!crypto::aead::openInPlace(key_, *box)) return {};
  ++received_;
  return box;
}

}  // namespace halyard::wire
