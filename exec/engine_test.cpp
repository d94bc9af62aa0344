// The engine's opening, commit operations, read levels and vector-index upkeep, over real stores:
// a self-contained engine with its embedded raft group in a temporary directory, and engines over
// a store fixture where only the read side matters.
#include "exec/engine.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <set>
#include <stdexcept>
#include <thread>

#include "common/temp_dir.h"
#include "common/testutil/scoped_env.h"
#include "exec/search.h"
#include "exec/testutil/direct_applier.h"
#include "exec/testutil/exec_fixture.h"
#include "exec/testutil/pipeline_fixture.h"
#include "exec/write.h"
#include "graph/apply/dedup.h"
#include "graph/apply/index_hooks.h"
#include "graph/read.h"
#include "index/hnsw/registry.h"
#include "kelvarin/v1/effects.pb.h"
#include "storage/keys.h"

namespace kelvarin::exec {
namespace {

using common::testutil::ScopedEnv;
using testing::node_record;
using testing::U;
using testing::UB;

std::string tag_bytes(const types::AclTag& t) {
  auto b = t.to_bytes();
  return std::string(reinterpret_cast<const char*>(b.data()), b.size());
}

v1::EffectsBatch put_node_batch(uint32_t shard, const v1::NodeRecord& node, std::string request) {
  v1::EffectsBatch b;
  b.set_shard_id(shard);
  b.set_request_id(std::move(request));
  b.set_created_at_us(1);
  *b.add_effects()->mutable_put_node() = node;
  return b;
}

std::optional<v1::NodeRecord> stored_node(const storage::Store& store, uint32_t shard,
                                          const types::Uuid16& u) {
  auto txn = store.begin();
  auto r = graph::read::get_node(txn, store, shard, u);
  EXPECT_TRUE(r) << r.error().display();
  return r ? *r : std::nullopt;
}

// A self-contained engine in a temporary directory.
class OpenEngineTest : public ::testing::Test {
 protected:
  void SetUp() override { reopen(); }

  void reopen() {
    engine_.reset();
    ::testing::internal::CaptureStderr();
    auto e = Engine::open(dir_.path());
    open_stderr_ = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(e) << e.error().display();
    engine_ = *e;
  }

  Engine& engine() { return *engine_; }

  uint64_t applied() {
    auto a = graph::apply::read_applied_index(*engine_->store(), 0);
    EXPECT_TRUE(a);
    return a ? *a : 0;
  }

  Engine::BatchBuilder put_builder(const v1::NodeRecord& node, std::string request) {
    return [node, request](const storage::Store&, uint32_t shard, v1::EffectsBatch& batch) {
      batch = put_node_batch(shard, node, request);
      return ExecResult<void>();
    };
  }

  common::TempDir dir_;
  // The embedded group stages snapshots under $TMPDIR: each test keeps its own.
  ScopedEnv tmpdir_{"TMPDIR", dir_.path()};
  std::shared_ptr<Engine> engine_;
  std::string open_stderr_;
};

TEST_F(OpenEngineTest, OpensShardZeroUnderDataAndRaft) {
  EXPECT_NE(open_stderr_.find("enrich queue: shard 0 \u2014 0 pending episode(s) indexed\n"),
            std::string::npos)
      << open_stderr_;
  EXPECT_EQ(engine().shard(), 0u);
  EXPECT_TRUE(engine().has_raft_group());
  ASSERT_TRUE(engine().root());
  EXPECT_EQ(*engine().root(), dir_.path());
  EXPECT_TRUE(std::filesystem::is_directory(std::filesystem::path(dir_.path()) / "data"));
  EXPECT_TRUE(std::filesystem::is_directory(std::filesystem::path(dir_.path()) / "raft"));
  EXPECT_EQ(engine().retrieval_tuning(), RetrievalTuning{});
}

TEST_F(OpenEngineTest, CommitBuiltBatchAppliesThroughTheGroupAndReleasesTheGate) {
  const uint64_t before = applied();
  auto r = engine().commit_built_batch(put_builder(node_record(U(1), "alice"), "req-1"));
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_GT(r->applied_index, before);
  EXPECT_EQ(r->effects_applied, 1u);
  EXPECT_EQ(applied(), r->applied_index);
  auto stored = stored_node(*engine().store(), 0, U(1));
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->name(), "alice");
  EXPECT_EQ(engine().gate().state(), WriteGate::State{});

