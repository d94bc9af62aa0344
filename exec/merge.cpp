// MERGE of one node or of one node-relationship-node pattern, by uuid: an element that exists
// (staged earlier in the script or stored and visible to the caller) is bound as it is; otherwise
// it is created from the pattern.
#include <fmt/format.h>

#include "exec/eval.h"
#include "exec/overlay.h"
#include "exec/write_steps.h"

namespace kelvarin::exec {

namespace {

// The uuid of the node bound to an endpoint pattern's variable; the node must still exist (the
// script may have deleted it since it was bound).
ExecResult<types::Uuid16> endpoint_uuid(const cypher::NodePattern& np, const Row& row,
                                        ExecContext& ctx) {
  if (!np.var) return exec_fail(ExecError::unsupported("MERGE edge endpoint needs a variable"));
  const RuntimeValue* v = row.get(*np.var);
  const NodeValue* n = v != nullptr ? v->if_node() : nullptr;
  if (n == nullptr) {
    return exec_fail(
        ExecError::type(fmt::format("MERGE edge endpoint '{}' is not a bound node", *np.var)));
  }
  auto still = ctx.node_visible(n->uuid);
  if (!still) return exec_fail(std::move(still.error()));
  if (!*still) {
    return exec_fail(missing_target(ctx, ElementKind::Node, n->uuid,
                                    fmt::format("MERGE edge endpoint '{}'", *np.var)));
  }
  return n->uuid;
}

// A MERGE binds its variable anew: one the row already binds would be rebound to another element
// behind the clauses after it, which read it as the element bound first.
ExecResult<void> refuse_bound(const std::optional<std::string>& var, const Row& row) {
  if (!var || row.get(*var) == nullptr) return {};
  return exec_fail(ExecError::unsupported(
      fmt::format("MERGE cannot bind the already bound variable '{}' again", *var)));
}

// The endpoints are the nodes their variables bind, used as they are: labels or properties given
// on one would be dropped without a word, as the edge is merged by its uuid alone.
ExecResult<void> refuse_endpoint_changes(const cypher::NodePattern& np, const Row& row) {
  // An endpoint its variable does not bind is refused by `endpoint_uuid`, with that reason.
  if (!np.var || row.get(*np.var) == nullptr) return {};
  const auto* map = np.props ? np.props->as<cypher::Expr::Map>() : nullptr;
  if (np.labels.empty() && (!np.props || (map != nullptr && map->entries.empty()))) return {};
  return exec_fail(ExecError::unsupported(fmt::format(
      "MERGE cannot add labels or properties to the bound endpoint '{}'; use SET", *np.var)));
}

}  // namespace

ExecResult<Row> exec_merge_node(const cypher::NodePattern& pattern, Row row, ExecContext& ctx,
                                WriteRun& run) {
  if (!pattern.var) return exec_fail(ExecError::unsupported("MERGE node requires a variable"));
  if (auto b = refuse_bound(pattern.var, row); !b) return exec_fail(std::move(b.error()));
  auto u = pattern_uuid(pattern.props, row, ctx);
  if (!u) return exec_fail(std::move(u.error()));
  if (!*u) return exec_fail(ExecError::unsupported("MERGE node requires a uuid property in M1"));
  const types::Uuid16 uuid = **u;
  Row out = std::move(row);
  // A pending put found as a load would find it, bound without the copy a load gives when the
  // statement's rows never show it (one per row of UNWIND ... MERGE over one node).
  if (const Overlay* o = ctx.overlay(); o != nullptr && run.bound_records_unread) {
    const auto* state = o->node(uuid);
    if (const auto* put = state != nullptr ? std::get_if<v1::NodeRecord>(state) : nullptr) {
      run.matched_not_created = true;
      bind_staged(out, *pattern.var, uuid, *put, run);
      return out;
    }
  }
  // Shared: a stored node found again by every row binds one record.
  auto found = ctx.load_node_shared(uuid);
  if (!found) return exec_fail(std::move(found.error()));
  if (*found != nullptr) {
    run.matched_not_created = true;
    out.bind(*pattern.var, RuntimeValue::node(uuid, std::move(*found)));
    return out;
  }
  v1::NodeRecord record;
  record.set_uuid(uuid_bytes(uuid));
  if (auto l = add_node_labels(record, pattern.labels, ctx, run); !l) {
    return exec_fail(std::move(l.error()));
  }
  if (auto p = apply_pattern_props(pattern.props, out, ctx, record); !p) {
    return exec_fail(std::move(p.error()));
  }
  if (auto s = stage_node(ctx, uuid, v1::NodeRecord(record)); !s) {
    return exec_fail(std::move(s.error()));
  }
  run.created_uuids.push_back(uuid_to_string(uuid));
  out.bind(*pattern.var, RuntimeValue::node(uuid, std::move(record)));
  return out;
}

ExecResult<Row> exec_merge_edge(const cypher::NodePattern& src, const cypher::RelPattern& rel,
                                const cypher::NodePattern& dst, Row row, ExecContext& ctx,
                                WriteRun& run) {
  if (auto b = refuse_bound(rel.var, row); !b) return exec_fail(std::move(b.error()));
  // One relationship is merged by its uuid: a range of hops would be merged as a single one.
  if (rel.var_length) {
    return exec_fail(ExecError::unsupported("MERGE cannot merge a variable-length relationship"));
  }
  for (const auto* np : {&src, &dst}) {
    if (auto c = refuse_endpoint_changes(*np, row); !c) return exec_fail(std::move(c.error()));
  }
  auto u = pattern_uuid(rel.props, row, ctx);
  if (!u) return exec_fail(std::move(u.error()));
  if (!*u) return exec_fail(ExecError::unsupported("MERGE edge requires a uuid property in M1"));
  const types::Uuid16 uuid = **u;
  auto found = ctx.load_edge(uuid);
  if (!found) return exec_fail(std::move(found.error()));
  Row out = std::move(row);
  if (*found) {
    run.matched_not_created = true;
    if (rel.var) out.bind(*rel.var, RuntimeValue::edge(uuid, std::move(**found)));
    return out;
  }
  auto first = endpoint_uuid(src, out, ctx);
  if (!first) return exec_fail(std::move(first.error()));
  auto second = endpoint_uuid(dst, out, ctx);
  if (!second) return exec_fail(std::move(second.error()));
  if (rel.types.empty()) {
    return exec_fail(ExecError::unsupported("MERGE edge requires a relationship type"));
  }
  v1::EdgeRecord edge;
  edge.set_edge_uuid(uuid_bytes(uuid));
  auto etype = intern_etype(ctx, run, rel.types.front());
  if (!etype) return exec_fail(std::move(etype.error()));
  edge.set_etype(*etype);
  // Stored in the direction written: (a)<-[r]-(b) runs from b to a.
  const bool reversed = rel.direction == cypher::Direction::In;
  edge.set_src(uuid_bytes(reversed ? *second : *first));
  edge.set_dst(uuid_bytes(reversed ? *first : *second));
  if (auto p = apply_pattern_props(rel.props, out, ctx, edge); !p) {
    return exec_fail(std::move(p.error()));
  }
  if (auto s = stage_edge(ctx, uuid, v1::EdgeRecord(edge)); !s) {
    return exec_fail(std::move(s.error()));
  }
  run.created_uuids.push_back(uuid_to_string(uuid));
  if (rel.var) out.bind(*rel.var, RuntimeValue::edge(uuid, std::move(edge)));
  return out;
}

}  // namespace kelvarin::exec
