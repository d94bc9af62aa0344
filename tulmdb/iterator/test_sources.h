// Test helpers shared by the iterator and compaction tests: versions written to real memtables and
// to real table files in a temporary directory, opened through a local storage back-end.
#pragma once

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/temp_dir.h"
#include "common/testutil/file_bytes.h"
#include "tulmdb/cache/block_cache.h"
#include "tulmdb/cache/file_cache.h"
#include "tulmdb/comparator.h"
#include "tulmdb/iterator/child_iter.h"
#include "tulmdb/memtable/memtable.h"
#include "tulmdb/sst/table_reader.h"
#include "tulmdb/sst/table_writer.h"
#include "tulmdb/storage.h"

namespace kelvarin::tulmdb::testing_sources {

struct V {
  std::string key;
  uint64_t seq = 0;
  std::string value{};
  bool tombstone = false;
  int64_t expire_at = 0;
  bool aux = false;
  friend bool operator==(const V&, const V&) = default;
};

inline void sort_internal(std::vector<V>& vs, const Comparator& cmp) {
  std::stable_sort(vs.begin(), vs.end(), [&](const V& a, const V& b) {
    const int c = cmp.compare(a.key, b.key);
    return c < 0 || (c == 0 && a.seq > b.seq);
  });
}

class Sources {
 public:
  explicit Sources(std::shared_ptr<const Comparator> cmp = std::make_shared<Bytewise>())
      : cmp_(std::move(cmp)) {}

  const std::shared_ptr<const Comparator>& cmp() const { return cmp_; }
  const common::TempDir& dir() const { return dir_; }

  std::shared_ptr<Memtable> memtable(const std::vector<V>& vs) const {
    auto m = Memtable::make(cmp_);
    for (const V& v : vs) m->put(v.key, v.value, v.seq, v.expire_at, v.tombstone, v.aux);
    return m;
  }

  // Writes the versions (any order) as table `id` and returns its klog path; the writer's
  // account of the table into `meta` when given.
  std::string write_table(std::vector<V> vs, uint64_t block_size = 4096,
                          uint64_t value_log_threshold = 512, FileMeta* meta = nullptr) {
    sort_internal(vs, *cmp_);
    const uint64_t id = next_id_++;
    const std::string path = dir_.sub(std::to_string(id) + ".klog");
    WriterOptions o;
    o.comparator = cmp_;
    o.block_size = block_size;
    o.value_log_threshold = value_log_threshold;
    auto w = Writer::create(path, o);
    if (!w) return {};
    for (const V& v : vs) {
      if (!w->add(v.key, v.value, v.seq, v.expire_at, v.tombstone, v.aux)) return {};
    }
    auto fm = w->finish();
    if (!fm) return {};
    if (meta != nullptr) *meta = std::move(*fm);
    ids_[path] = id;
    return path;
  }

  // Opens a table with a fresh block cache, so that damage made to the file after it was written
  // is seen.
  std::shared_ptr<const Reader> open(const std::string& path) {
    return open(path, std::make_shared<BlockCache>(1 << 20));
  }
  // The same through a given block cache.
  std::shared_ptr<const Reader> open(const std::string& path, std::shared_ptr<BlockCache> cache) {
    auto r = Reader::open(path, storage_, std::move(cache), ids_[path], cmp_);
    return r ? *r : nullptr;
  }
  // Deletes a table's files; readers that have it open keep reading it.
  void unlink(const std::string& path) {
    std::remove(path.c_str());
    std::remove(vlog_path_for(path).c_str());
    storage_->release(path);
    storage_->release(vlog_path_for(path));
  }

  std::unique_ptr<ChildIter> table(std::vector<V> vs, uint64_t block_size = 4096) {
    return table_child(open(write_table(std::move(vs), block_size)));
  }
  std::unique_ptr<ChildIter> mem(const std::vector<V>& vs) const { return mem_child(memtable(vs)); }

  // Every version of a table, in file order.
  std::vector<V> read_all(const std::string& path) {
    std::vector<V> out;
    auto r = open(path);
    if (!r) return out;
    auto c = table_child(r);
    for (c->seek_to_first(); c->valid(); c->next()) {
      V v{std::string(c->user_key()), c->seq(), {}, c->tombstone(), c->expire_at(), c->aux()};
      if (!c->value_into(v.value)) break;
      out.push_back(std::move(v));
    }
    return out;
  }

 private:
  std::shared_ptr<const Comparator> cmp_;
  common::TempDir dir_{"tulm-iter"};
  std::shared_ptr<Storage> storage_ =
      std::make_shared<LocalStorage>(std::make_shared<FileCache>(64), false);
  std::map<std::string, uint64_t> ids_;
  uint64_t next_id_ = 1;
};

}  // namespace kelvarin::tulmdb::testing_sources
