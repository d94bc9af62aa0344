#include "cypher/lower.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <span>

#include "cypher/lower_scope.h"
#include "cypher/parser.h"

namespace kelvarin::cypher {

namespace {

using K = PlanError::Kind;

bool is_aggregate_name(const std::string& n) {
  return n == "count" || n == "collect" || n == "sum" || n == "min" || n == "max" || n == "avg";
}

bool is_star(const Expr& e) {
  const auto* id = e.as<Expr::Ident>();
  return id && id->name == "*";
}

bool is_bare_star(const ProjectionItem& it) { return is_star(it.expr) && !it.alias; }

// `*` stands for every named variable of the row, in binding order.
std::vector<ProjectionItem> expand_star(const std::vector<ProjectionItem>& items,
                                        const LowerCtx& ctx) {
  std::vector<ProjectionItem> out;
  for (const auto& it : items) {
    if (is_star(it.expr) && !it.alias) {
      for (const auto& v : ctx.scope) out.push_back({ident(v), std::nullopt});
    } else {
      out.push_back(it);
    }
  }
  return out;
}

// The variables a projection leaves in the row: aliases and passed-through identifiers.
std::vector<std::string> projected_names(const std::vector<ProjectionItem>& items) {
  std::vector<std::string> out;
  for (const auto& it : items) {
    if (it.alias) {
      out.push_back(*it.alias);
    } else if (const auto* id = it.expr.as<Expr::Ident>()) {
      out.push_back(id->name);
    }
  }
  return out;
}

// Binds the named elements of the patterns that a write clause creates or merges, and their
// kinds when they agree (the write executor refuses a clause whose names do not). A path name
// already bound is refused here: the created path would overwrite the row's value.
std::expected<void, PlanError> bind_patterns(std::span<const PathPattern> ps, LowerCtx& ctx) {
  auto kinds = pattern_kinds(ps, ctx);
  if (kinds) {
    ctx.kinds = std::move(*kinds);
  } else if (kinds.error().kind == PlanError::Kind::AlreadyDeclared) {
    return std::unexpected(std::move(kinds.error()));
  }
  for (const auto& p : ps) {
    for (const auto& el : p.elements) {
      const auto& var =
          std::visit([](const auto& x) -> const std::optional<std::string>& { return x.var; }, el);
      if (var) ctx.bind(*var);
    }
    if (p.name) ctx.bind(*p.name);
  }
  return {};
}

// The names a MERGE binds: those of its elements. It never binds its pattern as a path (the
// merge plans carry none), so a clause reading a path name it gives finds it unbound while
// planning instead of failing once the statement runs.
std::expected<void, PlanError> bind_merge(const PathPattern& p, LowerCtx& ctx) {
  if (!p.name) return bind_patterns({&p, 1}, ctx);
  PathPattern unnamed = p;
  unnamed.name.reset();
  return bind_patterns({&unnamed, 1}, ctx);
}

// A name an UNWIND or a YIELD binds must be new: binding it again would overwrite the row's
// value, which every clause before read as something else.
std::expected<void, PlanError> declare(const std::string& name, LowerCtx& ctx) {
  if (ctx.is_bound(name)) {
    return std::unexpected(PlanError::with_text(PlanError::Kind::AlreadyDeclared, name));
  }
  ctx.bind(name);
  return {};
}

// The kinds the names a projection passes on keep: a variable passed on, under its own name or
// an alias, is still the node, relationship or path it was.
std::map<std::string, VarKind> projected_kinds(const std::vector<ProjectionItem>& items,
                                               const LowerCtx& ctx) {
  std::map<std::string, VarKind> out;
  for (const auto& it : items) {
    const auto* id = it.expr.as<Expr::Ident>();
    if (!id) continue;
    if (auto k = ctx.kinds.find(id->name); k != ctx.kinds.end()) {
      out[it.alias ? *it.alias : id->name] = k->second;
    }
  }
  return out;
}

// MATCH (v) restating a variable a procedure yielded: its conditions filter the current rows.
// A path named over it (MATCH p = (v)) binds the path as over any other bound node.
bool is_yielded_restatement(const Clause::Match& m, const LowerCtx& ctx) {
  if (m.optional || m.patterns.size() != 1 || m.patterns[0].elements.size() != 1 ||
      m.patterns[0].name) {
    return false;
  }
  const auto* n = std::get_if<NodePattern>(&m.patterns[0].elements[0]);
  return n && n->var && ctx.yielded.contains(*n->var);
}

bool aggregates(const std::vector<ProjectionItem>& items) {
  return std::any_of(items.begin(), items.end(),
                     [](const ProjectionItem& it) { return contains_aggregate(it.expr); });
}

std::unexpected<PlanError> unbound(std::string name) {
  return std::unexpected(PlanError::with_text(K::UnboundVariable, std::move(name)));
}

// `every` (no procedure bound columns lowering cannot name): every name outside `scope` is
// unbound, not only those in `carried`.
std::unexpected<PlanError> misplaced_aggregate(std::string name) {
  return std::unexpected(PlanError::with_text(K::MisplacedAggregate, std::move(name)));
}

// The name of the first aggregate call in `e`.
std::optional<std::string> first_aggregate(const Expr& e) {
  if (const auto* f = e.as<Expr::FnCall>(); f && is_aggregate_name(f->name)) return f->name;
  std::optional<std::string> found;
  for_each_child(e, [&](const Expr& c) {
    if (!found) found = first_aggregate(c);
  });
  return found;
}

// The name of the first aggregate call inside the arguments of another: an aggregate's argument
// is computed per row, where no aggregate has a value.
std::optional<std::string> nested_aggregate(const Expr& e) {
  if (const auto* f = e.as<Expr::FnCall>(); f && is_aggregate_name(f->name)) {
    for (const auto& a : f->args) {
      if (auto inner = first_aggregate(a)) return inner;
    }
    return std::nullopt;
  }
  std::optional<std::string> found;
  for_each_child(e, [&](const Expr& c) {
    if (!found) found = nested_aggregate(c);
  });
  return found;
}

// Every expression a body clause (or an UNWIND) evaluates row by row.
template <typename F>
void for_each_clause_expr(const Clause& clause, F&& f) {
  auto props = [&](const PathPattern& p) {
    for (const auto& el : p.elements) {
      const auto& pr =
          std::visit([](const auto& x) -> const std::optional<Expr>& { return x.props; }, el);
      if (pr) f(*pr);
    }
  };
  if (const auto* m = clause.as<Clause::Match>()) {
    for (const auto& p : m->patterns) props(p);
    if (m->where_) f(*m->where_);
  } else if (const auto* s = clause.as<Clause::Set>()) {
    for (const auto& item : s->items) {
      std::visit(
          [&](const auto& x) {
            using T = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<T, SetItem::AssignProps>) {
              f(x.value);
            } else if constexpr (std::is_same_v<T, SetItem::AssignProp>) {
              f(x.target);
              f(x.value);
            } else if constexpr (std::is_same_v<T, SetItem::AddDynamicLabels>) {
              f(x.param_expr);
            }
          },
          item.v);
    }
  } else if (const auto* d = clause.as<Clause::Delete>()) {
    for (const auto& e : d->exprs) f(e);
  } else if (const auto* mg = clause.as<Clause::Merge>()) {
    props(mg->pattern);
  } else if (const auto* cr = clause.as<Clause::Create>()) {
    for (const auto& p : cr->patterns) props(p);
  } else if (const auto* c = clause.as<Clause::CallProcedure>()) {
    for (const auto& e : c->args) f(e);
  } else if (const auto* u = clause.as<Clause::Unwind>()) {
    f(u->expr);
  } else if (const auto* sub = clause.as<Clause::CallSubqueryInTransactions>()) {
    for (const auto& b : sub->body) for_each_clause_expr(b, f);
  }
}

// A clause that evaluates an aggregate row by row, where it has no value.
std::expected<void, PlanError> check_no_aggregate(const Clause& clause) {
  std::optional<std::string> found;
  for_each_clause_expr(clause, [&](const Expr& e) {
    if (!found) found = first_aggregate(e);
  });
  if (found) return misplaced_aggregate(std::move(*found));
  return {};
}

std::optional<std::string> first_unbound(const Expr& e, const NameSet& scope,
                                         const NameSet& carried, bool every) {
  return first_out_of_scope(e, scope, carried, every);
}

// The first name out of scope that a pattern's inline properties read.
std::optional<std::string> first_unbound_in(const PathPattern& p, const NameSet& scope,
                                            const NameSet& carried, bool every) {
  for (const auto& el : p.elements) {
    const auto& props =
        std::visit([](const auto& x) -> const std::optional<Expr>& { return x.props; }, el);
    if (props) {
      if (auto u = first_unbound(*props, scope, carried, every)) return u;
    }
  }
  return std::nullopt;
}

std::optional<std::string> first_unbound_in(const std::vector<PathPattern>& ps,
                                            const NameSet& scope, const NameSet& carried,
                                            bool every) {
  for (const auto& p : ps) {
    if (auto u = first_unbound_in(p, scope, carried, every)) return u;
  }
  return std::nullopt;
}

std::optional<std::string> first_unbound_in(const SetItem& item, const NameSet& scope,
                                            const NameSet& carried, bool every) {
  auto first_unbound = [&](const Expr& e, const NameSet& sc, const NameSet& ca) {
    return first_out_of_scope(e, sc, ca, every);
  };
  auto name = [&](const std::string& n) -> std::optional<std::string> {
    if (!(every || carried.contains(n)) || scope.contains(n)) return std::nullopt;
    return n;
  };
  return std::visit(
      [&](const auto& x) -> std::optional<std::string> {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, SetItem::AssignProps>) {
          if (auto u = name(x.target)) return u;
          return first_unbound(x.value, scope, carried);
        } else if constexpr (std::is_same_v<T, SetItem::AssignProp>) {
          if (auto u = first_unbound(x.target, scope, carried)) return u;
          return first_unbound(x.value, scope, carried);
        } else if constexpr (std::is_same_v<T, SetItem::AddLabels>) {
          return name(x.target);
        } else {
          if (auto u = name(x.target)) return u;
          return first_unbound(x.param_expr, scope, carried);
        }
      },
      item.v);
}

