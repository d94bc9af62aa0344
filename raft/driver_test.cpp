// The group driver through its handle: single-voter groups and groups whose peers never answer,
// with the apply thread slowed down, stopped or failing.
#include "raft/driver.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "common/temp_dir.h"
#include "kelvarin/v1/meta.pb.h"
#include "proto/canonical.h"
#include "raft/core/codec.h"
#include "raft/handle.h"
#include "raft/storage.h"
#include "raft/testutil/driver_harness.h"
#include "tulmdb/db/txn.h"

namespace kelvarin::raft {
namespace {

using namespace std::chrono_literals;
using testutil::Harness;
using testutil::wait_until;

// Starts node 1 of `h` as the sole voter and makes it lead.
void lead_alone(Harness& h) {
  ASSERT_TRUE(h.start(1));
  ASSERT_TRUE(h.node(1).campaign());
  ASSERT_TRUE(h.wait_leader());
}

TEST(Driver, SoleVoterProposesAppliesAndReads) {
  common::TempDir dir("driver");
  Harness h({1}, dir.path());
  lead_alone(h);
  auto a = h.node(1).propose_raw("k=v");
  ASSERT_TRUE(a) << a.error();
  EXPECT_EQ(a->reply, "ok " + std::to_string(a->index));
  EXPECT_EQ(h[1].kv->snapshot_state().kv.at("k"), "v");
  auto r = h.node(1).read_index(10s);
  ASSERT_TRUE(r) << r.error();
  EXPECT_GE(*r, a->index);
  auto st = h.node(1).status();
  ASSERT_TRUE(st);
  EXPECT_GE(st->applied, *r);
  EXPECT_EQ(st->node_id, 1u);
  EXPECT_EQ(st->leader_id, 1u);
  EXPECT_EQ(st->role, core::StateRole::Leader);
  EXPECT_GE(st->persisted_entries, 2u);
}

TEST(Driver, AFollowersProposalIsRefusedAndAppendsNothing) {
  common::TempDir dir("driver");
  // Node 2 never runs: node 1 can never win an election.
  Harness h({1, 2}, dir.path());
  ASSERT_TRUE(h.start(1));
  const uint64_t last_before = *h[1].storage->last_index();
  auto p = h.node(1).propose_raw("k=v");
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error(), RaftHostError::not_leader());
  auto c = h.node(1).propose_conf_change({RaftConfChange::Kind::AddLearner, 3});
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error(), RaftHostError::not_leader());
  EXPECT_EQ(*h[1].storage->last_index(), last_before);
  EXPECT_TRUE(h[1].kv->snapshot_state().order.empty());
}

TEST(Driver, AReadWithoutALeaderTimesOutAtItsDeadline) {
  common::TempDir dir("driver");
  Harness h({1, 2}, dir.path());
  ASSERT_TRUE(h.start(1));
  const auto start = std::chrono::steady_clock::now();
  auto r = h.node(1).read_index(300ms);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), RaftHostError::read_index_timeout());
  EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
}

TEST(Driver, ASecondMembershipChangeWhileOneIsInFlightIsRefused) {
  common::TempDir dir("driver");
  Harness h({1}, dir.path());
  lead_alone(h);
  // A slow state machine holds the first change's entry unconfirmed.
  h[1].kv->close_gate();
  auto slow = std::async(std::launch::async, [&] { return h.node(1).propose_raw("a=1"); });
  ASSERT_TRUE(wait_until([&] { return h.node(1).committed_sync() >= 2; }));
  auto first = std::async(std::launch::async, [&] {
    return h.node(1).propose_conf_change({RaftConfChange::Kind::AddLearner, 5});
  });
  ASSERT_TRUE(wait_until([&] { return h.node(1).committed_sync() >= 3; }));
  auto second = h.node(1).propose_conf_change({RaftConfChange::Kind::AddLearner, 6});
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), RaftHostError::conf_change_in_flight());
  EXPECT_EQ(first.wait_for(0s), std::future_status::timeout);

  h[1].kv->open_gate();
  ASSERT_TRUE(slow.get());
  auto cs = first.get();
  ASSERT_TRUE(cs) << cs.error();
  EXPECT_EQ(cs->learners, std::vector<uint64_t>{5});
  // The change is written to the raft store once it is applied.
  EXPECT_EQ(h[1].storage->conf_state().learners, std::vector<uint64_t>{5});
  auto third = h.node(1).propose_conf_change({RaftConfChange::Kind::AddLearner, 6});
  ASSERT_TRUE(third) << third.error();
  auto now = h.node(1).conf_state();
  ASSERT_TRUE(now);
  EXPECT_EQ(now->learners, (std::vector<uint64_t>{5, 6}));
}

