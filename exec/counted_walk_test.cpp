// Counted walks and seeks served from kept answers, against what the plain plan and a walk of the
// graph by hand give, over small generated graphs: cycles, self-loops, parallel edges, neighbours
// without a record or outside the scope, edges outside the scope, expired fact edges and edges
// whose history no longer says live.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>
#include <vector>

#include "exec/ops.h"
#include "exec/testutil/write_fixture.h"

namespace kelvarin::exec {
namespace {

using namespace testing;  // NOLINT

constexpr uint32_t kRelatesTo = 1;
constexpr uint32_t kMentions = 2;

// One generated graph, as the walk by hand sees it.
struct Graph {
  struct Node {
    bool stored = true;  // else edges name it but it has no record
    bool in_g = true;    // else it is in group h
  };
  struct Edge {
    int src = 0;
    int dst = 0;
    uint32_t etype = kRelatesTo;
    bool in_g = true;
    bool expired = false;  // expired before the time the current read mode reads at
    bool live = true;      // else its history no longer says live: no reader sees it
  };
  std::vector<Node> nodes;
  std::vector<Edge> edges;
};

enum class Dir { Out, In, Both };

class CountedWalks : public WriteFixture {
 protected:
  // Writes graph `g` under uuids of its own (first byte `g`), so that graphs share one store.
  void store_graph(const Graph& graph, uint8_t g) {
    for (size_t i = 0; i < graph.nodes.size(); ++i) {
      if (!graph.nodes[i].stored) continue;
      auto r = node_record(U(static_cast<uint8_t>(i), g), fmt::format("n{}", i), {1});
      if (!graph.nodes[i].in_g) r.set_acl_tag(acl("h"));
      add_node(r);
    }
    for (size_t j = 0; j < graph.edges.size(); ++j) {
      const auto& e = graph.edges[j];
      const Uuid16 id = U(static_cast<uint8_t>(j), static_cast<uint8_t>(0x80 + g));
      auto r =
          edge_record(id, U(static_cast<uint8_t>(e.src), g), U(static_cast<uint8_t>(e.dst), g));
      r.set_fact(fmt::format("g{}e{}", g, j));
      r.set_etype(e.etype);
      if (!e.in_g) r.set_acl_tag(acl("h"));
      if (e.expired) r.set_t_expired_us(5000);
      add_edge(r);
      if (!e.live) {
        del(storage::Cf::g_edge_incidence, storage::keys::edge_history_key(kShard, id));
      }
    }
  }

  // Paths from `start` with hops in [lo, hi] (hi none: unbounded) using each edge at most once,
  // counted by hand; `only_g` applies the scope of group g. Every version is read.
  static uint64_t by_hand(const Graph& graph, int start, Dir dir, std::optional<uint32_t> etype,
                          uint64_t lo, std::optional<uint64_t> hi, bool only_g) {
    const uint64_t top = hi.value_or(graph.edges.size());
    std::vector<bool> used(graph.edges.size(), false);
    uint64_t n = 0;
    auto walk = [&](auto&& self, int at, uint64_t hops) -> void {
      if (hops >= lo && hops <= top) ++n;
      if (hops >= top) return;
      for (size_t j = 0; j < graph.edges.size(); ++j) {
        const auto& e = graph.edges[j];
        if (used[j] || !e.live || (etype && e.etype != *etype) || (only_g && !e.in_g)) continue;
        // An undirected walk lists a self-loop once.
        std::vector<int> ends;
        if (dir != Dir::In && e.src == at) ends.push_back(e.dst);
        if (dir != Dir::Out && e.dst == at && !(dir == Dir::Both && e.src == at)) {
          ends.push_back(e.src);
        }
        for (int to : ends) {
          const auto& node = graph.nodes[static_cast<size_t>(to)];
          if (!node.stored || (only_g && !node.in_g)) continue;
          used[j] = true;
          self(self, to, hops + 1);
          used[j] = false;
        }
      }
    };
    walk(walk, start, 0);
    return n;
  }