  // The same request id again is answered with the first reply and applies nothing.
  auto again =
      engine().commit_built_batch_background(put_builder(node_record(U(1), "changed"), "req-1"));
  ASSERT_TRUE(again) << again.error().display();
  EXPECT_EQ(again->applied_index, r->applied_index);
  EXPECT_EQ(stored_node(*engine().store(), 0, U(1))->name(), "alice");

  auto shared = engine().commit_prebuilt_background(put_node_batch(0, node_record(U(2)), "req-2"));
  ASSERT_TRUE(shared) << shared.error().display();
  EXPECT_TRUE(stored_node(*engine().store(), 0, U(2)));
}

TEST_F(OpenEngineTest, FailingBuilderLeavesGateIdleAndStoreUnchanged) {
  const uint64_t before = applied();
  auto r = engine().commit_built_batch(
      [](const storage::Store&, uint32_t, v1::EffectsBatch&) -> ExecResult<void> {
        return exec_fail(ExecError::type("builder says no"));
      });
  ASSERT_FALSE(r);
  ASSERT_EQ(r.error().kind(), EngineError::Kind::Exec);
  EXPECT_EQ(r.error().display(), "type error: builder says no");
  EXPECT_EQ(engine().gate().state(), WriteGate::State{});
  EXPECT_EQ(applied(), before);
}

TEST_F(OpenEngineTest, ExceptionWhileStagingReleasesTheGate) {
  EXPECT_THROW((void)engine().commit_built_batch_background(
                   [](const storage::Store&, uint32_t, v1::EffectsBatch&) -> ExecResult<void> {
                     throw std::runtime_error("staging blew up");
                   }),
               std::runtime_error);
  EXPECT_EQ(engine().gate().state(), WriteGate::State{});
  auto r = engine().commit_built_batch(put_builder(node_record(U(3)), "after-throw"));
  EXPECT_TRUE(r) << r.error().display();
}

TEST_F(OpenEngineTest, PackTaggedRecordFailsThePreflightAndIsNeverProposed) {
  const uint64_t before = applied();
  auto node = node_record(U(4));
  node.set_acl_tag(tag_bytes(types::AclTag::pack(42)));
  auto r = engine().commit_built_batch(put_builder(node, "pack"));
  ASSERT_FALSE(r);
  ASSERT_EQ(r.error().kind(), EngineError::Kind::Exec);
  ASSERT_TRUE(r.error().exec_error());
  EXPECT_EQ(r.error().exec_error()->kind(), ExecError::Kind::Graph);
  EXPECT_EQ(applied(), before);  // not proposed: the group's log did not move
  EXPECT_FALSE(stored_node(*engine().store(), 0, U(4)));
}

TEST_F(OpenEngineTest, PackBatchesWithoutAuthorityAreRefusedBeforeThePreflight) {
  struct Case {
    const char* what;
    uint32_t shard;
    int32_t origin;
    bool install;
    const char* text;
  };
  const Case cases[] = {
      {"install with normal origin", 0, 0, true,
       "unsupported in read execution: invalid pack installer batch authority"},
      {"install for another shard", 9, 1, true,
       "unsupported in read execution: invalid pack installer batch authority"},
      {"cleanup with install origin", 0, 1, false,
       "unsupported in read execution: invalid pack cleanup batch authority"},
  };
  for (const auto& c : cases) {
    auto batch = put_node_batch(c.shard, node_record(U(5)), c.what);
    batch.set_write_origin(static_cast<v1::WriteOrigin>(c.origin));
    auto r = c.install ? engine().commit_built_pack_install_batch_background(
                             [&](const storage::Store&, uint32_t, v1::EffectsBatch& b) {
                               b = batch;
                               return ExecResult<void>();
                             })
                       : engine().commit_pack_cleanup_batch_background(batch);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().display(), c.text) << c.what;
    EXPECT_EQ(engine().gate().state(), WriteGate::State{}) << c.what;
  }
}

TEST_F(OpenEngineTest, ForegroundWriterGivesUpAfterTheConfiguredWait) {
  engine().with_write_gate_wait(std::chrono::milliseconds(1));
  auto held = engine().gate().lock_background_exclusive();
  auto r = engine().commit_built_batch(put_builder(node_record(U(6)), "busy"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), EngineError::Kind::WriteGateBusy);
  EXPECT_EQ(r.error().display(),
            "write gate of shard 0 busy: gave up after waiting 1 ms for other writers; retry the "
            "write");
  EXPECT_EQ(engine().gate().state(), (WriteGate::State{0, 0, 0, true}));
  held.release();
  EXPECT_TRUE(engine().commit_built_batch(put_builder(node_record(U(6)), "busy")));
}

