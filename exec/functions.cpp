/*
 * Evaluates calls to the built-in scalar functions of a Cypher expression, chosen by exact,
 * case-sensitive name. call_function is the way in: coalesce and vector.similarity.cosine evaluate
 * their own arguments, while the others share one path that maps the name to an enum, checks the
 * argument count, evaluates the first argument and switches on the enum. Failures come back as
 * ExecResult errors and are passed on unchanged by the callers here. The graph functions go
 * through the ExecContext, to load an edge's end node or to see a record as the script has staged
 * it. The text helpers walk UTF-8 bytes by hand and serve size, split and toFloat.
 */
#include "exec/functions.h"

#include <fmt/core.h>

#include <cmath>
#include <cstdlib>
#include <limits>

#include "common/coding.h"
#include "exec/eval.h"
#include "exec/value_ops.h"
#include "index/hnsw/cosine.h"
#include "proto/value_convert.h"

namespace kelvarin::exec {

using cypher::Expr;

namespace {

ExecError too_few(std::string_view name, size_t want, size_t got) {
  return ExecError::type(
      fmt::format("{}() expects {} argument{}, got {}", name, want, want == 1 ? "" : "s", got));
}

// Length of the UTF-8 sequence starting with byte c (1 for bytes that start none).
size_t utf8_len(unsigned char c) {
  if (c >= 0xF0) return 4;
  if (c >= 0xE0) return 3;
  if (c >= 0xC0) return 2;
  // Continuation bytes (0x80 to 0xBF) land here too, so a scan that meets a stray one still moves
  // on by a byte and cannot loop forever.
  return 1;
}

// Counts code points by counting the bytes that are not continuation bytes (10xxxxxx). The two
// bytes C3 A9 of "é" count once, because A9 masked with C0 is 80.
size_t count_scalars(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

// The code points with the Unicode White_Space property. The zero-width space U+200B is not one of
// them, so trimming leaves it in place.
bool is_unicode_space(uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000;
}

// Joins the payload bits of the len bytes at `at` into a code point: E2 80 83 gives 0x2000 | 0 | 3
// = 0x2003, a space. The caller must make sure that at + len stays within s, since neither the
// bounds nor the continuation bytes are checked here.
uint32_t decode_at(std::string_view s, size_t at, size_t len) {
  const auto b = [&](size_t i) { return static_cast<unsigned char>(s[at + i]); };
  switch (len) {
    case 1:
      return b(0);
    case 2:
      return ((b(0) & 0x1Fu) << 6) | (b(1) & 0x3Fu);
    case 3:
      return ((b(0) & 0x0Fu) << 12) | ((b(1) & 0x3Fu) << 6) | (b(2) & 0x3Fu);
    default:
      return ((b(0) & 0x07u) << 18) | ((b(1) & 0x3Fu) << 12) | ((b(2) & 0x3Fu) << 6) |
             (b(3) & 0x3Fu);
  }
}

std::string_view trim_unicode(std::string_view s) {
  while (!s.empty()) {
    // A sequence cut off by the end of the text claims more bytes than are left; the min keeps
    // decode_at inside the view.
    const size_t len = std::min(utf8_len(static_cast<unsigned char>(s.front())), s.size());
    if (!is_unicode_space(decode_at(s, 0, len))) break;
    s.remove_prefix(len);
  }
  while (!s.empty()) {
    // Going backwards, the start of the last character is found by stepping over continuation
    // bytes to the nearest byte that is not one.
    size_t start = s.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    const size_t len = s.size() - start;
    // The bytes stepped over must be exactly as many as the lead byte announces. A malformed tail
    // is therefore kept and ends the trimming.
    if (len != utf8_len(static_cast<unsigned char>(s[start])) ||
        !is_unicode_space(decode_at(s, start, len))) {
      break;
    }
    s.remove_suffix(len);
  }
  return s;
}

// Only a is lowered, and only its ASCII letters, so b must already be lower case: ("INF", "inf")
// matches, ("inf", "INF") does not.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (x != b[i]) return false;
  }
  return true;
}

RuntimeValue node_of(const types::Uuid16& u, const v1::NodeRecord& r) {
  return RuntimeValue::node(u, r);
}

// Serves both startNode() and endNode(); start selects the edge's source, otherwise its
// destination. The edge holds only the endpoint's id, so the node is loaded through ctx, and a
// node that is not found gives null, not an error.
ExecResult<RuntimeValue> end_node(std::string_view name, const RuntimeValue& v, bool start,
                                  ExecContext& ctx) {
  if (v.is_null_variant()) return RuntimeValue::null();
  const EdgeValue* e = v.if_edge();
  if (e == nullptr) {
    return exec_fail(
        ExecError::type(fmt::format("{}() expects an edge, got {}", name, v.display())));
  }
  auto u = bytes_to_uuid(start ? e->record().src() : e->record().dst());
  if (!u) return exec_fail(u.error());
  auto rec = ctx.load_node(*u);
  if (!rec) return exec_fail(rec.error());
  if (!rec->has_value()) return RuntimeValue::null();
  return RuntimeValue::node(*u, std::move(**rec));
}

ExecResult<RuntimeValue> labels_of(const RuntimeValue& v, ExecContext& ctx) {
  if (v.is_null_variant()) return RuntimeValue::null();
  const NodeValue* n = v.if_node();
  if (n == nullptr) {
    return exec_fail(ExecError::type(fmt::format("labels() expects a node, got {}", v.display())));
  }
  // Every label the registry can name, built-in or custom, in the order the record lists them.
  std::vector<RuntimeValue> out;
  // Reads the record through current_record, so labels the script has staged are seen. An id
  // without a name in the registry is left out of the list.
  for (uint32_t id : current_record(*n, ctx).labels()) {
    if (auto name = ctx.registry().label_name(id)) {
      out.push_back(RuntimeValue::scalar(Value(*name)));
    }
  }
  return RuntimeValue::list(std::move(out));
}

// Cuts s at each occurrence of sep, in two passes: the first only measures the result, the second
// builds it. If either argument is not a string the result is null, so split(5, ",") is null and
// not a type error.
ExecResult<RuntimeValue> split(const RuntimeValue& s, const RuntimeValue& sep) {
  const std::string* text = s.if_string();
  const std::string* by = sep.if_string();
  if (text == nullptr || by == nullptr) return RuntimeValue::null();
  const std::string_view t(*text);
  // The list is measured before any piece is built, as `value_size` would measure it: each
  // piece costs a whole element besides its text, so a short separator (or none) cuts a text
  // well within the value bound into a list far past it.
  uint64_t pieces = 1;
  uint64_t piece_bytes = t.size();
  if (by->empty()) {
    // An empty separator gives one piece per character plus an empty one at each end: "ab" becomes
    // '', 'a', 'b', '', which is 4 pieces, and an empty text gives 2.
    pieces = 2;
    for (size_t at = 0; at < t.size(); ++pieces) {
      at += std::min(utf8_len(static_cast<unsigned char>(t[at])), t.size() - at);
    }
  } else {
    // Matches do not overlap, as the search resumes behind the last hit. Each hit adds a piece and
    // takes the separator's bytes out of the total: "a,b,c" starts at 1 piece and 5 bytes and ends
    // at 3 pieces and 3 bytes.
    for (size_t at = find_text(t, *by); at != std::string_view::npos;
         at = find_text(t, *by, at + by->size())) {
      ++pieces;
      piece_bytes -= by->size();
    }
  }
  // The first kValueBytes is for the list itself, the product for its elements. This must come
  // before the reserve below, which would otherwise allocate for a list that is about to be
  // refused.
  if (kValueBytes + pieces * kValueBytes + piece_bytes > kMaxValueBytes) {
    return exec_fail(value_too_large());
  }
  std::vector<RuntimeValue> out;
  out.reserve(pieces);
  auto piece = [&](std::string_view p) { out.push_back(RuntimeValue::scalar(Value(p))); };
  if (by->empty()) {
    piece("");
    // Steps exactly as the measuring loop did, so the number of pieces matches the reserved count.
    // The two loops have to change together.
    for (size_t at = 0; at < t.size();) {
      const size_t len = std::min(utf8_len(static_cast<unsigned char>(t[at])), t.size() - at);
      piece(t.substr(at, len));
      at += len;
    }
    piece("");
    return RuntimeValue::list(std::move(out));
  }
  size_t from = 0;
  for (;;) {
    const size_t hit = find_text(t, *by, from);
    if (hit == std::string_view::npos) break;
    piece(t.substr(from, hit - from));
    from = hit + by->size();
  }
  // What follows the last separator is a piece even when it is empty: "a," gives 'a' and ''. A
  // text without the separator comes back as a single piece.
  piece(t.substr(from));
  return RuntimeValue::list(std::move(out));
}

// Unlike the functions on the shared path, this one wants exactly two arguments and refuses extra
// ones.
ExecResult<RuntimeValue> cosine(const std::vector<Expr>& args, const Row& row, ExecContext& ctx) {
  if (args.size() != 2) {
    return exec_fail(ExecError::type(
        fmt::format("vector.similarity.cosine(a, b) expects 2 arguments, got {}", args.size())));
  }
  auto a = eval(args[0], row, ctx);
  if (!a) return a;
  auto b = eval(args[1], row, ctx);
  if (!b) return b;
  // Null is checked only after both arguments are evaluated, so an error in the second is reported
  // even when the first is null.
  if (a->is_null() || b->is_null()) return RuntimeValue::null();
  auto va = as_f32_vector(*a);
  if (!va) return exec_fail(va.error());
  auto vb = as_f32_vector(*b);
  if (!vb) return exec_fail(vb.error());
  auto sim = index::hnsw::cosine_similarity(*va, *vb);
  if (!sim) {
    return exec_fail(
        ExecError::type(fmt::format("vector.similarity.cosine: {}", sim.error().display())));
  }
  return RuntimeValue::scalar(Value(static_cast<double>(*sim)));
}

}  // namespace

