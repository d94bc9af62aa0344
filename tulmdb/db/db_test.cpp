#include "tulmdb/db/db.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "common/named_thread.h"
#include "common/temp_dir.h"
#include "common/text.h"
#include "common/varint.h"
#include "tulmdb/db/db_inner.h"
#include "tulmdb/db/txn.h"
#include "tulmdb/db/testutil/one_family.h"
#include "tulmdb/db/workers.h"
#include "tulmdb/manifest/manifest.h"
#include "tulmdb/testutil/committed_reads.h"
#include "tulmdb/unified/unified_store.h"

namespace kelvarin::tulmdb {
namespace {

namespace fs = std::filesystem;

Options opts_for(const std::string& dir, bool unified) {
  Options o(dir);
  o.unified_memtable = unified;
  o.flush_threads = 2;
  return o;
}

std::vector<std::string> files_matching(const std::string& dir, std::string_view prefix) {
  std::vector<std::string> out;
  if (!fs::exists(dir)) return out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    if (name.starts_with(prefix)) out.push_back(e.path().string());
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// Both layouts, end to end

class LayoutTest : public ::testing::TestWithParam<bool> {
 protected:
  common::TempDir dir_{"db"};
  bool unified() const { return GetParam(); }
};

TEST_P(LayoutTest, WritesAtEveryIsolationLevelSurviveCloseAndReopen) {
  {
    auto db = DB::open(opts_for(dir_.path(), unified()));
    ASSERT_TRUE(db) << db.error().display();
    auto cfs = db->create_column_families({{"a", {}}, {"b", {}}});
    ASSERT_TRUE(cfs) << cfs.error().display();
    for (uint8_t level : {0, 1, 2, 3, 4, 7}) {
      for (const auto& cf : *cfs) {
        auto txn = db->begin_with_isolation(level);
        for (int i = 0; i < 20; ++i) {
          ASSERT_TRUE(txn.put(cf, fmt::format("k{}-{:02}", level, i),
                              fmt::format("{}:{}:{}", cf->name(), level, i)));
        }
        ASSERT_TRUE(txn.del(cf, fmt::format("k{}-05", level)));
        auto c = txn.commit();
        ASSERT_TRUE(c) << c.error().display();
      }
    }
    ASSERT_TRUE(db->close());
  }
  auto db = DB::open(opts_for(dir_.path(), unified()));
  ASSERT_TRUE(db) << db.error().display();
  for (const char* name : {"a", "b"}) {
    auto cf = db->get_column_family(name);
    ASSERT_TRUE(cf);
    auto txn = db->begin();
    for (uint8_t level : {0, 1, 2, 3, 4, 7}) {
      for (int i = 0; i < 20; ++i) {
        auto v = txn.get(cf, fmt::format("k{}-{:02}", level, i));
        if (i == 5) {
          ASSERT_FALSE(v);
          EXPECT_EQ(v.error().kind(), TulmError::Kind::NotFound);
        } else {
          ASSERT_TRUE(v) << v.error().display();
          EXPECT_EQ(*v, fmt::format("{}:{}:{}", name, level, i));
        }
      }
    }
    // The same rows through a scan.
    auto it = txn.new_iterator(cf);
    size_t rows = 0;
    for (it.seek_to_first(); it.valid(); it.next()) ++rows;
    ASSERT_TRUE(it.status());
    EXPECT_EQ(rows, 6u * 19u);
  }
  // Everything was flushed at close: the data now lives in tables.
  EXPECT_GE(db->stats().total_sstables, 2u);
}

TEST_P(LayoutTest, ReopenWithoutCloseReplaysTheLogs) {
  std::string path = dir_.path();
  {
    auto db = DB::open(opts_for(path, unified()));
    ASSERT_TRUE(db);
    auto cfs = db->create_column_families({{"a", {}}});
    ASSERT_TRUE(cfs);
    auto txn = db->begin();
    ASSERT_TRUE(txn.put((*cfs)[0], "k", "v"));
    ASSERT_TRUE(txn.commit());
    // Leave without flushing: copy the directory as a crash would leave it.
    fs::copy(path, path + "-copy", fs::copy_options::recursive);
  }
  auto db = DB::open(opts_for(path + "-copy", unified()));
  ASSERT_TRUE(db) << db.error().display();
  auto txn = db->begin();
  auto v = txn.get(db->get_column_family("a"), "k");
  ASSERT_TRUE(v) << v.error().display();
  EXPECT_EQ(*v, "v");
  // A new commit takes a sequence number above the replayed one.
  EXPECT_GE(db->inner()->next_seq.load(), 2u);
  db->close();
  fs::remove_all(path + "-copy");
}

// An explicit sync makes the commits before it survive a power loss in a database that syncs its
// log only on an interval; the commits after it stay as exposed as before.
TEST(DbSync, SyncWalMakesEarlierCommitsDurable) {
  common::TempDir dir("db");
  const std::string path = dir.path();
  {
    auto ops = std::make_shared<FaultFileOps>();
    Options o = opts_for(path, true);
    o.unified_sync_mode = SyncMode::Interval;
    o.unified_sync_interval = Duration::from_secs(3600);
    auto db = DB::open(o, ops);
    ASSERT_TRUE(db) << db.error().display();
    auto cfs = db->create_column_families({{"a", {}}});
    ASSERT_TRUE(cfs);
    ASSERT_TRUE(db->close());  // the family itself is durable
  }
  {
    auto ops = std::make_shared<FaultFileOps>();
    Options o = opts_for(path, true);
    o.unified_sync_mode = SyncMode::Interval;
    o.unified_sync_interval = Duration::from_secs(3600);
    auto db = DB::open(o, ops);
    ASSERT_TRUE(db) << db.error().display();
    auto cf = db->get_column_family("a");
    auto put = [&](std::string_view k) {
      auto txn = db->begin();
      ASSERT_TRUE(txn.put(cf, k, "v"));
      ASSERT_TRUE(txn.commit());
    };
    put("synced");
    const uint64_t syncs = db->wal_sync_count();
    ASSERT_TRUE(db->sync_wal());
    EXPECT_GT(db->wal_sync_count(), syncs);
    put("exposed");
    // Power loss: unsynced bytes go, and the close writes nothing more.
    ops->crash();
    ops->fail_writes("", -1);
    ops->fail_syncs("", -1);
  }
  auto db = DB::open(opts_for(path, true));
  ASSERT_TRUE(db) << db.error().display();
  auto txn = db->begin();
  EXPECT_TRUE(txn.get(db->get_column_family("a"), "synced"));
  EXPECT_FALSE(txn.get(db->get_column_family("a"), "exposed"));

  common::TempDir per_family("db");
  auto pf = DB::open(opts_for(per_family.path(), false));
  ASSERT_TRUE(pf);
  EXPECT_EQ(pf->sync_wal().error().kind(), TulmError::Kind::InvalidArgs);
}

TEST_P(LayoutTest, PerFamilyLogFilesOnlyInThePerFamilyLayout) {
  auto db = DB::open(opts_for(dir_.path(), unified()));
  ASSERT_TRUE(db);
  auto cfs = db->create_column_families({{"a", {}}, {"b", {}}});
  ASSERT_TRUE(cfs);
  auto txn = db->begin();
  ASSERT_TRUE(txn.put((*cfs)[0], "k", "v"));
  ASSERT_TRUE(txn.commit());
  auto per_family = files_matching(dir_.path(), "wal-");
  auto unified_logs = files_matching(dir_.path(), "unified-wal-");
  if (unified()) {
    EXPECT_TRUE(per_family.empty());
    EXPECT_FALSE(unified_logs.empty());
  } else {
    EXPECT_FALSE(per_family.empty());
    EXPECT_TRUE(unified_logs.empty());
  }
}

// The files under `dir` that this process holds open (a deleted one counts under its old name).
std::vector<std::string> open_files_under(const std::string& dir) {
  const std::string root = fs::canonical(dir).string() + "/";
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    std::string target = fs::read_symlink(e.path(), ec).string();
    if (ec) continue;
    if (target.ends_with(" (deleted)")) target.resize(target.size() - 10);
    if (target.starts_with(root)) out.push_back(std::move(target));
  }
  return out;
}

// After close, no descriptor of the database's files is left open: not those of the tables its
// reads opened, nor those of tables a compaction replaced while older read views still held them.
// A file left open keeps a deleted file's space and pages, and the thread that closes it later
// (a writer of another database) pays for dropping them.
TEST_P(LayoutTest, CloseLeavesNoFileOfTheDatabaseOpen) {
  auto db = DB::open(opts_for(dir_.path(), unified()));
  ASSERT_TRUE(db) << db.error().display();
  ColumnFamilyConfig cfg;
  cfg.l0_compaction_trigger = 2;
  auto cfs = db->create_column_families({{"a", cfg}});
  ASSERT_TRUE(cfs) << cfs.error().display();
  const ColumnFamilyRef cf = cfs->front();
  auto read_all = [&](int round) {
    auto txn = db->begin();
    for (int i = 0; i < 300; i += 7) {
      auto v = txn.get(cf, fmt::format("k{:03}", i));
      ASSERT_TRUE(v) << v.error().display();
      EXPECT_EQ(*v, fmt::format("{}-{}", round, i));
    }
    auto it = txn.new_iterator(cf);
    size_t rows = 0;
    for (it.seek_to_first(); it.valid(); it.next()) ++rows;
    ASSERT_TRUE(it.status());
    EXPECT_EQ(rows, 300u);
  };
  // Overlapping flushes, each read before the next: the compaction that merges them replaces
  // tables whose readers are open.
  for (int round = 0; round < 4; ++round) {
    auto txn = db->begin();
    for (int i = 0; i < 300; ++i) {
      ASSERT_TRUE(txn.put(cf, fmt::format("k{:03}", i), fmt::format("{}-{}", round, i)));
    }
    ASSERT_TRUE(txn.commit());
    testutil::flush_and_wait(*db, cf, unified());
    read_all(round);
  }
  for (int i = 0; i < 10'000 && cf->l0_len() >= cfg.l0_compaction_trigger; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_LT(cf->l0_len(), cfg.l0_compaction_trigger) << "no compaction ran";
  read_all(3);
  ASSERT_FALSE(open_files_under(dir_.path()).empty());
  ASSERT_TRUE(db->close());
  EXPECT_EQ(open_files_under(dir_.path()), std::vector<std::string>{});
}

// A flush opens the log of the next rotation ahead (after it counts as done), so that the rotation
// finds it ready; a database that closes right after a flush leaves no such log behind, whether
// the flush thread prepared it before the close or not.
TEST_P(LayoutTest, AFlushPreparesTheNextLogAndACloseLeavesNoneBehind) {
  for (const bool wait_for_prepared : {true, false}) {
    SCOPED_TRACE(wait_for_prepared ? "waits for the prepared log" : "closes at once");
    const std::string path = dir_.sub(wait_for_prepared ? "waits" : "closes");
    auto db = DB::open(opts_for(path, unified()));
    ASSERT_TRUE(db) << db.error().display();
    ColumnFamilyConfig cfg;
    cfg.sync_mode = SyncMode::Full;
    auto cfs = db->create_column_families({{"a", cfg}});
    ASSERT_TRUE(cfs) << cfs.error().display();
    const ColumnFamilyRef cf = cfs->front();
    const auto log_number = [&] {
      return unified() ? db->inner()->unified->wal_number() : cf->wal_number();
    };
    const auto log_path = [&](uint64_t n) {
      return unified() ? fmt::format("{}/unified-wal-{}.log", path, n)
                       : fmt::format("{}/wal-{}.log", cf->dir(), n);
    };
    for (int round = 0; round < 3; ++round) {
      auto txn = db->begin();
      ASSERT_TRUE(txn.put(cf, fmt::format("k{}", round), "v"));
      ASSERT_TRUE(txn.commit());
      testutil::flush_and_wait(*db, cf, unified());
      if (!wait_for_prepared) break;
      const std::string next = log_path(log_number() + 1);
      for (int i = 0; i < 10'000 && !fs::exists(next); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      ASSERT_TRUE(fs::exists(next)) << next << " was not prepared";
    }
    const std::string current = log_path(log_number());
    ASSERT_TRUE(db->close());
    // Log files, a log's stripe files ("….log.s1") under the log's own name.
    std::set<std::string> logs;
    for (std::string f : files_matching(path, unified() ? "unified-wal-" : "wal-")) {
      logs.insert(f.substr(0, f.rfind(".log") + 4));
    }
    EXPECT_EQ(logs, std::set<std::string>{current});
    auto reopened = DB::open(opts_for(path, unified()));
    ASSERT_TRUE(reopened) << reopened.error().display();
    auto txn = reopened->begin();
    EXPECT_EQ(txn.get(reopened->get_column_family("a"), "k0").value_or("?"), "v");
  }
}

// Range reads of a family whose first writes arrive while other families already fill the
// memtable: a snapshot taken before them sees none, later readers see every committed one, also
// while a writer keeps adding them (each iterator finds at least what was committed before it).
TEST_P(LayoutTest, RangeReadsOfAFamilyWhoseWritesArriveLater) {
  auto db = DB::open(opts_for(dir_.path(), unified()));
  ASSERT_TRUE(db) << db.error().display();
  auto cfs = db->create_column_families({{"a", {}}, {"b", {}}});
  ASSERT_TRUE(cfs) << cfs.error().display();
  const auto& a = (*cfs)[0];
  const auto& b = (*cfs)[1];
  {
    auto txn = db->begin();
    for (int i = 0; i < 300; ++i) ASSERT_TRUE(txn.put(a, fmt::format("k{:04}", i), "a"));
    ASSERT_TRUE(txn.commit());
  }
  auto count = [](Iterator it, std::string_view from) {
    size_t n = 0;
    for (it.seek(from); it.valid(); it.next()) ++n;
    EXPECT_TRUE(it.status());
    return n;
  };
  auto before = db->begin_with_isolation(2);  // snapshot before any write to b
  ASSERT_EQ(count(before.new_iterator(b), ""), 0u);
  {
    auto txn = db->begin();
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(txn.put(b, fmt::format("k{:04}", i * 10), "b"));
    ASSERT_TRUE(txn.commit());
  }
  EXPECT_EQ(count(before.new_iterator(b), ""), 0u);
  EXPECT_EQ(count(before.new_iterator_bounded(b, Bound::included("k"), Bound::excluded("l")), "k"),
            0u);
  EXPECT_EQ(count(db->begin().new_iterator(b), ""), 5u);
  EXPECT_EQ(
      count(db->begin().new_iterator_bounded(b, Bound::included("k0010"), Bound::excluded("k0030")),
            "k0010"),
      2u);

  std::atomic<int> committed{5};
  std::thread writer([&] {
    for (int i = 0; i < 200; ++i) {
      auto txn = db->begin();
      ASSERT_TRUE(txn.put(b, fmt::format("n{:04}", i), "b"));
      ASSERT_TRUE(txn.commit());
      committed.store(6 + i, std::memory_order_release);
    }
  });
  for (int seen = 0; seen < 205;) {
    const int floor = committed.load(std::memory_order_acquire);
    auto txn = db->begin_with_isolation(2);
    seen = static_cast<int>(count(txn.new_iterator(b), ""));
    ASSERT_GE(seen, floor);
    ASSERT_LE(seen, 205);
  }
  writer.join();
}

// Bounded iterators over a family whose keys sit beside another family's in the memtable, for
// every kind of bound on either side: every movement lands where the sorted keys inside the
// bounds say, forward, backward and across direction changes.
TEST_P(LayoutTest, BoundedIteratorsMoveLikeTheSortedKeysInsideTheirBounds) {
  auto db = DB::open(opts_for(dir_.path(), unified()));
  ASSERT_TRUE(db) << db.error().display();
  auto cfs = db->create_column_families({{"a", {}}, {"b", {}}, {"c", {}}});
  ASSERT_TRUE(cfs) << cfs.error().display();
  std::vector<std::string> keys;    // family b's, sorted
  for (size_t f = 0; f < 3; ++f) {  // one commit per family: the per-family layout needs it
    auto txn = db->begin();
    for (int i = 0; i < 200; ++i) {
      if (f == 1 && i % 7 != 3) continue;
      ASSERT_TRUE(txn.put((*cfs)[f], fmt::format("k{:03}", i), "v"));
      if (f == 1) keys.push_back(fmt::format("k{:03}", i));
    }
    ASSERT_TRUE(txn.commit());
  }
  using K = Bound::Kind;
  struct Case {
    K lower_kind;
    const char* lower;
    K upper_kind;
    const char* upper;
  };
  const Case cases[] = {
      {K::Unbounded, "", K::Unbounded, ""},       {K::Included, "k010", K::Excluded, "k031"},
      {K::Included, "k010", K::Included, "k031"}, {K::Excluded, "k010", K::Excluded, "k032"},
      {K::Unbounded, "", K::Excluded, "k004"},    {K::Included, "k150", K::Unbounded, ""},
      {K::Included, "k011", K::Excluded, "k017"}, {K::Included, "k180", K::Included, "k199"},
      {K::Included, "k031", K::Included, "k031"}, {K::Included, "k032", K::Excluded, "k038"},
  };
  std::mt19937 rng(11);
  for (const Case& c : cases) {
    SCOPED_TRACE(
        fmt::format("{}{} .. {}{}", int(c.lower_kind), c.lower, int(c.upper_kind), c.upper));
    std::vector<std::string> in;
    for (const auto& k : keys) {
      const bool above_lower = c.lower_kind == K::Unbounded || k > c.lower ||
                               (c.lower_kind == K::Included && k == c.lower);
      const bool below_upper = c.upper_kind == K::Unbounded || k < c.upper ||
                               (c.upper_kind == K::Included && k == c.upper);
      if (above_lower && below_upper) in.push_back(k);
    }
    auto txn = db->begin();
    auto it = txn.new_iterator_bounded((*cfs)[1], Bound{c.lower_kind, c.lower},
                                       Bound{c.upper_kind, c.upper});
    long pos = -1;
    for (int op = 0; op < 300; ++op) {
      const std::string t = fmt::format("k{:03}", rng() % 210);
      switch (rng() % 6) {
        case 0:
          it.seek_to_first();
          pos = 0;
          break;
        case 1:
          it.seek_to_last();
          pos = static_cast<long>(in.size()) - 1;
          break;
        case 2:
          it.seek(t);
          pos = std::lower_bound(in.begin(), in.end(), t) - in.begin();
          break;
        case 3:
          it.seek_for_prev(t);
          pos = std::upper_bound(in.begin(), in.end(), t) - in.begin() - 1;
          break;
        case 4:
          if (!it.valid()) continue;
          it.next();
          ++pos;
          break;
        case 5:
          if (!it.valid()) continue;
          it.prev();
          --pos;
          break;
      }
      const bool valid = pos >= 0 && pos < static_cast<long>(in.size());
      ASSERT_EQ(it.valid(), valid) << op;
      if (valid) {
        ASSERT_EQ(it.key(), in[pos]) << op;
      }
    }
    ASSERT_TRUE(it.status());
  }
}

// Every file under `dir` with its size.
std::map<std::string, uintmax_t> file_sizes(const std::string& dir) {
  std::map<std::string, uintmax_t> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (e.is_regular_file()) out[e.path().string()] = e.file_size();
  }
  return out;
}

// A directory whose MANIFEST is gone while tables or logs with commits are still there is not a
// new database: opening it as one would lose what they hold. The open is refused, naming the
// directory, and touches nothing; with the MANIFEST back, everything is there.
TEST_P(LayoutTest, TablesOrLogsWithoutAManifestRefuseTheOpen) {
  struct Case {
    const char* name;
    bool close_first;  // closed: the commit is in a table; else only in a log
  };
  for (const Case c : {Case{"tables", true}, Case{"logs", false}}) {
    SCOPED_TRACE(c.name);
    common::TempDir dir("db");
    const std::string path = dir.sub("db");
    {
      auto db = DB::open(opts_for(path, unified()));
      ASSERT_TRUE(db) << db.error().display();
      auto cfs = db->create_column_families({{"a", {}}});
      ASSERT_TRUE(cfs) << cfs.error().display();
      auto txn = db->begin();
      ASSERT_TRUE(txn.put((*cfs)[0], "k", "v"));
      ASSERT_TRUE(txn.commit());
      if (c.close_first) {
        ASSERT_TRUE(db->close());
      }
      // Else as a crash leaves it.
      fs::copy(path, path + "-copy", fs::copy_options::recursive);
    }
    const std::string copy = path + "-copy";
    const std::string kept = dir.sub("MANIFEST.kept");
    fs::rename(copy + "/MANIFEST", kept);
    const auto before = file_sizes(copy);
    for (bool read_only : {false, true}) {
      auto o = opts_for(copy, unified());
      o.read_only = read_only;
      auto db = DB::open(o);
      ASSERT_FALSE(db) << "read_only " << read_only;
      EXPECT_EQ(db.error().kind(), TulmError::Kind::InvalidDb);
      EXPECT_TRUE(
          db.error().display().starts_with("invalid database: " + copy + " has no MANIFEST"))
          << db.error().display();
      EXPECT_EQ(file_sizes(copy), before);
    }
    fs::rename(kept, copy + "/MANIFEST");
    auto db = DB::open(opts_for(copy, unified()));
    ASSERT_TRUE(db) << db.error().display();
    auto cf = db->get_column_family("a");
    ASSERT_TRUE(cf);
    auto v = db->begin().get(cf, "k");
    ASSERT_TRUE(v) << v.error().display();
    EXPECT_EQ(*v, "v");
  }
}

// What an open, or a first family creation, that never wrote a MANIFEST leaves behind (logs with
// no frame in them, a temporary MANIFEST, a family directory) holds no commit: such a directory
// opens as a new database.
TEST_P(LayoutTest, LeftoversWithoutACommitOpenAsANewDatabase) {
  common::TempDir dir("db");
  {
    auto db = DB::open(opts_for(dir.path(), unified()));
    ASSERT_TRUE(db) << db.error().display();
    // Left open, as a crash leaves it: the unified layout has its first log with its reserve.
    fs::copy(dir.path(), dir.path() + "-copy", fs::copy_options::recursive);
  }
  const std::string copy = dir.path() + "-copy";
  fs::create_directories(copy + "/cf-a");
  fs::create_directories(copy + "/cf-b");
  for (const char* name : {"cf-a/wal-0.log", "cf-a/wal-0.log.s1", "MANIFEST.tmp"}) {
    std::ofstream(copy + "/" + name, std::ios::binary) << std::string(name[0] == 'M' ? 7 : 0, 'x');
  }
  std::ofstream(copy + "/cf-b/wal-0.log", std::ios::binary) << std::string(4096, '\0');
  auto db = DB::open(opts_for(copy, unified()));
  ASSERT_TRUE(db) << db.error().display();
  EXPECT_EQ(db->stats().num_column_families, 0u);
  db->close();
  fs::remove_all(copy);
}

INSTANTIATE_TEST_SUITE_P(Layouts, LayoutTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Unified" : "PerFamily"; });

// ---------------------------------------------------------------------------------------------
// Open rules

TEST(DbOpen, ArgumentErrorsComeBeforeAnythingElse) {
  common::TempDir dir("db");
  struct Case {
    Options opts;
    std::string text;
  };
  Options empty;
  Options no_unified(dir.path());
  no_unified.migrate_to_unified = true;
  no_unified.read_only = true;
  Options ro(dir.path());
  ro.migrate_to_unified = true;
  ro.unified_memtable = true;
  ro.read_only = true;
  Options empty_migrate;
  empty_migrate.migrate_to_unified = true;
  for (const auto& c : std::vector<Case>{
           {empty, "invalid arguments: empty path"},
           {empty_migrate, "invalid arguments: empty path"},
           {no_unified, "invalid arguments: migrate_to_unified requires unified_memtable"},
           {ro, "invalid arguments: cannot migrate WAL layout in read-only mode"}}) {
    auto db = DB::open(c.opts);
    ASSERT_FALSE(db);
    EXPECT_EQ(db.error().display(), c.text);
  }
}

TEST(DbOpen, CreatesMissingDirectoriesAndWritesTheFirstManifestAtClose) {
  common::TempDir dir("db");
  const std::string path = dir.sub("x/y/z");
  auto db = DB::open(Options(path));
  ASSERT_TRUE(db) << db.error().display();
  EXPECT_TRUE(fs::is_directory(path));
  EXPECT_FALSE(fs::exists(path + "/MANIFEST"));
  EXPECT_EQ(db->stats().num_column_families, 0u);
  db->close();
  EXPECT_TRUE(fs::exists(path + "/MANIFEST"));
}

TEST(DbOpen, LockRules) {
  common::TempDir dir("db");
  Options rw(dir.path());
  Options ro(dir.path());
  ro.read_only = true;
  {
    auto first = DB::open(rw);
    ASSERT_TRUE(first);
    auto second = DB::open(rw);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().kind(), TulmError::Kind::Locked);
    EXPECT_EQ(
        second.error().display(),
        fmt::format("locked: database at {} is locked by another process or handle", dir.path()));
    auto reader = DB::open(ro);
    ASSERT_FALSE(reader);
    EXPECT_EQ(reader.error().kind(), TulmError::Kind::Locked);
    first->close();
    // Released at close.
    auto again = DB::open(rw);
    ASSERT_TRUE(again) << again.error().display();
  }
  auto r1 = DB::open(ro);
  auto r2 = DB::open(ro);
  ASSERT_TRUE(r1) << r1.error().display();
  ASSERT_TRUE(r2) << r2.error().display();
  auto writer = DB::open(rw);
  ASSERT_FALSE(writer);
  EXPECT_EQ(writer.error().kind(), TulmError::Kind::Locked);
}

TEST(DbOpen, FailedOpenLeavesNoLockBehind) {
  common::TempDir dir("db");
  {
    auto db = DB::open(Options(dir.path()));
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->create_column_families({{"a", {}}}));
  }
  auto wrong = DB::open(opts_for(dir.path(), true));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().display(),
            "invalid arguments: WAL layout mismatch: database is PerColumnFamily, requested "
            "Unified");
  auto right = DB::open(Options(dir.path()));
  ASSERT_TRUE(right) << right.error().display();
}

// Partitions keys by the bytes before their first '/'.
class SlashPartitions final : public PartitionFn {
 public:
  size_t boundary_len(std::string_view key) const override {
    const size_t s = key.find('/');
    return s == std::string_view::npos ? key.size() : s + 1;
  }
  std::optional<std::string> name_of(std::string_view key) const override {
    const size_t s = key.find('/');
    if (s == std::string_view::npos) return std::nullopt;
    return std::string(key.substr(0, s));
  }
  std::string name() const override { return "slash"; }
};

// An open that fails once the logs are open (here at a family whose partition function is not
// registered) takes back the log it started: opens that keep failing leave no trail of empty logs,
// and the logs that hold commits stay.
TEST_P(LayoutTest, FailedOpenLeavesNoNewLogBehind) {
  Options o = opts_for(dir_.path(), unified());
  o.partition_fns = {std::make_shared<SlashPartitions>()};
  {
    auto db = DB::open(o);
    ASSERT_TRUE(db) << db.error().display();
    ColumnFamilyConfig parted;
    parted.partition_scheme = PartitionScheme::derived(o.partition_fns[0]);
    std::vector<std::pair<std::string, ColumnFamilyConfig>> list;
    for (const char* name : {"a", "b", "c", "d"}) list.emplace_back(name, ColumnFamilyConfig{});
    list.emplace_back("parted", parted);
    auto cfs = db->create_column_families(list);
    ASSERT_TRUE(cfs) << cfs.error().display();
    for (const auto& cf : *cfs) {
      auto t = db->begin();
      ASSERT_TRUE(t.put(cf, "t/k", "v"));
      ASSERT_TRUE(t.commit());
    }
    // Left without a close: the commits are in the logs only.
    std::filesystem::copy(dir_.path(), dir_.path() + "-copy",
                          std::filesystem::copy_options::recursive);
    ASSERT_TRUE(db->close());
  }
  std::filesystem::remove_all(dir_.path());
  std::filesystem::rename(dir_.path() + "-copy", dir_.path());
  const auto logs = files_matching(dir_.path(), unified() ? "unified-wal-" : "wal-");
  ASSERT_FALSE(logs.empty());
  Options unregistered = o;
  unregistered.partition_fns.clear();
  for (int i = 0; i < 3; ++i) {
    auto failed = DB::open(unregistered);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind(), TulmError::Kind::InvalidArgs);
    EXPECT_EQ(files_matching(dir_.path(), unified() ? "unified-wal-" : "wal-"), logs) << i;
  }
  auto db = DB::open(o);
  ASSERT_TRUE(db) << db.error().display();
  for (const char* name : {"a", "b", "c", "d", "parted"}) {
    EXPECT_EQ(db->begin().get(db->get_column_family(name), "t/k").value_or("?"), "v") << name;
  }
}

