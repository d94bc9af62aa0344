/*
 * Checks how the routing key is read from parameters, then the plans, shard routing and metrics
 * rows of a coordinator built over one real engine in a temporary directory. The fixture hands the
 * coordinator the same shared pointer it keeps, so a test can compare plans by engine identity and
 * take the expected shard id from the engine itself.
 */
#include "server/coordinator.h"

#include <gtest/gtest.h>

#include <variant>

#include "common/temp_dir.h"
#include "exec/engine.h"
#include "server/metrics_collect.h"

namespace kelvarin::server {
namespace {

using types::Value;
using types::ValueMap;

TEST(RoutingKey, OnlyAStringGroupIdCounts) {
  struct Case {
    const char* name;
    ValueMap params;
    std::string_view want;
  };
  const Case cases[] = {
      {"absent", {}, ""},
      {"not a string", {{"group_id", Value(int64_t{7})}}, ""},
      {"empty", {{"group_id", Value("")}}, ""},
      {"string", {{"group_id", Value("a")}, {"x", Value(true)}}, "a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(routing_key(c.params), c.want);
  }
}

class SingleEngineCoordinator : public ::testing::Test {
 protected:
  void SetUp() override {
    auto e = exec::Engine::open(dir_.sub("node"));
    // A fatal failure here makes gtest skip the test body, so no test runs with a null
    // coordinator.
    ASSERT_TRUE(e) << e.error().display();
    engine_ = *e;
    coordinator_ = Coordinator::single_engine(engine_, 0);
  }
  // Declared first and so destroyed last, after the coordinator and engine pointers below are
  // released.
  common::TempDir dir_{"coordinator"};
  std::shared_ptr<exec::Engine> engine_;
  std::shared_ptr<Coordinator> coordinator_;
};

TEST_F(SingleEngineCoordinator, EveryPlanIsTheOneEngineWhateverTheEpoch) {
  const ValueMap with_group{{"group_id", Value("g")}};
  const ValueMap without_group{};
  for (bool write : {false, true}) {
    for (const ValueMap* params : {&with_group, &without_group}) {
      // The bare node has no routing table, so no client epoch is ever stale.
      for (uint64_t epoch : {0u, 7u}) {
        CypherPlan plan = coordinator_->plan_cypher(*params, write, epoch);
        // Must be fatal, since std::get on any other alternative would throw.
        ASSERT_TRUE(std::holds_alternative<CypherSingle>(plan));
        EXPECT_EQ(std::get<CypherSingle>(plan).engine, engine_);
      }
    }
  }
  auto engines = coordinator_->owner_shard_engines();
  ASSERT_EQ(engines.size(), 1u);
  EXPECT_EQ(engines[0].first, engine_->shard());
  EXPECT_EQ(coordinator_->owner_shard_of(with_group), engine_->shard());
  EXPECT_TRUE(std::holds_alternative<RouteLocal>(coordinator_->route_content("cid", 3)));
}

TEST_F(SingleEngineCoordinator, ExactShardRoutingKnowsOnlyItsOwnShard) {
  EXPECT_TRUE(
      std::holds_alternative<RouteLocal>(coordinator_->route_exact_shard(engine_->shard())));
  // Any id other than the engine's own would do; adding 5 guarantees a different one whatever
  // shard the engine reports.
  RouteOutcome other = coordinator_->route_exact_shard(engine_->shard() + 5);
  ASSERT_TRUE(std::holds_alternative<RoutingStale>(other));
  // Without a routing table there is no epoch to report, so the rejection carries 0.
  EXPECT_EQ(std::get<RoutingStale>(other).current_epoch, 0u);
}

TEST_F(SingleEngineCoordinator, MetricsPageReportsTheOneShardAndNoRaftRows) {
  NodeMetricsSnapshot snap;
  coordinator_metrics_source(coordinator_)->add_rows(snap);
  ASSERT_EQ(snap.stores.size(), 1u);
  EXPECT_EQ(snap.stores[0].shard, engine_->shard());
  EXPECT_TRUE(snap.rafts.empty());
}

}  // namespace
}  // namespace kelvarin::server
