/*
 * Checks the in-memory log storage with hand-written cases and then with the shared typed contract
 * suite, which reaches it through a small adapter. A hand-written storage case drives one object
 * through successive states, so its later expectations depend on the calls before them. The
 * adapter owns its storage and fails the test when a setup step is refused; its try_ methods hand
 * the result back for cases that expect an error.
 */
#include "raft/core/storage.h"

#include <gtest/gtest.h>

#include "raft/core/codec.h"
#include "raft/core/testutil/storage_contract.h"

namespace kelvarin::raft::core {
namespace {

// Takes index before term, while Entry's initializer has term first, so the two change places
// here.
Entry ent(uint64_t index, uint64_t term, std::string data = {}) {
  return Entry{EntryType::Normal, term, index, std::move(data), {}};
}

TEST(MemStorage, FreshLogAndAppend) {
  MemStorage s;
  EXPECT_EQ(s.first_index().value(), 1u);
  EXPECT_EQ(s.last_index().value(), 0u);
  // Index 0 is the compaction point of an empty log, so its term is answered although no entry is
  // there.
  EXPECT_EQ(s.term(0).value(), 0u);
  EXPECT_TRUE(s.entries(1, 1, std::nullopt).value().empty());
  ASSERT_TRUE(s.append({ent(1, 1), ent(2, 1), ent(3, 2)}).has_value());
  ASSERT_TRUE(s.append({ent(2, 3)}).has_value());  // truncates the tail
  EXPECT_EQ(s.last_index().value(), 2u);
  EXPECT_EQ(s.term(2).value(), 3u);
  EXPECT_FALSE(s.append({ent(5, 3)}).has_value());  // gap
  // Index 3 held an entry of term 2 until the append at 2 cut it off, and the refused append at 5
  // put nothing in its place.
  EXPECT_EQ(s.term(3).error().kind, StorageError::Kind::Unavailable);
}

TEST(MemStorage, CompactionAndSnapshots) {
  MemStorage s(ConfState{{1, 2}, {}, {}, {}, false});
  ASSERT_TRUE(s.append({ent(1, 1), ent(2, 1), ent(3, 2), ent(4, 2)}).has_value());
  HardState hs{2, 1, 3};
  s.set_hard_state(hs);
  ASSERT_TRUE(s.create_snapshot(3, s.conf_state(), "img").has_value());
  EXPECT_EQ(s.first_index().value(), 4u);
  EXPECT_EQ(s.term(3).value(), 2u);
  EXPECT_EQ(s.term(2).error().kind, StorageError::Kind::Compacted);
  // The range covers 2 and 3, both below the new first index 4.
  EXPECT_EQ(s.entries(2, 4, std::nullopt).error().kind, StorageError::Kind::Compacted);
  EXPECT_EQ(s.snapshot(3).value().data, "img");
  // Below the compaction point (at it, the snapshot is recorded again: the storage contract).
  EXPECT_EQ(s.create_snapshot(2, s.conf_state(), "x").error().kind,
            StorageError::Kind::SnapshotOutOfDate);

  // Index 9 and term 5 lie beyond the log's last index 4, so the log ends up empty, with first
  // index 10 and last index 9.
  Snapshot newer{"remote", SnapshotMetadata{ConfState{{1, 2, 3}, {}, {}, {}, false}, 9, 5}};
  ASSERT_TRUE(s.apply_snapshot(newer).has_value());
  EXPECT_EQ(s.first_index().value(), 10u);
  EXPECT_EQ(s.last_index().value(), 9u);
  EXPECT_EQ(s.hard_state().commit, 9u);
  EXPECT_EQ(s.hard_state().term, 5u);
  EXPECT_EQ(s.hard_state().vote, std::optional<uint64_t>(1));
  EXPECT_EQ(s.conf_state().voters.size(), 3u);
}

TEST(Storage, SizeLimitKeepsFirstEntry) {
  std::vector<Entry> v = {ent(1, 1, std::string(10, 'a')), ent(2, 1, std::string(10, 'b')),
                          ent(3, 1, std::string(10, 'c'))};
  // The limits below are multiples of this, which needs the three entries to have the same size.
  size_t one = entry_carried_size(v[0]);
  struct Case {
    std::optional<uint64_t> max;
    size_t want;
  };
  // A second entry brings the total to exactly 2 * one, so that limit admits it and one less does
  // not.
  const Case cases[] = {{std::nullopt, 3}, {0, 1},       {one, 1},
                        {2 * one - 1, 1},  {2 * one, 2}, {100 * one, 3}};
  for (const auto& tc : cases) {
    auto copy = v;
    limit_size(copy, tc.max);
    EXPECT_EQ(copy.size(), tc.want);
  }
  EXPECT_EQ(StorageError::other("disk on fire").display(), "disk on fire");
}

// The shared storage cases over the in-memory storage; the durable log store runs the same ones.
class MemStorageEnv {
 public:
  explicit MemStorageEnv(ConfState initial) : s_(std::move(initial)) {}
  Storage& storage() { return s_; }
  // ASSERT_TRUE returns from the function it stands in, which therefore must return void.
  void append(const std::vector<Entry>& ents) { ASSERT_TRUE(s_.append(ents).has_value()); }
  std::expected<void, StorageError> try_append(const std::vector<Entry>& ents) {
    return s_.append(ents);
  }
  void set_hard_state(const HardState& hs) { s_.set_hard_state(hs); }
  void snapshot_at(uint64_t index, const ConfState& cs, std::string data) {
    auto r = try_snapshot_at(index, cs, std::move(data));
    ASSERT_TRUE(r.has_value()) << r.error().display();
  }
  std::expected<void, StorageError> try_snapshot_at(uint64_t index, const ConfState& cs,
                                                    std::string data) {
    return s_.create_snapshot(index, cs, std::move(data));
  }
  std::expected<void, StorageError> apply_snapshot(const Snapshot& snap) {
    return s_.apply_snapshot(snap);
  }
  HardState hard_state() { return s_.hard_state(); }
  ConfState conf_state() { return s_.conf_state(); }

 private:
  MemStorage s_;
};

using namespace testutil;  // the pattern's registration names live there
INSTANTIATE_TYPED_TEST_SUITE_P(Mem, StorageContract, MemStorageEnv);

}  // namespace
}  // namespace kelvarin::raft::core
