#include "graph/node_decode.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>

#include "common/text.h"
#include "proto/canonical.h"

namespace kelvarin::graph {
namespace {

// Nesting the walk handles itself; deeper values go to the strict decoder, whose budget lies far
// above this.
constexpr int kMaxDepth = 32;

enum WireType : uint32_t { kVarint = 0, kFixed64 = 1, kLen = 2, kFixed32 = 5 };

// Every reader answers false on anything irregular; the caller then hands the whole record to the
// strict decoder.
class Walk {
 public:
  Walk(const uint8_t* p, const uint8_t* end) : p_(p), end_(end) {}
  bool done() const { return p_ >= end_; }

  bool varint(uint64_t* v) {
    uint64_t r = 0;
    for (int i = 0; i < 10; ++i) {
      if (p_ >= end_) return false;
      const uint8_t b = *p_++;
      if (i == 9 && (b & 0xFE) != 0) return false;
      r |= static_cast<uint64_t>(b & 0x7F) << (7 * i);
      if ((b & 0x80) == 0) {
        *v = r;
        return true;
      }
    }
    return false;
  }

  bool key(uint32_t* number, uint32_t* wt) {
    const uint8_t* start = p_;
    uint64_t k = 0;
    if (!varint(&k) || p_ - start > 5 || k > 0xFFFFFFFFULL) return false;
    *wt = static_cast<uint32_t>(k & 7);
    *number = static_cast<uint32_t>(k >> 3);
    return *number != 0 && (*wt == kVarint || *wt == kFixed64 || *wt == kLen || *wt == kFixed32);
  }

  // The bytes of a length-delimited field.
  bool bytes(std::string_view* out) {
    uint64_t len = 0;
    if (!varint(&len) || len > static_cast<uint64_t>(end_ - p_)) return false;
    *out = std::string_view(reinterpret_cast<const char*>(p_), static_cast<size_t>(len));
    p_ += len;
    return true;
  }

  bool text(std::string_view* out) { return bytes(out) && common::valid_utf8(*out); }

  bool fixed64(uint64_t* v) {
    if (end_ - p_ < 8) return false;
    std::memcpy(v, p_, 8);
    if constexpr (std::endian::native == std::endian::big) *v = __builtin_bswap64(*v);
    p_ += 8;
    return true;
  }

