// The logical plan: what the front end hands to the execution engine for one statement.
//
// A plan is a tree of owned `PlanNode`s holding copies of syntax-tree expressions, so it outlives
// the statement it came from. Copying is deep; destruction never recurses, however deep the tree.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "common/display_formatter.h"
#include "cypher/ast.h"

namespace kelvarin::cypher {

// The deepest plan lowering hands out, counting plan nodes and the expression levels inside
// them. Conjunct lists, clause sequences and hop chains grow a plan without any nesting in the
// text, so the parser's bound alone does not bound a plan; every walk over a finished plan may
// recurse this deep.
inline constexpr std::size_t kMaxPlanDepth = 4 * kMaxTreeDepth;

// The population a vector scan runs over.
struct VecTarget {
  struct Node {
    std::vector<std::string> labels;  // empty = all nodes
    friend bool operator==(const Node&, const Node&) = default;
  };
  struct Edge {
    std::vector<std::string> etypes;  // empty = all edges
    friend bool operator==(const Edge&, const Edge&) = default;
  };
  std::variant<Node, Edge> v;
  friend bool operator==(const VecTarget&, const VecTarget&) = default;
};

// Vector kinds the planner uses.
inline constexpr std::uint8_t kVkindName = 0;    // a node's name_embedding
inline constexpr std::uint8_t kVkindFact = 1;    // an edge's fact_embedding
inline constexpr std::uint8_t kVkindReview = 2;  // review_embedding

// A projected expression and its alias.
using PlanItem = std::pair<Expr, std::optional<std::string>>;

// One aggregate output: (output name, expression holding the aggregate call, distinct).
struct AggItem {
  std::string name;
  Expr expr;
  bool distinct = false;
  friend bool operator==(const AggItem&, const AggItem&) = default;
};

struct PlanNode {
  struct UuidSeek {
    std::string var;
    std::vector<std::string> labels;
    Expr uuid;
    friend bool operator==(const UuidSeek&, const UuidSeek&) = default;
  };
  struct EdgeUuidSeek {
    std::optional<std::string> edge_var;
    std::vector<std::string> etypes;
    Expr uuid;
    std::optional<std::string> src_var;
    std::optional<std::string> dst_var;
    friend bool operator==(const EdgeUuidSeek&, const EdgeUuidSeek&) = default;
  };
  struct LabelScan {
    std::string var;
    std::vector<std::string> labels;
    friend bool operator==(const LabelScan&, const LabelScan&) = default;
  };
  struct AllNodesScan {
    std::string var;
    friend bool operator==(const AllNodesScan&, const AllNodesScan&) = default;
  };
  struct RangeIndexScan {
    std::string var;
    std::string label;
    std::uint16_t index_id = 0;
    Expr value;
    friend bool operator==(const RangeIndexScan&, const RangeIndexScan&) = default;
  };
  struct Expand {
    std::string from_var;
    std::string to_var;
    std::optional<std::string> edge_var;
    std::vector<std::string> etypes;
    Direction direction = Direction::Out;
    std::optional<VarLength> var_length;
    std::optional<std::string> path_var;
    // The relationships bound earlier in the same MATCH (its comma-separated parts included):
    // one pattern never binds an edge twice, so an edge bound to one of them, or to any edge of
    // a variable-length one's list, is not taken here (nor, for a variable-length hop, anywhere
    // on its path).
    std::vector<std::string> distinct_from = {};
    // With `path_var`: an earlier hop of the same pattern bound the path, and this one extends
    // it. Otherwise the path starts at `from_var`, whatever the row holds under its name (a
    // path an earlier clause named so, which a WITH dropped).
    bool extends_path = false;
    friend bool operator==(const Expand&, const Expand&) = default;
  };
  struct Filter {
    Box<PlanNode> input;
    Expr predicate;
    friend bool operator==(const Filter&, const Filter&) = default;
  };
  struct Project {
    Box<PlanNode> input;
    std::vector<PlanItem> items;
    bool distinct = false;
    friend bool operator==(const Project&, const Project&) = default;
  };
  struct Aggregate {
    Box<PlanNode> input;
    std::vector<PlanItem> group;
    std::vector<AggItem> aggs;
    friend bool operator==(const Aggregate&, const Aggregate&) = default;
  };
  struct Sort {
    Box<PlanNode> input;
    std::vector<SortKey> keys;
    std::optional<Expr> top_k;
    friend bool operator==(const Sort&, const Sort&) = default;
  };
  struct Limit {
    Box<PlanNode> input;
    Expr count;
    friend bool operator==(const Limit&, const Limit&) = default;
  };
  struct Unwind {
    Box<PlanNode> input;  // optional
    Expr expr;
    std::string alias;
    friend bool operator==(const Unwind&, const Unwind&) = default;
  };
  struct Optional {
    Box<PlanNode> input;
    Box<PlanNode> pattern;
    friend bool operator==(const Optional&, const Optional&) = default;
  };
  struct Chain {
    Box<PlanNode> input;  // optional in the model; lowering always sets it
    Box<PlanNode> next;
    friend bool operator==(const Chain&, const Chain&) = default;
  };
  struct MergeNode {
    NodePattern pattern;
    friend bool operator==(const MergeNode&, const MergeNode&) = default;
  };
  struct MergeEdge {
    NodePattern src;
    RelPattern rel;
    NodePattern dst;
    friend bool operator==(const MergeEdge&, const MergeEdge&) = default;
  };
  struct CreateOps {
    std::vector<PathPattern> patterns;
    friend bool operator==(const CreateOps&, const CreateOps&) = default;
  };
  struct SetOps {
    std::vector<SetItem> items;
    friend bool operator==(const SetOps&, const SetOps&) = default;
  };
  struct DeleteOps {
    bool detach = false;
    std::vector<Expr> exprs;
    friend bool operator==(const DeleteOps&, const DeleteOps&) = default;
  };
  struct SetVectorOp {
    std::string target_var;
    std::string property;
    Expr value;
    friend bool operator==(const SetVectorOp&, const SetVectorOp&) = default;
  };
  struct ProcedureCall {
    std::string name;
    std::vector<Expr> args;
    std::vector<YieldItem> yields;
    friend bool operator==(const ProcedureCall&, const ProcedureCall&) = default;
  };
  struct ChunkedSubquery {
    std::vector<std::string> scope_vars;
    std::vector<PlanNode> body;  // one independent node per body clause
    Expr batch_size;
    friend bool operator==(const ChunkedSubquery&, const ChunkedSubquery&) = default;
  };
  struct NoOp {
    std::string reason;
    friend bool operator==(const NoOp&, const NoOp&) = default;
  };
  struct CosineScan {
    std::string anchor_var;
    VecTarget target;
    std::uint8_t vkind = 0;
    Expr query;
    std::string score_var;
    std::optional<Expr> limit;
    friend bool operator==(const CosineScan&, const CosineScan&) = default;
  };
  struct HnswTopK {
    std::string anchor_var;
    VecTarget target;
    std::uint8_t vkind = 0;
    Expr query;
    std::string score_var;
    Expr limit;
    friend bool operator==(const HnswTopK&, const HnswTopK&) = default;
  };