// Checks the trimmed text against a decimal grammar before strtod converts it, because strtod is
// more lenient: it would read "1.5abc" as 1.5 and take hexadecimal such as "0x10". Both give
// nullopt here.
std::optional<double> parse_float_text(std::string_view s) {
  s = trim_unicode(s);
  std::string_view body = s;
  if (!body.empty() && (body.front() == '+' || body.front() == '-')) body.remove_prefix(1);
  if (iequals(body, "inf") || iequals(body, "infinity") || iequals(body, "nan")) {
    double v = iequals(body, "nan") ? std::numeric_limits<double>::quiet_NaN()
                                    : std::numeric_limits<double>::infinity();
    // Only body lost its sign, so s still shows it. Body matched a word, hence s is not empty and
    // front() is valid.
    return s.front() == '-' ? -v : v;
  }
  // digits [. digits] with a digit on at least one side of the point, then [e|E [sign] digits].
  size_t i = 0;
  size_t int_digits = 0;
  size_t frac_digits = 0;
  while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++int_digits;
  if (i < body.size() && body[i] == '.') {
    ++i;
    while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++frac_digits;
  }
  // Refuses the empty text, a lone sign and ".", while "5." and ".5" pass with one digit on one
  // side.
  if (int_digits + frac_digits == 0) return std::nullopt;
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
    size_t exp_digits = 0;
    while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++exp_digits;
    // "1e" and "1e+" are refused; strtod would stop before the e and return 1.
    if (exp_digits == 0) return std::nullopt;
  }
  // Anything left over after the number makes the whole text invalid.
  if (i != body.size()) return std::nullopt;
  // strtod needs a terminating zero, which a string_view does not promise, so the text is copied.
  // It includes the sign. A number too large for a double, such as "1e999", comes back as
  // infinity.
  const std::string text(s);
  return std::strtod(text.c_str(), nullptr);
}

