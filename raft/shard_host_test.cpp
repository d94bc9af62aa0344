// The shard host over the node's real stores: the raft log store and the staging directory in a
// temporary raft directory, real data stores for the data groups, single-voter groups of node 1.
// The meta group runs a small recording state machine in place of the cluster-metadata one.
#include "raft/shard_host.h"

#include <fcntl.h>
#include <fmt/core.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "common/temp_dir.h"
#include "common/testutil/scoped_env.h"
#include "graph/apply/dedup.h"
#include "graph/apply/frame.h"
#include "graph/apply/pack_artifacts.h"
#include "graph/apply/testutil/pack_fixture.h"
#include "graph/read.h"
#include "graph/schema.h"
#include "graph/snapshot.h"
#include "index/apply_indexes.h"
#include "kelvarin/v1/effects.pb.h"
#include "kelvarin/v1/meta.pb.h"
#include "kelvarin/v1/raft.pb.h"
#include "proto/canonical.h"
#include "proto/value_convert.h"
#include "raft/core/codec.h"
#include "raft/data_applier.h"
#include "raft/snapshot_store.h"
#include "raft/testutil/driver_dir_staging.h"
#include "raft/testutil/driver_harness.h"
#include "raft/testutil/driver_kv_applier.h"
#include "raft/testutil/transport_inproc.h"
#include "storage/column_families.h"
#include "storage/keys.h"
#include "storage/store.h"

namespace kelvarin::raft {
namespace {

namespace gt = graph::apply::testing;
using graph::testing::U;
using testutil::wait_until;

constexpr uint64_t kNode = 1;
constexpr uint64_t kScope = 5;

// Every entry a group applied: (index, data).
struct Seen {
  std::mutex mu;
  std::vector<std::pair<uint64_t, std::string>> entries;

  std::vector<std::pair<uint64_t, std::string>> copy() {
    std::lock_guard lk(mu);
    return entries;
  }
};

// Answers "{tag} {index}" and records what it applied. Nothing survives a restart.
class RecordingApplier final : public RaftApplier {
 public:
  RecordingApplier(RaftGroupKind kind, std::string tag, std::shared_ptr<Seen> seen)
      : kind_(kind), tag_(std::move(tag)), seen_(std::move(seen)) {}

  std::expected<std::string, std::string> apply(const core::Entry& e) override {
    std::lock_guard lk(seen_->mu);
    seen_->entries.emplace_back(e.index, e.data);
    return fmt::format("{} {}", tag_, e.index);
  }
  std::expected<std::string, std::string> snapshot() override { return std::string(); }
  std::expected<void, std::string> restore(std::string_view) override { return {}; }
  RaftGroupKind kind() const override { return kind_; }

 private:
  RaftGroupKind kind_;
  std::string tag_;
  std::shared_ptr<Seen> seen_;
};

v1::RaftCommand meta_command(int n) {
  v1::RaftCommand c;
  // Any arm will do: the host never looks inside a meta command.
  c.mutable_meta()->mutable_intern_name()->set_name(fmt::format("name-{}", n));
  return c;
}

v1::RaftCommand effects_command(v1::EffectsBatch b) {
  v1::RaftCommand c;
  *c.mutable_effects() = std::move(b);
  return c;
}

v1::EffectsBatch normal_batch(uint32_t shard, const types::Uuid16& id) {
  return gt::privileged_batch(shard, graph::apply::kOriginNormal,
                              {gt::put_node_effect(gt::node(id))},
                              fmt::format("req-{}-{}", shard, id.bytes()[15]));
}

class ShardHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    open_host();
    for (uint32_t shard : {1u, 2u}) {
      auto s = storage::Store::open(dir_.sub(fmt::format("data-{}", shard)),
                                    storage::MemoryBudget{"test", 0, 0, 64ull << 20});
      ASSERT_TRUE(s) << s.error().display();
      stores_[shard] = *s;
    }
  }

  void open_host() {
    auto h =
        ShardHost::new_unserved(kNode, "127.0.0.1:1", dir_.sub("raft"), {{kNode, "127.0.0.1:1"}});
    ASSERT_TRUE(h) << h.error().display();
    host_ = *h;
  }

  std::shared_ptr<Seen> seen(uint32_t group) {
    auto& s = seen_[group];
    if (!s) s = std::make_shared<Seen>();
    return s;
  }

  // Starts the group and waits until it leads.
  std::shared_ptr<RaftNode> start(uint32_t group, RaftGroupKind kind,
                                  std::optional<DataTarget> target = {}) {
    auto n = host_->create_group(
        group, std::make_unique<RecordingApplier>(kind, fmt::format("g{}", group), seen(group)),
        {kNode}, std::move(target));
    EXPECT_TRUE(n) << n.error().display();
    if (!n) return nullptr;
    EXPECT_TRUE((*n)->campaign());
    EXPECT_TRUE(wait_until([&] { return (*n)->is_leader_sync(); }));
    return *n;
  }

  DataTarget target(uint32_t shard) { return DataTarget{stores_[shard], shard}; }
  // Hosts data group `shard` with this node its only voter, and waits until it leads.
  void start_alone(uint32_t shard) {
    auto n = host_->create_group(shard, target(shard), {kNode});
    ASSERT_TRUE(n) << n.error().display();
    ASSERT_TRUE((*n)->campaign());
    ASSERT_TRUE(wait_until([&] { return (*n)->is_leader_sync(); }));
  }

  // The meta group 0 and data groups 1 and 2 over their stores.
  void start_three() {
    ASSERT_TRUE(start(0, RaftGroupKind::Meta));
    ASSERT_TRUE(start(1, RaftGroupKind::Data, target(1)));
    ASSERT_TRUE(start(2, RaftGroupKind::Data, target(2)));
  }

  // A Pack node in the shard's store, written the way an install batch is applied.
  void seed_pack_node(uint32_t shard, const types::Uuid16& id) {
    v1::StoredLogId log_id;
    log_id.set_term(1);
    log_id.set_index(++seeded_[shard]);
    const graph::apply::AppliedMarker marker{seeded_[shard], proto::encode_canonical(log_id),
                                             std::nullopt};
    auto r = graph::apply::apply_committed(
        *stores_[shard], shard, marker,
        gt::privileged_batch(shard, graph::apply::kOriginPackInstall,
                             {gt::put_node_effect(gt::pack_node(id, kScope, gt::pack_group("p")))},
                             gt::request_id16(static_cast<uint8_t>(seeded_[shard]))),
        indexes_);
    ASSERT_TRUE(r) << r.error().display();
  }

  common::TempDir dir_{"shard-host"};
  std::shared_ptr<ShardHost> host_;
  std::map<uint32_t, std::shared_ptr<storage::Store>> stores_;
  std::map<uint32_t, std::shared_ptr<Seen>> seen_;
  std::map<uint32_t, uint64_t> seeded_;
  index::ApplyIndexes indexes_;
};

TEST_F(ShardHostTest, OpensItsStoresInTheRaftDirectory) {
  EXPECT_TRUE(std::filesystem::is_directory(dir_.sub("raft") + "/snapshots"));
  EXPECT_EQ(host_->snapshot_store()->dir(), dir_.sub("raft") + "/snapshots");
  EXPECT_EQ(host_->peer_directory()->addr(kNode), "127.0.0.1:1");
  EXPECT_EQ(host_->own_addr(), "127.0.0.1:1");
  EXPECT_TRUE(host_->hosted_groups().empty());
}

