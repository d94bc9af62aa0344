#include "tulmdb/column_family/column_family.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "common/temp_dir.h"
#include "tulmdb/cache/file_cache.h"
#include "tulmdb/db/db.h"
#include "tulmdb/db/db_inner.h"
#include "tulmdb/db/testutil/one_family.h"
#include "tulmdb/db/txn.h"
#include "tulmdb/memtable/epoch.h"
#include "tulmdb/sst/table_reader.h"

namespace kelvarin::tulmdb {
namespace {

namespace fs = std::filesystem;

using testutil::wait_flushed;

class CfTest : public testutil::OneFamilyDb {
 protected:
  CfTest() : OneFamilyDb("cf") {}

  // Commits one record with the next sequence number straight through the column family.
  uint64_t apply(std::string_view k, std::string_view v, bool tombstone = false) {
    auto& inner = *db_->inner();
    const uint64_t seq = inner.next_seq.fetch_add(1);
    RecordRef r{k, v, seq, 0, static_cast<uint8_t>(tombstone), 0};
    EXPECT_TRUE(cf_->apply_commit(std::span<RecordRef>(&r, 1)));
    inner.publish_range(seq, seq + 1);
    return seq;
  }

  void flush() {
    cf_->rotate_memtable(true);
    wait_flushed(*db_);
  }

  // Makes `tables` the whole of level `n`, the levels above it as they were.
  void set_level(size_t n, std::vector<SstHandleRef> tables) {
    cf_->edit_levels([&](const std::vector<std::vector<SstHandleRef>>& levels) {
      auto next = levels;
      next.resize(std::max(next.size(), n + 1));
      next[n] = tables;
      return next;
    });
  }
};

TEST_F(CfTest, NewestVisibleVersionAcrossMemtablesAndTables) {
  const uint64_t s1 = apply("k", "table");
  apply("dead", "table");
  flush();
  const uint64_t s2 = apply("k", "active");
  apply("dead", "", true);
  EXPECT_EQ(cf_->get("k", ~0ull).value_or("?"), "active");
  EXPECT_EQ(cf_->get("k", s2 - 1).value_or("?"), "table");
  EXPECT_EQ(cf_->get("k", s1 - 1).error().kind(), TulmError::Kind::NotFound);
  EXPECT_EQ(cf_->get("dead", ~0ull).error().kind(), TulmError::Kind::NotFound);
  // The probe sees the tombstone's sequence, not 0.
  EXPECT_EQ(cf_->peek_seq("dead").value_or(0), s2 + 1);
  EXPECT_EQ(cf_->peek_seq("never").value_or(99), 0u);
}

// A point read may pass over a source once it holds a version that source cannot beat, but the
// sources' places say nothing about their sequences: a commit numbered before a rotation can reach
// the memtable after it, and compaction moves old versions down beside newer neighbours. Each case
// places versions of "k" (and neighbours that raise a source's highest sequence) in the active
// memtable, two level-0 tables, level 1 and level 2, with any sequences, and reads at several
// sequences: the answer is always the highest visible sequence, wherever it sits.
TEST_F(CfTest, PointReadsTakeTheHighestVisibleSequenceWhateverSourceHoldsIt) {
  enum Place { kActive, kL0New, kL0Old, kL1, kL2 };
  struct Version {
    Place place;
    std::string key;
    uint64_t seq;
    std::string value;  // empty: a tombstone
  };
  struct Read {
    uint64_t at;
    std::optional<std::string> want;  // none: not found
  };
  struct Case {
    std::string name;
    std::vector<Version> versions;
    std::vector<Read> reads;
    uint64_t newest;  // peek_seq of "k"
  };
  const std::vector<Case> cases = {
      {"a deeper level holds the newer version",
       {{kActive, "k", 5, "mem"}, {kL1, "k", 9, "l1"}},
       {{100, "l1"}, {8, "mem"}, {4, std::nullopt}},
       9},
      {"a deeper tombstone hides the memtable's older version",
       {{kActive, "k", 5, "mem"}, {kL0Old, "k", 9, ""}},
       {{100, std::nullopt}, {8, "mem"}},
       9},
      {"the newest source settles the read; older snapshots reach down",
       {{kActive, "k", 20, "mem"}, {kL0New, "k", 9, "l0"}, {kL2, "k", 3, "l2"}},
       {{100, "mem"}, {19, "l0"}, {8, "l2"}, {2, std::nullopt}},
       20},
      {"level-0 tables out of sequence order",
       {{kL0New, "k", 4, "new table"}, {kL0Old, "k", 7, "old table"}},
       {{100, "old table"}, {6, "new table"}},
       7},
      {"a level whose neighbour keys are newer than the key found above it",
       {{kL1, "k", 2, "l1"}, {kL1, "m", 50, "x"}, {kL2, "k", 6, "l2"}},
       {{100, "l2"}, {5, "l1"}},
       6},
      {"a source with only invisible versions settles nothing",
       {{kActive, "k", 30, "mem"}, {kL0New, "k", 10, "l0"}, {kL1, "k", 12, "l1"}},
       {{20, "l1"}, {11, "l0"}, {31, "mem"}},
       30},
      {"a memtable tombstone between an older table version and a newer deeper one",
       {{kActive, "k", 8, ""}, {kL0Old, "k", 6, "l0"}, {kL2, "k", 11, "l2"}},
       {{100, "l2"}, {10, std::nullopt}, {7, "l0"}},
       11},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cf_.reset();
    db_.reset();
    std::filesystem::remove_all(dir_.path());
    SetUp();
    auto& inner = *db_->inner();
    inner.next_seq.store(1000);
    auto at = [&](Place p) {
      std::vector<RecordRef> recs;
      for (const auto& v : c.versions) {
        if (v.place == p) {
          recs.push_back(
              RecordRef{v.key, v.value, v.seq, 0, static_cast<uint8_t>(v.value.empty()), 0});
        }
      }
      return recs;
    };
    auto to_level = [&](Place p, size_t level) {
      auto recs = at(p);
      if (recs.empty()) return;
      std::vector<Entry> entries;
      for (const auto& r : recs) {
        entries.push_back(
            Entry{std::string(r.key), std::string(r.value), r.seq, 0, r.tombstone != 0, false});
      }
      std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
        return a.key != b.key ? a.key < b.key : a.seq > b.seq;
      });
      auto table = cf_->build_l0(entries, inner.next_file.fetch_add(1));
      ASSERT_TRUE(table && *table);
      cf_->edit_levels([&](const std::vector<std::vector<SstHandleRef>>& levels) {
        auto next = levels;
        if (next.size() <= level) next.resize(level + 1);
        next[level].push_back(*table);
        return next;
      });
    };
    auto to_memtable = [&](Place p) {
      auto recs = at(p);
      if (!recs.empty()) {
        ASSERT_TRUE(cf_->apply_commit(recs));
      }
    };
    to_level(kL2, 2);
    to_level(kL1, 1);
    to_memtable(kL0Old);
    flush();
    to_memtable(kL0New);
    flush();
    to_memtable(kActive);
    for (const auto& r : c.reads) {
      auto got = cf_->get("k", r.at);
      if (r.want) {
        EXPECT_EQ(got.value_or("<not found>"), *r.want) << "read at " << r.at;
      } else {
        EXPECT_FALSE(got.has_value()) << "read at " << r.at << " got " << got.value_or("");
      }
    }
    EXPECT_EQ(cf_->peek_seq("k").value_or(0), c.newest);
  }
}

