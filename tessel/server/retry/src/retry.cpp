/*
 * Relays a generation to its reader from a separate thread and starts it again after a retryable
 * error, without showing the repeated tokens. open_token_stream picks this path when there is a
 * plan; replay_stream then creates the channel and runs a ReplayTask. Each attempt pulls items
 * from the generator, compares the first ones with the ids already delivered and forwards only
 * what comes after them. ReplayStream holds the receiving end along with the cancel flag and the
 * thread, so destroying it stops the task and waits for it.
 */
#include "tessel/server/retry/retry.h"

#include <utility>
#include <vector>

#include "common/lazy_log.h"
#include "common/log.h"
#include "tessel/server/engine/reader_pace.h"

namespace tessel::server {
namespace {

constexpr const char* kTarget = "tessel_server::retry";

using common::LogLevel;
using engine::GenerationItem;
using engine::GenerationRequest;
using engine::GenerationToken;

// Every member but the decoding constraint and the GPU permit: values copied, handles shared.
// A member added to GenerationRequest changes its size and stops the build here until it is
// copied below (or named as one of the two that a fresh run must not share).
GenerationRequest copy_request(const GenerationRequest& r) {
  static_assert(sizeof(GenerationRequest) == 800, "a GenerationRequest member was added or removed: copy it here");
  GenerationRequest out;
  out.model_id = r.model_id;
  out.prompt_ids = r.prompt_ids;
  out.max_tokens = r.max_tokens;
  out.sampling = r.sampling;
  out.penalties = r.penalties;
  out.stop = r.stop;
  out.images = r.images;
  out.image_prompt_tokens = r.image_prompt_tokens;
  out.audio_clips = r.audio_clips;
  out.system_prompt = r.system_prompt;
  out.session_id = r.session_id;
  out.tools = r.tools;
  out.tool_choice = r.tool_choice;
  out.response_format = r.response_format;
  out.thinking_start_token = r.thinking_start_token;
  out.thinking_end_token = r.thinking_end_token;
  out.thinking_budget = r.thinking_budget;
  out.think_end_id = r.think_end_id;
  out.enable_thinking = r.enable_thinking;
  out.max_ctx = r.max_ctx;
  out.kv_quant = r.kv_quant;
  out.prompt_cache_slots = r.prompt_cache_slots;
  out.image_max_tokens = r.image_max_tokens;
  out.stream = r.stream;
  out.tool_markers = r.tool_markers;
  out.telemetry = r.telemetry;
  out.thinking_flag = r.thinking_flag;
  return out;
}

// The task's whole state; it lives on the task's thread.
class ReplayTask {
 public:
  ReplayTask(std::shared_ptr<engine::Generator> generator, GenerationRequest first, RequestPlan plan,
             engine::TokenSender sender, common::CancelFlag cancel)
      : generator_(std::move(generator)),
        admission_(std::move(first.admission)),
        first_(std::move(first)),
        plan_(std::move(plan)),
        sender_(std::move(sender)),
        cancel_(std::move(cancel)) {
    // A moved-from optional still counts as holding a value. Clearing it lets the first request go
    // out without a permit, like the rebuilt ones.
    first_->admission.reset();
  }

  void run() {
    while (run_attempt()) {
    }
    // Ends in the engine's order: the stream, then the permit, and the reader sees the end
    // only when the sender goes, last.
    stream_.reset();
    admission_.reset();
    // Moving the sender into a local closes the channel when run returns, instead of leaving that
    // to the destruction of the task object.
    engine::TokenSender done = std::move(sender_);
  }

 private:
  // remaining_ counts the current run too: it starts at 3, so the numbers are 2 + 2 - 3 = 1, then
  // 2, then 3.
  uint32_t attempt_number() const { return kReplayRetryAllowance + 2 - remaining_; }

