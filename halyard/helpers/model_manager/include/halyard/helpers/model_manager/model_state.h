#pragma once
// The one published state of the local model, which the chat window, the agent backend, the
// model settings view and the first-run tour follow. Only the model manager changes it.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "halyard/helpers/downloader/model_downloader.h"

namespace halyard {

namespace model_state {
// This machine cannot run a local model; the reason is shown as it stands.
struct UnsupportedHardware {
  std::string reason;
  bool operator==(const UnsupportedHardware&) const = default;
};
// The hub here refused the catalogue's model (403 or 404), and a served model of the fallback
// list is offered in its place.
struct Substitution {
  std::string refused;  // the catalogue model's name
  int status = 0;       // the hub's answer for it
  std::string model;    // the name of the model offered instead
  bool operator==(const Substitution&) const = default;
};
// The model is not on disk; the user must agree to download about this many bytes (the
// repository's listing once the hub has answered, the catalogue's size until then).
struct NeedsDownload {
  NeedsDownload(int64_t bytes = 0, std::optional<Substitution> instead = std::nullopt)
      : totalBytes(bytes), substitution(std::move(instead)) {}
  int64_t totalBytes = 0;
  std::optional<Substitution> substitution;
  bool operator==(const NeedsDownload&) const = default;
};
// The download cannot start, or could not finish, for lack of disk space.
struct InsufficientDisk {
  int64_t neededBytes = 0;
  int64_t freeBytes = 0;
  bool operator==(const InsufficientDisk&) const = default;
};
struct Downloading {
  DownloadProgress progress;
  bool operator==(const Downloading&) const = default;
};
// The progress at the moment of the pause.
struct Paused {
  DownloadProgress progress;
  bool operator==(const Paused&) const = default;
};
// `retryable`: whether ModelManager::retry may try again.
struct Failed {
  std::string message;
  bool retryable = true;
  bool operator==(const Failed&) const = default;
};
struct Idle {
  bool operator==(const Idle&) const = default;
};
// The start pipeline runs (hardware, model, port, disk).
struct CheckingHardware {
  bool operator==(const CheckingHardware&) const = default;
};
// The download is complete and its folder is being put in place.
struct Verifying {
  bool operator==(const Verifying&) const = default;
};
struct StartingServer {
  bool operator==(const StartingServer&) const = default;
};
// An inference server answers: the assistant can take questions.
struct Ready {
  bool operator==(const Ready&) const = default;
};
}  // namespace model_state

using ModelState = std::variant<model_state::UnsupportedHardware, model_state::NeedsDownload,
                                model_state::InsufficientDisk, model_state::Downloading, model_state::Paused,
                                model_state::Failed, model_state::Idle, model_state::CheckingHardware,
                                model_state::Verifying, model_state::StartingServer, model_state::Ready>;

template <class Case>
bool holds(const ModelState& state) {
  return std::holds_alternative<Case>(state);
}

// For logs and test messages: the case name and its values.
std::string describe(const ModelState& state);

}  // namespace halyard
