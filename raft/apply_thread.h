// The apply thread of a raft group and the state-machine interface it drives.
//
// Every hosted group has one apply thread, "raft-apply-{group}-{node}". It owns the group's
// state machine (a RaftApplier) and is the only thread that calls it: it applies the committed
// batches the driver hands over through a bounded queue, confirms each batch back on an unbounded
// channel with the state machine's reply for every applied entry, and on request writes the state
// machine's image to a file or restores it from one. Applying off the driver thread keeps a slow
// state machine from delaying heartbeats and elections.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/channel.h"
#include "common/oneshot.h"
#include "raft/core/types.h"
#include "raft/driver_error.h"

namespace kelvarin::raft {

// The answer to a proposer: the entry's index and term and the state machine's reply bytes.
struct Applied {
  uint64_t index = 0;
  uint64_t term = 0;
  std::string reply;

  bool operator==(const Applied&) const = default;
};

template <typename T>
using HostResult = std::expected<T, RaftHostError>;
template <typename T>
using ReplyTo = common::OneshotSender<HostResult<T>>;

// What a proposer whose entry reached the apply thread is answered when the state machine can no
// longer apply anything on this node.
RaftHostError apply_thread_gone(uint32_t group);

// Which typed proposals a group takes: data (effect batches), meta (cluster commands), or raw
// (no typed state machine; nothing creates such a group today).
enum class RaftGroupKind : uint8_t { Data = 0, Meta = 1, Raw = 2 };

// The batches in flight between a driver and its apply thread.
inline constexpr size_t kApplyQueueCapacity = 8;

using SnapshotReply = std::expected<uint64_t, std::string>;
using RestoreReply = std::expected<void, std::string>;

// The proposer of one entry of an Apply command, answered by the apply thread as soon as the
// batch holding its entry is applied (a trip through the driver would only add a thread switch).
struct ProposerReply {
  uint64_t index = 0;
  uint64_t term = 0;
  ReplyTo<Applied> reply;
};

// A command of the apply queue.
struct ApplierCmd {
  enum class Kind : uint8_t {
    Apply = 0,
    Snapshot = 1,
    Restore = 2,
    Stop = 3,
    Prepare = 4,
    DropPrepared = 5
  };
  Kind kind = Kind::Stop;
  // Apply: one committed batch, a non-empty list of entries in log order. Prepare: one entry
  // being appended to the log, not yet known to be committed.
  std::vector<core::Entry> entries;
  // Apply: the proposers this node still waits for among the entries, in index order. An entry
  // with a proposer here is answered only here; the others come back in the confirmation.
  std::vector<ProposerReply> replies;
  // Snapshot, Restore: the image file.
  std::string path;
  common::OneshotSender<SnapshotReply> snapshot_reply;
  common::OneshotSender<RestoreReply> restore_reply;

  static ApplierCmd apply(std::vector<core::Entry> entries);
  static ApplierCmd prepare(core::Entry entry);
  // Drops what the state machine prepared: the entry will not come soon, if ever.
  static ApplierCmd drop_prepared();
  static ApplierCmd snapshot(std::string path, common::OneshotSender<SnapshotReply> reply);
  static ApplierCmd restore(std::string path, common::OneshotSender<RestoreReply> reply);
  static ApplierCmd stop() { return ApplierCmd{}; }
};

// One applied entry of a confirmation.
struct AppliedItem {
  std::string context;
  uint64_t index = 0;
  uint64_t term = 0;
  std::string reply;
};

// The confirmation of one applied batch: an item for every normal entry with data, and the index
// of the batch's last entry (which also covers membership changes and empty entries).
struct AppliedBatch {
  std::vector<AppliedItem> items;
  uint64_t up_to = 0;
};

// A group's state machine, called only from its apply thread.
class RaftApplier {
 public:
  virtual ~RaftApplier() = default;

