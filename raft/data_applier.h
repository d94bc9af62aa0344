// The state machine of a data shard's raft group: every committed entry is one encoded effects
// batch, applied to the shard's store in one transaction together with the applied marker, and
// answered with an encoded apply reply.
//
// It decides which failures every replica meets alike (a batch that does not decode, names
// another shard, breaks a rule of the apply body or exhausts its read budget): those are answered
// with a fixed rejection text while the marker still advances, so every replica writes and
// answers the same bytes. A failure of the local store or of data it already holds stops the
// group's apply thread instead, leaving the marker below the entry so that a restart applies it
// again. Shard images for snapshots are streamed to and from files, never held whole in memory.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "graph/apply/reply.h"
#include "graph/error.h"
#include "raft/apply_thread.h"
#include "tulmdb/wal/stripe_pin.h"

namespace kelvarin::storage {
class Store;
}
namespace kelvarin::graph::apply {
class IndexMaintenance;
}

namespace kelvarin::raft {

class DriverStorage;
class PredecodedBatches;

class DataApplier final : public RaftApplier {
 public:
  ~DataApplier() override;

  // Reads the shard's applied marker as the durable applied index. A shard whose image import
  // did not finish reports 0, so the group restores it again from its staged image (or, when its
  // log still starts at index 1, empties the shard and applies the whole log again). `indexes` is
  // the index upkeep the apply body calls (by default the shard-local indexes with no in-memory
  // vector index to rebuild).
  static std::expected<std::unique_ptr<DataApplier>, graph::GraphError> open(
      std::shared_ptr<const storage::Store> store, uint32_t shard,
      std::shared_ptr<const graph::apply::IndexMaintenance> indexes = nullptr);

  // Advances the marker alone and returns the encoded reply of a rejected entry; an error when
  // the marker could not be written (the apply thread must stop).
  static std::expected<std::string, std::string> reject_committed(
      const storage::Store& store, uint32_t shard, const graph::apply::AppliedMarker& marker,
      std::string_view text);

  // Takes committed batches its own process's proposers already decoded from `predecoded`.
  DataApplier& with_predecoded(std::shared_ptr<PredecodedBatches> predecoded);

  // Runs the apply body of `e` in a transaction it keeps uncommitted; apply() commits it when it
  // is handed the same entry (index, term and bytes) and nothing has committed to the store
  // since the preparation read it, and otherwise throws it away and applies from the start.
  void prepare(const core::Entry& e) override;
  bool prepares_ahead() const override { return true; }
  void drop_prepared() override;
  bool holds_preparation_of(const core::Entry& e) const override;
  // The index of the entry prepared and not yet applied; 0 when none.
  uint64_t prepared_index() const;
  std::expected<std::string, std::string> apply(const core::Entry& e) override;
  void entries_resume_at(uint64_t index) override;
  // The shard's image in memory (snapshots of data shards go through the file forms).
  std::expected<std::string, std::string> snapshot() override;
  std::expected<void, std::string> restore(std::string_view image) override;
  std::expected<uint64_t, std::string> snapshot_to_file(const std::string& path) override;
  std::expected<void, std::string> restore_from_file(const std::string& path) override;

  RaftGroupKind kind() const override { return RaftGroupKind::Data; }
  uint64_t durable_applied_index() const override { return durable_; }
  // The term of the entry the shard applied last, from its stored log id (0 when unknown).
  uint64_t durable_applied_term() const { return durable_term_; }

  uint32_t shard() const { return shard_; }

 private:
  DataApplier(std::shared_ptr<const storage::Store> store, uint32_t shard,
              std::shared_ptr<const graph::apply::IndexMaintenance> indexes, uint64_t durable,
              uint64_t durable_term, bool interrupted_install);

  // Before the first entry (with data) `index` after an unfinished import that no image restore
  // has replaced.
  std::expected<void, std::string> discard_interrupted_install(uint64_t index);

  struct Prepared;

  // The reply of a committed entry from the outcome of its apply body.
  std::expected<std::string, std::string> finish(
      const graph::apply::AppliedMarker& marker,
      const graph::GraphResult<graph::apply::ApplyReply>& reply);
  // The preparation of `e` when one stands for it; it is taken out either way.
  std::unique_ptr<Prepared> take_prepared(const core::Entry& e);
  std::expected<std::string, std::string> apply_entry(const core::Entry& e);
  // Waits until what this state machine committed can be read by every thread (see apply()).
  void settle() const;
  // Held around every commit: keeps this state machine's commits in order on disk (see the
  // definition).
  tulmdb::WalStripePin commit_order() const;

  std::shared_ptr<const storage::Store> store_;
  uint32_t shard_;
  std::shared_ptr<const graph::apply::IndexMaintenance> indexes_;
  std::shared_ptr<PredecodedBatches> predecoded_;
  uint64_t durable_;
  uint64_t durable_term_;
  // The shard holds part of an image whose import never finished.
  bool interrupted_install_;
  // Where the group hands entries from since the start; 0 until told.
  uint64_t resumed_at_ = 0;
  // The entry prepared last, while it waits to be committed.
  std::unique_ptr<Prepared> prepared_;
};

// The fixed text a committed batch failing with `e` is rejected with on every replica; empty for
// the failures of local storage or stored data, which stop the group instead.
std::string_view rejection_text(const graph::GraphError& e);

// The canonical bytes of the applied log id stored as the shard's applied marker (term and
// index; no leader node).
std::string encode_stored_log_id(uint64_t term, uint64_t index);

// The encoded reply of a data-group entry.
std::string encode_apply_reply(uint64_t applied_index, uint32_t effects_applied,
                               std::string_view rejection);

// A log that ends before the shard's applied marker (its directory was emptied, or a crash took
// the unsynced tail of a log in interval sync mode while the data store kept its writes) would
// hand new proposals indexes the marker already covers: the state machine would take them for
// entries it holds and never apply them, and their proposers would never hear that they were
// applied. For a group whose only voter is this node, the log is made to continue after the
// marker instead: a snapshot record at the marker (with no image; the shard itself holds that
// state, of the term `term` when known) replaces the log. `voters` is the membership of a log
// that has none stored yet. Nothing is done when the log reaches the marker.
std::expected<void, RaftHostError> continue_log_after_marker(DriverStorage& log,
                                                             const storage::Store& store,
                                                             uint32_t group, uint64_t node,
                                                             const std::vector<uint64_t>& voters,
                                                             uint64_t marker, uint64_t term);

}  // namespace kelvarin::raft
