// Compact renderings of syntax trees for parser test tables: expressions as nested operator
// calls («Or(a, And(b, c))»), clauses and patterns in a Cypher-like form. Recursive: only for the
// small trees of tests.
#pragma once

#include <fmt/format.h>

#include <string>
#include <vector>

#include "cypher/ast.h"
#include "cypher/parser.h"

namespace kelvarin::cypher::testutil {

// Declared ahead of its body because opt calls it while sexpr itself calls opt for optional parts,
// so neither can be defined before the other without this line.
inline std::string sexpr(const Expr& e);

// Puts sep between elements only, so an empty vector gives an empty string and callers add their
// own brackets or keywords. The result of f is appended to a string, so f may return anything
// std::string can append.
template <typename T, typename F>
std::string join(const std::vector<T>& xs, F&& f, std::string_view sep = ", ") {
  std::string out;
  for (size_t i = 0; i < xs.size(); ++i) {
    if (i > 0) out += sep;
    out += f(xs[i]);
  }
  return out;
}

// A missing sub-expression becomes "_" instead of vanishing, which keeps argument positions fixed:
// a slice of xs with only an upper bound of 2 renders as Slice(xs, _, 2).
inline std::string opt(const Box<Expr>& b) { return b ? sexpr(*b) : "_"; }

// The operator's numeric value is the index into the table, so the names must stay in the order of
// BinOp's enumerators, with one name for each. Reordering or extending the enum means changing
// this table with it.
inline std::string_view binop_name(BinOp op) {
  static constexpr std::string_view kNames[] = {
      "Add", "Sub", "Mul", "Div", "Mod", "Pow", "Eq",         "Ne",       "Lt",      "Le",
      "Gt",  "Ge",  "And", "Or",  "Xor", "In",  "StartsWith", "EndsWith", "Contains"};
  return kNames[static_cast<size_t>(op)];
}

// Tests the node against one alternative after another and recurses into its children. Every
// operator is written as a call with its operands in parentheses, so the text shows how the parser
// grouped them and precedence can be checked by comparing strings.
inline std::string sexpr(const Expr& e) {
  auto rec = [](const Expr& x) { return sexpr(x); };
  if (auto* l = e.as<Expr::Literal>()) {
    return std::visit(
        [](const auto& v) -> std::string {
          using T = std::decay_t<decltype(v)>;
          // T has const and reference stripped by decay_t; the visitor takes its argument by const
          // reference, and without the stripping none of these comparisons would match.
          if constexpr (std::is_same_v<T, LitNull>) {
            return "null";
          } else if constexpr (std::is_same_v<T, bool>) {
            return v ? "true" : "false";
          } else if constexpr (std::is_same_v<T, std::string>) {
            // The content is quoted as it stands, with no escaping, so a quote inside the string
            // appears bare in the expected text.
            return "'" + v + "'";
          } else if constexpr (std::is_same_v<T, double>) {
            // The suffix keeps a float apart from an integer of the same value; 2.5 renders as
            // 2.5f.
            return fmt::format("{}f", v);
          } else {
            return fmt::format("{}", v);
          }
        },
        l->value);
  }
  if (auto* p = e.as<Expr::Param>()) return "$" + p->name;
  if (auto* i = e.as<Expr::Ident>()) return i->name;
  if (auto* p = e.as<Expr::Property>()) return fmt::format("Prop({}, {})", sexpr(*p->base), p->key);
  if (auto* f = e.as<Expr::FnCall>()) {
    // DISTINCT sits inside the parentheses before the first argument, as in count(DISTINCT n).
    return fmt::format("{}({}{})", f->name, f->distinct ? "DISTINCT " : "", join(f->args, rec));
  }
  if (auto* u = e.as<Expr::Unary>()) {
    return fmt::format("{}({})", u->op == UnaryOp::Neg ? "Neg" : "Not", sexpr(*u->operand));
  }
  if (auto* b = e.as<Expr::Binary>()) {
    return fmt::format("{}({}, {})", binop_name(b->op), sexpr(*b->lhs), sexpr(*b->rhs));
  }
  if (auto* n = e.as<Expr::IsNull>()) {
    return fmt::format("{}({})", n->negated ? "IsNotNull" : "IsNull", sexpr(*n->operand));
  }
  if (auto* l = e.as<Expr::LabelCheck>()) {
    return fmt::format("Labels({}, {})", sexpr(*l->operand),
                       join(l->labels, [](const std::string& s) { return s; }));
  }
  if (auto* l = e.as<Expr::List>()) return "[" + join(l->items, rec) + "]";
  if (auto* i = e.as<Expr::Index>()) {
    return fmt::format("Index({}, {})", sexpr(*i->base), sexpr(*i->index));
  }
  if (auto* s = e.as<Expr::Slice>()) {
    return fmt::format("Slice({}, {}, {})", sexpr(*s->expr), opt(s->from), opt(s->to));
  }
  if (auto* c = e.as<Expr::ListComprehension>()) {
    // Filter and map keep their own places, so a comprehension over xs with only a map x renders
    // as Comp(x, xs, _, x).
    return fmt::format("Comp({}, {}, {}, {})", c->var, sexpr(*c->source), opt(c->filter),
                       opt(c->map));
  }
  if (auto* m = e.as<Expr::Map>()) {
    return "{" +
           join(m->entries,
                [](const auto& kv) { return fmt::format("{}: {}", kv.first, sexpr(kv.second)); }) +
           "}";
  }
  // Reached by an expression kind with no branch above. A new kind shows up as "?" in test output
  // until it gets one.
  return "?";
}

// The leading space belongs to the properties, so a pattern without them gets no trailing blank. A
// node with neither variable nor labels therefore renders as "( {k: 1})".
inline std::string render_props(const std::optional<Expr>& props) {
  return props ? " " + sexpr(*props) : "";
}

// Labels are joined with "|" after a single colon, so a node n with labels A and B gives (n:A|B).
inline std::string render_node(const NodePattern& n) {
  std::string out = "(" + n.var.value_or("");
  if (!n.labels.empty()) {
    out += ":" + join(
                     n.labels, [](const std::string& s) { return s; }, "|");
  }
  return out + render_props(n.props) + ")";
}

// Builds the bracket content first, in the order variable, types, length, properties, and then
// wraps it in the arrow for the direction. An empty relationship still keeps its brackets: -[]->.
inline std::string render_rel(const RelPattern& r) {
  std::string inner = r.var.value_or("");
  if (!r.types.empty())
    inner += ":" + join(
                       r.types, [](const std::string& s) { return s; }, "|");
  if (r.var_length) {
    // An open bound prints as "_", so a relationship of type R with a minimum of 1 and no maximum
    // gives [:R*1.._].
    auto b = [](const std::optional<uint32_t>& v) { return v ? fmt::format("{}", *v) : "_"; };
    inner += fmt::format("*{}..{}", b(r.var_length->first), b(r.var_length->second));
  }
  inner += render_props(r.props);
  switch (r.direction) {
    case Direction::Out:
      return "-[" + inner + "]->";
    case Direction::In:
      return "<-[" + inner + "]-";
    // Any direction other than Out and In is drawn without an arrowhead.
    default:
      return "-[" + inner + "]-";
  }
}

inline std::string render_path(const PathPattern& p) {
  std::string out = p.name ? *p.name + " = " : "";
  for (const auto& el : p.elements) {
    if (auto* n = std::get_if<NodePattern>(&el)) {
      out += render_node(*n);
    } else {
      // An element that is no node must be a relationship; std::get throws if it is neither.
      out += render_rel(std::get<RelPattern>(el));
    }
  }
  return out;
}

inline std::string render_items(const std::vector<ProjectionItem>& items) {
  return join(items, [](const ProjectionItem& i) {
    return sexpr(i.expr) + (i.alias ? " AS " + *i.alias : "");
  });
}

inline std::string render_order(const std::vector<SortKey>& keys) {
  if (keys.empty()) return "";
  // A true second member means descending. Ascending keys carry no mark, so an explicit ASC and
  // the default look alike here.
  return " ORDER BY " +
         join(keys, [](const SortKey& k) { return sexpr(k.first) + (k.second ? " DESC" : ""); });
}

// Needed before render_clauses, because a subquery clause renders its body through render_clauses,
// which calls back into render_clause.
inline std::string render_clause(const Clause& c);

inline std::string render_clauses(const std::vector<Clause>& cs) {
  return join(
      cs, [](const Clause& c) { return render_clause(c); }, " ");
}

inline std::string render_clause(const Clause& c) {
  auto rec = [](const Expr& x) { return sexpr(x); };
  if (auto* m = c.as<Clause::Match>()) {
    return std::string(m->optional ? "OPTIONAL MATCH " : "MATCH ") +
           join(m->patterns, render_path) + (m->where_ ? " WHERE " + sexpr(*m->where_) : "");
  }
  if (auto* m = c.as<Clause::Merge>()) return "MERGE " + render_path(m->pattern);
  if (auto* m = c.as<Clause::Create>()) return "CREATE " + join(m->patterns, render_path);
  if (auto* s = c.as<Clause::Set>()) {
    // The four kinds of item keep distinct forms: n = {k: 1} for whole properties, Prop(n, k) = 1
    // for one property, n:A:B for fixed labels, and n:$($p) for labels taken from parameter p.
    return "SET " + join(s->items, [](const SetItem& item) -> std::string {
             return std::visit(
                 [](const auto& x) -> std::string {
                   using T = std::decay_t<decltype(x)>;
                   if constexpr (std::is_same_v<T, SetItem::AssignProps>) {
                     return x.target + " = " + sexpr(x.value);
                   } else if constexpr (std::is_same_v<T, SetItem::AssignProp>) {
                     return sexpr(x.target) + " = " + sexpr(x.value);
                   } else if constexpr (std::is_same_v<T, SetItem::AddLabels>) {
                     return x.target + ":" +
                            join(
                                x.labels, [](const std::string& s) { return s; }, ":");
                   } else {
                     return x.target + ":$(" + sexpr(x.param_expr) + ")";
                   }
                 },
                 item.v);
           });
  }
  if (auto* d = c.as<Clause::Delete>()) {
    return std::string(d->detach ? "DETACH DELETE " : "DELETE ") + join(d->exprs, rec);
  }
  if (auto* w = c.as<Clause::With>()) {
    // The explicit std::string makes the first + a string concatenation; two character pointers
    // cannot be added. WHERE comes after ORDER BY and LIMIT, matching Cypher, where a WITH's
    // condition filters the rows left by the limit.
    return std::string("WITH ") + (w->distinct ? "DISTINCT " : "") + render_items(w->items) +
           render_order(w->order_by) + (w->limit ? " LIMIT " + sexpr(*w->limit) : "") +
           (w->where_ ? " WHERE " + sexpr(*w->where_) : "");
  }
  if (auto* u = c.as<Clause::Unwind>()) return "UNWIND " + sexpr(u->expr) + " AS " + u->alias;
  if (auto* r = c.as<Clause::Return>()) {
    return std::string("RETURN ") + (r->distinct ? "DISTINCT " : "") + render_items(r->items) +
           render_order(r->order_by) + (r->limit ? " LIMIT " + sexpr(*r->limit) : "");
  }
  if (auto* p = c.as<Clause::CallProcedure>()) {
    std::string out = "CALL " + p->name + "(" + join(p->args, rec) + ")";
    // YIELD is written only when something is yielded, so a call without it ends at the closing
    // parenthesis.
    if (!p->yield_.empty()) {
      out += " YIELD " + join(p->yield_, [](const YieldItem& y) {
               return y.first + (y.second ? " AS " + *y.second : "");
             });
    }
    return out;
  }
  if (auto* s = c.as<Clause::CallSubqueryInTransactions>()) {
    // The parentheses stay even when no variable is passed in, giving CALL () { ... }. The body's
    // clauses are joined by single spaces.
    return "CALL (" + join(s->scope_vars, [](const std::string& v) { return v; }) + ") { " +
           render_clauses(s->body) + " } IN TRANSACTIONS OF " + sexpr(s->batch_size) + " ROWS";
  }
  if (auto* d = c.as<Clause::DropIndex>()) return "DROP INDEX " + d->name;
  return "?";
}

inline std::string render_statement(const Statement& s) {
  if (auto* ci = s.as<Statement::CreateIndex>()) {
    return fmt::format("CreateIndex(fulltext={}, if_not_exists={}, {}, \"{}\")", ci->fulltext,
                       ci->if_not_exists, ci->name, ci->text);
  }
  if (auto* di = s.as<Statement::DropIndex>()) return "DropIndex(" + di->name + ")";
  // Whatever is not an index statement is taken to be a query and dereferenced unchecked, so a new
  // statement kind needs its own branch above this line.
  return render_clauses(s.as<Statement::Query>()->clauses);
}

inline std::string render_error(const ParseError& e) {
  return fmt::format("error: {} @{}", e.message, e.span.start);
}

// A script's statements joined with " ; ", or "error: <message> @<offset>".
inline std::string render_script(std::string_view text) {
  auto r = parse_script(text);
  // A parse failure replaces the whole result: no statement is rendered, even if earlier ones in
  // the script were well formed. Tests can thus hold successes and errors in the same table of
  // strings.
  if (!r) return render_error(r.error());
  return join(*r, render_statement, " ; ");
}

}  // namespace kelvarin::cypher::testutil
