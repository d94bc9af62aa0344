// The index upkeep the apply body calls through `graph::apply::IndexMaintenance`: BM25 postings
// with one tokenizer shared by every batch, and the range-index entries of record versions.
#pragma once

#include <memory>

#include "graph/apply/index_hooks.h"

namespace kelvarin::index {

namespace hnsw {
class HnswRegistry;
}
namespace bm25 {
class Tokenizer;
class Bm25LiveScopes;
}  // namespace bm25

class ApplyIndexes final : public graph::apply::IndexMaintenance {
 public:
  ApplyIndexes();

  // The in-memory vector indexes to rebuild when a batch sweeps a shard's vectors without
  // logging tombstones.
  ApplyIndexes& with_vector_registry(std::shared_ptr<hnsw::HnswRegistry> registry);

  // The scope bitmaps of one shard to keep current: every batch of that shard reports the
  // records it changed, before its commit.
  ApplyIndexes& with_scope_listener(std::shared_ptr<bm25::Bm25LiveScopes> scopes);

  std::unique_ptr<graph::apply::BatchIndexes> begin_batch_at(
      tulmdb::Txn& txn, uint32_t shard, uint64_t applied_index,
      const v1::EffectsBatch& batch) const override;
  void batch_committing(uint32_t shard, uint64_t applied_index, uint64_t read_seq) const override;
  void batch_commit_failed(uint32_t shard, uint64_t applied_index) const override;
  // Whether a batch holds the statistics rows its records keep changing, and the coherence
  // counters, until its end (the default), or reads and writes them through the transaction at
  // every change.
  ApplyIndexes& with_held_rows(bool hold);

  std::unique_ptr<graph::apply::BatchIndexes> begin_batch() const override;
  bool holds_batch_rows() const override { return hold_rows_; }
  // Rebuilds the shard's vector indexes from what is stored; a failure is reported on standard
  // error (searches then keep the old contents until the next rebuild).
  void vectors_swept(const storage::Store& store, uint32_t shard) const override;
  // The registry holds back persists of what it built before the sweep.
  void vectors_sweep_begins(uint32_t shard) const override;
  void vectors_sweep_ends(uint32_t shard) const override;

 private:
  std::shared_ptr<hnsw::HnswRegistry> registry_;
  std::shared_ptr<bm25::Bm25LiveScopes> scopes_;
  // Built once: a tokenizer holds no per-text state, and building one per batch cost as much as
  // tokenizing a short record.
  std::shared_ptr<const bm25::Tokenizer> tokenizer_;
  bool hold_rows_ = true;
};

}  // namespace kelvarin::index
