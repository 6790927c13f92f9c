#pragma once
// A Generator without a model, for the tests of the server's APIs, model slots and lifecycle:
// it plays a script of tokens (text, reasoning flag, id, log-probabilities, finish reason)
// through a real token channel, can fail at a position or pace its tokens, notices a reader
// that went away, and reports whatever figures a test sets. FakeGeneratorFactory builds them
// as the server's generator factory does, counting loads and failing or holding them on
// request.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tessel/server/engine/generator.h"

namespace testkit {

namespace engine = tessel::server::engine;

struct FakeToken {
  std::string text;
  bool is_thinking = false;
  uint32_t id = 0;
  std::optional<engine::ChatLogprobContent> logprob;
};

struct FakeScript {
  std::vector<FakeToken> tokens;
  // The final token's finish reason; a request whose max_tokens cuts the script finishes
  // with "length" instead.
  std::string finish_reason = "stop";
  // After this many tokens the stream ends with one error item instead of the rest.
  std::optional<size_t> error_at;
  std::function<tessel::Error()> error = [] { return tessel::Error::other("fake generation failed"); };
  std::chrono::milliseconds per_token_delay{0};

  // One answer token per piece, ids counting from 1.
  static FakeScript of_pieces(const std::vector<std::string>& pieces, std::string finish_reason = "stop");
};

class FakeGenerator final : public engine::Generator {
 public:
  explicit FakeGenerator(std::string model_id = "fake-model", FakeScript script = {});
  // Ends any stream still waiting for its reader and joins the stream threads.
  ~FakeGenerator() override;

  engine::TokenStream generate(engine::GenerationRequest request) const override;
  std::optional<tessel::models::PromptCacheStats> cache_stats() const override;
  uint64_t kv_cache_bytes() const override;
  std::optional<tessel::models::arch::LoadPhases> load_phases() const override;
  size_t effective_max_ctx() const override;
  // A fake takes whatever it is sent unless told to read text only.
  bool accepts_images() const override { return !text_only_; }
  bool accepts_audio() const override { return !text_only_; }
  void set_text_only(bool text_only) { text_only_ = text_only; }
  // Each picture adds this many prompt tokens (0 until set); a refusal set instead answers
  // every request with pictures.
  common::Result<uint64_t, std::string> image_prompt_tokens(const engine::GenerationRequest& request) const override;
  void set_image_tokens(uint64_t per_image, std::optional<std::string> refusal = std::nullopt);

  // Later generations play this script.
  void set_script(FakeScript script);
  // The next generations play these, one each in order, before the standing script again.
  void queue_scripts(std::vector<FakeScript> scripts);
  void set_cache_stats(std::optional<tessel::models::PromptCacheStats> stats);
  void set_kv_cache_bytes(uint64_t bytes);
  void set_load_phases(std::optional<tessel::models::arch::LoadPhases> phases);
  void set_effective_max_ctx(size_t tokens);

  const std::string& model_id() const { return model_id_; }
  size_t generate_calls() const;
  // The requests received, oldest first, without their GPU permit (a stream holds it until
  // it ends, as a real generation does).
  std::vector<const engine::GenerationRequest*> requests() const;
  // Streams whose reader went away before the end, and streams that sent their last item.
  size_t dropped_streams() const;
  size_t finished_streams() const;
  bool wait_for_dropped_streams(size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  bool wait_for_finished_streams(size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

 private:
  void play(FakeScript script, uint32_t max_tokens, std::optional<engine::GpuAdmission> admission,
            engine::TokenSender sender) const;

  std::string model_id_;
  std::atomic<bool> text_only_{false};
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  FakeScript script_;
  mutable std::deque<FakeScript> queued_;
  std::optional<tessel::models::PromptCacheStats> cache_stats_;
  uint64_t kv_cache_bytes_ = 0;
  std::optional<tessel::models::arch::LoadPhases> load_phases_;
  size_t effective_max_ctx_ = 4096;
  uint64_t tokens_per_image_ = 0;
  std::optional<std::string> image_refusal_;
  mutable std::deque<engine::GenerationRequest> requests_;
  mutable size_t dropped_ = 0;
  mutable size_t finished_ = 0;
  common::CancelFlag closing_;
  mutable std::vector<std::thread> threads_;
};

class FakeGeneratorFactory {
 public:
  FakeGeneratorFactory();

  // The callable the server keeps; it stays valid after this object is gone.
  engine::GeneratorFactory factory() const;

  // Generators built later play this script and report these figures.
  void set_script(FakeScript script);
  void set_effective_max_ctx(size_t tokens);
  // Loads fail with this error while set (nothing: loads succeed again).
  void fail_loads(std::function<tessel::Error()> error);
  void fail_loads(std::string message);
  void succeed_loads();
  // Loads wait while held; a test releases them.
  void hold_loads();
  void release_loads();
  bool wait_for_held_loads(size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

  size_t loads() const;
  size_t loads_of(const std::string& model_id) const;
  // The generator last built for a model id, if any.
  std::shared_ptr<FakeGenerator> generator(const std::string& model_id) const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace testkit
