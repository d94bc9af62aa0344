#include "tulmdb/db/txn.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <fstream>
#include <limits>
#include <map>
#include <random>
#include <thread>

#include "common/temp_dir.h"
#include "tulmdb/compaction/runner.h"
#include "tulmdb/db/db_inner.h"
#include "tulmdb/db/testutil/one_family.h"
#include "tulmdb/sst/block.h"
#include "tulmdb/sst/table_reader.h"
#include "tulmdb/unified/unified_store.h"

namespace kelvarin::tulmdb {
namespace {

// What every way of reading says of "k", in a family whose only key it is: its value, or
// "<none>", by get, by get_many, and by an iterator's seek, seek_for_prev, and prev from past it.
std::vector<std::string> every_read_of_k(DB& db, const ColumnFamilyRef& cf) {
  auto t = db.begin();
  std::vector<std::string> out;
  auto r = t.get(cf, "k");
  out.push_back(r ? *r : "<none>");
  const std::string_view keys[] = {"k"};
  std::vector<Result<std::string>> many;
  t.get_many(cf, keys, many);
  out.push_back(many[0] ? *many[0] : "<none>");
  auto it = t.new_iterator(cf);
  auto at_k = [&] { return it.valid() && it.key() == "k" ? std::string(it.value()) : "<none>"; };
  it.seek("k");
  out.push_back(at_k());
  it.seek_for_prev("k");
  out.push_back(at_k());
  it.seek("z");
  it.prev();
  out.push_back(at_k());
  return out;
}

class TxnTest : public ::testing::Test {
 protected:
  void SetUp() override { open(false); }

  void open(bool unified) {
    Options o(dir_.path() + (unified ? "/u" : "/p"));
    o.unified_memtable = unified;
    o.flush_threads = 1;
    auto db = DB::open(o);
    ASSERT_TRUE(db) << db.error().display();
    db_.emplace(std::move(*db));
    auto cfs = db_->create_column_families({{"a", {}}, {"b", {}}});
    ASSERT_TRUE(cfs) << cfs.error().display();
    a_ = (*cfs)[0];
    b_ = (*cfs)[1];
  }

  void write(const ColumnFamilyRef& cf, std::string_view k, std::string_view v) {
    auto t = db_->begin();
    ASSERT_TRUE(t.put(cf, k, v));
    ASSERT_TRUE(t.commit());
  }

  common::TempDir dir_{"txn"};
  std::optional<DB> db_;
  ColumnFamilyRef a_, b_;
};

// The conflict table: two transactions from the same snapshot; the first commits a write of k,
// then the second commits.
TEST_F(TxnTest, ConflictTable) {
  enum class Second { WritesK, ReadsKWritesOther, ReadsOwnWriteOfK };
  struct Case {
    uint8_t level;
    Second second;
    std::optional<std::string> error;  // none: the second commit succeeds
  };
  const std::string ww = "transaction conflict: write-write conflict on key [107]";
  const std::string rs = "transaction conflict: read-set changed";
  const std::vector<Case> cases = {
      {2, Second::WritesK, std::nullopt},
      {2, Second::ReadsKWritesOther, std::nullopt},
      {3, Second::WritesK, ww},
      {3, Second::ReadsKWritesOther, std::nullopt},
      {4, Second::WritesK, ww},
      {4, Second::ReadsKWritesOther, rs},
      {4, Second::ReadsOwnWriteOfK, ww},
      {7, Second::WritesK, ww},
      {7, Second::ReadsKWritesOther, std::nullopt},
  };
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "level " << int(c.level) << " case " << round);
    const std::string other = "other" + std::to_string(round++);
    write(a_, "k", "base");
    auto first = db_->begin_with_isolation(c.level);
    auto second = db_->begin_with_isolation(c.level);
    switch (c.second) {
      case Second::WritesK:
        ASSERT_TRUE(second.put(a_, "k", "second"));
        break;
      case Second::ReadsKWritesOther:
        EXPECT_EQ(second.get(a_, "k").value_or("?"), "base");
        ASSERT_TRUE(second.put(a_, other, "x"));
        break;
      case Second::ReadsOwnWriteOfK:
        ASSERT_TRUE(second.put(a_, "k", "second"));
        EXPECT_EQ(second.get(a_, "k").value_or("?"), "second");
        break;
    }
    ASSERT_TRUE(first.put(a_, "k", "first"));
    ASSERT_TRUE(first.commit());
    auto r = second.commit();
    auto reader = db_->begin();
    if (c.error) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().display(), *c.error);
      EXPECT_EQ(reader.get(a_, "k").value_or("?"), "first");
      EXPECT_FALSE(reader.get(a_, other));
      // Nothing of the refused commit was written, and the transaction is finished.
      auto again = second.commit();
      ASSERT_FALSE(again);
      EXPECT_EQ(again.error().text(), "transaction already finished");
    } else {
      ASSERT_TRUE(r) << r.error().display();
      EXPECT_EQ(reader.get(a_, "k").value_or("?"),
                c.second == Second::WritesK ? "second" : "first");
    }
  }
}

// A commit writes the last write of each (family, key) once: short and long write lists, keys
// repeated next to each other and far apart, deleted and written again, in both families; and a
// repeated key still conflicts at levels 3 and 4 with a commit made after the snapshot.
TEST_F(TxnTest, TheLastWriteOfEachKeyCommits) {
  db_->close();
  db_.reset();
  open(true);
  struct Case {
    int writes;  // writes in the transaction, over `keys` distinct keys of each family
    int keys;
  };
  const Case cases[] = {{2, 1}, {3, 2}, {8, 3}, {16, 5}, {17, 5}, {40, 7}, {64, 64}};
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.writes << " writes over " << c.keys << " keys");
    const ColumnFamilyRef* cfs[] = {&a_, &b_};
    std::map<std::pair<int, std::string>, std::optional<std::string>> model;
    auto t = db_->begin();
    for (int i = 0; i < c.writes; ++i) {
      const int f = (i / 3) % 2;
      const std::string key = fmt::format("r{} k{}", round, (i * 7) % c.keys);
      if (i % 5 == 4) {
        ASSERT_TRUE(t.del(*cfs[f], key));
        model[{f, key}] = std::nullopt;
      } else {
        const std::string value = fmt::format("v{}", i);
        ASSERT_TRUE(t.put(*cfs[f], key, value));
        model[{f, key}] = value;
      }
    }
    const uint64_t before = db_->begin().read_seq();
    ASSERT_TRUE(t.commit());
    // One sequence number per distinct key written.
    EXPECT_EQ(db_->begin().read_seq() - before, model.size());
    auto r = db_->begin();
    for (const auto& [at, want] : model) {
      auto got = r.get(*cfs[at.first], at.second);
      if (want) {
        EXPECT_EQ(got.value_or("?"), *want) << at.second;
      } else {
        EXPECT_FALSE(got) << at.second;
      }
    }
    for (uint8_t level : {3, 4}) {
      const std::string key = fmt::format("r{} k{}", round, 0);
      auto late = db_->begin_with_isolation(level);
      for (int i = 0; i < c.writes; ++i) {
        ASSERT_TRUE(late.put(a_, fmt::format("r{} k{}", round, i % c.keys), "late"));
      }
      write(a_, key, "between");
      auto refused = late.commit();
      ASSERT_FALSE(refused) << "level " << int(level);
      EXPECT_EQ(refused.error().kind(), TulmError::Kind::Conflict);
    }
    ++round;
  }
}

TEST_F(TxnTest, ConflictKeyIsPrintedAsItsBytes) {
  auto t1 = db_->begin();
  auto t2 = db_->begin();
  ASSERT_TRUE(t1.put(a_, "key", "1"));
  ASSERT_TRUE(t2.put(a_, "key", "2"));
  ASSERT_TRUE(t1.commit());
  auto r = t2.commit();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "write-write conflict on key [107, 101, 121]");
}

TEST_F(TxnTest, EmptyCommitSucceedsAtLevelFourAfterReadsChanged) {
  write(a_, "k", "v1");
  auto t = db_->begin_with_isolation(4);
  EXPECT_TRUE(t.get(a_, "k"));
  write(a_, "k", "v2");
  EXPECT_TRUE(t.commit());
}

