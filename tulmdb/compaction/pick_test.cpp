// Choosing what to compact, over plain level lists of table records.
#include "tulmdb/compaction/pick.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kelvarin::tulmdb::compaction {
namespace {

// Drives the compaction choices with hand-written level sizes and key ranges and compares the
// answers with worked-out results. The size tests feed tables of cases through two shared runners,
// which copy each row into a fresh ColumnFamilyConfig and run with the space bound off or on. One
// test chains pick_level and pick_target, feeding the merged sizes back in, to show that repeated
// compaction settles. The remaining tests work on bare SstMeta records: key ranges for choosing
// inputs and rebuilding the level list, and reclaimable records for merging a table on its own. No
// state is shared between tests, so they can run in any order.
constexpr uint64_t kMiB = 1ull << 20;

// A row of levels is written {tables, bytes} from level 0 down, and `base` becomes
// write_buffer_size. A `want` of nullopt means that no level may be picked, which is a different
// answer from 0, the pick of level 0.
struct PickCase {
  const char* name;
  std::vector<LevelSize> levels;
  uint32_t trigger;
  uint64_t base;
  uint64_t multiplier;
  std::optional<size_t> want;
};

// Both limit modes go through this one runner, so a row means the same in either test. The
// expectation does not stop the loop: a failing row is reported under its name and the later rows
// still run.
void expect_level_picks(const std::vector<PickCase>& cases, bool bounded_space) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ColumnFamilyConfig cfg;
    cfg.l0_compaction_trigger = c.trigger;
    cfg.write_buffer_size = c.base;
    cfg.level_size_multiplier = c.multiplier;
    EXPECT_EQ(pick_level(c.levels, cfg, bounded_space), c.want);
  }
}

TEST(PickLevel, Cases) {
  // With a base of 64 MiB and multiplier 10 the limits are 64 MiB for level 1 and 640 MiB for
  // level 2, and a level must be strictly above its limit, hence the pairs at the limit and one
  // byte over. A multiplier of 1 counts as 2, so a base of 64 gives level 2 a limit of 128. A base
  // of ~0 / 2 times 10 overflows, so level 2 then has no limit and even ~0 bytes are left alone.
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
  expect_level_picks(cases, false);
}

// With the space bound: level 0 by bytes as well, and the levels above the deepest sized from it.
TEST(PickLevel, BoundedSpaceCases) {
  // A level above the deepest filled one is held to the deepest one's bytes divided by 10 per
  // level between: 1000 MiB at level 3 allow level 2 100 MiB, and 10000 MiB at level 4 allow it
  // 100 MiB as well. A bottom of 100 MiB would allow only 10 MiB, which is raised to level 1's 64
  // MiB. In the last row level 2 is itself the deepest with a table, so its fixed 640 MiB applies;
  // counting the empty levels after it would have shrunk its limit to 64 MiB.
  const std::vector<PickCase> cases = {
      {"level 0 over level 1's limit under the trigger", {{2, 64 * kMiB + 1}}, 4, 64 * kMiB, 10, 0},
      {"level 0 at exactly level 1's limit", {{2, 64 * kMiB}}, 4, 64 * kMiB, 10, std::nullopt},
      {"an empty level 0 is never picked by bytes",
       {{0, 0}, {1, 1}},
       4,
       64 * kMiB,
       10,
       std::nullopt},
      {"the count still picks small tables", {{4, 4}}, 4, 64 * kMiB, 10, 0},
      {"level 2 over a tenth of level 3",
       {{0, 0}, {0, 0}, {2, 101 * kMiB}, {9, 1000 * kMiB}},
       4,
       64 * kMiB,
       10,
       2},
      {"level 2 at a tenth of level 3",
       {{0, 0}, {0, 0}, {2, 100 * kMiB}, {9, 1000 * kMiB}},
       4,
       64 * kMiB,
       10,
       std::nullopt},
      {"a small bottom leaves level 1's limit as the floor",
       {{0, 0}, {0, 0}, {1, 64 * kMiB}, {1, 100 * kMiB}},
       4,
       64 * kMiB,
       10,
       std::nullopt},
      {"the share never lifts a fixed limit",
       {{0, 0}, {1, 65 * kMiB}, {9, 5000 * kMiB}},
       4,
       64 * kMiB,
       10,
       1},
      {"two levels above the bottom, a hundredth of it",
       {{0, 0}, {0, 0}, {1, 101 * kMiB}, {0, 0}, {9, 10000 * kMiB}},
       4,
       64 * kMiB,
       10,
       2},
      {"empty levels below the deepest table do not count",
       {{0, 0}, {0, 0}, {1, 100 * kMiB}, {0, 0}, {0, 0}},
       4,
       64 * kMiB,
       10,
       std::nullopt},
  };
  expect_level_picks(cases, true);
}

