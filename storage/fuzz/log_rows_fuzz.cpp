// Fuzz target (libFuzzer): the readers of the two node-local log stores over arbitrary stored
// rows. A store's rows come from its disk, so a damaged directory can hold keys and values of any
// length in any of the six families; the descending scan, payload lookup, trace, trim and clear
// must skip or stop at what they cannot read, never read past a row, and keep their orders.
//
// Input: rows, each a family byte (mod 6: dbg_events, dbg_payloads, dbg_meta, mop_trans,
// mop_index, mop_meta), a key length byte (mod 33), the key, a value length byte, the value. The
// first 32 bytes also choose the probes (scan bound, limit, ids, trim limits).
//
// Run it with -detect_leaks=0: the stores are reopened every 256 inputs, and the engine threads
// an input starts are not yet known to the per-input leak check, which then reports their first
// allocations. The check at exit, after every store has closed, still runs and finds none.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "common/coding.h"
#include "common/temp_dir.h"
#include "common/scratch_dir.h"
#include "storage/log_store.h"

namespace {

using namespace kelvarin;
using storage::LogStore;
using storage::MemOpStore;

void check(bool ok) {
  if (!ok) std::abort();
}

const storage::MemoryBudget kBudget{"fuzz", 0, 0, 100ull << 20};

// The stores with their families in reach, so that rows of any shape can be planted.
class RawLog : public LogStore {
 public:
  explicit RawLog(Parts&& p) : LogStore(std::move(p)) {}
  static std::shared_ptr<RawLog> open(const std::string& path) {
    auto p = open_db(path, {"dbg_events", "dbg_payloads", "dbg_meta"}, kBudget);
    check(p.has_value());
    return std::make_shared<RawLog>(std::move(*p));
  }
  const tulmdb::ColumnFamilyRef& family(size_t i) const { return cfs_[i]; }
};

class RawMemOp : public MemOpStore {
 public:
  explicit RawMemOp(Parts&& p) : MemOpStore(std::move(p)) {}
  static std::shared_ptr<RawMemOp> open(const std::string& path) {
    auto p = open_db(path, {"mop_trans", "mop_index", "mop_meta"}, kBudget);
    check(p.has_value());
    return std::make_shared<RawMemOp>(std::move(*p));
  }
  const tulmdb::ColumnFamilyRef& family(size_t i) const { return cfs_[i]; }
};

struct Stores {
  common::TempDir dir{"log-rows-fuzz"};
  std::shared_ptr<RawLog> log = RawLog::open(dir.sub("debug-log"));
  std::shared_ptr<RawMemOp> mop = RawMemOp::open(dir.sub("mem-ops"));
};

// Every wipe leaves tombstones that later scans step over: the stores start afresh now and then
// so that a long run keeps its pace.
Stores& stores() {
  static std::unique_ptr<Stores> s;
  static uint32_t runs = 0;
  if (!s || ++runs % 256 == 0) {
    s.reset();
    s = std::make_unique<Stores>();
  }
  return *s;
}

template <typename S>
void wipe(S& s) {
  auto txn = s.begin();
  for (size_t f = 0; f < 3; ++f) {
    auto it = txn.new_iterator(s.family(f));
    for (it.seek_to_first(); it.valid(); it.next())
      check(txn.del(s.family(f), it.key()).has_value());
    check(it.status().has_value());
  }
  check(txn.commit().has_value());
}

std::string_view take(std::string_view& in, size_t n) {
  n = std::min(n, in.size());
  std::string_view out = in.substr(0, n);
  in.remove_prefix(n);
  return out;
}

uint8_t take_byte(std::string_view& in) {
  if (in.empty()) return 0;
  const uint8_t b = static_cast<uint8_t>(in.front());
  in.remove_prefix(1);
  return b;
}

uint64_t word(std::string_view probes, size_t at) {
  std::array<char, 8> b{};
  for (size_t i = 0; i < 8 && at + i < probes.size(); ++i) b[i] = probes[at + i];
  return common::get_be64(b.data());
}

types::Uuid16 id_from(std::string_view probes, size_t at) {
  types::Uuid16::Bytes b{};
  for (size_t i = 0; i < b.size() && at + i < probes.size(); ++i) {
    b[i] = static_cast<uint8_t>(probes[at + i]);
  }
  return types::Uuid16(b);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  kelvarin::common::use_scratch_parent();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Stores& s = stores();
  wipe(*s.log);
  wipe(*s.mop);

  std::string_view in(reinterpret_cast<const char*>(data), size);
  const std::string_view probes = in.substr(0, std::min<size_t>(in.size(), 32));
  {
    auto log_txn = s.log->begin();
    auto mop_txn = s.mop->begin();
    while (!in.empty()) {
      const uint8_t family = take_byte(in) % 6;
      const std::string_view key = take(in, take_byte(in) % 33);
      const std::string_view value = take(in, take_byte(in));
      if (family < 3) {
        check(log_txn.put(s.log->family(family), key, value).has_value());
      } else {
        check(mop_txn.put(s.mop->family(family - 3), key, value).has_value());
      }
    }
    check(log_txn.commit().has_value());
    check(mop_txn.commit().has_value());
  }

  const uint64_t before = word(probes, 0);
  const size_t limit = static_cast<size_t>(word(probes, 8) % 64);
  for (auto bound : {std::optional<uint64_t>{}, std::optional<uint64_t>{before}}) {
    auto rows = s.log->scan_desc(bound, limit);
    check(rows.has_value());
    check(rows->size() <= limit);
    for (size_t i = 0; i < rows->size(); ++i) {
      if (bound) check((*rows)[i].seq < *bound);
      if (i > 0) check((*rows)[i].seq < (*rows)[i - 1].seq);
    }
  }
  check(s.log->payload(id_from(probes, 16)).has_value());

  const types::Uuid16 op = id_from(probes, 0);
  auto trace = s.mop->trace(op);
  check(trace.has_value());
  for (size_t i = 1; i < trace->size(); ++i) check((*trace)[i].seq > (*trace)[i - 1].seq);

  const uint64_t max_rows = word(probes, 16) % 8;
  const auto max_age = static_cast<int64_t>(word(probes, 24));
  const auto now = static_cast<int64_t>(word(probes, 8));
  check(s.log->trim(max_rows, max_age, now).has_value());
  check(s.mop->trim(max_rows, max_age, now).has_value());
  check(s.log->truncate(max_rows).has_value());
  return 0;
}
