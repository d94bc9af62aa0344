// Expansions that count without building rows against the plain plan: the same counts, rows and
// errors over a graph with hidden nodes and edges, a neighbour without a record, an edge whose
// checks fail, self-loops and parallel edges, under several scopes and read modes.
#include <gtest/gtest.h>

#include "exec/ops.h"
#include "exec/testutil/pipeline_fixture.h"
#include "graph/read.h"

namespace kelvarin::exec {
namespace {

using namespace testing;  // NOLINT

constexpr uint32_t kMentions = 2;

class ExpandPaths : public PipelineFixture {
 protected:
  void SetUp() override {
    PipelineFixture::SetUp();
    for (auto [id, name] : {std::pair{1, "a"}, {2, "b"}, {3, "c"}, {5, "e"}, {7, "g"}}) {
      add_node(node(static_cast<uint8_t>(id), name));
    }
    auto d = node(4, "d");
    d.set_acl_tag(acl("h"));  // outside group g
    add_node(d);
    // Node 6 has edges but no record.
    add_edge(edge(1, 1, 2, "ab"));
    add_edge(edge(2, 1, 2, "ab2"));  // parallel to the first
    add_edge(edge(3, 1, 1, "aa"));   // self-loop
    add_edge(edge(4, 1, 4, "ad"));
    auto hidden = edge(5, 1, 3, "ac-h");
    hidden.set_acl_tag(acl("h"));
    add_edge(hidden);
    add_edge(edge(6, 1, 6, "a6"));
    auto expired = edge(7, 1, 5, "ae-old");
    expired.set_t_expired_us(5000);
    add_edge(expired);
    add_edge(edge(8, 1, 3, "ac-m", kMentions));
    add_edge(edge(9, 1, 7, "ag"));
    // The history of 1 -> 7 no longer says live: the adjacency check drops it.
    del(storage::Cf::g_edge_incidence, storage::keys::edge_history_key(kShard, U(9, 0xEE)));
    add_edge(edge(10, 2, 3, "bc"));
    add_edge(edge(11, 3, 1, "ca"));
    add_edge(edge(12, 5, 1, "ea"));
    add_edge(edge(13, 3, 3, "cc"));
    add_edge(edge(14, 2, 5, "be", kMentions));
    add_edge(edge(15, 3, 2, "cb"));
    add_edge(edge(16, 4, 2, "db"));
    reset_ctx();
  }

  ExecResult<ReadResult> run(std::string_view query, bool fast, const AclScope& scope,
                             ReadMode mode, QueryLimits limits = {}) {
    auto st = cypher::parse_script(query);
    EXPECT_TRUE(st) << query;
    if (!st) return exec_fail(ExecError::unsupported("parse"));
    auto plans = cypher::lower(*st);
    EXPECT_TRUE(plans) << query;
    if (!plans) return exec_fail(ExecError::unsupported("lower"));
    ReadRequest req;
    req.store = &store();
    req.shard = kShard;
    req.params = {{"p", Value(uuid_text(U(1)))},
                  {"q", Value(uuid_text(U(2)))},
                  {"c", Value(uuid_text(U(3)))}};
    req.scope = scope;
    req.mode = mode;
    req.limits = limits;
    req.fast_paths = fast;
    return execute_read_with_stats(plans->back(), std::move(req));
  }

  static std::string outcome(const ExecResult<ReadResult>& r) { return outcome_text(r); }

  // Moves the store to a new snapshot, for which no answer is kept yet.
  void new_snapshot() {
    put(storage::Cf::session_buffer, storage::keys::session_msg_key(kShard + 1, U(0xAB), ++bumps_),
        "");
  }

  // Runs the query both ways (twice each, so kept answers serve the second) under every scope and
  // read mode; gives the plain plan's outcomes, in that order. With `counting_first`, each scope
  // and read mode starts at a new snapshot with the shortcuts, so that they read every record
  // themselves before the plain plan has kept any.
  std::vector<std::string> expect_same(std::string_view query, QueryLimits limits = {},
                                       bool counting_first = false) {
    std::vector<std::string> plain_outcomes;
    const AclScope scopes[] = {AclScope::all(), AclScope::non_pack(),
                               AclScope::of_tags({types::AclTag::group_for("g")})};
    const ReadMode modes[] = {ReadMode{}, ReadMode{ReadMode::Kind::Current, 10000}};
    for (const auto& scope : scopes) {
      for (const auto& mode : modes) {
        std::optional<std::string> first;
        if (counting_first) {
          new_snapshot();
          first = outcome(run(query, true, scope, mode, limits));
        }
        const std::string plain = outcome(run(query, false, scope, mode, limits));
        if (first) {
          EXPECT_EQ(*first, plain) << query << " (counted first)";
        }
        for (int i = 0; i < 2; ++i) {
          EXPECT_EQ(outcome(run(query, true, scope, mode, limits)), plain) << query;
          EXPECT_EQ(outcome(run(query, false, scope, mode, limits)), plain) << query;
        }
        plain_outcomes.push_back(plain);
      }
    }
    return plain_outcomes;
  }