TEST_F(TxnTest, ReadCommittedSeesLaterCommitsSnapshotDoesNot) {
  write(a_, "k", "old");
  auto rc = db_->begin_with_isolation(1);
  auto snap = db_->begin_with_isolation(3);
  std::thread([&] { write(a_, "k", "new"); }).join();
  EXPECT_EQ(rc.get(a_, "k").value_or("?"), "new");
  EXPECT_EQ(snap.get(a_, "k").value_or("?"), "old");
}

TEST_F(TxnTest, OwnWritesShadowCommittedVersions) {
  write(a_, "k", "committed");
  write(a_, "gone", "committed");
  auto t = db_->begin();
  ASSERT_TRUE(t.put(a_, "k", "first"));
  ASSERT_TRUE(t.put(a_, "k", "second"));
  ASSERT_TRUE(t.del(a_, "gone"));
  EXPECT_EQ(t.get(a_, "k").value_or("?"), "second");
  EXPECT_EQ(t.get(a_, "gone").error().kind(), TulmError::Kind::NotFound);
  std::vector<std::pair<std::string, std::string>> rows;
  auto it = t.new_iterator(a_);
  for (it.seek_to_first(); it.valid(); it.next()) {
    rows.emplace_back(std::string(it.key()), std::string(it.value()));
  }
  ASSERT_TRUE(it.status());
  EXPECT_EQ(rows, (std::vector<std::pair<std::string, std::string>>{{"k", "second"}}));
  const uint64_t before = db_->inner()->next_seq.load();
  ASSERT_TRUE(t.commit());
  // One version per distinct key.
  EXPECT_EQ(db_->inner()->next_seq.load(), before + 2);
  auto r = db_->begin();
  EXPECT_EQ(r.get(a_, "k").value_or("?"), "second");
  EXPECT_FALSE(r.get(a_, "gone"));
}

TEST_F(TxnTest, TimeToLive) {
  auto t = db_->begin();
  ASSERT_TRUE(t.put(a_, "forever", "v"));
  ASSERT_TRUE(t.put(a_, "briefly", "v", Duration::from_nanos(1)));
  ASSERT_TRUE(t.put(a_, "hour", "v", Duration::from_secs(3600)));
  auto huge = t.put(a_, "x", "v", Duration{~0ull, 0});
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error().kind(), TulmError::Kind::InvalidArgs);
  ASSERT_TRUE(t.commit());
  auto r = db_->begin();
  EXPECT_TRUE(r.get(a_, "forever"));
  EXPECT_TRUE(r.get(a_, "hour"));
  EXPECT_EQ(r.get(a_, "briefly").error().kind(), TulmError::Kind::NotFound);
}

// Expiry is judged by the database's clock at each read, whether the version still sits in a
// memtable or was written to a table (reopening flushes every memtable). Reads of keys no source
// holds, or that a filter rules out, answer NotFound alike.
TEST(TxnClockTest, ExpiryFollowsTheClockWhereverTheVersionLives) {
  struct Case {
    const char* name;
    bool unified;
    bool reopen;
  };
  const Case cases[] = {
      {"per-family memtable", false, false},
      {"per-family table", false, true},
      {"unified memtable", true, false},
      {"unified table", true, true},
  };
  constexpr int64_t kSecond = 1'000'000'000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    common::TempDir dir("txnclock");
    auto clock_at = std::make_shared<std::atomic<int64_t>>(1000 * kSecond);
    Options o(dir.path() + "/db");
    o.unified_memtable = c.unified;
    o.clock = [clock_at] { return clock_at->load(); };
    auto db = DB::open(o);
    ASSERT_TRUE(db) << db.error().display();
    auto cfs = db->create_column_families({{"a", {}}});
    ASSERT_TRUE(cfs) << cfs.error().display();
    {
      auto t = db->begin();
      ASSERT_TRUE(t.put((*cfs)[0], "brief", "v", Duration::from_secs(10)));
      ASSERT_TRUE(t.put((*cfs)[0], "lasting", "w"));
      ASSERT_TRUE(t.commit());
    }
    if (c.reopen) {
      ASSERT_TRUE(db->close());
      db = DB::open(o);
      ASSERT_TRUE(db) << db.error().display();
    }
    const ColumnFamilyRef cf = db->get_column_family("a");
    ASSERT_TRUE(cf);
    auto read = [&](std::string_view k) {
      auto t = db->begin();
      auto r = t.get(cf, k);
      if (r) return *r;
      return r.error().kind() == TulmError::Kind::NotFound ? std::string("<none>")
                                                           : r.error().display();
    };
    EXPECT_EQ(read("brief"), "v");
    EXPECT_EQ(read("lasting"), "w");
    EXPECT_EQ(read("absent"), "<none>");
    EXPECT_EQ(read("zz-after-every-key"), "<none>");
    clock_at->store(1009 * kSecond);
    EXPECT_EQ(read("brief"), "v");
    clock_at->store(1011 * kSecond);
    EXPECT_EQ(read("brief"), "<none>");
    EXPECT_EQ(read("lasting"), "w");
    EXPECT_EQ(read("absent"), "<none>");
    ASSERT_TRUE(db->close());
  }
}

// An expiring version over an older lasting one: at its expiry instant and after it the key is
// gone (never the older value back), one nanosecond before it the value is there; alike for a get,
// a batched get and iterators in both directions, with the versions in a memtable, in a table with
// the value in its value log, and after compactions down to the bottom (with a snapshot held below
// the expiring version, which keeps the older version for that snapshot).
TEST(TxnClockTest, ExpiryInstantHidesTheKeyWhereverItLives) {
  enum class Where { Memtable, Table, Bottom, BottomUnderSnapshot };
  const std::pair<const char*, Where> places[] = {
      {"memtable", Where::Memtable},
      {"table", Where::Table},
      {"bottom", Where::Bottom},
      {"bottom under a snapshot", Where::BottomUnderSnapshot}};
  constexpr int64_t kStart = 1000'000'000'000;
  constexpr int64_t kTtl = 5'000'000'000;
  for (bool unified : {false, true}) {
    for (const auto& [name, where] : places) {
      SCOPED_TRACE(fmt::format("{} {}", unified ? "unified" : "per-family", name));
      common::TempDir dir("expiry");
      auto clock_at = std::make_shared<std::atomic<int64_t>>(kStart);
      Options o(dir.path() + "/db");
      o.unified_memtable = unified;
      o.flush_threads = 1;
      o.clock = [clock_at] { return clock_at->load(); };
      auto db = DB::open(o);
      ASSERT_TRUE(db) << db.error().display();
      ColumnFamilyConfig c;
      c.value_log_threshold = 16;
      c.l0_compaction_trigger = 1;
      const ColumnFamilyRef cf = (*db->create_column_families({{"a", c}}))[0];
      const std::string old_value(100, 'o'), new_value(100, 'n');
      auto write = [&](std::string_view k, const std::string& v, Duration ttl) {
        auto t = db->begin();
        ASSERT_TRUE(t.put(cf, k, v, ttl));
        ASSERT_TRUE(t.commit());
      };
      write("k", old_value, {});
      std::optional<Txn> below;
      if (where == Where::BottomUnderSnapshot) below.emplace(db->begin());
      write("k", new_value, Duration::from_nanos(kTtl));
      write("z", "neighbour", {});
      auto flush = [&] {
        if (unified) {
          db->inner()->unified->rotate(true);
        } else {
          cf->rotate_memtable(true);
        }
        testutil::wait_flushed(*db);
      };
      // A level-0 table whose range spans k, merged down into the one level below it.
      auto compact = [&] {
        if (where == Where::Bottom || where == Where::BottomUnderSnapshot) {
          write("a", "first", {});
          write("zz", "last", {});
          flush();
          ASSERT_TRUE(compaction::run(*db->inner(), cf));
          ASSERT_EQ(cf->l0_len(), 0u);
        }
      };
      if (where != Where::Memtable) flush();
      compact();
      auto reads = [&] { return every_read_of_k(*db, cf); };
      const std::vector<std::string> live(5, new_value), gone(5, "<none>");
      clock_at->store(kStart + kTtl - 1);
      EXPECT_EQ(reads(), live);
      clock_at->store(kStart + kTtl);
      EXPECT_EQ(reads(), gone);
      compact();
      EXPECT_EQ(reads(), gone);
      if (below) {
        auto v = below->get(cf, "k");
        ASSERT_TRUE(v) << v.error().display();
        EXPECT_EQ(*v, old_value);
        below.reset();
        compact();
        EXPECT_EQ(reads(), gone);
      }
      clock_at->store(kStart + 2 * kTtl);
      EXPECT_EQ(reads(), gone);
    }
  }
}