  // Moves the store to a new snapshot, for which no answer is kept yet.
  void new_snapshot() {
    put(storage::Cf::session_buffer, storage::keys::session_msg_key(kShard + 1, U(0xAB), ++bumps_),
        "");
  }
  uint64_t bumps_ = 0;

  ExecResult<ReadResult> run(const std::string& query, const Uuid16& start, bool fast,
                             const AclScope& scope, ReadMode mode, QueryLimits limits = {}) {
    return read(query, {{"p", Value(uuid_text(start))}}, mode, limits, scope, fast);
  }
};

Graph generate(std::mt19937& rng, size_t nodes, size_t edges) {
  Graph g;
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  g.nodes.resize(nodes);
  // Node 0 starts every walk: it has a record in group g.
  for (size_t i = 1; i < nodes; ++i) {
    g.nodes[i].stored = pick(6) != 0;
    g.nodes[i].in_g = pick(4) != 0;
  }
  for (size_t j = 0; j < edges; ++j) {
    Graph::Edge e;
    e.src = pick(static_cast<int>(nodes));
    // A third of the edges leave or reach the start, and some are self-loops or repeat the
    // edge before them (a parallel edge).
    if (pick(3) == 0) e.src = 0;
    e.dst = pick(5) == 0 ? e.src : pick(static_cast<int>(nodes));
    if (j > 0 && pick(6) == 0) {
      e.src = g.edges[j - 1].src;
      e.dst = g.edges[j - 1].dst;
    }
    if (pick(2) == 0) std::swap(e.src, e.dst);
    e.etype = pick(3) == 0 ? kMentions : kRelatesTo;
    e.in_g = pick(5) != 0;
    e.expired = pick(4) == 0;
    e.live = pick(10) != 0;
    g.edges.push_back(e);
  }
  return g;
}

std::string bounds_text(uint64_t lo, std::optional<uint64_t> hi) {
  return hi ? fmt::format("*{}..{}", lo, *hi) : fmt::format("*{}..", lo);
}

TEST_F(CountedWalks, CountsAsTheEnumerationAndTheWalkByHand) {
  struct Shape {
    size_t nodes;
    size_t edges;
  };
  // Dense small graphs for bounded walks; the open bound walks every trail, so fewer edges.
  const Shape shapes[] = {{4, 9}, {6, 10}, {5, 7}, {3, 8}, {7, 12}, {5, 6}};
  struct Bounds {
    uint64_t lo;
    std::optional<uint64_t> hi;
  };
  const Bounds bounds[] = {{0, 0},
                           {0, 1},
                           {0, 3},
                           {1, 1},
                           {2, 2},
                           {3, 3},
                           {1, 3},
                           {2, 4},
                           {3, 2},
                           {4, 4},
                           {1, std::nullopt},
                           {3, std::nullopt}};
  const std::pair<Dir, std::pair<const char*, const char*>> dirs[] = {
      {Dir::Out, {"-", "->"}}, {Dir::In, {"<-", "-"}}, {Dir::Both, {"-", "-"}}};
  const std::pair<std::optional<uint32_t>, const char*> types[] = {
      {std::nullopt, ""}, {kRelatesTo, ":RELATES_TO"}, {kMentions, ":MENTIONS"}};
  const AclScope scopes[] = {AclScope::all(), AclScope::of_tags({types::AclTag::group_for("g")}),
                             AclScope::non_pack()};
  const ReadMode modes[] = {ReadMode{}, ReadMode{ReadMode::Kind::Current, 10000}};

  std::mt19937 rng(20261219);
  for (size_t gi = 0; gi < std::size(shapes); ++gi) {
    const Graph graph = generate(rng, shapes[gi].nodes, shapes[gi].edges);
    const auto g = static_cast<uint8_t>(gi + 1);
    store_graph(graph, g);
    reset_ctx();
    const Uuid16 start = U(0, g);
    for (const auto& [dir, arrows] : dirs) {
      for (const auto& [etype, type_text] : types) {
        for (const auto& b : bounds) {
          const bool open = !b.hi;
          if (open && graph.edges.size() > 10) continue;
          const std::string rel = fmt::format("{}[{}{}]{}", arrows.first, type_text,
                                              bounds_text(b.lo, b.hi), arrows.second);
          const std::string counted = "MATCH (a {uuid: $p})" + rel + "(c) RETURN count(c)";
          const std::string star = "MATCH (a {uuid: $p})" + rel + "(c) RETURN count(*)";
          // The walk's edge list, empty for a path of no hops, which still counts.
          const std::string edges =
              fmt::format("MATCH (a {{uuid: $p}}){}[r{}{}]{}(c) RETURN count(r)", arrows.first,
                          type_text, bounds_text(b.lo, b.hi), arrows.second);
          const std::string paths = "MATCH q = (a {uuid: $p})" + rel + "(c) RETURN count(q)";
          const std::string listed = "MATCH (a {uuid: $p})" + rel + "(c) RETURN c.name";
          // Chained behind one hop from the start, so that the walk starts from several nodes.
          const std::string chained = "MATCH (a {uuid: $p})-[]-(m)" + rel + "(c) RETURN count(c)";
          SCOPED_TRACE(fmt::format("graph {}: {}", gi, rel));
          for (size_t si = 0; si < std::size(scopes); ++si) {
            for (size_t mi = 0; mi < std::size(modes); ++mi) {
              const auto& scope = scopes[si];
              const auto& mode = modes[mi];
              SCOPED_TRACE(fmt::format("scope {} mode {}", si, mi));
              // First at a snapshot nothing is kept for, so that the counted walk reads every
              // record itself; then with the answers the walks before it kept.
              new_snapshot();
              const std::string first = outcome_text(run(counted, start, true, scope, mode));
              auto rows = run(listed, start, false, scope, mode);
              ASSERT_TRUE(rows) << rows.error().display();
              const std::string want = fmt::format("{}\n", rows->rows.size());
              EXPECT_EQ(first, want) << counted << " (counted first)";
              for (const auto& q : {counted, star, paths, edges}) {
                for (bool fast : {true, false}) {
                  EXPECT_EQ(outcome_text(run(q, start, fast, scope, mode)), want)
                      << q << (fast ? " (counted)" : " (plain)");
                }
              }
              EXPECT_EQ(outcome_text(run(chained, start, true, scope, mode)),
                        outcome_text(run(chained, start, false, scope, mode)))
                  << chained;
              if (mi == 0 && si < 2) {
                EXPECT_EQ(rows->rows.size(),
                          by_hand(graph, 0, dir, etype, b.lo, b.hi, /*only_g=*/si == 1))
                    << listed;
              }
            }
          }
        }
      }
    }
  }
}

TEST_F(CountedWalks, BoundsOnTheWalkFailAsTheEnumerationFails) {
  std::mt19937 rng(7);
  const Graph graph = generate(rng, 5, 10);
  store_graph(graph, 1);
  reset_ctx();
  const Uuid16 start = U(0, 1);
  const char* walks[] = {"-[*1..3]-", "-[*2..2]->", "-[*0..4]-", "<-[*3..]-",
                         "-[:RELATES_TO*2..3]-"};
  for (const char* rel : walks) {
    const std::string counted = fmt::format("MATCH (a {{uuid: $p}}){}(c) RETURN count(c)", rel);
    // Counts the start node, which the walk does not bind: its rows are pulled one by one and
    // counted as they come, the walk queueing every path it makes.
    const std::string pulled = fmt::format("MATCH (a {{uuid: $p}}){}(c) RETURN count(a)", rel);
    for (uint64_t paths_bound : {1, 2, 3, 5, 8, 13, 21, 34, 55, 89}) {
      QueryLimits limits;
      limits.max_paths_expanded = paths_bound;
      SCOPED_TRACE(fmt::format("{} paths {}", rel, paths_bound));
      const std::string plain =
          outcome_text(run(counted, start, false, AclScope::all(), {}, limits));
      EXPECT_EQ(outcome_text(run(counted, start, true, AclScope::all(), {}, limits)), plain);
      EXPECT_EQ(outcome_text(run(pulled, start, true, AclScope::all(), {}, limits)), plain);
    }
    // Rows held: the pulled count also holds its group from the first row on, so it may fail
    // where the counted walk does not, never the other way.
    for (uint64_t held_bound : {1, 2, 3, 4, 6, 8, 12, 16, 24, 1000}) {
      QueryLimits limits;
      limits.max_rows_held = held_bound;
      SCOPED_TRACE(fmt::format("{} held {}", rel, held_bound));
      const auto by_walk = run(counted, start, true, AclScope::all(), {}, limits);
      const auto by_rows = run(pulled, start, true, AclScope::all(), {}, limits);
      if (by_rows) {
        EXPECT_EQ(outcome_text(by_walk), outcome_text(by_rows));
      }
      if (!by_walk) {
        EXPECT_FALSE(by_rows) << outcome_text(by_walk);
      }
    }
  }
}

// In a write script the walk reads through the script's own loaders, after statements that
// created edges and deleted an edge and a node. Each graph is written twice, the same script runs
// on both copies, and one copy counts the walk while the other lists its rows.
TEST_F(CountedWalks, CountsThroughAWriteScriptsPendingWrites) {
  std::mt19937 rng(11);
  const char* walks[] = {"-[*1..3]-", "-[*0..2]->", "<-[*2..3]-", "-[:RELATES_TO*1..4]-",
                         "-[*3..3]->"};
  for (int gi = 0; gi < 4; ++gi) {
    const Graph graph = generate(rng, 5, 8);
    const auto first = static_cast<uint8_t>(2 * gi + 1);
    store_graph(graph, first);
    store_graph(graph, static_cast<uint8_t>(first + 1));
    // The same writes in both copies: a new edge from the start to node 1 and one back from node
    // 2, the deletion of edge 3, and of node 4 with its edges; then the walk.
    auto script = [&](uint8_t g, const char* rel, const char* ret) {
      return std::pair{fmt::format("MATCH (s {{uuid: $p}}), (t {{uuid: $t}}), (u {{uuid: $u}}) "
                                   "CREATE (s)-[:RELATES_TO {{uuid: $e1, fact: 'new'}}]->(t), "
                                   "(u)-[:MENTIONS {{uuid: $e2, fact: 'back'}}]->(s); "
                                   "MATCH ()-[r]->() WHERE r.fact = 'g{}e3' DELETE r; "
                                   "MATCH (d {{uuid: $d}}) DETACH DELETE d; "
                                   "MATCH (s {{uuid: $p}}){}(c) RETURN {}",
                                   g, rel, ret),
                       types::ValueMap{{"p", Value(US(0, g))},
                                       {"t", Value(US(1, g))},
                                       {"u", Value(US(2, g))},
                                       {"d", Value(US(4, g))},
                                       {"e1", Value(US(0xF0, static_cast<uint8_t>(0x80 + g)))},
                                       {"e2", Value(US(0xF1, static_cast<uint8_t>(0x80 + g)))}}};
    };
    for (const char* rel : walks) {
      SCOPED_TRACE(fmt::format("graph {} walk {}", gi, rel));
      // Nodes 1 and 2 may have no record in the generated graph: the script then matches nothing.
      auto [counted, counted_params] = script(first, rel, "count(c) AS n");
      auto [listed, listed_params] = script(static_cast<uint8_t>(first + 1), rel, "c.name AS n");
      auto a = write(counted, counted_params);
      auto b = write(listed, listed_params);
      ASSERT_EQ(bool(a), bool(b)) << (a ? b.error().display() : a.error().display());
      if (!a) continue;
      ASSERT_EQ(a->rows.size(), 1u);
      EXPECT_EQ(text_of(a->rows[0]), std::to_string(b->rows.size()));
      // Both copies are left alike for the next walk.
    }
  }
}

}  // namespace
}  // namespace kelvarin::exec