// `source` is the level being compacted. The runner does not ask whether pick_level would have
// chosen it, so a row may start from a level that is within its limit.
struct TargetCase {
  const char* name;
  std::vector<LevelSize> levels;
  size_t source;
  uint64_t base;
  std::optional<size_t> want;  // none: only that it ends
};

// Multiplier 10; a case without a wanted level checks only that the target is deeper.
void expect_target_picks(const std::vector<TargetCase>& cases, bool bounded_space) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ColumnFamilyConfig cfg;
    cfg.write_buffer_size = c.base;
    cfg.level_size_multiplier = 10;
    // The loop in pick_target has no depth bound of its own and ends only when a level fits the
    // merge, so limits that stopped growing would show up here as a hang, not as a failed
    // expectation.
    const size_t t = pick_target(c.levels, c.source, cfg, bounded_space);
    EXPECT_GT(t, c.source);
    if (c.want) {
      EXPECT_EQ(t, *c.want);
    }
  }
}

TEST(PickTarget, Cases) {
  // Each step adds the next level's bytes and compares with that level's limit. For the new level
  // 3: 256 MiB exceed level 1's 64, 256 + 512 = 768 exceed level 2's 640, and 768 fit level 3's
  // 6400. A zero base is sized as 1, giving limits 1, 10 and 100, so 100 bytes land in level 3.
  // Near 2^64 the running sum saturates instead of wrapping, and the search ends at the first
  // level whose limit no longer fits in 64 bits.
  const std::vector<TargetCase> cases = {
      {"level 1 holds the merge", {{4, 10 * kMiB}, {1, 20 * kMiB}}, 0, 64 * kMiB, 1},
      {"exactly at level 1's limit", {{4, 32 * kMiB}, {1, 32 * kMiB}}, 0, 64 * kMiB, 1},
      {"one byte over goes on to level 2",
       {{4, 32 * kMiB}, {1, 32 * kMiB + 1}, {1, 100 * kMiB}},
       0,
       64 * kMiB,
       2},
      {"level 0 alone over level 1's limit, level 1 empty",
       {{4, 256 * kMiB}, {0, 0}, {3, 300 * kMiB}},
       0,
       64 * kMiB,
       2},
      {"level 2 would overflow as well: a new level 3",
       {{4, 256 * kMiB}, {0, 0}, {8, 512 * kMiB}},
       0,
       64 * kMiB,
       3},
      {"levels past the last are empty", {{4, 256 * kMiB}}, 0, 64 * kMiB, 2},
      {"a full level 1 into level 2", {{0, 0}, {2, 65 * kMiB}, {5, 500 * kMiB}}, 1, 64 * kMiB, 2},
      {"a full level 1 through level 2 into level 3",
       {{0, 0}, {2, 200 * kMiB}, {5, 500 * kMiB}, {9, 1000 * kMiB}},
       1,
       64 * kMiB,
       3},
      {"a zero base still ends", {{4, 100}}, 0, 0, 3},
      {"sizes near 2^64 still end", {{4, ~0ull}, {1, ~0ull}}, 0, 64 * kMiB, std::nullopt},
  };
  expect_target_picks(cases, false);
}

