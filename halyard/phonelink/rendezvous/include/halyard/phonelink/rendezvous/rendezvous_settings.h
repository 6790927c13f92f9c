#pragma once
// Where the user's rendezvous collection is: its URL and user in "rendezvous.json" in the app's
// data folder ({"url":…,"user":…}, written whole, owner-only), its password in the secret store,
// never in that file or a log line. A secret store that forgets at exit (no Secret Service
// answered) would lose the password at every restart and leave the punched path failing with
// 401, so the password then goes where the pairing keys go in that case: an owner-only file,
// "rendezvous-password" beside them ({"account":"<user>@<url>","password":Base64}).

#include <filesystem>
#include <string>

#include "common/result.h"
#include "halyard/phonelink/rendezvous/webdav_peer_cloud.h"
#include "halyard/base/secrets/secret_store.h"

namespace halyard {

class RendezvousSettings {
 public:
  RendezvousSettings(std::filesystem::path appData, SecretStore& secrets)
      : file_(appData / "rendezvous.json"), passwordFile_(appData / "rendezvous-password"), secrets_(secrets) {}

  // Nothing configured (or a file that does not read) gives an empty collection URL: no account.
  WebDavAccount load() const;
  // Fails with a message naming the file or the secret store.
  common::Result<void, std::string> save(const WebDavAccount& account);
  void clear();

 private:
  std::filesystem::path file_;
  std::filesystem::path passwordFile_;
  SecretStore& secrets_;
};

}  // namespace halyard