TEST(DbOpen, UnifiedDatabaseRefusesThePerFamilyLayout) {
  common::TempDir dir("db");
  {
    auto db = DB::open(opts_for(dir.path(), true));
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->create_column_families({{"a", {}}}));
  }
  auto db = DB::open(Options(dir.path()));
  ASSERT_FALSE(db);
  EXPECT_EQ(db.error().display(),
            "invalid arguments: WAL layout mismatch: database is Unified, requested "
            "PerColumnFamily");
}

TEST(DbOpen, DatabaseWithoutFamiliesOpensInEitherLayout) {
  common::TempDir dir("db");
  { ASSERT_TRUE(DB::open(opts_for(dir.path(), true))); }
  { ASSERT_TRUE(DB::open(opts_for(dir.path(), false))); }
  auto m = opts_for(dir.path(), true);
  m.migrate_to_unified = true;
  ASSERT_TRUE(DB::open(m));
}

// A database at `path` whose family "a" holds k = v in one table, and its MANIFEST as stored.
std::optional<Manifest> one_key_database(const std::string& path) {
  {
    auto db = DB::open(Options(path));
    if (!db) return std::nullopt;
    auto cfs = db->create_column_families({{"a", {}}});
    if (!cfs) return std::nullopt;
    auto txn = db->begin();
    if (!txn.put((*cfs)[0], "k", "v") || !txn.commit()) return std::nullopt;
  }
  auto mf = Manifest::load(manifest_path(path));
  if (!mf || mf->cfs.size() != 1) return std::nullopt;
  return std::move(*mf);
}

