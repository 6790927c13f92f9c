/*
 * Parses sample command lines against a small command definition and reads the matches into a
 * plain struct, checking typed values, defaults, log text and failures. The definition in
 * run_command and the list in Run::fields meet by id: each id names both an argument and a member,
 * and the two types have to agree. A lost value comes back as an error, while an unknown id or a
 * wrong type ends the process.
 */
#include "common/cli/read.h"

#include <gtest/gtest.h>

namespace demo {

// The names returned by value_name are the same words that run_command offers as choices for
// "speed", so parsing and log text agree.
enum class Speed : uint8_t { Slow, Fast };
inline std::string_view value_name(Speed s) { return s == Speed::Slow ? "slow" : "fast"; }

// A member is std::optional exactly where its argument is neither required, defaulted nor a flag,
// so that "not given" stays distinct from a real value.
struct Run {
  std::filesystem::path input;
  std::optional<uint16_t> port;
  uint64_t cap = 0;
  double budget = 0;
  std::optional<float> temp;
  Speed speed = Speed::Slow;
  bool quiet = false;
  std::optional<bool> think;
  std::string label;
  std::optional<int32_t> offset;

  // The order of this tuple is the order in which debug_record prints the members.
  static constexpr auto fields() {
    using common::cli::field;
    return std::make_tuple(field("input", &Run::input), field("port", &Run::port), field("cap", &Run::cap),
                           field("budget", &Run::budget), field("temp", &Run::temp),
                           field("speed", &Run::speed), field("quiet", &Run::quiet),
                           field("think", &Run::think), field("label", &Run::label),
                           field("offset", &Run::offset));
  }
};

}  // namespace demo

namespace common::cli {
namespace {

CommandDef run_command() {
  return command("run", "Run",
                 {positional("input", "INPUT", ValueType::Path, "").made_required(),
                  option("port", "port", "PORT", ValueType::U16, ""),
                  option("cap", "cap", "N", ValueType::U64, "").with_default("100"),
                  option("budget", "budget", "GIB", ValueType::F64, "").with_default(float_text(0.0)),
                  option("temp", "temp", "T", ValueType::F32, ""),
                  choice("speed", "speed", "SPEED", {{"slow", ""}, {"fast", ""}}, "").with_default("slow"),
                  flag("quiet", "quiet", ""), option("think", "think", "BOOL", ValueType::Bool, ""),
                  option("label", "label", "LABEL", ValueType::Text, "").with_default(""),
                  option("offset", "offset", "N", ValueType::I32, "")});
}

// Puts the command name in front, as parse expects. std::get throws if parse gives anything but
// Matches, so a mistyped line fails its test here.
Matches parsed(std::vector<std::string> words) {
  static const CommandDef def = run_command();
  words.insert(words.begin(), "run");
  return std::get<Matches>(parse(def, words, empty_env()));
}

TEST(CliRead, FieldsTakeTheirTypedValuesAndRenderForTheLog) {
  // 65535 is the largest uint16_t, and "=" ties the negative number to its option.
  Matches m = parsed({"in.wav", "--port", "65535", "--speed", "fast", "--quiet", "--think", "false", "--temp",
                      "0.5", "--offset=-3"});
  demo::Run run;
  Reader reader(m);
  ASSERT_TRUE(reader.take_all(run, demo::Run::fields()).ok());
  EXPECT_EQ(run.input, "in.wav");
  EXPECT_EQ(run.port, 65535);
  EXPECT_EQ(run.cap, 100u);
  EXPECT_EQ(run.budget, 0.0);
  EXPECT_EQ(run.temp, 0.5f);
  EXPECT_EQ(run.speed, demo::Speed::Fast);
  EXPECT_TRUE(run.quiet);
  EXPECT_EQ(run.think, false);
  EXPECT_EQ(run.label, "");
  EXPECT_EQ(run.offset, -3);
  // Reader works on m itself, so the emptied map is visible here.
  EXPECT_TRUE(m.args.empty()) << "every value is taken out";
  EXPECT_EQ(
      debug_record("Run", run, demo::Run::fields()),
      "Run { input: \"in.wav\", port: Some(65535), cap: 100, budget: 0.0, temp: Some(0.5), speed: fast, "
      "quiet: true, think: Some(false), label: \"\", offset: Some(-3) }");

  // Only the required argument is given: port and think have no default and stay empty, while the
  // absent flag reads as false.
  demo::Run bare;
  Matches defaults = parsed({"x"});
  Reader second(defaults);
  ASSERT_TRUE(second.take_all(bare, demo::Run::fields()).ok());
  EXPECT_EQ(bare.port, std::nullopt);
  EXPECT_FALSE(bare.quiet);
  EXPECT_EQ(bare.think, std::nullopt);
}

TEST(CliRead, AValueMissingForAnAlwaysPresentFieldIsAReaderError) {
  Matches m = parsed({"x"});
  // The entry stays but holds no value. A plain uint64_t cannot express that, so take_all has to
  // report it.
  m.args["cap"].values.clear();  // as if the definition had lost its default
  demo::Run run;
  Reader reader(m);
  auto status = reader.take_all(run, demo::Run::fields());
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().message, "the following required argument was not provided: cap");
  EXPECT_EQ(missing_subcommand_error().message, "a subcommand is required but one was not provided");
  EXPECT_EQ(unknown_subcommand_error("frob").message, "the subcommand 'frob' wasn't recognized");
}

TEST(CliReadDeathTest, ReadingAgainstTheDefinitionStopsTheProcess) {
  // The statement runs in a child process, so the abort does not end the test run. The value 100
  // would fit a uint32_t, yet the type must match the definition exactly.
  EXPECT_DEATH(
      {
        Matches m = parsed({"x"});
        uint32_t wrong = 0;
        (void)Reader(m).take("cap", wrong);
      },
      "Mismatch between definition and access of `cap`. Could not downcast to u32, need to downcast to u64");
  // An optional target does not excuse an id that the definition lacks.
  EXPECT_DEATH(
      {
        Matches m = parsed({"x"});
        std::optional<std::string> nothing;
        (void)Reader(m).take("nothing", nothing);
      },
      "Mismatch between definition and access of `nothing`. Unknown argument or group id.");
}

}  // namespace
}  // namespace common::cli
