/*
 * Runs several raft nodes in one process over a shared in-process network. The constructor builds
 * the parts that outlast a restart: storage, key-value state, staging and inbox registry. start()
 * puts a new RaftNode with a new mailbox on top of them, and kill() takes just that layer away. A
 * restarted node therefore meets the log and images its predecessor left.
 */
#include "raft/testutil/driver_harness.h"

#include <thread>

#include "common/error.h"
#include "raft/driver_log_store.h"
#include "raft/storage.h"

namespace kelvarin::raft::testutil {

// The predicate runs before the clock is checked, so it is evaluated at least once even with a
// limit of zero.
bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// Members are initialised in declaration order: `voters` copies the list before it is moved into
// ids_, and net_ is built from ids_, not from the emptied parameter.
Harness::Harness(std::vector<uint64_t> ids, std::string dir, uint32_t group, Logs logs)
    : voters(ids),
      ids_(std::move(ids)),
      dir_(std::move(dir)),
      group_(group),
      net_(std::make_shared<InProcNetwork>(ids_)) {
  for (uint64_t id : ids_) {
    HarnessNode n;
    n.id = id;
    if (logs == Logs::RaftLogStore) {
      auto s = RaftStorage::open(dir_ + "/raft-log-" + std::to_string(id), group_);
      if (!s) KV_FATAL("open raft log store: " + s.error().display());
      n.storage = std::make_shared<RecordingStorage>(
          std::make_shared<LogStoreDriverStorage>(std::make_shared<RaftStorage>(std::move(*s))));
    } else {
      n.storage = std::make_shared<RecordingStorage>();
    }
    n.kv = std::make_shared<KvDurable>();
    n.staging = std::make_shared<DirStaging>(dir_ + "/node-" + std::to_string(id));
    n.inboxes = std::make_shared<InboxRegistry>();
    nodes_.emplace(id, std::move(n));
  }
}

Harness::~Harness() {
  for (uint64_t id : ids_) kill(id);
}

std::expected<void, RaftHostError> Harness::start(uint64_t id) {
  HarnessNode& n = nodes_.at(id);
  auto [inbox, rx] = mailbox();
  auto sink = std::make_shared<PeerMessageSink>(id, group_, net_->directory(), net_, inbox);
  std::shared_ptr<SnapshotFetcher> fetcher =
      fetcher_override ? fetcher_override
                       : std::make_shared<PeerSnapshotFetcher>(net_->directory(), n.staging, net_);
  SpawnOptions opts;
  opts.snapshot_policy = policy;
  // The tick count is captured by value, so changing election_tick later affects the next start
  // and not this node. With 10, the timeout ranges from 10 to 20 ticks.
  opts.tweak_config = [e = election_tick](core::Config& c) {
    c.heartbeat_tick = 1;
    c.election_tick = e;
    c.min_election_tick = e;
    c.max_election_tick = 2 * e;
  };
  auto node = RaftNode::spawn_with_snapshots(id, group_, inbox, std::move(rx), n.storage,
                                             std::make_unique<KvApplier>(n.kv), voters, sink,
                                             n.staging, fetcher, opts);
  if (!node) return std::unexpected(node.error());
  n.node = std::move(*node);
  if (!n.inboxes->insert(group_, inbox)) {
    return std::unexpected(RaftHostError::raft("group already registered"));
  }
  // Attached last, so the network is handed a registry that already lists this group's inbox.
  net_->attach(id, n.inboxes, n.staging);
  return {};
}

void Harness::kill(uint64_t id) {
  HarnessNode& n = nodes_.at(id);
  net_->detach(id);
  n.inboxes->remove(group_);
  // Null for a node that was not started or is already killed, which lets the destructor call
  // kill() for each id.
  if (n.node) {
    n.node->stop_and_join();
    n.node.reset();
  }
}

// Tells whether kill() has cleared the pointer since the last start; a node whose apply thread
// stopped on an error still counts as running.
bool Harness::running(uint64_t id) const { return nodes_.at(id).node != nullptr; }

std::optional<uint64_t> Harness::wait_leader(std::chrono::milliseconds limit) {
  std::optional<uint64_t> found;
  wait_until(
      [&] {
        for (uint64_t id : ids_) {
          if (running(id) && nodes_.at(id).node->is_leader_sync()) {
            found = id;
            return true;
          }
        }
        return false;
      },
      limit);
  return found;
}

}  // namespace kelvarin::raft::testutil
