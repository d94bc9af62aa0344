/*
 * Renders, converts, measures and keys runtime values, and looks up and reshapes the rows that
 * hold them. The walks over a value branch on its kind and recurse into lists; the nesting, size
 * and key walks pass a Scalar on to a twin for property values, which also descends into maps.
 * nests_deeper_than and value_size only report against the limit their caller passes. The other
 * walks recurse without checking depth, so a value's nesting has to be bounded before it reaches
 * them.
 */
#include "exec/row.h"

#include <fmt/core.h>

#include <algorithm>
#include <bit>
#include <utility>

#include "common/coding.h"
#include "common/text.h"
#include "proto/value_convert.h"

namespace kelvarin::exec {

namespace {

// Bytes print as unsigned decimals: the cast makes 0xFF come out as 255 where a signed char would
// give -1.
void append_bytes_list(std::string& out, std::string_view bytes) {
  out += '[';
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i) out += ", ";
    out += std::to_string(static_cast<uint8_t>(bytes[i]));
  }
  out += ']';
}

// Attribute maps render in key order, each stored value as the property value it converts to.
template <typename M>
void append_attributes(std::string& out, const M& attrs) {
  // A protobuf map has no defined iteration order; sorting the keys makes equal records render as
  // equal text.
  std::vector<std::string> keys;
  keys.reserve(attrs.size());
  for (const auto& kv : attrs) keys.push_back(kv.first);
  std::sort(keys.begin(), keys.end());
  out += '{';
  bool first = true;
  for (const auto& k : keys) {
    if (!first) out += ", ";
    first = false;
    out += common::debug_quote(k);
    out += ": ";
    // A stored value that does not convert is rendered as Invalid(...) with its error, so one bad
    // attribute does not cost the rest of the record's text.
    auto v = proto::value_try_from(attrs.at(k));
    out += v ? v->display() : fmt::format("Invalid({})", v.error().display());
  }
  out += '}';
}

// Keeps an unset optional field apart from one set to zero: the getter gives 0 for both, but the
// first prints None and the second Some(0).
void append_opt_i64(std::string& out, bool has, int64_t v) {
  out += has ? fmt::format("Some({})", v) : std::string("None");
}

// Declared ahead because append_list and append_display call each other for nested lists.
void append_display(std::string& out, const RuntimeValue& v);

void append_list(std::string& out, const std::vector<RuntimeValue>& items) {
  out += '[';
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    append_display(out, items[i]);
  }
  out += ']';
}

void append_display(std::string& out, const RuntimeValue& v) {
  switch (v.kind()) {
    case RuntimeValue::Kind::Scalar:
      out += "Scalar(";
      out += v.if_scalar()->display();
      out += ')';
      return;
    case RuntimeValue::Kind::Node:
      out += fmt::format("Node {{ uuid: {}, record: {} }}", v.if_node()->uuid.display(),
                         display_record(v.if_node()->record()));
      return;
    case RuntimeValue::Kind::Edge:
      out += fmt::format("Edge {{ uuid: {}, record: {} }}", v.if_edge()->uuid.display(),
                         display_record(v.if_edge()->record()));
      return;
    case RuntimeValue::Kind::Path: {
      const auto& p = *v.if_path();
      out += "Path { nodes: [";
      for (size_t i = 0; i < p.nodes.size(); ++i) {
        if (i) out += ", ";
        out +=
            fmt::format("({}, {})", p.nodes[i].first.display(), display_record(p.nodes[i].second));
      }
      out += "], edges: [";
      for (size_t i = 0; i < p.edges.size(); ++i) {
        if (i) out += ", ";
        out +=
            fmt::format("({}, {})", p.edges[i].first.display(), display_record(p.edges[i].second));
      }
      out += "] }";
      return;
    }
    case RuntimeValue::Kind::List:
      out += "List(";
      append_list(out, v.if_list()->items);
      out += ')';
      return;
    case RuntimeValue::Kind::Null:
      out += "Null";
      return;
  }
}

}  // namespace

