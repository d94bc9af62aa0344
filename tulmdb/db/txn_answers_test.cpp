// Answers of transactions and their iterators in corners a random walk reaches rarely: conflicts
// between transactions, iterators held open while the store changes, and reads after the end.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/temp_dir.h"
#include "tulmdb/compaction/runner.h"
#include "tulmdb/db/db.h"
#include "tulmdb/db/db_inner.h"
#include "tulmdb/db/testutil/one_family.h"
#include "tulmdb/db/txn.h"
#include "tulmdb/unified/unified_store.h"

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
    auto cfs = db_->create_column_families({{"a", {}}, {"b", {}}});
    ASSERT_TRUE(cfs) << cfs.error().display();
    a_ = (*cfs)[0];
    b_ = (*cfs)[1];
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
  // Writes the memtables holding family a as a table and waits for it.
  void flush() {
    testutil::flush_and_wait(*db_, a_, GetParam());
  }
  // Every key the iterator shows, first to last.
  static std::vector<std::string> keys(Iterator it) {
    std::vector<std::string> out;
    for (it.seek_to_first(); it.valid(); it.next()) out.emplace_back(it.key());
    return out;
  }

  common::TempDir dir_{"txn-answers"};
  std::optional<DB> db_;
  ColumnFamilyRef a_, b_;
};

// Write-write conflicts: a stored "k", then two transactions at one level; the other commits its
// change of k (or of k in another family) after the first began, then the first commits its own
// writes of k. From level 3 on a key changed since the snapshot refuses the commit, whatever the
// change and however often the first wrote it; below, the later commit wins.
TEST_P(TxnAnswersTest, WriteWriteConflicts) {
  enum class Other { Puts, Deletes, DeletesAbsent, PutsOtherFamily, PutsAndFlushes };
  struct Case {
    const char* name;
    uint8_t level;
    Other other;
    std::vector<std::optional<std::string>> mine;  // puts of k; none: a delete of k
    bool refused;
  };
  const std::vector<Case> cases = {
      {"put over a put", 3, Other::Puts, {"mine"}, true},
      {"put over a delete", 3, Other::Deletes, {"mine"}, true},
      {"delete over a delete", 3, Other::Deletes, {std::nullopt}, true},
      {"put over a delete of an absent key", 3, Other::DeletesAbsent, {"mine"}, true},
      {"written twice", 3, Other::Puts, {"x", "mine"}, true},
      {"put, delete, put", 3, Other::Puts, {"x", std::nullopt, "mine"}, true},
      {"put over a flushed put", 3, Other::PutsAndFlushes, {"mine"}, true},
      {"put over a put at level 4", 4, Other::Puts, {"mine"}, true},
      {"same key in another family", 3, Other::PutsOtherFamily, {"mine"}, false},
      {"level 2", 2, Other::Puts, {"mine"}, false},
      {"read committed", 1, Other::Puts, {"mine"}, false},
      {"read committed over a delete", 1, Other::Deletes, {"x", "mine"}, false},
      {"read uncommitted", 0, Other::Puts, {"mine"}, false},
  };
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string k = "k" + std::to_string(round++);
    if (c.other != Other::DeletesAbsent) put(k, "stored");
    auto mine = db_->begin_with_isolation(c.level);
    {
      auto other = db_->begin_with_isolation(c.level);
      switch (c.other) {
        case Other::Puts:
        case Other::PutsAndFlushes:
          ASSERT_TRUE(other.put(a_, k, "other"));
          break;
        case Other::Deletes:
        case Other::DeletesAbsent:
          ASSERT_TRUE(other.del(a_, k));
          break;
        case Other::PutsOtherFamily:
          ASSERT_TRUE(other.put(b_, k, "other"));
          break;
      }
      ASSERT_TRUE(other.commit());
      if (c.other == Other::PutsAndFlushes) {
        flush();
      }
    }
    for (const auto& w : c.mine) ASSERT_TRUE(w ? mine.put(a_, k, *w) : mine.del(a_, k));
    auto r = mine.commit();
    EXPECT_EQ(!r, c.refused) << (r ? "committed" : r.error().display());
    auto after = db_->begin();
    const auto& last = c.mine.back();
    if (c.refused) {
      EXPECT_EQ(after.get(a_, k).value_or("<none>"),
                c.other == Other::Puts || c.other == Other::PutsAndFlushes ? "other" : "<none>");
    } else {
      EXPECT_EQ(after.get(a_, k).value_or("<none>"), last.value_or("<none>"));
    }
  }
}

