#include "index/apply_indexes.h"

#include <fmt/core.h>

#include <algorithm>

#include "common/log.h"
#include "index/bm25/fields.h"
#include "index/bm25/posting_store.h"
#include "index/bm25/scope_bitmaps.h"
#include "index/bm25/tokenizer.h"
#include "index/hnsw/registry.h"
#include "index/range/entries.h"
#include "kelvarin/v1/effects.pb.h"
#include "tulmdb/db/txn.h"

namespace kelvarin::index {

namespace {

bm25::DocRef doc_ref(const graph::apply::RecordRef& r) {
  if (const auto* node = std::get_if<const v1::NodeRecord*>(&r)) return *node;
  return std::get<const v1::EdgeRecord*>(r);
}

// Whether both versions are of one kind and carry the same tag bytes, which file them alike.
bool same_tag(const graph::apply::RecordRef& a, const graph::apply::RecordRef& b) {
  if (a.index() != b.index()) return false;
  if (const auto* node = std::get_if<const v1::NodeRecord*>(&a)) {
    return (*node)->acl_tag() == std::get<const v1::NodeRecord*>(b)->acl_tag();
  }
  return std::get<const v1::EdgeRecord*>(a)->acl_tag() ==
         std::get<const v1::EdgeRecord*>(b)->acl_tag();
}

// Whether every change an effect of this kind makes to records, doc ids or tags passes through
// `maintain_postings` of the record it changes (or leaves tags as they are): the scope bitmaps
// can then be kept current from the records the batch reports. Wipes change rows wholesale;
// mirrors landing here carry effects of any kind; pack artifacts belong to privileged batches.
bool reports_its_records(v1::Effect::OpCase op) {
  using E = v1::Effect;
  switch (op) {
    case E::kPutNode:
    case E::kDeleteNode:
    case E::kPutEdge:
    case E::kDeleteEdge:
    case E::kMergeEntities:
    case E::kSetVector:
    case E::kDeleteVector:
    case E::kPurgeDedup:
    case E::kPutEnrichment:
    case E::kAppendSessionMessage:
    case E::kPutUniqueEntity:
    case E::kTrimOutbox:
    case E::kPutChallenge:
    case E::kPurgeChallenges:
    case E::kPutDreamCoeffs:
    case E::kDegradeElement:  // rewrites the record with its tag unchanged
    case E::kPutDreamJob:
    case E::kPutContextManifest:
    case E::kPutPTransM:
    case E::kPutHebbianWeight:  // likewise
    case E::kPutFusionWeights:
    case E::kPutTriggerSub:
    case E::kDeleteTriggerSub:
    case E::kPutTreeOrdinal:
      return true;
    default:
      return false;
  }
}

class Batch final : public graph::apply::BatchIndexes {
 public:
  Batch(std::shared_ptr<const bm25::Tokenizer> tokenizer, bool hold_rows)
      : tokenizer_(std::move(tokenizer)) {
    if (hold_rows) held_.emplace();
  }
  // Reporting the records of the batch at `applied` of the listener's shard, run in `txn`.
  Batch(std::shared_ptr<const bm25::Tokenizer> tokenizer,
        std::shared_ptr<bm25::Bm25LiveScopes> scopes, tulmdb::Txn& txn, uint64_t applied,
        bool complete, bool hold_rows)
      : tokenizer_(std::move(tokenizer)),
        scopes_(std::move(scopes)),
        txn_(&txn),
        applied_(applied),
        complete_(complete) {
    if (hold_rows) held_.emplace();
  }

  // Records whose vectors the registry must file again once the batch at `applied` is folded.
  void watch_vector_tags(std::shared_ptr<hnsw::HnswRegistry> registry, uint32_t shard,
                         uint64_t applied) {
    vector_registry_ = std::move(registry);
    vector_shard_ = shard;
    vector_applied_ = applied;
  }

