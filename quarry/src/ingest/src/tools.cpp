#include "quarry/ingest/ingest.h"

namespace quarry {

const ToolLoaders& default_tool_loaders() {
  static const ToolLoaders loaders{
      [](const std::filesystem::path& bin_dir) -> Result<std::unique_ptr<OcrSidecar>> {
        return std::unique_ptr<OcrSidecar>(std::make_unique<Sidecar>(TRY(Sidecar::ensure(bin_dir))));
      },
      [](const Config&, const std::filesystem::path&) -> Result<std::shared_ptr<MediaTranscriber>> {
        return common::fail(Error("speech transcription is not part of this build"));
      },
  };
  return loaders;
}

}  // namespace quarry
