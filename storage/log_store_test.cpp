// The debug-log and memory-operation stores on a real engine: numbering across reopen, the
// descending scan, payloads, trim, clear and truncate, the dropped counter and traces.
#include "storage/log_store.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "common/temp_dir.h"

namespace kelvarin::storage {
namespace {

const MemoryBudget kBudget{"test", 0, 0, 100ull << 20};

types::Uuid16 id_of(uint64_t n) {
  types::Uuid16::Bytes b{};
  b[15] = static_cast<uint8_t>(n);
  b[14] = static_cast<uint8_t>(n >> 8);
  return types::Uuid16(b);
}

class LogStoreTest : public ::testing::Test {
 protected:
  std::shared_ptr<LogStore> open() {
    auto s = LogStore::open(dir_.sub("debug-log"), kBudget);
    EXPECT_TRUE(s) << s.error().display();
    return *s;
  }
  // Events 1..n at timestamps 1000·seq, each with a payload.
  void fill(LogStore& s, uint64_t n) {
    for (uint64_t seq = 1; seq <= n; ++seq) {
      ASSERT_TRUE(s.append_at(seq, seq * 1000, id_of(seq), "event" + std::to_string(seq),
                              "payload" + std::to_string(seq)));
    }
  }
  std::vector<uint64_t> seqs(LogStore& s) {
    auto all = s.scan_desc(std::nullopt, 1000);
    EXPECT_TRUE(all);
    std::vector<uint64_t> out;
    for (const auto& r : *all) out.insert(out.begin(), r.seq);
    return out;
  }
  common::TempDir dir_{"logstore"};
};

std::vector<uint64_t> range(uint64_t from, uint64_t to) {
  std::vector<uint64_t> v;
  for (uint64_t i = from; i <= to; ++i) v.push_back(i);
  return v;
}

TEST_F(LogStoreTest, EmptyStoreStartsAtOne) {
  auto s = open();
  EXPECT_EQ(s->next_seq(), 1u);
  EXPECT_EQ(s->dropped_total(), 0u);
}

TEST_F(LogStoreTest, ScanDescending) {
  auto s = open();
  fill(*s, 20);
  EXPECT_TRUE(s->scan_desc(0, 3)->empty());
  auto page = s->scan_desc(10, 3);
  ASSERT_TRUE(page);
  ASSERT_EQ(page->size(), 3u);
  EXPECT_EQ((*page)[0].seq, 9u);
  EXPECT_EQ((*page)[1].seq, 8u);
  EXPECT_EQ((*page)[2].seq, 7u);
  EXPECT_EQ((*page)[0].event, "event9");
  EXPECT_EQ((*page)[0].ts_us, 9000u);
  EXPECT_EQ((*page)[0].id, id_of(9));
  auto newest = s->scan_desc(std::nullopt, 2);
  ASSERT_EQ(newest->size(), 2u);
  EXPECT_EQ((*newest)[0].seq, 20u);
  EXPECT_EQ(s->payload(id_of(9))->value_or("?"), "payload9");
  EXPECT_EQ(*s->payload(id_of(99)), std::nullopt);
}

TEST_F(LogStoreTest, TrimCases) {
  struct Case {
    const char* what;
    uint64_t max_rows;
    int64_t max_age_us;
    int64_t now_us;
    std::vector<uint64_t> left;
  };
  const std::vector<Case> cases = {
      {"no limits", 0, 0, 50'000, range(1, 20)},
      {"row limit", 5, 0, 50'000, range(16, 20)},
      {"row limit above the count", 50, 0, 50'000, range(1, 20)},
      // Events strictly older than now - age go: ts < 25000 - 10000 keeps seq 15 on.
      {"age limit", 0, 10'000, 25'000, range(15, 20)},
      {"both: the larger cut wins", 10, 10'000, 25'000, range(15, 20)},
      {"negative age means none", 0, -5, 25'000, range(1, 20)},
  };
  for (const auto& c : cases) {
    common::TempDir dir("trim");
    auto opened = LogStore::open(dir.sub("log"), kBudget);
    ASSERT_TRUE(opened);
    auto& s = **opened;
    fill(s, 20);
    auto n = s.trim(c.max_rows, c.max_age_us, c.now_us);
    ASSERT_TRUE(n) << c.what;
    EXPECT_EQ(*n, 20 - c.left.size()) << c.what;
    EXPECT_EQ(seqs(s), c.left) << c.what;
    // Trimmed events lose their payloads too.
    EXPECT_EQ(s.payload(id_of(1))->has_value(), c.left.front() == 1) << c.what;
  }
}

TEST_F(LogStoreTest, TruncateToZeroKeepsTheHighWaterMark) {
  {
    auto s = open();
    fill(*s, 20);
    auto n = s->truncate(0);
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, 20u);
    EXPECT_TRUE(seqs(*s).empty());
    EXPECT_EQ(*s->payload(id_of(3)), std::nullopt);
  }
  auto s = open();
  EXPECT_EQ(s->next_seq(), 21u);
}

TEST_F(LogStoreTest, TruncateKeepsTheNewest) {
  auto s = open();
  fill(*s, 20);
  EXPECT_EQ(*s->truncate(4), 16u);
  EXPECT_EQ(seqs(*s), range(17, 20));
}

TEST_F(LogStoreTest, DroppedCounterPersists) {
  {
    auto s = open();
    s->dropped_add(3);
    s->dropped_add(4);
    EXPECT_EQ(s->dropped_total(), 7u);
  }
  auto s = open();
  EXPECT_EQ(s->dropped_total(), 7u);
  EXPECT_EQ(s->next_seq(), 1u);
}

// A meta family whose table is damaged cannot tell the high-water mark or the dropped total: the
// open fails with the engine's error. Read as 0, the writer would number from 1 again over the
// events still stored, and the next drop would overwrite the persisted total.
TEST(LogStoreMeta, AnUnreadableMetaRowFailsTheOpen) {
  struct Case {
    const char* what;
    const char* meta_dir;
    // Writes events 1..5 and 3 drops; then, reopened, whether it opened and its next seq.
    std::function<void(const std::string&)> fill;
    std::function<std::optional<uint64_t>(const std::string&)> reopen;
  };
  const std::vector<Case> cases = {
      {"debug log", "cf-dbg_meta",
       [](const std::string& path) {
         auto s = LogStore::open(path, kBudget);
         ASSERT_TRUE(s);
         for (uint64_t seq = 1; seq <= 5; ++seq) {
           ASSERT_TRUE((*s)->append_at(seq, seq, id_of(seq), "e", std::nullopt));
         }
         (*s)->dropped_add(3);
       },
       [](const std::string& path) -> std::optional<uint64_t> {
         auto s = LogStore::open(path, kBudget);
         if (!s) return std::nullopt;
         return (*s)->next_seq();
       }},
      {"memory operations", "cf-mop_meta",
       [](const std::string& path) {
         auto s = MemOpStore::open(path, kBudget);
         ASSERT_TRUE(s);
         for (uint64_t seq = 1; seq <= 5; ++seq) {
           ASSERT_TRUE((*s)->append_at(seq, id_of(1), seq, "r"));
         }
         (*s)->dropped_add(3);
       },
       [](const std::string& path) -> std::optional<uint64_t> {
         auto s = MemOpStore::open(path, kBudget);
         if (!s) return std::nullopt;
         return (*s)->next_seq();
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    common::TempDir dir("logstore-meta");
    const std::string path = dir.sub("log");
    c.fill(path);
    ASSERT_EQ(c.reopen(path), 6u);
    // Damage one byte of every table of the meta family.
    size_t damaged = 0;
    for (const auto& e : std::filesystem::directory_iterator(path + "/" + c.meta_dir)) {
      std::fstream f(e.path(), std::ios::in | std::ios::out | std::ios::binary);
      ASSERT_TRUE(f);
      const auto at = static_cast<std::streamoff>(std::filesystem::file_size(e.path()) / 2);
      char b = 0;
      f.seekg(at);
      f.get(b);
      f.seekp(at);
      f.put(static_cast<char>(b ^ 0x5a));
      ++damaged;
    }
    ASSERT_GT(damaged, 0u);
    EXPECT_EQ(c.reopen(path), std::nullopt);
  }
}

// Two directory names that differ only in bytes that are not UTF-8 are two stores.
TEST(LogStoreNames, NamesThatAreNotUtf8AreOpenedAsNamed) {
  common::TempDir dir("logstore");
  {
    auto s = LogStore::open(dir.sub("log-\xff"), kBudget);
    ASSERT_TRUE(s) << s.error().display();
    (*s)->dropped_add(5);
  }
  auto other = LogStore::open(dir.sub("log-\xfe"), kBudget);
  ASSERT_TRUE(other) << other.error().display();
  EXPECT_EQ((*other)->dropped_total(), 0u);
  auto again = LogStore::open(dir.sub("log-\xff"), kBudget);
  ASSERT_TRUE(again) << again.error().display();
  EXPECT_EQ((*again)->dropped_total(), 5u);
}

TEST(MemOpStore, TraceAndTrim) {
  common::TempDir dir("memops");
  const auto a = id_of(0xA1), b = id_of(0xB2);
  {
    auto opened = MemOpStore::open(dir.sub("mem-ops"), kBudget);
    ASSERT_TRUE(opened);
    auto& s = **opened;
    for (uint64_t seq = 1; seq <= 6; ++seq) {
      ASSERT_TRUE(s.append_at(seq, seq % 2 ? a : b, seq * 10, "r" + std::to_string(seq)));
    }
    auto t = s.trace(a);
    ASSERT_TRUE(t);
    ASSERT_EQ(t->size(), 3u);
    EXPECT_EQ((*t)[0].seq, 1u);
    EXPECT_EQ((*t)[1].seq, 3u);
    EXPECT_EQ((*t)[2].record, "r5");
    EXPECT_EQ((*t)[2].ts_us, 50u);
    EXPECT_TRUE(s.trace(id_of(0xCC))->empty());
    // Keep 2: seqs 1-4 go, with their transition rows.
    EXPECT_EQ(*s.trim(2, 0, 0), 4u);
    auto left = s.trace(a);
    ASSERT_EQ(left->size(), 1u);
    EXPECT_EQ((*left)[0].seq, 5u);
    EXPECT_EQ(s.trace(b)->size(), 1u);
  }
  auto reopened = MemOpStore::open(dir.sub("mem-ops"), kBudget);
  ASSERT_TRUE(reopened);
  EXPECT_EQ((*reopened)->next_seq(), 7u);
}

// Event and payload bytes of varying sizes, so that appends cross block and log boundaries at
// varying offsets; the sequence number is in both, so a row read back names its own seq.
std::string event_of(uint64_t seq) { return std::string(seq % 701, 'e') + std::to_string(seq); }
std::string payload_of(uint64_t seq) { return std::to_string(seq) + std::string(seq % 97, 'p'); }

// What a writer that numbers, appends and trims like the debug-event writer leaves behind: the
// events are dense up to the high-water mark, each carries its own bytes, and the payload of each
// is still there.
void expect_consistent(LogStore& s, uint64_t high_water, uint64_t keep) {
  auto all = s.scan_desc(std::nullopt, 1'000'000);
  ASSERT_TRUE(all);
  ASSERT_FALSE(all->empty());
  EXPECT_EQ(all->front().seq, high_water) << "the high-water mark is the newest event";
  EXPECT_LE(all->size(), keep + 255);
  for (size_t i = 0; i < all->size(); ++i) {
    const LogRecord& r = (*all)[i];
    ASSERT_EQ(r.seq, all->front().seq - i) << "events are dense";
    EXPECT_EQ(r.event, event_of(r.seq));
    EXPECT_EQ(r.ts_us, r.seq);
    EXPECT_EQ(r.id, id_of(r.seq));
    EXPECT_EQ(s.payload(r.id)->value_or("missing"), payload_of(r.seq));
  }
}

// The writer runs in a child process and is killed wherever it happens to be (in a commit, in a
// trim, between the two); every round reopens what the previous crash left and writes on.
TEST(LogStoreCrash, KilledWriterLeavesAStoreThatReopensWhole) {
  common::TempDir dir("logstore-crash");
  const std::string path = dir.sub("debug-log");
  constexpr uint64_t kKeep = 300;
  uint64_t durable_hw = 0;
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    int progress[2];
    ASSERT_EQ(::pipe(progress), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(progress[0]);
      auto opened = LogStore::open(path, kBudget);
      if (!opened) _exit(3);
      LogStore& s = **opened;
      for (uint64_t seq = s.next_seq();; ++seq) {
        if (!s.append_at(seq, seq, id_of(seq), event_of(seq), payload_of(seq))) _exit(4);
        if (seq % 255 == 0 && !s.trim(kKeep, 0, 0)) _exit(5);
        if (seq % 50 == 0) {
          const char c = 1;
          if (::write(progress[1], &c, 1) != 1) _exit(6);
        }
      }
    }
    ::close(progress[1]);
    char c = 0;
    for (int i = 0; i < 4 + 3 * round; ++i) ASSERT_EQ(::read(progress[0], &c, 1), 1);
    ::kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ::close(progress[0]);
    ASSERT_TRUE(WIFSIGNALED(status))
        << "the writer failed on its own with status " << WEXITSTATUS(status);

    auto reopened = LogStore::open(path, kBudget);
    ASSERT_TRUE(reopened) << reopened.error().display();
    LogStore& s = **reopened;
    // What a clean close made durable stays, and the killed writer got past it.
    EXPECT_GT(s.next_seq() - 1, durable_hw);
    durable_hw = s.next_seq() - 1;
    expect_consistent(s, durable_hw, kKeep);
  }
}

// Readers run beside the writer and its trims: each scan sees one moment of the log, so the rows
// it returns are consecutive, newest first, each with its own bytes.
TEST(LogStoreConcurrency, ScansDuringAppendsAndTrimsSeeOneMoment) {
  common::TempDir dir("logstore-conc");
  auto opened = LogStore::open(dir.sub("debug-log"), kBudget);
  ASSERT_TRUE(opened);
  LogStore& s = **opened;
  constexpr uint64_t kEvents = 6'000;
  constexpr uint64_t kKeep = 200;
  std::atomic<bool> done{false};
  std::atomic<uint64_t> faults_seen{0};
  std::atomic<uint64_t> scans{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; ++t) {
    readers.emplace_back([&] {
      while (!done.load()) {
        auto page = s.scan_desc(std::nullopt, 64);
        if (!page) {
          ++faults_seen;
          continue;
        }
        for (size_t i = 0; i < page->size(); ++i) {
          const LogRecord& r = (*page)[i];
          if (r.seq != page->front().seq - i || r.event != event_of(r.seq)) ++faults_seen;
        }
        ++scans;
      }
    });
  }
  bool written = true;
  for (uint64_t seq = 1; seq <= kEvents && written; ++seq) {
    written = s.append_at(seq, seq, id_of(seq), event_of(seq), payload_of(seq)).has_value() &&
              (seq % 255 != 0 || s.trim(kKeep, 0, 0).has_value());
  }
  while (scans.load() < 10) std::this_thread::yield();
  done = true;
  for (auto& r : readers) r.join();
  ASSERT_TRUE(written);
  EXPECT_EQ(faults_seen.load(), 0u);
  expect_consistent(s, kEvents, kKeep);
}

}  // namespace
}  // namespace kelvarin::storage
