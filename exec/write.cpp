#include "exec/write.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <limits>
#include <type_traits>
#include <unordered_set>

#include "common/blake3.h"
#include "common/coding.h"
#include "common/env.h"
#include "cypher/lower.h"
#include "exec/eval.h"
#include "exec/overlay.h"
#include "exec/write_steps.h"
#include "graph/apply/applier.h"
#include "graph/apply/dedup.h"
#include "graph/apply/protection.h"
#include "graph/stored_records.h"
#include "graph/read.h"
#include "kelvarin/v1/effects.pb.h"

namespace kelvarin::exec {

using cypher::PlanNode;

namespace {

// The context string of the chunk request-id derivation; never change it, or retried chunks of
// scripts started before the change would apply twice.
constexpr std::string_view kChunkIdContext = "kelvarin 2026-12-17 cypher write chunk request id";

int64_t wall_clock_us() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(since).count();
  return us < 0 ? 0 : static_cast<int64_t>(us);
}

ExecError record_too_large(std::string_view kind) {
  return ExecError::type(fmt::format("{} exceeds maximum encoded size of {} bytes", kind,
                                     graph::apply::kMaxRecordBytes));
}

ExecError batch_too_large(uint64_t limit) {
  return ExecError::unsupported(fmt::format(
      "write batch exceeded the limit of {} effects ({}); split the write with CALL {{ ... }} IN "
      "TRANSACTIONS OF n ROWS",
      limit, kMaxWriteBatchEffectsEnv));
}

ExecError batch_bytes_too_large(uint64_t limit) {
  return ExecError::unsupported(fmt::format(
      "write batch exceeded the limit of {} bytes; split the write with CALL {{ ... }} IN "
      "TRANSACTIONS OF n ROWS",
      limit));
}

// Both bounds of one batch: its effects, then its bytes.
ExecResult<void> check_overlay_bounds(const Overlay& overlay, const WriteRun& run) {
  if (overlay.effect_count() > run.max_batch_effects) {
    return exec_fail(batch_too_large(run.max_batch_effects));
  }
  if (overlay.staged_bytes() > run.max_batch_bytes) {
    return exec_fail(batch_bytes_too_large(run.max_batch_bytes));
  }
  return {};
}

ExecResult<void> check_batch_bound(const ExecContext& ctx, const WriteRun& run) {
  if (ctx.overlay() == nullptr) return {};
  return check_overlay_bounds(*ctx.overlay(), run);
}

// A subtree without writes: the read pipeline, seeded with the outer row, pulled to the end. With
// `columns`, each row is narrowed to them as it comes, before it is held.
ExecResult<std::vector<Row>> read_rows(const PlanNode& node, const Row& outer, ExecContext& ctx,
                                       const WriteRun& run,
                                       const std::vector<std::string>* columns = nullptr) {
  QueryEnv env(run.limits);
  env.bound_by(run.bounds);
  env.set_bm25_caches(run.bm25_caches);
  auto op = build(node, outer, env);
  if (!op) return exec_fail(std::move(op.error()));
  // The evaluator's loops in this read (comprehensions, rows a filter drops) ask its deadline
  // through the context, as its scans do, until it returns; then the script's bounds again.
  struct LentEnv {
    ExecContext& ctx;
    QueryEnv* before;
    ~LentEnv() { ctx.set_query_env(before); }
  } lent{ctx, ctx.query_env()};
  ctx.set_query_env(&env);
  std::vector<Row> rows;
  HeldRows held(env);
  for (;;) {
    auto r = (*op)->next(ctx);
    if (!r) return exec_fail(std::move(r.error()));
    if (!*r) return rows;
    Row row = columns != nullptr ? std::move(**r).take_columns(*columns) : std::move(**r);
    // Counted as a read counts its result rows: by number and by bytes, so that a few rows each
    // carrying a large built value are refused here as the same rows of a read are.
    if (auto h = held.add_row(row); !h) return exec_fail(std::move(h.error()));
    rows.push_back(std::move(row));
  }
}

// The node whose rows a plan's root gives: the root, or the last of the chain it starts.
const PlanNode* last_of_chain(const PlanNode& root) {
  const PlanNode* node = &root;
  while (const auto* chain = node->as<PlanNode::Chain>()) {
    if (!chain->next) break;
    node = &*chain->next;
  }
  return node;
}

// Runs a clause executor and checks the batch bound after it.
template <typename F>
ExecResult<std::vector<Row>> one_write(ExecContext& ctx, WriteRun& run, F&& step) {
  auto r = step();
  if (!r) return exec_fail(std::move(r.error()));
  if (auto b = check_batch_bound(ctx, run); !b) return exec_fail(std::move(b.error()));
  std::vector<Row> out;
  out.push_back(std::move(*r));
  return out;
}

}  // namespace

uint64_t max_write_batch_effects_setting() {
  // The thread keeps the value parsed from the variable's text and parses again only when the
  // text differs (setting the variable replaces its text).
  struct Kept {
    bool valid = false;
    bool set = false;
    std::string text;
    uint64_t value = 0;
  };
  thread_local Kept kept;
  static const std::string name(kMaxWriteBatchEffectsEnv);
  const char* now = std::getenv(name.c_str());
  if (kept.valid && kept.set == (now != nullptr) && (now == nullptr || kept.text == now)) {
    return kept.value;
  }
  common::env::IntRule<uint64_t> rule;
  rule.min = 1;
  kept.value =
      common::env::get_int<uint64_t>(kMaxWriteBatchEffectsEnv, kDefaultMaxWriteBatchEffects, rule);
  kept.set = now != nullptr;
  kept.text = now != nullptr ? now : "";
  kept.valid = true;
  return kept.value;
}

bool contains_write(const PlanNode& node) {
  // Asked of every node `exec_node` interprets: the walk's list of nodes to visit is the
  // thread's, kept between walks (no walk starts inside another), instead of a new one each time.
  thread_local std::vector<const PlanNode*> work;
  work.clear();
  work.push_back(&node);
  while (!work.empty()) {
    const PlanNode* n = work.back();
    work.pop_back();
    // A chunked subquery commits its own batches, so it counts as a write whatever its body holds.
    if (cypher::is_write_node(*n) || n->as<PlanNode::ChunkedSubquery>() != nullptr) return true;
    cypher::for_each_child(*n, [&](const PlanNode& c) { work.push_back(&c); });
  }
  return false;
}

