// The Cypher syntax tree: what the parser builds and what the planner and evaluator read.
//
// Every node owns its children exclusively; copying a node copies its whole subtree. The types
// carry no behaviour beyond construction, deep copy, a structural diagnostic rendering (used
// inside error messages) and destruction that never recurses, so that a tree of any depth can be
// dropped safely. Copying and rendering do recurse: the parser bounds the depth of every tree it
// builds by `kMaxTreeDepth`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace kelvarin::cypher {

// The deepest tree the parser accepts: counted over every nesting an expression can build
// (parentheses, operator chains, prefix operators, lists, calls), not only parentheses.
inline constexpr std::size_t kMaxTreeDepth = 256;

// An owned, individually allocated child whose copy is a deep copy. May be empty where the
// field is optional; required children are never empty in a tree the parser built.
template <typename T>
class Box {
 public:
  Box() = default;
  Box(T value) : p_(std::make_unique<T>(std::move(value))) {}  // NOLINT: implicit on purpose
  Box(const Box& o) : p_(o.p_ ? std::make_unique<T>(*o.p_) : nullptr) {}
  Box(Box&&) noexcept = default;
  Box& operator=(const Box& o) {
    if (this != &o) p_ = o.p_ ? std::make_unique<T>(*o.p_) : nullptr;
    return *this;
  }
  Box& operator=(Box&&) noexcept = default;
  ~Box() = default;

  explicit operator bool() const { return p_ != nullptr; }
  T& operator*() { return *p_; }
  const T& operator*() const { return *p_; }
  T* operator->() { return p_.get(); }
  const T* operator->() const { return p_.get(); }
  T* get() { return p_.get(); }
  const T* get() const { return p_.get(); }
  // Takes the child out, leaving the box empty.
  T take() {
    T v = std::move(*p_);
    p_.reset();
    return v;
  }
  void reset() { p_.reset(); }

  friend bool operator==(const Box& a, const Box& b) {
    if (!a.p_ || !b.p_) return !a.p_ && !b.p_;
    return *a.p_ == *b.p_;
  }

 private:
  std::unique_ptr<T> p_;
};

// ---- Literals and operators ----

struct LitNull {
  friend bool operator==(const LitNull&, const LitNull&) = default;
};

// `Null`, `Bool`, `Int`, `Float`, `Str`, in that order.
using Literal = std::variant<LitNull, bool, std::int64_t, double, std::string>;

enum class UnaryOp : std::uint8_t { Neg, Not };

enum class BinOp : std::uint8_t {
  Add,
  Sub,
  Mul,
  Div,
  Mod,
  Pow,
  Eq,
  Ne,
  Lt,
  Le,
  Gt,
  Ge,
  And,
  Or,
  Xor,
  In,
  StartsWith,
  EndsWith,
  Contains,
};

enum class Direction : std::uint8_t { Out, In, Undirected };

// ---- Expressions ----

struct Expr {
  struct Literal {
    cypher::Literal value;
    friend bool operator==(const Literal&, const Literal&) = default;
  };
  struct Param {
    std::string name;  // without the `$`
    friend bool operator==(const Param&, const Param&) = default;
  };
  struct Ident {
    std::string name;
    friend bool operator==(const Ident&, const Ident&) = default;
  };
  struct Property {
    Box<Expr> base;
    std::string key;
    friend bool operator==(const Property&, const Property&) = default;
  };
  struct FnCall {
    std::string name;  // as written, dotted names whole
    std::vector<Expr> args;
    bool distinct = false;
    friend bool operator==(const FnCall&, const FnCall&) = default;
  };
  struct Unary {
    UnaryOp op;
    Box<Expr> operand;
    friend bool operator==(const Unary&, const Unary&) = default;
  };
  struct Binary {
    Box<Expr> lhs;
    BinOp op;
    Box<Expr> rhs;
    friend bool operator==(const Binary&, const Binary&) = default;
  };
  struct IsNull {
    Box<Expr> operand;
    bool negated = false;  // IS NOT NULL
    friend bool operator==(const IsNull&, const IsNull&) = default;
  };
  struct LabelCheck {
    Box<Expr> operand;
    std::vector<std::string> labels;
    friend bool operator==(const LabelCheck&, const LabelCheck&) = default;
  };
  // Which literal as written a list or map is, shared by its copies (the operators of a
  // pattern rebuilt per row copy theirs), so that the evaluator can evaluate one made of
  // constants once per statement and lend it to every row. Null for one built by code or changed
  // since: every evaluation then builds it. Plays no part in equality.
  using Written = std::shared_ptr<const void>;
  struct List {
    std::vector<Expr> items;
    Written written{};
    // Defined once Expr is complete, as the map's is.
    friend bool operator==(const List& a, const List& b);
  };
  struct Index {
    Box<Expr> base;
    Box<Expr> index;
    friend bool operator==(const Index&, const Index&) = default;
  };
  struct Slice {
    Box<Expr> expr;
    Box<Expr> from;  // optional
    Box<Expr> to;    // optional
    friend bool operator==(const Slice&, const Slice&) = default;
  };
  struct ListComprehension {
    std::string var;
    Box<Expr> source;
    Box<Expr> filter;  // optional
    Box<Expr> map;     // optional
    friend bool operator==(const ListComprehension&, const ListComprehension&) = default;
  };
  struct Map {
    std::vector<std::pair<std::string, Expr>> entries;  // source order
    Written written{};
    // Defined once Expr is complete: clang instantiates the pair's comparison eagerly.
    friend bool operator==(const Map& a, const Map& b);
  };

