// The column-family iterator over real memtables and real table files: visibility cases, bounds,
// direction changes, a randomized comparison with a simple sorted model, and read errors.
#include "tulmdb/iterator/iterator.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "tulmdb/iterator/merging_iter.h"
#include "tulmdb/iterator/test_sources.h"
#include "tulmdb/unified/unified_store.h"
#include "tulmdb/wal/unified_batch.h"

namespace kelvarin::tulmdb {
namespace {

using common::testutil::read_file;
using common::testutil::write_file;
using testing_sources::Sources;
using testing_sources::V;

constexpr uint64_t kAll = ~uint64_t{0};

using KV = std::pair<std::string, std::string>;

std::vector<KV> scan_forward(Iterator& it) {
  std::vector<KV> out;
  for (it.seek_to_first(); it.valid(); it.next()) out.emplace_back(it.key(), it.value());
  return out;
}

std::vector<KV> scan_backward(Iterator& it) {
  std::vector<KV> out;
  for (it.seek_to_last(); it.valid(); it.prev()) out.emplace_back(it.key(), it.value());
  return {out.rbegin(), out.rend()};
}

// Where a case's children live.
enum class Kind { Mem, Table };

struct VisibilityCase {
  const char* name;
  std::vector<std::vector<V>> children;
  uint64_t snapshot;
  int64_t now;
  std::vector<KV> want;
};

TEST(IteratorVisibility, CasesInBothDirectionsOverMemtablesAndTables) {
  const std::vector<VisibilityCase> cases = {
      {"newest visible version wins", {{{"k", 3, "a"}, {"k", 7, "b"}}}, 5, 0, {{"k", "a"}}},
      {"tombstone above an older value hides the key",
       {{{"k", 3, "a"}, {"k", 5, "", true}}},
       6,
       0,
       {}},
      {"tombstone above the snapshot is invisible",
       {{{"k", 3, "a"}, {"k", 5, "", true}}},
       4,
       0,
       {{"k", "a"}}},
      {"expired newest version hides an older live one",
       {{{"k", 3, "a"}, {"k", 5, "b", false, 1000}}},
       kAll,
       1000,
       {}},
      {"version expiring later is live",
       {{{"k", 3, "a"}, {"k", 5, "b", false, 1001}}},
       kAll,
       1000,
       {{"k", "b"}}},
      {"versions spread over children",
       {{{"a", 2, "a2"}, {"c", 9, "c9"}}, {{"a", 4, "a4"}, {"b", 1, "b1"}}, {{"c", 3, "c3"}}},
       5,
       0,
       {{"a", "a4"}, {"b", "b1"}, {"c", "c3"}}},
      {"equal sequence: the first child shadows the others",
       {{{"k", 7, "mine"}}, {{"k", 7, "committed"}, {"j", 1, "j"}}},
       7,
       0,
       {{"j", "j"}, {"k", "mine"}}},
      {"equal sequence: a first-child delete hides the committed version",
       {{{"k", 7, "", true}}, {{"k", 7, "committed"}, {"k", 2, "old"}}},
       7,
       0,
       {}},
      {"nothing visible at snapshot 0", {{{"k", 1, "a"}}}, 0, 0, {}},
      {"empty children", {{}, {}}, kAll, 0, {}},
      {"no children", {}, kAll, 0, {}},
      {"empty value is a value", {{{"k", 1, ""}}}, kAll, 0, {{"k", ""}}},
  };
  for (const Kind kind : {Kind::Mem, Kind::Table}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (kind == Kind::Mem ? " (memtables)" : " (tables)"));
      Sources src;
      auto make = [&] {
        std::vector<std::unique_ptr<ChildIter>> kids;
        for (const auto& vs : c.children) {
          kids.push_back(kind == Kind::Mem ? src.mem(vs) : src.table(vs));
        }
        return Iterator(src.cmp(), std::move(kids), c.snapshot, c.now);
      };
      auto fwd = make();
      EXPECT_EQ(scan_forward(fwd), c.want);
      EXPECT_TRUE(fwd.status());
      auto bwd = make();
      EXPECT_EQ(scan_backward(bwd), c.want);
      EXPECT_TRUE(bwd.status());
    }
  }
}

class IteratorBounds : public testing::Test {
 protected:
  Sources src_;
  Iterator make(Bound lower, Bound upper) {
    std::vector<std::unique_ptr<ChildIter>> kids;
    kids.push_back(src_.mem({{"a", 1, "1"}, {"c", 2, "2"}, {"e", 3, "3"}}));
    kids.push_back(src_.table({{"b", 4, "4"}, {"d", 5, "5"}, {"f", 6, "6"}}));
    return Iterator(src_.cmp(), std::move(kids), kAll, 0, std::move(lower), std::move(upper));
  }
};

