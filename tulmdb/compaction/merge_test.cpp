// Compaction's merge: which versions survive, how outputs are cut and labelled, and that a read
// error of an input ends the merge. Inputs are real tables and memtables; outputs are real files
// read back through the table reader.
#include "tulmdb/compaction/merge.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "tulmdb/compaction/runner.h"
#include "tulmdb/iterator/iterator.h"
#include "tulmdb/iterator/test_sources.h"

namespace kelvarin::tulmdb::compaction {
namespace {

using common::testutil::read_file;
using common::testutil::write_file;
using testing_sources::Sources;
using testing_sources::V;

constexpr uint64_t kAll = ~uint64_t{0};

// ---------------------------------------------------------------------------------------------
// Counting a table loaded at open.

// A table's entries, counted once it is loaded (as the compaction thread counts a table whose
// MANIFEST record has no count), give what its writer counted: over several blocks, with values
// in the vlog file (whose lengths come from the entries), expiring versions and tombstones, and
// keys a case-insensitive family calls one.
TEST(CountReclaimable, ALoadedTableCountsAsItsWriterCounted) {
  const std::string big(100, 'b');
  struct Case {
    const char* name;
    const char* comparator;
    std::vector<V> versions;
  };
  const Case cases[] = {
      {"nothing to drop", "memcmp", {{"a", 3, "x"}, {"b", 2, big}}},
      {"hidden versions, tombstones and expiring versions",
       "memcmp",
       {{"a", 9, big, false, 500},
        {"a", 4, "old"},
        {"b", 8, "", true},
        {"b", 2, big},
        {"c", 7, "c", false, 900},
        {"d", 6, "d"}}},
      {"keys of other bytes as one key",
       "case_insensitive",
       {{"K", 9, big}, {"k", 5, "old"}, {"k2", 3, "x", false, 40}, {"X", 2, "", true}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<V> many;
    for (int i = 0; i < 40; ++i) {
      for (V v : c.versions) {
        v.key = fmt::format("{:02}{}", i, v.key);
        many.push_back(std::move(v));
      }
    }
    Sources src(comparator_by_name(c.comparator));
    FileMeta written;
    const std::string path = src.write_table(many, 256, 16, &written);
    ASSERT_FALSE(path.empty());
    ASSERT_TRUE(written.reclaimable);
    auto reader = src.open(path);
    ASSERT_TRUE(reader);
    ASSERT_GT(reader->index().size(), 1u);
    auto counted = count_reclaimable(reader, *src.cmp());
    ASSERT_TRUE(counted) << counted.error().display();
    EXPECT_EQ(*counted, *written.reclaimable);
  }
}

// ---------------------------------------------------------------------------------------------
// The keep-or-drop rule.

struct SieveCase {
  const char* name;
  std::vector<V> versions;  // in internal key order
  uint64_t oldest_snapshot;
  bool bottommost;
  int64_t now;
  std::vector<uint64_t> kept;  // sequences of the surviving versions, in order
};

TEST(VersionSieve, Cases) {
  const std::vector<SieveCase> cases = {
      {"one version at or below the snapshot survives",
       {{"k", 9}, {"k", 7}, {"k", 4}},
       8,
       false,
       0,
       {9, 7}},
      {"no snapshot: only the newest", {{"k", 9}, {"k", 7}, {"k", 4}}, 9, false, 0, {9}},
      {"bottommost tombstone below the snapshot goes with what it hides",
       {{"k", 7, "", true}, {"k", 4}},
       8,
       true,
       0,
       {}},
      {"tombstone kept above the bottom level", {{"k", 7, "", true}, {"k", 4}}, 8, false, 0, {7}},
      {"tombstone above the snapshot kept, with the version an old snapshot sees",
       {{"k", 9, "", true}, {"k", 4}},
       8,
       true,
       0,
       {9, 4}},
      {"expired version above the snapshot kept at the bottom, so the older one stays hidden",
       {{"k", 9, "new", false, 100}, {"k", 4, "old"}},
       8,
       true,
       100,
       {9, 4}},
      {"expired version first at or below the snapshot dropped at the bottom, and all older",
       {{"k", 9, "a"}, {"k", 7, "b", false, 100}, {"k", 4, "c"}},
       8,
       true,
       100,
       {9}},
      {"expired version first at or below the snapshot kept above the bottom",
       {{"k", 7, "b", false, 100}, {"k", 4, "c"}},
       8,
       false,
       100,
       {7}},
      {"not yet expired is a live version",
       {{"k", 7, "b", false, 101}, {"k", 4, "c"}},
       8,
       true,
       100,
       {7}},
      {"expired older version is dropped anyway, never resurrected",
       {{"k", 7, "b"}, {"k", 4, "c", false, 1}},
       9,
       true,
       100,
       {7}},
      {"each key is judged on its own",
       {{"a", 5}, {"a", 3}, {"b", 2, "", true}, {"b", 1}, {"c", 12}, {"c", 1}},
       10,
       true,
       0,
       {5, 12, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    VersionSieve sieve(c.oldest_snapshot, c.bottommost, c.now);
    std::vector<uint64_t> kept;
    for (const V& v : c.versions) {
      if (sieve.keep(v.key, v.seq, v.tombstone, v.expire_at)) kept.push_back(v.seq);
    }
    EXPECT_EQ(kept, c.kept);
  }
}

// ---------------------------------------------------------------------------------------------
// The merge into tables.

class MergeTest : public testing::Test {
 protected:
  Sources src_;
  std::atomic<uint64_t> next_file_{100};

  MergeParams params(uint64_t oldest_snapshot, bool bottommost, int64_t now = 0) {
    MergeParams p;
    p.comparator = src_.cmp();
    p.oldest_snapshot = oldest_snapshot;
    p.bottommost = bottommost;
    p.now = now;
    p.target_level = 1;
    p.dir = src_.dir().path();
    p.next_file = [this] { return next_file_++; };
    p.created_ns = 1234;
    return p;
  }

  std::string path_of(const SstMeta& m) const {
    return src_.dir().sub(std::to_string(m.id) + ".klog");
  }

  // Every version of every output, in output order.
  std::vector<V> read_outputs(const std::vector<SstMeta>& metas) {
    std::vector<V> out;
    for (const auto& m : metas) {
      auto vs = src_.read_all(path_of(m));
      out.insert(out.end(), vs.begin(), vs.end());
    }
    return out;
  }

  // What a newest read sees over the given children.
  std::vector<std::pair<std::string, std::string>> newest_view(
      std::vector<std::unique_ptr<ChildIter>> kids, int64_t now) {
    Iterator it(src_.cmp(), std::move(kids), kAll, now);
    std::vector<std::pair<std::string, std::string>> out;
    for (it.seek_to_first(); it.valid(); it.next()) out.emplace_back(it.key(), it.value());
    EXPECT_TRUE(it.status());
    return out;
  }
};

TEST_F(MergeTest, KeepsVersionsUnchangedAcrossInputsAndRecordsTheOutput) {
  std::vector<std::unique_ptr<ChildIter>> in;
  in.push_back(src_.table({{"a", 9, "a9", false, 0, true}, {"b", 8, "", true}}));
  in.push_back(src_.mem({{"a", 3, "a3"}, {"c", 2, "c2", false, 5000}}));
  auto r = merge_inputs(std::move(in), params(5, false));
  ASSERT_TRUE(r) << r.error().display();
  ASSERT_EQ(r->size(), 1u);
  const SstMeta& m = (*r)[0];
  EXPECT_EQ(m.id, 100u);
  EXPECT_EQ(m.level, 1u);
  EXPECT_EQ(m.smallest, "a");
  EXPECT_EQ(m.largest, "c");
  EXPECT_EQ(m.entries, 4u);
  EXPECT_EQ(m.tombstones, 1u);
  EXPECT_EQ(m.max_seq, 9u);
  EXPECT_EQ(m.created_ns, std::optional<uint64_t>(1234));
  EXPECT_FALSE(m.partition);
  EXPECT_EQ(read_outputs(*r), (std::vector<V>{{"a", 9, "a9", false, 0, true},
                                              {"a", 3, "a3"},
                                              {"b", 8, "", true},
                                              {"c", 2, "c2", false, 5000}}));
}

TEST_F(MergeTest, EqualVersionsInTwoInputsAreWrittenOnceFromTheEarlierInput) {
  for (const uint64_t oldest : {uint64_t{0}, kAll}) {
    std::vector<std::unique_ptr<ChildIter>> in;
    in.push_back(src_.table({{"k", 4, "first"}}));
    in.push_back(src_.table({{"k", 4, "second"}}));
    auto r = merge_inputs(std::move(in), params(oldest, false));
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(read_outputs(*r), (std::vector<V>{{"k", 4, "first"}}));
  }
}

TEST_F(MergeTest, ExpiredVersionAboveTheSnapshotDoesNotLetAnOlderOneReappear) {
  // The newest read must keep seeing "k" as gone after a bottommost compaction.
  const std::vector<V> data = {{"k", 9, "new", false, 100}, {"k", 4, "old"}};
  std::vector<std::unique_ptr<ChildIter>> before;
  before.push_back(src_.table(data));
  EXPECT_TRUE(newest_view(std::move(before), 200).empty());

  std::vector<std::unique_ptr<ChildIter>> in;
  in.push_back(src_.table(data));
  auto r = merge_inputs(std::move(in), params(8, true, 200));
  ASSERT_TRUE(r) << r.error().display();
  std::vector<std::unique_ptr<ChildIter>> after;
  for (const auto& m : *r) after.push_back(table_child(src_.open(path_of(m))));
  EXPECT_TRUE(newest_view(std::move(after), 200).empty());
}

TEST_F(MergeTest, DroppingEverythingWritesNoTable) {
  std::vector<std::unique_ptr<ChildIter>> in;
  in.push_back(src_.table({{"a", 3, "", true}, {"a", 2, "x"}}));
  in.push_back(src_.mem({{"b", 1, "y", false, 10}}));
  auto r = merge_inputs(std::move(in), params(5, true, 10));
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_TRUE(r->empty());
  EXPECT_EQ(next_file_.load(), 100u);
}

TEST_F(MergeTest, OutputsAreCutOnlyWhereTheUserKeyChanges) {
  // 20-byte versions (1-byte key, 19-byte value) against a 50-byte limit: the limit is reached
  // by the third version of "a", but all ten versions of "a" stay together.
  std::vector<V> vs;
  for (uint64_t s = 1; s <= 10; ++s) vs.push_back({"a", s, std::string(19, 'a')});
  for (const char* k : {"b", "c", "d", "e"}) vs.push_back({k, 1, std::string(19, 'x')});
  std::vector<std::unique_ptr<ChildIter>> in;
  in.push_back(src_.table(vs));
  auto p = params(0, false);  // every version is above the oldest snapshot: all kept
  p.config.write_buffer_size = 50;
  auto r = merge_inputs(std::move(in), p);
  ASSERT_TRUE(r) << r.error().display();
  std::vector<std::string> spans;
  for (const auto& m : *r) spans.push_back(m.smallest + m.largest);
  // "a" alone (200 bytes), then b..d reaches 60 bytes after "d", then "e".
  EXPECT_EQ(spans, (std::vector<std::string>{"aa", "bd", "ee"}));
  EXPECT_EQ((*r)[0].entries, 10u);
  EXPECT_EQ(read_outputs(*r).size(), 14u);
}

// Keys that each fit a table but together would overflow one output's index block are cut into
// more outputs, where the user key changes, as the output size cuts them; the budget is lowered
// so that the keys need no gigabytes.
TEST_F(MergeTest, OutputsAreCutBeforeTheirIndexWouldOverflow) {
  std::vector<V> vs;
  for (uint64_t s = 1; s <= 3; ++s) vs.push_back({std::string(1000, 'a'), s, "v"});
  for (const char k : {'b', 'c', 'd', 'e'}) vs.push_back({std::string(1000, k), 1, "v"});
  std::vector<std::unique_ptr<ChildIter>> in;
  in.push_back(src_.table(vs));
  auto p = params(0, false);  // every version kept
  p.table_index_budget = 3 * table_index_charge(1000);
  auto r = merge_inputs(std::move(in), p);
  ASSERT_TRUE(r) << r.error().display();
  std::vector<std::pair<char, uint64_t>> outputs;  // first key's byte, entries
  for (const auto& m : *r) outputs.emplace_back(m.smallest[0], m.entries);
  // The three versions of "a" fill one budget; b, c and d the next; e the last.
  EXPECT_EQ(outputs, (std::vector<std::pair<char, uint64_t>>{{'a', 3}, {'b', 3}, {'e', 1}}));
  EXPECT_EQ(read_outputs(*r).size(), 7u);
}

TEST_F(MergeTest, BottommostOutputsAreCutAndLabelledByPartition) {
  auto p = params(kAll, true);
  p.partitions = PartitionResolver::from_rules({{"a", "part-a"}, {"b", "part-b"}});
  std::vector<std::unique_ptr<ChildIter>> in;
  in.push_back(
      src_.table({{"a1", 1, "x"}, {"a2", 2, "x"}, {"b1", 3, "x"}, {"c1", 4, "x"}, {"c2", 5, "x"}}));
  auto r = merge_inputs(std::move(in), p);
  ASSERT_TRUE(r) << r.error().display();
  ASSERT_EQ(r->size(), 3u);
  EXPECT_EQ((*r)[0].partition, std::optional<std::string>("part-a"));
  EXPECT_EQ((*r)[0].smallest + (*r)[0].largest, "a1a2");
  EXPECT_EQ((*r)[1].partition, std::optional<std::string>("part-b"));
  EXPECT_EQ((*r)[1].smallest + (*r)[1].largest, "b1b1");
  EXPECT_FALSE((*r)[2].partition);
  EXPECT_EQ((*r)[2].smallest + (*r)[2].largest, "c1c2");
}

TEST_F(MergeTest, OutputFiltersAreSizedForTheKeysTheyHold) {
  constexpr int kKeys = 20000;
  std::vector<V> vs;
  vs.reserve(kKeys);
  for (int i = 0; i < kKeys; ++i) {
    char k[16];
    std::snprintf(k, sizeof k, "key%06d", i);
    vs.push_back({k, 1, "v"});
  }
  std::vector<std::unique_ptr<ChildIter>> in;
  in.push_back(src_.table(vs));
  auto p = params(kAll, false);
  p.config.filter_fp_rate = 0.01;
  auto r = merge_inputs(std::move(in), p);
  ASSERT_TRUE(r) << r.error().display();
  ASSERT_EQ(r->size(), 1u);
  auto reader = src_.open(path_of((*r)[0]));
  ASSERT_TRUE(reader && reader->filter());
  for (const V& v : vs) ASSERT_TRUE(reader->filter()->may_contain(v.key));
  int false_positives = 0;
  for (int i = 0; i < kKeys; ++i) {
    char k[16];
    std::snprintf(k, sizeof k, "nokey%06d", i);
    false_positives += reader->filter()->may_contain(k) ? 1 : 0;
  }
  // Sized for 4,096 keys the filter would answer yes to well over a third of these.
  EXPECT_LT(false_positives, kKeys * 3 / 100);
}

TEST_F(MergeTest, CodecOfTheTargetLevel) {
  auto p = params(kAll, false);
  p.config.level_codecs = {0, 0, 2};  // level 1 -> codec 0, level 5 -> codec 2
  p.target_level = 5;
  std::vector<V> vs;
  for (int i = 0; i < 200; ++i) vs.push_back({"k" + std::to_string(i), 1, std::string(100, 'z')});
  std::vector<std::unique_ptr<ChildIter>> in;
  in.push_back(src_.table(vs));
  auto r = merge_inputs(std::move(in), p);
  ASSERT_TRUE(r) << r.error().display();
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ((*r)[0].level, 5u);
  // Highly repetitive values shrink under a real codec.
  EXPECT_LT((*r)[0].klog_bytes, 200u * 100u / 2);
  EXPECT_EQ(read_outputs(*r).size(), 200u);
}

TEST_F(MergeTest, ADamagedInputEndsTheMergeWithItsError) {
  std::vector<V> vs;
  for (int i = 0; i < 200; ++i) {
    char k[8];
    std::snprintf(k, sizeof k, "k%04d", i);
    vs.push_back({k, static_cast<uint64_t>(i + 1), "value"});
  }
  const std::string path = src_.write_table(vs, 256);
  auto r0 = src_.open(path);
  const IndexEntry& mid = r0->index()[r0->index().size() / 2];
  std::string bytes = read_file(path);
  bytes[mid.offset + mid.size - 1] ^= 0x40;
  write_file(path, bytes);
  std::vector<std::unique_ptr<ChildIter>> in;
  in.push_back(table_child(src_.open(path)));
  in.push_back(src_.mem({{"zzz", 1000, "after"}}));
  auto p = params(kAll, true);
  p.config.write_buffer_size = 100;  // outputs are finished before the damage is met
  const uint64_t first_output = next_file_;
  auto r = merge_inputs(std::move(in), p);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), TulmError::Kind::Corruption);
  // What it wrote is taken back: nothing refers to it.
  EXPECT_GT(next_file_, first_output + 1);
  for (uint64_t f = first_output; f < next_file_; ++f) {
    EXPECT_FALSE(std::filesystem::exists(src_.dir().sub(fmt::format("{}.klog", f)))) << f;
  }
}

TEST_F(MergeTest, ADamagedValueEndsTheMergeWithItsError) {
  const std::string path = src_.write_table({{"a", 1, std::string(2000, 'v')}}, 4096, 512);
  std::string bytes = read_file(vlog_path_for(path));
  bytes.back() ^= 1;
  write_file(vlog_path_for(path), bytes);
  std::vector<std::unique_ptr<ChildIter>> in;
  in.push_back(table_child(src_.open(path)));
  auto r = merge_inputs(std::move(in), params(kAll, false));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), TulmError::Kind::Corruption);
}

TEST_F(MergeTest, AWriterErrorEndsTheMerge) {
  auto p = params(kAll, false);
  p.dir = src_.dir().sub("missing/dir");
  std::vector<std::unique_ptr<ChildIter>> in;
  in.push_back(src_.mem({{"a", 1, "x"}}));
  EXPECT_FALSE(merge_inputs(std::move(in), p));
}

// Random data: what every reader at or above the oldest snapshot sees is unchanged by the merge,
// and the outputs of one level never share a user key.
TEST_F(MergeTest, SplitKeysCutBetweenDistinctKeysOnly) {
  std::vector<V> many_keys, one_key;
  for (int i = 0; i < 1000; ++i) {
    char k[8];
    std::snprintf(k, sizeof k, "k%04d", i);
    many_keys.push_back({k, 1, std::string(20, 'v')});
    one_key.push_back({"same", static_cast<uint64_t>(i + 1), std::string(20, 'v')});
  }
  struct Case {
    const char* name;
    const std::vector<V>* data;
    size_t parts;
    size_t want_bounds;
  };
  for (const Case& c :
       {Case{"four parts of many keys", &many_keys, 4, 3}, Case{"one part", &many_keys, 1, 0},
        Case{"every version of one key stays together", &one_key, 4, 0}}) {
    SCOPED_TRACE(c.name);
    const auto table = src_.open(src_.write_table(*c.data, 256));
    ASSERT_GT(table->index().size(), 8u);
    const auto bounds = split_keys({table}, *src_.cmp(), c.parts);
    ASSERT_EQ(bounds.size(), c.want_bounds);
    for (size_t i = 0; i < bounds.size(); ++i) {
      // Ascending, and every range holds keys: none below the first bound is empty either.
      EXPECT_LT(i == 0 ? table->first_key() : bounds[i - 1], bounds[i]);
      EXPECT_LE(bounds[i], table->last_key());
    }
  }
}

TEST_F(MergeTest, RandomMergesKeepEveryLiveReadersView) {
  std::mt19937_64 rng(7);
  for (int round = 0; round < 12; ++round) {
    SCOPED_TRACE(round);
    std::vector<std::vector<V>> data(1 + rng() % 4);
    std::set<std::pair<std::string, uint64_t>> used;
    for (auto& child : data) {
      const int n = static_cast<int>(rng() % 120);
      for (int j = 0; j < n; ++j) {
        V v{"k" + std::to_string(rng() % 25), 1 + rng() % 60};
        if (!used.insert({v.key, v.seq}).second) continue;
        v.tombstone = rng() % 5 == 0;
        if (!v.tombstone)
          v.value = std::string(1 + rng() % 30, static_cast<char>('a' + rng() % 26));
        if (rng() % 6 == 0) v.expire_at = static_cast<int64_t>(1 + rng() % 100);
        child.push_back(std::move(v));
      }
    }
    const uint64_t oldest = rng() % 65;
    const bool bottom = rng() % 2;
    const int64_t now = static_cast<int64_t>(rng() % 100);
    std::vector<std::string> paths;
    for (const auto& child : data) paths.push_back(src_.write_table(child, 128));

    auto p = params(oldest, bottom, now);
    p.config.write_buffer_size = 1 + rng() % 300;
    std::vector<std::unique_ptr<ChildIter>> in;
    for (const auto& path : paths) in.push_back(table_child(src_.open(path)));
    auto r = merge_inputs(std::move(in), p);
    ASSERT_TRUE(r) << r.error().display();

    for (size_t i = 1; i < r->size(); ++i) {
      EXPECT_LT((*r)[i - 1].largest, (*r)[i].smallest);
    }
    // The same merge in key ranges on several threads keeps exactly the same versions, in order,
    // in tables that still do not overlap.
    {
      std::vector<std::shared_ptr<const Reader>> readers;
      for (const auto& path : paths) readers.push_back(src_.open(path));
      const auto bounds = split_keys(readers, *src_.cmp(), 1 + rng() % 4);
      auto make = [&] {
        std::vector<std::unique_ptr<ChildIter>> kids;
        for (const auto& rd : readers) kids.push_back(table_child(rd));
        return kids;
      };
      auto split = merge_ranges(make, bounds, p);
      ASSERT_TRUE(split) << split.error().display();
      EXPECT_EQ(read_outputs(*split), read_outputs(*r)) << bounds.size() << " bounds";
      for (size_t i = 1; i < split->size(); ++i) {
        EXPECT_LT((*split)[i - 1].largest, (*split)[i].smallest);
      }
    }
    // Readers come later too: what expired by the compaction's clock stays hidden, and what
    // expires after it goes from view at its own time, as it would have without the compaction.
    for (const uint64_t snap : {oldest, oldest + 3, uint64_t{64}, kAll}) {
      if (snap < oldest) continue;
      for (const int64_t read_at : {now, now + 1, now + 40, int64_t{100}}) {
        std::vector<std::unique_ptr<ChildIter>> before, after;
        for (const auto& path : paths) before.push_back(table_child(src_.open(path)));
        for (const auto& m : *r) after.push_back(table_child(src_.open(path_of(m))));
        Iterator a(src_.cmp(), std::move(before), snap, read_at);
        Iterator b(src_.cmp(), std::move(after), snap, read_at);
        std::vector<std::pair<std::string, std::string>> va, vb;
        for (a.seek_to_first(); a.valid(); a.next()) va.emplace_back(a.key(), a.value());
        for (b.seek_to_first(); b.valid(); b.next()) vb.emplace_back(b.key(), b.value());
        EXPECT_EQ(va, vb) << "snapshot " << snap << " read at " << read_at;
      }
    }
  }
}

}  // namespace
}  // namespace kelvarin::tulmdb::compaction