// The state machine's applied index is durable with each entry, the stored membership only once
// the driver has applied a change: an entry after a change must not be applied before the
// change's membership is stored, or a restart from that moment would begin past the change with
// a membership that lacks it, for good. Also when a snapshot, which hands the whole backlog to the
// state machine, is made while the change waits.
TEST(Driver, AnEntryAfterAMembershipChangeWaitsUntilTheChangeIsStored) {
  const std::string after_value(200, 'x');
  struct Case {
    const char* name;
    SnapshotPolicy policy;
  };
  const Case cases[] = {
      {"no snapshot", SnapshotPolicy{}},
      // The write after the change is the first to take the log past this many bytes.
      {"a snapshot while the change waits", SnapshotPolicy{0, 150}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    common::TempDir dir("driver");
    Harness h({1}, dir.path(), 1, Harness::Logs::RaftLogStore);
    h.policy = c.policy;
    h[1].kv->keeps_state = true;
    lead_alone(h);
    std::mutex mu;
    std::optional<core::ConfState> stored_when_applied;
    h[1].kv->on_apply = [&](uint64_t, const std::string& data) {
      if (!data.starts_with("b=")) return;
      auto cs = h[1].storage->conf_state();
      std::lock_guard lk(mu);
      stored_when_applied = cs;
    };
    // With the state machine held, the write before the change, the change and the write after
    // it all commit and wait to be applied.
    h[1].kv->close_gate();
    auto before = std::async(std::launch::async, [&] { return h.node(1).propose_raw("a=1"); });
    ASSERT_TRUE(wait_until([&] { return h.node(1).committed_sync() >= 2; }));
    auto change = std::async(std::launch::async, [&] {
      return h.node(1).propose_conf_change({RaftConfChange::Kind::AddLearner, 5});
    });
    ASSERT_TRUE(wait_until([&] { return h.node(1).committed_sync() >= 3; }));
    auto after =
        std::async(std::launch::async, [&] { return h.node(1).propose_raw("b=" + after_value); });
    ASSERT_TRUE(wait_until([&] { return h.node(1).committed_sync() >= 4; }));
    h[1].kv->open_gate();
    ASSERT_TRUE(before.get());
    auto cs = change.get();
    ASSERT_TRUE(cs) << cs.error();
    auto b = after.get();
    ASSERT_TRUE(b) << b.error();
    EXPECT_GT(b->index, 3u);
    std::lock_guard lk(mu);
    ASSERT_TRUE(stored_when_applied);
    EXPECT_EQ(stored_when_applied->learners, std::vector<uint64_t>{5});
  }
}

// What a crash leaves of a sole voter whose stored commit index trails its state machine (the
// commit learned from its own append is written with the next write): a learner added and
// removed again, both held by the stored membership and covered by the state machine's durable
// applied index. The restart hands the two changes out again; applied once more on top of the
// stored membership they would store one with the learner, which a crash would keep and a
// restart beyond them (the commit index written by then) would never leave again.
TEST(Driver, ARestartBelowTheStateMachineStoresNoMembershipTheGroupLeftBehind) {
  common::TempDir dir("driver");
  Harness h({1}, dir.path(), 1, Harness::Logs::RaftLogStore);
  auto change = [](uint64_t index, RaftConfChange::Kind kind) {
    return core::Entry{core::EntryType::ConfChangeV2,
                       1,
                       index,
                       core::encode_conf_change_v2(RaftConfChange{kind, 7}.to_v2()),
                       {}};
  };
  const std::vector<core::Entry> log = {
      core::Entry{core::EntryType::Normal, 1, 1, {}, {}},
      change(2, RaftConfChange::Kind::AddLearner),
      change(3, RaftConfChange::Kind::Remove),
      core::Entry{core::EntryType::Normal, 1, 4, "k=v", {}},
  };
  ASSERT_TRUE(h[1].storage->append_and_hardstate(log, core::HardState{1, 1, 1}));
  core::ConfState members;
  members.voters = {1};
  ASSERT_TRUE(h[1].storage->set_conf_state(members));
  h[1].kv->keeps_state = true;
  h[1].kv->state.applied = 4;
  h[1].kv->state.kv["k"] = "v";
  std::mutex mu;
  std::vector<core::ConfState> stored;
  h[1].storage->on_set_conf_state = [&](const core::ConfState& cs) {
    std::lock_guard lk(mu);
    stored.push_back(cs);
  };

  lead_alone(h);
  auto a = h.node(1).propose_raw("x=1");
  ASSERT_TRUE(a) << a.error();
  EXPECT_GT(a->index, 4u);
  // Answered after the driver has taken the confirmations of everything before the write.
  auto now = h.node(1).conf_state();
  ASSERT_TRUE(now);
  EXPECT_EQ(*now, members);
  EXPECT_EQ(h[1].storage->conf_state(), members);
  EXPECT_TRUE(h[1].kv->reapplied.empty());
  std::lock_guard lk(mu);
  for (const core::ConfState& cs : stored) {
    EXPECT_EQ(cs.voters, members.voters);
    EXPECT_TRUE(cs.learners.empty()) << "a membership with learner " << cs.learners.front();
  }
}

// A meta group keeps nothing of its own across restarts: its state machine is rebuilt from the
// log, and with it every membership change is handed out again. The stored membership is already
// the one of the last change, so replaying the changes on top of it passes through memberships the
// group never had; they are stored, and a snapshot made on the way carries one of them. Each stored
// membership and each snapshot's membership must be the group's at that point of the log. The
// stored commit index is lowered below the last change, as a crash may leave it (the commit learned
// from an append is written with the next write), so that the replay stops short of that change.
TEST(Driver, AMetaGroupRestartStoresOnlyMembershipsTheGroupHad) {
  common::TempDir dir("driver");
  Harness h({1}, dir.path(), 0, Harness::Logs::RaftLogStore);
  h[1].kv->kind = RaftGroupKind::Meta;
  lead_alone(h);
  const RaftConfChange changes[] = {
      {RaftConfChange::Kind::AddLearner, 5},
      {RaftConfChange::Kind::Remove, 5},
      {RaftConfChange::Kind::AddLearner, 6},
  };
  // The membership after each change, in log order.
  std::vector<core::ConfState> had;
  for (size_t i = 0; i < std::size(changes); ++i) {
    auto w = h.node(1).propose_raw("k" + std::to_string(i) + "=v");
    ASSERT_TRUE(w) << w.error();
    auto cs = h.node(1).propose_conf_change(changes[i]);
    ASSERT_TRUE(cs) << cs.error();
    had.push_back(*cs);
  }
  const core::ConfState last = had.back();
  ASSERT_EQ(h[1].storage->conf_state(), last);
  h.kill(1);

  // The index of each change in the log.
  std::vector<uint64_t> at;
  auto entries = h[1].storage->entries(*h[1].storage->first_index(),
                                       *h[1].storage->last_index() + 1, std::nullopt);
  ASSERT_TRUE(entries);
  for (const core::Entry& e : *entries) {
    if (e.type != core::EntryType::Normal) at.push_back(e.index);
  }
  ASSERT_EQ(at.size(), had.size());
  auto membership_at = [&](uint64_t index) {
    core::ConfState cs;
    cs.voters = {1};
    for (size_t i = 0; i < at.size(); ++i) {
      if (at[i] <= index) cs = had[i];
    }
    return cs;
  };
  core::HardState hs = h[1].storage->hard_state();
  hs.commit = at.back() - 1;
  ASSERT_TRUE(h[1].storage->set_hardstate(hs));

  std::mutex mu;
  std::vector<core::ConfState> stored;
  h[1].storage->on_set_conf_state = [&](const core::ConfState& cs) {
    std::lock_guard lk(mu);
    stored.push_back(cs);
  };
  ASSERT_TRUE(h.start(1));
  // Made before the node leads, once the replay has reached the stored commit index.
  ASSERT_TRUE(wait_until([&] {
    auto st = h.node(1).status();
    return st && st->applied >= hs.commit;
  }));
  auto [tx, rx] = common::oneshot<HostResult<uint64_t>>();
  ASSERT_TRUE(h.node(1).inbox().send(DriverMsg::TakeSnapshot{std::move(tx)}));
  auto early = rx.recv();
  ASSERT_TRUE(early);
  if (*early && **early != 0) {
    auto snap = h[1].storage->stored_snapshot();
    ASSERT_TRUE(snap && *snap);
    EXPECT_EQ((*snap)->metadata.index, **early);
    EXPECT_EQ((*snap)->metadata.conf_state, membership_at(**early))
        << "a snapshot at index " << **early;
  }
  ASSERT_TRUE(h.node(1).campaign());
  ASSERT_TRUE(h.wait_leader());
  auto w = h.node(1).propose_raw("after=v");
  ASSERT_TRUE(w) << w.error();
  auto now = h.node(1).conf_state();
  ASSERT_TRUE(now);
  EXPECT_EQ(*now, last);
  EXPECT_EQ(h[1].storage->conf_state(), last);
  {
    std::lock_guard lk(mu);
    for (const core::ConfState& cs : stored) {
      EXPECT_NE(std::find(had.begin(), had.end(), cs), had.end())
          << "a stored membership with " << cs.learners.size() << " learners";
    }
  }
  // Past the last change, a snapshot is made and carries the membership of its index.
  auto [tx2, rx2] = common::oneshot<HostResult<uint64_t>>();
  ASSERT_TRUE(h.node(1).inbox().send(DriverMsg::TakeSnapshot{std::move(tx2)}));
  auto late = rx2.recv();
  ASSERT_TRUE(late && *late) << (late && !*late ? late->error().display() : "");
  EXPECT_GE(**late, w->index);
  auto snap = h[1].storage->stored_snapshot();
  ASSERT_TRUE(snap && *snap);
  EXPECT_EQ((*snap)->metadata.conf_state, last);
}

TEST(Driver, AFullApplyQueueKeepsLogOrderAndLosesNothing) {
  common::TempDir dir("driver");
  Harness h({1}, dir.path());
  lead_alone(h);
  h[1].kv->close_gate();
  // Each proposal commits in its own ready pass, so each becomes its own batch: far more than
  // the apply queue holds.
  constexpr int kCount = 3 * static_cast<int>(kApplyQueueCapacity);
  std::vector<std::future<HostResult<Applied>>> answers;
  for (int i = 0; i < kCount; ++i) {
    const uint64_t before = h.node(1).committed_sync();
    answers.push_back(std::async(std::launch::async, [&, i] {
      return h.node(1).propose_raw("k" + std::to_string(i) + "=" + std::to_string(i));
    }));
    ASSERT_TRUE(wait_until([&] { return h.node(1).committed_sync() > before; }));
  }
  // Heartbeats and status go on while the state machine is stuck.
  ASSERT_TRUE(h.node(1).status());
  EXPECT_LT(h.node(1).applied_sync(), h.node(1).committed_sync());
  h[1].kv->open_gate();
  uint64_t prev = 0;
  for (auto& f : answers) {
    auto a = f.get();
    ASSERT_TRUE(a) << a.error();
    EXPECT_GT(a->index, prev);
    prev = a->index;
  }
  auto order = h[1].kv->snapshot_state().order;
  ASSERT_EQ(order.size(), static_cast<size_t>(kCount));
  EXPECT_TRUE(std::is_sorted(order.begin(), order.end()));
  EXPECT_EQ(std::adjacent_find(order.begin(), order.end()), order.end());
}

TEST(Driver, ProposersAreAnsweredWhenTheApplyThreadDies) {
  common::TempDir dir("driver");
  Harness h({1}, dir.path());
  lead_alone(h);
  ASSERT_TRUE(h.node(1).propose_raw("a=1"));
  // The next entry fails in the state machine, which stops the apply thread.
  {
    std::lock_guard lk(h[1].kv->mu);
    h[1].kv->fail_at = h.node(1).committed_sync() + 1;
    h[1].kv->gate_open = false;
  }
  auto failing = std::async(std::launch::async, [&] { return h.node(1).propose_raw("b=2"); });
  ASSERT_TRUE(wait_until([&] { return h.node(1).committed_sync() >= h[1].kv->fail_at; }));
  auto waiting = std::async(std::launch::async, [&] { return h.node(1).propose_raw("c=3"); });
  ASSERT_TRUE(wait_until([&] { return h.node(1).committed_sync() >= h[1].kv->fail_at + 1; }));
  h[1].kv->open_gate();
  ASSERT_EQ(failing.wait_for(30s), std::future_status::ready);
  ASSERT_EQ(waiting.wait_for(30s), std::future_status::ready);
  for (auto* f : {&failing, &waiting}) {
    auto r = f->get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, RaftHostError::Kind::Raft);
    EXPECT_NE(r.error().text.find("apply thread"), std::string::npos) << r.error();
  }
  // A new proposal is answered at once, not left waiting for an apply that never comes.
  auto late = h.node(1).propose_raw("d=4");
  ASSERT_FALSE(late);
  EXPECT_NE(late.error().text.find("apply thread"), std::string::npos);
  // The driver itself goes on.
  EXPECT_TRUE(h.node(1).status());
  EXPECT_TRUE(h.node(1).is_leader_sync());
}

