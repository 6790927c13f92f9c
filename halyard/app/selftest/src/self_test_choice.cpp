/*
 * Picks at most one self-test from the command line. The switches are tried in table order, not
 * argument order, and win over --selftest, which takes the argument after it as its question.
 */
#include "halyard/app/selftest/self_test_choice.h"

#include <algorithm>
#include <array>
#include <utility>

namespace halyard {

SelfTestChoice chooseSelfTest(const std::vector<std::string>& arguments) {
  static const std::array<std::pair<const char*, SelfTestKind>, 4> kSwitches{{
      {"--selftest-index", SelfTestKind::index},
      {"--selftest-browser", SelfTestKind::browser},
      {"--selftest-notes", SelfTestKind::notes},
      {"--selftest-memory", SelfTestKind::memory},
  }};
  for (const auto& [flag, kind] : kSwitches) {
    if (std::ranges::find(arguments, flag) != arguments.end()) return {kind, {}};
  }
  const auto chat = std::ranges::find(arguments, "--selftest");
  // A --selftest in last place has no question, so nothing is chosen.
  if (chat == arguments.end() || std::next(chat) == arguments.end()) return {};
  return {SelfTestKind::chat, *std::next(chat)};
}

}  // namespace halyard