// Iterators over a level of several tables share one list of its readers once every table is
// open. Every iterator, with or without bounds, forward or backward, must show the same merged
// view (versions above the level included); and one built before the level is replaced keeps
// reading the tables it started with.
TEST_F(CfTest, IteratorsSharingALevelsReadersSeeTheSameView) {
  auto& inner = *db_->inner();
  std::map<std::string, std::string> want;
  std::vector<SstHandleRef> level;
  for (int t = 0; t < 3; ++t) {
    std::vector<Entry> entries;
    for (int i = 0; i < 20; ++i) {
      const std::string k = fmt::format("k{:03}", t * 100 + i * 3);
      entries.push_back(Entry{k, fmt::format("t{}", t), 5, 0, i % 7 == 6, false});
      if (i % 7 != 6) want[k] = fmt::format("t{}", t);
    }
    auto table = cf_->build_l0(entries, inner.next_file.fetch_add(1));
    ASSERT_TRUE(table && *table);
    level.push_back(*table);
  }
  set_level(1, level);
  // Newer versions above the level: an overwrite and a delete.
  inner.next_seq.store(100);
  apply("k103", "mem");
  apply("k203", "", true);
  want["k103"] = "mem";
  want.erase("k203");
  const uint64_t at = inner.next_seq.load();

  auto scan = [&](Bound lower, Bound upper, bool backward) {
    auto it = cf_->new_iterator(at, nullptr, lower, upper);
    std::vector<std::pair<std::string, std::string>> got;
    if (backward) {
      for (it.seek_to_last(); it.valid(); it.prev()) got.emplace_back(it.key(), it.value());
      std::reverse(got.begin(), got.end());
    } else {
      for (it.seek_to_first(); it.valid(); it.next()) got.emplace_back(it.key(), it.value());
    }
    EXPECT_TRUE(it.status().has_value());
    return got;
  };
  auto expected = [&](const std::string& lo, const std::string& hi) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& [k, v] : want) {
      if (k >= lo && k < hi) out.emplace_back(k, v);
    }
    return out;
  };
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round == 0 ? "first scans" : "repeated scans");
    for (bool backward : {false, true}) {
      EXPECT_EQ(scan(Bound::unbounded(), Bound::unbounded(), backward), expected("", "~"));
      EXPECT_EQ(scan(Bound::included("k050"), Bound::excluded("k209"), backward),
                expected("k050", "k209"));
    }
  }
  // Replaced under an open iterator: it goes on over the tables it started with.
  auto it = cf_->new_iterator(at, nullptr, Bound::unbounded(), Bound::unbounded());
  it.seek("k100");
  ASSERT_TRUE(it.valid());
  cf_->edit_levels([&](const std::vector<std::vector<SstHandleRef>>& levels) {
    auto next = levels;
    next[1].clear();
    return next;
  });
  for (const auto& h : level) h->close();
  std::vector<std::string> keys;
  for (; it.valid(); it.next()) keys.emplace_back(it.key());
  EXPECT_TRUE(it.status().has_value());
  std::vector<std::string> rest;
  for (const auto& [k, v] : expected("k100", "~")) rest.push_back(k);
  EXPECT_EQ(keys, rest);
}