std::string display_record(const v1::NodeRecord& r) {
  std::string out = "NodeRecord { uuid: ";
  append_bytes_list(out, r.uuid());
  out += ", labels: [";
  for (int i = 0; i < r.labels_size(); ++i) {
    if (i) out += ", ";
    out += std::to_string(r.labels(i));
  }
  out += fmt::format("], name: {}, group_id: {}, acl_tag: ", common::debug_quote(r.name()),
                     common::debug_quote(r.group_id()));
  append_bytes_list(out, r.acl_tag());
  out += fmt::format(", created_at_us: {}, summary: {}, attributes: ", r.created_at_us(),
                     common::debug_quote(r.summary()));
  append_attributes(out, r.attributes());
  out += " }";
  return out;
}

std::string display_record(const v1::EdgeRecord& r) {
  std::string out = "EdgeRecord { edge_uuid: ";
  append_bytes_list(out, r.edge_uuid());
  out += fmt::format(", etype: {}, src: ", r.etype());
  append_bytes_list(out, r.src());
  out += ", dst: ";
  append_bytes_list(out, r.dst());
  out += fmt::format(", name: {}, fact: {}, group_id: {}, acl_tag: ", common::debug_quote(r.name()),
                     common::debug_quote(r.fact()), common::debug_quote(r.group_id()));
  append_bytes_list(out, r.acl_tag());
  out += fmt::format(", t_created_us: {}, t_expired_us: ", r.t_created_us());
  append_opt_i64(out, r.has_t_expired_us(), r.t_expired_us());
  out += ", t_valid_us: ";
  append_opt_i64(out, r.has_t_valid_us(), r.t_valid_us());
  out += ", t_invalid_us: ";
  append_opt_i64(out, r.has_t_invalid_us(), r.t_invalid_us());
  out += ", episodes: [";
  for (int i = 0; i < r.episodes_size(); ++i) {
    if (i) out += ", ";
    append_bytes_list(out, r.episodes(i));
  }
  out += "], attributes: ";
  append_attributes(out, r.attributes());
  out += ", dst_shard: ";
  out += r.has_dst_shard() ? fmt::format("Some({})", r.dst_shard()) : std::string("None");
  out += ", routing_epoch: ";
  out += r.has_routing_epoch() ? fmt::format("Some({})", r.routing_epoch()) : std::string("None");
  out += " }";
  return out;
}

// g++ 12 sees the moved-from alternatives of the variant as possibly uninitialized here.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
RuntimeValue RuntimeValue::scalar(Value v) { return RuntimeValue(std::move(v)); }
// The uuid is stored as given and not compared with the uuid bytes inside the record.
RuntimeValue RuntimeValue::node(Uuid16 uuid, v1::NodeRecord record) {
  return RuntimeValue(NodeValue{uuid, std::make_shared<const v1::NodeRecord>(std::move(record))});
}
RuntimeValue RuntimeValue::edge(Uuid16 uuid, v1::EdgeRecord record) {
  return RuntimeValue(EdgeValue{uuid, std::make_shared<const v1::EdgeRecord>(std::move(record))});
}
RuntimeValue RuntimeValue::node(Uuid16 uuid, std::shared_ptr<const v1::NodeRecord> record) {
  // NodeValue::record() dereferences `held` without a check, so a null pointer must not get into
  // the variant.
  if (record == nullptr) return node(uuid, v1::NodeRecord());
  return RuntimeValue(NodeValue{uuid, std::move(record)});
}
RuntimeValue RuntimeValue::edge(Uuid16 uuid, std::shared_ptr<const v1::EdgeRecord> record) {
  if (record == nullptr) return edge(uuid, v1::EdgeRecord());
  return RuntimeValue(EdgeValue{uuid, std::move(record)});
}
RuntimeValue RuntimeValue::path(PathValue p) { return RuntimeValue(std::move(p)); }
RuntimeValue RuntimeValue::list(std::vector<RuntimeValue> items) {
  return RuntimeValue(ListValue{std::move(items)});
}