TEST(Driver, StopAnswersLaterCallsStoppedAndShowsNoLeader) {
  common::TempDir dir("driver");
  Harness h({1}, dir.path());
  lead_alone(h);
  ASSERT_TRUE(h.node(1).propose_raw("a=1"));
  h.node(1).stop_and_join();
  EXPECT_FALSE(h.node(1).is_leader_sync());
  auto p = h.node(1).propose_raw("b=2");
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error(), RaftHostError::stopped());
  EXPECT_EQ(h.node(1).status().error(), RaftHostError::stopped());
  h.node(1).stop_and_join();  // returns at once
}

TEST(Driver, AnEmptyCommandIsRefusedBeforeRaft) {
  common::TempDir dir("driver");
  Harness h({1}, dir.path());
  lead_alone(h);
  const uint64_t last = *h[1].storage->last_index();
  auto r = h.node(1).propose_raw("");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, RaftHostError::Kind::Rejected);
  EXPECT_EQ(*h[1].storage->last_index(), last);
}

// Sequence numbers start again at 1 after a restart; an entry the earlier run proposed, applied
// only now, must not answer the new run's proposer that happens to hold the same number.
TEST(Driver, AnEarlierRunsEntryDoesNotAnswerANewProposer) {
  common::TempDir dir("driver");
  Harness h({1}, dir.path());
  lead_alone(h);
  ASSERT_TRUE(h.node(1).propose_raw("old=1"));  // sequence 1 of the first run
  h.kill(1);
  // The restarted state machine replays the log, held back until the new run proposes.
  h[1].kv->close_gate();
  ASSERT_TRUE(h.start(1));
  ASSERT_TRUE(h.node(1).campaign());
  ASSERT_TRUE(h.wait_leader());
  const uint64_t before = h.node(1).committed_sync();
  auto fresh = std::async(std::launch::async, [&] { return h.node(1).propose_raw("new=1"); });
  ASSERT_TRUE(wait_until([&] { return h.node(1).committed_sync() > before; }));
  h[1].kv->open_gate();
  auto a = fresh.get();
  ASSERT_TRUE(a) << a.error();
  std::lock_guard lk(h[1].kv->mu);
  const auto& data = h[1].kv->data;
  auto pos = std::find(data.begin(), data.end(), "new=1") - data.begin();
  ASSERT_LT(static_cast<size_t>(pos), data.size());
  EXPECT_EQ(a->index, h[1].kv->state.order[static_cast<size_t>(pos)]);
  EXPECT_EQ(a->reply, "ok " + std::to_string(a->index));
}