// A batch read over a level of many tables looks into all of them at once. Every key must still
// answer as its own get does: from its own table of the level, through a table whose file is gone
// and one whose data block is damaged (each failing only its own keys), past a level-0 table and
// the memtable that settle some keys, down to the level below for keys the level does not hold.
TEST_F(CfTest, BatchReadsOverALevelOfManyTablesAnswerAsTheirGets) {
  auto& inner = *db_->inner();
  auto key = [](int i) { return fmt::format("k{:04}", i); };
  auto value = [](std::string_view from, int i) {
    return fmt::format("{}-{}-{}", from, i,
                       std::string(40 + i % 90, static_cast<char>('a' + i % 26)));
  };
  // The level below: every fourth key, older than everything above.
  std::vector<Entry> bottom;
  for (int i = 0; i < 1200; i += 4)
    bottom.push_back(Entry{key(i), value("l2", i), 3, 0, false, false});
  auto l2 = cf_->build_l0(bottom, inner.next_file.fetch_add(1));
  ASSERT_TRUE(l2 && *l2);
  // The level: twelve tables of a hundred keys' range each, most keys live, some deleted.
  constexpr int kTables = 12;
  std::vector<SstHandleRef> level;
  for (int t = 0; t < kTables; ++t) {
    std::vector<Entry> entries;
    for (int i = t * 100; i < t * 100 + 100; ++i) {
      if (i % 3 == 1) continue;  // left to the level below
      entries.push_back(Entry{key(i), i % 7 == 0 ? "" : value("l1", i),
                              10 + static_cast<uint64_t>(t), 0, i % 7 == 0, false});
    }
    auto table = cf_->build_l0(entries, inner.next_file.fetch_add(1));
    ASSERT_TRUE(table && *table);
    level.push_back(*table);
  }
  // Table 4 replaced by a copy with a damaged data block, read from its file (its blocks are in
  // no cache under the copy's number); table 8 by one whose file is gone.
  {
    SstMeta damaged = level[4]->meta();
    damaged.id = inner.next_file.fetch_add(1);
    const std::string from = cf_->klog_path_for(level[4]->meta());
    const std::string to = cf_->klog_path_for(damaged);
    fs::copy_file(from, to);
    std::fstream f(to, std::ios::binary | std::ios::in | std::ios::out);
    f.seekp(static_cast<std::streamoff>(fs::file_size(to) / 3));
    f.write("\xde\xad\xbe\xef", 4);
    f.close();
    level[4] = cf_->handle_for(damaged);
    SstMeta gone = level[8]->meta();
    gone.id = inner.next_file.fetch_add(1);
    level[8] = cf_->handle_for(gone);
  }
  cf_->edit_levels([&](const std::vector<std::vector<SstHandleRef>>& levels) {
    auto next = levels;
    next.resize(std::max<size_t>(next.size(), 3));
    next[1] = level;
    next[2] = {*l2};
    return next;
  });
  // Newer versions above the level: a level-0 table and the memtable, over keys of damaged and
  // whole tables alike.
  inner.next_seq.store(100);
  for (int i = 390; i < 420; i += 2) apply(key(i), value("l0", i), i % 6 == 0);
  flush();
  for (int i = 800; i < 830; i += 3) apply(key(i), value("mem", i));
  const uint64_t newest = inner.next_seq.load();

  // Every key and some past the last, shuffled with repeats.
  std::vector<std::string> keys;
  for (int i = 0; i < 1250; ++i) keys.push_back(key(i));
  for (int i = 0; i < 1250; i += 9) keys.push_back(key(i));
  std::shuffle(keys.begin(), keys.end(), std::mt19937(11));
  const std::vector<std::string_view> views(keys.begin(), keys.end());
  const std::vector<std::string_view> some(views.begin() + 200, views.begin() + 260);
  for (const uint64_t at : {newest, uint64_t{105}, uint64_t{12}, uint64_t{5}}) {
    SCOPED_TRACE(fmt::format("read at {}", at));
    bool damaged = false, missing = false, served = false;
    for (const auto* batch : {&views, &some}) {
      std::vector<Result<std::string>> many;
      cf_->get_many(*batch, at, many);
      ASSERT_EQ(many.size(), batch->size());
      for (size_t i = 0; i < batch->size(); ++i) {
        const std::string_view k = (*batch)[i];
        const auto one = cf_->get(k, at);
        ASSERT_EQ(bool(one), bool(many[i])) << k;
        if (one) {
          EXPECT_EQ(*one, *many[i]) << k;
          served = true;
          continue;
        }
        EXPECT_EQ(one.error().kind(), many[i].error().kind()) << k;
        EXPECT_EQ(one.error().display(), many[i].error().display()) << k;
        damaged = damaged || one.error().kind() == TulmError::Kind::Corruption;
        missing = missing || one.error().is_io_not_found();
      }
    }
    // The fixture does what it is for: the broken tables are looked into at every snapshot.
    EXPECT_TRUE(served);
    EXPECT_TRUE(damaged);
    EXPECT_TRUE(missing);
  }
}