TEST_F(IteratorBounds, RangeScans) {
  struct Case {
    Bound lower, upper;
    std::string want;  // keys in order
  };
  const std::vector<Case> cases = {
      {Bound::unbounded(), Bound::unbounded(), "abcdef"},
      {Bound::included("b"), Bound::excluded("e"), "bcd"},
      {Bound::excluded("b"), Bound::included("e"), "cde"},
      {Bound::included("bb"), Bound::excluded("dd"), "cd"},
      {Bound::excluded("a"), Bound::excluded("b"), ""},
      {Bound::included("z"), Bound::unbounded(), ""},
      {Bound::unbounded(), Bound::excluded("a"), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    auto it = make(c.lower, c.upper);
    std::string fwd;
    for (const auto& [k, v] : scan_forward(it)) fwd += k;
    EXPECT_EQ(fwd, c.want);
    std::string bwd;
    for (const auto& [k, v] : scan_backward(it)) bwd += k;
    EXPECT_EQ(bwd, c.want);
  }
}

TEST_F(IteratorBounds, SeekOutsideTheBoundsStartsAtTheBound) {
  auto it = make(Bound::included("c"), Bound::included("d"));
  it.seek("a");  // below the lower bound: lands on the first key within it
  ASSERT_TRUE(it.valid());
  EXPECT_EQ(it.key(), "c");
  it.seek("e");  // beyond the upper bound: not valid
  EXPECT_FALSE(it.valid());
  it.seek_for_prev("z");  // beyond the upper bound: lands on the last key within it
  ASSERT_TRUE(it.valid());
  EXPECT_EQ(it.key(), "d");
  it.seek_for_prev("b");  // below the lower bound: not valid
  EXPECT_FALSE(it.valid());
  it.seek_to_first();
  ASSERT_TRUE(it.valid());
  EXPECT_EQ(it.key(), "c");
  it.seek_to_last();
  ASSERT_TRUE(it.valid());
  EXPECT_EQ(it.key(), "d");
}

TEST(IteratorDirection, AlternatingAroundAKeyWithManyVersionsInSeveralChildren) {
  Sources src;
  std::vector<V> a, b, c;
  for (uint64_t s = 1; s <= 30; ++s) {
    (s % 3 == 0 ? a : s % 3 == 1 ? b : c).push_back({"m", s, "m" + std::to_string(s)});
  }
  a.push_back({"l", 20, "l"});
  c.push_back({"n", 41, "n"});
  std::vector<std::unique_ptr<ChildIter>> kids;
  kids.push_back(src.table(a, 64));
  kids.push_back(src.mem(b));
  kids.push_back(src.table(c, 64));
  Iterator it(src.cmp(), std::move(kids), 25, 0);
  it.seek("m");
  ASSERT_TRUE(it.valid());
  EXPECT_EQ(it.value(), "m25");
  for (int round = 0; round < 3; ++round) {
    it.prev();
    ASSERT_TRUE(it.valid());
    EXPECT_EQ(it.key(), "l");
    it.next();
    ASSERT_TRUE(it.valid());
    EXPECT_EQ(it.key(), "m");
    EXPECT_EQ(it.value(), "m25");
  }
  it.next();  // n (41) is above the snapshot
  EXPECT_FALSE(it.valid());
  Iterator it2 = [&] {
    std::vector<std::unique_ptr<ChildIter>> k2;
    k2.push_back(src.table(a, 64));
    k2.push_back(src.mem(b));
    k2.push_back(src.table(c, 64));
    return Iterator(src.cmp(), std::move(k2), kAll, 0);
  }();
  it2.seek_for_prev("m");
  ASSERT_TRUE(it2.valid());
  EXPECT_EQ(it2.value(), "m30");
  it2.next();
  ASSERT_TRUE(it2.valid());
  EXPECT_EQ(it2.key(), "n");
  it2.prev();
  ASSERT_TRUE(it2.valid());
  EXPECT_EQ(it2.key(), "m");
  it2.prev();
  ASSERT_TRUE(it2.valid());
  EXPECT_EQ(it2.key(), "l");
}

// A key written over many times: a forward walk passes its versions newer than the snapshot,
// then those older than the one it shows, in one search each where a memtable holds them, a
// backward walk those of each child in two searches, and either shows what a walk through every
// version shows, whichever child holds them, whatever the snapshot and the key order, and in the
// unified layout up to the end of the family's range.
TEST(IteratorManyVersions, AKeyWrittenOverManyTimesShowsTheVersionEachSnapshotSees) {
  constexpr uint64_t kHot = 2000;  // versions of "m", at 2 to 2001; a tombstone at 1500
  std::vector<V> all;
  all.push_back({"a", 1, "a1"});
  for (uint64_t s = 2; s < 2 + kHot; ++s) {
    if (s == 1500) {
      all.push_back({"m", s, "", true});
    } else {
      all.push_back({"m", s, "m" + std::to_string(s)});
    }
  }
  all.push_back({"n", 700, "n700"});
  for (uint64_t s = 3000; s < 3100; ++s) all.push_back({"z", s, "z" + std::to_string(s)});
  enum class Layout { OneMemtable, TwoMemtables, MemtableAndTable, Unified, SameSequences };
  const std::pair<Layout, const char*> layouts[] = {
      {Layout::OneMemtable, "every version in one memtable"},
      {Layout::TwoMemtables, "versions spread over two memtables"},
      {Layout::MemtableAndTable, "newer versions in a memtable, older ones in a table"},
      {Layout::Unified, "a unified memtable between other families' keys"},
      // The first child's copy of a sequence wins, as a transaction's own writes do.
      {Layout::SameSequences, "every version in a memtable and, other values, in a table"},
  };
  const uint64_t snapshots[] = {1, 2, 3, 699, 700, 1499, 1500, 1501, 2001, 3050, kAll};
  for (const bool reverse : {false, true}) {
    std::shared_ptr<const Comparator> cmp;
    if (reverse) {
      cmp = std::make_shared<ReverseBytewise>();
    } else {
      cmp = std::make_shared<Bytewise>();
    }
    for (const auto& [layout, name] : layouts) {
      // The unified memtable orders composite keys bytewise whatever the family's comparator.
      if (layout == Layout::Unified && reverse) continue;
      for (const uint64_t snapshot : snapshots) {
        SCOPED_TRACE(
            fmt::format("{}, {}, snapshot {}", name, reverse ? "reverse" : "bytewise", snapshot));
        Sources src(cmp);
        std::vector<std::unique_ptr<ChildIter>> kids;
        const std::vector<V>* versions = &all;
        std::vector<V> family;  // the unified case leaves out "z", past the family's last key
        if (layout == Layout::Unified) {
          auto mem = Memtable::make(std::make_shared<Bytewise>());
          for (const V& v : all) {
            if (v.key == "z") {
              // Another family's versions right after the hot key's, where the skip lands.
              mem->put(composite_key(8, "a"), v.value, v.seq, 0, false, false);
              continue;
            }
            family.push_back(v);
            mem->put(composite_key(7, v.key), v.value, v.seq, v.expire_at, v.tombstone, v.aux);
          }
          mem->put(composite_key(6, "m"), "other", 5, 0, false, false);
          kids.push_back(unified_range_child(mem, 7));
          versions = &family;
        } else if (layout == Layout::OneMemtable) {
          kids.push_back(src.mem(all));
        } else if (layout == Layout::SameSequences) {
          std::vector<V> shadowed = all;
          for (V& v : shadowed) v.value += "-shadowed";
          kids.push_back(src.mem(all));
          kids.push_back(src.table(shadowed));
        } else {
          std::vector<V> first, second;
          for (const V& v : all) {
            const bool to_first = layout == Layout::TwoMemtables ? v.seq % 2 == 0 : v.seq >= 1000;
            (to_first ? first : second).push_back(v);
          }
          kids.push_back(src.mem(first));
          kids.push_back(layout == Layout::TwoMemtables ? src.mem(second) : src.table(second));
        }
        // The newest version at or below the snapshot decides each key.
        std::map<std::string, const V*, std::function<bool(const std::string&, const std::string&)>>
            newest(
                [&](const std::string& x, const std::string& y) { return cmp->compare(x, y) < 0; });
        for (const V& v : *versions) {
          if (v.seq > snapshot) continue;
          auto [at, fresh] = newest.emplace(v.key, &v);
          if (!fresh && at->second->seq < v.seq) at->second = &v;
        }
        std::vector<KV> want;
        for (const auto& [k, v] : newest) {
          if (!v->tombstone) want.emplace_back(k, v->value);
        }
        Iterator it(cmp, std::move(kids), snapshot, 0);
        EXPECT_EQ(scan_forward(it), want);
        EXPECT_EQ(scan_backward(it), want);
        // Forward from every key, turning back once: each step lands on the model's neighbour.
        for (size_t i = 0; i < want.size(); ++i) {
          it.seek(want[i].first);
          ASSERT_TRUE(it.valid());
          it.next();
          ASSERT_EQ(it.valid(), i + 1 < want.size());
          if (!it.valid()) continue;
          EXPECT_EQ(KV(it.key(), it.value()), want[i + 1]);
          it.prev();
          ASSERT_TRUE(it.valid());
          EXPECT_EQ(KV(it.key(), it.value()), want[i]);
        }
        EXPECT_TRUE(it.status());
      }
    }
  }
}

TEST(IteratorOrder, ReverseComparatorWalksKeysDescending) {
  Sources src(std::make_shared<ReverseBytewise>());
  std::vector<std::unique_ptr<ChildIter>> kids;
  kids.push_back(src.mem({{"a", 1, "1"}, {"ab", 2, "2"}}));
  kids.push_back(src.table({{"b", 3, "3"}, {"a", 4, "4"}}));
  Iterator it(src.cmp(), std::move(kids), kAll, 0);
  EXPECT_EQ(scan_forward(it), (std::vector<KV>{{"b", "3"}, {"ab", "2"}, {"a", "4"}}));
  EXPECT_EQ(scan_backward(it), (std::vector<KV>{{"b", "3"}, {"ab", "2"}, {"a", "4"}}));
}

// ---------------------------------------------------------------------------------------------
// Randomized comparison with a sorted model.

struct ModelEntry {
  std::string key;
  std::string value;
};

class Model {
 public:
  // `children[i]` are the versions of child i.
  Model(const Comparator& cmp, const std::vector<std::vector<V>>& children, uint64_t snapshot,
        int64_t now)
      : cmp_(cmp) {
    struct Best {
      uint64_t seq;
      size_t child;
      const V* v;
    };
    auto less = [&](const std::string& a, const std::string& b) { return cmp.compare(a, b) < 0; };
    std::map<std::string, Best, decltype(less)> best(less);
    for (size_t i = 0; i < children.size(); ++i) {
      for (const V& v : children[i]) {
        if (v.seq > snapshot) continue;
        auto it = best.find(v.key);
        if (it == best.end()) {
          best.emplace(v.key, Best{v.seq, i, &v});
        } else if (v.seq > it->second.seq || (v.seq == it->second.seq && i < it->second.child)) {
          it->second = Best{v.seq, i, &v};
        }
      }
    }
    for (const auto& [k, b] : best) {
      const bool expired = b.v->expire_at != 0 && b.v->expire_at <= now;
      if (!b.v->tombstone && !expired) entries_.push_back({k, b.v->value});
    }
  }
  const std::vector<ModelEntry>& entries() const { return entries_; }
  int cmp(const std::string& a, const std::string& b) const { return cmp_.compare(a, b); }

 private:
  const Comparator& cmp_;
  std::vector<ModelEntry> entries_;
};

std::string random_key(std::mt19937_64& rng) {
  // Few distinct keys (so keys have many versions), sharing long prefixes so that the 8-byte
  // prefix comparison often ties, plus short keys and the empty key.
  static const std::vector<std::string> stems = {
      "", "a", "ab", "abcdefgh", "abcdefgh0", "abcdefgh1", "abcdefghij", "b", "zz"};
  std::string k = stems[rng() % stems.size()];
  if (rng() % 2) k += static_cast<char>('0' + rng() % 6);
  return k;
}

Bound random_bound(std::mt19937_64& rng) {
  switch (rng() % 3) {
    case 0:
      return Bound::unbounded();
    case 1:
      return Bound::included(random_key(rng));
    default:
      return Bound::excluded(random_key(rng));
  }
}

bool above_upper(const Model& m, const Bound& b, const std::string& k) {
  if (b.kind == Bound::Kind::Included) return m.cmp(k, b.key) > 0;
  if (b.kind == Bound::Kind::Excluded) return m.cmp(k, b.key) >= 0;
  return false;
}
bool below_lower(const Model& m, const Bound& b, const std::string& k) {
  if (b.kind == Bound::Kind::Included) return m.cmp(k, b.key) < 0;
  if (b.kind == Bound::Kind::Excluded) return m.cmp(k, b.key) <= 0;
  return false;
}

// With `cache_blocks` false the table children keep no block in the block cache, so a block a
// child steps out of is freed: a key or value still viewing it would read freed memory.
void run_random_round(uint64_t seed, std::shared_ptr<const Comparator> cmp,
                      bool cache_blocks = true) {
  SCOPED_TRACE("seed " + std::to_string(seed) + " comparator " + std::string(cmp->debug()) +
               (cache_blocks ? "" : " uncached"));
  std::mt19937_64 rng(seed);
  Sources src(cmp);
  const size_t nchildren = rng() % 5;
  std::vector<std::vector<V>> data(nchildren);
  // Each child is a memtable, one table, or a level: several tables cut between user keys.
  enum Where { kMem, kTable, kLevel };
  std::vector<Where> where(nchildren);
  for (size_t i = 0; i < nchildren; ++i) {
    where[i] = static_cast<Where>(rng() % 3);
    std::set<std::pair<std::string, uint64_t>> used;
    const size_t n = rng() % 60;
    for (size_t j = 0; j < n; ++j) {
      V v;
      v.key = random_key(rng);
      v.seq = 1 + rng() % 40;
      if (!used.insert({v.key, v.seq}).second) continue;
      v.tombstone = rng() % 5 == 0;
      if (!v.tombstone) v.value = "v" + std::to_string(rng() % 1000) + std::string(rng() % 4, 'x');
      if (rng() % 6 == 0) v.expire_at = static_cast<int64_t>(1 + rng() % 100);
      v.aux = rng() % 7 == 0;
      data[i].push_back(std::move(v));
    }
  }
  const uint64_t snapshot = rng() % 4 == 0 ? kAll : rng() % 45;
  const int64_t now = static_cast<int64_t>(rng() % 100);
  const Bound lower = random_bound(rng);
  const Bound upper = random_bound(rng);
  const Model model(*cmp, data, snapshot, now);
  const auto& all = model.entries();

  std::vector<std::vector<std::shared_ptr<const Reader>>> readers(nchildren);
  std::vector<std::shared_ptr<Memtable>> mems(nchildren);
  for (size_t i = 0; i < nchildren; ++i) {
    if (where[i] == kMem) {
      mems[i] = src.memtable(data[i]);
    } else if (where[i] == kTable) {
      readers[i].push_back(src.open(src.write_table(data[i], 64 + rng() % 200)));
    } else {
      // Every version of a key in one table, the tables in key order; some hold a single key.
      std::vector<V> sorted = data[i];
      testing_sources::sort_internal(sorted, *cmp);
      std::vector<V> run;
      for (size_t j = 0; j < sorted.size(); ++j) {
        run.push_back(sorted[j]);
        const bool key_ends = j + 1 == sorted.size() || sorted[j + 1].key != sorted[j].key;
        if (key_ends && (j + 1 == sorted.size() || rng() % 4 == 0)) {
          readers[i].push_back(src.open(src.write_table(std::move(run), 64 + rng() % 200)));
          run.clear();
        }
      }
    }
  }
  auto make = [&] {
    std::vector<std::unique_ptr<ChildIter>> kids;
    for (size_t i = 0; i < nchildren; ++i) {
      if (where[i] == kMem) {
        kids.push_back(mem_child(mems[i]));
      } else if (where[i] == kTable) {
        kids.push_back(table_child(readers[i].front(), cache_blocks));
      } else {
        kids.push_back(level_child(readers[i]));
      }
    }
    return Iterator(cmp, std::move(kids), snapshot, now, lower, upper);
  };

  // Full scans.
  std::vector<KV> want;
  for (const auto& e : all) {
    if (!below_lower(model, lower, e.key) && !above_upper(model, upper, e.key)) {
      want.emplace_back(e.key, e.value);
    }
  }
  auto it = make();
  EXPECT_EQ(scan_forward(it), want);
  EXPECT_EQ(scan_backward(it), want);
  ASSERT_TRUE(it.status());

  // Random walks: a positioning, then steps in random directions, compared step by step.
  for (int walk = 0; walk < 20; ++walk) {
    long pos = -1;  // index into `all`
    bool valid = false;
    const int how = static_cast<int>(rng() % 4);
    const std::string target = random_key(rng);
    if (how == 0) {
      it.seek(target);
      for (pos = 0;
           pos < static_cast<long>(all.size()) &&
           (model.cmp(all[pos].key, target) < 0 || below_lower(model, lower, all[pos].key));)
        ++pos;
      valid = pos < static_cast<long>(all.size()) && !above_upper(model, upper, all[pos].key);
    } else if (how == 1) {
      it.seek_for_prev(target);
      for (pos = static_cast<long>(all.size()) - 1;
           pos >= 0 &&
           (model.cmp(all[pos].key, target) > 0 || above_upper(model, upper, all[pos].key));)
        --pos;
      valid = pos >= 0 && !below_lower(model, lower, all[pos].key);
    } else if (how == 2) {
      it.seek_to_first();
      for (pos = 0; pos < static_cast<long>(all.size()) && below_lower(model, lower, all[pos].key);)
        ++pos;
      valid = pos < static_cast<long>(all.size()) && !above_upper(model, upper, all[pos].key);
    } else {
      it.seek_to_last();
      for (pos = static_cast<long>(all.size()) - 1;
           pos >= 0 && above_upper(model, upper, all[pos].key);)
        --pos;
      valid = pos >= 0 && !below_lower(model, lower, all[pos].key);
    }
    for (int step = 0; step < 30; ++step) {
      ASSERT_EQ(it.valid(), valid) << "walk " << walk << " step " << step;
      if (!valid) break;
      ASSERT_EQ(it.key(), all[pos].key) << "walk " << walk << " step " << step;
      ASSERT_EQ(it.value(), all[pos].value);
      if (rng() % 2) {
        it.next();
        ++pos;
        valid = pos < static_cast<long>(all.size()) && !above_upper(model, upper, all[pos].key);
      } else {
        it.prev();
        --pos;
        valid = pos >= 0 && !below_lower(model, lower, all[pos].key);
      }
    }
  }
  EXPECT_TRUE(it.status());
}

TEST(IteratorRandom, AgreesWithASortedModel) {
  // KELVARIN_ITER_ROUNDS raises the number of seeds for longer runs.
  uint64_t rounds = 40;
  if (const char* env = std::getenv("KELVARIN_ITER_ROUNDS"))
    rounds = std::strtoull(env, nullptr, 10);
  for (uint64_t seed = 1; seed <= rounds; ++seed) {
    run_random_round(seed, std::make_shared<Bytewise>());
    run_random_round(seed, std::make_shared<ReverseBytewise>());
    if (testing::Test::HasFatalFailure()) return;
  }
}

// The forward walk keeps key and value as views into the children while their blocks stay: with
// blocks that are freed as soon as a child leaves them, every step still shows the model's bytes.
TEST(IteratorRandom, UncachedBlocksAgreeWithASortedModel) {
  uint64_t rounds = 40;
  if (const char* env = std::getenv("KELVARIN_ITER_ROUNDS"))
    rounds = std::strtoull(env, nullptr, 10);
  for (uint64_t seed = 1; seed <= rounds; ++seed) {
    run_random_round(seed + 1000, std::make_shared<Bytewise>(), false);
    if (testing::Test::HasFatalFailure()) return;
  }
}

// ---------------------------------------------------------------------------------------------
// Runs: one child supplying many versions in a row, the case the merge steps without a sift.

// "k" + three digits, after a shared 8-byte stem so that the key prefixes tie.
std::string run_key(int i) {
  std::string k = "abcdefgh";
  k += static_cast<char>('0' + i / 100);
  k += static_cast<char>('0' + i / 10 % 10);
  k += static_cast<char>('0' + i % 10);
  return k;
}

// Versions of keys [from, to) at `seq`, every `every`-th key.
std::vector<V> run_of(int from, int to, uint64_t seq, int every = 1, bool tombstone = false,
                      int64_t expire_at = 0) {
  std::vector<V> out;
  for (int i = from; i < to; i += every) {
    V v;
    v.key = run_key(i);
    v.seq = seq;
    if (!tombstone) v.value = "v" + std::to_string(i) + "@" + std::to_string(seq);
    v.tombstone = tombstone;
    v.expire_at = expire_at;
    out.push_back(std::move(v));
  }
  return out;
}

std::vector<V> joined(std::initializer_list<std::vector<V>> parts) {
  std::vector<V> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

struct RunCase {
  const char* name;
  std::vector<std::vector<V>> children;
};

std::vector<RunCase> run_cases() {
  return {
      {"disjoint runs, children out of key order",
       {run_of(80, 120, 5), run_of(0, 40, 5), run_of(120, 130, 5), run_of(40, 80, 5)}},
      {"runs alternating between children",
       {joined({run_of(0, 10, 3), run_of(20, 30, 3), run_of(40, 50, 3)}),
        joined({run_of(10, 20, 4), run_of(30, 40, 4)}), run_of(50, 51, 4)}},
      {"a sparse child of newer versions over a long run",
       {run_of(0, 60, 9, 7), run_of(0, 60, 2), run_of(25, 35, 6)}},
      {"equal keys and sequences in several children",
       {run_of(10, 30, 5, 3), run_of(0, 40, 5), run_of(0, 40, 5, 2), run_of(35, 45, 1)}},
      {"deletes and expiries inside another child's run",
       {run_of(0, 50, 8, 3, /*tombstone=*/true), run_of(0, 50, 4),
        run_of(5, 15, 6, 1, false, /*expire_at=*/50), run_of(40, 60, 7, 4, false, 500)}},
      {"one child left", {run_of(0, 5, 1), {}, run_of(5, 60, 1)}},
  };
}

// Where a run case's child lives; Unified is the column family's range of a unified memtable.
enum class Home { Mem, Table, Level, Unified };

class IteratorRuns : public testing::Test {
 protected:
  static constexpr uint64_t kCf = 7;

  // Child i of the case lives at homes[(i + rotation) % 4]; the reverse comparator has no
  // unified memtable (its range is copied into a memtable of its own order there).
  std::vector<std::unique_ptr<ChildIter>> children(Sources& src, const RunCase& c, size_t rotation,
                                                   bool bytewise) {
    static constexpr Home kHomes[] = {Home::Mem, Home::Table, Home::Level, Home::Unified};
    std::vector<std::unique_ptr<ChildIter>> kids;
    for (size_t i = 0; i < c.children.size(); ++i) {
      Home home = kHomes[(i + rotation) % 4];
      if (home == Home::Unified && !bytewise) home = Home::Mem;
      const auto& vs = c.children[i];
      switch (home) {
        case Home::Mem:
          kids.push_back(src.mem(vs));
          break;
        case Home::Table:
          kids.push_back(src.table(vs, 96));
          break;
        case Home::Level: {
          // Tables of about four keys each, cut between user keys.
          std::vector<V> sorted = vs;
          testing_sources::sort_internal(sorted, *src.cmp());
          std::vector<std::shared_ptr<const Reader>> readers;
          std::vector<V> part;
          for (size_t j = 0; j < sorted.size(); ++j) {
            part.push_back(sorted[j]);
            const bool last = j + 1 == sorted.size();
            if (last || (part.size() >= 4 && sorted[j + 1].key != sorted[j].key)) {
              readers.push_back(src.open(src.write_table(std::move(part), 96)));
              part.clear();
            }
          }
          kids.push_back(level_child(std::move(readers)));
          break;
        }
        case Home::Unified: {
          auto mem = Memtable::make(std::make_shared<Bytewise>());
          // Neighbouring column families around the range, which the child must not show.
          mem->put(composite_key(kCf - 1, "zzzz"), "other", 1, 0, false, false);
          mem->put(composite_key(kCf + 1, ""), "other", 1, 0, false, false);
          for (const V& v : vs) {
            mem->put(composite_key(kCf, v.key), v.value, v.seq, v.expire_at, v.tombstone, v.aux);
          }
          kids.push_back(unified_range_child(std::move(mem), kCf));
          break;
        }
      }
    }
    return kids;
  }
};

// One merged version as the merge shows it.
struct Seen {
  std::string key;
  uint64_t seq;
  size_t child;
  bool tombstone;
  int64_t expire_at;
  std::string value;
  friend bool operator==(const Seen&, const Seen&) = default;
};

std::ostream& operator<<(std::ostream& os, const Seen& s) {
  return os << s.key << "@" << s.seq << " child " << s.child << (s.tombstone ? " del" : "")
            << " exp " << s.expire_at << " '" << s.value << "'";
}

Seen seen_top(const MergingIter& m) {
  Seen s{std::string(m.top_key()), m.top_seq(),       m.top_index(),
         m.top_tombstone(),        m.top_expire_at(), {}};
  EXPECT_TRUE(m.top().value_into(s.value));
  // What the merge read at the step is what the child stands on.
  EXPECT_EQ(m.top_key(), m.top().user_key());
  EXPECT_EQ(m.top_seq(), m.top().seq());
  EXPECT_EQ(m.top_tombstone(), m.top().tombstone());
  EXPECT_EQ(m.top_expire_at(), m.top().expire_at());
  if (m.bytewise()) {
    EXPECT_EQ(m.top_prefix(), key_prefix_of(m.top_key()));
  }
  return s;
}

TEST_F(IteratorRuns, MergeShowsEveryVersionInOrderInBothDirections) {
  for (const auto& c : run_cases()) {
    for (const bool bytewise : {true, false}) {
      for (size_t rotation = 0; rotation < 4; ++rotation) {
        SCOPED_TRACE(std::string(c.name) + (bytewise ? "" : " (reverse order)") + " rotation " +
                     std::to_string(rotation));
        std::shared_ptr<const Comparator> cmp = std::make_shared<Bytewise>();
        if (!bytewise) cmp = std::make_shared<ReverseBytewise>();
        Sources src(cmp);
        // Forward: user key in comparator order, newest first, the lower child first on a tie;
        // backward: the exact reverse except that a tie still puts the lower child first.
        std::vector<Seen> want;
        for (size_t i = 0; i < c.children.size(); ++i) {
          for (const V& v : c.children[i]) {
            want.push_back({v.key, v.seq, i, v.tombstone, v.expire_at, v.value});
          }
        }
        auto fwd_less = [&](const Seen& a, const Seen& b) {
          const int k = cmp->compare(a.key, b.key);
          if (k != 0) return k < 0;
          if (a.seq != b.seq) return a.seq > b.seq;
          return a.child < b.child;
        };
        std::sort(want.begin(), want.end(), fwd_less);
        std::vector<Seen> want_back = want;
        std::stable_sort(want_back.begin(), want_back.end(), [&](const Seen& a, const Seen& b) {
          const int k = cmp->compare(a.key, b.key);
          if (k != 0) return k > 0;
          return a.seq < b.seq;
        });

        MergingIter m(cmp, children(src, c, rotation, bytewise));
        std::vector<Seen> got;
        for (m.seek_to_first(); m.valid(); m.step()) got.push_back(seen_top(m));
        EXPECT_EQ(got, want);
        got.clear();
        for (m.seek_to_last(); m.valid(); m.step()) got.push_back(seen_top(m));
        EXPECT_EQ(got, want_back);
        EXPECT_FALSE(m.error());
      }
    }
  }
}

TEST_F(IteratorRuns, IteratorAgreesWithTheModelUnderBoundsAndDirectionChanges) {
  const std::vector<std::pair<Bound, Bound>> bounds = {
      {Bound::unbounded(), Bound::unbounded()},
      {Bound::included(run_key(12)), Bound::excluded(run_key(37))},
      {Bound::excluded(run_key(9)), Bound::included(run_key(41))},
      {Bound::included("abcdefgh"), Bound::excluded("abcdefgh1")},
  };
  for (const auto& c : run_cases()) {
    for (const bool bytewise : {true, false}) {
      std::shared_ptr<const Comparator> cmp = std::make_shared<Bytewise>();
      if (!bytewise) cmp = std::make_shared<ReverseBytewise>();
      for (const uint64_t snapshot : {kAll, uint64_t{5}}) {
        const int64_t now = 100;
        const Model model(*cmp, c.children, snapshot, now);
        for (size_t rotation = 0; rotation < 4; ++rotation) {
          for (size_t b = 0; b < bounds.size(); ++b) {
            SCOPED_TRACE(std::string(c.name) + (bytewise ? "" : " (reverse order)") + " snapshot " +
                         std::to_string(snapshot) + " rotation " + std::to_string(rotation) +
                         " bounds " + std::to_string(b));
            const auto& [lower, upper] = bounds[b];
            std::vector<KV> want;
            for (const auto& e : model.entries()) {
              if (!below_lower(model, lower, e.key) && !above_upper(model, upper, e.key)) {
                want.emplace_back(e.key, e.value);
              }
            }
            Sources src(cmp);
            Iterator it(cmp, children(src, c, rotation, bytewise), snapshot, now, lower, upper);
            EXPECT_EQ(scan_forward(it), want);
            EXPECT_EQ(scan_backward(it), want);
            // Turning around in the middle of a run: three forward, one back, three forward...
            std::vector<KV> zig;
            it.seek_to_first();
            size_t pos = 0;
            while (it.valid() && pos < want.size()) {
              ASSERT_EQ(KV(it.key(), it.value()), want[pos]) << "position " << pos;
              if (pos % 3 == 2) {
                it.prev();
                ASSERT_TRUE(it.valid());
                ASSERT_EQ(KV(it.key(), it.value()), want[pos - 1]);
                it.next();
              }
              it.next();
              ++pos;
            }
            EXPECT_EQ(pos, want.size());
            EXPECT_FALSE(it.valid());
            EXPECT_TRUE(it.status());
          }
        }
      }
    }
  }
}

// ---------------------------------------------------------------------------------------------
// One table child left: the walk steps the table itself and lends key and value from its blocks.
// The same versions with one more version beyond every key, in a memtable, keep the walk in the
// merge; the bounds leave that version out, so both walks must agree on every answer.

struct SoloCase {
  const char* name;
  uint64_t snapshot;
  int64_t now;
  // Data-block size of the tables; small blocks put many version groups across block ends.
  uint64_t block_size;
  // How many tables of one level the keys are split into (1: a table child of its own).
  int tables;
  bool damaged;
};

class IteratorSolo : public testing::Test {
 protected:
  static constexpr const char* kSentinel = "zz-past-every-key";

  // 700 keys; most have one version, some a few, some forty (a group across several blocks);
  // tombstones, expiries before and after `now`, values in the value log, versions above the
  // snapshots.
  static std::vector<V> versions(uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::vector<V> out;
    uint64_t seq = 1;
    for (int i = 0; i < 700; ++i) {
      char k[16];
      std::snprintf(k, sizeof k, "key%05d", i);
      const uint64_t r = rng() % 100;
      const int n = r < 70 ? 1 : (r < 95 ? 2 + static_cast<int>(rng() % 3) : 40);
      for (int j = 0; j < n; ++j) {
        V v;
        v.key = k;
        v.seq = seq++;
        const uint64_t kind = rng() % 100;
        if (kind < 12) {
          v.tombstone = true;
        } else {
          v.value = kind < 20 ? std::string(700, static_cast<char>('a' + i % 26))
                              : "v" + std::to_string(i) + "." + std::to_string(j);
          if (kind >= 20 && kind < 28) v.expire_at = (kind % 2 == 0) ? 500 : 5000;
        }
        out.push_back(std::move(v));
      }
    }
    return out;
  }

  // The children of one walk: the versions as one table or one level (split by key), plus the
  // sentinel's memtable when `merged`. With `damaged`, one byte of a middle block of the (middle)
  // table is flipped. Blocks are not kept in a cache, so a block the walk leaves is freed.
  std::vector<std::unique_ptr<ChildIter>> children(const std::vector<V>& vs, const SoloCase& c,
                                                   bool merged) {
    std::vector<std::shared_ptr<const Reader>> readers;
    const size_t tables = static_cast<size_t>(c.tables);
    const size_t per = (vs.size() + tables - 1) / tables;
    size_t from = 0;
    for (size_t t = 0; t < tables; ++t) {
      size_t to = std::min(vs.size(), from + per);
      // Every version of a key in one table.
      while (to < vs.size() && to > 0 && vs[to].key == vs[to - 1].key) ++to;
      if (from == to) break;
      const std::string path = src_.write_table(
          std::vector<V>(vs.begin() + static_cast<long>(from), vs.begin() + static_cast<long>(to)),
          c.block_size);
      if (c.damaged && t == tables / 2) {
        auto r = src_.open(path);
        const IndexEntry& mid = r->index()[r->index().size() / 2];
        std::string bytes = read_file(path);
        bytes[mid.offset + mid.size - 1] ^= 0x40;
        write_file(path, bytes);
      }
      readers.push_back(src_.open(path));
      from = to;
    }
    std::vector<std::unique_ptr<ChildIter>> kids;
    if (merged) kids.push_back(src_.mem({{kSentinel, 1, "end"}}));
    if (readers.size() == 1) {
      kids.push_back(table_child(readers[0], /*fill_cache=*/false));
    } else {
      kids.push_back(level_child(readers));
    }
    return kids;
  }

  Sources src_;
};

// What a walk answers at one point.
std::string state_of(const Iterator& it) {
  std::string s = it.valid() ? "valid " + std::string(it.key()) + "=" + std::string(it.value())
                             : std::string("invalid");
  if (!it.ok()) s += " error " + it.status().error().display();
  return s;
}

TEST_F(IteratorSolo, OneTableLeftWalksAsTheMerge) {
  const std::vector<SoloCase> cases = {
      {"newest versions, small blocks", kAll, 1000, 256, 1, false},
      {"a snapshot in the middle", 900, 1000, 256, 1, false},
      {"an early snapshot, expiries passed", 150, 6000, 512, 1, false},
      {"large blocks", kAll, 1000, 4096, 1, false},
      {"a level of three tables", 1200, 1000, 256, 3, false},
      {"a damaged block", kAll, 1000, 256, 1, true},
      {"a damaged block inside a level", 1100, 1000, 256, 3, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto vs = versions(c.snapshot + c.block_size + static_cast<uint64_t>(c.tables));
    const Bound upper = Bound::excluded("zz");
    Iterator solo(src_.cmp(), children(vs, c, false), c.snapshot, c.now, {}, upper);
    Iterator merged(src_.cmp(), children(vs, c, true), c.snapshot, c.now, {}, upper);
    // A whole forward walk first, then random movements.
    size_t rows = 0;
    solo.seek_to_first();
    merged.seek_to_first();
    for (;;) {
      ASSERT_EQ(state_of(solo), state_of(merged)) << "row " << rows;
      if (!merged.valid()) break;
      ++rows;
      solo.next();
      merged.next();
    }
    EXPECT_GT(rows, 20u);
    EXPECT_EQ(merged.ok(), !c.damaged);
    std::mt19937_64 rng(c.snapshot);
    for (int step = 0; step < 3000; ++step) {
      const uint64_t op = rng() % 10;
      char target[16];
      std::snprintf(target, sizeof target, "key%05d%s", static_cast<int>(rng() % 720),
                    rng() % 2 == 0 ? "" : "x");
      std::string what;
      if (op < 5 && merged.valid()) {
        what = "next";
        solo.next();
        merged.next();
      } else if (op < 7 && merged.valid()) {
        what = "prev";
        solo.prev();
        merged.prev();
      } else if (op < 9) {
        what = std::string("seek ") + target;
        solo.seek(target);
        merged.seek(target);
      } else {
        what = std::string("seek_for_prev ") + target;
        solo.seek_for_prev(target);
        merged.seek_for_prev(target);
      }
      ASSERT_EQ(state_of(solo), state_of(merged)) << "step " << step << ": " << what;
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Forward walks that take the blocks ahead of them from the cache in batches.

class IteratorBlocksAhead : public testing::Test {
 protected:
  void SetUp() override {
    for (int i = 0; i < 400; ++i) {
      char k[8];
      std::snprintf(k, sizeof k, "k%04d", i);
      versions_.push_back({k, static_cast<uint64_t>(i + 1),
                           "value-" + std::to_string(i) + std::string(i % 13, 'x')});
    }
    // Blocks of a few entries each: a walk crosses about a hundred of them.
    path_ = src_.write_table(versions_, 128);
    filler_ = src_.write_table(versions_, 128);
  }

  // Every entry from `it`'s position on, checked against versions_ from `from` on; the number
  // read. Between steps `between` runs (it may evict blocks the walk holds).
  size_t walk_from(SstIterator& it, size_t from, const std::function<void()>& between) {
    size_t n = from;
    int64_t block = -1;
    for (; it.valid(); it.next(), ++n) {
      EXPECT_LT(n, versions_.size());
      if (n >= versions_.size()) break;
      EXPECT_EQ(it.key(), versions_[n].key);
      EXPECT_EQ(it.seq(), versions_[n].seq);
      EXPECT_EQ(*it.value(), versions_[n].value);
      EXPECT_GE(it.block_index(), block);
      block = it.block_index();
      between();
    }
    EXPECT_FALSE(it.error().has_value());
    return n;
  }

  Sources src_;
  std::vector<V> versions_;
  std::string path_;
  std::string filler_;
};

TEST_F(IteratorBlocksAhead, WalksAnswerAsTheTableHoldsWhateverTheCacheHolds) {
  struct Case {
    const char* name;
    uint64_t capacity;
    // Blocks read into the cache before the walks: every warm-th one (0: none).
    size_t warm;
    // Between steps, blocks of another table read through the same cache push out the walk's.
    bool crowded;
    // The table's files are deleted once the reader is open.
    bool deleted;
  };
  const Case cases[] = {
      {"an empty cache", 1 << 20, 0, false, false},
      {"every block cached", 1 << 20, 1, false, false},
      {"every other block cached", 1 << 20, 2, false, false},
      {"every third block cached, the files deleted", 1 << 20, 3, false, true},
      {"a cache that evicts the blocks a walk holds", 16 * 512, 1, true, false},
      {"a crowded cache, the files deleted", 16 * 512, 2, true, true},
      {"no cache", 0, 0, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Sources& src = src_;
    auto cache = std::make_shared<BlockCache>(c.capacity);
    // A table of its own, as a case may delete it.
    const std::string path = src.write_table(versions_, 128);
    const auto reader = src.open(path, cache);
    const auto other = src.open(filler_, cache);
    ASSERT_TRUE(reader && other);
    const size_t blocks = reader->index().size();
    ASSERT_GT(blocks, 60u);
    for (size_t i = 0; c.warm != 0 && i < blocks; i += c.warm) {
      ASSERT_TRUE(reader->read_data_block(i));
    }
    if (c.deleted) src.unlink(path);
    size_t steps = 0;
    const std::function<void()> between = [&] {
      if (!c.crowded || ++steps % 3 != 0) return;
      for (size_t i = 0; i < other->index().size(); ++i) ASSERT_TRUE(other->read_data_block(i));
    };

    // Whole walks, twice (the second finds what the first left in the cache).
    for (int round = 0; round < 2; ++round) {
      SstIterator it(reader);
      it.seek_to_first();
      EXPECT_EQ(walk_from(it, 0, between), versions_.size());
    }
    // From a seek into the middle, and from each of a run of seeks.
    for (size_t at : {size_t{1}, size_t{137}, size_t{250}, versions_.size() - 1}) {
      SstIterator it(reader);
      it.seek(versions_[at].key, kAll);
      EXPECT_EQ(walk_from(it, at, between), versions_.size()) << "from " << at;
    }
    // Forward, back and forward again: each change of direction leaves the blocks fetched ahead.
    {
      SstIterator it(reader);
      it.seek_to_first();
      size_t at = 0;
      for (const int run : {90, -35, 120, -80, 10}) {
        for (int i = 0; i < std::abs(run); ++i) {
          if (run > 0) {
            it.next();
            ++at;
          } else {
            it.prev();
            --at;
          }
          ASSERT_TRUE(it.valid()) << "at " << at;
          ASSERT_EQ(it.key(), versions_[at].key);
          ASSERT_EQ(*it.value(), versions_[at].value);
          between();
        }
      }
      it.next();
      EXPECT_EQ(walk_from(it, at + 1, between), versions_.size());
    }
    // The column-family iterator's walk over the table alone and over a level holding it.
    for (const bool in_level : {false, true}) {
      std::vector<std::unique_ptr<ChildIter>> kids;
      kids.push_back(in_level ? level_child({reader}) : table_child(reader));
      Iterator it(src.cmp(), std::move(kids), kAll, 0);
      const auto rows = scan_forward(it);
      EXPECT_TRUE(it.status());
      ASSERT_EQ(rows.size(), versions_.size());
      for (size_t i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(rows[i], KV(versions_[i].key, versions_[i].value));
      }
    }
  }
}

// A damaged block ends a forward walk with its read error right after the blocks before it,
// whether the blocks around it are cached or not.
TEST_F(IteratorBlocksAhead, DamagedBlockEndsTheWalkWhereItLies) {
  auto sound = src_.open(path_);
  ASSERT_TRUE(sound);
  const size_t blocks = sound->index().size();
  ASSERT_GT(blocks, 60u);
  // The entries before each block.
  std::vector<size_t> before(blocks + 1, 0);
  {
    SstIterator it(sound);
    for (it.seek_to_first(); it.valid(); it.next()) {
      before[static_cast<size_t>(it.block_index()) + 1] += 1;
    }
    for (size_t i = 1; i <= blocks; ++i) before[i] += before[i - 1];
  }
  for (const size_t damaged : {size_t{1}, size_t{2}, size_t{5}, blocks / 2, blocks - 1}) {
    const IndexEntry entry = sound->index()[damaged];
    std::string bytes = read_file(path_);
    bytes[entry.offset + entry.size - 1] ^= 0x40;
    const std::string path = src_.write_table(versions_, 128);
    write_file(path, bytes);
    for (const bool warm : {false, true}) {
      SCOPED_TRACE(testing::Message() << "block " << damaged << (warm ? ", others cached" : ""));
      auto cache = std::make_shared<BlockCache>(1 << 20);
      auto r = src_.open(path, cache);
      ASSERT_TRUE(r);
      const auto want = r->read_data_block(damaged);
      ASSERT_FALSE(want);
      for (size_t i = 0; warm && i < blocks; ++i) {
        if (i != damaged) {
          ASSERT_TRUE(r->read_data_block(i));
        }
      }
      SstIterator it(r);
      size_t n = 0;
      for (it.seek_to_first(); it.valid(); it.next()) ++n;
      EXPECT_EQ(n, before[damaged]);
      ASSERT_TRUE(it.error().has_value());
      EXPECT_EQ(it.error()->display(), want.error().display());
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Read errors.

class IteratorErrors : public testing::Test {
 protected:
  Sources src_;

  // A table of 200 keys in small blocks, with one byte of a middle block's payload flipped.
  // `mid_key` receives a key that leads a seek into the damaged block.
  std::shared_ptr<const Reader> damaged_table(std::vector<KV>* all,
                                              std::string* mid_key = nullptr) {
    std::vector<V> vs;
    for (int i = 0; i < 200; ++i) {
      char k[8];
      std::snprintf(k, sizeof k, "k%04d", i);
      vs.push_back({k, static_cast<uint64_t>(i + 1), "value-" + std::to_string(i)});
      all->emplace_back(k, "value-" + std::to_string(i));
    }
    const std::string path = src_.write_table(vs, 256);
    auto r = src_.open(path);
    EXPECT_GT(r->index().size(), 4u);
    const IndexEntry& mid = r->index()[r->index().size() / 2];
    if (mid_key) *mid_key = mid.key;
    std::string bytes = read_file(path);
    bytes[mid.offset + mid.size - 1] ^= 0x40;
    write_file(path, bytes);
    return src_.open(path);
  }
};

TEST_F(IteratorErrors, DamagedBlockStopsTheScanWithAnError) {
  std::vector<KV> all;
  auto damaged = damaged_table(&all);
  // The damaged table alone, or in the middle of a level whose sound tables a scan that took the
  // damage for the end of the table would go on to.
  const auto before = src_.open(src_.write_table({{"a1", 1, "x"}, {"a2", 2, "y"}}));
  const auto after = src_.open(src_.write_table({{"m1", 3, "x"}}));
  for (const bool in_level : {false, true})
    for (const bool forward : {true, false}) {
      SCOPED_TRACE(std::string(forward ? "forward" : "backward") + (in_level ? " in a level" : ""));
      std::vector<std::unique_ptr<ChildIter>> kids;
      kids.push_back(src_.mem({{"k0000", 500, "newer"}, {"zzz", 501, "last"}}));
      kids.push_back(in_level ? level_child({before, damaged, after}) : table_child(damaged));
      Iterator it(src_.cmp(), std::move(kids), kAll, 0);
      const auto rows = forward ? scan_forward(it) : scan_backward(it);
      EXPECT_FALSE(it.valid());
      ASSERT_FALSE(it.status());
      EXPECT_EQ(it.status().error().kind(), TulmError::Kind::Corruption);
      // Fewer rows than the data holds, reported as an error rather than as the end.
      EXPECT_LT(rows.size(), all.size());
      // The status stays after a later positioning.
      it.seek("zzz");
      EXPECT_FALSE(it.status());
    }
}

TEST_F(IteratorErrors, DamagedBlockReachedBySeekReportsTheError) {
  std::vector<KV> all;
  std::string mid_key;
  auto damaged = damaged_table(&all, &mid_key);
  std::vector<std::unique_ptr<ChildIter>> kids;
  kids.push_back(table_child(damaged));
  Iterator it(src_.cmp(), std::move(kids), kAll, 0);
  it.seek("k0000");
  ASSERT_TRUE(it.valid());
  int n = 0;
  for (; it.valid(); it.next()) ++n;
  EXPECT_LT(n, 200);
  EXPECT_FALSE(it.status());
  Iterator it2 = [&] {
    std::vector<std::unique_ptr<ChildIter>> k2;
    k2.push_back(table_child(damaged));
    return Iterator(src_.cmp(), std::move(k2), kAll, 0);
  }();
  it2.seek(mid_key);
  EXPECT_FALSE(it2.valid());
  EXPECT_FALSE(it2.status());
}

TEST_F(IteratorErrors, DamagedValueLogRecordStopsTheScanWithAnError) {
  const std::string big(2000, 'v');
  const std::string path =
      src_.write_table({{"a", 1, "small"}, {"b", 2, big}, {"c", 3, "small"}}, 4096, 512);
  const std::string vlog = vlog_path_for(path);
  std::string bytes = read_file(vlog);
  ASSERT_FALSE(bytes.empty());
  bytes[bytes.size() - 1] ^= 1;
  write_file(vlog, bytes);
  for (const bool forward : {true, false}) {
    std::vector<std::unique_ptr<ChildIter>> kids;
    kids.push_back(table_child(src_.open(path)));
    Iterator it(src_.cmp(), std::move(kids), kAll, 0);
    const auto rows = forward ? scan_forward(it) : scan_backward(it);
    EXPECT_EQ(rows.size(), 1u);
    EXPECT_FALSE(it.valid());
    ASSERT_FALSE(it.status());
    EXPECT_EQ(it.status().error().kind(), TulmError::Kind::Corruption);
  }
}

TEST_F(IteratorErrors, FailedAssemblyCarriesItsErrorFromTheStart) {
  Iterator it = Iterator::failed(src_.cmp(), TulmError::io(IoError::other("cannot open")));
  EXPECT_FALSE(it.status());
  it.seek_to_first();
  EXPECT_FALSE(it.valid());
  EXPECT_EQ(it.status().error().display(), TulmError::io(IoError::other("cannot open")).display());
}

}  // namespace
}  // namespace kelvarin::tulmdb
