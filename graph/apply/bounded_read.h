// Budgeted point reads and the validators of an edge's incidence rows.
//
// Before the apply body changes an edge or a node that edges hang on, it proves that the edge's
// derived rows (manifest, lifecycle history, endpoint incidence rows with their summaries, derived
// incidence rows, endpoint witnesses, `g_out` and `g_in`) are exactly what the stored record
// implies. A mismatch means the store broke its own invariants: `Malformed`, or `UpgradeRequired`
// for an edge without any manifest, and nothing is written over the damage.
//
// Every row found is charged to the batch's `AuthorizationBudget`; absent keys cost nothing.
// Nothing here writes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "graph/apply/budget.h"
#include "graph/apply/incidence.h"
#include "graph/error.h"
#include "kelvarin/v1/records.pb.h"
#include "storage/store.h"
#include "tulmdb/db/txn.h"
#include "types/uuid16.h"

namespace kelvarin::graph::apply {

// The value of `key` in the family, charged when found; none when absent.
GraphResult<std::optional<std::string>> get_opt_budgeted(tulmdb::Txn& txn,
                                                         const storage::Store& store,
                                                         storage::Cf family, std::string_view key,
                                                         AuthorizationBudget& budget);

// The decoded `g_edge` record of the edge, or none.
GraphResult<std::optional<v1::EdgeRecord>> edge_record_budgeted(tulmdb::Txn& txn,
                                                                const storage::Store& store,
                                                                uint32_t shard, const Uuid16& edge,
                                                                AuthorizationBudget& budget);

// The parsed lifecycle history of the edge, or none; an unparsable value is Malformed
// "edge history value".
GraphResult<std::optional<EdgeHistory>> edge_history_budgeted(tulmdb::Txn& txn,
                                                              const storage::Store& store,
                                                              uint32_t shard, const Uuid16& edge,
                                                              AuthorizationBudget& budget);

// A derived row that must exist with an empty value: absent is Malformed `missing_text`, a
// non-empty value Malformed "derived index value is not empty".
GraphStatus require_empty_point(tulmdb::Txn& txn, const storage::Store& store, storage::Cf family,
                                std::string_view key, std::string_view missing_text,
                                AuthorizationBudget& budget);

// Proves the derived rows of a stored edge exact; returns its local ownership (1 to 3).
GraphResult<uint8_t> validate_edge_incidence_exact(tulmdb::Txn& txn, const storage::Store& store,
                                                   uint32_t shard, const v1::EdgeRecord& edge,
                                                   AuthorizationBudget& budget);

// Recomputes the endpoint's summary from its endpoint incidence rows and compares it with the
// stored one (which must be absent exactly when there are no rows).
GraphStatus validate_endpoint_incidence_summary(tulmdb::Txn& txn, const storage::Store& store,
                                                uint32_t shard, const Uuid16& endpoint,
                                                AuthorizationBudget& budget);

// For each local side of the history: the endpoint's summary, then the edge's endpoint incidence
// row, which must be there when `present` and gone otherwise. A self-loop's endpoint is
// validated once.
GraphStatus validate_history_endpoints(tulmdb::Txn& txn, const storage::Store& store,
                                       uint32_t shard, const Uuid16& edge,
                                       const EdgeHistory& history, bool present,
                                       AuthorizationBudget& budget);

// A tombstoned edge keeps nothing but its history: no endpoint incidence, manifest, derived or
// witness row.
GraphStatus validate_tombstoned_history_clean(tulmdb::Txn& txn, const storage::Store& store,
                                              uint32_t shard, const Uuid16& edge,
                                              const EdgeHistory& history,
                                              AuthorizationBudget& budget);

// Proves that nothing of the edge exists while its record does not.
GraphStatus reject_edge_authority_without_record(tulmdb::Txn& txn, const storage::Store& store,
                                                 uint32_t shard, const Uuid16& edge,
                                                 const ExpectedIncidence& expected,
                                                 AuthorizationBudget& budget);

// A put of an edge uuid that has no stored record.
GraphStatus validate_missing_edge_for_put(tulmdb::Txn& txn, const storage::Store& store,
                                          uint32_t shard, const Uuid16& edge,
                                          const ExpectedIncidence& expected,
                                          AuthorizationBudget& budget);

// A delete of an edge uuid that has no stored record.
GraphStatus validate_missing_edge_for_delete(tulmdb::Txn& txn, const storage::Store& store,
                                             uint32_t shard, const Uuid16& edge,
                                             AuthorizationBudget& budget);

}  // namespace kelvarin::graph::apply