void expect_damaged_manifest(const std::string& path) {
  auto db = DB::open(Options(path));
  ASSERT_FALSE(db);
  EXPECT_EQ(db.error().display(), "corruption: manifest: corrupt or invalid");
}

// The database of `one_key_database` opens and reads its key.
void expect_reads_the_key(const std::string& path) {
  auto db = DB::open(Options(path));
  ASSERT_TRUE(db) << db.error().display();
  EXPECT_EQ(db->begin().get(db->get_column_family("a"), "k").value_or("?"), "v");
}

TEST(DbOpen, DamagedManifestIsAClearErrorAtOpen) {
  common::TempDir dir("db");
  {
    auto db = DB::open(Options(dir.path()));
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->create_column_families({{"a", {}}}));
  }
  const std::string mf = dir.path() + "/MANIFEST";
  std::string bytes;
  {
    std::ifstream in(mf, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), {});
  }
  for (const std::string& damaged : {bytes.substr(0, bytes.size() - 1), bytes.substr(0, 5),
                                     std::string(bytes).replace(9, 1, "\x7f")}) {
    {
      std::ofstream out(mf, std::ios::binary | std::ios::trunc);
      out << damaged;
    }
    expect_damaged_manifest(dir.path());
  }
  // And nothing stays locked after the failed opens.
  {
    std::ofstream out(mf, std::ios::binary | std::ios::trunc);
    out << bytes;
  }
  EXPECT_TRUE(DB::open(Options(dir.path())));
}

