// Byte-level pieces of a table: the entry encoding, framed blocks (13-byte header + payload), the
// 64-byte footer and the value-log path rule. Everything here is little-endian.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "common/coding.h"
#include "tulmdb/error.h"
#include "tulmdb/sst/sst_meta.h"

namespace kelvarin::tulmdb {

// Entry flags (shared with the memtable and the log for bits 0, 1 and 4).
inline constexpr uint8_t kEntryTombstone = 0x01;
inline constexpr uint8_t kEntryHasExpiry = 0x02;
inline constexpr uint8_t kEntryInVlog = 0x04;
inline constexpr uint8_t kEntryAux = 0x10;

// Footer flags.
inline constexpr uint8_t kFooterHasFilter = 0x01;
inline constexpr uint8_t kFooterBtreeIndex = 0x02;
inline constexpr uint8_t kFooterRestarts = 0x04;
inline constexpr uint8_t kFooterValueHeader = 0x08;

inline constexpr size_t kBlockHeaderSize = 13;
inline constexpr size_t kFooterSize = 64;
inline constexpr size_t kValueRecordHeaderSize = 9;
// Block payloads and value record payloads carry 32-bit lengths.
inline constexpr uint64_t kMaxPayloadBytes = 0xFFFFFFFFull;
// The longest user key a table holds. Its index block keeps the table's first key and the key of
// its last block's last entry, for a table of one key the same key twice, and that block's length
// is 32-bit as every block's is; 64 bytes are left for the varints around the two. A longer key
// would be taken by a commit, logged, and then fail every flush of its memtable.
inline constexpr uint64_t kMaxTableKeyLen = (kMaxPayloadBytes - 64) / 2;
// TooLarge for a user key longer than kMaxTableKeyLen.
Status check_table_key(std::string_view key);
// The index block of a table keeps its first key and, per data block, a separator no longer than
// the block's last key with three varints: each version may end a block, so a table whose
// versions were charged table_index_charge(key length) each, at most kTableIndexBudget in all,
// has an index within a block's 32-bit length whatever its first key (the B-tree form's nodes
// hold no more). Keys that each pass check_table_key could otherwise add up past it in one
// memtable, and every flush of it would fail.
inline constexpr uint64_t kTableIndexBudget = kMaxPayloadBytes - kMaxTableKeyLen - 24;
inline constexpr uint64_t table_index_charge(uint64_t key_len) { return key_len + 40; }
// TooLarge for a commit whose versions alone are charged more than `budget`.
Status refuse_table_index(uint64_t charge, uint64_t budget);
inline constexpr size_t kLegacyValueRecordHeaderSize = 4;
// "FENKSST1" read as a big-endian number; stored little-endian it reads "1TSSKNEF".
inline constexpr uint64_t kTableMagic = 0x46454E4B53535431ULL;

// `<stem>.klog` gives `<stem>.vlog`; any other path gets ".vlog" appended.
std::string vlog_path_for(std::string_view klog_path);

inline std::span<const uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}
inline std::string_view as_chars(std::span<const uint8_t> s) {
  return {reinterpret_cast<const char*>(s.data()), s.size()};
}

// Appends one entry. With `in_vlog`, the value bytes are not written: the entry records the value's
// length and the 8-byte offset of its value record instead.
void encode_entry(std::string& out, std::string_view key, std::string_view value, uint64_t seq,
                  int64_t expire_at, bool tombstone, bool aux, bool in_vlog = false,
                  uint64_t vlog_offset = 0);

// One decoded entry; offsets are relative to the start of the entries region.
struct DecodedEntry {
  uint64_t key_offset = 0;
  uint64_t key_len = 0;
  uint64_t value_offset = 0;  // inline values only
  uint64_t value_len = 0;     // the raw length for a value in the vlog file
  uint64_t seq = 0;
  int64_t expire_at = 0;
  uint64_t vlog_offset = 0;
  uint8_t flags = 0;
  uint64_t next_offset = 0;

  bool tombstone() const { return (flags & kEntryTombstone) != 0; }
  bool in_vlog() const { return (flags & kEntryInVlog) != 0; }
  bool aux() const { return (flags & kEntryAux) != 0; }
  // Views into the region the entry was decoded from, whose decoding checked that both lie
  // inside it.
  std::string_view key(std::string_view region) const {
    return std::string_view(region.data() + key_offset, key_len);
  }
  std::string_view inline_value(std::string_view region) const {
    return std::string_view(region.data() + value_offset, in_vlog() ? 0 : value_len);
  }
};

// Decodes the entry at `offset` of an entries region; Corruption "sst: malformed entry".
Result<DecodedEntry> decode_entry(std::string_view region, uint64_t offset);

// Appends `raw` framed with `codec`, compressed only when that is strictly shorter (else codec 0).
// Returns the bytes appended; InvalidArgs for a codec above 5, TooLarge for a payload that does
// not fit the 32-bit lengths.
Result<size_t> write_block(std::string& out, uint8_t codec, std::string_view raw);

struct ReadBlock {
  std::string payload;  // raw (decompressed)
  size_t framed_size = 0;
};

// Unpacks the framed block at the front of `framed` (bytes after it are ignored): header, CRC-32,
// decompression, raw length.
Result<ReadBlock> read_block(std::string_view framed);

// The same checks as read_block, but turns the framed block at the front of `buf` into its raw
// payload in place: an uncompressed payload is moved down over the header instead of copied into
// a second buffer. On failure `buf` is left in an unspecified state.
Status read_block_in_place(std::string& buf);

// The same checks as read_block on the framed block at the front of `framed`, without moving
// anything: the raw payload of a block stored uncompressed is where it lies inside `framed`; a
// compressed one is decompressed into `unpacked` and the result views that.
Result<std::string_view> block_payload(std::string_view framed, std::string& unpacked);

// Where a block lives in the klog file: its first byte and its framed size.
struct BlockHandle {
  uint64_t offset = 0;
  uint64_t size = 0;
};

struct Footer {
  uint64_t index_offset = 0;
  uint64_t index_size = 0;
  uint64_t filter_offset = 0;
  uint64_t filter_size = 0;
  uint64_t entries = 0;
  uint64_t max_seq = 0;
  uint8_t flags = 0;

  void encode_to(std::string& out) const;
  // Corruption "sst: corruption detected" unless `bytes` is 64 bytes ending in the magic.
  static Result<Footer> decode(std::string_view bytes);
};

// What the table writer returns about a finished table.
struct FileMeta {
  std::string smallest;
  std::string largest;
  uint64_t entries = 0;
  uint64_t tombstones = 0;
  uint64_t max_seq = 0;
  uint64_t klog_bytes = 0;
  uint64_t vlog_bytes = 0;
  // What a merge of the table on its own would drop; the writer always counts it.
  std::optional<Reclaimable> reclaimable;

  // The MANIFEST record of this table as file `file_number` on `level`; the creation time,
  // partition and tier are the caller's to set.
  SstMeta to_sst_meta(uint64_t file_number, uint32_t level) const;

  friend bool operator==(const FileMeta&, const FileMeta&) = default;
};

}  // namespace kelvarin::tulmdb
