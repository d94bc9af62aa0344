#include "raft/embedded.h"

#include <fmt/core.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>

#include "common/log.h"
#include "raft/data_applier.h"
#include "raft/driver_log_store.h"
#include "raft/effects_applier.h"
#include "raft/predecoded.h"
#include "raft/storage.h"

namespace kelvarin::raft {

namespace {

constexpr uint64_t kNodeId = 1;
constexpr auto kElectionDeadline = std::chrono::seconds(10);
constexpr auto kElectionPoll = std::chrono::milliseconds(5);

}  // namespace

std::expected<std::unique_ptr<EmbeddedRaftNode>, RaftHostError> EmbeddedRaftNode::open_single_voter(
    std::shared_ptr<const storage::Store> store, const std::string& raft_dir, uint32_t shard,
    EmbeddedOptions options) {
  auto raft_store =
      options.raft_file_ops
          ? RaftStore::open(raft_dir, storage::memory_budget::global(), options.raft_file_ops)
          : RaftStore::open(raft_dir);
  if (!raft_store) {
    return std::unexpected(
        RaftHostError::storage(fmt::format("open raft store: {}", raft_store.error().display())));
  }
  RaftStorage storage(std::move(*raft_store), shard);
  auto applier = DataApplier::open(store, shard, std::move(options.indexes));
  if (!applier) {
    return std::unexpected(RaftHostError::raft(
        fmt::format("read the shard's durable applied marker: {}", applier.error().display())));
  }
  // Proposers of this process decode their own batches while the entry is synced.
  auto predecoded = std::make_shared<PredecodedBatches>();
  (*applier)->with_predecoded(predecoded);
  auto log =
      std::make_shared<LogStoreDriverStorage>(std::make_shared<RaftStorage>(std::move(storage)));
  const uint64_t marker = (*applier)->durable_applied_index();
  if (auto r = continue_log_after_marker(*log, *store, shard, kNodeId, {kNodeId}, marker,
                                         (*applier)->durable_applied_term());
      !r) {
    return std::unexpected(r.error());
  }
  auto [inbox, rx] = mailbox();
  // The images stay beside the raft log they belong to: a staging area in the system's temporary
  // directory would be shared by every bare engine of the same shard on the machine (each
  // collecting the others' images) and may not survive a reboot.
  if (!options.spawn.staging_dir) {
    options.spawn.staging_dir = (std::filesystem::path(raft_dir) / "snapshots").string();
  }
  // Beside the log, the images share its file operations: a power loss takes both.
  if (!options.spawn.staging_file_ops) options.spawn.staging_file_ops = options.raft_file_ops;
  auto started = RaftNode::spawn(kNodeId, shard, inbox, std::move(rx), std::move(log),
                                 std::move(*applier), {kNodeId}, std::move(options.spawn));
  if (!started) return std::unexpected(started.error());
  std::shared_ptr<const RaftNode> node = std::move(*started);

  // The driver answers an election request at once; what it answers does not matter, only
  // whether this node comes to lead.
  (void)node->campaign();
  const auto deadline = std::chrono::steady_clock::now() + kElectionDeadline;
  while (!node->is_leader_sync()) {
    if (std::chrono::steady_clock::now() >= deadline) {
      return std::unexpected(
          RaftHostError::raft("embedded single voter did not self-elect within the deadline"));
    }
    std::this_thread::sleep_for(kElectionPoll);
  }
  // The stored commit index may trail the shard (it is written with the next append, not synced
  // on its own), so a fresh leader reports an applied index below what the shard already holds
  // until its first entry commits. An opened group must never report less than that: a writer
  // answered before the restart would see its write as not yet applied.
  while (node->applied_sync() < marker) {
    if (std::chrono::steady_clock::now() >= deadline) {
      return std::unexpected(RaftHostError::raft(fmt::format(
          "embedded single voter did not reach the shard's applied marker {} within the deadline",
          marker)));
    }
    std::this_thread::sleep_for(kElectionPoll);
  }
  auto effects = std::make_shared<RaftEffectsApplier>(node, std::move(predecoded));
  return std::unique_ptr<EmbeddedRaftNode>(
      new EmbeddedRaftNode(std::move(node), std::move(effects)));
}

EmbeddedRaftNode::~EmbeddedRaftNode() {
  // Stop first, so that a handle still held elsewhere (through the effects applier) answers
  // "raft driver stopped" from now on; the last holder of the handle joins the threads.
  node_->request_stop();
  applier_.reset();
  node_.reset();
}

}  // namespace kelvarin::raft
