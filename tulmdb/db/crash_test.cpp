// Kills a writer process at random moments and checks what a reopen finds: every commit wholly
// present or wholly absent across its column families, and every commit that was acknowledged in
// Full mode before the kill present. In the unified layout each commit spans three column
// families; in the per-column-family layout (where a commit may write one family only) commits
// take the families in turn.
//
// KELVARIN_CRASH_ROUNDS sets the number of kills (a few dozen by default).
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "common/temp_dir.h"
#include "tulmdb/db/db.h"
#include "tulmdb/db/db_inner.h"
#include "tulmdb/db/testutil/kill_writer.h"
#include "tulmdb/db/txn.h"

namespace kelvarin::tulmdb {
namespace {

constexpr const char* kFamilies[] = {"a", "b", "c"};

Options crash_options(const std::string& dir, bool unified) {
  Options o(dir);
  o.unified_memtable = unified;
  o.unified_sync_mode = SyncMode::Full;
  // Small memtables, so that rotations, flushes and MANIFEST writes happen between the kills.
  o.unified_write_buffer_size = 48 << 10;
  o.flush_threads = 2;
  return o;
}

ColumnFamilyConfig crash_config() {
  ColumnFamilyConfig c;
  c.sync_mode = SyncMode::Full;
  c.write_buffer_size = 16 << 10;
  return c;
}

std::string key_of(int round, uint64_t i) { return fmt::format("r{:03}-{:08}", round, i); }

// The families step i writes: all three, or one in turn.
std::vector<size_t> families_of(bool unified, uint64_t i) {
  if (unified) return {0, 1, 2};
  return {static_cast<size_t>(i % 3)};
}

// The writer: commits one transaction per step and reports each acknowledged step on `ack_fd`.
// Never returns.
[[noreturn]] void run_writer(const std::string& dir, bool unified, int round, int ack_fd) {
  auto db = DB::open(crash_options(dir, unified));
  if (!db) _exit(3);
  std::vector<ColumnFamilyRef> cfs;
  for (const char* name : kFamilies) cfs.push_back(db->get_column_family(name));
  for (uint64_t i = 0;; ++i) {
    auto txn = db->begin_with_isolation(static_cast<uint8_t>(i % 5));
    const std::string key = key_of(round, i);
    const std::string value(64 + i % 200, static_cast<char>('a' + i % 26));
    for (size_t f : families_of(unified, i)) {
      if (!txn.put(cfs[f], key, value)) _exit(4);
    }
    // Overwrite a shared key too, so that later versions supersede earlier ones in tables.
    for (size_t f : families_of(unified, i)) {
      if (!txn.put(cfs[f], "latest", key)) _exit(4);
    }
    if (!txn.commit()) _exit(5);
    testutil::ack_step(ack_fd, i);
  }
}

class CrashTest : public ::testing::TestWithParam<bool> {};

TEST_P(CrashTest, KilledWriterLosesNoAcknowledgedCommitAndNoCommitHalfway) {
  const bool unified = GetParam();
  common::TempDir dir("crash");
  {
    auto db = DB::open(crash_options(dir.path(), unified));
    ASSERT_TRUE(db) << db.error().display();
    std::vector<std::pair<std::string, ColumnFamilyConfig>> list;
    for (const char* name : kFamilies) list.emplace_back(name, crash_config());
    ASSERT_TRUE(db->create_column_families(list));
  }
  std::mt19937_64 rng(std::random_device{}());
  std::map<int, uint64_t> acked;  // round -> number of acknowledged steps
  const int rounds = testutil::rounds_from_env("KELVARIN_CRASH_ROUNDS", 24);
  for (int round = 0; round < rounds; ++round) {
    const auto acknowledged = testutil::run_writer_until_killed(
        [&](int ack_fd) { run_writer(dir.path(), unified, round, ack_fd); },
        std::chrono::milliseconds(5 + rng() % 120));
    ASSERT_TRUE(acknowledged);
    acked[round] = *acknowledged;

    auto db = DB::open(crash_options(dir.path(), unified));
    ASSERT_TRUE(db) << "round " << round << ": " << db.error().display();
    auto txn = db->begin();
    std::vector<std::set<std::string>> present;
    for (const char* name : kFamilies) {
      auto cf = db->get_column_family(name);
      ASSERT_TRUE(cf);
      std::set<std::string> keys;
      auto it = txn.new_iterator_bounded(cf, Bound::included("r"), Bound::excluded("s"));
      for (it.seek_to_first(); it.valid(); it.next()) keys.emplace(it.key());
      ASSERT_TRUE(it.status()) << it.status().error().display();
      present.push_back(std::move(keys));
    }
    auto step_of = [](const std::string& key) { return std::stoull(key.substr(5)); };
    auto round_of = [](const std::string& key) { return std::stoi(key.substr(1, 3)); };
    // All or nothing: each surviving commit is in exactly the families it wrote.
    std::set<std::string> all;
    for (const auto& keys : present) all.insert(keys.begin(), keys.end());
    for (const auto& k : all) {
      const auto fams = families_of(unified, step_of(k));
      for (size_t f = 0; f < 3; ++f) {
        const bool wrote = std::find(fams.begin(), fams.end(), f) != fams.end();
        ASSERT_EQ(present[f].contains(k), wrote) << k << " in family " << kFamilies[f];
      }
    }
    // Every acknowledged commit of every round so far is there, with its value.
    for (const auto& [r, count] : acked) {
      for (uint64_t i = 0; i < count; ++i) {
        ASSERT_TRUE(all.contains(key_of(r, i))) << "lost acknowledged commit " << key_of(r, i);
      }
      if (count > 0) {
        const size_t f = families_of(unified, count - 1).front();
        auto v = txn.get(db->get_column_family(kFamilies[f]), key_of(r, count - 1));
        ASSERT_TRUE(v);
        EXPECT_EQ(v->size(), 64 + (count - 1) % 200);
      }
    }
    // Commits are made one after another, so what survived of a round is a prefix of it.
    uint64_t survived = 0;
    while (all.contains(key_of(round, survived))) ++survived;
    for (const auto& k : all) {
      if (round_of(k) == round) {
        ASSERT_LT(step_of(k), survived) << "a gap before " << k;
      }
    }
    // The shared key names the newest surviving commit that wrote the family.
    for (size_t f = 0; f < 3; ++f) {
      if (present[f].empty()) continue;
      auto latest = txn.get(db->get_column_family(kFamilies[f]), "latest");
      ASSERT_TRUE(latest) << kFamilies[f];
      EXPECT_EQ(*latest, *present[f].rbegin()) << kFamilies[f];
    }
    // Sequence numbers continue above everything that survived.
    EXPECT_EQ(db->inner()->visible_seq.load() + 1, db->inner()->next_seq.load());
  }
}

INSTANTIATE_TEST_SUITE_P(Layouts, CrashTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Unified" : "PerFamily"; });

}  // namespace
}  // namespace kelvarin::tulmdb
