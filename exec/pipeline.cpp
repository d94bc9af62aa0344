// The operator builder, the read of one statement and the result columns.
#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <type_traits>
#include <utility>

#include "exec/eval.h"
#include "exec/ops.h"
#include "exec/ops_impl.h"
#include "exec/text_scan.h"
#include "exec/vector_scan.h"

namespace kelvarin::exec {

using cypher::PlanNode;

void ops::add_node_property(graph::NodeFields& f, const std::string& key) {
  if (key == "name") {
    f.name = true;
  } else if (key == "group_id") {
    f.group_id = true;
  } else if (key == "summary") {
    f.summary = true;
  } else if (key != "uuid" && key != "created_at" && key != "created_at_us" &&
             std::find(f.attributes.begin(), f.attributes.end(), key) == f.attributes.end()) {
    // Anything else is an attribute (or an embedding, read by uuid).
    f.attributes.push_back(key);
  }
}

namespace {

ExecError not_a_read_operator(const PlanNode& node) {
  return ExecError::unsupported("not a read operator: " + cypher::plan_text(node));
}

// Adds to `f` what the expression reads of the node bound to `var`; false when it needs the
// whole node (the node itself is used as a value, or the name is rebound inside).
bool node_uses(const cypher::Expr& e, const std::string& var, graph::NodeFields& f) {
  using cypher::Expr;
  auto is_var = [&](const Expr& x) {
    const auto* id = x.as<Expr::Ident>();
    return id != nullptr && id->name == var;
  };
  if (is_var(e)) return false;
  if (const auto* p = e.as<Expr::Property>(); p != nullptr && p->base && is_var(*p->base)) {
    ops::add_node_property(f, p->key);
    return true;
  }
  // count(n) only asks whether the node is there; label tests read the labels, always decoded.
  if (const auto* c = e.as<Expr::FnCall>();
      c != nullptr && c->name == "count" && c->args.size() == 1 && is_var(c->args[0])) {
    return true;
  }
  if (const auto* l = e.as<Expr::LabelCheck>(); l != nullptr && l->operand && is_var(*l->operand)) {
    return true;
  }
  if (const auto* n = e.as<Expr::IsNull>(); n != nullptr && n->operand && is_var(*n->operand)) {
    return true;
  }
  if (const auto* lc = e.as<Expr::ListComprehension>(); lc != nullptr && lc->var == var) {
    return false;
  }
  bool ok = true;
  cypher::for_each_child(e, [&](const Expr& c) { ok = ok && node_uses(c, var, f); });
  return ok;
}

// A statement that ends in a projection or an aggregation over one node scan or uuid seek (with
// filters between) hands on only the projected values, so its scan needs only the parts of each
// node the expressions read: the filters, the projection or aggregation, and the sorts and
// filters above it. Marks that scan in `env`.
void narrow_root_scan(const PlanNode& root, QueryEnv& env) {
  std::vector<const cypher::Expr*> exprs;
  const PlanNode* n = &root;
  for (;;) {
    if (const auto* s = n->as<PlanNode::Sort>(); s && s->input) {
      for (const auto& k : s->keys) exprs.push_back(&k.first);
      n = &*s->input;
    } else if (const auto* l = n->as<PlanNode::Limit>(); l && l->input) {
      n = &*l->input;
    } else if (const auto* f = n->as<PlanNode::Filter>(); f && f->input) {
      exprs.push_back(&f->predicate);
      n = &*f->input;
    } else {
      break;
    }
  }
  if (const auto* p = n->as<PlanNode::Project>(); p && p->input) {
    for (const auto& item : p->items) exprs.push_back(&item.first);
    n = &*p->input;
  } else if (const auto* a = n->as<PlanNode::Aggregate>(); a && a->input) {
    for (const auto& item : a->group) exprs.push_back(&item.first);
    for (const auto& agg : a->aggs) exprs.push_back(&agg.expr);
    n = &*a->input;
  } else {
    return;
  }
  while (const auto* f = n->as<PlanNode::Filter>()) {
    if (!f->input) return;
    exprs.push_back(&f->predicate);
    n = &*f->input;
  }
  const std::string* var = nullptr;
  // A full-text call over nodes binds each hit under the name its yield gives the node.
  std::string hit_var;
  if (const auto* c = n->as<PlanNode::ProcedureCall>(); c && c->name == kFulltextQueryNodes) {
    hit_var = yield_column(c->yields, "node");
    if (hit_var == yield_column(c->yields, "score")) return;
    var = &hit_var;
  }
  if (const auto* s = n->as<PlanNode::LabelScan>()) var = &s->var;
  if (const auto* s = n->as<PlanNode::AllNodesScan>()) var = &s->var;
  if (const auto* s = n->as<PlanNode::UuidSeek>()) var = &s->var;
  if (var == nullptr) return;
  graph::NodeFields fields = graph::NodeFields::only_fixed();
  for (const auto* e : exprs) {
    if (!node_uses(*e, *var, fields)) return;
  }
  env.narrow_scan(n, std::move(fields));
}

// The same for a projection or aggregation node; one of a single item, the usual case, renders
// nothing.
ExecResult<void> distinct_column_names(const PlanNode& node) {
  size_t items = 0;
  if (const auto* p = node.as<PlanNode::Project>()) {
    items = p->items.size();
  } else if (const auto* a = node.as<PlanNode::Aggregate>()) {
    items = a->group.size() + a->aggs.size();
  }
  if (items < 2) return {};
  const auto names = output_columns(node);
  return names ? check_column_names(*names) : ExecResult<void>{};
}

// Marks the statement's final projection in `env` when only LIMITs stand above it, so that its
// rows are narrowed to its columns as they leave it, and its input is an UNWIND, which lends its
// rows (see `QueryEnv::final_projection`).
void mark_final_projection(const PlanNode& root, QueryEnv& env) {
  const PlanNode* n = &root;
  while (const auto* l = n->as<PlanNode::Limit>()) {
    if (!l->input) return;
    n = &*l->input;
  }
  const auto* p = n->as<PlanNode::Project>();
  if (p == nullptr || !p->input || (*p->input).as<PlanNode::Unwind>() == nullptr) return;
  env.set_final_projection(n);
}

}  // namespace

ExecResult<OperatorPtr> build(const PlanNode& node, Row base, QueryEnv& env) {
  // Builds the input of a row operator with the base row.
  auto input_of = [&](const cypher::Box<PlanNode>& in) -> ExecResult<OperatorPtr> {
    if (!in) return exec_fail(ExecError::unsupported("empty plan"));
    return build(*in, std::move(base), env);
  };
  return std::visit(
      [&](const auto& x) -> ExecResult<OperatorPtr> {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, PlanNode::UuidSeek>) {
          return ops::uuid_seek(std::move(base), x, env.scan_fields(&node));
        } else if constexpr (std::is_same_v<T, PlanNode::EdgeUuidSeek>) {
          return ops::edge_uuid_seek(std::move(base), x, env);
        } else if constexpr (std::is_same_v<T, PlanNode::LabelScan>) {
          return ops::label_scan(std::move(base), x.var, x.labels, env, env.scan_fields(&node));
        } else if constexpr (std::is_same_v<T, PlanNode::AllNodesScan>) {
          return ops::all_nodes_scan(std::move(base), x.var, env, env.scan_fields(&node));
        } else if constexpr (std::is_same_v<T, PlanNode::RangeIndexScan>) {
          return ops::range_index_scan(std::move(base), x, env);
        } else if constexpr (std::is_same_v<T, PlanNode::Expand>) {
          if (!x.var_length) return ops::expand(std::move(base), x, env);
          const uint64_t lo = x.var_length->first ? *x.var_length->first : 1;
          const uint64_t hi =
              x.var_length->second ? *x.var_length->second : std::numeric_limits<uint64_t>::max();
          return ops::var_len_expand(std::move(base), x, lo, hi, env);
        } else if constexpr (std::is_same_v<T, PlanNode::Filter>) {
          auto in = input_of(x.input);
          if (!in) return in;
          return ops::filter(std::move(*in), x.predicate);
        } else if constexpr (std::is_same_v<T, PlanNode::Project>) {
          if (auto named = distinct_column_names(node); !named) {
            return exec_fail(std::move(named.error()));
          }
          auto in = input_of(x.input);
          if (!in) return in;
          return ops::project_plan_items(std::move(*in), x.items, x.distinct, env,
                                         env.final_projection() == &node);
        } else if constexpr (std::is_same_v<T, PlanNode::Aggregate>) {
          if (auto named = distinct_column_names(node); !named) {
            return exec_fail(std::move(named.error()));
          }
          auto in = input_of(x.input);
          if (!in) return in;
          return ops::aggregate(std::move(*in), x.group, x.aggs, env);
        } else if constexpr (std::is_same_v<T, PlanNode::Sort>) {
          if (env.fast_paths()) {
            if (auto op = ops::created_at_top_k(base, x, env)) return op;
          }
          auto in = input_of(x.input);
          if (!in) return in;
          return ops::sort(std::move(*in), x.keys, x.top_k, env);
        } else if constexpr (std::is_same_v<T, PlanNode::Limit>) {
          auto in = input_of(x.input);
          if (!in) return in;
          return ops::limit(std::move(*in), x.count);
        } else if constexpr (std::is_same_v<T, PlanNode::Unwind>) {
          OperatorPtr in;
          if (x.input) {
            auto built = build(*x.input, base, env);
            if (!built) return built;
            in = std::move(*built);
          }
          return ops::unwind(std::move(in), std::move(base), x.expr, x.alias);
        } else if constexpr (std::is_same_v<T, PlanNode::Optional>) {
          auto in = input_of(x.input);
          if (!in) return in;
          if (!x.pattern) return exec_fail(ExecError::unsupported("empty plan"));
          return ops::optional(std::move(*in), *x.pattern, env);
        } else if constexpr (std::is_same_v<T, PlanNode::Chain>) {
          auto in = input_of(x.input);
          if (!in) return in;
          if (!x.next) return exec_fail(ExecError::unsupported("empty plan"));
          return ops::chain(std::move(*in), *x.next, env);
        } else if constexpr (std::is_same_v<T, PlanNode::ProcedureCall>) {
          if (x.name == kFulltextQueryNodes || x.name == kFulltextQueryRelationships) {
            return ops::bm25_scan(std::move(base), x, env, env.scan_fields(&node));
          }
          return ops::procedure_call(std::move(base), x.name, x.yields);
        } else if constexpr (std::is_same_v<T, PlanNode::NoOp>) {
          return ops::noop();
        } else if constexpr (std::is_same_v<T, PlanNode::CosineScan>) {
          return ops::cosine_scan(std::move(base), x);
        } else if constexpr (std::is_same_v<T, PlanNode::HnswTopK>) {
          return ops::hnsw_top_k(std::move(base), x, env);
        } else {
          return exec_fail(not_a_read_operator(node));
        }
      },
      node.v);
}