  using Variant = std::variant<Literal, Param, Ident, Property, FnCall, Unary, Binary, IsNull,
                               LabelCheck, List, Index, Slice, ListComprehension, Map>;

  Variant v;

  Expr() : v(Literal{LitNull{}}) {}
  // One implicit constructor per variant, so that a variant converts to an expression.
  Expr(Literal x) : v(std::move(x)) {}            // NOLINT
  Expr(Param x) : v(std::move(x)) {}              // NOLINT
  Expr(Ident x) : v(std::move(x)) {}              // NOLINT
  Expr(Property x) : v(std::move(x)) {}           // NOLINT
  Expr(FnCall x) : v(std::move(x)) {}             // NOLINT
  Expr(Unary x) : v(std::move(x)) {}              // NOLINT
  Expr(Binary x) : v(std::move(x)) {}             // NOLINT
  Expr(IsNull x) : v(std::move(x)) {}             // NOLINT
  Expr(LabelCheck x) : v(std::move(x)) {}         // NOLINT
  Expr(List x) : v(std::move(x)) {}               // NOLINT
  Expr(Index x) : v(std::move(x)) {}              // NOLINT
  Expr(Slice x) : v(std::move(x)) {}              // NOLINT
  Expr(ListComprehension x) : v(std::move(x)) {}  // NOLINT
  Expr(Map x) : v(std::move(x)) {}                // NOLINT
  Expr(const Expr&) = default;
  Expr(Expr&&) noexcept = default;
  Expr& operator=(const Expr&) = default;
  Expr& operator=(Expr&&) noexcept = default;
  // Dismantles the subtree with an explicit work list instead of recursion.
  ~Expr();

  template <typename T>
  bool is() const {
    return std::holds_alternative<T>(v);
  }
  template <typename T>
  const T* as() const {
    return std::get_if<T>(&v);
  }
  template <typename T>
  T* as() {
    return std::get_if<T>(&v);
  }

  friend bool operator==(const Expr& a, const Expr& b) { return a.v == b.v; }
};

inline bool operator==(const Expr::List& a, const Expr::List& b) { return a.items == b.items; }
inline bool operator==(const Expr::Map& a, const Expr::Map& b) { return a.entries == b.entries; }

// Calls `f(Expr&)` for each direct child expression (boxed children that are present, list
// elements, call arguments, map values), in field order.
template <typename F>
void for_each_child(Expr& e, F&& f);
template <typename F>
void for_each_child(const Expr& e, F&& f);

// Construction helpers for code that builds expressions (the planner, tests).
Expr lit_int(std::int64_t v);
Expr lit_str(std::string v);
Expr ident(std::string name);
Expr param(std::string name);
Expr property(Expr base, std::string key);
Expr binary(Expr lhs, BinOp op, Expr rhs);

// Number of expression levels from `e` down to its deepest leaf (a leaf counts 1). Iterative.
std::size_t expr_depth(const Expr& e);

// ---- Patterns ----

struct NodePattern {
  std::optional<std::string> var;
  std::vector<std::string> labels;
  bool label_disjunction = false;  // «:A|B»
  std::optional<Expr> props;       // a `Map` expression
  friend bool operator==(const NodePattern&, const NodePattern&) = default;
};

// A hop range: (lower, upper), each bound optional.
using VarLength = std::pair<std::optional<std::uint32_t>, std::optional<std::uint32_t>>;

