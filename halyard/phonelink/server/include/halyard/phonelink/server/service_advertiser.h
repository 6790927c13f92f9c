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

// Announces nothing (tests).
class NoAdvertiser final : public ServiceAdvertiser {
 public:
  void advertise(std::string_view, uint16_t) override {}
};

// An Avahi entry group when the machine has the Avahi client library; without it, or without a
// running daemon, advertising logs one line and does nothing else.
std::unique_ptr<ServiceAdvertiser> makeServiceAdvertiser();

}  // namespace halyard