TEST(Driver, StopAppliesWhatIsAlreadyQueued) {
  common::TempDir dir("driver");
  Harness h({1}, dir.path());
  lead_alone(h);
  h[1].kv->close_gate();
  std::vector<std::future<HostResult<Applied>>> answers;
  for (int i = 0; i < 3; ++i) {
    const uint64_t before = h.node(1).committed_sync();
    answers.push_back(std::async(std::launch::async, [&, i] {
      return h.node(1).propose_raw("q" + std::to_string(i) + "=1");
    }));
    ASSERT_TRUE(wait_until([&] { return h.node(1).committed_sync() > before; }));
  }
  auto stop = std::async(std::launch::async, [&] { h.node(1).stop_and_join(); });
  EXPECT_EQ(stop.wait_for(20ms), std::future_status::timeout);
  h[1].kv->open_gate();
  stop.get();
  EXPECT_EQ(h[1].kv->snapshot_state().kv.size(), 3u);
  EXPECT_FALSE(h.node(1).is_leader_sync());
  for (auto& f : answers) f.get();
}

TEST(Driver, AFailedStatusReadKeepsTheLastValue) {
  common::TempDir dir("driver");
  Harness h({1}, dir.path());
  lead_alone(h);
  ASSERT_TRUE(h.node(1).propose_raw("a=1"));
  auto before = h.node(1).status();
  ASSERT_TRUE(before);
  h[1].storage->fail_last_index = true;
  auto during = h.node(1).status();
  h[1].storage->fail_last_index = false;
  ASSERT_TRUE(during);
  EXPECT_EQ(during->last_log, before->last_log);
  // The driver is still there.
  auto after = h.node(1).propose_raw("b=2");
  ASSERT_TRUE(after) << after.error();
  EXPECT_EQ(h.node(1).status()->last_log, after->index);
}

