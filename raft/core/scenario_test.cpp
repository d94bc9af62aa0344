// The classic situations of the consensus protocol, each played out on a small in-process group.
#include <gtest/gtest.h>

#include "raft/core/codec.h"
#include "raft/core/raft.h"
#include "raft/core/raw_node.h"
#include "raft/core/testutil/cluster.h"

namespace kelvarin::raft::core {
namespace {

using testutil::Cluster;

// A storage holding entries with the given terms at indexes 1.., a hard state at `term` and the
// membership `voters`.
std::shared_ptr<MemStorage> storage_with(const std::vector<uint64_t>& voters,
                                         const std::vector<uint64_t>& terms, uint64_t term,
                                         uint64_t commit = 0) {
  ConfState cs;
  cs.voters = voters;
  auto s = std::make_shared<MemStorage>(cs);
  std::vector<Entry> ents;
  for (size_t i = 0; i < terms.size(); ++i) {
    ents.push_back(Entry{EntryType::Normal, terms[i], i + 1, {}, {}});
  }
  EXPECT_TRUE(s->append(ents).has_value());
  s->set_hard_state(HardState{term, std::nullopt, commit});
  return s;
}

std::vector<uint64_t> log_terms(MemStorage& s) {
  std::vector<uint64_t> out;
  for (uint64_t i = s.first_index().value(); i <= s.last_index().value(); ++i) {
    out.push_back(s.term(i).value());
  }
  return out;
}

void propose(Cluster& c, uint64_t id, const std::string& data) {
  auto r = c.node(id).propose("", data);
  ASSERT_TRUE(r.has_value()) << r.error().display();
  c.stabilize();
}

TEST(Scenario, SingleVoterCommitsOnlyAfterItsOwnPersist) {
  auto storage = std::make_shared<MemStorage>(ConfState{{0}, {}, {}, {}, false});
  Config cfg = testutil::test_config(0);
  auto node = std::move(RawNode::create(cfg, storage).value());
  node->campaign();
  ASSERT_EQ(node->role(), StateRole::Leader);
  EXPECT_EQ(node->vote(), std::optional<uint64_t>(0));  // node 0 voted for itself

  Ready rd = node->ready();
  ASSERT_TRUE(rd.soft_state.has_value());
  EXPECT_EQ(rd.soft_state->leader, std::optional<uint64_t>(0));
  ASSERT_EQ(rd.entries.size(), 1u);  // the new leader's empty entry
  EXPECT_TRUE(rd.committed_entries.empty());
  ASSERT_TRUE(rd.hard_state.has_value());
  EXPECT_EQ(rd.hard_state->commit, 0u);
  EXPECT_EQ(node->committed(), 0u);
  ASSERT_TRUE(storage->append(rd.entries).has_value());
  storage->set_hard_state(*rd.hard_state);
  LightReady lr = node->advance(rd);
  EXPECT_EQ(lr.commit_index, std::optional<uint64_t>(1));
  ASSERT_EQ(lr.committed_entries.size(), 1u);
  EXPECT_EQ(lr.committed_entries[0].index, 1u);
  node->advance_apply_to(1);

  ASSERT_TRUE(node->propose("ctx", "x").has_value());
  rd = node->ready();
  ASSERT_EQ(rd.entries.size(), 1u);
  EXPECT_EQ(rd.entries[0].context, "ctx");
  EXPECT_TRUE(rd.committed_entries.empty());
  EXPECT_EQ(node->committed(), 1u);  // not committed before it is durable
  ASSERT_TRUE(storage->append(rd.entries).has_value());
  lr = node->advance(rd);
  EXPECT_EQ(lr.commit_index, std::optional<uint64_t>(2));
  ASSERT_EQ(lr.committed_entries.size(), 1u);
  EXPECT_EQ(lr.committed_entries[0].data, "x");
  // Applying is acknowledged separately from persisting.
  EXPECT_EQ(node->applied(), 1u);
  node->advance_apply_to(2);
  EXPECT_EQ(node->applied(), 2u);
  EXPECT_FALSE(node->has_ready());
}

TEST(Scenario, FollowerRefusesProposalsAndLeaderReplicates) {
  Cluster c({0, 1, 2});
  c.elect(0);
  ASSERT_EQ(c.node(0).role(), StateRole::Leader);
  EXPECT_EQ(c.node(1).leader(), std::optional<uint64_t>(0));
  auto r = c.node(1).propose("", "nope");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, RaftError::Kind::ProposalDropped);
  propose(c, 0, "a");
  propose(c, 0, "b");
  for (auto id : c.ids()) {
    ASSERT_EQ(c[id].applied.size(), 2u) << id;
    EXPECT_EQ(c[id].applied[1].second, "b");
    EXPECT_EQ(c.node(id).committed(), 3u);
  }
}

TEST(Scenario, CandidateWithStaleLogLoses) {
  Cluster c({});
  c.add_node_with_storage(1, storage_with({1, 2, 3}, {1, 1}, 1));
  c.add_node_with_storage(2, storage_with({1, 2, 3}, {1, 1, 2}, 2));
  c.add_node_with_storage(3, storage_with({1, 2, 3}, {1, 1, 2}, 2));
  c.elect(1);
  EXPECT_NE(c.node(1).role(), StateRole::Leader);
  EXPECT_FALSE(c.leader_of_term().has_value());
  // Without pre-vote the stale candidate raises its term but still gets no vote.
  Cluster np({}, [](Config& cfg) { cfg.pre_vote = false; });
  np.add_node_with_storage(1, storage_with({1, 2, 3}, {1, 1}, 1));
  np.add_node_with_storage(2, storage_with({1, 2, 3}, {1, 1, 2}, 2));
  np.add_node_with_storage(3, storage_with({1, 2, 3}, {1, 1, 2}, 2));
  np.elect(1);
  EXPECT_NE(np.node(1).role(), StateRole::Leader);
  for (auto id : {2, 3}) EXPECT_NE(np.node(id).vote(), std::optional<uint64_t>(1));
  // A node with an up-to-date log wins.
  np.elect(2);
  EXPECT_EQ(np.node(2).role(), StateRole::Leader);
}

// The divergent followers of the paper's Figure 7 all end with the leader's log.
TEST(Scenario, DivergentLogsConverge) {
  const std::vector<uint64_t> leader = {1, 1, 1, 4, 4, 5, 5, 6, 6, 6};
  const std::vector<std::vector<uint64_t>> followers = {
      {1, 1, 1, 4, 4, 5, 5, 6, 6},           // a: missing entries
      {1, 1, 1, 4},                          // b
      {1, 1, 1, 4, 4, 5, 5, 6, 6, 6, 6},     // c: an extra uncommitted entry
      {1, 1, 1, 4, 4, 5, 5, 6, 6, 6, 7, 7},  // d: extra entries of a later term
      {1, 1, 1, 4, 4, 4, 4},                 // e: missing and extra
      {1, 1, 1, 2, 2, 2, 3, 3, 3, 3, 3},     // f
  };
  std::vector<uint64_t> ids = {0, 1, 2, 3, 4, 5, 6};
  Cluster c({});
  c.add_node_with_storage(0, storage_with(ids, leader, 7, 3));
  for (size_t i = 0; i < followers.size(); ++i) {
    c.add_node_with_storage(i + 1, storage_with(ids, followers[i], 7, 3));
  }
  c.elect(0);
  ASSERT_EQ(c.node(0).role(), StateRole::Leader);
  EXPECT_EQ(c.node(0).term(), 8u);
  propose(c, 0, "after");
  std::vector<uint64_t> want = leader;
  want.push_back(8);  // the new leader's empty entry
  want.push_back(8);
  for (auto id : ids) {
    EXPECT_EQ(log_terms(*c[id].storage), want) << "node " << id;
    EXPECT_EQ(c.node(id).committed(), want.size()) << "node " << id;
  }
}

// The paper's Figure 8: an entry of an earlier term stored on a majority is not committed by
// counting replicas; it is committed only together with an entry of the leader's term.
TEST(Scenario, EarlierTermEntryIsNotCommittedByCounting) {
  std::vector<uint64_t> ids = {1, 2, 3, 4, 5};
  Cluster c({}, [](Config& cfg) { cfg.max_size_per_msg = 1; });  // one entry per append
  c.add_node_with_storage(1, storage_with(ids, {1, 2}, 3, 1));
  c.add_node_with_storage(2, storage_with(ids, {1, 2}, 3, 1));
  c.add_node_with_storage(3, storage_with(ids, {1}, 3, 1));
  c.add_node_with_storage(4, storage_with(ids, {1}, 3, 1));
  c.add_node_with_storage(5, storage_with(ids, {1, 3}, 3, 1));
  // Node 1 leads term 4, but no entry of term 4 reaches anyone.
  c.mutate = [](Message& m) {
    if (m.type != MessageType::Append) return;
    std::erase_if(m.entries, [](const Entry& e) { return e.term == 4; });
  };
  c.isolate(5);
  c.elect(1);
  ASSERT_EQ(c.node(1).role(), StateRole::Leader);
  ASSERT_EQ(c.node(1).term(), 4u);
  EXPECT_EQ(log_terms(*c[3].storage), (std::vector<uint64_t>{1, 2}));
  EXPECT_EQ(log_terms(*c[4].storage), (std::vector<uint64_t>{1, 2}));
  // Index 2 is on four of five nodes, yet it is not committed.
  EXPECT_EQ(c.node(1).committed(), 1u);
  // Node 5 could still win an election with its term-3 entry (nodes 3 and 4 hold term 2).
  c.mutate = nullptr;
  c.tick(1);
  c.stabilize();
  EXPECT_EQ(c.node(1).committed(), 3u);
  EXPECT_EQ(log_terms(*c[3].storage), (std::vector<uint64_t>{1, 2, 4}));
}

TEST(Scenario, SplitVoteResolvesInALaterTerm) {
  Cluster c({1, 2, 3, 4}, [](Config& cfg) { cfg.pre_vote = false; });
  // Nodes 3 and 4 each hear only one of the two candidates first.
  c.cut(1, 4);
  c.cut(2, 3);
  c.node(1).campaign();
  c.node(2).campaign();
  c.stabilize();
  EXPECT_EQ(c.node(1).role(), StateRole::Candidate);
  EXPECT_EQ(c.node(2).role(), StateRole::Candidate);
  EXPECT_EQ(c.node(1).term(), c.node(2).term());
  EXPECT_FALSE(c.leader_of_term().has_value());
  c.heal();
  // Randomized timeouts separate the next attempts.
  for (int t = 0; t < 100 && !c.leader_of_term(); ++t) {
    for (auto id : c.ids()) c.tick(id);
    c.stabilize();
  }
  auto leader = c.leader_of_term();
  ASSERT_TRUE(leader.has_value());
  EXPECT_GT(c.node(*leader).term(), 1u);
  int leaders = 0;
  for (auto id : c.ids()) leaders += c.node(id).role() == StateRole::Leader;
  EXPECT_EQ(leaders, 1);
}

TEST(Scenario, PreVoteStopsARejoiningNodeFromRaisingTheTerm) {
  for (bool pre_vote : {true, false}) {
    SCOPED_TRACE(pre_vote ? "pre-vote" : "no pre-vote");
    Cluster c({1, 2, 3}, [pre_vote](Config& cfg) { cfg.pre_vote = pre_vote; });
    c.elect(1);
    uint64_t term = c.node(1).term();
    c.isolate(3);
    for (int i = 0; i < 50; ++i) {
      c.tick(3);
      // The leader keeps its followers in touch.
      c.tick(1);
      c.stabilize();
    }
    if (pre_vote) {
      EXPECT_EQ(c.node(3).term(), term);
      EXPECT_EQ(c.node(3).role(), StateRole::PreCandidate);
    } else {
      EXPECT_GT(c.node(3).term(), term);
    }
    c.heal();
    for (int i = 0; i < 5; ++i) {
      c.tick(1);
      c.stabilize();
    }
    if (pre_vote) {
      // The group never noticed.
      EXPECT_EQ(c.node(1).role(), StateRole::Leader);
      for (auto id : c.ids()) EXPECT_EQ(c.node(id).term(), term) << id;
      EXPECT_EQ(c.node(3).leader(), std::optional<uint64_t>(1));
    } else {
      // The rejoining node's term deposes the leader.
      EXPECT_GT(c.node(1).term(), term);
    }
  }
}

TEST(Scenario, FollowerInLeaseIgnoresCandidates) {
  Cluster c({1, 2, 3}, [](Config& cfg) { cfg.pre_vote = false; });
  c.elect(1);
  uint64_t term = c.node(1).term();
  Message vote;
  vote.type = MessageType::RequestVote;
  vote.from = 3;
  vote.to = 2;
  vote.term = term + 5;
  vote.index = 100;
  vote.log_term = term + 5;
  ASSERT_TRUE(c.node(2).step(vote).has_value());
  EXPECT_EQ(c.node(2).term(), term);
  // A transfer forces the vote through the lease.
  vote.context = std::string(kTransferContext);
  ASSERT_TRUE(c.node(2).step(vote).has_value());
  EXPECT_EQ(c.node(2).term(), term + 5);
  EXPECT_EQ(c.node(2).vote(), std::optional<uint64_t>(3));
}

TEST(Scenario, IsolatedLeaderStepsDown) {
  Cluster c({1, 2, 3});
  c.elect(1);
  c.isolate(1);
  // Its followers were active during the last interval; it needs a full interval of silence.
  Config cfg = c.config_for(1);
  for (uint64_t i = 0; i < 2 * cfg.election_tick; ++i) c.tick(1);
  EXPECT_EQ(c.node(1).role(), StateRole::Follower);
  EXPECT_FALSE(c.node(1).leader().has_value());
  // The others elect a successor once node 3's lease on the old leader has run out.
  c.tick(3, static_cast<int>(cfg.election_tick));
  c.elect(2);
  EXPECT_EQ(c.node(2).role(), StateRole::Leader);
  // Once healed, the old leader follows.
  c.heal();
  c.tick(2);
  c.stabilize();
  EXPECT_EQ(c.node(1).leader(), std::optional<uint64_t>(2));
  EXPECT_EQ(c.node(1).term(), c.node(2).term());
}

TEST(Scenario, StaleLeaderLearnsTheNewTermFromAReply) {
  Cluster c({1, 2, 3});
  c.elect(1);
  c.isolate(1);
  c.tick(3, static_cast<int>(c.config_for(3).election_tick));
  c.elect(2);
  ASSERT_EQ(c.node(2).role(), StateRole::Leader);
  // Node 1 still believes it leads; a heartbeat of its old term is answered with the new term.
  c.heal();
  c.tick(1);
  c.stabilize();
  EXPECT_EQ(c.node(1).role(), StateRole::Follower);
  EXPECT_EQ(c.node(1).term(), c.node(2).term());
}

TEST(Scenario, TransferToALaggingFollower) {
  Cluster c({1, 2, 3});
  c.elect(1);
  c.cut(1, 3);
  propose(c, 1, "a");
  propose(c, 1, "b");
  EXPECT_LT(c.node(3).last_index(), c.node(1).last_index());
  c.heal();
  c.node(1).transfer_leader(3);
  // While the transfer runs the leader accepts no proposals.
  auto r = c.node(1).propose("", "during");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, RaftError::Kind::ProposalDropped);
  c.stabilize();
  EXPECT_EQ(c.node(3).role(), StateRole::Leader);
  EXPECT_EQ(c.node(1).role(), StateRole::Follower);
  EXPECT_EQ(c.node(1).leader(), std::optional<uint64_t>(3));
  propose(c, 3, "c");
  for (auto id : c.ids()) {
    ASSERT_EQ(c[id].applied.size(), 3u) << id;
    EXPECT_EQ(c[id].applied.back().second, "c");
  }
}

