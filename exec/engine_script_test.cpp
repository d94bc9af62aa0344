// Scripts through the engine: parse and plan errors, the choice of the read or write path, the
// summaries of a write script, read consistency on the read path, and the same CREATE, MATCH,
// SET and DELETE scripts first through a direct applier, then through the embedded raft group
// with a restart in the middle.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <span>

#include "common/temp_dir.h"
#include "common/testutil/scoped_env.h"
#include "exec/engine.h"
#include "exec/testutil/engine_dir.h"
#include "exec/testutil/write_fixture.h"
#include "exec/write.h"
#include "graph/apply/dedup.h"
#include "kelvarin/v1/effects.pb.h"

namespace kelvarin::exec {
namespace {

using testing::effect_texts;
using testing::open_quietly;
using testing::texts;
using testing::U;
using testing::US;
using Strings = std::vector<std::string>;

types::ValueMap uuids(std::initializer_list<std::pair<const char*, uint8_t>> names) {
  types::ValueMap m;
  for (const auto& [n, id] : names) m[n] = types::Value(US(id));
  return m;
}

Strings column_texts(const ExecOutcome& o) { return texts(o.rows); }

class EngineScriptTest : public testing::WriteFixture {
 protected:
  void SetUp() override {
    WriteFixture::SetUp();
    applier_shared_ = std::shared_ptr<graph::apply::EffectsApplier>(applier_.get(), [](auto*) {});
    engine_ = Engine::with_applier(store_, kShard, applier_shared_);
  }

  ExecOutcome ok(std::string_view script, const types::ValueMap& params = {},
                 std::string request_id = "") {
    auto r = engine_->execute_consistent(script, params, std::move(request_id),
                                         ReadConsistency::Leader, 0);
    EXPECT_TRUE(r) << script << ": " << r.error().display();
    return r ? std::move(*r) : ExecOutcome{};
  }

