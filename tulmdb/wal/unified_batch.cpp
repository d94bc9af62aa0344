#include "tulmdb/wal/unified_batch.h"

#include <cstring>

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

namespace {
// The buffers of the thread's last batch, kept for its next one: a commit's batch lives only
// through the commit, and a thread commits one after the other. Large ones are not kept.
constexpr size_t kKeptKeyBytes = size_t{64} << 10;
constexpr size_t kKeptRecords = 1024;
thread_local std::string t_spare_keys;
thread_local std::vector<RecordRef> t_spare_records;
}  // namespace

UnifiedBatch::~UnifiedBatch() {
  if (keys_.capacity() <= kKeptKeyBytes && keys_.capacity() > t_spare_keys.capacity()) {
    keys_.clear();
    t_spare_keys.swap(keys_);
  }
  if (records_.capacity() <= kKeptRecords && records_.capacity() > t_spare_records.capacity()) {
    records_.clear();
    t_spare_records.swap(records_);
  }
}

UnifiedBatch::UnifiedBatch(std::span<const CfRecords> groups) {
  keys_.swap(t_spare_keys);
  records_.swap(t_spare_records);
  size_t bytes = 0;
  size_t count = 0;
  for (const auto& g : groups) {
    count += g.records.size();
    for (const auto& r : g.records) bytes += kCfIdLen + r.key.size();
  }
  records_.reserve(count);
  // Written in place at its final size, so the views taken below stay valid.
  keys_.resize_and_overwrite(bytes, [&](char* data, size_t) {
    char* at = data;
    for (const auto& g : groups) {
      for (const auto& r : g.records) {
        common::store_be64(at, g.cf_id);
        if (!r.key.empty()) std::memcpy(at + kCfIdLen, r.key.data(), r.key.size());
        RecordRef c = r;
        c.key = std::string_view(at, kCfIdLen + r.key.size());
        records_.push_back(c);
        at += kCfIdLen + r.key.size();
      }
    }
    return bytes;
  });
}

}  // namespace kelvarin::tulmdb
