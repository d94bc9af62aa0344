/*
 * Drives the export against a real store: a case writes node and edge rows through the fixture,
 * runs one selection and compares the four id lists, or the error text, with what it expects.
 * `run` calls the export and `shape` folds success and failure into one variant, so a single table
 * can mix both. The hand-written cases mostly share the small graph that `world` stores and
 * overwrite single rows of it, while one seeded case checks random shards against a model written
 * out in the test. The last two tests cover topic matching and edge categories alone and need no
 * store.
 */
#include "graph/pack_export.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <set>

#include "common/hex.h"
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

// Cases run with the scope `kAcme` unless they pass another list. Records tagged `kOther` are
// there to be skipped, or to make the export fail when something selected points at them.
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

// Takes at most 16 bytes and leaves the rest zero, so a short input gives a padded uuid instead of
// a failure. The model below relies on it only for ids that the generator wrote at full length.
types::Uuid16 uuid_of(std::string_view bytes) {
  types::Uuid16::Bytes b{};
  std::copy_n(bytes.begin(), std::min<size_t>(16, bytes.size()), b.begin());
  return types::Uuid16(b);
}

// The world most cases start from, all in group "acme":
//   A "Ann" (Entity) -RELATES_TO eAB, cites Ep-> B "Acme Corp" (Entity) -RELATES_TO eBC-> C
//   "Berlin" (Entity); Ep (Episodic) -MENTIONS eEpA-> A; D (Community) -HAS_MEMBER eDA-> A;
//   A -CUSTOM_LINK eAC-> C.
const auto A = U(0xA1), Bn = U(0xB1), C = U(0xC1), D = U(0xD1), Ep = U(0xE1);
// The values ascend in the order of the names in the expected lists. Exported lists are sorted by
// local id, which is the uuid itself when no local id attribute is set, so an expectation such as
// {A, Bn, C} depends on these bytes. Changing one may mean reordering expectations.
const auto eAB = U(0x01, 0xE0), eBC = U(0x02, 0xE0), eEpA = U(0x03, 0xE0), eDA = U(0x04, 0xE0),
           eAC = U(0x05, 0xE0);

// What an export holds: the local ids (uuids here) of its four lists.
struct Shape {
  // The vectors are compared in order, so an equal `Shape` proves the sorting as well as the
  // membership.
  std::vector<types::Uuid16> nodes, edges, citations, evidence;
  friend bool operator==(const Shape&, const Shape&) = default;
};

class PackExportTest : public StoreFixture {
 protected:
  // The base class must set up first, because `store()` is used right after it. The custom names
  // have to be in this shard's schema map before any export runs: an id without an entry fails the
  // whole call, as the cases with id 4242 show.
  void SetUp() override {
    StoreFixture::SetUp();
    auto txn = store().begin();
    ASSERT_TRUE(SchemaRegistry::persist_interned(
        txn, store(), kShard, {{"Procedure", kProcedure}, {"Goal", kGoal}, {"Document", kDocument}},
        {{"CUSTOM_LINK", kCustomLink}}));
    ASSERT_TRUE(txn.commit());
  }

  // The group id stays "acme" even when the tag is `kOther`, so a case that expects such a record
  // to be left out shows that the ACL tag decides and not the group id.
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
  // Builds the row key from the first four bytes of a node key, which hold the shard, and the uuid
  // inside the record. A record with a short uuid would therefore get a short key too; cases that
  // need the key and the stored uuid to differ call `put_message` themselves. Writing the same
  // uuid again replaces the row, which is how cases change a record of `world`.
  void put_node(const v1::NodeRecord& r, uint32_t shard = kShard) {
    put_message(Cf::g_node, keys::node_key(shard, U(0)).substr(0, 4) + r.uuid(), r);
  }
  void put_edge(const v1::EdgeRecord& r, uint32_t shard = kShard) {
    put_message(Cf::g_edge, keys::edge_key(shard, U(0)).substr(0, 4) + r.edge_uuid(), r);
  }

  // Details that later cases lean on: Ann matches the topic "acme" only by her summary, the edge
  // eAB only by its fact, and Berlin not at all. eAB is the one edge with a citation, so Ep
  // appears under citations exactly when eAB is selected. The ten rows written here also enter the
  // scan budget counts.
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

