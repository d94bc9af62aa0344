#include "raft/driver.h"

#include <fmt/core.h>

#include <algorithm>
#include <random>
#include <utility>

#include "common/log.h"
#include "raft/core/raft.h"
#include "raft/core/raft_log.h"

namespace kelvarin::raft {

using Clock = std::chrono::steady_clock;

namespace {

constexpr auto kTick = std::chrono::milliseconds(kTickMs);
// An entry normally comes back committed within a few milliseconds of its preparation; one that
// has not after this many ticks is most likely stuck (no quorum) and its preparation only pins
// old versions in the store.
constexpr uint64_t kPreparationTicks = 10;
constexpr auto kHeartbeatEvery = std::chrono::seconds(5);
constexpr auto kSlowPass = std::chrono::milliseconds(500);
// Below this an append is over before the apply thread, woken for a preparation, could have done
// it: the hand-over costs more than it overlaps.
constexpr auto kShortAppend = std::chrono::microseconds(40);
// The largest entry whose full apply the driver takes on (see apply_here).
constexpr size_t kShortApplyBytes = 16 * 1024;

uint64_t whole_ms(Clock::duration d) {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

void put_be64(std::string& out, uint64_t v) {
  for (int i = 7; i >= 0; --i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

uint64_t get_be64(std::string_view s) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | static_cast<uint8_t>(s[static_cast<size_t>(i)]);
  return v;
}

template <typename T>
void answer(common::OneshotSender<T>& to, T value) {
  (void)to.send(std::move(value));
}

// Where this run of the driver starts numbering its requests. A context names a request of one
// run only: the answer to a read an earlier run of the node asked can arrive after a restart (the
// leader confirms a read once a quorum answers), and names an index from before writes the new
// run's reads must see. Drawn at random, well below the top so that no run wraps around.
uint64_t first_sequence() {
  std::random_device rd;
  const uint64_t high = rd();
  const uint64_t r = (high << 32) ^ static_cast<uint64_t>(rd());
  return (r >> 2) | 1;
}

}  // namespace

std::expected<std::string, std::string> NoSnapshotFetcher::fetch(const StagedImage& d,
                                                                 uint64_t serving_node) {
  return std::unexpected(fmt::format(
      "no snapshot transport configured: cannot fetch {} from node {}", d.id, serving_node));
}

std::string make_context(uint64_t node, uint64_t seq) {
  std::string out;
  out.reserve(16);
  put_be64(out, node);
  put_be64(out, seq);
  return out;
}

std::optional<std::pair<uint64_t, uint64_t>> parse_context(std::string_view ctx) {
  if (ctx.size() != 16) return std::nullopt;
  return std::pair{get_be64(ctx.substr(0, 8)), get_be64(ctx.substr(8, 8))};
}

RaftDriver::RaftDriver(DriverParts p)
    : node_(std::move(p.node)),
      node_id_(p.node_id),
      group_(p.group),
      mailbox_(std::move(p.mailbox)),
      apply_tx_(std::move(p.apply_tx)),
      confirm_rx_(std::move(p.confirm_rx)),
      apply_thread_(std::move(p.apply_thread)),
      status_(std::move(p.status)),
      storage_(std::move(p.storage)),
      staging_(std::move(p.staging)),
      fetcher_(std::move(p.fetcher)),
      sink_(std::move(p.sink)),
      policy_(p.snapshot_policy),
      wake_wanted_(std::move(p.wake_wanted)),
      prepare_ahead_(p.prepare_ahead),
      hand_over_(std::move(p.hand_over)),
      apply_loop_(std::move(p.apply_loop)),
      door_(std::move(p.door)),
      seq_(first_sequence()),
      dispatched_(p.start_applied),
      confirmed_(p.start_applied),
      changes_stored_through_(p.changes_stored_through),
      snapshot_floor_(p.snapshot_floor),
      last_heartbeat_(Clock::now()) {
  if (!status_) status_ = std::make_shared<SharedStatus>();
  if (!sink_) sink_ = std::make_shared<NullSink>();
  no_peers_ = dynamic_cast<const NullSink*>(sink_.get()) != nullptr;
  if (!fetcher_) fetcher_ = std::make_shared<NoSnapshotFetcher>();
  auto first = storage_->first_index();
  snapshot_base_ = first && *first > 0 ? *first - 1 : 0;
  bytes_since_snapshot_ = p.applied_log_bytes;
  keep_images_held_at_start();
}

RaftDriver::~RaftDriver() {
  // A driver that never ran still owns its apply thread.
  if (apply_thread_.joinable()) shutdown();
}

void RaftDriver::line(std::string_view text) const {
  common::write_stderr_line(fmt::format("raft group {} node {}{}", group_, node_id_, text));
}

std::string RaftDriver::voters_text() const {
  std::string out = "[";
  bool first = true;
  for (uint64_t v : node_->voter_ids()) {
    if (!first) out += ",";
    first = false;
    out += std::to_string(v);
  }
  return out + "]";
}

std::string RaftDriver::fresh_context() { return make_context(node_id_, seq_++); }

// A leader handing its office over takes nothing new: the core would drop it. Its proposers are
// told what a follower's are, that another node is to be asked, which is so once the transfer
// ends (or, should it fail, this node again, after a retry).
bool RaftDriver::takes_proposals() const {
  return node_->role() == core::StateRole::Leader && !node_->raft().lead_transferee();
}

RaftHostError RaftDriver::not_leader() const {
  if (node_->role() == core::StateRole::Leader) {
    return RaftHostError::not_leader(node_->raft().lead_transferee().value_or(0));
  }
  return RaftHostError::not_leader(node_->leader().value_or(0));
}

uint64_t RaftDriver::last_log() {
  // Asking the core would read the store and stop the process on a failed read; a status is not
  // worth that, so a failed read keeps the value published last.
  const core::RaftLog& log = node_->raft().log();
  if (!log.unstable_entries().empty()) {
    last_log_ = log.unstable_entries().back().index;
  } else if (log.unstable_snapshot()) {
    last_log_ = log.unstable_snapshot()->metadata.index;
  } else if (auto l = storage_->last_index()) {
    last_log_ = *l;
  }
  return last_log_;
}

Status RaftDriver::build_status() {
  Status s;
  s.node_id = node_->id();
  s.leader_id = node_->leader().value_or(0);
  s.term = node_->term();
  s.role = node_->role();
  s.applied = node_->applied();
  s.committed = node_->committed();
  s.last_log = last_log();
  s.ready_passes = ready_passes_;
  s.persisted_entries = persisted_entries_;
  return s;
}

void RaftDriver::publish() { status_->publish(build_status()); }

void RaftDriver::run() {
  std::unique_lock<std::mutex> held;
  if (door_) held = std::unique_lock(door_->mu_);
  line(" driver.run ENTER");
  publish();
  next_tick_ = Clock::now() + kTick;
  if (door_) door_->driver_ = this;
  for (;;) {
    // A confirmation already waiting is taken at once instead of at the next tick.
    const auto until = announce_wake_wanted() ? Clock::now() : next_tick_;
    if (door_) held.unlock();
    auto first = mailbox_.recv_until(until);
    if (door_) held.lock();
    if (ended_) break;
    std::optional<DriverMsg> msg;
    if (first) {
      msg.emplace(std::move(*first));
    } else if (first.error() == common::RecvTimeoutError::Disconnected) {
      break;
    }
    if (!pass(std::move(msg), true)) break;
  }
  if (door_) door_->driver_ = nullptr;
  shutdown();
}

bool RaftDriver::pass(std::optional<DriverMsg> first, bool whole_mailbox) {
  bool stop = false;
  if (first) {
    // Confirmations first: a message is answered from the applied state as it is now (a
    // membership change after a write, a status), not as of the last wake-up.
    drain_confirmations();
    if (!advance_confirmed()) return false;
    stop |= handle_msg(std::move(*first));
    while (whole_mailbox) {
      auto more = mailbox_.try_recv();
      if (!more) break;
      stop |= handle_msg(std::move(*more));
    }
  }
  if (stop || change_failed_) return false;
  drain_confirmations();
  if (!advance_confirmed()) return false;
  resolve_pending_reads();
  try_dispatch();
  auto now = Clock::now();
  expire_pending_reads(now);
  if (now >= next_tick_) {
    node_->tick();
    age_preparation();
    next_tick_ = now + kTick;
  }
  if (now - last_heartbeat_ >= kHeartbeatEvery) {
    line(fmt::format(
        " HEARTBEAT: role={} leader_id={} term={} voters={} applied={} committed={} "
        "ready_passes={} persisted_entries={}",
        core::role_name(node_->role()), node_->leader().value_or(0), node_->term(), voters_text(),
        node_->applied(), node_->committed(), ready_passes_, persisted_entries_));
    last_heartbeat_ = now;
  }
  // Staging an image can take long; a proposer's pass leaves it to the driver thread's next one
  // rather than make the write wait for it.
  if (!proposer_pass_) maybe_snapshot();
  if (change_failed_) return false;
  if (node_->has_ready()) {
    // A failed pass ends the loop and the group stops on this node: say why, or it goes
    // silent while its proposers are answered only by the driver going away.
    if (auto r = ready_pass(); !r) {
      line(fmt::format(": FATAL raft ready loop failed: {}", r.error().display()));
      return false;
    }
  }
  publish();
  return true;
}

RaftDriver::Here RaftDriver::propose_here(std::string& data, ReplyTo<Applied>& reply) {
  // A message already posted goes first, as it would on the driver thread.
  if (ended_ || mailbox_.size() != 0) return Here::NotHere;
  proposer_pass_ = true;
  const bool go_on = pass(DriverMsg::Propose{std::move(data), std::move(reply)}, false);
  proposer_pass_ = false;
  if (!go_on) {
    ended_ = true;
    door_->driver_ = nullptr;
    return Here::DoneWakeDriver;
  }
  // The driver thread sleeps on what it saw before this pass: it is woken when a confirmation
  // this pass left behind wants it now, and otherwise told (through the flag) what to wait for.
  return announce_wake_wanted() ? Here::DoneWakeDriver : Here::Done;
}

bool DriverDoor::try_propose(std::string& data, ReplyTo<Applied>& reply) {
  RaftDriver::Here here = RaftDriver::Here::NotHere;
  {
    std::unique_lock lock(mu_, std::try_to_lock);
    if (!lock.owns_lock() || closed_ || driver_ == nullptr) return false;
    here = driver_->propose_here(data, reply);
  }
  if (here == RaftDriver::Here::DoneWakeDriver && wake_driver_) wake_driver_();
  return here != RaftDriver::Here::NotHere;
}

void DriverDoor::close() {
  std::lock_guard lock(mu_);
  closed_ = true;
}

void RaftDriver::shutdown() {
  if (status_) status_->set_not_leader();
  (void)apply_tx_.send(ApplierCmd::stop());
  if (apply_thread_.joinable()) apply_thread_.join();
  // An entry handed out to be persisted and sent may have reached the followers and be committed
  // without this node: its proposer must not take the write as refused. One proposed since the
  // last ready state is gone with the driver, as sure a refusal as a proposal never handled.
  // Batches still queued were applied (and answered) above.
  while (auto b = confirm_rx_.try_recv()) integrate_confirmation(std::move(*b));
  const auto stop_answer = [&](uint64_t index) {
    return index <= handed_out_ ? RaftHostError::stopped_in_flight() : RaftHostError::stopped();
  };
  for (auto& [seq, w] : pending_proposals_) {
    answer(w.reply, HostResult<Applied>(std::unexpected(stop_answer(w.index))));
  }
  pending_proposals_.clear();
  for (auto& [seq, w] : conf_waiters_) {
    answer(w.reply, HostResult<core::ConfState>(std::unexpected(stop_answer(w.index))));
  }
  conf_waiters_.clear();
  apply_tx_ = {};
  confirm_rx_ = {};
  mailbox_ = {};
}

bool RaftDriver::handle_msg(DriverMsg msg) {
  return std::visit(
      [&](auto& m) -> bool {
        using M = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<M, DriverMsg::Step>) {
          if (m.msg) (void)node_->step(*m.msg);
        } else if constexpr (std::is_same_v<M, DriverMsg::ReportUnreachable>) {
          node_->report_unreachable(m.peer);
        } else if constexpr (std::is_same_v<M, DriverMsg::Propose>) {
          if (!takes_proposals()) {
            answer(m.reply, HostResult<Applied>(std::unexpected(not_leader())));
          } else if (apply_gone_) {
            answer(m.reply, HostResult<Applied>(std::unexpected(apply_thread_gone(group_))));
          } else {
            const uint64_t seq = seq_;
            auto r = node_->propose(fresh_context(), std::move(m.data));
            if (r) {
              pending_proposals_.emplace(seq, Waiter<Applied>{std::move(m.reply), node_->term(),
                                                              node_->raft().log().last_index()});
            } else {
              answer(m.reply, HostResult<Applied>(std::unexpected(core_err(r.error()))));
            }
          }
        } else if constexpr (std::is_same_v<M, DriverMsg::Campaign>) {
          node_->campaign();
          answer(m.reply, HostResult<void>());
        } else if constexpr (std::is_same_v<M, DriverMsg::Status>) {
          answer(m.reply, build_status());
        } else if constexpr (std::is_same_v<M, DriverMsg::ReadIndex>) {
          const uint64_t seq = seq_;
          node_->read_index(fresh_context());
          pending_reads_.emplace(seq, PendingRead{std::nullopt, m.deadline, std::move(m.reply)});
        } else if constexpr (std::is_same_v<M, DriverMsg::TransferLeader>) {
          node_->transfer_leader(m.target);
          answer(m.reply, HostResult<void>());
        } else if constexpr (std::is_same_v<M, DriverMsg::ConfChange>) {
          if (!takes_proposals()) {
            answer(m.reply, HostResult<core::ConfState>(std::unexpected(not_leader())));
          } else if (apply_gone_) {
            // Its waiter would be answered when the change is applied, which never comes now.
            answer(m.reply,
                   HostResult<core::ConfState>(std::unexpected(apply_thread_gone(group_))));
          } else if (node_->pending_conf_index() > node_->applied()) {
            answer(m.reply, HostResult<core::ConfState>(
                                std::unexpected(RaftHostError::conf_change_in_flight())));
          } else {
            const uint64_t seq = seq_;
            core::ConfChangeV2 cc = m.change.to_v2();
            cc.context = fresh_context();
            auto r = node_->propose_conf_change(cc);
            if (r) {
              conf_waiters_.emplace(seq, Waiter<core::ConfState>{std::move(m.reply), node_->term(),
                                                                 node_->raft().log().last_index()});
            } else {
              answer(m.reply, HostResult<core::ConfState>(std::unexpected(core_err(r.error()))));
            }
          }
        } else if constexpr (std::is_same_v<M, DriverMsg::TakeSnapshot>) {
          answer(m.reply, take_snapshot());
        } else if constexpr (std::is_same_v<M, DriverMsg::Configuration>) {
          answer(m.reply, node_->conf_state());
        } else if constexpr (std::is_same_v<M, DriverMsg::Stop>) {
          return true;
        }
        return false;
      },
      msg.v);
}

void RaftDriver::send_all(std::vector<core::Message>& msgs) {
  for (core::Message& m : msgs) sink_->send(std::move(m));
  msgs.clear();
}

std::expected<void, RaftHostError> RaftDriver::ready_pass() {
  const auto start = Clock::now();
  Clock::duration send_t{}, append_t{}, hardstate_t{};
  snapshot_time_ = {};
  core::Ready rd = node_->ready();
  if (!rd.entries.empty()) handed_out_ = std::max(handed_out_, rd.entries.back().index);
  // A change of role or leader: the entry prepared may be replaced or never committed (and a new
  // leader's empty entry at its index never reaches the state machine). Dropped before this
  // pass offers an entry of its own.
  if (rd.soft_state) drop_preparation();

  for (const core::ReadState& rs : rd.read_states) {
    if (pending_reads_.empty()) break;
    // A refused request stays pending: it is answered by its deadline.
    if (rs.refused) continue;
    auto ctx = parse_context(rs.request_ctx);
    if (!ctx || ctx->first != node_id_) continue;
    auto it = pending_reads_.find(ctx->second);
    if (it != pending_reads_.end()) it->second.index = rs.index;
  }
  resolve_pending_reads();

  ++ready_passes_;
  persisted_entries_ += rd.entries.size();

  auto t = Clock::now();
  send_all(rd.messages);
  send_t += Clock::now() - t;

  if (rd.snapshot) {
    auto r = install_snapshot(*rd.snapshot);
    if (!r) return r;
  }

  enqueue_committed(std::move(rd.committed_entries));
  rd.committed_entries.clear();

  if (!rd.entries.empty()) {
    // The state machine does the work of applying the entry while the append is made durable;
    // it commits that work only once the entry comes back committed.
    offer_for_preparation(rd.entries.front());
    if (hand_over_) hand_over_->appending();
    t = Clock::now();
    // A commit index advanced since the last write rides along with these entries: it costs
    // nothing more than the append's own sync.
    std::optional<core::HardState> hs = rd.hard_state;
    if (!hs && commit_unsaved_) hs = node_->hard_state();
    auto r = hs ? storage_->append_and_hardstate(rd.entries, *hs) : storage_->append(rd.entries);
    const auto took = Clock::now() - t;
    append_t += took;
    append_avg_ = (append_avg_ * 7 + took) / 8;
    if (!r) return std::unexpected(store_err(r.error()));
    if (hs) commit_unsaved_ = false;
  } else if (rd.hard_state) {
    t = Clock::now();
    auto r = storage_->set_hardstate(*rd.hard_state);
    hardstate_t += Clock::now() - t;
    if (!r) return std::unexpected(store_err(r.error()));
    commit_unsaved_ = false;
  }

  if (rd.soft_state) {
    const bool leader = rd.soft_state->role == core::StateRole::Leader;
    line(fmt::format(": role={} leader_id={} term={} voters={}",
                     core::role_name(rd.soft_state->role), rd.soft_state->leader.value_or(0),
                     node_->term(), voters_text()));
    if (!leader && was_leader_) {
      stopped_leading_at_ = Clock::now();
      snapshot_when_stopped_leading_ = snapshot_base_;
      // Published before anyone hears that the leadership is lost: a proposer told so that then
      // asks this node whether it leads (to find where to send its write again) must hear no.
      publish();
      for (auto& [seq, w] : pending_proposals_) {
        answer(w.reply, HostResult<Applied>(std::unexpected(RaftHostError::proposal_dropped())));
      }
      pending_proposals_.clear();
      for (auto& [seq, w] : conf_waiters_) {
        answer(w.reply,
               HostResult<core::ConfState>(std::unexpected(RaftHostError::proposal_dropped())));
      }
      conf_waiters_.clear();
    }
    was_leader_ = leader;
  }

  t = Clock::now();
  send_all(rd.persisted_messages);
  send_t += Clock::now() - t;

  core::LightReady lr = node_->advance(rd);
  // The commit index learned from this node's own append (a group whose quorum is this node) is
  // not written here: a synced write of its own would double the cost of every entry. The stored
  // commit index is only where a restart begins to hand entries to the state machine again
  // (which skips what its own storage already holds); a lower one is always safe, because the
  // entries are durable and a leader commits them again. It is written with the next append or
  // hard state, so it trails by at most the last batch.
  if (lr.commit_index) commit_unsaved_ = true;
  t = Clock::now();
  send_all(lr.messages);
  send_t += Clock::now() - t;
  enqueue_committed(std::move(lr.committed_entries));

  const auto total = Clock::now() - start;
  if (total >= kSlowPass) {
    line(fmt::format(
        " SLOW on_ready pass: total={}ms send={}ms snapshot={}ms append={}ms hardstate={}ms "
        "(apply is async and not in this pass; backlog={} batches, dispatched={} confirmed={})",
        whole_ms(total), whole_ms(send_t), whole_ms(snapshot_time_), whole_ms(append_t),
        whole_ms(hardstate_t), backlog_.size(), dispatched_, confirmed_));
  }
  return {};
}

void RaftDriver::enqueue_committed(std::vector<core::Entry> entries) {
  if (entries.empty()) return;
  bool changes = false;
  for (const core::Entry& e : entries) {
    if (e.type != core::EntryType::Normal) {
      conf_queue_.push_back(e);
      changes = true;
    }
    bytes_since_snapshot_ += e.data.size();
  }
  if (!changes) {
    backlog_.push_back(std::move(entries));
  } else {
    // A membership change ends its batch, so that what follows it can wait for it (try_dispatch).
    std::vector<core::Entry> run;
    for (core::Entry& e : entries) {
      const bool change = e.type != core::EntryType::Normal;
      run.push_back(std::move(e));
      if (change) backlog_.push_back(std::exchange(run, {}));
    }
    if (!run.empty()) backlog_.push_back(std::move(run));
  }
  try_dispatch();
}

void RaftDriver::attach_proposers(ApplierCmd& cmd) {
  if (pending_proposals_.empty()) return;
  for (const core::Entry& e : cmd.entries) {
    if (e.type != core::EntryType::Normal || e.data.empty()) continue;
    auto ctx = parse_context(e.context);
    if (!ctx || ctx->first != node_id_) continue;
    auto it = pending_proposals_.find(ctx->second);
    if (it == pending_proposals_.end() || it->second.term != e.term) continue;
    cmd.replies.push_back(ProposerReply{e.index, e.term, std::move(it->second.reply)});
    pending_proposals_.erase(it);
  }
}

void RaftDriver::detach_proposers(ApplierCmd& cmd) {
  if (cmd.replies.empty()) return;
  // A committed batch holds consecutive entries.
  const uint64_t first = cmd.entries.front().index;
  for (ProposerReply& r : cmd.replies) {
    auto ctx = parse_context(cmd.entries[r.index - first].context);
    pending_proposals_.emplace(ctx->second, Waiter<Applied>{std::move(r.reply), r.term, r.index});
  }
  cmd.replies.clear();
}

namespace {

bool only_ahead_work(ApplierCmd::Kind k) {
  return k == ApplierCmd::Kind::Prepare || k == ApplierCmd::Kind::DropPrepared;
}

}  // namespace

std::expected<void, common::TrySendError<ApplierCmd>> RaftDriver::try_send_apply(ApplierCmd cmd) {
  const bool ahead = only_ahead_work(cmd.kind);
  auto r = apply_tx_.try_send(std::move(cmd));
  if (r) {
    ++sent_to_apply_;
    if (!ahead) sent_before_preparations_ = sent_to_apply_;
  }
  return r;
}

bool RaftDriver::send_apply(ApplierCmd cmd) {
  const bool ahead = only_ahead_work(cmd.kind);
  if (!apply_tx_.send(std::move(cmd))) return false;
  ++sent_to_apply_;
  if (!ahead) sent_before_preparations_ = sent_to_apply_;
  return true;
}

bool RaftDriver::appends_are_short() const { return no_peers_ && append_avg_ < kShortAppend; }

bool RaftDriver::applies_small_here() const { return proposer_pass_ || appends_are_short(); }

bool RaftDriver::apply_here(std::vector<core::Entry>& entries) {
  if (!apply_loop_ || apply_gone_ || entries.size() != 1) return false;
  const core::Entry& e = entries.front();
  if (e.type != core::EntryType::Normal || e.data.empty()) return false;
  // The entry offered for preparation costs the driver no more than a commit. Any other costs
  // the state machine's full work, which the driver takes on only for a small entry of a group
  // with no peers waiting on it, when appends are too short for a preparation to overlap them or
  // the pass runs on the entry's proposer.
  const bool full = applies_small_here() && e.data.size() <= kShortApplyBytes;
  if (!full && (offered_ == 0 || e.index != offered_)) return false;
  ApplierCmd cmd = ApplierCmd::apply(std::move(entries));
  attach_proposers(cmd);
  AppliedBatch batch;
  // A proposer applying in full needs only the apply thread's real work done: a preparation it
  // still holds is either finished first (waited for, it is shorter than the apply that would
  // otherwise be waited for) or, not yet begun, skipped later as being behind the state machine.
  const ApplyLoop::Here here =
      full && proposer_pass_
          ? apply_loop_->apply_past_preparations(cmd, batch, sent_before_preparations_)
          : apply_loop_->try_apply_here(cmd, batch, sent_to_apply_, !full);
  switch (here) {
    case ApplyLoop::Here::NotNow:
      detach_proposers(cmd);
      entries = std::move(cmd.entries);
      return false;
    case ApplyLoop::Here::Applied:
      dispatched_ = std::max(dispatched_, batch.up_to);
      integrate_confirmation(std::move(batch));
      return true;
    case ApplyLoop::Here::Failed:
      dispatched_ = std::max(dispatched_, cmd.entries.back().index);
      for (ProposerReply& pr : cmd.replies) {
        answer(pr.reply, HostResult<Applied>(std::unexpected(apply_thread_gone(group_))));
      }
      on_apply_thread_gone();
      return true;
  }
  return false;
}

void RaftDriver::try_dispatch() {
  while (!backlog_.empty()) {
    // Nothing after a membership change reaches the state machine before the change is applied
    // to the core and its membership stored: a state machine whose durable applied index passed
    // the change while the stored membership still lacked it would restart beyond the change
    // and never apply it.
    if (!conf_queue_.empty() && conf_queue_.front().index <= dispatched_) return;
    if (apply_here(backlog_.front())) {
      backlog_.pop_front();
      continue;
    }
    const uint64_t last = backlog_.front().back().index;
    ApplierCmd cmd = ApplierCmd::apply(std::move(backlog_.front()));
    attach_proposers(cmd);
    auto r = try_send_apply(std::move(cmd));
    if (r) {
      backlog_.pop_front();
      dispatched_ = std::max(dispatched_, last);
      continue;
    }
    ApplierCmd& back = r.error().value;
    if (r.error().kind == common::TrySendError<ApplierCmd>::Kind::Full) {
      detach_proposers(back);
      backlog_.front() = std::move(back.entries);
      return;
    }
    backlog_.pop_front();
    for (ProposerReply& pr : back.replies) {
      answer(pr.reply, HostResult<Applied>(std::unexpected(apply_thread_gone(group_))));
    }
    on_apply_thread_gone();
    return;
  }
}

void RaftDriver::offer_for_preparation(const core::Entry& e) {
  // An append too short for a preparation to overlap: the driver applies the entry itself.
  if (!prepare_ahead_ || apply_gone_ || !backlog_.empty() || appends_are_short()) return;
  // A proposer that runs the pass hands its entry over too, so that the apply thread prepares it
  // while the proposer waits for the sync; should the apply thread not have begun by then, the
  // proposer applies the entry in full itself instead of waiting for it (apply_here).
  if (e.type != core::EntryType::Normal || e.data.empty() || e.index != dispatched_ + 1) return;
  if (hand_over_) hand_over_->handing_over();
  // A full queue means the state machine is busy with older entries: nothing to gain.
  if (try_send_apply(ApplierCmd::prepare(e))) {
    offered_ = e.index;
    offered_ticks_ = 0;
  }
}

void RaftDriver::drop_preparation() {
  // Once the entry's batch is handed over the apply thread itself ends the preparation.
  if (offered_ == 0 || offered_ <= dispatched_ || apply_gone_) {
    offered_ = 0;
    return;
  }
  // A full queue is tried again at the next tick.
  if (try_send_apply(ApplierCmd::drop_prepared())) offered_ = 0;
}

void RaftDriver::age_preparation() {
  if (offered_ == 0) return;
  if (offered_ <= dispatched_) {
    offered_ = 0;
    return;
  }
  if (++offered_ticks_ >= kPreparationTicks) drop_preparation();
}

void RaftDriver::on_apply_thread_gone() {
  if (!apply_gone_) line(": apply thread disconnected — group inoperable");
  apply_gone_ = true;
  // Nothing these proposers wait for can happen on this node any more.
  const auto gone = apply_thread_gone(group_);
  for (auto& [seq, w] : pending_proposals_)
    answer(w.reply, HostResult<Applied>(std::unexpected(gone)));
  pending_proposals_.clear();
  for (auto& [seq, w] : conf_waiters_) {
    answer(w.reply, HostResult<core::ConfState>(std::unexpected(gone)));
  }
  conf_waiters_.clear();
}

void RaftDriver::integrate_confirmation(AppliedBatch b) {
  confirmed_ = std::max(confirmed_, b.up_to);
  for (AppliedItem& item : b.items) {
    auto ctx = parse_context(item.context);
    if (!ctx || ctx->first != node_id_) continue;
    auto it = pending_proposals_.find(ctx->second);
    if (it == pending_proposals_.end() || it->second.term != item.term) continue;
    answer(it->second.reply,
           HostResult<Applied>(Applied{item.index, item.term, std::move(item.reply)}));
    pending_proposals_.erase(it);
  }
}

bool RaftDriver::wants_confirmations() const {
  return !pending_reads_.empty() || !conf_queue_.empty() || !conf_waiters_.empty() ||
         !backlog_.empty();
}

bool RaftDriver::announce_wake_wanted() {
  if (!wake_wanted_) return false;
  const bool want = wants_confirmations();
  wake_wanted_->store(want);
  if (!want) return false;
  // Pairs with the apply thread's fence between sending a confirmation and reading the flag:
  // either it sees the flag set and wakes the driver, or the driver sees its confirmation here.
  std::atomic_thread_fence(std::memory_order_seq_cst);
  return confirm_rx_.size() != 0;
}

void RaftDriver::drain_confirmations() {
  for (;;) {
    auto b = confirm_rx_.try_recv();
    if (b) {
      integrate_confirmation(std::move(*b));
      continue;
    }
    // The apply thread holds the only sending end: it has ended on its own.
    if (b.error() == common::TryRecvError::Disconnected && !apply_gone_) on_apply_thread_gone();
    return;
  }
}

bool RaftDriver::advance_confirmed() {
  while (!conf_queue_.empty() && conf_queue_.front().index <= confirmed_) {
    core::Entry e = std::move(conf_queue_.front());
    conf_queue_.pop_front();
    // Handed out again after a restart that began below it: the stored membership holds the
    // change already, and applying it on top again would pass through a membership the group
    // never had (and store it, for a crash to keep).
    if (e.index <= changes_stored_through_) continue;
    auto cc = decode_conf_change(e);
    std::expected<core::ConfState, RaftHostError> cs =
        cc ? [&]() -> std::expected<core::ConfState, RaftHostError> {
      auto r = node_->apply_conf_change(*cc);
      if (!r) return std::unexpected(core_err(r.error()));
      return std::move(*r);
    }()
        : std::unexpected(cc.error());
    // Going on past a change that was not applied or not stored would leave this node's
    // membership apart from the one it keeps for a restart, and the change's proposer waiting:
    // the group stops here, as it does when a log write fails.
    if (!cs) {
      line(fmt::format(": FATAL conf-change apply at index {}: {}", e.index, cs.error()));
      return false;
    }
    if (auto w = storage_->set_conf_state_at(*cs, e.index); !w) {
      line(fmt::format(": FATAL conf-state persist: {}", store_err(w.error())));
      return false;
    }
    auto ctx = parse_context(cc->context);
    if (ctx && ctx->first == node_id_) {
      auto it = conf_waiters_.find(ctx->second);
      if (it != conf_waiters_.end() && it->second.term == e.term) {
        answer(it->second.reply, HostResult<core::ConfState>(*cs));
        conf_waiters_.erase(it);
      }
    }
  }
  const uint64_t target = std::min({node_->committed(), node_->persisted(), confirmed_});
  if (target > node_->applied()) node_->advance_apply_to(target);
  return true;
}

void RaftDriver::resolve_pending_reads() {
  const uint64_t applied = node_->applied();
  bool noted = false;
  for (auto it = pending_reads_.begin(); it != pending_reads_.end();) {
    if (it->second.index && *it->second.index <= applied) {
      // The status is published at the end of the pass: a reader answered now that asks how far
      // this node has applied must not hear less than its read index.
      if (!noted && status_) status_->note_applied(applied);
      noted = true;
      answer(it->second.reply, HostResult<uint64_t>(*it->second.index));
      it = pending_reads_.erase(it);
    } else {
      ++it;
    }
  }
}

void RaftDriver::expire_pending_reads(Clock::time_point now) {
  for (auto it = pending_reads_.begin(); it != pending_reads_.end();) {
    if (it->second.deadline <= now) {
      answer(it->second.reply,
             HostResult<uint64_t>(std::unexpected(RaftHostError::read_index_timeout())));
      it = pending_reads_.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace kelvarin::raft
