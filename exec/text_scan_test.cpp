// The full-text procedures end to end: records committed through a self-contained engine (so
// their postings are written by the apply path), then read with CALL ... YIELD.
#include "exec/text_scan.h"

#include <gtest/gtest.h>

#include "common/temp_dir.h"
#include "common/testutil/scoped_env.h"
#include "cypher/lower.h"
#include "cypher/parser.h"
#include "exec/engine.h"
#include "exec/testutil/write_fixture.h"
#include "graph/schema.h"
#include "kelvarin/v1/effects.pb.h"
#include "tulmdb/db/txn.h"

namespace kelvarin::exec {
namespace {

using testing::find_call;
using testing::node_record;
using testing::U;

class TextScanTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::testing::internal::CaptureStderr();
    auto e = Engine::open(dir_.path());
    (void)::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(e) << e.error().display();
    engine_ = *e;
    v1::EffectsBatch b;
    b.set_request_id("seed");
    auto alice = node_record(U(1), "alice");
    alice.set_summary("likes paris");
    auto bob = node_record(U(2), "bob");
    bob.set_summary("alice's brother");
    auto carol = node_record(U(3), "alice carol");
    carol.set_group_id("other");
    auto tag = types::AclTag::group_for("other").to_bytes();
    carol.set_acl_tag(std::string(reinterpret_cast<const char*>(tag.data()), tag.size()));
    for (const auto& n : {alice, bob, carol}) *b.add_effects()->mutable_put_node() = n;
    auto edge = testing::edge_record(U(9, 0xEE), U(1), U(2));
    edge.set_fact("alice visited paris with bob");
    *b.add_effects()->mutable_put_edge() = edge;
    auto r = engine_->commit_built_batch(
        [&](const storage::Store&, uint32_t shard, v1::EffectsBatch& batch) {
          batch = b;
          batch.set_shard_id(shard);
          return ExecResult<void>();
        });
    ASSERT_TRUE(r) << r.error().display();
  }

  ExecResult<ReadResult> read(std::string_view q, AclScope scope = AclScope::non_pack(),
                              QueryLimits limits = {}) {
    auto st = cypher::parse_script(q);
    EXPECT_TRUE(st) << q;
    auto plans = cypher::lower(*st);
    EXPECT_TRUE(plans) << q;
    ReadRequest req;
    req.store = engine_->store().get();
    req.shard = 0;
    req.scope = std::move(scope);
    req.limits = std::move(limits);
    return execute_read_with_stats(plans->back(), std::move(req));
  }

  std::vector<std::string> names(std::string_view q, AclScope scope = AclScope::non_pack()) {
    auto r = read(q, std::move(scope));
    EXPECT_TRUE(r) << q << ": " << r.error().display();
    std::vector<std::string> out;
    if (r) {
      for (const auto& row : r->rows)
        out.push_back(testing::text_of(row.bindings().front().second));
    }
    return out;
  }

  std::string error(std::string_view q) {
    auto r = read(q);
    EXPECT_FALSE(r) << q;
    return r ? "" : r.error().display();
  }

  common::TempDir dir_;
  // The embedded group stages snapshots under $TMPDIR: each test keeps its own.
  common::testutil::ScopedEnv tmpdir_{"TMPDIR", dir_.path()};
  std::shared_ptr<Engine> engine_;
};

TEST_F(TextScanTest, NodesAreRankedUnderTheScopeAndYieldedUnderAliases) {
  auto all = names(
      "CALL db.index.fulltext.queryNodes('node_name_and_summary', 'alice', {limit: 10}) "
      "YIELD node AS n, score RETURN n, score");
  EXPECT_EQ(all.size(), 3u);
  auto r = read(
      "CALL db.index.fulltext.queryNodes('node_name_and_summary', 'alice', {limit: 10}) "
      "YIELD node AS n, score RETURN n, score",
      AclScope::of_tags({types::AclTag::group_for("g")}));
  ASSERT_TRUE(r) << r.error().display();
  ASSERT_EQ(r->rows.size(), 2u);  // the other group's node is skipped
  for (const auto& row : r->rows) {
    ASSERT_EQ(row.size(), 2u);
    EXPECT_EQ(row.bindings()[0].first, "n");
    EXPECT_EQ(row.bindings()[1].first, "score");
    EXPECT_NE(testing::text_of(row.bindings()[0].second), "alice carol");
    EXPECT_GT(*row.bindings()[1].second.if_float(), 0.0);
  }
}