// A table's level sizes the family's list of levels at open: a MANIFEST whose checksum holds but
// whose table names a level no merge can write (a level's size limit no longer fits 64 bits well
// above it) is refused, not taken as billions of empty levels.
TEST(DbOpen, ATableAtALevelNoMergeWritesIsRefusedAtOpen) {
  common::TempDir dir("db");
  auto mf = one_key_database(dir.path());
  ASSERT_TRUE(mf);
  ASSERT_FALSE(mf->cfs[0].ssts.empty());
  const SstMeta good = mf->cfs[0].ssts[0];
  for (uint32_t level : {uint32_t{0xFFFFFFFF}, kMaxLevel + 1}) {
    SCOPED_TRACE(level);
    mf->cfs[0].ssts[0].level = level;
    ASSERT_TRUE(mf->save(manifest_path(dir.path())));
    expect_damaged_manifest(dir.path());
  }
  // The deepest level a merge can write still opens, and reads its table.
  mf->cfs[0].ssts[0] = good;
  mf->cfs[0].ssts[0].level = kMaxLevel;
  ASSERT_TRUE(mf->save(manifest_path(dir.path())));
  expect_reads_the_key(dir.path());
}

// A family's name becomes the name of its directory. A MANIFEST whose checksum holds but whose
// family is named with a '/' (or a NUL) would place that family's logs, and the sweep of files
// no table records, in a directory outside the database: it is refused as damaged, and the files
// out there are left alone.
TEST(DbOpen, AFamilyNameThatLeavesTheDatabaseDirectoryIsRefusedAtOpen) {
  common::TempDir dir("db");
  const std::string path = dir.path() + "/db";
  const std::string outside = dir.path() + "/outside";
  auto mf = one_key_database(path);
  ASSERT_TRUE(mf);
  for (const std::string& name : {std::string("a/../../outside"), std::string("a\0b", 3)}) {
    SCOPED_TRACE(name);
    std::filesystem::remove_all(outside);
    std::filesystem::create_directories(outside);
    {
      std::ofstream out(outside + "/7.klog", std::ios::binary);
      out << "not a table of this database";
    }
    Manifest damaged = *mf;
    damaged.cfs[0].name = name;
    ASSERT_TRUE(damaged.save(manifest_path(path)));
    expect_damaged_manifest(path);
    std::vector<std::string> left;
    for (const auto& e : std::filesystem::directory_iterator(outside)) {
      left.push_back(e.path().filename().string());
    }
    EXPECT_EQ(left, std::vector<std::string>{"7.klog"});
  }
  ASSERT_TRUE(mf->save(manifest_path(path)));
  expect_reads_the_key(path);
}

// No two families share a name, and so a directory and logs. A MANIFEST whose checksum holds but
// which names one family twice is damaged: opened, one entry's tables would be dropped from the
// family without a word (and deleted as unrecorded at the next open).
TEST(DbOpen, AManifestNamingOneFamilyTwiceIsRefusedAtOpen) {
  common::TempDir dir("db");
  auto mf = one_key_database(dir.path());
  ASSERT_TRUE(mf);
  ASSERT_FALSE(mf->cfs[0].ssts.empty());
  Manifest twice = *mf;
  twice.cfs.push_back(CfManifest{"a", twice.cfs[0].config, {}});
  ASSERT_TRUE(twice.save(manifest_path(dir.path())));
  {
    expect_damaged_manifest(dir.path());
  }
  ASSERT_TRUE(mf->save(manifest_path(dir.path())));
  expect_reads_the_key(dir.path());
}

// Table numbers are the database's, not a family's: the caches know a table's blocks by its number
// alone. A MANIFEST whose checksum holds but which gives two tables one number (here two
// families' tables, each a file of its own directory) is damaged: opened, a read of the one table
// was answered with the other's cached block.
TEST(DbOpen, AManifestGivingTwoTablesOneNumberIsRefusedAtOpen) {
  common::TempDir dir("db");
  {
    auto db = DB::open(Options(dir.path()));
    ASSERT_TRUE(db);
    auto cfs = db->create_column_families({{"a", {}}, {"b", {}}});
    ASSERT_TRUE(cfs);
    for (size_t i = 0; i < 2; ++i) {
      auto txn = db->begin();
      ASSERT_TRUE(txn.put((*cfs)[i], "k", i == 0 ? "in a" : "in b"));
      ASSERT_TRUE(txn.commit());
    }
  }
  auto mf = Manifest::load(manifest_path(dir.path()));
  ASSERT_TRUE(mf);
  ASSERT_EQ(mf->cfs.size(), 2u);
  ASSERT_EQ(mf->cfs[0].ssts.size(), 1u);
  ASSERT_EQ(mf->cfs[1].ssts.size(), 1u);
  const uint64_t a_id = mf->cfs[0].ssts[0].id;
  const uint64_t b_id = mf->cfs[1].ssts[0].id;
  ASSERT_NE(a_id, b_id);
  const std::string b_dir = dir.path() + "/cf-" + mf->cfs[1].name;
  fs::rename(fmt::format("{}/{}.klog", b_dir, b_id), fmt::format("{}/{}.klog", b_dir, a_id));
  mf->cfs[1].ssts[0].id = a_id;
  ASSERT_TRUE(mf->save(manifest_path(dir.path())));
  expect_damaged_manifest(dir.path());
}

