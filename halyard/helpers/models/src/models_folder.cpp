/*
 * Locates the models directory, keeps the manifests and judges from names and sizes whether a
 * model is there. writeManifest stores the same text twice, as the current manifest and as a
 * record for its id, so a model can still be looked up after another has become current. A
 * manifest that cannot be read counts as absent.
 */
#include <sys/statvfs.h>

#include <cstdlib>

#include "common/atomic_file.h"
#include "common/read_file.h"
#include "halyard/helpers/models/models_folder.h"

namespace halyard {
namespace {

namespace fs = std::filesystem;

// Whether a name directly inside the folder ends in ".safetensors"; false when it cannot be listed.
bool holdsSafetensors(const fs::path& folder) {
  std::error_code error;
  fs::directory_iterator it(folder, error);
  if (error) return false;
  for (; it != fs::directory_iterator(); it.increment(error)) {
    if (error) return false;
    if (it->path().filename().string().ends_with(".safetensors")) return true;
  }
  return false;
}

}  // namespace

fs::path ModelsFolder::directory() const {
  // Read on every call, so a change applies at once. A variable set to an empty value still counts
  // as set.
  if (const char* overridden = std::getenv("HOMESTEAD_MODELS_DIR"); overridden != nullptr)
    return paths_.expandTilde(overridden);
  return paths_.modelsDir();
}

std::optional<ModelManifest> ModelsFolder::readManifest() const {
  auto text = common::read_whole_file(manifestFile());
  if (!text.ok()) return std::nullopt;
  return ModelManifest::decode(*text);
}

std::optional<ModelManifest> ModelsFolder::readManifest(std::string_view id) const {
  if (auto current = readManifest(); current && current->id == id) return current;
  auto text = common::read_whole_file(recordFile(id));
  if (!text.ok()) return std::nullopt;
  auto record = ModelManifest::decode(*text);
  // A record whose contents name a different id is treated as no record.
  if (!record || record->id != id) return std::nullopt;
  return record;
}

void ModelsFolder::writeManifest(const ModelManifest& manifest) const {
  std::error_code error;
  fs::create_directories(directory(), error);
  const std::string encoded = manifest.encode();
  (void)common::write_file_atomic(recordFile(manifest.id), encoded);
  (void)common::write_file_atomic(manifestFile(), encoded);
}

// Leaves the per-id record alone, so readManifest(id) can still find the model afterwards.
void ModelsFolder::removeManifest() const {
  std::error_code error;
  fs::remove(manifestFile(), error);
}

void ModelsFolder::removeManifest(std::string_view id) const {
  std::error_code error;
  fs::remove(recordFile(id), error);
  // Without this step readManifest(id) would go on answering from the current manifest; the id
  // test spares another model's.
  if (auto current = readManifest(); current && current->id == id) removeManifest();
}

bool ModelsFolder::weightsPresent(const fs::path& folder) {
  std::error_code error;
  // symlink_status does not follow links, so a config.json link counts even when its target is
  // gone.
  if (!fs::exists(fs::symlink_status(folder / "config.json", error))) return false;
  return holdsSafetensors(folder);
}

// An empty list matches any folder, even one that does not exist.
bool ModelsFolder::filesMatchManifest(const std::vector<RemoteFile>& files, const fs::path& folder) {
  for (const auto& file : files) {
    if (ModelDownloader::fileSize(folder / file.path) != file.size) return false;
  }
  return true;
}

bool ModelsFolder::isDownloaded(const ModelCatalogEntry& entry) const {
  return holdsSafetensors(modelFolder(entry.id)) || holdsSafetensors(homeModelFolder(entry.id));
}

std::optional<int64_t> ModelsFolder::availableDiskSpace() const {
  // statvfs needs an existing path, so the loop climbs to the nearest existing ancestor. It stops
  // at the root, which is its own parent.
  fs::path folder = directory().parent_path();
  std::error_code error;
  while (!folder.empty() && !fs::exists(folder, error) && folder != folder.parent_path()) folder = folder.parent_path();
  struct statvfs volume {};
  if (folder.empty() || ::statvfs(folder.c_str(), &volume) != 0) return std::nullopt;
  // Blocks open to unprivileged users times the fragment size: 1000 blocks of 4096 bytes give
  // 4096000.
  return static_cast<int64_t>(volume.f_bavail) * static_cast<int64_t>(volume.f_frsize);
}

}  // namespace halyard
