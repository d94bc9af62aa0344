// The bare engine's single-voter group over real stores: it leads when opened, writes through
// consensus, stops when dropped, and resumes from the shard's applied marker after a restart or a
// kill.
#include "raft/embedded.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "common/testutil/scoped_env.h"
#include "graph/apply/dedup.h"
#include "graph/apply/testutil/apply_fixture.h"
#include "raft/storage.h"
#include "raft/testutil/driver_harness.h"
#include "raft/testutil/interval_store.h"
#include "tulmdb/db/testutil/kill_writer.h"
#include "tulmdb/db/txn.h"
#include "tulmdb/storage.h"

namespace kelvarin::raft {
namespace {

using namespace graph::apply::testing;
namespace keys = storage::keys;

constexpr uint32_t kShard = 0;

std::shared_ptr<storage::Store> open_store(const std::string& dir) {
  ::testing::internal::CaptureStderr();
  auto s = storage::Store::open(dir, storage::MemoryBudget{"test", 0, 0, 64ull << 20});
  (void)::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(s) << s.error().display();
  return s ? *s : nullptr;
}

std::unique_ptr<EmbeddedRaftNode> open_node(std::shared_ptr<storage::Store> store,
                                            const std::string& raft_dir,
                                            EmbeddedOptions options = {}) {
  ::testing::internal::CaptureStderr();
  auto n =
      EmbeddedRaftNode::open_single_voter(std::move(store), raft_dir, kShard, std::move(options));
  (void)::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(n) << n.error().display();
  return n ? std::move(*n) : nullptr;
}

// Node `i` (1..65535) of the writes below, with its own request id.
types::Uuid16 uuid_of(uint64_t i) {
  return U(static_cast<uint8_t>(i & 0xff), static_cast<uint8_t>(i >> 8));
}

v1::EffectsBatch write_of(uint64_t i) {
  v1::EffectsBatch b;
  b.set_shard_id(kShard);
  b.set_request_id("write-" + std::to_string(i));
  b.set_created_at_us(1'000'000 + static_cast<int64_t>(i));
  *b.add_effects() = put_node_effect(node(uuid_of(i), "n" + std::to_string(i)));
  return b;
}

bool has_node(const storage::Store& s, uint64_t i) {
  auto txn = s.begin();
  return txn.get(s.cf(storage::Cf::g_node), keys::node_key(kShard, uuid_of(i))).has_value();
}

uint64_t marker_of(const storage::Store& s) { return *graph::apply::read_applied_index(s, kShard); }

class EmbeddedTest : public ::testing::Test {
 protected:
  common::TempDir dir_{"embedded"};
  // The group's private staging directory lives under the temporary directory.
  common::testutil::ScopedEnv tmpdir_{"TMPDIR", dir_.path()};
};

TEST_F(EmbeddedTest, OpensLeadingAndWritesThroughConsensus) {
  auto store = open_store(dir_.sub("data"));
  auto n = open_node(store, dir_.sub("raft"));
  ASSERT_TRUE(n);
  EXPECT_TRUE(n->is_leader_sync());
  auto r = n->effects_applier()->apply(write_of(1));
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->effects_applied, 1u);
  EXPECT_TRUE(has_node(*store, 1));
  EXPECT_EQ(marker_of(*store), r->applied_index);
  EXPECT_TRUE(testutil::wait_until([&] { return n->applied_sync() >= r->applied_index; }));
  EXPECT_GE(n->committed_sync(), r->applied_index);
  EXPECT_EQ(n->effects_applier()->current_index(), n->applied_sync());
}

// A write costs one sync of the raft log and nothing else on the way to its answer: the commit
// index the append makes known is written with the next append, not synced on its own. When the
// proposer is answered, the group already shows the write as applied.
TEST_F(EmbeddedTest, AWriteIsOneLogSyncAndIsAppliedWhenAnswered) {
  auto store = open_store(dir_.sub("data"));
  auto raft_ops = std::make_shared<tulmdb::FaultFileOps>();
  EmbeddedOptions options;
  options.raft_file_ops = raft_ops;
  auto n = open_node(store, dir_.sub("raft"), options);
  ASSERT_TRUE(n);
  ASSERT_TRUE(n->effects_applier()->apply(write_of(1)));
  constexpr uint64_t kWrites = 20;
  const uint64_t syncs_before = raft_ops->syncs();
  for (uint64_t i = 2; i < 2 + kWrites; ++i) {
    auto r = n->effects_applier()->apply(write_of(i));
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_GE(n->applied_sync(), r->applied_index);
    EXPECT_GE(n->committed_sync(), r->applied_index);
  }
  EXPECT_EQ(raft_ops->syncs() - syncs_before, kWrites);
}

TEST_F(EmbeddedTest, DroppingStopsTheGroupAndReleasesItsStores) {
  auto store = open_store(dir_.sub("data"));
  std::shared_ptr<graph::apply::EffectsApplier> kept;
  uint64_t first = 0;
  {
    auto n = open_node(store, dir_.sub("raft"));
    ASSERT_TRUE(n);
    auto r = n->effects_applier()->apply(write_of(1));
    ASSERT_TRUE(r) << r.error().display();
    first = r->applied_index;
    kept = n->effects_applier();
  }
  // The applier outlives the node, but its group has stopped.
  auto late = kept->apply(write_of(2));
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().display(), "raft consensus failed: raft driver stopped");
  kept.reset();

