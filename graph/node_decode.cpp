#include "graph/node_decode.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>

#include "common/same_bytes.h"
#include "common/text.h"
#include "common/varint_walk.h"
#include "proto/canonical.h"

namespace kelvarin::graph {
namespace {

// Nesting the walk handles itself; deeper values go to the strict decoder, whose budget lies far
// above this.
constexpr int kMaxDepth = 32;

enum WireType : uint32_t { kVarint = 0, kFixed64 = 1, kLen = 2, kFixed32 = 5 };

// Names, group ids and attribute keys are mostly short ASCII: such a text is settled here
// without a call, a word at a time (two overlapping loads cover 4 to 16 bytes, three single
// bytes the shorter ones); anything else
// gets the full check.
[[gnu::always_inline]] inline bool utf8(std::string_view s) {
  const size_t n = s.size();
  if (n <= 16) {
    uint64_t any = 0;
    if (n >= 8) {
      uint64_t a, b;
      std::memcpy(&a, s.data(), 8);
      std::memcpy(&b, s.data() + n - 8, 8);
      any = a | b;
    } else if (n >= 4) {
      uint32_t a, b;
      std::memcpy(&a, s.data(), 4);
      std::memcpy(&b, s.data() + n - 4, 4);
      any = a | b;
    } else if (n != 0) {
      // One to three bytes: the first, the middle and the last cover them all.
      any = static_cast<uint8_t>(s[0]) | static_cast<uint8_t>(s[n / 2]) |
            static_cast<uint8_t>(s[n - 1]);
    }
    if ((any & 0x8080808080808080ULL) == 0) return true;
  }
  return common::valid_utf8(s);
}

// Every reader answers false on anything irregular; the caller then hands the whole record to the
// strict decoder.
class Walk {
 public:
  Walk(const uint8_t* p, const uint8_t* end) : p_(p), end_(end) {}
  // The readers stay inline so that the position lives in a register through a record's walk;
  // only the rare wide varint is a call.
  [[gnu::always_inline]] bool done() const { return p_ >= end_; }
  // Whether the next byte is `b`; if so it is taken.
  [[gnu::always_inline]] bool take(uint8_t b) {
    if (p_ < end_ && *p_ == b) {
      ++p_;
      return true;
    }
    return false;
  }

  [[gnu::always_inline]] bool varint(uint64_t* v) {
    // Keys, lengths and most numbers in a record take one byte, small numbers (scores, counts)
    // two; only times and large numbers take the call.
    if (p_ < end_ && *p_ < 0x80) {
      *v = *p_++;
      return true;
    }
    if (end_ - p_ >= 2 && p_[1] < 0x80) {
      *v = (p_[0] & 0x7Fu) | (static_cast<uint64_t>(p_[1]) << 7);
      p_ += 2;
      return true;
    }
    const common::WideVarint w = common::read_wide_varint(p_, end_);
    if (w.next == nullptr) return false;
    p_ = w.next;
    *v = w.value;
    return true;
  }

  // `varint` for a number that is mostly wide (a time): read inline, without the call.
  [[gnu::always_inline]] bool wide_varint(uint64_t* v) {
    const uint8_t* q = p_;
    uint64_t x = 0;
    if (!common::walk_varint(q, end_, x)) return false;
    p_ = q;
    *v = x;
    return true;
  }

  [[gnu::always_inline]] bool key(uint32_t* number, uint32_t* wt) {
    if (p_ < end_ && *p_ < 0x80) {
      const uint8_t k = *p_++;
      *wt = k & 7u;
      *number = k >> 3;
      return *number != 0 && (*wt == kVarint || *wt == kFixed64 || *wt == kLen || *wt == kFixed32);
    }
    const uint8_t* start = p_;
    uint64_t k = 0;
    if (!varint(&k) || p_ - start > 5 || k > 0xFFFFFFFFULL) return false;
    *wt = static_cast<uint32_t>(k & 7);
    *number = static_cast<uint32_t>(k >> 3);
    return *number != 0 && (*wt == kVarint || *wt == kFixed64 || *wt == kLen || *wt == kFixed32);
  }

  // The bytes of a length-delimited field.
  [[gnu::always_inline]] bool bytes(std::string_view* out) {
    uint64_t len = 0;
    if (!varint(&len) || len > static_cast<uint64_t>(end_ - p_)) return false;
    *out = std::string_view(reinterpret_cast<const char*>(p_), static_cast<size_t>(len));
    p_ += len;
    return true;
  }

