// Faults of the write path that earlier versions had: linking existing nodes rewrote them,
// left-pointing relationships were stored reversed, writes ignored the caller's scope and lost
// content tags, scans inside a write script missed the script's own writes, chunk request ids
// collided, SET could change a uuid, and a batch had no size bound.
#include <gtest/gtest.h>

#include <cstdlib>

#include "exec/testutil/write_fixture.h"
#include "graph/apply/testutil/apply_fixture.h"

namespace kelvarin::exec {
namespace {

using namespace testing;  // NOLINT
using graph::apply::testing::group_tag;
using Strings = std::vector<std::string>;

types::ValueMap ids(std::initializer_list<std::pair<const char*, uint8_t>> names) {
  types::ValueMap m;
  for (const auto& [name, id] : names) m.emplace(name, Value(US(id)));
  return m;
}

Value id_list(std::initializer_list<uint8_t> list) {
  types::ValueList out;
  for (uint8_t id : list) out.emplace_back(US(id));
  return Value(std::move(out));
}

std::string content_tag(uint64_t id) {
  const auto b = types::AclTag::content(id).to_bytes();
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

class WriteFaults : public WriteFixture {
 protected:
  // alice (content-tagged, with an attribute) and bob in group g, carol in group h.
  void SetUp() override {
    WriteFixture::SetUp();
    auto alice = node(1, "alice");
    alice.set_acl_tag(content_tag(77));
    set_attr(alice.mutable_attributes(), "age", Value(int64_t{30}));
    add_node(alice);
    add_node(node(2, "bob"));
    auto carol = node(3, "carol");
    carol.set_group_id("h");
    carol.set_acl_tag(group_tag("h"));
    add_node(carol);
  }
};

TEST_F(WriteFaults, LinkingBoundNodesLeavesThemAsTheyAre) {
  const auto before_a = stored_node(U(1));
  const auto before_b = stored_node(U(2));
  auto out = write_ok(
      "MATCH (a {uuid: $a}), (b {uuid: $b}) CREATE (a)-[:KNOWS {uuid: $r}]->(b)-[:KNOWS {uuid: "
      "$s}]->(c:Entity {uuid: $c, name: 'new'})",
      ids({{"a", 1}, {"b", 2}, {"c", 4}, {"r", 9}, {"s", 10}}));
  EXPECT_EQ(out.summaries[0].created_uuids, (Strings{US(9), US(4), US(10)}));
  ASSERT_EQ(batches().size(), 1u);
  EXPECT_EQ(effect_texts(batches()[0]), (Strings{"+node new", "+edge 1->2", "+edge 2->4"}));
  auto a = stored_node(U(1));
  auto b = stored_node(U(2));
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->SerializeAsString(), before_a->SerializeAsString());
  EXPECT_EQ(b->SerializeAsString(), before_b->SerializeAsString());
}

TEST_F(WriteFaults, BoundVariablesInCreateAreChecked) {
  struct Case {
    const char* script;
    const char* error;
  };
  for (const auto& c : std::vector<Case>{
           {"MATCH (a {uuid: $a}) CREATE (a:Community)-[:R {uuid: $r}]->(b {uuid: $b})",
            "unsupported in read execution: CREATE cannot add labels or properties to the bound "
            "variable 'a'; use SET"},
           {"MATCH (a {uuid: $a}) CREATE (a {name: 'x'})",
            "unsupported in read execution: CREATE cannot add labels or properties to the bound "
            "variable 'a'; use SET"},
           {"MATCH (a {uuid: $a}) OPTIONAL MATCH (a)-[:NONE]->(m) CREATE (m)-[:R {uuid: $r}]->(a)",
            "type error: CREATE endpoint 'm' is not a bound node, got Null"},
           {"MATCH (a {uuid: $a}) DETACH DELETE a WITH a CREATE (a)-[:R {uuid: $r}]->(b {uuid: "
            "$b})",
            "type error: CREATE endpoint 'a' no longer exists"},
       }) {
    EXPECT_EQ(write_err(c.script, ids({{"a", 1}, {"b", 2}, {"r", 9}})), c.error) << c.script;
  }
  EXPECT_TRUE(batches().empty());
}

TEST_F(WriteFaults, RelationshipsAreStoredInTheDirectionWritten) {
  write_ok(
      "CREATE (x {uuid: $x, name: 'x'})<-[:R {uuid: $r1}]-(y {uuid: $y, name: 'y'})"
      "-[:R {uuid: $r2}]->(z {uuid: $z, name: 'z'})<-[:R {uuid: $r3}]-(x)",
      ids({{"x", 11}, {"y", 12}, {"z", 13}, {"r1", 21}, {"r2", 22}, {"r3", 23}}));
  write_ok(
      "MATCH (a {uuid: $a}), (b {uuid: $b}) MERGE (a)<-[r:R {uuid: $r}]-(b) "
      "MERGE (a)-[s:R {uuid: $s}]->(b)",
      ids({{"a", 1}, {"b", 2}, {"r", 24}, {"s", 25}}));
  EXPECT_EQ(effect_texts(batches()[0]), (Strings{"+node x", "+node y", "+node z", "+edge 12->11",
                                                 "+edge 12->13", "+edge 11->13"}));
  EXPECT_EQ(effect_texts(batches()[1]), (Strings{"+edge 2->1", "+edge 1->2"}));
  EXPECT_EQ(rows("MATCH (a)-[:R]->(b) RETURN a.name, b.name ORDER BY a.name, b.name"),
            (Strings{"'alice' 'bob'", "'bob' 'alice'", "'x' 'z'", "'y' 'x'", "'y' 'z'"}));
}

TEST_F(WriteFaults, WritesSeeOnlyTheCallersScope) {
  WriteOptions g;
  g.scope = AclScope::of_tags({types::AclTag::group_for("g")});
  // bob is in scope; carol (group h) and alice (content-tagged) are not.
  auto out = write_ok("MATCH (n) SET n.touched = true RETURN n.name", {}, "", g);
  EXPECT_EQ(texts(out.rows), (Strings{"'bob'"}));
  out = write_ok("MATCH (n {uuid: $c}) DETACH DELETE n", ids({{"c", 3}}), "", g);
  EXPECT_EQ(out.summaries[0].rows_affected, 0u);
  EXPECT_TRUE(stored_node(U(3)));
  EXPECT_FALSE(stored_node(U(1))->attributes().contains("touched"));

  // Neither replacing a hidden record by uuid nor creating outside the scope.
  EXPECT_EQ(
      write_err("CREATE (n {uuid: $c, name: 'mine now', group_id: 'g'})", ids({{"c", 3}}), g),
      "unsupported in read execution: node " + US(3) + " is outside the caller's access scope");
  EXPECT_EQ(
      write_err("CREATE (n {uuid: $n, group_id: 'h'})", ids({{"n", 5}}), g),
      "unsupported in read execution: node " + US(5) + " is outside the caller's access scope");
  EXPECT_EQ(
      write_err("MERGE (n {uuid: $c, group_id: 'g'})", ids({{"c", 3}}), g),
      "unsupported in read execution: node " + US(3) + " is outside the caller's access scope");
  EXPECT_EQ(stored_node(U(3))->name(), "carol");

  // A detach that would remove a stored edge the caller cannot see is refused.
  auto e = edge(9, 2, 3, "bc");
  e.set_group_id("h");
  e.set_acl_tag(group_tag("h"));
  add_edge(e);
  EXPECT_EQ(write_err("MATCH (n {uuid: $b}) DETACH DELETE n", ids({{"b", 2}}), g),
            "unsupported in read execution: relationship " + uuid_to_string(U(9, 0xEE)) +
                " is outside the caller's access scope");
  EXPECT_TRUE(stored_node(U(2)));
}

// A relationship in the caller's scope whose other end the script has already deleted with DETACH
// goes with that end: a second detaching delete, of either end, has nothing hidden to refuse.
TEST_F(WriteFaults, ScopedDetachOfBothEndsOrTwice) {
  WriteOptions g;
  g.scope = AclScope::of_tags({types::AclTag::group_for("g")});
  struct Case {
    const char* script;
    bool y_deleted;
  };
  const std::vector<Case> cases = {
      {"MATCH (x {uuid: $x})-[r]->(y) DETACH DELETE x, y", true},
      {"MATCH (x {uuid: $x}), (y {uuid: $y}) DETACH DELETE y DETACH DELETE x", true},
      {"MATCH (x {uuid: $x}) DETACH DELETE x; MATCH (y {uuid: $y}) DETACH DELETE y", true},
      {"MATCH (x {uuid: $x}) UNWIND [1, 2] AS i DETACH DELETE x", false},
      {"MATCH (x {uuid: $x}) DETACH DELETE x DETACH DELETE x", false},
  };
  uint8_t id = 100;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    const uint8_t x = id++, y = id++, r = id++;
    const auto p = ids({{"x", x}, {"y", y}, {"r", r}});
    write_ok(
        "CREATE (x {uuid: $x, group_id: 'g'})-[:R {uuid: $r, group_id: 'g'}]->"
        "(y {uuid: $y, group_id: 'g'})",
        p, "", g);
    auto out = write(c.script, p, "", g);
    EXPECT_TRUE(out) << out.error().display();
    EXPECT_FALSE(stored_edge(U(r)));
    EXPECT_FALSE(stored_node(U(x)));
    EXPECT_EQ(stored_node(U(y)).has_value(), !c.y_deleted);
  }
}

TEST_F(WriteFaults, ExistingTagsSurviveUnlessTheGroupChanges) {
  struct Case {
    const char* script;
    std::string tag;
  };
  const std::vector<Case> cases = {
      {"MATCH (n {uuid: $a}) SET n.x = 1", content_tag(77)},
      {"MATCH (n {uuid: $a}) SET n:Community", content_tag(77)},
      {"MATCH (n {uuid: $a}) SET n = {name: 'reset', group_id: 'g'}", content_tag(77)},
      {"MATCH (n {uuid: $a}) SET n.group_id = 'h'", group_tag("h")},
      {"MATCH (n {uuid: $a}) SET n = {name: 'no group'}", group_tag("")},
  };
  for (const auto& c : cases) {
    auto alice = node(1, "alice");
    alice.set_acl_tag(content_tag(77));
    add_node(alice);
    write_ok(c.script, ids({{"a", 1}}));
    EXPECT_EQ(stored_node(U(1))->acl_tag(), c.tag) << c.script;
  }
  // Edges alike.
  auto e = edge(9, 1, 2, "ab");
  e.set_acl_tag(content_tag(5));
  add_edge(e);
  write_ok("MATCH ()-[r]->() SET r.weight = 2");
  EXPECT_EQ(stored_edge(U(9, 0xEE))->acl_tag(), content_tag(5));
  write_ok("MATCH ()-[r]->() SET r.group_id = 'k'");
  EXPECT_EQ(stored_edge(U(9, 0xEE))->acl_tag(), group_tag("k"));
}

TEST_F(WriteFaults, PackRecordsAreNeverChanged) {
  auto p = node(6, "packed");
  p.set_acl_tag(graph::apply::testing::pack_tag(3));
  add_node(p);
  WriteOptions all;
  all.scope = AclScope::all();
  for (const char* script : {"MATCH (n {uuid: $p}) SET n.x = 1", "MATCH (n {uuid: $p}) DELETE n",
                             "CREATE (n {uuid: $p})"}) {
    EXPECT_EQ(write_err(script, ids({{"p", 6}}), all),
              "normal Cypher cannot mutate Pack-tagged graph records")
        << script;
  }
  // Under the default scope the record is invisible, and a CREATE over it is still refused.
  EXPECT_EQ(write_err("CREATE (n {uuid: $p})", ids({{"p", 6}})),
            "normal Cypher cannot mutate Pack-tagged graph records");
  EXPECT_TRUE(batches().empty());
}

// A CREATE over a uuid the script has already staged weighs the staged record; over one it has
// deleted, the stored record (whose tag still decides what the caller may replace).
TEST_F(WriteFaults, CreateOverStagedRecordsWeighsWhatTheScriptSees) {
  WriteOptions g;
  g.scope = AclScope::of_tags({types::AclTag::group_for("g")});
  write_ok(
      "CREATE (n {uuid: $n, name: 'first', group_id: 'g'}) "
      "CREATE (m {uuid: $n, name: 'second', group_id: 'g'})",
      ids({{"n", 7}}), "", g);
  EXPECT_EQ(stored_node(U(7))->name(), "second");
  // alice keeps her content tag over a re-create in one script: the staged record is the prior.
  write_ok(
      "MATCH (a {uuid: $a}) SET a.x = 1 WITH a CREATE (b {uuid: $a, name: 'alice2', group_id: "
      "'g'})",
      ids({{"a", 1}}), "");
  EXPECT_EQ(stored_node(U(1))->name(), "alice2");
  EXPECT_EQ(stored_node(U(1))->acl_tag(), content_tag(77));
  // bob deleted, then created again by a scoped caller: his stored tag is in scope.
  write_ok(
      "MATCH (b {uuid: $b}) DELETE b "
      "CREATE (c {uuid: $b, name: 'reborn', group_id: 'g'})",
      ids({{"b", 2}}), "", g);
  EXPECT_EQ(stored_node(U(2))->name(), "reborn");
  EXPECT_EQ(stored_node(U(2))->acl_tag(), group_tag("g"));
  // carol deleted and created again under the default scope, which sees her group.
  write_ok(
      "MATCH (c {uuid: $c}) DELETE c "
      "CREATE (d {uuid: $c, name: 'carol2', group_id: 'h'})",
      ids({{"c", 3}}));
  EXPECT_EQ(stored_node(U(3))->name(), "carol2");
  EXPECT_EQ(stored_node(U(3))->acl_tag(), group_tag("h"));
}

struct ScanCase {
  const char* script;
  Strings rows;
};

void PrintTo(const ScanCase& c, std::ostream* os) { *os << c.script; }

const std::vector<ScanCase> kScanCases = {
    // All nodes: staged deletes hidden, staged creates visible.
    {"MATCH (n) DETACH DELETE n; MATCH (n) RETURN count(n)", {"0"}},
    {"CREATE (n {uuid: $n, name: 'new'}); MATCH (n) RETURN n.name ORDER BY n.name",
     {"'alice'", "'bob'", "'carol'", "'new'"}},
    // Label scans: creates, deletes and added labels.
    {"CREATE (n:Entity {uuid: $n, name: 'new'}); MATCH (m {uuid: $b}) DELETE m; "
     "MATCH (n:Entity) RETURN n.name ORDER BY n.name",
     {"'alice'", "'carol'", "'new'"}},
    {"MATCH (m {uuid: $b}) SET m:Community; MATCH (n:Community) RETURN n.name", {"'bob'"}},
    {"MATCH (m {uuid: $b}) SET m:Community; MATCH (n:Entity|Community) RETURN n.name ORDER BY "
     "n.name",
     {"'alice'", "'bob'", "'carol'"}},
    // A CREATE that replaces a stored node with other labels takes it out of its old label.
    {"CREATE (m:Community {uuid: $b, name: 'bob2'}); MATCH (n:Entity) RETURN n.name ORDER BY "
     "n.name",
     {"'alice'", "'carol'"}},
    // Range seeks: the staged value counts, the stored one no longer does.
    {"MATCH (m {uuid: $b}) SET m.name = 'robert'; MATCH (n:Entity {name: 'bob'}) RETURN n.name",
     {}},
    {"MATCH (m {uuid: $b}) SET m.name = 'robert'; MATCH (n:Entity {name: 'robert'}) RETURN "
     "n.uuid = $b",
     {"true"}},
    {"CREATE (n:Entity {uuid: $n, name: 'bob'}); MATCH (n:Entity {name: 'bob'}) RETURN count(n)",
     {"2"}},
    {"MATCH (m {uuid: $b}) DELETE m; MATCH (n:Entity {name: 'bob'}) RETURN count(n)", {"0"}},
    // Expansion: staged edges are walked, staged deletes hidden.
    {"MATCH (a {uuid: $a}), (b {uuid: $b}) CREATE (a)-[:KNOWS {uuid: $r}]->(b); "
     "MATCH (x)-[:KNOWS]->(y) RETURN x.name, y.name",
     {"'alice' 'bob'"}},
    {"MATCH (a {uuid: $a}), (b {uuid: $b}) CREATE (a)-[:KNOWS {uuid: $r}]->(b); "
     "MATCH (y {uuid: $b})<-[r]-(x) DELETE r; MATCH (x)-[:KNOWS]-(y) RETURN count(*)",
     {"0"}},
    // Staged edges both ways, listed outgoing first, each with its own neighbour.
    {"MATCH (a {uuid: $a}), (b {uuid: $b}) CREATE (a)-[:KNOWS {uuid: $r, fact: 'ab'}]->(b), "
     "(n {uuid: $n, name: 'new'})-[:LIKES {uuid: $s, fact: 'na'}]->(a), "
     "(a)-[:LIKES {uuid: $t, fact: 'aa'}]->(a); "
     "MATCH (x {uuid: $a})-[r]-(y) RETURN r.fact, y.name",
     {"'ab' 'bob'", "'aa' 'alice'", "'na' 'new'"}},
};

class WriteScans : public WriteFaults, public ::testing::WithParamInterface<ScanCase> {};

TEST_P(WriteScans, SeeTheScriptsOwnWrites) {
  const auto& c = GetParam();
  auto out = write(c.script, ids({{"a", 1}, {"b", 2}, {"n", 5}, {"r", 9}, {"s", 10}, {"t", 11}}));
  ASSERT_TRUE(out) << c.script << ": " << out.error().display();
  EXPECT_EQ(texts(out->rows), c.rows) << c.script;
}

INSTANTIATE_TEST_SUITE_P(WriteFaults, WriteScans, ::testing::ValuesIn(kScanCases));

// The write path shapes rows with the read path's own projection, sorting and LIMIT.
TEST_F(WriteFaults, RowShapingMatchesTheReadPath) {
  for (const char* tail : {
           "RETURN x ORDER BY x",
           "RETURN x ORDER BY x DESC LIMIT 3",
           "RETURN DISTINCT x",
           "RETURN x LIMIT 0",
           "WITH x ORDER BY x LIMIT 2 RETURN x",
       }) {
    types::ValueMap params = ids({{"u", 5}});
    params.emplace(
        "xs", Value(types::ValueList{Value(int64_t{2}), Value(std::string("a")), Value(int64_t{1}),
                                     Value(), Value(1.5), Value(std::string("a"))}));
    auto w = write(std::string("UNWIND $xs AS x MERGE (n {uuid: $u}) ") + tail, params);
    auto r = read(std::string("UNWIND $xs AS x ") + tail, params);
    ASSERT_TRUE(w) << tail << ": " << w.error().display();
    ASSERT_TRUE(r) << tail << ": " << r.error().display();
    EXPECT_EQ(texts(w->rows), texts(r->rows)) << tail;
  }
  types::ValueMap params = ids({{"u", 5}});
  auto w = write("MERGE (n {uuid: $u}) RETURN n LIMIT 'a'", params);
  auto r = read("UNWIND [1] AS n RETURN n LIMIT 'a'", params);
  ASSERT_FALSE(w);
  ASSERT_FALSE(r);
  EXPECT_EQ(w.error().display(), r.error().display());
}

TEST_F(WriteFaults, EveryChunkCommitsUnderItsOwnRequestId) {
  types::ValueMap params;
  params.emplace("first", id_list({11, 12, 13}));
  params.emplace("second", id_list({21, 22, 23}));
  const char* script =
      "UNWIND $first AS id CALL (id) { CREATE (n {uuid: id}) } IN TRANSACTIONS OF 2 ROWS; "
      "UNWIND $second AS id CALL (id) { CREATE (n {uuid: id}) } IN TRANSACTIONS OF 2 ROWS";
  auto out = write_ok(script, params, "client-id");
  EXPECT_EQ(out.batches_applied, 4u);
  auto b = batches();
  ASSERT_EQ(b.size(), 4u);
  std::set<std::string> request_ids;
  for (const auto& batch : b) {
    EXPECT_NE(batch.request_id(), "client-id");
    EXPECT_EQ(batch.request_id().size(), 32u);
    request_ids.insert(batch.request_id());
  }
  EXPECT_EQ(request_ids.size(), 4u);
  EXPECT_EQ(b[2].request_id(), chunk_request_id("client-id", 1, 1, 0));
  for (uint8_t id : {11, 12, 13, 21, 22, 23}) EXPECT_TRUE(stored_node(U(id))) << int(id);

  // A retry of the same script under the same id applies nothing twice: every chunk is answered
  // from the deduplication rows with its first reply.
  const uint64_t index = applier_->current_index();
  auto retry = write_ok(script, params, "client-id");
  EXPECT_EQ(retry.applied_index, index);

  // Without a client id there is no deduplication, for chunks either: a second run of the
  // script applies its own chunks.
  EXPECT_EQ(chunk_request_id("", 0, 0, 0), "");
  for (uint8_t base : {31, 41}) {
    params.insert_or_assign("first", id_list({base}));
    params.insert_or_assign("second", id_list({static_cast<uint8_t>(base + 1)}));
    auto anon = write_exact(script, params, "");
    ASSERT_TRUE(anon) << anon.error().display();
    EXPECT_EQ(anon->batches_applied, 2u);
  }
  EXPECT_TRUE(stored_node(U(41)));
  EXPECT_TRUE(stored_node(U(42)));
}

// A retry finds nothing left for a chunked subquery its first run emptied (the nodes it deleted
// are gone): the chunks of the subqueries after it still carry the request ids of the first run,
// which answers them, instead of applying them a second time.
TEST_F(WriteFaults, ARetryAppliesNoChunkAgainAfterAnEmptiedSubquery) {
  const auto p = ids({{"t", 7}, {"c", 2}});
  write_ok("CREATE (t:Temp {uuid: $t})", p);
  const char* script =
      "MATCH (t:Temp) CALL (t) { DETACH DELETE t } IN TRANSACTIONS OF 10 ROWS; "
      "UNWIND [1, 2, 3] AS i CALL (i) { MATCH (c {uuid: $c}) SET c.k = coalesce(c.k, 0) + i } "
      "IN TRANSACTIONS OF 1 ROWS";
  auto first = write_ok(script, p, "retry-id");
  EXPECT_EQ(first.batches_applied, 4u);
  EXPECT_FALSE(stored_node(U(7)));
  const uint64_t index = applier_->current_index();
  auto retry = write_ok(script, p, "retry-id");
  EXPECT_TRUE(retry.repeated);
  EXPECT_EQ(retry.applied_index, index);
  ASSERT_TRUE(stored_node(U(2)));
  EXPECT_EQ(rows("MATCH (c {uuid: $c}) RETURN c.k", p), (Strings{"6"}));
}

TEST(ChunkRequestId, DependsOnEveryPart) {
  const std::set<std::string> ids = {
      chunk_request_id("r", 0, 0, 0),  chunk_request_id("r", 1, 0, 0),
      chunk_request_id("r", 0, 1, 0),  chunk_request_id("r", 0, 0, 1),
      chunk_request_id("r:", 0, 0, 0), chunk_request_id("s", 0, 0, 0),
  };
  EXPECT_EQ(ids.size(), 6u);
  EXPECT_EQ(chunk_request_id("r", 2, 3, 4), chunk_request_id("r", 2, 3, 4));
}

TEST_F(WriteFaults, SetCannotChangeAUuid) {
  const std::string error = "type error: SET cannot change the uuid of a node or relationship";
  EXPECT_EQ(write_err("MATCH (n {uuid: $a}) SET n.uuid = $b", ids({{"a", 1}, {"b", 7}})), error);
  EXPECT_EQ(write_err("MATCH (n {uuid: $a}) SET n = {uuid: $b}", ids({{"a", 1}, {"b", 7}})), error);
  EXPECT_EQ(write_err("MATCH (n {uuid: $a}) SET n.uuid = 'nope'", ids({{"a", 1}})),
            "'nope' is not a valid uuid");
  // Restating the element's own uuid is harmless.
  write_ok("MATCH (n {uuid: $a}) SET n.uuid = $a, n = {uuid: $a, name: 'same'}", ids({{"a", 1}}));
  EXPECT_EQ(stored_node(U(1))->name(), "same");
  EXPECT_EQ(stored_node(U(1))->uuid(), UB(U(1)));
}

TEST_F(WriteFaults, OneBatchIsBounded) {
  WriteOptions small;
  small.max_batch_effects = 3;
  types::ValueMap params;
  params.emplace("ids", id_list({11, 12, 13, 14}));
  const std::string error =
      "unsupported in read execution: write batch exceeded the limit of 3 effects "
      "(KELVARIN_MAX_WRITE_BATCH_EFFECTS); split the write with CALL { ... } IN TRANSACTIONS OF n "
      "ROWS";
  EXPECT_EQ(write_err("UNWIND $ids AS id CREATE (n {uuid: id})", params, small), error);
  EXPECT_EQ(write_err("UNWIND $ids AS id CALL (id) { CREATE (n {uuid: id}) } IN TRANSACTIONS OF 4 "
                      "ROWS",
                      params, small),
            error);
  EXPECT_TRUE(batches().empty());
  auto out =
      write("UNWIND $ids AS id CALL (id) { CREATE (n {uuid: id}) } IN TRANSACTIONS OF 3 ROWS",
            params, "", small);
  ASSERT_TRUE(out) << out.error().display();
  EXPECT_EQ(out->batches_applied, 2u);
  // A chunk's bound is its own batch, not the script's earlier states it reads: three nodes
  // staged first, then chunks of two, each batch within the limit of 3.
  types::ValueMap more;
  more.emplace("first", id_list({21, 22, 23}));
  more.emplace("ids", id_list({24, 25, 26, 27}));
  auto chunked = write(
      "UNWIND $first AS f CREATE (m {uuid: f}); UNWIND $ids AS id "
      "CALL (id) { CREATE (n {uuid: id}) } IN TRANSACTIONS OF 2 ROWS",
      more, "", small);
  ASSERT_TRUE(chunked) << chunked.error().display();
  for (uint8_t id : {21, 22, 23, 24, 25, 26, 27}) EXPECT_TRUE(stored_node(U(id))) << int(id);

  ::setenv("KELVARIN_MAX_WRITE_BATCH_EFFECTS", "2", 1);
  EXPECT_EQ(max_write_batch_effects_setting(), 2u);
  ::testing::internal::CaptureStderr();
  ::setenv("KELVARIN_MAX_WRITE_BATCH_EFFECTS", "0", 1);
  EXPECT_EQ(max_write_batch_effects_setting(), kDefaultMaxWriteBatchEffects);
  (void)::testing::internal::GetCapturedStderr();
  ::unsetenv("KELVARIN_MAX_WRITE_BATCH_EFFECTS");
  EXPECT_EQ(max_write_batch_effects_setting(), kDefaultMaxWriteBatchEffects);
}

// The effect bound does not bound bytes: few rows with a large value stage a batch of any size.
// Each node below stages about 1,100 bytes: a batch of three fits the bound, one of six does not.
TEST_F(WriteFaults, OneBatchsBytesAreBounded) {
  WriteOptions small;
  small.max_batch_bytes = 4'800;
  const std::string error =
      "unsupported in read execution: write batch exceeded the limit of 4800 bytes; split the "
      "write with CALL { ... } IN TRANSACTIONS OF n ROWS";
  struct Case {
    std::string script;
    bool refused;
    size_t batches;  // applied when not refused
  };
  const std::vector<Case> cases = {
      {"UNWIND $ids AS id CREATE (n {uuid: id, v: $big})", false, 1},
      {"UNWIND $six AS id CREATE (n {uuid: id, v: $big})", true, 0},
      {"UNWIND $six AS id CALL (id) { CREATE (n {uuid: id, v: $big}) } IN TRANSACTIONS "
       "OF 3 ROWS",
       false, 2},
      {"UNWIND $six AS id CALL (id) { CREATE (n {uuid: id, v: $big}) } IN TRANSACTIONS "
       "OF 6 ROWS",
       true, 0},
      // A record staged again replaces its earlier state: it counts once.
      {"MATCH (n {uuid: $a}) UNWIND $twenty AS i SET n.v = $big + toString(i)", false, 1},
  };
  for (const auto& c : cases) {
    types::ValueMap params;
    params.emplace("ids", id_list({31, 32, 33}));
    params.emplace("six", id_list({31, 32, 33, 34, 35, 36}));
    params.emplace("big", Value(std::string(1'000, 'x')));
    params.emplace("a", Value(US(1)));
    types::ValueList twenty;
    for (int64_t i = 1; i <= 20; ++i) twenty.emplace_back(i);
    params.emplace("twenty", Value(std::move(twenty)));
    const size_t before = batches().size();
    auto out = write(c.script, params, "", small);
    if (c.refused) {
      ASSERT_FALSE(out) << c.script;
      EXPECT_EQ(out.error().display(), error) << c.script;
      EXPECT_EQ(batches().size(), before) << c.script;
    } else {
      ASSERT_TRUE(out) << c.script << ": " << out.error().display();
      EXPECT_EQ(out->batches_applied, c.batches) << c.script;
    }
  }
  // The default bound takes every batch that bound lets through.
  EXPECT_EQ(WriteOptions{}.max_batch_bytes, kMaxWriteBatchBytes);
}

}  // namespace
}  // namespace kelvarin::exec
