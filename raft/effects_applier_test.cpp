// The engine's submissions through a real data group: a single voter over a real raft log store
// and a real data store, applying with the data-shard state machine.
#include "raft/effects_applier.h"

#include <gtest/gtest.h>

#include "common/testutil/scoped_env.h"
#include "graph/apply/testutil/pack_fixture.h"
#include "raft/data_applier.h"
#include "raft/driver_log_store.h"
#include "raft/handle.h"
#include "raft/storage.h"
#include "raft/testutil/driver_harness.h"

namespace kelvarin::raft {
namespace {

using namespace graph::apply::testing;
using graph::apply::ApplyError;
using graph::apply::ApplyReply;
using graph::apply::kOriginNormal;
using graph::apply::kOriginPackCleanup;
using graph::apply::kOriginPackInstall;

constexpr uint64_t kScope = 5;

class EffectsApplierTest : public ApplyFixture {
 protected:
  // Starts node 1 of the shard's group with `voters`; leads when it is the only one.
  void start(std::vector<uint64_t> voters = {1}) {
    auto s = RaftStorage::open(dir_.sub("raft"), kShard);
    ASSERT_TRUE(s) << s.error().display();
    storage_ = std::make_shared<LogStoreDriverStorage>(std::make_shared<RaftStorage>(*s));
    auto sm = DataApplier::open(store_, kShard);
    ASSERT_TRUE(sm);
    auto [inbox, rx] = mailbox();
    const bool alone = voters.size() == 1;
    auto n = RaftNode::spawn(1, kShard, inbox, std::move(rx), storage_, std::move(*sm), voters);
    ASSERT_TRUE(n) << n.error().display();
    node_ = std::move(*n);
    applier_ = std::make_unique<RaftEffectsApplier>(node_);
    if (alone) {
      ASSERT_TRUE(node_->campaign());
      ASSERT_TRUE(testutil::wait_until([&] { return node_->is_leader_sync(); }));
    }
  }

  v1::EffectsBatch with_origin(v1::EffectsBatch b, int32_t origin) {
    b.set_write_origin(static_cast<v1::WriteOrigin>(origin));
    return b;
  }

  common::testutil::ScopedEnv tmpdir_{"TMPDIR", dir_.path()};
  std::shared_ptr<LogStoreDriverStorage> storage_;
  std::shared_ptr<RaftNode> node_;
  std::unique_ptr<RaftEffectsApplier> applier_;
};

TEST_F(EffectsApplierTest, OperationsRefuseBatchesOfTheWrongOriginOrShapeBeforeProposing) {
  start();
  const v1::EffectsBatch plain = batch({put_node_effect(node(U(1)))});
  const v1::EffectsBatch install = privileged_batch(
      kShard, kOriginPackInstall, {put_node_effect(pack_node(U(2), kScope, pack_group("p")))});
  const v1::EffectsBatch cleanup =
      privileged_batch(kShard, kOriginPackCleanup, {pack_wipe_effect(pack_group("p"), kScope)});
  v1::EffectsBatch short_id_install = install;
  short_id_install.set_request_id("short");

  using Op = graph::apply::ApplyResult (RaftEffectsApplier::*)(v1::EffectsBatch);
  struct Case {
    const char* name;
    Op op;
    v1::EffectsBatch batch;
    ApplyError::Kind kind;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"ordinary with cleanup origin", &RaftEffectsApplier::apply, cleanup,
       ApplyError::Kind::Rejected,
       "committed effects batch rejected: ordinary raft effects proposer accepts only "
       "WRITE_ORIGIN_NORMAL"},
      {"ordinary with install origin", &RaftEffectsApplier::apply, install,
       ApplyError::Kind::Rejected,
       "committed effects batch rejected: ordinary raft effects proposer accepts only "
       "WRITE_ORIGIN_NORMAL"},
      {"install with normal origin", &RaftEffectsApplier::apply_pack_install, plain,
       ApplyError::Kind::Rejected,
       "committed effects batch rejected: pack installer accepts only WRITE_ORIGIN_PACK_INSTALL"},
      {"cleanup with install origin", &RaftEffectsApplier::apply_pack_cleanup, install,
       ApplyError::Kind::Rejected,
       "committed effects batch rejected: pack cleanup accepts only WRITE_ORIGIN_PACK_CLEANUP"},
      {"install of the wrong shape", &RaftEffectsApplier::apply_pack_install, short_id_install,
       ApplyError::Kind::Graph,
       "invalid effects batch: privileged Pack request_id must be 16 bytes"},
  };
  const uint64_t committed = node_->committed_sync();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = ((*applier_).*c.op)(c.batch);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), c.kind);
    EXPECT_EQ(r.error().display(), c.text);
  }
  auto origin7 = applier_->propose(with_origin(plain, 7));
  ASSERT_FALSE(origin7);
  EXPECT_EQ(origin7.error().display(), "committed effects batch rejected: unknown write origin");
  auto st = node_->status();
  ASSERT_TRUE(st);
  EXPECT_EQ(st->committed, committed);
  EXPECT_EQ(*storage_->last_index(), committed);
}

