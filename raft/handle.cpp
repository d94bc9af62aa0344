#include "raft/handle.h"

#include <fmt/core.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <system_error>

#include "common/named_thread.h"
#include "graph/apply/privileged.h"
#include "kelvarin/v1/effects.pb.h"
#include "kelvarin/v1/meta.pb.h"
#include "proto/canonical.h"
#include "raft/driver_log_store.h"
#include "raft/snapshot_store.h"

namespace kelvarin::raft {

namespace {

// Posts a request and waits for the driver's answer; a closed mailbox or an answer channel
// closed unanswered means the driver has stopped.
template <typename T, typename Make>
HostResult<T> ask(const Inbox& inbox, Make make) {
  auto [tx, rx] = common::oneshot<HostResult<T>>();
  if (auto r = inbox.send(make(std::move(tx))); !r) return std::unexpected(r.error());
  auto v = rx.recv();
  if (!v) return std::unexpected(RaftHostError::stopped());
  return std::move(*v);
}

template <typename T, typename Make>
HostResult<T> ask_plain(const Inbox& inbox, Make make) {
  auto [tx, rx] = common::oneshot<T>();
  if (auto r = inbox.send(make(std::move(tx))); !r) return std::unexpected(r.error());
  auto v = rx.recv();
  if (!v) return std::unexpected(RaftHostError::stopped());
  return std::move(*v);
}

// Reads every stored entry once, a bounded slice at a time, so a log with an entry that does not
// decode (or a hole inside its bounds) is refused here, naming the entry, instead of failing where
// the consensus core can only abort: when it hands the entry out or reads its term. Answers the
// data bytes of the entries up to `applied`, which the snapshot policy's count starts from.
std::expected<uint64_t, RaftHostError> check_log_readable(core::Storage& storage, uint64_t first,
                                                          uint64_t last, uint64_t applied,
                                                          uint32_t group) {
  constexpr uint64_t kSliceBytes = 4u << 20;
  uint64_t applied_bytes = 0;
  uint64_t lo = first;
  while (lo <= last) {
    auto slice = storage.entries(lo, last + 1, kSliceBytes);
    if (slice && !slice->empty()) {
      for (const core::Entry& e : *slice) {
        if (e.index <= applied) applied_bytes += e.data.size();
      }
      lo += slice->size();
      continue;
    }
    // Find the entry at fault within the slice that failed.
    for (uint64_t i = lo; i <= last; ++i) {
      auto one = storage.entries(i, i + 1, std::nullopt);
      if (!one || one->size() != 1) {
        const std::string why = one ? "missing" : one.error().display();
        return std::unexpected(RaftHostError::storage(fmt::format(
            "raft log of group {} is damaged at entry {} ({}); refusing to start. Re-seed this "
            "node (clear its data dir and let it rejoin) to recover.",
            group, i, why)));
      }
    }
    return std::unexpected(RaftHostError::storage(
        fmt::format("raft log of group {} cannot be read from entry {}", group, lo)));
  }
  return applied_bytes;
}

std::expected<void, RaftHostError> restore_at_start(RaftApplier& applier, SnapshotStaging* staging,
                                                    const core::Snapshot& snap, uint32_t group) {
  auto d = decode_snapshot_descriptor(snap.data);
  if (!d) {
    if (d.error().kind == DescriptorError::MalformedDigest) {
      return std::unexpected(
          RaftHostError::raft("stored snapshot descriptor has a malformed digest"));
    }
    return std::unexpected(RaftHostError::raft(
        fmt::format("stored snapshot descriptor is undecodable: {}", d.error().text)));
  }
  if (!staging) return std::unexpected(RaftHostError::raft("no snapshot staging area"));
  const std::string path = staging->path_of(d->id);
  auto got = staging->digest_file(path);
  if (!got) {
    return std::unexpected(RaftHostError::raft(fmt::format(
        "staged snapshot {} for group {} is unreadable ({}). The snapshot staging directory holds "
        "the only copy of the state this node needs to restart after log compaction. Re-seed this "
        "node (clear its data dir and let it rejoin) to recover.",
        d->id, group, got.error())));
  }
  if (got->byte_len != d->byte_len || got->digest != d->digest) {
    return std::unexpected(RaftHostError::raft(
        fmt::format("staged snapshot {} for group {} does not match its descriptor ({} bytes, want "
                    "{}). Re-seed this node to recover.",
                    d->id, group, got->byte_len, d->byte_len)));
  }
  if (auto r = applier.restore_from_file(path); !r) {
    return std::unexpected(
        RaftHostError::raft(fmt::format("restore from staged snapshot: {}", r.error())));
  }
  return {};
}

}  // namespace

std::expected<void, RaftHostError> Inbox::send(DriverMsg m) const {
  if (!tx_.send(std::move(m))) return std::unexpected(RaftHostError::stopped());
  return {};
}

void Inbox::step(core::Message m) const {
  (void)tx_.send(DriverMsg::Step{std::make_unique<core::Message>(std::move(m))});
}

void Inbox::report_unreachable(uint64_t peer) const {
  (void)tx_.send(DriverMsg::ReportUnreachable{peer});
}

std::pair<Inbox, common::Receiver<DriverMsg>> mailbox() {
  auto [tx, rx] = common::channel<DriverMsg>();
  return {Inbox(std::move(tx)), std::move(rx)};
}

RaftNode::RaftNode(Inbox inbox, std::shared_ptr<const Inbox> wake,
                   std::shared_ptr<SharedStatus> status, std::thread driver, uint64_t node_id,
                   uint32_t group, RaftGroupKind kind, std::shared_ptr<DriverDoor> door,
                   size_t max_command_bytes)
    : inbox_(std::move(inbox)),
      wake_(std::move(wake)),
      status_(std::move(status)),
      driver_thread_(std::move(driver)),
      node_id_(node_id),
      group_(group),
      kind_(kind),
      door_(std::move(door)),
      max_command_bytes_(std::min(max_command_bytes, kMaxCommandBytes)) {}

RaftNode::~RaftNode() { stop_and_join(); }

std::expected<std::unique_ptr<RaftNode>, RaftHostError> RaftNode::spawn_with_snapshots(
    uint64_t node_id, uint32_t group, Inbox inbox, common::Receiver<DriverMsg> rx,
    std::shared_ptr<DriverStorage> storage, std::unique_ptr<RaftApplier> applier,
    const std::vector<uint64_t>& voters, std::shared_ptr<MessageSink> sink,
    std::shared_ptr<SnapshotStaging> staging, std::shared_ptr<SnapshotFetcher> fetcher,
    SpawnOptions options) {
  auto status = std::make_shared<SharedStatus>();

  auto init = storage->initial_state();
  if (!init) return std::unexpected(store_err(init.error()));
  if (init->conf_state.voters.empty()) {
    core::ConfState cs;
    cs.voters = voters;
    // The membership the log starts from: every change in the log comes after it.
    if (auto r = storage->set_conf_state_at(cs, 0); !r) {
      return std::unexpected(store_err(r.error()));
    }
  }
  // Nothing for a store written before the index was kept: the changes after the state
  // machine's durable applied index are then applied again, as they always were.
  auto conf_index = storage->conf_state_index();
  if (!conf_index) return std::unexpected(store_err(conf_index.error()));
  auto first = storage->first_index();
  if (!first) return std::unexpected(store_err(first.error()));
  auto last = storage->last_index();
  if (!last) return std::unexpected(store_err(last.error()));

  core::Config cfg = driver_config(node_id);
  if (options.tweak_config) options.tweak_config(cfg);
  const uint64_t durable = applier->durable_applied_index();
  const uint64_t floor = *first - 1;
  const uint64_t applied = std::max(floor, std::min({*last, init->hard_state.commit, durable}));
  cfg.applied = applied;
  auto applied_bytes = check_log_readable(*storage, *first, *last, applied, group);
  if (!applied_bytes) return std::unexpected(applied_bytes.error());

  // A state machine behind the compacted log is restored from the image the stored snapshot
  // names. One that already holds the snapshot's index in its own storage is not: restoring it
  // would only throw away work it keeps.
  auto stored = storage->stored_snapshot();
  if (!stored) return std::unexpected(store_err(stored.error()));
  if (*stored && applied != 0 && (*stored)->metadata.index == applied &&
      durable < (*stored)->metadata.index) {
    if (auto r = restore_at_start(*applier, staging.get(), **stored, group); !r) {
      return std::unexpected(r.error());
    }
  }

  if (auto v = cfg.validate(); !v) {
    return std::unexpected(RaftHostError::raft(fmt::format("config invalid: {}", v.error())));
  }

  auto [apply_tx, apply_rx] = common::bounded_channel<ApplierCmd>(kApplyQueueCapacity);
  auto [confirm_tx, confirm_rx] = common::channel<AppliedBatch>();
  const RaftGroupKind kind = applier->kind();
  const bool prepare_ahead = applier->prepares_ahead();
  auto hand_over = std::make_shared<PreparationHandOver>();
  // Without a wake-up the driver would take a confirmation only at its next message or tick. It
  // needs one at once only while something waits on the applied state (a read, a membership
  // change, a batch kept back by a full queue) or when a proposer was not answered by the apply
  // thread; the usual write, answered by the apply thread, costs the driver no wake-up.
  auto wake = std::make_shared<const Inbox>(inbox);
  auto wake_wanted = std::make_shared<std::atomic<bool>>(true);
  auto loop = std::make_shared<ApplyLoop>(
      std::move(applier), group, node_id, [status](uint64_t index) { status->note_applied(index); },
      [hand_over] { hand_over->let_driver_go_first(); });
  auto apply_thread = common::spawn_named(
      fmt::format("raft-apply-{}-{}", group, node_id),
      [wake_wanted, weak = std::weak_ptr<const Inbox>(wake)](std::shared_ptr<ApplyLoop> l,
                                                             common::Receiver<ApplierCmd> q,
                                                             common::Sender<AppliedBatch> c) {
        run_apply_loop(*l, std::move(q), std::move(c), [&weak, &wake_wanted](bool unanswered) {
          // Pairs with the driver's fence between setting the flag and looking for
          // confirmations (RaftDriver::announce_wake_wanted).
          std::atomic_thread_fence(std::memory_order_seq_cst);
          if (!unanswered && !wake_wanted->load()) return;
          if (auto w = weak.lock()) (void)w->send(DriverMsg::Wake{});
        });
      },
      loop, std::move(apply_rx), std::move(confirm_tx));
  if (!apply_thread) {
    return std::unexpected(
        RaftHostError::raft(fmt::format("spawn apply thread: {}", apply_thread.error())));
  }

  auto node = core::RawNode::create(cfg, storage);
  if (!node) {
    // Closing the queue ends the apply thread; it is joined here rather than left running.
    apply_tx = {};
    apply_thread->join();
    return std::unexpected(core_err(node.error()));
  }

  DriverParts parts;
  parts.node = std::move(*node);
  parts.node_id = node_id;
  std::shared_ptr<DriverDoor> door;
  if (options.proposers_drive && dynamic_cast<const NullSink*>(sink.get()) != nullptr) {
    door = std::make_shared<DriverDoor>([weak = std::weak_ptr<const Inbox>(wake)] {
      if (auto w = weak.lock()) (void)w->send(DriverMsg::Wake{});
    });
    parts.door = door;
  }
  parts.group = group;
  parts.mailbox = std::move(rx);
  parts.apply_tx = std::move(apply_tx);
  parts.confirm_rx = std::move(confirm_rx);
  parts.apply_thread = std::move(*apply_thread);
  parts.start_applied = applied;
  parts.applied_log_bytes = *applied_bytes;
  // The state machine may hold more than the stored membership: a power loss after it restored a
  // snapshot's image and before the raft store recorded that snapshot leaves it ahead of the log
  // and of the membership of the log, so the changes after the stored one are applied, wherever
  // the state machine stands.
  parts.changes_stored_through = conf_index->value_or(durable);
  parts.snapshot_floor = std::max(durable, conf_index->value_or(0));
  parts.status = status;
  parts.storage = std::move(storage);
  parts.staging = std::move(staging);
  parts.fetcher = std::move(fetcher);
  parts.sink = std::move(sink);
  parts.snapshot_policy = options.snapshot_policy.value_or(snapshot_policy_from_env());
  parts.wake_wanted = std::move(wake_wanted);
  parts.prepare_ahead = prepare_ahead;
  parts.hand_over = std::move(hand_over);
  // Only a state machine that prepares ahead has entries short enough to apply on the driver.
  if (prepare_ahead) parts.apply_loop = std::move(loop);
  auto driver = std::make_unique<RaftDriver>(std::move(parts));

  auto driver_thread = common::spawn_named(
      fmt::format("raft-{}-{}", group, node_id), [](std::unique_ptr<RaftDriver> d) { d->run(); },
      std::move(driver));
  if (!driver_thread) {
    return std::unexpected(
        RaftHostError::raft(fmt::format("spawn owner thread: {}", driver_thread.error())));
  }
  return std::unique_ptr<RaftNode>(
      new RaftNode(std::move(inbox), std::move(wake), std::move(status), std::move(*driver_thread),
                   node_id, group, kind, std::move(door), options.max_command_bytes));
}

std::expected<std::unique_ptr<RaftNode>, RaftHostError> RaftNode::spawn(
    uint64_t node_id, uint32_t group, Inbox inbox, common::Receiver<DriverMsg> rx,
    std::shared_ptr<DriverStorage> storage, std::unique_ptr<RaftApplier> applier,
    const std::vector<uint64_t>& voters, SpawnOptions options) {
  std::string dir;
  if (options.staging_dir) {
    dir = *options.staging_dir;
  } else {
    std::error_code ec;
    std::filesystem::path tmp = std::filesystem::temp_directory_path(ec);
    if (ec) {
      return std::unexpected(
          RaftHostError::raft(fmt::format("open snapshot staging: {}", ec.message())));
    }
    dir = (tmp / fmt::format("kelvarin-raft-snapshots-{}-{}", group, node_id)).string();
  }
  auto store = options.staging_file_ops ? SnapshotStore::open(dir, options.staging_file_ops)
                                        : SnapshotStore::open(dir);
  if (!store) {
    return std::unexpected(
        RaftHostError::raft(fmt::format("open snapshot staging: {}", store.error().display())));
  }
  auto staging =
      std::make_shared<StoreSnapshotStaging>(std::make_shared<SnapshotStore>(std::move(*store)));
  return spawn_with_snapshots(node_id, group, std::move(inbox), std::move(rx), std::move(storage),
                              std::move(applier), voters, std::make_shared<NullSink>(),
                              std::move(staging), std::make_shared<NoSnapshotFetcher>(),
                              std::move(options));
}

HostResult<Applied> RaftNode::propose_raw(std::string bytes) const {
  return propose_raw_then(std::move(bytes), nullptr);
}

HostResult<Applied> RaftNode::propose_raw_then(
    std::string bytes, const std::function<void(std::string_view)>* while_waiting,
    const std::function<void()>* release) const {
  // An entry without data is never handed to the state machine (a new leader's empty entry looks
  // the same), so its proposer would never be answered.
  if (bytes.empty()) {
    return std::unexpected(
        RaftHostError::rejected("empty command: an entry without data is never applied"));
  }
  // A longer entry would be written and then never read back: the group could not restart.
  if (bytes.size() > max_command_bytes_) {
    return std::unexpected(RaftHostError::rejected(
        fmt::format("command of {} bytes is longer than the {} bytes one raft log entry may carry",
                    bytes.size(), max_command_bytes_)));
  }
  if (door_) {
    auto [tx, rx] = common::oneshot<HostResult<Applied>>();
    // Run here, the entry is synced and usually applied before the call returns: there is no
    // wait for a batch decoded ahead to overlap.
    if (door_->try_propose(bytes, tx)) {
      // A large entry is often still being applied on the apply thread.
      if (release) (*release)();
      auto v = rx.recv();
      if (!v) return std::unexpected(RaftHostError::stopped());
      return std::move(*v);
    }
  }
  if (!while_waiting && !release) {
    return ask<Applied>(inbox_, [&](ReplyTo<Applied> tx) {
      return DriverMsg::Propose{std::move(bytes), std::move(tx)};
    });
  }
  std::string kept = while_waiting ? bytes : std::string();
  auto [tx, rx] = common::oneshot<HostResult<Applied>>();
  if (auto r = inbox_.send(DriverMsg::Propose{std::move(bytes), std::move(tx)}); !r) {
    return std::unexpected(r.error());
  }
  if (while_waiting) (*while_waiting)(kept);
  if (release) (*release)();
  auto v = rx.recv();
  if (!v) return std::unexpected(RaftHostError::stopped());
  return std::move(*v);
}

HostResult<Applied> RaftNode::propose_data(DataProposalKind kind,
                                           const v1::EffectsBatch& batch) const {
  return propose_data_then(kind, batch, nullptr);
}

HostResult<Applied> RaftNode::propose_data(
    DataProposalKind kind, const v1::EffectsBatch& batch,
    const std::function<void(std::string_view)>& while_waiting) const {
  return propose_data_then(kind, batch, &while_waiting);
}

HostResult<Applied> RaftNode::propose_data_giving_up(
    DataProposalKind kind, v1::EffectsBatch&& batch,
    const std::function<void(std::string_view)>* while_waiting) const {
  return propose_data_then(kind, batch, while_waiting, &batch);
}

HostResult<Applied> RaftNode::propose_data_then(
    DataProposalKind kind, const v1::EffectsBatch& batch,
    const std::function<void(std::string_view)>* while_waiting, v1::EffectsBatch* given_up) const {
  const int32_t origin = batch.write_origin();
  auto refuse = [](std::string text) {
    return std::unexpected(RaftHostError::rejected(std::move(text)));
  };
  if (static_cast<uint8_t>(kind) > static_cast<uint8_t>(DataProposalKind::PackCleanup)) {
    return refuse("unknown data proposal kind");
  }
  switch (kind) {
    case DataProposalKind::Effects:
      if (kind_ != RaftGroupKind::Data) {
        return refuse("Effects command cannot target a non-data group");
      }
      if (origin != v1::WRITE_ORIGIN_NORMAL) {
        return refuse("ordinary data proposal rejects privileged write origin");
      }
      break;
    case DataProposalKind::PackInstall:
      if (kind_ != RaftGroupKind::Data) {
        return refuse("Pack install command cannot target a non-data group");
      }
      if (origin != v1::WRITE_ORIGIN_PACK_INSTALL) {
        return refuse("pack install proposal requires WRITE_ORIGIN_PACK_INSTALL");
      }
      if (auto s = graph::apply::validate_privileged_batch_shape(batch); !s) {
        return refuse(s.error().display());
      }
      break;
    case DataProposalKind::PackCleanup:
      if (kind_ != RaftGroupKind::Data) {
        return refuse("Pack cleanup command cannot target a non-data group");
      }
      if (origin != v1::WRITE_ORIGIN_PACK_CLEANUP) {
        return refuse("pack cleanup proposal requires WRITE_ORIGIN_PACK_CLEANUP");
      }
      if (auto s = graph::apply::validate_privileged_batch_shape(batch); !s) {
        return refuse(s.error().display());
      }
      break;
  }
  if (!given_up) return propose_raw_then(proto::encode_canonical(batch), while_waiting);
  // Moved out (a swap) and destroyed here: what the caller holds afterwards is empty.
  const std::function<void()> release = [given_up] { v1::EffectsBatch gone(std::move(*given_up)); };
  return propose_raw_then(proto::encode_canonical(batch), while_waiting, &release);
}

HostResult<Applied> RaftNode::propose_meta(const v1::MetaCommand& command) const {
  if (kind_ != RaftGroupKind::Meta) {
    return std::unexpected(RaftHostError::rejected("Meta command cannot target a non-meta group"));
  }
  return propose_raw(proto::encode_canonical(command));
}

HostResult<uint64_t> RaftNode::read_index(std::chrono::milliseconds timeout) const {
  const auto deadline = common::deadline_after(timeout);
  return ask<uint64_t>(inbox_, [&](ReplyTo<uint64_t> tx) {
    return DriverMsg::ReadIndex{deadline, std::move(tx)};
  });
}

HostResult<Status> RaftNode::status() const {
  return ask_plain<Status>(
      inbox_, [](common::OneshotSender<Status> tx) { return DriverMsg::Status{std::move(tx)}; });
}

HostResult<void> RaftNode::campaign() const {
  return ask<void>(inbox_, [](ReplyTo<void> tx) { return DriverMsg::Campaign{std::move(tx)}; });
}

HostResult<void> RaftNode::transfer_leader(uint64_t target) const {
  return ask<void>(inbox_, [&](ReplyTo<void> tx) {
    return DriverMsg::TransferLeader{target, std::move(tx)};
  });
}

HostResult<core::ConfState> RaftNode::propose_conf_change(RaftConfChange change) const {
  return ask<core::ConfState>(inbox_, [&](ReplyTo<core::ConfState> tx) {
    return DriverMsg::ConfChange{change, std::move(tx)};
  });
}

HostResult<core::ConfState> RaftNode::conf_state() const {
  return ask_plain<core::ConfState>(inbox_, [](common::OneshotSender<core::ConfState> tx) {
    return DriverMsg::Configuration{std::move(tx)};
  });
}

void RaftNode::request_stop() const {
  if (door_) door_->close();
  (void)inbox_.send(DriverMsg::Stop{});
}

void RaftNode::stop_and_join() {
  request_stop();
  if (!driver_thread_.joinable()) return;
  driver_thread_.join();
}

}  // namespace kelvarin::raft
