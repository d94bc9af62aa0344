// Each safety check of the simulation must catch a history that breaks its property.
#include "raft/core/testutil/invariants.h"

#include <gtest/gtest.h>

namespace kelvarin::raft::core::testutil {
namespace {

TEST(Invariants, TwoLeadersInOneTerm) {
  Invariants inv;
  EXPECT_FALSE(inv.on_leader(3, 0));
  EXPECT_FALSE(inv.on_leader(3, 0));
  EXPECT_FALSE(inv.on_leader(4, 1));
  EXPECT_TRUE(inv.on_leader(3, 2));
}

TEST(Invariants, LogMatching) {
  Invariants inv;
  EXPECT_FALSE(inv.on_persist(1, 5, 2, 1, 77));
  EXPECT_FALSE(inv.on_persist(2, 5, 2, 1, 77));
  EXPECT_TRUE(inv.on_persist(3, 5, 2, 2, 77));  // same entry, different predecessor term
  EXPECT_TRUE(inv.on_persist(3, 5, 2, 1, 78));  // same entry, different content
}

TEST(Invariants, CommittedEntriesAgree) {
  Invariants inv;
  EXPECT_FALSE(inv.on_commit(1, 4, 2, 2));
  EXPECT_FALSE(inv.on_commit(2, 4, 2, 5));
  EXPECT_TRUE(inv.on_commit(3, 4, 3, 3));
}

TEST(Invariants, LeaderCompleteness) {
  Invariants inv;
  ASSERT_FALSE(inv.on_commit(1, 1, 1, 1));
  ASSERT_FALSE(inv.on_commit(1, 2, 1, 2));
  ASSERT_FALSE(inv.on_commit(1, 3, 2, 2));
  EXPECT_FALSE(inv.on_leader_log(3, 2, 1, {1, 1, 2, 3}));
  EXPECT_FALSE(inv.on_leader_log(3, 2, 3, {2, 3}));    // 1 and 2 compacted
  EXPECT_TRUE(inv.on_leader_log(3, 2, 1, {1, 1}));     // missing 3
  EXPECT_TRUE(inv.on_leader_log(3, 2, 1, {1, 1, 3}));  // 3 overwritten
  // Entry 4 was committed in term 5: a leader of term 4 (elected before) need not hold it, one of
  // term 6 must.
  ASSERT_FALSE(inv.on_commit(1, 4, 5, 5));
  EXPECT_FALSE(inv.on_leader_log(4, 2, 1, {1, 1, 2, 4}));
  EXPECT_TRUE(inv.on_leader_log(6, 2, 1, {1, 1, 2, 4}));
}

TEST(Invariants, AppliedSequencesArePrefixesOfOne) {
  Invariants inv;
  EXPECT_FALSE(inv.on_apply(1, 1, 10));
  EXPECT_FALSE(inv.on_apply(1, 2, 20));
  EXPECT_FALSE(inv.on_apply(2, 1, 10));
  EXPECT_TRUE(inv.on_apply(2, 2, 21));  // diverges
  EXPECT_TRUE(inv.on_apply(1, 2, 20));  // applied twice
}

TEST(Invariants, NothingGoesBackwards) {
  Invariants inv;
  EXPECT_FALSE(inv.on_progress(1, 2, 5, 4));
  EXPECT_FALSE(inv.on_progress(1, 3, 6, 6));
  EXPECT_TRUE(inv.on_progress(1, 2, 6, 6));
  Invariants c;
  EXPECT_FALSE(c.on_progress(1, 2, 5, 4));
  EXPECT_TRUE(c.on_progress(1, 2, 4, 4));
  Invariants a;
  EXPECT_FALSE(a.on_progress(1, 2, 5, 4));
  EXPECT_TRUE(a.on_progress(1, 2, 5, 3));
}

TEST(Invariants, OneVotePerTerm) {
  Invariants inv;
  EXPECT_FALSE(inv.on_vote(0, 1, 2));
  EXPECT_FALSE(inv.on_vote(0, 1, 2));
  EXPECT_FALSE(inv.on_vote(0, 2, 1));
  EXPECT_TRUE(inv.on_vote(0, 1, 1));
}

TEST(Invariants, StaleReadIsCaught) {
  Invariants inv;
  inv.on_read_start("a", 7);
  inv.on_read_start("b", 7);
  EXPECT_FALSE(inv.on_read_done("a", 7));
  EXPECT_TRUE(inv.on_read_done("b", 6));
  EXPECT_FALSE(inv.on_read_done("unknown", 0));
}

}  // namespace
}  // namespace kelvarin::raft::core::testutil
