#include "common/sha256.h"

#include <gtest/gtest.h>

namespace common {
namespace {

TEST(Sha256, HexOfKnownInputs) {
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

// Fed in pieces the digest is the one-shot digest, and finishing starts the stream afresh.
TEST(Sha256, StreamMatchesOneShot) {
  const std::string text(200000, 'x');
  Sha256Stream stream;
  for (size_t at = 0; at < text.size(); at += 65536) stream.update(std::string_view(text).substr(at, 65536));
  EXPECT_EQ(stream.finish_hex(), sha256_hex(text));
  stream.update("abc");
  EXPECT_EQ(stream.finish_hex(), sha256_hex("abc"));
  EXPECT_EQ(stream.finish_hex(), sha256_hex(""));
}

}  // namespace
}  // namespace common
