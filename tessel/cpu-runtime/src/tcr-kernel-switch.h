#pragma once
// A process-wide kernel switch, read from its environment variable on first use: "0", "off",
// "no" or "false" (surrounding blanks ignored) turn it off, any other value turns it on, and
// without a value it takes its default; set() overrides all of that.

#include <atomic>
#include <cstdlib>
#include <string_view>

namespace tessel::tcr::detail {

class KernelSwitch {
 public:
  explicit constexpr KernelSwitch(const char* variable, bool default_on = true)
      : variable_(variable), default_on_(default_on) {}

  bool enabled() {
    int state = state_.load(std::memory_order_relaxed);
    if (state < 0) {
      int expected = -1;
      state_.compare_exchange_strong(expected, from_environment() ? 1 : 0);
      state = state_.load();
    }
    return state == 1;
  }

  // Returns the setting before.
  bool set(bool enabled) {
    const bool before = this->enabled();
    state_.store(enabled ? 1 : 0);
    return before;
  }

 private:
  bool from_environment() const {
    const char* raw = std::getenv(variable_);
    if (raw == nullptr) return default_on_;
    std::string_view text(raw);
    const auto first = text.find_first_not_of(" \t\r\n\f\v");
    if (first == std::string_view::npos) return default_on_;
    text = text.substr(first, text.find_last_not_of(" \t\r\n\f\v") - first + 1);
    return !(text == "0" || text == "off" || text == "no" || text == "false");
  }

  const char* variable_;
  bool default_on_;
  std::atomic<int> state_{-1};  // -1: not read yet; else 0 or 1
};

}  // namespace tessel::tcr::detail
