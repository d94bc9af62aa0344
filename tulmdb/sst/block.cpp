/*
 * Turns entries, framed blocks and footers into bytes and back. Writers append to a string the
 * caller owns; decoders check each length against the bytes left before using it and report damage
 * as Corruption. A block goes out through write_block, which picks the stored form and puts codec,
 * lengths and checksum in front of it. The three block readers share check_frame and call unpack
 * just for compressed payloads, so they differ only in where the raw bytes end up. No state is
 * kept between calls.
 */
#include "tulmdb/sst/block.h"

#include <cstring>

#include "common/checksum.h"
#include "common/varint.h"
#include "tulmdb/sst/compress.h"

namespace kelvarin::tulmdb {

namespace {

TulmError malformed_entry() { return TulmError::corruption("sst: malformed entry"); }

// Entry fields are read on every step of a scan: decoded here without a call, by the rules of
// common::decode_varint64 (at most ten bytes, nothing beyond 64 bits).
inline std::optional<uint64_t> next_varint(std::span<const uint8_t>* in) {
  // `in` moves past the varint only on success. Each byte gives seven bits, lowest first, and a
  // clear top bit ends the number: d8 04 is 0x58 + (4 << 7) = 88 + 512 = 600.
  const uint8_t* p = in->data();
  const size_t n = in->size() < common::kMaxVarint64Len ? in->size() : common::kMaxVarint64Len;
  uint64_t v = 0;
  for (size_t i = 0; i < n; ++i) {
    const uint8_t b = p[i];
    // Nine bytes fill 63 bits, so the tenth may add only bit 63: its value must be 0 or 1. The
    // mask also refuses a continuation bit there, so no number runs to an eleventh byte.
    if (i == 9 && (b & 0xFE) != 0) return std::nullopt;
    v |= static_cast<uint64_t>(b & 0x7F) << (7 * i);
    if ((b & 0x80) == 0) {
      *in = in->subspan(i + 1);
      return v;
    }
  }
  // The input ended while the last byte still announced another one.
  return std::nullopt;
}

}  // namespace

std::string vlog_path_for(std::string_view klog_path) {
  constexpr std::string_view kKlog = ".klog";
  if (klog_path.size() >= kKlog.size() && klog_path.ends_with(kKlog)) {
    std::string out(klog_path.substr(0, klog_path.size() - kKlog.size()));
    out += ".vlog";
    return out;
  }
  std::string out(klog_path);
  out += ".vlog";
  return out;
}

void encode_entry(std::string& out, std::string_view key, std::string_view value, uint64_t seq,
                  int64_t expire_at, bool tombstone, bool aux, bool in_vlog, uint64_t vlog_offset) {
  // The flags come first because they tell decode_entry which optional parts follow: an expiry
  // varint, and either the value itself or its offset in the value log.
  uint8_t flags = 0;
  if (tombstone) flags |= kEntryTombstone;
  if (expire_at != 0) flags |= kEntryHasExpiry;
  if (in_vlog) flags |= kEntryInVlog;
  if (aux) flags |= kEntryAux;
  out.push_back(static_cast<char>(flags));
  common::put_varint64(out, key.size());
  // The real value length is written even when the value lies in the value log, so a reader knows
  // it without opening that file.
  common::put_varint64(out, value.size());
  common::put_varint64(out, seq);
  // An expiry of 0 means none and takes no bytes. Zigzag keeps small negative times short: -1
  // becomes 1, one byte instead of ten.
  if (expire_at != 0) common::put_varint64(out, common::zigzag_encode(expire_at));
  out.append(key);
  if (in_vlog) {
    common::put_le64(out, vlog_offset);
  } else {
    out.append(value);
  }
}

// `in` shrinks from the front while its end stays at the end of the region, so size - in.size() is
// always the current position. For the seven bytes 00 02 01 07 6b 31 76, three are left after the
// header: the key starts at 4 and next_offset ends up 7.
Result<DecodedEntry> decode_entry(std::string_view region, uint64_t offset) {
  const uint64_t size = region.size();
  // The first test keeps the subtraction from wrapping; the second leaves a flags byte and at
  // least one more to read.
  if (offset >= size || size - offset < 2) return fail(malformed_entry());
  auto in = as_bytes(region).subspan(offset);
  DecodedEntry e;
  e.flags = in[0];
  in = in.subspan(1);
  auto key_len = next_varint(&in);
  if (!key_len) return fail(malformed_entry());
  auto value_len = next_varint(&in);
  if (!value_len) return fail(malformed_entry());
  auto seq = next_varint(&in);
  if (!seq) return fail(malformed_entry());
  if ((e.flags & kEntryHasExpiry) != 0) {
    auto z = next_varint(&in);
    if (!z) return fail(malformed_entry());
    e.expire_at = common::zigzag_decode(*z);
  }
  // Lengths come from the file: compare against what is left before adding anything.
  if (*key_len > in.size()) return fail(malformed_entry());
  e.key_offset = size - in.size();
  e.key_len = *key_len;
  in = in.subspan(*key_len);
  e.value_len = *value_len;
  e.seq = *seq;
  // value_len is not compared with the region here, since the value's bytes are in another file;
  // only the eight offset bytes must be present.
  if ((e.flags & kEntryInVlog) != 0) {
    if (in.size() < 8) return fail(malformed_entry());
    e.vlog_offset = common::get_le64(in.data());
    // This is the position of the stored offset, not of a value; inline_value returns an empty
    // view for such an entry.
    e.value_offset = size - in.size();
    in = in.subspan(8);
  } else {
    if (*value_len > in.size()) return fail(malformed_entry());
    e.value_offset = size - in.size();
    in = in.subspan(*value_len);
  }
  e.next_offset = size - in.size();
  return e;
}

Status check_table_key(std::string_view key) {
  if (key.size() <= kMaxTableKeyLen) return {};
  return fail(TulmError::too_large(fmt::format(
      "key of {} bytes is longer than the {} bytes a table holds", key.size(), kMaxTableKeyLen)));
}

// Only builds the error and compares nothing: call it once the charge is known to exceed the
// budget.
Status refuse_table_index(uint64_t charge, uint64_t budget) {
  return fail(TulmError::too_large(
      fmt::format("the keys of a commit take {} bytes of a table's index, more than the {} it "
                  "holds",
                  charge, budget)));
}

// `out` is first touched after every check and the compression have succeeded, so a failure leaves
// it as it was.
Result<size_t> write_block(std::string& out, uint8_t codec, std::string_view raw) {
  // Both lengths are stored in 32 bits, and readers refuse codecs above 5: either would turn into
  // a table that was reported written but cannot be read.
  if (codec > kMaxCodec)
    return fail(TulmError::invalid_args(fmt::format("unknown codec {}", codec)));
  if (raw.size() > kMaxPayloadBytes) {
    return fail(TulmError::too_large(
        fmt::format("block payload of {} bytes exceeds {} bytes", raw.size(), kMaxPayloadBytes)));
  }
  // Declared out here because `stored` may view it until the final append.
  std::string compressed;
  std::string_view stored = raw;
  // Readers refuse compressed blocks above the ceiling, so larger ones are stored as they are.
  if (codec != kCodecNone && !raw.empty() && raw.size() <= kMaxCompressedBlockRaw) {
    auto c = compress(codec, raw);
    if (!c) return fail(std::move(c.error()));
    compressed = std::move(*c);
    // Equal length counts as no gain: the raw bytes are kept and a reader is spared the
    // decompression. The codec is then reset, because the header must name what was really stored.
    if (compressed.size() < raw.size()) {
      stored = compressed;
    } else {
      codec = kCodecNone;
    }
  } else {
    codec = kCodecNone;
  }
  out.push_back(static_cast<char>(codec));
  common::put_le32(out, static_cast<uint32_t>(stored.size()));
  common::put_le32(out, static_cast<uint32_t>(raw.size()));
  // The checksum covers the stored bytes, so a reader can verify them before handing them to a
  // decompressor.
  common::put_le32(out, common::crc32(stored));
  out.append(stored);
  return kBlockHeaderSize + stored.size();
}

namespace {

// `stored` views the caller's buffer, so a Frame is good only until that buffer changes or goes
// away.
struct Frame {
  uint8_t codec = 0;
  uint32_t raw_len = 0;
  std::string_view stored;
};

// Header, bounds and CRC-32 of the framed block at the front of `framed`; with no codec, also the
// raw length (the two lengths must then be the same number).
Result<Frame> check_frame(std::string_view framed) {
  if (framed.size() < kBlockHeaderSize) return fail(TulmError::corruption("block: short header"));
  const auto* h = reinterpret_cast<const uint8_t*>(framed.data());
  Frame f;
  f.codec = h[0];
  if (f.codec > kMaxCodec) {
    return fail(TulmError::corruption(fmt::format("block: bad algorithm {}", f.codec)));
  }
  const uint32_t stored_len = common::get_le32(h + 1);
  f.raw_len = common::get_le32(h + 5);
  const uint32_t crc = common::get_le32(h + 9);
  // The size check above makes this subtraction safe, and nothing is added to a length taken from
  // the file.
  if (framed.size() - kBlockHeaderSize < stored_len) {
    return fail(TulmError::corruption("block: truncated payload"));
  }
  f.stored = framed.substr(kBlockHeaderSize, stored_len);
  if (common::crc32(f.stored) != crc) {
    return fail(TulmError::corruption("block: checksum mismatch"));
  }
  // The CRC does not cover the header, so a wrong raw length has to be caught separately: here for
  // plain blocks, in unpack for compressed ones.
  if (f.codec == kCodecNone && stored_len != f.raw_len) {
    return fail(TulmError::corruption("block: raw length mismatch"));
  }
  return f;
}

Result<std::string> unpack(const Frame& f) {
  auto raw = decompress_block(f.codec, f.stored, f.raw_len);
  if (!raw) return fail(std::move(raw.error()));
  // Decompression can succeed and still give fewer bytes than the header promised.
  if (raw->size() != f.raw_len) return fail(TulmError::corruption("block: raw length mismatch"));
  return std::move(*raw);
}

}  // namespace

Result<ReadBlock> read_block(std::string_view framed) {
  auto f = check_frame(framed);
  if (!f) return fail(std::move(f.error()));
  ReadBlock out;
  // Counts the header and the stored bytes, not the raw ones, so a caller can step to whatever
  // follows the block.
  out.framed_size = kBlockHeaderSize + f->stored.size();
  if (f->codec == kCodecNone) {
    out.payload.assign(f->stored);
    return out;
  }
  auto raw = unpack(*f);
  if (!raw) return fail(std::move(raw.error()));
  out.payload = std::move(*raw);
  return out;
}

// The returned view lives as long as the string it points into: `framed` for a plain block,
// `unpacked` for a compressed one. A plain block leaves `unpacked` alone.
Result<std::string_view> block_payload(std::string_view framed, std::string& unpacked) {
  auto f = check_frame(framed);
  if (!f) return fail(std::move(f.error()));
  if (f->codec == kCodecNone) return f->stored;
  auto raw = unpack(*f);
  if (!raw) return fail(std::move(raw.error()));
  unpacked = std::move(*raw);
  return std::string_view(unpacked);
}

Status read_block_in_place(std::string& buf) {
  auto f = check_frame(buf);
  if (!f) return fail(std::move(f.error()));
  if (f->codec == kCodecNone) {
    // f->stored points into `buf`, so its length is taken before the bytes move. Source and target
    // overlap whenever the payload is longer than the header, hence memmove.
    const size_t n = f->stored.size();
    std::memmove(buf.data(), buf.data() + kBlockHeaderSize, n);
    buf.resize(n);
    return {};
  }
  auto raw = unpack(*f);
  if (!raw) return fail(std::move(raw.error()));
  // The raw bytes were built in a string of their own, as the compressed input still lay in `buf`
  // until now.
  buf = std::move(*raw);
  return {};
}

// Six 8-byte fields fill bytes 0 to 47, the flags are byte 48, and seven zeros pad up to the magic
// at 56. Footer::decode reads by these fixed positions, so the two must change together.
void Footer::encode_to(std::string& out) const {
  common::put_le64(out, index_offset);
  common::put_le64(out, index_size);
  common::put_le64(out, filter_offset);
  common::put_le64(out, filter_size);
  common::put_le64(out, entries);
  common::put_le64(out, max_seq);
  out.push_back(static_cast<char>(flags));
  out.append(7, '\0');
  common::put_le64(out, kTableMagic);
}

// Whatever is not copied here keeps its default in the record, so a field added to both structs
// needs a line of its own.
SstMeta FileMeta::to_sst_meta(uint64_t file_number, uint32_t level) const {
  SstMeta m;
  m.smallest = smallest;
  m.largest = largest;
  m.id = file_number;
  m.entries = entries;
  m.tombstones = tombstones;
  m.max_seq = max_seq;
  m.klog_bytes = klog_bytes;
  m.vlog_bytes = vlog_bytes;
  m.level = level;
  m.reclaimable = reclaimable;
  return m;
}

Result<Footer> Footer::decode(std::string_view bytes) {
  if (bytes.size() != kFooterSize) return fail(TulmError::corruption("sst: corruption detected"));
  const auto* p = reinterpret_cast<const uint8_t*>(bytes.data());
  // The magic is tested before any field is read, so other bytes of the right length are not taken
  // for a footer. Padding bytes 49 to 55 are not looked at.
  if (common::get_le64(p + 56) != kTableMagic) {
    return fail(TulmError::corruption("sst: corruption detected"));
  }
  Footer f;
  f.index_offset = common::get_le64(p);
  f.index_size = common::get_le64(p + 8);
  f.filter_offset = common::get_le64(p + 16);
  f.filter_size = common::get_le64(p + 24);
  f.entries = common::get_le64(p + 32);
  f.max_seq = common::get_le64(p + 40);
  f.flags = p[48];
  return f;
}

}  // namespace kelvarin::tulmdb
