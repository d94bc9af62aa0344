// The driver of one raft group: the only code that touches the group's consensus node.
//
// It runs on the group's driver thread "raft-{group}-{node}" (started by the group handle,
// handle.h). Everything else reaches it through its mailbox of DriverMsg values and reads the
// group's SharedStatus. The driver ticks the core every 10 ms, steps received messages,
// proposals, membership changes, elections, transfers and read requests into it, and runs the
// ready cycle: outbound messages go to a MessageSink, entries and hard state to the group's
// DriverStorage, committed entries to the apply thread (apply_thread.h) through a bounded queue
// with a backlog behind it. From the apply thread's confirmations it answers proposers, applies
// membership changes in log order, answers reads and tells the core how far the state machine
// has applied. Making and installing snapshots (driver_snapshot.cpp) happen here too.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "common/channel.h"
#include "common/oneshot.h"
#include "raft/apply_thread.h"
#include "raft/core/raw_node.h"
#include "raft/core/types.h"
#include "raft/driver_config.h"
#include "raft/driver_error.h"
#include "raft/driver_snapshot.h"
#include "raft/driver_storage.h"

namespace kelvarin::raft {

// A message to a group's driver. The variants keep this order.
struct DriverMsg {
  struct Step {
    std::unique_ptr<core::Message> msg;
  };
  struct ReportUnreachable {
    uint64_t peer = 0;
  };
  struct Propose {
    std::string data;
    ReplyTo<Applied> reply;
  };
  struct Campaign {
    ReplyTo<void> reply;
  };
  struct Status {
    common::OneshotSender<::kelvarin::raft::Status> reply;
  };
  struct ReadIndex {
    std::chrono::steady_clock::time_point deadline;
    ReplyTo<uint64_t> reply;
  };
  struct TransferLeader {
    uint64_t target = 0;
    ReplyTo<void> reply;
  };
  struct ConfChange {
    RaftConfChange change;
    ReplyTo<core::ConfState> reply;
  };
  struct TakeSnapshot {
    ReplyTo<uint64_t> reply;
  };
  struct Configuration {
    common::OneshotSender<core::ConfState> reply;
  };
  struct Stop {};
  // Posted by the apply thread after each confirmation, so that the driver takes it at once
  // instead of at its next tick; carries nothing.
  struct Wake {};

  std::variant<Step, ReportUnreachable, Propose, Campaign, Status, ReadIndex, TransferLeader,
               ConfChange, TakeSnapshot, Configuration, Stop, Wake>
      v;

  template <typename T>
  requires(!std::is_same_v<std::decay_t<T>, DriverMsg>) DriverMsg(T&& x)
      : v(std::forward<T>(x)) {}  // NOLINT: implicit by design
};

// Where outbound protocol messages go. send() is called on the driver thread, in the core's
// order, and must not block; delivery, failures and retries are the sink's business.
class MessageSink {
 public:
  virtual ~MessageSink() = default;
  virtual void send(core::Message m) = 0;
};

// Drops every message: the sink of a group with no peers.
class NullSink final : public MessageSink {
 public:
  void send(core::Message) override {}
};

// Brings a snapshot image that another node staged into this node's staging area. Called only on
// the driver thread while it installs a received snapshot; blocks until the image is complete.
class SnapshotFetcher {
 public:
  virtual ~SnapshotFetcher() = default;
  // Returns the fetched file's path, or the error text.
  virtual std::expected<std::string, std::string> fetch(const StagedImage& d,
                                                        uint64_t serving_node) = 0;
};

// For a group without a transport: every fetch fails.
class NoSnapshotFetcher final : public SnapshotFetcher {
 public:
  std::expected<std::string, std::string> fetch(const StagedImage& d,
                                                uint64_t serving_node) override;
};

// The 16-byte context of a proposal, membership change or read: node id, then sequence number,
// both big-endian.
std::string make_context(uint64_t node, uint64_t seq);
// (node, sequence) of a 16-byte context; nothing for any other length.
std::optional<std::pair<uint64_t, uint64_t>> parse_context(std::string_view ctx);

class RaftDriver;

// The way in for the proposers of a group without peers. A write there waits for nothing but its
// own append: handing it to the driver thread and the answer back costs two thread wake-ups, often
// more than the rest of the write. So while the driver thread waits on an empty mailbox, the
// proposer runs the driver's pass itself, under the lock the driver thread holds for each of its
// own passes: the driver's state is still touched by one thread at a time, in the same order.
class DriverDoor {
 public:
  // `wake_driver` posts a wake-up into the group's mailbox.
  explicit DriverDoor(std::function<void()> wake_driver) : wake_driver_(std::move(wake_driver)) {}

