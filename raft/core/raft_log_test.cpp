/*
 * Checks how the log presents two sources as one sequence: entries already in a MemStorage and a
 * newer unstable tail held in memory. The fixture fills and optionally compacts the storage before
 * it builds the log; the tests then append, commit and acknowledge by hand. Tables of index and
 * term pairs probe the compaction point, the boundary between storage and tail, and the last
 * index. The later tests follow the persisted and applied marks while the tail is rewritten,
 * written out or replaced by a snapshot.
 */
#include "raft/core/raft_log.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "raft/core/codec.h"

namespace kelvarin::raft::core {
namespace {

// Takes the index first, whereas Entry's initializer takes the term first: ent(4, 3) is index 4 of
// term 3. Swapped arguments would still compile.
Entry ent(uint64_t index, uint64_t term) { return Entry{EntryType::Normal, term, index, {}, {}}; }

std::vector<Entry> ents(std::initializer_list<std::pair<uint64_t, uint64_t>> it) {
  std::vector<Entry> out;
  for (auto [i, t] : it) out.push_back(ent(i, t));
  return out;
}

// A log whose storage holds `stored` and whose first `compact_to` entries were compacted.
struct LogFixture {
  explicit LogFixture(const std::vector<Entry>& stored, uint64_t compact_to = 0)
      : storage(std::make_shared<MemStorage>()) {
    EXPECT_TRUE(storage->append(stored).has_value());
    if (compact_to > 0) {
      EXPECT_TRUE(storage->compact(compact_to).has_value());
    }
    // Built only now, hence the optional member: init() has to find the storage already filled and
    // compacted.
    log.emplace(storage, std::numeric_limits<uint64_t>::max());
    EXPECT_TRUE(log->init().has_value());
  }
  std::shared_ptr<MemStorage> storage;
  std::optional<RaftLog> log;
};

TEST(RaftLog, FindConflict) {
  LogFixture f(ents({{1, 1}, {2, 2}, {3, 3}}));
  struct Case {
    std::vector<Entry> in;
    // Index of the first entry that the log lacks or holds with another term, 0 if there is none.
    // For (2,1) (3,4) (4,4) the log has term 2 at index 2, so the answer is 2.
    uint64_t want;
  };
  const Case cases[] = {
      {{}, 0},
      {ents({{1, 1}, {2, 2}, {3, 3}}), 0},
      {ents({{2, 2}, {3, 3}}), 0},
      {ents({{1, 1}, {2, 2}, {3, 3}, {4, 4}, {5, 4}}), 4},  // new entries
      {ents({{3, 3}, {4, 4}}), 4},
      {ents({{1, 4}, {2, 4}}), 1},  // conflicts
      {ents({{2, 1}, {3, 4}, {4, 4}}), 2},
      {ents({{3, 1}, {4, 2}}), 3},
  };
  for (const auto& tc : cases) EXPECT_EQ(f.log->find_conflict(tc.in), tc.want);
}

TEST(RaftLog, MaybeAppend) {
  struct Case {
    uint64_t index, log_term, commit;
    std::vector<Entry> in;
    // Index of the last entry covered by the call, not of the log: sending (2,2) after (1,1) gives
    // 2 while the log still ends at 3. Empty when the append is refused.
    std::optional<uint64_t> want_last_new;
    uint64_t want_last_index, want_commit;
  };
  // The log holds (1,1) (2,2) (3,3); committed 1.
  const Case cases[] = {
      {3, 2, 3, ents({{4, 4}}), std::nullopt, 3, 1},  // previous term mismatch
      {4, 3, 3, ents({{5, 4}}), std::nullopt, 3, 1},  // beyond the log
      {3, 3, 3, {}, 3, 3, 3},                         // heartbeat-like
      {3, 3, 4, ents({{4, 4}}), 4, 4, 4},             // append
      {3, 3, 5, ents({{4, 4}}), 4, 4, 4},             // commit bounded by last new
      {3, 3, 2, ents({{4, 4}, {5, 4}}), 5, 5, 2},     // commit bounded by the leader's
      {2, 2, 3, ents({{3, 4}}), 3, 3, 3},             // truncate and overwrite 3
      {1, 1, 1, ents({{2, 4}}), 2, 2, 1},             // truncate 2..3
      {1, 1, 1, ents({{2, 2}}), 2, 3, 1},             // matching prefix keeps the tail
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& tc = cases[i];
    LogFixture f(ents({{1, 1}, {2, 2}, {3, 3}}));
    f.log->commit_to(1);
    auto got = f.log->maybe_append(tc.index, tc.log_term, tc.commit, tc.in);
    EXPECT_EQ(got, tc.want_last_new) << "case " << i;
    EXPECT_EQ(f.log->last_index(), tc.want_last_index) << "case " << i;
    EXPECT_EQ(f.log->committed(), tc.want_commit) << "case " << i;
    // An accepted call may carry no entries, as in the third case, and then front() and back()
    // must not be read.
    if (got && !tc.in.empty()) {
      auto back = f.log->slice(tc.in.front().index, tc.in.back().index + 1, std::nullopt);
      ASSERT_TRUE(back.has_value()) << "case " << i;
      EXPECT_EQ(*back, tc.in) << "case " << i;
    }
  }
}

TEST(RaftLog, TermsAndSlicesAcrossCompaction) {
  // Stored 1..5, compacted to 3; unstable 6..7.
  LogFixture f(ents({{1, 1}, {2, 1}, {3, 2}, {4, 3}, {5, 3}}), 3);
  f.log->append(ents({{6, 4}, {7, 4}}));
  EXPECT_EQ(f.log->first_index(), 4u);
  EXPECT_EQ(f.log->last_index(), 7u);

  struct TermCase {
    uint64_t index;
    std::optional<uint64_t> term;
    StorageError::Kind err;
  };
  const TermCase terms[] = {
      {2, std::nullopt, StorageError::Kind::Compacted},
      {3, 2, {}},  // the compaction point stays known
      {4, 3, {}},
      {6, 4, {}},
      {7, 4, {}},
      {8, std::nullopt, StorageError::Kind::Unavailable},
  };
  for (const auto& tc : terms) {
    // Entry 3 is compacted away, yet its term must remain readable: an append that starts at 4
    // names 3 as the entry before it.
    auto t = f.log->term(tc.index);
    if (tc.term) {
      EXPECT_EQ(t.value(), *tc.term) << tc.index;
    } else {
      ASSERT_FALSE(t.has_value()) << tc.index;
      EXPECT_EQ(t.error().kind, tc.err) << tc.index;
    }
  }

  // Entries 4 to 7 carry neither data nor context and are expected to have equal sizes, so one * 3
  // is a budget for exactly three of them.
  const size_t one = entry_carried_size(ent(4, 3));
  struct SliceCase {
    uint64_t lo, hi;
    std::optional<uint64_t> max;
    std::vector<uint64_t> want;  // indexes
    std::optional<StorageError::Kind> err;
  };
  const SliceCase slices[] = {
      {3, 5, std::nullopt, {}, StorageError::Kind::Compacted},
      {4, 9, std::nullopt, {}, StorageError::Kind::Unavailable},
      {4, 4, std::nullopt, {}, std::nullopt},
      {4, 6, std::nullopt, {4, 5}, std::nullopt},        // storage only
      {6, 8, std::nullopt, {6, 7}, std::nullopt},        // unstable only
      {4, 8, std::nullopt, {4, 5, 6, 7}, std::nullopt},  // across both
      {4, 8, 0, {4}, std::nullopt},                      // the first entry always goes
      {4, 8, one * 3, {4, 5, 6}, std::nullopt},
      {5, 8, one * 2, {5, 6}, std::nullopt},
  };
  for (const auto& tc : slices) {
    auto got = f.log->slice(tc.lo, tc.hi, tc.max);
    if (tc.err) {
      ASSERT_FALSE(got.has_value()) << tc.lo << ".." << tc.hi;
      EXPECT_EQ(got.error().kind, *tc.err);
      continue;
    }
    ASSERT_TRUE(got.has_value()) << tc.lo << ".." << tc.hi;
    std::vector<uint64_t> idx;
    for (const auto& e : *got) idx.push_back(e.index);
    EXPECT_EQ(idx, tc.want) << tc.lo << ".." << tc.hi;
  }
}

TEST(RaftLog, WhetherARangeHoldsOnlyNormalEntries) {
  // Stored 1..6 with a membership change at 5, compacted to 3; unstable 7..9 with one at 8.
  std::vector<Entry> stored = ents({{1, 1}, {2, 1}, {3, 1}, {4, 1}, {5, 1}, {6, 1}});
  // Position 4 holds index 5, since the vector counts from 0 and these entries from 1.
  stored[4].type = EntryType::ConfChange;
  LogFixture f(stored, 3);
  std::vector<Entry> tail = ents({{7, 2}, {8, 2}, {9, 2}});
  tail[1].type = EntryType::ConfChangeV2;
  tail[1].data = "change";
  f.log->append(tail);
  ASSERT_EQ(f.log->first_index(), 4u);

  struct Case {
    uint64_t lo, hi;
    std::expected<bool, StorageError::Kind> want;
  };
  const Case cases[] = {
      {3, 5, std::unexpected(StorageError::Kind::Compacted)},
      {2, 4, std::unexpected(StorageError::Kind::Compacted)},
      {4, 11, std::unexpected(StorageError::Kind::Unavailable)},
      {4, 4, true},   // nothing to look at
      {4, 5, true},   // stored, normal
      {4, 7, false},  // stored, with the change at 5
      {6, 8, true},   // across the boundary, normal
      {6, 9, false},  // across the boundary, with the change at 8
      {4, 10, false},
      {7, 8, true},  // unstable, normal
      {8, 9, false},
      {9, 10, true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(testing::Message() << tc.lo << ".." << tc.hi);
    auto got = f.log->all_normal(tc.lo, tc.hi);
    // Reading the same range in full gives a second answer: both calls must fail with the same
    // kind or agree on the result.
    auto read = f.log->slice(tc.lo, tc.hi, std::nullopt);
    // Asks whether the case expects an error, not whether the expected bool is false; a case that
    // wants false goes on to the checks below.
    if (!tc.want) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().kind, tc.want.error());
      ASSERT_FALSE(read.has_value());
      EXPECT_EQ(read.error().kind, tc.want.error());
      continue;
    }
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, *tc.want);
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(std::all_of(read->begin(), read->end(),
                          [](const Entry& e) { return e.type == EntryType::Normal; }),
              *tc.want);
  }
}