  // Pads or cuts each local id to 16 bytes so that it can be compared with the uuid constants.
  // Tests that care about the exact id bytes read `local_id()` directly.
  static std::vector<types::Uuid16> as_uuids(const auto& list) {
    std::vector<types::Uuid16> out;
    for (const auto& m : list) {
      types::Uuid16::Bytes b{};
      std::copy_n(m.local_id().begin(), std::min<size_t>(16, m.local_id().size()), b.begin());
      out.push_back(types::Uuid16(b));
    }
    return out;
  }
  // An error becomes its display text, so expectations pin the wording and the reported numbers
  // too. Titles, contents and references between records are dropped here; the projection test and
  // the seeded test check those.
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

// The ASSERT macros return from this helper only, so a table loop goes on to its next case after a
// mismatch. The text streamed after an ASSERT is evaluated just when it fails, which is why
// reading the error string out of `got` there is valid: at that point it does hold a string.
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

// `change` is applied to a copy of `base`, so a case can set fields that `select` has no argument
// for, and no case affects the next.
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
  // The closure cases follow the chain A -eAB- Bn -eBC- C. From seed A, depth 0 expands nothing;
  // depth 1 expands A and brings in eAB and Bn; depth 2 also expands Bn and brings in eBC and C. A
  // seed edge starts one step ahead, because both its endpoints count as distance 0: from eAB,
  // depth 1 already reaches C. eAC would be a shortcut from A to C, but its custom type is not
  // listed in these cases, so it is not followed.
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
    // The text in `what` is more than a label here: a case whose name starts with these words runs
    // with an empty scope list. Rewording such a name would silently run it with the normal scope.
    const bool no_scope = std::string_view(c.what).starts_with("no authorized scope");
    expect_outcome(shape(sel, no_scope ? std::vector<AclTag>{} : std::vector<AclTag>{kAcme}),
                   c.want, c.what);
  }
}

// The node and edge scans read only the shard's own rows: a neighbour shard's damaged table
// files fail the export not.
TEST_F(PackExportTest, AnotherShardsDamagedTablesAreNotRead) {
  // The neighbour's rows are written and damaged before `world` stores this shard's own, so the
  // damage cannot hit rows the export needs. The value "x" is not a complete protobuf message
  // either, so reading one of these rows would fail the export even if its table file were intact.
  put(Cf::g_node, keys::node_key(kShard + 1, A), "x");
  put(Cf::g_edge, keys::edge_key(kShard + 1, eAB), "x");
  damage_family(Cf::g_node);
  damage_family(Cf::g_edge);
  world();
  open();  // this shard's rows now lie in table files of their own
  expect_outcome(shape(select({1, 5})), Shape{{A, Bn, C}, {eAB, eBC}, {Ep}, {}},
                 "beside a damaged neighbour");
}

TEST_F(PackExportTest, ExcludedLabelsNeverLeave) {
  world();
  // Entity and Episodic at once: never a seed...
  const auto X = U(0xF1);
  put_node(make_node(X, {kEntity, kEpisodic}, "mixed"));
  // Nothing points at X yet, so its excluded label just keeps it out of the seeds and the export
  // succeeds. The Entity label alone would have qualified it for category 1.
  expect_outcome(shape(select({1})), Shape{{A, Bn, C}, {}, {}, {}}, "not a seed");
  // ... and reached as an endpoint it fails the export.
  put_edge(make_edge(U(0x06, 0xE0), A, X, kRelatesTo, "R", ""));
  // Selecting facts makes the new edge a seed and X its endpoint. Dropping X would leave an edge
  // with a missing end, so the call fails and names X instead of returning a smaller selection.
  expect_outcome(shape(select({1, 5})), leak(X), "endpoint");
}

TEST_F(PackExportTest, NodesWithoutLabelsOrOfOtherKindsAreNoSeeds) {
  put_node(make_node(U(1), {}, "bare"));
  // One excluded label is enough, wherever it stands in the list: this node and the next differ
  // only in label order, and both stay out. A check that stopped at the first known label would
  // let the next one through.
  put_node(make_node(U(2), {kGoal, kEntity}, "goal first"));
  put_node(make_node(U(3), {kEntity, kGoal}, "goal later"));
  put_node(make_node(U(4), {kProcedure}, "how to"));
  put_node(make_node(U(5), {5}, "review"));
  put_node(make_node(U(6), {kDocument}, "doc"));
  // Categories 3 and 4 bring in the procedure and the review. The bare node has no label that
  // could qualify it, and the document carries an excluded one.
  expect_outcome(shape(select({1, 2, 3, 4})), Shape{{U(4), U(5)}, {}, {}, {}}, "seeds");
  // A label id that the schema map lacks is an error and not a reason to skip the node, since its
  // name, and with it the question whether the label is excluded, cannot be settled.
  put_node(make_node(U(7), {4242}, "unknown label"));
  expect_outcome(shape(select({1})),
                 std::string("stored record references unknown schema label id 4242"), "unknown");
}

