// Recovery after crashes, seen from outside the process that crashed: writers in a child process
// killed with SIGKILL once they have acknowledged a chosen number of commits (or just before a
// chosen change to the disk), crash after crash over one directory; a log whose last frame a
// crash left cut short or damaged, opened again and crashed once more; a flushed log left behind;
// a recorded table damaged or gone; an open that recovers, killed or losing the power before each
// change it makes; and power losses in the middle of writes, flushes and compactions.
//
// Every commit writes a few keys whose names and values follow from the commit's number, and some
// commits delete an earlier commit's keys as well, so what a reopen finds says exactly which
// commits survived: each one whole or not at all, each thread's commits a prefix of what it wrote,
// every acknowledged one among them, no deleted key back. Scans in both directions and point reads
// must all find exactly that.
//
// KELVARIN_RECOVERY_ROUNDS sets the number of kills per case (a dozen by default),
// KELVARIN_RECOVERY_SEED the seed of the kill points (printed on failure), and
// KELVARIN_RECOVERY_EVERY_STEP makes the reopen test kill before every change instead of a sample.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "common/checksum.h"
#include "common/coding.h"
#include "common/temp_dir.h"
#include "tulmdb/compaction/runner.h"
#include "tulmdb/db/db.h"
#include "tulmdb/db/db_inner.h"
#include "tulmdb/db/testutil/kill_writer.h"
#include "tulmdb/db/testutil/one_family.h"
#include "tulmdb/db/txn.h"
#include "tulmdb/unified/unified_store.h"
#include "tulmdb/wal/log_chain.h"
#include "tulmdb/wal/wal_record.h"

namespace kelvarin::tulmdb {
namespace {

namespace fs = std::filesystem;

constexpr std::array<const char*, 3> kFamilies = {"a", "b", "c"};

// Every family of kFamilies with the one configuration `c`, for create_column_families.
std::vector<std::pair<std::string, ColumnFamilyConfig>> families_with(const ColumnFamilyConfig& c) {
  std::vector<std::pair<std::string, ColumnFamilyConfig>> list;
  for (const char* name : kFamilies) list.emplace_back(name, c);
  return list;
}

// In a writer child: the families of kFamilies, or the child ends with status 3.
std::vector<ColumnFamilyRef> families_or_exit(const DB& db) {
  std::vector<ColumnFamilyRef> cfs;
  for (const char* name : kFamilies) {
    cfs.push_back(db.get_column_family(name));
    if (!cfs.back()) _exit(3);
  }
  return cfs;
}

constexpr uint32_t kThreads = 4;
// What a writer reports once its database is open, before its first commit.
constexpr uint64_t kOpened = ~uint64_t{0};

// The i-th commit of writer thread t in round r.
struct BatchId {
  uint32_t round = 0;
  uint32_t thread = 0;
  uint64_t index = 0;
};

// Every fifth commit of a thread also deletes the keys of that thread's commit two before it.
bool deletes_earlier(uint64_t i) { return i % 5 == 4; }
bool deleted_by_later(uint64_t i) { return i % 5 == 2; }

size_t keys_in(bool unified, uint64_t i) { return unified ? 3 + i % 3 : 1 + i % 4; }

// In the unified layout a commit spans the three families; in the per-family layout a commit
// writes one family only, and a commit and the one that deletes its keys share it.
size_t family_of(bool unified, const BatchId& b, size_t j) {
  return unified ? j % 3 : (b.thread + b.index / 5) % 3;
}

std::string key_of(const BatchId& b, size_t j) {
  return fmt::format("{:03}/{}/{:06}/{}", b.round, b.thread, b.index, j);
}

std::optional<std::pair<BatchId, size_t>> parse_key(std::string_view key) {
  unsigned round = 0, thread = 0;
  unsigned long long index = 0;
  size_t j = 0;
  int used = 0;
  const std::string k(key);
  if (std::sscanf(k.c_str(), "%3u/%u/%6llu/%zu%n", &round, &thread, &index, &j, &used) != 4 ||
      static_cast<size_t>(used) != k.size() || key_of({round, thread, index}, j) != k) {
    return std::nullopt;
  }
  return std::pair{BatchId{round, thread, index}, j};
}

std::string value_of(const BatchId& b, size_t j) {
  // Some values are large enough to go to a table's value log, a few larger than the room a log
  // keeps written ahead of its frames.
  size_t size = j == 0 && b.index % 7 == 3 ? 3000 : 24 + (b.index * 13 + j * 7) % 200;
  if (j == 1 && b.index % 97 == 50) size = 100000;
  std::string v = key_of(b, j) + "|";
  v.resize(size, static_cast<char>('a' + (b.index + j) % 26));
  return v;
}

// The key every commit of writer thread t also overwrites with its own first key, so that a
// reopen shows whether the newest surviving version wins over older ones, across crashes too.
std::string latest_key(uint32_t t) { return fmt::format("latest/{}", t); }

// The contents of each family, key to value.
using Contents = std::array<std::map<std::string, std::string>, kFamilies.size()>;

void add_batch(bool unified, const BatchId& b, Contents& out) {
  for (size_t j = 0; j < keys_in(unified, b.index); ++j) {
    out[family_of(unified, b, j)].emplace(key_of(b, j), value_of(b, j));
  }
}

// What the families must hold when each thread's first `survived[r][t]` commits of each round r
// survived, as the writers of the kill and power loss tests write them (rounds in order).
Contents expected_contents(bool unified,
                           const std::map<uint32_t, std::array<uint64_t, kThreads>>& survived) {
  Contents out;
  for (const auto& [round, counts] : survived) {
    for (uint32_t t = 0; t < kThreads; ++t) {
      for (uint64_t i = 0; i < counts[t]; ++i) {
        const BatchId b{round, t, i};
        out[family_of(unified, b, 0)][latest_key(t)] = key_of(b, 0);
        if (deleted_by_later(i) && i + 2 < counts[t]) continue;
        add_batch(unified, b, out);
      }
    }
  }
  return out;
}

// Each family's contents as a forward scan finds them, checked against a backward scan.
Contents scan(DB& db) {
  Contents out;
  auto txn = db.begin();
  for (size_t f = 0; f < kFamilies.size(); ++f) {
    auto cf = db.get_column_family(kFamilies[f]);
    if (!cf) {
      ADD_FAILURE() << "family " << kFamilies[f] << " is gone";
      continue;
    }
    std::vector<std::pair<std::string, std::string>> forward, backward;
    auto it = txn.new_iterator(cf);
    for (it.seek_to_first(); it.valid(); it.next()) forward.emplace_back(it.key(), it.value());
    EXPECT_TRUE(it.status()) << it.status().error().display();
    auto back = txn.new_iterator(cf);
    for (back.seek_to_last(); back.valid(); back.prev())
      backward.emplace_back(back.key(), back.value());
    EXPECT_TRUE(back.status()) << back.status().error().display();
    std::reverse(backward.begin(), backward.end());
    EXPECT_TRUE(forward == backward) << "scans of family " << kFamilies[f] << " disagree";
    for (auto& [k, v] : forward) out[f].emplace(std::move(k), std::move(v));
  }
  return out;
}

// The first difference between what a family holds and what it should, in words.
std::string first_difference(const std::map<std::string, std::string>& found,
                             const std::map<std::string, std::string>& want) {
  for (const auto& [k, v] : want) {
    auto it = found.find(k);
    if (it == found.end()) return fmt::format("{} is missing", k);
    if (it->second != v)
      return fmt::format("{} holds a wrong value of {} bytes", k, it->second.size());
  }
  for (const auto& [k, v] : found) {
    if (!want.contains(k)) return fmt::format("{} should not be there", k);
  }
  return "none";
}

// Scans and point reads find exactly `want`; keys in `absent` are not found.
void expect_contents(DB& db, const Contents& want,
                     const std::vector<std::pair<size_t, std::string>>& absent) {
  const Contents found = scan(db);
  for (size_t f = 0; f < kFamilies.size(); ++f) {
    EXPECT_TRUE(found[f] == want[f])
        << "family " << kFamilies[f] << ": " << first_difference(found[f], want[f]);
  }
  auto txn = db.begin();
  for (size_t f = 0; f < kFamilies.size(); ++f) {
    auto cf = db.get_column_family(kFamilies[f]);
    if (!cf) continue;
    for (const auto& [k, v] : want[f]) {
      auto got = txn.get(cf, k);
      if (!got || *got != v) {
        ADD_FAILURE() << "point read of " << k << " in " << kFamilies[f] << ": "
                      << (got ? "a wrong value" : got.error().display());
        break;
      }
    }
  }
  for (const auto& [f, k] : absent) {
    auto got = txn.get(db.get_column_family(kFamilies[f]), k);
    if (got) {
      ADD_FAILURE() << k << " is found in " << kFamilies[f] << " by a point read";
    } else {
      EXPECT_EQ(got.error().kind(), TulmError::Kind::NotFound) << got.error().display();
    }
  }
}

// The real file system, except that the process kills itself (SIGKILL, as a crash would) just
// before its `n`-th change to a file or a directory: a crash placed by what the process has done,
// not by when.
class KillAtOps final : public ForwardingFileOps {
 public:
  explicit KillAtOps(uint64_t n) : n_(n) {}
  uint64_t changes() const { return count_.load(); }
  void step() {
    if (count_.fetch_add(1) + 1 == n_) ::kill(::getpid(), SIGKILL);
  }

