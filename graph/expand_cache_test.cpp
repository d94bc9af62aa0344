// The bound on the kept answers: sweeps that drop answers while other threads serve and keep
// them, sweeps after a commit dropped the answers a sweep had stopped at, and reads that keep
// an answer only when the lock is free. Every read must give the stored record all the same.
#include "graph/expand_cache.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "graph/testutil/store_fixture.h"
#include "storage/budget.h"

namespace kelvarin::graph {
namespace {

namespace keys = storage::keys;
using storage::Cf;
using testing::B;
using testing::U;

class KeptAnswerBound : public testing::StoreFixture {
 protected:
  static constexpr int kNodes = 300;

  static Uuid16 id(int i) {
    return U(static_cast<uint8_t>(i % 256), static_cast<uint8_t>(i / 256));
  }

  void put_node(int i, const std::string& name) {
    v1::NodeRecord n;
    n.set_uuid(B(id(i)));
    n.set_name(name);
    put_message(Cf::g_node, keys::node_key(kShard, id(i)), n);
  }
  void SetUp() override {
    StoreFixture::SetUp();
    for (int i = 0; i < kNodes; ++i) put_node(i, "n" + std::to_string(i));
  }
  // What one node's answer costs (they all cost about the same here).
  size_t one_answer() {
    ExpandCache probe;
    auto txn = store().begin();
    EXPECT_TRUE(probe.node(txn, store(), kShard, id(0)));
    return probe.bytes();
  }
  // The name read through the cache, "absent", or the error.
  static std::string name_of(const GraphResult<ExpandCache::NodeAnswer>& r) {
    if (!r) return r.error().display();
    return *r == nullptr ? "absent" : (*r)->name();
  }
};

// Eight threads read every node in their own orders, through both kinds of read, into a cache
// that holds a tenth of them: answers are dropped while others are served and kept.
TEST_F(KeptAnswerBound, ConcurrentReadersGetTheStoredRecordsWhileAnswersAreDropped) {
  const size_t bound = one_answer() * kNodes / 10;
  ExpandCache cache(bound);
  std::vector<std::string> wrong(8);
  std::vector<std::thread> pool;
  for (int t = 0; t < 8; ++t) {
    pool.emplace_back([&, t] {
      std::vector<int> order(kNodes + 1);
      for (int i = 0; i <= kNodes; ++i) order[i] = i;  // kNodes itself is absent
      std::mt19937 rng(t);
      for (int pass = 0; pass < 3; ++pass) {
        std::shuffle(order.begin(), order.end(), rng);
        auto txn = store().begin();
        for (int i : order) {
          const auto r = (i + pass + t) % 2 == 0 ? cache.node(txn, store(), kShard, id(i))
                                                 : cache.node_if_free(txn, store(), kShard, id(i));
          const std::string want = i == kNodes ? "absent" : "n" + std::to_string(i);
          if (name_of(r) != want && wrong[t].empty()) wrong[t] = name_of(r) + " for " + want;
        }
      }
    });
  }
  for (auto& th : pool) th.join();
  for (int t = 0; t < 8; ++t) EXPECT_EQ(wrong[t], "") << "thread " << t;
  EXPECT_LE(cache.bytes(), bound);
}

// A commit between sweeps: the answers the last sweep stopped at are gone with their snapshot,
// the next sweep starts over, and every read sees the newest names.
TEST_F(KeptAnswerBound, SweepsAfterACommitReadTheNewSnapshot) {
  const size_t bound = one_answer() * 20;
  ExpandCache cache(bound);
  std::vector<std::string> names(kNodes);
  for (int i = 0; i < kNodes; ++i) names[i] = "n" + std::to_string(i);
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    for (int i = round; round > 0 && i < kNodes; i += 7) {
      names[i] += "." + std::to_string(round);
      put_node(i, names[i]);
    }
    auto txn = store().begin();
    // Twice over the first 60 nodes, three times what the bound holds.
    for (int again = 0; again < 2; ++again) {
      for (int i = 0; i < 60; ++i) {
        ASSERT_EQ(name_of(cache.node(txn, store(), kShard, id(i))), names[i]) << i;
        ASSERT_LE(cache.bytes(), bound);
      }
    }
  }
}

// Where the lock is free, a read that keeps only when it can keeps its answer, and a later read
// at the snapshot is served from it even after the store changed underneath the snapshot.
TEST_F(KeptAnswerBound, AReadThatFindsTheLockFreeKeepsItsAnswer) {
  ExpandCache cache;
  auto txn = store().begin();
  ASSERT_EQ(name_of(cache.node_if_free(txn, store(), kShard, id(5))), "n5");
  EXPECT_GT(cache.bytes(), 0u);
  // A later statement at the same snapshot gets the same answer, kept or read.
  auto same = store().begin();
  ASSERT_EQ(same.snapshot(), txn.snapshot());
  EXPECT_EQ(name_of(cache.node_if_free(same, store(), kShard, id(5))), "n5");
  put_node(5, "renamed");
  auto after = store().begin();
  EXPECT_EQ(name_of(cache.node_if_free(after, store(), kShard, id(5))), "renamed");
  EXPECT_EQ(name_of(cache.node(after, store(), kShard, id(5))), "renamed");
}

// The process's cache is bounded at a tenth of the node's budget, never below the default.
TEST(SharedExpandCache, BoundFollowsTheMemoryBudget) {
  struct Case {
    uint64_t budget;
    size_t bound;
  };
  constexpr uint64_t MiB = uint64_t{1} << 20;
  for (const auto& c :
       {Case{0, ExpandCache::kDefaultMaxBytes}, Case{100 * MiB, ExpandCache::kDefaultMaxBytes},
        Case{6144 * MiB, 6144 * MiB / 10}}) {
    const storage::MemoryBudget budget{"test", 0, c.budget, 0};
    EXPECT_EQ(ExpandCache::shared_max_bytes(budget), c.bound) << c.budget;
  }
}

}  // namespace
}  // namespace kelvarin::graph
