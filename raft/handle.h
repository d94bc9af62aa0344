// The handle of one hosted raft group, and its mailbox.
//
// Starting a group through RaftNode prepares the consensus node over the group's storage,
// restores the state machine from a staged image when the log no longer reaches back far enough,
// and starts the group's two threads: "raft-apply-{group}-{node}" (apply_thread.h) and
// "raft-{group}-{node}" (driver.h). Afterwards every operation posts a DriverMsg into the
// mailbox and waits for the driver's answer on a one-shot channel; three getters read the
// published status without involving the driver.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "common/channel.h"
#include "raft/apply_thread.h"
#include "raft/core/codec.h"
#include "raft/driver.h"

namespace kelvarin::v1 {
class EffectsBatch;
class MetaCommand;
}  // namespace kelvarin::v1
namespace kelvarin::tulmdb {
class FileOps;
}  // namespace kelvarin::tulmdb

namespace kelvarin::raft {

// The sending end of a group's mailbox; cloned freely (the handle, the transport's inbox registry
// and the message sink each hold one). Sending never waits.
class Inbox {
 public:
  Inbox() = default;
  explicit Inbox(common::Sender<DriverMsg> tx) : tx_(std::move(tx)) {}

  // RaftHostError::Stopped when the driver's receiving end is gone (the message is dropped).
  std::expected<void, RaftHostError> send(DriverMsg m) const;
  // Posts a received protocol message; a closed mailbox drops it silently.
  void step(core::Message m) const;
  void report_unreachable(uint64_t peer) const;

 private:
  common::Sender<DriverMsg> tx_;
};

// A new mailbox: (sending end, receiving end).
std::pair<Inbox, common::Receiver<DriverMsg>> mailbox();

// The kind of a data proposal; the numbers are the batch's write origins.
enum class DataProposalKind : uint8_t { Effects = 0, PackInstall = 1, PackCleanup = 2 };

// The longest command one proposal may carry: its log entry (the command, plus under 64 bytes of
// index, term, kind and context) must stay within what the log store reads back.
inline constexpr size_t kMaxCommandBytes = core::kMaxDecodedRecordBytes - 64;

// What a test or an embedding may adjust at start; the defaults are the node's own.
struct SpawnOptions {
  // Applied to the core configuration built by driver_config (shorter timings in tests).
  std::function<void(core::Config&)> tweak_config;
  // When to compact the log into a snapshot; by default from the environment.
  std::optional<SnapshotPolicy> snapshot_policy;
  // Where `spawn` stages snapshot images; by default the system's temporary directory.
  std::optional<std::string> staging_dir;
  // The file operations of that staging area (a test's power loss); by default the real ones.
  std::shared_ptr<tulmdb::FileOps> staging_file_ops;
  // Whether the proposers of a group without peers may run the driver's pass themselves while
  // the driver thread waits (DriverDoor); off, every proposal goes through the mailbox.
  bool proposers_drive = true;
  // Longer commands are refused before they are proposed (Rejected); at most kMaxCommandBytes.
  size_t max_command_bytes = kMaxCommandBytes;
};

class RaftNode {
 public:
  // Starts a group with a message sink, a staging area and a fetcher (the cluster's groups).
  static std::expected<std::unique_ptr<RaftNode>, RaftHostError> spawn_with_snapshots(
      uint64_t node_id, uint32_t group, Inbox inbox, common::Receiver<DriverMsg> rx,
      std::shared_ptr<DriverStorage> storage, std::unique_ptr<RaftApplier> applier,
      const std::vector<uint64_t>& voters, std::shared_ptr<MessageSink> sink,
      std::shared_ptr<SnapshotStaging> staging, std::shared_ptr<SnapshotFetcher> fetcher,
      SpawnOptions options = {});

  // Starts the single-voter group of a bare engine: no peers (every message is dropped), no
  // snapshot transport, and a private staging area "kelvarin-raft-snapshots-{group}-{node}" in the
  // system's temporary directory.
  static std::expected<std::unique_ptr<RaftNode>, RaftHostError> spawn(
      uint64_t node_id, uint32_t group, Inbox inbox, common::Receiver<DriverMsg> rx,
      std::shared_ptr<DriverStorage> storage, std::unique_ptr<RaftApplier> applier,
      const std::vector<uint64_t>& voters, SpawnOptions options = {});

