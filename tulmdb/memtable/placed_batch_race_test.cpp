// Small commits, whose records are placed in their shards' maps together and then inserted,
// racing one another, point readers and cursors: a placement goes stale when another writer's
// record, or an earlier one of its own group, lands beside its key first. Each commit holds one
// key twice at two sequences, and every writer keeps rewriting one shared version at one fixed
// sequence. Every record of a commit that has returned is found with its value, the newer of the
// two versions of its repeated key wins, cursors see internal key order throughout, and in the end
// the memtable holds what the same records inserted one by one give.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tulmdb/comparator.h"
#include "tulmdb/memtable/memtable.h"

namespace kelvarin::tulmdb {
namespace {

struct Rec {
  std::string key;
  std::string value;
  uint64_t seq;
};

TEST(PlacedBatchRace, SmallCommitsWithReadersAndCursorsKeepEveryRecordInOrder) {
  constexpr int kWriters = 4, kCommits = 1500, kKeys = 4000;
  // Commits of a few records: one per shard or so, each shard's placed with the others'.
  std::vector<std::vector<std::vector<Rec>>> plan(kWriters);
  uint64_t next_seq = 100;
  std::mt19937 rng(9);
  for (int w = 0; w < kWriters; ++w) {
    for (int c = 0; c < kCommits; ++c) {
      std::vector<Rec> commit;
      const int n = 2 + static_cast<int>(rng() % 9);
      for (int r = 0; r < n; ++r) {
        commit.push_back({fmt::format("k{:05}", rng() % kKeys), fmt::format("w{}c{}r{}", w, c, r),
                          next_seq++});
      }
      // The first key again at a newer sequence, and the shared version rewritten.
      commit.push_back({commit[0].key, fmt::format("w{}c{}again", w, c), next_seq++});
      commit.push_back({"shared", std::string(1 + (c + w) % 90, static_cast<char>('a' + w)), 50});
      plan[w].push_back(std::move(commit));
    }
  }
  auto refs = [](const std::vector<Rec>& recs) {
    std::vector<RecordRef> out;
    for (const Rec& r : recs) out.push_back({r.key, r.value, r.seq, 0, 0, 0});
    return out;
  };

  auto m = Memtable::make(comparator_by_name("memcmp"));
  std::array<std::atomic<int>, kWriters> published{};
  std::atomic<bool> done{false};
  // The first wrong read of each checker, for the report.
  std::array<std::string, 2> wrong;
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      for (int c = 0; c < kCommits; ++c) {
        m->put_batch(refs(plan[w][c]));
        published[w].store(c + 1, std::memory_order_release);
      }
    });
  }
  threads.emplace_back([&] {  // every record of a returned commit, at its own sequence
    std::mt19937 r(5);
    while (!done.load()) {
      const int w = static_cast<int>(r() % kWriters);
      const int have = published[w].load(std::memory_order_acquire);
      if (have == 0) continue;
      const auto& commit = plan[w][r() % have];
      for (size_t i = 0; i + 1 < commit.size(); ++i) {
        // Sequences are unique but for the shared version's: read at its own, a record is what
        // the read finds.
        const MemLookup x = m->get(commit[i].key, commit[i].seq, 0);
        if (!x.found || x.deleted || x.seq != commit[i].seq || x.value != commit[i].value) {
          wrong[0] = fmt::format("{}@{} read as {}@{}", commit[i].key, commit[i].seq, x.value, x.seq);
          return;
        }
      }
      const MemLookup s = m->get("shared", 50, 0);
      if (!s.found || s.value.find_first_not_of(s.value[0]) != std::string::npos) {
        wrong[0] = "the shared version read as " + s.value;
        return;
      }
    }
  });
  threads.emplace_back([&] {  // internal key order while the links change
    while (!done.load()) {
      auto it = Memtable::iter(m);
      std::string prev_key;
      uint64_t prev_seq = 0;
      for (it.seek_to_first(); it.valid(); it.next()) {
        const std::string_view k = it.user_key();
        if (!prev_key.empty() && (k < prev_key || (k == prev_key && it.seq() >= prev_seq))) {
          wrong[1] = fmt::format("{}@{} after {}@{}", k, it.seq(), prev_key, prev_seq);
          return;
        }
        prev_key.assign(k);
        prev_seq = it.seq();
      }
    }
  });
  for (int w = 0; w < kWriters; ++w) threads[w].join();
  done = true;
  for (size_t i = kWriters; i < threads.size(); ++i) threads[i].join();
  EXPECT_EQ(wrong[0], "");
  EXPECT_EQ(wrong[1], "");

  // The same records one by one, each writer's commits in turn: the shared version ends with
  // whichever writer rewrote it last, so it is compared by its shape only.
  auto serial = Memtable::make(comparator_by_name("memcmp"));
  for (const auto& per_writer : plan) {
    for (const auto& commit : per_writer) {
      for (const Rec& r : commit) serial->put_ref(r.key, r.value, r.seq, 0, false, false);
    }
  }
  auto got = m->snapshot();
  auto want = serial->snapshot();
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); ++i) {
    ASSERT_EQ(got[i].key, want[i].key) << i;
    ASSERT_EQ(got[i].seq, want[i].seq) << got[i].key;
    if (got[i].key != "shared") {
      EXPECT_EQ(got[i].value, want[i].value) << got[i].key;
    }
  }
  EXPECT_EQ(m->entries(), serial->entries());
  EXPECT_EQ(m->max_seq(), next_seq - 1);
  for (const auto& per_writer : plan) {
    for (const auto& commit : per_writer) {
      const Rec& again = commit[commit.size() - 2];
      EXPECT_EQ(m->get(again.key, again.seq, 0).value, again.value);
    }
  }
}

}  // namespace
}  // namespace kelvarin::tulmdb