// A batched get judges every key at one instant. Two keys expire at one instant: one lives in a
// table, the other in the memtable. Just as the batch reads the clock, one nanosecond before that
// instant, a bottom merge running by the clock at that instant rids the table of its key: the
// batch must then not answer the table's key as gone and the memtable's as live.
TEST(TxnClockTest, ABatchedGetJudgesEveryKeyAtOneInstant) {
  constexpr int64_t kStart = 1000'000'000'000;
  constexpr int64_t kTtl = 5'000'000'000;
  common::TempDir dir("batch-instant");
  auto clock_at = std::make_shared<std::atomic<int64_t>>(kStart);
  // Run once, by the first clock reading after it is armed, after that reading.
  std::function<void()> on_read;
  auto armed = std::make_shared<std::atomic<bool>>(false);
  Options o(dir.path() + "/db");
  o.flush_threads = 1;
  o.clock = [clock_at, armed, &on_read] {
    const int64_t t = clock_at->load();
    if (armed->exchange(false)) on_read();
    return t;
  };
  auto db = DB::open(o);
  ASSERT_TRUE(db) << db.error().display();
  ColumnFamilyConfig c;
  c.l0_compaction_trigger = 64;  // merged here only
  const ColumnFamilyRef cf = (*db->create_column_families({{"a", c}}))[0];
  auto write = [&](std::string_view k, Duration ttl) {
    auto t = db->begin();
    ASSERT_TRUE(t.put(cf, k, "value", ttl));
    ASSERT_TRUE(t.commit());
  };
  auto flush = [&] {
    cf->rotate_memtable(true);
    testutil::wait_flushed(*db);
  };
  auto merge_down = [&] {
    std::lock_guard lock(cf->compaction_lock);
    ASSERT_TRUE(compaction::compact_into(*db->inner(), cf, 0, 1));
  };
  write("k1", Duration::from_nanos(kTtl));
  flush();
  merge_down();
  // A level-0 table over k1's range, for the merge to take k1's table with it.
  write("a", {});
  write("z", {});
  flush();
  write("k2", Duration::from_nanos(kTtl));
  const std::vector<std::string_view> keys = {"k1", "k2"};
  auto batch = [&] {
    auto t = db->begin();
    std::vector<Result<std::string>> out;
    t.get_many(cf, keys, out);
    std::vector<std::string> got;
    for (const auto& r : out) got.push_back(r ? *r : r.error().display());
    return got;
  };
  const std::vector<std::string> live = {"value", "value"};
  const std::vector<std::string> gone = {"not found", "not found"};
  clock_at->store(kStart + kTtl - 1);
  EXPECT_EQ(batch(), live);
  on_read = [&] {
    clock_at->store(kStart + kTtl);
    merge_down();
  };
  armed->store(true);
  const auto raced = batch();
  EXPECT_FALSE(armed->load());
  EXPECT_TRUE(raced == live || raced == gone) << fmt::format("{}", fmt::join(raced, ", "));
  EXPECT_EQ(cf->l0_len(), 0u);
  EXPECT_EQ(batch(), gone);
}

// Expiry times at the ends of their range: a time to live that would carry now past the largest
// signed 64-bit count saturates there, and a clock before the epoch (read as 0) gives the time to
// live alone. Each time survives the log (a copy of the directory taken while the database is open,
// opened read-only so that only the log's records are read back), a table and a bottommost
// compaction, and holds the value exactly until its instant.
TEST(TxnClockTest, ExpiryTimesAtTheEndsOfTheirRangeSurviveLogsAndTables) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  struct Case {
    const char* name;
    int64_t clock;
    Duration ttl;
    int64_t expire_at;
  };
  const Case cases[] = {
      {"reaches the largest time exactly", kMax - 1, Duration::from_nanos(1), kMax},
      {"saturates just past it", kMax - 1, Duration::from_nanos(2), kMax},
      {"the longest time to live, saturating", kMax - 5, Duration::from_nanos(kMax), kMax},
      {"the longest time to live from the epoch", 0, Duration::from_nanos(kMax), kMax},
      {"a clock at the epoch gives the time to live alone", 0, Duration::from_secs(1),
       1'000'000'000},
      {"a clock before the epoch reads as the epoch", -5'000'000'000, Duration::from_secs(5),
       5'000'000'000},
  };
  enum class Where { Memtable, Log, Table, Bottom };
  const std::pair<const char*, Where> places[] = {{"memtable", Where::Memtable},
                                                  {"log", Where::Log},
                                                  {"table", Where::Table},
                                                  {"bottom", Where::Bottom}};
  for (bool unified : {false, true}) {
    for (const Case& c : cases) {
      for (const auto& [place, where] : places) {
        SCOPED_TRACE(fmt::format("{} {} in the {}", unified ? "unified" : "per-family", c.name,
                                 place));
        common::TempDir dir("expiry-ends");
        auto clock_at = std::make_shared<std::atomic<int64_t>>(c.clock);
        Options o(dir.path() + "/db");
        o.unified_memtable = unified;
        o.unified_sync_mode = SyncMode::Full;
        o.flush_threads = 1;
        o.clock = [clock_at] { return clock_at->load(); };
        auto db = DB::open(o);
        ASSERT_TRUE(db) << db.error().display();
        ColumnFamilyConfig fc;
        fc.sync_mode = SyncMode::Full;
        fc.l0_compaction_trigger = 1;
        ColumnFamilyRef cf = (*db->create_column_families({{"a", fc}}))[0];
        auto write = [&](std::string_view k, std::string_view v, Duration ttl) {
          auto t = db->begin();
          ASSERT_TRUE(t.put(cf, k, v, ttl));
          ASSERT_TRUE(t.commit());
        };
        write("k", "old", {});
        write("k", "new", c.ttl);
        write("z", "neighbour", {});
        std::optional<DB> copy;
        if (where == Where::Log) {
          std::filesystem::copy(dir.path() + "/db", dir.path() + "/copy",
                                std::filesystem::copy_options::recursive);
          Options ro = o;
          ro.path = dir.path() + "/copy";
          ro.read_only = true;
          auto opened = DB::open(ro);
          ASSERT_TRUE(opened) << opened.error().display();
          copy.emplace(std::move(*opened));
          cf = copy->get_column_family("a");
          ASSERT_TRUE(cf);
          ASSERT_EQ(cf->l0_len(), 0u) << "read back from the log alone";
        }
        if (where == Where::Table || where == Where::Bottom) {
          if (unified) {
            db->inner()->unified->rotate(true);
          } else {
            cf->rotate_memtable(true);
          }
          testutil::wait_flushed(*db);
        }
        if (where == Where::Bottom) {
          ASSERT_TRUE(compaction::run(*db->inner(), cf));
          ASSERT_EQ(cf->l0_len(), 0u);
        }
        DB& reading = copy ? *copy : *db;
        auto reads = [&] { return every_read_of_k(reading, cf); };
        clock_at->store(c.expire_at - 1);
        EXPECT_EQ(reads(), std::vector<std::string>(5, "new"));
        clock_at->store(c.expire_at);
        EXPECT_EQ(reads(), std::vector<std::string>(5, "<none>"));
        copy.reset();
      }
    }
  }
}

TEST_F(TxnTest, FinishedTransactionRefusesMoreWork) {
  auto t = db_->begin();
  ASSERT_TRUE(t.put(a_, "k", "v"));
  ASSERT_TRUE(t.commit());
  for (auto r : {t.put(a_, "k", "v"), t.del(a_, "k"), t.commit()}) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "invalid arguments: transaction already finished");
  }
}