TEST_F(OpenEngineTest, ReopenedEngineResumesFromTheAppliedMarker) {
  auto first = engine().commit_built_batch(put_builder(node_record(U(7), "before"), "r-a"));
  ASSERT_TRUE(first) << first.error().display();
  reopen();
  EXPECT_EQ(applied(), first->applied_index);
  EXPECT_EQ(stored_node(*engine().store(), 0, U(7))->name(), "before");
  auto second = engine().commit_built_batch(put_builder(node_record(U(8), "after"), "r-b"));
  ASSERT_TRUE(second) << second.error().display();
  EXPECT_GT(second->applied_index, first->applied_index);
  // The first request id is still remembered after the restart.
  auto dup = engine().commit_built_batch(put_builder(node_record(U(7), "dup"), "r-a"));
  ASSERT_TRUE(dup);
  EXPECT_EQ(dup->applied_index, first->applied_index);
  EXPECT_EQ(stored_node(*engine().store(), 0, U(7))->name(), "before");
}

// A script whose caller names no request id gets one of its own on every entry point, on every
// thread and after a restart: were two alike, the second write would be answered as a duplicate
// and never applied. A caller's own id still deduplicates.
TEST_F(OpenEngineTest, WritesWithoutARequestIdAreNeverTakenForDuplicates) {
  ASSERT_TRUE(engine().commit_built_batch(put_builder(node_record(U(9), "start"), "seed")));
  const std::string set = "MATCH (n {uuid: $u}) SET n.name = $v";
  types::ValueMap params;
  params["u"] = types::Value(uuid_to_string(U(9)));
  params["v"] = types::Value(std::string("same"));
  using Entry = std::function<EngineResult<ExecOutcome>(Engine&, std::string)>;
  const std::vector<std::pair<std::string, Entry>> entries = {
      {"execute", [&](Engine& e, std::string) { return e.execute(set, params); }},
      {"consistent",
       [&](Engine& e, std::string id) {
         return e.execute_consistent(set, params, std::move(id), ReadConsistency::Leader, 0);
       }},
      {"consistent scoped",
       [&](Engine& e, std::string id) {
         return e.execute_consistent_scoped(set, params, std::move(id), ReadConsistency::Leader, 0,
                                            {types::AclTag::group_for("g")});
       }},
  };
  auto write = [&](const Entry& entry, std::string id) -> uint64_t {
    auto r = entry(engine(), std::move(id));
    EXPECT_TRUE(r) << r.error().display();
    return r && r->write_summary ? r->write_summary->applied_index : 0;
  };
  for (int round = 0; round < 2; ++round) {
    if (round == 1) reopen();
    for (const auto& [name, entry] : entries) {
      SCOPED_TRACE(name + (round == 1 ? " after a restart" : ""));
      const uint64_t first = write(entry, "");
      EXPECT_GT(write(entry, ""), first);
      if (name == "execute") continue;  // takes no id from its caller
      const std::string own = name + " own id " + std::to_string(round);
      const uint64_t mine = write(entry, own);
      EXPECT_GT(mine, first);
      EXPECT_EQ(write(entry, own), mine);
    }
  }
  // From several threads at once: every write is applied under an index of its own.
  constexpr int kThreads = 4;
  constexpr int kEach = 8;
  std::vector<std::vector<uint64_t>> got(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) got[t].push_back(write(entries[0].second, ""));
    });
  }
  for (auto& t : threads) t.join();
  std::set<uint64_t> indexes;
  for (const auto& g : got) indexes.insert(g.begin(), g.end());
  EXPECT_EQ(indexes.size(), size_t{kThreads * kEach});
  EXPECT_EQ(indexes.count(0), 0u);
}

