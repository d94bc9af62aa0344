// Lookups of many nodes at once in the kept answers, racing keepers, sweeps at a small bound,
// commits that move readers to newer snapshots and a second store sharing the cache: every
// answer found must be what the store gives the reader's own transaction.
#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/temp_dir.h"
#include "graph/expand_cache.h"
#include "graph/testutil/store_fixture.h"

namespace kelvarin::graph {
namespace {

namespace keys = storage::keys;
using storage::Cf;
using testing::B;
using testing::U;

constexpr int kNodes = 600;

Uuid16 id(int i) { return U(static_cast<uint8_t>(i % 256), static_cast<uint8_t>(i / 256)); }

void write_node(const storage::Store& store, uint32_t shard, int i, const std::string& name) {
  v1::NodeRecord n;
  n.set_uuid(B(id(i)));
  n.set_name(name);
  auto txn = store.begin();
  ASSERT_TRUE(
      txn.put(store.cf(Cf::g_node), keys::node_key(shard, id(i)), proto::encode_canonical(n)));
  ASSERT_TRUE(txn.commit());
}

void delete_node(const storage::Store& store, uint32_t shard, int i) {
  auto txn = store.begin();
  ASSERT_TRUE(txn.del(store.cf(Cf::g_node), keys::node_key(shard, id(i))));
  ASSERT_TRUE(txn.commit());
}

std::string text_of(const ExpandCache::NodeAnswer& a) {
  return a == nullptr ? "absent" : a->name();
}

class ManyNodeLookups : public testing::StoreFixture {
 protected:
  void SetUp() override {
    StoreFixture::SetUp();
    auto s = storage::Store::open(other_dir_.sub("data"),
                                  storage::MemoryBudget{"test", 0, 0, 64ull << 20});
    ASSERT_TRUE(s) << s.error().display();
    other_ = *s;
    for (int i = 0; i < kNodes; ++i) {
      // Every tenth node is absent from the first store at first; the second store names every
      // node differently, under the same keys.
      if (i % 10 != 0) write_node(store(), kShard, i, "a" + std::to_string(i));
      write_node(*other_, kShard, i, "b" + std::to_string(i));
    }
  }

  common::TempDir other_dir_;
  std::shared_ptr<storage::Store> other_;
};

TEST_F(ManyNodeLookups, AnswersFoundAreTheReadersOwnSnapshotsAndStores) {
  // Room for about a fifth of the nodes of one store: keeping sweeps all the time.
  size_t one = 0;
  {
    ExpandCache probe;
    auto txn = store().begin();
    ASSERT_TRUE(probe.node(txn, store(), kShard, id(1)));
    one = probe.bytes();
  }
  ExpandCache cache(one * kNodes / 5);
  constexpr int kReaders = 6;
  constexpr int kRounds = 150;
  std::vector<std::string> wrong(kReaders + 1);
  std::atomic<int> readers_done{0};
  std::vector<std::thread> pool;
  for (int t = 0; t < kReaders; ++t) {
    pool.emplace_back([&, t] {
      std::mt19937 rng(static_cast<unsigned>(t) * 7919u + 1);
      const size_t sizes[] = {1, 2, 7, 63, 64, 65, 129, 300, kNodes};
      for (int round = 0; round < kRounds && wrong[t].empty(); ++round) {
        const storage::Store& s = (rng() % 3 == 0) ? *other_ : store();
        auto txn = s.begin();
        const size_t n = sizes[rng() % std::size(sizes)];
        std::vector<Uuid16> ids;
        for (size_t k = 0; k < n; ++k) ids.push_back(id(static_cast<int>(rng() % kNodes)));
        // Some are read and kept first, some only looked for.
        if (rng() % 2 == 0) {
          const size_t kept = ids.size() / 2 + 1;
          (void)cache.read_nodes(txn, s, kShard, std::span<const Uuid16>(ids).first(kept));
        }
        const auto held = cache.held_nodes(txn, s, kShard, ids);
        if (held.size() != ids.size()) {
          wrong[t] = "answers for " + std::to_string(held.size()) + " of " +
                     std::to_string(ids.size()) + " nodes";
          break;
        }
        for (size_t k = 0; k < ids.size(); ++k) {
          if (!held[k]) continue;
          auto stored = read::get_node(txn, s, kShard, ids[k]);
          if (!stored) {
            wrong[t] = stored.error().display();
            break;
          }
          const std::string want = stored->has_value() ? (*stored)->name() : "absent";
          if (text_of(*held[k]) != want) {
            wrong[t] = "held " + text_of(*held[k]) + " where the store gives " + want;
            break;
          }
        }
      }
      readers_done.fetch_add(1);
    });
  }
  // A writer moves the first store to new snapshots while the readers run: renames, deletes and
  // writes back nodes, until every reader is done.
  pool.emplace_back([&] {
    std::mt19937 rng(99);
    for (int v = 0; readers_done.load() < kReaders; ++v) {
      const int i = static_cast<int>(rng() % kNodes);
      if (v % 5 == 0) {
        delete_node(store(), kShard, i);
      } else {
        write_node(store(), kShard, i, "a" + std::to_string(i) + "v" + std::to_string(v));
      }
    }
  });
  for (auto& th : pool) th.join();
  for (int t = 0; t < kReaders; ++t) EXPECT_EQ(wrong[t], "") << "reader " << t;
}

}  // namespace
}  // namespace kelvarin::graph
