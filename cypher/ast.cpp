/*
 * Builds small expression trees, measures them, destroys them and renders them as text for
 * messages. Destruction and depth counting walk a tree through for_each_child with a work list on
 * the heap, so the call stack stays flat however deep the tree is. Rendering is recursive instead:
 * the public debug_string overloads mostly start an empty string and pass it down through the
 * private render functions, which append to it in field order. Since rendering uses stack for each
 * nesting level, it relies on the depth of the tree having been bounded beforehand.
 */
#include "cypher/ast.h"

#include <fmt/format.h>

#include <cmath>

#include "common/text.h"

namespace kelvarin::cypher {

// A growing std::vector moves its elements only when their move cannot throw, and otherwise copies
// those that can be copied. Without this guarantee, growth of a work list or argument list would
// deep-copy whole subtrees, and that copying is recursive.
static_assert(std::is_nothrow_move_constructible_v<Expr>);

// The body only empties deep trees; the variant member is destroyed after it returns, on either
// path. For (1 + 2) + 3 the left child has children, so the list starts with 1 + 2 and 3. The 3 is
// popped and dies as a leaf, then 1 + 2 is popped and hands over its two literals.
Expr::~Expr() {
  // Only a node with grandchildren can recurse; the common shallow case frees directly.
  bool deep = false;
  // for_each_child cannot stop early, so the flag is tested to skip looking into the remaining
  // children once one grandchild is found.
  for_each_child(*this, [&](Expr& c) {
    if (!deep) for_each_child(c, [&](Expr&) { deep = true; });
  });
  if (!deep) return;
  // Move every descendant into a flat work list; each one is destroyed once its own children
  // have been moved out, so no destructor ever sees more than one level below it.
  std::vector<Expr> work;
  // Moving from a child leaves its node in place, but with null boxes and empty vectors. When the
  // variant of this node is destroyed afterwards, it meets only such childless shells.
  for_each_child(*this, [&](Expr& c) { work.push_back(std::move(c)); });
  while (!work.empty()) {
    // The node has to leave the vector before its children are pushed: a push may reallocate the
    // storage, and a reference to the last element would then dangle.
    Expr e = std::move(work.back());
    work.pop_back();
    for_each_child(e, [&](Expr& c) { work.push_back(std::move(c)); });
  }
}

Expr lit_int(std::int64_t v) {
  // Built in place: g++ 12 under the sanitizers warns about the string arm of a moved literal
  // that holds an integer.
  Expr e;
  // A default-constructed Expr holds a Literal with LitNull, so this std::get finds its
  // alternative; emplace then replaces the null with the integer.
  std::get<Expr::Literal>(e.v).value.emplace<std::int64_t>(v);
  return e;
}
Expr lit_str(std::string v) { return Expr::Literal{cypher::Literal{std::move(v)}}; }
Expr ident(std::string name) { return Expr::Ident{std::move(name)}; }
Expr param(std::string name) { return Expr::Param{std::move(name)}; }
// Takes the base by value and moves it into a heap box of its own. A caller that passes a named
// expression without std::move pays for a deep copy of its subtree.
Expr property(Expr base, std::string key) {
  return Expr::Property{Box<Expr>(std::move(base)), std::move(key)};
}
// Grouping is decided by how calls are nested: binary(binary(a, Sub, b), Sub, c) means (a - b) -
// c. No depth limit is applied here, so code that chains many calls has to keep the tree within
// what recursive copying and rendering can take.
Expr binary(Expr lhs, BinOp op, Expr rhs) {
  return Expr::Binary{Box<Expr>(std::move(lhs)), op, Box<Expr>(std::move(rhs))};
}

// Each work item pairs a node with its level, the root being 1, and the largest level popped is
// the answer. For n.age + 1 the Binary is at 1, the Property and the literal at 2 and the Ident at
// 3, so the result is 3. The list holds plain pointers into the tree, which stay valid because
// nothing changes it during the walk.
std::size_t expr_depth(const Expr& e) {
  std::size_t best = 0;
  std::vector<std::pair<const Expr*, std::size_t>> work{{&e, 1}};
  while (!work.empty()) {
    // The pair is copied out, not bound by reference, because the pop and the pushes below
    // invalidate the slot it came from.
    auto [x, d] = work.back();
    work.pop_back();
    if (d > best) best = d;
    for_each_child(*x, [&](const Expr& c) { work.emplace_back(&c, d + 1); });
  }
  return best;
}

// ---- Rendering ----

namespace {

// The common:: qualifier matters: an unqualified debug_quote would find the one in this namespace,
// which calls quote, and the two would recurse without end.
void quote(std::string& out, std::string_view s) { out += common::debug_quote(s); }

void flag(std::string& out, bool b) { out += b ? "true" : "false"; }

// The callback appends the element to the output itself; this function adds only the brackets and
// separators. An empty vector gives [].
template <typename T, typename F>
void list(std::string& out, const std::vector<T>& xs, F&& item) {
  out += '[';
  for (std::size_t i = 0; i < xs.size(); ++i) {
    if (i) out += ", ";
    item(xs[i]);
  }
  out += ']';
}

template <typename T, typename F>
void opt(std::string& out, const std::optional<T>& x, F&& item) {
  if (!x) {
    out += "None";
    return;
  }
  out += "Some(";
  item(*x);
  out += ')';
}

// Declared ahead because the optional-value helpers below call it, while it calls some of them in
// turn.
void render_expr(std::string& out, const Expr& e);

// Counterpart of opt for children held in a Box, where a null box stands for the absent value.
void opt_box(std::string& out, const Box<Expr>& b) {
  if (!b) {
    out += "None";
    return;
  }
  out += "Some(";
  render_expr(out, *b);
  out += ')';
}

void render_strings(std::string& out, const std::vector<std::string>& xs) {
  list(out, xs, [&](const std::string& s) { quote(out, s); });
}

void render_opt_string(std::string& out, const std::optional<std::string>& s) {
  opt(out, s, [&](const std::string& v) { quote(out, v); });
}

void render_opt_expr(std::string& out, const std::optional<Expr>& e) {
  opt(out, e, [&](const Expr& v) { render_expr(out, v); });
}

// Keeps floats distinguishable from integers: 1.0 is formatted as 1 and gets .0 appended, while
// 2.5 and 1e+30 already carry a point or an exponent. NaN and the infinities must be handled
// first, since their text has neither mark and would also gain the suffix. The sign of a NaN is
// dropped.
void render_float(std::string& out, double d) {
  if (std::isnan(d)) {
    out += "NaN";
    return;
  }
  if (std::isinf(d)) {
    out += d < 0 ? "-inf" : "inf";
    return;
  }
  std::string s = fmt::format("{}", d);
  if (s.find_first_of(".e") == std::string::npos) s += ".0";
  out += s;
}

// The last arm takes whatever the earlier ones did not, which is the string alternative. A new
// alternative in Literal needs its own arm before it.
void render_literal(std::string& out, const Literal& l) {
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, LitNull>) {
          out += "Null";
        } else if constexpr (std::is_same_v<T, bool>) {
          out += "Bool(";
          flag(out, x);
          out += ')';
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
          out += fmt::format("Int({})", x);
        } else if constexpr (std::is_same_v<T, double>) {
          out += "Float(";
          render_float(out, x);
          out += ')';
        } else {
          out += "Str(";
          quote(out, x);
          out += ')';
        }
      },
      l);
}