// A path named over a yielded node binds a path of that node alone, as over any bound node.
TEST_F(TextScanTest, APathOverAYieldedNodeIsBound) {
  EXPECT_EQ(
      names("CALL db.index.fulltext.queryNodes('node_name_and_summary', 'paris', {limit: 10}) "
            "YIELD node MATCH p = (node) RETURN p"),
      std::vector<std::string>{"alice"});
}

// A statement that reads only some properties of each hit answers as one that reads the whole
// records: the same values, in the same order.
TEST_F(TextScanTest, HitsReadForSomePropertiesAnswerAsWholeRecords) {
  const char* kCall =
      "CALL db.index.fulltext.queryNodes('node_name_and_summary', 'alice paris', {limit: 10}) "
      "YIELD node AS hit, score ";
  const char* kReads[] = {
      "RETURN hit.name AS v, score",
      "RETURN hit.summary AS v, score",
      "RETURN hit.group_id AS v, score",
      "RETURN hit.uuid AS v, score",
      "RETURN hit.absent AS v, score",
      "RETURN hit.name + '/' + hit.summary AS v, score",
      "WITH hit, score WHERE score > 0.1 RETURN hit.name AS v, score",
      "RETURN hit.name AS v, score ORDER BY v DESC LIMIT 2",
  };
  for (const char* reads : kReads) {
    const std::string narrow = std::string(kCall) + reads;
    // Binding the whole record as well makes the statement read every hit whole.
    std::string whole = narrow;
    whole.insert(whole.find(", score", whole.find("RETURN")) + 7, ", hit AS whole");
    auto a = read(narrow);
    ASSERT_TRUE(a) << narrow << ": " << a.error().display();
    auto b = read(whole);
    ASSERT_TRUE(b) << whole << ": " << b.error().display();
    ASSERT_EQ(a->rows.size(), b->rows.size()) << reads;
    EXPECT_FALSE(a->rows.empty()) << reads;
    for (size_t i = 0; i < a->rows.size(); ++i) {
      for (size_t c = 0; c < 2; ++c) {
        EXPECT_EQ(testing::text_of(a->rows[i].bindings()[c].second),
                  testing::text_of(b->rows[i].bindings()[c].second))
            << reads << " row " << i;
      }
    }
  }
}

// Through the engine the scope bitmaps are kept between scripts: a record committed since, or
// moved to another group since, is seen as it is now.
TEST_F(TextScanTest, EngineScriptsSeeCommitsMadeBetweenThem) {
  const char* q =
      "CALL db.index.fulltext.queryNodes('node_name_and_summary', 'alice', {limit: 10}) YIELD "
      "node RETURN node.name AS name ORDER BY name";
  const std::vector<types::AclTag> g{types::AclTag::group_for("g")};
  auto before = engine_->execute_consistent_scoped(q, {}, "", ReadConsistency::Leader, 0, g);
  ASSERT_TRUE(before) << before.error().display();
  EXPECT_EQ(testing::texts(before->rows), (std::vector<std::string>{"'alice'", "'bob'"}));
  auto moved = engine_->execute("MATCH (n {uuid: $a}) SET n.group_id = 'other' RETURN n",
                                {{"a", types::Value(testing::US(1))}});
  ASSERT_TRUE(moved) << moved.error().display();
  auto added = engine_->execute("CREATE (n:Entity {uuid: $a, name: 'alice again', group_id: 'g'})",
                                {{"a", types::Value(testing::US(4))}});
  ASSERT_TRUE(added) << added.error().display();
  auto after = engine_->execute_consistent_scoped(q, {}, "", ReadConsistency::Leader, 0, g);
  ASSERT_TRUE(after) << after.error().display();
  EXPECT_EQ(testing::texts(after->rows), (std::vector<std::string>{"'alice again'", "'bob'"}));
}

