// Kills a process that commits from several threads at once, at any moment: in the middle of a
// large append, of a rotation, a flush or a compaction. A kill loses nothing the process handed to
// the kernel, so in every sync mode and layout the reopen must succeed, hold every acknowledged
// commit whole, and hold of each thread's commits exactly a prefix: the acknowledged ones and at
// most the one it was making. Commits range from a few bytes to several MiB, so that a kill often
// falls inside one frame's write, and values above the value-log threshold go to the value file
// once flushed.
//
// KELVARIN_CRASH_ROUNDS sets the number of kills per mode and layout.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <ostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/coding.h"
#include "common/temp_dir.h"
#include "tulmdb/db/db.h"
#include "tulmdb/db/testutil/kill_writer.h"
#include "tulmdb/db/txn.h"

namespace kelvarin::tulmdb {
namespace {

constexpr uint32_t kThreads = 4;

struct LogSetup {
  bool unified = false;
  SyncMode mode = SyncMode::None;
};

std::string name_of(const LogSetup& s) {
  return fmt::format("{}{}", s.unified ? "Unified" : "PerFamily", sync_mode_name(s.mode));
}

void PrintTo(const LogSetup& s, std::ostream* os) { *os << name_of(s); }

Options kill_options(const std::string& dir, const LogSetup& s) {
  Options o(dir);
  o.unified_memtable = s.unified;
  o.unified_sync_mode = s.mode;
  o.unified_sync_interval = Duration::from_millis(10);
  // Small memtables, so that rotations, flushes and compactions run while the writers go on.
  o.unified_write_buffer_size = 8 << 20;
  o.flush_threads = 2;
  o.compaction_threads = 2;
  return o;
}

ColumnFamilyConfig kill_config(const LogSetup& s) {
  ColumnFamilyConfig c;
  c.sync_mode = s.mode;
  c.sync_interval = Duration::from_millis(10);
  c.write_buffer_size = 4 << 20;
  c.l0_compaction_trigger = 2;
  return c;
}

// Step `i` of thread `t` of round `round`.
std::string key_of(int round, uint32_t t, uint64_t i) {
  return fmt::format("r{:02}-t{}-{:06}", round, t, i);
}

// Half the commits are small; one in eight is 1 MiB and one in eight 3 MiB, so that a kill often
// falls inside the write of a large frame.
size_t value_size(uint32_t t, uint64_t i) {
  static constexpr std::array<size_t, 16> kSizes = {
      3,         11,        40,        200,       700,       5'000,     30'000,  70'000,
      150'000,   250'000,   400'000,   600'000,   1 << 20,   1 << 20,   3 << 20, 3 << 20};
  return kSizes[(i * 7 + t * 3) % kSizes.size()];
}

// A value that names its step, so that a value that came back from another commit shows, then
// blocks of a big-endian counter and zeros, as rows of numbered ids are: bytes that read, at
// almost every offset, as the header of a frame whose records fit, which is what the search for
// frames behind a torn one has to read through.
std::string value_of(const std::string& key, size_t size) {
  std::string v(size, '\0');
  for (size_t at = 0, n = 0; at + 4 <= size; at += 16, ++n) {
    common::store_be32(reinterpret_cast<uint8_t*>(v.data() + at), static_cast<uint32_t>(n));
  }
  v.replace(0, std::min(size, key.size()), key, 0, std::min(size, key.size()));
  return v;
}

// The writer: every thread commits its steps one after another, each a large record and a small
// one in family "a" (in the unified layout a third in "b"), and reports each acknowledged step on
// `ack_fd` as the thread in the high half and the step in the low. Never returns.
[[noreturn]] void run_writer(const std::string& dir, const LogSetup& s, int round, int ack_fd) {
  auto db = DB::open(kill_options(dir, s));
  if (!db) _exit(3);
  const auto a = db->get_column_family("a");
  const auto b = db->get_column_family("b");
  std::vector<std::thread> threads;
  for (uint32_t t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (uint64_t i = 0;; ++i) {
        const std::string key = key_of(round, t, i);
        auto txn = db->begin();
        if (!txn.put(a, key, value_of(key, value_size(t, i)))) _exit(4);
        if (!txn.put(a, key + "/tag", "x")) _exit(4);
        if (s.unified && !txn.put(b, key, "y")) _exit(4);
        if (!txn.commit()) _exit(5);
        testutil::ack_step(ack_fd, (uint64_t{t} << 32) | i);
      }
    });
  }
  for (auto& th : threads) th.join();
  _exit(6);
}

