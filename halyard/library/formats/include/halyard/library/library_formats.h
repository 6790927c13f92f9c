#pragma once
// Sizes and dates as the library tab, the document browser and the model pane show them. Byte
// counts use decimal units the way file managers do (1 KB = 1000 bytes); relative dates pick
// the largest whole unit and abbreviate it ("2 min. ago", "in 3 hr."); absolute dates give a
// medium date and a short time in the user's locale.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace halyard {

using FormatDate = std::chrono::system_clock::time_point;

// "Zero KB", "1 byte", "532 bytes", "12 KB", "1.2 MB", "4.37 GB".
std::string fileByteCount(int64_t bytes);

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
