// Three replicas in one process over the in-process transport: step-down, snapshot catch-up with
// and without a fetch, a failed fetch, and a seeded run of kills, restarts and partitions checked
// by the consensus core's safety invariants.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <mutex>
#include <random>
#include <thread>

#include "common/temp_dir.h"
#include "kelvarin/v1/effects.pb.h"
#include "raft/core/testutil/invariants.h"
#include "raft/driver.h"
#include "raft/driver_log_store.h"
#include "raft/effects_applier.h"
#include "raft/handle.h"
#include "raft/storage.h"
#include "raft/testutil/driver_harness.h"
#include "raft/transport.h"
#include "storage/budget.h"
#include "tulmdb/storage.h"

namespace kelvarin::raft {
namespace {

using namespace std::chrono_literals;
using testutil::Harness;
using testutil::wait_until;

std::optional<uint64_t> follower_of(Harness& h, uint64_t leader) {
  for (uint64_t id : h.ids()) {
    if (id != leader) return id;
  }
  return std::nullopt;
}

void start_all(Harness& h) {
  for (uint64_t id : h.ids()) ASSERT_TRUE(h.start(id));
}

void write_keys(Harness& h, uint64_t id, int from, int to) {
  for (int i = from; i < to; ++i) {
    auto a = h.node(id).propose_raw("k" + std::to_string(i) + "=" + std::to_string(i));
    ASSERT_TRUE(a) << a.error();
  }
}

bool same_state(Harness& h, uint64_t a, uint64_t b) {
  auto sa = h[a].kv->snapshot_state();
  auto sb = h[b].kv->snapshot_state();
  return sa.kv == sb.kv && sa.applied == sb.applied;
}

uint64_t stored_snapshot_index(Harness& h, uint64_t id) {
  auto s = h[id].storage->stored_snapshot();
  return s && *s ? (*s)->metadata.index : 0;
}

// Three replicas, started and led: the set-up the cases below share.
class LedCluster : public ::testing::Test {
 protected:
  // Starts every replica with `election_tick` and waits for a leader.
  void lead(uint64_t election_tick = 10) {
    h.election_tick = election_tick;
    start_all(h);
    auto l = h.wait_leader();
    ASSERT_TRUE(l);
    leader = *l;
  }

  common::TempDir dir{"cluster"};
  Harness h{{1, 2, 3}, dir.path()};
  uint64_t leader = 0;
};

// A leader handing over takes no new proposal, but nothing failed: each path that proposes hears
// the retryable "not leader", naming the node leadership is going to, and a retry once the
// handover is over succeeds.
TEST_F(LedCluster, WhatIsProposedDuringAHandoverIsToldToRetry) {
  // The target cannot be reached, so the handover stays under way for the election timeout.
  lead(/*election_tick=*/200);
  const uint64_t target = *follower_of(h, leader);
  // A follower names the leader it knows.
  ASSERT_TRUE(wait_until([&] {
    auto st = h.node(target).status();
    return st && st->leader_id == leader;
  }));
  auto off = h.node(target).propose_raw("a=0");
  ASSERT_FALSE(off);
  EXPECT_EQ(off.error(), RaftHostError::not_leader(leader));
  // The effects applier's callers hear the same hint, in its retryable lost-leadership answer.
  v1::EffectsBatch batch;
  batch.set_shard_id(h.group());
  batch.set_request_id("during-handover");
  batch.set_write_origin(v1::WRITE_ORIGIN_NORMAL);
  const auto applier_on = [&](uint64_t id) {
    return RaftEffectsApplier(
        std::shared_ptr<const RaftNode>(std::shared_ptr<void>(), &h.node(id)));
  };
  auto at_follower = applier_on(target).propose(batch);
  ASSERT_FALSE(at_follower);
  EXPECT_EQ(at_follower.error().kind(), graph::apply::ApplyError::Kind::LostLeadership);
  EXPECT_EQ(at_follower.error().leader(), leader);
  EXPECT_EQ(at_follower.error().display(), "raft proposal lost leadership");
  h.net().isolate(target);
  ASSERT_TRUE(h.node(leader).transfer_leader(target));

  auto raw = h.node(leader).propose_raw("a=1");
  ASSERT_FALSE(raw);
  EXPECT_EQ(raw.error(), RaftHostError::not_leader(target));
  EXPECT_EQ(raw.error().display(), "not leader");
  auto cc = h.node(leader).propose_conf_change({RaftConfChange::Kind::AddLearner, 4});
  ASSERT_FALSE(cc);
  EXPECT_EQ(cc.error(), RaftHostError::not_leader(target));
  auto w = applier_on(leader).propose(batch);
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().kind(), graph::apply::ApplyError::Kind::LostLeadership);
  EXPECT_EQ(w.error().leader(), target);
  EXPECT_EQ(w.error().display(), "raft proposal lost leadership");

