// DELETE and DETACH DELETE of bound nodes and relationships. A node's stored edges are read at the
// statement's snapshot and weighed against the overlay: plain DELETE needs every one of them gone
// by the end of the statement (a statement may delete a node before its relationships, in one
// clause or over several rows, as `DELETE n, r` does); DETACH DELETE marks the node's deletion as
// detaching (the apply removes the stored edges) and deletes the edges the script itself staged
// for the node.
#include <fmt/format.h>

#include "exec/eval.h"
#include "exec/overlay.h"
#include "exec/write_steps.h"
#include "graph/read.h"

namespace kelvarin::exec {

namespace {

bool staged_deleted(const Overlay& overlay, const types::Uuid16& edge) {
  const auto* s = overlay.edge(edge);
  return s != nullptr && std::holds_alternative<Overlay::DeletedEdge>(*s);
}

// Edges the script staged (not deleted) that start or end at the node, in staging order.
std::vector<std::pair<types::Uuid16, const v1::EdgeRecord*>> staged_edges_of(
    const Overlay& overlay, const std::string& node) {
  std::vector<std::pair<types::Uuid16, const v1::EdgeRecord*>> out;
  for (const auto& u : overlay.edge_order()) {
    const auto* put = std::get_if<v1::EdgeRecord>(overlay.edge(u));
    if (put != nullptr && (put->src() == node || put->dst() == node)) out.emplace_back(u, put);
  }
  return out;
}

// What a stored edge of `node` is for the script: standing, gone (deleted, or restaged between
// other nodes), or gone with the detaching delete of its other end.
enum class StoredEdge : uint8_t { Stands, Gone, GoneWithOtherEnd };

StoredEdge stored_edge_state(const Overlay& overlay, const std::string& node,
                             const graph::Neighbor& nb) {
  if (const auto* s = overlay.edge(nb.edge)) {
    const auto* put = std::get_if<v1::EdgeRecord>(s);
    return put == nullptr || (put->src() != node && put->dst() != node) ? StoredEdge::Gone
                                                                        : StoredEdge::Stands;
  }
  const auto* other = overlay.node(nb.neighbor);
  const auto* deleted = other != nullptr ? std::get_if<Overlay::DeletedNode>(other) : nullptr;
  return deleted != nullptr && deleted->detach ? StoredEdge::GoneWithOtherEnd : StoredEdge::Stands;
}

ExecResult<std::vector<graph::Neighbor>> stored_edges_of(ExecContext& ctx, const types::Uuid16& n) {
  std::vector<graph::Neighbor> out;
  for (bool outgoing : {true, false}) {
    auto r = outgoing
                 ? graph::read::expand_out(ctx.txn(), ctx.store(), ctx.shard(), n, std::nullopt)
                 : graph::read::expand_in(ctx.txn(), ctx.store(), ctx.shard(), n, std::nullopt);
    if (!r) return exec_fail(ExecError::graph(std::move(r.error())));
    for (const auto& nb : *r) out.push_back(nb);
  }
  return out;
}

ExecResult<void> delete_node(const NodeValue& n, bool detach, ExecContext& ctx, WriteRun& run) {
  if (is_pack_tag(n.record().acl_tag())) return exec_fail(ExecError::pack_immutable());
  Overlay& overlay = *ctx.overlay();
  const std::string node_bytes = uuid_bytes(n.uuid);
  if (!detach) {
    // A node the script has already deleted with DETACH stays deleted so: its relationships go
    // with it, and a later plain delete of it has nothing left to weigh.
    if (const auto* state = overlay.node(n.uuid)) {
      const auto* deleted = std::get_if<Overlay::DeletedNode>(state);
      if (deleted != nullptr && deleted->detach) return {};
    }
    // Weighed when the statement ends: its later rows and items may still delete the edges.
    PlainDelete pending{n.uuid, {}};
    for (const auto& [u, rec] : staged_edges_of(overlay, node_bytes)) {
      pending.staged_edges.push_back(u);
    }
    run.plain_deletes.push_back(std::move(pending));
    overlay.delete_node(n.uuid, false);
    overlay.drop_vectors(n.uuid);
    return {};
  }
  auto stored = stored_edges_of(ctx, n.uuid);
  if (!stored) return exec_fail(std::move(stored.error()));
  for (const auto& nb : *stored) {
    const types::Uuid16& e = nb.edge;
    if (staged_deleted(overlay, e)) continue;
    overlay.drop_vectors(e);
    auto edge = ctx.load_edge(e);
    if (!edge) return exec_fail(std::move(edge.error()));
    if (*edge) {
      if (is_pack_tag((*edge)->acl_tag())) return exec_fail(ExecError::pack_immutable());
      continue;
    }
    // Stored but not loaded: hidden by the caller's scope, or gone with an end the script has
    // already deleted. Only the first is an edge the detach must not remove behind the caller.
    auto raw = graph::read::get_edge(ctx.txn(), ctx.store(), ctx.shard(), e);
    if (!raw) return exec_fail(ExecError::graph(std::move(raw.error())));
    if (*raw && is_pack_tag((*raw)->acl_tag())) return exec_fail(ExecError::pack_immutable());
    if (*raw && ctx.scope().kind == AclScope::Kind::Tags &&
        !ctx.scope().admits((*raw)->acl_tag())) {
      return exec_fail(ExecError::unsupported(
          fmt::format("relationship {} is outside the caller's access scope", uuid_to_string(e))));
    }
  }
  auto staged = staged_edges_of(overlay, node_bytes);
  for (const auto& [u, rec] : staged) {
    if (is_pack_tag(rec->acl_tag())) return exec_fail(ExecError::pack_immutable());
  }
  overlay.delete_node(n.uuid, true);
  overlay.drop_vectors(n.uuid);
  std::vector<types::Uuid16> doomed;
  for (const auto& [u, rec] : staged) doomed.push_back(u);
  for (const auto& u : doomed) {
    overlay.delete_edge(u);
    overlay.drop_vectors(u);
  }
  return {};
}

}  // namespace

ExecResult<Row> exec_delete(bool detach, const std::vector<cypher::Expr>& exprs, const Row& row,
                            ExecContext& ctx, WriteRun& run) {
  for (const auto& e : exprs) {
    auto v = eval(e, row, ctx);
    if (!v) return exec_fail(std::move(v.error()));
    if (const NodeValue* n = v->if_node()) {
      if (auto d = delete_node(*n, detach, ctx, run); !d) return exec_fail(std::move(d.error()));
    } else if (const EdgeValue* ed = v->if_edge()) {
      if (is_pack_tag(ed->record().acl_tag())) return exec_fail(ExecError::pack_immutable());
      ctx.overlay()->delete_edge(ed->uuid);
      ctx.overlay()->drop_vectors(ed->uuid);
    } else if (!v->is_null()) {
      return exec_fail(ExecError::type(
          fmt::format("DELETE expects a node or relationship, got {}", v->display())));
    }
  }
  return row;
}

ExecResult<void> check_plain_deletes(ExecContext& ctx, WriteRun& run) {
  auto pending = std::exchange(run.plain_deletes, {});
  Overlay& overlay = *ctx.overlay();
  for (const auto& d : pending) {
    // Deleted with DETACH after the plain delete: the detach takes the relationships along.
    if (const auto* state = overlay.node(d.node)) {
      const auto* deleted = std::get_if<Overlay::DeletedNode>(state);
      if (deleted != nullptr && deleted->detach) continue;
    }
    const std::string node_bytes = uuid_bytes(d.node);
    for (const auto& u : d.staged_edges) {
      const auto* s = overlay.edge(u);
      const auto* put = s != nullptr ? std::get_if<v1::EdgeRecord>(s) : nullptr;
      if (put != nullptr && (put->src() == node_bytes || put->dst() == node_bytes)) {
        return exec_fail(ExecError::delete_with_relationships());
      }
    }
    const auto* state = overlay.node(d.node);
    if (state != nullptr && std::holds_alternative<Overlay::DeletedNode>(*state) &&
        !staged_edges_of(overlay, node_bytes).empty()) {
      return exec_fail(ExecError::delete_with_relationships());
    }
    auto stored = stored_edges_of(ctx, d.node);
    if (!stored) return exec_fail(std::move(stored.error()));
    for (const auto& nb : *stored) {
      switch (stored_edge_state(overlay, node_bytes, nb)) {
        case StoredEdge::Stands:
          return exec_fail(ExecError::delete_with_relationships());
        case StoredEdge::GoneWithOtherEnd:
          // Deleted here too, so that the node's deletion applies whatever order the effects
          // of the two ends take.
          overlay.delete_edge(nb.edge);
          overlay.drop_vectors(nb.edge);
          break;
        case StoredEdge::Gone:
          break;
      }
    }
  }
  return {};
}

ExecResult<void> delete_detached_edges(ExecContext& ctx, const types::Uuid16& node) {
  auto stored = stored_edges_of(ctx, node);
  if (!stored) return exec_fail(std::move(stored.error()));
  Overlay& overlay = *ctx.overlay();
  for (const auto& nb : *stored) {
    if (overlay.edge(nb.edge) == nullptr) overlay.delete_edge(nb.edge);
  }
  return {};
}

}  // namespace kelvarin::exec
