#include "tulmdb/wal/unified_batch.h"

namespace kelvarin::tulmdb {

namespace {

void put_cf_id(std::string& out, uint64_t id) {
  for (int i = 7; i >= 0; --i) out.push_back(static_cast<char>((id >> (8 * i)) & 0xff));
}

}  // namespace

std::string composite_key(uint64_t cf_id, std::string_view user_key) {
  std::string out;
  out.reserve(kCfIdLen + user_key.size());
  put_cf_id(out, cf_id);
  out.append(user_key);
  return out;
}

std::optional<std::pair<uint64_t, std::string_view>> split_composite_key(std::string_view key) {
  if (key.size() < kCfIdLen) return std::nullopt;
  uint64_t id = 0;
  for (size_t i = 0; i < kCfIdLen; ++i) id = (id << 8) | static_cast<uint8_t>(key[i]);
  return std::pair{id, key.substr(kCfIdLen)};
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
      put_cf_id(keys_, g.cf_id);
      keys_.append(r.key);
      RecordRef c = r;
      c.key = std::string_view(keys_).substr(at, kCfIdLen + r.key.size());
      records_.push_back(c);
    }
  }
}

}  // namespace kelvarin::tulmdb