TEST(Scenario, TransferRequestFromAFollowerAndToNonVoters) {
  Cluster c({1, 2, 3});
  c.elect(1);
  // Asked at a follower, the request travels to the leader.
  c.node(2).transfer_leader(2);
  c.stabilize();
  EXPECT_EQ(c.node(2).role(), StateRole::Leader);
  // A transfer to an unknown node or to the leader itself changes nothing.
  c.node(2).transfer_leader(9);
  c.node(2).transfer_leader(2);
  c.stabilize();
  EXPECT_EQ(c.node(2).role(), StateRole::Leader);
  EXPECT_TRUE(c.node(2).propose("", "ok").has_value());
}

TEST(Scenario, TransferToAnUnreachableNodeIsAbandoned) {
  Cluster c({1, 2, 3});
  c.elect(1);
  c.isolate(3);
  c.node(1).transfer_leader(3);
  EXPECT_FALSE(c.node(1).propose("", "x").has_value());
  Config cfg = c.config_for(1);
  for (uint64_t i = 0; i < cfg.election_tick; ++i) {
    c.tick(1);
    c.stabilize();
  }
  EXPECT_EQ(c.node(1).role(), StateRole::Leader);
  EXPECT_TRUE(c.node(1).propose("", "x").has_value());
}

TEST(Scenario, ReadIndex) {
  Cluster c({1, 2, 3});
  c.elect(1);
  propose(c, 1, "a");
  uint64_t commit = c.node(1).committed();

  // At the leader: confirmed by a heartbeat round.
  c.node(1).read_index("r1");
  c.stabilize();
  ASSERT_EQ(c[1].read_states.size(), 1u);
  EXPECT_EQ(c[1].read_states[0], (ReadState{commit, "r1"}));

  // From a follower: forwarded and answered through the leader.
  c.node(2).read_index("r2");
  c.stabilize();
  ASSERT_EQ(c[2].read_states.size(), 1u);
  EXPECT_EQ(c[2].read_states[0], (ReadState{commit, "r2"}));

  // Without a quorum the leader cannot confirm its leadership: no answer.
  c.isolate(1);
  c.node(1).read_index("r3");
  c.stabilize();
  EXPECT_EQ(c[1].read_states.size(), 1u);

  // Without a known leader the request is refused.
  Cluster lone({1, 2, 3});
  lone.node(2).read_index("r4");
  lone.stabilize();
  ASSERT_EQ(lone[2].read_states.size(), 1u);
  EXPECT_EQ(lone[2].read_states[0], (ReadState{0, "r4", true}));
}

