// A node losing power while its vector indexes persist their graphs. The engine persists a graph
// only after thousands of changed rows or minutes, so here its registry is told to persist after
// every few changed rows, at once or on a longest wait of zero; scripts that mostly set, replace
// and delete node and edge vectors then write a persisted graph at almost every commit, and the
// power goes at a random moment or just before a random sync, over both stores at once, in both log
// sync modes. Now and then it goes again while the engine opens (hydrating, discarding a graph it
// refused). The engine must open again, and its vector index must agree with the stored vectors:
// one live entry per stored vector, and each stored vector its own nearest through the index and
// the exact scan, in every scope (and the other indexes as the index agreement test checks them).
// KELVARIN_POWER_LOSS_ROUNDS lengthens each case.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "exec/testutil/index_agreement.h"
#include "exec/testutil/power_cut.h"
#include "index/hnsw/registry.h"

namespace kelvarin::exec {
namespace {

using namespace testing::agreement;
using testing::PowerCut;
using LostOverwrite = PowerCut::LostOverwrite;

int rounds_from_env() {
  const char* v = std::getenv("KELVARIN_POWER_LOSS_ROUNDS");
  const int n = v ? std::atoi(v) : 0;
  return n > 0 ? n : 6;
}

// Mostly vector writes: a node made (or replaced) and given a vector, an edge's vector set, a
// vector set again over another, a record deleted with its vector; now and then any other write.
std::string vector_statement(Gen& g, const std::string& p, ValueMap& params) {
  auto param = [&](const std::string& name, Value v) {
    params.insert_or_assign(p + name, std::move(v));
    return "$" + p + name;
  };
  switch (g.pick(10)) {
    case 0:
    case 1:
    case 2: {
      const int i = g.node_index();
      const std::string u = param("u", Value(node_uuid(i)));
      const std::string made = g.chance(25) ? "CREATE (n:" : "MERGE (n:";
      return made + g.label() + " {uuid: " + u +
             "}) SET n.group_id = " + param("g", Value(g.group())) + "; MATCH (n {uuid: " + u +
             "}) CALL db.create.setNodeVectorProperty(n, 'name_embedding', " +
             param("vec", Value(vector_of(i, g.pick(2)))) + ")";
    }
    case 3:
    case 4: {
      const int i = g.node_index();
      return "MATCH (n {uuid: " + param("u", Value(node_uuid(i))) +
             "}) CALL db.create.setNodeVectorProperty(n, 'name_embedding', " +
             param("vec", Value(vector_of(i, g.pick(2)))) + ")";
    }
    case 5:
    case 6: {
      const int i = g.edge_index();
      const std::string r = param("r", Value(edge_uuid(i)));
      return "MATCH (a {uuid: " + param("a", Value(g.node())) +
             "}), (b {uuid: " + param("b", Value(g.node())) + "}) MERGE (a)-[r:" + g.type() +
             " {uuid: " + r + "}]->(b); MATCH ()-[r {uuid: " + r +
             "}]->() CALL db.create.setRelationshipVectorProperty(r, 'fact_embedding', " +
             param("vec", Value(vector_of(i + 10, g.pick(2)))) + ")";
    }
    case 7:
      return "MATCH (n {uuid: " + param("u", Value(g.node())) + "}) DETACH DELETE n";
    default:
      return testing::agreement::statement(g, p, params);
  }
}

Script vector_script(Gen& g) {
  Script s;
  const int n = 1 + g.pick(3);
  for (int i = 0; i < n; ++i) {
    s.text += (i ? "; " : "") + vector_statement(g, "s" + std::to_string(i) + "_", s.params);
  }
  // Now and then a script that fails after its writes: nothing of it may stay behind.
  if (g.chance(10)) s.text += "; CREATE (x:Entity {name: 'no uuid'})";
  return s;
}

class VectorPowerLoss : public IndexAgreementFixture {
 protected:
  void fresh_dir() {
    engine_.reset();
    tmpdir_.reset();
    dir_ = std::make_unique<common::TempDir>();
    tmpdir_ = std::make_unique<common::testutil::ScopedEnv>("TMPDIR", dir_->path());
  }

  template <typename F>
  static void on_new_thread(F f) {
    std::thread(f).join();
  }

