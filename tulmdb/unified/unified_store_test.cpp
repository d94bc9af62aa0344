#include "tulmdb/unified/unified_store.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "common/temp_dir.h"
#include "tulmdb/wal/wal.h"

namespace kelvarin::tulmdb {
namespace {

namespace fs = std::filesystem;

struct Fixture {
  common::TempDir dir{"unified"};
  std::shared_ptr<Poison> poison = std::make_shared<Poison>();
  std::shared_ptr<std::atomic<uint64_t>> pending = std::make_shared<std::atomic<uint64_t>>(0);
  std::shared_ptr<std::atomic<bool>> shutdown = std::make_shared<std::atomic<bool>>(false);
  common::Receiver<FlushJob> jobs;

  UnifiedStoreParams params(bool no_log = false) {
    auto [tx, rx] = common::channel<FlushJob>();
    jobs = rx;
    UnifiedStoreParams p;
    p.dir = dir.path();
    p.no_log = no_log;
    p.flush_tx = tx;
    p.pending_flushes = pending;
    p.shutdown = shutdown;
    p.poison = poison;
    p.sync_counter = std::make_shared<std::atomic<uint64_t>>(0);
    return p;
  }

  std::shared_ptr<UnifiedStore> open(bool no_log = false) {
    auto s = UnifiedStore::open(params(no_log));
    EXPECT_TRUE(s) << s.error().display();
    return s->store;
  }
};

Status put(UnifiedStore& s, uint64_t cf, std::string_view key, std::string_view value, uint64_t seq,
           bool tombstone = false) {
  RecordRef r{key, value, seq, 0, static_cast<uint8_t>(tombstone), 0};
  CfRecords g{cf, std::span<const RecordRef>(&r, 1)};
  return s.commit(std::span<const CfRecords>(&g, 1));
}

// A directory that cannot be listed may hold logs: the open fails rather than start without
// them, also when it would open no log of its own.
TEST(UnifiedStore, OpenFailsWhenTheDirectoryCannotBeListed) {
  for (bool no_log : {true, false}) {
    SCOPED_TRACE(no_log ? "no log" : "with a log");
    Fixture f;
    UnifiedStoreParams p = f.params(no_log);
    p.dir = f.dir.sub("db");
    std::ofstream(p.dir) << "a file where the directory should be";
    auto s = UnifiedStore::open(std::move(p));
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().kind(), TulmError::Kind::Io) << s.error().display();
  }
}

TEST(UnifiedStore, GetTakesTheHighestSequenceAcrossMemtables) {
  Fixture f;
  auto s = f.open();
  // A commit with a higher sequence can be inserted (and frozen) before one with a lower
  // sequence finishes: the newer memtable then holds the older version.
  ASSERT_TRUE(put(*s, 1, "k", "newer", 10));
  s->rotate(true);
  ASSERT_TRUE(put(*s, 1, "k", "older", 5));
  MemLookup r = s->get(1, "k", ~0ull, 0);
  ASSERT_TRUE(r.found);
  EXPECT_EQ(r.value, "newer");
  EXPECT_EQ(r.seq, 10u);
  // At a read sequence below 10 the older version answers.
  r = s->get(1, "k", 7, 0);
  EXPECT_EQ(r.value, "older");
  // Newer memtables win between equal... and a tombstone counts as found.
  ASSERT_TRUE(put(*s, 1, "k", "", 11, true));
  r = s->get(1, "k", ~0ull, 0);
  EXPECT_TRUE(r.found);
  EXPECT_TRUE(r.deleted);
  EXPECT_FALSE(s->get(2, "k", ~0ull, 0).found);
}

// Keys of every length up to and past the lookup's on-stack composite key, each with versions in
// three memtables whose sequences run against their order: newest in the middle one, so the
// lookup must pass over only what cannot win.
TEST(UnifiedStore, GetOverKeysOfEveryLengthAndMemtablesOutOfOrder) {
  Fixture f;
  auto s = f.open();
  std::vector<std::string> keys;
  for (size_t len : {0, 1, 7, 8, 100, 119, 120, 121, 300}) keys.emplace_back(len, 'k');
  for (const auto& k : keys) ASSERT_TRUE(put(*s, 3, k, "oldest " + k, 5));
  s->rotate(true);
  for (const auto& k : keys) ASSERT_TRUE(put(*s, 3, k, "newest " + k, 20));
  s->rotate(true);
  for (const auto& k : keys) ASSERT_TRUE(put(*s, 3, k, "middle " + k, 12));
  for (const auto& k : keys) {
    SCOPED_TRACE(k.size());
    EXPECT_EQ(s->get(3, k, ~0ull, 0).value, "newest " + k);
    EXPECT_EQ(s->get(3, k, 19, 0).value, "middle " + k);
    EXPECT_EQ(s->get(3, k, 11, 0).value, "oldest " + k);
    EXPECT_FALSE(s->get(3, k, 4, 0).found);
    EXPECT_FALSE(s->get(4, k, ~0ull, 0).found);
  }
}

TEST(UnifiedStore, OneFramePerCommitAndSplitByIdInAscendingOrder) {
  Fixture f;
  auto s = f.open();
  RecordRef seven[] = {{"b", "7b", 1, 0, 0, 0}, {"a", "7a", 2, 0, 0, 0}};
  RecordRef two[] = {{"z", "2z", 3, 0, 0, 0}};
  CfRecords groups[] = {{7, seven}, {2, two}};
  ASSERT_TRUE(s->commit(groups));
  const auto paths = s->wal_paths();
  s->rotate(true);
  uint64_t frames = 0;
  for (const auto& p : paths) {
    auto st = Wal::replay(p, [&](const ReplayedFrame&) { ++frames; });
    ASSERT_TRUE(st);
  }
  EXPECT_EQ(frames, 1u);
  auto imms = s->immutables();
  ASSERT_EQ(imms.size(), 1u);
  auto groups_out = split_by_cf(*imms[0]);
  ASSERT_EQ(groups_out.size(), 2u);
  EXPECT_EQ(groups_out[0].first, 2u);
  EXPECT_EQ(groups_out[1].first, 7u);
  ASSERT_EQ(groups_out[1].second.size(), 2u);
  EXPECT_EQ(groups_out[1].second[0].key, "a");
  EXPECT_EQ(groups_out[1].second[1].key, "b");
  // The rotation queued a flush job naming the frozen memtable.
  auto job = f.jobs.try_recv();
  ASSERT_TRUE(job);
  EXPECT_EQ(job->unified, imms[0]);
  EXPECT_EQ(f.pending->load(), 1u);
  s->remove_imm(imms[0]);
  EXPECT_EQ(s->immutable_count(), 0u);
}

// The flush streams each family's versions out of the frozen memtable (cf_runs, for_each_of_cf)
// instead of copying them (split_by_cf): both must give the same groups, counts and versions, in
// the same order. The memtable mixes families at both ends of the id range, bare prefixes, keys
// shorter than a prefix (dropped by both), several versions of one key, tombstones, expiry and
// aux flags.
TEST(UnifiedStore, StreamedGroupsMatchTheCopiedSplit) {
  auto mem = Memtable::make(std::make_shared<Bytewise>());
  std::mt19937_64 rng(7);
  uint64_t seq = 1;
  for (uint64_t cf : {0ull, 1ull, 2ull, 7ull, 255ull, 256ull, ~0ull - 1, ~0ull}) {
    const size_t n = cf == 7 ? 2000 : 20;
    for (size_t i = 0; i < n; ++i) {
      const std::string user = i == 0 ? std::string() : fmt::format("{:04}", rng() % (n / 2 + 1));
      const bool tombstone = rng() % 5 == 0;
      mem->put(composite_key(cf, user), tombstone ? std::string() : fmt::format("v{}", seq), seq,
               static_cast<int64_t>(rng() % 3 == 0 ? rng() % 1000 : 0), tombstone, rng() % 7 == 0);
      ++seq;
    }
  }
  for (const char* short_key : {"", "\x01", "abcdefg"}) {
    mem->put(short_key, "short", seq++, 0, false, false);
  }
  const UnifiedImm imm{{}, mem};
  const auto groups = split_by_cf(imm);
  const auto runs = cf_runs(imm);
  ASSERT_EQ(runs.size(), groups.size());
  ASSERT_EQ(groups.size(), 8u);
  for (size_t g = 0; g < groups.size(); ++g) {
    SCOPED_TRACE(groups[g].first);
    EXPECT_EQ(runs[g].id, groups[g].first);
    EXPECT_EQ(runs[g].versions, groups[g].second.size());
    std::vector<Entry> streamed;
    EXPECT_TRUE(for_each_of_cf(imm, runs[g].id, [&](const Memtable::VersionView& v) {
      streamed.push_back(
          Entry{std::string(v.key), std::string(v.value), v.seq, v.expire_at, v.tombstone, v.aux});
      return true;
    }));
    EXPECT_EQ(streamed, groups[g].second);
  }
  // A family with no version streams nothing; a walk stopped early says so.
  size_t seen = 0;
  EXPECT_TRUE(for_each_of_cf(imm, 9, [&](const Memtable::VersionView&) { return ++seen, true; }));
  EXPECT_EQ(seen, 0u);
  EXPECT_FALSE(for_each_of_cf(imm, 7, [&](const Memtable::VersionView&) { return ++seen < 3; }));
  EXPECT_EQ(seen, 3u);
}

TEST(UnifiedStore, ForcedRotationOfAnEmptyMemtableDoesNothing) {
  Fixture f;
  auto s = f.open();
  const uint64_t n = s->wal_number();
  s->rotate(true);
  EXPECT_EQ(s->wal_number(), n);
  EXPECT_EQ(f.pending->load(), 0u);
}

TEST(UnifiedStore, ReplaysLogsInNumericOrderAndStartsTheNext) {
  Fixture f;
  for (uint64_t n : {3, 10}) {
    auto wal =
        Wal::open(f.dir.path() + "/unified-wal-" + std::to_string(n) + ".log", SyncMode::Full, {});
    ASSERT_TRUE(wal);
    // Log 10 holds the newer version of the key.
    const std::string key = composite_key(1, "k");
    RecordRef r{key, n == 3 ? "from3" : "from10", n, 0, 0, 0};
    ASSERT_TRUE((*wal)->append_batch(std::span<const RecordRef>(&r, 1)));
    ASSERT_TRUE((*wal)->close());
  }
  for (const char* junk : {"unified-wal-.log", "unified-wal-x1.log", "unified-wal--1.log"}) {
    std::ofstream(f.dir.path() + "/" + junk) << "junk";
  }
  auto opened = UnifiedStore::open(f.params());
  ASSERT_TRUE(opened) << opened.error().display();
  EXPECT_EQ(opened->max_replayed_seq, 10u);
  EXPECT_EQ(opened->store->wal_number(), 11u);
  EXPECT_EQ(opened->store->get(1, "k", ~0ull, 0).value, "from10");
  EXPECT_TRUE(fs::exists(f.dir.path() + "/unified-wal-.log"));
}

TEST(UnifiedStore, CommitsAreRefusedWhileNoLogCouldBeOpened) {
  Fixture f;
  auto s = f.open();
  ASSERT_TRUE(put(*s, 1, "a", "1", 1));
  // The next log's name is taken by a directory, so the rotation cannot open it.
  fs::create_directory(f.dir.path() + "/unified-wal-" + std::to_string(s->wal_number() + 1) +
                       ".log");
  s->rotate(true);
  auto r = put(*s, 1, "b", "2", 2);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "read-only: wal unavailable");
  EXPECT_FALSE(s->get(1, "b", ~0ull, 0).found);
}

