// The result of applying one committed batch, and the raft position written with it.
//
// `ApplyReply` travels far: it is cached in the deduplication row, returned to the proposer in
// the raft reply, and recorded in Pack cleanup receipts. `AppliedMarker` is what the data-shard
// state machine hands in with every entry, applied or rejected.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace kelvarin::graph::apply {

struct ApplyReply {
  // The raft log index under which the batch was applied (for a duplicate: its first index).
  uint64_t applied_index = 0;
  // The number of effects applied.
  uint32_t effects_applied = 0;
  // Set by a proposer that learns the state machine answered this submission from its
  // deduplication row: the batch's effects were not applied by it, only by the request's first
  // submission. Never stored or replicated; a reader that must not take a repeat's answer for a
  // fresh one (the submitter's own view of what it just changed) checks it.
  bool repeated = false;
  // The same reply whichever submission it answered: only the replicated fields compare.
  friend bool operator==(const ApplyReply& a, const ApplyReply& b) {
    return a.applied_index == b.applied_index && a.effects_applied == b.effects_applied;
  }
};

struct AppliedMarker {
  uint64_t applied_index = 0;
  // The encoded log id of the entry (`StoredLogId`), stored verbatim.
  std::string applied_log_id;
  // The encoded membership, stored verbatim when present; absent leaves the stored one alone.
  std::optional<std::string> membership;
};

}  // namespace kelvarin::graph::apply