// The reads of a WITH or RETURN. `before` is the scope the clause starts from, `dropped` what the
// rows carry beyond it, `after` the projected names, `every` whether lowering knows every name
// the rows can hold (`first_unbound`). The items read `before`; the parts of an aggregating item
// outside its aggregates read the grouping values, and are rewritten in `items` to read their
// columns. A WHERE and the ORDER BY keys read the projected names; after a plain projection
// (neither DISTINCT nor aggregating) the rows still hold every variable of `before` as well, which
// they may read too. After DISTINCT only what the items computed is in scope, though the rows
// still carry the rest: a WHERE or a key may name an item's expression, which is that item's
// value, and a WHERE is rewritten to read its column. After an aggregation the rows hold only the
// columns, so a WHERE or a key that names an item's expression is rewritten in `where` or `keys`
// to read its column, and any other name there is unbound.
std::expected<void, PlanError> check_projection_reads(
    std::vector<ProjectionItem>& items, bool aggregating, bool distinct, std::optional<Expr>& where,
    std::vector<SortKey>& keys, const NameSet& before, const NameSet& dropped,
    const std::vector<std::string>& after, bool every) {
  for (const auto& it : items) {
    auto u = aggregating && contains_aggregate(it.expr)
                 ? first_out_of_scope_in_aggregate(it.expr, before, dropped, every)
                 : first_unbound(it.expr, before, dropped, every);
    if (u) return unbound(std::move(*u));
  }
  if (aggregating) {
    const std::vector<std::string> columns = projection_columns(items);
    // A WHERE or a key restates an item as the user wrote it, not as rewritten below.
    std::vector<ProjectionItem> written;
    if (where || !keys.empty()) written = items;
    for (auto& it : items) {
      if (!contains_aggregate(it.expr) || it.expr.is<Expr::FnCall>()) continue;
      if (auto u = group_values_to_columns(it.expr, items, columns)) return unbound(std::move(*u));
    }
    if (keys.empty() && !where) return {};
    const NameSet visible(columns.begin(), columns.end());
    NameSet gone = dropped;
    gone.insert(before.begin(), before.end());
    if (where) {
      where = over_columns(*where, written, columns);
      if (auto u = first_unbound(*where, visible, gone, every)) return unbound(std::move(*u));
    }
    for (auto& key : keys) {
      key.first = over_columns(key.first, written, columns);
      if (auto u = first_unbound(key.first, visible, gone, every)) return unbound(std::move(*u));
    }
    return {};
  }
  if (!distinct) {
    // Everything the rows carry beyond `before` is a name some earlier projection dropped.
    if ((dropped.empty() && !every) || (!where && keys.empty())) return {};
    NameSet visible(after.begin(), after.end());
    visible.insert(before.begin(), before.end());
    if (where) {
      if (auto u = first_unbound(*where, visible, dropped, every)) return unbound(std::move(*u));
    }
    for (const auto& [key, desc] : keys) {
      if (auto u = first_unbound(key, visible, dropped, every)) return unbound(std::move(*u));
    }
    return {};
  }
  if (!where && keys.empty()) return {};
  NameSet carried = dropped;
  carried.insert(before.begin(), before.end());
  NameSet visible(after.begin(), after.end());
  const std::vector<std::string> columns = projection_columns(items);
  visible.insert(columns.begin(), columns.end());
  if (where) {
    where = over_columns(*where, items, columns);
    if (auto u = first_unbound(*where, visible, carried, every)) return unbound(std::move(*u));
  }
  for (const auto& [key, desc] : keys) {
    if (auto u = first_unbound(over_columns(key, items, columns), visible, carried, every)) {
      return unbound(std::move(*u));
    }
  }
  return {};
}

