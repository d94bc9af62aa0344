#include "raft/storage.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/temp_dir.h"
#include "common/testutil/scoped_env.h"
#include "raft/core/codec.h"
#include "raft/core/testutil/storage_contract.h"
#include "tulmdb/db/testutil/kill_writer.h"
#include "tulmdb/db/txn.h"
#include "tulmdb/wal/stripe_pin.h"

namespace kelvarin::raft {
namespace {

using core::ConfState;
using core::Entry;
using core::HardState;
using core::Snapshot;
using core::SnapshotMetadata;
using Kind = core::StorageError::Kind;

Entry ent(uint64_t index, uint64_t term, std::string data = {}) {
  return Entry{core::EntryType::Normal, term, index, std::move(data), {}};
}

std::vector<Entry> range(uint64_t from, uint64_t to, uint64_t term = 1) {
  std::vector<Entry> v;
  for (uint64_t i = from; i <= to; ++i) v.push_back(ent(i, term, "e" + std::to_string(i)));
  return v;
}

std::vector<uint64_t> indexes(RaftStorage& s) {
  auto b = s.log_bounds().value();
  std::vector<uint64_t> out;
  const auto ents = s.entries(b.first, b.second + 1, std::nullopt).value();
  for (const auto& e : ents) out.push_back(e.index);
  return out;
}

using common::testutil::ScopedEnv;

std::shared_ptr<RaftStore> open_store(
    const std::string& path, std::shared_ptr<tulmdb::FileOps> ops = tulmdb::posix_file_ops()) {
  auto s = RaftStore::open(path, storage::memory_budget::global(), std::move(ops));
  EXPECT_TRUE(s.has_value()) << s.error().display();
  return s ? *s : nullptr;
}

class RaftStoreTest : public ::testing::Test {
 protected:
  common::TempDir dir_{"raftlog"};
  std::shared_ptr<RaftStore> store_ = open_store(dir_.sub("raft-log"));
  RaftStorage s_{store_, 7};
};

// ---------------------------------------------------------------------------------------------
// The consensus core's storage cases, over the real store.

class RaftStorageEnv {
 public:
  explicit RaftStorageEnv(ConfState initial)
      : store_(open_store(dir_.sub("raft-log"))), s_(store_, 3) {
    EXPECT_TRUE(s_.set_conf_state(initial).has_value());
  }
  core::Storage& storage() { return s_; }
  void append(const std::vector<Entry>& ents) {
    auto r = s_.append(ents);
    ASSERT_TRUE(r.has_value()) << r.error().display();
  }
  std::expected<void, core::StorageError> try_append(const std::vector<Entry>& ents) {
    return s_.append(ents);
  }
  void set_hard_state(const HardState& hs) { ASSERT_TRUE(s_.set_hardstate(hs).has_value()); }
  void snapshot_at(uint64_t index, const ConfState& cs, std::string data) {
    auto r = try_snapshot_at(index, cs, std::move(data));
    ASSERT_TRUE(r.has_value()) << r.error().display();
  }
  std::expected<void, core::StorageError> try_snapshot_at(uint64_t index, const ConfState& cs,
                                                          std::string data) {
    // A compacted index has no term to read: the store refuses the snapshot before it looks.
    auto t = s_.term(index);
    Snapshot snap{std::move(data), SnapshotMetadata{cs, index, t ? *t : 0}};
    return s_.take_snapshot(snap);
  }
  std::expected<void, core::StorageError> apply_snapshot(const Snapshot& snap) {
    return s_.apply_snapshot(snap);
  }
  HardState hard_state() { return s_.hard_state().value(); }
  ConfState conf_state() { return s_.conf_state().value(); }