  // The batch's effects are done: what each reported record holds now is what the batch leaves,
  // read in its transaction and handed to the listener before the commit.
  ~Batch() override {
    if (vector_registry_) vector_registry_->note_retagged(vector_applied_, std::move(retagged_));
    if (!scopes_) return;
    bm25::ScopeDelta delta;
    delta.complete = complete_;
    // One entry per record, with the fields of all its versions. Records written in uuid order
    // (time-ordered uuids) need no sort.
    auto by_uuid = [](const Touched& a, const Touched& b) { return a.uuid < b.uuid; };
    if (!std::is_sorted(touched_.begin(), touched_.end(), by_uuid)) {
      std::sort(touched_.begin(), touched_.end(), by_uuid);
    }
    size_t kept = 0;
    for (size_t i = 0; i < touched_.size(); ++i) {
      if (kept > 0 && touched_[kept - 1].uuid == touched_[i].uuid) {
        touched_[kept - 1].fields |= touched_[i].fields;
        // Touched again: what the first touch knew may no longer hold.
        touched_[kept - 1].known.reset();
      } else {
        touched_[kept++] = std::move(touched_[i]);
      }
    }
    touched_.resize(kept);
    if (delta.complete) {
      delta.entries.reserve(touched_.size());
      for (const Touched& t : touched_) {
        if (t.known) {
          delta.entries.push_back(*t.known);
          continue;
        }
        auto e = bm25::scope_entry_of(*txn_, *store_, scopes_->shard(), t.uuid, t.fields);
        // A row that cannot be read leaves the bitmaps to a build, which reports it.
        if (!e) {
          delta.complete = false;
          delta.entries.clear();
          break;
        }
        delta.entries.push_back(*e);
      }
    }
    scopes_->prepared(applied_, txn_->snapshot(), std::move(delta));
  }