// A SET that ends its statement leaves no row anyone reads: its last item stages the record it
// changed without binding it, while the items before it still bind theirs for the later ones.
TEST_F(OpenEngineTest, SetEndingItsStatementKeepsWhatEachItemReads) {
  ASSERT_TRUE(engine().commit_built_batch(put_builder(node_record(U(9), "start"), "seed")));
  types::ValueMap params;
  params["u"] = types::Value(uuid_to_string(U(9)));
  struct Case {
    const char* script;
    const char* stored;  // x and y after it
  };
  const std::vector<Case> cases = {
      {"MATCH (n {uuid: $u}) SET n.x = 1, n.y = n.x + 1", "1 2"},
      {"MATCH (n {uuid: $u}) SET n.x = 5, n.x = n.x * 2", "10 2"},
      {"MATCH (n {uuid: $u}) SET n.x = 3 WITH n SET n.y = n.x", "3 3"},
      {"MATCH (n {uuid: $u}) SET n.x = 4, n.y = 0 SET n.y = n.x + n.y", "4 4"},
      {"MATCH (n {uuid: $u}) SET n.x = n.x + 1", "5 4"},
  };
  for (int round = 0; round < 2; ++round) {
    if (round == 1) reopen();
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.script) + (round == 1 ? " after a restart" : ""));
      auto w = engine().execute(c.script, params);
      ASSERT_TRUE(w) << w.error().display();
      auto r = engine().execute("MATCH (n {uuid: $u}) RETURN n.x AS x, n.y AS y", params);
      ASSERT_TRUE(r) << r.error().display();
      EXPECT_EQ(testing::texts(r->rows), (std::vector<std::string>{c.stored}));
    }
  }
}

TEST_F(OpenEngineTest, ReplacedStoredVectorsRehydrateAtOnce) {
  // A vector the registry has not seen, as an installed image would leave it.
  auto txn = engine().store()->begin();
  std::string blob(8, '\0');
  blob[3] = 0x3f;
  ASSERT_TRUE(
      txn.put(engine().store()->cf(storage::Cf::v_vec), storage::keys::vec_key(0, 0, U(9)), blob));
  ASSERT_TRUE(txn.commit());
  ASSERT_TRUE(engine().commit_built_batch(put_builder(node_record(U(9)), "vec-owner")));
  ::testing::internal::CaptureStderr();
  engine().index_maintenance()->vectors_swept(*engine().store(), 0);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("enrich queue: shard 0 \u2014 0 pending episode(s) reindexed after install"),
            std::string::npos)
      << err;
  auto sizes = engine().hnsw_index_sizes();
  ASSERT_FALSE(sizes.empty());
  EXPECT_EQ(sizes.front().live_count, 1u);
}

TEST_F(OpenEngineTest, VectorIndexesMatchAFullRebuildAcrossWritesWithAndWithoutVectors) {
  types::ValueMap p;
  p["a"] = types::Value(uuid_to_string(U(1)));
  p["b"] = types::Value(uuid_to_string(U(2)));
  auto run = [&](std::string_view script) {
    auto r = engine().execute(script, p);
    ASSERT_TRUE(r) << script << ": " << r.error().display();
  };
  run("CREATE (:Entity {uuid: $a, name: 'alice', group_id: 'g'}), "
      "(:Entity {uuid: $b, name: 'bob', group_id: 'g'})");
  // Writes that log vector operations between writes that log none; after each one the engine's
  // indexes hold what a registry built from the store holds.
  struct Step {
    const char* script;
    uint64_t live;
  };
  const Step steps[] = {
      {"MATCH (n {uuid: $a}) CALL db.create.setNodeVectorProperty(n, 'name_embedding', [1, 0, 0])",
       1},
      {"MATCH (n {uuid: $a}) SET n.score = 1", 1},
      {"MATCH (n {uuid: $b}) SET n.score = 2", 1},
      {"MATCH (n {uuid: $b}) CALL db.create.setNodeVectorProperty(n, 'name_embedding', [0, 1, 0])",
       2},
      {"MATCH (n {uuid: $a}) SET n.name = 'alicia'", 2},
      {"MATCH (n {uuid: $a}) DETACH DELETE n", 1},
      {"MATCH (n {uuid: $b}) SET n.score = 3", 1},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.script);
    run(step.script);
    ::testing::internal::CaptureStderr();
    index::hnsw::HnswRegistry rebuilt;
    auto h = rebuilt.hydrate_shard(*engine().store(), 0);
    ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(h) << h.error().display();
    std::vector<HnswIndexSize> want;
    for (const auto& s : rebuilt.index_sizes()) {
      if (s.shard == 0 && s.node_count > 0) want.push_back({s.kind, s.node_count, s.live_count});
    }
    std::vector<HnswIndexSize> got;
    for (const auto& s : engine().hnsw_index_sizes()) {
      if (s.node_count > 0) got.push_back(s);
    }
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got.front().live_count, step.live);
    EXPECT_EQ(got.front().live_count, want.front().live_count);
    // The vector written last is found right after writes that logged none.
    const std::vector<float> query{0, 1, 0};
    auto hits = engine().nearest_in_group("g", 0, query, 2, -1.0f);
    ASSERT_TRUE(hits) << hits.error().display();
    EXPECT_EQ(hits->size(), step.live);
  }
}

