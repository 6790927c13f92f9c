#pragma once
// The rendezvous account stands in for signing in: while the pairing session finds no account,
// the pairing view asks for the server address, user name and password. Saving stores them
// (the password only in the secret store), points the rendezvous at the new account and starts
// a fresh pairing attempt.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "halyard/phonelink/rendezvous/pairing_session.h"
#include "halyard/phonelink/rendezvous/peer_cloud.h"
#include "halyard/phonelink/rendezvous/rendezvous_settings.h"
#include "halyard/phonelink/rendezvous/webdav_peer_cloud.h"

namespace halyard {

// The app's rendezvous store, which can be pointed at another account while the app runs.
// Calls made before use() returns finish on the previous account. Safe from any thread.
class RendezvousPeerCloud final : public PeerCloud {
 public:
  using Factory = std::function<std::unique_ptr<PeerCloud>(const WebDavAccount&)>;

  // The WebDAV collection of `account` (none configured: no account).
  explicit RendezvousPeerCloud(WebDavAccount account);
  // Another store per account, for tests.
  RendezvousPeerCloud(WebDavAccount account, Factory factory);

  void use(const WebDavAccount& account);

  CloudResult<CloudAccountStatus> accountStatus() override { return current()->accountStatus(); }
  CloudResult<CloudRecord> fetch(const std::string& name) override { return current()->fetch(name); }
  CloudResult<CloudRecord> save(const CloudRecord& record) override { return current()->save(record); }
  common::Result<void, CloudError> remove(const std::string& name) override { return current()->remove(name); }

 private:
  std::shared_ptr<PeerCloud> current() const;

  Factory factory_;
  mutable std::mutex mutex_;
  std::shared_ptr<PeerCloud> store_;
};

struct RendezvousAccountForm {
  static constexpr std::string_view kServer = "Server address";
  static constexpr std::string_view kServerPrompt = "https://dav.example.com/bramble/";
  static constexpr std::string_view kUser = "User name";
  static constexpr std::string_view kPassword = "Password";
  static constexpr std::string_view kSave = "Save";
  static constexpr std::string_view kNeedsAddress = "Enter the address of your rendezvous server.";
  static constexpr std::string_view kNeedsWebAddress =
      "The rendezvous server's address must begin with https:// (or http:// for this computer itself).";

  // What the form shows first: the stored address and user, never the password.
  static WebDavAccount initial(const RendezvousSettings& settings);

  // Stores the account, points `cloud` at it and restarts `session`; or the reason it was not
  // stored (nothing changes then).
  static std::optional<std::string> save(const WebDavAccount& account, RendezvousSettings& settings,
                                         RendezvousPeerCloud& cloud, PairingSession& session);
};

}  // namespace halyard