namespace {

// What `bound_records_unread` knows a name to hold: an element of one kind, or values only.
enum class NameKind : uint8_t { Node, Edge, Value };

class BoundReads {
 public:
  bool unread(const PlanNode& root) {
    collect(root);
    // An alias takes the kind of the name it passes on, or holds values when its expression can
    // give no element; each round settles the aliases that read the ones settled before.
    for (bool grew = true; grew && ok_;) {
      grew = false;
      for (const auto& a : aliases_) {
        if (kinds_.contains(a.name)) continue;
        if (auto k = alias_kind(a)) {
          kinds_.emplace(a.name, *k);
          grew = true;
        }
      }
    }
    if (!ok_) return false;
    // Every alias settled, and to the kind each of its bindings gives it (a name bound again to
    // another kind is not followed).
    for (const auto& a : aliases_) {
      auto it = kinds_.find(a.name);
      if (it == kinds_.end() || alias_kind(a) != it->second) return false;
    }
    return check(root);
  }

 private:
  struct Alias {
    std::string name;
    const cypher::Expr* expr;
    // Whether the expression may be an element passed on whole.
    bool whole;
  };
  std::unordered_map<std::string, NameKind> kinds_;
  std::vector<Alias> aliases_;
  bool ok_ = true;

  void bind(const std::optional<std::string>& name, NameKind k) {
    if (!name) return;
    auto [it, added] = kinds_.emplace(*name, k);
    if (!added && it->second != k) ok_ = false;
  }

  void collect(const PlanNode& node) {
    std::visit(
        [&](const auto& x) {
          using T = std::decay_t<decltype(x)>;
          if constexpr (cypher::kNodeScan<T>) {
            bind(x.var, NameKind::Node);
          } else if constexpr (std::is_same_v<T, PlanNode::EdgeUuidSeek>) {
            bind(x.edge_var, NameKind::Edge);
            bind(x.src_var, NameKind::Node);
            bind(x.dst_var, NameKind::Node);
          } else if constexpr (std::is_same_v<T, PlanNode::Expand>) {
            if (x.var_length || x.path_var) ok_ = false;
            bind(x.from_var, NameKind::Node);
            bind(x.to_var, NameKind::Node);
            bind(x.edge_var, NameKind::Edge);
          } else if constexpr (std::is_same_v<T, PlanNode::MergeNode>) {
            bind(x.pattern.var, NameKind::Node);
          } else if constexpr (std::is_same_v<T, PlanNode::MergeEdge>) {
            bind(x.src.var, NameKind::Node);
            bind(x.dst.var, NameKind::Node);
            if (x.rel.var_length) ok_ = false;
            bind(x.rel.var, NameKind::Edge);
          } else if constexpr (std::is_same_v<T, PlanNode::CreateOps>) {
            for (const auto& path : x.patterns) {
              if (path.name) ok_ = false;
              for (const auto& el : path.elements) {
                if (const auto* n = std::get_if<cypher::NodePattern>(&el)) {
                  bind(n->var, NameKind::Node);
                } else {
                  const auto& r = std::get<cypher::RelPattern>(el);
                  if (r.var_length) ok_ = false;
                  bind(r.var, NameKind::Edge);
                }
              }
            }
          } else if constexpr (std::is_same_v<T, PlanNode::Project>) {
            for (const auto& [e, alias] : x.items) {
              aliases_.push_back({alias ? *alias : render_name(e), &e, true});
            }
          } else if constexpr (std::is_same_v<T, PlanNode::Aggregate>) {
            for (const auto& [e, alias] : x.group) {
              aliases_.push_back({alias ? *alias : render_name(e), &e, true});
            }
            for (const auto& a : x.aggs) aliases_.push_back({a.name, &a.expr, false});
          } else if constexpr (std::is_same_v<T, PlanNode::Unwind>) {
            aliases_.push_back({x.alias, &x.expr, false});
          } else if constexpr (std::is_same_v<T, PlanNode::DeleteOps> ||
                               std::is_same_v<T, PlanNode::ChunkedSubquery> ||
                               std::is_same_v<T, PlanNode::ProcedureCall> ||
                               std::is_same_v<T, PlanNode::CosineScan> ||
                               std::is_same_v<T, PlanNode::HnswTopK>) {
            ok_ = false;
          }
        },
        node.v);
    cypher::for_each_child(node, [&](const PlanNode& child) { collect(child); });
  }

  std::optional<NameKind> kind_of(const cypher::Expr& e,
                                  const std::vector<std::string_view>& inner) const {
    const auto* id = e.as<cypher::Expr::Ident>();
    if (id == nullptr) return std::nullopt;
    if (std::find(inner.begin(), inner.end(), id->name) != inner.end()) return NameKind::Value;
    auto it = kinds_.find(id->name);
    if (it == kinds_.end()) return std::nullopt;
    return it->second;
  }

  // Whether `e` reads the elements it names only as the overlay holds them and can give none.
  bool element_free(const cypher::Expr& e, std::vector<std::string_view>& inner) const {
    if (e.as<cypher::Expr::Ident>() != nullptr) return kind_of(e, inner) == NameKind::Value;
    if (const auto* p = e.as<cypher::Expr::Property>()) {
      if (kind_of(*p->base, inner)) return true;
      return element_free(*p->base, inner);
    }
    if (const auto* l = e.as<cypher::Expr::LabelCheck>()) {
      const auto k = kind_of(*l->operand, inner);
      if (k) return *k != NameKind::Edge;
      return element_free(*l->operand, inner);
    }
    if (const auto* f = e.as<cypher::Expr::FnCall>(); f != nullptr && f->args.size() == 1) {
      const auto k = kind_of(f->args.front(), inner);
      if (k && *k != NameKind::Value) {
        if (f->name == "labels") return *k == NameKind::Node;
        return f->name == "properties" || f->name == "id";
      }
    }
    if (const auto* lc = e.as<cypher::Expr::ListComprehension>()) {
      if (!element_free(*lc->source, inner)) return false;
      inner.push_back(lc->var);
      const bool ok = (!lc->filter || element_free(*lc->filter, inner)) &&
                      (!lc->map || element_free(*lc->map, inner));
      inner.pop_back();
      return ok;
    }
    bool ok = true;
    cypher::for_each_child(e, [&](const cypher::Expr& child) {
      if (ok) ok = element_free(child, inner);
    });
    return ok;
  }
  bool element_free(const cypher::Expr& e) const {
    std::vector<std::string_view> inner;
    return element_free(e, inner);
  }
  std::optional<NameKind> alias_kind(const Alias& a) const {
    if (a.whole) {
      std::vector<std::string_view> inner;
      if (auto k = kind_of(*a.expr, inner)) return k;
    }
    if (element_free(*a.expr)) return NameKind::Value;
    return std::nullopt;
  }
  // An item a projection or grouping passes on or returns: an element whole, or no element.
  bool passes(const cypher::Expr& e) const {
    std::vector<std::string_view> inner;
    return kind_of(e, inner).has_value() || element_free(e);
  }