// Works on its own copy of the value, so list elements are moved out rather than copied. For
// example [1, null, [2]] becomes a List of Scalar 1, Null and a List of Scalar 2. A list inside a
// map stays a property value within that map's Scalar.
RuntimeValue RuntimeValue::from_value(Value v) {
  if (v.is_null()) return RuntimeValue();
  if (auto* l = v.if_list()) {
    std::vector<RuntimeValue> items;
    items.reserve(l->size());
    for (auto& e : *l) items.push_back(from_value(std::move(e)));
    return list(std::move(items));
  }
  return RuntimeValue(std::move(v));
}
#pragma GCC diagnostic pop

// Null has two forms because scalar() wraps whatever it is given, a null value included, while
// from_value turns null into the Null variant.
bool RuntimeValue::is_null() const {
  if (kind() == Kind::Null) return true;
  const Value* s = if_scalar();
  return s != nullptr && s->is_null();
}

bool RuntimeValue::is_number() const {
  const Value* s = if_scalar();
  return s != nullptr && (s->is_int() || s->is_float() || s->is_timestamp());
}

// Dereferences if_scalar() unchecked, so is_number() must hold. Integers beyond 2^53 may round:
// 9007199254740993 becomes 9007199254740992. integer_like() keeps them exact.
double RuntimeValue::number_as_f64() const {
  const Value& s = *if_scalar();
  if (auto* i = s.if_int()) return static_cast<double>(*i);
  if (auto* t = s.if_timestamp()) return static_cast<double>(t->micros);
  return s.as_float();
}

std::optional<int64_t> RuntimeValue::integer_like() const {
  const Value* s = if_scalar();
  if (s == nullptr) return std::nullopt;
  if (auto* i = s->if_int()) return *i;
  if (auto* t = s->if_timestamp()) return t->micros;
  return std::nullopt;
}

std::optional<Value> RuntimeValue::to_value() const {
  switch (kind()) {
    case Kind::Scalar:
      return *if_scalar();
    case Kind::Null:
      return Value();
    case Kind::List: {
      types::ValueList out;
      out.reserve(if_list()->items.size());
      for (const auto& e : if_list()->items) {
        auto v = e.to_value();
        // One element that cannot convert, at whatever depth, makes the whole list give none; no
        // partial list is returned.
        if (!v) return std::nullopt;
        out.push_back(std::move(*v));
      }
      return Value(std::move(out));
    }
    default:
      return std::nullopt;
  }
}

std::string RuntimeValue::display() const {
  std::string out;
  append_display(out, *this);
  return out;
}

namespace {

// `levels` is how many more lists or maps may still be entered. With [[1]] and 1, the outer list
// passes 0 on and the inner list returns true; with 2, the inner list gets 1 and the answer is
// false. An empty list or map counts as a level too.
bool value_nests_deeper_than(const Value& v, size_t levels) {
  if (const auto* l = v.if_list()) {
    // Tested before the subtraction below, which would otherwise wrap around to a huge allowance.
    if (levels == 0) return true;
    for (const auto& e : *l) {
      if (value_nests_deeper_than(e, levels - 1)) return true;
    }
    return false;
  }
  if (const auto* m = v.if_map()) {
    if (levels == 0) return true;
    for (const auto& [k, e] : *m) {
      if (value_nests_deeper_than(e, levels - 1)) return true;
    }
  }
  return false;
}

}  // namespace

bool nests_deeper_than(const RuntimeValue& v, size_t levels) {
  // Being wrapped in a Scalar is no level of its own, so the full allowance is passed on.
  if (const Value* s = v.if_scalar()) return value_nests_deeper_than(*s, levels);
  const ListValue* l = v.if_list();
  if (l == nullptr) return false;
  if (levels == 0) return true;
  for (const auto& e : l->items) {
    if (nests_deeper_than(e, levels - 1)) return true;
  }
  return false;
}

namespace {

// A result above `limit` means only that the value is larger than that, since the remaining
// elements go uncounted; a result up to `limit` is the full count.
uint64_t scalar_size(const Value& v, uint64_t limit) {
  uint64_t n = kValueBytes;
  if (v.is_string()) {
    n += v.as_string().size();
  } else if (v.is_list()) {
    for (const auto& e : v.as_list()) {
      // Leaving here once n passes the limit also keeps the unsigned `limit - n` below from
      // wrapping.
      if (n > limit) break;
      n += scalar_size(e, limit - n);
    }
  } else if (v.is_map()) {
    for (const auto& [k, e] : v.as_map()) {
      if (n > limit) break;
      n += kMapEntryBytes + k.size() + scalar_size(e, limit - n);
    }
  }
  return n;
}

}  // namespace