namespace {

// Pulls every row of the root, narrowed to the output columns when the plan has them.
ExecResult<std::vector<Row>> drain_root(Operator& op, const std::vector<std::string>* columns,
                                        QueryEnv& env, ExecContext& ctx) {
  std::vector<Row> rows;
  // Room for a few rows at once: a top 10 grew its list five times.
  rows.reserve(8);
  HeldRows held(env);
  for (;;) {
    auto r = op.next(ctx);
    if (!r) return exec_fail(std::move(r.error()));
    if (!*r) break;
    // What is held is the row narrowed to the columns, without the statement's other names.
    Row row = columns ? std::move(**r).take_columns(*columns) : std::move(**r);
    if (auto h = held.add_row(row); !h) return exec_fail(std::move(h.error()));
    if (auto d = env.check_deadline(); !d) return exec_fail(std::move(d.error()));
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace

ExecResult<ReadResult> execute_read_with_stats(const cypher::LogicalPlan& plan, ReadRequest req) {
  if (plan.roots.empty()) return exec_fail(ExecError::unsupported("empty plan"));
  const PlanNode& root = plan.roots.front();
  tulmdb::Txn txn = req.store->begin();
  auto registry = graph::SchemaRegistry::load_at_snapshot(txn, *req.store, req.shard);
  if (!registry) return exec_fail(ExecError::graph(std::move(registry.error())));
  ExecContext ctx(*req.store, txn, req.shard, std::move(*registry), std::move(req.params),
                  std::move(req.scope));
  auto fresh_env = [&] {
    auto env = std::make_unique<QueryEnv>(req.limits, req.mode);
    env->set_hnsw(req.hnsw);
    env->set_bm25_caches(req.bm25_caches);
    env->set_fast_paths(req.fast_paths);
    // The evaluator's loops ask the statement's deadline through the context.
    ctx.set_query_env(env.get());
    return env;
  };
  auto env = fresh_env();
  // The caller's columns, prepared with the plan, else the plan's own rendered here.
  std::optional<std::vector<std::string>> rendered;
  const std::vector<std::string>* columns = nullptr;
  if (req.columns != nullptr) {
    columns = *req.columns ? &**req.columns : nullptr;
  } else if ((rendered = output_columns(root))) {
    columns = &*rendered;
  }
  // The in-place route below builds no projection operator: its columns are checked here.
  if (columns != nullptr) {
    if (auto named = check_column_names(*columns); !named) return exec_fail(std::move(named.error()));
  }
  ReadResult result;
  if (req.fast_paths) {
    auto op = ops::in_place_root(root, *env);
    if (!op) return exec_fail(std::move(op.error()));
    if (*op) {
      auto rows = drain_root(**op, columns, *env, ctx);
      if (rows) {
        result.rows = std::move(*rows);
        result.stats = {ctx.rows_scanned, ctx.records_loaded, env->chunk_reads};
        return result;
      }
      if (!env->retry_plain && !ops::names_hidden_binding(rows.error())) {
        return exec_fail(std::move(rows.error()));
      }
      // A record only the plain plan reads, or an error in terms of the hidden bindings: the
      // same statement again, from the start.
      op->reset();
      env = fresh_env();
      ctx.rows_scanned = 0;
      ctx.records_loaded = 0;
    }
    narrow_root_scan(root, *env);
    if (columns != nullptr) mark_final_projection(root, *env);
  }
  auto op = build(root, Row(), *env);
  if (!op) return exec_fail(std::move(op.error()));
  auto rows = drain_root(**op, columns, *env, ctx);
  if (!rows) return exec_fail(std::move(rows.error()));
  result.rows = std::move(*rows);
  result.stats = {ctx.rows_scanned, ctx.records_loaded, env->chunk_reads};
  return result;
}

ExecResult<void> check_column_names(const std::vector<std::string>& names) {
  for (auto it = names.begin(); it != names.end(); ++it) {
    if (std::find(names.begin(), it, *it) != it) {
      return exec_fail(ExecError::unsupported(
          fmt::format("two result columns named {}: name them apart with AS", *it)));
    }
  }
  return {};
}

std::optional<std::vector<std::string>> output_columns(const PlanNode& node) {
  const PlanNode* n = &node;
  for (;;) {
    if (const auto* f = n->as<PlanNode::Filter>(); f && f->input) {
      n = &*f->input;
    } else if (const auto* s = n->as<PlanNode::Sort>(); s && s->input) {
      n = &*s->input;
    } else if (const auto* l = n->as<PlanNode::Limit>(); l && l->input) {
      n = &*l->input;
    } else {
      break;
    }
  }
  auto name_of = [](const cypher::PlanItem& item) {
    return item.second ? *item.second : render_name(item.first);
  };
  if (const auto* p = n->as<PlanNode::Project>()) {
    std::vector<std::string> out;
    for (const auto& item : p->items) out.push_back(name_of(item));
    return out;
  }
  if (const auto* a = n->as<PlanNode::Aggregate>()) {
    std::vector<std::string> out;
    for (const auto& item : a->group) out.push_back(name_of(item));
    for (const auto& agg : a->aggs) out.push_back(agg.name);
    return out;
  }
  return std::nullopt;
}

void collect_vars(const PlanNode& node, std::vector<std::string>& out) {
  auto add = [&](const std::string& v) {
    if (std::find(out.begin(), out.end(), v) == out.end()) out.push_back(v);
  };
  auto add_opt = [&](const std::optional<std::string>& v) {
    if (v) add(*v);
  };
  auto sub = [&](const cypher::Box<PlanNode>& b) {
    if (b) collect_vars(*b, out);
  };
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (cypher::kNodeScan<T>) {
          add(x.var);
        } else if constexpr (std::is_same_v<T, PlanNode::EdgeUuidSeek>) {
          add_opt(x.edge_var);
          add_opt(x.src_var);
          add_opt(x.dst_var);
        } else if constexpr (std::is_same_v<T, PlanNode::Expand>) {
          add(x.to_var);
          add_opt(x.edge_var);
          add_opt(x.path_var);
        } else if constexpr (std::is_same_v<T, PlanNode::Filter> ||
                             std::is_same_v<T, PlanNode::Limit> ||
                             std::is_same_v<T, PlanNode::Project> ||
                             std::is_same_v<T, PlanNode::Aggregate> ||
                             std::is_same_v<T, PlanNode::Sort>) {
          sub(x.input);
        } else if constexpr (std::is_same_v<T, PlanNode::Unwind>) {
          sub(x.input);
          add(x.alias);
        } else if constexpr (std::is_same_v<T, PlanNode::Optional>) {
          sub(x.input);
          sub(x.pattern);
        } else if constexpr (std::is_same_v<T, PlanNode::Chain>) {
          sub(x.input);
          sub(x.next);
        } else if constexpr (std::is_same_v<T, PlanNode::CosineScan> ||
                             std::is_same_v<T, PlanNode::HnswTopK>) {
          add(x.anchor_var);
          add(x.score_var);
        }
      },
      node.v);
}

bool labels_match(std::span<const std::string> names, const v1::NodeRecord& node,
                  const graph::SchemaRegistry& registry) {
  if (names.empty()) return true;
  for (const auto& name : names) {
    auto id = registry.label_id(name);
    if (!id || *id > 0xFFFF) continue;
    if (std::find(node.labels().begin(), node.labels().end(), *id) != node.labels().end()) {
      return true;
    }
  }
  return false;
}

ExecResult<types::Uuid16> uuid_from_bytes(std::string_view bytes) {
  if (bytes.size() != types::Uuid16::kSize) {
    return exec_fail(ExecError::invalid_uuid("stored uuid is not 16 bytes"));
  }
  types::Uuid16::Bytes b;
  std::copy(bytes.begin(), bytes.end(), b.begin());
  return types::Uuid16(b);
}

}  // namespace kelvarin::exec
