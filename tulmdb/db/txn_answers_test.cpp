// Answers of transactions and their iterators in corners a random walk reaches rarely: conflicts
// between transactions, a level-4 transaction's scans, and keys at the ends of the byte order.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "common/temp_dir.h"
#include "tulmdb/db/db.h"
#include "tulmdb/db/txn.h"

namespace kelvarin::tulmdb {
namespace {

class TxnAnswersTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    Options o(dir_.path() + "/db");
    o.unified_memtable = GetParam();
    auto db = DB::open(o);
    ASSERT_TRUE(db) << db.error().display();
    db_.emplace(std::move(*db));
    auto cfs = db_->create_column_families({{"a", {}}});
    ASSERT_TRUE(cfs) << cfs.error().display();
    a_ = (*cfs)[0];
  }
  void put(std::string_view k, std::string_view v) {
    auto t = db_->begin();
    ASSERT_TRUE(t.put(a_, k, v));
    ASSERT_TRUE(t.commit());
  }
  void del(std::string_view k) {
    auto t = db_->begin();
    ASSERT_TRUE(t.del(a_, k));
    ASSERT_TRUE(t.commit());
  }
  // Every key the iterator shows, first to last.
  static std::vector<std::string> keys(Iterator it) {
    std::vector<std::string> out;
    for (it.seek_to_first(); it.valid(); it.next()) out.emplace_back(it.key());
    return out;
  }

  common::TempDir dir_{"txn-answers"};
  std::optional<DB> db_;
  ColumnFamilyRef a_;
};

// A level-4 transaction scans a range, another commits a change inside it, then the first commits
// a write elsewhere: what the scan read has changed, so the commit is refused. A change outside
// the range, or at a lower level, lets it through.
TEST_P(TxnAnswersTest, ALevelFourScanIsValidatedAtCommit) {
  struct Case {
    const char* name;
    uint8_t level;
    const char* change;  // the key the other transaction writes
    bool deletes;        // ... by a delete of a stored key instead of a put
    bool refused;
  };
  const std::vector<Case> cases = {
      {"phantom inserted", 4, "m2", false, true},
      {"scanned key rewritten", 4, "m1", false, true},
      {"scanned key deleted", 4, "m1", true, true},
      {"insert past the range", 4, "z", false, false},
      {"phantom at level 3", 3, "m2", false, false},
  };
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string p = std::to_string(round++);
    put(p + "m1", "v");
    auto reader = db_->begin_with_isolation(c.level);
    EXPECT_EQ(keys(reader.new_iterator_bounded(a_, Bound::included(p + "m"),
                                               Bound::excluded(p + "n"))),
              std::vector<std::string>{p + "m1"});
    if (c.deletes) {
      del(p + c.change);
    } else {
      put(p + c.change, "other");
    }
    ASSERT_TRUE(reader.put(a_, p + "out", "x"));
    auto r = reader.commit();
    EXPECT_EQ(!r, c.refused) << (r ? "committed" : r.error().display());
  }
}

INSTANTIATE_TEST_SUITE_P(Layouts, TxnAnswersTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Unified" : "PerFamily"; });

}  // namespace
}  // namespace kelvarin::tulmdb
