#include "index/bm25/posting_store.h"

#include <absl/container/flat_hash_map.h>
#include <xxhash.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <vector>

#include "common/varint.h"
#include "graph/node_decode.h"
#include "kelvarin/v1/records.pb.h"
#include "proto/canonical.h"
#include "storage/keys.h"
#include "storage/store.h"

namespace kelvarin::index::bm25 {

namespace {

using storage::Cf;
namespace keys = storage::keys;
namespace values = storage::values;
using tulmdb::TulmError;

constexpr uint8_t kAppliedIndexTag = 0x00;
// Set (any value) while an image is being installed into the shard.
constexpr uint8_t kInstallFlagTag = 0x02;
constexpr uint8_t kNextDocIdTag = 0x08;

std::string_view bytes_of(const types::Uuid16& u) {
  return {reinterpret_cast<const char*>(u.bytes().data()), types::Uuid16::kSize};
}

types::Uuid16 uuid_at_end(std::string_view key) {
  types::Uuid16::Bytes b;
  std::copy(key.end() - types::Uuid16::kSize, key.end(), b.begin());
  return types::Uuid16(b);
}

bool is_not_found(const TulmError& e) { return e.kind() == TulmError::Kind::NotFound; }

// A row read inside the transaction: its value, none when missing, or the engine's error.
tulmdb::Result<std::optional<std::string>> read_row(tulmdb::Txn& txn, const storage::Store& store,
                                                    Cf cf, std::string_view key) {
  auto v = txn.get(store.cf(cf), key);
  if (v) return std::optional<std::string>(std::move(*v));
  if (is_not_found(v.error())) return std::optional<std::string>();
  return std::unexpected(std::move(v.error()));
}

std::string varint(uint64_t v) { return values::encode_varint(v); }

// The same bytes in place, for a value written at once: every posting and length row of the
// upkeep takes one.
class VarintValue {
 public:
  explicit VarintValue(uint64_t v) : size_(common::encode_varint64(bytes_, v)) {}
  operator std::string_view() const {  // NOLINT: a value is used as its bytes
    return {reinterpret_cast<const char*>(bytes_), size_};
  }

 private:
  uint8_t bytes_[common::kMaxVarint64Len];
  size_t size_;
};

std::string le64(uint64_t v) {
  std::string out(8, '\0');
  for (int i = 0; i < 8; ++i) out[i] = static_cast<char>(v >> (8 * i));
  return out;
}

uint64_t from_le64(std::string_view b) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(b[i]);
  return v;
}

std::string be32(uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
          static_cast<char>(v)};
}

uint32_t from_be32(std::string_view b) {
  return (uint32_t{static_cast<uint8_t>(b[0])} << 24) |
         (uint32_t{static_cast<uint8_t>(b[1])} << 16) |
         (uint32_t{static_cast<uint8_t>(b[2])} << 8) | uint32_t{static_cast<uint8_t>(b[3])};
}

graph::GraphError engine(TulmError e) { return graph::GraphError::tulm(std::move(e)); }

// An iterator over the keys that start with `prefix`: bounded, so that tables holding none of them
// take no part in the scan.
tulmdb::Iterator prefix_iterator(tulmdb::Txn& txn, const tulmdb::ColumnFamilyRef& cf,
                                 const std::string& prefix) {
  std::string end = prefix;
  while (!end.empty() && static_cast<uint8_t>(end.back()) == 0xff) end.pop_back();
  if (end.empty()) {
    return txn.new_iterator_bounded(cf, tulmdb::Bound::included(prefix),
                                    tulmdb::Bound::unbounded());
  }
  end.back() = static_cast<char>(static_cast<uint8_t>(end.back()) + 1);
  return txn.new_iterator_bounded(cf, tulmdb::Bound::included(prefix),
                                  tulmdb::Bound::excluded(std::move(end)));
}

}  // namespace

// ---- the sink ----

void TulmPostingSink::put_post(uint8_t field, std::string_view term, const types::Uuid16& doc,
                               uint32_t tf) {
  if (!status_) return;
  if (auto s = txn_.put(store_.cf(Cf::t_post), keys::post_key_buf(shard_, field, term, doc),
                        VarintValue(tf));
      !s) {
    status_ = graph::graph_fail(engine(std::move(s.error())));
  }
}

void TulmPostingSink::del_post(uint8_t field, std::string_view term, const types::Uuid16& doc) {
  if (!status_) return;
  if (auto s = txn_.del(store_.cf(Cf::t_post), keys::post_key_buf(shard_, field, term, doc)); !s) {
    status_ = graph::graph_fail(engine(std::move(s.error())));
  }
}

void TulmPostingSink::set_doclen(uint8_t field, const types::Uuid16& doc, uint32_t len) {
  if (!status_) return;
  written_doclen_ = len;
  if (auto s = txn_.put(store_.cf(Cf::t_stat), keys::stat_doclen_key_buf(shard_, field, doc),
                        VarintValue(len));
      !s) {
    status_ = graph::graph_fail(engine(std::move(s.error())));
  }
}

void TulmPostingSink::del_doclen(uint8_t field, const types::Uuid16& doc) {
  if (!status_) return;
  if (auto s = txn_.del(store_.cf(Cf::t_stat), keys::stat_doclen_key_buf(shard_, field, doc)); !s) {
    status_ = graph::graph_fail(engine(std::move(s.error())));
  }
}

// ---- held statistics rows ----

struct HeldStatRows::Rows {
  // Keyed by the family's index, then the key.
  absl::flat_hash_map<std::string, Row> rows;
  std::string scratch;
  // The document frequency changes kept for the flush, in order, each with its row's key in
  // `df_bytes`; the first change of a row leads the chain of its later ones. A row's first
  // change is found through `df_slots`, an open-addressed table of first changes by key hash
  // (a power of two of slots, at most half of them used): keyed by offsets into `df_bytes`, it
  // copies no key and allocates nothing per row.
  static constexpr uint32_t kNoChange = ~uint32_t{0};
  struct DfChange {
    size_t at;
    size_t size;
    int64_t delta;
    uint64_t hash;
    uint32_t next;  // the row's next change
    uint32_t last;  // in a row's first change: the row's last change
  };
  std::string df_bytes;
  std::vector<DfChange> dfs;
  std::vector<uint32_t> df_slots;
  std::vector<uint32_t> df_firsts;  // the rows' first changes, in order
  // Room for the flush's multiple read, kept from batch to batch.
  std::vector<std::string_view> df_keys;
  std::vector<tulmdb::Result<std::string>> df_found;
  std::string_view df_key(const DfChange& c) const { return {df_bytes.data() + c.at, c.size}; }