// A log write that fails stops the group on this node; the reason is printed, and the proposer
// waiting on the lost entry is answered with an error rather than left waiting.
TEST(Driver, AFailedReadyPassSaysWhyTheGroupStopped) {
  common::TempDir dir("driver");
  Harness h({1}, dir.path());
  lead_alone(h);
  ::testing::internal::CaptureStderr();
  h[1].storage->fail_appends = true;
  auto r = h.node(1).propose_raw("a=1");
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_FALSE(r);
  EXPECT_NE(err.find(": FATAL raft ready loop failed: "), std::string::npos) << err;
  EXPECT_NE(err.find("injected append failure"), std::string::npos) << err;
}

// A membership change that cannot be stored stops the group too: going on would leave the
// membership it runs by apart from the one a restart reads back, and its proposer waiting.
TEST(Driver, AMembershipChangeThatCannotBeStoredStopsTheGroup) {
  common::TempDir dir("driver");
  Harness h({1}, dir.path());
  lead_alone(h);
  ::testing::internal::CaptureStderr();
  h[1].storage->fail_conf_states = true;
  auto c = h.node(1).propose_conf_change({RaftConfChange::Kind::AddLearner, 3});
  auto after = h.node(1).propose_raw("a=1");
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error(), RaftHostError::stopped_in_flight());
  EXPECT_FALSE(after);
  EXPECT_NE(err.find(": FATAL conf-state persist: "), std::string::npos) << err;
  EXPECT_NE(err.find("injected membership write failure"), std::string::npos) << err;
  EXPECT_EQ(h[1].storage->conf_state().learners.size(), 0u);
}

