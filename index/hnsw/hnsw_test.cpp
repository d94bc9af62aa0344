#include "index/hnsw/hnsw.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "index/hnsw/cosine.h"

namespace kelvarin::index::hnsw {
namespace {

Uuid16 uuid(uint32_t n) {
  Uuid16::Bytes b{};
  b[12] = uint8_t(n >> 24), b[13] = uint8_t(n >> 16), b[14] = uint8_t(n >> 8), b[15] = uint8_t(n);
  return Uuid16(b);
}

std::vector<float> random_vec(std::mt19937& rng, size_t dim) {
  std::normal_distribution<float> g;
  std::vector<float> v(dim);
  for (float& x : v) x = g(rng);
  return v;
}

Roaring all_ids(uint32_t n) {
  Roaring r;
  r.addRange(0, n);
  return r;
}

const auto kAny = [](const Uuid16&) { return true; };

std::vector<uint32_t> dirty_ids(const Hnsw& h) {
  std::vector<uint32_t> out;
  for (uint32_t id : h.dirty) out.push_back(id);
  return out;
}

TEST(Hnsw, NewIndexIsEmpty) {
  const Hnsw h;
  EXPECT_FALSE(h.graph.has_value());
  EXPECT_EQ(h.params, (HnswParams{16, 32, 200}));
  EXPECT_EQ(h.level_state, 0x4B656C766172696EULL);
  EXPECT_DOUBLE_EQ(h.level_mult, 0.36067376022224085);
  EXPECT_TRUE(h.dirty.isEmpty());
  EXPECT_FALSE(h.full_persist_pending);
}

TEST(Hnsw, LevelDrawsFromTheFixedSeed) {
  uint64_t state = kLevelSeed;
  const double mult = 1.0 / std::log(16.0);
  std::vector<uint32_t> levels;
  for (int i = 0; i < 165; ++i) levels.push_back(draw_level(state, mult));
  // Golden values of the SplitMix64 draw from "Kelvarin": first level-1 node at 5 and 19, first
  // level-2 node at 164.
  EXPECT_EQ(levels[5], 1u);
  EXPECT_EQ(levels[19], 1u);
  EXPECT_EQ(levels[164], 2u);
  EXPECT_EQ(std::count_if(levels.begin(), levels.begin() + 20, [](uint32_t l) { return l != 0; }),
            2);
}

TEST(Hnsw, ReinsertTombstonesThePreviousId) {
  Hnsw h;
  const Uuid16 u = uuid(1);
  EXPECT_EQ(h.insert(u, std::vector<float>{1, 0, 0, 0}), 0u);
  EXPECT_EQ(h.insert(u, std::vector<float>{0, 1, 0, 0}), 1u);
  EXPECT_TRUE(h.ids.entries[0].tombstoned);
  EXPECT_FALSE(h.ids.entries[1].tombstoned);
  EXPECT_EQ(h.ids.by_uuid.at(u), 1u);
  EXPECT_EQ(h.ids.live_count(), 1u);
  EXPECT_EQ(h.ids.node_count(), 2u);
  EXPECT_EQ(dirty_ids(h), (std::vector<uint32_t>{0, 1}));
  // The tombstoned id never comes back from a search.
  auto res = h.search_filtered_by(std::vector<float>{1, 0, 0, 0}, 5, 10, all_ids(2), kAny);
  ASSERT_TRUE(res.has_value());
  ASSERT_EQ(res->size(), 1u);
  EXPECT_EQ((*res)[0].uuid, u);
  EXPECT_NEAR((*res)[0].score, 0.0f, 1e-6);
}

TEST(Hnsw, InsertErrors) {
  Hnsw h;
  const Uuid16 u = uuid(1);
  // An empty vector fails even as the first insertion, and creates no graph.
  auto empty = h.insert(u, std::vector<float>{});
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().display(), "cannot index a zero-length vector");
  EXPECT_FALSE(h.graph.has_value());

  ASSERT_TRUE(h.insert(u, std::vector<float>{1, 2, 3, 4}).has_value());
  auto mismatch = h.insert(u, std::vector<float>{1, 2, 3});
  ASSERT_FALSE(mismatch.has_value());
  EXPECT_EQ(mismatch.error(), HnswError::dim_mismatch(4, 3));
  EXPECT_EQ(mismatch.error().display(), "vector dimensionality 3 != index 4");
  // The previous id stays tombstoned: U has no live entry.
  EXPECT_EQ(h.ids.live_count(), 0u);
  EXPECT_EQ(h.ids.node_count(), 1u);

