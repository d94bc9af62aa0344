// Table files left behind by crashes: a read-write open removes those no family records, and never
// one it does.
//
// KELVARIN_ORPHAN_CRASH_ROUNDS sets the number of kills of the crash test (a dozen by default).
#include "tulmdb/db/orphans.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "common/temp_dir.h"
#include "tulmdb/db/testutil/kill_writer.h"
#include "tulmdb/db/txn.h"
#include "tulmdb/manifest/manifest.h"

namespace kelvarin::tulmdb {
namespace {

namespace fs = std::filesystem;

TEST(TableFileNumber, OnlyNumberedTableFiles) {
  struct Case {
    const char* name;
    std::optional<uint64_t> want;
  };
  for (const Case& c :
       {Case{"7.klog", 7}, Case{"000012.vlog", 12}, Case{"18446744073709551615.klog", UINT64_MAX},
        Case{"18446744073709551616.klog", std::nullopt}, Case{".klog", std::nullopt},
        Case{"12a.klog", std::nullopt}, Case{"-1.klog", std::nullopt},
        Case{"7.klog.tmp", std::nullopt}, Case{"7.log", std::nullopt},
        Case{"MANIFEST", std::nullopt}}) {
    EXPECT_EQ(table_file_number(c.name), c.want) << c.name;
  }
}

// The table files of `dir`, by name.
std::set<std::string> table_files(const std::string& dir) {
  std::set<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    const std::string name = e.path().filename().string();
    if (table_file_number(name)) out.insert(name);
  }
  return out;
}

class OrphanSweep : public ::testing::TestWithParam<bool> {};

// Planted orphans in the database directory and in a tier go at a read-write open; a read-only
// open leaves them; live tables, other files and unknown directories stay.
TEST_P(OrphanSweep, ReadWriteOpenRemovesUnrecordedTableFiles) {
  common::TempDir dir("orphans");
  Options o(dir.sub("main"));
  o.unified_memtable = GetParam();
  o.tiers.push_back(TierDef{"cold", dir.sub("cold"), nullptr, false});
  std::set<uint64_t> live;
  {
    auto db = DB::open(o);
    ASSERT_TRUE(db) << db.error().display();
    auto cf = (*db->create_column_families({{"a", {}}}))[0];
    auto t = db->begin();
    ASSERT_TRUE(t.put(cf, "small", "v"));
    ASSERT_TRUE(t.put(cf, "large", std::string(700, 'L')));  // goes to a vlog file
    ASSERT_TRUE(t.commit());
    ASSERT_TRUE(db->close());
    for (const auto& s : cf->snapshot_ssts()) live.insert(s.id);
  }
  ASSERT_EQ(live.size(), 1u);
  const uint64_t id = *live.begin();
  const std::string main_cf = dir.sub("main") + "/cf-a";
  const std::string cold_cf = dir.sub("cold") + "/cf-a";
  const std::string gone_cf = dir.sub("main") + "/cf-dropped";
  fs::create_directories(cold_cf);
  fs::create_directories(gone_cf);
  const std::set<std::string> live_files = table_files(main_cf);
  ASSERT_EQ(live_files,
            (std::set<std::string>{fmt::format("{}.klog", id), fmt::format("{}.vlog", id)}));

  const std::vector<std::string> orphans = {
      fmt::format("{}/{}.klog", main_cf, id + 1), fmt::format("{}/{}.vlog", main_cf, id + 1),
      fmt::format("{}/{}.vlog", main_cf, id + 7), fmt::format("{}/{}.klog", cold_cf, id + 9),
      fmt::format("{}/{}.vlog", cold_cf, id + 9)};
  const std::vector<std::string> keep = {fmt::format("{}/LOG", main_cf),
                                         fmt::format("{}/12a.klog", main_cf),
                                         fmt::format("{}/{}.klog.tmp", main_cf, id + 1),
                                         fmt::format("{}/.klog", cold_cf),
                                         fmt::format("{}/99999999999999999999999.klog", main_cf),
                                         fmt::format("{}/{}.klog", gone_cf, id + 1)};
  for (const auto& p : orphans) fs::copy_file(fmt::format("{}/{}.klog", main_cf, id), p);
  for (const auto& p : keep) std::ofstream(p) << "not ours";

  {
    Options ro = o;
    ro.read_only = true;
    auto db = DB::open(ro);
    ASSERT_TRUE(db) << db.error().display();
    for (const auto& p : orphans) EXPECT_TRUE(fs::exists(p)) << "read-only open removed " << p;
  }
  auto db = DB::open(o);
  ASSERT_TRUE(db) << db.error().display();
  for (const auto& p : orphans) EXPECT_FALSE(fs::exists(p)) << p;
  for (const auto& p : keep) EXPECT_TRUE(fs::exists(p)) << p;
  for (const auto& n : live_files) EXPECT_TRUE(fs::exists(main_cf + "/" + n)) << n;
  auto t = db->begin();
  auto cf = db->get_column_family("a");
  EXPECT_EQ(t.get(cf, "small").value_or("?"), "v");
  EXPECT_EQ(t.get(cf, "large").value_or("?"), std::string(700, 'L'));
}

INSTANTIATE_TEST_SUITE_P(Layouts, OrphanSweep, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Unified" : "PerFamily"; });

// The real file system, remembering which table files the opening thread removed: the sweep runs
// on it, while flushes and compactions run on their own threads.
class RecordingOps final : public ForwardingFileOps {
 public:
  explicit RecordingOps(std::thread::id opener) : opener_(opener) {}

  std::set<std::string> removed_by_opener() const {
    std::lock_guard lock(mu_);
    return removed_;
  }

  Status remove(const std::string& path) override {
    auto s = base()->remove(path);
    if (s && std::this_thread::get_id() == opener_) {
      std::lock_guard lock(mu_);
      removed_.insert(path);
    }
    return s;
  }

 private:
  std::thread::id opener_;
  mutable std::mutex mu_;
  std::set<std::string> removed_;
};

constexpr const char* kFamilies[] = {"a", "b"};

Options crash_options(const std::string& dir, bool unified) {
  Options o(dir);
  o.unified_memtable = unified;
  o.unified_write_buffer_size = 32 << 10;
  o.flush_threads = 2;
  return o;
}

ColumnFamilyConfig crash_config() {
  ColumnFamilyConfig c;
  c.write_buffer_size = 16 << 10;
  c.l0_compaction_trigger = 2;  // compactions all the time, so that kills land inside them
  return c;
}

std::string key_of(int round, uint64_t i) { return fmt::format("r{:03}-{:08}", round, i); }
std::string value_of(uint64_t i) { return std::string(100 + i * 37 % 900, char('a' + i % 26)); }

// Commits one key per step, each family in turn, and reports each acknowledged step on `ack_fd`.
// Rewrites a few keys over and over, so that compactions have versions to drop. Never returns.
[[noreturn]] void run_writer(const std::string& dir, bool unified, int round, int ack_fd) {
  auto db = DB::open(crash_options(dir, unified));
  if (!db) _exit(3);
  std::vector<ColumnFamilyRef> cfs;
  for (const char* name : kFamilies) cfs.push_back(db->get_column_family(name));
  for (uint64_t i = 0;; ++i) {
    auto txn = db->begin();
    const auto& cf = cfs[i % 2];
    if (!txn.put(cf, key_of(round, i), value_of(i))) _exit(4);
    if (!txn.put(cf, fmt::format("hot-{}", i % 16), value_of(i))) _exit(4);
    if (!txn.commit()) _exit(5);
    testutil::ack_step(ack_fd, i);
  }
}

class OrphanCrashTest : public ::testing::TestWithParam<bool> {};

// Kills a writer in the middle of its flushes and compactions, then reopens: every table file the
// MANIFEST on disk does not record is gone after the open, every file it records is still there
// and every acknowledged commit reads back.
TEST_P(OrphanCrashTest, KilledFlushesAndCompactionsLeaveNoOrphansAndLoseNoTable) {
  const bool unified = GetParam();
  common::TempDir dir("orphan-crash");
  {
    auto db = DB::open(crash_options(dir.path(), unified));
    ASSERT_TRUE(db) << db.error().display();
    std::vector<std::pair<std::string, ColumnFamilyConfig>> list;
    for (const char* name : kFamilies) list.emplace_back(name, crash_config());
    ASSERT_TRUE(db->create_column_families(list));
  }
  std::mt19937_64 rng(std::random_device{}());
  std::map<int, uint64_t> acked;
  uint64_t orphans_seen = 0;
  const int rounds = testutil::rounds_from_env("KELVARIN_ORPHAN_CRASH_ROUNDS", 12);
  for (int round = 0; round < rounds; ++round) {
    const auto acknowledged = testutil::run_writer_until_killed(
        [&](int ack_fd) { run_writer(dir.path(), unified, round, ack_fd); },
        std::chrono::milliseconds(20 + rng() % 200));
    ASSERT_TRUE(acknowledged);
    acked[round] = *acknowledged;

    // What the crash left: the recorded tables and the rest.
    auto mf = Manifest::load(manifest_path(dir.path()));
    ASSERT_TRUE(mf) << mf.error().display();
    std::set<std::string> recorded, orphans;
    for (const auto& cf : mf->cfs) {
      const std::string cf_dir = fmt::format("{}/cf-{}", dir.path(), cf.name);
      std::set<uint64_t> ids;
      for (const auto& s : cf.ssts) {
        ids.insert(s.id);
        recorded.insert(fmt::format("{}/{}.klog", cf_dir, s.id));
      }
      for (const auto& name : table_files(cf_dir)) {
        const std::string p = fmt::format("{}/{}", cf_dir, name);
        if (ids.contains(*table_file_number(name))) {
          if (name.ends_with(".vlog")) recorded.insert(p);
        } else {
          orphans.insert(p);
        }
      }
    }
    orphans_seen += orphans.size();
    for (const auto& p : recorded) ASSERT_TRUE(fs::exists(p)) << "recorded table missing " << p;

    auto ops = std::make_shared<RecordingOps>(std::this_thread::get_id());
    auto db = DB::open(crash_options(dir.path(), unified), ops);
    ASSERT_TRUE(db) << "round " << round << ": " << db.error().display();
    const auto removed = ops->removed_by_opener();
    for (const auto& p : orphans) EXPECT_TRUE(removed.contains(p)) << "orphan left: " << p;
    for (const auto& p : recorded) {
      ASSERT_FALSE(removed.contains(p)) << "round " << round << ": removed live table " << p;
    }
    auto txn = db->begin();
    for (const auto& [r, count] : acked) {
      for (uint64_t i = 0; i < count; ++i) {
        auto v = txn.get(db->get_column_family(kFamilies[i % 2]), key_of(r, i));
        ASSERT_TRUE(v) << "round " << round << ": " << key_of(r, i) << ": " << v.error().display();
        ASSERT_EQ(v->size(), value_of(i).size()) << key_of(r, i);
      }
    }
  }
  RecordProperty("orphans_removed", static_cast<int>(orphans_seen));
  std::fprintf(stderr, "orphan table files removed over %d kills: %llu\n", rounds,
               static_cast<unsigned long long>(orphans_seen));
}

INSTANTIATE_TEST_SUITE_P(Layouts, OrphanCrashTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Unified" : "PerFamily"; });

}  // namespace
}  // namespace kelvarin::tulmdb