  Result<std::unique_ptr<WritableFile>> open_write(const std::string& path,
                                                   WriteMode mode) override {
    step();
    auto f = ForwardingFileOps::open_write(path, mode);
    if (!f) return f;
    return std::unique_ptr<WritableFile>(new File(std::move(*f), *this));
  }
  Status rename(const std::string& from, const std::string& to) override {
    step();
    return ForwardingFileOps::rename(from, to);
  }
  Status remove(const std::string& path) override {
    step();
    return ForwardingFileOps::remove(path);
  }
  Status sync_dir(const std::string& dir) override {
    step();
    return ForwardingFileOps::sync_dir(dir);
  }

 private:
  class File final : public ForwardingWritableFile {
   public:
    File(std::unique_ptr<WritableFile> f, KillAtOps& ops)
        : ForwardingWritableFile(std::move(f)), ops_(ops) {}
    Status append(std::string_view data) override {
      ops_.step();
      return ForwardingWritableFile::append(data);
    }
    Status write_at(uint64_t offset, std::string_view data) override {
      ops_.step();
      return ForwardingWritableFile::write_at(offset, data);
    }
    // Passed on as one call, so that the file's own durable write (direct I/O) is the one used.
    Status write_durable_at(uint64_t offset, std::string_view data, bool* sync_failed) override {
      ops_.step();
      return file().write_durable_at(offset, data, sync_failed);
    }
    Status sync() override {
      ops_.step();
      return ForwardingWritableFile::sync();
    }
    Status sync_data() override {
      ops_.step();
      return ForwardingWritableFile::sync_data();
    }
    Status truncate(uint64_t size) override {
      ops_.step();
      return ForwardingWritableFile::truncate(size);
    }

   private:
    KillAtOps& ops_;
  };

  uint64_t n_;
  std::atomic<uint64_t> count_{0};
};

// ---------------------------------------------------------------------------------------------
// Killed writers

struct KillCase {
  const char* name;
  bool unified;
  SyncMode mode;
  // Options::bounded_space: compactions also take level 0 down by its bytes, so more of them run.
  bool bounded = false;
};

void PrintTo(const KillCase& c, std::ostream* os) { *os << c.name; }

// Small memtables and low triggers: rotations, flushes, MANIFEST writes and compactions keep
// happening between the kills.
Options kill_options(const KillCase& c, const std::string& dir, bool read_only) {
  Options o(dir);
  o.unified_memtable = c.unified;
  o.unified_sync_mode = c.mode;
  o.unified_write_buffer_size = 32 << 10;
  o.unified_max_immutable_memtables = 2;
  o.flush_threads = 2;
  o.compaction_threads = 2;
  o.bounded_space = c.bounded;
  o.read_only = read_only;
  return o;
}

ColumnFamilyConfig kill_config(SyncMode mode) {
  ColumnFamilyConfig c;
  c.sync_mode = mode;
  c.write_buffer_size = 12 << 10;
  c.max_immutable_memtables = 2;
  c.l0_compaction_trigger = 2;
  return c;
}

// The writers: kThreads threads, each committing its batches one after another and reporting
// each acknowledged one as (thread << 32 | index). Never returns.
[[noreturn]] void run_writers(const KillCase& c, const std::string& dir, uint32_t round,
                              uint64_t kill_at, int ack_fd) {
  auto db = DB::open(kill_options(c, dir, false), std::make_shared<KillAtOps>(kill_at));
  if (!db) _exit(3);
  const std::vector<ColumnFamilyRef> cfs = families_or_exit(*db);
  testutil::ack_step(ack_fd, kOpened);
  std::vector<std::thread> threads;
  for (uint32_t t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (uint64_t i = 0;; ++i) {
        const BatchId b{round, t, i};
        auto txn = db->begin();
        for (size_t j = 0; j < keys_in(c.unified, i); ++j) {
          if (!txn.put(cfs[family_of(c.unified, b, j)], key_of(b, j), value_of(b, j))) _exit(4);
        }
        if (deletes_earlier(i)) {
          const BatchId e{round, t, i - 2};
          for (size_t j = 0; j < keys_in(c.unified, e.index); ++j) {
            if (!txn.del(cfs[family_of(c.unified, e, j)], key_of(e, j))) _exit(4);
          }
        }
        if (!txn.put(cfs[family_of(c.unified, b, 0)], latest_key(t), key_of(b, 0))) _exit(4);
        if (!txn.commit()) _exit(5);
        testutil::ack_step(ack_fd, (uint64_t{t} << 32) | i);
      }
    });
  }
  for (;;) ::pause();
}

class KillTest : public ::testing::TestWithParam<KillCase> {};

TEST_P(KillTest, EveryAcknowledgedCommitSurvivesWholeAndNothingElseComesBack) {
  const KillCase& c = GetParam();
  common::TempDir dir("recovery-kill");
  {
    auto db = DB::open(kill_options(c, dir.path(), false));
    ASSERT_TRUE(db) << db.error().display();
    ASSERT_TRUE(db->create_column_families(families_with(kill_config(c.mode))));
    ASSERT_TRUE(db->close());
  }
  uint64_t seed = std::random_device{}();
  if (const char* env = std::getenv("KELVARIN_RECOVERY_SEED"))
    seed = std::strtoull(env, nullptr, 10);
  SCOPED_TRACE(fmt::format("KELVARIN_RECOVERY_SEED={}", seed));
  std::mt19937_64 rng(seed);
  std::map<uint32_t, std::array<uint64_t, kThreads>> survived;
  const int rounds = testutil::rounds_from_env("KELVARIN_RECOVERY_ROUNDS", 12);
  for (uint32_t round = 0; round < static_cast<uint32_t>(rounds); ++round) {
    // Odd rounds: the writer kills itself just before a chosen change to the disk. Even rounds:
    // it is killed once a chosen number of values came through the pipe (the open's report,
    // then commits); one in four of them as soon as its database is open, in the middle of what
    // the open set going (the flush of the replayed logs).
    uint64_t target = ~uint64_t{0}, kill_at = 0;
    if (round % 2 == 1) {
      kill_at = 1 + rng() % 3000;
    } else {
      target = rng() % 4 == 0 ? 1 : 2 + rng() % 500;
    }
    SCOPED_TRACE(kill_at != 0 ? fmt::format("round {}, killed before change {}", round, kill_at)
                              : fmt::format("round {}, killed after {} reports", round, target));
    const auto reports = testutil::run_writer_until_acked(
        [&](int ack_fd) { run_writers(c, dir.path(), round, kill_at, ack_fd); }, target);
    ASSERT_TRUE(reports);
    std::array<uint64_t, kThreads> acked{};
    for (uint64_t r : *reports) {
      if (r == kOpened) continue;
      const uint32_t t = static_cast<uint32_t>(r >> 32);
      ASSERT_LT(t, kThreads);
      acked[t] = std::max<uint64_t>(acked[t], (r & 0xffffffffu) + 1);
    }

    // Two rounds in three look with a read-only open, which changes nothing on disk, so that the
    // next writer starts from the state the kill left; the third opens for writing and closes.
    const bool read_only = round % 3 != 2;
    auto db = DB::open(kill_options(c, dir.path(), read_only));
    ASSERT_TRUE(db) << db.error().display();
    const Contents found = scan(*db);
    // How many commits of this round each thread got through: up to its last one found.
    std::array<uint64_t, kThreads> counts{};
    for (const auto& keys : found) {
      for (const auto& [k, v] : keys) {
        if (k.starts_with("latest/")) continue;
        auto parsed = parse_key(k);
        ASSERT_TRUE(parsed) << "a key no writer wrote: " << k;
        const BatchId& b = parsed->first;
        ASSERT_LE(b.round, round) << k;
        ASSERT_LT(b.thread, kThreads) << k;
        if (b.round == round) counts[b.thread] = std::max(counts[b.thread], b.index + 1);
      }
    }
    for (uint32_t t = 0; t < kThreads; ++t) {
      EXPECT_GE(counts[t], acked[t]) << "thread " << t << " lost acknowledged commits";
    }
    survived[round] = counts;
    // The keys that must not be found: those deleted, and those of each thread's first commit
    // past what survived.
    std::vector<std::pair<size_t, std::string>> absent;
    for (const auto& [r, n] : survived) {
      for (uint32_t t = 0; t < kThreads; ++t) {
        for (uint64_t i = 0; i <= n[t]; ++i) {
          if (i < n[t] && !(deleted_by_later(i) && i + 2 < n[t])) continue;
          const BatchId b{r, t, i};
          for (size_t j = 0; j < keys_in(c.unified, i); ++j) {
            absent.emplace_back(family_of(c.unified, b, j), key_of(b, j));
          }
        }
      }
    }
    expect_contents(*db, expected_contents(c.unified, survived), absent);
    if (!read_only) {
      ASSERT_TRUE(db->close());
    }
    if (HasFailure()) return;
  }
}

INSTANTIATE_TEST_SUITE_P(Layouts, KillTest,
                         ::testing::Values(KillCase{"UnifiedFull", true, SyncMode::Full},
                                           KillCase{"PerFamilyFull", false, SyncMode::Full},
                                           KillCase{"UnifiedNone", true, SyncMode::None},
                                           KillCase{"PerFamilyNone", false, SyncMode::None},
                                           KillCase{"PerFamilyInterval", false, SyncMode::Interval},
                                           KillCase{"UnifiedFullBoundedSpace", true, SyncMode::Full,
                                                    true}),
                         [](const auto& info) { return info.param.name; });