  // Persists after every few changed rows, and (half the time) after every fold with changes.
  static void persist_often(Engine& e, Gen& g) {
    index::hnsw::PersistPolicy policy;
    policy.dirty_fraction = 0;
    policy.min_dirty_rows = 1 + g.pick(3);
    policy.max_interval = g.chance(50) ? std::chrono::nanoseconds(0) : std::chrono::hours(1);
    e.hnsw()->enable_persistence(policy);
  }

  // Opens the engine over `power`; null when the power went meanwhile. Any other failure to open
  // is recorded.
  std::shared_ptr<Engine> open_over(const std::shared_ptr<PowerCut>& power) {
    ::testing::internal::CaptureStderr();
    auto e = Engine::open(dir_->path(), Engine::FileOpsOf{power, power});
    const std::string lines = ::testing::internal::GetCapturedStderr();
    if (!e && power->is_cut()) return nullptr;
    EXPECT_TRUE(e) << e.error().display() << "\n" << lines;
    return e ? *e : nullptr;
  }

  struct Case {
    const char* name;
    const char* log_sync;
    LostOverwrite lost;
    bool drop_unsynced_creations;
  };

  void run_case(const Case& c, uint32_t seed) {
    common::testutil::ScopedEnv sync_mode{"KELVARIN_RAFT_SYNC_MODE", c.log_sync};
    Gen g(seed);
    bool persisted = false;
    for (int round = 0; round < rounds_from_env(); ++round) {
      const std::string where = fmt::format("{}, seed {}, round {}", c.name, seed, round);
      SCOPED_TRACE(where);
      auto power = std::make_shared<PowerCut>();
      const bool cut_in_open = round > 0 && g.chance(25);
      if (cut_in_open) power->cut_at_sync(1 + g.pick(12), c.drop_unsynced_creations, c.lost);
      // The engine opens on one thread and takes writes on another, a new pair every round, so
      // that the store's log puts the commits of its maintenance on changing stripes.
      on_new_thread([&] { engine_ = open_over(power); });
      if (HasFailure()) return;
      if (engine_ == nullptr) {
        power->cut(c.drop_unsynced_creations, c.lost);
        continue;
      }
      if (power->is_cut()) {
        // The engine opened, and the power went just after.
        power->cut(c.drop_unsynced_creations, c.lost);
        ::testing::internal::CaptureStderr();
        engine_.reset();
        (void)::testing::internal::GetCapturedStderr();
        continue;
      }
      if (round > 0) {
        check(where);
        if (HasFailure()) return;
      }
      persist_often(*engine_, g);
      std::jthread timer = arm_random_cut(power, g, 60, c.drop_unsynced_creations, c.lost);
      ::testing::internal::CaptureStderr();
      on_new_thread([&] {
        for (int i = 0; i < 80 && !power->is_cut(); ++i) {
          Script s = vector_script(g);
          (void)run(s.text, s.params);
          if (!persisted && !power->is_cut()) {
            persisted = !rows_of(*engine_, storage::Cf::v_hnsw).empty();
          }
          if (g.chance(20)) std::this_thread::sleep_for(std::chrono::milliseconds(g.pick(20)));
        }
      });
      power->cut(c.drop_unsynced_creations, c.lost);
      timer = {};
      engine_.reset();
      (void)::testing::internal::GetCapturedStderr();
    }
    // The case is about persisted graphs: it must have written some.
    EXPECT_TRUE(persisted) << c.name << ": no graph was ever persisted";
    // And the engine opens once more with the power on, its vector index agreeing.
    auto power = std::make_shared<PowerCut>();
    engine_ = open_over(power);
    ASSERT_NE(engine_, nullptr);
    check(fmt::format("{}, seed {}, last opening", c.name, seed));
  }
};

TEST_F(VectorPowerLoss, PersistedGraphsAgreeWithTheStoredVectors) {
  const Case cases[] = {
      {"full sync, undone", "full", LostOverwrite::Undo, false},
      {"full sync, torn, creations dropped", "full", LostOverwrite::Tear, true},
      {"interval sync, torn", "interval", LostOverwrite::Tear, false},
      {"interval sync, undone, creations dropped", "interval", LostOverwrite::Undo, true},
  };
  uint32_t seed = 1;
  for (const Case& c : cases) {
    fresh_dir();
    run_case(c, seed++);
    if (HasFailure()) return;
  }
}

}  // namespace
}  // namespace kelvarin::exec
