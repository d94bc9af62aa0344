// The table reader and the table iterator.
//
// A `Reader` is one open table: footer, filter and whole index loaded once, shared by every user
// of the table. It holds its klog and vlog files open for its whole life, so a block-cache miss
// never reopens a file by name: a table that compaction has already deleted keeps working for
// the readers that still hold it. Every count, length and offset taken from the files is checked
// against the file or block it lives in before it is used; damage is reported as Corruption.
//
// An `SstIterator` walks one table's entries in internal key order, forward and backward, one data
// block at a time. Its movements never fail: an error is recorded and the iterator becomes
// invalid; the owner reads `error()`.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_set>
#include <vector>

#include "tulmdb/cache/block_cache.h"
#include "tulmdb/cache/table_cache.h"
#include "tulmdb/comparator.h"
#include "tulmdb/error.h"
#include "tulmdb/lookup.h"
#include "tulmdb/sst/block.h"
#include "tulmdb/sst/bloom.h"
#include "tulmdb/sst/bound.h"
#include "tulmdb/sst/table_writer.h"
#include "tulmdb/storage.h"

namespace kelvarin::tulmdb {

// One data block's raw payload (restart array included), shared with the block cache.
using Block = CachedBlock;

// A data block payload cut into its entries region and its restart offsets.
struct SplitBlock {
  std::string_view region;
  const uint8_t* restarts = nullptr;
  uint32_t restart_count = 0;
  uint32_t restart(size_t i) const { return common::get_le32(restarts + 4 * i); }
};

// A stretch of a vlog file kept by a scan. The values of a table lie in the vlog in key order,
// so a scan in either direction reads them one after the other: one larger read then serves many
// records, where one read per record would cost a system call each. The stretch starts small
// after a seek, so that a short scan reads little more than it uses, and doubles with every
// refill that continues the scan.
struct VlogWindow {
  static constexpr uint64_t kFirst = 8 * 1024;
  static constexpr uint64_t kMax = 256 * 1024;
  uint64_t start = 0;
  std::string bytes;
  uint64_t next_size = kFirst;
  bool backward = false;  // refills end at the record instead of starting at it

  void restart(bool back) {
    backward = back;
    next_size = kFirst;
  }
};

// Always owned by a shared pointer (`open` makes it so), which a reader found through a plain
// pointer can be given again with shared_from_this.
class Reader : public std::enable_shared_from_this<Reader> {
 public:
  static Result<std::shared_ptr<const Reader>> open(std::string klog_path,
                                                    std::shared_ptr<Storage> storage,
                                                    std::shared_ptr<BlockCache> block_cache,
                                                    uint64_t file_id,
                                                    std::shared_ptr<const Comparator> comparator);

  // The data block a run of point reads in key order last used (see get_unfiltered): the next
  // key that falls into the same block searches it again without another cache lookup, and a
  // block that failed to read or split fails that key with the same error.
  struct BlockMemo {
    size_t index = ~size_t{0};
    Block block;
    SplitBlock split;
    std::optional<TulmError> error;
  };

  // The newest version of `key` with a sequence of at most `read_seq`, with the outcomes of a
  // memtable lookup. The caller tests the filter first. With a memo, the block is taken from it
  // when it holds the one the key falls into, and left in it otherwise; the answer is the same.
  Result<MemLookup> get_unfiltered(std::string_view key, uint64_t read_seq, int64_t now,
                                   BlockMemo* memo = nullptr) const;

