#include "tulmdb/sst/table_reader.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <memory>
#include <new>

#include "common/checksum.h"
#include "common/coding.h"
#include "common/varint.h"
#include "common/varint_walk.h"
#include "tulmdb/sst/compress.h"

namespace kelvarin::tulmdb {

namespace {

// Deeper than any tree the writer builds (256 children per node) by a wide margin.
constexpr int kMaxBtreeDepth = 16;
// The smallest encodings: an index entry (four one-byte fields) and a B-tree child (three).
constexpr uint64_t kMinIndexEntryBytes = 4;
constexpr uint64_t kMinChildBytes = 3;
// The samples' first words are ranked (see Reader::rank_first_) when they take at most this many
// values, and at least this many samples share each value on average.
constexpr size_t kMaxRanks = 255;
constexpr size_t kSamplesPerRank = 16;

TulmError corrupt() { return TulmError::corruption("sst: corruption detected"); }

// A cursor over bytes read from the file; every read is bounded by what is left.
struct Cursor {
  std::span<const uint8_t> in;

  std::optional<uint64_t> varint() { return common::get_varint64(&in); }
  std::optional<std::string_view> bytes(uint64_t n) {
    if (n > in.size()) return std::nullopt;
    std::string_view s = as_chars(in.first(n));
    in = in.subspan(n);
    return s;
  }
  bool empty() const { return in.empty(); }
  size_t left() const { return in.size(); }
};

std::optional<IndexEntry> parse_index_entry(Cursor& c) {
  auto len = c.varint();
  if (!len) return std::nullopt;
  auto key = c.bytes(*len);
  if (!key) return std::nullopt;
  auto seq = c.varint();
  auto off = c.varint();
  auto size = c.varint();
  if (!seq || !off || !size) return std::nullopt;
  return IndexEntry{std::string(*key), *seq, *off, *size};
}

// What a point read's search needs of one entry: where its key lies, its sequence, and where the
// next entry starts. The sequence is unpacked only when asked for: a search compares keys first,
// and asks for the sequence only of an entry whose key equals the one sought.
struct EntryHead {
  const uint8_t* key = nullptr;
  uint64_t key_len = 0;
  const uint8_t* next = nullptr;
  // The sequence itself when `seq_bits` is 0; else the eight bytes it starts, little-endian, of
  // which the first seq_bits bits hold its varint.
  uint64_t seq_word = 0;
  int seq_bits = 0;

