/*
 * Checks where the HTTP bearer token comes from: a configured one is trimmed and used as it is,
 * otherwise the http-token file beside the index database is read, or created when missing or
 * blank. The tests look at the returned token and also at the file's content, mode and neighbours.
 * The last one forks two processes to let them race for the creation.
 */
#include "quarry/cli/token_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "testkit/temp_dir.h"

namespace quarry::cli {
namespace {

// An empty string passes as well, so the length is checked separately.
bool is_lower_hex(const std::string& s) {
  return s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// The mask drops the file type and keeps the permission bits with setuid, setgid and sticky, so
// comparing with 0600 rules those out too.
mode_t mode_of(const std::filesystem::path& p) {
  struct stat st;
  EXPECT_EQ(::stat(p.c_str(), &st), 0);
  return st.st_mode & 07777;
}

TEST(TokenFileTest, CreatesOnceThenReadsBack) {
  testkit::TempDir dir;
  Config config;
  // Neither data nor data/sub exists yet; creating the token has to make both.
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
  // Removing the file is enough to get a different token on the next call.
  EXPECT_NE(second, *first);

  // Surrounding white space is ignored; a blank file is replaced, with its mode tightened.
  dir.write("data/sub/http-token", "  abc \n");
  // Three characters are accepted from the file; the minimum of 32 tested below is for the
  // configured token.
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
  // Dropping the first of 32 characters leaves 31. The blanks around it are trimmed before
  // counting, so they cannot make up the length.
  auto short_token = load_or_create_http_token(config);
  ASSERT_FALSE(short_token.ok());
  EXPECT_EQ(short_token.error().display(),
            "[service] http_token is 31 characters long; a bearer token needs at least 32 — set a longer one, or "
            "remove the key to use the generated token in " +
                (dir / "data/http-token").string());
  // A refused token does not fall back to a generated one, and nothing is written.
  EXPECT_FALSE(std::filesystem::exists(dir / "data"));
  // A token of blanks alone counts as not set, so one is generated instead of being refused as too
  // short.
  config.service.http_token = "   ";
  EXPECT_EQ(load_or_create_http_token(config)->size(), 64u);
}

// Reads everything a child wrote to its pipe.
std::string drain(int fd) {
  std::string out;
  char buf[256];
  // read gives 0 only when every write end is closed, so the parent must close its own copy before
  // draining.
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return out;
}

// The server and a client started together on a fresh home must end up with one token, the
// one in the file; two processes are released at the same moment, fifty times.
TEST(TokenFileTest, ProcessesStartedTogetherAgreeOnTheFilesToken) {
  for (int trial = 0; trial < 50; ++trial) {
    testkit::TempDir dir;
    Config config;
    config.index.database_path = (dir / "data/index.sqlite").string();
    // This pipe is the starting gate. Nothing is written to it: both children block in read until
    // the last write end closes, which is why each child also closes its own copy.
    int start[2];
    ASSERT_EQ(::pipe(start), 0);
    std::vector<pid_t> children;
    std::vector<int> outputs;
    for (int child = 0; child < 2; ++child) {
      int out[2];
      ASSERT_EQ(::pipe(out), 0);
      const pid_t pid = ::fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        ::close(start[1]);
        ::close(out[0]);
        char go;
        (void)!::read(start[0], &go, 1);  // returns when the parent closes its end
        auto token = load_or_create_http_token(config);
        // On failure the error text goes through the same pipe, so the parent can show it. The
        // child leaves by _exit, which skips destructors; otherwise its copy of dir would clean up
        // the folder the other processes use.
        std::string line = token.ok() ? *token : "error: " + token.error().display();
        (void)!::write(out[1], line.data(), line.size());
        ::_exit(token.ok() ? 0 : 1);
      }
      ::close(out[1]);
      children.push_back(pid);
      outputs.push_back(out[0]);
    }
    ::close(start[0]);
    ::close(start[1]);
    std::vector<std::string> tokens;
    for (size_t i = 0; i < children.size(); ++i) {
      tokens.push_back(drain(outputs[i]));
      int status = 0;
      ASSERT_EQ(::waitpid(children[i], &status, 0), children[i]);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << tokens.back();
    }
    const std::string in_file = testkit::read_file(dir / "data/http-token");
    ASSERT_EQ(in_file.size(), 64u) << "trial " << trial;
    // Matching the file, not just each other, matters: a later process will read its token from
    // there.
    EXPECT_EQ(tokens[0], in_file) << "trial " << trial;
    EXPECT_EQ(tokens[1], in_file) << "trial " << trial;
    EXPECT_EQ(mode_of(dir / "data/http-token"), 0600u);
    // Nothing but the token file is left in the folder.
    size_t entries = 0;
    // Counting the entries shows that the race leaves no temporary or lock file behind.
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir / "data")) ++entries;
    EXPECT_EQ(entries, 1u) << "trial " << trial;
  }
}

}  // namespace
}  // namespace quarry::cli
