/*
 * Checks the registry file reader through real files in a temporary folder: the accepted forms by
 * the pairs they yield, the rejected ones by the start of the error text. Both table tests rewrite
 * the same registry.json for each case.
 */
#include "tessel/server/registry/registry_file.h"

#include <gtest/gtest.h>

#include "testkit/temp_dir.h"

namespace tessel::server {
namespace {

TEST(RegistryFile, ObjectAndPositionalForms) {
  testkit::TempDir dir;
  // The first case mixes a given, an absent and a null id. The absent one takes "b" from "/m/b/",
  // while the folder itself keeps its trailing slash. The unknown keys "extra" and "version" must
  // not disturb the reading.
  const std::pair<std::string, std::vector<ModelIdPath>> cases[] = {
      {R"({"models": [{"id": "a", "path": "/m/a"}, {"path": "/m/b/", "extra": [1]}, {"id": null, "path": "rel/c"}],
           "version": 3})",
       {{"a", "/m/a"}, {"b", "/m/b/"}, {"c", "rel/c"}}},
      {R"([[["a", "/m/a"], [null, "/m/b"]]])", {{"a", "/m/a"}, {"b", "/m/b"}}},
      {R"({"models": []})", {}},
      // Duplicates are kept here; the registry keeps the last.
      {R"({"models": [{"id": "x", "path": "/1"}, {"id": "x", "path": "/2"}]})", {{"x", "/1"}, {"x", "/2"}}},
  };
  for (const auto& [text, pairs] : cases) {
    auto path = dir.write("registry.json", text);
    auto config = RegistryConfig::from_file(path);
    ASSERT_TRUE(config.ok()) << text << ": " << config.error();
    // Compares whole vectors, so the order of the pairs and the kept duplicates are checked too.
    EXPECT_EQ(config->id_paths(), pairs) << text;
  }
}

TEST(RegistryFile, Errors) {
  testkit::TempDir dir;
  const std::string path = (dir / "registry.json").string();
  const std::string malformed = "malformed registry JSON " + path + ": ";
  // Each second string is only the beginning of the expected message. The last two cases pin just
  // the common prefix and leave the cause open.
  const std::pair<std::string, std::string> cases[] = {
      {"{}", malformed + "missing field `models` at line 1 column 2"},
      {R"({"models": [{"id": "a"}]})", malformed + "models[0]: missing field `path`"},
      {R"({"models": [], "models": []})", malformed + "duplicate field `models`"},
      {R"({"models": [{"path": "/a", "path": "/b"}]})", malformed + "models[0]: duplicate field `path`"},
      {R"({"models": [{"id": 5, "path": "/a"}]})", malformed + "models[0].id: invalid type: integer `5`"},
      {R"({"models": {}})", malformed + "models: invalid type: map, expected a sequence"},
      {R"({"models": []} x)", malformed + "trailing characters"},
      {R"([[["/only-a-path"]]])", malformed},
      {"", malformed},
  };
  for (const auto& [text, prefix] : cases) {
    dir.write("registry.json", text);
    auto config = RegistryConfig::from_file(path);
    ASSERT_FALSE(config.ok()) << text;
    // rfind with position 0 can match only at the start, so this is a starts-with check.
    EXPECT_EQ(config.error().rfind(prefix, 0), 0u) << text << " -> " << config.error();
    // Every malformed document, even the empty one, must report a position.
    EXPECT_NE(config.error().find(" at line "), std::string::npos) << config.error();
  }
  // A file that cannot be opened takes the other error path, with the system's cause and no
  // position.
  auto missing = RegistryConfig::from_file(dir / "absent.json");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "cannot read registry file " + (dir / "absent.json").string() + ": No such file or directory");
}

}  // namespace
}  // namespace tessel::server