  std::shared_ptr<graph::apply::EffectsApplier> applier_shared_;
  std::shared_ptr<Engine> engine_;
};

TEST_F(EngineScriptTest, CreateMatchSetDeleteThroughTheGate) {
  const auto p = uuids({{"a", 1}, {"b", 2}, {"r", 9}});
  auto created =
      ok("CREATE (a:Entity {uuid: $a, name: 'alice', group_id: 'g'}), "
         "(b:Entity {uuid: $b, name: 'bob', group_id: 'g'}) RETURN a.name AS x",
         p, "script-1");
  ASSERT_TRUE(created.write_summary);
  EXPECT_EQ(created.columns, Strings{"x"});
  EXPECT_EQ(column_texts(created), Strings{"'alice'"});
  ASSERT_EQ(created.write_summary->statements.size(), 1u);
  EXPECT_EQ(created.write_summary->statements[0].created_uuids, (Strings{US(1), US(2)}));
  EXPECT_EQ(created.write_summary->batches_applied, 1u);
  EXPECT_EQ(created.write_summary->applied_index, applier_->current_index());
  EXPECT_EQ(created.rows_scanned, 0u);

  auto matched = ok("MATCH (n:Entity) RETURN n.name AS name ORDER BY name");
  EXPECT_FALSE(matched.write_summary);
  EXPECT_EQ(column_texts(matched), (Strings{"'alice'", "'bob'"}));
  EXPECT_GT(matched.rows_scanned, 0u);

  auto set = ok("MATCH (n {uuid: $a}) SET n.age = 41", p);
  ASSERT_TRUE(set.write_summary);
  EXPECT_TRUE(set.columns.empty());
  EXPECT_EQ(set.write_summary->statements[0].rows_affected, 1u);

  auto del = ok("MATCH (n {uuid: $b}) DETACH DELETE n", p);
  ASSERT_TRUE(del.write_summary);
  EXPECT_EQ(del.write_summary->statements[0].rows_affected, 1u);

  auto b = batches();
  ASSERT_EQ(b.size(), 3u);
  EXPECT_EQ(b[0].request_id(), "script-1");
  EXPECT_EQ(effect_texts(b[0]), (Strings{"+node alice", "+node bob"}));
  EXPECT_EQ(effect_texts(b[1]), (Strings{"+node alice"}));
  EXPECT_EQ(effect_texts(b[2]), (Strings{"-node 2 detach"}));
  EXPECT_EQ(column_texts(ok("MATCH (n) RETURN n.name, n.age")), (Strings{"'alice' 41"}));
  EXPECT_EQ(engine_->gate().state(), WriteGate::State{});
}

TEST_F(EngineScriptTest, ReadThenWriteScriptRunsWhollyOnTheWritePath) {
  const auto p = uuids({{"a", 1}});
  auto out = ok("MATCH (n) RETURN n; CREATE (a {uuid: $a})", p);
  ASSERT_TRUE(out.write_summary);
  EXPECT_EQ(out.write_summary->statements.size(), 2u);
  EXPECT_EQ(out.write_summary->batches_applied, 1u);
  EXPECT_TRUE(out.columns.empty());
}

TEST_F(EngineScriptTest, ScriptsThatWriteNothing) {
  // Index DDL alone is a no-op read: no summary.
  auto ddl = ok("CREATE INDEX idx FOR (n:Entity) ON (n.name)");
  EXPECT_FALSE(ddl.write_summary);
  // A write statement that matches nothing commits no batch and reports the current index.
  auto none = ok("MATCH (n {uuid: $a}) SET n.x = 1", uuids({{"a", 5}}));
  ASSERT_TRUE(none.write_summary);
  EXPECT_EQ(none.write_summary->batches_applied, 0u);
  EXPECT_EQ(none.write_summary->statements[0].rows_affected, 0u);
  EXPECT_EQ(none.write_summary->applied_index, applier_->current_index());
  EXPECT_TRUE(batches().empty());
}

// A chunked subquery whose body only reads commits nothing, but it still runs as chunks do: its
// body runs for every row, the batch size is checked, and the statement gives no rows. Scripts
// without a statement (nothing but separators or comments) answer nothing as a read.
TEST_F(EngineScriptTest, ChunkedSubqueriesWhoseBodyOnlyReads) {
  ok("CREATE (a:Entity {uuid: $a, name: 'alice'})-[:KNOWS {uuid: $r}]->(b {uuid: $b})",
     uuids({{"a", 1}, {"b", 2}, {"r", 9}}));
  applier_->clear_batches();
  struct Case {
    const char* script;
    bool write_path;
    Strings columns = {};
  };
  const std::vector<Case> cases = {
      {"CALL () { MATCH (m) } IN TRANSACTIONS OF 10 ROWS", true},
      {"MATCH (n) CALL (n) { MATCH (n)-[:KNOWS]->(m) } IN TRANSACTIONS OF 1 ROWS", true},
      {"MATCH (n) CALL (n) { MATCH (m) WHERE m = n } IN TRANSACTIONS OF 1 ROWS RETURN n",
       true,
       {"n"}},
      {"CALL () { CALL db.indexes() } IN TRANSACTIONS OF 1 ROWS", true},
      {"CALL () { DROP INDEX idx } IN TRANSACTIONS OF 2 ROWS", true},
      {"MATCH (n:Nobody) CALL (n) { MATCH (m) } IN TRANSACTIONS OF 1 ROWS", true},
      {"", false},
      {";", false},
      {" ; ;", false},
      {"// a comment alone", false},
      {"/* a comment */ ;", false},
  };
  for (const auto& c : cases) {
    auto out = ok(c.script);
    EXPECT_EQ(out.columns, c.columns) << c.script;
    EXPECT_TRUE(out.rows.empty()) << c.script;
    EXPECT_EQ(out.write_summary.has_value(), c.write_path) << c.script;
    if (out.write_summary) {
      EXPECT_EQ(out.write_summary->batches_applied, 0u) << c.script;
      EXPECT_EQ(out.write_summary->statements.size(), 1u) << c.script;
    }
  }
  EXPECT_TRUE(batches().empty());
  // The batch size is checked whatever the body holds; with no input rows it is still checked.
  for (const char* script :
       {"MATCH (n) CALL (n) { MATCH (m) } IN TRANSACTIONS OF 0 ROWS",
        "CALL () { MATCH (m) } IN TRANSACTIONS OF 1.5 ROWS",
        "MATCH (n:Nobody) CALL (n) { MATCH (m) } IN TRANSACTIONS OF -1 ROWS"}) {
    auto r = engine_->execute(script, {});
    ASSERT_FALSE(r) << script;
    EXPECT_EQ(r.error().display(),
              "type error: IN TRANSACTIONS OF batch size must be a positive integer")
        << script;
  }
  // A body that reads and one that writes, side by side in one script.
  auto both =
      ok("CALL () { MATCH (m) } IN TRANSACTIONS OF 1 ROWS; "
         "MATCH (n {uuid: $a}) CALL (n) { SET n.seen = true } IN TRANSACTIONS OF 1 ROWS",
         uuids({{"a", 1}}));
  ASSERT_TRUE(both.write_summary);
  EXPECT_EQ(both.write_summary->batches_applied, 1u);
  EXPECT_TRUE(stored_node(U(1))->attributes().contains("seen"));
}

TEST_F(EngineScriptTest, ReadScriptReturnsOnlyTheLastStatement) {
  ok("CREATE (a {uuid: $a, name: 'x'})", uuids({{"a", 1}}));
  auto out =
      ok("MATCH (n) RETURN n.name AS a; MATCH (n) RETURN 1 AS b; MATCH (n) RETURN n.name AS c, 2 "
         "AS d");
  EXPECT_EQ(out.columns, (Strings{"c", "d"}));
  EXPECT_EQ(column_texts(out), Strings{"'x' 2"});
}

TEST_F(EngineScriptTest, RequestIds) {
  // An empty id gets a fresh random one per call; a given id reaches the batch unchanged.
  ok("CREATE (a {uuid: $a})", uuids({{"a", 1}}));
  ok("CREATE (a {uuid: $a})", uuids({{"a", 2}}));
  ok("CREATE (a {uuid: $a})", uuids({{"a", 3}}), "mine");
  auto r = engine_->execute("CREATE (a {uuid: $a})", uuids({{"a", 4}}));
  ASSERT_TRUE(r) << r.error().display();
  auto b = batches();
  ASSERT_EQ(b.size(), 4u);
  EXPECT_EQ(b[0].request_id().size(), 16u);
  EXPECT_NE(b[0].request_id(), b[1].request_id());
  EXPECT_EQ(b[2].request_id(), "mine");
  EXPECT_EQ(b[3].request_id().size(), 16u);
  EXPECT_EQ(static_cast<uint8_t>(b[3].request_id()[6]) >> 4, 4);  // version 4
  // The same id again is answered by deduplication and applies nothing new.
  ok("CREATE (a {uuid: $a, name: 'again'})", uuids({{"a", 3}}), "mine");
  EXPECT_NE(stored_node(U(3))->name(), "again");
  // A retry whose script stages other changes when run over what its first run wrote (both
  // MERGEs now match, so only the SET is left) is still that write: answered, not refused.
  const types::ValueMap p = uuids({{"a", 5}, {"b", 6}});
  ok("MERGE (a {uuid: $a}) MERGE (b {uuid: $b}) SET b.x = 1", p, "retry");
  const uint64_t index = applier_->current_index();
  ok("MERGE (a {uuid: $a}) MERGE (b {uuid: $b}) SET b.x = 1", p, "retry");
  EXPECT_EQ(applier_->current_index(), index + 1);
  EXPECT_TRUE(stored_node(U(5)));
  EXPECT_TRUE(stored_node(U(6))->attributes().contains("x"));
}

TEST_F(EngineScriptTest, ParseAndPlanErrors) {
  auto parse = engine_->execute("MATCH (n RETURN n", {});
  ASSERT_FALSE(parse);
  EXPECT_EQ(parse.error().kind(), EngineError::Kind::Parse);
  EXPECT_EQ(parse.error().display().rfind("parse error at byte ", 0), 0u)
      << parse.error().display();
  auto plan = engine_->execute("CREATE (a {uuid: $a}); RETURN 1 AS x", uuids({{"a", 1}}));
  ASSERT_FALSE(plan);
  EXPECT_EQ(plan.error().kind(), EngineError::Kind::Plan);
  EXPECT_EQ(plan.error().display(), "RETURN has no preceding clause to read rows from");
  EXPECT_TRUE(batches().empty());
}

TEST_F(EngineScriptTest, ScriptsSentAgainAnswerAsTheFirstTimeAcrossSchemaChanges) {
  // The same texts, run again and again, while new labels, types and properties are interned by
  // the scripts themselves and by other ones in between.
  const std::string count_people = "MATCH (n:Person) RETURN count(n) AS c";
  const std::string create_and_count =
      "CREATE (:Robot {uuid: $a, group_id: 'g', serial: 7}); "
      "MATCH (r:Robot) RETURN count(r) AS c, sum(r.serial) AS s";
  EXPECT_EQ(column_texts(ok(count_people)), Strings{"0"});
  EXPECT_EQ(column_texts(ok(create_and_count, uuids({{"a", 1}}))), Strings{"1 7"});
  ok("CREATE (:Person {uuid: $a, group_id: 'g'})-[:KNOWS {uuid: $r, since: 1}]->(:Person {uuid: "
     "$b, group_id: 'g'})",
     uuids({{"a", 2}, {"b", 3}, {"r", 9}}));
  EXPECT_EQ(column_texts(ok(count_people)), Strings{"2"});
  EXPECT_EQ(column_texts(ok(create_and_count, uuids({{"a", 4}}))), Strings{"2 14"});
  const std::string knows = "MATCH (:Person)-[k:KNOWS]->(:Person) RETURN k.since AS s";
  EXPECT_EQ(column_texts(ok(knows)), Strings{"1"});
  ok("MATCH ()-[k:KNOWS]->() SET k.since = 2");
  EXPECT_EQ(column_texts(ok(knows)), Strings{"2"});
  ok("MATCH (n:Person) DETACH DELETE n");
  EXPECT_EQ(column_texts(ok(count_people)), Strings{"0"});
  EXPECT_TRUE(column_texts(ok(knows)).empty());

  // A text that fails fails the same way every time.
  for (int i = 0; i < 2; ++i) {
    auto parse = engine_->execute("MATCH (n RETURN n", {});
    ASSERT_FALSE(parse);
    EXPECT_EQ(parse.error().kind(), EngineError::Kind::Parse);
  }
}

TEST_F(EngineScriptTest, ScopedWriteCannotTouchAnotherGroupsRecords) {
  ok("CREATE (a {uuid: $a, group_id: 'g'}), (b {uuid: $b, group_id: 'other'})",
     uuids({{"a", 1}, {"b", 2}}));
  auto r = engine_->execute_consistent_scoped("MATCH (n) DETACH DELETE n", {}, "",
                                              ReadConsistency::Leader, 0,
                                              {types::AclTag::group_for("g")});
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_FALSE(stored_node(U(1)));
  EXPECT_TRUE(stored_node(U(2)));
}

class DeposedGroup final : public EngineRaftGroup {
 public:
  uint64_t applied_sync() const override { return 1; }
  uint64_t committed_sync() const override { return 1; }
  bool is_leader_sync() const override { return false; }
};

TEST_F(EngineScriptTest, ReadConsistencyOnTheReadPathOnly) {
  engine_->with_raft_group(std::make_shared<DeposedGroup>());
  auto read =
      engine_->execute_consistent("MATCH (n) RETURN n", {}, "", ReadConsistency::Linearizable, 0);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().kind(), EngineError::Kind::Barrier);
  // Writes always go through the applier; no read level applies to them.
  auto write = engine_->execute_consistent("CREATE (a {uuid: $a})", uuids({{"a", 1}}), "",
                                           ReadConsistency::Linearizable, 0);
  EXPECT_TRUE(write) << write.error().display();
  EXPECT_TRUE(
      engine_->execute_consistent("MATCH (n) RETURN n", {}, "", ReadConsistency::Leader, 0));
}

// A script whose caller has ended its call writes nothing: not when the caller went while the
// write waited for the gate, not when its deadline passed there, not when it had gone before the
// script started. A caller still waiting gets its write.
TEST_F(EngineScriptTest, ScriptsOfACallerThatEndedWriteNothing) {
  using Clock = std::chrono::steady_clock;
  struct Case {
    const char* what;
    bool gate_held;
    std::chrono::milliseconds deadline_in;  // zero: no deadline
    int gone_after_asks;                    // -1: never gone
    bool written;
  };
  const Case cases[] = {
      {"caller leaves while the write waits", true, {}, 3, false},
      {"deadline passes while the write waits", true, std::chrono::milliseconds(30), -1, false},
      {"caller gone before the script", false, {}, 0, false},
      {"deadline already past", false, std::chrono::milliseconds(-1), -1, false},
      {"caller still waiting", false, std::chrono::minutes(1), -1, true},
  };
  uint8_t id = 10;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto p = uuids({{"a", ++id}});
    std::optional<WriteGateGuard> holder;
    if (c.gate_held) holder.emplace(engine_->gate().lock_background_exclusive());
    CallBounds bounds;
    if (c.deadline_in.count() != 0) bounds.deadline = Clock::now() + c.deadline_in;
    int asks = 0;
    if (c.gone_after_asks >= 0) {
      bounds.gone = [&] { return ++asks > c.gone_after_asks; };
    }
    auto r = engine_->execute_consistent("CREATE (a:Entity {uuid: $a})", p, "",
                                         ReadConsistency::Leader, 0, bounds);
    holder.reset();
    if (c.written) {
      EXPECT_TRUE(r) << r.error().display();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind(), EngineError::Kind::CallEnded);
      EXPECT_EQ(r.error().display(),
                "the caller ended the call before the script finished; nothing it would have "
                "written was written");
    }
    EXPECT_EQ(engine_->gate().state(), WriteGate::State{});
    auto found = ok("MATCH (n {uuid: $a}) RETURN count(n) AS c", p);
    EXPECT_EQ(column_texts(found), Strings{c.written ? "1" : "0"});
  }
  // A read whose caller has gone reads nothing more.
  CallBounds gone;
  gone.gone = [] { return true; };
  auto read =
      engine_->execute_consistent("MATCH (n) RETURN n", {}, "", ReadConsistency::Leader, 0, gone);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().kind(), EngineError::Kind::CallEnded);
}