TEST(ShardHostOpen, StoresThatCannotBeOpenedAreStorageErrors) {
  struct Case {
    const char* what;
    // A file placed where a directory should be, relative to the raft directory's parent.
    std::string blocker;
    std::string display_prefix;
  };
  const std::vector<Case> cases = {
      {"raft store", "raft", "raft storage: open raft store at "},
      {"staging", "raft/snapshots", "raft storage: open snapshot staging: "},
  };
  for (const auto& c : cases) {
    common::TempDir dir("shard-host");
    std::filesystem::create_directories(dir.sub("raft"));
    if (c.blocker == "raft") std::filesystem::remove(dir.sub("raft"));
    { std::ofstream(dir.sub(c.blocker)) << "x"; }
    auto h = ShardHost::new_unserved(kNode, "", dir.sub("raft"), {});
    ASSERT_FALSE(h) << c.what;
    EXPECT_EQ(h.error().kind, RaftHostError::Kind::Storage) << c.what;
    EXPECT_TRUE(h.error().display().starts_with(c.display_prefix)) << h.error().display();
  }
}

TEST_F(ShardHostTest, MetaAndDataGroupsRunSideBySide) {
  start_three();
  EXPECT_EQ(host_->hosted_groups(), (std::vector<uint32_t>{0, 1, 2}));
  for (uint32_t g : {0u, 1u, 2u}) {
    EXPECT_TRUE(host_->hosts(g));
    EXPECT_TRUE(host_->is_leader_sync(g));
    EXPECT_TRUE(host_->inbox_registry()->get(g));
  }
  EXPECT_EQ(host_->kind_of(0), RaftGroupKind::Meta);
  EXPECT_EQ(host_->kind_of(1), RaftGroupKind::Data);
  EXPECT_FALSE(host_->data_target(0));
  EXPECT_EQ(host_->data_target(2)->shard, 2u);

  // Each group's entry is the bare encoding of the command's arm, and its reply is its own state
  // machine's.
  const auto meta = meta_command(3);
  auto a0 = host_->propose(0, meta);
  ASSERT_TRUE(a0) << a0.error().display();
  EXPECT_EQ(a0->reply, fmt::format("g0 {}", a0->index));

  std::map<uint32_t, v1::EffectsBatch> batches{{1, normal_batch(1, U(1))},
                                               {2, normal_batch(2, U(2))}};
  for (auto& [g, b] : batches) {
    auto a = host_->propose(g, effects_command(b));
    ASSERT_TRUE(a) << a.error().display();
    EXPECT_EQ(a->reply, fmt::format("g{} {}", g, a->index));
  }
  ASSERT_TRUE(wait_until([&] { return !seen(2)->copy().empty(); }));
  EXPECT_EQ(seen(0)->copy(), (std::vector<std::pair<uint64_t, std::string>>{
                                 {a0->index, proto::encode_canonical(meta.meta())}}));
  for (auto& [g, b] : batches) {
    auto got = seen(g)->copy();
    ASSERT_EQ(got.size(), 1u) << g;
    EXPECT_EQ(got[0].second, proto::encode_canonical(b)) << g;
  }
}

TEST_F(ShardHostTest, CommandsThatDoNotFitTheGroupNeverReachTheLog) {
  start_three();
  ASSERT_TRUE(start(3, RaftGroupKind::Raw));
  // A data group whose target store is unknown.
  ASSERT_TRUE(start(4, RaftGroupKind::Data));
  seed_pack_node(1, U(9));

  struct Case {
    const char* what;
    uint32_t group;
    v1::RaftCommand command;
    RaftHostError::Kind kind;
    std::string display;
  };
  auto cleanup = gt::privileged_batch(1, graph::apply::kOriginPackCleanup,
                                      {gt::put_node_effect(gt::node(U(3)))});
  auto install = gt::privileged_batch(1, graph::apply::kOriginPackInstall,
                                      {gt::put_node_effect(gt::node(U(3)))});
  auto touches_pack = normal_batch(1, U(9));
  // Encodes to no bytes at all: such an entry would never be handed to the state machine.
  v1::RaftCommand empty_meta;
  empty_meta.mutable_meta();
  const std::string rejected = "proposal rejected before raft: ";
  const std::vector<Case> cases = {
      {"unknown group", 9, effects_command(normal_batch(9, U(1))),
       RaftHostError::Kind::GroupNotHosted, "group 9 not hosted on this node"},
      {"effects to meta", 0, effects_command(normal_batch(0, U(1))), RaftHostError::Kind::Rejected,
       rejected + "Effects command cannot target a meta group"},
      {"no arm to meta", 0, v1::RaftCommand(), RaftHostError::Kind::Rejected,
       rejected + "Effects command cannot target a meta group"},
      {"meta arm without a command", 0, empty_meta, RaftHostError::Kind::Rejected,
       rejected + "empty command: an entry without data is never applied"},
      {"meta to data", 1, meta_command(1), RaftHostError::Kind::Rejected,
       rejected + "Meta command cannot target a data group"},
      {"no arm to data", 1, v1::RaftCommand(), RaftHostError::Kind::Rejected,
       rejected + "Meta command cannot target a data group"},
      {"raw group", 3, effects_command(normal_batch(3, U(1))), RaftHostError::Kind::Rejected,
       rejected + "raw group has no typed proposal boundary"},
      {"data group without store", 4, effects_command(normal_batch(4, U(1))),
       RaftHostError::Kind::Rejected, rejected + "data group has no authoritative graph store"},
      {"install origin", 1, effects_command(install), RaftHostError::Kind::Rejected,
       rejected + "normal proposal boundary rejects privileged write origin: 1"},
      {"cleanup origin", 1, effects_command(cleanup), RaftHostError::Kind::Rejected,
       rejected + "normal proposal boundary rejects privileged write origin: 2"},
      {"another shard's batch", 1, effects_command(normal_batch(2, U(1))),
       RaftHostError::Kind::Rejected, rejected + "batch shard_id 2 does not match target shard 1"},
      {"touches a Pack record", 1, effects_command(touches_pack), RaftHostError::Kind::Rejected,
       rejected + graph::GraphError::immutable_pack_record().display()},
  };

  std::map<uint32_t, uint64_t> last_before;
  for (uint32_t g : host_->hosted_groups()) last_before[g] = host_->get(g)->status()->last_log;
  for (const auto& c : cases) {
    auto r = host_->propose(c.group, c.command);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().kind, c.kind) << c.what;
    EXPECT_EQ(r.error().display(), c.display) << c.what;
  }
  // Nothing was appended: each group's next entry follows its last one directly.
  for (uint32_t g : host_->hosted_groups()) {
    EXPECT_EQ(host_->get(g)->status()->last_log, last_before[g]) << g;
  }
  auto a = host_->propose(1, effects_command(normal_batch(1, U(4))));
  ASSERT_TRUE(a) << a.error().display();
  EXPECT_EQ(a->index, last_before[1] + 1);
  EXPECT_EQ(seen(1)->copy().size(), 1u);
  EXPECT_TRUE(seen(0)->copy().empty());
  EXPECT_TRUE(seen(3)->copy().empty());
  EXPECT_TRUE(seen(4)->copy().empty());
}

TEST_F(ShardHostTest, HostedGroupsAreAscendingWhateverTheCreationOrder) {
  ASSERT_TRUE(start(2, RaftGroupKind::Data, target(2)));
  ASSERT_TRUE(start(0, RaftGroupKind::Meta));
  ASSERT_TRUE(start(1, RaftGroupKind::Data, target(1)));
  EXPECT_EQ(host_->hosted_groups(), (std::vector<uint32_t>{0, 1, 2}));
  EXPECT_FALSE(host_->is_leader_sync(7));
  EXPECT_FALSE(host_->hosts(7));
  EXPECT_EQ(host_->get(7), nullptr);
}