  [[gnu::always_inline]] bool text(std::string_view* out) { return bytes(out) && utf8(*out); }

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

// `check_value` for the usual scalar kinds without a call; the rest goes to `check_value`.
[[gnu::always_inline]] inline bool check_scalar_value(std::string_view bytes, int depth) {
  Walk w = walk_of(bytes);
  uint64_t v = 0;
  std::string_view s;
  if (w.take((3 << 3) | kVarint) || w.take((6 << 3) | kVarint) || w.take((2 << 3) | kVarint) ||
      w.take((1 << 3) | kVarint)) {
    return w.varint(&v) && w.done();
  }
  if (w.take((5 << 3) | kLen)) return w.text(&s) && w.done();
  return check_value(bytes, depth);
}

// `check_entry` for the usual entry (its key, then its value) read in place; any other shape
// goes to `check_entry`, which gives the same answer for this one.
[[gnu::always_inline]] inline bool check_attribute_entry(std::string_view bytes,
                                                         std::string_view* key,
                                                         std::string_view* value) {
  Walk w = walk_of(bytes);
  if (w.take((1 << 3) | kLen) && w.text(key) && w.take((2 << 3) | kLen) && w.bytes(value) &&
      w.done()) {
    return check_scalar_value(*value, 2);
  }
  return check_entry(bytes, 1, key, value);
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

// One top-level field whose key has been read; false when the walk must stop.
template <typename Sink>
[[gnu::always_inline]] inline bool walk_field(Walk& w, uint32_t number, uint32_t wt, Sink& sink) {
  std::string_view s;
  uint64_t v = 0;
  switch (number) {
    case 1:  // uuid
      if (wt != kLen || !w.bytes(&s)) return false;
      sink.uuid(s);
      break;
    case 2:  // labels, packed or not
      if (wt == kVarint) {
        if (!w.varint(&v)) return false;
        sink.label(static_cast<uint32_t>(v));
      } else if (wt == kLen) {
        if (!w.bytes(&s)) return false;
        Walk run = walk_of(s);
        while (!run.done()) {
          if (!run.varint(&v)) return false;
          sink.label(static_cast<uint32_t>(v));
        }
      } else {
        return false;
      }
      break;
    case 3:  // name
      if (wt != kLen || !w.text(&s)) return false;
      sink.name(s);
      break;
    case 4:  // group_id
      if (wt != kLen || !w.text(&s)) return false;
      sink.group_id(s);
      break;
    case 5:  // acl_tag
      if (wt != kLen || !w.bytes(&s)) return false;
      sink.acl_tag(s);
      break;
    case 6:  // created_at_us
      if (wt != kVarint || !w.wide_varint(&v)) return false;
      sink.created_at(static_cast<int64_t>(v));
      break;
    case 7:  // summary
      if (wt != kLen || !w.text(&s)) return false;
      sink.summary(s);
      break;
    case 8: {  // one attribute; a later entry of the same key replaces an earlier one
      std::string_view key, value;
      if (wt != kLen || !w.bytes(&s) || !check_attribute_entry(s, &key, &value)) return false;
      if (!sink.attribute(key, value)) return false;
      break;
    }
    default:
      return false;
  }
  return true;
}

// A field whose one-byte key `kKey` is next, when it is: written fields come in number order, so
// each is tried in its place before the general loop (the same readers and checks, without the
// dispatch on the field number). False when the field is there and does not walk.
template <uint8_t kKey, typename Sink>
[[gnu::always_inline]] inline bool in_place_field(Walk& w, Sink& sink) {
  if (!w.take(kKey)) return true;
  return walk_field(w, kKey >> 3, kKey & 7u, sink);
}

// The walk over a record's top-level fields that every reader of node bytes shares, so that each
// accepts and hands on exactly the same bytes. `Sink` receives the checked parts: `uuid`,
// `label`, `name`, `group_id`, `acl_tag`, `created_at`, `summary` and `attribute` (key and the
// value's bytes, already checked; false when it cannot take the value).
// Inline into its one caller per sink, so that the sink's pointers stay in registers.
template <typename Sink>
[[gnu::always_inline]] inline bool walk_record(std::string_view bytes, Sink& sink) {
  Walk w = walk_of(bytes);
  if (!in_place_field<(1 << 3) | kLen>(w, sink) || !in_place_field<(2 << 3) | kLen>(w, sink) ||
      !in_place_field<(3 << 3) | kLen>(w, sink) || !in_place_field<(4 << 3) | kLen>(w, sink) ||
      !in_place_field<(5 << 3) | kLen>(w, sink) || !in_place_field<(6 << 3) | kVarint>(w, sink) ||
      !in_place_field<(7 << 3) | kLen>(w, sink)) {
    return false;
  }
  while (!w.done()) {
    // Attributes, repeated, end a record.
    if (w.take((8 << 3) | kLen)) {
      if (!walk_field(w, 8, kLen, sink)) return false;
      continue;
    }
    uint32_t number, wt;
    if (!w.key(&number, &wt)) return false;
    if (!walk_field(w, number, wt, sink)) return false;
  }
  return true;
}

bool asked(const NodeFields& fields, std::string_view key) {
  return std::find(fields.attributes.begin(), fields.attributes.end(), key) !=
         fields.attributes.end();
}

// Fills a record with the asked parts.
struct RecordSink {
  const NodeFields& fields;
  v1::NodeRecord* out;

  void uuid(std::string_view s) { out->set_uuid(s.data(), s.size()); }
  void label(uint32_t id) { out->add_labels(id); }
  void name(std::string_view s) {
    if (fields.all || fields.name) out->set_name(s.data(), s.size());
  }
  void group_id(std::string_view s) {
    if (fields.all || fields.group_id) out->set_group_id(s.data(), s.size());
  }
  void acl_tag(std::string_view s) { out->set_acl_tag(s.data(), s.size()); }
  void created_at(int64_t us) { out->set_created_at_us(us); }
  void summary(std::string_view s) {
    if (fields.all || fields.summary) out->set_summary(s.data(), s.size());
  }
  bool attribute(std::string_view key, std::string_view value) {
    if (!fields.all && !asked(fields, key)) return true;
    v1::PValue& slot = (*out->mutable_attributes())[std::string(key)];
    slot.Clear();
    return set_value(value, &slot);
  }
};

// Points a view into the bytes.
struct ViewSink {
  const NodeFields& fields;
  NodeView* out;

  void uuid(std::string_view s) { out->uuid = s; }
  void label(uint32_t id) { out->labels.push_back(id); }
  void name(std::string_view s) { out->name = s; }
  void group_id(std::string_view s) { out->group_id = s; }
  void acl_tag(std::string_view s) { out->acl_tag = s; }
  void created_at(int64_t us) { out->created_at_us = us; }
  void summary(std::string_view s) { out->summary = s; }
  [[gnu::always_inline]] bool attribute(std::string_view key, std::string_view value) {
    // Most scans read one attribute.
    if (fields.attributes.size() == 1) {
      if (common::same_bytes(fields.attributes[0], key)) out->attributes[0] = value;
      return true;
    }
    for (size_t i = 0; i < fields.attributes.size(); ++i) {
      if (common::same_bytes(fields.attributes[i], key)) out->attributes[i] = value;
    }
    return true;
  }
};

}  // namespace

bool decode_node_record_direct(std::string_view bytes, const NodeFields& fields,
                               v1::NodeRecord* out) {
  RecordSink sink{fields, out};
  return walk_record(bytes, sink);
}

bool decode_viewed_value(std::string_view bytes, v1::PValue* out) {
  out->Clear();
  return set_value(bytes, out);
}

bool short_text_is_utf8(std::string_view s) { return utf8(s); }

bool view_node_record_walked(std::string_view bytes, const NodeFields& fields, NodeView* out) {
  // One store each: a chained assignment reads every part back before writing the next.
  out->uuid = {};
  out->name = {};
  out->group_id = {};
  out->acl_tag = {};
  out->summary = {};
  out->created_at_us = 0;
  out->labels.clear();
  // A scan reuses one view: its slots only need emptying.
  if (out->attributes.size() == fields.attributes.size()) {
    for (auto& a : out->attributes) a.reset();
  } else {
    out->attributes.assign(fields.attributes.size(), std::nullopt);
  }
  ViewSink sink{fields, out};
  return walk_record(bytes, sink);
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