// Batches whose keys all share a long prefix and first differ at one byte after it, below and
// above, some with the next byte the other way round, over a level of one table per key: a batch
// meets a level's tables in its keys' order, found from the bytes past the prefix they share, so
// it must be their own order wherever that prefix ends and whichever key comes first.
TEST_F(CfTest, BatchesOfKeysSharingAPrefixOfAnyLengthFindEachKeysTable) {
  auto& inner = *db_->inner();
  const std::string base = "row:" + std::string(17, 'm');
  // batches[at - 4]: base, and keys that first differ from it at byte `at`.
  std::vector<std::vector<std::string>> batches;
  std::set<std::string> all;
  for (size_t at = 4; at < base.size(); ++at) {
    std::vector<std::string> batch = {base};
    for (const char c : {'a', 'z'}) {
      batch.push_back(base);
      batch.back()[at] = c;
      if (at + 1 < base.size()) {
        batch.push_back(batch.back());
        batch.back()[at + 1] = c == 'a' ? 'z' : 'a';
      }
    }
    all.insert(batch.begin(), batch.end());
    batches.push_back(std::move(batch));
  }
  std::vector<SstHandleRef> level;
  for (const std::string& k : all) {
    auto table =
        cf_->build_l0({Entry{k, "v" + k, 5, 0, false, false}}, inner.next_file.fetch_add(1));
    ASSERT_TRUE(table && *table);
    level.push_back(*table);
  }
  set_level(1, level);
  for (auto& keys : batches) {
    for (unsigned seed = 0; seed < 4; ++seed) {
      std::shuffle(keys.begin(), keys.end(), std::mt19937(seed));
      const std::vector<std::string_view> views(keys.begin(), keys.end());
      std::vector<Result<std::string>> many;
      cf_->get_many(views, 10, many);
      ASSERT_EQ(many.size(), keys.size());
      for (size_t i = 0; i < keys.size(); ++i) {
        ASSERT_TRUE(many[i]) << testing::PrintToString(keys[i]) << " seed " << seed;
        EXPECT_EQ(*many[i], "v" + keys[i]) << testing::PrintToString(keys[i]);
      }
    }
  }
}

// Keys of a few kinds, each a tag byte and then a 16-byte id whose first eight bytes are alike and
// whose last ones count up, as ids handed out in order are: the samples of the table's index tie
// on their first words a kind at a time. Every read, single or batched, must find what a plain
// search of the index finds: keys held, keys between and past them, ids below and above a kind's
// and kinds no key has.
TEST_F(CfTest, ReadsOfKeysOfAFewKindsWithAlikeIds) {
  auto& inner = *db_->inner();
  auto id = [](char kind, uint64_t hi, uint64_t lo) {
    std::string k(1, kind);
    for (int b = 7; b >= 0; --b) k.push_back(static_cast<char>(hi >> (8 * b)));
    for (int b = 7; b >= 0; --b) k.push_back(static_cast<char>(lo >> (8 * b)));
    return k;
  };
  constexpr uint64_t kAlike = 0x0200000000000000ull;
  // Ids a step of 37 apart, and consecutive ones, whose neighbouring index entries then tie on
  // their first two words too.
  for (const uint64_t step : {uint64_t{37}, uint64_t{1}}) {
    SCOPED_TRACE(fmt::format("ids {} apart", step));
    std::map<std::string, std::string> held;
    for (char kind : {'b', 'd', 'f', 'h'}) {
      for (uint64_t i = 0; i < 8000; ++i) {
        held[id(kind, kAlike, i * step + 5)] = fmt::format("{}{}", kind, i) + std::string(200, 'v');
      }
    }
    held[id('e', kAlike, 7)] = "lone";
    std::vector<Entry> entries;
    for (const auto& [k, v] : held) entries.push_back(Entry{k, v, 3, 0, false, false});
    auto table = cf_->build_l0(entries, inner.next_file.fetch_add(1));
    ASSERT_TRUE(table && *table);
    set_level(1, {*table});
    auto opened = (*table)->reader();
    ASSERT_TRUE(opened);
    const Reader& reader = **opened;

    std::vector<std::string> targets = {"", "a", "\xff"};
    for (const auto& [k, v] : held) {
      targets.push_back(k);
      targets.push_back(k + std::string(1, '\0'));
      targets.push_back(k.substr(0, k.size() - 1));
    }
    for (char kind : {'a', 'b', 'c', 'e', 'h', 'z'}) {
      for (uint64_t hi : {kAlike - 1, kAlike, kAlike + 1}) {
        for (uint64_t lo : {uint64_t{0}, uint64_t{6}, uint64_t{8}, uint64_t{1} << 40}) {
          targets.push_back(id(kind, hi, lo));
        }
        targets.push_back(id(kind, hi, ~uint64_t{0}));
      }
    }
    const auto& index = reader.index();
    for (const std::string& t : targets) {
      const auto plain = std::partition_point(index.begin(), index.end(), [&](const auto& e) {
        return reader.before(e.key, e.seq, t, ~uint64_t{0});
      });
      ASSERT_EQ(reader.find_block(t, ~uint64_t{0}), static_cast<size_t>(plain - index.begin()))
          << testing::PrintToString(t);
    }
    std::shuffle(targets.begin(), targets.end(), std::mt19937(5));
    const std::vector<std::string_view> views(targets.begin(), targets.end());
    std::vector<Result<std::string>> many;
    cf_->get_many(views, ~uint64_t{0}, many);
    ASSERT_EQ(many.size(), views.size());
    for (size_t i = 0; i < views.size(); ++i) {
      const auto it = held.find(targets[i]);
      const auto one = cf_->get(views[i], ~uint64_t{0});
      if (it == held.end()) {
        EXPECT_EQ(one.error().kind(), TulmError::Kind::NotFound)
            << testing::PrintToString(targets[i]);
        EXPECT_EQ(many[i].error().kind(), TulmError::Kind::NotFound);
      } else {
        EXPECT_EQ(one.value_or("?"), it->second);
        EXPECT_EQ(many[i].value_or("?"), it->second);
      }
    }
  }
}

