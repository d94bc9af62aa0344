/*
 * Destroys and measures plan trees, words planning errors, and prints expressions and plans as
 * text. plan_text hands each root to text_node, which writes one line per node and then visits the
 * children through for_each_child; expressions inside a node go through text_expr. All printing
 * appends to one string passed down by reference. The destructor and plan_depth walk the tree with
 * a work list on the heap, while the printers recurse and so use stack in proportion to the depth
 * of what they print.
 */
#include "cypher/plan.h"

#include <fmt/format.h>

namespace kelvarin::cypher {

// A class with a declared destructor gets no implicit move constructor, so PlanNode has to declare
// one. Were it able to throw, a growing std::vector would choose copying where it can, and the
// destructor below counts on nodes being moved.
static_assert(std::is_nothrow_move_constructible_v<PlanNode>);

// Takes deep trees apart with a heap list, so that a long chain isn't destroyed by nested
// destructor calls, one per level. deep becomes true once a grandchild is found. With children
// alone, ordinary member destruction nests a single level, so the early return spares the list.
// Moved-from nodes pass through here as well, so for_each_child has to accept them.
PlanNode::~PlanNode() {
  bool deep = false;
  for_each_child(*this, [&](PlanNode& c) {
    if (!deep) for_each_child(c, [&](PlanNode&) { deep = true; });
  });
  if (!deep) return;
  std::vector<PlanNode> work;
  for_each_child(*this, [&](PlanNode& c) { work.push_back(std::move(c)); });
  while (!work.empty()) {
    // The node is moved out before pop_back destroys its slot. Its children then go to the list
    // before n dies at the end of the round, so n's own destructor meets emptied children rather
    // than whole subtrees.
    PlanNode n = std::move(work.back());
    work.pop_back();
    for_each_child(n, [&](PlanNode& c) { work.push_back(std::move(c)); });
  }
}

// Returns the longest chain of nested levels, counting plan nodes from 1 and adding the depth of
// an expression to that of the node holding it. A Filter root whose predicate has depth 3, over a
// scan without expressions, gives 4: the predicate reaches 1 + 3, the scan just 2. Neither part
// alone would show how deep a recursive walk over the whole plan can go.
std::size_t plan_depth(const PlanNode& root) {
  std::size_t best = 0;
  std::vector<std::pair<const PlanNode*, std::size_t>> work{{&root, 1}};
  while (!work.empty()) {
    // This copies the pair, as pop_back destroys the stored one and the calls below may grow the
    // list.
    auto [n, d] = work.back();
    work.pop_back();
    best = std::max(best, d);
    for_each_expr(*n, [&](const Expr& e) { best = std::max(best, d + expr_depth(e)); });
    for_each_child(*n, [&](const PlanNode& c) { work.emplace_back(&c, d + 1); });
  }
  return best;
}

// What text and count mean depends on kind. text may be a variable, a clause or a function name;
// count is the number of elements found for UnsupportedMergeShape, but the limit that was passed,
// not the amount reached, for PlanTooDeep and TooManyRelationships.
std::string PlanError::display() const {
  switch (kind) {
    case Kind::EmptyPattern:
      return "MATCH pattern has no elements";
    case Kind::PatternMustStartWithNode:
      return "a pattern must start with a node";
    case Kind::PatternNotAlternating:
      return "pattern does not alternate node/relationship/node/...";
    case Kind::UnsupportedMergeShape:
      return fmt::format(
          "unsupported MERGE pattern shape: expected a single node or a single edge "
          "(node-rel-node), got {} pattern elements",
          count);
    case Kind::NoPrecedingClause:
      return fmt::format("{} has no preceding clause to read rows from", text);
    case Kind::EmptyStatement:
      return "a statement must have at least one clause";
    case Kind::UnsupportedInChunkedBody:
      return fmt::format(
          "clause not supported inside a chunked (CALL ... IN TRANSACTIONS) subquery body: {}",
          text);
    case Kind::RestatedBoundVariable:
      return fmt::format(
          "restating bound variable '{}' in a single-node pattern is not supported in M1", text);
    case Kind::PlanTooDeep:
      return fmt::format("statement too deep to plan: more than {} nested levels", count);
    // Worded as the evaluator words a name missing from a row, so that a name never bound and
    // a name a projection dropped read alike.
    case Kind::UnboundVariable:
      return fmt::format("variable '{}' is not bound", text);
    case Kind::StarWithNothingInScope:
      return fmt::format("{} * has no variables in scope to project", text);
    case Kind::MisplacedAggregate:
      return fmt::format(
          "aggregate function {}() may stand only in the items of a WITH or RETURN, outside "
          "another aggregate",
          text);
    case Kind::ConflictingVariable: {
      // count packs two VarKind values: the low 8 bits hold the kind the name was wanted as, the
      // bits above them the kind it is already bound to. With b for the bound kind and w for the
      // wanted one, count is b * 256 + w.
      auto word = [](std::uint64_t k) -> std::string_view {
        switch (static_cast<VarKind>(k)) {
          case VarKind::Node:
            return "a node";
          case VarKind::Relationship:
            return "a relationship";
          case VarKind::RelationshipList:
            return "a list of relationships";
          case VarKind::Path:
            return "a path";
        }
        // Taken for any VarKind without a case above, so the message still reads as a sentence.
        return "a value";
      };
      return fmt::format("variable '{}' is bound to {} and cannot stand for {}", text,
                         word(count >> 8), word(count & 0xFF));
    }
    case Kind::RelationshipRepeated:
      return fmt::format(
          "relationship variable '{}' names two relationships of one MATCH, whose "
          "relationships are all distinct",
          text);
    case Kind::AlreadyDeclared:
      return fmt::format("variable '{}' is already bound and cannot be declared again", text);
    case Kind::TooManyRelationships:
      return fmt::format(
          "too many relationships to plan: their MATCH clauses require more than {} pairs of "
          "them to differ",
          count);
  }
  // The switch has no default label, so a compiler can warn when a Kind lacks a case; this line is
  // the fallback for such a value.
  return "plan error";
}

// ---- Text forms ----

namespace {

// Indexed by the numeric value of a binary operator, so the order must match that enum exactly.
// There are 19 entries and no range check: an operator added to the enum needs its text at the
// same position here.
constexpr const char* kOpText[] = {"+",   "-",  "*",           "/",         "%",       "^",   "=",
                                   "<>",  "<",  "<=",          ">",         ">=",      "AND", "OR",
                                   "XOR", "IN", "STARTS WITH", "ENDS WITH", "CONTAINS"};

void text_expr(std::string& out, const Expr& e);

// Adds no brackets of its own, so callers choose them; an empty list writes nothing.
void text_list(std::string& out, const std::vector<Expr>& xs) {
  for (std::size_t i = 0; i < xs.size(); ++i) {
    if (i) out += ", ";
    text_expr(out, xs[i]);
  }
}

// Appends e to out, recursing into its operands. Each binary operation gets its own parentheses,
// so the grouping shows without knowing precedence: 1 + 2 * 3 is printed as (1 + (2 * 3)). The if
// constexpr chain has no final else, so an expression type added without a branch still compiles
// but prints as nothing.
void text_expr(std::string& out, const Expr& e) {
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, Expr::Literal>) {
          std::visit(
              [&](const auto& l) {
                using L = std::decay_t<decltype(l)>;
                if constexpr (std::is_same_v<L, LitNull>) {
                  out += "null";
                } else if constexpr (std::is_same_v<L, bool>) {
                  out += l ? "true" : "false";
                } else if constexpr (std::is_same_v<L, std::string>) {
                  // Quotes and backslashes get a backslash in front, so it's becomes 'it\'s'.
                  // Other characters, newlines included, are written as they are.
                  out += '\'';
                  for (char c : l) {
                    if (c == '\'' || c == '\\') out += '\\';
                    out += c;
                  }
                  out += '\'';
                } else {
                  out += fmt::format("{}", l);
                }
              },
              x.value);
        } else if constexpr (std::is_same_v<T, Expr::Param>) {
          out += '$';
          out += x.name;
        } else if constexpr (std::is_same_v<T, Expr::Ident>) {
          out += x.name;
        } else if constexpr (std::is_same_v<T, Expr::Property>) {
          text_expr(out, *x.base);
          out += '.';
          out += x.key;
        } else if constexpr (std::is_same_v<T, Expr::FnCall>) {
          out += x.name;
          out += x.distinct ? "(DISTINCT " : "(";
          text_list(out, x.args);
          out += ')';
        } else if constexpr (std::is_same_v<T, Expr::Unary>) {
          out += x.op == UnaryOp::Neg ? "-" : "NOT ";
          text_expr(out, *x.operand);
        } else if constexpr (std::is_same_v<T, Expr::Binary>) {
          out += '(';
          text_expr(out, *x.lhs);
          out += ' ';
          out += kOpText[static_cast<std::size_t>(x.op)];
          out += ' ';
          text_expr(out, *x.rhs);
          out += ')';
        } else if constexpr (std::is_same_v<T, Expr::IsNull>) {
          text_expr(out, *x.operand);
          out += x.negated ? " IS NOT NULL" : " IS NULL";
        } else if constexpr (std::is_same_v<T, Expr::LabelCheck>) {
          text_expr(out, *x.operand);
          for (const auto& l : x.labels) {
            out += ':';
            out += l;
          }
        } else if constexpr (std::is_same_v<T, Expr::List>) {
          out += '[';
          text_list(out, x.items);
          out += ']';
        } else if constexpr (std::is_same_v<T, Expr::Index>) {
          text_expr(out, *x.base);
          out += '[';
          text_expr(out, *x.index);
          out += ']';
        } else if constexpr (std::is_same_v<T, Expr::Slice>) {
          // Either end may be absent, which gives xs[1..], xs[..3] or xs[..].
          text_expr(out, *x.expr);
          out += '[';
          if (x.from) text_expr(out, *x.from);
          out += "..";
          if (x.to) text_expr(out, *x.to);
          out += ']';
        } else if constexpr (std::is_same_v<T, Expr::ListComprehension>) {
          // Filter and map are each optional; with both, the result reads like [x IN xs WHERE (x >
          // 1) | (x * 2)].
          out += '[';
          out += x.var;
          out += " IN ";
          text_expr(out, *x.source);
          if (x.filter) {
            out += " WHERE ";
            text_expr(out, *x.filter);
          }
          if (x.map) {
            out += " | ";
            text_expr(out, *x.map);
          }
          out += ']';
        } else if constexpr (std::is_same_v<T, Expr::Map>) {
          out += '{';
          for (std::size_t i = 0; i < x.entries.size(); ++i) {
            if (i) out += ", ";
            out += x.entries[i].first;
            out += ": ";
            text_expr(out, x.entries[i].second);
          }
          out += '}';
        }
      },
      e.v);
}

