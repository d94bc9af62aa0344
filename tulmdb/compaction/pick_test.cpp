// Choosing what to compact, over plain level lists of table records.
#include "tulmdb/compaction/pick.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kelvarin::tulmdb::compaction {
namespace {

constexpr uint64_t kMiB = 1ull << 20;

struct PickCase {
  const char* name;
  std::vector<LevelSize> levels;
  uint32_t trigger;
  uint64_t base;
  uint64_t multiplier;
  std::optional<size_t> want;
};

TEST(PickLevel, Cases) {
  const std::vector<PickCase> cases = {
      {"three level-0 tables under trigger 4", {{3, 1}}, 4, 64 * kMiB, 10, std::nullopt},
      {"four level-0 tables", {{4, 1}, {0, 0}}, 4, 64 * kMiB, 10, 0},
      {"level 0 first even when deeper levels are small", {{4, 1}, {1, 1}}, 4, 64 * kMiB, 10, 0},
      {"level 1 over 64 MiB", {{0, 0}, {1, 64 * kMiB + 1}}, 4, 64 * kMiB, 10, 1},
      {"level 1 at exactly 64 MiB", {{0, 0}, {1, 64 * kMiB}}, 4, 64 * kMiB, 10, std::nullopt},
      {"level 2 at exactly 640 MiB",
       {{0, 0}, {0, 0}, {1, 640 * kMiB}},
       4,
       64 * kMiB,
       10,
       std::nullopt},
      {"level 2 one byte over 640 MiB", {{0, 0}, {0, 0}, {1, 640 * kMiB + 1}}, 4, 64 * kMiB, 10, 2},
      {"first qualifying level wins",
       {{0, 0}, {1, 65 * kMiB}, {1, 700 * kMiB}},
       4,
       64 * kMiB,
       10,
       1},
      {"multiplier below 2 counts as 2", {{0, 0}, {0, 0}, {1, 129}}, 4, 64, 1, 2},
      {"multiplier 2 limit for level 2 is 128", {{0, 0}, {0, 0}, {1, 128}}, 4, 64, 1, std::nullopt},
      {"a limit beyond 64 bits is no limit",
       {{0, 0}, {0, 0}, {1, ~0ull}},
       4,
       ~0ull / 2,
       10,
       std::nullopt},
      {"trigger 0 does not pick an empty level 0",
       {{0, 0}, {0, 0}},
       0,
       64 * kMiB,
       10,
       std::nullopt},
      {"trigger 0 picks a level 0 with one table", {{1, 5}}, 0, 64 * kMiB, 10, 0},
      {"only level 0 and under the trigger", {{1, 5}}, 4, 64 * kMiB, 10, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ColumnFamilyConfig cfg;
    cfg.l0_compaction_trigger = c.trigger;
    cfg.write_buffer_size = c.base;
    cfg.level_size_multiplier = c.multiplier;
    EXPECT_EQ(pick_level(c.levels, cfg), c.want);
  }
}

SstMeta table(uint64_t id, std::string lo, std::string hi) {
  SstMeta m;
  m.id = id;
  m.smallest = std::move(lo);
  m.largest = std::move(hi);
  return m;
}

const SstMeta& self(const SstMeta& m) { return m; }

std::vector<uint64_t> ids(const std::vector<SstMeta>& v) {
  std::vector<uint64_t> out;
  for (const auto& m : v) out.push_back(m.id);
  return out;
}

TEST(KeySpan, SmallestAndLargestByTheComparator) {
  Bytewise bw;
  ReverseBytewise rev;
  const std::vector<SstMeta> tabs = {table(1, "c", "f"), table(2, "a", "d"), table(3, "b", "z")};
  EXPECT_EQ(key_span(tabs, bw, self), (std::pair<std::string, std::string>{"a", "z"}));
  EXPECT_EQ(key_span(tabs, rev, self), (std::pair<std::string, std::string>{"c", "d"}));
  EXPECT_EQ(key_span(std::vector<SstMeta>{}, bw, self), (std::pair<std::string, std::string>{}));
}

TEST(PickInputs, SourceLevelThenOverlappingTargetTables) {
  Bytewise bw;
  const std::vector<std::vector<SstMeta>> levels = {
      {table(10, "d", "f"), table(11, "c", "e")},
      {table(1, "a", "b"), table(2, "b", "c"), table(3, "e", "g"), table(4, "h", "k")},
  };
  auto r = pick_inputs(levels, 0, 1, bw, self);
  EXPECT_EQ(ids(r.inputs), (std::vector<uint64_t>{10, 11, 2, 3}));
  EXPECT_EQ(ids(r.kept), (std::vector<uint64_t>{1, 4}));
  EXPECT_EQ(r.level_count, 2u);
  // A target level that does not exist yet.
  auto r2 = pick_inputs(levels, 1, 2, bw, self);
  EXPECT_EQ(ids(r2.inputs), (std::vector<uint64_t>{1, 2, 3, 4}));
  EXPECT_TRUE(r2.kept.empty());
  // An empty source level takes nothing from the target.
  const std::vector<std::vector<SstMeta>> empty0 = {{}, {table(1, "a", "b")}};
  auto r3 = pick_inputs(empty0, 0, 1, bw, self);
  EXPECT_TRUE(r3.inputs.empty());
  EXPECT_EQ(ids(r3.kept), (std::vector<uint64_t>{1}));
}

TEST(Bottommost, OnlyWhenNothingLiesBelowTheTarget) {
  const std::vector<std::vector<SstMeta>> two = {{table(1, "a", "b")}, {}};
  EXPECT_TRUE(is_bottommost(two, 1));
  EXPECT_TRUE(is_bottommost(two, 2));
  EXPECT_FALSE(is_bottommost(two, 0));
  const std::vector<std::vector<SstMeta>> three = {{}, {}, {table(1, "a", "b")}};
  EXPECT_FALSE(is_bottommost(three, 1));
  EXPECT_TRUE(is_bottommost(three, 2));
}

TEST(NewLevels, InputsLeaveOutputsArriveSorted) {
  Bytewise bw;
  const std::vector<std::vector<SstMeta>> levels = {
      {table(12, "x", "y"), table(10, "d", "f"), table(11, "c", "e")},  // 12 flushed meanwhile
      {table(1, "a", "b"), table(2, "b", "c"), table(4, "h", "k")},
      {table(7, "a", "z")},
  };
  const std::vector<SstMeta> outputs = {table(20, "bb", "d"), table(21, "e", "f")};
  const std::vector<SstMeta> kept = {table(1, "a", "b"), table(4, "h", "k")};
  auto r = new_levels(levels, 0, 1, {10, 11, 2}, outputs, kept, bw, self);
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(ids(r[0]), (std::vector<uint64_t>{12}));
  EXPECT_EQ(ids(r[1]), (std::vector<uint64_t>{1, 20, 21, 4}));
  EXPECT_EQ(ids(r[2]), (std::vector<uint64_t>{7}));
  // Compacting the last level into a new one adds a level.
  auto r2 = new_levels(levels, 2, 3, {7}, {table(30, "a", "z")}, {}, bw, self);
  ASSERT_EQ(r2.size(), 4u);
  EXPECT_TRUE(r2[2].empty());
  EXPECT_EQ(ids(r2[3]), (std::vector<uint64_t>{30}));
  EXPECT_EQ(ids(r2[1]), (std::vector<uint64_t>{1, 2, 4}));
}

}  // namespace
}  // namespace kelvarin::tulmdb::compaction
