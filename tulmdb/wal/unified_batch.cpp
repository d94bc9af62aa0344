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
// through the commit, and a thread commits one after the other. Those of a bulk write's commit
// (about nine thousand records) are kept too: allocated afresh, their pages were faulted in
// before the commit reached its log, for as long as the log's own write took. Larger ones are not
// kept.
constexpr size_t kKeptKeyBytes = size_t{1} << 20;
constexpr size_t kKeptRecords = 16384;
struct Spare {
  std::unique_ptr<char[]> keys;
  size_t keys_cap = 0;
  std::vector<RecordRef> records;
};
thread_local Spare t_spare;
}  // namespace

UnifiedBatch::~UnifiedBatch() {
  Spare& spare = t_spare;
  if (keys_cap_ <= kKeptKeyBytes && keys_cap_ > spare.keys_cap) {
    spare.keys = std::move(keys_);
    spare.keys_cap = keys_cap_;
  }
  if (records_.capacity() <= kKeptRecords && records_.capacity() > spare.records.capacity()) {
    records_.clear();
    spare.records.swap(records_);
  }
}

UnifiedBatch::UnifiedBatch(std::span<const CfRecords> groups) {
  Spare& spare = t_spare;
  size_t bytes = 0;
  size_t count = 0;
  for (const auto& g : groups) {
    count += g.records.size();
    for (const auto& r : g.records) bytes += kCfIdLen + r.key.size();
  }
  if (bytes <= spare.keys_cap) {
    keys_ = std::move(spare.keys);
    keys_cap_ = spare.keys_cap;
    spare.keys_cap = 0;
  } else {
    keys_cap_ = bytes;
    keys_ = std::make_unique_for_overwrite<char[]>(keys_cap_);
  }
  records_.swap(spare.records);
  records_.reserve(count);
  // Written in place; the buffer is not reallocated, so the views taken stay valid.
  char* at = keys_.get();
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
}

}  // namespace kelvarin::tulmdb