 private:
  const uint8_t* p_;
  const uint8_t* end_;
};

Walk walk_of(std::string_view s) {
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  return Walk(p, p + s.size());
}

bool check_value(std::string_view bytes, int depth);

// A list's items or a map's entries.
bool check_list(std::string_view bytes, int depth) {
  if (depth > kMaxDepth) return false;
  Walk w = walk_of(bytes);
  while (!w.done()) {
    uint32_t number, wt;
    std::string_view item;
    if (!w.key(&number, &wt) || number != 1 || wt != kLen || !w.bytes(&item)) return false;
    if (!check_value(item, depth + 1)) return false;
  }
  return true;
}

// One map entry, its key and its value each written at most once (an entry leaves out a default
// key or value); `key` and `value` receive them, empty when left out.
bool check_entry(std::string_view bytes, int depth, std::string_view* key,
                 std::string_view* value) {
  if (depth > kMaxDepth) return false;
  *key = {};
  *value = {};
  Walk w = walk_of(bytes);
  bool have_key = false;
  bool have_value = false;
  while (!w.done()) {
    uint32_t number, wt;
    if (!w.key(&number, &wt) || wt != kLen) return false;
    if (number == 1 && !have_key) {
      if (!w.text(key)) return false;
      have_key = true;
    } else if (number == 2 && !have_value) {
      if (!w.bytes(value) || !check_value(*value, depth + 1)) return false;
      have_value = true;
    } else {
      return false;
    }
  }
  return true;
}

bool check_map(std::string_view bytes, int depth) {
  if (depth > kMaxDepth) return false;
  Walk w = walk_of(bytes);
  while (!w.done()) {
    uint32_t number, wt;
    std::string_view entry, key, value;
    if (!w.key(&number, &wt) || number != 1 || wt != kLen || !w.bytes(&entry)) return false;
    if (!check_entry(entry, depth + 1, &key, &value)) return false;
  }
  return true;
}

// A property value holding at most one kind, written once.
bool check_value(std::string_view bytes, int depth) {
  if (depth > kMaxDepth) return false;
  Walk w = walk_of(bytes);
  if (w.done()) return true;
  uint32_t number, wt;
  if (!w.key(&number, &wt)) return false;
  uint64_t v = 0;
  std::string_view s;
  bool ok = false;
  switch (number) {
    case 1:  // null_value
    case 2:  // bool_value
    case 3:  // int_value
    case 6:  // timestamp_us
      ok = wt == kVarint && w.varint(&v);
      break;
    case 4:  // float_value
      ok = wt == kFixed64 && w.fixed64(&v);
      break;
    case 5:  // string_value
      ok = wt == kLen && w.text(&s);
      break;
    case 7:  // list_value
      ok = wt == kLen && w.bytes(&s) && check_list(s, depth + 1);
      break;
    case 8:  // map_value
      ok = wt == kLen && w.bytes(&s) && check_map(s, depth + 1);
      break;
    default:
      return false;
  }
  return ok && w.done();
}

// Fills a checked value.
bool set_value(std::string_view bytes, v1::PValue* out) {
  Walk w = walk_of(bytes);
  if (w.done()) return true;
  uint32_t number, wt;
  if (!w.key(&number, &wt)) return false;
  uint64_t v = 0;
  std::string_view s;
  switch (number) {
    case 1:
      if (!w.varint(&v)) return false;
      out->set_null_value(v != 0);
      return true;
    case 2:
      if (!w.varint(&v)) return false;
      out->set_bool_value(v != 0);
      return true;
    case 3:
      if (!w.varint(&v)) return false;
      out->set_int_value(static_cast<int64_t>(v));
      return true;
    case 4:
      if (!w.fixed64(&v)) return false;
      out->set_float_value(std::bit_cast<double>(v));
      return true;
    case 5:
      if (!w.bytes(&s)) return false;
      out->set_string_value(s.data(), s.size());
      return true;
    case 6:
      if (!w.varint(&v)) return false;
      out->set_timestamp_us(static_cast<int64_t>(v));
      return true;
    default:
      // Lists and maps are rare in a node's attributes: the strict decoder builds them.
      return bool(proto::decode_canonical(bytes, out));
  }
}

}  // namespace

bool decode_node_record_direct(std::string_view bytes, const NodeFields& fields,
                               v1::NodeRecord* out) {
  Walk w = walk_of(bytes);
  while (!w.done()) {
    uint32_t number, wt;
    if (!w.key(&number, &wt)) return false;
    std::string_view s;
    uint64_t v = 0;
    switch (number) {
      case 1:  // uuid
        if (wt != kLen || !w.bytes(&s)) return false;
        out->set_uuid(s.data(), s.size());
        break;
      case 2:  // labels, packed or not
        if (wt == kVarint) {
          if (!w.varint(&v)) return false;
          out->add_labels(static_cast<uint32_t>(v));
        } else if (wt == kLen) {
          if (!w.bytes(&s)) return false;
          Walk run = walk_of(s);
          while (!run.done()) {
            if (!run.varint(&v)) return false;
            out->add_labels(static_cast<uint32_t>(v));
          }
        } else {
          return false;
        }
        break;
      case 3:  // name
        if (wt != kLen || !w.text(&s)) return false;
        if (fields.all || fields.name) out->set_name(s.data(), s.size());
        break;
      case 4:  // group_id
        if (wt != kLen || !w.text(&s)) return false;
        if (fields.all || fields.group_id) out->set_group_id(s.data(), s.size());
        break;
      case 5:  // acl_tag
        if (wt != kLen || !w.bytes(&s)) return false;
        out->set_acl_tag(s.data(), s.size());
        break;
      case 6:  // created_at_us
        if (wt != kVarint || !w.varint(&v)) return false;
        out->set_created_at_us(static_cast<int64_t>(v));
        break;
      case 7:  // summary
        if (wt != kLen || !w.text(&s)) return false;
        if (fields.all || fields.summary) out->set_summary(s.data(), s.size());
        break;
      case 8: {  // one attribute; a later entry of the same key replaces an earlier one
        std::string_view key, value;
        if (wt != kLen || !w.bytes(&s) || !check_entry(s, 1, &key, &value)) return false;
        const bool wanted =
            fields.all || std::find(fields.attributes.begin(), fields.attributes.end(), key) !=
                              fields.attributes.end();
        if (!wanted) break;
        v1::PValue& slot = (*out->mutable_attributes())[std::string(key)];
        slot.Clear();
        if (!set_value(value, &slot)) return false;
        break;
      }
      default:
        return false;
    }
  }
  return true;
}

GraphResult<void> decode_node_record_into(std::string_view bytes, const NodeFields& fields,
                                          v1::NodeRecord* out) {
  out->Clear();
  if (decode_node_record_direct(bytes, fields, out)) return {};
  out->Clear();
  if (auto r = proto::decode_canonical(bytes, out); !r) {
    return graph_fail(GraphError::decode(std::move(r.error())));
  }
  return {};
}

GraphResult<v1::NodeRecord> decode_node_record(std::string_view bytes, const NodeFields& fields) {
  {
    v1::NodeRecord direct;
    if (decode_node_record_direct(bytes, fields, &direct)) return direct;
  }
  v1::NodeRecord full;
  if (auto r = proto::decode_canonical(bytes, &full); !r) {
    return graph_fail(GraphError::decode(std::move(r.error())));
  }
  return full;
}

}  // namespace kelvarin::graph
