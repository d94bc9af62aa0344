#include "raft/embedded.h"

#include <fmt/core.h>

#include <chrono>
#include <thread>

#include "raft/data_applier.h"
#include "raft/driver_log_store.h"
#include "raft/effects_applier.h"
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
  auto storage = RaftStorage::open(raft_dir, shard);
  if (!storage) {
    return std::unexpected(
        RaftHostError::storage(fmt::format("open raft store: {}", storage.error().display())));
  }
  auto applier = DataApplier::open(std::move(store), shard, std::move(options.indexes));
  if (!applier) {
    return std::unexpected(RaftHostError::raft(
        fmt::format("read the shard's durable applied marker: {}", applier.error().display())));
  }
  auto [inbox, rx] = mailbox();
  auto started = RaftNode::spawn(
      kNodeId, shard, inbox, std::move(rx),
      std::make_shared<LogStoreDriverStorage>(std::make_shared<RaftStorage>(std::move(*storage))),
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
  auto effects = std::make_shared<RaftEffectsApplier>(node);
  return std::unique_ptr<EmbeddedRaftNode>(
      new EmbeddedRaftNode(std::move(node), std::move(effects)));
}

EmbeddedRaftNode::~EmbeddedRaftNode() {
  // Stop first, so that a handle still held elsewhere (through the effects applier) answers
  // "raft driver stopped" from now on; the last holder of the handle joins the threads.
  (void)node_->inbox().send(DriverMsg::Stop{});
  applier_.reset();
  node_.reset();
}

}  // namespace kelvarin::raft