TEST_F(ShardHostTest, ASecondGroupUnderARunningIdIsRefusedAndTheFirstKeepsRunning) {
  auto first = start(1, RaftGroupKind::Data, target(1));
  ASSERT_TRUE(first);
  auto again = host_->create_group(
      1, std::make_unique<RecordingApplier>(RaftGroupKind::Meta, "other", seen(100)), {kNode});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().display(), "raft: group 1 is already hosted on this node");

  // The running group keeps its table rows and its registration, and still takes proposals.
  EXPECT_EQ(host_->get(1), first);
  EXPECT_EQ(host_->kind_of(1), RaftGroupKind::Data);
  EXPECT_EQ(host_->data_target(1)->store, stores_[1]);
  auto registered = host_->inbox_registry()->get(1);
  ASSERT_TRUE(registered);
  auto st = Inbox(*registered);
  auto [tx, rx] = common::oneshot<Status>();
  ASSERT_TRUE(st.send(DriverMsg::Status{std::move(tx)}));
  EXPECT_EQ(rx.recv()->node_id, kNode);
  auto a = host_->propose(1, effects_command(normal_batch(1, U(1))));
  ASSERT_TRUE(a) << a.error().display();
  EXPECT_TRUE(seen(100)->copy().empty());
}

TEST_F(ShardHostTest, AFailedCreateLeavesNoTrace) {
  // A configuration the core refuses: the election timeout is not longer than the heartbeat.
  SpawnOptions bad;
  bad.tweak_config = [](core::Config& c) { c.election_tick = c.heartbeat_tick; };
  host_->with_spawn_options(bad);
  auto n =
      host_->create_group(1, std::make_unique<RecordingApplier>(RaftGroupKind::Data, "g1", seen(1)),
                          {kNode}, target(1));
  ASSERT_FALSE(n);
  EXPECT_TRUE(n.error().display().starts_with("raft: config invalid: ")) << n.error().display();
  EXPECT_EQ(host_->get(1), nullptr);
  EXPECT_FALSE(host_->hosts(1));
  EXPECT_FALSE(host_->inbox_registry()->get(1));
  EXPECT_FALSE(host_->kind_of(1));
  EXPECT_FALSE(host_->data_target(1));

  // The id is free again.
  host_->with_spawn_options({});
  ASSERT_TRUE(start(1, RaftGroupKind::Data, target(1)));
  EXPECT_EQ(host_->hosted_groups(), (std::vector<uint32_t>{1}));
}

// Stands in for the key ring's signer: fills the block for the target.
class FillingAuthenticator final : public InternalRpcAuthenticator {
 public:
  RpcOutcome sign(uint64_t target, v1::PackSourceReadReq& r) override {
    r.mutable_auth()->set_target_node_id(target);
    return {};
  }
  RpcOutcome sign_client_write(uint64_t target, v1::ClientWriteReq& r) override {
    r.mutable_auth()->set_target_node_id(target);
    return {};
  }
  RpcOutcome sign_pack_artifact(uint64_t target, v1::PackArtifactReadReq& r) override {
    if (target == 99) {
      return std::unexpected(
          RpcStatus::failed_precondition("internal RPC target is not a known cluster node"));
    }
    r.mutable_auth()->set_target_node_id(target);
    return {};
  }
};

TEST_F(ShardHostTest, InternalRequestsAreSignedOnlyOnceAnAuthenticatorIsInstalled) {
  v1::PackSourceReadReq source;
  v1::ClientWriteReq write;
  v1::PackArtifactReadReq artifact;
  struct Case {
    std::function<RpcOutcome()> call;
    std::function<bool()> signed_for_3;
    std::string unavailable;
  };
  const std::vector<Case> cases = {
      {[&] { return host_->authenticate_pack_source_request(3, source); },
       [&] { return source.has_auth() && source.auth().target_node_id() == 3; },
       "remote Pack source reads require a live meta keyring"},
      {[&] { return host_->authenticate_client_write_request(3, write); },
       [&] { return write.has_auth() && write.auth().target_node_id() == 3; },
       "key rotation forwarding requires a live meta keyring"},
      {[&] { return host_->authenticate_pack_artifact_request(3, artifact); },
       [&] { return artifact.has_auth() && artifact.auth().target_node_id() == 3; },
       "remote Pack artifact reads require a live meta keyring"},
  };
  for (const auto& c : cases) {
    auto r = c.call();
    ASSERT_FALSE(r) << c.unavailable;
    EXPECT_EQ(r.error(), RpcStatus::unavailable(c.unavailable));
    EXPECT_EQ(r.error().display(), "UNAVAILABLE: " + c.unavailable);
    EXPECT_FALSE(c.signed_for_3());
  }
  host_->install_internal_rpc_authenticator(std::make_shared<FillingAuthenticator>());
  for (const auto& c : cases) {
    auto r = c.call();
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_TRUE(c.signed_for_3()) << c.unavailable;
  }
  // The authenticator's own refusal comes back unchanged.
  auto r = host_->authenticate_pack_artifact_request(99, artifact);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(),
            "FAILED_PRECONDITION: internal RPC target is not a known cluster node");
}

class SpoolFile {
 public:
  explicit SpoolFile(const std::string& path)
      : fd_(::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600)) {}
  ~SpoolFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  int fd() const { return fd_; }
  // The whole file, read from the current offset (which must be 0 after a spool).
  std::string read_from_here() const {
    std::string out;
    char buf[4096];
    for (ssize_t n; (n = ::read(fd_, buf, sizeof buf)) > 0;) out.append(buf, size_t(n));
    return out;
  }

 private:
  int fd_;
};

TEST_F(ShardHostTest, SpoolsAStoredPackArtifactFromALocalDataGroup) {
  start_three();
  std::string artifact;
  for (int i = 0; i < 30; ++i) artifact += fmt::format("artifact byte run {:02};", i);
  for (uint32_t ordinal = 0; ordinal * 100 < artifact.size(); ++ordinal) {
    auto txn = stores_[1]->begin();
    ASSERT_TRUE(graph::apply::put_pack_artifact_chunk(
        txn, *stores_[1], 1, gt::artifact_chunk(kScope, "p", artifact, 100, ordinal)));
    ASSERT_TRUE(txn.commit());
  }
  const std::string cid = gt::pack_cid("p").to_bytes();

  SpoolFile spool(dir_.sub("spool"));
  ASSERT_GE(spool.fd(), 0);
  // Whatever the spool held before is replaced.
  ASSERT_EQ(::write(spool.fd(), std::string(5000, 'z').data(), 5000), 5000);
  auto ok = host_->spool_pack_artifact_local(1, kScope, cid, 1 << 20, spool.fd());
  ASSERT_TRUE(ok) << ok.error().display();
  EXPECT_EQ(::lseek(spool.fd(), 0, SEEK_CUR), 0);
  EXPECT_EQ(spool.read_from_here(), artifact);

  struct Case {
    const char* what;
    uint32_t group;
    uint64_t scope;
    std::string cid;
    uint64_t max_bytes;
    RpcStatus want;
  };
  const std::vector<Case> cases = {
      {"not hosted", 9, kScope, cid, 1 << 20,
       RpcStatus::failed_precondition("Pack artifact group is not hosted here")},
      {"meta group", 0, kScope, cid, 1 << 20,
       RpcStatus::failed_precondition("Pack artifact target is not a data group")},
      {"zero scope", 1, 0, cid, 1 << 20,
       RpcStatus::invalid_argument("Pack artifact identity and byte limit must be non-zero")},
      {"empty cid", 1, kScope, "", 1 << 20,
       RpcStatus::invalid_argument("Pack artifact identity and byte limit must be non-zero")},
      {"zero cap", 1, kScope, cid, 0,
       RpcStatus::invalid_argument("Pack artifact identity and byte limit must be non-zero")},
      {"cap above the ceiling", 1, kScope, cid, kPackArtifactReadCeiling + 1,
       RpcStatus::invalid_argument("Pack artifact byte limit exceeds the hard artifact ceiling")},
      {"cap below the artifact", 1, kScope, cid, 150,
       RpcStatus::resource_exhausted(
           graph::GraphError::resource_limit("Pack artifact bytes").display())},
      {"nothing stored on that shard", 2, kScope, cid, 1 << 20,
       RpcStatus::internal("reading replicated Pack artifact failed: " +
                           graph::GraphError::malformed("Pack artifact is missing").display())},
  };
  for (const auto& c : cases) {
    auto r = host_->spool_pack_artifact_local(c.group, c.scope, c.cid, c.max_bytes, spool.fd());
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error(), c.want) << c.what << ": " << r.error().display();
  }
}