  uint64_t bumps_ = 0;
};

TEST_F(ExpandPaths, CountingGivesThePlainPlansAnswer) {
  const char* queries[] = {
      "MATCH (a {name: 'a'})-[:RELATES_TO]->(b) RETURN count(b)",
      "MATCH (a {uuid: $p})-[:RELATES_TO]->(b) RETURN count(b)",
      "MATCH (a {uuid: $p})-[r]->(b) RETURN count(r), count(*) AS n",
      "MATCH (a {uuid: $p})-[r]->(b) RETURN count(b) AS x, count(*) AS y, count(r) AS z",
      "MATCH (a {uuid: $p})-[]->(b) RETURN count(a)",
      "MATCH (a {uuid: $p})-[]-(b) RETURN count(b)",
      "MATCH (a {uuid: $p})<-[]-(b) RETURN count(*)",
      "MATCH (a {uuid: $p})-[:RELATES_TO|MENTIONS]->(b) RETURN count(b)",
      "MATCH (a {uuid: $p})-[:MENTIONS|RELATES_TO]-(b) RETURN count(*)",
      "MATCH (a {uuid: $p})-[:NOPE]->(b) RETURN count(b)",
      "MATCH (a {uuid: $p})-[]->(a) RETURN count(*)",
      "MATCH (c {uuid: $c})-[]->(c) RETURN count(c)",
      "MATCH p = (a {uuid: $p})-[]->(b) RETURN count(p)",
      "MATCH (a {uuid: $p})-[:RELATES_TO]->()-[:RELATES_TO]->(c) RETURN count(c)",
      "MATCH (a {uuid: $p})-[]->()-[r]-(c) RETURN count(r), count(c)",
      "MATCH (a {uuid: $p})-[]->(b)-[]->(c) RETURN count(b), count(c)",
      "MATCH (a {uuid: $p})-[:RELATES_TO*1..3]->(c) RETURN count(c)",
      "MATCH (a {uuid: $p})-[*0..2]-(c) RETURN count(*)",
      "MATCH (a {uuid: $p})-[*2..3]->(c) RETURN count(c)",
      "MATCH (a {uuid: $p})-[*3..3]-(c) RETURN count(c)",
      "MATCH (a {uuid: $p})-[*1..1]->(c) RETURN count(*)",
      "MATCH (a {uuid: $p})-[*3..2]->(c) RETURN count(c)",
      "MATCH (a {uuid: $p})-[*0..0]->(c) RETURN count(c)",
      "MATCH (b {uuid: $q})<-[*1..4]-(c) RETURN count(c)",
      "MATCH (a)-[]->(b) RETURN count(b)",
      "MATCH (a)-[r]-(b) RETURN count(r)",
      "MATCH (a)-[]->(b) RETURN a.name, count(b) ORDER BY a.name",
      "MATCH (a {uuid: $p})-[]->(b) WHERE b.name <> 'b' RETURN count(b)",
      "MATCH (a {name: 'zzz'})-[]->(b) RETURN count(b)",
      "MATCH (a {uuid: $p})-[]->(b) RETURN count(DISTINCT b)",
      "MATCH (a {uuid: $p}) OPTIONAL MATCH (a)-[]->(b {name: 'zzz'}) RETURN count(b)",
      "MATCH (a {uuid: $q}) OPTIONAL MATCH (a)-[]->(b) RETURN count(b), count(*) AS n",
      "MATCH (a {uuid: $p}) MATCH (a)-[]->(b) RETURN count(b)",
      "MATCH (a {uuid: $p}) WITH a MATCH (a)-[r]->(b) RETURN count(r)",
      "MATCH (a {uuid: $p})-[r]->(b) RETURN b.name, r.fact ORDER BY b.name, r.fact",
      "MATCH (a {uuid: $p})-[r]->(b)-[s]->(c) RETURN b.name, r.fact, s.fact, c.name "
      "ORDER BY r.fact, s.fact",
      "MATCH p = (a {uuid: $p})-[*1..2]->(b) RETURN p ORDER BY b.name LIMIT 4",
  };
  for (const char* q : queries) {
    expect_same(q);
    expect_same(q, {}, /*counting_first=*/true);
  }

  // The fixture shows what it is meant to: of a's outgoing RELATES_TO edges, the parallel pair
  // and the self-loop count for every reader; 1 -> 4 (to a node of group h) and the edge of group
  // h only where the scope admits h; the expired edge only when every version is read; 1 -> 6 (no
  // record) and 1 -> 7 (not live) never.
  EXPECT_EQ(expect_same("MATCH (a {uuid: $p})-[:RELATES_TO]->(b) RETURN count(b)"),
            (std::vector<std::string>{"6\n", "5\n", "6\n", "5\n", "4\n", "3\n"}));
}

TEST_F(ExpandPaths, AHubPastOneCountingChunkCountsAsItsRows) {
  // 600 more neighbours of a, so that counting reads records in several chunks: out-edges to the
  // first 450 (every fifth one MENTIONS) and in-edges from the rest; every third node in group h.
  for (int i = 0; i < 600; ++i) {
    const auto low = static_cast<uint8_t>(i % 200);
    const auto high = static_cast<uint8_t>(i / 200);
    const Uuid16 n = U(low, 0x40 + high);
    auto r = node_record(n, "n" + std::to_string(i), {1});
    if (i % 3 == 0) r.set_acl_tag(acl("h"));
    add_node(r);
    auto e = i < 450 ? edge_record(U(low, 0x50 + high), U(1), n)
                     : edge_record(U(low, 0x50 + high), n, U(1));
    e.set_fact("f" + std::to_string(i));
    e.set_etype(i % 5 == 0 ? kMentions : 1);
    add_edge(e);
  }
  reset_ctx();
  for (const char* q : {
           "MATCH (a {uuid: $p})-[:RELATES_TO]->(b) RETURN count(b)",
           "MATCH (a {uuid: $p})<-[]-(b) RETURN count(b)",
           "MATCH (a {uuid: $p})-[]-(b) RETURN count(*)",
           "MATCH (a {uuid: $p})-[:MENTIONS|RELATES_TO]->(b) RETURN count(b)",
           "MATCH (a {uuid: $p})-[r]-(b) RETURN b.name, r.fact ORDER BY r.fact DESC LIMIT 5",
           "MATCH (a {uuid: $p})-[]->(b) RETURN b.name LIMIT 40",
       }) {
    expect_same(q);
    expect_same(q, {}, /*counting_first=*/true);
  }
  // 360 of the new out-edges are RELATES_TO, 120 of them to a node of group h.
  EXPECT_EQ(expect_same("MATCH (a {uuid: $p})-[:RELATES_TO]->(b) RETURN count(b)"),
            (std::vector<std::string>{"366\n", "365\n", "366\n", "365\n", "244\n", "243\n"}));
}

TEST_F(ExpandPaths, BoundsAndStoredFaultsFailTheSameWay) {
  QueryLimits few;
  few.max_rows_held = 3;
  expect_same("MATCH (a {uuid: $p})-[]->(b) RETURN count(b)", few);
  expect_same("MATCH (a {uuid: $p})-[]->()-[]->(c) RETURN count(c)", few);
  QueryLimits short_walk;
  short_walk.max_paths_expanded = 4;
  expect_same("MATCH (a {uuid: $p})-[*1..3]->(c) RETURN count(c)", short_walk);
  expect_same("MATCH (a {uuid: $p})-[*1..3]->(c) RETURN count(c)", few);
  QueryLimits long_walk;
  long_walk.max_paths_expanded = 40;
  for (const char* q : {"MATCH (a {uuid: $p})-[*1..3]-(c) RETURN count(c)",
                        "MATCH (a {uuid: $p})-[*2..2]-(c) RETURN count(*)"}) {
    expect_same(q, long_walk);
    QueryLimits held = few;
    held.max_rows_held = 30;
    expect_same(q, held);
  }

  // A neighbour whose record cannot be decoded, then an edge record that cannot be.
  put(storage::Cf::g_node, storage::keys::node_key(kShard, U(5)), "\xFF\xFF\xFF");
  for (const char* q : {"MATCH (b {uuid: $q})-[]->(x) RETURN count(x)",
                        "MATCH (a {uuid: $p})-[]-(x) RETURN count(*)",
                        "MATCH (c {uuid: $c})-[]->()-[]->(x) RETURN count(x)",
                        "MATCH (c {uuid: $c})-[*1..2]->(x) RETURN count(x)"}) {
    const auto outcomes = expect_same(q);
    EXPECT_TRUE(outcomes.front().starts_with("error: ")) << q << ": " << outcomes.front();
    EXPECT_EQ(expect_same(q, {}, /*counting_first=*/true), outcomes) << q;
  }
  {
    // A walk reads the records of a state's neighbours together, and so do the pulled rows of
    // one hop; the failure each reports is the one reading that neighbour alone gives.
    auto txn = store().begin();
    auto alone = graph::read::get_node(txn, store(), kShard, U(5));
    ASSERT_FALSE(alone);
    for (const char* q : {"MATCH (c {uuid: $c})-[*1..2]->(x) RETURN count(x)",
                          "MATCH (b {uuid: $q})-[]->(x) RETURN x.name"}) {
      for (const auto& o : expect_same(q)) EXPECT_EQ(o, "error: " + alone.error().display()) << q;
    }
  }
  put(storage::Cf::g_edge, storage::keys::edge_key(kShard, U(10, 0xEE)), "\xFF\xFF");
  const auto outcomes = expect_same("MATCH (b {uuid: $q})-[:RELATES_TO]->(x) RETURN count(x)");
  EXPECT_TRUE(outcomes.front().starts_with("error: ")) << outcomes.front();
  EXPECT_EQ(expect_same("MATCH (b {uuid: $q})-[:RELATES_TO]->(x) RETURN count(x)", {}, true),
            outcomes);
}

}  // namespace
}  // namespace kelvarin::exec
