// The error of the raft host: what a group's driver, its handle and the host answer when a
// proposal, read, membership change or snapshot cannot be served.
#pragma once

#include <cstdint>
#include <string>

#include "common/error.h"

namespace kelvarin::raft {

namespace core {
struct StorageError;
struct RaftError;
}  // namespace core

struct RaftHostError {
  enum class Kind : uint8_t {
    Storage,             // "raft storage: {}"
    Raft,                // "raft: {}"
    NotLeader,           // "not leader"
    ProposalDropped,     // "proposal dropped (leadership lost); outcome unknown, ..."
    Unsupported,         // "unsupported in Stage B: {}"
    ConfChangeInFlight,  // "a configuration change is already in flight"
    GroupNotHosted,      // "group {} not hosted on this node"
    Rejected,            // "proposal rejected before raft: {}"
    Stopped,             // "raft driver stopped", then "; {}" when it carries a text
    ReadIndexTimeout,    // "linearizable read-index barrier timed out"
  };
  Kind kind = Kind::Raft;
  std::string text;
  uint32_t group = 0;
  // NotLeader only: the node that leads, or that leadership is being handed to, as far as this
  // node knows (0: none known). The text stays "not leader"; a caller that retries elsewhere may
  // start there.
  uint64_t leader = 0;

  static RaftHostError storage(std::string t) { return {Kind::Storage, std::move(t), 0}; }
  static RaftHostError raft(std::string t) { return {Kind::Raft, std::move(t), 0}; }
  static RaftHostError not_leader(uint64_t leader = 0) { return {Kind::NotLeader, {}, 0, leader}; }
  static RaftHostError proposal_dropped() { return {Kind::ProposalDropped, {}, 0}; }
  static RaftHostError unsupported(std::string t) { return {Kind::Unsupported, std::move(t), 0}; }
  static RaftHostError conf_change_in_flight() { return {Kind::ConfChangeInFlight, {}, 0}; }
  static RaftHostError group_not_hosted(uint32_t g) { return {Kind::GroupNotHosted, {}, g}; }
  static RaftHostError rejected(std::string t) { return {Kind::Rejected, std::move(t), 0}; }
  static RaftHostError stopped() { return {Kind::Stopped, {}, 0}; }
  // The driver stopped while the proposal or membership change waited for its entry: the entry
  // was appended (and perhaps replicated), so it may still be committed.
  static RaftHostError stopped_in_flight() {
    return {Kind::Stopped, "outcome unknown, the entry may still be committed", 0};
  }
  static RaftHostError read_index_timeout() { return {Kind::ReadIndexTimeout, {}, 0}; }

  std::string display() const;
  bool operator==(const RaftHostError&) const = default;
};

// A failed storage call made on the consensus core's behalf.
RaftHostError store_err(const core::StorageError& e);
// An error returned by the consensus core itself.
RaftHostError core_err(const core::RaftError& e);

}  // namespace kelvarin::raft

KELVARIN_DISPLAY_FORMATTER(kelvarin::raft::RaftHostError);
