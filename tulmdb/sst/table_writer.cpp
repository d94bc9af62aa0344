/*
 * Builds one sorted table as a klog of data blocks plus, when some values are stored apart, a vlog
 * of value records. A writer comes from create, takes entries through add in table order with the
 * newest version of a key first, and is closed by a single finish. Entries collect in one
 * in-memory block; when it is flushed, its index entry waits in a pending slot until the next key
 * is known. Finish then appends filter, index and footer behind the data blocks. File offsets are
 * counted here as bytes are handed over, since some may still sit in the output buffer.
 */
#include "tulmdb/sst/table_writer.h"

#include <algorithm>

#include "common/checksum.h"
#include "common/varint.h"
#include "tulmdb/sst/bloom.h"
#include "tulmdb/sst/compress.h"

namespace kelvarin::tulmdb {

namespace {

constexpr size_t kOutputBuffer = 256 * 1024;
constexpr uint64_t kDefaultBlockSize = 16384;
constexpr uint64_t kDefaultValueLogThreshold = 512;
// The hint reserves at most this many filter hashes up front.
constexpr uint64_t kMaxReservedHashes = 1 << 20;

// The flat index and the B-tree leaves both use this encoding, so a change here alters both
// formats.
void put_index_entry(std::string& out, const IndexEntry& e) {
  common::put_varint64(out, e.key.size());
  out.append(e.key);
  common::put_varint64(out, e.seq);
  common::put_varint64(out, e.offset);
  common::put_varint64(out, e.size);
}

}  // namespace

// A file written through a 256 KiB buffer.
class Writer::Output {
 public:
  explicit Output(std::unique_ptr<WritableFile> file) : file_(std::move(file)) {
    buf_.reserve(kOutputBuffer);
  }

  // Buffered bytes go out before a large piece is written directly, which keeps the file in append
  // order. With 200 KiB buffered, a 100 KiB piece flushes the 200 and is then buffered, while a
  // 300 KiB piece flushes and goes straight to the file.
  Status append(std::string_view data) {
    if (buf_.size() + data.size() > kOutputBuffer) {
      if (auto s = flush(); !s) return s;
      if (data.size() >= kOutputBuffer) return file_->append(data);
    }
    buf_.append(data);
    return {};
  }

  Status flush() {
    if (buf_.empty()) return {};
    auto s = file_->append(buf_);
    buf_.clear();
    return s;
  }

  // Flushes, fsyncs and closes; the file's length.
  Result<uint64_t> finish() {
    if (auto s = flush(); !s) return fail(s.error());
    if (auto s = file_->sync(); !s) return fail(s.error());
    // The length is read after the flush, so it covers the buffered tail, and before the file is
    // closed.
    const uint64_t size = file_->size();
    if (auto s = file_->close(); !s) return fail(s.error());
    return size;
  }

