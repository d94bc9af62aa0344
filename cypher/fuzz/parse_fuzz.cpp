// Fuzz target (libFuzzer): a Cypher script of arbitrary bytes through the parser, the lowering
// and the vector-window rewrite.
//
// Whatever parses must be a bounded tree (no expression deeper than kMaxTreeDepth) that copies
// equal to itself and renders; whatever fails must point inside the text. Parsed scripts are
// lowered; every plan is copied and rewritten both ways. Any crash, sanitizer report or stack
// exhaustion is a finding.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "cypher/ast.h"
#include "cypher/lower.h"
#include "cypher/parser.h"
#include "cypher/rewrite.h"

namespace {

using namespace kelvarin::cypher;

void check_expr(const Expr& e) {
  if (expr_depth(e) > kMaxTreeDepth) std::abort();
  (void)debug_string(e);
}

void check_clauses(const std::vector<Clause>& clauses) {
  for (const auto& c : clauses) {
    (void)debug_string(c);
    std::visit(
        [](const auto& x) {
          using T = std::decay_t<decltype(x)>;
          if constexpr (std::is_same_v<T, Clause::Match>) {
            if (x.where_) check_expr(*x.where_);
          } else if constexpr (std::is_same_v<T, Clause::With>) {
            for (const auto& i : x.items) check_expr(i.expr);
            if (x.where_) check_expr(*x.where_);
            for (const auto& k : x.order_by) check_expr(k.first);
          } else if constexpr (std::is_same_v<T, Clause::Return>) {
            for (const auto& i : x.items) check_expr(i.expr);
            for (const auto& k : x.order_by) check_expr(k.first);
          } else if constexpr (std::is_same_v<T, Clause::Delete>) {
            for (const auto& e : x.exprs) check_expr(e);
          } else if constexpr (std::is_same_v<T, Clause::Unwind>) {
            check_expr(x.expr);
          } else if constexpr (std::is_same_v<T, Clause::CallProcedure>) {
            for (const auto& e : x.args) check_expr(e);
          } else if constexpr (std::is_same_v<T, Clause::CallSubqueryInTransactions>) {
            check_expr(x.batch_size);
            check_clauses(x.body);
          }
        },
        c.v);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = parse_script(text);
  if (!parsed) {
    const Span sp = parsed.error().span;
    if (sp.start > sp.end || sp.end > size || parsed.error().message.empty()) std::abort();
    (void)line_col(text, sp.start);
    return 0;
  }
  const std::vector<Statement> copy = *parsed;
  if (!(copy == *parsed)) std::abort();
  for (const auto& st : *parsed) {
    if (const auto* q = st.as<Statement::Query>()) check_clauses(q->clauses);
  }
  (void)query_is_write(text);
  auto plans = lower(*parsed);
  if (!plans) {
    if (plans.error().display().empty()) std::abort();
    return 0;
  }
  for (const auto& plan : *plans) {
    for (bool use_hnsw : {false, true}) {
      LogicalPlan copy = plan;
      if (!(copy == plan)) std::abort();
      rewrite_vector_scans(copy, use_hnsw);
    }
  }
  return 0;
}