// Indexed by the numeric value of BinOp, so the order must match the enum exactly: Eq has value 6
// and finds the seventh name. An operator added to or moved in the enum needs the same change
// here.
constexpr const char* kBinOpNames[] = {
    "Add", "Sub", "Mul", "Div", "Mod", "Pow", "Eq",         "Ne",       "Lt",      "Le",
    "Gt",  "Ge",  "And", "Or",  "Xor", "In",  "StartsWith", "EndsWith", "Contains"};

// Writes nodes from the outside in; 1 + 2 becomes Binary(Literal(Int(1)), Add, Literal(Int(2))).
// There is no final else, so an alternative without an arm would compile and render as nothing.
// The written tag of lists and maps is left out, as it is in equality.
void render_expr(std::string& out, const Expr& e) {
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, Expr::Literal>) {
          out += "Literal(";
          render_literal(out, x.value);
          out += ')';
        } else if constexpr (std::is_same_v<T, Expr::Param>) {
          out += "Param(";
          quote(out, x.name);
          out += ')';
        } else if constexpr (std::is_same_v<T, Expr::Ident>) {
          out += "Ident(";
          quote(out, x.name);
          out += ')';
        } else if constexpr (std::is_same_v<T, Expr::Property>) {
          out += "Property(";
          // Required children are dereferenced without a check, here and in the other arms, so the
          // tree must be complete: an expression that has been moved from may hold null boxes and
          // must not be rendered.
          render_expr(out, *x.base);
          out += ", ";
          quote(out, x.key);
          out += ')';
        } else if constexpr (std::is_same_v<T, Expr::FnCall>) {
          out += "FnCall { name: ";
          quote(out, x.name);
          out += ", args: ";
          list(out, x.args, [&](const Expr& a) { render_expr(out, a); });
          out += ", distinct: ";
          flag(out, x.distinct);
          out += " }";
        } else if constexpr (std::is_same_v<T, Expr::Unary>) {
          out += "Unary(";
          out += debug_string(x.op);
          out += ", ";
          render_expr(out, *x.operand);
          out += ')';
        } else if constexpr (std::is_same_v<T, Expr::Binary>) {
          out += "Binary(";
          render_expr(out, *x.lhs);
          out += ", ";
          out += debug_string(x.op);
          out += ", ";
          render_expr(out, *x.rhs);
          out += ')';
        } else if constexpr (std::is_same_v<T, Expr::IsNull>) {
          out += "IsNull(";
          render_expr(out, *x.operand);
          out += ", ";
          flag(out, x.negated);
          out += ')';
        } else if constexpr (std::is_same_v<T, Expr::LabelCheck>) {
          out += "LabelCheck(";
          render_expr(out, *x.operand);
          out += ", ";
          render_strings(out, x.labels);
          out += ')';
        } else if constexpr (std::is_same_v<T, Expr::List>) {
          out += "List(";
          list(out, x.items, [&](const Expr& a) { render_expr(out, a); });
          out += ')';
        } else if constexpr (std::is_same_v<T, Expr::Index>) {
          out += "Index(";
          render_expr(out, *x.base);
          out += ", ";
          render_expr(out, *x.index);
          out += ')';
        } else if constexpr (std::is_same_v<T, Expr::Slice>) {
          out += "Slice { expr: ";
          render_expr(out, *x.expr);
          out += ", from: ";
          // Either bound may be missing, so both go through opt_box, which tests for null before
          // dereferencing.
          opt_box(out, x.from);
          out += ", to: ";
          opt_box(out, x.to);
          out += " }";
        } else if constexpr (std::is_same_v<T, Expr::ListComprehension>) {
          out += "ListComprehension { var: ";
          quote(out, x.var);
          out += ", source: ";
          render_expr(out, *x.source);
          out += ", filter: ";
          opt_box(out, x.filter);
          out += ", map: ";
          opt_box(out, x.map);
          out += " }";
        } else if constexpr (std::is_same_v<T, Expr::Map>) {
          out += "Map(";
          // Entries appear in stored order, and a key that occurs twice is shown twice.
          list(out, x.entries, [&](const std::pair<std::string, Expr>& kv) {
            out += '(';
            quote(out, kv.first);
            out += ", ";
            render_expr(out, kv.second);
            out += ')';
          });
          out += ')';
        }
      },
      e.v);
}