  // The variant index is the tag of the model.
  using Variant =
      std::variant<UuidSeek, EdgeUuidSeek, LabelScan, AllNodesScan, RangeIndexScan, Expand, Filter,
                   Project, Aggregate, Sort, Limit, Unwind, Optional, Chain, MergeNode, MergeEdge,
                   CreateOps, SetOps, DeleteOps, SetVectorOp, ProcedureCall, ChunkedSubquery, NoOp,
                   CosineScan, HnswTopK>;
  Variant v;

  PlanNode() : v(NoOp{}) {}
#define KELVARIN_PLAN_CTOR(T) \
  PlanNode(T x) : v(std::move(x)) {}  // NOLINT: implicit on purpose
  KELVARIN_PLAN_CTOR(UuidSeek)
  KELVARIN_PLAN_CTOR(EdgeUuidSeek)
  KELVARIN_PLAN_CTOR(LabelScan)
  KELVARIN_PLAN_CTOR(AllNodesScan)
  KELVARIN_PLAN_CTOR(RangeIndexScan)
  KELVARIN_PLAN_CTOR(Expand)
  KELVARIN_PLAN_CTOR(Filter)
  KELVARIN_PLAN_CTOR(Project)
  KELVARIN_PLAN_CTOR(Aggregate)
  KELVARIN_PLAN_CTOR(Sort)
  KELVARIN_PLAN_CTOR(Limit)
  KELVARIN_PLAN_CTOR(Unwind)
  KELVARIN_PLAN_CTOR(Optional)
  KELVARIN_PLAN_CTOR(Chain)
  KELVARIN_PLAN_CTOR(MergeNode)
  KELVARIN_PLAN_CTOR(MergeEdge)
  KELVARIN_PLAN_CTOR(CreateOps)
  KELVARIN_PLAN_CTOR(SetOps)
  KELVARIN_PLAN_CTOR(DeleteOps)
  KELVARIN_PLAN_CTOR(SetVectorOp)
  KELVARIN_PLAN_CTOR(ProcedureCall)
  KELVARIN_PLAN_CTOR(ChunkedSubquery)
  KELVARIN_PLAN_CTOR(NoOp)
  KELVARIN_PLAN_CTOR(CosineScan)
  KELVARIN_PLAN_CTOR(HnswTopK)
#undef KELVARIN_PLAN_CTOR
  PlanNode(const PlanNode&) = default;
  PlanNode(PlanNode&&) noexcept = default;
  PlanNode& operator=(const PlanNode&) = default;
  PlanNode& operator=(PlanNode&&) noexcept = default;
  // Dismantles the subtree with an explicit work list instead of recursion.
  ~PlanNode();

