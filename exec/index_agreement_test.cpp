// Every structure derived from the records must be the one the records alone give, whatever
// sequence of write scripts produced them. Random scripts (creates and replacements, merges,
// property and label changes, nulls and emptied fields, deletes, vector settings, batches of rows,
// chunked subqueries, failing scripts, many updates of one record) run on an engine over a real
// store, closed and reopened now and then. After each script a second engine over a fresh directory
// is loaded with the first one's final records and vectors in one batch; then:
//
// - the derived column families (label index, range index, adjacency both ways, edge incidence,
//   postings and their statistics) hold the same rows in both stores;
// - a label scan returns what a scan of all nodes filtered by label returns, and a range seek what
//   the label scan filtered by the same equality returns;
// - full-text searches return the same documents with bit-identical scores on both engines, and
//   the corpus statistics (document counts, total lengths, document frequencies) agree;
// - the vector index finds every stored vector as its own nearest and never returns an element
//   whose vector is gone.
#include "exec/testutil/index_agreement.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "kelvarin/v1/effects.pb.h"
#include "kelvarin/v1/records.pb.h"
#include "storage/keys.h"
#include "types/acl_tag.h"

namespace kelvarin::exec {
namespace {

using namespace testing::agreement;
using testing::US;

class IndexAgreement : public IndexAgreementFixture {
 protected:
  void SetUp() override { reopen(); }
};

TEST_F(IndexAgreement, RandomScriptsLeaveIndexesTheirRecordsGive) {
  for (uint32_t seed = 1; seed <= 6; ++seed) {
    Gen g(seed);
    for (int i = 0; i < 40; ++i) {
      const Script s = random_script(g);
      const std::string where = fmt::format("seed {} script {}\nscript: {}\nparams: {}", seed, i,
                                            s.text, Value(s.params).display());
      // A script may fail (a refused delete, a null where a time must be, the uuid-less create
      // at its end): whatever it leaves must agree with itself all the same.
      (void)run(s.text, s.params);
      if (g.chance(15)) reopen();
      check(where);
      if (HasFailure()) return;
    }
    fresh();
  }
}

}  // namespace
}  // namespace kelvarin::exec

