// A key longer than a table holds is refused by the commit, in either layout, before anything is
// logged: taken, it would fail every flush of its memtable and poison the database. The long key
// is a view of an address range reserved without memory, since the refusal reads only its length.

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <thread>

#include "common/temp_dir.h"
#include "tulmdb/db/db.h"
#include "tulmdb/db/db_inner.h"
#include "tulmdb/db/testutil/one_family.h"
#include "tulmdb/db/txn.h"
#include "tulmdb/sst/block.h"
#include "tulmdb/unified/unified_store.h"
#include "tulmdb/wal/unified_batch.h"

namespace kelvarin::tulmdb {
namespace {

namespace fs = std::filesystem;

// `len` bytes of address space that read as zeros; pages are only ever given if touched.
class ReservedKey {
 public:
  explicit ReservedKey(size_t len) : len_(len) {
    p_ = ::mmap(nullptr, len_, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  }
  ~ReservedKey() {
    if (p_ != MAP_FAILED) ::munmap(p_, len_);
  }
  ReservedKey(const ReservedKey&) = delete;
  ReservedKey& operator=(const ReservedKey&) = delete;
  bool ok() const { return p_ != MAP_FAILED; }
  std::string_view view() const { return {static_cast<const char*>(p_), len_}; }

 private:
  size_t len_;
  void* p_;
};

// Every file of the database directory with its length.
std::map<std::string, uintmax_t> file_sizes(const std::string& dir) {
  std::map<std::string, uintmax_t> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (e.is_regular_file()) out[e.path().string()] = e.file_size();
  }
  return out;
}

TEST(TableKeyLimit, TheLongestKeyATableHoldsPassesAndOneByteMoreIsTooLarge) {
  ReservedKey key(kMaxTableKeyLen + 1);
  ASSERT_TRUE(key.ok());
  EXPECT_TRUE(check_table_key(key.view().substr(0, kMaxTableKeyLen)));
  EXPECT_TRUE(check_table_key({}));
  auto s = check_table_key(key.view());
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().kind(), TulmError::Kind::TooLarge);
  EXPECT_NE(s.error().display().find("a table holds"), std::string::npos) << s.error().display();
}

TEST(TableKeyLimit, ACommitOfAKeyNoTableHoldsIsRefusedBeforeItIsLogged) {
  ReservedKey key(kMaxTableKeyLen + 1);
  ASSERT_TRUE(key.ok());
  for (const bool unified : {false, true}) {
    SCOPED_TRACE(unified ? "unified layout" : "per-column-family layout");
    common::TempDir dir("tulm-keylimit");
    Options o(dir.path());
    o.unified_memtable = unified;
    {
      auto db = DB::open(o);
      ASSERT_TRUE(db) << db.error().display();
      ASSERT_TRUE(db->create_column_families({{"c", {}}}));
      auto cf = db->get_column_family("c");
      ASSERT_TRUE(cf);
      const auto before = file_sizes(dir.path());
      // Alone and behind a key of ordinary length: the whole commit is refused.
      RecordRef recs[] = {{"short", "v", 1, 0, 0, 0}, {key.view(), "v", 2, 0, 0, 0}};
      for (const size_t first : {size_t{1}, size_t{0}}) {
        std::span<RecordRef> ops(recs + first, std::size(recs) - first);
        Status s;
        if (unified) {
          const CfRecords group{cf->id(), ops};
          s = db->inner()->unified->commit(std::span<const CfRecords>(&group, 1), nullptr);
        } else {
          s = cf->apply_commit(ops, nullptr);
        }
        ASSERT_FALSE(s);
        EXPECT_EQ(s.error().kind(), TulmError::Kind::TooLarge) << s.error().display();
      }
      EXPECT_EQ(file_sizes(dir.path()), before) << "nothing of the refused commits is logged";

      // The database goes on: a commit after it is taken, flushed and read back.
      auto t = db->begin();
      ASSERT_TRUE(t.put(cf, "k", "v"));
      ASSERT_TRUE(t.commit());
      testutil::flush_and_wait(*db, cf, unified);
      EXPECT_EQ(cf->l0_len(), 1u);
      ASSERT_TRUE(db->close());
    }
    auto db = DB::open(o);
    ASSERT_TRUE(db) << db.error().display();
    auto cf = db->get_column_family("c");
    ASSERT_TRUE(cf);
    auto t = db->begin();
    auto got = t.get(cf, "k");
    ASSERT_TRUE(got) << got.error().display();
    EXPECT_EQ(*got, "v");
    EXPECT_FALSE(t.get(cf, "short"));
  }
}

// The transaction refuses such a key as it is put or deleted, with the error its commit would
// give, and goes on to commit the rest; a key a table holds is buffered.
TEST(TableKeyLimit, APutOrDeleteOfAKeyNoTableHoldsIsRefusedAsTheCommitRefusesIt) {
  ReservedKey key(kMaxTableKeyLen + 1);
  ASSERT_TRUE(key.ok());
  const std::string expected = check_table_key(key.view()).error().display();
  for (const bool unified : {false, true}) {
    SCOPED_TRACE(unified ? "unified layout" : "per-column-family layout");
    common::TempDir dir("tulm-keylimit");
    Options o(dir.path());
    o.unified_memtable = unified;
    auto db = DB::open(o);
    ASSERT_TRUE(db) << db.error().display();
    ASSERT_TRUE(db->create_column_families({{"c", {}}}));
    auto cf = db->get_column_family("c");
    ASSERT_TRUE(cf);
    auto t = db->begin();
    ASSERT_TRUE(t.put(cf, "short", "v"));
    for (auto s : {t.put(cf, key.view(), "v"), t.del(cf, key.view())}) {
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().kind(), TulmError::Kind::TooLarge);
      EXPECT_EQ(s.error().display(), expected);
    }
    ASSERT_TRUE(t.commit());
    auto r = db->begin();
    EXPECT_EQ(r.get(cf, "short").value_or("?"), "v");
    ASSERT_TRUE(db->close());
  }
}

