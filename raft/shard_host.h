// A cluster node's table of hosted raft groups.
//
// One host exists per node. It owns what every group of the node shares: the raft log store
// ("raft-log" rows of all groups), the snapshot staging store ("snapshots" inside the raft
// directory), the peer directory, the transport's inbox registry and the slot of the internal-call
// authenticator. Each group is a RaftNode (handle.h) with its driver and apply threads; the host
// records its kind and, for a data group, the store and shard its committed batches go to.
//
// Typed proposals enter here: a meta command goes only to the meta group, an effects batch only
// to a data group, and an ordinary batch must pass the Pack-protection pre-flight over the group's
// store before anything reaches the log. The entry is the bare encoding of the command.
//
// The host serves nothing itself. Outbound protocol messages and snapshot fetches go through the
// transport's PeerDelivery and ImageSource (transport.h); without them (a node with no network
// transport yet) messages to peers are dropped and fetches fail.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "raft/driver.h"
#include "raft/handle.h"
#include "raft/shard_host_rpc.h"
#include "raft/transport.h"

namespace kelvarin::storage {
class Store;
}
namespace kelvarin::v1 {
class RaftCommand;
}

namespace kelvarin::raft {

class RaftStore;
class SnapshotStore;
class StoreSnapshotStaging;

// Where a data group's committed batches are applied: the shard's store and its id.
struct DataTarget {
  std::shared_ptr<const storage::Store> store;
  uint32_t shard = 0;
};

// A table keyed by group id behind its own mutex, held only for one lookup, insert or removal.
template <typename V>
class GroupTable {
 public:
  std::optional<V> get(uint32_t group) const {
    std::lock_guard lk(mu_);
    auto it = rows_.find(group);
    if (it == rows_.end()) return std::nullopt;
    return it->second;
  }
  bool contains(uint32_t group) const {
    std::lock_guard lk(mu_);
    return rows_.contains(group);
  }
  // Replaces any earlier row; the earlier value is released after the lock.
  void insert(uint32_t group, V v) {
    std::optional<V> old;
    {
      std::lock_guard lk(mu_);
      auto it = rows_.find(group);
      if (it == rows_.end()) {
        rows_.emplace(group, std::move(v));
      } else {
        old = std::exchange(it->second, std::move(v));
      }
    }
  }
  void erase(uint32_t group) {
    std::optional<V> old;
    {
      std::lock_guard lk(mu_);
      auto it = rows_.find(group);
      if (it == rows_.end()) return;
      old = std::move(it->second);
      rows_.erase(it);
    }
  }
  // Ascending.
  std::vector<uint32_t> ids() const {
    std::lock_guard lk(mu_);
    std::vector<uint32_t> out;
    out.reserve(rows_.size());
    for (const auto& [g, _] : rows_) out.push_back(g);
    return out;
  }
  std::map<uint32_t, V> take_all() {
    std::lock_guard lk(mu_);
    return std::exchange(rows_, {});
  }

 private:
  mutable std::mutex mu_;
  std::map<uint32_t, V> rows_;
};

class ShardHost {
 public:
  // Opens the raft store in `raft_dir` and the staging store in "{raft_dir}/snapshots"; the peer
  // table becomes the peer directory (`own_addr` is this node's own entry, kept for the node's
  // services). Nothing is started.
  static HostResult<std::shared_ptr<ShardHost>> new_unserved(uint64_t node_id, std::string own_addr,
                                                             const std::string& raft_dir,
                                                             std::map<uint64_t, std::string> peers);

  // The network transport's halves; set before the first group is created. Without them messages
  // to peers are dropped and snapshot fetches fail.
  ShardHost& with_delivery(std::shared_ptr<PeerDelivery> delivery);
  ShardHost& with_image_source(std::shared_ptr<ImageSource> source);
  // Start options of every group created afterwards (tests: shorter timings).
  ShardHost& with_spawn_options(SpawnOptions options);

  // Drops the host: every group's inbox registration goes; a group only the host still holds is
  // stopped and joined, the others are told to stop.
  ~ShardHost();
  ShardHost(const ShardHost&) = delete;
  ShardHost& operator=(const ShardHost&) = delete;

