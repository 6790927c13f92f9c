#pragma once
// Checks that need something a developer's machine may lack (node and an official client, the
// published tokenizer files, a display, the model hub). Off CI such a check skips with its
// reason; in CI (CI set to "true" or "1", as .ci/run sets it), where ./x setup installs all of
// it, the missing piece is a failure, so a broken set-up never passes as a green run.

#include <gtest/gtest.h>

namespace testkit {

// True when the tests run in CI.
bool running_in_ci();

}  // namespace testkit

// Skips the current test with `reason` off CI, fails it in CI; either way the test stops here.
#define TESTKIT_SKIP_OR_FAIL(reason)                                     \
  do {                                                                   \
    if (::testkit::running_in_ci()) {                                    \
      GTEST_FAIL() << "required in CI but not available: " << (reason); \
    } else {                                                             \
      GTEST_SKIP() << (reason);                                          \
    }                                                                    \
  } while (0)
