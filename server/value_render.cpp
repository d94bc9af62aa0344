/*
 * Turns protobuf parameters and engine result cells into property values, and parameters into
 * short text. Parameters run through two recursive pairs, struct_to_params with pb_value_to_value
 * and render_pb_struct with render_pb_value; runtime_value_to_value recurses alone over lists and
 * hands nodes and edges to their own converters. Both parameter paths use whole_number, so a
 * number that becomes an Int is also printed as one. The renderers append to a caller's string,
 * and render_params applies the total limit last.
 */
#include "server/value_render.h"

#include <fmt/core.h>
#include <google/protobuf/struct.pb.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <vector>

#include "common/text.h"
#include "exec/engine.h"
#include "exec/row.h"
#include "exec/write.h"
#include "kelvarin/v1/query.pb.h"
#include "kelvarin/v1/records.pb.h"
#include "proto/value_convert.h"

namespace kelvarin::server {

using types::Value;
using types::ValueList;
using types::ValueMap;

namespace {

// A power of two is exact as a double, whereas the largest int64 would round up to this same
// value.
constexpr double kTwoPow63 = 9223372036854775808.0;

// The integer a protobuf number stands for, when it stands for one.
std::optional<int64_t> whole_number(double x) {
  // NaN, infinities, fractions and out-of-range values such as 1e19 are refused, which keeps the
  // cast below defined. The bound uses > and not >= so that -2^63 still passes.
  if (!std::isfinite(x) || std::trunc(x) != x || std::fabs(x) > kTwoPow63) return std::nullopt;
  // 2^63 itself is one past the largest Int and saturates; -2^63 is exact.
  if (x >= kTwoPow63) return std::numeric_limits<int64_t>::max();
  return static_cast<int64_t>(x);
}

Value attribute_value(const v1::PValue& p) {
  auto v = proto::value_try_from(p);
  return v ? std::move(*v) : Value();
}

// Call it after the fixed keys are in the map: the last write wins, and that order is what lets an
// attribute replace a key.
template <typename Attrs>
void add_attributes(const Attrs& attrs, ValueMap& m) {
  for (const auto& [k, v] : attrs) m.insert_or_assign(k, attribute_value(v));
}

// Protobuf map iteration has no fixed order, so sorting is what makes the text repeatable. The
// pointers refer to keys inside s, which must outlive them unchanged.
std::vector<const std::string*> sorted_keys(const google::protobuf::Struct& s) {
  std::vector<const std::string*> keys;
  keys.reserve(s.fields_size());
  for (const auto& [k, _] : s.fields()) keys.push_back(&k);
  std::sort(keys.begin(), keys.end(), [](const auto* a, const auto* b) { return *a < *b; });
  return keys;
}

}  // namespace

size_t utf8_chars(std::string_view s) {
  size_t n = 0;
  // Continuation bytes have the form 10xxxxxx and are skipped: "é" is C3 A9, and only C3 counts.
  for (char c : s) n += (static_cast<uint8_t>(c) & 0xC0) != 0x80;
  return n;
}

size_t utf8_prefix_bytes(std::string_view s, size_t n) {
  size_t seen = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if ((static_cast<uint8_t>(s[i]) & 0xC0) != 0x80) {
      // Stops at the first byte of character n + 1, so a cut never splits a character: for "éa"
      // and n = 1 the result is 2. Text with n characters or fewer gives its full size.
      if (seen == n) return i;
      ++seen;
    }
  }
  return s.size();
}

types::ValueMap struct_to_params(const google::protobuf::Struct& s) {
  ValueMap m;
  for (const auto& [k, v] : s.fields()) m.insert_or_assign(k, pb_value_to_value(v));
  return m;
}