// The checks of a WITH or RETURN: an aggregate inside another's arguments is refused, then its
// reads (`check_projection_reads`, which rewrites what reads a column), and then a WHERE or a key
// that, rewritten, still calls an aggregate: it would compute one per row.
std::expected<void, PlanError> check_projection(std::vector<ProjectionItem>& items,
                                                bool aggregating, bool distinct,
                                                std::optional<Expr>& where,
                                                std::vector<SortKey>& keys, const NameSet& before,
                                                const NameSet& dropped,
                                                const std::vector<std::string>& after, bool every) {
  for (const auto& it : items) {
    if (auto inner = nested_aggregate(it.expr)) return misplaced_aggregate(std::move(*inner));
  }
  if (auto c = check_projection_reads(items, aggregating, distinct, where, keys, before, dropped,
                                      after, every);
      !c) {
    return c;
  }
  // What a WHERE or a key still computes after the rewrite to columns, it computes per row.
  if (where) {
    if (auto a = first_aggregate(*where)) return misplaced_aggregate(std::move(*a));
  }
  for (const auto& key : keys) {
    const Expr read = aggregating || distinct
                          ? over_columns(key.first, items, projection_columns(items))
                          : key.first;
    if (auto a = first_aggregate(read)) return misplaced_aggregate(std::move(*a));
  }
  return {};
}

