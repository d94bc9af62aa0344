// The table writer: turns versions handed over in internal key order (user key ascending, then
// sequence descending) into one klog file and, when some values are large, one vlog file.
//
// Layout of the klog file: data blocks, the filter block, the index (flat, or B-tree nodes with
// the root last), the 64-byte footer. The filter is sized when the table is finished, from the
// number of distinct user keys it really holds, so large compaction outputs keep the configured
// false-positive rate.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tulmdb/comparator.h"
#include "tulmdb/config.h"
#include "tulmdb/error.h"
#include "tulmdb/sst/block.h"
#include "tulmdb/storage.h"

namespace kelvarin::tulmdb {

struct WriterOptions {
  std::vector<CompressionRule> compression_rules;
  // Only `is_bytewise` is asked, to decide whether separators may be shortened. Null: bytewise.
  std::shared_ptr<const Comparator> comparator;
  double filter_fp_rate = 0.01;
  // Values of at least this many bytes go to the vlog file; 0 means 512.
  uint64_t value_log_threshold = 512;
  // A data block is cut once its raw length reaches this; 0 means 16384.
  uint64_t block_size = 4096;
  // A hint of how many keys will be added (the filter is sized from the real count at finish).
  uint64_t expected_keys = 0;
  // A restart offset every this many entries of a block; 0: no restart arrays.
  uint64_t restart_interval = 8;
  bool filter_enabled = true;
  bool btree_index = false;
  uint8_t default_codec = 0;
  // The file operations the files are written through; null: the real file system.
  std::shared_ptr<FileOps> file_ops;
  // Called with each data block's offset and raw payload (restart array included, as a reader
  // unpacks it) once the block is written: a flush offers them to the block cache.
  std::function<void(uint64_t offset, std::string_view payload)> on_data_block;
};

// One index entry: blocks up to (key, seq) in internal key order live in the block at `offset`.
struct IndexEntry {
  std::string key;
  uint64_t seq = 0;
  uint64_t offset = 0;
  uint64_t size = 0;  // framed size
};

inline constexpr size_t kBtreeFanout = 256;

// Counts what a merge of a table on its own would drop (see `Reclaimable`) from its entries,
// given in internal key order: the writer as it writes them, the compaction thread for a table
// loaded at open. `newest` says whether the entry is the first of its key, as the column family's
// comparator calls keys equal.
class ReclaimCounter {
 public:
  void add(bool newest, uint64_t key_len, uint64_t value_len, uint64_t seq, int64_t expire_at,
           bool tombstone);
  const Reclaimable& result() const { return r_; }

 private:
  Reclaimable r_;
  uint64_t newest_seq_ = 0;  // of the key the last entry belongs to
};

class Writer {
 public:
  // Creates (or truncates) the klog file; the vlog file is created with the first large value.
  static Result<Writer> create(std::string klog_path, WriterOptions options);

  Writer(Writer&&) noexcept;
  Writer& operator=(Writer&&) noexcept;
  ~Writer();

  Status add(std::string_view key, std::string_view value, uint64_t seq, int64_t expire_at,
             bool tombstone, bool aux);

  // Writes the last block, the filter, the index and the footer, syncs both files and their
  // directory. The writer accepts nothing afterwards, whatever the outcome.
  Result<FileMeta> finish();

  const std::string& klog_path() const { return klog_path_; }
  const std::string& vlog_path() const { return vlog_path_; }
  uint64_t entries() const { return entries_; }
  // Bytes written to the klog file so far (offset of the next block).
  uint64_t klog_offset() const { return klog_offset_; }

 private:
  class Output;

  Writer() = default;
  uint8_t codec_for(std::string_view key) const;
  bool same_key(std::string_view a, std::string_view b) const;
  Status flush_block();
  void settle_pending_index(std::string_view next_key);
  Result<BlockHandle> write_meta_block(std::string_view payload);
  Result<uint64_t> append_value_record(uint8_t codec, std::string_view value);
  Status write_btree_index(uint64_t* index_offset, uint64_t* index_size);
  Status check_open() const;

  std::string klog_path_;
  std::string vlog_path_;
  std::unique_ptr<Output> klog_;
  std::unique_ptr<Output> vlog_;
  WriterOptions opts_;
  bool bytewise_ = true;

  std::string block_;
  std::vector<uint32_t> restarts_;
  std::vector<IndexEntry> index_;
  std::optional<IndexEntry> pending_;
  // Hashes of the distinct user keys, added to the filter once its size is known.
  std::vector<uint64_t> key_hashes_;
  std::optional<std::string> first_key_;
  std::string last_key_;
  uint64_t klog_offset_ = 0;
  uint64_t vlog_offset_ = 0;
  uint64_t block_entries_ = 0;
  uint64_t entries_ = 0;
  uint64_t tombstones_ = 0;
  uint64_t max_seq_ = 0;
  uint64_t last_seq_ = 0;
  ReclaimCounter reclaim_;
  bool block_dirty_ = false;
  uint8_t block_codec_ = 0;
  bool finished_ = false;
  std::string scratch_;
};

// Whether `Writer::add` stores a value in the vlog file rather than in its entry: from the
// threshold (0 already taken as 512) on, and whatever the threshold when the entry could not be
// kept in a data block even alone, a block's length being stored in 32 bits. A threshold above
// 4 GiB would otherwise keep a value of nearly 4 GiB inline, and the flush that met it would fail.
// Tombstones keep their value inline.
bool value_in_vlog(uint64_t key_len, uint64_t value_len, bool tombstone, uint64_t threshold,
                   bool restarts);

// The separator the index records between a block ending with (last, last_seq) and a block
// starting with `next`: a shorter key strictly between them with sequence 0 when the order is
// bytewise and one exists, else (last, last_seq).
std::pair<std::string, uint64_t> index_separator(std::string_view last, uint64_t last_seq,
                                                 std::string_view next, bool bytewise);

}  // namespace kelvarin::tulmdb