// The MANIFEST refuses tables below kMaxLevel: no merge may target one, however small the levels'
// limits and however many bytes a level holds.
TEST(PickTarget, NoTargetLiesBelowTheDeepestLevelATableMayHave) {
  // Small bases and multipliers make the limits grow slowest and so push targets deepest; base 0
  // is sized as 1 and multiplier 0 as 2. Level t's limit is then 2^(t-1): 2^63 bytes first fit at
  // level 64, and anything larger at level 65, where the power saturates at 2^64 - 1. Raising the
  // sizes or slowing the growth of the limits moves these depths and has to be weighed against
  // kMaxLevel.
  for (uint64_t base : {uint64_t{0}, uint64_t{1}, uint64_t{2}}) {
    for (uint64_t multiplier : {uint64_t{0}, uint64_t{2}, uint64_t{3}}) {
      for (uint64_t bytes : {uint64_t{1} << 63, ~uint64_t{0} / 2 + 7, ~uint64_t{0}}) {
        for (bool bounded : {false, true}) {
          SCOPED_TRACE(fmt::format("base {} multiplier {} bytes {} bounded {}", base, multiplier,
                                   bytes, bounded));
          ColumnFamilyConfig cfg;
          cfg.write_buffer_size = base;
          cfg.level_size_multiplier = multiplier;
          EXPECT_LE(pick_target({{4, bytes}}, 0, cfg, bounded), kMaxLevel);
          // Starting from level 1 with a filled level 2 makes the sum grow on the way down:
          // `bytes` plus half of it, which saturates for the largest value.
          EXPECT_LE(pick_target({{0, 0}, {3, bytes}, {3, bytes / 2}}, 1, cfg, bounded), kMaxLevel);
        }
      }
    }
  }
}

TEST(PickTarget, BoundedSpaceCases) {
  // The 1000 MiB at level 3 allow level 2 100 MiB. In the first row 80 MiB pass the empty level 1,
  // whose limit is 64, and 80 + 10 fit level 2. In the second 80 + 30 = 110 do not, though they
  // would fit the fixed 640, so level 2 joins and the merge goes to level 3. The deepest level and
  // those below it use the fixed limits, here 6400 MiB for level 3 and 64000 for level 4.
  const std::vector<TargetCase> cases = {
      {"level 2 holds the merge while under a tenth of the bottom",
       {{2, 80 * kMiB}, {0, 0}, {1, 10 * kMiB}, {9, 1000 * kMiB}},
       0,
       64 * kMiB,
       2},
      {"past a tenth of the bottom the merge goes to the bottom",
       {{2, 80 * kMiB}, {0, 0}, {1, 30 * kMiB}, {9, 1000 * kMiB}},
       0,
       64 * kMiB,
       3},
      {"a level over its share goes to the bottom",
       {{0, 0}, {0, 0}, {4, 200 * kMiB}, {9, 1000 * kMiB}},
       2,
       64 * kMiB,
       3},
      {"the bottom itself keeps its fixed limit",
       {{0, 0}, {0, 0}, {0, 0}, {9, 1000 * kMiB}},
       3,
       64 * kMiB,
       4},
  };
  expect_target_picks(cases, true);
}

// Sets just the id and the key range, which is all that the input, overlap and level-list
// functions read. `lo` and `hi` are ends in the comparator's order, so a table for the reversed
// order is written with "f" before "d".
SstMeta table(uint64_t id, std::string lo, std::string hi) {
  SstMeta m;
  m.id = id;
  m.smallest = std::move(lo);
  m.largest = std::move(hi);
  return m;
}

// The projection for lists that hold the records themselves. It has to return a reference into the
// list, because key_span and disjoint keep the address of what it gives them.
const SstMeta& self(const SstMeta& m) { return m; }

// Keeps the list's order, so comparing ids checks the order of the tables as well as which ones
// are present.
std::vector<uint64_t> ids(const std::vector<SstMeta>& v) {
  std::vector<uint64_t> out;
  for (const auto& m : v) out.push_back(m.id);
  return out;
}