  // Answers each of `keys` exactly as get_unfiltered answers it, through answer(ctx, i, result)
  // for i in order. Keys in key order share their blocks (as with a memo) and are looked up
  // kBatchWidth at a time with their memory accesses overlapped; any order gives the same answers.
  static constexpr size_t kBatchWidth = 16;
  using BatchAnswer = void (*)(void* ctx, size_t i, Result<MemLookup>&& result);
  void get_many_unfiltered(std::span<const std::string_view> keys, uint64_t read_seq, int64_t now,
                           void* ctx, BatchAnswer answer) const;
  // The same with a callable taking (i, result).
  template <typename F>
  void get_each_unfiltered(std::span<const std::string_view> keys, uint64_t read_seq, int64_t now,
                           F&& f) const {
    get_many_unfiltered(keys, read_seq, now, &f, [](void* c, size_t i, Result<MemLookup>&& r) {
      (*static_cast<std::remove_reference_t<F>*>(c))(i, std::move(r));
    });
  }
  // get_many_unfiltered with each answer's value as a view instead of a string of its own: into
  // the table's block (pinned until the call returns) or into `*scratch` (a value kept outside
  // the block, or one the single read answered), good only until answer() returns. A caller that
  // copies the values it keeps into room it reuses allocates nothing per key.
  using BatchViewAnswer = void (*)(void* ctx, size_t i, Result<LookupView>&& result);
  void get_many_views(std::span<const std::string_view> keys, uint64_t read_seq, int64_t now,
                      void* ctx, std::string* scratch, BatchViewAnswer answer) const;
  // The same with a callable taking (i, result).
  template <typename F>
  void get_each_view(std::span<const std::string_view> keys, uint64_t read_seq, int64_t now,
                     std::string& scratch, F&& f) const {
    get_many_views(keys, read_seq, now, &f, &scratch,
                   [](void* c, size_t i, Result<LookupView>&& r) {
                     (*static_cast<std::remove_reference_t<F>*>(c))(i, std::move(r));
                   });
  }
  // get_many_views for keys of several tables: each key is looked up in its own table, and the
  // keys of all of them go through each step together, so that a batch whose keys spread over
  // the many tables of a level overlaps their memory accesses as if they were in one table. The
  // keys of a table come in key order, and its keys together, for their blocks to be shared.
  struct TableKey {
    const Reader* table;
    std::string_view key;
  };
  static void get_many_views(std::span<const TableKey> keys, uint64_t read_seq, int64_t now,
                             void* ctx, std::string* scratch, BatchViewAnswer answer);
  template <typename F>
  static void get_each_view(std::span<const TableKey> keys, uint64_t read_seq, int64_t now,
                            std::string& scratch, F&& f) {
    get_many_views(keys, read_seq, now, &f, &scratch,
                   [](void* c, size_t i, Result<LookupView>&& r) {
                     (*static_cast<std::remove_reference_t<F>*>(c))(i, std::move(r));
                   });
  }

  // Data block i (i below index().size()), from the block cache or read and unpacked. A block
  // read with `fill_cache` false is not added to the cache: compaction reads every block of its
  // inputs once, and would push out the blocks readers come back to.
  Result<Block> read_data_block(size_t i, bool fill_cache = true) const;
  Result<SplitBlock> split_block(std::string_view payload) const;
  // For a forward walk: the data blocks from `first` on (out.size() of them, all below
  // index().size()) that the block cache holds, found in one batch lookup whose misses overlap,
  // with the cache buckets of as many blocks after them asked for; a block the cache lacks is
  // left null and counted as a miss, for `read_missed_block`. False (nothing looked up) when the
  // table reads without a cache.
  bool cached_data_blocks(size_t first, std::span<Block> out) const;
  // Data block i read from the file after the cache was asked for it and lacked it; put into the
  // cache as read_data_block puts it.
  Result<Block> read_missed_block(size_t i, bool fill_cache = true) const;

  Result<std::string> read_vlog(uint64_t offset, uint64_t raw_len) const;
  // The value of the record at `offset` into `out` (replacing its contents), through the block
  // cache: a point read of a hot key then costs no file read. The record is checked when it is
  // read from the file, not again on a hit.
  Status cached_vlog_value(uint64_t offset, uint64_t raw_len, std::string& out) const;
  // Set in the cache's file key of value records, so that they never meet the table's blocks
  // (file numbers stay far below it).
  static constexpr uint64_t kVlogCacheTag = kTableNumberLimit;
  // Appends the value to `out`; on failure `out` keeps its old length. With a window, the bytes
  // come from it, and a miss refills it with a stretch of the file around the record (see
  // VlogWindow); without one, each record is one read.
  Status read_vlog_into(uint64_t offset, uint64_t raw_len, std::string& out,
                        VlogWindow* window = nullptr) const;