// The block cache keeps a table's value records under its number with the top bit set, apart
// from the blocks of every table, whose numbers never reach that bit. A MANIFEST whose checksum
// holds but which numbers a table with it is damaged: opened, that table's first block was
// answered with another table's cached value.
TEST(DbOpen, ATableNumberWithTheTopBitSetIsRefusedAtOpen) {
  common::TempDir dir("db");
  {
    auto db = DB::open(Options(dir.path()));
    ASSERT_TRUE(db);
    ColumnFamilyConfig c;
    c.value_log_threshold = 16;
    auto cfs = db->create_column_families({{"a", c}});
    ASSERT_TRUE(cfs);
    auto cf = (*cfs)[0];
    auto txn = db->begin();
    ASSERT_TRUE(txn.put(cf, "k", std::string(64, 'v')));
    ASSERT_TRUE(txn.commit());
    cf->rotate_memtable(true);
    testutil::wait_flushed(*db);
    auto second = db->begin();
    ASSERT_TRUE(second.put(cf, "m", "small"));
    ASSERT_TRUE(second.commit());
  }
  auto mf = Manifest::load(manifest_path(dir.path()));
  ASSERT_TRUE(mf);
  ASSERT_EQ(mf->cfs.size(), 1u);
  auto& ssts = mf->cfs[0].ssts;
  ASSERT_EQ(ssts.size(), 2u);
  SstMeta& with_values = ssts[0].vlog_bytes != 0 ? ssts[0] : ssts[1];
  SstMeta& other = ssts[0].vlog_bytes != 0 ? ssts[1] : ssts[0];
  ASSERT_NE(with_values.vlog_bytes, 0u);
  const uint64_t tagged = with_values.id | (uint64_t{1} << 63);
  const std::string cf_dir = dir.path() + "/cf-a";
  fs::rename(fmt::format("{}/{}.klog", cf_dir, other.id), fmt::format("{}/{}.klog", cf_dir, tagged));
  other.id = tagged;
  ASSERT_TRUE(mf->save(manifest_path(dir.path())));
  expect_damaged_manifest(dir.path());
}

// Settings at the edges of their ranges, as a creating caller may give them or as a damaged
// MANIFEST may hold them: the family must open, take writes that rotate, flush and compact, and
// read every key back after a reopen, without a crash, an endless loop or an outsized allocation.
TEST(DbOpen, FamilySettingsAtTheirEdgesOpenWriteAndReadBack) {
  constexpr uint64_t kMax = ~uint64_t{0};
  const auto with = [](auto set) {
    ColumnFamilyConfig c;
    set(c);
    return c;
  };
  const struct {
    const char* name;
    ColumnFamilyConfig config;
  } cases[] = {
      {"zero write buffer", with([](auto& c) { c.write_buffer_size = 0; })},
      {"write buffer 2^63", with([](auto& c) { c.write_buffer_size = uint64_t{1} << 63; })},
      {"largest write buffer", with([](auto& c) { c.write_buffer_size = kMax; })},
      {"multiplier 0", with([](auto& c) {
         c.write_buffer_size = 1;
         c.level_size_multiplier = 0;
       })},
      {"multiplier 1", with([](auto& c) {
         c.write_buffer_size = 1;
         c.level_size_multiplier = 1;
       })},
      {"largest multiplier", with([](auto& c) {
         c.write_buffer_size = 1;
         c.level_size_multiplier = kMax;
       })},
      {"no immutable memtable, no level-0 trigger", with([](auto& c) {
         c.write_buffer_size = 1;
         c.max_immutable_memtables = 0;
         c.l0_compaction_trigger = 0;
       })},
      {"filter rate 0", with([](auto& c) { c.filter_fp_rate = 0; })},
      {"filter rate 1e-300", with([](auto& c) { c.filter_fp_rate = 1e-300; })},
      {"filter rate NaN", with([](auto& c) { c.filter_fp_rate = std::nan(""); })},
      {"interval sync every 0", with([](auto& c) {
         c.sync_mode = SyncMode::Interval;
         c.sync_interval = {};
       })},
      {"interval sync the longest", with([](auto& c) {
         c.sync_mode = SyncMode::Interval;
         c.sync_interval = Duration::from_micros(kMax);
       })},
      {"fifo keeping tables for the longest age", with([](auto& c) {
         c.write_buffer_size = 1;
         c.compaction_style = CompactionStyle::Fifo;
         c.fifo_max_age = Duration::from_micros(kMax);
       })},
      {"every value in the value log", with([](auto& c) { c.value_log_threshold = 0; })},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    common::TempDir dir("db");
    Options o(dir.path());
    o.flush_threads = 1;
    {
      auto db = DB::open(o);
      ASSERT_TRUE(db);
      ASSERT_TRUE(db->create_column_families({{"a", c.config}}));
      for (int i = 0; i < 40; ++i) {
        auto txn = db->begin();
        ASSERT_TRUE(txn.put(db->get_column_family("a"), fmt::format("k{:03}", i), "v"));
        ASSERT_TRUE(txn.commit());
      }
      ASSERT_TRUE(db->close());
    }
    auto db = DB::open(o);
    ASSERT_TRUE(db) << db.error().display();
    const auto got = db->column_family_config("a");
    ASSERT_TRUE(got);
    EXPECT_EQ(got->encode(), c.config.encode());
    auto txn = db->begin();
    for (int i = 0; i < 40; ++i) {
      EXPECT_EQ(txn.get(db->get_column_family("a"), fmt::format("k{:03}", i)).value_or("?"), "v");
    }
  }
}

// A stored configuration whose lists announce more entries than its bytes hold opens with the
// entries that are there: nothing is sized from a count before its entries are read.
TEST(DbOpen, StoredListCountsBeyondTheirBytesOpenWithTheEntriesThere) {
  const std::string base = ColumnFamilyConfig{}.encode();
  const auto overflow = [&](std::initializer_list<uint64_t> counts, std::string_view entries) {
    std::string b = base + "TULMOVF1";
    for (uint64_t n : counts) common::put_varint64(b, n);
    return b + std::string(entries);
  };
  const struct {
    const char* name;
    std::string stored;
    size_t level_codecs;
    size_t partition_rules;
  } cases[] = {
      {"2^63 level codecs, two there", overflow({uint64_t{1} << 63}, "\x01\x02"), 2, 0},
      {"2^64-1 level codecs, none there", overflow({~uint64_t{0}}, ""), 0, 0},
      {"2^64-1 partition rules, one there",
       overflow({0, 0, ~uint64_t{0}}, std::string("\x02p/\x02pp", 6)), 0, 1},
      {"a count byte of 255 with no entries", base.substr(0, base.size() - 3) + "\xff", 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    common::TempDir dir("db");
    {
      auto db = DB::open(Options(dir.path()));
      ASSERT_TRUE(db);
      auto cfs = db->create_column_families({{"a", {}}});
      ASSERT_TRUE(cfs);
      auto txn = db->begin();
      ASSERT_TRUE(txn.put((*cfs)[0], "k", "v"));
      ASSERT_TRUE(txn.commit());
    }
    auto mf = Manifest::load(manifest_path(dir.path()));
    ASSERT_TRUE(mf);
    ASSERT_EQ(mf->cfs.size(), 1u);
    mf->cfs[0].config = c.stored;
    ASSERT_TRUE(mf->save(manifest_path(dir.path())));

    auto db = DB::open(Options(dir.path()));
    ASSERT_TRUE(db) << db.error().display();
    const auto got = db->column_family_config("a");
    ASSERT_TRUE(got);
    EXPECT_EQ(got->level_codecs.size(), c.level_codecs);
    EXPECT_EQ(got->partition_rules.size(), c.partition_rules);
    EXPECT_EQ(db->begin().get(db->get_column_family("a"), "k").value_or("?"), "v");
  }
}

TEST(DbOpen, CorruptTableFailsAtItsFirstReadNotAtOpen) {
  common::TempDir dir("db");
  {
    auto db = DB::open(Options(dir.path()));
    ASSERT_TRUE(db);
    auto cfs = db->create_column_families({{"a", {}}});
    auto txn = db->begin();
    ASSERT_TRUE(txn.put((*cfs)[0], "k", "v"));
    ASSERT_TRUE(txn.commit());
  }
  auto tables = files_matching(dir.path() + "/cf-a", "");
  std::string klog;
  for (const auto& t : tables) {
    if (t.ends_with(".klog")) klog = t;
  }
  ASSERT_FALSE(klog.empty());
  {
    std::fstream f(klog, std::ios::binary | std::ios::in | std::ios::out);
    f.seekp(-10, std::ios::end);
    f.write("\xde\xad\xbe\xef\xde\xad\xbe\xef", 8);
  }
  auto db = DB::open(Options(dir.path()));
  ASSERT_TRUE(db) << db.error().display();
  auto txn = db->begin();
  auto v = txn.get(db->get_column_family("a"), "k");
  ASSERT_FALSE(v);
  EXPECT_NE(v.error().kind(), TulmError::Kind::NotFound);
  auto it = txn.new_iterator(db->get_column_family("a"));
  it.seek_to_first();
  EXPECT_FALSE(it.valid());
  EXPECT_FALSE(it.status());
}

// ---------------------------------------------------------------------------------------------
// Column-family creation

TEST(DbCreate, Validation) {
  common::TempDir dir("db");
  auto db = DB::open(Options(dir.path()));
  ASSERT_TRUE(db);
  ColumnFamilyConfig bad_cmp;
  bad_cmp.comparator = "nope";
  ColumnFamilyConfig dup;
  dup.partition_rules = {{"p", "one"}, {"p", "two"}};
  struct Case {
    std::vector<std::pair<std::string, ColumnFamilyConfig>> list;
    TulmError::Kind kind;
    std::string text;
  };
  for (const auto& c : std::vector<Case>{
           {{{"", {}}}, TulmError::Kind::InvalidArgs, "invalid column family name"},
           {{{std::string(129, 'n'), {}}},
            TulmError::Kind::InvalidArgs,
            "invalid column family name"},
           {{{"x", bad_cmp}}, TulmError::Kind::InvalidArgs, "unknown comparator nope"},
           {{{"x", dup}},
            TulmError::Kind::InvalidArgs,
            R"(duplicate partition prefix "p" (rules "one" and "two"))"},
           {{{"x", {}}, {"x", {}}}, TulmError::Kind::Exists, "x"},
       }) {
    auto r = db->create_column_families(c.list);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), c.kind);
    EXPECT_EQ(r.error().text(), c.text);
  }
  EXPECT_EQ(db->stats().num_column_families, 0u);
  ASSERT_TRUE(db->create_column_families({{std::string(128, 'n'), {}}}));
  auto again = db->create_column_families({{"y", {}}, {std::string(128, 'n'), {}}});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind(), TulmError::Kind::Exists);
  EXPECT_FALSE(db->get_column_family("y"));
  auto none = db->create_column_families({});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  auto missing = db->column_family_config("nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), TulmError::Kind::NotFound);
}

