/*
 * Plays scripted token streams in place of a model, and supplies a factory whose loads can be
 * held, failed and counted. Each generate call records its request, picks a script and starts a
 * thread that sends the items through a channel until the script ends, the reader goes away or the
 * generator is destroyed. One mutex guards a generator's state, and a condition variable wakes
 * tests that wait for streams to finish or drop. The factory keeps its own state behind a shared
 * pointer, which the functions it hands out hold as well.
 */
#include "testkit/fake_generator.h"

#include <algorithm>

namespace testkit {

using tessel::async::SendStatus;
using tessel::async::Wait;

// Ids count up from 1 in piece order, so {"a", "b"} gets ids 1 and 2.
FakeScript FakeScript::of_pieces(const std::vector<std::string>& pieces, std::string finish_reason) {
  FakeScript script;
  uint32_t id = 1;
  for (const auto& piece : pieces) script.tokens.push_back(FakeToken{piece, false, id++, std::nullopt});
  script.finish_reason = std::move(finish_reason);
  return script;
}

FakeGenerator::FakeGenerator(std::string model_id, FakeScript script)
    : model_id_(std::move(model_id)), script_(std::move(script)) {}

FakeGenerator::~FakeGenerator() {
  // Must come before the joins: a thread blocked on a full channel or in a token delay ends only
  // through this cancellation.
  closing_.cancel();
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mutex_);
    // The threads are joined without the lock, because play takes the same mutex to count its
    // stream and would deadlock.
    threads.swap(threads_);
  }
  for (auto& t : threads) t.join();
}

engine::TokenStream FakeGenerator::generate(engine::GenerationRequest request) const {
  auto [tx, rx] = tessel::async::make_channel<engine::GenerationItem>(engine::kTokenChannelCapacity);
  // Taken out before the request is stored, or the record in requests_ would keep holding it.
  // Moving from an optional leaves it engaged, hence the reset.
  std::optional<engine::GpuAdmission> admission = std::move(request.admission);
  request.admission.reset();
  const uint32_t max_tokens = request.max_tokens;
  std::lock_guard lock(mutex_);
  requests_.push_back(std::move(request));
  FakeScript script = script_;
  // Queued scripts are used once each, in order. When none is left, the standing script serves
  // again and again.
  if (!queued_.empty()) {
    script = std::move(queued_.front());
    queued_.pop_front();
  }
  threads_.emplace_back([this, script = std::move(script), max_tokens, admission = std::move(admission),
                         tx = std::move(tx)]() mutable {
    play(std::move(script), max_tokens, std::move(admission), std::move(tx));
  });
  // A structured binding is not moved implicitly on return.
  return std::move(rx);
}

void FakeGenerator::play(FakeScript script, uint32_t max_tokens, std::optional<engine::GpuAdmission> admission,
                         engine::TokenSender sender) const {
  // Locks mutex_ itself, so it must not be called with that lock held.
  const auto count = [&](size_t& counter) {
    std::lock_guard lock(mutex_);
    ++counter;
    changed_.notify_all();
  };
  // With 5 tokens and a limit of 3, three are sent and the stream ends with "length". A limit of
  // exactly 5 is not a cut and keeps the script's own reason.
  const size_t n = std::min<size_t>(script.tokens.size(), max_tokens);
  const bool cut = n < script.tokens.size();
  std::mutex pause_mutex;
  std::condition_variable pause_cv;
  // Runs one step past the last token so that an error can also strike after it: with 3 tokens and
  // error_at 3, all three go out and the error replaces the final item. An error_at beyond n never
  // fires.
  for (size_t i = 0; i <= n; ++i) {
    if (script.error_at == i) {
      (void)sender.send(engine::GenerationItem(script.error()), Wait::forever().or_cancelled(closing_));
      // Released before the count, so a test woken by the finished stream finds the admission
      // already given up.
      admission.reset();
      count(finished_);
      return;
    }
    if (i == n) break;
    if (script.per_token_delay.count() > 0) {
      std::unique_lock pause(pause_mutex);
      // The predicate never holds, so only the timeout or the cancellation ends this pause. Its
      // own mutex leaves mutex_ free meanwhile.
      if (Wait::after(script.per_token_delay).or_cancelled(closing_).on(pause, pause_cv, [] { return false; }) ==
          tessel::async::WaitStatus::Cancelled) {
        return;
      }
    }
    const FakeToken& token = script.tokens[i];
    engine::GenerationToken item;
    item.text = token.text;
    item.logprob = token.logprob;
    item.token_id = token.id;
    item.is_thinking = token.is_thinking;
    const SendStatus sent = sender.send(engine::GenerationItem(std::move(item)), Wait::forever().or_cancelled(closing_));
    if (sent == SendStatus::Closed) {
      count(dropped_);
      return;
    }
    // The generator is shutting down; such a stream counts as neither dropped nor finished.
    if (sent != SendStatus::Sent) return;
  }
  engine::GenerationToken final_token;
  final_token.finish_reason = cut ? "length" : script.finish_reason;
  // The final item repeats the id of the last token sent, or 0 when there was none.
  final_token.token_id = n > 0 ? script.tokens[n - 1].id : 0;
  final_token.is_final = true;
  const SendStatus sent = sender.send(engine::GenerationItem(std::move(final_token)), Wait::forever().or_cancelled(closing_));
  admission.reset();
  count(sent == SendStatus::Closed ? dropped_ : finished_);
}