  Hnsw wide;
  ASSERT_TRUE(wide.insert(uuid(1), std::vector<float>(768, 1.0f)).has_value());
  for (size_t len : {1u, 767u, 769u, 1536u}) {
    auto r = wide.insert(uuid(2), std::vector<float>(len, 1.0f));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), HnswError::dim_mismatch(768, len));
  }
}

TEST(Hnsw, TombstoneOfUnknownOrDeadUuidChangesNothing) {
  Hnsw h;
  ASSERT_TRUE(h.insert(uuid(1), std::vector<float>{1, 0}).has_value());
  h.dirty = Roaring();
  EXPECT_FALSE(h.tombstone(uuid(2)));
  EXPECT_TRUE(h.dirty.isEmpty());
  EXPECT_TRUE(h.tombstone(uuid(1)));
  EXPECT_EQ(dirty_ids(h), std::vector<uint32_t>{0});
  h.dirty = Roaring();
  EXPECT_FALSE(h.tombstone(uuid(1)));
  EXPECT_TRUE(h.dirty.isEmpty());
}

TEST(Hnsw, SearchEdgeCases) {
  Hnsw h;
  const std::vector<float> q{1, 0, 0};
  auto none = h.search_filtered_by(q, 5, 10, all_ids(1), kAny);  // no graph
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
  ASSERT_TRUE(h.insert(uuid(1), q).has_value());

  auto k0 = h.search_filtered_by(q, 0, 10, all_ids(1), kAny);
  ASSERT_TRUE(k0.has_value());
  EXPECT_TRUE(k0->empty());
  auto no_allowed = h.search_filtered_by(q, 5, 10, Roaring(), kAny);
  ASSERT_TRUE(no_allowed.has_value());
  EXPECT_TRUE(no_allowed->empty());
  // The length check comes before the k = 0 shortcut.
  auto wrong = h.search_filtered_by(std::vector<float>{1, 0}, 0, 10, all_ids(1), kAny);
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().display(), "vector dimensionality 2 != index 3");
}

// A stored vector or a query too short for its squares to stay in single precision still ranks by
// its direction, in the exact scan and in a walk through the graph alike.
TEST(Hnsw, TinyVectorsRankByTheirDirection) {
  const float tiny = 0x1p-100f;
  struct Case {
    const char* name;
    uint32_t nodes;  // besides the three below; enough of them walk the graph
  };
  for (const Case& c : {Case{"exact scan", 0}, Case{"graph", 400}}) {
    Hnsw h;
    std::mt19937 rng(3);
    ASSERT_TRUE(h.insert(uuid(1), std::vector<float>{1, 0, 0}).has_value());
    ASSERT_TRUE(h.insert(uuid(2), std::vector<float>{0.6f * tiny, 0.8f * tiny, 0}).has_value());
    ASSERT_TRUE(h.insert(uuid(3), std::vector<float>{-tiny, 0, 0}).has_value());
    // Others far from the query's direction, so the three stay the nearest.
    for (uint32_t i = 0; i < c.nodes; ++i) {
      std::vector<float> v = random_vec(rng, 3);
      v[0] = -std::fabs(v[0]) - 2;
      ASSERT_TRUE(h.insert(uuid(100 + i), v).has_value());
    }
    for (float scale : {1.0f, tiny}) {
      const std::vector<float> q{scale, 0, 0};
      auto found = h.search_filtered_by(q, 2, 16, all_ids(c.nodes + 3), kAny);
      ASSERT_TRUE(found.has_value()) << c.name;
      ASSERT_EQ(found->size(), 2u) << c.name;
      EXPECT_EQ((*found)[0].uuid, uuid(1)) << c.name << " " << scale;
      EXPECT_EQ((*found)[0].score, 1.0f) << c.name << " " << scale;
      EXPECT_EQ((*found)[1].uuid, uuid(2)) << c.name << " " << scale;
      EXPECT_NEAR((*found)[1].score, 0.6f, 1e-6) << c.name << " " << scale;
    }
    // The opposite one scores -1 when it is all the search may return, not minus infinity.
    Roaring only;
    only.add(2);  // uuid(3), the tiny vector opposite the query
    auto opposite = h.search_filtered_by(std::vector<float>{1, 0, 0}, 1, 16, only, kAny);
    ASSERT_TRUE(opposite.has_value());
    ASSERT_EQ(opposite->size(), 1u);
    EXPECT_EQ((*opposite)[0].score, -1.0f) << c.name;
  }
}

