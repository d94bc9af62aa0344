#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <ostream>
#include <random>
#include <set>
#include <thread>

#include "common/temp_dir.h"
#include "tulmdb/compaction/pick.h"
#include "tulmdb/compaction/runner.h"
#include "tulmdb/db/db.h"
#include "tulmdb/db/db_inner.h"
#include "tulmdb/db/txn.h"
#include "tulmdb/memtable/memtable.h"
#include "tulmdb/testutil/committed_reads.h"
#include "tulmdb/unified/unified_store.h"

namespace kelvarin::tulmdb {
namespace {

namespace fs = std::filesystem;
using Model = std::map<std::string, std::string>;

void wait_for_flushes(const DB& db) {
  while (db.inner()->pending_flushes->load() != 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// The real file system, except that the first table file opened for writing after `hold()`
// blocks until `release()`: a flush held in the middle while others go on.
class HoldingFileOps final : public ForwardingFileOps {
 public:
  void hold() {
    std::lock_guard l(mu_);
    armed_ = true;
  }
  // Waits until a table write is held.
  void wait_held() {
    std::unique_lock l(mu_);
    cv_.wait(l, [&] { return held_; });
  }
  void release() {
    std::lock_guard l(mu_);
    released_ = true;
    cv_.notify_all();
  }

  Result<std::unique_ptr<WritableFile>> open_write(const std::string& p, WriteMode m) override {
    if (p.ends_with(".klog")) {
      std::unique_lock l(mu_);
      if (armed_) {
        armed_ = false;
        held_ = true;
        cv_.notify_all();
        cv_.wait(l, [&] { return released_; });
      }
    }
    return base()->open_write(p, m);
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool armed_ = false;
  bool held_ = false;
  bool released_ = false;
};

// A database with one column family "c" and write buffers small enough that a few hundred
// writes make many tables.
class CompactionDb : public ::testing::Test {
 protected:
  // Closes the database and opens it again from its files, the family with its default config.
  void reopen() {
    ASSERT_TRUE(db_->close());
    db_.reset();
    open({}, posix_file_ops(), false);
  }

  void open(ColumnFamilyConfig cfg, std::shared_ptr<FileOps> ops = posix_file_ops(),
            bool create = true, bool unified = false) {
    Options o(dir_.path());
    o.unified_memtable = unified;
    o.fill_cache_on_flush = fill_cache_on_flush_;
    o.bounded_space = bounded_space_;
    o.settle_delay = settle_delay_;
    if (block_cache_bytes_ != 0) o.block_cache_bytes = block_cache_bytes_;
    o.flush_threads = 3;
    o.part_mover_interval = {};
    // Large compactions merge key ranges on several threads, whatever the machine's core count.
    o.compaction_threads = 4;
    auto db = DB::open(o, std::move(ops));
    ASSERT_TRUE(db) << db.error().display();
    db_.emplace(std::move(*db));
    if (create) {
      auto cfs = db_->create_column_families({{"c", cfg}});
      ASSERT_TRUE(cfs) << cfs.error().display();
    }
    cf_ = db_->get_column_family("c");
    ASSERT_TRUE(cf_);
  }

  static ColumnFamilyConfig tiny() {
    ColumnFamilyConfig c;
    c.write_buffer_size = 2048;
    c.l0_compaction_trigger = 2;
    c.level_size_multiplier = 2;
    return c;
  }

  void put(std::string_view k, std::string_view v) {
    auto t = db_->begin();
    ASSERT_TRUE(t.put(cf_, k, v));
    ASSERT_TRUE(t.commit());
  }
  void del(std::string_view k) {
    auto t = db_->begin();
    ASSERT_TRUE(t.del(cf_, k));
    ASSERT_TRUE(t.commit());
  }

  // Keys "k" + i in `width` digits for i below `keys`, read one by one and by a scan: each as
  // `want` has it, or absent.
  void check_keys(Txn& t, const Model& want, int keys, int width = 3) {
    for (int i = 0; i < keys; ++i) {
      const std::string k = fmt::format("k{:0{}}", i, width);
      auto got = t.get(cf_, k);
      auto w = want.find(k);
      if (w == want.end()) {
        EXPECT_FALSE(got) << k;
      } else {
        ASSERT_TRUE(got) << k << " " << got.error().display();
        EXPECT_EQ(*got, w->second) << k;
      }
    }
    EXPECT_EQ(scan(t), want);
  }
  // check_keys at the held snapshot, which is then dropped, and at the newest read; then a close
  // and a reopen with the tables as they stand.
  void check_then_reopen(std::unique_ptr<Txn>& snap, const Model& at_snapshot, const Model& newest,
                         int keys) {
    check_keys(*snap, at_snapshot, keys);
    auto now = db_->begin();
    check_keys(now, newest, keys);
    snap.reset();
    ASSERT_NO_FATAL_FAILURE(reopen());
  }
  Model scan(Txn& t) {
    Model out;
    auto it = t.new_iterator(cf_);
    for (it.seek_to_first(); it.valid(); it.next()) out.emplace(it.key(), it.value());
    EXPECT_TRUE(it.status());
    return out;
  }
  Model scan() {
    auto t = db_->begin();
    return scan(t);
  }

  // Forces the memtable (of the column family, or the unified one) into a level-0 table.
  void flush() {
    if (db_->inner()->unified) {
      db_->inner()->unified->rotate(true);
    } else {
      cf_->rotate_memtable(true);
    }
    wait_for_flushes(*db_);
  }
  Result<std::string> get(std::string_view k) {
    auto t = db_->begin();
    return t.get(cf_, k);
  }
  // Tombstones and entries in the tables below level 0.
  std::pair<uint64_t, uint64_t> deep_counts() const {
    std::pair<uint64_t, uint64_t> n;
    for (const auto& m : cf_->snapshot_ssts()) {
      if (m.level == 0) continue;
      n.first += m.tombstones;
      n.second += m.entries;
    }
    return n;
  }
  std::vector<std::pair<uint64_t, uint64_t>> levels() const { return cf_->level_summary(); }
  size_t tables_below_l0() const {
    size_t n = 0;
    const auto l = levels();
    for (size_t i = 1; i < l.size(); ++i) n += l[i].first;
    return n;
  }
  // Opens a family whose level 1 holds 8 KiB and level 2 80 KiB (trigger 4) and lays its levels
  // out by hand while the compaction thread waits: a bottom at level 3 of about 30 KiB, a level 2
  // above it over a tenth of the bottom and over level 1's limit but within its own, and one
  // level-0 table under level 1's limit. Returns what was written.
  Model open_with_a_large_level_above_the_bottom() {
    ColumnFamilyConfig c;
    c.write_buffer_size = 8192;
    open(c);
    Model model;
    std::lock_guard hold(cf_->compaction_lock);
    put_keys_and_flush(model, 400, 'a');
    EXPECT_TRUE(compaction::compact_into(*db_->inner(), cf_, 0, 3));
    put_keys_and_flush(model, 150, 'b');
    EXPECT_TRUE(compaction::compact_into(*db_->inner(), cf_, 0, 2));
    EXPECT_GT(levels()[2].second, 8192u);
    EXPECT_LT(levels()[2].second, 80u << 10);
    put_keys_and_flush(model, 60, 'c');
    EXPECT_LT(levels()[0].second, 8192u);
    return model;
  }
  // Puts k0000 up to the n-th key with 60 bytes of `fill`, noted in `model`, then flushes.
  void put_keys_and_flush(Model& model, int n, char fill) {
    for (int i = 0; i < n; ++i) {
      const std::string k = fmt::format("k{:04}", i), v(60, fill);
      put(k, v);
      model[k] = v;
    }
    flush();
  }

  bool fill_cache_on_flush_ = false;
  bool bounded_space_ = false;
  // Off unless a case turns it on: most cases count the tables a trigger leaves in level 0, and a
  // pause of the machine past the delay would let a quiet moment merge them first.
  Duration settle_delay_{};
  uint64_t block_cache_bytes_ = 0;  // 0: the default
  common::TempDir dir_{"compact"};
  std::optional<DB> db_;
  ColumnFamilyRef cf_;
};

TEST_F(CompactionDb, ManyFlushesBuildLevelsAndReadsAgreeBeforeAndAfter) {
  open(tiny());
  Model model;
  std::mt19937_64 rng(7);
  for (int i = 0; i < 3000; ++i) {
    const std::string k = fmt::format("k{:04}", rng() % 400);
    if (rng() % 5 == 0) {
      del(k);
      model.erase(k);
    } else {
      const std::string v = fmt::format("v{}-{}", i, std::string(rng() % 40, 'x'));
      put(k, v);
      model[k] = v;
    }
  }
  EXPECT_EQ(scan(), model);
  wait_for_flushes(*db_);
  ASSERT_TRUE(compaction::run(*db_->inner(), cf_));
  EXPECT_GE(levels().size(), 3u) << "tiny buffers and a multiplier of 2 make several levels";
  EXPECT_GT(cf_->compactions.load(), 0u);
  EXPECT_EQ(scan(), model);
  auto t = db_->begin();
  check_keys(t, model, 400, 4);
  // And after a reopen, from the MANIFEST the compactions wrote.
  ASSERT_NO_FATAL_FAILURE(reopen());
  EXPECT_EQ(scan(), model);
}

TEST_F(CompactionDb, ACompactionMergedInKeyRangesKeepsEveryKeyAcrossARestart) {
  auto cfg = tiny();
  cfg.l0_compaction_trigger = 1000;  // level 0 waits for the compaction run below
  open(cfg);
  // Level 0 tables that each span the whole key space, as interleaved writers leave them.
  Model model;
  std::mt19937_64 rng(11);
  for (int round = 0; round < 6; ++round) {
    for (int i = 0; i < 120; ++i) {
      const std::string k = fmt::format("k{:04}", rng() % 600);
      const std::string v = fmt::format("v{}-{}-{}", round, i, std::string(rng() % 30, 'x'));
      put(k, v);
      model[k] = v;
    }
    flush();
  }
  ASSERT_GE(cf_->l0_len(), 6u);
  ASSERT_TRUE(compaction::compact_into(*db_->inner(), cf_, 0, 1));
  ASSERT_EQ(cf_->l0_len(), 0u);
  // The compaction opened its outputs: no read has to.
  cf_->with_levels([](const auto& levels) {
    ASSERT_GT(levels.size(), 1u);
    for (const auto& t : levels[1]) EXPECT_TRUE(t->pinned()) << "table " << t->meta().id;
  });
  // The outputs of all ranges form one level of disjoint tables in key order.
  std::vector<SstMeta> level1;
  for (const auto& m : cf_->snapshot_ssts()) {
    if (m.level == 1) level1.push_back(m);
  }
  ASSERT_GT(level1.size(), 1u);
  for (size_t i = 1; i < level1.size(); ++i) EXPECT_LT(level1[i - 1].largest, level1[i].smallest);
  for (const auto& [k, v] : model) {
    auto got = get(k);
    ASSERT_TRUE(got) << k;
    EXPECT_EQ(*got, v);
  }
  EXPECT_EQ(scan(), model);
  ASSERT_NO_FATAL_FAILURE(reopen());
  EXPECT_EQ(scan(), model);
}

TEST_F(CompactionDb, SnapshotsKeepOldVersionsUntilReleased) {
  ColumnFamilyConfig c;
  c.l0_compaction_trigger = 1;
  open(c);
  put("k", "v1");
  put("gone", "x");
  auto snap = std::make_unique<Txn>(db_->begin_with_isolation(2));
  put("k", "v2");
  del("gone");
  flush();
  ASSERT_TRUE(compaction::run(*db_->inner(), cf_));
  ASSERT_EQ(cf_->l0_len(), 0u);
  // Above the snapshot: v2 and the tombstone; at or below it: v1 and x.
  EXPECT_EQ(deep_counts(), std::make_pair(uint64_t{1}, uint64_t{4}));
  EXPECT_EQ(snap->get(cf_, "k").value_or("?"), "v1");
  EXPECT_EQ(snap->get(cf_, "gone").value_or("?"), "x");
  EXPECT_EQ(get("k").value_or("?"), "v2");
  EXPECT_FALSE(get("gone"));

  snap.reset();
  put("h", "h");  // within the span of the level-1 table, which thus takes part
  flush();
  ASSERT_TRUE(compaction::run(*db_->inner(), cf_));
  // No reader needs the old versions any more, and at the bottom the tombstone hides nothing.
  EXPECT_EQ(deep_counts(), std::make_pair(uint64_t{0}, uint64_t{2}));
  EXPECT_EQ(get("k").value_or("?"), "v2");
  EXPECT_FALSE(get("gone"));
}

// A read-committed read takes its sequence and then loads the column family's sources, with no
// snapshot registered. A merge that runs in between (here: the sequence is taken, then the
// flushes and the merge run, then the read, as for a reader preempted between its two steps) has
// dropped the versions only that sequence needed, while the newer ones lie above it. Every kind of
// read still finds each key as some sequence at or after its own shows it; the transaction's own
// writes still shadow what is committed.
TEST_F(CompactionDb, AReadCommittedSequenceTakenBeforeAMergeStillFindsEveryKey) {
  using ReadAt = ColumnFamily::ReadAt;
  for (const bool unified : {false, true}) {
    SCOPED_TRACE(unified ? "unified layout" : "per-column-family layout");
    ColumnFamilyConfig c;
    c.l0_compaction_trigger = 100;  // merged here only
    open(c, posix_file_ops(), true, unified);
    put("k", "v1");
    put("o", "o1");
    put("u", "u1");
    flush();
    const uint64_t stale = db_->inner()->visible_seq.load();
    put("k", "v2");
    del("o");
    flush();
    {
      std::lock_guard lock(cf_->compaction_lock);
      ASSERT_TRUE(compaction::compact_into(*db_->inner(), cf_, 0, 1));
    }
    ASSERT_EQ(cf_->l0_len(), 0u);

    testutil::expect_committed_reads(*cf_, stale, {{"k", "v2"}, {"u", "u1"}}, {"o"});

    // A transaction's writes, at the sequence it read at.
    auto own = Memtable::make(cf_->comparator(), /*with_filter=*/false);
    own->put_ref("k", "mine", stale, 0, false, false);
    own->put_ref("n", "new", stale, 0, false, false);
    own->put_ref("u", "", stale, 0, true, false);
    Model scanned;
    auto it = cf_->new_iterator(stale, std::move(own), Bound::unbounded(), Bound::unbounded(),
                                ReadAt::Committed);
    for (it.seek_to_first(); it.valid(); it.next()) scanned.emplace(it.key(), it.value());
    EXPECT_TRUE(it.status());
    EXPECT_EQ(scanned, (Model{{"k", "mine"}, {"n", "new"}}));

    ASSERT_TRUE(db_->close());
    db_.reset();
    cf_.reset();
    fs::remove_all(dir_.path());
    fs::create_directories(dir_.path());
  }
}

// The versions of one key that snapshots keep cannot be split over tables (a read looks into one
// table per level). When they pass what a table's index holds, the merge fails and says so,
// leaving its inputs and no file of its own behind; the database goes on, the level's merge is
// held (not redone at every flush) until the oldest snapshot moves, and then goes through. The
// budget is lowered so that the key needs no gigabytes.
TEST_F(CompactionDb, VersionsOfOneKeyThatNoTableHoldsHoldTheirMergeUntilTheSnapshotsGo) {
  ColumnFamilyConfig c;
  c.l0_compaction_trigger = 2;
  open(c);
  cf_->set_table_index_budget(2 * table_index_charge(3000));  // two versions of the key
  const std::string k(3000, 'k');
  put(k, "v1");
  auto s1 = std::make_unique<Txn>(db_->begin_with_isolation(2));
  put(k, "v2");
  auto s2 = std::make_unique<Txn>(db_->begin_with_isolation(2));
  put(k, "v3");  // starts the next memtable
  flush();
  // Every table file in the directory is one the levels name: a failed merge leaves none.
  auto unnamed_tables = [&] {
    std::set<std::string> named;
    for (const auto& m : cf_->snapshot_ssts()) named.insert(fmt::format("{}.klog", m.id));
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(cf_->dir())) {
      const std::string name = e.path().filename().string();
      if ((name.ends_with(".klog") && !named.contains(name)) || name.ends_with(".vlog")) {
        out.push_back(name);
      }
    }
    return out;
  };
  {
    std::lock_guard lock(cf_->compaction_lock);
    auto r = compaction::compact_into(*db_->inner(), cf_, 0, 1);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), TulmError::Kind::TooLarge) << r.error().display();
    EXPECT_NE(r.error().display().find("snapshots keep"), std::string::npos) << r.error().display();
  }
  {
    // Whether the compaction thread got to it first or this run does, the merge is held at the
    // oldest snapshot.
    (void)compaction::run(*db_->inner(), cf_);
    std::lock_guard lock(cf_->compaction_lock);
    EXPECT_EQ(cf_->held_merges,
              (std::vector<std::pair<size_t, uint64_t>>{{0, db_->inner()->oldest_snapshot()}}));
  }
  EXPECT_EQ(cf_->l0_len(), 2u);
  EXPECT_EQ(tables_below_l0(), 0u);
  EXPECT_EQ(unnamed_tables(), std::vector<std::string>{});
  EXPECT_FALSE(db_->inner()->poison->is_poisoned());
  EXPECT_EQ(s1->get(cf_, k).value_or("?"), "v1");
  EXPECT_EQ(s2->get(cf_, k).value_or("?"), "v2");
  EXPECT_EQ(get(k).value_or("?"), "v3");

  s1.reset();
  s2.reset();
  put("other", "x");
  flush();
  ASSERT_TRUE(compaction::run(*db_->inner(), cf_));
  {
    std::lock_guard lock(cf_->compaction_lock);
    EXPECT_TRUE(cf_->held_merges.empty());
  }
  // The held tables went below level 0, merged by this run or, once the snapshots were gone,
  // by the compaction thread before the last table arrived (which then waits alone in level 0).
  EXPECT_GE(tables_below_l0(), 1u);
  EXPECT_LE(cf_->l0_len(), 1u);
  EXPECT_EQ(get(k).value_or("?"), "v3");
  EXPECT_EQ(get("other").value_or("?"), "x");
  EXPECT_EQ(unnamed_tables(), std::vector<std::string>{});
}

// Versions of one key that fit a table of their own but not behind the keys before them: the
// output is cut before that key, and the merge goes through.
TEST_F(CompactionDb, VersionsOfOneKeyThatFitATableAloneGetATableOfTheirOwn) {
  ColumnFamilyConfig c;
  c.l0_compaction_trigger = 100;
  open(c);
  cf_->set_table_index_budget(2 * table_index_charge(3000));  // two versions of one key
  const std::string a(3000, 'a');
  const std::string k(3000, 'k');
  const std::string z(3000, 'z');
  put(a, "a1");
  put(k, "v1");
  auto s1 = std::make_unique<Txn>(db_->begin_with_isolation(2));
  put(k, "v2");
  put(z, "z1");
  flush();
  {
    std::lock_guard lock(cf_->compaction_lock);
    auto r = compaction::compact_into(*db_->inner(), cf_, 0, 1);
    ASSERT_TRUE(r) << r.error().display();
  }
  EXPECT_EQ(cf_->l0_len(), 0u);
  EXPECT_EQ(tables_below_l0(), 3u);  // a | both versions of k | z
  EXPECT_EQ(s1->get(cf_, k).value_or("?"), "v1");
  EXPECT_EQ(get(k).value_or("?"), "v2");
  EXPECT_EQ(get(a).value_or("?"), "a1");
  EXPECT_EQ(get(z).value_or("?"), "z1");
  size_t klogs = 0;
  for (const auto& e : fs::directory_iterator(cf_->dir())) {
    klogs += e.path().extension() == ".klog";
  }
  EXPECT_EQ(klogs, 3u);  // the first pass's outputs are gone
}

// Waits (ten seconds at most) for the compaction thread to make `done` true.
template <class Pred>
bool eventually(Pred done) {
  for (int i = 0; i < 1000 && !done(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

// Key and value bytes of the table files below level 0, as the directory holds them.
uint64_t table_bytes_on_disk(const std::string& dir) {
  uint64_t n = 0;
  for (const auto& e : fs::directory_iterator(dir)) {
    const std::string p = e.path().string();
    if (p.ends_with(".klog") || p.ends_with(".vlog")) n += fs::file_size(e.path());
  }
  return n;
}

// A bottom table written while a snapshot held the versions its newer ones hide keeps them only
// as long as some snapshot needs them: once it is let go, the compaction thread rewrites the
// table without them, though no write comes to ask for a compaction.
TEST_F(CompactionDb, ABottomTableShedsWhatASnapshotHeldOnceItIsLetGo) {
  ColumnFamilyConfig c;
  c.l0_compaction_trigger = 1000;  // only the compactions below, and the thread's own
  open(c);
  Model model;
  const std::string pad(200, 'p');
  for (int i = 0; i < 60; ++i) {
    const std::string k = fmt::format("k{:03}", i);
    put(k, "old" + pad);
    model[k] = "old" + pad;
  }
  flush();
  ASSERT_TRUE(compaction::compact_into(*db_->inner(), cf_, 0, 1));
  auto snap = std::make_unique<Txn>(db_->begin_with_isolation(2));
  const Model at_snapshot = model;
  for (int i = 0; i < 60; ++i) {
    const std::string k = fmt::format("k{:03}", i);
    if (i % 4 == 0) {
      del(k);
      model.erase(k);
    } else {
      put(k, "new" + pad);
      model[k] = "new" + pad;
    }
  }
  flush();
  ASSERT_TRUE(compaction::compact_into(*db_->inner(), cf_, 0, 1));
  ASSERT_EQ(levels().size(), 2u) << "level 1 is the bottom";
  // Every old version is the one the snapshot reads; the 15 tombstones are above it.
  EXPECT_EQ(deep_counts(), std::make_pair(uint64_t{15}, uint64_t{120}));
  // While the snapshot is held nothing is rewritten, by the thread or by a run.
  ASSERT_TRUE(compaction::run(*db_->inner(), cf_));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(deep_counts(), std::make_pair(uint64_t{15}, uint64_t{120}));
  auto newest = db_->begin();
  check_keys(*snap, at_snapshot, 60);
  check_keys(newest, model, 60);
  const uint64_t held_bytes = table_bytes_on_disk(cf_->dir());

  snap.reset();
  // The rewrite is done once its run is over: the level list, the MANIFEST, the old files gone.
  const std::pair<uint64_t, uint64_t> shed{0, 45};
  EXPECT_TRUE(eventually([&] { return deep_counts() == shed && !cf_->compacting.load(); }))
      << "tombstones and entries below level 0: " << deep_counts().first << ", "
      << deep_counts().second;
  EXPECT_LT(table_bytes_on_disk(cf_->dir()), held_bytes * 2 / 3);
  auto after = db_->begin();
  check_keys(after, model, 60);
  // Nothing is left to reclaim, so nothing is rewritten again.
  const uint64_t compactions = cf_->compactions.load();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(cf_->compactions.load(), compactions);
  ASSERT_NO_FATAL_FAILURE(reopen());
  EXPECT_EQ(scan(), model);
}

// A quiet moment whose run met a merge too large for a table (the versions of one key that
// snapshots keep) tries the family again once the oldest snapshot has moved: when the snapshots
// are gone it sheds what they held and takes the held level, though no write asks for either.
TEST_F(CompactionDb, AQuietMomentTriesAFamilyAgainOnceTheSnapshotThatFailedItsRunMoves) {
  ColumnFamilyConfig c;
  c.l0_compaction_trigger = 2;
  open(c);
  cf_->set_table_index_budget(2 * table_index_charge(3000));  // two versions of z
  const std::string z(3000, 'z');
  const std::string pad(300, 'p');
  auto put_range = [&](char prefix, std::string_view tag) {
    for (int i = 0; i < 20; ++i) put(fmt::format("{}{:02}", prefix, i), std::string(tag) + pad);
  };
  auto merge_l0 = [&] {
    std::lock_guard lock(cf_->compaction_lock);
    auto r = compaction::compact_into(*db_->inner(), cf_, 0, 1);
    ASSERT_TRUE(r) << r.error().display();
  };
  using Held = std::vector<std::pair<size_t, uint64_t>>;
  auto held = [&] {
    std::lock_guard lock(cf_->compaction_lock);
    return cf_->held_merges;
  };
  auto snapshot = [&] { return std::make_unique<Txn>(db_->begin_with_isolation(2)); };

  // A table's record of what it could shed names the newest snapshot any of it needs: the k and
  // the m keys are merged apart, into tables of their own, so that each can go on its own.
  put_range('k', "old");
  flush();
  merge_l0();
  auto sa = snapshot();  // keeps the old k
  put_range('k', "new");
  flush();
  merge_l0();
  put_range('m', "old");
  put(z, "v1");
  flush();
  merge_l0();
  auto sb = snapshot();  // keeps the old m and z v1
  put_range('m', "new");
  flush();
  merge_l0();
  put(z, "v2");
  flush();
  auto sc = snapshot();  // keeps z v2
  put(z, "v3");
  flush();  // the second table of level 0 asks the compaction thread to merge it
  // That merge would keep v1, v2 and v3 of z: it is held.
  const uint64_t at_a = db_->inner()->oldest_snapshot();
  ASSERT_TRUE(eventually([&] { return held() == Held{{0, at_a}} && !cf_->compacting.load(); }));
  EXPECT_EQ(deep_counts(), std::make_pair(uint64_t{0}, uint64_t{81}));

  // The old k can go: a quiet moment sheds it, and meets the held merge again, still too large.
  sa.reset();
  const uint64_t at_b = db_->inner()->oldest_snapshot();
  ASSERT_NE(at_b, at_a);
  EXPECT_TRUE(eventually([&] {
    return held() == Held{{0, at_b}} && deep_counts().second == 61 && !cf_->compacting.load();
  })) << "entries below level 0: "
      << deep_counts().second;
  EXPECT_EQ(cf_->l0_len(), 2u);

  // Once the other snapshots go, the next quiet moment sheds the old m and merges level 0: no
  // write comes to ask for it.
  sb.reset();
  sc.reset();
  EXPECT_TRUE(eventually([&] {
    return cf_->l0_len() == 0 && deep_counts() == std::make_pair(uint64_t{0}, uint64_t{41}) &&
           !cf_->compacting.load();
  })) << "level 0: "
      << cf_->l0_len() << ", entries below it: " << deep_counts().second;
  EXPECT_EQ(held(), Held{});
  Model want;
  for (int i = 0; i < 20; ++i) {
    want[fmt::format("k{:02}", i)] = "new" + pad;
    want[fmt::format("m{:02}", i)] = "new" + pad;
  }
  want[z] = "v3";
  EXPECT_EQ(scan(), want);
  EXPECT_FALSE(db_->inner()->poison->is_poisoned());
}

// A level-0 table that shares no key with anything else may move to the bottom as it is. Holding
// only a tombstone, it would stay there for good (nothing merges a table at the bottom unless a
// level above reaches its keys), a tombstone with nothing under it to hide: it is merged away
// instead, at once when no snapshot needs it, once the snapshot that does is let go, and also
// when the table was loaded at open, which the MANIFEST records without the writer's count.
TEST_F(CompactionDb, ALoneTombstoneDoesNotSettleAtTheBottom) {
  enum class Before { Nothing, SnapshotHeld, Reopen };
  const std::pair<Before, const char*> cases[] = {
      {Before::Nothing, "no snapshot"},
      {Before::SnapshotHeld, "a snapshot held through the compaction"},
      {Before::Reopen, "the tombstone's table loaded at open"},
  };
  for (const auto& [before, name] : cases) {
    SCOPED_TRACE(name);
    if (db_) {
      ASSERT_TRUE(db_->close());
      db_.reset();
      fs::remove_all(dir_.path());
      fs::create_directories(dir_.path());
    }
    ColumnFamilyConfig c;
    c.l0_compaction_trigger = 1000;
    open(c);
    put("a", "1");
    put("b", "2");
    flush();
    ASSERT_TRUE(compaction::compact_into(*db_->inner(), cf_, 0, 1));
    std::unique_ptr<Txn> snap;
    if (before == Before::SnapshotHeld) snap = std::make_unique<Txn>(db_->begin_with_isolation(2));
    del("x");
    if (before == Before::Reopen) {
      ASSERT_TRUE(db_->close());  // flushes the tombstone into a level-0 table
      db_.reset();
      open({}, posix_file_ops(), false);
      ASSERT_EQ(cf_->l0_len(), 1u);
    } else {
      flush();
    }
    ASSERT_TRUE(compaction::compact_into(*db_->inner(), cf_, 0, 1));
    EXPECT_EQ(cf_->l0_len(), 0u);
    if (snap) {
      EXPECT_EQ(deep_counts(), std::make_pair(uint64_t{1}, uint64_t{3}));
      snap.reset();
    }
    const std::pair<uint64_t, uint64_t> shed{0, 2};
    EXPECT_TRUE(eventually([&] { return deep_counts() == shed && !cf_->compacting.load(); }))
        << "tombstones and entries below level 0: " << deep_counts().first << ", "
        << deep_counts().second;
    EXPECT_EQ(scan(), (Model{{"a", "1"}, {"b", "2"}}));
    EXPECT_EQ(get("x").error().kind(), TulmError::Kind::NotFound);
  }
}

// Versions no reader needs any more are shed by the compaction thread, though no write asks for a
// compaction, wherever the table that holds them stands below level 0 and however it got there:
// hidden by newer ones at the bottom or above it, or expired at the bottom, in a table this
// process wrote or in one loaded at open, whose MANIFEST record has no count of them. The level-0
// tables here hold every version their memtable was given, and move down as they are when they
// share no key with another table.
TEST_F(CompactionDb, VersionsNoReaderNeedsAreShedWhereverTheirTableStands) {
  constexpr auto kTtl = std::chrono::milliseconds(1500);
  struct Case {
    const char* name;
    bool expiring;
    bool reopen;
    bool above_the_bottom;
  };
  const Case cases[] = {
      {"hidden versions at the bottom, loaded at open", false, true, false},
      {"hidden versions above the bottom", false, false, true},
      {"hidden versions above the bottom, loaded at open", false, true, true},
      {"expired versions at the bottom", true, false, false},
      {"expired versions at the bottom, loaded at open", true, true, false},
  };
  const std::string pad(100, 'p');
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (db_) {
      ASSERT_TRUE(db_->close());
      db_.reset();
      fs::remove_all(dir_.path());
      fs::create_directories(dir_.path());
    }
    ColumnFamilyConfig cfg;
    cfg.l0_compaction_trigger = 1000;  // only the compactions below, and the thread's own
    open(cfg);
    Model model;
    uint64_t below_l0 = 0;  // entries below level 0 once every needless version is shed
    if (c.above_the_bottom) {
      put("a", "1");
      put("zz", "2");
      flush();
      ASSERT_TRUE(compaction::compact_into(*db_->inner(), cf_, 0, 1));
      ASSERT_TRUE(compaction::compact_into(*db_->inner(), cf_, 1, 2));
      model = {{"a", "1"}, {"zz", "2"}};
      below_l0 = 2;
    }
    const auto written = std::chrono::steady_clock::now();
    for (int i = 0; i < 60; ++i) {
      const std::string k = fmt::format("k{:03}", i);
      auto t = db_->begin();
      if (c.expiring) {
        ASSERT_TRUE(t.put(cf_, k, "short" + pad, Duration::from_nanos(kTtl.count() * 1000'000)));
      } else {
        ASSERT_TRUE(t.put(cf_, k, "old" + pad));
        model[k] = "new" + pad;
      }
      ASSERT_TRUE(t.commit());
      if (!c.expiring) {
        auto again = db_->begin();
        ASSERT_TRUE(again.put(cf_, k, "new" + pad));
        ASSERT_TRUE(again.commit());
      }
    }
    if (!c.expiring) below_l0 += 60;
    if (c.reopen) {
      ASSERT_TRUE(db_->close());  // flushes the memtable into a level-0 table
      db_.reset();
      open({}, posix_file_ops(), false);
    } else {
      flush();
    }
    ASSERT_EQ(cf_->l0_len(), 1u);
    ASSERT_TRUE(compaction::compact_into(*db_->inner(), cf_, 0, 1));
    ASSERT_EQ(cf_->l0_len(), 0u);
    ASSERT_EQ(levels().size(), c.above_the_bottom ? 3u : 2u);
    if (c.expiring) {
      ASSERT_LT(std::chrono::steady_clock::now() - written, kTtl) << "too slow to test expiry";
      EXPECT_EQ(deep_counts().second, 60u) << "nothing is shed before it expires";
    }
    EXPECT_TRUE(eventually([&] {
      return deep_counts().second == below_l0 && !cf_->compacting.load();
    })) << "entries below level 0: "
        << deep_counts().second;
    EXPECT_EQ(scan(), model);
    // Nothing is left to shed, so nothing is rewritten again.
    const uint64_t compactions = cf_->compactions.load();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(cf_->compactions.load(), compactions);
  }
}

// The real file system, except that reads of table files are slow while `slow` is set.
class SlowTableReads final : public ForwardingFileOps {
 public:
  std::atomic<bool> slow{false};
  std::atomic<uint64_t> slowed{0};

  Result<std::shared_ptr<RandomAccessFile>> open_read(const std::string& p) override {
    auto f = base()->open_read(p);
    if (!f || !p.ends_with(".klog")) return f;
    return std::shared_ptr<RandomAccessFile>(std::make_shared<File>(std::move(*f), *this));
  }

 private:
  class File final : public RandomAccessFile {
   public:
    File(std::shared_ptr<RandomAccessFile> base, SlowTableReads& ops)
        : base_(std::move(base)), ops_(ops) {}
    Status read_exact_at(uint64_t offset, char* buf, size_t n) const override {
      if (ops_.slow.load()) {
        ops_.slowed.fetch_add(1);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      return base_->read_exact_at(offset, buf, n);
    }
    uint64_t size() const override { return base_->size(); }
    const std::string& path() const override { return base_->path(); }

   private:
    std::shared_ptr<RandomAccessFile> base_;
    SlowTableReads& ops_;
  };
};

// A table loaded at open is counted for what a merge on its own would drop a slice at a time:
// a compaction asked for while it is counted runs after one slice, not after the whole table,
// and the count goes on afterwards.
TEST_F(CompactionDb, ACompactionAskedForWhileALoadedTableIsCountedDoesNotWaitForTheCount) {
  ColumnFamilyConfig c;
  c.l0_compaction_trigger = 1;
  auto ops = std::make_shared<SlowTableReads>();
  open(c, ops);
  // About 400 blocks, read one by one by the count: with each read slowed, a count of the whole
  // table takes seconds, a slice of it a fraction of one.
  const std::string value(100, 'v');
  for (int batch = 0; batch < 16; ++batch) {
    auto t = db_->begin();
    for (int i = 0; i < 1000; ++i) {
      ASSERT_TRUE(t.put(cf_, fmt::format("k{:06}", batch * 1000 + i), value));
    }
    ASSERT_TRUE(t.commit());
  }
  flush();
  ASSERT_TRUE(eventually([&] { return cf_->l0_len() == 0 && !cf_->compacting.load(); }));
  ASSERT_TRUE(db_->close());
  db_.reset();
  ops->slow = true;
  open({}, ops, false);
  const auto big = cf_->snapshot_ssts();
  ASSERT_EQ(big.size(), 1u);
  ASSERT_GE(big[0].level, 1u);
  ASSERT_FALSE(big[0].reclaimable) << "a table loaded at open has no count yet";
  const uint64_t at_open = ops->slowed.load();
  ASSERT_TRUE(eventually([&] { return ops->slowed.load() > at_open + 2; }))
      << "the compaction thread does not count the loaded table";

  put("zz", "after");  // past the loaded table's keys: level 0 moves down as it is
  flush();
  auto counted = [&] {
    for (const auto& m : cf_->snapshot_ssts()) {
      if (m.id == big[0].id) return m.reclaimable.has_value();
    }
    return false;
  };
  EXPECT_TRUE(eventually([&] { return cf_->l0_len() == 0; }));
  EXPECT_FALSE(counted()) << "the compaction waited for the whole count";
  ops->slow = false;
  EXPECT_TRUE(eventually(counted)) << "the count does not go on after the compaction";
  EXPECT_EQ(get("zz").value_or("?"), "after");
  EXPECT_EQ(get("k000000").value_or("?"), value);
}

// A merge that drops the whole bottom table leaves its level empty, and the level above becomes
// the bottom: a table there that holds versions no snapshot needs any more is shed all the same,
// and the compaction thread goes quiet again instead of picking it for ever.
TEST_F(CompactionDb, ATableAboveAnEmptiedBottomLevelIsShedToo) {
  ColumnFamilyConfig c;
  c.l0_compaction_trigger = 1000;
  open(c);
  auto first = std::make_unique<Txn>(db_->begin_with_isolation(2));
  del("x");
  flush();
  ASSERT_TRUE(compaction::compact_into(*db_->inner(), cf_, 0, 1));
  ASSERT_TRUE(compaction::compact_into(*db_->inner(), cf_, 1, 2));
  put("a", "1");
  flush();
  ASSERT_TRUE(compaction::compact_into(*db_->inner(), cf_, 0, 1));
  auto second = std::make_unique<Txn>(db_->begin_with_isolation(2));
  put("a", "2");
  flush();
  ASSERT_TRUE(compaction::compact_into(*db_->inner(), cf_, 0, 1));
  ASSERT_EQ(levels().size(), 3u);
  // Level 1 holds both versions of a, level 2 the tombstone of x.
  ASSERT_EQ(deep_counts(), std::make_pair(uint64_t{1}, uint64_t{3}));

  first.reset();
  second.reset();
  const std::pair<uint64_t, uint64_t> shed{0, 1};
  EXPECT_TRUE(eventually([&] { return deep_counts() == shed && !cf_->compacting.load(); }))
      << "tombstones and entries below level 0: " << deep_counts().first << ", "
      << deep_counts().second;
  const uint64_t compactions = cf_->compactions.load();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(cf_->compactions.load(), compactions);
  EXPECT_EQ(scan(), (Model{{"a", "2"}}));
}

TEST_F(CompactionDb, ExpiredVersionsGoAtTheBottomOnlyWhenNothingOlderCanReappear) {
  ColumnFamilyConfig c;
  c.l0_compaction_trigger = 1;
  open(c);
  put("a", "a");
  put("z", "z");
  put("k", "old");
  auto snap = std::make_unique<Txn>(db_->begin_with_isolation(2));
  {
    auto t = db_->begin();
    ASSERT_TRUE(t.put(cf_, "k", "short", Duration::from_nanos(1)));
    ASSERT_TRUE(t.commit());
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(1));
  flush();
  ASSERT_TRUE(compaction::run(*db_->inner(), cf_));
  // The expired version is above the snapshot: dropping it would bring "old" back to the newest
  // reads.
  EXPECT_FALSE(get("k"));
  EXPECT_EQ(snap->get(cf_, "k").value_or("?"), "old");
  snap.reset();
  put("m", "m");
  flush();
  ASSERT_TRUE(compaction::run(*db_->inner(), cf_));
  EXPECT_FALSE(get("k"));
  EXPECT_EQ(deep_counts().second, 3u) << "a, m and z remain; nothing of k";
}

// A case-insensitive family reads "K" and "k" as one key: a deletion or an expired version of
// "K" hides an older "k". The bottommost merge that drops that newer version must drop the
// older "k" with it, or the old value comes back.
TEST_F(CompactionDb, KeysTheComparatorCallsEqualAreOneKeyToTheMerge) {
  for (const bool expiring : {false, true}) {
    SCOPED_TRACE(expiring ? "expired" : "deleted");
    ColumnFamilyConfig c;
    c.comparator = "case_insensitive";
    c.l0_compaction_trigger = 1;
    open(c);
    put("a", "a");
    put("k", "old");
    put("z", "z");
    if (expiring) {
      auto t = db_->begin();
      ASSERT_TRUE(t.put(cf_, "K", "short", Duration::from_nanos(1)));
      ASSERT_TRUE(t.commit());
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    } else {
      del("K");
    }
    flush();
    ASSERT_TRUE(compaction::run(*db_->inner(), cf_));
    EXPECT_EQ(scan(), (Model{{"a", "a"}, {"z", "z"}}));
    // A table of level 0 inside the span of the level below makes the next pass merge both.
    put("m", "m");
    flush();
    ASSERT_TRUE(compaction::run(*db_->inner(), cf_));
    ASSERT_EQ(cf_->l0_len(), 0u);
    EXPECT_EQ(scan(), (Model{{"a", "a"}, {"m", "m"}, {"z", "z"}}));
    EXPECT_FALSE(get("k"));
    EXPECT_EQ(deep_counts().second, 3u) << "nothing of k is left";
    ASSERT_TRUE(db_->close());
    db_.reset();
    std::filesystem::remove_all(dir_.path());
  }
}

// Partitions are named by the bytes of a key, and in a case-insensitive family "ax" and "AX" are
// one key whose bytes fall under two partitions. The versions of that key a snapshot keeps must
// still land in one bottom table: a point read looks into one table per level, and one holding
// only the newer version answers the snapshot that the key is not there.
TEST_F(CompactionDb, VersionsOfOneKeyStayInOneTableWhereTheirBytesNameTwoPartitions) {
  for (const bool newest_in_a_partition : {true, false}) {
    SCOPED_TRACE(newest_in_a_partition ? "newest named a" : "older named a");
    ColumnFamilyConfig c;
    c.comparator = "case_insensitive";
    c.l0_compaction_trigger = 1;
    c.partition_rules = {{"a", "part-a"}};
    open(c);
    const std::string older = newest_in_a_partition ? "AX" : "ax";
    const std::string newer = newest_in_a_partition ? "ax" : "AX";
    put("a1", "a1");
    put(older, "old");
    put("b1", "b1");
    auto snap = std::make_unique<Txn>(db_->begin_with_isolation(2));
    put(newer, "new");
    flush();
    ASSERT_TRUE(compaction::run(*db_->inner(), cf_));
    ASSERT_EQ(cf_->l0_len(), 0u);
    for (const char* k : {"ax", "AX"}) {
      EXPECT_EQ(snap->get(cf_, k).value_or("?"), "old") << k;
      EXPECT_EQ(get(k).value_or("?"), "new") << k;
    }
    std::vector<Result<std::string>> many;
    const std::vector<std::string_view> keys = {"a1", "ax", "b1"};
    snap->get_many(cf_, keys, many);
    EXPECT_EQ(many[1].value_or("?"), "old");
    std::vector<std::string> values;
    auto it = snap->new_iterator(cf_);
    for (it.seek_to_first(); it.valid(); it.next()) values.emplace_back(it.value());
    EXPECT_TRUE(it.status());
    EXPECT_EQ(values, (std::vector<std::string>{"a1", "old", "b1"}));
    snap.reset();
    ASSERT_TRUE(db_->close());
    db_.reset();
    std::filesystem::remove_all(dir_.path());
  }
}

// A table's filter holds its keys' bytes as written. In a case-insensitive family a read of "k"
// must still reach the table holding "K": its filter knows "K" only, and a read it turned away
// would miss a newer deletion or value and answer with an older "k" beneath. Both layouts, a
// point read and a read of many keys.
TEST_F(CompactionDb, AReadOfAKeyAnotherCaseWroteIsNotTurnedAwayByTheFilter) {
  for (const bool unified : {false, true}) {
    for (const bool deleted : {true, false}) {
      SCOPED_TRACE(fmt::format("{} {}", unified ? "unified" : "per family",
                               deleted ? "deleted" : "overwritten"));
      ColumnFamilyConfig c;
      c.comparator = "case_insensitive";
      c.l0_compaction_trigger = 100;
      open(c, posix_file_ops(), true, unified);
      put("k", "old");
      flush();
      if (deleted) {
        del("K");
      } else {
        put("K", "new");
      }
      flush();
      ASSERT_EQ(cf_->l0_len(), 2u);
      auto t = db_->begin();
      const std::vector<std::string_view> keys = {"a", "k", "K"};
      std::vector<Result<std::string>> many;
      t.get_many(cf_, keys, many);
      for (size_t i : {1, 2}) {
        auto one = t.get(cf_, keys[i]);
        if (deleted) {
          EXPECT_FALSE(one) << keys[i] << " read " << one.value_or("?");
          EXPECT_FALSE(many[i]) << keys[i] << " read " << many[i].value_or("?");
        } else {
          EXPECT_EQ(one.value_or("?"), "new") << keys[i];
          EXPECT_EQ(many[i].value_or("?"), "new") << keys[i];
        }
      }
      ASSERT_TRUE(db_->close());
      db_.reset();
      std::filesystem::remove_all(dir_.path());
    }
  }
}

// Flushes of one column family run in parallel. A newer memtable holding a tombstone must not
// reach the levels (and be dropped by a bottommost compaction) while an older memtable with a
// value of the same key is still being flushed, or that value comes back.
class HeldFlush : public CompactionDb, public ::testing::WithParamInterface<bool> {};

TEST_P(HeldFlush, OlderFlushFinishingLastCannotResurrectADeletedKey) {
  auto ops = std::make_shared<HoldingFileOps>();
  ColumnFamilyConfig c;
  c.l0_compaction_trigger = 1;
  open(c, ops, true, GetParam());
  put("k", "old");
  ops->hold();
  if (db_->inner()->unified) {
    db_->inner()->unified->rotate(true);
  } else {
    cf_->rotate_memtable(true);
  }
  ops->wait_held();
  del("k");
  put("j", "new");
  if (db_->inner()->unified) {
    db_->inner()->unified->rotate(true);
  } else {
    cf_->rotate_memtable(true);
  }
  // Give the second flush every chance to finish and the worker to compact.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_TRUE(compaction::run(*db_->inner(), cf_));
  EXPECT_FALSE(get("k"));
  EXPECT_EQ(cf_->l0_len() + tables_below_l0(), 0u) << "the newer table waits for the older one";

  ops->release();
  wait_for_flushes(*db_);
  ASSERT_TRUE(compaction::run(*db_->inner(), cf_));
  EXPECT_GT(tables_below_l0(), 0u);
  EXPECT_FALSE(get("k"));
  EXPECT_EQ(get("j").value_or("?"), "new");
  ASSERT_TRUE(db_->close());
  db_.reset();
  open({}, posix_file_ops(), false, GetParam());
  EXPECT_FALSE(get("k"));
  EXPECT_EQ(scan(), (Model{{"j", "new"}}));
}

INSTANTIATE_TEST_SUITE_P(Layouts, HeldFlush, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Unified" : "PerFamily"; });

TEST_F(CompactionDb, FailedCompactionChangesNothingAndAFailedManifestPoisons) {
  auto ops = std::make_shared<FaultFileOps>();
  ColumnFamilyConfig c;
  c.l0_compaction_trigger = 2;
  open(c, ops);
  Model model;
  {
    // Held so that the worker's compactions wait: each step below is ours.
    std::lock_guard lock(cf_->compaction_lock);
    for (int i = 0; i < 3; ++i) {
      for (int k = 0; k < 20; ++k) {
        const std::string key = fmt::format("k{:02}", (k * 7 + i) % 30);
        put(key, fmt::format("v{}", i));
        model[key] = fmt::format("v{}", i);
      }
      flush();
    }
    const auto before = levels();
    ASSERT_EQ(before[0].first, 3u);

    ops->fail_writes(".klog", -1);
    auto r = compaction::compact_into(*db_->inner(), cf_, 0, 1);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), TulmError::Kind::Io);
    ops->clear_faults();
    EXPECT_EQ(levels(), before);
    EXPECT_FALSE(db_->inner()->poison->is_poisoned());
    EXPECT_EQ(scan(), model);

    ops->fail_writes("MANIFEST", -1);
    r = compaction::compact_into(*db_->inner(), cf_, 0, 1);
    ASSERT_FALSE(r);
    EXPECT_TRUE(db_->inner()->poison->is_poisoned());
    // The new level list is in place and reads go on; writes are refused.
    EXPECT_EQ(cf_->l0_len(), 0u);
    EXPECT_EQ(scan(), model);
    auto t = db_->begin();
    ASSERT_TRUE(t.put(cf_, "z", "z"));
    auto committed = t.commit();
    ASSERT_FALSE(committed);
    EXPECT_EQ(committed.error().kind(), TulmError::Kind::Poisoned);
  }
  // The final MANIFEST write fails as well, and close says so.
  auto closed = db_->close();
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().kind(), TulmError::Kind::Io);
  db_.reset();
  // The MANIFEST on disk still names the inputs, whose files were kept.
  open({}, posix_file_ops(), false);
  EXPECT_EQ(scan(), model);
}

TEST_F(CompactionDb, TheFourthFlushMakesTheCompactionThreadMergeLevelZero) {
  open({});  // trigger 4
  // Every table holds "z" as well, so that they overlap and are merged rather than moved.
  for (int i = 0; i < 3; ++i) {
    put(fmt::format("k{}", i), "v");
    put("z", "v");
    flush();
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  EXPECT_EQ(cf_->l0_len(), 3u);
  EXPECT_EQ(cf_->compactions.load(), 0u);
  put("k3", "v");
  put("z", "v");
  flush();
  for (int i = 0; i < 10'000 && cf_->compactions.load() == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // The compaction publishes before it counts itself.
  EXPECT_EQ(cf_->compactions.load(), 1u);
  EXPECT_EQ(cf_->l0_len(), 0u);
  EXPECT_EQ(tables_below_l0(), 1u);
  EXPECT_EQ(scan(), (Model{{"k0", "v"}, {"k1", "v"}, {"k2", "v"}, {"k3", "v"}, {"z", "v"}}));
}

// Once writes have settled, the compaction thread merges level 0 down though it holds fewer tables
// than its trigger: the versions no reader needs leave with it, and so do their files, while every
// key reads back as written, at the newest read and at a snapshot taken between the loads, before
// and after a restart. Without a settle delay level 0 waits for its trigger.
struct SettleCase {
  const char* what;
  Duration delay;
  bool unified;
};
void PrintTo(const SettleCase& c, std::ostream* os) { *os << c.what; }
class Settle : public CompactionDb, public ::testing::WithParamInterface<SettleCase> {};

TEST_P(Settle, QuietWritesLeaveLevelZeroEmptyAndKeepEveryVisibleVersion) {
  const SettleCase& c = GetParam();
  const bool on = !c.delay.is_zero();
  settle_delay_ = c.delay;
  open({}, posix_file_ops(), true, c.unified);  // trigger 4
  Model newest;
  auto round = [&](int lo, int hi, const std::string& v, bool remove = false) {
    for (int i = lo; i < hi; ++i) {
      const std::string k = fmt::format("k{:03}", i);
      if (remove) {
        del(k);
        newest.erase(k);
      } else {
        put(k, v);
        newest[k] = v;
      }
    }
  };
  round(0, 100, "a");
  flush();
  auto snap = std::make_unique<Txn>(db_->begin_with_isolation(2));
  const Model at_snapshot = newest;
  round(50, 150, "b");
  round(0, 20, "", true);
  flush();
  round(100, 200, "c");
  flush();
  auto klog_files = [&] {
    size_t n = 0;
    for (const auto& e : fs::directory_iterator(cf_->dir())) n += e.path().extension() == ".klog";
    return n;
  };
  if (on) {
    ASSERT_TRUE(eventually([&] { return cf_->l0_len() == 0 && !cf_->compacting.load(); }));
    // 180 live keys; for the snapshot the a of k050-k099 and of k000-k019, and the tombstones
    // that hide the latter from newer reads; and the b of k100-k149, since a merge keeps every
    // version newer than the oldest snapshot.
    EXPECT_EQ(deep_counts(), std::make_pair(uint64_t{20}, uint64_t{320}));
  } else {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(cf_->l0_len(), 3u);
  }
  EXPECT_EQ(klog_files(), cf_->snapshot_ssts().size()) << "no table file outlives its table";
  check_keys(*snap, at_snapshot, 200);
  auto now = db_->begin();
  check_keys(now, newest, 200);
  // Once the snapshot goes, a quiet moment sheds what it held.
  snap.reset();
  if (on) {
    EXPECT_TRUE(eventually([&] {
      return deep_counts() == std::make_pair(uint64_t{0}, uint64_t{180});
    })) << deep_counts().first
        << " tombstones, " << deep_counts().second << " entries";
  }
  ASSERT_TRUE(db_->close());
  db_.reset();
  open({}, posix_file_ops(), false, c.unified);
  EXPECT_EQ(cf_->l0_len(), on ? 0u : 3u);
  EXPECT_EQ(scan(), newest);
  EXPECT_FALSE(db_->inner()->poison->is_poisoned());
}

INSTANTIATE_TEST_SUITE_P(Delays, Settle,
                         ::testing::Values(SettleCase{"per_family", Duration::from_millis(50),
                                                      false},
                                           SettleCase{"unified", Duration::from_millis(50), true},
                                           SettleCase{"off", Duration{}, false}),
                         [](const auto& info) { return std::string(info.param.what); });

// Once writes have settled, a level above the bottom that holds more than its share of the bottom
// joins it, as with the space bound during a load, and level 0 goes down first; a level that
// keeps within its share stays. Every key reads back as written, before and after a restart.
TEST_F(CompactionDb, SettledWritesTakeALevelThatOutgrowsItsShareOfTheBottomDown) {
  settle_delay_ = Duration::from_millis(50);
  const Model model = open_with_a_large_level_above_the_bottom();
  ASSERT_FALSE(HasFailure());
  ASSERT_TRUE(eventually([&] {
    const auto l = levels();
    return l.size() == 4 && l[0].first == 0 && l[2].first == 0 && !cf_->compacting.load();
  }));
  EXPECT_EQ(levels()[1].first, 1u) << "level 0 went to level 1, which keeps within its share";
  EXPECT_EQ(deep_counts().second, 460u) << "one version of each key at the bottom, 60 above it";
  EXPECT_EQ(scan(), model);
  ASSERT_NO_FATAL_FAILURE(reopen());
  EXPECT_EQ(scan(), model);
}

// A merge of level 0 that goes past a level takes that level whole: its versions, older than level
// 0's and newer than the target's, go down together. Every key reads back at the newest read and at
// a snapshot taken between the writes, by get and by scan, before and after a restart. Tombstones
// at or below the snapshot go only when nothing lies below the target.
class MergeThrough : public CompactionDb, public ::testing::WithParamInterface<bool> {
 protected:
  // Round r writes "k{i}" = "r{r}-{i}" for every i in the round's set, or deletes it.
  void round(int r, const std::vector<int>& keys, bool remove, Model& model) {
    for (int i : keys) {
      const std::string k = fmt::format("k{:03}", i);
      if (remove) {
        del(k);
        model.erase(k);
      } else {
        const std::string v = fmt::format("r{}-{}", r, i);
        put(k, v);
        model[k] = v;
      }
    }
    flush();
  }
  static constexpr int kKeys = 200;
  void check(Txn& t, const Model& want) { check_keys(t, want, kKeys); }
  static std::vector<int> range(int lo, int hi) {
    std::vector<int> v;
    for (int i = lo; i < hi; ++i) v.push_back(i);
    return v;
  }
};

TEST_P(MergeThrough, KeepsEveryVisibleVersionAcrossARestart) {
  const bool deeper_level = GetParam();
  auto cfg = tiny();
  cfg.l0_compaction_trigger = 1000;  // only the compactions below
  cfg.partition_rules = {{"k0", "low"}, {"k1", "high"}};
  open(cfg);
  Model model;
  if (deeper_level) {
    // Old versions far down, so that the merge below is not the bottommost.
    round(0, range(0, 200), false, model);
    ASSERT_TRUE(compaction::compact_into(*db_->inner(), cf_, 0, 3));
  }
  round(1, range(0, 150), false, model);
  ASSERT_TRUE(compaction::compact_into(*db_->inner(), cf_, 0, 1));
  ASSERT_TRUE(compaction::compact_into(*db_->inner(), cf_, 1, 2));
  round(2, range(50, 100), false, model);
  round(2, range(100, 130), true, model);  // deleted at or below the snapshot
  ASSERT_TRUE(compaction::compact_into(*db_->inner(), cf_, 0, 1));
  ASSERT_GT(levels()[1].first, 0u);
  ASSERT_GT(levels()[2].first, 0u);
  const Model at_snapshot = model;
  auto snap = std::make_unique<Txn>(db_->begin_with_isolation(2));
  round(3, range(60, 80), false, model);
  round(3, range(10, 30), true, model);  // deleted above the snapshot
  round(3, range(170, 180), false, model);

  ASSERT_TRUE(compaction::compact_into(*db_->inner(), cf_, 0, 2));
  const auto l = levels();
  EXPECT_EQ(l[0].first, 0u);
  EXPECT_EQ(l[1].first, 0u) << "level 1 went down whole";
  EXPECT_GT(l[2].first, 0u);
  // Tombstones above the snapshot stay everywhere; the 30 at or below it only above a deeper
  // level, where they still hide the round-0 values.
  const uint64_t tombstones = deep_counts().first;
  EXPECT_EQ(tombstones, deeper_level ? 50u : 20u);
  // Bottommost outputs are cut and labelled by partition; others carry no label.
  for (const auto& m : cf_->snapshot_ssts()) {
    if (m.level != 2) continue;
    if (deeper_level) {
      EXPECT_FALSE(m.partition) << m.id;
      continue;
    }
    ASSERT_TRUE(m.partition) << m.id;
    EXPECT_EQ(*m.partition, m.smallest < "k1" ? "low" : "high") << m.id;
    EXPECT_EQ(m.smallest < "k1", m.largest < "k1") << "table " << m.id << " spans two partitions";
  }
  check_then_reopen(snap, at_snapshot, model, kKeys);
  auto after = db_->begin();
  check(after, model);
}

INSTANTIATE_TEST_SUITE_P(Bottom, MergeThrough, ::testing::Values(false, true),
                         [](const auto& info) {
                           return info.param ? "AboveALowerLevel" : "AtTheBottom";
                         });

// Level 0 holding more than level 1 may hold goes straight to level 2: level 1 would only be
// merged down whole right after.
TEST_F(CompactionDb, ALevelZeroLargerThanLevelOneGoesStraightBelowIt) {
  ColumnFamilyConfig c;
  c.write_buffer_size = 8192;  // level 1 holds 8 KiB, level 2 80 KiB
  open(c);                     // trigger 4
  Model model;
  for (int f = 0; f < 4; ++f) {
    for (int i = 0; i < 60; ++i) {
      const std::string k = fmt::format("k{:03}", i * 4 + f), v(60, static_cast<char>('a' + f));
      put(k, v);
      model[k] = v;
    }
    flush();
  }
  for (int i = 0; i < 10'000 && cf_->compactions.load() == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_EQ(cf_->compactions.load(), 1u);
  const auto l = levels();
  ASSERT_GE(l.size(), 3u);
  EXPECT_EQ(l[0].first, 0u);
  EXPECT_EQ(l[1].first, 0u);
  EXPECT_GT(l[2].second, 8192u);
  EXPECT_EQ(scan(), model);
  ASSERT_NO_FATAL_FAILURE(reopen());
  EXPECT_EQ(scan(), model);
}

// A family whose write buffer size is 0 flushes every write into a table of its own; its
// compactions, with the space bound and without, settle instead of moving the same data one
// level deeper for ever, and every key reads back as written.
TEST_F(CompactionDb, ZeroWriteBufferSizeCompactionsSettle) {
  ColumnFamilyConfig c;
  c.write_buffer_size = 0;
  c.l0_compaction_trigger = 2;
  Model model;
  for (const bool bounded : {false, true}) {
    SCOPED_TRACE(bounded ? "bounded space" : "fixed limits");
    bounded_space_ = bounded;
    open(c, posix_file_ops(), !bounded);
    for (int i = 0; i < 12; ++i) {
      const std::string k = fmt::format("k{:03}", i), v = fmt::format("{}-{}", i, bounded);
      put(k, v);
      model[k] = v;
    }
    flush();
    ASSERT_TRUE(compaction::run(*db_->inner(), cf_));
    std::vector<compaction::LevelSize> sizes;
    for (const auto& [tables, bytes] : levels()) sizes.push_back({tables, bytes});
    EXPECT_EQ(compaction::pick_level(sizes, cf_->config(), bounded), std::nullopt);
    EXPECT_EQ(scan(), model);
    ASSERT_TRUE(db_->close());
    db_.reset();
  }
}

// With the space bound, two level-0 tables that together outgrow level 1 go down before the count
// trigger, and a level above the bottom that outgrows its share of the bottom joins it; every key
// reads back as written, before and after a restart.
TEST_F(CompactionDb, BoundedSpaceTakesOverwrittenVersionsDownSooner) {
  bounded_space_ = true;
  Model model = open_with_a_large_level_above_the_bottom();
  ASSERT_FALSE(HasFailure());
  ASSERT_TRUE(compaction::run(*db_->inner(), cf_));
  auto l = levels();
  ASSERT_EQ(l.size(), 4u);
  EXPECT_EQ(l[2].first, 0u) << "level 2 joined the bottom";
  EXPECT_EQ(l[0].first, 1u) << "level 0 waits for more bytes or tables";
  {
    std::lock_guard hold(cf_->compaction_lock);
    put_keys_and_flush(model, 60, 'd');
    ASSERT_GT(levels()[0].second, 8192u) << "two tables of level 0 outgrow level 1's limit";
  }
  ASSERT_TRUE(compaction::run(*db_->inner(), cf_));
  l = levels();
  ASSERT_EQ(l.size(), 4u);
  EXPECT_EQ(l[0].first + l[1].first + l[2].first, 0u) << "all went to the bottom";
  EXPECT_EQ(deep_counts().second, 400u) << "one version of each key";
  EXPECT_EQ(scan(), model);
  ASSERT_NO_FATAL_FAILURE(reopen());
  EXPECT_EQ(scan(), model);
}

// Compaction reads every block of its inputs once, just before they go: none of it may take the
// block cache's room from the blocks readers come back to. Readers still fill it.
TEST_F(CompactionDb, CompactionReadsDoNotFillTheBlockCache) {
  open({});  // trigger 4
  const auto& cache = cf_->ctx()->block_cache;
  ASSERT_TRUE(cache && cache->enabled());
  auto cached_blocks = [&] {
    size_t n = 0;
    for (size_t s = 0; s < BlockCache::kShards; ++s) n += cache->shard_entries(s);
    return n;
  };
  Model want;
  for (int f = 0; f < 4; ++f) {
    for (int i = 0; i < 300; ++i) {
      // Without conflict checks, so that the commits read nothing from the tables either.
      auto t = db_->begin_with_isolation(Isolation::ReadCommitted);
      const std::string k = fmt::format("k{:05}", i * 4 + f), v(40, static_cast<char>('a' + f));
      ASSERT_TRUE(t.put(cf_, k, v));
      ASSERT_TRUE(t.commit());
      want[k] = v;
    }
    flush();
  }
  for (int i = 0; i < 10'000 && cf_->compactions.load() == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_EQ(cf_->compactions.load(), 1u);
  EXPECT_EQ(cached_blocks(), 0u);
  EXPECT_EQ(scan(), want);
  EXPECT_GT(cached_blocks(), 0u);
}

// A flush that offers its blocks to the block cache: the first reads of its table read no file,
// and answer as reads from the files do (present, overwritten, deleted and absent keys, by get and
// by scan); the blocks of the tables a compaction deleted leave the cache with them.
TEST_F(CompactionDb, FlushedBlocksServeFirstReadsAndLeaveWithTheirTables) {
  fill_cache_on_flush_ = true;
  ColumnFamilyConfig cfg;
  cfg.l0_compaction_trigger = 3;
  open(cfg);
  const auto& cache = cf_->ctx()->block_cache;
  Model want;
  std::vector<uint64_t> flushed;
  for (int r = 0; r < 3; ++r) {
    for (int i = r; i < 600; i += r + 1) {
      const std::string k = fmt::format("k{:03}", i),
                        v = fmt::format("{}-{}", r, std::string(i % 90, 'v'));
      put(k, v);
      want[k] = v;
    }
    for (int i = r; i < 600; i += 7) {
      del(fmt::format("k{:03}", i));
      want.erase(fmt::format("k{:03}", i));
    }
    const uint64_t compactions = cf_->compactions.load();
    flush();
    if (r < 2) {
      ASSERT_EQ(cf_->compactions.load(), compactions);
      const uint64_t misses = cache->misses();
      auto t = db_->begin();
      check_keys(t, want, 650);
      EXPECT_EQ(cache->misses(), misses) << "round " << r;
      // The third flush starts the compaction at once: only the first two tables are known here.
      flushed.push_back(cf_->snapshot_ssts().front().id);
    }
  }
  for (int i = 0; i < 10'000 && cf_->compactions.load() == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_EQ(cf_->compactions.load(), 1u);
  ASSERT_EQ(flushed.size(), 2u);
  ASSERT_NE(flushed[0], flushed[1]);
  for (uint64_t id : flushed) {
    for (const auto& m : cf_->snapshot_ssts()) ASSERT_NE(m.id, id);
    // Every table's first block lies at offset 0.
    EXPECT_EQ(cache->get(id, 0), nullptr) << id;
  }
  auto t = db_->begin();
  check_keys(t, want, 650);
}

// Offered blocks take only the room the cache has: blocks readers hold stay, and no shard goes
// past its share.
TEST_F(CompactionDb, FlushedBlocksNeverPushOutBlocksReadersUse) {
  fill_cache_on_flush_ = true;
  block_cache_bytes_ = 256 << 10;
  ColumnFamilyConfig cfg;
  cfg.l0_compaction_trigger = 100;
  open(cfg);
  const auto& cache = cf_->ctx()->block_cache;
  auto cached_bytes = [&] {
    uint64_t n = 0;
    for (size_t s = 0; s < BlockCache::kShards; ++s) {
      EXPECT_LE(cache->shard_bytes(s), cache->shard_capacity()) << s;
      n += cache->shard_bytes(s);
    }
    return n;
  };
  Model want;
  for (int i = 0; i < 300; ++i) {
    const std::string k = fmt::format("k{:03}", i), v(150, static_cast<char>('a' + i % 26));
    put(k, v);
    want[k] = v;
  }
  flush();
  auto read_all = [&] {
    auto t = db_->begin();
    for (const auto& [k, v] : want) {
      auto got = t.get(cf_, k);
      ASSERT_TRUE(got) << k;
      EXPECT_EQ(*got, v) << k;
    }
  };
  read_all();
  const uint64_t misses = cache->misses();
  read_all();
  ASSERT_EQ(cache->misses(), misses) << "the first table fits the cache";
  const uint64_t first_table = cached_bytes();
  // A table several times the cache, offered block by block.
  for (int i = 300; i < 6000; ++i) {
    // Past every key of the first table, so that its reads never look into this one.
    put(fmt::format("z{:04}", i), std::string(150, 'z'));
  }
  flush();
  EXPECT_GT(cached_bytes(), first_table);
  read_all();
  EXPECT_EQ(cache->misses(), misses) << "no block of the first table was pushed out";
}

// A block damaged on disk is reported when it is read from the file, whether or not the flush
// offered the table's blocks to the cache.
class DamagedFlushedBlock : public CompactionDb, public ::testing::WithParamInterface<bool> {};

TEST_P(DamagedFlushedBlock, IsStillReportedFromTheFile) {
  fill_cache_on_flush_ = GetParam();
  open({});
  for (int i = 0; i < 200; ++i) put(fmt::format("k{:03}", i), std::string(60, 'v'));
  flush();
  ASSERT_TRUE(get("k000"));
  cf_.reset();
  ASSERT_TRUE(db_->close());
  db_.reset();
  std::vector<fs::path> klogs;
  for (const auto& e : fs::recursive_directory_iterator(dir_.path())) {
    if (e.path().extension() == ".klog") klogs.push_back(e.path());
  }
  ASSERT_EQ(klogs.size(), 1u);
  {
    std::fstream f(klogs[0], std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(40);  // inside the first data block's payload
    f.put('\xff');
  }
  open({}, posix_file_ops(), false);
  auto got = get("k000");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind(), TulmError::Kind::Corruption) << got.error().display();
}

INSTANTIATE_TEST_SUITE_P(BlocksOffered, DamagedFlushedBlock, ::testing::Bool());

std::vector<std::string> klog_files(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().extension() == ".klog") out.push_back(e.path().filename().string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

TEST_F(CompactionDb, FifoDropsTheOldestTablesWholeBySizeAndByAge) {
  ColumnFamilyConfig c;
  c.compaction_style = CompactionStyle::Fifo;
  c.fifo_max_bytes = 5000;  // two or three of the tables below
  c.fifo_max_age = Duration::from_secs(60);
  open(c);
  for (int i = 0; i < 5; ++i) {
    for (int k = 0; k < 10; ++k) put(fmt::format("t{}-{}", i, k), std::string(100, 'a' + i));
    flush();
    ASSERT_TRUE(compaction::run(*db_->inner(), cf_));
  }
  uint64_t total = 0;
  for (const auto& l : levels()) total += l.second;
  EXPECT_LE(total, 5000u);
  EXPECT_EQ(levels().size(), 1u) << "a FIFO family never merges into deeper levels";
  const uint64_t kept = cf_->l0_len();
  ASSERT_GE(kept, 1u);
  EXPECT_EQ(cf_->compactions.load(), 5 - kept);
  EXPECT_EQ(klog_files(cf_->dir()).size(), kept) << "victims' files are deleted";
  EXPECT_EQ(get("t4-3").value_or("?"), std::string(100, 'e'));
  EXPECT_FALSE(get("t0-3"));

  // By age: the klog file's modification time says how old a table is.
  ASSERT_GE(kept, 2u);
  const auto metas = cf_->snapshot_ssts();
  const uint64_t oldest =
      std::min_element(metas.begin(), metas.end(), [](const SstMeta& a, const SstMeta& b) {
        return a.id < b.id;
      })->id;
  const std::string path = fmt::format("{}/{}.klog", cf_->dir(), oldest);
  fs::last_write_time(path, fs::last_write_time(path) - std::chrono::hours(1));
  ASSERT_TRUE(compaction::run(*db_->inner(), cf_));
  EXPECT_EQ(cf_->l0_len(), kept - 1);
  EXPECT_FALSE(fs::exists(path));
  EXPECT_EQ(get("t4-3").value_or("?"), std::string(100, 'e'));

  // What the MANIFEST recorded matches.
  ASSERT_NO_FATAL_FAILURE(reopen());
  EXPECT_EQ(cf_->l0_len(), kept - 1);
  EXPECT_EQ(get("t4-3").value_or("?"), std::string(100, 'e'));
}

// Inputs of a compaction that share no user key go down as they are: the same table files, now
// recorded at the target level. Inputs that would come out differently (another codec, tables cut
// by partition at the bottom) or that share keys with each other or with the target are merged.
// Either way every version reads back as before: at the newest read and at a snapshot taken inside
// the last flushed round (deletes and overwrites after it), by get and by scan, and after a reopen.
struct MoveCase {
  const char* name;
  // Rounds of keys [first, second) written, flushed and compacted into `below_level` first.
  std::vector<std::pair<int, int>> below;
  size_t below_level = 1;
  // Rounds left in level 0 for the compaction into level 1, one table each.
  std::vector<std::pair<int, int>> rounds;
  bool compress_level1 = false;
  bool partitioned = false;
  bool moved = false;
};
void PrintTo(const MoveCase& c, std::ostream* os) { *os << c.name; }

class MoveDown : public CompactionDb, public ::testing::WithParamInterface<MoveCase> {
 protected:
  void round(int r, std::pair<int, int> keys, Model& model) {
    for (int i = keys.first; i < keys.second; ++i) {
      const std::string k = fmt::format("k{:03}", i), v = fmt::format("r{}-{}", r, i);
      put(k, v);
      model[k] = v;
    }
    flush();
  }
  static constexpr int kKeys = 260;
  void check(Txn& t, const Model& want) { check_keys(t, want, kKeys); }
  std::map<uint64_t, uint32_t> table_levels() const {
    std::map<uint64_t, uint32_t> out;
    for (const auto& m : cf_->snapshot_ssts()) out[m.id] = m.level;
    return out;
  }
};

TEST_P(MoveDown, KeepsEveryVersionAndMovesOnlyTablesThatShareNoKey) {
  const MoveCase& c = GetParam();
  ColumnFamilyConfig cfg;
  cfg.l0_compaction_trigger = 1000;  // only the compactions below
  if (c.compress_level1) cfg.level_codecs = {0, 1};
  if (c.partitioned) cfg.partition_rules = {{"k0", "low"}, {"k1", "high"}};
  open(cfg);
  Model model;
  int r = 0;
  for (const auto& keys : c.below) round(r++, keys, model);
  if (!c.below.empty()) {
    ASSERT_TRUE(compaction::compact_into(*db_->inner(), cf_, 0, c.below_level));
  }
  ASSERT_FALSE(c.rounds.empty());
  for (size_t i = 0; i + 1 < c.rounds.size(); ++i) round(r++, c.rounds[i], model);
  // The last round: written, then a snapshot, then deletes and overwrites of some of its keys,
  // all in one table.
  const auto [lo, hi] = c.rounds.back();
  for (int i = lo; i < hi; ++i) {
    const std::string k = fmt::format("k{:03}", i);
    put(k, "old");
    model[k] = "old";
  }
  const Model at_snapshot = model;
  auto snap = std::make_unique<Txn>(db_->begin_with_isolation(2));
  for (int i = lo; i < hi; i += 3) {
    const std::string k = fmt::format("k{:03}", i);
    del(k);
    model.erase(k);
  }
  for (int i = lo + 1; i < hi; i += 3) {
    const std::string k = fmt::format("k{:03}", i);
    put(k, "new");
    model[k] = "new";
  }
  flush();

  std::vector<uint64_t> level0;
  for (const auto& [id, level] : table_levels()) {
    if (level == 0) level0.push_back(id);
  }
  ASSERT_EQ(level0.size(), c.rounds.size());
  ASSERT_TRUE(compaction::compact_into(*db_->inner(), cf_, 0, 1));
  EXPECT_EQ(cf_->l0_len(), 0u);
  auto after = table_levels();
  for (uint64_t id : level0) {
    if (c.moved) {
      EXPECT_EQ(after.count(id) ? after[id] : 99u, 1u) << "table " << id << " moved to level 1";
      EXPECT_TRUE(fs::exists(fmt::format("{}/{}.klog", cf_->dir(), id))) << id;
    } else {
      EXPECT_FALSE(after.count(id)) << "table " << id << " merged";
    }
  }
  // Level 1 holds disjoint tables in key order.
  std::vector<SstMeta> level1;
  for (const auto& m : cf_->snapshot_ssts()) {
    if (m.level == 1) level1.push_back(m);
  }
  for (size_t i = 1; i < level1.size(); ++i) EXPECT_LT(level1[i - 1].largest, level1[i].smallest);

  check_then_reopen(snap, at_snapshot, model, kKeys);
  EXPECT_EQ(table_levels(), after);
  auto reopened = db_->begin();
  check(reopened, model);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MoveDown,
    ::testing::Values(
        MoveCase{"DisjointFlushes", {}, 1, {{0, 40}, {40, 80}, {100, 140}}, false, false, true},
        MoveCase{"OverlappingFlushes", {}, 1, {{0, 40}, {30, 70}}, false, false, false},
        MoveCase{"InsideALevelOneTable", {{0, 100}}, 1, {{20, 30}, {50, 60}}, false, false, false},
        MoveCase{"BesideLevelOneTables", {{0, 40}}, 1, {{50, 60}, {60, 70}}, false, false, true},
        MoveCase{"IntoALevelWithAnotherCodec", {}, 1, {{0, 40}, {40, 80}}, true, false, false},
        MoveCase{"IntoAPartitionedBottom", {}, 1, {{0, 40}, {40, 80}}, false, true, false},
        MoveCase{"PartitionedAboveADeeperLevel",
                 {{200, 240}},
                 2,
                 {{0, 40}, {40, 80}},
                 false,
                 true,
                 true}),
    [](const auto& info) { return std::string(info.param.name); });

// A move is one MANIFEST write over files already in place: a crash before it is written leaves
// the tables at their old level, and the move can run again after the reopen. Level 1 is not the
// bottom (a level 2 holds an older version of the key deleted later), so the tables that hold the
// deletion move rather than being merged, and the deletion keeps hiding that version.
TEST_F(CompactionDb, AMoveCutShortByACrashLeavesTheTablesWhereTheyWere) {
  auto ops = std::make_shared<FaultFileOps>();
  ColumnFamilyConfig c;
  c.l0_compaction_trigger = 1000;
  open(c, ops);
  put("r1-05", "older");
  flush();
  ASSERT_TRUE(compaction::compact_into(*db_->inner(), cf_, 0, 2));
  Model model;
  for (int r = 0; r < 3; ++r) {
    for (int i = 0; i < 30; ++i) {
      const std::string k = fmt::format("r{}-{:02}", r, i);
      put(k, k);
      model[k] = k;
    }
    if (r == 1) {
      del("r1-05");
      model.erase("r1-05");
    }
    flush();
  }
  const auto before = levels();
  ASSERT_EQ(before[0].first, 3u);
  ops->fail_writes("MANIFEST", -1);
  ASSERT_FALSE(compaction::compact_into(*db_->inner(), cf_, 0, 1));
  EXPECT_TRUE(db_->inner()->poison->is_poisoned());
  // The process goes down: the MANIFEST writes of the close fail too, then the power goes.
  EXPECT_FALSE(db_->close());
  db_.reset();
  ops->crash(/*drop_unsynced_creations=*/true);
  ops->clear_faults();

  open({}, ops, false);
  EXPECT_EQ(levels(), before);
  EXPECT_EQ(scan(), model);
  ASSERT_TRUE(compaction::compact_into(*db_->inner(), cf_, 0, 1));
  ASSERT_NO_FATAL_FAILURE(reopen());
  EXPECT_EQ(cf_->l0_len(), 0u);
  EXPECT_EQ(levels()[1].first, 3u);
  EXPECT_EQ(scan(), model);
  EXPECT_FALSE(get("r1-05"));
}

}  // namespace
}  // namespace kelvarin::tulmdb
