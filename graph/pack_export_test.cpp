#include "graph/pack_export.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "graph/testutil/store_fixture.h"
#include "proto/canonical.h"
#include "proto/testutil/pvalue.h"

namespace kelvarin::graph::pack_export {
namespace {

using proto::testutil::str;

namespace keys = storage::keys;
using storage::Cf;
using testing::B;
using testing::StoreFixture;
using testing::U;
using types::AclTag;

const AclTag kAcme = AclTag::group_for("acme");
const AclTag kOther = AclTag::group_for("other");

// Built-in labels: Entity 1, Episodic 2, Community 3, Review 5; edge types RELATES_TO 1,
// MENTIONS 2, HAS_MEMBER 3. The custom ones this shard's schema map holds:
constexpr uint32_t kProcedure = 6, kGoal = 7, kDocument = 8, kCustomLink = 9;
constexpr uint32_t kEntity = 1, kEpisodic = 2, kCommunity = 3;
constexpr uint32_t kRelatesTo = 1, kMentions = 2, kHasMember = 3;

std::string tag(AclTag t) {
  const auto b = t.to_bytes();
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

std::string ids_text(const std::string& id) { return render_id_bytes(id); }

// The world most cases start from, all in group "acme":
//   A "Ann" (Entity) -RELATES_TO eAB, cites Ep-> B "Acme Corp" (Entity) -RELATES_TO eBC-> C
//   "Berlin" (Entity); Ep (Episodic) -MENTIONS eEpA-> A; D (Community) -HAS_MEMBER eDA-> A;
//   A -CUSTOM_LINK eAC-> C.
const auto A = U(0xA1), Bn = U(0xB1), C = U(0xC1), D = U(0xD1), Ep = U(0xE1);
const auto eAB = U(0x01, 0xE0), eBC = U(0x02, 0xE0), eEpA = U(0x03, 0xE0), eDA = U(0x04, 0xE0),
           eAC = U(0x05, 0xE0);

// What an export holds: the local ids (uuids here) of its four lists.
struct Shape {
  std::vector<types::Uuid16> nodes, edges, citations, evidence;
  friend bool operator==(const Shape&, const Shape&) = default;
};

class PackExportTest : public StoreFixture {
 protected:
  void SetUp() override {
    StoreFixture::SetUp();
    auto txn = store().begin();
    ASSERT_TRUE(SchemaRegistry::persist_interned(
        txn, store(), kShard, {{"Procedure", kProcedure}, {"Goal", kGoal}, {"Document", kDocument}},
        {{"CUSTOM_LINK", kCustomLink}}));
    ASSERT_TRUE(txn.commit());
  }

  static v1::NodeRecord make_node(const types::Uuid16& u, std::vector<uint32_t> labels,
                                  std::string name, AclTag t = kAcme) {
    v1::NodeRecord r;
    r.set_uuid(B(u));
    for (uint32_t l : labels) r.add_labels(l);
    r.set_name(std::move(name));
    r.set_group_id("acme");
    r.set_acl_tag(tag(t));
    return r;
  }
  static v1::EdgeRecord make_edge(const types::Uuid16& e, const types::Uuid16& src,
                                  const types::Uuid16& dst, uint32_t etype, std::string name,
                                  std::string fact, AclTag t = kAcme) {
    v1::EdgeRecord r;
    r.set_edge_uuid(B(e));
    r.set_src(B(src));
    r.set_dst(B(dst));
    r.set_etype(etype);
    r.set_name(std::move(name));
    r.set_fact(std::move(fact));
    r.set_acl_tag(tag(t));
    return r;
  }
  void put_node(const v1::NodeRecord& r, uint32_t shard = kShard) {
    put_message(Cf::g_node, keys::node_key(shard, U(0)).substr(0, 4) + r.uuid(), r);
  }
  void put_edge(const v1::EdgeRecord& r, uint32_t shard = kShard) {
    put_message(Cf::g_edge, keys::edge_key(shard, U(0)).substr(0, 4) + r.edge_uuid(), r);
  }

  void world() {
    auto a = make_node(A, {kEntity}, "Ann");
    a.set_summary("Engineer at ACME");
    put_node(a);
    put_node(make_node(Bn, {kEntity}, "Acme Corp"));
    put_node(make_node(C, {kEntity}, "Berlin"));
    put_node(make_node(D, {kCommunity}, "Staff"));
    put_node(make_node(Ep, {kEpisodic}, "episode 1"));
    auto ab = make_edge(eAB, A, Bn, kRelatesTo, "WORKS_AT", "Ann works at Acme");
    ab.add_episodes(B(Ep));
    put_edge(ab);
    put_edge(make_edge(eBC, Bn, C, kRelatesTo, "LOCATED_IN", "HQ in Berlin"));
    put_edge(make_edge(eEpA, Ep, A, kMentions, "", ""));
    put_edge(make_edge(eDA, D, A, kHasMember, "", ""));
    put_edge(make_edge(eAC, A, C, kCustomLink, "VISITED", ""));
  }

  PackResult<LogicalExport> run(const PackSelection& sel, std::vector<AclTag> scopes = {kAcme}) {
    return export_logical_scope(store(), kShard, scopes, sel);
  }

  static std::vector<types::Uuid16> as_uuids(const auto& list) {
    std::vector<types::Uuid16> out;
    for (const auto& m : list) {
      types::Uuid16::Bytes b{};
      std::copy_n(m.local_id().begin(), std::min<size_t>(16, m.local_id().size()), b.begin());
      out.push_back(types::Uuid16(b));
    }
    return out;
  }
  std::variant<Shape, std::string> shape(const PackSelection& sel,
                                         std::vector<AclTag> scopes = {kAcme}) {
    auto r = run(sel, std::move(scopes));
    if (!r) return r.error().display();
    return Shape{as_uuids(r->nodes), as_uuids(r->edges), as_uuids(r->citations),
                 as_uuids(r->evidence)};
  }
};

using Outcome = std::variant<Shape, std::string>;

PackSelection select(std::vector<int32_t> categories, uint32_t closure = 0) {
  PackSelection s;
  s.content_categories = std::move(categories);
  s.closure_depth = closure;
  return s;
}

std::string leak(const types::Uuid16& u) {
  return "selected record crosses the authorized pack scope at " + ids_text(B(u));
}

void expect_outcome(const Outcome& got, const Outcome& want, const char* what) {
  if (std::holds_alternative<std::string>(want)) {
    ASSERT_TRUE(std::holds_alternative<std::string>(got)) << what << ": exported";
    EXPECT_EQ(std::get<std::string>(got), std::get<std::string>(want)) << what;
    return;
  }
  ASSERT_TRUE(std::holds_alternative<Shape>(got)) << what << ": " << std::get<std::string>(got);
  const auto& g = std::get<Shape>(got);
  const auto& w = std::get<Shape>(want);
  EXPECT_EQ(g.nodes, w.nodes) << what << " (nodes)";
  EXPECT_EQ(g.edges, w.edges) << what << " (edges)";
  EXPECT_EQ(g.citations, w.citations) << what << " (citations)";
  EXPECT_EQ(g.evidence, w.evidence) << what << " (evidence)";
}

struct SelectionCase {
  const char* what;
  std::function<void(PackSelection&)> change;
  PackSelection base;
  Outcome want;
};

TEST_F(PackExportTest, SeedsCategoriesAndClosure) {
  world();
  auto with = [](auto f) { return std::function<void(PackSelection&)>(f); };
  auto none = with([](PackSelection&) {});
  const SelectionCase cases[] = {
      {"closure_depth above its limit", none, select({1, 5}, 9),
       std::string("pack export limit exceeded for closure_depth: observed 9, limit 8")},
      {"entities and facts; mentions, custom and membership edges not selected", none,
       select({1, 5}), Shape{{A, Bn, C}, {eAB, eBC}, {Ep}, {}}},
      {"closure 0: the seed edge and its endpoints only",
       with([](PackSelection& s) { s.include_uuids = {eAB}; }), select({1, 5}, 0),
       Shape{{A, Bn}, {eAB}, {Ep}, {}}},
      {"closure 1 from the endpoints of the seed edge",
       with([](PackSelection& s) { s.include_uuids = {eAB}; }), select({1, 5}, 1),
       Shape{{A, Bn, C}, {eAB, eBC}, {Ep}, {}}},
      {"one seed node, closure 0", with([](PackSelection& s) { s.include_uuids = {A}; }),
       select({1, 5}, 0), Shape{{A}, {}, {}, {}}},
      {"one seed node, closure 1", with([](PackSelection& s) { s.include_uuids = {A}; }),
       select({1, 5}, 1), Shape{{A, Bn}, {eAB}, {Ep}, {}}},
      {"one seed node, closure 2", with([](PackSelection& s) { s.include_uuids = {A}; }),
       select({1, 5}, 2), Shape{{A, Bn, C}, {eAB, eBC}, {Ep}, {}}},
      {"allowed types restrict the built-in ones too",
       with([](PackSelection& s) { s.allowed_edge_types = {"RELATES_TO"}; }), select({1, 5, 6}),
       Shape{{A, Bn, C}, {eAB, eBC}, {Ep}, {}}},
      {"membership edges with their category", none, select({6}), Shape{{A, D}, {eDA}, {}, {}}},
      {"a custom type when it is listed",
       with([](PackSelection& s) { s.allowed_edge_types = {"CUSTOM_LINK"}; }), select({5}),
       Shape{{A, C}, {eAC}, {}, {}}},
      {"a custom type is never selected unlisted", none, select({5}),
       Shape{{A, Bn, C}, {eAB, eBC}, {Ep}, {}}},
      {"provenance edges reach an episode", none, select({7}), leak(Ep)},
      {"community summaries", none, select({2}), Shape{{D}, {}, {}, {}}},
      {"category 0 selects nothing", none, select({0}), Shape{}},
      {"topic on name or summary, and on edge name or fact",
       with([](PackSelection& s) { s.topic_query = "  aCmE "; }), select({1, 5}),
       Shape{{A, Bn}, {eAB}, {Ep}, {}}},
      {"blank topic matches all", with([](PackSelection& s) { s.topic_query = " \t"; }),
       select({1}), Shape{{A, Bn, C}, {}, {}, {}}},
      {"no authorized scope: empty", none, select({1, 5}), Shape{}},
      {"no authorized scope: evidence refused",
       with([](PackSelection& s) { s.evidence_ids = {A}; }), select({1, 5}),
       std::string("selected evidence " + ids_text(B(A)) + " is not an authorized citation")},
  };
  for (const auto& c : cases) {
    PackSelection sel = c.base;
    c.change(sel);
    const bool no_scope = std::string_view(c.what).starts_with("no authorized scope");
    expect_outcome(shape(sel, no_scope ? std::vector<AclTag>{} : std::vector<AclTag>{kAcme}),
                   c.want, c.what);
  }
}

TEST_F(PackExportTest, ExcludedLabelsNeverLeave) {
  world();
  // Entity and Episodic at once: never a seed...
  const auto X = U(0xF1);
  put_node(make_node(X, {kEntity, kEpisodic}, "mixed"));
  expect_outcome(shape(select({1})), Shape{{A, Bn, C}, {}, {}, {}}, "not a seed");
  // ... and reached as an endpoint it fails the export.
  put_edge(make_edge(U(0x06, 0xE0), A, X, kRelatesTo, "R", ""));
  expect_outcome(shape(select({1, 5})), leak(X), "endpoint");
}

TEST_F(PackExportTest, NodesWithoutLabelsOrOfOtherKindsAreNoSeeds) {
  put_node(make_node(U(1), {}, "bare"));
  put_node(make_node(U(2), {kGoal, kEntity}, "goal first"));
  put_node(make_node(U(3), {kEntity, kGoal}, "goal later"));
  put_node(make_node(U(4), {kProcedure}, "how to"));
  put_node(make_node(U(5), {5}, "review"));
  put_node(make_node(U(6), {kDocument}, "doc"));
  expect_outcome(shape(select({1, 2, 3, 4})), Shape{{U(4), U(5)}, {}, {}, {}}, "seeds");
  put_node(make_node(U(7), {4242}, "unknown label"));
  expect_outcome(shape(select({1})),
                 std::string("stored record references unknown schema label id 4242"), "unknown");
}

TEST_F(PackExportTest, CitationsStayInsideTheScope) {
  world();
  const auto Q = U(0x51);
  put_node(make_node(Q, {kEpisodic}, "foreign episode", kOther));
  auto ab = make_edge(eAB, A, Bn, kRelatesTo, "WORKS_AT", "");
  ab.add_episodes(B(Q));
  put_edge(ab);
  expect_outcome(shape(select({1, 5})), leak(Q), "episode of another group");

  ab.clear_episodes();
  ab.add_episodes("short");
  put_edge(ab);
  expect_outcome(shape(select({1, 5})), std::string("stored record has an invalid edge.episodes"),
                 "short episode id");

  ab.clear_episodes();
  put_edge(ab);
  for (const auto& ev : {Q, U(0x77)}) {  // another group's node; no node at all
    PackSelection sel = select({1});
    sel.evidence_ids = {ev};
    expect_outcome(shape(sel),
                   "selected evidence " + ids_text(B(ev)) + " is not an authorized citation",
                   "evidence");
  }
}

TEST_F(PackExportTest, EvidenceAndCitationsAreProjected) {
  world();
  const auto Doc = U(0x0D);
  auto doc = make_node(Doc, {kDocument}, "Handbook");
  (*doc.mutable_attributes())["citation.spdx_license"] = str("MIT");
  (*doc.mutable_attributes())["evidence.content"] = str("hello");
  put_node(doc);
  // The episode exports under an installed local id.
  auto ep = make_node(Ep, {kEpisodic}, "episode 1");
  (*ep.mutable_attributes())["kelvapack.local_id"] = str("000000000000000000000000000000ee");
  put_node(ep);
  PackSelection sel = select({1, 5});
  sel.include_uuids = {eAB};
  sel.evidence_ids = {Doc};
  auto r = run(sel);
  ASSERT_TRUE(r) << r.error().display();
  ASSERT_EQ(r->citations.size(), 2u);
  EXPECT_EQ(r->citations[0].local_id(), B(Doc));
  EXPECT_EQ(r->citations[0].title(), "Handbook");
  EXPECT_EQ(r->citations[1].local_id(), B(U(0xEE)));
  ASSERT_EQ(r->evidence.size(), 1u);
  EXPECT_EQ(r->evidence[0].local_id(), B(Doc));
  EXPECT_EQ(r->evidence[0].content(), "hello");
  ASSERT_EQ(r->edges.size(), 1u);
  ASSERT_EQ(r->edges[0].citation_ids_size(), 1);
  EXPECT_EQ(r->edges[0].citation_ids(0), B(U(0xEE)));
  EXPECT_EQ(r->edges[0].source_local_id(), B(A));
  EXPECT_EQ(r->edges[0].target_local_id(), B(Bn));
  ASSERT_EQ(r->nodes.size(), 2u);  // the document is cited, never a node

  // Evidence without a licence fails with the node's uuid.
  (*doc.mutable_attributes()).erase("citation.spdx_license");
  put_node(doc);
  expect_outcome(shape(sel), "evidence " + ids_text(B(Doc)) + " has no explicit SPDX license",
                 "unlicensed evidence");
}

TEST_F(PackExportTest, ListsAreSortedByLocalIdAndIdsAreUnique) {
  world();
  auto a = make_node(A, {kEntity}, "Ann");
  (*a.mutable_attributes())["kelvapack.local_id"] = str(std::string(32, 'f'));
  put_node(a);
  auto b = make_node(Bn, {kEntity}, "Acme Corp");
  (*b.mutable_attributes())["kelvapack.local_id"] = str(std::string(31, '0') + "1");
  put_node(b);
  auto r = run(select({1}));
  ASSERT_TRUE(r) << r.error().display();
  std::vector<std::string> ids;
  for (const auto& n : r->nodes) ids.push_back(n.local_id());
  EXPECT_EQ(ids, (std::vector<std::string>{std::string(15, '\0') + "\x01", B(C),
                                           std::string(16, '\xff')}));

  // Two nodes under one id.
  (*b.mutable_attributes())["kelvapack.local_id"] = str(std::string(32, 'f'));
  put_node(b);
  expect_outcome(shape(select({1})), "duplicate pack-local id " + ids_text(std::string(16, '\xff')),
                 "two nodes");
  // Two edges under one id.
  (*b.mutable_attributes())["kelvapack.local_id"] = str(std::string(31, '0') + "1");
  put_node(b);
  auto bc = make_edge(eBC, Bn, C, kRelatesTo, "LOCATED_IN", "");
  (*bc.mutable_attributes())["kelvapack.local_id"] = str("0102030405060708090a0b0c0d0e0f10");
  put_edge(bc);
  auto ab = make_edge(eAB, A, Bn, kRelatesTo, "WORKS_AT", "");
  (*ab.mutable_attributes())["kelvapack.local_id"] = str("0102030405060708090a0b0c0d0e0f10");
  put_edge(ab);
  const std::string dup =
      "duplicate pack-local id " + ids_text(
                                       "\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d"
                                       "\x0e\x0f\x10");
  expect_outcome(shape(select({1, 5})), dup, "two edges");
  // A node and an edge share the id space.
  ab.clear_attributes();
  put_edge(ab);
  (*b.mutable_attributes())["kelvapack.local_id"] = str("0102030405060708090a0b0c0d0e0f10");
  put_node(b);
  expect_outcome(shape(select({1, 5})), dup, "node and edge");
}

TEST_F(PackExportTest, DeepValuesFailOnlyWhenProjected) {
  world();
  auto c = make_node(C, {kEntity}, "Berlin");
  v1::PValue deep;
  deep.mutable_list_value()->add_items()->mutable_list_value()->add_items()->set_int_value(1);
  (*c.mutable_attributes())["deep"] = deep;  // depth 3
  put_node(c);
  const std::string too_deep =
      "pack export limit exceeded for stored_value_depth: observed 3, limit 2";
  auto with_depth = [](PackSelection s) {
    s.max_value_depth = 2;
    return s;
  };
  PackSelection only_a = with_depth(select({1, 5}));
  only_a.include_uuids = {A};
  expect_outcome(shape(only_a), Shape{{A}, {}, {}, {}}, "not selected");
  only_a.closure_depth = 2;  // reaches C as an endpoint
  expect_outcome(shape(only_a), too_deep, "endpoint");
  expect_outcome(shape(with_depth(select({1}))), too_deep, "seed");
  PackSelection filtered = with_depth(select({1}));
  filtered.include_uuids = {A, C};
  filtered.filters.emplace_back();
  filtered.filters.back().set_field_path("deep");
  filtered.filters.back().add_values()->set_int_value(1);
  expect_outcome(shape(filtered), too_deep, "filter");
}

TEST_F(PackExportTest, AttributeFilters) {
  world();
  auto a = make_node(A, {kEntity}, "Ann");
  auto& aa = *a.mutable_attributes();
  aa["role"] = str("engineer");
  aa["score"].set_float_value(0.0);
  aa["tags"].mutable_list_value()->add_items()->set_string_value("x");
  (*aa["meta"].mutable_map_value()->mutable_entries())["k"] = str("v");
  put_node(a);
  auto b = make_node(Bn, {kEntity}, "Acme Corp");
  (*b.mutable_attributes())["role"] = str("company");
  (*b.mutable_attributes())["score"].set_float_value(1.5);
  put_node(b);

  auto filter = [](std::string path, std::vector<v1::PackValue> values) {
    v1::PackExportFilter f;
    f.set_field_path(std::move(path));
    for (auto& v : values) *f.add_values() = std::move(v);
    return f;
  };
  auto s = [](std::string x) {
    v1::PackValue v;
    v.set_string_value(std::move(x));
    return v;
  };
  auto f64 = [](double d) {
    v1::PackValue v;
    v.set_float_value(d);
    return v;
  };
  v1::PackValue list_x;
  *list_x.mutable_list_value()->add_items() = s("x");
  v1::PackValue obj_kv;
  auto* entry = obj_kv.mutable_object_value()->add_entries();
  entry->set_key("k");
  *entry->mutable_value() = s("v");
  v1::PackValue hollow;
  hollow.mutable_object_value()->add_entries()->set_key("k");

  struct Case {
    const char* what;
    std::vector<v1::PackExportFilter> filters;
    Outcome want;
  };
  const Case cases[] = {
      {"one of the values", {filter("role", {s("engineer"), s("nobody")})}, Shape{{A}, {}, {}, {}}},
      {"every filter must hold",
       {filter("role", {s("engineer"), s("company")}), filter("score", {f64(1.5)})},
       Shape{{Bn}, {}, {}, {}}},
      {"floats by numeric equality", {filter("score", {f64(-0.0)})}, Shape{{A}, {}, {}, {}}},
      {"a string is not a float", {filter("score", {s("0")})}, Shape{}},
      {"lists element by element", {filter("tags", {list_x})}, Shape{{A}, {}, {}, {}}},
      {"objects entry by entry", {filter("meta", {obj_kv})}, Shape{{A}, {}, {}, {}}},
      {"the path is a key, not a walk", {filter("meta.k", {s("v")})}, Shape{}},
      {"empty path", {filter("", {s("x")})}, std::string("invalid export filter ")},
      {"no values", {filter("role", {})}, std::string("invalid export filter role")},
      {"an object entry without a value",
       {filter("meta", {hollow})},
       std::string("invalid export filter k")},
      {"a value without a kind",
       {filter("role", {v1::PackValue()})},
       std::string("invalid export filter value")},
  };
  for (const auto& c : cases) {
    PackSelection sel = select({1});
    sel.filters = c.filters;
    expect_outcome(shape(sel), c.want, c.what);
  }
  // Filters apply to seed edges too (and not during the closure).
  PackSelection sel = select({1, 5});
  sel.include_uuids = {eAB, eBC};
  sel.filters = {filter("role", {s("engineer")})};
  auto ab = make_edge(eAB, A, Bn, kRelatesTo, "WORKS_AT", "");
  (*ab.mutable_attributes())["role"] = str("engineer");
  put_edge(ab);
  expect_outcome(shape(sel), Shape{{A, Bn}, {eAB}, {}, {}}, "edge filter");
}

TEST_F(PackExportTest, ScanBudgetsCountEveryRowOfTheShard) {
  world();                                                         // 5 nodes and 5 edges
  put_node(make_node(U(0x10), {kEntity}, "other group", kOther));  // skipped, still counted
  put_node(make_node(U(0x11), {kEntity}, "other shard"), kShard + 1);
  put(Cf::ord_tree, keys::ord_tree_key(kShard, A, Bn), std::string(4, '\0'));
  PackSelection sel = select({1, 5});
  sel.max_scan_rows = 11;
  expect_outcome(shape(sel), Shape{{A, Bn, C}, {eAB, eBC}, {Ep}, {}}, "exactly at the limit");
  put_edge(make_edge(U(0x07, 0xE0), A, C, kRelatesTo, "", "", kOther));
  expect_outcome(shape(sel),
                 std::string("pack export limit exceeded for scan_rows: observed 12, limit 11"),
                 "one row more");

  // Bytes: key plus value of every row read so far.
  PackSelection bytes = select({1});
  // The first row of the shard is the other group's node, whose uuid sorts first.
  auto stored = store().begin().get(store().cf(Cf::g_node), keys::node_key(kShard, U(0x10)));
  ASSERT_TRUE(stored);
  const uint64_t first_row = 20 + stored->size();
  bytes.max_scan_bytes = first_row - 1;
  expect_outcome(shape(bytes),
                 "pack export limit exceeded for scan_bytes: observed " +
                     std::to_string(first_row) + ", limit " + std::to_string(first_row - 1),
                 "bytes");
}

TEST_F(PackExportTest, OutputBudget) {
  world();  // 3 nodes, 2 edges, 1 citation for categories 1 and 5
  PackSelection sel = select({1, 5});
  sel.max_output_records = 6;
  auto r = run(sel);
  ASSERT_TRUE(r) << r.error().display();
  uint64_t total = 0;
  for (const auto& n : r->nodes) total += proto::canonical_size(n);
  for (const auto& e : r->edges) total += proto::canonical_size(e);
  for (const auto& c : r->citations) total += proto::canonical_size(c);
  sel.max_output_records = 5;
  expect_outcome(shape(sel),
                 std::string("pack export limit exceeded for output_records: observed 6, limit 5"),
                 "records");
  sel.max_output_records = 6;
  sel.max_output_bytes = total;
  expect_outcome(shape(sel), Shape{{A, Bn, C}, {eAB, eBC}, {Ep}, {}}, "bytes at the limit");
  sel.max_output_bytes = total - 1;
  expect_outcome(shape(sel),
                 "pack export limit exceeded for output_bytes: observed " + std::to_string(total) +
                     ", limit " + std::to_string(total - 1),
                 "bytes");

  const uint64_t max = std::numeric_limits<uint64_t>::max();
  OutputBudget huge(max, max);
  ASSERT_TRUE(huge.charge(max));
  auto over = huge.charge(1);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().display(), "pack export limit exceeded for output_bytes: observed " +
                                        std::to_string(max) + ", limit " + std::to_string(max));
}

TEST_F(PackExportTest, DamagedRowsFailTheExport) {
  world();
  struct Case {
    const char* what;
    std::function<void()> damage;
    std::string want;
  };
  const Case cases[] = {
      {"unknown tag byte in another scope's row",
       [&] {
         auto n = make_node(U(0x20), {kEntity}, "x");
         n.set_acl_tag(std::string("\x09", 1) + std::string(8, '\0'));
         put_node(n);
       },
       "stored record has an invalid acl_tag"},
      {"8-byte tag",
       [&] {
         auto n = make_node(U(0x20), {kEntity}, "x");
         n.set_acl_tag(std::string(8, '\0'));
         put_node(n);
       },
       "stored record has an invalid acl_tag"},
      {"15-byte node uuid",
       [&] {
         auto n = make_node(U(0x20), {kEntity}, "x");
         n.set_uuid(B(U(0x20)).substr(1));
         put_message(Cf::g_node, keys::node_key(kShard, U(0x20)), n);
       },
       "stored record has an invalid node.uuid"},
      {"one node under two keys",
       [&] { put_message(Cf::g_node, keys::node_key(kShard, U(0x21)), make_node(A, {1}, "a")); },
       "stored record has an invalid duplicate node.uuid"},
      {"one edge under two keys",
       [&] {
         put_message(Cf::g_edge, keys::edge_key(kShard, U(0x21)),
                     make_edge(eAB, A, Bn, kRelatesTo, "", ""));
       },
       "stored record has an invalid duplicate edge.edge_uuid"},
      {"short edge uuid",
       [&] {
         auto e = make_edge(U(0x22), A, Bn, kRelatesTo, "", "");
         e.set_edge_uuid("e");
         put_message(Cf::g_edge, keys::edge_key(kShard, U(0x22)), e);
       },
       "stored record has an invalid edge.edge_uuid"},
      {"short src",
       [&] {
         auto e = make_edge(U(0x22), A, Bn, kRelatesTo, "", "");
         e.set_src("s");
         put_edge(e);
       },
       "stored record has an invalid edge.src"},
      {"short dst",
       [&] {
         auto e = make_edge(U(0x22), A, Bn, kRelatesTo, "", "");
         e.set_dst("d");
         put_edge(e);
       },
       "stored record has an invalid edge.dst"},
      {"unknown edge type", [&] { put_edge(make_edge(U(0x23), A, Bn, 4242, "", "")); },
       "stored record references unknown schema edge type id 4242"},
  };
  for (const auto& c : cases) {
    c.damage();
    auto r = run(select({1, 5}));
    EXPECT_EQ(r ? "ok" : r.error().display(), c.want) << c.what;
    // Undo: rebuild the shard's rows from scratch.
    auto txn = store().begin();
    for (Cf cf : {Cf::g_node, Cf::g_edge}) {
      auto it = txn.new_iterator(store().cf(cf));
      for (it.seek_to_first(); it.valid(); it.next())
        ASSERT_TRUE(txn.del(store().cf(cf), it.key()));
    }
    ASSERT_TRUE(txn.commit());
    world();
  }
  // A row that does not decode, in any scope.
  put(Cf::g_node, keys::node_key(kShard, U(0x30)), "\xff\xff");
  auto r = run(select({1}), {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), PackExportError::Kind::InvalidProtobuf);
  EXPECT_TRUE(r.error().display().starts_with("invalid stored protobuf: ")) << r.error().display();
}

TEST_F(PackExportTest, StorageFailuresFailTheExport) {
  world();
  damage_family(Cf::g_edge);
  auto r = run(select({1}));
  ASSERT_FALSE(r) << "a failed edge scan must not read as a shorter export";
  EXPECT_EQ(r.error().kind(), PackExportError::Kind::GraphFailure);
  EXPECT_EQ(r.error().display(), "malformed data: pack edge scan");
  damage_family(Cf::g_node);
  r = run(select({1}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "malformed data: pack node scan");
}

TEST(PackTopic, MatchesCaseInsensitively) {
  struct Case {
    const char* topic;
    const char* text;
    bool want;
  };
  const Case cases[] = {
      {"", "anything", true},
      {"  \t", "", true},  // an empty pattern matches even an empty text
      {"acme", "", false},
      {"ACME", "Acme Corp", true},
      {"  corp ", "ACME CORP", true},
      {"acme corp", "acme  corp", false},
      {"aab", "aaab", true},  // the prefix table falls back inside a partial match
      {"abab", "abaabab", true},
      {"abab", "abaab", false},
      {"\u03c2", "\u039f\u0394\u039f\u03a3", true},  // ς against ΟΔΟΣ: the final capital sigma
      {"\u03c3", "\u039f\u0394\u039f\u03a3", false},  // σ does not match it
      {"\u03c3", "\u03a3\u039f", true},               // a leading capital sigma lowers to σ
      {"\u03c2", "\u039f\u03a3.", true},              // case-ignorable and uncased after it
      {"\u0130", "\u0069\u0307", true},               // İ lowers to i + combining dot
      {"stra\u00dfe", "STRASSE", false},              // lower-casing is not case folding
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TopicMatcher(c.topic).matches(c.text), c.want) << c.topic << " in " << c.text;
  }
}

TEST(PackCategory, EdgeTypesMapToCategories) {
  struct Case {
    const char* etype;
    std::unordered_set<int32_t> categories;
    std::unordered_set<std::string> allowed;
    bool want;
  };
  const Case cases[] = {
      {"RELATES_TO", {5}, {}, true},      {"RELATES_TO", {6, 7}, {}, false},
      {"HAS_MEMBER", {6}, {}, true},      {"HAS_MEMBER", {6}, {"RELATES_TO"}, false},
      {"MENTIONS", {7}, {}, true},        {"HAS_EPISODE", {7}, {}, true},
      {"NEXT_EPISODE", {7}, {}, true},    {"NEXT_EPISODE", {5}, {}, false},
      {"CUSTOM", {5}, {}, false},         {"CUSTOM", {5}, {"CUSTOM"}, true},
      {"CUSTOM", {7}, {"CUSTOM"}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(edge_category_selected(c.etype, c.categories, c.allowed), c.want) << c.etype;
  }
}

}  // namespace
}  // namespace kelvarin::graph::pack_export
