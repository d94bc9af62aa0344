// Batches handed to an engine's effects applier by several threads while the engine closes: each
// one either fails or is acknowledged, none waits for ever, and every acknowledged one is in the
// store when it opens again. Meant to run under the thread sanitizer as well.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "exec/engine.h"
#include "exec/testutil/engine_dir.h"
#include "exec/testutil/write_fixture.h"
#include "graph/apply/applier.h"
#include "graph/read.h"
#include "kelvarin/v1/effects.pb.h"
#include "kelvarin/v1/records.pb.h"

namespace kelvarin::exec {
namespace {

std::string tag_of(std::string_view group) {
  auto b = types::AclTag::group_for(group).to_bytes();
  return std::string(reinterpret_cast<const char*>(b.data()), b.size());
}

// Lane in the first byte, the lane's count in the last two.
types::Uuid16 node_of(uint32_t lane, uint32_t n) {
  types::Uuid16::Bytes b{};
  b[0] = static_cast<uint8_t>(0x10 + lane);
  b[14] = static_cast<uint8_t>(n >> 8);
  b[15] = static_cast<uint8_t>(n);
  return types::Uuid16(b);
}

v1::EffectsBatch one_node(uint32_t shard, uint32_t lane, uint32_t n) {
  v1::EffectsBatch b;
  b.set_shard_id(shard);
  b.set_request_id("stop-race-" + std::to_string(lane) + "-" + std::to_string(n));
  b.set_created_at_us(1);
  v1::NodeRecord& r = *b.add_effects()->mutable_put_node();
  r.set_uuid(testing::UB(node_of(lane, n)));
  r.add_labels(4);
  r.set_name("racer");
  r.set_group_id("race");
  r.set_acl_tag(tag_of("race"));
  r.set_created_at_us(1000);
  return b;
}

class ApplierStopRace : public ::testing::Test, protected testing::EngineDir {};

TEST_F(ApplierStopRace, EveryAcknowledgedBatchOutlivesTheClose) {
  constexpr uint32_t kLanes = 4;
  constexpr uint32_t kRounds = 6;
  // Batches each lane has applied before the engine is let go, so that the close meets a stream.
  constexpr uint32_t kBefore = 5;
  for (uint32_t round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    fresh();
    std::shared_ptr<graph::apply::EffectsApplier> applier = engine_->applier();
    const uint32_t shard = engine_->shard();
    std::mutex mu;
    std::vector<types::Uuid16> acknowledged;
    std::atomic<uint32_t> started{0};
    std::vector<std::thread> lanes;
    for (uint32_t lane = 0; lane < kLanes; ++lane) {
      lanes.emplace_back([&, lane] {
        // Until the applier refuses: the engine has closed under it.
        bool counted = false;
        for (uint32_t n = 1; n < 60000; ++n) {
          auto r = applier->apply(one_node(shard, lane, n));
          if (n == kBefore) {
            started.fetch_add(1);
            counted = true;
          }
          if (!r) break;
          std::lock_guard lock(mu);
          acknowledged.push_back(node_of(lane, n));
        }
        if (!counted) started.fetch_add(1);
      });
    }
    while (started.load() < kLanes) std::this_thread::yield();
    engine_.reset();  // closes the engine and stops its group while the lanes apply
    for (auto& t : lanes) t.join();
    applier.reset();  // what it holds of the closed engine goes with it

    reopen();
    const storage::Store& store = *engine_->store();
    auto txn = store.begin();
    for (const types::Uuid16& u : acknowledged) {
      auto node = graph::read::get_node(txn, store, engine_->shard(), u);
      ASSERT_TRUE(node) << node.error().display();
      EXPECT_TRUE(node->has_value()) << "an acknowledged batch was lost: " << uuid_to_string(u);
    }
  }
}

}  // namespace
}  // namespace kelvarin::exec