TEST(UnifiedStore, ReadOnlyStoreKeepsCommitsInMemoryAndOpensNoLog) {
  Fixture f;
  auto s = f.open(/*no_log=*/true);
  ASSERT_TRUE(put(*s, 1, "a", "1", 1));
  EXPECT_TRUE(s->get(1, "a", ~0ull, 0).found);
  bool any_log = false;
  for (const auto& e : fs::directory_iterator(f.dir.path())) {
    any_log |= e.path().filename().string().starts_with("unified-wal-");
  }
  EXPECT_FALSE(any_log);
}

TEST(UnifiedStore, ColumnFamilyRangeIsReadInPlace) {
  Fixture f;
  auto s = f.open();
  uint64_t seq = 1;
  for (uint64_t cf : {1ull, 2ull, 3ull, ~0ull}) {
    for (const char* k : {"", "a", "m", "z"}) {
      ASSERT_TRUE(put(*s, cf, k, std::to_string(cf) + k, seq++));
    }
  }
  s->rotate(true);
  ASSERT_TRUE(put(*s, 2, "b", "new", seq++));
  for (uint64_t cf : {2ull, ~0ull, 9ull}) {
    std::vector<std::string> forward, backward, expected;
    for (const auto& e : s->entries_for_cf(cf)) expected.push_back(e.key);
    std::sort(expected.begin(), expected.end());
    for (auto& c : s->children_for_cf(cf, std::make_shared<Bytewise>())) {
      for (c->seek_to_first(); c->valid(); c->next()) forward.emplace_back(c->user_key());
      for (c->seek_to_last(); c->valid(); c->prev()) backward.emplace_back(c->user_key());
    }
    std::sort(forward.begin(), forward.end());
    std::sort(backward.begin(), backward.end());
    EXPECT_EQ(forward, expected) << cf;
    EXPECT_EQ(backward, expected) << cf;
    EXPECT_EQ(expected.size(), cf == 9 ? 0u : (cf == 2 ? 5u : 4u));
  }
  // A column family with another order gets its range re-sorted in its own order.
  auto rev = s->children_for_cf(2, std::make_shared<ReverseBytewise>());
  ASSERT_EQ(rev.size(), 1u);
  std::vector<std::string> keys;
  for (rev[0]->seek_to_first(); rev[0]->valid(); rev[0]->next())
    keys.emplace_back(rev[0]->user_key());
  EXPECT_EQ(keys, (std::vector<std::string>{"z", "m", "b", "a", ""}));
}

