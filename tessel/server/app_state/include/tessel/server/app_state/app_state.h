#pragma once
// AppState: the one record every handler and middleware of the server receives. Copies are
// cheap and share every service (shared pointers); plain settings are copied by value and never
// change after start-up. Each module that owns a service adds its member here.

#include <array>
#include <atomic>
#include <cstdint>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.h"
#include "tessel/metrics/events.h"
#include "tessel/models/multimodal_cache/cache.h"
#include "tessel/server/async/blocking_pool.h"
#include "tessel/server/async/cancel.h"
#include "tessel/server/async/clock.h"
#include "tessel/server/async/semaphore.h"
#include "tessel/server/async/timer.h"
#include "tessel/server/engine/generator.h"
#include "tessel/server/engine/types.h"
#include "tessel/server/keep_alive/keep_alive.h"
#include "tessel/server/metrics_drainer/metrics_drainer.h"
#include "tessel/server/registry/registry.h"
#include "tessel/server/session_cache/session_cache.h"

namespace tessel::audio {
struct WhisperModel;
class WhisperTokenizer;
namespace tts {
class TtsModel;
class TtsTokenizer;
}  // namespace tts
}  // namespace tessel::audio

namespace tessel::server {

// The speech-recognition model and its tokenizer, loaded by the first audio request that needs
// them and kept for the life of the server (no keep-alive timer unloads them). Readers copy the
// two handles under the shared lock; a load holds the exclusive lock and looks again first, so
// concurrent first requests share one load.
struct WhisperSlot {
  std::shared_mutex lock;
  std::shared_ptr<const ::tessel::audio::WhisperModel> model;
  std::shared_ptr<const ::tessel::audio::WhisperTokenizer> tokenizer;
};

// The speech-synthesis model and its text tokenizer, filled by the first speech request that
// loads them and never emptied; the same shared-lock discipline as WhisperSlot. The model sits
// behind its own mutex, held for each whole synthesis (its weights load lazily inside one).
struct TtsSlot {
  std::shared_mutex lock;
  std::shared_ptr<std::mutex> model_lock;
  std::shared_ptr<::tessel::audio::tts::TtsModel> model;
  std::shared_ptr<const ::tessel::audio::tts::TtsTokenizer> tokenizer;
};

namespace embeddings {
struct JinaEmbedModel;
}  // namespace embeddings

// The one embedding model of the server, loaded by the first embeddings request and replaced
// when a request names another embedding model; no keep-alive timer unloads it. Its task
// adapters change the model, so a computation holds the exclusive lock throughout.
struct EmbeddingSlot {
  std::shared_mutex lock;
  std::shared_ptr<embeddings::JinaEmbedModel> model;
};

namespace admission {
class AdmissionController;
class AdmissionHandle;
}  // namespace admission

// A lifetime count shared by every copy of the state; starts at 0.
using Counter = std::shared_ptr<std::atomic<uint64_t>>;
inline Counter make_counter() { return std::make_shared<std::atomic<uint64_t>>(0); }

// Lifetime API error counts by category, in the order the metrics report them.
enum class ApiError : uint8_t {
  BadRequest,
  ContextOverflow,
  NotFound,
  OomLoad,
  OomKvCache,
  OomMidStream,
  Timeout,
  Upstream,
  Internal,
  RateLimit,
  AdmissionSla503,
  Count,  // the number of categories
};
inline constexpr size_t kApiErrorCount = static_cast<size_t>(ApiError::Count);

// The label of a category ("bad_request", ...).
std::string_view api_error_label(ApiError category);

class ApiErrorCounters {
 public:
  void add(ApiError category) { counts_[index(category)].fetch_add(1, std::memory_order_relaxed); }
  uint64_t get(ApiError category) const { return counts_[index(category)].load(std::memory_order_relaxed); }