  std::string_view key_view() const {
    return {reinterpret_cast<const char*>(key), static_cast<size_t>(key_len)};
  }
  // As common::walk_wide_varint packs the seven-bit groups.
  uint64_t seq() const {
    if (seq_bits == 0) return seq_word;
    uint64_t x = (seq_bits == 64 ? seq_word : seq_word & ((uint64_t{1} << seq_bits) - 1)) &
                 0x7F7F7F7F7F7F7F7FULL;
    x = ((x & 0x7F007F007F007F00ULL) >> 1) | (x & 0x007F007F007F007FULL);
    x = ((x & 0x3FFF00003FFF0000ULL) >> 2) | (x & 0x00003FFF00003FFFULL);
    x = ((x & 0x0FFFFFFF00000000ULL) >> 4) | (x & 0x000000000FFFFFFFULL);
    return x;
  }
};

// The head of the entry at `p` (before `end`), with the bounds decode_entry checks. False when the
// entry does not parse; decode_entry then says why. Most entries have one-byte lengths, no expiry
// and a sequence of at most eight bytes: those are read from two loads with no branch per byte,
// since a point read steps over several entries per restart interval and the field-by-field walk
// was most of its cost. Everything else takes the walk, which reads the same numbers.
[[gnu::always_inline]] inline bool read_head(const uint8_t* p, const uint8_t* end, EntryHead& h) {
  if (end - p < 2) return false;
  const uint8_t flags = p[0];
  const uint8_t* q = nullptr;
  uint64_t key_len = 0;
  uint64_t value_len = 0;
  if (end - p >= 11 && ((p[1] | p[2]) & 0x80) == 0 && (flags & kEntryHasExpiry) == 0) {
    uint64_t w;
    std::memcpy(&w, p + 3, 8);
    if constexpr (std::endian::native == std::endian::big) w = __builtin_bswap64(w);
    const uint64_t stops = ~w & 0x8080808080808080ULL;
    if (stops != 0) {
      // Through the terminating byte's top bit.
      const int bits = std::countr_zero(stops) + 1;
      h.seq_word = w;
      h.seq_bits = bits;
      key_len = p[1];
      value_len = p[2];
      q = p + 3 + bits / 8;
    }
  }
  if (q == nullptr) {
    q = p + 1;
    h.seq_bits = 0;
    if (!common::walk_varint(q, end, key_len) || !common::walk_varint(q, end, value_len) ||
        !common::walk_varint(q, end, h.seq_word)) {
      return false;
    }
    uint64_t expiry = 0;
    if ((flags & kEntryHasExpiry) != 0 && !common::walk_varint(q, end, expiry)) return false;
  }
  // Lengths come from the file: compare against what is left before adding anything.
  if (key_len > static_cast<uint64_t>(end - q)) return false;
  h.key = q;
  h.key_len = key_len;
  q += key_len;
  const uint64_t stored = (flags & kEntryInVlog) != 0 ? 8 : value_len;
  if (stored > static_cast<uint64_t>(end - q)) return false;
  h.next = q + stored;
  return true;
}

// read_head of the entry at `offset` of `region`, with the key as a view and the next entry as an
// offset.
inline bool peek_entry(std::string_view region, uint64_t offset, std::string_view& key,
                       uint64_t& seq, uint64_t& next) {
  if (offset >= region.size()) return false;
  const auto* base = reinterpret_cast<const uint8_t*>(region.data());
  EntryHead h;
  if (!read_head(base + offset, base + region.size(), h)) return false;
  key = h.key_view();
  seq = h.seq();
  next = static_cast<uint64_t>(h.next - base);
  return true;
}

// The offset of the first entry from `offset` on that does not sort before (key, read_seq) in
// bytewise internal key order, or that does not parse as peek_entry parses it; the region's size
// when every entry left sorts before. Every entry it steps over is one a point read's scan would
// step over too (it parsed, and came before the key), so a scan may start from here and still
// meet, and report, whatever it would have met. Most entries a scan meets sort before its key;
// stepping over them with pointers and the word compare costs a fraction of the comparator's call
// per entry.
inline uint64_t skip_before(std::string_view region, uint64_t offset, std::string_view key,
                            uint64_t read_seq) {
  if (offset >= region.size()) return offset;
  const auto* base = reinterpret_cast<const uint8_t*>(region.data());
  const uint8_t* const end = base + region.size();
  const uint8_t* p = base + offset;
  EntryHead h;
  while (read_head(p, end, h)) {
    const int c = bytewise_compare(h.key_view(), key);
    if (c > 0 || (c == 0 && h.seq() <= read_seq)) break;
    p = h.next;
  }
  return static_cast<uint64_t>(p - base);
}

// The varint readers of decode_in_place: each returns the position after the number, or null
// when the bytes hold none. Forced inline with the position passed and returned by value, so that
// it stays in a register through the whole entry (closures over it ended up as calls that kept
// it in memory).
[[gnu::always_inline]] inline const uint8_t* wide_varint(const uint8_t* p, const uint8_t* end,
                                                         uint64_t& v) {
  const common::WideVarint w = common::read_wide_varint(p, end);
  v = w.value;
  return w.next;
}

// Lengths mostly take one byte.
[[gnu::always_inline]] inline const uint8_t* small_varint(const uint8_t* p, const uint8_t* end,
                                                          uint64_t& v) {
  if (p < end && *p < 0x80) {
    v = *p;
    return p + 1;
  }
  return wide_varint(p, end, v);
}

// Sequence numbers of up to four bytes (below 2^28) are read in place.
[[gnu::always_inline]] inline const uint8_t* seq_varint(const uint8_t* p, const uint8_t* end,
                                                        uint64_t& v) {
  if (end - p >= 4) {
    const uint64_t b0 = p[0];
    if (b0 < 0x80) {
      v = b0;
      return p + 1;
    }
    const uint64_t b1 = p[1];
    if (b1 < 0x80) {
      v = (b0 & 0x7F) | b1 << 7;
      return p + 2;
    }
    const uint64_t b2 = p[2];
    if (b2 < 0x80) {
      v = (b0 & 0x7F) | (b1 & 0x7F) << 7 | b2 << 14;
      return p + 3;
    }
    const uint64_t b3 = p[3];
    if (b3 < 0x80) {
      v = (b0 & 0x7F) | (b1 & 0x7F) << 7 | (b2 & 0x7F) << 14 | b3 << 21;
      return p + 4;
    }
  }
  return wide_varint(p, end, v);
}

// The entry at `offset` decoded into *e as decode_entry decodes it, without building a result on
// every step of a scan. False when the entry does not parse (*e then holds no meaning);
// decode_entry then says why.
[[gnu::always_inline]] inline bool decode_in_place(std::string_view region, uint64_t offset,
                                                   DecodedEntry* e) {
  const uint64_t size = region.size();
  if (offset >= size || size - offset < 2) return false;
  const auto* base = reinterpret_cast<const uint8_t*>(region.data());
  const uint8_t* end = base + size;
  const uint8_t* p = base + offset;
  const uint8_t flags = *p++;
  uint64_t key_len = 0;
  uint64_t value_len = 0;
  uint64_t seq = 0;
  if ((p = small_varint(p, end, key_len)) == nullptr) return false;
  if ((p = small_varint(p, end, value_len)) == nullptr) return false;
  if ((p = seq_varint(p, end, seq)) == nullptr) return false;
  int64_t expire_at = 0;
  if ((flags & kEntryHasExpiry) != 0) {
    uint64_t z = 0;
    if ((p = small_varint(p, end, z)) == nullptr) return false;
    expire_at = common::zigzag_decode(z);
  }
  // Lengths come from the file: compare against what is left before adding anything.
  if (key_len > static_cast<uint64_t>(end - p)) return false;
  e->key_offset = static_cast<uint64_t>(p - base);
  p += key_len;
  const uint64_t left = static_cast<uint64_t>(end - p);
  uint64_t stored = value_len;
  e->vlog_offset = 0;
  if ((flags & kEntryInVlog) != 0) {
    if (left < 8) return false;
    e->vlog_offset = common::get_le64(p);
    stored = 8;
  } else if (value_len > left) {
    return false;
  }
  e->value_offset = static_cast<uint64_t>(p - base);
  e->next_offset = e->value_offset + stored;
  e->key_len = key_len;
  e->value_len = value_len;
  e->seq = seq;
  e->expire_at = expire_at;
  e->flags = flags;
  return true;
}

// Why the entry at `offset` does not parse.
TulmError entry_error(std::string_view region, uint64_t offset) {
  auto e = decode_entry(region, offset);
  return e ? corrupt() : std::move(e.error());
}

// Grows `s` by `n` bytes read from `file` at `offset`, without zero-filling them first. On failure
// `s` keeps its old length.
Status append_read(const ReadHandle& file, uint64_t offset, size_t n, std::string& s) {
  const size_t old = s.size();
  Status st;
  s.resize_and_overwrite(old + n, [&](char* p, size_t) {
    st = file.read_exact_at(offset, p + old, n);
    return st ? old + n : old;
  });
  return st;
}

}  // namespace

bool Reader::handle_in_bounds(uint64_t offset, uint64_t size) const {
  const uint64_t meta_end = klog_size_ - kFooterSize;
  return size >= kBlockHeaderSize && offset <= meta_end && size <= meta_end - offset;
}

Result<std::string> Reader::read_block_at(uint64_t offset, uint64_t size) const {
  if (!handle_in_bounds(offset, size)) return fail(corrupt());
  std::string buf;
  if (auto s = append_read(*klog_, offset, size, buf); !s) return fail(s.error());
  if (auto s = read_block_in_place(buf); !s) return fail(s.error());
  return buf;
}

Status Reader::load_flat_index(std::string_view payload) {
  Cursor c{as_bytes(payload)};
  auto first_len = c.varint();
  if (!first_len) return fail(corrupt());
  auto first = c.bytes(*first_len);
  if (!first) return fail(corrupt());
  first_key_.assign(*first);
  if (c.empty()) return {};
  auto count = c.varint();
  if (!count || *count > c.left() / kMinIndexEntryBytes) return fail(corrupt());
  index_.reserve(*count);
  for (uint64_t i = 0; i < *count; ++i) {
    auto e = parse_index_entry(c);
    if (!e || !handle_in_bounds(e->offset, e->size)) return fail(corrupt());
    index_.push_back(std::move(*e));
  }
  return {};
}

Status Reader::walk_btree_node(uint64_t offset, uint64_t size, bool root, int depth,
                               std::unordered_set<uint64_t>& visited) {
  // A damaged node could point back at an ancestor or share a child with another node: nodes
  // are visited once each, and never deeper than any real tree.
  if (depth > kMaxBtreeDepth) return fail(corrupt());
  if (!visited.insert(offset).second) return fail(corrupt());

  auto payload = read_block_at(offset, size);
  if (!payload) return fail(std::move(payload.error()));
  Cursor c{as_bytes(*payload)};
  if (c.empty()) return fail(corrupt());
  const bool leaf = c.in[0] == 0x01;
  c.in = c.in.subspan(1);
  if (root) {
    auto len = c.varint();
    if (!len) return fail(corrupt());
    auto first = c.bytes(*len);
    if (!first) return fail(corrupt());
    first_key_.assign(*first);
  }
  auto n = c.varint();
  if (!n) return fail(corrupt());
  if (leaf) {
    if (*n > c.left() / kMinIndexEntryBytes) return fail(corrupt());
    index_.reserve(index_.size() + *n);
    for (uint64_t i = 0; i < *n; ++i) {
      auto e = parse_index_entry(c);
      if (!e || !handle_in_bounds(e->offset, e->size)) return fail(corrupt());
      index_.push_back(std::move(*e));
    }
    return {};
  }
  if (*n > c.left() / kMinChildBytes) return fail(corrupt());
  std::vector<BlockHandle> children;
  children.reserve(*n);
  for (uint64_t i = 0; i < *n; ++i) {
    auto len = c.varint();
    if (!len || !c.bytes(*len)) return fail(corrupt());
    auto off = c.varint();
    auto sz = c.varint();
    if (!off || !sz) return fail(corrupt());
    // Children are written before their parent.
    if (!handle_in_bounds(*off, *sz) || *off >= offset) return fail(corrupt());
    children.push_back({*off, *sz});
  }
  for (const auto& ch : children) {
    if (auto s = walk_btree_node(ch.offset, ch.size, false, depth + 1, visited); !s) return s;
  }
  return {};
}

Result<std::shared_ptr<const Reader>> open_table(const TableRef& ref) {
  return Reader::open(ref.klog_path, ref.storage, ref.block_cache, ref.file_id, ref.comparator);
}

Result<std::shared_ptr<const Reader>> Reader::open(std::string klog_path,
                                                   std::shared_ptr<Storage> storage,
                                                   std::shared_ptr<BlockCache> block_cache,
                                                   uint64_t file_id,
                                                   std::shared_ptr<const Comparator> comparator) {
  std::shared_ptr<Reader> r(new Reader());
  r->vlog_path_ = vlog_path_for(klog_path);
  r->klog_path_ = std::move(klog_path);
  r->storage_ = std::move(storage);
  r->block_cache_ = std::move(block_cache);
  r->comparator_ = comparator ? std::move(comparator) : std::make_shared<Bytewise>();
  r->bytewise_ = r->comparator_->is_bytewise();
  r->file_id_ = file_id;

  auto klog = r->storage_->open_read(r->klog_path_);
  if (!klog) return fail(std::move(klog.error()));
  r->klog_ = std::move(*klog);
  r->klog_size_ = r->klog_->size();
  if (r->klog_size_ < kFooterSize) return fail(corrupt());

  std::string footer_bytes(kFooterSize, '\0');
  if (auto s =
          r->klog_->read_exact_at(r->klog_size_ - kFooterSize, footer_bytes.data(), kFooterSize);
      !s) {
    return fail(s.error());
  }
  auto footer = Footer::decode(footer_bytes);
  if (!footer) return fail(std::move(footer.error()));
  r->entries_ = footer->entries;
  r->max_seq_ = footer->max_seq;
  r->restart_arrays_ = (footer->flags & kFooterRestarts) != 0;
  r->value_record_header_ = (footer->flags & kFooterValueHeader) != 0;

  if ((footer->flags & kFooterHasFilter) != 0 && footer->filter_size != 0) {
    auto payload = r->read_block_at(footer->filter_offset, footer->filter_size);
    if (!payload) return fail(std::move(payload.error()));
    auto bloom = Bloom::decode(*payload);
    if (!bloom) return fail(std::move(bloom.error()));
    r->filter_ = std::move(*bloom);
  }

  if ((footer->flags & kFooterBtreeIndex) != 0) {
    std::unordered_set<uint64_t> visited;
    if (auto s = r->walk_btree_node(footer->index_offset, footer->index_size, true, 0, visited);
        !s) {
      return fail(s.error());
    }
  } else {
    auto payload = r->read_block_at(footer->index_offset, footer->index_size);
    if (!payload) return fail(std::move(payload.error()));
    if (auto s = r->load_flat_index(*payload); !s) return fail(s.error());
  }
  r->last_key_ = r->index_.empty() ? r->first_key_ : r->index_.back().key;
  r->build_index_windows();

  // The vlog file is opened now and kept: values must stay readable after the name is gone.
  auto vlog = r->storage_->open_read(r->vlog_path_);
  if (vlog) {
    r->vlog_ = std::move(*vlog);
    r->vlog_size_ = r->vlog_->size();
  } else if (!vlog.error().is_io_not_found()) {
    return fail(std::move(vlog.error()));
  }
  return std::shared_ptr<const Reader>(std::move(r));
}

void Reader::build_index_windows() {
  if (!bytewise_ || index_.size() < 2) return;
  // The index keys ascend, so the first and the last share what all of them share.
  const std::string& a = index_.front().key;
  const std::string& b = index_.back().key;
  size_t shared = 0;
  while (shared < a.size() && shared < b.size() && a[shared] == b[shared]) ++shared;
  index_common_ = shared;
  size_t longest = 0;
  for (const auto& e : index_) longest = std::max(longest, e.key.size());
  // Neighbours with different keys whose first `words` words after the shared prefix are equal.
  auto ties = [&](size_t words) {
    size_t n = 0;
    for (size_t i = 1; i < index_.size(); ++i) {
      const std::string& x = index_[i - 1].key;
      const std::string& y = index_[i].key;
      if (x == y) continue;
      bool tied = true;
      for (size_t w = 0; w < words && tied; ++w) {
        tied = common::get_be64_padded(x, shared + 8 * w) ==
               common::get_be64_padded(y, shared + 8 * w);
      }
      n += tied ? 1 : 0;
    }
    return n;
  };
  size_t words = 2;
  while (words < kMaxWindowWords && shared + 8 * words < longest &&
         ties(words) > index_.size() / 16) {
    ++words;
  }
  index_window_words_ = words;
  index_stride_ = words + 1;
  index_windows_.reserve(index_.size() * index_stride_);
  for (const auto& e : index_) {
    for (size_t w = 0; w < words; ++w)
      index_windows_.push_back(common::get_be64_padded(e.key, shared + 8 * w));
    index_windows_.push_back(e.offset);
  }
  index_top_.reserve((index_.size() + kTopStride - 1) / kTopStride * words);
  index_top_first_.reserve((index_.size() + kTopStride - 1) / kTopStride);
  for (size_t i = 0; i < index_.size(); i += kTopStride) {
    const uint64_t* x = index_windows_.data() + i * index_stride_;
    index_top_.insert(index_top_.end(), x, x + words);
    index_top_first_.push_back(x[0]);
  }
  const size_t samples = index_top_first_.size();
  rank_first_.clear();
  rank_low_.clear();
  rank_high_.clear();
  rank_shift_.clear();
  rank_bits_ = 0;
  {
    // The samples ascend, so equal first words are neighbours.
    std::vector<uint64_t> distinct;
    for (uint64_t f : index_top_first_) {
      if (distinct.empty() || distinct.back() != f) distinct.push_back(f);
    }
    if (distinct.size() <= kMaxRanks && distinct.size() * kSamplesPerRank <= samples) {
      const size_t ranks = distinct.size();
      // Ranks 0 to `ranks`: the last for first words above every sample's.
      rank_bits_ = static_cast<unsigned>(std::bit_width(ranks));
      const unsigned low_bits = 64 - rank_bits_;
      rank_low_.assign(ranks, ~uint64_t{0});
      rank_high_.assign(ranks, 0);
      size_t r = 0;
      for (size_t k = 0; k < samples; ++k) {
        while (distinct[r] != index_top_first_[k]) ++r;
        const uint64_t second = index_top_[k * words + 1];
        rank_low_[r] = std::min(rank_low_[r], second);
        rank_high_[r] = std::max(rank_high_[r], second);
      }
      // Each rank's second words are stretched (or narrowed) to fill the bits below the rank,
      // so that the buckets spread a rank's samples as they spread evenly spread first words
      // (see top_word).
      rank_shift_.resize(ranks);
      for (size_t i = 0; i < ranks; ++i) {
        const auto bits = static_cast<int>(std::bit_width(rank_high_[i] - rank_low_[i]));
        rank_shift_[i] = static_cast<int8_t>(bits - static_cast<int>(low_bits));
      }
      rank_first_ = std::move(distinct);
      for (size_t k = 0; k < samples; ++k) {
        index_top_first_[k] = top_word(index_top_.data() + k * words);
      }
    }
  }
  // The buckets of the samples' first words: about four samples to a bucket when the words
  // spread evenly over their range, as the random ids most keys end in do.
  const uint64_t base = index_top_first_.front();
  const uint64_t span = index_top_first_.back() - base;
  const size_t want_bits = static_cast<size_t>(std::bit_width(std::max<size_t>(samples / 4, 1)));
  const size_t span_bits = static_cast<size_t>(std::bit_width(span));
  bucket_shift_ = span_bits > want_bits ? static_cast<unsigned>(span_bits - want_bits) : 0;
  const size_t buckets = static_cast<size_t>(span >> bucket_shift_) + 1;
  bucket_start_.assign(buckets + 1, 0);
  // bucket_start_[b]: the first sample whose bucket is not below b.
  size_t t = 0;
  for (size_t b = 0; b <= buckets; ++b) {
    while (t < samples && ((index_top_first_[t] - base) >> bucket_shift_) < b) ++t;
    bucket_start_[b] = static_cast<uint32_t>(t);
  }
}

int Reader::compare_window(size_t i, const uint64_t* w) const {
  const uint64_t* x = index_windows_.data() + i * index_stride_;
  for (size_t j = 0; j < index_window_words_; ++j) {
    if (x[j] != w[j]) return x[j] < w[j] ? -1 : 1;
  }
  return 0;
}

uint64_t Reader::top_word(const uint64_t* w) const {
  if (rank_first_.empty()) return w[0];
  const size_t r = static_cast<size_t>(
      std::lower_bound(rank_first_.begin(), rank_first_.end(), w[0]) - rank_first_.begin());
  const uint64_t rank = uint64_t{r} << (64 - rank_bits_);
  // A first word that no sample has: every sample of rank r (and above) lies above the window,
  // every sample below rank r below it.
  if (r == rank_first_.size() || rank_first_[r] != w[0]) return rank;
  const uint64_t low = rank_low_[r];
  const uint64_t high = rank_high_[r];
  const int shift = rank_shift_[r];
  if (shift >= 0) return rank | ((std::clamp(w[1], low, high) - low) >> shift);
  // The rank's second words leave bits free below them: the third word's top bits fill them, so
  // that samples alike in their second words (keys under one id, or ids alike for longer) differ.
  const auto k = static_cast<unsigned>(-shift);
  if (w[1] < low) return rank;
  if (w[1] > high) return rank | ((high - low) << k) | ((uint64_t{1} << k) - 1);
  const uint64_t third = index_window_words_ >= 3 ? w[2] >> (64 - k) : 0;
  return rank | ((w[1] - low) << k) | third;
}

int Reader::compare_top(size_t k, const uint64_t* w) const {
  const uint64_t* x = index_top_.data() + k * index_window_words_;
  for (size_t j = 0; j < index_window_words_; ++j) {
    if (x[j] != w[j]) return x[j] < w[j] ? -1 : 1;
  }
  return 0;
}

static_assert(std::size(Reader::BlockSearch{}.w) >= 4, "a search holds the widest window");

void Reader::begin_find_block(std::string_view key, BlockSearch& s) const {
  s.answer = ~size_t{0};
  s.lo = 0;
  s.hi = index_.size();
  if (index_windows_.empty()) return;
  const size_t n = std::min(key.size(), index_common_);
  const int c = n == 0 ? 0 : std::memcmp(key.data(), index_.front().key.data(), n);
  // Below the shared prefix (or a proper prefix of it): before every entry; above it: after.
  if (c < 0 || (c == 0 && key.size() < index_common_)) {
    s.answer = 0;
    return;
  }
  if (c > 0) {
    s.answer = index_.size();
    return;
  }
  for (size_t j = 0; j < index_window_words_; ++j)
    s.w[j] = common::get_be64_padded(key, index_common_ + 8 * j);
  // The first sample whose window is not below the key's: the entry sought lies after the sample
  // before it and at or before this one.
  // First by the samples' first words alone (ranked, where the table ranks them), a halving with
  // no branch to mispredict; only when the sample found ties with the key's word do the whole
  // windows decide, from there on.
  // The halving covers only the samples of the key's bucket: those of the buckets below have
  // first words below the key's, those of the buckets above words above it, so the sample sought
  // lies in the bucket or is the first past it.
  const size_t samples = index_top_first_.size();
  const uint64_t top = top_word(s.w);
  size_t t = 0;
  // The samples tied with the key's word all lie in its bucket: the sample past the bucket is
  // above the key, and the whole windows decide only among the tied ones.
  size_t tied_end = samples;
  if (samples > 0) {
    const uint64_t* first = index_top_first_.data();
    size_t begin = 0;
    size_t len = samples;
    if (top <= first[0]) {
      len = 0;
      if (top == first[0]) tied_end = bucket_start_[1];
    } else if (top > first[samples - 1]) {
      begin = samples;
      len = 0;
    } else {
      const size_t b = static_cast<size_t>((top - first[0]) >> bucket_shift_);
      begin = bucket_start_[b];
      len = bucket_start_[b + 1] - begin;
      tied_end = bucket_start_[b + 1];
    }
    t = begin;
    if (len > 0) {
      const uint64_t* at = first + begin;
      for (; len > 1;) {
        const size_t half = len / 2;
        at = at[half] < top ? at + half : at;
        len -= half;
      }
      t = static_cast<size_t>(at - first) + (*at < top ? 1 : 0);
    }
  }
  if (t < samples && index_top_first_[t] == top) {
    for (size_t len = tied_end - t; len > 0;) {
      const size_t half = len / 2;
      if (compare_top(t + half, s.w) < 0) {
        t += half + 1;
        len -= half + 1;
      } else {
        len = half;
      }
    }
  }
  if (t == 0) {
    s.hi = 0;
    return;
  }
  s.lo = (t - 1) * kTopStride + 1;
  s.hi = std::min(t * kTopStride, index_.size());
  // The stretch the second half searches, and the entry just past it, where the end of the tied
  // entries is probed first.
  const size_t stride = index_stride_;
  const auto* from = reinterpret_cast<const char*>(index_windows_.data() + s.lo * stride);
  const auto* to = reinterpret_cast<const char*>(index_windows_.data() +
                                                 std::min(s.hi + 1, index_.size()) * stride);
  for (const char* p = from; p < to; p += 64) __builtin_prefetch(p, 0, 3);
  __builtin_prefetch(to - 1, 0, 3);
}

size_t Reader::end_find_block(std::string_view key, uint64_t seq, const BlockSearch& s) const {
  if (s.answer != ~size_t{0}) return s.answer;
  size_t lo = s.lo;
  size_t hi = s.hi;
  if (!index_windows_.empty()) {
    const uint64_t* w = s.w;
    // The first entry whose window is not below the key's, then the first above it.
    size_t first = s.lo;
    for (size_t len = s.hi - s.lo; len > 0;) {
      const size_t half = len / 2;
      if (compare_window(first + half, w) < 0) {
        first += half + 1;
        len -= half + 1;
      } else {
        len = half;
      }
    }
    // The entries tied with the key's window start at `first` and are few (the width was chosen
    // so), so their end is found by probes at doubling distances from `first`, then halving the
    // last gap, instead of halving the whole rest of the index.
    size_t past = first;
    size_t end = index_.size();
    for (size_t step = 1; past < end; step *= 2) {
      const size_t probe = std::min(end, past + step) - 1;
      if (compare_window(probe, w) <= 0) {
        past = probe + 1;
      } else {
        end = probe;
        break;
      }
    }
    for (size_t len = end - past; len > 0;) {
      const size_t half = len / 2;
      if (compare_window(past + half, w) <= 0) {
        past += half + 1;
        len -= half + 1;
      } else {
        len = half;
      }
    }
    lo = first;
    hi = past;
  }
  while (lo < hi) {
    const size_t mid = lo + (hi - lo) / 2;
    if (before(index_[mid].key, index_[mid].seq, key, seq)) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return lo;
}

size_t Reader::find_block(std::string_view key, uint64_t seq) const {
  BlockSearch s;
  begin_find_block(key, s);
  return end_find_block(key, seq, s);
}

Result<Block> Reader::read_data_block(size_t i, bool fill_cache) const {
  if (i >= index_.size()) return fail(corrupt());
  if (block_cache_) {
    if (Block b = block_cache_->get(file_id_, index_[i].offset)) return b;
  }
  return load_data_block(i, fill_cache);
}

Result<Block> Reader::load_data_block(size_t i, bool fill_cache) const {
  const IndexEntry& e = index_[i];
  // One read into the buffer the cache keeps: the frame header stays in front of the payload,
  // which the block then shows. A compressed block is unpacked into a buffer of its own.
  if (!handle_in_bounds(e.offset, e.size)) return fail(corrupt());
  Block b = Block::allocate(e.size);
  if (auto s = klog_->read_exact_at(e.offset, b.data(), e.size); !s) return fail(s.error());
  std::string unpacked;
  auto payload = block_payload(b.view(), unpacked);
  if (!payload) return fail(std::move(payload.error()));
  if (payload->data() == unpacked.data()) {
    b = Block::copy_of(*payload);
  } else {
    b.narrow(static_cast<size_t>(payload->data() - b.view().data()), payload->size());
  }
  if (block_cache_ && fill_cache) block_cache_->put(file_id_, e.offset, b, b.size());
  return b;
}

Result<Block> Reader::read_missed_block(size_t i, bool fill_cache) const {
  if (i >= index_.size()) return fail(corrupt());
  return load_data_block(i, fill_cache);
}

bool Reader::cached_data_blocks(size_t first, std::span<Block> out) const {
  if (!block_cache_ || !block_cache_->enabled()) return false;
  const size_t n = std::min(out.size(), BlockCache::kMaxBatch);
  // The buckets of this batch and of the next: the batch lookup reads its own first, and the
  // next batch finds its own in the processor's cache.
  const size_t ahead = std::min(first + 2 * n, index_.size());
  for (size_t i = first; i < ahead; ++i) block_cache_->prefetch(file_id_, index_[i].offset);
  std::array<uint64_t, BlockCache::kMaxBatch> offsets;
  for (size_t j = 0; j < n; ++j) offsets[j] = index_[first + j].offset;
  block_cache_->get_batch(file_id_, std::span<const uint64_t>(offsets.data(), n), out.first(n));
  return true;
}

Result<SplitBlock> Reader::split_block(std::string_view payload) const {
  SplitBlock s;
  if (!restart_arrays_) {
    s.region = payload;
    return s;
  }
  const uint64_t len = payload.size();
  if (len < 4) return fail(corrupt());
  const auto* p = reinterpret_cast<const uint8_t*>(payload.data());
  const uint32_t count = common::get_le32(p + len - 4);
  if ((len - 4) / 4 < count) return fail(corrupt());
  const uint64_t region_len = len - 4 - uint64_t{count} * 4;
  s.region = payload.substr(0, region_len);
  s.restarts = p + region_len;
  s.restart_count = count;
  return s;
}

void Reader::load_memo(size_t bi, BlockMemo& m) const {
  m.index = bi;
  m.error.reset();
  m.split = SplitBlock{};
  auto block = read_data_block(bi);
  if (!block) {
    m.block.reset();
    m.error = std::move(block.error());
    return;
  }
  m.block = std::move(*block);
  auto split = split_block(m.block.view());
  if (!split) {
    m.error = std::move(split.error());
  } else {
    m.split = *split;
  }
}

[[gnu::always_inline]] inline int Reader::restart_before(const SplitBlock& split, size_t i,
                                                         std::string_view key,
                                                         uint64_t read_seq) const {
  const uint64_t at = split.restart(i);
  if (at >= split.region.size()) return -1;
  const auto* base = reinterpret_cast<const uint8_t*>(split.region.data());
  EntryHead h;
  if (!read_head(base + at, base + split.region.size(), h)) return -1;
  const int c = compare(h.key_view(), key);
  return c < 0 || (c == 0 && read_seq < h.seq()) ? 1 : 0;
}

Result<MemLookup> Reader::get_unfiltered(std::string_view key, uint64_t read_seq, int64_t now,
                                         BlockMemo* memo) const {
  const size_t bi = find_block(key, read_seq);
  if (bi == index_.size()) return MemLookup{};
  BlockMemo local;
  BlockMemo& m = memo != nullptr ? *memo : local;
  if (m.index != bi) load_memo(bi, m);
  if (m.error) return fail(*m.error);
  const SplitBlock& split = m.split;
  uint64_t scan = 0;
  if (split.restart_count >= 2) {
    size_t lo = 0;
    size_t hi = split.restart_count;
    while (lo < hi) {
      const size_t mid = lo + (hi - lo) / 2;
      const int b = restart_before(split, mid, key, read_seq);
      if (b < 0) return fail(entry_error(split.region, split.restart(mid)));
      if (b > 0) {
        lo = mid + 1;
      } else {
        hi = mid;
      }
    }
    if (lo > 0) scan = split.restart(lo - 1);
  }
  return scan_block(split.region, scan, key, read_seq, now);
}

Result<MemLookup> Reader::scan_block(std::string_view region, uint64_t scan, std::string_view key,
                                     uint64_t read_seq, int64_t now) const {
  std::string scratch;
  auto r = scan_view(region, scan, key, read_seq, now, scratch);
  if (!r) return fail(std::move(r.error()));
  return owned(*r, scratch);
}

MemLookup Reader::owned(const LookupView& v, std::string& scratch) {
  MemLookup out;
  out.found = v.found;
  out.deleted = v.deleted;
  out.seq = v.seq;
  if (!v.value.empty() && v.value.data() == scratch.data() && v.value.size() == scratch.size()) {
    out.value = std::move(scratch);
  } else {
    out.value.assign(v.value);
  }
  return out;
}

Result<LookupView> Reader::scan_view(std::string_view region, uint64_t scan, std::string_view key,
                                     uint64_t read_seq, int64_t now, std::string& scratch) const {
  LookupView out;
  // The version of the key an entry holds, as the answer.
  auto answer = [&](const DecodedEntry& e) -> Result<LookupView> {
    out.found = true;
    out.seq = e.seq;
    if (e.tombstone() || (e.expire_at != 0 && e.expire_at <= now)) {
      out.deleted = true;
      return out;
    }
    if (e.in_vlog()) {
      if (auto s = cached_vlog_value(e.vlog_offset, e.value_len, scratch); !s) {
        return fail(s.error());
      }
      out.value = scratch;
    } else {
      out.value = e.inline_value(region);
    }
    return out;
  };
  if (bytewise_) {
    scan = skip_before(region, scan, key, read_seq);
    if (scan >= region.size()) return out;
    // The walk stopped at an entry that does not parse, or at the first one not before the key,
    // which is the key's version or lies past it; decoded once, it answers here. One that does
    // not decode is left to the scan below, which reports it.
    DecodedEntry e;
    if (decode_in_place(region, scan, &e)) {
      if (bytewise_compare(e.key(region), key) != 0) return out;
      return answer(e);
    }
  }
  while (true) {
    if (scan >= region.size()) return out;
    std::string_view k;
    uint64_t seq = 0;
    uint64_t next = 0;
    if (!peek_entry(region, scan, k, seq, next)) {
      return fail(entry_error(region, scan));
    }
    if (before(k, seq, key, read_seq)) {
      scan = next;
      continue;
    }
    if (compare(k, key) != 0) return out;
    auto e = decode_entry(region, scan);
    if (!e) return fail(std::move(e.error()));
    return answer(*e);
  }
}

namespace {

inline void prefetch_line(const void* p) { __builtin_prefetch(p, 0, 3); }
// How far past its start a scan's lines are prefetched: a restart interval of small entries.
constexpr uint64_t kScanPrefetchBytes = 512;
// The line of the entry at `offset` of `region`, when the offset lies inside it (it comes from
// the file).
inline void prefetch_entry(std::string_view region, uint64_t offset) {
  if (offset < region.size()) prefetch_line(region.data() + offset);
}

// Room for up to N objects of T of which only those asked for are made (and unmade). A batch of a
// few keys, as most are, would otherwise make and unmake a whole group's worth of block handles
// and searches on every call, which cost more than the few keys' own steps.
template <typename T, size_t N>
class FewOf {
 public:
  FewOf() = default;
  FewOf(const FewOf&) = delete;
  FewOf& operator=(const FewOf&) = delete;
  ~FewOf() {
    for (size_t i = 0; i < made_; ++i) std::destroy_at(at(i));
  }
  // Makes the objects below `k` (at most N) that are not made yet.
  void make(size_t k) {
    for (; made_ < k; ++made_) std::construct_at(at(made_));
  }
  T& operator[](size_t i) { return *at(i); }
  T* data() { return at(0); }

 private:
  T* at(size_t i) { return std::launder(reinterpret_cast<T*>(raw_ + i * sizeof(T))); }
  alignas(T) unsigned char raw_[N * sizeof(T)];
  size_t made_ = 0;
};

}  // namespace

void Reader::get_many_unfiltered(std::span<const std::string_view> keys, uint64_t read_seq,
                                 int64_t now, void* ctx, BatchAnswer answer) const {
  struct Owned {
    void* ctx;
    BatchAnswer answer;
    std::string* scratch;
  };
  std::string scratch;
  Owned o{ctx, answer, &scratch};
  get_many_views(keys, read_seq, now, &o, &scratch, [](void* c, size_t i, Result<LookupView>&& r) {
    auto* o = static_cast<Owned*>(c);
    if (!r) {
      o->answer(o->ctx, i, fail(std::move(r.error())));
    } else {
      o->answer(o->ctx, i, owned(*r, *o->scratch));
    }
  });
}

void Reader::get_many_views(std::span<const std::string_view> keys, uint64_t read_seq, int64_t now,
                            void* ctx, std::string* scratch, BatchViewAnswer answer) const {
  batch_views(
      keys.size(), [this](size_t) { return this; }, [keys](size_t i) { return keys[i]; }, read_seq,
      now, ctx, scratch, answer);
}

void Reader::get_many_views(std::span<const TableKey> keys, uint64_t read_seq, int64_t now,
                            void* ctx, std::string* scratch, BatchViewAnswer answer) {
  batch_views(
      keys.size(), [keys](size_t i) { return keys[i].table; },
      [keys](size_t i) { return keys[i].key; }, read_seq, now, ctx, scratch, answer);
}

template <typename TableOf, typename KeyOf>
void Reader::batch_views(size_t count, const TableOf& table_of, const KeyOf& key_of,
                         uint64_t read_seq, int64_t now, void* ctx, std::string* scratch,
                         BatchViewAnswer answer) {
  // Each step of a lookup waits on memory it cannot know before the step before it: the index
  // entry, the cache's bucket, the block's restart array, each restart's entry, the entries after
  // it. One key at a time, every one of those misses is paid in turn; here the keys of a group go
  // through each step together, each key asking for the memory of its next step before any key
  // reads it, so a group pays about one wait per step instead of one per key and step.
  constexpr size_t kNone = ~size_t{0};
  struct Step {
    size_t block = kNone;  // into memos, kNone when the key lies past its table's last entry
    size_t lo = 0;
    size_t hi = 0;
    uint64_t scan = 0;
    bool failed = false;
  };
  FewOf<Step, kBatchWidth> steps;
  steps.make(std::min(kBatchWidth, count));
  // One per distinct block of the group, plus the last block of the group before, which the
  // first keys of this group often share; each with the table it belongs to.
  FewOf<BlockMemo, kBatchWidth + 1> memos;
  std::array<const Reader*, kBatchWidth + 1> owners;
  size_t carried = 0;  // memos[0] holds the previous group's last block when 1
  for (size_t from = 0; from < count; from += kBatchWidth) {
    const size_t n = std::min(kBatchWidth, count - from);
    std::array<const Reader*, kBatchWidth> tables;
    FewOf<std::string_view, kBatchWidth> group;
    group.make(n);
    for (size_t j = 0; j < n; ++j) {
      tables[j] = table_of(from + j);
      group[j] = key_of(from + j);
    }
    // The block of each key, every key's first half of the index search before any key's
    // second (see begin_find_block); the cache's bucket of every block not yet held, asked for
    // once every key's index entry has been.
    FewOf<BlockSearch, kBatchWidth> searches;
    searches.make(n);
    for (size_t j = 0; j < n; ++j) tables[j]->begin_find_block(group[j], searches[j]);
    std::array<size_t, kBatchWidth> found;
    for (size_t j = 0; j < n; ++j) {
      const Reader& t = *tables[j];
      found[j] = t.end_find_block(group[j], read_seq, searches[j]);
      // The block's offset mostly lies in the lines the search just read, so its cache bucket
      // can be asked for at once.
      if (found[j] < t.index_.size() && t.block_cache_) {
        t.block_cache_->prefetch(t.file_id_, t.block_offset(found[j]));
      }
    }
    size_t used = carried;
    for (size_t j = 0; j < n; ++j) {
      Step& s = steps[j];
      s = Step{};
      const size_t bi = found[j];
      if (bi == tables[j]->index_.size()) continue;
      if (used > 0 && owners[used - 1] == tables[j] && memos[used - 1].index == bi) {
        s.block = used - 1;
        continue;
      }
      memos.make(used + 1);
      owners[used] = tables[j];
      memos[used].index = bi;
      memos[used].block.reset();
      memos[used].error.reset();
      memos[used].split = SplitBlock{};
      s.block = used++;
    }
    // Each new block, from the cache in one batch where it is there (a batch per run of tables
    // sharing a cache, which the tables of one store all do), and the line at its end where the
    // restart count and the last restarts lie.
    std::array<uint64_t, kBatchWidth> files;
    std::array<uint64_t, kBatchWidth> offsets;
    FewOf<Block, kBatchWidth> cached;
    cached.make(used - carried);
    for (size_t d = carried; d < used; ++d) {
      files[d - carried] = owners[d]->file_id_;
      offsets[d - carried] = owners[d]->block_offset(memos[d].index);
    }
    for (size_t d = carried; d < used;) {
      const BlockCache* cache = owners[d]->block_cache_.get();
      size_t e = d + 1;
      while (e < used && owners[e]->block_cache_.get() == cache) ++e;
      if (cache != nullptr) {
        const size_t at = d - carried;
        cache->get_batch(std::span<const uint64_t>(files).subspan(at, e - d),
                         std::span<const uint64_t>(offsets).subspan(at, e - d),
                         std::span<Block>(cached.data() + at, e - d));
      }
      d = e;
    }
    for (size_t d = carried; d < used; ++d) {
      BlockMemo& m = memos[d];
      if (cached[d - carried]) {
        m.block = std::move(cached[d - carried]);
      } else {
        auto block = owners[d]->load_data_block(m.index, true);
        if (!block) {
          m.error = std::move(block.error());
          continue;
        }
        m.block = std::move(*block);
      }
      const std::string_view v = m.block.view();
      if (!v.empty()) prefetch_line(v.data() + v.size() - 1);
    }
    for (size_t d = carried; d < used; ++d) {
      BlockMemo& m = memos[d];
      if (m.error) continue;
      auto split = owners[d]->split_block(m.block.view());
      if (!split) {
        m.error = std::move(split.error());
      } else {
        m.split = *split;
      }
    }
    // The restart search, one halving per round for every key of the group: each key prefetches
    // the entry it compares next round.
    for (size_t j = 0; j < n; ++j) {
      Step& s = steps[j];
      if (s.block == kNone || memos[s.block].error) continue;
      const SplitBlock& split = memos[s.block].split;
      s.hi = split.restart_count >= 2 ? split.restart_count : 0;
      if (s.lo < s.hi) prefetch_entry(split.region, split.restart(s.lo + (s.hi - s.lo) / 2));
    }
    for (bool active = true; active;) {
      active = false;
      for (size_t j = 0; j < n; ++j) {
        Step& s = steps[j];
        if (s.lo >= s.hi || s.failed) continue;
        const SplitBlock& split = memos[s.block].split;
        const size_t mid = s.lo + (s.hi - s.lo) / 2;
        const int b = tables[j]->restart_before(split, mid, group[j], read_seq);
        if (b < 0) {
          s.failed = true;
          continue;
        }
        if (b > 0) {
          s.lo = mid + 1;
        } else {
          s.hi = mid;
        }
        if (s.lo < s.hi) {
          prefetch_entry(split.region, split.restart(s.lo + (s.hi - s.lo) / 2));
          active = true;
        }
      }
    }
    // Where each key's scan starts, asked for before any scan reads it.
    for (size_t j = 0; j < n; ++j) {
      Step& s = steps[j];
      if (s.block == kNone || memos[s.block].error || s.failed) continue;
      const SplitBlock& split = memos[s.block].split;
      if (split.restart_count >= 2 && s.lo > 0) s.scan = split.restart(s.lo - 1);
      // The scan walks the restart interval entry by entry, each step waiting on the line it
      // reads next: the interval's lines (up to the restart that stopped the search, a few at
      // most) are asked for together.
      const uint64_t stop = split.restart_count >= 2 && s.lo < split.restart_count
                                ? split.restart(s.lo)
                                : split.region.size();
      const uint64_t last = std::min<uint64_t>(stop, s.scan + kScanPrefetchBytes);
      prefetch_entry(split.region, s.scan);
      for (uint64_t at = s.scan + 64; at < last; at += 64) prefetch_entry(split.region, at);
    }
    for (size_t j = 0; j < n; ++j) {
      const Step& s = steps[j];
      const Reader& t = *tables[j];
      if (s.block == kNone) {
        answer(ctx, from + j, LookupView{});
        continue;
      }
      const BlockMemo& m = memos[s.block];
      if (m.error) {
        answer(ctx, from + j, fail(*m.error));
      } else if (s.failed) {
        // The restart search stopped on an entry that does not parse; the single read reports it.
        auto single = t.get_unfiltered(group[j], read_seq, now);
        if (!single) {
          answer(ctx, from + j, fail(std::move(single.error())));
        } else {
          *scratch = std::move(single->value);
          answer(ctx, from + j, LookupView{*scratch, single->seq, single->found, single->deleted});
        }
      } else {
        answer(ctx, from + j, t.scan_view(m.split.region, s.scan, group[j], read_seq, now, *scratch));
      }
    }
    // The group's last block stays for the next group.
    if (used > 0 && used - 1 != 0) {
      memos[0] = std::move(memos[used - 1]);
      owners[0] = owners[used - 1];
    }
    carried = used > 0 ? 1 : 0;
  }
}

Status Reader::cached_vlog_value(uint64_t offset, uint64_t raw_len, std::string& out) const {
  if (!block_cache_ || !block_cache_->enabled()) {
    out.clear();
    return read_vlog_into(offset, raw_len, out);
  }
  // Value records live under the table's number with the top bit set, apart from its blocks.
  const uint64_t key = file_id_ | kVlogCacheTag;
  if (CachedBlock hit = block_cache_->get(key, offset)) {
    // A cached value passed its checks when it was read; anything else under this key is damage.
    if (hit.size() != raw_len) return fail(corrupt());
    out.assign(hit.view());
    return {};
  }
  // A record the cache turns away is read straight into `out`.
  if (!block_cache_->admit(key, offset)) {
    out.clear();
    return read_vlog_into(offset, raw_len, out);
  }
  // The record is read straight into the buffer the cache keeps, which then shows only the value:
  // one allocation and no copy besides the caller's.
  auto want = value_record_read_len(offset, raw_len);
  if (!want) return fail(std::move(want.error()));
  CachedBlock record = CachedBlock::allocate(*want);
  if (auto s = vlog_->read_exact_at(offset, record.data(), *want); !s) return s;
  std::string unpacked;
  auto value = open_value_record(record.view(), offset, raw_len, unpacked);
  if (!value) return fail(std::move(value.error()));
  if (value->data() == unpacked.data()) {
    record = CachedBlock::copy_of(*value);
  } else {
    record.narrow(static_cast<size_t>(value->data() - record.view().data()), value->size());
  }
  block_cache_->put(key, offset, record, record.size());
  out.assign(record.view());
  return {};
}

Result<std::string> Reader::read_vlog(uint64_t offset, uint64_t raw_len) const {
  std::string out;
  if (auto s = read_vlog_into(offset, raw_len, out); !s) return fail(s.error());
  return out;
}

Status Reader::vlog_bytes(uint64_t offset, uint64_t n, std::string& out, VlogWindow* w) const {
  if (w == nullptr || n > VlogWindow::kMax) return append_read(*vlog_, offset, n, out);
  if (offset < w->start || offset + n > w->start + w->bytes.size()) {
    // Callers keep offset + n within the file.
    const uint64_t size = std::max(w->next_size, n);
    uint64_t from = offset;
    if (w->backward) from = offset + n > size ? offset + n - size : 0;
    const uint64_t to = std::min(from + size, vlog_size_);
    w->bytes.clear();
    w->start = from;
    if (auto s = append_read(*vlog_, from, to - from, w->bytes); !s) {
      w->bytes.clear();
      return s;
    }
    w->next_size = std::min(w->next_size * 2, VlogWindow::kMax);
  }
  out.append(w->bytes, offset - w->start, n);
  return {};
}

Result<uint64_t> Reader::value_record_read_len(uint64_t offset, uint64_t raw_len) const {
  // No writer stores a longer value; a larger claim must not size any buffer.
  if (!vlog_ || offset > vlog_size_ || raw_len > kMaxValueRaw) return fail(corrupt());
  const uint64_t left = vlog_size_ - offset;
  if (!value_record_header_) {
    // Legacy record: CRC-32, then the raw bytes.
    if (left < kLegacyValueRecordHeaderSize || left - kLegacyValueRecordHeaderSize < raw_len) {
      return fail(corrupt());
    }
    return kLegacyValueRecordHeaderSize + raw_len;
  }
  if (left < kValueRecordHeaderSize) return fail(corrupt());
  // A stored payload is never longer than the raw value (the writer keeps a compressed form only
  // when it is strictly shorter), so header + raw length covers the record of every sound file.
  // Near the end of the file a compressed record may be shorter than that: read what is there.
  return raw_len > left - kValueRecordHeaderSize ? left : kValueRecordHeaderSize + raw_len;
}

Result<std::string_view> Reader::open_value_record(std::string_view rec, uint64_t offset,
                                                   uint64_t raw_len, std::string& unpacked) const {
  const auto* header = reinterpret_cast<const uint8_t*>(rec.data());
  if (!value_record_header_) {
    const uint32_t crc = common::get_le32(header);
    std::string_view value = rec.substr(kLegacyValueRecordHeaderSize, raw_len);
    if (common::crc32(value) != crc) return fail(corrupt());
    return value;
  }
  const uint64_t left = vlog_size_ - offset;
  const uint32_t crc = common::get_le32(header);
  const uint8_t codec = header[4];
  const uint32_t stored_len = common::get_le32(header + 5);
  if (codec > kMaxCodec || left - kValueRecordHeaderSize < stored_len) return fail(corrupt());
  if (codec == kCodecNone && stored_len != raw_len) return fail(corrupt());
  if (codec == kCodecNone) {
    std::string_view value = rec.substr(kValueRecordHeaderSize, stored_len);
    if (common::crc32(value) != crc) return fail(corrupt());
    return value;
  }
  // Compressed: the stored bytes are unpacked into `unpacked`.
  std::string rest;
  std::string_view stored;
  if (kValueRecordHeaderSize + uint64_t{stored_len} <= rec.size()) {
    stored = rec.substr(kValueRecordHeaderSize, stored_len);
  } else {
    // Only a damaged record claims a payload longer than its raw value.
    if (auto s = append_read(*vlog_, offset + kValueRecordHeaderSize, stored_len, rest); !s) {
      return fail(s.error());
    }
    stored = rest;
  }
  if (common::crc32(stored) != crc) return fail(corrupt());
  auto raw = decompress(codec, stored, raw_len);
  if (!raw) return fail(std::move(raw.error()));
  if (raw->size() != raw_len) return fail(corrupt());
  unpacked = std::move(*raw);
  return std::string_view(unpacked);
}

Status Reader::read_vlog_into(uint64_t offset, uint64_t raw_len, std::string& out,
                              VlogWindow* window) const {
  auto want = value_record_read_len(offset, raw_len);
  if (!want) return fail(std::move(want.error()));
  // Each record is read with one read straight into `out`: the entry already gives the length,
  // so the header comes in with the bytes and is then moved out of the way.
  const size_t old = out.size();
  if (auto s = vlog_bytes(offset, *want, out, window); !s) return s;
  std::string unpacked;
  auto value = open_value_record(std::string_view(out).substr(old), offset, raw_len, unpacked);
  if (!value) {
    out.resize(old);
    return fail(std::move(value.error()));
  }
  if (value->data() == unpacked.data()) {
    out.resize(old);
    out.append(unpacked);
    return {};
  }
  const size_t from = static_cast<size_t>(value->data() - out.data());
  const size_t n = value->size();
  std::memmove(out.data() + old, out.data() + from, n);
  out.resize(old + n);
  return {};
}

// ---------------------------------------------------------------------------------------------
// SstIterator

void SstIterator::record(TulmError e) {
  error_ = std::move(e);
  valid_ = false;
}

void SstIterator::drop_block() {
  block_.reset();
  region_ = {};
  positions_.clear();
  pos_index_ = -1;
  tail_ = false;
  valid_ = false;
}

void SstIterator::drop_ahead() {
  for (size_t j = ahead_pos_; j < ahead_count_; ++j) (*ahead_)[j].reset();
  ahead_count_ = 0;
  ahead_pos_ = 0;
  ahead_width_ = 0;
}

void SstIterator::stop_at_bound() {
  drop_ahead();
  drop_block();
}

bool SstIterator::block_above(size_t i) const {
  const Bound& u = bounds_->upper;
  if (i == 0) return u.above(reader_->compare(reader_->first_key(), u.key));
  const IndexEntry& sep = reader_->index()[i - 1];
  const int c = reader_->compare(sep.key, u.key);
  // Block i's entries come after (sep.key, sep.seq): a version of sep.key among them has a lower
  // sequence, so after a separator of sequence 0 they all lie past sep.key.
  return u.above(c) || (c == 0 && sep.seq == 0);
}

bool SstIterator::block_below(size_t i) const {
  const Bound& l = bounds_->lower;
  return l.below(reader_->compare(reader_->index()[i].key, l.key));
}

size_t SstIterator::first_block_not_below(size_t from) const {
  const size_t n = reader_->index().size();
  if (!has_lower() || from >= n || !block_below(from)) return from;
  // Blocks wholly before the bound come first: halve the rest.
  size_t lo = from + 1;
  size_t hi = n;
  while (lo < hi) {
    const size_t mid = lo + (hi - lo) / 2;
    if (block_below(mid)) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return lo;
}

int64_t SstIterator::last_block_not_above(size_t end) const {
  if (end == 0) return -1;
  if (!has_upper() || !block_above(end - 1)) return static_cast<int64_t>(end) - 1;
  // Blocks wholly past the bound come last: the first of them among blocks 0 .. end - 2.
  size_t lo = 0;
  size_t hi = end - 1;
  while (lo < hi) {
    const size_t mid = lo + (hi - lo) / 2;
    if (block_above(mid)) {
      hi = mid;
    } else {
      lo = mid + 1;
    }
  }
  return static_cast<int64_t>(lo) - 1;
}

bool SstIterator::load_block(int64_t i, bool collect_all) {
  drop_ahead();
  if (i < 0 || static_cast<uint64_t>(i) >= reader_->index().size()) {
    drop_block();
    return false;
  }
  return enter_block(reader_->read_data_block(static_cast<size_t>(i), fill_cache_), i, collect_all);
}

bool SstIterator::load_following_block() {
  const int64_t i = block_index_ + 1;
  const auto blocks = static_cast<int64_t>(reader_->index().size());
  if (i >= blocks) {
    drop_ahead();
    drop_block();
    return false;
  }
  if (ahead_pos_ >= ahead_count_ || ahead_first_ + ahead_pos_ != i) {
    // A block of the batch was within the upper bound when the batch was taken; one not in it
    // is looked at now.
    if (has_upper() && block_above(static_cast<size_t>(i))) {
      stop_at_bound();
      return false;
    }
    const uint8_t width = ahead_width_ == 0 ? 1 : std::min<uint8_t>(kAhead, 2 * ahead_width_);
    for (size_t j = ahead_pos_; j < ahead_count_; ++j) (*ahead_)[j].reset();
    ahead_count_ = 0;
    ahead_pos_ = 0;
    ahead_width_ = width;
    auto n = static_cast<size_t>(std::min<int64_t>(width, blocks - i));
    if (has_upper()) {
      // The batch ends before the first block wholly past the bound: the walk ends there.
      size_t within = 1;
      while (within < n && !block_above(static_cast<size_t>(i) + within)) ++within;
      n = within;
    }
    Block one;
    if (n > 1 && !ahead_) ahead_ = std::make_unique<std::array<Block, kAhead>>();
    Block* const into = n > 1 ? ahead_->data() : &one;
    if (!reader_->cached_data_blocks(static_cast<size_t>(i), std::span<Block>(into, n))) {
      return enter_block(reader_->read_data_block(static_cast<size_t>(i), fill_cache_), i, false);
    }
    if (n > 1) {
      ahead_first_ = i;
      ahead_count_ = static_cast<uint8_t>(n);
    } else if (one) {
      return enter_block(std::move(one), i, false);
    } else {
      return enter_block(reader_->read_missed_block(static_cast<size_t>(i), fill_cache_), i, false);
    }
  }
  Block b = std::move((*ahead_)[ahead_pos_++]);
  if (!b) {
    return enter_block(reader_->read_missed_block(static_cast<size_t>(i), fill_cache_), i, false);
  }
  return enter_block(std::move(b), i, false);
}

bool SstIterator::enter_block(Result<Block> b, int64_t i, bool collect_all) {
  if (!b) {
    drop_block();
    record(std::move(b.error()));
    return false;
  }
  auto split = reader_->split_block(b->view());
  if (!split) {
    drop_block();
    record(std::move(split.error()));
    return false;
  }
  block_ = std::move(*b);
  // One allocation for a seek's restart interval and the steps after it, not one per doubling.
  if (positions_.capacity() == 0) positions_.reserve(32);
  region_ = split->region;
  restarts_ = split->restarts;
  restart_count_ = split->restart_count;
  first_restart_ = 0;
  block_index_ = i;
  positions_.clear();
  pos_index_ = -1;
  tail_ = false;
  return !collect_all || collect_positions();
}

bool SstIterator::collect_positions() {
  positions_.clear();
  first_restart_ = 0;
  uint64_t off = 0;
  while (off < region_.size()) {
    auto e = decode_entry(region_, off);
    if (!e) {
      record(std::move(e.error()));
      return false;
    }
    positions_.push_back(static_cast<uint32_t>(off));
    off = e->next_offset;
  }
  return true;
}

// Inline into the steps: one call per entry fewer on a scan.
[[gnu::always_inline]] inline void SstIterator::decode_at(uint64_t offset) {
  // Straight into the current entry: an entry that does not parse ends the walk, and nothing
  // reads the current entry of an iterator that is not valid.
  if (!decode_in_place(region_, offset, &cur_)) {
    auto e = decode_entry(region_, offset);
    if (!e) {
      record(std::move(e.error()));
      return;
    }
    cur_ = *e;
  }
  // Keys of eight bytes or more (nearly all) load their prefix in one word, without the call.
  const std::string_view k = cur_.key(region_);
  key_prefix_ = k.size() >= 8 ? common::get_be64(k.data()) : common::get_be64_padded(k, 0);
  valid_ = true;
}

void SstIterator::start_block_at_first() {
  positions_.assign(1, 0);
  pos_index_ = 0;
  decode_at(0);
}

void SstIterator::seek_to_first() {
  window_.restart(false);
  const size_t n = reader_->index().size();
  size_t first = 0;
  if (bounds_ != nullptr && n > 0) {
    first = first_block_not_below(0);
    if (first == n || (has_upper() && block_above(first))) {
      stop_at_bound();
      return;
    }
  }
  if (load_block(static_cast<int64_t>(first), false)) {
    start_block_at_first();
  } else {
    valid_ = false;
  }
}

void SstIterator::seek_to_last() {
  window_.restart(true);
  const size_t n = reader_->index().size();
  settle_on_last(bounds_ != nullptr ? last_block_not_above(n) : static_cast<int64_t>(n) - 1);
}

void SstIterator::settle_on_last(int64_t i) {
  if (bounds_ != nullptr && (i < 0 || (has_lower() && block_below(static_cast<size_t>(i))))) {
    stop_at_bound();
    return;
  }
  if (load_block(i, true) && !positions_.empty()) {
    pos_index_ = static_cast<int64_t>(positions_.size()) - 1;
    decode_at(positions_.back());
  } else {
    valid_ = false;
  }
}

void SstIterator::seek(std::string_view key, uint64_t seq) {
  window_.restart(false);
  // Every entry at or after a target past the upper bound lies past it too.
  if (has_upper() && bounds_->upper.above(reader_->compare(key, bounds_->upper.key))) {
    stop_at_bound();
    return;
  }
  const size_t bi = reader_->find_block(key, seq);
  if (bi == reader_->index().size()) {
    valid_ = false;
    return;
  }
  seek_in(bi, key, seq);
}

void SstIterator::seek_in(size_t bi, std::string_view key, uint64_t seq) {
  const size_t blocks = reader_->index().size();
  // The block found holds keys up to its separator, which is not below the target: it can lie
  // wholly before the lower bound only for a target before the bound (or at an excluded one).
  // With the target within the upper bound, the block found is not wholly past it (the separator
  // before it lies before the target); a later block can be.
  if (has_lower() && bounds_->lower.below(reader_->compare(key, bounds_->lower.key)) &&
      block_below(bi)) {
    bi = first_block_not_below(bi + 1);
    if (bi == blocks || (has_upper() && block_above(bi))) {
      stop_at_bound();
      return;
    }
  }
  // Every entry of block bi lies before the target: on to the first entry of the next one.
  auto to_following = [&] {
    if (bi + 1 < blocks && has_upper() && block_above(bi + 1)) {
      stop_at_bound();
    } else if (load_block(static_cast<int64_t>(bi) + 1, false)) {
      start_block_at_first();
    } else {
      valid_ = false;
    }
  };
  if (!load_block(static_cast<int64_t>(bi), false)) return;
  if (restart_count_ >= 2) {
    // The last restart interval that starts before the target, then its entries one by one;
    // prev() decodes earlier intervals only if it gets there.
    auto restart = [&](size_t r) { return common::get_le32(restarts_ + 4 * r); };
    // The entries probed are decoded in place, as decode_at decodes them; one that does not
    // parse is decoded again for its error.
    DecodedEntry e;
    auto probe = [&](uint64_t off) {
      if (decode_in_place(region_, off, &e)) return true;
      auto full = decode_entry(region_, off);
      if (!full) {
        record(std::move(full.error()));
        return false;
      }
      e = *full;
      return true;
    };
    size_t lo = 0;
    size_t hi = restart_count_;
    while (lo < hi) {
      const size_t mid = lo + (hi - lo) / 2;
      if (!probe(restart(mid))) return;
      if (reader_->before(e.key(region_), e.seq, key, seq)) {
        lo = mid + 1;
      } else {
        hi = mid;
      }
    }
    first_restart_ = lo > 0 ? static_cast<uint32_t>(lo - 1) : 0;
    uint64_t off = first_restart_ == 0 ? 0 : restart(first_restart_);
    while (off < region_.size()) {
      if (!probe(off)) return;
      positions_.push_back(static_cast<uint32_t>(off));
      if (!reader_->before(e.key(region_), e.seq, key, seq)) {
        pos_index_ = static_cast<int64_t>(positions_.size()) - 1;
        cur_ = e;
        key_prefix_ = common::get_be64_padded(cur_.key(region_), 0);
        valid_ = true;
        return;
      }
      off = e.next_offset;
    }
    to_following();
    return;
  }
  if (!collect_positions()) return;
  size_t lo = 0;
  size_t hi = positions_.size();
  while (lo < hi) {
    const size_t mid = lo + (hi - lo) / 2;
    // Every recorded position decoded once already in collect_positions.
    auto e = decode_entry(region_, positions_[mid]);
    if (e && reader_->before(e->key(region_), e->seq, key, seq)) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  if (lo < positions_.size()) {
    pos_index_ = static_cast<int64_t>(lo);
    decode_at(positions_[lo]);
    return;
  }
  to_following();
}

void SstIterator::seek_for_prev(std::string_view key, uint64_t seq) {
  window_.restart(false);
  if (bounds_ != nullptr) {
    // Every entry at or before a target before the lower bound lies before it too.
    if (has_lower() && bounds_->lower.below(reader_->compare(key, bounds_->lower.key))) {
      window_.restart(true);
      stop_at_bound();
      return;
    }
    // Every entry of the blocks before bi lies before the target. When bi (and so every block
    // after it) lies wholly past the upper bound, the answer is the last entry of the last block
    // within it; a seek in block bi that runs past its end finds the same through seek_to_last.
    const size_t bi = reader_->find_block(key, seq);
    if (bi == reader_->index().size() || (has_upper() && block_above(bi))) {
      window_.restart(true);
      settle_on_last(last_block_not_above(bi));
      return;
    }
    seek_in(bi, key, seq);
  } else {
    seek(key, seq);
  }
  if (valid_ && !error_) {
    const int c = reader_->compare(this->key(), key);
    if (c > 0 || (c == 0 && this->seq() < seq)) prev();
    window_.restart(true);
    return;
  }
  seek_to_last();
}

void SstIterator::next() {
  if (!valid_) return;
  if (window_.backward) window_.restart(false);
  if (!tail_ && pos_index_ + 1 < static_cast<int64_t>(positions_.size())) {
    ++pos_index_;
    decode_at(positions_[pos_index_]);
  } else if (cur_.next_offset < region_.size()) {
    tail_ = true;
    cur_offset_ = static_cast<uint32_t>(cur_.next_offset);
    decode_at(cur_.next_offset);
  } else if (load_following_block()) {
    start_block_at_first();
  } else {
    valid_ = false;
  }
}

bool SstIterator::extend_back() {
  const uint32_t r = first_restart_ - 1;
  const uint64_t start = r == 0 ? 0 : common::get_le32(restarts_ + 4 * r);
  const uint64_t end = positions_.front();
  std::vector<uint32_t> earlier;
  uint64_t off = start;
  while (off < end) {
    auto e = decode_entry(region_, off);
    if (!e) {
      record(std::move(e.error()));
      return false;
    }
    earlier.push_back(static_cast<uint32_t>(off));
    off = e->next_offset;
  }
  if (off != end || earlier.empty()) {
    record(corrupt());
    return false;
  }
  positions_.insert(positions_.begin(), earlier.begin(), earlier.end());
  pos_index_ += static_cast<int64_t>(earlier.size());
  first_restart_ = r;
  return true;
}

bool SstIterator::record_tail() {
  // Every entry from the last recorded one to the current one decoded when the walk stepped
  // over it; this decodes the same bytes again.
  uint64_t off = positions_.back();
  while (off < cur_offset_) {
    auto e = decode_entry(region_, off);
    if (!e) {
      record(std::move(e.error()));
      return false;
    }
    off = e->next_offset;
    positions_.push_back(static_cast<uint32_t>(off));
  }
  if (off != cur_offset_) {
    record(corrupt());
    return false;
  }
  tail_ = false;
  pos_index_ = static_cast<int64_t>(positions_.size()) - 1;
  return true;
}

void SstIterator::prev() {
  if (error_ || !block_) return;
  if (tail_ && !record_tail()) return;
  if (!window_.backward) window_.restart(true);
  if (pos_index_ == 0 && first_restart_ > 0 && !extend_back()) return;
  if (pos_index_ > 0) {
    --pos_index_;
    decode_at(positions_[pos_index_]);
  } else if (block_index_ > 0) {
    if (has_lower() && block_below(static_cast<size_t>(block_index_ - 1))) {
      stop_at_bound();
    } else if (load_block(block_index_ - 1, true) && !positions_.empty()) {
      pos_index_ = static_cast<int64_t>(positions_.size()) - 1;
      decode_at(positions_.back());
    } else {
      valid_ = false;
    }
  } else {
    valid_ = false;
  }
}

Result<std::string> SstIterator::value() const {
  std::string out;
  if (auto s = value_into(out); !s) return fail(s.error());
  return out;
}

Status SstIterator::value_into(std::string& out) const {
  if (!valid_) return fail(TulmError::invalid_args("iterator is not positioned on an entry"));
  if (cur_.in_vlog()) {
    return reader_->read_vlog_into(cur_.vlog_offset, cur_.value_len, out, &window_);
  }
  out.append(cur_.inline_value(region_));
  return {};
}

}  // namespace kelvarin::tulmdb
