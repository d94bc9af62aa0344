/*
 * Deletes the graph records and artifact chunks of one Pack scope by following its inventory rows.
 * Each row is resolved by `inventoried_record` to a stored record that provably belongs to the
 * wipe before that record is deleted. All reads and deletions go through the caller's transaction
 * and nothing is committed here, so after an error the caller must discard the transaction along
 * with the deletions already staged. Index rows and counts are not adjusted directly: the delete
 * functions are relied on for that, and the closing checks fail the cleanup if anything remains.
 */
#include "graph/apply/pack_cleanup.h"

#include "graph/apply/effect_util.h"
#include "graph/apply/node_edge_delete.h"
#include "graph/apply/pack_artifacts.h"
#include "graph/apply/pack_rows.h"
#include "graph/apply/scan.h"
#include "graph/stored_records.h"
#include "graph/read.h"
#include "kelvarin/v1/effects.pb.h"
#include "kelvarin/v1/records.pb.h"
#include "storage/keys.h"
#include "storage/store.h"

namespace kelvarin::graph::apply {

namespace {

using storage::Cf;
namespace keys = storage::keys;

std::unexpected<GraphError> malformed(std::string_view text) {
  return graph_fail(GraphError::malformed(std::string(text)));
}

// The record named by one inventory row of `kind`, proven to be of the cleanup's group and scope.
// Returns its uuid.
GraphResult<types::Uuid16> inventoried_record(tulmdb::Txn& txn, const storage::Store& store,
                                              uint32_t shard, const v1::WipeData& wipe,
                                              uint8_t kind, std::string_view key,
                                              std::string_view value) {
  // Any kind other than node is handled as an edge; the two callers pass only those kinds.
  const bool node = kind == kPackKindNode;
  // An inventory row says everything in its key, so a value of any length marks it as damaged.
  if (!value.empty()) return graph_fail(GraphError::malformed("Pack inventory value"));
  auto parsed = keys::parse_pack_record_key(key);
  if (!parsed) return graph_fail(GraphError::malformed("Pack inventory key"));
  // The scan prefix already selects these three fields; comparing the parsed ones keeps a misread
  // key from steering the deletion to another scope's record.
  if (parsed->kind != kind || parsed->scope != wipe.pack_scope_id() || parsed->shard != shard) {
    return graph_fail(GraphError::malformed(node ? "Pack node inventory mismatch"
                                                 : "Pack edge inventory mismatch"));
  }
  const std::string record_key =
      node ? keys::node_key(shard, parsed->element) : keys::edge_key(shard, parsed->element);
  auto row = read::get_optional(txn, store.cf(node ? Cf::g_node : Cf::g_edge), record_key);
  if (!row) return graph_fail(row.error());
  if (!*row) {
    return graph_fail(GraphError::malformed(node ? "Pack inventory node missing"
                                                 : "Pack inventory edge missing"));
  }
  std::string group;
  std::string tag_bytes;
  if (node) {
    auto record = decode_stored_node_at(record_key, **row, shard);
    if (!record) return graph_fail(record.error());
    group = record->group_id();
    tag_bytes = record->acl_tag();
  } else {
    auto record = decode_stored_edge_at(record_key, **row, shard);
    if (!record) return graph_fail(record.error());
    group = record->group_id();
    tag_bytes = record->acl_tag();
  }
  const char* outside = node ? "Pack node is outside exact cleanup scope"
                             : "Pack edge is outside exact cleanup scope";
  // A mismatch here is InvalidBatch, not Malformed: the record is readable, but the batch has no
  // claim to it. The tag check below follows the same rule.
  if (group != wipe.group_id()) return graph_fail(GraphError::invalid_batch(outside));
  auto tag = parse_stored_acl_tag(tag_bytes);
  if (!tag) return graph_fail(tag.error());
  // Both parts must match, since a tag of another kind could carry the same id.
  if (tag->kind() != types::AclTag::Kind::Pack || tag->id() != wipe.pack_scope_id()) {
    return graph_fail(GraphError::invalid_batch(outside));
  }
  return parsed->element;
}

}  // namespace

// A scope with no rows succeeds: both scans visit nothing and absent counts read as zero.
GraphStatus pack_cleanup_wipe(tulmdb::Txn& txn, const storage::Store& store, uint32_t shard,
                              const v1::WipeData& wipe, ApplyContext& ctx) {
  const uint64_t scope = wipe.pack_scope_id();
  const std::string inventory = keys::pack_record_prefix(shard, scope);
  const std::string artifacts = keys::pack_artifact_prefix(shard, scope);
  const auto& cf = store.cf(Cf::pack_index);

  // Edges first: every edge of the scope is gone before its endpoints are.
  auto edges = scan_prefix_bounded(
      txn, cf, inventory + static_cast<char>(kPackKindEdge), ctx.budget,
      [&](std::string_view key, std::string_view value) -> GraphStatus {
        auto uuid = inventoried_record(txn, store, shard, wipe, kPackKindEdge, key, value);
        if (!uuid) return graph_fail(uuid.error());
        auto removed = delete_edge_by_uuid(txn, store, shard, *uuid, ctx, false);
        if (!removed) return graph_fail(removed.error());
        return {};
      });
  if (!edges) return edges;

  auto nodes = scan_prefix_bounded(
      txn, cf, inventory + static_cast<char>(kPackKindNode), ctx.budget,
      [&](std::string_view key, std::string_view value) -> GraphStatus {
        auto uuid = inventoried_record(txn, store, shard, wipe, kPackKindNode, key, value);
        if (!uuid) return graph_fail(uuid.error());
        v1::DeleteNode del;
        // The explicit length matters because a uuid may contain zero bytes, which would end a C
        // string early.
        del.set_uuid(
            std::string(reinterpret_cast<const char*>(uuid->bytes().data()), types::Uuid16::kSize));
        // The scope's edges went in the first pass, so the node is deleted without asking for its
        // edges to be detached.
        del.set_detach(false);
        if (auto s = delete_node(txn, store, shard, del, ctx); !s) return s;
        if (auto s = delete_docid_row(txn, store, shard, *uuid); !s) return s;
        return txn_del(txn, store.cf(Cf::stats), keys::stats_key(shard, *uuid));
      });
  if (!nodes) return nodes;

  // Chunks draw on the same budget as the two scans, so the limit covers the cleanup as a whole.
  if (auto s = delete_prefix_streaming(txn, store, Cf::pack_index, artifacts, ctx.budget); !s) {
    return s;
  }

  // Read through the transaction, so the deletions above are visible; this must stay after both
  // passes.
  auto counts = read_pack_scope_counts_in_txn(txn, store, shard, scope);
  if (!counts) return graph_fail(counts.error());
  if (counts->nodes != 0 || counts->edges != 0) {
    return malformed("Pack cleanup left nonzero authoritative counts");
  }
  // The inventory prefix carries no kind byte, so a row of a kind that neither pass visits also
  // fails the cleanup.
  for (const std::string& prefix : {inventory, artifacts}) {
    auto left = pack_index_has_prefix(txn, store, prefix);
    if (!left) return graph_fail(left.error());
    if (*left) return malformed("Pack cleanup left authoritative inventory rows");
  }
  return {};
}

}  // namespace kelvarin::graph::apply
