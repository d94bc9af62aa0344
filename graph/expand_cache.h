// Answers of expansion reads kept in memory for later reads of the same snapshot.
//
// A transaction that reads a fixed snapshot of a database sees exactly what every other such
// transaction of the same database at the same sequence number sees, so an answer read once can
// serve them all: the checked adjacency of a node (`read::expand_checked_list`) and a node's record
// (`read::get_node`). Only answers of the newest snapshot that asked are kept; a read at a newer
// snapshot (any commit in between, applied or direct) drops the older answers first, a read at
// an older one goes to the store and keeps nothing. Errors are never kept. The held answers are
// bounded in bytes; past the bound, answers not served since the last sweep are dropped first.
//
// The caller's transaction must hold no writes of its own (its own writes would not be seen by
// other readers of the snapshot); transactions that read the latest state at every read are
// served from the store.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "graph/read.h"

namespace kelvarin::storage {
struct MemoryBudget;
}

namespace kelvarin::graph {

class ExpandCache {
 public:
  static constexpr size_t kDefaultMaxBytes = size_t{64} << 20;

  explicit ExpandCache(size_t max_bytes = kDefaultMaxBytes);
  ~ExpandCache();
  ExpandCache(const ExpandCache&) = delete;
  ExpandCache& operator=(const ExpandCache&) = delete;

  // The one cache of the process, shared by every store it opens, bounded at a tenth of the
  // node's memory budget (never below the default bound): a shard's answers take several hundred
  // bytes per edge, and a cache far below them keeps sweeping out answers before they are asked
  // for again.
  static ExpandCache& shared();
  static size_t shared_max_bytes(const storage::MemoryBudget& budget);

  using Neighbors = std::shared_ptr<const CheckedList>;
  // What `read::expand_checked_list` gives for these arguments. `*read_now`, when given, tells
  // whether this call read the list from the store rather than finding it held; a list read
  // from the store is scanned as `read::expand_checked_list` scans it with `iterators`.
  GraphResult<Neighbors> expand(tulmdb::Txn& txn, const storage::Store& store, uint32_t shard,
                                const Uuid16& node, std::optional<uint16_t> etype,
                                Direction direction, bool* read_now = nullptr,
                                read::IteratorSource* iterators = nullptr);
  // What `read::get_node` gives: null for an absent node.
  using NodeAnswer = std::shared_ptr<const v1::NodeRecord>;
  // A node's answer as it is kept: whether the node exists, its access tag, and its record. A
  // record read together with others is held as its stored bytes, which a walk has found to
  // decode, and decoded when first asked for, on whichever thread asks: a count, or a scope
  // tested against the tag, never builds it.
  class NodeEntry {
   public:
    // An absent node.
    NodeEntry() = default;
    explicit NodeEntry(v1::NodeRecord record)
        : present_(true), tag_(record.acl_tag()), record_(std::move(record)) {}
    // The stored bytes, and the access tag they hold.
    NodeEntry(std::string stored, std::string_view tag)
        : present_(true), pending_(true), tag_(tag), stored_(std::move(stored)) {}
    bool present() const { return present_; }
    // The record's `acl_tag()`, without decoding it.
    std::string_view acl_tag() const { return tag_; }
    const v1::NodeRecord& record() const {
      if (pending_) std::call_once(decoded_, [this] { decode(); });
      return record_;
    }

   private:
    void decode() const;
    bool present_ = false;
    bool pending_ = false;
    std::string tag_;
    mutable std::string stored_;
    mutable v1::NodeRecord record_;
    mutable std::once_flag decoded_;
  };
  // A kept answer as the expansions hold it: null for an absent node; `->` reads the record.
  class HeldNode {
   public:
    HeldNode() = default;
    HeldNode(std::nullptr_t) {}  // NOLINT: null, as for a pointer
    explicit HeldNode(std::shared_ptr<const NodeEntry> entry)
        : entry_(entry != nullptr && entry->present() ? std::move(entry) : nullptr) {}
    explicit operator bool() const { return entry_ != nullptr; }
    friend bool operator==(const HeldNode& h, std::nullptr_t) { return h.entry_ == nullptr; }
    std::string_view acl_tag() const { return entry_->acl_tag(); }
    const v1::NodeRecord& operator*() const { return entry_->record(); }
    const v1::NodeRecord* operator->() const { return &entry_->record(); }
    // The record, shared with the kept answer (null for an absent node).
    NodeAnswer answer() const {
      if (entry_ == nullptr) return nullptr;
      return NodeAnswer(entry_, &entry_->record());
    }