  bool check(const PlanNode& node) const {
    bool ok = true;
    if (const auto* p = node.as<PlanNode::Project>()) {
      for (const auto& item : p->items) ok = ok && passes(item.first);
    } else if (const auto* a = node.as<PlanNode::Aggregate>()) {
      for (const auto& item : a->group) ok = ok && passes(item.first);
      for (const auto& agg : a->aggs) ok = ok && element_free(agg.expr);
    } else {
      cypher::for_each_expr(node, [&](const cypher::Expr& e) { ok = ok && element_free(e); });
    }
    cypher::for_each_child(node, [&](const PlanNode& child) { ok = ok && check(child); });
    return ok;
  }
};

}  // namespace

bool bound_records_unread(const PlanNode& root) { return BoundReads().unread(root); }

ExecResult<std::vector<Row>> drive_input(const cypher::Box<PlanNode>& input, const Row& outer,
                                         ExecContext& ctx, WriteRun& run) {
  if (!input) return std::vector<Row>{outer};
  return exec_node(*input, outer, ctx, run);
}

namespace {

// A CREATE over a row the caller no longer needs: it gives exactly one row, the input row bound
// with what it created, which replaces the row where it is.
ExecResult<void> create_in_place(const PlanNode& node, const PlanNode::CreateOps& create, Row& row,
                                 ExecContext& ctx, WriteRun& run) {
  const bool read_after = &node != run.unread_rows_of;
  auto r = exec_create(create.patterns, std::move(row), ctx, run, read_after);
  if (!r) return exec_fail(std::move(r.error()));
  row = std::move(*r);
  return check_batch_bound(ctx, run);
}

// A SET over its input row, copied or taken.
ExecResult<std::vector<Row>> set_step(const PlanNode& node, const PlanNode::SetOps& set, Row row,
                                      ExecContext& ctx, WriteRun& run) {
  return one_write(ctx, run, [&] {
    run.set_row_unread = &node == run.unread_rows_of;
    auto r = exec_set(set.items, std::move(row), ctx, run);
    run.set_row_unread = false;
    return r;
  });
}

// `exec_node` over a row the caller no longer needs: a CREATE or a SET then takes the row instead
// of a copy of it.
ExecResult<std::vector<Row>> exec_node_taking(const PlanNode& node, Row&& row, ExecContext& ctx,
                                              WriteRun& run) {
  if (const auto* set = node.as<PlanNode::SetOps>()) {
    return set_step(node, *set, std::move(row), ctx, run);
  }
  if (const auto* create = node.as<PlanNode::CreateOps>()) {
    if (auto c = create_in_place(node, *create, row, ctx, run); !c) {
      return exec_fail(std::move(c.error()));
    }
    std::vector<Row> out;
    out.push_back(std::move(row));
    return out;
  }
  if (const auto* merge = node.as<PlanNode::MergeNode>()) {
    return one_write(ctx, run,
                     [&] { return exec_merge_node(merge->pattern, std::move(row), ctx, run); });
  }
  if (const auto* merge = node.as<PlanNode::MergeEdge>()) {
    return one_write(ctx, run, [&] {
      return exec_merge_edge(merge->src, merge->rel, merge->dst, std::move(row), ctx, run);
    });
  }
  return exec_node(node, row, ctx, run);
}

// The rows one step of the interpreter holds for the next (a filter's, a projection's, an
// unwind's, a chain's), counted as a read counts the rows it holds (their number and bytes,
// against the script's bounds, with a read's errors): a read holding the same rows holds at least
// as many at once.
class HeldStep {
 public:
  explicit HeldStep(const WriteRun& run) : env_(run.limits), held_(env_) {}
  ExecResult<void> add(const Row& row) { return held_.add_row(row); }

 private:
  QueryEnv env_;
  HeldRows held_;
};

// The columns the rows of `input` carry on to the next step: a projection's (`output_columns`),
// or an UNWIND's over such an input, with its alias; none when no projection names them.
std::optional<std::vector<std::string>> columns_given(const PlanNode& input) {
  const auto* u = input.as<PlanNode::Unwind>();
  if (u == nullptr) return output_columns(input);
  auto cols = u->input ? columns_given(*u->input) : std::nullopt;
  if (cols && std::find(cols->begin(), cols->end(), u->alias) == cols->end()) {
    cols->push_back(u->alias);
  }
  return cols;
}

// An UNWIND whose rows go to one SET, CREATE or MERGE that nothing reads after (the last clause of a
// statement that returns nothing, or of a chunk's body): the write runs for each element over the
// source row lent, its alias rebound there, where a row per element would copy every binding of
// the source row again (the unwound list among them), which makes a long list cost the square
// of its length. The write takes the row and gives it back; what it bound there (a SET's element
// again, a CREATE's or MERGE's new names) is put back as the source row had it before the next element, so
// each element's write sees the row a copy would have given it. Every list is evaluated before
// any write runs, as the UNWIND gives all its rows first. The rows given are empty: only their
// number is read.
ExecResult<std::vector<Row>> unwind_lent(const PlanNode::Unwind& unwind, const PlanNode& next,
                                         const Row& outer, ExecContext& ctx, WriteRun& run) {
  auto in = drive_input(unwind.input, outer, ctx, run);
  if (!in) return in;
  // Narrowed to the columns its input gives, as the rows of an UNWIND are: a name the WITH before
  // it dropped is a new one to the write, never the element the row still held.
  if (const auto kept = unwind.input ? columns_given(*unwind.input) : std::nullopt) {
    for (auto& r : *in) r = std::move(r).take_columns(*kept);
  }
  // A list parameter is read where it is, each element converted as its row is made, as the
  // read path's unwind does: converting it whole first held a second copy of a bulk write's rows.
  const types::ValueList* param_list = nullptr;
  if (const auto* p = unwind.expr.as<cypher::Expr::Param>()) {
    if (auto it = ctx.params().find(p->name); it != ctx.params().end()) {
      param_list = it->second.if_list();
    }
  }
  std::vector<RuntimeValue> lists;
  if (param_list == nullptr) {
    lists.reserve(in->size());
    for (const auto& r : *in) {
      auto v = eval(unwind.expr, r, ctx);
      if (!v) return exec_fail(std::move(v.error()));
      if (v->if_list() == nullptr && !v->is_null_variant()) {
        return exec_fail(ExecError::type("UNWIND expects a list, got " + v->display()));
      }
      lists.push_back(std::move(*v));
    }
  }
  size_t rows = 0;
  for (size_t i = 0; i < in->size(); ++i) {
    ListValue* list = param_list == nullptr ? lists[i].if_list() : nullptr;
    if (list == nullptr && param_list == nullptr) continue;
    const size_t count = list != nullptr ? list->items.size() : param_list->size();
    Row row = std::move((*in)[i]);
    // Writes bind only nodes and relationships (their records shared, so kept cheaply) and new
    // names. A row naming one name twice is copied for each element instead.
    std::vector<std::string> names;
    std::vector<std::pair<std::string, RuntimeValue>> elements;
    std::unordered_set<std::string_view> seen;
    bool twice = false;
    for (const auto& [name, v] : row.bindings()) {
      twice = twice || !seen.insert(name).second;
      names.push_back(name);
      if (name != unwind.alias && (v.if_node() != nullptr || v.if_edge() != nullptr)) {
        elements.emplace_back(name, v);
      }
    }
    if (row.get(unwind.alias) == nullptr) names.push_back(unwind.alias);
    const std::optional<Row> source = twice ? std::optional<Row>(row) : std::nullopt;
    for (size_t k = 0; k < count; ++k) {
      if (auto d = work_step(ctx); !d) return exec_fail(std::move(d.error()));
      if (source) row = *source;
      row.bind(unwind.alias, list != nullptr ? std::move(list->items[k])
                                             : RuntimeValue::from_value((*param_list)[k]));
      if (auto d = work_step(ctx); !d) return exec_fail(std::move(d.error()));
      auto written = exec_node_taking(next, std::move(row), ctx, run);
      if (!written) return written;
      rows += written->size();
      if (source) continue;
      row = written->empty() ? Row() : std::move(written->front()).take_columns(names);
      for (const auto& [name, v] : elements) row.bind(name, v);
    }
  }
  return std::vector<Row>(rows);
}

}  // namespace

