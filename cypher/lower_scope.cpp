#include "cypher/lower_scope.h"

#include <fmt/format.h>

#include <algorithm>

namespace kelvarin::cypher {

namespace {

bool is_aggregate_call(const Expr& e) {
  const auto* f = e.as<Expr::FnCall>();
  if (f == nullptr) return false;
  const std::string& n = f->name;
  return n == "count" || n == "collect" || n == "sum" || n == "min" || n == "max" || n == "avg";
}

// The walk behind both checks. The expressions it is given are the user's own, which the parser
// bounds in depth, so it may recurse. `locals` holds the comprehension variables around `e`. With
// `only_in_aggregates` a name is looked at only inside the arguments of an aggregate call.
class Walk {
 public:
  Walk(const NameSet& scope, const NameSet& carried, bool only_in_aggregates, bool every_name)
      : scope_(scope),
        carried_(carried),
        only_in_aggregates_(only_in_aggregates),
        every_name_(every_name) {}

  std::optional<std::string> first(const Expr& e, bool in_aggregate) {
    if (const auto* id = e.as<Expr::Ident>()) {
      if (only_in_aggregates_ && !in_aggregate) return std::nullopt;
      // `*` stands for the whole row (count(*), RETURN *), never for a variable.
      if (id->name == "*" || !(every_name_ || carried_.contains(id->name)) ||
          scope_.contains(id->name) || is_local(id->name)) {
        return std::nullopt;
      }
      return id->name;
    }
    if (const auto* c = e.as<Expr::ListComprehension>()) {
      if (c->source) {
        if (auto u = first(*c->source, in_aggregate)) return u;
      }
      locals_.push_back(c->var);
      std::optional<std::string> u;
      if (c->filter) u = first(*c->filter, in_aggregate);
      if (!u && c->map) u = first(*c->map, in_aggregate);
      locals_.pop_back();
      return u;
    }
    const bool args_in_aggregate = in_aggregate || is_aggregate_call(e);
    std::optional<std::string> u;
    for_each_child(e, [&](const Expr& c) {
      if (!u) u = first(c, args_in_aggregate);
    });
    return u;
  }

 private:
  bool is_local(const std::string& name) const {
    return std::find(locals_.begin(), locals_.end(), name) != locals_.end();
  }

  const NameSet& scope_;
  const NameSet& carried_;
  const bool only_in_aggregates_;
  const bool every_name_;
  std::vector<std::string> locals_;
};

// The column an item without alias binds: the name the engine renders for its expression.
std::string rendered_name(const Expr& e) {
  if (const auto* x = e.as<Expr::Ident>()) return x->name;
  if (const auto* x = e.as<Expr::Param>()) return "$" + x->name;
  if (const auto* x = e.as<Expr::Property>()) return rendered_name(*x->base) + "." + x->key;
  if (const auto* x = e.as<Expr::FnCall>()) return x->name;
  return "expr";
}

bool contains_aggregate_call(const Expr& e) {
  if (is_aggregate_call(e)) return true;
  bool found = false;
  for_each_child(e, [&](const Expr& c) { found = found || contains_aggregate_call(c); });
  return found;
}

// The names `e` reads, the variables of its comprehensions aside.
void free_names(const Expr& e, std::vector<std::string>& locals, NameSet& out) {
  if (const auto* id = e.as<Expr::Ident>()) {
    if (std::find(locals.begin(), locals.end(), id->name) == locals.end()) out.insert(id->name);
    return;
  }
  if (const auto* c = e.as<Expr::ListComprehension>()) {
    if (c->source) free_names(*c->source, locals, out);
    locals.push_back(c->var);
    if (c->filter) free_names(*c->filter, locals, out);
    if (c->map) free_names(*c->map, locals, out);
    locals.pop_back();
    return;
  }
  for_each_child(e, [&](const Expr& c) { free_names(c, locals, out); });
}

}  // namespace

std::vector<bool> matchable_items(const std::vector<ProjectionItem>& items,
                                  const std::vector<std::string>& columns) {
  NameSet rebound;
  for (std::size_t i = 0; i < items.size(); ++i) {
    const auto* id = items[i].expr.as<Expr::Ident>();
    if (items[i].alias && !(id && id->name == columns[i])) rebound.insert(columns[i]);
  }
  std::vector<bool> out;
  for (const auto& it : items) {
    NameSet reads;
    std::vector<std::string> locals;
    free_names(it.expr, locals, reads);
    out.push_back(std::none_of(reads.begin(), reads.end(),
                               [&](const std::string& n) { return rebound.contains(n); }));
  }
  return out;
}

namespace {

// A list or map whose parts a rewrite may change is no longer the literal as written: its
// copies elsewhere keep the parts it had.
void forget_written(Expr& e) {
  if (auto* l = e.as<Expr::List>()) l->written.reset();
  if (auto* m = e.as<Expr::Map>()) m->written.reset();
}

// `locals` holds the comprehension variables around `e`: an item that reads one of them is no
// match there, as the name means the comprehension's element, not what the item read; nor is an
// item whose column is spelt like one of them, as the element would stand for the column.
void replace_items(Expr& e, const std::vector<ProjectionItem>& items,
                   const std::vector<std::string>& columns, const std::vector<bool>& matchable,
                   const std::vector<NameSet>& reads, std::vector<std::string>& locals) {
  for (std::size_t i = 0; i < items.size(); ++i) {
    const bool shadowed = std::any_of(locals.begin(), locals.end(), [&](const std::string& l) {
      return l == columns[i] || reads[i].contains(l);
    });
    if (matchable[i] && !shadowed && e == items[i].expr) {
      e = ident(columns[i]);
      return;
    }
  }
  if (auto* c = e.as<Expr::ListComprehension>()) {
    if (c->source) replace_items(*c->source, items, columns, matchable, reads, locals);
    locals.push_back(c->var);
    if (c->filter) replace_items(*c->filter, items, columns, matchable, reads, locals);
    if (c->map) replace_items(*c->map, items, columns, matchable, reads, locals);
    locals.pop_back();
    return;
  }
  forget_written(e);
  for_each_child(e, [&](Expr& c) { replace_items(c, items, columns, matchable, reads, locals); });
}

// The walk of `group_values_to_columns` over the parts of an expression outside its aggregate
// calls; `locals` holds the comprehension variables around the part.
class GroupColumns {
 public:
  GroupColumns(const std::vector<ProjectionItem>& items, const std::vector<std::string>& columns)
      : items_(items), columns_(columns) {
    for (const auto& it : items) {
      grouping_.push_back(!contains_aggregate_call(it.expr));
      NameSet reads;
      std::vector<std::string> none;
      free_names(it.expr, none, reads);
      reads_.push_back(std::move(reads));
    }
  }

