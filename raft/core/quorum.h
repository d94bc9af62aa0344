// Majorities: the commit index and the election outcome of a simple majority configuration and of
// a joint one (both halves must agree).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>

namespace kelvarin::raft::core {

enum class VoteResult : uint8_t { Pending, Lost, Won };

// Answers the acknowledged index of a member, or nothing when it has acknowledged nothing.
using AckedIndexer = std::function<std::optional<uint64_t>(uint64_t id)>;

struct MajorityConfig {
  std::set<uint64_t> ids;

  // The largest index acknowledged by a majority. An empty configuration answers the largest
  // 64-bit value, so that it never holds back the other half of a joint configuration.
  uint64_t committed_index(const AckedIndexer& acked) const;
  // The outcome of an election given the votes cast so far (true: granted). An empty
  // configuration wins.
  VoteResult vote_result(const std::map<uint64_t, bool>& votes) const;
};

struct JointConfig {
  MajorityConfig incoming;
  MajorityConfig outgoing;  // empty outside a joint configuration

  bool joint() const { return !outgoing.ids.empty(); }
  std::set<uint64_t> ids() const;
  bool contains(uint64_t id) const {
    return incoming.ids.count(id) != 0 || outgoing.ids.count(id) != 0;
  }
  uint64_t committed_index(const AckedIndexer& acked) const;
  VoteResult vote_result(const std::map<uint64_t, bool>& votes) const;
};

}  // namespace kelvarin::raft::core
