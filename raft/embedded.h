// The raft group of a bare single-shard engine: one voter (node 1), no peers, no transport and no
// snapshot transfer, which elects itself at once. A bare engine writes through it so that its
// write path is a cluster's: every batch is proposed, committed, applied on the group's apply
// thread by the data-shard state machine and acknowledged with its applied index.
//
// No runtime of its own: a submission blocks the engine's calling thread on the group's one-shot
// answer, and the election is asked for from the opening thread.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "graph/apply/applier.h"
#include "raft/driver_error.h"
#include "raft/handle.h"

namespace kelvarin::storage {
class Store;
}
namespace kelvarin::tulmdb {
class FileOps;
}
namespace kelvarin::graph::apply {
class IndexMaintenance;
}

namespace kelvarin::raft {

// What an embedding may adjust; the defaults are the engine's own.
struct EmbeddedOptions {
  // The index upkeep of applied batches (by default the shard-local indexes with no in-memory
  // vector index to rebuild after a wipe).
  std::shared_ptr<const graph::apply::IndexMaintenance> indexes;
  SpawnOptions spawn;
  // The file operations of the raft log store and of the snapshot staging beside it; by default
  // the real file system (tests: a power-loss seam).
  std::shared_ptr<tulmdb::FileOps> raft_file_ops;
};

class EmbeddedRaftNode {
 public:
  // Opens the group's raft log in `raft_dir` (created when missing) over the shard's data store,
  // starts it and waits until it leads, for at most 10 seconds.
  static std::expected<std::unique_ptr<EmbeddedRaftNode>, RaftHostError> open_single_voter(
      std::shared_ptr<const storage::Store> store, const std::string& raft_dir, uint32_t shard,
      EmbeddedOptions options = {});

  // Stops the group; waits for its threads unless an effects applier handed out still holds it.
  ~EmbeddedRaftNode();
  EmbeddedRaftNode(const EmbeddedRaftNode&) = delete;
  EmbeddedRaftNode& operator=(const EmbeddedRaftNode&) = delete;

  uint64_t applied_sync() const { return node_->applied_sync(); }
  uint64_t committed_sync() const { return node_->committed_sync(); }
  bool is_leader_sync() const { return node_->is_leader_sync(); }

  // Where the engine submits its batches.
  const std::shared_ptr<graph::apply::EffectsApplier>& effects_applier() const { return applier_; }
  // The group's handle (read-index barriers and status).
  const std::shared_ptr<const RaftNode>& node() const { return node_; }

 private:
  EmbeddedRaftNode(std::shared_ptr<const RaftNode> node,
                   std::shared_ptr<graph::apply::EffectsApplier> applier)
      : node_(std::move(node)), applier_(std::move(applier)) {}

  std::shared_ptr<const RaftNode> node_;
  std::shared_ptr<graph::apply::EffectsApplier> applier_;
};

}  // namespace kelvarin::raft
