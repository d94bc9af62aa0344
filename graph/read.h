// Typed reads over one shard's data store.
//
// Generic prefix scans over any family (`collect_prefix`, `prefix_iter`, `scan_prefix_chunk`,
// `PrefixPager`, `get_optional`); typed point reads and scans of nodes, edges, adjacency, labels,
// session turns, dream jobs, enrichment checkpoints and the uniqueness index; and two pure
// functions (`acl_admits_tag`, `ReadMode::resolve`).
//
// Nothing here writes. An operation either reads through the caller's transaction (and so sees
// the caller's snapshot) or opens its own with `Store::begin` (the latest committed state).
// Engine failures are always passed on as `GraphError::Tulm`: a storage fault never reads as an
// absent row or the end of a scan. Damaged keys and values are `GraphError::Malformed`, records
// that do not decode `GraphError::Decode`.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "graph/error.h"
#include "graph/node_decode.h"
#include "kelvarin/v1/records.pb.h"
#include "storage/keys.h"
#include "storage/store.h"
#include "tulmdb/iterator/iterator.h"
#include "types/acl_tag.h"
#include "types/uuid16.h"

namespace kelvarin::graph {

using types::Uuid16;

struct Row {
  std::string key;
  std::string value;
  friend bool operator==(const Row&, const Row&) = default;
};

// One adjacency result: the node at the other end, the edge and its type.
struct Neighbor {
  Uuid16 neighbor;
  Uuid16 edge;
  uint16_t etype;
  friend bool operator==(const Neighbor&, const Neighbor&) = default;
};

enum class Direction : uint8_t { Out = 0, In = 1 };

// An adjacency result that passed the authority check, with the edge record the check decoded.
struct CheckedNeighbor {
  Neighbor neighbor;
  v1::EdgeRecord edge;
};

// The adjacency results that passed the authority check, each with the edge record the check
// read. The records are decoded when one is first asked for (`edge`), on whichever thread asks:
// until then each is held as its stored bytes, which the check has already found to decode, so
// an expansion whose rows are only counted, or whose edges are only tested against a scope
// (`edge_tag`), never builds them. A record that only the strict decoder handles is built at the
// check and held decoded.
class CheckedList {
 public:
  CheckedList() = default;
  // Rows whose records are all decoded already.
  explicit CheckedList(std::vector<CheckedNeighbor> decoded);

  size_t size() const { return neighbors_.size(); }
  bool empty() const { return neighbors_.empty(); }
  const Neighbor& neighbor(size_t i) const { return neighbors_[i]; }
  // The access tag of the edge's record, as `edge(i).acl_tag()` gives it, without decoding.
  std::string_view edge_tag(size_t i) const {
    const uint32_t from = i == 0 ? 0 : tag_ends_[i - 1];
    return std::string_view(tags_).substr(from, tag_ends_[i] - from);
  }
  // The edge record the check read.
  const v1::EdgeRecord& edge(size_t i) const {
    if (pending_) std::call_once(*decoded_, [this] { decode_all(); });
    return edges_[i];
  }
  // The stored size of the records, for accounting memory.
  size_t stored_bytes() const { return stored_bytes_; }
  // The rows, every record decoded.
  std::vector<CheckedNeighbor> take_rows() &&;

 private:
  friend struct CheckedListBuilder;
  void decode_all() const;

  std::vector<Neighbor> neighbors_;
  // The records, one per row once any is held decoded; a list whose records all wait to be
  // decoded holds none, so that building it constructs no record.
  mutable std::vector<v1::EdgeRecord> edges_;
  // The records' bytes while they wait to be decoded, one after another in one buffer (one
  // allocation per list, not one per row); row i's are [stored_ends_[i - 1], stored_ends_[i]),
  // empty for a record decoded at the check (a kept record is never empty: its uuids are 16
  // bytes).
  mutable std::string stored_;
  mutable std::vector<size_t> stored_ends_;
  std::string tags_;
  std::vector<uint32_t> tag_ends_;  // one per row, into `tags_`
  size_t stored_bytes_ = 0;
  bool pending_ = false;
  std::unique_ptr<std::once_flag> decoded_ = std::make_unique<std::once_flag>();
};

// An iterator that owns its fully collected rows.
class RowIter {
 public:
  explicit RowIter(std::vector<Row> rows) : rows_(std::move(rows)) {}
  const Row* next() { return pos_ < rows_.size() ? &rows_[pos_++] : nullptr; }

 private:
  std::vector<Row> rows_;
  size_t pos_ = 0;
};

// A resumable scan of one key prefix.
class PrefixPager {
 public:
  explicit PrefixPager(std::string prefix) : prefix_(std::move(prefix)) {}
  // The next chunk of at most `limit` rows, or none once a fetch came back empty (the pager then
  // stays finished).
  GraphResult<std::optional<std::vector<Row>>> next_chunk(tulmdb::Txn& txn,
                                                          const tulmdb::ColumnFamilyRef& cf,
                                                          size_t limit);
  bool finished() const { return finished_; }

