// The MANIFEST record of one table file. Kept apart from the MANIFEST codec so that the table
// writer, the column families and compaction can name it without pulling the codec in.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace kelvarin::tulmdb {

struct SstMeta {
  // Wall-clock creation time in nanoseconds since the Unix epoch; absent when none was recorded.
  std::optional<uint64_t> created_ns;
  std::string smallest;  // first user key, in the column family's comparator order
  std::string largest;   // last user key
  // Bottom-level partition holding the table; absent for none.
  std::optional<std::string> partition;
  // Storage tier whose directory holds the files; absent means the database directory itself.
  std::optional<std::string> tier;
  uint64_t id = 0;  // file number: `{id}.klog` and `{id}.vlog`
  uint64_t entries = 0;
  uint64_t tombstones = 0;
  uint64_t max_seq = 0;
  uint64_t klog_bytes = 0;
  uint64_t vlog_bytes = 0;  // 0 when the table has no vlog file
  uint32_t level = 0;

  friend bool operator==(const SstMeta&, const SstMeta&) = default;
};

}  // namespace kelvarin::tulmdb
