// Bounded prefix scans and streaming prefix deletes of the apply body.
//
// A prefix is read in pages of at most 256 rows or 4 MiB of keys and values, each page through a
// fresh bounded iterator of the batch's transaction; every row taken is charged to the batch's
// `AuthorizationBudget`, and the caller's action runs on a page only after its iterator has been
// released, so the action may delete or write rows of the family being scanned. The next page
// starts just after the previous page's last key. Paging, charges and the point of failure
// depend only on the transaction's view of the store, so every replica scans alike.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "graph/apply/budget.h"
#include "graph/error.h"
#include "storage/keys.h"
#include "storage/store.h"
#include "tulmdb/db/txn.h"
#include "types/uuid16.h"

namespace kelvarin::graph::apply {

inline constexpr size_t kScanPageRows = 256;
inline constexpr uint64_t kScanPageBytes = 4'194'304;

struct ScanRow {
  std::string key;
  std::string value;
  friend bool operator==(const ScanRow&, const ScanRow&) = default;
};

// The action run on each row of a scan, in ascending key order; its first error ends the scan.
using ScanAction = std::function<GraphStatus(std::string_view key, std::string_view value)>;

// The exclusive end of a prefix scan (none for an empty or all-0xFF prefix).
using storage::keys::prefix_successor;

// One page from `lower` (inclusive) to `upper` (exclusive, none: to the end of the family),
// charged row by row. A row that would push a non-empty page past the byte limit is left for the
// next page; a first row larger than the limit is taken alone. The iterator is released before
// this returns. Failures: ResourceLimit, Malformed "authorization iterator failure".
GraphResult<std::vector<ScanRow>> read_scan_page(tulmdb::Txn& txn,
                                                 const tulmdb::ColumnFamilyRef& cf,
                                                 std::string_view lower,
                                                 const std::optional<std::string>& upper,
                                                 AuthorizationBudget& budget);

// Every row whose key begins with `prefix`, page by page, through `action`.
GraphStatus scan_prefix_bounded(tulmdb::Txn& txn, const tulmdb::ColumnFamilyRef& cf,
                                std::string_view prefix, AuthorizationBudget& budget,
                                const ScanAction& action);

// Deletes every row of the family whose key begins with `prefix`; values are read and charged
// like any scanned row.
GraphStatus delete_prefix_streaming(tulmdb::Txn& txn, const storage::Store& store,
                                    storage::Cf family, std::string_view prefix,
                                    AuthorizationBudget& budget);

// Deletes every row of the family whose key begins with `prefix`, charging no budget: for rows
// each replica keeps of its own (access statistics, counters, vector graphs, the vector log an
// installed snapshot leaves out), whose number differs between replicas, so that counting them
// could reject a batch on one replica that another applies.
GraphStatus delete_prefix_uncharged(tulmdb::Txn& txn, const storage::Store& store,
                                    storage::Cf family, std::string_view prefix);

// Removes the forward and reverse `d_docid` rows of a record; nothing when it has no forward row.
// Not charged to any budget.
GraphStatus delete_docid_row(tulmdb::Txn& txn, const storage::Store& store, uint32_t shard,
                             const types::Uuid16& uuid);

}  // namespace kelvarin::graph::apply
