// The clauses of the write path one by one: CREATE and its property mapping, MERGE of nodes and
// edges, SET (properties, whole maps, labels), DELETE and DETACH DELETE, the vector-setting
// procedures, and CALL { ... } IN TRANSACTIONS.
#include <gtest/gtest.h>

#include <optional>
#include <tuple>

#include "exec/testutil/write_fixture.h"
#include "graph/stored_records.h"
#include "graph/apply/testutil/apply_fixture.h"
#include "proto/canonical.h"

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

struct ErrCase {
  const char* script;
  std::string error;
};

// alice -[KNOWS e9]-> bob, both Entity in group g, alice with attribute age 30.
class WriteClauses : public WriteFixture {
 protected:
  void SetUp() override {
    WriteFixture::SetUp();
    auto alice = node(1, "alice");
    set_attr(alice.mutable_attributes(), "age", Value(int64_t{30}));
    add_node(alice);
    add_node(node(2, "bob"));
    add_edge(edge(9, 1, 2, "ab"));
  }
  // Every case of the table must fail with its text and commit nothing.
  void expect_errors(const std::vector<ErrCase>& cases) {
    for (const auto& c : cases) {
      auto params = ids({{"a", 1}, {"b", 2}, {"n", 5}, {"r", 8}, {"e", 9}});
      params.emplace("i", Value(int64_t{3}));
      EXPECT_EQ(write_err(c.script, params), c.error) << c.script;
    }
    EXPECT_TRUE(batches().empty());
  }
};

TEST_F(WriteClauses, CreatePropertiesMapOntoRecordFields) {
  types::ValueMap p = ids({{"x", 5}, {"y", 6}, {"r", 7}});
  p.emplace("ts", Value::timestamp(123));
  write_ok(
      "CREATE (x:Entity {uuid: $x, name: 'n', summary: 's', group_id: 'g', created_at: $ts, "
      "labels: 'just an attribute', nothing: null, tags: ['a', 'b']})"
      "-[:KNOWS {uuid: $r, name: 'rel', fact: 'f', group_id: 'g', created_at: 5, valid_at: 6, "
      "invalid_at: $ts, expired_at: 8, src: 'attr'}]->(y {uuid: $y, created_at_us: 9})",
      p);
  auto x = stored_node(U(5));
  ASSERT_TRUE(x);
  EXPECT_EQ(x->name(), "n");
  EXPECT_EQ(x->summary(), "s");
  EXPECT_EQ(x->group_id(), "g");
  EXPECT_EQ(x->acl_tag(), group_tag("g"));
  EXPECT_EQ(x->created_at_us(), 123);
  EXPECT_EQ(x->attributes().at("labels").string_value(), "just an attribute");
  EXPECT_TRUE(x->attributes().contains("nothing"));
  EXPECT_EQ(x->attributes().at("tags").list_value().items_size(), 2);
  EXPECT_EQ(stored_node(U(6))->created_at_us(), 9);
  auto r = stored_edge(U(7));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->name(), "rel");
  EXPECT_EQ(r->fact(), "f");
  EXPECT_EQ(r->t_created_us(), 5);
  EXPECT_EQ(r->t_valid_us(), 6);
  EXPECT_EQ(r->t_invalid_us(), 123);
  EXPECT_EQ(r->t_expired_us(), 8);
  EXPECT_EQ(r->attributes().at("src").string_value(), "attr");
  EXPECT_EQ(r->src(), UB(U(5)));
}

TEST_F(WriteClauses, CreateBindsANamedPattern) {
  auto out = write_ok(
      "MATCH (a {uuid: $a}) CREATE p = (a)-[:R {uuid: $r}]->(n {uuid: $n, name: 'new'}) "
      "RETURN p, size(relationships(p)) AS hops",
      ids({{"a", 1}, {"n", 5}, {"r", 8}}));
  EXPECT_EQ(texts(out.rows), (Strings{"alice-new 1"}));
}

