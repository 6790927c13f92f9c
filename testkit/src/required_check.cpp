/*
 * Reports a CI run when CI is exactly "true" or "1"; unset means false.
 */
#include "testkit/required_check.h"

#include <cstdlib>
#include <string_view>

namespace testkit {

bool running_in_ci() {
  const char* value = std::getenv("CI");
  if (value == nullptr) return false;
  std::string_view v(value);
  return v == "true" || v == "1";
}

}  // namespace testkit