  void add_df(std::string_view key, int64_t delta) {
    if ((df_firsts.size() + 1) * 2 > df_slots.size()) grow_df_slots();
    const uint64_t h = XXH3_64bits(key.data(), key.size());
    const size_t mask = df_slots.size() - 1;
    const auto at = static_cast<uint32_t>(dfs.size());
    for (size_t i = h & mask;; i = (i + 1) & mask) {
      uint32_t& slot = df_slots[i];
      if (slot == kNoChange) {
        slot = at;
        df_firsts.push_back(at);
        break;
      }
      DfChange& first = dfs[slot];
      if (first.hash == h && df_key(first) == key) {
        dfs[first.last].next = at;
        first.last = at;
        break;
      }
    }
    dfs.push_back(DfChange{df_bytes.size(), key.size(), delta, h, kNoChange, at});
    df_bytes.append(key);
  }
  void grow_df_slots() {
    df_slots.assign(std::max<size_t>(64, df_slots.size() * 2), kNoChange);
    const size_t mask = df_slots.size() - 1;
    for (uint32_t f : df_firsts) {
      size_t i = dfs[f].hash & mask;
      while (df_slots[i] != kNoChange) i = (i + 1) & mask;
      df_slots[i] = f;
    }
  }
  // The last rows found or held, by the same keys as `rows`: every record of a batch touches the
  // doc-id counter and its field's corpus totals, and finding them here is cheaper than hashing
  // their keys again. Forgotten whenever `rows` gains a row (which may move them) or is cleared.
  struct Recent {
    Cf cf{};
    std::string key;
    Row* row = nullptr;
  };
  std::array<Recent, 4> recent;
  size_t recent_next = 0;

  Row* recent_row(Cf cf, std::string_view key) const {
    for (const Recent& r : recent) {
      if (r.row != nullptr && r.cf == cf && r.key == key) return r.row;
    }
    return nullptr;
  }
  void remember(Cf cf, std::string_view key, Row* row) {
    Recent& r = recent[recent_next];
    recent_next = (recent_next + 1) % recent.size();
    r.cf = cf;
    r.key.assign(key);
    r.row = row;
  }
  void forget_recent() {
    for (Recent& r : recent) r.row = nullptr;
  }
};

HeldStatRows::HeldStatRows() : rows_(std::make_unique<Rows>()) {}
HeldStatRows::~HeldStatRows() = default;

tulmdb::Result<HeldStatRows::Row*> HeldStatRows::touch(tulmdb::Txn& txn,
                                                       const storage::Store& store, Cf cf,
                                                       std::string_view key) {
  if (Row* row = rows_->recent_row(cf, key)) return row;
  std::string& k = rows_->scratch;
  k.clear();
  k.push_back(static_cast<char>(storage::cf_index(cf)));
  k.append(key);
  if (auto it = rows_->rows.find(k); it != rows_->rows.end()) {
    rows_->remember(cf, key, &it->second);
    return &it->second;
  }
  auto value = read_row(txn, store, cf, key);
  if (!value) return std::unexpected(std::move(value.error()));
  auto [it, inserted] = rows_->rows.try_emplace(k, Row{cf, std::move(*value)});
  rows_->forget_recent();
  rows_->remember(cf, key, &it->second);
  return &it->second;
}

namespace {

tulmdb::Status write_row(tulmdb::Txn& txn, const storage::Store& store, Cf cf, std::string_view key,
                         const std::optional<std::string>& value) {
  return value ? txn.put(store.cf(cf), key, *value) : txn.del(store.cf(cf), key);
}

}  // namespace

tulmdb::Status HeldStatRows::change(tulmdb::Txn& txn, const storage::Store& store,
                                    std::string_view key, Row& row,
                                    std::optional<std::string> value) {
  row.value = std::move(value);
  row.totals_known = false;
  row.totals_only = false;
  if (row.written) {
    row.pending = true;
    return {};
  }
  row.written = true;
  return write_row(txn, store, row.cf, key, row.value);
}

void HeldStatRows::bump_df(std::string_view key, int64_t delta) {
  rows_->add_df(key, delta);
}

namespace {

// The most frequency changes whose room is kept from one flush to the next.
constexpr size_t kKeptDfChanges = size_t{1} << 16;

// The frequency row as a change leaves it: what `TulmPostingSink::bump_df` does to the row as
// the transaction shows it (absent reads as zero; a change to zero or below deletes the row).
struct DfRow {
  bool present = false;
  int64_t value = 0;
  bool changed = false;

  void bump(int64_t delta) {
    const int64_t old = present ? value : 0;
    const int64_t sum = old + delta;
    const int64_t next = std::max<int64_t>(sum, 0);
    if (next == old) return;
    changed = true;
    present = sum > 0;
    value = present ? next : 0;
  }
};

}  // namespace

graph::GraphStatus HeldStatRows::flush(tulmdb::Txn& txn, const storage::Store& store) {
  graph::GraphStatus status;
  Rows& r = *rows_;
  if (!r.dfs.empty()) {
    r.df_keys.clear();
    for (uint32_t f : r.df_firsts) r.df_keys.push_back(r.df_key(r.dfs[f]));
    txn.get_many(store.cf(Cf::t_stat), r.df_keys, r.df_found);
    for (size_t i = 0; i < r.df_keys.size() && status; ++i) {
      DfRow row;
      if (auto& found = r.df_found[i]; found) {
        auto v = values::read_varint(*found);
        if (!v) {
          status = graph::graph_fail(graph::GraphError::malformed("t_stat varint"));
          break;
        }
        row.present = true;
        row.value = static_cast<int64_t>(v->value);
      } else if (!is_not_found(found.error())) {
        status = graph::graph_fail(engine(std::move(found.error())));
        break;
      }
      for (uint32_t c = r.df_firsts[i]; c != Rows::kNoChange; c = r.dfs[c].next) {
        row.bump(r.dfs[c].delta);
      }
      if (!row.changed) continue;
      std::optional<std::string> value;
      if (row.present) value = varint(static_cast<uint64_t>(row.value));
      if (auto s = write_row(txn, store, Cf::t_stat, r.df_keys[i], value); !s) {
        status = graph::graph_fail(engine(std::move(s.error())));
      }
    }
  }
  if (status) {
    for (auto& [k, row] : r.rows) {
      if (!row.pending) continue;
      if (row.totals_only) row.value = values::encode_corpus(row.doc_count, row.total_len);
      if (auto s = write_row(txn, store, row.cf, std::string_view(k).substr(1), row.value); !s) {
        status = graph::graph_fail(engine(std::move(s.error())));
        break;
      }
    }
  }
  r.forget_recent();
  r.rows.clear();
  r.df_keys.clear();
  r.dfs.clear();
  r.df_bytes.clear();
  r.df_firsts.clear();
  std::fill(r.df_slots.begin(), r.df_slots.end(), Rows::kNoChange);
  // A batch of unusually many changes does not leave its room held for the node's lifetime.
  if (r.dfs.capacity() > kKeptDfChanges) {
    std::vector<Rows::DfChange>().swap(r.dfs);
    std::vector<uint32_t>().swap(r.df_slots);
    std::vector<uint32_t>().swap(r.df_firsts);
    std::vector<std::string_view>().swap(r.df_keys);
    std::vector<tulmdb::Result<std::string>>().swap(r.df_found);
    std::string().swap(r.df_bytes);
  }
  return status;
}

size_t HeldStatRows::held() const { return rows_->rows.size(); }

// ---- running sums ----

template <typename F>
void TulmPostingSink::update_row(Cf cf, std::string_view key, F&& next) {
  auto plain = read_row(txn_, store_, cf, key);
  if (!plain) {
    status_ = graph::graph_fail(engine(std::move(plain.error())));
    return;
  }
  graph::GraphResult<std::optional<std::optional<std::string>>> change = next(*plain);
  if (!change) {
    status_ = graph::graph_fail(std::move(change.error()));
    return;
  }
  if (!*change) return;
  if (auto s = write_row(txn_, store_, cf, key, **change); !s) {
    status_ = graph::graph_fail(engine(std::move(s.error())));
  }
}