// A compaction run picks and merges until nothing is picked: played out over level sizes alone,
// with every merge keeping all of its bytes (the worst case for settling), each pick is of a
// level that holds a table, into a deeper level, and the run ends, whatever the sizing, the
// trigger, the multiplier and the space bound.
TEST(PickLevel, RunsOfPicksEndForEverySizing) {
  struct Start {
    const char* name;
    std::vector<LevelSize> levels;
  };
  const std::vector<Start> starts = {
      {"level 0 at the trigger", {{4, 4 * 1000}}},
      {"one large level-0 table", {{1, 50 * 1000 * 1000}}},
      {"a deep bottom and a middle level", {{2, 9000}, {0, 0}, {3, 70000}, {5, 900000}}},
      {"every level a little full", {{1, 10}, {1, 100}, {1, 1000}, {1, 10000}}},
  };
  for (const uint64_t base : {uint64_t{0}, uint64_t{1}, uint64_t{4096}, 64 * kMiB}) {
    for (const uint64_t multiplier : {uint64_t{0}, uint64_t{2}, uint64_t{10}}) {
      for (const uint32_t trigger : {0u, 4u}) {
        for (const bool bounded : {false, true}) {
          for (const Start& start : starts) {
            SCOPED_TRACE(testing::Message()
                         << start.name << ", base " << base << ", multiplier " << multiplier
                         << ", trigger " << trigger << (bounded ? ", bounded" : ""));
            ColumnFamilyConfig cfg;
            cfg.write_buffer_size = base;
            cfg.level_size_multiplier = multiplier;
            cfg.l0_compaction_trigger = trigger;
            // Each run rewrites its level sizes, so it works on a copy and the next sizing starts
            // from the same list.
            std::vector<LevelSize> levels = start.levels;
            // A cap on the picks turns a run that never settles into a failed expectation instead
            // of an endless loop.
            constexpr int kMostPicks = 64;
            int picks = 0;
            for (; picks < kMostPicks; ++picks) {
              // The same config and space bound go to both calls, since the run settles only if
              // the two agree on the limits. Starting from 4000 bytes in level 0 with base 0 and
              // multiplier 2, pick_target goes down to level 13, whose limit is 4096; pick_level
              // then finds 4000 within that same limit and the run ends after one pick.
              const auto s = pick_level(levels, cfg, bounded);
              if (!s) break;
              // These stop the test instead of continuing, as the lines after them index `levels`
              // with the picked level.
              ASSERT_LT(*s, levels.size());
              ASSERT_GT(levels[*s].tables, 0u) << "picked an empty level " << *s;
              const size_t t = pick_target(levels, *s, cfg, bounded);
              ASSERT_GT(t, *s);
              LevelSize merged;
              // The levels between source and target join whole, so their sizes are summed and
              // cleared too. The target's own bytes are counted in full: tables that a real merge
              // would leave alone still stay in that level. The target may lie past the end of the
              // list, hence the second bound.
              for (size_t l = *s; l <= t && l < levels.size(); ++l) {
                merged.tables += levels[l].tables;
                merged.bytes += levels[l].bytes;
                levels[l] = {};
              }
              // The list must reach the target before its size is stored; levels added in between
              // start out empty.
              if (levels.size() <= t) levels.resize(t + 1);
              levels[t] = merged;
            }
            // The count reaches the cap only when no pick came back empty, since an empty pick
            // leaves the loop early.
            EXPECT_LT(picks, kMostPicks) << "the run never settles";
          }
        }
      }
    }
  }
}

