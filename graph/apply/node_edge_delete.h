// The graph-record deletes: `delete_node` (optionally detaching every incident edge) and
// `delete_edge`, and the single-edge removal that later wipes and merges reuse.
//
// A delete removes the record and every row derived from it in the batch's transaction; an edge
// leaves one trace, its lifecycle history turned to tombstoned. Vectors of a deleted record go
// through the vector log so that every replica's in-memory index drops them. Nothing is written
// for the other shard of a cross-shard edge.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "graph/apply/frame.h"
#include "graph/error.h"
#include "types/uuid16.h"

namespace kelvarin::v1 {
class DeleteNode;
}

namespace kelvarin::graph::apply {

GraphStatus delete_node(tulmdb::Txn& txn, const storage::Store& store, uint32_t shard,
                        const v1::DeleteNode& del, ApplyContext& ctx);

// The `delete_edge` effect: a 16-byte uuid, then `delete_edge_by_uuid` removing its vectors.
GraphStatus delete_edge(tulmdb::Txn& txn, const storage::Store& store, uint32_t shard,
                        std::string_view edge_uuid, ApplyContext& ctx);

// Removes one stored edge; false when there was none (after proving no leftover rows claim it).
GraphResult<bool> delete_edge_by_uuid(tulmdb::Txn& txn, const storage::Store& store, uint32_t shard,
                                      const types::Uuid16& edge, ApplyContext& ctx,
                                      bool keep_vectors);

// Deletes every key of the list from `x_range`.
GraphStatus delete_range_entries(tulmdb::Txn& txn, const storage::Store& store,
                                 const std::vector<std::string>& entries);

}  // namespace kelvarin::graph::apply
