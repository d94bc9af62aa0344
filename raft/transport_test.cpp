/*
 * Checks the transport pieces without a network: which messages a sink passes on, which group a
 * registry hands them to, how a snapshot fetch fails, and how the size limit follows its
 * environment variable. A recording delivery stands in for the peer side, and real mailboxes show
 * what arrived.
 */
#include "raft/transport.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

#include "common/temp_dir.h"
#include "raft/testutil/driver_dir_staging.h"
#include "raft/testutil/driver_print.h"

namespace kelvarin::raft {
namespace {

// Records what reaches it.
class RecordingDelivery final : public PeerDelivery {
 public:
  // Keeps the address, the group and the destination, the three things the sink chooses or
  // forwards; the sender's inbox is ignored, so no delivery is ever reported as failed.
  void deliver(const std::string& addr, uint32_t group, core::Message m, const Inbox&) override {
    sent.push_back({addr, group, m.to});
  }
  struct Sent {
    std::string addr;
    uint32_t group;
    uint64_t to;
  };
  std::vector<Sent> sent;
};

core::Message to_node(uint64_t to) {
  core::Message m;
  m.type = core::MessageType::Heartbeat;
  m.from = 1;
  m.to = to;
  return m;
}

TEST(PeerMessageSink, DropsMessagesToItselfAndToNodesWithoutAnAddress) {
  auto peers = std::make_shared<PeerDirectory>(
      std::map<uint64_t, std::string>{{1, "self:1"}, {2, "peer:2"}});
  auto delivery = std::make_shared<RecordingDelivery>();
  auto [inbox, rx] = mailbox();
  PeerMessageSink sink(1, 7, peers, delivery, inbox);
  // Node 1 has an address in the directory, so its message is dropped by the check for the sink's
  // own id and not by a failed lookup. Node 3 fails the lookup. Node 2 comes last, and its being
  // the single record shows that the earlier drops left the sink working.
  sink.send(to_node(1));
  sink.send(to_node(3));
  sink.send(to_node(2));
  ASSERT_EQ(delivery->sent.size(), 1u);
  EXPECT_EQ(delivery->sent[0].addr, "peer:2");
  EXPECT_EQ(delivery->sent[0].group, 7u);
  EXPECT_EQ(delivery->sent[0].to, 2u);

  // A node without a network transport drops everything.
  PeerMessageSink alone(1, 7, peers, nullptr, inbox);
  alone.send(to_node(2));
  EXPECT_EQ(delivery->sent.size(), 1u);
}

TEST(InboxRegistry, DeliversToRegisteredGroupsOnly) {
  InboxRegistry reg;
  auto [inbox, rx] = mailbox();
  EXPECT_TRUE(reg.insert(4, inbox));
  // A second group under a registered id is refused; the first keeps its messages.
  auto [other, other_rx] = mailbox();
  EXPECT_FALSE(reg.insert(4, other));
  EXPECT_TRUE(reg.deliver(4, to_node(1)));
  // An empty second mailbox proves that the refused `insert` did not replace the first one.
  EXPECT_FALSE(other_rx.try_recv());
  EXPECT_FALSE(reg.deliver(5, to_node(1)));
  auto got = rx.try_recv();
  ASSERT_TRUE(got);
  // A mailbox message is a variant; the assertion below stops the test before a null pointer is
  // read when another kind arrives.
  auto* step = std::get_if<DriverMsg::Step>(&got->v);
  ASSERT_NE(step, nullptr);
  EXPECT_EQ(step->msg->to, 1u);
  reg.remove(4);
  EXPECT_FALSE(reg.deliver(4, to_node(1)));
  EXPECT_FALSE(reg.get(4));
  // Removal frees the id, so the mailbox refused earlier is now accepted.
  EXPECT_TRUE(reg.insert(4, other));
}

TEST(PeerSnapshotFetcher, FailsForAServingNodeWithoutAnAddress) {
  common::TempDir dir("fetch");
  auto staging = std::make_shared<testutil::DirStaging>(dir.path());
  // Node 2 has an address so that its fetch gets past the lookup and fails on the null source
  // instead.
  auto peers = std::make_shared<PeerDirectory>(std::map<uint64_t, std::string>{{2, "peer:2"}});
  StagedImage d;
  d.id = "1-5-2";
  PeerSnapshotFetcher f(peers, staging, nullptr);
  auto unknown = f.fetch(d, 9);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), "no address for snapshot-serving node 9");
  auto no_transport = f.fetch(d, 2);
  ASSERT_FALSE(no_transport);
  EXPECT_EQ(no_transport.error(),
            "no snapshot transport configured: cannot fetch 1-5-2 from node 2");
  NoSnapshotFetcher none;
  EXPECT_EQ(none.fetch(d, 4).error(),
            "no snapshot transport configured: cannot fetch 1-5-2 from node 4");
}

TEST(MaxRaftMessageBytes, FromTheEnvironment) {
  // The last two rows sit on either side of the overflow bound: 2^44 - 1 is still multiplied, 2^44
  // becomes the largest u64. "-3" must fall back to the default, not wrap to a huge limit.
  const std::pair<std::optional<std::string>, uint64_t> cases[] = {
      {std::nullopt, 16u << 20},
      {"0", 16u << 20},
      {"junk", 16u << 20},
      {"-3", 16u << 20},
      {"4", 4u << 20},
      {"+32", 32u << 20},
      {std::to_string((uint64_t{1} << 44) - 1), ((uint64_t{1} << 44) - 1) << 20},
      {std::to_string(uint64_t{1} << 44), std::numeric_limits<uint64_t>::max()},
  };
  // The limit is computed anew on each call, so one process can go through all the values.
  // `EXPECT_EQ` does not leave the loop on a mismatch, so the variable is still unset afterwards.
  for (const auto& [value, bytes] : cases) {
    if (value) {
      ::setenv("KELVARIN_RAFT_MAX_MSG_MB", value->c_str(), 1);
    } else {
      ::unsetenv("KELVARIN_RAFT_MAX_MSG_MB");
    }
    EXPECT_EQ(max_raft_message_bytes(), bytes) << (value ? *value : "<unset>");
  }
  ::unsetenv("KELVARIN_RAFT_MAX_MSG_MB");
}

}  // namespace
}  // namespace kelvarin::raft