// A write longer than a memtable version holds, or than the commit's log frame holds, is refused
// as it is buffered, before its bytes are read, in either layout; the transaction goes on without
// it and commits the rest.
TEST_F(TxnTest, AWriteLongerThanAVersionHoldsIsRefusedBeforeItIsCopied) {
  // Address space only: the refusal reads the write's sizes, never its bytes.
  const size_t huge = (size_t{1} << 32) + 1;
  void* span = ::mmap(nullptr, huge, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(span, MAP_FAILED);
  const std::string_view bytes(static_cast<const char*>(span), huge);
  struct Case {
    const char* name;
    std::string_view key, value;
    std::string error;
  };
  const Case cases[] = {
      {"a value over 4 GiB", "k", bytes,
       "too large: value of 4294967297 bytes is longer than the 4294967295 bytes a version holds"},
      {"a value of 4 GiB", "k", bytes.substr(1),
       "too large: value of 4294967296 bytes is longer than the 4294967295 bytes a version holds"},
      {"a key one byte longer than a table holds", bytes.substr(0, kMaxTableKeyLen + 1), "v",
       "too large: key of 2147483616 bytes is longer than the 2147483615 bytes a table holds"},
      {"a key one byte longer than a memtable key holds", bytes.substr(0, (size_t{1} << 32) - 16),
       "v", "too large: key of 4294967280 bytes is longer than the 2147483615 bytes a table holds"},
  };
  // Writes a version holds but one log frame does not, with its record header (and, in the
  // unified layout, the key's family prefix): the frame would refuse them only at the commit. The
  // commit's sequence number is at least the one the database hands out next, so the header is
  // counted with that number's width: each case below is one byte over the frame at the width
  // it is written at (per family; the family prefix adds 8 in the unified layout).
  const auto frame_error = [](uint64_t written, uint64_t logged) {
    return fmt::format(
        "too large: write of {} bytes takes {} bytes of a log frame, longer than the 4294967295 "
        "bytes one frame holds",
        written, logged);
  };
  struct FrameCase {
    const char* name;
    std::string_view key, value;
    // The database's sequence is raised to this first (0: as it stands, one byte wide).
    uint64_t seq;
    // The record's bytes in the frame: flags, the key, value and sequence varints, the key and
    // the value.
    uint64_t per_family, unified;
  };
  constexpr uint64_t kOver = uint64_t{4294967295} + 1;
  const FrameCase frame_cases[] = {
      {"a value of the most bytes a version holds", "k", bytes.substr(2), 0,
       uint64_t{1} + 1 + 5 + 1 + 1 + 4294967295, uint64_t{1} + 1 + 5 + 1 + 9 + 4294967295},
      {"a value one byte over the frame", "k", bytes.substr(0, (size_t{1} << 32) - 9), 0, kOver,
       kOver + 8},
      {"the longest key a table holds, one byte over the frame", bytes.substr(0, kMaxTableKeyLen),
       bytes.substr(0, (size_t{1} << 32) - 12 - kMaxTableKeyLen), 0, kOver, kOver + 8},
      {"a value one byte over the frame at a two-byte sequence", "k",
       bytes.substr(0, (size_t{1} << 32) - 10), 200, kOver, kOver + 8},
      {"a value one byte over the frame at the longest sequence", "k",
       bytes.substr(0, (size_t{1} << 32) - 18), uint64_t{1} << 63, kOver, kOver + 8},
  };
  for (const bool unified : {false, true}) {
    if (unified) {
      db_->close();
      db_.reset();
      open(true);
    }
    std::vector<Case> all(std::begin(cases), std::end(cases));
    for (const FrameCase& c : frame_cases) {
      const uint64_t logged = unified ? c.unified : c.per_family;
      all.push_back({c.name, c.key, c.value, frame_error(c.key.size() + c.value.size(), logged)});
    }
    for (size_t i = 0; i < all.size(); ++i) {
      const Case& c = all[i];
      SCOPED_TRACE(fmt::format("{}, {}", c.name, unified ? "unified" : "per family"));
      if (i >= std::size(cases)) db_->inner()->raise_seq(frame_cases[i - std::size(cases)].seq);
      auto t = db_->begin();
      ASSERT_TRUE(t.put(a_, "before", "1"));
      auto r = t.put(a_, c.key, c.value);
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind(), TulmError::Kind::TooLarge);
      EXPECT_EQ(r.error().display(), c.error);
      ASSERT_TRUE(t.put(a_, "after", "2"));
      auto it = t.new_iterator(a_);
      std::vector<std::string> keys;
      for (it.seek_to_first(); it.valid(); it.next()) keys.emplace_back(it.key());
      EXPECT_EQ(keys, (std::vector<std::string>{"after", "before"}));
      ASSERT_TRUE(t.commit());
      auto reader = db_->begin();
      EXPECT_EQ(reader.get(a_, "after").value_or("?"), "2");
      EXPECT_EQ(reader.get(a_, "k").error().kind(), TulmError::Kind::NotFound);
    }
  }
  ::munmap(span, huge);
}

TEST_F(TxnTest, PerFamilyLayoutRefusesACommitAcrossFamilies) {
  auto t = db_->begin();
  ASSERT_TRUE(t.put(a_, "k", "v"));
  auto r = t.put(b_, "k", "v");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), TulmError::Kind::InvalidArgs);
  EXPECT_NE(r.error().text().find("unified_memtable"), std::string::npos);
  // The refused write is not buffered; the rest commits.
  ASSERT_TRUE(t.commit());
  auto reader = db_->begin();
  EXPECT_TRUE(reader.get(a_, "k"));
  EXPECT_FALSE(reader.get(b_, "k"));
}

TEST_F(TxnTest, UnifiedLayoutCommitsAcrossFamiliesAsOne) {
  db_->close();
  db_.reset();
  open(true);
  auto t = db_->begin();
  ASSERT_TRUE(t.put(a_, "k", "va"));
  ASSERT_TRUE(t.put(b_, "k", "vb"));
  const uint64_t syncs_before = db_->wal_sync_count();
  ASSERT_TRUE(t.commit());
  (void)syncs_before;
  auto r = db_->begin();
  EXPECT_EQ(r.get(a_, "k").value_or("?"), "va");
  EXPECT_EQ(r.get(b_, "k").value_or("?"), "vb");
}

// A long transaction finds its own last write of each (family, key) however many writes it holds:
// keys rewritten, deleted and rewritten, and the same key in two families, checked after every
// write against a model, across committed rows the own writes shadow; then committed.
TEST_F(TxnTest, OwnWritesOfALongTransactionMatchAModel) {
  db_->close();
  db_.reset();
  open(true);
  using Model = std::map<std::pair<int, std::string>, std::optional<std::string>>;
  Model model;
  const ColumnFamilyRef* cfs[] = {&a_, &b_};
  for (int c = 0; c < 2; ++c) {
    for (int k = 0; k < 40; k += 3) {
      const std::string key = fmt::format("k{}", k);
      write(*cfs[c], key, fmt::format("committed {} {}", c, k));
      model[{c, key}] = fmt::format("committed {} {}", c, k);
    }
  }
  auto expect_model = [&](Txn& t, const Model& m) {
    for (int c = 0; c < 2; ++c) {
      for (int k = 0; k < 40; ++k) {
        const std::string key = fmt::format("k{}", k);
        auto got = t.get(*cfs[c], key);
        auto want = m.find({c, key});
        if (want == m.end() || !want->second) {
          ASSERT_FALSE(got) << c << " " << key;
          EXPECT_EQ(got.error().kind(), TulmError::Kind::NotFound);
        } else {
          ASSERT_TRUE(got) << c << " " << key;
          EXPECT_EQ(*got, *want->second) << c << " " << key;
        }
      }
    }
  };
  std::mt19937 rng(11);
  auto t = db_->begin();
  for (int i = 0; i < 600; ++i) {
    const int c = static_cast<int>(rng() % 2);
    const std::string key = fmt::format("k{}", rng() % 40);
    if (rng() % 4 == 0) {
      ASSERT_TRUE(t.del(*cfs[c], key));
      model[{c, key}] = std::nullopt;
    } else {
      const std::string value = fmt::format("v{} {}", i, c);
      ASSERT_TRUE(t.put(*cfs[c], key, value));
      model[{c, key}] = value;
    }
    if (i < 40 || i % 25 == 0) expect_model(t, model);
  }
  // The same key in both families, deleted then rewritten in one and overwritten in the other.
  ASSERT_TRUE(t.del(a_, "k1"));
  ASSERT_TRUE(t.put(a_, "k1", "again"));
  ASSERT_TRUE(t.put(b_, "k1", "b1"));
  ASSERT_TRUE(t.put(b_, "k1", "b2"));
  model[{0, "k1"}] = "again";
  model[{1, "k1"}] = "b2";
  expect_model(t, model);
  ASSERT_TRUE(t.commit());
  auto r = db_->begin();
  expect_model(r, model);
}