// Also when a snapshot, which waits for the change to be applied before handing the entries
// after it to the state machine, meets the failure: the entry after the change is not applied.
TEST(Driver, AMembershipChangeThatCannotBeStoredWhileASnapshotWaitsStopsTheGroup) {
  common::TempDir dir("driver");
  Harness h({1}, dir.path(), 1, Harness::Logs::RaftLogStore);
  // The write after the change is the first to take the log past this many bytes.
  h.policy = SnapshotPolicy{0, 150};
  lead_alone(h);
  h[1].storage->fail_conf_states = true;
  h[1].kv->close_gate();
  auto before = std::async(std::launch::async, [&] { return h.node(1).propose_raw("a=1"); });
  ASSERT_TRUE(wait_until([&] { return h.node(1).committed_sync() >= 2; }));
  auto change = std::async(std::launch::async, [&] {
    return h.node(1).propose_conf_change({RaftConfChange::Kind::AddLearner, 5});
  });
  ASSERT_TRUE(wait_until([&] { return h.node(1).committed_sync() >= 3; }));
  ::testing::internal::CaptureStderr();
  auto after = std::async(std::launch::async,
                          [&] { return h.node(1).propose_raw("b=" + std::string(200, 'x')); });
  ASSERT_TRUE(wait_until([&] { return h.node(1).committed_sync() >= 4; }));
  // The driver's next pass begins the snapshot and waits in it for the state machine.
  std::this_thread::sleep_for(100ms);
  h[1].kv->open_gate();
  ASSERT_TRUE(before.get());
  auto b = after.get();
  if (change.wait_for(10s) != std::future_status::ready) {
    ADD_FAILURE() << "the change's proposer is left waiting";
    h.node(1).request_stop();
  }
  auto c = change.get();
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error(), RaftHostError::stopped_in_flight());
  EXPECT_FALSE(b);
  EXPECT_NE(err.find(": FATAL conf-state persist: "), std::string::npos) << err;
  EXPECT_EQ(h[1].kv->snapshot_state().kv.count("b"), 0u);
  EXPECT_EQ(h[1].storage->conf_state().learners.size(), 0u);
}

