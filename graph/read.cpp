#include "graph/read.h"

#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <memory>
#include <type_traits>

#include "common/coding.h"
#include "common/same_bytes.h"
#include "common/text.h"
#include "common/varint.h"
#include "graph/edge_decode.h"
#include "graph/step_seek.h"
#include "proto/canonical.h"
#include "proto/records_graph.h"
#include "tulmdb/config.h"

namespace kelvarin::graph {

namespace keys = storage::keys;
using storage::Cf;

namespace {

constexpr size_t kChunkReserve = 1024;

Uuid16 uuid_at(std::string_view b, size_t at) {
  Uuid16::Bytes u;
  std::copy_n(reinterpret_cast<const uint8_t*>(b.data()) + at, Uuid16::kSize, u.begin());
  return Uuid16(u);
}

std::string_view bytes_of(const Uuid16& u) {
  return {reinterpret_cast<const char*>(u.bytes().data()), Uuid16::kSize};
}

GraphError engine(tulmdb::TulmError e) { return GraphError::tulm(std::move(e)); }

// Collects rows from the iterator's position while keys keep the prefix, up to `limit`; an
// iterator that stops on a failure fails the collection.
GraphResult<std::vector<Row>> collect_from(tulmdb::Iterator& it, std::string_view prefix,
                                           size_t limit, std::vector<Row> out = {}) {
  for (; it.valid() && out.size() < limit; it.next()) {
    const std::string_view k = it.key();
    if (!k.starts_with(prefix)) break;
    out.push_back(Row{std::string(k), std::string(it.value())});
  }
  if (auto s = it.status(); !s) return graph_fail(engine(std::move(s.error())));
  return out;
}

template <typename M>
GraphResult<M> decode(std::string_view bytes) {
  M m;
  if (auto r = proto::decode_canonical(bytes, &m); !r) {
    return graph_fail(GraphError::decode(std::move(r.error())));
  }
  return m;
}

template <typename M>
GraphResult<std::optional<M>> point_read(tulmdb::Txn& txn, const tulmdb::ColumnFamilyRef& cf,
                                         std::string_view key) {
  auto v = txn.get(cf, key);
  if (!v) {
    if (v.error().kind() == tulmdb::TulmError::Kind::NotFound) return std::nullopt;
    return graph_fail(engine(std::move(v.error())));
  }
  auto m = decode<M>(*v);
  if (!m) return graph_fail(std::move(m.error()));
  return std::optional<M>(std::move(*m));
}

// The fields of a protobuf encoding whose numbers are in `keep`, as their raw bytes; none when
// the bytes cannot be framed field by field.
std::optional<std::string> keep_fields(std::string_view bytes,
                                       std::initializer_list<uint32_t> keep) {
  std::string out;
  auto in = std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  size_t pos = 0;
  while (pos < in.size()) {
    const size_t start = pos;
    auto key = common::decode_varint64(in.subspan(pos));
    if (!key) return std::nullopt;
    pos += key->len;
    const uint64_t field = key->value >> 3;
    size_t len = 0;
    switch (key->value & 7) {
      case 0: {
        auto v = common::decode_varint64(in.subspan(pos));
        if (!v) return std::nullopt;
        len = v->len;
        break;
      }
      case 1:
        len = 8;
        break;
      case 2: {
        auto n = common::decode_varint64(in.subspan(pos));
        if (!n || n->value > in.size()) return std::nullopt;
        pos += n->len;
        len = static_cast<size_t>(n->value);
        break;
      }
      case 5:
        len = 4;
        break;
      default:
        return std::nullopt;
    }
    if (len > in.size() - pos) return std::nullopt;
    pos += len;
    if (std::find(keep.begin(), keep.end(), field) != keep.end()) {
      out.append(bytes.substr(start, pos - start));
    }
  }
  return out;
}

// Decodes the kept fields; bytes that cannot be framed go to the decoder whole, so its own error
// describes them.
GraphResult<v1::EnrichCheckpoint> decode_projection(std::string_view bytes,
                                                    std::initializer_list<uint32_t> keep) {
  if (auto kept = keep_fields(bytes, keep)) return decode<v1::EnrichCheckpoint>(*kept);
  auto full = decode<v1::EnrichCheckpoint>(bytes);
  if (!full) return full;
  v1::EnrichCheckpoint projected;
  auto kept = keep_fields(proto::encode_canonical(*full), keep);
  if (kept) (void)proto::decode_canonical(*kept, &projected);
  return projected;
}

// Gives `row(it, key)` every row under `prefix`, through the lent iterator where there is one.
// A lent iterator spans the whole family, so it can fail on a damaged block of other rows that a
// scan bounded to the prefix never reads: such a failure is the bounded scan's to decide, made
// again from the start (`restart` first forgets what the scan gave).
template <typename Restart, typename Visit>
tulmdb::Status visit_prefix(tulmdb::Txn& txn, const tulmdb::ColumnFamilyRef& cf,
                            std::string_view prefix, tulmdb::Iterator* lent, Restart&& restart,
                            Visit&& row) {
  auto scan = [&](tulmdb::Iterator& it) {
    restart();
    for (it.seek(prefix); it.valid(); it.next()) {
      const std::string_view key = it.key();
      if (!key.starts_with(prefix)) break;
      row(it, key);
    }
    return it.status();
  };
  if (lent != nullptr) {
    if (auto st = scan(*lent)) return st;
  }
  auto own = read::prefix_iterator(txn, cf, prefix);
  return scan(own);
}

// A node's endpoint incidence rows of one direction, read with one prefix scan the first time a
// check needs one: edge → whether the row's value is empty. Keys of another length under the
// prefix are not rows a point read of an exact key would find, so they are left out.
class EndpointRows {
 public:
  // `iterators`, when given, lends the iterator the scan uses (see `expand_checked_list`).
  EndpointRows(uint32_t shard, const Uuid16& endpoint, Direction direction,
               read::IteratorSource* iterators = nullptr)
      : shard_(shard), endpoint_(endpoint), direction_(direction), iterators_(iterators) {}

  // Whether the row of `edge` exists with an empty value.
  GraphResult<bool> empty_row(tulmdb::Txn& txn, const tulmdb::ColumnFamilyRef& cf,
                              const Uuid16& edge) {
    if (!loaded_) {
      std::string prefix = keys::endpoint_incidence_prefix(shard_, endpoint_);
      prefix.push_back(static_cast<char>(direction_));
      tulmdb::Iterator* lent =
          iterators_ != nullptr ? iterators_->lend(Cf::g_edge_incidence) : nullptr;
      auto st = visit_prefix(
          txn, cf, prefix, lent, [&] { rows_.clear(); },
          [&](tulmdb::Iterator& it, std::string_view k) {
            if (k.size() != prefix.size() + Uuid16::kSize) return;
            rows_.emplace_back(uuid_at(k, prefix.size()), it.value().empty());
          });
      if (!st) return graph_fail(engine(std::move(st.error())));
      loaded_ = true;
    }
    auto at = std::lower_bound(rows_.begin(), rows_.end(), edge,
                               [](const auto& row, const Uuid16& e) { return row.first < e; });
    return at != rows_.end() && at->first == edge && at->second;
  }

