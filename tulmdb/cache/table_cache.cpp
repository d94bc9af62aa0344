/*
 * Keeps up to a fixed number of opened table readers, keyed by file id and tagged with the klog
 * path they were opened from. A lookup that misses releases the mutex, runs the opener, then locks
 * again and rechecks the map, since another thread may have filled the slot meanwhile. Readers are
 * shared, so dropping a slot leaves existing holders unaffected. An exception thrown while a
 * lookup holds the lock poisons the cache for later lookups and closes.
 */
#include "tulmdb/cache/table_cache.h"

#include <exception>
#include <utility>

namespace kelvarin::tulmdb {

namespace {

// Marks the cache poisoned when the scope it guards is left by an exception.
class PoisonOnUnwind {
 public:
  explicit PoisonOnUnwind(bool& flag) : flag_(flag), uncaught_(std::uncaught_exceptions()) {}
  ~PoisonOnUnwind() {
    // Comparing counts rather than testing for nonzero keeps a guard built during another unwind
    // from firing: 1 at entry and 1 at exit is a normal exit.
    if (std::uncaught_exceptions() > uncaught_) flag_ = true;
  }
  PoisonOnUnwind(const PoisonOnUnwind&) = delete;
  PoisonOnUnwind& operator=(const PoisonOnUnwind&) = delete;

 private:
  bool& flag_;
  int uncaught_;
};

}  // namespace

TableCache::TableCache(uint64_t capacity, TableOpener open)
    : capacity_(capacity == 0 ? 1 : capacity), open_(std::move(open)) {}

Result<std::shared_ptr<const Reader>> TableCache::get(const TableRef& ref) {
  {
    std::lock_guard lock(mu_);
    if (poisoned_) KV_FATAL("table cache poisoned");
    PoisonOnUnwind guard(poisoned_);
    ++clock_;
    // A matching id with a different path counts as a miss.
    if (auto it = map_.find(ref.file_id);
        it != map_.end() && it->second.klog_path == ref.klog_path) {
      it->second.last_use = clock_;
      return it->second.reader;
    }
  }

  auto opened = open_(ref);
  if (!opened) return fail(std::move(opened.error()));

  // Dropped after the lock is released.
  std::shared_ptr<const Reader> evicted_last;
  std::shared_ptr<const Reader> replaced;
  std::lock_guard lock(mu_);
  if (poisoned_) KV_FATAL("table cache poisoned");
  // Declared after the lock, so it is destroyed first and sets the flag while the mutex is still
  // held.
  PoisonOnUnwind guard(poisoned_);
  ++clock_;
  std::shared_ptr<const Reader> result;
  if (auto it = map_.find(ref.file_id); it == map_.end()) {
    map_.emplace(ref.file_id, Slot{*opened, clock_, ref.klog_path});
    result = *opened;
  } else if (it->second.klog_path == ref.klog_path) {
    it->second.last_use = clock_;
    result = it->second.reader;
  } else {
    // The other copy of a moved table: the one asked for now is the one the levels name.
    replaced = std::move(it->second.reader);
    it->second = Slot{*opened, clock_, ref.klog_path};
    result = *opened;
  }
  // The entry just touched holds the highest clock value and capacity is at least 1, so it is
  // never the victim. With capacity 2 and last uses 3, 5 and 6, the slot at 3 goes.
  while (map_.size() > capacity_) {
    auto oldest = map_.begin();
    for (auto it = map_.begin(); it != map_.end(); ++it) {
      if (it->second.last_use < oldest->second.last_use) oldest = it;
    }
    evicted_last = std::move(oldest->second.reader);
    map_.erase(oldest);
  }
  return result;
}

// Hands the reader to the caller, so a final release happens outside the lock.
std::shared_ptr<const Reader> TableCache::close(uint64_t file_id) {
  std::lock_guard lock(mu_);
  if (poisoned_) return nullptr;
  auto it = map_.find(file_id);
  if (it == map_.end()) return nullptr;
  std::shared_ptr<const Reader> r = std::move(it->second.reader);
  map_.erase(it);
  return r;
}

std::shared_ptr<const Reader> TableCache::close(uint64_t file_id, const std::string& klog_path) {
  std::lock_guard lock(mu_);
  if (poisoned_) return nullptr;
  auto it = map_.find(file_id);
  // A slot already replaced by the table's other copy stays open.
  if (it == map_.end() || it->second.klog_path != klog_path) return nullptr;
  std::shared_ptr<const Reader> r = std::move(it->second.reader);
  map_.erase(it);
  return r;
}

size_t TableCache::size() const {
  std::lock_guard lock(mu_);
  return map_.size();
}

bool TableCache::contains(uint64_t file_id) const {
  std::lock_guard lock(mu_);
  return map_.contains(file_id);
}

}  // namespace kelvarin::tulmdb