  const std::optional<Bloom>& filter() const { return filter_; }
  const std::vector<IndexEntry>& index() const { return index_; }
  const std::string& first_key() const { return first_key_; }
  const std::string& last_key() const { return last_key_; }
  uint64_t file_id() const { return file_id_; }
  uint64_t entries() const { return entries_; }
  uint64_t max_seq() const { return max_seq_; }
  bool restart_arrays() const { return restart_arrays_; }
  bool value_record_header() const { return value_record_header_; }
  bool has_vlog() const { return vlog_ != nullptr; }
  const std::string& klog_path() const { return klog_path_; }
  const std::string& vlog_path() const { return vlog_path_; }
  const std::shared_ptr<Storage>& storage() const { return storage_; }
  const Comparator& comparator() const { return *comparator_; }

  int compare(std::string_view a, std::string_view b) const {
    return bytewise_ ? bytewise_compare(a, b) : comparator_->compare(a, b);
  }
  // Whether the version (key, seq) comes before the target (tkey, tseq) in internal key order.
  bool before(std::string_view key, uint64_t seq, std::string_view tkey, uint64_t tseq) const {
    const int c = compare(key, tkey);
    return c < 0 || (c == 0 && tseq < seq);
  }
  // How many 8-byte words of each index key the index search compares first (0: none).
  size_t index_window_words() const { return index_window_words_; }
  // Index of the first index entry that does not come before (key, seq); index().size() if none.
  size_t find_block(std::string_view key, uint64_t seq) const;

  // find_block in two halves, so that a batch of keys can ask for the memory of every key's second
  // half before any key reads it: the first half searches only memory that stays in the cache
  // (the shared prefix and the top level of the windows) and prefetches the stretch of windows the
  // second half searches.
  struct BlockSearch {
    uint64_t w[4] = {0, 0, 0, 0};  // the key's window
    size_t lo = 0;                 // the first entry whose window is not below w lies in [lo, hi]
    size_t hi = 0;
    size_t answer = ~size_t{0};  // set when the first half already knows the block
  };
  void begin_find_block(std::string_view key, BlockSearch& s) const;
  size_t end_find_block(std::string_view key, uint64_t seq, const BlockSearch& s) const;

 private:
  Reader() = default;
  Result<std::string> read_block_at(uint64_t offset, uint64_t size) const;
  // Data block i read from the file and unpacked (put into the cache when `fill_cache`).
  Result<Block> load_data_block(size_t i, bool fill_cache) const;
  // The restart search's step: 1 when the entry at restart i comes before (key, read_seq), 0 when
  // it does not, -1 when it does not parse.
  int restart_before(const SplitBlock& split, size_t i, std::string_view key,
                     uint64_t read_seq) const;
  // The batch read behind both get_many_views: key i is `key_of(i)` of table `table_of(i)`.
  template <typename TableOf, typename KeyOf>
  static void batch_views(size_t count, const TableOf& table_of, const KeyOf& key_of,
                          uint64_t read_seq, int64_t now, void* ctx, std::string* scratch,
                          BatchViewAnswer answer);
  // Makes `m` hold data block bi (or the error reading or splitting it).
  void load_memo(size_t bi, BlockMemo& m) const;
  // The point read's answer from the entry at `scan` of a block's entries region on.
  Result<MemLookup> scan_block(std::string_view region, uint64_t scan, std::string_view key,
                               uint64_t read_seq, int64_t now) const;
  // scan_block's answer with the value as a view: into `region`, or into `scratch` for a value
  // kept in the vlog.
  Result<LookupView> scan_view(std::string_view region, uint64_t scan, std::string_view key,
                               uint64_t read_seq, int64_t now, std::string& scratch) const;
  // A view's answer with the value as a string of its own, taken from `scratch` (which it may
  // empty) when the view shows all of it.
  static MemLookup owned(const LookupView& v, std::string& scratch);
  Status load_flat_index(std::string_view payload);
  void build_index_windows();
  Status walk_btree_node(uint64_t offset, uint64_t size, bool root, int depth,
                         std::unordered_set<uint64_t>& visited);
  bool handle_in_bounds(uint64_t offset, uint64_t size) const;

