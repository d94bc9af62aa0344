#include "raft/apply_thread.h"

#include <fmt/core.h>
#include <sched.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

#include "common/log.h"

namespace kelvarin::raft {

void PreparationHandOver::handing_over() {
  cpu_.store(::sched_getcpu(), std::memory_order_relaxed);
}

void PreparationHandOver::let_driver_go_first() const {
  const int cpu = cpu_.load(std::memory_order_relaxed);
  if (cpu >= 0 && cpu == ::sched_getcpu()) std::this_thread::yield();
}

RaftHostError apply_thread_gone(uint32_t group) {
  return RaftHostError::raft(fmt::format(
      "apply thread of group {} is gone: nothing is applied on this node until it restarts; "
      "outcome unknown for an entry already proposed, which may be committed",
      group));
}

ApplierCmd ApplierCmd::apply(std::vector<core::Entry> entries) {
  ApplierCmd c;
  c.kind = Kind::Apply;
  c.entries = std::move(entries);
  return c;
}

ApplierCmd ApplierCmd::prepare(core::Entry entry) {
  ApplierCmd c;
  c.kind = Kind::Prepare;
  c.entries.push_back(std::move(entry));
  return c;
}

ApplierCmd ApplierCmd::drop_prepared() {
  ApplierCmd c;
  c.kind = Kind::DropPrepared;
  return c;
}

ApplierCmd ApplierCmd::snapshot(std::string path, common::OneshotSender<SnapshotReply> reply) {
  ApplierCmd c;
  c.kind = Kind::Snapshot;
  c.path = std::move(path);
  c.snapshot_reply = std::move(reply);
  return c;
}

ApplierCmd ApplierCmd::restore(std::string path, common::OneshotSender<RestoreReply> reply) {
  ApplierCmd c;
  c.kind = Kind::Restore;
  c.path = std::move(path);
  c.restore_reply = std::move(reply);
  return c;
}

std::expected<uint64_t, std::string> RaftApplier::snapshot_to_file(const std::string& path) {
  auto image = snapshot();
  if (!image) return std::unexpected(image.error());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (out) out.write(image->data(), static_cast<std::streamsize>(image->size()));
  if (out) out.flush();
  if (!out) return std::unexpected(fmt::format("write snapshot image: {}", std::strerror(errno)));
  return image->size();
}

std::expected<void, std::string> RaftApplier::restore_from_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return std::unexpected(fmt::format("read staged snapshot {}: {}", path, std::strerror(errno)));
  }
  std::ostringstream buf;
  buf << in.rdbuf();
  if (in.bad()) {
    return std::unexpected(fmt::format("read staged snapshot {}: {}", path, std::strerror(errno)));
  }
  return restore(buf.str());
}

namespace {

// A state machine that throws is treated like one that reported a failure.
template <typename F>
auto guarded(F&& f) -> decltype(f()) {
  try {
    return f();
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  } catch (...) {
    return std::unexpected(std::string("unknown exception"));
  }
}

void stopped_line(uint32_t group, uint64_t node, uint64_t index, const std::string& why) {
  common::write_stderr_line(fmt::format(
      "raft group {} node {} apply: FATAL state machine failed at index {}: {} — apply thread "
      "stopped, nothing more is applied on this node until restart",
      group, node, index, why));
}

// Answers the proposers of an applied batch from their entries' items; an item answered here is
// left without context, so the driver does not look for its proposer. A proposer whose entry was
// not applied now (one the state machine's storage already held) is left to the closed channel.
void answer_proposers(ApplierCmd& cmd, AppliedBatch& batch,
                      const std::function<void(uint64_t)>& on_answering) {
  if (cmd.replies.empty()) return;
  std::vector<std::pair<ProposerReply*, AppliedItem*>> due;
  size_t k = 0;
  for (ProposerReply& r : cmd.replies) {
    while (k < batch.items.size() && batch.items[k].index < r.index) ++k;
    if (k == batch.items.size()) break;
    AppliedItem& item = batch.items[k];
    if (item.index == r.index && item.term == r.term) due.emplace_back(&r, &item);
  }
  if (due.empty()) return;
  if (on_answering) on_answering(due.back().second->index);
  for (auto& [r, item] : due) {
    (void)r->reply.send(
        HostResult<Applied>(Applied{item->index, item->term, std::move(item->reply)}));
    item->context.clear();
  }
}

// The state machine failed: nothing in `failed` or still queued will be applied on this node.
void answer_gone(ApplierCmd& failed, const common::Receiver<ApplierCmd>& queue, uint32_t group) {
  auto answer = [group](ApplierCmd& c) {
    for (ProposerReply& r : c.replies) {
      (void)r.reply.send(HostResult<Applied>(std::unexpected(apply_thread_gone(group))));
    }
  };
  answer(failed);
  for (;;) {
    auto more = queue.try_recv();
    if (!more) return;
    answer(*more);
  }
}

}  // namespace