// An iterator keeps answering at its read sequence while the store changes under it: a walk
// started over stored versions, tombstones and own writes goes on, both ways, across newer
// commits, a memtable rotation with its flush, and a compaction that merges the tables it reads.
TEST_P(TxnAnswersTest, AnOpenIteratorIsUnmovedByFlushesAndMerges) {
  enum class Between { Nothing, Commits, Flush, Compaction };
  for (const Between between : {Between::Nothing, Between::Commits, Between::Flush,
                                Between::Compaction}) {
    SCOPED_TRACE(static_cast<int>(between));
    const std::string p = "r" + std::to_string(static_cast<int>(between));
    // Stored: p1..p7 in a table, p3 and p5 deleted in the memtable, p6 rewritten.
    for (const char* k : {"1", "2", "3", "4", "5", "6", "7"}) put(p + k, "old");
    flush();
    del(p + "3");
    del(p + "5");
    put(p + "6", "new");
    auto txn = db_->begin();
    ASSERT_TRUE(txn.put(a_, p + "3", "own"));
    ASSERT_TRUE(txn.del(a_, p + "4"));
    ASSERT_TRUE(txn.put(a_, p + "4", "own"));
    ASSERT_TRUE(txn.del(a_, p + "7"));
    const std::vector<std::pair<std::string, std::string>> want = {
        {p + "1", "old"}, {p + "2", "old"}, {p + "3", "own"}, {p + "4", "own"}, {p + "6", "new"}};
    auto it = txn.new_iterator_bounded(a_, Bound::excluded(p), Bound::excluded(p + "8"));
    it.seek(p + "2");
    ASSERT_TRUE(it.valid());
    ASSERT_EQ(it.key(), p + "2");
    switch (between) {
      case Between::Nothing:
        break;
      case Between::Commits:
        for (const char* k : {"1", "2", "3", "5", "7"}) put(p + k, "later");
        del(p + "6");
        break;
      case Between::Flush:
        for (const char* k : {"2", "5"}) put(p + k, "later");
        flush();
        break;
      case Between::Compaction:
        put(p + "5", "later");
        flush();
        ASSERT_TRUE(compaction::run(*db_->inner(), a_));
        break;
    }
    // Forwards to the end, then backwards over everything, then forwards again from the start.
    std::vector<std::pair<std::string, std::string>> got;
    for (; it.valid(); it.next()) got.emplace_back(it.key(), it.value());
    EXPECT_EQ(got, std::vector(want.begin() + 1, want.end()));
    got.clear();
    for (it.seek_to_last(); it.valid(); it.prev()) got.emplace_back(it.key(), it.value());
    EXPECT_EQ(got, std::vector(want.rbegin(), want.rend()));
    got.clear();
    for (it.seek_to_first(); it.valid(); it.next()) got.emplace_back(it.key(), it.value());
    EXPECT_EQ(got, want);
    EXPECT_TRUE(it.status());
  }
}

// Reads of a transaction after its commit, accepted or refused: its snapshot is let go at the
// commit and its writes with an accepted one, so the answers a read could give would be neither
// what the transaction saw nor what is stored now.
TEST_P(TxnAnswersTest, AFinishedTransactionRefusesReads) {
  for (const bool conflicts : {false, true}) {
    SCOPED_TRACE(conflicts ? "refused commit" : "accepted commit");
    const std::string k = conflicts ? "f-refused" : "f-accepted";
    put(k, "v1");
    auto txn = db_->begin();
    ASSERT_TRUE(txn.put(a_, k, "mine"));
    if (conflicts) put(k, "other");
    ASSERT_EQ(!txn.commit(), conflicts);
    // The old version goes once no snapshot needs it.
    put(k, "v3");
    flush();
    ASSERT_TRUE(compaction::run(*db_->inner(), a_));
    auto got = txn.get(a_, k);
    ASSERT_FALSE(got) << *got;
    EXPECT_EQ(got.error().display(), "invalid arguments: transaction already finished");
    const std::string_view many[] = {k, "absent"};
    std::vector<Result<std::string>> answers;
    txn.get_many(a_, many, answers);
    ASSERT_EQ(answers.size(), 2u);
    for (const auto& a : answers) {
      ASSERT_FALSE(a) << *a;
      EXPECT_EQ(a.error().display(), "invalid arguments: transaction already finished");
    }
    auto it = txn.new_iterator(a_);
    it.seek_to_first();
    EXPECT_FALSE(it.valid()) << it.key() << "=" << it.value();
    ASSERT_FALSE(it.status());
    EXPECT_EQ(it.status().error().display(), "invalid arguments: transaction already finished");
  }
}

INSTANTIATE_TEST_SUITE_P(Layouts, TxnAnswersTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Unified" : "PerFamily"; });

}  // namespace
}  // namespace kelvarin::tulmdb
