#pragma once
// The model manager owns the app's local language model from the first launch to a running
// inference server. It picks the catalogue model for this machine (or the repository that
// HOMESTEAD_MODEL_REPO names), uses a server already answering on the inference address or
// weights already on disk (a model folder its record vouches for, ~/models/<id>, or a model
// folder without a record once its files prove good), otherwise waits for the user to agree to
// a download (choosing a model in the settings is that agreement), downloads with pause and
// resume, moves the proven model into the models folder, records it and has tessel started on
// it. A
// downloaded model whose server does not come up is checked file by file and only the bad
// files are fetched again.
//
// Thread use: the operations and the published values belong to the main thread; each
// pipeline runs as one worker task and hands every change back to the main thread. A
// pipeline that was replaced (by a later start, download, resume, pause or reload) never
// changes anything after that: its task is cancelled and each of its changes is checked
// against that on the main thread.

#include <QObject>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "halyard/base/catalog/hardware_probe.h"
#include "halyard/base/catalog/model_catalog.h"
#include "halyard/helpers/downloader/model_downloader.h"
#include "halyard/base/foundation/app_paths.h"
#include "common/cancel_flag.h"
#include "halyard/base/foundation/clock.h"
#include "halyard/base/foundation/event_bus.h"
#include "halyard/base/foundation/main_executor.h"
#include "halyard/base/foundation/workers.h"
#include "halyard/helpers/model_manager/inference_host.h"
#include "halyard/helpers/model_manager/model_state.h"
#include "halyard/helpers/models/models_folder.h"

namespace halyard {

class ModelManager final : public QObject {
  Q_OBJECT

 public:
  // What the manager works with; each must outlive the manager and the tasks it starts.
  struct Services {
    const AppPaths& paths;
    const HardwareProbe& hardware;
    InferenceHost& inference;
    Clock& clock;
    Workers& workers;
    MainExecutor& main;
    EventBus& bus;
  };

  struct Options {
    ModelDownloader::Options downloader;
    // How long reload lets the app's old server end before it is killed.
    std::chrono::milliseconds serverExitGrace{5'000};
    // Free bytes for the models folder; none: those of its volume (ModelsFolder).
    std::function<std::optional<int64_t>()> diskSpace;
    // While the manager waits on the user (a download to agree to, a failure to retry), the
    // inference port is probed this often: a server started meanwhile is used at once.
    std::chrono::milliseconds serverWatchInterval{5'000};
    // Repositories offered, in this order, when the hub here refuses the catalogue's model
    // (403 or 404): the first whose listing it serves (at "main") stands in for it.
    std::vector<std::string> fallbackRepos;
  };

  static constexpr int64_t kDiskMargin = int64_t{1} << 30;  // left free after a download
  // Offered in this order where the hub refuses the catalogue's model: the chat models of the
  // hubs people reach that answer plain questions and call the search tool on a processor,
  // the larger first.
  static constexpr std::string_view kDefaultFallbackRepos[] = {"HuggingFaceTB/SmolLM2-1.7B-Instruct",
                                                               "HuggingFaceTB/SmolLM2-360M-Instruct"};
  // Published progress changes at most this often (plus the final value).
  static constexpr std::chrono::milliseconds kProgressInterval{250};

  ModelManager(Services services, Options options);
  ~ModelManager() override;

  // -- Published values (main thread); changed() follows every change ----------------------

  const ModelState& state() const { return state_; }
  // The model the last pipeline resolved; nothing at first and after reload().
  const std::optional<ModelCatalogEntry>& activeEntry() const { return activeEntry_; }
  // The model a server found answering serves when it is not the app's model.
  const std::optional<std::string>& foreignModelID() const { return foreignModelID_; }

  // -- Operations (main thread; each returns at once) --------------------------------------

  void start();           // idle, insufficientDisk or failed: the start pipeline
  void download();        // needsDownload: the download pipeline
  void pause();           // downloading: paused, the transfer stopped
  void resume();          // paused: the download pipeline again
  void retry();           // insufficientDisk or retryable failed: idle, then start
  void restartIfReady();  // ready: idle, then start (the server stopped answering)
  // Makes the entry the preferred model and reloads, unless it won't fit or is already active.
  void choose(const ModelCatalogEntry& entry);
  // Forgets the preferred model and reloads, when there was one.
  void useRecommendation();
  // Stops the app's server and starts over from idle, in any state.
  void reload();

  bool hasPreferredModel() const;
  // False while the hardware is unsupported, checked, or a download is being put in place.
  bool canSwitchModel() const;
  bool isDownloaded(const ModelCatalogEntry& entry) const;

  const ModelsFolder& modelsFolder() const { return folder_; }

 Q_SIGNALS:
  void changed();

 private:
  class Pipeline;
  struct Shared;
  enum class Kind { start, download };

  void launch(Kind kind, bool afterReload = false);
  void setState(ModelState state);
  void setActiveEntry(std::optional<ModelCatalogEntry> entry);
  void setForeignModelID(std::optional<std::string> id);
  void applyProgress(const DownloadProgress& progress);
  void applyError(const DownloadError& error, int64_t approxBytes);
  std::optional<int64_t> availableDiskSpace() const;
  bool waitsOnTheUser() const;
  void watchForServer();
  void serverProbed(bool healthy);

  Services services_;
  Options options_;
  ModelsFolder folder_;
  std::shared_ptr<Shared> shared_;  // what pipeline tasks use; they may outlive the manager

  ModelState state_ = model_state::Idle{};
  std::optional<ModelCatalogEntry> activeEntry_;
  std::optional<std::string> foreignModelID_;
  std::optional<common::CancelFlag> pipeline_;
  bool pauseRequested_ = false;
  std::optional<std::string> downloadAgreed_;  // chosen by the user, for the next start pipeline
  std::optional<Clock::Duration> lastProgressPush_;
  std::optional<common::CancelFlag> serverWatch_;  // the pending probe timer
};

}  // namespace halyard
