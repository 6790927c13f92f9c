/*
 * Finds the public endpoint by sending STUN requests and matching their answers. For each server,
 * probe() hops to a worker for the name lookup and back to the punch thread, where the transaction
 * id is remembered and the request sent; handle() later checks incoming datagrams against the
 * remembered ids. The ids and the endpoint are touched on the punch thread alone, so they need no
 * lock.
 */
#include "halyard/phonelink/stun/reflexive_probe.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <array>

#include "halyard/base/foundation/log.h"

namespace halyard {

// Blocks for as long as the system resolver takes, hence the worker in probe(). Looks at the first
// answer only; a failed lookup or conversion gives nothing.
std::optional<std::string> resolveIPv4(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* answers = nullptr;
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &answers) != 0 || answers == nullptr) return std::nullopt;
  std::optional<std::string> address;
  if (answers->ai_family == AF_INET && answers->ai_addr) {
    std::array<char, INET_ADDRSTRLEN> text{};
    const auto* in = reinterpret_cast<const sockaddr_in*>(answers->ai_addr);
    if (::inet_ntop(AF_INET, &in->sin_addr, text.data(), text.size())) address = text.data();
  }
  ::freeaddrinfo(answers);
  return address;
}

std::shared_ptr<ReflexiveProbe> ReflexiveProbe::create(Services services, std::vector<StunServer> servers,
                                                       Resolver resolver) {
  // The probe must be owned by a shared_ptr: probe() takes weak_from_this(), which would be empty
  // otherwise, and the posted sends would then do nothing.
  return std::make_shared<ReflexiveProbe>(services, std::move(servers), std::move(resolver));
}

ReflexiveProbe::ReflexiveProbe(Services services, std::vector<StunServer> servers, Resolver resolver)
    : services_(services), servers_(std::move(servers)), resolver_(std::move(resolver)) {}

void ReflexiveProbe::probe(std::shared_ptr<DatagramSender> socket) {
  for (const auto& server : servers_) {
    // The job carries its own copies of the server and resolver and just a weak reference to the
    // probe, so a slow lookup neither keeps the probe alive nor reads its fields off the punch
    // thread.
    services_.workers.run([weak = weak_from_this(), server, resolver = resolver_, &punch = services_.punch,
                           socket](const common::CancelFlag&) {
      const auto address = resolver(server.host);
      if (!address) return;
      auto request = stun::makeBindingRequest();
      punch.post([weak, socket, request = std::move(request), to = PeerEndpoint{*address, server.port}] {
        const auto self = weak.lock();
        if (!self) return;
        // Remembered only when the request is about to be sent, so a failed lookup takes none of
        // the 8 places.
        self->remember(request.transaction);
        socket->send(request.bytes, to);
      });
    });
  }
}

// Every request takes a place, not every cycle: with two servers that both resolve, 8 places cover
// the last four cycles.
void ReflexiveProbe::remember(const stun::TransactionId& transaction) {
  pending_.push_back(transaction);
  while (pending_.size() > kRemembered) pending_.pop_front();
}

ReflexiveProbe::Handled ReflexiveProbe::handle(std::string_view bytes) {
  std::optional<PeerEndpoint> endpoint;
  // A matched id stays in the list, which is why a repeated answer is still recognised as ours.
  for (const auto& transaction : pending_)
    if ((endpoint = stun::parseBindingResponse(bytes, transaction))) break;
  if (!endpoint) return {};
  // Before the first answer `reflexive_` is empty and compares unequal, so the first endpoint
  // counts as a change.
  if (endpoint == reflexive_) return {.handled = true, .changed = false};
  reflexive_ = std::move(endpoint);
  logInfo(LogCategory::punch, "reflexive endpoint: " + reflexive_->description());
  return {.handled = true, .changed = true};
}

}  // namespace halyard