TEST(Scenario, ReadIndexWaitsForTheNewLeadersFirstCommit) {
  Cluster c({1, 2, 3});
  c.elect(1);
  propose(c, 1, "a");
  // Node 2 wins an election but its empty entry is not yet acknowledged by anyone.
  c.drop_if = [](const Message& m) { return m.type == MessageType::AppendResponse && m.to == 2; };
  c.node(1).transfer_leader(2);
  c.stabilize();
  ASSERT_EQ(c.node(2).role(), StateRole::Leader);
  uint64_t before = c.node(2).committed();
  c.node(2).read_index("early");
  c.node(3).read_index("early-follower");
  c.stabilize();
  EXPECT_TRUE(c[2].read_states.empty());
  EXPECT_TRUE(c[3].read_states.empty());
  c.drop_if = nullptr;
  c.tick(2);
  c.stabilize();
  ASSERT_EQ(c[2].read_states.size(), 1u);
  // The answer covers the new leader's empty entry, never just the old commit index.
  EXPECT_GT(c[2].read_states[0].index, before);
  EXPECT_EQ(c[2].read_states[0].index, c.node(2).committed());
  ASSERT_EQ(c[3].read_states.size(), 1u);
  EXPECT_EQ(c[3].read_states[0].request_ctx, "early-follower");
}