TEST(Hnsw, ExactScanSwitchPoint) {
  struct Case {
    uint64_t c, n;
    size_t k, ef;
    bool exact;
  };
  const Case cases[] = {
      {999, 10000, 10, 100, true},  // 998,001 < 1,000,000
      {1000, 10000, 10, 100, false},
      {999, 10000, 100, 10, true},  // max(ef, k) either way round
      {0, 0, 0, 0, false},
      {1ULL << 32, ~0ULL, 1, 1, false},  // both products saturate: equal, so the graph
      {1ULL << 32, 10, 1, 1, false},     // c² saturates alone
      {10, ~0ULL, 2, 1, true},           // n·e saturates alone
  };
  for (const Case& c : cases) {
    EXPECT_EQ(exact_scan_chosen(c.c, c.n, c.k, c.ef), c.exact) << c.c << " " << c.n;
  }
}

// 10,000 nodes, k 10, ef 100: 999 allowed ids are scanned exactly — every allowed live id is
// consulted once, in ascending order, and the answer is the exact top 10 — while 1,000 go through
// the graph, which consults only the allowed nodes its walk reaches.
TEST(Hnsw, NineHundredNinetyNineAllowedScanExactlyAThousandSearchTheGraph) {
  constexpr size_t kDim = 8, kNodes = 10000;
  Hnsw h;
  std::mt19937 rng(4);
  std::vector<std::vector<float>> vecs;
  for (uint32_t i = 0; i < kNodes; ++i) {
    vecs.push_back(random_vec(rng, kDim));
    ASSERT_EQ(h.insert(uuid(i), vecs.back()), i);
  }
  const auto q = random_vec(rng, kDim);
  for (uint32_t count : {999u, 1000u}) {
    Roaring allowed;
    for (uint32_t i = 0; i < count; ++i) allowed.add(i * 10 + 3);
    std::vector<Uuid16> consulted;
    auto record = [&](const Uuid16& u) {
      consulted.push_back(u);
      return true;
    };
    auto res = h.search_filtered_by(q, 10, 100, allowed, record);
    ASSERT_TRUE(res.has_value());
    ASSERT_EQ(res->size(), 10u);
    for (const ScoredUuid& s : *res) {
      const uint32_t id = s.uuid.bytes()[14] << 8 | s.uuid.bytes()[15];
      EXPECT_TRUE(allowed.contains(id));
    }
    if (count == 999) {
      std::vector<Uuid16> want;
      for (uint32_t id : allowed) want.push_back(uuid(id));
      EXPECT_EQ(consulted, want);
      std::vector<std::pair<float, uint32_t>> exact;
      for (uint32_t id : allowed) exact.push_back({*cosine_similarity(q, vecs[id]), id});
      std::sort(exact.begin(), exact.end(), std::greater<>());
      for (size_t i = 0; i < 10; ++i) {
        EXPECT_EQ((*res)[i].uuid, uuid(exact[i].second));
        EXPECT_FLOAT_EQ((*res)[i].score, exact[i].first);
      }
    } else {
      EXPECT_LT(consulted.size(), count);
      EXPECT_FALSE(std::is_sorted(consulted.begin(), consulted.end()));
    }
  }
}