 private:
  uint32_t shard_;
  Uuid16 endpoint_;
  Direction direction_;
  read::IteratorSource* iterators_;
  bool loaded_ = false;
  std::vector<std::pair<Uuid16, bool>> rows_;  // in key order, so in edge order
};

// The point reads the authority check of one adjacency row makes, in the order it makes them.
// All but the edge record are rows of g_edge_incidence.
enum CheckRead : size_t {
  kEdgeRecord,
  kIncidence,
  kHistory,
  kDerived,
  kEndpoint,
  kEdgeEndpoint,
  kCheckReads
};

std::string check_read_key(CheckRead read, uint32_t shard, const Uuid16& edge, Direction direction,
                           const Uuid16& source, uint16_t etype, const Uuid16& destination) {
  const auto dir_byte = static_cast<uint8_t>(direction);
  switch (read) {
    case kEdgeRecord:
      return keys::edge_key(shard, edge);
    case kIncidence:
      return keys::edge_incidence_key(shard, edge);
    case kHistory:
      return keys::edge_history_key(shard, edge);
    case kDerived:
      return keys::derived_incidence_key(shard, edge, dir_byte, source, etype, destination);
    case kEndpoint:
      return keys::endpoint_incidence_key(shard, direction == Direction::Out ? source : destination,
                                          dir_byte, edge);
    case kEdgeEndpoint:
    case kCheckReads:
      break;
  }
  return keys::edge_endpoint_incidence_key(shard, edge, dir_byte,
                                           direction == Direction::Out ? source : destination);
}

// The keys of the checks' point reads for one round of rows, written one after another into one
// buffer instead of a string each. A key is its kind's head (the shard, then the kind's tag byte
// where it has one), the edge uuid, then for the derived and edge-endpoint rows the direction and
// the uuids that follow it, as `check_read_key` lays them out; an endpoint row's key puts this
// side's node and the direction between the head and the edge uuid. The heads come from the key
// helpers. The keys are laid out in the order the family sorts them: kinds by their heads, and
// within a kind the rows by edge uuid (what comes before it is the same in all of a kind's keys),
// so that the multi-key read finds them in order instead of sorting them by comparing
// whole keys. `slot` says where each check's answer is.
class CheckKeys {
 public:
  explicit CheckKeys(uint32_t shard) {
    const Uuid16 none;
    const std::string heads[kCheckReads] = {keys::edge_key(shard, none),
                                            keys::edge_incidence_key(shard, none),
                                            keys::edge_history_key(shard, none),
                                            keys::derived_incidence_prefix(shard, none),
                                            keys::endpoint_incidence_prefix(shard, none),
                                            keys::edge_endpoint_incidence_prefix(shard, none)};
    for (size_t r = 0; r < kCheckReads; ++r) {
      heads_[r] = heads[r].substr(0, heads[r].size() - Uuid16::kSize);
    }
    // The incidence kinds in the order of their heads, with and without the endpoint rows.
    // Should one head be a prefix of another, the order may not be the family's; the read then
    // sorts the keys itself, with the same answers.
    for (const bool endpoint : {false, true}) {
      std::vector<size_t> kinds = {kIncidence, kHistory, kDerived, kEdgeEndpoint};
      if (endpoint) kinds.push_back(kEndpoint);
      std::sort(kinds.begin(), kinds.end(),
                [this](size_t a, size_t b) { return heads_[a] < heads_[b]; });
      for (size_t k = 0; k < kinds.size(); ++k) kind_at_[endpoint][kinds[k]] = k;
      kinds_[endpoint] = std::move(kinds);
    }
  }

  // Writes the keys of every check of rows [from, to) of a node's adjacency in direction `dir`:
  // the edge records' into `edges` and the incidence rows' into `incidence`, the endpoint rows
  // of this side among them only with `endpoint`.
  void build(const std::vector<Neighbor>& rows, size_t from, size_t to, const Uuid16& node,
             Direction dir, bool endpoint, std::vector<std::string_view>& edges,
             std::vector<std::string_view>& incidence) {
    const size_t n = to - from;
    n_ = n;
    endpoint_ = endpoint;
    sorted_.resize(n);
    for (size_t i = 0; i < n; ++i) sorted_[i] = static_cast<uint32_t>(from + i);
    std::stable_sort(sorted_.begin(), sorted_.end(),
                     [&rows](uint32_t a, uint32_t b) { return rows[a].edge < rows[b].edge; });
    rank_.resize(n);
    for (size_t i = 0; i < n; ++i) rank_[sorted_[i] - from] = static_cast<uint32_t>(i);
    // Every key's length is known from its kind, so the buffer is sized once and the keys are
    // written into it in place, rather than appended a few bytes at a time.
    size_t total = n * key_len(kEdgeRecord);
    for (size_t r : kinds_[endpoint]) total += n * key_len(r);
    if (buf_.size() < total) buf_.resize(total);
    char* at = buf_.data();
    const bool out = dir == Direction::Out;
    const char dir_byte = static_cast<char>(dir);
    auto put = [&at](std::string_view bytes) {
      std::memcpy(at, bytes.data(), bytes.size());
      at += bytes.size();
    };
    auto add = [&](size_t r, const Neighbor& row, std::vector<std::string_view>& into) {
      char* const begin = at;
      put(heads_[r]);
      if (r == kEndpoint) {
        put(bytes_of(node));  // the endpoint on this side
        *at++ = dir_byte;
      }
      put(bytes_of(row.edge));
      if (r == kDerived) {
        *at++ = dir_byte;
        put(bytes_of(out ? node : row.neighbor));
        *at++ = static_cast<char>(row.etype >> 8);
        *at++ = static_cast<char>(row.etype & 0xFF);
        put(bytes_of(out ? row.neighbor : node));
      } else if (r == kEdgeEndpoint) {
        *at++ = dir_byte;
        put(bytes_of(node));  // the endpoint on this side
      }
      into.emplace_back(begin, static_cast<size_t>(at - begin));
    };
    edges.clear();
    incidence.clear();
    for (uint32_t i : sorted_) add(kEdgeRecord, rows[i], edges);
    for (size_t r : kinds_[endpoint]) {
      for (uint32_t i : sorted_) add(r, rows[i], incidence);
    }
  }

  // Where the answer to read `read` of row `from + at` of the last build lies: in the edge
  // records' answers for kEdgeRecord, else in the incidence rows'.
  size_t slot(size_t at, CheckRead read) const {
    return read == kEdgeRecord ? rank_[at] : kind_at_[endpoint_][read] * n_ + rank_[at];
  }

 private:
  std::string heads_[kCheckReads];
  // Without and with the endpoint rows: the incidence kinds in the order their runs of keys
  // come, and per kind its place among them.
  std::vector<size_t> kinds_[2];
  size_t kind_at_[2][kCheckReads] = {};
  size_t n_ = 0;
  bool endpoint_ = false;
  std::vector<uint32_t> sorted_;  // the round's rows in edge order
  std::vector<uint32_t> rank_;    // per row of the round, its place in that order
  // The length of a key of kind `r`: its head, the edge uuid, and what the kind adds.
  size_t key_len(size_t r) const {
    constexpr size_t kUuid = Uuid16::kSize;
    size_t extra = 0;
    if (r == kEndpoint || r == kEdgeEndpoint) extra = 1 + kUuid;  // direction, this side
    if (r == kDerived) extra = 1 + kUuid + 2 + kUuid;  // direction, source, type, destination
    return heads_[r].size() + kUuid + extra;
  }

