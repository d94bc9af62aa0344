// Point statements (a seek by uuid, a seek to one indexed value) through their shorter routes
// against the plain plan over a real store: a node decoded only as far as the statement reads
// it, projections that name their columns once per statement, and the statement's deadline.
// Whatever the node's state (absent, rewritten, deleted, damaged, hidden by the scope), both
// routes must give the same rows or the same error.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "exec/ops.h"
#include "exec/testutil/past_deadline.h"
#include "exec/testutil/pipeline_fixture.h"
#include "graph/expand_cache.h"
#include "proto/canonical.h"
#include "storage/keys.h"
#include "types/acl_tag.h"

namespace kelvarin::exec {
namespace {

using namespace testing;  // NOLINT

std::string text(const Uuid16& u) {
  auto v = uuid_value(UB(u));
  return v ? v->as_string() : "?";
}

class PointSeek : public PipelineFixture {
 protected:
  ExecResult<ReadResult> run(std::string_view query, bool fast, const AclScope& scope,
                             types::ValueMap params, QueryLimits limits = {}) {
    return read(query, std::move(params), {}, limits, scope, fast);
  }

  // The outcome of the query on both routes, which must agree, under the given scope.
  std::string both(std::string_view query, const AclScope& scope, const types::ValueMap& params) {
    const std::string plain = outcome_text(run(query, false, scope, params));
    const std::string fast = outcome_text(run(query, true, scope, params));
    EXPECT_EQ(fast, plain) << query;
    return fast;
  }
};

std::string pack_tag() {
  auto tag = types::AclTag::pack(7).to_bytes();
  return std::string(reinterpret_cast<const char*>(tag.data()), tag.size());
}

TEST_F(PointSeek, ShortRoutesAnswerAsThePlainPlanInEveryStateOfTheNode) {
  const std::vector<std::string> queries = {
      "MATCH (n {uuid: $p}) RETURN n.name",
      "MATCH (n {uuid: $p}) RETURN n.summary, n.name AS again, n.uuid",
      "MATCH (n:Entity {uuid: $p}) RETURN n.group_id, n.score",
      "MATCH (n:Episodic {uuid: $p}) RETURN n.name",
      "MATCH (n {uuid: $p}) WHERE n.score > 1 RETURN n.name, n.created_at",
      "MATCH (n {uuid: $p}) RETURN count(n), collect(n.name)",
      "MATCH (n {uuid: $p}) RETURN n",
      "MATCH (n {uuid: $p}) RETURN DISTINCT n.group_id, n.group_id AS g",
      "MATCH (n:Entity {name: $name}) RETURN n.uuid",
      "MATCH (n:Entity {name: $name}) RETURN n.uuid, n.summary, n.score",
  };
  const Uuid16 u = U(7);
  auto record = [&](std::string name, std::string summary) {
    auto r = node_record(u, std::move(name), {1});
    r.set_group_id("g");
    r.set_summary(std::move(summary));
    set_attr(r.mutable_attributes(), "score", Value(int64_t{5}));
    return r;
  };
  // A summary that is not UTF-8 after the fields the narrow queries read: the record as a whole
  // does not decode, and neither route may answer from its first fields.
  const std::string damaged = proto::encode_canonical(record("late", "s")) + "\x3a\x02\xc3\x28";
  struct State {
    const char* what;
    std::function<void()> change;
    // The outcome of the first query under the default scope.
    std::string first;
  };
  const std::vector<State> states = {
      {"absent", [] {}, ""},
      {"stored", [&] { add_node(record("one", "s1")); }, "'one'\n"},
      {"rewritten twice",
       [&] {
         add_node(record("two", "s2"));
         add_node(record("three", "s3"));
       },
       "'three'\n"},
      {"in a pack",
       [&] {
         auto r = record("packed", "s4");
         r.set_acl_tag(pack_tag());
         add_node(r);
       },
       ""},
      {"damaged after its name",
       [&] { put(storage::Cf::g_node, storage::keys::node_key(kShard, u), damaged); }, "error"},
      {"record deleted, index rows kept",
       [&] { del(storage::Cf::g_node, storage::keys::node_key(kShard, u)); }, ""},
  };
  for (const auto& s : states) {
    SCOPED_TRACE(s.what);
    s.change();
    for (const auto& scope : {AclScope::non_pack(), AclScope::all()}) {
      for (const std::string name : {"one", "three", "packed", "late", "none"}) {
        const types::ValueMap params = {{"p", Value(text(u))}, {"name", Value(name)}};
        for (const auto& q : queries) both(q, scope, params);
      }
    }
    const std::string first =
        both(queries[0], AclScope::non_pack(), {{"p", Value(text(u))}, {"name", Value("x")}});
    if (std::string(s.first) == "error") {
      EXPECT_TRUE(first.starts_with("error: ")) << first;
    } else {
      EXPECT_EQ(first, s.first);
    }
  }
}

// Columns are named once per statement: each row of a projection over many rows carries the
// same names, in item order, an alias over the rendered text, a repeated name once.
TEST_F(PointSeek, EveryRowCarriesTheColumnsOfItsProjection) {
  for (uint8_t i = 1; i <= 3; ++i) add_node(node(i, "n" + std::to_string(i)));
  const auto r = run("MATCH (n:Entity) RETURN n.name, n.name AS n, n.uuid, 1 AS one ORDER BY n",
                     true, AclScope::non_pack(), {});
  ASSERT_TRUE(r) << r.error().display();
  ASSERT_EQ(r->rows.size(), 3u);
  for (const auto& row : r->rows) {
    std::vector<std::string> names;
    for (const auto& [name, v] : row.bindings()) names.push_back(name);
    EXPECT_EQ(names, (std::vector<std::string>{"n.name", "n", "n.uuid", "one"}));
  }
  // Columns prepared by the caller are the plan's own.
  auto st = cypher::parse_script("MATCH (n:Entity) RETURN n.name, count(*) AS c");
  ASSERT_TRUE(st);
  auto plans = cypher::lower(*st);
  ASSERT_TRUE(plans);
  const auto columns = output_columns(plans->back().roots.front());
  ASSERT_TRUE(columns);
  EXPECT_EQ(*columns, (std::vector<std::string>{"n.name", "c"}));
  ReadRequest req;
  req.store = &store();
  req.shard = kShard;
  req.scope = AclScope::non_pack();
  req.columns = &columns;
  const auto prepared = execute_read_with_stats(plans->back(), std::move(req));
  EXPECT_EQ(outcome_text(prepared), "'n1' 1\n'n2' 1\n'n3' 1\n");
}

// A statement still at work once its deadline has passed fails with the deadline's error at its
// next check, on both routes.
TEST_F(PointSeek, DeadlinesStillEndLongStatements) {
  for (int i = 0; i < 300; ++i) {
    add_node(node_record(U(static_cast<uint8_t>(i), 9), "n" + std::to_string(i), {2}));
  }
  const QueryLimits quick = testing::deadline_past_at_first_check();
  for (bool fast : {false, true}) {
    auto r = run("MATCH (a:Episodic), (b:Episodic) RETURN count(*)", fast, AclScope::non_pack(), {},
                 quick);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(),
              "unsupported in read execution: query exceeded its deadline of 1 ms (deadline)");
  }
}

// Two seeks of one statement to values with more entries than one chunk of keys (256): the inner
// seek, built again for every row of the outer one, must not move the iterator the outer one
// reads its second chunk from. Run twice, so that the second run starts from the kept iterator.
TEST_F(PointSeek, NestedSeeksPastAChunkReadEachFromItsOwnIterator) {
  for (int i = 0; i < 600; ++i) {
    add_node(node_record(U(static_cast<uint8_t>(i % 256), static_cast<uint8_t>(1 + i / 256)),
                         i % 2 == 0 ? "x" : "y", {1}));
  }
  for (int round = 0; round < 2; ++round) {
    for (const char* w : {"x", "y"}) {
      const types::ValueMap params = {{"w", Value(w)}};
      EXPECT_EQ(both("MATCH (a:Entity {name: 'x'}) MATCH (b:Entity {name: $w}) RETURN count(*)",
                     AclScope::non_pack(), params),
                "90000\n")
          << w;
    }
  }
}

// A thread's seeks at one snapshot go on with the iterator an earlier statement left. Each
// statement must answer (rows, error and reads) as it does on a thread that never ran one:
// other values at the same snapshot, two seeks in one statement, commits in between, and a
// store reopened at the same sequence number.
TEST_F(PointSeek, SeeksOnOneThreadAnswerAsOnAFreshThread) {
  const std::vector<std::string> names = {"a", "b", "a", "c", "a"};
  uint8_t next = 1;
  auto add = [&](const std::string& name) { add_node(node(next++, name)); };
  for (const auto& n : names) add(n);
  const std::vector<std::string> queries = {
      "MATCH (n:Entity {name: $v}) RETURN n.uuid",
      "MATCH (n:Entity {name: $w}) RETURN n.name, n.uuid",
      "MATCH (a:Entity {name: $v}) MATCH (b:Entity {name: $w}) RETURN a.uuid, b.uuid",
      // Stops before the seek's last entry: the thread's iterator is kept where it stopped.
      "MATCH (n:Entity {name: $v}) RETURN n.uuid LIMIT 1",
  };
  auto outcome = [&](const std::string& q, const types::ValueMap& params) {
    auto r = run(q, true, AclScope::non_pack(), params);
    std::string out = outcome_text(r);
    if (r)
      out += fmt::format("scanned {} loaded {} chunks {}", r->stats.rows_scanned,
                         r->stats.records_loaded, r->stats.chunk_reads);
    return out;
  };
  auto on_fresh_thread = [&](const std::string& q, const types::ValueMap& params) {
    std::string out;
    std::thread([&] { out = outcome(q, params); }).join();
    return out;
  };
  auto check_all = [&](const char* when) {
    SCOPED_TRACE(when);
    for (const char* v : {"a", "b", "c", "none", "a"}) {
      for (const char* w : {"c", "a", "none"}) {
        const types::ValueMap params = {{"v", Value(v)}, {"w", Value(w)}};
        for (const auto& q : queries) {
          const std::string fresh = on_fresh_thread(q, params);
          EXPECT_EQ(outcome(q, params), fresh) << q << " v=" << v << " w=" << w;
        }
      }
    }
  };
  check_all("as stored");
  add("b");
  add("none");
  check_all("after two commits");
  const std::string before = outcome(queries[0], {{"v", Value("a")}});
  damage_family(storage::Cf::x_range);
  check_all("reopened over a damaged index");
  EXPECT_NE(outcome(queries[0], {{"v", Value("a")}}), before);
}

// A seek by uuid takes the record of a node an expansion at the same snapshot has read as a
// neighbour (the whole record, where the seek would decode only what it reads), and must answer
// as the store does: in every state of the node, under either scope, with or without a label
// that the node does not carry.
TEST_F(PointSeek, SeeksToANodeAnExpansionReadAnswerAsTheStore) {
  const Uuid16 u = U(7);
  add_node(node(1, "from"));
  add_edge(edge(1, 1, 7, "to u"));
  auto record = [&](std::string name) {
    auto r = node_record(u, std::move(name), {1});
    r.set_summary("s");
    return r;
  };
  struct State {
    const char* what;
    std::function<void()> change;
    // The name each scope sees; empty where the seek finds nothing.
    std::string non_pack, all;
  };
  const std::vector<State> states = {
      {"absent", [] {}, "", ""},
      {"stored", [&] { add_node(record("one")); }, "one", "one"},
      {"rewritten", [&] { add_node(record("two")); }, "two", "two"},
      {"in a pack",
       [&] {
         auto r = record("packed");
         r.set_acl_tag(pack_tag());
         add_node(r);
       },
       "", "packed"},
      {"record deleted", [&] { del(storage::Cf::g_node, storage::keys::node_key(kShard, u)); }, "",
       ""},
  };
  const types::ValueMap params = {{"p", Value(text(u))}, {"a", Value(text(U(1)))}};
  for (const auto& s : states) {
    SCOPED_TRACE(s.what);
    s.change();
    // The expansion reads u's record and keeps it for the snapshot.
    ASSERT_TRUE(run("MATCH (a {uuid: $a})-[]->(b) RETURN b.name", true, AclScope::all(), params));
    const uint64_t hits = graph::ExpandCache::shared().hits();
    ASSERT_TRUE(run("MATCH (n {uuid: $p}) RETURN n.name", true, AclScope::all(), params));
    EXPECT_GT(graph::ExpandCache::shared().hits(), hits) << "the seek took the kept record";
    for (const auto& [scope, name] :
         {std::pair{AclScope::non_pack(), s.non_pack}, std::pair{AclScope::all(), s.all}}) {
      const std::string row = name.empty() ? "" : "'" + name + "'";
      EXPECT_EQ(both("MATCH (n {uuid: $p}) RETURN n.name", scope, params),
                row.empty() ? "" : row + "\n");
      EXPECT_EQ(both("MATCH (n:Entity {uuid: $p}) RETURN n.name, n.summary", scope, params),
                row.empty() ? "" : row + " 's'\n");
      EXPECT_EQ(both("MATCH (n:Episodic {uuid: $p}) RETURN n.name", scope, params), "");
      // A whole node renders as its name.
      EXPECT_EQ(both("MATCH (n {uuid: $p}) RETURN n, n.summary", scope, params),
                name.empty() ? "" : name + " 's'\n");
    }
  }
}

}  // namespace
}  // namespace kelvarin::exec