// ---------------------------------------------------------------------------------------------
// Logs left damaged by a crash

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_file(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// Few enough that in the per-family layout they all go to family "a" (see family_of).
constexpr uint64_t kTornBatches = 5;

Options torn_options(bool unified, const std::string& dir, bool read_only) {
  Options o(dir);
  o.unified_memtable = unified;
  o.unified_sync_mode = SyncMode::Full;
  o.read_only = read_only;
  return o;
}

// Opens the database with `o` (through `ops`, when given), commits batches 0..count-1 of
// `round` from one thread, each reported once acknowledged, then waits to be killed.
[[noreturn]] void run_batch_writer(const Options& o, std::shared_ptr<FileOps> ops, uint32_t round,
                                   uint64_t count, int ack_fd) {
  const bool unified = o.unified_memtable;
  auto db = DB::open(o, std::move(ops));
  if (!db) _exit(3);
  const std::vector<ColumnFamilyRef> cfs = families_or_exit(*db);
  testutil::ack_step(ack_fd, kOpened);
  for (uint64_t i = 0; i < count; ++i) {
    const BatchId b{round, 0, i};
    auto txn = db->begin();
    for (size_t j = 0; j < keys_in(unified, i); ++j) {
      if (!txn.put(cfs[family_of(unified, b, j)], key_of(b, j), value_of(b, j))) _exit(4);
    }
    if (!txn.commit()) _exit(5);
    testutil::ack_step(ack_fd, i);
  }
  for (;;) ::pause();
}

// The same with large memtables: the frames stay in the log.
[[noreturn]] void run_torn_writer(bool unified, const std::string& dir, uint32_t round,
                                  uint64_t count, int ack_fd) {
  run_batch_writer(torn_options(unified, dir, false), nullptr, round, count, ack_fd);
}

// The newest log file of the database at `dir` that holds frames, and where each frame begins.
struct LogFrames {
  std::string path;
  std::vector<uint64_t> starts;
  uint64_t end = 0;  // of the last frame
};

LogFrames newest_log(bool unified, const std::string& dir) {
  const std::string log_dir = unified ? dir : dir + "/cf-a";
  const LogKind kind = unified ? LogKind::Unified : LogKind::ColumnFamily;
  auto numbers = list_log_numbers(log_dir, kind, posix_file_ops());
  LogFrames out;
  if (!numbers) return out;
  for (auto n = numbers->rbegin(); n != numbers->rend(); ++n) {
    const std::string path = log_file_path(log_dir, kind, *n);
    const std::string bytes = read_file(path);
    LogFrames frames{path, {}, 0};
    uint64_t off = 0;
    // Frames are never empty here: a zero length is where the reserve begins.
    while (off + kFrameHeaderLen <= bytes.size()) {
      const uint32_t len = common::get_le32(bytes.data() + off);
      if (len == 0 || off + kFrameHeaderLen + len > bytes.size()) break;
      frames.starts.push_back(off);
      off += kFrameHeaderLen + len;
    }
    frames.end = off;
    if (!frames.starts.empty()) return frames;
  }
  return out;
}

// One way a crash (or the disk) can leave the log: what it does to the file's bytes, given where
// the last frame begins and ends, and how many batches survive it.
struct LogDamage {
  std::string name;
  std::function<void(std::string& bytes, uint64_t start, uint64_t end)> apply;
  uint64_t survivors;
};

std::vector<LogDamage> log_damages(const LogFrames& log) {
  const uint64_t start = log.starts.back();
  const uint64_t end = log.end;
  const uint64_t n = kTornBatches;
  std::vector<LogDamage> out;
  auto cut_at = [](uint64_t at) {
    return [at](std::string& bytes, uint64_t, uint64_t) { bytes.resize(at); };
  };
  // Cut in its header, at points through its payload, and just before and after its end.
  std::vector<uint64_t> cuts;
  for (uint64_t k = 0; k <= kFrameHeaderLen; ++k) cuts.push_back(start + k);
  for (uint64_t k = 1; k < 10; ++k)
    cuts.push_back(start + kFrameHeaderLen + (end - start - kFrameHeaderLen) * k / 10);
  cuts.push_back(end - 1);
  for (uint64_t at : cuts) {
    out.push_back({fmt::format("cut {} bytes into the last frame", at - start), cut_at(at), n - 1});
  }
  out.push_back({"cut at the end of the last frame", cut_at(end), n});
  out.push_back({"cut one byte into the zeros after the last frame", cut_at(end + 1), n});
  out.push_back({"cut inside the frame before the last",
                 cut_at(log.starts[log.starts.size() - 2] + 9), n - 2});
  // A byte of the last frame changed, with the zeros kept ahead of the frames behind it.
  for (uint64_t k :
       {uint64_t{0}, uint64_t{3}, uint64_t{4}, uint64_t{8}, (end - start) / 2, end - start - 1}) {
    out.push_back({fmt::format("byte {} of the last frame flipped", k),
                   [k](std::string& bytes, uint64_t s, uint64_t) { bytes[s + k] ^= 0x5a; }, n - 1});
  }
  // The last frame's in-place write lost, whole or in its first bytes only.
  out.push_back({"the last frame's header zeroed",
                 [](std::string& bytes, uint64_t s, uint64_t) {
                   std::fill(bytes.begin() + s, bytes.begin() + s + kFrameHeaderLen, '\0');
                 },
                 n - 1});
  out.push_back({"the last frame zeroed",
                 [](std::string& bytes, uint64_t s, uint64_t e) {
                   std::fill(bytes.begin() + s, bytes.begin() + e, '\0');
                 },
                 n - 1});
  return out;
}

// Batches 0..survivors-1 of round 0 whole, the rest of its kTornBatches gone in every family,
// and `extra` batches of round 1.
void expect_torn_contents(DB& db, bool unified, uint64_t survivors, uint64_t extra) {
  Contents want;
  std::vector<std::pair<size_t, std::string>> absent;
  for (uint64_t i = 0; i < kTornBatches; ++i) {
    const BatchId b{0, 0, i};
    if (i < survivors) {
      add_batch(unified, b, want);
    } else {
      for (size_t j = 0; j < keys_in(unified, i); ++j) {
        absent.emplace_back(family_of(unified, b, j), key_of(b, j));
      }
    }
  }
  for (uint64_t i = 0; i < extra; ++i) add_batch(unified, {1, 0, i}, want);
  expect_contents(db, want, absent);
}

// Kills a writer once it has acknowledged kTornBatches synced commits (in their own frames, the
// frames in the newest log of `dir`), the database created first.
void write_torn_batches(bool unified, const std::string& dir) {
  {
    auto db = DB::open(torn_options(unified, dir, false));
    ASSERT_TRUE(db) << db.error().display();
    ColumnFamilyConfig c;
    c.sync_mode = SyncMode::Full;
    ASSERT_TRUE(db->create_column_families(families_with(c)));
    ASSERT_TRUE(db->close());
  }
  auto reports = testutil::run_writer_until_acked(
      [&](int ack_fd) { run_torn_writer(unified, dir, 0, kTornBatches, ack_fd); },
      kTornBatches + 1);
  ASSERT_TRUE(reports);
  ASSERT_EQ(reports->size(), kTornBatches + 1);
}

class TornLogTest : public ::testing::TestWithParam<bool> {};

// A log whose last frame a crash left cut short, damaged or unwritten: the open keeps every
// batch before it and drops that one whole, and the database it opens takes commits that survive
// the next crash too.
TEST_P(TornLogTest, DamagedLastFrameIsDroppedWholeAndTheNextCrashKeepsLaterCommits) {
  const bool unified = GetParam();
  common::TempDir dir("recovery-torn");
  const std::string source = dir.sub("source");
  write_torn_batches(unified, source);
  if (HasFatalFailure()) return;
  const LogFrames log = newest_log(unified, source);
  ASSERT_EQ(log.starts.size(), kTornBatches) << log.path;
  const std::string log_name = log.path.substr(source.size());

  for (const LogDamage& damage : log_damages(log)) {
    SCOPED_TRACE(damage.name);
    const std::string copy = dir.sub("copy");
    fs::remove_all(copy);
    fs::copy(source, copy, fs::copy_options::recursive);
    std::string bytes = read_file(copy + log_name);
    damage.apply(bytes, log.starts.back(), log.end);
    write_file(copy + log_name, bytes);

    // The database opened on the damaged log takes one more commit, then crashes too.
    auto more = testutil::run_writer_until_acked(
        [&](int ack_fd) { run_torn_writer(unified, copy, 1, 1, ack_fd); }, 2);
    ASSERT_TRUE(more);
    ASSERT_EQ(more->size(), 2u) << "the damaged log could not be opened";
    for (bool read_only : {false, true}) {
      auto db = DB::open(torn_options(unified, copy, read_only));
      ASSERT_TRUE(db) << db.error().display();
      expect_torn_contents(*db, unified, damage.survivors, 1);
      ASSERT_TRUE(db->close());
    }
    if (HasFailure()) return;
  }
}

// A commit whose value is a copy of a log (frames and all), its frame cut short by a crash at a
// page boundary inside the copy, or its pages from there left as the zeros the log reserved: the
// open drops that commit alone and keeps every one before it, though whole frames lie in what is
// left of the value.
TEST_P(TornLogTest, ACommitCutShortWhoseValueHoldsLogFramesIsDroppedAlone) {
  const bool unified = GetParam();
  common::TempDir dir("recovery-copy");
  const std::string source = dir.sub("source");
  {
    auto db = DB::open(torn_options(unified, source, false));
    ASSERT_TRUE(db) << db.error().display();
    ColumnFamilyConfig c;
    c.sync_mode = SyncMode::Full;
    ASSERT_TRUE(db->create_column_families(families_with(c)));
    ASSERT_TRUE(db->close());
  }
  std::string copy;
  for (uint64_t s = 1; s <= 1000; ++s) {
    const std::string key = fmt::format("copied/{}", s);
    copy += encode_frame(std::vector<RecordRef>{RecordRef{key, "value", s, 0, 0, 0}});
  }
  auto reports = testutil::run_writer_until_acked(
      [&](int ack_fd) {
        auto db = DB::open(torn_options(unified, source, false));
        if (!db) _exit(3);
        const std::vector<ColumnFamilyRef> cfs = families_or_exit(*db);
        testutil::ack_step(ack_fd, kOpened);
        for (uint64_t i = 0; i < kTornBatches; ++i) {
          const BatchId b{0, 0, i};
          auto txn = db->begin();
          for (size_t j = 0; j < keys_in(unified, i); ++j) {
            if (!txn.put(cfs[family_of(unified, b, j)], key_of(b, j), value_of(b, j))) _exit(4);
          }
          if (!txn.commit()) _exit(5);
          testutil::ack_step(ack_fd, i);
        }
        auto txn = db->begin();
        if (!txn.put(cfs[0], "copy", copy) || !txn.commit()) _exit(6);
        testutil::ack_step(ack_fd, kTornBatches);
        for (;;) ::pause();
      },
      kTornBatches + 2);
  ASSERT_TRUE(reports);
  ASSERT_EQ(reports->size(), kTornBatches + 2);
  const LogFrames log = newest_log(unified, source);
  ASSERT_EQ(log.starts.size(), kTornBatches + 1) << log.path;
  const std::string log_name = log.path.substr(source.size());
  const uint64_t start = log.starts.back();

  for (uint64_t at = (start + 256 + 4095) / 4096 * 4096; at < log.end; at += 4096) {
    for (const bool zeros : {false, true}) {
      SCOPED_TRACE(fmt::format("cut at {}{}", at, zeros ? ", zeros from there" : ""));
      const std::string target = dir.sub("copy");
      fs::remove_all(target);
      fs::copy(source, target, fs::copy_options::recursive);
      std::string bytes = read_file(target + log_name);
      if (zeros) {
        std::fill(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                  bytes.begin() + static_cast<std::ptrdiff_t>(log.end), '\0');
      } else {
        bytes.resize(at);
      }
      write_file(target + log_name, bytes);
      auto db = DB::open(torn_options(unified, target, false));
      ASSERT_TRUE(db) << db.error().display();
      expect_torn_contents(*db, unified, kTornBatches, 0);
      auto txn = db->begin();
      auto got = txn.get(db->get_column_family(kFamilies[0]), "copy");
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().kind(), TulmError::Kind::NotFound);
      ASSERT_TRUE(db->close());
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Layouts, TornLogTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Unified" : "PerFamily"; });

// ---------------------------------------------------------------------------------------------
// A log damaged ahead of acknowledged commits

class DamagedLogTest : public ::testing::TestWithParam<bool> {};

// Damage no crash leaves: a frame changed with whole, acknowledged frames behind it. Opening past
// it would drop every commit behind it, so the open fails, read-only too, with Corruption naming
// the log and where its damage begins, and leaves the log as it was: put right again, the log
// opens with every commit.
TEST_P(DamagedLogTest, DamageAheadOfWholeFramesFailsTheOpenAndLosesNothing) {
  const bool unified = GetParam();
  common::TempDir dir("recovery-damaged");
  const std::string source = dir.sub("source");
  write_torn_batches(unified, source);
  if (HasFatalFailure()) return;
  const LogFrames log = newest_log(unified, source);
  ASSERT_EQ(log.starts.size(), kTornBatches) << log.path;
  const std::string log_name = log.path.substr(source.size());
  const std::string original = read_file(log.path);

  struct Damage {
    std::string name;
    uint64_t at;    // the byte changed
    uint64_t stop;  // where replay finds the damage
    bool zero_header = false;
    // Applied instead of changing the byte at `at`.
    std::function<void(std::string&)> edit = nullptr;
  };
  const uint64_t first = log.starts[0];
  const uint64_t middle = log.starts[2];
  const uint64_t first_len = log.starts[1] - first;
  std::vector<Damage> damages;
  for (uint64_t k : {uint64_t{0}, uint64_t{3}, uint64_t{4}, uint64_t{7}, kFrameHeaderLen,
                     first_len / 2, first_len - 1}) {
    damages.push_back({fmt::format("byte {} of the first frame flipped", k), first + k, first});
  }
  damages.push_back(
      {"a payload byte of the third frame flipped", middle + kFrameHeaderLen + 1, middle});
  // A lost header reads as an empty frame; the damage shows in the bytes behind it.
  damages.push_back({"the first frame's header zeroed", first, first + kFrameHeaderLen, true});
  // A frame zeroed whole, inside one sector, so that no power loss explains it: the writer writes
  // no empty frames, and the zeros must not read as empty frames that the commits behind follow.
  for (size_t i = 1; i + 2 < log.starts.size(); ++i) {
    const uint64_t s = log.starts[i];
    const uint64_t e = log.starts[i + 1];
    if (s / 512 != e / 512) continue;
    damages.push_back({fmt::format("frame {} zeroed", i), s, s, false, [s, e](std::string& b) {
                         std::fill(b.begin() + static_cast<std::ptrdiff_t>(s),
                                   b.begin() + static_cast<std::ptrdiff_t>(e), '\0');
                       }});
    break;
  }
  // The last frame logged whole (its CRC holds) with a record that does not decode: no crash
  // leaves that, and its commit was acknowledged, so it is not dropped as a torn tail would be.
  const uint64_t last = log.starts.back();
  damages.push_back({"the last frame matches its CRC but does not decode", last, last, false,
                     [last, end = log.end](std::string& b) {
                       std::string payload =
                           b.substr(last + kFrameHeaderLen, end - last - kFrameHeaderLen);
                       payload += std::string("\x00\x05", 2);
                       std::string frame(kFrameHeaderLen, '\0');
                       common::store_le32(frame.data(), static_cast<uint32_t>(payload.size()));
                       common::store_le32(frame.data() + 4, common::crc32(payload));
                       frame += payload;
                       if (b.size() < last + frame.size()) b.resize(last + frame.size(), '\0');
                       b.replace(last, frame.size(), frame);
                     }});

  for (const Damage& damage : damages) {
    SCOPED_TRACE(damage.name);
    const std::string copy = dir.sub("copy");
    fs::remove_all(copy);
    fs::copy(source, copy, fs::copy_options::recursive);
    std::string bytes = original;
    if (damage.edit) {
      damage.edit(bytes);
    } else if (damage.zero_header) {
      std::fill_n(bytes.begin() + static_cast<std::ptrdiff_t>(damage.at), kFrameHeaderLen, '\0');
    } else {
      bytes[damage.at] ^= 0x5a;
    }
    write_file(copy + log_name, bytes);
    for (bool read_only : {false, true}) {
      auto db = DB::open(torn_options(unified, copy, read_only));
      ASSERT_FALSE(db) << "opened past the damage";
      EXPECT_EQ(db.error().kind(), TulmError::Kind::Corruption) << db.error().display();
      const std::string text = db.error().display();
      EXPECT_NE(text.find(copy + log_name), std::string::npos) << text;
      EXPECT_NE(text.find(fmt::format("offset {},", damage.stop)), std::string::npos) << text;
    }
    EXPECT_TRUE(read_file(copy + log_name) == bytes) << "the failed open changed the log";
    write_file(copy + log_name, original);
    auto db = DB::open(torn_options(unified, copy, false));
    ASSERT_TRUE(db) << db.error().display();
    expect_torn_contents(*db, unified, kTornBatches, 0);
    ASSERT_TRUE(db->close());
    if (HasFailure()) return;
  }
}

INSTANTIATE_TEST_SUITE_P(Layouts, DamagedLogTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Unified" : "PerFamily"; });

// ---------------------------------------------------------------------------------------------
// A log directory that cannot be listed

// The real file system, except that listing `dir` fails as a failing disk makes it (EIO).
class UnlistableDirOps final : public ForwardingFileOps {
 public:
  explicit UnlistableDirOps(std::string dir) : dir_(std::move(dir)) {}
  Result<std::vector<std::string>> list(const std::string& dir) override {
    if (fs::path(dir).lexically_normal() == fs::path(dir_).lexically_normal()) {
      return fail(TulmError::io_errno(EIO, dir));
    }
    return ForwardingFileOps::list(dir);
  }

 private:
  std::string dir_;
};

class UnlistedLogTest : public ::testing::TestWithParam<bool> {};

// The directory that holds the logs of acknowledged commits cannot be listed: the open fails,
// read-only too, instead of opening without them; listed again, it opens with every commit.
TEST_P(UnlistedLogTest, AListingFailureFailsTheOpenInsteadOfSkippingTheLogs) {
  const bool unified = GetParam();
  common::TempDir dir("recovery-unlisted");
  const std::string db_dir = dir.sub("db");
  write_torn_batches(unified, db_dir);
  if (HasFatalFailure()) return;
  const auto ops = std::make_shared<UnlistableDirOps>(unified ? db_dir : db_dir + "/cf-a");
  for (bool read_only : {true, false}) {
    auto db = DB::open(torn_options(unified, db_dir, read_only), ops);
    ASSERT_FALSE(db) << (read_only ? "read-only: " : "") << "opened without the logs";
    EXPECT_EQ(db.error().kind(), TulmError::Kind::Io) << db.error().display();
  }
  auto db = DB::open(torn_options(unified, db_dir, false));
  ASSERT_TRUE(db) << db.error().display();
  expect_torn_contents(*db, unified, kTornBatches, 0);
  ASSERT_TRUE(db->close());
}

INSTANTIATE_TEST_SUITE_P(Layouts, UnlistedLogTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Unified" : "PerFamily"; });

// ---------------------------------------------------------------------------------------------
// A recorded table whose file is gone

class MissingTableTest : public ::testing::TestWithParam<bool> {};

// A table the MANIFEST records whose key file is missing (deleted by hand, lost with a disk): a
// read that needs it fails, naming the file, read-only too; it never answers as if the keys it
// holds had never been written.
TEST_P(MissingTableTest, AReadOfARecordedTableWithoutItsFileFailsInsteadOfFindingNothing) {
  const bool unified = GetParam();
  common::TempDir dir("recovery-missing-table");
  Options o(dir.path());
  o.unified_memtable = unified;
  o.flush_threads = 1;
  {
    auto db = DB::open(o);
    ASSERT_TRUE(db) << db.error().display();
    auto cf = (*db->create_column_families({{"a", ColumnFamilyConfig{}}}))[0];
    auto txn = db->begin();
    ASSERT_TRUE(txn.put(cf, "k", "v"));
    ASSERT_TRUE(txn.commit());
    testutil::flush_and_wait(*db, cf, unified);
    ASSERT_EQ(cf->snapshot_ssts().size(), 1u);
    ASSERT_TRUE(db->close());
  }
  std::string removed;
  for (const auto& e : fs::directory_iterator(dir.sub("cf-a"))) {
    if (e.path().extension() == ".klog") removed = e.path().string();
  }
  ASSERT_FALSE(removed.empty());
  fs::remove(removed);
  for (bool read_only : {true, false}) {
    SCOPED_TRACE(read_only ? "read-only" : "read-write");
    Options again = o;
    again.read_only = read_only;
    auto db = DB::open(again);
    ASSERT_TRUE(db) << db.error().display();
    auto k = db->begin().get(db->get_column_family("a"), "k");
    ASSERT_FALSE(k) << "k reads " << *k;
    EXPECT_EQ(k.error().kind(), TulmError::Kind::Io) << k.error().display();
    EXPECT_NE(k.error().display().find(removed), std::string::npos) << k.error().display();
    // A scan over it says so too, rather than ending as if the range were empty.
    auto txn = db->begin();
    auto it = txn.new_iterator(db->get_column_family("a"));
    it.seek("");
    EXPECT_FALSE(it.valid());
    auto st = it.status();
    ASSERT_FALSE(st) << "the scan ended as if the family were empty";
    EXPECT_EQ(st.error().kind(), TulmError::Kind::Io) << st.error().display();
    ASSERT_TRUE(db->close());
  }
}

INSTANTIATE_TEST_SUITE_P(Layouts, MissingTableTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Unified" : "PerFamily"; });

// ---------------------------------------------------------------------------------------------
// A flushed log left behind

// The real file system, except that the first removal of a path ending in `name` fails and
// leaves the file where it is.
class KeepFirstRemovalOps final : public ForwardingFileOps {
 public:
  explicit KeepFirstRemovalOps(std::string name) : name_(std::move(name)) {}
  Status remove(const std::string& path) override {
    if (path.ends_with(name_) && !kept_.exchange(true)) {
      return fail(TulmError::io(IoError::other(fmt::format("{}: removal held back", path))));
    }
    return ForwardingFileOps::remove(path);
  }

 private:
  std::string name_;
  std::atomic<bool> kept_{false};
};

void wait_until(const std::function<bool()>& done) {
  while (!done()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

class FlushedLogTest : public ::testing::TestWithParam<bool> {};

// A log whose memtable is in recorded tables can outlive its flush: a crash right after the
// flush's MANIFEST write leaves it while the other flush threads and the compaction thread go on,
// and so does a deletion that fails. A key it holds, deleted later and compacted away for good,
// must not come back from it when the database opens again.
TEST_P(FlushedLogTest, DeletedKeyDoesNotComeBackFromALogLeftBehind) {
  const bool unified = GetParam();
  common::TempDir dir("recovery-flushed");
  auto ops = std::make_shared<KeepFirstRemovalOps>(unified ? "/unified-wal-0.log" : "/wal-0.log");
  Options o(dir.path());
  o.unified_memtable = unified;
  o.flush_threads = 1;
  ColumnFamilyConfig c;
  c.l0_compaction_trigger = 2;
  {
    auto db = DB::open(o, ops);
    ASSERT_TRUE(db) << db.error().display();
    auto cf = (*db->create_column_families({{"a", c}}))[0];
    auto flush = [&] {
      if (unified) {
        db->inner()->unified->rotate(true);
      } else {
        cf->rotate_memtable(true);
      }
      wait_until([&] { return db->inner()->pending_flushes->load() == 0; });
    };
    for (const bool live : {true, false}) {
      auto txn = db->begin();
      ASSERT_TRUE(live ? txn.put(cf, "k", "old") : txn.del(cf, "k"));
      ASSERT_TRUE(txn.put(cf, live ? "first" : "second", "x"));
      ASSERT_TRUE(txn.commit());
      flush();
    }
    // The two level-0 tables merge into the bottom level, where the deleted key leaves for good.
    wait_until([&] { return cf->compactions.load() > 0 && cf->l0_len() == 0; });
    EXPECT_EQ(db->begin().get(cf, "k").error().kind(), TulmError::Kind::NotFound);
    ASSERT_TRUE(db->close());
  }
  auto db = DB::open(o);
  ASSERT_TRUE(db) << db.error().display();
  auto cf = db->get_column_family("a");
  auto txn = db->begin();
  EXPECT_EQ(txn.get(cf, "first").value_or("?"), "x");
  EXPECT_EQ(txn.get(cf, "second").value_or("?"), "x");
  auto k = txn.get(cf, "k");
  EXPECT_FALSE(k) << "the deleted key is back with " << *k;
}

INSTANTIATE_TEST_SUITE_P(Layouts, FlushedLogTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Unified" : "PerFamily"; });

// The real file system, except that table files cannot be created while held (a flush thread
// waits at its table until released), and that once armed the next MANIFEST rename, or the next
// creation of a table file, fails.
class HeldTablesOps final : public ForwardingFileOps {
 public:
  void hold_tables(bool on) {
    {
      std::lock_guard lock(mu_);
      held_ = on;
    }
    cv_.notify_all();
  }
  void fail_next_manifest_rename() { fail_rename_.store(true); }
  void fail_next_table() { fail_table_.store(true); }

  Result<std::unique_ptr<WritableFile>> open_write(const std::string& path,
                                                   WriteMode mode) override {
    if (path.ends_with(".klog")) {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return !held_; });
      if (fail_table_.exchange(false)) {
        return fail(TulmError::io(IoError::other(fmt::format("{}: creation failed", path))));
      }
    }
    return ForwardingFileOps::open_write(path, mode);
  }
  Status rename(const std::string& from, const std::string& to) override {
    if (to.ends_with("/MANIFEST") && fail_rename_.exchange(false)) {
      return fail(TulmError::io(IoError::other(fmt::format("{}: rename failed", from))));
    }
    return ForwardingFileOps::rename(from, to);
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool held_ = false;
  std::atomic<bool> fail_rename_{false};
  std::atomic<bool> fail_table_{false};
};

// Puts "k" and then deletes it, each commit in a memtable of its own, with the flushes held so
// that both commits are in before the first flush fails and poisons the database; with
// `own_keys`, each commit also puts a key only it writes ("first", "second"). Flushes stay held.
void put_then_delete_in_two_memtables(DB& db, const ColumnFamilyRef& cf, HeldTablesOps& ops,
                                      bool unified, bool own_keys) {
  ops.hold_tables(true);
  for (const bool live : {true, false}) {
    auto txn = db.begin();
    ASSERT_TRUE(live ? txn.put(cf, "k", "old") : txn.del(cf, "k"));
    if (own_keys) {
      ASSERT_TRUE(txn.put(cf, live ? "first" : "second", "x"));
    }
    ASSERT_TRUE(txn.commit());
    if (unified) {
      db.inner()->unified->rotate(true);
    } else {
      cf->rotate_memtable(true);
    }
  }
}

class UnrecordedFlushTest : public ::testing::TestWithParam<bool> {};

// A flush whose MANIFEST write failed keeps its logs: until a MANIFEST records its table, they are
// the only durable copy of its commits. Once a later write (another flush's, a compaction's)
// records the table, they are a log left behind like any other: a key they hold, deleted later
// and compacted away for good, must not come back from them at the next open.
TEST_P(UnrecordedFlushTest, DeletedKeyDoesNotComeBackFromTheLogsOfAFlushRecordedLater) {
  const bool unified = GetParam();
  common::TempDir dir("recovery-unrecorded");
  auto ops = std::make_shared<HeldTablesOps>();
  Options o(dir.path());
  o.unified_memtable = unified;
  o.flush_threads = 1;
  ColumnFamilyConfig c;
  c.l0_compaction_trigger = 2;
  {
    auto db = DB::open(o, ops);
    ASSERT_TRUE(db) << db.error().display();
    auto cf = (*db->create_column_families({{"a", c}}))[0];
    ASSERT_NO_FATAL_FAILURE(put_then_delete_in_two_memtables(*db, cf, *ops, unified, true));
    ops->fail_next_manifest_rename();
    ops->hold_tables(false);
    wait_until([&] { return db->inner()->pending_flushes->load() == 0; });
    ASSERT_TRUE(db->inner()->poison->is_poisoned());
    // The second flush's MANIFEST records both tables; they merge into the bottom level, where
    // the deleted key leaves for good.
    wait_until([&] { return cf->compactions.load() > 0 && cf->l0_len() == 0; });
    EXPECT_EQ(db->begin().get(cf, "k").error().kind(), TulmError::Kind::NotFound);
    (void)db->close();
  }
  auto db = DB::open(o);
  ASSERT_TRUE(db) << db.error().display();
  auto cf = db->get_column_family("a");
  auto txn = db->begin();
  EXPECT_EQ(txn.get(cf, "first").value_or("?"), "x");
  EXPECT_EQ(txn.get(cf, "second").value_or("?"), "x");
  auto k = txn.get(cf, "k");
  EXPECT_FALSE(k) << "the deleted key is back with " << *k;
}

INSTANTIATE_TEST_SUITE_P(Layouts, UnrecordedFlushTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Unified" : "PerFamily"; });

// A unified memtable whose flush failed holds versions older than every newer memtable's. Flushed
// ahead of it, a newer one's tombstone reaches the bottom level, where a merge drops it with
// nothing below to hide: the older memtable's version of the key then shows again, and its flush
// at close makes that last.
TEST(UnifiedFlushOrderTest, ANewerMemtableWaitsForAnOlderOneWhoseFlushFailed) {
  common::TempDir dir("recovery-flush-order");
  auto ops = std::make_shared<HeldTablesOps>();
  Options o(dir.path());
  o.unified_memtable = true;
  o.flush_threads = 1;
  ColumnFamilyConfig c;
  c.l0_compaction_trigger = 1;
  {
    auto db = DB::open(o, ops);
    ASSERT_TRUE(db) << db.error().display();
    auto cf = (*db->create_column_families({{"a", c}}))[0];
    ASSERT_NO_FATAL_FAILURE(put_then_delete_in_two_memtables(*db, cf, *ops, true, false));
    ops->fail_next_table();
    ops->hold_tables(false);
    wait_until([&] { return db->inner()->pending_flushes->load() == 0; });
    ASSERT_TRUE(db->inner()->poison->is_poisoned());
    ASSERT_TRUE(compaction::run(*db->inner(), cf));
    auto k = db->begin().get(cf, "k");
    EXPECT_FALSE(k) << "the deleted key is back with " << *k;
    (void)db->close();
  }
  auto db = DB::open(o);
  ASSERT_TRUE(db) << db.error().display();
  auto cf = db->get_column_family("a");
  auto k = db->begin().get(cf, "k");
  EXPECT_FALSE(k) << "the deleted key is back with " << *k;
  EXPECT_TRUE(db->close());
}

// ---------------------------------------------------------------------------------------------
// A recorded table damaged or gone

// A table the MANIFEST records but whose files a lost write (or a lost disk block) left short,
// damaged or missing: the open may succeed, but no read may take the damage for an absent key.
// Every point read gives the right value or an error other than NotFound, and a scan either ends
// in an error or finds everything.
TEST(DamagedTableTest, ReadsReportTheDamageInsteadOfMissingKeys) {
  struct Case {
    const char* name;
    const char* ext;  // the file damaged
    std::function<void(const std::string& path)> damage;
  };
  auto cut_to = [](double part) {
    return [part](const std::string& path) {
      fs::resize_file(path,
                      static_cast<uintmax_t>(static_cast<double>(fs::file_size(path)) * part));
    };
  };
  auto flip_at = [](double part) {
    return [part](const std::string& path) {
      std::string bytes = read_file(path);
      bytes[static_cast<size_t>(static_cast<double>(bytes.size()) * part)] ^= 0x5a;
      write_file(path, bytes);
    };
  };
  const Case cases[] = {
      {"key log removed", ".klog", [](const std::string& p) { fs::remove(p); }},
      {"value log removed", ".vlog", [](const std::string& p) { fs::remove(p); }},
      {"key log cut to its first half", ".klog", cut_to(0.5)},
      {"key log cut to nothing", ".klog", cut_to(0)},
      {"value log cut to its first half", ".vlog", cut_to(0.5)},
      {"a byte flipped early in the key log", ".klog", flip_at(0.1)},
      {"a byte flipped in the middle of the value log", ".vlog", flip_at(0.5)},
  };
  const bool unified = true;
  common::TempDir dir("recovery-table");
  const std::string source = dir.sub("source");
  Contents want;
  {
    auto db = DB::open(torn_options(unified, source, false));
    ASSERT_TRUE(db) << db.error().display();
    auto cfs = db->create_column_families(families_with(ColumnFamilyConfig{}));
    ASSERT_TRUE(cfs);
    for (uint64_t i = 0; i < 200; ++i) {
      const BatchId b{0, 0, i};
      auto txn = db->begin();
      for (size_t j = 0; j < keys_in(unified, i); ++j) {
        ASSERT_TRUE(txn.put((*cfs)[family_of(unified, b, j)], key_of(b, j), value_of(b, j)));
      }
      ASSERT_TRUE(txn.commit());
      add_batch(unified, b, want);
    }
    ASSERT_TRUE(db->close());  // one table per family
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string copy = dir.sub("copy");
    fs::remove_all(copy);
    fs::copy(source, copy, fs::copy_options::recursive);
    std::string victim;
    for (const auto& e : fs::directory_iterator(copy + "/cf-a")) {
      if (e.path().extension() == c.ext) victim = e.path();
    }
    ASSERT_FALSE(victim.empty());
    c.damage(victim);

    auto db = DB::open(torn_options(unified, copy, false));
    if (!db) continue;  // refusing to open is a report too
    auto cf = db->get_column_family("a");
    ASSERT_TRUE(cf);
    auto txn = db->begin();
    for (const auto& [k, v] : want[0]) {
      auto got = txn.get(cf, k);
      if (got) {
        ASSERT_EQ(*got, v) << k;
      } else {
        ASSERT_NE(got.error().kind(), TulmError::Kind::NotFound) << k << " reads as absent";
      }
    }
    std::map<std::string, std::string> scanned;
    auto it = txn.new_iterator(cf);
    for (it.seek_to_first(); it.valid(); it.next()) scanned.emplace(it.key(), it.value());
    if (it.status()) {
      EXPECT_TRUE(scanned == want[0])
          << "the scan ended cleanly: " << first_difference(scanned, want[0]);
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Crashes at every step of an open that recovers

// File operations over `fault` that cut the power (FaultFileOps::crash: unsynced bytes lost,
// unsynced writes over synced bytes torn, files whose directory was not synced since their
// creation gone) just before the n-th change to a file or a directory, whichever thread makes it.
// That change and every later one fail without touching the disk: the machine is down, and the
// process only runs on so that the test can look at what it was told.
//
// Changes are made one at a time, so that the power never goes while another thread is in the
// middle of one (where FaultFileOps could not tell what the disk holds). A rename counts as
// durable at once: FaultFileOps would drop a renamed file whose directory was not synced yet as
// an unsynced creation, where a file system keeps the old file or the new one. A removal is not
// durable until its directory is synced: a file removed since then comes back at the power loss
// (one created since then too stays gone).
class PowerLossAtOps final : public ForwardingFileOps {
 public:
  PowerLossAtOps(std::shared_ptr<FaultFileOps> fault, uint64_t n)
      : ForwardingFileOps(fault), fault_(std::move(fault)), n_(n) {}
  uint64_t changes() const { return count_.load(); }
  bool lost() const { return n_ != 0 && count_.load() >= n_; }

  // Makes the change `op` unless the power is off (or goes now).
  template <typename Op>
  auto change(Op&& op) -> decltype(op()) {
    std::lock_guard lock(mu_);
    const uint64_t at = count_.fetch_add(1) + 1;
    if (at == n_) {
      for (const auto& [path, bytes] : removed_) {
        std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
      }
      fault_->crash(true, FaultFileOps::LostOverwrite::Tear);
    }
    if (n_ != 0 && at >= n_) return fail(TulmError::io(IoError::other("the power is off")));
    return op();
  }

  Result<std::unique_ptr<WritableFile>> open_write(const std::string& path,
                                                   WriteMode mode) override {
    return change([&]() -> Result<std::unique_ptr<WritableFile>> {
      const bool fresh = !exists(path);
      auto f = ForwardingFileOps::open_write(path, mode);
      if (!f) return f;
      if (fresh) fresh_.insert(path);
      return std::unique_ptr<WritableFile>(new File(std::move(*f), *this));
    });
  }
  Status rename(const std::string& from, const std::string& to) override {
    return change([&]() -> Status {
      if (auto r = ForwardingFileOps::rename(from, to); !r) return r;
      fresh_.erase(from);
      removed_.erase(to);
      return synced_dir(parent_dir(to));
    });
  }
  Status remove(const std::string& path) override {
    return change([&]() -> Status {
      if (!fresh_.erase(path) && exists(path)) removed_[path] = read_file(path);
      return ForwardingFileOps::remove(path);
    });
  }
  Status sync_dir(const std::string& dir) override {
    return change([&] { return synced_dir(dir); });
  }

 private:
  class File final : public ForwardingWritableFile {
   public:
    File(std::unique_ptr<WritableFile> f, PowerLossAtOps& ops)
        : ForwardingWritableFile(std::move(f)), ops_(ops) {}
    Status append(std::string_view data) override {
      return ops_.change([&] { return ForwardingWritableFile::append(data); });
    }
    Status write_at(uint64_t offset, std::string_view data) override {
      return ops_.change([&] { return ForwardingWritableFile::write_at(offset, data); });
    }
    Status write_durable_at(uint64_t offset, std::string_view data, bool* sync_failed) override {
      return ops_.change([&] { return file().write_durable_at(offset, data, sync_failed); });
    }
    Status sync() override {
      return ops_.change([&] { return ForwardingWritableFile::sync(); });
    }
    Status sync_data() override {
      return ops_.change([&] { return ForwardingWritableFile::sync_data(); });
    }
    Status truncate(uint64_t size) override {
      return ops_.change([&] { return ForwardingWritableFile::truncate(size); });
    }

   private:
    PowerLossAtOps& ops_;
  };

  // Syncs `dir`: what was created or removed in it is durable from now on. Caller holds mu_.
  Status synced_dir(const std::string& dir) {
    auto r = fault_->sync_dir(dir.empty() ? "." : dir);
    if (!r) return r;
    std::erase_if(fresh_, [&](const std::string& p) { return parent_dir(p) == dir; });
    std::erase_if(removed_, [&](const auto& e) { return parent_dir(e.first) == dir; });
    return {};
  }

  std::shared_ptr<FaultFileOps> fault_;
  uint64_t n_;
  std::mutex mu_;
  std::atomic<uint64_t> count_{0};
  // Under mu_: files created since their directory was last synced, and files removed since then
  // with what they held.
  std::set<std::string> fresh_;
  std::map<std::string, std::string> removed_;
};

struct ReopenCase {
  const char* name;
  bool unified;  // the layout the database was written in
  bool migrate;  // reopened with migrate_to_unified
  bool power;    // the power goes (PowerLossAtOps) instead of the process (KillAtOps)
};

void PrintTo(const ReopenCase& c, std::ostream* os) { *os << c.name; }

constexpr uint64_t kReopenBatches = 40;
// What the writer reports, once its batch is acknowledged, as the number of changes it made.
constexpr uint64_t kChangesTag = uint64_t{1} << 62;
// What it reports instead of the acknowledgement when the power went first.
constexpr uint64_t kNotAcked = uint64_t{1} << 61;

Options reopen_options(const ReopenCase& c, const std::string& dir, bool after) {
  Options o(dir);
  o.unified_memtable = c.unified || (after && c.migrate);
  o.migrate_to_unified = after && c.migrate;
  o.unified_sync_mode = SyncMode::Full;
  o.unified_write_buffer_size = 16 << 10;
  o.flush_threads = 2;
  return o;
}

class ReopenKillTest : public ::testing::TestWithParam<ReopenCase> {};

// A database a crash left with tables and logs (in the per-family layout, or the unified one, or
// the per-family one opened to move to the unified layout) opens again, takes one commit across
// the families, closes, and is killed (or loses the power) just before its n-th change to the
// disk, for n through all it does. Every commit acknowledged before either crash is then there
// whole, and the commit after the open whole or not at all; the database opens again in the layout
// asked for.
TEST_P(ReopenKillTest, CrashAtEveryStepOfTheOpenLosesNothing) {
  const ReopenCase& c = GetParam();
  common::TempDir dir("recovery-reopen");
  const std::string source = dir.sub("source");
  {
    auto db = DB::open(reopen_options(c, source, false));
    ASSERT_TRUE(db) << db.error().display();
    ColumnFamilyConfig cfg;
    cfg.sync_mode = SyncMode::Full;
    cfg.write_buffer_size = 6 << 10;
    cfg.l0_compaction_trigger = 2;
    ASSERT_TRUE(db->create_column_families(families_with(cfg)));
    ASSERT_TRUE(db->close());
  }
  auto written = testutil::run_writer_until_acked(
      [&](int ack_fd) {
        run_batch_writer(reopen_options(c, source, false), nullptr, 0, kReopenBatches, ack_fd);
      },
      kReopenBatches + 1);
  ASSERT_TRUE(written);
  ASSERT_EQ(written->size(), kReopenBatches + 1);
  Contents before;
  for (uint64_t i = 0; i < kReopenBatches; ++i) add_batch(c.unified, {0, 0, i}, before);
  const bool unified_after = c.unified || c.migrate;

  // The child: opens through KillAtOps(n) (or PowerLossAtOps(n)), commits batch 0 of round 1,
  // closes, and reports whether the commit was acknowledged and how many changes it made.
  auto reopen = [&](const std::string& at, uint64_t n) {
    return testutil::run_writer_until_acked(
        [&](int ack_fd) {
          std::shared_ptr<FileOps> ops;
          std::function<uint64_t()> changes;
          if (c.power) {
            auto p = std::make_shared<PowerLossAtOps>(std::make_shared<FaultFileOps>(), n);
            changes = [p] { return p->changes(); };
            ops = p;
          } else {
            auto k = std::make_shared<KillAtOps>(n);
            changes = [k] { return k->changes(); };
            ops = k;
          }
          // Only a power loss may make a step fail: then the child goes on to its reports.
          auto failed = [&](int code) {
            if (!c.power) _exit(code);
            testutil::ack_step(ack_fd, kNotAcked);
            testutil::ack_step(ack_fd, kChangesTag | changes());
            for (;;) ::pause();
          };
          auto db = DB::open(reopen_options(c, at, true), ops);
          if (!db) failed(3);
          auto txn = db->begin();
          const BatchId b{1, 0, 0};
          for (size_t j = 0; j < keys_in(unified_after, 0); ++j) {
            auto cf = db->get_column_family(kFamilies[family_of(unified_after, b, j)]);
            if (!cf || !txn.put(cf, key_of(b, j), value_of(b, j))) failed(4);
          }
          if (!txn.commit()) failed(5);
          testutil::ack_step(ack_fd, 0);
          // The close flushes what the open replayed and the commit, and writes the MANIFEST.
          if (!db->close() && !c.power) _exit(6);
          testutil::ack_step(ack_fd, kChangesTag | changes());
          for (;;) ::pause();
        },
        2);
  };
  // How many changes a whole open, commit and close make.
  uint64_t total = 0;
  {
    const std::string copy = dir.sub("count");
    fs::copy(source, copy, fs::copy_options::recursive);
    auto r = reopen(copy, 0);
    ASSERT_TRUE(r);
    ASSERT_EQ(r->size(), 2u);
    ASSERT_EQ((*r)[0], 0u) << "the open or the commit failed";
    total = (*r)[1] & ~kChangesTag;
  }
  ASSERT_GT(total, 0u);
  std::vector<uint64_t> points;
  const bool every_step = std::getenv("KELVARIN_RECOVERY_EVERY_STEP") != nullptr;
  for (uint64_t n = 1; n <= total + 8;
       n += n < 16 || every_step ? 1 : std::max<uint64_t>(1, total / 16)) {
    points.push_back(n);
  }
  for (uint64_t n : points) {
    SCOPED_TRACE(fmt::format("killed before change {} of about {}", n, total));
    const std::string copy = dir.sub("copy");
    fs::remove_all(copy);
    fs::copy(source, copy, fs::copy_options::recursive);
    auto r = reopen(copy, n);
    ASSERT_TRUE(r);
    const bool acked = !r->empty() && (*r)[0] == 0;
    for (bool read_only : {false, true}) {
      Options o = reopen_options(c, copy, true);
      o.read_only = read_only;
      if (read_only) o.migrate_to_unified = false;
      auto db = DB::open(o);
      ASSERT_TRUE(db) << db.error().display();
      Contents want = before;
      const Contents found = scan(*db);
      // The commit after the open, across the families: whole or not at all.
      const BatchId b{1, 0, 0};
      size_t present = 0;
      for (size_t j = 0; j < keys_in(unified_after, 0); ++j) {
        present += found[family_of(unified_after, b, j)].contains(key_of(b, j));
      }
      if (present > 0 || acked) add_batch(unified_after, b, want);
      expect_contents(*db, want, {});
      ASSERT_TRUE(db->close());
    }
    if (HasFailure()) return;
  }
}

INSTANTIATE_TEST_SUITE_P(Layouts, ReopenKillTest,
                         ::testing::Values(ReopenCase{"PerFamily", false, false, false},
                                           ReopenCase{"Unified", true, false, false},
                                           ReopenCase{"MigrationToUnified", false, true, false},
                                           ReopenCase{"PerFamilyPowerLoss", false, false, true},
                                           ReopenCase{"UnifiedPowerLoss", true, false, true},
                                           ReopenCase{"MigrationToUnifiedPowerLoss", false, true,
                                                      true}),
                         [](const auto& info) { return info.param.name; });

// ---------------------------------------------------------------------------------------------
// Power losses

constexpr uint64_t kPowerBatches = 120;

struct PowerCase {
  const char* name;
  bool unified;
  uint32_t threads;  // writer threads, each with its own batches
};

void PrintTo(const PowerCase& c, std::ostream* os) { *os << c.name; }

class PowerLossTest : public ::testing::TestWithParam<PowerCase> {};

// Writers in Full mode (one, or several whose commits share the group syncs), with flushes and
// compactions going on, lose the power just before the n-th change to the disk, for n spread over
// all a run makes. After a restart every acknowledged commit is there whole with its deletions,
// each writer's commits are a prefix of what it wrote, and nothing else is there in part.
TEST_P(PowerLossTest, PowerLossAtAnyChangeKeepsEveryAcknowledgedCommit) {
  const PowerCase& pc = GetParam();
  const bool unified = pc.unified;
  const KillCase c{"", unified, SyncMode::Full};
  const uint64_t per_thread = kPowerBatches / pc.threads;
  using Counts = std::array<uint64_t, kThreads>;
  // Runs the writers until the power goes (or each made its commits); the commits each
  // acknowledged and the changes made.
  auto run = [&](const std::string& at, uint64_t n) -> std::pair<Counts, uint64_t> {
    Counts acked{};
    auto ops = std::make_shared<PowerLossAtOps>(std::make_shared<FaultFileOps>(), n);
    auto db = DB::open(kill_options(c, at, false), ops);
    if (!db) {
      EXPECT_TRUE(ops->lost()) << db.error().display();
      return {acked, ops->changes()};
    }
    std::vector<ColumnFamilyRef> cfs;
    if (db->get_column_family(kFamilies[0]) == nullptr) {
      auto made = db->create_column_families(families_with(kill_config(SyncMode::Full)));
      if (!made) {
        EXPECT_TRUE(ops->lost()) << made.error().display();
        return {acked, ops->changes()};
      }
    }
    for (const char* name : kFamilies) cfs.push_back(db->get_column_family(name));
    auto write = [&](uint32_t t) {
      for (uint64_t i = 0; i < per_thread; ++i) {
        const BatchId b{0, t, i};
        auto txn = db->begin();
        for (size_t j = 0; j < keys_in(unified, i); ++j) {
          EXPECT_TRUE(txn.put(cfs[family_of(unified, b, j)], key_of(b, j), value_of(b, j)));
        }
        if (deletes_earlier(i)) {
          const BatchId e{0, t, i - 2};
          for (size_t j = 0; j < keys_in(unified, e.index); ++j) {
            EXPECT_TRUE(txn.del(cfs[family_of(unified, e, j)], key_of(e, j)));
          }
        }
        EXPECT_TRUE(txn.put(cfs[family_of(unified, b, 0)], latest_key(t), key_of(b, 0)));
        if (!txn.commit()) break;
        acked[t] = i + 1;
      }
    };
    std::vector<std::thread> writers;
    for (uint32_t t = 0; t < pc.threads; ++t) writers.emplace_back(write, t);
    for (auto& w : writers) w.join();
    (void)db->close();
    for (uint32_t t = 0; t < pc.threads; ++t) {
      EXPECT_TRUE(ops->lost() || acked[t] == per_thread) << "a commit failed without a power loss";
    }
    return {acked, ops->changes()};
  };

  common::TempDir dir("recovery-power");
  const uint64_t total = run(dir.sub("count"), 0).second;
  ASSERT_GT(total, 0u);
  uint64_t seed = std::random_device{}();
  if (const char* env = std::getenv("KELVARIN_RECOVERY_SEED"))
    seed = std::strtoull(env, nullptr, 10);
  SCOPED_TRACE(fmt::format("KELVARIN_RECOVERY_SEED={}", seed));
  std::mt19937_64 rng(seed);
  std::vector<uint64_t> points;
  for (uint64_t n = 1; n <= 24; ++n) points.push_back(n);  // the creation of the database
  for (int k = 0; k < testutil::rounds_from_env("KELVARIN_RECOVERY_ROUNDS", 12) + 4; ++k) {
    points.push_back(25 + rng() % total);
  }
  for (uint64_t n : points) {
    SCOPED_TRACE(fmt::format("power lost before change {} of about {}", n, total));
    const std::string at = dir.sub(fmt::format("at-{}", n));
    const auto [acked, changes] = run(at, n);
    auto db = DB::open(kill_options(c, at, false));
    ASSERT_TRUE(db) << db.error().display();
    if (db->get_column_family(kFamilies[0]) == nullptr) {
      // The power went before the families were made: nothing was acknowledged.
      EXPECT_EQ(acked, Counts{});
      continue;
    }
    const Contents found = scan(*db);
    Counts survived{};
    for (const auto& keys : found) {
      for (const auto& [k, v] : keys) {
        if (k.starts_with("latest/")) continue;
        auto parsed = parse_key(k);
        ASSERT_TRUE(parsed) << k;
        ASSERT_LT(parsed->first.thread, pc.threads) << k;
        auto& n_t = survived[parsed->first.thread];
        n_t = std::max(n_t, parsed->first.index + 1);
      }
    }
    for (uint32_t t = 0; t < pc.threads; ++t) {
      EXPECT_GE(survived[t], acked[t]) << "writer " << t << " lost acknowledged commits";
    }
    std::map<uint32_t, Counts> model;
    model[0] = survived;
    expect_contents(*db, expected_contents(unified, model), {});
    ASSERT_TRUE(db->close());
    fs::remove_all(at);
    if (HasFailure()) return;
  }
}

INSTANTIATE_TEST_SUITE_P(Layouts, PowerLossTest,
                         ::testing::Values(PowerCase{"PerFamily", false, 1},
                                           PowerCase{"Unified", true, 1},
                                           PowerCase{"PerFamilyWriters", false, kThreads},
                                           PowerCase{"UnifiedWriters", true, kThreads}),
                         [](const auto& info) { return info.param.name; });

// ---------------------------------------------------------------------------------------------
// Power losses in the middle of a part move

// A move of a bottom partition to another tier loses the power just before its n-th change to the
// disk, for every n it makes. After a restart every key reads back with its value (the large one
// from its value log too), each table of the partition is in exactly one tier, and the copy the
// MANIFEST does not name is gone.
TEST(PartMovePowerLossTest, PowerLossAtAnyStepOfAMoveKeepsEveryTable) {
  common::TempDir dir("recovery-move");
  const std::map<std::string, std::string> rows = {
      {"a1", "v-a1"}, {"a2", "v-a2"}, {"a9", std::string(4096, 'L')}, {"b1", "v-b1"}};
  auto options = [&](const std::string& at) {
    Options o(at + "/db");
    o.tiers.push_back(TierDef{"cold", at + "/cold", nullptr, false});
    o.part_mover_interval = Duration{};  // the test moves the part itself
    return o;
  };
  const std::string source = dir.sub("source");
  {
    auto db = DB::open(options(source));
    ASSERT_TRUE(db) << db.error().display();
    ColumnFamilyConfig c;
    c.l0_compaction_trigger = 1;
    c.partition_rules = {{"a", "pa"}, {"b", "pb"}};
    auto cf = (*db->create_column_families({{"c", c}}))[0];
    auto txn = db->begin();
    for (const auto& [k, v] : rows) ASSERT_TRUE(txn.put(cf, k, v));
    ASSERT_TRUE(txn.commit());
    cf->rotate_memtable(true);
    wait_until([&] { return db->inner()->pending_flushes->load() == 0; });
    ASSERT_TRUE(compaction::run(*db->inner(), cf));
    ASSERT_EQ(cf->bottom_partition_handles("pa").size(), 1u);
    ASSERT_TRUE(db->close());
  }
  // Opens the copy at `at` through PowerLossAtOps(n), moves partition pa to the tier "cold" and
  // closes; the changes made.
  auto move = [&](const std::string& at, uint64_t n) {
    auto ops = std::make_shared<PowerLossAtOps>(std::make_shared<FaultFileOps>(), n);
    {
      auto db = DB::open(options(at), ops);
      if (!db) {
        EXPECT_TRUE(ops->lost()) << db.error().display();
        return ops->changes();
      }
      auto r = db->inner()->relocate_part(db->get_column_family("c"), "pa", "cold");
      EXPECT_TRUE(r || ops->lost()) << r.error().display();
      (void)db->close();
    }
    return ops->changes();
  };
  uint64_t total = 0;
  {
    const std::string copy = dir.sub("count");
    fs::copy(source, copy, fs::copy_options::recursive);
    total = move(copy, 0);
  }
  ASSERT_GT(total, 0u);
  for (uint64_t n = 1; n <= total + 2; ++n) {
    SCOPED_TRACE(fmt::format("power lost before change {} of {}", n, total));
    const std::string at = dir.sub("copy");
    fs::remove_all(at);
    fs::copy(source, at, fs::copy_options::recursive);
    (void)move(at, n);
    auto db = DB::open(options(at));
    ASSERT_TRUE(db) << db.error().display();
    auto cf = db->get_column_family("c");
    ASSERT_TRUE(cf);
    auto txn = db->begin();
    for (const auto& [k, v] : rows) {
      auto got = txn.get(cf, k);
      ASSERT_TRUE(got) << k << ": " << got.error().display();
      EXPECT_EQ(*got, v) << k;
    }
    const auto tables = cf->bottom_partition_handles("pa");
    ASSERT_EQ(tables.size(), 1u);
    const SstMeta& m = tables[0]->meta();
    const std::string hot = fmt::format("{}/db/cf-c/{}", at, m.id);
    const std::string cold = fmt::format("{}/cold/cf-c/{}", at, m.id);
    const std::string& kept = m.tier ? cold : hot;
    const std::string& gone = m.tier ? hot : cold;
    for (const char* ext : {".klog", ".vlog"}) {
      EXPECT_TRUE(fs::exists(kept + ext)) << kept << ext;
      EXPECT_FALSE(fs::exists(gone + ext)) << gone << ext << " outlived the open's sweep";
    }
    ASSERT_TRUE(db->close());
    if (HasFailure()) return;
  }
}

}  // namespace
}  // namespace kelvarin::tulmdb