// The reads of a body clause once it is lowered (a MATCH has bound its names by then; CREATE and
// MERGE bind theirs here).
std::expected<void, PlanError> check_body_clause(const Clause& clause, const LowerCtx& ctx) {
  std::optional<std::string> u;
  const bool every = !ctx.open_names;
  if (const auto* m = clause.as<Clause::Match>()) {
    u = first_unbound_in(m->patterns, ctx.bound, ctx.dropped, every);
    if (!u && m->where_) u = first_unbound(*m->where_, ctx.bound, ctx.dropped, every);
  } else if (const auto* s = clause.as<Clause::Set>()) {
    for (const auto& item : s->items) {
      if (!u) u = first_unbound_in(item, ctx.bound, ctx.dropped, every);
    }
  } else if (const auto* d = clause.as<Clause::Delete>()) {
    for (const auto& e : d->exprs) {
      if (!u) u = first_unbound(e, ctx.bound, ctx.dropped, every);
    }
  } else if (const auto* mg = clause.as<Clause::Merge>()) {
    u = first_unbound_in(mg->pattern, ctx.bound, ctx.dropped, every);
  } else if (const auto* cr = clause.as<Clause::Create>()) {
    u = first_unbound_in(cr->patterns, ctx.bound, ctx.dropped, every);
  } else if (const auto* c = clause.as<Clause::CallProcedure>()) {
    for (const auto& e : c->args) {
      if (!u) u = first_unbound(e, ctx.bound, ctx.dropped, every);
    }
  }
  if (u) return unbound(std::move(*u));
  return {};
}

