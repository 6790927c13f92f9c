#pragma once
// Where the app keeps local model weights and how it remembers the model folders it made ready.
// The models folder holds one folder per model id, a staging folder "<id>.partial" per model
// being downloaded, one manifest.json for the model last made ready and, beside each model's
// folder, that model's own record "<id>.manifest.json": switching back to a model downloaded
// earlier finds it proven and ready without a download. Weights a user already has are picked
// up in place from the home models folder, ~/models/<id>.
//
// Nothing here reports an error: a manifest that cannot be read is no manifest, a write that
// fails leaves the old file, and a folder that cannot be listed holds no weights. The
// environment is read afresh at each call.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "halyard/base/catalog/model_catalog.h"
#include "halyard/helpers/downloader/model_downloader.h"
#include "halyard/base/foundation/app_paths.h"
#include "halyard/base/foundation/clock.h"

namespace halyard {

// The record of the model folder last made ready.
struct ModelManifest {
  std::string id;
  std::string path;    // absolute path of the model folder
  std::string source;  // "downloaded" or "adopted"
  std::string hfRepo;
  std::optional<std::string> revision;  // written for downloaded models only
  std::vector<RemoteFile> files;        // in listing order; empty for adopted models
  double verifiedAt = 0;                // seconds since 2001-01-01 00:00:00 UTC
  // The catalogue model whose place this one takes, when the hub here did not serve that one.
  std::optional<std::string> standsFor;

  bool operator==(const ModelManifest&) const = default;

  // Compact JSON, absent optionals left out, "/" written "\/".
  std::string encode() const;
  // Nothing when the text is not JSON or a required key is missing or of the wrong type.
  static std::optional<ModelManifest> decode(std::string_view json);

  // The manifest's time scale: seconds since 2001-01-01 00:00:00 UTC.
  static double referenceSeconds(Clock::WallTime time);
};

class ModelsFolder {
 public:
  explicit ModelsFolder(const AppPaths& paths) : paths_(paths) {}

  // HOMESTEAD_MODELS_DIR when set (even empty; a leading "~" is the home folder), else the
  // app's data folder + "models". Not created here.
  std::filesystem::path directory() const;
  std::filesystem::path modelFolder(std::string_view id) const { return directory() / std::string(id); }
  std::filesystem::path stagingFolder(std::string_view id) const {
    return directory() / (std::string(id) + ".partial");
  }
  std::filesystem::path manifestFile() const { return directory() / "manifest.json"; }
  std::filesystem::path recordFile(std::string_view id) const {
    return directory() / (std::string(id) + ".manifest.json");
  }
  // ~/models/<id>: weights already on the machine, used in place.
  std::filesystem::path homeModelFolder(std::string_view id) const { return paths_.home / "models" / std::string(id); }

  std::optional<ModelManifest> readManifest() const;
  // The record of model `id`: manifest.json when it names that model, else the model's own
  // record; nothing when neither does.
  std::optional<ModelManifest> readManifest(std::string_view id) const;
  // Creates the models folder and replaces manifest.json and the model's own record atomically.
  void writeManifest(const ModelManifest& manifest) const;
  void removeManifest() const;
  // Forgets model `id`: its own record, and manifest.json when it names that model.
  void removeManifest(std::string_view id) const;

  // The folder holds "config.json" and at least one "*.safetensors" directly inside it.
  static bool weightsPresent(const std::filesystem::path& folder);
  // Every listed file is in the folder with its listed size (no checksum).
  static bool filesMatchManifest(const std::vector<RemoteFile>& files, const std::filesystem::path& folder);
  // The model's folder here or in the home models folder holds a "*.safetensors" file.
  bool isDownloaded(const ModelCatalogEntry& entry) const;
  // Bytes free to the user on the volume of the models folder's parent (the nearest folder of
  // that path that exists); nothing when the file system does not say.
  std::optional<int64_t> availableDiskSpace() const;

 private:
  const AppPaths& paths_;
};

}  // namespace halyard
