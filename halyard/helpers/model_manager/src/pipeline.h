#pragma once
// The model manager's two pipelines, each run as one worker task: the start pipeline (resolve
// the model, probe the inference address, use what is on disk) and the download pipeline
// (list, check size and disk, download, move into place, record, start). Every change they make
// to the published values is handed to the main thread and dropped there once the pipeline
// has been replaced.

#include <QPointer>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "halyard/helpers/model_manager/model_manager.h"

namespace halyard {

// What pipeline tasks use: the services, the one downloader and the models folder.
struct ModelManager::Shared {
  Shared(const Services& s, const Options& o, const ModelsFolder& f)
      : services(s), options(o), folder(f), downloader(o.downloader, s.clock) {}

  Services services;
  Options options;
  ModelsFolder folder;
  ModelDownloader downloader;

  // The served model standing in for a catalogue model the hub here refuses, once one was
  // found (or read from the manifest): later pipelines resolve that catalogue model to it.
  std::optional<ModelCatalogEntry> substituteFor(const std::string& catalogueID) const {
    std::lock_guard lock(mutex);
    if (substitute && substitutedID == catalogueID) return substitute;
    return std::nullopt;
  }
  void setSubstitute(const std::string& catalogueID, ModelCatalogEntry entry) {
    std::lock_guard lock(mutex);
    substitutedID = catalogueID;
    substitute = std::move(entry);
  }

 private:
  mutable std::mutex mutex;
  std::string substitutedID;
  std::optional<ModelCatalogEntry> substitute;
};

class ModelManager::Pipeline {
 public:
  // `downloadAgreed`: the model whose download the user agreed to when they chose it.
  Pipeline(std::shared_ptr<Shared> shared, QPointer<ModelManager> manager, common::CancelFlag token,
           std::optional<std::string> downloadAgreed = std::nullopt)
      : shared_(std::move(shared)),
        manager_(std::move(manager)),
        token_(std::move(token)),
        downloadAgreed_(std::move(downloadAgreed)) {}

  void runStart(bool afterReload);
  void runDownload();

 private:
  // The recommendation (or the served model standing in for it), or HOMESTEAD_MODEL_REPO's
  // repository; nothing when the pipeline ended. `catalogueID`: the catalogue model's id.
  std::optional<ModelCatalogEntry> resolveModel(std::string* catalogueID = nullptr);
  // The state that waits for the user's agreement: the repository's size from its listing, or a
  // served fallback when the hub refuses the catalogue's model.
  void offerDownload(const std::string& catalogueID, const ModelCatalogEntry& entry);
  // After the hub refused the catalogue model `catalogueID`: the first repository of the
  // fallback list it serves is offered in its place. False when there is none to offer.
  bool offerSubstitute(const std::string& catalogueID, const ModelCatalogEntry& entry, const DownloadError& refusal);
  void startServer(const std::filesystem::path& folder, const ModelCatalogEntry& entry);
  void recoverFailedStart(const std::filesystem::path& folder, const ModelCatalogEntry& entry,
                          const std::optional<std::string>& hint);
  void recordForeignModel(const std::vector<std::string>& ids, const std::string& expected);
  void becomeReady();
  void fail(const DownloadError& error, int64_t approxBytes);

  // Runs fn on the main thread with the manager, unless the pipeline was replaced by then.
  template <class Fn>
  void onMain(Fn fn) {
    shared_->services.main.post([manager = manager_, token = token_, fn = std::move(fn)]() mutable {
      if (!token.cancelled() && manager) fn(*manager);
    });
  }
  void publish(ModelState state) {
    onMain([state = std::move(state)](ModelManager& m) mutable { m.setState(std::move(state)); });
  }
  bool replaced() const { return token_.cancelled(); }

  std::shared_ptr<Shared> shared_;
  QPointer<ModelManager> manager_;  // taken on the main thread, where the manager dies
  common::CancelFlag token_;
  std::optional<std::string> downloadAgreed_;
};

}  // namespace halyard