// A table is merged on its own once the oldest snapshot has passed the newest version that hides
// another in it (at the bottom, or a tombstone), or at the bottom once its expiring versions have
// all expired and no snapshot lies below them; and what the merge drops is all of it or more than
// a multiplier's share. Above the bottom tombstones and expired versions stay, for what lies below.
TEST(WorthReclaiming, Cases) {
  // Two hidden versions hidden by versions up to sequence 50, and one tombstone at 40.
  const Reclaimable hidden_and_tombstone{.seq = 50,
                                         .bytes = 600,
                                         .of_bytes = 1000,
                                         .versions = 3,
                                         .hidden = 2,
                                         .hidden_seq = 50,
                                         .hidden_bytes = 500};
  // Two newest versions expiring by time 70, the newer at sequence 30, beside lasting ones.
  const Reclaimable expiring{
      .of_bytes = 1000, .expiring = 2, .expires_by = 70, .expiring_seq = 30, .expiring_bytes = 400};
  // A tombstone newer than the hidden versions: while a snapshot needs the tombstone, the
  // versions it does not hide still go.
  const Reclaimable tombstone_above{.seq = 80,
                                    .bytes = 600,
                                    .of_bytes = 1000,
                                    .versions = 3,
                                    .hidden = 2,
                                    .hidden_seq = 50,
                                    .hidden_bytes = 500};
  // `now` and `worth` are expected answers, not inputs; the time passed in is `clock`. `now` is
  // what reclaimable_now must say, which asks about a merge at the bottom whatever `bottom` holds,
  // while `worth` follows `bottom`. That is why a row can expect true for the first and false for
  // the second.
  struct Case {
    const char* name;
    std::optional<Reclaimable> reclaimable;
    uint64_t oldest_snapshot;
    uint64_t multiplier;
    bool now, worth;
    bool bottom = true;
    int64_t clock = 0;
  };
  // The short records give seq, bytes, of_bytes and versions. With multiplier 10, 100 of 1000
  // bytes is 100 x 10 = 1000, not more than 1000, while 101 passes. The zero-byte record passes
  // only because dropping all of a table is accepted before the share is computed. Near 64 bits
  // the product needs 128 bits: wrapped to 64 it would fall below of_bytes. For tombstone_above at
  // snapshot 60 the tombstone at 80 must stay, so only the 500 hidden bytes count: enough with
  // multiplier 10, not with 2.
  const Case cases[] = {
      {"not counted", std::nullopt, 100, 10, false, false},
      {"counted, nothing to drop", Reclaimable{.of_bytes = 1000}, 100, 10, false, false},
      {"a snapshot below the hiding version", Reclaimable{50, 600, 1000, 2}, 49, 10, false, false},
      {"the snapshot at the hiding version", Reclaimable{50, 600, 1000, 2}, 50, 10, true, true},
      {"a tenth is not more than a tenth", Reclaimable{50, 100, 1000, 1}, 60, 10, true, false},
      {"one byte more than a tenth", Reclaimable{50, 101, 1000, 1}, 60, 10, true, true},
      {"a multiplier below 2 counts as 2", Reclaimable{50, 400, 1000, 1}, 60, 1, true, false},
      {"just over half with a multiplier of 1", Reclaimable{50, 501, 1000, 1}, 60, 1, true, true},
      {"the whole table, however small", Reclaimable{50, 0, 0, 1}, 60, 10, true, true},
      {"a lone tombstone", Reclaimable{50, 3, 3, 1}, 60, 10, true, true},
      {"sizes near 64 bits", Reclaimable{50, ~0ull / 4, ~0ull - 1, 1}, 60, 10, true, true},
      {"above the bottom a tombstone stays", Reclaimable{50, 3, 3, 1}, 60, 10, true, false, false},
      {"above the bottom the hidden versions go", hidden_and_tombstone, 60, 10, true, true,
       false},
      {"above the bottom half the table is not more than a half", hidden_and_tombstone, 60, 2,
       true, false, false},
      {"at the bottom the tombstone's bytes count too", hidden_and_tombstone, 60, 2, true, true},
      {"a snapshot needs the tombstone, not the hidden versions", tombstone_above, 60, 10, true,
       true},
      {"the hidden versions alone are not more than a half", tombstone_above, 60, 2, true,
       false},
      {"expiring versions before the last expires", expiring, 100, 10, false, false, true, 69},
      {"expiring versions once the last has expired", expiring, 100, 10, true, true, true, 70},
      {"expired versions a snapshot still needs", expiring, 29, 10, false, false, true, 70},
      {"expired versions stay above the bottom", expiring, 100, 10, true, false, false, 70},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SstMeta m;
    m.reclaimable = c.reclaimable;
    ColumnFamilyConfig cfg;
    cfg.level_size_multiplier = c.multiplier;
    EXPECT_EQ(reclaimable_now(m, c.oldest_snapshot, c.clock), c.now);
    EXPECT_EQ(worth_reclaiming(m, c.oldest_snapshot, c.clock, c.bottom, cfg), c.worth);
  }
}