// A list of three integers counts as four times kValueBytes: the list itself and its elements. A
// node or edge counts as kValueBytes alone, without its shared record, whereas a path owns its
// records and so adds their sizes.
uint64_t value_size(const RuntimeValue& v, uint64_t limit) {
  if (const Value* s = v.if_scalar()) return scalar_size(*s, limit);
  uint64_t n = kValueBytes;
  if (const PathValue* p = v.if_path()) {
    for (const auto& step : p->nodes) n += sizeof(step) + step.second.ByteSizeLong();
    for (const auto& step : p->edges) n += sizeof(step) + step.second.ByteSizeLong();
  } else if (const ListValue* l = v.if_list()) {
    for (const auto& e : l->items) {
      if (n > limit) break;
      n += value_size(e, limit - n);
    }
  }
  return n;
}

// The leading tag byte keeps kinds apart: integer 1 and float 1.0 differ in their first byte, 02
// against 03. Numbers follow in a fixed eight bytes and need no end mark; a string is written
// without length or terminator and relies on whatever encloses it to mark its end.
void encode_value_key(const Value& v, std::string& out) {
  switch (v.kind()) {
    case Value::Kind::Null:
      out += '\x00';
      return;
    case Value::Kind::Bool:
      out += '\x01';
      out += v.as_bool() ? '\x01' : '\x00';
      return;
    case Value::Kind::Int:
      out += '\x02';
      common::put_be64(out, static_cast<uint64_t>(v.as_int()));
      return;
    case Value::Kind::Float: {
      out += '\x03';
      // Keyed by bit pattern, so NaNs with the same bits share a key although they compare
      // unequal.
      common::put_be64(out, std::bit_cast<uint64_t>(v.as_float()));
      return;
    }
    case Value::Kind::String:
      out += '\x04';
      out += v.as_string();
      return;
    case Value::Kind::Timestamp:
      out += '\x05';
      common::put_be64(out, static_cast<uint64_t>(v.as_timestamp()));
      return;
    case Value::Kind::List:
      out += '\x06';
      for (const auto& e : v.as_list()) {
        encode_value_key(e, out);
        // Marks where an element ends. ["a", "b"] is written 06 04 61 FE 04 62 FE; without the
        // marks it would match the one-element list ["a\x04b"]. 0xFE does not occur in UTF-8 text.
        out += '\xFE';
      }
      return;
    case Value::Kind::Map:
      out += '\x07';
      for (const auto& [k, e] : v.as_map()) {
        // The key ends at a lone 0x00. A key may hold zero bytes itself, so each is written as
        // 00 FF (0xFF never appears in UTF-8, and a value's key starts at most with 0x07):
        // otherwise {"k\0\x04v": null} and {"k": "v\0\0"} would write the same bytes and count
        // as one value. A key without zero bytes is written unchanged.
        for (char c : k) {
          out += c;
          if (c == '\x00') out += '\xFF';
        }
        out += '\x00';
        encode_value_key(e, out);
        out += '\xFE';
      }
      return;
  }
}

void encode_key(const RuntimeValue& v, std::string& out) {
  auto uuid = [&](const Uuid16& u) {
    out.append(reinterpret_cast<const char*>(u.bytes().data()), Uuid16::kSize);
  };
  switch (v.kind()) {
    case RuntimeValue::Kind::Null:
      out += '\x00';
      return;
    case RuntimeValue::Kind::Scalar:
      // Both forms of null get the same single byte, so they fall into one group, in agreement
      // with is_null().
      if (v.if_scalar()->is_null()) {
        out += '\x00';
        return;
      }
      // The value's own tag follows this one, because the two functions use overlapping tag
      // numbers: true is written 05 01 01, while a bare 01 begins a node.
      out += '\x05';
      encode_value_key(*v.if_scalar(), out);
      return;
    case RuntimeValue::Kind::Node:
      out += '\x01';
      uuid(v.if_node()->uuid);
      return;
    case RuntimeValue::Kind::Edge:
      out += '\x02';
      uuid(v.if_edge()->uuid);
      return;
    case RuntimeValue::Kind::Path:
      out += '\x03';
      for (const auto& n : v.if_path()->nodes) uuid(n.first);
      out += '\xFF';
      for (const auto& e : v.if_path()->edges) uuid(e.first);
      return;
    case RuntimeValue::Kind::List:
      out += '\x04';
      for (const auto& e : v.if_list()->items) {
        encode_key(e, out);
        out += '\xFE';
      }
      return;
  }
}