// Bulk transactions one after another on one thread, which keeps the room of a large one's write
// list and own-write index for the next: each finds exactly its own writes (not a key a former
// one wrote, however many writes either held), commits exactly them, and one dropped unfinished
// leaves nothing behind.
TEST_F(TxnTest, BulkTransactionsOneAfterAnotherSeeAndCommitOnlyTheirOwnWrites) {
  db_->close();
  db_.reset();
  open(true);
  struct Round {
    int keys;
    bool commit;
  };
  const std::vector<Round> rounds = {{9000, true},  {40, true},    {12000, true}, {8300, false},
                                     {16000, true}, {20000, true}, {9000, true}};
  // Keys of a round overlap those of the one before: key i of round r is "k{i + 1000 * r}".
  std::map<std::string, std::string> committed;
  for (size_t r = 0; r < rounds.size(); ++r) {
    SCOPED_TRACE(fmt::format("round {}: {} keys", r, rounds[r].keys));
    const int n = rounds[r].keys;
    auto key = [&](int i) { return fmt::format("k{}", i + 1000 * static_cast<int>(r)); };
    std::map<std::string, std::optional<std::string>> own;
    auto t = db_->begin();
    for (int i = 0; i < n; ++i) {
      const std::string value = fmt::format("r{} v{}", r, i);
      ASSERT_TRUE(t.put(i % 2 == 0 ? a_ : b_, key(i), value));
      own[key(i)] = value;
      // Every seventh key rewritten, every thirteenth deleted, later in the same transaction.
      if (i >= 7 && i % 7 == 0) {
        ASSERT_TRUE(t.put((i - 7) % 2 == 0 ? a_ : b_, key(i - 7), value + " again"));
        own[key(i - 7)] = value + " again";
      }
      if (i >= 13 && i % 13 == 0) {
        ASSERT_TRUE(t.del((i - 13) % 2 == 0 ? a_ : b_, key(i - 13)));
        own[key(i - 13)] = std::nullopt;
      }
    }
    // Own writes, and keys only earlier rounds wrote (below this round's first key), which
    // read as committed.
    for (int i = -1000; i < n; i += 37) {
      const int at = i + 1000 * static_cast<int>(r);
      if (at < 0) continue;
      const std::string k = fmt::format("k{}", at);
      const ColumnFamilyRef& cf = ((i % 2) + 2) % 2 == 0 ? a_ : b_;
      auto got = t.get(cf, k);
      std::optional<std::string> want;
      if (auto o = own.find(k); o != own.end()) {
        want = o->second;
      } else if (auto c = committed.find(fmt::format("{}/{}", cf.get() == a_.get(), k));
                 c != committed.end()) {
        want = c->second;
      }
      if (want) {
        ASSERT_TRUE(got) << k;
        EXPECT_EQ(*got, *want) << k;
      } else {
        ASSERT_FALSE(got) << k;
        EXPECT_EQ(got.error().kind(), TulmError::Kind::NotFound) << k;
      }
    }
    if (!rounds[r].commit) continue;
    ASSERT_TRUE(t.commit());
    for (const auto& [k, v] : own) {
      const int i = std::stoi(k.substr(1)) - 1000 * static_cast<int>(r);
      const std::string slot = fmt::format("{}/{}", i % 2 == 0, k);
      if (v) {
        committed[slot] = *v;
      } else {
        committed.erase(slot);
      }
    }
  }
  // The store holds exactly what the committed rounds left.
  auto check = db_->begin();
  for (const ColumnFamilyRef* cf : {&a_, &b_}) {
    const std::string family = fmt::format("{}/", cf->get() == a_.get());
    std::map<std::string, std::string> want;
    for (const auto& [slot, v] : committed) {
      if (slot.starts_with(family)) want[slot.substr(family.size())] = v;
    }
    std::map<std::string, std::string> got;
    auto it = check.new_iterator(*cf);
    for (it.seek_to_first(); it.valid(); it.next()) got[std::string(it.key())] = it.value();
    ASSERT_TRUE(it.status());
    EXPECT_EQ(got, want);
  }
}

// A bounded iterator of a transaction with own writes on both sides of each bound, and exactly on
// them, against a model, for every kind of each bound, forwards and backwards.
TEST_F(TxnTest, BoundedIteratorsSeeExactlyTheOwnWritesInsideTheirBounds) {
  db_->close();
  db_.reset();
  open(true);
  for (const char* k : {"k1", "k3", "k5", "k7"}) write(a_, k, std::string("committed ") + k);
  auto t = db_->begin();
  std::map<std::string, std::string> model = {{"k1", "committed k1"},
                                              {"k3", "committed k3"},
                                              {"k5", "committed k5"},
                                              {"k7", "committed k7"}};
  for (const char* k : {"k0", "k2", "k3", "k6", "k8"}) {
    ASSERT_TRUE(t.put(a_, k, std::string("own ") + k));
    model[k] = std::string("own ") + k;
  }
  ASSERT_TRUE(t.del(a_, "k5"));
  model.erase("k5");
  ASSERT_TRUE(t.put(b_, "k4", "other family"));

  const std::vector<Bound> lowers = {Bound::unbounded(), Bound::included("k2"),
                                     Bound::excluded("k2"), Bound::included("k5"),
                                     Bound::excluded("k3")};
  const std::vector<Bound> uppers = {Bound::unbounded(), Bound::included("k6"),
                                     Bound::excluded("k6"), Bound::excluded("k5"),
                                     Bound::included("k7")};
  for (const Bound& lo : lowers) {
    for (const Bound& hi : uppers) {
      std::vector<std::string> want;
      for (const auto& [k, v] : model) {
        if (lo.kind == Bound::Kind::Included && k < lo.key) continue;
        if (lo.kind == Bound::Kind::Excluded && k <= lo.key) continue;
        if (hi.kind == Bound::Kind::Included && k > hi.key) continue;
        if (hi.kind == Bound::Kind::Excluded && k >= hi.key) continue;
        want.push_back(k + "=" + v);
      }
      const std::string label = fmt::format("lower {} {} upper {} {}", static_cast<int>(lo.kind),
                                            lo.key, static_cast<int>(hi.kind), hi.key);
      auto it = t.new_iterator_bounded(a_, lo, hi);
      std::vector<std::string> forward;
      for (it.seek_to_first(); it.valid(); it.next()) {
        forward.push_back(std::string(it.key()) + "=" + std::string(it.value()));
      }
      EXPECT_EQ(forward, want) << label;
      std::vector<std::string> backward;
      for (it.seek_to_last(); it.valid(); it.prev()) {
        backward.push_back(std::string(it.key()) + "=" + std::string(it.value()));
      }
      std::reverse(backward.begin(), backward.end());
      EXPECT_EQ(backward, want) << label;
    }
  }
}