std::expected<PlanNode, PlanError> lower_subquery(const Clause::CallSubqueryInTransactions& c,
                                                  LowerCtx& ctx) {
  PlanNode::ChunkedSubquery node;
  node.scope_vars = c.scope_vars;
  for (const auto& v : c.scope_vars) {
    if (!ctx.is_bound(v) && (!ctx.open_names || ctx.dropped.contains(v))) return unbound(v);
  }
  // The body sees the names it imports and those it binds itself, and they live in the body's
  // rows only; the anonymous names keep counting. The write path hands the body rows holding only
  // the imported names.
  auto bound = ctx.bound;
  auto scope = ctx.scope;
  auto dropped = ctx.dropped;
  auto yielded = ctx.yielded;
  auto kinds = ctx.kinds;
  const bool open_names = ctx.open_names;
  ctx.reset_scope(c.scope_vars);
  ctx.open_names = false;
  for (const auto& b : c.body) {
    auto lowered = lower_body_clause(b, ctx);
    if (!lowered) return std::unexpected(lowered.error());
    std::expected<void, PlanError> bound_here;
    if (const auto* mg = b.as<Clause::Merge>()) bound_here = bind_merge(mg->pattern, ctx);
    if (const auto* cr = b.as<Clause::Create>()) bound_here = bind_patterns(cr->patterns, ctx);
    if (!bound_here) return std::unexpected(std::move(bound_here.error()));
    if (auto checked = check_body_clause(b, ctx); !checked) {
      return std::unexpected(checked.error());
    }
    if (const auto* call = b.as<Clause::CallProcedure>()) {
      for (const auto& [name, alias] : call->yield_) {
        if (auto d = declare(alias ? *alias : name, ctx); !d) return std::unexpected(d.error());
      }
      if (call->yield_.empty()) ctx.open_names = true;
    }
    node.body.push_back(std::move(*lowered));
  }
  ctx.bound = std::move(bound);
  ctx.scope = std::move(scope);
  ctx.dropped = std::move(dropped);
  ctx.yielded = std::move(yielded);
  ctx.kinds = std::move(kinds);
  ctx.open_names = open_names;
  node.batch_size = c.batch_size;
  return node;
}

bool clause_writes(const Clause& c) {
  if (c.as<Clause::Merge>() || c.as<Clause::Create>() || c.as<Clause::Set>() ||
      c.as<Clause::Delete>()) {
    return true;
  }
  // The vector-setting procedures store vectors: a script calling them must take the write path
  // (one shard, the write gate), never the fan-out of reads.
  if (const auto* call = c.as<Clause::CallProcedure>()) {
    return call->name == "db.create.setNodeVectorProperty" ||
           call->name == "db.create.setRelationshipVectorProperty";
  }
  if (const auto* sub = c.as<Clause::CallSubqueryInTransactions>()) {
    for (const auto& b : sub->body) {
      if (clause_writes(b)) return true;
    }
  }
  return false;
}

}  // namespace

bool query_is_write(std::string_view text) {
  auto statements = parse_script(text);
  if (!statements) return true;
  for (const auto& s : *statements) {
    const auto* q = s.as<Statement::Query>();
    if (!q) continue;
    for (const auto& c : q->clauses) {
      if (clause_writes(c)) return true;
    }
  }
  return false;
}

bool contains_aggregate(const Expr& expr) {
  std::vector<const Expr*> work{&expr};
  while (!work.empty()) {
    const Expr* e = work.back();
    work.pop_back();
    if (const auto* f = e->as<Expr::FnCall>(); f && is_aggregate_name(f->name)) return true;
    for_each_child(*e, [&](const Expr& c) { work.push_back(&c); });
  }
  return false;
}

bool is_write_node(const PlanNode& n) {
  return n.as<PlanNode::MergeNode>() != nullptr || n.as<PlanNode::MergeEdge>() != nullptr ||
         n.as<PlanNode::CreateOps>() != nullptr || n.as<PlanNode::SetOps>() != nullptr ||
         n.as<PlanNode::DeleteOps>() != nullptr || n.as<PlanNode::SetVectorOp>() != nullptr;
}

bool contains_plan_node(const PlanNode& node, bool (*pred)(const PlanNode&)) {
  std::vector<const PlanNode*> work{&node};
  while (!work.empty()) {
    const PlanNode* n = work.back();
    work.pop_back();
    if (pred(*n)) return true;
    for_each_child(*n, [&](const PlanNode& c) { work.push_back(&c); });
  }
  return false;
}

bool contains_write(const PlanNode& node) { return contains_plan_node(node, is_write_node); }