types::Value pb_value_to_value(const google::protobuf::Value& v) {
  using K = google::protobuf::Value::KindCase;
  switch (v.kind_case()) {
    case K::kNumberValue: {
      double x = v.number_value();
      // Protobuf numbers are all doubles, so 3 arrives as 3.0 and is turned back into an Int here;
      // 3.5 stays a Float.
      if (auto i = whole_number(x)) return Value(*i);
      return Value(x);
    }
    case K::kStringValue:
      return Value(v.string_value());
    case K::kBoolValue:
      return Value(v.bool_value());
    case K::kStructValue:
      return Value(struct_to_params(v.struct_value()));
    case K::kListValue: {
      ValueList l;
      l.reserve(v.list_value().values_size());
      for (const auto& e : v.list_value().values()) l.push_back(pb_value_to_value(e));
      return Value(std::move(l));
    }
    case K::kNullValue:
    case K::KIND_NOT_SET:
      break;
  }
  return Value();
}

std::string uuid_string(const types::Uuid16& uuid) {
  const auto& b = uuid.bytes();
  std::string out;
  out.reserve(36);
  static constexpr char kHex[] = "0123456789abcdef";
  for (size_t i = 0; i < b.size(); ++i) {
    // Hyphens go before bytes 4, 6, 8 and 10: 32 digits and 4 hyphens make the 36 reserved
    // characters.
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[b[i] >> 4]);
    out.push_back(kHex[b[i] & 0xF]);
  }
  return out;
}

std::string bytes_to_uuid_string(std::string_view bytes) {
  if (bytes.size() != types::Uuid16::kSize) return "<invalid-uuid>";
  types::Uuid16::Bytes b;
  std::copy(bytes.begin(), bytes.end(), reinterpret_cast<char*>(b.data()));
  return uuid_string(types::Uuid16(b));
}

types::Value node_to_value(const types::Uuid16& uuid, const v1::NodeRecord& r) {
  ValueMap m;
  m.insert_or_assign("uuid", Value(uuid_string(uuid)));
  m.insert_or_assign("name", Value(r.name()));
  m.insert_or_assign("group_id", Value(r.group_id()));
  m.insert_or_assign("summary", Value(r.summary()));
  m.insert_or_assign("created_at_us", Value::timestamp(r.created_at_us()));
  add_attributes(r.attributes(), m);
  return Value(std::move(m));
}

types::Value edge_to_value(const types::Uuid16& uuid, const v1::EdgeRecord& r) {
  ValueMap m;
  m.insert_or_assign("uuid", Value(uuid_string(uuid)));
  m.insert_or_assign("name", Value(r.name()));
  m.insert_or_assign("fact", Value(r.fact()));
  m.insert_or_assign("group_id", Value(r.group_id()));
  m.insert_or_assign("src", Value(bytes_to_uuid_string(r.src())));
  m.insert_or_assign("dst", Value(bytes_to_uuid_string(r.dst())));
  m.insert_or_assign("t_created_us", Value::timestamp(r.t_created_us()));
  if (r.has_t_valid_us()) m.insert_or_assign("t_valid_us", Value::timestamp(r.t_valid_us()));
  if (r.has_t_invalid_us()) m.insert_or_assign("t_invalid_us", Value::timestamp(r.t_invalid_us()));
  if (r.has_t_expired_us()) m.insert_or_assign("t_expired_us", Value::timestamp(r.t_expired_us()));
  add_attributes(r.attributes(), m);
  return Value(std::move(m));
}

types::Value runtime_value_to_value(const exec::RuntimeValue& v) {
  using K = exec::RuntimeValue::Kind;
  switch (v.kind()) {
    case K::Scalar:
      return *v.if_scalar();
    case K::Node:
      return node_to_value(v.if_node()->uuid, v.if_node()->record());
    case K::Edge:
      return edge_to_value(v.if_edge()->uuid, v.if_edge()->record());
    case K::Path: {
      const auto& p = *v.if_path();
      ValueList l;
      for (size_t i = 0; i < p.nodes.size(); ++i) {
        l.push_back(node_to_value(p.nodes[i].first, p.nodes[i].second));
        // An edge is emitted only between two nodes and only if present: 3 nodes and 2 edges give
        // 5 elements, 2 nodes and no edges give 2.
        if (i + 1 < p.nodes.size() && i < p.edges.size()) {
          l.push_back(edge_to_value(p.edges[i].first, p.edges[i].second));
        }
      }
      return Value(std::move(l));
    }
    case K::List: {
      ValueList l;
      l.reserve(v.if_list()->items.size());
      for (const auto& e : v.if_list()->items) l.push_back(runtime_value_to_value(e));
      return Value(std::move(l));
    }
    case K::Null:
      break;
  }
  return Value();
}

