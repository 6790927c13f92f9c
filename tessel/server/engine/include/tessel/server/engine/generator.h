#pragma once
// Generator: a loaded text model as the HTTP handlers drive it. generate() returns at once with
// the receiving end of a bounded token channel; the generation runs on a worker thread, paced
// by the reader. The four reporting operations are cheap reads for the server's metrics.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "tessel/core/error.h"
#include "tessel/models/arch/loader.h"
#include "tessel/models/prompt_cache/prompt_cache.h"
#include "tessel/server/async/channel.h"
#include "tessel/server/engine/types.h"

namespace tessel::server::engine {

// Items wait here while the reader is behind: the generation runs at most this far ahead of
// its reader, and a full channel makes it wait for room.
inline constexpr size_t kTokenChannelCapacity = 256;
// The longest a generation waits, in all, for room its reader does not make: past it the reader
// has stopped (or reads slower than the model writes), its generation is cancelled and its stream
// ends with an error item. A client that holds its answer open without reading costs only its
// own stream, never the model's time for others.
inline constexpr std::chrono::milliseconds kReaderStallLimit{500};

// The reading end of one generation. It ends after the last item; dropping it tells the
// generation that nobody listens any more, and the generation stops.
using TokenStream = async::Receiver<GenerationItem>;
using TokenSender = async::Sender<GenerationItem>;

// A stream holding exactly one error item.
TokenStream error_stream(Error error);

class Generator {
 public:
  virtual ~Generator() = default;
  // Never fails directly: refusals and failures arrive as the stream's error item. Safe to
  // call from several threads; generations themselves are serialised by the generation lock.
  virtual TokenStream generate(GenerationRequest request) const = 0;
  // The model family's process-wide prompt-cache statistics; nothing before its first use.
  virtual std::optional<models::PromptCacheStats> cache_stats() const = 0;
  // The KV bytes of the family's last generation (0 before the first).
  virtual uint64_t kv_cache_bytes() const = 0;
  // The last model load's phase timings.
  virtual std::optional<models::arch::LoadPhases> load_phases() const = 0;
  virtual size_t effective_max_ctx() const = 0;
  // Whether prompts may carry images or audio clips; a text-only model refuses them.
  virtual bool accepts_images() const { return false; }
  virtual bool accepts_audio() const { return false; }
  // The tokens the request's pictures add to its prompt, or why one of them cannot be taken
  // (a message naming the picture); 0 without pictures. Reads and prepares every picture, so
  // it runs on the handler's thread before the request queues.
  virtual common::Result<uint64_t, std::string> image_prompt_tokens(const GenerationRequest& request) const {
    if (request.images.empty()) return uint64_t{0};
    return common::fail(std::string("this model does not accept image input"));
  }
};

// The lock every generator of one server shares: one generation at a time.
using GenerationLock = std::shared_ptr<std::mutex>;

// The server's one way to turn a model folder into a generator: (snapshot folder, model id).
using GeneratorFactory =
    std::function<Result<std::shared_ptr<Generator>>(const std::filesystem::path& snapshot, const std::string& model_id)>;

}  // namespace tessel::server::engine