ExecResult<std::vector<Row>> exec_node(const PlanNode& node, const Row& outer, ExecContext& ctx,
                                       WriteRun& run) {
  if (!exec::contains_write(node)) return read_rows(node, outer, ctx, run);
  using Rows = ExecResult<std::vector<Row>>;
  return std::visit(
      [&](const auto& x) -> Rows {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, PlanNode::Filter>) {
          auto in = drive_input(x.input, outer, ctx, run);
          if (!in) return in;
          std::vector<Row> out;
          HeldStep held(run);
          for (auto& r : *in) {
            if (auto d = work_step(ctx); !d) return exec_fail(std::move(d.error()));
            auto v = eval(x.predicate, r, ctx);
            if (!v) return exec_fail(std::move(v.error()));
            if (const bool* b = v->if_bool(); b != nullptr && *b) {
              if (auto h = held.add(r); !h) return exec_fail(std::move(h.error()));
              out.push_back(std::move(r));
            }
          }
          return out;
        } else if constexpr (std::is_same_v<T, PlanNode::Project>) {
          // A WITH naming two items alike is refused here as the read path refuses it.
          if (x.items.size() > 1) {
            if (auto names = output_columns(node)) {
              if (auto named = check_column_names(*names); !named) {
                return exec_fail(std::move(named.error()));
              }
            }
          }
          auto in = drive_input(x.input, outer, ctx, run);
          if (!in) return in;
          std::unordered_set<std::string> seen;
          std::vector<Row> out;
          HeldStep held(run);
          for (auto& r : *in) {
            if (auto d = work_step(ctx); !d) return exec_fail(std::move(d.error()));
            auto kept = project_row(x.items, r, x.distinct ? &seen : nullptr, ctx);
            if (!kept) return exec_fail(std::move(kept.error()));
            if (*kept) {
              if (auto h = held.add(r); !h) return exec_fail(std::move(h.error()));
              out.push_back(std::move(r));
            }
          }
          return out;
        } else if constexpr (std::is_same_v<T, PlanNode::Sort>) {
          auto in = drive_input(x.input, outer, ctx, run);
          if (!in) return in;
          return sort_rows(std::move(*in), x.keys, x.top_k ? &*x.top_k : nullptr, ctx);
        } else if constexpr (std::is_same_v<T, PlanNode::Limit>) {
          auto in = drive_input(x.input, outer, ctx, run);
          if (!in) return in;
          auto n = eval_limit(x.count, ctx);
          if (!n) return exec_fail(std::move(n.error()));
          if (*n < in->size()) in->resize(*n);
          return in;
        } else if constexpr (std::is_same_v<T, PlanNode::Unwind>) {
          auto in = drive_input(x.input, outer, ctx, run);
          if (!in) return in;
          std::vector<Row> out;
          HeldStep held(run);
          for (const auto& r : *in) {
            auto v = eval(x.expr, r, ctx);
            if (!v) return exec_fail(std::move(v.error()));
            if (ListValue* l = v->if_list()) {
              for (auto& item : l->items) {
                if (auto d = work_step(ctx); !d) return exec_fail(std::move(d.error()));
                Row row = r;
                row.bind(x.alias, std::move(item));
                if (auto h = held.add(row); !h) return exec_fail(std::move(h.error()));
                out.push_back(std::move(row));
              }
            } else if (!v->is_null_variant()) {
              return exec_fail(ExecError::type("UNWIND expects a list, got " + v->display()));
            }
          }
          return out;
        } else if constexpr (std::is_same_v<T, PlanNode::Chain>) {
          // After a WITH only its columns go on: a CREATE or MERGE naming what it dropped makes
          // a new element, never the one the row still held. A read input narrows its rows
          // before it holds them, as a read's result does.
          const auto* unwind = x.input ? x.input->template as<PlanNode::Unwind>() : nullptr;
          if (unwind != nullptr && x.next && &*x.next == run.unread_rows_of &&
              (x.next->template as<PlanNode::SetOps>() != nullptr ||
               x.next->template as<PlanNode::CreateOps>() != nullptr ||
               x.next->template as<PlanNode::MergeNode>() != nullptr ||
               x.next->template as<PlanNode::MergeEdge>() != nullptr)) {
            return unwind_lent(*unwind, *x.next, outer, ctx, run);
          }
          const auto kept = x.input ? columns_given(*x.input) : std::nullopt;
          const bool read_input = x.input && !exec::contains_write(*x.input);
          auto in = read_input ? read_rows(*x.input, outer, ctx, run, kept ? &*kept : nullptr)
                               : drive_input(x.input, outer, ctx, run);
          if (!in) return in;
          if (kept && !read_input) {
            for (auto& r : *in) r = std::move(r).take_columns(*kept);
          }
          if (!x.next) return exec_fail(ExecError::unsupported("empty plan"));
          if (const auto* sub = x.next->template as<PlanNode::ChunkedSubquery>()) {
            // The body sees only what it imports: a CREATE or MERGE naming another outer name
            // makes a new element, never the one the outer row holds.
            for (auto& r : *in) r = std::move(r).take_columns(sub->scope_vars);
            auto done = exec_chunked(sub->body, sub->batch_size, std::move(*in), ctx, run);
            if (!done) return exec_fail(std::move(done.error()));
            return std::vector<Row>();
          }
          if (const auto* create = x.next->template as<PlanNode::CreateOps>()) {
            // One row out for each row in: the input rows become the output rows.
            for (auto& r : *in) {
              if (auto d = work_step(ctx); !d) return exec_fail(std::move(d.error()));
              if (auto c = create_in_place(*x.next, *create, r, ctx, run); !c) {
                return exec_fail(std::move(c.error()));
              }
            }
            return in;
          }
          std::vector<Row> out;
          HeldStep held(run);
          for (auto& r : *in) {
            if (auto d = work_step(ctx); !d) return exec_fail(std::move(d.error()));
            auto more = exec_node_taking(*x.next, std::move(r), ctx, run);
            if (!more) return more;
            for (auto& m : *more) {
              if (auto h = held.add(m); !h) return exec_fail(std::move(h.error()));
              out.push_back(std::move(m));
            }
          }
          return out;
        } else if constexpr (std::is_same_v<T, PlanNode::ChunkedSubquery>) {
          auto done = exec_chunked(x.body, x.batch_size,
                                   std::vector<Row>{outer.project_to(x.scope_vars)}, ctx, run);
          if (!done) return exec_fail(std::move(done.error()));
          return std::vector<Row>();
        } else if constexpr (std::is_same_v<T, PlanNode::CreateOps>) {
          const bool read_after = &node != run.unread_rows_of;
          return one_write(ctx, run,
                           [&] { return exec_create(x.patterns, outer, ctx, run, read_after); });
        } else if constexpr (std::is_same_v<T, PlanNode::MergeNode>) {
          return one_write(ctx, run, [&] { return exec_merge_node(x.pattern, outer, ctx, run); });
        } else if constexpr (std::is_same_v<T, PlanNode::MergeEdge>) {
          return one_write(ctx, run,
                           [&] { return exec_merge_edge(x.src, x.rel, x.dst, outer, ctx, run); });
        } else if constexpr (std::is_same_v<T, PlanNode::SetOps>) {
          return set_step(node, x, outer, ctx, run);
        } else if constexpr (std::is_same_v<T, PlanNode::DeleteOps>) {
          return one_write(ctx, run,
                           [&] { return exec_delete(x.detach, x.exprs, outer, ctx, run); });
        } else if constexpr (std::is_same_v<T, PlanNode::SetVectorOp>) {
          return one_write(ctx, run, [&] {
            return exec_set_vector(x.target_var, x.property, x.value, outer, ctx);
          });
        } else {
          return exec_fail(
              ExecError::unsupported("write execution over " + cypher::plan_text(node)));
        }
      },
      node.v);
}