// The hint is not part of the MANIFEST record: two records that differ only in it are equal.
TEST(WorthReclaiming, TheHintTakesNoPartInComparingRecords) {
  SstMeta a;
  a.id = 7;
  SstMeta b = a;
  b.reclaimable = Reclaimable{1, 2, 3};
  EXPECT_EQ(a, b);
  // A differing id must still tell the records apart, so the equality above does not come from a
  // comparison that ignores everything.
  b.id = 8;
  EXPECT_NE(a, b);
}

TEST(KeySpan, SmallestAndLargestByTheComparator) {
  Bytewise bw;
  ReverseBytewise rev;
  const std::vector<SstMeta> tabs = {table(1, "c", "f"), table(2, "a", "d"), table(3, "b", "z")};
  EXPECT_EQ(key_span(tabs, bw, self), (std::pair<std::string, std::string>{"a", "z"}));
  // In reverse order "c" comes before "b" and "a", and "d" comes after "f" and "z". The two ends
  // come from different tables, 1 and 2, so the span is not the range of any single table.
  EXPECT_EQ(key_span(tabs, rev, self), (std::pair<std::string, std::string>{"c", "d"}));
  EXPECT_EQ(key_span(std::vector<SstMeta>{}, bw, self), (std::pair<std::string, std::string>{}));
}