std::optional<tessel::models::PromptCacheStats> FakeGenerator::cache_stats() const {
  std::lock_guard lock(mutex_);
  return cache_stats_;
}
uint64_t FakeGenerator::kv_cache_bytes() const {
  std::lock_guard lock(mutex_);
  return kv_cache_bytes_;
}
std::optional<tessel::models::arch::LoadPhases> FakeGenerator::load_phases() const {
  std::lock_guard lock(mutex_);
  return load_phases_;
}
common::Result<uint64_t, std::string> FakeGenerator::image_prompt_tokens(
    const engine::GenerationRequest& request) const {
  std::lock_guard lock(mutex_);
  // Tested before the refusal, so a request without images succeeds even when one is set.
  // Otherwise 3 images at 100 tokens each give 300.
  if (request.images.empty()) return uint64_t{0};
  if (image_refusal_) return common::fail(*image_refusal_);
  return request.images.size() * tokens_per_image_;
}

void FakeGenerator::set_image_tokens(uint64_t per_image, std::optional<std::string> refusal) {
  std::lock_guard lock(mutex_);
  tokens_per_image_ = per_image;
  image_refusal_ = std::move(refusal);
}

size_t FakeGenerator::effective_max_ctx() const {
  std::lock_guard lock(mutex_);
  return effective_max_ctx_;
}

void FakeGenerator::set_script(FakeScript script) {
  std::lock_guard lock(mutex_);
  script_ = std::move(script);
}
void FakeGenerator::queue_scripts(std::vector<FakeScript> scripts) {
  std::lock_guard lock(mutex_);
  for (auto& script : scripts) queued_.push_back(std::move(script));
}
void FakeGenerator::set_cache_stats(std::optional<tessel::models::PromptCacheStats> stats) {
  std::lock_guard lock(mutex_);
  cache_stats_ = stats;
}
void FakeGenerator::set_kv_cache_bytes(uint64_t bytes) {
  std::lock_guard lock(mutex_);
  kv_cache_bytes_ = bytes;
}
void FakeGenerator::set_load_phases(std::optional<tessel::models::arch::LoadPhases> phases) {
  std::lock_guard lock(mutex_);
  load_phases_ = phases;
}
void FakeGenerator::set_effective_max_ctx(size_t tokens) {
  std::lock_guard lock(mutex_);
  effective_max_ctx_ = tokens;
}

size_t FakeGenerator::generate_calls() const {
  std::lock_guard lock(mutex_);
  return requests_.size();
}

// The pointers lead into this generator's own records and must not outlive it.
std::vector<const engine::GenerationRequest*> FakeGenerator::requests() const {
  std::lock_guard lock(mutex_);
  std::vector<const engine::GenerationRequest*> out;
  for (const auto& r : requests_) out.push_back(&r);
  return out;
}

