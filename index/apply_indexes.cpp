#include "index/apply_indexes.h"

#include <fmt/core.h>

#include "common/log.h"
#include "index/bm25/fields.h"
#include "index/bm25/posting_store.h"
#include "index/bm25/tokenizer.h"
#include "index/hnsw/registry.h"
#include "index/range/entries.h"

namespace kelvarin::index {

namespace {

bm25::DocRef doc_ref(const graph::apply::RecordRef& r) {
  if (const auto* node = std::get_if<const v1::NodeRecord*>(&r)) return *node;
  return std::get<const v1::EdgeRecord*>(r);
}

std::optional<bm25::DocRef> doc_ref(const std::optional<graph::apply::RecordRef>& r) {
  if (!r) return std::nullopt;
  return doc_ref(*r);
}

class Batch final : public graph::apply::BatchIndexes {
 public:
  Batch(std::shared_ptr<const bm25::Tokenizer> tokenizer, bool hold_rows)
      : tokenizer_(std::move(tokenizer)) {
    if (hold_rows) held_.emplace();
  }

  graph::GraphStatus maintain_postings(
      tulmdb::Txn& txn, const storage::Store& store, uint32_t shard, const types::Uuid16& uuid,
      std::optional<graph::apply::RecordRef> old_version,
      std::optional<graph::apply::RecordRef> new_version) override {
    return bm25::maintain_postings(txn, store, shard, uuid, doc_ref(old_version),
                                   doc_ref(new_version), *tokenizer_, held_ ? &*held_ : nullptr);
  }
  graph::GraphStatus flush(tulmdb::Txn& txn, const storage::Store& store) override {
    if (!held_) return {};
    if (auto s = held_->flush(txn, store); !s) {
      return graph::graph_fail(graph::GraphError::tulm(std::move(s.error())));
    }
    return {};
  }
  std::vector<std::string> node_range_entries(uint32_t shard,
                                              const v1::NodeRecord& node) const override {
    return range::index_entries_for_node(shard, node);
  }
  std::vector<std::string> edge_range_entries(uint32_t shard,
                                              const v1::EdgeRecord& edge) const override {
    return range::index_entries_for_edge(shard, edge);
  }
  std::pair<std::vector<std::string>, std::vector<std::string>> range_entry_diff(
      const std::vector<std::string>& old_keys,
      const std::vector<std::string>& new_keys) const override {
    return range::entry_diff(old_keys, new_keys);
  }

 private:
  std::shared_ptr<const bm25::Tokenizer> tokenizer_;
  std::optional<bm25::HeldStatRows> held_;
};

}  // namespace

ApplyIndexes::ApplyIndexes() : tokenizer_(std::make_shared<const bm25::Tokenizer>()) {}

ApplyIndexes& ApplyIndexes::with_vector_registry(std::shared_ptr<hnsw::HnswRegistry> registry) {
  registry_ = std::move(registry);
  return *this;
}

ApplyIndexes& ApplyIndexes::with_held_rows(bool hold) {
  hold_rows_ = hold;
  return *this;
}

std::unique_ptr<graph::apply::BatchIndexes> ApplyIndexes::begin_batch() const {
  return std::make_unique<Batch>(tokenizer_, hold_rows_);
}

void ApplyIndexes::vectors_swept(const storage::Store& store, uint32_t shard) const {
  if (!registry_) return;
  // Hydration rebuilds both kinds from what is stored now (the persisted graphs went with the
  // sweep, so from `v_vec`) and moves the fold watermark to the applied index; it writes nothing
  // to the store, which only the apply transaction may change.
  if (auto r = registry_->hydrate_shard(store, shard); !r) {
    common::write_stderr_line(
        fmt::format("ERROR vector index rebuild after a vector sweep failed: shard {}: {}", shard,
                    r.error().display()));
  }
}

}  // namespace kelvarin::index
