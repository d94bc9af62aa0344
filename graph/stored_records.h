// The validating decoders of stored node and edge rows, the size-checked edge and node encoders,
// and the node existence test.
//
// The apply body reads `g_node` and `g_edge` rows only through these decoders. A row that breaks
// the store's own invariants (a key of the wrong shape or shard, an oversized value, an identifier
// of the wrong width, a uuid that differs from its key) is `Malformed` and is never written over.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "graph/error.h"
#include "kelvarin/v1/records.pb.h"
#include "storage/store.h"
#include "tulmdb/db/txn.h"
#include "types/uuid16.h"

namespace kelvarin::graph::apply {

// The largest encoded node or edge record, written or read back.
inline constexpr size_t kMaxRecordBytes = 1'048'576;

// A `g_node` row of `shard`: key checks, size check, decode, identifier widths, ACL tag, label
// ids, and the uuid against the key. Failures: Malformed, or Decode for undecodable bytes.
GraphResult<v1::NodeRecord> decode_stored_node_at(std::string_view key, std::string_view value,
                                                  uint32_t shard);
// The same into a fresh record the caller holds, where the record is kept: each move of a
// record between the read and its use costs a construction and a swap.
GraphStatus decode_stored_node_into(std::string_view key, std::string_view value, uint32_t shard,
                                    v1::NodeRecord& node);
// The same for a `g_edge` row (uuids of the edge, its endpoints and its episodes; its edge type).
GraphResult<v1::EdgeRecord> decode_stored_edge_at(std::string_view key, std::string_view value,
                                                  uint32_t shard);
// Whether a `g_node` row holds a Pack record, with every check and failure of
// `decode_stored_node_into` but without building the record, for the Pack record tests, which
// need the tag alone.
GraphResult<bool> stored_node_is_pack(std::string_view key, std::string_view value, uint32_t shard);

// Whether the node row of (shard, uuid) exists; a present row must decode, and its failure is
// returned rather than true.
GraphResult<bool> stored_node_exists(tulmdb::Txn& txn, const storage::Store& store, uint32_t shard,
                                     const types::Uuid16& uuid);

// The encoding of a record about to be written, or InvalidBatch "edge exceeds maximum encoded
// size" / "node exceeds maximum encoded size" above the record limit.
GraphResult<std::string> encode_checked_edge(const v1::EdgeRecord& edge);
GraphResult<std::string> encode_checked_node(const v1::NodeRecord& node);

}  // namespace kelvarin::graph::apply