namespace {

// The nodes and relationships a value holds, in lists and paths too.
void note_elements(const RuntimeValue& v, std::unordered_set<types::Uuid16>& out) {
  if (const NodeValue* n = v.if_node()) {
    out.insert(n->uuid);
  } else if (const EdgeValue* e = v.if_edge()) {
    out.insert(e->uuid);
  } else if (const ListValue* l = v.if_list()) {
    for (const auto& item : l->items) note_elements(item, out);
  } else if (const PathValue* p = v.if_path()) {
    for (const auto& [u, rec] : p->nodes) out.insert(u);
    for (const auto& [u, rec] : p->edges) out.insert(u);
  }
}

// The elements a chunk's rows read again at the chunk's snapshot.
struct Reread {
  // Bound elements the chunks so far committed.
  const std::unordered_set<types::Uuid16>& committed;
  // The script's overlay, set aside while the chunk runs (null: nothing pending).
  const Overlay* script;
  bool contains(const types::Uuid16& u) const {
    return committed.contains(u) ||
           (script != nullptr && (script->node(u) != nullptr || script->edge(u) != nullptr));
  }
};

// Rebinds the nodes and relationships of a chunk's row that an earlier chunk committed, or that
// the script holds pending changes of, to their records at the chunk's snapshot, those in its
// lists and paths too: the row was bound before any chunk ran, and reading the old record would
// undo what the earlier chunk wrote (a counter kept over the chunks would count one), while the
// pending record holds what the chunk must not see. An element the snapshot does not show keeps
// the record it was bound with.
ExecResult<void> rebind_value(RuntimeValue& v, const Reread& committed, ExecContext& ctx) {
  if (const NodeValue* n = v.if_node()) {
    if (!committed.contains(n->uuid)) return {};
    auto r = ctx.load_node(n->uuid);
    if (!r) return exec_fail(std::move(r.error()));
    if (*r) v = RuntimeValue::node(n->uuid, std::move(**r));
  } else if (const EdgeValue* e = v.if_edge()) {
    if (!committed.contains(e->uuid)) return {};
    auto r = ctx.load_edge(e->uuid);
    if (!r) return exec_fail(std::move(r.error()));
    if (*r) v = RuntimeValue::edge(e->uuid, std::move(**r));
  } else if (ListValue* l = v.if_list()) {
    for (auto& item : l->items) {
      if (auto b = rebind_value(item, committed, ctx); !b) return b;
    }
  } else if (const PathValue* p = v.if_path()) {
    PathValue fresh = *p;
    bool changed = false;
    for (auto& [u, rec] : fresh.nodes) {
      if (!committed.contains(u)) continue;
      auto r = ctx.load_node(u);
      if (!r) return exec_fail(std::move(r.error()));
      if (*r) {
        rec = std::move(**r);
        changed = true;
      }
    }
    for (auto& [u, rec] : fresh.edges) {
      if (!committed.contains(u)) continue;
      auto r = ctx.load_edge(u);
      if (!r) return exec_fail(std::move(r.error()));
      if (*r) {
        rec = std::move(**r);
        changed = true;
      }
    }
    if (changed) v = RuntimeValue::path(std::move(fresh));
  }
  return {};
}

ExecResult<void> rebind_committed(Row& row, const Reread& committed, ExecContext& ctx) {
  std::vector<std::string> names;
  names.reserve(row.bindings().size());
  for (const auto& [name, v] : row.bindings()) names.push_back(name);
  for (const std::string& name : names) {
    if (RuntimeValue* v = row.get_mut(name)) {
      if (auto b = rebind_value(*v, committed, ctx); !b) return b;
    }
  }
  return {};
}

// A value of the script's answer as the script last staged the elements it holds: a row keeps
// the record it bound, which a later row or clause, or another variable bound to the same
// element, may have changed since; the element then answers with the record its properties read
// (see `current_record`).
void settle_staged(RuntimeValue& v, const ExecContext& ctx) {
  if (const NodeValue* n = v.if_node()) {
    const v1::NodeRecord& r = current_record(*n, ctx);
    if (&r != &n->record()) v = RuntimeValue::node(n->uuid, r);
  } else if (const EdgeValue* e = v.if_edge()) {
    const v1::EdgeRecord& r = current_record(*e, ctx);
    if (&r != &e->record()) v = RuntimeValue::edge(e->uuid, r);
  } else if (ListValue* l = v.if_list()) {
    for (auto& item : l->items) settle_staged(item, ctx);
  } else if (const PathValue* p = v.if_path(); p != nullptr && ctx.overlay() != nullptr) {
    const Overlay& o = *ctx.overlay();
    PathValue settled = *p;
    for (auto& [u, rec] : settled.nodes) {
      const auto* state = o.node(u);
      if (const auto* put = state ? std::get_if<v1::NodeRecord>(state) : nullptr) rec = *put;
    }
    for (auto& [u, rec] : settled.edges) {
      const auto* state = o.edge(u);
      if (const auto* put = state ? std::get_if<v1::EdgeRecord>(state) : nullptr) rec = *put;
    }
    v = RuntimeValue::path(std::move(settled));
  }
}

}  // namespace

