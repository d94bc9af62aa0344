// The relationships one MATCH binds (every comma-separated part of it) are pairwise distinct
// edges, on small graphs with self-loops, parallel edges and cycles, where a pattern could
// otherwise walk one edge twice. Relationships of separate MATCH clauses, and of an OPTIONAL
// MATCH against the clause before it, may repeat. Every answer is checked with the shorter routes
// (counting without rows) on and off.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "exec/ops.h"
#include "exec/testutil/write_fixture.h"

namespace kelvarin::exec {
namespace {

using namespace testing;  // NOLINT
using Rows = std::vector<std::string>;

struct Case {
  const char* query;
  Rows want;  // in any order
};

class MatchDistinctEdges : public WriteFixture {
 protected:
  // Nodes named by their ids' letters ('a' + id - 1), edges named by their facts; every node's
  // uuid is the parameter of its name, every edge's the parameter "e" + its fact.
  struct EdgeSpec {
    uint8_t id;
    uint8_t src;
    uint8_t dst;
    const char* fact;
  };
  void store_graph(uint8_t nodes, const std::vector<EdgeSpec>& edges) {
    for (uint8_t i = 1; i <= nodes; ++i) {
      const std::string name(1, static_cast<char>('a' + i - 1));
      add_node(node(i, name));
      params_[name] = Value(uuid_text(U(i)));
    }
    for (const auto& e : edges) {
      add_edge(edge(e.id, e.src, e.dst, e.fact));
      params_[fmt::format("e{}", e.fact)] = Value(uuid_text(U(e.id, 0xEE)));
    }
  }

  Rows sorted_rows(const std::string& query, bool fast) {
    auto r = read(query, params_, {}, {}, AclScope::non_pack(), fast);
    EXPECT_TRUE(r) << query << ": " << r.error().display();
    Rows out = r ? texts(r->rows) : Rows{"<error>"};
    std::sort(out.begin(), out.end());
    return out;
  }

  void check(const std::vector<Case>& cases) {
    for (const auto& c : cases) {
      Rows want = c.want;
      std::sort(want.begin(), want.end());
      for (bool fast : {true, false}) {
        EXPECT_EQ(sorted_rows(c.query, fast), want) << c.query << (fast ? "" : " (plain)");
      }
    }
  }

  // The count a counted query gives against the rows its listing twin gives.
  void check_counts(const std::vector<std::pair<const char*, const char*>>& pairs) {
    for (const auto& [counted, listed] : pairs) {
      const Rows rows = sorted_rows(listed, false);
      const Rows want{fmt::format("{}", rows.size())};
      for (bool fast : {true, false}) {
        EXPECT_EQ(sorted_rows(counted, fast), want) << counted << (fast ? "" : " (plain)");
      }
    }
  }

