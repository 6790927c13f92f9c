#include "halyard/phonelink/secure_channel.h"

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

std::optional<std::string> SecureChannel::seal(std::string_view plaintext) {
  auto box = crypto::aead::seal(key_, plaintext);
  if (!box) return {};
  nonces_.emplace(box->substr(0, crypto::aead::kNonceSize));
  return envelope(*box);
}

std::optional<std::string> SecureChannel::open(std::string_view line) {
  std::string parsed;
  const auto text = boxText(line, parsed);
  if (!text) return {};
  auto box = common::base64_decode(*text);
  if (!box || box->size() < crypto::aead::kNonceSize + crypto::aead::kTagSize) return {};
  std::string nonce = box->substr(0, crypto::aead::kNonceSize);
  if (nonces_.contains(nonce)) return {};
  if (!crypto::aead::openInPlace(key_, *box)) return {};
  nonces_.insert(std::move(nonce));
  return box;
}

}  // namespace halyard::wire
