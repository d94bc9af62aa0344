// What every log storage the core reads through must answer alike, as a typed test pattern: the
// in-memory storage instantiates it in storage_test.cpp, the durable raft log store beside its own
// tests. An environment type `E` gives the pattern a fresh storage and the host's writes:
//
//   struct E {
//     explicit E(ConfState initial);          // a group's first start with this membership
//     Storage& storage();
//     void append(const std::vector<Entry>&);  // fails the test on error
//     void set_hard_state(const HardState&);
//     // Records a local snapshot at `index` and compacts the log up to it.
//     void snapshot_at(uint64_t index, const ConfState&, std::string data);
//     std::expected<void, StorageError> try_snapshot_at(uint64_t index, const ConfState&,
//                                                       std::string data);
//     std::expected<void, StorageError> try_append(const std::vector<Entry>&);
//     std::expected<void, StorageError> apply_snapshot(const Snapshot&);
//     HardState hard_state();
//     ConfState conf_state();
//   };
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "raft/core/codec.h"
#include "raft/core/storage.h"

namespace kelvarin::raft::core::testutil {

inline Entry contract_entry(uint64_t index, uint64_t term, std::string data = {}) {
  return Entry{EntryType::Normal, term, index, std::move(data), {}};
}

template <typename E>
class StorageContract : public ::testing::Test {
 protected:
  E env_{ConfState{{1, 2}, {}, {}, {}, false}};
  Storage& s() { return env_.storage(); }
};

TYPED_TEST_SUITE_P(StorageContract);

TYPED_TEST_P(StorageContract, FreshLog) {
  auto& s = this->s();
  EXPECT_EQ(s.first_index().value(), 1u);
  EXPECT_EQ(s.last_index().value(), 0u);
  EXPECT_EQ(s.term(0).value(), 0u);
  EXPECT_TRUE(s.entries(1, 1, std::nullopt).value().empty());
  EXPECT_EQ(s.entries(1, 2, std::nullopt).error().kind, StorageError::Kind::Unavailable);
  EXPECT_EQ(s.term(1).error().kind, StorageError::Kind::Unavailable);
  auto st = s.initial_state().value();
  EXPECT_EQ(st.hard_state, HardState{});
  EXPECT_EQ(st.conf_state.voters, (std::vector<uint64_t>{1, 2}));
}

TYPED_TEST_P(StorageContract, AppendTruncatesConflictingTailAndRefusesGaps) {
  auto& s = this->s();
  this->env_.append({contract_entry(1, 1), contract_entry(2, 1), contract_entry(3, 2)});
  this->env_.append({contract_entry(2, 3)});
  EXPECT_EQ(s.last_index().value(), 2u);
  EXPECT_EQ(s.term(2).value(), 3u);
  EXPECT_EQ(s.term(3).error().kind, StorageError::Kind::Unavailable);
  EXPECT_FALSE(this->env_.try_append({contract_entry(5, 3)}).has_value());
  EXPECT_EQ(s.last_index().value(), 2u);
  // Appending right after the last entry extends the log.
  this->env_.append({contract_entry(3, 3), contract_entry(4, 3)});
  EXPECT_EQ(s.last_index().value(), 4u);
}

TYPED_TEST_P(StorageContract, EntriesOfARange) {
  auto& s = this->s();
  std::vector<Entry> log;
  for (uint64_t i = 1; i <= 6; ++i) log.push_back(contract_entry(i, i < 4 ? 1 : 2, "abcdefgh"));
  this->env_.append(log);
  this->env_.snapshot_at(2, ConfState{{1, 2}, {}, {}, {}, false}, "img");
  const uint64_t one = entry_carried_size(log[0]);
  struct Case {
    uint64_t low, high;
    std::optional<uint64_t> max;
    std::optional<StorageError::Kind> error;
    std::vector<uint64_t> want;
  };
  const Case cases[] = {
      {2, 4, std::nullopt, StorageError::Kind::Compacted, {}},
      {1, 3, std::nullopt, StorageError::Kind::Compacted, {}},
      {3, 8, std::nullopt, StorageError::Kind::Unavailable, {}},
      {3, 3, std::nullopt, std::nullopt, {}},
      {3, 7, std::nullopt, std::nullopt, {3, 4, 5, 6}},
      {4, 6, std::nullopt, std::nullopt, {4, 5}},
      {3, 7, 0, std::nullopt, {3}},
      {3, 7, 2 * one, std::nullopt, {3, 4}},
      {3, 7, 2 * one + 1, std::nullopt, {3, 4}},
      {3, 7, 100 * one, std::nullopt, {3, 4, 5, 6}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "[" << c.low << ", " << c.high << ")");
    auto r = s.entries(c.low, c.high, c.max);
    if (c.error) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().kind, *c.error);
      continue;
    }
    ASSERT_TRUE(r.has_value()) << r.error().display();
    std::vector<uint64_t> got;
    for (const auto& e : *r) {
      got.push_back(e.index);
      EXPECT_EQ(e, log[e.index - 1]);
    }
    EXPECT_EQ(got, c.want);
  }
}

