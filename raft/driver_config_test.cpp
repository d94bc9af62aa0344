/*
 * Checks the raft driver's settings, status cell, membership-change conversion, error texts and
 * context encoding, mostly through tables of inputs and expected results. Tests that depend on
 * environment variables set them through ScopedEnv objects held in a loop body or block, and then
 * call the function, which reads the environment at that moment. ASSERT is used where later lines
 * would dereference a missing result or index an empty list, EXPECT elsewhere.
 */
#include "raft/driver_config.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "common/testutil/scoped_env.h"
#include "raft/core/codec.h"
#include "raft/driver.h"
#include "raft/testutil/driver_print.h"

namespace kelvarin::raft {
namespace {

using common::testutil::ScopedEnv;

TEST(TicksFromEnv, ParsesMillisecondsIntoTicksOrFallsBack) {
  struct Case {
    std::optional<std::string> value;
    uint64_t ticks;
  };
  // The default of 200 ms is 20 ticks, so 20 marks the inputs that fall back. 11 ms rounds up to 2
  // ticks, while a leading space or a number beyond 64 bits is refused as a whole, not read in
  // part.
  const Case cases[] = {
      {std::nullopt, 20}, {"15", 2},  {"5", 1},     {"+150", 15},
      {"0", 20},          {"-5", 20}, {" 100", 20}, {"abc", 20},
      {"", 20},           {"10", 1},  {"11", 2},    {"99999999999999999999999", 20},
  };
  for (const Case& c : cases) {
    ScopedEnv env("KELVARIN_RAFT_HEARTBEAT_MS", c.value);
    EXPECT_EQ(ticks_from_env("KELVARIN_RAFT_HEARTBEAT_MS", 200), c.ticks)
        << (c.value ? *c.value : "<unset>");
  }
}

TEST(DriverConfig, DefaultsAndTheRaisedElectionBounds) {
  {
    // All three variables are given as unset, so that settings of the machine running the test
    // don't change the expected defaults.
    ScopedEnv h("KELVARIN_RAFT_HEARTBEAT_MS", std::nullopt);
    ScopedEnv mn("KELVARIN_RAFT_ELECTION_MIN_MS", std::nullopt);
    ScopedEnv mx("KELVARIN_RAFT_ELECTION_MAX_MS", std::nullopt);
    core::Config c = driver_config(7);
    EXPECT_EQ(c.id, 7u);
    EXPECT_EQ(c.heartbeat_tick, 20u);
    EXPECT_EQ(c.election_tick, 100u);
    EXPECT_EQ(c.min_election_tick, 100u);
    EXPECT_EQ(c.max_election_tick, 200u);
    // The smaller of 1 MiB and the transport's command limit is taken, so this also requires that
    // limit to be at least 1 MiB.
    EXPECT_EQ(c.max_size_per_msg, 1048576u);
    EXPECT_EQ(c.max_inflight_msgs, 256u);
    EXPECT_TRUE(c.check_quorum);
    EXPECT_TRUE(c.pre_vote);
    EXPECT_EQ(c.applied, 0u);
    EXPECT_TRUE(c.validate());
  }
  {
    // The heartbeat of 150 ticks passes the configured minimum of 100, which is raised to 151. The
    // default maximum of 200 is already above that and stays.
    ScopedEnv h("KELVARIN_RAFT_HEARTBEAT_MS", "1500");
    ScopedEnv mn("KELVARIN_RAFT_ELECTION_MIN_MS", "1000");
    ScopedEnv mx("KELVARIN_RAFT_ELECTION_MAX_MS", std::nullopt);
    core::Config c = driver_config(1);
    EXPECT_EQ(c.heartbeat_tick, 150u);
    EXPECT_EQ(c.election_tick, 151u);
    EXPECT_EQ(c.max_election_tick, 200u);
  }
  {
    ScopedEnv h("KELVARIN_RAFT_HEARTBEAT_MS", std::nullopt);
    ScopedEnv mn("KELVARIN_RAFT_ELECTION_MIN_MS", std::nullopt);
    // 500 ms is 50 ticks, below the default minimum of 100, so the maximum becomes 100 + 1.
    ScopedEnv mx("KELVARIN_RAFT_ELECTION_MAX_MS", "500");
    EXPECT_EQ(driver_config(1).max_election_tick, 101u);
  }
}

TEST(SharedStatus, StartsAtZeroAndPublishesEachField) {
  SharedStatus s;
  EXPECT_EQ(s.leader_id(), 0u);
  EXPECT_EQ(s.term(), 0u);
  EXPECT_EQ(s.applied(), 0u);
  EXPECT_EQ(s.committed(), 0u);
  EXPECT_EQ(s.last_log(), 0u);
  EXPECT_FALSE(s.is_leader());
  Status st;
  // Each number differs from the others, so a field stored in the wrong cell would show up.
  st.leader_id = 2;
  st.term = 3;
  st.applied = 4;
  st.committed = 5;
  st.last_log = 6;
  st.role = core::StateRole::Leader;
  s.publish(st);
  EXPECT_EQ(s.leader_id(), 2u);
  EXPECT_EQ(s.term(), 3u);
  EXPECT_EQ(s.applied(), 4u);
  EXPECT_EQ(s.committed(), 5u);
  EXPECT_EQ(s.last_log(), 6u);
  EXPECT_TRUE(s.is_leader());
  s.set_not_leader();
  EXPECT_FALSE(s.is_leader());
  // Stepping down clears only the leader flag; the term of the last publication stays readable.
  EXPECT_EQ(s.term(), 3u);
}

TEST(DecodeConfChange, BothFormsAndTheNormalEntry) {
  core::ConfChange single{core::ConfChangeType::AddLearnerNode, 9, "ctx-of-single"};
  core::Entry e1{core::EntryType::ConfChange, 1, 5, core::encode_conf_change(single), {}};
  auto v1 = decode_conf_change(e1);
  ASSERT_TRUE(v1) << v1.error();
  ASSERT_EQ(v1->changes.size(), 1u);
  EXPECT_EQ(v1->changes[0].type, core::ConfChangeType::AddLearnerNode);
  EXPECT_EQ(v1->changes[0].node_id, 9u);
  // The context must survive the conversion from the single form.
  EXPECT_EQ(v1->context, "ctx-of-single");

  core::ConfChangeV2 multi = RaftConfChange{RaftConfChange::Kind::Remove, 4}.to_v2();
  // to_v2 leaves the context empty, so one is filled in to make the whole-value comparison below
  // cover it as well.
  multi.context = make_context(1, 2);
  core::Entry e2{core::EntryType::ConfChangeV2, 1, 6, core::encode_conf_change_v2(multi), {}};
  auto v2 = decode_conf_change(e2);
  ASSERT_TRUE(v2);
  EXPECT_EQ(*v2, multi);

  core::Entry normal{core::EntryType::Normal, 1, 7, "x", {}};
  auto bad = decode_conf_change(normal);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().display(), "raft: decode_conf_change on a non-conf-change entry: " +
                                       std::string(core::entry_type_name(core::EntryType::Normal)));

