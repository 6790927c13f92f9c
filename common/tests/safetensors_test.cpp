/*
 * Runs the safetensors header parser over whole files built in memory, each a JSON header plus a
 * data section, and checks the names and sizes of the dtypes. A table row either parses or must
 * fail with a message holding its fragment.
 */
#include "common/safetensors.h"

#include <gtest/gtest.h>

#include <string>

#include "testkit/safetensors_writer.h"

namespace common::safetensors {
namespace {

TEST(SafetensorsHeader, ContainerRules) {
  struct Case {
    const char* header;
    std::string data;
    const char* fragment;  // empty: accepted
  };
  const std::string eight(8, '\0');
  // Offsets must match dtype size times shape, start where the previous tensor ended and cover all
  // the data. F32 with shape [3] needs 12 bytes but spans 8; [4,8] leaves a gap at the start;
  // [0,4] leaves 4 of the 8 bytes over. An empty shape is one element, so the U8 takes [8,9]. 2^32
  // times 2^32 does not fit in 64 bits and is refused as too large.
  const Case cases[] = {
      {R"({"a":{"dtype":"F32","shape":[2],"data_offsets":[0,8]}})", eight, ""},
      {R"({"__metadata__":{"k":"v"},"a":{"dtype":"BF16","shape":[2,2],"data_offsets":[0,8]}})", eight, ""},
      {R"({"a":{"dtype":"F32","shape":[2],"data_offsets":[0,8]},"b":{"dtype":"U8","shape":[],"data_offsets":[8,9]}})",
       eight + "x", ""},
      {R"({"a":{"dtype":"F31","shape":[2],"data_offsets":[0,8]}})", eight, "unknown dtype F31"},
      {R"({"a":{"dtype":"F32","shape":[3],"data_offsets":[0,8]}})", eight, "need 12"},
      {R"({"a":{"dtype":"F32","shape":[1],"data_offsets":[4,8]}})", eight, "invalid data offsets"},
      {R"({"a":{"dtype":"F32","shape":[1],"data_offsets":[0,4]}})", eight, "cover 4 bytes of a data section of 8"},
      {R"({"a":{"dtype":"F32","shape":[4294967296,4294967296],"data_offsets":[0,8]}})", eight, "too large"},
      {R"({"__metadata__":{"k":1}})", "", "is not a string"},
      {R"([])", "", "not a JSON object"},
      {R"({"a":)", "", "invalid header JSON"},
  };
  for (const auto& c : cases) {
    std::string file = testkit::raw_safetensors(c.header, c.data);
    auto parsed = Header::parse({reinterpret_cast<const uint8_t*>(file.data()), file.size()});
    if (*c.fragment == '\0') {
      // gtest evaluates the streamed text on failure only, so error() is not called on a parsed
      // header.
      EXPECT_TRUE(parsed.ok()) << c.header << " -> " << parsed.error().message();
    } else {
      ASSERT_FALSE(parsed.ok()) << c.header;
      EXPECT_NE(parsed.error().message().find(c.fragment), std::string::npos) << parsed.error().message();
    }
  }
  for (const char* name : {"BOOL", "U8", "I8", "F8_E4M3", "F8_E5M2", "F16", "BF16", "I16", "U16", "I32", "U32", "F32",
                           "F64", "I64", "U64"}) {
    auto dtype = dtype_from_name(name);
    ASSERT_TRUE(dtype) << name;
    EXPECT_EQ(dtype_name(*dtype), name);
  }
  EXPECT_EQ(dtype_size(Dtype::BF16), 2u);
  EXPECT_EQ(dtype_size(Dtype::I64), 8u);
}

}  // namespace
}  // namespace common::safetensors