  // Proposes `data` and runs the driver's pass on the calling thread, answering `reply` as the
  // driver would; false, with nothing taken from either argument, when the driver is busy, has
  // messages waiting or has stopped.
  bool try_propose(std::string& data, ReplyTo<Applied>& reply);
  // No proposal runs here from now on: every later one goes through the mailbox, behind the stop
  // its caller posts next. Waits for a pass in progress.
  void close();

 private:
  friend class RaftDriver;
  std::mutex mu_;
  // The running driver; null before its loop starts and once it has ended.
  RaftDriver* driver_ = nullptr;
  bool closed_ = false;
  const std::function<void()> wake_driver_;
};

// Everything the group handle prepares for a driver.
struct DriverParts {
  std::unique_ptr<core::RawNode> node;
  uint64_t node_id = 0;
  uint32_t group = 0;
  common::Receiver<DriverMsg> mailbox;
  common::Sender<ApplierCmd> apply_tx;
  common::Receiver<AppliedBatch> confirm_rx;
  std::thread apply_thread;
  // The applied index the core was started with: the first dispatched and confirmed index.
  uint64_t start_applied = 0;
  // The data bytes of the stored entries up to `start_applied`: the log the next snapshot would
  // compact that the state machine already holds, counted against the policy's byte limit.
  uint64_t applied_log_bytes = 0;
  // The log index up to which the stored membership holds every change at start: the index
  // stored with the membership, or, for a store written before that index was kept, the state
  // machine's durable applied index (what follows a change is applied only once the change is
  // stored). The core may start below it (a stored commit index that trails the state machine, or
  // a state machine rebuilt from the log); the changes up to it are handed out again but are not
  // applied on top once more.
  uint64_t changes_stored_through = 0;
  // No snapshot is made below this index: the larger of the state machine's durable applied index
  // (its image holds that state whatever the core's applied index says) and the index of the
  // stored membership (the core holds that membership, which the snapshot would carry).
  uint64_t snapshot_floor = 0;
  std::shared_ptr<SharedStatus> status;
  std::shared_ptr<DriverStorage> storage;
  std::shared_ptr<SnapshotStaging> staging;
  std::shared_ptr<SnapshotFetcher> fetcher;
  std::shared_ptr<MessageSink> sink;
  SnapshotPolicy snapshot_policy;
  // Shared with the apply thread: whether the driver needs a wake-up for every confirmation.
  // Absent: the apply thread is assumed to wake the driver after each one.
  std::shared_ptr<std::atomic<bool>> wake_wanted;
  // The state machine prepares entries ahead of their commit (RaftApplier::prepares_ahead): the
  // driver hands it the entry it is about to append when that entry is the next to be applied.
  bool prepare_ahead = false;
  // Shared with the apply thread (see PreparationHandOver); absent: not told.
  std::shared_ptr<PreparationHandOver> hand_over;
  // The apply thread's loop, through which the driver runs a prepared entry's apply itself once
  // the entry is committed and the apply thread is idle; absent: every batch goes to the thread.
  std::shared_ptr<ApplyLoop> apply_loop;
  // Through which proposers may run the driver's pass themselves; absent: only the driver thread.
  std::shared_ptr<DriverDoor> door;
};

class RaftDriver {
 public:
  explicit RaftDriver(DriverParts parts);
  ~RaftDriver();
  RaftDriver(const RaftDriver&) = delete;
  RaftDriver& operator=(const RaftDriver&) = delete;

  // The loop; returns when a Stop was handled, the mailbox closed, or a ready pass failed. The
  // apply thread has been stopped and joined by then.
  void run();
  // Handles one message; true only for Stop.
  bool handle_msg(DriverMsg msg);

 private:
  friend class DriverDoor;
  enum class Here : uint8_t { NotHere, Done, DoneWakeDriver };
  using Clock = std::chrono::steady_clock;
  struct PendingRead {
    std::optional<uint64_t> index;
    Clock::time_point deadline;
    ReplyTo<uint64_t> reply;
  };