// A read whose caller leaves while its statement runs stops at the statement's next check
// instead of reading on to its end; the script's own check before the statement still saw the
// caller waiting.
TEST_F(EngineScriptTest, AReadWhoseCallerLeavesDuringItsStatementStops) {
  types::ValueList ids;
  for (uint8_t batch = 1; batch <= 3; ++batch) {
    for (int i = 0; i < 250; ++i) ids.push_back(types::Value(US(static_cast<uint8_t>(i), batch)));
  }
  types::ValueMap p;
  p["ids"] = types::Value(std::move(ids));
  ok("UNWIND $ids AS u CREATE (n:Entity {uuid: u})", p);
  int asks = 0;
  CallBounds bounds;
  bounds.gone = [&] { return ++asks > 1; };
  auto r = engine_->execute_consistent("MATCH (n:Entity) RETURN n.uuid AS u", {}, "",
                                       ReadConsistency::Leader, 0, bounds);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), EngineError::Kind::CallEnded);
  // Asked before the statement, inside it, and once more to tell its error from a fault.
  EXPECT_EQ(asks, 3);
  // A caller that stays gets every row.
  auto all = ok("MATCH (n:Entity) RETURN n.uuid AS u");
  EXPECT_EQ(all.rows.size(), 750u);
}

// A write whose caller's deadline passes, or whose caller goes, while it works inside its
// clauses stops at its next check: it proposes nothing, answers that its caller ended the call
// and frees the gate. Each shape does ten million comprehension elements of work in a SET, a
// CREATE, a MERGE, a DELETE or a WITH after a write; the caller's check before the gate still saw
// it waiting.
TEST_F(EngineScriptTest, AWriteStopsInsideItsClausesWhenItsCallerEnds) {
  std::string busy = "false";
  for (int i = 0; i < 7; ++i) {
    busy = fmt::format("size([v{} IN [0, 1, 2, 3, 4, 5, 6, 7, 8, 9] WHERE {}]) > 0", i, busy);
  }
  busy = "size([w IN [1] WHERE " + busy + "])";
  const auto p = uuids({{"a", 1}, {"d", 4}});
  ok("CREATE (a:Entity {uuid: $a, name: 'alice'})", p);
  const std::vector<std::string> shapes = {
      "MATCH (n:Entity {uuid: $a}) SET n.p = " + busy,
      "CREATE (n:Entity {uuid: $d, p: " + busy + "})",
      "MERGE (n:Entity {uuid: $d, p: " + busy + "})",
      "MATCH (n:Entity {uuid: $a}) DETACH DELETE [x IN [n] WHERE " + busy + " = 0][0]",
      "CREATE (n:Entity {uuid: $d}) WITH n, " + busy + " AS s SET n.s = s",
  };
  enum class Ends { Deadline, Gone };
  for (const auto& shape : shapes) {
    for (const Ends ends : {Ends::Deadline, Ends::Gone}) {
      SCOPED_TRACE(shape + (ends == Ends::Deadline ? " (deadline)" : " (gone)"));
      const uint64_t index_before = applier_->current_index();
      CallBounds bounds;
      int asks = 0;
      if (ends == Ends::Deadline) {
        bounds.deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(20);
      } else {
        bounds.gone = [&] { return ++asks > 1; };
      }
      auto r = engine_->execute_consistent(shape, p, "", ReadConsistency::Leader, 0, bounds);
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind(), EngineError::Kind::CallEnded) << r.error().display();
      if (ends == Ends::Gone) {
        EXPECT_GT(asks, 1);
      }
      EXPECT_EQ(applier_->current_index(), index_before);
      EXPECT_EQ(engine_->gate().state(), WriteGate::State{});
      EXPECT_EQ(column_texts(ok("MATCH (n:Entity) RETURN n.uuid AS u, n.p AS p, n.s AS s")),
                Strings{fmt::format("'{}' null null", US(1))});
    }
  }
}

