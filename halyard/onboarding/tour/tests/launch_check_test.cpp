/*
 * Checks how needsOnboarding() weighs the arguments, the defaults file and the files in the home,
 * and what it stores as it answers. A self-test argument hides the tour and beats `--onboarding`,
 * which shows it whatever is stored. Without either, a stored version of 1 or more hides it;
 * failing that, an existing config.json or settings.json does, and version 1 is recorded. A stored
 * farthest step keeps config.json from counting, so a tour left halfway comes back.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "tour_fixture.h"

namespace halyard {
namespace {

class LaunchCheckTest : public ::testing::Test, protected TourFixture {};

TEST_F(LaunchCheckTest, ArgumentsStoredCompletionAndFiles) {
  struct Case {
    const char* name;
    std::vector<std::string> arguments;  // after the program path
    std::optional<int64_t> stored;
    bool configFile;
    bool settingsFile;
    bool shown;
    std::optional<int64_t> storedAfter;
  };
  const Case cases[] = {
      {"first launch", {}, std::nullopt, false, false, true, std::nullopt},
      {"done", {}, 1, false, false, false, 1},
      {"a later version", {}, 3, false, false, false, 3},
      {"zero is not done", {}, 0, false, false, true, 0},
      {"negative is not done", {}, -2, false, false, true, -2},
      {"config.json marks it done", {}, std::nullopt, true, false, false, 1},
      {"settings.json marks it done", {}, std::nullopt, false, true, false, 1},
      {"config.json over zero", {}, 0, true, false, false, 1},
      {"forced", {"--onboarding"}, 1, true, true, true, 1},
      {"forced, nothing written", {"--onboarding"}, std::nullopt, true, false, true, std::nullopt},
      {"only the exact switch forces", {"--onboardingX"}, 1, false, false, false, 1},
      {"a self-test beats the switch", {"--selftest-model", "--onboarding"}, std::nullopt, false, false, false,
       std::nullopt},
      {"any self-test", {"--selftest-index"}, std::nullopt, false, false, false, std::nullopt},
      {"a self-test inside another argument does not count", {"x--selftest"}, std::nullopt, false, false, true,
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The rows share one home and one defaults file, so both are cleared first. Otherwise the
    // version 1 recorded by a config.json row would hide the tour in a later row that expects it.
    std::filesystem::remove_all(home_.paths().appData());
    defaults_.remove(defaults_keys::onboardingCompletedVersion);
    if (c.stored) defaults_.setInteger(defaults_keys::onboardingCompletedVersion, *c.stored);
    if (c.configFile) home_.write(".local/share/vellmar/config.json", "{}");
    if (c.settingsFile) std::filesystem::create_directories(home_.paths().settingsFile());  // a folder counts too
    std::vector<std::string> arguments{"/usr/bin/halyard"};
    arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());

    EXPECT_EQ(OnboardingController::needsOnboarding(arguments, defaults_, home_.paths()), c.shown);
    // The call can write as well as answer, so the stored value is compared afterwards. In
    // `config.json over zero` the 0 is not done, the file is found and 1 replaces it; in `forced,
    // nothing written` the same file leaves the value unset.
    EXPECT_EQ(completed(), c.storedAfter);
  }
}

// Quit on the model step of the first run: config.json exists by then, but the next launch shows
// the tour again, at the step it reached.
TEST_F(LaunchCheckTest, ATourQuitHalfwayIsShownAgain) {
  home_.write(".local/share/vellmar/config.json", "{}");
  defaults_.setString(defaults_keys::onboardingFarthestStep, "model");
  EXPECT_TRUE(OnboardingController::needsOnboarding(std::vector<std::string>{"/usr/bin/halyard"}, defaults_, home_.paths()));
  EXPECT_EQ(defaults_.integer(defaults_keys::onboardingCompletedVersion), std::nullopt);
  // The farthest step is still stored here, but a completed version outranks it.
  defaults_.setInteger(defaults_keys::onboardingCompletedVersion, 1);
  EXPECT_FALSE(OnboardingController::needsOnboarding(std::vector<std::string>{"/usr/bin/halyard"}, defaults_, home_.paths()));
}

}  // namespace
}  // namespace halyard
