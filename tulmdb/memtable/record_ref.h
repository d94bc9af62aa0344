// The borrowed form of one write that a commit hands to the log and to the memtable.
#pragma once

#include <cstdint>
#include <string_view>

namespace kelvarin::tulmdb {

struct RecordRef {
  std::string_view key;
  std::string_view value;
  uint64_t seq = 0;
  int64_t expire_at = 0;  // nanoseconds since the Unix epoch; 0: never
  uint8_t tombstone = 0;
  uint8_t aux = 0;
};

}  // namespace kelvarin::tulmdb
