/*
 * Tests base64 in both directions with known pairs and all byte values, then checks that the
 * decoder accepts only complete, padded text.
 */
#include "common/base64.h"

#include <gtest/gtest.h>

#include <string_view>

namespace common {
namespace {

using namespace std::string_view_literals;

TEST(Base64, EncodesAndDecodesEveryPaddingLength) {
  // The sv suffix keeps the zero byte at the end of the last row, which a plain C string would
  // lose.
  const struct {
    std::string_view bytes, text;
  } cases[] = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"\xff\xfe\x00"sv, "//4A"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base64_encode(c.bytes), c.text);
    EXPECT_EQ(base64_decode(c.text), std::string(c.bytes));
  }
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  EXPECT_EQ(base64_decode(base64_encode(all)), all);
}

TEST(Base64, RefusesTextThatIsNotPaddedBase64) {
  // "Zh==" and "Zm9=" have the right shape but leave bits set that no byte uses: h is 33, or
  // 100001, and only its top two bits belong to the byte.
  for (std::string_view bad : {"Zg", "Zg=", "Z===", "Zm9v\n", "Zm=v", "Zg==Zg==", "Zm9*", "Zh==", "Zm9=", "====", "Zm9v===="})
    EXPECT_FALSE(base64_decode(bad).has_value()) << bad;
}

}  // namespace
}  // namespace common
