#include "raft/data_applier.h"

#include <fcntl.h>
#include <fmt/core.h>
#include <google/protobuf/arena.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <system_error>

#include "common/log.h"
#include "common/varint.h"
#include "graph/apply/dedup.h"
#include "graph/apply/frame.h"
#include "graph/apply/prepare.h"
#include "graph/snapshot.h"
#include "index/apply_indexes.h"
#include "kelvarin/v1/effects.pb.h"
#include "kelvarin/v1/raft.pb.h"
#include "proto/canonical.h"
#include "raft/driver_storage.h"
#include "raft/predecoded.h"
#include "storage/keys.h"
#include "storage/store.h"
#include "storage/store_seq.h"

namespace kelvarin::raft {

namespace {

constexpr std::string_view kUndecodable = "invalid effects batch";

// Tells the index upkeep that the shard's vector rows are being replaced without the vector log
// (an install, or the discard of an unfinished one), from before the first commit to the last
// commit made visible (`end`), or to the failure that leaves the scope.
class SweepScope {
 public:
  SweepScope(const graph::apply::IndexMaintenance& indexes, uint32_t shard)
      : indexes_(indexes), shard_(shard) {
    indexes_.vectors_sweep_begins(shard_);
  }
  ~SweepScope() { end(); }
  SweepScope(const SweepScope&) = delete;
  SweepScope& operator=(const SweepScope&) = delete;
  void end() const {
    if (ended_) return;
    ended_ = true;
    indexes_.vectors_sweep_ends(shard_);
  }

 private:
  const graph::apply::IndexMaintenance& indexes_;
  uint32_t shard_;
  mutable bool ended_ = false;
};

// An entry's batch decoded into an arena: its strings and records are carved out of a block on
// the stack (most entries are a write of a few records), then out of blocks that grow with the
// entry's bytes, and all go at once with the arena instead of being freed one by one.
//
// A large entry (a bulk write) decodes into a block the thread keeps instead, as large as the
// arena of the last such entry grew: its blocks were past the allocator's mapping threshold, so
// each came fresh from the kernel and had its pages faulted in while the entry was decoded.
class ArenaBatch {
 public:
  explicit ArenaBatch(size_t bytes)
      : kept_(take_kept(bytes)),
        arena_(options(bytes, kept_ != nullptr ? kept_->block.get() : first_,
                       kept_ != nullptr ? kept_->size : kFirstBlock)),
        batch_(google::protobuf::Arena::CreateMessage<v1::EffectsBatch>(&arena_)) {}
  ~ArenaBatch() {
    if (kept_ == nullptr) return;
    // Room for the next entry as large as this one, up to the cap, made when that entry comes:
    // the arena, destroyed after this, still stands in the block. It frees what it added past
    // the block itself.
    const size_t used = arena_.SpaceAllocated();
    if (used <= kKeptBlockCap) kept_->wanted = std::max(kept_->wanted, used);
    kept_->busy = false;
  }
  ArenaBatch(const ArenaBatch&) = delete;
  ArenaBatch& operator=(const ArenaBatch&) = delete;
  v1::EffectsBatch* get() { return batch_; }

