#include "raft/core/config.h"

#include <gtest/gtest.h>

#include "raft/core/raw_node.h"

namespace kelvarin::raft::core {
namespace {

TEST(Config, Validation) {
  struct Case {
    const char* name;
    void (*tweak)(Config&);
    const char* reason;  // nullptr: valid
  };
  const Case cases[] = {
      {"defaults", [](Config&) {}, nullptr},
      {"node zero", [](Config& c) { c.id = 0; }, nullptr},
      {"no heartbeat", [](Config& c) { c.heartbeat_tick = 0; },
       "heartbeat tick must be greater than 0"},
      {"election equals heartbeat", [](Config& c) { c.election_tick = c.heartbeat_tick; },
       "election tick must be greater than heartbeat tick"},
      {"min below election", [](Config& c) { c.min_election_tick = c.election_tick - 1; },
       "min election tick must not be less than election tick"},
      {"max equals min",
       [](Config& c) {
         c.min_election_tick = 20;
         c.max_election_tick = 20;
       },
       "max election tick must be greater than min election tick"},
      {"range of one value",
       [](Config& c) {
         c.min_election_tick = 20;
         c.max_election_tick = 21;
       },
       "election timeout range must hold at least two values so that timeouts are randomized "
       "(max election tick must exceed min election tick by 2 or more)"},
      {"no inflight", [](Config& c) { c.max_inflight_msgs = 0; },
       "max inflight messages must be greater than 0"},
  };
  for (const auto& tc : cases) {
    Config c;
    tc.tweak(c);
    auto r = c.validate();
    if (tc.reason == nullptr) {
      EXPECT_TRUE(r.has_value()) << tc.name;
    } else {
      ASSERT_FALSE(r.has_value()) << tc.name;
      EXPECT_EQ(r.error().kind, RaftError::Kind::ConfigInvalid) << tc.name;
      EXPECT_EQ(r.error().display(), tc.reason) << tc.name;
    }
  }
}

TEST(Config, NodeCreationRefusesInvalidConfigAndBadState) {
  Config c;
  c.heartbeat_tick = 0;
  auto st = std::make_shared<MemStorage>(ConfState{{0}, {}, {}, {}, false});
  EXPECT_FALSE(RawNode::create(c, st).has_value());

  // An applied index beyond the stored commit cannot be honoured.
  Config ok;
  ok.applied = 5;
  auto r = RawNode::create(ok, st);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().display(), "applied index 5 is beyond the commit index 0");
}

TEST(Config, RandomizedElectionTimeoutStaysInRange) {
  Config c;
  c.election_tick = 10;
  c.min_election_tick = 12;
  c.max_election_tick = 15;
  auto st = std::make_shared<MemStorage>(ConfState{{0, 1, 2}, {}, {}, {}, false});
  auto n = RawNode::create(c, st);
  ASSERT_TRUE(n.has_value());
  // The node campaigns only once its randomized timeout, within [min, max), has passed.
  std::set<int> seen;
  for (int round = 0; round < 40; ++round) {
    int ticks = 0;
    while ((*n)->role() == StateRole::Follower) {
      (*n)->tick();
      ++ticks;
      ASSERT_LE(ticks, 15);
    }
    EXPECT_GE(ticks, 12);
    seen.insert(ticks);
    // Back to follower for the next round (a higher-term heartbeat from node 1).
    Message hb;
    hb.type = MessageType::Heartbeat;
    hb.from = 1;
    hb.to = 0;
    hb.term = (*n)->term() + 1;
    ASSERT_TRUE((*n)->step(hb).has_value());
  }
  EXPECT_GT(seen.size(), 1u);
}

}  // namespace
}  // namespace kelvarin::raft::core