TEST_F(CfTest, RotationAtTheWriteBufferSizeAndFlushIntoLevelZero) {
  ASSERT_EQ(cf_->wal_number(), 0u);
  apply("k1", "v");
  const auto before = cf_->wal_paths();
  flush();
  EXPECT_EQ(cf_->wal_number(), 1u);
  EXPECT_EQ(cf_->wal_paths().size(), 1u);
  EXPECT_EQ(cf_->l0_len(), 1u);
  EXPECT_EQ(cf_->immutable_count(), 0u);
  // The flushed memtable's log is gone.
  for (const auto& p : before) EXPECT_FALSE(fs::exists(p)) << p;
  // A forced rotation of an empty memtable does nothing.
  cf_->rotate_memtable(true);
  EXPECT_EQ(cf_->wal_number(), 1u);
  // Two flushes: newest table first in level 0.
  apply("k2", "v");
  flush();
  auto ssts = cf_->snapshot_ssts();
  ASSERT_EQ(ssts.size(), 2u);
  EXPECT_GT(ssts[0].id, ssts[1].id);
  EXPECT_EQ(db_->stats().total_sstables, 2u);
}

TEST_F(CfTest, ACommitReachingTheBufferSizeRotates) {
  common::TempDir dir("cf2");
  Options o(dir.path());
  auto db = DB::open(o);
  ColumnFamilyConfig cfg;
  cfg.write_buffer_size = Memtable::kEntryOverhead + 2;  // exactly one key byte and one value byte
  auto cfs = db->create_column_families({{"a", cfg}});
  ASSERT_TRUE(cfs);
  auto t = db->begin();
  ASSERT_TRUE(t.put((*cfs)[0], "k", "v"));
  ASSERT_TRUE(t.commit());
  EXPECT_EQ((*cfs)[0]->wal_number(), 1u);
}

// Point reads find the memtables and tables through a published copy of the state that replaced
// copies keep alive until the readers of the moment are done. Once they are, nothing may keep a
// flushed memtable or a table closed by a compaction alive: memory and the space of deleted files
// would never come back.
TEST_F(CfTest, ReplacedSourcesAreReleasedOnceNoReadCanSeeThem) {
  apply("k", "v1");
  std::weak_ptr<Memtable> flushed = cf_->active_memtable();
  flush();
  ASSERT_EQ(cf_->get("k", ~0ull).value_or("?"), "v1");  // opens and pins the table's reader
  std::vector<SstHandleRef> l0;
  cf_->with_levels([&](const auto& levels) { l0 = levels.at(0); });
  ASSERT_EQ(l0.size(), 1u);
  std::weak_ptr<const Reader> reader = l0[0]->pinned();
  ASSERT_FALSE(reader.expired());
  // What a compaction does with its inputs once its outputs are in: the table leaves the levels
  // and its handle is closed.
  cf_->replace_levels({{}});
  l0[0]->close();
  l0.clear();
  EXPECT_EQ(cf_->get("k", ~0ull).error().kind(), TulmError::Kind::NotFound);
  for (int i = 0; i < 8 && (!flushed.expired() || !reader.expired()); ++i) epoch::collect();
  EXPECT_TRUE(flushed.expired()) << "the flushed memtable is still held";
  EXPECT_TRUE(reader.expired()) << "the closed table's reader is still held";
}

TEST_F(CfTest, AReadKeepsItsTableAfterTheFileIsGone) {
  apply("k", "v");
  flush();
  ASSERT_EQ(cf_->get("k", ~0ull).value_or("?"), "v");
  // A compaction that has replaced this table deletes its files; a read that took the table's
  // handle before must not fail for it.
  for (const auto& meta : cf_->snapshot_ssts()) {
    db_->inner()->remove_sst_file(cf_->klog_path_for(meta));
    (void)db_->inner()->ctx->table_cache->close(meta.id);
  }
  EXPECT_EQ(cf_->get("k", ~0ull).value_or("?"), "v");
  auto it = cf_->new_iterator(~0ull, nullptr, {}, {});
  it.seek_to_first();
  ASSERT_TRUE(it.valid());
  EXPECT_EQ(it.value(), "v");
}