PlanNode lower_projection(PlanNode input, const std::vector<ProjectionItem>& items, bool distinct,
                          const std::optional<Expr>& where, const std::vector<SortKey>& order_by,
                          const std::optional<Expr>& limit) {
  bool aggregating = false;
  for (const auto& it : items) aggregating = aggregating || contains_aggregate(it.expr);

  PlanNode node;
  if (!aggregating) {
    PlanNode::Project p;
    p.input = std::move(input);
    for (const auto& it : items) p.items.emplace_back(it.expr, it.alias);
    p.distinct = distinct;
    node = std::move(p);
  } else {
    PlanNode::Aggregate a;
    a.input = std::move(input);
    // An aggregate's output name: its alias, else the called function's name, else "expr",
    // "expr_1", ... in item order.
    std::vector<std::string> names = projection_columns(items);
    for (std::size_t i = 0; i < items.size(); ++i) {
      const auto& it = items[i];
      if (!contains_aggregate(it.expr)) {
        a.group.emplace_back(it.expr, it.alias);
        continue;
      }
      const auto* call = it.expr.as<Expr::FnCall>();
      a.aggs.push_back({std::move(names[i]), it.expr, call && call->distinct});
    }
    node = std::move(a);
  }
  if (where) node = PlanNode::Filter{std::move(node), *where};
  if (!order_by.empty()) {
    node = PlanNode::Sort{std::move(node), order_by, limit};
  } else if (limit) {
    node = PlanNode::Limit{std::move(node), *limit};
  }
  return node;
}

std::expected<PlanNode, PlanError> lower_merge(const std::vector<PatternElement>& elements) {
  if (elements.size() == 1) {
    if (const auto* n = std::get_if<NodePattern>(&elements[0])) return PlanNode::MergeNode{*n};
    return std::unexpected(PlanError::of(K::PatternMustStartWithNode));
  }
  if (elements.size() == 3) {
    const auto* s = std::get_if<NodePattern>(&elements[0]);
    const auto* r = std::get_if<RelPattern>(&elements[1]);
    const auto* d = std::get_if<NodePattern>(&elements[2]);
    if (s && r && d) return PlanNode::MergeEdge{*s, *r, *d};
    return std::unexpected(PlanError::of(K::PatternNotAlternating));
  }
  return std::unexpected(PlanError::with_count(K::UnsupportedMergeShape, elements.size()));
}

PlanNode lower_call_procedure(const std::string& name, const std::vector<Expr>& args,
                              const std::vector<YieldItem>& yields) {
  if ((name == "db.create.setNodeVectorProperty" ||
       name == "db.create.setRelationshipVectorProperty") &&
      args.size() == 3) {
    const auto* target = args[0].as<Expr::Ident>();
    const auto* prop = args[1].as<Expr::Literal>();
    const auto* key = prop ? std::get_if<std::string>(&prop->value) : nullptr;
    if (target && key) return PlanNode::SetVectorOp{target->name, *key, args[2]};
  }
  return PlanNode::ProcedureCall{name, args, yields};
}

std::expected<PlanNode, PlanError> lower_body_clause(const Clause& clause, LowerCtx& ctx) {
  if (const auto* m = clause.as<Clause::Match>(); m && !m->optional) {
    return lower_match(m->patterns, m->where_, ctx);
  }
  if (const auto* m = clause.as<Clause::Merge>()) return lower_merge(m->pattern.elements);
  if (const auto* c = clause.as<Clause::Create>()) return PlanNode::CreateOps{c->patterns};
  if (const auto* s = clause.as<Clause::Set>()) return PlanNode::SetOps{s->items};
  if (const auto* d = clause.as<Clause::Delete>()) return PlanNode::DeleteOps{d->detach, d->exprs};
  if (const auto* c = clause.as<Clause::CallProcedure>()) {
    return lower_call_procedure(c->name, c->args, c->yield_);
  }
  if (const auto* d = clause.as<Clause::DropIndex>()) {
    return PlanNode::NoOp{fmt::format("DROP INDEX {}", d->name)};
  }
  return std::unexpected(PlanError::with_text(K::UnsupportedInChunkedBody, debug_string(clause)));
}