ConfChangeV2 change(std::vector<ConfChangeSingle> changes, std::string ctx = {}) {
  ConfChangeV2 cc;
  cc.changes = std::move(changes);
  cc.context = std::move(ctx);
  return cc;
}

TEST(Scenario, LearnerToVoterToRemovingTheLeader) {
  Cluster c({1, 2, 3});
  c.elect(1);
  propose(c, 1, "a");
  c.add_node(4, ConfState{{1, 2, 3}, {}, {}, {}, false});

  ASSERT_TRUE(c.node(1).propose_conf_change(change({{ConfChangeType::AddLearnerNode, 4}})));
  c.stabilize();
  EXPECT_EQ(c.node(1).conf_state().learners, (std::vector<uint64_t>{4}));
  propose(c, 1, "b");
  ASSERT_EQ(c[4].applied.size(), 2u);  // the learner replicates everything
  EXPECT_EQ(c.node(4).conf_state().learners, (std::vector<uint64_t>{4}));
  // A learner never campaigns.
  c.tick(4, 100);
  EXPECT_EQ(c.node(4).role(), StateRole::Follower);

  ASSERT_TRUE(c.node(1).propose_conf_change(change({{ConfChangeType::AddNode, 4}})));
  c.stabilize();
  EXPECT_EQ(c.node(1).conf_state().voters, (std::vector<uint64_t>{1, 2, 3, 4}));
  EXPECT_EQ(c.node(4).conf_state().voters, (std::vector<uint64_t>{1, 2, 3, 4}));

  ASSERT_TRUE(c.node(1).propose_conf_change(change({{ConfChangeType::RemoveNode, 1}})));
  c.stabilize();
  // The removed leader steps down once the change is applied.
  EXPECT_EQ(c.node(1).role(), StateRole::Follower);
  EXPECT_EQ(c.node(2).conf_state().voters, (std::vector<uint64_t>{2, 3, 4}));
  c.isolate(1);
  // The remaining voters elect a successor once their election timeouts run out.
  std::optional<uint64_t> next;
  for (int t = 0; t < 100 && !next; ++t) {
    for (auto id : {2, 3, 4}) c.tick(id);
    c.stabilize();
    next = c.leader_of_term();
  }
  ASSERT_TRUE(next.has_value());
  ASSERT_NE(*next, 1u);
  propose(c, *next, "c");
  for (auto id : {2, 3, 4}) {
    ASSERT_EQ(c[id].applied.size(), 3u) << id;
    EXPECT_EQ(c[id].applied.back().second, "c");
  }
  // The removed node is not promotable any more.
  c.tick(1, 100);
  EXPECT_EQ(c.node(1).role(), StateRole::Follower);
}

