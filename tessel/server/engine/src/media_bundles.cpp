/*
 * Loads the picture and audio encoders that go with a text model, and makes the signature that
 * tells one model's multimodal cache entries from another's. load_vision_bundle and
 * load_audio_bundle look the architecture up in the family table and hand the snapshot folder to
 * the matching loader. An empty result means either that there is no such encoder, which passes
 * silently, or that loading failed, which is logged as a warning. Errors end here and are not
 * passed up, so a caller sees only a bundle or none. Nothing is kept between calls.
 */
#include "tessel/server/engine/media_bundles.h"

#include "common/log.h"
#include "tessel/models/gemma4/vision/config.h"
#include "tessel/models/gemma4_audio/config.h"
#include "tessel/models/multimodal_cache/key.h"
#include "tessel/models/qwen3_vl_moe/config.h"

namespace tessel::server::engine {
namespace {

constexpr const char* kTarget = "tessel_server::engine::arch_generator";

using common::LogLevel;
using models::arch::Architecture;
namespace fs = std::filesystem;

void info(const std::string& model_id, std::string message) {
  common::log(LogLevel::Info, kTarget, std::move(message), {{"model_id", model_id}});
}

// Every loading failure ends here: one warning with its cause, and no bundle.
template <class Bundle>
std::optional<Bundle> warn(const std::string& model_id, std::string message, const Error& error) {
  // The message says which input is lost and the error field says why. Callers must spell out
  // Bundle, since no argument lets the compiler deduce it.
  common::log(LogLevel::Warn, kTarget, std::move(message), {{"model_id", model_id}, {"error", error.display()}});
  return std::nullopt;
}

// The config is read first because the tower is built from its vision section; if either fails
// there is no bundle. The three marker ids come from the checkpoint's own config, unlike the Gemma
// ids, which are constants in the prompt code.
std::optional<VisionBundle> load_qwen3_vl(const fs::path& snapshot, const std::string& id) {
  auto config = models::qwen3_vl_moe::load_config_qwen3_vl(snapshot);
  if (!config.ok()) return warn<VisionBundle>(id, "config parse failed \u2014 image input disabled", config.error());
  auto tower = models::qwen3_vl_moe::load_vision_tower(snapshot, config->vision);
  if (!tower.ok()) return warn<VisionBundle>(id, "vision tower load failed \u2014 image input disabled", tower.error());
  // A broken preprocessor file is not worth a warning: the published defaults are what every
  // released checkpoint of the family uses.
  auto image = models::qwen3_vl_moe::Qwen3VlImageConfig::from_model_dir(snapshot);
  Qwen3VlVision bundle{std::move(tower).value(), image.ok() ? image.value() : models::qwen3_vl_moe::Qwen3VlImageConfig{}};
  bundle.vision_start_id = static_cast<uint32_t>(config->vision_start_token_id);
  bundle.image_pad_id = static_cast<uint32_t>(config->image_token_id);
  bundle.vision_end_id = static_cast<uint32_t>(config->vision_end_token_id);
  info(id, "Qwen3-VL-MoE vision tower loaded (multimodal)");
  return VisionBundle(std::move(bundle));
}

// The config, the tower with its projector, and the image processor must all load, and the last
// two must agree on the image size. Parts are moved into the bundle only after the last check, so
// a half-filled bundle is never returned.
std::optional<VisionBundle> load_gemma3(const fs::path& snapshot, const std::string& id) {
  namespace g3 = models::gemma3::vision;
  auto config = models::gemma3::Gemma3VisionConfig::from_model_dir(snapshot);
  if (!config.ok()) return warn<VisionBundle>(id, "vision_config parse failed \u2014 image input disabled", config.error());
  // The config was read but describes no vision part. That is a text-only checkpoint, not a
  // failure, so nothing is logged.
  if (!config->has_value()) return std::nullopt;
  auto tower = g3::load_vision_tower(snapshot, **config);
  if (!tower.ok()) return warn<VisionBundle>(id, "vision tower load failed \u2014 image input disabled", tower.error());
  auto processor = g3::Gemma3ImageProcessor::from_model_dir(snapshot);
  // This check reads tower->first, so it has to run before the tower is moved out below. On a
  // mismatch, say 224 in the preprocessor file against 896 in the tower, the processor is replaced
  // by an error and the next branch reports it like any other load failure.
  if (processor.ok() && processor->image_size != tower->first.image_size) {
    // Every image would be prepared at a size the tower refuses.
    processor = common::fail(Error::config("gemma3 vision: preprocessor_config.json image size " +
                                           std::to_string(processor->image_size) + " != vision_config image_size " +
                                           std::to_string(tower->first.image_size)));
  }
  if (!processor.ok()) {
    return warn<VisionBundle>(id, "image processor load failed \u2014 image input disabled", processor.error());
  }
  auto [model, projector] = std::move(tower).value();
  info(id, "Gemma3 vision tower loaded (multimodal)");
  return VisionBundle(Gemma3Vision{std::move(model), std::move(projector), std::move(processor).value()});
}

// The unified variant's preprocessing: its own patch, pooling and budget figures, values only
// rescaled to 0..1.
models::gemma4::Gemma4ImageProcessor unified_processor(const models::gemma4::vision::UnifiedVisionConfig& c) {
  // Fields that are not set here keep the processor's own defaults.
  models::gemma4::Gemma4ImageProcessor p;
  p.patch_size = c.patch_size;
  p.max_soft_tokens = c.num_soft_tokens;
  p.pooling_kernel_size = c.pooling_kernel_size;
  // A byte of 255 becomes 1.0 and one of 51 becomes 0.2. A mean of 0 and a deviation of 1 leave
  // such values unchanged, in line with do_normalize being off.
  p.rescale_factor = 1.0f / 255.0f;
  p.image_mean = {0.0f, 0.0f, 0.0f};
  p.image_std = {1.0f, 1.0f, 1.0f};
  p.do_normalize = false;
  return p;
}

// Covers two layouts: a vision tower with an embedder and a preprocessor file, or the unified one,
// which has an embedder only and takes its processor figures from the config section instead of a
// file.
std::optional<VisionBundle> load_gemma4(const fs::path& snapshot, const std::string& id) {
  namespace g4 = models::gemma4::vision;
  const bool unified = g4::is_unified_arch(snapshot);
  auto config = models::gemma4::audio::read_model_config(snapshot, unified ? "gemma4_unified" : "gemma4");
  if (!config.ok()) {
    return warn<VisionBundle>(id, unified ? "unified vision_config parse failed \u2014 image input disabled"
                                          : "vision_config parse failed \u2014 image input disabled",
                              config.error());
  }
  // A config without this section belongs to a model that takes no pictures, so the return is
  // quiet; only a config that cannot be read warns.
  const auto section = config->find("vision_config");
  if (section == config->end()) return std::nullopt;
  if (unified) {
    const auto settings = g4::UnifiedVisionConfig::from_json(*section);
    // A model patch of 0 would divide every request's soft-token count by zero.
    if (auto buildable = settings.check_buildable(); !buildable.ok()) {
      return warn<VisionBundle>(id, "unified vision embedder load failed \u2014 image input disabled",
                                buildable.error());
    }
    auto embedder = g4::load_unified_vision_embedder(snapshot, settings);
    if (!embedder.ok()) {
      return warn<VisionBundle>(id, "unified vision embedder load failed \u2014 image input disabled", embedder.error());
    }
    info(id, "Gemma4-unified vision embedder loaded (encoder-free, multimodal)");
    return VisionBundle(Gemma4UnifiedVision{std::move(embedder).value(), unified_processor(settings)});
  }
  const auto settings = g4::Gemma4VisionConfig::from_json(*section);
  auto tower = g4::load_vision_tower(snapshot, settings);
  if (!tower.ok()) return warn<VisionBundle>(id, "vision tower load failed \u2014 image input disabled", tower.error());
  auto processor = models::gemma4::Gemma4ImageProcessor::from_model_dir(snapshot);
  if (!processor.ok()) {
    return warn<VisionBundle>(id, "image processor load failed \u2014 image input disabled", processor.error());
  }
  auto [model, embedder] = std::move(tower).value();
  info(id, "Gemma4 vision tower loaded (multimodal)");
  return VisionBundle(Gemma4Vision{std::move(model), std::move(embedder), std::move(processor).value()});
}

// GCC 12 takes the empty optional's variant for uninitialised when it is moved into the result.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
Result<std::optional<AudioBundle>> load_gemma4_audio(const fs::path& snapshot) {
  namespace a = models::gemma4::audio;
  // Absence and failure stay apart in this function: an empty optional inside a good result means
  // the checkpoint has no audio part, while TRY hands a real error to load_audio_bundle, which
  // logs it.
  if (!models::gemma4::vision::is_unified_arch(snapshot)) {
    auto parts = TRY(a::load_audio_parts(snapshot));
    if (!parts) return std::optional<AudioBundle>();
    return std::optional<AudioBundle>(std::move(*parts));
  }
  const auto config = TRY(a::read_model_config(snapshot, "gemma4_unified"));
  if (!a::has_audio_section(config)) return std::optional<AudioBundle>();
  auto embedder = TRY(a::load_unified_audio_embedder(snapshot, a::UnifiedAudioConfig::from_config_json(config)));
  return std::optional<AudioBundle>(Gemma4UnifiedAudio{std::move(embedder)});
}
#pragma GCC diagnostic pop

}  // namespace

// The folder is part of the text so that two snapshots served under one id get separate
// signatures. Resolving links and dots first makes different spellings of one folder agree.
uint64_t media_model_signature(const std::string& model_id, const fs::path& snapshot) {
  std::error_code ec;
  fs::path folder = fs::weakly_canonical(snapshot, ec);
  // The error_code overloads report trouble instead of throwing. The fallback still makes the path
  // independent of the working directory, but leaves links unresolved.
  if (ec) folder = fs::absolute(snapshot, ec);
  // The NUL cannot occur in an id, so no other (id, path) pair gives the same text.
  return models::multimodal_cache::model_sig(model_id + std::string(1, '\0') + folder.string());
}

std::optional<VisionBundle> load_vision_bundle(const fs::path& snapshot, Architecture::Kind kind,
                                               const std::string& model_id) {
  // There is no default case, so a compiler that checks enum switches can point out a newly added
  // family that has no loader here.
  switch (*models::family::row(kind).vision) {
    case models::family::Vision::Qwen3Vl: return load_qwen3_vl(snapshot, model_id);
    case models::family::Vision::Gemma3: return load_gemma3(snapshot, model_id);
    case models::family::Vision::Gemma4: return load_gemma4(snapshot, model_id);
    case models::family::Vision::None: return std::nullopt;
  }
  return std::nullopt;
}

std::optional<AudioBundle> load_audio_bundle(const fs::path& snapshot, Architecture::Kind kind,
                                             const std::string& model_id) {
  switch (*models::family::row(kind).audio) {
    case models::family::Audio::Gemma4: break;
    case models::family::Audio::None: return std::nullopt;
  }
  auto bundle = load_gemma4_audio(snapshot);
  if (!bundle.ok()) return warn<AudioBundle>(model_id, "audio tower load failed \u2014 audio input disabled", bundle.error());
  // A good result may still hold an empty optional, so the success line is logged only when there
  // is a bundle.
  if (*bundle) info(model_id, "Gemma4 audio tower loaded (multimodal)");
  return std::move(bundle).value();
}

}  // namespace tessel::server::engine
