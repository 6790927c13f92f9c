/*
 * Tests the help text of a command line, compared character by character with the full expected
 * output. root builds a small tool whose arguments each bring out one feature: defaults,
 * environment variables, aliases, listed values and long texts. help_of renders one of its
 * subcommands in the short or long form, given a lookup for environment variables. Any change in
 * spacing, order or wording of the help shows up here as a failure.
 */
#include "common/cli/help.h"

#include <gtest/gtest.h>

namespace common::cli {
namespace {

// The log choice has help for its values while mode has none, and only cap has a long text, so the
// two forms of the help differ in several places.
CommandDef root() {
  CommandDef r = command_group("tool", "A tool", {});
  r.args = {choice("log", "log", "LOG", {{"info", "Info and up"}, {"verbose", "Everything"}}, "Log level")
                .with_default("info")
                .made_global()};
  CommandDef copy = command(
      "copy", "Copy a file",
      {positional("from", "FROM", ValueType::Path, "Source file").made_required(),
       option("cap", "cap", "MB", ValueType::U64, "Size cap")
           .with_env("TOOL_CAP")
           .with_default("100")
           .with_long_help("Size cap in megabytes.\n\nZero turns it off."),
       option("tag", "tag", "TAG", ValueType::Text, "Tag").with_alias("tg").with_hidden_alias("label"),
       choice("mode", "mode", "MODE", {{"on", ""}, {"off", ""}}, "Mode").with_default("off"),
       flag("dry_run", "dry-run", "Change nothing")});
  // Shown in place of the short description, but only by the long form.
  copy.long_about = "Copy a file.\n\nSlowly.";
  r.subcommands = {copy, command("plain", "Nothing long", {flag("quiet", "quiet", "Say less")})};
  return r;
}

std::string help_of(std::string_view sub, HelpForm form, const EnvLookup& env = empty_env()) {
  // The chain holds pointers into this definition, which is built once and stays alive for all
  // calls.
  static const CommandDef r = root();
  std::vector<const CommandDef*> chain{&r};
  // The chain runs from the root to the chosen command, which is how the renderer finds the global
  // --log option and the "tool copy" in the usage line.
  for (const auto& s : r.subcommands)
    if (s.name == sub) chain.push_back(&s);
  return render_help(chain, "tool", form, env);
}

TEST(CliHelp, ShortFormListsOneLinePerArgument) {
  // The hidden alias "label" must not appear, and an unset variable is shown with nothing after
  // the equals sign. The global option comes after the command's own, and the last line points to
  // --help because longer texts exist.
  EXPECT_EQ(help_of("copy", HelpForm::Short),
            "Copy a file\n"
            "\n"
            "Usage: tool copy [OPTIONS] <FROM>\n"
            "\n"
            "Arguments:\n"
            "  <FROM>  Source file\n"
            "\n"
            "Options:\n"
            "      --cap <MB>     Size cap [env: TOOL_CAP=] [default: 100]\n"
            "      --tag <TAG>    Tag [aliases: --tg]\n"
            "      --mode <MODE>  Mode [default: off] [possible values: on, off]\n"
            "      --dry-run      Change nothing\n"
            "      --log <LOG>    Log level [default: info] [possible values: info, verbose]\n"
            "  -h, --help         Print help (see more with '--help')\n");
}

TEST(CliHelp, LongFormPutsHelpBelowAndListsValueHelp) {
  // The lookup answers 5 for every name, so TOOL_CAP is shown with a value. Values without help
  // stay on one line, as for mode; values with help become a list, padded to the longest name, as
  // for log.
  EXPECT_EQ(
      help_of("copy", HelpForm::Long, [](const std::string&) { return std::optional<std::string>("5"); }),
      "Copy a file.\n"
      "\n"
      "Slowly.\n"
      "\n"
      "Usage: tool copy [OPTIONS] <FROM>\n"
      "\n"
      "Arguments:\n"
      "  <FROM>\n"
      "          Source file\n"
      "\n"
      "Options:\n"
      "      --cap <MB>\n"
      "          Size cap in megabytes.\n"
      "\n"
      "          Zero turns it off.\n"
      "\n"
      "          [env: TOOL_CAP=5]\n"
      "          [default: 100]\n"
      "\n"
      "      --tag <TAG>\n"
      "          Tag\n"
      "\n"
      "          [aliases: --tg]\n"
      "\n"
      "      --mode <MODE>\n"
      "          Mode\n"
      "\n"
      "          [default: off]\n"
      "          [possible values: on, off]\n"
      "\n"
      "      --dry-run\n"
      "          Change nothing\n"
      "\n"
      "      --log <LOG>\n"
      "          Log level\n"
      "\n"
      "          [default: info]\n"
      "\n"
      "          Possible values:\n"
      "          - info:    Info and up\n"
      "          - verbose: Everything\n"
      "\n"
      "  -h, --help\n"
      "          Print help (see a summary with '-h')\n");
}

TEST(CliHelp, ParentListsSubcommandsAndBothFormsAgreeWithoutLongTexts) {
  CommandDef plain = command_group("tool", "A tool", {command("one", "First"), command("two", "Second")});
  // With no long text anywhere, the --help line gives no pointer to another form, so one string
  // serves both. The help row is added to the commands without being defined.
  const std::string expected =
      "A tool\n"
      "\n"
      "Usage: tool [OPTIONS] <COMMAND>\n"
      "\n"
      "Commands:\n"
      "  one   First\n"
      "  two   Second\n"
      "  help  Print this message or the help of the given subcommand(s)\n"
      "\n"
      "Options:\n"
      "  -h, --help  Print help\n";
  // The chain holds just the root, so its subcommands are listed rather than described.
  EXPECT_EQ(render_help({&plain}, "tool", HelpForm::Short, empty_env()), expected);
  EXPECT_EQ(render_help({&plain}, "tool", HelpForm::Long, empty_env()), expected);
}

}  // namespace
}  // namespace common::cli