TEST_F(PackExportTest, CitationsStayInsideTheScope) {
  world();
  const auto Q = U(0x51);
  // Q is stored and readable, but its tag is outside the authorized scope. Once eAB cites it, the
  // selection would reveal its id, so the export fails just as it does for an endpoint outside the
  // scope.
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
  // Both uuids must give the same message. A caller therefore cannot tell from the error whether
  // the id belongs to another group or does not exist.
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
  // The document's label bars it from being a seed or an endpoint, but not from being cited or
  // used as evidence.
  put_node(doc);
  // The episode exports under an installed local id.
  auto ep = make_node(Ep, {kEpisodic}, "episode 1");
  (*ep.mutable_attributes())["kelvapack.local_id"] = str("000000000000000000000000000000ee");
  put_node(ep);
  // eAB as the only seed selects A, Bn and the citation Ep, and the requested evidence adds Doc.
  // Doc is expected in two lists, as a citation and as evidence, while Ep is only a citation. Ep
  // has no licence attribute and still exports, so the licence is demanded of requested evidence
  // and not of each cited episode.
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
  // The edge must name its episode by the exported local id, not by the stored uuid; otherwise the
  // reference would point at no record in the pack.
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
  // A now exports under sixteen 0xff bytes and Bn under fifteen zeros and a one, while C keeps its
  // uuid. Sorting by stored uuid would give A, Bn, C; sorting by local id gives Bn, C, A, which is
  // what the expected list spells out.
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
  // Bn gets its own id back before the edges are given a common one, so the edges are the only
  // clash left. The same care is needed below, where the error has to come from one node and one
  // edge.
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
  // eAB goes back to its uuid while eBC keeps the shared id. Giving that id to Bn next leaves
  // exactly one pair that clashes across the two kinds of record.
  put_edge(ab);
  (*b.mutable_attributes())["kelvapack.local_id"] = str("0102030405060708090a0b0c0d0e0f10");
  put_node(b);
  expect_outcome(shape(select({1, 5})), dup, "node and edge");
}

TEST_F(PackExportTest, DeepValuesFailOnlyWhenProjected) {
  world();
  auto c = make_node(C, {kEntity}, "Berlin");
  v1::PValue deep;
  // Each level counts, the scalar included: the outer list is depth 1, the inner list 2 and the
  // integer 3. With a limit of 2 the value is one level too deep.
  deep.mutable_list_value()->add_items()->mutable_list_value()->add_items()->set_int_value(1);
  (*c.mutable_attributes())["deep"] = deep;  // depth 3
  put_node(c);
  const std::string too_deep =
      "pack export limit exceeded for stored_value_depth: observed 3, limit 2";
  auto with_depth = [](PackSelection s) {
    s.max_value_depth = 2;
    return s;
  };
  // C is scanned here like the other nodes but is not part of the result, so its deep value must
  // not matter. Raising the closure depth to 2 then brings the same node in through Bn.
  PackSelection only_a = with_depth(select({1, 5}));
  only_a.include_uuids = {A};
  expect_outcome(shape(only_a), Shape{{A}, {}, {}, {}}, "not selected");
  only_a.closure_depth = 2;  // reaches C as an endpoint
  expect_outcome(shape(only_a), too_deep, "endpoint");
  expect_outcome(shape(with_depth(select({1}))), too_deep, "seed");
  // The depth is also checked when a filter reads the attribute. The integer 1 does not equal the
  // nested list, so without that check C would merely fail to match and the result would be an
  // empty export instead of an error.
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
  // A stored positive zero against the filter's negative zero: the two differ in their bits but
  // are equal as numbers, so a comparison of encoded values would miss this match.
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
  // An object whose single entry has a key but no value. The error names the entry's key, "k", and
  // not the field path "meta".
  v1::PackValue hollow;
  hollow.mutable_object_value()->add_entries()->set_key("k");

  struct Case {
    const char* what;
    std::vector<v1::PackExportFilter> filters;
    Outcome want;
  };
  // Values within one filter are alternatives, and separate filters must hold together. In the
  // second case both roles are accepted, which leaves A and Bn, and the score 1.5 then leaves Bn.
  // A node without the attribute does not match, so C drops out wherever a filter is valid. A
  // malformed filter fails the call; it does not count as a filter that matches nothing.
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
  // Only eAB has the role the filter asks for, so eBC is no seed although it is on the include
  // list. Bn has the role "company" and still exports, because endpoints of a selected edge are
  // brought in without being filtered. This version of eAB cites nothing, hence the empty citation
  // list.
  auto ab = make_edge(eAB, A, Bn, kRelatesTo, "WORKS_AT", "");
  (*ab.mutable_attributes())["role"] = str("engineer");
  put_edge(ab);
  expect_outcome(shape(sel), Shape{{A, Bn}, {eAB}, {}, {}}, "edge filter");
}

