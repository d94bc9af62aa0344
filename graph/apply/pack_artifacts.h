// The replicated rows a knowledge pack keeps on its shard beside its graph records: the chunks of
// its canonical container file (so every replica can serve the exact artifact after a failover),
// fork markers that make a logical fork idempotent, and the readers of those rows and of the
// scope's inventory. The inventory rows and counts themselves are kept by `pack_rows.h`.
//
// Chunks and fork markers are written once; a differing rewrite is refused, an identical one is a
// no-op.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "graph/apply/pack_rows.h"
#include "graph/error.h"

namespace kelvarin::v1 {
class PutPackArtifactChunk;
class PutPackForkMarker;
}  // namespace kelvarin::v1
namespace kelvarin::storage {
class Store;
}
namespace kelvarin::tulmdb {
class Txn;
}

namespace kelvarin::graph::apply {

inline constexpr uint32_t kMaxPackArtifactChunks = 2'048;
inline constexpr uint64_t kMaxPackChunkBytes = 262'144;
inline constexpr uint64_t kMaxPackArtifactBytes = 536'870'912;

// The chunk rules (InvalidBatch), in order: scope, canonical binary CID, chunk count, ordinal,
// chunk size, total size, digest widths, chunk digest, single-chunk metadata.
GraphStatus validate_pack_artifact_chunk_shape(const v1::PutPackArtifactChunk& chunk);
// A chunk read back from the store: its ordinal and the chunk rules; any failure is Malformed
// "stored Pack artifact chunk".
GraphStatus validate_stored_pack_artifact_chunk(const v1::PutPackArtifactChunk& chunk,
                                                uint32_t expected_ordinal);
// Same scope, CID, chunk count, total size and artifact digest.
bool same_pack_artifact_identity(const v1::PutPackArtifactChunk& a,
                                 const v1::PutPackArtifactChunk& b);

// Arm `put_pack_artifact_chunk`.
GraphStatus put_pack_artifact_chunk(tulmdb::Txn& txn, const storage::Store& store, uint32_t shard,
                                    const v1::PutPackArtifactChunk& chunk);
// Arm `put_pack_fork_marker`.
GraphStatus put_pack_fork_marker(tulmdb::Txn& txn, const storage::Store& store, uint32_t shard,
                                 const v1::PutPackForkMarker& marker);

// The committed chunk of (scope, ordinal), undecoded-checked (Decode on bad bytes), or none.
GraphResult<std::optional<v1::PutPackArtifactChunk>> read_pack_artifact_chunk_in_txn(
    tulmdb::Txn& txn, const storage::Store& store, uint32_t shard, uint64_t scope,
    uint32_t ordinal);

// Receives the bytes of a copied artifact in order; an error text aborts the copy.
using PackArtifactSink = std::function<std::expected<void, std::string>(std::string_view)>;

// Streams the stored artifact of the scope into `sink` chunk by chunk in a read transaction of its
// own, proving the chunks consecutive, consistent, complete and matching the artifact digest.
// Bytes handed to the sink before a failure stay handed.
GraphStatus copy_pack_artifact(const storage::Store& store, uint32_t shard, uint64_t scope,
                               std::string_view expected_pack_cid, uint64_t max_bytes,
                               const PackArtifactSink& sink);

// The committed fork marker, in a read transaction of its own.
GraphResult<std::optional<v1::PutPackForkMarker>> read_pack_fork_marker(const storage::Store& store,
                                                                        uint32_t shard,
                                                                        std::string_view marker_id);

// The scope's counts through the caller's transaction, or in one of its own.
GraphResult<PackScopeCounts> read_pack_scope_counts_in_txn(tulmdb::Txn& txn,
                                                           const storage::Store& store,
                                                           uint32_t shard, uint64_t scope);
GraphResult<PackScopeCounts> read_pack_scope_counts(const storage::Store& store, uint32_t shard,
                                                    uint64_t scope);

// Whether no record index row and no artifact chunk of the scope exists (fork markers and the
// counts row are not consulted).
GraphResult<bool> pack_scope_inventory_is_empty(const storage::Store& store, uint32_t shard,
                                                uint64_t scope);

// Whether some key of `pack_index` begins with `prefix`, through the transaction and uncharged;
// iterator failures are Tulm of kind Unknown.
GraphResult<bool> pack_index_has_prefix(tulmdb::Txn& txn, const storage::Store& store,
                                        std::string_view prefix);

}  // namespace kelvarin::graph::apply
