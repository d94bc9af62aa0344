// A bare engine's single-voter group over the node's real stores: the raft log store in a
// directory and a private staging area, through process-like restarts (the stores closed and
// opened again).
#include "raft/driver_log_store.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <future>
#include <optional>
#include <string>

#include "common/temp_dir.h"
#include "raft/handle.h"
#include "raft/snapshot_store.h"
#include "raft/storage.h"
#include "raft/testutil/driver_harness.h"

namespace kelvarin::raft {
namespace {

using testutil::KvApplier;
using testutil::KvDurable;
using testutil::KvState;
using testutil::wait_until;

// Points the system's temporary directory at the test's own for the life of the object.
class ScopedTmpdir {
 public:
  explicit ScopedTmpdir(const std::string& dir) {
    if (const char* old = std::getenv("TMPDIR")) old_ = old;
    ::setenv("TMPDIR", dir.c_str(), 1);
  }
  ~ScopedTmpdir() {
    if (old_) {
      ::setenv("TMPDIR", old_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
  }

 private:
  std::optional<std::string> old_;
};

struct BareEngine {
  std::unique_ptr<RaftNode> node;
  std::shared_ptr<LogStoreDriverStorage> storage;

  static BareEngine start(const std::string& raft_dir, std::shared_ptr<KvDurable> kv,
                          SnapshotPolicy policy) {
    BareEngine e;
    auto s = RaftStorage::open(raft_dir, 5);
    EXPECT_TRUE(s) << (s ? "" : s.error().display());
    e.storage =
        std::make_shared<LogStoreDriverStorage>(std::make_shared<RaftStorage>(std::move(*s)));
    auto [inbox, rx] = mailbox();
    SpawnOptions opts;
    opts.snapshot_policy = policy;
    auto n = RaftNode::spawn(3, 5, inbox, std::move(rx), e.storage, std::make_unique<KvApplier>(kv),
                             {3}, opts);
    EXPECT_TRUE(n) << (n ? "" : n.error().display());
    e.node = std::move(*n);
    EXPECT_TRUE(e.node->campaign());
    EXPECT_TRUE(wait_until([&] { return e.node->is_leader_sync(); }));
    return e;
  }
};

void write_keys(RaftNode& n, int from, int to) {
  for (int i = from; i < to; ++i) {
    auto a = n.propose_raw("k" + std::to_string(i) + "=" + std::to_string(i));
    ASSERT_TRUE(a) << a.error().display();
  }
}

TEST(BareEngineGroup, ResumesFromTheStateMachinesAppliedMarkerAfterARestart) {
  common::TempDir dir("bare");
  ScopedTmpdir tmp(dir.path());
  auto kv = std::make_shared<KvDurable>();
  kv->keeps_state = true;
  uint64_t last = 0;
  {
    auto e = BareEngine::start(dir.sub("raft"), kv, SnapshotPolicy{});
    write_keys(*e.node, 0, 5);
    last = e.node->applied_sync();
  }
  {
    auto e = BareEngine::start(dir.sub("raft"), kv, SnapshotPolicy{});
    auto a = e.node->propose_raw("after=1");
    ASSERT_TRUE(a);
    EXPECT_GT(a->index, last);
  }
  EXPECT_TRUE(kv->reapplied.empty());
  EXPECT_EQ(kv->restores, 0u);
  EXPECT_EQ(kv->snapshot_state().kv.size(), 6u);
}

TEST(BareEngineGroup, RestoresFromItsPrivateStagingAfterCompaction) {
  common::TempDir dir("bare");
  ScopedTmpdir tmp(dir.path());
  auto kv = std::make_shared<KvDurable>();
  KvState before;
  const auto staging = std::filesystem::path(dir.path()) / "kelvarin-raft-snapshots-5-3";
  {
    auto e = BareEngine::start(dir.sub("raft"), kv, SnapshotPolicy{4, 0});
    write_keys(*e.node, 0, 10);
    // Only the driver's thread touches the raft store while the group runs: watch the staging
    // directory, and look at the store once the group has stopped.
    ASSERT_TRUE(wait_until([&] {
      std::error_code ec;
      return std::filesystem::is_directory(staging, ec) && !std::filesystem::is_empty(staging, ec);
    }));
    e.node->stop_and_join();
    EXPECT_GT(*e.storage->first_index(), 1u);
    before = kv->snapshot_state();
  }
  {
    // The state machine keeps nothing of its own: the image and the log after it rebuild it.
    auto e = BareEngine::start(dir.sub("raft"), kv, SnapshotPolicy{4, 0});
    ASSERT_TRUE(wait_until([&] { return kv->snapshot_state().applied >= before.applied; }));
    EXPECT_EQ(kv->snapshot_state().kv, before.kv);
    EXPECT_GE(kv->restores, 1u);
    write_keys(*e.node, 10, 12);
  }
}

// A state machine that fails on an entry the driver or its proposer applied itself stops the
// group's applying, but its apply thread is still there, waiting for work. A snapshot asked for
// then is refused at once: waiting for the failed entry's confirmation would hold the driver
// for good, and with it every later call and the stop. So is a membership change, which would
// otherwise wait for an apply that never comes.
TEST(BareEngineGroup, AfterTheStateMachineFailedASnapshotOrAMembershipChangeIsRefused) {
  common::TempDir dir("bare");
  ScopedTmpdir tmp(dir.path());
  auto kv = std::make_shared<KvDurable>();
  kv->prepares = true;
  auto e = BareEngine::start(dir.sub("raft"), kv, SnapshotPolicy{0, 0});
  write_keys(*e.node, 0, 2);
  {
    std::lock_guard lk(kv->mu);
    kv->fail_at = kv->state.applied + 1;
  }
  auto failed = e.node->propose_raw("k=fails");
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().text.find("apply thread"), std::string::npos) << failed.error();

  auto snap = std::async(std::launch::async, [&]() -> HostResult<uint64_t> {
    auto [tx, rx] = common::oneshot<HostResult<uint64_t>>();
    if (auto r = e.node->inbox().send(DriverMsg::TakeSnapshot{std::move(tx)}); !r) {
      return std::unexpected(r.error());
    }
    auto v = rx.recv();
    if (!v) return std::unexpected(RaftHostError::stopped());
    return std::move(*v);
  });
  ASSERT_EQ(snap.wait_for(std::chrono::seconds(30)), std::future_status::ready)
      << "the driver waits for a confirmation that never comes";
  auto r = snap.get();
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text.find("apply thread"), std::string::npos) << r.error();
  // Nor is a membership change left waiting for an apply that never comes.
  auto change = std::async(std::launch::async, [&] {
    return e.node->propose_conf_change({RaftConfChange::Kind::AddLearner, 4});
  });
  ASSERT_EQ(change.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  auto changed = change.get();
  ASSERT_FALSE(changed);
  EXPECT_NE(changed.error().text.find("apply thread"), std::string::npos) << changed.error();
  EXPECT_TRUE(e.node->status());
}

}  // namespace
}  // namespace kelvarin::raft

namespace kelvarin::raft {
namespace {

core::Entry entry(uint64_t index, uint64_t term) {
  core::Entry e;
  e.index = index;
  e.term = term;
  e.data = "e" + std::to_string(index) + "t" + std::to_string(term);
  return e;
}

std::vector<core::Entry> run(uint64_t first, uint64_t last, uint64_t term) {
  std::vector<core::Entry> out;
  for (uint64_t i = first; i <= last; ++i) out.push_back(entry(i, term));
  return out;
}

// The entries the driver's view keeps in memory answer exactly as the store does: after appends,
// a conflicting append that cuts the tail, more appends than it keeps, a compaction and an
// installed snapshot, every read through the view (entries, terms, whether a range holds only
// normal entries) agrees with a fresh view of the same store.
TEST(LogStoreDriverStorage, KeptEntriesAnswerAsTheStoreDoes) {
  common::TempDir dir("driver-log-store");
  auto opened = RaftStore::open(dir.sub("raft"));
  ASSERT_TRUE(opened) << opened.error().display();
  auto store = *opened;
  LogStoreDriverStorage view(std::make_shared<RaftStorage>(store, 5));
  auto agree = [&](const std::string& step) {
    SCOPED_TRACE(step);
    RaftStorage fresh(store, 5);
    const uint64_t first = fresh.first_index().value();
    const uint64_t last = fresh.last_index().value();
    EXPECT_EQ(view.first_index().value(), first);
    EXPECT_EQ(view.last_index().value(), last);
    for (uint64_t lo = first > 2 ? first - 2 : 0; lo <= last + 2; ++lo) {
      auto want_term = fresh.term(lo);
      auto got_term = view.term(lo);
      ASSERT_EQ(got_term.has_value(), want_term.has_value()) << lo;
      if (want_term) {
        EXPECT_EQ(*got_term, *want_term) << lo;
      }
      for (uint64_t hi = lo; hi <= last + 2; ++hi) {
        for (std::optional<uint64_t> max :
             {std::optional<uint64_t>(), std::optional<uint64_t>(1)}) {
          auto want = fresh.entries(lo, hi, max);
          auto got = view.entries(lo, hi, max);
          ASSERT_EQ(got.has_value(), want.has_value()) << lo << ".." << hi;
          if (want) {
            EXPECT_EQ(*got, *want) << lo << ".." << hi;
          } else {
            EXPECT_EQ(got.error().kind, want.error().kind) << lo << ".." << hi;
          }
        }
        auto want_normal = fresh.all_normal(lo, hi);
        auto got_normal = view.all_normal(lo, hi);
        ASSERT_EQ(got_normal.has_value(), want_normal.has_value()) << lo << ".." << hi;
        if (want_normal) {
          EXPECT_EQ(*got_normal, *want_normal) << lo << ".." << hi;
        } else {
          EXPECT_EQ(got_normal.error().kind, want_normal.error().kind) << lo << ".." << hi;
        }
      }
    }
  };
  ASSERT_TRUE(view.append(run(1, 5, 1)));
  agree("first append");
  ASSERT_TRUE(view.append_and_hardstate(run(6, 8, 1), core::HardState{1, 1, 5}));
  agree("second append with a hard state");
  ASSERT_TRUE(view.append(run(4, 6, 2)));
  agree("a conflicting append cuts the tail");
  // Membership changes, one among the kept entries and one before them.
  auto many = run(7, 80, 2);
  for (uint64_t at : {20, 75}) many[at - 7].type = core::EntryType::ConfChangeV2;
  ASSERT_TRUE(view.append(many));
  agree("more entries than are kept");
  // One at a time once the view is full, with texts longer and shorter than the ones they follow.
  for (uint64_t i = 81; i <= 84; ++i) {
    auto one = run(i, i, 2);
    one[0].data.append(i % 2 == 0 ? 300 : 0, 'd');
    one[0].context.assign(i % 3 == 0 ? 20 : 3, 'c');
    ASSERT_TRUE(view.append(one));
  }
  agree("single appends once the kept entries are full");
  ASSERT_TRUE(view.append(run(83, 83, 3)));
  agree("a conflicting single append once the kept entries are full");
  core::Snapshot compacted;
  compacted.metadata.index = 60;
  compacted.metadata.term = 2;
  ASSERT_TRUE(view.take_snapshot(compacted));
  agree("compacted into a snapshot");
  core::Snapshot installed;
  installed.metadata.index = 90;
  installed.metadata.term = 3;
  ASSERT_TRUE(view.apply_snapshot(installed));
  agree("an installed snapshot replaces the log");
  ASSERT_TRUE(view.append(run(91, 93, 3)));
  agree("appends after the installed snapshot");
}

}  // namespace
}  // namespace kelvarin::raft