TEST(Scenario, JointChangeWithAutomaticLeave) {
  Cluster c({1, 2, 3});
  c.elect(1);
  c.add_node(4, ConfState{{1, 2, 3}, {}, {}, {}, false});
  // Replace 3 by 4 in one step: two voter changes need a joint configuration.
  ASSERT_TRUE(c.node(1).propose_conf_change(
      change({{ConfChangeType::AddNode, 4}, {ConfChangeType::RemoveNode, 3}}, "swap")));
  c.stabilize();
  for (auto id : {1, 2, 4}) {
    const auto& seen = c[id].conf_states;
    ASSERT_GE(seen.size(), 2u) << id;
    EXPECT_EQ(seen[seen.size() - 2], (ConfState{{1, 2, 4}, {}, {1, 2, 3}, {}, true})) << id;
    EXPECT_EQ(seen.back(), (ConfState{{1, 2, 4}, {}, {}, {}, false})) << id;
    EXPECT_EQ(c.node(id).conf_state(), (ConfState{{1, 2, 4}, {}, {}, {}, false})) << id;
    EXPECT_EQ(c[id].storage->conf_state(), (ConfState{{1, 2, 4}, {}, {}, {}, false})) << id;
  }
  propose(c, 1, "after");
  EXPECT_EQ(c[4].applied.back().second, "after");
}

