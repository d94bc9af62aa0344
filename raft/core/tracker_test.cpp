/*
 * Exercises membership transitions, quorum activity and per-follower flow control. The membership
 * tests build state from a ConfState with Changer::restore; the transition table then runs one
 * Changer operation per row and compares the resulting ConfState or the exact error text, so
 * rewording an error in the Changer breaks rows here. The Progress tests drive a single object
 * through sends, acknowledgements and rejections, where the order of the steps matters because
 * later expectations build on earlier ones.
 */
#include "raft/core/tracker.h"

#include <gtest/gtest.h>

namespace kelvarin::raft::core {
namespace {

ConfChangeSingle add(uint64_t id) { return {ConfChangeType::AddNode, id}; }
ConfChangeSingle learner(uint64_t id) { return {ConfChangeType::AddLearnerNode, id}; }
ConfChangeSingle remove(uint64_t id) { return {ConfChangeType::RemoveNode, id}; }

// Installs a restored configuration with last log index 10, so every member starts with next 11
// and is marked active. The inflight limit of 16 is given twice: restore uses it for these
// members, and a Changer reads the tracker's copy for members added later.
ProgressTracker tracker_for(const ConfState& cs) {
  ProgressTracker t(16);
  auto r = Changer::restore(cs, 10, 16);
  EXPECT_TRUE(r.has_value()) << r.error();
  t.set(std::move(r->first), std::move(r->second));
  return t;
}

// Runs each row from its start membership. ConfState initialisers list voters, learners, outgoing
// voters, learners_next and auto_leave, in that order, and ids in `want` must be ascending because
// to_conf_state emits them sorted.
TEST(ConfChange, Transitions) {
  enum class Op { Simple, EnterAuto, EnterExplicit, Leave };
  struct Case {
    const char* name;
    ConfState start;
    Op op;
    std::vector<ConfChangeSingle> changes;
    ConfState want;  // when error is empty
    std::string error;
  };
  const Case cases[] = {
      {"add voter",
       {{1}, {}, {}, {}, false},
       Op::Simple,
       {add(2)},
       {{1, 2}, {}, {}, {}, false},
       ""},
      {"add node zero",
       {{1}, {}, {}, {}, false},
       Op::Simple,
       {add(0)},
       {{0, 1}, {}, {}, {}, false},
       ""},
      {"add learner",
       {{1}, {}, {}, {}, false},
       Op::Simple,
       {learner(2)},
       {{1}, {2}, {}, {}, false},
       ""},
      {"promote learner",
       {{1}, {2}, {}, {}, false},
       Op::Simple,
       {add(2)},
       {{1, 2}, {}, {}, {}, false},
       ""},
      {"demote voter",
       {{1, 2}, {}, {}, {}, false},
       Op::Simple,
       {learner(2)},
       {{1}, {2}, {}, {}, false},
       ""},
      {"remove voter",
       {{1, 2, 3}, {}, {}, {}, false},
       Op::Simple,
       {remove(3)},
       {{1, 2}, {}, {}, {}, false},
       ""},
      {"remove unknown is a no-op",
       {{1}, {}, {}, {}, false},
       Op::Simple,
       {remove(9)},
       {{1}, {}, {}, {}, false},
       ""},
      {"two voters at once",
       {{1}, {}, {}, {}, false},
       Op::Simple,
       {add(2), add(3)},
       {},
       "more than one voter changed without entering joint config"},
      {"swap needs joint",
       {{1, 2}, {}, {}, {}, false},
       Op::Simple,
       {add(3), remove(2)},
       {},
       "more than one voter changed without entering joint config"},
      {"remove the last voter",
       {{1}, {}, {}, {}, false},
       Op::Simple,
       {remove(1)},
       {},
       "removed all voters"},
      {"simple inside joint",
       {{1, 2}, {}, {1}, {}, true},
       Op::Simple,
       {add(3)},
       {},
       "can't apply simple config change in joint config"},
      {"enter joint",
       {{1, 2, 3}, {}, {}, {}, false},
       Op::EnterAuto,
       {add(4), remove(3)},
       {{1, 2, 4}, {}, {1, 2, 3}, {}, true},
       ""},
      {"enter joint explicit",
       {{1, 2, 3}, {}, {}, {}, false},
       Op::EnterExplicit,
       {add(4)},
       {{1, 2, 3, 4}, {}, {1, 2, 3}, {}, false},
       ""},
      {"demote inside joint waits",
       {{1, 2, 3}, {}, {}, {}, false},
       Op::EnterAuto,
       {learner(3)},
       {{1, 2}, {}, {1, 2, 3}, {3}, true},
       ""},
      {"enter joint twice",
       {{1, 2}, {}, {1}, {}, true},
       Op::EnterAuto,
       {add(3)},
       {},
       "config is already joint"},
      {"joint with no voters",
       {{}, {1}, {}, {}, false},
       Op::EnterAuto,
       {add(2)},
       {},
       "can't make a zero-voter config joint"},
      {"joint removing everyone",
       {{1, 2}, {}, {}, {}, false},
       Op::EnterAuto,
       {remove(1), remove(2)},
       {},
       "removed all voters"},
      {"leave joint",
       {{1, 2, 4}, {}, {1, 2, 3}, {}, true},
       Op::Leave,
       {},
       {{1, 2, 4}, {}, {}, {}, false},
       ""},
      {"leave joint demotes",
       {{1, 2}, {}, {1, 2, 3}, {3}, true},
       Op::Leave,
       {},
       {{1, 2}, {3}, {}, {}, false},
       ""},
      {"leave non-joint",
       {{1, 2}, {}, {}, {}, false},
       Op::Leave,
       {},
       {},
       "can't leave a non-joint config"},
  };
  for (const auto& tc : cases) {
    ProgressTracker t = tracker_for(tc.start);
    Changer ch(t, 10);
    Changer::Result r;
    switch (tc.op) {
      case Op::Simple:
        r = ch.simple(tc.changes);
        break;
      case Op::EnterAuto:
        r = ch.enter_joint(true, tc.changes);
        break;
      case Op::EnterExplicit:
        r = ch.enter_joint(false, tc.changes);
        break;
      case Op::Leave:
        r = ch.leave_joint();
        break;
    }
    // Rows with an error text must fail with exactly that text, and their `want` is ignored.
    if (!tc.error.empty()) {
      ASSERT_FALSE(r.has_value()) << tc.name;
      EXPECT_EQ(r.error(), tc.error) << tc.name;
      continue;
    }
    ASSERT_TRUE(r.has_value()) << tc.name << ": " << r.error();
    EXPECT_EQ(r->first.to_conf_state(), tc.want) << tc.name;
    // Every member has progress; nobody else does.
    std::set<uint64_t> members = r->first.voters.ids();
    // Nodes in learners_next need no insertion, since check guarantees that they are outgoing
    // voters and so already in the set.
    members.insert(r->first.learners.begin(), r->first.learners.end());
    std::set<uint64_t> tracked;
    for (const auto& [id, pr] : r->second) {
      tracked.insert(id);
      // When 3 is demoted on entering a joint configuration, its flag must still be false, because
      // 3 is in learners_next and not yet in learners.
      EXPECT_EQ(pr.is_learner, r->first.learners.count(id) != 0) << tc.name << " node " << id;
    }
    EXPECT_EQ(tracked, members) << tc.name;
  }
}

// Each refused state breaks one rule of check: node 2 is both voter and learner, auto_leave is set
// outside a joint configuration, and node 3 is in learners_next without being an outgoing voter.
// The last state is the valid form of that third case.
TEST(ConfChange, RestoreRefusesInconsistentState) {
  EXPECT_FALSE(Changer::restore(ConfState{{1, 2}, {2}, {}, {}, false}, 0, 4).has_value());
  EXPECT_FALSE(Changer::restore(ConfState{{1}, {}, {}, {}, true}, 0, 4).has_value());
  EXPECT_FALSE(Changer::restore(ConfState{{1}, {}, {}, {3}, false}, 0, 4).has_value());
  EXPECT_TRUE(Changer::restore(ConfState{{1}, {}, {1, 3}, {3}, true}, 0, 4).has_value());
}

TEST(ProgressTracker, QuorumActiveCountsSelfAndVotersOnly) {
  ProgressTracker t = tracker_for(ConfState{{1, 2, 3}, {4}, {}, {}, false});
  // restore marks every member active, so the flags are cleared first.
  for (auto& [id, pr] : t.progress()) pr.recent_active = false;
  EXPECT_FALSE(t.quorum_active(1));
  t.progress().at(4).recent_active = true;  // a learner does not help
  EXPECT_FALSE(t.quorum_active(1));
  t.progress().at(3).recent_active = true;
  EXPECT_TRUE(t.quorum_active(1));
}

TEST(Progress, FlowControl) {
  Progress pr(5, 2);
  EXPECT_FALSE(pr.is_paused());
  pr.sent_entries(true, 7);  // probe: one message at a time
  EXPECT_TRUE(pr.is_paused());
  EXPECT_FALSE(pr.maybe_decrease_to(9, 3));  // not the rejection of the last probe
  EXPECT_TRUE(pr.maybe_decrease_to(4, 2));
  // Accepting the rejection of 4 with hint 2 moves next back to 3, one past the hint.
  EXPECT_EQ(pr.next, 3u);
  EXPECT_TRUE(pr.maybe_update(6));
  pr.become_replicate();
  EXPECT_EQ(pr.next, 7u);
  pr.sent_entries(true, 8);
  pr.sent_entries(true, 9);
  EXPECT_TRUE(pr.is_paused());  // two messages in flight
  EXPECT_EQ(pr.next, 10u);
  // Freeing up to 8 releases one of the two slots; the append ending at 9 is still in flight.
  pr.inflights.free_to(8);
  EXPECT_FALSE(pr.is_paused());
  EXPECT_FALSE(pr.maybe_decrease_to(6, 0));  // stale: at or below the match
  EXPECT_TRUE(pr.maybe_decrease_to(9, 0));
  // While streaming, next falls back to one past the match, 6 + 1, and not to one past the hint of
  // 0.
  EXPECT_EQ(pr.next, 7u);
  pr.become_snapshot(20);
  EXPECT_TRUE(pr.is_paused());
  pr.become_probe();
  // Probing after a snapshot at 20 starts from 21, the first index the snapshot does not cover.
  EXPECT_EQ(pr.next, 21u);
}

// A rejection at or below the match is an old reply, except the one of the append right after the
// match with nothing else in flight whose hint lies below the match: a follower that lost an
// acknowledged tail. That one forgets the match and probes from the hint.
TEST(Progress, RejectionsAtTheMatch) {
  struct Case {
    const char* name;
    ProgressState state;
    uint64_t next;  // the match is 6
    uint64_t rejected, hint;
    bool counts;
    uint64_t want_match, want_next;
  };
  // In the lost-tail rows next is 7 and 6 is rejected with hint 3, so the match drops to 0 and
  // next becomes 3 + 1 = 4. With next at 10 or 9 the same rejection must leave both values alone.
  const Case cases[] = {
      {"streaming, lost tail", ProgressState::Replicate, 7, 6, 3, true, 0, 4},
      {"probing, lost tail", ProgressState::Probe, 7, 6, 3, true, 0, 4},
      {"streaming, later appends in flight", ProgressState::Replicate, 10, 6, 3, false, 6, 10},
      {"probing past the match", ProgressState::Probe, 9, 6, 3, false, 6, 9},
      {"hint at the match", ProgressState::Replicate, 7, 6, 6, false, 6, 7},
      {"older rejection", ProgressState::Replicate, 7, 5, 3, false, 6, 7},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Progress pr(1, 4);
    pr.maybe_update(6);
    if (tc.state == ProgressState::Replicate) pr.become_replicate();
    // From a match of 6, a next of 10 takes sends 7, 8 and 9, which fit the inflight limit of 4.
    for (uint64_t i = pr.next; i < tc.next; ++i) pr.sent_entries(true, i);
    // Pins next to the row's value in either state, whatever the sends did to it.
    pr.next = tc.next;
    EXPECT_EQ(pr.maybe_decrease_to(tc.rejected, tc.hint), tc.counts);
    EXPECT_EQ(pr.match, tc.want_match);
    EXPECT_EQ(pr.next, tc.want_next);
    // An accepted rejection must leave the follower probing and unpaused, so that the next append
    // can go out at once.
    if (tc.counts) {
      EXPECT_EQ(pr.state, ProgressState::Probe);
      EXPECT_FALSE(pr.is_paused());
    }
  }
}

}  // namespace
}  // namespace kelvarin::raft::core