// What a CREATE binds is there for every later reader: its own later patterns and elements, the
// clauses after it (in a chunk's body too) and RETURN; a statement that ends with the CREATE
// still stores the same records and counts the same rows.
TEST_F(WriteClauses, CreateBindsForEveryLaterReader) {
  struct Case {
    const char* script;
    Strings rows;
    // (uuid byte, name, attribute k) of each node the script leaves stored.
    std::vector<std::tuple<uint8_t, std::string, std::optional<int64_t>>> nodes;
  };
  const std::vector<Case> cases = {
      {"CREATE (n {uuid: $n, name: 'x'}) RETURN n.name", {"'x'"}, {{5, "x", {}}}},
      {"CREATE (n {uuid: $n, name: 'x'}) SET n.k = 2", {}, {{5, "x", 2}}},
      {"CREATE (n {uuid: $n, name: 'x'}) WITH n SET n.k = 3", {}, {{5, "x", 3}}},
      {"CREATE (n {uuid: $n, name: 'x'}), (m {uuid: $m, name: n.name})",
       {},
       {{5, "x", {}}, {6, "x", {}}}},
      {"CREATE p = (n {uuid: $n, name: 'x'}) RETURN size(relationships(p))", {"0"}, {{5, "x", {}}}},
      {"UNWIND [$n, $m] AS id CREATE (n {uuid: id, name: 'u'})", {}, {{5, "u", {}}, {6, "u", {}}}},
      {"UNWIND [$n, $m] AS id CALL (id) { CREATE (n {uuid: id, name: 'c'}) SET n.k = 4 } IN "
       "TRANSACTIONS OF 1 ROWS",
       {},
       {{5, "c", 4}, {6, "c", 4}}},
      {"UNWIND [$n, $m] AS id CALL (id) { CREATE (n {uuid: id, name: 'd'}) } IN TRANSACTIONS OF "
       "1 ROWS",
       {},
       {{5, "d", {}}, {6, "d", {}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    auto out = write_ok(c.script, ids({{"n", 5}, {"m", 6}}));
    EXPECT_EQ(texts(out.rows), c.rows);
    for (const auto& [id, name, k] : c.nodes) {
      auto n = stored_node(U(id));
      ASSERT_TRUE(n);
      EXPECT_EQ(n->name(), name);
      EXPECT_EQ(n->attributes().contains("k"), k.has_value());
      if (k) {
        EXPECT_EQ(n->attributes().at("k").int_value(), *k);
      }
    }
    for (uint8_t id : {5, 6}) write_ok("MATCH (n {uuid: $n}) DETACH DELETE n", ids({{"n", id}}));
  }
  // The relationship ending at a node reads that node in its properties.
  write_ok("CREATE (a {uuid: $a2})-[:R {uuid: $r, name: b.name}]->(b {uuid: $b2, name: 'y'})",
           ids({{"a2", 7}, {"b2", 8}, {"r", 12}}));
  ASSERT_TRUE(stored_edge(U(12)));
  EXPECT_EQ(stored_edge(U(12))->name(), "y");
  // A statement ending with the CREATE counts its rows and names what it created.
  types::ValueMap p;
  p.emplace("ids", Value(types::ValueList{Value(US(30)), Value(US(31)), Value(US(32))}));
  auto out = write_ok("UNWIND $ids AS id CREATE (n:Entity {uuid: id, group_id: 'g'})", p);
  EXPECT_EQ(out.summaries[0].rows_affected, 3u);
  EXPECT_EQ(out.summaries[0].created_uuids, (Strings{US(30), US(31), US(32)}));
  EXPECT_EQ(stored_node(U(31))->acl_tag(), group_tag("g"));
}

TEST_F(WriteClauses, CreateAcceptsEveryUuidForm) {
  types::ValueMap p;
  p.emplace("plain", Value(std::string("000000000000000000000000000000AA")));
  p.emplace("braced", Value(std::string("{00000000-0000-0000-0000-0000000000ab}")));
  p.emplace("urn", Value(std::string("urn:uuid:00000000-0000-0000-0000-0000000000AC")));
  auto out = write_ok("CREATE (a {uuid: $plain}), (b {uuid: $braced}), (c {uuid: $urn})", p);
  EXPECT_EQ(out.summaries[0].created_uuids, (Strings{US(0xAA), US(0xAB), US(0xAC)}));
}

// A pattern property read from a map the row binds (UNWIND $rows AS r CREATE (... {k: r.k}))
// stores what the same value given as a parameter stores, onto a record field or an attribute,
// and fails with the same text where that fails.
TEST_F(WriteClauses, CreateFromRowMapsStoresWhatParametersStore) {
  types::ValueMap nested;
  nested.emplace("k", Value(int64_t{1}));
  struct Case {
    const char* key;
    std::optional<Value> value;  // none: the row's map has no such entry
  };
  const std::vector<Case> cases = {
      {"v", Value(std::string("text"))},
      {"v", Value(int64_t{-7})},
      {"v", Value(2.5)},
      {"v", Value(true)},
      {"v", Value::timestamp(99)},
      {"v", Value(types::ValueList{Value(int64_t{1}), Value(std::string("a"))})},
      {"v", Value(nested)},
      {"v", Value()},
      {"v", std::nullopt},
      {"name", Value(std::string("a name well past the short-string length"))},
      {"summary", Value(std::string("s"))},
      {"group_id", Value(std::string("g2"))},
      {"created_at", Value(int64_t{5})},
      {"created_at", Value::timestamp(6)},
      {"name", Value(int64_t{3})},
      {"name", std::nullopt},
      {"created_at", Value(std::string("x"))},
  };
  uint8_t next = 40;
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{}: {}", c.key, c.value ? c.value->display() : "no entry"));
    const uint8_t from_row = next++;
    const uint8_t from_param = next++;
    types::ValueMap row;
    row.emplace("uuid", Value(US(from_row)));
    types::ValueMap params;
    params.emplace("uuid", Value(US(from_param)));
    if (c.value) {
      row.emplace("v", *c.value);
      params.emplace("v", *c.value);
    }
    types::ValueMap rows;
    rows.emplace("rows", Value(types::ValueList{Value(row)}));
    auto a = write(
        fmt::format("UNWIND $rows AS r CREATE (n:Entity {{uuid: r.uuid, {}: r.v}})", c.key), rows);
    auto b = write(
        fmt::format("CREATE (n:Entity {{uuid: $uuid, {}: {}}})", c.key, c.value ? "$v" : "null"),
        params);
    ASSERT_EQ(a.has_value(), b.has_value());
    if (!a) {
      EXPECT_EQ(a.error().display(), b.error().display());
      continue;
    }
    auto x = stored_node(U(from_row));
    auto y = stored_node(U(from_param));
    ASSERT_TRUE(x && y);
    y->set_uuid(x->uuid());
    EXPECT_EQ(proto::encode_canonical(*x), proto::encode_canonical(*y));
  }
  // The uuid itself, in every form and every way it can be wrong.
  const std::vector<std::optional<Value>> uuids = {
      Value(US(60)),     Value(std::string("{00000000-0000-0000-0000-00000000003d}")),
      Value(int64_t{3}), Value(std::string("not-a-uuid")),
      Value(),           std::nullopt};
  for (const auto& u : uuids) {
    SCOPED_TRACE(u ? u->display() : "no entry");
    types::ValueMap row;
    types::ValueMap params;
    if (u) {
      row.emplace("u", *u);
      params.emplace("u", *u);
    }
    types::ValueMap rows;
    rows.emplace("rows", Value(types::ValueList{Value(row)}));
    auto a = write("UNWIND $rows AS r CREATE (n {uuid: r.u})", rows);
    auto b = write(u ? "CREATE (n {uuid: $u})" : "CREATE (n {uuid: null})", params);
    ASSERT_EQ(a.has_value(), b.has_value());
    if (a) {
      EXPECT_EQ(a->summaries[0].created_uuids, b->summaries[0].created_uuids);
    } else {
      EXPECT_EQ(a.error().display(), b.error().display());
    }
  }
}

TEST_F(WriteClauses, CreateOverAnExistingUuidReplacesTheRecord) {
  write_ok("CREATE (n:Community {uuid: $a, name: 'new'})", ids({{"a", 1}}));
  auto a = stored_node(U(1));
  ASSERT_TRUE(a);
  EXPECT_EQ(a->name(), "new");
  EXPECT_EQ(a->labels_size(), 1);
  EXPECT_EQ(a->labels(0), 3u);
  EXPECT_TRUE(a->attributes().empty());
  EXPECT_EQ(a->acl_tag(), group_tag(""));
}

TEST_F(WriteClauses, CreateErrors) {
  expect_errors({
      {"CREATE (n)", "unsupported in read execution: CREATE node requires a uuid property in M1"},
      {"CREATE (n {})",
       "unsupported in read execution: CREATE node requires a uuid property in M1"},
      {"CREATE (n {name: 'x'})",
       "unsupported in read execution: CREATE node requires a uuid property in M1"},
      {"CREATE (n {uuid: 'not-a-uuid'})", "'not-a-uuid' is not a valid uuid"},
      {"CREATE (n {uuid: $i})", "'Scalar(Int(3))' is not a valid uuid"},
      {"CREATE (n {uuid: $n})-[:R]->(m {uuid: $b})",
       "unsupported in read execution: CREATE edge requires a uuid property in M1"},
      {"CREATE (n {uuid: $n})-[{uuid: $r}]->(m {uuid: $b})",
       "unsupported in read execution: CREATE edge requires a relationship type"},
      {"MATCH (m {uuid: $a}) CREATE (n {uuid: $n, friend: m})",
       "type error: pattern property must be a scalar"},
      {"MATCH (m {uuid: $a}) CREATE (n {uuid: $n, friends: [m]})",
       "type error: pattern property must be a scalar"},
      {"CREATE (n {uuid: $n, name: 3})", "type error: expected a string, got Int(3)"},
      {"CREATE (n {uuid: $n, created_at: 'x'})",
       "type error: expected a timestamp or integer, got String(\"x\")"},
      {"UNWIND 'x' AS y CREATE (n {uuid: $n})",
       "type error: UNWIND expects a list, got Scalar(String(\"x\"))"},
      // An empty label would be interned for good; a vector's name read back loads the vector.
      {"CREATE (n:`` {uuid: $n})", "type error: label name must not be empty"},
      {"CREATE (n {uuid: $n})-[:`` {uuid: $r}]->(m {uuid: $e})",
       "type error: relationship type must not be empty"},
      {"CREATE (n {uuid: $n, name_embedding: [1.0, 2.0]})",
       "type error: a pattern cannot write the vector property name_embedding"},
      {"CREATE (n {uuid: $n})-[:R {uuid: $r, fact_embedding: [1.0]}]->(m {uuid: $e})",
       "type error: a pattern cannot write the vector property fact_embedding"},
      // A relationship name the row already binds would be silently rebound to the new one.
      {"MATCH (a {uuid: $a}), (b {uuid: $b}), ()-[x]->() CREATE (a)-[x:R {uuid: $r}]->(b) "
       "SET x.y = 1",
       "unsupported in read execution: CREATE cannot bind the already bound variable 'x' again"},
      {"MATCH (a {uuid: $a}), (b {uuid: $b}) CREATE (a)-[x:R {uuid: $r}]->(b), "
       "(b)-[x:R {uuid: $n}]->(a)",
       "unsupported in read execution: CREATE cannot bind the already bound variable 'x' again"},
  });
}

// An UNWIND of a parameter takes each element as its row is made; a second source row unwinds
// the same elements again, and a parameter that is no list is what any other value would be.
TEST_F(WriteClauses, UnwindOfAParameterGivesEveryElementToEverySourceRow) {
  types::ValueList rows;
  for (uint8_t id : {20, 21}) {
    types::ValueMap r;
    r.emplace("u", Value(US(id)));
    r.emplace("tags", Value(types::ValueList{Value("x"), Value(int64_t{id})}));
    rows.push_back(Value(std::move(r)));
  }
  types::ValueMap params;
  params.emplace("p", Value(rows));
  auto out = write_ok(
      "UNWIND [1, 2] AS k UNWIND $p AS r CREATE (n {uuid: r.u, name: 'n' + k, tags: r.tags})",
      params);
  ASSERT_EQ(out.summaries.size(), 1u);
  EXPECT_EQ(out.summaries[0].created_uuids, (Strings{US(20), US(21), US(20), US(21)}));
  for (uint8_t id : {20, 21}) {
    auto n = stored_node(U(id));
    ASSERT_TRUE(n) << int{id};
    EXPECT_EQ(n->name(), "n2");
    ASSERT_EQ(n->attributes().size(), 1u);
  }

  types::ValueMap none;
  none.emplace("p", Value());
  auto empty = write_ok("UNWIND $p AS r CREATE (n {uuid: r})", none);
  ASSERT_EQ(empty.summaries.size(), 1u);
  EXPECT_TRUE(empty.summaries[0].created_uuids.empty());

  types::ValueMap text;
  text.emplace("p", Value("x"));
  EXPECT_EQ(write_err("UNWIND $p AS r CREATE (n {uuid: r})", text),
            "type error: UNWIND expects a list, got Scalar(String(\"x\"))");
  EXPECT_EQ(write_err("UNWIND $q AS r CREATE (n {uuid: r})", text),
            ExecError::missing_parameter("q").display());
}

// A record over the stored size limit is refused before its batch is proposed: the apply would
// refuse it on every replica only after it had taken a log entry.
TEST_F(WriteClauses, RecordsTooLargeToStoreAreRefusedBeforeTheyAreProposed) {
  write_ok("CREATE (a {uuid: $a})-[:R {uuid: $r}]->(b {uuid: $b})",
           ids({{"a", 1}, {"b", 2}, {"r", 8}}));
  const size_t committed = batches().size();
  auto params = ids({{"a", 1}, {"b", 2}, {"n", 5}, {"r", 8}, {"e", 9}});
  params.emplace("big", Value(std::string(graph::apply::kMaxRecordBytes, 'x')));
  params.emplace("fits", Value(std::string(graph::apply::kMaxRecordBytes - 200, 'x')));
  const std::string node = "type error: node exceeds maximum encoded size of 1048576 bytes";
  const std::string edge = "type error: edge exceeds maximum encoded size of 1048576 bytes";
  const std::vector<ErrCase> cases = {
      {"CREATE (n {uuid: $n, text: $big})", node},
      {"CREATE (n {uuid: $n, summary: $big})", node},
      {"MATCH (a {uuid: $a}) SET a.text = $big", node},
      {"MATCH (a {uuid: $a}) SET a.one = $fits, a.two = $fits", node},
      {"MERGE (n {uuid: $n}) SET n.text = $big", node},
      {"MATCH (a {uuid: $a}), (b {uuid: $b}) CREATE (a)-[:R {uuid: $e, fact: $big}]->(b)", edge},
      {"MATCH ()-[r {uuid: $r}]->() SET r.text = $big", edge},
  };
  for (const auto& c : cases) EXPECT_EQ(write_err(c.script, params), c.error) << c.script;
  EXPECT_EQ(batches().size(), committed);
  write_ok("MATCH (a {uuid: $a}) SET a.text = $fits", params);
  EXPECT_EQ(stored_node(U(1))->attributes().at("text").string_value().size(),
            graph::apply::kMaxRecordBytes - 200);
}

TEST_F(WriteClauses, NoWriteUnderAnAggregation) {
  auto e = write_err("MATCH (n {uuid: $a}) CREATE (m {uuid: $n}) RETURN count(m)",
                     ids({{"a", 1}, {"n", 5}}));
  EXPECT_TRUE(e.starts_with("unsupported in read execution: write execution over Aggregate")) << e;
  EXPECT_TRUE(batches().empty());
}

TEST_F(WriteClauses, MergeNode) {
  // New: created from the pattern.
  auto out = write_ok("MERGE (n:Entity {uuid: $n, name: 'new'}) RETURN n.name", ids({{"n", 5}}));
  EXPECT_EQ(out.summaries[0].created_uuids, (Strings{US(5)}));
  EXPECT_FALSE(out.summaries[0].matched_not_created);
  EXPECT_EQ(texts(out.rows), (Strings{"'new'"}));
  // Existing: bound as stored, nothing staged, the pattern's labels and properties ignored.
  const auto before = stored_node(U(1))->SerializeAsString();
  out = write_ok("MERGE (n:Community {uuid: $a, name: 'other'}) RETURN n.name", ids({{"a", 1}}));
  EXPECT_TRUE(out.summaries[0].matched_not_created);
  EXPECT_TRUE(out.summaries[0].created_uuids.empty());
  EXPECT_EQ(texts(out.rows), (Strings{"'alice'"}));
  EXPECT_EQ(out.batches_applied, 0u);
  EXPECT_EQ(stored_node(U(1))->SerializeAsString(), before);
  // Staged earlier in the same script: matched.
  out = write_ok(
      "MERGE (n {uuid: $m, name: 'once'}); MERGE (n {uuid: $m, name: 'twice'}) RETURN "
      "n.name",
      ids({{"m", 6}}));
  EXPECT_EQ(texts(out.rows), (Strings{"'once'"}));
  EXPECT_TRUE(out.summaries[1].matched_not_created);
}

TEST_F(WriteClauses, MergeEdge) {
  auto out = write_ok(
      "MATCH (a {uuid: $a}), (b {uuid: $b}) MERGE (a)-[r:LIKES {uuid: $r, fact: 'new'}]->(b) "
      "RETURN r.fact",
      ids({{"a", 1}, {"b", 2}, {"r", 8}}));
  EXPECT_EQ(out.summaries[0].created_uuids, (Strings{US(8)}));
  EXPECT_EQ(texts(out.rows), (Strings{"'new'"}));
  EXPECT_EQ(effect_texts(batches().back()), (Strings{"+edge 1->2"}));
  // An existing edge is bound as stored; endpoints and type are not compared.
  out = write_ok(
      "MATCH (a {uuid: $a}), (b {uuid: $b}) MERGE (b)-[r:OTHER {uuid: $e, fact: 'x'}]->(a) "
      "RETURN r.fact",
      [] {
        auto p = ids({{"a", 1}, {"b", 2}});
        p.emplace("e", Value(uuid_to_string(U(9, 0xEE))));
        return p;
      }());
  EXPECT_TRUE(out.summaries[0].matched_not_created);
  EXPECT_EQ(texts(out.rows), (Strings{"'ab'"}));
  EXPECT_EQ(out.batches_applied, 0u);
}

TEST_F(WriteClauses, MergeErrors) {
  expect_errors({
      {"MERGE (:Entity {uuid: $n})",
       "unsupported in read execution: MERGE node requires a variable"},
      {"MERGE (n:Entity {name: 'x'})",
       "unsupported in read execution: MERGE node requires a uuid property in M1"},
      {"MATCH (a {uuid: $a}) MERGE (a)-[r:R]->(a)",
       "unsupported in read execution: MERGE edge requires a uuid property in M1"},
      {"MATCH (a {uuid: $a}) MERGE (a)-[r:R {uuid: $r}]->(b)",
       "type error: MERGE edge endpoint 'b' is not a bound node"},
      {"MATCH (a {uuid: $a})-[x]->() MERGE (a)-[r:R {uuid: $r}]->(x)",
       "type error: MERGE edge endpoint 'x' is not a bound node"},
      {"MATCH (a {uuid: $a}) MERGE (a)-[r:R {uuid: $r}]->()",
       "unsupported in read execution: MERGE edge endpoint needs a variable"},
      {"MATCH (a {uuid: $a}), (b {uuid: $b}) MERGE (a)-[r {uuid: $r}]->(b)",
       "unsupported in read execution: MERGE edge requires a relationship type"},
      {"MATCH (a {uuid: $a}), (b {uuid: $b}) DETACH DELETE b MERGE (a)-[r:R {uuid: $r}]->(b)",
       "type error: MERGE edge endpoint 'b' no longer exists"},
      {"MERGE (n:`` {uuid: $n})", "type error: label name must not be empty"},
      {"MATCH (a {uuid: $a}), (b {uuid: $b}) MERGE (a)-[r:`` {uuid: $r}]->(b)",
       "type error: relationship type must not be empty"},
      {"MERGE (n {uuid: $n, review_embedding: [1.0]})",
       "type error: a pattern cannot write the vector property review_embedding"},
      {"MATCH (a {uuid: $a}), (b {uuid: $b}) MERGE (a)-[r:R {uuid: $r, fact_embedding: "
       "[1.0]}]->(b)",
       "type error: a pattern cannot write the vector property fact_embedding"},
      // A name the row already binds would be silently rebound to another element.
      {"MATCH (a {uuid: $a}) MERGE (a {uuid: $b}) SET a.x = 1",
       "unsupported in read execution: MERGE cannot bind the already bound variable 'a' again"},
      {"MATCH (a {uuid: $a}) MERGE (a {uuid: $n})",
       "unsupported in read execution: MERGE cannot bind the already bound variable 'a' again"},
      {"MATCH (a {uuid: $a}), (b {uuid: $b}), ()-[x]->() MERGE (a)-[x:R {uuid: $r}]->(b) "
       "SET x.y = 1",
       "unsupported in read execution: MERGE cannot bind the already bound variable 'x' again"},
      // The endpoints are the bound nodes as they are: labels or properties given there would
      // be dropped without a word.
      {"MATCH (a {uuid: $a}), (b {uuid: $b}) MERGE (a)-[r:R {uuid: $r}]->(b:Person)",
       "unsupported in read execution: MERGE cannot add labels or properties to the bound "
       "endpoint 'b'; use SET"},
      {"MATCH (a {uuid: $a}), (b {uuid: $b}) MERGE (a {name: 'x'})-[r:R {uuid: $e}]->(b)",
       "unsupported in read execution: MERGE cannot add labels or properties to the bound "
       "endpoint 'a'; use SET"},
      // An endpoint nothing binds keeps its own reason, labels or not.
      {"MATCH (a {uuid: $a}) MERGE (a)-[r:R {uuid: $r}]->(b:Person)",
       "type error: MERGE edge endpoint 'b' is not a bound node"},
      {"MATCH (a {uuid: $a}), (b {uuid: $b}) MERGE (a)-[r:R*1..2 {uuid: $r}]->(b)",
       "unsupported in read execution: MERGE cannot merge a variable-length relationship"},
  });
}

TEST_F(WriteClauses, SetProperties) {
  auto out = write_ok(
      "MATCH (n {uuid: $a}) SET n.age = null, n.x = 1, n.x = n.x + 1, n.created_at = 77 "
      "RETURN n.x, n.age, n.created_at",
      ids({{"a", 1}}));
  EXPECT_EQ(texts(out.rows), (Strings{"2 null 77"}));
  auto a = stored_node(U(1));
  EXPECT_TRUE(a->attributes().contains("age"));
  EXPECT_EQ(a->attributes().at("x").int_value(), 2);
  EXPECT_EQ(a->created_at_us(), 77);
  write_ok("MATCH ()-[r]->() SET r.fact = 'changed', r.valid_at = 5");
  EXPECT_EQ(stored_edge(U(9, 0xEE))->fact(), "changed");
  EXPECT_EQ(stored_edge(U(9, 0xEE))->t_valid_us(), 5);
}

TEST_F(WriteClauses, SetWholeMapResetsTheRecord) {
  write_ok("MATCH (n {uuid: $a}) SET n = {}", ids({{"a", 1}}));
  auto a = stored_node(U(1));
  ASSERT_TRUE(a);
  v1::NodeRecord want;
  want.set_uuid(UB(U(1)));
  want.add_labels(1);
  want.set_acl_tag(group_tag(""));
  EXPECT_EQ(a->SerializeAsString(), want.SerializeAsString()) << a->DebugString();

  write_ok("MATCH ()-[r]->() SET r = {weight: 2}");
  auto e = stored_edge(U(9, 0xEE));
  ASSERT_TRUE(e);
  EXPECT_EQ(e->src(), UB(U(1)));
  EXPECT_EQ(e->dst(), UB(U(2)));
  EXPECT_EQ(e->etype(), 1u);
  EXPECT_EQ(e->fact(), "");
  EXPECT_EQ(e->t_created_us(), 0);
  EXPECT_EQ(e->attributes().size(), 1u);
  EXPECT_EQ(e->attributes().at("weight").int_value(), 2);
}

TEST_F(WriteClauses, SetLabelsOnlyAdds) {
  auto out = write_ok("MATCH (n {uuid: $a}) SET n:Entity, n:Community:Saga RETURN labels(n)",
                      ids({{"a", 1}}));
  EXPECT_EQ(texts(out.rows), (Strings{"['Entity','Community','Saga']"}));
  // A label the node has still restages it, unchanged.
  write_ok("MATCH (n {uuid: $b}) SET n:Entity", ids({{"b", 2}}));
  EXPECT_EQ(effect_texts(batches().back()), (Strings{"+node bob"}));
  EXPECT_EQ(stored_node(U(2))->labels_size(), 1);
  // Dynamic labels: a string, a list, null.
  types::ValueMap p = ids({{"b", 2}});
  p.emplace("one", Value(std::string("Fresh")));
  p.emplace("many",
            Value(types::ValueList{Value(std::string("Review")), Value(std::string("Fresh"))}));
  p.emplace("none", Value());
  out = write_ok("MATCH (n {uuid: $b}) SET n:$($one), n:$($many), n:$($none) RETURN labels(n)", p);
  EXPECT_EQ(texts(out.rows), (Strings{"['Entity','Fresh','Review']"}));
}

TEST_F(WriteClauses, SetErrors) {
  expect_errors({
      {"MATCH (n {uuid: $a}) SET n.name = null", "type error: expected a string, got Null"},
      {"MATCH (n {uuid: $a}) SET n.x = n", "type error: SET value must be a scalar"},
      {"MATCH (n {uuid: $a}) SET n = 5", "type error: SET n = expects a map, got Some(Int(5))"},
      {"MATCH (n {uuid: $a}) SET n = n", "type error: SET n = expects a map, got None"},
      {"MATCH (n {uuid: $a}) WITH n, 1 AS x SET x.y = 1",
       "type error: SET target 'x' is not a node or relationship, got Scalar(Int(1))"},
      {"MATCH ()-[r]->() SET r:Label", "type error: cannot set labels on a relationship"},
      {"MATCH (n {uuid: $a}) SET n:$(['A', 1])",
       "type error: label must be a string, got Scalar(Int(1))"},
      {"MATCH (n {uuid: $a}) SET n:$(1)",
       "type error: dynamic labels expect a string or list of strings, got Scalar(Int(1))"},
      {"MATCH (n {uuid: $a}) SET n:``", "type error: label name must not be empty"},
      {"MATCH (n {uuid: $a}) SET n:$('')", "type error: label name must not be empty"},
      {"MATCH (n {uuid: $a}) SET n:$(['A', ''])", "type error: label name must not be empty"},
      // Reading these names loads the stored vector, so SET would write what nobody reads.
      {"MATCH (n {uuid: $a}) SET n.name_embedding = [1.0, 2.0]",
       "type error: SET cannot write the vector property name_embedding"},
      {"MATCH ()-[r]->() SET r.fact_embedding = [1.0]",
       "type error: SET cannot write the vector property fact_embedding"},
      {"MATCH (n {uuid: $a}) SET n = {name: 'x', review_embedding: [1.0]}",
       "type error: SET cannot write the vector property review_embedding"},
      {"MATCH (n {uuid: $b}) DETACH DELETE n SET n.x = 1",
       "type error: SET target node no longer exists"},
      {"MATCH ()-[r]->() DELETE r SET r.x = 1",
       "type error: SET target relationship no longer exists"},
  });
}

// A relationship's "episodes" reads the episodes it was drawn from, never an attribute: a write of
// that name would succeed and then read back as the record's own list. A node has no such field.
TEST_F(WriteClauses, ARelationshipsEpisodesAreNotWritten) {
  const std::string refused = "type error: a write cannot set the episodes of a relationship";
  expect_errors({
      {"MATCH ()-[r]->() SET r.episodes = ['x']", refused},
      {"MATCH ()-[r]->() SET r = {fact: 'f', episodes: []}", refused},
      {"MATCH ()-[r]->() SET r.fact = 'f', r.episodes = ['x']", refused},
      {"MATCH (a {uuid: $a}) CREATE (a)-[:R {uuid: $r, episodes: ['x']}]->(a)", refused},
      {"MATCH (a {uuid: $a}) MERGE (a)-[:R {uuid: $r, episodes: ['x']}]->(a)", refused},
      {"MATCH (a {uuid: $a}) CREATE (a)-[r:R {uuid: $r}]->(a) SET r.episodes = ['x']", refused},
  });
  auto out = write_ok("MATCH (n {uuid: $a}) SET n.episodes = ['x'] RETURN n.episodes",
                      ids({{"a", 1}}));
  EXPECT_EQ(texts(out.rows), (Strings{"['x']"}));
}

TEST_F(WriteClauses, Delete) {
  // The stored edge blocks a plain DELETE; deleting it first in the statement frees the node.
  EXPECT_EQ(write_err("MATCH (n {uuid: $b}) DELETE n", ids({{"b", 2}})),
            "cannot delete node with existing relationships (use DETACH DELETE)");
  write_ok("MATCH (a)-[r]->(b {uuid: $b}) DELETE r, b", ids({{"b", 2}}));
  EXPECT_EQ(effect_texts(batches().back()), (Strings{"-node 2", "-edge 9"}));
  EXPECT_FALSE(stored_node(U(2)));
  // An edge staged earlier in the script blocks it too.
  EXPECT_EQ(write_err("MATCH (a {uuid: $a}) CREATE (a)-[:R {uuid: $r}]->(c {uuid: $n}); "
                      "MATCH (c {uuid: $n}) DELETE c",
                      ids({{"a", 1}, {"n", 5}, {"r", 8}})),
            "cannot delete node with existing relationships (use DETACH DELETE)");
  // DELETE of null is nothing; of a string an error.
  auto out = write_ok("MATCH (a {uuid: $a}) OPTIONAL MATCH (a)-[:NONE]->(m) DELETE m RETURN a.name",
                      ids({{"a", 1}}));
  EXPECT_EQ(texts(out.rows), (Strings{"'alice'"}));
  EXPECT_EQ(write_err("MATCH (a {uuid: $a}) DELETE a.name", ids({{"a", 1}})),
            "type error: DELETE expects a node or relationship, got Scalar(String(\"alice\"))");
}

TEST_F(WriteClauses, DetachDeleteRemovesTheScriptsOwnEdges) {
  add_edge(edge(7, 2, 1, "ba"));
  auto out = write_ok(
      "MATCH (a {uuid: $a}), (b {uuid: $b}) CREATE (a)-[:R {uuid: $r}]->(c {uuid: $n})<-[:R "
      "{uuid: $s}]-(b); MATCH (c {uuid: $n}) DETACH DELETE c; MATCH (a {uuid: $a}) DETACH DELETE "
      "a; MATCH (x) RETURN x.name",
      ids({{"a", 1}, {"b", 2}, {"n", 5}, {"r", 8}, {"s", 10}}));
  EXPECT_EQ(texts(out.rows), (Strings{"'bob'"}));
  // The created node and edges become deletes at their first position; alice's deletion detaches
  // her stored edges when applied.
  EXPECT_EQ(effect_texts(batches().back()),
            (Strings{"-node 5 detach", "-node 1 detach", "-edge 8", "-edge 10"}));
  EXPECT_FALSE(stored_node(U(1)));
  EXPECT_EQ(rows("MATCH ()-[r]->() RETURN count(r)"), (Strings{"0"}));
}

TEST_F(WriteClauses, EdgesOfADetachDeletedNodeAreGoneForTheRestOfTheScript) {
  auto p = ids({{"a", 1}});
  p.emplace("e", Value(uuid_to_string(U(9, 0xEE))));
  EXPECT_EQ(texts(write_ok("MATCH ()-[r {uuid: $e}]->() RETURN count(r)", p).rows), (Strings{"1"}));
  auto out = write_ok(
      "MATCH (n {uuid: $a}) DETACH DELETE n; MATCH ()-[r {uuid: $e}]->() RETURN count(r)", p);
  EXPECT_EQ(texts(out.rows), (Strings{"0"}));
}

TEST_F(WriteClauses, VectorProcedures) {
  write_ok(
      "MATCH (n {uuid: $a}) CALL db.create.setNodeVectorProperty(n, 'name_embedding', [1, 2.5, "
      "3]); MATCH ()-[r]->() CALL db.create.setRelationshipVectorProperty(r, 'fact_embedding', "
      "[])",
      ids({{"a", 1}}));
  auto b = batches();
  ASSERT_EQ(b.size(), 1u);
  EXPECT_EQ(effect_texts(b[0]), (Strings{"vec 0 1", "vec 1 9"}));
  const auto& v = b[0].effects(0).set_vector();
  EXPECT_EQ(std::vector<float>(v.values().begin(), v.values().end()),
            (std::vector<float>{1.0f, 2.5f, 3.0f}));
  EXPECT_EQ(b[0].effects(1).set_vector().values_size(), 0);
  // Stored where the loaders read it.
  reset_ctx();
  auto stored = ctx().load_vector(0, U(1));
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ(**stored, (std::vector<float>{1.0f, 2.5f, 3.0f}));
}

TEST_F(WriteClauses, NoVectorOutlivesItsElement) {
  // Set, then deleted later in the script: the vector is not written.
  write_ok(
      "MATCH (n {uuid: $a}) CALL db.create.setNodeVectorProperty(n, 'name_embedding', [1]); "
      "MATCH ()-[r]->() CALL db.create.setRelationshipVectorProperty(r, 'fact_embedding', [2]); "
      "MATCH (n {uuid: $b}) CALL db.create.setNodeVectorProperty(n, 'name_embedding', [3]); "
      "MATCH (n {uuid: $a}) DETACH DELETE n",
      ids({{"a", 1}, {"b", 2}}));
  // The node's deletion takes its stored edge along, and both vectors with them.
  EXPECT_EQ(effect_texts(batches().back()), (Strings{"-node 1 detach", "vec 0 2"}));
  reset_ctx();
  auto v = ctx().load_vector(0, U(1));
  ASSERT_TRUE(v);
  EXPECT_FALSE(*v);
  v = ctx().load_vector(1, U(9, 0xEE));
  ASSERT_TRUE(v);
  EXPECT_FALSE(*v);
  // A relationship deleted directly loses its pending vector too.
  write_ok(
      "MATCH (a {uuid: $b}) CREATE (a)-[r:R {uuid: $r}]->(a) WITH r CALL "
      "db.create.setRelationshipVectorProperty(r, 'fact_embedding', [4]); MATCH ()-[r:R]->() "
      "DELETE r",
      ids({{"b", 2}, {"r", 8}}));
  EXPECT_EQ(effect_texts(batches().back()), (Strings{"-edge 8"}));
}

// A node or relationship deleted and created again under its uuid in one script is a new element:
// the vectors the deleted one had are gone, as they are when the two run as separate scripts, and
// only what the script sets after the new one exists is stored.
TEST_F(WriteClauses, AnElementCreatedAgainAfterItsDeletionHasNoneOfItsVectors) {
  const std::string set_both =
      "MATCH (n {uuid: $a}) CALL db.create.setNodeVectorProperty(n, 'name_embedding', [1, 2]); "
      "MATCH ()-[r {uuid: $e}]->() CALL db.create.setRelationshipVectorProperty(r, "
      "'fact_embedding', [3, 4])";
  struct Case {
    const char* script;
    std::optional<std::vector<float>> node_vector, edge_vector;
  };
  const std::vector<Case> cases = {
      {"MATCH (n {uuid: $a}) DETACH DELETE n CREATE (m {uuid: $a}) WITH m MATCH (b {uuid: $b}) "
       "CREATE (m)-[:KNOWS {uuid: $e}]->(b)",
       std::nullopt, std::nullopt},
      {"MATCH (n {uuid: $a})-[r]->(b) DELETE r, n; "
       "MATCH (b {uuid: $b}) CREATE (m {uuid: $a})-[:KNOWS {uuid: $e}]->(b)",
       std::nullopt, std::nullopt},
      {"MATCH (n {uuid: $a}) DETACH DELETE n CREATE (m {uuid: $a}) WITH m CALL "
       "db.create.setNodeVectorProperty(m, 'name_embedding', [5])",
       std::vector<float>{5}, std::nullopt},
      {"MATCH ()-[r {uuid: $e}]->() DELETE r; MATCH (a {uuid: $a}), (b {uuid: $b}) "
       "CREATE (a)-[:KNOWS {uuid: $e}]->(b)",
       std::vector<float>{1, 2}, std::nullopt},
      {"MATCH (n {uuid: $a}) CALL (n) { DETACH DELETE n CREATE (m {uuid: $a}) } IN TRANSACTIONS "
       "OF 1 ROWS",
       std::nullopt, std::nullopt},
      // A chunk sets the new node's vector before the script's batch puts the node: it stays.
      {"MATCH (n {uuid: $a}) DETACH DELETE n CREATE (m {uuid: $a}) WITH m CALL (m) { CALL "
       "db.create.setNodeVectorProperty(m, 'name_embedding', [7]) } IN TRANSACTIONS OF 1 ROWS",
       std::vector<float>{7}, std::nullopt},
      // Changed, never deleted: the vectors stay.
      {"MATCH (n {uuid: $a}) SET n.name = 'renamed' CREATE (n)-[:KNOWS {uuid: $r}]->(n)",
       std::vector<float>{1, 2}, std::vector<float>{3, 4}},
  };
  types::ValueMap p = ids({{"a", 1}, {"b", 2}, {"r", 8}});
  p.emplace("e", Value(uuid_to_string(U(9, 0xEE))));
  for (const auto& c : cases) {
    write_ok(set_both, p);
    write_ok(c.script, p);
    reset_ctx();
    auto node = ctx().load_vector(0, U(1));
    ASSERT_TRUE(node) << c.script;
    EXPECT_EQ(*node, c.node_vector) << c.script;
    auto edge = ctx().load_vector(1, U(9, 0xEE));
    ASSERT_TRUE(edge) << c.script;
    EXPECT_EQ(*edge, c.edge_vector) << c.script;
    // Both elements as the next case starts from: alice -[e9]-> bob.
    write_ok(
        "MATCH (a {uuid: $a}), (b {uuid: $b}) OPTIONAL MATCH ()-[x {uuid: $r}]->() DELETE x "
        "MERGE (a)-[:KNOWS {uuid: $e}]->(b)",
        p);
  }
}

TEST_F(WriteClauses, VectorErrors) {
  expect_errors({
      {"MATCH (n {uuid: $a}) DETACH DELETE n WITH n CALL db.create.setNodeVectorProperty(n, "
       "'name_embedding', [1])",
       "type error: setVectorProperty target 'n' no longer exists"},
      {"MATCH (n {uuid: $a}) CALL db.create.setNodeVectorProperty(n, 'name_embedding', [1, 'x'])",
       "type error: vector element must be numeric, got Scalar(String(\"x\"))"},
      {"MATCH (n {uuid: $a}) CALL db.create.setNodeVectorProperty(n, 'name_embedding', 1)",
       "type error: vector value must be a list of numbers, got Scalar(Int(1))"},
      {"MATCH (n {uuid: $a}) CALL db.create.setNodeVectorProperty(n, 'other', [1])",
       "unsupported in read execution: unknown vector property \"other\""},
      {"MATCH (n {uuid: $a}) WITH n, 1 AS x CALL db.create.setNodeVectorProperty(x, "
       "'name_embedding', [1])",
       "type error: setVectorProperty target 'x' is not a node or relationship"},
  });
}

// A stored vector is one that cosine search can score: an element that is not a number, or is
// none once it is a 32-bit float (a NaN, an infinity, a double beyond the float range), would
// rank that element above every real hit.
TEST_F(WriteClauses, VectorElementsMustBeFiniteFloats) {
  const std::string prefix =
      "type error: vector element must be a finite number within the 32-bit "
      "float range, got ";
  expect_errors({
      {"MATCH (n {uuid: $a}) CALL db.create.setNodeVectorProperty(n, 'name_embedding', "
       "[1, toFloat('nan')])",
       prefix + "Scalar(Float(nan))"},
      {"MATCH (n {uuid: $a}) CALL db.create.setNodeVectorProperty(n, 'name_embedding', [1e300])",
       prefix + "Scalar(Float(1e+300))"},
      {"MATCH (n {uuid: $a}) CALL db.create.setNodeVectorProperty(n, 'name_embedding', [-4e38])",
       prefix + "Scalar(Float(-4e+38))"},
      {"MATCH ()-[r]->() CALL db.create.setRelationshipVectorProperty(r, 'fact_embedding', "
       "[1e400, 1])",
       prefix + "Scalar(Float(inf))"},
  });
  // The largest float, the smallest magnitudes and the largest integers still fit.
  write_ok(
      "MATCH (n {uuid: $a}) CALL db.create.setNodeVectorProperty(n, 'name_embedding', "
      "[3.4028234e38, -1e-50, 9223372036854775807, -0.0])",
      ids({{"a", 1}}));
  reset_ctx();
  auto stored = ctx().load_vector(0, U(1));
  ASSERT_TRUE(stored && *stored);
  ASSERT_EQ((*stored)->size(), 4u);
  EXPECT_EQ((**stored)[0], 3.4028234e38f);
  EXPECT_EQ((**stored)[2], 9223372036854775807.0f);
}

TEST_F(WriteClauses, ChunkedSubqueries) {
  types::ValueMap p;
  types::ValueList list;
  for (uint8_t i = 11; i <= 15; ++i) list.emplace_back(US(i));
  p.emplace("ids", Value(list));
  p.emplace("x", Value(US(20)));
  auto out = write_ok(
      "CREATE (x {uuid: $x}); UNWIND $ids AS id CALL (id) { MERGE (n {uuid: id}) } IN "
      "TRANSACTIONS OF 2 ROWS; MATCH (n) RETURN count(n)",
      p);
  // Three chunks, then the final batch with the first statement's node.
  EXPECT_EQ(out.batches_applied, 4u);
  EXPECT_EQ(out.summaries[1].rows_affected, 0u);
  EXPECT_EQ(out.summaries[1].created_uuids, (Strings{US(11), US(12), US(13), US(14), US(15)}));
  auto b = batches();
  ASSERT_EQ(b.size(), 4u);
  EXPECT_EQ(b[0].effects_size(), 2);
  EXPECT_EQ(b[2].effects_size(), 1);
  EXPECT_EQ(b[3].effects_size(), 1);
  // The statement after the subquery sees every chunk's commit, the last one included, and the
  // script's own pending node.
  EXPECT_EQ(texts(out.rows), (Strings{"8"}));

  // A later chunk that fails leaves the earlier ones committed.
  list.emplace_back(std::string("bad"));
  p.insert_or_assign("ids", Value(list));
  EXPECT_EQ(write_err("UNWIND $ids AS id CALL (id) { CREATE (n {uuid: id}) } IN TRANSACTIONS OF 3 "
                      "ROWS",
                      p),
            "'bad' is not a valid uuid");
  EXPECT_EQ(batches().size(), 5u);
}

// The request-routing layer's side of edge placement: a fixed owner per group.
class FixedRouter final : public ShardRouter {
 public:
  uint32_t owner_shard(std::string_view group) const override {
    return group == "h" ? 30 : group == "e" ? 20 : 10;
  }
  uint64_t routing_epoch() const override { return 42; }
};

TEST_F(WriteClauses, EdgesAreStampedWithTheirDestinationsShard) {
  FixedRouter router;
  auto out = write(
      "CREATE (a {uuid: $a, group_id: 'g'})-[:R {uuid: $r, group_id: 'e'}]->(b {uuid: $b})"
      "-[:R {uuid: $s, group_id: 'e'}]->(c {uuid: $c, group_id: 'h'})",
      ids({{"a", 11}, {"b", 12}, {"c", 13}, {"r", 21}, {"s", 22}}), "", {}, &router);
  ASSERT_TRUE(out) << out.error().display();
  // A destination without a group is routed by the edge's own group.
  auto r = stored_edge(U(21));
  auto s = stored_edge(U(22));
  ASSERT_TRUE(r && s);
  EXPECT_EQ(r->dst_shard(), 20u);
  EXPECT_EQ(s->dst_shard(), 30u);
  EXPECT_EQ(r->routing_epoch(), 42u);
  // Without a router nothing is stamped.
  write_ok("MATCH (a {uuid: $a}), (b {uuid: $b}) CREATE (a)-[:R {uuid: $r}]->(b)",
           ids({{"a", 1}, {"b", 2}, {"r", 23}}));
  EXPECT_FALSE(stored_edge(U(23))->has_dst_shard());
  EXPECT_FALSE(stored_edge(U(23))->has_routing_epoch());
}

// A caller whose scope hides a relationship's destination still changes the relationship without
// moving its stamp: the destination's group is read whatever the scope.
TEST_F(WriteClauses, ScopedChangesKeepTheDestinationsShard) {
  FixedRouter router;
  const auto p = ids({{"a", 11}, {"c", 13}, {"r", 21}});
  ASSERT_TRUE(write("CREATE (a {uuid: $a, group_id: 'g'})-[:R {uuid: $r, group_id: 'g'}]->"
                    "(c {uuid: $c, group_id: 'h'})",
                    p, "", {}, &router));
  ASSERT_EQ(stored_edge(U(21))->dst_shard(), 30u);
  WriteOptions g;
  g.scope = AclScope::of_tags({types::AclTag::group_for("g")});
  for (const char* script : {
           "MATCH ()-[r {uuid: $r}]->() SET r.w = 1",
           "MATCH ()-[r {uuid: $r}]->() SET r.w = 2, r.v = 1",
           "MATCH ()-[r {uuid: $r}]->() SET r.w = 3 SET r.v = 2",
           "MATCH ()-[r {uuid: $r}]->() SET r = {fact: 'mapped', group_id: 'g'}",
       }) {
    SCOPED_TRACE(script);
    auto out = write(script, p, "", g, &router);
    ASSERT_TRUE(out) << out.error().display();
    EXPECT_EQ(out->summaries[0].rows_affected, 1u);
    EXPECT_EQ(stored_edge(U(21))->dst_shard(), 30u);
  }
}

// The clauses of a body feed one another: what a MATCH binds, a later SET or DELETE changes, and a
// MATCH without rows stops the clauses after it.
TEST_F(WriteClauses, ChunkBodyClausesRunInSequence) {
  types::ValueMap p;
  p.emplace("ids", Value(types::ValueList{Value(US(1)), Value(US(2)), Value(US(99))}));
  auto out = write_ok(
      "UNWIND $ids AS id CALL (id) { MATCH (n {uuid: id}) SET n.seen = true "
      "CREATE (n)-[:SAW {uuid: id}]->(n) } IN TRANSACTIONS OF 2 ROWS",
      p);
  // The second chunk matched nothing and commits nothing.
  EXPECT_EQ(out.batches_applied, 1u);
  EXPECT_TRUE(stored_node(U(1))->attributes().contains("seen"));
  EXPECT_TRUE(stored_node(U(2))->attributes().contains("seen"));
  EXPECT_FALSE(stored_node(U(99)));
  EXPECT_EQ(effect_texts(batches()[0]),
            (Strings{"+node alice", "+node bob", "+edge 1->1", "+edge 2->2"}));

  write_ok(
      "MATCH (n {uuid: $a}) CALL (n) { MATCH (n)-[:RELATES_TO]->(m) DETACH DELETE m } IN "
      "TRANSACTIONS OF 10 ROWS",
      ids({{"a", 1}}));
  EXPECT_FALSE(stored_node(U(2)));
  EXPECT_TRUE(stored_node(U(1)));
}

TEST_F(WriteClauses, ChunkBatchSizeMustBeAPositiveInteger) {
  for (Value size : {Value(int64_t{0}), Value(int64_t{-1}), Value(2.0), Value()}) {
    types::ValueMap p;
    p.emplace("size", size);
    EXPECT_EQ(write_err("UNWIND [1, 2] AS i CALL (i) { MERGE (n {uuid: $x}) } IN TRANSACTIONS OF "
                        "$size ROWS",
                        p),
              "type error: IN TRANSACTIONS OF batch size must be a positive integer")
        << size.display();
  }
  EXPECT_TRUE(batches().empty());
}

}  // namespace
}  // namespace kelvarin::exec