  std::string buf_;  // the keys; only its first bytes are the last build's
};

// A round's read answered as `read::get_optional` would, as a view of the read: the round's
// strings stay where they are and keep their room for the next round's reads.
GraphResult<std::optional<std::string_view>> view_of(const tulmdb::Result<std::string>& v) {
  if (!v) {
    if (v.error().kind() == tulmdb::TulmError::Kind::NotFound) return std::nullopt;
    return graph_fail(engine(v.error()));
  }
  return std::optional<std::string_view>(*v);
}

// The authority check of one adjacency row. `fetch(read)` answers each of its point reads as
// `read::get_optional` would, when the check reaches it. `endpoint_rows`, when given, answers
// the first endpoint row of this side instead (it must be for this side's endpoint and direction);
// `record`, when given, is overwritten and holds the edge record the check decoded when the
// answer is true; `stored`, when given with a record, then receives the record's stored bytes if
// the walk of `decode_edge_record_into` takes them (it is left empty when the strict decoder
// decodes them), and the record is then only viewed, not built (*record holds no meaning);
// `tag`, when given with a record, then points to the record's access tag (in *stored, or in
// *record).
template <typename Fetch>
GraphResult<bool> check_adjacency(tulmdb::Txn& txn, const storage::Store& store, uint32_t shard,
                                  const Uuid16& edge, Direction direction, const Uuid16& source,
                                  uint16_t etype, const Uuid16& destination,
                                  EndpointRows* endpoint_rows, v1::EdgeRecord* record,
                                  std::string* stored, std::string_view* tag, Fetch&& fetch);

// The same, each point read made when the check reaches it.
GraphResult<bool> check_adjacency_reading(tulmdb::Txn& txn, const storage::Store& store,
                                          uint32_t shard, const Uuid16& edge, Direction direction,
                                          const Uuid16& source, uint16_t etype,
                                          const Uuid16& destination, EndpointRows* endpoint_rows,
                                          v1::EdgeRecord* record, std::string* stored,
                                          std::string_view* tag) {
  return check_adjacency(
      txn, store, shard, edge, direction, source, etype, destination, endpoint_rows, record, stored,
      tag, [&](CheckRead read) {
        const auto& cf = store.cf(read == kEdgeRecord ? Cf::g_edge : Cf::g_edge_incidence);
        return read::get_optional(
            txn, cf, check_read_key(read, shard, edge, direction, source, etype, destination));
      });
}

// Nodes with at most this many adjacency rows have their endpoint rows read one by one with the
// round's other point reads; above it, with one prefix scan. Measured on first expansions of a
// shard of a million edges: the scan costs about a dozen point reads.
constexpr size_t kEndpointPointReads = 12;

// Adjacency rows checked per round of reads: each round reads every row's records with one
// multi-key read per column family.
constexpr size_t kCheckedPerRound = 256;

// The buffers of the checks' rounds of reads: the keys, their views and the answers. They grow
// with a round (at most `kCheckedPerRound` rows), not with the node, so each thread keeps one set
// between expansions instead of allocating it again for every first expansion of a node.
struct CheckRounds {
  explicit CheckRounds(uint32_t s) : shard(s), keys(s) {}
  uint32_t shard;
  CheckKeys keys;
  std::vector<std::string_view> edge_keys;
  std::vector<std::string_view> incidence_keys;
  std::vector<tulmdb::Result<std::string>> edge_reads;
  std::vector<tulmdb::Result<std::string>> incidence_reads;
  // What the checks of a list whose records wait to be decoded decode into: a record kept from
  // one check to the next keeps its strings' storage, so decoding allocates nothing.
  v1::EdgeRecord scratch;
  // The bytes of the record a check keeps, on their way into the list's buffer.
  std::string stored;
};

// Lends the thread's kept `CheckRounds` for one expansion and takes it back after, its answers
// dropped (an expansion that stopped early leaves some unread). An expansion that finds the set
// lent out, or kept for another shard, uses a set of its own.
class LentRounds {
 public:
  explicit LentRounds(uint32_t shard) : rounds_(std::move(kept())) {
    if (rounds_ == nullptr || rounds_->shard != shard)
      rounds_ = std::make_unique<CheckRounds>(shard);
  }
  ~LentRounds() {
    // The answers stay for the next expansion's reads to be written into; only a large value
    // (an edge record can be up to a mebibyte) is let go rather than kept for the thread's life.
    release_large(rounds_->edge_reads);
    release_large(rounds_->incidence_reads);
    if (rounds_->stored.capacity() > kKeptValueBytes) std::string().swap(rounds_->stored);
    kept() = std::move(rounds_);
  }
  LentRounds(const LentRounds&) = delete;
  LentRounds& operator=(const LentRounds&) = delete;
  CheckRounds* operator->() const { return rounds_.get(); }

 private:
  static constexpr size_t kKeptValueBytes = 256;
  static void release_large(std::vector<tulmdb::Result<std::string>>& reads) {
    for (auto& r : reads) {
      if (r && r->capacity() > kKeptValueBytes) std::string().swap(*r);
    }
  }
  static std::unique_ptr<CheckRounds>& kept() {
    thread_local std::unique_ptr<CheckRounds> rounds;
    return rounds;
  }
  std::unique_ptr<CheckRounds> rounds_;
};

}  // namespace

// Fills a `CheckedList` as the checks keep rows.
struct CheckedListBuilder {
  // Rows [0, n) will be filled; with `lazy` the records are held as their bytes.
  CheckedListBuilder(size_t n, bool lazy) : lazy_(lazy) {
    list.neighbors_.resize(n);
    // Room for every row's tag at once, not grown a few rows at a time.
    list.tags_.reserve(n * types::AclTag::kEncodedSize);
    list.tag_ends_.reserve(n);
    if (lazy_) {
      list.stored_ends_.reserve(n);
    } else {
      list.edges_.resize(n);
    }
  }
  // Where the check of the next row puts its record (the list's own, without `lazy`) and its
  // bytes: with `lazy`, a string of the caller's that `keep` appends to the list's buffer, so
  // that a round's answer keeps its room for the next round (the check moves the answer into
  // it) and the list allocates its bytes once, not once per row.
  v1::EdgeRecord* record() { return &list.edges_[kept_]; }
  std::string* stored(std::string& bytes) {
    if (!lazy_) return nullptr;
    bytes.clear();
    return &bytes;
  }
  // Room for `more` bytes of records beyond those kept (growing by doubling, as appending
  // would: a hub's list takes many rounds).
  void reserve_stored(size_t more) {
    std::string& bytes = list.stored_;
    if (!lazy_ || bytes.size() + more <= bytes.capacity()) return;
    bytes.reserve(std::max(bytes.size() + more, 2 * bytes.capacity()));
  }
  // The check of the next row kept it, with the record's access tag: its record is in `*record`
  // (the list's own record), or with `lazy` in its bytes `stored` (what `stored` gave), or,
  // where only the strict decoder reads those, in the scratch record `*record`, whose contents
  // are then taken.
  void keep(const Neighbor& n, v1::EdgeRecord* record, const std::string* stored,
            std::string_view tag) {
    list.neighbors_[kept_] = n;
    list.tags_ += tag;
    list.tag_ends_.push_back(static_cast<uint32_t>(list.tags_.size()));
    if (lazy_) {
      const std::string& bytes = *stored;
      list.stored_ += bytes;
      list.stored_ends_.push_back(list.stored_.size());
      if (bytes.empty()) {
        // Only the strict decoder reads this record: it is held decoded, beside the others'
        // places.
        list.stored_bytes_ += record->ByteSizeLong();
        if (list.edges_.empty()) list.edges_.resize(list.neighbors_.size());
        list.edges_[kept_].Swap(record);
      } else {
        list.stored_bytes_ += bytes.size();
        list.pending_ = true;
      }
    }
    ++kept_;
  }
  CheckedList finish() && {
    list.neighbors_.resize(kept_);
    if (!list.edges_.empty()) list.edges_.resize(kept_);
    return std::move(list);
  }

