// The edge incidence rows of `g_edge_incidence`: an edge's manifest (its tuple and local
// ownership), one endpoint incidence row, derived incidence row and edge endpoint witness row per
// local side, the per-endpoint incidence summary, and the lifecycle history that outlives the
// edge. The edge writes put these rows, the edge deletes remove them, and the validators of
// `bounded_read.h` prove them exact before anything changes.
//
// The endpoint summary folds the (role, edge) pairs recorded under one endpoint into a count, a
// XOR and a sum modulo 2^256 of per-pair digests: independent of the order in which pairs came,
// so a validator can recompute it from the endpoint's rows in key order.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "graph/error.h"
#include "kelvarin/v1/records.pb.h"
#include "storage/keys.h"
#include "storage/store.h"
#include "tulmdb/db/txn.h"
#include "types/uuid16.h"

namespace kelvarin::graph::apply {

using types::Uuid16;

// Which sides of an edge the applying shard stores: bit 0 the source side (`g_out` and the
// role-0 rows), bit 1 the destination side (`g_in` and the role-1 rows).
inline constexpr uint8_t kOwnSource = 1;
inline constexpr uint8_t kOwnDestination = 2;
inline constexpr uint8_t kOwnBoth = 3;

// Roles of an endpoint in incidence keys.
inline constexpr uint8_t kRoleSource = 0;
inline constexpr uint8_t kRoleDestination = 1;

// States of a lifecycle history row.
inline constexpr uint8_t kHistoryActive = 1;
inline constexpr uint8_t kHistoryTombstoned = 2;

// Source, edge type narrowed to 16 bits, destination.
struct EdgeTuple {
  Uuid16 source;
  uint16_t etype = 0;
  Uuid16 destination;
  friend bool operator==(const EdgeTuple&, const EdgeTuple&) = default;
};

// A parsed lifecycle history row.
struct EdgeHistory {
  uint8_t state = 0;
  uint8_t ownership = 0;
  EdgeTuple tuple;
  friend bool operator==(const EdgeHistory&, const EdgeHistory&) = default;
};

// The incidence a put or delete expects of an edge; ownership 0 means no edge is expected.
struct ExpectedIncidence {
  uint8_t ownership = 0;
  EdgeTuple tuple;
  friend bool operator==(const ExpectedIncidence&, const ExpectedIncidence&) = default;
};

using EndpointSummary = storage::keys::EndpointSummary;

// What the endpoint summary checks of one batch have proved: per endpoint, the fold of the
// endpoint incidence rows under it. The edge writes of the batch keep each fold exact as they add
// and remove rows, so that checking an endpoint again costs one point read instead of a scan of
// all its rows (a hub that gains n edges in one batch is otherwise checked in O(n^2) rows). An
// endpoint whose rows change in a way the fold cannot follow is forgotten and scanned again.
class EndpointIncidenceMemo {
 public:
  // The fold last proved for the endpoint, or nullptr.
  const EndpointSummary* find(const Uuid16& endpoint) const;
  void remember(const Uuid16& endpoint, const EndpointSummary& rows);
  void forget(const Uuid16& endpoint) { folds_.erase(endpoint); }
  void clear() {
    folds_.clear();
    connected_.clear();
  }
  // Whether the endpoint is held; a writer consults the store only for the ones that are.
  bool holds(const Uuid16& endpoint) const { return folds_.contains(endpoint); }
  // The row of (role, edge) under the endpoint was added (true) or removed (false).
  void apply_pair(const Uuid16& endpoint, uint8_t role, const Uuid16& edge, bool added);

  // Endpoints known to hold an adjacency row (g_out or g_in) in the batch's transaction: one
  // found there, or one the batch put. A hub gaining n edges in one batch would otherwise look
  // for its rows n times, each look copying the batch's own adjacency writes so far. Deleting an
  // adjacency row of an endpoint makes it unknown again.
  bool known_connected(const Uuid16& endpoint) const { return connected_.contains(endpoint); }
  void connected(const Uuid16& endpoint) { connected_.insert(endpoint); }
  void adjacency_deleted(const Uuid16& endpoint) { connected_.erase(endpoint); }

 private:
  std::unordered_map<Uuid16, EndpointSummary> folds_;
  std::unordered_set<Uuid16> connected_;
};

// The tuple of a record whose identifiers already passed the stored-record or write checks
// (16-byte `src` and `dst`, `etype` at most 65,535).
EdgeTuple edge_tuple_of(const v1::EdgeRecord& edge);

// The local ownership of an edge written at `shard`: 2 for a landed mirror, 1 when `dst_shard`
// is set and names another shard, else 3.
uint8_t local_ownership_of(const v1::EdgeRecord& edge, uint32_t shard, bool landed);

// The 32-byte digest of one (role, edge) pair.
storage::Digest32 endpoint_pair_digest(uint8_t role, const Uuid16& edge);

// The fold step: one more pair. A count already at the u64 maximum is ResourceLimit
// "endpoint incidence count".
GraphStatus add_to_endpoint_summary(EndpointSummary& summary, uint8_t role, const Uuid16& edge);

// A stored summary value: 72 bytes with a non-zero count, else Malformed.
GraphResult<EndpointSummary> decode_endpoint_summary(std::string_view value);

// Adds or removes one pair in the endpoint's stored summary; a summary brought to count 0 is
// deleted (its accumulators must then be zero).
GraphStatus update_endpoint_summary(tulmdb::Txn& txn, const storage::Store& store, uint32_t shard,
                                    const Uuid16& endpoint, uint8_t role, const Uuid16& edge,
                                    bool add);

// The manifest, then per local side (source first) the summary, endpoint incidence, derived
// incidence and witness rows. `memo`, when given, follows the endpoint incidence rows written.
GraphStatus put_edge_incidence_rows(tulmdb::Txn& txn, const storage::Store& store, uint32_t shard,
                                    const Uuid16& edge, const EdgeTuple& tuple, uint8_t ownership,
                                    EndpointIncidenceMemo* memo = nullptr);
// The reverse: per local side (source first) the summary pair and the three rows, then the
// manifest. `memo`, when given, follows the endpoint incidence rows deleted.
GraphStatus delete_edge_incidence_rows(tulmdb::Txn& txn, const storage::Store& store,
                                       uint32_t shard, const Uuid16& edge, const EdgeTuple& tuple,
                                       uint8_t ownership, EndpointIncidenceMemo* memo = nullptr);

// Writes the lifecycle history row (state 1 on puts, 2 on deletes); it is never removed.
GraphStatus put_edge_history(tulmdb::Txn& txn, const storage::Store& store, uint32_t shard,
                             const Uuid16& edge, uint8_t state, uint8_t ownership,
                             const EdgeTuple& tuple);

}  // namespace kelvarin::graph::apply