  // The raft store can be opened again in this process: the group resumes after its marker.
  auto n = open_node(store, dir_.sub("raft"));
  ASSERT_TRUE(n);
  EXPECT_GE(n->applied_sync(), first);
  auto r = n->effects_applier()->apply(write_of(3));
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_GT(r->applied_index, first);
  // The first write, repeated, is answered from its deduplication row.
  auto again = n->effects_applier()->apply(write_of(1));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->applied_index, first);
}

TEST_F(EmbeddedTest, AReopenedGroupNeverReportsLessThanTheShardHolds) {
  // The commit index is stored lazily, so each reopen starts below the shard's marker; the
  // opening must not return before the group has caught up with it.
  auto store = open_store(dir_.sub("data"));
  uint64_t answered = 0;
  for (int round = 0; round < 12; ++round) {
    auto n = open_node(store, dir_.sub("raft"));
    ASSERT_TRUE(n);
    ASSERT_GE(n->applied_sync(), answered) << "round " << round;
    auto r = n->effects_applier()->apply(write_of(100 + round));
    ASSERT_TRUE(r) << r.error().display();
    answered = r->applied_index;
  }
}

TEST_F(EmbeddedTest, ARaftDirectoryThatCannotBeOpenedFailsTheOpening) {
  auto store = open_store(dir_.sub("data"));
  std::ofstream(dir_.sub("raft")) << "not a directory";
  ::testing::internal::CaptureStderr();
  auto n = EmbeddedRaftNode::open_single_voter(store, dir_.sub("raft"), kShard);
  (void)::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().kind, RaftHostError::Kind::Storage);
  EXPECT_TRUE(n.error().display().starts_with("raft storage: open raft store: "))
      << n.error().display();
}

// A raft log whose entry no longer decodes fails the opening with an error naming the entry,
// rather than ending the process once the group reads it.
TEST_F(EmbeddedTest, ADamagedLogEntryFailsTheOpening) {
  auto store = open_store(dir_.sub("data"));
  uint64_t last = 0;
  {
    auto n = open_node(store, dir_.sub("raft"));
    ASSERT_TRUE(n);
    for (uint64_t i = 1; i <= 3; ++i) {
      auto r = n->effects_applier()->apply(write_of(i));
      ASSERT_TRUE(r) << r.error().display();
      last = r->applied_index;
    }
  }
  {
    ::testing::internal::CaptureStderr();
    auto raft_store = RaftStore::open(dir_.sub("raft"));
    (void)::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(raft_store) << raft_store.error().display();
    auto txn = (*raft_store)->db().begin();
    ASSERT_TRUE(txn.put((*raft_store)->rr_log(), rr_log_key(kShard, last), "\xff\xff\xff"));
    ASSERT_TRUE(txn.commit());
  }
  ::testing::internal::CaptureStderr();
  auto n = EmbeddedRaftNode::open_single_voter(store, dir_.sub("raft"), kShard);
  (void)::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().kind, RaftHostError::Kind::Storage);
  EXPECT_NE(n.error().display().find(fmt::format("damaged at entry {}", last)), std::string::npos)
      << n.error().display();
}