TEST_F(PackExportTest, ScanBudgetsCountEveryRowOfTheShard) {
  world();                                                         // 5 nodes and 5 edges
  put_node(make_node(U(0x10), {kEntity}, "other group", kOther));  // skipped, still counted
  // Neither this row in the next shard nor the one below in another column family belongs to the
  // node and edge scans, so neither is counted. That leaves 5 + 5 + 1 = 11 rows.
  put_node(make_node(U(0x11), {kEntity}, "other shard"), kShard + 1);
  put(Cf::ord_tree, keys::ord_tree_key(kShard, A, Bn), std::string(4, '\0'));
  PackSelection sel = select({1, 5});
  sel.max_scan_rows = 11;
  expect_outcome(shape(sel), Shape{{A, Bn, C}, {eAB, eBC}, {Ep}, {}}, "exactly at the limit");
  // The edge belongs to another group and would never be exported, yet it is the twelfth row read.
  // The budget limits the work done, so a row is counted whether or not the caller may see it.
  put_edge(make_edge(U(0x07, 0xE0), A, C, kRelatesTo, "", "", kOther));
  expect_outcome(shape(sel),
                 std::string("pack export limit exceeded for scan_rows: observed 12, limit 11"),
                 "one row more");

  // Bytes: key plus value of every row read so far.
  PackSelection bytes = select({1});
  // The first row of the shard is the other group's node, whose uuid sorts first.
  auto stored = store().begin().get(store().cf(Cf::g_node), keys::node_key(kShard, U(0x10)));
  ASSERT_TRUE(stored);
  // A node key is 20 bytes: four for the shard and sixteen for the uuid. With the limit one byte
  // below the size of this row, the export must stop at the very first row, so the observed figure
  // is exactly that row and not a running total.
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
  // Adds up the canonical encoded sizes of the exported records, the measure the byte budget uses.
  // The evidence list is empty in this selection and needs no term.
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
  // One byte less must trip on the last record charged. Before it the sum is at most `total` - 1,
  // which is still within the limit, so the error reports the full total whatever order the
  // records are charged in.
  sel.max_output_bytes = total - 1;
  expect_outcome(shape(sel),
                 "pack export limit exceeded for output_bytes: observed " + std::to_string(total) +
                     ", limit " + std::to_string(total - 1),
                 "bytes");

  // After the first charge the byte count stands at the largest 64-bit value, and adding 1 would
  // wrap it to 0 and pass the limit check. The charge has to fail instead and report the count
  // held at the maximum.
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
         // Nine bytes, so the length is right and only the leading byte is unknown; the next case
         // has a wrong length instead. A tag that cannot be read fails the export: skipping the
         // row as unauthorized would hide the damage.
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
         // Written under the full key by hand, because `put_node` would build the key from the
         // shortened uuid. Only the record's own field is damaged, not the key.
         put_message(Cf::g_node, keys::node_key(kShard, U(0x20)), n);
       },
       "stored record has an invalid node.uuid"},
      {"one node under two keys",
       [&] { put_message(Cf::g_node, keys::node_key(kShard, U(0x21)), make_node(A, {1}, "a")); },
       "stored record has an invalid duplicate node.uuid"},
      {"one edge under two keys",
       [&] {
         // The key is new but the record inside carries the uuid of eAB, which `world` has already
         // stored under its own key. Candidates are keyed by the uuid in the record, so the second
         // row must be refused and not replace the first.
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
    // Empties both families before `world` writes its rows again, so the next case sees its own
    // damage alone. Without this the first bad row would stay and give its error in the later
    // cases.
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
  // The scope list is empty, so no record could be exported, and the call still fails. The tag
  // that would rule the row out is inside the message that does not decode.
  auto r = run(select({1}), {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), PackExportError::Kind::InvalidProtobuf);
  EXPECT_TRUE(r.error().display().starts_with("invalid stored protobuf: ")) << r.error().display();
}

TEST_F(PackExportTest, StorageFailuresFailTheExport) {
  world();
  damage_family(Cf::g_edge);
  // Category 1 asks for no edges, but the edge table is still scanned, so its damage has to
  // surface here.
  auto r = run(select({1}));
  ASSERT_FALSE(r) << "a failed edge scan must not read as a shorter export";
  EXPECT_EQ(r.error().kind(), PackExportError::Kind::GraphFailure);
  EXPECT_EQ(r.error().display(), "malformed data: pack edge scan");
  // Now both families are damaged and the error names the node scan, which shows that it runs
  // before the edge scan. The edge family has to be damaged first for its own error to be seen at
  // all.
  damage_family(Cf::g_node);
  r = run(select({1}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "malformed data: pack node scan");
}

// A seeded generator of small shards (two groups, dangling endpoints, episodes inside and outside
// the scope, carried-over local ids, rows of a neighbouring shard) against a selection computed
// from the stored records by a fixpoint over distances rather than a queue.
TEST_F(PackExportTest, MatchesABruteForceSelectionOnSeededShards) {
  struct Label {
    const char* name;
    uint32_t id;
  };
  const Label labels[] = {{"Entity", kEntity}, {"Episodic", kEpisodic},   {"Community", kCommunity},
                          {"Saga", 4},         {"Review", 5},             {"Procedure", kProcedure},
                          {"Goal", kGoal},     {"Document", kDocument}};
  struct Etype {
    const char* name;
    uint32_t id;
  };
  const Etype etypes[] = {{"RELATES_TO", kRelatesTo}, {"MENTIONS", kMentions},
                          {"HAS_MEMBER", kHasMember}, {"HAS_EPISODE", 4},
                          {"NEXT_EPISODE", 5},        {"CUSTOM_LINK", kCustomLink}};
  const char* const words[] = {"Berlin", "BERLIN office", "acme", "Acme Corp", "", "ship"};
  // The empty topic is listed twice so that two draws in five match everything. Otherwise most
  // selections would be cut down to very few seeds.
  const char* const topics[] = {"", "", "berlin", "  ACME ", "nothing"};

  for (uint32_t seed = 0; seed < 600; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    // The generator starts afresh for each seed, so the seed number in the trace is enough to
    // repeat a failing shard with the same build.
    std::mt19937 rng(seed);
    auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
    auto chance = [&](unsigned percent) { return rng() % 100 < percent; };
    auto random_uuid = [&] {
      types::Uuid16::Bytes b;
      for (auto& x : b) x = static_cast<uint8_t>(rng());
      return types::Uuid16(b);
    };
    // Steps of two leave an odd shard number free beside each shard for its look-alike rows: seed
    // 3 uses 106 and 107, seed 4 uses 108 and 109. The store is shared by all the seeds, so
    // overlapping numbers would mix their records.
    const uint32_t shard = 100 + 2 * seed;
    {
      auto txn = store().begin();
      ASSERT_TRUE(SchemaRegistry::persist_interned(
          txn, store(), shard,
          {{"Procedure", kProcedure}, {"Goal", kGoal}, {"Document", kDocument}},
          {{"CUSTOM_LINK", kCustomLink}}));
      ASSERT_TRUE(txn.commit());
    }
    auto label_name = [&](uint32_t id) -> std::string {
      for (const auto& l : labels) {
        if (l.id == id) return l.name;
      }
      return "?";
    };
    auto etype_name = [&](uint32_t id) -> std::string {
      for (const auto& e : etypes) {
        if (e.id == id) return e.name;
      }
      return "?";
    };

    // The stored shard.
    std::map<types::Uuid16, v1::NodeRecord> stored_nodes;
    std::map<types::Uuid16, v1::EdgeRecord> stored_edges;
    std::vector<types::Uuid16> node_ids;
    const size_t n_nodes = 3 + pick(8);
    for (size_t i = 0; i < n_nodes; ++i) {
      const types::Uuid16 u = random_uuid();
      std::vector<uint32_t> ls;
      // The first label is an Entity about 71 times in 100 (0.95 × 0.75), otherwise one of
      // Community, Saga, Review and Procedure, or none. Excluded labels can come only from the
      // second draw, which keeps them rare; if they were common, nearly each seed would end in a
      // leak and the success path would hardly be tested.
      if (chance(95)) ls.push_back(chance(75) ? kEntity : labels[2 + pick(4)].id);
      if (chance(10)) ls.push_back(labels[pick(std::size(labels))].id);
      auto r = make_node(u, ls, words[pick(std::size(words))], chance(96) ? kAcme : kOther);
      r.set_summary(words[pick(std::size(words))]);
      if (chance(25)) {
        (*r.mutable_attributes())["kelvapack.local_id"] = str(common::to_hex(B(random_uuid())));
      }
      // One node in five lacks the licence, so that choosing it as evidence exercises the licence
      // error.
      if (chance(80)) (*r.mutable_attributes())["citation.spdx_license"] = str("MIT");
      (*r.mutable_attributes())["evidence.content"] = str("source text");
      (*r.mutable_attributes())["note"] = str(words[pick(std::size(words))]);
      stored_nodes.emplace(u, r);
      node_ids.push_back(u);
    }
    const types::Uuid16 dangling = random_uuid();
    // Now and then returns a uuid that has no row at all. As an endpoint, a citation or evidence
    // it must make the export fail, provided the record that uses it is selected.
    auto any_node = [&] { return chance(2) ? dangling : node_ids[pick(node_ids.size())]; };
    const size_t n_edges = 2 + pick(14);
    for (size_t i = 0; i < n_edges; ++i) {
      const types::Uuid16 e = random_uuid();
      const auto& t = etypes[pick(std::size(etypes))];
      auto r = make_edge(e, any_node(), any_node(), t.id, words[pick(std::size(words))],
                         words[pick(std::size(words))], chance(92) ? kAcme : kOther);
      for (size_t k = chance(20) ? 1 + pick(2) : 0; k > 0; --k) r.add_episodes(B(any_node()));
      if (chance(20)) {
        (*r.mutable_attributes())["kelvapack.local_id"] = str(common::to_hex(B(random_uuid())));
      }
      // An expiry time does not keep an edge out of the export. The model ignores the field when
      // it selects, and the final checks require it to be carried over.
      if (chance(20)) r.set_t_expired_us(5);
      stored_edges.emplace(e, r);
    }
    for (const auto& [u, r] : stored_nodes) {
      put_node(r, shard);
      put_node(r, shard + 1);  // the neighbouring shard holds look-alikes that never leave it
    }
    for (const auto& [e, r] : stored_edges) {
      put_edge(r, shard);
      put_edge(r, shard + 1);
    }
    // Deleted records are gone from the rows the export reads.
    if (!node_ids.empty() && chance(30)) {
      const types::Uuid16 gone = node_ids[pick(node_ids.size())];
      // The row goes from this shard but stays in the neighbour, so reading the wrong shard would
      // find it again. The uuid also stays in `node_ids`: edges may still point at it, and the
      // request below may include it or ask for it as evidence.
      del(Cf::g_node, keys::node_key(shard, gone));
      stored_nodes.erase(gone);
    }

    // The request.
    PackSelection sel;
    // Entities and facts are asked for more often than the other categories, since they give the
    // largest selections. If no category is drawn, category 1 is used so that the request is not
    // empty.
    for (int32_t c = 1; c <= 7; ++c) {
      if (chance(c == 1 || c == 5 ? 75 : 30)) sel.content_categories.push_back(c);
    }
    if (sel.content_categories.empty()) sel.content_categories.push_back(1);
    if (chance(30)) {
      for (size_t k = 1 + pick(2); k > 0; --k) {
        sel.allowed_edge_types.push_back(etypes[pick(std::size(etypes))].name);
      }
    }
    if (chance(30)) {
      for (size_t k = 1 + pick(3); k > 0; --k) {
        sel.include_uuids.push_back(chance(50) || stored_edges.empty()
                                        ? node_ids[pick(node_ids.size())]
                                        : std::next(stored_edges.begin(),
                                                    static_cast<long>(pick(stored_edges.size())))
                                              ->first);
      }
    }
    if (chance(20)) sel.evidence_ids.push_back(any_node());
    sel.topic_query = topics[pick(std::size(topics))];
    // Gives 0 to 3, below the default closure limit of 8, so that limit error cannot occur here
    // and the model does not have to predict it.
    sel.closure_depth = static_cast<uint32_t>(pick(4));
    std::vector<AclTag> scopes = {kAcme};
    if (chance(15)) scopes.push_back(kOther);

    // The model.
    const std::set<AclTag> allowed_scopes(scopes.begin(), scopes.end());
    // Compares the stored tag bytes with the encoded scopes and never decodes a tag, so the model
    // does not depend on the tag parser that the export uses.
    auto authorized = [&](const std::string& t) {
      for (const AclTag& s : allowed_scopes) {
        if (tag(s) == t) return true;
      }
      return false;
    };
    // These maps hold pointers into `stored_nodes` and `stored_edges`. They stay valid because the
    // one erase has already happened and neither map is changed from here on.
    std::map<types::Uuid16, const v1::NodeRecord*> cand_nodes;
    std::map<types::Uuid16, const v1::EdgeRecord*> cand_edges;
    for (const auto& [u, r] : stored_nodes) {
      if (authorized(r.acl_tag())) cand_nodes.emplace(u, &r);
    }
    for (const auto& [e, r] : stored_edges) {
      if (authorized(r.acl_tag())) cand_edges.emplace(e, &r);
    }
    auto has = [](const auto& list, const auto& x) {
      return std::find(list.begin(), list.end(), x) != list.end();
    };
    const std::set<std::string> excluded = {"Goal",     "Plan",     "Alias",    "Session",
                                            "RiskNote", "Document", "Episodic", "Conflict"};
    const std::map<std::string, int32_t> node_category = {
        {"Entity", 1}, {"Community", 2}, {"Procedure", 3}, {"Review", 4}};
    // A node may be an endpoint if it is in scope, has no excluded label and has at least one
    // refined one. Entity with Document fails, Saga alone fails because it is neither excluded nor
    // refined, and Saga with Entity passes.
    auto refined = [&](const types::Uuid16& u) {
      auto it = cand_nodes.find(u);
      if (it == cand_nodes.end()) return false;
      bool any = false;
      for (uint32_t l : it->second->labels()) {
        if (excluded.contains(label_name(l))) return false;
        any = any || node_category.contains(label_name(l));
      }
      return any;
    };
    // A type outside the built-in ones counts as a fact, category 5, but only when the request
    // lists it by name. A list that is not empty restricts the built-in types too, so RELATES_TO
    // with the list {CUSTOM_LINK} is not selected even when category 5 is.
    auto selected_type = [&](const std::string& name) {
      int32_t c = name == "RELATES_TO"   ? 5
                  : name == "HAS_MEMBER" ? 6
                  : name == "MENTIONS" || name == "HAS_EPISODE" || name == "NEXT_EPISODE"
                      ? 7
                      : (has(sel.allowed_edge_types, name) ? 5 : 0);
      return c != 0 && has(sel.content_categories, c) &&
             (sel.allowed_edge_types.empty() || has(sel.allowed_edge_types, name));
    };
    // The model uses the real matcher, so a fault in the matching itself would not show up here.
    // `PackTopic` below covers that with fixed texts; this test checks which fields are searched
    // and what follows from a match.
    const TopicMatcher topic(sel.topic_query);
    std::set<types::Uuid16> model_nodes, model_edges;
    for (const auto& [u, r] : cand_nodes) {
      if (!sel.include_uuids.empty() && !has(sel.include_uuids, u)) continue;
      bool ex = false, qualifies = false;
      for (uint32_t l : r->labels()) {
        ex = ex || excluded.contains(label_name(l));
        auto c = node_category.find(label_name(l));
        qualifies = qualifies || (c != node_category.end() && has(sel.content_categories, c->second));
      }
      if (ex || !qualifies) continue;
      if (topic.matches(r->name()) || topic.matches(r->summary())) model_nodes.insert(u);
    }
    for (const auto& [e, r] : cand_edges) {
      if (!sel.include_uuids.empty() && !has(sel.include_uuids, e)) continue;
      if (!selected_type(etype_name(r->etype()))) continue;
      if (topic.matches(r->name()) || topic.matches(r->fact())) model_edges.insert(e);
    }
    // Distances from the seeds (and the seed edges' endpoints) over edges of selected types; a
    // node closer than closure_depth brings in every selected edge at it.
    std::map<types::Uuid16, uint32_t> dist;
    for (const auto& u : model_nodes) dist[u] = 0;
    // Endpoints of a seed edge start at distance 0 even when they are not seeds themselves, so the
    // include list, topic and categories do not hold them back.
    for (const auto& e : model_edges) {
      dist[uuid_of(cand_edges.at(e)->src())] = 0;
      dist[uuid_of(cand_edges.at(e)->dst())] = 0;
    }
    // Repeats until no distance gets smaller. A node first reached by a longer path may later be
    // lowered, which can let it expand after all, hence another full pass. With depth 2 and the
    // chain A, Bn, C the distances become 0, 1 and 2, and C is not expanded. An edge is added even
    // if both its ends are known already. The loop ends because distances only ever go down.
    for (bool changed = true; changed;) {
      changed = false;
      for (const auto& [e, r] : cand_edges) {
        if (!selected_type(etype_name(r->etype()))) continue;
        const auto s = uuid_of(r->src()), d = uuid_of(r->dst());
        for (auto [from, to] : {std::pair{s, d}, std::pair{d, s}}) {
          auto f = dist.find(from);
          if (f == dist.end() || f->second >= sel.closure_depth) continue;
          model_edges.insert(e);
          auto t = dist.find(to);
          if (t == dist.end() || t->second > f->second + 1) {
            dist[to] = f->second + 1;
            changed = true;
          }
        }
      }
    }
    for (const auto& [u, d] : dist) model_nodes.insert(u);
    std::set<types::Uuid16> model_cited;
    bool leak = false;
    for (const auto& u : model_nodes) leak = leak || !refined(u);
    for (const auto& e : model_edges) {
      // A cited episode needs only to be a candidate in scope. Its labels are not looked at,
      // unlike those of an endpoint.
      for (const auto& ep : cand_edges.at(e)->episodes()) {
        leak = leak || !cand_nodes.contains(uuid_of(ep));
        model_cited.insert(uuid_of(ep));
      }
    }
    bool evidence_outside = false, unlicensed = false;
    for (const auto& ev : sel.evidence_ids) {
      model_cited.insert(ev);
      auto it = cand_nodes.find(ev);
      if (it == cand_nodes.end()) {
        evidence_outside = true;
      } else {
        unlicensed = unlicensed || !it->second->attributes().contains("citation.spdx_license");
      }
    }

    auto got = export_logical_scope(store(), shard, scopes, sel);
    if (leak || evidence_outside || unlicensed) {
      ASSERT_FALSE(got) << "exported despite a leak, outside evidence or an unlicensed one";
      // The order matters when several problems meet in one request: the export stops at its first
      // error, and a leak comes before outside evidence, which comes before a missing licence.
      const auto want = leak               ? PackExportError::Kind::ScopeLeak
                        : evidence_outside ? PackExportError::Kind::EvidenceNotAuthorized
                                           : PackExportError::Kind::EvidenceWithoutLicense;
      EXPECT_EQ(got.error().kind(), want) << got.error().display();
      continue;
    }
    ASSERT_TRUE(got) << got.error().display();

    // Each record once, under its local id, in local-id order; edges wired through local ids.
    auto id_of_node = [&](const types::Uuid16& u) {
      // Reads the local id with the library's own helper, so this test takes the rule for deriving
      // ids as given and checks where the ids are used. The tests with installed ids above pin the
      // rule itself.
      auto lid = local_id(cand_nodes.at(u)->uuid(), cand_nodes.at(u)->attributes());
      return *lid;
    };
    auto sorted_ids = [](std::vector<std::string> ids) {
      std::sort(ids.begin(), ids.end());
      return ids;
    };
    std::vector<std::string> want_nodes, want_edges, want_citations, want_evidence;
    for (const auto& u : model_nodes) want_nodes.push_back(id_of_node(u));
    std::map<std::string, const v1::EdgeRecord*> edge_by_id;
    for (const auto& e : model_edges) {
      const auto* r = cand_edges.at(e);
      want_edges.push_back(*local_id(r->edge_uuid(), r->attributes()));
      edge_by_id[want_edges.back()] = r;
    }
    // `model_cited` is a set, so a node cited by several edges, or both cited and requested as
    // evidence, is expected once in the citation list.
    for (const auto& c : model_cited) want_citations.push_back(id_of_node(c));
    for (const auto& c : model_cited) {
      if (has(sel.evidence_ids, c)) want_evidence.push_back(id_of_node(c));
    }
    auto ids_of = [](const auto& list) {
      std::vector<std::string> out;
      for (const auto& m : list) out.push_back(m.local_id());
      return out;
    };
    EXPECT_EQ(ids_of(got->nodes), sorted_ids(want_nodes));
    EXPECT_EQ(ids_of(got->edges), sorted_ids(want_edges));
    EXPECT_EQ(ids_of(got->citations), sorted_ids(want_citations));
    EXPECT_EQ(ids_of(got->evidence), sorted_ids(want_evidence));
    for (const auto& pe : got->edges) {
      // Looks up the stored edge by its exported id. The id lists were compared just above without
      // stopping the test, so an edge the model does not know makes `at` throw here.
      const v1::EdgeRecord* r = edge_by_id.at(pe.local_id());
      EXPECT_EQ(pe.source_local_id(), id_of_node(uuid_of(r->src())));
      EXPECT_EQ(pe.target_local_id(), id_of_node(uuid_of(r->dst())));
      // Citations on an edge mirror the stored episode list in order and with repeats: an edge
      // that cites one episode twice keeps two equal ids, although the citation list holds that
      // episode once.
      ASSERT_EQ(pe.citation_ids_size(), r->episodes_size());
      for (int i = 0; i < r->episodes_size(); ++i) {
        EXPECT_EQ(pe.citation_ids(i), id_of_node(uuid_of(r->episodes(i))));
      }
      EXPECT_EQ(pe.has_expired_at_us(), r->has_t_expired_us());
    }
    // The same state and request give the same bytes.
    auto again = export_logical_scope(store(), shard, scopes, sel);
    ASSERT_TRUE(again);
    auto bytes = [](const LogicalExport& x) {
      // Encodes the records in list order, so a difference in order, and not just in content,
      // breaks the equality.
      std::string out;
      for (const auto& m : x.nodes) out += proto::encode_canonical(m);
      for (const auto& m : x.edges) out += proto::encode_canonical(m);
      for (const auto& m : x.citations) out += proto::encode_canonical(m);
      for (const auto& m : x.evidence) out += proto::encode_canonical(m);
      return out;
    };
    EXPECT_EQ(bytes(*again), bytes(*got));
  }
}

TEST(PackTopic, MatchesCaseInsensitively) {
  struct Case {
    const char* topic;
    const char* text;
    bool want;
  };
  // For "aab" in "aaab", the third a does not fit b after two matched characters; the table falls
  // back to length 1, the same a extends it to 2 and the b completes it. Restarting from zero
  // there would miss the match. Blanks are trimmed at the ends of the topic only, so the double
  // space inside the text stays and does not match a single one. Lower-casing can also lengthen a
  // text, so positions are counted in the mapped form.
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
  // Two conditions must hold together: the category of the type is requested, and the allowed list
  // is empty or names the type. HAS_MEMBER with its category fails once the list names only
  // RELATES_TO. CUSTOM has no category until it is listed and then counts as 5, so listing it
  // while asking for 7 selects nothing.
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
