// A deterministic simulation of a consensus group of 3 to 7 nodes (sometimes a sole voter) over
// in-memory storage. The network drops, duplicates, delays and reorders messages and is
// partitioned (one-way too) in changing ways; nodes crash at any point of the ready cycle, losing
// everything not yet persisted, and restart; hosts apply committed entries some readies after
// they were handed out; clients propose, read, change the membership (leaders removing or
// demoting themselves, simply or through joint configurations), compact and transfer leadership,
// so lagging nodes get snapshots, also while membership entries wait to be applied. Every step is
// checked against the safety properties of testutil/invariants.h, and at quiescent points a
// node's membership against the one its host applied. After the faults stop, a leader must appear
// within a bounded number of steps, the group must converge, and every read that nothing can lose
// must be answered or refused. The seed also picks how the hosts drive their nodes: with or
// without check-quorum and pre-vote, one committed entry per Ready or many, the commit index
// written at once or only with the next write (a restart then begins below the state machine),
// unreachable peers reported or not. A run is fully determined by its seed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace kelvarin::raft::core::testutil {

struct SimOptions {
  uint64_t seed = 1;
  int steps = 1200;         // steps with faults
  int settle_steps = 3000;  // bound on the fault-free steps allowed to converge
};

struct SimResult {
  // The first violated property, with the seed and the last events before it.
  std::optional<std::string> failure;
  uint64_t committed = 0;  // the final commit index
  uint64_t leaders = 0;    // distinct (term, leader) pairs seen
  uint64_t reads = 0;      // read-index answers checked
  uint64_t reads_refused = 0;
  uint64_t snapshots = 0;  // snapshots installed from a leader
};

SimResult run_simulation(const SimOptions& opts);

}  // namespace kelvarin::raft::core::testutil