ApplyLoop::ApplyLoop(RaftApplier& applier, uint32_t group, uint64_t node,
                     std::function<void(uint64_t)> on_answering,
                     std::function<void()> before_preparing)
    : applier_(applier),
      group_(group),
      node_(node),
      on_answering_(std::move(on_answering)),
      before_preparing_(std::move(before_preparing)),
      skip_through_(applier.durable_applied_index()),
      handed_through_(skip_through_) {}

ApplyLoop::ApplyLoop(std::unique_ptr<RaftApplier> applier, uint32_t group, uint64_t node,
                     std::function<void(uint64_t)> on_answering,
                     std::function<void()> before_preparing)
    : ApplyLoop(*applier, group, node, std::move(on_answering), std::move(before_preparing)) {
  owned_ = std::move(applier);
}

bool ApplyLoop::run_queued(ApplierCmd& cmd, AppliedBatch& batch) {
  std::lock_guard lock(mu_);
  const bool ok = run_locked(cmd, batch);
  // Counted under the lock: once the driver sees every command it sent finished, the apply
  // thread holds none and cannot be inside the state machine on its behalf.
  finished_.fetch_add(1, std::memory_order_release);
  return ok;
}

ApplyLoop::Here ApplyLoop::try_apply_here(ApplierCmd& cmd, AppliedBatch& batch, uint64_t sent,
                                          bool prepared_only) {
  if (finished() != sent) return Here::NotNow;
  std::unique_lock lock(mu_, std::try_to_lock);
  if (!lock.owns_lock() || failed_) return Here::NotNow;
  for (const core::Entry& e : cmd.entries) {
    if (!prepared_only) break;
    if (e.type != core::EntryType::Normal || e.data.empty() || e.index <= skip_through_) continue;
    if (prepared_at_ != e.index || !applier_.holds_preparation_of(e)) return Here::NotNow;
  }
  return run_locked(cmd, batch) ? Here::Applied : Here::Failed;
}

ApplyLoop::Here ApplyLoop::apply_past_preparations(ApplierCmd& cmd, AppliedBatch& batch,
                                                   uint64_t needed) {
  if (finished() < needed) return Here::NotNow;
  std::unique_lock lock(mu_);
  if (failed_) return Here::NotNow;
  return run_locked(cmd, batch) ? Here::Applied : Here::Failed;
}