// A range child searches only the shards that hold a key of its family. Checked against a sorted
// model under every movement, for a family with a few keys among many of another (most shards
// lack it), and again after keys of the family reach new shards under the same child.
TEST(UnifiedStore, RangeChildMovesLikeTheSortedRangeWhileShardsJoin) {
  Fixture f;
  auto s = f.open();
  uint64_t seq = 1;
  for (int i = 0; i < 500; ++i) ASSERT_TRUE(put(*s, 5, fmt::format("r{:04}", i), "x", seq++));
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(put(*s, 7, fmt::format("r{:04}", i), "x", seq++));
  std::vector<std::string> model;
  auto add = [&](std::string k) {
    ASSERT_TRUE(put(*s, 6, k, "y", seq++));
    model.insert(std::lower_bound(model.begin(), model.end(), k), k);
  };
  for (const char* k : {"m", "c", "t"}) add(k);
  EXPECT_TRUE(s->children_for_cf(8, std::make_shared<Bytewise>()).empty());  // no key of id 8
  auto children = s->children_for_cf(6, std::make_shared<Bytewise>());
  ASSERT_EQ(children.size(), 1u);
  ChildIter& c = *children[0];
  EXPECT_FALSE(c.valid());  // unpositioned until the first seek

  std::mt19937 rng(7);
  const std::vector<std::string> targets = {"", "a", "c", "d", "m", "n", "t", "u", "zz"};
  for (int round = 0; round < 3; ++round) {
    // The model position: an index into `model`, or -1 / model.size() for invalid.
    c.seek_to_first();
    long pos = 0;
    for (int op = 0; op < 400; ++op) {
      const std::string& t = targets[rng() % targets.size()];
      switch (rng() % 6) {
        case 0:
          c.seek_to_first();
          pos = 0;
          break;
        case 1:
          c.seek_to_last();
          pos = static_cast<long>(model.size()) - 1;
          break;
        case 2:
          c.seek_ge(t, ~0ull);
          pos = std::lower_bound(model.begin(), model.end(), t) - model.begin();
          break;
        case 3:
          c.seek_le(t, 0);
          pos = std::upper_bound(model.begin(), model.end(), t) - model.begin() - 1;
          break;
        case 4:
          if (!c.valid()) continue;
          c.next();
          ++pos;
          break;
        case 5:
          if (!c.valid()) continue;
          c.prev();
          --pos;
          break;
      }
      const bool in = pos >= 0 && pos < static_cast<long>(model.size());
      ASSERT_EQ(c.valid(), in) << round << " " << op;
      if (in) {
        ASSERT_EQ(c.user_key(), model[pos]) << round << " " << op;
      }
    }
    // More keys of the family, most in shards that had none: the same child finds them at its
    // next seek.
    for (int i = 0; i < 12; ++i) add(fmt::format("k{:02}", i * (round + 1)));
  }
  // A family first written after the store's memtable had other keys: a child appears.
  ASSERT_TRUE(put(*s, 8, "only", "z", seq++));
  auto eight = s->children_for_cf(8, std::make_shared<Bytewise>());
  ASSERT_EQ(eight.size(), 1u);
  eight[0]->seek_to_last();
  ASSERT_TRUE(eight[0]->valid());
  EXPECT_EQ(eight[0]->user_key(), "only");
}

