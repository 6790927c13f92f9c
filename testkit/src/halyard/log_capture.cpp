/*
 * Filters captured log events into plain message texts, by category or by level. The lists are
 * built afresh on each call, in the order the capture holds its events.
 */
#include "testkit/halyard/log_capture.h"

namespace testkit {

std::vector<std::string> HalyardLogCapture::lines(halyard::LogCategory category) const {
  std::vector<std::string> texts;
  for (const auto& event : capture_.events())
    if (halyard::logCategory(event) == category) texts.push_back(event.message);
  return texts;
}

std::vector<std::string> HalyardLogCapture::errors() const {
  std::vector<std::string> texts;
  for (const auto& event : capture_.events())
    if (event.level >= common::LogLevel::Error) texts.push_back(event.message);
  return texts;
}

// An empty part matches any line, but a category without lines still gives false.
bool HalyardLogCapture::contains(halyard::LogCategory category, std::string_view part) const {
  for (const auto& line : lines(category))
    if (line.find(part) != std::string::npos) return true;
  return false;
}

}  // namespace testkit