  // Applies one committed normal entry with data and returns the reply for its proposer.
  // Failures that every replica meets alike belong in the reply. An error means the state machine
  // cannot go on (its local store or data it already holds failed): the apply thread stops and
  // nothing more is applied on this node until the process restarts.
  virtual std::expected<std::string, std::string> apply(const core::Entry& e) = 0;
  // Does ahead of time the work of applying `e`, an entry being appended to the log that directly
  // follows every entry applied so far, while its append is made durable and committed. It may
  // never be committed: nothing of the work may be visible or kept before apply() is called with
  // this same entry, and apply() with any other entry, a restore or a second prepare() drops it.
  // Failures are not reported here: apply() meets them again and answers them as usual.
  virtual void prepare(const core::Entry& e) { (void)e; }
  // Throws away what prepare() keeps (it pins a view of the storage that holds back the removal
  // of old versions) when its entry will not be applied soon, if ever.
  virtual void drop_prepared() {}
  // Whether prepare() does anything: the driver hands appended entries over only then.
  virtual bool prepares_ahead() const { return false; }
  // Whether the work of applying `e` was done by prepare() and still stands, so that apply(e) is
  // short (a commit): only then may the driver thread run it instead of the apply thread.
  virtual bool holds_preparation_of(const core::Entry& e) const {
    (void)e;
    return false;
  }
  // After every batch in which at least one entry was applied; an error stops the thread as above.
  virtual std::expected<void, std::string> on_applied_batch() { return {}; }
  // Before the first batch after the start: the index of its first entry. From there on every
  // entry is handed over in order, also those apply() never sees (empty entries, membership
  // changes), so a state machine learns here whether it is handed the log from its beginning.
  virtual void entries_resume_at(uint64_t index) { (void)index; }
  // The whole state as one image.
  virtual std::expected<std::string, std::string> snapshot() = 0;
  // Replaces the whole state by an image of snapshot().
  virtual std::expected<void, std::string> restore(std::string_view image) = 0;
  // Writes the image to `path`; returns its size. The default writes snapshot() as a whole file.
  virtual std::expected<uint64_t, std::string> snapshot_to_file(const std::string& path);
  // Replaces the state by the image in `path`. The default reads the whole file into restore().
  virtual std::expected<void, std::string> restore_from_file(const std::string& path);

  virtual RaftGroupKind kind() const = 0;
  // The index up to which the state machine's own storage already holds the log's effects when
  // the group starts; entries at or below it are not applied again. 0 for a state machine that
  // keeps nothing of its own across restarts.
  virtual uint64_t durable_applied_index() const { return 0; }
};

// What the apply loop keeps between commands, and the one place a command is run. The apply thread
// runs every queued command through it. The driver of a group whose state machine prepares
// entries ahead may also run the Apply of an entry that was prepared, right after the entry became
// durable (try_apply_prepared): a write is then answered from the thread that synced it, without a
// switch to the apply thread and another back. A lock keeps the two threads from ever calling the
// state machine at once, and the count of commands the apply thread has finished keeps the driver
// from running an entry while the apply thread still holds an earlier command.
class ApplyLoop {
 public:
  // `on_answering`, when given, runs with the highest entry index of a batch before its proposers
  // are answered (the group publishes it as applied, so a proposer never sees its own write as not
  // yet applied); `before_preparing`, when given, runs before each entry is prepared (the group
  // lets the driver go first when the apply thread has just preempted it).
  ApplyLoop(RaftApplier& applier, uint32_t group, uint64_t node,
            std::function<void(uint64_t)> on_answering = {},
            std::function<void()> before_preparing = {});
  // The same, owning the state machine.
  ApplyLoop(std::unique_ptr<RaftApplier> applier, uint32_t group, uint64_t node,
            std::function<void(uint64_t)> on_answering = {},
            std::function<void()> before_preparing = {});
  ApplyLoop(const ApplyLoop&) = delete;
  ApplyLoop& operator=(const ApplyLoop&) = delete;

  // The apply thread: runs one command taken from the queue and counts it finished. An Apply
  // fills `batch` (its confirmation) and answers the proposers handed with it. False when the
  // state machine failed: it is never called again, and the command's proposers are left to the
  // caller.
  bool run_queued(ApplierCmd& cmd, AppliedBatch& batch);

