#pragma once
// Replay of a generation that fails part-way with an error a second run may not hit (an MLX
// runtime failure or an "other" error): the request is run again from the start, and the
// tokens the reader already received are swallowed when the new run produces them again, so
// the reader sees one unbroken token stream. It rests on determinism: a greedy run without a
// decoding constraint yields the same token ids again, and only such requests get a plan.

#include <cstdint>
#include <memory>
#include <optional>
#include <thread>

#include "tessel/server/async/cancel.h"
#include "tessel/server/engine/generator.h"

namespace tessel::server {

inline constexpr uint32_t kReplayRetryAllowance = 2;  // runs after the first one
// As much as the generation's own channel holds: the relay waits for its reader only when that
// reader is a whole channel behind.
inline constexpr size_t kReplayChannelCapacity = engine::kTokenChannelCapacity;

// Everything of a generation request a fresh run needs: owned values copied, shared handles
// shared. The decoding constraint (stateful) and the GPU permit are not part of it.
class RequestPlan {
 public:
  static RequestPlan from_gen_req(const engine::GenerationRequest& request);

  // A new request from the plan; its max_tokens is at least 1.
  engine::GenerationRequest rebuild() const;
  const std::string& model_id() const { return base_.model_id; }

 private:
  RequestPlan() = default;
  engine::GenerationRequest base_;  // without constraint and permit
};

// The token stream a completion path reads: a generation's own stream, or the items of a
// replay task. Dropping it closes the items first (the producer's next send fails), then stops
// the task and waits for its thread, which never blocks on anything but cancellable waits.
class ReplayStream {
 public:
  // A generation's own stream, without replay.
  explicit ReplayStream(engine::TokenStream items);
  ReplayStream(ReplayStream&&) noexcept;
  ReplayStream& operator=(ReplayStream&&) noexcept;
  ~ReplayStream();

  async::Received<engine::GenerationItem> receive(const async::Wait& wait = async::Wait::forever());

 private:
  friend ReplayStream replay_stream(std::shared_ptr<engine::Generator>, engine::GenerationRequest, RequestPlan);
  struct Task;
  ReplayStream(engine::TokenStream items, std::unique_ptr<Task> task);

  std::unique_ptr<Task> task_;  // declared first: destroyed after the items are closed
  engine::TokenStream items_;
};

// Starts the replay task on its own thread and returns at once. The task holds the request's
// GPU permit from the first run to its end, so a run after a failure is admitted like the
// first one was. At most 1 + kReplayRetryAllowance runs; the reader sees at most one error
// item, always the last.
ReplayStream replay_stream(std::shared_ptr<engine::Generator> generator, engine::GenerationRequest request,
                           RequestPlan plan);

// The stream of one request: the replay with a plan, else the generator's own.
ReplayStream open_token_stream(const std::shared_ptr<engine::Generator>& generator, engine::GenerationRequest request,
                               std::optional<RequestPlan> plan);

// Whether a failure of this kind may pass on a second run.
bool is_migratable(const Error& error);

}  // namespace tessel::server
