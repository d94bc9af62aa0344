// Seeded random histories of applied batches (creates, deletes, retags, edge moves, group wipes,
// entity merges) with restarts in between: after every step, every answer the expansion cache
// gives, kept or read, must be what an uncached read of the same snapshot gives, and a reader
// still holding an older snapshot must keep getting that snapshot's answers. A twin store given
// the same batches without the restarts must end byte-identical.
#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "graph/apply/testutil/apply_fixture.h"
#include "graph/expand_cache.h"
#include "graph/read.h"

namespace kelvarin::graph::apply {
namespace {

using namespace testing;

constexpr int kNodes = 12;
constexpr int kEdges = 24;
const char* const kGroups[] = {"g", "h"};

types::Uuid16 node_id(int i) { return U(static_cast<uint8_t>(i), 1); }
types::Uuid16 edge_id(int i) { return U(static_cast<uint8_t>(i), 2); }

// A comparable text of one answer: the neighbours, edge uuids, types, tags and edge records.
std::string text_of(const CheckedList& list) {
  std::string out;
  for (size_t i = 0; i < list.size(); ++i) {
    const Neighbor& n = list.neighbor(i);
    out += B(n.neighbor) + B(n.edge) + std::to_string(n.etype) + "|" +
           std::string(list.edge_tag(i)) + "|" + proto::encode_canonical(list.edge(i)) + ";";
  }
  return out;
}
std::string text_of(const std::vector<CheckedNeighbor>& rows) {
  std::string out;
  for (const auto& r : rows) {
    out += B(r.neighbor.neighbor) + B(r.neighbor.edge) + std::to_string(r.neighbor.etype) + "|" +
           r.edge.acl_tag() + "|" + proto::encode_canonical(r.edge) + ";";
  }
  return out;
}
std::string text_of(const v1::NodeRecord* n) {
  return n == nullptr ? "absent" : proto::encode_canonical(*n);
}

// Lends one iterator per family, kept from one read to the next and left wherever the last
// read stopped, as a read script's thread keeps them.
class KeptIterators final : public read::IteratorSource {
 public:
  explicit KeptIterators(tulmdb::Txn& txn, const storage::Store& store)
      : txn_(txn), store_(store) {}
  tulmdb::Iterator* lend(storage::Cf family) override {
    auto& slot = kept_[storage::cf_index(family)];
    if (!slot) slot.emplace(txn_.new_iterator(store_.cf(family)));
    return &*slot;
  }

 private:
  tulmdb::Txn& txn_;
  const storage::Store& store_;
  std::array<std::optional<tulmdb::Iterator>, storage::kDataFamilyCount> kept_;
};

class ExpandHistory : public ApplyFixture {
 protected:
  struct Reading {
    std::vector<std::string> lists;
    std::vector<std::string> nodes;
  };
  // Lists read with at least one neighbour, over the whole history.
  int filled_ = 0;

  // Every list and node as an uncached read of the transaction's snapshot gives it.
  Reading uncached(tulmdb::Txn& txn) {
    Reading r;
    for (int n = 0; n < kNodes; ++n) {
      for (auto dir : {Direction::Out, Direction::In}) {
        for (std::optional<uint16_t> et :
             {std::optional<uint16_t>(), std::optional<uint16_t>(1), std::optional<uint16_t>(2)}) {
          auto rows = read::expand_checked(txn, store(), kShard, node_id(n), et, dir);
          r.lists.push_back(rows ? text_of(*rows) : "error " + rows.error().display());
          if (rows && !rows->empty()) ++filled_;
        }
      }
      auto node = read::get_node(txn, store(), kShard, node_id(n));
      r.nodes.push_back(!node ? "error " + node.error().display()
                              : text_of(node->has_value() ? &**node : nullptr));
    }
    return r;
  }

