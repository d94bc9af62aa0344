#include "index/hnsw/graph.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <random>
#include <set>
#include <vector>

#include "index/hnsw/cosine.h"

namespace kelvarin::index::hnsw {
namespace {

std::vector<float> random_unit(std::mt19937& rng, size_t dim) {
  std::normal_distribution<float> g;
  std::vector<float> v(dim);
  for (float& x : v) x = g(rng);
  return v;
}

// A graph of n random vectors, all on layer 0 except where `levels` says otherwise.
Graph build(size_t n, size_t dim, uint32_t seed, std::vector<uint32_t> levels = {}) {
  std::mt19937 rng(seed);
  Graph g(static_cast<uint32_t>(dim), HnswParams{});
  for (uint32_t i = 0; i < n; ++i) {
    g.insert(i, random_unit(rng, dim), i < levels.size() ? levels[i] : 0);
  }
  return g;
}

void check_invariants(const Graph& g) {
  for (uint32_t id = 0; id < g.size(); ++id) {
    const auto& layers = g.links(id);
    ASSERT_LE(layers.size() - 1, g.max_level());
    for (uint32_t l = 0; l < layers.size(); ++l) {
      ASSERT_LE(layers[l].size(), l == 0 ? g.params().m_max0 : g.params().m) << id;
      for (uint32_t x : layers[l]) {
        ASSERT_LT(x, g.size());
        ASSERT_GE(g.level(x), l);
      }
    }
  }
  if (g.entry()) {
    EXPECT_EQ(g.level(*g.entry()), g.max_level());
  }
}

TEST(Graph, FirstInsertionBecomesEntryAndLinksNothing) {
  Graph g(3, HnswParams{});
  EXPECT_TRUE(
      g.search_filtered(std::vector<float>{1, 0, 0}, 10, [](uint32_t) { return true; }).empty());
  EXPECT_EQ(g.insert(0, std::vector<float>{1, 0, 0}, 2), std::vector<uint32_t>{0});
  EXPECT_EQ(g.entry(), 0u);
  EXPECT_EQ(g.max_level(), 2u);
  EXPECT_EQ(g.links(0).size(), 3u);
  for (const auto& l : g.links(0)) EXPECT_TRUE(l.empty());
}

TEST(Graph, EntryMovesOnlyToAStrictlyHigherLevel) {
  Graph g(2, HnswParams{});
  g.insert(0, std::vector<float>{1, 0}, 1);
  EXPECT_EQ(g.insert(1, std::vector<float>{0, 1}, 1), (std::vector<uint32_t>{0, 1}));
  EXPECT_EQ(g.entry(), 0u);
  g.insert(2, std::vector<float>{1, 1}, 3);
  EXPECT_EQ(g.entry(), 2u);
  EXPECT_EQ(g.max_level(), 3u);
  check_invariants(g);
}

TEST(Graph, SelectNeighborsFillsUpWithSkippedCandidates) {
  // Base element at angle 0; candidates 1 and 2 nearly coincide, so once 1 is selected the
  // heuristic skips 2 (it is closer to 1 than to the base) and accepts 3 on the other side.
  auto unit = [](double deg) {
    const double r = deg * M_PI / 180;
    return std::vector<float>{float(std::cos(r)), float(std::sin(r))};
  };
  std::vector<std::pair<std::vector<float>, Graph::Layers>> parts;
  for (double deg : {0.0, 10.0, 11.0, -30.0}) parts.push_back({unit(deg), Graph::Layers(1)});
  const Graph g = Graph::from_parts(2, HnswParams{}, 0, 0, std::move(parts));
  std::vector<DistId> cands;
  for (uint32_t id : {1u, 2u, 3u}) cands.push_back({g.distance(0, id), id});
  std::sort(cands.begin(), cands.end(),
            [](const DistId& a, const DistId& b) { return a.dist < b.dist; });

  struct Case {
    size_t limit;
    std::vector<uint32_t> want;
  };
  const Case cases[] = {
      {1, {1}},
      {2, {1, 3}},     // 2 skipped by the heuristic
      {3, {1, 3, 2}},  // the skipped one fills up, in candidate order
      {5, {1, 3, 2}},  // a shorter list yields all its ids
  };
  for (const Case& c : cases) EXPECT_EQ(g.select_neighbors(cands, c.limit), c.want) << c.limit;
}

// The selection compares a candidate with the selected nodes several at a time and stops at the
// first group holding a rejection: it must still choose exactly what the plain rule chooses,
// comparing d(c, s) in selection order, with NaN vectors among the candidates (a NaN comparison
// rejects) and with exact duplicates (equality accepts, but not a copy of a selected node).
TEST(Graph, SelectNeighborsChoosesWhatThePlainRuleChooses) {
  constexpr size_t kDim = 24, kNodes = 120;
  std::mt19937 rng(41);
  std::vector<std::pair<std::vector<float>, Graph::Layers>> parts;
  for (uint32_t i = 0; i < kNodes; ++i) {
    std::vector<float> v = random_unit(rng, kDim);
    if (i % 37 == 5) v[3] = std::numeric_limits<float>::quiet_NaN();
    if (i % 29 == 7 || i % 29 == 8) v = parts[i - 1].first;
    parts.push_back({std::move(v), Graph::Layers(1)});
  }
  const Graph g = Graph::from_parts(kDim, HnswParams{}, 0, 0, std::move(parts));
  auto plain = [&](const std::vector<DistId>& cands, size_t limit) {
    std::vector<uint32_t> sel;
    for (const DistId& c : cands) {
      if (sel.size() >= limit) break;
      bool accept = true;
      for (uint32_t s : sel) {
        const float d = g.distance(c.id, s);
        accept = accept && d >= c.dist && d != 0.0f;
      }
      if (accept) sel.push_back(c.id);
    }
    for (const DistId& c : cands) {
      if (sel.size() >= limit) break;
      if (std::find(sel.begin(), sel.end(), c.id) == sel.end()) sel.push_back(c.id);
    }
    return sel;
  };
  for (uint32_t base = 0; base < 40; ++base) {
    std::vector<DistId> cands;
    for (uint32_t id = 0; id < kNodes; ++id) {
      if (id != base && rng() % 2 == 0) cands.push_back({g.distance(base, id), id});
    }
    std::sort(cands.begin(), cands.end(),
              [](const DistId& a, const DistId& b) { return total_less(a.dist, b.dist); });
    for (size_t limit : {1, 5, 16, 32, 200}) {
      EXPECT_EQ(g.select_neighbors(cands, limit), plain(cands, limit))
          << "base " << base << " limit " << limit;
    }
  }
}

TEST(Graph, ListGrownTo33ByReverseLinkIsPrunedTo32) {
  // Node 0 already lists 32 neighbours (1..32); nodes 33..59 hang off node 1. The new node sits
  // next to node 0, so it links to node 0, whose list reaches 33 and is pruned back.
  constexpr uint32_t kDim = 8, kOld = 60;
  std::mt19937 rng(3);
  std::vector<std::vector<float>> vecs;
  for (uint32_t i = 0; i < kOld; ++i) vecs.push_back(random_unit(rng, kDim));
  std::vector<std::pair<std::vector<float>, Graph::Layers>> parts;
  for (uint32_t i = 0; i < kOld; ++i) {
    std::vector<uint32_t> list;
    if (i == 0) {
      for (uint32_t x = 1; x <= 32; ++x) list.push_back(x);
    } else if (i == 1) {
      list.push_back(0);
      for (uint32_t x = 33; x < kOld; ++x) list.push_back(x);
    } else {
      list.push_back(0);
    }
    parts.push_back({vecs[i], Graph::Layers{list}});
  }
  Graph g = Graph::from_parts(kDim, HnswParams{}, 0, 0, std::move(parts));
  const std::vector<uint32_t> before = g.links(0)[0];

  std::vector<float> q = vecs[0];
  q[0] += 0.01f;
  const std::vector<uint32_t> changed = g.insert(kOld, q, 0);

  const std::vector<uint32_t> after = g.links(0)[0];
  EXPECT_EQ(after.size(), 32u);
  EXPECT_NE(std::find(after.begin(), after.end(), kOld), after.end());  // the new link survived
  // changed = the new node and exactly the nodes it linked to, ascending; a node dropped from
  // node 0's list received nothing and is not in it.
  std::vector<uint32_t> want = g.links(kOld)[0];
  want.push_back(kOld);
  std::sort(want.begin(), want.end());
  EXPECT_EQ(changed, want);
  EXPECT_NE(std::find(changed.begin(), changed.end(), 0u), changed.end());
  EXPECT_EQ(g.links(kOld)[0].size(), 32u);
  check_invariants(g);
}

// Pruning a list that one reverse link made overfull reuses what the selection that last wrote
// the list decided. A graph rebuilt from its parts before every insertion has no such record and
// selects every pruned list afresh: both must link exactly alike, also with ties from duplicate
// vectors, NaN vectors, lists written shorter than the limit and nodes on upper layers.
TEST(Graph, PruningWithRecordedDecisionsLinksAsSelectingAfresh) {
  for (const size_t dim : {4, 16}) {
    std::mt19937 rng(static_cast<uint32_t>(dim));
    // Few directions: many lists overflow, and candidates shadow each other often.
    std::vector<std::vector<float>> centres;
    for (int c = 0; c < 6; ++c) centres.push_back(random_unit(rng, dim));
    std::normal_distribution<float> noise(0.0f, 0.3f);
    Graph recorded(static_cast<uint32_t>(dim), HnswParams{});
    Graph afresh(static_cast<uint32_t>(dim), HnswParams{});
    std::vector<std::vector<float>> vecs;
    for (uint32_t i = 0; i < 700; ++i) {
      std::vector<float> v = centres[rng() % centres.size()];
      for (float& x : v) x += noise(rng);
      if (i % 11 == 4) v = vecs[rng() % vecs.size()];  // an exact duplicate: equal distances
      if (i % 97 == 50) v[1] = std::numeric_limits<float>::quiet_NaN();
      vecs.push_back(v);
      const uint32_t level = i % 23 == 0 ? 1 + i % 2 : 0;

      std::vector<std::pair<std::vector<float>, Graph::Layers>> parts;
      for (uint32_t id = 0; id < afresh.size(); ++id) parts.push_back({vecs[id], afresh.links(id)});
      afresh = Graph::from_parts(static_cast<uint32_t>(dim), afresh.params(), afresh.entry(),
                                 afresh.max_level(), std::move(parts));
      const auto changed_recorded = recorded.insert(i, v, level);
      const auto changed_afresh = afresh.insert(i, v, level);
      ASSERT_EQ(changed_recorded, changed_afresh) << "dim " << dim << " insertion " << i;
    }
    for (uint32_t id = 0; id < recorded.size(); ++id) {
      ASSERT_EQ(recorded.links(id), afresh.links(id)) << "dim " << dim << " node " << id;
    }
    EXPECT_EQ(recorded.entry(), afresh.entry());
    check_invariants(recorded);
  }
}

void expect_coarse_copies_match(const Graph& g) {
  std::vector<int8_t> want(g.dim());
  for (uint32_t id = 0; id < g.size(); ++id) {
    const auto v = g.vector(id);
    const float f = quantize_coarse(v.data(), v.size(),
                                    inverse_norm(dot(v.data(), v.data(), v.size())), want.data());
    const auto got = g.coarse_vector(id);
    if (g.level(id) == 0) {
      // Only the descent through the upper layers reads copies: layer 0 alone keeps none.
      ASSERT_TRUE(got.empty()) << id;
      ASSERT_EQ(g.coarse_factor(id), 0.0f) << id;
      continue;
    }
    ASSERT_TRUE(std::equal(got.begin(), got.end(), want.begin(), want.end())) << id;
    ASSERT_EQ(std::bit_cast<uint32_t>(g.coarse_factor(id)), std::bit_cast<uint32_t>(f)) << id;
  }
}

// Every node of the upper layers carries a coarse copy of its vector that steers searches: it must
// match the stored vector after insertions (as the arena grows) and in a graph rebuilt from its
// parts, as a load does, including zero and NaN vectors.
TEST(Graph, CoarseCopiesFollowTheStoredVectors) {
  for (const size_t dim : {5, 64, 130}) {
    std::mt19937 rng(static_cast<uint32_t>(dim));
    Graph g(static_cast<uint32_t>(dim), HnswParams{});
    // A graph kept up while it is not searched drops its copies partway, takes the remaining
    // insertions without them and makes them again before it is searched: the same links, copies
    // and answers as the graph that kept them.
    Graph aside(static_cast<uint32_t>(dim), HnswParams{});
    for (uint32_t i = 0; i < 400; ++i) {
      std::vector<float> v = random_unit(rng, dim);
      if (i % 50 == 7) v.assign(dim, 0.0f);
      if (i % 50 == 9) v[0] = std::numeric_limits<float>::quiet_NaN();
      if (i == 150) aside.drop_coarse();
      const uint32_t level = i % 20 == 0 ? 1 : 0;
      ASSERT_EQ(aside.insert(i, v, level), g.insert(i, v, level)) << i;
    }
    expect_coarse_copies_match(g);
    EXPECT_FALSE(aside.has_coarse());
    aside.restore_coarse();
    ASSERT_TRUE(aside.has_coarse());
    expect_coarse_copies_match(aside);
    auto all = [](uint32_t) { return true; };
    for (uint32_t q = 0; q < 20; ++q) {
      const std::vector<float> query = random_unit(rng, dim);
      EXPECT_EQ(aside.search_filtered(query, 10, all), g.search_filtered(query, 10, all)) << q;
    }
    std::vector<std::pair<std::vector<float>, Graph::Layers>> parts;
    for (uint32_t id = 0; id < g.size(); ++id) {
      const auto v = g.vector(id);
      parts.push_back({{v.begin(), v.end()}, g.links(id)});
    }
    const Graph loaded = Graph::from_parts(static_cast<uint32_t>(dim), g.params(), g.entry(),
                                           g.max_level(), std::move(parts));
    expect_coarse_copies_match(loaded);
    const Graph copy = loaded;
    expect_coarse_copies_match(copy);
  }
}

// The search walks on the coarse copies, but what it returns carries exact distances, in order;
// a query that is one of the stored vectors finds itself first. A zero or NaN query (which its
// coarse copy cannot tell apart from anything) still answers by exact distances.
TEST(Graph, SearchReturnsExactDistancesInOrder) {
  constexpr size_t kDim = 48;
  const Graph g = build(2000, kDim, 17, {0, 1, 0, 0, 2});
  std::mt19937 rng(23);
  auto all = [](uint32_t) { return true; };
  auto check = [&](const std::vector<float>& q, size_t ef) {
    const auto found = g.search_filtered(q, ef, all);
    EXPECT_EQ(found.size(), ef);
    const Graph::QueryNorm qn = g.query_norm(q);
    for (size_t i = 0; i < found.size(); ++i) {
      EXPECT_EQ(std::bit_cast<uint32_t>(found[i].dist),
                std::bit_cast<uint32_t>(g.distance_to(q, qn, found[i].id)));
      if (i > 0) {
        EXPECT_FALSE(total_less(found[i].dist, found[i - 1].dist));
      }
    }
    return found;
  };
  for (uint32_t id : {0u, 1u, 777u, 1999u}) {
    const auto v = g.vector(id);
    const auto found = check({v.begin(), v.end()}, 10);
    ASSERT_FALSE(found.empty());
    EXPECT_EQ(found[0].id, id);
  }
  for (int rep = 0; rep < 20; ++rep) check(random_unit(rng, kDim), 1 + rep * 7);
  check(std::vector<float>(kDim, 0.0f), 10);
  std::vector<float> nan_query = random_unit(rng, kDim);
  nan_query[3] = std::numeric_limits<float>::quiet_NaN();
  const auto found = g.search_filtered(nan_query, 10, all);
  EXPECT_EQ(found.size(), 10u);
  for (const DistId& p : found) EXPECT_TRUE(std::isnan(p.dist));
}

TEST(Graph, PredicateAdmittingNothingVisitsEveryReachableNode) {
  const Graph g = build(600, 8, 5, {0, 2, 0, 1, 0, 0, 1});
  // Nodes reachable on layer 0 from the entry.
  std::set<uint32_t> reachable{*g.entry()};
  std::vector<uint32_t> stack{*g.entry()};
  while (!stack.empty()) {
    uint32_t c = stack.back();
    stack.pop_back();
    for (uint32_t x : g.neighbors(c, 0)) {
      if (reachable.insert(x).second) stack.push_back(x);
    }
  }
  std::mt19937 rng(9);
  std::set<uint32_t> consulted;
  auto none = [&](uint32_t id) {
    consulted.insert(id);
    return false;
  };
  EXPECT_TRUE(g.search_filtered(random_unit(rng, 8), 10, none).empty());
  EXPECT_EQ(consulted, reachable);
  EXPECT_EQ(reachable.size(), g.size());
}

TEST(Graph, SearchLayerKeepsAtMostEfEvenWithMoreEntries) {
  const Graph g = build(50, 4, 1);
  std::mt19937 rng(2);
  const std::vector<uint32_t> entries{0, 1, 2, 3, 4, 5, 6, 7};
  for (size_t ef : {1u, 3u, 8u}) {
    const auto res = g.search_layer(random_unit(rng, 4), entries, ef, 0);
    EXPECT_EQ(res.size(), ef);
    EXPECT_TRUE(std::is_sorted(res.begin(), res.end(),
                               [](const DistId& a, const DistId& b) { return a.dist < b.dist; }));
  }
}

TEST(Graph, FindsTrueNeighboursOnRandomData) {
  constexpr size_t kDim = 16;
  const Graph g = build(2000, kDim, 21, {});
  check_invariants(g);
  std::mt19937 rng(22);
  size_t hits = 0, total = 0;
  for (int q = 0; q < 50; ++q) {
    const auto query = random_unit(rng, kDim);
    std::vector<DistId> exact;
    const Graph::QueryNorm qn = g.query_norm(query);
    for (uint32_t i = 0; i < g.size(); ++i) exact.push_back({g.distance_to(query, qn, i), i});
    std::sort(exact.begin(), exact.end(),
              [](const DistId& a, const DistId& b) { return a.dist < b.dist; });
    const auto got = g.search_filtered(query, 64, [](uint32_t) { return true; });
    std::set<uint32_t> got_ids;
    for (size_t i = 0; i < 10 && i < got.size(); ++i) got_ids.insert(got[i].id);
    for (size_t i = 0; i < 10; ++i) hits += got_ids.count(exact[i].id), ++total;
  }
  // A correct graph finds nearly all true neighbours on this easy data; a broken link or
  // selection rule drops far below.
  EXPECT_GE(double(hits) / double(total), 0.95);
}

TEST(Graph, NanVectorsAreOrderedNotFatal) {
  Graph g(2, HnswParams{});
  const float nan = std::numeric_limits<float>::quiet_NaN();
  g.insert(0, std::vector<float>{1, 0}, 0);
  g.insert(1, std::vector<float>{nan, 0}, 0);
  g.insert(2, std::vector<float>{0.9f, 0.1f}, 1);
  g.insert(3, std::vector<float>{nan, nan}, 0);
  check_invariants(g);
  const auto res = g.search_filtered(std::vector<float>{1, 0}, 10, [](uint32_t) { return true; });
  ASSERT_FALSE(res.empty());
  EXPECT_EQ(res.front().id, 0u);
  // Whatever NaN distances were reached sort after every number (totalOrder puts +NaN last).
  for (size_t i = 1; i < res.size(); ++i) {
    EXPECT_FALSE(total_less(res[i].dist, res[i - 1].dist));
  }
  // A NaN query is answered, not aborted.
  EXPECT_NO_FATAL_FAILURE(
      g.search_filtered(std::vector<float>{nan, 1}, 10, [](uint32_t) { return true; }));
}

TEST(Graph, TotalOrderPutsNegativeNanFirstAndPositiveNanLast) {
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const std::vector<float> ascending{
      std::copysign(nan, -1.0f), -inf, -1.0f, -0.0f, 0.0f, 1e-45f, 1.0f, inf, nan};
  for (size_t i = 0; i + 1 < ascending.size(); ++i) {
    EXPECT_TRUE(total_less(ascending[i], ascending[i + 1])) << i;
    EXPECT_FALSE(total_less(ascending[i + 1], ascending[i])) << i;
  }
}

// Nodes live in one arena that moves as it grows, from ordinary memory to huge-page mappings past
// 2 MiB; vectors, norms, list lengths and links share each node's block. Odd and even
// dimensionalities place the norms differently after the vector. After growth every node still
// holds its own vector and lists, and a graph rebuilt from those parts answers with the same bits.
TEST(Graph, NodesStayIntactAsTheArenaGrowsPastHugePages) {
  for (const size_t dim : {size_t{383}, size_t{384}}) {
    SCOPED_TRACE(dim);
    std::mt19937 rng(31);
    std::vector<std::vector<float>> vecs;
    std::vector<uint32_t> levels;
    Graph g(static_cast<uint32_t>(dim), HnswParams{});
    for (uint32_t i = 0; i < 1400; ++i) {  // about 2.4 MB of blocks
      vecs.push_back(random_unit(rng, dim));
      levels.push_back(i % 97 == 0 ? 1 : 0);
      g.insert(i, vecs.back(), levels.back());
    }
    check_invariants(g);
    std::vector<std::pair<std::vector<float>, Graph::Layers>> parts;
    for (uint32_t i = 0; i < g.size(); ++i) {
      const auto v = g.vector(i);
      ASSERT_TRUE(std::equal(v.begin(), v.end(), vecs[i].begin(), vecs[i].end())) << i;
      ASSERT_EQ(g.level(i), levels[i]);
      parts.emplace_back(vecs[i], g.links(i));
    }
    const Graph copy = Graph::from_parts(static_cast<uint32_t>(dim), g.params(), g.entry(),
                                         g.max_level(), std::move(parts));
    for (uint32_t i = 0; i < g.size(); ++i) ASSERT_EQ(copy.links(i), g.links(i)) << i;
    for (int q = 0; q < 20; ++q) {
      const auto query = random_unit(rng, dim);
      const auto all = [](uint32_t) { return true; };
      EXPECT_EQ(copy.search_filtered(query, 32, all), g.search_filtered(query, 32, all));
      const uint32_t a = rng() % g.size(), b = rng() % g.size();
      EXPECT_EQ(std::bit_cast<uint32_t>(copy.distance(a, b)),
                std::bit_cast<uint32_t>(g.distance(a, b)));
    }
  }
}

}  // namespace
}  // namespace kelvarin::index::hnsw
