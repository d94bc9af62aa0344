/*
 * Opens the data store as one engine database in the unified layout and hands back a Store holding
 * the database and its family handles in specification order. Store::open turns a memory budget
 * into per-family configurations, and open_unified folds them into a single shared memtable size,
 * stall limit and sync mode. Families already on disk keep their persisted settings, so the budget
 * shapes only families created in this open, and differences are reported on stderr. The sequence
 * functions at the end read the engine's commit counters to tell how far commits have become
 * visible.
 */
#include "storage/store.h"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <thread>

#include "common/env.h"
#include "common/log.h"
#include "common/text.h"
#include "storage/store_seq.h"
#include "tulmdb/db/db_inner.h"

namespace kelvarin::storage {

namespace db {

// Fills `out` by position: existing families go straight into their slot, while missing_at
// remembers the slots that the single create call must fill. With specs a, b, c and only b
// present, missing_at is {0, 2}, so created handles 0 and 1 land in out[0] and out[2].
tulmdb::Result<std::vector<tulmdb::ColumnFamilyRef>> resolve_column_families(
    tulmdb::DB& database, const std::vector<CfSpec>& specs) {
  std::vector<tulmdb::ColumnFamilyRef> out(specs.size());
  std::vector<size_t> missing_at;
  std::vector<CfSpec> missing;
  for (size_t i = 0; i < specs.size(); ++i) {
    if (auto cf = database.get_column_family(specs[i].first)) {
      out[i] = std::move(cf);
    } else {
      missing_at.push_back(i);
      missing.push_back(specs[i]);
    }
  }
  if (!missing.empty()) {
    auto created = database.create_column_families(missing);
    if (!created) return std::unexpected(std::move(created.error()));
    // The loop below indexes the created handles by position in `missing`, so a different count
    // would read out of range or leave empty slots.
    if (created->size() != missing.size()) {
      KV_FATAL("every family resolved or created");
    }
    for (size_t j = 0; j < missing.size(); ++j) out[missing_at[j]] = std::move((*created)[j]);
  }
  for (const auto& cf : out) {
    if (!cf) KV_FATAL("every family resolved or created");
  }
  return out;
}

bool unsafe_no_fsync() {
  return common::env::is_one_of("KELVARIN_UNSAFE_NO_FSYNC", {"true", "yes", "1"});
}

void warn_if_no_fsync(std::string_view store_name, bool existed) {
  if (!unsafe_no_fsync()) return;
  common::write_stderr_line(fmt::format(
      "*** {}=1 — fsync DISABLED for the {} store. A crash or power loss can lose ACKNOWLEDGED "
      "data. Benchmarking only. ***",
      "KELVARIN_UNSAFE_NO_FSYNC", store_name));
  if (existed) {
    common::write_stderr_line(
        "    NOTE: the data store's per-CF sync mode is persisted by tulmdb at CREATE, so an "
        "EXISTING data dir keeps the mode it was created with — this flag changes nothing for "
        "it. Use a fresh data dir for the flag to take effect.");
  }
}

// The error_code overload keeps a missing or unreadable path from throwing; any such error counts
// as no entries.
bool directory_has_entries(const std::string& path) {
  std::error_code ec;
  std::filesystem::directory_iterator it(path, ec);
  if (ec) return false;
  return it != std::filesystem::directory_iterator();
}

}  // namespace db

tulmdb::ColumnFamilyConfig data_family_config(const MemoryBudget& budget, WorkloadClass klass,
                                              tulmdb::SyncMode sync_mode) {
  auto c = tulmdb::ColumnFamilyConfig::defaults();
  c.write_buffer_size =
      MemoryBudget::write_buffer_for(budget, klass, memory_budget::workload_total_weight());
  c.max_immutable_memtables = stall_threshold_for(klass);
  c.sync_mode = sync_mode;
  c.sync_interval = kStoreSyncInterval;
  return c;
}

std::vector<CfSpec> data_family_specs(const MemoryBudget& budget, tulmdb::SyncMode sync_mode) {
  std::vector<CfSpec> specs;
  specs.reserve(kDataFamilies.size());
  for (const auto& f : kDataFamilies) {
    specs.emplace_back(std::string(f.name), data_family_config(budget, f.klass, sync_mode));
  }
  return specs;
}

// A 6 GiB budget gives 1536 MiB. For a 100 MiB budget the quarter is 25 MiB, so the engine's
// default is used instead.
uint64_t data_block_cache_bytes(const MemoryBudget& budget) {
  return std::max<uint64_t>(tulmdb::Options().block_cache_bytes, budget.budget_bytes / 4);
}

tulmdb::Options unified_options(std::string path, const std::vector<CfSpec>& specs,
                                tulmdb::SyncMode sync_mode, uint64_t block_cache_bytes) {
  tulmdb::Options o(std::move(path));
  if (block_cache_bytes != 0) o.block_cache_bytes = block_cache_bytes;
  // The node reads what it just wrote: a flushed table's blocks go to the block cache (only where
  // it has room), so first reads of new nodes and edges do not each read the file.
  o.fill_cache_on_flush = true;
  o.unified_memtable = true;
  o.unified_sync_mode = sync_mode;
  o.unified_sync_interval = kStoreSyncInterval;
  uint64_t total = 0;
  // Starts at 1, so the shared stall limit is never zero, even with no families.
  uint64_t stall = 1;
  for (const auto& [name, c] : specs) {
    total += c.write_buffer_size;
    stall = std::max<uint64_t>(stall, c.max_immutable_memtables);
  }
  // The sum keeps total memtable memory at what separate buffers would use: 34 families of 2 MiB
  // give 68 MiB.
  o.unified_write_buffer_size = total;
  o.unified_max_immutable_memtables = stall;
  return o;
}

// Persisted configurations are read through an open database, so the first open uses sizes guessed
// from `specs`. The options are then recomputed from what was found, and the database is reopened
// only if they differ. On a fresh directory nothing is found, the guess stands and one open is
// enough.
tulmdb::Result<tulmdb::DB> open_unified(const std::string& path, const std::vector<CfSpec>& specs,
                                        tulmdb::SyncMode sync_mode, bool keep_persisted_sync,
                                        uint64_t block_cache_bytes,
                                        std::shared_ptr<tulmdb::FileOps> file_ops) {
  const tulmdb::Options first = unified_options(path, specs, sync_mode, block_cache_bytes);
  auto opened = tulmdb::DB::open(first, file_ops);
  if (!opened) return opened;
  std::vector<CfSpec> governing = specs;
  bool first_exists = false;
  for (size_t i = 0; i < governing.size(); ++i) {
    // A family not yet created keeps its entry from `specs` and so still counts towards the shared
    // size.
    if (!opened->get_column_family(governing[i].first)) continue;
    auto persisted = opened->column_family_config(governing[i].first);
    if (!persisted) continue;
    governing[i].second = *persisted;
    if (i == 0) first_exists = true;
  }
  // For a store created with Interval and opened with the switch on, the first open ran with None;
  // this picks Interval, which forces the reopen below. Without keep_persisted_sync the caller's
  // mode wins, so a store created with None syncs again.
  const tulmdb::SyncMode mode =
      keep_persisted_sync && first_exists ? governing[0].second.sync_mode : sync_mode;
  const tulmdb::Options want = unified_options(path, governing, mode, block_cache_bytes);
  // The cache size needs no comparison, since both option sets were given the same value.
  if (want.unified_write_buffer_size == first.unified_write_buffer_size &&
      want.unified_max_immutable_memtables == first.unified_max_immutable_memtables &&
      want.unified_sync_mode == first.unified_sync_mode) {
    return opened;
  }
  (void)opened->close();
  return tulmdb::DB::open(want, std::move(file_ops));
}

uint64_t visible_seq(const Store& store) { return store.database().inner()->visible_seq.load(); }

// next_seq is the number the next commit will take, so the newest one taken is one less: 8 gives
// 7. The zero check stops the unsigned subtraction from wrapping, which would make
// wait_until_visible spin forever.
uint64_t assigned_seq(const Store& store) {
  const uint64_t next = store.database().inner()->next_seq.load();
  return next == 0 ? 0 : next - 1;
}

void wait_until_visible(const Store& store) {
  // Read once, before the loop, so commits that start later do not lengthen the wait. The loop has
  // no timeout.
  const uint64_t assigned = assigned_seq(store);
  while (visible_seq(store) < assigned) std::this_thread::yield();
}

uint64_t oldest_read_seq(const Store& store) { return store.database().inner()->oldest_snapshot(); }

StorageResult<std::shared_ptr<Store>> Store::open(std::string_view path) {
  return open(path, memory_budget::global());
}

StorageResult<std::shared_ptr<Store>> Store::open(std::string_view path_bytes,
                                                  const MemoryBudget& budget,
                                                  std::shared_ptr<tulmdb::FileOps> file_ops) {
  // The name is used as given: a name that is not UTF-8, converted to text, would be another
  // directory.
  const std::string path(path_bytes);
  // Before the engine touches the directory: its open creates LOCK and MANIFEST there.
  const bool existed = db::directory_has_entries(path);
  const bool no_fsync = db::unsafe_no_fsync();
  const auto sync_mode = no_fsync ? tulmdb::SyncMode::None : tulmdb::SyncMode::Interval;
  const auto specs = data_family_specs(budget, sync_mode);

  // Under the switch, a directory that already held a store keeps syncing the way it was
  // created: the switch never turns syncing off for existing data.
  auto opened = open_unified(path, specs, sync_mode, /*keep_persisted_sync=*/no_fsync && existed,
                             data_block_cache_bytes(budget), std::move(file_ops));
  if (!opened) return std::unexpected(StorageError(std::move(opened.error())));
  tulmdb::DB database = std::move(*opened);

  if (no_fsync) db::warn_if_no_fsync("data", existed);

  // Families not yet created are skipped, so a fresh directory reports nothing. Only the buffer
  // size and stall limit are compared; a different sync mode is not counted.
  size_t deviating = 0;
  const CfSpec* first = nullptr;
  uint64_t first_persisted = 0;
  for (const auto& spec : specs) {
    if (!database.get_column_family(spec.first)) continue;
    auto persisted = database.column_family_config(spec.first);
    if (!persisted) continue;
    if (persisted->write_buffer_size != spec.second.write_buffer_size ||
        persisted->max_immutable_memtables != spec.second.max_immutable_memtables) {
      // The post-increment lets only the first deviating family supply the example in the message.
      // `first` points into `specs`, which outlives its use.
      if (deviating++ == 0) {
        first = &spec;
        first_persisted = persisted->write_buffer_size;
      }
    }
  }
  // The shifts round down to whole MiB, so a persisted buffer of 21,655,296 bytes prints as 20.
  if (deviating != 0) {
    common::write_stderr_line(fmt::format(
        "memory budget: {} column families carry a persisted config that deviates from the "
        "current budget (e.g. {}: write buffer {} MiB persisted vs {} MiB budgeted); CF budgets "
        "apply at create — recreate the data dir to apply the current budget",
        deviating, first->first, first_persisted >> 20, first->second.write_buffer_size >> 20));
  }

  auto cfs = db::resolve_column_families(database, specs);
  if (!cfs) {
    (void)database.close();
    return std::unexpected(StorageError(std::move(cfs.error())));
  }
  // Store::cf indexes the handles by family without a bounds check, so their count and order must
  // match kDataFamilies.
  if (cfs->size() != kDataFamilyCount) KV_FATAL("a data store has 34 column families");
  return std::make_shared<Store>(std::move(database), std::move(*cfs));
}

}  // namespace kelvarin::storage
