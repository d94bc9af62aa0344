// The leader's view of the group: the membership (possibly joint), each member's progress and the
// votes of the current election, plus the membership transitions (simple changes, entering and
// leaving a joint configuration) with their validation.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "raft/core/progress.h"
#include "raft/core/quorum.h"
#include "raft/core/types.h"

namespace kelvarin::raft::core {

struct TrackerConfig {
  JointConfig voters;
  std::set<uint64_t> learners;
  // Voters of the outgoing half that become learners once the joint configuration is left.
  std::set<uint64_t> learners_next;
  bool auto_leave = false;

  ConfState to_conf_state() const;
};

using ProgressMap = std::map<uint64_t, Progress>;

class ProgressTracker {
 public:
  explicit ProgressTracker(uint64_t max_inflight) : max_inflight_(max_inflight) {}

  const TrackerConfig& config() const { return config_; }
  ProgressMap& progress() { return progress_; }
  const ProgressMap& progress() const { return progress_; }
  uint64_t max_inflight() const { return max_inflight_; }

  void set(TrackerConfig cfg, ProgressMap prs) {
    config_ = std::move(cfg);
    progress_ = std::move(prs);
  }

  bool is_voter(uint64_t id) const { return config_.voters.contains(id); }
  // The index a quorum of voters (both halves when joint) has acknowledged.
  uint64_t committed() const;
  // Whether a quorum of voters was recently active; `self` always counts.
  bool quorum_active(uint64_t self) const;

  void reset_votes() { votes_.clear(); }
  // Records a vote unless the node already voted in this election.
  void record_vote(uint64_t id, bool granted) { votes_.emplace(id, granted); }
  VoteResult tally() const { return config_.voters.vote_result(votes_); }
  // The outcome of the votes cast so far in another membership.
  VoteResult tally_in(const JointConfig& voters) const { return voters.vote_result(votes_); }
  // Granted and rejected counts of the votes cast so far.
  std::pair<size_t, size_t> vote_counts() const;

 private:
  uint64_t max_inflight_;
  TrackerConfig config_;
  ProgressMap progress_;
  std::map<uint64_t, bool> votes_;
};

// Computes membership transitions on copies of the tracker's state; nothing changes until the
// caller installs the result. New members start probing at `last_index` + 1.
class Changer {
 public:
  Changer(const ProgressTracker& tracker, uint64_t last_index)
      : tracker_(tracker), last_index_(last_index) {}

  using Result = std::expected<std::pair<TrackerConfig, ProgressMap>, std::string>;

  // At most one voter added or removed, outside a joint configuration.
  Result simple(const std::vector<ConfChangeSingle>& changes) const;
  Result enter_joint(bool auto_leave, const std::vector<ConfChangeSingle>& changes) const;
  Result leave_joint() const;

  // Builds the state described by a configuration state (a restart or a received snapshot).
  static Result restore(const ConfState& cs, uint64_t last_index, uint64_t max_inflight);

 private:
  std::expected<void, std::string> apply(TrackerConfig& cfg, ProgressMap& prs,
                                         const std::vector<ConfChangeSingle>& changes) const;
  void init_progress(ProgressMap& prs, uint64_t id, bool learner) const;

  const ProgressTracker& tracker_;
  uint64_t last_index_;
};

}  // namespace kelvarin::raft::core
