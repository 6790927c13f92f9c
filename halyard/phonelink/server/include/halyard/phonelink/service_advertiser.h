#pragma once
// Announcing the phone-link listener on the local network so the phone finds it without an
// address. Optional: where nothing can announce it, one log line says so and the link still
// works for a phone that knows the address.

#include <cstdint>
#include <memory>
#include <string_view>

namespace halyard {

class ServiceAdvertiser {
 public:
  virtual ~ServiceAdvertiser() = default;
  // Announces `serviceType` on `port` under the machine's name; never fails.
  virtual void advertise(std::string_view serviceType, uint16_t port) = 0;
};

// Announces nothing (tests, and builds without a local-network announcer).
class NoAdvertiser final : public ServiceAdvertiser {
 public:
  void advertise(std::string_view, uint16_t) override {}
};

// The system's announcer when this build has one, else a NoAdvertiser that logs one line.
std::unique_ptr<ServiceAdvertiser> makeServiceAdvertiser();

}  // namespace halyard