namespace kelvarin::exec {
namespace {

std::string raw(int i, uint8_t first) {
  const types::Uuid16 u = testing::U(static_cast<uint8_t>(i), first);
  return {reinterpret_cast<const char*>(u.bytes().data()), u.bytes().size()};
}
std::string tag(const std::string& group) {
  const auto b = types::AclTag::group_for(group).to_bytes();
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

v1::NodeRecord node_rec(int i, std::vector<uint32_t> labels, std::string name, std::string group,
                        int64_t created) {
  v1::NodeRecord n;
  n.set_uuid(raw(i, 0xA0));
  for (uint32_t l : labels) n.add_labels(l);
  n.set_name(std::move(name));
  n.set_group_id(group);
  n.set_acl_tag(tag(group));
  n.set_created_at_us(created);
  return n;
}

v1::EdgeRecord edge_rec(int i, uint32_t etype, int src, int dst, std::string fact) {
  v1::EdgeRecord e;
  e.set_edge_uuid(raw(i, 0xE0));
  e.set_etype(etype);
  e.set_src(raw(src, 0xA0));
  e.set_dst(raw(dst, 0xA0));
  e.set_fact(std::move(fact));
  e.set_acl_tag(tag(""));
  e.set_t_created_us(3);
  return e;
}

v1::Effect put(v1::NodeRecord n) {
  v1::Effect e;
  *e.mutable_put_node() = std::move(n);
  return e;
}
v1::Effect put(v1::EdgeRecord r) {
  v1::Effect e;
  *e.mutable_put_edge() = std::move(r);
  return e;
}
v1::Effect del_node(int i, bool detach) {
  v1::Effect e;
  e.mutable_delete_node()->set_uuid(raw(i, 0xA0));
  e.mutable_delete_node()->set_detach(detach);
  return e;
}
v1::Effect del_edge(int i) {
  v1::Effect e;
  e.mutable_delete_edge()->set_edge_uuid(raw(i, 0xE0));
  return e;
}
v1::Effect vec(int i, float x, float y) {
  v1::Effect e;
  e.mutable_set_vector()->set_vkind(0);
  e.mutable_set_vector()->set_uuid(raw(i, 0xA0));
  e.mutable_set_vector()->add_values(x);
  e.mutable_set_vector()->add_values(y);
  e.mutable_set_vector()->add_values(0.5f);
  return e;
}

v1::Effect wipe(const std::string& group) {
  v1::Effect e;
  e.mutable_wipe_group()->set_group_id(group);
  return e;
}
v1::Effect wipe_data(v1::WipeCategory category, const std::string& group) {
  v1::Effect e;
  e.mutable_wipe_data()->set_category(category);
  e.mutable_wipe_data()->set_group_id(group);
  return e;
}

// Batches built directly: one that touches the same records several times (each later effect
// must see what the earlier ones of the batch left, in the indexes as in the records), wipes of a
// group or of one category, entity merges, and a node and an edge under one uuid.
TEST_F(IndexAgreement, BatchesThatRewriteWipeOrMergeRecords) {
  constexpr uint32_t kEntity = 1, kEpisodic = 2, kSaga = 4, kRelatesTo = 1, kMentions = 2;
  struct Case {
    const char* what;
    std::vector<v1::Effect> before;
    std::vector<v1::Effect> batch;
    // A script run after the batch.
    std::string then = "";
  };
  const auto merge = [](int winner, std::vector<int> losers) {
    v1::Effect e;
    e.mutable_merge_entities()->set_group_id("g1");
    e.mutable_merge_entities()->set_winner_uuid(raw(winner, 0xA0));
    for (int l : losers) e.mutable_merge_entities()->add_loser_uuids(raw(l, 0xA0));
    return e;
  };
  const std::vector<v1::Effect> merging = {put(node_rec(1, {kEntity}, "cat", "g1", 1)),
                                           put(node_rec(2, {kEntity}, "dog zebra", "g1", 2)),
                                           put(node_rec(3, {kEntity}, "ada", "g1", 3)),
                                           [] {
                                             auto e =
                                                 edge_rec(1, kRelatesTo, 2, 3, "dog knows ada");
                                             e.set_name("knows");
                                             e.set_group_id("g1");
                                             e.set_acl_tag(tag("g1"));
                                             return put(e);
                                           }(),
                                           put(edge_rec(2, kMentions, 3, 2, "")),
                                           vec(1, 1, 0),
                                           vec(2, 0, 1)};
  const std::vector<Case> cases = {
      {"renamed twice",
       {put(node_rec(1, {kEntity}, "cat", "g1", 5))},
       {put(node_rec(1, {kEntity}, "dog dog", "g1", 6)),
        put(node_rec(1, {kEntity}, "zebra", "g2", 7))}},
      {"made and renamed",
       {},
       {put(node_rec(1, {kEntity}, "cat", "", 5)), put(node_rec(1, {kEntity}, "cat dog", "", 5))}},
      {"made and deleted",
       {},
       {put(node_rec(1, {kEntity}, "cat", "g1", 5)), vec(1, 1, 0), del_node(1, false)}},
      {"deleted and made again",
       {put(node_rec(1, {kEntity}, "cat", "g1", 5)), vec(1, 1, 0)},
       {del_node(1, true), put(node_rec(1, {kSaga}, "dog", "g2", 9)), vec(1, 0, 1)}},
      {"label moved twice",
       {put(node_rec(1, {kEntity}, "cat", "", 5))},
       {put(node_rec(1, {kEpisodic}, "cat", "", 5)),
        put(node_rec(1, {kEntity, kSaga}, "cat dog", "", 5))}},
      {"edge moved and retyped",
       {put(node_rec(1, {kEntity}, "a", "", 1)), put(node_rec(2, {kEntity}, "b", "", 1)),
        put(node_rec(3, {kEntity}, "c", "", 1)), put(edge_rec(1, kRelatesTo, 1, 2, "cat"))},
       {put(edge_rec(1, kMentions, 2, 3, "dog")), put(edge_rec(1, kRelatesTo, 3, 1, "zebra"))}},
      {"edge made and deleted with its endpoint",
       {put(node_rec(1, {kEntity}, "a", "", 1)), put(node_rec(2, {kEntity}, "b", "", 1))},
       {put(edge_rec(1, kRelatesTo, 1, 2, "cat")), put(edge_rec(1, kRelatesTo, 1, 2, "cat dog")),
        del_node(2, true)}},
      {"edge deleted and made again",
       {put(node_rec(1, {kEntity}, "a", "", 1)), put(node_rec(2, {kEntity}, "b", "", 1)),
        put(edge_rec(1, kRelatesTo, 1, 2, "cat"))},
       {del_edge(1), put(edge_rec(1, kRelatesTo, 2, 1, "dog"))}},
      {"one group wiped",
       {put(node_rec(1, {kEntity}, "cat dog", "g1", 1)),
        put(node_rec(2, {kEntity}, "cat", "g2", 2)), put(node_rec(3, {kEpisodic}, "dog", "g1", 3)),
        put(edge_rec(1, kRelatesTo, 1, 2, "cat")), put(edge_rec(2, kRelatesTo, 2, 2, "zebra")),
        vec(1, 1, 0), vec(2, 0, 1)},
       {wipe("g1")}},
      {"every group wiped, then one node made",
       {put(node_rec(1, {kEntity}, "cat dog", "g1", 1)), put(node_rec(2, {kEntity}, "cat", "", 2)),
        put(edge_rec(1, kRelatesTo, 1, 2, "cat")), vec(1, 1, 0)},
       {wipe(""), put(node_rec(2, {kEntity}, "dog", "g2", 2)), vec(2, 0, 1)}},
      {"made, then its group wiped",
       {put(node_rec(2, {kEntity}, "cat", "g2", 2))},
       {put(node_rec(1, {kEntity}, "cat dog", "g1", 1)), vec(1, 1, 0), wipe("g1")}},
      {"one group's graph wiped",
       {put(node_rec(1, {kSaga}, "cat", "g1", 1)), put(node_rec(2, {kEntity}, "cat", "g2", 2)),
        put(edge_rec(1, kMentions, 1, 2, "cat"))},
       {wipe_data(v1::WIPE_CATEGORY_GRAPH, "g1")}},
      {"one group's vectors wiped",
       {put(node_rec(1, {kEntity}, "cat", "g1", 1)), put(node_rec(2, {kEntity}, "cat", "g2", 2)),
        vec(1, 1, 0), vec(2, 0, 1)},
       {wipe_data(v1::WIPE_CATEGORY_VECTORS, "g1")}},
      {"an edge and a node of one uuid",
       {put(node_rec(1, {kEntity}, "a", "", 1)), put(node_rec(2, {kEntity}, "b", "", 1)),
        [] {
          auto e = edge_rec(7, kRelatesTo, 1, 2, "cat zebra");
          e.set_edge_uuid(raw(7, 0xA0));
          return put(e);
        }()},
       {put(node_rec(7, {kEntity}, "cat", "g1", 1)), [] {
          auto e = edge_rec(7, kRelatesTo, 1, 2, "cat dog");
          e.set_edge_uuid(raw(7, 0xA0));
          e.set_group_id("g2");
          e.set_acl_tag(tag("g2"));
          return put(e);
        }()}},
      {"entities merged", merging, {merge(1, {2})}},
      {"entities merged, then the one merged away renamed",
       merging,
       {merge(1, {2, 3})},
       "MATCH (n {uuid: '" + US(2, 0xA0) + "'}) SET n.name = 'cat cat', n.summary = 'dog'"},
      {"vector set twice",
       {put(node_rec(1, {kEntity}, "a", "", 1))},
       {vec(1, 1, 0), vec(1, 0, 1), put(node_rec(1, {kEntity}, "b", "g1", 1))}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fresh();
    for (const auto* effects : {&c.before, &c.batch}) {
      if (effects->empty()) continue;
      auto r = engine_->commit_built_batch(
          [&](const storage::Store&, uint32_t, v1::EffectsBatch& b) -> ExecResult<void> {
            b.set_shard_id(0);
            b.set_request_id(fmt::format("batch-{}", n++));
            b.set_created_at_us(1);
            for (const auto& e : *effects) *b.add_effects() = e;
            return {};
          });
      ASSERT_TRUE(r) << r.error().display();
    }
    if (!c.then.empty()) {
      auto r = run(c.then);
      ASSERT_TRUE(r) << c.then << ": " << r.error().display();
    }
    check(c.what);
    reopen();
    check(std::string(c.what) + ", after a reopen");
  }
}

}  // namespace
}  // namespace kelvarin::exec

namespace kelvarin::exec {
namespace {

// Inside a write script, the seeks read what the script staged before them: each read of a
// script is answered twice, once through the index and once through a filtered label scan.
TEST_F(IndexAgreement, SeeksInsideAWriteScriptReadItsStagedRecords) {
  const std::string setup =
      "CREATE (a:Entity {uuid: $a, name: 'cat', group_id: 'g1', created_at: 5}), "
      "(b:Entity {uuid: $b, name: 'dog', group_id: 'g1', created_at: 7}), "
      "(c:Episodic {uuid: $c, name: 'cat', created_at: 3, valid_at: 1})";
  const ValueMap ids = {{"a", Value(US(1, 0xA0))},
                        {"b", Value(US(2, 0xA0))},
                        {"c", Value(US(3, 0xA0))},
                        {"d", Value(US(4, 0xA0))}};
  struct Case {
    std::string writes;
    std::string label;
    std::string prop;
    Value value;
  };
  const std::vector<Case> cases = {
      {"MATCH (n {uuid: $a}) SET n.name = 'dog'", "Entity", "name", Value(std::string("dog"))},
      {"MATCH (n {uuid: $a}) SET n.name = 'dog'", "Entity", "name", Value(std::string("cat"))},
      {"MATCH (n {uuid: $a}) SET n.name = ''", "Entity", "name", Value(std::string())},
      {"MATCH (n {uuid: $c}) SET n:Entity", "Entity", "name", Value(std::string("cat"))},
      {"MATCH (n {uuid: $a}) DETACH DELETE n", "Entity", "name", Value(std::string("cat"))},
      {"MATCH (n {uuid: $a}) DETACH DELETE n CREATE (m:Saga {uuid: $a, name: 'cat'})", "Entity",
       "name", Value(std::string("cat"))},
      {"CREATE (n:Entity {uuid: $d, name: 'cat', created_at: 9})", "Entity", "name",
       Value(std::string("cat"))},
      {"MATCH (n {uuid: $b}) SET n.created_at = 5", "Entity", "created_at", Value::timestamp(5)},
      {"MATCH (n {uuid: $b}) SET n.created_at = 0", "Entity", "created_at", Value::timestamp(7)},
      {"MATCH (n {uuid: $b}) SET n.group_id = 'g2'", "Entity", "group_id",
       Value(std::string("g1"))},
      {"MATCH (n {uuid: $c}) SET n.valid_at = 1.0", "Episodic", "valid_at", Value(int64_t{1})},
      {"MATCH (n {uuid: $c}) SET n.valid_at = 2", "Episodic", "valid_at", Value(1.0)},
      {"UNWIND [1, 2, 3] AS i MATCH (n {uuid: $a}) SET n.name = 'dog'", "Entity", "name",
       Value(std::string("dog"))},
      // A walk of the index before the write, in the same script.
      {"MATCH (n:Entity) WITH n ORDER BY n.created_at DESC LIMIT 1 SET n.seen = 1 WITH 1 AS x "
       "MATCH (n {uuid: $a}) SET n.created_at = 99",
       "Entity", "created_at", Value::timestamp(99)},
      {"MATCH (n:Entity) WITH n ORDER BY n.created_at DESC LIMIT 2 SET n.seen = 1 WITH 1 AS x "
       "MATCH (n {uuid: $b}) DETACH DELETE n",
       "Entity", "created_at", Value::timestamp(7)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.writes + " then " + c.label + "." + c.prop + " = " + c.value.display());
    ValueMap params = ids;
    params.emplace("v", c.value);
    const std::string seek =
        "MATCH (n:" + c.label + ") WHERE n." + c.prop + " = $v RETURN n.uuid AS u ORDER BY u";
    const std::string scan = "MATCH (n:" + c.label + ") WITH n WHERE n." + c.prop +
                             " = $v RETURN n.uuid AS u ORDER BY u";
    const std::string newest =
        "MATCH (n:" + c.label + ") RETURN n.uuid AS u ORDER BY n.created_at DESC LIMIT 2";
    const std::string newest_plain = "MATCH (n:" + c.label +
                                     ") WITH n, n.created_at AS t RETURN n.uuid AS u ORDER BY t "
                                     "DESC LIMIT 2";
    // Each read over the same start: the script commits its writes.
    auto lines = [&](const std::string& read) {
      fresh();
      EXPECT_TRUE(run(setup, ids));
      auto r = run(c.writes + " WITH 1 AS done " + read, params);
      EXPECT_TRUE(r) << read << ": " << r.error().display();
      return r ? testing::texts(r->rows) : Strings{"<error>"};
    };
    EXPECT_EQ(lines(seek), lines(scan));
    EXPECT_EQ(lines(newest), lines(newest_plain));
  }
}

}  // namespace
}  // namespace kelvarin::exec

namespace kelvarin::exec {
namespace {

// Writes that change which elements the vector index holds or under which group it files them,
// each read right after it commits: the index answers from what the write left, not from what a
// periodic catch-up later brings.
TEST_F(IndexAgreement, VectorIndexFollowsEachWriteAtOnce) {
  const ValueMap ids = {{"a", Value(US(1, 0xA0))}, {"b", Value(US(2, 0xA0))}};
  const std::vector<std::string> scripts = {
      "MATCH (n {uuid: $a}) SET n.group_id = 'g2'",
      "MATCH (n {uuid: $a}) SET n.group_id = ''",
      "MATCH (n {uuid: $a}) SET n = {name: 'x'}",
      "MATCH (n {uuid: $a}) DETACH DELETE n",
      "MATCH (n {uuid: $a}) DETACH DELETE n CREATE (m:Entity {uuid: $a, group_id: 'g1'})",
      "CREATE (m:Entity {uuid: $a, group_id: 'g2'})",
      "MATCH (n {uuid: $a}) CALL db.create.setNodeVectorProperty(n, 'name_embedding', [0.0, 0.0, "
      "1.0])",
      "UNWIND [1] AS i CALL (i) { MATCH (n {uuid: $a}) SET n.group_id = 'g2' } IN TRANSACTIONS OF "
      "1 ROWS",
  };
  for (const auto& script : scripts) {
    SCOPED_TRACE(script);
    fresh();
    ASSERT_TRUE(
        run("CREATE (n:Entity {uuid: $a, group_id: 'g1'}), (m:Entity {uuid: $b, "
            "group_id: 'g1'})",
            ids));
    ASSERT_TRUE(
        run("MATCH (n {uuid: $a}) CALL db.create.setNodeVectorProperty(n, "
            "'name_embedding', [1.0, 0.0, 0.0])",
            ids));
    ASSERT_TRUE(
        run("MATCH (n {uuid: $b}) CALL db.create.setNodeVectorProperty(n, "
            "'name_embedding', [0.0, 1.0, 0.0])",
            ids));
    // The index is caught up and searched once before the write.
    expect_vectors(*engine_, "before");
    auto r = run(script, ids);
    ASSERT_TRUE(r) << r.error().display();
    expect_vectors(*engine_, "after");
  }
}

}  // namespace
}  // namespace kelvarin::exec