TEST(RaftLog, UnstableTailOverwritesStorageAndPersistedFollows) {
  LogFixture f(ents({{1, 1}, {2, 1}, {3, 1}}));
  EXPECT_EQ(f.log->persisted(), 3u);
  f.log->append(ents({{3, 2}, {4, 2}}));  // replaces stored 3
  // The stored entry 3 has term 1 and no longer belongs to the log, so the persisted mark falls
  // back to 2, the last entry still shared.
  EXPECT_EQ(f.log->persisted(), 2u);
  EXPECT_EQ(f.log->term(3).value(), 2u);
  // An acknowledgement for a tail that was rewritten since is ignored.
  f.log->stable_to(4, 1);
  EXPECT_EQ(f.log->persisted(), 2u);
  // The write has to come before stable_to(), which drops the entries from the unstable tail;
  // afterwards index 3 is read from storage.
  ASSERT_TRUE(f.storage->append(f.log->unstable_entries()).has_value());
  f.log->stable_to(4, 2);
  EXPECT_EQ(f.log->persisted(), 4u);
  EXPECT_TRUE(f.log->unstable_entries().empty());
  EXPECT_EQ(f.log->term(3).value(), 2u);
}

TEST(RaftLog, CommittedEntriesStopAtPersisted) {
  LogFixture f(ents({{1, 1}, {2, 1}}));
  f.log->append(ents({{3, 1}, {4, 1}}));
  f.log->commit_to(4);
  auto first = f.log->next_committed_entries();
  ASSERT_EQ(first.size(), 2u);  // 3 and 4 are not durable yet
  EXPECT_EQ(first.back().index, 2u);
  // Marks the entries as handed out, which is enough to keep them from being offered again.
  f.log->applying_to(2);
  EXPECT_FALSE(f.log->has_next_committed_entries());
  ASSERT_TRUE(f.storage->append(f.log->unstable_entries()).has_value());
  f.log->stable_to(4, 1);
  EXPECT_TRUE(f.log->has_next_committed_entries());
  EXPECT_EQ(f.log->next_committed_entries().front().index, 3u);
}