// A statement reads the scope bitmaps of its own snapshot, through the engine's kept bitmaps:
// commits made after it began (a record moved out of the scope, one added to it) change neither
// its filter nor its hits, even once later statements have brought the kept bitmaps forward.
TEST_F(TextScanTest, AStatementsFilterFollowsItsOwnSnapshot) {
  const char* q =
      "CALL db.index.fulltext.queryNodes('node_name_and_summary', 'alice', {limit: 10}) YIELD "
      "node RETURN node.name AS name";
  auto st = cypher::parse_script(q);
  ASSERT_TRUE(st);
  auto plans = cypher::lower(*st);
  ASSERT_TRUE(plans);
  const cypher::PlanNode::ProcedureCall* call = find_call(plans->back().roots.front());
  ASSERT_NE(call, nullptr);
  const std::vector<types::AclTag> g{types::AclTag::group_for("g")};
  const storage::Store& store = *engine_->store();
  auto old_txn = store.begin();

  ASSERT_TRUE(engine_->execute("MATCH (n {uuid: $a}) SET n.group_id = 'other' RETURN n",
                               {{"a", types::Value(testing::US(1))}}));
  ASSERT_TRUE(engine_->execute("CREATE (n:Entity {uuid: $a, name: 'alice again', group_id: 'g'})",
                               {{"a", types::Value(testing::US(4))}}));
  // A later statement brings the engine's bitmaps to the newest state first.
  auto now = engine_->execute_consistent_scoped(q, {}, "", ReadConsistency::Leader, 0, g);
  ASSERT_TRUE(now) << now.error().display();
  EXPECT_EQ(testing::texts(now->rows).size(), 2u);

  auto registry = graph::SchemaRegistry::load(old_txn, store, 0);
  ASSERT_TRUE(registry);
  ExecContext ctx(store, old_txn, 0, *registry, {}, AclScope::of_tags(g));
  QueryEnv env;
  env.set_bm25_caches(const_cast<Bm25Caches*>(&engine_->bm25_caches()));
  auto op = ops::bm25_scan(Row(), *call, env);
  std::vector<std::string> hits;
  for (;;) {
    auto row = op->next(ctx);
    ASSERT_TRUE(row) << row.error().display();
    if (!*row) break;
    const auto* node = (*row)->get("node");
    ASSERT_NE(node, nullptr);
    ASSERT_NE(node->if_node(), nullptr);
    hits.push_back("'" + node->if_node()->record().name() + "'");
  }
  std::sort(hits.begin(), hits.end());
  // As of the older snapshot: alice is still in g, and "alice again" does not exist yet.
  EXPECT_EQ(hits, (std::vector<std::string>{"'alice'", "'bob'"}));
}

// A write script's full-text call reads through the engine's caches like a reading script's, and
// still sees every commit made before it.
TEST_F(TextScanTest, WriteScriptsShareTheCachesAndSeeEarlierCommits) {
  const char* nothing_matches =
      "CALL db.index.fulltext.queryNodes('node_name_and_summary', 'alice', {limit: 10}) YIELD "
      "node WITH node WHERE node.name = 'nobody' SET node.hits = 1";
  const auto& postings = engine_->bm25_caches().postings;
  const uint64_t before = postings.reads();
  ASSERT_TRUE(engine_->execute(nothing_matches, {}));
  const uint64_t after_first = postings.reads();
  EXPECT_GT(after_first, before);
  ASSERT_TRUE(engine_->execute(nothing_matches, {}));
  EXPECT_EQ(postings.reads(), after_first);  // nothing committed since: served from memory

  auto added = engine_->execute("CREATE (n:Entity {uuid: $a, name: 'alice again', group_id: 'g'})",
                                {{"a", types::Value(testing::US(4))}});
  ASSERT_TRUE(added) << added.error().display();
  auto marked = engine_->execute(
      "CALL db.index.fulltext.queryNodes('node_name_and_summary', 'alice', {limit: 10}) YIELD "
      "node SET node.hits = 1 RETURN node.name AS name ORDER BY name",
      {});
  ASSERT_TRUE(marked) << marked.error().display();
  EXPECT_EQ(testing::texts(marked->rows),
            (std::vector<std::string>{"'alice'", "'alice again'", "'alice carol'", "'bob'"}));
}

