// The configuration of one consensus node. All timings are in ticks of the host's logical clock.
#pragma once

#include <cstdint>
#include <expected>
#include <limits>

#include "raft/core/error.h"

namespace kelvarin::raft::core {

struct Config {
  // This node's id; 0 is a valid id.
  uint64_t id = 0;
  // A leader sends heartbeats every heartbeat_tick ticks.
  uint64_t heartbeat_tick = 2;
  // The election timeout: a leader that has not heard from a quorum for this long steps down
  // (with check_quorum), and a follower that heard from a leader this recently ignores votes.
  uint64_t election_tick = 10;
  // Bounds of the randomized election timeout, drawn anew in [min, max) at every role change; the
  // range must hold at least two values, or nodes that time out together split votes forever;
  // 0 means election_tick and 2 * election_tick.
  uint64_t min_election_tick = 0;
  uint64_t max_election_tick = 0;
  // The index the state machine has applied when the node starts.
  uint64_t applied = 0;
  // Bytes of entries in one append message (the first entry always goes).
  uint64_t max_size_per_msg = 1 << 20;
  // Append messages in flight to one follower in the replicating state.
  uint64_t max_inflight_msgs = 256;
  bool check_quorum = true;
  bool pre_vote = true;
  // Bytes of committed entries handed out by one Ready; the first entry always goes.
  uint64_t max_committed_size_per_ready = std::numeric_limits<uint64_t>::max();
  // Seed of the election-timeout randomization; 0 derives one from the id. Runs with equal seeds
  // are identical.
  uint64_t random_seed = 0;

  uint64_t effective_min_election_tick() const {
    return min_election_tick == 0 ? election_tick : min_election_tick;
  }
  uint64_t effective_max_election_tick() const {
    return max_election_tick == 0 ? 2 * election_tick : max_election_tick;
  }

  // Refuses a configuration that cannot work; the error's text is the reason.
  std::expected<void, RaftError> validate() const;
};

}  // namespace kelvarin::raft::core