TEST(RaftLog, FindConflictByTerm) {
  // Terms: 1:1 2:1 3:2 4:2 5:4 6:4
  LogFixture f(ents({{1, 1}, {2, 1}, {3, 2}, {4, 2}, {5, 4}, {6, 4}}));
  struct Case {
    // The answer is the highest position at or below index whose term does not exceed the given
    // one. From 6 with term 3, entries 6 and 5 have term 4 and are passed over, so 4 is returned.
    // An index past the end, such as 9, comes back unchanged.
    uint64_t index, term, want;
  };
  const Case cases[] = {
      {6, 4, 6}, {6, 3, 4}, {6, 2, 4}, {6, 1, 2}, {6, 0, 0}, {4, 1, 2}, {9, 1, 9},
  };
  for (const auto& tc : cases) {
    EXPECT_EQ(f.log->find_conflict_by_term(tc.index, tc.term), tc.want)
        << tc.index << "/" << tc.term;
  }
}

TEST(RaftLog, RestoreFromSnapshot) {
  LogFixture f(ents({{1, 1}, {2, 1}}));
  Snapshot s;
  s.metadata.index = 10;
  s.metadata.term = 3;
  // Replaces the whole log: entries 1 and 2 give way to an empty log positioned at 10, so the
  // first index is one above the last.
  f.log->restore(s);
  EXPECT_EQ(f.log->committed(), 10u);
  EXPECT_EQ(f.log->first_index(), 11u);
  EXPECT_EQ(f.log->last_index(), 10u);
  EXPECT_EQ(f.log->term(10).value(), 3u);
  EXPECT_FALSE(f.log->has_next_committed_entries());
  // Installed before stable_snap_to(), because once the snapshot is no longer unstable the log's
  // bounds have to come from storage.
  ASSERT_TRUE(f.storage->apply_snapshot(s).has_value());
  f.log->stable_snap_to(10);
  EXPECT_EQ(f.log->applied(), 10u);
  EXPECT_EQ(f.log->persisted(), 10u);
  EXPECT_EQ(f.log->first_index(), 11u);
}

}  // namespace
}  // namespace kelvarin::raft::core
