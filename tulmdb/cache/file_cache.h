// The file cache: open read-only file handles of the local storage back-end, keyed by path, least
// recently used evicted first. Evicting a handle never invalidates it: whoever acquired it keeps a
// shared reference to the open descriptor.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "tulmdb/cache/lru_map.h"
#include "tulmdb/error.h"
#include "tulmdb/storage.h"

namespace kelvarin::tulmdb {

class FileCache final : public OpenFileCache {
 public:
  // Capacity 0 is taken as 1.
  explicit FileCache(uint64_t capacity, std::shared_ptr<FileOps> ops = posix_file_ops());

  // The cached handle of `path`, or a newly opened one (Io when the file cannot be opened; the
  // cache is unchanged then). The file is opened outside the lock; of two threads that open the
  // same path at once, the later insertion yields to the earlier and its handle is closed.
  Result<std::shared_ptr<RandomAccessFile>> acquire(const std::string& path) override;
  void evict(const std::string& path) override;

  uint64_t capacity() const { return capacity_; }
  size_t size() const;
  bool contains(const std::string& path) const;

 private:
  uint64_t capacity_;
  std::shared_ptr<FileOps> ops_;
  mutable std::mutex mu_;
  LruMap<std::string, std::shared_ptr<RandomAccessFile>> map_;
};

}  // namespace kelvarin::tulmdb
