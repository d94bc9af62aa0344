#include "raft/core/progress.h"

#include <algorithm>

namespace kelvarin::raft::core {

void Progress::become_probe() {
  if (state == ProgressState::Snapshot) {
    next = std::max(match + 1, pending_snapshot + 1);
  } else {
    next = match + 1;
  }
  state = ProgressState::Probe;
  probe_sent = false;
  pending_snapshot = 0;
  inflights.reset();
}

void Progress::become_replicate() {
  state = ProgressState::Replicate;
  next = match + 1;
  probe_sent = false;
  pending_snapshot = 0;
  inflights.reset();
}

void Progress::become_snapshot(uint64_t snapshot_index) {
  state = ProgressState::Snapshot;
  pending_snapshot = snapshot_index;
  snapshot_age = 0;
  probe_sent = false;
  inflights.reset();
}

bool Progress::maybe_update(uint64_t n) {
  bool updated = false;
  if (match < n) {
    match = n;
    updated = true;
    probe_sent = false;
  }
  next = std::max(next, n + 1);
  return updated;
}

bool Progress::maybe_decrease_to(uint64_t rejected, uint64_t match_hint) {
  // The follower refuses the append right after its match, with nothing else in flight, and
  // hints at a log that ends or differs below that match: it came back from a crash without the
  // unsynced tail it had acknowledged. Its match is no longer known; it is probed again from the
  // hint, and counts for nothing until it acknowledges what it holds.
  if (state != ProgressState::Snapshot && rejected == match && next == match + 1 &&
      match_hint < match) {
    become_probe();
    match = 0;
    next = match_hint + 1;
    return true;
  }
  if (state == ProgressState::Replicate) {
    // Only a rejection above the match can be current; anything else is an old reply.
    if (rejected <= match) return false;
    next = match + 1;
    return true;
  }
  // In the probe state only the rejection of the last probe counts.
  if (next == 0 || next - 1 != rejected) return false;
  next = std::max(std::min(rejected, match_hint + 1), match + 1);
  probe_sent = false;
  return true;
}

void Progress::sent_entries(bool any, uint64_t last) {
  switch (state) {
    case ProgressState::Replicate:
      if (any) {
        next = last + 1;
        inflights.add(last);
      }
      break;
    case ProgressState::Probe:
      probe_sent = true;
      break;
    case ProgressState::Snapshot:
      break;
  }
}

bool Progress::is_paused() const {
  switch (state) {
    case ProgressState::Probe:
      return probe_sent;
    case ProgressState::Replicate:
      return inflights.full();
    case ProgressState::Snapshot:
      return true;
  }
  return true;
}

}  // namespace kelvarin::raft::core