  // One pass of the loop after its wait: `first` (if any) and, with `whole_mailbox`, every message
  // already waiting, then confirmations, dispatch, ticks, the ready pass and the status. False
  // when the loop must end.
  bool pass(std::optional<DriverMsg> first, bool whole_mailbox);
  // A proposer's pass (the caller holds the door's lock); NotHere when the mailbox is not empty
  // or the loop has ended.
  Here propose_here(std::string& data, ReplyTo<Applied>& reply);
  std::string fresh_context();
  bool takes_proposals() const;
  // The refusal of a proposal or membership change this node cannot take.
  RaftHostError not_leader() const;
  Status build_status();
  // The last log index as the core sees it; the last known value when the store cannot answer.
  uint64_t last_log();
  void publish();
  void line(std::string_view text) const;
  std::string voters_text() const;

  std::expected<void, RaftHostError> ready_pass();
  void send_all(std::vector<core::Message>& msgs);
  void enqueue_committed(std::vector<core::Entry> entries);
  void try_dispatch();
  // Applies the committed batch `entries` on this thread when the apply thread is idle (see
  // ApplyLoop) and the batch is the entry offered for preparation, or a small entry while
  // applies_small_here(); false when it did nothing.
  bool apply_here(std::vector<core::Entry>& entries);
  // A group without peers whose recent appends took too little time for a preparation to
  // overlap them.
  bool appends_are_short() const;
  // Small entries are applied in full on the thread of the pass, not prepared ahead: while
  // appends_are_short(), and in a pass run by a proposer.
  bool applies_small_here() const;
  // Sends a command to the apply thread without waiting, or waiting for room; counted, for
  // apply_here, when it was sent.
  std::expected<void, common::TrySendError<ApplierCmd>> try_send_apply(ApplierCmd cmd);
  bool send_apply(ApplierCmd cmd);
  // Hands `e`, about to be appended, to the apply thread for preparation when it is the next
  // entry the state machine will apply; never waits.
  void offer_for_preparation(const core::Entry& e);
  // Asks the apply thread to drop a preparation whose entry is not applied yet (never waits).
  void drop_preparation();
  // At each tick: a preparation whose entry has waited kPreparationTicks ticks is dropped.
  void age_preparation();
  // Moves the waiting proposers of the command's entries into it, for the apply thread to answer;
  // and back, for a command that could not be queued.
  void attach_proposers(ApplierCmd& cmd);
  void detach_proposers(ApplierCmd& cmd);
  void integrate_confirmation(AppliedBatch b);
  // Whether anything the driver holds waits on the apply thread's confirmations: reads waiting
  // for the applied index, membership changes and their proposers, batches the full apply queue
  // kept back.
  bool wants_confirmations() const;
  // Before the driver blocks: publishes wants_confirmations() to the apply thread; true when a
  // confirmation the apply thread did not wake it for is already waiting.
  bool announce_wake_wanted();
  void drain_confirmations();
  // False when a membership change could not be applied or stored: the group stops.
  bool advance_confirmed();
  void resolve_pending_reads();
  void expire_pending_reads(Clock::time_point now);
  void on_apply_thread_gone();
  void shutdown();

  // Snapshots (driver_snapshot.cpp).
  HostResult<uint64_t> take_snapshot();
  std::expected<void, RaftHostError> install_snapshot(const core::Snapshot& s);
  void maybe_snapshot();
  // Whether a follower's progress waits on the snapshot at `index` (sent, not yet answered).
  bool follower_awaits_snapshot(uint64_t index) const;
  // The earlier images a follower may still fetch from here (dropping the others from the list):
  // those its progress waits on while this node leads, and for a fetch timeout after it stopped
  // leading, those it held then, which it may have sent without anyone telling it any more.
  std::vector<std::string> earlier_images_in_use();
  void keep_images_held_at_start();
  // Whether the stored snapshot is at (index, term) and its staged image matches its descriptor.
  bool held_image_is_current(uint64_t index, uint64_t term);