// The pointer aims into the row's vector, so a later bind that appends may invalidate it. A name
// bound to Null gives a pointer to that Null; only an unbound name gives a null pointer.
const RuntimeValue* Row::get(std::string_view name) const {
  for (const auto& [n, v] : bindings_) {
    if (n.size() == name.size() && n == name) return &v;
  }
  return nullptr;
}

RuntimeValue* Row::get_mut(std::string_view name) {
  // The const_cast is allowed because this row is itself not const; the lookup stays in one place.
  return const_cast<RuntimeValue*>(std::as_const(*this).get(name));
}

void Row::bind(std::string name, RuntimeValue value) {
  for (auto& [n, v] : bindings_) {
    if (n.size() == name.size() && n == name) {
      v = std::move(value);
      return;
    }
  }
  bindings_.emplace_back(std::move(name), std::move(value));
}

Row Row::project_to(const std::vector<std::string>& names) const {
  Row out;
  for (const auto& name : names) {
    // Keeps names unique in the result, which the direct emplace_back does not check. For a row
    // binding a to 1, the names b, a, b give b as Null and then a as 1.
    if (out.get(name) != nullptr) continue;
    const RuntimeValue* v = get(name);
    out.bindings_.emplace_back(name, v ? *v : RuntimeValue());
  }
  return out;
}

// From a row a, b, c, d, the names b, d are found at 1 and 3, moved to 0 and 1, and the rest is
// erased. The names d, b fail the ordered search and take the slower path, which builds a new row.
// So does an unbound name, or one listed twice, since each search starts after the previous hit.
Row Row::take_columns(const std::vector<std::string>& names) && {
  // Where every listed name is bound, in the listed order (a projection's columns after the
  // names it read), the bindings are moved up within the row: no new list per row.
  auto bound_from = [&](const std::string& name, size_t from) {
    for (size_t j = from; j < bindings_.size(); ++j) {
      if (bindings_[j].first.size() == name.size() && bindings_[j].first == name) return j;
    }
    return bindings_.size();
  };
  // This pass only reads, so when it fails the row is still whole for the path that builds a new
  // one.
  bool in_order = true;
  for (size_t from = 0, i = 0; in_order && i < names.size(); ++i) {
    const size_t j = bound_from(names[i], from);
    in_order = j < bindings_.size();
    from = j + 1;
  }
  if (in_order) {
    size_t to = 0;
    for (size_t from = 0; const auto& name : names) {
      const size_t j = bound_from(name, from);
      // `to` never exceeds j, so a move overwrites only places the search has already passed. When
      // the two are equal the binding is in place, and the test avoids moving it onto itself.
      if (j != to) bindings_[to] = std::move(bindings_[j]);
      ++to;
      from = j + 1;
    }
    // With no names listed, `to` is 0 and the row ends up empty.
    bindings_.erase(bindings_.begin() + static_cast<ptrdiff_t>(to), bindings_.end());
    return std::move(*this);
  }
  Row out;
  out.bindings_.reserve(names.size());
  for (const auto& name : names) {
    // Here the check also protects the values: a second lookup of the same name would find one
    // that has already been moved from.
    if (out.get(name) != nullptr) continue;
    RuntimeValue* v = get_mut(name);
    out.bindings_.emplace_back(name, v ? std::move(*v) : RuntimeValue());
  }
  return out;
}

}  // namespace kelvarin::exec