TEST_F(ShardHostTest, DroppingTheHostStopsEveryGroup) {
  start_three();
  auto kept = host_->get(1);
  auto registry = host_->inbox_registry();
  host_.reset();
  EXPECT_FALSE(registry->get(0));
  EXPECT_FALSE(registry->get(1));
  // A group someone else still holds was told to stop.
  auto r = kept->propose_raw("late");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, RaftHostError::Kind::Stopped);
  EXPECT_TRUE(wait_until([&] { return !kept->is_leader_sync(); }));
}

TEST_F(ShardHostTest, AHostReopenedOverTheSameDirectoryContinuesEachGroupsLog) {
  start_three();
  std::map<uint32_t, uint64_t> last;
  last[0] = host_->propose(0, meta_command(1)).value().index;
  last[1] = host_->propose(1, effects_command(normal_batch(1, U(1)))).value().index;
  host_.reset();

  open_host();
  start_three();
  // Each group's log goes on after its own entries; another group's rows are not its.
  auto m = host_->propose(0, meta_command(2));
  ASSERT_TRUE(m) << m.error().display();
  EXPECT_GT(m->index, last[0]);
  auto d = host_->propose(1, effects_command(normal_batch(1, U(2))));
  ASSERT_TRUE(d) << d.error().display();
  EXPECT_GT(d->index, last[1]);
}

v1::ApplyReplyMsg decode_reply(const Applied& a) {
  v1::ApplyReplyMsg m;
  EXPECT_TRUE(m.ParseFromString(a.reply));
  return m;
}

bool stored_node(const storage::Store& store, uint32_t shard, const types::Uuid16& id) {
  auto txn = store.begin();
  auto n = graph::read::get_node(txn, store, shard, id);
  EXPECT_TRUE(n) << n.error().display();
  return n && n->has_value();
}

std::map<size_t, std::map<std::string, std::string>> shard_rows(const storage::Store& store,
                                                                uint32_t shard, bool carried);
v1::EffectsBatch workload_batch(int n);

// The data groups run the data-shard state machine: batches land in their shard's store, and a
// reopened host resumes each group from its shard's applied marker.
TEST_F(ShardHostTest, DataGroupsApplyToTheirShardsAndResumeFromTheirMarkers) {
  auto start_all = [&] {
    ASSERT_TRUE(start(0, RaftGroupKind::Meta));
    for (uint32_t shard : {1u, 2u}) {
      auto n = host_->create_group(shard, target(shard), {kNode});
      ASSERT_TRUE(n) << n.error().display();
      ASSERT_TRUE((*n)->campaign());
      ASSERT_TRUE(wait_until([&] { return (*n)->is_leader_sync(); }));
    }
  };
  start_all();
  std::map<uint32_t, uint64_t> applied;
  for (uint32_t shard : {1u, 2u}) {
    auto b = normal_batch(shard, U(static_cast<uint8_t>(10 + shard)));
    auto a = host_->propose(shard, effects_command(b));
    ASSERT_TRUE(a) << a.error().display();
    const auto reply = decode_reply(*a);
    EXPECT_EQ(reply.applied_index(), a->index);
    EXPECT_EQ(reply.effects_applied(), 1u);
    EXPECT_EQ(reply.rejection(), "");
    applied[shard] = a->index;
    // The same request again is answered from its first application.
    auto again = host_->propose(shard, effects_command(b));
    ASSERT_TRUE(again) << again.error().display();
    EXPECT_EQ(decode_reply(*again).applied_index(), a->index);
  }
  // Each batch reached its own shard only.
  EXPECT_TRUE(stored_node(*stores_[1], 1, U(11)));
  EXPECT_FALSE(stored_node(*stores_[1], 1, U(12)));
  EXPECT_TRUE(stored_node(*stores_[2], 2, U(12)));
  EXPECT_FALSE(stored_node(*stores_[2], 2, U(11)));

  host_.reset();
  open_host();
  start_all();
  for (uint32_t shard : {1u, 2u}) {
    auto a = host_->propose(shard, effects_command(normal_batch(shard, U(20))));
    ASSERT_TRUE(a) << a.error().display();
    EXPECT_GT(a->index, applied[shard] + 1);
    EXPECT_EQ(decode_reply(*a).effects_applied(), 1u);
    EXPECT_TRUE(stored_node(*stores_[shard], shard, U(20)));
  }
}

// A data group alone on its node whose raft log is gone (its directory emptied) while the shard
// kept its writes: new proposals take indexes after the shard's marker and are applied, instead
// of indexes the state machine takes for entries it holds, whose proposers hear that the driver
// stopped while their writes are dropped.
TEST_F(ShardHostTest, ADataGroupWhoseLogIsGoneContinuesAfterTheShardsMarker) {
  start_alone(1);
  uint64_t marker = 0;
  for (int n = 0; n < 5; ++n) {
    auto a = host_->propose(1, effects_command(workload_batch(n)));
    ASSERT_TRUE(a) << a.error().display();
    marker = a->index;
  }
  host_.reset();
  std::filesystem::remove_all(dir_.sub("raft"));

  open_host();
  start_alone(1);
  for (uint8_t n = 20; n < 23; ++n) {
    auto a = host_->propose(1, effects_command(normal_batch(1, U(n))));
    ASSERT_TRUE(a) << a.error().display();
    EXPECT_GT(a->index, marker);
    EXPECT_EQ(decode_reply(*a).effects_applied(), 1u);
    EXPECT_TRUE(stored_node(*stores_[1], 1, U(n)));
  }
}