// ---- read levels, over a store fixture and a scripted view of a raft group ----

// The barrier's view of a group, scripted by the test: applied catches up by `step` per read.
class ScriptedGroup final : public EngineRaftGroup {
 public:
  ScriptedGroup(uint64_t applied, uint64_t committed, bool leader, uint64_t step = 0)
      : applied_(applied), committed_(committed), leader_(leader), step_(step) {}
  uint64_t applied_sync() const override {
    ++reads;
    const uint64_t a = applied_;
    applied_ = std::min(committed_, applied_ + step_);
    return a;
  }
  uint64_t committed_sync() const override { return committed_; }
  bool is_leader_sync() const override { return leader_; }
  mutable std::atomic<uint64_t> reads{0};

 private:
  mutable uint64_t applied_;
  uint64_t committed_;
  bool leader_;
  uint64_t step_;
};

class ReadLevelTest : public testing::ExecFixture {
 protected:
  std::shared_ptr<Engine> engine_with(std::shared_ptr<EngineRaftGroup> group) {
    auto e = Engine::with_applier(store_, kShard, nullptr);
    if (group) e->with_raft_group(std::move(group));
    return e;
  }
};

TEST(ReadBarrierTimeout, EnvironmentVariableTable) {
  struct Case {
    std::optional<std::string> value;
    int64_t ms;
  };
  const Case cases[] = {
      {std::nullopt, 30000}, {"0", 30000},  {"-5", 30000},  {"", 30000},
      {"abc", 30000},        {"+250", 250}, {"1500", 1500}, {" 20", 30000},
  };
  for (const auto& c : cases) {
    ScopedEnv env("KELVARIN_READ_BARRIER_TIMEOUT_MS", c.value);
    EXPECT_EQ(read_barrier_timeout().count(), c.ms) << (c.value ? *c.value : "<unset>");
  }
}

TEST_F(ReadLevelTest, LinearizableReadOnDeposedLeaderFailsAtOnce) {
  auto group = std::make_shared<ScriptedGroup>(5, 9, false);
  auto e = engine_with(group);
  auto r = e->prepare_read(ReadConsistency::Linearizable, 0);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), EngineError::Kind::Barrier);
  EXPECT_EQ(r.error().display(),
            "linearizable read barrier failed: this node is no longer the leader of its raft "
            "group");
  EXPECT_EQ(group->reads.load(), 0u);
}

TEST_F(ReadLevelTest, BarrierWaitsUntilAppliedReachesCommitted) {
  auto group = std::make_shared<ScriptedGroup>(1, 4, true, 1);
  auto e = engine_with(group);
  EXPECT_TRUE(e->prepare_read(ReadConsistency::Linearizable, 0));
  EXPECT_GE(group->reads.load(), 4u);
  // A zero lag budget on a self-contained engine waits the same way.
  auto stale = std::make_shared<ScriptedGroup>(1, 3, true, 1);
  EXPECT_TRUE(engine_with(stale)->prepare_read(ReadConsistency::Stale, 0));
  EXPECT_GE(stale->reads.load(), 3u);
}

TEST_F(ReadLevelTest, BarrierTimesOutNamingLabelAndIndexes) {
  ScopedEnv env("KELVARIN_READ_BARRIER_TIMEOUT_MS", "5");
  struct Case {
    ReadConsistency level;
    const char* label;
  };
  for (const auto& c : {Case{ReadConsistency::Linearizable, "a linearizable read"},
                        Case{ReadConsistency::Stale, "a zero-lag stale read"}}) {
    auto e = engine_with(std::make_shared<ScriptedGroup>(3, 8, true));
    auto r = e->prepare_read(c.level, 0);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(),
              fmt::format("linearizable read barrier failed: {} timed out waiting for the state "
                          "machine to catch up: applied 3, committed 8. The node is still "
                          "replaying its log (or replay is stuck); retry, or read at "
                          "ReadConsistency::Leader to accept leader-local state.",
                          c.label));
  }
}