TEST(Scenario, JointChangeExplicitLeaveAndRefusals) {
  Cluster c({1, 2, 3});
  c.elect(1);
  c.add_node(4, ConfState{{1, 2, 3}, {}, {}, {}, false});
  ConfChangeV2 enter = change({{ConfChangeType::AddNode, 4}});
  enter.transition = ConfChangeTransition::JointExplicit;
  ASSERT_TRUE(c.node(1).propose_conf_change(enter));
  // A second change while the first is not applied is refused.
  auto again = c.node(1).propose_conf_change(change({{ConfChangeType::AddNode, 5}}));
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().kind, RaftError::Kind::ConfChange);
  c.stabilize();
  EXPECT_EQ(c.node(1).conf_state(), (ConfState{{1, 2, 3, 4}, {}, {1, 2, 3}, {}, false}));
  // Still joint: nothing but a leave is accepted.
  auto inside = c.node(1).propose_conf_change(change({{ConfChangeType::AddNode, 5}}));
  ASSERT_FALSE(inside.has_value());
  EXPECT_EQ(inside.error().display(), "must transition out of joint config first");
  ASSERT_TRUE(c.node(1).propose_conf_change(ConfChangeV2{}));
  c.stabilize();
  EXPECT_EQ(c.node(1).conf_state(), (ConfState{{1, 2, 3, 4}, {}, {}, {}, false}));
  auto leave = c.node(1).propose_conf_change(ConfChangeV2{});
  ASSERT_FALSE(leave.has_value());
  EXPECT_EQ(leave.error().display(), "not in joint state; refusing empty conf change");
  // A change that the membership would refuse is refused before it is proposed.
  auto none = c.node(1).propose_conf_change(change({{ConfChangeType::RemoveNode, 1},
                                                    {ConfChangeType::RemoveNode, 2},
                                                    {ConfChangeType::RemoveNode, 3},
                                                    {ConfChangeType::RemoveNode, 4}}));
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().display(), "removed all voters");
  uint64_t last = c.node(1).last_index();
  c.stabilize();
  EXPECT_EQ(c.node(1).last_index(), last);
}

TEST(Scenario, SnapshotForAFollowerBehindTheFirstIndex) {
  Cluster c({1, 2, 3});
  c.elect(1);
  c.isolate(3);
  for (int i = 0; i < 5; ++i) propose(c, 1, "v" + std::to_string(i));
  // The leader compacts everything applied.
  uint64_t applied = c[1].applied_index;
  ASSERT_TRUE(c[1].storage->create_snapshot(applied, c.node(1).conf_state(),
                                            "state-at-" + std::to_string(applied)));
  c.heal();
  c.tick(1);
  c.stabilize();
  EXPECT_EQ(c[3].storage->stored_snapshot().metadata.index, applied);
  EXPECT_EQ(c[3].storage->stored_snapshot().data, "state-at-" + std::to_string(applied));
  EXPECT_EQ(c.node(3).applied(), applied);
  propose(c, 1, "after");
  EXPECT_EQ(c[3].applied.back().second, "after");
  EXPECT_EQ(c.node(3).committed(), c.node(1).committed());
}

TEST(Scenario, LostSnapshotIsSentAgain) {
  Cluster c({1, 2, 3});
  c.elect(1);
  c.isolate(3);
  for (int i = 0; i < 3; ++i) propose(c, 1, "v");
  ASSERT_TRUE(c[1].storage->create_snapshot(c[1].applied_index, c.node(1).conf_state(), "s"));
  c.heal();
  int snapshots = 0;
  c.drop_if = [&snapshots](const Message& m) {
    return m.type == MessageType::Snapshot && ++snapshots == 1;
  };
  for (int i = 0; i < 30; ++i) {
    c.tick(1);
    c.stabilize();
  }
  EXPECT_GE(snapshots, 2);
  EXPECT_EQ(c.node(3).committed(), c.node(1).committed());
}