namespace {

// What a row's next value is: none leaves it, an inner none deletes it.
using RowChange = graph::GraphResult<std::optional<std::optional<std::string>>>;

RowChange no_change() { return std::optional<std::optional<std::string>>(); }
RowChange delete_row() {
  return std::optional<std::optional<std::string>>(std::optional<std::string>());
}
RowChange put_row(std::string value) {
  return std::optional<std::optional<std::string>>(std::optional<std::string>(std::move(value)));
}

}  // namespace

void TulmPostingSink::bump_df(uint8_t field, std::string_view term, int64_t delta) {
  if (!status_) return;
  if (held_) {
    held_->bump_df(keys::stat_df_key_buf(shard_, field, term), delta);
    return;
  }
  // `HeldStatRows::flush` brings a row through its changes the same way.
  update_row(Cf::t_stat, keys::stat_df_key_buf(shard_, field, term),
             [&](const std::optional<std::string>& row) -> RowChange {
               int64_t old = 0;
               if (row) {
                 auto v = values::read_varint(*row);
                 if (!v) return graph::graph_fail(graph::GraphError::malformed("t_stat varint"));
                 old = static_cast<int64_t>(v->value);
               }
               const int64_t sum = old + delta;
               const int64_t next = std::max<int64_t>(sum, 0);
               if (next == old) return no_change();
               if (sum <= 0) return delete_row();
               return put_row(varint(static_cast<uint64_t>(next)));
             });
}

void TulmPostingSink::bump_corpus(uint8_t field, int64_t doc_delta, int64_t len_delta) {
  if (!status_) return;
  if (held_) {
    bump_held_corpus(field, doc_delta, len_delta);
    return;
  }
  update_row(
      Cf::t_stat, keys::stat_corpus_key(shard_, field),
      [&](const std::optional<std::string>& row) -> RowChange {
        values::Corpus old{0, 0};
        if (row) {
          auto c = values::decode_corpus(*row);
          if (!c) return graph::graph_fail(graph::GraphError::malformed("t_stat corpus"));
          old = *c;
        }
        const int64_t count = std::max<int64_t>(static_cast<int64_t>(old.doc_count) + doc_delta, 0);
        const int64_t total = std::max<int64_t>(static_cast<int64_t>(old.total_len) + len_delta, 0);
        if (static_cast<uint64_t>(count) == old.doc_count &&
            static_cast<uint64_t>(total) == old.total_len) {
          return no_change();
        }
        if (count == 0 && total == 0) return delete_row();
        return put_row(
            values::encode_corpus(static_cast<uint64_t>(count), static_cast<uint64_t>(total)));
      });
}

// The held corpus totals change with every record of a batch: they are kept as numbers, and the
// row's bytes are encoded again only when it is written through the transaction. The rows and the
// writes are those of `update_row`.
void TulmPostingSink::bump_held_corpus(uint8_t field, int64_t doc_delta, int64_t len_delta) {
  const std::string key = keys::stat_corpus_key(shard_, field);
  auto touched = held_->touch(txn_, store_, Cf::t_stat, key);
  if (!touched) {
    status_ = graph::graph_fail(engine(std::move(touched.error())));
    return;
  }
  HeldStatRows::Row& row = **touched;
  if (!row.totals_known) {
    values::Corpus old{0, 0};
    if (row.value) {
      auto c = values::decode_corpus(*row.value);
      if (!c) {
        status_ = graph::graph_fail(graph::GraphError::malformed("t_stat corpus"));
        return;
      }
      old = *c;
    }
    row.doc_count = old.doc_count;
    row.total_len = old.total_len;
    row.totals_known = true;
  }
  const int64_t count = std::max<int64_t>(static_cast<int64_t>(row.doc_count) + doc_delta, 0);
  const int64_t total = std::max<int64_t>(static_cast<int64_t>(row.total_len) + len_delta, 0);
  if (static_cast<uint64_t>(count) == row.doc_count &&
      static_cast<uint64_t>(total) == row.total_len) {
    return;
  }
  const bool gone = count == 0 && total == 0;
  if (row.written && !gone) {
    // Only the held value changes until the flush.
    row.doc_count = static_cast<uint64_t>(count);
    row.total_len = static_cast<uint64_t>(total);
    row.pending = true;
    row.totals_only = true;
    return;
  }
  std::optional<std::string> value;
  if (!gone) {
    value = values::encode_corpus(static_cast<uint64_t>(count), static_cast<uint64_t>(total));
  }
  if (auto s = held_->change(txn_, store_, key, row, std::move(value)); !s) {
    status_ = graph::graph_fail(engine(std::move(s.error())));
    return;
  }
  row.doc_count = static_cast<uint64_t>(count);
  row.total_len = static_cast<uint64_t>(total);
  row.totals_known = true;
}

// ---- doc ids, tags, bitmaps ----

namespace {

// The next doc id as the counter row `row` holds it.
graph::GraphResult<uint32_t> next_docid(const std::optional<std::string>& row) {
  uint64_t next = 0;
  if (row) {
    if (row->size() != 8) {
      return graph::graph_fail(graph::GraphError::malformed("docid counter is not 8 bytes"));
    }
    next = from_le64(*row);
  }
  if (next > std::numeric_limits<uint32_t>::max()) {
    return graph::graph_fail(graph::GraphError::malformed("docid space exhausted (u32)"));
  }
  return static_cast<uint32_t>(next);
}

// Gives `doc` the next doc id when it has none; `assigned` tells which id it was given.
graph::GraphStatus ensure_docid(tulmdb::Txn& txn, const storage::Store& store, uint32_t shard,
                                const types::Uuid16& doc, HeldStatRows* held,
                                std::optional<uint32_t>& assigned) {
  const keys::KeyBuf fwd_key = keys::docid_key_buf(shard, doc);
  auto fwd = read_row(txn, store, Cf::d_docid, fwd_key);
  if (!fwd) return graph::graph_fail(engine(std::move(fwd.error())));
  if (*fwd) return {};
  const std::string counter_key = keys::meta_key(shard, kNextDocIdTag);
  HeldStatRows::Row* held_counter = nullptr;
  std::optional<std::string> plain_counter;
  if (held) {
    auto row = held->touch(txn, store, Cf::s_meta, counter_key);
    if (!row) return graph::graph_fail(engine(std::move(row.error())));
    held_counter = *row;
  } else {
    auto row = read_row(txn, store, Cf::s_meta, counter_key);
    if (!row) return graph::graph_fail(engine(std::move(row.error())));
    plain_counter = std::move(*row);
  }
  auto id = next_docid(held_counter ? held_counter->value : plain_counter);
  if (!id) return graph::graph_fail(std::move(id.error()));
  const auto& docids = store.cf(Cf::d_docid);
  if (auto s = txn.put(docids, fwd_key, be32(*id)); !s) {
    return graph::graph_fail(engine(std::move(s.error())));
  }
  if (auto s = txn.put(docids, keys::docid_reverse_key(shard, *id), bytes_of(doc)); !s) {
    return graph::graph_fail(engine(std::move(s.error())));
  }
  std::string counter = le64(uint64_t{*id} + 1);
  auto s = held_counter ? held->change(txn, store, counter_key, *held_counter, std::move(counter))
                        : txn.put(store.cf(Cf::s_meta), counter_key, counter);
  if (!s) return graph::graph_fail(engine(std::move(s.error())));
  assigned = *id;
  return {};
}

std::optional<types::AclTag> tag_of_bytes(std::string_view tag) {
  if (tag.size() != types::AclTag::kEncodedSize) return std::nullopt;
  auto t = types::AclTag::from_bytes(std::span<const uint8_t, types::AclTag::kEncodedSize>(
      reinterpret_cast<const uint8_t*>(tag.data()), types::AclTag::kEncodedSize));
  if (!t) return std::nullopt;
  return *t;
}

// What of a node record the tag needs: its fixed fields, without building the label list.
const graph::NodeFields kTagOnly = [] {
  graph::NodeFields f = graph::NodeFields::only_fixed();
  f.view_labels = false;
  f.view_created_at = false;
  return f;
}();

template <typename Record>
graph::GraphResult<std::optional<types::AclTag>> tag_of_record(std::string_view bytes, Record& r) {
  if (auto d = proto::decode_canonical(bytes, &r); !d) {
    return graph::graph_fail(graph::GraphError::decode(std::move(d.error())));
  }
  return tag_of_bytes(r.acl_tag());
}

template <typename Record>
graph::GraphResult<std::optional<types::AclTag>> tag_of_record(const std::string& bytes) {
  Record r;
  return tag_of_record(bytes, r);
}

// The rows of one record family read for ascending keys in one forward walk: a build of the
// bitmaps asks for the record of every doc id, and stepping an iterator costs a fraction of a
// point read. A key the walk does not reach within a few steps is sought.
class ForwardWalk {
 public:
  ForwardWalk(tulmdb::Txn& txn, const tulmdb::ColumnFamilyRef& cf, const std::string& prefix)
      : it_(prefix_iterator(txn, cf, prefix)) {}