// A node killed while it imported an image keeps the shard's install flag and part of the image.
// When its log still starts at its first entry (it never compacted or installed one), the group
// empties the shard and applies the whole log again, ending with exactly the rows it had.
TEST_F(ShardHostTest, AnImportKilledPartWayIsRebuiltFromAWholeLog) {
  start_alone(1);
  for (int n = 0; n < 12; ++n) {
    auto a = host_->propose(1, effects_command(workload_batch(n)));
    ASSERT_TRUE(a) << a.error().display();
  }
  const auto applied = host_->get(1)->applied_sync();
  host_.reset();
  const auto want = shard_rows(*stores_[1], 1, true);

  // What a kill part way through an import leaves: the flag, the image's marker, rows of the
  // image missing and rows of the old shard still there.
  {
    auto txn = stores_[1]->begin();
    const auto& meta = stores_[1]->cf(storage::Cf::s_meta);
    ASSERT_TRUE(
        txn.put(meta, storage::keys::meta_key(1, graph::snapshot::kInstallFlagTag), "\x01"));
    ASSERT_TRUE(graph::apply::write_applied_marker(
        txn, *stores_[1], 1,
        graph::apply::AppliedMarker{applied + 50, encode_stored_log_id(1, applied + 50),
                                    std::nullopt}));
    ASSERT_TRUE(
        txn.del(stores_[1]->cf(storage::Cf::g_node), storage::keys::node_key(1, U(5, 0x10))));
    ASSERT_TRUE(txn.put(stores_[1]->cf(storage::Cf::g_edge),
                        storage::keys::edge_key(1, U(77, 0x20)), "stale"));
    ASSERT_TRUE(txn.commit());
  }

  open_host();
  start_alone(1);
  ASSERT_TRUE(wait_until([&] { return host_->get(1)->applied_sync() >= applied; }));
  ASSERT_TRUE(host_->get(1)->status());
  EXPECT_FALSE(*graph::snapshot::is_installing(*stores_[1], 1));
  EXPECT_EQ(shard_rows(*stores_[1], 1, true), want);
}

// Groups of one host share its staging directory: each compacts its log into its own images, and
// a reopened host restores each group from its own image.
TEST_F(ShardHostTest, GroupsCompactIntoTheSharedStagingAndRestoreTheirOwnImages) {
  SpawnOptions opts;
  opts.snapshot_policy = SnapshotPolicy{4, 0};
  host_->with_spawn_options(opts);
  std::map<uint32_t, std::shared_ptr<testutil::KvDurable>> kv;
  auto start_kv = [&](uint32_t g) {
    kv[g] = std::make_shared<testutil::KvDurable>();
    auto n = host_->create_group(g, std::make_unique<testutil::KvApplier>(kv[g]), {kNode});
    ASSERT_TRUE(n) << n.error().display();
    ASSERT_TRUE((*n)->campaign());
    ASSERT_TRUE(wait_until([&] { return (*n)->is_leader_sync(); }));
  };
  auto images_of = [&](uint32_t g) {
    auto names = host_->snapshot_store()->list();
    EXPECT_TRUE(names) << names.error().display();
    size_t n = 0;
    for (const auto& name : *names) n += parse_image_name(name)->shard == g;
    return n;
  };
  for (uint32_t g : {1u, 2u}) start_kv(g);
  for (int i = 0; i < 12; ++i) {
    for (uint32_t g : {1u, 2u}) {
      auto a = host_->get(g)->propose_raw(fmt::format("g{}k{}={}", g, i, i));
      ASSERT_TRUE(a) << a.error().display();
    }
  }
  ASSERT_TRUE(wait_until([&] { return images_of(1) > 0 && images_of(2) > 0; }));
  std::map<uint32_t, testutil::KvState> before;
  host_.reset();
  for (uint32_t g : {1u, 2u}) before[g] = kv[g]->snapshot_state();

  open_host();
  host_->with_spawn_options(opts);
  for (uint32_t g : {1u, 2u}) {
    start_kv(g);
    ASSERT_TRUE(wait_until([&] { return kv[g]->snapshot_state().applied >= before[g].applied; }));
    EXPECT_EQ(kv[g]->snapshot_state().kv, before[g].kv) << g;
    EXPECT_EQ(kv[g]->restores, 1u) << g;
  }
}

// A group that crashed between staging an image and recording it in its log is left with a newer
// image its log does not name. Another group's collection must not take the older image that the
// log does name: the group could not restart without it.
TEST_F(ShardHostTest, OneGroupsCollectionLeavesAnotherGroupsImagesAlone) {
  SpawnOptions opts;
  opts.snapshot_policy = SnapshotPolicy{4, 0};
  std::map<uint32_t, std::shared_ptr<testutil::KvDurable>> kv;
  auto reopen = [&] {
    host_.reset();
    open_host();
    host_->with_spawn_options(opts);
  };
  auto start_kv = [&](uint32_t g) -> HostResult<std::shared_ptr<RaftNode>> {
    kv[g] = std::make_shared<testutil::KvDurable>();
    auto n = host_->create_group(g, std::make_unique<testutil::KvApplier>(kv[g]), {kNode});
    if (!n) return n;
    EXPECT_TRUE((*n)->campaign());
    EXPECT_TRUE(wait_until([&] { return (*n)->is_leader_sync(); }));
    return n;
  };
  auto images_of = [&](uint32_t g) {
    std::vector<ImageName> out;
    auto names = host_->snapshot_store()->list();
    EXPECT_TRUE(names);
    for (const auto& name : names.value_or(std::vector<std::string>{})) {
      if (auto p = parse_image_name(name); p && p->shard == g) out.push_back(*p);
    }
    return out;
  };
  auto write = [&](uint32_t g, int from, int to) {
    for (int i = from; i < to; ++i) {
      auto a = host_->get(g)->propose_raw(fmt::format("k{}={}", i, i));
      ASSERT_TRUE(a) << a.error().display();
    }
  };

  reopen();
  for (uint32_t g : {1u, 2u}) ASSERT_TRUE(start_kv(g));
  for (uint32_t g : {1u, 2u}) write(g, 0, 8);
  ASSERT_TRUE(wait_until([&] { return !images_of(1).empty() && !images_of(2).empty(); }));
  reopen();
  const auto named = images_of(2);
  ASSERT_EQ(named.size(), 1u);
  const auto dir = host_->snapshot_store()->dir();
  std::filesystem::copy_file(dir + "/" + SnapshotStore::id_for(2, named[0].index, named[0].term),
                             dir + "/" + SnapshotStore::id_for(2, 999, 9));

  for (uint32_t g : {1u, 2u}) ASSERT_TRUE(start_kv(g));
  const uint64_t before = images_of(1).at(0).index;
  write(1, 8, 20);
  // Group 1 compacts again and collects.
  ASSERT_TRUE(wait_until([&] {
    auto mine = images_of(1);
    return mine.size() == 1 && mine[0].index > before;
  }));

  reopen();
  auto again = start_kv(2);
  ASSERT_TRUE(again) << again.error().display();
  // The image, then the entries after it, which the apply thread replays on its own time.
  EXPECT_TRUE(wait_until([&] { return kv[2]->snapshot_state().kv.size() == 8; }));
}

