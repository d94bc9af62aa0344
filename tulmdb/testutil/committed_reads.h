// Checks what read-committed reads of a column family show, through every kind of read.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "tulmdb/column_family/column_family.h"

namespace kelvarin::tulmdb::testutil {

// At `seq`, point reads, one batched read and a scan all show exactly `want`: each of its keys
// with its value and no other key; each key of `absent` is found by neither read.
inline void expect_committed_reads(const ColumnFamily& cf, uint64_t seq,
                                   const std::map<std::string, std::string>& want,
                                   const std::vector<std::string>& absent) {
  using ReadAt = ColumnFamily::ReadAt;
  std::vector<std::string_view> keys;
  for (const auto& [k, v] : want) {
    keys.push_back(k);
    auto got = cf.get(k, seq, ReadAt::Committed);
    EXPECT_EQ(got.value_or("absent"), v) << "point read of " << k;
  }
  for (const auto& k : absent) {
    keys.push_back(k);
    EXPECT_FALSE(cf.get(k, seq, ReadAt::Committed)) << "point read of " << k;
  }
  std::vector<Result<std::string>> many;
  cf.get_many(keys, seq, many, ReadAt::Committed);
  ASSERT_EQ(many.size(), keys.size());
  for (size_t i = 0; i < keys.size(); ++i) {
    const auto w = want.find(std::string(keys[i]));
    if (w == want.end()) {
      EXPECT_FALSE(many[i]) << "batched read of " << keys[i];
    } else {
      EXPECT_EQ(many[i].value_or("absent"), w->second) << "batched read of " << keys[i];
    }
  }
  std::map<std::string, std::string> scanned;
  auto it = cf.new_iterator(seq, nullptr, Bound::unbounded(), Bound::unbounded(),
                            ReadAt::Committed);
  for (it.seek_to_first(); it.valid(); it.next()) scanned.emplace(it.key(), it.value());
  EXPECT_TRUE(it.status());
  EXPECT_EQ(scanned, want) << "scan";
}

}  // namespace kelvarin::tulmdb::testutil
