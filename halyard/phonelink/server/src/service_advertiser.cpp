#include "halyard/phonelink/service_advertiser.h"

#include "halyard/foundation/log.h"

namespace halyard {
namespace {

class UnavailableAdvertiser final : public ServiceAdvertiser {
 public:
  void advertise(std::string_view serviceType, uint16_t) override {
    if (told_) return;
    told_ = true;
    logInfo(LogCategory::server, "not advertising " + std::string(serviceType) +
                                     ": this build has no local-network announcer; the phone needs this machine's address");
  }

 private:
  bool told_ = false;
};

}  // namespace

std::unique_ptr<ServiceAdvertiser> makeServiceAdvertiser() { return std::make_unique<UnavailableAdvertiser>(); }

}  // namespace halyard