// The same steps through a self-contained engine, closed and reopened in the middle.
TEST(EngineEmbeddedScripts, CreateMatchSetDeleteAcrossARestart) {
  common::TempDir dir;
  // The embedded group stages snapshots under $TMPDIR: each test keeps its own.
  common::testutil::ScopedEnv tmpdir("TMPDIR", dir.path());
  auto open = [&] { return open_quietly(dir.path()); };
  auto run = [](Engine& e, std::string_view script, const types::ValueMap& p = {}) {
    auto r = e.execute_consistent(script, p, "", ReadConsistency::Linearizable, 0);
    EXPECT_TRUE(r) << script << ": " << r.error().display();
    return r ? std::move(*r) : ExecOutcome{};
  };
  const auto p = uuids({{"a", 1}, {"b", 2}, {"r", 9}});
  uint64_t before_restart = 0;
  {
    auto engine = open();
    ASSERT_TRUE(engine);
    auto created = run(*engine,
                       "CREATE (a:Entity {uuid: $a, name: 'alice'})-[:KNOWS {uuid: $r}]->"
                       "(b:Entity {uuid: $b, name: 'bob'})",
                       p);
    ASSERT_TRUE(created.write_summary);
    EXPECT_EQ(created.write_summary->statements[0].created_uuids, (Strings{US(1), US(2), US(9)}));
    auto set = run(*engine, "MATCH (n {uuid: $a}) SET n.age = 41 RETURN n.age AS age", p);
    EXPECT_EQ(column_texts(set), Strings{"41"});
    before_restart = set.write_summary->applied_index;
    auto marker = graph::apply::read_applied_index(*engine->store(), 0);
    ASSERT_TRUE(marker);
    EXPECT_EQ(*marker, before_restart);
  }
  auto engine = open();
  ASSERT_TRUE(engine);
  EXPECT_EQ(column_texts(run(*engine, "MATCH (a)-[:KNOWS]->(b) RETURN a.name, a.age, b.name")),
            Strings{"'alice' 41 'bob'"});
  auto del = run(*engine, "MATCH (n {uuid: $a}) DETACH DELETE n", p);
  ASSERT_TRUE(del.write_summary);
  EXPECT_EQ(del.write_summary->batches_applied, 1u);
  EXPECT_GT(del.write_summary->applied_index, before_restart);
  EXPECT_EQ(column_texts(run(*engine, "MATCH (n) RETURN n.name")), Strings{"'bob'"});
  EXPECT_EQ(column_texts(run(*engine, "MATCH ()-[r]->() RETURN count(r) AS c")), Strings{"0"});
}

