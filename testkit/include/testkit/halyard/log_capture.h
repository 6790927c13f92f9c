#pragma once
// The lines Halyard logs while the value lives (on any thread), by category.

#include <string>
#include <string_view>
#include <vector>

#include "common/log.h"
#include "halyard/base/foundation/log.h"

namespace testkit {

class HalyardLogCapture {
 public:
  // The texts of the lines of that category, in order.
  std::vector<std::string> lines(halyard::LogCategory category) const;
  // Whether a line of that category contains `part`.
  bool contains(halyard::LogCategory category, std::string_view part) const;
  // The texts of every line logged as an error, of any category.
  std::vector<std::string> errors() const;

 private:
  common::LogCapture capture_;
};

}  // namespace testkit
