#include "raft/core/quorum.h"

#include <gtest/gtest.h>

#include <limits>

namespace kelvarin::raft::core {
namespace {

AckedIndexer from_map(const std::map<uint64_t, uint64_t>& m) {
  return [m](uint64_t id) -> std::optional<uint64_t> {
    auto it = m.find(id);
    if (it == m.end()) return std::nullopt;
    return it->second;
  };
}

TEST(Quorum, CommitIndexOfSimpleAndJointMajorities) {
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  struct Case {
    std::set<uint64_t> incoming, outgoing;
    std::map<uint64_t, uint64_t> acked;
    uint64_t want;
  };
  const Case cases[] = {
      {{}, {}, {}, kMax},                            // no voters never holds anything back
      {{0}, {}, {{0, 5}}, 5},                        // node 0 alone
      {{1}, {}, {}, 0},                              // nothing acknowledged
      {{1, 2}, {}, {{1, 5}, {2, 3}}, 3},             // two voters: both needed
      {{1, 2, 3}, {}, {{1, 5}, {2, 3}, {3, 1}}, 3},  // middle of three
      {{1, 2, 3}, {}, {{1, 5}}, 0},                  // missing acks count as 0
      {{1, 2, 3, 4}, {}, {{1, 9}, {2, 8}, {3, 7}, {4, 1}}, 7},
      {{1, 2, 3, 4, 5}, {}, {{1, 9}, {2, 8}, {3, 7}, {4, 1}, {5, 1}}, 7},
      // Joint: the smaller of the two halves' commit indexes.
      {{1, 2, 3}, {1, 2, 3}, {{1, 5}, {2, 4}, {3, 3}}, 4},
      {{1, 2, 3}, {4, 5, 6}, {{1, 9}, {2, 9}, {3, 9}, {4, 2}, {5, 3}, {6, 1}}, 2},
      {{4, 5, 6}, {1, 2, 3}, {{1, 9}, {2, 9}, {3, 9}, {4, 7}, {5, 8}}, 7},
      {{1}, {1, 2, 3}, {{1, 9}, {2, 1}, {3, 1}}, 1},
  };
  for (const auto& tc : cases) {
    JointConfig c{MajorityConfig{tc.incoming}, MajorityConfig{tc.outgoing}};
    EXPECT_EQ(c.committed_index(from_map(tc.acked)), tc.want)
        << "incoming " << tc.incoming.size() << " outgoing " << tc.outgoing.size();
  }
}

TEST(Quorum, VoteTallies) {
  struct Case {
    std::set<uint64_t> incoming, outgoing;
    std::map<uint64_t, bool> votes;
    VoteResult want;
  };
  const Case cases[] = {
      {{}, {}, {}, VoteResult::Won},
      {{0}, {}, {}, VoteResult::Pending},
      {{0}, {}, {{0, true}}, VoteResult::Won},
      {{0}, {}, {{0, false}}, VoteResult::Lost},
      {{1, 2, 3}, {}, {{1, true}}, VoteResult::Pending},
      {{1, 2, 3}, {}, {{1, true}, {2, true}}, VoteResult::Won},
      {{1, 2, 3}, {}, {{1, true}, {2, false}}, VoteResult::Pending},
      {{1, 2, 3}, {}, {{1, true}, {2, false}, {3, false}}, VoteResult::Lost},
      {{1, 2, 3, 4}, {}, {{1, true}, {2, true}}, VoteResult::Pending},
      {{1, 2, 3, 4}, {}, {{1, true}, {2, false}, {3, false}}, VoteResult::Lost},
      // Votes of non-members do not count.
      {{1, 2, 3}, {}, {{1, true}, {7, true}, {8, true}}, VoteResult::Pending},
      // Joint: both halves must be won; either lost loses.
      {{1, 2, 3}, {3, 4, 5}, {{1, true}, {2, true}}, VoteResult::Pending},
      {{1, 2, 3}, {3, 4, 5}, {{1, true}, {3, true}, {4, true}}, VoteResult::Won},
      {{1, 2, 3}, {3, 4, 5}, {{1, true}, {2, true}, {4, false}, {5, false}}, VoteResult::Lost},
  };
  for (const auto& tc : cases) {
    JointConfig c{MajorityConfig{tc.incoming}, MajorityConfig{tc.outgoing}};
    EXPECT_EQ(c.vote_result(tc.votes), tc.want)
        << "incoming " << tc.incoming.size() << " votes " << tc.votes.size();
  }
}

}  // namespace
}  // namespace kelvarin::raft::core