 private:
  common::TempDir dir_{"raftlog"};
  std::shared_ptr<RaftStore> store_;
  RaftStorage s_;
};

using namespace core::testutil;  // the pattern's registration names live there
INSTANTIATE_TYPED_TEST_SUITE_P(RaftStore, StorageContract, RaftStorageEnv);

// ---------------------------------------------------------------------------------------------

TEST(RaftStoreKeys, LogKeysAreBigEndianAndParseOnlyAtTwelveBytes) {
  EXPECT_EQ(rr_log_key(0x01020304, 0x0506),
            std::string("\x01\x02\x03\x04\0\0\0\0\0\0\x05\x06", 12));
  EXPECT_EQ(rr_meta_key(2, MetaTag::Snapshot), std::string("\0\0\0\x02\x03", 5));
  auto k = parse_rr_log_key(rr_log_key(9, 1ull << 40));
  ASSERT_TRUE(k);
  EXPECT_EQ(k->first, 9u);
  EXPECT_EQ(k->second, 1ull << 40);
  EXPECT_FALSE(parse_rr_log_key(std::string(11, 'a')));
  EXPECT_FALSE(parse_rr_log_key(std::string(13, 'a')));
  // Byte order is numeric order, within a group and between groups.
  EXPECT_LT(rr_log_key(1, 255), rr_log_key(1, 256));
  EXPECT_LT(rr_log_key(1, ~0ull), rr_log_key(2, 0));
}

TEST_F(RaftStoreTest, AppendOverALogTruncatesItsTail) {
  ASSERT_TRUE(s_.append(range(1, 9)).has_value());
  ASSERT_TRUE(s_.append({ent(5, 2, "x5"), ent(6, 2, "x6"), ent(7, 2, "x7")}).has_value());
  EXPECT_EQ(s_.log_bounds().value(), (std::pair<uint64_t, uint64_t>{1, 7}));
  EXPECT_EQ(indexes(s_), (std::vector<uint64_t>{1, 2, 3, 4, 5, 6, 7}));
  EXPECT_EQ(s_.get_entry(5).value()->data, "x5");
  EXPECT_EQ(s_.get_entry(4).value()->data, "e4");
  EXPECT_FALSE(s_.get_entry(8).value().has_value());
  EXPECT_FALSE(s_.get_entry(9).value().has_value());
}

TEST_F(RaftStoreTest, RefusedAppendsNameThePositions) {
  ASSERT_TRUE(s_.append(range(1, 9)).has_value());
  auto gap = s_.append({ent(11, 1)});
  ASSERT_FALSE(gap.has_value());
  EXPECT_EQ(gap.error().kind, Kind::Other);
  EXPECT_EQ(gap.error().display(), "append leaves a gap: last index 9, append starts at 11");
  EXPECT_EQ(indexes(s_).size(), 9u);

  ASSERT_TRUE(s_.take_snapshot(Snapshot{"img", SnapshotMetadata{{}, 4, 1}}).has_value());
  auto behind = s_.append({ent(3, 2)});
  ASSERT_FALSE(behind.has_value());
  EXPECT_EQ(behind.error().display(),
            "append overwrites compacted log: compacted up to 4, append starts at 3");
  // Nothing of a refused append_and_hardstate is written, the hard state neither.
  ASSERT_FALSE(s_.append_and_hardstate({ent(3, 2)}, HardState{9, 1, 9}).has_value());
  EXPECT_EQ(s_.hard_state().value(), HardState{});
  EXPECT_EQ(s_.log_bounds().value(), (std::pair<uint64_t, uint64_t>{5, 9}));
}

TEST_F(RaftStoreTest, TakeSnapshotCompactsAndKeepsTheTermOfItsIndex) {
  ASSERT_TRUE(s_.append(range(1, 6, 2)).has_value());
  Snapshot at6{"img", SnapshotMetadata{ConfState{{1}, {}, {}, {}, false}, 6, 2}};
  ASSERT_TRUE(s_.take_snapshot(at6).has_value());
  EXPECT_EQ(s_.log_bounds().value(), (std::pair<uint64_t, uint64_t>{7, 6}));
  EXPECT_EQ(s_.term(6).value(), 2u);
  EXPECT_EQ(s_.term(5).error().kind, Kind::Compacted);
  EXPECT_EQ(s_.term(7).error().kind, Kind::Unavailable);
  // The same index again is accepted; an older one is out of date; one beyond the log fails.
  EXPECT_TRUE(s_.take_snapshot(at6).has_value());
  Snapshot at4{"old", SnapshotMetadata{{}, 4, 2}};
  EXPECT_EQ(s_.take_snapshot(at4).error().kind, Kind::SnapshotOutOfDate);
  Snapshot at9{"new", SnapshotMetadata{{}, 9, 2}};
  EXPECT_EQ(s_.take_snapshot(at9).error().display(),
            "take_snapshot ahead of the log: snapshot index 9, last index 6");
  EXPECT_EQ(s_.snap_meta().value(), at6.metadata);
  EXPECT_EQ(s_.stored_snapshot().value(), std::optional<Snapshot>(at6));
  // take_snapshot leaves the hard state and the configuration alone.
  EXPECT_EQ(s_.hard_state().value(), HardState{});
  EXPECT_EQ(s_.conf_state().value(), ConfState{});
}

TEST_F(RaftStoreTest, ApplySnapshotRemovesEveryEntryKeepsTheVoteAndNeverLowersTheTerm) {
  ASSERT_TRUE(s_.append_and_hardstate(range(1, 20, 8), HardState{8, 3, 12}).has_value());
  Snapshot snap{"img", SnapshotMetadata{ConfState{{1, 2, 3}, {}, {}, {}, false}, 10, 6}};
  ASSERT_TRUE(s_.apply_snapshot(snap).has_value());
  EXPECT_EQ(s_.log_bounds().value(), (std::pair<uint64_t, uint64_t>{11, 10}));
  EXPECT_FALSE(s_.get_entry(15).value().has_value());
  EXPECT_EQ(s_.hard_state().value(), (HardState{8, 3, 10}));
  EXPECT_EQ(s_.conf_state().value(), snap.metadata.conf_state);
  EXPECT_EQ(s_.term(10).value(), 6u);
  EXPECT_EQ(s_.snapshot(10).value(), snap);
  // The order the driver follows: ask first, fetch and restore the image, then apply.
  EXPECT_EQ(s_.check_apply_snapshot(9).error().kind, Kind::SnapshotOutOfDate);
  EXPECT_TRUE(s_.check_apply_snapshot(11).has_value());
}

// The index stored with the membership: unknown until a change or a snapshot writes it (so also
// in a store written before it was kept), written with the membership, the snapshot's own when
// one is installed, untouched by a local snapshot or a bare membership write, and refused when
// its record is damaged.
TEST_F(RaftStoreTest, TheMembershipKeepsTheIndexItBelongsTo) {
  ASSERT_TRUE(s_.append_and_hardstate(range(1, 20, 2), HardState{2, 1, 20}).has_value());
  EXPECT_EQ(s_.conf_state_index().value(), std::nullopt);
  ASSERT_TRUE(s_.set_conf_state(ConfState{{1}, {}, {}, {}, false}).has_value());
  EXPECT_EQ(s_.conf_state_index().value(), std::nullopt);

  const ConfState with_learner{{1}, {4}, {}, {}, false};
  ASSERT_TRUE(s_.set_conf_state_at(with_learner, 6).has_value());
  EXPECT_EQ(s_.conf_state().value(), with_learner);
  EXPECT_EQ(s_.conf_state_index().value(), std::optional<uint64_t>(6));
  ASSERT_TRUE(s_.take_snapshot(Snapshot{"d", SnapshotMetadata{with_learner, 8, 2}}).has_value());
  EXPECT_EQ(s_.conf_state_index().value(), std::optional<uint64_t>(6));

  const Snapshot received{"img", SnapshotMetadata{ConfState{{1, 2}, {}, {}, {}, false}, 30, 3}};
  ASSERT_TRUE(s_.apply_snapshot(received).has_value());
  EXPECT_EQ(s_.conf_state_index().value(), std::optional<uint64_t>(30));

  const std::string path = dir_.sub("raft-log");
  s_ = RaftStorage(nullptr, 7);
  store_.reset();
  auto reopened = RaftStorage::open(path, 7);
  ASSERT_TRUE(reopened.has_value()) << reopened.error().display();
  EXPECT_EQ(reopened->conf_state_index().value(), std::optional<uint64_t>(30));
  // The record of another group is its own.
  EXPECT_EQ(RaftStorage(reopened->store(), 8).conf_state_index().value(), std::nullopt);

  ASSERT_TRUE(reopened->put_meta(MetaTag::ConfIndex, "short").has_value());
  EXPECT_EQ(reopened->conf_state_index().error().kind, Kind::Other);
}

TEST_F(RaftStoreTest, GroupsWhoseIdsDifferByOneNeverMeet) {
  RaftStorage lower(store_, 6), upper(store_, 8);
  ASSERT_TRUE(lower.append(range(1, 5)).has_value());
  ASSERT_TRUE(s_.append(range(3, 3)).has_value() == false);  // group 7 is empty: a gap
  ASSERT_TRUE(s_.append(range(1, 4)).has_value());
  ASSERT_TRUE(upper.append(range(1, 9)).has_value());
  EXPECT_EQ(s_.log_bounds().value(), (std::pair<uint64_t, uint64_t>{1, 4}));
  EXPECT_EQ(lower.log_bounds().value(), (std::pair<uint64_t, uint64_t>{1, 5}));
  EXPECT_EQ(upper.log_bounds().value(), (std::pair<uint64_t, uint64_t>{1, 9}));
  EXPECT_EQ(s_.entries(1, 6, std::nullopt).error().kind, Kind::Unavailable);
  // Truncation, compaction and installation stop at the group prefix.
  ASSERT_TRUE(s_.append({ent(1, 2)}).has_value());
  ASSERT_TRUE(s_.append(range(2, 3, 2)).has_value());
  ASSERT_TRUE(s_.take_snapshot(Snapshot{"i", SnapshotMetadata{{}, 2, 2}}).has_value());
  ASSERT_TRUE(s_.apply_snapshot(Snapshot{"j", SnapshotMetadata{{}, 30, 3}}).has_value());
  EXPECT_EQ(indexes(lower), (std::vector<uint64_t>{1, 2, 3, 4, 5}));
  EXPECT_EQ(indexes(upper), (std::vector<uint64_t>{1, 2, 3, 4, 5, 6, 7, 8, 9}));
  EXPECT_EQ(RaftStorage::collect_log_keys(*store_, 8, 0, 100).value().size(), 9u);
  EXPECT_EQ(RaftStorage::collect_log_keys(*store_, 7, 0, 100).value().size(), 0u);
  EXPECT_EQ(lower.hard_state().value(), HardState{});
  EXPECT_EQ(upper.snap_meta().value(), SnapshotMetadata{});
}

TEST_F(RaftStoreTest, MissingOrDamagedEntriesInsideTheBounds) {
  ASSERT_TRUE(s_.append(range(1, 6)).has_value());
  auto txn = store_->db().begin();
  ASSERT_TRUE(txn.del(store_->rr_log(), rr_log_key(7, 4)).has_value());
  ASSERT_TRUE(txn.put(store_->rr_log(), rr_log_key(7, 5), "\xff\xff\xff").has_value());
  ASSERT_TRUE(txn.commit().has_value());
  EXPECT_EQ(s_.term(4).error().kind, Kind::Unavailable);
  EXPECT_EQ(s_.entries(2, 6, std::nullopt).error().kind, Kind::Unavailable);
  EXPECT_EQ(s_.entries(1, 4, std::nullopt).value().size(), 3u);
  auto bad = s_.entries(5, 6, std::nullopt);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().kind, Kind::Other);
  EXPECT_FALSE(bad.error().display().empty());
  EXPECT_EQ(s_.term(5).error().kind, Kind::Other);
}

// A size-limited read stops where the limit does: what lies past it (here a damaged entry and a
// hole) is never read, and the entries kept are those the limit would keep of the whole range.
TEST_F(RaftStoreTest, ASizeLimitedReadStopsAtTheLimit) {
  ASSERT_TRUE(s_.append(range(1, 40)).has_value());
  const auto whole = s_.entries(1, 41, std::nullopt).value();
  const uint64_t one = core::entry_carried_size(whole[0]);
  auto txn = store_->db().begin();
  ASSERT_TRUE(txn.put(store_->rr_log(), rr_log_key(7, 30), "\xff\xff\xff").has_value());
  ASSERT_TRUE(txn.del(store_->rr_log(), rr_log_key(7, 35)).has_value());
  ASSERT_TRUE(txn.commit().has_value());
  // Entries 1 to 9 are of one size, 10 and on one byte longer.
  const struct {
    uint64_t max;
    size_t kept;
  } cases[] = {{0, 1}, {one, 1}, {3 * one, 3}, {3 * one + one / 2, 3}, {10 * one, 9},
               {20 * one + 11, 20}};
  for (const auto& c : cases) {
    auto got = s_.entries(1, 41, c.max);
    ASSERT_TRUE(got.has_value()) << c.max << ": " << got.error().display();
    auto of_whole = whole;
    core::limit_size(of_whole, c.max);
    EXPECT_EQ(*got, of_whole) << c.max;
    EXPECT_EQ(got->size(), c.kept) << c.max;
  }
  // A limit that reaches the damage still reports it.
  EXPECT_EQ(s_.entries(1, 41, 40 * one).error().kind, Kind::Other);
  EXPECT_EQ(s_.entries(31, 41, 40 * one).error().kind, Kind::Unavailable);
}

TEST_F(RaftStoreTest, CopiesShareTheBoundsCache) {
  RaftStorage copy = s_;
  EXPECT_EQ(copy.log_bounds().value(), (std::pair<uint64_t, uint64_t>{1, 0}));
  ASSERT_TRUE(s_.append(range(1, 3)).has_value());
  EXPECT_EQ(copy.log_bounds().value(), (std::pair<uint64_t, uint64_t>{1, 3}));
  // A separate view of the same group has its own cache, filled before the append.
  RaftStorage other(store_, 7);
  EXPECT_EQ(other.log_bounds().value(), (std::pair<uint64_t, uint64_t>{1, 3}));
  ASSERT_TRUE(copy.append(range(4, 4)).has_value());
  EXPECT_EQ(s_.last_index().value(), 4u);
  EXPECT_EQ(other.last_index().value(), 3u);
  other.invalidate_bounds();
  EXPECT_EQ(other.last_index().value(), 4u);
}

TEST_F(RaftStoreTest, OnlyASnapshotThatNamesAnImageIsServed) {
  ASSERT_TRUE(s_.append_and_hardstate(range(1, 8), HardState{1, 1, 8}).has_value());
  // No stored snapshot at all: nothing to send yet.
  EXPECT_EQ(s_.snapshot(0).error().kind, Kind::SnapshotTemporarilyUnavailable);
  // A stored snapshot without data names no image: followers could not restore it.
  ASSERT_TRUE(s_.take_snapshot(Snapshot{"", SnapshotMetadata{{}, 3, 1}}).has_value());
  EXPECT_EQ(s_.snapshot(3).error().kind, Kind::SnapshotTemporarilyUnavailable);
  Snapshot with_image{"descriptor", SnapshotMetadata{{}, 5, 1}};
  ASSERT_TRUE(s_.take_snapshot(with_image).has_value());
  EXPECT_EQ(s_.snapshot(5).value(), with_image);
  EXPECT_EQ(s_.snapshot(2).value(), with_image);
  // Asked for more than the stored one covers: never a snapshot built without an image.
  EXPECT_EQ(s_.snapshot(6).error().kind, Kind::SnapshotTemporarilyUnavailable);
}

TEST_F(RaftStoreTest, EverythingSurvivesAReopen) {
  ASSERT_TRUE(s_.append_and_hardstate(range(1, 5, 2), HardState{2, 1, 4}).has_value());
  ASSERT_TRUE(s_.set_conf_state(ConfState{{1, 2}, {3}, {}, {}, false}).has_value());
  Snapshot snap{"d", SnapshotMetadata{ConfState{{1, 2}, {}, {}, {}, false}, 2, 2}};
  ASSERT_TRUE(s_.take_snapshot(snap).has_value());
  const std::string path = dir_.sub("raft-log");
  s_ = RaftStorage(nullptr, 7);
  store_.reset();
  auto reopened = RaftStorage::open(path, 7);
  ASSERT_TRUE(reopened.has_value()) << reopened.error().display();
  EXPECT_EQ(reopened->hard_state().value(), (HardState{2, 1, 4}));
  EXPECT_EQ(reopened->conf_state().value(), (ConfState{{1, 2}, {3}, {}, {}, false}));
  EXPECT_EQ(reopened->stored_snapshot().value(), std::optional<Snapshot>(snap));
  EXPECT_EQ(reopened->log_bounds().value(), (std::pair<uint64_t, uint64_t>{3, 5}));
  EXPECT_EQ(reopened->initial_state().value().hard_state, (HardState{2, 1, 4}));
}

// A directory name is bytes: one that is not UTF-8 is opened as named, and two such names that
// differ only in their invalid bytes are two logs.
TEST(RaftStoreNames, DirectoryNamesThatAreNotUtf8AreOpenedAsNamed) {
  common::TempDir dir("raftlog");
  const std::string first = dir.sub("raft-\xff");
  ASSERT_TRUE(RaftStorage(open_store(first), 1).set_hardstate(HardState{4, 1, 0}).has_value());
  EXPECT_TRUE(std::filesystem::exists(first + "/MANIFEST"));
  EXPECT_FALSE(std::filesystem::exists(dir.sub("raft-\xef\xbf\xbd")));
  EXPECT_EQ(RaftStorage(open_store(dir.sub("raft-\xfe")), 1).hard_state().value(), HardState{});
  EXPECT_EQ(RaftStorage(open_store(first), 1).hard_state().value(), (HardState{4, 1, 0}));
}

// ---------------------------------------------------------------------------------------------
// Sync mode and durability

TEST(RaftStoreSyncMode, ChosenFromTheEnvironmentCaseSensitively) {
  struct Case {
    std::optional<std::string> value;
    tulmdb::SyncMode mode;
    std::string message_part;  // empty: silent
  };
  const Case cases[] = {
      {std::nullopt, tulmdb::SyncMode::Full, ""},
      {"", tulmdb::SyncMode::Full, ""},
      {"full", tulmdb::SyncMode::Full, ""},
      {"interval", tulmdb::SyncMode::Interval, "KELVARIN_RAFT_SYNC_MODE=interval — per-commit"},
      {"Full", tulmdb::SyncMode::Full,
       "raft store: unknown KELVARIN_RAFT_SYNC_MODE=\"Full\" — using 'full' (expected 'full' or "
       "'interval')"},
      {"interval ", tulmdb::SyncMode::Full, "unknown KELVARIN_RAFT_SYNC_MODE=\"interval \""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.value_or("(unset)"));
    ScopedEnv env("KELVARIN_RAFT_SYNC_MODE", c.value);
    auto choice = raft_sync_mode_from_env();
    EXPECT_EQ(choice.mode, c.mode);
    if (c.message_part.empty()) {
      EXPECT_EQ(choice.message, "");
    } else {
      EXPECT_NE(choice.message.find(c.message_part), std::string::npos) << choice.message;
    }
  }
  // The interval line no longer promises what a quorum cannot give, and says votes stay synced.
  ScopedEnv env("KELVARIN_RAFT_SYNC_MODE", "interval");
  const auto line = raft_sync_mode_from_env().message;
  EXPECT_EQ(line.find("quorum durability"), std::string::npos);
  EXPECT_NE(line.find("term and vote changes are still synced"), std::string::npos);
}

TEST(RaftStoreSyncMode, FamiliesAndLogTakeTheChosenMode) {
  for (auto [value, mode] : {std::pair{"interval", tulmdb::SyncMode::Interval},
                             std::pair{"full", tulmdb::SyncMode::Full}}) {
    ScopedEnv env("KELVARIN_RAFT_SYNC_MODE", value);
    ScopedEnv no_fsync("KELVARIN_UNSAFE_NO_FSYNC", std::nullopt);
    common::TempDir dir("raftlog");
    auto store = open_store(dir.sub("raft-log"));
    ASSERT_TRUE(store);
    EXPECT_EQ(store->sync_mode(), mode);
    for (const char* cf : {"rr_log", "rr_meta"}) {
      auto cfg = store->db().column_family_config(cf);
      ASSERT_TRUE(cfg.has_value());
      EXPECT_EQ(cfg->sync_mode, mode);
      EXPECT_EQ(cfg->max_immutable_memtables, std::string(cf) == "rr_log" ? 6u : 4u);
    }
  }
}

// The power loss of `ops`: unsynced bytes are gone, and the engine's close (which would flush the
// memtable to new tables) writes nothing more.
void power_loss(tulmdb::FaultFileOps& ops) {
  ops.crash();
  ops.fail_writes("", -1);
  ops.fail_syncs("", -1);
}

// A power loss in interval mode may take the log's unsynced tail, but never a term or vote the
// node has written: it may already have told a candidate yes.
TEST(RaftStoreCrash, VoteSurvivesPowerLossInIntervalMode) {
  ScopedEnv env("KELVARIN_RAFT_SYNC_MODE", "interval");
  ScopedEnv no_fsync("KELVARIN_UNSAFE_NO_FSYNC", std::nullopt);
  struct Case {
    const char* name;
    HardState before, after;
  };
  const Case cases[] = {
      {"first vote", HardState{}, HardState{3, 2, 0}},
      {"new term without a vote", HardState{3, 2, 0}, HardState{4, std::nullopt, 0}},
      {"vote in the same term", HardState{4, std::nullopt, 0}, HardState{4, 5, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    common::TempDir dir("raftlog");
    const std::string path = dir.sub("raft-log");
    if (c.before != HardState{}) {
      auto store = open_store(path);
      RaftStorage s(store, 1);
      ASSERT_TRUE(s.set_hardstate(c.before).has_value());
    }  // closed: durable
    {
      auto ops = std::make_shared<tulmdb::FaultFileOps>();
      auto store = open_store(path, ops);
      RaftStorage s(store, 1);
      ASSERT_TRUE(s.append_and_hardstate(range(1, 3, c.after.term), c.after).has_value());
      power_loss(*ops);
    }
    auto store = open_store(path);
    ASSERT_TRUE(store);
    EXPECT_EQ(RaftStorage(store, 1).hard_state().value(), c.after);
  }
  // Both write paths sync: the hard state alone as well.
  common::TempDir dir("raftlog");
  {
    auto ops = std::make_shared<tulmdb::FaultFileOps>();
    auto store = open_store(dir.sub("raft-log"), ops);
    ASSERT_TRUE(RaftStorage(store, 1).set_hardstate(HardState{9, 1, 0}).has_value());
    power_loss(*ops);
  }
  EXPECT_EQ(RaftStorage(open_store(dir.sub("raft-log")), 1).hard_state().value(),
            (HardState{9, 1, 0}));
  // A received snapshot from a later term raises the stored term: synced too.
  {
    auto ops = std::make_shared<tulmdb::FaultFileOps>();
    auto store = open_store(dir.sub("raft-log"), ops);
    Snapshot snap{"d", SnapshotMetadata{ConfState{{1}, {}, {}, {}, false}, 40, 12}};
    ASSERT_TRUE(RaftStorage(store, 1).apply_snapshot(snap).has_value());
    power_loss(*ops);
  }
  auto after = RaftStorage(open_store(dir.sub("raft-log")), 1);
  EXPECT_EQ(after.hard_state().value(), (HardState{12, 1, 40}));
  EXPECT_EQ(after.log_bounds().value(), (std::pair<uint64_t, uint64_t>{41, 40}));
}

// The two ways a snapshot record is stored: taken of the state machine, or installed from a leader.
struct SnapshotStoreCase {
  const char* name;
  std::function<std::expected<void, core::StorageError>(RaftStorage&, const Snapshot&)> store;
};
const std::vector<SnapshotStoreCase>& snapshot_store_cases() {
  static const std::vector<SnapshotStoreCase> cases = {
      {"taken", [](RaftStorage& s, const Snapshot& snap) { return s.take_snapshot(snap); }},
      {"installed", [](RaftStorage& s, const Snapshot& snap) { return s.apply_snapshot(snap); }},
  };
  return cases;
}

// A stored snapshot survives a power loss in interval mode, also when it changes no term: once it
// is stored the driver removes the images the log named before, so a record taken back by the
// crash would leave the log naming an image that is gone.
TEST(RaftStoreCrash, AStoredSnapshotSurvivesPowerLossInIntervalMode) {
  ScopedEnv env("KELVARIN_RAFT_SYNC_MODE", "interval");
  ScopedEnv no_fsync("KELVARIN_UNSAFE_NO_FSYNC", std::nullopt);
  for (const auto& c : snapshot_store_cases()) {
    SCOPED_TRACE(c.name);
    common::TempDir dir("raftlog");
    const std::string path = dir.sub("raft-log");
    {
      auto store = open_store(path);
      RaftStorage s(store, 1);
      ASSERT_TRUE(s.append_and_hardstate(range(1, 8, 2), HardState{2, 1, 8}).has_value());
      ASSERT_TRUE(s.take_snapshot(Snapshot{"old", SnapshotMetadata{{}, 3, 2}}).has_value());
    }  // closed: durable
    const Snapshot snap{"new", SnapshotMetadata{ConfState{{1}, {}, {}, {}, false}, 6, 2}};
    {
      auto ops = std::make_shared<tulmdb::FaultFileOps>();
      auto store = open_store(path, ops);
      RaftStorage s(store, 1);
      ASSERT_TRUE(c.store(s, snap).has_value());
      power_loss(*ops);
    }
    auto after = RaftStorage(open_store(path), 1);
    auto stored = after.stored_snapshot();
    ASSERT_TRUE(stored && *stored);
    EXPECT_EQ((*stored)->data, "new");
    EXPECT_EQ((*stored)->metadata.index, 6u);
  }
}

// The membership a change produced survives a power loss in interval mode. Once it is stored the
// driver hands the state machine the entries after the change, and a restart skips the changes
// at or below the state machine's durable index, taking them to be in the stored membership: a
// record taken back by the crash would leave the node without the change for good.
TEST(RaftStoreCrash, AStoredMembershipSurvivesPowerLossInIntervalMode) {
  ScopedEnv env("KELVARIN_RAFT_SYNC_MODE", "interval");
  ScopedEnv no_fsync("KELVARIN_UNSAFE_NO_FSYNC", std::nullopt);
  common::TempDir dir("raftlog");
  const std::string path = dir.sub("raft-log");
  {
    auto store = open_store(path);
    RaftStorage s(store, 1);
    ASSERT_TRUE(s.append_and_hardstate(range(1, 8, 2), HardState{2, 1, 8}).has_value());
    ASSERT_TRUE(s.set_conf_state_at(ConfState{{1}, {}, {}, {}, false}, 1).has_value());
  }  // closed: durable
  const ConfState added{{1}, {2}, {}, {}, false};
  {
    auto ops = std::make_shared<tulmdb::FaultFileOps>();
    auto store = open_store(path, ops);
    ASSERT_TRUE(RaftStorage(store, 1).set_conf_state_at(added, 6).has_value());
    power_loss(*ops);
  }
  auto after = RaftStorage(open_store(path), 1);
  EXPECT_EQ(after.conf_state().value(), added);
  EXPECT_EQ(after.conf_state_index().value(), std::optional<uint64_t>(6));
}

// A snapshot record whose commit went through but whose sync failed has still compacted the log:
// the bounds the group's copies answer from must be the store's, or the core is told that the
// compacted entries are missing (unavailable) instead of compacted, and never sends a snapshot.
TEST(RaftStoreCrash, AFailedSnapshotSyncLeavesTheBoundsOfTheStore) {
  ScopedEnv env("KELVARIN_RAFT_SYNC_MODE", "interval");
  ScopedEnv no_fsync("KELVARIN_UNSAFE_NO_FSYNC", std::nullopt);
  for (const auto& c : snapshot_store_cases()) {
    SCOPED_TRACE(c.name);
    common::TempDir dir("raftlog");
    auto ops = std::make_shared<tulmdb::FaultFileOps>();
    auto store = open_store(dir.sub("raft-log"), ops);
    RaftStorage s(store, 1);
    ASSERT_TRUE(s.append_and_hardstate(range(1, 8, 2), HardState{2, 1, 8}).has_value());
    ASSERT_EQ(s.log_bounds().value(), (std::pair<uint64_t, uint64_t>{1, 8}));
    ops->fail_syncs("", -1);
    const Snapshot snap{"img", SnapshotMetadata{ConfState{{1}, {}, {}, {}, false}, 5, 2}};
    ASSERT_FALSE(c.store(s, snap).has_value());
    ops->clear_faults();
    // A view with a cache of its own reads the bounds from the store.
    const auto stored = RaftStorage(store, 1).log_bounds().value();
    EXPECT_EQ(s.log_bounds().value(), stored);
    ASSERT_EQ(stored.first, 6u) << "the record committed before its sync failed";
    EXPECT_EQ(s.term(3).error().kind, Kind::Compacted);
  }
}

// In interval mode a group's log is appended to from several threads (its driver, and proposers
// that run the driver's pass themselves), and the store's log syncs its stripe files one after
// another. A power loss must still leave a prefix of the group's appends, never a later one
// without an earlier one: here the stripe file the first append went to never reaches the disk,
// while every other file does.
TEST(RaftStoreCrash, AppendsFromSeveralThreadsSurvivePowerLossAsAPrefix) {
  ScopedEnv env("KELVARIN_RAFT_SYNC_MODE", "interval");
  ScopedEnv no_fsync("KELVARIN_UNSAFE_NO_FSYNC", std::nullopt);
  common::TempDir dir("raftlog");
  const std::string path = dir.sub("raft-log");
  auto log_sizes = [&] {
    std::map<std::string, uint64_t> out;
    for (const auto& f : std::filesystem::directory_iterator(path)) {
      const std::string name = f.path().filename().string();
      if (name.find("wal") != std::string::npos) out[name] = f.file_size();
    }
    return out;
  };
  {
    auto ops = std::make_shared<tulmdb::FaultFileOps>();
    auto store = open_store(path, ops);
    RaftStorage s(store, 1);
    // Each thread has a stripe of its own; which one is chosen here, so that the two differ and
    // the first is not stripe 0 (whose name is a prefix of the others').
    auto append_on_a_thread = [&](uint64_t stripe, uint64_t from, uint64_t to) {
      std::thread([&] {
        const tulmdb::WalStripePin own(stripe);
        EXPECT_TRUE(s.append_and_hardstate(range(from, to), HardState{1, 1, to}).has_value());
      }).join();
    };
    // The term and vote first: a write that changes them is synced at once.
    ASSERT_TRUE(s.set_hardstate(HardState{1, 1, 0}).has_value());
    const auto before = log_sizes();
    append_on_a_thread(1, 1, 3);
    std::string first_stripe;
    for (const auto& [name, size] : log_sizes()) {
      if (!before.contains(name) || before.at(name) != size) first_stripe = name;
    }
    ASSERT_TRUE(first_stripe.ends_with(".s1")) << first_stripe;
    ops->fail_syncs(first_stripe, -1);
    append_on_a_thread(2, 4, 6);
    // Background syncs meanwhile: the other stripe files reach the disk.
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    ::testing::internal::CaptureStderr();
    power_loss(*ops);
    store.reset();
    (void)::testing::internal::GetCapturedStderr();
  }
  RaftStorage after(open_store(path), 1);
  const auto b = after.log_bounds().value();
  auto ents = after.entries(b.first, b.second + 1, std::nullopt);
  ASSERT_TRUE(ents) << "the log from " << b.first << " to " << b.second
                    << " has a hole: " << ents.error().display();
  EXPECT_EQ(b.first, 1u);
  EXPECT_TRUE(b.second == 0 || b.second == 3 || b.second == 6) << b.second;
}

// A writer killed at a random moment in full mode: every append it saw acknowledged is there
// after the restart, the log has no hole, and the hard state matches a prefix of the log.
TEST(RaftStoreCrash, AcknowledgedAppendsSurviveAKilledWriter) {
  ScopedEnv env("KELVARIN_RAFT_SYNC_MODE", "full");
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    common::TempDir dir("raftlog");
    const std::string path = dir.sub("raft-log");
    auto acked = tulmdb::testutil::run_writer_until_killed(
        [&](int ack_fd) {
          auto store = RaftStore::open(path);
          if (!store) _exit(3);
          RaftStorage s(*store, 4);
          for (uint64_t i = 1;; ++i) {
            // Every fifth append rewrites the last two entries in a new term, as a new leader's
            // log would.
            const uint64_t start = (i % 5 == 0 && i > 2) ? i - 2 : i;
            std::vector<Entry> ents;
            for (uint64_t j = start; j <= i; ++j) ents.push_back(ent(j, i / 5 + 1, "payload"));
            if (!s.append_and_hardstate(ents, HardState{i / 5 + 1, 1, i - 1})) _exit(4);
            tulmdb::testutil::ack_step(ack_fd, i);
          }
        },
        std::chrono::milliseconds(150 + 100 * round));
    ASSERT_TRUE(acked);
    // ack_step(i) counts as step i + 1 acknowledged.
    const uint64_t last_acked = *acked == 0 ? 0 : *acked - 1;
    auto store = open_store(path);
    ASSERT_TRUE(store);
    RaftStorage s(store, 4);
    auto [first, last] = s.log_bounds().value();
    EXPECT_EQ(first, 1u);
    EXPECT_GE(last, last_acked);
    EXPECT_EQ(s.entries(1, last + 1, std::nullopt).value().size(), last);
    const auto hs = s.hard_state().value();
    EXPECT_EQ(hs.commit, last == 0 ? 0 : last - 1);
  }
}

}  // namespace
}  // namespace kelvarin::raft
