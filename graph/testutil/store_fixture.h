// A real data store in a temporary directory for the graph tests, with helpers that write rows
// and records directly, and one that damages a family's table files on disk so that reads of it
// fail inside the engine.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "common/temp_dir.h"
#include "proto/canonical.h"
#include "storage/keys.h"
#include "storage/store.h"

namespace kelvarin::graph::testing {

inline types::Uuid16 U(uint8_t last, uint8_t first = 0) {
  types::Uuid16::Bytes b{};
  b[0] = first;
  b[15] = last;
  return types::Uuid16(b);
}

inline std::string B(const types::Uuid16& u) {
  return {reinterpret_cast<const char*>(u.bytes().data()), 16};
}

class StoreFixture : public ::testing::Test {
 protected:
  static constexpr uint32_t kShard = 7;

  void SetUp() override { open(); }

  void open() {
    store_.reset();
    ::testing::internal::CaptureStderr();
    auto s =
        storage::Store::open(dir_.sub("data"), storage::MemoryBudget{"test", 0, 0, 64ull << 20});
    (void)::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(s) << s.error().display();
    store_ = *s;
  }

  const storage::Store& store() const { return *store_; }

  void put(storage::Cf cf, const std::string& key, const std::string& value) {
    auto txn = store_->begin();
    ASSERT_TRUE(txn.put(store_->cf(cf), key, value));
    ASSERT_TRUE(txn.commit());
  }
  void del(storage::Cf cf, const std::string& key) {
    auto txn = store_->begin();
    ASSERT_TRUE(txn.del(store_->cf(cf), key));
    ASSERT_TRUE(txn.commit());
  }
  void put_message(storage::Cf cf, const std::string& key, const google::protobuf::Message& m) {
    put(cf, key, proto::encode_canonical(m));
  }

  // Closes the store (its memtables go to table files), overwrites the tail of every table file
  // of the family, and reopens: the family's rows now fail to read inside the engine.
  void damage_family(storage::Cf cf) {
    store_.reset();
    const std::string dir =
        dir_.sub("data") + "/cf-" + std::string(storage::kDataFamilies[storage::cf_index(cf)].name);
    int damaged = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
      if (e.path().extension() != ".klog") continue;
      std::fstream f(e.path(), std::ios::binary | std::ios::in | std::ios::out);
      f.seekp(-10, std::ios::end);
      f.write("\xde\xad\xbe\xef\xde\xad\xbe\xef", 8);
      ++damaged;
    }
    ASSERT_GT(damaged, 0) << "no table file in " << dir;
    open();
  }

  common::TempDir dir_{"graph"};
  std::shared_ptr<storage::Store> store_;
};

}  // namespace kelvarin::graph::testing
