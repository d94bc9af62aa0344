// What a group's driver and its handle share: the consensus core's configuration of a group (with
// the raft timing variables of the environment), the status the driver publishes for readers on
// other threads, the status record it answers on request, the host's membership-change request,
// and when a group compacts its log into a snapshot.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <string_view>

#include "raft/core/config.h"
#include "raft/core/types.h"
#include "raft/driver_error.h"

namespace kelvarin::raft {

// The driver ticks the core every 10 ms, so every core timing is a number of 10 ms ticks.
inline constexpr uint64_t kTickMs = 10;

// Milliseconds from the variable `name` as ticks, rounded up; `default_ms` when the variable is
// unset, not text, not an unsigned decimal (optional leading "+"), beyond 64 bits or 0.
uint64_t ticks_from_env(std::string_view name, uint64_t default_ms);

// The core configuration of a group on node `node_id`; the timing variables are read at every call.
core::Config driver_config(uint64_t node_id);

struct Status {
  uint64_t node_id = 0;
  uint64_t leader_id = 0;
  uint64_t term = 0;
  uint64_t applied = 0;
  uint64_t committed = 0;
  uint64_t last_log = 0;
  uint64_t ready_passes = 0;
  uint64_t persisted_entries = 0;
  core::StateRole role = core::StateRole::Follower;
};

// The status cell of one group: written by its driver thread only, read from anywhere. Each field
// is its own relaxed atomic, so a reader may see fields of two different publications.
class SharedStatus {
 public:
  SharedStatus() = default;

  void publish(const Status& s);
  // The apply thread applied everything through `index` (so it is committed too); the applied
  // and committed indexes never move back, whichever of the two threads publishes last.
  void note_applied(uint64_t index);
  void set_not_leader() { is_leader_.store(false, std::memory_order_relaxed); }

  uint64_t leader_id() const { return leader_id_.load(std::memory_order_relaxed); }
  uint64_t term() const { return term_.load(std::memory_order_relaxed); }
  uint64_t applied() const { return applied_.load(std::memory_order_relaxed); }
  uint64_t committed() const { return committed_.load(std::memory_order_relaxed); }
  uint64_t last_log() const { return last_log_.load(std::memory_order_relaxed); }
  uint64_t ready_passes() const { return ready_passes_.load(std::memory_order_relaxed); }
  uint64_t persisted_entries() const { return persisted_entries_.load(std::memory_order_relaxed); }
  bool is_leader() const { return is_leader_.load(std::memory_order_relaxed); }

 private:
  std::atomic<uint64_t> leader_id_{0};
  std::atomic<uint64_t> term_{0};
  std::atomic<uint64_t> applied_{0};
  std::atomic<uint64_t> committed_{0};
  std::atomic<uint64_t> last_log_{0};
  std::atomic<uint64_t> ready_passes_{0};
  std::atomic<uint64_t> persisted_entries_{0};
  std::atomic<bool> is_leader_{false};
};

// A membership change requested of a group.
struct RaftConfChange {
  enum class Kind : uint8_t { AddLearner = 0, AddVoter = 1, Remove = 2 };
  Kind kind = Kind::AddVoter;
  uint64_t node_id = 0;

  // The core's multi-change form with this one change, the automatic transition and no context.
  core::ConfChangeV2 to_v2() const;
};

// The membership change a committed entry carries, in the multi-change form (either form is
// accepted); a normal entry or undecodable data is an error.
std::expected<core::ConfChangeV2, RaftHostError> decode_conf_change(const core::Entry& e);

// When a group compacts its log: once the entries, or the bytes of entry data, applied since the
// last snapshot reach either limit, the driver stages a snapshot at the applied index and drops
// the log up to it. 0 turns a limit off.
struct SnapshotPolicy {
  uint64_t max_log_entries = 0;
  uint64_t max_log_bytes = 0;

  bool enabled() const { return max_log_entries != 0 || max_log_bytes != 0; }
};

// KELVARIN_RAFT_SNAPSHOT_LOG_ENTRIES (default 50,000 entries) and KELVARIN_RAFT_SNAPSHOT_LOG_MB
// (default 64 MiB); an unset or unparsable value gives the default, 0 turns that limit off.
SnapshotPolicy snapshot_policy_from_env();

}  // namespace kelvarin::raft