std::string names(const std::vector<std::string>& xs) {
  std::string out = "[";
  for (std::size_t i = 0; i < xs.size(); ++i) {
    if (i) out += ", ";
    out += xs[i];
  }
  return out + "]";
}

std::string opt_name(const std::optional<std::string>& s) { return s ? *s : "_"; }

std::string items_text(const std::vector<PlanItem>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    text_expr(out, items[i].first);
    if (items[i].second) out += " AS " + *items[i].second;
  }
  return out + "]";
}

std::string target_text(const VecTarget& t) {
  if (const auto* n = std::get_if<VecTarget::Node>(&t.v)) return "Node" + names(n->labels);
  return "Edge" + names(std::get<VecTarget::Edge>(t.v).etypes);
}

// No range prints nothing, while a range with two empty bounds prints *.. so the two stay apart.
// An exact count has equal bounds, so 2 and 2 print as *2..2.
std::string hops_text(const std::optional<VarLength>& vl) {
  if (!vl) return "";
  std::string out = "*";
  if (vl->first) out += fmt::format("{}", *vl->first);
  out += "..";
  if (vl->second) out += fmt::format("{}", *vl->second);
  return out;
}

// Writes n on its own line, indented by two spaces per level, then its children one level deeper,
// so the indentation alone carries the tree shape. A limit over a filter over a scan reads "Limit
// 5", "  Filter (n.x > 1)", "    AllNodesScan n". A node type without a branch here would leave a
// line of bare indentation.
void text_node(std::string& out, const PlanNode& n, int indent) {
  out.append(static_cast<std::size_t>(indent) * 2, ' ');
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, PlanNode::UuidSeek>) {
          out += fmt::format("UuidSeek {} {} uuid={}", x.var, names(x.labels), expr_text(x.uuid));
        } else if constexpr (std::is_same_v<T, PlanNode::EdgeUuidSeek>) {
          out += fmt::format("EdgeUuidSeek edge={} {} uuid={} src={} dst={}", opt_name(x.edge_var),
                             names(x.etypes), expr_text(x.uuid), opt_name(x.src_var),
                             opt_name(x.dst_var));
        } else if constexpr (std::is_same_v<T, PlanNode::LabelScan>) {
          out += fmt::format("LabelScan {} {}", x.var, names(x.labels));
        } else if constexpr (std::is_same_v<T, PlanNode::AllNodesScan>) {
          out += fmt::format("AllNodesScan {}", x.var);
        } else if constexpr (std::is_same_v<T, PlanNode::RangeIndexScan>) {
          out += fmt::format("RangeIndexScan {} {}#{} = {}", x.var, x.label, x.index_id,
                             expr_text(x.value));
        } else if constexpr (std::is_same_v<T, PlanNode::Expand>) {
          // At most one side gets an arrowhead, and Undirected gets none. A full line reads like
          // Expand (a)-[r:T|U*1..3]->(b), with ':' before the first type and '|' before later
          // ones.
          const char* l = x.direction == Direction::In ? "<-" : "-";
          const char* r = x.direction == Direction::Out ? "->" : "-";
          std::string types;
          for (std::size_t i = 0; i < x.etypes.size(); ++i) types += (i ? "|" : ":") + x.etypes[i];
          out += fmt::format("Expand ({}){}[{}{}{}]{}({})", x.from_var, l, x.edge_var.value_or(""),
                             types, hops_text(x.var_length), r, x.to_var);
          // Printed only when set, like the other optional parts, so their absence from a line
          // means the field is empty.
          if (x.path_var) out += " path=" + *x.path_var;
          if (!x.distinct_from.empty()) out += " distinct_from=" + names(x.distinct_from);
        } else if constexpr (std::is_same_v<T, PlanNode::Filter>) {
          out += "Filter " + expr_text(x.predicate);
        } else if constexpr (std::is_same_v<T, PlanNode::Project>) {
          out += "Project " + items_text(x.items);
          if (x.distinct) out += " DISTINCT";
        } else if constexpr (std::is_same_v<T, PlanNode::Aggregate>) {
          out += "Aggregate group=" + items_text(x.group) + " aggs=[";
          for (std::size_t i = 0; i < x.aggs.size(); ++i) {
            if (i) out += ", ";
            out += x.aggs[i].name + "=" + expr_text(x.aggs[i].expr);
            if (x.aggs[i].distinct) out += " DISTINCT";
          }
          out += ']';
        } else if constexpr (std::is_same_v<T, PlanNode::Sort>) {
          out += "Sort [";
          for (std::size_t i = 0; i < x.keys.size(); ++i) {
            if (i) out += ", ";
            out += expr_text(x.keys[i].first) + (x.keys[i].second ? " DESC" : " ASC");
          }
          out += ']';
          if (x.top_k) out += " top_k=" + expr_text(*x.top_k);
        } else if constexpr (std::is_same_v<T, PlanNode::Limit>) {
          out += "Limit " + expr_text(x.count);
        } else if constexpr (std::is_same_v<T, PlanNode::Unwind>) {
          out += fmt::format("Unwind {} AS {}", expr_text(x.expr), x.alias);
        } else if constexpr (std::is_same_v<T, PlanNode::Optional>) {
          // The name is the whole line; what it works on shows in the indented children below.
          out += "Optional";
        } else if constexpr (std::is_same_v<T, PlanNode::Chain>) {
          out += "Chain";
        } else if constexpr (std::is_same_v<T, PlanNode::MergeNode>) {
          out += "MergeNode " + debug_string(x.pattern);
        } else if constexpr (std::is_same_v<T, PlanNode::MergeEdge>) {
          out += fmt::format("MergeEdge {} {} {}", debug_string(x.src), debug_string(x.rel),
                             debug_string(x.dst));
        } else if constexpr (std::is_same_v<T, PlanNode::CreateOps>) {
          out += "CreateOps [";
          for (std::size_t i = 0; i < x.patterns.size(); ++i) {
            if (i) out += ", ";
            out += debug_string(x.patterns[i]);
          }
          out += ']';
        } else if constexpr (std::is_same_v<T, PlanNode::SetOps>) {
          out += "SetOps [";
          for (std::size_t i = 0; i < x.items.size(); ++i) {
            if (i) out += ", ";
            out += debug_string(x.items[i]);
          }
          out += ']';
        } else if constexpr (std::is_same_v<T, PlanNode::DeleteOps>) {
          out += x.detach ? "DeleteOps DETACH [" : "DeleteOps [";
          text_list(out, x.exprs);
          out += ']';
        } else if constexpr (std::is_same_v<T, PlanNode::SetVectorOp>) {
          out +=
              fmt::format("SetVectorOp {}.{} = {}", x.target_var, x.property, expr_text(x.value));
        } else if constexpr (std::is_same_v<T, PlanNode::ProcedureCall>) {
          out += "ProcedureCall " + x.name + "(";
          text_list(out, x.args);
          out += ") YIELD [";
          for (std::size_t i = 0; i < x.yields.size(); ++i) {
            if (i) out += ", ";
            out += x.yields[i].first;
            if (x.yields[i].second) out += " AS " + *x.yields[i].second;
          }
          out += ']';
        } else if constexpr (std::is_same_v<T, PlanNode::ChunkedSubquery>) {
          out += fmt::format("ChunkedSubquery scope={} batch={}", names(x.scope_vars),
                             expr_text(x.batch_size));
        } else if constexpr (std::is_same_v<T, PlanNode::NoOp>) {
          out += "NoOp " + x.reason;
        } else if constexpr (std::is_same_v<T, PlanNode::CosineScan>) {
          out += fmt::format("CosineScan {} {} vkind={} query={} score={}", x.anchor_var,
                             target_text(x.target), x.vkind, expr_text(x.query), x.score_var);
          // The limit is optional here, whereas HnswTopK always holds one and prints it untested.
          if (x.limit) out += " limit=" + expr_text(*x.limit);
        } else if constexpr (std::is_same_v<T, PlanNode::HnswTopK>) {
          out += fmt::format("HnswTopK {} {} vkind={} query={} score={} limit={}", x.anchor_var,
                             target_text(x.target), x.vkind, expr_text(x.query), x.score_var,
                             expr_text(x.limit));
        }
      },
      n.v);
  out += '\n';
  for_each_child(n, [&](const PlanNode& c) { text_node(out, c, indent + 1); });
}

}  // namespace

std::string expr_text(const Expr& e) {
  std::string out;
  text_expr(out, e);
  return out;
}

std::string plan_text(const PlanNode& n) {
  std::string out;
  text_node(out, n, 0);
  return out;
}

// A plan that writes starts with a line "write". The roots follow in stored order, each at indent
// 0, so a line without indentation marks where the next root begins.
std::string plan_text(const LogicalPlan& p) {
  std::string out;
  if (p.is_write) out += "write\n";
  for (const auto& r : p.roots) text_node(out, r, 0);
  return out;
}

}  // namespace kelvarin::cypher
