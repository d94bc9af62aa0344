// The borrowed form of one write that a commit hands to the log and to the memtable.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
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

// The sequence numbers of one commit, taken by the store only once it has admitted the commit.
// A memtable rotation waits for admitted commits and holds back new ones, so numbering inside
// the admission means that every version in an older memtable is older than every version in a
// newer one; numbering before it would let a commit that waited at the gate put an older version
// into the newer memtable, above a newer version that is flushed (and perhaps compacted into a
// dropped tombstone) first. Until then each record's `seq` holds its offset in the commit.
struct SeqBlock {
  std::atomic<uint64_t>* next = nullptr;
  uint64_t count = 0;
  std::optional<uint64_t> base;  // set once the numbers are taken

  // The first number of the block; taken on the first call only.
  uint64_t take() {
    if (!base) base = next->fetch_add(count, std::memory_order_acq_rel);
    return *base;
  }
};

}  // namespace kelvarin::tulmdb
