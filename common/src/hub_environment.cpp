#include "common/hub_environment.h"

#include <cstdlib>

namespace common {

namespace {

std::optional<std::string> variable(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

// As the hub's clients read their switches: "1", "ON", "YES" or "TRUE" in any case.
bool is_true(std::string value) {
  for (char& c : value) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
  return value == "1" || value == "ON" || value == "YES" || value == "TRUE";
}

}  // namespace

HubEnvironment hub_environment() {
  HubEnvironment hub;
  if (auto endpoint = variable("HF_ENDPOINT")) {
    while (endpoint->ends_with('/')) endpoint->pop_back();
    if (!endpoint->empty()) hub.endpoint = *endpoint;
  }
  if (auto timeout = variable("HF_HUB_DOWNLOAD_TIMEOUT")) {
    char* end = nullptr;
    const double seconds = std::strtod(timeout->c_str(), &end);
    // Fractions round up, so a short time-out never becomes none.
    if (end != timeout->c_str() && *end == '\0' && seconds > 0 && seconds < 86400.0 * 365)
      hub.read_timeout_seconds = static_cast<long>(seconds) + (seconds > static_cast<long>(seconds) ? 1 : 0);
  }
  if (auto offline = variable("HF_HUB_OFFLINE")) hub.offline = is_true(*offline);
  return hub;
}

}  // namespace common