TYPED_TEST_P(StorageContract, CompactionKeepsTheTermOfTheCompactionPoint) {
  auto& s = this->s();
  this->env_.append(
      {contract_entry(1, 1), contract_entry(2, 1), contract_entry(3, 2), contract_entry(4, 2)});
  this->env_.set_hard_state(HardState{2, 1, 3});
  this->env_.snapshot_at(3, this->env_.conf_state(), "img");
  EXPECT_EQ(s.first_index().value(), 4u);
  EXPECT_EQ(s.last_index().value(), 4u);
  EXPECT_EQ(s.term(3).value(), 2u);
  EXPECT_EQ(s.term(4).value(), 2u);
  EXPECT_EQ(s.term(2).error().kind, StorageError::Kind::Compacted);
  auto snap = s.snapshot(3);
  ASSERT_TRUE(snap.has_value()) << snap.error().display();
  EXPECT_EQ(snap->data, "img");
  EXPECT_EQ(snap->metadata.index, 3u);
  EXPECT_EQ(snap->metadata.term, 2u);
  // Appending after the compaction point goes on as before.
  this->env_.append({contract_entry(5, 2)});
  EXPECT_EQ(s.entries(4, 6, std::nullopt).value().size(), 2u);
}

TYPED_TEST_P(StorageContract, ReceivedSnapshotReplacesTheLog) {
  auto& s = this->s();
  this->env_.append(
      {contract_entry(1, 1), contract_entry(2, 1), contract_entry(3, 2), contract_entry(4, 2)});
  this->env_.set_hard_state(HardState{2, 1, 3});
  this->env_.snapshot_at(3, this->env_.conf_state(), "img");
  Snapshot newer{"remote", SnapshotMetadata{ConfState{{1, 2, 3}, {}, {}, {}, false}, 9, 5}};
  ASSERT_TRUE(this->env_.apply_snapshot(newer).has_value());
  EXPECT_EQ(s.first_index().value(), 10u);
  EXPECT_EQ(s.last_index().value(), 9u);
  EXPECT_EQ(s.term(9).value(), 5u);
  EXPECT_EQ(this->env_.hard_state(), (HardState{5, 1, 9}));
  EXPECT_EQ(this->env_.conf_state().voters, (std::vector<uint64_t>{1, 2, 3}));
  EXPECT_EQ(s.initial_state().value().conf_state.voters, (std::vector<uint64_t>{1, 2, 3}));
  EXPECT_EQ(s.snapshot(9).value(), newer);

  // An older snapshot than the one installed is refused and changes nothing.
  Snapshot older{"old", SnapshotMetadata{ConfState{{1}, {}, {}, {}, false}, 5, 5}};
  auto r = this->env_.apply_snapshot(older);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, StorageError::Kind::SnapshotOutOfDate);
  EXPECT_EQ(s.first_index().value(), 10u);
  EXPECT_EQ(this->env_.conf_state().voters, (std::vector<uint64_t>{1, 2, 3}));

  // The log goes on after the snapshot.
  this->env_.append({contract_entry(10, 5)});
  EXPECT_EQ(s.last_index().value(), 10u);
}

// A snapshot made again at the compaction point (its image made again) replaces the record; one
// below it is out of date, and so is a received one that does not reach past it. None of them
// moves the log.
TYPED_TEST_P(StorageContract, ASnapshotAtTheCompactionPointIsRecordedAgain) {
  auto& s = this->s();
  this->env_.append(
      {contract_entry(1, 1), contract_entry(2, 1), contract_entry(3, 2), contract_entry(4, 2)});
  this->env_.set_hard_state(HardState{2, 1, 4});
  this->env_.snapshot_at(3, this->env_.conf_state(), "img");
  const ConfState wider{{1, 2, 3}, {}, {}, {}, false};
  auto again = this->env_.try_snapshot_at(3, wider, "img-again");
  ASSERT_TRUE(again.has_value()) << again.error().display();
  auto snap = s.snapshot(3);
  ASSERT_TRUE(snap.has_value()) << snap.error().display();
  EXPECT_EQ(snap->data, "img-again");
  EXPECT_EQ(snap->metadata, (SnapshotMetadata{wider, 3, 2}));

  struct Refused {
    const char* name;
    std::function<std::expected<void, StorageError>()> attempt;
  };
  const Refused refused[] = {
      {"made below it", [&] { return this->env_.try_snapshot_at(2, wider, "old"); }},
      {"received at it",
       [&] { return this->env_.apply_snapshot(Snapshot{"remote", SnapshotMetadata{wider, 3, 2}}); }},
      {"received below it",
       [&] { return this->env_.apply_snapshot(Snapshot{"remote", SnapshotMetadata{wider, 2, 1}}); }},
  };
  for (const Refused& r : refused) {
    SCOPED_TRACE(r.name);
    auto got = r.attempt();
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().kind, StorageError::Kind::SnapshotOutOfDate);
    EXPECT_EQ(s.first_index().value(), 4u);
    EXPECT_EQ(s.last_index().value(), 4u);
    EXPECT_EQ(s.term(3).value(), 2u);
    EXPECT_EQ(s.snapshot(3).value().data, "img-again");
  }
}

TYPED_TEST_P(StorageContract, SnapshotNeverLowersTheTerm) {
  this->env_.set_hard_state(HardState{7, 2, 0});
  Snapshot s{"img", SnapshotMetadata{ConfState{{1, 2}, {}, {}, {}, false}, 4, 3}};
  ASSERT_TRUE(this->env_.apply_snapshot(s).has_value());
  EXPECT_EQ(this->env_.hard_state(), (HardState{7, 2, 4}));
}

REGISTER_TYPED_TEST_SUITE_P(StorageContract, FreshLog, AppendTruncatesConflictingTailAndRefusesGaps,
                            EntriesOfARange, CompactionKeepsTheTermOfTheCompactionPoint,
                            ReceivedSnapshotReplacesTheLog,
                            ASnapshotAtTheCompactionPointIsRecordedAgain,
                            SnapshotNeverLowersTheTerm);

}  // namespace kelvarin::raft::core::testutil
