// The bytes of the write-ahead log: frames and the records inside them.
//
// A frame is an 8-byte header (payload length, CRC-32 of the payload; both unsigned 32-bit
// little-endian) followed by the payload: records back to back. A record is a flags byte (bit 0
// tombstone, bit 1 an expiry follows, bit 4 aux), the varint key length, value length and sequence
// number, the zigzag varint expiry when flagged, then the key and the value bytes. One frame is one
// commit: replay applies a frame whole or not at all.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "tulmdb/memtable/record_ref.h"

namespace kelvarin::tulmdb {

inline constexpr size_t kFrameHeaderLen = 8;

inline constexpr uint8_t kRecordTombstone = 0x01;
inline constexpr uint8_t kRecordHasExpiry = 0x02;
inline constexpr uint8_t kRecordAux = 0x10;

// One decoded record, owning its bytes.
struct Record {
  std::string key;
  std::string value;
  uint64_t seq = 0;
  int64_t expire_at = 0;  // 0 when the record carries none
  bool tombstone = false;
  bool aux = false;
  friend bool operator==(const Record&, const Record&) = default;
};

// The bytes one record takes in a frame's payload.
uint64_t record_len(uint64_t key_len, uint64_t value_len, uint64_t seq, int64_t expire_at);

// The payload length of the frame holding `records`: what a frame header must be able to state.
uint64_t frame_payload_len(std::span<const RecordRef> records);

// The longest payload a frame header states (its length field is 32 bits).
inline constexpr uint64_t kMaxFramePayload = UINT32_MAX;

// The whole frame (header and payload) holding `records` in the given order, built in one
// allocation sized up front. The payload must be at most kMaxFramePayload bytes.
std::string encode_frame(std::span<const RecordRef> records);

// The record at the front of `bytes` and the number of bytes it used; none when the bytes do not
// hold a whole valid record.
std::optional<std::pair<Record, size_t>> decode_record(std::string_view bytes);

}  // namespace kelvarin::tulmdb
