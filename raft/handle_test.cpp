// Typed data proposals through the group handle: what is refused before anything reaches the
// driver, and what an accepted proposal puts in the log.
#include "raft/handle.h"

#include <gtest/gtest.h>

#include "common/temp_dir.h"
#include "graph/apply/testutil/pack_fixture.h"
#include "kelvarin/v1/effects.pb.h"
#include "proto/canonical.h"
#include "raft/testutil/driver_harness.h"

namespace kelvarin::raft {
namespace {

using namespace graph::apply::testing;
using graph::apply::kOriginNormal;
using graph::apply::kOriginPackCleanup;
using graph::apply::kOriginPackInstall;
using testutil::Harness;

constexpr uint32_t kShard = 1;
constexpr uint64_t kScope = 5;

v1::EffectsBatch ordinary(int32_t origin) {
  v1::EffectsBatch b;
  b.set_shard_id(kShard);
  b.set_created_at_us(1'000'000);
  b.set_write_origin(static_cast<v1::WriteOrigin>(origin));
  *b.add_effects() = put_node_effect(node(U(1)));
  return b;
}

v1::EffectsBatch install() {
  return privileged_batch(kShard, kOriginPackInstall,
                          {put_node_effect(pack_node(U(1), kScope, pack_group("pack a")))});
}

v1::EffectsBatch cleanup() {
  return privileged_batch(kShard, kOriginPackCleanup,
                          {pack_wipe_effect(pack_group("pack a"), kScope)});
}

void lead_alone(Harness& h) {
  ASSERT_TRUE(h.start(1));
  ASSERT_TRUE(h.node(1).campaign());
  ASSERT_TRUE(h.wait_leader());
}

TEST(ProposeData, RefusalsReachNeitherTheDriverNorTheLog) {
  common::TempDir dir("handle");
  Harness data({1}, dir.sub("data"));
  lead_alone(data);
  Harness meta({1}, dir.sub("meta"), 0);
  meta[1].kv->kind = RaftGroupKind::Meta;
  lead_alone(meta);

  v1::EffectsBatch install_without_request_id = install();
  install_without_request_id.set_request_id("short");
  v1::EffectsBatch cleanup_of_two = cleanup();
  *cleanup_of_two.add_effects() = pack_wipe_effect(pack_group("pack a"), kScope);

  struct Case {
    const char* name;
    Harness* group;
    DataProposalKind kind;
    v1::EffectsBatch batch;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"effects to the meta group", &meta, DataProposalKind::Effects, ordinary(kOriginNormal),
       "Effects command cannot target a non-data group"},
      {"install to the meta group", &meta, DataProposalKind::PackInstall, install(),
       "Pack install command cannot target a non-data group"},
      {"cleanup to the meta group", &meta, DataProposalKind::PackCleanup, cleanup(),
       "Pack cleanup command cannot target a non-data group"},
      {"ordinary with install origin", &data, DataProposalKind::Effects, install(),
       "ordinary data proposal rejects privileged write origin"},
      {"ordinary with cleanup origin", &data, DataProposalKind::Effects, cleanup(),
       "ordinary data proposal rejects privileged write origin"},
      {"install with normal origin", &data, DataProposalKind::PackInstall, ordinary(kOriginNormal),
       "pack install proposal requires WRITE_ORIGIN_PACK_INSTALL"},
      {"install with cleanup origin", &data, DataProposalKind::PackInstall, cleanup(),
       "pack install proposal requires WRITE_ORIGIN_PACK_INSTALL"},
      {"cleanup with install origin", &data, DataProposalKind::PackCleanup, install(),
       "pack cleanup proposal requires WRITE_ORIGIN_PACK_CLEANUP"},
      {"install of the wrong shape", &data, DataProposalKind::PackInstall,
       install_without_request_id,
       "invalid effects batch: privileged Pack request_id must be 16 bytes"},
      {"cleanup of the wrong shape", &data, DataProposalKind::PackCleanup, cleanup_of_two,
       "invalid effects batch: Pack cleanup requires exactly one graph wipe"},
      {"a kind outside the three", &data, static_cast<DataProposalKind>(3), ordinary(kOriginNormal),
       "unknown data proposal kind"},
  };
  const uint64_t data_last = *data[1].storage->last_index();
  const uint64_t meta_last = *meta[1].storage->last_index();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = c.group->node(1).propose_data(c.kind, c.batch);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, RaftHostError::Kind::Rejected);
    EXPECT_EQ(r.error().display(), "proposal rejected before raft: " + c.text);
  }
  EXPECT_EQ(*data[1].storage->last_index(), data_last);
  EXPECT_EQ(*meta[1].storage->last_index(), meta_last);
  EXPECT_TRUE(data[1].kv->snapshot_state().order.empty());
  EXPECT_TRUE(meta[1].kv->snapshot_state().order.empty());
}

TEST(ProposeData, EachKindProposesTheBareBatchEncoding) {
  common::TempDir dir("handle");
  Harness h({1}, dir.path());
  lead_alone(h);
  const std::vector<std::pair<DataProposalKind, v1::EffectsBatch>> accepted = {
      {DataProposalKind::Effects, ordinary(kOriginNormal)},
      {DataProposalKind::PackInstall, install()},
      {DataProposalKind::PackCleanup, cleanup()},
  };
  for (const auto& [kind, batch] : accepted) {
    auto a = h.node(1).propose_data(kind, batch);
    ASSERT_TRUE(a) << a.error();
    EXPECT_EQ(a->reply, "ok " + std::to_string(a->index));
  }
  std::lock_guard lk(h[1].kv->mu);
  ASSERT_EQ(h[1].kv->data.size(), accepted.size());
  for (size_t i = 0; i < accepted.size(); ++i) {
    EXPECT_EQ(h[1].kv->data[i], proto::encode_canonical(accepted[i].second));
  }
}

TEST(ProposeData, AStoppedGroupAnswersStopped) {
  common::TempDir dir("handle");
  Harness h({1}, dir.path());
  lead_alone(h);
  h.node(1).stop_and_join();
  auto r = h.node(1).propose_data(DataProposalKind::Effects, ordinary(kOriginNormal));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "raft driver stopped");
}

}  // namespace
}  // namespace kelvarin::raft