// A stand-in compaction replaces the only table again and again, with a handle that has never been
// opened, and deletes the old file; point reads racing with it never fail.
TEST_F(CfTest, PointReadsSurviveTablesReplacedUnderThem) {
  const uint64_t seq = apply("k", "v");
  auto& inner = *db_->inner();
  const auto& storage = inner.ctx->tiers->default_storage();
  // The replacement tables, made up front (as links to one written table) so that the swaps
  // below follow each other quickly.
  const uint64_t first = inner.next_file.fetch_add(1);
  ASSERT_TRUE(cf_->write_l0({Entry{"k", "v", seq, 0, false, false}}, first));
  std::vector<SstMeta> tables{cf_->snapshot_ssts().front()};
  (void)inner.ctx->table_cache->close(first);
  storage->release(cf_->klog_path_for(tables[0]));
  for (int i = 0; i < 3000; ++i) {
    SstMeta m = tables[0];
    m.id = inner.next_file.fetch_add(1);
    fs::create_hard_link(cf_->klog_path_for(tables[0]), cf_->klog_path_for(m));
    tables.push_back(std::move(m));
  }
  cf_->replace_levels({{cf_->handle_for(tables[0])}});
  std::atomic<bool> stop{false};
  std::atomic<int> failures{0};
  std::thread reader([&] {
    while (!stop.load()) {
      if (cf_->get("k", ~0ull).value_or("?") != "v") ++failures;
      auto it = cf_->new_iterator(~0ull, nullptr, {}, {});
      it.seek_to_first();
      if (!it.valid() || it.value() != "v") ++failures;
    }
  });
  for (size_t i = 1; i < tables.size(); ++i) {
    cf_->replace_levels({{cf_->handle_for(tables[i])}});
    (void)inner.ctx->table_cache->close(tables[i - 1].id);
    storage->release(cf_->klog_path_for(tables[i - 1]));
    inner.remove_sst_file(cf_->klog_path_for(tables[i - 1]));
    std::this_thread::yield();
  }
  stop = true;
  reader.join();
  EXPECT_EQ(failures.load(), 0);
}

TEST_F(CfTest, PoisonedColumnFamilyRefusesCommits) {
  db_->inner()->poison->set("boom");
  RecordRef r{"k", "v", 1, 0, 0, 0};
  auto s = cf_->apply_commit(std::span<RecordRef>(&r, 1));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().display(), "poisoned (fail-stop after durability failure): boom");
  EXPECT_EQ(cf_->active_memtable()->entries(), 0u);
}

SstHandleRef table(const ColumnFamily& cf, uint64_t id, uint32_t level, std::string lo,
                   std::string hi, uint64_t size = 40, std::optional<std::string> partition = {},
                   std::optional<std::string> tier = {}, std::optional<uint64_t> created = 1) {
  SstMeta m;
  m.id = id;
  m.level = level;
  m.smallest = std::move(lo);
  m.largest = std::move(hi);
  m.klog_bytes = size;
  m.partition = std::move(partition);
  m.tier = std::move(tier);
  m.created_ns = created;
  return cf.handle_for(m);
}

std::vector<uint64_t> ids(const std::vector<SstHandleRef>& ts) {
  std::vector<uint64_t> out;
  for (const auto& t : ts) out.push_back(t->meta().id);
  return out;
}

// Victims go oldest first, by level 0's order (newest first) rather than by file number: with
// several flush threads a newer memtable's flush can take its number first.
TEST_F(CfTest, FifoVictims) {
  struct Case {
    uint64_t size_limit;
    bool middle_is_old;
    std::vector<uint64_t> victims;
    std::vector<uint64_t> level0 = {3, 2, 1};  // file numbers, newest first
  };
  for (const auto& c : std::vector<Case>{{100, false, {1}},
                                         {100, true, {2, 1}},
                                         {0, false, {}},
                                         {0, true, {2}},
                                         {40, false, {1, 2}},
                                         {100, false, {2}, {1, 3, 2}},
                                         {40, false, {2, 3}, {1, 3, 2}},
                                         {0, true, {2}, {1, 3, 2}}}) {
    std::vector<SstHandleRef> level0;
    for (uint64_t id : c.level0) level0.push_back(table(*cf_, id, 0, "a", "z"));
    cf_->replace_levels({level0});
    for (uint64_t id : {1, 2, 3}) {
      const std::string p = cf_->dir() + "/" + std::to_string(id) + ".klog";
      std::ofstream(p) << "x";
      if (id == 2 && c.middle_is_old) {
        fs::last_write_time(p, fs::file_time_type::clock::now() - std::chrono::hours(2));
      }
    }
    auto v = cf_->take_fifo_victims(c.size_limit, Duration::from_secs(3600));
    EXPECT_EQ(ids(v), c.victims);
    EXPECT_EQ(cf_->l0_len(), 3 - c.victims.size());
  }
}