// Through the engine, each scope's documents and the statistics counted over them are kept
// between scripts; every answer, score included, is still the one a search under bitmaps built
// for it alone gives, under each scope and after commits that retag, add and delete records.
TEST_F(TextScanTest, KeptScopesAnswerAsAFreshBuild) {
  const char* q =
      "CALL db.index.fulltext.queryNodes('node_name_and_summary', $t, {limit: 10}) YIELD node, "
      "score RETURN node.name AS name, score";
  const std::vector<std::vector<types::AclTag>> scopes = {
      {types::AclTag::group_for("g")},
      {types::AclTag::group_for("other")},
      {types::AclTag::group_for("g"), types::AclTag::group_for("other")},
  };
  auto compare = [&](const char* when) {
    for (const char* term : {"alice", "paris", "carol", "brother alice"}) {
      const std::string inline_q =
          std::string("CALL db.index.fulltext.queryNodes('node_name_and_summary', '") + term +
          "', {limit: 10}) YIELD node, score RETURN node.name AS name, score";
      for (int round = 0; round < 2; ++round) {
        for (const auto& scope : scopes) {
          auto kept = engine_->execute_consistent_scoped(q, {{"t", types::Value(term)}}, "",
                                                         ReadConsistency::Leader, 0, scope);
          ASSERT_TRUE(kept) << kept.error().display();
          auto fresh = read(inline_q, AclScope::of_tags(scope));
          ASSERT_TRUE(fresh) << fresh.error().display();
          EXPECT_EQ(testing::texts(kept->rows), testing::texts(fresh->rows)) << when << term;
        }
        auto kept = engine_->execute(q, {{"t", types::Value(term)}});
        ASSERT_TRUE(kept) << kept.error().display();
        auto fresh = read(inline_q, AclScope::non_pack());
        ASSERT_TRUE(fresh) << fresh.error().display();
        EXPECT_EQ(testing::texts(kept->rows), testing::texts(fresh->rows)) << when << term;
      }
    }
  };
  compare("seeded: ");
  ASSERT_TRUE(engine_->execute("MATCH (n {uuid: $a}) SET n.group_id = 'other'",
                               {{"a", types::Value(testing::US(1))}}));
  compare("retagged: ");
  ASSERT_TRUE(engine_->execute("CREATE (n:Entity {uuid: $a, name: 'alice paris', group_id: 'g'})",
                               {{"a", types::Value(testing::US(4))}}));
  ASSERT_TRUE(engine_->execute("MATCH (n {uuid: $a}) DETACH DELETE n",
                               {{"a", types::Value(testing::US(2))}}));
  compare("added and deleted: ");
}

// Through the engine, what is kept between scripts outlives the commits that change no text and
// no scope (a number set): the next query reads no list again and answers as before. A commit
// that changes a text, or moves a record out of the scope, changes the next answer.
TEST_F(TextScanTest, KeptListsOutliveCommitsThatChangeNoText) {
  const char* q =
      "CALL db.index.fulltext.queryNodes('node_name_and_summary', $t, {limit: 10}) YIELD node, "
      "score RETURN node.name AS name, score";
  const std::vector<types::AclTag> g{types::AclTag::group_for("g")};
  const auto& postings = engine_->bm25_caches().postings;
  auto answer = [&](const char* term) {
    auto r = engine_->execute_consistent_scoped(q, {{"t", types::Value(term)}}, "",
                                                ReadConsistency::Leader, 0, g);
    EXPECT_TRUE(r) << r.error().display();
    return r ? testing::texts(r->rows) : std::vector<std::string>{};
  };
  // Every term read once, so that the steps below start from lists held in memory.
  for (const char* term : {"alice", "paris", "dora"}) (void)answer(term);
  // (the write to alice, whether it may make the engine read lists again, the term, the names
  // found in g after the write)
  const struct {
    const char* write;
    bool reads;
    const char* term;
    std::vector<std::string> names;
  } kSteps[] = {
      {"MATCH (n {uuid: $a}) SET n.score = 1", false, "alice", {"'alice'", "'bob'"}},
      {"MATCH (n {uuid: $a}) SET n.score = 2", false, "paris", {"'alice'"}},
      {"MATCH (n {uuid: $a}) SET n.summary = 'likes dora'", true, "dora", {"'alice'"}},
      {"MATCH (n {uuid: $a}) SET n.score = 3", false, "dora", {"'alice'"}},
      // A list not read since the text changed is read afresh.
      {"MATCH (n {uuid: $a}) SET n.score = 4", true, "paris", {}},
      {"MATCH (n {uuid: $a}) SET n.group_id = 'other'", true, "alice", {"'bob'"}},
  };
  for (const auto& step : kSteps) {
    ASSERT_TRUE(engine_->execute(step.write, {{"a", types::Value(testing::US(1))}})) << step.write;
    const uint64_t before = postings.reads();
    const std::vector<std::string> rows = answer(step.term);
    if (!step.reads) {
      EXPECT_EQ(postings.reads(), before) << step.write;
    }
    std::vector<std::string> names;
    for (const std::string& row : rows) names.push_back(row.substr(0, row.rfind(' ')));
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, step.names) << step.write;
    // The same answer, scores included, as a search under bitmaps built for it alone.
    const std::string inline_q =
        std::string("CALL db.index.fulltext.queryNodes('node_name_and_summary', '") + step.term +
        "', {limit: 10}) YIELD node, score RETURN node.name AS name, score";
    auto fresh = read(inline_q, AclScope::of_tags(g));
    ASSERT_TRUE(fresh) << fresh.error().display();
    EXPECT_EQ(rows, testing::texts(fresh->rows)) << step.write;
  }
}

