#include "raft/apply_thread.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <thread>

#include "common/temp_dir.h"
#include "raft/testutil/driver_harness.h"
#include "raft/testutil/driver_kv_applier.h"

namespace kelvarin::raft {
namespace {

using testutil::KvApplier;
using testutil::KvDurable;

core::Entry normal(uint64_t index, std::string data, std::string ctx = {}) {
  return core::Entry{core::EntryType::Normal, 1, index, std::move(data), std::move(ctx)};
}

// An applier that counts on_applied_batch calls.
class CountingApplier final : public RaftApplier {
 public:
  std::expected<std::string, std::string> apply(const core::Entry& e) override {
    return "r" + std::to_string(e.index);
  }
  std::expected<void, std::string> on_applied_batch() override {
    ++batches;
    return {};
  }
  std::expected<std::string, std::string> snapshot() override { return image; }
  std::expected<void, std::string> restore(std::string_view i) override {
    image = std::string(i);
    return {};
  }
  RaftGroupKind kind() const override { return RaftGroupKind::Meta; }

  int batches = 0;
  std::string image = "image-bytes";
};

template <typename... Cmds>
std::vector<ApplierCmd> vec(Cmds... cmds) {
  std::vector<ApplierCmd> v;
  (v.push_back(std::move(cmds)), ...);
  return v;
}

struct Loop {
  // `on_confirmed` as run_applier takes it (tests of the driver's wake-ups).
  explicit Loop(RaftApplier& a, std::function<void(bool)> on_confirmed = {}) {
    auto [qtx, qrx] = common::bounded_channel<ApplierCmd>(kApplyQueueCapacity);
    auto [ctx, crx] = common::channel<AppliedBatch>();
    queue = qtx;
    confirmations = crx;
    thread = std::thread(
        [&a, q = std::move(qrx), c = std::move(ctx), f = std::move(on_confirmed)]() mutable {
          run_applier(a, std::move(q), std::move(c), 4, 2, f);
        });
  }
  ~Loop() {
    queue = {};
    if (thread.joinable()) thread.join();
  }
  common::Sender<ApplierCmd> queue;
  common::Receiver<AppliedBatch> confirmations;
  std::thread thread;
};

TEST(ApplyThread, SkipsMembershipAndEmptyEntriesButCoversThem) {
  CountingApplier a;
  Loop loop(a);
  std::vector<core::Entry> only_skipped = {
      core::Entry{core::EntryType::ConfChangeV2, 1, 3, "cc", {}},
      normal(4, ""),
  };
  ASSERT_TRUE(loop.queue.send(ApplierCmd::apply(only_skipped)));
  auto b = loop.confirmations.recv();
  ASSERT_TRUE(b);
  EXPECT_TRUE(b->items.empty());
  EXPECT_EQ(b->up_to, 4u);

  ASSERT_TRUE(loop.queue.send(ApplierCmd::apply({normal(5, "x", "ctx5"), normal(6, "")})));
  b = loop.confirmations.recv();
  ASSERT_TRUE(b);
  ASSERT_EQ(b->items.size(), 1u);
  EXPECT_EQ(b->items[0].context, "ctx5");
  EXPECT_EQ(b->items[0].index, 5u);
  EXPECT_EQ(b->items[0].reply, "r5");
  EXPECT_EQ(b->up_to, 6u);
  loop.queue.send(ApplierCmd::stop());
  loop.thread.join();
  EXPECT_EQ(a.batches, 1);
}

// The driver is woken for a confirmation only when it, or a proposer, needs it: the apply thread
// tells it whether a confirmed entry still has a proposer it did not answer itself.
TEST(ApplyThread, SaysWhetherAConfirmationLeavesAProposerToTheDriver) {
  struct Case {
    const char* name;
    std::vector<core::Entry> entries;
    // Entries (by index) whose proposer rides along with the batch.
    std::vector<uint64_t> attached;
    bool unanswered;
  };
  const core::Entry conf{core::EntryType::ConfChangeV2, 1, 3, "cc", "ctx3"};
  const std::vector<Case> cases = {
      {"every proposer rides along", {normal(4, "x", "c4"), normal(5, "y", "c5")}, {4, 5}, false},
      {"one proposer waits on the driver", {normal(4, "x", "c4"), normal(5, "y", "c5")}, {4}, true},
      {"an entry proposed elsewhere", {normal(4, "x", "c4")}, {}, true},
      {"only membership and empty entries", {conf, normal(4, "", "c4")}, {}, false},
      {"an entry without a context", {normal(4, "x")}, {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CountingApplier a;
    auto [ntx, nrx] = common::channel<bool>();
    Loop loop(a, [tx = ntx](bool unanswered) { (void)tx.send(unanswered); });
    ApplierCmd cmd = ApplierCmd::apply(c.entries);
    std::vector<common::OneshotReceiver<HostResult<Applied>>> answers;
    for (uint64_t i : c.attached) {
      auto [rtx, rrx] = common::oneshot<HostResult<Applied>>();
      cmd.replies.push_back(ProposerReply{i, 1, std::move(rtx)});
      answers.push_back(std::move(rrx));
    }
    ASSERT_TRUE(loop.queue.send(std::move(cmd)));
    auto said = nrx.recv();
    ASSERT_TRUE(said);
    EXPECT_EQ(*said, c.unanswered);
    for (auto& r : answers) {
      auto got = r.recv();
      ASSERT_TRUE(got && *got);
      EXPECT_EQ((*got)->reply, "r" + std::to_string((*got)->index));
    }
    // The confirmation itself still carries every applied entry.
    auto b = loop.confirmations.recv();
    ASSERT_TRUE(b);
    EXPECT_EQ(b->up_to, c.entries.back().index);
  }
}

// The state machine is asked to prepare an entry only when that entry comes right after every
// entry already handed to it (any other would be prepared over a state missing the entries
// before it), never after a restore until the next batch says where it stands, and a preparation
// that throws costs nothing but the work.
TEST(ApplyThread, PreparesOnlyTheEntryRightAfterWhatItHandedOver) {
  class Preparing final : public RaftApplier {
   public:
    std::expected<std::string, std::string> apply(const core::Entry& e) override {
      return "r" + std::to_string(e.index);
    }
    void prepare(const core::Entry& e) override {
      prepared.push_back(e.index);
      if (e.data == "throw") throw std::runtime_error("preparation failed");
    }
    bool prepares_ahead() const override { return true; }
    std::expected<std::string, std::string> snapshot() override { return "img"; }
    std::expected<void, std::string> restore(std::string_view) override { return {}; }
    RaftGroupKind kind() const override { return RaftGroupKind::Data; }
    uint64_t durable_applied_index() const override { return 3; }
    // Written by the apply thread, read after a confirmation that follows it in the queue.
    std::vector<uint64_t> prepared;
  };
  Preparing a;
  Loop loop(a);
  common::TempDir dir("prepare");
  const std::string image = dir.sub("image");
  { std::ofstream(image) << "img"; }
  const auto applied = [&](std::vector<core::Entry> entries) {
    ASSERT_TRUE(loop.queue.send(ApplierCmd::apply(std::move(entries))));
    ASSERT_TRUE(loop.confirmations.recv());
  };
  // The storage holds 1-3: 4 is next, 5 is not yet.
  ASSERT_TRUE(loop.queue.send(ApplierCmd::prepare(normal(5, "x"))));
  ASSERT_TRUE(loop.queue.send(ApplierCmd::prepare(normal(4, "throw"))));
  applied({normal(4, "x")});
  ASSERT_TRUE(loop.queue.send(ApplierCmd::prepare(normal(5, "x"))));
  applied({normal(5, "x")});
  auto [rtx, rrx] = common::oneshot<RestoreReply>();
  ASSERT_TRUE(loop.queue.send(ApplierCmd::restore(image, std::move(rtx))));
  ASSERT_TRUE(rrx.recv());
  ASSERT_TRUE(loop.queue.send(ApplierCmd::prepare(normal(6, "x"))));
  applied({normal(8, "x"), normal(9, "x")});
  ASSERT_TRUE(loop.queue.send(ApplierCmd::prepare(normal(11, "x"))));
  ASSERT_TRUE(loop.queue.send(ApplierCmd::prepare(normal(10, "x"))));
  applied({normal(10, "x")});
  EXPECT_EQ(a.prepared, (std::vector<uint64_t>{4, 5, 10}));
}

// Keeps a preparation as the data shard's state machine does, says which thread applied each
// entry, and fails the entry whose bytes say so.
class AheadApplier final : public RaftApplier {
 public:
  std::expected<std::string, std::string> apply(const core::Entry& e) override {
    used_preparation.push_back(holds_preparation_of(e));
    standing = 0;
    if (e.data == "fail") return std::unexpected(std::string("store gone"));
    applied.emplace_back(e.index, std::this_thread::get_id());
    return "r" + std::to_string(e.index);
  }
  void prepare(const core::Entry& e) override {
    standing = e.index;
    standing_data = e.data;
  }
  void drop_prepared() override { standing = 0; }
  bool holds_preparation_of(const core::Entry& e) const override {
    return standing == e.index && standing_data == e.data;
  }
  bool prepares_ahead() const override { return true; }
  std::expected<std::string, std::string> snapshot() override { return "img"; }
  std::expected<void, std::string> restore(std::string_view) override { return {}; }
  RaftGroupKind kind() const override { return RaftGroupKind::Data; }
  uint64_t durable_applied_index() const override { return 3; }

  uint64_t standing = 0;
  std::string standing_data;
  std::vector<std::pair<uint64_t, std::thread::id>> applied;
  std::vector<bool> used_preparation;
};

// A preparation ends when its entry is applied, when the driver says it will not come, or when a
// batch reaches its index without handing that entry to the state machine (a new leader's empty
// entry or a membership change took the index): nothing would ever use it otherwise.
TEST(ApplyThread, DropsAPreparationNothingWillUse) {
  const auto prepare = [] { return ApplierCmd::prepare(normal(4, "x")); };
  const auto membership = core::Entry{core::EntryType::ConfChangeV2, 2, 4, "cc", {}};
  struct Case {
    const char* what;
    std::function<std::vector<ApplierCmd>()> cmds;
    uint64_t standing;
  };
  const Case cases[] = {
      {"awaiting its entry", [&] { return vec(prepare()); }, 4},
      {"dropped by the driver", [&] { return vec(prepare(), ApplierCmd::drop_prepared()); }, 0},
      {"its index taken by an empty entry",
       [&] { return vec(prepare(), ApplierCmd::apply({normal(4, "")})); }, 0},
      {"its index taken by a membership change",
       [&] { return vec(prepare(), ApplierCmd::apply({membership})); }, 0},
      {"prepared again after a drop",
       [&] { return vec(prepare(), ApplierCmd::drop_prepared(), prepare()); }, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    AheadApplier a;
    Loop loop(a);
    for (ApplierCmd& cmd : c.cmds()) ASSERT_TRUE(loop.queue.send(std::move(cmd)));
    ASSERT_TRUE(loop.queue.send(ApplierCmd::stop()));
    loop.thread.join();
    EXPECT_EQ(a.standing, c.standing);
  }
}

// An apply loop the test shares with its apply thread, as a group's driver does.
struct SharedLoop {
  explicit SharedLoop(RaftApplier& a) : loop(a, 4, 2) {
    auto [qtx, qrx] = common::bounded_channel<ApplierCmd>(kApplyQueueCapacity);
    auto [ctx, crx] = common::channel<AppliedBatch>();
    queue = qtx;
    confirmations = crx;
    thread = std::thread([this, q = std::move(qrx), c = std::move(ctx)]() mutable {
      run_apply_loop(loop, std::move(q), std::move(c));
    });
  }
  ~SharedLoop() {
    queue = {};
    if (thread.joinable()) thread.join();
  }
  ApplyLoop loop;
  common::Sender<ApplierCmd> queue;
  common::Receiver<AppliedBatch> confirmations;
  std::thread thread;
};

// The driver applies a committed entry itself only while the apply thread has finished every
// command sent to it, and, unless it takes on the full work, only when the state machine holds
// that entry's preparation; otherwise it leaves the command untouched for the queue. Whichever
// thread applies, the thread's bookkeeping follows: the next entry is prepared there and can
// again be applied by the driver.
TEST(ApplyThread, TheDriverAppliesAnEntryOnlyWhileTheThreadIsIdle) {
  struct Case {
    const char* what;
    // Commands for the apply thread before the driver tries entry 4 (bytes "x").
    std::function<std::vector<ApplierCmd>()> before;
    std::string data = "x";
    // Commands the thread is taken to hold on top of those it finished.
    uint64_t in_hand = 0;
    // The driver takes on the full work of an entry not prepared.
    bool full = false;
    ApplyLoop::Here expect;
  };
  const auto prepare = [] { return ApplierCmd::prepare(normal(4, "x")); };
  const auto none = [] { return std::vector<ApplierCmd>{}; };
  const Case cases[] = {
      {"prepared, thread idle", [&] { return vec(prepare()); }, "x", 0, false,
       ApplyLoop::Here::Applied},
      {"nothing prepared", none, "x", 0, false, ApplyLoop::Here::NotNow},
      {"preparation dropped", [&] { return vec(prepare(), ApplierCmd::drop_prepared()); }, "x", 0,
       false, ApplyLoop::Here::NotNow},
      {"other bytes at the prepared index", [&] { return vec(prepare()); }, "y", 0, false,
       ApplyLoop::Here::NotNow},
      {"the thread holds a command", [&] { return vec(prepare()); }, "x", 1, false,
       ApplyLoop::Here::NotNow},
      {"nothing prepared, full work taken on", none, "x", 0, true, ApplyLoop::Here::Applied},
      {"other bytes prepared, full work taken on", [&] { return vec(prepare()); }, "y", 0, true,
       ApplyLoop::Here::Applied},
      {"full work, but the thread holds a command", none, "x", 1, true, ApplyLoop::Here::NotNow},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    AheadApplier a;
    SharedLoop s(a);
    uint64_t sent = 0;
    for (ApplierCmd& cmd : c.before()) {
      ASSERT_TRUE(s.queue.send(std::move(cmd)));
      ++sent;
    }
    ASSERT_TRUE(testutil::wait_until([&] { return s.loop.finished() == sent; }));

    ApplierCmd cmd = ApplierCmd::apply({normal(4, c.data, "c4")});
    auto [rtx, rrx] = common::oneshot<HostResult<Applied>>();
    cmd.replies.push_back(ProposerReply{4, 1, std::move(rtx)});
    AppliedBatch batch;
    EXPECT_EQ(s.loop.try_apply_here(cmd, batch, sent + c.in_hand, !c.full), c.expect);
    if (c.expect == ApplyLoop::Here::Applied) {
      auto got = rrx.try_recv();
      ASSERT_TRUE(got && *got);
      EXPECT_EQ(**got, (Applied{4, 1, "r4"}));
      ASSERT_EQ(batch.items.size(), 1u);
      EXPECT_EQ(batch.up_to, 4u);
      // Answered here: the driver has no proposer to look for.
      EXPECT_TRUE(batch.items[0].context.empty());
      ASSERT_EQ(a.applied.size(), 1u);
      EXPECT_EQ(a.applied[0].second, std::this_thread::get_id());
      // The thread knows 4 was handed over: 5 is prepared, and the driver may apply it too.
      ASSERT_TRUE(s.queue.send(ApplierCmd::prepare(normal(5, "z"))));
      ++sent;
      ASSERT_TRUE(testutil::wait_until([&] { return s.loop.finished() == sent; }));
      ApplierCmd next = ApplierCmd::apply({normal(5, "z")});
      AppliedBatch second;
      EXPECT_EQ(s.loop.try_apply_prepared(next, second, sent), ApplyLoop::Here::Applied);
      EXPECT_EQ(second.up_to, 5u);
    } else {
      // Untouched, for the queue: the apply thread applies it.
      ASSERT_EQ(cmd.entries.size(), 1u);
      ASSERT_EQ(cmd.replies.size(), 1u);
      EXPECT_TRUE(batch.items.empty());
      ASSERT_TRUE(s.queue.send(std::move(cmd)));
      auto got = rrx.recv();
      ASSERT_TRUE(got && *got);
      EXPECT_EQ((*got)->reply, "r4");
      ASSERT_EQ(a.applied.size(), 1u);
      EXPECT_EQ(a.applied[0].second, s.thread.get_id());
    }
    s.queue = {};
    s.thread.join();
  }
}

// A proposer applies its entry once every command before its preparations is finished: a
// preparation the thread ran first is used, one it has not begun is skipped when it comes, since
// its entry is no longer the next one; anything else still in hand keeps the entry for the queue.
// The loop runs without a thread here: the test plays the thread's part with run_queued.
TEST(ApplyThread, AProposerAppliesPastPreparationsTheThreadHasNotBegun) {
  struct Case {
    const char* what;
    // Run as the apply thread before the proposer tries entry 4.
    bool prepared_first;
    // Commands that must be finished: 1 stands for an Apply still queued.
    uint64_t needed;
    ApplyLoop::Here expect;
    bool used_preparation;
  };
  const Case cases[] = {
      {"preparation finished first", true, 1, ApplyLoop::Here::Applied, true},
      {"preparation not begun", false, 0, ApplyLoop::Here::Applied, false},
      {"an earlier command not finished", false, 1, ApplyLoop::Here::NotNow, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    AheadApplier a;
    ApplyLoop loop(a, 4, 2);
    AppliedBatch none;
    ApplierCmd prepare = ApplierCmd::prepare(normal(4, "x"));
    if (c.prepared_first) {
      ASSERT_TRUE(loop.run_queued(prepare, none));
    }
    ApplierCmd cmd = ApplierCmd::apply({normal(4, "x", "c4")});
    AppliedBatch batch;
    ASSERT_EQ(loop.apply_past_preparations(cmd, batch, c.needed), c.expect);
    if (c.expect != ApplyLoop::Here::Applied) {
      EXPECT_TRUE(a.applied.empty());
      continue;
    }
    EXPECT_EQ(batch.up_to, 4u);
    EXPECT_EQ(a.used_preparation, std::vector<bool>{c.used_preparation});
    // The preparation the thread meets only now is behind the state machine.
    if (!c.prepared_first) {
      ASSERT_TRUE(loop.run_queued(prepare, none));
    }
    EXPECT_EQ(a.standing, 0u);
    // The next entry is prepared and used as usual.
    ApplierCmd next_prepare = ApplierCmd::prepare(normal(5, "z"));
    ASSERT_TRUE(loop.run_queued(next_prepare, none));
    ApplierCmd next = ApplierCmd::apply({normal(5, "z")});
    AppliedBatch second;
    EXPECT_EQ(loop.apply_past_preparations(next, second, 0), ApplyLoop::Here::Applied);
    EXPECT_EQ(a.used_preparation, (std::vector<bool>{c.used_preparation, true}));
  }
}

// A state machine that fails on the driver is gone for the apply thread too: it is never called
// again, and what the thread is handed next is answered as gone.
TEST(ApplyThread, AStateMachineFailingOnTheDriverEndsTheApplyThread) {
  AheadApplier a;
  SharedLoop s(a);
  ASSERT_TRUE(s.queue.send(ApplierCmd::prepare(normal(4, "fail"))));
  ASSERT_TRUE(testutil::wait_until([&] { return s.loop.finished() == 1; }));
  ApplierCmd cmd = ApplierCmd::apply({normal(4, "fail")});
  AppliedBatch batch;
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(s.loop.try_apply_prepared(cmd, batch, 1), ApplyLoop::Here::Failed);
  ApplierCmd later = ApplierCmd::apply({normal(5, "y")});
  auto [rtx, rrx] = common::oneshot<HostResult<Applied>>();
  later.replies.push_back(ProposerReply{5, 1, std::move(rtx)});
  ASSERT_TRUE(s.queue.send(std::move(later)));
  auto got = rrx.recv();
  ASSERT_TRUE(got);
  ASSERT_FALSE(*got);
  EXPECT_EQ(got->error(), apply_thread_gone(4));
  EXPECT_FALSE(s.confirmations.recv());
  s.thread.join();
  (void)::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(a.applied.empty());
  ApplierCmd again = ApplierCmd::apply({normal(5, "y")});
  EXPECT_EQ(s.loop.try_apply_prepared(again, batch, 2), ApplyLoop::Here::NotNow);
}

TEST(ApplyThread, StopQueuedBehindBatchesAppliesThemFirst) {
  auto d = std::make_shared<KvDurable>();
  d->close_gate();
  KvApplier a(d);
  Loop loop(a);
  ASSERT_TRUE(loop.queue.send(ApplierCmd::apply({normal(1, "a=1")})));
  ASSERT_TRUE(loop.queue.send(ApplierCmd::apply({normal(2, "b=2")})));
  ASSERT_TRUE(loop.queue.send(ApplierCmd::stop()));
  d->open_gate();
  loop.thread.join();
  EXPECT_EQ(d->snapshot_state().order, (std::vector<uint64_t>{1, 2}));
}

TEST(ApplyThread, EntriesTheStateMachineAlreadyHoldsAreNotAppliedAgain) {
  auto d = std::make_shared<KvDurable>();
  d->keeps_state = true;
  d->state.applied = 5;
  KvApplier a(d);
  Loop loop(a);
  ASSERT_TRUE(loop.queue.send(
      ApplierCmd::apply({normal(4, "a=old"), normal(5, "b=old"), normal(6, "c=new")})));
  auto b = loop.confirmations.recv();
  ASSERT_TRUE(b);
  ASSERT_EQ(b->items.size(), 1u);
  EXPECT_EQ(b->items[0].index, 6u);
  EXPECT_EQ(b->up_to, 6u);
  EXPECT_TRUE(d->reapplied.empty());
  EXPECT_EQ(d->snapshot_state().kv.count("a"), 0u);
}

TEST(ApplyThread, AFailingStateMachineEndsTheThreadAndClosesBothChannels) {
  auto d = std::make_shared<KvDurable>();
  d->fail_at = 2;
  KvApplier a(d);
  Loop loop(a);
  ASSERT_TRUE(loop.queue.send(ApplierCmd::apply({normal(1, "a=1"), normal(2, "b=2")})));
  // Nothing is confirmed for the failed batch, and the channel closes once the thread is gone.
  EXPECT_FALSE(loop.confirmations.recv());
  loop.thread.join();
  EXPECT_TRUE(loop.queue.is_disconnected());
}

TEST(ApplyThread, SnapshotAndRestoreThroughFilesWithTheDefaults) {
  common::TempDir dir("apply-thread");
  CountingApplier a;
  Loop loop(a);
  const std::string path = dir.sub("img");
  auto [stx, srx] = common::oneshot<SnapshotReply>();
  ASSERT_TRUE(loop.queue.send(ApplierCmd::snapshot(path, std::move(stx))));
  auto size = srx.recv();
  ASSERT_TRUE(size && *size);
  EXPECT_EQ(**size, std::string("image-bytes").size());

  const std::string missing = dir.sub("missing");
  auto [rtx, rrx] = common::oneshot<RestoreReply>();
  ASSERT_TRUE(loop.queue.send(ApplierCmd::restore(missing, std::move(rtx))));
  auto r = rrx.recv();
  ASSERT_TRUE(r);
  ASSERT_FALSE(*r);
  EXPECT_EQ(r->error().rfind("read staged snapshot " + missing + ": ", 0), 0u) << r->error();
  EXPECT_EQ(a.image, "image-bytes");

  { std::ofstream(path, std::ios::trunc) << "other"; }
  auto [rtx2, rrx2] = common::oneshot<RestoreReply>();
  ASSERT_TRUE(loop.queue.send(ApplierCmd::restore(path, std::move(rtx2))));
  auto r2 = rrx2.recv();
  ASSERT_TRUE(r2 && *r2);
  loop.queue.send(ApplierCmd::stop());
  loop.thread.join();
  EXPECT_EQ(a.image, "other");
}

}  // namespace
}  // namespace kelvarin::raft
