#include "raft/core/quorum.h"

#include <algorithm>
#include <limits>
#include <vector>

namespace kelvarin::raft::core {

uint64_t MajorityConfig::committed_index(const AckedIndexer& acked) const {
  if (ids.empty()) return std::numeric_limits<uint64_t>::max();
  std::vector<uint64_t> idx;
  idx.reserve(ids.size());
  for (auto id : ids) idx.push_back(acked(id).value_or(0));
  std::sort(idx.begin(), idx.end(), std::greater<>());
  // With n members a majority is n/2+1; the (n/2+1)-th largest index is acknowledged by it.
  return idx[ids.size() / 2];
}

VoteResult MajorityConfig::vote_result(const std::map<uint64_t, bool>& votes) const {
  if (ids.empty()) return VoteResult::Won;
  size_t yes = 0, missing = 0;
  for (auto id : ids) {
    auto it = votes.find(id);
    if (it == votes.end()) {
      ++missing;
    } else if (it->second) {
      ++yes;
    }
  }
  size_t q = ids.size() / 2 + 1;
  if (yes >= q) return VoteResult::Won;
  if (yes + missing >= q) return VoteResult::Pending;
  return VoteResult::Lost;
}

std::set<uint64_t> JointConfig::ids() const {
  std::set<uint64_t> out = incoming.ids;
  out.insert(outgoing.ids.begin(), outgoing.ids.end());
  return out;
}

uint64_t JointConfig::committed_index(const AckedIndexer& acked) const {
  return std::min(incoming.committed_index(acked), outgoing.committed_index(acked));
}

VoteResult JointConfig::vote_result(const std::map<uint64_t, bool>& votes) const {
  VoteResult a = incoming.vote_result(votes);
  VoteResult b = outgoing.vote_result(votes);
  if (a == b) return a;
  if (a == VoteResult::Lost || b == VoteResult::Lost) return VoteResult::Lost;
  return VoteResult::Pending;
}

}  // namespace kelvarin::raft::core
