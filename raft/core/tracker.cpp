/*
 * Computes quorum answers and membership transitions for a raft group. The tracker methods read
 * the installed configuration, progress map and votes, while the Changer transitions copy that
 * state, edit the copies and return them only after `check` accepts them. A joint change takes two
 * steps: enter_joint keeps the current voters as the outgoing half while `apply` edits the
 * incoming half, and leave_joint later drops the outgoing half and settles postponed demotions. A
 * failure returns an error string and discards the copies, so the tracker keeps its old state.
 */
#include "raft/core/tracker.h"

#include <algorithm>

namespace kelvarin::raft::core {
namespace {

// A std::set iterates in ascending order, so equal memberships yield identical vectors and equal
// ConfState values.
std::vector<uint64_t> sorted(const std::set<uint64_t>& s) { return {s.begin(), s.end()}; }

// Invariants of a configuration and its progress map.
std::expected<void, std::string> check(const TrackerConfig& cfg, const ProgressMap& prs) {
  for (auto id : cfg.voters.ids()) {
    if (!prs.count(id)) return std::unexpected("no progress for voter " + std::to_string(id));
  }
  for (auto id : cfg.learners) {
    if (!prs.count(id)) return std::unexpected("no progress for learner " + std::to_string(id));
    // Learners must be disjoint from both voter halves; a voter demoted during a joint change
    // waits in learners_next instead.
    if (cfg.voters.outgoing.ids.count(id)) {
      return std::unexpected(std::to_string(id) + " is in learners and outgoing voters");
    }
    if (cfg.voters.incoming.ids.count(id)) {
      return std::unexpected(std::to_string(id) + " is in learners and voters");
    }
  }
  for (auto id : cfg.learners_next) {
    if (!prs.count(id)) return std::unexpected("no progress for learner " + std::to_string(id));
    if (!cfg.voters.outgoing.ids.count(id)) {
      return std::unexpected(std::to_string(id) + " is in learners_next but not outgoing voters");
    }
  }
  if (!cfg.voters.joint()) {
    if (!cfg.learners_next.empty()) {
      return std::unexpected(std::string("learners_next must be empty outside a joint config"));
    }
    if (cfg.auto_leave) {
      return std::unexpected(std::string("auto_leave must be false outside a joint config"));
    }
  }
  return {};
}

}  // namespace

ConfState TrackerConfig::to_conf_state() const {
  ConfState cs;
  cs.voters = sorted(voters.incoming.ids);
  cs.learners = sorted(learners);
  cs.voters_outgoing = sorted(voters.outgoing.ids);
  cs.learners_next = sorted(learners_next);
  cs.auto_leave = auto_leave;
  return cs;
}

uint64_t ProgressTracker::committed() const {
  return config_.voters.committed_index([this](uint64_t id) -> std::optional<uint64_t> {
    auto it = progress_.find(id);
    if (it == progress_.end()) return std::nullopt;
    return it->second.match;
  });
}

bool ProgressTracker::quorum_active(uint64_t self) const {
  std::map<uint64_t, bool> votes;
  for (const auto& [id, pr] : progress_) {
    // A voter waiting in learners_next keeps is_learner false, so its activity still counts
    // towards the outgoing half.
    if (pr.is_learner) continue;
    votes[id] = id == self || pr.recent_active;
  }
  return config_.voters.vote_result(votes) == VoteResult::Won;
}

std::pair<size_t, size_t> ProgressTracker::vote_counts() const {
  size_t yes = 0, no = 0;
  for (const auto& [id, granted] : votes_) {
    // Votes are recorded without a membership check, so those from non-voters are dropped here.
    if (!config_.voters.contains(id)) continue;
    (granted ? yes : no)++;
  }
  return {yes, no};
}

void Changer::init_progress(ProgressMap& prs, uint64_t id, bool learner) const {
  Progress pr(last_index_ + 1, tracker_.max_inflight());
  pr.is_learner = learner;
  // A new member counts as active so that the leader does not step down before it has had a
  // chance to answer.
  pr.recent_active = true;
  // This would overwrite an existing entry and lose its match, so apply calls it only for ids
  // without one.
  prs.insert_or_assign(id, std::move(pr));
}

// Applies the changes in order, so a later one sees the effect of an earlier one. The outgoing
// half is read-only here and decides whether a node's progress or voting role must outlive its
// removal. On error cfg and prs stay partly edited, and callers must drop them.
std::expected<void, std::string> Changer::apply(
    TrackerConfig& cfg, ProgressMap& prs, const std::vector<ConfChangeSingle>& changes) const {
  auto& incoming = cfg.voters.incoming.ids;
  const auto& outgoing = cfg.voters.outgoing.ids;
  for (const auto& cc : changes) {
    uint64_t id = cc.node_id;
    switch (cc.type) {
      case ConfChangeType::AddNode: {
        if (!prs.count(id)) init_progress(prs, id, false);
        prs.at(id).is_learner = false;
        cfg.learners.erase(id);
        cfg.learners_next.erase(id);
        incoming.insert(id);
        break;
      }
      case ConfChangeType::AddLearnerNode: {
        if (!prs.count(id)) {
          init_progress(prs, id, true);
          cfg.learners.insert(id);
          break;
        }
        if (prs.at(id).is_learner && cfg.learners.count(id)) break;
        incoming.erase(id);
        cfg.learners.erase(id);
        cfg.learners_next.erase(id);
        // A voter of the outgoing half keeps voting there; it becomes a learner when the joint
        // configuration is left.
        if (outgoing.count(id)) {
          cfg.learners_next.insert(id);
        } else {
          prs.at(id).is_learner = true;
          cfg.learners.insert(id);
        }
        break;
      }
      case ConfChangeType::RemoveNode: {
        if (!prs.count(id)) break;
        incoming.erase(id);
        cfg.learners.erase(id);
        cfg.learners_next.erase(id);
        // An outgoing voter still counts for the old quorum, so its progress stays until
        // leave_joint erases it.
        if (!outgoing.count(id)) prs.erase(id);
        break;
      }
    }
  }
  // Tested after the whole list, so removing 1 and then adding 2 may pass through an empty voter
  // set.
  if (incoming.empty()) return std::unexpected(std::string("removed all voters"));
  return {};
}

Changer::Result Changer::simple(const std::vector<ConfChangeSingle>& changes) const {
  TrackerConfig cfg = tracker_.config();
  ProgressMap prs = tracker_.progress();
  if (cfg.voters.joint()) {
    return std::unexpected(std::string("can't apply simple config change in joint config"));
  }
  auto r = apply(cfg, prs, changes);
  if (!r) return std::unexpected(r.error());
  const auto& before = tracker_.config().voters.incoming.ids;
  const auto& after = cfg.voters.incoming.ids;
  size_t changed = 0;
  // Counts the symmetric difference: going from {1, 2} to {1, 3} gives one for losing 2 and one
  // for gaining 3, which is refused. Learner-only edits count zero.
  for (auto id : before) changed += after.count(id) ? 0 : 1;
  for (auto id : after) changed += before.count(id) ? 0 : 1;
  if (changed > 1) {
    return std::unexpected(
        std::string("more than one voter changed without entering joint config"));
  }
  auto c = check(cfg, prs);
  if (!c) return std::unexpected(c.error());
  return std::make_pair(std::move(cfg), std::move(prs));
}

Changer::Result Changer::enter_joint(bool auto_leave,
                                     const std::vector<ConfChangeSingle>& changes) const {
  TrackerConfig cfg = tracker_.config();
  ProgressMap prs = tracker_.progress();
  if (cfg.voters.joint()) return std::unexpected(std::string("config is already joint"));
  if (cfg.voters.incoming.ids.empty()) {
    return std::unexpected(std::string("can't make a zero-voter config joint"));
  }
  // Must precede apply, which consults the outgoing half: when 3 is demoted from {1, 2, 3}, it
  // then lands in learners_next and keeps its vote in the old half.
  cfg.voters.outgoing = cfg.voters.incoming;
  auto r = apply(cfg, prs, changes);
  if (!r) return std::unexpected(r.error());
  cfg.auto_leave = auto_leave;
  auto c = check(cfg, prs);
  if (!c) return std::unexpected(c.error());
  return std::make_pair(std::move(cfg), std::move(prs));
}

Changer::Result Changer::leave_joint() const {
  TrackerConfig cfg = tracker_.config();
  ProgressMap prs = tracker_.progress();
  if (!cfg.voters.joint()) return std::unexpected(std::string("can't leave a non-joint config"));
  // Settles the demotions first, because the loop below erases the progress of outgoing nodes that
  // are neither incoming voters nor learners. With incoming {1, 2}, outgoing {1, 2, 3} and
  // learners_next {3}, node 3 survives as a learner.
  for (auto id : cfg.learners_next) {
    cfg.learners.insert(id);
    prs.at(id).is_learner = true;
  }
  cfg.learners_next.clear();
  for (auto id : cfg.voters.outgoing.ids) {
    if (!cfg.voters.incoming.ids.count(id) && !cfg.learners.count(id)) prs.erase(id);
  }
  cfg.voters.outgoing.ids.clear();
  cfg.auto_leave = false;
  auto c = check(cfg, prs);
  if (!c) return std::unexpected(c.error());
  return std::make_pair(std::move(cfg), std::move(prs));
}

Changer::Result Changer::restore(const ConfState& cs, uint64_t last_index, uint64_t max_inflight) {
  TrackerConfig cfg;
  ProgressMap prs;
  auto add = [&](uint64_t id, bool learner) {
    // An id in several lists, such as a voter of both halves, gets one entry with the flag from
    // its first add.
    if (prs.count(id)) return;
    Progress pr(last_index + 1, max_inflight);
    pr.is_learner = learner;
    pr.recent_active = true;
    prs.emplace(id, std::move(pr));
  };
  for (auto id : cs.voters) {
    cfg.voters.incoming.ids.insert(id);
    add(id, false);
  }
  for (auto id : cs.voters_outgoing) {
    cfg.voters.outgoing.ids.insert(id);
    add(id, false);
  }
  for (auto id : cs.learners) {
    cfg.learners.insert(id);
    add(id, true);
  }
  for (auto id : cs.learners_next) {
    cfg.learners_next.insert(id);
    // Nodes in learners_next are still outgoing voters, so they are not flagged as learners yet.
    add(id, false);
  }
  cfg.auto_leave = cs.auto_leave;
  auto c = check(cfg, prs);
  if (!c) return std::unexpected(c.error());
  return std::make_pair(std::move(cfg), std::move(prs));
}

}  // namespace kelvarin::raft::core
