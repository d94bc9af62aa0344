// The decoding of stored node records on the read paths that touch many nodes.
//
// A node record decoded through the generic strict decoder goes field by field through protobuf
// reflection, which costs more than the rest of a label scan together. `decode_node_record` walks
// the bytes itself with the generated setters and, when asked, fills only the parts a query
// reads. It checks everything the strict decoder checks (keys, wire types, lengths, varints,
// UTF-8 of every string, nested values) without building what is not asked for; whenever the
// bytes hold anything it does not handle itself (unknown fields, repeated sub-message fields,
// deep nesting, any fault), it hands them to the strict decoder, so a record that does not
// decode fails with exactly the strict decoder's error.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/same_bytes.h"
#include "common/varint_walk.h"
#include "graph/error.h"
#include "kelvarin/v1/records.pb.h"

namespace kelvarin::graph {

// The parts of a node record a reader needs. The uuid, the labels, the ACL tag and the creation
// time are always decoded; the strings and the attributes only when asked for.
struct NodeFields {
  bool all = true;
  bool name = false;
  bool group_id = false;
  bool summary = false;
  // Attribute keys to decode (when not `all`).
  std::vector<std::string> attributes;
  // A view may leave its labels empty and its creation time 0 when these are unset, for a reader
  // that reads neither (the bytes are checked all the same); a record decode always fills them.
  bool view_labels = true;
  bool view_created_at = true;