TEST_F(EffectsApplierTest, SubmissionsAnswerTheirIndexAndRepeatsTheirFirstAnswer) {
  start();
  auto first = applier_->apply(
      batch({put_node_effect(node(U(1))), put_node_effect(node(U(2)))}, "request-1"));
  ASSERT_TRUE(first) << first.error().display();
  EXPECT_EQ(first->effects_applied, 2u);
  EXPECT_FALSE(first->repeated);
  EXPECT_EQ(*graph::apply::read_applied_index(store(), kShard), first->applied_index);
  EXPECT_TRUE(
      testutil::wait_until([&] { return applier_->current_index() >= first->applied_index; }));

  // The same request again, even with other effects: the first answer, nothing applied, and the
  // submitter told that it was a repeat (its entry has an index of its own).
  auto again = applier_->apply(batch({put_node_effect(node(U(3)))}, "request-1"));
  ASSERT_TRUE(again) << again.error().display();
  EXPECT_EQ(*again, *first);
  EXPECT_EQ(again->applied_index, first->applied_index);
  EXPECT_TRUE(again->repeated);
  EXPECT_FALSE(get(storage::Cf::g_node, storage::keys::node_key(kShard, U(3))));

  // Privileged Pack batches go through the same road.
  auto installed = applier_->apply_pack_install(privileged_batch(
      kShard, kOriginPackInstall, {put_node_effect(pack_node(U(9), kScope, pack_group("p")))}));
  ASSERT_TRUE(installed) << installed.error().display();
  EXPECT_GT(installed->applied_index, first->applied_index);
  EXPECT_EQ(installed->effects_applied, 1u);
  EXPECT_FALSE(installed->repeated);
}

TEST_F(EffectsApplierTest, ACommittedRejectionComesBackWithTheStateMachinesText) {
  start();
  v1::EffectsBatch foreign = batch({put_node_effect(node(U(1)))});
  foreign.set_shard_id(kShard + 1);
  auto r = applier_->apply(foreign);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ApplyError::Kind::Rejected);
  EXPECT_EQ(r.error().display(), "committed effects batch rejected: batch routed to wrong shard");
  // The group's applied index moved past the rejected entry.
  EXPECT_EQ(*graph::apply::read_applied_index(store(), kShard), node_->committed_sync());
}

TEST_F(EffectsApplierTest, AFollowerAnswersLostLeadership) {
  // Node 2 never runs, so node 1 can never lead.
  start({1, 2});
  auto r = applier_->apply(batch({put_node_effect(node(U(1)))}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ApplyError::Kind::LostLeadership);
  EXPECT_EQ(r.error().display(), "raft proposal lost leadership");
  // No leader was ever heard of, so none is named.
  EXPECT_EQ(r.error().leader(), 0u);
}

TEST_F(EffectsApplierTest, AStoppedGroupAnswersAConsensusFailure) {
  start();
  node_->stop_and_join();
  auto r = applier_->apply(batch({put_node_effect(node(U(1)))}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ApplyError::Kind::Consensus);
  EXPECT_EQ(r.error().display(), "raft consensus failed: raft driver stopped");
}

TEST_F(EffectsApplierTest, AStoreFailureAnswersTheProposerInsteadOfLeavingItWaiting) {
  apply_ok(batch({put_node_effect(node(U(1)))}));
  damage_family(storage::Cf::g_node);
  start();
  ::testing::internal::CaptureStderr();
  auto r = applier_->apply(batch({put_node_effect(node(U(1), "renamed"))}));
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ApplyError::Kind::Consensus) << r.error().display();
  // The entry is committed (other replicas apply it): the proposer is not told it failed.
  EXPECT_NE(r.error().display().find("outcome unknown"), std::string::npos) << r.error().display();
  EXPECT_NE(err.find("committed effects batch storage apply failed: "), std::string::npos) << err;
  // Later submissions are answered too.
  auto later = applier_->apply(batch({put_node_effect(node(U(4)))}));
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error().kind(), ApplyError::Kind::Consensus);
}

}  // namespace
}  // namespace kelvarin::raft