  ~RaftNode();
  RaftNode(const RaftNode&) = delete;
  RaftNode& operator=(const RaftNode&) = delete;

  // Waits until the entry is applied on this node: Applied, or the driver's refusal.
  HostResult<Applied> propose_raw(std::string bytes) const;
  // An effects batch, for a data group only. The batch's write origin must be the kind's, and a
  // privileged Pack batch must keep to its narrow shape; a refusal is Rejected and nothing is
  // posted. The entry is the batch's encoding and the reply an encoded ApplyReplyMsg.
  HostResult<Applied> propose_data(DataProposalKind kind, const v1::EffectsBatch& batch) const;
  // The same, calling `while_waiting` with the entry's bytes once the proposal is posted and
  // before the wait for its answer (not called when nothing was posted).
  HostResult<Applied> propose_data(
      DataProposalKind kind, const v1::EffectsBatch& batch,
      const std::function<void(std::string_view)>& while_waiting) const;
  // The same for a batch its caller gives up (`while_waiting` may be null): once its entry is
  // encoded and proposed, the batch is freed while this thread waits for the apply, instead of
  // after the answer. Refused before anything is posted, the batch is left as it was.
  HostResult<Applied> propose_data_giving_up(
      DataProposalKind kind, v1::EffectsBatch&& batch,
      const std::function<void(std::string_view)>* while_waiting) const;
  // A cluster-metadata command, for the meta group only (refused before raft on any other); the
  // entry is the command's encoding and the reply an encoded MetaReply.
  HostResult<Applied> propose_meta(const v1::MetaCommand& command) const;
  // The read index once this node has applied through it, or ReadIndexTimeout after `timeout`.
  HostResult<uint64_t> read_index(std::chrono::milliseconds timeout) const;
  HostResult<Status> status() const;
  HostResult<void> campaign() const;
  HostResult<void> transfer_leader(uint64_t target) const;
  HostResult<core::ConfState> propose_conf_change(RaftConfChange change) const;
  HostResult<core::ConfState> conf_state() const;

  uint64_t applied_sync() const { return status_->applied(); }
  uint64_t committed_sync() const { return status_->committed(); }
  bool is_leader_sync() const { return status_->is_leader(); }

  // Stops the driver (which stops the apply thread after the batches already queued) and waits
  // for both threads; a second call returns at once.
  void stop_and_join();
  // Posts the stop without waiting. A proposal made after this returns is refused: none runs the
  // driver's pass on its own thread any more, where it could come in before the stop is handled.
  void request_stop() const;

  const Inbox& inbox() const { return inbox_; }
  uint64_t node_id() const { return node_id_; }
  uint32_t group() const { return group_; }
  RaftGroupKind kind() const { return kind_; }

 private:
  // `release`, when given, is called once the entry is posted, before the wait for its answer.
  HostResult<Applied> propose_raw_then(std::string bytes,
                                       const std::function<void(std::string_view)>* while_waiting,
                                       const std::function<void()>* release = nullptr) const;
  HostResult<Applied> propose_data_then(DataProposalKind kind, const v1::EffectsBatch& batch,
                                        const std::function<void(std::string_view)>* while_waiting,
                                        v1::EffectsBatch* given_up = nullptr) const;

  RaftNode(Inbox inbox, std::shared_ptr<const Inbox> wake, std::shared_ptr<SharedStatus> status,
           std::thread driver, uint64_t node_id, uint32_t group, RaftGroupKind kind,
           std::shared_ptr<DriverDoor> door, size_t max_command_bytes);

  Inbox inbox_;
  // The apply thread wakes the driver through this copy of the inbox, which it holds only weakly:
  // it keeps the mailbox open no longer than the handle does.
  std::shared_ptr<const Inbox> wake_;
  std::shared_ptr<SharedStatus> status_;
  std::thread driver_thread_;
  uint64_t node_id_;
  uint32_t group_;
  RaftGroupKind kind_;
  // Present for a group without peers (SpawnOptions::proposers_drive).
  std::shared_ptr<DriverDoor> door_;
  size_t max_command_bytes_;
};

}  // namespace kelvarin::raft