  std::unique_ptr<core::RawNode> node_;
  uint64_t node_id_;
  uint32_t group_;
  common::Receiver<DriverMsg> mailbox_;
  common::Sender<ApplierCmd> apply_tx_;
  common::Receiver<AppliedBatch> confirm_rx_;
  std::thread apply_thread_;
  std::shared_ptr<SharedStatus> status_;
  std::shared_ptr<DriverStorage> storage_;
  std::shared_ptr<SnapshotStaging> staging_;
  std::shared_ptr<SnapshotFetcher> fetcher_;
  std::shared_ptr<MessageSink> sink_;
  SnapshotPolicy policy_;
  std::shared_ptr<std::atomic<bool>> wake_wanted_;
  bool prepare_ahead_ = false;
  std::shared_ptr<PreparationHandOver> hand_over_;
  std::shared_ptr<ApplyLoop> apply_loop_;
  std::shared_ptr<DriverDoor> door_;
  Clock::time_point next_tick_;
  // A pass run by a proposer failed: the driver thread ends the loop when it wakes.
  bool ended_ = false;
  // The pass under way runs on a proposer's thread (propose_here).
  bool proposer_pass_ = false;
  // Commands sent to the apply thread, and how many of them had been sent when the last one other
  // than a preparation or its drop went: the apply thread may still hold a later preparation when
  // a proposer applies its entry itself (a preparation left behind is skipped there).
  uint64_t sent_to_apply_ = 0;
  uint64_t sent_before_preparations_ = 0;
  // No transport: no peer waits on this driver.
  bool no_peers_ = false;
  // A running average of the time an append with its sync takes; taken as slow until measured.
  Clock::duration append_avg_ = std::chrono::milliseconds(1);
  // The entry last handed over for preparation (0 when none may stand), and the ticks it has
  // waited since without being dispatched.
  uint64_t offered_ = 0;
  uint64_t offered_ticks_ = 0;

  std::deque<std::vector<core::Entry>> backlog_;
  std::deque<core::Entry> conf_queue_;
  // A proposer waiting for its entry, with the term the entry was proposed in. Sequence numbers
  // start again at 1 in every run of the driver, so an entry proposed by an earlier run can carry
  // the same context as a waiting proposal; its older term tells them apart.
  template <typename T>
  struct Waiter {
    ReplyTo<T> reply;
    uint64_t term = 0;
    // The entry's index: a stop tells from it whether the entry may have left this node.
    uint64_t index = 0;
  };
  std::unordered_map<uint64_t, Waiter<Applied>> pending_proposals_;
  std::unordered_map<uint64_t, Waiter<core::ConfState>> conf_waiters_;
  std::unordered_map<uint64_t, PendingRead> pending_reads_;
  // Drawn when the driver is made (see first_sequence in driver.cpp).
  uint64_t seq_ = 1;
  uint64_t dispatched_ = 0;
  uint64_t confirmed_ = 0;
  uint64_t changes_stored_through_ = 0;
  uint64_t snapshot_floor_ = 0;
  // The last log index a ready state handed out to be persisted and sent: an entry above it has
  // never left the driver's memory, so it dies with the driver and is never committed.
  uint64_t handed_out_ = 0;
  uint64_t ready_passes_ = 0;
  uint64_t persisted_entries_ = 0;
  bool was_leader_ = false;
  // The core's commit index moved past the one last written to storage.
  bool commit_unsaved_ = false;
  uint64_t last_log_ = 0;
  Clock::time_point last_heartbeat_;
  // Once the apply thread is gone nothing more can be applied on this node: proposers are
  // answered at once instead of waiting for an application that never comes.
  bool apply_gone_ = false;
  // A membership change met while a snapshot waited for the state machine could not be applied
  // or stored: the loop ends at the end of the pass.
  bool change_failed_ = false;
  // Images that stored snapshots named before the current one, by index: a follower may have
  // been sent one of them and not have fetched it yet.
  std::unordered_map<uint64_t, std::string> earlier_images_;
  // When this node last stopped leading, and the index of the last snapshot it held then.
  std::optional<Clock::time_point> stopped_leading_at_;
  uint64_t snapshot_when_stopped_leading_ = 0;
  // Log covered by the last snapshot, and the entry bytes committed since, for the policy.
  uint64_t snapshot_base_ = 0;
  uint64_t bytes_since_snapshot_ = 0;
  // Time spent installing a snapshot in the current ready pass.
  Clock::duration snapshot_time_{};
};

}  // namespace kelvarin::raft
