// The log side of the unified layout, where every column family shares one memtable and one log:
// a commit across any number of column families is one frame, its keys prefixed with the 8-byte
// big-endian id of their column family.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tulmdb/memtable/record_ref.h"

namespace kelvarin::tulmdb {

inline constexpr size_t kCfIdLen = 8;

// The writes of one column family within a commit.
struct CfRecords {
  uint64_t cf_id = 0;
  std::span<const RecordRef> records;
};

// The column family id as 8 bytes big-endian, then the user key.
std::string composite_key(uint64_t cf_id, std::string_view user_key);

// The id and the user key of a composite key; none when it is shorter than 8 bytes.
std::optional<std::pair<uint64_t, std::string_view>> split_composite_key(std::string_view key);

// One commit's records with composite keys, groups in the given order and records in order
// within each, all keys in one buffer; values are borrowed from the caller. Logged with one
// append and inserted into the unified memtable as they stand.
class UnifiedBatch {
 public:
  explicit UnifiedBatch(std::span<const CfRecords> groups);
  ~UnifiedBatch();
  UnifiedBatch(const UnifiedBatch&) = delete;
  UnifiedBatch& operator=(const UnifiedBatch&) = delete;

  std::span<const RecordRef> records() const { return records_; }
  // Adds `base` to the sequence number of every record.
  void add_to_seqs(uint64_t base) {
    for (auto& r : records_) r.seq += base;
  }

 private:
  // Every composite key, back to back; `keys_cap_` bytes are allocated.
  std::unique_ptr<char[]> keys_;
  size_t keys_cap_ = 0;
  std::vector<RecordRef> records_;
};

}  // namespace kelvarin::tulmdb
