/*
 * Walks the rows under a key prefix page by page and either hands them to a callback or deletes
 * them, and also removes the pair of rows that map a record to its document id. Both scan loops
 * read a page, move their lower bound just past its last key, work on the copied rows and stop at
 * the first empty page. All changes go into the caller's transaction and nothing is committed
 * here, so after an error the deletes already made stay pending there.
 */
#include "graph/apply/scan.h"

#include <utility>

#include "common/coding.h"
#include "storage/keys.h"

namespace kelvarin::graph::apply {

namespace {

namespace keys = storage::keys;
using storage::Cf;

// Byte-wise order, a proper prefix sorting first.
bool key_less(std::string_view a, std::string_view b) { return a.compare(b) < 0; }

}  // namespace

GraphResult<std::vector<ScanRow>> read_scan_page(tulmdb::Txn& txn,
                                                 const tulmdb::ColumnFamilyRef& cf,
                                                 std::string_view lower,
                                                 const std::optional<std::string>& upper,
                                                 AuthorizationBudget& budget) {
  std::vector<ScanRow> page;
  page.reserve(kScanPageRows);
  {
    tulmdb::Iterator it = txn.new_iterator_bounded(
        cf, tulmdb::Bound::included(std::string(lower)),
        upper ? tulmdb::Bound::excluded(*upper) : tulmdb::Bound::unbounded());
    it.seek_to_first();
    uint64_t page_bytes = 0;
    while (it.valid()) {
      const std::string_view key = it.key();
      const std::string_view value = it.value();
      uint64_t row_bytes = 0;
      // Checked before the comparison below, since a wrapped total would look small and let the
      // page keep growing.
      if (__builtin_add_overflow(uint64_t{key.size()}, uint64_t{value.size()}, &row_bytes) ||
          __builtin_add_overflow(page_bytes, row_bytes, &page_bytes)) {
        return graph_fail(GraphError::resource_limit(kByteCountLimit));
      }
      // Breaking before the charge leaves the row to be charged by the page that takes it. With
      // rows of 3 MiB and 2 MiB the total reaches 5 MiB while one row is held, so the second
      // waits.
      if (page_bytes > kScanPageBytes && !page.empty()) break;
      if (auto c = budget.charge(key.size(), value.size()); !c) {
        return graph_fail(std::move(c.error()));
      }
      // Copied because the page outlives the iterator that these views came from.
      page.push_back(ScanRow{std::string(key), std::string(value)});
      it.next();
      if (page.size() >= kScanPageRows) break;
    }
    // An iterator stops being valid at the end of the range and also on a failed read. Without
    // this check a failure would pass for a short page, or for the end of the scan.
    if (!it.status()) return graph_fail(GraphError::malformed("authorization iterator failure"));
  }
  return page;
}

GraphStatus scan_prefix_bounded(tulmdb::Txn& txn, const tulmdb::ColumnFamilyRef& cf,
                                std::string_view prefix, AuthorizationBudget& budget,
                                const ScanAction& action) {
  const std::optional<std::string> upper = prefix_successor(prefix);
  std::string lower(prefix);
  bool first_page = true;
  for (;;) {
    auto page = read_scan_page(txn, cf, lower, upper, budget);
    if (!page) return graph_fail(std::move(page.error()));
    // Only an empty page ends the scan, so 257 rows take three reads, of 256, 1 and 0 rows.
    if (page->empty()) return {};
    if (!first_page && key_less(page->front().key, lower)) {
      return graph_fail(GraphError::malformed("authorization iterator escaped its lower bound"));
    }
    first_page = false;
    // The smallest key above the page's last key.
    lower = page->back().key;
    lower.push_back('\0');
    for (const ScanRow& row : *page) {
      if (auto a = action(row.key, row.value); !a) return graph_fail(std::move(a.error()));
    }
  }
}

// A failure on a later page does not undo earlier ones: if the second page of 300 rows exceeds the
// budget, 256 deletes are already in the transaction.
GraphStatus delete_prefix_streaming(tulmdb::Txn& txn, const storage::Store& store,
                                    storage::Cf family, std::string_view prefix,
                                    AuthorizationBudget& budget) {
  const tulmdb::ColumnFamilyRef& cf = store.cf(family);
  return scan_prefix_bounded(txn, cf, prefix, budget,
                             [&](std::string_view key, std::string_view) -> GraphStatus {
                               if (auto d = txn.del(cf, key); !d) {
                                 return graph_fail(GraphError::tulm(std::move(d.error())));
                               }
                               return {};
                             });
}

GraphStatus delete_prefix_uncharged(tulmdb::Txn& txn, const storage::Store& store,
                                    storage::Cf family, std::string_view prefix) {
  const tulmdb::ColumnFamilyRef& cf = store.cf(family);
  const std::optional<std::string> upper = prefix_successor(prefix);
  std::string lower(prefix);
  // A loop of its own, because `scan_prefix_bounded` carries a single budget across all its pages.
  for (;;) {
    // Each page is counted on its own, so only the page bounds hold.
    AuthorizationBudget page_budget;
    auto page = read_scan_page(txn, cf, lower, upper, page_budget);
    if (!page) return graph_fail(std::move(page.error()));
    if (page->empty()) return {};
    lower = page->back().key;
    // No key sorts between a key and the same key with a zero byte added, so the inclusive bound
    // neither repeats nor skips a row.
    lower.push_back('\0');
    for (const ScanRow& row : *page) {
      if (auto d = txn.del(cf, row.key); !d) {
        return graph_fail(GraphError::tulm(std::move(d.error())));
      }
    }
  }
}

GraphStatus delete_docid_row(tulmdb::Txn& txn, const storage::Store& store, uint32_t shard,
                             const types::Uuid16& uuid) {
  const tulmdb::ColumnFamilyRef& cf = store.cf(Cf::d_docid);
  const std::string forward = keys::docid_key(shard, uuid);
  auto v = txn.get(cf, forward);
  if (!v) {
    // A missing forward row counts as success, so deleting the same record twice is harmless.
    if (v.error().kind() == tulmdb::TulmError::Kind::NotFound) return {};
    return graph_fail(GraphError::tulm(std::move(v.error())));
  }
  // Checked before either delete, so a malformed value leaves both rows in place.
  if (v->size() != 4)
    return graph_fail(GraphError::malformed("docid forward value is not 4 bytes"));
  // The reverse key is built from this id, which is why the forward row has to be read first.
  const uint32_t doc_id = common::get_be32(*v);
  if (auto d = txn.del(cf, forward); !d) return graph_fail(GraphError::tulm(std::move(d.error())));
  if (auto d = txn.del(cf, keys::docid_reverse_key(shard, doc_id)); !d) {
    return graph_fail(GraphError::tulm(std::move(d.error())));
  }
  return {};
}

}  // namespace kelvarin::graph::apply