 private:
  std::string prefix_;
  std::optional<std::string> resume_;
  bool finished_ = false;
};

// Node records read in ascending uuid order, the order a label index lists them, through one
// forward iterator bounded to the shard's rows of the node family: a near key is reached by
// stepping, a far one by a seek, a uuid below the previous one by a new seek. Every answer is what
// `read::get_node` gives.
class NodeCursor {
 public:
  NodeCursor(tulmdb::Txn& txn, const storage::Store& store, uint32_t shard);
  // The node's record restricted to `fields` (see `decode_node_record`), or none.
  GraphResult<std::optional<v1::NodeRecord>> get(
      const Uuid16& node, const NodeFields& fields = NodeFields::everything());
  // The same into *out (false when the node is absent, *out then cleared).
  GraphResult<bool> get_into(const Uuid16& node, const NodeFields& fields, v1::NodeRecord* out);
  // The node's stored bytes, valid until the next call; none when the node is absent.
  GraphResult<std::optional<std::string_view>> find(const Uuid16& node);

 private:
  tulmdb::Iterator it_;
  // The key of the last node asked for (shard prefix, then the uuid), rewritten in place.
  std::string key_;
  bool positioned_ = false;
  // The iterator stands on the node the last call found (at key_).
  bool on_found_ = false;
};

// The time point of a read.
struct ReadMode {
  enum class Kind { Current, AsOf, TxAt };
  Kind kind;
  int64_t at_us;

  // tx_at wins unclamped; then as_of clamped by the ceiling; then a ceiling in the past; else now.
  static ReadMode resolve(std::optional<int64_t> as_of, std::optional<int64_t> as_of_max,
                          std::optional<int64_t> tx_at, int64_t now);
  friend bool operator==(const ReadMode&, const ReadMode&) = default;
};

// One row of the operator's checkpoint listing.
struct EnrichmentCheckpointHeader {
  Uuid16 episode;
  std::string session_uuid;
  uint64_t seq = 0;
  std::string group_id;
  v1::EnrichState state = v1::ENRICH_STATE_PENDING;
  uint32_t attempt = 0;
  v1::EnrichMode enrich_mode = v1::ENRICH_MODE_BACKGROUND;
  std::optional<v1::Lease> lease;
  // FAILED checkpoints only: the stage output read as UTF-8, invalid sequences replaced.
  std::optional<std::string> last_error;
};

struct EnrichmentCheckpointPage {
  std::vector<EnrichmentCheckpointHeader> headers;
  uint64_t applied_index = 0;
  // When more matching rows exist: the episode of the last header returned.
  std::optional<Uuid16> continuation;
};

namespace read {

// The malformed-data texts of a key under a scan's prefix that is not that prefix and a uuid:
// its last 16 bytes are then no element's uuid, and a scan fails rather than list them.
inline constexpr std::string_view kNodeKeyShape = "g_node key is not shard·uuid";
inline constexpr std::string_view kLabelKeyShape = "x_label key is not shard·label·uuid";
inline constexpr std::string_view kVectorKeyShape = "v_vec key is not shard·kind·uuid";

// ---- generic ----
// An iterator that never leaves the keys starting with `prefix` (not yet positioned): the merge
// behind it stops at the prefix's end instead of positioning every source on the first key past
// it, so a damaged table of other rows (another shard's) can neither fail nor slow the scan.
tulmdb::Iterator prefix_iterator(tulmdb::Txn& txn, const tulmdb::ColumnFamilyRef& cf,
                                 std::string_view prefix);
GraphResult<std::vector<Row>> collect_prefix(tulmdb::Txn& txn, const tulmdb::ColumnFamilyRef& cf,
                                             std::string_view prefix);
GraphResult<RowIter> prefix_iter(tulmdb::Txn& txn, const tulmdb::ColumnFamilyRef& cf,
                                 std::string_view prefix);
// At most `limit` rows under the prefix, after the resume key when one is given.
GraphResult<std::vector<Row>> scan_prefix_chunk(tulmdb::Txn& txn, const tulmdb::ColumnFamilyRef& cf,
                                                std::string_view prefix,
                                                std::optional<std::string_view> resume,
                                                size_t limit);
// At most `limit` rows under the prefix from where `it` stands, leaving `it` on the first row
// not taken, so the next call goes on from there.
GraphResult<std::vector<Row>> next_prefix_chunk(tulmdb::Iterator& it, std::string_view prefix,
                                                size_t limit);
GraphResult<std::optional<std::string>> get_optional(tulmdb::Txn& txn,
                                                     const tulmdb::ColumnFamilyRef& cf,
                                                     std::string_view key);

// ---- typed ----
// The record restricted to `fields` (see `decode_node_record`), or none.
GraphResult<std::optional<v1::NodeRecord>> get_node(
    tulmdb::Txn& txn, const storage::Store& store, uint32_t shard, const Uuid16& node,
    const NodeFields& fields = NodeFields::everything());
// `get_node` decoding into *out (cleared first): false for an absent node. With `row`, the stored
// row's bytes are moved there once decoded, for a caller that hands them on.
GraphResult<bool> get_node_into(tulmdb::Txn& txn, const storage::Store& store, uint32_t shard,
                                const Uuid16& node, const NodeFields& fields, v1::NodeRecord* out,
                                std::string* row = nullptr);
GraphResult<std::optional<v1::EdgeRecord>> get_edge(tulmdb::Txn& txn, const storage::Store& store,
                                                    uint32_t shard, const Uuid16& edge);
GraphResult<std::vector<Neighbor>> expand_out(tulmdb::Txn& txn, const storage::Store& store,
                                              uint32_t shard, const Uuid16& node,
                                              std::optional<uint16_t> etype);
GraphResult<std::vector<Neighbor>> expand_in(tulmdb::Txn& txn, const storage::Store& store,
                                             uint32_t shard, const Uuid16& node,
                                             std::optional<uint16_t> etype);
// `expand_out` / `expand_in` with the edge record of every result. The endpoint incidence rows of
// a node with many adjacency rows are read with one prefix scan instead of one point read per
// adjacency row.
GraphResult<std::vector<CheckedNeighbor>> expand_checked(tulmdb::Txn& txn,
                                                         const storage::Store& store,
                                                         uint32_t shard, const Uuid16& node,
                                                         std::optional<uint16_t> etype,
                                                         Direction direction);
// Lends an iterator over a family at the reading transaction's snapshot, holding none of its
// writes, for as long as the lender lives; null when it has none to lend.
class IteratorSource {
 public:
  virtual tulmdb::Iterator* lend(storage::Cf family) = 0;