// A family's name becomes the name of its directory: one with a '/' would put its tables and logs
// elsewhere, up to outside the database, and one with a NUL byte would have every path of the
// family cut short at its directory (at the directory of the family named by the bytes before it,
// even), where no table or log can be written. Every other UTF-8 string of the allowed length is a
// name like any other.
TEST(DbCreate, NamesThatWouldLeaveTheirDirectoryAreRefused) {
  common::TempDir dir("db");
  const std::string path = dir.path() + "/db";
  auto db = DB::open(Options(path));
  ASSERT_TRUE(db);
  for (const std::string& name :
       std::vector<std::string>{"a/b", "/abs", "x/../../outside", "trailing/",
                                std::string("a\0b", 3), std::string(1, '\0')}) {
    auto r = db->create_column_families({{name, {}}});
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error().kind(), TulmError::Kind::InvalidArgs);
    EXPECT_EQ(r.error().text(), "invalid column family name");
  }
  EXPECT_FALSE(fs::exists(dir.path() + "/outside"));
  EXPECT_EQ(db->stats().num_column_families, 0u);
  const std::vector<std::string> fine = {"a", ".", "..", "a.b", "a\\b", "\xc3\xa9t\xc3\xa9", "a b"};
  for (const auto& name : fine) {
    auto made = db->create_column_families({{name, {}}});
    ASSERT_TRUE(made) << name << ": " << made.error().display();
    auto t = db->begin();
    ASSERT_TRUE(t.put((*made)[0], "k", name));
    ASSERT_TRUE(t.commit());
  }
  ASSERT_TRUE(db->close());
  for (const auto& e : fs::directory_iterator(dir.path())) {
    EXPECT_EQ(e.path().filename(), "db") << "written outside the database: " << e.path();
  }
  auto again = DB::open(Options(path));
  ASSERT_TRUE(again) << again.error().display();
  for (const auto& name : fine) {
    auto cf = again->get_column_family(name);
    ASSERT_TRUE(cf) << name;
    EXPECT_EQ(again->begin().get(cf, "k").value_or("?"), name);
  }
}

// The MANIFEST records a family's name, and the partition and tier of a bottom table, as UTF-8
// text and takes any other bytes there for damage: a family whose name, or a rule whose partition
// or tier name, is not UTF-8 would leave a database that no later open accepts.
TEST(DbCreate, NamesThatAreNotUtf8AreRefused) {
  common::TempDir dir("db");
  const std::string path = dir.path() + "/db";
  const std::vector<std::string> bad = {"\xff",         "a\xc3",           "\xc0\x80",
                                        "\xed\xa0\x80", "\xf4\x90\x80\x80", "\x80"};
  {
    auto db = DB::open(Options(path));
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->create_column_families({{"kept", {}}}));
    for (const std::string& name : bad) {
      auto r = db->create_column_families({{name, {}}});
      ASSERT_FALSE(r) << common::utf8_lossy(name);
      EXPECT_EQ(r.error().kind(), TulmError::Kind::InvalidArgs);
      EXPECT_EQ(r.error().text(), "invalid column family name");
    }
    for (const std::string& name : bad) {
      ColumnFamilyConfig c;
      c.partition_rules = {{"a", name}};
      auto r = db->create_column_families({{"parted", c}});
      ASSERT_FALSE(r) << common::utf8_lossy(name);
      EXPECT_EQ(r.error().kind(), TulmError::Kind::InvalidArgs);
      EXPECT_EQ(r.error().text(), fmt::format("partition name {} is not UTF-8",
                                              common::debug_quote(common::utf8_lossy(name))));
      c.partition_rules.clear();
      c.tier_rules = {{"a", name, Duration::from_secs(60)}};
      r = db->create_column_families({{"tiered", c}});
      ASSERT_FALSE(r) << common::utf8_lossy(name);
      EXPECT_EQ(r.error().kind(), TulmError::Kind::InvalidArgs);
      EXPECT_EQ(r.error().text(), fmt::format("tier name {} is not UTF-8",
                                              common::debug_quote(common::utf8_lossy(name))));
    }
    ASSERT_TRUE(db->close());
  }
  auto db = DB::open(Options(path));
  ASSERT_TRUE(db) << db.error().display();
  EXPECT_TRUE(db->get_column_family("kept"));
}

TEST(DbCreate, FailedCreationLeavesNoFamilyBehind) {
  common::TempDir dir("db");
  auto db = DB::open(Options(dir.path()));
  ASSERT_TRUE(db);
  // A plain file where the second family's directory must go makes its creation fail.
  { std::ofstream(dir.path() + "/cf-b") << "in the way"; }
  auto r = db->create_column_families({{"a", {}}, {"b", {}}});
  ASSERT_FALSE(r);
  EXPECT_FALSE(db->get_column_family("a"));
  EXPECT_FALSE(db->get_column_family("b"));
  db->close();
  auto reopened = DB::open(Options(dir.path()));
  ASSERT_TRUE(reopened);
  EXPECT_EQ(reopened->stats().num_column_families, 0u);
  // The name is free for a later attempt.
  fs::remove(dir.path() + "/cf-b");
  EXPECT_TRUE(reopened->create_column_families({{"a", {}}, {"b", {}}}));
}

TEST(DbCreate, ReadOnlyRefusesEvenAnEmptyList) {
  common::TempDir dir("db");
  { ASSERT_TRUE(DB::open(Options(dir.path()))); }
  Options ro(dir.path());
  ro.read_only = true;
  auto db = DB::open(ro);
  ASSERT_TRUE(db);
  auto r = db->create_column_families({});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "read-only: database is read-only");
}

TEST(DbCreate, ConfigurationIsPersistedAndKept) {
  common::TempDir dir("db");
  ColumnFamilyConfig cfg;
  cfg.comparator = "reverse";
  cfg.write_buffer_size = 12345;
  cfg.partition_rules = {{"p/", "pp"}};
  {
    auto db = DB::open(Options(dir.path()));
    ASSERT_TRUE(db->create_column_families({{"a", cfg}}));
  }
  auto db = DB::open(Options(dir.path()));
  auto got = db->column_family_config("a");
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, cfg);
}

