#include "cypher/lower_match.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

namespace kelvarin::cypher {

namespace {

constexpr std::string_view kAnonPrefix = "__anon";

struct RangeIndex {
  std::uint16_t id;
  const char* label;
  const char* property;
};

constexpr RangeIndex kRangeIndexes[] = {
    {1, "Entity", "group_id"},      {2, "Entity", "name"},        {3, "Entity", "created_at"},
    {4, "Episodic", "group_id"},    {5, "Episodic", "name"},      {6, "Episodic", "created_at"},
    {13, "Episodic", "valid_at"},   {7, "Community", "group_id"}, {8, "Community", "name"},
    {9, "Community", "created_at"}, {10, "Saga", "group_id"},     {11, "Saga", "name"},
    {12, "Saga", "created_at"},
};

Expr eq(Expr a, Expr b) { return binary(std::move(a), BinOp::Eq, std::move(b)); }

void append(std::vector<Expr>& to, std::vector<Expr> from) {
  for (auto& e : from) to.push_back(std::move(e));
}

void append(std::vector<Expr>& to, std::optional<Expr> e) {
  if (e) to.push_back(std::move(*e));
}

const Expr::Map* as_map(const std::optional<Expr>& props) {
  return props ? props->as<Expr::Map>() : nullptr;
}

// The inline properties of a hop range hold for every relationship it walks: with `list` the
// row name of the walked relationships, `size([x IN list WHERE x.k = v AND ...]) = size(list)`.
// A walk of no relationships meets them.
std::optional<Expr> each_rel_conjunct(const std::string& list, const std::optional<Expr>& props,
                                      LowerCtx& ctx) {
  const auto* m = as_map(props);
  if (!m || m->entries.empty()) return std::nullopt;
  const std::string x = ctx.fresh();
  std::vector<Expr> each;
  for (const auto& [k, v] : m->entries) each.push_back(eq(property(ident(x), k), v));
  Expr::ListComprehension kept;
  kept.var = x;
  kept.source = ident(list);
  kept.filter = std::move(*rebuild_and(std::move(each)));
  auto size_of = [](Expr e) {
    Expr::FnCall call;
    call.name = "size";
    call.args.push_back(std::move(e));
    return Expr(std::move(call));
  };
  return eq(size_of(std::move(kept)), size_of(ident(list)));
}

// The name a pattern element binds in the row. A name already bound is not rebound: the element
// binds a fresh name and a condition requires the two to be equal.
std::string bind_or_compare(const std::string& name, LowerCtx& ctx, std::vector<Expr>& conj) {
  if (!ctx.is_bound(name)) return name;
  std::string slot = ctx.fresh();
  conj.push_back(eq(ident(slot), ident(name)));
  return slot;
}

// Whether `e` reads one of `names`.
bool reads_any(const Expr& e, const std::set<std::string>& names) {
  if (const auto* id = e.as<Expr::Ident>(); id != nullptr && names.contains(id->name)) return true;
  bool found = false;
  for_each_child(e, [&](const Expr& c) { found = found || reads_any(c, names); });
  return found;
}

// Edge-uuid shortcut: (s)-[{uuid: ...}]->(d) seeks the edge by uuid. Undirected relationships
// (which match the edge in both orientations), hop ranges and named paths take the general path,
// and so does a uuid that reads a name no row holds yet (`unbound`).
bool is_edge_seek_shape(const PathPattern& p, const std::set<std::string>& unbound) {
  if (p.elements.size() != 3 || p.name) return false;
  if (!std::holds_alternative<NodePattern>(p.elements[0]) ||
      !std::holds_alternative<NodePattern>(p.elements[2])) {
    return false;
  }
  const auto* r = std::get_if<RelPattern>(&p.elements[1]);
  if (!r || r->var_length || r->direction == Direction::Undirected) return false;
  const auto* m = as_map(r->props);
  if (!m) return false;
  const auto uuid = std::find_if(m->entries.begin(), m->entries.end(),
                                 [](const auto& kv) { return kv.first == "uuid"; });
  return uuid != m->entries.end() && !reads_any(uuid->second, unbound);
}

// `name_edge`: the edge is named even without properties besides the uuid, for the later
// relationships of the same MATCH to differ from; its row name is added to `rels`.
PlanNode lower_edge_seek(const PathPattern& p, std::vector<Expr>& conj, LowerCtx& ctx,
                         bool name_edge, std::vector<std::string>& rels) {
  const auto& src = std::get<NodePattern>(p.elements[0]);
  const auto& rel = std::get<RelPattern>(p.elements[1]);
  const auto& dst = std::get<NodePattern>(p.elements[2]);
  const auto& entries = as_map(rel.props)->entries;

  // Names for the elements, in pattern order. Unnamed end nodes with labels or properties and an
  // unnamed relationship with properties besides the uuid get fresh names, so that their
  // conditions can be checked.
  auto node_name = [&](const NodePattern& n) -> std::optional<std::string> {
    if (n.var) return n.var;
    if (!n.labels.empty() || (as_map(n.props) && !as_map(n.props)->entries.empty())) {
      return ctx.fresh();
    }
    return std::nullopt;
  };
  std::optional<std::string> s = node_name(src);

  std::size_t uuid_at = 0;
  while (entries[uuid_at].first != "uuid") ++uuid_at;
  Expr uuid = entries[uuid_at].second;
  std::optional<std::string> r = rel.var;
  if (!r && (entries.size() > 1 || name_edge)) r = ctx.fresh();
  std::optional<std::string> d = node_name(dst);

  std::optional<std::string> edge_slot;
  if (r) {
    edge_slot = bind_or_compare(*r, ctx, conj);
    ctx.bind(*r);
    for (std::size_t i = 0; i < entries.size(); ++i) {
      if (i != uuid_at)
        conj.push_back(eq(property(ident(*r), entries[i].first), entries[i].second));
    }
  }
  auto end = [&](const std::optional<std::string>& name,
                 const NodePattern& n) -> std::optional<std::string> {
    if (!name) return std::nullopt;
    std::string slot = bind_or_compare(*name, ctx, conj);
    ctx.bind(*name);
    append(conj, label_check_conjunct(*name, n));
    append(conj, props_to_conjuncts(*name, n.props));
    return slot;
  };
  std::optional<std::string> s_slot = end(s, src);
  std::optional<std::string> d_slot = end(d, dst);

  if (edge_slot) rels.push_back(*edge_slot);
  PlanNode::EdgeUuidSeek seek;
  seek.edge_var = edge_slot;
  seek.etypes = rel.types;
  seek.uuid = std::move(uuid);
  // The arrow decides which end is the edge's source.
  if (rel.direction == Direction::In) {
    seek.src_var = d_slot;
    seek.dst_var = s_slot;
  } else {
    seek.src_var = s_slot;
    seek.dst_var = d_slot;
  }
  return seek;
}

// The access node of an unbound leading node `v`, consuming the conjunct it uses. A seek's value
// is evaluated before the row holds `v` or the names later parts of the MATCH bind (`unbound`):
// a conjunct whose value reads one of them (n.name = m.name) stays in the filter.
PlanNode access_node(const std::string& v, const NodePattern& n, std::vector<Expr>& conj,
                     const std::set<std::string>& unbound) {
  auto equality_parts = [&](const Expr& c, const std::string& var) {
    auto parts = cypher::equality_parts(c, var);
    if (parts && reads_any(parts->second, unbound)) parts.reset();
    return parts;
  };
  for (std::size_t i = 0; i < conj.size(); ++i) {
    auto parts = equality_parts(conj[i], v);
    if (parts && parts->first == "uuid") {
      conj.erase(conj.begin() + static_cast<std::ptrdiff_t>(i));
      return PlanNode::UuidSeek{v, n.labels, std::move(parts->second)};
    }
  }
  if (!n.label_disjunction && n.labels.size() == 1) {
    const std::string& label = n.labels[0];
    for (std::size_t i = 0; i < conj.size(); ++i) {
      auto parts = equality_parts(conj[i], v);
      if (!parts) continue;
      if (auto id = node_index_id(parts->first, label)) {
        conj.erase(conj.begin() + static_cast<std::ptrdiff_t>(i));
        return PlanNode::RangeIndexScan{v, label, *id, std::move(parts->second)};
      }
    }
  }
  if (!n.labels.empty()) return PlanNode::LabelScan{v, n.labels};
  return PlanNode::AllNodesScan{v};
}

}  // namespace

std::expected<std::map<std::string, VarKind>, PlanError> pattern_kinds(
    std::span<const PathPattern> patterns, const LowerCtx& ctx) {
  using K = PlanError::Kind;
  std::map<std::string, VarKind> kinds = ctx.kinds;
  std::set<std::string> here;  // names these patterns bind
  std::set<std::string> rels;
  auto use = [&](const std::string& v, VarKind want) -> std::optional<PlanError> {
    const bool rel = want == VarKind::Relationship || want == VarKind::RelationshipList;
    if (auto it = kinds.find(v); it != kinds.end() && it->second != want) {
      return PlanError{
          K::ConflictingVariable,
          (static_cast<std::uint64_t>(it->second) << 8) | static_cast<std::uint64_t>(want), v};
    }
    if (rel && !rels.insert(v).second) return PlanError::with_text(K::RelationshipRepeated, v);
    kinds[v] = want;
    here.insert(v);
    return std::nullopt;
  };
  for (const auto& p : patterns) {
    for (const auto& el : p.elements) {
      std::optional<PlanError> err;
      if (const auto* n = std::get_if<NodePattern>(&el); n && n->var) {
        err = use(*n->var, VarKind::Node);
      } else if (const auto* r = std::get_if<RelPattern>(&el); r && r->var) {
        err = use(*r->var, r->var_length ? VarKind::RelationshipList : VarKind::Relationship);
      }
      if (err) return std::unexpected(std::move(*err));
    }
    if (p.name) {
      if (ctx.is_bound(*p.name) || here.contains(*p.name)) {
        return std::unexpected(PlanError::with_text(K::AlreadyDeclared, *p.name));
      }
      kinds[*p.name] = VarKind::Path;
      here.insert(*p.name);
    }
  }
  return kinds;
}

std::string LowerCtx::fresh() { return fmt::format("{}{}", kAnonPrefix, anon_counter++); }

void LowerCtx::bind(const std::string& name) {
  if (!bound.insert(name).second) return;
  if (!is_hidden(name)) scope.push_back(name);
}

bool LowerCtx::is_hidden(std::string_view name) const {
  if (!name.starts_with(kAnonPrefix)) return false;
  const std::string_view digits = name.substr(kAnonPrefix.size());
  // `fresh` writes its numbers without leading zeros.
  if (digits.empty() || (digits.size() > 1 && digits[0] == '0')) return false;
  std::uint64_t n = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (ec != std::errc() || end != digits.data() + digits.size()) return false;
  return n >= first_hidden && n < anon_counter;
}

void LowerCtx::reset_scope(const std::vector<std::string>& names) {
  for (const auto& b : bound) {
    // A hidden name is never written by the user, so no clause can read it.
    if (!is_hidden(b) && std::find(names.begin(), names.end(), b) == names.end()) {
      dropped.insert(b);
    }
  }
  bound.clear();
  scope.clear();
  for (const auto& n : names) bind(n);
  std::erase_if(kinds, [&](const auto& kv) { return !bound.contains(kv.first); });
  std::erase_if(yielded, [&](const std::string& y) { return !bound.contains(y); });
}

std::vector<Expr> split_and(const Expr& e) {
  std::vector<Expr> out;
  std::vector<const Expr*> work{&e};
  while (!work.empty()) {
    const Expr* x = work.back();
    work.pop_back();
    const auto* b = x->as<Expr::Binary>();
    if (b && b->op == BinOp::And) {
      work.push_back(b->rhs.get());  // left first: pushed last
      work.push_back(b->lhs.get());
    } else {
      out.push_back(*x);
    }
  }
  return out;
}

std::optional<Expr> rebuild_and(std::vector<Expr> conjuncts) {
  if (conjuncts.empty()) return std::nullopt;
  Expr acc = std::move(conjuncts[0]);
  for (std::size_t i = 1; i < conjuncts.size(); ++i) {
    acc = binary(std::move(acc), BinOp::And, std::move(conjuncts[i]));
  }
  return acc;
}

std::optional<std::pair<std::string, Expr>> equality_parts(const Expr& conjunct,
                                                           const std::string& var) {
  const auto* b = conjunct.as<Expr::Binary>();
  if (!b || b->op != BinOp::Eq) return std::nullopt;
  const auto* p = b->lhs->as<Expr::Property>();
  if (!p) return std::nullopt;
  const auto* id = p->base->as<Expr::Ident>();
  if (!id || id->name != var) return std::nullopt;
  return std::pair<std::string, Expr>{p->key, *b->rhs};
}

std::vector<Expr> props_to_conjuncts(const std::string& var, const std::optional<Expr>& props) {
  std::vector<Expr> out;
  if (const auto* m = as_map(props)) {
    for (const auto& [k, v] : m->entries) out.push_back(eq(property(ident(var), k), v));
  }
  return out;
}

std::optional<Expr> label_check_conjunct(const std::string& var, const NodePattern& node) {
  if (node.labels.empty()) return std::nullopt;
  if (!node.label_disjunction) return Expr::LabelCheck{ident(var), node.labels};
  std::optional<Expr> acc;
  for (const auto& l : node.labels) {
    Expr check = Expr::LabelCheck{ident(var), {l}};
    acc = acc ? binary(std::move(*acc), BinOp::Or, std::move(check)) : std::move(check);
  }
  return acc;
}

std::optional<std::uint16_t> node_index_id(const std::string& property, const std::string& label) {
  for (const auto& ix : kRangeIndexes) {
    if (label == ix.label && property == ix.property) return ix.id;
  }
  return std::nullopt;
}

PlanNode chain_on(std::optional<PlanNode> current, PlanNode next) {
  if (!current) return next;
  return PlanNode::Chain{std::move(*current), std::move(next)};
}

std::expected<PlanNode, PlanError> lower_match(const std::vector<PathPattern>& patterns,
                                               const std::optional<Expr>& where, LowerCtx& ctx) {
  using K = PlanError::Kind;
  if (patterns.empty()) return std::unexpected(PlanError::of(K::EmptyPattern));
  // Refused before anything is built, as the work grows with the square of these counts: each
  // pattern and each hop of one pattern adds a plan level, so past the plan's depth limit the
  // statement is refused at its end anyway; and every relationship carries the names of those
  // before it.
  std::uint64_t rels = 0;
  for (const auto& p : patterns) {
    const auto hops = static_cast<std::uint64_t>(
        std::count_if(p.elements.begin(), p.elements.end(),
                      [](const auto& el) { return std::holds_alternative<RelPattern>(el); }));
    if (hops > kMaxPlanDepth) {
      return std::unexpected(PlanError::with_count(K::PlanTooDeep, kMaxPlanDepth));
    }
    rels += hops;
  }
  if (patterns.size() > kMaxPlanDepth) {
    return std::unexpected(PlanError::with_count(K::PlanTooDeep, kMaxPlanDepth));
  }
  // At most kMaxPlanDepth² relationships: the product cannot overflow.
  const std::uint64_t pairs = rels * (rels - (rels > 0)) / 2;
  if (pairs > kMaxDistinctRelationshipPairs - ctx.distinct_pairs) {
    return std::unexpected(
        PlanError::with_count(K::TooManyRelationships, kMaxDistinctRelationshipPairs));
  }
  ctx.distinct_pairs += pairs;
  auto kinds = pattern_kinds(patterns, ctx);
  if (!kinds) return std::unexpected(std::move(kinds.error()));
  ctx.kinds = std::move(*kinds);
  std::vector<Expr> conj;
  if (where) conj = split_and(*where);
  std::optional<PlanNode> running;
  // The relationships of one MATCH bind pairwise distinct edges: each hop is told the row names
  // of the relationships before it, so every relationship but the last gets a name.
  std::size_t rels_left = rels;
  std::vector<std::string> earlier_rels;
  std::set<std::string> unbound;  // names of these patterns no row holds yet
  for (const auto& p : patterns) {
    if (p.name && !ctx.is_bound(*p.name)) unbound.insert(*p.name);
    for (const auto& el : p.elements) {
      const auto& var = std::visit(
          [](const auto& x) -> const auto& { return x.var; }, el);
      if (var && !ctx.is_bound(*var)) unbound.insert(*var);
    }
  }

  for (const auto& p : patterns) {
    std::erase_if(unbound, [&](const std::string& name) { return ctx.is_bound(name); });
    // An edge seek has no earlier relationship to differ from: after one, the general path.
    if (is_edge_seek_shape(p, unbound) && earlier_rels.empty()) {
      --rels_left;
      running =
          chain_on(std::move(running), lower_edge_seek(p, conj, ctx, rels_left > 0, earlier_rels));
      continue;
    }
    if (p.elements.empty()) return std::unexpected(PlanError::of(K::EmptyPattern));
    const auto* lead = std::get_if<NodePattern>(&p.elements[0]);
    if (!lead) return std::unexpected(PlanError::of(K::PatternMustStartWithNode));

    std::string v = lead->var ? *lead->var : ctx.fresh();
    std::optional<PlanNode> pplan;
    if (ctx.is_bound(v)) {
      // A bound node alone restates nothing, unless it names a path.
      if (p.elements.size() == 1 && !p.name) {
        return std::unexpected(PlanError::with_text(K::RestatedBoundVariable, v));
      }
      append(conj, label_check_conjunct(v, *lead));
      append(conj, props_to_conjuncts(v, lead->props));
    } else {
      std::vector<Expr> merged = props_to_conjuncts(v, lead->props);
      append(merged, std::move(conj));
      conj = std::move(merged);
      pplan = access_node(v, *lead, conj, unbound);
      ctx.bind(v);
    }

    std::string prev = v;
    for (std::size_t i = 1; i < p.elements.size(); i += 2) {
      const auto* rel = std::get_if<RelPattern>(&p.elements[i]);
      const auto* node =
          i + 1 < p.elements.size() ? std::get_if<NodePattern>(&p.elements[i + 1]) : nullptr;
      if (!rel || !node) return std::unexpected(PlanError::of(K::PatternNotAlternating));
      std::string w = node->var ? *node->var : ctx.fresh();
      // An unnamed relationship (or hop range) with inline properties gets a name so that its
      // properties are checked.
      // A relationship that later ones must differ from gets a name too.
      std::optional<std::string> r = rel->var;
      --rels_left;
      if (!r && ((as_map(rel->props) && !as_map(rel->props)->entries.empty()) || rels_left > 0)) {
        r = ctx.fresh();
      }
      std::optional<std::string> edge_slot;
      if (r) edge_slot = bind_or_compare(*r, ctx, conj);
      std::string to_slot = bind_or_compare(w, ctx, conj);

      PlanNode::Expand ex;
      ex.from_var = prev;
      ex.to_var = to_slot;
      ex.edge_var = edge_slot;
      ex.etypes = rel->types;
      ex.direction = rel->direction;
      ex.var_length = rel->var_length;
      ex.path_var = p.name;
      ex.extends_path = p.name.has_value() && i > 1;
      ex.distinct_from = earlier_rels;
      if (edge_slot) earlier_rels.push_back(*edge_slot);
      pplan = chain_on(std::move(pplan), std::move(ex));

      if (r) {
        ctx.bind(*r);
        if (rel->var_length) {
          append(conj, each_rel_conjunct(*r, rel->props, ctx));
        } else {
          append(conj, props_to_conjuncts(*r, rel->props));
        }
      }
      ctx.bind(w);
      append(conj, label_check_conjunct(w, *node));
      append(conj, props_to_conjuncts(w, node->props));
      prev = w;
    }
    if (p.name && p.elements.size() == 1) {
      // A path of one node: a walk of no hops from it binds the path.
      PlanNode::Expand ex;
      ex.from_var = v;
      ex.to_var = ctx.fresh();
      ex.direction = Direction::Out;
      ex.var_length = VarLength{0, 0};
      ex.path_var = p.name;
      ctx.bind(ex.to_var);
      pplan = chain_on(std::move(pplan), std::move(ex));
    }
    if (p.name) ctx.bind(*p.name);
    running = chain_on(std::move(running), std::move(*pplan));
  }

  auto pred = rebuild_and(std::move(conj));
  if (!pred) return std::move(*running);
  return PlanNode::Filter{std::move(*running), std::move(*pred)};
}

}  // namespace kelvarin::cypher
