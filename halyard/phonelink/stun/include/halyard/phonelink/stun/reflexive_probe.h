#pragma once
// This machine's public endpoint for the punch socket, as STUN servers see it. Each cycle
// sends one binding request to every server from the punch socket itself, so the mapping the
// servers report is the one the phone will hit. Server names are resolved on a worker, off the
// punch thread; everything else runs on the punch thread. Lost requests are not retried: the
// next cycle sends new ones. Only answers to the last 8 requests are accepted.

#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "halyard/base/foundation/main_executor.h"
#include "halyard/base/foundation/workers.h"
#include "halyard/phonelink/stun/stun_message.h"
#include "halyard/phonelink/stun/stun_servers.h"
#include "halyard/phonelink/udp/udp_socket.h"

namespace halyard {

// The first IPv4 address the system resolver gives for `host` (getaddrinfo), dotted decimal.
std::optional<std::string> resolveIPv4(const std::string& host);

class ReflexiveProbe final : public std::enable_shared_from_this<ReflexiveProbe> {
 public:
  static constexpr size_t kRemembered = 8;
  using Resolver = std::function<std::optional<std::string>(const std::string& host)>;

  // Both outlive the probe and the lookups it has started (the listener keeps all three for the
  // life of the app).
  struct Services {
    MainExecutor& punch;  // the punch thread
    Workers& workers;     // name resolution
  };
  struct Handled {
    bool handled = false;  // a STUN answer to one of ours: not a punch packet
    bool changed = false;  // the public endpoint is new
  };

  static std::shared_ptr<ReflexiveProbe> create(Services services, std::vector<StunServer> servers,
                                                Resolver resolver = resolveIPv4);

  // One cycle: a request to every server whose name resolves (the others are skipped without a
  // word), sent through `socket`. Punch thread.
  void probe(std::shared_ptr<DatagramSender> socket);

  // Every datagram of the punch socket comes here before it is read as a punch packet. A
  // repeated answer is handled again and changes nothing. Punch thread.
  Handled handle(std::string_view bytes);

  // The last endpoint a server reported; never cleared once known. Punch thread.
  const std::optional<PeerEndpoint>& reflexive() const { return reflexive_; }

  // Use create().
  ReflexiveProbe(Services services, std::vector<StunServer> servers, Resolver resolver);

 private:
  void remember(const stun::TransactionId& transaction);

  Services services_;
  std::vector<StunServer> servers_;
  Resolver resolver_;
  std::deque<stun::TransactionId> pending_;  // oldest first
  std::optional<PeerEndpoint> reflexive_;
};

}  // namespace halyard