  // The same through the cache: each list, its neighbours' answers, and the nodes, twice over
  // (the second pass is served from what the first kept).
  void check_cached(tulmdb::Txn& txn, const Reading& want, const std::string& where) {
    KeptIterators lent(txn, store());
    for (int pass = 0; pass < 2; ++pass) {
      size_t at = 0;
      for (int n = 0; n < kNodes; ++n) {
        for (auto dir : {Direction::Out, Direction::In}) {
          for (std::optional<uint16_t> et : {std::optional<uint16_t>(), std::optional<uint16_t>(1),
                                             std::optional<uint16_t>(2)}) {
            // Every other list read from the store goes through the lent iterators.
            auto got = cache_.expand(txn, store(), kShard, node_id(n), et, dir, nullptr,
                                     (n + pass) % 2 == 0 ? &lent : nullptr);
            const std::string text = got ? text_of(**got) : "error " + got.error().display();
            ASSERT_EQ(text, want.lists[at]) << where << " pass " << pass << " node " << n;
            ++at;
            if (!got) continue;
            const CheckedList& list = **got;
            std::vector<std::optional<ExpandCache::HeldNode>> held;
            auto kept =
                cache_.neighbor_nodes(txn, store(), kShard, node_id(n), et, dir, list, &held);
            if (kept == nullptr) {
              std::vector<types::Uuid16> ends;
              for (size_t i = 0; i < list.size(); ++i) ends.push_back(list.neighbor(i).neighbor);
              auto read = cache_.read_nodes(txn, store(), kShard, ends);
              ASSERT_EQ(read.size(), list.size());
              for (size_t i = 0; i < list.size(); ++i) {
                ASSERT_TRUE(read[i].has_value()) << where;
                const auto& h = *read[i];
                ASSERT_EQ(text_of(h ? &*h : nullptr),
                          want.nodes[list.neighbor(i).neighbor.bytes()[15]])
                    << where << " read neighbour " << i << " of node " << n;
              }
              continue;
            }
            ASSERT_EQ(kept->nodes.size(), list.size()) << where;
            for (size_t i = 0; i < list.size(); ++i) {
              const auto& h = kept->nodes[i];
              const std::string node_text = text_of(h ? &*h : nullptr);
              ASSERT_EQ(node_text, want.nodes[list.neighbor(i).neighbor.bytes()[15]])
                  << where << " kept neighbour " << i << " of node " << n;
              ASSERT_EQ(kept->node_tag(i), h ? h->acl_tag() : std::string()) << where;
              ASSERT_EQ(kept->edge_tag(i), list.edge_tag(i)) << where;
            }
          }
        }
        auto got = cache_.node(txn, store(), kShard, node_id(n));
        const std::string text = got ? text_of(got->get()) : "error " + got.error().display();
        ASSERT_EQ(text, want.nodes[n]) << where << " pass " << pass << " node record " << n;
      }
    }
  }

  // The nodes stored now, with their groups: edges and merges mostly name them, so that most
  // batches apply.
  std::vector<std::pair<int, std::string>> present() {
    std::vector<std::pair<int, std::string>> out;
    auto txn = store().begin();
    for (int n = 0; n < kNodes; ++n) {
      auto node = read::get_node(txn, store(), kShard, node_id(n));
      if (node && node->has_value()) out.emplace_back(n, (*node)->group_id());
    }
    return out;
  }

