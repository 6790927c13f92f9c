#pragma once
// A process-wide kernel switch, read from its environment variable on first use: "0", "off",
// "no" or "false" (surrounding blanks ignored) turn it off, any other value turns it on, and
// without a value it takes its default; set() overrides all of that. choice() tells an on or off
// that was asked for (by the variable or set()) from the default.

#include <atomic>
#include <cstdlib>
#include <optional>
#include <string_view>

namespace tessel::tcr::detail {

class KernelSwitch {
 public:
  explicit constexpr KernelSwitch(const char* variable, bool default_on = true)
      : variable_(variable), default_on_(default_on) {}

  bool enabled() { return choice().value_or(default_on_); }

  // On or off as asked for; nothing when the switch takes its default.
  std::optional<bool> choice() {
    int state = state_.load(std::memory_order_relaxed);
    if (state < 0) {
      int expected = -1;
      state_.compare_exchange_strong(expected, from_environment());
      state = state_.load();
    }
    if (state == kDefault) return std::nullopt;
    return state == 1;
  }

  // Returns the setting before.
  bool set(bool enabled) {
    const bool before = this->enabled();
    state_.store(enabled ? 1 : 0);
    return before;
  }

  // Back to a choice() of before, the default included.
  void set_choice(std::optional<bool> choice) { state_.store(choice ? (*choice ? 1 : 0) : kDefault); }

 private:
  static constexpr int kDefault = 2;

  int from_environment() const {
    const char* raw = std::getenv(variable_);
    if (raw == nullptr) return kDefault;
    std::string_view text(raw);
    const auto first = text.find_first_not_of(" \t\r\n\f\v");
    if (first == std::string_view::npos) return kDefault;
    text = text.substr(first, text.find_last_not_of(" \t\r\n\f\v") - first + 1);
    return text == "0" || text == "off" || text == "no" || text == "false" ? 0 : 1;
  }

  const char* variable_;
  bool default_on_;
  std::atomic<int> state_{-1};  // -1: not read yet; 0 or 1 as asked for; kDefault
};

}  // namespace tessel::tcr::detail
