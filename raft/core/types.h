// Plain records of the raft consensus core: log entries, hard state, membership, snapshots,
// protocol messages and the read states that answer read-index requests. They are ordinary
// structs so that the host and the tests can use them without protobuf; codec.h turns each into
// its protobuf encoding and back.
//
// Node id 0 is a valid member, so "nobody" (no vote, no known leader) is always an empty
// std::optional, never the id 0.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelvarin::raft::core {

enum class EntryType : uint8_t { Normal = 0, ConfChange = 1, ConfChangeV2 = 2 };

std::string_view entry_type_name(EntryType t);

struct Entry {
  EntryType type = EntryType::Normal;
  uint64_t term = 0;
  uint64_t index = 0;
  std::string data;
  std::string context;

  bool operator==(const Entry&) const = default;
};

struct HardState {
  uint64_t term = 0;
  std::optional<uint64_t> vote;
  uint64_t commit = 0;

  bool operator==(const HardState&) const = default;
};

// Membership. `voters_outgoing` is non-empty only inside a joint configuration; `learners_next`
// holds voters being demoted to learners, which stay voters of the outgoing half until it is left.
struct ConfState {
  std::vector<uint64_t> voters;
  std::vector<uint64_t> learners;
  std::vector<uint64_t> voters_outgoing;
  std::vector<uint64_t> learners_next;
  bool auto_leave = false;

  bool operator==(const ConfState&) const = default;
};

struct SnapshotMetadata {
  ConfState conf_state;
  uint64_t index = 0;
  uint64_t term = 0;

  bool operator==(const SnapshotMetadata&) const = default;
};

struct Snapshot {
  std::string data;
  SnapshotMetadata metadata;

  bool operator==(const Snapshot&) const = default;
};

enum class ConfChangeType : uint8_t { AddNode = 0, RemoveNode = 1, AddLearnerNode = 2 };

// The single-change form of a membership change.
struct ConfChange {
  ConfChangeType type = ConfChangeType::AddNode;
  uint64_t node_id = 0;
  std::string context;

  bool operator==(const ConfChange&) const = default;
};

struct ConfChangeSingle {
  ConfChangeType type = ConfChangeType::AddNode;
  uint64_t node_id = 0;

  bool operator==(const ConfChangeSingle&) const = default;
};

enum class ConfChangeTransition : uint8_t { Auto = 0, JointImplicit = 1, JointExplicit = 2 };

// The multi-change form. An empty change list with the automatic transition leaves a joint
// configuration.
struct ConfChangeV2 {
  ConfChangeTransition transition = ConfChangeTransition::Auto;
  std::vector<ConfChangeSingle> changes;
  std::string context;

  bool operator==(const ConfChangeV2&) const = default;

  bool leaves_joint() const { return transition == ConfChangeTransition::Auto && changes.empty(); }
  // Whether applying this change enters a joint configuration, and if so whether it is left
  // automatically.
  bool enters_joint(bool* auto_leave) const;
};

// The single form widened to the multi form, keeping the context.
ConfChangeV2 to_v2(const ConfChange& cc);

enum class MessageType : uint8_t {
  Append = 0,
  AppendResponse = 1,
  RequestVote = 2,
  RequestVoteResponse = 3,
  RequestPreVote = 4,
  RequestPreVoteResponse = 5,
  Snapshot = 6,
  Heartbeat = 7,
  HeartbeatResponse = 8,
  TransferLeader = 9,
  TimeoutNow = 10,
  ReadIndex = 11,
  ReadIndexResponse = 12,
};

std::string_view message_type_name(MessageType t);

// One protocol message. Field use by type:
// - Append: index/log_term locate the entry before `entries`; commit is the leader's commit.
// - AppendResponse: index is the follower's last matching index; on reject, index echoes the
//   rejected index and reject_hint/log_term point the leader at a likely match.
// - RequestVote/RequestPreVote: index/log_term describe the candidate's last entry; context is
//   "transfer" when leadership transfer forces the election.
// - Heartbeat: commit, and context when the heartbeat confirms read-index requests.
// - TransferLeader: `from` is the node that should become leader (term 0: not a term message).
// - RequestVoteResponse/RequestPreVoteResponse: a refusal carries the refuser's commit index in
//   commit and that entry's term in log_term; pre-vote replies echo the request's context, which
//   numbers the pre-election attempt.
// - ReadIndex: context identifies the request (term 0); ReadIndexResponse carries index, or
//   reject when the request was refused.
struct Message {
  MessageType type = MessageType::Append;
  uint64_t to = 0;
  uint64_t from = 0;
  uint64_t term = 0;
  uint64_t log_term = 0;
  uint64_t index = 0;
  std::vector<Entry> entries;
  uint64_t commit = 0;
  std::optional<Snapshot> snapshot;
  bool reject = false;
  uint64_t reject_hint = 0;
  std::string context;

  bool operator==(const Message&) const = default;
};

// The answer to a read-index request: once the local state machine has applied `index`, a read
// issued with `request_ctx` may be served locally and is linearizable. A refused request (no
// leader known, or the leader lost its leadership before confirming it) has `refused` set and no
// index; the host may ask again.
struct ReadState {
  uint64_t index = 0;
  std::string request_ctx;
  bool refused = false;

  bool operator==(const ReadState&) const = default;
};

enum class StateRole : uint8_t { Follower, Candidate, Leader, PreCandidate };

// "Follower", "Candidate", "Leader", "PreCandidate".
std::string_view role_name(StateRole r);

struct SoftState {
  std::optional<uint64_t> leader;
  StateRole role = StateRole::Follower;

  bool operator==(const SoftState&) const = default;
};

}  // namespace kelvarin::raft::core
