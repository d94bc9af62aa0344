#include "exec/fanout.h"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "cypher/lower_scope.h"
#include "cypher/parser.h"
#include "exec/aggregate.h"
#include "exec/eval.h"
#include "exec/ops.h"
#include "exec/value_ops.h"

namespace kelvarin::exec::fanout {

using cypher::Clause;
using cypher::Expr;

std::string MergeError::display() const {
  if (kind_ == Kind::FanoutMerge) {
    return fmt::format(
        "cross-shard aggregate cannot be merged from per-shard partials: {}; scope the query with "
        "a group_id",
        text_);
  }
  return text_;
}

std::expected<ColumnKind, std::string> classify(const Expr& e) {
  if (const auto* f = e.as<Expr::FnCall>()) {
    static const std::pair<std::string_view, ColumnKind> kinds[] = {
        {"count", ColumnKind::Count}, {"sum", ColumnKind::Sum},         {"min", ColumnKind::Min},
        {"max", ColumnKind::Max},     {"collect", ColumnKind::Collect},
    };
    for (const auto& [name, kind] : kinds) {
      if (f->name != name) continue;
      if (f->distinct) {
        return std::unexpected(
            fmt::format("DISTINCT {}() (a value on two shards would be double-counted)", f->name));
      }
      return kind;
    }
    if (f->name == "avg") {
      return std::unexpected(
          std::string("avg() (a mean of per-shard means is not the global mean)"));
    }
  }
  if (contains_aggregate(e)) {
    return std::unexpected(std::string("an aggregate nested inside a larger expression"));
  }
  return ColumnKind::Key;
}

namespace {

using Result = std::expected<std::optional<std::vector<Row>>, MergeError>;

// Every row must carry as many values as the first: a shorter one is a fault of the shard that
// sent it, and reading past its end is never right.
std::optional<MergeError> check_widths(const std::vector<Row>& rows) {
  for (size_t i = 1; i < rows.size(); ++i) {
    if (rows[i].size() != rows[0].size()) {
      return MergeError::refused(fmt::format("row {} has {} columns where {} were expected", i,
                                             rows[i].size(), rows[0].size()));
    }
  }
  return std::nullopt;
}

// The value of a LIMIT count built from integer literals and parameters with unary and binary
// operators, as each shard evaluated it (-1 is a negation of 1); nullopt for any other form.
std::optional<std::expected<RuntimeValue, MergeError>> constant_count(
    const Expr& e, const types::ValueMap& params) {
  using Out = std::expected<RuntimeValue, MergeError>;
  if (const auto* l = e.as<Expr::Literal>()) {
    if (const auto* i = std::get_if<int64_t>(&l->value))
      return Out(RuntimeValue::scalar(Value(*i)));
    if (const auto* d = std::get_if<double>(&l->value)) return Out(RuntimeValue::scalar(Value(*d)));
    return std::nullopt;
  }
  if (const auto* p = e.as<Expr::Param>()) {
    auto it = params.find(p->name);
    if (it == params.end())
      return Out(std::unexpected(MergeError::exec(ExecError::missing_parameter(p->name))));
    return Out(RuntimeValue::from_value(it->second));
  }
  if (const auto* u = e.as<Expr::Unary>()) {
    auto v = constant_count(*u->operand, params);
    if (!v || !*v) return v;
    auto r = apply_unary(u->op, std::move(**v));
    if (!r) return Out(std::unexpected(MergeError::exec(r.error())));
    return Out(std::move(*r));
  }
  if (const auto* b = e.as<Expr::Binary>()) {
    auto l = constant_count(*b->lhs, params);
    if (!l || !*l) return l;
    auto r = constant_count(*b->rhs, params);
    if (!r || !*r) return r;
    auto v = apply_binary(b->op, std::move(**l), std::move(**r));
    if (!v) return Out(std::unexpected(MergeError::exec(v.error())));
    return Out(std::move(*v));
  }
  return std::nullopt;
}

// A LIMIT count: what `constant_count` gives must be an integer, as a shard's LIMIT requires.
std::expected<uint64_t, MergeError> limit_count(const Expr& e, const types::ValueMap& params) {
  std::optional<int64_t> n;
  if (auto v = constant_count(e, params)) {
    if (!*v) return std::unexpected((*v).error());
    if (const int64_t* i = (*v)->if_int()) n = *i;
  }
  if (!n) return std::unexpected(MergeError::exec(ExecError::type("LIMIT expects an integer")));
  return static_cast<uint64_t>(*n < 0 ? 0 : *n);
}

// The column of an ORDER BY key: an alias or a returned expression. Only a name names a column:
// any other key that is not itself returned is hidden, even when it renders like a column (every
// unaliased operator item is "expr", every call of one function has its name). A key reads the
// names as the RETURN binds them, so a returned expression that reads a name an alias takes over
// is not what the key computes (`-s` beside `-s AS s`). Each item has the column at its own
// position, unless a `*` stands before it for as many columns as it passes variables on: then the
// item's column is the one of its name, which is unique among the columns.
std::optional<size_t> key_column(const Expr& key, const Clause::Return& ret,
                                 const std::vector<std::string>& columns) {
  auto named = [&](const std::string& name) -> std::optional<size_t> {
    for (size_t i = 0; i < columns.size(); ++i) {
      if (columns[i] == name) return i;
    }
    return std::nullopt;
  };
  const std::vector<std::string> names = cypher::projection_columns(ret.items);
  const std::vector<bool> matchable = cypher::matchable_items(ret.items, names);
  bool after_star = false;
  for (size_t i = 0; i < ret.items.size(); ++i) {
    const auto* id = ret.items[i].expr.as<Expr::Ident>();
    after_star = after_star || (id != nullptr && id->name == "*" && !ret.items[i].alias);
    if (!matchable[i] || ret.items[i].expr != key) continue;
    if (after_star) return named(names[i]);
    return i < columns.size() ? std::optional<size_t>(i) : std::nullopt;
  }
  const auto* ident = key.as<Expr::Ident>();
  if (ident == nullptr) return std::nullopt;
  return named(ident->name);
}

// The rows of a RETURN DISTINCT over every shard: a row equal to one an earlier shard sent is
// dropped, as one store's distinct projection drops it.
std::vector<Row> distinct_rows(const std::vector<Row>& rows) {
  std::unordered_set<std::string> seen;
  std::vector<Row> out;
  for (const auto& r : rows) {
    std::string key;
    for (const auto& [name, v] : r.bindings()) {
      encode_key(v, key);
      key.push_back('\xFE');
    }
    if (seen.insert(std::move(key)).second) out.push_back(r);
  }
  return out;
}

// A non-aggregating RETURN: made distinct, ordered and cut over the concatenated rows.
Result order_and_limit(const Clause::Return& ret, const std::vector<Row>& all_rows,
                       const types::ValueMap& params) {
  if (ret.order_by.empty() && !ret.limit && !ret.distinct) return std::nullopt;
  if (auto e = check_widths(all_rows)) return std::unexpected(*e);
  std::vector<Row> unique;
  if (ret.distinct) unique = distinct_rows(all_rows);
  const std::vector<Row>& rows = ret.distinct ? unique : all_rows;
  std::optional<uint64_t> limit;
  if (ret.limit) {
    auto n = limit_count(*ret.limit, params);
    if (!n) return std::unexpected(n.error());
    limit = *n;
  }
  std::vector<std::string> columns;
  if (!rows.empty()) {
    for (const auto& [name, v] : rows[0].bindings()) columns.push_back(name);
  }
  std::vector<size_t> key_cols;
  std::unique_ptr<bool[]> desc(new bool[ret.order_by.size() + 1]);
  for (size_t k = 0; k < ret.order_by.size(); ++k) {
    const auto& [expr, descending] = ret.order_by[k];
    auto col = key_column(expr, ret, columns);
    if (!col && !rows.empty()) {
      return std::unexpected(MergeError::refused(
          fmt::format("ORDER BY {} is not a returned column", render_name(expr))));
    }
    key_cols.push_back(col.value_or(0));
    desc[k] = descending;
  }
  struct Keyed {
    std::vector<RuntimeValue> keys;
    const Row* row;
  };
  std::vector<Keyed> keyed;
  keyed.reserve(rows.size());
  for (const auto& r : rows) {
    Keyed k{{}, &r};
    for (size_t c : key_cols) k.keys.push_back(r.bindings()[c].second);
    keyed.push_back(std::move(k));
  }
  stable_sort_by_keys(
      keyed, [](const Keyed& k) { return std::span<const RuntimeValue>(k.keys); },
      std::span<const bool>(desc.get(), key_cols.size()));
  std::vector<Row> out;
  for (const auto& k : keyed) {
    if (limit && out.size() >= *limit) break;
    out.push_back(*k.row);
  }
  return out;
}

bool any_aggregate(const std::vector<cypher::ProjectionItem>& items) {
  for (const auto& it : items) {
    if (contains_aggregate(it.expr)) return true;
  }
  return false;
}

// Whether the merged answer is the same for rows a WITH DISTINCT made distinct on each shard alone
// as for rows made distinct over all of them: a RETURN DISTINCT makes the union distinct again,
// and min and max come out the same over repeated values. Counts, sums, collections and plain
// rows would count a row once per shard that holds it.
bool repeats_change_nothing(const Clause::Return& ret, bool aggregating) {
  if (!aggregating) return ret.distinct;
  for (const auto& it : ret.items) {
    if (!contains_aggregate(it.expr)) continue;
    const auto* f = it.expr.as<Expr::FnCall>();
    if (f == nullptr || (f->name != "min" && f->name != "max")) return false;
  }
  return true;
}

// Whether an item of the RETURN collects: the one aggregate whose value depends on row order.
bool collects(const Clause::Return& ret) {
  for (const auto& it : ret.items) {
    const auto* f = it.expr.as<Expr::FnCall>();
    if (f != nullptr && f->name == "collect") return true;
  }
  return false;
}

}  // namespace

Result merge_fanout_aggregate(std::string_view script, const std::vector<Row>& rows,
                              const types::ValueMap& params) {
  auto statements = cypher::parse_script(script);
  if (!statements) return std::unexpected(MergeError::parse(statements.error().display()));
  const cypher::Statement::Query* query = nullptr;
  for (const auto& st : *statements) {
    if (const auto* q = std::get_if<cypher::Statement::Query>(&st.v)) query = q;
  }
  if (query == nullptr) return std::nullopt;
  const Clause::Return* ret = nullptr;
  for (auto it = query->clauses.rbegin(); it != query->clauses.rend() && !ret; ++it) {
    ret = it->as<Clause::Return>();
  }
  std::vector<const Clause::With*> withs;
  for (const auto& c : query->clauses) {
    if (const auto* w = c.as<Clause::With>()) {
      if (any_aggregate(w->items)) {
        return std::unexpected(MergeError::refused("a WITH-aggregate precedes the final RETURN"));
      }
      withs.push_back(w);
    }
  }
  // Rows that no clause reads from the shard's own graph (an UNWIND's, a procedure's that lists
  // what every shard has, an OPTIONAL MATCH's row of nulls where a shard holds no match) come
  // alike from every shard, so the union holds each of them once per shard. Only a RETURN that
  // repeats change nothing in stands, and not over the nulls of shards that matched nothing.
  bool reads_graph = false;
  bool optional = false;
  bool calls = false;
  for (const auto& c : query->clauses) {
    if (const auto* m = c.as<Clause::Match>()) {
      (m->optional ? optional : reads_graph) = true;
    } else if (const auto* call = c.as<Clause::CallProcedure>()) {
      calls = true;
      reads_graph = reads_graph || call->name == "db.index.fulltext.queryNodes" ||
                    call->name == "db.index.fulltext.queryRelationships";
    }
  }
  // A statement that ends in its procedure call, with no RETURN, hands on every row it yields.
  if (ret == nullptr && !(calls && !reads_graph)) return std::nullopt;
  if (!reads_graph &&
      (ret == nullptr || optional || !repeats_change_nothing(*ret, any_aggregate(ret->items)))) {
    return std::unexpected(
        MergeError::refused("no MATCH reads the rows from each shard's own graph"));
  }
  // Each shard cut or deduplicated its own rows on the way: the union holds rows one store would
  // have cut, or one row once per shard, and what an aggregate makes of them is not what one
  // store would have made either, unless repeats change nothing in it.
  const bool aggregating = any_aggregate(ret->items);
  const char* before = aggregating ? "the aggregate" : "the final RETURN";
  for (const auto* w : withs) {
    if (w->limit) {
      return std::unexpected(
          MergeError::refused(fmt::format("a WITH ... LIMIT precedes {}", before)));
    }
    if (w->distinct && !repeats_change_nothing(*ret, aggregating)) {
      return std::unexpected(
          MergeError::refused(fmt::format("a WITH DISTINCT precedes {}", before)));
    }
    // Each shard hands its rows on in the WITH's order, and the union keeps none: a collected
    // list, or rows that the RETURN does not order again, would be in the order of no store.
    if (!w->order_by.empty()) {
      if (!aggregating && ret->order_by.empty()) {
        return std::unexpected(
            MergeError::refused("a WITH ... ORDER BY precedes the final RETURN"));
      }
      if (aggregating && collects(*ret)) {
        return std::unexpected(MergeError::refused("a WITH ... ORDER BY precedes collect()"));
      }
    }
  }
  if (!aggregating) return order_and_limit(*ret, rows, params);
  if (ret->distinct) {
    return std::unexpected(MergeError::refused("RETURN DISTINCT with an aggregate"));
  }
  if (!ret->order_by.empty() || ret->limit) {
    return std::unexpected(MergeError::refused("ORDER BY / LIMIT on the aggregate"));
  }
  std::vector<ColumnKind> items;
  for (const auto& item : ret->items) {
    auto k = classify(item.expr);
    if (!k) return std::unexpected(MergeError::refused(k.error()));
    items.push_back(*k);
  }
  // An aggregation's rows hold its grouping values first and then its aggregates, each in the
  // RETURN's order, wherever the RETURN lists them: the kinds in the order of the columns. A `*`
  // item stands for as many grouping columns as it passes variables on, which only the rows tell:
  // there every column before the aggregates' is a grouping value.
  const bool star = std::any_of(ret->items.begin(), ret->items.end(), [](const auto& it) {
    const auto* id = it.expr.template as<Expr::Ident>();
    return id != nullptr && id->name == "*" && !it.alias;
  });
  std::vector<ColumnKind> kinds;
  std::copy_if(items.begin(), items.end(), std::back_inserter(kinds),
               [](ColumnKind k) { return k == ColumnKind::Key; });
  if (rows.empty()) return std::vector<Row>();
  const size_t aggregates = static_cast<size_t>(
      std::count_if(items.begin(), items.end(), [](ColumnKind k) { return k != ColumnKind::Key; }));
  if (star && rows[0].size() >= aggregates)
    kinds.resize(rows[0].size() - aggregates, ColumnKind::Key);
  std::copy_if(items.begin(), items.end(), std::back_inserter(kinds),
               [](ColumnKind k) { return k != ColumnKind::Key; });
  if (rows[0].size() != kinds.size()) {
    return std::unexpected(
        MergeError::refused("projection column count does not match the RETURN clause"));
  }
  if (auto e = check_widths(rows)) return std::unexpected(*e);

  struct Group {
    const Row* first;
    std::vector<std::vector<RuntimeValue>> values;  // per column
  };
  std::unordered_map<std::string, size_t> index;
  std::vector<Group> groups;
  for (const auto& row : rows) {
    std::string key;
    for (size_t c = 0; c < kinds.size(); ++c) {
      if (kinds[c] != ColumnKind::Key) continue;
      encode_key(row.bindings()[c].second, key);
      key.push_back('\xFF');
    }
    auto [it, added] = index.try_emplace(std::move(key), groups.size());
    if (added) groups.push_back(Group{&row, std::vector<std::vector<RuntimeValue>>(kinds.size())});
    Group& g = groups[it->second];
    for (size_t c = 0; c < kinds.size(); ++c) {
      const RuntimeValue& v = row.bindings()[c].second;
      if (kinds[c] != ColumnKind::Key && !v.is_null()) g.values[c].push_back(v);
    }
  }
  std::vector<Row> out;
  out.reserve(groups.size());
  for (auto& g : groups) {
    Row merged;
    for (size_t c = 0; c < kinds.size(); ++c) {
      const std::string& name = g.first->bindings()[c].first;
      auto& vals = g.values[c];
      switch (kinds[c]) {
        case ColumnKind::Key:
          merged.bind(name, g.first->bindings()[c].second);
          break;
        case ColumnKind::Count:
        case ColumnKind::Sum: {
          auto s = sum(vals);
          if (!s) return std::unexpected(MergeError::exec(s.error()));
          merged.bind(name, std::move(*s));
          break;
        }
        case ColumnKind::Min:
          merged.bind(name, extreme(vals, std::weak_ordering::less));
          break;
        case ColumnKind::Max:
          merged.bind(name, extreme(vals, std::weak_ordering::greater));
          break;
        case ColumnKind::Collect: {
          std::vector<RuntimeValue> all;
          for (auto& v : vals) {
            if (ListValue* l = v.if_list()) {
              for (auto& x : l->items) all.push_back(std::move(x));
            } else {
              all.push_back(std::move(v));
            }
          }
          merged.bind(name, RuntimeValue::list(std::move(all)));
          break;
        }
      }
    }
    out.push_back(std::move(merged));
  }
  return out;
}

}  // namespace kelvarin::exec::fanout