// Near-duplicates (one embedding and small variations of it, as repeated facts give) differ by
// less than 8-bit copies of the vectors can tell apart. A search through the graph still ranks
// them by their exact distances: with the whole cluster in reach of the walk, every query gets the
// exact top k, in two dimensions (angles a few thousandths of a radian apart) and in 64.
TEST(Hnsw, GraphSearchFindsTheNearestOfNearDuplicates) {
  struct Case {
    size_t dim;
    float spread;
  };
  for (const Case& c : {Case{2, 0.002f}, Case{64, 0.01f}}) {
    SCOPED_TRACE(c.dim);
    constexpr uint32_t kNodes = 600;
    constexpr size_t kK = 10, kEf = 100;
    std::mt19937 rng(static_cast<uint32_t>(c.dim));
    const std::vector<float> base = random_vec(rng, c.dim);
    auto near_base = [&] {
      std::vector<float> v = random_vec(rng, c.dim);
      for (size_t d = 0; d < c.dim; ++d) v[d] = base[d] + c.spread * v[d];
      return v;
    };
    Hnsw h;
    std::vector<std::vector<float>> vecs;
    for (uint32_t i = 0; i < kNodes; ++i) {
      vecs.push_back(near_base());
      ASSERT_EQ(h.insert(uuid(i), vecs.back()), i);
    }
    ASSERT_FALSE(exact_scan_chosen(kNodes, kNodes, kK, kEf));
    for (int q = 0; q < 20; ++q) {
      const std::vector<float> query = near_base();
      auto res = h.search_filtered_by(query, kK, kEf, all_ids(kNodes), kAny);
      ASSERT_TRUE(res.has_value());
      std::vector<float> exact;
      for (const auto& v : vecs) exact.push_back(1.0f - (1.0f - *cosine_similarity(query, v)));
      std::sort(exact.begin(), exact.end(), std::greater<>());
      exact.resize(kK);
      std::vector<float> got;
      for (const ScoredUuid& s : *res) got.push_back(s.score);
      EXPECT_EQ(got, exact) << "query " << q;
    }
  }
}

// One embedding stored more often than a neighbour list holds (many records of one name) fills
// the lists of its copies with one another: a walk that starts among them never leaves. A search
// for that embedding that admits none of the copies still answers with the nearest of the others,
// whether the allowed set or the predicate leaves the copies out.
TEST(Hnsw, ASearchTrappedAmongCopiesOfOneVectorStillFindsTheOthers) {
  constexpr size_t kDim = 16, kK = 10;
  constexpr uint32_t kOthers = 1000, kCopies = 100;
  std::mt19937 rng(7);
  const std::vector<float> copy = random_vec(rng, kDim);
  Hnsw h;
  std::vector<std::vector<float>> vecs;
  Roaring others;
  for (uint32_t i = 0; i < kOthers + kCopies; ++i) {
    const bool is_copy = i % 11 == 5;
    vecs.push_back(is_copy ? copy : random_vec(rng, kDim));
    if (!is_copy) others.add(i);
    ASSERT_EQ(h.insert(uuid(i), vecs.back()), i);
  }
  ASSERT_FALSE(exact_scan_chosen(others.cardinality(), vecs.size(), kK, 64));
  std::vector<std::pair<float, uint32_t>> exact;
  for (uint32_t id : others) exact.push_back({*cosine_similarity(copy, vecs[id]), id});
  std::sort(exact.begin(), exact.end(), std::greater<>());
  auto not_a_copy = [&](const Uuid16& u) {
    return vecs[u.bytes()[14] << 8 | u.bytes()[15]] != copy;
  };
  for (size_t ef : {kK, size_t{64}}) {
    for (bool by_predicate : {false, true}) {
      SCOPED_TRACE(testing::Message() << "ef " << ef << (by_predicate ? " predicate" : " allowed"));
      auto res = by_predicate ? h.search_filtered_by(copy, kK, ef, all_ids(vecs.size()), not_a_copy)
                              : h.search_filtered_by(copy, kK, ef, others, kAny);
      ASSERT_TRUE(res.has_value());
      ASSERT_EQ(res->size(), kK);
      for (size_t i = 0; i < kK; ++i) EXPECT_EQ((*res)[i].uuid, uuid(exact[i].second)) << i;
    }
  }
}

// Vectors stored after many copies of one vector (many records of one name, then others): the
// copies' lists are full of one another, and the links to a later node are pruned from them. Each
// later vector must still be found, first, by a search for itself, with a walk through the graph
// that returns k results (so no exact scan answers for it).
TEST(Hnsw, VectorsStoredAfterManyCopiesOfOneStayReachable) {
  constexpr size_t kDim = 16, kK = 10, kEf = 16;
  struct Case {
    uint32_t copies, others;
  };
  for (const Case& c : {Case{40, 5}, Case{100, 1}, Case{300, 50}}) {
    SCOPED_TRACE(testing::Message() << c.copies << " copies, " << c.others << " others");
    std::mt19937 rng(c.copies + c.others);
    const std::vector<float> copy = random_vec(rng, kDim);
    Hnsw h;
    uint32_t n = 0;
    for (uint32_t i = 0; i < c.copies; ++i) ASSERT_EQ(h.insert(uuid(n++), copy), i);
    std::vector<std::vector<float>> others;
    for (uint32_t i = 0; i < c.others; ++i) {
      others.push_back(random_vec(rng, kDim));
      ASSERT_TRUE(h.insert(uuid(n++), others.back()).has_value());
    }
    ASSERT_FALSE(exact_scan_chosen(n, n, kK, kEf));
    for (uint32_t i = 0; i < c.others; ++i) {
      auto res = h.search_filtered_by(others[i], kK, kEf, all_ids(n), kAny);
      ASSERT_TRUE(res.has_value());
      ASSERT_EQ(res->size(), kK);
      EXPECT_EQ((*res)[0].uuid, uuid(c.copies + i)) << "other " << i;
    }
  }
}