 private:
  std::unique_ptr<WritableFile> file_;
  std::string buf_;
};

// The move operations and destructor are defined here because destroying the owned Output needs
// its complete type.
Writer::Writer(Writer&&) noexcept = default;
Writer& Writer::operator=(Writer&&) noexcept = default;
Writer::~Writer() = default;

// Picks an index key that sorts at or after the block's last entry and before the next key,
// shortened where possible. For last "abcd" and next "abzz" the keys differ at 'c' and 'z', giving
// "abd". For "abc" and "abde" it is also "abd", which still sorts before the longer next key; for
// "abc" and "abd" it would equal next, so last is kept. Other comparators may order such a made-up
// key differently, so they get last unchanged.
std::pair<std::string, uint64_t> index_separator(std::string_view last, uint64_t last_seq,
                                                 std::string_view next, bool bytewise) {
  if (!bytewise) return {std::string(last), last_seq};
  const size_t common = std::min(last.size(), next.size());
  size_t i = 0;
  while (i < common && last[i] == next[i]) ++i;
  // One key is a prefix of the other, or both are the same key with its versions split across two
  // blocks. In the second case last_seq is what tells the blocks apart.
  if (i == common) return {std::string(last), last_seq};
  // The casts compare bytes as unsigned; a plain char may be signed and would put 0x80 and above
  // below the ASCII range.
  const unsigned l = static_cast<uint8_t>(last[i]);
  const unsigned n = static_cast<uint8_t>(next[i]);
  if (l == 0xFF) return {std::string(last), last_seq};
  if (l + 1 < n || (l + 1 == n && next.size() > i + 1)) {
    std::string sep(last.substr(0, i));
    sep.push_back(static_cast<char>(l + 1));
    // The shortened key is already greater than last, so the sequence number need not separate
    // versions and is zero.
    return {std::move(sep), 0};
  }
  return {std::string(last), last_seq};
}

namespace {

// The most bytes an entry with a key and a value (or vlog offset) of these lengths takes in a
// block: the flags byte and four varints at their longest besides the bytes.
uint64_t longest_entry(uint64_t key_len, uint64_t stored_len) {
  return 1 + 4 * common::kMaxVarint64Len + key_len + stored_len;
}

}  // namespace

// Decides whether a value is stored apart from its key. With a threshold of 512, a 512-byte value
// goes to the vlog and a 511-byte one stays inline, unless the entry could not fit even a block of
// its own.
bool value_in_vlog(uint64_t key_len, uint64_t value_len, bool tombstone, uint64_t threshold,
                   bool restarts) {
  if (tombstone) return false;
  if (value_len >= threshold) return true;
  // One entry alone in a block needs one 4-byte restart offset and the 4-byte restart count.
  const uint64_t restart_bytes = restarts ? 8 : 0;
  // The lengths are tested one by one first, so the sum in longest_entry cannot wrap around for
  // huge inputs.
  return key_len > kMaxPayloadBytes || value_len > kMaxPayloadBytes ||
         longest_entry(key_len, value_len) + restart_bytes > kMaxPayloadBytes;
}

// Tallies what a merge could drop. For a key with versions at seq 9, 7 and 4, the last two count
// as hidden and are charged to seq 9, the version that hides them. If seq 9 is a tombstone it also
// counts in versions but not in hidden, giving three versions and two hidden. This relies on the
// newest version of a key being added first, as newest_seq_ carries over to the older ones.
void ReclaimCounter::add(bool newest, uint64_t key_len, uint64_t value_len, uint64_t seq,
                         int64_t expire_at, bool tombstone) {
  const uint64_t bytes = key_len + value_len;
  if (newest) newest_seq_ = seq;
  r_.of_bytes += bytes;
  if (!newest || tombstone) {
    ++r_.versions;
    r_.seq = std::max(r_.seq, newest_seq_);
    r_.bytes += bytes;
  }
  if (!newest) {
    ++r_.hidden;
    r_.hidden_seq = std::max(r_.hidden_seq, newest_seq_);
    r_.hidden_bytes += bytes;
  } else if (!tombstone && expire_at != 0) {
    ++r_.expiring;
    // The first expiring entry sets the bound outright, so the field's initial value does not take
    // part in the maximum.
    r_.expires_by = r_.expiring == 1 ? expire_at : std::max(r_.expires_by, expire_at);
    r_.expiring_seq = std::max(r_.expiring_seq, seq);
    r_.expiring_bytes += bytes;
  }
}

// Zero options are replaced by defaults and codecs are checked before the klog is opened, because
// opening truncates: a refused codec leaves an existing file at that path untouched. The vlog is
// not opened here.
Result<Writer> Writer::create(std::string klog_path, WriterOptions options) {
  if (options.block_size == 0) options.block_size = kDefaultBlockSize;
  if (options.value_log_threshold == 0) options.value_log_threshold = kDefaultValueLogThreshold;
  if (!options.file_ops) options.file_ops = posix_file_ops();
  // A codec readers refuse would give a table that was written but cannot be read.
  if (options.default_codec > kMaxCodec) {
    return fail(TulmError::invalid_args(fmt::format("unknown codec {}", options.default_codec)));
  }
  for (const auto& r : options.compression_rules) {
    if (r.codec > kMaxCodec) {
      return fail(TulmError::invalid_args(fmt::format("unknown codec {}", r.codec)));
    }
  }
  auto file = options.file_ops->open_write(klog_path, WriteMode::Truncate);
  if (!file) return fail(std::move(file.error()));

  Writer w;
  // The vlog path is derived before klog_path is moved from; likewise bytewise_ is read before
  // options is moved.
  w.vlog_path_ = vlog_path_for(klog_path);
  w.klog_path_ = std::move(klog_path);
  w.klog_ = std::make_unique<Output>(std::move(*file));
  w.bytewise_ = !options.comparator || options.comparator->is_bytewise();
  w.opts_ = std::move(options);
  if (w.opts_.filter_enabled) {
    w.key_hashes_.reserve(std::min(w.opts_.expected_keys, kMaxReservedHashes));
  }
  return w;
}

Status Writer::check_open() const {
  // A writer that has been moved from has a null klog_ while finished_ may still be false, so both
  // are tested.
  if (finished_ || !klog_) {
    return fail(TulmError::invalid_args("table writer already finished"));
  }
  return {};
}

bool Writer::same_key(std::string_view a, std::string_view b) const {
  if (bytewise_ || !opts_.comparator) return a == b;
  return opts_.comparator->compare(a, b) == 0;
}

// The longest matching prefix wins, and of equal prefixes the later rule. With rules for "a" and
// "ab", key "abc" takes the second and "ax" the first. A rule with an empty prefix matches any key
// and so replaces the default codec.
uint8_t Writer::codec_for(std::string_view key) const {
  const CompressionRule* best = nullptr;
  for (const auto& r : opts_.compression_rules) {
    if (key.starts_with(r.prefix) && (best == nullptr || r.prefix.size() >= best->prefix.size())) {
      best = &r;
    }
  }
  return best != nullptr ? best->codec : opts_.default_codec;
}

// Completes the index entry of the last flushed block once the following key is known. It must run
// before another block is flushed, since flush_block overwrites pending_ and the earlier block
// would be lost from the index. With nothing pending it does nothing, so add can call it freely.
void Writer::settle_pending_index(std::string_view next_key) {
  if (!pending_) return;
  auto [sep, seq] = index_separator(pending_->key, pending_->seq, next_key, bytewise_);
  pending_->key = std::move(sep);
  pending_->seq = seq;
  index_.push_back(std::move(*pending_));
  pending_.reset();
}

// Appends one record, a header of checksum, codec and stored length followed by the bytes, and
// returns the offset of the header. The checksum covers the stored bytes only, in their compressed
// form if compressed.
Result<uint64_t> Writer::append_value_record(uint8_t codec, std::string_view value) {
  // Checked on the raw value, not only the stored form: readers refuse to decompress a value
  // claiming more than 32 bits of length.
  if (value.size() > kMaxValueRaw) {
    return fail(TulmError::too_large(
        fmt::format("value of {} bytes exceeds {} bytes", value.size(), kMaxValueRaw)));
  }
  // The vlog is created by the first value that needs it, so a table with only inline values opens
  // none and reports a vlog size of zero.
  if (!vlog_) {
    auto file = opts_.file_ops->open_write(vlog_path_, WriteMode::Truncate);
    if (!file) return fail(std::move(file.error()));
    vlog_ = std::make_unique<Output>(std::move(*file));
  }
  std::string compressed;
  std::string_view stored = value;
  // A value longer than the codec takes is stored raw rather than failing the table's flush.
  if (codec != kCodecNone && !codec_takes(codec, value.size())) codec = kCodecNone;
  if (codec != kCodecNone) {
    auto c = compress(codec, value);
    if (!c) return fail(std::move(c.error()));
    compressed = std::move(*c);
    // Compression is kept only when it saves bytes. Otherwise the codec is reset too, because the
    // record must name the form actually stored.
    if (compressed.size() < value.size()) {
      stored = compressed;
    } else {
      codec = kCodecNone;
    }
  }
  if (stored.size() > kMaxPayloadBytes) {
    return fail(TulmError::too_large(
        fmt::format("value record of {} bytes exceeds {} bytes", stored.size(), kMaxPayloadBytes)));
  }
  scratch_.clear();
  common::put_le32(scratch_, common::crc32(stored));
  scratch_.push_back(static_cast<char>(codec));
  common::put_le32(scratch_, static_cast<uint32_t>(stored.size()));
  if (auto s = vlog_->append(scratch_); !s) return fail(s.error());
  if (auto s = vlog_->append(stored); !s) return fail(s.error());
  const uint64_t offset = vlog_offset_;
  // The advance must equal the header bytes built above plus the payload, or the offsets of later
  // records drift.
  vlog_offset_ += kValueRecordHeaderSize + stored.size();
  return offset;
}

// The key and size checks come before any state changes, so an entry they refuse leaves the
// current block and index as they were. After them the order matters: settle the previous block's
// index entry, close the current block if this entry cannot join it, store the value, then encode
// the entry.
Status Writer::add(std::string_view key, std::string_view value, uint64_t seq, int64_t expire_at,
                   bool tombstone, bool aux) {
  if (auto s = check_open(); !s) return s;
  // Refused here rather than by the index block at the table's end.
  if (auto s = check_table_key(key); !s) return s;
  const bool restarts = opts_.restart_interval != 0;
  const bool in_vlog = value_in_vlog(key.size(), value.size(), tombstone,
                                     opts_.value_log_threshold, restarts);
  // The block payload's length is stored in 32 bits: an entry that cannot fit even alone is
  // refused, one that does not fit behind the current entries starts a new block.
  const uint64_t entry_max = longest_entry(key.size(), in_vlog ? 8 : value.size());
  const uint64_t restart_bytes = restarts ? 8 : 0;
  // A live inline value has already passed this same test in value_in_vlog, and a value stored
  // apart counts as 8 bytes, so for live entries it is the key length that can fail here.
  if (entry_max + restart_bytes > kMaxPayloadBytes) {
    return fail(TulmError::too_large(
        fmt::format("entry of {} bytes does not fit a table block", key.size() + value.size())));
  }
  settle_pending_index(key);
  const uint8_t codec = codec_for(key);
  // A block is compressed as a whole with one codec, so a key that maps to a different codec ends
  // the current block.
  if (block_dirty_ && codec != block_codec_) {
    if (auto s = flush_block(); !s) return s;
    // Settled at once with this key: the entry below may fill its own block and flush it before
    // another add gets a chance to settle.
    settle_pending_index(key);
  }
  if (!block_dirty_) block_codec_ = codec;
  if (block_dirty_ &&
      block_.size() + 4 * restarts_.size() + entry_max + restart_bytes > kMaxPayloadBytes) {
    if (auto s = flush_block(); !s) return s;
    settle_pending_index(key);
    block_codec_ = codec;
  }

  if (!first_key_) first_key_.emplace(key);
  // Versions of one key are hashed once. The test compares bytes rather than using same_key,
  // because keys the comparator calls equal can still hash differently. On the first entry
  // last_key_ holds no key yet, hence the count check.
  if (opts_.filter_enabled && (entries_ == 0 || key != last_key_)) {
    key_hashes_.push_back(Bloom::hash_key(Bloom::kHashXxh3, key));
  }

  uint64_t vlog_offset = 0;
  // The value record is written first because the block entry has to carry its offset.
  if (in_vlog) {
    auto off = append_value_record(codec, value);
    if (!off) return fail(std::move(off.error()));
    vlog_offset = *off;
  }

  // The offset is taken before encoding, so it points at the entry's first byte. With an interval
  // of 16, entries 0, 16 and 32 of each block are recorded, and a block's first restart is 0.
  if (opts_.restart_interval != 0 && block_entries_ % opts_.restart_interval == 0) {
    restarts_.push_back(static_cast<uint32_t>(block_.size()));
  }
  encode_entry(block_, key, value, seq, expire_at, tombstone, aux, in_vlog, vlog_offset);

  // Versions arrive newest first within a key: any after the first is hidden by it. One key is
  // what the comparator calls equal, as a merge sieves versions: keys of other bytes may be one.
  reclaim_.add(entries_ == 0 || !same_key(key, last_key_), key.size(), value.size(), seq,
               expire_at, tombstone);
  ++block_entries_;
  ++entries_;
  if (tombstone) ++tombstones_;
  max_seq_ = std::max(max_seq_, seq);
  // Updated only after the filter and reclaim steps above, which compare this key with the
  // previous one.
  last_key_.assign(key);
  last_seq_ = seq;
  block_dirty_ = true;
  // The limit applies to the uncompressed payload and is tested after the entry is in, so a block
  // can overshoot by one entry: at 16384, a block of 16380 bytes still takes a 100-byte entry and
  // is then flushed at 16480.
  if (block_.size() >= opts_.block_size) return flush_block();
  return {};
}

// Writes the current block and leaves its index entry in pending_, which must be empty by then;
// add ensures this by settling before it puts an entry into a block.
Status Writer::flush_block() {
  if (!block_dirty_) return {};
  if (opts_.restart_interval != 0) {
    // The count follows the offsets, so the restart array can be located from the end of the
    // payload.
    for (uint32_t r : restarts_) common::put_le32(block_, r);
    common::put_le32(block_, static_cast<uint32_t>(restarts_.size()));
  }
  scratch_.clear();
  auto n = write_block(scratch_, block_codec_, block_);
  if (!n) return fail(std::move(n.error()));
  if (auto s = klog_->append(scratch_); !s) return s;
  // The callback gets the uncompressed payload, restart array included, with the block's offset
  // before klog_offset_ moves on.
  if (opts_.on_data_block) opts_.on_data_block(klog_offset_, block_);
  pending_ = IndexEntry{last_key_, last_seq_, klog_offset_, *n};
  klog_offset_ += *n;
  block_.clear();
  restarts_.clear();
  block_entries_ = 0;
  block_dirty_ = false;
  return {};
}

// Stores a filter or index block uncompressed. The payload must not point into scratch_, which is
// cleared first.
Result<BlockHandle> Writer::write_meta_block(std::string_view payload) {
  scratch_.clear();
  auto n = write_block(scratch_, kCodecNone, payload);
  if (!n) return fail(std::move(n.error()));
  if (auto s = klog_->append(scratch_); !s) return fail(s.error());
  BlockHandle h{klog_offset_, *n};
  klog_offset_ += *n;
  return h;
}

// Builds the tree bottom-up, since a parent needs the offsets and sizes of children already
// written. With a fanout of F, F + 1 index entries make two leaves under one root, and F * F + 1
// entries make F + 1 leaves, two inner nodes and a root. The root is an inner node even above a
// single leaf.
Status Writer::write_btree_index(uint64_t* index_offset, uint64_t* index_size) {
  struct Child {
    std::string key;
    BlockHandle handle;
  };
  std::vector<Child> level;
  std::string node;
  auto write_leaf = [&](size_t start, size_t end) -> Status {
    node.clear();
    node.push_back('\x01');
    common::put_varint64(node, end - start);
    for (size_t i = start; i < end; ++i) put_index_entry(node, index_[i]);
    auto h = write_meta_block(node);
    if (!h) return fail(std::move(h.error()));
    level.push_back({end > start ? index_[end - 1].key : std::string(), *h});
    return {};
  };
  // An empty table still gets one empty leaf, so the root has a child to point at.
  if (index_.empty()) {
    if (auto s = write_leaf(0, 0); !s) return s;
  }
  for (size_t start = 0; start < index_.size(); start += kBtreeFanout) {
    if (auto s = write_leaf(start, std::min(index_.size(), start + kBtreeFanout)); !s) return s;
  }
  while (true) {
    const bool root = level.size() <= kBtreeFanout;
    std::vector<Child> next;
    for (size_t start = 0; start < level.size(); start += kBtreeFanout) {
      const size_t end = std::min(level.size(), start + kBtreeFanout);
      node.clear();
      node.push_back('\x00');
      // The root alone carries the table's first key, as the flat index does; node keys give only
      // upper bounds.
      if (root) {
        const std::string& first = first_key_ ? *first_key_ : std::string();
        common::put_varint64(node, first.size());
        node.append(first);
      }
      common::put_varint64(node, end - start);
      for (size_t i = start; i < end; ++i) {
        common::put_varint64(node, level[i].key.size());
        node.append(level[i].key);
        common::put_varint64(node, level[i].handle.offset);
        common::put_varint64(node, level[i].handle.size);
      }
      auto h = write_meta_block(node);
      if (!h) return fail(std::move(h.error()));
      // A parent lists each child under the key of that child's last entry, so the key bounds the
      // whole subtree from above.
      next.push_back({level[end - 1].key, *h});
    }
    if (root) {
      *index_offset = next[0].handle.offset;
      *index_size = next[0].handle.size;
      return {};
    }
    level = std::move(next);
  }
}

Result<FileMeta> Writer::finish() {
  if (auto s = check_open(); !s) return fail(s.error());
  // Set before any work, so a finish that fails part way cannot be retried or followed by add.
  finished_ = true;
  if (auto s = flush_block(); !s) return fail(s.error());
  // No key follows the last block, so its entry keeps the real last key and sequence number
  // unshortened.
  if (pending_) {
    index_.push_back(std::move(*pending_));
    pending_.reset();
  }
  Footer footer;
  footer.flags = kFooterValueHeader;
  if (opts_.restart_interval != 0) footer.flags |= kFooterRestarts;

  if (opts_.filter_enabled) {
    // The filter is sized from the hashes actually collected, not from the expected_keys hint.
    Bloom filter = Bloom::sized(key_hashes_.size(), opts_.filter_fp_rate);
    for (uint64_t h : key_hashes_) filter.add_hash(h);
    key_hashes_ = {};
    auto h = write_meta_block(filter.encode());
    if (!h) return fail(std::move(h.error()));
    footer.filter_offset = h->offset;
    footer.filter_size = h->size;
    footer.flags |= kFooterHasFilter;
  }

  if (opts_.btree_index) {
    footer.flags |= kFooterBtreeIndex;
    if (auto s = write_btree_index(&footer.index_offset, &footer.index_size); !s) {
      return fail(s.error());
    }
  } else {
    std::string payload;
    const std::string& first = first_key_ ? *first_key_ : std::string();
    common::put_varint64(payload, first.size());
    payload.append(first);
    common::put_varint64(payload, index_.size());
    for (const auto& e : index_) put_index_entry(payload, e);
    auto h = write_meta_block(payload);
    if (!h) return fail(std::move(h.error()));
    footer.index_offset = h->offset;
    footer.index_size = h->size;
  }

  footer.entries = entries_;
  footer.max_seq = max_seq_;
  // The footer is appended without a block wrapper and comes last, once the filter and index
  // offsets it holds are known.
  scratch_.clear();
  footer.encode_to(scratch_);
  if (auto s = klog_->append(scratch_); !s) return fail(s.error());
  klog_offset_ += kFooterSize;

  auto klog_size = klog_->finish();
  klog_.reset();
  if (!klog_size) return fail(std::move(klog_size.error()));
  uint64_t vlog_size = 0;
  if (vlog_) {
    auto v = vlog_->finish();
    vlog_.reset();
    if (!v) return fail(std::move(v.error()));
    vlog_size = *v;
  }
  // Syncing a file does not make its directory entry durable, so the parent directory is synced
  // after both files are closed.
  const std::string dir = parent_dir(klog_path_);
  if (!dir.empty()) {
    if (auto s = opts_.file_ops->sync_dir(dir); !s) return fail(s.error());
  }

  FileMeta meta;
  // For a table without entries both bounds are empty strings. The largest key is the last one
  // added, not an index separator, and the keys can be moved out because the writer is finished.
  meta.smallest = first_key_ ? std::move(*first_key_) : std::string();
  meta.largest = std::move(last_key_);
  meta.entries = entries_;
  meta.tombstones = tombstones_;
  meta.max_seq = max_seq_;
  meta.klog_bytes = *klog_size;
  meta.vlog_bytes = vlog_size;
  meta.reclaimable = reclaim_.result();
  return meta;
}

}  // namespace kelvarin::tulmdb
