// The MANIFEST record of one table file. Kept apart from the MANIFEST codec so that the table
// writer, the column families and compaction can name it without pulling the codec in.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace kelvarin::tulmdb {

// What a merge of a table on its own would drop. At the bottom of its column family, once no
// snapshot lies below `seq`: the versions that a newer version of their key in the same table
// hides, and the tombstones (`versions` of them). `seq` is the newest sequence among those hiding
// versions and tombstones, so that from then on every one of them goes. `bytes` is their key and
// value bytes, `of_bytes` those of every entry of the table.
//
// Of those, the `hidden` versions alone (no tombstone a newer version does not hide) go in a
// merge above the bottom too, once no snapshot lies below `hidden_seq`, the newest of their keys'
// newest versions.
//
// Besides, the newest version of a key that is no tombstone and expires goes at the bottom once
// it has expired and no snapshot lies below it: `expiring` of them, the last to expire at
// `expires_by`, the newest at `expiring_seq`, with `expiring_bytes` of keys and values.
struct Reclaimable {
  uint64_t seq = 0;
  uint64_t bytes = 0;
  uint64_t of_bytes = 0;
  uint64_t versions = 0;
  uint64_t hidden = 0;
  uint64_t hidden_seq = 0;
  uint64_t hidden_bytes = 0;
  uint64_t expiring = 0;
  int64_t expires_by = 0;
  uint64_t expiring_seq = 0;
  uint64_t expiring_bytes = 0;

  friend bool operator==(const Reclaimable&, const Reclaimable&) = default;
};

// The deepest level a table can be in. A merge goes one level further down only while the level
// it would fill is over its size limit, the write buffer size times the multiplier (at least 2)
// to the power of the level less one: from level 65 on that limit is past any byte count, so no
// merge writes below it.
inline constexpr uint32_t kMaxLevel = 65;

// Table numbers lie below this: the block cache keeps a table's value records under its number
// with this bit set, apart from the blocks of every table.
inline constexpr uint64_t kTableNumberLimit = uint64_t{1} << 63;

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
  // Known for the tables this process wrote, from the entries the writer was given; not in the
  // MANIFEST, so a table loaded from it has none until the compaction thread, in a quiet moment,
  // counts its entries. A hint for choosing what to compact: it takes no part in comparing two
  // records.
  std::optional<Reclaimable> reclaimable;

  friend bool operator==(const SstMeta& a, const SstMeta& b) {
    return a.created_ns == b.created_ns && a.smallest == b.smallest && a.largest == b.largest &&
           a.partition == b.partition && a.tier == b.tier && a.id == b.id &&
           a.entries == b.entries && a.tombstones == b.tombstones && a.max_seq == b.max_seq &&
           a.klog_bytes == b.klog_bytes && a.vlog_bytes == b.vlog_bytes && a.level == b.level;
  }
};

}  // namespace kelvarin::tulmdb
