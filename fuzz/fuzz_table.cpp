// The table reader on damaged or hostile files. Input: a 4-byte little-endian klog length, the
// klog bytes, then the vlog bytes. Every read path runs: open (footer, index, filter), point
// lookups, forward and backward iteration with values, seeks, the filter.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "common/scratch_dir.h"
#include "tulmdb/cache/block_cache.h"
#include "tulmdb/cache/file_cache.h"
#include "tulmdb/comparator.h"
#include "tulmdb/sst/block.h"
#include "tulmdb/sst/bloom.h"
#include "tulmdb/sst/table_reader.h"
#include "tulmdb/storage.h"

namespace {

using namespace kelvarin::tulmdb;

void write_whole(const std::string& path, std::string_view bytes) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) std::abort();
  if (!bytes.empty() && std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size()) std::abort();
  std::fclose(f);
}

const std::string& klog_path() {
  // Both files are rewritten for every input: in memory where the machine has it.
  static const std::string* p = [] {
    std::string tmpl = kelvarin::common::scratch_parent() + "/kelvarin-fuzz-table-XXXXXX";
    if (mkdtemp(tmpl.data()) == nullptr) std::abort();
    return new std::string(tmpl + "/1.klog");
  }();
  return *p;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  if (in.size() < 4) return 0;
  const uint32_t klog_len = uint32_t{data[0]} | uint32_t{data[1]} << 8 | uint32_t{data[2]} << 16 |
                            uint32_t{data[3]} << 24;
  in.remove_prefix(4);
  const std::string_view klog = in.substr(0, klog_len);
  const std::string_view vlog = in.substr(klog.size());
  write_whole(klog_path(), klog);
  write_whole(vlog_path_for(klog_path()), vlog);

  static uint64_t file_id = 0;
  auto files = std::make_shared<FileCache>(4);
  auto storage = std::make_shared<LocalStorage>(files, false);
  auto blocks = std::make_shared<BlockCache>(1 << 20);
  auto r = Reader::open(klog_path(), storage, blocks, ++file_id, std::make_shared<Bytewise>());
  if (!r) return 0;
  const auto& reader = *r;

  std::vector<std::pair<std::string, uint64_t>> seen;
  SstIterator it(reader);
  int steps = 0;
  for (it.seek_to_first(); it.valid() && steps < 2000; it.next(), ++steps) {
    (void)it.value();
    if (seen.size() < 64) seen.emplace_back(std::string(it.key()), it.seq());
  }
  for (it.seek_to_last(); it.valid() && steps < 4000; it.prev(), ++steps) (void)it.value();
  // The filter the column family tests first (a damaged one may rule out any key): each test is
  // bounded work whatever the filter block says.
  if (const auto& filter = reader->filter()) {
    for (const auto& [key, seq] : seen) {
      filter->prefetch_hash(Bloom::hash_key(filter->hash_id(), key));
      (void)filter->may_contain(key);
    }
  }
  // A run of reads sharing one block memo, as a multi-key read makes them: each answer (or
  // error) must be the one a read without the memo gives.
  Reader::BlockMemo memo;
  for (const auto& [key, seq] : seen) {
    auto plain = reader->get_unfiltered(key, seq, 0);
    auto memoized = reader->get_unfiltered(key, seq, 0, &memo);
    if (bool(plain) != bool(memoized)) std::abort();
    if (plain && (plain->found != memoized->found || plain->value != memoized->value)) std::abort();
    it.seek(key, seq);
    it.seek_for_prev(key, seq);
  }
  // The same keys in one batch read: each answer (or error) must be the one its own read gives.
  std::vector<std::string_view> keys;
  for (const auto& [key, seq] : seen) keys.push_back(key);
  for (uint64_t seq : {uint64_t{1}, uint64_t{UINT64_MAX}}) {
    reader->get_each_unfiltered(keys, seq, 0, [&](size_t i, Result<MemLookup>&& got) {
      auto want = reader->get_unfiltered(keys[i], seq, 0);
      if (bool(want) != bool(got)) std::abort();
      if (!want) {
        if (want.error().text() != got.error().text()) std::abort();
      } else if (want->found != got->found || want->deleted != got->deleted ||
                 want->seq != got->seq || want->value != got->value) {
        std::abort();
      }
    });
  }
  it.seek("", UINT64_MAX);
  it.seek_for_prev("\xff\xff", 0);
  (void)reader->get_unfiltered("", UINT64_MAX, 0);
  return 0;
}