 private:
  static size_t index(ApiError category) { return static_cast<size_t>(category); }
  std::array<std::atomic<uint64_t>, kApiErrorCount> counts_{};
};

// The generations running on one loaded model. The count lives as long as the slot and is
// never replaced, so a lease taken at any time is seen by every keep-alive timer of the slot.
struct SlotUse {
  std::atomic<uint64_t> in_flight{0};
};

// A decode lease: while one is held on a slot, its keep-alive timer does not unload it.
// Dropping (or resetting) the guard releases the lease.
class DecodeLeaseGuard {
 public:
  DecodeLeaseGuard() = default;
  explicit DecodeLeaseGuard(std::shared_ptr<SlotUse> use);
  DecodeLeaseGuard(DecodeLeaseGuard&& other) noexcept = default;
  DecodeLeaseGuard& operator=(DecodeLeaseGuard&& other) noexcept;
  DecodeLeaseGuard(const DecodeLeaseGuard&) = delete;
  DecodeLeaseGuard& operator=(const DecodeLeaseGuard&) = delete;
  ~DecodeLeaseGuard() { reset(); }

  void reset();
  bool held() const { return use_ != nullptr; }

 private:
  std::shared_ptr<SlotUse> use_;
};

// The handle of a slot's running keep-alive timer; at most one per slot.
struct KeepAliveTimer {
  std::mutex mutex;
  async::TimerHandle handle;
  // The keep-alive generation of the last arm. Arms can arrive out of order (a deferring timer
  // and a new use race): an arm for an older generation than this one changes nothing. The
  // largest value once the model is unloaded.
  uint64_t generation = 0;
};

// One model in memory.
struct LoadedModel {
  std::string id;
  std::shared_ptr<engine::Generator> generator;  // requests that obtained it share it
  async::TimePoint loaded_at{};
  async::TimePoint last_used{};  // load, or the last ensure_loaded that returned it
  KeepAlivePolicy keep_alive = KeepAlivePolicy::idle(kDefaultIdleSeconds);
  std::shared_ptr<SlotUse> use = std::make_shared<SlotUse>();
  // Names the slot's current keep-alive timer: renewed (process-wide unique) on every use and
  // keep-alive override, so a timer armed before either finds it changed and gives up.
  uint64_t keep_alive_generation = 0;
  std::shared_ptr<KeepAliveTimer> timer = std::make_shared<KeepAliveTimer>();
  uint64_t effective_max_ctx = 0;
};

// A load in progress; later requests for the same id wait for it instead of loading again.
struct PendingLoad {
  std::mutex mutex;
  std::condition_variable done_cv;
  bool done = false;
  size_t waiters = 0;                 // requests waiting for it (under the slot list's lock)
  std::optional<std::string> error;  // set when the load failed
  // The loaded model and its slot's use count: a waiter gets this model even when others have
  // evicted it again meanwhile, instead of loading it once more.
  std::shared_ptr<engine::Generator> generator;
  std::shared_ptr<SlotUse> use;
};

// The models in memory. A removed model's place is taken by the last one, so the order is
// load order only until the first removal. Readers take the shared lock only to copy what they
// need; loading and unloading take it exclusively, and never while a model loads, a timer is
// armed or an unload is finished.
struct LoadedModels {
  mutable std::shared_mutex lock;
  std::vector<LoadedModel> models;
  std::map<std::string, std::shared_ptr<PendingLoad>, std::less<>> loading;  // by model id