TEST_F(EmbeddedTest, ACompactedLogRebuildsAShardThatLostItsRowsFromTheStagedImage) {
  EmbeddedOptions options;
  options.spawn.snapshot_policy = SnapshotPolicy{5, 0};
  // Images are staged beside the raft log, not in the shared temporary directory.
  const std::string staging = dir_.sub("raft") + "/snapshots";
  uint64_t last = 0;
  {
    auto store = open_store(dir_.sub("data"));
    auto n = EmbeddedRaftNode::open_single_voter(store, dir_.sub("raft"), kShard, options);
    ASSERT_TRUE(n) << n.error().display();
    for (uint64_t i = 1; i <= 12; ++i) {
      auto r = (*n)->effects_applier()->apply(write_of(i));
      ASSERT_TRUE(r) << r.error().display();
      last = r->applied_index;
    }
    ASSERT_TRUE(testutil::wait_until([&] {
      std::error_code ec;
      return std::filesystem::is_directory(staging, ec) && !std::filesystem::is_empty(staging, ec);
    }));
  }
  {
    // The shard's own rows survive: nothing is restored, and the group resumes after them.
    auto store = open_store(dir_.sub("data"));
    auto n = EmbeddedRaftNode::open_single_voter(store, dir_.sub("raft"), kShard, options);
    ASSERT_TRUE(n) << n.error().display();
    auto r = (*n)->effects_applier()->apply(write_of(13));
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_GT(r->applied_index, last);
    last = r->applied_index;
  }
  // A data store that lost everything: the staged image and the log after it rebuild the shard.
  std::filesystem::remove_all(dir_.sub("data"));
  auto store = open_store(dir_.sub("data"));
  auto n = EmbeddedRaftNode::open_single_voter(store, dir_.sub("raft"), kShard, options);
  ASSERT_TRUE(n) << n.error().display();
  // The commit index published at open may still be the one the hard state last recorded; the
  // read-index barrier waits for the new term's first entry, so everything the log held is applied.
  auto barrier = (*n)->node()->read_index(std::chrono::seconds(10));
  ASSERT_TRUE(barrier) << barrier.error().display();
  for (uint64_t i = 1; i <= 13; ++i) EXPECT_TRUE(has_node(*store, i)) << i;
  // The marker names the last batch (the new leader's empty entry after it moves no marker).
  EXPECT_EQ(marker_of(*store), last);
}

// The raft log no longer holds what the shard applied: its directory was emptied (or, with the
// log's interval sync, a crash lost its unsynced tail while the data store kept its writes).
// New writes must not take log indexes the shard's marker already covers, or they would be
// acknowledged without being applied.
TEST_F(EmbeddedTest, ALogBehindTheShardsMarkerContinuesAfterTheMarker) {
  auto store = open_store(dir_.sub("data"));
  uint64_t marker = 0;
  {
    auto n = open_node(store, dir_.sub("raft"));
    ASSERT_TRUE(n);
    for (uint64_t i = 1; i <= 5; ++i) ASSERT_TRUE(n->effects_applier()->apply(write_of(i)));
    marker = marker_of(*store);
  }
  std::filesystem::remove_all(dir_.sub("raft"));
  for (int reopen = 0; reopen < 2; ++reopen) {
    SCOPED_TRACE(reopen);
    auto n = open_node(store, dir_.sub("raft"));
    ASSERT_TRUE(n);
    const uint64_t i = 6 + reopen;
    auto r = n->effects_applier()->apply(write_of(i));
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_GT(r->applied_index, marker);
    EXPECT_EQ(r->effects_applied, 1u);
    EXPECT_TRUE(has_node(*store, i));
    marker = marker_of(*store);
    EXPECT_EQ(marker, r->applied_index);
  }
}