// Builds a map of the element's fixed fields and then its attributes; null gives null, and other
// values that are neither node nor edge are a type error. It reads the record held by v itself, so
// staged changes are the business of current_properties.
ExecResult<RuntimeValue> properties(const RuntimeValue& v) {
  if (v.is_null_variant()) return RuntimeValue::null();
  types::ValueMap m;
  // Runs after the fixed fields are set, and insert_or_assign overwrites, so an attribute called
  // "name" replaces the built-in name in the result. One attribute that cannot be converted fails
  // the whole call.
  auto add_attrs = [&](const auto& attrs) -> ExecResult<void> {
    for (const auto& [k, pv] : attrs) {
      auto x = proto::value_try_from(pv);
      if (!x) return exec_fail(ExecError::value_conversion(x.error()));
      m.insert_or_assign(k, std::move(*x));
    }
    return {};
  };
  if (const NodeValue* n = v.if_node()) {
    auto u = uuid_value(n->record().uuid());
    if (!u) return exec_fail(u.error());
    m.insert_or_assign("uuid", std::move(*u));
    m.insert_or_assign("name", Value(n->record().name()));
    m.insert_or_assign("group_id", Value(n->record().group_id()));
    m.insert_or_assign("summary", Value(n->record().summary()));
    m.insert_or_assign("created_at", Value::timestamp(n->record().created_at_us()));
    if (auto r = add_attrs(n->record().attributes()); !r) return exec_fail(r.error());
    return RuntimeValue::scalar(Value(std::move(m)));
  }
  if (const EdgeValue* e = v.if_edge()) {
    auto u = uuid_value(e->record().edge_uuid());
    if (!u) return exec_fail(u.error());
    m.insert_or_assign("uuid", std::move(*u));
    m.insert_or_assign("name", Value(e->record().name()));
    m.insert_or_assign("fact", Value(e->record().fact()));
    m.insert_or_assign("group_id", Value(e->record().group_id()));
    m.insert_or_assign("created_at", Value::timestamp(e->record().t_created_us()));
    if (auto r = add_attrs(e->record().attributes()); !r) return exec_fail(r.error());
    return RuntimeValue::scalar(Value(std::move(m)));
  }
  return exec_fail(
      ExecError::type(fmt::format("properties() expects a node or edge, got {}", v.display())));
}

