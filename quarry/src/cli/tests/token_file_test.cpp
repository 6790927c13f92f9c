#include "quarry/cli/token_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "testkit/temp_dir.h"

namespace quarry::cli {
namespace {

bool is_lower_hex(const std::string& s) {
  return s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

mode_t mode_of(const std::filesystem::path& p) {
  struct stat st;
  EXPECT_EQ(::stat(p.c_str(), &st), 0);
  return st.st_mode & 07777;
}

TEST(TokenFileTest, CreatesOnceThenReadsBack) {
  testkit::TempDir dir;
  Config config;
  config.index.database_path = (dir / "data/sub/index.sqlite").string();
  const auto file = dir / "data/sub/http-token";
  auto first = load_or_create_http_token(config);
  ASSERT_TRUE(first.ok()) << first.error().display();
  EXPECT_EQ(first->size(), 64u);
  EXPECT_TRUE(is_lower_hex(*first));
  EXPECT_EQ(testkit::read_file(file), *first);  // no line end
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_EQ(*load_or_create_http_token(config), *first);

  std::filesystem::remove(file);
  auto second = *load_or_create_http_token(config);
  EXPECT_NE(second, *first);

  // Surrounding white space is ignored; a blank file is replaced, with its mode tightened.
  dir.write("data/sub/http-token", "  abc \n");
  EXPECT_EQ(*load_or_create_http_token(config), "abc");
  dir.write("data/sub/http-token", " \n\t");
  std::filesystem::permissions(file, std::filesystem::perms(0644));
  auto replaced = *load_or_create_http_token(config);
  EXPECT_EQ(replaced.size(), 64u);
  EXPECT_EQ(mode_of(file), 0600u);
}

TEST(TokenFileTest, ConfiguredTokenWinsAndIsNeverWritten) {
  testkit::TempDir dir;
  Config config;
  config.index.database_path = (dir / "data/index.sqlite").string();
  const std::string secret = "secret-token-of-32-characters-ok";
  config.service.http_token = "  " + secret + " \t";
  EXPECT_EQ(*load_or_create_http_token(config), secret);
  EXPECT_FALSE(std::filesystem::exists(dir / "data"));
  // Anything shorter is refused, saying what to do instead.
  config.service.http_token = " " + secret.substr(1) + " ";
  auto short_token = load_or_create_http_token(config);
  ASSERT_FALSE(short_token.ok());
  EXPECT_EQ(short_token.error().display(),
            "[service] http_token is 31 characters long; a bearer token needs at least 32 — set a longer one, or "
            "remove the key to use the generated token in " +
                (dir / "data/http-token").string());
  EXPECT_FALSE(std::filesystem::exists(dir / "data"));
  config.service.http_token = "   ";
  EXPECT_EQ(load_or_create_http_token(config)->size(), 64u);
}

}  // namespace
}  // namespace quarry::cli