  // Whoever leads once the handover is over (it gives up on the unreachable target) takes the
  // retries.
  h.net().heal();
  ASSERT_TRUE(wait_until([&] {
    auto l = h.wait_leader();
    return l && h.node(*l).propose_raw("a=1").has_value();
  }));
  const uint64_t now = *h.wait_leader();
  auto again = h.node(now).propose_conf_change({RaftConfChange::Kind::AddLearner, 4});
  EXPECT_TRUE(again) << again.error();
}

// A node removed from the group that never hears of its removal (it is cut off while the change
// commits) goes on campaigning once it is back; the group keeps its leader and term and takes
// writes.
TEST_F(LedCluster, ARemovedNodeLeavesTheGroupWorking) {
  lead();
  const uint64_t removed = *follower_of(h, leader);
  h.net().isolate(removed);
  auto cs = h.node(leader).propose_conf_change({RaftConfChange::Kind::Remove, removed});
  ASSERT_TRUE(cs) << cs.error();
  const auto before = h.node(leader).status();
  ASSERT_TRUE(before);
  h.net().heal();
  // Several election timeouts of the removed node's campaigns.
  std::this_thread::sleep_for(500ms);
  for (int i = 0; i < 20; ++i) {
    auto a = h.node(leader).propose_raw("r" + std::to_string(i) + "=1");
    ASSERT_TRUE(a) << a.error();
  }
  const auto after = h.node(leader).status();
  ASSERT_TRUE(after);
  EXPECT_EQ(after->term, before->term);
  EXPECT_TRUE(h.node(leader).is_leader_sync());
  EXPECT_EQ(h.node(leader).conf_state()->voters.size(), 2u);
}

// A learner promoted while far behind (it was down while the group wrote and compacted) is
// caught up by the leader and then counts for the commit: with the other old voter gone, writes
// commit on the leader and the promoted node.
TEST_F(LedCluster, ALearnerPromotedWhileLaggingCatchesUpAndCountsForTheCommit) {
  h.voters = {1, 2};
  h.policy = SnapshotPolicy{10, 0};
  ASSERT_TRUE(h.start(1));
  ASSERT_TRUE(h.start(2));
  auto l = h.wait_leader();
  ASSERT_TRUE(l);
  leader = *l;
  auto learner = h.node(leader).propose_conf_change({RaftConfChange::Kind::AddLearner, 3});
  ASSERT_TRUE(learner) << learner.error();
  write_keys(h, leader, 0, 30);
  ASSERT_TRUE(h.start(3));
  auto voter = h.node(leader).propose_conf_change({RaftConfChange::Kind::AddVoter, 3});
  ASSERT_TRUE(voter) << voter.error();
  EXPECT_EQ(voter->voters.size(), 3u);
  const uint64_t other = leader == 1 ? 2 : 1;
  ASSERT_TRUE(wait_until([&] { return same_state(h, leader, 3); }));
  h.kill(other);
  write_keys(h, leader, 30, 35);
  EXPECT_TRUE(wait_until([&] { return same_state(h, leader, 3); }));
  EXPECT_EQ(h[3].kv->snapshot_state().kv.size(), 35u);
}

TEST(DriverCluster, StepDownAnswersProposalsButNotReads) {
  common::TempDir dir("cluster");
  Harness h({1, 2, 3}, dir.path());
  // A slower election timeout leaves the isolated leader in office long enough to take the
  // proposal and the read before it notices it lost its quorum.
  h.election_tick = 40;
  start_all(h);
  auto leader = h.wait_leader();
  ASSERT_TRUE(leader);
  ASSERT_TRUE(h.node(*leader).propose_raw("a=1"));
  h.net().isolate(*leader);
  auto proposal =
      std::async(std::launch::async, [&] { return h.node(*leader).propose_raw("b=2"); });
  auto read = std::async(std::launch::async, [&] { return h.node(*leader).read_index(4s); });
  // The isolated leader loses its quorum and steps down.
  ASSERT_EQ(proposal.wait_for(30s), std::future_status::ready);
  auto p = proposal.get();
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error(), RaftHostError::proposal_dropped());
  EXPECT_EQ(read.wait_for(0s), std::future_status::timeout);
  auto r = read.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), RaftHostError::read_index_timeout());
}

// A leader that loses office with an entry prepared never applies that entry, and the new
// leader's first entry at its index (empty) never reaches the state machine: the preparation must
// still be dropped, or it pins the state machine's storage for good.
TEST(DriverCluster, ADeposedLeaderDropsWhatItPrepared) {
  common::TempDir dir("cluster");
  Harness h({1, 2, 3}, dir.path());
  h.election_tick = 40;
  for (uint64_t id : h.ids()) h[id].kv->prepares = true;
  start_all(h);
  auto leader = h.wait_leader();
  ASSERT_TRUE(leader);
  ASSERT_TRUE(h.node(*leader).propose_raw("a=1"));
  h.net().isolate(*leader);
  auto p = h.node(*leader).propose_raw("b=2");
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error(), RaftHostError::proposal_dropped());
  // Told that the leadership is lost, a proposer that asks the node finds it no longer leading
  // (and so looks for the leader elsewhere).
  EXPECT_FALSE(h.node(*leader).is_leader_sync());
  testutil::KvDurable& kv = *h[*leader].kv;
  const auto standing = [&] {
    std::lock_guard lk(kv.mu);
    return kv.standing;
  };
  {
    std::lock_guard lk(kv.mu);
    ASSERT_FALSE(kv.prepared.empty());
    EXPECT_GT(kv.prepared.back(), kv.state.applied);
  }
  EXPECT_TRUE(wait_until([&] { return standing() == 0; }));
  // The group goes on without it, and the old leader catches up once it can.
  h.net().heal();
  auto next = h.wait_leader();
  ASSERT_TRUE(next);
  ASSERT_TRUE(h.node(*next).propose_raw("c=3"));
  EXPECT_TRUE(wait_until([&] { return same_state(h, *leader, *next); }));
}

// Writes whose entries a leader appended, then lost office or stopped before they committed: the
// entries may still be committed (the leader may have replicated them), so their proposers are
// told the outcome is unknown, never that the write was refused.
TEST(DriverCluster, AnEntryInFlightIsAnsweredWithAnUnknownOutcome) {
  struct Case {
    const char* name;
    bool stop;  // the leader's driver stops; else it hears of the newer term and steps down
    RaftHostError host;
    std::string apply_text;
  };
  const Case cases[] = {
      {"stepped down", false, RaftHostError::proposal_dropped(),
       "raft proposal lost leadership; outcome unknown, the next leader may still commit the "
       "batch"},
      {"stopped", true, RaftHostError::stopped_in_flight(),
       "raft consensus failed: raft driver stopped; outcome unknown, the entry may still be "
       "committed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    common::TempDir dir("cluster");
    Harness h({1, 2, 3}, dir.path());
    // Node 1 takes many seconds to notice it lost its quorum, so it still leads once isolated;
    // the others elect a leader of a newer term meanwhile.
    h.election_tick = 1000;
    ASSERT_TRUE(h.start(1));
    h.election_tick = 10;
    ASSERT_TRUE(h.start(2));
    ASSERT_TRUE(h.start(3));
    const auto first = h.wait_leader();
    ASSERT_TRUE(first);
    if (*first != 1) {
      ASSERT_TRUE(h.node(*first).transfer_leader(1));
    }
    ASSERT_TRUE(wait_until([&] { return h.node(1).is_leader_sync(); }));
    const auto led = h.node(1).status();
    ASSERT_TRUE(led);
    h.net().isolate(1);
    // Asked of the drivers, not read from the published flags: the leader that handed over to
    // node 1 may not have published its step-down yet.
    ASSERT_TRUE(wait_until([&] {
      for (uint64_t id : {2, 3}) {
        auto st = h.node(id).status();
        if (st && st->role == core::StateRole::Leader && st->term > led->term) return true;
      }
      return false;
    }));
    ASSERT_TRUE(h.node(1).is_leader_sync());

    const uint64_t last = *h[1].storage->last_index();
    const RaftEffectsApplier applier(
        std::shared_ptr<const RaftNode>(std::shared_ptr<void>(), &h.node(1)));
    v1::EffectsBatch batch;
    batch.set_shard_id(h.group());
    batch.set_request_id("in-flight");
    batch.set_write_origin(v1::WRITE_ORIGIN_NORMAL);
    auto write = std::async(std::launch::async, [&] { return applier.propose(batch); });
    auto raw = std::async(std::launch::async, [&] { return h.node(1).propose_raw("late=1"); });
    ASSERT_TRUE(wait_until([&] { return *h[1].storage->last_index() >= last + 2; }));
    if (c.stop) {
      h.kill(1);
    } else {
      h.net().heal();
    }
    auto w = write.get();
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().kind(), c.stop ? graph::apply::ApplyError::Kind::Consensus
                                       : graph::apply::ApplyError::Kind::LostLeadership);
    EXPECT_EQ(w.error().display(), c.apply_text);
    auto r = raw.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.host);
  }
}

