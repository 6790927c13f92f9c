/*
 * Exercises the session cache through touch, whose result tells a held session from a new one, and
 * through its size, capacity and eviction log. Since touch also inserts, each check changes the
 * cache, and the order of the expectations matters.
 */
#include "tessel/server/session_cache/session_cache.h"

#include <gtest/gtest.h>

#include "common/log.h"

namespace tessel::server {
namespace {

// The session comes first here, while SessionKey holds the model first, so the arguments are
// swapped on the way in.
SessionKey key(std::string session, std::string model = "m") { return {std::move(model), std::move(session)}; }

TEST(SessionCache, FullCacheEvictsTheLeastRecentlyUsedSession) {
  SessionCache cache(64, 64);
  for (int i = 0; i < 64; ++i) EXPECT_FALSE(cache.touch(key("s" + std::to_string(i))));
  EXPECT_TRUE(cache.touch(key("s0")));  // s0 is now the most recent; s1 the oldest
  EXPECT_EQ(cache.size(), 64u);

  // Capturing starts after the cache is filled, just before the one touch that must evict.
  common::LogCapture logs;
  EXPECT_FALSE(cache.touch(key("new")));
  EXPECT_EQ(cache.size(), 64u);
  const auto evicted = logs.find("SessionCache: evicted oldest session (LRU)");
  ASSERT_EQ(evicted.size(), 1u);
  EXPECT_EQ(*evicted[0].field("evicted_session"), "s1");
  EXPECT_TRUE(cache.touch(key("s0")));
  // This has to come last: asking about s1 inserts it again and pushes out another session.
  EXPECT_FALSE(cache.touch(key("s1"))) << "s1 was evicted";
}

TEST(SessionCache, TouchingAHeldSessionNeverEvicts) {
  SessionCache cache(2, 64);
  cache.touch(key("a"));
  cache.touch(key("b"));
  common::LogCapture logs;
  EXPECT_TRUE(cache.touch(key("a")));
  EXPECT_TRUE(cache.touch(key("b")));
  EXPECT_TRUE(logs.find("evicted").empty());
}

TEST(SessionCache, ZeroCapacityHoldsOnlyTheLatestSession) {
  SessionCache cache(0, 4);
  EXPECT_FALSE(cache.touch(key("a")));
  EXPECT_EQ(cache.size(), 1u);
  // Size stays 1 because "a" is evicted before "b" goes in.
  EXPECT_FALSE(cache.touch(key("b")));
  EXPECT_EQ(cache.size(), 1u);
  EXPECT_TRUE(cache.touch(key("b")));
}

TEST(SessionCache, OneSessionIdUnderTwoModelsIsTwoSessions) {
  SessionCache cache(8, 8);
  EXPECT_FALSE(cache.touch(key("s", "m1")));
  EXPECT_FALSE(cache.touch(key("s", "m2")));
  EXPECT_EQ(cache.size(), 2u);
}

// The server's prompt cache keeps its slot count; sessions beyond it would be promised a
// slot the store does not have.
TEST(SessionCache, SessionsStayWithinThePromptCacheSlots) {
  SessionCache cache(64, 4);
  EXPECT_EQ(cache.capacity(), 4u);
  // The smaller limit wins, min(64, 4) = 4, so the last six of these ten touches each evict a
  // session.
  for (int i = 0; i < 10; ++i) cache.touch(key("s" + std::to_string(i)));
  EXPECT_EQ(cache.size(), 4u);
}

TEST(SessionCache, SessionIdsAreVisibleAsciiAndTabs) {
  EXPECT_TRUE(is_session_id(""));
  EXPECT_TRUE(is_session_id("conv-42\tx ~"));
  EXPECT_FALSE(is_session_id("a\nb"));
  EXPECT_FALSE(is_session_id("caf\xC3\xA9"));
  // The length is given because a plain literal would end at the zero byte and leave just "a",
  // which is accepted.
  EXPECT_FALSE(is_session_id(std::string("a\0b", 3)));
}

TEST(SessionCache, RemovingAModelForgetsOnlyItsSessions) {
  SessionCache cache(8, 8);
  cache.touch(key("a", "m"));
  cache.touch(key("b", "m"));
  cache.touch(key("a", "other"));
  EXPECT_EQ(cache.remove_model("m"), 2u);
  // A second removal finds nothing and returns 0, so repeating it is harmless.
  EXPECT_EQ(cache.remove_model("m"), 0u);
  EXPECT_TRUE(cache.touch(key("a", "other")));
  EXPECT_FALSE(cache.touch(key("a", "m")));
}

}  // namespace
}  // namespace tessel::server
