#include "storage/log_store.h"

#include <algorithm>

#include "common/text.h"
#include "common/coding.h"

namespace kelvarin::storage {

namespace {

constexpr std::string_view kSeqHw = "seq_hw";
constexpr std::string_view kDropped = "dropped";
// ts u64 ‖ id (16 bytes): the head of a dbg_events value and the whole of a mop_index value.
constexpr size_t kStampLen = 24;

std::string u64_be(uint64_t v) {
  std::string s;
  common::put_be64(s, v);
  return s;
}

std::string_view uuid_view(const types::Uuid16& u) {
  return {reinterpret_cast<const char*>(u.bytes().data()), types::Uuid16::kSize};
}

types::Uuid16 uuid_from(std::string_view b) {
  types::Uuid16::Bytes u;
  std::copy_n(reinterpret_cast<const uint8_t*>(b.data()), types::Uuid16::kSize, u.begin());
  return types::Uuid16(u);
}

// An 8-byte big-endian meta row, or 0 when absent or of another length. A row the engine cannot
// read is an error: taken as 0, the high-water mark would number new events over stored ones.
tulmdb::Result<uint64_t> read_meta_u64(const tulmdb::DB& db, const tulmdb::ColumnFamilyRef& meta,
                                       std::string_view key) {
  auto txn = db.begin();
  auto v = txn.get(meta, key);
  if (!v) {
    if (v.error().kind() == tulmdb::TulmError::Kind::NotFound) return 0;
    return std::unexpected(std::move(v.error()));
  }
  if (v->size() != 8) return 0;
  return common::get_be64(*v);
}

uint64_t key_seq(std::string_view key) { return key.size() == 8 ? common::get_be64(key) : 0; }

// The trim walk shared by both stores. `order` is keyed by seq with values starting with ts and
// a 16-byte id; `also_delete` names the row that goes with each chosen one.
template <typename AlsoDelete>
tulmdb::Result<uint64_t> trim_walk(const tulmdb::DB& db, const tulmdb::ColumnFamilyRef& order,
                                   uint64_t max_rows, int64_t max_age_us, int64_t now_us,
                                   AlsoDelete also_delete) {
  auto txn = db.begin();
  auto it = txn.new_iterator(order);
  it.seek_to_first();
  if (!it.valid()) {
    if (auto s = it.status(); !s) return std::unexpected(s.error());
    return 0;
  }
  const uint64_t first = key_seq(it.key());
  auto last_it = txn.new_iterator(order);
  last_it.seek_to_last();
  if (!last_it.valid()) {
    if (auto s = last_it.status(); !s) return std::unexpected(s.error());
    return 0;
  }
  const uint64_t last = key_seq(last_it.key());
  const uint64_t count = last >= first ? last - first + 1 : 0;
  const bool has_excess = max_rows > 0 && count > max_rows;
  const uint64_t excess = has_excess ? count - max_rows : 0;
  // now - max_age in a wider type: an absurd age must not wrap into the future.
  const __int128 cutoff = static_cast<__int128>(now_us) - max_age_us;

  struct Chosen {
    std::string key;
    std::string stamp;
  };
  std::vector<Chosen> chosen;
  for (; it.valid(); it.next()) {
    const std::string_view v = it.value();
    if (v.size() < kStampLen) break;
    const auto ts = static_cast<int64_t>(common::get_be64(v));
    const bool too_old = max_age_us > 0 && static_cast<__int128>(ts) < cutoff;
    const bool over = has_excess && chosen.size() < excess;
    if (!too_old && !over) break;
    chosen.push_back({std::string(it.key()), std::string(v.substr(0, kStampLen))});
  }
  if (auto s = it.status(); !s) return std::unexpected(s.error());

  auto w = db.begin();
  for (const auto& c : chosen) {
    if (auto r = w.del(order, c.key); !r) return std::unexpected(r.error());
    if (auto r = also_delete(w, c.key, std::string_view(c.stamp).substr(8, 16)); !r) {
      return std::unexpected(r.error());
    }
  }
  if (auto r = w.commit(); !r) return std::unexpected(r.error());
  return chosen.size();
}

}  // namespace

namespace detail {

void LogDb::dropped_add(uint64_t n) {
  const uint64_t total = dropped_.fetch_add(n, std::memory_order_relaxed) + n;
  auto txn = db_.begin();
  if (!txn.put(cfs_[2], kDropped, u64_be(total))) return;
  (void)txn.commit();
}

StorageResult<LogDb::Parts> LogDb::open_db(std::string_view path_bytes,
                                           const std::vector<std::string>& names,
                                           const MemoryBudget& budget) {
  // The name is used as given: a name that is not UTF-8, converted to text, would be another
  // directory.
  const std::string path(path_bytes);
  std::vector<CfSpec> specs;
  for (const auto& n : names) specs.emplace_back(n, log_family_config(budget));
  auto opened = open_unified(path, specs, tulmdb::SyncMode::Interval, false);
  if (!opened) return std::unexpected(StorageError(std::move(opened.error())));
  tulmdb::DB database = std::move(*opened);
  auto cfs = db::resolve_column_families(database, specs);
  if (!cfs) {
    (void)database.close();
    return std::unexpected(StorageError(std::move(cfs.error())));
  }
  if (cfs->size() != 3) KV_FATAL("exactly 3 column families");
  auto seq_hw = read_meta_u64(database, (*cfs)[2], kSeqHw);
  auto dropped = seq_hw ? read_meta_u64(database, (*cfs)[2], kDropped) : seq_hw;
  if (!dropped) {
    (void)database.close();
    return std::unexpected(StorageError(std::move(dropped.error())));
  }
  return Parts{std::move(database), std::move(*cfs), *seq_hw + 1, *dropped};
}

}  // namespace detail

tulmdb::ColumnFamilyConfig log_family_config(const MemoryBudget& budget) {
  return data_family_config(budget, WorkloadClass::Medium, tulmdb::SyncMode::Interval);
}

// ---- LogStore ----

StorageResult<std::shared_ptr<LogStore>> LogStore::open(std::string_view path) {
  return open(path, memory_budget::global());
}

StorageResult<std::shared_ptr<LogStore>> LogStore::open(std::string_view path,
                                                        const MemoryBudget& budget) {
  auto base = open_db(path, {"dbg_events", "dbg_payloads", "dbg_meta"}, budget);
  if (!base) return std::unexpected(std::move(base.error()));
  return std::make_shared<LogStore>(std::move(*base));
}

tulmdb::Status LogStore::append_at(uint64_t seq, uint64_t ts_us, const types::Uuid16& id,
                                   std::string_view event,
                                   std::optional<std::string_view> payload) {
  std::string value = u64_be(ts_us);
  value.append(uuid_view(id));
  value.append(event);
  auto txn = db_.begin();
  if (auto r = txn.put(cfs_[0], u64_be(seq), value); !r) return r;
  if (payload) {
    if (auto r = txn.put(cfs_[1], uuid_view(id), *payload); !r) return r;
  }
  if (auto r = txn.put(cfs_[2], kSeqHw, u64_be(seq)); !r) return r;
  return txn.commit();
}

tulmdb::Result<std::vector<LogRecord>> LogStore::scan_desc(std::optional<uint64_t> before,
                                                           size_t limit) {
  std::vector<LogRecord> out;
  if (before && *before == 0) return out;
  auto txn = db_.begin();
  auto it = txn.new_iterator(cfs_[0]);
  if (before) {
    it.seek_for_prev(u64_be(*before - 1));
  } else {
    it.seek_to_last();
  }
  for (; it.valid() && out.size() < limit; it.prev()) {
    const std::string_view k = it.key();
    const std::string_view v = it.value();
    if (k.size() != 8 || v.size() < kStampLen) continue;
    out.push_back(LogRecord{std::string(v.substr(kStampLen)), common::get_be64(k),
                            common::get_be64(v), uuid_from(v.substr(8, 16))});
  }
  if (auto s = it.status(); !s) {
    return std::unexpected(tulmdb::TulmError::unknown(s.error().display()));
  }
  return out;
}

tulmdb::Result<std::optional<std::string>> LogStore::payload(const types::Uuid16& id) {
  auto txn = db_.begin();
  auto it = txn.new_iterator(cfs_[1]);
  it.seek(uuid_view(id));
  if (it.valid() && it.key() == uuid_view(id)) return std::string(it.value());
  if (auto s = it.status(); !s) return std::unexpected(s.error());
  return std::nullopt;
}

tulmdb::Result<uint64_t> LogStore::trim(uint64_t max_rows, int64_t max_age_us, int64_t now_us) {
  const auto& payloads = cfs_[1];
  return trim_walk(
      db_, cfs_[0], max_rows, max_age_us, now_us,
      [&](tulmdb::Txn& w, std::string_view, std::string_view id) { return w.del(payloads, id); });
}

tulmdb::Result<uint64_t> LogStore::clear() {
  std::vector<std::pair<std::string, std::string>> rows;
  {
    auto txn = db_.begin();
    auto it = txn.new_iterator(cfs_[0]);
    for (it.seek_to_first(); it.valid(); it.next()) {
      const std::string_view v = it.value();
      std::string id = v.size() >= kStampLen ? std::string(v.substr(8, 16)) : std::string(16, '\0');
      rows.emplace_back(std::string(it.key()), std::move(id));
    }
    if (auto s = it.status(); !s) return std::unexpected(s.error());
  }
  auto w = db_.begin();
  for (const auto& [key, id] : rows) {
    if (auto r = w.del(cfs_[0], key); !r) return std::unexpected(r.error());
    if (auto r = w.del(cfs_[1], id); !r) return std::unexpected(r.error());
  }
  if (auto r = w.commit(); !r) return std::unexpected(r.error());
  return rows.size();
}

tulmdb::Result<uint64_t> LogStore::truncate(uint64_t keep) {
  return keep > 0 ? trim(keep, 0, 0) : clear();
}

// ---- MemOpStore ----

StorageResult<std::shared_ptr<MemOpStore>> MemOpStore::open(std::string_view path) {
  return open(path, memory_budget::global());
}

StorageResult<std::shared_ptr<MemOpStore>> MemOpStore::open(std::string_view path,
                                                            const MemoryBudget& budget) {
  auto base = open_db(path, {"mop_trans", "mop_index", "mop_meta"}, budget);
  if (!base) return std::unexpected(std::move(base.error()));
  return std::make_shared<MemOpStore>(std::move(*base));
}

tulmdb::Status MemOpStore::append_at(uint64_t seq, const types::Uuid16& op, uint64_t ts_us,
                                     std::string_view record) {
  std::string trans_key(uuid_view(op));
  common::put_be64(trans_key, seq);
  std::string trans_value = u64_be(ts_us);
  trans_value.append(record);
  std::string index_value = u64_be(ts_us);
  index_value.append(uuid_view(op));
  auto txn = db_.begin();
  if (auto r = txn.put(cfs_[0], trans_key, trans_value); !r) return r;
  if (auto r = txn.put(cfs_[1], u64_be(seq), index_value); !r) return r;
  if (auto r = txn.put(cfs_[2], kSeqHw, u64_be(seq)); !r) return r;
  return txn.commit();
}

tulmdb::Result<std::vector<MemOpRecord>> MemOpStore::trace(const types::Uuid16& op) {
  std::vector<MemOpRecord> out;
  const std::string_view prefix = uuid_view(op);
  auto txn = db_.begin();
  auto it = txn.new_iterator(cfs_[0]);
  for (it.seek(prefix); it.valid(); it.next()) {
    const std::string_view k = it.key();
    if (k.size() != 24 || !k.starts_with(prefix)) break;
    const std::string_view v = it.value();
    if (v.size() < 8) continue;
    out.push_back(
        MemOpRecord{std::string(v.substr(8)), common::get_be64(k, 16), common::get_be64(v)});
  }
  if (auto s = it.status(); !s) {
    return std::unexpected(tulmdb::TulmError::unknown(s.error().display()));
  }
  return out;
}

tulmdb::Result<uint64_t> MemOpStore::trim(uint64_t max_rows, int64_t max_age_us, int64_t now_us) {
  const auto& trans = cfs_[0];
  return trim_walk(db_, cfs_[1], max_rows, max_age_us, now_us,
                   [&](tulmdb::Txn& w, std::string_view seq_key, std::string_view op) {
                     std::string key(op);
                     key.append(seq_key);
                     return w.del(trans, key);
                   });
}

}  // namespace kelvarin::storage
