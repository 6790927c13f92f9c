/*
 * Tests the command-line parser from words to values, refusals and help. tool defines a sample
 * program; run parses words against it, and ok does the same but expects success. A parse gives
 * either matches, nested one level per subcommand, or an exit with a status and texts for the two
 * output streams. Tables cover refusals and help requests, while single checks cover where a value
 * came from and at which level it is stored. The last tests use definitions of their own.
 */
#include "common/cli/parse.h"

#include <gtest/gtest.h>

#include <map>

#include "common/cli/values.h"

namespace common::cli {
namespace {

// A small program: a global, and a "run" subcommand with env fallbacks, a default, aliases,
// conflicts and requirements, a hyphen-taking option and one positional.
CommandDef tool() {
  CommandDef root = command_group("tool", "A tool", {});
  // Gives --version and -V something to print.
  root.version = "1.2.3";
  root.args = {choice("level", "level", "LEVEL", {{"low", ""}, {"high", ""}}, "Level")
                   .with_default("low")
                   .made_global()};
  // The rules interlock: draft and kind each require the other, and kind may come from the
  // environment; model is needed unless --list is given, which is why most tests pass --list. The
  // conflict of preset with mode is declared on preset alone. ctx has a limit below that of its
  // type, to tell a range error from an overflow.
  CommandDef run = command(
      "run", "Run it",
      {positional("input", "INPUT", ValueType::Path, "Input").made_required(),
       option("size", "size", "SIZE", ValueType::U32, "Size").with_env("TOOL_SIZE").with_default("7"),
       option("mode", "mode", "MODE", ValueType::Text, "Mode").with_alias("md").with_hidden_alias("old-mode"),
       option("preset", "preset", "NAME", ValueType::Text, "Preset").conflicting_with({"mode"}),
       option("draft", "draft", "PATH", ValueType::Path, "Draft").requiring({"kind"}),
       option("kind", "kind", "KIND", ValueType::Text, "Kind").with_env("TOOL_KIND").requiring({"draft"}),
       option("wait", "wait", "DURATION", ValueType::Text, "Wait").allowing_hyphen_values(),
       option("ctx", "ctx", "N", ValueType::U32, "Context").with_max(2147483647),
       option("temp", "temp", "T", ValueType::F32, "Temperature"),
       option("offset", "offset", "N", ValueType::I32, "Offset"), flag("list", "list", "List"),
       option("model", "model", "MODEL", ValueType::Path, "Model").required_unless_present("list")});
  CommandDef group = command_group("db", "Database", {command("init", "Create"), command("check", "Check")});
  // This global belongs to the group and not to the root, so its value is stored one level down.
  group.args = {option("db", "db", "DB", ValueType::Path, "Database").made_global()};
  root.subcommands = {run, group};
  return root;
}

EnvLookup env_of(std::map<std::string, std::string> vars) {
  // The map is captured by value, so the lookup stays valid after the caller's map is gone. An
  // absent name gives no value, which differs from a name set to an empty text.
  return [vars](const std::string& name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

std::variant<Matches, ParseExit> run(std::vector<std::string> words, const EnvLookup& env = empty_env()) {
  // The parser expects the program name as its first word, so the tests can leave it out.
  words.insert(words.begin(), "/bin/tool");
  static const CommandDef def = tool();
  return parse(def, words, env);
}

Matches ok(std::vector<std::string> words, const EnvLookup& env = empty_env()) {
  auto result = run(std::move(words), env);
  if (auto* exit = std::get_if<ParseExit>(&result)) {
    // Reports the parser's own message, so an unexpected refusal can be understood from the test
    // log.
    ADD_FAILURE() << exit->err << exit->out;
    return {};
  }
  return std::move(std::get<Matches>(result));
}

TEST(CliParse, RefusalsNameTheProblemAndEndWithStatusTwo) {
  const auto vars = env_of({{"TOOL_KIND", "k"}});
  struct Case {
    std::vector<std::string> args;
    // May span several lines, as tips and lists of missing arguments are part of it.
    std::string message;  // the whole first part of the report, up to the usage line
    // Most rows leave this out and run with no variables set.
    EnvLookup env = empty_env();
  };
  // Some rows differ only slightly. "--size=-1" reaches the number check, while "--size -1" counts
  // as a missing value. 4294967296 is one past the unsigned 32-bit range; 2147483648 fits that
  // type but is one past the limit of ctx. "HIGH" shows that choices are case-sensitive. The
  // preset and mode conflict is tried in both orders, and the argument given last is named first.
  // A variable can also cause a refusal, by setting kind without draft or by holding a bad number.
  const Case cases[] = {
      {{"run", "a", "--size", "x"}, "invalid value 'x' for '--size <SIZE>': invalid digit found in string"},
      {{"run", "a", "--size=-1"}, "invalid value '-1' for '--size <SIZE>': invalid digit found in string"},
      {{"run", "a", "--size", "-1"}, "a value is required for '--size <SIZE>' but none was supplied"},
      {{"run", "a", "--size="},
       "invalid value '' for '--size <SIZE>': cannot parse integer from empty string"},
      {{"run", "a", "--size", "4294967296"},
       "invalid value '4294967296' for '--size <SIZE>': number too large to fit in target type"},
      {{"run", "a", "--ctx", "2147483648"},
       "invalid value '2147483648' for '--ctx <N>': 2147483648 is not in 0..=2147483647"},
      {{"run", "a", "--offset=-2147483649"},
       "invalid value '-2147483649' for '--offset <N>': number too small to fit in target type"},
      {{"run", "a", "--temp", "warm"}, "invalid value 'warm' for '--temp <T>': invalid float literal"},
      {{"--level", "HIGH", "run", "a"},
       "invalid value 'HIGH' for '--level <LEVEL>'\n  [possible values: low, high]"},
      {{"--level", "hihg", "run", "a"},
       "invalid value 'hihg' for '--level <LEVEL>'\n  [possible values: low, high]\n\n  tip: a similar value "
       "exists: 'high'"},
      {{"run", "a", "--mode", "m", "--preset", "p"},
       "the argument '--preset <NAME>' cannot be used with '--mode <MODE>'"},
      {{"run", "a", "--preset", "p", "--md", "m"},
       "the argument '--mode <MODE>' cannot be used with '--preset <NAME>'"},
      {{"run", "a", "--mode", "m", "--old-mode", "n"},
       "the argument '--mode <MODE>' cannot be used multiple times"},
      {{"run", "a", "--list", "--draft", "d"},
       "the following required arguments were not provided:\n  --kind <KIND>"},
      {{"run", "a", "--list"}, "the following required arguments were not provided:\n  --draft <PATH>", vars},
      {{"run"}, "the following required arguments were not provided:\n  <INPUT>\n  --model <MODEL>"},
      {{"run", "a", "--model", "m", "b"}, "unexpected argument 'b' found"},
      {{"run", "a", "--list", "true"}, "unexpected argument 'true' found"},
      {{"run", "a", "--list=yes"}, "unexpected value 'yes' for '--list' found; no more were expected"},
      {{"run", "a", "--sise", "1"},
       "unexpected argument '--sise' found\n\n  tip: a similar argument exists: '--size'"},
      {{"ran"}, "unrecognized subcommand 'ran'\n\n  tip: a similar subcommand exists: 'run'"},
      {{"db", "--db", "x"},
       "'tool db' requires a subcommand but one was not provided\n  [subcommands: init, check]"},
      {{"run", "a", "--list"},
       "invalid value 'x' for '--size <SIZE>': invalid digit found in string",
       env_of({{"TOOL_SIZE", "x"}})},
  };
  for (const auto& c : cases) {
    auto result = run(c.args, c.env);
    // An assertion, because taking the exit out of a successful parse would throw.
    ASSERT_TRUE(std::holds_alternative<ParseExit>(result)) << c.message;
    const ParseExit& exit = std::get<ParseExit>(result);
    EXPECT_EQ(exit.status, 2) << c.message;
    // Refusals are written to the error stream alone.
    EXPECT_EQ(exit.out, "");
    // The usage line must follow directly, so extra text after the expected message, such as an
    // unwanted tip, fails the row.
    EXPECT_TRUE(exit.err.starts_with("error: " + c.message + "\n\nUsage: tool ")) << exit.err;
    EXPECT_TRUE(exit.err.ends_with("\n\nFor more information, try '--help'.\n")) << exit.err;
  }
}

TEST(CliParse, EnvironmentStandsBetweenTheLineAndTheDefault) {
  const auto sized = env_of({{"TOOL_SIZE", "50"}});
  EXPECT_EQ(ok({"run", "a", "--list"}).sub->value("size"), "7");
  // find gives a pointer into the temporary matches, so it is used within the same expression.
  EXPECT_EQ(ok({"run", "a", "--list"}).sub->find("size")->source, ValueSource::Default);
  EXPECT_EQ(ok({"run", "a", "--list"}, sized).sub->value("size"), "50");
  EXPECT_EQ(ok({"run", "a", "--list"}, sized).sub->find("size")->source, ValueSource::Environment);
  // The variable is still set to 50 here, and the line wins over it.
  EXPECT_EQ(ok({"run", "a", "--list", "--size", "10"}, sized).sub->value("size"), "10");
  // Set but empty counts as unset.
  EXPECT_EQ(ok({"run", "a", "--list"}, env_of({{"TOOL_SIZE", ""}})).sub->value("size"), "7");
  // A value from the environment satisfies a requirement.
  auto both = ok({"run", "a", "--list", "--draft", "d"}, env_of({{"TOOL_KIND", "k"}}));
  // draft requires kind, and the parse succeeds although kind is not on the line.
  EXPECT_EQ(both.sub->value("kind"), "k");
}

TEST(CliParse, GlobalsAndHyphenValuesAndPositionals) {
  // The global stands after the subcommand, yet its value is read from the root's matches. "-1" is
  // taken as the value of --wait because that option allows a leading hyphen.
  auto m = ok({"run", "--level", "high", "in", "--wait", "-1", "--list"});
  EXPECT_EQ(m.value("level"), "high");
  // The position in the list of choices, counted from 0: low is 0 and high is 1.
  EXPECT_EQ(m.find("level")->choice, 1u);
  EXPECT_EQ(m.subcommand, "run");
  EXPECT_EQ(m.sub->value("wait"), "-1");
  EXPECT_EQ(m.sub->value("input"), "in");
  EXPECT_EQ(ok({"run", "a", "--list"}).value("level"), "low");
  // A global of a nested command is accepted after its subcommand and stored where it is defined.
  auto db = ok({"db", "check", "--db", "x.db", "--level", "high"});
  // Given after "check" but defined on the group, so it is found at the group's level and not
  // below.
  EXPECT_EQ(db.sub->value("db"), "x.db");
  EXPECT_EQ(db.value("level"), "high");
  EXPECT_EQ(db.sub->subcommand, "check");
  // Aliases fill the same argument; a present list flag lifts the model requirement.
  EXPECT_EQ(ok({"run", "a", "--md", "x", "--list"}).sub->value("mode"), "x");
  // A hidden alias is left out of help only; it parses like any other name.
  EXPECT_EQ(ok({"run", "a", "--old-mode=y", "--list"}).sub->value("mode"), "y");
  EXPECT_TRUE(ok({"run", "a", "--list"}).sub->flag("list"));
  // Other options take a value that begins with "-" only when it is joined.
  EXPECT_EQ(ok({"run", "a", "--list", "--temp=-inf"}).sub->value("temp"), "-inf");
}

TEST(CliParse, HelpVersionAndBareCommands) {
  // Each row gives the start of both streams; an empty text means that the stream must stay empty.
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out_starts;
    std::string err_starts;
  };
  // Help that was asked for goes to the normal output with status 0. The same kind of text, shown
  // because a subcommand is missing, goes to the error output with status 2. A bare "db" gets
  // help, while "db --db x" in the refusal table gets an error instead.
  const Case cases[] = {
      {{}, 2, "", "A tool\n\nUsage: tool [OPTIONS] <COMMAND>\n"},
      {{"db"}, 2, "", "Database\n\nUsage: tool db [OPTIONS] <COMMAND>\n"},
      {{"--version"}, 0, "tool 1.2.3\n", ""},
      {{"-V"}, 0, "tool 1.2.3\n", ""},
      {{"run", "-h"}, 0, "Run it\n\nUsage: tool run [OPTIONS] <INPUT>\n", ""},
      {{"help", "db", "init"}, 0, "Create\n\nUsage: tool db init [OPTIONS]\n", ""},
      {{"db", "init", "--help"}, 0, "Create\n\nUsage: tool db init [OPTIONS]\n", ""},
  };
  for (const auto& c : cases) {
    auto result = run(c.args);
    ASSERT_TRUE(std::holds_alternative<ParseExit>(result));
    const ParseExit& exit = std::get<ParseExit>(result);
    EXPECT_EQ(exit.status, c.status);
    EXPECT_TRUE(exit.out.starts_with(c.out_starts)) << exit.out;
    EXPECT_TRUE(exit.err.starts_with(c.err_starts)) << exit.err;
    // Every text starts with an empty one, so the check above proves nothing for such rows and
    // emptiness is tested on its own.
    if (c.out_starts.empty()) {
      EXPECT_EQ(exit.out, "");
    }
    if (c.err_starts.empty()) {
      EXPECT_EQ(exit.err, "");
    }
  }
}

TEST(CliParse, DoubleDashEndsOptionsAndShortValuesAttach) {
  CommandDef root;
  root.name = "tool";
  ArgDef words = positional("words", "WORD", ValueType::Text, "");
  // Takes any number of words, where an ordinary positional takes one.
  words.kind = ArgKind::Positionals;
  ArgDef level = option("level", "level", "N", ValueType::U32, "");
  level.short_name = 'l';
  root.args = {words, level};
  // "-l7" carries its value in the same word. The "--" is dropped, and what follows is kept as
  // plain words even when it looks like an option.
  auto m = std::get<Matches>(parse(root, {"tool", "-l7", "a", "--", "--not-an-option", "-x"}, empty_env()));
  EXPECT_EQ(m.value("level"), "7");
  EXPECT_EQ(*m.all("words"), (std::vector<std::string>{"a", "--not-an-option", "-x"}));
  // An empty word after -l is still a value, so the refusal comes from the number check and not
  // from a missing value.
  auto bad = std::get<ParseExit>(parse(root, {"tool", "-l", ""}, empty_env()));
  EXPECT_EQ(bad.status, 2);
  EXPECT_NE(bad.err.find("cannot parse integer from empty string"), std::string::npos);
}

TEST(CliValues, FloatsFollowTheDecimalGrammar) {
  ArgDef f = option("f", "f", "F", ValueType::F64, "");
  // A result that tests as true is a problem, so these must give none. A digit is needed on at
  // least one side of the point, and after an exponent mark.
  for (const char* good : {"1", "-1.5", "+2.", ".5", "1e9", "1E-3", "inf", "-Infinity", "NaN"})
    EXPECT_FALSE(check_value(f, good)) << good;
  // No part of the text may be left over, so spaces, a second point and hexadecimal are all
  // refused.
  for (const char* bad : {"1.2.3", "e5", "1e", "0x10", " 1", "1 ", "--1", "."})
    EXPECT_TRUE(check_value(f, bad)) << bad;
  EXPECT_EQ(f64_value("1.5e2"), 150.0);
  // Whole numbers are written without a point or a trailing zero.
  EXPECT_EQ(float_text(0.0), "0");
  EXPECT_EQ(float_text(5.0), "5");
  // Shortened at float precision: widened to double, the same value would read 0.949999988.
  EXPECT_EQ(f32_text(0.95f), "0.95");
  EXPECT_EQ(bool_text(false), "false");
  EXPECT_EQ(integer_text(536870912), "536870912");
}

}  // namespace
}  // namespace common::cli