ExecResult<void> exec_chunked(const std::vector<PlanNode>& body, const cypher::Expr& batch_size,
                              std::vector<Row> rows, ExecContext& ctx, WriteRun& run) {
  auto size = eval(batch_size, Row(), ctx);
  if (!size) return exec_fail(std::move(size.error()));
  const int64_t* n = size->if_int();
  if (n == nullptr || *n <= 0) {
    return exec_fail(ExecError::type("IN TRANSACTIONS OF batch size must be a positive integer"));
  }
  // Numbered whether or not it has rows: a retry that finds nothing left for a subquery its
  // first run emptied must still give the later subqueries the ids that run gave them.
  const uint64_t subquery = run.chunked_subqueries++;
  if (rows.empty()) {
    if (run.batches_applied == 0) {
      run.unsubmitted_chunks.emplace_back(run.statement_index, subquery, 0);
    }
    return {};
  }
  const uint64_t per_chunk = static_cast<uint64_t>(*n);
  Overlay* outer_overlay = ctx.overlay();
  // The rows of the body's last node are dropped once the chunk has run.
  struct Unread {
    WriteRun& run;
    const PlanNode* outer;
    ~Unread() { run.unread_rows_of = outer; }
  } unread{run, std::exchange(run.unread_rows_of, body.empty() ? nullptr : &body.back())};
  // A chunk's plain deletes are weighed in the chunk, before it commits; the statement's own wait
  // for its end.
  struct OuterDeletes {
    WriteRun& run;
    std::vector<PlainDelete> held;
    ~OuterDeletes() { run.plain_deletes = std::move(held); }
  } outer_deletes{run, std::exchange(run.plain_deletes, {})};
  // The elements the rows bind, and those of them the chunks so far committed, which the rows of
  // later chunks read again.
  std::unordered_set<types::Uuid16> bound;
  for (const auto& row : rows) {
    for (const auto& [name, v] : row.bindings()) note_elements(v, bound);
  }
  std::unordered_set<types::Uuid16> committed;
  // The overlay each chunk sets aside is named to it, so that a write meeting an element only the
  // script holds says so (see `missing_target`).
  struct SetAside {
    ExecContext& ctx;
    const Overlay* before;
    ~SetAside() { ctx.set_set_aside_overlay(before); }
  } set_aside{ctx, ctx.set_aside_overlay()};
  for (uint64_t start = 0, chunk = 0; start < rows.size(); start += per_chunk, ++chunk) {
    // A fresh snapshot: the chunk sees every batch committed before it, earlier chunks included.
    auto txn = std::make_unique<tulmdb::Txn>(ctx.store().begin());
    ctx.set_txn(*txn);
    run.chunk_txn = std::move(txn);
    // The statement's overlay is set aside: what the script staged before and has not committed
    // is invisible to the chunk, which reads and commits committed state only.
    Overlay chunk_overlay = Overlay::for_chunk();
    ctx.set_overlay(&chunk_overlay);
    ctx.set_set_aside_overlay(outer_overlay);
    // The elements the rows bind that the script holds pending changes of are read again too:
    // their bound records carry those changes.
    const bool pending = outer_overlay != nullptr && !bound.empty() && !outer_overlay->empty();
    const Reread reread{committed, pending ? outer_overlay : nullptr};
    const uint64_t end = std::min<uint64_t>(rows.size(), start + per_chunk);
    for (uint64_t i = start; i < end; ++i) {
      if (auto d = work_step(ctx); !d) {
        ctx.set_overlay(outer_overlay);
        return exec_fail(std::move(d.error()));
      }
      if (!committed.empty() || pending) {
        if (auto b = rebind_committed(rows[i], reread, ctx); !b) {
          ctx.set_overlay(outer_overlay);
          return b;
        }
      }
      if (body.size() == 1) {
        if (const auto* create = body.front().as<PlanNode::CreateOps>()) {
          // A body of one CREATE gives one row per row, which nothing reads.
          if (auto c = create_in_place(body.front(), *create, rows[i], ctx, run); !c) {
            ctx.set_overlay(outer_overlay);
            return exec_fail(std::move(c.error()));
          }
          rows[i] = Row();
          continue;
        }
      }
      // The body's clauses run in sequence, each over the rows the one before it left, as they
      // would outside the subquery: a MATCH binds what a later SET or DELETE changes.
      std::vector<Row> current;
      current.push_back(std::move(rows[i]));
      for (const auto& node : body) {
        std::vector<Row> next;
        for (auto& row : current) {
          auto r = exec_node_taking(node, std::move(row), ctx, run);
          if (!r) {
            ctx.set_overlay(outer_overlay);
            return exec_fail(std::move(r.error()));
          }
          for (auto& out : *r) next.push_back(std::move(out));
        }
        current = std::move(next);
      }
    }
    if (auto d = check_plain_deletes(ctx, run); !d) {
      ctx.set_overlay(outer_overlay);
      return d;
    }
    ctx.set_overlay(outer_overlay);
    ctx.set_set_aside_overlay(set_aside.before);
    // The chunk's snapshot, which holds what the chunk commits its changes onto.
    const Overlay::Snapshot snapshot{
        [&](const types::Uuid16& u) -> ExecResult<std::optional<v1::NodeRecord>> {
          auto n = graph::read::get_node(ctx.txn(), ctx.store(), ctx.shard(), u);
          if (!n) return exec_fail(ExecError::graph(std::move(n.error())));
          return std::move(*n);
        },
        [&](const types::Uuid16& u) -> ExecResult<std::optional<v1::EdgeRecord>> {
          auto e = graph::read::get_edge(ctx.txn(), ctx.store(), ctx.shard(), u);
          if (!e) return exec_fail(ExecError::graph(std::move(e.error())));
          return std::move(*e);
        }};
    if (!bound.empty()) {
      for (const auto& u : chunk_overlay.node_order()) {
        if (bound.contains(u)) committed.insert(u);
      }
      for (const auto& u : chunk_overlay.edge_order()) {
        if (bound.contains(u)) committed.insert(u);
      }
    }
    // What the script's overlay takes of the chunk once it is applied; with nothing pending in
    // the script there is nothing to take. Everything it reads of the snapshot for that is read
    // now, before the chunk commits, so that a failed read leaves the chunk uncommitted.
    std::optional<Overlay> absorbed;
    std::optional<Overlay::ChunkBase> base;
    if (outer_overlay != nullptr && !outer_overlay->empty()) {
      auto b = outer_overlay->chunk_base(chunk_overlay, snapshot);
      if (!b) return exec_fail(std::move(b.error()));
      if (auto d = outer_overlay->check_chunk_deletes(chunk_overlay, *b); !d) return d;
      base = std::move(*b);
      absorbed.emplace(chunk_overlay);
    }
    const uint32_t applied_before = run.batches_applied;
    auto flushed =
        flush_batch(ctx.shard(), run, std::move(chunk_overlay),
                    chunk_request_id(run.request_id, run.statement_index, subquery, chunk));
    if (!flushed) return flushed;
    // Asked only by a run that applied nothing, so kept only until one batch is applied.
    if (run.batches_applied == 0) {
      run.unsubmitted_chunks.emplace_back(run.statement_index, subquery, chunk);
    }
    // A chunk answered from the deduplication row of an earlier run of the script was applied
    // then, before this run's snapshot, which the script's pending records already stand on;
    // taking this run's changes of it would apply them a second time.
    const bool repeated = run.batches_applied != applied_before && run.last_repeated;
    if (absorbed && !repeated) outer_overlay->absorb_chunk(*absorbed, *base);
  }
  // The rest of the script reads what the chunks committed, the last one included.
  auto txn = std::make_unique<tulmdb::Txn>(ctx.store().begin());
  ctx.set_txn(*txn);
  run.chunk_txn = std::move(txn);
  return {};
}