struct RelPattern {
  std::optional<std::string> var;
  std::vector<std::string> types;  // alternatives; empty = any type
  Direction direction = Direction::Out;
  std::optional<VarLength> var_length;  // absent for a single hop
  std::optional<Expr> props;
  friend bool operator==(const RelPattern&, const RelPattern&) = default;
};

// `Node` or `Rel`.
using PatternElement = std::variant<NodePattern, RelPattern>;

struct PathPattern {
  std::optional<std::string> name;
  std::vector<PatternElement> elements;
  friend bool operator==(const PathPattern&, const PathPattern&) = default;
};

// ---- Clauses ----

struct ProjectionItem {
  Expr expr;
  std::optional<std::string> alias;
  friend bool operator==(const ProjectionItem&, const ProjectionItem&) = default;
};

// (expression, descending)
using SortKey = std::pair<Expr, bool>;

struct SetItem {
  struct AssignProps {  // SET n = map
    std::string target;
    Expr value;
    friend bool operator==(const AssignProps&, const AssignProps&) = default;
  };
  struct AssignProp {  // SET n.key = value
    Expr target;       // a `Property` expression
    Expr value;
    friend bool operator==(const AssignProp&, const AssignProp&) = default;
  };
  struct AddLabels {  // SET n:Label...
    std::string target;
    std::vector<std::string> labels;
    friend bool operator==(const AddLabels&, const AddLabels&) = default;
  };
  struct AddDynamicLabels {  // SET n:$(expression)
    std::string target;
    Expr param_expr;
    friend bool operator==(const AddDynamicLabels&, const AddDynamicLabels&) = default;
  };
  using Variant = std::variant<AssignProps, AssignProp, AddLabels, AddDynamicLabels>;
  Variant v;
  friend bool operator==(const SetItem&, const SetItem&) = default;
};

// (field name, alias)
using YieldItem = std::pair<std::string, std::optional<std::string>>;

struct Clause {
  struct Match {
    bool optional = false;
    std::vector<PathPattern> patterns;
    std::optional<Expr> where_;
    friend bool operator==(const Match&, const Match&) = default;
  };
  struct Merge {
    PathPattern pattern;
    friend bool operator==(const Merge&, const Merge&) = default;
  };
  struct Create {
    std::vector<PathPattern> patterns;
    friend bool operator==(const Create&, const Create&) = default;
  };
  struct Set {
    std::vector<SetItem> items;
    friend bool operator==(const Set&, const Set&) = default;
  };
  struct Delete {
    bool detach = false;
    std::vector<Expr> exprs;
    friend bool operator==(const Delete&, const Delete&) = default;
  };
  struct With {
    std::vector<ProjectionItem> items;
    bool distinct = false;
    std::optional<Expr> where_;
    std::vector<SortKey> order_by;
    std::optional<Expr> limit;
    friend bool operator==(const With&, const With&) = default;
  };
  struct Unwind {
    Expr expr;
    std::string alias;
    friend bool operator==(const Unwind&, const Unwind&) = default;
  };
  struct Return {
    std::vector<ProjectionItem> items;
    bool distinct = false;
    std::vector<SortKey> order_by;
    std::optional<Expr> limit;
    friend bool operator==(const Return&, const Return&) = default;
  };
  struct CallProcedure {
    std::string name;  // dotted
    std::vector<Expr> args;
    std::vector<YieldItem> yield_;  // empty without YIELD
    friend bool operator==(const CallProcedure&, const CallProcedure&) = default;
  };
  struct CallSubqueryInTransactions {
    std::vector<std::string> scope_vars;
    std::vector<Clause> body;
    Expr batch_size;
    friend bool operator==(const CallSubqueryInTransactions&,
                           const CallSubqueryInTransactions&) = default;
  };
  struct DropIndex {
    std::string name;
    friend bool operator==(const DropIndex&, const DropIndex&) = default;
  };

  using Variant = std::variant<Match, Merge, Create, Set, Delete, With, Unwind, Return,
                               CallProcedure, CallSubqueryInTransactions, DropIndex>;
  Variant v;

  Clause() : v(Match{}) {}
  Clause(Match x) : v(std::move(x)) {}                       // NOLINT
  Clause(Merge x) : v(std::move(x)) {}                       // NOLINT
  Clause(Create x) : v(std::move(x)) {}                      // NOLINT
  Clause(Set x) : v(std::move(x)) {}                         // NOLINT
  Clause(Delete x) : v(std::move(x)) {}                      // NOLINT
  Clause(With x) : v(std::move(x)) {}                        // NOLINT
  Clause(Unwind x) : v(std::move(x)) {}                      // NOLINT
  Clause(Return x) : v(std::move(x)) {}                      // NOLINT
  Clause(CallProcedure x) : v(std::move(x)) {}               // NOLINT
  Clause(CallSubqueryInTransactions x) : v(std::move(x)) {}  // NOLINT
  Clause(DropIndex x) : v(std::move(x)) {}                   // NOLINT