TEST(Driver, MetaCommandsGoOnlyToTheMetaGroup) {
  common::TempDir dir("driver");
  Harness data({1}, dir.sub("data"));
  lead_alone(data);
  v1::MetaCommand cmd;
  cmd.mutable_bump_epoch();
  auto refused = data.node(1).propose_meta(cmd);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(),
            "proposal rejected before raft: Meta command cannot target a non-meta group");
  EXPECT_TRUE(data[1].kv->snapshot_state().order.empty());

  Harness meta({1}, dir.sub("meta"), 0);
  meta[1].kv->kind = RaftGroupKind::Meta;
  lead_alone(meta);
  EXPECT_EQ(meta.node(1).kind(), RaftGroupKind::Meta);
  auto a = meta.node(1).propose_meta(cmd);
  ASSERT_TRUE(a) << a.error();
  std::lock_guard lk(meta[1].kv->mu);
  ASSERT_EQ(meta[1].kv->data.size(), 1u);
  EXPECT_EQ(meta[1].kv->data[0], proto::encode_canonical(cmd));
}

TEST(Driver, StartWritesTheVotersOnceAndKeepsTheStoredOnes) {
  common::TempDir dir("driver");
  Harness h({1}, dir.path());
  h.voters = {1, 2, 3};
  ASSERT_TRUE(h.start(1));
  EXPECT_EQ(h[1].storage->conf_state().voters, (std::vector<uint64_t>{1, 2, 3}));
  h.kill(1);
  h.voters = {1};
  ASSERT_TRUE(h.start(1));
  EXPECT_EQ(h[1].storage->conf_state().voters, (std::vector<uint64_t>{1, 2, 3}));
  auto cs = h.node(1).conf_state();
  ASSERT_TRUE(cs);
  EXPECT_EQ(cs->voters, (std::vector<uint64_t>{1, 2, 3}));
}

