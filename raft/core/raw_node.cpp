/*
 * Puts a batch interface in front of a Raft instance, which does the protocol work. Inputs are
 * passed straight on; ready() gathers the resulting output, and advance() reports the batch as
 * persisted and gathers what that released. The prev_ copies of the soft and hard state record
 * what the host has already been told, so that only changes are handed out.
 */
#include "raft/core/raw_node.h"

#include "raft/core/raft.h"

namespace kelvarin::raft::core {

std::expected<std::unique_ptr<RawNode>, RaftError> RawNode::create(
    const Config& cfg, std::shared_ptr<Storage> storage) {
  auto r = Raft::create(cfg, std::move(storage));
  if (!r) return std::unexpected(r.error());
  // The constructor is private, so std::make_unique could not call it.
  return std::unique_ptr<RawNode>(new RawNode(std::move(*r)));
}

// Starting from the loaded state keeps a restarted node from reporting its stored term, vote and
// commit as a change.
RawNode::RawNode(std::unique_ptr<Raft> raft) : raft_(std::move(raft)) {
  prev_soft_ = raft_->soft_state();
  prev_hard_ = raft_->hard_state();
}

// Defined here because the header only declares Raft, and unique_ptr needs the complete type to
// destroy it.
RawNode::~RawNode() = default;

void RawNode::tick() { raft_->tick(); }
void RawNode::campaign() { raft_->campaign(); }
std::expected<void, RaftError> RawNode::step(const Message& m) { return raft_->step(m); }

std::expected<void, RaftError> RawNode::propose(std::string context, std::string data) {
  std::vector<Entry> ents(1);
  ents[0].data = std::move(data);
  ents[0].context = std::move(context);
  return raft_->propose(std::move(ents));
}

std::expected<void, RaftError> RawNode::propose_conf_change(const ConfChangeV2& cc) {
  return raft_->propose_conf_change(cc);
}

std::expected<ConfState, RaftError> RawNode::apply_conf_change(const ConfChangeV2& cc) {
  return raft_->apply_conf_change(cc);
}

void RawNode::read_index(std::string ctx) { raft_->read_index(std::move(ctx)); }
void RawNode::transfer_leader(uint64_t target) { raft_->transfer_leader(target); }
void RawNode::report_unreachable(uint64_t id) { raft_->report_unreachable(id); }

// Must cover whatever ready() can hand out, or a host that polls this would leave that output
// waiting.
bool RawNode::has_ready() const {
  const Raft& r = *raft_;
  return r.soft_state() != prev_soft_ || r.hard_state() != prev_hard_ ||
         r.log().unstable_snapshot().has_value() || !r.log().unstable_entries().empty() ||
         r.has_pending_output() || r.log().has_next_committed_entries();
}

// States, read states and messages are consumed by this call, while the snapshot and the entries
// to persist stay in the log until advance() reports them written.
Ready RawNode::ready() {
  Ready rd;
  SoftState ss = raft_->soft_state();
  if (ss != prev_soft_) {
    rd.soft_state = ss;
    prev_soft_ = ss;
  }
  HardState hs = raft_->hard_state();
  if (hs != prev_hard_) {
    rd.hard_state = hs;
    prev_hard_ = hs;
  }
  rd.read_states = std::move(raft_->read_states());
  // A moved-from vector has unspecified contents, so it is cleared before reuse.
  raft_->read_states().clear();
  rd.messages = std::move(raft_->msgs());
  raft_->msgs().clear();
  rd.persisted_messages = std::move(raft_->msgs_after_persist());
  raft_->msgs_after_persist().clear();
  rd.snapshot = raft_->log().unstable_snapshot();
  rd.entries = raft_->log().unstable_entries();
  rd.committed_entries = raft_->log().next_committed_entries();
  if (!rd.committed_entries.empty()) {
    raft_->log().applying_to(rd.committed_entries.back().index);
  }
  return rd;
}

// The reports come first because they can move the commit index and release entries: a sole voter
// commits an entry through its own write.
LightReady RawNode::advance(const Ready& rd) {
  if (rd.hard_state) raft_->on_persisted_hard_state(*rd.hard_state);
  if (rd.snapshot) raft_->on_persisted_snapshot(rd.snapshot->metadata.index);
  if (!rd.entries.empty()) raft_->on_persisted(rd.entries.back().index, rd.entries.back().term);
  LightReady lr;
  uint64_t committed = raft_->log().committed();
  if (committed != prev_hard_.commit) {
    lr.commit_index = committed;
    // Recorded so that the next Ready does not repeat this commit as a hard state change; the host
    // has to store commit_index itself.
    prev_hard_.commit = committed;
  }
  auto& early = raft_->msgs();
  auto& late = raft_->msgs_after_persist();
  lr.messages = std::move(early);
  early.clear();
  lr.messages.insert(lr.messages.end(), std::make_move_iterator(late.begin()),
                     std::make_move_iterator(late.end()));
  late.clear();
  lr.committed_entries = raft_->log().next_committed_entries();
  if (!lr.committed_entries.empty()) {
    raft_->log().applying_to(lr.committed_entries.back().index);
  }
  return lr;
}

// Moves the applied index, unlike applying_to(), which only marks entries as handed out.
void RawNode::advance_apply_to(uint64_t applied) { raft_->applied_to(applied); }

uint64_t RawNode::id() const { return raft_->id(); }
StateRole RawNode::role() const { return raft_->role(); }
std::optional<uint64_t> RawNode::leader() const { return raft_->leader(); }
uint64_t RawNode::term() const { return raft_->term(); }
std::optional<uint64_t> RawNode::vote() const { return raft_->vote(); }
HardState RawNode::hard_state() const { return raft_->hard_state(); }
uint64_t RawNode::applied() const { return raft_->log().applied(); }
uint64_t RawNode::committed() const { return raft_->log().committed(); }
uint64_t RawNode::persisted() const { return raft_->log().persisted(); }
uint64_t RawNode::last_index() const { return raft_->log().last_index(); }
uint64_t RawNode::pending_conf_index() const { return raft_->pending_conf_index(); }
ConfState RawNode::conf_state() const { return raft_->conf_state(); }
std::set<uint64_t> RawNode::voter_ids() const { return raft_->tracker().config().voters.ids(); }

}  // namespace kelvarin::raft::core