// A data store that lost its newest writes while the raft log kept them (the store's unsynced
// tail, after a crash) reopens behind the log: the first read after the engine opens, at the
// default read level, must already see every write that was acknowledged.
TEST(EngineEmbeddedScripts, AReopenedEngineServesNothingBeforeTheLogIsReplayed) {
  common::TempDir dir;
  common::testutil::ScopedEnv tmpdir("TMPDIR", dir.path());
  auto open = [&] { return open_quietly(dir.path()); };
  auto create = [](Engine& e, int i) {
    types::ValueMap p;
    p["u"] = types::Value(US(static_cast<uint8_t>(i)));
    auto r =
        e.execute_consistent("CREATE (n:Entity {uuid: $u})", p, "", ReadConsistency::Leader, 0);
    ASSERT_TRUE(r) << r.error().display();
  };
  const std::filesystem::path root = dir.path();
  const auto older = root / "older-data";
  {
    auto engine = open();
    ASSERT_TRUE(engine);
    for (int i = 1; i <= 3; ++i) create(*engine, i);
  }
  std::filesystem::copy(root / "data", older, std::filesystem::copy_options::recursive);
  {
    auto engine = open();
    ASSERT_TRUE(engine);
    // Large batches, so that their replay takes a while.
    for (uint8_t batch = 1; batch <= 4; ++batch) {
      types::ValueList ids;
      for (int i = 0; i < 250; ++i) ids.push_back(types::Value(US(static_cast<uint8_t>(i), batch)));
      types::ValueMap p;
      p["ids"] = types::Value(std::move(ids));
      auto r = engine->execute_consistent("UNWIND $ids AS u CREATE (n:Entity {uuid: u, name: u})",
                                          p, "", ReadConsistency::Leader, 0);
      ASSERT_TRUE(r) << r.error().display();
    }
  }
  std::filesystem::remove_all(root / "data");
  std::filesystem::rename(older, root / "data");
  auto engine = open();
  ASSERT_TRUE(engine);
  auto r = engine->execute_consistent("MATCH (n) RETURN count(n) AS c", {}, "",
                                      ReadConsistency::Leader, 0);
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(column_texts(*r), Strings{"1003"});
}