// A raft log with an entry that does not decode is refused at start, with the damage named,
// wherever the entry lies: among those the start would hand to the state machine, in the
// uncommitted tail, or as the last entry, whose term the start reads.
TEST(Driver, ADamagedLogIsRefusedAtStart) {
  const struct {
    const char* name;
    uint64_t damaged;
    uint64_t commit;
  } cases[] = {
      {"committed entry", 3, 5},
      {"uncommitted entry", 4, 3},
      {"last entry", 5, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    common::TempDir dir("driver");
    {
      auto s = RaftStorage::open(dir.path() + "/raft-log-1", 1);
      ASSERT_TRUE(s) << s.error().display();
      std::vector<core::Entry> log;
      for (uint64_t i = 1; i <= 5; ++i) {
        log.push_back(core::Entry{core::EntryType::Normal, 1, i, "k=" + std::to_string(i), {}});
      }
      ASSERT_TRUE(s->append_and_hardstate(log, core::HardState{1, 1, c.commit}));
      auto txn = s->store()->db().begin();
      ASSERT_TRUE(txn.put(s->store()->rr_log(), rr_log_key(1, c.damaged), "\xff\xff\xff"));
      ASSERT_TRUE(txn.commit());
    }
    Harness h({1}, dir.path(), 1, Harness::Logs::RaftLogStore);
    auto r = h.start(1);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().display().find("raft log"), std::string::npos) << r.error().display();
    EXPECT_NE(r.error().display().find(std::to_string(c.damaged)), std::string::npos)
        << r.error().display();
    EXPECT_TRUE(h[1].kv->snapshot_state().kv.empty());
  }
}

// The log's size limit holds across restarts: the entries a restart finds already applied count
// towards it, so a node restarted before each run reaches the limit still compacts its log.
TEST(Driver, TheLogByteLimitCountsEntriesAppliedBeforeARestart) {
  common::TempDir dir("driver");
  Harness h({1}, dir.path(), 1, Harness::Logs::RaftLogStore);
  h.policy = SnapshotPolicy{0, 300};
  h[1].kv->keeps_state = true;
  const std::string value(100, 'v');
  for (int run = 0; run < 4; ++run) {
    SCOPED_TRACE(run);
    lead_alone(h);
    for (int i = 0; i < 2; ++i) {
      auto a = h.node(1).propose_raw("k" + std::to_string(run * 2 + i) + "=" + value);
      ASSERT_TRUE(a) << a.error();
    }
    h.kill(1);
  }
  lead_alone(h);
  ASSERT_TRUE(h.node(1).propose_raw("last=1"));
  EXPECT_TRUE(wait_until([&] { return *h[1].storage->first_index() > 1; }, 10s))
      << "the log still starts at " << *h[1].storage->first_index();
  EXPECT_EQ(h[1].kv->snapshot_state().kv.size(), 9u);
}

}  // namespace
}  // namespace kelvarin::raft