// A long transaction that opens bounded iterators between its writes, as an apply that deletes
// many records does: each iterator shows exactly the committed rows and own writes inside its
// bounds as they stood when it was opened (later writes do not show), in the family's own order,
// forwards and backwards. Keys are rewritten, deleted and written again, and two families (one of
// reverse order) share keys; the writes run well past the count from which iterators find their
// own writes through the ordered runs. The keys come in shapes that tie on their first 8 bytes,
// which the ordered runs keep of each key, in every way they can.
TEST(TxnLongIterators, BoundedIteratorsBetweenManyWritesMatchAModel) {
  // Keys of 8 bytes or fewer; keys that share their first 8 bytes and differ only past them;
  // and keys of zero bytes of every length up to 12, some of them the others with zeros added,
  // which compare as the same first 8 bytes (zero-padded) and differ only in length.
  struct Shape {
    const char* name;
    std::string (*key)(uint32_t);
  };
  const Shape shapes[] = {
      {"short", [](uint32_t n) { return fmt::format("k{:03}", n); }},
      {"one head",
       [](uint32_t n) { return std::string("\0\0\0\x01head", 8) + fmt::format("{:03}", n); }},
      {"zeros",
       [](uint32_t n) {
         return std::string(n % 12, '\0') + std::string(1, static_cast<char>(n / 12));
       }},
  };
  for (const Shape& shape : shapes) {
    SCOPED_TRACE(shape.name);
    common::TempDir dir("txn");
    Options o(dir.path());
    o.unified_memtable = true;
    auto db = DB::open(o);
    ASSERT_TRUE(db) << db.error().display();
    ColumnFamilyConfig rev;
    rev.comparator = "reverse";
    auto cfs = db->create_column_families({{"fwd", {}}, {"rev", rev}});
    ASSERT_TRUE(cfs) << cfs.error().display();
    using Model = std::map<std::string, std::string>;
    Model model[2];
    auto key_of = [&](uint32_t n) { return shape.key(n); };
    {
      auto t = db->begin();
      for (int c = 0; c < 2; ++c) {
        for (uint32_t k = 0; k < 300; k += 7) {
          ASSERT_TRUE(t.put((*cfs)[c], key_of(k), fmt::format("committed {}", k)));
          model[c][key_of(k)] = fmt::format("committed {}", k);
        }
      }
      ASSERT_TRUE(t.commit());
    }
    // In the family's order: bytewise for the first, reversed for the second.
    auto inside = [](int c, const std::string& k, const Bound& lo, const Bound& hi) {
      auto cmp = [c](const std::string& a, const std::string& b) {
        const int r = a.compare(b);
        return c == 0 ? r : -r;
      };
      if (lo.kind == Bound::Kind::Included && cmp(k, lo.key) < 0) return false;
      if (lo.kind == Bound::Kind::Excluded && cmp(k, lo.key) <= 0) return false;
      if (hi.kind == Bound::Kind::Included && cmp(k, hi.key) > 0) return false;
      if (hi.kind == Bound::Kind::Excluded && cmp(k, hi.key) >= 0) return false;
      return true;
    };
    auto want_of = [&](int c, const Bound& lo, const Bound& hi) {
      std::vector<std::string> want;
      for (const auto& [k, v] : model[c]) {
        if (inside(c, k, lo, hi)) want.push_back(k + "=" + v);
      }
      if (c == 1) std::reverse(want.begin(), want.end());
      return want;
    };
    auto bound = [&](std::mt19937& rng) {
      switch (rng() % 3) {
        case 0:
          return Bound::unbounded();
        case 1:
          return Bound::included(key_of(rng() % 300));
        default:
          return Bound::excluded(key_of(rng() % 300));
      }
    };
    auto seen = [](Iterator& it, bool forward) {
      std::vector<std::string> out;
      if (forward) {
        for (it.seek_to_first(); it.valid(); it.next()) {
          out.push_back(std::string(it.key()) + "=" + std::string(it.value()));
        }
      } else {
        for (it.seek_to_last(); it.valid(); it.prev()) {
          out.push_back(std::string(it.key()) + "=" + std::string(it.value()));
        }
        std::reverse(out.begin(), out.end());
      }
      return out;
    };
    std::mt19937 rng(7);
    auto t = db->begin();
    struct Held {
      int c;
      Iterator it;
      std::vector<std::string> want;
    };
    std::vector<Held> held;
    for (int i = 0; i < 3000; ++i) {
      const int c = static_cast<int>(rng() % 2);
      const std::string key = key_of(rng() % 300);
      if (rng() % 4 == 0) {
        ASSERT_TRUE(t.del((*cfs)[c], key));
        model[c].erase(key);
      } else {
        const std::string value = fmt::format("own {}", i);
        ASSERT_TRUE(t.put((*cfs)[c], key, value));
        model[c][key] = value;
      }
      if (i % 7 != 0) continue;
      const int ic = static_cast<int>(rng() % 2);
      const Bound lo = bound(rng), hi = bound(rng);
      const std::string label =
          fmt::format("write {} family {} lower {} {} upper {} {}", i, ic,
                      static_cast<int>(lo.kind), lo.key, static_cast<int>(hi.kind), hi.key);
      auto it = t.new_iterator_bounded((*cfs)[ic], lo, hi);
      const auto want = want_of(ic, lo, hi);
      ASSERT_EQ(seen(it, true), want) << label;
      ASSERT_EQ(seen(it, false), want) << label;
      // A few iterators stay open while more writes come, and must not see them.
      if (i % 350 == 0) held.push_back({ic, std::move(it), want});
    }
    for (auto& h : held) EXPECT_EQ(seen(h.it, true), h.want) << "family " << h.c;
  }
}

TEST_F(TxnTest, CommitOnAPoisonedDatabaseIsRefusedAndLeavesTheTransactionOpen) {
  auto t = db_->begin();
  ASSERT_TRUE(t.put(a_, "k", "v"));
  db_->inner()->poison->set("disk on fire");
  auto r = t.commit();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "poisoned (fail-stop after durability failure): disk on fire");
  // Not finished: it may still be written to, and is refused the same way again.
  EXPECT_TRUE(t.put(a_, "k2", "v"));
  EXPECT_EQ(t.commit().error().kind(), TulmError::Kind::Poisoned);
  // Reads go on.
  auto reader = db_->begin();
  EXPECT_FALSE(reader.get(a_, "k"));
}

