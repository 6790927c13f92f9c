/*
 * Checks the crypto wrappers against published test vectors, so a mistake in argument order or
 * output layout shows as a wrong byte, and not only where two ends disagree. Keys and expected
 * bytes are written as hex and pass through the small helpers at the top. Random output has no
 * vector to match, so the last test checks its properties instead: public keys derive again from
 * their private keys, and seals of the same words differ yet still open.
 */
#include "halyard/phonelink/crypto/crypto.h"

#include <gtest/gtest.h>

#include <string>

#include "common/hex.h"

namespace halyard::crypto {
namespace {

std::string unhex(std::string_view text) { return common::hex_decode(text).value(); }
std::string hex(std::string_view bytes) {
  return common::hex_lower({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()});
}
Key32 key(std::string_view hexText) { return key32(unhex(hexText)).value(); }

TEST(PhoneLinkCrypto, X25519AgreesAsTheStandardsVectorSays) {
  const Key32 alice = key("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  const Key32 bob = key("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
  const auto alicePair = x25519::fromPrivate(alice).value();
  const auto bobPair = x25519::fromPrivate(bob).value();
  EXPECT_EQ(hex(view(alicePair.publicKey)), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  EXPECT_EQ(hex(view(bobPair.publicKey)), "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  const std::string shared = "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742";
  EXPECT_EQ(hex(view(x25519::agree(alice, view(bobPair.publicKey)).value())), shared);
  EXPECT_EQ(hex(view(x25519::agree(bob, view(alicePair.publicKey)).value())), shared);

  // A peer key of the wrong length, or of low order (all-zero secret), agrees on nothing.
  EXPECT_FALSE(x25519::agree(alice, view(bobPair.publicKey).substr(0, 31)).has_value());
  EXPECT_FALSE(x25519::agree(alice, std::string(32, '\0')).has_value());
}

TEST(PhoneLinkCrypto, Ed25519KeyAndSignatureMatchTheStandardsFirstVector) {
  const Key32 secret = key("9d68b2611d09c6f951f6cec145ff2f35cd9047342d34e1508eb9f3485dc22c1f");
  EXPECT_EQ(hex(view(ed25519::fromPrivate(secret)->publicKey)),
            "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  // Ed25519 signing is deterministic, so even the signature of an empty message can be compared
  // byte for byte.
  EXPECT_EQ(hex(ed25519::sign(secret, "").value()),
            "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b");
}

TEST(PhoneLinkCrypto, HkdfAndHmacMatchTheStandardsVectors) {
  // The arguments are input key, salt, info and length. 42 bytes exceed one 32-byte SHA-256
  // output, so the expansion needs a second block, of which 10 bytes are used.
  EXPECT_EQ(hex(hkdfSha256(std::string(22, '\x0b'), unhex("000102030405060708090a0b0c"),
                           unhex("f0f1f2f3f4f5f6f7f8f9"), 42)
                    .value()),
            "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865");
  EXPECT_EQ(hex(view(hmacSha256(std::string(20, '\x0b'), "Hi There"))),
            "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7");
  EXPECT_EQ(hex(view(hmacSha256("Jefe", "what do ya want for nothing?"))),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

TEST(PhoneLinkCrypto, APreparedHmacKeyAgreesWithTheOneShotFormMessageAfterMessage) {
  HmacSha256 jefe("Jefe");
  // The second round shows that no call leaves anything behind in the prepared key.
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(hex(view(jefe("what do ya want for nothing?"))),
              "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
    EXPECT_EQ(jefe(""), hmacSha256("Jefe", ""));
    // 1117 bytes span many 64-byte SHA-256 blocks (17 whole ones and 29 bytes), unlike the short
    // messages.
    EXPECT_EQ(jefe(std::string(1117, 'x')), hmacSha256("Jefe", std::string(1117, 'x')));
    // The two-part call must give the tag of the joined message.
    EXPECT_EQ(hex(view(jefe("what do ya", " want for nothing?"))),
              "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  }
}

TEST(PhoneLinkCrypto, ChaChaPolySealsAndOpensTheStandardsVector) {
  Key32 k;
  for (size_t i = 0; i < k.size(); ++i) k[i] = static_cast<uint8_t>(0x80 + i);
  const std::string nonce = unhex("070000004041424344454647");
  const std::string aad = unhex("50515253c0c1c2c3c4c5c6c7");
  const std::string plaintext =
      "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, sunscreen would be "
      "it.";
  const std::string sealed = aead::sealWithNonce(k, nonce, plaintext, aad).value();
  // A sealed message is the 12-byte nonce, ciphertext as long as the plaintext, then a 16-byte
  // tag: 114 bytes of text make 142.
  EXPECT_EQ(hex(sealed.substr(0, 12)), hex(nonce));
  EXPECT_EQ(hex(sealed.substr(12, plaintext.size())),
            "d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d63dbea45e8ca9671282fafb69da92728b1a71de0a9e06"
            "0b2905d6a5b67ecd3b3692ddbd7f2d778b8c9803aee328091b58fab324e4fad675945585808b4831d7bc3ff4def08e4b7a9de576d26586"
            "cec64b6116");
  EXPECT_EQ(hex(sealed.substr(sealed.size() - 16)), "1ae10b594f09e26a7e902ecbd0600691");
  EXPECT_EQ(aead::open(k, sealed, aad), plaintext);
  EXPECT_FALSE(aead::open(k, sealed).has_value()) << "the associated data is bound";

  std::string forged = sealed;
  // Byte 20 lies past the nonce, so this flips one bit in byte 8 of the ciphertext.
  forged[20] ^= 1;
  EXPECT_FALSE(aead::open(k, forged, aad).has_value());
  // 27 bytes is one short of nonce and tag together (12 + 16 = 28), so it cannot hold even an
  // empty message.
  EXPECT_FALSE(aead::open(k, sealed.substr(0, 27)).has_value());
}

TEST(PhoneLinkCrypto, FreshSealsDifferAndGeneratedKeysAreUsable) {
  const auto pair = x25519::generate().value();
  EXPECT_EQ(x25519::fromPrivate(pair.privateKey)->publicKey, pair.publicKey);
  const auto signing = ed25519::generate().value();
  EXPECT_EQ(ed25519::fromPrivate(signing.privateKey)->publicKey, signing.publicKey);

  const Key32 k = pair.privateKey;
  const auto a = aead::seal(k, "same words").value();
  const auto b = aead::seal(k, "same words").value();
  // Key and words are equal, so only a nonce drawn anew for each seal makes these differ.
  EXPECT_NE(a, b);
  EXPECT_EQ(aead::open(k, a), "same words");
  EXPECT_EQ(aead::open(k, b), "same words");
  // An empty text must open to an empty string, which is not the same as a failed open.
  EXPECT_EQ(aead::open(k, aead::seal(k, "").value()), "");
}

}  // namespace
}  // namespace halyard::crypto
