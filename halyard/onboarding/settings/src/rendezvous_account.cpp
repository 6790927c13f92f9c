/*
 * Lets the user change the rendezvous account while pairing code keeps using one cloud object. The
 * form checks and stores the account, swaps the store behind that object, then restarts pairing.
 */
#include "halyard/onboarding/settings/rendezvous_account.h"

namespace halyard {

RendezvousPeerCloud::RendezvousPeerCloud(WebDavAccount account)
    : RendezvousPeerCloud(std::move(account),
                          [](const WebDavAccount& a) { return std::make_unique<WebDavPeerCloud>(a); }) {}

RendezvousPeerCloud::RendezvousPeerCloud(WebDavAccount account, Factory factory)
    : factory_(std::move(factory)), store_(factory_(account)) {}

void RendezvousPeerCloud::use(const WebDavAccount& account) {
  // Built before the lock is taken, so the mutex covers just the pointer swap.
  std::shared_ptr<PeerCloud> next = factory_(account);
  const std::lock_guard lock(mutex_);
  store_ = std::move(next);
}

// The shared pointer keeps a store alive for its caller even if use() replaces it meanwhile.
std::shared_ptr<PeerCloud> RendezvousPeerCloud::current() const {
  const std::lock_guard lock(mutex_);
  return store_;
}

WebDavAccount RendezvousAccountForm::initial(const RendezvousSettings& settings) {
  WebDavAccount account = settings.load();
  account.password.clear();
  return account;
}

std::optional<std::string> RendezvousAccountForm::save(const WebDavAccount& account, RendezvousSettings& settings,
                                                       RendezvousPeerCloud& cloud, PairingSession& session) {
  if (account.collectionURL.empty()) return std::string(kNeedsAddress);
  if (!account.collectionURL.starts_with("https://") && !account.collectionURL.starts_with("http://"))
    return std::string(kNeedsWebAddress);
  if (auto saved = settings.save(account); !saved) return saved.error();
  // The swap comes before the restart so the new attempt runs against the new account.
  cloud.use(account);
  session.cancel();
  session.start();
  return std::nullopt;
}

}  // namespace halyard