ExecResult<void> flush_batch(uint32_t shard, WriteRun& run, Overlay&& overlay,
                             std::string_view request_id) {
  if (overlay.empty() && run.interned_labels.empty() && run.interned_etypes.empty()) return {};
  if (auto b = check_overlay_bounds(overlay, run); !b) return b;
  // Staging sized every record, so only one it found past the bound can be refused here.
  const bool sized_past_bound = overlay.records_past_bound() != 0;
  auto labels = std::exchange(run.interned_labels, {});
  auto etypes = std::exchange(run.interned_etypes, {});
  v1::EffectsBatch batch;
  batch.set_shard_id(shard);
  batch.set_request_id(std::string(request_id));
  batch.set_created_at_us(wall_clock_us());
  for (const auto& [name, id] : labels) (*batch.mutable_interned())[name] = id;
  const Overlay::StoredRows stored_rows = overlay.take_stored_rows();
  std::move(overlay).into_batch(batch);
  for (const auto& [name, id] : etypes) (*batch.mutable_interned_etypes())[name] = id;
  batch.set_write_origin(v1::WRITE_ORIGIN_NORMAL);
  // A record the apply would refuse as too large is refused here, before the batch takes a log
  // entry and every replica's apply rejects it.
  if (sized_past_bound) {
    for (const auto& e : batch.effects()) {
      if (e.has_put_node() && graph::apply::exceeds_record_limit(e.put_node())) {
        return exec_fail(record_too_large("node"));
      }
      if (e.has_put_edge() && graph::apply::exceeds_record_limit(e.put_edge())) {
        return exec_fail(record_too_large("edge"));
      }
    }
  }
  // The pre-flight of an ordinary batch, as for every other proposer: what it refuses is never
  // proposed. The apply body runs the same checks on every replica, but there a refusal of stored
  // rows it cannot read stops the group, and any other refusal still takes a log entry.
  if (run.store != nullptr) {
    const graph::apply::PreflightKnown known{stored_rows};
    if (auto pre = graph::apply::preflight_normal_batch(*run.store, shard, batch, known); !pre) {
      return exec_fail(ExecError::graph(std::move(pre.error())));
    }
  }
  auto reply = run.applier->apply(std::move(batch));
  if (!reply) return exec_fail(ExecError::apply(reply.error().display()));
  if (reply->repeated) {
    // Answered from the deduplication row of an earlier run: the names were not persisted now,
    // and the run's later batches, which use their ids, announce them instead. A name that run
    // persisted under the same id is announced again harmlessly.
    run.interned_labels.merge(labels);
    run.interned_etypes.merge(etypes);
  }
  run.last_applied = std::pair{reply->applied_index, reply->effects_applied};
  run.last_repeated = reply->repeated;
  ++run.batches_applied;
  // Part of the script is applied now: stopping it at its deadline or for its gone caller would
  // leave the rest unapplied, so it runs to its end.
  run.bounds.lift_deadline();
  return {};
}

