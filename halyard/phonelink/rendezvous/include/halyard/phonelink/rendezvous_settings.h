#pragma once
// Where the user's rendezvous collection is: its URL and user in "rendezvous.json" in the app's
// data folder ({"url":…,"user":…}, written whole, owner-only), its password only in the secret
// store, never in the file or a log line.

#include <filesystem>
#include <string>

#include "common/result.h"
#include "halyard/phonelink/webdav_peer_cloud.h"
#include "halyard/secrets/secret_store.h"

namespace halyard {

class RendezvousSettings {
 public:
  RendezvousSettings(std::filesystem::path appData, SecretStore& secrets)
      : file_(std::move(appData) / "rendezvous.json"), secrets_(secrets) {}

  // Nothing configured (or a file that does not read) gives an empty collection URL: no account.
  WebDavAccount load() const;
  // Fails with a message naming the file or the secret store.
  common::Result<void, std::string> save(const WebDavAccount& account);
  void clear();

 private:
  std::filesystem::path file_;
  SecretStore& secrets_;
};

}  // namespace halyard
