#include "tulmdb/wal/wal_record.h"

#include <cstring>

#include "common/checksum.h"
#include "common/varint.h"

namespace kelvarin::tulmdb {

namespace {

void store_u32(char* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<char>((v >> (8 * i)) & 0xff);
}

}  // namespace

std::string encode_frame(std::span<const RecordRef> records) {
  size_t cap = kFrameHeaderLen;
  for (const auto& r : records) {
    cap += 1 + common::varint64_len(r.key.size()) + common::varint64_len(r.value.size()) +
           common::varint64_len(r.seq) + (r.expire_at != 0 ? common::kMaxVarint64Len : 0) +
           r.key.size() + r.value.size();
  }
  std::string out;
  out.reserve(cap);
  out.append(kFrameHeaderLen, '\0');
  for (const auto& r : records) {
    uint8_t flags = 0;
    if (r.tombstone != 0) flags |= kRecordTombstone;
    if (r.expire_at != 0) flags |= kRecordHasExpiry;
    if (r.aux != 0) flags |= kRecordAux;
    out.push_back(static_cast<char>(flags));
    common::put_varint64(out, r.key.size());
    common::put_varint64(out, r.value.size());
    common::put_varint64(out, r.seq);
    if (r.expire_at != 0) common::put_varint64(out, common::zigzag_encode(r.expire_at));
    out.append(r.key);
    out.append(r.value);
  }
  const size_t payload = out.size() - kFrameHeaderLen;
  store_u32(out.data(), static_cast<uint32_t>(payload));
  store_u32(out.data() + 4, common::crc32(std::string_view(out).substr(kFrameHeaderLen)));
  return out;
}

std::optional<std::pair<Record, size_t>> decode_record(std::string_view bytes) {
  std::span<const uint8_t> in(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  if (in.empty()) return std::nullopt;
  const uint8_t flags = in[0];
  in = in.subspan(1);
  auto key_len = common::get_varint64(&in);
  if (!key_len) return std::nullopt;
  auto value_len = common::get_varint64(&in);
  if (!value_len) return std::nullopt;
  auto seq = common::get_varint64(&in);
  if (!seq) return std::nullopt;
  int64_t expire_at = 0;
  if (flags & kRecordHasExpiry) {
    auto z = common::get_varint64(&in);
    if (!z) return std::nullopt;
    expire_at = common::zigzag_decode(*z);
  }
  if (*key_len > in.size() || *value_len > in.size() - *key_len) return std::nullopt;
  Record rec;
  const char* p = reinterpret_cast<const char*>(in.data());
  rec.key.assign(p, *key_len);
  rec.value.assign(p + *key_len, *value_len);
  rec.seq = *seq;
  rec.expire_at = expire_at;
  rec.tombstone = (flags & kRecordTombstone) != 0;
  rec.aux = (flags & kRecordAux) != 0;
  const size_t used = bytes.size() - in.size() + *key_len + *value_len;
  return std::pair{std::move(rec), used};
}

}  // namespace kelvarin::tulmdb