// Three nodes, each with its own host over its own raft directory and data store, connected by
// the in-process network: the hosts' message sinks carry the groups' traffic.
TEST(ShardHostCluster, ThreeHostsReplicateTheMetaAndADataGroup) {
  common::TempDir dir("shard-host-cluster");
  const std::vector<uint64_t> ids = {1, 2, 3};
  auto net = std::make_shared<testutil::InProcNetwork>(ids);
  std::map<uint64_t, std::string> peers;
  for (uint64_t id : ids) peers[id] = testutil::InProcNetwork::addr_of(id);

  struct Member {
    std::shared_ptr<ShardHost> host;
    std::shared_ptr<storage::Store> store;
    std::shared_ptr<Seen> meta_seen = std::make_shared<Seen>();
  };
  std::map<uint64_t, Member> m;
  for (uint64_t id : ids) {
    auto& mem = m[id];
    auto h = ShardHost::new_unserved(id, peers[id], dir.sub(fmt::format("raft-{}", id)), peers);
    ASSERT_TRUE(h) << h.error().display();
    mem.host = *h;
    mem.host->with_delivery(net).with_image_source(net);
    net->attach(id, mem.host->inbox_registry(), nullptr);
    auto s = storage::Store::open(dir.sub(fmt::format("data-{}", id)),
                                  storage::MemoryBudget{"test", 0, 0, 64ull << 20});
    ASSERT_TRUE(s) << s.error().display();
    mem.store = *s;
    ASSERT_TRUE(mem.host->create_group(
        0, std::make_unique<RecordingApplier>(RaftGroupKind::Meta, "meta", mem.meta_seen), ids));
    ASSERT_TRUE(mem.host->create_group(1, DataTarget{mem.store, 1}, ids));
  }
  for (uint32_t g : {0u, 1u}) {
    ASSERT_TRUE(m[1].host->get(g)->campaign());
    ASSERT_TRUE(wait_until([&] { return m[1].host->is_leader_sync(g); })) << g;
  }

  auto meta = m[1].host->propose(0, meta_command(7));
  ASSERT_TRUE(meta) << meta.error().display();
  auto data = m[1].host->propose(1, effects_command(normal_batch(1, U(5))));
  ASSERT_TRUE(data) << data.error().display();
  EXPECT_EQ(decode_reply(*data).effects_applied(), 1u);

  // A follower's host refuses to propose; every replica applies the leader's entries.
  auto refused = m[2].host->propose(1, effects_command(normal_batch(1, U(6))));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, RaftHostError::Kind::NotLeader);
  for (uint64_t id : ids) {
    if (id != 1) {
      EXPECT_FALSE(m[id].host->is_leader_sync(1)) << id;
    }
    EXPECT_TRUE(wait_until([&] { return m[id].host->get(1)->applied_sync() >= data->index; }))
        << id;
    EXPECT_TRUE(stored_node(*m[id].store, 1, U(5))) << id;
    EXPECT_FALSE(stored_node(*m[id].store, 1, U(6))) << id;
    EXPECT_TRUE(wait_until([&] { return !m[id].meta_seen->copy().empty(); })) << id;
    EXPECT_EQ(m[id].meta_seen->copy().back().second,
              proto::encode_canonical(meta_command(7).meta()))
        << id;
  }
  for (uint64_t id : ids) net->detach(id);
}

// A command whose append would be longer than one transport message never reaches a follower:
// every delivery of it fails and the leader retries it forever, with every later proposal stuck
// behind it. Such a command is refused when it is proposed; one that fits, alone or with others
// in one append, reaches every replica. The limit here is 1 MiB.
TEST(ShardHostCluster, CommandsLongerThanATransportMessageAreRefusedBeforeTheLog) {
  common::testutil::ScopedEnv limit("KELVARIN_RAFT_MAX_MSG_MB", "1");
  common::TempDir dir("shard-host-msg-limit");
  const std::vector<uint64_t> ids = {1, 2, 3};
  auto net = std::make_shared<testutil::InProcNetwork>(ids);
  std::map<uint64_t, std::string> peers;
  for (uint64_t id : ids) peers[id] = testutil::InProcNetwork::addr_of(id);
  std::map<uint64_t, std::shared_ptr<ShardHost>> host;
  std::map<uint64_t, std::shared_ptr<Seen>> seen;
  for (uint64_t id : ids) {
    auto h = ShardHost::new_unserved(id, peers[id], dir.sub(fmt::format("raft-{}", id)), peers);
    ASSERT_TRUE(h) << h.error().display();
    host[id] = *h;
    host[id]->with_delivery(net).with_image_source(net);
    net->attach(id, host[id]->inbox_registry(), nullptr);
    seen[id] = std::make_shared<Seen>();
    ASSERT_TRUE(host[id]->create_group(
        0, std::make_unique<RecordingApplier>(RaftGroupKind::Meta, "meta", seen[id]), ids));
  }
  ASSERT_TRUE(host[1]->get(0)->campaign());
  ASSERT_TRUE(wait_until([&] { return host[1]->is_leader_sync(0); }));

  auto named = [](size_t bytes) {
    v1::RaftCommand c;
    c.mutable_meta()->mutable_intern_name()->set_name(std::string(bytes, 'n'));
    return c;
  };
  auto propose = [&](const v1::RaftCommand& c) {
    return std::async(std::launch::async, [&host, c] { return host[1]->propose(0, c); });
  };
  // A proposal that neither commits nor is refused in time fails the test; the groups are then
  // stopped, which answers it, so that the test ends rather than waits for it.
  auto answered = [&](std::future<HostResult<Applied>>& a, std::chrono::seconds within) {
    if (a.wait_for(within) == std::future_status::ready) return true;
    for (uint64_t id : ids) host[id]->get(0)->request_stop();
    return false;
  };
  // Over the limit by a little, and by half of it.
  for (size_t bytes : {(size_t{1} << 20) + 100, (size_t{3} << 20) / 2}) {
    SCOPED_TRACE(bytes);
    auto answer = propose(named(bytes));
    ASSERT_TRUE(answered(answer, std::chrono::seconds(10)))
        << "the proposal neither committed nor was refused";
    auto r = answer.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, RaftHostError::Kind::Rejected) << r.error().display();
    EXPECT_NE(r.error().display().find("longer than the"), std::string::npos)
        << r.error().display();
  }
  // At the limit itself, and two that share one append.
  const size_t fits = max_replicated_command_bytes() - 16;
  std::vector<std::future<HostResult<Applied>>> answers;
  answers.push_back(propose(named(fits)));
  answers.push_back(propose(named(600 << 10)));
  answers.push_back(propose(named(400 << 10)));
  uint64_t last = 0;
  for (auto& a : answers) {
    ASSERT_TRUE(answered(a, std::chrono::seconds(30)));
    auto r = a.get();
    ASSERT_TRUE(r) << r.error().display();
    last = std::max(last, r->index);
  }
  for (uint64_t id : ids) {
    EXPECT_TRUE(wait_until([&] { return host[id]->get(0)->applied_sync() >= last; })) << id;
  }

  // A follower that fell behind is sent several entries per append: three whose entries come to
  // just under 1 MiB would make an append a few bytes too long.
  core::Entry probe{core::EntryType::Normal, 1000, 1000, std::string(340 << 10, 'p'),
                    std::string(16, 'c')};
  const size_t each = probe.data.size() + ((1 << 20) - 3 * core::entry_encoded_size(probe)) / 3;
  net->isolate(3);
  for (int i = 0; i < 6; ++i) {
    auto r = host[1]->get(0)->propose_raw(std::string(each, static_cast<char>('a' + i)));
    ASSERT_TRUE(r) << r.error().display();
    last = r->index;
  }
  net->heal();
  for (uint64_t id : ids) {
    EXPECT_TRUE(wait_until([&] { return host[id]->get(0)->applied_sync() >= last; })) << id;
    EXPECT_TRUE(seen[id]->copy().back().second == std::string(each, 'f')) << id;
  }

  // Many small entries in one append: each adds its field tag and length to the message besides
  // its own encoding, a few bytes apiece that come to more than the envelope over a thousand or
  // so entries.
  net->isolate(3);
  for (int i = 0; i < 3500; ++i) {
    auto r = host[1]->get(0)->propose_raw(std::string(300, static_cast<char>('a' + i % 26)));
    ASSERT_TRUE(r) << r.error().display();
    last = r->index;
  }
  net->heal();
  EXPECT_TRUE(wait_until([&] { return host[3]->get(0)->applied_sync() >= last; }));
  for (uint64_t id : ids) net->detach(id);
}