  // One run; true when another run follows.
  bool run_attempt() {
    // The first run uses the caller's own request; later ones are built from the plan, because a
    // request is moved into generate and cannot be used twice.
    GenerationRequest request = first_ ? std::move(*first_) : plan_.rebuild();
    first_.reset();
    // If 5 tokens reached the reader before a failure, the next run must produce those 5 again and
    // its sixth is the first one forwarded. A run that fails inside the prefix leaves delivered_
    // as it was, so the run after it skips the same 5.
    skip_prefix_ = delivered_.size();
    size_t cursor = 0;
    COMMON_LOG(LogLevel::Debug, kTarget, "replay_stream starting attempt",
               {{"model_id", plan_.model_id()},
                {"attempt", std::to_string(attempt_number())},
                {"max_attempts", std::to_string(kReplayRetryAllowance + 1)},
                {"skip_prefix", std::to_string(skip_prefix_)},
                {"remaining_budget", std::to_string(request.max_tokens)}});
    stream_.emplace(generator_->generate(std::move(request)));
    const auto wait = async::Wait::forever().or_cancelled(cancel_);
    while (true) {
      auto got = stream_->receive(wait);
      // The flag is set when the reader's stream is being destroyed, so no final item is sent.
      if (got.status == async::ReceiveStatus::Cancelled) return false;
      if (got.status != async::ReceiveStatus::Value) {
        // Possible only in a repeated run, because the first has an empty prefix. The reader gets
        // the error that led to the repeat, since a plain end here would look like a finished
        // answer.
        if (cursor < skip_prefix_) {
          common::log(LogLevel::Error, kTarget, "retry terminated before reproducing delivered prefix",
                      {{"skipped", std::to_string(cursor)}, {"skip_count", std::to_string(skip_prefix_)}});
          send_held_error();
        }
        return false;
      }
      if (auto* token = std::get_if<GenerationToken>(&*got.value)) {
        if (cursor < skip_prefix_) {
          // Tokens already sent cannot be taken back, so a different id makes the streams
          // impossible to join. With 5, 9 delivered and 5, 7 produced, the run stops at position 1
          // and the held error goes out.
          if (token->token_id != delivered_[cursor]) {
            common::log(LogLevel::Error, kTarget, "replay prefix divergence; aborting retry",
                        {{"expected", std::to_string(delivered_[cursor])},
                         {"actual", std::to_string(token->token_id)},
                         {"position", std::to_string(cursor)}});
            send_held_error();
            return false;
          }
          ++cursor;
          continue;
        }
        // The id is read first because token points into the item that forward takes over.
        delivered_.push_back(token->token_id);
        if (!forward(std::move(*got.value))) return false;
        continue;
      }
      return on_error(std::get<Error>(std::move(*got.value)));
    }
  }

  // False when the reader is gone, has stopped reading (its stream then ends with the reason,
  // and the task lets go of the generation and its permit), or the task is stopped.
  bool forward(GenerationItem item) {
    auto sent = pace_.send(sender_, std::move(item), &cancel_);
    if (sent == async::SendStatus::Closed) {
      COMMON_LOG(LogLevel::Debug, kTarget, "replay_stream receiver dropped (client cancel), stopping",
                 {{"model_id", plan_.model_id()}});
    }
    if (sent == async::SendStatus::TimedOut) {
      common::log(LogLevel::Warn, kTarget, "replay_stream: the reader stopped reading; cancelling its stream",
                  {{"model_id", plan_.model_id()}, common::LogField::number("delivered_tokens", delivered_.size())});
      (void)sender_.send_last(GenerationItem(engine::ReaderPace::stalled_error()));
    }
    return sent == async::SendStatus::Sent;
  }

  // Decides between another run and passing the error on; true asks for another run. remaining_
  // goes 3, 2, 1: with before at 3 or 2 a retryable error is held back, with before at 1 it is
  // forwarded, which makes three runs in total. The test for zero keeps the unsigned count from
  // wrapping.
  bool on_error(Error error) {
    const uint32_t before = remaining_;
    remaining_ = before == 0 ? 0 : before - 1;
    if (!is_migratable(error)) {
      COMMON_LOG(LogLevel::Debug, kTarget, "replay_stream fatal error, not retrying",
                 {{"model_id", plan_.model_id()}, {"error", error.display()}});
      (void)forward(GenerationItem(std::move(error)));
      return false;
    }
    if (before <= 1) {
      common::log(LogLevel::Warn, kTarget, "replay_stream migratable error, retries exhausted",
                  {{"model_id", plan_.model_id()},
                   {"error", error.display()},
                   {"delivered_tokens", std::to_string(delivered_.size())}});
      (void)forward(GenerationItem(std::move(error)));
      return false;
    }
    common::log(LogLevel::Info, kTarget, "replay_stream migratable error, retrying",
                {{"model_id", plan_.model_id()},
                 {"error", error.display()},
                 {"delivered_tokens", std::to_string(delivered_.size())},
                 {"attempts_remaining", std::to_string(remaining_)}});
    // Kept in case the next run cannot reproduce the prefix; a later retryable error replaces it.
    held_error_ = std::move(error);
    // The failed run's stream is dropped before the next generate call, so the two do not overlap.
    stream_.reset();
    return true;
  }