  // The entry type is valid here, so the error has to come from decoding the data, unlike the
  // normal entry above, which is refused by its type.
  core::Entry garbage{core::EntryType::ConfChangeV2, 1, 8, "\xff\xff\xff", {}};
  EXPECT_FALSE(decode_conf_change(garbage));
}

TEST(RaftConfChange, KindsMapToTheCoreChangeTypes) {
  const std::pair<RaftConfChange::Kind, core::ConfChangeType> cases[] = {
      {RaftConfChange::Kind::AddLearner, core::ConfChangeType::AddLearnerNode},
      {RaftConfChange::Kind::AddVoter, core::ConfChangeType::AddNode},
      {RaftConfChange::Kind::Remove, core::ConfChangeType::RemoveNode},
  };
  for (auto [kind, type] : cases) {
    core::ConfChangeV2 cc = RaftConfChange{kind, 3}.to_v2();
    EXPECT_EQ(cc.transition, core::ConfChangeTransition::Auto);
    ASSERT_EQ(cc.changes.size(), 1u);
    EXPECT_EQ(cc.changes[0].type, type);
    EXPECT_EQ(cc.changes[0].node_id, 3u);
    EXPECT_TRUE(cc.context.empty());
  }
}

TEST(SnapshotPolicy, DefaultsAndSettings) {
  {
    ScopedEnv e("KELVARIN_RAFT_SNAPSHOT_LOG_ENTRIES", std::nullopt);
    ScopedEnv b("KELVARIN_RAFT_SNAPSHOT_LOG_MB", std::nullopt);
    SnapshotPolicy p = snapshot_policy_from_env();
    EXPECT_EQ(p.max_log_entries, 50000u);
    EXPECT_EQ(p.max_log_bytes, 64u << 20);
    EXPECT_TRUE(p.enabled());
  }
  {
    ScopedEnv e("KELVARIN_RAFT_SNAPSHOT_LOG_ENTRIES", "0");
    ScopedEnv b("KELVARIN_RAFT_SNAPSHOT_LOG_MB", "0");
    // Both limits must be 0 for this, since either one alone keeps the policy enabled. Zero is a
    // real setting here, whereas ticks_from_env replaces it with the default.
    EXPECT_FALSE(snapshot_policy_from_env().enabled());
  }
  {
    // The variables are judged separately: the unparsable size falls back to 64 MiB without
    // discarding the valid entry count.
    ScopedEnv e("KELVARIN_RAFT_SNAPSHOT_LOG_ENTRIES", "+1000");
    ScopedEnv b("KELVARIN_RAFT_SNAPSHOT_LOG_MB", "junk");
    SnapshotPolicy p = snapshot_policy_from_env();
    EXPECT_EQ(p.max_log_entries, 1000u);
    EXPECT_EQ(p.max_log_bytes, 64u << 20);
  }
}

TEST(RaftHostError, Texts) {
  // The exact wording matters in the pairs that differ by outcome: a plain stop says nothing about
  // the entry, while a stop in flight or a dropped proposal warns that it may still be committed.
  const std::pair<RaftHostError, const char*> cases[] = {
      {RaftHostError::storage("disk"), "raft storage: disk"},
      {RaftHostError::raft("boom"), "raft: boom"},
      {RaftHostError::not_leader(), "not leader"},
      // The entry was appended before the leadership was lost: it may yet commit.
      {RaftHostError::proposal_dropped(),
       "proposal dropped (leadership lost); outcome unknown, the next leader may still commit the "
       "entry"},
      {RaftHostError::unsupported("x"), "unsupported in Stage B: x"},
      {RaftHostError::conf_change_in_flight(), "a configuration change is already in flight"},
      {RaftHostError::group_not_hosted(12), "group 12 not hosted on this node"},
      {RaftHostError::rejected("no"), "proposal rejected before raft: no"},
      {RaftHostError::stopped(), "raft driver stopped"},
      {RaftHostError::stopped_in_flight(),
       "raft driver stopped; outcome unknown, the entry may still be committed"},
      {RaftHostError::read_index_timeout(), "linearizable read-index barrier timed out"},
  };
  for (const auto& [e, text] : cases) EXPECT_EQ(fmt::format("{}", e), text);
}

TEST(Context, SixteenBigEndianBytes) {
  const std::string c = make_context(3, 7);
  // The explicit length of 16 is needed because the literal starts with a zero byte, where
  // construction from a plain C string would end at once. Each number fills eight bytes, highest
  // first.
  EXPECT_EQ(c, std::string("\0\0\0\0\0\0\0\3\0\0\0\0\0\0\0\7", 16));
  auto p = parse_context(c);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->first, 3u);
  EXPECT_EQ(p->second, 7u);
  // Only exactly 16 bytes parse: 15, 17 and none are all refused.
  EXPECT_FALSE(parse_context(c.substr(0, 15)));
  EXPECT_FALSE(parse_context(c + "x"));
  EXPECT_FALSE(parse_context(""));
  // All bits set and the top bit alone check that no byte is cut off or sign-extended on the way
  // through.
  auto big = parse_context(make_context(~uint64_t{0}, uint64_t{1} << 63));
  ASSERT_TRUE(big);
  EXPECT_EQ(big->first, ~uint64_t{0});
  EXPECT_EQ(big->second, uint64_t{1} << 63);
}

}  // namespace
}  // namespace kelvarin::raft