// The shard's rows of every family, by family index; `carried` picks the families a shard image
// holds, or the node-local and derived ones it leaves out.
std::map<size_t, std::map<std::string, std::string>> shard_rows(const storage::Store& store,
                                                                uint32_t shard, bool carried) {
  std::map<size_t, std::map<std::string, std::string>> out;
  const std::string prefix = storage::keys::shard_prefix(shard);
  auto txn = store.begin();
  for (size_t i = 0; i < storage::kDataFamilyCount; ++i) {
    if (storage::kDataFamilies[i].in_snapshot != carried) continue;
    auto it = txn.new_iterator(store.column_families()[i]);
    for (it.seek(prefix); it.valid() && it.key().starts_with(prefix); it.next()) {
      out[i].emplace(std::string(it.key()), std::string(it.value()));
    }
    EXPECT_TRUE(it.status());
  }
  return out;
}

// The n-th batch of a small mixed workload of shard 1: nodes with labels, a range attribute and
// text (some large enough for the engine's value log), edges between them, vectors, deletes and
// enrichment checkpoints, each under its own request id.
v1::EffectsBatch workload_batch(int n) {
  const auto id = [](int k) { return U(static_cast<uint8_t>(k % 40), 0x10); };
  std::vector<v1::Effect> effects;
  v1::NodeRecord node = gt::node(id(n), fmt::format("node {} of the workload", n), "g",
                                 {1u + static_cast<uint32_t>(n % 3)});
  node.set_summary(n % 7 == 3 ? std::string(300 << 10, static_cast<char>('a' + n % 26))
                              : fmt::format("summary words {} shared text", n));
  (*node.mutable_attributes())["confidence"] =
      proto::pvalue_from(types::Value(static_cast<double>(n) / 4.0));
  effects.push_back(gt::put_node_effect(std::move(node)));
  if (n > 0) {
    effects.push_back(
        gt::put_edge_effect(gt::edge(U(static_cast<uint8_t>(n % 40), 0x20), id(n - 1), id(n))));
  }
  effects.push_back(gt::set_vector_effect(id(n), static_cast<uint32_t>(n % 2),
                                          {1.0f * n, 2.0f, -0.5f * n, 0.25f}));
  if (n % 5 == 4) effects.push_back(gt::delete_node_effect(id(n - 3), true));
  if (n % 4 == 1) {
    v1::Effect e;
    auto* p = e.mutable_put_enrichment();
    p->set_episode_uuid(gt::B(id(n)));
    p->mutable_checkpoint()->set_state(static_cast<v1::EnrichState>(1));
    p->mutable_checkpoint()->set_group_id("g");
    p->mutable_checkpoint()->set_session_uuid(gt::B(U(1, 0xB0)));
    effects.push_back(std::move(e));
  }
  return gt::privileged_batch(1, graph::apply::kOriginNormal, std::move(effects),
                              fmt::format("workload-{}", n));
}

// Three nodes joined by the in-process network, each with its own host over its own raft
// directory and its own data store of shard 1, every host taking an image of the shard every six
// entries and serving it from its staging directory; node 1 leads.
class ShardHostImages : public ::testing::Test {
 protected:
  void SetUp() override {
    for (uint64_t id : ids_) peers_[id] = testutil::InProcNetwork::addr_of(id);
    SpawnOptions opts;
    opts.snapshot_policy = SnapshotPolicy{6, 0};
    for (uint64_t id : ids_) {
      auto h =
          ShardHost::new_unserved(id, peers_[id], dir_.sub(fmt::format("raft-{}", id)), peers_);
      ASSERT_TRUE(h) << h.error().display();
      host_[id] = *h;
      host_[id]->with_delivery(net_).with_image_source(net_).with_spawn_options(opts);
      net_->attach(id, host_[id]->inbox_registry(),
                   std::make_shared<testutil::DirStaging>(host_[id]->snapshot_store()->dir()));
      auto s = storage::Store::open(dir_.sub(fmt::format("data-{}", id)),
                                    storage::MemoryBudget{"test", 0, 0, 64ull << 20});
      ASSERT_TRUE(s) << s.error().display();
      store_[id] = *s;
      ASSERT_TRUE(host_[id]->create_group(1, DataTarget{store_[id], 1}, ids_));
    }
    ASSERT_TRUE(host_[1]->get(1)->campaign());
    ASSERT_TRUE(wait_until([&] { return host_[1]->is_leader_sync(1); }));
  }
  void TearDown() override {
    for (uint64_t id : ids_) net_->detach(id);
  }

  // Every node has applied what the leader has.
  bool settled(uint64_t leader) {
    const uint64_t at = host_[leader]->get(1)->applied_sync();
    for (uint64_t id : ids_) {
      if (!wait_until([&] { return host_[id]->get(1)->applied_sync() >= at; })) return false;
    }
    return true;
  }
  std::vector<ImageName> images_of(uint64_t id) {
    std::vector<ImageName> out;
    auto names = host_[id]->snapshot_store()->list();
    EXPECT_TRUE(names);
    for (const auto& name : names.value_or(std::vector<std::string>{})) {
      if (auto p = parse_image_name(name); p && p->shard == 1) out.push_back(*p);
    }
    return out;
  }
  // Names sort as text, not by index.
  uint64_t newest_image(uint64_t id) {
    uint64_t newest = 0;
    for (const auto& p : images_of(id)) newest = std::max(newest, p.index);
    return newest;
  }
  void expect_same_shard(uint64_t a, uint64_t b) {
    const auto want = shard_rows(*store_[a], 1, true);
    const auto got = shard_rows(*store_[b], 1, true);
    for (size_t i = 0; i < storage::kDataFamilyCount; ++i) {
      if (!storage::kDataFamilies[i].in_snapshot) continue;
      const auto w = want.contains(i) ? want.at(i) : std::map<std::string, std::string>{};
      const auto g = got.contains(i) ? got.at(i) : std::map<std::string, std::string>{};
      EXPECT_EQ(w, g) << "family " << storage::kDataFamilies[i].name << ", nodes " << a << " and "
                      << b;
    }
  }

  common::TempDir dir_{"shard-host-image"};
  const std::vector<uint64_t> ids_ = {1, 2, 3};
  std::shared_ptr<testutil::InProcNetwork> net_ = std::make_shared<testutil::InProcNetwork>(ids_);
  std::map<uint64_t, std::string> peers_;
  std::map<uint64_t, std::shared_ptr<ShardHost>> host_;
  std::map<uint64_t, std::shared_ptr<storage::Store>> store_;
};