   private:
    std::shared_ptr<const NodeEntry> entry_;
  };
  GraphResult<NodeAnswer> node(tulmdb::Txn& txn, const storage::Store& store, uint32_t shard,
                               const Uuid16& node);
  // What `node` gives, but an answer read from the store is kept only when the lock is free at
  // that moment: for reads seldom repeated within a snapshot (a seek to one indexed value), so
  // that many threads reading different nodes never queue for the lock, nor hold up its readers
  // while they wait.
  GraphResult<NodeAnswer> node_if_free(tulmdb::Txn& txn, const storage::Store& store,
                                       uint32_t shard, const Uuid16& node);
  // The answers `node` holds for these nodes at the transaction's snapshot, none where it holds
  // none; never reads the store.
  std::vector<std::optional<NodeAnswer>> held_nodes(const tulmdb::Txn& txn,
                                                    const storage::Store& store, uint32_t shard,
                                                    std::span<const Uuid16> nodes);
  // `held_nodes` as the expansions hold the answers.
  std::vector<std::optional<HeldNode>> held_entries(const tulmdb::Txn& txn,
                                                    const storage::Store& store, uint32_t shard,
                                                    std::span<const Uuid16> nodes);
  // What `node` gives for each of `nodes`, in order, read from the store (without looking for
  // held answers) and kept together. The reads stop quietly at the first one that fails: that
  // node's answer and the later ones are none, and `node` reads it again to report the failure.
  // None at all where the transaction's answers are not kept.
  std::vector<std::optional<HeldNode>> read_nodes(tulmdb::Txn& txn, const storage::Store& store,
                                                  uint32_t shard, std::span<const Uuid16> nodes);
  // What is kept with an adjacency list once all its neighbours' answers are held: per entry of
  // the list, the neighbour's answer, and the access tags of the neighbour (empty when absent)
  // and of the edge laid side by side, so that applying a scope to a long list reads no records.
  struct KeptNeighbors {
    std::vector<HeldNode> nodes;
    std::string tags;                // the node's then the edge's tag, per entry
    std::vector<uint32_t> tag_ends;  // two per entry, into `tags`
    std::string_view node_tag(size_t i) const {
      const uint32_t from = i == 0 ? 0 : tag_ends[2 * i - 1];
      return std::string_view(tags).substr(from, tag_ends[2 * i] - from);
    }
    std::string_view edge_tag(size_t i) const {
      const uint32_t from = tag_ends[2 * i];
      return std::string_view(tags).substr(from, tag_ends[2 * i + 1] - from);
    }
  };
  // The answers of `node` for every neighbour of `list`, in its order, where `list` is what
  // `expand` gave for the same arguments at the transaction's snapshot. Once every one of them
  // is held they are kept together with the list, so later reads find them with one lookup.
  // None while some are not held; then `held` receives, per neighbour, what is held (as
  // `held_entries` gives it). Never reads the store. Without `look_for_kept` the answers are
  // gathered without first looking for them kept together: for a list `expand` has just read
  // from the store, which they are seldom kept with yet (they are kept at a later expansion, once
  // the neighbours read for this one are held).
  using NodeAnswers = std::shared_ptr<const KeptNeighbors>;
  NodeAnswers neighbor_nodes(const tulmdb::Txn& txn, const storage::Store& store, uint32_t shard,
                             const Uuid16& node, std::optional<uint16_t> etype, Direction direction,
                             const CheckedList& list, std::vector<std::optional<HeldNode>>* held,
                             bool look_for_kept = true);

  // Answers of other reads of a snapshot, kept and dropped by the same rules, under a key of the
  // caller's: `kind` is a byte none of the answers above use ('n', 'a', 'e'). `held_other` gives
  // null where none is kept; `keep_other` keeps nothing for a transaction whose answers are not
  // kept, nor where an answer is already kept under the key.
  std::shared_ptr<const void> held_other(const tulmdb::Txn& txn, const storage::Store& store,
                                         uint8_t kind, uint32_t shard, const Uuid16& id);
  void keep_other(const tulmdb::Txn& txn, const storage::Store& store, uint8_t kind, uint32_t shard,
                  const Uuid16& id, std::shared_ptr<const void> answer, size_t cost);

  // Answers served from memory and answers read from the store, since construction.
  uint64_t hits() const;
  uint64_t misses() const;
  size_t bytes() const;

