/*
 * Keeps a history of reported events in maps and compares each new report with it. Where emplace
 * is used, the first report for a key becomes the reference, and a later one is compared with it
 * instead of overwriting it. Checks also feed each other: the leader log check reads what the
 * commit check recorded, and a finished read is held against the value stored at its start.
 */
#include "raft/core/testutil/invariants.h"

#include <fmt/format.h>

namespace kelvarin::raft::core::testutil {

Violation Invariants::on_leader(uint64_t term, uint64_t id) {
  auto [it, fresh] = leaders_.emplace(term, id);
  // The same leader may be reported repeatedly; leader 3 and then leader 4 in term 5 is a
  // violation.
  if (!fresh && it->second != id) {
    return fmt::format("two leaders in term {}: {} and {}", term, it->second, id);
  }
  return std::nullopt;
}

Violation Invariants::on_persist(uint64_t node, uint64_t index, uint64_t term, uint64_t prev_term,
                                 uint64_t content) {
  // The key holds both index and term, so a tail overwritten in a later term is a new record, not
  // a conflict.
  auto [it, fresh] =
      entries_.emplace(std::make_pair(index, term), std::make_pair(prev_term, content));
  if (fresh) return std::nullopt;
  if (it->second.first != prev_term) {
    return fmt::format("log matching: node {} has entry {}@{} after term {}, another node after {}",
                       node, index, term, prev_term, it->second.first);
  }
  if (it->second.second != content) {
    return fmt::format("log matching: node {} has different content at {}@{}", node, index, term);
  }
  return std::nullopt;
}

Violation Invariants::on_commit(uint64_t node, uint64_t index, uint64_t term, uint64_t in_term) {
  auto [it, fresh] = committed_.emplace(index, std::make_pair(term, in_term));
  if (fresh) return std::nullopt;
  if (it->second.first != term) {
    return fmt::format("node {} committed {}@{} but {}@{} was committed before", node, index, term,
                       index, it->second.first);
  }
  // Keeps the lowest term seen by an observer, the tightest bound on when the entry was committed.
  // If reports come from terms 6 and then 4, leaders from term 5 on must hold the entry.
  it->second.second = std::min(it->second.second, in_term);
  return std::nullopt;
}

Violation Invariants::on_leader_log(uint64_t term, uint64_t id, uint64_t first_index,
                                    const std::vector<uint64_t>& terms) {
  for (const auto& [index, tc] : committed_) {
    auto [t, in_term] = tc;
    // Only leaders of later terms than the commit must hold the entry.
    if (term <= in_term) continue;
    if (index < first_index) continue;
    // Cannot wrap, as smaller indexes were skipped above. With first_index 10 and three terms,
    // indexes 10 to 12 are covered; a committed 13 gives offset 3 and counts as lacking.
    uint64_t off = index - first_index;
    if (off >= terms.size() || terms[off] != t) {
      return fmt::format("leader completeness: leader {} of term {} lacks committed entry {}@{}",
                         id, term, index, t);
    }
  }
  return std::nullopt;
}

Violation Invariants::on_apply(uint64_t node, uint64_t index, uint64_t content) {
  // A node not seen before starts at 0, so its first index must be at least 1. Gaps are accepted,
  // since a snapshot can carry a node past entries it did not apply itself.
  auto& last = last_applied_[node];
  if (index <= last) {
    return fmt::format("node {} applied index {} after {}", node, index, last);
  }
  last = index;
  auto [it, fresh] = applied_content_.emplace(index, content);
  if (!fresh && it->second != content) {
    return fmt::format("node {} applied different content at index {}", node, index);
  }
  return std::nullopt;
}

Violation Invariants::on_progress(uint64_t node, uint64_t term, uint64_t commit, uint64_t applied) {
  // The first report is the baseline. Equal values pass, and after a violation the old values stay
  // in place.
  auto [it, fresh] = progress_.emplace(node, Progress{term, commit, applied});
  if (fresh) return std::nullopt;
  Progress& p = it->second;
  if (term < p.term) return fmt::format("node {} term went back from {} to {}", node, p.term, term);
  if (commit < p.commit) {
    return fmt::format("node {} commit went back from {} to {}", node, p.commit, commit);
  }
  if (applied < p.applied) {
    return fmt::format("node {} applied went back from {} to {}", node, p.applied, applied);
  }
  p = Progress{term, commit, applied};
  return std::nullopt;
}

Violation Invariants::on_vote(uint64_t voter, uint64_t term, uint64_t candidate) {
  // Keyed by voter and term, so granting the same candidate again in one term is accepted.
  auto [it, fresh] = votes_.emplace(std::make_pair(voter, term), candidate);
  if (!fresh && it->second != candidate) {
    return fmt::format("node {} voted for {} and {} in term {}", voter, it->second, candidate,
                       term);
  }
  return std::nullopt;
}

void Invariants::on_read_start(const std::string& ctx, uint64_t completed_at_start) {
  reads_.emplace(ctx, completed_at_start);
}

Violation Invariants::on_read_done(const std::string& ctx, uint64_t read_index) {
  auto it = reads_.find(ctx);
  if (it == reads_.end()) return std::nullopt;  // a duplicate answer, or not ours
  uint64_t need = it->second;
  // Removed at the first answer, which is why a second answer for the same context finds nothing.
  reads_.erase(it);
  // If a write at 12 had completed before the read began, an answer of 12 passes and 11 would miss
  // that write.
  if (read_index < need) {
    return fmt::format("read {} got index {} but a write at {} had completed before it", ctx,
                       read_index, need);
  }
  return std::nullopt;
}

}  // namespace kelvarin::raft::core::testutil
