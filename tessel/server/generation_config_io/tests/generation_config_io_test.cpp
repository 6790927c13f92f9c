/*
 * Writes small generation_config.json files into a temporary folder and reads them back through
 * read_generation_config. The cases cover the object and array forms, inputs that must be refused
 * whole, and a folder without the file.
 */
#include <gtest/gtest.h>

#include "tessel/server/generation_config_io/generation_config_io.h"
#include "testkit/temp_dir.h"

namespace tessel::server {
namespace {

TEST(GenerationConfigTest, ReadsTheFiveFields) {
  testkit::TempDir dir;
  // The integer 1 is accepted for a float field, and keys the record does not know, such as
  // do_sample, are ignored.
  dir.write("generation_config.json",
            R"({"temperature": 1, "top_k": 64, "top_p": 0.95, "do_sample": true, "eos_token_id": [1, 106]})");
  auto config = read_generation_config(dir.path());
  ASSERT_TRUE(config.ok()) << config.error().display();
  ASSERT_TRUE(config->has_value());
  const auto& c = **config;
  EXPECT_EQ(c.temperature, 1.0f);
  EXPECT_EQ(c.top_k, 64u);
  EXPECT_EQ(c.top_p, 0.95f);
  EXPECT_FALSE(c.repetition_penalty.has_value());
  EXPECT_FALSE(c.max_new_tokens.has_value());

  // The same file is overwritten and read again; an explicit null counts the same as a missing
  // key.
  dir.write("generation_config.json", R"({"temperature": null, "max_new_tokens": 512})");
  auto nulls = read_generation_config(dir.path());
  ASSERT_TRUE(nulls.ok());
  EXPECT_FALSE((*nulls)->temperature.has_value());
  EXPECT_EQ((*nulls)->max_new_tokens, 512u);

  // The array form goes by position: temperature, top_p, top_k, repetition_penalty,
  // max_new_tokens.
  dir.write("generation_config.json", "[0.5, null, 40, 1.1, null]");
  auto positional = read_generation_config(dir.path());
  ASSERT_TRUE(positional.ok()) << positional.error().display();
  EXPECT_EQ((*positional)->temperature, 0.5f);
  EXPECT_FALSE((*positional)->top_p.has_value());
  EXPECT_EQ((*positional)->top_k, 40u);
  EXPECT_EQ((*positional)->repetition_penalty, 1.1f);
}

TEST(GenerationConfigTest, OneBadFieldRejectsTheFile) {
  // Among these, 20.0 is refused for an integer field although it is a whole number, a repeated
  // key is an error, and arrays of 0, 2 or 6 entries fail because exactly five are needed. 1e300
  // and -1e39 are valid doubles that do not fit a 32-bit float.
  for (const char* bad : {R"({"top_k": 20.0})", R"({"top_k": -1})", R"({"max_new_tokens": "64"})",
                          R"({"temperature": "hot"})", R"({"top_p": 0.9, "top_p": 0.8})", "[]", "[1, null]", "[1, 2, 3, 4, 5, 6]", "{",
                          R"({"temperature": 1e400})", R"({"top_p": 1e300})", R"({"repetition_penalty": -1e39})"}) {
    testkit::TempDir dir;
    auto path = dir.write("generation_config.json", bad);
    auto config = read_generation_config(dir.path());
    ASSERT_FALSE(config.ok()) << bad;
    // rfind with position 0 matches only at the start, so this checks that the text begins with
    // the error kind and the file's path.
    EXPECT_EQ(config.error().display().rfind("other: parse " + path.string() + ": ", 0), 0u) << config.error().display();
  }
}

TEST(GenerationConfigTest, MissingFileIsNone) {
  testkit::TempDir dir;
  auto config = read_generation_config(dir.path());
  ASSERT_TRUE(config.ok());
  EXPECT_FALSE(config->has_value());
}

}  // namespace
}  // namespace tessel::server
