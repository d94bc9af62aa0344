// What the apply body needs of the shard-local indexes, as an interface: the index library sits
// above the graph library (its posting store reports `GraphError`), so the graph side declares
// what it calls and the index side implements it (`index::ApplyIndexes`). Whoever applies
// committed batches holds one implementation and hands it to `apply_committed`.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "graph/error.h"
#include "types/uuid16.h"

namespace kelvarin::v1 {
class NodeRecord;
class EdgeRecord;
class EffectsBatch;
}  // namespace kelvarin::v1
namespace kelvarin::storage {
class Store;
}
namespace kelvarin::tulmdb {
class Txn;
}

namespace kelvarin::graph::apply {

// A borrowed node or edge version.
using RecordRef = std::variant<const v1::NodeRecord*, const v1::EdgeRecord*>;

// The index upkeep of one batch. It owns what a batch builds once and shares between its effects
// (the full-text tokenizer).
class BatchIndexes {
 public:
  virtual ~BatchIndexes() = default;

  // Brings the BM25 rows of one record from its old to its new version (either may be absent),
  // assigning a document id to a newly indexed record, in the batch's transaction.
  virtual GraphStatus maintain_postings(tulmdb::Txn& txn, const storage::Store& store,
                                        uint32_t shard, const types::Uuid16& uuid,
                                        std::optional<RecordRef> old_version,
                                        std::optional<RecordRef> new_version) = 0;

  // The `x_range` keys of one record version.
  virtual std::vector<std::string> node_range_entries(uint32_t shard,
                                                      const v1::NodeRecord& node) const = 0;
  virtual std::vector<std::string> edge_range_entries(uint32_t shard,
                                                      const v1::EdgeRecord& edge) const = 0;
  // True only when two versions of a node are sure to have the same `x_range` keys, so that a
  // put need not list and compare them; false tells nothing.
  virtual bool same_node_range_entries(const v1::NodeRecord&, const v1::NodeRecord&) const {
    return false;
  }

  // (keys only in the old list, keys only in the new list), each in its list's order; a key
  // listed twice in one list is answered twice (a record's keys are unique, so it never is).
  virtual std::pair<std::vector<std::string>, std::vector<std::string>> range_entry_diff(
      const std::vector<std::string>& old_keys, const std::vector<std::string>& new_keys) const = 0;

  // Writes what the upkeep held back from the transaction (rows that many records of a batch
  // change, written once with their last value) and forgets it. Called before any effect other
  // than a put or delete of a node or edge, and once the batch's effects are done.
  virtual GraphStatus flush(tulmdb::Txn& txn, const storage::Store& store) {
    (void)txn;
    (void)store;
    return {};
  }
};

class IndexMaintenance {
 public:
  virtual ~IndexMaintenance() = default;
  // The upkeep of one batch, created when the batch's effects start.
  virtual std::unique_ptr<BatchIndexes> begin_batch() const = 0;
  // The same for `batch`, applied at `applied_index` of `shard` in `txn`: an upkeep that keeps
  // in-memory state derived from the rows may note what the batch changes. The batch commits, if
  // at all, after `batch_committing` with the same index and `txn`'s snapshot.
  virtual std::unique_ptr<BatchIndexes> begin_batch_at(tulmdb::Txn& txn, uint32_t shard,
                                                       uint64_t applied_index,
                                                       const v1::EffectsBatch& batch) const {
    (void)txn;
    (void)shard;
    (void)applied_index;
    (void)batch;
    return begin_batch();
  }
  // Called just before the transaction of a batch begun with `begin_batch_at` commits (and so
  // before any reader can see its applied index), with the snapshot that transaction read at;
  // `batch_commit_failed` when that commit then failed.
  virtual void batch_committing(uint32_t shard, uint64_t applied_index, uint64_t read_seq) const {
    (void)shard;
    (void)applied_index;
    (void)read_seq;
  }
  virtual void batch_commit_failed(uint32_t shard, uint64_t applied_index) const {
    (void)shard;
    (void)applied_index;
  }
  // Whether a batch holds the rows that many of its records change (statistics rows, coherence
  // counters) until the next flush, or writes every change through the transaction at once: the
  // stored rows are the same, and the second way is the reference the first is checked against.
  virtual bool holds_batch_rows() const { return true; }
  // Called after the commit of a batch that removed the shard's vector rows without logging
  // tombstones (a whole-shard wipe), before the batch is reported applied: the in-memory vector
  // index of the shard must be rebuilt from what is stored now.
  virtual void vectors_swept(const storage::Store& store, uint32_t shard) const {
    (void)store;
    (void)shard;
  }
  // Called around the commit of such a batch: right before it (`vectors_sweep_begins`), and once
  // it committed and is visible, or failed (`vectors_sweep_ends`), before `vectors_swept`.
  // Whoever persists a vector index of the shard holds back what it built from the rows before.
  virtual void vectors_sweep_begins(uint32_t shard) const { (void)shard; }
  virtual void vectors_sweep_ends(uint32_t shard) const { (void)shard; }
  // Called when a batch has logged vector operations in its transaction, before that
  // transaction commits (and so before any reader can see the batch's applied index). Whoever
  // keeps an in-memory vector index learns here that its vector log grew at `applied_index`; a
  // batch that logs none is never announced.
  virtual void vectors_logged(uint32_t shard, uint64_t applied_index) const {
    (void)shard;
    (void)applied_index;
  }
};

}  // namespace kelvarin::graph::apply
