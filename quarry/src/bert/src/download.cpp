/*
 * Completes a model folder by walking kModelFiles in order and fetching only the files that are
 * not there yet. The hub address is checked once up front, and the resulting policy, the limits
 * and the progress display are shared by the fetches.
 */
#include "quarry/bert/download.h"

#include <unistd.h>

#include <iostream>

#include "quarry/download/download.h"

namespace quarry::bert {

bool model_folder_complete(const std::filesystem::path& folder) {
  // The error code overload does not throw, so a path that cannot be examined simply counts as a
  // missing file.
  std::error_code ec;
  for (auto file : kModelFiles)
    if (!std::filesystem::is_regular_file(folder / file, ec)) return false;
  return true;
}

Result<void> download_model(const std::filesystem::path& folder, const ModelSpec& model,
                            const DownloadOptions& options) {
  if (options.offline && !model_folder_complete(folder)) {
    std::string files;
    for (auto file : kModelFiles) files += (files.empty() ? "" : ", ") + std::string(file);
    return common::fail(Error(std::string(download::kOfflineRefusal) + "; put " + files + " of " +
                              std::string(model.repo_id) + " in " + folder.string()));
  }
  std::string hub = options.hub_base_url;
  while (hub.ends_with('/')) hub.pop_back();
  // This comes before the folder is looked at, so a refused hub address fails the call even when
  // nothing is missing.
  auto policy = TRY(common::UrlPolicy::for_base(hub));

  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return common::fail(Error(folder.string() + ": " + ec.message()));

  std::ostream& out = options.progress != nullptr ? *options.progress : std::cerr;
  // By default only standard error on a terminal is redrawn; a caller's own stream gets redrawing
  // only on request.
  bool redraw = options.redraw.value_or(options.progress == nullptr && ::isatty(STDERR_FILENO) == 1);
  download::Progress progress(out, redraw);
  download::Limits limits{.connect_timeout_seconds = options.connect_timeout_seconds,
                          .stall_timeout_seconds = options.stall_timeout_seconds};
  bool announced = false;
  for (auto file : kModelFiles) {
    std::filesystem::path target = folder / file;
    if (std::filesystem::is_regular_file(target, ec)) continue;
    if (!announced) {
      progress.line("downloading the embedding model " + std::string(model.name) + " from " +
                    std::string(model.repo_id) + " (one time)");
    }
    announced = true;
    std::string url = hub + "/" + std::string(model.repo_id) + "/resolve/" + options.revision + "/" + std::string(file);
    // The first failure ends the call, but files completed by earlier rounds stay, so a repeated
    // call goes on with the rest.
    TRY_VOID(download::fetch_file(url, target, policy, limits, {}, progress));
  }
  if (announced) progress.line("embedding model stored in " + folder.string());
  return {};
}

}  // namespace quarry::bert
