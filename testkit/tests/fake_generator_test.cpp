#include "testkit/fake_generator.h"

#include <gtest/gtest.h>

#include <thread>

namespace testkit {
namespace {

using engine::GenerationItem;
using engine::GenerationRequest;
using engine::GenerationToken;

GenerationRequest request(uint32_t max_tokens = 100) {
  GenerationRequest r;
  r.model_id = "m";
  r.prompt_ids = {1, 2};
  r.max_tokens = max_tokens;
  return r;
}

struct Items {
  std::vector<GenerationToken> tokens;
  std::optional<std::string> error;
};

Items read_all(engine::TokenStream& stream) {
  Items out;
  // An empty value ends the loop, whether the stream closed or ten seconds passed without an item.
  // A stalled stream therefore shows up as a wrong token count in the caller instead of a hang.
  while (auto item = stream.receive(tessel::async::Wait::after(std::chrono::seconds(10))).value) {
    if (auto* token = std::get_if<GenerationToken>(&*item)) {
      out.tokens.push_back(std::move(*token));
    } else {
      out.error = std::get<tessel::Error>(*item).display();
    }
  }
  return out;
}

TEST(FakeGenerator, PlaysItsScriptThenAFinalToken) {
  FakeScript script = FakeScript::of_pieces({"Hel", "lo"});
  // The thinking token goes in front of the two pieces, so three scripted tokens plus the closing
  // one make the four expected below.
  script.tokens.insert(script.tokens.begin(), FakeToken{"hmm", true, 7, engine::ChatLogprobContent{"hmm", -0.5f, {}, {}}});
  FakeGenerator generator("m", script);
  auto stream = generator.generate(request());
  const auto got = read_all(stream);
  ASSERT_EQ(got.tokens.size(), 4u);
  EXPECT_TRUE(got.tokens[0].is_thinking);
  EXPECT_EQ(got.tokens[0].logprob->logprob, -0.5f);
  EXPECT_EQ(got.tokens[1].text + got.tokens[2].text, "Hello");
  EXPECT_TRUE(got.tokens[3].is_final);
  EXPECT_EQ(got.tokens[3].finish_reason, "stop");
  EXPECT_EQ(got.tokens[3].token_id, 2u);
  EXPECT_TRUE(generator.wait_for_finished_streams(1));
  EXPECT_EQ(generator.generate_calls(), 1u);
  EXPECT_EQ(generator.requests()[0]->prompt_ids, (std::vector<uint32_t>{1, 2}));
}

TEST(FakeGenerator, MaxTokensCutsTheScriptWithLength) {
  FakeGenerator generator("m", FakeScript::of_pieces({"a", "b", "c"}));
  // With a limit of 2, "a" and "b" are played and "c" is cut; the third item is the final token
  // carrying the reason.
  auto stream = generator.generate(request(2));
  const auto got = read_all(stream);
  ASSERT_EQ(got.tokens.size(), 3u);
  EXPECT_EQ(got.tokens[2].finish_reason, "length");
}

TEST(FakeGenerator, AnErrorAtAPositionEndsTheStream) {
  FakeScript script = FakeScript::of_pieces({"a", "b", "c"});
  // Position 1 is zero-based: "a" arrives, then the error takes the place of "b" and no final
  // token follows.
  script.error_at = 1;
  FakeGenerator generator("m", script);
  auto stream = generator.generate(request());
  const auto got = read_all(stream);
  EXPECT_EQ(got.tokens.size(), 1u);
  EXPECT_EQ(got.error, "other: fake generation failed");
}

TEST(FakeGenerator, NoticesAReaderThatWentAwayAndHoldsThePermitUntilThen) {
  // Fifty pieces at 1 ms each keep the script running well past the first token, so the reader
  // leaves in the middle of it.
  FakeScript script = FakeScript::of_pieces(std::vector<std::string>(50, "x"));
  script.per_token_delay = std::chrono::milliseconds(1);
  FakeGenerator generator("m", script);
  tessel::async::Semaphore queue(1);
  auto pending = std::make_shared<std::atomic<uint64_t>>(0);
  auto r = request();
  // The request owns the queue's single permit from here, and moving the request into generate
  // passes that ownership on.
  r.admission = std::move(engine::admit_request(queue, pending, 0).value().admission);
  {
    auto stream = generator.generate(std::move(r));
    ASSERT_TRUE(stream.receive().value.has_value());
    EXPECT_EQ(queue.available(), 0u);
  }
  EXPECT_TRUE(generator.wait_for_dropped_streams(1));
  // The permit may come back slightly after the drop is counted, so this polls for up to 100 * 5
  // ms instead of checking once.
  for (int i = 0; i < 100 && queue.available() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(queue.available(), 1u);
}

TEST(FakeGenerator, ReportsTheFiguresATestSets) {
  FakeGenerator generator;
  EXPECT_FALSE(generator.cache_stats());
  generator.set_cache_stats(tessel::models::PromptCacheStats{1, 2, 0, 3, 0, 0, 0, 0});
  generator.set_kv_cache_bytes(77);
  generator.set_effective_max_ctx(1234);
  EXPECT_EQ(generator.cache_stats()->misses, 2u);
  EXPECT_EQ(generator.kv_cache_bytes(), 77u);
  EXPECT_EQ(generator.effective_max_ctx(), 1234u);
}

TEST(FakeGeneratorFactory, CountsFailsAndHoldsLoads) {
  FakeGeneratorFactory fakes;
  fakes.set_script(FakeScript::of_pieces({"hi"}));
  const auto factory = fakes.factory();
  auto loaded = factory("/models/a", "a");
  ASSERT_TRUE(loaded.ok());
  EXPECT_EQ(fakes.generator("a").get(), loaded.value().get());
  EXPECT_EQ(fakes.loads_of("a"), 1u);

  fakes.fail_loads("out of memory");
  auto failed = factory("/models/b", "b");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().display(), "other: out of memory");
  // Without this the failure setting would still apply to the load of "c".
  fakes.succeed_loads();

  fakes.hold_loads();
  std::thread loader([&] { EXPECT_TRUE(factory("/models/c", "c").ok()); });
  // Waiting until the loader is held inside the factory makes the null check below deterministic.
  // The release must come before join, or the thread would never finish.
  EXPECT_TRUE(fakes.wait_for_held_loads(1));
  EXPECT_EQ(fakes.generator("c"), nullptr);
  fakes.release_loads();
  loader.join();
  EXPECT_NE(fakes.generator("c"), nullptr);
  // The failed load of "b" counts too: a, b and c make three.
  EXPECT_EQ(fakes.loads(), 3u);
}

}  // namespace
}  // namespace testkit