TEST_F(TxnTest, ConcurrentCommitsAllLandAndBecomeVisibleInOrder) {
  constexpr int kThreads = 4, kPer = 200;
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t) {
    ts.emplace_back([&, t] {
      for (int i = 0; i < kPer; ++i) {
        auto txn = db_->begin_with_isolation(static_cast<uint8_t>(t % 3));  // levels 0 to 2
        ASSERT_TRUE(txn.put(a_, "t" + std::to_string(t) + "-" + std::to_string(i), "v"));
        ASSERT_TRUE(txn.commit());
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(db_->inner()->visible_seq.load(), db_->inner()->next_seq.load() - 1);
  auto r = db_->begin();
  auto it = r.new_iterator(a_);
  int rows = 0;
  for (it.seek_to_first(); it.valid(); it.next()) ++rows;
  EXPECT_EQ(rows, kThreads * kPer);
}

// Every version in an older memtable must be older than every version in a newer one: level-0
// tables are read newest first and compaction decides what a tombstone may drop by that order.
// A commit that took its numbers before a rotation and reached the gate after it would put an
// older version into the newer memtable. Many writers with a buffer that rotates every few
// commits make that interleaving frequent; the level-0 tables, one per memtable, must then hold
// disjoint, ordered sequence ranges.
class SeqOrderTest : public ::testing::TestWithParam<bool> {};

TEST_P(SeqOrderTest, OlderMemtablesHoldOnlyOlderVersions) {
  common::TempDir dir("seqorder");
  Options o(dir.path() + "/db");
  o.unified_memtable = GetParam();
  o.unified_write_buffer_size = 2048;
  o.unified_max_immutable_memtables = 1000;
  o.flush_threads = 2;
  auto db = DB::open(o);
  ASSERT_TRUE(db) << db.error().display();
  ColumnFamilyConfig c;
  c.write_buffer_size = 1024;
  c.max_immutable_memtables = 1000;
  c.l0_compaction_trigger = 1'000'000;  // keep every flushed memtable as its own table
  auto cfs = db->create_column_families({{"a", c}});
  ASSERT_TRUE(cfs) << cfs.error().display();
  const ColumnFamilyRef cf = (*cfs)[0];

  constexpr int kThreads = 8, kPer = 400;
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t) {
    ts.emplace_back([&, t] {
      for (int i = 0; i < kPer; ++i) {
        auto txn = db->begin_with_isolation(1);
        ASSERT_TRUE(txn.put(cf, "k" + std::to_string((t * 7 + i) % 16), std::string(40, 'v')));
        ASSERT_TRUE(txn.commit());
      }
    });
  }
  for (auto& t : ts) t.join();
  testutil::wait_flushed(*db);

  std::vector<SstHandleRef> l0;
  cf->with_levels([&](const auto& levels) { l0 = levels.at(0); });
  ASSERT_GT(l0.size(), 20u);
  // Newest first: each table's smallest sequence lies above the next (older) table's largest.
  uint64_t newer_min = std::numeric_limits<uint64_t>::max();
  for (const auto& t : l0) {
    auto reader = t->reader();
    ASSERT_TRUE(reader) << reader.error().display();
    SstIterator it(*reader);
    uint64_t lo = std::numeric_limits<uint64_t>::max(), hi = 0;
    for (it.seek_to_first(); it.valid(); it.next()) {
      lo = std::min(lo, it.seq());
      hi = std::max(hi, it.seq());
    }
    ASSERT_FALSE(it.error());
    EXPECT_LT(hi, newer_min) << "table " << t->meta().id << " holds sequences " << lo << ".." << hi;
    newer_min = lo;
  }
}

INSTANTIATE_TEST_SUITE_P(Layouts, SeqOrderTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Unified" : "PerFamily"; });

// A multi-key read over a store whose oldest table has a damaged data block: every key answers
// exactly as its own get does, so the keys of the damaged block fail with the same error, keys a
// newer table or the memtable settles never reach it, and the other blocks still serve theirs.
class GetManyTest : public ::testing::TestWithParam<bool> {};

TEST_P(GetManyTest, EveryKeyAnswersAsItsOwnGetOverADamagedTable) {
  common::TempDir dir("getmany");
  Options o(dir.path() + "/db");
  o.unified_memtable = GetParam();
  auto key = [](int i) { return fmt::format("k{:04}", i); };
  // Three generations: the oldest table holds every key, a newer one rewrites or deletes a
  // stretch, the memtable rewrites a few more.
  auto write = [&](auto&& each) {
    auto db = DB::open(o);
    ASSERT_TRUE(db) << db.error().display();
    ColumnFamilyRef cf = db->get_column_family("a");
    if (!cf) cf = (*db->create_column_families({{"a", {}}}))[0];
    auto txn = db->begin();
    each(txn, cf);
    ASSERT_TRUE(txn.commit());
  };
  write([&](Txn& txn, const ColumnFamilyRef& cf) {
    // Mostly small values, and some past the room a batch keeps per key, in blocks and apart.
    for (int i = 0; i < 600; i += 2) {
      const size_t len = i % 50 == 0 ? 300 : i % 50 == 10 ? 2000 : 90;
      ASSERT_TRUE(txn.put(cf, key(i), std::string(len, static_cast<char>('a' + i % 26))));
    }
  });
  write([&](Txn& txn, const ColumnFamilyRef& cf) {
    for (int i = 200; i < 260; i += 2) {
      ASSERT_TRUE(i % 4 == 0 ? txn.put(cf, key(i), "newer") : txn.del(cf, key(i)));
    }
  });
  std::vector<std::pair<uint64_t, std::string>> tables;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir.path())) {
    if (e.path().extension() == ".klog") tables.emplace_back(e.file_size(), e.path().string());
  }
  ASSERT_EQ(tables.size(), 2u);
  std::sort(tables.begin(), tables.end());
  {
    // A third of the way into the larger (older) table: inside its data blocks.
    std::fstream f(tables.back().second, std::ios::binary | std::ios::in | std::ios::out);
    f.seekp(static_cast<std::streamoff>(tables.back().first / 3));
    f.write("\xde\xad\xbe\xef", 4);
  }
  auto db = DB::open(o);
  ASSERT_TRUE(db) << db.error().display();
  const ColumnFamilyRef cf = db->get_column_family("a");
  {
    auto txn = db->begin();
    for (int i = 210; i < 230; ++i) ASSERT_TRUE(txn.put(cf, key(i), "memtable"));
    ASSERT_TRUE(txn.commit());
  }
  // Every key, present or absent, shuffled with repeats.
  std::vector<std::string> keys;
  for (int i = 0; i < 620; ++i) keys.push_back(key(i));
  for (int i = 0; i < 620; i += 7) keys.push_back(key(i));
  std::shuffle(keys.begin(), keys.end(), std::mt19937(7));
  const std::vector<std::string_view> views(keys.begin(), keys.end());
  // The same keys in other orders and numbers, read into one vector reused from batch to batch:
  // each slot meets values of other lengths and errors in turn, and answers as a fresh one would.
  const std::vector<std::string_view> reversed(views.rbegin(), views.rend());
  const std::vector<std::string_view> half(views.begin() + 100, views.begin() + 400);
  std::vector<Result<std::string>> reused;
  for (int isolation : {0, 2, 4}) {
    auto txn = db->begin_with_isolation(static_cast<uint8_t>(isolation));
    std::vector<Result<std::string>> many;
    txn.get_many(cf, views, many);
    ASSERT_EQ(many.size(), keys.size());
    bool damaged = false, served = false;
    auto same = [&](std::string_view k, const Result<std::string>& one,
                    const Result<std::string>& got) {
      ASSERT_EQ(bool(one), bool(got)) << k;
      if (one) {
        EXPECT_EQ(*one, *got) << k;
        return;
      }
      EXPECT_EQ(one.error().kind(), got.error().kind()) << k;
      EXPECT_EQ(one.error().display(), got.error().display()) << k;
    };
    for (size_t i = 0; i < keys.size(); ++i) {
      const auto one = txn.get(cf, keys[i]);
      same(keys[i], one, many[i]);
      served = served || bool(one);
      damaged = damaged || (!one && one.error().kind() != TulmError::Kind::NotFound);
    }
    for (const auto* batch : {&views, &reversed, &half, &views}) {
      txn.get_many(cf, *batch, reused);
      ASSERT_EQ(reused.size(), batch->size());
      for (size_t i = 0; i < batch->size(); ++i) {
        same((*batch)[i], txn.get(cf, (*batch)[i]), reused[i]);
      }
    }
    // The fixture does what it is for: some keys meet the damage, others do not.
    EXPECT_TRUE(damaged);
    EXPECT_TRUE(served);
  }
  // An empty batch asks nothing.
  auto txn = db->begin();
  std::vector<Result<std::string>> none(3);
  txn.get_many(cf, {}, none);
  EXPECT_TRUE(none.empty());
}

// Keys that are prefixes of one another, differ only past eight bytes of a shared prefix, or only
// in trailing zero bytes, in any order and repeated: a multi-key read puts them in key order
// and answers each as its own get, from the memtable and from a table alike.
TEST_P(GetManyTest, KeysThatShareOrArePrefixesAnswerAsTheirOwnGets) {
  common::TempDir dir("getmany-prefixes");
  Options o(dir.path() + "/db");
  o.unified_memtable = GetParam();
  const std::string z(1, '\0');
  const std::string shared = "node-0123456789:";
  const std::vector<std::string> stored = {"",
                                           "a",
                                           "a" + z,
                                           "a" + z + z,
                                           "ab",
                                           shared,
                                           shared + "x",
                                           shared + "x" + z,
                                           shared + "xy",
                                           shared + z,
                                           shared + "\xff",
                                           shared + "0123456789abcdef0"};
  const std::vector<std::string> absent = {
      z, "a" + z + z + z, shared + "w", shared + "x" + z + z, shared.substr(0, 8), "b"};
  std::vector<std::string> keys = stored;
  keys.insert(keys.end(), absent.begin(), absent.end());
  keys.insert(keys.end(), stored.begin(), stored.begin() + 5);
  std::shuffle(keys.begin(), keys.end(), std::mt19937(3));
  const std::vector<std::string_view> views(keys.begin(), keys.end());
  for (const bool flushed : {false, true}) {
    SCOPED_TRACE(flushed ? "from a table" : "from the memtable");
    std::filesystem::remove_all(dir.path() + "/db");
    {
      auto db = DB::open(o);
      ASSERT_TRUE(db) << db.error().display();
      const ColumnFamilyRef cf = (*db->create_column_families({{"a", {}}}))[0];
      auto txn = db->begin();
      for (size_t i = 0; i < stored.size(); ++i) {
        ASSERT_TRUE(txn.put(cf, stored[i], fmt::format("value {}", i)));
      }
      ASSERT_TRUE(txn.commit());
      if (flushed) {
        ASSERT_TRUE(db->close());
      }
    }
    auto db = DB::open(o);
    ASSERT_TRUE(db) << db.error().display();
    const ColumnFamilyRef cf = db->get_column_family("a");
    auto txn = db->begin();
    std::vector<Result<std::string>> many;
    txn.get_many(cf, views, many);
    ASSERT_EQ(many.size(), keys.size());
    for (size_t i = 0; i < keys.size(); ++i) {
      const auto one = txn.get(cf, keys[i]);
      ASSERT_EQ(bool(one), bool(many[i])) << testing::PrintToString(keys[i]);
      if (one) {
        EXPECT_EQ(*one, *many[i]) << testing::PrintToString(keys[i]);
      }
    }
    for (size_t i = 0; i < stored.size(); ++i) {
      EXPECT_EQ(*txn.get(cf, stored[i]), fmt::format("value {}", i));
    }
  }
}

// Transactions keep their database's state alive after its last handle is gone, wherever and
// however they end, and the state goes once the last of them has ended.
TEST(TxnLifetimeTest, TransactionsOutliveTheirHandleAndTheStateGoesWithTheLast) {
  enum class End { Here, OtherThreads, MovedThenHere, BeforeTheHandle };
  struct Case {
    const char* name;
    bool unified;
    int txns;
    End end;
  };
  const std::vector<Case> cases = {
      {"none open", false, 0, End::Here},
      {"one", false, 1, End::Here},
      {"every level, ended here", false, 10, End::Here},
      {"every level, ended on other threads", false, 10, End::OtherThreads},
      {"moved, then ended", false, 4, End::MovedThenHere},
      {"ended before the handle went", false, 6, End::BeforeTheHandle},
      {"unified, every level, ended here", true, 10, End::Here},
      {"unified, ended on other threads", true, 10, End::OtherThreads},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    common::TempDir dir("txnlife");
    Options o(dir.path());
    o.unified_memtable = c.unified;
    o.flush_threads = 1;
    std::optional<DB> db;
    {
      auto opened = DB::open(o);
      ASSERT_TRUE(opened) << opened.error().display();
      db.emplace(std::move(*opened));
    }
    ColumnFamilyRef cf = (*db->create_column_families({{"a", {}}}))[0];
    {
      auto w = db->begin();
      ASSERT_TRUE(w.put(cf, "k", "v"));
      ASSERT_TRUE(w.commit());
    }
    const std::weak_ptr<DbInner> state = db->inner();
    std::vector<Txn> txns;
    for (int i = 0; i < c.txns; ++i) {
      txns.push_back(db->begin_with_isolation(static_cast<uint8_t>(i % 5)));
      auto r = txns.back().get(cf, "k");
      ASSERT_TRUE(r) << r.error().display();
      EXPECT_EQ(*r, "v");
      ASSERT_TRUE(txns.back().put(cf, fmt::format("own{}", i), "x"));
    }
    if (c.end == End::BeforeTheHandle) txns.clear();
    EXPECT_EQ(state.lock()->txn_refs.live(), txns.size());
    db.reset();
    ASSERT_EQ(state.expired(), txns.empty());
    if (c.end == End::MovedThenHere) {
      std::vector<Txn> moved;
      for (auto& t : txns) moved.push_back(std::move(t));
      txns.clear();  // the moved-from ones: they count for nothing
      ASSERT_FALSE(state.expired());
      txns = std::move(moved);
    }
    // Every part of a transaction that reads the state still works on it; a read of the closed
    // database may fail, but never answers another value.
    for (auto& t : txns) {
      (void)t.read_seq();
      auto r = t.get(cf, "k");
      if (r) {
        EXPECT_EQ(*r, "v");
      }
      (void)t.commit();
    }
    if (c.end == End::OtherThreads) {
      std::vector<std::thread> threads;
      for (auto& t : txns) {
        threads.emplace_back([t = std::move(t)]() mutable { Txn gone = std::move(t); });
      }
      for (auto& th : threads) th.join();
    }
    txns.clear();
    cf.reset();
    EXPECT_TRUE(state.expired());
  }
}

// The last handle goes while other threads end their transactions: the state stays until every
// one has ended and then goes, whichever of them comes last.
TEST(TxnLifetimeTest, HandleGoesWhileOtherThreadsEndTheirTransactions) {
  constexpr int kThreads = 6;
  constexpr int kPerThread = 40;
  for (bool unified : {false, true}) {
    for (int round = 0; round < 12; ++round) {
      SCOPED_TRACE(fmt::format("unified {} round {}", unified, round));
      common::TempDir dir("txnclose");
      Options o(dir.path());
      o.unified_memtable = unified;
      o.flush_threads = 1;
      auto opened = DB::open(o);
      ASSERT_TRUE(opened) << opened.error().display();
      std::optional<DB> db;
      db.emplace(std::move(*opened));
      ColumnFamilyRef cf = (*db->create_column_families({{"a", {}}}))[0];
      const std::weak_ptr<DbInner> state = db->inner();
      // Begun on their own threads, so that they are counted in several stripes.
      std::vector<std::vector<Txn>> held(kThreads);
      std::atomic<int> begun{0};
      std::atomic<bool> go{false};
      std::atomic<bool> handle_gone{false};
      std::vector<std::thread> threads;
      for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
          for (int i = 0; i < kPerThread; ++i) held[t].push_back(db->begin_with_isolation(1));
          begun.fetch_add(1);
          while (!go.load()) std::this_thread::yield();
          // Each thread ends the transactions the thread before it began, but for its last one,
          // which it ends once the handle is gone.
          auto& mine = held[(t + kThreads - 1) % kThreads];
          for (size_t i = 0; i + 1 < mine.size(); ++i) {
            (void)mine[i].get(cf, "k");
            Txn gone = std::move(mine[i]);
          }
          while (!handle_gone.load()) std::this_thread::yield();
          Txn last = std::move(mine.back());
        });
      }
      while (begun.load() < kThreads) std::this_thread::yield();
      go.store(true);
      db.reset();  // while the threads end their transactions
      EXPECT_FALSE(state.expired());
      handle_gone.store(true);
      for (auto& th : threads) th.join();
      held.clear();
      cf.reset();
      EXPECT_TRUE(state.expired());
    }
  }
}

