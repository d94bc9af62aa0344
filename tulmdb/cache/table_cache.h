// The table cache: open table readers (footer, filter and index loaded) keyed by table file
// number, shared by all column families of a database, so that a table's index and filter are
// loaded once. Least recently used readers are dropped beyond the capacity; a dropped reader stays
// valid for everyone who still holds it.
//
// The cache sits below the table format: it holds readers without knowing how one is opened, and
// the database hands it the opener (`open_table` of sst/table_reader.h).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "tulmdb/cache/block_cache.h"
#include "tulmdb/comparator.h"
#include "tulmdb/error.h"
#include "tulmdb/storage.h"

namespace kelvarin::tulmdb {

class Reader;

// Everything needed to open one table's reader.
struct TableRef {
  std::string klog_path;
  std::shared_ptr<Storage> storage;
  std::shared_ptr<BlockCache> block_cache;
  std::shared_ptr<const Comparator> comparator;
  uint64_t file_id = 0;  // the cache key
};

// Opens the reader of one table.
using TableOpener = std::function<Result<std::shared_ptr<const Reader>>(const TableRef&)>;

class TableCache {
 public:
  // Capacity 0 is taken as 1.
  TableCache(uint64_t capacity, TableOpener open);

  // The cached reader of the table (opened from the same path), or a newly opened one (opened
  // outside the lock; of two threads opening the same table at once, the first insertion wins). An
  // open error is returned and nothing is cached.
  Result<std::shared_ptr<const Reader>> get(const TableRef& ref);
  // Removes the table's reader and returns it, if it was cached.
  std::shared_ptr<const Reader> close(uint64_t file_id);
  // The same, only when the cached reader was opened from `klog_path`: a part move leaves two
  // copies of one table under one file number, and retiring the old copy must not take the new
  // copy's reader with it.
  std::shared_ptr<const Reader> close(uint64_t file_id, const std::string& klog_path);

  uint64_t capacity() const { return capacity_; }
  size_t size() const;
  bool contains(uint64_t file_id) const;

 private:
  struct Slot {
    std::shared_ptr<const Reader> reader;
    uint64_t last_use = 0;
    // Where the reader was opened from. A part move copies a table to another tier under the same
    // file number: a lookup for the new copy must not be answered with the old copy's reader,
    // whose files the move deletes (they would stay open, and be read, for as long as the
    // reader lives).
    std::string klog_path;
  };

  mutable std::mutex mu_;
  std::unordered_map<uint64_t, Slot> map_;
  uint64_t clock_ = 0;
  uint64_t capacity_;
  TableOpener open_;
  // Set when an exception left the lock's scope half way through a change of the map.
  bool poisoned_ = false;
};

}  // namespace kelvarin::tulmdb
