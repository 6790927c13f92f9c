#include "pipeline.h"

#include <algorithm>
#include <cstdlib>
#include <set>

#include "halyard/base/foundation/log.h"
#include "halyard/base/settings/app_files.h"
#include "halyard/helpers/models/chat_template_file.h"

namespace halyard {
namespace {

namespace fs = std::filesystem;

constexpr const char* kRepoVariable = "HOMESTEAD_MODEL_REPO";
constexpr const char* kRevisionVariable = "HOMESTEAD_MODEL_REVISION";

const char* const kPortConflictText = "Another program is using the assistant's port. Quit it and try again.";
const char* const kServerProgramMissingText =
    "Bramble's model server (tessel) is missing from this installation, so the model can't start. Reinstall "
    "Bramble, then try again.";
const char* const kListingMismatchText =
    "The model listing doesn't match this version of Bramble. An app update should fix this.";

std::string startFailureText(const std::optional<std::string>& hint) {
  std::string text = "The assistant's model couldn't start.";
  if (hint && !hint->empty()) text += " (" + *hint + ")";
  return text + " Try again, or restart Bramble.";
}

// The model id becomes one folder name in the models folder: a repository that would make it
// the models folder itself, its parent, or no single name is refused.
bool usableRepository(std::string_view repo) {
  return !repo.empty() && repo != "." && repo != ".." && repo.find('\\') == std::string_view::npos &&
         repo.find('\0') == std::string_view::npos;
}

std::string replaceSlashes(std::string_view repo) {
  std::string id;
  for (const char c : repo) {
    if (c == '/') id += "__";
    else id += c;
  }
  return id;
}

// A model folder taken over without a record keeps only the listed files that proved good:
// the rest (failed files, files the repository no longer lists) would be read as weights.
void keepOnlyProvenFiles(const fs::path& folder, const std::vector<RemoteFile>& files,
                         const std::vector<std::string>& bad) {
  std::set<std::string> keep;
  for (const auto& file : files) keep.insert(file.path);
  for (const auto& path : bad) keep.erase(path);
  std::error_code error;
  std::vector<fs::path> drop;
  for (auto it = fs::recursive_directory_iterator(folder, error); !error && it != fs::recursive_directory_iterator();
       it.increment(error)) {
    if (!it->is_regular_file(error)) continue;
    if (!keep.contains(it->path().lexically_relative(folder).generic_string())) drop.push_back(it->path());
  }
  for (const auto& path : drop) fs::remove(path, error);
}

// The hub here does not serve the repository (as opposed to being unreachable or failing).
bool refusedHere(const DownloadError& error) {
  return error.kind == DownloadError::Kind::badListing && (error.status == 403 || error.status == 404);
}

int64_t totalSize(const std::vector<RemoteFile>& files) {
  int64_t total = 0;
  for (const auto& file : files) total += file.size;
  return total;
}

// A fallback repository as the entry the pipelines work on; its size is its listing's.
ModelCatalogEntry substituteEntry(const std::string& repo, const std::string& revision, int64_t bytes,
                                  const std::string& refusedName) {
  const size_t slash = repo.rfind('/');
  return ModelCatalogEntry{replaceSlashes(repo), repo, revision, bytes,
                           slash == std::string::npos ? repo : repo.substr(slash + 1),
                           "Used in place of " + refusedName + ", which the model hub here does not offer."};
}

}  // namespace

std::optional<ModelCatalogEntry> ModelManager::Pipeline::resolveModel(std::string* catalogueID) {
  const auto& services = shared_->services;
  const auto preferred = AppSettings::load(services.paths).preferredModelID;
  const ModelSupport support = ModelCatalog::recommendation(services.hardware, preferred);
  if (!support.supported()) {
    publish(model_state::UnsupportedHardware{support.reason});
    return std::nullopt;
  }
  ModelCatalogEntry entry = *support.entry;
  if (catalogueID) *catalogueID = entry.id;
  if (auto substitute = shared_->substituteFor(entry.id); substitute && std::getenv(kRepoVariable) == nullptr) {
    entry = std::move(*substitute);
  } else if (const char* repo = std::getenv(kRepoVariable); repo != nullptr) {
    if (catalogueID) catalogueID->clear();
    if (!usableRepository(repo)) {
      publish(model_state::Failed{std::string(kRepoVariable) + " must name a model repository such as " +
                                      "\"org/model\"; \"" + repo + "\" cannot be used.",
                                  false});
      return std::nullopt;
    }
    const char* revision = std::getenv(kRevisionVariable);
    entry = ModelCatalogEntry{replaceSlashes(repo), repo, revision != nullptr ? revision : "main",
                              support.entry->approxBytes, repo, "Set by HOMESTEAD_MODEL_REPO."};
  }
  onMain([entry](ModelManager& m) { m.setActiveEntry(entry); });
  return entry;
}

void ModelManager::Pipeline::runStart(bool afterReload) {
  auto& services = shared_->services;
  const ModelsFolder& folder = shared_->folder;
  if (afterReload) services.inference.awaitStoppedServers(shared_->options.serverExitGrace);
  if (replaced()) return;
  publish(model_state::CheckingHardware{});
  std::string catalogueID;
  auto entry = resolveModel(&catalogueID);
  if (!entry) return;

  const InferenceProbe probe = services.inference.probeInference();
  if (replaced()) return;
  if (std::holds_alternative<InferenceProbe::PortConflict>(probe.outcome)) {
    publish(model_state::Failed{kPortConflictText, true});
    return;
  }
  if (const auto* healthy = std::get_if<InferenceProbe::Healthy>(&probe.outcome)) {
    recordForeignModel(healthy->ids, entry->id);
    becomeReady();
    return;
  }

  // A known model: only sizes are compared here; checksums wait for a failed start. A served
  // model downloaded in place of the catalogue's stands for it from then on.
  if (const auto manifest = folder.readManifest();
      manifest && manifest->id != entry->id && !catalogueID.empty() && manifest->standsFor == catalogueID) {
    entry = substituteEntry(manifest->hfRepo, manifest->revision.value_or("main"), entry->approxBytes,
                            entry->name);
    shared_->setSubstitute(catalogueID, *entry);
    onMain([known = *entry](ModelManager& m) { m.setActiveEntry(known); });
  }
  if (const auto manifest = folder.readManifest(entry->id)) {
    const fs::path known = manifest->path;
    const bool ready = manifest->source == "adopted"
                           ? ModelsFolder::weightsPresent(known)
                           : manifest->revision && *manifest->revision == entry->revision &&
                                 ModelsFolder::filesMatchManifest(manifest->files, known);
    if (ready) {
      startServer(known, *entry);
      return;
    }
  }

  const fs::path home = folder.homeModelFolder(entry->id);
  if (ModelsFolder::weightsPresent(home)) {
    folder.writeManifest(ModelManifest{entry->id, home.string(), "adopted", entry->hfRepo, std::nullopt, {},
                                       ModelManifest::referenceSeconds(services.clock.wallNow()), std::nullopt});
    startServer(home, *entry);
    return;
  }

  std::error_code error;
  if (fs::exists(fs::symlink_status(folder.stagingFolder(entry->id), error))) {
    runDownload();  // a download already begun continues by itself
    return;
  }
  // Weights in the model's folder that no record vouches for (an earlier version kept one
  // record for the whole folder) are proven file by file; only what fails is fetched.
  if (ModelsFolder::weightsPresent(folder.modelFolder(entry->id))) {
    runDownload();
    return;
  }
  // A switch the user confirmed, knowing it needs a download, does not ask a second time.
  if (downloadAgreed_ == entry->id) {
    runDownload();
    return;
  }
  offerDownload(catalogueID, *entry);
}

void ModelManager::Pipeline::offerDownload(const std::string& catalogueID, const ModelCatalogEntry& entry) {
  publish(model_state::NeedsDownload{entry.approxBytes});
  auto files = shared_->downloader.listFiles(entry.hfRepo, entry.revision, token_);
  if (replaced()) return;
  if (files.ok()) {
    publish(model_state::NeedsDownload{totalSize(*files)});
    return;
  }
  // Otherwise (unreachable, failing, or nothing served instead) the download press says why.
  if (!catalogueID.empty() && catalogueID == entry.id) (void)offerSubstitute(catalogueID, entry, files.error());
}

bool ModelManager::Pipeline::offerSubstitute(const std::string& catalogueID, const ModelCatalogEntry& entry,
                                             const DownloadError& refusal) {
  if (!refusedHere(refusal)) return false;
  for (const std::string& repo : shared_->options.fallbackRepos) {
    if (repo == entry.hfRepo || !usableRepository(repo)) continue;
    auto files = shared_->downloader.listFiles(repo, "main", token_);
    if (replaced()) return true;
    if (!files.ok()) continue;
    ModelCatalogEntry substitute = substituteEntry(repo, "main", totalSize(*files), entry.name);
    shared_->setSubstitute(catalogueID, substitute);
    onMain([substitute](ModelManager& m) { m.setActiveEntry(substitute); });
    publish(model_state::NeedsDownload{substitute.approxBytes,
                                       model_state::Substitution{entry.name, refusal.status, substitute.name}});
    return true;
  }
  logError(LogCategory::general, "the model hub refuses " + entry.hfRepo + " (" + std::to_string(refusal.status) +
                                     ") and serves none of the fallback models");
  return false;
}

void ModelManager::Pipeline::runDownload() {
  auto& services = shared_->services;
  const ModelsFolder& folder = shared_->folder;
  ModelDownloader& downloader = shared_->downloader;
  std::string catalogueID;
  const auto entry = resolveModel(&catalogueID);
  if (!entry) return;
  // Set when the entry is a served model standing in for the catalogue's.
  const std::optional<std::string> standsFor =
      !catalogueID.empty() && catalogueID != entry->id ? std::optional(catalogueID) : std::nullopt;
  const fs::path staging = folder.stagingFolder(entry->id);
  const fs::path final = folder.modelFolder(entry->id);
  const int64_t approx = entry->approxBytes;
  // The press shows at once, with its way on, while the hub is asked for the listing.
  publish(model_state::Downloading{DownloadProgress{0, approx, 0}});

  auto files = downloader.listFiles(entry->hfRepo, entry->revision, token_);
  if (!files.ok()) {
    // The hub here refuses the catalogue's model: the user is asked about a served one instead.
    if (!standsFor && !catalogueID.empty() && offerSubstitute(catalogueID, *entry, files.error())) return;
    if (refusedHere(files.error())) {
      const std::string refused = entry->name + " isn't available from the model hub here (it answered " +
                                  std::to_string(files.error().status) + ")";
      publish(model_state::Failed{catalogueID.empty()
                                      ? refused + ". Check the name in " + kRepoVariable + ", or try again later."
                                      : refused + ", and no model that could take its place is either. Try again later.",
                                  true});
      return;
    }
    return fail(files.error(), approx);
  }
  const int64_t total = totalSize(*files);

  if (std::getenv(kRepoVariable) == nullptr && (total < approx / 2 || total > 2 * approx)) {
    publish(model_state::Failed{kListingMismatchText, false});
    return;
  }
  std::error_code error;
  if (!fs::exists(fs::symlink_status(staging, error)) && ModelsFolder::weightsPresent(final)) {
    publish(model_state::Verifying{});
    const std::vector<std::string> bad = downloader.failedFiles(*files, final);
    if (replaced()) return;
    fs::rename(final, staging, error);
    if (!error) keepOnlyProvenFiles(staging, *files, bad);
  }
  const int64_t present = downloader.bytesPresent(*files, staging);
  const int64_t remaining = total - present;
  const auto space = shared_->options.diskSpace ? shared_->options.diskSpace() : folder.availableDiskSpace();
  // Only what is still missing needs room; a model already complete on disk needs none.
  if (remaining > 0 && space && *space < remaining + kDiskMargin) {
    publish(model_state::InsufficientDisk{remaining, *space});
    return;
  }
  if (replaced()) return;
  publish(model_state::Downloading{DownloadProgress{present, total, 0}});

  auto downloaded = downloader.download(
      entry->hfRepo, entry->revision, *files, staging,
      [this](const DownloadProgress& progress) {
        onMain([progress](ModelManager& m) { m.applyProgress(progress); });
      },
      token_);
  if (!downloaded.ok()) return fail(downloaded.error(), approx);
  if (replaced()) return;
  publish(model_state::Verifying{});

  fs::remove_all(final, error);
  fs::rename(staging, final, error);
  if (error) {
    return fail(DownloadError{DownloadError::Kind::fileSystem,
                              "could not move " + staging.string() + " to " + final.string() + ": " + error.message(), 0},
                approx);
  }
  // The server reads the template from this file only; many published folders have none, and
  // some get the app's own in place of the hub's, which the manifest then no longer lists.
  ChatTemplateFile::ensure(final);
  if (ChatTemplateFile::takesAppTemplate(final))
    std::erase_if(*files, [](const RemoteFile& file) { return file.path == "chat_template.jinja"; });
  folder.writeManifest(ModelManifest{entry->id, final.string(), "downloaded", entry->hfRepo, entry->revision,
                                     *files, ModelManifest::referenceSeconds(services.clock.wallNow()), standsFor});
  startServer(final, *entry);
}

void ModelManager::Pipeline::startServer(const fs::path& folder, const ModelCatalogEntry& entry) {
  auto& inference = shared_->services.inference;
  if (replaced()) return;
  publish(model_state::StartingServer{});
  inference.setModel(entry.id);
  const InferenceStart start = inference.startInferenceServer(folder);
  if (replaced()) return;
  if (const auto* adopted = std::get_if<InferenceStart::AdoptedMeanwhile>(&start.outcome)) {
    recordForeignModel(adopted->ids, entry.id);
    becomeReady();
  } else if (const auto* gaveUp = std::get_if<InferenceStart::GaveUp>(&start.outcome)) {
    // Without the program the weights were never tried: they stay as they are.
    if (gaveUp->programMissing) publish(model_state::Failed{kServerProgramMissingText, true});
    else recoverFailedStart(folder, entry, gaveUp->reason);
  } else {
    becomeReady();
  }
}

void ModelManager::Pipeline::recoverFailedStart(const fs::path& folder, const ModelCatalogEntry& entry,
                                                const std::optional<std::string>& hint) {
  const ModelsFolder& models = shared_->folder;
  const auto manifest = models.readManifest(entry.id);
  if (!manifest) {
    publish(model_state::Failed{startFailureText(hint), true});
    return;
  }
  if (manifest->source == "adopted") {
    // The adopted folder is the user's: it is left alone and the model downloaded instead.
    models.removeManifest(entry.id);
    publish(model_state::NeedsDownload{entry.approxBytes});
    return;
  }
  const auto bad = shared_->downloader.failedFiles(manifest->files, folder);
  if (replaced()) return;
  if (bad.empty()) {
    publish(model_state::Failed{startFailureText(hint), true});
    return;
  }
  const fs::path staging = models.stagingFolder(entry.id);
  std::error_code error;
  fs::rename(folder, staging, error);
  for (const auto& path : bad) fs::remove(staging / path, error);
  models.removeManifest(entry.id);
  runDownload();  // lists again and fetches only what was removed
}

void ModelManager::Pipeline::recordForeignModel(const std::vector<std::string>& ids, const std::string& expected) {
  if (ids.empty() || std::find(ids.begin(), ids.end(), expected) != ids.end()) {
    onMain([](ModelManager& m) { m.setForeignModelID(std::nullopt); });
    return;
  }
  const std::string served = ids.front();
  onMain([served](ModelManager& m) { m.setForeignModelID(served); });
  // config.json and quarry's keys name the model that is actually served.
  if (!replaced()) shared_->services.inference.setModel(served);
}

void ModelManager::Pipeline::becomeReady() { publish(model_state::Ready{}); }

void ModelManager::Pipeline::fail(const DownloadError& error, int64_t approxBytes) {
  onMain([error, approxBytes](ModelManager& m) { m.applyError(error, approxBytes); });
}

}  // namespace halyard
