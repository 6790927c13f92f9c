/*
 * Checks how a missing prerequisite is treated: with CI set the test fails and names the piece.
 * Each test sets the variable through a scope guard, because the environment is shared by the
 * whole process.
 */
#include "testkit/required_check.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace {

// Sets CI for one scope and puts back what was there.
class CiSetTo {
 public:
  explicit CiSetTo(const char* value) {
    // Copied into a string before the change, since setenv may invalidate the pointer getenv
    // returned.
    if (const char* was = std::getenv("CI")) was_ = was;
    if (value) ::setenv("CI", value, 1); else ::unsetenv("CI");
  }
  ~CiSetTo() {
    if (was_) ::setenv("CI", was_->c_str(), 1); else ::unsetenv("CI");
  }

 private:
  std::optional<std::string> was_;
};

TEST(RunningInCi, ReadsTheCiVariable) {
  const struct {
    const char* value;
    bool ci;
  } cases[] = {{nullptr, false}, {"", false}, {"false", false}, {"0", false}, {"true", true}, {"1", true}};
  for (const auto& c : cases) {
    CiSetTo ci(c.value);
    EXPECT_EQ(testkit::running_in_ci(), c.ci) << (c.value ? c.value : "(unset)");
  }
}

// A free function, because EXPECT_FATAL_FAILURE cannot use the enclosing test's local variables.
void skip_or_fail_for_want_of_node() { TESTKIT_SKIP_OR_FAIL("node not found"); }

TEST(SkipOrFail, InCiAMissingPieceFailsTheTestNamingIt) {
  CiSetTo ci("true");
  EXPECT_FATAL_FAILURE(skip_or_fail_for_want_of_node(), "required in CI but not available: node not found");
}

}  // namespace