  // Sends nothing if no error is held. Both callers end the task right afterwards, so the error
  // stays the last item.
  void send_held_error() {
    if (held_error_) (void)forward(GenerationItem(std::move(*held_error_)));
  }

  std::shared_ptr<engine::Generator> generator_;
  std::optional<engine::GpuAdmission> admission_;  // held across every run
  std::optional<GenerationRequest> first_;
  RequestPlan plan_;
  engine::TokenSender sender_;
  engine::ReaderPace pace_;
  common::CancelFlag cancel_;
  std::optional<engine::TokenStream> stream_;
  std::vector<uint32_t> delivered_;  // ids of every token sent to the reader, in order
  // Runs left, counting the current one.
  uint32_t remaining_ = kReplayRetryAllowance + 1;
  size_t skip_prefix_ = 0;
  std::optional<Error> held_error_;
};

}  // namespace

// Copies and leaves the request intact, so the caller can still move it into the first run. It
// must be called before that move.
RequestPlan RequestPlan::from_gen_req(const GenerationRequest& request) {
  RequestPlan plan;
  plan.base_ = copy_request(request);
  return plan;
}

GenerationRequest RequestPlan::rebuild() const {
  // Copies again instead of moving, so one plan can supply several runs.
  GenerationRequest request = copy_request(base_);
  if (request.max_tokens == 0) request.max_tokens = 1;
  return request;
}

struct ReplayStream::Task {
  common::CancelFlag cancel;
  std::thread thread;
  // The cancel must come before the join, or the join would wait for the generation to end by
  // itself. The joinable test covers a Task whose thread was never started.
  ~Task() {
    cancel.cancel();
    if (thread.joinable()) thread.join();
  }
};

ReplayStream::ReplayStream(engine::TokenStream items) : items_(std::move(items)) {}
ReplayStream::ReplayStream(engine::TokenStream items, std::unique_ptr<Task> task)
    : task_(std::move(task)), items_(std::move(items)) {}
// The special members are defaulted here and not in the header because unique_ptr needs the
// complete Task to destroy it.
ReplayStream::ReplayStream(ReplayStream&&) noexcept = default;
ReplayStream& ReplayStream::operator=(ReplayStream&&) noexcept = default;
ReplayStream::~ReplayStream() = default;

async::Received<GenerationItem> ReplayStream::receive(const async::Wait& wait) { return items_.receive(wait); }

ReplayStream replay_stream(std::shared_ptr<engine::Generator> generator, GenerationRequest request, RequestPlan plan) {
  auto [sender, receiver] = async::make_channel<GenerationItem>(kReplayChannelCapacity);
  auto task = std::make_unique<ReplayStream::Task>();
  // The task is given the flag that ~Task later sets, which is how destroying the stream reaches
  // its waits.
  auto state = std::make_unique<ReplayTask>(std::move(generator), std::move(request), std::move(plan),
                                            std::move(sender), task->cancel);
  // The thread's function owns the ReplayTask through the pointer, so the state needs no lifetime
  // care from the caller.
  task->thread = std::thread([state = std::move(state)] { state->run(); });
  return ReplayStream(std::move(receiver), std::move(task));
}

ReplayStream open_token_stream(const std::shared_ptr<engine::Generator>& generator, GenerationRequest request,
                               std::optional<RequestPlan> plan) {
  if (plan) return replay_stream(generator, std::move(request), std::move(*plan));
  return ReplayStream(generator->generate(std::move(request)));
}

bool is_migratable(const Error& error) {
  // There is no default label, so a compiler that checks enum switches can point out a new kind
  // that has not been sorted yet. The return after the switch treats any other value as not
  // retryable.
  switch (error.kind()) {
    case Error::Kind::Mlx:
    case Error::Kind::Other: return true;
    case Error::Kind::Io:
    case Error::Kind::Config:
    case Error::Kind::Loader:
    case Error::Kind::Quant:
    case Error::Kind::Model:
    case Error::Kind::SmokeProbe:
    case Error::Kind::Oom:
    case Error::Kind::ArchUnsupported:
    case Error::Kind::KvStorageMismatch:
    case Error::Kind::SsdTierAlreadyInstalled:
    case Error::Kind::Unimplemented:
    case Error::Kind::KvHardCapExceeded:
    case Error::Kind::KvCeilingExceeded:
    case Error::Kind::SpeculativePairing:
    case Error::Kind::InvalidInput: return false;
  }
  return false;
}

}  // namespace tessel::server