 protected:
  ~IteratorSource() = default;
};

// `expand_checked` with the records decoded when first asked for. The adjacency rows are scanned
// with an iterator `iterators` lends, when given one and the transaction does not record its
// reads, instead of one built for the scan.
GraphResult<CheckedList> expand_checked_list(tulmdb::Txn& txn, const storage::Store& store,
                                             uint32_t shard, const Uuid16& node,
                                             std::optional<uint16_t> etype, Direction direction,
                                             IteratorSource* iterators = nullptr);
// Whether an adjacency row is backed by the edge record and the edge's incidence bookkeeping.
GraphResult<bool> derived_adjacency_is_authoritative(tulmdb::Txn& txn, const storage::Store& store,
                                                     uint32_t shard, const Uuid16& edge,
                                                     Direction direction, const Uuid16& source,
                                                     uint16_t etype, const Uuid16& destination);
GraphResult<std::vector<Uuid16>> scan_label(tulmdb::Txn& txn, const storage::Store& store,
                                            uint32_t shard, uint16_t label);
GraphResult<std::vector<std::pair<uint64_t, v1::SessionMessage>>> scan_session(
    const storage::Store& store, uint32_t shard, const Uuid16& session);
GraphResult<uint64_t> next_session_seq(tulmdb::Txn& txn, const storage::Store& store,
                                       uint32_t shard, const Uuid16& session);
GraphResult<std::optional<v1::DreamJob>> get_dream_job(const storage::Store& store, uint32_t shard,
                                                       const Uuid16& job);
GraphResult<std::vector<std::pair<Uuid16, v1::DreamJob>>> scan_dream_jobs(
    const storage::Store& store, uint32_t shard);
GraphResult<std::optional<v1::EnrichCheckpoint>> get_enrichment(const storage::Store& store,
                                                                uint32_t shard,
                                                                const Uuid16& episode);
GraphResult<std::vector<std::pair<Uuid16, v1::EnrichCheckpoint>>> scan_enrichment(
    const storage::Store& store, uint32_t shard);
// As scan_enrichment, decoding only the header fields; the other fields hold their defaults.
GraphResult<std::vector<std::pair<Uuid16, v1::EnrichCheckpoint>>> scan_enrichment_headers(
    const storage::Store& store, uint32_t shard);
// How many of the shard's enrichment checkpoints are in each state, read row by row with only
// the headers decoded, so that counting holds no row of the shard in memory.
GraphResult<std::map<int, uint64_t>> count_enrichment_states(const storage::Store& store,
                                                             uint32_t shard);
GraphResult<EnrichmentCheckpointPage> scan_enrichment_checkpoint_headers(
    tulmdb::Txn& txn, const storage::Store& store, uint32_t shard, std::string_view group_id,
    std::optional<Uuid16> resume, size_t limit);
GraphResult<std::optional<Uuid16>> get_unique_entity(const storage::Store& store, uint32_t shard,
                                                     std::string_view group,
                                                     std::string_view normalized_name);

// ---- pure ----
// No list admits everything; otherwise the 9 tag bytes must parse and be in the list.
bool acl_admits_tag(std::optional<std::span<const types::AclTag>> allowed,
                    std::string_view tag_bytes);

// Decodes a stored EnrichCheckpoint keeping only the header fields (state, attempt, lease,
// session, seq, group, mode); the other fields are skipped without being decoded.
GraphResult<v1::EnrichCheckpoint> decode_checkpoint_header(std::string_view bytes);

// The shard's applied raft index (s_meta tag 0x00) as committed in the transaction's snapshot;
// 0 when absent.
GraphResult<uint64_t> applied_index_in_txn(tulmdb::Txn& txn, const storage::Store& store,
                                           uint32_t shard);

}  // namespace read

}  // namespace kelvarin::graph