TEST(DriverCluster, AFollowersReadWaitsUntilItHasAppliedTheReadIndex) {
  common::TempDir dir("cluster");
  Harness h({1, 2, 3}, dir.path());
  start_all(h);
  const uint64_t leader = *h.wait_leader();
  const uint64_t f = *follower_of(h, leader);
  h[f].kv->close_gate();
  auto a = h.node(leader).propose_raw("x=1");
  ASSERT_TRUE(a);
  ASSERT_TRUE(wait_until([&] { return h.node(f).committed_sync() >= a->index; }));
  auto read = std::async(std::launch::async, [&] { return h.node(f).read_index(30s); });
  EXPECT_EQ(read.wait_for(50ms), std::future_status::timeout);
  h[f].kv->open_gate();
  auto r = read.get();
  ASSERT_TRUE(r) << r.error();
  EXPECT_GE(*r, a->index);
  auto st = h.node(f).status();
  ASSERT_TRUE(st);
  EXPECT_GE(st->applied, *r);
  EXPECT_EQ(h[f].kv->snapshot_state().kv.at("x"), "1");
}

// A follower whose state machine lags behind entries committed in the old leader's term becomes
// the leader. Neither a read through it nor a write it takes may see a state without them: its
// read waits for its own first commit and then for the apply of everything before it, and its
// writes are applied after those entries, in log order.
TEST(DriverCluster, ANewLeaderServesNothingBeforeTheEntriesOfEarlierTerms) {
  common::TempDir dir("cluster");
  Harness h({1, 2, 3}, dir.path());
  start_all(h);
  const uint64_t old_leader = *h.wait_leader();
  const uint64_t f = *follower_of(h, old_leader);
  h[f].kv->close_gate();
  auto a = h.node(old_leader).propose_raw("x=1");
  ASSERT_TRUE(a) << a.error();
  ASSERT_TRUE(wait_until([&] { return h.node(f).committed_sync() >= a->index; }));
  ASSERT_TRUE(h.node(old_leader).transfer_leader(f));
  ASSERT_TRUE(wait_until([&] { return h.node(f).is_leader_sync(); }));

  auto read = std::async(std::launch::async, [&] { return h.node(f).read_index(30s); });
  auto write = std::async(std::launch::async, [&] { return h.node(f).propose_raw("x=2"); });
  EXPECT_EQ(read.wait_for(100ms), std::future_status::timeout);
  EXPECT_EQ(write.wait_for(0ms), std::future_status::timeout);
  EXPECT_FALSE(h[f].kv->snapshot_state().kv.contains("x"));
  h[f].kv->open_gate();
  auto r = read.get();
  ASSERT_TRUE(r) << r.error();
  EXPECT_GE(*r, a->index);
  auto w = write.get();
  ASSERT_TRUE(w) << w.error();
  EXPECT_GT(w->index, a->index);
  EXPECT_EQ(h[f].kv->snapshot_state().kv.at("x"), "2");
  for (uint64_t id : h.ids()) {
    EXPECT_TRUE(wait_until([&] {
      auto kv = h[id].kv->snapshot_state().kv;
      return kv.contains("x") && kv.at("x") == "2";
    })) << id;
  }
}

// A follower comes back from a power loss without the tail of its log it had acknowledged (the
// raft log's interval sync mode) and without its state machine's state. The leader's next
// heartbeat names a commit index beyond its log; the follower must take it only as far as its log
// is known to match, and the leader must find where the log ends and send the rest.
TEST(DriverCluster, AFollowerBackWithoutItsUnsyncedTailIsRepaired) {
  common::TempDir dir("cluster");
  Harness h({1, 2, 3}, dir.path());
  start_all(h);
  const uint64_t leader = *h.wait_leader();
  const uint64_t f = *follower_of(h, leader);
  write_keys(h, leader, 0, 5);
  ASSERT_TRUE(wait_until([&] { return same_state(h, leader, f); }));
  const uint64_t synced = h[f].storage->last_index().value();
  auto kept = h[f].storage->entries(1, synced + 1, std::nullopt).value();
  const core::HardState hs = h[f].storage->hard_state();
  const core::ConfState cs = h[f].storage->conf_state();
  write_keys(h, leader, 5, 10);
  ASSERT_TRUE(wait_until([&] { return same_state(h, leader, f); }));

  h.kill(f);
  h[f].storage = std::make_shared<testutil::RecordingStorage>();
  ASSERT_TRUE(h[f].storage->set_conf_state(cs));
  ASSERT_TRUE(h[f].storage->append_and_hardstate(kept, hs));
  h[f].kv = std::make_shared<testutil::KvDurable>();
  ASSERT_TRUE(h.start(f));
  write_keys(h, leader, 10, 11);
  EXPECT_TRUE(wait_until([&] { return same_state(h, leader, f); }));
  EXPECT_EQ(h[f].kv->snapshot_state().kv.size(), 11u);
}

