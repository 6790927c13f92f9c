// Both ends of a punched stream over real loopback sockets, through a relay that drops,
// duplicates and reorders datagrams in both directions.

#include <gtest/gtest.h>

#include <mutex>
#include <random>

#include "punched_pair.h"
#include "testkit/udp_relay.h"
#include "transport_fixture.h"

namespace halyard {
namespace {

using punch_test::StreamEnd;
using punch_test::TestListener;
using punch_test::TestPhone;

// The standard fixes the mt19937 sequence, so the same length and seed give the same bytes on
// every run; each character keeps the low eight bits of one draw.
std::string bytesOf(size_t length, uint32_t seed) {
  std::mt19937 random(seed);
  std::string out(length, '\0');
  for (auto& c : out) c = static_cast<char>(random());
  return out;
}

TEST(PunchedStream, CarriesAQuarterMegabyteEachWayIntactThroughALossyPath) {
  constexpr size_t kSize = 256 * 1024;
  // Different seeds keep the two payloads apart, so an end handed its own bytes back would fail
  // the comparison.
  const std::string fromMac = bytesOf(kSize, 1);
  const std::string fromPhone = bytesOf(kSize, 2);
  SystemClock clock;
  TestListener mac(punch_test::testKey(), clock);
  StreamEnd macEnd;
  std::mutex streamsMutex;
  std::vector<std::shared_ptr<PunchTransport>> macStreams;
  mac.onStream = [&](std::shared_ptr<PunchTransport> stream) {
    // The stream has already started, so its handlers may be set only here, on the listener's main
    // thread.
    macEnd.attach(*stream);
    stream->send(fromMac);
    // The test thread reads the vector later, hence the lock.
    std::lock_guard lock(streamsMutex);
    macStreams.push_back(std::move(stream));
  };
  testkit::UdpRelay relay(mac.port(), {.drop = 0.05, .duplicate = 0.03, .reorder = 0.05, .seed = 63});
  StreamEnd phoneEnd;
  // The phone dials the relay's port, not the listener's, so its opens cross the lossy path too.
  TestPhone phone(punch_test::testKey(), clock, {"127.0.0.1", relay.port()}, 0xfeed, &phoneEnd);
  // stream() blocks until an open has been answered, and throws after 60 seconds.
  phone.stream().send(fromPhone);

  ASSERT_TRUE(macEnd.waitForBytes(kSize));
  ASSERT_TRUE(phoneEnd.waitForBytes(kSize));
  // Comparing inside EXPECT_TRUE keeps a mismatch from printing both quarter-megabyte strings.
  EXPECT_TRUE(macEnd.received() == fromPhone);
  EXPECT_TRUE(phoneEnd.received() == fromMac);
  const auto counts = relay.counts();
  // Without these counts the test could pass on a path that disturbed nothing.
  EXPECT_GT(counts.dropped, 0u);
  EXPECT_GT(counts.duplicated, 0u);
  EXPECT_GT(counts.reordered, 0u);
  {
    std::lock_guard lock(streamsMutex);
    EXPECT_EQ(macStreams.size(), 1u) << "repeated opens make one stream";
  }

  // The fin goes out once; the relay now delivers it twice and loses nothing.
  relay.setSchedule({.duplicate = 1.0, .seed = 64});
  phone.stream().close();
  ASSERT_TRUE(macEnd.waitForClose());
  // Exactly one entry, without a reason, although the fin arrives twice.
  EXPECT_EQ(macEnd.closes(), (std::vector<std::optional<std::string>>{std::nullopt}));
  EXPECT_TRUE(phoneEnd.closes().empty()) << "the side that closes hears nothing";
  EXPECT_EQ(mac.teardowns(), 1u);
  EXPECT_EQ(mac.rejected(), 0u);
}

}  // namespace
}  // namespace halyard