bool ApplyLoop::run_locked(ApplierCmd& cmd, AppliedBatch& batch) {
  using Clock = std::chrono::steady_clock;
  if (failed_) return false;
  const auto drop_prepared = [&] {
    prepared_at_ = 0;
    try {
      applier_.drop_prepared();
    } catch (...) {
      // Dropping only gives up work done ahead.
    }
  };
  switch (cmd.kind) {
    case ApplierCmd::Kind::Apply: {
      const auto start = Clock::now();
      batch.up_to = cmd.entries.empty() ? 0 : cmd.entries.back().index;
      if (!resume_told_ && !cmd.entries.empty()) {
        resume_told_ = true;
        applier_.entries_resume_at(cmd.entries.front().index);
      }
      for (core::Entry& e : cmd.entries) {
        if (e.type != core::EntryType::Normal || e.data.empty()) continue;
        if (e.index <= skip_through_) continue;
        auto reply = guarded([&] { return applier_.apply(e); });
        if (!reply) {
          stopped_line(group_, node_, e.index, reply.error());
          failed_ = true;
          return false;
        }
        // The applied entry's context is read from its item from here on, never from the entry.
        batch.items.push_back(
            AppliedItem{std::move(e.context), e.index, e.term, std::move(*reply)});
      }
      if (!batch.items.empty()) {
        auto r = guarded([&] { return applier_.on_applied_batch(); });
        if (!r) {
          stopped_line(group_, node_, batch.up_to, r.error());
          failed_ = true;
          return false;
        }
      }
      const auto ms =
          std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
      if (ms >= 1000) {
        common::write_stderr_line(fmt::format(
            "raft group {} node {} apply: batch of {} entries took {}ms (up_to={}) — slow "
            "state-machine apply (off the driver thread; heartbeats unaffected)",
            group_, node_, cmd.entries.size(), ms, batch.up_to));
      }
      if (batch.up_to != 0) {
        handed_through_ = handed_known_ ? std::max(handed_through_, batch.up_to) : batch.up_to;
        handed_known_ = true;
      }
      // The batch reached the prepared entry's index: the preparation was used, or the index
      // holds an entry apply() never saw (a new leader's empty entry) and it can never be.
      if (prepared_at_ != 0 && batch.up_to >= prepared_at_) drop_prepared();
      answer_proposers(cmd, batch, on_answering_);
      return true;
    }
    case ApplierCmd::Kind::Prepare: {
      // Only the entry right after what the state machine holds can be prepared: any other
      // would be prepared over a state that misses the entries before it.
      for (const core::Entry& e : cmd.entries) {
        if (!handed_known_ || e.index != handed_through_ + 1) continue;
        if (before_preparing_) before_preparing_();
        prepared_at_ = e.index;
        try {
          applier_.prepare(e);
        } catch (...) {
          // A preparation that fails is only work not done ahead: apply() does it in full.
        }
      }
      return true;
    }
    case ApplierCmd::Kind::DropPrepared:
      drop_prepared();
      return true;
    case ApplierCmd::Kind::Snapshot: {
      auto r = guarded([&] { return applier_.snapshot_to_file(cmd.path); });
      (void)cmd.snapshot_reply.send(std::move(r));
      return true;
    }
    case ApplierCmd::Kind::Restore: {
      auto r = guarded([&] { return applier_.restore_from_file(cmd.path); });
      if (r) skip_through_ = 0;
      handed_known_ = false;
      drop_prepared();
      (void)cmd.restore_reply.send(std::move(r));
      return true;
    }
    case ApplierCmd::Kind::Stop:
      return true;
  }
  return true;
}

void run_apply_loop(ApplyLoop& loop, common::Receiver<ApplierCmd> queue,
                    common::Sender<AppliedBatch> confirmations,
                    const std::function<void(bool unanswered)>& on_confirmed) {
  for (;;) {
    auto cmd = queue.recv();
    if (!cmd) return;
    AppliedBatch batch;
    if (!loop.run_queued(*cmd, batch)) {
      answer_gone(*cmd, queue, loop.group());
      return;
    }
    if (cmd->kind == ApplierCmd::Kind::Stop) return;
    if (cmd->kind != ApplierCmd::Kind::Apply) continue;
    // An item answered here has lost its context; one that kept it may still have a proposer
    // waiting on the driver.
    const bool unanswered = std::any_of(batch.items.begin(), batch.items.end(),
                                        [](const AppliedItem& i) { return !i.context.empty(); });
    if (!confirmations.send(std::move(batch))) return;
    if (on_confirmed) on_confirmed(unanswered);
  }
}

void run_applier(RaftApplier& applier, common::Receiver<ApplierCmd> queue,
                 common::Sender<AppliedBatch> confirmations, uint32_t group, uint64_t node,
                 const std::function<void(bool unanswered)>& on_confirmed,
                 const std::function<void(uint64_t)>& on_answering,
                 const std::function<void()>& before_preparing) {
  ApplyLoop loop(applier, group, node, on_answering, before_preparing);
  run_apply_loop(loop, std::move(queue), std::move(confirmations), on_confirmed);
}

}  // namespace kelvarin::raft