TEST_F(CfTest, BottomPartitions) {
  cf_->replace_levels(
      {{},
       {table(*cf_, 1, 1, "a", "b", 40, "p1", std::nullopt, 5),
        table(*cf_, 2, 1, "c", "d", 40, "p1", std::nullopt, 9),
        table(*cf_, 3, 1, "e", "f", 40, "p2", "cold", 1),
        table(*cf_, 4, 1, "g", "h", 40, "p2", "warm", 1),
        table(*cf_, 5, 1, "i", "j", 40, "p3", "cold", std::nullopt), table(*cf_, 6, 1, "k", "l")}});
  auto parts = cf_->bottom_parts();
  std::sort(parts.begin(), parts.end(), [](auto& a, auto& b) { return a.name < b.name; });
  ASSERT_EQ(parts.size(), 2u);  // p2 spans two tiers
  EXPECT_EQ(parts[0].name, "p1");
  EXPECT_EQ(parts[0].first_key, "a");
  EXPECT_EQ(parts[0].tier, std::nullopt);
  EXPECT_EQ(parts[0].newest, 9u);
  EXPECT_EQ(parts[1].name, "p3");
  EXPECT_EQ(parts[1].tier, "cold");
  EXPECT_EQ(parts[1].newest, std::nullopt);
  EXPECT_EQ(ids(cf_->bottom_partition_handles("p1")), (std::vector<uint64_t>{1, 2}));
  cf_->swap_bottom_tables(
      {table(*cf_, 9, 1, "0", "0"), table(*cf_, 2, 1, "c", "d", 40, "p1", "cold")});
  EXPECT_EQ(ids(cf_->bottom_partition_handles("p1")), (std::vector<uint64_t>{1, 2}));
  std::vector<uint64_t> order;
  cf_->with_levels([&](const auto& levels) { order = ids(levels.back()); });
  EXPECT_EQ(order, (std::vector<uint64_t>{9, 1, 2, 3, 4, 5, 6}));
}

TEST(ColumnFamilyId, EngineFnvOfTheName) {
  EXPECT_EQ(column_family_id(""), 0x14650fb0739d0383ull);
  uint64_t h = 0x14650fb0739d0383ull;
  for (unsigned char c : std::string("graph")) h = (h ^ c) * 0x100000001b3ull;
  EXPECT_EQ(column_family_id("graph"), h);
}

// What the column families of a database in `dir` share, without its workers: no flush job is
// ever taken.
std::shared_ptr<CfCtx> load_ctx(const std::string& dir) {
  auto ctx = std::make_shared<CfCtx>();
  auto tiers = TierRegistry::make(
      dir, std::make_shared<LocalStorage>(std::make_shared<FileCache>(16), false), {});
  EXPECT_TRUE(tiers);
  ctx->tiers = std::make_shared<TierRegistry>(std::move(*tiers));
  ctx->table_cache = std::make_shared<TableCache>(4, open_table);
  ctx->shutdown = std::make_shared<std::atomic<bool>>(false);
  ctx->pending_flushes = std::make_shared<std::atomic<uint64_t>>(0);
  ctx->poison = std::make_shared<Poison>();
  ctx->wal_sync_count = std::make_shared<std::atomic<uint64_t>>(0);
  return ctx;
}

TEST(ColumnFamilyLoad, LevelsFromTheRecordsAndLogsInNumericOrder) {
  common::TempDir dir("cfload");
  auto ctx = load_ctx(dir.path());
  const std::string cfdir = dir.path() + "/cf-a";
  fs::create_directories(cfdir);
  for (uint64_t n : {2, 10}) {
    auto wal = Wal::open(cfdir + "/wal-" + std::to_string(n) + ".log", SyncMode::Full, {});
    RecordRef r{"k", n == 2 ? "two" : "ten", n, 0, 0, 0};
    ASSERT_TRUE((*wal)->append_batch(std::span<const RecordRef>(&r, 1)));
  }
  SstMeta l0, l3;
  l0.id = 1;
  l0.smallest = l0.largest = "a";
  l3.id = 2;
  l3.level = 3;
  l3.smallest = l3.largest = "b";
  auto loaded =
      ColumnFamily::load(ctx, "a", cfdir, {}, std::make_shared<Bytewise>(), {l0, l3}, true);
  ASSERT_TRUE(loaded) << loaded.error().display();
  EXPECT_EQ(loaded->max_replayed_seq, 10u);
  EXPECT_EQ(loaded->cf->level_summary().size(), 4u);
  EXPECT_EQ(loaded->cf->wal_number(), 11u);
  EXPECT_EQ(loaded->cf->wal_paths(),
            (std::vector<std::string>{cfdir + "/wal-2.log", cfdir + "/wal-10.log",
                                      cfdir + "/wal-11.log"}));
  EXPECT_EQ(loaded->cf->get("k", ~0ull).value_or("?"), "ten");
  // Paths of tables on tiers.
  SstMeta t;
  t.id = 42;
  EXPECT_EQ(loaded->cf->klog_path_for(t), cfdir + "/42.klog");
  t.tier = "unknown";
  EXPECT_EQ(loaded->cf->klog_path_for(t), dir.path() + "/cf-a/42.klog");
  loaded->cf->close_resources();
}