  CheckedList list;

 private:
  bool lazy_;
  size_t kept_ = 0;
};

namespace {

GraphResult<CheckedList> expand_checked_rows(tulmdb::Txn& txn, const storage::Store& store,
                                             uint32_t shard, const Uuid16& node,
                                             std::optional<uint16_t> etype, Direction dir,
                                             bool lazy, read::IteratorSource* iterators = nullptr) {
  const bool out = dir == Direction::Out;
  const std::string prefix =
      etype ? (out ? keys::out_prefix_etype(shard, node, *etype)
                   : keys::in_prefix_etype(shard, node, *etype))
            : (out ? keys::out_prefix(shard, node) : keys::in_prefix(shard, node));
  // The checks' point reads are made ahead, a round of rows at a time, and each check takes the
  // answers it reaches in the order it would have read them, so results and the error reported
  // stay those of reading one by one. A transaction that records its reads for a commit-time
  // check reads one by one, so that it records only the reads the checks make; its scan is its
  // own too.
  const bool ahead = txn.isolation() != tulmdb::Isolation::Serializable;
  // The adjacency rows first, with an iterator of the scan's own released before the checks'
  // point reads. A lent one is kept by its lender: building an iterator assembles every memtable
  // and table of the family, which cost more than half as much as the seek. A scan that stopped
  // on a failure fails the expansion after the rows before it were checked, as when each row is
  // checked as soon as it is read.
  std::vector<Neighbor> rows;
  // Most nodes have a few rows: one block for them, not one per doubling.
  constexpr size_t kFirstRows = 16;
  rows.reserve(kFirstRows);
  tulmdb::Status scanned;
  {
    const Cf family = out ? Cf::g_out : Cf::g_in;
    tulmdb::Iterator* lent = ahead && iterators != nullptr ? iterators->lend(family) : nullptr;
    scanned = visit_prefix(
        txn, store.cf(family), prefix, lent, [&] { rows.clear(); },
        [&](tulmdb::Iterator&, std::string_view key) {
          auto k = out ? keys::parse_out_key(key) : keys::parse_in_key(key);
          if (!k || k->shard != shard || k->first != node) return;
          rows.push_back(Neighbor{k->second, k->edge, k->etype});
        });
  }
  EndpointRows endpoint_rows(shard, node, dir, ahead ? iterators : nullptr);
  // Filled in place: an edge record is large, and a growing vector would move every one.
  CheckedListBuilder result(rows.size(), lazy);
  // A node with few adjacency rows has its endpoint rows read with the round's other reads
  // (`kEndpointPointReads`); the answers are the scan's, read at the same snapshot.
  const bool endpoints_read = ahead && rows.size() <= kEndpointPointReads;
  std::optional<LentRounds> rounds;
  if (ahead && !rows.empty()) rounds.emplace(shard);
  std::optional<v1::EdgeRecord> own_scratch;
  v1::EdgeRecord* scratch = nullptr;
  if (lazy) scratch = rounds ? &(*rounds)->scratch : &own_scratch.emplace();
  std::string own_stored;
  std::string& stored_bytes = rounds ? (*rounds)->stored : own_stored;
  for (size_t from = 0; from < rows.size(); from += kCheckedPerRound) {
    const size_t to = std::min(rows.size(), from + kCheckedPerRound);
    if (ahead) {
      (*rounds)->keys.build(rows, from, to, node, dir, endpoints_read, (*rounds)->edge_keys,
                            (*rounds)->incidence_keys);
      txn.get_many(store.cf(Cf::g_edge), (*rounds)->edge_keys, (*rounds)->edge_reads);
      txn.get_many(store.cf(Cf::g_edge_incidence), (*rounds)->incidence_keys,
                   (*rounds)->incidence_reads);
      // The round's records are mostly kept: room for all of them at once.
      size_t round_bytes = 0;
      for (const auto& r : (*rounds)->edge_reads) {
        if (r) round_bytes += r->size();
      }
      result.reserve_stored(round_bytes);
    }
    for (size_t i = from; i < to; ++i) {
      const Neighbor& n = rows[i];
      const Uuid16& source = out ? node : n.neighbor;
      const Uuid16& destination = out ? n.neighbor : node;
      v1::EdgeRecord* const record = lazy ? scratch : result.record();
      std::string* const stored = result.stored(stored_bytes);
      std::string_view tag;
      const size_t at = i - from;
      auto ok = ahead
                    ? check_adjacency(txn, store, shard, n.edge, dir, source, n.etype, destination,
                                      endpoints_read ? nullptr : &endpoint_rows, record, stored,
                                      &tag,
                                      [&](CheckRead read) {
                                        const size_t slot = (*rounds)->keys.slot(at, read);
                                        return view_of(read == kEdgeRecord
                                                           ? (*rounds)->edge_reads[slot]
                                                           : (*rounds)->incidence_reads[slot]);
                                      })
                    : check_adjacency_reading(txn, store, shard, n.edge, dir, source, n.etype,
                                              destination, &endpoint_rows, record, stored,
                                              &tag);
      if (!ok) return graph_fail(std::move(ok.error()));
      if (!*ok) continue;
      result.keep(n, record, stored, tag);
    }
  }
  if (!scanned) return graph_fail(engine(std::move(scanned.error())));
  return std::move(result).finish();
}

GraphResult<std::vector<Neighbor>> expand(tulmdb::Txn& txn, const storage::Store& store,
                                          uint32_t shard, const Uuid16& node,
                                          std::optional<uint16_t> etype, Direction dir) {
  auto rows = expand_checked_rows(txn, store, shard, node, etype, dir, true);
  if (!rows) return graph_fail(std::move(rows.error()));
  std::vector<Neighbor> result;
  result.reserve(rows->size());
  for (size_t i = 0; i < rows->size(); ++i) result.push_back(rows->neighbor(i));
  return result;
}

// Whether a point read found its row, with an empty value.
template <typename Bytes>
GraphResult<bool> exists_empty(GraphResult<std::optional<Bytes>>&& v) {
  if (!v) return graph_fail(std::move(v.error()));
  return v->has_value() && (*v)->empty();
}

template <typename Fetch>
GraphResult<bool> check_viewed(tulmdb::Txn& txn, const storage::Store& store, uint32_t shard,
                               const Uuid16& edge, Direction direction, const Uuid16& source,
                               uint16_t etype, const Uuid16& destination,
                               EndpointRows* endpoint_rows, const EdgeView& rec, Fetch& fetch);

template <typename Fetch>
GraphResult<bool> check_adjacency(tulmdb::Txn& txn, const storage::Store& store, uint32_t shard,
                                  const Uuid16& edge, Direction direction, const Uuid16& source,
                                  uint16_t etype, const Uuid16& destination,
                                  EndpointRows* endpoint_rows, v1::EdgeRecord* record,
                                  std::string* stored, std::string_view* tag, Fetch&& fetch) {
  // 1. The edge record.
  auto raw = fetch(kEdgeRecord);
  if (!raw) return graph_fail(std::move(raw.error()));
  if (!*raw) return false;
  if ((*raw)->size() > proto::kMaxGraphRecordBytes) {
    return graph_fail(GraphError::malformed("stored edge exceeds maximum encoded size"));
  }
  // A record whose bytes wait to be decoded is only viewed, where the walk takes its bytes: the
  // check reads a few of its parts, and building it cost several times the walk (the view fails
  // exactly where the walk does, and the decode below then decides, as it always would).
  EdgeView view;
  bool walked = stored != nullptr && view_edge_record(**raw, &view);
  const bool viewed = walked;
  if (!viewed) {
    // Decoded straight into the caller's record where there is one: a record is large, and
    // moving it out of a temporary costs about as much as the walk.
    // The local record is built only when there is none: building and destroying an unused one
    // cost a few hundred instructions per row.
    std::optional<v1::EdgeRecord> local;
    v1::EdgeRecord* const rec = record != nullptr ? record : &local.emplace();
    if (auto d = decode_edge_record_into(**raw, rec, &walked); !d) {
      return graph_fail(std::move(d.error()));
    }
    // The view of a record the caller keeps; one of a local record is read only below, where
    // the record still stands.
    view = EdgeView{rec->edge_uuid(), rec->src(),           rec->dst(),       rec->acl_tag(),
                    rec->etype(),     rec->has_dst_shard(), rec->dst_shard()};
    if (record == nullptr) return check_viewed(txn, store, shard, edge, direction, source, etype,
                                               destination, endpoint_rows, view, fetch);
  }
  auto ok = check_viewed(txn, store, shard, edge, direction, source, etype, destination,
                         endpoint_rows, view, fetch);
  if (!ok || !*ok) return ok;
  const size_t tag_at =
      viewed ? static_cast<size_t>(view.acl_tag.data() - (*raw)->data()) : size_t{0};
  if (stored != nullptr && walked) {
    if constexpr (std::is_same_v<std::decay_t<decltype(**raw)>, std::string>) {
      *stored = std::move(**raw);
    } else {
      stored->assign(**raw);
    }
  }
  if (tag != nullptr) {
    *tag = !viewed || view.acl_tag.empty()
               ? view.acl_tag
               : std::string_view(*stored).substr(tag_at, view.acl_tag.size());
  }
  return true;
}

// The rest of the check of one adjacency row, from the edge record's parts on.
template <typename Fetch>
GraphResult<bool> check_viewed(tulmdb::Txn& txn, const storage::Store& store, uint32_t shard,
                               const Uuid16& edge, Direction direction, const Uuid16& source,
                               uint16_t etype, const Uuid16& destination,
                               EndpointRows* endpoint_rows, const EdgeView& rec, Fetch& fetch) {
  const auto& inc_cf = store.cf(Cf::g_edge_incidence);
  // 2. Its shape.
  if (rec.edge_uuid.size() != 16) {
    return graph_fail(GraphError::malformed("stored edge uuid is not 16 bytes"));
  }
  if (rec.src.size() != 16) {
    return graph_fail(GraphError::malformed("stored src uuid is not 16 bytes"));
  }
  if (rec.dst.size() != 16) {
    return graph_fail(GraphError::malformed("stored dst uuid is not 16 bytes"));
  }
  if (rec.etype > 0xFFFF) return graph_fail(GraphError::malformed("stored edge type exceeds u16"));
  if (rec.edge_uuid != bytes_of(edge)) {
    return graph_fail(GraphError::malformed("g_edge key/record mismatch"));
  }
  // 3. The record agrees with the adjacency row.
  if (rec.src != bytes_of(source) || static_cast<uint16_t>(rec.etype) != etype ||
      rec.dst != bytes_of(destination)) {
    return false;
  }
  // 4. The edge incidence row.
  auto inc_raw = fetch(kIncidence);
  if (!inc_raw) return graph_fail(std::move(inc_raw.error()));
  if (!*inc_raw) {
    return graph_fail(GraphError::upgrade_required(
        "edge incidence index is missing; deterministic backfill required"));
  }
  auto inc = keys::parse_edge_incidence_value(**inc_raw);
  if (!inc) return graph_fail(GraphError::malformed("edge incidence value"));
  // 5. It agrees too, and covers this side.
  const uint8_t side_bit = direction == Direction::Out ? 1 : 2;
  if (inc->source != source || inc->etype != etype || inc->destination != destination ||
      (inc->side_mask & side_bit) == 0) {
    return false;
  }
  // 6. Only a cross-shard edge is held on one side alone.
  const bool remote_dst = rec.has_dst_shard && rec.dst_shard != shard;
  if ((inc->side_mask == 1) != remote_dst) {
    return graph_fail(GraphError::malformed("edge/incidence local ownership mismatch"));
  }
  // 7. The edge history says the edge is live, with the same shape.
  auto hist_raw = fetch(kHistory);
  if (!hist_raw) return graph_fail(std::move(hist_raw.error()));
  if (!*hist_raw) return false;
  auto hist = keys::parse_edge_history_value(**hist_raw);
  if (!hist) return graph_fail(GraphError::malformed("edge history value"));
  if (hist->state != 1) return false;
  if (hist->side_mask != inc->side_mask || hist->source != inc->source ||
      hist->etype != inc->etype || hist->destination != inc->destination) {
    return false;
  }
  // 8. The derived incidence row.
  auto derived = fetch(kDerived);
  if (!derived) return graph_fail(std::move(derived.error()));
  if (!(*derived && (*derived)->empty())) return false;
  // 9. Both endpoint rows of this side.
  auto ep = endpoint_rows != nullptr ? endpoint_rows->empty_row(txn, inc_cf, edge)
                                     : exists_empty(fetch(kEndpoint));
  if (!ep) return graph_fail(std::move(ep.error()));
  if (!*ep) return false;
  auto eep_raw = fetch(kEdgeEndpoint);
  if (!eep_raw) return graph_fail(std::move(eep_raw.error()));
  if (!(*eep_raw && (*eep_raw)->empty())) return false;
  return true;
}

constexpr std::string_view kEnrichmentKeyShape = "enrichment key is not shard·uuid(16)";

}  // namespace

// ---- CheckedList ----

CheckedList::CheckedList(std::vector<CheckedNeighbor> decoded) {
  neighbors_.reserve(decoded.size());
  edges_.reserve(decoded.size());
  tag_ends_.reserve(decoded.size());
  for (auto& c : decoded) {
    neighbors_.push_back(c.neighbor);
    tags_ += c.edge.acl_tag();
    tag_ends_.push_back(static_cast<uint32_t>(tags_.size()));
    edges_.push_back(std::move(c.edge));
  }
}

void CheckedList::decode_all() const {
  edges_.resize(neighbors_.size());
  for (size_t i = 0; i < neighbors_.size(); ++i) {
    const size_t from = i == 0 ? 0 : stored_ends_[i - 1];
    const std::string_view bytes = std::string_view(stored_).substr(from, stored_ends_[i] - from);
    if (bytes.empty()) continue;
    // The check's walk decoded these bytes, so it decodes them again to the same record; should
    // it not, the full decoder gives the record all the same.
    if (!decode_edge_record_direct(bytes, &edges_[i])) {
      (void)decode_edge_record_into(bytes, &edges_[i]);
    }
  }
  std::string().swap(stored_);
  std::vector<size_t>().swap(stored_ends_);
}

std::vector<CheckedNeighbor> CheckedList::take_rows() && {
  if (pending_) std::call_once(*decoded_, [this] { decode_all(); });
  std::vector<CheckedNeighbor> rows(neighbors_.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    rows[i].neighbor = neighbors_[i];
    rows[i].edge.Swap(&edges_[i]);
  }
  return rows;
}

// ---- ReadMode, PrefixPager ----

ReadMode ReadMode::resolve(std::optional<int64_t> as_of, std::optional<int64_t> as_of_max,
                           std::optional<int64_t> tx_at, int64_t now) {
  if (tx_at) return {Kind::TxAt, *tx_at};
  if (as_of) return {Kind::AsOf, as_of_max ? std::min(*as_of, *as_of_max) : *as_of};
  if (as_of_max && *as_of_max < now) return {Kind::AsOf, *as_of_max};
  return {Kind::Current, now};
}

GraphResult<std::optional<std::vector<Row>>> PrefixPager::next_chunk(
    tulmdb::Txn& txn, const tulmdb::ColumnFamilyRef& cf, size_t limit) {
  if (finished_) return std::nullopt;
  auto chunk = read::scan_prefix_chunk(
      txn, cf, prefix_, resume_ ? std::optional<std::string_view>(*resume_) : std::nullopt, limit);
  if (!chunk) return graph_fail(std::move(chunk.error()));
  if (chunk->empty()) {
    finished_ = true;
    return std::nullopt;
  }
  resume_ = chunk->back().key;
  return std::optional<std::vector<Row>>(std::move(*chunk));
}

// Bounded to the shard's nodes, so that a seek or a step past this shard's rows never opens
// another shard's tables.
NodeCursor::NodeCursor(tulmdb::Txn& txn, const storage::Store& store, uint32_t shard)
    : it_(read::prefix_iterator(txn, store.cf(Cf::g_node), keys::node_prefix(shard))),
      key_(keys::node_prefix(shard)) {}

GraphResult<std::optional<v1::NodeRecord>> NodeCursor::get(const Uuid16& node,
                                                           const NodeFields& fields) {
  v1::NodeRecord r;
  auto found = get_into(node, fields, &r);
  if (!found) return graph_fail(std::move(found.error()));
  if (!*found) return std::nullopt;
  return std::optional<v1::NodeRecord>(std::move(r));
}

GraphResult<bool> NodeCursor::get_into(const Uuid16& node, const NodeFields& fields,
                                       v1::NodeRecord* out) {
  out->Clear();
  auto bytes = find(node);
  if (!bytes) return graph_fail(std::move(bytes.error()));
  if (!*bytes) return false;
  if (auto d = decode_node_record_into(**bytes, fields, out); !d) {
    return graph_fail(std::move(d.error()));
  }
  return true;
}

GraphResult<std::optional<std::string_view>> NodeCursor::find(const Uuid16& node) {
  const size_t prefix = key_.size() - (positioned_ ? Uuid16::kSize : 0);
  const auto& b = node.bytes();
  // A label scan asks for the next node in uuid order, which is mostly the iterator's next key:
  // the asked key is written over the last one in place, ordered against it as two big-endian
  // words, and the iterator's key is tested for equality (a word compare) before any order.
  int order = 0;
  if (positioned_) {
    char* held = key_.data() + prefix;
    const uint64_t a0 = common::get_be64(b.data());
    const uint64_t h0 = common::get_be64(held);
    const uint64_t a1 = common::get_be64(b.data() + 8);
    const uint64_t h1 = common::get_be64(held + 8);
    order = a0 != h0 ? (a0 < h0 ? -1 : 1) : (a1 != h1 ? (a1 < h1 ? -1 : 1) : 0);
    std::memcpy(held, b.data(), Uuid16::kSize);
  } else {
    key_.append(reinterpret_cast<const char*>(b.data()), Uuid16::kSize);
  }
  // The iterator's key against the asked one: 0 when equal.
  auto against = [this](std::string_view k) {
    return common::same_bytes(k, key_) ? 0 : tulmdb::bytewise_compare(k, key_);
  };
  std::optional<int> c;
  if (!positioned_ || order < 0) {
    it_.seek(key_);
  } else {
    // Standing on the last node found, which sorts below this one: one step needs no compare.
    c = step_towards(it_, on_found_ && order > 0, against, [this] { it_.seek(key_); });
  }
  positioned_ = true;
  on_found_ = false;
  if (!it_.ok()) {
    auto st = it_.status();
    positioned_ = false;
    key_.resize(prefix);
    return graph_fail(engine(std::move(st.error())));
  }
  if (!it_.valid()) return std::nullopt;
  if ((c ? *c : against(it_.key())) != 0) return std::nullopt;
  on_found_ = true;
  return std::optional<std::string_view>(it_.value());
}

namespace read {

tulmdb::Iterator prefix_iterator(tulmdb::Txn& txn, const tulmdb::ColumnFamilyRef& cf,
                                 std::string_view prefix) {
  std::optional<std::string> end = keys::prefix_successor(prefix);
  return txn.new_iterator_bounded(
      cf, tulmdb::Bound::included(std::string(prefix)),
      end ? tulmdb::Bound::excluded(std::move(*end)) : tulmdb::Bound::unbounded());
}

GraphResult<std::vector<Row>> collect_prefix(tulmdb::Txn& txn, const tulmdb::ColumnFamilyRef& cf,
                                             std::string_view prefix) {
  auto it = prefix_iterator(txn, cf, prefix);
  it.seek(prefix);
  return collect_from(it, prefix, std::numeric_limits<size_t>::max());
}

GraphResult<RowIter> prefix_iter(tulmdb::Txn& txn, const tulmdb::ColumnFamilyRef& cf,
                                 std::string_view prefix) {
  auto rows = collect_prefix(txn, cf, prefix);
  if (!rows) return graph_fail(std::move(rows.error()));
  return RowIter(std::move(*rows));
}

GraphResult<std::vector<Row>> next_prefix_chunk(tulmdb::Iterator& it, std::string_view prefix,
                                                size_t limit) {
  std::vector<Row> out;
  out.reserve(std::min(limit, kChunkReserve));
  return collect_from(it, prefix, limit, std::move(out));
}

GraphResult<std::vector<Row>> scan_prefix_chunk(tulmdb::Txn& txn, const tulmdb::ColumnFamilyRef& cf,
                                                std::string_view prefix,
                                                std::optional<std::string_view> resume,
                                                size_t limit) {
  if (limit == 0) return std::vector<Row>{};
  auto it = prefix_iterator(txn, cf, prefix);
  if (resume) {
    it.seek(*resume);
    if (it.valid() && it.key() == *resume) it.next();
  } else {
    it.seek(prefix);
  }
  return next_prefix_chunk(it, prefix, limit);
}

GraphResult<std::optional<std::string>> get_optional(tulmdb::Txn& txn,
                                                     const tulmdb::ColumnFamilyRef& cf,
                                                     std::string_view key) {
  auto v = txn.get(cf, key);
  if (!v) {
    if (v.error().kind() == tulmdb::TulmError::Kind::NotFound) return std::nullopt;
    return graph_fail(engine(std::move(v.error())));
  }
  return std::optional<std::string>(std::move(*v));
}

GraphResult<std::optional<v1::NodeRecord>> get_node(tulmdb::Txn& txn, const storage::Store& store,
                                                    uint32_t shard, const Uuid16& node,
                                                    const NodeFields& fields) {
  auto v = txn.get(store.cf(Cf::g_node), keys::node_key_buf(shard, node));
  if (!v) {
    if (v.error().kind() == tulmdb::TulmError::Kind::NotFound) return std::nullopt;
    return graph_fail(engine(std::move(v.error())));
  }
  auto m = decode_node_record(*v, fields);
  if (!m) return graph_fail(std::move(m.error()));
  return std::optional<v1::NodeRecord>(std::move(*m));
}

GraphResult<bool> get_node_into(tulmdb::Txn& txn, const storage::Store& store, uint32_t shard,
                                const Uuid16& node, const NodeFields& fields, v1::NodeRecord* out,
                                std::string* row) {
  out->Clear();
  auto v = txn.get(store.cf(Cf::g_node), keys::node_key_buf(shard, node));
  if (!v) {
    if (v.error().kind() == tulmdb::TulmError::Kind::NotFound) return false;
    return graph_fail(engine(std::move(v.error())));
  }
  if (auto d = decode_node_record_into(*v, fields, out); !d)
    return graph_fail(std::move(d.error()));
  if (row != nullptr) *row = std::move(*v);
  return true;
}

GraphResult<std::optional<v1::EdgeRecord>> get_edge(tulmdb::Txn& txn, const storage::Store& store,
                                                    uint32_t shard, const Uuid16& edge) {
  return point_read<v1::EdgeRecord>(txn, store.cf(Cf::g_edge), keys::edge_key_buf(shard, edge));
}

GraphResult<std::vector<Neighbor>> expand_out(tulmdb::Txn& txn, const storage::Store& store,
                                              uint32_t shard, const Uuid16& node,
                                              std::optional<uint16_t> etype) {
  return expand(txn, store, shard, node, etype, Direction::Out);
}

GraphResult<std::vector<Neighbor>> expand_in(tulmdb::Txn& txn, const storage::Store& store,
                                             uint32_t shard, const Uuid16& node,
                                             std::optional<uint16_t> etype) {
  return expand(txn, store, shard, node, etype, Direction::In);
}

GraphResult<bool> derived_adjacency_is_authoritative(tulmdb::Txn& txn, const storage::Store& store,
                                                     uint32_t shard, const Uuid16& edge,
                                                     Direction direction, const Uuid16& source,
                                                     uint16_t etype, const Uuid16& destination) {
  return check_adjacency_reading(txn, store, shard, edge, direction, source, etype, destination,
                                 nullptr, nullptr, nullptr, nullptr);
}

GraphResult<std::vector<CheckedNeighbor>> expand_checked(tulmdb::Txn& txn,
                                                         const storage::Store& store,
                                                         uint32_t shard, const Uuid16& node,
                                                         std::optional<uint16_t> etype,
                                                         Direction direction) {
  auto list = expand_checked_rows(txn, store, shard, node, etype, direction, false);
  if (!list) return graph_fail(std::move(list.error()));
  return std::move(*list).take_rows();
}

GraphResult<CheckedList> expand_checked_list(tulmdb::Txn& txn, const storage::Store& store,
                                             uint32_t shard, const Uuid16& node,
                                             std::optional<uint16_t> etype, Direction direction,
                                             IteratorSource* iterators) {
  return expand_checked_rows(txn, store, shard, node, etype, direction, true, iterators);
}

GraphResult<std::vector<Uuid16>> scan_label(tulmdb::Txn& txn, const storage::Store& store,
                                            uint32_t shard, uint16_t label) {
  const std::string prefix = keys::label_prefix(shard, label);
  auto rows = collect_prefix(txn, store.cf(Cf::x_label), prefix);
  if (!rows) return graph_fail(std::move(rows.error()));
  std::vector<Uuid16> out;
  out.reserve(rows->size());
  for (const auto& r : *rows) {
    // Of a key of another length, the last 16 bytes are no node's uuid.
    if (r.key.size() != prefix.size() + Uuid16::kSize) {
      return graph_fail(GraphError::malformed(std::string(kLabelKeyShape)));
    }
    out.push_back(uuid_at(r.key, prefix.size()));
  }
  return out;
}

GraphResult<std::vector<std::pair<uint64_t, v1::SessionMessage>>> scan_session(
    const storage::Store& store, uint32_t shard, const Uuid16& session) {
  auto txn = store.begin();
  auto rows =
      collect_prefix(txn, store.cf(Cf::session_buffer), keys::session_prefix(shard, session));
  if (!rows) return graph_fail(std::move(rows.error()));
  std::vector<std::pair<uint64_t, v1::SessionMessage>> out;
  for (const auto& r : *rows) {
    auto seq = keys::session_seq_from_key(r.key);
    if (!seq) return graph_fail(GraphError::malformed("session_buffer key is not 28 bytes"));
    auto m = decode<v1::SessionMessage>(r.value);
    if (!m) return graph_fail(std::move(m.error()));
    out.emplace_back(*seq, std::move(*m));
  }
  return out;
}

GraphResult<uint64_t> next_session_seq(tulmdb::Txn& txn, const storage::Store& store,
                                       uint32_t shard, const Uuid16& session) {
  const std::string prefix = keys::session_prefix(shard, session);
  // Bounded to the session's turns: a session without any would otherwise step back into the
  // rows below it, another shard's tables among them.
  auto it = prefix_iterator(txn, store.cf(Cf::session_buffer), prefix);
  it.seek_for_prev(keys::session_msg_key(shard, session, std::numeric_limits<uint64_t>::max()));
  if (it.valid() && it.key().starts_with(prefix)) {
    auto seq = keys::session_seq_from_key(it.key());
    if (!seq) return graph_fail(GraphError::malformed("session_buffer key is not 28 bytes"));
    if (*seq == std::numeric_limits<uint64_t>::max()) {
      KV_FATAL("session seq overflow: more than u64::MAX turns in one session");
    }
    return *seq + 1;
  }
  if (auto s = it.status(); !s) return graph_fail(engine(std::move(s.error())));
  return 0;
}

GraphResult<std::optional<v1::DreamJob>> get_dream_job(const storage::Store& store, uint32_t shard,
                                                       const Uuid16& job) {
  auto txn = store.begin();
  return point_read<v1::DreamJob>(txn, store.cf(Cf::dream_jobs), keys::dream_job_key(shard, job));
}

GraphResult<std::vector<std::pair<Uuid16, v1::DreamJob>>> scan_dream_jobs(
    const storage::Store& store, uint32_t shard) {
  auto txn = store.begin();
  auto rows = collect_prefix(txn, store.cf(Cf::dream_jobs), keys::dream_jobs_prefix(shard));
  if (!rows) return graph_fail(std::move(rows.error()));
  std::vector<std::pair<Uuid16, v1::DreamJob>> out;
  for (const auto& r : *rows) {
    const size_t rest = r.key.size() - 4;
    if (rest == 17) continue;  // the per-group coefficient row
    if (rest != 16) {
      return graph_fail(GraphError::malformed("dream_jobs key has an unexpected length"));
    }
    auto job = decode<v1::DreamJob>(r.value);
    if (!job) return graph_fail(std::move(job.error()));
    out.emplace_back(uuid_at(r.key, 4), std::move(*job));
  }
  return out;
}

GraphResult<std::optional<v1::EnrichCheckpoint>> get_enrichment(const storage::Store& store,
                                                                uint32_t shard,
                                                                const Uuid16& episode) {
  auto txn = store.begin();
  return point_read<v1::EnrichCheckpoint>(txn, store.cf(Cf::enrichment),
                                          keys::enrichment_key(shard, episode));
}

namespace {
GraphResult<std::vector<std::pair<Uuid16, v1::EnrichCheckpoint>>> scan_checkpoints(
    const storage::Store& store, uint32_t shard, bool headers_only) {
  auto txn = store.begin();
  auto rows = collect_prefix(txn, store.cf(Cf::enrichment), keys::enrichment_prefix(shard));
  if (!rows) return graph_fail(std::move(rows.error()));
  std::vector<std::pair<Uuid16, v1::EnrichCheckpoint>> out;
  for (const auto& r : *rows) {
    if (r.key.size() != 20)
      return graph_fail(GraphError::malformed(std::string(kEnrichmentKeyShape)));
    auto cp =
        headers_only ? decode_checkpoint_header(r.value) : decode<v1::EnrichCheckpoint>(r.value);
    if (!cp) return graph_fail(std::move(cp.error()));
    out.emplace_back(uuid_at(r.key, 4), std::move(*cp));
  }
  return out;
}
}  // namespace

GraphResult<std::vector<std::pair<Uuid16, v1::EnrichCheckpoint>>> scan_enrichment(
    const storage::Store& store, uint32_t shard) {
  return scan_checkpoints(store, shard, false);
}

GraphResult<std::vector<std::pair<Uuid16, v1::EnrichCheckpoint>>> scan_enrichment_headers(
    const storage::Store& store, uint32_t shard) {
  return scan_checkpoints(store, shard, true);
}

GraphResult<std::map<int, uint64_t>> count_enrichment_states(const storage::Store& store,
                                                             uint32_t shard) {
  auto txn = store.begin();
  const std::string prefix = keys::enrichment_prefix(shard);
  std::map<int, uint64_t> counts;
  auto it = prefix_iterator(txn, store.cf(Cf::enrichment), prefix);
  for (it.seek(prefix); it.valid() && it.key().starts_with(prefix); it.next()) {
    if (it.key().size() != 20) {
      return graph_fail(GraphError::malformed(std::string(kEnrichmentKeyShape)));
    }
    auto cp = decode_checkpoint_header(it.value());
    if (!cp) return graph_fail(std::move(cp.error()));
    ++counts[static_cast<int>(cp->state())];
  }
  if (auto s = it.status(); !s) return graph_fail(engine(std::move(s.error())));
  return counts;
}

GraphResult<EnrichmentCheckpointPage> scan_enrichment_checkpoint_headers(
    tulmdb::Txn& txn, const storage::Store& store, uint32_t shard, std::string_view group_id,
    std::optional<Uuid16> resume, size_t limit) {
  EnrichmentCheckpointPage page;
  auto applied = applied_index_in_txn(txn, store, shard);
  if (!applied) return graph_fail(std::move(applied.error()));
  page.applied_index = *applied;
  if (limit == 0) return page;
  const std::string prefix = keys::enrichment_prefix(shard);
  auto it = prefix_iterator(txn, store.cf(Cf::enrichment), prefix);
  if (resume) {
    const std::string from = keys::enrichment_key(shard, *resume);
    it.seek(from);
    if (it.valid() && it.key() == from) it.next();
  } else {
    it.seek(prefix);
  }
  for (; it.valid() && it.key().starts_with(prefix); it.next()) {
    const std::string_view k = it.key();
    if (k.size() != 20) return graph_fail(GraphError::malformed(std::string(kEnrichmentKeyShape)));
    auto cp = decode_checkpoint_header(it.value());
    if (!cp) return graph_fail(std::move(cp.error()));
    if (cp->group_id() != group_id) continue;
    if (page.headers.size() == limit) {
      page.continuation = page.headers.back().episode;
      return page;
    }
    EnrichmentCheckpointHeader h;
    h.episode = uuid_at(k, 4);
    h.session_uuid = cp->session_uuid();
    h.seq = cp->seq();
    h.group_id = cp->group_id();
    h.state = cp->state();
    h.attempt = cp->attempt();
    h.enrich_mode = cp->enrich_mode();
    if (cp->has_lease()) h.lease = cp->lease();
    if (cp->state() == v1::ENRICH_STATE_FAILED) {
      auto failure = decode_projection(it.value(), {3});
      if (failure) h.last_error = common::utf8_lossy(failure->stage_output_blob());
    }
    page.headers.push_back(std::move(h));
  }
  if (auto s = it.status(); !s) return graph_fail(engine(std::move(s.error())));
  return page;
}

GraphResult<std::optional<Uuid16>> get_unique_entity(const storage::Store& store, uint32_t shard,
                                                     std::string_view group,
                                                     std::string_view normalized_name) {
  auto txn = store.begin();
  auto v = get_optional(txn, store.cf(Cf::x_range),
                        keys::unique_entity_key(shard, group, normalized_name));
  if (!v) return graph_fail(std::move(v.error()));
  if (!*v) return std::nullopt;
  if ((*v)->size() != 16) {
    return graph_fail(GraphError::malformed("uniqueness-index value is not 16 bytes"));
  }
  return std::optional<Uuid16>(uuid_at(**v, 0));
}

bool acl_admits_tag(std::optional<std::span<const types::AclTag>> allowed,
                    std::string_view tag_bytes) {
  if (!allowed) return true;
  if (tag_bytes.size() != types::AclTag::kEncodedSize) return false;
  auto tag = types::AclTag::from_bytes(std::span<const uint8_t, types::AclTag::kEncodedSize>(
      reinterpret_cast<const uint8_t*>(tag_bytes.data()), types::AclTag::kEncodedSize));
  if (!tag) return false;
  return std::find(allowed->begin(), allowed->end(), *tag) != allowed->end();
}

GraphResult<v1::EnrichCheckpoint> decode_checkpoint_header(std::string_view bytes) {
  return decode_projection(bytes, {1, 4, 5, 7, 8, 9, 10});
}

GraphResult<uint64_t> applied_index_in_txn(tulmdb::Txn& txn, const storage::Store& store,
                                           uint32_t shard) {
  auto v = get_optional(txn, store.cf(Cf::s_meta), keys::meta_key(shard, 0x00));
  if (!v) return graph_fail(std::move(v.error()));
  if (!*v) return 0;
  if ((*v)->size() != 8) return graph_fail(GraphError::malformed("applied-index is not 8 bytes"));
  return common::get_le64(**v);
}

}  // namespace read

}  // namespace kelvarin::graph
