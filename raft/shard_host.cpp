/*
 * Opens a node's raft stores, then starts, looks up and stops the groups that share them. Creating
 * a group claims its id in the inbox registry, spawns the node, and only then fills the target,
 * kind and node tables. A typed proposal reads those tables to check that the command fits the
 * group, encodes the fitting arm and hands the bytes to the node. Transport halves and spawn
 * options are read while a group is being created. The signing calls do not touch the groups; they
 * share one authenticator slot behind its own mutex.
 */
#include "raft/shard_host.h"

#include <fmt/core.h>

#include <algorithm>
#include <filesystem>
#include <utility>

#include "common/log.h"
#include "graph/apply/protection.h"
#include "kelvarin/v1/effects.pb.h"
#include "kelvarin/v1/meta.pb.h"
#include "kelvarin/v1/raft.pb.h"
#include "proto/canonical.h"
#include "raft/data_applier.h"
#include "raft/driver_log_store.h"
#include "raft/snapshot_store.h"
#include "raft/storage.h"
#include "storage/store.h"

namespace kelvarin::raft {

namespace {

// The separator goes before each element except the first, so ids 1, 2, 3 give "[1, 2, 3]" and an
// empty list gives "[]".
std::string list_text(const std::vector<uint64_t>& ids) {
  std::string out = "[";
  for (size_t i = 0; i < ids.size(); ++i) {
    if (i > 0) out += ", ";
    out += std::to_string(ids[i]);
  }
  return out + "]";
}

}  // namespace

// The log store is opened first because the staging directory lies inside its directory. If
// staging then fails, the log store already opened is released on return and no host exists.
HostResult<std::shared_ptr<ShardHost>> ShardHost::new_unserved(
    uint64_t node_id, std::string own_addr, const std::string& raft_dir,
    std::map<uint64_t, std::string> peers) {
  auto store = RaftStore::open(raft_dir);
  if (!store) {
    return std::unexpected(RaftHostError::storage(
        fmt::format("open raft store at {}: {}", raft_dir, store.error().display())));
  }
  auto snaps = SnapshotStore::open((std::filesystem::path(raft_dir) / "snapshots").string());
  if (!snaps) {
    return std::unexpected(
        RaftHostError::storage(fmt::format("open snapshot staging: {}", snaps.error().display())));
  }
  // Plain new is needed because the constructor is private and make_shared could not call it.
  return std::shared_ptr<ShardHost>(
      new ShardHost(node_id, std::move(own_addr), std::move(*store),
                    std::make_shared<SnapshotStore>(std::move(*snaps)), std::move(peers)));
}

// Members are initialized in the order the class declares them. staging_ reads the member
// snapshots_, since the parameter has been moved from by then, so snapshots_ must stay declared
// before staging_.
ShardHost::ShardHost(uint64_t node_id, std::string own_addr, std::shared_ptr<RaftStore> raft_store,
                     std::shared_ptr<SnapshotStore> snapshots,
                     std::map<uint64_t, std::string> peers)
    : node_id_(node_id),
      own_addr_(std::move(own_addr)),
      raft_store_(std::move(raft_store)),
      snapshots_(std::move(snapshots)),
      staging_(std::make_shared<StoreSnapshotStaging>(snapshots_)),
      inboxes_(std::make_shared<InboxRegistry>()),
      peers_(std::make_shared<PeerDirectory>(std::move(peers))),
      groups_(std::make_shared<GroupTable<std::shared_ptr<RaftNode>>>()),
      targets_(std::make_shared<GroupTable<DataTarget>>()),
      kinds_(std::make_shared<GroupTable<RaftGroupKind>>()) {}

// create_group reads this member without a lock when it builds a group's message sink, so the call
// must not run alongside group creation. The same holds for the two setters below.
ShardHost& ShardHost::with_delivery(std::shared_ptr<PeerDelivery> delivery) {
  delivery_ = std::move(delivery);
  return *this;
}

ShardHost& ShardHost::with_image_source(std::shared_ptr<ImageSource> source) {
  image_source_ = std::move(source);
  return *this;
}

ShardHost& ShardHost::with_spawn_options(SpawnOptions options) {
  spawn_options_ = std::move(options);
  return *this;
}

ShardHost::~ShardHost() {
  // take_all empties the table under its lock and the loop then works on its own map, so stopping
  // a node never holds the table's mutex. The inbox registration goes first, which ends lookups of
  // the group before its node is stopped.
  for (auto& [group, node] : groups_->take_all()) {
    inboxes_->remove(group);
    // A count of 1 means this loop's map holds the last reference, so the reset destroys the node
    // here.
    if (node.use_count() == 1) {
      node.reset();  // stops the group and joins its threads
    } else {
      // Held elsewhere: its proposers' door closes before the stop is posted, so a proposal made
      // from now on is refused rather than run by a proposer before the driver takes the stop.
      node->request_stop();
    }
  }
}

// The id is claimed before the steps that can fail, so each failure after the claim has to remove
// the registration itself. The tables need no undoing because they are written only once the node
// has started.
HostResult<std::shared_ptr<RaftNode>> ShardHost::create_group(uint32_t group,
                                                              std::unique_ptr<RaftApplier> applier,
                                                              const std::vector<uint64_t>& voters,
                                                              std::optional<DataTarget> target) {
  // The kind is read now because the applier is moved into the node further down. The applier must
  // not be null.
  const RaftGroupKind kind = applier->kind();
  // From here on, a target that is present implies a data group, so later steps test only the
  // target.
  if (kind != RaftGroupKind::Data) target.reset();
  common::write_stderr_line(fmt::format("raft host node {} create_group({}) ENTER voters={}",
                                        node_id_, group, list_text(voters)));

  auto storage =
      std::make_shared<LogStoreDriverStorage>(std::make_shared<RaftStorage>(raft_store_, group));
  auto [inbox, rx] = mailbox();
  // The registry refuses an id that is registered already: a second group under a running group's
  // id would take its messages and share its log rows.
  if (!inboxes_->insert(group, inbox)) {
    return std::unexpected(
        RaftHostError::raft(fmt::format("group {} is already hosted on this node", group)));
  }
  // A data group whose only voter is this node: a log that lost its tail or its directory while
  // the shard kept its writes continues after the shard's marker.
  if (target && target->store) {
    // The cast yields null for a data group run by another state machine, which has no durable
    // marker to offer here, and the step is skipped. It has to happen before the spawn, while the
    // applier is still owned here and no driver uses the log.
    if (const auto* data = dynamic_cast<const DataApplier*>(applier.get())) {
      if (auto r = continue_log_after_marker(*storage, *target->store, group, node_id_, voters,
                                             data->durable_applied_index(),
                                             data->durable_applied_term());
          !r) {
        // Without this removal the id would stay claimed and a later attempt to create the group
        // would be refused.
        inboxes_->remove(group);
        return std::unexpected(r.error());
      }
    }
  }
  auto sink = std::make_shared<PeerMessageSink>(node_id_, group, peers_, delivery_, inbox);
  auto fetcher = std::make_shared<PeerSnapshotFetcher>(peers_, staging_, image_source_);
  // A command must fit in the one transport message that carries its entry to the peers.
  SpawnOptions options = spawn_options_;
  // The bound can only lower the configured limit: 100 against a transport bound of 80 becomes 80,
  // while 50 stays 50. The change is made on a copy, so spawn_options_ keeps its own value.
  options.max_command_bytes =
      std::min<uint64_t>(options.max_command_bytes, max_replicated_command_bytes());
  auto started = RaftNode::spawn_with_snapshots(node_id_, group, inbox, std::move(rx), storage,
                                                std::move(applier), voters, std::move(sink),
                                                staging_, std::move(fetcher), std::move(options));
  if (!started) {
    inboxes_->remove(group);
    return std::unexpected(started.error());
  }
  std::shared_ptr<RaftNode> node(std::move(*started));

  if (target) {
    targets_->insert(group, std::move(*target));
  } else {
    // Clears any row under this id, so that a proposal cannot find a store belonging to something
    // else.
    targets_->erase(group);
  }
  // The node is inserted last, so whoever finds it in the table also finds its kind and target. A
  // proposal arriving between the two inserts sees the kind but no node and is answered as not
  // hosted.
  kinds_->insert(group, kind);
  groups_->insert(group, node);
  common::write_stderr_line(
      fmt::format("raft host node {} create_group({}) HOSTED (driver spawned)", node_id_, group));
  return node;
}

HostResult<std::shared_ptr<RaftNode>> ShardHost::create_group(uint32_t group, DataTarget target,
                                                              const std::vector<uint64_t>& voters) {
  // The state machine is opened before any id is claimed, so a failed marker read returns with
  // nothing to undo. It also reads the target before the target is moved into the call below.
  auto applier = DataApplier::open(target.store, target.shard);
  if (!applier) {
    return std::unexpected(RaftHostError::storage(
        fmt::format("read the shard's durable applied marker: {}", applier.error().display())));
  }
  return create_group(group, std::move(*applier), voters, std::move(target));
}

// The group's kind picks the one arm the command may carry. Every refusal in the switch returns
// before the node is touched, so it adds nothing to the log.
HostResult<Applied> ShardHost::propose(uint32_t group, const v1::RaftCommand& command) const {
  auto kind = kinds_->get(group);
  if (!kind) return std::unexpected(RaftHostError::group_not_hosted(group));

  std::string bytes;
  switch (*kind) {
    case RaftGroupKind::Raw:
      return std::unexpected(RaftHostError::rejected("raw group has no typed proposal boundary"));
    case RaftGroupKind::Meta:
      // A command with no arm set fails this test too and gets the same message as an effects
      // command.
      if (!command.has_meta()) {
        return std::unexpected(
            RaftHostError::rejected("Effects command cannot target a meta group"));
      }
      // Only the arm is encoded, not the RaftCommand around it. An arm with no fields set encodes
      // to zero bytes, which is left for the node to refuse.
      bytes = proto::encode_canonical(command.meta());
      break;
    case RaftGroupKind::Data: {
      if (!command.has_effects()) {
        return std::unexpected(RaftHostError::rejected("Meta command cannot target a data group"));
      }
      auto target = targets_->get(group);
      // A data group may have been created without a target, or with one whose store is null;
      // neither can be checked, so both are refused.
      if (!target || !target->store) {
        return std::unexpected(
            RaftHostError::rejected("data group has no authoritative graph store"));
      }
      // No table lock is held here: the check reads the store through its own transaction.
      if (auto ok = graph::apply::preflight_normal_batch(*target->store, target->shard,
                                                         command.effects());
          !ok) {
        return std::unexpected(RaftHostError::rejected(ok.error().display()));
      }
      bytes = proto::encode_canonical(command.effects());
      break;
    }
  }

  // The local pointer keeps the node alive while the proposal blocks, even if the host lets go of
  // it meanwhile.
  auto node = get(group);
  if (!node) return std::unexpected(RaftHostError::group_not_hosted(group));
  return node->propose_raw(std::move(bytes));
}

// The caller shares ownership of the node. One still held when the host is destroyed is asked to
// stop there but not joined.
std::shared_ptr<RaftNode> ShardHost::get(uint32_t group) const {
  return groups_->get(group).value_or(nullptr);
}

bool ShardHost::is_leader_sync(uint32_t group) const {
  auto node = get(group);
  return node && node->is_leader_sync();
}

void ShardHost::install_internal_rpc_authenticator(std::shared_ptr<InternalRpcAuthenticator> auth) {
  // Declared outside the locked block so that the replaced authenticator is destroyed after the
  // mutex is released.
  std::shared_ptr<InternalRpcAuthenticator> old;
  {
    std::lock_guard lk(auth_mu_);
    old = std::exchange(auth_, std::move(auth));
  }
}

// Returns a copy of the pointer, so signing runs without the lock and the object outlives a
// replacement made during the call.
std::shared_ptr<InternalRpcAuthenticator> ShardHost::authenticator() const {
  std::lock_guard lk(auth_mu_);
  return auth_;
}

RpcOutcome ShardHost::authenticate_pack_source_request(uint64_t target_node,
                                                       v1::PackSourceReadReq& request) const {
  auto auth = authenticator();
  // With an empty slot the request is left unchanged. The two methods below follow the same path
  // with their own signer call and message.
  if (!auth) {
    return std::unexpected(
        RpcStatus::unavailable("remote Pack source reads require a live meta keyring"));
  }
  return auth->sign(target_node, request);
}

RpcOutcome ShardHost::authenticate_client_write_request(uint64_t target_node,
                                                        v1::ClientWriteReq& request) const {
  auto auth = authenticator();
  if (!auth) {
    return std::unexpected(
        RpcStatus::unavailable("key rotation forwarding requires a live meta keyring"));
  }
  return auth->sign_client_write(target_node, request);
}

RpcOutcome ShardHost::authenticate_pack_artifact_request(uint64_t target_node,
                                                         v1::PackArtifactReadReq& request) const {
  auto auth = authenticator();
  if (!auth) {
    return std::unexpected(
        RpcStatus::unavailable("remote Pack artifact reads require a live meta keyring"));
  }
  return auth->sign_pack_artifact(target_node, request);
}

}  // namespace kelvarin::raft