  enum class Here : uint8_t { NotNow, Applied, Failed };
  // The driver: runs `cmd`, an Apply, when the apply thread has finished all `sent` commands the
  // driver queued and is not running one, and (with `prepared_only`) the state machine holds the
  // preparation of its entries; NotNow (nothing done, `cmd` untouched) otherwise. Failed as
  // run_queued.
  Here try_apply_here(ApplierCmd& cmd, AppliedBatch& batch, uint64_t sent, bool prepared_only);
  Here try_apply_prepared(ApplierCmd& cmd, AppliedBatch& batch, uint64_t sent) {
    return try_apply_here(cmd, batch, sent, true);
  }
  // The driver, on a proposer's thread: runs `cmd`, an Apply, once the apply thread has finished
  // the first `needed` commands the driver queued; those after them may only be preparations and
  // their drops. One the apply thread is running is waited for (its preparation is then used when
  // it stands for these entries); those not begun are left to it: a preparation of an entry already
  // applied is skipped. NotNow when the earlier commands are not finished.
  Here apply_past_preparations(ApplierCmd& cmd, AppliedBatch& batch, uint64_t needed);

  // Commands run_queued has finished.
  uint64_t finished() const { return finished_.load(std::memory_order_acquire); }
  uint32_t group() const { return group_; }
  uint64_t node() const { return node_; }

 private:
  // The caller holds mu_.
  bool run_locked(ApplierCmd& cmd, AppliedBatch& batch);

  std::unique_ptr<RaftApplier> owned_;
  RaftApplier& applier_;
  const uint32_t group_;
  const uint64_t node_;
  const std::function<void(uint64_t)> on_answering_;
  const std::function<void()> before_preparing_;
  std::mutex mu_;
  std::atomic<uint64_t> finished_{0};
  bool failed_ = false;
  // Entries the state machine's own storage already holds are not applied twice; a restored
  // image replaces that state, after which everything handed over is new to it.
  uint64_t skip_through_ = 0;
  // Every entry up to this index has been handed to the state machine (or its storage held it
  // already); unknown after a restore until the next batch.
  uint64_t handed_through_ = 0;
  bool handed_known_ = true;
  // The index of the entry last handed to prepare(), while it may still stand; 0 when none.
  uint64_t prepared_at_ = 0;
  // The state machine was told where the entries resume (entries_resume_at).
  bool resume_told_ = false;
};

// The apply loop: runs on the apply thread until Stop, until the queue or the confirmation
// channel closes, or until the state machine fails. When the state machine fails, the proposers
// of the failed command and of every command still queued are answered apply_thread_gone().
// `on_confirmed`, when given, runs after each confirmation is sent, with whether the confirmation
// holds an applied entry whose proposer this thread did not answer (only the driver can answer
// it); the group wakes the driver from it when the driver or that entry needs the confirmation.
void run_apply_loop(ApplyLoop& loop, common::Receiver<ApplierCmd> queue,
                    common::Sender<AppliedBatch> confirmations,
                    const std::function<void(bool unanswered)>& on_confirmed = {});

// run_apply_loop over a loop of its own (see ApplyLoop for `on_answering` and
// `before_preparing`).
void run_applier(RaftApplier& applier, common::Receiver<ApplierCmd> queue,
                 common::Sender<AppliedBatch> confirmations, uint32_t group, uint64_t node,
                 const std::function<void(bool unanswered)>& on_confirmed = {},
                 const std::function<void(uint64_t)>& on_answering = {},
                 const std::function<void()>& before_preparing = {});

// Where a driver stands between handing an entry over for preparation and starting its log
// append: the processor it runs on in that short span, -1 otherwise. The apply thread, woken by
// the hand-over, usually lands on the driver's processor and preempts it there; the preparation
// would then delay the very sync it is meant to overlap. Seeing the driver's processor as its
// own, it yields first. Once the driver is inside its append (most likely waiting for the disk)
// it does not yield, which would only hand the processor to some other program.
class PreparationHandOver {
 public:
  // The driver, right before it hands an entry over, and right before its append.
  void handing_over();
  void appending() { cpu_.store(-1, std::memory_order_relaxed); }
  // The apply thread, before it prepares.
  void let_driver_go_first() const;

 private:
  std::atomic<int> cpu_{-1};
};

}  // namespace kelvarin::raft