void render_node(std::string& out, const NodePattern& n) {
  out += "NodePattern { var: ";
  render_opt_string(out, n.var);
  out += ", labels: ";
  render_strings(out, n.labels);
  out += ", label_disjunction: ";
  flag(out, n.label_disjunction);
  out += ", props: ";
  render_opt_expr(out, n.props);
  out += " }";
}

void render_opt_u32(std::string& out, const std::optional<std::uint32_t>& v) {
  opt(out, v, [&](std::uint32_t x) { out += fmt::format("{}", x); });
}

void render_rel(std::string& out, const RelPattern& r) {
  out += "RelPattern { var: ";
  render_opt_string(out, r.var);
  out += ", types: ";
  render_strings(out, r.types);
  out += ", direction: ";
  out += debug_string(r.direction);
  out += ", var_length: ";
  // Two layers of optional stay visible: a single hop gives None, a range open at both ends gives
  // Some((None, None)), and bounds 1 and 3 give Some((Some(1), Some(3))).
  opt(out, r.var_length, [&](const VarLength& vl) {
    out += '(';
    render_opt_u32(out, vl.first);
    out += ", ";
    render_opt_u32(out, vl.second);
    out += ')';
  });
  out += ", props: ";
  render_opt_expr(out, r.props);
  out += " }";
}

