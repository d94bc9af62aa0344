// Raft groups hosted in one process for tests: each node has its own in-memory raft store, staging
// directory, inbox registry and key-value state machine (testutil/driver_kv_applier.h), and the
// nodes talk over an InProcNetwork through the real message sink and snapshot fetcher. Nodes are
// started, killed (their threads stopped; store, staging and durable state kept) and restarted.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "raft/handle.h"
#include "raft/testutil/driver_dir_staging.h"
#include "raft/testutil/driver_kv_applier.h"
#include "raft/testutil/driver_print.h"
#include "raft/testutil/driver_recording_storage.h"
#include "raft/testutil/transport_inproc.h"

namespace kelvarin::raft::testutil {

// Polls `pred` until it holds or `limit` passes (an upper bound, never a timing assertion).
bool wait_until(const std::function<bool()>& pred,
                std::chrono::milliseconds limit = std::chrono::seconds(30));

struct HarnessNode {
  uint64_t id = 0;
  std::shared_ptr<RecordingStorage> storage;
  std::shared_ptr<KvDurable> kv;
  std::shared_ptr<DirStaging> staging;
  std::shared_ptr<InboxRegistry> inboxes;
  std::unique_ptr<RaftNode> node;
};

class Harness {
 public:
  // Where the nodes keep their raft logs: in memory, or each in a raft log store of its own under
  // `dir` (the store the node runs on).
  enum class Logs { Memory, RaftLogStore };

  Harness(std::vector<uint64_t> ids, std::string dir, uint32_t group = 1, Logs logs = Logs::Memory);
  ~Harness();

  // Starts (or restarts) a node with short timings: heartbeat 1 tick, election `election_tick`
  // (10 by default) to twice that.
  std::expected<void, RaftHostError> start(uint64_t id);
  void kill(uint64_t id);
  bool running(uint64_t id) const;

  HarnessNode& operator[](uint64_t id) { return nodes_.at(id); }
  RaftNode& node(uint64_t id) { return *nodes_.at(id).node; }
  InProcNetwork& net() { return *net_; }
  const std::vector<uint64_t>& ids() const { return ids_; }
  uint32_t group() const { return group_; }

  // The running node that leads (as it publishes), waiting up to `limit` for one.
  std::optional<uint64_t> wait_leader(std::chrono::milliseconds limit = std::chrono::seconds(30));

  // Settings for the next start of any node.
  SnapshotPolicy policy;
  std::shared_ptr<SnapshotFetcher> fetcher_override;
  std::vector<uint64_t> voters;
  // Election timeout in ticks (randomised up to twice that).
  uint64_t election_tick = 10;

 private:
  std::vector<uint64_t> ids_;
  std::string dir_;
  uint32_t group_;
  std::shared_ptr<InProcNetwork> net_;
  std::map<uint64_t, HarnessNode> nodes_;
};

}  // namespace kelvarin::raft::testutil
