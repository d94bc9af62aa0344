/*
 * Plays the host of a single-voter node over a MemStorage, writing what each Ready carries before
 * acknowledging it. One voter is enough to commit, so no messages need delivering. The tests
 * restart nodes over an existing storage and check where the committed entries resume, how they
 * are batched and when they count as applied.
 */
#include "raft/core/raw_node.h"

#include <gtest/gtest.h>

#include "raft/core/testutil/cluster.h"

namespace kelvarin::raft::core {
namespace {

// A single voter that has committed `n` entries, with its storage.
struct SingleVoter {
  explicit SingleVoter(Config cfg)
      : storage(std::make_shared<MemStorage>(ConfState{{0}, {}, {}, {}, false})) {
    node = std::move(RawNode::create(cfg, storage).value());
    node->campaign();
    cycle();
  }
  // One full ready cycle; returns the committed entries handed out.
  std::vector<Entry> cycle() {
    std::vector<Entry> out;
    // Repeats because acknowledging one batch can produce the next.
    while (node->has_ready()) {
      Ready rd = node->ready();
      // Has to precede advance(), which tells the node that these entries are durable.
      EXPECT_TRUE(storage->append(rd.entries).has_value());
      if (rd.hard_state) storage->set_hard_state(*rd.hard_state);
      out.insert(out.end(), rd.committed_entries.begin(), rd.committed_entries.end());
      LightReady lr = node->advance(rd);
      if (lr.commit_index) {
        // Only the commit changes here; the stored term and vote must survive the rewrite.
        HardState hs = storage->hard_state();
        hs.commit = *lr.commit_index;
        storage->set_hard_state(hs);
      }
      out.insert(out.end(), lr.committed_entries.begin(), lr.committed_entries.end());
      if (!out.empty()) node->advance_apply_to(out.back().index);
    }
    return out;
  }
  std::shared_ptr<MemStorage> storage;
  std::unique_ptr<RawNode> node;
};

TEST(RawNode, CommittedEntriesPerReadyAreSizeLimited) {
  Config cfg = testutil::test_config(0);
  SingleVoter sv(cfg);
  for (int i = 0; i < 6; ++i) ASSERT_TRUE(sv.node->propose("", std::string(100, 'a' + i)));
  sv.cycle();
  // A second node over the same log, restarted with a per-ready budget of about two entries.
  cfg.max_committed_size_per_ready = 2 * 110;
  // Skips the new leader's empty entry at index 1, leaving the six proposals at 2 to 7. Two of
  // them, with 100 bytes of data each, fit the budget of 220; a third does not.
  cfg.applied = 1;
  auto again = std::move(RawNode::create(cfg, sv.storage).value());
  std::vector<size_t> batches;
  while (again->has_ready()) {
    Ready rd = again->ready();
    // Starts at the current applied index, so a round without committed entries acknowledges no
    // progress.
    uint64_t last = again->applied();
    batches.push_back(rd.committed_entries.size());
    if (!rd.committed_entries.empty()) last = rd.committed_entries.back().index;
    LightReady lr = again->advance(rd);
    if (!lr.committed_entries.empty()) {
      batches.push_back(lr.committed_entries.size());
      last = lr.committed_entries.back().index;
    }
    again->advance_apply_to(last);
  }
  EXPECT_EQ(batches, (std::vector<size_t>{2, 2, 2}));
}

TEST(RawNode, RestartAfterCompactionResumesFromTheSnapshot) {
  SingleVoter sv(testutil::test_config(0));
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(sv.node->propose("", "x"));
  sv.cycle();
  // The log holds the empty entry and four proposals, 1 to 5. With the snapshot at 3, only 4 and 5
  // are left to hand out after the restart.
  ASSERT_TRUE(sv.storage->create_snapshot(3, sv.storage->conf_state(), "img"));
  Config cfg = testutil::test_config(0);
  cfg.applied = 3;  // the state machine restored from the snapshot's image
  auto again = std::move(RawNode::create(cfg, sv.storage).value());
  EXPECT_EQ(again->applied(), 3u);
  EXPECT_EQ(again->committed(), 5u);
  Ready rd = again->ready();
  ASSERT_EQ(rd.committed_entries.size(), 2u);
  EXPECT_EQ(rd.committed_entries.front().index, 4u);
  // Nothing is handed out twice.
  again->advance(rd);
  again->advance_apply_to(5);
  EXPECT_FALSE(again->has_ready());
  again->campaign();
  EXPECT_EQ(again->role(), StateRole::Leader);
}

TEST(RawNode, StartRefusesACommitBeyondTheLog) {
  auto st = std::make_shared<MemStorage>(ConfState{{0}, {}, {}, {}, false});
  // Term 1, no vote and commit 3 over an empty log: the start must fail, since entries 1 to 3 do
  // not exist.
  st->set_hard_state(HardState{1, std::nullopt, 3});
  auto r = RawNode::create(testutil::test_config(0), st);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().display(), "hard state commit 3 is beyond the last index 0");
}

TEST(RawNode, ApplyingIsAcknowledgedSeparately) {
  SingleVoter sv(testutil::test_config(0));
  ASSERT_TRUE(sv.node->propose("", "x"));
  Ready rd = sv.node->ready();
  ASSERT_TRUE(sv.storage->append(rd.entries).has_value());
  LightReady lr = sv.node->advance(rd);
  ASSERT_EQ(lr.committed_entries.size(), 1u);
  // Handed out but not yet applied: nothing is handed out again, and applied stays put.
  EXPECT_EQ(sv.node->applied(), 1u);
  // advance() has already recorded the new commit index and marked entry 2 as handed out, so
  // neither counts as fresh output.
  EXPECT_FALSE(sv.node->has_ready());
  sv.node->advance_apply_to(2);
  EXPECT_EQ(sv.node->applied(), 2u);
}

}  // namespace
}  // namespace kelvarin::raft::core
