// What a leader knows about one follower's log, and the flow control of its append messages.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>

namespace kelvarin::raft::core {

// Append messages sent to a follower and not yet acknowledged, each remembered by the last index
// it carried. At most `capacity` may be outstanding.
class Inflights {
 public:
  explicit Inflights(uint64_t capacity) : capacity_(capacity) {}
  void add(uint64_t last_index) { q_.push_back(last_index); }
  // Forgets every message whose last index is at or below `index`.
  void free_to(uint64_t index) {
    while (!q_.empty() && q_.front() <= index) q_.pop_front();
  }
  void free_first() {
    if (!q_.empty()) q_.pop_front();
  }
  bool full() const { return q_.size() >= capacity_; }
  size_t count() const { return q_.size(); }
  void reset() { q_.clear(); }

 private:
  uint64_t capacity_;
  std::deque<uint64_t> q_;
};

enum class ProgressState : uint8_t {
  Probe,      // one message at a time until the follower's match is found
  Replicate,  // streaming, up to the in-flight limit
  Snapshot,   // a snapshot was sent; waiting for the follower to report it
};

struct Progress {
  Progress(uint64_t next_index, uint64_t max_inflight)
      : next(next_index), inflights(max_inflight) {}

  uint64_t match = 0;
  uint64_t next = 1;
  ProgressState state = ProgressState::Probe;
  uint64_t pending_snapshot = 0;
  // Heartbeat intervals since the snapshot was sent; after an election timeout without an answer
  // the snapshot is presumed lost and the follower is probed again.
  uint64_t snapshot_age = 0;
  // Heard from since the last quorum check.
  bool recent_active = false;
  // In the probe state: a message was sent and the follower has not answered yet.
  bool probe_sent = false;
  bool is_learner = false;
  Inflights inflights;

  void become_probe();
  void become_replicate();
  void become_snapshot(uint64_t snapshot_index);
  // The follower acknowledged `n`; returns whether match moved.
  bool maybe_update(uint64_t n);
  // The follower rejected an append at `rejected`, hinting that its log may match up to
  // `match_hint`. Returns false for a stale rejection.
  bool maybe_decrease_to(uint64_t rejected, uint64_t match_hint);
  // Records an append of entries up to `last` (nothing when the message carried no entries).
  void sent_entries(bool any, uint64_t last);
  bool is_paused() const;
};

}  // namespace kelvarin::raft::core
