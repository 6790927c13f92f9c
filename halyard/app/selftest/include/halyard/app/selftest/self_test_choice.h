#pragma once
// Which of the switch-started diagnostics a normal start runs once the chat tab shows: whole
// arguments compared exactly, in a fixed order of precedence, only one test per start.

#include <optional>
#include <string>
#include <vector>

namespace halyard {

enum class SelfTestKind { none, index, browser, notes, memory, chat };

struct SelfTestChoice {
  SelfTestKind kind = SelfTestKind::none;
  std::string question;  // the chat test's question: the argument after the first "--selftest"
  bool operator==(const SelfTestChoice&) const = default;
};

// "--selftest-index", else "--selftest-browser", else "--selftest-notes", else
// "--selftest-memory", else the argument after the first "--selftest" (none when it is last).
SelfTestChoice chooseSelfTest(const std::vector<std::string>& arguments);

}  // namespace halyard