// PatternElement has just two alternatives, so when the node test fails the std::get below finds a
// RelPattern. Both branches share the closing parenthesis.
void render_element(std::string& out, const PatternElement& e) {
  if (const auto* n = std::get_if<NodePattern>(&e)) {
    out += "Node(";
    render_node(out, *n);
  } else {
    out += "Rel(";
    render_rel(out, std::get<RelPattern>(e));
  }
  out += ')';
}

void render_path(std::string& out, const PathPattern& p) {
  out += "PathPattern { name: ";
  render_opt_string(out, p.name);
  out += ", elements: ";
  list(out, p.elements, [&](const PatternElement& e) { render_element(out, e); });
  out += " }";
}

void render_paths(std::string& out, const std::vector<PathPattern>& ps) {
  list(out, ps, [&](const PathPattern& p) { render_path(out, p); });
}

void render_item(std::string& out, const ProjectionItem& p) {
  out += "ProjectionItem { expr: ";
  render_expr(out, p.expr);
  out += ", alias: ";
  render_opt_string(out, p.alias);
  out += " }";
}

void render_items(std::string& out, const std::vector<ProjectionItem>& items) {
  list(out, items, [&](const ProjectionItem& p) { render_item(out, p); });
}

// The flag in each pair is the descending marker, so an ascending key ends in false.
void render_sort(std::string& out, const std::vector<SortKey>& keys) {
  list(out, keys, [&](const SortKey& k) {
    out += '(';
    render_expr(out, k.first);
    out += ", ";
    flag(out, k.second);
    out += ')';
  });
}

void render_exprs(std::string& out, const std::vector<Expr>& xs) {
  list(out, xs, [&](const Expr& a) { render_expr(out, a); });
}

// Each arm leaves its brace open and the shared line after the chain closes it, so a new arm must
// not write the closing brace itself. The final else stands for AddDynamicLabels.
void render_set_item(std::string& out, const SetItem& s) {
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, SetItem::AssignProps>) {
          out += "AssignProps { target: ";
          quote(out, x.target);
          out += ", value: ";
          render_expr(out, x.value);
        } else if constexpr (std::is_same_v<T, SetItem::AssignProp>) {
          out += "AssignProp { target: ";
          render_expr(out, x.target);
          out += ", value: ";
          render_expr(out, x.value);
        } else if constexpr (std::is_same_v<T, SetItem::AddLabels>) {
          out += "AddLabels { target: ";
          quote(out, x.target);
          out += ", labels: ";
          render_strings(out, x.labels);
        } else {
          out += "AddDynamicLabels { target: ";
          quote(out, x.target);
          out += ", param_expr: ";
          render_expr(out, x.param_expr);
        }
        out += " }";
      },
      s.v);
}