 private:
  static constexpr size_t kFirstBlock = 4096;
  // Entries from this size on decode into the kept block; it grows to at most the cap.
  static constexpr size_t kKeptFromBytes = 16 * 1024;
  static constexpr size_t kKeptBlockCap = size_t{4} << 20;
  struct Kept {
    std::unique_ptr<char[]> block;
    size_t size = 0;
    size_t wanted = kFirstBlock;
    bool busy = false;
  };
  // The thread's kept block for an entry of `bytes`, or null: for a small entry, and while
  // another batch of the thread holds it.
  static Kept* take_kept(size_t bytes) {
    thread_local Kept kept;
    if (bytes < kKeptFromBytes || kept.busy) return nullptr;
    kept.busy = true;
    if (kept.block == nullptr || kept.wanted > kept.size) {
      kept.size = kept.wanted;
      kept.block = std::make_unique_for_overwrite<char[]>(kept.size);
    }
    return &kept;
  }
  static google::protobuf::ArenaOptions options(size_t bytes, char* first, size_t first_size) {
    google::protobuf::ArenaOptions o;
    o.initial_block = first;
    o.initial_block_size = first_size;
    o.start_block_size = std::clamp<size_t>(bytes * 2, 1024, size_t{1} << 20);
    o.max_block_size = size_t{1} << 20;
    return o;
  }
  Kept* kept_;
  alignas(16) char first_[kFirstBlock];
  google::protobuf::Arena arena_;
  v1::EffectsBatch* batch_;
};

// The applied marker and the reply are written for every entry, so their few scalar fields are
// encoded here directly, as the canonical codec writes implicit-presence fields: in field-number
// order, each one only when it is not its default.
void put_varint_field(std::string& out, uint32_t number, uint64_t v) {
  if (v == 0) return;
  common::put_varint64(out, uint64_t{number} << 3);
  common::put_varint64(out, v);
}

void put_string_field(std::string& out, uint32_t number, std::string_view s) {
  if (s.empty()) return;
  common::put_varint64(out, (uint64_t{number} << 3) | 2);
  common::put_varint64(out, s.size());
  out.append(s);
}

graph::apply::AppliedMarker marker_of(const core::Entry& e) {
  return graph::apply::AppliedMarker{e.index, encode_stored_log_id(e.term, e.index), std::nullopt};
}

// The term in the shard's stored applied log id; 0 when it is missing or does not decode (it is
// only a hint for a log that must continue after the marker).
uint64_t applied_term(const storage::Store& store, uint32_t shard) {
  auto txn = store.begin();
  auto v = txn.get(store.cf(storage::Cf::s_meta),
                   storage::keys::meta_key(shard, graph::apply::kAppliedLogIdTag));
  if (!v) return 0;
  v1::StoredLogId id;
  if (!proto::decode_canonical(*v, &id)) return 0;
  return id.term();
}

}  // namespace

std::string_view rejection_text(const graph::GraphError& e) {
  using K = graph::GraphError::Kind;
  switch (e.kind()) {
    case K::ShardMismatch:
      return "batch routed to wrong shard";
    case K::MissingEndpoint:
      return "edge endpoint missing";
    case K::EmptyEffect:
      return "effect has no operation";
    case K::UnknownWriteOrigin:
      return "unknown write origin";
    case K::PrivilegedWriteOrigin:
      return "privileged write origin rejected";
    case K::ImmutablePackRecord:
      return "immutable Pack record";
    case K::InvalidBatch:
      return "invalid effects batch";
    case K::ResourceLimit:
      return "graph authorization resource limit";
    case K::Storage:
    case K::Tulm:
    case K::Decode:
    case K::UpgradeRequired:
    case K::Malformed:
      return {};
  }
  return {};
}

std::string encode_stored_log_id(uint64_t term, uint64_t index) {
  // StoredLogId: term = 1, leader_node = 2 (never set here), index = 3.
  std::string out;
  put_varint_field(out, 1, term);
  put_varint_field(out, 3, index);
  return out;
}

std::string encode_apply_reply(uint64_t applied_index, uint32_t effects_applied,
                               std::string_view rejection) {
  // ApplyReplyMsg: applied_index = 1, effects_applied = 2, rejection = 3.
  std::string out;
  put_varint_field(out, 1, applied_index);
  put_varint_field(out, 2, effects_applied);
  put_string_field(out, 3, rejection);
  return out;
}

struct DataApplier::Prepared {
  uint64_t index = 0;
  uint64_t term = 0;
  std::string data;
  graph::apply::PreparedBatch batch;
};

DataApplier::~DataApplier() = default;

DataApplier::DataApplier(std::shared_ptr<const storage::Store> store, uint32_t shard,
                         std::shared_ptr<const graph::apply::IndexMaintenance> indexes,
                         uint64_t durable, uint64_t durable_term, bool interrupted_install)
    : store_(std::move(store)),
      shard_(shard),
      indexes_(std::move(indexes)),
      durable_(durable),
      durable_term_(durable_term),
      interrupted_install_(interrupted_install) {}

std::expected<std::unique_ptr<DataApplier>, graph::GraphError> DataApplier::open(
    std::shared_ptr<const storage::Store> store, uint32_t shard,
    std::shared_ptr<const graph::apply::IndexMaintenance> indexes) {
  if (!indexes) indexes = std::make_shared<index::ApplyIndexes>();
  auto applied = graph::apply::read_applied_index(*store, shard);
  if (!applied) return std::unexpected(applied.error());
  // An import that did not finish may already have written the image's marker over a shard that
  // holds only part of the image: the marker proves nothing until the import runs again.
  auto installing = graph::apply::is_installing(*store, shard);
  if (!installing) return std::unexpected(installing.error());
  const uint64_t durable = *installing ? 0 : *applied;
  const uint64_t term = durable == 0 ? 0 : applied_term(*store, shard);
  return std::unique_ptr<DataApplier>(
      new DataApplier(std::move(store), shard, std::move(indexes), durable, term, *installing));
}

std::expected<std::string, std::string> DataApplier::reject_committed(
    const storage::Store& store, uint32_t shard, const graph::apply::AppliedMarker& marker,
    std::string_view text) {
  if (auto r = graph::apply::advance_applied_marker(store, shard, marker); !r) {
    return std::unexpected(fmt::format(
        "advance marker for deterministically rejected committed batch: {}", r.error().display()));
  }
  return encode_apply_reply(marker.applied_index, 0, text);
}

void DataApplier::entries_resume_at(uint64_t index) { resumed_at_ = index; }

std::expected<void, std::string> DataApplier::discard_interrupted_install(uint64_t index) {
  // Only a log that reaches back to its first entry can rebuild the shard from nothing. The
  // first entry with data is seldom the log's first (a leader's first entry is empty), so the
  // group's own word on where it resumed counts; without it, the entry's index.
  const uint64_t from = resumed_at_ != 0 ? resumed_at_ : index;
  if (from != 1) {
    return std::unexpected(fmt::format(
        "shard {} holds an unfinished image install and the log resumes at index {}, not 1: "
        "re-seed this node",
        shard_, from));
  }
  // The shard's vector rows go without a tombstone in the vector log: no vector index built
  // before may be persisted once they have gone.
  const SweepScope sweep(*indexes_, shard_);
  if (auto r = graph::snapshot::delete_shard(*store_, shard_, graph::snapshot::kImportBatch); !r) {
    return std::unexpected(fmt::format("discard unfinished shard image: {}", r.error().display()));
  }
  if (auto r =
          graph::snapshot::delete_excluded_derived(*store_, shard_, graph::snapshot::kImportBatch);
      !r) {
    return std::unexpected(fmt::format("discard unfinished shard image: {}", r.error().display()));
  }
  auto txn = store_->begin();
  auto del = txn.del(store_->cf(storage::Cf::s_meta),
                     storage::keys::meta_key(shard_, graph::snapshot::kInstallFlagTag));
  if (del) del = txn.commit();
  if (!del) {
    return std::unexpected(
        fmt::format("discard unfinished shard image: {}", del.error().display()));
  }
  interrupted_install_ = false;
  // As an install does, the discard replaced the shard's vectors (with none) without a tombstone
  // in the vector log: the in-memory vector index still holds the ones it was built from, and its
  // watermark may lie past the entries the log now rebuilds the shard from. It is rebuilt from a
  // snapshot, which must show the discard's last commits.
  settle();
  sweep.end();
  indexes_->vectors_swept(*store_, shard_);
  return {};
}

DataApplier& DataApplier::with_predecoded(std::shared_ptr<PredecodedBatches> predecoded) {
  predecoded_ = std::move(predecoded);
  return *this;
}

void DataApplier::prepare(const core::Entry& e) {
  prepared_.reset();
  // What apply() does first for such entries (skip, or discard an unfinished import) is left to
  // it; an entry that does not decode is rejected there.
  if (e.type != core::EntryType::Normal || e.data.empty()) return;
  if (e.index <= durable_ || interrupted_install_) return;
  std::shared_ptr<const v1::EffectsBatch> handed =
      predecoded_ ? predecoded_->take(e.data) : nullptr;
  ArenaBatch decoded(handed ? 0 : e.data.size());
  if (!handed && !proto::decode_canonical(e.data, decoded.get())) return;
  auto batch = graph::apply::prepare_committed(*store_, shard_, marker_of(e),
                                               handed ? *handed : *decoded.get(), *indexes_);
  if (!batch) return;
  prepared_.reset(new Prepared{e.index, e.term, e.data, std::move(*batch)});
}

void DataApplier::drop_prepared() { prepared_.reset(); }

bool DataApplier::holds_preparation_of(const core::Entry& e) const {
  return prepared_ && prepared_->index == e.index && prepared_->term == e.term &&
         prepared_->data == e.data;
}

void DataApplier::settle() const {
  // A store lets the thread that committed read its commit at once, while other threads read
  // only what every earlier commit has finished: a commit of another writer still under way
  // holds theirs back. Entries are applied on the apply thread or on the driver, so the next
  // one, prepared or applied on either, reads everything this one wrote only once it is visible
  // to all. Nothing else commits at such a length that the wait is more than a moment.
  storage::wait_until_visible(*store_);
}

uint64_t DataApplier::prepared_index() const { return prepared_ ? prepared_->index : 0; }

std::unique_ptr<DataApplier::Prepared> DataApplier::take_prepared(const core::Entry& e) {
  std::unique_ptr<Prepared> p = std::move(prepared_);
  if (!p) return nullptr;
  // The same index and term name the same entry in any log; the bytes are compared all the same,
  // since a preparation that stood for another entry would write the wrong rows.
  if (p->index != e.index || p->term != e.term || p->data != e.data) return nullptr;
  // Anything committed since the preparation read the store may change what the body would
  // read now.
  if (storage::visible_seq(*store_) != p->batch.read_seq()) return nullptr;
  return p;
}

std::expected<std::string, std::string> DataApplier::apply(const core::Entry& e) {
  auto reply = apply_entry(e);
  settle();
  return reply;
}

tulmdb::WalStripePin DataApplier::commit_order() const {
  // Entries are applied on the apply thread, on the driver or on a proposer, and the store's log
  // (synced on an interval) gives each thread a stripe file of its own, syncing them one after
  // another: a power loss could keep a later commit, with its applied marker, and lose an earlier
  // one made on another thread, and a restart would not apply the lost entry again. All commits
  // of this state machine go to one stripe instead, where a power loss keeps a prefix of them.
  return tulmdb::WalStripePin(shard_);
}

std::expected<std::string, std::string> DataApplier::apply_entry(const core::Entry& e) {
  // The store already holds this entry's effects from before this start.
  if (e.index <= durable_) {
    prepared_.reset();
    return encode_apply_reply(e.index, 0, {});
  }
  const tulmdb::WalStripePin pin = commit_order();
  if (interrupted_install_) {
    prepared_.reset();
    if (auto r = discard_interrupted_install(e.index); !r) return std::unexpected(r.error());
  }
  const graph::apply::AppliedMarker marker = marker_of(e);
  std::unique_ptr<Prepared> p = take_prepared(e);
  if (predecoded_) predecoded_->note_applied(p != nullptr);
  if (p) {
    auto committed = graph::apply::commit_prepared(std::move(p->batch), *store_, shard_, *indexes_);
    // Another writer of a node-local row came between: applied again from the start.
    if (committed || !graph::apply::is_write_conflict(committed.error())) {
      return finish(marker, committed);
    }
  }
  std::shared_ptr<const v1::EffectsBatch> handed =
      predecoded_ ? predecoded_->take(e.data) : nullptr;
  ArenaBatch decoded(handed ? 0 : e.data.size());
  if (!handed && !proto::decode_canonical(e.data, decoded.get())) {
    return reject_committed(*store_, shard_, marker, kUndecodable);
  }
  const v1::EffectsBatch& batch = handed ? *handed : *decoded.get();
  return finish(marker, graph::apply::apply_committed(*store_, shard_, marker, batch, *indexes_));
}

std::expected<std::string, std::string> DataApplier::finish(
    const graph::apply::AppliedMarker& marker,
    const graph::GraphResult<graph::apply::ApplyReply>& reply) {
  if (reply) return encode_apply_reply(reply->applied_index, reply->effects_applied, {});
  const std::string_view text = rejection_text(reply.error());
  if (text.empty()) {
    return std::unexpected(
        fmt::format("committed effects batch storage apply failed: {}", reply.error().display()));
  }
  return reject_committed(*store_, shard_, marker, text);
}

std::expected<std::string, std::string> DataApplier::snapshot() {
  auto image = graph::snapshot::export_shard(*store_, shard_);
  if (!image) return std::unexpected(image.error().display());
  return std::move(*image);
}

std::expected<void, std::string> DataApplier::restore(std::string_view image) {
  prepared_.reset();
  const tulmdb::WalStripePin pin = commit_order();
  const SweepScope sweep(*indexes_, shard_);
  if (auto r = graph::snapshot::import_shard(*store_, shard_, image); !r) {
    return std::unexpected(fmt::format("install staged shard image: {}", r.error().display()));
  }
  durable_ = 0;
  interrupted_install_ = false;
  // The image replaced the shard's vectors without a tombstone in the vector log. The index is
  // rebuilt from a snapshot, which must show the import's last commits.
  settle();
  sweep.end();
  indexes_->vectors_swept(*store_, shard_);
  return {};
}

std::expected<uint64_t, std::string> DataApplier::snapshot_to_file(const std::string& path) {
  auto size = graph::snapshot::spool_shard_to_file(*store_, shard_, path);
  if (!size) {
    return std::unexpected(
        fmt::format("spool the shard's applied state to {}: {}", path, size.error().display()));
  }
  return *size;
}

std::expected<void, std::string> DataApplier::restore_from_file(const std::string& path) {
  prepared_.reset();
  const tulmdb::WalStripePin pin = commit_order();
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    const std::error_code ec(errno, std::generic_category());
    return std::unexpected(fmt::format("open staged shard image {}: {}", path, ec.message()));
  }
  const SweepScope sweep(*indexes_, shard_);
  // The import closes the descriptor in every case.
  if (auto r = graph::snapshot::import_shard_streaming(*store_, shard_, fd); !r) {
    return std::unexpected(fmt::format("install staged shard image: {}", r.error().display()));
  }
  // Everything the group hands over from now on lies after the image.
  durable_ = 0;
  interrupted_install_ = false;
  // The image replaced the shard's vectors without a tombstone in the vector log: whoever keeps
  // an in-memory vector index (the shard's engine) rebuilds it now, not when a read notices, from
  // a snapshot that must show the import's last commits.
  settle();
  sweep.end();
  indexes_->vectors_swept(*store_, shard_);
  return {};
}