v1::QuerySummary summary_to_proto(const exec::WriteSummaryInfo& summary) {
  v1::QuerySummary out;
  uint64_t rows = 0;
  bool matched = false;
  for (const auto& st : summary.statements) {
    rows += st.rows_affected;
    // Once set by a statement the flag stays set; batches_applied below is copied, as it is
    // counted for the script and not per statement.
    matched = matched || st.matched_not_created;
    for (const auto& u : st.created_uuids) out.add_created_uuids(u);
  }
  out.set_rows_affected(rows);
  out.set_matched_not_created(matched);
  out.set_batches_applied(summary.batches_applied);
  return out;
}

// Keys are written bare and unescaped, so the text cannot be parsed back reliably. The number of
// fields is not limited here; only the total cut in render_params bounds it.
void render_pb_struct(const google::protobuf::Struct& s, const RenderLimits& limits,
                      std::string& out) {
  out.push_back('{');
  bool first = true;
  for (const std::string* k : sorted_keys(s)) {
    if (!first) out.append(", ");
    first = false;
    out.append(*k);
    out.push_back('=');
    render_pb_value(s.fields().at(*k), limits, out);
  }
  out.push_back('}');
}

void render_pb_value(const google::protobuf::Value& v, const RenderLimits& limits,
                     std::string& out) {
  using K = google::protobuf::Value::KindCase;
  switch (v.kind_case()) {
    case K::kNumberValue: {
      double x = v.number_value();
      // Tried first, so 2.0 prints as 2; NaN and the infinities are refused by whole_number and
      // fall to the branches below.
      if (auto i = whole_number(x)) {
        out.append(fmt::format("{}", *i));
      } else if (std::isnan(x)) {
        out.append("NaN");
      } else if (std::isinf(x)) {
        out.append(x < 0 ? "-inf" : "inf");
      } else {
        out.append(common::plain_decimal(x));
      }
      return;
    }
    case K::kStringValue: {
      const std::string& s = v.string_value();
      out.push_back('"');
      size_t n = utf8_chars(s);
      // The quotes and the marker come on top of the limit: 60 characters with a limit of 48 give
      // 48, then …(+12).
      if (n > limits.string_chars) {
        out.append(s, 0, utf8_prefix_bytes(s, limits.string_chars));
        out.append(fmt::format("…(+{})", n - limits.string_chars));
      } else {
        out.append(s);
      }
      out.push_back('"');
      return;
    }
    case K::kBoolValue:
      out.append(v.bool_value() ? "true" : "false");
      return;
    case K::kStructValue:
      render_pb_struct(v.struct_value(), limits, out);
      return;
    case K::kListValue: {
      const auto& items = v.list_value().values();
      size_t n = static_cast<size_t>(items.size());
      size_t shown = std::min(n, limits.list_items);
      out.push_back('[');
      for (size_t i = 0; i < shown; ++i) {
        if (i > 0) out.append(", ");
        render_pb_value(items[static_cast<int>(i)], limits, out);
      }
      if (n > shown) out.append(fmt::format(", …(+{} more)", n - shown));
      out.push_back(']');
      return;
    }
    case K::kNullValue:
    case K::KIND_NOT_SET:
      break;
  }
  out.append("null");
}

std::string render_params(const google::protobuf::Struct& s, const RenderLimits& limits) {
  std::string out;
  render_pb_struct(s, limits, out);
  // The cut comes after the whole text is built and may drop closing quotes and braces. The
  // 12-character marker is added beyond the limit.
  if (utf8_chars(out) > limits.total_chars) {
    out.resize(utf8_prefix_bytes(out, limits.total_chars));
    out.append("…[truncated]");
  }
  return out;
}

}  // namespace kelvarin::server
