// Seeded random histories of vector puts, updates and deletes, folded by the registry with
// persistence and restarts in between, checked against an exact scan of what each history
// leaves. The approximate search may miss neighbours; what it returns must still be live,
// admitted, unique, scored exactly and ranked, and an exact scan must be the exact top k.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "index/hnsw/cosine.h"
#include "index/hnsw/registry.h"
#include "index/hnsw/testutil/vector_store.h"

namespace kelvarin::index::hnsw {
namespace {

using namespace testing;  // NOLINT: the fixture's helpers
using types::AclTag;

constexpr uint32_t kPool = 400;  // uuids a history draws from
constexpr uint32_t kGroups = 6;

struct LiveVector {
  std::vector<float> vec;
  uint32_t group = 0;
};
using Model = std::map<uint32_t, LiveVector>;  // uuid number → what the history leaves

// The score a search must give: the graph's distance 1 − similarity turned back into a score.
float exact_score(const std::vector<float>& q, const std::vector<float>& v) {
  const auto sim = cosine_similarity(q, v);
  EXPECT_TRUE(sim.has_value());
  return 1.0f - (1.0f - sim.value_or(0));
}

struct Hit {
  uint32_t n;
  float score;
  friend bool operator==(const Hit&, const Hit&) = default;
};

class RegistryDifferential : public VectorStore {
 protected:
  void SetUp() override {
    VectorStore::SetUp();
    ::testing::internal::CaptureStderr();
  }
  void TearDown() override { (void)::testing::internal::GetCapturedStderr(); }

  std::unique_ptr<HnswRegistry> started(const std::optional<PersistPolicy>& policy) {
    auto reg = std::make_unique<HnswRegistry>();
    if (policy) reg->enable_persistence(*policy);
    auto r = reg->hydrate_shard(store(), kShard);
    EXPECT_TRUE(r.has_value()) << r.error().display();
    return reg;
  }

  // The index holds exactly the history's live vectors, each filed under its group only.
  void expect_index_matches(HnswRegistry& reg, const Model& model) {
    IndexHandle ih = reg.index(kShard, 0);
    BitmapsHandle bh = reg.bitmaps(kShard, 0);
    std::shared_lock lock(ih->mu);
    std::shared_lock bits(bh->mu);
    const Hnsw& idx = ih->value;
    EXPECT_EQ(idx.ids.live_count(), model.size());
    for (uint32_t n = 0; n < kPool; ++n) {
      auto it = idx.ids.by_uuid.find(uid(n));
      const bool live = it != idx.ids.by_uuid.end() && !idx.ids.entries[it->second].tombstoned;
      auto m = model.find(n);
      ASSERT_EQ(live, m != model.end()) << "uuid " << n;
      if (!live) continue;
      const auto v = idx.graph->vector(it->second);
      EXPECT_TRUE(std::equal(v.begin(), v.end(), m->second.vec.begin(), m->second.vec.end()))
          << "uuid " << n;
      const Roaring* b = bh->value.bitmap(AclTag::group(m->second.group));
      EXPECT_TRUE(b != nullptr && b->contains(it->second)) << "uuid " << n;
    }
    uint64_t filed = 0;
    for (const auto& [tag, b] : bh->value.by_tag) filed += b.cardinality();
    EXPECT_EQ(filed, model.size());
  }