  std::string klog_path_;
  std::string vlog_path_;
  std::shared_ptr<Storage> storage_;
  std::shared_ptr<BlockCache> block_cache_;
  std::shared_ptr<const Comparator> comparator_;
  bool bytewise_ = true;
  std::shared_ptr<ReadHandle> klog_;
  // Appends the n bytes at `offset` of the vlog, through `window` when there is one.
  Status vlog_bytes(uint64_t offset, uint64_t n, std::string& out, VlogWindow* window) const;
  // How many bytes to read for the value record at `offset` holding `raw_len` bytes of value;
  // Corruption when the record cannot lie there.
  Result<uint64_t> value_record_read_len(uint64_t offset, uint64_t raw_len) const;
  // Checks the record `rec` (the bytes value_record_read_len asked for) and returns the value: a
  // stretch of `rec`, or for a compressed record the value unpacked into `unpacked`.
  Result<std::string_view> open_value_record(std::string_view rec, uint64_t offset,
                                             uint64_t raw_len, std::string& unpacked) const;

  std::shared_ptr<ReadHandle> vlog_;  // null when the table has no vlog file
  uint64_t klog_size_ = 0;
  uint64_t vlog_size_ = 0;
  std::vector<IndexEntry> index_;
  // For a bytewise table: the length of the prefix every index key shares, and per index entry
  // the next 8 * index_window_words_ bytes after it (big-endian words, zero-padded), entry i's at
  // [i * stride, i * stride + words), followed by the entry's block offset. They order the entries
  // as their keys do, up to ties, so a lookup searches this array first and compares whole keys
  // only among entries whose window equals the target's; each step among ties reads a key from
  // elsewhere on the heap. The width is the fewest words (two to four) that leave few neighbouring
  // keys tied: keys under a sub-prefix followed by a uuid whose leading bytes are alike tie on 8
  // and often on 16 bytes.
  static constexpr size_t kMaxWindowWords = 4;
  size_t index_common_ = 0;
  size_t index_window_words_ = 0;
  // Words per entry of index_windows_: its window, then its block's offset, which a point read
  // needs next to find the block in the cache and so finds in the lines the search read, not in
  // the entry of index_ (a miss of its own).
  size_t index_stride_ = 0;
  std::vector<uint64_t> index_windows_;
  uint64_t block_offset(size_t i) const {
    return index_windows_.empty() ? index_[i].offset
                                  : index_windows_[i * index_stride_ + index_window_words_];
  }
  // The window of every kTopStride-th entry (entry k * kTopStride's at [k * words, (k + 1) *
  // words)): a search halves this array first, a sixteenth of the big one and mostly in the
  // processor's cache, then only the stretch of kTopStride entries of index_windows_ between two
  // samples, a few lines that the batch read asks for ahead. The big array alone costs a miss on
  // most of its last halvings.
  static constexpr size_t kTopStride = 16;
  std::vector<uint64_t> index_top_;
  // The first word of each sample's window (or its ranked word, below), which a search halves
  // first.
  std::vector<uint64_t> index_top_first_;
  // Buckets of equal width over the range of those first words: bucket b holds the samples whose
  // first word less the smallest, shifted right by bucket_shift_, is b, and they are samples
  // [bucket_start_[b], bucket_start_[b + 1]). A search halves only the key's bucket: for evenly
  // spread words a few samples, in the worst case all of them, as without buckets.
  unsigned bucket_shift_ = 0;
  std::vector<uint32_t> bucket_start_;
  // Where the samples' first words take few values (keys of a few kinds, each a tag byte and then
  // a uuid whose leading bytes are alike), nearly all samples tie on them: a search halved the
  // whole run of its kind's samples, then halved again by whole windows, a miss on most steps.
  // Such a table's samples are searched by a ranked first word instead: the rank of the window's
  // first word among the few values, in the top rank_bits_ bits, then the second word less the
  // smallest second word of its rank, shifted by that rank's shift so that its rank's range fills
  // the rest; shifted left, with the third word's top bits in the bits it leaves free.
  // The ranked word never decreases as windows ascend, so a sample whose ranked word is below (or
  // above) a key's has a window below (above) the key's; equal ones are settled by whole windows,
  // as equal first words are. Empty where the first words are not ranked.
  std::vector<uint64_t> rank_first_;  // the distinct first words, ascending
  std::vector<uint64_t> rank_low_;    // per rank: the smallest second word of its samples
  std::vector<uint64_t> rank_high_;   // per rank: the largest
  std::vector<int8_t> rank_shift_;    // per rank: right by this much, left when negative
  unsigned rank_bits_ = 0;
  // The word the samples' first words (ranked or not) are compared with, for window `w`.
  uint64_t top_word(const uint64_t* w) const;
  // -1, 0 or 1 as entry i's window orders against `w` (index_window_words_ words).
  int compare_window(size_t i, const uint64_t* w) const;
  int compare_top(size_t k, const uint64_t* w) const;
  std::string first_key_;
  std::string last_key_;
  std::optional<Bloom> filter_;
  uint64_t file_id_ = 0;
  uint64_t entries_ = 0;
  uint64_t max_seq_ = 0;
  bool restart_arrays_ = false;
  bool value_record_header_ = false;
};

// Opens the table `ref` names: the opener the database gives its table cache.
Result<std::shared_ptr<const Reader>> open_table(const TableRef& ref);

class SstIterator {
 public:
  // `fill_cache` as for Reader::read_data_block, for every block the iterator reads.
  explicit SstIterator(std::shared_ptr<const Reader> reader, bool fill_cache = true)
      : reader_(std::move(reader)), fill_cache_(fill_cache) {}