namespace {

// properties() of the element as the script last staged it (see `current_record`).
ExecResult<RuntimeValue> current_properties(const RuntimeValue& v, const ExecContext& ctx) {
  if (const NodeValue* n = v.if_node()) {
    const v1::NodeRecord& r = current_record(*n, ctx);
    // A different address means current_record found another record than the one v carries, and a
    // new value is built around it. With the same address v is passed on as it is, which spares a
    // copy of the record.
    if (&r != &n->record()) return properties(RuntimeValue::node(n->uuid, r));
  } else if (const EdgeValue* e = v.if_edge()) {
    const v1::EdgeRecord& r = current_record(*e, ctx);
    if (&r != &e->record()) return properties(RuntimeValue::edge(e->uuid, r));
  }
  return properties(v);
}

}  // namespace

// Evaluates the call `name(args)` against one row. A name that matches no branch is an
// unknown_function error, raised before an argument is evaluated.
ExecResult<RuntimeValue> call_function(std::string_view name, const std::vector<Expr>& args,
                                       const Row& row, ExecContext& ctx) {
  enum class F { Id, Size, Labels, Nodes, Rels, Start, End, Props, ToString, ToFloat, Split };
  F f;
  // How many arguments the function reads; split alone raises it to 2.
  size_t reads = 1;
  if (name == "coalesce") {
    // Arguments are evaluated left to right only until one is not null, so an error in a later one
    // never shows. An error met on the way ends the call, and with no arguments the result is
    // null.
    for (const auto& a : args) {
      auto v = eval(a, row, ctx);
      if (!v) return v;
      if (!v->is_null()) return v;
    }
    return RuntimeValue::null();
  }
  if (name == "vector.similarity.cosine") return cosine(args, row, ctx);
  if (name == "id") {
    f = F::Id;
  } else if (name == "size") {
    f = F::Size;
  } else if (name == "labels") {
    f = F::Labels;
  } else if (name == "nodes") {
    f = F::Nodes;
  } else if (name == "relationships") {
    f = F::Rels;
  } else if (name == "startNode") {
    f = F::Start;
  } else if (name == "endNode") {
    f = F::End;
  } else if (name == "properties") {
    f = F::Props;
  } else if (name == "toString") {
    f = F::ToString;
  } else if (name == "toFloat") {
    f = F::ToFloat;
  } else if (name == "split") {
    f = F::Split;
    reads = 2;
  } else {
    return exec_fail(ExecError::unknown_function(std::string(name)));
  }
  // Only a shortfall is an error here: arguments beyond `reads` are not evaluated.
  if (args.size() < reads) return exec_fail(too_few(name, reads, args.size()));
  auto a = eval_operand(args[0], row, ctx);
  if (!a) return exec_fail(std::move(a.error()));
  // v is reached through a, so a has to stay alive until the switch has returned.
  const RuntimeValue& v = **a;
  switch (f) {
    case F::Id: {
      if (v.is_null_variant()) return RuntimeValue::null();
      const types::Uuid16* u = v.if_node()   ? &v.if_node()->uuid
                               : v.if_edge() ? &v.if_edge()->uuid
                                             : nullptr;
      if (u == nullptr) {
        return exec_fail(
            ExecError::type(fmt::format("id() expects a node or edge, got {}", v.display())));
      }
      // The id is the first eight bytes of the UUID taken as a big-endian number. The cast to a
      // signed integer makes it negative when the first byte is 0x80 or more.
      return RuntimeValue::scalar(Value(static_cast<int64_t>(common::get_be64(u->bytes().data()))));
    }
    case F::Size:
      if (v.is_null_variant()) return RuntimeValue::null();
      if (const std::string* s = v.if_string()) {
        // The size of a string is its number of code points, not bytes: 'é' has size 1.
        return RuntimeValue::scalar(Value(static_cast<int64_t>(count_scalars(*s))));
      }
      if (const ListValue* l = v.if_list()) {
        return RuntimeValue::scalar(Value(static_cast<int64_t>(l->items.size())));
      }
      return exec_fail(
          ExecError::type(fmt::format("size() expects a list or string, got {}", v.display())));
    case F::Labels:
      return labels_of(v, ctx);
    case F::Nodes:
    case F::Rels: {
      if (v.is_null_variant()) return RuntimeValue::null();
      const PathValue* p = v.if_path();
      if (p == nullptr) {
        return exec_fail(
            ExecError::type(fmt::format("{}() expects a path, got {}", name, v.display())));
      }
      // The list keeps the order in which the path holds its nodes or edges.
      std::vector<RuntimeValue> out;
      if (f == F::Nodes) {
        for (const auto& [u, r] : p->nodes) out.push_back(node_of(u, r));
      } else {
        for (const auto& [u, r] : p->edges) out.push_back(RuntimeValue::edge(u, r));
      }
      return RuntimeValue::list(std::move(out));
    }
    case F::Start:
    case F::End:
      return end_node(name, v, f == F::Start, ctx);
    case F::Props:
      return current_properties(v, ctx);
    case F::ToString: {
      if (v.is_null()) return RuntimeValue::null();
      auto s = display_scalar(v);
      if (!s) return exec_fail(s.error());
      return RuntimeValue::scalar(Value(std::move(*s)));
    }
    // Integers are widened, floats returned as they are and strings parsed. Text that is no
    // number, and values of other types, give null instead of an error.
    case F::ToFloat: {
      if (const int64_t* i = v.if_int()) {
        return RuntimeValue::scalar(Value(static_cast<double>(*i)));
      }
      if (v.if_float() != nullptr) return v;
      if (const std::string* s = v.if_string()) {
        if (auto d = parse_float_text(*s)) return RuntimeValue::scalar(Value(*d));
      }
      return RuntimeValue::null();
    }
    case F::Split: {
      // The separator is evaluated only here, after the first argument; args[1] exists because
      // `reads` was 2 in the count check.
      auto sep = eval(args[1], row, ctx);
      if (!sep) return sep;
      return split(v, *sep);
    }
  }
  return RuntimeValue::null();
}

}  // namespace kelvarin::exec
