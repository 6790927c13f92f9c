#pragma once
// Dates as the library tab, the document browser and the model pane show them: relative dates
// pick the largest whole unit and abbreviate it, numbers throughout ("2 min. ago", "1 day ago",
// "in 3 hr."), in the user's locale; absolute dates give a medium date and a short time.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace halyard {

using FormatDate = std::chrono::system_clock::time_point;

class RelativeDateFormatter {
 public:
  // An empty locale name takes the process's default locale.
  explicit RelativeDateFormatter(std::string_view locale = {});
  ~RelativeDateFormatter();
  RelativeDateFormatter(const RelativeDateFormatter&) = delete;
  RelativeDateFormatter& operator=(const RelativeDateFormatter&) = delete;

  // `date` relative to `now`: "2 min. ago" for a past date, "in 2 min." for a future one.
  std::string format(FormatDate date, FormatDate now) const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The one relative formatter of the library tab, made on first use with the default locale.
const RelativeDateFormatter& libraryRelativeFormatter();

// "Dec 18, 2026, 10:27 AM" in the given locale (empty: the default) and the local time zone.
std::string dateAndTime(FormatDate date, std::string_view locale = {});

}  // namespace halyard
