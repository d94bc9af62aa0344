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
      "apply thread of group {} is gone: nothing is applied on this node until it restarts",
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

void run_applier(RaftApplier& applier, common::Receiver<ApplierCmd> queue,
                 common::Sender<AppliedBatch> confirmations, uint32_t group, uint64_t node,
                 const std::function<void(bool unanswered)>& on_confirmed,
                 const std::function<void(uint64_t)>& on_answering,
                 const std::function<void()>& before_preparing) {
  using Clock = std::chrono::steady_clock;
  // Entries the state machine's own storage already holds are not applied twice; a restored
  // image replaces that state, after which everything handed over is new to it.
  uint64_t skip_through = applier.durable_applied_index();
  // Every entry up to this index has been handed to the state machine (or its storage held it
  // already); unknown after a restore until the next batch.
  uint64_t handed_through = skip_through;
  bool handed_known = true;
  // The index of the entry last handed to prepare(), while it may still stand; 0 when none.
  uint64_t prepared_at = 0;
  const auto drop_prepared = [&] {
    prepared_at = 0;
    try {
      applier.drop_prepared();
    } catch (...) {
      // Dropping only gives up work done ahead.
    }
  };
  for (;;) {
    auto cmd = queue.recv();
    if (!cmd) return;
    switch (cmd->kind) {
      case ApplierCmd::Kind::Apply: {
        const auto start = Clock::now();
        AppliedBatch batch;
        batch.up_to = cmd->entries.empty() ? 0 : cmd->entries.back().index;
        for (const core::Entry& e : cmd->entries) {
          if (e.type != core::EntryType::Normal || e.data.empty()) continue;
          if (e.index <= skip_through) continue;
          auto reply = guarded([&] { return applier.apply(e); });
          if (!reply) {
            stopped_line(group, node, e.index, reply.error());
            answer_gone(*cmd, queue, group);
            return;
          }
          batch.items.push_back(AppliedItem{e.context, e.index, e.term, std::move(*reply)});
        }
        if (!batch.items.empty()) {
          auto r = guarded([&] { return applier.on_applied_batch(); });
          if (!r) {
            stopped_line(group, node, batch.up_to, r.error());
            answer_gone(*cmd, queue, group);
            return;
          }
        }
        const auto ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
        if (ms >= 1000) {
          common::write_stderr_line(fmt::format(
              "raft group {} node {} apply: batch of {} entries took {}ms (up_to={}) — slow "
              "state-machine apply (off the driver thread; heartbeats unaffected)",
              group, node, cmd->entries.size(), ms, batch.up_to));
        }
        if (batch.up_to != 0) {
          handed_through = handed_known ? std::max(handed_through, batch.up_to) : batch.up_to;
          handed_known = true;
        }
        // The batch reached the prepared entry's index: the preparation was used, or the index
        // holds an entry apply() never saw (a new leader's empty entry) and it can never be.
        if (prepared_at != 0 && batch.up_to >= prepared_at) drop_prepared();
        answer_proposers(*cmd, batch, on_answering);
        // An item answered here has lost its context; one that kept it may still have a proposer
        // waiting on the driver.
        const bool unanswered =
            std::any_of(batch.items.begin(), batch.items.end(),
                        [](const AppliedItem& i) { return !i.context.empty(); });
        if (!confirmations.send(std::move(batch))) return;
        if (on_confirmed) on_confirmed(unanswered);
        break;
      }
      case ApplierCmd::Kind::Prepare: {
        // Only the entry right after what the state machine holds can be prepared: any other
        // would be prepared over a state that misses the entries before it.
        for (const core::Entry& e : cmd->entries) {
          if (!handed_known || e.index != handed_through + 1) continue;
          if (before_preparing) before_preparing();
          prepared_at = e.index;
          try {
            applier.prepare(e);
          } catch (...) {
            // A preparation that fails is only work not done ahead: apply() does it in full.
          }
        }
        break;
      }
      case ApplierCmd::Kind::DropPrepared:
        drop_prepared();
        break;
      case ApplierCmd::Kind::Snapshot: {
        auto r = guarded([&] { return applier.snapshot_to_file(cmd->path); });
        (void)cmd->snapshot_reply.send(std::move(r));
        break;
      }
      case ApplierCmd::Kind::Restore: {
        auto r = guarded([&] { return applier.restore_from_file(cmd->path); });
        if (r) skip_through = 0;
        handed_known = false;
        drop_prepared();
        (void)cmd->restore_reply.send(std::move(r));
        break;
      }
      case ApplierCmd::Kind::Stop:
        return;
    }
  }
}

}  // namespace kelvarin::raft
