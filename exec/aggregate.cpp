#include "exec/aggregate.h"

#include <fmt/core.h>
#include <xxhash.h>

#include <bit>
#include <cstring>
#include <unordered_set>

#include "common/mix64.h"
#include "common/same_bytes.h"
#include "exec/eval.h"
#include "exec/ops.h"
#include "exec/value_ops.h"

namespace kelvarin::exec {

using cypher::Expr;

namespace {

// A hash of a text: most grouping texts (group ids, names) are short, and are hashed here from
// a few overlapping loads instead of through a library call.
uint64_t hash_text(std::string_view t) {
  const size_t n = t.size();
  const char* p = t.data();
  uint64_t a = 0;
  uint64_t b = 0;
  if (n > 16) return XXH3_64bits(p, n);
  if (n >= 8) {
    std::memcpy(&a, p, 8);
    std::memcpy(&b, p + n - 8, 8);
  } else if (n >= 4) {
    uint32_t x = 0;
    uint32_t y = 0;
    std::memcpy(&x, p, 4);
    std::memcpy(&y, p + n - 4, 4);
    a = x;
    b = y;
  } else if (n > 0) {
    a = static_cast<uint8_t>(p[0]) | uint64_t{static_cast<uint8_t>(p[n / 2])} << 8 |
        uint64_t{static_cast<uint8_t>(p[n - 1])} << 16;
  }
  // Two multiplications fold the loads; the high half, where they leave the most mixed bits,
  // is folded into the low half the table takes its slot from.
  uint64_t h = (a + n) * 0x9E3779B97F4A7C15ULL ^ b * 0xC2B2AE3D27D4EB4FULL;
  return h ^ (h >> 32);
}

// Equality of a held key's text with a text, short texts without a loop over bytes.
bool same_text(std::string_view held, std::string_view t) {
  const size_t n = t.size();
  if (n >= 4) return common::same_bytes(held, t);
  if (held.size() != n) return false;
  if (n == 0) return true;
  return held[0] == t[0] && held[n / 2] == t[n / 2] && held[n - 1] == t[n - 1];
}

}  // namespace

bool is_aggregate_name(std::string_view name) {
  return name == "count" || name == "sum" || name == "avg" || name == "min" || name == "max" ||
         name == "collect";
}

bool contains_aggregate(const Expr& e) {
  if (auto* f = e.as<Expr::FnCall>(); f != nullptr && is_aggregate_name(f->name)) return true;
  bool found = false;
  cypher::for_each_child(e, [&](const Expr& c) { found = found || contains_aggregate(c); });
  return found;
}

ExecResult<RuntimeValue> sum(std::span<const RuntimeValue> values) {
  int64_t total = 0;
  double ftotal = 0;
  bool all_integer = true;
  for (const auto& v : values) {
    if (!v.is_number()) return exec_fail(ExecError::type("sum() over non-numeric values"));
    if (auto i = v.integer_like()) {
      if (__builtin_add_overflow(total, *i, &total)) {
        return exec_fail(ExecError::arithmetic("integer overflow"));
      }
    } else {
      all_integer = false;
    }
    ftotal += v.number_as_f64();
  }
  return all_integer ? RuntimeValue::scalar(Value(total)) : RuntimeValue::scalar(Value(ftotal));
}

namespace {

// The work of min and max outside a statement (the cross-shard merge): uncounted.
class FreeWork final : public CompareWork {
  void spent() override { left_ = UINT64_MAX; }
};

// Grouping keys of this many bytes count as one more unit of an extreme's work.
constexpr size_t kKeyBytesPerUnit = size_t{64} << 10;

}  // namespace

RuntimeValue extreme(std::span<const RuntimeValue> values, std::weak_ordering want) {
  FreeWork none;
  return extreme(values, want, none);
}

RuntimeValue extreme(std::span<const RuntimeValue> values, std::weak_ordering want,
                     CompareWork& work) {
  if (values.empty()) return RuntimeValue::null();
  // ORDER BY's order, which ranks every mix of kinds; values it holds equal (1 and 1.0, two
  // booleans, two lists) are told apart by their grouping keys. The answer is then one value
  // whatever order the rows came in: where values that did not compare never replaced the
  // current one, a column mixing kinds answered with whichever came first.
  static constexpr bool kAscending[] = {false};
  size_t best = 0;
  std::string best_key;
  std::string key;
  for (size_t i = 1; i < values.size(); ++i) {
    std::weak_ordering c =
        cmp_keys(values.subspan(i, 1), values.subspan(best, 1), kAscending, work);
    if (c == 0) {
      best_key.clear();
      key.clear();
      encode_key(values[best], best_key);
      encode_key(values[i], key);
      work.spend((best_key.size() + key.size()) / kKeyBytesPerUnit);
      const int k = key.compare(best_key);
      c = k < 0 ? std::weak_ordering::less
                : (k > 0 ? std::weak_ordering::greater : std::weak_ordering::equivalent);
    }
    if (c == want) best = i;
  }
  return values[best];
}

ExecResult<RuntimeValue> compute_aggregate(std::string_view name, const std::vector<Expr>& args,
                                           bool distinct, std::span<const Row> rows,
                                           ExecContext& ctx) {
  if (name == "count" && args.size() == 1) {
    if (auto* id = args[0].as<Expr::Ident>(); id != nullptr && id->name == "*") {
      return RuntimeValue::scalar(Value(static_cast<int64_t>(rows.size())));
    }
  }
  if (args.empty()) {
    return exec_fail(ExecError::type(fmt::format("{}() expects an argument", name)));
  }
  if (name == "count" && !distinct) {
    // Only whether each value is null matters: no copy of the values.
    int64_t n = 0;
    for (const auto& row : rows) {
      auto v = eval_operand(args[0], row, ctx);
      if (!v) return exec_fail(std::move(v.error()));
      if (!(*v)->is_null()) ++n;
    }
    return RuntimeValue::scalar(Value(n));
  }
  // The argument's values over the rows, nulls left out and, for DISTINCT, repeats too, each
  // handed to `take` in row order.
  auto each_value = [&](auto&& take) -> ExecResult<void> {
    std::unordered_set<std::string> seen;
    std::string key;
    for (const auto& row : rows) {
      auto v = eval(args[0], row, ctx);
      if (!v) return exec_fail(std::move(v.error()));
      if (v->is_null()) continue;
      if (distinct) {
        key.clear();
        encode_key(*v, key);
        if (!seen.insert(key).second) continue;
      }
      if (auto t = take(std::move(*v)); !t) return t;
    }
    return {};
  };
  if (name == "collect") {
    // The list is checked as it grows: a group of many large values fails at the value that
    // takes the list past its bound, not after every value of the group is copied.
    ListBuilder list;
    if (auto e = each_value([&](RuntimeValue v) { return list.push(std::move(v)); }); !e) {
      return exec_fail(std::move(e.error()));
    }
    return std::move(list).finish();
  }
  std::vector<RuntimeValue> collected;
  if (auto e = each_value([&](RuntimeValue v) -> ExecResult<void> {
        collected.push_back(std::move(v));
        return {};
      });
      !e) {
    return exec_fail(std::move(e.error()));
  }
  if (name == "count") return RuntimeValue::scalar(Value(static_cast<int64_t>(collected.size())));
  if (name == "sum") return sum(collected);
  if (name == "avg") {
    if (collected.empty()) return RuntimeValue::null();
    double total = 0;
    for (const auto& v : collected) {
      if (!v.is_number()) return exec_fail(ExecError::type("avg() over non-numeric values"));
      total += v.number_as_f64();
    }
    return RuntimeValue::scalar(Value(total / static_cast<double>(collected.size())));
  }
  const std::weak_ordering want =
      name == "min" ? std::weak_ordering::less : std::weak_ordering::greater;  // else max
  // Many long values (lists, long strings) compare under the statement's deadline.
  if (const QueryEnv* env = ctx.query_env()) {
    return counted_compare(*env, [&](CompareWork& w) { return extreme(collected, want, w); });
  }
  return extreme(collected, want);
}

ExecResult<RuntimeValue> eval_aggregate_expr(const Expr& e, std::span<const Row> rows,
                                             ExecContext& ctx, const Row& group_values) {
  if (auto* f = e.as<Expr::FnCall>(); f != nullptr && is_aggregate_name(f->name)) {
    return compute_aggregate(f->name, f->args, f->distinct, rows, ctx);
  }
  if (!contains_aggregate(e)) return eval(e, group_values, ctx);
  if (auto* x = e.as<Expr::Unary>()) {
    auto v = eval_aggregate_expr(*x->operand, rows, ctx, group_values);
    if (!v) return v;
    return apply_unary(x->op, std::move(*v));
  }
  if (auto* x = e.as<Expr::Binary>()) {
    auto l = eval_aggregate_expr(*x->lhs, rows, ctx, group_values);
    if (!l) return l;
    auto r = eval_aggregate_expr(*x->rhs, rows, ctx, group_values);
    if (!r) return r;
    return apply_binary(x->op, std::move(*l), std::move(*r));
  }
  if (auto* x = e.as<Expr::List>()) {
    ListBuilder items;
    for (const auto& item : x->items) {
      auto v = eval_aggregate_expr(item, rows, ctx, group_values);
      if (!v) return v;
      if (auto p = items.push(std::move(*v)); !p) return exec_fail(std::move(p.error()));
    }
    return std::move(items).finish();
  }
  if (auto* x = e.as<Expr::Index>()) {
    auto b = eval_aggregate_expr(*x->base, rows, ctx, group_values);
    if (!b) return b;
    auto i = eval_aggregate_expr(*x->index, rows, ctx, group_values);
    if (!i) return i;
    return apply_index(std::move(*b), std::move(*i));
  }
  if (auto* x = e.as<Expr::Slice>()) {
    auto b = eval_aggregate_expr(*x->expr, rows, ctx, group_values);
    if (!b) return b;
    std::optional<RuntimeValue> from;
    std::optional<RuntimeValue> to;
    if (x->from) {
      auto v = eval_aggregate_expr(*x->from, rows, ctx, group_values);
      if (!v) return v;
      from = std::move(*v);
    }
    if (x->to) {
      auto v = eval_aggregate_expr(*x->to, rows, ctx, group_values);
      if (!v) return v;
      to = std::move(*v);
    }
    return apply_slice(std::move(*b), std::move(from), std::move(to));
  }
  return exec_fail(
      ExecError::unsupported("aggregate expression shape: " + cypher::debug_string(e)));
}

template <typename Same, typename Write>
size_t GroupKeyIndex::find_or_add_with(uint64_t h, Same&& same, Write&& write, bool* added) {
  *added = false;
  if (slots_.empty()) slots_.resize(16);
  const size_t mask = slots_.size() - 1;
  size_t i = static_cast<size_t>(h) & mask;
  for (; slots_[i].group != 0; i = (i + 1) & mask) {
    if (slots_[i].hash == h && same(key(slots_[i].group - 1))) return slots_[i].group - 1;
  }
  *added = true;
  const size_t g = ends_.size();
  write(bytes_);
  ends_.push_back(bytes_.size());
  slots_[i] = Slot{h, g + 1};
  // At most half full, so that probes stay short.
  if (2 * ends_.size() > slots_.size()) grow();
  return g;
}

size_t GroupKeyIndex::find_or_add(std::string_view key, bool* added) {
  return find_or_add_with(
      XXH3_64bits(key.data(), key.size()),
      [&](std::string_view held) { return common::same_bytes(held, key); },
      [&](std::string& out) { out.append(key); }, added);
}

size_t GroupKeyIndex::find_or_add_value(const RuntimeValue& v, bool* added) {
  // Texts and integers (the usual grouping values) are hashed from the value alone; every other
  // value from its key bytes. Equal keys are of one kind and so hashed the same way.
  if (const Value* s = v.if_scalar()) {
    if (const std::string* t = s->if_string()) {
      return find_or_add_with(
          hash_text(*t),
          [&](std::string_view held) {
            return held.size() == t->size() + 3 && held[0] == '\x05' && held[1] == '\x04' &&
                   same_text(held.substr(2, t->size()), *t);
          },
          [&](std::string& out) { append_group_key(v, out); }, added);
    }
    if (const int64_t* n = s->if_int()) {
      const uint64_t be = __builtin_bswap64(static_cast<uint64_t>(*n));
      return find_or_add_with(
          common::mix64(static_cast<uint64_t>(*n)),
          [&](std::string_view held) {
            return held.size() == 11 && held[0] == '\x05' && held[1] == '\x02' &&
                   std::memcmp(held.data() + 2, &be, 8) == 0;
          },
          [&](std::string& out) { append_group_key(v, out); }, added);
    }
  }
  scratch_.clear();
  append_group_key(v, scratch_);
  return find_or_add(scratch_, added);
}

void GroupKeyIndex::grow() {
  std::vector<Slot> old(slots_.size() * 2);
  old.swap(slots_);
  const size_t mask = slots_.size() - 1;
  for (const Slot& s : old) {
    if (s.group == 0) continue;
    size_t i = static_cast<size_t>(s.hash) & mask;
    while (slots_[i].group != 0) i = (i + 1) & mask;
    slots_[i] = s;
  }
}

size_t GroupTable::find_or_add(std::string key) {
  bool added = false;
  const size_t g = index_.find_or_add(key, &added);
  if (added) groups_.emplace_back();
  return g;
}

namespace {

// Appends `n` bytes that `write` fills from the pointer it is given, with no zeroing first and
// at most one growth of the buffer. The length is returned as counted here: the C++ library of
// g++ 12 hands the operation the grown capacity, not the length asked for.
template <typename Write>
[[gnu::always_inline]] inline void append_n(std::string& out, size_t n, Write&& write) {
  const size_t old = out.size();
  out.resize_and_overwrite(old + n, [&](char* p, size_t) {
    write(p + old);
    return old + n;
  });
}

// Tag bytes, then a 64-bit word most significant byte first, then the separator.
[[gnu::always_inline]] inline void append_word_key(std::string& out, char tag0, char tag1,
                                                   uint64_t word) {
  append_n(out, 11, [&](char* p) {
    p[0] = tag0;
    p[1] = tag1;
    const uint64_t be = __builtin_bswap64(word);
    std::memcpy(p + 2, &be, 8);
    p[10] = '\xFE';
  });
}

// A null's key, whether the row holds no value or a null property value: they group together.
void append_null_key(std::string& out) {
  append_n(out, 2, [](char* p) {
    p[0] = '\x00';
    p[1] = '\xFE';
  });
}

}  // namespace

void append_group_key(const RuntimeValue& v, std::string& out) {
  // The bytes are those of `encode_key` (a property value behind 0x05, a node or edge behind its
  // kind and uuid), here written whole.
  switch (v.kind()) {
    case RuntimeValue::Kind::Null:
      append_null_key(out);
      return;
    case RuntimeValue::Kind::Scalar: {
      const Value& s = *v.if_scalar();
      switch (s.kind()) {
        case Value::Kind::Null:
          append_null_key(out);
          return;
        case Value::Kind::Bool:
          append_n(out, 4, [&](char* p) {
            p[0] = '\x05';
            p[1] = '\x01';
            p[2] = *s.if_bool() ? '\x01' : '\x00';
            p[3] = '\xFE';
          });
          return;
        case Value::Kind::Int:
          append_word_key(out, '\x05', '\x02', static_cast<uint64_t>(*s.if_int()));
          return;
        case Value::Kind::Float:
          append_word_key(out, '\x05', '\x03', std::bit_cast<uint64_t>(*s.if_float()));
          return;
        case Value::Kind::Timestamp:
          append_word_key(out, '\x05', '\x05', static_cast<uint64_t>(s.if_timestamp()->micros));
          return;
        case Value::Kind::String: {
          const std::string& t = *s.if_string();
          append_n(out, t.size() + 3, [&](char* p) {
            p[0] = '\x05';
            p[1] = '\x04';
            if (!t.empty()) std::memcpy(p + 2, t.data(), t.size());
            p[t.size() + 2] = '\xFE';
          });
          return;
        }
        case Value::Kind::List:
        case Value::Kind::Map:
          break;
      }
      break;
    }
    case RuntimeValue::Kind::Node:
    case RuntimeValue::Kind::Edge: {
      const bool node = v.kind() == RuntimeValue::Kind::Node;
      const auto& u = node ? v.if_node()->uuid : v.if_edge()->uuid;
      append_n(out, 2 + Uuid16::kSize, [&](char* p) {
        p[0] = node ? '\x01' : '\x02';
        std::memcpy(p + 1, u.bytes().data(), Uuid16::kSize);
        p[1 + Uuid16::kSize] = '\xFE';
      });
      return;
    }
    case RuntimeValue::Kind::Path:
    case RuntimeValue::Kind::List:
      break;
  }
  encode_key(v, out);
  out += '\xFE';
}

ExecResult<std::string> group_key(std::span<const cypher::PlanItem> group, const Row& row,
                                  ExecContext& ctx) {
  std::string key;
  for (const auto& [expr, alias] : group) {
    auto v = eval(expr, row, ctx);
    if (!v) return exec_fail(v.error());
    append_group_key(*v, key);
  }
  return key;
}

ExecResult<std::vector<Row>> aggregate_rows(std::vector<Row> input,
                                            std::span<const cypher::PlanItem> group,
                                            std::span<const cypher::AggItem> aggs,
                                            ExecContext& ctx) {
  GroupTable table;
  if (group.empty()) {
    // One group over everything, with an empty row as its first row.
    auto& g = table.groups();
    g.emplace_back();
    g[0].rows.reserve(input.size() + 1);
    g[0].rows.emplace_back();
    for (auto& r : input) g[0].rows.push_back(std::move(r));
  } else {
    for (auto& r : input) {
      auto key = group_key(group, r, ctx);
      if (!key) return exec_fail(key.error());
      const size_t i = table.find_or_add(std::move(*key));
      table.groups()[i].rows.push_back(std::move(r));
    }
  }
  std::vector<Row> out;
  out.reserve(table.groups().size());
  for (const auto& g : table.groups()) {
    // Without grouping items the first row is the empty one and is no member.
    std::span<const Row> members(g.rows);
    if (group.empty()) members = members.subspan(1);
    Row row;
    for (const auto& [expr, alias] : group) {
      auto v = eval(expr, g.rows.front(), ctx);
      if (!v) return exec_fail(v.error());
      row.bind(alias ? *alias : render_name(expr), std::move(*v));
    }
    for (const auto& agg : aggs) {
      auto v = eval_aggregate_expr(agg.expr, members, ctx, row);
      if (!v) return exec_fail(v.error());
      row.bind(agg.name, std::move(*v));
    }
    out.push_back(std::move(row));
  }
  return out;
}

bool CountingAggregation::fits(std::span<const cypher::AggItem> aggs) {
  for (const auto& agg : aggs) {
    const auto* f = agg.expr.as<Expr::FnCall>();
    if (f == nullptr || f->name != "count" || f->distinct || agg.distinct || f->args.size() != 1 ||
        f->args[0].as<Expr::Ident>() == nullptr) {
      return false;
    }
  }
  return true;
}

CountingAggregation::CountingAggregation(std::span<const cypher::PlanItem> group,
                                         std::span<const cypher::AggItem> aggs)
    : group_(group), aggs_(aggs) {
  if (group_.empty()) {
    values_.emplace_back();
    counts_.assign(aggs_.size(), 0);
  }
  // Each count's argument, settled once: none for count(*).
  for (const auto& agg : aggs_) {
    const Expr& arg = agg.expr.as<Expr::FnCall>()->args[0];
    args_.push_back(arg.as<Expr::Ident>()->name == "*" ? nullptr : &arg);
  }
  at_.assign(group_.size() + args_.size(), 0);
}

namespace {

// The value the row binds to the variable `e` names, looked for first at `*at` and remembered
// there; null where `e` is no variable or the row does not bind it (`eval_operand` then answers,
// with its error for an unbound one). Names are unique within a row, so the binding found at
// `*at` is the one `Row::get` finds.
[[gnu::always_inline]] inline const RuntimeValue* bound_at(const Expr& e, const Row& row,
                                                           size_t* at) {
  const auto* id = e.as<Expr::Ident>();
  if (id == nullptr) return nullptr;
  const auto& b = row.bindings();
  if (*at < b.size() && common::same_bytes(b[*at].first, id->name)) return &b[*at].second;
  for (size_t i = 0; i < b.size(); ++i) {
    if (common::same_bytes(b[i].first, id->name)) {
      *at = i;
      return &b[i].second;
    }
  }
  return nullptr;
}

}  // namespace

bool CountingAggregation::add_evaluated(const Row& row, ExecContext& ctx, size_t* g, bool* opened) {
  auto v = eval_operand(group_[0].first, row, ctx);
  if (!v) {
    key_error_ = std::move(v.error());
    return false;
  }
  *g = index_.find_or_add_value(**v, opened);
  if (*opened) {
    values_.emplace_back();
    values_.back().push_back(std::move(*v).take());
  }
  return true;
}

bool CountingAggregation::add(const Row& row, ExecContext& ctx) {
  // After a failed grouping expression the rows are still pulled (a failure of the input comes
  // first), but no longer counted.
  if (key_error_) return false;
  size_t g = 0;
  bool opened = false;
  if (group_.size() == 1) {
    // One grouping value, read where the row holds it when it is a variable: nothing of the row
    // is copied or written to the heap unless it opens a group.
    if (const RuntimeValue* v = bound_at(group_[0].first, row, &at_[0])) {
      g = index_.find_or_add_value(*v, &opened);
      if (opened) {
        values_.emplace_back();
        values_.back().push_back(*v);
      }
    } else if (!add_evaluated(row, ctx, &g, &opened)) {
      return false;
    }
  } else if (!group_.empty()) {
    // The grouping values are only read for the key; a new group keeps them.
    key_.clear();
    operands_.clear();
    for (size_t i = 0; i < group_.size(); ++i) {
      const Expr& expr = group_[i].first;
      if (const RuntimeValue* v = bound_at(expr, row, &at_[i])) {
        append_group_key(*v, key_);
        operands_.emplace_back(v);
        continue;
      }
      auto v = eval_operand(expr, row, ctx);
      if (!v) {
        key_error_ = std::move(v.error());
        return false;
      }
      append_group_key(**v, key_);
      operands_.push_back(std::move(*v));
    }
    g = index_.find_or_add(key_, &opened);
    if (opened) {
      std::vector<RuntimeValue> values;
      values.reserve(operands_.size());
      for (auto& o : operands_) values.push_back(std::move(o).take());
      values_.push_back(std::move(values));
    }
  }
  if (opened) counts_.resize(counts_.size() + args_.size(), 0);
  int64_t* counts = counts_.data() + g * args_.size();
  for (size_t i = 0; i < args_.size(); ++i) {
    if (args_[i] == nullptr) {
      ++counts[i];
      continue;
    }
    if (const RuntimeValue* v = bound_at(*args_[i], row, &at_[group_.size() + i])) {
      if (!v->is_null()) ++counts[i];
      continue;
    }
    auto v = eval_operand(*args_[i], row, ctx);
    if (!v) {
      if (!count_error_) count_error_ = std::move(v.error());
      continue;
    }
    if (!(*v)->is_null()) ++counts[i];
  }
  return opened;
}

ExecResult<std::vector<Row>> CountingAggregation::finish() {
  if (key_error_) return exec_fail(std::move(*key_error_));
  if (count_error_) return exec_fail(std::move(*count_error_));
  std::vector<Row> out;
  out.reserve(values_.size());
  for (size_t g = 0; g < values_.size(); ++g) {
    Row row;
    for (size_t i = 0; i < group_.size(); ++i) {
      const auto& [expr, alias] = group_[i];
      row.bind(alias ? *alias : render_name(expr), std::move(values_[g][i]));
    }
    for (size_t i = 0; i < aggs_.size(); ++i) {
      row.bind(aggs_[i].name, RuntimeValue::scalar(Value(counts_[g * aggs_.size() + i])));
    }
    out.push_back(std::move(row));
  }
  return out;
}

}  // namespace kelvarin::exec
