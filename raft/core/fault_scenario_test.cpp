// Situations that once broke the consensus core, each played out step by step: a leader that
// removes or demotes itself, a snapshot arriving under queued membership changes, a new term used
// before it is durable, membership changes a node holds without knowing they committed or has not
// applied, and reads, pre-votes and transfers under message loss.
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <map>
#include <string>

#include "raft/core/codec.h"
#include "raft/core/raft.h"
#include "raft/core/raw_node.h"
#include "raft/core/testutil/cluster.h"

namespace kelvarin::raft::core {
namespace {

using testutil::Cluster;

ConfChangeV2 change(std::vector<ConfChangeSingle> changes) {
  ConfChangeV2 cc;
  cc.changes = std::move(changes);
  return cc;
}

// A message as `from` would send it to `to` in `term`; the test fills in the rest.
Message sent(MessageType type, uint64_t from, uint64_t to, uint64_t term) {
  Message m;
  m.type = type;
  m.from = from;
  m.to = to;
  m.term = term;
  return m;
}

// The leader's next entry reaches `follower`, which holds and applies the whole log again.
void expect_follows_again(Cluster& c, uint64_t leader, uint64_t follower) {
  ASSERT_TRUE(c.node(leader).propose("", "b"));
  c.stabilize();
  EXPECT_EQ(c.node(follower).last_index(), c.node(leader).last_index());
  EXPECT_EQ(c.node(follower).committed(), c.node(leader).committed());
  ASSERT_FALSE(c[follower].applied.empty());
  EXPECT_EQ(c[follower].applied.back().second, "b");
}

// Node 2 of a three-node group led by 1, holding one entry, is stepped with the message `forge`
// builds from its last index and the leader's term: it must change neither its log nor its commit
// index, and must take the leader's next entry as before.
void expect_forged_message_dropped(
    const std::function<Message(uint64_t last, uint64_t term)>& forge) {
  Cluster c({1, 2, 3});
  c.elect(1);
  ASSERT_TRUE(c.node(1).propose("", "a"));
  c.stabilize();
  const uint64_t last = c.node(2).last_index();
  const uint64_t committed = c.node(2).committed();
  ASSERT_TRUE(c.node(2).step(forge(last, c.node(1).term())).has_value());
  c.queue().clear();
  EXPECT_EQ(c.node(2).last_index(), last);
  EXPECT_EQ(c.node(2).committed(), committed);
  expect_follows_again(c, 1, 2);
}

// Ticks every node until one of `voters` leads, or gives up.
std::optional<uint64_t> tick_until_leader(Cluster& c, const std::vector<uint64_t>& voters,
                                          int rounds = 200) {
  for (int t = 0; t < rounds; ++t) {
    for (auto id : c.ids()) c.tick(id);
    c.stabilize();
    for (auto id : voters) {
      if (c.node(id).role() == StateRole::Leader) return id;
    }
  }
  return std::nullopt;
}

// A two-voter group {0, 2}: leader 0 proposes removing or demoting itself, then a normal entry.
// Node 2 acknowledges the change, so 0 commits and applies it and steps down, but nothing 0 sends
// to 2 afterwards arrives: node 2 still runs the old membership, needs 0's vote, and 0's log is
// longer. The group must still elect node 2 once the network heals.
TEST(FaultScenario, LeaderThatRemovesItselfLeavesALiveGroup) {
  struct Case {
    const char* name;
    ConfChangeType type;
  };
  for (const Case& tc : {Case{"demoted to learner", ConfChangeType::AddLearnerNode},
                         Case{"removed", ConfChangeType::RemoveNode}}) {
    SCOPED_TRACE(tc.name);
    Cluster c({0, 2});
    c.elect(0);
    ASSERT_TRUE(c.node(0).propose("", "a"));
    c.stabilize();
    ASSERT_TRUE(c.node(0).propose_conf_change(change({{tc.type, 0}})));
    uint64_t change_index = c.node(0).last_index();
    c.deliver_once();  // node 2 stores the change; its acknowledgement is on its way
    ASSERT_TRUE(c.node(0).propose("", "after"));
    c.cut(0, 2);
    c.stabilize();
    ASSERT_GE(c.node(0).committed(), change_index);
    ASSERT_NE(c.node(0).role(), StateRole::Leader);
    ASSERT_LT(c.node(2).committed(), change_index);
    ASSERT_LT(c.node(2).last_index(), c.node(0).last_index());

    c.heal();
    auto leader = tick_until_leader(c, {2});
    ASSERT_EQ(leader, std::optional<uint64_t>(2));
    EXPECT_EQ(c.node(2).conf_state().voters, (std::vector<uint64_t>{2}));
    ASSERT_TRUE(c.node(2).propose("", "b"));
    c.stabilize();
    EXPECT_EQ(c[2].applied.back().second, "b");
  }
}

// The same shape through a joint configuration in which the leader is only in the outgoing half:
// {0, 1} becomes {1, 2}; the leader 0 applies the leave, steps down, and nothing it sends after
// that arrives. Both remaining voters still need 0's vote in the outgoing half.
TEST(FaultScenario, LeaderOnlyInTheOutgoingHalfLeavesALiveGroup) {
  Cluster c({0, 1});
  c.add_node(2, ConfState{{0, 1}, {}, {}, {}, false});
  c.elect(0);
  ConfChangeV2 enter = change({{ConfChangeType::AddNode, 2}, {ConfChangeType::RemoveNode, 0}});
  enter.transition = ConfChangeTransition::JointExplicit;
  ASSERT_TRUE(c.node(0).propose_conf_change(enter));
  c.stabilize();
  c.tick(0, 2);  // a heartbeat round brings the new voter up to date
  c.stabilize();
  ConfState joint = c.node(2).conf_state();
  ASSERT_EQ(joint, (ConfState{{1, 2}, {}, {0, 1}, {}, false}))
      << joint.voters.size() << " " << joint.voters_outgoing.size() << " " << joint.learners.size();
  ASSERT_TRUE(c.node(0).propose_conf_change(ConfChangeV2{}));  // leave the joint configuration
  uint64_t leave_index = c.node(0).last_index();
  c.deliver_once();  // the followers store the leave; their acknowledgements are on their way
  ASSERT_TRUE(c.node(0).propose("", "after"));
  c.cut(0, 1);
  c.cut(0, 2);
  c.stabilize();
  ASSERT_GE(c.node(0).committed(), leave_index);
  ASSERT_NE(c.node(0).role(), StateRole::Leader);
  for (auto id : {1, 2}) ASSERT_LT(c.node(id).committed(), leave_index) << id;

  c.heal();
  auto leader = tick_until_leader(c, {1, 2});
  ASSERT_TRUE(leader.has_value());
  ASSERT_TRUE(c.node(*leader).propose("", "b"));
  c.stabilize();
  for (auto id : {1, 2}) {
    EXPECT_EQ(c[id].applied.back().second, "b") << id;
    EXPECT_EQ(c.node(id).conf_state(), (ConfState{{1, 2}, {}, {}, {}, false})) << id;
  }
}

// Node 2 has been handed a committed membership change (adding learner 4) that its host has not
// applied yet when a snapshot of a later membership ({1, 2, 4}: 4 promoted, 3 removed) arrives.
// Whatever the core does, the membership it ends with once the host has applied everything handed
// out must be one that the group actually went through, never the change stacked on the snapshot.
TEST(FaultScenario, SnapshotUnderAQueuedMembershipChange) {
  auto storage = std::make_shared<MemStorage>(ConfState{{1, 2, 3}, {}, {}, {}, false});
  storage->set_hard_state(HardState{1, std::nullopt, 0});
  auto node = std::move(RawNode::create(testutil::test_config(2), storage).value());

  ConfChangeV2 add_learner = change({{ConfChangeType::AddLearnerNode, 4}});
  Message app;
  app.type = MessageType::Append;
  app.from = 1;
  app.to = 2;
  app.term = 1;
  app.entries = {Entry{EntryType::Normal, 1, 1, "a", ""},
                 Entry{EntryType::ConfChangeV2, 1, 2, encode_conf_change_v2(add_learner), ""}};
  app.commit = 2;
  ASSERT_TRUE(node->step(app));
  Ready rd = node->ready();
  ASSERT_TRUE(storage->append(rd.entries));
  storage->set_hard_state(*rd.hard_state);
  LightReady lr = node->advance(rd);
  std::vector<Entry> queued = lr.committed_entries;
  ASSERT_EQ(queued.size(), 2u);  // handed out, not applied yet

  const ConfState later{{1, 2, 4}, {}, {}, {}, false};
  Message snap;
  snap.type = MessageType::Snapshot;
  snap.from = 1;
  snap.to = 2;
  snap.term = 1;
  snap.snapshot = Snapshot{"image", SnapshotMetadata{later, 5, 1}};
  // The host's side of things: what it last installed or applied.
  ConfState host_conf{{1, 2, 3}, {}, {}, {}, false};
  auto host_cycle = [&](const Message& m) {
    ASSERT_TRUE(node->step(m));
    while (node->has_ready()) {
      Ready r = node->ready();
      if (r.snapshot) {
        ASSERT_TRUE(storage->apply_snapshot(*r.snapshot));
        host_conf = r.snapshot->metadata.conf_state;
      }
      if (!r.entries.empty()) {
        ASSERT_TRUE(storage->append(r.entries));
      }
      if (r.hard_state) storage->set_hard_state(*r.hard_state);
      node->advance(r);
    }
  };
  host_cycle(snap);
  // The host applies what it was handed before.
  for (const auto& e : queued) {
    if (e.type == EntryType::ConfChangeV2) {
      auto cs = node->apply_conf_change(*decode_conf_change_v2(e.data));
      ASSERT_TRUE(cs.has_value());
      host_conf = *cs;
    }
  }
  node->advance_apply_to(std::max<uint64_t>(node->applied(), 2));
  const ConfState after_change{{1, 2, 3}, {4}, {}, {}, false};
  EXPECT_TRUE(node->conf_state() == after_change || node->conf_state() == later)
      << "voters " << node->conf_state().voters.size() << " learners "
      << node->conf_state().learners.size();
  EXPECT_EQ(node->conf_state(), host_conf);

  // Once nothing is queued, the snapshot is taken.
  host_cycle(snap);
  EXPECT_EQ(node->conf_state(), later);
  EXPECT_EQ(host_conf, later);
  EXPECT_EQ(node->committed(), 5u);
}

// A sole voter (with a learner beside it) wins its election within one step. Its messages of the
// new term must wait until the hard state holding that term and its vote is durable: had they left
// before, a crash before the write would bring it back in the old term, free to vote for another
// candidate of the term it already led.
TEST(FaultScenario, SoleVoterLeadsOnlyOnceItsTermIsDurable) {
  auto storage = std::make_shared<MemStorage>(ConfState{{1}, {2}, {}, {}, false});
  storage->set_hard_state(HardState{3, std::nullopt, 0});
  auto node = std::move(RawNode::create(testutil::test_config(1), storage).value());
  node->campaign();
  ASSERT_EQ(node->role(), StateRole::Leader);
  ASSERT_EQ(node->term(), 4u);
  Ready rd = node->ready();
  ASSERT_TRUE(rd.hard_state.has_value());
  for (const auto& m : rd.messages) {
    EXPECT_LE(m.term, storage->hard_state().term)
        << message_type_name(m.type) << " to " << m.to << " leaves before term " << m.term
        << " is durable";
  }
  bool append_to_learner = false;
  for (const auto& m : rd.persisted_messages) {
    append_to_learner |= m.type == MessageType::Append && m.to == 2 && m.term == 4;
  }
  EXPECT_TRUE(append_to_learner);

  // Had it crashed here, it would restart in term 3 with no vote.
  auto crashed = std::move(RawNode::create(testutil::test_config(1), storage).value());
  EXPECT_EQ(crashed->term(), 3u);
  EXPECT_FALSE(crashed->vote().has_value());

  // Once the term is durable, the leader's appends go out early again.
  ASSERT_TRUE(storage->append(rd.entries));
  storage->set_hard_state(*rd.hard_state);
  node->advance(rd);
  Message ack;
  ack.type = MessageType::AppendResponse;
  ack.from = 2;
  ack.to = 1;
  ack.term = 4;
  ack.index = 1;
  ASSERT_TRUE(node->step(ack));
  node->advance(node->ready());
  ASSERT_TRUE(node->propose("", "x"));
  rd = node->ready();
  ASSERT_FALSE(rd.messages.empty());
  EXPECT_EQ(rd.messages[0].type, MessageType::Append);
  EXPECT_TRUE(rd.persisted_messages.empty());
}

// A read whose confirming heartbeat round is lost is confirmed by a later round.
TEST(FaultScenario, ReadIsRetriedWithLaterHeartbeats) {
  Cluster c({1, 2, 3});
  c.elect(1);
  ASSERT_TRUE(c.node(1).propose("", "a"));
  c.stabilize();
  c.drop_if = [](const Message& m) { return m.type == MessageType::Heartbeat; };
  c.node(1).read_index("r");
  c.node(2).read_index("r-from-follower");
  c.stabilize();
  EXPECT_TRUE(c[1].read_states.empty());
  c.drop_if = nullptr;
  for (int i = 0; i < 3; ++i) c.tick(1);
  c.stabilize();
  ASSERT_EQ(c[1].read_states.size(), 1u);
  EXPECT_EQ(c[1].read_states[0], (ReadState{c.node(1).committed(), "r"}));
  ASSERT_EQ(c[2].read_states.size(), 1u);
  EXPECT_EQ(c[2].read_states[0].request_ctx, "r-from-follower");
}

// A second request with a context already pending is answered with the pending one.
TEST(FaultScenario, ReadWithAPendingContextIsAnswered) {
  Cluster c({1, 2, 3});
  c.elect(1);
  c.drop_if = [](const Message& m) { return m.type == MessageType::HeartbeatResponse; };
  c.node(1).read_index("same");
  c.node(2).read_index("same");
  c.node(1).read_index("same");
  c.stabilize();
  c.drop_if = nullptr;
  c.node(1).read_index("next");
  c.stabilize();
  ASSERT_EQ(c[1].read_states.size(), 3u);
  EXPECT_EQ(c[1].read_states[0].request_ctx, "same");
  EXPECT_EQ(c[1].read_states[1].request_ctx, "same");
  EXPECT_EQ(c[1].read_states[2].request_ctx, "next");
  ASSERT_EQ(c[2].read_states.size(), 1u);
  EXPECT_EQ(c[2].read_states[0].request_ctx, "same");
}

// A context can come again (a retry, a restarted asker, another node). A request is confirmed only
// by answers to heartbeats sent after it arrived, and reads no older commit index than it found.
TEST(FaultScenario, ReadIsConfirmedOnlyByAnswersToItsOwnRounds) {
  {
    SCOPED_TRACE("same context while the first is pending, a write committed in between");
    Cluster c({1, 2, 3});
    c.elect(1);
    c.drop_if = [](const Message& m) { return m.type == MessageType::HeartbeatResponse; };
    c.node(1).read_index("same");
    c.stabilize();
    ASSERT_TRUE(c.node(1).propose("", "w"));
    c.stabilize();
    const uint64_t written = c.node(1).committed();
    c.node(2).read_index("same");
    c.stabilize();
    c.drop_if = nullptr;
    c.tick(1);
    c.stabilize();
    ASSERT_EQ(c[2].read_states.size(), 1u);
    EXPECT_FALSE(c[2].read_states[0].refused);
    EXPECT_GE(c[2].read_states[0].index, written);
  }
  {
    SCOPED_TRACE("same context after the first was answered, a late answer to its round");
    Cluster c({1, 2, 3});
    c.elect(1);
    std::vector<Message> late;
    c.drop_if = [&late](const Message& m) {
      if (m.type != MessageType::HeartbeatResponse || m.from != 3) return false;
      late.push_back(m);
      return true;
    };
    c.node(1).read_index("ctx");
    c.stabilize();
    ASSERT_EQ(c[1].read_states.size(), 1u);
    ASSERT_FALSE(late.empty());
    // Node 1 is cut off; the others elect node 2 and commit a write node 1 never sees.
    c.drop_if = [](const Message& m) { return m.from == 1 || m.to == 1; };
    for (int i = 0; i < 100 && c.node(2).role() != StateRole::Leader; ++i) {
      c.tick(2);
      c.tick(3);
      c.stabilize();
    }
    ASSERT_EQ(c.node(2).role(), StateRole::Leader);
    ASSERT_TRUE(c.node(2).propose("", "w"));
    c.stabilize();
    const uint64_t written = c.node(2).committed();
    ASSERT_EQ(c.node(1).role(), StateRole::Leader);
    c.node(1).read_index("ctx");
    c.stabilize();
    c.drop_if = nullptr;
    for (auto& m : late) c.queue().push_back(m);
    c.deliver_once();
    for (size_t i = 1; i < c[1].read_states.size(); ++i) {
      const ReadState& rs = c[1].read_states[i];
      EXPECT_TRUE(rs.refused || rs.index >= written) << "answered at " << rs.index;
    }
  }
}

// Reads the leader can no longer confirm, and reads with no leader to ask, are refused visibly.
TEST(FaultScenario, UnanswerableReadsAreRefused) {
  Cluster c({1, 2, 3});
  c.elect(1);
  c.node(2).read_index("forwarded");  // reaches the leader, whose confirmation is then cut off
  c.process(2);
  c.deliver_once();
  c.isolate(1);
  c.node(1).read_index("local");
  c.stabilize();
  for (int i = 0; i < 30 && c.node(1).role() == StateRole::Leader; ++i) c.tick(1);
  ASSERT_NE(c.node(1).role(), StateRole::Leader);
  ASSERT_EQ(c[1].read_states.size(), 1u);
  EXPECT_EQ(c[1].read_states[0], (ReadState{0, "local", true}));
  c.heal();
  c.stabilize();
  ASSERT_EQ(c[2].read_states.size(), 1u);
  EXPECT_EQ(c[2].read_states[0], (ReadState{0, "forwarded", true}));

  Cluster lone({1, 2, 3});
  lone.node(2).read_index("no leader");
  lone.stabilize();
  ASSERT_EQ(lone[2].read_states.size(), 1u);
  EXPECT_TRUE(lone[2].read_states[0].refused);
}

// A read with an empty context cannot be told apart from a plain heartbeat round, so no answer
// confirms it: it is refused rather than left waiting, and it does not stop the later heartbeat
// rounds from retrying an earlier read whose own round was lost.
TEST(FaultScenario, ReadWithAnEmptyContextIsNotLeftWaiting) {
  for (uint64_t asker : {1, 2}) {
    SCOPED_TRACE(asker == 1 ? "at the leader" : "forwarded by a follower");
    Cluster c({1, 2, 3});
    c.elect(1);
    c.drop_if = [](const Message& m) { return m.type == MessageType::HeartbeatResponse; };
    c.node(asker).read_index("earlier");
    c.stabilize();
    ASSERT_TRUE(c[asker].read_states.empty());
    c.drop_if = nullptr;
    c.node(asker).read_index("");
    c.stabilize();
    for (int i = 0; i < 10; ++i) {
      c.tick(1);
      c.stabilize();
    }
    ASSERT_EQ(c.node(1).role(), StateRole::Leader);
    ASSERT_EQ(c[asker].read_states.size(), 2u);
    std::map<std::string, ReadState> by_ctx;
    for (const auto& rs : c[asker].read_states) by_ctx[rs.request_ctx] = rs;
    ASSERT_EQ(by_ctx.count("earlier"), 1u);
    EXPECT_FALSE(by_ctx["earlier"].refused);
    EXPECT_EQ(by_ctx["earlier"].index, c.node(1).committed());
    ASSERT_EQ(by_ctx.count(""), 1u);
    EXPECT_TRUE(by_ctx[""].refused);
  }
}

// A read pending when a membership change leaves the leader enough acknowledgements (here: the
// leader alone) is answered then, although no further heartbeat answer will come.
TEST(FaultScenario, ReadPendingWhenTheLeaderBecomesTheSoleVoterIsAnswered) {
  Cluster c({1, 2});
  c.elect(1);
  c.drop_if = [](const Message& m) { return m.type == MessageType::HeartbeatResponse; };
  c.node(1).read_index("r");
  c.stabilize();
  ASSERT_TRUE(c[1].read_states.empty());
  ASSERT_TRUE(c.node(1).propose_conf_change(change({{ConfChangeType::RemoveNode, 2}})));
  c.stabilize();
  ASSERT_EQ(c.node(1).conf_state().voters, (std::vector<uint64_t>{1}));
  ASSERT_EQ(c[1].read_states.size(), 1u);
  EXPECT_EQ(c[1].read_states[0].request_ctx, "r");
  EXPECT_FALSE(c[1].read_states[0].refused);
}

// A request forwarded to a follower that the asking node took for the leader is refused back to
// the asker; forwarding it again would send the answer to the wrong node.
TEST(FaultScenario, ReadForwardedToAFollowerIsRefusedToItsAsker) {
  Cluster c({1, 2, 3});
  c.elect(1);
  Message req;
  req.type = MessageType::ReadIndex;
  req.from = 3;
  req.to = 2;
  req.context = "via 2";
  ASSERT_TRUE(c.node(2).step(req));
  c.stabilize();
  EXPECT_TRUE(c[2].read_states.empty());
  ASSERT_EQ(c[3].read_states.size(), 1u);
  EXPECT_EQ(c[3].read_states[0], (ReadState{0, "via 2", true}));
}

// A granted pre-vote from an earlier pre-election must not count in the current one.
TEST(FaultScenario, PreVoteReplyFromAnEarlierAttemptIsIgnored) {
  Cluster c({1, 2, 3});
  c.node(1).campaign();
  c.process(1);
  c.drop_if = [](const Message& m) { return m.to == 3; };
  c.deliver_once();
  std::vector<Message> replies = std::move(c.queue());
  c.queue().clear();
  ASSERT_EQ(replies.size(), 1u);
  ASSERT_EQ(replies[0].type, MessageType::RequestPreVoteResponse);
  ASSERT_FALSE(replies[0].reject);
  // A second attempt starts; the first one's grant arrives only now.
  c.node(1).campaign();
  c.process(1);
  c.queue().clear();
  ASSERT_EQ(c.node(1).role(), StateRole::PreCandidate);
  ASSERT_TRUE(c.node(1).step(replies[0]));
  EXPECT_EQ(c.node(1).role(), StateRole::PreCandidate);
}

// Transfer requests do not postpone the step-down of a leader that lost its quorum.
TEST(FaultScenario, TransferRequestsDoNotKeepACutOffLeaderAlive) {
  Cluster c({1, 2, 3});
  c.elect(1);
  c.isolate(1);
  const int election_tick = static_cast<int>(c.config_for(1).election_tick);
  for (int i = 0; i < 3 * election_tick && c.node(1).role() == StateRole::Leader; ++i) {
    c.node(1).transfer_leader(2 + i % 2);
    c.tick(1);
  }
  EXPECT_NE(c.node(1).role(), StateRole::Leader);
}

// A node that does not know a membership change committed must not win an election by the
// membership it left. Voters {0..4} with learner 5 move to {0, 2, 5} through a joint
// configuration while 3 and 4 are cut off. Node 1 stores both changes but never hears that they
// committed; then {0, 2, 5} commit an entry that node 1 lacks. Node 1, with 3 and 4 (whose logs
// are shorter), holds a majority of {0..4}, but the changes in its log also need a majority of
// {0, 2, 5}, which hold the newer entry and refuse.
TEST(FaultScenario, StaleNodeCannotWinByTheMembershipItLeft) {
  Cluster c({0, 1, 2, 3, 4});
  c.add_node(5, ConfState{{0, 1, 2, 3, 4}, {}, {}, {}, false});
  c.elect(0);
  ASSERT_TRUE(c.node(0).propose_conf_change(change({{ConfChangeType::AddLearnerNode, 5}})));
  ASSERT_TRUE(c.node(0).propose("", "a"));
  c.stabilize();
  uint64_t known = c.node(1).committed();
  ASSERT_EQ(known, c.node(0).last_index());

  c.isolate(3);
  c.isolate(4);
  // Node 1 receives every entry but never a commit index beyond `known`.
  c.mutate = [known](Message& m) {
    if (m.to == 1) m.commit = std::min(m.commit, known);
  };
  ConfChangeV2 joint = change({{ConfChangeType::AddNode, 5},
                               {ConfChangeType::RemoveNode, 1},
                               {ConfChangeType::RemoveNode, 3},
                               {ConfChangeType::RemoveNode, 4}});
  joint.transition = ConfChangeTransition::JointImplicit;
  ASSERT_TRUE(c.node(0).propose_conf_change(joint));
  c.stabilize();
  // The group left the joint configuration automatically; node 1 holds both changes.
  ASSERT_EQ(c.node(0).conf_state().voters, (std::vector<uint64_t>{0, 2, 5}));
  ASSERT_TRUE(c.node(0).conf_state().voters_outgoing.empty());
  ASSERT_EQ(c.node(1).last_index(), c.node(0).last_index());
  ASSERT_EQ(c.node(1).committed(), known);
  ASSERT_TRUE(c.node(0).propose("", "new"));
  c.stabilize();
  uint64_t newer = c.node(0).last_index();
  ASSERT_EQ(c.node(2).committed(), newer);
  ASSERT_LT(c.node(1).last_index(), newer);

  // Node 1 now reaches only 3 and 4.
  c.heal();
  for (uint64_t a : {1, 3, 4}) {
    for (uint64_t b : {0, 2, 5}) {
      c.cut(a, b);
      c.cut(b, a);
    }
  }
  for (int t = 0; t < 100; ++t) {
    for (auto id : c.ids()) c.tick(id);
    c.stabilize();
    // Node 1 must not commit anything of its own where {0, 2, 5} committed the newer entry (a
    // leadership it wins ends at once: applying the changes removes it).
    ASSERT_NE(c.node(1).role(), StateRole::Leader) << "after " << t << " ticks";
    if (c.node(1).committed() >= newer) {
      ASSERT_EQ(c[1].storage->term(newer).value_or(0), c[0].storage->term(newer).value_or(0))
          << "after " << t << " ticks";
    }
  }

  // Once healed, the group led from {0, 2, 5} goes on, and node 1 learns the newer entry.
  c.heal();
  c.mutate = nullptr;
  auto leader = tick_until_leader(c, {0, 2, 5});
  ASSERT_TRUE(leader.has_value());
  ASSERT_TRUE(c.node(*leader).propose("", "after"));
  c.stabilize();
  for (uint64_t id : {0, 2, 5}) {
    SCOPED_TRACE(id);
    ASSERT_FALSE(c[id].applied.empty());
    EXPECT_EQ(c[id].applied.back().second, "after");
    EXPECT_EQ(c[id].applied[c[id].applied.size() - 2].second, "new");
  }
}

// A leader that holds a membership change it has not applied yet counts the entries after it as
// committed only with a quorum of that membership too: nodes that applied the change elect by it
// alone. {0, 1, 2} enters a joint configuration whose incoming half {0, 3, 4} hears nothing; 1 and
// 2 acknowledge the change and the entry after it in one reply.
TEST(FaultScenario, EntryAfterAnUnappliedChangeNeedsItsMembership) {
  Cluster c({0, 1, 2});
  for (uint64_t id : {3, 4}) c.add_node(id, ConfState{{0, 1, 2}, {}, {}, {}, false});
  c.elect(0);
  for (uint64_t id : {3, 4}) {
    ASSERT_TRUE(c.node(0).propose_conf_change(change({{ConfChangeType::AddLearnerNode, id}})));
    c.stabilize();
  }
  c.cut(0, 3);
  c.cut(0, 4);
  ConfChangeV2 joint = change({{ConfChangeType::AddNode, 3},
                               {ConfChangeType::AddNode, 4},
                               {ConfChangeType::RemoveNode, 1},
                               {ConfChangeType::RemoveNode, 2}});
  joint.transition = ConfChangeTransition::JointExplicit;
  ASSERT_TRUE(c.node(0).propose_conf_change(joint));
  uint64_t change_index = c.node(0).last_index();
  ASSERT_TRUE(c.node(0).propose("", "after"));
  c.stabilize();
  // The change itself commits by the membership it meets; the entry after it waits for {0, 3, 4}.
  EXPECT_EQ(c.node(0).committed(), change_index);
  EXPECT_EQ(c.node(0).conf_state().voters, (std::vector<uint64_t>{0, 3, 4}));

  c.heal();
  for (int t = 0; t < 10; ++t) {
    c.tick(0);
    c.stabilize();
  }
  EXPECT_EQ(c.node(0).committed(), change_index + 1);
  for (uint64_t id : {0, 3, 4}) {
    SCOPED_TRACE(id);
    ASSERT_FALSE(c[id].applied.empty());
    EXPECT_EQ(c[id].applied.back().second, "after");
  }
}

// A leader whose host applies membership changes behind the group must not confirm a read, nor
// stay in office, on a quorum the group no longer needs. Voters {0..4} with learner 5 move to
// {0, 2, 5} through a joint configuration led by 2, while node 0 never hears that the changes
// committed. Node 0 then takes over the leadership, commits both changes but applies neither.
// Cut off with 1, 3 and 4 (a majority of the membership it applied), it is superseded by 2, elected
// by {2, 5}, which commits a newer entry. Node 0's read must not be answered with an index before
// that entry; with check-quorum, node 0 steps down as well.
TEST(FaultScenario, LaggingLeaderNeedsTheQuorumsOfItsUnappliedChanges) {
  for (bool check_quorum : {true, false}) {
    SCOPED_TRACE(check_quorum ? "check-quorum" : "no check-quorum");
    Cluster c({0, 1, 2, 3, 4}, [check_quorum](Config& cfg) { cfg.check_quorum = check_quorum; });
    c.add_node(5, ConfState{{0, 1, 2, 3, 4}, {}, {}, {}, false});
    c.elect(2);
    ASSERT_TRUE(c.node(2).propose_conf_change(change({{ConfChangeType::AddLearnerNode, 5}})));
    c.stabilize();
    uint64_t known = c.node(0).committed();
    ASSERT_EQ(known, c.node(2).last_index());

    // Node 0 receives every entry but never a commit index beyond `known`.
    c.mutate = [known](Message& m) {
      if (m.to == 0) m.commit = std::min(m.commit, known);
    };
    ConfChangeV2 joint = change({{ConfChangeType::AddNode, 5},
                                 {ConfChangeType::RemoveNode, 1},
                                 {ConfChangeType::RemoveNode, 3},
                                 {ConfChangeType::RemoveNode, 4}});
    joint.transition = ConfChangeTransition::JointImplicit;
    ASSERT_TRUE(c.node(2).propose_conf_change(joint));
    c.stabilize();
    ASSERT_EQ(c.node(2).conf_state().voters, (std::vector<uint64_t>{0, 2, 5}));
    ASSERT_TRUE(c.node(2).conf_state().voters_outgoing.empty());
    ASSERT_EQ(c.node(0).last_index(), c.node(2).last_index());
    ASSERT_EQ(c.node(0).committed(), known);

    // Node 0 leads now; its host applies nothing from here on.
    c[0].hold_apply = true;
    c.node(2).transfer_leader(0);
    c.stabilize();
    c.mutate = nullptr;
    ASSERT_EQ(c.node(0).role(), StateRole::Leader);
    c.stabilize();
    ASSERT_EQ(c.node(0).committed(), c.node(0).last_index());
    ASSERT_EQ(c.node(0).conf_state().voters, (std::vector<uint64_t>{0, 1, 2, 3, 4}));

    for (uint64_t a : {0, 1, 3, 4}) {
      for (uint64_t b : {2, 5}) {
        c.cut(a, b);
        c.cut(b, a);
      }
    }
    auto successor = tick_until_leader(c, {2, 5});
    ASSERT_TRUE(successor.has_value());
    ASSERT_TRUE(c.node(*successor).propose("", "new"));
    c.stabilize();
    uint64_t newer = c.node(*successor).last_index();
    ASSERT_EQ(c.node(*successor).committed(), newer);

    c.node(0).read_index("r");
    for (int t = 0; t < 30; ++t) {
      for (auto id : c.ids()) c.tick(id);
      c.stabilize();
    }
    if (check_quorum) {
      // Acknowledgements of 1, 3 and 4 do not keep it in office: {0, 2, 5} elects without it.
      EXPECT_NE(c.node(0).role(), StateRole::Leader);
    }
    for (const auto& rs : c[0].read_states) {
      if (!rs.refused) {
        EXPECT_GE(rs.index, newer) << "stale read at " << rs.index;
      }
    }

    // Once healed and caught up on applying, node 0 follows {0, 2, 5} and its read is answered.
    c.heal();
    c[0].hold_apply = false;
    auto leader = tick_until_leader(c, {0, 2, 5});
    ASSERT_TRUE(leader.has_value());
    ASSERT_TRUE(c.node(*leader).propose("", "after"));
    c.stabilize();
    EXPECT_FALSE(c[0].read_states.empty());
    EXPECT_EQ(c.node(0).conf_state().voters, (std::vector<uint64_t>{0, 2, 5}));
    ASSERT_GE(c[0].applied.size(), 2u);
    EXPECT_EQ(c[0].applied.back().second, "after");
    EXPECT_EQ(c[0].applied[c[0].applied.size() - 2].second, "new");
  }
}

// A follower whose unsynced tail was lost in a crash comes back with a log shorter than the match
// the leader holds for it (the raft log's interval sync mode trades exactly that tail for speed).
// Its rejections name indexes at or below that match; the leader must probe back to the
// follower's real log and bring it up to date, whether the follower was streaming or being
// probed when it went down.
TEST(FaultScenario, FollowerThatLostItsTailIsRepaired) {
  for (bool probing : {false, true}) {
    SCOPED_TRACE(probing ? "probed" : "streaming");
    Cluster c({1, 2, 3});
    c.elect(1);
    for (const char* d : {"a", "b"}) ASSERT_TRUE(c.node(1).propose("", d));
    c.stabilize();
    // What node 3 has synced: everything so far.
    const uint64_t synced = c.node(3).last_index();
    std::vector<Entry> kept = c[3].storage->entries(1, synced + 1, std::nullopt).value();
    const HardState hs = c[3].storage->hard_state();
    for (const char* d : {"c", "d", "e"}) ASSERT_TRUE(c.node(1).propose("", d));
    c.stabilize();
    ASSERT_EQ(c.node(1).raft().tracker().progress().at(3).match, c.node(1).last_index());
    if (probing) c.node(1).report_unreachable(3);

    auto restarted = std::make_shared<MemStorage>(ConfState{{1, 2, 3}, {}, {}, {}, false});
    ASSERT_TRUE(restarted->append(kept).has_value());
    restarted->set_hard_state(HardState{hs.term, hs.vote, std::min(hs.commit, synced)});
    c.add_node_with_storage(3, restarted);

    ASSERT_TRUE(c.node(1).propose("", "f"));
    for (int t = 0; t < 50; ++t) {
      c.tick(1);
      c.stabilize();
    }
    EXPECT_EQ(c.node(3).last_index(), c.node(1).last_index());
    EXPECT_EQ(c.node(3).committed(), c.node(1).committed());
    EXPECT_EQ(c.node(1).raft().tracker().progress().at(3).match, c.node(1).last_index());
    ASSERT_FALSE(c[3].applied.empty());
    EXPECT_EQ(c[3].applied.back().second, "f");
  }
}

// The same crash can bring back entries the leader had overwritten: node 3 held uncommitted
// entries of term 1 at indexes 2 and 3, leader 1 replaced them with its own entries of term 2 and
// node 3 acknowledged, then node 3 lost that write. The leader's heartbeat names the commit index
// its match for node 3 allows, which node 3's log reaches again; taken as it stands it would
// commit the old entries. Node 3 must apply only the leader's entries.
TEST(FaultScenario, EntriesOverwrittenBeforeACrashAreNeverCommitted) {
  auto storage_of = [](std::vector<Entry> ents) {
    auto s = std::make_shared<MemStorage>(ConfState{{1, 2, 3}, {}, {}, {}, false});
    EXPECT_TRUE(s->append(ents).has_value());
    s->set_hard_state(HardState{1, std::nullopt, 1});
    return s;
  };
  const Entry first{EntryType::Normal, 1, 1, {}, {}};
  const Entry stale{EntryType::Normal, 1, 2, "stale", {}};
  const Entry stale_too{EntryType::Normal, 1, 3, "stale too", {}};
  Cluster c({});
  c.add_node_with_storage(1, storage_of({first}));
  c.add_node_with_storage(2, storage_of({first}));
  c.add_node_with_storage(3, storage_of({first, stale, stale_too}));
  c.elect(1);
  ASSERT_EQ(c.node(1).role(), StateRole::Leader);
  ASSERT_TRUE(c.node(1).propose("", "x"));
  c.stabilize();
  ASSERT_EQ(c.node(3).committed(), c.node(1).last_index());
  ASSERT_EQ(c.node(3).raft().log().term(3).value(), c.node(1).raft().log().term(3).value());

  c.add_node_with_storage(3, storage_of({first, stale, stale_too}));
  ASSERT_TRUE(c.node(1).propose("", "y"));
  for (int t = 0; t < 50; ++t) {
    c.tick(1);
    c.stabilize();
  }
  EXPECT_EQ(c.node(3).committed(), c.node(1).committed());
  std::vector<std::string> applied;
  for (const auto& [index, data] : c[3].applied) applied.push_back(data);
  EXPECT_EQ(applied, (std::vector<std::string>{"x", "y"}));
}

// A peer of an earlier version answers heartbeats without the commit index it could follow (the
// field is absent on the wire, which reads as 0). The leader must go on counting it by its
// appends alone: commit through it, keep it in the quorum that holds the leadership, and never
// take the missing field for a commit index or for a refusal.
TEST(FaultScenario, HeartbeatAnswersWithoutACommitIndexKeepThePeer) {
  Cluster c({1, 2, 3}, [](Config& cfg) { cfg.check_quorum = true; });
  c.elect(1);
  ASSERT_EQ(c.node(1).role(), StateRole::Leader);
  c.mutate = [](Message& m) {
    if (m.type != MessageType::HeartbeatResponse || m.from != 3) return;
    m.commit = 0;
    auto wire = decode_message(encode_message(m));
    ASSERT_TRUE(wire);
    m = std::move(*wire);
    ASSERT_EQ(m.commit, 0u);
  };
  // Node 2 gone: node 3 alone makes the quorum, for commits and for the leadership.
  c.isolate(2);
  for (int round = 0; round < 5; ++round) {
    ASSERT_TRUE(c.node(1).propose("", "w" + std::to_string(round)));
    for (int t = 0; t < 30; ++t) {
      c.tick(1);
      c.tick(3);
      c.stabilize();
    }
    ASSERT_EQ(c.node(1).role(), StateRole::Leader) << round;
    EXPECT_EQ(c.node(1).committed(), c.node(1).last_index()) << round;
    EXPECT_EQ(c.node(3).committed(), c.node(1).committed()) << round;
    const Progress& pr = c.node(1).raft().tracker().progress().at(3);
    EXPECT_EQ(pr.match, c.node(1).last_index()) << round;
    EXPECT_EQ(pr.state, ProgressState::Replicate) << round;
  }
  ASSERT_FALSE(c[3].applied.empty());
  EXPECT_EQ(c[3].applied.back().second, "w4");
}

// An append whose entries do not follow its index one by one (a gap, a repeat, a step back, or
// the entry at the index itself) cannot come from a leader's log. Taken as it stands it would
// read outside the entries, put two entries at one index, or commit past the log and stop the
// process. The follower must leave its log as it was and keep following the real leader.
TEST(FaultScenario, AppendWithEntriesOutOfSequenceIsDropped) {
  struct Case {
    const char* name;
    std::vector<uint64_t> offsets;  // entry indexes relative to the message's index
  };
  const Case cases[] = {
      {"gap", {2}},
      {"gap after the first", {1, 3}},
      {"repeat", {1, 1}},
      {"backwards", {2, 1}},
      {"at the index itself", {0}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    expect_forged_message_dropped([&](uint64_t last, uint64_t term) {
      Message m = sent(MessageType::Append, 1, 2, term);
      m.index = last;
      m.log_term = term;
      m.commit = last + tc.offsets.size();
      for (uint64_t off : tc.offsets) {
        m.entries.push_back(Entry{EntryType::Normal, term, last + off, "forged", {}});
      }
      return m;
    });
  }
}

// No log can follow a snapshot at the largest index: the index after it does not exist, and a
// node that took one would hand its host a Ready forever. It is refused like any snapshot the
// node cannot take, and the node keeps following its leader.
TEST(FaultScenario, SnapshotAtTheLargestIndexIsRefused) {
  expect_forged_message_dropped([](uint64_t, uint64_t term) {
    Message m = sent(MessageType::Snapshot, 1, 2, term);
    Snapshot s;
    s.metadata.index = std::numeric_limits<uint64_t>::max();
    s.metadata.term = term;
    s.metadata.conf_state.voters = {1, 2, 3};
    m.snapshot = s;
    return m;
  });
}

// A follower acknowledges only what this leader sent it, never more than the leader's log holds.
// An acknowledgement beyond that is refused: counted, it would make the follower hold every
// later entry, so the leader would commit entries that only it has.
TEST(FaultScenario, AcknowledgementBeyondTheLeadersLogIsRefused) {
  for (uint64_t beyond : {uint64_t{1}, uint64_t{1000}, std::numeric_limits<uint64_t>::max() - 2}) {
    SCOPED_TRACE(beyond);
    Cluster c({1, 2, 3});
    c.elect(1);
    ASSERT_TRUE(c.node(1).propose("", "a"));
    c.stabilize();
    const uint64_t committed = c.node(1).committed();
    Message ack = sent(MessageType::AppendResponse, 2, 1, c.node(1).term());
    ack.index = c.node(1).last_index() + beyond;
    ASSERT_TRUE(c.node(1).step(ack).has_value());
    c.isolate(1);
    ASSERT_TRUE(c.node(1).propose("", "only on the leader"));
    c.stabilize();
    EXPECT_EQ(c.node(1).committed(), committed);
    c.heal();
    for (int i = 0; i < 10; ++i) {
      c.tick(1);
      c.stabilize();
    }
    EXPECT_EQ(c.node(2).last_index(), c.node(1).last_index());
    EXPECT_EQ(c.node(2).committed(), c.node(1).committed());
  }
}

}  // namespace
}  // namespace kelvarin::raft::core