// A follower left behind is caught up by the leader's shard image while the leader keeps
// writing: afterwards its shard holds exactly the leader's replicated rows (indexes, counters,
// the applied marker and the deduplication rows included), nothing of its own stale or divergent
// rows survives, later entries apply on top, and a retry of a request applied before the image
// is answered from its first application when the follower leads.
TEST_F(ShardHostImages, AFollowerCaughtUpByAnImageHoldsExactlyTheLeadersShard) {
  auto& net = net_;
  auto& host = host_;
  auto& store = store_;
  std::map<int, Applied> first;
  auto write = [&](uint64_t leader, int from, int to) {
    for (int n = from; n < to; ++n) {
      auto a = host[leader]->propose(1, effects_command(workload_batch(n)));
      ASSERT_TRUE(a) << n << ": " << a.error().display();
      ASSERT_EQ(decode_reply(*a).rejection(), "") << n;
      first.emplace(n, *a);
    }
  };

  write(1, 0, 4);
  ASSERT_TRUE(settled(1));

  // Node 3 falls behind, and its shard meanwhile picks up rows no entry wrote: a node record, an
  // index row, a statistics row and a persisted vector graph row.
  net->isolate(3);
  const std::vector<std::pair<storage::Cf, std::string>> planted = {
      {storage::Cf::g_node, storage::keys::node_key(1, U(99, 0x10))},
      {storage::Cf::x_label, storage::keys::shard_prefix(1) + "stale-label-row"},
      {storage::Cf::stats, storage::keys::shard_prefix(1) + "stale-stats-row"},
      {storage::Cf::v_hnsw, storage::keys::shard_prefix(1) + "stale-hnsw-row"},
  };
  {
    auto txn = store[3]->begin();
    for (const auto& [cf, key] : planted) ASSERT_TRUE(txn.put(store[3]->cf(cf), key, "stale"));
    ASSERT_TRUE(txn.commit());
  }
  const uint64_t behind = host[3]->get(1)->applied_sync();
  write(1, 4, 30);
  ASSERT_TRUE(wait_until([&] { return newest_image(1) > behind + 6; }));

  net->heal();
  ASSERT_TRUE(settled(1));
  expect_same_shard(1, 3);
  auto stale_gone = [&](uint64_t id) {
    auto txn = store[id]->begin();
    for (const auto& [cf, key] : planted) {
      auto v = txn.get(store[id]->cf(cf), key);
      EXPECT_FALSE(v) << storage::kDataFamilies[storage::cf_index(cf)].name;
    }
  };
  stale_gone(3);

  // Entries after the image apply on top, and a second image is installed over the first.
  write(1, 30, 34);
  ASSERT_TRUE(settled(1));
  expect_same_shard(1, 3);
  net->isolate(3);
  const uint64_t behind_again = host[3]->get(1)->applied_sync();
  write(1, 34, 60);
  ASSERT_TRUE(wait_until([&] { return newest_image(1) > behind_again + 6; }));
  net->heal();
  ASSERT_TRUE(settled(1));
  for (uint64_t id : {2u, 3u}) expect_same_shard(1, id);
  // The follower keeps the image it installed last, not every image it was ever sent.
  EXPECT_LE(images_of(3).size(), 1u);

  // Node 3 leads; a retry of a request applied before either image is deduplicated there.
  ASSERT_TRUE(host[1]->get(1)->transfer_leader(3));
  ASSERT_TRUE(wait_until([&] { return host[3]->is_leader_sync(1); }));
  for (int n : {2, 20}) {
    auto again = host[3]->propose(1, effects_command(workload_batch(n)));
    ASSERT_TRUE(again) << again.error().display();
    EXPECT_EQ(decode_reply(*again).applied_index(), first.at(n).index) << n;
    EXPECT_EQ(decode_reply(*again).effects_applied(), decode_reply(first.at(n)).effects_applied())
        << n;
  }
  write(3, 60, 64);
  ASSERT_TRUE(settled(3));
  for (uint64_t id : {1u, 2u}) expect_same_shard(3, id);
}

// The shard's custom ids are full once one name holds the last id of 16 bits. A batch with an id
// past it is refused by the leader's host before it takes a log entry (its apply would reject it
// alike on every replica); the full space travels in an image to a follower left behind, which
// then, leading, refuses and applies what the others did.
TEST_F(ShardHostImages, AFullIdSpaceTravelsInImagesAndIsRefusedBeforeTheLog) {
  auto propose = [&](uint64_t leader, v1::EffectsBatch b) {
    auto a = host_[leader]->propose(1, effects_command(std::move(b)));
    EXPECT_TRUE(a) << a.error().display();
    return a ? decode_reply(*a).rejection() : "<not applied>";
  };
  auto refused = [&](uint64_t leader, v1::EffectsBatch b) {
    // A node that has just taken the lead appends an empty entry of its term and applies it once
    // the others have it: the log and the applied index are read only after it, so that nothing
    // but the batch itself could move them.
    auto log_end = [&] {
      auto st = host_[leader]->get(1)->status();
      EXPECT_TRUE(st);
      return st ? st->last_log : 0;
    };
    const uint64_t last_before = log_end();
    ASSERT_TRUE(wait_until([&] { return host_[leader]->get(1)->applied_sync() >= last_before; }));
    const uint64_t before = host_[leader]->get(1)->applied_sync();
    auto a = host_[leader]->propose(1, effects_command(std::move(b)));
    EXPECT_FALSE(a);
    if (!a) {
      EXPECT_EQ(a.error().display(),
                "proposal rejected before raft: invalid effects batch: label/etype id exceeds u16");
    }
    EXPECT_EQ(log_end(), last_before);
    EXPECT_EQ(host_[leader]->get(1)->applied_sync(), before);
  };
  // A node labelled `label`, announcing `name` as that label's id when given.
  auto labelled = [](uint8_t n, uint32_t label, const std::string& name,
                     const std::string& request) {
    v1::EffectsBatch b = gt::privileged_batch(
        1, graph::apply::kOriginNormal,
        {gt::put_node_effect(gt::node(U(n, 0x30), "labelled", "g", {label}))}, request);
    if (!name.empty()) (*b.mutable_interned())[name] = label;
    return b;
  };
  auto next_id = [&](uint64_t id) {
    auto txn = store_[id]->begin();
    auto r = graph::SchemaRegistry::load(txn, *store_[id], 1);
    EXPECT_TRUE(r) << r.error().display();
    EXPECT_EQ(r->label_id("Last"), 65'535u) << id;
    EXPECT_FALSE(r->label_id("Over")) << id;
    return r->next_custom_id();
  };

  // Node 3 is left behind before the space fills: it learns of it only from an image.
  ASSERT_TRUE(settled(1));
  net_->isolate(3);
  const uint64_t behind = host_[3]->get(1)->applied_sync();
  EXPECT_EQ(propose(1, labelled(1, 65'535, "Last", "fill")), "");
  refused(1, labelled(2, 65'536, "Over", "over-1"));
  for (int n = 0; n < 26; ++n) ASSERT_EQ(propose(1, workload_batch(n)), "") << n;
  ASSERT_TRUE(wait_until([&] { return newest_image(1) > behind + 6; }));
  net_->heal();
  ASSERT_TRUE(settled(1));
  EXPECT_EQ(images_of(3).size(), 1u);
  for (uint64_t id : {2u, 3u}) expect_same_shard(1, id);
  for (uint64_t id : ids_) EXPECT_EQ(next_id(id), 65'536u) << id;

  ASSERT_TRUE(host_[1]->get(1)->transfer_leader(3));
  ASSERT_TRUE(wait_until([&] { return host_[3]->is_leader_sync(1); }));
  refused(3, labelled(3, 65'536, "Over", "over-2"));
  EXPECT_EQ(propose(3, labelled(4, 65'535, "", "reuse")), "");
  ASSERT_TRUE(settled(3));
  for (uint64_t id : {1u, 2u}) expect_same_shard(3, id);
  for (uint64_t id : ids_) {
    EXPECT_EQ(next_id(id), 65'536u) << id;
    EXPECT_TRUE(stored_node(*store_[id], 1, U(4, 0x30))) << id;
    EXPECT_FALSE(stored_node(*store_[id], 1, U(3, 0x30))) << id;
  }
}

}  // namespace
}  // namespace kelvarin::raft