  // One search checked against the exact scan over the groups it admits.
  std::vector<Hit> checked_search(HnswRegistry& reg, const Model& model,
                                  const std::vector<float>& q, size_t k, size_t ef,
                                  const std::set<uint32_t>& groups, bool every_id = false) {
    uint64_t nodes = 0;
    {
      IndexHandle ih = reg.index(kShard, 0);
      std::shared_lock lock(ih->mu);
      nodes = ih->value.ids.node_count();
    }
    auto hits = reg.search_allowed(kShard, 0, q, k, ef, [&](const AclBitmaps& b) {
      Roaring allowed;
      if (every_id) {
        // Tombstoned and superseded ids too: the index itself must keep them out.
        allowed.addRange(0, nodes);
        return allowed;
      }
      for (uint32_t g : groups) {
        if (const Roaring* r = b.bitmap(AclTag::group(g))) allowed |= *r;
      }
      return allowed;
    });
    EXPECT_TRUE(hits.has_value()) << hits.error().display();
    if (!hits) return {};
    std::vector<float> exact;
    for (const auto& [n, lv] : model) {
      if (groups.contains(lv.group)) exact.push_back(exact_score(q, lv.vec));
    }
    std::sort(exact.begin(), exact.end(), [](float a, float b) { return total_less(b, a); });

    std::vector<Hit> out;
    std::set<uint32_t> seen;
    EXPECT_LE(hits->size(), k);
    for (const ScoredUuid& h : *hits) {
      const uint32_t n = number_of(h.uuid);
      auto m = model.find(n);
      if (m == model.end()) {
        ADD_FAILURE() << "deleted uuid " << n << " returned";
        continue;
      }
      EXPECT_TRUE(groups.contains(m->second.group)) << "uuid " << n << " outside the filter";
      EXPECT_TRUE(seen.insert(n).second) << "uuid " << n << " returned twice";
      const float want = exact_score(q, m->second.vec);
      EXPECT_EQ(std::bit_cast<uint32_t>(h.score), std::bit_cast<uint32_t>(want))
          << "uuid " << n << ": " << h.score << " vs " << want;
      if (!out.empty()) {
        EXPECT_FALSE(total_less(out.back().score, h.score)) << "order";
      }
      out.push_back({n, h.score});
    }
    uint64_t allowed = every_id ? nodes : 0;
    if (!every_id) {
      BitmapsHandle bh = reg.bitmaps(kShard, 0);
      std::shared_lock bits(bh->mu);
      for (uint32_t g : groups) {
        if (const Roaring* r = bh->value.bitmap(AclTag::group(g))) allowed += r->cardinality();
      }
    }
    if (exact_scan_chosen(allowed, nodes, k, ef)) {
      // Scanned exactly: the k best scores, whichever of equal ones came first.
      exact.resize(std::min(exact.size(), k));
      std::vector<float> got;
      for (const Hit& h : out) got.push_back(h.score);
      EXPECT_EQ(got, exact) << "exact scan over " << allowed << " of " << nodes;
    }
    return out;
  }

  struct Probe {
    size_t k;
    size_t ef;
    std::set<uint32_t> groups;
    bool every_id = false;
  };

