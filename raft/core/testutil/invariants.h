// Safety checks over a history of events reported by a simulation: each method records one event
// and returns a description of the violated property, or nothing.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kelvarin::raft::core::testutil {

using Violation = std::optional<std::string>;

class Invariants {
 public:
  // Election safety: at most one leader per term.
  Violation on_leader(uint64_t term, uint64_t id);

  // Log matching, recorded as entries are written durably: an entry (index, term) always has the
  // same content and follows an entry of the same term, on every node.
  Violation on_persist(uint64_t node, uint64_t index, uint64_t term, uint64_t prev_term,
                       uint64_t content);

  // State machine safety: an index committed anywhere holds the same term everywhere it is
  // committed. `in_term` is the observer's term, an upper bound of the term it was committed in.
  Violation on_commit(uint64_t node, uint64_t index, uint64_t term, uint64_t in_term);

  // Leader completeness: a leader's log holds every entry committed in an earlier term. `terms[i]`
  // is the term at index first_index + i; indexes below first_index were compacted away (hence
  // applied there).
  Violation on_leader_log(uint64_t term, uint64_t id, uint64_t first_index,
                          const std::vector<uint64_t>& terms);

  // Applied entries form one sequence: every node applies the same content at an index, in
  // increasing index order.
  Violation on_apply(uint64_t node, uint64_t index, uint64_t content);

  // Term, commit and applied never go backwards on a node.
  Violation on_progress(uint64_t node, uint64_t term, uint64_t commit, uint64_t applied);

  // A node never grants its vote to two candidates in one term.
  Violation on_vote(uint64_t voter, uint64_t term, uint64_t candidate);

  // Linearizable reads: a read index is at least the index of every write that completed before
  // the read was issued (`completed_at_start`).
  void on_read_start(const std::string& ctx, uint64_t completed_at_start);
  Violation on_read_done(const std::string& ctx, uint64_t read_index);

  uint64_t max_committed() const { return committed_.empty() ? 0 : committed_.rbegin()->first; }

 private:
  std::map<uint64_t, uint64_t> leaders_;  // term -> id
  std::map<std::pair<uint64_t, uint64_t>, std::pair<uint64_t, uint64_t>>
      entries_;                                                  // (i,t)->(prev,c)
  std::map<uint64_t, std::pair<uint64_t, uint64_t>> committed_;  // index -> (term, commit term)
  std::map<uint64_t, uint64_t> applied_content_;                 // index -> content
  std::map<uint64_t, uint64_t> last_applied_;                    // node -> index
  struct Progress {
    uint64_t term = 0, commit = 0, applied = 0;
  };
  std::map<uint64_t, Progress> progress_;
  std::map<std::pair<uint64_t, uint64_t>, uint64_t> votes_;  // (voter, term) -> candidate
  std::map<std::string, uint64_t> reads_;
};

}  // namespace kelvarin::raft::core::testutil