  // Each model's id and generator, copied under the shared lock, so that the generators can
  // be asked outside it.
  std::vector<std::pair<std::string, std::shared_ptr<engine::Generator>>> generators() const;
};

// Why a model leaves memory.
enum class UnloadReason : uint8_t {
  Explicit,  // the unload endpoint
  IdleTtl,   // the keep-alive timer
  Evict,     // the loaded-model limit, or memory for a new model
};

// What ensure_loaded gives a request: the model, whether this call loaded it, and a decode
// lease taken at the same moment (drop it at once when no generation follows).
struct EnsuredModel {
  std::shared_ptr<engine::Generator> generator;
  bool loaded_now = false;
  DecodeLeaseGuard lease;
};

// The guarded session cache of x-session-id keys.
struct SharedSessionCache {
  SharedSessionCache(size_t max_sessions, uint64_t prompt_cache_slots) : cache(max_sessions, prompt_cache_slots) {}
  std::mutex mutex;
  SessionCache cache;
};

// Refuses a model before it is loaded (the load-time smoke probe): the refusal's message.
using LoadProbe = std::function<common::Result<void, std::string>(const std::string& model_id,
                                                                   const std::filesystem::path& folder)>;

// The time to first token of one request, in whole milliseconds.
struct TtftSample {
  std::string model_id;
  uint64_t ttft_ms = 0;
};

using TtftRing = engine::SampleRing<TtftSample>;
using ItlSample = engine::ItlSample;
using ItlRing = engine::ItlRing;

struct AppState {
  // Shared services.
  std::shared_ptr<const ModelRegistry> registry = std::make_shared<const ModelRegistry>();
  std::shared_ptr<LoadedModels> loaded_models = std::make_shared<LoadedModels>();
  engine::GeneratorFactory factory;  // the one way a model folder becomes a Generator
  engine::GenerationLock generation_lock = std::make_shared<std::mutex>();  // one generation at a time
  std::shared_ptr<async::Semaphore> gpu_queue = std::make_shared<async::Semaphore>(1);
  std::shared_ptr<SharedSessionCache> session_cache =
      std::make_shared<SharedSessionCache>(SessionCache::kDefaultMaxSessions, SessionCache::kDefaultMaxSessions);
  // Runs the keep-alive timers; without it no model is ever unloaded by time.
  std::shared_ptr<async::TimerService> timers;
  std::shared_ptr<ApiErrorCounters> errors = std::make_shared<ApiErrorCounters>();
  std::shared_ptr<metrics::EventRecorder> event_recorder;  // absent: nothing is recorded
  // Encoder outputs of request images, shared by every model; absent: every image is encoded.
  std::shared_ptr<models::multimodal_cache::MultimodalCache> mm_cache;
  std::shared_ptr<async::BlockingPool> blocking = std::make_shared<async::BlockingPool>();
  const async::Clock* clock = &async::system_clock();  // tests hand in a manual clock

  // The latest times to first token (pushed by the completion paths) and inter-token
  // latencies (pushed by the generators).
  std::shared_ptr<TtftRing> ttft_ring = std::make_shared<TtftRing>();
  std::shared_ptr<ItlRing> itl_ring = std::make_shared<ItlRing>();
  // The metrics drainer's sending side; without a sender when the drainer was not started.
  DrainerHandle drainer;
  // Cancelled when the server's stop is about to cut open connections: answers still being
  // generated end then with a final event (a stream) or a clean refusal (a blocking answer).
  common::CancelFlag stop_cut;

  // Request counts, each written once per request by the generation paths.
  Counter in_flight = make_counter();  // admitted requests that wait for or hold the GPU queue
  Counter requests_started = make_counter();
  Counter requests_completed = make_counter();
  Counter requests_failed = make_counter();
  Counter tokens_in = make_counter();   // prompt tokens of completed generations
  Counter tokens_out = make_counter();  // generated tokens

  // The adaptive admission controller and the owner of its tick thread: both present with
  // --adaptive-admission, else both absent.
  std::shared_ptr<admission::AdmissionController> admission;
  std::shared_ptr<admission::AdmissionHandle> admission_task;

