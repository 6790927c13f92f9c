#pragma once
// The one-time download of a model folder from the public model hub: each missing file is
// fetched over HTTPS into a temporary file beside it, checked against the size and SHA-256
// the hub publishes, and only then renamed into place.

#include <filesystem>
#include <iosfwd>
#include <optional>
#include <string>

#include "quarry/bert/catalogue.h"
#include "quarry/core/error.h"
#include "quarry/download/hub.h"

namespace quarry::bert {

inline constexpr std::string_view kDefaultHubUrl = download::kDefaultHubUrl;

// The defaults follow the hub's variables in the environment (quarry/download/hub.h).
struct DownloadOptions {
  // Where repositories are published; files are fetched from "{hub}/{repo}/resolve/{revision}/{file}".
  // Must be https, except a plain-http loopback address (a local test hub).
  std::string hub_base_url = download::hub_environment().endpoint;
  std::string revision = "main";
  std::ostream* progress = nullptr;       // nullptr: standard error
  std::optional<bool> redraw;             // rewrite one progress line in place; default: when it is a terminal
  long connect_timeout_seconds = 30;
  // A transfer that moves no byte for this long fails.
  long stall_timeout_seconds = download::hub_environment().read_timeout_seconds.value_or(60);
  bool offline = download::hub_environment().offline;  // nothing is fetched; a missing file is an error
};

// True when every file of a model folder is there.
bool model_folder_complete(const std::filesystem::path& folder);

// Fetches the files of the model that the folder (created when missing) lacks. Files already
// there are kept as they are. A failure leaves no temporary file behind.
Result<void> download_model(const std::filesystem::path& folder, const ModelSpec& model,
                            const DownloadOptions& options = {});

}  // namespace quarry::bert