  // The value under `key` (keys asked in ascending order), none when there is no such row, or
  // false in `ok` once the walk failed: its rows are then no longer trusted.
  std::optional<std::string_view> find(std::string_view key, bool& ok) {
    constexpr int kSteps = 8;
    if (!started_) {
      it_.seek(key);
      started_ = true;
    } else {
      int steps = 0;
      while (it_.valid() && it_.key() < key && steps < kSteps) {
        it_.next();
        ++steps;
      }
      if (it_.valid() && it_.key() < key) it_.seek(key);
    }
    ok = it_.ok();
    if (!ok || !it_.valid() || it_.key() != key) return std::nullopt;
    return it_.value();
  }

 private:
  tulmdb::Iterator it_;
  bool started_ = false;
};

// What a record's decode gave for its bytes, by ascending uuid.
// One doc id of a build: its record's family and the 128-bit digest of its bytes (when the walk
// read it), and the tag the doc id was filed under (none: not filed). By ascending uuid.
struct RecordDigest {
  enum class From : uint8_t { Nothing, Node, Edge, PointRead };
  types::Uuid16 uuid;
  uint32_t id;
  From from;
  XXH128_hash_t digest;
  std::optional<types::AclTag> tag;
};

// Builds the bitmaps. Records read by the walk are looked up in `prior` (by uuid, family and
// digest): one found there with the same bytes gives the tag it gave before, since decoding the
// same bytes gives the same record. What each doc id gave is written to `seen`; `decoded` counts
// the records decoded. None when every doc id, its id and its tag are those of `prior`: the
// bitmaps would be the prior build's.
graph::GraphResult<std::optional<Bm25ScopeBitmaps>> build_in(
    tulmdb::Txn& txn, const storage::Store& store, uint32_t shard,
    const std::vector<RecordDigest>* prior, std::vector<RecordDigest>& seen, uint64_t& decoded) {
  std::vector<std::pair<types::Uuid16, uint32_t>> ids;
  const std::string prefix = keys::docid_forward_prefix(shard);
  auto it = txn.new_iterator(store.cf(Cf::d_docid));
  for (it.seek(prefix); it.valid() && it.key().starts_with(prefix); it.next()) {
    auto uuid = keys::docid_uuid_from_key(it.key());
    if (!uuid) continue;
    if (it.value().size() != 4) {
      return graph::graph_fail(graph::GraphError::malformed("docid value is not 4 bytes"));
    }
    ids.emplace_back(*uuid, from_be32(it.value()));
  }
  if (!it.status()) return graph::graph_fail(graph::GraphError::malformed("d_docid forward scan"));
  // The forward keys come in ascending uuid order, and so do the record keys: each family is
  // walked once. A failed walk hands the rest to point reads, which report what failed.
  const bool ascending = std::is_sorted(
      ids.begin(), ids.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  bool walking = ascending;
  ForwardWalk nodes(txn, store.cf(Cf::g_node), keys::shard_prefix(shard));
  ForwardWalk edges(txn, store.cf(Cf::g_edge), keys::shard_prefix(shard));
  // One message of each kind, cleared by every decode.
  v1::NodeRecord node;
  v1::EdgeRecord edge;
  size_t at = 0;  // no entry of `prior` before this one is asked for again
  seen.reserve(ids.size());
  using From = RecordDigest::From;
  auto tag_of_row = [&](const types::Uuid16& uuid, From from, std::string_view bytes,
                        XXH128_hash_t& digest) -> graph::GraphResult<std::optional<types::AclTag>> {
    digest = XXH3_128bits(bytes.data(), bytes.size());
    if (prior != nullptr) {
      while (at < prior->size() && (*prior)[at].uuid < uuid) ++at;
      if (at < prior->size()) {
        const RecordDigest& p = (*prior)[at];
        if (p.uuid == uuid && p.from == from && XXH128_isEqual(p.digest, digest)) return p.tag;
      }
    }
    auto t = from == From::Edge ? tag_of_record(bytes, edge) : tag_of_record(bytes, node);
    if (!t) return std::unexpected(std::move(t.error()));
    ++decoded;
    return *t;
  };
  for (const auto& [uuid, id] : ids) {
    RecordDigest entry{uuid, id, From::PointRead, XXH128_hash_t{0, 0}, std::nullopt};
    bool settled = false;
    if (walking) {
      bool ok = true;
      std::optional<std::string_view> row = nodes.find(keys::node_key(shard, uuid), ok);
      if (row) {
        entry.from = From::Node;
      } else if (ok) {
        row = edges.find(keys::edge_key(shard, uuid), ok);
        if (row) entry.from = From::Edge;
      }
      if (ok) {
        if (row) {
          auto t = tag_of_row(uuid, entry.from, *row, entry.digest);
          if (!t) return std::unexpected(std::move(t.error()));
          entry.tag = *t;
        } else {
          entry.from = From::Nothing;
        }
        settled = true;
      }
      walking = ok;
    }
    if (!settled) {
      entry.from = From::PointRead;
      auto t = acl_tag_of(txn, store, shard, uuid);
      if (!t) return std::unexpected(std::move(t.error()));
      ++decoded;
      entry.tag = *t;
    }
    seen.push_back(entry);
  }
  if (prior != nullptr && prior->size() == seen.size() &&
      std::equal(seen.begin(), seen.end(), prior->begin(), [](const auto& a, const auto& b) {
        return a.uuid == b.uuid && a.id == b.id && a.tag == b.tag;
      })) {
    return std::nullopt;
  }
  Bm25ScopeBitmaps out;
  for (const RecordDigest& e : seen) {
    if (e.tag) out.insert(*e.tag, e.uuid, e.id);
  }
  return out;
}

}  // namespace

tulmdb::Result<std::optional<uint64_t>> applied_index_for_caches(tulmdb::Txn& txn,
                                                                 const storage::Store& store,
                                                                 uint32_t shard) {
  auto installing = read_row(txn, store, Cf::s_meta, keys::meta_key(shard, kInstallFlagTag));
  if (!installing) return std::unexpected(std::move(installing.error()));
  if (*installing) return std::optional<uint64_t>();
  auto row = read_row(txn, store, Cf::s_meta, keys::meta_key(shard, kAppliedIndexTag));
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return std::optional<uint64_t>(0);
  if ((*row)->size() != 8) return std::optional<uint64_t>();
  return std::optional<uint64_t>(from_le64(**row));
}

struct Bm25ScopeCache::RecordDigests {
  std::vector<RecordDigest> records;
  std::shared_ptr<const Bm25ScopeBitmaps> bitmaps;  // the build they gave
};

graph::GraphStatus maintain_postings(tulmdb::Txn& txn, const storage::Store& store, uint32_t shard,
                                     const types::Uuid16& doc, std::optional<DocRef> old,
                                     std::optional<DocRef> next, const Tokenizer& tokenizer,
                                     HeldStatRows* held) {
  const postings::ExtractedText after = next ? fields::extract(*next) : std::nullopt;
  const postings::ExtractedText before = old ? fields::extract(*old) : std::nullopt;
  return maintain_extracted_postings(txn, store, shard, doc, before, after, tokenizer, held);
}

graph::GraphStatus maintain_extracted_postings(tulmdb::Txn& txn, const storage::Store& store,
                                               uint32_t shard, const types::Uuid16& doc,
                                               const postings::ExtractedText& before,
                                               const postings::ExtractedText& after,
                                               const Tokenizer& tokenizer, HeldStatRows* held,
                                               std::optional<FirstIndexed>* first,
                                               bool* untouched) {
  if (untouched != nullptr) *untouched = false;
  std::optional<uint32_t> assigned;
  if (after) {
    if (auto s = ensure_docid(txn, store, shard, doc, held, assigned); !s) return s;
  }
  // The same text under the same field gives the same terms, counts and length, so postings,
  // lengths and statistics stay as they are: most updates (a score, a timestamp) change no text,
  // and tokenizing the text twice would be the costliest part of the upkeep.
  if (before && after && *before == *after) {
    if (untouched != nullptr) *untouched = !assigned;
    return {};
  }
  TulmPostingSink sink(txn, store, shard, held);
  postings::maintain_extracted(sink, doc, before, after, tokenizer);
  // Without an old text, the new one's length row is the only one written.
  if (first != nullptr && sink.status() && !before && assigned && sink.written_doclen()) {
    *first = FirstIndexed{*assigned, after->first, *sink.written_doclen()};
  }
  return sink.status();
}

std::optional<types::AclTag> filed_tag(std::string_view acl_tag) { return tag_of_bytes(acl_tag); }

graph::GraphResult<std::optional<uint32_t>> read_docid(const storage::Store& store, uint32_t shard,
                                                       const types::Uuid16& doc) {
  auto txn = store.begin();
  auto row = read_row(txn, store, Cf::d_docid, keys::docid_key(shard, doc));
  if (!row) return graph::graph_fail(engine(std::move(row.error())));
  if (!*row) return std::nullopt;
  if ((*row)->size() != 4) {
    return graph::graph_fail(graph::GraphError::malformed("docid value is not 4 bytes"));
  }
  return from_be32(**row);
}

graph::GraphResult<std::optional<types::AclTag>> acl_tag_of(tulmdb::Txn& txn,
                                                            const storage::Store& store,
                                                            uint32_t shard,
                                                            const types::Uuid16& doc) {
  auto node = read_row(txn, store, Cf::g_node, keys::node_key_buf(shard, doc));
  if (!node) return graph::graph_fail(engine(std::move(node.error())));
  if (*node) {
    // The tag alone, read in place: a view the walk accepts is a record the strict decoder
    // accepts, with the same tag; other bytes go to the strict decoder, which gives the answer.
    graph::NodeView view;
    if (graph::view_node_record(**node, kTagOnly, &view)) return tag_of_bytes(view.acl_tag);
    return tag_of_record<v1::NodeRecord>(**node);
  }
  auto edge = read_row(txn, store, Cf::g_edge, keys::edge_key_buf(shard, doc));
  if (!edge) return graph::graph_fail(engine(std::move(edge.error())));
  if (*edge) return tag_of_record<v1::EdgeRecord>(**edge);
  return std::nullopt;
}

graph::GraphResult<Bm25ScopeBitmaps> build_bm25_scope_bitmaps(const storage::Store& store,
                                                              uint32_t shard) {
  auto txn = store.begin();
  return build_bm25_scope_bitmaps_in(txn, store, shard);
}

graph::GraphResult<Bm25ScopeBitmaps> build_bm25_scope_bitmaps_in(tulmdb::Txn& txn,
                                                                 const storage::Store& store,
                                                                 uint32_t shard) {
  std::vector<RecordDigest> seen;
  uint64_t decoded = 0;
  auto built = build_in(txn, store, shard, nullptr, seen, decoded);
  if (!built) return std::unexpected(std::move(built.error()));
  return std::move(**built);
}

graph::GraphResult<std::shared_ptr<const Bm25ScopeBitmaps>> Bm25ScopeCache::get(
    const storage::Store& store, uint32_t shard) {
  // The applied index and the build come from one snapshot, so a build is never filed under an
  // index newer than the state it saw.
  auto txn = store.begin();
  auto applied = applied_index_for_caches(txn, store, shard);
  if (!applied) return graph::graph_fail(engine(std::move(applied.error())));
  std::shared_ptr<const RecordDigests> prior;
  {
    std::lock_guard lock(mu_);
    if (*applied && applied_ == *applied && bitmaps_) return bitmaps_;
    prior = digests_;
  }
  auto seen = std::make_shared<RecordDigests>();
  uint64_t decoded = 0;
  auto built =
      build_in(txn, store, shard, prior ? &prior->records : nullptr, seen->records, decoded);
  if (!built) return std::unexpected(std::move(built.error()));
  // Every doc id filed as before (most batches change no tag): the prior build is this one.
  seen->bitmaps =
      *built ? std::make_shared<const Bm25ScopeBitmaps>(std::move(**built)) : prior->bitmaps;
  std::shared_ptr<const Bm25ScopeBitmaps> shared = seen->bitmaps;
  std::lock_guard lock(mu_);
  ++builds_;
  decoded_ += decoded;
  // Keep the newest build: a slower search must not put back an older one. The views of the
  // kept build stay while it does.
  if (*applied && (!applied_ || **applied >= *applied_)) {
    applied_ = *applied;
    if (shared != bitmaps_) views_.clear();
    bitmaps_ = shared;
    digests_ = std::move(seen);
  }
  return shared;
}

uint64_t Bm25ScopeCache::builds() const {
  std::lock_guard lock(mu_);
  return builds_;
}

graph::GraphResult<std::shared_ptr<const Bm25ScopeView>> Bm25ScopeCache::view(
    const storage::Store& store, uint32_t shard,
    const std::optional<std::vector<types::AclTag>>& tags) {
  auto got = get(store, shard);
  if (!got) return std::unexpected(std::move(got.error()));
  std::shared_ptr<const Bm25ScopeBitmaps> bitmaps = std::move(*got);
  {
    std::lock_guard lock(mu_);
    if (bitmaps == bitmaps_) {
      if (auto kept = views_.find(tags)) return kept;
    }
  }
  std::shared_ptr<const Bm25ScopeView> shared = make_scope_view(bitmaps, tags);
  std::lock_guard lock(mu_);
  ++views_made_;
  if (bitmaps != bitmaps_) return shared;
  // The views of an older build went when it was replaced (see `get`). Another search may have
  // made the same view meanwhile: the first one made is kept.
  if (auto kept = views_.find(tags)) return kept;
  views_.keep(tags, shared);
  return shared;
}

uint64_t Bm25ScopeCache::records_decoded() const {
  std::lock_guard lock(mu_);
  return decoded_;
}

uint64_t Bm25ScopeCache::views_made() const {
  std::lock_guard lock(mu_);
  return views_made_;
}

// ---- the scorer's reader ----

namespace {

ScorerError storage_error(TulmError e) { return ScorerError::storage(std::move(e)); }

// A varint row value that must fit 32 bits.
std::optional<uint32_t> u32_varint(std::string_view bytes) {
  auto v = values::read_varint(bytes);
  if (!v || v->value > std::numeric_limits<uint32_t>::max()) return std::nullopt;
  return static_cast<uint32_t>(v->value);
}

// A scan that an engine failure stopped is reported with the failure's text.
ScorerError scan_failure(const TulmError& e) {
  return ScorerError::storage(TulmError(TulmError::Kind::Unknown, e.display()));
}

// Hands every posting of (field, term) to `each(uuid bytes, tf)` in ascending uuid order, in one
// bounded pass over the rows.
template <typename Each>
ScorerResult<void> scan_postings(tulmdb::Txn& txn, const storage::Store& store, uint32_t shard,
                                 uint8_t field, std::string_view term, Each&& each) {
  const std::string prefix = keys::post_prefix(shard, field, term);
  auto it = prefix_iterator(txn, store.cf(Cf::t_post), prefix);
  // Every key the bounded iterator shows starts with the prefix.
  for (it.seek(prefix); it.valid(); it.next()) {
    const std::string_view key = it.key();
    if (key.size() != prefix.size() + types::Uuid16::kSize) continue;
    const std::string_view value = it.value();
    uint32_t tf;
    if (value.size() == 1 && static_cast<uint8_t>(value[0]) < 0x80) {
      tf = static_cast<uint8_t>(value[0]);
    } else {
      auto v = u32_varint(value);
      if (!v) return std::unexpected(ScorerError::malformed("t_post varint"));
      tf = *v;
    }
    each(reinterpret_cast<const uint8_t*>(key.data() + prefix.size()), tf);
  }
  // A failure met during the scan would otherwise cut the posting list short, silently.
  if (auto s = it.status(); !s) return std::unexpected(scan_failure(s.error()));
  return {};
}

}  // namespace

ScorerResult<void> StorePostingReader::read_postings(uint8_t field, std::string_view term,
                                                     std::vector<Posting>& out) {
  return scan_postings(txn_, store_, shard_, field, term, [&](const uint8_t* uuid, uint32_t tf) {
    types::Uuid16::Bytes b;
    std::memcpy(b.data(), uuid, b.size());
    out.push_back({types::Uuid16(b), tf});
  });
}

ScorerResult<std::optional<uint32_t>> StorePostingReader::posting(uint8_t field,
                                                                  std::string_view term,
                                                                  const types::Uuid16& doc) {
  auto row = read_row(txn_, store_, Cf::t_post, keys::post_key(shard_, field, term, doc));
  if (!row) return std::unexpected(storage_error(std::move(row.error())));
  if (!*row) return std::nullopt;
  auto tf = u32_varint(**row);
  if (!tf) return std::unexpected(ScorerError::malformed("t_post varint"));
  return *tf;
}

ScorerResult<std::optional<uint32_t>> StorePostingReader::doclen(uint8_t field,
                                                                 const types::Uuid16& doc) {
  if (doclen_cache_ != nullptr) {
    auto lengths = cached_doclens(field);
    if (!lengths) return std::unexpected(std::move(lengths.error()));
    const Bm25DoclenCache::Lengths& table = ***lengths;
    auto it = std::lower_bound(table.begin(), table.end(), doc,
                               [](const Posting& p, const types::Uuid16& u) { return p.doc < u; });
    if (it == table.end() || it->doc != doc) return std::nullopt;
    return it->tf;
  }
  auto row = read_row(txn_, store_, Cf::t_stat, keys::stat_doclen_key_buf(shard_, field, doc));
  if (!row) return std::unexpected(storage_error(std::move(row.error())));
  if (!*row) return std::nullopt;
  auto len = u32_varint(**row);
  if (!len) return std::unexpected(ScorerError::malformed("t_stat doclen varint"));
  return *len;
}

ScorerResult<std::shared_ptr<const Bm25DoclenCache::Lengths>> Bm25DoclenCache::get(
    tulmdb::Txn& txn, const storage::Store& store, uint32_t shard, uint8_t field) {
  auto applied = applied_index_for_caches(txn, store, shard);
  if (!applied) return std::unexpected(storage_error(std::move(applied.error())));
  return get(txn, store, shard, field, *applied);
}

ScorerResult<std::shared_ptr<const Bm25DoclenCache::Lengths>> Bm25DoclenCache::get(
    tulmdb::Txn& txn, const storage::Store& store, uint32_t shard, uint8_t field,
    std::optional<uint64_t> applied) {
  {
    std::lock_guard lock(mu_);
    auto it = fields_.find(field);
    if (applied && it != fields_.end() && it->second.applied == *applied) {
      return it->second.lengths;
    }
  }
  auto lengths = std::make_shared<Lengths>();
  StorePostingReader reader(txn, store, shard);
  if (auto r = reader.read_doclens(field, *lengths); !r) return std::unexpected(r.error());
  lengths->sample = TableSample::of(*lengths);
  std::shared_ptr<const Lengths> shared = std::move(lengths);
  std::lock_guard lock(mu_);
  ++builds_;
  // Keep the newest read: a slower search must not put back older lengths.
  if (applied) {
    auto [it, inserted] = fields_.try_emplace(field, Entry{*applied, shared});
    if (!inserted && *applied >= it->second.applied) it->second = Entry{*applied, shared};
  }
  return shared;
}

void Bm25DoclenCache::keep(uint8_t field, uint64_t applied,
                           std::shared_ptr<const Lengths> lengths) {
  std::lock_guard lock(mu_);
  auto [it, inserted] = fields_.try_emplace(field, Entry{applied, lengths});
  if (!inserted && applied > it->second.applied) it->second = Entry{applied, std::move(lengths)};
}

uint64_t Bm25DoclenCache::builds() const {
  std::lock_guard lock(mu_);
  return builds_;
}

ScorerResult<const std::shared_ptr<const Bm25DoclenCache::Lengths>*>
StorePostingReader::cached_doclens(uint8_t field) {
  auto it = doclens_.find(field);
  if (it == doclens_.end()) {
    // The applied index this reader already read (once) is the one the cache would read.
    auto applied = applied_index();
    if (!applied) return std::unexpected(std::move(applied.error()));
    auto got = doclen_cache_->get(txn_, store_, shard_, field, *applied);
    if (!got) return std::unexpected(std::move(got.error()));
    it = doclens_.emplace(field, std::move(*got)).first;
  }
  return &it->second;
}

ScorerResult<void> StorePostingReader::read_doclens(uint8_t field, std::vector<Posting>& out) {
  if (doclen_cache_ == nullptr) return scan_doclens(field, out);
  auto lengths = cached_doclens(field);
  if (!lengths) return std::unexpected(std::move(lengths.error()));
  out.insert(out.end(), (**lengths)->begin(), (**lengths)->end());
  return {};
}

ScorerResult<void> StorePostingReader::scan_doclens(uint8_t field, std::vector<Posting>& out) {
  const std::string prefix = keys::stat_doclen_prefix(shard_, field);
  auto it = prefix_iterator(txn_, store_.cf(Cf::t_stat), prefix);
  for (it.seek(prefix); it.valid() && it.key().starts_with(prefix); it.next()) {
    if (it.key().size() != prefix.size() + types::Uuid16::kSize) {
      return std::unexpected(ScorerError::malformed("t_stat doclen key uuid"));
    }
    auto len = u32_varint(it.value());
    if (!len) return std::unexpected(ScorerError::malformed("t_stat doclen varint"));
    out.push_back({uuid_at_end(it.key()), *len});
  }
  if (auto s = it.status(); !s) return std::unexpected(scan_failure(s.error()));
  return {};
}

ScorerResult<CorpusSummary> StorePostingReader::corpus(uint8_t field) {
  // With a list cache, the totals are kept beside the lists, for as long as the applied index
  // they were read at.
  auto cached = cache_index();
  if (!cached) return std::unexpected(std::move(cached.error()));
  const std::optional<uint64_t> applied = *cached;
  if (applied) {
    if (auto held = posting_cache_->held_corpus(*applied, field)) return *held;
  }
  auto row = read_row(txn_, store_, Cf::t_stat, keys::stat_corpus_key(shard_, field));
  if (!row) return std::unexpected(storage_error(std::move(row.error())));
  CorpusSummary out;
  if (*row) {
    auto c = values::decode_corpus(**row);
    if (!c) return std::unexpected(ScorerError::malformed("t_stat corpus"));
    out = CorpusSummary{c->doc_count, c->total_len};
  }
  if (applied) posting_cache_->keep_corpus(*applied, field, out);
  return out;
}

namespace {
// The cache key of a term's list: the field byte, then the term.
std::string list_key(uint8_t field, std::string_view term) {
  std::string key(1, static_cast<char>(field));
  key.append(term);
  return key;
}
}  // namespace

size_t Bm25PostingCache::bytes_for(const storage::MemoryBudget& budget) {
  const uint64_t tenth = budget.budget_bytes / 10;
  return static_cast<size_t>(
      std::clamp<uint64_t>(tenth, kDefaultMaxBytes, std::numeric_limits<size_t>::max()));
}

std::shared_ptr<const std::vector<Posting>> Bm25PostingCache::held_locked(std::string_view key,
                                                                          uint64_t applied) const {
  auto it = lists_.find(key);
  if (it == lists_.end() || it->second.applied != applied) return nullptr;
  it->second.used = ++tick_;
  return it->second.list;
}

template <typename Map, typename E>
void Bm25PostingCache::keep_read(Map& map, std::string&& key, E&& entry) {
  ++reads_;
  const size_t need = cost(*entry.list);
  if (need > max_bytes_) return;
  if (auto it = map.find(key); it != map.end()) {
    // Keep the newest read: a slower search must not put back an older one.
    if (it->second.applied > entry.applied) return;
    bytes_ -= cost(*it->second.list);
    map.erase(it);
  }
  make_room(need, entry.applied);
  entry.used = ++tick_;
  map.emplace(std::move(key), std::forward<E>(entry));
  bytes_ += need;
}

ScorerResult<std::shared_ptr<const std::vector<Posting>>> Bm25PostingCache::get(
    tulmdb::Txn& txn, const storage::Store& store, uint32_t shard, uint64_t applied, uint8_t field,
    std::string_view term) {
  std::string key = list_key(field, term);
  {
    std::lock_guard lock(mu_);
    if (auto held = held_locked(key, applied)) return held;
  }
  auto list = std::make_shared<std::vector<Posting>>();
  StorePostingReader reader(txn, store, shard);
  if (auto r = reader.read_postings(field, term, *list); !r) return std::unexpected(r.error());
  std::shared_ptr<const std::vector<Posting>> shared = std::move(list);
  std::lock_guard lock(mu_);
  keep_read(lists_, std::move(key), Entry{applied, shared});
  return shared;
}

void Bm25PostingCache::make_room(size_t need, uint64_t applied) {
  if (bytes_ + need > max_bytes_) {
    for (auto it = lists_.begin(); it != lists_.end();) {
      if (it->second.applied < applied) {
        bytes_ -= cost(*it->second.list);
        it = lists_.erase(it);
      } else {
        ++it;
      }
    }
    for (auto it = compact_.begin(); it != compact_.end();) {
      if (it->second.applied < applied || it->second.table.expired()) {
        bytes_ -= cost(*it->second.list);
        it = compact_.erase(it);
      } else {
        ++it;
      }
    }
  }
  if (bytes_ + need > max_bytes_) {
    struct Victim {
      uint64_t used;
      bool compact;
      std::string key;
    };
    std::vector<Victim> victims;
    victims.reserve(lists_.size() + compact_.size());
    for (const auto& [key, e] : lists_) victims.push_back({e.used, false, key});
    for (const auto& [key, e] : compact_) victims.push_back({e.used, true, key});
    std::sort(victims.begin(), victims.end(),
              [](const Victim& a, const Victim& b) { return a.used < b.used; });
    const size_t target = max_bytes_ / 4 * 3;
    for (const Victim& v : victims) {
      if (bytes_ + need <= target) break;
      if (v.compact) {
        auto it = compact_.find(v.key);
        bytes_ -= cost(*it->second.list);
        compact_.erase(it);
      } else {
        auto it = lists_.find(v.key);
        bytes_ -= cost(*it->second.list);
        lists_.erase(it);
      }
    }
  }
}

std::optional<uint64_t> Bm25PostingCache::held_df(uint64_t applied, uint8_t field,
                                                  std::string_view term) const {
  std::string key = list_key(field, term);
  std::lock_guard lock(mu_);
  auto it = dfs_.find(key);
  if (it == dfs_.end() || it->second.applied != applied) return std::nullopt;
  return it->second.df;
}

void Bm25PostingCache::keep_df(uint64_t applied, uint8_t field, std::string_view term,
                               uint64_t df) {
  std::string key = list_key(field, term);
  const DfEntry entry{applied, df};
  const size_t need = cost(key, entry);
  // Frequencies take at most an eighth of the bound, apart from the lists.
  const size_t bound = max_bytes_ / 8;
  std::lock_guard lock(mu_);
  if (need > bound) return;
  if (auto it = dfs_.find(key); it != dfs_.end()) {
    // Keep the newest read: a slower search must not put back an older one.
    if (it->second.applied > applied) return;
    df_bytes_ -= cost(it->first, it->second);
    dfs_.erase(it);
  }
  if (df_bytes_ + need > bound) {
    for (auto it = dfs_.begin(); it != dfs_.end();) {
      if (it->second.applied < applied) {
        df_bytes_ -= cost(it->first, it->second);
        it = dfs_.erase(it);
      } else {
        ++it;
      }
    }
  }
  if (df_bytes_ + need > bound) {
    dfs_.clear();
    df_bytes_ = 0;
  }
  dfs_.emplace(std::move(key), entry);
  df_bytes_ += need;
}

std::optional<CorpusSummary> Bm25PostingCache::held_corpus(uint64_t applied, uint8_t field) const {
  std::lock_guard lock(mu_);
  auto it = corpora_.find(field);
  if (it == corpora_.end() || it->second.first != applied) return std::nullopt;
  return it->second.second;
}

void Bm25PostingCache::keep_corpus(uint64_t applied, uint8_t field, CorpusSummary corpus) {
  std::lock_guard lock(mu_);
  // At most one entry per field byte: not counted against the bound.
  auto [it, inserted] = corpora_.try_emplace(field, applied, corpus);
  if (!inserted && applied >= it->second.first) it->second = {applied, corpus};
}

ScorerResult<std::shared_ptr<const CompactPostings>> Bm25PostingCache::get_compact(
    tulmdb::Txn& txn, const storage::Store& store, uint32_t shard, uint64_t applied, uint8_t field,
    std::string_view term, const std::shared_ptr<const Bm25DoclenCache::Lengths>& table) {
  std::string key = list_key(field, term);
  {
    std::lock_guard lock(mu_);
    auto it = compact_.find(key);
    if (it != compact_.end() && it->second.applied == applied && it->second.table.lock() == table) {
      it->second.used = ++tick_;
      return it->second.list;
    }
  }
  // From the plain list when one read at this index is held (a restricted search has just read
  // it to count its documents), else laid out as the rows are read: no list of uuids in between.
  std::optional<uint64_t> df;
  std::shared_ptr<const std::vector<Posting>> plain;
  {
    std::lock_guard lock(mu_);
    auto it = dfs_.find(key);
    if (it != dfs_.end() && it->second.applied == applied) df = it->second.df;
    plain = held_locked(key, applied);
  }
  std::shared_ptr<const CompactPostings> shared;
  if (plain) {
    CompactPostingsBuilder builder(*table, plain->size(), &table->sample);
    for (const Posting& p : *plain) builder.add(p.doc, p.tf);
    shared = std::make_shared<const CompactPostings>(std::move(builder).finish());
  } else {
    CompactPostingsBuilder builder(*table, df ? static_cast<size_t>(*df) : 0, &table->sample);
    if (auto r = scan_postings(txn, store, shard, field, term,
                               [&](const uint8_t* uuid, uint32_t tf) { builder.add(uuid, tf); });
        !r) {
      return std::unexpected(r.error());
    }
    shared = std::make_shared<const CompactPostings>(std::move(builder).finish());
  }
  std::lock_guard lock(mu_);
  if (plain) --reads_;  // laid out from memory: no list was read
  keep_read(compact_, std::move(key), CompactEntry{applied, table, shared});
  return shared;
}

std::shared_ptr<const std::vector<Posting>> Bm25PostingCache::held(uint64_t applied, uint8_t field,
                                                                   std::string_view term) const {
  std::string key = list_key(field, term);
  std::lock_guard lock(mu_);
  return held_locked(key, applied);
}

uint64_t Bm25PostingCache::reads() const {
  std::lock_guard lock(mu_);
  return reads_;
}

size_t Bm25PostingCache::bytes() const {
  std::lock_guard lock(mu_);
  return bytes_ + df_bytes_;
}

ScorerResult<std::shared_ptr<const std::vector<Posting>>> StorePostingReader::shared_postings(
    uint8_t field, std::string_view term) {
  if (posting_cache_ != nullptr) {
    auto applied = applied_index();
    if (!applied) return std::unexpected(std::move(applied.error()));
    // Before the first batch there is no index to tie a list to: read it directly.
    if (*applied) return posting_cache_->get(txn_, store_, shard_, **applied, field, term);
  }
  return PostingReader::shared_postings(field, term);
}

ScorerResult<std::optional<uint64_t>> StorePostingReader::cache_index() {
  if (posting_cache_ == nullptr) return std::optional<uint64_t>();
  return applied_index();
}

ScorerResult<std::optional<uint64_t>> StorePostingReader::applied_index() {
  if (!applied_) {
    auto a = applied_index_for_caches(txn_, store_, shard_);
    if (!a) return std::unexpected(storage_error(std::move(a.error())));
    applied_ = *a;
  }
  return *applied_;
}

std::shared_ptr<const std::vector<Posting>> StorePostingReader::held_postings(
    uint8_t field, std::string_view term) {
  if (posting_cache_ == nullptr) return nullptr;
  // A failed read of the applied index only means that no list is known to be held: the search
  // then reads the rows, and they report the failure.
  auto applied = applied_index();
  if (!applied || !*applied) return nullptr;
  return posting_cache_->held(**applied, field, term);
}

ScorerResult<const std::vector<Posting>*> StorePostingReader::sorted_doclens(uint8_t field) {
  if (doclen_cache_ == nullptr) return nullptr;
  auto lengths = cached_doclens(field);
  if (!lengths) return std::unexpected(std::move(lengths.error()));
  return (*lengths)->get();
}

ScorerResult<std::shared_ptr<const CompactPostings>> StorePostingReader::compact_postings(
    uint8_t field, std::string_view term) {
  if (doclen_cache_ == nullptr || posting_cache_ == nullptr) {
    return std::shared_ptr<const CompactPostings>();
  }
  auto applied = applied_index();
  if (!applied) return std::unexpected(std::move(applied.error()));
  if (!*applied) return std::shared_ptr<const CompactPostings>();
  auto lengths = cached_doclens(field);
  if (!lengths) return std::unexpected(std::move(lengths.error()));
  return posting_cache_->get_compact(txn_, store_, shard_, **applied, field, term, **lengths);
}

ScorerResult<uint64_t> StorePostingReader::df(uint8_t field, std::string_view term) {
  // With a list cache, document frequencies are kept beside the lists (see `corpus`).
  auto cached = cache_index();
  if (!cached) return std::unexpected(std::move(cached.error()));
  const std::optional<uint64_t> applied = *cached;
  if (applied) {
    if (auto held = posting_cache_->held_df(*applied, field, term)) return *held;
  }
  auto row = read_row(txn_, store_, Cf::t_stat, keys::stat_df_key(shard_, field, term));
  if (!row) return std::unexpected(storage_error(std::move(row.error())));
  uint64_t out = 0;
  if (*row) {
    auto v = values::read_varint(**row);
    if (!v) return std::unexpected(ScorerError::malformed("t_stat varint"));
    out = v->value;
  }
  if (applied) posting_cache_->keep_df(*applied, field, term, out);
  return out;
}

}  // namespace kelvarin::index::bm25
