/*
 * Turns enum values into names and classifies membership changes: to_v2 widens a single change to
 * the multi form, and enters_joint tells whether that form needs a joint configuration.
 */
#include "raft/core/types.h"

namespace kelvarin::raft::core {

std::string_view entry_type_name(EntryType t) {
  switch (t) {
    case EntryType::Normal:
      return "EntryNormal";
    case EntryType::ConfChange:
      return "EntryConfChange";
    case EntryType::ConfChangeV2:
      return "EntryConfChangeV2";
  }
  // Reached only for a value outside the enumerators, such as one cast from an integer.
  return "EntryUnknown";
}

// Any transition other than Auto, or more than one change, needs a joint configuration. Two
// changes with Auto set *auto_leave to true; JointExplicit sets it to false even for one change.
// When the result is false, *auto_leave is left untouched.
bool ConfChangeV2::enters_joint(bool* auto_leave) const {
  if (transition != ConfChangeTransition::Auto || changes.size() > 1) {
    if (auto_leave != nullptr) *auto_leave = transition != ConfChangeTransition::JointExplicit;
    return true;
  }
  return false;
}

// The transition stays Auto, so with its single change the result neither enters nor leaves a
// joint configuration.
ConfChangeV2 to_v2(const ConfChange& cc) {
  ConfChangeV2 out;
  out.changes.push_back(ConfChangeSingle{cc.type, cc.node_id});
  out.context = cc.context;
  return out;
}

std::string_view message_type_name(MessageType t) {
  switch (t) {
    case MessageType::Append:
      return "Append";
    case MessageType::AppendResponse:
      return "AppendResponse";
    case MessageType::RequestVote:
      return "RequestVote";
    case MessageType::RequestVoteResponse:
      return "RequestVoteResponse";
    case MessageType::RequestPreVote:
      return "RequestPreVote";
    case MessageType::RequestPreVoteResponse:
      return "RequestPreVoteResponse";
    case MessageType::Snapshot:
      return "Snapshot";
    case MessageType::Heartbeat:
      return "Heartbeat";
    case MessageType::HeartbeatResponse:
      return "HeartbeatResponse";
    case MessageType::TransferLeader:
      return "TransferLeader";
    case MessageType::TimeoutNow:
      return "TimeoutNow";
    case MessageType::ReadIndex:
      return "ReadIndex";
    case MessageType::ReadIndexResponse:
      return "ReadIndexResponse";
  }
  return "Unknown";
}

std::string_view role_name(StateRole r) {
  switch (r) {
    case StateRole::Follower:
      return "Follower";
    case StateRole::Candidate:
      return "Candidate";
    case StateRole::Leader:
      return "Leader";
    case StateRole::PreCandidate:
      return "PreCandidate";
  }
  return "Unknown";
}

}  // namespace kelvarin::raft::core