// Unlike in render_set_item, each arm closes its own bracket, because some forms use parentheses
// and others braces. The final else stands for DropIndex, so a new clause type needs an arm ahead
// of it; one that also has a name field would otherwise compile and be printed as DropIndex.
void render_clause(std::string& out, const Clause& c) {
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, Clause::Match>) {
          out += "Match { optional: ";
          flag(out, x.optional);
          out += ", patterns: ";
          render_paths(out, x.patterns);
          out += ", where_: ";
          render_opt_expr(out, x.where_);
          out += " }";
        } else if constexpr (std::is_same_v<T, Clause::Merge>) {
          out += "Merge { pattern: ";
          render_path(out, x.pattern);
          out += " }";
        } else if constexpr (std::is_same_v<T, Clause::Create>) {
          out += "Create { patterns: ";
          render_paths(out, x.patterns);
          out += " }";
        } else if constexpr (std::is_same_v<T, Clause::Set>) {
          out += "Set(";
          list(out, x.items, [&](const SetItem& s) { render_set_item(out, s); });
          out += ')';
        } else if constexpr (std::is_same_v<T, Clause::Delete>) {
          out += "Delete { detach: ";
          flag(out, x.detach);
          out += ", exprs: ";
          render_exprs(out, x.exprs);
          out += " }";
        } else if constexpr (std::is_same_v<T, Clause::With>) {
          out += "With { items: ";
          render_items(out, x.items);
          out += ", distinct: ";
          flag(out, x.distinct);
          out += ", where_: ";
          render_opt_expr(out, x.where_);
          out += ", order_by: ";
          render_sort(out, x.order_by);
          out += ", limit: ";
          render_opt_expr(out, x.limit);
          out += " }";
        } else if constexpr (std::is_same_v<T, Clause::Unwind>) {
          out += "Unwind { expr: ";
          render_expr(out, x.expr);
          out += ", alias: ";
          quote(out, x.alias);
          out += " }";
        } else if constexpr (std::is_same_v<T, Clause::Return>) {
          out += "Return { items: ";
          render_items(out, x.items);
          out += ", distinct: ";
          flag(out, x.distinct);
          out += ", order_by: ";
          render_sort(out, x.order_by);
          out += ", limit: ";
          render_opt_expr(out, x.limit);
          out += " }";
        } else if constexpr (std::is_same_v<T, Clause::CallProcedure>) {
          out += "CallProcedure { name: ";
          quote(out, x.name);
          out += ", args: ";
          render_exprs(out, x.args);
          out += ", yield_: ";
          // A yielded field without an alias shows None in second place; a call without YIELD has
          // an empty list and shows [].
          list(out, x.yield_, [&](const YieldItem& y) {
            out += '(';
            quote(out, y.first);
            out += ", ";
            render_opt_string(out, y.second);
            out += ')';
          });
          out += " }";
        } else if constexpr (std::is_same_v<T, Clause::CallSubqueryInTransactions>) {
          out += "CallSubqueryInTransactions { scope_vars: ";
          render_strings(out, x.scope_vars);
          out += ", body: ";
          // The body is itself a list of clauses, so this recurses, and nested subqueries add to
          // the stack depth on top of their expressions.
          list(out, x.body, [&](const Clause& b) { render_clause(out, b); });
          out += ", batch_size: ";
          render_expr(out, x.batch_size);
          out += " }";
        } else {
          out += "DropIndex { name: ";
          quote(out, x.name);
          out += " }";
        }
      },
      c.v);
}

}  // namespace

std::string debug_quote(std::string_view s) {
  std::string out;
  quote(out, s);
  return out;
}

// Gives the bare value, such as Int(42); the same value passed as an Expr is wrapped as
// Literal(Int(42)).
std::string debug_string(const Literal& l) {
  std::string out;
  render_literal(out, l);
  return out;
}
std::string debug_string(UnaryOp op) { return op == UnaryOp::Neg ? "Neg" : "Not"; }
// The cast is not range-checked, so op must be one of the declared enumerators; any other value
// would read past the table.
std::string debug_string(BinOp op) { return kBinOpNames[static_cast<std::size_t>(op)]; }
std::string debug_string(Direction d) {
  switch (d) {
    case Direction::Out:
      return "Out";
    case Direction::In:
      return "In";
    case Direction::Undirected:
      return "Undirected";
  }
  // Reached only for a value outside the three enumerators; it keeps the function from running off
  // its end without a return value.
  return "Undirected";
}
std::string debug_string(const Expr& e) {
  std::string out;
  render_expr(out, e);
  return out;
}
std::string debug_string(const NodePattern& n) {
  std::string out;
  render_node(out, n);
  return out;
}
std::string debug_string(const RelPattern& r) {
  std::string out;
  render_rel(out, r);
  return out;
}
// Adds the Node(...) or Rel(...) wrapper that the overloads for NodePattern and RelPattern leave
// off.
std::string debug_string(const PatternElement& e) {
  std::string out;
  render_element(out, e);
  return out;
}
std::string debug_string(const PathPattern& p) {
  std::string out;
  render_path(out, p);
  return out;
}
std::string debug_string(const ProjectionItem& p) {
  std::string out;
  render_item(out, p);
  return out;
}
std::string debug_string(const SetItem& s) {
  std::string out;
  render_set_item(out, s);
  return out;
}
std::string debug_string(const Clause& c) {
  std::string out;
  render_clause(out, c);
  return out;
}

}  // namespace kelvarin::cypher
