/*
 * Checks the JSON writer's exact output, compact and indented, including how it escapes strings
 * and prints floats.
 */
#include "common/json_write.h"

#include <gtest/gtest.h>

namespace common::json {
namespace {

TEST(JsonWrite, CompactAndPrettyForms) {
  nlohmann::ordered_json v = nlohmann::ordered_json::object();
  v["z"] = 1;
  // Widened to double, 0.9f is about 0.899999976; the output must still be the short 0.9.
  v["a"] = f32_value(0.9f);
  v["list"] = nlohmann::ordered_json::array({1.0, -3, "x\"\n\x01\xc3\xa9"});
  v["empty"] = nlohmann::ordered_json::array();
  v["obj"] = nlohmann::ordered_json::object();
  // JSON has no infinity, so it is written as null.
  v["bad"] = f32_value(std::numeric_limits<float>::infinity());
  EXPECT_EQ(dump(v), R"({"z":1,"a":0.9,"list":[1.0,-3,"x\"\n\u0001é"],"empty":[],"obj":{},"bad":null})");
  EXPECT_EQ(dump(v["list"], 2), "[\n  1.0,\n  -3,\n  \"x\\\"\\n\\u0001é\"\n]");
  EXPECT_EQ(dump(nlohmann::ordered_json{{"k", {{"n", 2}}}}, 2), "{\n  \"k\": {\n    \"n\": 2\n  }\n}");
}

TEST(JsonWrite, IllFormedUtf8IsReplaced) {
  std::string out;
  // The literal is split because \xffb would be read as one hex escape.
  append_quoted(out, "a\xff" "b");
  EXPECT_EQ(out, "\"a\xEF\xBF\xBD" "b\"");
}

}  // namespace
}  // namespace common::json