// A writer in a child process submits one node per batch and acknowledges each answered write;
// it is killed at a random moment. Every acknowledged write must be in the store when the group
// is opened again, and the group resumes after the shard's applied marker.
TEST_F(EmbeddedTest, AKilledWriterLosesNoAcknowledgedWriteAndResumesFromItsMarker) {
  const int rounds = tulmdb::testutil::rounds_from_env("KELVARIN_EMBEDDED_KILL_ROUNDS", 3);
  const std::string data_dir = dir_.sub("data");
  const std::string raft_dir = dir_.sub("raft");
  uint64_t acked_total = 0;
  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE(round);
    const uint64_t base = acked_total;
    auto acked = tulmdb::testutil::run_writer_until_killed(
        [&](int ack_fd) {
          auto store =
              storage::Store::open(data_dir, storage::MemoryBudget{"test", 0, 0, 64ull << 20});
          if (!store) ::_exit(3);
          auto n = EmbeddedRaftNode::open_single_voter(*store, raft_dir, kShard);
          if (!n) ::_exit(3);
          for (uint64_t i = base + 1;; ++i) {
            auto r = (*n)->effects_applier()->apply(write_of(i));
            if (!r) ::_exit(4);
            // Steps count from 0: step k reports k + 1 writes acknowledged.
            tulmdb::testutil::ack_step(ack_fd, i - base - 1);
          }
        },
        std::chrono::milliseconds(300 + 200 * round));
    ASSERT_TRUE(acked);
    acked_total += *acked;

    auto store = open_store(data_dir);
    ASSERT_TRUE(store);
    const uint64_t marker = marker_of(*store);
    auto n = open_node(store, raft_dir);
    ASSERT_TRUE(n);
    EXPECT_GE(n->applied_sync(), marker);
    // The data store may hold less than the log committed (its writes were not all on disk):
    // the group applies the rest again from the shard's marker on. The commit index published at
    // open may lag the log (the hard state records commits lazily), so wait through the read-index
    // barrier, which needs the new term's first entry committed and applied.
    auto barrier = n->node()->read_index(std::chrono::seconds(10));
    ASSERT_TRUE(barrier) << barrier.error().display();
    for (uint64_t i = 1; i <= acked_total; ++i) ASSERT_TRUE(has_node(*store, i)) << i;
    // At most the one write in flight at the kill landed beyond the acknowledged ones (it may
    // have been committed but not yet applied: the reopened group applies it).
    if (has_node(*store, acked_total + 1)) ++acked_total;
    EXPECT_FALSE(has_node(*store, acked_total + 1));
    auto r = n->effects_applier()->apply(write_of(++acked_total));
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_GT(r->applied_index, marker);
    EXPECT_EQ(r->effects_applied, 1u);
    EXPECT_EQ(marker_of(*store), r->applied_index);
  }
  EXPECT_GT(acked_total, static_cast<uint64_t>(rounds));
  RecordProperty("acknowledged_writes", std::to_string(acked_total));
}

void power_loss(tulmdb::FaultFileOps& ops) {
  ops.crash();
  ops.fail_writes("", -1);
  ops.fail_syncs("", -1);
}

