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
  Walk(const NameSet& scope, const NameSet& carried, bool only_in_aggregates)
      : scope_(scope), carried_(carried), only_in_aggregates_(only_in_aggregates) {}

  std::optional<std::string> first(const Expr& e, bool in_aggregate) {
    if (const auto* id = e.as<Expr::Ident>()) {
      if (only_in_aggregates_ && !in_aggregate) return std::nullopt;
      // `*` stands for the whole row (count(*), RETURN *), never for a variable.
      if (!carried_.contains(id->name) || scope_.contains(id->name) || is_local(id->name)) {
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

void replace_items(Expr& e, const std::vector<ProjectionItem>& items,
                   const std::vector<std::string>& columns) {
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (e == items[i].expr) {
      e = ident(columns[i]);
      return;
    }
  }
  // A comprehension's own variable may shadow a name the items read: its parts stay as written.
  if (e.is<Expr::ListComprehension>()) return;
  for_each_child(e, [&](Expr& c) { replace_items(c, items, columns); });
}

}  // namespace

std::optional<std::string> first_out_of_scope(const Expr& e, const NameSet& scope,
                                              const NameSet& carried) {
  if (carried.empty()) return std::nullopt;
  return Walk(scope, carried, false).first(e, false);
}

std::optional<std::string> first_out_of_scope_in_aggregate(const Expr& e, const NameSet& scope,
                                                           const NameSet& carried) {
  if (carried.empty()) return std::nullopt;
  return Walk(scope, carried, true).first(e, false);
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
  Expr out = e;
  replace_items(out, items, columns);
  return out;
}

}  // namespace kelvarin::cypher