TEST(Hnsw, PredicateSeesOnlyAllowedLiveIds) {
  Hnsw h;
  std::mt19937 rng(8);
  for (uint32_t i = 0; i < 300; ++i) ASSERT_TRUE(h.insert(uuid(i), random_vec(rng, 6)));
  for (uint32_t i = 0; i < 300; i += 3) h.tombstone(uuid(i));
  for (size_t allowed_count : {30u, 300u}) {  // exact scan and graph search
    Roaring allowed = all_ids(static_cast<uint32_t>(allowed_count));
    allowed.add(100000);  // an id beyond the index is skipped, not fatal
    auto odd_only = [&](const Uuid16& u) {
      const uint32_t id = u.bytes()[14] << 8 | u.bytes()[15];
      EXPECT_NE(id % 3, 0u) << "tombstoned id reached the predicate";
      EXPECT_LT(id, allowed_count);
      return id % 2 == 1;
    };
    auto res = h.search_filtered_by(random_vec(rng, 6), 20, 40, allowed, odd_only);
    ASSERT_TRUE(res.has_value());
    EXPECT_FALSE(res->empty());
    for (size_t i = 0; i < res->size(); ++i) {
      EXPECT_EQ((*res)[i].uuid.bytes()[15] % 2, 1);
      if (i > 0) {
        EXPECT_GE((*res)[i - 1].score, (*res)[i].score);
      }
    }
  }
}

TEST(Hnsw, SameInsertionsBuildIdenticalGraphs) {
  Hnsw a, b;
  std::mt19937 rng(13);
  for (uint32_t i = 0; i < 500; ++i) {
    const auto v = random_vec(rng, 12);
    ASSERT_TRUE(a.insert(uuid(i % 450), v).has_value());
    ASSERT_TRUE(b.insert(uuid(i % 450), v).has_value());
  }
  ASSERT_EQ(a.graph->size(), b.graph->size());
  EXPECT_EQ(a.graph->entry(), b.graph->entry());
  EXPECT_EQ(a.graph->max_level(), b.graph->max_level());
  for (uint32_t id = 0; id < a.graph->size(); ++id) {
    ASSERT_EQ(a.graph->links(id), b.graph->links(id)) << id;
  }
  EXPECT_EQ(a.level_state, b.level_state);
  EXPECT_EQ(a.ids.entries, b.ids.entries);
  EXPECT_TRUE(a.dirty == b.dirty);
}

TEST(AclBitmaps, IdIsFiledUnderOneTagOnly) {
  AclBitmaps acl;
  const AclTag a = AclTag::group(1), b = AclTag::content(2);
  EXPECT_EQ(acl.bitmap(a), nullptr);
  acl.insert(a, 5);
  acl.insert(a, 6);
  acl.insert(b, 5);
  ASSERT_NE(acl.bitmap(a), nullptr);
  EXPECT_FALSE(acl.bitmap(a)->contains(5));
  EXPECT_TRUE(acl.bitmap(a)->contains(6));
  EXPECT_TRUE(acl.bitmap(b)->contains(5));
  EXPECT_EQ(acl.tag_of.at(5), b);
  acl.clear(6);
  ASSERT_NE(acl.bitmap(a), nullptr);  // an emptied bitmap stays
  EXPECT_TRUE(acl.bitmap(a)->isEmpty());
  EXPECT_FALSE(acl.tag_of.contains(6));
  acl.clear(42);  // never filed: nothing happens
  EXPECT_EQ(acl.by_tag.size(), 2u);
}

}  // namespace
}  // namespace kelvarin::index::hnsw