  v1::Effect random_effect(std::mt19937& rng) {
    auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
    const auto live = present();
    // A stored node nine times in ten, when there is one.
    auto any_node = [&] {
      return live.empty() || pick(10) == 0 ? pick(kNodes)
                                           : live[pick(static_cast<int>(live.size()))].first;
    };
    const int n = any_node();
    const std::string group = kGroups[pick(2)];
    const int roll = pick(100);
    if (roll < 30) {  // a node created, or written again with another tag, group or labels
      return put_node_effect(node(node_id(n), "n" + std::to_string(pick(3)), group,
                                  {static_cast<uint32_t>(1 + pick(2))}));
    }
    if (roll < 70) {  // an edge created, or moved to other endpoints, type or group
      v1::EdgeRecord e = edge(edge_id(pick(kEdges)), node_id(n), node_id(any_node()),
                              static_cast<uint32_t>(1 + pick(2)), group);
      e.set_fact("fact " + std::to_string(pick(3)));
      return put_edge_effect(std::move(e));
    }
    if (roll < 80) return delete_edge_effect(edge_id(pick(kEdges)));
    if (roll < 86) return delete_node_effect(node_id(n), true);
    if (roll < 89) {
      v1::Effect e;
      e.mutable_wipe_group()->set_group_id(pick(4) == 0 ? "" : group);
      return e;
    }
    // Two stored nodes of one group, when there are.
    int loser = any_node();
    std::string merged = group;
    for (const auto& [w, g] : live) {
      if (w == n) merged = g;
    }
    for (const auto& [l, g] : live) {
      if (l != n && g == merged && pick(2) == 0) loser = l;
    }
    v1::Effect e;
    auto* m = e.mutable_merge_entities();
    m->set_group_id(merged);
    m->set_winner_uuid(B(node_id(n)));
    m->add_loser_uuids(B(node_id(loser)));
    m->set_reason("duplicate");
    return e;
  }

  ExpandCache cache_;
};

TEST_F(ExpandHistory, CachedAnswersMatchUncachedReadsAfterEveryStep) {
  // The same batches on a store never reopened: a restart changes nothing the batches write.
  auto twin = open_another("twin");
  ASSERT_TRUE(twin);
  for (uint32_t seed = 1; seed <= 8; ++seed) {
    std::mt19937 rng(seed);
    const v1::EffectsBatch wipe = batch({delete_node_effect(node_id(0), true), [] {
                                           v1::Effect e;
                                           e.mutable_wipe_group();
                                           return e;
                                         }()});
    apply_ok(wipe);
    ASSERT_TRUE(apply_on(*twin, wipe));
    // A reader that took its snapshot some steps back, with what it read then.
    std::optional<tulmdb::Txn> old;
    Reading old_want;
    int applied = 0;
    for (int step = 0; step < 80; ++step) {
      std::vector<v1::Effect> effects;
      const int count = 1 + static_cast<int>(rng() % 2);
      for (int i = 0; i < count; ++i) effects.push_back(random_effect(rng));
      // Refused batches leave nothing; they are part of the history all the same.
      ::testing::internal::CaptureStderr();  // the refusals explain themselves there
      const v1::EffectsBatch b = batch(std::move(effects));
      const bool ok = static_cast<bool>(apply(b));
      const bool twin_ok = static_cast<bool>(apply_on(*twin, b));
      (void)::testing::internal::GetCapturedStderr();
      ASSERT_EQ(ok, twin_ok) << b.DebugString();
      if (ok) ++applied;
      if (step % 20 == 19) {
        old.reset();
        const uint64_t index = last_index();
        open();
        next_index_[store_.get()] = index;
        ASSERT_EQ(dump(), dump(*twin)) << "seed " << seed << " step " << step;
      }
      const std::string where = "seed " + std::to_string(seed) + " step " + std::to_string(step);
      {
        auto txn = store().begin();
        const Reading want = uncached(txn);
        check_cached(txn, want, where);
        if (HasFatalFailure()) return;
      }
      if (old) {
        check_cached(*old, old_want, where + " (older reader)");
        if (HasFatalFailure()) return;
      }
      if (step % 7 == 0) {
        old.emplace(store().begin());
        old_want = uncached(*old);
      }
    }
    EXPECT_GT(applied, 30) << "seed " << seed << ": too few batches applied to test anything";
  }
  EXPECT_GT(filled_, 1000) << "the histories left too few edges to test anything";
}

}  // namespace
}  // namespace kelvarin::graph::apply
