/*
 * Stores pack artifacts as numbered chunks in the `pack_index` column family and streams them
 * back, checking each chunk and then the whole. Fork markers share that column family and the same
 * write-once rule, so repeating an identical write succeeds while a differing one fails. Chunk
 * checks come in two layers: a shape check on one message alone, and a copy loop that checks what
 * only the full sequence can show, namely gaps, totals and the overall digest. Small prefix probes
 * answer whether a scope still holds any rows. Functions that take a `Txn` work inside the
 * caller's transaction, while the others begin their own.
 */
#include "graph/apply/pack_artifacts.h"

#include <limits>

#include "common/blake3.h"
#include "common/cid.h"
#include "graph/apply/effect_util.h"
#include "graph/apply/scan.h"
#include "graph/read.h"
#include "kelvarin/v1/effects.pb.h"
#include "proto/canonical.h"
#include "storage/keys.h"
#include "storage/store.h"

namespace kelvarin::graph::apply {

namespace {

using storage::Cf;
namespace keys = storage::keys;

std::unexpected<GraphError> invalid(std::string_view text) {
  return graph_fail(GraphError::invalid_batch(std::string(text)));
}

// Wraps plain text as an engine error of kind Unknown. Iterator failures and sink failures both
// pass through here, so a caller cannot tell them apart by kind.
GraphError unknown_engine_error(std::string text) {
  return GraphError::tulm(tulmdb::TulmError(tulmdb::TulmError::Kind::Unknown, std::move(text)));
}

// Returns the raw digest bytes, not hex, so the result compares directly with the digest fields of
// the messages.
std::string digest_bytes(std::string_view bytes) {
  const common::Blake3Digest d = common::blake3(bytes);
  return std::string(reinterpret_cast<const char*>(d.data()), d.size());
}

// Puts `value` at `key` once: an identical committed row makes this a no-op, a different one
// fails with `conflict_text`.
GraphStatus put_once(tulmdb::Txn& txn, const tulmdb::ColumnFamilyRef& cf, std::string_view key,
                     const std::string& value, std::string_view conflict_text) {
  // Two layers of result: the outer one reports a failed read, the inner optional is empty when no
  // row exists yet.
  auto row = read::get_optional(txn, cf, key);
  if (!row) return graph_fail(row.error());
  if (*row) {
    if (**row == value) return {};
    return invalid(conflict_text);
  }
  return txn_put(txn, cf, key, value);
}

}  // namespace

// Checks everything one chunk can prove without its siblings. It neither reads storage nor
// compares chunks with each other.
GraphStatus validate_pack_artifact_chunk_shape(const v1::PutPackArtifactChunk& chunk) {
  if (chunk.pack_scope_id() == 0) return invalid("Pack artifact requires an exact nonzero scope");
  auto cid = common::parse_cid_bytes(chunk.pack_cid());
  if (!cid) return invalid("Pack artifact contains invalid CID bytes");
  // Re-encoding must reproduce the input exactly, because CIDs are later compared byte for byte
  // and a second spelling of the same CID would not match.
  if (cid->to_bytes() != chunk.pack_cid())
    return invalid("Pack artifact CID bytes are not canonical");
  if (chunk.total_chunks() < 1 || chunk.total_chunks() > kMaxPackArtifactChunks) {
    return invalid("Pack artifact chunk count exceeds limit");
  }
  if (chunk.ordinal() >= chunk.total_chunks()) {
    return invalid("Pack artifact ordinal exceeds chunk count");
  }
  const uint64_t len = chunk.bytes().size();
  if (len < 1 || len > kMaxPackChunkBytes) return invalid("Pack artifact chunk size exceeds limit");
  const uint64_t total = chunk.total_bytes();
  // Each chunk carries between 1 and `kMaxPackChunkBytes` bytes, which bounds the total from both
  // sides: with 3 chunks it must lie between 3 and 3 times that limit. The count is widened to 64
  // bits before multiplying.
  if (total < len || total < 1 || total > kMaxPackArtifactBytes || total < chunk.total_chunks() ||
      total > uint64_t{chunk.total_chunks()} * kMaxPackChunkBytes) {
    return invalid("Pack artifact total size is inconsistent");
  }
  if (chunk.artifact_digest().size() != common::kBlake3OutLen ||
      chunk.chunk_digest().size() != common::kBlake3OutLen) {
    return invalid("Pack artifact digest must be 32 bytes");
  }
  if (digest_bytes(chunk.bytes()) != chunk.chunk_digest()) {
    return invalid("Pack artifact chunk digest mismatch");
  }
  // A lone chunk is the whole artifact, so its size and digest must equal the artifact's. With
  // more chunks, this can only be settled once all of them are read.
  if (chunk.total_chunks() == 1 &&
      (total != len || chunk.artifact_digest() != chunk.chunk_digest())) {
    return invalid("single-chunk Pack artifact metadata mismatch");
  }
  return {};
}

// Reruns the shape check on a row read back and ties it to the ordinal in its key. Failures become
// `malformed` rather than `invalid_batch`, since the bad data is in storage and not in a request.
GraphStatus validate_stored_pack_artifact_chunk(const v1::PutPackArtifactChunk& chunk,
                                                uint32_t expected_ordinal) {
  if (chunk.ordinal() != expected_ordinal || !validate_pack_artifact_chunk_shape(chunk)) {
    return graph_fail(GraphError::malformed("stored Pack artifact chunk"));
  }
  return {};
}

// Compares the fields that all chunks of one artifact share. Ordinal, bytes and chunk digest are
// left out because they differ per chunk.
bool same_pack_artifact_identity(const v1::PutPackArtifactChunk& a,
                                 const v1::PutPackArtifactChunk& b) {
  return a.pack_scope_id() == b.pack_scope_id() && a.pack_cid() == b.pack_cid() &&
         a.total_chunks() == b.total_chunks() && a.total_bytes() == b.total_bytes() &&
         a.artifact_digest() == b.artifact_digest();
}

// The key holds shard, scope and ordinal but not the CID, so a chunk of another pack at an ordinal
// already taken in the scope is a conflict. The shape is not checked here; run
// `validate_pack_artifact_chunk_shape` beforehand.
GraphStatus put_pack_artifact_chunk(tulmdb::Txn& txn, const storage::Store& store, uint32_t shard,
                                    const v1::PutPackArtifactChunk& chunk) {
  return put_once(txn, store.cf(Cf::pack_index),
                  keys::pack_artifact_chunk_key(shard, chunk.pack_scope_id(), chunk.ordinal()),
                  proto::encode_canonical(chunk),
                  "Pack artifact chunk conflicts with committed bytes");
}

// The key is built from shard and marker id alone, so reusing an id with any other field changed
// is a conflict.
GraphStatus put_pack_fork_marker(tulmdb::Txn& txn, const storage::Store& store, uint32_t shard,
                                 const v1::PutPackForkMarker& marker) {
  auto id = effect_uuid(marker.marker_id());
  if (!id) return graph_fail(id.error());
  if (marker.group_id().empty() || marker.pack_cid().empty() || marker.operation_id().empty()) {
    return invalid("Pack fork marker identity must be non-empty");
  }
  return put_once(txn, store.cf(Cf::pack_index), keys::pack_fork_marker_key(shard, *id),
                  proto::encode_canonical(marker),
                  "Pack fork marker conflicts with committed operation");
}

// Gives an empty optional when the row is absent. A found row is only decoded; its shape and
// digests are not verified.
GraphResult<std::optional<v1::PutPackArtifactChunk>> read_pack_artifact_chunk_in_txn(
    tulmdb::Txn& txn, const storage::Store& store, uint32_t shard, uint64_t scope,
    uint32_t ordinal) {
  auto row = read::get_optional(txn, store.cf(Cf::pack_index),
                                keys::pack_artifact_chunk_key(shard, scope, ordinal));
  if (!row) return graph_fail(row.error());
  if (!*row) return std::optional<v1::PutPackArtifactChunk>{};
  v1::PutPackArtifactChunk chunk;
  if (auto d = proto::decode_canonical(**row, &chunk); !d) {
    return graph_fail(GraphError::decode(d.error()));
  }
  return std::optional<v1::PutPackArtifactChunk>{std::move(chunk)};
}

// Feeds the chunks to `sink` in ordinal order while hashing them. Bytes reach the sink before the
// final count and digest checks, so the caller must discard the output whenever this returns an
// error.
GraphStatus copy_pack_artifact(const storage::Store& store, uint32_t shard, uint64_t scope,
                               std::string_view expected_pack_cid, uint64_t max_bytes,
                               const PackArtifactSink& sink) {
  // The caller can lower the built-in limit but not raise it.
  const uint64_t limit = std::min(max_bytes, kMaxPackArtifactBytes);
  tulmdb::Txn txn = store.begin();
  const std::string prefix = keys::pack_artifact_prefix(shard, scope);
  // Without a successor the scan has no upper bound, and the `starts_with` test in the loop ends
  // it.
  auto upper = prefix_successor(prefix);
  tulmdb::Iterator it = txn.new_iterator_bounded(
      store.cf(Cf::pack_index), tulmdb::Bound::included(prefix),
      upper ? tulmdb::Bound::excluded(*upper) : tulmdb::Bound::unbounded());
  common::Blake3Hasher hasher;
  std::optional<v1::PutPackArtifactChunk> first;
  // Serves as both the next ordinal required and the number of chunks accepted so far.
  uint64_t expected = 0;
  uint64_t written = 0;
  for (it.seek(prefix); it.valid() && it.key().starts_with(prefix); it.next()) {
    auto key = keys::parse_pack_artifact_chunk_key(it.key());
    if (!key) return graph_fail(GraphError::malformed("Pack artifact chunk key"));
    // Rejects gaps and a missing start: for ordinals 0, 1, 3 the third row fails because 2 was
    // expected.
    if (key->shard != shard || key->scope != scope || key->ordinal != expected) {
      return graph_fail(GraphError::malformed("Pack artifact chunks are not consecutive"));
    }
    v1::PutPackArtifactChunk chunk;
    if (auto d = proto::decode_canonical(it.value(), &chunk); !d) {
      return graph_fail(GraphError::decode(d.error()));
    }
    if (auto s = validate_stored_pack_artifact_chunk(chunk, key->ordinal); !s) return s;
    if (chunk.pack_cid() != expected_pack_cid) {
      return graph_fail(GraphError::malformed("Pack artifact CID mismatch"));
    }
    if (!first) {
      // Refuses an oversized artifact by its declared total, before the sink has received
      // anything.
      if (chunk.total_bytes() > limit) {
        return graph_fail(GraphError::resource_limit("Pack artifact bytes"));
      }
      first = chunk;
    } else if (!same_pack_artifact_identity(*first, chunk)) {
      return graph_fail(GraphError::malformed("Pack artifact metadata mismatch"));
    }
    // Counts the actual bytes too, since the chunks may add up to more than the declared total.
    written += chunk.bytes().size();
    if (written > limit) return graph_fail(GraphError::resource_limit("Pack artifact bytes"));
    if (auto s = sink(chunk.bytes()); !s) return graph_fail(unknown_engine_error(s.error()));
    hasher.update(chunk.bytes());
    if (expected == std::numeric_limits<uint32_t>::max()) {
      return graph_fail(GraphError::malformed("Pack artifact ordinal overflow"));
    }
    ++expected;
  }
  // An iterator error also ends the loop, so it must be ruled out before the rows seen are judged
  // missing or incomplete.
  if (auto st = it.status(); !st)
    return graph_fail(unknown_engine_error(fmt::format("{}", st.error())));
  if (!first) return graph_fail(GraphError::malformed("Pack artifact is missing"));
  // Catches a lost tail, which the gap check cannot see: ordinals 0 and 1 of a 3-chunk artifact
  // leave `expected` at 2.
  if (expected != first->total_chunks() || written != first->total_bytes()) {
    return graph_fail(GraphError::malformed("Pack artifact is incomplete"));
  }
  // Chunk digests vouch for each piece alone; this one proves that the pieces together form the
  // declared artifact.
  const common::Blake3Digest d = hasher.finalize();
  if (std::string_view(reinterpret_cast<const char*>(d.data()), d.size()) !=
      first->artifact_digest()) {
    return graph_fail(GraphError::malformed("Pack artifact digest mismatch"));
  }
  return {};
}

// An id that `effect_uuid` rejects is an error, whereas a well-formed id with no row yields an
// empty optional.
GraphResult<std::optional<v1::PutPackForkMarker>> read_pack_fork_marker(
    const storage::Store& store, uint32_t shard, std::string_view marker_id) {
  auto id = effect_uuid(marker_id);
  if (!id) return graph_fail(id.error());
  tulmdb::Txn txn = store.begin();
  auto row =
      read::get_optional(txn, store.cf(Cf::pack_index), keys::pack_fork_marker_key(shard, *id));
  if (!row) return graph_fail(row.error());
  if (!*row) return std::optional<v1::PutPackForkMarker>{};
  v1::PutPackForkMarker marker;
  if (auto d = proto::decode_canonical(**row, &marker); !d) {
    return graph_fail(GraphError::decode(d.error()));
  }
  return std::optional<v1::PutPackForkMarker>{std::move(marker)};
}

GraphResult<PackScopeCounts> read_pack_scope_counts_in_txn(tulmdb::Txn& txn,
                                                           const storage::Store& store,
                                                           uint32_t shard, uint64_t scope) {
  return read_pack_scope_counts(txn, store, shard, scope);
}

GraphResult<PackScopeCounts> read_pack_scope_counts(const storage::Store& store, uint32_t shard,
                                                    uint64_t scope) {
  tulmdb::Txn txn = store.begin();
  return read_pack_scope_counts(txn, store, shard, scope);
}

// One seek is enough, as it lands on the first key at or after `prefix`. With keys "a1" and "c1",
// seeking "b" lands on "c1", which lacks the prefix, so the answer is false.
GraphResult<bool> pack_index_has_prefix(tulmdb::Txn& txn, const storage::Store& store,
                                        std::string_view prefix) {
  tulmdb::Iterator it = txn.new_iterator(store.cf(Cf::pack_index));
  it.seek(prefix);
  if (it.valid()) return it.key().starts_with(prefix);
  // An invalid iterator means either the end of the data or a failure, and only the status
  // separates them.
  if (auto st = it.status(); !st) {
    return graph_fail(unknown_engine_error(fmt::format("{}", st.error())));
  }
  return false;
}

// Looks at pack records and artifact chunks, both within one transaction. Fork markers are not
// considered, as their keys carry no scope.
GraphResult<bool> pack_scope_inventory_is_empty(const storage::Store& store, uint32_t shard,
                                                uint64_t scope) {
  tulmdb::Txn txn = store.begin();
  for (const std::string& prefix :
       {keys::pack_record_prefix(shard, scope), keys::pack_artifact_prefix(shard, scope)}) {
    auto has = pack_index_has_prefix(txn, store, prefix);
    if (!has) return graph_fail(has.error());
    if (*has) return false;
  }
  return true;
}

}  // namespace kelvarin::graph::apply
