// Reads that meet a part while it moves between tiers: once the move is done, the table must be
// read from its new copy, and the old copy, deleted, must not stay open in the process.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/temp_dir.h"
#include "tulmdb/compaction/runner.h"
#include "tulmdb/db/db.h"
#include "tulmdb/db/db_inner.h"
#include "tulmdb/db/txn.h"
#include "tulmdb/memtable/epoch.h"
#include "tulmdb/sst/table_reader.h"
#include "tulmdb/storage.h"

namespace kelvarin::tulmdb {
namespace {

namespace fs = std::filesystem;

// The files under `root` that this process still holds open although they were deleted.
std::vector<std::string> deleted_but_open(const std::string& root) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const fs::path target = fs::read_symlink(e.path(), ec);
    if (ec) continue;
    const std::string t = target.string();
    if (t.starts_with(root) && t.ends_with(" (deleted)")) out.push_back(t);
  }
  return out;
}

// Runs a hook once, when the MANIFEST is next put in place.
class ManifestHookOps final : public ForwardingFileOps {
 public:
  std::function<void()> on_manifest;
  Status rename(const std::string& from, const std::string& to) override {
    auto s = ForwardingFileOps::rename(from, to);
    if (to.ends_with("/MANIFEST") && on_manifest) {
      auto hook = std::move(on_manifest);
      on_manifest = nullptr;
      hook();
    }
    return s;
  }
};

// Table cache of one reader, so that a read during the move finds the old copy's reader there
// under the table's file number.
TEST(MovedTableReader, AReadDuringTheMoveEndsOnTheNewCopy) {
  common::TempDir dir("moved-reader");
  const std::string root = fs::canonical(dir.path()).string();
  auto ops = std::make_shared<ManifestHookOps>();
  Options o(root + "/db");
  o.tiers.push_back(TierDef{"cold", root + "/cold", nullptr, false});
  o.part_mover_interval = {};
  auto db = DB::open(o, ops);
  ASSERT_TRUE(db) << db.error().display();
  ColumnFamilyConfig c;
  c.l0_compaction_trigger = 1;
  c.value_log_threshold = 16;
  c.partition_rules = {{"a", "pa"}, {"b", "pb"}};
  auto cfs = db->create_column_families({{"c", c}});
  ASSERT_TRUE(cfs) << cfs.error().display();
  auto cf = (*cfs)[0];
  const std::string big(100, 'v');  // in the value log
  {
    auto t = db->begin();
    for (const char* k : {"a1", "a2", "b1"}) ASSERT_TRUE(t.put(cf, k, big + k));
    ASSERT_TRUE(t.commit());
  }
  cf->rotate_memtable(true);
  while (db->inner()->pending_flushes->load() != 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_TRUE(compaction::run(*db->inner(), cf));
  ASSERT_EQ(cf->bottom_partition_handles("pa").size(), 1u);
  auto expect_a1 = [&] {
    auto t = db->begin();
    auto v = t.get(cf, "a1");
    ASSERT_TRUE(v) << v.error().display();
    EXPECT_EQ(*v, big + "a1");
  };
  expect_a1();  // the hot copy's reader is now in the table cache
  const uint64_t id = cf->bottom_partition_handles("pa").at(0)->meta().id;

  // Between the swap of the handles and the deletion of the old files.
  ops->on_manifest = [&] {
    expect_a1();
    auto t = db->begin();
    auto it = t.new_iterator(cf);
    for (it.seek_to_first(); it.valid(); it.next()) {
    }
  };
  ASSERT_TRUE(db->inner()->relocate_part(cf, "pa", "cold"));
  ASSERT_FALSE(ops->on_manifest) << "the MANIFEST was not written";
  ASSERT_FALSE(fs::exists(fmt::format("{}/db/cf-c/{}.klog", root, id)));

  expect_a1();
  auto moved = cf->bottom_partition_handles("pa");
  ASSERT_EQ(moved.size(), 1u);
  auto reader = moved[0]->reader();
  ASSERT_TRUE(reader) << reader.error().display();
  EXPECT_EQ((*reader)->klog_path(), fmt::format("{}/cold/cf-c/{}.klog", root, id));
  reader->reset();
  // What point reads retired is freed once no read can reach it.
  epoch::drain();
  EXPECT_EQ(deleted_but_open(root), std::vector<std::string>{});
  ASSERT_TRUE(db->close());
}

}  // namespace
}  // namespace kelvarin::tulmdb