  template <typename T>
  const T* as() const {
    return std::get_if<T>(&v);
  }
  template <typename T>
  T* as() {
    return std::get_if<T>(&v);
  }
  friend bool operator==(const Clause& a, const Clause& b) { return a.v == b.v; }
};

// ---- Statements ----

struct Statement {
  struct CreateIndex {
    bool fulltext = false;
    bool if_not_exists = false;
    std::string name;
    std::string text;  // the rest of the statement's tokens, joined with single spaces
    friend bool operator==(const CreateIndex&, const CreateIndex&) = default;
  };
  struct DropIndex {
    std::string name;
    friend bool operator==(const DropIndex&, const DropIndex&) = default;
  };
  struct Query {
    std::vector<Clause> clauses;
    friend bool operator==(const Query&, const Query&) = default;
  };

  using Variant = std::variant<CreateIndex, DropIndex, Query>;
  Variant v;
  // The first number the planner's hidden names ("__anon{n}") take: past every name of that form
  // the statement's own text uses, so that no hidden name is ever one of the user's variables.
  // Not part of the statement's meaning (equality ignores it).
  std::uint64_t first_hidden = 0;

  Statement() : v(Query{}) {}
  Statement(CreateIndex x) : v(std::move(x)) {}  // NOLINT
  Statement(DropIndex x) : v(std::move(x)) {}    // NOLINT
  Statement(Query x) : v(std::move(x)) {}        // NOLINT

  template <typename T>
  const T* as() const {
    return std::get_if<T>(&v);
  }
  friend bool operator==(const Statement& a, const Statement& b) { return a.v == b.v; }
};

// ---- Diagnostic rendering ----
//
// The structural form used inside error messages: the variant name, then named fields as
// `name: value` pairs in braces or positional fields in parentheses, lists in brackets, optional
// values as `Some(...)` or `None`, text quoted with escapes.

std::string debug_string(const Literal& l);
std::string debug_string(UnaryOp op);
std::string debug_string(BinOp op);
std::string debug_string(Direction d);
std::string debug_string(const Expr& e);
std::string debug_string(const NodePattern& n);
std::string debug_string(const RelPattern& r);
std::string debug_string(const PatternElement& e);
std::string debug_string(const PathPattern& p);
std::string debug_string(const ProjectionItem& p);
std::string debug_string(const SetItem& s);
std::string debug_string(const Clause& c);

// Text quoted the way the rendering quotes it.
std::string debug_quote(std::string_view s);

// ---- Template definitions ----

template <typename F>
void for_each_child(Expr& e, F&& f) {
  std::visit(
      [&](auto& x) {
        using T = std::decay_t<decltype(x)>;
        auto box = [&](Box<Expr>& b) {
          if (b) f(*b);
        };
        if constexpr (std::is_same_v<T, Expr::Property>) {
          box(x.base);
        } else if constexpr (std::is_same_v<T, Expr::FnCall>) {
          for (auto& a : x.args) f(a);
        } else if constexpr (std::is_same_v<T, Expr::Unary>) {
          box(x.operand);
        } else if constexpr (std::is_same_v<T, Expr::Binary>) {
          box(x.lhs);
          box(x.rhs);
        } else if constexpr (std::is_same_v<T, Expr::IsNull> ||
                             std::is_same_v<T, Expr::LabelCheck>) {
          box(x.operand);
        } else if constexpr (std::is_same_v<T, Expr::List>) {
          for (auto& a : x.items) f(a);
        } else if constexpr (std::is_same_v<T, Expr::Index>) {
          box(x.base);
          box(x.index);
        } else if constexpr (std::is_same_v<T, Expr::Slice>) {
          box(x.expr);
          box(x.from);
          box(x.to);
        } else if constexpr (std::is_same_v<T, Expr::ListComprehension>) {
          box(x.source);
          box(x.filter);
          box(x.map);
        } else if constexpr (std::is_same_v<T, Expr::Map>) {
          for (auto& kv : x.entries) f(kv.second);
        }
      },
      e.v);
}

template <typename F>
void for_each_child(const Expr& e, F&& f) {
  for_each_child(const_cast<Expr&>(e), [&](Expr& c) { f(static_cast<const Expr&>(c)); });
}

}  // namespace kelvarin::cypher
