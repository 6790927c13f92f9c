#include "halyard/phonelink/secure_channel.h"

#include <gtest/gtest.h>

#include <string>

#include "common/base64.h"

namespace halyard::wire {
namespace {

crypto::Key32 testKey(uint8_t seed) {
  crypto::Key32 key;
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(seed + i);
  return key;
}

std::string withoutFeed(std::string line) {
  line.pop_back();
  return line;
}

TEST(SecureChannel, SealsWithAFreshNonceEveryLine) {
  SecureChannel mac(testKey(1));
  SecureChannel phone(testKey(1));
  const std::string a = mac.seal("{\"kind\":\"token\"}").value();
  const std::string b = mac.seal("{\"kind\":\"token\"}").value();
  EXPECT_NE(a, b);
  ASSERT_EQ(a.back(), '\n');
  EXPECT_TRUE(a.starts_with("{\"s\":\""));
  EXPECT_EQ(phone.open(withoutFeed(a)), "{\"kind\":\"token\"}");
  EXPECT_EQ(phone.open(withoutFeed(b)), "{\"kind\":\"token\"}");
}

TEST(SecureChannel, RefusesWhatIsNotAnAuthenticBox) {
  const crypto::Key32 key = testKey(7);
  const std::string box = crypto::aead::seal(key, "hello").value();
  std::string wrongTag = crypto::aead::seal(key, "").value();  // 28 bytes
  wrongTag.back() ^= 0x01;
  const std::string good = SecureChannel::envelope(box);
  // An authentic 32-byte box whose Base64 sets the unused bits of its last digit: a lenient
  // decoder would open it.
  const std::string padded = crypto::aead::seal(key, "hell").value();
  std::string nonCanonical = withoutFeed(SecureChannel::envelope(padded));
  char& last = nonCanonical[nonCanonical.size() - 4];
  constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  last = kAlphabet[kAlphabet.find(last) + 1];
  const struct {
    const char* name;
    std::string line;
  } cases[] = {
      {"not JSON", "hello"},
      {"no s", "{\"t\":\"" + common::base64_encode(box) + "\"}"},
      {"s not text", "{\"s\":5}"},
      {"invalid Base64", "{\"s\":\"@@@@\"}"},
      {"27 bytes", withoutFeed(SecureChannel::envelope(box.substr(0, 27)))},
      {"28 bytes with a wrong tag", withoutFeed(SecureChannel::envelope(wrongTag))},
      {"wrong key", withoutFeed(SecureChannel::envelope(crypto::aead::seal(testKey(8), "hello").value()))},
      {"unused Base64 bits set", nonCanonical},
      {"plaintext request", "{\"kind\":\"status\"}"},
  };
  for (const auto& c : cases) {
    SecureChannel channel(key);
    EXPECT_FALSE(channel.open(c.line).has_value()) << c.name;
  }
  SecureChannel channel(key);
  EXPECT_EQ(channel.open(withoutFeed(good)), "hello");
  // The same object with spaces and another key still opens (the slow path).
  SecureChannel other(key);
  EXPECT_EQ(other.open("{ \"x\": 1, \"s\": \"" + common::base64_encode(box) + "\" }"), "hello");
}

TEST(SecureChannel, RefusesAReplayedOrReflectedBox) {
  SecureChannel mac(testKey(3));
  SecureChannel phone(testKey(3));
  const std::string request = withoutFeed(phone.seal("{\"kind\":\"chat\"}").value());
  EXPECT_TRUE(mac.open(request).has_value());
  EXPECT_FALSE(mac.open(request).has_value()) << "replayed";
  const std::string event = withoutFeed(mac.seal("{\"kind\":\"status\"}").value());
  EXPECT_FALSE(mac.open(event).has_value()) << "reflected";
  EXPECT_TRUE(phone.open(event).has_value());
}

}  // namespace
}  // namespace halyard::wire