  template <typename T>
  const T* as() const {
    return std::get_if<T>(&v);
  }
  template <typename T>
  T* as() {
    return std::get_if<T>(&v);
  }
  friend bool operator==(const PlanNode& a, const PlanNode& b) { return a.v == b.v; }
};

// Calls `f(PlanNode&)` for each present child, in the order the rewrite visits them: the
// input of the row operators, `input` then `pattern` of `Optional`, `input` then `next` of
// `Chain`, the body of `ChunkedSubquery`.
template <typename F>
void for_each_child(PlanNode& n, F&& f);
template <typename F>
void for_each_child(const PlanNode& n, F&& f);

// Calls `f(const Expr&)` for each expression a node holds directly (not those of its child
// nodes), pattern properties and set items included.
template <typename F>
void for_each_expr(const PlanNode& n, F&& f);

struct LogicalPlan {
  std::vector<PlanNode> roots;  // lowering produces exactly one
  bool is_write = false;
  friend bool operator==(const LogicalPlan&, const LogicalPlan&) = default;
};

// The depth of a plan counting plan nodes and the expression levels inside them. Iterative.
std::size_t plan_depth(const PlanNode& n);

// A compact, indented text form of a plan, one node per line, used by tests and diagnostics.
std::string plan_text(const PlanNode& n);
std::string plan_text(const LogicalPlan& p);
// Expressions in Cypher-like text (binary operations fully parenthesised).
std::string expr_text(const Expr& e);

// What a pattern bound a name to, when lowering knows it.
enum class VarKind : std::uint8_t { Node, Relationship, RelationshipList, Path };

// The planner's error.
struct PlanError {
  enum class Kind : std::uint8_t {
    EmptyPattern,
    PatternMustStartWithNode,
    PatternNotAlternating,
    UnsupportedMergeShape,  // count
    NoPrecedingClause,      // text: the clause keyword
    EmptyStatement,
    UnsupportedInChunkedBody,  // text: the clause's diagnostic rendering
    RestatedBoundVariable,     // text: the variable
    PlanTooDeep,               // count: the limit
    UnboundVariable,           // text: the variable a clause reads but no clause before binds
    StarWithNothingInScope,    // text: the clause keyword
    MisplacedAggregate,        // text: the aggregate function's name
    ConflictingVariable,   // text: the variable; count: (bound kind << 8) | wanted kind (VarKind)
    RelationshipRepeated,  // text: the relationship variable named twice in one MATCH
    AlreadyDeclared,       // text: the variable an UNWIND, a YIELD or a path would bind again
    TooManyRelationships,  // count: the limit of pairs that must differ
  };
  Kind kind;
  std::uint64_t count = 0;
  std::string text;

  static PlanError of(Kind k) { return PlanError{k, 0, {}}; }
  static PlanError with_count(Kind k, std::uint64_t n) { return PlanError{k, n, {}}; }
  static PlanError with_text(Kind k, std::string t) { return PlanError{k, 0, std::move(t)}; }

