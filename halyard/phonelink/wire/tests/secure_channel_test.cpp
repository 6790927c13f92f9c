/*
 * Drives both ends of a sealed channel in memory, mostly with one shared key and opposite sides.
 * Lines pass from seal(), or from boxes built by hand with a chosen nonce, through withoutFeed()
 * into open(). Each channel object carries its own line counts, so the table tests build a new
 * receiver for each case; a reused one would expect a later number. The tests pin the nonce
 * layout, the forms that open() refuses, and the rule that lines open only in order and from the
 * other side.
 */
#include "halyard/phonelink/wire/secure_channel.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/base64.h"

namespace halyard::wire {
namespace {

// Bytes count up from the seed and wrap past 255, so testKey(1) is 1 to 32 and different seeds
// give different keys.
crypto::Key32 testKey(uint8_t seed) {
  crypto::Key32 key;
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(seed + i);
  return key;
}

// seal() and envelope() end a line with a feed, while open() takes it without one. The line must
// not be empty, as pop_back() needs a last character.
std::string withoutFeed(std::string line) {
  line.pop_back();
  return line;
}

// A box as the phone seals its line number `sequence`.
std::string phoneBox(const crypto::Key32& key, uint64_t sequence, std::string_view text) {
  return crypto::aead::sealWithNonce(key, SecureChannel::lineNonce(ChannelSide::phone, sequence), text).value();
}

TEST(SecureChannel, SealsEachLineUnderItsDirectionAndNumber) {
  SecureChannel mac(testKey(1), ChannelSide::mac);
  SecureChannel phone(testKey(1), ChannelSide::phone);
  const std::string a = mac.seal("{\"kind\":\"token\"}").value();
  const std::string b = mac.seal("{\"kind\":\"token\"}").value();
  EXPECT_NE(a, b);
  ASSERT_EQ(a.back(), '\n');
  EXPECT_TRUE(a.starts_with("{\"s\":\""));
  const auto nonceOf = [](const std::string& line) {
    // The prefix {"s":" is 6 characters and the ending, quote, brace and feed, is 3, so the Base64
    // text is 9 shorter than the line. The first 12 decoded bytes are the nonce.
    return common::base64_decode(line.substr(6, line.size() - 9)).value().substr(0, 12);
  };
  // Four bytes give the direction, 1 for the Mac, and eight give the line number, highest byte
  // first. The explicit length 12 is needed because the literal contains zero bytes.
  EXPECT_EQ(nonceOf(a), std::string("\0\0\0\1\0\0\0\0\0\0\0\0", 12));
  EXPECT_EQ(nonceOf(b), std::string("\0\0\0\1\0\0\0\0\0\0\0\1", 12));
  EXPECT_EQ(phone.open(withoutFeed(a)), "{\"kind\":\"token\"}");
  EXPECT_EQ(phone.open(withoutFeed(b)), "{\"kind\":\"token\"}");
}

TEST(SecureChannel, RefusesWhatIsNotAnAuthenticBox) {
  const crypto::Key32 key = testKey(7);
  const std::string box = phoneBox(key, 0, "hello");
  // A 12-byte nonce and a 16-byte tag around no text make 28 bytes, the shortest box that can be
  // well formed; the 27-byte case below falls just short.
  std::string wrongTag = phoneBox(key, 0, "");  // 28 bytes
  wrongTag.back() ^= 0x01;
  const std::string good = SecureChannel::envelope(box);
  // An authentic 32-byte box whose Base64 sets the unused bits of its last digit: a lenient
  // decoder would open it.
  const std::string padded = phoneBox(key, 0, "hell");
  std::string nonCanonical = withoutFeed(SecureChannel::envelope(padded));
  // With the feed gone the line ends in =, a quote and a brace, so the last Base64 digit is fourth
  // from the end. 32 bytes leave two over after groups of three, so that digit has two unused zero
  // bits. Its index is a multiple of 4, and adding 1 sets an unused bit without leaving the
  // alphabet.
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
      {"wrong key", withoutFeed(SecureChannel::envelope(phoneBox(testKey(8), 0, "hello")))},
      {"random nonce", withoutFeed(SecureChannel::envelope(crypto::aead::seal(key, "hello").value()))},
      {"unused Base64 bits set", nonCanonical},
      {"plaintext request", "{\"kind\":\"status\"}"},
  };
  for (const auto& c : cases) {
    SecureChannel channel(key, ChannelSide::mac);
    EXPECT_FALSE(channel.open(c.line).has_value()) << c.name;
  }
  SecureChannel channel(key, ChannelSide::mac);
  // The unaltered box opens under the same key, which shows that the refusals above are not caused
  // by the set-up.
  EXPECT_EQ(channel.open(withoutFeed(good)), "hello");
  // The same object with spaces and another key still opens (the slow path).
  SecureChannel other(key, ChannelSide::mac);
  EXPECT_EQ(other.open("{ \"x\": 1, \"s\": \"" + common::base64_encode(box) + "\" }"), "hello");
}

TEST(SecureChannel, OpensOnlyTheOtherSidesNextLine) {
  const crypto::Key32 key = testKey(3);
  SecureChannel phone(key, ChannelSide::phone);
  std::vector<std::string> lines;
  for (int i = 0; i < 3; ++i) lines.push_back(withoutFeed(phone.seal("{\"n\":" + std::to_string(i) + "}").value()));
  SecureChannel macSealer(key, ChannelSide::mac);
  // Sealed under the same key and also number 0, so only the direction in the nonce tells it from
  // the phone's first line.
  const std::string reflected = withoutFeed(macSealer.seal("{\"n\":0}").value());
  const struct {
    const char* name;
    std::vector<std::string> received;
    size_t opened;  // how many open before the first refusal
  } cases[] = {
      {"in order", {lines[0], lines[1], lines[2]}, 3},
      {"a line cut", {lines[0], lines[2]}, 1},
      {"two swapped", {lines[1], lines[0]}, 0},
      {"replayed", {lines[0], lines[0]}, 1},
      {"own line reflected", {reflected}, 0},
  };
  for (const auto& c : cases) {
    SecureChannel mac(key, ChannelSide::mac);
    size_t opened = 0;
    while (opened < c.received.size() && mac.open(c.received[opened])) ++opened;
    // With a line cut, lines[0] opens as number 0, then lines[2] arrives where number 1 is due and
    // is refused, so one opens. Swapped lines fail at the first, so none does.
    EXPECT_EQ(opened, c.opened) << c.name;
  }
}

}  // namespace
}  // namespace halyard::wire
