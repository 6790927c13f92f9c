#include "quarry/ingest/ingest.h"
#include "quarry/transcribe/transcriber.h"

namespace quarry {

const ToolLoaders& default_tool_loaders() {
  static const ToolLoaders loaders{
      [](const std::filesystem::path&) -> Result<std::unique_ptr<OcrSidecar>> {
        return common::fail(Error("the OCR helper is not part of this build"));
      },
      [](const Config& config, const std::filesystem::path& models_dir) -> Result<std::shared_ptr<MediaTranscriber>> {
        return std::shared_ptr<MediaTranscriber>(TRY(transcribe::Transcriber::load(config, models_dir)));
      },
  };
  return loaders;
}

}  // namespace quarry