// A unified flush writes each family's part of the shared memtable as that family's level-0
// table: a bytewise family straight from the memtable, a family of another order from a sorted
// copy. After close (which flushes) and reopen every version must be read back from the tables in
// each family's own order, deletions included, and nothing of one family may show in the other.
TEST(DbUnified, FlushWritesEachFamilyInItsOwnOrder) {
  common::TempDir dir("db");
  Options o(dir.path());
  o.unified_memtable = true;
  ColumnFamilyConfig rev;
  rev.comparator = "reverse";
  std::map<std::string, std::string> want_fwd, want_rev;
  {
    auto db = DB::open(o);
    ASSERT_TRUE(db) << db.error().display();
    auto cfs = db->create_column_families({{"fwd", {}}, {"rev", rev}, {"empty", {}}});
    ASSERT_TRUE(cfs) << cfs.error().display();
    for (int round = 0; round < 3; ++round) {
      auto txn = db->begin();
      for (int i = 0; i < 200; ++i) {
        const std::string k = fmt::format("k{:03}", (i * 37 + round) % 150);
        const std::string v = fmt::format("{}-{}", round, i);
        if (i % 11 == 0 && round > 0) {
          ASSERT_TRUE(txn.del((*cfs)[0], k));
          ASSERT_TRUE(txn.del((*cfs)[1], k));
          want_fwd.erase(k);
          want_rev.erase(k);
        } else {
          ASSERT_TRUE(txn.put((*cfs)[0], k, "f" + v));
          ASSERT_TRUE(txn.put((*cfs)[1], k, "r" + v));
          want_fwd[k] = "f" + v;
          want_rev[k] = "r" + v;
        }
      }
      ASSERT_TRUE(txn.commit());
    }
    ASSERT_TRUE(db->close());
  }
  auto db = DB::open(o);
  ASSERT_TRUE(db) << db.error().display();
  auto fwd = db->get_column_family("fwd");
  auto back = db->get_column_family("rev");
  ASSERT_TRUE(fwd && back);
  EXPECT_GE(fwd->l0_len(), 1u);
  EXPECT_GE(back->l0_len(), 1u);
  EXPECT_EQ(db->get_column_family("empty")->l0_len(), 0u);
  auto scan = [&](const ColumnFamilyRef& cf) {
    std::vector<std::pair<std::string, std::string>> got;
    auto txn = db->begin();
    auto it = txn.new_iterator(cf);
    for (it.seek_to_first(); it.valid(); it.next()) {
      got.emplace_back(std::string(it.key()), std::string(it.value()));
    }
    return got;
  };
  const std::vector<std::pair<std::string, std::string>> fwd_order(want_fwd.begin(),
                                                                   want_fwd.end());
  const std::vector<std::pair<std::string, std::string>> rev_order(want_rev.rbegin(),
                                                                   want_rev.rend());
  EXPECT_EQ(scan(fwd), fwd_order);
  EXPECT_EQ(scan(back), rev_order);
}

// ---------------------------------------------------------------------------------------------
// Sequence bookkeeping

TEST(DbSequence, PublishedRangesBecomeVisibleInOrder) {
  DbInner db;
  db.raise_seq(2);  // next expected start 3
  EXPECT_EQ(db.visible_seq.load(), 2u);
  db.publish_range(5, 7);
  EXPECT_EQ(db.visible_seq.load(), 2u);
  db.publish_range(3, 5);
  EXPECT_EQ(db.visible_seq.load(), 6u);
}

TEST(DbSequence, SnapshotRegistryCountsReferences) {
  DbInner db;
  db.visible_seq.store(40);
  EXPECT_EQ(db.oldest_snapshot(), 40u);
  db.acquire_snapshot(9);
  db.acquire_snapshot(9);
  db.acquire_snapshot(12);
  db.release_snapshot(9);
  EXPECT_EQ(db.oldest_snapshot(), 9u);
  db.release_snapshot(9);
  EXPECT_EQ(db.oldest_snapshot(), 12u);
  db.release_snapshot(777);  // not registered: nothing happens
  db.release_snapshot(12);
  EXPECT_EQ(db.oldest_snapshot(), 40u);
}

TEST(DbSequence, NumbersContinueAboveEverySequenceOnDisk) {
  common::TempDir dir("db");
  uint64_t last = 0;
  {
    auto db = DB::open(Options(dir.path()));
    auto cfs = db->create_column_families({{"a", {}}});
    for (int i = 0; i < 5; ++i) {
      auto txn = db->begin();
      ASSERT_TRUE(txn.put((*cfs)[0], fmt::format("k{}", i), "v"));
      ASSERT_TRUE(txn.commit());
    }
    last = db->inner()->visible_seq.load();
    db->close();
  }
  // A MANIFEST whose recorded last sequence lags behind its tables (as one written while a
  // commit was still unpublished would): the tables' own maximum still counts.
  auto mf = Manifest::load(manifest_path(dir.path()));
  ASSERT_TRUE(mf);
  ASSERT_FALSE(mf->cfs[0].ssts.empty());
  mf->last_seq = 1;
  ASSERT_TRUE(mf->save(manifest_path(dir.path())));
  auto db = DB::open(Options(dir.path()));
  ASSERT_TRUE(db);
  EXPECT_GT(db->inner()->next_seq.load(), last);
  EXPECT_GE(db->inner()->visible_seq.load(), last);
}

// A MANIFEST whose file counter lags behind a table it records (as one saved while a compaction
// was installing its output could): the reopened database must not write a new table over it.
TEST(DbFileNumbers, ATableRecordedAboveTheCounterIsNeverOverwritten) {
  common::TempDir dir("db");
  {
    auto db = DB::open(Options(dir.path()));
    auto cfs = db->create_column_families({{"a", {}}});
    auto txn = db->begin();
    ASSERT_TRUE(txn.put((*cfs)[0], "recorded", "kept"));
    ASSERT_TRUE(txn.commit());
    db->close();
  }
  auto mf = Manifest::load(manifest_path(dir.path()));
  ASSERT_TRUE(mf);
  ASSERT_EQ(mf->cfs[0].ssts.size(), 1u);
  const uint64_t recorded = mf->cfs[0].ssts[0].id;
  mf->next_file = recorded;
  ASSERT_TRUE(mf->save(manifest_path(dir.path())));
  {
    auto db = DB::open(Options(dir.path()));
    ASSERT_TRUE(db);
    EXPECT_GT(db->inner()->next_file.load(), recorded);
    const auto cf = db->get_column_family("a");
    auto txn = db->begin();
    ASSERT_TRUE(txn.put(cf, "later", "v"));
    ASSERT_TRUE(txn.commit());
    db->close();
  }
  auto db = DB::open(Options(dir.path()));
  ASSERT_TRUE(db);
  auto txn = db->begin();
  const auto cf = db->get_column_family("a");
  for (const auto& [key, value] : {std::pair{"recorded", "kept"}, std::pair{"later", "v"}}) {
    auto got = txn.get(cf, key);
    ASSERT_TRUE(got) << key << ": " << got.error().display();
    EXPECT_EQ(*got, value);
  }
}

TEST_P(LayoutTest, ReadOnlyDatabase) {
  {
    auto db = DB::open(opts_for(dir_.path(), unified()));
    auto cf = (*db->create_column_families({{"a", {}}}))[0];
    auto t = db->begin();
    ASSERT_TRUE(t.put(cf, "k", "v"));
    ASSERT_TRUE(t.commit());
    // Left in the log only.
    fs::copy(dir_.path(), dir_.path() + "-ro", fs::copy_options::recursive);
  }
  const std::string ro_path = dir_.path() + "-ro";
  auto listing = [&] {
    std::vector<std::string> names;
    for (const auto& e : fs::recursive_directory_iterator(ro_path)) names.push_back(e.path());
    std::sort(names.begin(), names.end());
    return names;
  };
  const auto before = listing();
  {
    Options o = opts_for(ro_path, unified());
    o.read_only = true;
    auto db = DB::open(o);
    ASSERT_TRUE(db) << db.error().display();
    auto cf = db->get_column_family("a");
    auto t = db->begin();
    EXPECT_EQ(t.get(cf, "k").value_or("?"), "v");
    auto w = db->begin();
    ASSERT_TRUE(w.put(cf, "k2", "v2"));
    auto r = w.commit();
    if (unified()) {
      // The unified layout keeps a read-only database's commits in memory.
      ASSERT_TRUE(r) << r.error().display();
      EXPECT_EQ(db->begin().get(cf, "k2").value_or("?"), "v2");
      // Those commits never reach a disk: asking for them to be made durable cannot succeed.
      auto synced = db->sync_wal();
      ASSERT_FALSE(synced);
      EXPECT_EQ(synced.error().display(), "read-only: database is read-only");
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().display(), "read-only: wal unavailable");
    }
    db->close();
  }
  // Nothing was written: no log, no table, no MANIFEST change.
  EXPECT_EQ(listing(), before);
  fs::remove_all(ro_path);
}

TEST(DbWorkers, UnifiedFlushDropsEntriesOfUnknownFamilies) {
  common::TempDir dir("db");
  auto db = DB::open(opts_for(dir.path(), true));
  ASSERT_TRUE(db);
  auto cf = (*db->create_column_families({{"a", {}}}))[0];
  auto imm = std::make_shared<UnifiedImm>();
  imm->memtable = Memtable::make(std::make_shared<Bytewise>());
  imm->memtable->put(composite_key(cf->id(), "k"), "v", 1, 0, false, false);
  imm->memtable->put(composite_key(cf->id() + 1, "k"), "stray", 2, 0, false, false);
  imm->memtable->put("short", "x", 3, 0, false, false);
  db->inner()->pending_flushes->fetch_add(1);
  run_flush_job(*db->inner(), FlushJob{nullptr, nullptr, imm});
  EXPECT_EQ(db->inner()->pending_flushes->load(), 0u);
  EXPECT_EQ(cf->l0_len(), 1u);
  EXPECT_EQ(db->stats().total_sstables, 1u);
  EXPECT_EQ(cf->get("k", ~0ull).value_or("?"), "v");
  EXPECT_TRUE(db->inner()->poison->check());
}

