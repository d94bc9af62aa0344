/*
 * Runs Cypher statements through the whole read pipeline over a small generated shard and checks
 * both the rows and the storage work behind them. The tests cover scans of every node and of
 * labels, uuid and range-index seeks, and hops and walks along edges. Each fixture test first
 * writes nodes and edges, then reads; the statistics returned with the rows show how many chunks,
 * rows and records the scan touched. One test stands apart from the fixture: it calls the fact
 * edge visibility rule directly on hand-built records, and a later one checks the same rule
 * through statements.
 */
#include <gtest/gtest.h>

#include "exec/ops.h"
#include "exec/testutil/pipeline_fixture.h"

namespace kelvarin::exec {
namespace {

using namespace testing;  // NOLINT
using Rows = std::vector<std::string>;

class ScanTest : public PipelineFixture {
 protected:
  // Ids come from the index split into two bytes, so they stay distinct up to 65536 nodes: i = 255
  // gives (255, 1) and i = 256 gives (0, 2). Counting restarts at 0 in each call, so a second call
  // on the same store writes the same ids again.
  void add_nodes(int n, uint32_t label = 1) {
    for (int i = 0; i < n; ++i) {
      add_node(node_record(U(static_cast<uint8_t>(i % 256), static_cast<uint8_t>(1 + i / 256)),
                           "n" + std::to_string(i), {label}));
    }
  }
};

// Storage is read 256 keys at a time, and a scan ends only on an empty chunk.
TEST_F(ScanTest, ChunkBoundary) {
  // Pairs of node count and expected chunk reads, which is the number of chunks holding rows plus
  // the empty one that ends the scan. 256 nodes fill one chunk exactly and take 2 reads; 257 take
  // 3, for 256 rows, 1 row and none.
  const std::vector<std::pair<int, uint64_t>> cases = {{0, 1},   {1, 2},   {255, 2},
                                                       {256, 2}, {257, 3}, {512, 3}};
  // Nodes accumulate from case to case, so the counts in the table must not decrease: the step
  // from 1 to 255 adds only 254 nodes.
  int have = 0;
  for (const auto& [n, calls] : cases) {
    for (; have < n; ++have) {
      add_node(node_record(
          U(static_cast<uint8_t>(have % 256), static_cast<uint8_t>(1 + have / 256)), "n", {1}));
    }
    // The first statement walks the node rows and the second the label rows; both must page alike
    // and load one record for each node.
    for (const char* q : {"MATCH (n) RETURN n", "MATCH (n:Entity) RETURN n"}) {
      auto r = read(q);
      ASSERT_TRUE(r) << r.error().display();
      EXPECT_EQ(r->rows.size(), static_cast<size_t>(n)) << q;
      EXPECT_EQ(r->stats.chunk_reads, calls) << q << " over " << n;
      EXPECT_EQ(r->stats.rows_scanned, static_cast<uint64_t>(n)) << q;
      EXPECT_EQ(r->stats.records_loaded, static_cast<uint64_t>(n)) << q;
    }
  }
}

// A LIMIT over a streaming pipeline stops pulling: the scan reads one chunk, not the shard.
TEST_F(ScanTest, LimitStopsTheScan) {
  // 1000 nodes would fill four chunks, so a scan that ignored the LIMIT would show in the chunk
  // count. Every name starts with 'n', so the filtered statement also finds its 3 rows in the
  // first chunk.
  add_nodes(1000);
  for (const char* q : {"MATCH (n) RETURN n.name LIMIT 3", "MATCH (n:Entity) RETURN n LIMIT 3",
                        "MATCH (n) WHERE n.name STARTS WITH 'n' RETURN n LIMIT 3"}) {
    auto r = read(q);
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(r->rows.size(), 3u) << q;
    EXPECT_EQ(r->stats.chunk_reads, 1u) << q;
    // The whole chunk counts as scanned although only 3 of its rows are returned.
    EXPECT_EQ(r->stats.rows_scanned, 256u) << q;
  }
}

// A storage failure in the middle of a scan is the query's error, never a short result.
TEST_F(ScanTest, StorageFailuresAreQueryErrors) {
  add_nodes(600);
  // Damage to the node records must fail the label statements too, since a label scan loads the
  // record behind each label row, even for a count.
  for (storage::Cf cf : {storage::Cf::g_node, storage::Cf::x_label}) {
    SCOPED_TRACE(static_cast<int>(cf));
    damage_family(cf);
    for (const char* q : {"MATCH (n) RETURN count(n)", "MATCH (n:Entity) RETURN count(n)",
                          "MATCH (n:Entity) RETURN n.name"}) {
      auto r = read(q);
      if (cf == storage::Cf::x_label && std::string_view(q).find(":Entity") == std::string::npos) {
        continue;  // reads no label row
      }
      // The row count is read only when the assertion fails, which is when the result does hold
      // rows.
      ASSERT_FALSE(r) << q << " returned " << r->rows.size() << " rows";
      EXPECT_EQ(r.error().kind(), ExecError::Kind::Graph) << r.error().display();
    }
    // A fresh store for the next family.
    std::filesystem::remove_all(dir_.sub("data"));
    open();
    // Removing the data directory took the nodes with it, so they are written again before the
    // next family is damaged.
    add_nodes(600);
  }
}

// Rows follow the order of the labels in the pattern, and within one label the order of ids. With
// Episodic first, 'both' and 'episode' come out, then Entity adds only 'entity', and the repeated
// Episodic adds nothing.
TEST_F(ScanTest, LabelScanYieldsEachNodeOnce) {
  add_node(node_record(U(1), "both", {1, 2}));
  add_node(node_record(U(2), "entity", {1}));
  add_node(node_record(U(3), "episode", {2}));
  EXPECT_EQ(rows("MATCH (n:Entity|Episodic) RETURN n.name"),
            (Rows{"'both'", "'entity'", "'episode'"}));
  EXPECT_EQ(rows("MATCH (n:Episodic|Entity|Episodic) RETURN n.name"),
            (Rows{"'both'", "'episode'", "'entity'"}));
}

TEST_F(ScanTest, Seeks) {
  // Node 9 carries a pack's tag, which the scope these statements run under does not admit. It is
  // the source of edge 2, so that edge has one end that must not be shown.
  auto pack = node_record(U(9), "hidden", {1});
  const auto tag = types::AclTag::pack(1).to_bytes();
  pack.set_acl_tag(std::string(reinterpret_cast<const char*>(tag.data()), tag.size()));
  add_node(pack);
  add_node(node_record(U(1), "alice", {1}));
  add_node(node_record(U(2), "bob", {1}));
  add_edge(edge(1, 1, 2, "ab"));
  add_edge(edge(2, 9, 1, "hidden-src"));
  const std::string a = "00000000-0000-0000-0000-000000000001";
  const std::string e1 = "ee000000-0000-0000-0000-000000000001";
  const std::string e2 = "ee000000-0000-0000-0000-000000000002";
  // The first four cases spell one uuid with hyphens, in braces, as a URN and as bare hex digits,
  // and must find the same node. A seek still applies the rest of the pattern: a label or type
  // that does not match gives no rows.
  const std::vector<std::pair<std::string, Rows>> cases = {
      {"MATCH (n {uuid: '" + a + "'}) RETURN n.name", {"'alice'"}},
      {"MATCH (n {uuid: '{" + a + "}'}) RETURN n.name", {"'alice'"}},
      {"MATCH (n {uuid: 'urn:uuid:" + a + "'}) RETURN n.name", {"'alice'"}},
      {"MATCH (n {uuid: '00000000000000000000000000000001'}) RETURN n.name", {"'alice'"}},
      {"MATCH (n:Episodic {uuid: '" + a + "'}) RETURN n.name", {}},
      {"MATCH (n {uuid: '00000000-0000-0000-0000-000000000009'}) RETURN n", {}},
      {"MATCH (s)-[r {uuid: '" + e1 + "'}]->(d) RETURN s.name, r.fact, d.name",
       {"'alice' 'ab' 'bob'"}},
      {"MATCH ()-[r:MENTIONS {uuid: '" + e1 + "'}]->() RETURN r", {}},
      // The source is not admitted: the edge still comes, with its source null; a read of the
      // source or a condition on it gives null rather than an unbound name's error.
      {"MATCH (s)-[r {uuid: '" + e2 + "'}]->(d) RETURN r.fact, d.name", {"'hidden-src' 'alice'"}},
      {"MATCH (s)-[r {uuid: '" + e2 + "'}]->(d) RETURN s.name, d.name", {"null 'alice'"}},
      {"MATCH (d)<-[r {uuid: '" + e2 + "'}]-(s) RETURN s, d.name", {"null 'alice'"}},
      {"MATCH (s:Entity)-[r {uuid: '" + e2 + "'}]->(d) RETURN r.fact", {}},
      {"MATCH (s {name: 'hidden'})-[r {uuid: '" + e2 + "'}]->(d) RETURN count(*) AS c", {"0"}},
      {"MATCH (s)-[r {uuid: '" + e2 + "'}]->(d) WHERE s.name IS NULL RETURN d.name", {"'alice'"}},
  };
  for (const auto& [q, want] : cases) EXPECT_EQ(rows(q), want) << q;
  // Text that is no uuid fails the statement instead of matching nothing.
  EXPECT_EQ(error("MATCH (n {uuid: 'nope'}) RETURN n"), "'nope' is not a valid uuid");
}

// The range-index seek returns exactly what the label scan with the same equality returns: the
// index skips empty names and a created_at of 0, and holds times as timestamps, while `=`
// matches 1000 and 1000.0 against the timestamp 1000.
TEST_F(ScanTest, RangeSeekAgreesWithTheScan) {
  auto r1 = node_record(U(1), "x", {1});
  r1.set_created_at_us(1000);
  auto r2 = node_record(U(2), "", {1});
  r2.set_created_at_us(0);
  auto r3 = node_record(U(3), "y", {1});
  r3.set_created_at_us(int64_t{1} << 54);
  // 2^54 and 2^54 + 1 become the same number when converted to double. The test does not fix
  // whether a search for the first also finds the second, only that both routes agree.
  auto r4 = node_record(U(4), "z", {1});
  r4.set_created_at_us((int64_t{1} << 54) + 1);
  for (const auto& r : {r1, r2, r3, r4}) add_node(r);
  const std::vector<std::pair<std::string, Value>> cases = {
      {"name", Value(std::string("x"))},
      {"name", Value(std::string(""))},
      {"name", Value(int64_t{1})},
      {"name", Value()},
      {"created_at", Value(int64_t{1000})},
      {"created_at", Value(1000.0)},
      {"created_at", Value::timestamp(1000)},
      {"created_at", Value(int64_t{0})},
      {"created_at", Value::timestamp(0)},
      {"created_at", Value(0.5)},
      {"created_at", Value::timestamp(int64_t{1} << 54)},
      {"created_at", Value(std::string("1000"))},
      {"created_at", Value()},
  };
  for (const auto& [prop, v] : cases) {
    SCOPED_TRACE(prop + " = " + v.display());
    types::ValueMap params{{"v", v}};
    const std::string seek =
        "MATCH (n:Entity) WHERE n." + prop + " = $v RETURN n.name ORDER BY n.name";
    // Adding OR false keeps the outcome of the equality, null included, since null OR false is
    // still null, but the condition is no longer a bare equality.
    const std::string scan =
        "MATCH (n:Entity) WHERE n." + prop + " = $v OR false RETURN n.name ORDER BY n.name";
    // Without this check on the plan, the comparison below could pass with neither statement using
    // the index.
    auto plans = cypher::lower(*cypher::parse_script(seek));
    ASSERT_TRUE(plans);
    ASSERT_NE(cypher::plan_text(plans->back()).find("RangeIndexScan"), std::string::npos);
    auto via_seek = read(seek, params);
    auto via_scan = read(scan, params);
    ASSERT_TRUE(via_seek) << via_seek.error().display();
    ASSERT_TRUE(via_scan) << via_scan.error().display();
    EXPECT_EQ(texts(via_seek->rows), texts(via_scan->rows));
  }
  EXPECT_EQ(rows("MATCH (n:Entity {name: 'x'}) RETURN n.name"), Rows{"'x'"});
  EXPECT_EQ(rows("MATCH (n:Entity {created_at: 1000}) RETURN n.name"), Rows{"'x'"});
  // The node with the empty name and a time of 0 must still be found, although the index holds no
  // entry for either value.
  EXPECT_EQ(rows("MATCH (n:Entity {name: ''}) RETURN n.created_at"), Rows{"0"});
}

// Fact edges outside the read mode are hidden; other edges never are.
TEST(FactEdgeReadMode, Table) {
  const auto reg = graph::SchemaRegistry::seeded();
  const uint32_t fact = *reg.etype_id("RELATES_TO");
  const int64_t T = 100;
  struct Case {
    std::string name;
    uint32_t etype;
    std::optional<int64_t> valid, invalid, expired;
    int64_t created;
    // True means hidden in that mode at T. By the table, AllVersions hides nothing, Current looks
    // at the invalid and expired times, AsOf at valid and invalid, and TxAt at created and
    // expired. An end time equal to T already hides the edge, while a creation time equal to T
    // does not.
    bool all, current, as_of, tx_at;
  };
  const std::vector<Case> cases = {
      {"invalid at T", fact, {}, T, {}, 10, false, true, true, false},
      {"invalid after T", fact, {}, T + 1, {}, 10, false, false, false, false},
      {"expired at T", fact, {}, {}, T, 10, false, true, false, true},
      {"valid after T", fact, T + 1, {}, {}, 10, false, false, true, false},
      {"created only", fact, {}, {}, {}, 10, false, false, false, false},
      {"created after T", fact, {}, {}, {}, T + 1, false, false, false, true},
      {"created at T", fact, {}, {}, {}, T, false, false, false, false},
      {"other type", 2, T + 1, T, T, T + 1, false, false, false, false},
  };
  for (const auto& c : cases) {
    v1::EdgeRecord e;
    e.set_etype(c.etype);
    e.set_t_created_us(c.created);
    // A time missing from the case stays off the record and sets no bound, so the edge with only
    // an early creation time is visible in every mode.
    if (c.valid) e.set_t_valid_us(*c.valid);
    if (c.invalid) e.set_t_invalid_us(*c.invalid);
    if (c.expired) e.set_t_expired_us(*c.expired);
    using K = ReadMode::Kind;
    EXPECT_EQ(fact_edge_hidden({K::AllVersions, T}, reg, e), c.all) << c.name;
    EXPECT_EQ(fact_edge_hidden({K::Current, T}, reg, e), c.current) << c.name;
    EXPECT_EQ(fact_edge_hidden({K::AsOf, T}, reg, e), c.as_of) << c.name;
    EXPECT_EQ(fact_edge_hidden({K::TxAt, T}, reg, e), c.tx_at) << c.name;
  }
}

// A hidden fact edge is not traversed, by a hop, a walk or a seek.
TEST_F(ScanTest, HiddenFactEdgesAreNotTraversed) {
  // The nodes form a chain from a through b to c, and the first edge stops being valid at 50. Read
  // at 100, the walk from a ends at once, even though the edge from b to c is still visible; read
  // at 10, it reaches both b and c.
  for (uint8_t i = 1; i <= 3; ++i) add_node(node_record(U(i), std::string(1, 'a' + i - 1), {1}));
  auto ab = edge(1, 1, 2, "ab");
  ab.set_t_invalid_us(50);
  add_edge(ab);
  add_edge(edge(2, 2, 3, "bc"));
  const ReadMode current{ReadMode::Kind::Current, 100};
  const ReadMode before{ReadMode::Kind::Current, 10};
  EXPECT_EQ(rows("MATCH (a {name: 'a'})-[*]->(x) RETURN x.name", {}, current), Rows{});
  EXPECT_EQ(rows("MATCH (a {name: 'a'})-[*]->(x) RETURN x.name", {}, before), (Rows{"'b'", "'c'"}));
  EXPECT_EQ(rows("MATCH (a {name: 'a'})-[r]->(x) RETURN r.fact", {}, current), Rows{});
  EXPECT_EQ(rows("MATCH (a {name: 'a'})-[r]->(x) RETURN r.fact"), Rows{"'ab'"});
  EXPECT_EQ(rows("MATCH ()-[r {uuid: 'ee000000-0000-0000-0000-000000000001'}]->() RETURN r.fact",
                 {}, current),
            Rows{});
}

}  // namespace
}  // namespace kelvarin::exec