  std::string display() const;
  friend bool operator==(const PlanError&, const PlanError&) = default;
};

// ---- Template definitions ----

template <typename F>
void for_each_child(PlanNode& n, F&& f) {
  std::visit(
      [&](auto& x) {
        using T = std::decay_t<decltype(x)>;
        auto box = [&](Box<PlanNode>& b) {
          if (b) f(*b);
        };
        if constexpr (std::is_same_v<T, PlanNode::Filter> || std::is_same_v<T, PlanNode::Project> ||
                      std::is_same_v<T, PlanNode::Aggregate> || std::is_same_v<T, PlanNode::Sort> ||
                      std::is_same_v<T, PlanNode::Limit> || std::is_same_v<T, PlanNode::Unwind>) {
          box(x.input);
        } else if constexpr (std::is_same_v<T, PlanNode::Optional>) {
          box(x.input);
          box(x.pattern);
        } else if constexpr (std::is_same_v<T, PlanNode::Chain>) {
          box(x.input);
          box(x.next);
        } else if constexpr (std::is_same_v<T, PlanNode::ChunkedSubquery>) {
          for (auto& b : x.body) f(b);
        }
      },
      n.v);
}

template <typename F>
void for_each_child(const PlanNode& n, F&& f) {
  for_each_child(const_cast<PlanNode&>(n),
                 [&](PlanNode& c) { f(static_cast<const PlanNode&>(c)); });
}

namespace detail {
template <typename F>
void node_pattern_exprs(const NodePattern& n, F& f) {
  if (n.props) f(*n.props);
}
template <typename F>
void path_exprs(const PathPattern& p, F& f) {
  for (const auto& el : p.elements) {
    if (const auto* n = std::get_if<NodePattern>(&el)) {
      if (n->props) f(*n->props);
    } else if (const auto& r = std::get<RelPattern>(el); r.props) {
      f(*r.props);
    }
  }
}
}  // namespace detail

// The scans that bind one node, as `var`.
template <typename T>
inline constexpr bool kNodeScan =
    std::is_same_v<T, PlanNode::UuidSeek> || std::is_same_v<T, PlanNode::LabelScan> ||
    std::is_same_v<T, PlanNode::AllNodesScan> || std::is_same_v<T, PlanNode::RangeIndexScan>;

template <typename F>
void for_each_expr(const PlanNode& n, F&& f) {
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, PlanNode::UuidSeek> ||
                      std::is_same_v<T, PlanNode::EdgeUuidSeek>) {
          f(x.uuid);
        } else if constexpr (std::is_same_v<T, PlanNode::RangeIndexScan>) {
          f(x.value);
        } else if constexpr (std::is_same_v<T, PlanNode::Filter>) {
          f(x.predicate);
        } else if constexpr (std::is_same_v<T, PlanNode::Project>) {
          for (const auto& it : x.items) f(it.first);
        } else if constexpr (std::is_same_v<T, PlanNode::Aggregate>) {
          for (const auto& it : x.group) f(it.first);
          for (const auto& a : x.aggs) f(a.expr);
        } else if constexpr (std::is_same_v<T, PlanNode::Sort>) {
          for (const auto& k : x.keys) f(k.first);
          if (x.top_k) f(*x.top_k);
        } else if constexpr (std::is_same_v<T, PlanNode::Limit>) {
          f(x.count);
        } else if constexpr (std::is_same_v<T, PlanNode::Unwind>) {
          f(x.expr);
        } else if constexpr (std::is_same_v<T, PlanNode::MergeNode>) {
          detail::node_pattern_exprs(x.pattern, f);
        } else if constexpr (std::is_same_v<T, PlanNode::MergeEdge>) {
          detail::node_pattern_exprs(x.src, f);
          if (x.rel.props) f(*x.rel.props);
          detail::node_pattern_exprs(x.dst, f);
        } else if constexpr (std::is_same_v<T, PlanNode::CreateOps>) {
          for (const auto& p : x.patterns) detail::path_exprs(p, f);
        } else if constexpr (std::is_same_v<T, PlanNode::SetOps>) {
          for (const auto& item : x.items) {
            std::visit(
                [&](const auto& s) {
                  using S = std::decay_t<decltype(s)>;
                  if constexpr (std::is_same_v<S, SetItem::AssignProps>) {
                    f(s.value);
                  } else if constexpr (std::is_same_v<S, SetItem::AssignProp>) {
                    f(s.target);
                    f(s.value);
                  } else if constexpr (std::is_same_v<S, SetItem::AddDynamicLabels>) {
                    f(s.param_expr);
                  }
                },
                item.v);
          }
        } else if constexpr (std::is_same_v<T, PlanNode::DeleteOps>) {
          for (const auto& e : x.exprs) f(e);
        } else if constexpr (std::is_same_v<T, PlanNode::SetVectorOp>) {
          f(x.value);
        } else if constexpr (std::is_same_v<T, PlanNode::ProcedureCall>) {
          for (const auto& e : x.args) f(e);
        } else if constexpr (std::is_same_v<T, PlanNode::ChunkedSubquery>) {
          f(x.batch_size);
        } else if constexpr (std::is_same_v<T, PlanNode::CosineScan>) {
          f(x.query);
          if (x.limit) f(*x.limit);
        } else if constexpr (std::is_same_v<T, PlanNode::HnswTopK>) {
          f(x.query);
          f(x.limit);
        }
      },
      n.v);
}

}  // namespace kelvarin::cypher

KELVARIN_DISPLAY_FORMATTER(kelvarin::cypher::PlanError);