TEST_F(ReadLevelTest, LevelsThatDoNotWait) {
  // A lag budget: no wait even though the group lags.
  auto lagging = std::make_shared<ScriptedGroup>(1, 100, true);
  EXPECT_TRUE(engine_with(lagging)->prepare_read(ReadConsistency::Stale, 50));
  EXPECT_TRUE(engine_with(lagging)->prepare_read(ReadConsistency::Leader, 0));
  EXPECT_EQ(lagging->reads.load(), 0u);
  // A cluster engine adds nothing to a linearizable or zero-lag read.
  auto cluster = engine_with(nullptr);
  EXPECT_TRUE(cluster->prepare_read(ReadConsistency::Linearizable, 0));
  EXPECT_TRUE(cluster->prepare_read(ReadConsistency::Stale, 0));
}

TEST_F(ReadLevelTest, StaleReadDuringInstallIsRefusedAndNextRefreshRehydrates) {
  auto e = engine_with(nullptr);
  put(storage::Cf::s_meta, storage::keys::meta_key(kShard, 0x02), "");
  auto r = e->prepare_read(ReadConsistency::Stale, 1000);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(),
            "shard 7 is installing a snapshot; a stale read cannot be served yet");
  EXPECT_TRUE(e->refresh_pending());
  // Leader reads do not look at the install flag.
  EXPECT_TRUE(e->prepare_read(ReadConsistency::Leader, 0));

  del(storage::Cf::s_meta, storage::keys::meta_key(kShard, 0x02));
  // A stored vector that the registry has never seen: only a re-hydration finds it.
  std::string blob(8, '\0');
  blob[3] = 0x3f;  // 0.5f, little-endian
  blob[2] = static_cast<char>(0x00);
  put(storage::Cf::v_vec, storage::keys::vec_key(kShard, 0, U(1)), blob);
  auto node = node_record(U(1));
  put_node(node);
  ::testing::internal::CaptureStderr();
  auto refreshed = e->refresh_hnsw(0);
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(refreshed) << refreshed.error().display();
  EXPECT_EQ(
      err.rfind("enrich queue: shard 7 \u2014 0 pending episode(s) reindexed after install\n", 0),
      0u)
      << err;
  EXPECT_FALSE(e->refresh_pending());
  auto sizes = e->hnsw_index_sizes();
  ASSERT_FALSE(sizes.empty());
  EXPECT_EQ(sizes.front().live_count, 1u);
}

// The batch is durable before the vector indexes catch up: a failing catch-up is reported as
// such, and the batch stays applied.
TEST_F(ReadLevelTest, MaintenanceFailureAfterApplyIsReportedAndTheBatchStays) {
  put(storage::Cf::v_log, storage::keys::vlog_key(kShard, 1, 0), "x");
  damage_family(storage::Cf::v_log);
  auto applier = std::make_shared<testing::DirectApplier>(store_, kShard);
  auto e = Engine::with_applier(store_, kShard, applier);
  auto r = e->commit_built_batch([](const storage::Store&, uint32_t shard, v1::EffectsBatch& b) {
    b = put_node_batch(shard, node_record(U(1), "kept"), "r");
    return ExecResult<void>();
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), EngineError::Kind::HnswMaintenance);
  EXPECT_EQ(r.error().display().rfind("hnsw maintenance failed: ", 0), 0u) << r.error().display();
  EXPECT_EQ(stored_node(*store_, kShard, U(1))->name(), "kept");
  EXPECT_EQ(e->gate().state(), WriteGate::State{});
}

TEST_F(ReadLevelTest, IndexSizesKeepOnlyTheEnginesShard) {
  auto e = engine_with(nullptr);
  (void)e->hnsw()->index(kShard + 1, 0);
  (void)e->hnsw()->index(kShard, 1);
  (void)e->hnsw()->index(kShard - 1, 0);
  auto sizes = e->hnsw_index_sizes();
  ASSERT_EQ(sizes.size(), 1u);
  EXPECT_EQ(sizes[0].kind, 1u);
}

TEST_F(ReadLevelTest, RetrievalTuningIsReplacedWhole) {
  auto e = engine_with(nullptr);
  RetrievalTuning t;
  t.clue_enabled = false;
  t.clue_intents = ClueIntents{true, true, false, false};
  t.max_clues = 7;
  t.ppr_damping = 0.5;
  t.ppr_node_cap = 10;
  e->set_retrieval_tuning(t);
  EXPECT_EQ(e->retrieval_tuning(), t);
}

}  // namespace
}  // namespace kelvarin::exec