  std::vector<std::vector<Hit>> check_all(HnswRegistry& reg, const Model& model,
                                          const std::vector<std::vector<float>>& queries) {
    // Every group, one group (most candidates filtered out), k past the index, narrow widths that
    // send filtered searches through the graph rather than the exact scan.
    std::set<uint32_t> all;
    for (uint32_t g = 0; g < kGroups; ++g) all.insert(g);
    const std::vector<Probe> probes = {
        {10, 200, all},  {1, 16, all},    {kPool * 2, 40, all},
        {5, 200, {3}},   {kPool, 16, {0}}, {3, 8, {1, 4}},     {10, 10, all},
        {2, 4, {2}},     {1, 2, {5}},     {kPool, 200, all, true}, {7, 8, all, true},  {kPool * 2, 8, all, true},
    };
    std::vector<std::vector<Hit>> out;
    for (const auto& q : queries) {
      for (const Probe& p : probes) {
        out.push_back(checked_search(reg, model, q, p.k, p.ef, p.groups, p.every_id));
      }
    }
    return out;
  }
};

struct History {
  uint64_t seed;
  std::optional<PersistPolicy> policy;
  const char* name;
};

class RegistryHistory : public RegistryDifferential, public ::testing::WithParamInterface<History> {
};

TEST_P(RegistryHistory, AgreesWithAnExactScan) {
  const History& h = GetParam();
  std::mt19937_64 rng(h.seed);
  Model model;
  auto reg = started(h.policy);
  std::vector<std::vector<float>> queries;
  for (uint32_t i = 0; i < 3; ++i) queries.push_back(vec_of(10'000 + i, kDim));

  for (uint64_t applied = 1; applied <= 40; ++applied) {
    const uint16_t ops = static_cast<uint16_t>(1 + rng() % 30);
    for (uint16_t seq = 0; seq < ops; ++seq) {
      const auto n = static_cast<uint32_t>(rng() % kPool);
      const uint64_t what = rng() % 10;
      if (what < 3 && model.contains(n)) {
        apply_delete(applied, seq, 0, uid(n));
        model.erase(n);
        continue;
      }
      // Seeds from a narrow range repeat vectors, so equal scores occur; now and then a zero
      // vector, whose similarity with anything non-zero is 0.
      std::vector<float> v = what == 9 ? std::vector<float>(kDim, 0.0f)
                                       : vec_of(static_cast<uint32_t>(rng() % 500), kDim);
      const auto group = static_cast<uint32_t>(rng() % kGroups);
      put_node(uid(n), AclTag::group(group));
      apply_insert(applied, seq, 0, uid(n), v);
      model[n] = {std::move(v), group};
    }
    auto r = reg->maintain_after_commit(store(), kShard, applied);
    ASSERT_TRUE(r.has_value()) << r.error().display();
    SCOPED_TRACE("applied " + std::to_string(applied));
    expect_index_matches(*reg, model);
    const auto before = check_all(*reg, model, queries);

    if (rng() % 4 == 0) {
      // A restart: the store is reopened and a new registry hydrates from what it holds.
      reg.reset();
      (void)::testing::internal::GetCapturedStderr();  // the store's opening captures its own
      open();
      ::testing::internal::CaptureStderr();
      reg = started(h.policy);
      expect_index_matches(*reg, model);
      const auto after = check_all(*reg, model, queries);
      // Rows persisted at this very commit load back the graph that was searched.
      if (h.policy && h.policy->min_dirty_rows == 0) {
        EXPECT_EQ(after, before);
      }
    }
  }
}

const PersistPolicy kEveryCommit{0, 0, std::chrono::seconds(3600)};
const PersistPolicy kSomeCommits{0, 9, std::chrono::seconds(3600)};

INSTANTIATE_TEST_SUITE_P(
    Histories, RegistryHistory,
    ::testing::Values(History{1, kEveryCommit, "persisted at every commit"},
                      History{2, kSomeCommits, "persisted now and then, replayed at restarts"},
                      History{3, std::nullopt, "never persisted, cold-built at restarts"},
                      History{4, kEveryCommit, "persisted at every commit, another history"},
                      History{5, kSomeCommits, "persisted now and then, another history"}),
    [](const ::testing::TestParamInfo<History>& info) {
      return "seed" + std::to_string(info.param.seed);
    });

// A query of another length than the index's vectors is refused with both lengths; an index that
// holds nothing yet, and one of a single vector, answer as an exact scan would.
TEST_F(RegistryDifferential, DimensionAndTinyIndexes) {
  HnswRegistry reg;
  const auto q = vec_of(1, kDim);
  auto none = reg.search_allowed(kShard, 0, q, 5, 50,
                                 [](const AclBitmaps&) { return Roaring::bitmapOf(1, 0); });
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());

  put_node(uid(1), AclTag::group(0));
  apply_insert(1, 0, 0, uid(1), vec_of(2, kDim));
  ASSERT_TRUE(reg.maintain_after_commit(store(), kShard, 1).has_value());
  Model model{{1, {vec_of(2, kDim), 0}}};
  for (size_t k : {size_t{1}, size_t{2}, size_t{1000}}) {
    SCOPED_TRACE(k);
    const auto hits = checked_search(reg, model, q, k, 16, {0});
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_EQ(hits[0].n, 1u);
    EXPECT_TRUE(checked_search(reg, model, q, k, 16, {1}).empty());
  }

  for (uint32_t len : {kDim - 1, kDim + 1}) {
    const std::vector<float> wrong(len, 0.5f);
    auto r = reg.search_allowed(kShard, 0, wrong, 5, 50,
                                [](const AclBitmaps& b) { return *b.bitmap(AclTag::group(0)); });
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), HnswError::dim_mismatch(kDim, len));
    EXPECT_EQ(r.error().display(),
              "vector dimensionality " + std::to_string(len) + " != index " + std::to_string(kDim));
  }

  // Deleting the only vector leaves an index that returns nothing, whatever is allowed.
  apply_delete(2, 0, 0, uid(1));
  ASSERT_TRUE(reg.maintain_after_commit(store(), kShard, 2).has_value());
  auto gone = reg.search_filtered(kShard, 0, q, 5, 50, Roaring::bitmapOf(1, 0));
  ASSERT_TRUE(gone.has_value());
  EXPECT_TRUE(gone->empty());
}

}  // namespace
}  // namespace kelvarin::index::hnsw