  // Plain settings.
  async::TimePoint started_at = async::system_clock().now();
  uint64_t max_timeout_secs = 600;  // a request's time limit; 0: none
  uint64_t max_queue_depth = 64;    // the GPU queue bound without a controller; 0: none
  KeepAlivePolicy keep_alive = KeepAlivePolicy::idle(kDefaultIdleSeconds);  // copied into each new slot
  uint64_t max_loaded_models = 1;  // 0 counts as 1
  LoadProbe smoke_probe;           // set with --require-smoke-probe: run before every load
  std::optional<uint64_t> image_max_tokens;
  std::optional<float> default_temperature;
  uint32_t max_tokens_cap = std::numeric_limits<uint32_t>::max();
  std::optional<bool> enable_thinking;
  std::optional<std::filesystem::path> whisper_model_path;
  std::optional<std::filesystem::path> whisper_tokenizer_path;
  std::shared_ptr<WhisperSlot> whisper_slot = std::make_shared<WhisperSlot>();
  std::optional<std::filesystem::path> tts_model_path;
  std::optional<std::filesystem::path> tts_tokenizer_path;
  std::shared_ptr<TtsSlot> tts_slot = std::make_shared<TtsSlot>();
  std::shared_ptr<EmbeddingSlot> embedding_slot = std::make_shared<EmbeddingSlot>();
  // Guards no data: embedding computations hold it for their whole run, one at a time.
  std::shared_ptr<std::mutex> gpu_mutex = std::make_shared<std::mutex>();

  // Model slots. ensure_loaded is the one way a model becomes usable: a resident model is
  // returned at once; otherwise it is loaded on the calling thread (concurrent calls for the
  // same id wait for that one load), and only once it has loaded does the least recently used
  // model make room when the limit is reached. Errors: "model '{}' not found in registry", the
  // probe's message, "failed to load model '{}': {}".
  common::Result<EnsuredModel, std::string> ensure_loaded(const std::string& model_id) const;
  // A lease on the model's slot; none when it is not loaded.
  std::optional<DecodeLeaseGuard> decode_lease_guard(std::string_view model_id) const;
  // The loaded model's context limit; the largest value when it is not loaded.
  uint64_t effective_max_ctx_for(std::string_view model_id) const;
  // Gives a loaded model a new keep-alive policy and re-arms its timer; false when it is not
  // loaded.
  bool set_keep_alive(std::string_view model_id, KeepAlivePolicy policy) const;

  // Cancels the slot's timer and starts the one its policy asks for; `reset` only picks the
  // log event (false right after a load). Called with no lock held.
  void arm_or_reset_timer(const std::string& model_id, KeepAlivePolicy policy, std::shared_ptr<SlotUse> use,
                          uint64_t generation, std::shared_ptr<KeepAliveTimer> timer, bool reset) const;
  // The common end of every unload, for a slot already taken out of the list: stops its timer,
  // forgets the model's sessions and logs. `idle_secs` goes with IdleTtl, `requested` (the
  // model whose load made room) with Evict.
  void finalize_unload(LoadedModel& slot, UnloadReason reason, uint64_t idle_secs,
                       std::string_view requested = {}) const;
  // Takes the model out of memory now and returns the runtime's buffer cache to the system;
  // false when it was not loaded.
  bool unload_with_reason(std::string_view model_id, UnloadReason reason) const;

 private:
  // What a fired keep-alive timer does (on the blocking pool).
  void keep_alive_fired(const std::string& model_id, const std::shared_ptr<SlotUse>& use, uint64_t generation,
                        uint64_t idle_secs) const;
  // Loads a model that no slot holds; on an out-of-memory failure, makes room by evicting idle
  // models one at a time and tries again.
  Result<std::shared_ptr<engine::Generator>> load_generator(const ModelEntry& entry) const;
  // Takes the least recently used model without a decode lease out of memory; false when none.
  bool evict_idle_model(const std::string& requested) const;
  // Returns the slot at `index` to a request: a use of it. Releases `lock`.
  EnsuredModel use_slot(std::unique_lock<std::shared_mutex>& lock, size_t index) const;
};

}  // namespace tessel::server