TEST(UnifiedStore, CommitsWaitWhileTooManyMemtablesAreFrozenUnlessShuttingDown) {
  Fixture f;
  auto p = f.params();
  p.max_immutable_memtables = 1;
  auto opened = UnifiedStore::open(std::move(p));
  ASSERT_TRUE(opened);
  auto s = opened->store;
  ASSERT_TRUE(put(*s, 1, "a", "1", 1));
  s->rotate(true);
  std::atomic<bool> done{false};
  std::thread writer([&] {
    EXPECT_TRUE(put(*s, 1, "b", "2", 2));
    done = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(done.load());
  s->remove_imm(s->immutables()[0]);
  writer.join();
  EXPECT_TRUE(done.load());
  s->rotate(true);
  // A commit stalled behind a flush that will never come (the database failed) gives up.
  std::thread stalled([&] {
    auto r = put(*s, 1, "x", "x", 9);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), TulmError::Kind::Poisoned);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  f.poison->set("flush failed");
  stalled.join();
  EXPECT_FALSE(s->get(1, "x", ~0ull, 0).found);
}

TEST(UnifiedStore, StalledCommitsGoAheadOnceTheDatabaseShutsDown) {
  Fixture f;
  auto p = f.params();
  p.max_immutable_memtables = 1;
  auto s = UnifiedStore::open(std::move(p))->store;
  ASSERT_TRUE(put(*s, 1, "a", "1", 1));
  s->rotate(true);
  f.shutdown->store(true);
  EXPECT_TRUE(put(*s, 1, "c", "3", 3));
}

// Commits whose keys together would overflow a table's index started the next memtable; the
// replay of their log splits where they did (charged by the user keys, as the commits were), or
// the one memtable they would meet in could never be flushed. The budget is lowered so that the
// keys need no gigabytes.
// Logs three commits of 3,000-byte keys a, b and c (families 1, 2, 1) in one memtable, for a
// replay under a table-index budget of two of them.
void log_three_long_keys(Fixture& f, const std::string& a, const std::string& b,
                         const std::string& c) {
  auto s = f.open();
  ASSERT_TRUE(put(*s, 1, a, "va", 1));
  ASSERT_TRUE(put(*s, 2, b, "vb", 2));
  ASSERT_TRUE(put(*s, 1, c, "vc", 3));
  EXPECT_EQ(s->immutable_count(), 0u);
  s->close();
}

TEST(UnifiedStore, TheReplayStartsTheNextMemtableWhereTheCommitsDid) {
  Fixture f;
  const std::string a(3000, 'a'), b(3000, 'b'), c(3000, 'c');
  log_three_long_keys(f, a, b, c);
  UnifiedStoreParams p = f.params();
  p.table_index_budget = 2 * table_index_charge(3000);  // two of the keys, not three
  auto opened = UnifiedStore::open(std::move(p));
  ASSERT_TRUE(opened) << opened.error().display();
  auto& s = *opened->store;
  const auto waiting = s.immutables();
  ASSERT_EQ(waiting.size(), 1u);
  EXPECT_EQ(waiting[0]->memtable->entries(), 2u);
  EXPECT_TRUE(waiting[0]->wal_paths.empty()) << "the logs go with the last memtable";
  auto job = f.jobs.try_recv();
  ASSERT_TRUE(job);
  EXPECT_EQ(job->unified, waiting[0]);
  EXPECT_EQ(f.pending->load(), 1u);
  // The newest commit is in the active memtable, charged as it was.
  auto m = s.memtables();
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m[0]->entries(), 1u);
  EXPECT_EQ(m[0]->table_index_charged(), table_index_charge(3000));
  for (const auto& [cf, k] : {std::pair{1, &a}, {2, &b}, {1, &c}}) {
    MemLookup r = s.get(static_cast<uint64_t>(cf), *k, ~0ull, 0);
    ASSERT_TRUE(r.found);
    EXPECT_EQ(r.value, "v" + k->substr(0, 1));
  }
  s.close();
}

// A read-only store flushes nothing, so the memtables its replay split off stay for good: a
// commit must not wait for room behind them, which would never come.
TEST(UnifiedStore, ReadOnlyCommitsDoNotStallBehindTheMemtablesItsReplaySplitOff) {
  Fixture f;
  log_three_long_keys(f, std::string(3000, 'a'), std::string(3000, 'b'), std::string(3000, 'c'));
  UnifiedStoreParams p = f.params(/*no_log=*/true);
  p.table_index_budget = 2 * table_index_charge(3000);
  p.max_immutable_memtables = 1;
  auto opened = UnifiedStore::open(std::move(p));
  ASSERT_TRUE(opened) << opened.error().display();
  auto& s = *opened->store;
  ASSERT_EQ(s.immutable_count(), 1u);
  std::atomic<bool> done{false};
  std::thread writer([&] {
    EXPECT_TRUE(put(s, 1, "d", "vd", 4));
    done = true;
  });
  for (int i = 0; i < 200 && !done.load(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(done.load()) << "the commit waits for a flush a read-only store never makes";
  f.shutdown->store(true);  // lets a stalled commit go, so that the test ends either way
  writer.join();
  EXPECT_TRUE(s.get(1, "d", ~0ull, 0).found);
  s.close();
}

}  // namespace
}  // namespace kelvarin::tulmdb
