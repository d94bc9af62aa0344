#include "tulmdb/wal/unified_batch.h"

#include "common/coding.h"

namespace kelvarin::tulmdb {

static_assert(kCfIdLen == 8, "column family ids are 64-bit big-endian");

std::string composite_key(uint64_t cf_id, std::string_view user_key) {
  std::string out;
  out.reserve(kCfIdLen + user_key.size());
  common::put_be64(out, cf_id);
  out.append(user_key);
  return out;
}

std::optional<std::pair<uint64_t, std::string_view>> split_composite_key(std::string_view key) {
  if (key.size() < kCfIdLen) return std::nullopt;
  return std::pair{common::get_be64(key.data()), key.substr(kCfIdLen)};
}

UnifiedBatch::UnifiedBatch(std::span<const CfRecords> groups) {
  size_t bytes = 0;
  size_t count = 0;
  for (const auto& g : groups) {
    count += g.records.size();
    for (const auto& r : g.records) bytes += kCfIdLen + r.key.size();
  }
  // Sized once, so the views taken below stay valid.
  keys_.reserve(bytes);
  records_.reserve(count);
  for (const auto& g : groups) {
    for (const auto& r : g.records) {
      const size_t at = keys_.size();
      common::put_be64(keys_, g.cf_id);
      keys_.append(r.key);
      RecordRef c = r;
      c.key = std::string_view(keys_).substr(at, kCfIdLen + r.key.size());
      records_.push_back(c);
    }
  }
}

}  // namespace kelvarin::tulmdb