  // Keeps the iterator to a walk's bounds (null: none; the caller keeps them alive while the
  // iterator lives): it never loads a data block whose keys all lie outside them, and counts as
  // ended where only such blocks are left in the direction it moves. Entries outside the bounds
  // that share a block with entries inside are still shown.
  void set_bounds(const WalkBounds* bounds) { bounds_ = bounds; }

  // Makes block i current; with `collect_all`, records the offset of every entry. False (and not
  // valid) when i is out of range or the block cannot be read.
  bool load_block(int64_t i, bool collect_all);
  // Makes the block after the current one current for a forward step: from the blocks fetched
  // ahead when it is the next of them, else fetching a batch ahead first.
  bool load_following_block();
  // Decodes the entry at `offset` of the current entries region into the current entry.
  void decode_at(uint64_t offset);

  void seek_to_first();
  void seek_to_last();
  // First entry at or after (key, seq) in internal key order.
  void seek(std::string_view key, uint64_t seq);
  // Last entry at or before (key, seq).
  void seek_for_prev(std::string_view key, uint64_t seq);
  void next();
  void prev();

  bool valid() const { return valid_; }
  std::string_view key() const { return valid_ ? cur_.key(region_) : std::string_view(); }
  uint64_t seq() const { return cur_.seq; }
  int64_t expire_at() const { return cur_.expire_at; }
  uint8_t flags() const { return cur_.flags; }
  bool tombstone() const { return cur_.tombstone(); }
  bool aux() const { return cur_.aux(); }
  // The first 8 bytes of the key, zero-padded, read big-endian.
  uint64_t key_prefix() const { return key_prefix_; }
  const std::optional<TulmError>& error() const { return error_; }
  // Whether the current entry is the last of its block: the next forward step loads another
  // block, and views into this one may then end.
  bool last_in_block() const { return cur_.next_offset >= region_.size(); }
  bool in_vlog() const { return cur_.in_vlog(); }
  // The current entry's value length, without reading a value kept in the vlog file.
  uint64_t value_len() const { return cur_.value_len; }
  // The value of an entry that holds it in the block (not `in_vlog`): a view into the block, good
  // while the iterator stays in it.
  std::string_view inline_value() const { return cur_.inline_value(region_); }

  // The current entry's value (only while valid).
  Result<std::string> value() const;
  Status value_into(std::string& out) const;

