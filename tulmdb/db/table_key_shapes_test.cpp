// Point reads, batch reads and seeks of tables on disk against a map of what was written: keys of
// random ids spread evenly, ids crowded into a narrow stretch with a few far outside it, short
// keys that are prefixes of one another (the empty key among them), a table of one block, and
// tables whose ranges overlap. Targets fall before the first block, after the last, between
// blocks and between keys.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "common/temp_dir.h"
#include "tulmdb/db/db.h"
#include "tulmdb/db/txn.h"

namespace kelvarin::tulmdb {
namespace {

std::string id_bytes(uint64_t hi, uint64_t lo) {
  std::string t;
  for (int b = 7; b >= 0; --b) t.push_back(static_cast<char>(hi >> (8 * b)));
  for (int b = 7; b >= 0; --b) t.push_back(static_cast<char>(lo >> (8 * b)));
  return t;
}

struct KeySet {
  std::string name;
  std::vector<std::string> keys;
  size_t value_size;
};

std::vector<KeySet> key_sets() {
  std::mt19937_64 rng(42);
  std::vector<KeySet> sets;
  {
    KeySet s{"ids", {}, 300};
    for (int i = 0; i < 3000; ++i) s.keys.push_back("n/" + id_bytes(rng(), rng()));
    sets.push_back(std::move(s));
  }
  {
    KeySet s{"crowded", {}, 300};
    for (int i = 0; i < 3000; ++i) {
      const uint64_t hi = i % 200 == 0 ? rng() : 0x7000000000000000ull + (rng() >> 44);
      s.keys.push_back("n/" + id_bytes(hi, rng()));
    }
    sets.push_back(std::move(s));
  }
  {
    // Prefixes of one another, zero bytes at the ends, and enough of them for many blocks.
    KeySet s{"prefixes", {}, 200};
    s.keys.push_back("");
    std::string chain;
    for (int i = 0; i < 40; ++i) {
      chain.push_back(static_cast<char>("ab\0\xff"[i % 4]));
      s.keys.push_back(chain);
    }
    for (int i = 0; i < 1500; ++i) {
      std::string k = fmt::format("{}", i * 37 % 1500);
      if (i % 3 == 0) k.push_back('\0');
      if (i % 5 == 0) k += std::string(9, static_cast<char>(i % 7));
      s.keys.push_back(k);
    }
    s.keys.push_back(std::string(20, '\0'));
    s.keys.push_back(std::string(1, '\0'));
    s.keys.push_back("\xff\xff\xff\xff\xff\xff\xff\xff\xff");
    sets.push_back(std::move(s));
  }
  {
    KeySet s{"one block", {"b", std::string("b\0", 2), "ba", "c"}, 10};
    sets.push_back(std::move(s));
  }
  {
    KeySet s{"two keys", {"m", "mm"}, 10};
    sets.push_back(std::move(s));
  }
  return sets;
}

class TableReads : public ::testing::TestWithParam<int> {};

TEST_P(TableReads, AnswerAsTheKeysWritten) {
  const KeySet set = key_sets()[static_cast<size_t>(GetParam())];
  SCOPED_TRACE(set.name);
  common::TempDir dir("table-reads");
  Options o(dir.path() + "/db");
  o.block_cache_bytes = 256 << 10;
  std::map<std::string, std::string> want;
  std::mt19937 rng(7);
  // Written in three rounds, each closed into tables: the rounds overlap in range, and a later
  // round deletes or rewrites some of the keys an earlier one wrote.
  for (int round = 0; round < 3; ++round) {
    auto db = DB::open(o);
    ASSERT_TRUE(db) << db.error().display();
    ColumnFamilyRef cf;
    if (round == 0) {
      cf = (*db->create_column_families({{"t", ColumnFamilyConfig{}}}))[0];
    } else {
      cf = db->get_column_family("t");
    }
    auto txn = db->begin();
    for (size_t i = 0; i < set.keys.size(); ++i) {
      const std::string& k = set.keys[i];
      if (static_cast<int>(i % 3) != round && rng() % 4 != 0) continue;
      if (round > 0 && rng() % 6 == 0) {
        ASSERT_TRUE(txn.del(cf, k));
        want.erase(k);
        continue;
      }
      std::string v = fmt::format("{}:{}:", i, round);
      v.resize(set.value_size, static_cast<char>('a' + i % 26));
      ASSERT_TRUE(txn.put(cf, k, v)) << testing::PrintToString(k);
      want[k] = v;
    }
    ASSERT_TRUE(txn.commit());
    ASSERT_TRUE(db->close());
  }
  auto db = DB::open(o);
  ASSERT_TRUE(db) << db.error().display();
  const ColumnFamilyRef cf = db->get_column_family("t");

  std::vector<std::string> targets = {
      "", std::string(1, '\0'), "\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff", "n", "n/", "n0", "m/",
      "a"};
  std::mt19937_64 far(3);
  for (int i = 0; i < 300; ++i) targets.push_back("n/" + id_bytes(far(), far()));
  for (const auto& k : set.keys) {
    targets.push_back(k);
    targets.push_back(k + std::string(1, '\0'));
    targets.push_back(k + "\xff");
    if (!k.empty()) targets.push_back(k.substr(0, k.size() - 1));
  }
  // Twice: the second time the blocks are cached.
  for (int pass = 0; pass < 2; ++pass) {
    auto txn = db->begin();
    std::vector<std::string> order = targets;
    std::shuffle(order.begin(), order.end(), rng);
    const std::vector<std::string_view> views(order.begin(), order.end());
    std::vector<Result<std::string>> many;
    txn.get_many(cf, views, many);
    ASSERT_EQ(many.size(), order.size());
    // The targets in key order too, as a batch of neighbours sharing blocks.
    std::vector<std::string> sorted = targets;
    std::sort(sorted.begin(), sorted.end());
    const std::vector<std::string_view> sorted_views(sorted.begin(), sorted.end());
    std::vector<Result<std::string>> in_order;
    txn.get_many(cf, sorted_views, in_order);
    ASSERT_EQ(in_order.size(), sorted.size());
    auto check = [&](const std::string& t, const Result<std::string>& got, const char* how) {
      const auto at = want.find(t);
      if (at == want.end()) {
        EXPECT_FALSE(got) << how << " " << testing::PrintToString(t);
        if (!got) {
          EXPECT_EQ(got.error().kind(), TulmError::Kind::NotFound) << testing::PrintToString(t);
        }
      } else {
        ASSERT_TRUE(got) << how << " " << testing::PrintToString(t) << ": "
                         << got.error().display();
        EXPECT_EQ(*got, at->second) << how << " " << testing::PrintToString(t);
      }
    };
    for (size_t i = 0; i < order.size(); ++i) {
      check(order[i], txn.get(cf, order[i]), "get");
      check(order[i], many[i], "batch");
    }
    for (size_t i = 0; i < sorted.size(); ++i) check(sorted[i], in_order[i], "sorted batch");
    auto it = txn.new_iterator(cf);
    for (const auto& t : order) {
      it.seek(t);
      const auto at = want.lower_bound(t);
      if (at == want.end()) {
        EXPECT_FALSE(it.valid()) << "seek " << testing::PrintToString(t);
      } else {
        ASSERT_TRUE(it.valid()) << "seek " << testing::PrintToString(t);
        EXPECT_EQ(std::string(it.key()), at->first) << "seek " << testing::PrintToString(t);
        EXPECT_EQ(std::string(it.value()), at->second) << "seek " << testing::PrintToString(t);
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(KeyShapes, TableReads, ::testing::Range(0, 5));

}  // namespace
}  // namespace kelvarin::tulmdb
