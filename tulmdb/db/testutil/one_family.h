// A database of one column family "a" with a small write buffer and one flush thread, in a
// temporary directory of its own, for tests that drive the column family directly.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <thread>

#include "common/temp_dir.h"
#include "tulmdb/column_family/column_family.h"
#include "tulmdb/db/db.h"
#include "tulmdb/db/db_inner.h"
#include "tulmdb/unified/unified_store.h"

namespace kelvarin::tulmdb::testutil {

// Waits until every flush the database has been sent is done.
inline void wait_flushed(const DB& db) {
  while (db.inner()->pending_flushes->load() != 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// Rotates the memtable that takes `cf`'s writes (the database's shared one in the unified layout)
// and waits until its flush is done.
inline void flush_and_wait(DB& db, const ColumnFamilyRef& cf, bool unified) {
  if (unified) {
    db.inner()->unified->rotate(true);
  } else {
    cf->rotate_memtable(true);
  }
  wait_flushed(db);
}

class OneFamilyDb : public ::testing::Test {
 protected:
  explicit OneFamilyDb(const char* dir_name) : dir_(dir_name) {}

  void SetUp() override {
    Options o(dir_.path());
    o.flush_threads = 1;
    auto db = DB::open(o);
    ASSERT_TRUE(db);
    db_.emplace(std::move(*db));
    ColumnFamilyConfig cfg;
    cfg.write_buffer_size = 1 << 20;
    auto cfs = db_->create_column_families({{"a", cfg}});
    ASSERT_TRUE(cfs);
    cf_ = (*cfs)[0];
  }

  common::TempDir dir_;
  std::optional<DB> db_;
  ColumnFamilyRef cf_;
};

}  // namespace kelvarin::tulmdb::testutil