TEST(Disjoint, TablesThatShareNoUserKeyInTheComparatorsOrder) {
  Bytewise bw;
  ReverseBytewise rev;
  struct Case {
    const char* name;
    std::vector<SstMeta> tables;
    // Held by reference, so both comparators are declared before the cases and outlive them.
    const Comparator& cmp;
    bool want;
  };
  // Ranges include both ends, so tables meeting at "c" are not disjoint: each may hold versions of
  // that key. In the three-table row the first pair is apart and only the second clashes, "f"
  // against "e", which shows that the check goes on past the first neighbours.
  const std::vector<Case> cases = {
      {"none", {}, bw, true},
      {"one", {table(1, "a", "z")}, bw, true},
      {"apart, listed out of order",
       {table(1, "m", "p"), table(2, "a", "c"), table(3, "x", "z")},
       bw,
       true},
      {"a shared end key", {table(1, "a", "c"), table(2, "c", "e")}, bw, false},
      {"one inside another", {table(1, "a", "z"), table(2, "m", "n")}, bw, false},
      {"overlap past the first of three",
       {table(1, "a", "b"), table(2, "c", "f"), table(3, "e", "g")},
       bw,
       false},
      {"apart in reverse order", {table(1, "f", "d"), table(2, "c", "a")}, rev, true},
      {"overlapping in reverse order", {table(1, "f", "c"), table(2, "d", "a")}, rev, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(disjoint(c.tables, c.cmp, self), c.want) << c.name;
  }
}

TEST(PickInputs, SourceLevelThenOverlappingTargetTables) {
  Bytewise bw;
  const std::vector<std::vector<SstMeta>> levels = {
      {table(10, "d", "f"), table(11, "c", "e")},
      {table(1, "a", "b"), table(2, "b", "c"), table(3, "e", "g"), table(4, "h", "k")},
  };
  auto r = pick_inputs(levels, 0, 1, bw, self);
  // Level 0 spans "c" to "f". Table 2 is taken although it only touches the span at "c", since
  // older versions of that key may be there. Tables 10 and 11 keep their level order and are not
  // sorted by key, because the inputs run from newer data to older.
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

TEST(PickInputs, LevelsBetweenSourceAndTargetJoinWhole) {
  Bytewise bw;
  const std::vector<std::vector<SstMeta>> levels = {
      {table(10, "d", "f")},
      {table(1, "a", "b"), table(2, "w", "y")},
      {table(3, "0", "1"), table(4, "a", "c"), table(5, "m", "n"), table(6, "x", "z"),
       table(7, "za", "zz")},
      {table(8, "a", "z")},
  };
  // The span of level 0 and level 1 together, a to y, picks the overlapping tables of level 2.
  auto r = pick_inputs(levels, 0, 2, bw, self);
  // Table 5, "m" to "n", overlaps no single input table but lies inside the joint span, so it is
  // merged too. Table 7 starts at "za", after "y", and stays. Table 8 is below the target and
  // appears in neither list.
  EXPECT_EQ(ids(r.inputs), (std::vector<uint64_t>{10, 1, 2, 4, 5, 6}));
  EXPECT_EQ(ids(r.kept), (std::vector<uint64_t>{3, 7}));
  // Past the last level: every level below the source joins.
  auto r2 = pick_inputs(levels, 1, 5, bw, self);
  EXPECT_EQ(ids(r2.inputs), (std::vector<uint64_t>{1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_TRUE(r2.kept.empty());

  const std::vector<SstMeta> outputs = {table(20, "a", "k"), table(21, "l", "y")};
  // The inputs are passed as ids, and those tables are removed from the source and the levels
  // between. The target is put together from the kept tables and the outputs, then sorted by
  // smallest key: "0", "a", "l", "za" gives 3, 20, 21, 7.
  auto n = new_levels(levels, 0, 2, {10, 1, 2, 4, 5, 6}, outputs, r.kept, bw, self);
  ASSERT_EQ(n.size(), 4u);
  EXPECT_TRUE(n[0].empty());
  EXPECT_TRUE(n[1].empty());
  EXPECT_EQ(ids(n[2]), (std::vector<uint64_t>{3, 20, 21, 7}));
  EXPECT_EQ(ids(n[3]), (std::vector<uint64_t>{8}));
  // Into a level two past the last: the levels between are created empty.
  auto n2 = new_levels(levels, 1, 5, {1, 2, 3, 4, 5, 6, 7, 8}, outputs, {}, bw, self);
  // Target 5 needs six levels where there were four. Levels 1 to 3 are emptied because all of
  // their tables are inputs, and level 4 is new.
  ASSERT_EQ(n2.size(), 6u);
  EXPECT_EQ(ids(n2[0]), (std::vector<uint64_t>{10}));
  for (size_t u = 1; u < 5; ++u) EXPECT_TRUE(n2[u].empty()) << u;
  EXPECT_EQ(ids(n2[5]), (std::vector<uint64_t>{20, 21}));
}

TEST(Bottommost, OnlyWhenNothingLiesBelowTheTarget) {
  const std::vector<std::vector<SstMeta>> two = {{table(1, "a", "b")}, {}};
  EXPECT_TRUE(is_bottommost(two, 1));
  EXPECT_TRUE(is_bottommost(two, 2));
  // Level 1 is empty here, yet the answer is no: a target before the last index is ruled out by
  // its position, before any level's contents are looked at.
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
  // new_levels does not read the old target level, so the kept list must hold each of its tables
  // that was not merged; one left out would vanish from the result. Table 2 is absent because the
  // outputs replace it.
  const std::vector<SstMeta> kept = {table(1, "a", "b"), table(4, "h", "k")};
  auto r = new_levels(levels, 0, 1, {10, 11, 2}, outputs, kept, bw, self);
  ASSERT_EQ(r.size(), 3u);
  // Table 12 is not among the input ids, so it stays in level 0. Removing the source level
  // wholesale would lose the data flushed while the merge ran.
  EXPECT_EQ(ids(r[0]), (std::vector<uint64_t>{12}));
  EXPECT_EQ(ids(r[1]), (std::vector<uint64_t>{1, 20, 21, 4}));
  EXPECT_EQ(ids(r[2]), (std::vector<uint64_t>{7}));
  // Compacting the last level into a new one adds a level.
  auto r2 = new_levels(levels, 2, 3, {7}, {table(30, "a", "z")}, {}, bw, self);
  ASSERT_EQ(r2.size(), 4u);
  EXPECT_TRUE(r2[2].empty());
  EXPECT_EQ(ids(r2[3]), (std::vector<uint64_t>{30}));
  // Levels outside the range from source to target are copied as they are, table 2 included, since
  // this call starts again from the original list.
  EXPECT_EQ(ids(r2[1]), (std::vector<uint64_t>{1, 2, 4}));
}

}  // namespace
}  // namespace kelvarin::tulmdb::compaction