  static NodeFields everything() { return NodeFields{}; }
  static NodeFields only_fixed() {
    NodeFields f;
    f.all = false;
    return f;
  }
};

// The record the bytes hold, restricted to `fields` (what is not asked for is left at its
// default). With `NodeFields::everything()` equal to what the strict decoder gives.
GraphResult<v1::NodeRecord> decode_node_record(std::string_view bytes, const NodeFields& fields);

// The same into *out, which is cleared first; on failure *out is left cleared.
GraphResult<void> decode_node_record_into(std::string_view bytes, const NodeFields& fields,
                                          v1::NodeRecord* out);

// A record read in place: the parts point into the stored bytes. Absent strings are empty, as
// in a decoded record.
struct NodeView {
  std::string_view uuid;
  std::string_view name;
  std::string_view group_id;
  std::string_view acl_tag;
  std::string_view summary;
  int64_t created_at_us = 0;
  std::vector<uint32_t> labels;
  // One slot per key of `NodeFields::attributes`: the stored value's bytes (a `PValue`, already
  // checked), or none when the record has no such attribute.
  std::vector<std::optional<std::string_view>> attributes;
};

// The walk of `decode_node_record_direct` (the same checks over every byte) filling a view
// instead of a record; `fields.attributes` names the attribute slots. False when the bytes must
// go to the strict decoder: `decode_node_record` then gives the record or the error.
[[gnu::always_inline]] inline bool view_node_record(std::string_view bytes,
                                                    const NodeFields& fields, NodeView* out);

// The general walk behind `view_node_record`, which takes the bytes its shortcut for the usual
// shape of a record leaves; the same view and answer. Apart from that, for tests.
bool view_node_record_walked(std::string_view bytes, const NodeFields& fields, NodeView* out);

// Whether a text is valid UTF-8, settled without a call for short ASCII texts.
bool short_text_is_utf8(std::string_view s);

// A value slot of a view as the record decode fills it; false when the record decode would hand
// the whole record to the strict decoder instead.
bool decode_viewed_value(std::string_view bytes, v1::PValue* out);

// The walk alone: true when the bytes were decoded into *out, false when they must go to the
// strict decoder (then *out holds no meaning). For tests.
bool decode_node_record_direct(std::string_view bytes, const NodeFields& fields,
                               v1::NodeRecord* out);

namespace view_detail {

// Short texts of ASCII bytes (names, group ids, attribute keys) are settled here; the rest by
// the full check.
[[gnu::always_inline]] inline bool utf8(const uint8_t* s, size_t n) {
  uint64_t any = 0;
  if (n >= 8 && n <= 16) {
    uint64_t a, b;
    std::memcpy(&a, s, 8);
    std::memcpy(&b, s + n - 8, 8);
    any = a | b;
  } else if (n >= 4 && n < 8) {
    uint32_t a, b;
    std::memcpy(&a, s, 4);
    std::memcpy(&b, s + n - 4, 4);
    any = a | b;
  } else if (n < 4) {
    if (n != 0) any = s[0] | s[n / 2] | s[n - 1];
  } else {
    any = 0x80;
  }
  if ((any & 0x8080808080808080ULL) == 0) return true;
  return short_text_is_utf8(std::string_view(reinterpret_cast<const char*>(s), n));
}

[[gnu::always_inline]] inline bool text_ok(std::string_view s) {
  return utf8(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

// A varint of exactly `n` bytes (at most nine), as the walk reads it: every byte but the last
// with its top bit set.
[[gnu::always_inline]] inline bool exact_varint(const uint8_t* v, size_t n) {
  if (n == 1) return v[0] < 0x80;
  if (n == 2) return v[0] >= 0x80 && v[1] < 0x80;
  if (n == 0 || n > 9) return false;
  for (size_t i = 0; i + 1 < n; ++i) {
    if (v[i] < 0x80) return false;
  }
  return v[n - 1] < 0x80;
}

// Where the walk of a usual record stands: the next byte and how many are left.
struct Cursor {
  const uint8_t* p;
  size_t n;
  bool bad = false;

  // A length-delimited field with the one-byte key `key` when it stands next (else `*s` is
  // empty); a length of more than one byte or past the record sets `bad`.
  [[gnu::always_inline]] void field(uint8_t key, std::string_view* s) {
    if (n >= 2 && p[0] == key) [[likely]] {
      // The length below 0x80 and within the bytes left, as one unsigned compare each.
      const size_t len = p[1];
      const size_t taken = len + 2;
      if (len < 0x80 && taken <= n) [[likely]] {
        *s = std::string_view(reinterpret_cast<const char*>(p + 2), len);
        p += taken;
        n -= taken;
        return;
      }
      bad = true;
    }
    *s = {};
  }
};

// The record as the canonical encoder writes nearly every one: its fields in number order, each
// once (the attributes last, any number of them), every key and length one byte, packed labels
// of one byte each, and attribute values that are numbers, floats or short texts, each entry its
// key then its value. Such bytes are read straight through, each field tested only where it must
// stand, with the walk's checks (lengths within the record, varints, UTF-8 of the texts, each
// value's one kind). False for any other bytes, which then take the general walk: it accepts
// these bytes too and fills the same view, so the shortcut decides nothing the walk would decide
// otherwise.
[[gnu::always_inline]] inline bool view_usual(std::string_view bytes, const NodeFields& fields,
                                              NodeView* out) {
  Cursor c{reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()};
  std::string_view s;
  c.field(0x0A, &out->uuid);
  c.field(0x12, &s);
  out->labels.clear();
  if (fields.view_labels) {
    for (const char l : s) {
      if (static_cast<uint8_t>(l) >= 0x80) return false;
      out->labels.push_back(static_cast<uint8_t>(l));
    }
  } else {
    for (const char l : s) {
      if (static_cast<uint8_t>(l) >= 0x80) return false;
    }
  }
  c.field(0x1A, &out->name);
  c.field(0x22, &out->group_id);
  c.field(0x2A, &out->acl_tag);
  if (c.bad || !text_ok(out->name) || !text_ok(out->group_id)) return false;
  out->created_at_us = 0;
  if (c.n != 0 && c.p[0] == 0x30) {
    const uint8_t* q = c.p + 1;
    const uint8_t* const end = c.p + c.n;
    uint64_t stops = 0;
    if (!fields.view_created_at && end - q >= 8) {
      // Only where the number ends: its first byte with the top bit clear, within eight bytes.
      uint64_t w;
      std::memcpy(&w, q, 8);
      if constexpr (std::endian::native == std::endian::big) w = __builtin_bswap64(w);
      stops = ~w & 0x8080808080808080ULL;
    }
    if (stops != 0) {
      q += std::countr_zero(stops) / 8 + 1;
    } else {
      uint64_t v = 0;
      if (!common::walk_varint(q, end, v)) return false;
      out->created_at_us = static_cast<int64_t>(v);
    }
    c.n = static_cast<size_t>(end - q);
    c.p = q;
  }
  c.field(0x3A, &out->summary);
  if (c.bad || !text_ok(out->summary)) return false;
  const size_t asked = fields.attributes.size();
  const std::string_view first_asked = asked != 0 ? std::string_view(fields.attributes[0]) : "";
  if (out->attributes.size() != asked) [[unlikely]] {
    out->attributes.assign(asked, std::nullopt);
  } else if (asked == 1) {
    out->attributes[0].reset();
  } else {
    for (auto& a : out->attributes) a.reset();
  }
  while (c.n != 0) {
    if (c.p[0] != 0x42) return false;
    std::string_view entry;
    c.field(0x42, &entry);
    if (c.bad) return false;
    // The key, then the value (not empty), each with a one-byte length, filling the entry.
    const auto* e = reinterpret_cast<const uint8_t*>(entry.data());
    const size_t m = entry.size();
    if (m < 5 || e[0] != 0x0A || e[1] >= 0x80 || e[1] >= m - 4) return false;
    const size_t k = e[1];
    const size_t vn = m - 4 - k;
    if (e[2 + k] != 0x12 || e[3 + k] != vn) return false;
    const uint8_t* const v = e + 4 + k;
    if (!utf8(e + 2, k)) return false;
    const uint8_t tag = v[0];
    if (tag == 0x18 || tag == 0x30 || tag == 0x10 || tag == 0x08) {
      if (!exact_varint(v + 1, vn - 1)) return false;
    } else if (tag == 0x2A) {
      if (vn < 2 || v[1] != vn - 2 || !utf8(v + 2, vn - 2)) return false;
    } else if (tag != 0x21 || vn != 9) {
      return false;
    }
    const std::string_view key(reinterpret_cast<const char*>(e + 2), k);
    // A later entry of the same key replaces an earlier one, as in the walk. Most readers ask
    // for one attribute.
    if (asked == 1) {
      if (common::same_bytes(first_asked, key)) {
        out->attributes[0] = std::string_view(reinterpret_cast<const char*>(v), vn);
      }
      continue;
    }
    for (size_t i = 0; i < asked; ++i) {
      if (common::same_bytes(fields.attributes[i], key)) {
        out->attributes[i] = std::string_view(reinterpret_cast<const char*>(v), vn);
      }
    }
  }
  return true;
}

}  // namespace view_detail

[[gnu::always_inline]] inline bool view_node_record(std::string_view bytes,
                                                    const NodeFields& fields, NodeView* out) {
  if (view_detail::view_usual(bytes, fields, out)) [[likely]] {
    return true;
  }
  return view_node_record_walked(bytes, fields, out);
}

}  // namespace kelvarin::graph