std::expected<LogicalPlan, PlanError> lower_statement(const Statement& statement) {
  if (const auto* ci = statement.as<Statement::CreateIndex>()) {
    std::string reason =
        fmt::format("CREATE {}INDEX {}", ci->fulltext ? "FULLTEXT " : "", ci->name);
    return LogicalPlan{{PlanNode::NoOp{std::move(reason)}}, false};
  }
  if (const auto* di = statement.as<Statement::DropIndex>()) {
    return LogicalPlan{{PlanNode::NoOp{fmt::format("DROP INDEX {}", di->name)}}, false};
  }
  const auto& clauses = statement.as<Statement::Query>()->clauses;
  if (clauses.empty()) return std::unexpected(PlanError::of(K::EmptyStatement));

  LowerCtx ctx;
  ctx.anon_counter = statement.first_hidden;
  ctx.first_hidden = statement.first_hidden;
  std::optional<PlanNode> cur;
  auto append = [&](PlanNode n) { cur = chain_on(std::move(cur), std::move(n)); };
  auto no_input = [](const char* keyword) {
    return std::unexpected(PlanError::with_text(K::NoPrecedingClause, keyword));
  };

  for (const auto& clause : clauses) {
    if (auto checked = check_no_aggregate(clause); !checked) {
      return std::unexpected(checked.error());
    }
    if (const auto* m = clause.as<Clause::Match>()) {
      if (is_yielded_restatement(*m, ctx)) {
        if (auto checked = check_body_clause(clause, ctx); !checked) {
          return std::unexpected(checked.error());
        }
        const auto& n = std::get<NodePattern>(m->patterns[0].elements[0]);
        std::vector<Expr> conds;
        if (m->where_) conds = split_and(*m->where_);
        if (auto check = label_check_conjunct(*n.var, n)) conds.push_back(std::move(*check));
        for (auto& c : props_to_conjuncts(*n.var, n.props)) conds.push_back(std::move(c));
        if (!cur) return no_input("MATCH");
        if (auto pred = rebuild_and(std::move(conds))) {
          cur = PlanNode::Filter{std::move(*cur), std::move(*pred)};
        }
        continue;
      }
      auto lowered = lower_match(m->patterns, m->where_, ctx);
      if (!lowered) return std::unexpected(lowered.error());
      // The pattern and its WHERE read the names in scope and those the pattern binds.
      if (auto checked = check_body_clause(clause, ctx); !checked) {
        return std::unexpected(checked.error());
      }
      if (!m->optional) {
        append(std::move(*lowered));
        continue;
      }
      if (!cur) return no_input("OPTIONAL MATCH");
      cur = PlanNode::Optional{std::move(*cur), std::move(*lowered)};
    } else if (const auto* mg = clause.as<Clause::Merge>()) {
      auto lowered = lower_merge(mg->pattern.elements);
      if (!lowered) return std::unexpected(lowered.error());
      append(std::move(*lowered));
      if (auto b = bind_merge(mg->pattern, ctx); !b) return std::unexpected(b.error());
      if (auto checked = check_body_clause(clause, ctx); !checked) {
        return std::unexpected(checked.error());
      }
    } else if (const auto* c = clause.as<Clause::Create>()) {
      append(PlanNode::CreateOps{c->patterns});
      if (auto b = bind_patterns(c->patterns, ctx); !b) return std::unexpected(b.error());
      if (auto checked = check_body_clause(clause, ctx); !checked) {
        return std::unexpected(checked.error());
      }
    } else if (const auto* s = clause.as<Clause::Set>()) {
      if (auto checked = check_body_clause(clause, ctx); !checked) {
        return std::unexpected(checked.error());
      }
      append(PlanNode::SetOps{s->items});
    } else if (const auto* d = clause.as<Clause::Delete>()) {
      if (auto checked = check_body_clause(clause, ctx); !checked) {
        return std::unexpected(checked.error());
      }
      append(PlanNode::DeleteOps{d->detach, d->exprs});
    } else if (const auto* w = clause.as<Clause::With>()) {
      if (!cur) return no_input("WITH");
      const bool star = std::ranges::any_of(w->items, is_bare_star);
      // A `*` over an empty scope would pass on rows of no names.
      if (star && ctx.scope.empty() && !ctx.open_names) {
        return std::unexpected(PlanError::with_text(K::StarWithNothingInScope, "WITH"));
      }
      auto items = expand_star(w->items, ctx);
      auto after = projected_names(items);
      auto kinds = projected_kinds(items, ctx);
      auto keys = w->order_by;
      auto where = w->where_;
      const bool aggregating = aggregates(items);
      if (auto c = check_projection(items, aggregating, w->distinct, where, keys, ctx.bound,
                                    ctx.dropped, after, !ctx.open_names);
          !c) {
        return std::unexpected(c.error());
      }
      cur = lower_projection(std::move(*cur), items, w->distinct, where, keys, w->limit);
      ctx.reset_scope(after);
      ctx.kinds = std::move(kinds);
      // After an aggregation the rows carry nothing but its columns.
      if (aggregating) ctx.dropped.clear();
      // The projection names every column that goes on, unless a `*` passed on what it could
      // not name.
      if (!star) ctx.open_names = false;
    } else if (const auto* u = clause.as<Clause::Unwind>()) {
      if (auto name = first_unbound(u->expr, ctx.bound, ctx.dropped, !ctx.open_names))
        return unbound(std::move(*name));
      PlanNode::Unwind node;
      if (cur) node.input = std::move(*cur);
      node.expr = u->expr;
      node.alias = u->alias;
      cur = std::move(node);
      if (auto d = declare(u->alias, ctx); !d) return std::unexpected(d.error());
    } else if (const auto* r = clause.as<Clause::Return>()) {
      if (!cur) return no_input("RETURN");
      // A `*` over an empty scope would answer with rows of no columns.
      const bool star = std::ranges::any_of(r->items, is_bare_star);
      if (ctx.scope.empty() && star) {
        return std::unexpected(PlanError::with_text(K::StarWithNothingInScope, "RETURN"));
      }
      auto items = expand_star(r->items, ctx);
      auto after = projected_names(items);
      auto kinds = projected_kinds(items, ctx);
      auto keys = r->order_by;
      const bool aggregating = aggregates(items);
      std::optional<Expr> no_where;
      if (auto c = check_projection(items, aggregating, r->distinct, no_where, keys, ctx.bound,
                                    ctx.dropped, after, !ctx.open_names);
          !c) {
        return std::unexpected(c.error());
      }
      cur = lower_projection(std::move(*cur), items, r->distinct, std::nullopt, keys, r->limit);
      ctx.reset_scope(after);
      ctx.kinds = std::move(kinds);
      // After an aggregation the rows carry nothing but its columns.
      if (aggregating) ctx.dropped.clear();
      if (!star) ctx.open_names = false;
    } else if (const auto* call = clause.as<Clause::CallProcedure>()) {
      if (auto checked = check_body_clause(clause, ctx); !checked) {
        return std::unexpected(checked.error());
      }
      for (const auto& [name, alias] : call->yield_) {
        const std::string& v = alias ? *alias : name;
        if (auto d = declare(v, ctx); !d) return std::unexpected(d.error());
        ctx.yielded.insert(v);
      }
      // Without YIELD the procedure binds its output columns under names of its own.
      if (call->yield_.empty()) ctx.open_names = true;
      append(lower_call_procedure(call->name, call->args, call->yield_));
    } else if (const auto* sub = clause.as<Clause::CallSubqueryInTransactions>()) {
      auto lowered = lower_subquery(*sub, ctx);
      if (!lowered) return std::unexpected(lowered.error());
      append(std::move(*lowered));
    } else if (const auto* di = clause.as<Clause::DropIndex>()) {
      append(PlanNode::NoOp{fmt::format("DROP INDEX {}", di->name)});
    }
  }
  if (!cur) return std::unexpected(PlanError::of(K::EmptyStatement));
  // Every later walk over the plan (copies, the rewrite, the operator builder) may recurse.
  if (plan_depth(*cur) > kMaxPlanDepth) {
    return std::unexpected(PlanError::with_count(K::PlanTooDeep, kMaxPlanDepth));
  }
  LogicalPlan plan;
  plan.is_write = contains_write(*cur);
  plan.roots.push_back(std::move(*cur));
  return plan;
}

std::expected<std::vector<LogicalPlan>, PlanError> lower(const std::vector<Statement>& statements) {
  std::vector<LogicalPlan> out;
  for (const auto& s : statements) {
    auto p = lower_statement(s);
    if (!p) return std::unexpected(p.error());
    out.push_back(std::move(*p));
  }
  return out;
}

}  // namespace kelvarin::cypher
