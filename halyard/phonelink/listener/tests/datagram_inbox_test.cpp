/*
 * Checks the queue's contract: push() returns true when the caller has to schedule a drain, counts
 * whatever exceeds the datagram or the byte limit as dropped, and takeAll() empties the queue and
 * arms that signal again.
 */
#include "halyard/phonelink/listener/datagram_inbox.h"

#include <gtest/gtest.h>

namespace halyard {
namespace {

const PeerEndpoint kSender{"192.0.2.9", 4000};

TEST(DatagramInbox, AskForOneDrainPerBatchAndDropsWhatDoesNotFit) {
  DatagramInbox inbox(3, 100);
  EXPECT_TRUE(inbox.push("a", kSender)) << "the first of a batch asks for a drain";
  EXPECT_FALSE(inbox.push("b", kSender));
  EXPECT_FALSE(inbox.push("c", kSender));
  EXPECT_FALSE(inbox.push("d", kSender)) << "over the count";
  EXPECT_EQ(inbox.dropped(), 1u);
  auto batch = inbox.takeAll();
  ASSERT_EQ(batch.size(), 3u);
  EXPECT_EQ(batch[0].bytes, "a");
  EXPECT_EQ(batch[2].bytes, "c");
  EXPECT_EQ(batch[0].sender, kSender);
  EXPECT_TRUE(inbox.takeAll().empty());

  // A second 60 bytes would make 120 against the limit of 100, though two of three places are
  // free.
  EXPECT_TRUE(inbox.push(std::string(60, 'x'), kSender));
  EXPECT_FALSE(inbox.push(std::string(60, 'y'), kSender)) << "over the bytes";
  EXPECT_EQ(inbox.dropped(), 2u);
  EXPECT_EQ(inbox.takeAll().size(), 1u);
  EXPECT_TRUE(inbox.push(std::string(60, 'z'), kSender)) << "taking frees the bytes";
}

}  // namespace
}  // namespace halyard
