/*
 * Builds the default pair of loaders, which start the OCR helper and load the transcriber only
 * when called.
 */
#include "quarry/ingest/ingest.h"
#include "quarry/transcribe/transcriber.h"

namespace quarry {

const ToolLoaders& default_tool_loaders() {
  // Built on the first call and kept until the program ends, so the returned reference stays
  // valid.
  static const ToolLoaders loaders{
      [](const std::filesystem::path& bin_dir) -> Result<std::unique_ptr<OcrSidecar>> {
        return std::unique_ptr<OcrSidecar>(std::make_unique<Sidecar>(TRY(Sidecar::ensure(bin_dir))));
      },
      [](const Config& config, const std::filesystem::path& models_dir) -> Result<std::shared_ptr<MediaTranscriber>> {
        return std::shared_ptr<MediaTranscriber>(TRY(transcribe::Transcriber::load(config, models_dir)));
      },
  };
  return loaders;
}

}  // namespace quarry