TEST_F(TextScanTest, RelationshipsScoreTheFactField) {
  EXPECT_EQ(names("CALL db.index.fulltext.queryRelationships('edge_name_and_fact', 'paris', "
                  "{limit: 5}) YIELD relationship, score RETURN relationship"),
            (std::vector<std::string>{"alice visited paris with bob"}));
}

TEST_F(TextScanTest, NegativeLimitGivesNoRows) {
  EXPECT_TRUE(names("CALL db.index.fulltext.queryNodes('node_name_and_summary', 'alice', "
                    "{limit: -5}) YIELD node RETURN node")
                  .empty());
}

TEST_F(TextScanTest, ArgumentErrors) {
  struct Case {
    const char* call;
    const char* error;
  };
  const Case cases[] = {
      {"db.index.fulltext.queryNodes('node_name_and_summary', 'alice')",
       "type error: db.index.fulltext.queryNodes(indexName, query, options) expects 3 arguments, "
       "got 2"},
      {"db.index.fulltext.queryNodes('node_name_and_summary', 'alice', {size: 3})",
       "type error: fulltext options map must set 'limit'"},
      {"db.index.fulltext.queryNodes('node_name_and_summary', 'alice', {limit: 'x'})",
       "type error: fulltext 'limit' option must be an integer, got String(\"x\")"},
      {"db.index.fulltext.queryNodes('Node_Name_And_Summary', 'alice', {limit: 1})",
       "unknown fulltext index 'Node_Name_And_Summary'"},
      {"db.index.fulltext.queryNodes(3, 'alice', {limit: 1})",
       "type error: fulltext index name must be a string, got Some(Int(3))"},
      {"db.index.fulltext.queryNodes('node_name_and_summary', 4, {limit: 1})",
       "type error: fulltext query must be a string, got Some(Int(4))"},
      {"db.index.fulltext.queryNodes('node_name_and_summary', 'alice', [1])",
       "type error: fulltext options must be a map, got Some(List([Int(1)]))"},
      {"db.index.fulltext.queryNodes('node_name_and_summary', 'the', {limit: 1})",
       "fulltext query error: empty query"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error(std::string("CALL ") + c.call + " YIELD node RETURN node"), c.error) << c.call;
  }
}

TEST(YieldColumn, FirstMatchingEntryDecides) {
  using Y = std::vector<cypher::YieldItem>;
  EXPECT_EQ(yield_column(Y{{"score", std::nullopt}, {"node", "n"}}, "node"), "n");
  EXPECT_EQ(yield_column(Y{{"node", std::nullopt}}, "node"), "node");
  EXPECT_EQ(yield_column(Y{}, "score"), "score");
  EXPECT_EQ(fulltext_field("review_content"), 4);
  EXPECT_FALSE(fulltext_field("Review_Content"));
}

// The rows a scan binds before it hands out the first are held: past the statement's bound the
// scan fails, as a sort holding as many rows does, instead of binding a row (and its record) per
// matching document uncounted. Below it the scan answers.
TEST_F(TextScanTest, BoundRowsCountAsHeld) {
  const char* q =
      "CALL db.index.fulltext.queryNodes('node_name_and_summary', 'alice', {limit: 100}) YIELD "
      "node RETURN count(node) AS c";
  QueryLimits few;
  few.max_rows_held = 2;
  auto over = read(q, AclScope::all(), few);
  ASSERT_FALSE(over) << "answered " << over->rows.size() << " rows";
  EXPECT_EQ(over.error().display(),
            "unsupported in read execution: query exceeded the limit of 2 rows held "
            "(max_rows_held)");
  few.max_rows_held = 10;
  auto under = read(q, AclScope::all(), few);
  ASSERT_TRUE(under) << under.error().display();
  ASSERT_EQ(under->rows.size(), 1u);
  EXPECT_EQ(testing::text_of(under->rows[0].bindings().front().second), "3");
}

}  // namespace
}  // namespace kelvarin::exec