  // Starts a group over the shared stores. The group's kind is the state machine's; a data group
  // records `target` (ignored for any other kind). A group id that is already hosted is refused
  // and the running group is left alone; a failed start leaves no trace in the tables or the
  // inbox registry.
  HostResult<std::shared_ptr<RaftNode>> create_group(uint32_t group,
                                                     std::unique_ptr<RaftApplier> applier,
                                                     const std::vector<uint64_t>& voters,
                                                     std::optional<DataTarget> target = {});

  // A data group: its state machine is the data-shard state machine over the target's store and
  // shard, the store whose committed state the group's proposals are checked against.
  HostResult<std::shared_ptr<RaftNode>> create_group(uint32_t group, DataTarget target,
                                                     const std::vector<uint64_t>& voters);

  // A typed proposal, refused before raft when its kind does not fit the group's or (for an
  // ordinary batch) when the pre-flight check refuses it. Blocks until the entry is applied on
  // this node, or the driver's refusal.
  HostResult<Applied> propose(uint32_t group, const v1::RaftCommand& command) const;

  std::shared_ptr<RaftNode> get(uint32_t group) const;
  bool hosts(uint32_t group) const { return groups_->contains(group); }
  // Ascending.
  std::vector<uint32_t> hosted_groups() const { return groups_->ids(); }
  // False for a group not hosted here.
  bool is_leader_sync(uint32_t group) const;

  // Places the authenticator in the slot, replacing any earlier one.
  void install_internal_rpc_authenticator(std::shared_ptr<InternalRpcAuthenticator> auth);
  // Fill the request's authentication block for the target node; UNAVAILABLE while the slot is
  // empty.
  RpcOutcome authenticate_pack_source_request(uint64_t target_node,
                                              v1::PackSourceReadReq& request) const;
  RpcOutcome authenticate_client_write_request(uint64_t target_node,
                                               v1::ClientWriteReq& request) const;
  RpcOutcome authenticate_pack_artifact_request(uint64_t target_node,
                                                v1::PackArtifactReadReq& request) const;

  // Copies the stored Pack artifact of a hosted data group into the spool file (truncated first,
  // rewound after), behind a read-index barrier so that every row committed before the call is
  // there.
  RpcOutcome spool_pack_artifact_local(uint32_t group, uint64_t pack_scope_id,
                                       std::string_view pack_cid, uint64_t max_bytes,
                                       int spool_fd) const;

  uint64_t node_id() const { return node_id_; }
  const std::string& own_addr() const { return own_addr_; }
  const std::shared_ptr<RaftStore>& raft_store() const { return raft_store_; }
  const std::shared_ptr<SnapshotStore>& snapshot_store() const { return snapshots_; }
  const std::shared_ptr<InboxRegistry>& inbox_registry() const { return inboxes_; }
  const std::shared_ptr<PeerDirectory>& peer_directory() const { return peers_; }
  std::optional<RaftGroupKind> kind_of(uint32_t group) const { return kinds_->get(group); }
  std::optional<DataTarget> data_target(uint32_t group) const { return targets_->get(group); }

 private:
  ShardHost(uint64_t node_id, std::string own_addr, std::shared_ptr<RaftStore> raft_store,
            std::shared_ptr<SnapshotStore> snapshots, std::map<uint64_t, std::string> peers);

  std::shared_ptr<InternalRpcAuthenticator> authenticator() const;

  uint64_t node_id_;
  std::string own_addr_;
  std::shared_ptr<RaftStore> raft_store_;
  std::shared_ptr<SnapshotStore> snapshots_;
  std::shared_ptr<StoreSnapshotStaging> staging_;
  std::shared_ptr<InboxRegistry> inboxes_;
  std::shared_ptr<PeerDirectory> peers_;
  std::shared_ptr<PeerDelivery> delivery_;
  std::shared_ptr<ImageSource> image_source_;
  SpawnOptions spawn_options_;

  std::shared_ptr<GroupTable<std::shared_ptr<RaftNode>>> groups_;
  std::shared_ptr<GroupTable<DataTarget>> targets_;
  std::shared_ptr<GroupTable<RaftGroupKind>> kinds_;

  mutable std::mutex auth_mu_;
  std::shared_ptr<InternalRpcAuthenticator> auth_;
};

}  // namespace kelvarin::raft
