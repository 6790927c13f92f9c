/*
 * Guards the moves between the cases of one published state and runs the long work elsewhere. User
 * actions check the current case and then launch a pipeline on a worker, and progress and errors
 * come back through the apply methods. Every launch cancels the pipeline before it, so the newest
 * run is the one that counts. Each state change goes through setState, which tells followers and,
 * while the state waits on the user, keeps a timed probe going that starts over once an inference
 * server answers.
 */
#include "halyard/helpers/model_manager/model_manager.h"

#include "pipeline.h"
#include "halyard/base/foundation/log.h"
#include "halyard/base/settings/app_files.h"

namespace halyard {

namespace {

template <class... Cases>
bool isOneOf(const ModelState& state) {
  return (holds<Cases>(state) || ...);
}

}  // namespace

// Members are initialised in declaration order, so services_, options_ and folder_ must be
// declared ahead of shared_, which is built from them.
ModelManager::ModelManager(Services services, Options options)
    : services_(services),
      options_(std::move(options)),
      folder_(services.paths),
      shared_(std::make_shared<Shared>(services_, options_, folder_)) {}

// A running pipeline is told to stop but not waited for here; it holds shared_ by shared pointer
// and the manager by QPointer.
ModelManager::~ModelManager() {
  if (pipeline_) pipeline_->cancel();
  if (serverWatch_) serverWatch_->cancel();
}

void ModelManager::launch(Kind kind, bool afterReload) {
  if (pipeline_) pipeline_->cancel();
  common::CancelFlag token;
  pipeline_ = token;
  // The exchange hands the user's agreement to this one run and clears it, so a later launch has
  // to ask again.
  services_.workers.run([shared = shared_, manager = QPointer<ModelManager>(this), token, kind, afterReload,
                         agreed = std::exchange(downloadAgreed_, std::nullopt)](const common::CancelFlag&) {
    // A run that was replaced while still queued ends here before touching anything.
    if (token.cancelled()) return;
    Pipeline pipeline(shared, manager, token, agreed);
    if (kind == Kind::start) pipeline.runStart(afterReload);
    else pipeline.runDownload();
  });
}

void ModelManager::start() {
  if (!isOneOf<model_state::Idle, model_state::InsufficientDisk, model_state::Failed>(state_)) return;
  launch(Kind::start);
}

void ModelManager::download() {
  if (!holds<model_state::NeedsDownload>(state_)) return;
  launch(Kind::download);
}

void ModelManager::pause() {
  const auto* downloading = std::get_if<model_state::Downloading>(&state_);
  if (downloading == nullptr) return;
  // Set before the cancel, so that a connection error caused by it is dropped in applyError
  // instead of replacing Paused with Failed.
  pauseRequested_ = true;
  if (pipeline_) pipeline_->cancel();
  setState(model_state::Paused{downloading->progress});
}

void ModelManager::resume() {
  if (!holds<model_state::Paused>(state_)) return;
  // Left set, this flag would make applyError swallow a real connection failure of the resumed
  // download.
  pauseRequested_ = false;
  launch(Kind::download);
}

// A Failed state marked final is refused here; start itself does not look at that mark.
void ModelManager::retry() {
  const auto* failed = std::get_if<model_state::Failed>(&state_);
  if (!holds<model_state::InsufficientDisk>(state_) && (failed == nullptr || !failed->retryable)) return;
  setState(model_state::Idle{});
  start();
}

void ModelManager::restartIfReady() {
  if (!holds<model_state::Ready>(state_)) return;
  // start refuses Ready, so the state has to pass through Idle first.
  setState(model_state::Idle{});
  start();
}

void ModelManager::choose(const ModelCatalogEntry& entry) {
  if (ModelCatalog::fit(entry, services_.hardware.facts().memoryBytes).kind == ModelFit::Kind::wontFit) return;
  if (activeEntry_ && activeEntry_->id == entry.id) return;
  AppSettings settings = AppSettings::load(services_.paths);
  settings.preferredModelID = entry.id;
  // Saved before the reload, because the new pipeline reads the preferred model from the settings
  // on disk.
  settings.save(services_.paths);
  // The confirmation told the user what a model not yet here costs to download.
  downloadAgreed_ = entry.id;
  reload();
}

void ModelManager::useRecommendation() {
  AppSettings settings = AppSettings::load(services_.paths);
  // Without a stored preference nothing would change, and a reload would stop the server for no
  // gain.
  if (!settings.preferredModelID) return;
  settings.preferredModelID.reset();
  settings.save(services_.paths);
  reload();
}

// Unlike start, this works from any state: it cancels the pipeline, stops the server and forgets
// the active entry before launching anew.
void ModelManager::reload() {
  if (pipeline_) pipeline_->cancel();
  pauseRequested_ = false;
  services_.inference.stopInferenceServer();
  setActiveEntry(std::nullopt);
  setState(model_state::Idle{});
  // The new pipeline first waits for the old server to be gone, so that its probe neither
  // adopts the dying server nor takes it for another program on the port.
  launch(Kind::start, true);
}

bool ModelManager::hasPreferredModel() const {
  return AppSettings::load(services_.paths).preferredModelID.has_value();
}

bool ModelManager::canSwitchModel() const {
  return !isOneOf<model_state::UnsupportedHardware, model_state::CheckingHardware, model_state::Verifying>(state_);
}

bool ModelManager::isDownloaded(const ModelCatalogEntry& entry) const { return folder_.isDownloaded(entry); }

std::optional<int64_t> ModelManager::availableDiskSpace() const {
  return options_.diskSpace ? options_.diskSpace() : folder_.availableDiskSpace();
}

// An equal state emits no signal, but the Ready notice is posted even when the state was Ready
// already. It follows the assignment, so listeners find the new state in place.
void ModelManager::setState(ModelState state) {
  const bool becameReady = holds<model_state::Ready>(state);
  if (state != state_) {
    state_ = std::move(state);
    Q_EMIT changed();
  }
  if (becameReady) services_.bus.post(notifications::modelBecameReady);
  if (waitsOnTheUser()) watchForServer();
}

bool ModelManager::waitsOnTheUser() const {
  return isOneOf<model_state::NeedsDownload, model_state::InsufficientDisk, model_state::Failed>(state_);
}

void ModelManager::watchForServer() {
  // One timer at a time; an interval of zero or less turns the watch off.
  if (serverWatch_ || options_.serverWatchInterval.count() <= 0) return;
  serverWatch_ = services_.main.postAfter(this, options_.serverWatchInterval, [this] {
    // Cleared first, since a handle left here would keep watchForServer from ever arming again.
    serverWatch_.reset();
    if (!waitsOnTheUser()) return;
    services_.workers.run([this, shared = shared_, context = QPointer<QObject>(this)](const common::CancelFlag&) {
      const bool healthy = std::holds_alternative<InferenceProbe::Healthy>(shared->services.inference.probeInference().outcome);
      shared->services.main.post(context, [this, healthy] { serverProbed(healthy); });
    });
  });
}

void ModelManager::serverProbed(bool healthy) {
  // The user may have acted while the probe ran, in which case its result no longer matters.
  if (!waitsOnTheUser()) return;
  if (!healthy) {
    // No setState happens on this path, so the next round must be armed by hand.
    watchForServer();
    return;
  }
  // The start pipeline probes again and adopts the server.
  setState(model_state::Idle{});
  start();
}

void ModelManager::setActiveEntry(std::optional<ModelCatalogEntry> entry) {
  if (entry == activeEntry_) return;
  activeEntry_ = std::move(entry);
  Q_EMIT changed();
}

void ModelManager::setForeignModelID(std::optional<std::string> id) {
  if (id == foreignModelID_) return;
  foreignModelID_ = std::move(id);
  Q_EMIT changed();
}

// Progress is thinned out to one update per kProgressInterval, except that a complete count always
// passes: within the interval 50 of 100 bytes is dropped, while 100 of 100 is shown.
void ModelManager::applyProgress(const DownloadProgress& progress) {
  if (!holds<model_state::Downloading>(state_)) return;  // a pause or an error came first
  const auto now = services_.clock.monotonicNow();
  const bool due = !lastProgressPush_ || now - *lastProgressPush_ > kProgressInterval;
  if (!due && progress.downloadedBytes != progress.totalBytes) return;
  lastProgressPush_ = now;
  setState(model_state::Downloading{progress});
}

void ModelManager::applyError(const DownloadError& error, int64_t approxBytes) {
  using Kind = DownloadError::Kind;
  // Whoever cancelled, such as a pause or a newer launch, sets the state itself.
  if (error.kind == Kind::cancelled) return;
  logError(LogCategory::general, "the model download failed: " + error.description());
  if (error.kind == Kind::diskFull) {
    // The needed bytes are the model's approximate full size, not what is still missing, and
    // unknown free space shows as 0.
    setState(model_state::InsufficientDisk{approxBytes, availableDiskSpace().value_or(0)});
    return;
  }
  // Checked ahead of the pause flag, so an error of the downloader's own is shown even after a
  // pause was requested.
  if (error.isDownloaderError()) {
    std::string text = error.description();
    if (text.empty()) text = "The download failed.";
    setState(model_state::Failed{text + " Nothing is lost — it resumes where it left off.", true});
    return;
  }
  if (pauseRequested_) return;  // the pause has set the state already
  setState(model_state::Failed{
      "The download didn't finish — check your connection. Nothing is lost; it resumes where it left off.", true});
}

// A new case in ModelState needs its own overload here, or the visit does not compile. A
// substituted model b of 700 bytes for a, refused with 404, reads "needsDownload(700, b for a,
// refused 404)".
std::string describe(const ModelState& state) {
  struct Describe {
    std::string operator()(const model_state::UnsupportedHardware& s) const { return "unsupportedHardware(" + s.reason + ")"; }
    std::string operator()(const model_state::NeedsDownload& s) const {
      if (!s.substitution) return "needsDownload(" + std::to_string(s.totalBytes) + ")";
      return "needsDownload(" + std::to_string(s.totalBytes) + ", " + s.substitution->model + " for " +
             s.substitution->refused + ", refused " + std::to_string(s.substitution->status) + ")";
    }
    std::string operator()(const model_state::InsufficientDisk& s) const {
      return "insufficientDisk(" + std::to_string(s.neededBytes) + ", " + std::to_string(s.freeBytes) + ")";
    }
    static std::string progress(const DownloadProgress& p) {
      return std::to_string(p.downloadedBytes) + "/" + std::to_string(p.totalBytes) + ", " +
             std::to_string(p.bytesPerSecond) + " B/s";
    }
    std::string operator()(const model_state::Downloading& s) const { return "downloading(" + progress(s.progress) + ")"; }
    std::string operator()(const model_state::Paused& s) const { return "paused(" + progress(s.progress) + ")"; }
    std::string operator()(const model_state::Failed& s) const {
      return "failed(" + s.message + (s.retryable ? ", retryable)" : ", final)");
    }
    std::string operator()(const model_state::Idle&) const { return "idle"; }
    std::string operator()(const model_state::CheckingHardware&) const { return "checkingHardware"; }
    std::string operator()(const model_state::Verifying&) const { return "verifying"; }
    std::string operator()(const model_state::StartingServer&) const { return "startingServer"; }
    std::string operator()(const model_state::Ready&) const { return "ready"; }
  };
  return std::visit(Describe{}, state);
}

}  // namespace halyard
