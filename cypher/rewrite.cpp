#include "cypher/rewrite.h"

#include <algorithm>
#include <vector>

namespace kelvarin::cypher {

namespace {

std::optional<std::uint8_t> embedding_kind(const std::string& key) {
  if (key == "name_embedding") return kVkindName;
  if (key == "fact_embedding") return kVkindFact;
  if (key == "review_embedding") return kVkindReview;
  return std::nullopt;
}

// Whether an expression reads any variable. The vector scan evaluates its query once, not per
// row, and a threshold that varies per row would make the best-k cut unsound.
bool mentions_variable(const Expr& e) {
  std::vector<const Expr*> work{&e};
  while (!work.empty()) {
    const Expr* x = work.back();
    work.pop_back();
    if (x->as<Expr::Ident>() || x->as<Expr::ListComprehension>()) return true;
    for_each_child(*x, [&](const Expr& c) { work.push_back(&c); });
  }
  return false;
}

const std::string* ident_name(const Expr& e) {
  const auto* id = e.as<Expr::Ident>();
  return id ? &id->name : nullptr;
}

// The similarity item of the WITH, when every item is the anchor passed through unchanged or
// the one similarity call aliased to `score`.
std::optional<CosineItem> cosine_item(const PlanNode::Project& with, const std::string& score) {
  std::optional<CosineItem> found;
  for (const auto& [expr, alias] : with.items) {
    const auto* call = expr.as<Expr::FnCall>();
    if (!call) continue;
    if (call->name != "vector.similarity.cosine" || found) return std::nullopt;
    if (call->args.size() != 2 || alias != score || call->distinct) return std::nullopt;
    const auto* prop = call->args[0].as<Expr::Property>();
    const std::string* anchor = prop ? ident_name(*prop->base) : nullptr;
    if (!anchor) return std::nullopt;
    auto kind = embedding_kind(prop->key);
    if (!kind || *anchor == score || mentions_variable(call->args[1])) return std::nullopt;
    found = CosineItem{*anchor, score, call->args[1], *kind};
  }
  if (!found) return std::nullopt;
  for (const auto& [expr, alias] : with.items) {
    if (expr.as<Expr::FnCall>()) continue;
    const std::string* name = ident_name(expr);
    // Anything else (a property, another variable, a renamed anchor) would not be bound, or
    // not bound the same way, once the scan replaces the rows.
    if (!name || *name != found->anchor_var || (alias && *alias != *name)) return std::nullopt;
  }
  return found;
}

// The rows must come from one bare node scan of the anchor: any condition, hop or other
// variable under the window would be lost with it.
bool is_bare_anchor_scan(const PlanNode& x, const std::string& anchor) {
  if (const auto* s = x.as<PlanNode::LabelScan>()) return s->var == anchor;
  if (const auto* s = x.as<PlanNode::AllNodesScan>()) return s->var == anchor;
  return false;
}

}  // namespace

bool subtree_is_unconstrained(const PlanNode& node) {
  std::vector<const PlanNode*> work{&node};
  while (!work.empty()) {
    const PlanNode* n = work.back();
    work.pop_back();
    if (n->as<PlanNode::UuidSeek>() || n->as<PlanNode::EdgeUuidSeek>() ||
        n->as<PlanNode::RangeIndexScan>()) {
      return false;
    }
    // Subquery bodies are not inputs of the rows.
    if (n->as<PlanNode::ChunkedSubquery>()) continue;
    for_each_child(*n, [&](const PlanNode& c) { work.push_back(&c); });
  }
  return true;
}

std::optional<VecTarget> anchor_target(const PlanNode& node, const std::string& var) {
  const PlanNode* n = &node;
  while (n) {
    if (const auto* s = n->as<PlanNode::UuidSeek>()) {
      if (s->var == var) return VecTarget{VecTarget::Node{s->labels}};
      return std::nullopt;
    }
    if (const auto* s = n->as<PlanNode::LabelScan>()) {
      if (s->var == var) return VecTarget{VecTarget::Node{s->labels}};
      return std::nullopt;
    }
    if (const auto* s = n->as<PlanNode::AllNodesScan>()) {
      if (s->var == var) return VecTarget{VecTarget::Node{}};
      return std::nullopt;
    }
    if (const auto* s = n->as<PlanNode::RangeIndexScan>()) {
      if (s->var == var) return VecTarget{VecTarget::Node{{s->label}}};
      return std::nullopt;
    }
    if (const auto* s = n->as<PlanNode::EdgeUuidSeek>()) {
      if (s->edge_var == var) return VecTarget{VecTarget::Edge{s->etypes}};
      return std::nullopt;
    }
    if (const auto* s = n->as<PlanNode::Expand>()) {
      if (s->edge_var == var) return VecTarget{VecTarget::Edge{s->etypes}};
      return std::nullopt;
    }
    if (const auto* f = n->as<PlanNode::Filter>()) {
      n = f->input.get();
    } else if (const auto* l = n->as<PlanNode::Limit>()) {
      n = l->input.get();
    } else if (const auto* p = n->as<PlanNode::Project>()) {
      n = p->input.get();
    } else if (const auto* a = n->as<PlanNode::Aggregate>()) {
      n = a->input.get();
    } else if (const auto* s = n->as<PlanNode::Sort>()) {
      n = s->input.get();
    } else if (const auto* u = n->as<PlanNode::Unwind>()) {
      n = u->input.get();
    } else if (const auto* o = n->as<PlanNode::Optional>()) {
      if (auto t = anchor_target(*o->input, var)) return t;
      n = o->pattern.get();
    } else if (const auto* c = n->as<PlanNode::Chain>()) {
      if (auto t = anchor_target(*c->next, var)) return t;
      n = c->input.get();
    } else {
      return std::nullopt;
    }
  }
  return std::nullopt;
}

std::optional<PlanNode> try_rewrite_cosine_window(const PlanNode& node, bool use_hnsw) {
  const auto* sort = node.as<PlanNode::Sort>();
  if (!sort || !sort->input) return std::nullopt;
  const auto* ret = sort->input->as<PlanNode::Project>();
  // A DISTINCT projection could merge rows after the best k were cut.
  if (!ret || ret->distinct || !ret->input) return std::nullopt;
  const auto* filter = ret->input->as<PlanNode::Filter>();
  if (!filter || !filter->input) return std::nullopt;
  const auto* gt = filter->predicate.as<Expr::Binary>();
  if (!gt || gt->op != BinOp::Gt) return std::nullopt;
  const std::string* score = ident_name(*gt->lhs);
  if (!score || mentions_variable(*gt->rhs)) return std::nullopt;
  // The best k by similarity are the first k rows only when the similarity orders them.
  if (sort->keys.empty() || !sort->keys[0].second) return std::nullopt;
  const std::string* first_key = ident_name(sort->keys[0].first);
  if (!first_key || *first_key != *score) return std::nullopt;
  // The keys read the RETURN's columns: one that names another value score orders by that.
  for (const auto& [expr, alias] : ret->items) {
    const std::string* name = ident_name(expr);
    if (alias && *alias == *score && (!name || *name != *score)) return std::nullopt;
  }
  const auto* with = filter->input->as<PlanNode::Project>();
  if (!with || with->items.empty() || !with->input) return std::nullopt;
  auto item = cosine_item(*with, *score);
  if (!item) return std::nullopt;
  // A DISTINCT WITH that drops the anchor merges the rows of equal scores, which the scan hands
  // out one per node. With the anchor kept every row is distinct already.
  if (with->distinct && std::none_of(with->items.begin(), with->items.end(), [&](const auto& it) {
        const std::string* name = ident_name(it.first);
        return name && *name == item->anchor_var;
      })) {
    return std::nullopt;
  }
  const PlanNode& x = *with->input;
  if (!subtree_is_unconstrained(x) || !is_bare_anchor_scan(x, item->anchor_var)) {
    return std::nullopt;
  }
  auto target = anchor_target(x, item->anchor_var);
  if (!target) return std::nullopt;

  PlanNode scan;
  if (use_hnsw) {
    if (!sort->top_k) return std::nullopt;
    scan = PlanNode::HnswTopK{item->anchor_var,       std::move(*target), item->vkind,
                              std::move(item->query), item->score_var,    *sort->top_k};
  } else {
    // The exhaustive scan cuts its best k by score, then uuid. Keys after the score decide
    // between equal scores otherwise, so with any the scan keeps every row and the sort above
    // makes the cut.
    std::optional<Expr> limit = sort->keys.size() == 1 ? sort->top_k : std::nullopt;
    scan = PlanNode::CosineScan{item->anchor_var,       std::move(*target), item->vkind,
                                std::move(item->query), item->score_var,    std::move(limit)};
  }
  PlanNode f = PlanNode::Filter{std::move(scan), filter->predicate};
  PlanNode r = PlanNode::Project{std::move(f), ret->items, ret->distinct};
  return PlanNode::Sort{std::move(r), sort->keys, sort->top_k};
}

void rewrite_node(PlanNode& node, bool use_hnsw) {
  for_each_child(node, [&](PlanNode& c) { rewrite_node(c, use_hnsw); });
  if (auto replacement = try_rewrite_cosine_window(node, use_hnsw)) node = std::move(*replacement);
}

void rewrite_vector_scans(LogicalPlan& plan, bool use_hnsw) {
  if (plan.is_write) return;
  for (auto& root : plan.roots) rewrite_node(root, use_hnsw);
}

}  // namespace kelvarin::cypher