TEST(DriverCluster, AMembershipChangeReachesEveryReplicasStore) {
  common::TempDir dir("cluster");
  Harness h({1, 2, 3}, dir.path());
  start_all(h);
  const uint64_t leader = *h.wait_leader();
  auto cs = h.node(leader).propose_conf_change({RaftConfChange::Kind::AddLearner, 4});
  ASSERT_TRUE(cs) << cs.error();
  EXPECT_EQ(cs->learners, std::vector<uint64_t>{4});
  for (uint64_t id : h.ids()) {
    ASSERT_TRUE(wait_until([&] { return h[id].storage->conf_state().learners.size() == 1; }))
        << "node " << id;
    auto now = h.node(id).conf_state();
    ASSERT_TRUE(now);
    EXPECT_EQ(now->learners, std::vector<uint64_t>{4});
  }
  // Removing a follower leaves a group of two that still commits.
  const uint64_t f = *follower_of(h, leader);
  auto removed = h.node(leader).propose_conf_change({RaftConfChange::Kind::Remove, f});
  ASSERT_TRUE(removed) << removed.error();
  EXPECT_EQ(removed->voters.size(), 2u);
  h.kill(f);
  EXPECT_TRUE(h.node(leader).propose_raw("after=1"));
}

// Isolates a follower while the leader writes past its log and compacts; returns the follower.
uint64_t leave_follower_behind(Harness& h, uint64_t leader, int keys) {
  const uint64_t f = *follower_of(h, leader);
  // The follower first holds everything committed so far, so nothing in flight moves it later.
  EXPECT_TRUE(wait_until([&] {
    return h[f].storage->hard_state().commit == h.node(leader).committed_sync() &&
           h[f].kv->snapshot_state().applied == h[leader].kv->snapshot_state().applied;
  }));
  h.net().isolate(f);
  write_keys(h, leader, 0, keys);
  EXPECT_TRUE(wait_until(
      [&] { return *h[leader].storage->first_index() > *h[f].storage->last_index() + 1; }));
  return f;
}

TEST(DriverCluster, ALaggingFollowerIsCaughtUpBySnapshot) {
  common::TempDir dir("cluster");
  Harness h({1, 2, 3}, dir.path());
  h.policy = SnapshotPolicy{10, 0};
  start_all(h);
  const uint64_t leader = *h.wait_leader();
  const uint64_t f = leave_follower_behind(h, leader, 30);
  h.net().heal();
  ASSERT_TRUE(wait_until([&] { return same_state(h, leader, f); }));
  EXPECT_GE(h[f].kv->restores, 1u);
  EXPECT_GE(h.net().fetches.load(), 1u);
  // The state machine is restored before the raft store records the snapshot (a failed restore
  // must leave the old log in place), so the record may follow the state by a moment.
  EXPECT_TRUE(wait_until([&] { return stored_snapshot_index(h, f) != 0; }));
  // It goes on replicating normally afterwards.
  write_keys(h, leader, 30, 33);
  ASSERT_TRUE(wait_until([&] { return same_state(h, leader, f); }));
}

TEST(DriverCluster, AnImageAlreadyStagedIsRestoredWithoutAFetch) {
  common::TempDir dir("cluster");
  Harness h({1, 2, 3}, dir.path());
  h.policy = SnapshotPolicy{10, 0};
  start_all(h);
  const uint64_t leader = *h.wait_leader();
  const uint64_t f = leave_follower_behind(h, leader, 25);
  auto d = *decode_snapshot_descriptor((*h[leader].storage->stored_snapshot())->data);
  std::filesystem::copy_file(h[leader].staging->path_of(d.id), h[f].staging->path_of(d.id));
  h.net().heal();
  ASSERT_TRUE(wait_until([&] { return same_state(h, leader, f); }));
  EXPECT_EQ(h.net().fetches.load(), 0u);
  EXPECT_GE(h[f].kv->restores, 1u);
}