  types::ValueMap params_;
};

// A self-loop aa on a and an edge ab from a to b.
class LoopAndEdge : public MatchDistinctEdges {
 protected:
  void SetUp() override {
    MatchDistinctEdges::SetUp();
    store_graph(2, {{1, 1, 1, "aa"}, {2, 1, 2, "ab"}});
  }
};

TEST_F(LoopAndEdge, OneMatchNeverBindsAnEdgeTwice) {
  check({
      // Fixed hops in one path, directed and undirected.
      {"MATCH (x {uuid: $a})-[r1]->(y)-[r2]->(z) RETURN y, z", {"a b"}},
      {"MATCH (x {uuid: $b})-[r1]-(y)-[r2]-(z) RETURN y, z", {"a a"}},
      {"MATCH (x {uuid: $a})-[r1]-(y)-[r2]-(z) RETURN y, z", {"a b"}},
      {"MATCH (x {uuid: $a})-[r1]-(y)-[r2]-(z) RETURN r1, r2", {"aa ab"}},
      {"MATCH (x {uuid: $a})-[]->()-[]->(z) RETURN z", {"b"}},
      // Two parts joined by a comma.
      {"MATCH (x)-[r]->(y), (u)-[s]->(v) RETURN count(*)", {"2"}},
      {"MATCH (x)-[r]->(y), (u)-[s]->(v) RETURN r, s", {"aa ab", "ab aa"}},
      {"MATCH (x)-[]->(y), (u)-[]->(v) RETURN y, v", {"a b", "b a"}},
      {"MATCH (x {uuid: $a})-[r]->(y), (y)-[s]->(z) RETURN y, z", {"a b"}},
      // A variable-length part after, before or beside a fixed hop.
      {"MATCH (x {uuid: $a})-[r]->(y)-[*1..2]->(z) RETURN count(*)", {"1"}},
      {"MATCH (x {uuid: $a})-[r]->(y)-[*1..2]->(z) RETURN y, z", {"a b"}},
      {"MATCH (x {uuid: $a})-[*1..2]->(y)-[r]->(z) RETURN y, z", {"a b"}},
      {"MATCH (x {uuid: $a})-[rs*1..2]->(y)-[r]->(z) RETURN rs, r", {"[aa] ab"}},
      {"MATCH (x {uuid: $a})-[r]->(y), (y)-[*1..2]->(z) RETURN y, z", {"a b"}},
      {"MATCH (x {uuid: $a})-[*0..1]->(y), (y)-[s]->(z) RETURN y, z", {"a a", "a b", "a b"}},
      // An edge seek beside another part, either side.
      {"MATCH (x {uuid: $a})-[r]->(y), ()-[s {uuid: $eab}]->() RETURN y", {"a"}},
      {"MATCH ()-[s {uuid: $eab}]->(), (x {uuid: $a})-[r]->(y) RETURN y", {"a"}},
      {"MATCH ()-[s {uuid: $eaa}]->(), (x {uuid: $a})-[r]->(y) RETURN r", {"ab"}},
  });
}

TEST_F(LoopAndEdge, SeparateClausesMayRepeatAnEdge) {
  check({
      {"MATCH (x)-[r]->(y) MATCH (u)-[s]->(v) RETURN count(*)", {"4"}},
      {"MATCH (x {uuid: $a})-[r1]->(y) MATCH (y)-[r2]->(z) RETURN y, z", {"a a", "a b"}},
      {"MATCH (x {uuid: $a})-[r]->(y) MATCH (y)-[*1..2]->(z) RETURN count(*)", {"3"}},
      {"MATCH (x {uuid: $a})-[r1]->(y) WITH y MATCH (y)-[r2]->(z) RETURN y, z", {"a a", "a b"}},
      // An OPTIONAL MATCH is a pattern of its own: it may take the edge the clause before it
      // took, but its own relationships differ among themselves.
      {"MATCH (x {uuid: $a})-[r1]->(y) OPTIONAL MATCH (y)-[r2]->(z) RETURN y, z",
       {"a a", "a b", "b null"}},
      {"MATCH (x {uuid: $b}) OPTIONAL MATCH (x)<-[r1]-(y)-[r2]->(x) RETURN y", {"null"}},
      {"MATCH (x {uuid: $b}) OPTIONAL MATCH (x)<-[r1]-(y)<-[r2]-(z) RETURN y, z", {"a a"}},
      // The same relationship named again in a later clause is that edge.
      {"MATCH (x {uuid: $a})-[r]->(y) MATCH (x)-[r]->(y)-[s]->(z) RETURN r, s", {"aa ab"}},
  });
}

TEST_F(LoopAndEdge, CountingAgreesWithTheRows) {
  check_counts({
      {"MATCH (x {uuid: $a})-[]->()-[]->(z) RETURN count(z)",
       "MATCH (x {uuid: $a})-[]->()-[]->(z) RETURN z"},
      {"MATCH (x {uuid: $a})-[r1]-()-[r2]-(z) RETURN count(r2)",
       "MATCH (x {uuid: $a})-[r1]-()-[r2]-(z) RETURN z"},
      {"MATCH (x {uuid: $b})-[]-()-[]-(z) RETURN count(z)",
       "MATCH (x {uuid: $b})-[]-()-[]-(z) RETURN z"},
      {"MATCH (x {uuid: $a})-[]->()-[*1..2]->(z) RETURN count(z)",
       "MATCH (x {uuid: $a})-[]->()-[*1..2]->(z) RETURN z"},
      {"MATCH (x)-[]->(), ()-[]->(z) RETURN count(z)", "MATCH (x)-[]->(), ()-[]->(z) RETURN z"},
  });
}

TEST_F(LoopAndEdge, WriteScriptsMatchDistinctEdgesToo) {
  auto out = write(
      "MATCH (x {uuid: $a})-[r1]->(y)-[r2]->(z) SET z.summary = 'reached' "
      "RETURN y.name, z.name",
      params_);
  ASSERT_TRUE(out) << out.error().display();
  EXPECT_EQ(texts(out->rows), (Rows{"'a' 'b'"}));
  auto pairs = write(
      "MATCH (x)-[r]->(y), (u)-[s]->(v) SET v.summary = 'seen' "
      "RETURN y.name, v.name",
      params_);
  ASSERT_TRUE(pairs) << pairs.error().display();
  Rows got = texts(pairs->rows);
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (Rows{"'a' 'b'", "'b' 'a'"}));
}

// Two parallel edges cd1 and cd2 from c to d.
class ParallelEdges : public MatchDistinctEdges {
 protected:
  void SetUp() override {
    MatchDistinctEdges::SetUp();
    store_graph(4, {{1, 3, 4, "cd1"}, {2, 3, 4, "cd2"}});
  }
};

TEST_F(ParallelEdges, EachParallelEdgeOncePerMatch) {
  check({
      {"MATCH (x {uuid: $c})-[r1]->(y)<-[r2]-(z) RETURN r1, r2", {"cd1 cd2", "cd2 cd1"}},
      {"MATCH (x {uuid: $c})-[r1]-(y)-[r2]-(z) RETURN count(*)", {"2"}},
      {"MATCH (x {uuid: $c})-[]->(y)<-[]-(z) RETURN count(z)", {"2"}},
      {"MATCH (x {uuid: $c})-[]->(y)<-[]-(z)-[]->(w) RETURN count(*)", {"0"}},
      {"MATCH (x)-[r]->(y), (u)-[s]->(v) RETURN count(*)", {"2"}},
      {"MATCH (x {uuid: $c})-[r]->(y) MATCH (y)<-[s]-(z) RETURN count(*)", {"4"}},
      {"MATCH (x {uuid: $c})-[rs*2..2]-(y) RETURN rs", {"[cd1,cd2]", "[cd2,cd1]"}},
  });
}

// A cycle pq, qr, rp with a self-loop qq on q.
class CycleWithLoop : public MatchDistinctEdges {
 protected:
  void SetUp() override {
    MatchDistinctEdges::SetUp();
    // Nodes a..g; the cycle runs over e (p), f (q) and g (r).
    store_graph(7, {{1, 5, 6, "pq"}, {2, 6, 7, "qr"}, {3, 7, 5, "rp"}, {4, 6, 6, "qq"}});
  }
};

TEST_F(CycleWithLoop, LongerPatternsTakeEachEdgeOnce) {
  check({
      {"MATCH (x {uuid: $e})-[]->()-[]->()-[]->(z) RETURN z", {"e", "g"}},
      {"MATCH (x {uuid: $e})-[]->()-[]->()-[]->(z) RETURN count(z)", {"2"}},
      {"MATCH (x {uuid: $e})-[r1]->()-[r2]->()-[r3]->(z) RETURN r1, r2, r3",
       {"pq qr rp", "pq qq qr"}},
      {"MATCH (x {uuid: $e})-[]->()-[]->()-[]->()-[]->(z) RETURN z", {"e"}},
      {"MATCH (x {uuid: $e})-[]->()-[]->()-[]->()-[]->()-[]->(z) RETURN count(*)", {"0"}},
      // A variable-length part in the middle differs from the hops on either side of it.
      {"MATCH (x {uuid: $e})-[]->(y)-[*2..2]->(w)-[]->(z) RETURN w, z", {"g e"}},
      {"MATCH (x {uuid: $e})-[r1]->(y)-[rs*1..3]->(w)-[r2]->(z) RETURN rs, r2",
       {"[qq] qr", "[qr] rp", "[qq,qr] rp"}},
      {"MATCH (x {uuid: $f})-[r]->(y), (y)-[s]->(z), (z)-[t]->(w) RETURN r, s, t",
       {"qq qr rp", "qr rp pq"}},
  });
  check_counts({
      {"MATCH (x {uuid: $e})-[]->()-[]->()-[]->()-[]->(z) RETURN count(z)",
       "MATCH (x {uuid: $e})-[]->()-[]->()-[]->()-[]->(z) RETURN z"},
      {"MATCH (x {uuid: $f})-[]-()-[]-(z) RETURN count(z)",
       "MATCH (x {uuid: $f})-[]-()-[]-(z) RETURN z"},
      {"MATCH (x {uuid: $e})-[]->()-[*1..3]->(z) RETURN count(z)",
       "MATCH (x {uuid: $e})-[]->()-[*1..3]->(z) RETURN z"},
  });
}

}  // namespace
}  // namespace kelvarin::exec
