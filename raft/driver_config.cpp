/*
 * Turns environment variables into the tick counts and snapshot limits of a raft group, and
 * converts membership changes to the core's multi-change form, from a request or from a log entry.
 * Nothing read from the environment is cached, so a changed variable takes effect at the next
 * call. The status cell is updated with relaxed atomics, where the applied and committed indexes
 * can only grow because two threads write them.
 */
#include "raft/driver_config.h"

#include <fmt/core.h>

#include <algorithm>
#include <limits>

#include "common/env.h"
#include "raft/core/codec.h"
#include "raft/transport.h"

namespace kelvarin::raft {

namespace {

// An unsigned decimal from the variable, or nothing when unset, not text or unparsable.
std::optional<uint64_t> env_u64(std::string_view name) {
  auto v = common::env::text(name);
  if (!v) return std::nullopt;
  auto n = common::env::parse_u64(*v);
  if (!n) return std::nullopt;
  return *n;
}

}  // namespace

uint64_t ticks_from_env(std::string_view name, uint64_t default_ms) {
  uint64_t ms = default_ms;
  if (auto n = env_u64(name); n && *n != 0) ms = *n;
  // Rounds up through the remainder, since adding kTickMs - 1 first could wrap for a huge value.
  // 15 ms gives 1 + 1 = 2 ticks.
  uint64_t ticks = ms / kTickMs + (ms % kTickMs != 0 ? 1 : 0);
  // Matters only for a default_ms of 0, as a nonzero ms already rounds up to at least one tick.
  return ticks < 1 ? 1 : ticks;
}

core::Config driver_config(uint64_t node_id) {
  core::Config c;
  c.id = node_id;
  const uint64_t h = ticks_from_env("KELVARIN_RAFT_HEARTBEAT_MS", 200);
  // Each bound is pushed above the one before, so h < e < max holds for whatever the variables
  // say. Heartbeat 1500 ms and minimum 1000 ms give h = 150 and e = max(100, 151) = 151.
  const uint64_t e = std::max(ticks_from_env("KELVARIN_RAFT_ELECTION_MIN_MS", 1000), h + 1);
  const uint64_t max = std::max(ticks_from_env("KELVARIN_RAFT_ELECTION_MAX_MS", 2000), e + 1);
  c.heartbeat_tick = h;
  c.election_tick = e;
  c.min_election_tick = e;
  c.max_election_tick = max;
  c.applied = 0;
  // An append of several entries stays within one transport message too (a single entry is
  // bounded when it is proposed).
  c.max_size_per_msg = std::min<uint64_t>(1 << 20, max_replicated_command_bytes());
  c.max_inflight_msgs = 256;
  c.check_quorum = true;
  c.pre_vote = true;
  c.max_committed_size_per_ready = std::numeric_limits<uint64_t>::max();
  return c;
}

namespace {

// Lifts the atomic to v unless it is already there. A failed exchange reloads cur, so the loop
// ends as soon as another thread has stored v or more.
void raise(std::atomic<uint64_t>& a, uint64_t v) {
  uint64_t cur = a.load(std::memory_order_relaxed);
  while (cur < v && !a.compare_exchange_weak(cur, v, std::memory_order_relaxed)) {
  }
}

}  // namespace

void SharedStatus::note_applied(uint64_t index) {
  raise(committed_, index);
  raise(applied_, index);
}

void SharedStatus::publish(const Status& s) {
  leader_id_.store(s.leader_id, std::memory_order_relaxed);
  term_.store(s.term, std::memory_order_relaxed);
  // The apply thread may be ahead of this status: after note_applied(6), publishing applied 4
  // leaves 6. The plain stores around these two can go down.
  raise(applied_, s.applied);
  raise(committed_, s.committed);
  last_log_.store(s.last_log, std::memory_order_relaxed);
  ready_passes_.store(s.ready_passes, std::memory_order_relaxed);
  persisted_entries_.store(s.persisted_entries, std::memory_order_relaxed);
  is_leader_.store(s.role == core::StateRole::Leader, std::memory_order_relaxed);
}

core::ConfChangeV2 RaftConfChange::to_v2() const {
  core::ConfChangeSingle one;
  one.node_id = node_id;
  switch (kind) {
    case Kind::AddLearner:
      one.type = core::ConfChangeType::AddLearnerNode;
      break;
    case Kind::AddVoter:
      one.type = core::ConfChangeType::AddNode;
      break;
    case Kind::Remove:
      one.type = core::ConfChangeType::RemoveNode;
      break;
  }
  core::ConfChangeV2 cc;
  cc.transition = core::ConfChangeTransition::Auto;
  cc.changes.push_back(one);
  return cc;
}

std::expected<core::ConfChangeV2, RaftHostError> decode_conf_change(const core::Entry& e) {
  switch (e.type) {
    case core::EntryType::Normal:
      return std::unexpected(RaftHostError::raft(fmt::format(
          "decode_conf_change on a non-conf-change entry: {}", core::entry_type_name(e.type))));
    case core::EntryType::ConfChange: {
      auto cc = core::decode_conf_change(e.data);
      if (!cc) {
        return std::unexpected(
            RaftHostError::raft(fmt::format("decode ConfChange (single form): {}", cc.error())));
      }
      return core::to_v2(*cc);
    }
    case core::EntryType::ConfChangeV2: {
      auto cc = core::decode_conf_change_v2(e.data);
      if (!cc) {
        return std::unexpected(
            RaftHostError::raft(fmt::format("decode ConfChangeV2 (multi form): {}", cc.error())));
      }
      return std::move(*cc);
    }
  }
  return std::unexpected(RaftHostError::raft("decode_conf_change on an unknown entry kind"));
}

SnapshotPolicy snapshot_policy_from_env() {
  SnapshotPolicy p;
  p.max_log_entries = 50'000;
  p.max_log_bytes = uint64_t{64} << 20;
  if (auto n = env_u64("KELVARIN_RAFT_SNAPSHOT_LOG_ENTRIES")) p.max_log_entries = *n;
  if (auto n = env_u64("KELVARIN_RAFT_SNAPSHOT_LOG_MB")) {
    // 2^44 MiB is 2^64 bytes, so the shift would wrap to 0 and turn the limit off; such values
    // become the largest limit instead.
    p.max_log_bytes = *n >= (uint64_t{1} << 44) ? std::numeric_limits<uint64_t>::max() : *n << 20;
  }
  return p;
}

}  // namespace kelvarin::raft