// A script sent again under a request id whose first call was applied applies nothing again,
// and says so: the rows it computed over the first call's result were never stored. Through the
// embedded raft group, across a restart (the deduplication rows are durable), for a script whose
// last batch is answered as a repeat and for one that has nothing left to submit.
TEST(EngineEmbeddedScripts, ScriptsSentAgainUnderAnAppliedRequestIdAreReportedAsRepeats) {
  common::TempDir dir;
  common::testutil::ScopedEnv tmpdir("TMPDIR", dir.path());
  const auto p = uuids({{"c", 1}, {"x", 2}, {"y", 3}, {"z", 4}});
  const std::string increment = "MATCH (n {uuid: $c}) SET n.v = n.v + 1 RETURN n.v AS v";
  const std::string chunked =
      "UNWIND [1, 2] AS k CALL (k) { MATCH (n {uuid: $c}) SET n.v = n.v + 1 } "
      "IN TRANSACTIONS OF 1 ROWS";
  const std::string remove = "MATCH (n {uuid: $x}) DETACH DELETE n";
  const std::string chunked_remove =
      "MATCH (n {uuid: $y}) CALL (n) { DETACH DELETE n } IN TRANSACTIONS OF 1 ROWS";
  const std::string chunk_finds =
      "UNWIND [1] AS k CALL (k) { MATCH (n {uuid: $z}) DETACH DELETE n } IN TRANSACTIONS OF 1 ROWS";
  struct Step {
    const char* what;
    const std::string& script;
    std::string request_id;
    bool repeated;
    int64_t value_after;  // the counter, read back afterwards
  };
  const Step before_restart[] = {
      {"an increment", increment, "inc-1", false, 1},
      {"the increment again", increment, "inc-1", true, 1},
      {"another increment", increment, "inc-2", false, 2},
      {"chunks", chunked, "chunks-1", false, 4},
      {"the chunks again", chunked, "chunks-1", true, 4},
      {"a delete", remove, "del-1", false, 4},
      {"the delete again, with nothing left to delete", remove, "del-1", true, 4},
      {"a delete in chunks", chunked_remove, "cdel-1", false, 4},
      {"the delete in chunks again, with nothing left to delete", chunked_remove, "cdel-1", true,
       4},
      {"a chunk finding what it deletes", chunk_finds, "cfind-1", false, 4},
      {"that chunk again, finding nothing left to delete", chunk_finds, "cfind-1", true, 4},
      {"without an id, never a repeat", increment, "", false, 5},
      {"without an id, again", increment, "", false, 6},
  };
  const Step after_restart[] = {
      {"the first increment after a restart", increment, "inc-1", true, 6},
      {"the delete after a restart", remove, "del-1", true, 6},
      {"the delete in chunks after a restart", chunked_remove, "cdel-1", true, 6},
      {"the chunk finding nothing after a restart", chunk_finds, "cfind-1", true, 6},
      {"a new increment after a restart", increment, "inc-3", false, 7},
  };
  auto play = [&](Engine& e, std::span<const Step> steps) {
    for (const Step& s : steps) {
      SCOPED_TRACE(s.what);
      auto r = e.execute_consistent(s.script, p, s.request_id, ReadConsistency::Leader, 0);
      ASSERT_TRUE(r) << r.error().display();
      ASSERT_TRUE(r->write_summary);
      EXPECT_EQ(r->write_summary->repeated, s.repeated);
      auto v = e.execute_consistent("MATCH (n {uuid: $c}) RETURN n.v", p, "",
                                    ReadConsistency::Linearizable, 0);
      ASSERT_TRUE(v) << v.error().display();
      EXPECT_EQ(column_texts(*v), Strings{std::to_string(s.value_after)});
    }
  };
  {
    auto engine = open_quietly(dir.path());
    ASSERT_TRUE(engine);
    auto made = engine->execute_consistent(
        "CREATE (:Counter {uuid: $c, v: 0}), (:Item {uuid: $x}), (:Item {uuid: $y}), "
        "(:Item {uuid: $z})",
        p, "", ReadConsistency::Leader, 0);
    ASSERT_TRUE(made) << made.error().display();
    play(*engine, before_restart);
  }
  auto engine = open_quietly(dir.path());
  ASSERT_TRUE(engine);
  play(*engine, after_restart);
}

}  // namespace
}  // namespace kelvarin::exec
