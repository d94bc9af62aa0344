#include "tulmdb/cache/file_cache.h"

namespace kelvarin::tulmdb {

FileCache::FileCache(uint64_t capacity, std::shared_ptr<FileOps> ops)
    : capacity_(capacity == 0 ? 1 : capacity),
      ops_(std::move(ops)),
      map_(static_cast<size_t>(capacity_)) {}

Result<std::shared_ptr<RandomAccessFile>> FileCache::acquire(const std::string& path) {
  {
    std::lock_guard lock(mu_);
    if (auto* hit = map_.get(path)) return *hit;
  }
  // Opened outside the lock so that a slow open never holds up hits on other paths.
  auto opened = ops_->open_read(path);
  if (!opened) return opened;
  std::shared_ptr<RandomAccessFile> evicted;
  std::shared_ptr<RandomAccessFile> result;
  {
    std::lock_guard lock(mu_);
    if (auto* raced = map_.get(path)) {
      result = *raced;  // another thread got there first; ours is closed when it goes
    } else {
      result = *opened;
      if (auto old = map_.put(path, result)) evicted = std::move(old->second);
    }
  }
  // An evicted handle is closed here, outside the lock, unless someone still holds it.
  evicted.reset();
  return result;
}

void FileCache::evict(const std::string& path) {
  std::optional<std::shared_ptr<RandomAccessFile>> gone;
  std::lock_guard lock(mu_);
  gone = map_.remove(path);
}

size_t FileCache::size() const {
  std::lock_guard lock(mu_);
  return map_.size();
}

bool FileCache::contains(const std::string& path) const {
  std::lock_guard lock(mu_);
  return map_.peek(path) != nullptr;
}

}  // namespace kelvarin::tulmdb