// Keys that each fit a table can together overflow the index of the table their memtable's flush
// writes (a block whose length is 32-bit): the commit that would pass it starts the next
// memtable instead, and a commit whose keys alone pass it is refused before it is logged.
// Without either, every flush of that memtable would fail and poison the database. The budget is
// lowered through the test seam so that the keys need no gigabytes.
TEST(TableKeyLimit, KeysThatTogetherOverflowATableIndexStartTheNextMemtableOrAreRefused) {
  const std::string a(3000, 'a'), b(3000, 'b'), c(3000, 'c'), d(3000, 'd');
  const uint64_t budget = 2 * table_index_charge(3000) + 10;  // two of the keys, not three
  for (const bool unified : {false, true}) {
    SCOPED_TRACE(unified ? "unified layout" : "per-column-family layout");
    common::TempDir dir("tulm-indexlimit");
    Options o(dir.path());
    o.unified_memtable = unified;
    {
      auto db = DB::open(o);
      ASSERT_TRUE(db) << db.error().display();
      ASSERT_TRUE(db->create_column_families({{"c", {}}}));
      auto cf = db->get_column_family("c");
      ASSERT_TRUE(cf);
      if (unified) {
        db->inner()->unified->set_table_index_budget(budget);
      } else {
        cf->set_table_index_budget(budget);
      }
      auto immutables = [&] {
        return unified ? db->inner()->unified->immutable_count() : cf->immutable_count();
      };
      auto wait_flushed = [&] {
        testutil::wait_flushed(*db);
      };
      for (const std::string* k : {&a, &b}) {
        auto t = db->begin();
        ASSERT_TRUE(t.put(cf, *k, "v" + k->substr(0, 1)));
        ASSERT_TRUE(t.commit());
      }
      wait_flushed();
      EXPECT_EQ(cf->l0_len(), 0u) << "two keys fit one table";
      EXPECT_EQ(immutables(), 0u);

      // Three keys in one commit take more than any table's index holds.
      const auto before = file_sizes(dir.path());
      RecordRef recs[] = {{a, "x", 1, 0, 0, 0}, {c, "x", 2, 0, 0, 0}, {d, "x", 3, 0, 0, 0}};
      Status s;
      if (unified) {
        const CfRecords group{cf->id(), recs};
        s = db->inner()->unified->commit(std::span<const CfRecords>(&group, 1), nullptr);
      } else {
        s = cf->apply_commit(recs, nullptr);
      }
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().kind(), TulmError::Kind::TooLarge) << s.error().display();
      EXPECT_NE(s.error().display().find("table's index"), std::string::npos)
          << s.error().display();
      EXPECT_EQ(file_sizes(dir.path()), before) << "nothing of the refused commit is logged";

      // A third key alone: the memtable holding two goes to its table first.
      {
        auto t = db->begin();
        ASSERT_TRUE(t.put(cf, c, "vc"));
        ASSERT_TRUE(t.commit());
      }
      wait_flushed();
      EXPECT_EQ(cf->l0_len(), 1u);
      if (unified) {
        db->inner()->unified->rotate(true);
      } else {
        cf->rotate_memtable(true);
      }
      wait_flushed();
      EXPECT_EQ(cf->l0_len(), 2u);
      EXPECT_FALSE(db->inner()->poison->is_poisoned());
      ASSERT_TRUE(db->close());
    }
    auto db = DB::open(o);
    ASSERT_TRUE(db) << db.error().display();
    auto cf = db->get_column_family("c");
    ASSERT_TRUE(cf);
    auto t = db->begin();
    for (const std::string* k : {&a, &b, &c}) {
      auto got = t.get(cf, *k);
      ASSERT_TRUE(got) << got.error().display();
      EXPECT_EQ(*got, "v" + k->substr(0, 1));
    }
    EXPECT_FALSE(t.get(cf, d));
  }
}

}  // namespace
}  // namespace kelvarin::tulmdb