std::string chunk_request_id(std::string_view script_request_id, uint32_t statement,
                             uint64_t subquery, uint64_t chunk) {
  if (script_request_id.empty()) return {};
  // Lengths and numbers at fixed widths, so no two inputs share an encoding.
  std::string material;
  common::put_le64(material, script_request_id.size());
  material.append(script_request_id);
  common::put_le32(material, statement);
  common::put_le64(material, subquery);
  common::put_le64(material, chunk);
  auto h = common::Blake3Hasher::derive_key(kChunkIdContext);
  h.update(std::string_view(material));
  const auto d = h.finalize();
  return {reinterpret_cast<const char*>(d.data()), d.size()};
}

std::string uuid_to_string(const types::Uuid16& uuid) {
  const auto& b = uuid.bytes();
  return uuid_hex_text(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
}

ExecResult<WriteOutcome> execute_write(const storage::Store& store, uint32_t shard,
                                       const std::vector<cypher::LogicalPlan>& plans,
                                       const types::ValueMap& params, std::string_view request_id,
                                       graph::apply::EffectsApplier& applier,
                                       const ShardRouter* router, const WriteOptions& options) {
  WriteRun run;
  run.request_id = request_id;
  run.applier = &applier;
  run.store = &store;
  run.max_batch_effects = options.max_batch_effects;
  run.max_batch_bytes = options.max_batch_bytes;
  run.limits = options.limits;
  run.bounds = QueryEnv(options.limits);
  run.bm25_caches = options.bm25_caches;
  // The run owns the snapshot: a chunked subquery replaces it.
  run.chunk_txn = std::make_unique<tulmdb::Txn>(store.begin());
  auto registry = graph::SchemaRegistry::load(*run.chunk_txn, store, shard);
  if (!registry) return exec_fail(ExecError::graph(std::move(registry.error())));
  Overlay overlay;
  ExecContext ctx(store, *run.chunk_txn, shard, std::move(*registry), params, options.scope);
  ctx.set_overlay(&overlay);
  ctx.set_router(router);
  // The evaluator's loops in the clause executors (a comprehension in a SET, a CREATE's
  // properties, a MERGE's keys, a DELETE's expressions) and the rows the write steps go through
  // ask the script's deadline and caller, as a read's do.
  ctx.set_query_env(&run.bounds);

  WriteOutcome out;
  for (size_t i = 0; i < plans.size(); ++i) {
    const auto& plan = plans[i];
    if (plan.roots.empty()) return exec_fail(ExecError::unsupported("empty plan"));
    const PlanNode& root = plan.roots.front();
    run.created_uuids.clear();
    run.matched_not_created = false;
    run.statement_index = static_cast<uint32_t>(i);
    auto columns = output_columns(root);
    if (columns) {
      if (auto named = check_column_names(*columns); !named)
        return exec_fail(std::move(named.error()));
    }
    run.unread_rows_of = columns && !columns->empty() ? nullptr : last_of_chain(root);
    const std::vector<bool>* known = options.bound_records_unread;
    run.bound_records_unread = known != nullptr && known->size() == plans.size()
                                   ? (*known)[i]
                                   : bound_records_unread(root);
    // A statement that only reads holds its rows narrowed to its columns, as a read does.
    auto rows = columns && !exec::contains_write(root) ? read_rows(root, Row(), ctx, run, &*columns)
                                                       : exec_node(root, Row(), ctx, run);
    run.unread_rows_of = nullptr;
    run.bound_records_unread = false;
    if (!rows) return exec_fail(std::move(rows.error()));
    if (auto d = check_plain_deletes(ctx, run); !d) return exec_fail(std::move(d.error()));
    StatementSummary summary;
    summary.created_uuids = std::exchange(run.created_uuids, {});
    summary.rows_affected = rows->size();
    summary.matched_not_created = run.matched_not_created;
    out.summaries.push_back(std::move(summary));
    out.columns = columns ? std::move(*columns) : std::vector<std::string>();
    out.rows.clear();
    if (!out.columns.empty()) {
      out.rows.reserve(rows->size());
      for (const auto& r : *rows) out.rows.push_back(r.project_to(out.columns));
      // The script's answer: its elements as its last write left them.
      if (i + 1 == plans.size() && !overlay.empty()) {
        for (auto& r : out.rows) {
          for (const auto& name : out.columns) {
            if (RuntimeValue* v = r.get_mut(name)) settle_staged(*v, ctx);
          }
        }
      }
    }
  }
  const uint32_t before_final = run.batches_applied;
  if (auto f = flush_batch(shard, run, std::move(overlay), request_id); !f) {
    return exec_fail(std::move(f.error()));
  }
  if (run.last_applied) {
    out.applied_index = run.last_applied->first;
    out.effects_applied = run.last_applied->second;
    out.repeated = run.last_repeated;
  } else {
    out.applied_index = applier.current_index();
  }
  if (run.batches_applied == before_final && !request_id.empty()) {
    // Nothing went out under the script's own id, so no reply says whether an earlier call of
    // that id was applied: a retry whose first call already made its changes finds nothing left
    // to change (the node it deleted is gone) and would pass for a call that changed nothing.
    // The gate is still held, so the snapshot shows every batch applied before this run.
    const int64_t now = wall_clock_us();
    auto earlier = graph::apply::dedup::check(*run.chunk_txn, store, shard, request_id, now);
    if (!earlier) return exec_fail(ExecError::graph(std::move(earlier.error())));
    if (*earlier) {
      out.applied_index = (*earlier)->applied_index;
      out.repeated = true;
    }
    // A script whose changes all went out in chunks leaves no row under its own id: a retry that
    // applied nothing asks for the chunks that found nothing left to submit (a subquery without
    // rows for its first chunk), which its first call committed if they had changes.
    if (!out.repeated && run.batches_applied == 0) {
      for (const auto& [statement, subquery, number] : run.unsubmitted_chunks) {
        auto chunk = graph::apply::dedup::check(
            *run.chunk_txn, store, shard,
            chunk_request_id(request_id, statement, subquery, number), now);
        if (!chunk) return exec_fail(ExecError::graph(std::move(chunk.error())));
        if (*chunk) {
          out.applied_index = (*chunk)->applied_index;
          out.repeated = true;
          break;
        }
      }
    }
  }
  out.batches_applied = run.batches_applied;
  return out;
}

}  // namespace kelvarin::exec