 private:
  // `node` and `node_if_free`; `only_if_free` keeps a read answer only when the lock is free.
  GraphResult<NodeAnswer> node_answer(tulmdb::Txn& txn, const storage::Store& store, uint32_t shard,
                                      const Uuid16& node, bool only_if_free);
  struct Db;
  struct Held;
  // Kind byte, shard, node uuid, and for adjacency the direction and type filter.
  struct Key {
    std::array<uint8_t, 25> b{};
    // Three words and a byte, not a call to compare bytes.
    bool operator==(const Key& o) const;
  };
  struct KeyHash {
    size_t operator()(const Key& k) const;
  };
  static Key make_key(uint8_t kind, uint32_t shard, const Uuid16& node);
  static Key node_key(uint32_t shard, const Uuid16& node);
  static Key adjacency_key(uint8_t kind, uint32_t shard, const Uuid16& node,
                           std::optional<uint16_t> etype, Direction direction);
  // The held answer under `key` for this snapshot, or null.
  std::shared_ptr<const void> find(const storage::Store& store, uint64_t snapshot, const Key& key);
  void keep(const storage::Store& store, uint64_t snapshot, const Key& key,
            std::shared_ptr<const void> answer, size_t cost);
  struct Kept {
    Key key;
    std::shared_ptr<const void> answer;
    size_t cost;
  };
  // The held answers of one database, by key.
  struct Answers;
  // What a keeper let go of under a lock, freed once the lock is released.
  struct Released {
    std::vector<std::unique_ptr<Answers>> maps;
    std::vector<std::shared_ptr<const void>> answers;
  };
  // The answers are split by key into parts, each under its own lock: a reader takes the lock of
  // its key's part shared (a lookup of several nodes holds a few at once, but waits only while
  // it holds none), and a keeper only that part's lock, so that threads keeping the answers of
  // first reads neither queue behind one another nor stop every reader meanwhile. The bound on
  // the bytes held is over all parts together. A part is its lock and the answers of each
  // database under it (expand_cache.cpp).
  struct Part;
  static constexpr size_t kParts = 256;
  static_assert(kParts <= 256, "a part number is held in a byte");
  static size_t part_of(const Key& key);
  // Positions 0..n-1 grouped by `part_of(position)`: `asked` lists the parts that have any, in
  // ascending order, `order` lists the positions part by part, and an asked part p's are
  // order[from[p], from[p + 1]) (the other entries of `from` mean nothing), so that each part's
  // lock is taken once for all of them.
  template <typename PartOf>
  static void group_by_part(size_t n, PartOf&& part_of, std::vector<uint32_t>& order,
                            std::array<uint32_t, kParts + 1>& from, std::vector<uint32_t>& asked);
  // Keeps every answer of `kept` (which it empties), each part's under one taking of its lock.
  void keep_all(const storage::Store& store, uint64_t snapshot, std::span<Kept> kept);
  // `keep_all` for the answers whose part's lock is free at once; false when some were not kept.
  bool keep_all_if_free(const storage::Store& store, uint64_t snapshot, std::span<Kept> kept);
  // Keeps the answers of `kept` at `idx`, all of part `p`, whose lock the caller holds.
  void keep_in_part(size_t p, const storage::Store& store, uint64_t snapshot, std::span<Kept> kept,
                    std::span<const uint32_t> idx, Released& released);
  // Makes room for `cost` more bytes under the bound: drops answers of part `p` (whose lock the
  // caller holds), then of the other parts whose locks are free at once. False when the room
  // could not be made.
  bool make_room(size_t p, size_t cost, Released& released);
  // Drops answers of `part` (its lock held) until the total is at most `target`.
  void evict(Part& part, size_t target, Released& released);

  // Hits and misses are counted in stripes that each thread picks once, so that threads do not
  // all write one cache line to count.
  struct alignas(64) Stripe {
    std::atomic<uint64_t> hits{0};
    std::atomic<uint64_t> misses{0};
  };
  static constexpr size_t kStripes = 16;
  Stripe& stripe() const;

  const size_t max_bytes_;
  mutable std::array<Stripe, kStripes> stripes_;
  const std::unique_ptr<Part[]> parts_;
  // The bytes held over all parts: changed under the lock of the part that changes.
  std::atomic<size_t> bytes_{0};
  // The part where the next search for room in other parts starts.
  std::atomic<size_t> next_victim_{0};
};

}  // namespace kelvarin::graph