size_t FakeGenerator::dropped_streams() const {
  std::lock_guard lock(mutex_);
  return dropped_;
}
size_t FakeGenerator::finished_streams() const {
  std::lock_guard lock(mutex_);
  return finished_;
}
// Waits for a total since construction, not for new drops, and returns at once if it is already
// reached. False means the timeout passed first.
bool FakeGenerator::wait_for_dropped_streams(size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return dropped_ >= count; });
}
bool FakeGenerator::wait_for_finished_streams(size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return finished_ >= count; });
}

// Shared by the factory object and the functions it hands out, so a function may outlive the
// object, and later setter calls still reach it.
struct FakeGeneratorFactory::State {
  std::mutex mutex;
  std::condition_variable changed;
  FakeScript script;
  size_t effective_max_ctx = 4096;
  std::function<tessel::Error()> failure;
  bool held = false;
  size_t waiting = 0;
  std::map<std::string, size_t> loads;
  std::map<std::string, std::shared_ptr<FakeGenerator>> generators;
};

FakeGeneratorFactory::FakeGeneratorFactory() : state_(std::make_shared<State>()) {}

engine::GeneratorFactory FakeGeneratorFactory::factory() const {
  return [state = state_](const std::filesystem::path&,
                          const std::string& model_id) -> tessel::Result<std::shared_ptr<engine::Generator>> {
    std::unique_lock lock(state->mutex);
    // Counted before the hold and the failure check, so held and failed loads are included in
    // loads().
    ++state->loads[model_id];
    ++state->waiting;
    // Wakes wait_for_held_loads, which watches the waiting count.
    state->changed.notify_all();
    state->changed.wait(lock, [&] { return !state->held; });
    --state->waiting;
    // Read after the hold, so a test can hold a load, set a failure and then release it. The
    // callback runs under the lock and must not call back into the factory.
    if (state->failure) return ::common::fail(state->failure());
    auto generator = std::make_shared<FakeGenerator>(model_id, state->script);
    generator->set_effective_max_ctx(state->effective_max_ctx);
    // A second load of the same id replaces the entry; the earlier generator lives on with whoever
    // still holds it.
    state->generators[model_id] = generator;
    return std::shared_ptr<engine::Generator>(generator);
  };
}

void FakeGeneratorFactory::set_script(FakeScript script) {
  std::lock_guard lock(state_->mutex);
  state_->script = std::move(script);
}
void FakeGeneratorFactory::set_effective_max_ctx(size_t tokens) {
  std::lock_guard lock(state_->mutex);
  state_->effective_max_ctx = tokens;
}
void FakeGeneratorFactory::fail_loads(std::function<tessel::Error()> error) {
  std::lock_guard lock(state_->mutex);
  state_->failure = std::move(error);
}
// Wraps the message in a function so that each failing load gets a fresh error.
void FakeGeneratorFactory::fail_loads(std::string message) {
  fail_loads([message = std::move(message)] { return tessel::Error::other(message); });
}
// An empty function tests as false, which turns the failure off. The explicit type picks this
// overload over the string one.
void FakeGeneratorFactory::succeed_loads() { fail_loads(std::function<tessel::Error()>()); }
void FakeGeneratorFactory::hold_loads() {
  std::lock_guard lock(state_->mutex);
  state_->held = true;
}
void FakeGeneratorFactory::release_loads() {
  std::lock_guard lock(state_->mutex);
  state_->held = false;
  state_->changed.notify_all();
}
bool FakeGeneratorFactory::wait_for_held_loads(size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mutex);
  return state_->changed.wait_for(lock, timeout, [&] { return state_->held && state_->waiting >= count; });
}

size_t FakeGeneratorFactory::loads() const {
  std::lock_guard lock(state_->mutex);
  size_t total = 0;
  for (const auto& [id, n] : state_->loads) total += n;
  return total;
}
size_t FakeGeneratorFactory::loads_of(const std::string& model_id) const {
  std::lock_guard lock(state_->mutex);
  const auto it = state_->loads.find(model_id);
  return it == state_->loads.end() ? 0 : it->second;
}
std::shared_ptr<FakeGenerator> FakeGeneratorFactory::generator(const std::string& model_id) const {
  std::lock_guard lock(state_->mutex);
  const auto it = state_->generators.find(model_id);
  return it == state_->generators.end() ? nullptr : it->second;
}

}  // namespace testkit