// The keys of `cf` from `lower` (included) to `upper` (excluded), each with its value when
// `with_values`.
std::map<std::string, std::string> read_range(const DB& db, const ColumnFamilyRef& cf,
                                              const std::string& lower, const std::string& upper,
                                              bool with_values) {
  std::map<std::string, std::string> out;
  auto txn = db.begin();
  auto it = txn.new_iterator_bounded(cf, Bound::included(lower), Bound::excluded(upper));
  for (it.seek_to_first(); it.valid(); it.next()) {
    out.emplace(std::string(it.key()), with_values ? std::string(it.value()) : std::string());
  }
  EXPECT_TRUE(it.status()) << it.status().error().display();
  return out;
}

class LargeCommitKillTest : public ::testing::TestWithParam<LogSetup> {};

TEST_P(LargeCommitKillTest, EveryReopenHoldsTheAcknowledgedCommitsAndAPrefixOfEachThread) {
  const LogSetup setup = GetParam();
  common::TempDir dir("kill");
  {
    auto db = DB::open(kill_options(dir.path(), setup));
    ASSERT_TRUE(db) << db.error().display();
    ASSERT_TRUE(db->create_column_families({{"a", kill_config(setup)}, {"b", kill_config(setup)}}));
  }
  const uint64_t seed = std::random_device{}();
  SCOPED_TRACE(fmt::format("seed {}", seed));
  std::mt19937_64 rng(seed);
  // What each round left of each thread's steps, once it was checked.
  std::vector<std::array<uint64_t, kThreads>> survived;
  const int rounds = testutil::rounds_from_env("KELVARIN_CRASH_ROUNDS", 8);
  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE(round);
    // Killed once that many commits were acknowledged, whatever the threads are doing then.
    const auto acks = testutil::run_writer_until_acked(
        [&](int ack_fd) { run_writer(dir.path(), setup, round, ack_fd); }, rng() % 48);
    ASSERT_TRUE(acks);
    std::array<uint64_t, kThreads> acked{};
    for (const uint64_t v : *acks) {
      const auto t = static_cast<uint32_t>(v >> 32);
      ASSERT_LT(t, kThreads);
      ASSERT_EQ(v & 0xffffffffu, acked[t]) << "thread " << t << " acknowledged out of order";
      ++acked[t];
    }

    auto db = DB::open(kill_options(dir.path(), setup));
    ASSERT_TRUE(db) << db.error().display();
    const auto a = db->get_column_family("a");
    const auto b = db->get_column_family("b");
    std::array<uint64_t, kThreads> now{};
    for (uint32_t t = 0; t < kThreads; ++t) {
      SCOPED_TRACE(fmt::format("thread {}", t));
      const std::string lower = key_of(round, t, 0).substr(0, 7);
      const std::string upper = lower + "~";
      const auto rows = read_range(*db, a, lower, upper, true);
      uint64_t n = 0;
      while (rows.contains(key_of(round, t, n))) ++n;
      // Each surviving step whole: its large value as written, beside its small record.
      ASSERT_EQ(rows.size(), 2 * n) << "steps of the thread beyond a gap";
      for (uint64_t i = 0; i < n; ++i) {
        const std::string key = key_of(round, t, i);
        ASSERT_TRUE(rows.contains(key + "/tag")) << key << " without its small record";
        ASSERT_EQ(rows.at(key), value_of(key, value_size(t, i))) << key;
      }
      EXPECT_GE(n, acked[t]) << "lost an acknowledged commit";
      EXPECT_LE(n, acked[t] + 1) << "more than the one commit in flight came back";
      if (setup.unified) {
        const auto others = read_range(*db, b, lower, upper, false);
        EXPECT_EQ(others.size(), n) << "a commit came back in part";
      }
      now[t] = n;
    }
    // What earlier reopens found stays as it was.
    for (size_t r = 0; r < survived.size(); ++r) {
      for (uint32_t t = 0; t < kThreads; ++t) {
        const std::string lower = key_of(static_cast<int>(r), t, 0).substr(0, 7);
        EXPECT_EQ(read_range(*db, a, lower, lower + "~", false).size(), 2 * survived[r][t])
            << "round " << r << " thread " << t;
      }
    }
    survived.push_back(now);
    ASSERT_TRUE(db->close());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Modes, LargeCommitKillTest,
    ::testing::Values(LogSetup{false, SyncMode::None}, LogSetup{false, SyncMode::Full},
                      LogSetup{false, SyncMode::Interval}, LogSetup{true, SyncMode::None},
                      LogSetup{true, SyncMode::Full}, LogSetup{true, SyncMode::Interval}),
    [](const auto& info) { return name_of(info.param); });

}  // namespace
}  // namespace kelvarin::tulmdb
