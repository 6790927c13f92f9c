#pragma once
// The one way the app learns what the indexers hold. LocalIndexSource asks quarry's and
// courier's MCP services for their status and newest items and folds every failure into the
// status as text, so a fetch always gives a status. Every fetch reads config.json and
// settings.json afresh and makes its own MCP clients: nothing survives from one fetch to the
// next, and several fetches may run at once.
//
// A fetch blocks for up to four tool calls in sequence: run it on a worker.

#include <cstdint>
#include <string_view>

#include "halyard/base/catalog/hardware_probe.h"
#include "halyard/base/foundation/app_paths.h"
#include "common/cancel_flag.h"
#include "halyard/library/index_status/index_status.h"
#include "halyard/base/secrets/secret_store.h"

namespace halyard {

class IndexSource {
 public:
  virtual ~IndexSource() = default;
  // Never fails: what could not be read is told in documentsError and messagesError.
  virtual IndexStatus fetch(const common::CancelFlag* cancel) = 0;
};

class LocalIndexSource final : public IndexSource {
 public:
  struct Services {
    const AppPaths& paths;
    SecretStore& secrets;  // the services' bearer tokens
    const HardwareProbe& hardware;
  };

  static constexpr std::string_view kDocumentsNotConfigured = "Document index not configured.";
  static constexpr std::string_view kDocumentsOff = "Document indexing is turned off in Settings.";
  static constexpr std::string_view kMessagesNotConfigured = "Message index not configured.";
  static constexpr std::string_view kMessagesOff = "Message indexing is turned off in Settings.";

  static constexpr int64_t kDocumentsListed = 12;
  static constexpr int64_t kChatsAskedFor = 200;  // a list this long may not be all of them
  static constexpr size_t kRecentChatsKept = 12;

  explicit LocalIndexSource(Services services) : services_(services) {}

  IndexStatus fetch(const common::CancelFlag* cancel = nullptr) override;

 private:
  Services services_;
};

}  // namespace halyard
