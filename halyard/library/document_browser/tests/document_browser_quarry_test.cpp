// The browser's indexed marks from the built quarry: a temporary home indexed with debug-hash
// embeddings and served over HTTP with its own token.

#include "browser_fixture.h"
#include "testkit/halyard/quarry_service.h"
#include "testkit/run_command.h"

namespace halyard {
namespace {

using Strings = std::vector<std::string>;

TEST_F(BrowserFixture, QuarryMarksWhatItIndexedInTheRootAndInASubfolder) {
  home_.write(".local/share/quarry/config.toml",
              "[source]\nroot = \"~/Documents\"\n\n[embeddings]\nprovider = \"debug-hash\"\n");
  home_.write("Documents/notes.md", "# Notes\n\nThe garden plan: tomatoes along the south fence.\n");
  home_.write("Documents/Taxes/2024.txt", "Tax return 2024: refund expected in May.\n");
  home_.write("Documents/Old/Taxes/2023.txt", "Tax return 2023: paid in full.\n");
  const auto scanned = testkit::run_command(std::string(QUARRY_BINARY) + " scan");
  ASSERT_EQ(scanned.status, 0) << scanned.out << scanned.err;
  testkit::QuarryService serve(QUARRY_BINARY, home_.path());
  ASSERT_EQ(serve.failure(), std::nullopt) << serve.log();
  // Written after quarry's files exist, so that the token goes to the secret store.
  writeConfig("~/Documents", AppConfig::Service{serve.url(), serve.token()});
  // Not indexed: written after the scan.
  home_.write("Documents/Taxes/draft.txt", "not yet");

  makeModel();
  model_->openRoot();
  settle();
  EXPECT_EQ(names(), (Strings{"Old", "Taxes", "notes.md"}));
  EXPECT_EQ(marked(), Strings{"notes.md"});

  model_->open(docs() / "Taxes");
  settle();
  EXPECT_EQ(names(), (Strings{"2024.txt", "draft.txt"}));
  EXPECT_EQ(marked(), Strings{"2024.txt"});
  EXPECT_GE(model_->entries()[0].indexed->chunks, 1);
}

}  // namespace
}  // namespace halyard