// A follower installs the snapshot it was sent after the leader has compacted past it: its answer
// brings the newer snapshot at once, without waiting for the first one to be presumed lost.
TEST(Scenario, AnOvertakenSnapshotIsFollowedByTheNewerOneAtOnce) {
  Cluster c({1, 2, 3});
  c.elect(1);
  c.isolate(3);
  for (int i = 0; i < 3; ++i) propose(c, 1, "v");
  ASSERT_TRUE(c[1].storage->create_snapshot(c[1].applied_index, c.node(1).conf_state(), "s1"));
  std::optional<Message> held;
  c.drop_if = [&held](const Message& m) {
    if (m.type != MessageType::Snapshot || held) return false;
    held = m;
    return true;
  };
  c.heal();
  c.tick(1);
  c.stabilize();
  ASSERT_TRUE(held);
  c.drop_if = nullptr;
  for (int i = 0; i < 3; ++i) propose(c, 1, "w");
  ASSERT_TRUE(c[1].storage->create_snapshot(c[1].applied_index, c.node(1).conf_state(), "s2"));
  c.queue().push_back(*held);
  c.stabilize();
  EXPECT_EQ(c[3].storage->stored_snapshot().data, "s2");
  EXPECT_EQ(c.node(3).committed(), c.node(1).committed());
}

TEST(Scenario, ReadyMessagesAreSplitByDurability) {
  Cluster c({1, 2, 3});
  c.elect(1);
  c.process_all();
  ASSERT_TRUE(c.node(1).propose("", "x").has_value());
  Ready rd = c.node(1).ready();
  // The leader's appends may go out before its own write.
  ASSERT_FALSE(rd.messages.empty());
  for (const auto& m : rd.messages) EXPECT_EQ(m.type, MessageType::Append);
  EXPECT_TRUE(rd.persisted_messages.empty());
  ASSERT_TRUE(c[1].storage->append(rd.entries).has_value());
  c.node(1).advance(rd);
  // A follower's acknowledgement must wait for its write.
  ASSERT_TRUE(c.node(2).step(rd.messages[0]).has_value());
  Ready frd = c.node(2).ready();
  EXPECT_TRUE(frd.messages.empty());
  ASSERT_EQ(frd.persisted_messages.size(), 1u);
  EXPECT_EQ(frd.persisted_messages[0].type, MessageType::AppendResponse);
  EXPECT_EQ(frd.entries.size(), 1u);
}

TEST(Scenario, RestartKeepsTermVoteAndLog) {
  Cluster c({0, 1, 2});
  c.elect(0);
  propose(c, 0, "a");
  auto storage = c[1].storage;
  Config cfg = c.config_for(1);
  cfg.applied = storage->hard_state().commit;
  auto again = RawNode::create(cfg, storage);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ((*again)->term(), c.node(1).term());
  EXPECT_EQ((*again)->vote(), std::optional<uint64_t>(0));  // voted for node 0
  EXPECT_EQ((*again)->last_index(), c.node(1).last_index());
  EXPECT_EQ((*again)->committed(), c.node(1).committed());
  EXPECT_FALSE((*again)->leader().has_value());
}

}  // namespace
}  // namespace kelvarin::raft::core