// Only the raft log is synced before a write is acknowledged: the shard's transaction and the
// log's commit index are not. A power loss that takes everything else unsynced (the shard's
// recent transactions and marker, the commit index) loses no acknowledged write: the group
// applies the log again from the shard's marker on. With a log compacted every few entries, the
// log may no longer hold what the shard lost: the shard is rebuilt from the synced image the
// compaction staged, then the log after it.
TEST_F(EmbeddedTest, APowerLossLosesNoAcknowledgedWriteWhileOnlyTheLogIsSynced) {
  struct Case {
    const char* name;
    std::optional<SnapshotPolicy> policy;
    // Whether a writer may run the driver's pass itself (appending and syncing its own entry).
    bool proposers_drive = true;
  };
  const Case cases[] = {{"whole log", std::nullopt},
                        {"compacted every 5 entries", SnapshotPolicy{5, 0}},
                        {"whole log, every write through the driver thread", std::nullopt, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string data_dir = dir_.sub(std::string(c.name) + "/data");
    const std::string raft_dir = dir_.sub(std::string(c.name) + "/raft");
    uint64_t written = 0;
    uint64_t last_index = 0;
    int shard_fell_behind = 0;
    for (const uint64_t batch : {1u, 7u, 40u}) {
      SCOPED_TRACE(batch);
      {
        auto data_ops = std::make_shared<tulmdb::FaultFileOps>();
        auto raft_ops = std::make_shared<tulmdb::FaultFileOps>();
        auto store = testutil::open_interval_store(data_dir, data_ops);
        ASSERT_TRUE(store);
        EmbeddedOptions options;
        options.raft_file_ops = raft_ops;
        options.spawn.snapshot_policy = c.policy;
        options.spawn.proposers_drive = c.proposers_drive;
        auto n = open_node(store, raft_dir, options);
        ASSERT_TRUE(n);
        for (uint64_t k = 0; k < batch; ++k) {
          auto r = n->effects_applier()->apply(write_of(++written));
          ASSERT_TRUE(r) << r.error().display();
          ASSERT_EQ(r->effects_applied, 1u);
          last_index = r->applied_index;
        }
        // Both stores lose power together while the group is still running.
        power_loss(*data_ops);
        power_loss(*raft_ops);
        ::testing::internal::CaptureStderr();
        n.reset();
        store.reset();
        (void)::testing::internal::GetCapturedStderr();
      }
      auto store = open_store(data_dir);
      ASSERT_TRUE(store);
      // The shard lost acknowledged writes of its own (its last transactions were never synced).
      if (marker_of(*store) < last_index) ++shard_fell_behind;
      auto n = open_node(store, raft_dir);
      ASSERT_TRUE(n);
      auto barrier = n->node()->read_index(std::chrono::seconds(10));
      ASSERT_TRUE(barrier) << barrier.error().display();
      for (uint64_t i = 1; i <= written; ++i) ASSERT_TRUE(has_node(*store, i)) << i;
      // The replay restored the deduplication rows too: a repeat of the last write is answered
      // with the index it was first applied at.
      auto again = n->effects_applier()->apply(write_of(written));
      ASSERT_TRUE(again) << again.error().display();
      EXPECT_EQ(again->applied_index, last_index);
    }
    EXPECT_GT(shard_fell_behind, 0);
  }
}

// The log lost its tail (interval sync) while the shard's last writes, never synced, were still
// readable: the process ended, the machine stayed up. The group continues its log after the
// shard's marker, and then the power goes before the store's next sync. The record it wrote must
// not name a marker the shard can lose: the next start would find a snapshot with no image above
// the shard and refuse to open for ever.
TEST_F(EmbeddedTest, ALogContinuedAfterTheMarkerSurvivesThePowerGoingBeforeTheStoreSyncs) {
  common::testutil::ScopedEnv mode{"KELVARIN_RAFT_SYNC_MODE", "interval"};
  const std::string data_dir = dir_.sub("data");
  const std::string raft_dir = dir_.sub("raft");
  auto data_ops = std::make_shared<tulmdb::FaultFileOps>();
  // The store syncs only when something asks it to.
  auto store = testutil::open_interval_store(data_dir, data_ops, tulmdb::Duration::from_secs(3600));
  ASSERT_TRUE(store);
  auto open_over = [&](const std::shared_ptr<tulmdb::FaultFileOps>& raft_ops) {
    EmbeddedOptions options;
    options.raft_file_ops = raft_ops;
    return open_node(store, raft_dir, options);
  };
  auto stop = [](std::unique_ptr<EmbeddedRaftNode>& n) {
    ::testing::internal::CaptureStderr();
    n.reset();
    (void)::testing::internal::GetCapturedStderr();
  };
  constexpr uint64_t kWrites = 5;
  uint64_t last_index = 0;
  {
    auto raft_ops = std::make_shared<tulmdb::FaultFileOps>();
    auto n = open_over(raft_ops);
    ASSERT_TRUE(n);
    for (uint64_t i = 1; i <= kWrites; ++i) {
      auto r = n->effects_applier()->apply(write_of(i));
      ASSERT_TRUE(r) << r.error().display();
      last_index = r->applied_index;
    }
    // Only the log loses what it had not synced; the store's writes stay readable.
    power_loss(*raft_ops);
    stop(n);
  }
  ASSERT_EQ(marker_of(*store), last_index);
  {
    auto raft_ops = std::make_shared<tulmdb::FaultFileOps>();
    auto n = open_over(raft_ops);
    ASSERT_TRUE(n);
    power_loss(*data_ops);
    power_loss(*raft_ops);
    stop(n);
    ::testing::internal::CaptureStderr();
    store.reset();
    (void)::testing::internal::GetCapturedStderr();
  }
  store = open_store(data_dir);
  ASSERT_TRUE(store);
  EXPECT_EQ(marker_of(*store), last_index);
  for (uint64_t i = 1; i <= kWrites; ++i) EXPECT_TRUE(has_node(*store, i)) << i;
  auto n = open_node(store, raft_dir);
  ASSERT_TRUE(n);
  auto r = n->effects_applier()->apply(write_of(kWrites + 1));
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_GT(r->applied_index, last_index);
  EXPECT_TRUE(has_node(*store, kWrites + 1));
}

// A write whose log sync fails stops the group and is never applied: neither when the driver
// thread handed it to the state machine for preparation before its append was synced, nor when
// its proposer ran the pass and would have applied it once synced. After a power loss and a
// restart the log no longer holds it: the new term's first entry takes its index, and the next
// write is applied after it.
TEST_F(EmbeddedTest, AWriteWhoseLogSyncFailsIsNeverApplied) {
  struct Case {
    const char* name;
    bool proposers_drive;
  };
  for (const Case c :
       {Case{"prepared on the apply thread", false}, Case{"applied by its proposer", true}}) {
    SCOPED_TRACE(c.name);
    const std::string data_dir = dir_.sub(std::string(c.name) + "/data");
    const std::string raft_dir = dir_.sub(std::string(c.name) + "/raft");
    auto store = open_store(data_dir);
    uint64_t first_index = 0;
    {
      auto raft_ops = std::make_shared<tulmdb::FaultFileOps>();
      EmbeddedOptions options;
      options.raft_file_ops = raft_ops;
      options.spawn.proposers_drive = c.proposers_drive;
      auto n = open_node(store, raft_dir, options);
      ASSERT_TRUE(n);
      auto r = n->effects_applier()->apply(write_of(1));
      ASSERT_TRUE(r) << r.error().display();
      first_index = r->applied_index;
      raft_ops->fail_syncs("", -1);
      ::testing::internal::CaptureStderr();
      auto failed = n->effects_applier()->apply(write_of(2));
      (void)::testing::internal::GetCapturedStderr();
      EXPECT_FALSE(failed);
      power_loss(*raft_ops);
      ::testing::internal::CaptureStderr();
      n.reset();
      (void)::testing::internal::GetCapturedStderr();
    }
    EXPECT_FALSE(has_node(*store, 2));
    EXPECT_EQ(marker_of(*store), first_index);
    auto n = open_node(store, raft_dir);
    ASSERT_TRUE(n);
    auto r = n->effects_applier()->apply(write_of(3));
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_GT(r->applied_index, first_index + 1);
    EXPECT_TRUE(has_node(*store, 1));
    EXPECT_FALSE(has_node(*store, 2));
    EXPECT_TRUE(has_node(*store, 3));
  }
}

}  // namespace
}  // namespace kelvarin::raft