// Compaction keeps, of each key, only the newest version at or below the oldest snapshot it is
// told of, so no snapshot may be registered below a value that oldest_snapshot has already
// answered: the versions it needs may be gone. A begin that read the visible sequence, lost the
// processor while commits were published and a compaction asked for the oldest snapshot, and then
// registered the sequence it had read, did exactly that. Every answer must therefore be at least
// the one before it while transactions begin and end and commits advance the visible sequence.
TEST(TxnSnapshotTest, OldestSnapshotNeverGoesBack) {
  common::TempDir dir("oldest");
  Options o(dir.path());
  o.flush_threads = 1;
  auto db = DB::open(o);
  ASSERT_TRUE(db) << db.error().display();
  const ColumnFamilyRef cf = (*db->create_column_families({{"a", {}}}))[0];
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  threads.emplace_back([&] {
    for (int i = 0; !stop.load(); ++i) {
      auto t = db->begin_with_isolation(2);
      ASSERT_TRUE(t.put(cf, "k", std::to_string(i)));
      ASSERT_TRUE(t.commit());
    }
  });
  for (int r = 0; r < 3; ++r) {
    threads.emplace_back([&] {
      while (!stop.load()) {
        auto t = db->begin();
      }
    });
  }
  DbInner& inner = *db->inner();
  uint64_t last = 0;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (std::chrono::steady_clock::now() < until) {
    const uint64_t oldest = inner.oldest_snapshot();
    ASSERT_GE(oldest, last);
    last = oldest;
  }
  stop = true;
  for (auto& t : threads) t.join();
}

INSTANTIATE_TEST_SUITE_P(Layouts, GetManyTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Unified" : "PerFamily"; });

}  // namespace
}  // namespace kelvarin::tulmdb