  std::optional<std::string> rewrite(Expr& e) {
    for (std::size_t i = 0; i < items_.size(); ++i) {
      if (grouping_[i] && !reads_local(i) && !is_local(columns_[i]) && e == items_[i].expr) {
        e = ident(columns_[i]);
        return std::nullopt;
      }
    }
    // An aggregate's arguments read the rows of the group, not its output row.
    if (is_aggregate_call(e)) return std::nullopt;
    if (const auto* id = e.as<Expr::Ident>()) {
      if (id->name == "*" || is_local(id->name)) return std::nullopt;
      return id->name;
    }
    if (auto* c = e.as<Expr::ListComprehension>()) {
      if (c->source) {
        if (auto u = rewrite(*c->source)) return u;
      }
      locals_.push_back(c->var);
      std::optional<std::string> u;
      if (c->filter) u = rewrite(*c->filter);
      if (!u && c->map) u = rewrite(*c->map);
      locals_.pop_back();
      return u;
    }
    std::optional<std::string> u;
    forget_written(e);
    for_each_child(e, [&](Expr& c) {
      if (!u) u = rewrite(c);
    });
    return u;
  }

 private:
  bool is_local(const std::string& name) const {
    return std::find(locals_.begin(), locals_.end(), name) != locals_.end();
  }
  // Whether item i reads a name a comprehension around the part rebinds. (Its column, spelt
  // like one, would be read as the comprehension's element: `is_local` of the column.)
  bool reads_local(std::size_t i) const {
    return std::any_of(locals_.begin(), locals_.end(),
                       [&](const std::string& l) { return reads_[i].contains(l); });
  }

  const std::vector<ProjectionItem>& items_;
  const std::vector<std::string>& columns_;
  std::vector<bool> grouping_;
  std::vector<NameSet> reads_;
  std::vector<std::string> locals_;
};

}  // namespace

std::optional<std::string> first_out_of_scope(const Expr& e, const NameSet& scope,
                                              const NameSet& carried, bool every_name) {
  if (carried.empty() && !every_name) return std::nullopt;
  return Walk(scope, carried, false, every_name).first(e, false);
}

std::optional<std::string> first_out_of_scope_in_aggregate(const Expr& e, const NameSet& scope,
                                                           const NameSet& carried,
                                                           bool every_name) {
  if (carried.empty() && !every_name) return std::nullopt;
  return Walk(scope, carried, true, every_name).first(e, false);
}

std::optional<std::string> group_values_to_columns(Expr& e,
                                                   const std::vector<ProjectionItem>& items,
                                                   const std::vector<std::string>& columns) {
  return GroupColumns(items, columns).rewrite(e);
}

std::vector<std::string> projection_columns(const std::vector<ProjectionItem>& items) {
  bool aggregating = false;
  for (const auto& it : items) aggregating = aggregating || contains_aggregate_call(it.expr);
  std::vector<std::string> out;
  std::size_t generated = 0;
  for (const auto& it : items) {
    if (it.alias) {
      out.push_back(*it.alias);
    } else if (!aggregating || !contains_aggregate_call(it.expr) || it.expr.is<Expr::FnCall>()) {
      out.push_back(rendered_name(it.expr));
    } else {
      // An aggregate output that is no plain call is named as the aggregation names it.
      out.push_back(generated == 0 ? "expr" : fmt::format("expr_{}", generated));
      ++generated;
    }
  }
  return out;
}

Expr over_columns(const Expr& e, const std::vector<ProjectionItem>& items,
                  const std::vector<std::string>& columns) {
  std::vector<NameSet> reads;
  for (const auto& it : items) {
    std::vector<std::string> none;
    free_names(it.expr, none, reads.emplace_back());
  }
  std::vector<std::string> locals;
  Expr out = e;
  replace_items(out, items, columns, matchable_items(items, columns), reads, locals);
  return out;
}

}  // namespace kelvarin::cypher
