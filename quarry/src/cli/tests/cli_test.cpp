/*
 * Checks how quarry's arguments become either a filled Cli record or a ParseExit holding a status
 * and the text for each stream. One table covers the command lines that end at parsing; the tests
 * after it unwrap successful parses, call to_cli directly with hand-made matches, and read the
 * help text. The argv helper supplies the program name throughout, and parsed builds on it for
 * lines that must succeed.
 */
#include "quarry/cli/cli.h"

#include <gtest/gtest.h>

namespace quarry::cli {
namespace {

// The first word is a full path, yet the expected messages say plain 'quarry', so the printed name
// must not be taken from here.
std::vector<std::string> argv(std::initializer_list<std::string> words) {
  std::vector<std::string> out{"/usr/local/bin/quarry"};
  out.insert(out.end(), words);
  return out;
}

TEST(CliParseTest, ExitsWithTheRightStatusAndStream) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out_has;  // empty: nothing on stdout
    std::string err_has;  // empty: nothing on stderr
  };
  // Help or a version that was asked for goes to stdout with status 0; the same kind of text shown
  // because a command is missing goes to stderr with status 2. The limit 4294967296 is one more
  // than 32 unsigned bits can hold, and "scan --version" fails because the flag belongs to the top
  // level.
  const Case cases[] = {
      {argv({}), 2, "", "Usage: quarry [OPTIONS] <COMMAND>"},
      {argv({"-v"}), 2, "", "'quarry' requires a subcommand but one was not provided"},
      {argv({"--config", "/tmp/c.toml"}), 2, "", "requires a subcommand"},
      {argv({"service"}), 2, "", "Manage the systemd user units"},
      {argv({"config"}), 2, "", "Show or locate the configuration"},
      {argv({"config", "-v"}), 2, "", "'quarry config' requires a subcommand"},
      {argv({"--version"}), 0, "quarry 0.1.3\n", ""},
      {argv({"-V"}), 0, "quarry 0.1.3\n", ""},
      {argv({"scan", "--version"}), 2, "", "unexpected argument '--version' found"},
      {argv({"--help"}), 0, "Local-first ~/Documents document RAG index and MCP server", ""},
      {argv({"help"}), 0, "Commands:", ""},
      {argv({"help", "scan"}), 0, "Execute removals the mass-removal circuit breaker quarantined", ""},
      {argv({"service", "help", "install"}), 0, "Write systemd user units and load them", ""},
      {argv({"search", "-h"}), 0, "<QUERY>...  The query terms", ""},
      {argv({"search", "-h"}), 0, "0 counts as 1; at most 100)", ""},
      {argv({"search"}), 2, "", "the following required arguments were not provided:\n  <QUERY>..."},
      {argv({"search", "a", "--keyword", "--semantic"}), 2, "", "cannot be used with"},
      {argv({"search", "a", "--semantic", "--keyword"}), 2, "", "cannot be used with"},
      {argv({"search", "a", "--limit", "-1"}), 2, "", "--limit <LIMIT>"},
      {argv({"search", "a", "--limit", "4294967296"}), 2, "", "number too large to fit in target type"},
      {argv({"search", "a", "--limit", "ten"}), 2, "", "invalid value 'ten' for '--limit <LIMIT>'"},
      {argv({"search", "a", "--limit"}), 2, "",
       "a value is required for '--limit <LIMIT>' but none was supplied"},
      {argv({"scan", "--dry-run", "--dry-run"}), 2, "",
       "the argument '--dry-run' cannot be used multiple times"},
      {argv({"scan", "--dry-rn"}), 2, "", "tip: a similar argument exists: '--dry-run'"},
      {argv({"scna"}), 2, "", "unrecognized subcommand 'scna'"},
      {argv({"serve", "--http"}), 2, "", "a value is required for '--http <ADDR>'"},
      {argv({"--config"}), 2, "", "a value is required for '--config <CONFIG>'"},
      {argv({"scan", "--config", "a", "--config", "b"}), 2, "", "cannot be used multiple times"},
      {argv({"scan", "extra"}), 2, "", "unexpected argument 'extra' found"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_cli(c.args);
    std::string line;
    for (const auto& a : c.args) line += a + " ";
    // Stops the test here, since the std::get below would throw on a successful parse.
    ASSERT_TRUE(std::holds_alternative<ParseExit>(parsed)) << line;
    const auto& exit = std::get<ParseExit>(parsed);
    EXPECT_EQ(exit.status, c.status) << line;
    // The empty case needs its own exact check: find("") matches at position 0 of whatever was
    // printed.
    if (c.out_has.empty()) {
      EXPECT_EQ(exit.out, "") << line;
    } else {
      EXPECT_NE(exit.out.find(c.out_has), std::string::npos) << line << "\n" << exit.out;
    }
    if (c.err_has.empty()) {
      EXPECT_EQ(exit.err, "") << line;
    } else {
      EXPECT_NE(exit.err.find(c.err_has), std::string::npos) << line << "\n" << exit.err;
      // Usage text shown for a missing command need not begin with "error: ", so the closing hint
      // is demanded only of real error messages.
      if (c.status == 2 && exit.err.starts_with("error: ")) {
        EXPECT_TRUE(exit.err.ends_with("For more information, try '--help'.\n")) << exit.err;
      }
    }
  }
}

// ADD_FAILURE records the parser's message but does not return, so std::get then throws and ends
// the test. ASSERT macros would not compile here because the function returns a value.
Cli parsed(std::initializer_list<std::string> words) {
  auto result = parse_cli(argv(words));
  if (auto* exit = std::get_if<ParseExit>(&result)) ADD_FAILURE() << exit->err;
  return std::get<Cli>(std::move(result));
}

TEST(CliParseTest, MapsIntoTheRecord) {
  auto scan = parsed({"scan", "-vv", "--config", "/tmp/c.toml"});
  EXPECT_EQ(scan.verbose, 2);
  EXPECT_EQ(scan.config, std::filesystem::path("/tmp/c.toml"));
  EXPECT_FALSE(std::get<ScanCmd>(scan.command).dry_run);
  // The count adds up across the subcommand: one -v before it and one --verbose after it make 2.
  EXPECT_EQ(parsed({"-v", "scan", "--verbose"}).verbose, 2);

  std::initializer_list<std::string> many = {"scan"};
  std::vector<std::string> args = argv(many);
  // The counter must stop at 255; wrapping in eight bits would turn 300 into 44.
  for (int i = 0; i < 300; ++i) args.push_back("-v");
  EXPECT_EQ(std::get<Cli>(parse_cli(args)).verbose, 255);

  auto search =
      std::get<SearchCmd>(parsed({"search", "one", "--limit", "0", "two", "--keyword", "three"}).command);
  EXPECT_EQ(search.query, (std::vector<std::string>{"one", "two", "three"}));
  // Parsing keeps the 0 as typed and leaves an absent limit as nullopt, so later code can tell the
  // two apart.
  EXPECT_EQ(search.limit, 0u);
  EXPECT_TRUE(search.keyword);
  EXPECT_FALSE(search.semantic);
  EXPECT_EQ(std::get<SearchCmd>(parsed({"search", "x"}).command).limit, std::nullopt);
  EXPECT_EQ(std::get<SearchCmd>(parsed({"search", "x", "--limit=4294967295"}).command).limit, 4294967295u);

  auto install = [&](std::initializer_list<std::string> words) {
    return std::get<ServiceInstall>(std::get<ServiceCmd>(parsed(words).command).action);
  };
  // For install the address is optional: no flag gives nullopt, a bare flag gives the default, and
  // a following word or =value replaces it.
  EXPECT_EQ(install({"service", "install", "--http"}).http, "127.0.0.1:8788");
  EXPECT_EQ(install({"service", "install", "--http", "0.0.0.0:9000"}).http, "0.0.0.0:9000");
  EXPECT_EQ(install({"service", "install", "--http=0.0.0.0:9001"}).http, "0.0.0.0:9001");
  // The word after --http starts with dashes, so it must be read as the next option and not
  // swallowed as the address.
  auto no_load = install({"service", "install", "--http", "--no-load"});
  EXPECT_EQ(no_load.http, "127.0.0.1:8788");
  EXPECT_TRUE(no_load.no_load);
  EXPECT_EQ(install({"service", "install", "--config", "/x.toml"}).http, std::nullopt);

  EXPECT_EQ(std::get<ServeCmd>(parsed({"serve"}).command).http, std::nullopt);
  EXPECT_EQ(std::get<ServeCmd>(parsed({"serve", "--http", "127.0.0.1:8787"}).command).http, "127.0.0.1:8787");
  EXPECT_TRUE(std::get<ConnectCmd>(parsed({"connect", "--token-only"}).command).token_only);
  EXPECT_EQ(std::get<ConfigCmd>(parsed({"config", "path"}).command).action, ConfigAction::Path);
}

TEST(CliParseTest, RecordMappingRefusesWhatTheParserNormallyStops) {
  Matches none;
  EXPECT_EQ(std::get<std::string>(to_cli(none)), "a subcommand is required but one was not provided");
  Matches odd;
  odd.subcommand = "frobnicate";
  // With nested matches present, the unknown name is the only thing left to refuse.
  odd.sub = std::make_unique<Matches>();
  EXPECT_EQ(std::get<std::string>(to_cli(odd)), "the subcommand 'frobnicate' wasn't recognized");
}

TEST(CliParseTest, TopLevelHelpListsEveryCommandInOrder) {
  auto exit = std::get<ParseExit>(parse_cli(argv({"--help"})));
  size_t last = 0;
  for (const char* name : {"setup", "doctor", "scan", "enrich", "search", "watch", "service", "serve",
                           "connect", "config", "help"}) {
    // The line break, indent and trailing space pin the match to a command's own row, so the same
    // word inside a description does not count.
    size_t at = exit.out.find(std::string("\n  ") + name + " ");
    ASSERT_NE(at, std::string::npos) << name;
    EXPECT_GT(at, last) << name;
    last = at;
  }
  EXPECT_NE(exit.out.find("-v, --verbose..."), std::string::npos) << exit.out;
  EXPECT_NE(exit.out.find("Increase log verbosity (-v info, -vv debug); logs go to stderr"),
            std::string::npos);
}

}  // namespace
}  // namespace quarry::cli