std::expected<void, RaftHostError> continue_log_after_marker(DriverStorage& log,
                                                             const storage::Store& store,
                                                             uint32_t group, uint64_t node,
                                                             const std::vector<uint64_t>& voters,
                                                             uint64_t marker, uint64_t term) {
  if (marker == 0) return {};
  auto last = log.last_index();
  if (!last) return std::unexpected(store_err(last.error()));
  if (*last >= marker) return {};
  auto init = log.initial_state();
  if (!init) return std::unexpected(store_err(init.error()));
  core::ConfState cs = init->conf_state;
  if (cs.voters.empty()) cs.voters = voters;
  // With other members the group's log is theirs too: the leader brings this node's log up to
  // date, and a record of this node's making could stand apart from the log they hold.
  if (cs.voters != std::vector<uint64_t>{node} || !cs.learners.empty() ||
      !cs.voters_outgoing.empty() || !cs.learners_next.empty()) {
    return {};
  }
  // The record says the shard holds everything through the marker, so the marker must be on
  // disk first: the store may have read it back from writes that were never synced (a process
  // that ended without syncing them, the machine still up). Were the power to go after the record
  // and before the store's next sync, the shard would come back below a snapshot with no image
  // to restore it from, and the group could never start again.
  if (auto s = store.database().sync_wal(); !s) {
    return std::unexpected(RaftHostError::storage(fmt::format(
        "sync the shard's store before the raft log continues after its applied marker {}: {}",
        marker, s.error().display())));
  }
  core::Snapshot snap;
  snap.metadata.conf_state = std::move(cs);
  snap.metadata.index = marker;
  snap.metadata.term = std::max({term, init->hard_state.term, uint64_t{1}});
  if (auto r = log.apply_snapshot(snap); !r) return std::unexpected(store_err(r.error()));
  common::write_stderr_line(fmt::format(
      "raft group {} node {}: the raft log ends at index {} but the shard has applied through {}: "
      "the log continues after the shard's applied marker",
      group, node, *last, marker));
  return {};
}

}  // namespace kelvarin::raft