// A staged file under the image's id that is not the image (a fetch cut short, a damaged disk)
// is never restored: the image is fetched again over it.
TEST(DriverCluster, AStagedFileThatIsNotTheImageIsFetchedAgain) {
  struct Case {
    const char* what;
    std::function<void(std::string&)> damage;
  };
  const std::vector<Case> cases = {
      {"cut short", [](std::string& b) { b.resize(b.size() / 2); }},
      {"one byte changed", [](std::string& b) { b[b.size() / 2] ^= 0x01; }},
      {"empty", [](std::string& b) { b.clear(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    common::TempDir dir("cluster");
    Harness h({1, 2, 3}, dir.path());
    h.policy = SnapshotPolicy{10, 0};
    start_all(h);
    const uint64_t leader = *h.wait_leader();
    const uint64_t f = leave_follower_behind(h, leader, 25);
    auto d = *decode_snapshot_descriptor((*h[leader].storage->stored_snapshot())->data);
    std::string bytes;
    {
      std::ifstream in(h[leader].staging->path_of(d.id), std::ios::binary);
      bytes.assign(std::istreambuf_iterator<char>(in), {});
    }
    c.damage(bytes);
    {
      std::ofstream out(h[f].staging->path_of(d.id), std::ios::binary | std::ios::trunc);
      out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    h.net().heal();
    ASSERT_TRUE(wait_until([&] { return same_state(h, leader, f); }));
    EXPECT_GE(h.net().fetches.load(), 1u);
    EXPECT_GE(h[f].kv->restores, 1u);
    EXPECT_TRUE(h.node(f).status());
  }
}

// A fetch that waits until released, so that the leader moves on meanwhile.
class HeldFetcher final : public SnapshotFetcher {
 public:
  explicit HeldFetcher(std::shared_ptr<SnapshotFetcher> inner) : inner_(std::move(inner)) {}
  std::expected<std::string, std::string> fetch(const StagedImage& d,
                                                uint64_t serving_node) override {
    {
      std::unique_lock lk(mu_);
      ++entered_;
      cv_.wait(lk, [&] { return released_; });
    }
    return inner_->fetch(d, serving_node);
  }
  uint64_t entered() {
    std::lock_guard lk(mu_);
    return entered_;
  }
  void release() {
    std::lock_guard lk(mu_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  std::shared_ptr<SnapshotFetcher> inner_;
  std::mutex mu_;
  std::condition_variable cv_;
  uint64_t entered_ = 0;
  bool released_ = false;
};

// Three nodes that take a snapshot every ten entries, led by node 1; node 2 is left behind and
// its fetch of the snapshot it is then sent is held, once entered, until `release`.
void hold_a_followers_snapshot_fetch(Harness& h, std::shared_ptr<HeldFetcher>& held) {
  h.policy = SnapshotPolicy{10, 0};
  // Nobody presumes the snapshot lost, or campaigns, while the follower's fetch is held.
  h.election_tick = 1000;
  ASSERT_TRUE(h.start(1));
  held = std::make_shared<HeldFetcher>(std::make_shared<PeerSnapshotFetcher>(
      h.net().directory(), h[2].staging,
      std::shared_ptr<testutil::InProcNetwork>(std::shared_ptr<void>(), &h.net())));
  h.fetcher_override = held;
  ASSERT_TRUE(h.start(2));
  h.fetcher_override = nullptr;
  ASSERT_TRUE(h.start(3));
  ASSERT_TRUE(h.node(1).campaign());
  ASSERT_TRUE(wait_until([&] { return h.node(1).is_leader_sync(); }));
  ASSERT_EQ(leave_follower_behind(h, 1, 30), 2u);
  h.net().heal();
  ASSERT_TRUE(wait_until([&] { return held->entered() == 1; }));
}

// The leader stages newer images while a follower has yet to fetch the one it was sent: that one
// stays until the follower has it, or the follower's group would stop on a fetch of a removed file.
// A leader that hands its leadership over no longer knows which follower waits on the image it
// was sent; the follower fetches it from that node all the same, so snapshots the node makes as a
// follower must not collect the image before the fetch had time to take it. Nor may they once the
// node has restarted, having forgotten whether it led at all.
TEST(DriverCluster, AnImageSentToAFollowerOutlivesNewerSnapshots) {
  enum class Sender { Leads, HandedOver, Restarted };
  const std::pair<Sender, const char*> cases[] = {
      {Sender::Leads, "the sender still leads"},
      {Sender::HandedOver, "the sender handed its leadership over"},
      {Sender::Restarted, "the sender restarted, and another node leads"},
  };
  for (const auto& [sender, name] : cases) {
    SCOPED_TRACE(name);
    common::TempDir dir("cluster");
    Harness h({1, 2, 3}, dir.path());
    std::shared_ptr<HeldFetcher> held;
    hold_a_followers_snapshot_fetch(h, held);
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    const uint64_t f = 2;
    const uint64_t sent = stored_snapshot_index(h, 1);
    uint64_t leader = 1;
    if (sender == Sender::HandedOver) {
      ASSERT_TRUE(h.node(1).transfer_leader(3));
      ASSERT_TRUE(wait_until([&] { return h.node(3).is_leader_sync(); }));
      leader = 3;
    } else if (sender == Sender::Restarted) {
      h.kill(1);
      ASSERT_TRUE(h.start(1));
      ASSERT_TRUE(h.node(3).campaign());
      ASSERT_TRUE(wait_until([&] { return h.node(3).is_leader_sync(); }));
      leader = 3;
    }
    write_keys(h, leader, 30, 45);
    ASSERT_TRUE(wait_until([&] { return stored_snapshot_index(h, 1) > sent; }));
    held->release();
    ASSERT_TRUE(wait_until([&] { return same_state(h, leader, f); }));
    EXPECT_TRUE(h.node(f).status());
    EXPECT_GE(h[f].kv->restores, 1u);
  }
}

// A node told to stop while it fetches a snapshot finishes the install first and then stops;
// restarted, it goes on from the installed snapshot and applies nothing twice.
TEST(DriverCluster, ANodeStoppedDuringASnapshotInstallRestartsFromIt) {
  common::TempDir dir("cluster");
  Harness h({1, 2, 3}, dir.path());
  std::shared_ptr<HeldFetcher> held;
  hold_a_followers_snapshot_fetch(h, held);
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  const uint64_t f = 2;
  const uint64_t sent = stored_snapshot_index(h, 1);
  h.node(f).request_stop();
  held->release();
  h.kill(f);
  EXPECT_EQ(stored_snapshot_index(h, f), sent);
  EXPECT_EQ(h[f].kv->restores, 1u);
  EXPECT_EQ(h[f].kv->snapshot_state().applied, sent);

  ASSERT_TRUE(h.start(f));
  write_keys(h, 1, 30, 33);
  ASSERT_TRUE(wait_until([&] { return same_state(h, 1, f); }));
  std::lock_guard lk(h[f].kv->mu);
  EXPECT_TRUE(h[f].kv->reapplied.empty());
}

// A node that installed a snapshot it was sent serves the image itself from then on: it may lead
// later, when the node that staged the image is gone.
TEST(DriverCluster, AReceivedSnapshotIsServedByTheNodeThatInstalledIt) {
  common::TempDir dir("cluster");
  Harness h({1, 2, 3, 4}, dir.path());
  h.voters = {1, 2, 3};
  h.policy = SnapshotPolicy{10, 0};
  for (uint64_t id : {1, 2, 3}) ASSERT_TRUE(h.start(id));
  const uint64_t leader = *h.wait_leader();
  const uint64_t f = leave_follower_behind(h, leader, 30);
  h.net().heal();
  ASSERT_TRUE(wait_until([&] { return same_state(h, leader, f); }));
  ASSERT_GE(h[f].kv->restores, 1u);
  // The follower takes over and the node that staged the image goes away.
  ASSERT_TRUE(h.node(leader).transfer_leader(f));
  ASSERT_TRUE(wait_until([&] { return h.node(f).is_leader_sync(); }));
  h.kill(leader);
  // A new member starts with nothing and is sent the snapshot.
  ASSERT_TRUE(h.start(4));
  auto added = h.node(f).propose_conf_change({RaftConfChange::Kind::AddLearner, 4});
  ASSERT_TRUE(added) << added.error();
  ASSERT_TRUE(wait_until([&] { return same_state(h, f, 4); }));
  EXPECT_TRUE(h.node(4).status());
  EXPECT_GE(h[4].kv->restores, 1u);
}

// A snapshot whose descriptor does not describe the snapshot's own image is refused before
// anything is fetched: its id names the file written in the staging directory, and its group and
// position are the state the image is installed as.
TEST(DriverCluster, ADescriptorForAnotherImageIsRefused) {
  struct Case {
    const char* what;
    std::function<void(StagedImage&)> change;
  };
  const std::vector<Case> cases = {
      {"an id that leaves the staging directory", [](StagedImage& d) { d.id = "../escaped"; }},
      {"an id with a path", [](StagedImage& d) { d.id = "sub/" + d.id; }},
      {"an id of another position",
       [](StagedImage& d) { d.id = fmt::format("{}-{}-{}", d.shard, d.index - 1, d.term); }},
      {"an image of an earlier index",
       [](StagedImage& d) {
         d.index -= 1;
         d.id = fmt::format("{}-{}-{}", d.shard, d.index, d.term);
       }},
      {"an image of another term",
       [](StagedImage& d) {
         d.term += 1;
         d.id = fmt::format("{}-{}-{}", d.shard, d.index, d.term);
       }},
      {"an image of another group",
       [](StagedImage& d) {
         d.shard += 1;
         d.id = fmt::format("{}-{}-{}", d.shard, d.index, d.term);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    common::TempDir dir("cluster");
    Harness h({1, 2, 3}, dir.path());
    h.policy = SnapshotPolicy{10, 0};
    start_all(h);
    const uint64_t leader = *h.wait_leader();
    const uint64_t f = leave_follower_behind(h, leader, 30);
    const uint64_t last_before = *h[f].storage->last_index();
    h.net().tamper = [&](core::Message& m) {
      if (m.to != f || !m.snapshot) return;
      auto d = decode_snapshot_descriptor(m.snapshot->data);
      ASSERT_TRUE(d);
      c.change(*d);
      m.snapshot->data = encode_snapshot_descriptor(*d);
    };
    h.net().heal();
    ASSERT_TRUE(wait_until([&] { return !h.node(f).status(); }));
    EXPECT_EQ(h.net().fetches.load(), 0u);
    EXPECT_EQ(h[f].kv->restores, 0u);
    EXPECT_FALSE(*h[f].storage->stored_snapshot());
    EXPECT_EQ(*h[f].storage->last_index(), last_before);
    EXPECT_FALSE(
        std::filesystem::exists(std::filesystem::path(h[f].staging->dir()) / ".." / "escaped"));
    h.net().tamper = nullptr;
  }
}

// A fetch that fails stops the follower's group without touching its raft store; restarted, the
// node starts from its old log and is caught up once the image can be fetched.
TEST(DriverCluster, AFailedFetchLeavesTheLogIntact) {
  common::TempDir dir("cluster");
  Harness h({1, 2, 3}, dir.path());
  h.policy = SnapshotPolicy{10, 0};
  start_all(h);
  const uint64_t leader = *h.wait_leader();
  const uint64_t f = leave_follower_behind(h, leader, 30);
  const uint64_t last_before = *h[f].storage->last_index();
  const core::HardState hs_before = h[f].storage->hard_state();
  h.net().fail_fetches = true;
  h.net().heal();
  ASSERT_TRUE(wait_until([&] { return !h.node(f).status(); }));
  EXPECT_FALSE(*h[f].storage->stored_snapshot());
  EXPECT_EQ(*h[f].storage->first_index(), 1u);
  EXPECT_EQ(*h[f].storage->last_index(), last_before);
  // A heartbeat may still raise the commit over entries the follower holds before the snapshot
  // arrives; it never moves past the intact log.
  EXPECT_GE(h[f].storage->hard_state().commit, hs_before.commit);
  EXPECT_LE(h[f].storage->hard_state().commit, last_before);
  EXPECT_EQ(h[f].kv->restores, 0u);

  h.kill(f);
  h.net().fail_fetches = false;
  ASSERT_TRUE(h.start(f));
  ASSERT_TRUE(wait_until([&] { return same_state(h, leader, f); }));
  EXPECT_GE(h[f].kv->restores, 1u);
}

// A power loss after a follower's state machine took a snapshot's image and before its raft store
// recorded the snapshot: the node restarts on its old log and the membership of that log, with its
// state machine ahead of both. When a leader that kept its log catches it up by entries instead of
// the snapshot, the membership changes among them are skipped by the state machine (it holds
// their effects) but must still reach the node's membership: the state machine's index says
// nothing about which changes the stored membership holds.
TEST(DriverCluster, AChangeOnlyARestoredImageHeldReachesTheMembershipAfterAPowerLoss) {
  common::TempDir dir("cluster");
  Harness h({1, 2, 3}, dir.path());
  for (uint64_t id : h.ids()) h[id].kv->keeps_state = true;
  const std::string log_dir = dir.path() + "/raft-log-3";
  auto open_log = [&](std::shared_ptr<tulmdb::FileOps> ops) {
    auto store = RaftStore::open(log_dir, storage::memory_budget::global(), std::move(ops));
    EXPECT_TRUE(store) << store.error().display();
    h[3].storage = std::make_shared<testutil::RecordingStorage>(
        std::make_shared<LogStoreDriverStorage>(std::make_shared<RaftStorage>(*store, h.group())));
  };
  auto ops = std::make_shared<tulmdb::FaultFileOps>();
  open_log(ops);
  ASSERT_TRUE(h.start(1));
  ASSERT_TRUE(h.start(2));
  ASSERT_TRUE(h.node(1).campaign());
  ASSERT_TRUE(wait_until([&] { return h.node(1).is_leader_sync(); }));
  ASSERT_TRUE(h.start(3));
  write_keys(h, 1, 0, 5);
  ASSERT_TRUE(wait_until([&] { return same_state(h, 1, 3); }));

  // Node 3 misses a membership change and the writes after it; node 1 compacts past them, node 2
  // keeps its whole log.
  h.net().isolate(3);
  auto added = h.node(1).propose_conf_change({RaftConfChange::Kind::AddLearner, 4});
  ASSERT_TRUE(added) << added.error();
  write_keys(h, 1, 5, 10);
  auto [tx, rx] = common::oneshot<HostResult<uint64_t>>();
  ASSERT_TRUE(h.node(1).inbox().send(DriverMsg::TakeSnapshot{std::move(tx)}));
  auto snapped = rx.recv();
  ASSERT_TRUE(snapped && *snapped);
  ASSERT_GT(**snapped, *h[3].storage->last_index());

  h[3].kv->on_restore = [&] {
    ops->crash();
    ops->fail_writes("", -1);
    ops->fail_syncs("", -1);
  };
  h.net().heal();
  ASSERT_TRUE(wait_until([&] { return !h.node(3).status(); }));
  ASSERT_EQ(h[3].kv->restores, 1u);
  h.kill(3);
  h[3].kv->on_restore = nullptr;
  h[3].storage.reset();
  open_log(tulmdb::posix_file_ops());
  EXPECT_FALSE(*h[3].storage->stored_snapshot()) << "the power went before the record";
  EXPECT_EQ(h[3].kv->snapshot_state().applied, **snapped);

  // Node 2, which holds every entry, leads and sends node 3 entries rather than the snapshot.
  ASSERT_TRUE(h.node(1).transfer_leader(2));
  ASSERT_TRUE(wait_until([&] { return h.node(2).is_leader_sync(); }));
  ASSERT_TRUE(h.start(3));
  write_keys(h, 2, 10, 12);
  ASSERT_TRUE(wait_until([&] { return same_state(h, 2, 3); }));
  EXPECT_EQ(h[3].kv->restores, 1u) << "caught up by entries";
  auto cs = h.node(3).conf_state();
  ASSERT_TRUE(cs);
  EXPECT_EQ(cs->learners, std::vector<uint64_t>{4});
  EXPECT_EQ(h[3].storage->conf_state().learners, std::vector<uint64_t>{4});
  std::lock_guard lk(h[3].kv->mu);
  EXPECT_TRUE(h[3].kv->reapplied.empty());
}

// The answer to a read a node asked before it restarted may reach it after the restart: the
// leader confirms the read only once a quorum answers, and the transport may deliver late. It
// names the commit index of that time, before writes a read asked after the restart must see, so
// the restarted node must not take it for the answer to a read of its own.
TEST(DriverCluster, AReadAnswerFromBeforeARestartAnswersNoLaterRead) {
  common::TempDir dir("cluster");
  Harness h({1, 2, 3}, dir.path());
  ASSERT_TRUE(h.start(1));
  ASSERT_TRUE(h.start(2));
  ASSERT_TRUE(h.node(1).campaign());
  ASSERT_TRUE(wait_until([&] { return h.node(1).is_leader_sync(); }));
  ASSERT_TRUE(h.start(3));
  write_keys(h, 1, 0, 3);

  // The leader's answers to node 2's reads are held back, to be delivered by the test.
  std::mutex mu;
  std::vector<core::Message> held;
  h.net().tamper = [&](core::Message& m) {
    if (m.type != core::MessageType::ReadIndexResponse || m.to != 2) return;
    std::lock_guard lk(mu);
    held.push_back(m);
    m.type = core::MessageType::Heartbeat;
    m.term = 0;  // a message without a term: the receiver drops it
  };
  auto held_count = [&] {
    std::lock_guard lk(mu);
    return held.size();
  };
  auto knows_leader = [&] {
    auto st = h.node(2).status();
    return st && st->leader_id == 1;
  };
  ASSERT_TRUE(wait_until(knows_leader));
  EXPECT_FALSE(h.node(2).read_index(50ms));
  ASSERT_TRUE(wait_until([&] { return held_count() == 1; }));

  h.kill(2);
  ASSERT_TRUE(h.start(2));
  auto written = h.node(1).propose_raw("after=restart");
  ASSERT_TRUE(written) << written.error();
  ASSERT_TRUE(wait_until(knows_leader));
  auto read = std::async(std::launch::async, [&] { return h.node(2).read_index(10s); });
  ASSERT_TRUE(wait_until([&] { return held_count() == 2; }));
  std::vector<core::Message> answers;
  {
    std::lock_guard lk(mu);
    answers = held;
  }
  ASSERT_LT(answers[0].index, written->index);
  // The old answer arrives first, alone: a ready pass takes it before the new one arrives.
  h.node(2).inbox().step(answers[0]);
  const uint64_t passes = h.node(2).status()->ready_passes;  // answered after the step
  ASSERT_TRUE(wait_until([&] { return h.node(2).status()->ready_passes > passes; }));
  h.node(2).inbox().step(answers[1]);
  auto index = read.get();
  ASSERT_TRUE(index) << index.error();
  EXPECT_GE(*index, written->index);
  h.net().tamper = nullptr;
}

uint64_t content_of(const core::Entry& e) {
  return std::hash<std::string>{}(std::to_string(static_cast<int>(e.type)) + ":" + e.data);
}

// The next step towards a group whose members come and go: a node outside the group joins as a
// learner, a learner is promoted, and a full group loses one of its voters (the leader too).
RaftConfChange next_membership_step(const core::ConfState& cs, const std::vector<uint64_t>& ids,
                                    uint64_t pick) {
  auto in = [](const std::vector<uint64_t>& v, uint64_t id) {
    return std::find(v.begin(), v.end(), id) != v.end();
  };
  for (uint64_t id : ids) {
    if (in(cs.learners, id)) return {RaftConfChange::Kind::AddVoter, id};
  }
  for (uint64_t id : ids) {
    if (!in(cs.voters, id)) return {RaftConfChange::Kind::AddLearner, id};
  }
  return {RaftConfChange::Kind::Remove, pick};
}

// Kills, restarts and partitions at random (seeded) while clients write and read, and, when asked,
// while the leader removes and adds back members; every step of the run is checked against the
// core's safety invariants, and at the end every replica holds every acknowledged write and the
// same membership. KELVARIN_RAFT_HOST_SEED and KELVARIN_RAFT_HOST_ROUNDS make longer runs.
void run_faults(Harness::Logs logs, int default_rounds, bool membership = false) {
  const char* seed_env = std::getenv("KELVARIN_RAFT_HOST_SEED");
  const char* rounds_env = std::getenv("KELVARIN_RAFT_HOST_ROUNDS");
  const uint64_t seed = seed_env ? std::strtoull(seed_env, nullptr, 10) : 7;
  const int rounds = rounds_env ? std::atoi(rounds_env) : default_rounds;
  SCOPED_TRACE("seed " + std::to_string(seed));

  common::TempDir dir("chaos");
  Harness h({1, 2, 3}, dir.path(), 1, logs);
  h.policy = SnapshotPolicy{8, 0};
  // Node 1's state machine keeps its own state across restarts; 2 and 3 rebuild theirs.
  h[1].kv->keeps_state = true;

  std::mutex mu;
  core::testutil::Invariants inv;
  std::vector<std::string> violations;
  std::map<uint64_t, uint64_t> incarnation;
  auto check = [&](core::testutil::Violation v) {
    if (v) violations.push_back(*v);
  };
  for (uint64_t id : h.ids()) {
    h[id].storage->on_persist = [&, id](uint64_t index, uint64_t term, uint64_t prev,
                                        const core::Entry& e) {
      std::lock_guard lk(mu);
      check(inv.on_persist(id, index, term, prev, content_of(e)));
    };
    h[id].kv->on_apply = [&, id](uint64_t index, const std::string& data) {
      std::lock_guard lk(mu);
      // A restarted state machine without storage replays from its image: a new sequence.
      check(inv.on_apply(id * 1000 + incarnation[id], index,
                         content_of(core::Entry{core::EntryType::Normal, 0, index, data, {}})));
    };
  }
  h.net().observe = [&](const core::Message& m) {
    if (m.type == core::MessageType::RequestVoteResponse && !m.reject) {
      std::lock_guard lk(mu);
      check(inv.on_vote(m.from, m.term, m.to));
    }
  };
  auto restart = [&](uint64_t id) {
    {
      std::lock_guard lk(mu);
      ++incarnation[id];
    }
    ASSERT_TRUE(h.start(id));
  };
  auto observe_leaders = [&] {
    for (uint64_t id : h.ids()) {
      if (!h.running(id)) continue;
      auto st = h.node(id).status();
      if (!st) continue;
      std::lock_guard lk(mu);
      if (st->role == core::StateRole::Leader) check(inv.on_leader(st->term, id));
      check(inv.on_progress(id * 1000 + incarnation[id], st->term, st->committed, st->applied));
    }
  };
  // A group whose snapshot installation failed (its image was collected while being fetched)
  // stops; like an operator, the test restarts it.
  auto stopped = [&](uint64_t id) { return h.running(id) && !h.node(id).status(); };

  for (uint64_t id : h.ids()) restart(id);
  std::mt19937_64 rng(seed);
  std::map<std::string, std::string> acked;
  uint64_t max_acked = 0;
  int next_key = 0;
  for (int round = 0; round < rounds; ++round) {
    observe_leaders();
    const uint64_t pick = h.ids()[rng() % 3];
    const uint64_t action = rng() % (membership ? 14 : 12);
    switch (action) {
      case 12:
      case 13: {
        auto leader = h.wait_leader(500ms);
        if (!leader) break;
        auto cs = h.node(*leader).conf_state();
        if (!cs) break;
        // Refused while another change is pending, or dropped with the leadership: either way
        // the membership stays one every replica agrees on.
        (void)h.node(*leader).propose_conf_change(next_membership_step(*cs, h.ids(), pick));
        break;
      }
      case 0:
      case 1:
      case 2:
      case 3: {
        auto leader = h.wait_leader(500ms);
        if (!leader) break;
        const std::string key = "key" + std::to_string(next_key++);
        auto a = h.node(*leader).propose_raw(key + "=v" + std::to_string(round));
        if (a) {
          acked[key] = "v" + std::to_string(round);
          max_acked = std::max(max_acked, a->index);
        }
        break;
      }
      case 4: {
        if (!h.running(pick)) break;
        const std::string ctx = "read" + std::to_string(round);
        {
          std::lock_guard lk(mu);
          inv.on_read_start(ctx, max_acked);
        }
        auto r = h.node(pick).read_index(300ms);
        if (r) {
          std::lock_guard lk(mu);
          check(inv.on_read_done(ctx, *r));
        }
        break;
      }
      case 5:
        if (h.running(pick)) h.kill(pick);
        break;
      case 6:
      case 7:
        if (stopped(pick)) h.kill(pick);
        if (!h.running(pick)) restart(pick);
        break;
      case 8:
        h.net().isolate(pick);
        break;
      case 9:
        h.net().cut(pick, h.ids()[pick % 3]);
        break;
      default:
        h.net().heal();
        break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 40));
  }

  // Faults stop: every replica converges on the same state, holding every acknowledged write.
  h.net().heal();
  auto converged = [&] {
    for (uint64_t id : h.ids()) {
      if (stopped(id)) h.kill(id);
      if (!h.running(id)) restart(id);
    }
    return same_state(h, 1, 2) && same_state(h, 1, 3);
  };
  for (uint64_t id : h.ids()) {
    if (stopped(id)) h.kill(id);
    if (!h.running(id)) restart(id);
  }
  // Every node is brought back into the group as a voter.
  auto full = [&](const core::ConfState& cs) {
    return cs.voters.size() == h.ids().size() && cs.learners.empty();
  };
  // A step is refused while the one before is still pending, or dropped with a leadership.
  ASSERT_TRUE(!membership ||
              wait_until(
                  [&] {
                    auto l = h.wait_leader();
                    if (!l) return false;
                    auto cs = h.node(*l).conf_state();
                    if (!cs) return false;
                    if (full(*cs)) return true;
                    (void)h.node(*l).propose_conf_change(next_membership_step(*cs, h.ids(), 0));
                    return false;
                  },
                  120s));
  auto leader = h.wait_leader();
  ASSERT_TRUE(leader);
  ASSERT_TRUE(h.node(*leader).propose_raw("final=1"));
  ASSERT_TRUE(wait_until(converged, 60s));
  observe_leaders();
  for (uint64_t id : h.ids()) {
    auto cs = h.node(id).conf_state();
    ASSERT_TRUE(cs);
    EXPECT_TRUE(full(*cs)) << "node " << id;
    EXPECT_EQ(h[id].storage->conf_state(), *cs) << "node " << id;
  }
  for (uint64_t id : h.ids()) {
    auto kv = h[id].kv->snapshot_state().kv;
    for (const auto& [k, v] : acked) {
      auto it = kv.find(k);
      ASSERT_NE(it, kv.end()) << "node " << id << " lost acknowledged write " << k;
      EXPECT_EQ(it->second, v);
    }
  }
  EXPECT_TRUE(h[1].kv->reapplied.empty());
  std::lock_guard lk(mu);
  EXPECT_TRUE(violations.empty()) << violations.front();
  uint64_t restores = 0;
  for (uint64_t id : h.ids()) restores += h[id].kv->restores;
  testing::Test::RecordProperty("acknowledged_writes", static_cast<int>(acked.size()));
  testing::Test::RecordProperty("restores", static_cast<int>(restores));
  testing::Test::RecordProperty("fetches", static_cast<int>(h.net().fetches.load()));
  std::cerr << "chaos: acked=" << acked.size() << " restores=" << restores
            << " fetches=" << h.net().fetches.load() << "\n";
}

TEST(Simulation, HostReplicasStaySafeThroughKillsRestartsAndPartitions) {
  run_faults(Harness::Logs::Memory, 60);
}

// The same over each node's own raft log store.
TEST(Simulation, HostReplicasOverTheRaftLogStoreStaySafe) {
  run_faults(Harness::Logs::RaftLogStore, 60);
}

// The same while members are removed and added back.
TEST(Simulation, HostReplicasStaySafeThroughMembershipChanges) {
  run_faults(Harness::Logs::RaftLogStore, 60, true);
}

}  // namespace
}  // namespace kelvarin::raft
