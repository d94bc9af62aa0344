#include "exec/aggregate.h"

#include <fmt/core.h>
#include <xxhash.h>

#include <unordered_set>

#include "exec/eval.h"
#include "exec/value_ops.h"

namespace kelvarin::exec {

using cypher::Expr;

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

RuntimeValue extreme(std::span<const RuntimeValue> values, std::weak_ordering want) {
  if (values.empty()) return RuntimeValue::null();
  size_t best = 0;
  for (size_t i = 1; i < values.size(); ++i) {
    auto o = compare(values[i], values[best]);
    if (o && *o == want) best = i;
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
  std::vector<RuntimeValue> collected;
  std::unordered_set<std::string> seen;
  std::string key;
  for (const auto& row : rows) {
    auto v = eval(args[0], row, ctx);
    if (!v) return v;
    if (v->is_null()) continue;
    if (distinct) {
      key.clear();
      encode_key(*v, key);
      if (!seen.insert(key).second) continue;
    }
    collected.push_back(std::move(*v));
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
  if (name == "min") return extreme(collected, std::weak_ordering::less);
  if (name == "max") return extreme(collected, std::weak_ordering::greater);
  return RuntimeValue::list(std::move(collected));  // collect
}

ExecResult<RuntimeValue> eval_aggregate_expr(const Expr& e, std::span<const Row> rows,
                                             ExecContext& ctx) {
  if (auto* f = e.as<Expr::FnCall>(); f != nullptr && is_aggregate_name(f->name)) {
    return compute_aggregate(f->name, f->args, f->distinct, rows, ctx);
  }
  if (!contains_aggregate(e)) return eval(e, Row(), ctx);
  if (auto* x = e.as<Expr::Unary>()) {
    auto v = eval_aggregate_expr(*x->operand, rows, ctx);
    if (!v) return v;
    return apply_unary(x->op, std::move(*v));
  }
  if (auto* x = e.as<Expr::Binary>()) {
    auto l = eval_aggregate_expr(*x->lhs, rows, ctx);
    if (!l) return l;
    auto r = eval_aggregate_expr(*x->rhs, rows, ctx);
    if (!r) return r;
    return apply_binary(x->op, std::move(*l), std::move(*r));
  }
  if (auto* x = e.as<Expr::List>()) {
    std::vector<RuntimeValue> items;
    for (const auto& item : x->items) {
      auto v = eval_aggregate_expr(item, rows, ctx);
      if (!v) return v;
      items.push_back(std::move(*v));
    }
    return RuntimeValue::list(std::move(items));
  }
  if (auto* x = e.as<Expr::Index>()) {
    auto b = eval_aggregate_expr(*x->base, rows, ctx);
    if (!b) return b;
    auto i = eval_aggregate_expr(*x->index, rows, ctx);
    if (!i) return i;
    return apply_index(std::move(*b), std::move(*i));
  }
  if (auto* x = e.as<Expr::Slice>()) {
    auto b = eval_aggregate_expr(*x->expr, rows, ctx);
    if (!b) return b;
    std::optional<RuntimeValue> from;
    std::optional<RuntimeValue> to;
    if (x->from) {
      auto v = eval_aggregate_expr(*x->from, rows, ctx);
      if (!v) return v;
      from = std::move(*v);
    }
    if (x->to) {
      auto v = eval_aggregate_expr(*x->to, rows, ctx);
      if (!v) return v;
      to = std::move(*v);
    }
    return apply_slice(std::move(*b), std::move(from), std::move(to));
  }
  return exec_fail(
      ExecError::unsupported("aggregate expression shape: " + cypher::debug_string(e)));
}

size_t GroupKeyIndex::find_or_add(std::string_view key, bool* added) {
  *added = false;
  if (slots_.empty()) slots_.assign(16, 0);
  const uint64_t h = XXH3_64bits(key.data(), key.size());
  const size_t mask = slots_.size() - 1;
  size_t i = static_cast<size_t>(h) & mask;
  for (; slots_[i] != 0; i = (i + 1) & mask) {
    const size_t g = slots_[i] - 1;
    if (hashes_[g] == h && keys_[g] == key) return g;
  }
  *added = true;
  const size_t g = keys_.size();
  keys_.emplace_back(key);
  hashes_.push_back(h);
  slots_[i] = g + 1;
  // At most half full, so that probes stay short.
  if (2 * keys_.size() > slots_.size()) grow();
  return g;
}

void GroupKeyIndex::grow() {
  slots_.assign(slots_.size() * 2, 0);
  const size_t mask = slots_.size() - 1;
  for (size_t g = 0; g < keys_.size(); ++g) {
    size_t i = static_cast<size_t>(hashes_[g]) & mask;
    while (slots_[i] != 0) i = (i + 1) & mask;
    slots_[i] = g + 1;
  }
}

size_t GroupTable::find_or_add(std::string key) {
  bool added = false;
  const size_t g = index_.find_or_add(key, &added);
  if (added) groups_.emplace_back();
  return g;
}

ExecResult<std::string> group_key(std::span<const cypher::PlanItem> group, const Row& row,
                                  ExecContext& ctx) {
  std::string key;
  for (const auto& [expr, alias] : group) {
    auto v = eval(expr, row, ctx);
    if (!v) return exec_fail(v.error());
    encode_key(*v, key);
    key += '\xFE';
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
      auto v = eval_aggregate_expr(agg.expr, members, ctx);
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
}

bool CountingAggregation::add(const Row& row, ExecContext& ctx) {
  // After a failed grouping expression the rows are still pulled (a failure of the input comes
  // first), but no longer counted.
  if (key_error_) return false;
  size_t g = 0;
  bool opened = false;
  if (group_.size() == 1) {
    // One grouping value, held on the stack while its key is looked up: nothing of the row is
    // written to the heap unless it opens a group.
    auto v = eval_operand(group_[0].first, row, ctx);
    if (!v) {
      key_error_ = std::move(v.error());
      return false;
    }
    key_.clear();
    encode_key(**v, key_);
    key_ += '\xFE';
    g = index_.find_or_add(key_, &opened);
    if (opened) {
      values_.emplace_back();
      values_.back().push_back(std::move(*v).take());
    }
  } else if (!group_.empty()) {
    // The grouping values are only read for the key; a new group keeps them.
    key_.clear();
    operands_.clear();
    for (const auto& [expr, alias] : group_) {
      auto v = eval_operand(expr, row, ctx);
      if (!v) {
        key_error_ = std::move(v.error());
        return false;
      }
      encode_key(**v, key_);
      key_ += '\xFE';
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
