/*
 * Turns batches of records into checksummed log frames and reads single records back out of a
 * payload. Sizing, writing and reading each walk the same field order, so a change to the record
 * layout has to be made in all three. Decoding starts behind the frame header and does not look at
 * the CRC.
 */
#include "tulmdb/wal/wal_record.h"

#include <cstring>

#include "common/checksum.h"
#include "common/coding.h"
#include "common/varint.h"

namespace kelvarin::tulmdb {

// Must equal what encode_frame writes, since the buffer is sized from it. A 1-byte key, empty
// value, sequence 300 and expiry -1 give 1 + 1 + 1 + 2 + 1 + 1 + 0 = 7.
uint64_t record_len(uint64_t key_len, uint64_t value_len, uint64_t seq, int64_t expire_at) {
  return 1 + common::varint64_len(key_len) + common::varint64_len(value_len) +
         common::varint64_len(seq) +
         (expire_at != 0 ? common::varint64_len(common::zigzag_encode(expire_at)) : 0) + key_len +
         value_len;
}

uint64_t frame_payload_len(std::span<const RecordRef> records) {
  uint64_t len = 0;
  for (const auto& r : records) len += record_len(r.key.size(), r.value.size(), r.seq, r.expire_at);
  return len;
}

std::string encode_frame(std::span<const RecordRef> records) {
  const size_t cap = kFrameHeaderLen + frame_payload_len(records);
  // Written in place into the size computed above (never zeroed first).
  std::string out;
  out.resize_and_overwrite(cap, [&](char* data, size_t) {
    uint8_t* const base = reinterpret_cast<uint8_t*>(data);
    // Records go in first, because the header needs their final length and CRC.
    uint8_t* at = base + kFrameHeaderLen;
    for (const auto& r : records) {
      uint8_t flags = 0;
      if (r.tombstone != 0) flags |= kRecordTombstone;
      if (r.expire_at != 0) flags |= kRecordHasExpiry;
      if (r.aux != 0) flags |= kRecordAux;
      *at++ = flags;
      at += common::encode_varint64(at, r.key.size());
      at += common::encode_varint64(at, r.value.size());
      at += common::encode_varint64(at, r.seq);
      if (r.expire_at != 0) at += common::encode_varint64(at, common::zigzag_encode(r.expire_at));
      // An empty view may hold a null pointer, which memcpy must not be given even for zero bytes.
      if (!r.key.empty()) std::memcpy(at, r.key.data(), r.key.size());
      at += r.key.size();
      if (!r.value.empty()) std::memcpy(at, r.value.data(), r.value.size());
      at += r.value.size();
    }
    const size_t size = static_cast<size_t>(at - base);
    const size_t payload = size - kFrameHeaderLen;
    common::store_le32(data, static_cast<uint32_t>(payload));
    common::store_le32(data + 4,
                       common::crc32(std::string_view(data + kFrameHeaderLen, payload)));
    // The returned size becomes the string's length and may not exceed cap.
    return size;
  });
  return out;
}

std::optional<std::pair<Record, size_t>> decode_record(std::string_view bytes) {
  common::ByteReader in(bytes);
  auto flags = in.u8();
  if (!flags) return std::nullopt;
  auto key_len = in.varint();
  if (!key_len) return std::nullopt;
  auto value_len = in.varint();
  if (!value_len) return std::nullopt;
  auto seq = in.varint();
  if (!seq) return std::nullopt;
  int64_t expire_at = 0;
  // Without the flag no expiry bytes exist, and the next byte already belongs to the key.
  if (*flags & kRecordHasExpiry) {
    auto z = in.varint();
    if (!z) return std::nullopt;
    expire_at = common::zigzag_decode(*z);
  }
  auto key = in.bytes(*key_len);
  if (!key) return std::nullopt;
  auto value = in.bytes(*value_len);
  if (!value) return std::nullopt;
  Record rec;
  rec.key.assign(*key);
  rec.value.assign(*value);
  rec.seq = *seq;
  rec.expire_at = expire_at;
  rec.tombstone = (*flags & kRecordTombstone) != 0;
  rec.aux = (*flags & kRecordAux) != 0;
  // The position lets a caller step to the next record.
  return std::pair{std::move(rec), in.position()};
}

}  // namespace kelvarin::tulmdb