// Commits whose keys together would overflow a table's index started the next memtable; the
// replay of their logs splits where they did, in commit order whatever order the logs come in,
// or the one memtable they would meet in could never be flushed. The budget is lowered so that
// the keys need no gigabytes.
TEST(ColumnFamilyLoad, TheReplayStartsTheNextMemtableWhereTheCommitsDid) {
  common::TempDir dir("cfload");
  auto ctx = load_ctx(dir.path());
  ctx->table_index_budget = 3 * table_index_charge(3000);  // three of the keys, not four
  const std::string cfdir = dir.path() + "/cf-a";
  fs::create_directories(cfdir);
  const std::string a(3000, 'a'), b(3000, 'b'), c(3000, 'c'), d(3000, 'd');
  // One commit per frame; the older commits lie in the newer log, as stripes replay.
  const std::vector<std::pair<uint64_t, std::vector<RecordRef>>> logs = {
      {1, {{c, "vc", 3, 0, 0, 0}, {d, "vd", 4, 0, 0, 0}}},
      {2, {{a, "va", 1, 0, 0, 0}}},
      {3, {{b, "vb", 2, 0, 0, 0}}},
  };
  for (const auto& [n, recs] : logs) {
    auto wal = Wal::open(cfdir + "/wal-" + std::to_string(n) + ".log", SyncMode::Full, {});
    ASSERT_TRUE(wal);
    ASSERT_TRUE((*wal)->append_batch(recs));
  }
  auto loaded = ColumnFamily::load(ctx, "a", cfdir, {}, std::make_shared<Bytewise>(), {}, true);
  ASSERT_TRUE(loaded) << loaded.error().display();
  auto& cf = *loaded->cf;
  EXPECT_EQ(cf.active_memtable()->entries(), 2u) << "the commit of c and d starts a memtable";
  EXPECT_EQ(cf.active_memtable()->table_index_charged(), 2 * table_index_charge(3000));
  auto waiting = cf.unwritten_immutables();
  ASSERT_EQ(waiting.size(), 1u);
  EXPECT_EQ(waiting[0]->memtable->entries(), 2u);
  EXPECT_TRUE(waiting[0]->wal_paths.empty()) << "the logs go with the last memtable";
  for (const std::string* k : {&a, &b, &c, &d}) {
    EXPECT_EQ(cf.get(*k, ~0ull).value_or("?"), "v" + k->substr(0, 1));
  }
  // Its flush writes the two oldest commits.
  ASSERT_TRUE(cf.flush_imm(waiting[0], 100));
  ASSERT_EQ(cf.l0_len(), 1u);
  const auto tables = cf.snapshot_ssts();
  ASSERT_EQ(tables.size(), 1u);
  EXPECT_EQ(tables[0].entries, 2u);
  EXPECT_EQ(tables[0].smallest, a);
  EXPECT_EQ(tables[0].largest, b);
  cf.close_resources();
}

// A read-only family has no log, so its commits are refused; the memtables its replay split off
// are never flushed there, and a commit must be refused at once rather than wait for room behind
// them, which would never come.
TEST(ColumnFamilyLoad, ReadOnlyCommitsAreRefusedNotStalledBehindTheReplaySplit) {
  common::TempDir dir("cfload");
  auto ctx = load_ctx(dir.path());
  ctx->read_only = true;
  ctx->table_index_budget = 2 * table_index_charge(3000);
  const std::string cfdir = dir.path() + "/cf-a";
  fs::create_directories(cfdir);
  const std::string a(3000, 'a'), b(3000, 'b'), c(3000, 'c');
  {
    auto wal = Wal::open(cfdir + "/wal-0.log", SyncMode::Full, {});
    ASSERT_TRUE(wal);
    for (const RecordRef& r : {RecordRef{a, "va", 1, 0, 0, 0}, RecordRef{b, "vb", 2, 0, 0, 0},
                               RecordRef{c, "vc", 3, 0, 0, 0}}) {
      ASSERT_TRUE((*wal)->append_batch(std::span<const RecordRef>(&r, 1)));
    }
    ASSERT_TRUE((*wal)->close());
  }
  ColumnFamilyConfig cfg;
  cfg.max_immutable_memtables = 1;
  auto loaded = ColumnFamily::load(ctx, "a", cfdir, cfg, std::make_shared<Bytewise>(), {}, true);
  ASSERT_TRUE(loaded) << loaded.error().display();
  auto& cf = *loaded->cf;
  ASSERT_EQ(cf.immutable_count(), 1u);
  std::atomic<bool> done{false};
  Status outcome;
  std::thread writer([&] {
    RecordRef r{"d", "vd", 0, 0, 0, 0};
    outcome = cf.apply_commit(std::span<RecordRef>(&r, 1));
    done = true;
  });
  for (int i = 0; i < 200 && !done.load(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(done.load()) << "the commit waits for a flush a read-only family never makes";
  ctx->shutdown->store(true);  // lets a stalled commit go, so that the test ends either way
  writer.join();
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().kind(), TulmError::Kind::ReadOnly);
  EXPECT_FALSE(cf.get("d", ~0ull));
  EXPECT_EQ(cf.immutable_count(), 1u);
  for (const std::string* k : {&a, &b, &c}) {
    EXPECT_EQ(cf.get(*k, ~0ull).value_or("?"), "v" + k->substr(0, 1));
  }
  cf.close_resources();
}

}  // namespace
}  // namespace kelvarin::tulmdb