namespace kelvarin::raft::core {
namespace {

TEST(Scenario, SingleVoterReadIndexWaitsForItsFirstCommit) {
  auto storage = std::make_shared<MemStorage>(ConfState{{0}, {}, {}, {}, false});
  auto node = std::move(RawNode::create(testutil::test_config(0), storage).value());
  node->campaign();
  node->read_index("early");
  Ready rd = node->ready();
  EXPECT_TRUE(rd.read_states.empty());
  ASSERT_TRUE(storage->append(rd.entries).has_value());
  node->advance(rd);
  ASSERT_TRUE(node->has_ready());
  rd = node->ready();
  ASSERT_EQ(rd.read_states.size(), 1u);
  EXPECT_EQ(rd.read_states[0], (ReadState{1, "early"}));
  node->advance(rd);
  // Once its term has a commit, a single voter answers at once.
  node->read_index("later");
  rd = node->ready();
  ASSERT_EQ(rd.read_states.size(), 1u);
  EXPECT_EQ(rd.read_states[0], (ReadState{1, "later"}));
}

TEST(Scenario, UnreachableFollowerIsProbedAgain) {
  Cluster c({1, 2, 3});
  c.elect(1);
  propose(c, 1, "a");
  const auto& pr = c.node(1).raft().tracker().progress().at(2);
  EXPECT_EQ(pr.state, ProgressState::Replicate);
  c.node(1).report_unreachable(2);
  EXPECT_EQ(pr.state, ProgressState::Probe);
  EXPECT_EQ(pr.next, pr.match + 1);
  propose(c, 1, "b");
  EXPECT_EQ(c.node(1).raft().tracker().progress().at(2).state, ProgressState::Replicate);
  EXPECT_EQ(c[2].applied.back().second, "b");
}

TEST(Scenario, FlowControlLimitsMessagesInFlight) {
  Cluster c({1, 2}, [](Config& cfg) {
    cfg.max_inflight_msgs = 2;
    cfg.max_size_per_msg = 1;  // one entry per message
  });
  c.elect(1);
  c.cut(1, 2);  // appends vanish; the follower stays in the replicating state
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(c.node(1).propose("", "x"));
  c.process(1);
  const auto& pr = c.node(1).raft().tracker().progress().at(2);
  EXPECT_EQ(pr.inflights.count(), 2u);
  EXPECT_TRUE(pr.is_paused());
  c.queue().clear();
  c.heal();
  // Heartbeat answers free a slot so that replication resumes.
  for (int i = 0; i < 20; ++i) {
    c.tick(1);
    c.stabilize();
  }
  EXPECT_EQ(c.node(2).committed(), c.node(1).committed());
  EXPECT_EQ(c[2].applied.size(), 5u);
}

TEST(Scenario, MessagesWithoutATermAreIgnored) {
  Cluster c({1, 2, 3});
  c.elect(1);
  Message bogus;
  bogus.type = MessageType::Append;
  bogus.from = 3;
  bogus.to = 2;
  bogus.term = 0;
  bogus.index = 100;
  ASSERT_TRUE(c.node(2).step(bogus).has_value());
  EXPECT_EQ(c.node(2).leader(), std::optional<uint64_t>(1));
  EXPECT_FALSE(c.node(2).has_ready());
}

TEST(Scenario, NoCampaignWithAnUnappliedMembershipChange) {
  // Node 2 restarts with a committed membership change that its state machine has not applied.
  auto storage = storage_with({1, 2, 3}, {1, 1}, 1, 3);
  ConfChangeV2 cc{ConfChangeTransition::Auto, {{ConfChangeType::AddLearnerNode, 4}}, ""};
  ASSERT_TRUE(
      storage->append({Entry{EntryType::ConfChangeV2, 1, 3, encode_conf_change_v2(cc), ""}}));
  Config cfg = testutil::test_config(2);
  cfg.applied = 2;
  auto node = std::move(RawNode::create(cfg, storage).value());
  for (int i = 0; i < 50; ++i) node->tick();
  EXPECT_EQ(node->role(), StateRole::Follower);
  // Once it is applied, the node campaigns.
  Ready rd = node->ready();
  ASSERT_EQ(rd.committed_entries.size(), 1u);
  ASSERT_TRUE(node->apply_conf_change(cc).has_value());
  node->advance(rd);
  node->advance_apply_to(3);
  for (int i = 0; i < 50; ++i) node->tick();
  EXPECT_EQ(node->role(), StateRole::PreCandidate);
}

TEST(Scenario, NodeThatItsLogMakesAVoterCampaigns) {
  // Sole voter 0 promoted learner 1 and sent it one more entry, then restarted without that entry
  // and without knowing that the promotion committed. Node 0 must win in {0, 1} too, where 1's
  // longer log refuses it; node 1, a voter only by its log, is the one that can win.
  ConfChangeV2 promote{ConfChangeTransition::Auto, {{ConfChangeType::AddNode, 1}}, ""};
  Entry change{EntryType::ConfChangeV2, 1, 2, encode_conf_change_v2(promote), ""};
  Cluster c({});
  for (uint64_t id : {0, 1}) {
    auto storage = std::make_shared<MemStorage>(ConfState{{0}, {1}, {}, {}, false});
    std::vector<Entry> ents{Entry{EntryType::Normal, 1, 1, {}, {}}, change};
    if (id == 1) ents.push_back(Entry{EntryType::Normal, 1, 3, "tail", {}});
    ASSERT_TRUE(storage->append(ents).has_value());
    storage->set_hard_state(HardState{1, std::nullopt, 1});
    c.add_node_with_storage(id, storage);
  }
  std::optional<uint64_t> leader;
  for (int t = 0; t < 100 && !leader; ++t) {
    for (auto id : c.ids()) c.tick(id);
    c.stabilize();
    leader = c.leader_of_term();
  }
  ASSERT_TRUE(leader.has_value());
  ASSERT_TRUE(c.node(*leader).propose("", "x"));
  c.stabilize();
  for (uint64_t id : {0, 1}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(c.node(id).conf_state().voters, (std::vector<uint64_t>{0, 1}));
    ASSERT_FALSE(c[id].applied.empty());
    EXPECT_EQ(c[id].applied.back().second, "x");
  }
}

}  // namespace
}  // namespace kelvarin::raft::core