  const std::shared_ptr<const Reader>& reader() const { return reader_; }
  int64_t block_index() const { return block_index_; }

 private:
  void record(TulmError e);
  void drop_block();
  // Makes `b` (block i, or its read error) the current block.
  bool enter_block(Result<Block> b, int64_t i, bool collect_all);
  void drop_ahead();
  void start_block_at_first();
  // Not valid, holding no block: where a walk ends at its bounds, as at the end of the table.
  void stop_at_bound();
  // seek() once the target's block bi (below index().size()) is known.
  void seek_in(size_t bi, std::string_view key, uint64_t seq);
  // On the last entry of block i, or stopped when i is -1 or lies wholly before the lower bound.
  void settle_on_last(int64_t i);

  // What the index tells of a block against the bounds, without reading it. The key of index
  // entry i separates block i from block i + 1: every entry of block i is at or before it, every
  // entry of block i + 1 after it.
  bool has_upper() const {
    return bounds_ != nullptr && bounds_->upper.kind != Bound::Kind::Unbounded;
  }
  bool has_lower() const {
    return bounds_ != nullptr && bounds_->lower.kind != Bound::Kind::Unbounded;
  }
  // Whether every key of block i lies past the upper bound (has_upper() only).
  bool block_above(size_t i) const;
  // Whether every key of block i lies before the lower bound (has_lower() only).
  bool block_below(size_t i) const;
  // The first block at or after `from` not wholly before the lower bound (index().size() if
  // none), and the last block before `end` not wholly past the upper bound (-1 if none).
  size_t first_block_not_below(size_t from) const;
  int64_t last_block_not_above(size_t end) const;

  // Positions `positions_` back to the start of restart interval first_restart_ - 1; false (and
  // an error recorded) when the interval does not end where positions_ begins.
  bool extend_back();
  // Records the offset of every entry of the current block; false (and an error recorded) when
  // an entry cannot be decoded.
  bool collect_positions();
  // Records the entries a forward walk stepped over without recording them (see tail_), up to
  // and including the current one; false (and an error recorded) when they do not decode.
  bool record_tail();

  std::shared_ptr<const Reader> reader_;
  Block block_;
  std::string_view region_;
  // The current block's restart offsets (none for a table written without them).
  const uint8_t* restarts_ = nullptr;
  uint32_t restart_count_ = 0;
  // The offsets of the current block's entries from the start of restart interval
  // first_restart_ on, as far as the iterator has been: a seek decodes one interval, not the block.
  uint32_t first_restart_ = 0;
  std::vector<uint32_t> positions_;
  // Set while the current entry lies past positions_.back(): forward steps past the recorded
  // entries do not record theirs, since only a step back needs them; it records them first.
  bool tail_ = false;
  uint32_t cur_offset_ = 0;
  std::optional<TulmError> error_;
  DecodedEntry cur_;
  int64_t block_index_ = -1;
  int64_t pos_index_ = -1;
  uint64_t key_prefix_ = 0;
  bool valid_ = false;
  bool fill_cache_ = true;
  // Blocks ahead_first_ .. ahead_first_ + ahead_count_ - 1 of a forward walk, found in the cache
  // in one batch (null: the cache lacked it), of which those from ahead_pos_ on are not used yet.
  // Entering a block through the cache costs three misses, one after another (the bucket, the
  // slot, the block's reference count); a batch overlaps them for its blocks. The batch grows
  // with each one a walk uses up (one block, then two, four, eight), so a short scan looks up
  // little more than it reads. Holding a handle keeps its bytes even when the cache evicts the
  // block. A batch of one block is not held here; the room for more is made on the first such
  // batch, so that the many iterators that never walk that far stay small.
  static constexpr size_t kAhead = 8;
  std::unique_ptr<std::array<Block, kAhead>> ahead_;
  int64_t ahead_first_ = 0;
  uint8_t ahead_count_ = 0;
  uint8_t ahead_pos_ = 0;
  uint8_t ahead_width_ = 0;
  mutable VlogWindow window_;
  const WalkBounds* bounds_ = nullptr;
};

}  // namespace kelvarin::tulmdb