  graph::GraphStatus maintain_postings(
      tulmdb::Txn& txn, const storage::Store& store, uint32_t shard, const types::Uuid16& uuid,
      std::optional<graph::apply::RecordRef> old_version,
      std::optional<graph::apply::RecordRef> new_version) override {
    // The vector log tells the vector indexes of vector changes only: a record written after its
    // vector, or moved to another tag, must be filed again under the tag it carries.
    if (vector_registry_ && shard == vector_shard_ && new_version &&
        (!old_version || !same_tag(*old_version, *new_version))) {
      retagged_.emplace_back(shard, uuid);
    }
    // Each version's text, extracted once for the scope report and the postings.
    const bm25::postings::ExtractedText before =
        old_version ? bm25::fields::extract(doc_ref(*old_version)) : std::nullopt;
    const bm25::postings::ExtractedText after =
        new_version ? bm25::fields::extract(doc_ref(*new_version)) : std::nullopt;
    if (!scopes_) {
      return bm25::maintain_extracted_postings(txn, store, shard, uuid, before, after, *tokenizer_,
                                               held_ ? &*held_ : nullptr);
    }
    if (&txn != txn_ || shard != scopes_->shard()) complete_ = false;
    store_ = &store;
    // Only the fields of these two versions can have their length rows changed.
    uint8_t fields = 0;
    for (const auto* text : {&before, &after}) {
      if (*text) fields |= uint8_t(1u << (*text)->first);
    }
    std::optional<bm25::FirstIndexed> first;
    bool untouched = false;
    auto s = bm25::maintain_extracted_postings(txn, store, shard, uuid, before, after, *tokenizer_,
                                               held_ ? &*held_ : nullptr, &first, &untouched);
    // No row of the upkeep written and the same tag on both versions of one kind: the record's
    // doc id, length rows and filed tag are what the bitmaps already hold, so there is nothing to
    // report or read back (most updates set a number and leave text and tag alone). Another touch
    // of the record in this batch files its own entry, read back as the batch leaves it.
    if (s && untouched && same_tag(*old_version, *new_version)) return s;
    Touched& t = touched_.emplace_back(Touched{uuid, fields, std::nullopt});
    // A node created here is stored as given once its postings are kept (the node record takes
    // precedence over an edge of the same uuid): its entry is known without reading back the rows
    // just written, as long as nothing else in the batch touches it.
    const auto* node = new_version ? std::get_if<const v1::NodeRecord*>(&*new_version) : nullptr;
    if (s && first && !old_version && node != nullptr) {
      bm25::ScopeDelta::Entry e{uuid, std::nullopt, std::nullopt};
      e.fields = fields;
      e.lens[first->field] = first->length;
      if (auto tag = bm25::filed_tag((*node)->acl_tag())) {
        e.id = first->docid;
        e.tag = *tag;
      }
      t.known = e;
    }
    return s;
  }
  graph::GraphStatus flush(tulmdb::Txn& txn, const storage::Store& store) override {
    if (!held_) return {};
    return held_->flush(txn, store);
  }
  std::vector<std::string> node_range_entries(uint32_t shard,
                                              const v1::NodeRecord& node) const override {
    return range::index_entries_for_node(shard, node);
  }
  bool same_node_range_entries(const v1::NodeRecord& a, const v1::NodeRecord& b) const override {
    return range::same_node_entries(a, b);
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
  std::shared_ptr<bm25::Bm25LiveScopes> scopes_;
  tulmdb::Txn* txn_ = nullptr;
  const storage::Store* store_ = nullptr;
  uint64_t applied_ = 0;
  bool complete_ = true;
  // Each reported record with the fields of its versions (bit f for field f), and its entry when
  // known without reading it back.
  struct Touched {
    types::Uuid16 uuid;
    uint8_t fields = 0;
    std::optional<bm25::ScopeDelta::Entry> known;
  };
  std::vector<Touched> touched_;
  std::optional<bm25::HeldStatRows> held_;
  std::shared_ptr<hnsw::HnswRegistry> vector_registry_;
  uint32_t vector_shard_ = 0;
  uint64_t vector_applied_ = 0;
  std::vector<std::pair<uint32_t, types::Uuid16>> retagged_;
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

ApplyIndexes& ApplyIndexes::with_scope_listener(std::shared_ptr<bm25::Bm25LiveScopes> scopes) {
  scopes_ = std::move(scopes);
  if (scopes_) scopes_->wire();
  return *this;
}

std::unique_ptr<graph::apply::BatchIndexes> ApplyIndexes::begin_batch_at(
    tulmdb::Txn& txn, uint32_t shard, uint64_t applied_index, const v1::EffectsBatch& batch) const {
  std::unique_ptr<Batch> out;
  if (!scopes_ || shard != scopes_->shard()) {
    out = std::make_unique<Batch>(tokenizer_, hold_rows_);
  } else {
    bool complete = batch.write_origin() == v1::WRITE_ORIGIN_NORMAL;
    for (const v1::Effect& effect : batch.effects()) {
      complete = complete && reports_its_records(effect.op_case());
    }
    out = std::make_unique<Batch>(tokenizer_, scopes_, txn, applied_index, complete, hold_rows_);
  }
  if (registry_) out->watch_vector_tags(registry_, shard, applied_index);
  return out;
}

void ApplyIndexes::batch_committing(uint32_t shard, uint64_t applied_index,
                                    uint64_t read_seq) const {
  if (scopes_ && shard == scopes_->shard()) scopes_->committing(applied_index, read_seq);
}

void ApplyIndexes::batch_commit_failed(uint32_t shard, uint64_t applied_index) const {
  if (scopes_ && shard == scopes_->shard()) scopes_->commit_failed(applied_index);
}

void ApplyIndexes::vectors_sweep_begins(uint32_t shard) const {
  if (registry_) registry_->sweep_begins(shard);
}

void ApplyIndexes::vectors_sweep_ends(uint32_t shard) const {
  if (registry_) registry_->sweep_ends(shard);
}

void ApplyIndexes::vectors_swept(const storage::Store& store, uint32_t shard) const {
  // Rows replaced wholesale: the kept scope bitmaps no longer stand for them.
  if (scopes_ && shard == scopes_->shard()) scopes_->reset(store);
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