// A database of one family "a" in `dir` that merges nothing at its quiet moments, so that a
// flushed table stays as the flush wrote it.
void open_unsettled(const common::TempDir& dir, std::optional<DB>& db, ColumnFamilyRef& cf) {
  Options o(dir.path());
  o.settle_delay = Duration{};
  auto opened = DB::open(o);
  ASSERT_TRUE(opened);
  db.emplace(std::move(*opened));
  auto cfs = db->create_column_families({{"a", {}}});
  ASSERT_TRUE(cfs);
  cf = (*cfs)[0];
}

// A flush writes of each key the versions some reader may still see: those above the oldest
// snapshot and the newest at or below it, a tombstone included, and no older one.
TEST(DbWorkers, FlushLeavesOutVersionsNoReaderSees) {
  struct Case {
    const char* name;
    std::vector<std::optional<std::string>> writes;  // oldest first; empty: a deletion
    int snapshot_after = -1;                         // a snapshot held after this many writes
    uint64_t entries = 0;
    uint64_t tombstones = 0;
  };
  const std::vector<Case> cases = {
      {"three puts, no snapshot", {"v1", "v2", "v3"}, -1, 1, 0},
      {"a snapshot between the second and third", {"v1", "v2", "v3"}, 2, 2, 0},
      {"a snapshot before any of them", {"v1", "v2", "v3"}, 0, 3, 0},
      {"puts then a deletion", {"v1", "v2", std::nullopt}, -1, 1, 1},
      {"a deletion then a put", {"v1", std::nullopt, "v3"}, -1, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    common::TempDir dir("db");
    std::optional<DB> db;
    ColumnFamilyRef cf;
    ASSERT_NO_FATAL_FAILURE(open_unsettled(dir, db, cf));
    std::optional<uint64_t> held;
    std::optional<std::string> seen_then;
    for (size_t i = 0; i <= c.writes.size(); ++i) {
      if (static_cast<int>(i) == c.snapshot_after) {
        held = db->inner()->visible_seq.load();
        db->inner()->acquire_snapshot(*held);
        if (i > 0) seen_then = c.writes[i - 1];
      }
      if (i == c.writes.size()) break;
      auto txn = db->begin();
      ASSERT_TRUE(c.writes[i] ? txn.put(cf, "k", *c.writes[i]) : txn.del(cf, "k"));
      ASSERT_TRUE(txn.commit());
    }
    cf->rotate_memtable(true);
    testutil::wait_flushed(*db);
    const auto tables = cf->snapshot_ssts();
    ASSERT_EQ(tables.size(), 1u);
    EXPECT_EQ(tables[0].entries, c.entries);
    EXPECT_EQ(tables[0].tombstones, c.tombstones);
    const auto& last = c.writes.back();
    EXPECT_EQ(cf->get("k", ~0ull).value_or("absent"), last.value_or("absent"));
    if (held) {
      EXPECT_EQ(cf->get("k", *held).value_or("absent"), seen_then.value_or("absent"));
      db->inner()->release_snapshot(*held);
    }
    db->close();
  }
}

// A read-committed read takes its sequence, then loads its sources, with no snapshot registered.
// A flush in between leaves out the version only that sequence needed (the newer one is in the
// same memtable), as a merge would: the read moves up past it and still finds every key.
TEST(DbWorkers, AReadCommittedSequenceTakenBeforeAFlushStillFindsEveryKey) {
  common::TempDir dir("db");
  std::optional<DB> db;
  ColumnFamilyRef cf;
  ASSERT_NO_FATAL_FAILURE(open_unsettled(dir, db, cf));
  auto write = [&](std::string_view k, std::optional<std::string_view> v) {
    auto txn = db->begin();
    ASSERT_TRUE(v ? txn.put(cf, k, *v) : txn.del(cf, k));
    ASSERT_TRUE(txn.commit());
  };
  write("k", "v1");
  write("o", "o1");
  write("u", "u1");
  const uint64_t stale = db->inner()->visible_seq.load();
  write("k", "v2");
  write("o", std::nullopt);
  cf->rotate_memtable(true);
  testutil::wait_flushed(*db);
  ASSERT_EQ(cf->snapshot_ssts().size(), 1u);
  ASSERT_EQ(cf->snapshot_ssts()[0].entries, 3u);  // v1 and o1 left out

  testutil::expect_committed_reads(*cf, stale, {{"k", "v2"}, {"u", "u1"}}, {"o"});
  db->close();
}

TEST(DbWorkers, FlushThreadCount) {
  auto count = [] {
    size_t n = 0;
    for (const auto& t : common::named_threads()) n += t.name == "tulm-flush";
    return n;
  };
  common::TempDir dir("db");
  const size_t base = count();
  for (uint64_t threads : {0, 3}) {
    Options o(dir.path());
    o.flush_threads = threads;
    auto db = DB::open(o);
    ASSERT_TRUE(db);
    // A new thread registers its name once it runs.
    const size_t want = base + std::max<uint64_t>(threads, 1);
    for (int i = 0; i < 2000 && count() < want; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(count(), want);
    db->close();
    EXPECT_EQ(count(), base);
  }
  Options ro(dir.path());
  ro.read_only = true;
  auto db = DB::open(ro);
  EXPECT_EQ(count(), base);
}

TEST(DbClose, CloseTwiceAndDropAfterClose) {
  common::TempDir dir("db");
  auto db = DB::open(Options(dir.path()));
  ASSERT_TRUE(db);
  EXPECT_TRUE(db->close());
  EXPECT_TRUE(db->close());
}

TEST(DbOpen, SweepDeletesTableCopiesInTheWrongTier) {
  common::TempDir dir("db");
  Options o(dir.sub("main"));
  o.tiers.push_back(TierDef{"cold", dir.sub("cold"), nullptr, false});
  uint64_t id = 0;
  {
    auto db = DB::open(o);
    ASSERT_TRUE(db) << db.error().display();
    auto cf = (*db->create_column_families({{"a", {}}}))[0];
    auto t = db->begin();
    ASSERT_TRUE(t.put(cf, "k", "v"));
    ASSERT_TRUE(t.commit());
    db->close();
    auto ssts = cf->snapshot_ssts();
    ASSERT_EQ(ssts.size(), 1u);
    id = ssts[0].id;
  }
  const std::string cold = dir.sub("cold") + "/cf-a";
  fs::create_directories(cold);
  const std::vector<std::string> names = {
      std::to_string(id) + ".klog", std::to_string(id) + ".vlog",
      std::to_string(id + 100) + ".klog", ".klog", "x" + std::to_string(id) + ".klog"};
  for (const auto& n : names) std::ofstream(cold + "/" + n) << "copy";
  auto db = DB::open(o);
  ASSERT_TRUE(db);
  EXPECT_FALSE(fs::exists(cold + "/" + names[0]));
  EXPECT_FALSE(fs::exists(cold + "/" + names[1]));
  // A number no table records is an orphan wherever it lies.
  EXPECT_FALSE(fs::exists(cold + "/" + names[2]));
  for (size_t i = 3; i < names.size(); ++i)
    EXPECT_TRUE(fs::exists(cold + "/" + names[i])) << names[i];
  // The recorded copy in the default tier stays and serves reads.
  auto t = db->begin();
  EXPECT_EQ(t.get(db->get_column_family("a"), "k").value_or("?"), "v");
}

// ---------------------------------------------------------------------------------------------
// Migration to the unified layout

TEST(DbMigrate, PerFamilyDatabaseMovesToTheUnifiedLayoutAtOpen) {
  common::TempDir dir("db");
  {
    auto db = DB::open(Options(dir.path()));
    auto cfs = db->create_column_families({{"a", {}}, {"b", {}}});
    for (const auto& cf : *cfs) {
      auto txn = db->begin();
      ASSERT_TRUE(txn.put(cf, "k", cf->name()));
      ASSERT_TRUE(txn.commit());
    }
    // Unflushed: the data is only in the per-family logs when the database goes away.
    fs::copy(dir.path(), dir.path() + "/../migrate-src", fs::copy_options::recursive);
  }
  const std::string src = fs::canonical(dir.path() + "/../migrate-src").string();
  Options o(src);
  o.unified_memtable = true;
  o.migrate_to_unified = true;
  {
    auto db = DB::open(o);
    ASSERT_TRUE(db) << db.error().display();
    EXPECT_EQ(db->inner()->layout(), WalLayout::Unified);
    EXPECT_TRUE(files_matching(src, "wal-").empty());
    auto a = db->get_column_family("a");
    auto b = db->get_column_family("b");
    auto txn = db->begin();
    EXPECT_EQ(txn.get(a, "k").value_or("?"), "a");
    EXPECT_EQ(txn.get(b, "k").value_or("?"), "b");
    // A commit across both families now works and lands in one unified log frame.
    auto w = db->begin();
    ASSERT_TRUE(w.put(a, "x", "1"));
    ASSERT_TRUE(w.put(b, "x", "2"));
    ASSERT_TRUE(w.commit());
  }
  Options plain(src);
  auto wrong = DB::open(plain);
  ASSERT_FALSE(wrong);
  Options unified(src);
  unified.unified_memtable = true;
  auto db = DB::open(unified);
  ASSERT_TRUE(db) << db.error().display();
  auto txn = db->begin();
  EXPECT_EQ(txn.get(db->get_column_family("b"), "x").value_or("?"), "2");
  db->close();
  fs::remove_all(src);
}

}  // namespace
}  // namespace kelvarin::tulmdb
