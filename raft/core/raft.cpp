#include "raft/core/raft.h"

#include <algorithm>
#include <limits>

#include "common/error.h"
#include "common/mix64.h"
#include "raft/core/codec.h"

namespace kelvarin::raft::core {
namespace {

bool is_vote_message(MessageType t) {
  return t == MessageType::RequestVote || t == MessageType::RequestPreVote ||
         t == MessageType::RequestVoteResponse || t == MessageType::RequestPreVoteResponse;
}

MessageType vote_response_type(MessageType t) {
  return t == MessageType::RequestVote ? MessageType::RequestVoteResponse
                                       : MessageType::RequestPreVoteResponse;
}

uint64_t splitmix64(uint64_t& state) { return common::next_draw(state); }

}  // namespace

std::expected<std::unique_ptr<Raft>, RaftError> Raft::create(const Config& cfg,
                                                             std::shared_ptr<Storage> storage) {
  if (auto v = cfg.validate(); !v) return std::unexpected(v.error());
  auto state = storage->initial_state();
  if (!state) return std::unexpected(RaftError::from_storage(state.error()));
  std::unique_ptr<Raft> r(new Raft(cfg, std::move(storage)));
  if (auto init = r->log_.init(); !init) return std::unexpected(init.error());

  auto restored = Changer::restore(state->conf_state, r->log_.last_index(), cfg.max_inflight_msgs);
  if (!restored) return std::unexpected(RaftError::config_invalid(restored.error()));
  r->tracker_.set(std::move(restored->first), std::move(restored->second));

  const HardState& hs = state->hard_state;
  if (hs.commit > r->log_.last_index()) {
    return std::unexpected(RaftError::config_invalid(
        "hard state commit " + std::to_string(hs.commit) + " is beyond the last index " +
        std::to_string(r->log_.last_index())));
  }
  r->log_.commit_to(hs.commit);
  r->term_ = hs.term;
  r->vote_ = hs.vote;
  r->durable_term_ = hs.term;
  r->durable_vote_ = hs.vote;
  if (cfg.applied > 0) {
    if (cfg.applied > r->log_.committed()) {
      return std::unexpected(RaftError::config_invalid(
          "applied index " + std::to_string(cfg.applied) + " is beyond the commit index " +
          std::to_string(r->log_.committed())));
    }
    r->log_.applied_to(cfg.applied);
  }
  // The stored membership is the one of the applied state.
  r->conf_index_ = r->log_.applied();
  r->become_follower(r->term_, std::nullopt);
  return r;
}

Raft::Raft(const Config& cfg, std::shared_ptr<Storage> storage)
    : id_(cfg.id),
      log_(std::move(storage), cfg.max_committed_size_per_ready),
      tracker_(cfg.max_inflight_msgs),
      heartbeat_timeout_(cfg.heartbeat_tick),
      election_timeout_(cfg.election_tick),
      min_election_(cfg.effective_min_election_tick()),
      max_election_(cfg.effective_max_election_tick()),
      check_quorum_(cfg.check_quorum),
      pre_vote_(cfg.pre_vote),
      max_msg_size_(cfg.max_size_per_msg),
      rng_state_(cfg.random_seed != 0 ? cfg.random_seed : cfg.id ^ 0x6b656c766172696eULL) {}

uint64_t Raft::next_random() { return splitmix64(rng_state_); }

void Raft::reset_randomized_election_timeout() {
  randomized_election_timeout_ = min_election_ + next_random() % (max_election_ - min_election_);
}

bool Raft::promotable() const {
  // A node that a change in its log makes a voter may campaign too: elections are won in every
  // membership the log carries, and it may be the only node whose log can win them. A node that
  // knows no membership yet has none to start from.
  return !tracker_.config().voters.ids().empty() && voter_in_some_config() &&
         !log_.unstable_snapshot();
}

bool Raft::voter_in_some_config() const {
  auto it = tracker_.progress().find(id_);
  if (tracker_.is_voter(id_) && it != tracker_.progress().end() && !it->second.is_learner) {
    return true;
  }
  for (const auto& [index, voters] : unapplied_configs()) {
    if (voters.contains(id_)) return true;
  }
  return false;
}

// ---- Roles ----------------------------------------------------------------------------------

void Raft::reset(uint64_t term) {
  // Reads waiting for this leadership to be confirmed will never be answered by it: refuse them
  // so that their hosts can ask again, elsewhere or later.
  refuse_pending_reads();
  if (term_ != term) {
    term_ = term;
    vote_.reset();
    leader_matched_ = 0;
  }
  leader_.reset();
  election_elapsed_ = 0;
  heartbeat_elapsed_ = 0;
  reset_randomized_election_timeout();
  abort_transfer();
  tracker_.reset_votes();
  uint64_t last = log_.last_index();
  for (auto& [id, pr] : tracker_.progress()) {
    bool learner = pr.is_learner;
    pr = Progress(last + 1, tracker_.max_inflight());
    pr.is_learner = learner;
    if (id == id_) pr.match = log_.persisted();
  }
  pending_conf_index_ = 0;
}

void Raft::become_follower(uint64_t term, std::optional<uint64_t> leader) {
  reset(term);
  leader_ = leader;
  role_ = StateRole::Follower;
}

void Raft::become_pre_candidate() {
  // A pre-election changes neither the term nor the vote.
  role_ = StateRole::PreCandidate;
  tracker_.reset_votes();
  leader_.reset();
}

void Raft::become_candidate() {
  reset(term_ + 1);
  vote_ = id_;
  role_ = StateRole::Candidate;
}

void Raft::become_leader() {
  reset(term_);
  leader_ = id_;
  role_ = StateRole::Leader;
  if (auto it = tracker_.progress().find(id_); it != tracker_.progress().end()) {
    it->second.become_replicate();
    it->second.match = log_.persisted();
    it->second.next = log_.last_index() + 1;
  }
  // Any membership change in the uncommitted tail may still be pending; be conservative.
  pending_conf_index_ = log_.last_index();
  track_unapplied_voters();
  // An empty entry of the new term: committing it commits everything before it and tells the
  // leader its commit index is current (read index needs that).
  std::vector<Entry> empty(1);
  append_entries(empty);
  bcast_append();
}

// ---- Clock ----------------------------------------------------------------------------------

void Raft::tick() {
  if (role_ == StateRole::Leader) {
    tick_heartbeat();
  } else {
    tick_election();
  }
}

void Raft::tick_election() {
  ++election_elapsed_;
  if (promotable() && election_elapsed_ >= randomized_election_timeout_) {
    election_elapsed_ = 0;
    hup(false);
  }
}

void Raft::tick_heartbeat() {
  ++heartbeat_elapsed_;
  ++election_elapsed_;
  if (election_elapsed_ >= election_timeout_) {
    election_elapsed_ = 0;
    if (check_quorum_) {
      if (!quorum_in_every_config([this](uint64_t id) {
            if (id == id_) return true;
            auto it = tracker_.progress().find(id);
            return it != tracker_.progress().end() && it->second.recent_active;
          })) {
        become_follower(term_, std::nullopt);
        return;
      }
      for (auto& [id, pr] : tracker_.progress()) {
        if (id != id_) pr.recent_active = false;
      }
    }
  }
  // A transfer that did not finish within an election timeout of its start is abandoned.
  if (lead_transferee_ && ++transfer_elapsed_ >= election_timeout_) abort_transfer();
  if (role_ != StateRole::Leader) return;
  if (heartbeat_elapsed_ >= heartbeat_timeout_) {
    heartbeat_elapsed_ = 0;
    // Every round also carries the newest pending read: a quorum answering it confirms that read
    // and all earlier ones, so reads whose own round was lost are retried here.
    bcast_heartbeat(read_queue_.empty() ? std::string() : read_queue_.back());
    for (auto& [id, pr] : tracker_.progress()) {
      if (pr.state != ProgressState::Snapshot) continue;
      // No answer to a snapshot for an election timeout: presume it lost and probe again.
      if (++pr.snapshot_age * heartbeat_timeout_ >= election_timeout_) {
        pr.pending_snapshot = 0;
        pr.become_probe();
      }
    }
  }
}

// ---- Elections ------------------------------------------------------------------------------

void Raft::campaign() { hup(false); }

bool Raft::has_unapplied_conf_change() const {
  if (log_.applied() >= log_.committed()) return false;
  uint64_t lo = std::max(log_.applied() + 1, log_.first_index());
  // An unreadable tail counts as holding no change.
  auto normal = log_.all_normal(lo, log_.committed() + 1);
  return normal && !*normal;
}

const std::vector<std::pair<uint64_t, JointConfig>>& Raft::unapplied_configs() const {
  uint64_t base = std::max(log_.applied(), conf_index_);
  uint64_t last = log_.last_index();
  uint64_t last_term = log_.last_term();
  UnappliedConfigs& u = unapplied_;
  if (u.valid && u.base == base && u.generation == config_generation_) {
    if (u.last_index == last && u.last_term == last_term) return u.configs;
    // The log only grew since (its old last entry is still there, so is every entry before it):
    // when the new entries hold no membership change, the list stands as it is. This is the
    // path of every proposal.
    if (last > u.last_index && log_.match_term(u.last_index, u.last_term)) {
      auto normal = log_.all_normal(std::max(u.last_index + 1, log_.first_index()), last + 1);
      if (normal && *normal) {
        u.last_index = last;
        u.last_term = last_term;
        return u.configs;
      }
    }
  }
  u.configs.clear();
  u.valid = true;
  u.base = base;
  u.last_index = last;
  u.last_term = last_term;
  u.generation = config_generation_;
  u.unreadable = false;
  if (last <= base) return u.configs;
  const uint64_t lo = std::max(base + 1, log_.first_index());
  // Most tails hold no change: that much is known without copying them.
  auto normal = log_.all_normal(lo, last + 1);
  if (normal && *normal) return u.configs;
  std::optional<std::vector<Entry>> ents;
  if (normal) {
    if (auto read = log_.slice(lo, last + 1, std::nullopt)) ents = std::move(*read);
  }
  if (!ents) {
    // Unknown memberships: no election is won and nothing more commits until the log reads.
    u.valid = false;
    u.unreadable = true;
    return u.configs;
  }
  // Each change meets the membership its predecessors leave behind, as it will when applied; a
  // change that will be refused then leaves the membership alone.
  // Built at the first change: most tails hold none.
  std::optional<ProgressTracker> tracker;
  for (const auto& e : *ents) {
    if (e.type == EntryType::Normal) continue;
    auto cc = conf_change_of(e);
    if (!cc) continue;
    if (!tracker) {
      tracker.emplace(tracker_.max_inflight());
      tracker->set(tracker_.config(), tracker_.progress());
    }
    ProgressTracker& scratch = *tracker;
    Changer ch(scratch, last);
    bool auto_leave = false;
    Changer::Result r = cc->leaves_joint()              ? ch.leave_joint()
                        : cc->enters_joint(&auto_leave) ? ch.enter_joint(auto_leave, cc->changes)
                                                        : ch.simple(cc->changes);
    if (!r) continue;
    scratch.set(std::move(r->first), std::move(r->second));
    u.configs.emplace_back(e.index, scratch.config().voters);
  }
  return u.configs;
}

VoteResult Raft::election_result() const {
  // A node that restarted knowing less than what is committed may hold membership changes that
  // already took effect elsewhere; the members they bring in may have committed entries this node
  // lacks. Winning in each membership the log may turn out to carry keeps every such quorum in the
  // election.
  VoteResult res = tracker_.tally();
  const auto& configs = unapplied_configs();
  if (unapplied_.unreadable && res == VoteResult::Won) return VoteResult::Pending;
  for (const auto& [index, voters] : configs) {
    VoteResult r = tracker_.tally_in(voters);
    if (r == VoteResult::Lost) return VoteResult::Lost;
    if (r == VoteResult::Pending && res == VoteResult::Won) res = VoteResult::Pending;
  }
  return res;
}

bool Raft::quorum_in_every_config(const std::function<bool(uint64_t)>& agrees) const {
  // Nodes that applied a change in this log may already elect and commit by its membership alone,
  // so a leadership confirmed in the applied membership only may have been superseded there.
  std::map<uint64_t, bool> votes;
  auto ballot = [&](const JointConfig& voters) {
    for (auto id : voters.ids()) {
      if (agrees(id)) votes[id] = true;
    }
    return voters.vote_result(votes) == VoteResult::Won;
  };
  if (!ballot(tracker_.config().voters)) return false;
  const auto& configs = unapplied_configs();
  if (unapplied_.unreadable) return false;
  for (const auto& [index, voters] : configs) {
    if (!ballot(voters)) return false;
  }
  return true;
}

void Raft::track_unapplied_voters() {
  if (role_ != StateRole::Leader) return;
  auto& prs = tracker_.progress();
  const TrackerConfig& cfg = tracker_.config();
  std::set<uint64_t> wanted = cfg.voters.ids();
  wanted.insert(cfg.learners.begin(), cfg.learners.end());
  wanted.insert(cfg.learners_next.begin(), cfg.learners_next.end());
  for (const auto& [index, voters] : unapplied_configs()) {
    for (auto id : voters.ids()) {
      if (wanted.insert(id).second && !prs.count(id)) {
        Progress pr(log_.last_index() + 1, tracker_.max_inflight());
        pr.recent_active = true;
        // A leader that only the log makes a voter counts what it has written, like any leader.
        if (id == id_) {
          pr.match = log_.persisted();
          pr.become_replicate();
        }
        prs.emplace(id, std::move(pr));
      }
    }
  }
  // Progress of nodes that no membership, applied or in the log, holds any more.
  std::erase_if(prs, [&](const auto& kv) { return !wanted.count(kv.first); });
}

void Raft::hup(bool transfer) {
  if (role_ == StateRole::Leader) return;
  if (!promotable()) return;
  // A node must not campaign with a membership it has not applied yet.
  if (has_unapplied_conf_change()) return;
  run_election(pre_vote_ && !transfer, transfer);
}

void Raft::run_election(bool pre, bool transfer) {
  MessageType type;
  uint64_t term;
  if (pre) {
    become_pre_candidate();
    type = MessageType::RequestPreVote;
    term = term_ + 1;
    ++pre_vote_attempt_;
  } else {
    become_candidate();
    type = MessageType::RequestVote;
    term = term_;
  }
  tracker_.record_vote(id_, true);
  if (election_result() == VoteResult::Won) {
    if (pre) {
      run_election(false, transfer);
    } else {
      become_leader();
    }
    return;
  }
  std::set<uint64_t> voters = tracker_.config().voters.ids();
  for (const auto& [index, cfg] : unapplied_configs()) {
    auto ids = cfg.ids();
    voters.insert(ids.begin(), ids.end());
  }
  for (auto id : voters) {
    if (id == id_) continue;
    Message m;
    m.type = type;
    m.to = id;
    m.term = term;
    m.index = log_.last_index();
    m.log_term = log_.last_term();
    if (transfer) m.context = std::string(kTransferContext);
    // A pre-vote leaves the term alone, so its replies are told apart by attempt instead.
    if (pre) m.context = std::to_string(pre_vote_attempt_);
    send(std::move(m));
  }
}

void Raft::poll_and_act(uint64_t from, MessageType /*type*/, bool granted) {
  tracker_.record_vote(from, granted);
  switch (election_result()) {
    case VoteResult::Won:
      if (role_ == StateRole::PreCandidate) {
        run_election(false, false);
      } else {
        become_leader();
      }
      break;
    case VoteResult::Lost:
      become_follower(term_, std::nullopt);
      break;
    case VoteResult::Pending:
      break;
  }
}

// ---- Sending --------------------------------------------------------------------------------

void Raft::send(Message m) {
  if (m.type != MessageType::TransferLeader) m.from = id_;
  if (!is_vote_message(m.type)) {
    if (m.type == MessageType::ReadIndex || m.type == MessageType::TransferLeader) {
      m.term = 0;
    } else {
      m.term = term_;
    }
  }
  // A leader's replication traffic may leave before its own disk write of entries completes, but
  // only once the term it leads (and its vote for itself) is durable: a leader that crashed
  // before writing them would come back in the old term, free to vote again in the new one.
  // Everything else (votes, acknowledgements) speaks for state that must be durable first.
  bool early = role_ == StateRole::Leader && term_ == durable_term_ && vote_ == durable_vote_ &&
               (m.type == MessageType::Append || m.type == MessageType::Heartbeat ||
                m.type == MessageType::Snapshot || m.type == MessageType::TimeoutNow ||
                m.type == MessageType::ReadIndexResponse);
  (early ? msgs_ : msgs_after_).push_back(std::move(m));
}

bool Raft::send_append(uint64_t to, bool send_if_empty) {
  auto it = tracker_.progress().find(to);
  if (it == tracker_.progress().end()) return false;
  Progress& pr = it->second;
  if (pr.is_paused()) return false;
  auto prev_term = log_.term(pr.next - 1);
  auto ents = log_.entries(pr.next, max_msg_size_);
  if (!prev_term || !ents) {
    bool compacted = (!prev_term && prev_term.error().kind == StorageError::Kind::Compacted) ||
                     (!ents && ents.error().kind == StorageError::Kind::Compacted);
    if (!compacted || !pr.recent_active) return false;
    // The follower needs entries that are gone: send a snapshot instead.
    auto snap = log_.snapshot(log_.first_index() - 1);
    if (!snap || snap->metadata.index == 0) return false;
    Message m;
    m.type = MessageType::Snapshot;
    m.to = to;
    uint64_t idx = snap->metadata.index;
    m.snapshot = std::move(*snap);
    pr.become_snapshot(idx);
    send(std::move(m));
    return true;
  }
  if (ents->empty() && !send_if_empty) return false;
  Message m;
  m.type = MessageType::Append;
  m.to = to;
  m.index = pr.next - 1;
  m.log_term = *prev_term;
  m.commit = log_.committed();
  uint64_t last = ents->empty() ? 0 : ents->back().index;
  pr.sent_entries(!ents->empty(), last);
  m.entries = std::move(*ents);
  send(std::move(m));
  return true;
}

void Raft::bcast_append() {
  for (const auto& [id, pr] : tracker_.progress()) {
    if (id != id_) send_append(id);
  }
}

void Raft::send_heartbeat(uint64_t to, const std::string& ctx) {
  const Progress& pr = tracker_.progress().at(to);
  Message m;
  m.type = MessageType::Heartbeat;
  m.to = to;
  // Never tell a follower to commit beyond what it is known to hold.
  m.commit = std::min(pr.match, log_.committed());
  m.context = ctx;
  send(std::move(m));
}

void Raft::bcast_heartbeat(const std::string& ctx) {
  for (const auto& [id, pr] : tracker_.progress()) {
    if (id != id_) send_heartbeat(id, ctx);
  }
}

// ---- Proposals and commit -------------------------------------------------------------------

bool Raft::append_entries(std::vector<Entry>& entries) {
  uint64_t li = log_.last_index();
  for (size_t i = 0; i < entries.size(); ++i) {
    entries[i].term = term_;
    entries[i].index = li + 1 + i;
  }
  log_.append(entries);
  return true;
}

bool Raft::maybe_commit() {
  uint64_t mci = tracker_.committed();
  if (mci == std::numeric_limits<uint64_t>::max()) return false;
  // An entry after an unapplied membership change also needs a quorum of that membership: nodes
  // that applied the change elect by it alone, so its quorum must hold everything committed after
  // it. The change itself commits by the membership it meets, as it always has.
  const auto& prs = tracker_.progress();
  auto acked = [&prs](uint64_t id) -> std::optional<uint64_t> {
    auto it = prs.find(id);
    if (it == prs.end()) return std::nullopt;
    return it->second.match;
  };
  const auto& configs = unapplied_configs();
  if (unapplied_.unreadable) return false;
  for (const auto& [index, voters] : configs) {
    if (mci <= index) break;
    mci = std::max(index, std::min(mci, voters.committed_index(acked)));
  }
  if (!log_.maybe_commit(mci, term_)) return false;
  release_pending_reads();
  return true;
}

bool Raft::committed_entry_in_current_term() const {
  auto t = log_.term(log_.committed());
  return t && *t == term_;
}

std::expected<void, RaftError> Raft::propose(std::vector<Entry> entries) {
  if (role_ != StateRole::Leader || lead_transferee_) {
    return std::unexpected(RaftError::proposal_dropped());
  }
  for (const auto& e : entries) {
    if (e.type != EntryType::Normal) {
      return std::unexpected(
          RaftError::conf_change("membership changes go through propose_conf_change"));
    }
  }
  append_entries(entries);
  bcast_append();
  return {};
}

std::expected<void, RaftError> Raft::propose_conf_change(const ConfChangeV2& cc) {
  if (role_ != StateRole::Leader || lead_transferee_) {
    return std::unexpected(RaftError::proposal_dropped());
  }
  if (pending_conf_index_ > log_.applied()) {
    return std::unexpected(RaftError::conf_change(
        "possible unapplied conf change at index " + std::to_string(pending_conf_index_) +
        " (applied to " + std::to_string(log_.applied()) + ")"));
  }
  bool joint = tracker_.config().voters.joint();
  bool leave = cc.leaves_joint();
  if (joint && !leave) {
    return std::unexpected(RaftError::conf_change("must transition out of joint config first"));
  }
  if (!joint && leave) {
    return std::unexpected(
        RaftError::conf_change("not in joint state; refusing empty conf change"));
  }
  // Refuse now what would be refused when applied: the current membership is the one the change
  // will meet, since no other change is pending.
  Changer ch(tracker_, log_.last_index());
  bool auto_leave = false;
  Changer::Result r = leave                          ? ch.leave_joint()
                      : cc.enters_joint(&auto_leave) ? ch.enter_joint(auto_leave, cc.changes)
                                                     : ch.simple(cc.changes);
  if (!r) return std::unexpected(RaftError::conf_change(r.error()));
  std::vector<Entry> ents(1);
  ents[0].type = EntryType::ConfChangeV2;
  ents[0].data = encode_conf_change_v2(cc);
  ents[0].context = cc.context;
  append_entries(ents);
  pending_conf_index_ = log_.last_index();
  track_unapplied_voters();
  bcast_append();
  return {};
}

// ---- Membership -----------------------------------------------------------------------------

std::expected<ConfState, RaftError> Raft::apply_conf_change(const ConfChangeV2& cc) {
  Changer ch(tracker_, log_.last_index());
  bool auto_leave = false;
  Changer::Result r;
  if (cc.leaves_joint()) {
    r = ch.leave_joint();
  } else if (cc.enters_joint(&auto_leave)) {
    r = ch.enter_joint(auto_leave, cc.changes);
  } else {
    r = ch.simple(cc.changes);
  }
  if (!r) return std::unexpected(RaftError::conf_change(r.error()));
  // The change applied is the first one handed out after the last one applied.
  uint64_t lo = std::max(log_.applied(), conf_index_) + 1;
  uint64_t hi = std::max(log_.applying(), lo - 1);
  uint64_t next = hi;
  if (hi >= lo) {
    if (auto ents = log_.slice(std::max(lo, log_.first_index()), hi + 1, std::nullopt)) {
      for (const auto& e : *ents) {
        if (e.type != EntryType::Normal) {
          next = e.index;
          break;
        }
      }
    }
  }
  conf_index_ = next;
  return switch_to_config(std::move(r->first), std::move(r->second));
}

ConfState Raft::switch_to_config(TrackerConfig cfg, ProgressMap prs) {
  tracker_.set(std::move(cfg), std::move(prs));
  ++config_generation_;
  ConfState cs = conf_state();
  if (role_ != StateRole::Leader) return cs;
  if (!voter_in_some_config()) {
    // A leader removed (or demoted) by a change it committed hands over by stepping down; the
    // remaining voters elect a successor.
    become_follower(term_, std::nullopt);
    return cs;
  }
  if (lead_transferee_ && !tracker_.is_voter(*lead_transferee_)) abort_transfer();
  track_unapplied_voters();
  answer_confirmed_reads();
  if (maybe_commit()) {
    bcast_append();
  } else {
    for (const auto& [id, pr] : tracker_.progress()) {
      if (id != id_) send_append(id, false);
    }
  }
  return cs;
}

void Raft::applied_to(uint64_t index) {
  uint64_t old = log_.applied();
  if (index <= old) return;
  log_.applied_to(index);
  // Once a joint configuration that leaves itself is applied, the leader proposes leaving it.
  if (role_ == StateRole::Leader && tracker_.config().auto_leave && old <= pending_conf_index_ &&
      index >= pending_conf_index_) {
    std::vector<Entry> ents(1);
    ents[0].type = EntryType::ConfChangeV2;
    ents[0].data = encode_conf_change_v2(ConfChangeV2{});
    append_entries(ents);
    pending_conf_index_ = log_.last_index();
    track_unapplied_voters();
    bcast_append();
  }
}

// ---- Persistence acknowledgements -----------------------------------------------------------

void Raft::on_persisted(uint64_t index, uint64_t term) {
  log_.stable_to(index, term);
  if (role_ != StateRole::Leader) return;
  auto it = tracker_.progress().find(id_);
  if (it == tracker_.progress().end()) return;
  // The leader counts itself towards a quorum only for what it has written durably.
  if (it->second.maybe_update(log_.persisted()) && maybe_commit()) bcast_append();
}

void Raft::on_persisted_snapshot(uint64_t index) { log_.stable_snap_to(index); }

// ---- Reads ----------------------------------------------------------------------------------

void Raft::read_index(std::string ctx) {
  Message m;
  m.type = MessageType::ReadIndex;
  m.from = id_;
  m.to = id_;
  m.context = std::move(ctx);
  (void)step(m);
}

void Raft::answer_read(const Message& req, uint64_t index) {
  if (req.from == id_) {
    read_states_.push_back(ReadState{index, req.context});
    return;
  }
  Message resp;
  resp.type = MessageType::ReadIndexResponse;
  resp.to = req.from;
  resp.index = index;
  resp.context = req.context;
  send(std::move(resp));
}

void Raft::handle_read_index(const Message& m) {
  // Until it has committed an entry of its own term a new leader does not know the commit index
  // of its predecessor, so the read waits.
  if (!committed_entry_in_current_term()) {
    reads_before_first_commit_.push_back(m);
    return;
  }
  // A leader that is a quorum on its own in every membership needs no confirmation round.
  if (quorum_in_every_config([this](uint64_t id) { return id == id_; })) {
    answer_read(m, log_.committed());
    return;
  }
  // Its host tells the answer apart by the context; a read without one is refused.
  if (m.context.empty()) {
    refuse_read(m);
    return;
  }
  // Followers echo the context of the heartbeat they answer. The rounds that confirm this request
  // carry a token of its own, never its context: a context can come again (a retry, a restarted
  // asker, another node's request), and answers to a round sent before this request arrived, or a
  // read index taken before it, would have it miss what committed in between.
  std::string token = std::to_string(++read_rounds_);
  PendingRead pr;
  pr.req = m;
  pr.index = log_.committed();
  pr.acks.insert(id_);
  reads_.emplace(token, std::move(pr));
  read_queue_.push_back(token);
  bcast_heartbeat(token);
}

void Raft::answer_confirmed_reads() {
  // The newest request that a quorum of every membership confirmed: this leadership held
  // after it arrived, so it and every earlier request are answered. A membership change can make
  // acknowledgements gathered before it enough (down to this leader alone).
  std::optional<size_t> last;
  for (size_t i = 0; i < read_queue_.size(); ++i) {
    auto it = reads_.find(read_queue_[i]);
    if (it == reads_.end()) continue;
    const auto& acks = it->second.acks;
    if (quorum_in_every_config([&acks](uint64_t id) { return acks.count(id) > 0; })) last = i;
  }
  if (!last) return;
  for (size_t i = 0; i <= *last; ++i) {
    std::string ctx = std::move(read_queue_.front());
    read_queue_.pop_front();
    auto node = reads_.extract(ctx);
    if (!node.empty()) {
      answer_read(node.mapped().req, node.mapped().index);
    }
  }
}

void Raft::release_pending_reads() {
  if (reads_before_first_commit_.empty() || !committed_entry_in_current_term()) return;
  auto waiting = std::move(reads_before_first_commit_);
  reads_before_first_commit_.clear();
  for (const auto& m : waiting) handle_read_index(m);
}

// ---- Leadership transfer and reachability ---------------------------------------------------

void Raft::transfer_leader(uint64_t target) {
  Message m;
  m.type = MessageType::TransferLeader;
  m.from = target;
  m.to = id_;
  (void)step(m);
}

void Raft::report_unreachable(uint64_t id) {
  if (role_ != StateRole::Leader) return;
  auto it = tracker_.progress().find(id);
  if (it == tracker_.progress().end()) return;
  Progress& pr = it->second;
  if (pr.state == ProgressState::Replicate) {
    pr.become_probe();
  } else if (pr.state == ProgressState::Snapshot) {
    // The snapshot may not have arrived; probe from the match again.
    pr.pending_snapshot = 0;
    pr.become_probe();
  }
}

// ---- Stepping -------------------------------------------------------------------------------

std::expected<void, RaftError> Raft::step(const Message& m) {
  if (m.type == MessageType::RequestVoteResponse || m.type == MessageType::RequestPreVoteResponse) {
    learn_commit(m);
  }
  if (m.term == 0) {
    // Only forwarded reads and transfers are not term messages; anything else without a term is
    // malformed.
    if (m.type != MessageType::ReadIndex && m.type != MessageType::TransferLeader) return {};
  } else if (m.term > term_) {
    if (m.type == MessageType::RequestVote || m.type == MessageType::RequestPreVote) {
      bool force = m.context == kTransferContext;
      bool in_lease = check_quorum_ && leader_ && election_elapsed_ < election_timeout_;
      // A node that heard from a live leader within the election timeout ignores candidates,
      // so a node that was cut off cannot disturb a healthy group.
      if (!force && in_lease) return {};
    }
    if (m.type == MessageType::RequestPreVote) {
      // A pre-vote never changes the term.
    } else if (m.type == MessageType::RequestPreVoteResponse && !m.reject) {
      // Granted pre-votes carry the future term; the term moves when the real election starts.
    } else if (m.type == MessageType::Append || m.type == MessageType::Heartbeat ||
               m.type == MessageType::Snapshot) {
      become_follower(m.term, m.from);
    } else {
      become_follower(m.term, std::nullopt);
    }
  } else if (m.term < term_) {
    if (m.type == MessageType::ReadIndexResponse) {
      // An answer stays true after the term moved on (the index was confirmed after the request
      // arrived), and a refusal must reach the host all the same.
      read_states_.push_back(ReadState{m.index, m.context, m.reject});
      return {};
    }
    if (m.type == MessageType::Heartbeat || m.type == MessageType::Append) {
      // Tell a stale leader about the newer term so that it steps down; without this, a node
      // that was partitioned away could keep the group from electing anybody new it hears of,
      // and a leader whose followers moved to a newer term (a learner cannot campaign to take
      // over) would replicate to them in vain for good.
      Message resp;
      resp.type = MessageType::AppendResponse;
      resp.to = m.from;
      send(std::move(resp));
    } else if (m.type == MessageType::RequestPreVote || m.type == MessageType::RequestVote) {
      // A candidate behind this node's term learns the term from the refusal and campaigns
      // above it next time. Without it, a voter that keeps campaigning in vain (an old
      // membership that leaves it no quorum) can stay a term ahead of the one candidate that
      // could win, which never hears of that term.
      Message resp;
      resp.type = vote_response_type(m.type);
      resp.to = m.from;
      resp.term = term_;
      resp.reject = true;
      if (m.type == MessageType::RequestPreVote) resp.context = m.context;
      attach_commit(resp);
      send(std::move(resp));
    }
    return {};
  }

  if (m.type == MessageType::RequestVote || m.type == MessageType::RequestPreVote) {
    bool can_vote = (vote_ && *vote_ == m.from) || (!vote_ && !leader_) ||
                    (m.type == MessageType::RequestPreVote && m.term > term_);
    Message resp;
    resp.type = vote_response_type(m.type);
    resp.to = m.from;
    if (can_vote && log_.is_up_to_date(m.index, m.log_term)) {
      resp.term = m.term;
      if (m.type == MessageType::RequestVote) {
        election_elapsed_ = 0;
        vote_ = m.from;
      }
    } else {
      resp.term = term_;
      resp.reject = true;
      attach_commit(resp);
    }
    if (m.type == MessageType::RequestPreVote) resp.context = m.context;
    send(std::move(resp));
    return {};
  }

  if (m.type == MessageType::ReadIndexResponse) {
    // Whatever this node has become since it asked, the answer goes to its host.
    read_states_.push_back(ReadState{m.index, m.context, m.reject});
    return {};
  }
  switch (role_) {
    case StateRole::Leader:
      if ((m.type == MessageType::AppendResponse || m.type == MessageType::HeartbeatResponse) &&
          !tracker_.progress().count(m.from)) {
        return std::unexpected(RaftError::peer_not_found());
      }
      step_leader(m);
      break;
    case StateRole::Candidate:
    case StateRole::PreCandidate:
      step_candidate(m);
      break;
    case StateRole::Follower:
      step_follower(m);
      break;
  }
  return {};
}

void Raft::step_leader(const Message& m) {
  switch (m.type) {
    case MessageType::ReadIndex:
      handle_read_index(m);
      return;
    case MessageType::TransferLeader: {
      uint64_t target = m.from;
      if (target == id_) return;
      auto it = tracker_.progress().find(target);
      if (it == tracker_.progress().end() || it->second.is_learner || !tracker_.is_voter(target)) {
        return;
      }
      if (lead_transferee_) {
        if (*lead_transferee_ == target) return;
        abort_transfer();
      }
      // The transfer gets its own clock: restarting the election clock here would let repeated
      // requests postpone the check-quorum step-down forever.
      lead_transferee_ = target;
      transfer_elapsed_ = 0;
      if (it->second.match == log_.last_index()) {
        Message tn;
        tn.type = MessageType::TimeoutNow;
        tn.to = target;
        send(std::move(tn));
      } else {
        send_append(target);
      }
      return;
    }
    case MessageType::AppendResponse: {
      Progress& pr = tracker_.progress().at(m.from);
      pr.recent_active = true;
      if (m.reject) {
        uint64_t next_probe = m.reject_hint;
        if (m.log_term > 0) next_probe = log_.find_conflict_by_term(m.reject_hint, m.log_term);
        if (pr.maybe_decrease_to(m.index, next_probe)) {
          if (pr.state == ProgressState::Replicate) pr.become_probe();
          send_append(m.from);
        }
        return;
      }
      // A follower acknowledges only entries of this log; a larger index is no acknowledgement,
      // and counting it would have the follower hold entries it was never sent.
      if (m.index > log_.last_index()) return;
      bool was_paused = pr.is_paused();
      if (!pr.maybe_update(m.index)) return;
      switch (pr.state) {
        case ProgressState::Probe:
          pr.become_replicate();
          break;
        case ProgressState::Snapshot:
          if (pr.match + 1 >= log_.first_index()) {
            pr.become_probe();
            pr.become_replicate();
          } else if (pr.match >= pr.pending_snapshot) {
            // It installed the snapshot it was sent, which a later compaction has overtaken:
            // the newer one goes out now (below), not once this one is presumed lost.
            pr.become_probe();
          }
          break;
        case ProgressState::Replicate:
          pr.inflights.free_to(m.index);
          break;
      }
      if (maybe_commit()) {
        bcast_append();
      } else if (was_paused) {
        send_append(m.from);
      }
      while (send_append(m.from, false)) {
      }
      if (lead_transferee_ && *lead_transferee_ == m.from &&
          tracker_.progress().at(m.from).match == log_.last_index()) {
        Message tn;
        tn.type = MessageType::TimeoutNow;
        tn.to = m.from;
        send(std::move(tn));
      }
      return;
    }
    case MessageType::HeartbeatResponse: {
      Progress& pr = tracker_.progress().at(m.from);
      pr.recent_active = true;
      pr.probe_sent = false;
      if (pr.state == ProgressState::Replicate && pr.inflights.full()) pr.inflights.free_first();
      // A follower that could not take the commit index it was sent has not matched this term's
      // log that far since it started (it restarted, perhaps without its unsynced tail): an
      // append checks its log and, if that is short, finds where it ends.
      if (pr.match < log_.last_index() || m.commit < std::min(pr.match, log_.committed())) {
        send_append(m.from);
      }
      if (m.context.empty()) return;
      auto it = reads_.find(m.context);
      if (it == reads_.end()) return;
      it->second.acks.insert(m.from);
      answer_confirmed_reads();
      return;
    }
    default:
      return;
  }
}

void Raft::step_candidate(const Message& m) {
  switch (m.type) {
    case MessageType::Append:
      become_follower(m.term, m.from);
      handle_append(m);
      return;
    case MessageType::Heartbeat:
      become_follower(m.term, m.from);
      handle_heartbeat(m);
      return;
    case MessageType::Snapshot:
      become_follower(m.term, m.from);
      handle_snapshot(m);
      return;
    case MessageType::RequestPreVoteResponse:
      if (role_ == StateRole::PreCandidate && m.context == std::to_string(pre_vote_attempt_)) {
        poll_and_act(m.from, m.type, !m.reject);
      }
      return;
    case MessageType::RequestVoteResponse:
      if (role_ == StateRole::Candidate) poll_and_act(m.from, m.type, !m.reject);
      return;
    case MessageType::ReadIndex:
      refuse_read(m);  // no leader to forward to
      return;
    default:
      // No leader to forward transfers to.
      return;
  }
}

void Raft::step_follower(const Message& m) {
  switch (m.type) {
    case MessageType::Append:
      election_elapsed_ = 0;
      leader_ = m.from;
      handle_append(m);
      return;
    case MessageType::Heartbeat:
      election_elapsed_ = 0;
      leader_ = m.from;
      handle_heartbeat(m);
      return;
    case MessageType::Snapshot:
      election_elapsed_ = 0;
      leader_ = m.from;
      handle_snapshot(m);
      return;
    case MessageType::ReadIndex:
      // Only this node's own requests are forwarded: one forwarded to it by a node that took it
      // for the leader is refused back, since a second hop would answer the wrong node.
      if (!leader_ || m.from != id_) {
        refuse_read(m);
        return;
      }
      [[fallthrough]];
    case MessageType::TransferLeader:
      if (!leader_) return;  // dropped: nobody to forward to
      {
        Message fwd = m;
        fwd.to = *leader_;
        send(std::move(fwd));
      }
      return;
    case MessageType::TimeoutNow:
      hup(true);
      return;
    default:
      return;
  }
}

void Raft::handle_append(const Message& m) {
  Message resp;
  resp.type = MessageType::AppendResponse;
  resp.to = m.from;
  if (m.index < log_.committed()) {
    resp.index = log_.committed();
    send(std::move(resp));
    return;
  }
  // A leader sends the entries that follow the index one by one. Any other list is not a log:
  // taken in, it would place entries by the wrong positions and commit past what was appended.
  for (size_t i = 0; i < m.entries.size(); ++i) {
    if (m.entries[i].index != m.index + 1 + i || m.entries[i].index <= m.index) return;
  }
  if (auto last_new = log_.maybe_append(m.index, m.log_term, m.commit, m.entries)) {
    leader_matched_ = std::max(leader_matched_, *last_new);
    resp.index = *last_new;
    send(std::move(resp));
    return;
  }
  // Point the leader at the last index where this log may still match its own, skipping whole
  // terms of entries it cannot have.
  uint64_t hint = std::min(m.index, log_.last_index());
  hint = log_.find_conflict_by_term(hint, m.log_term);
  resp.index = m.index;
  resp.reject = true;
  resp.reject_hint = hint;
  resp.log_term = log_.term(hint).value_or(0);
  send(std::move(resp));
}

void Raft::handle_heartbeat(const Message& m) {
  log_.commit_to(std::min(m.commit, leader_matched_));
  Message resp;
  resp.type = MessageType::HeartbeatResponse;
  resp.to = m.from;
  resp.context = m.context;
  // Tells the leader how far this node could follow the commit index, so that it sends an append
  // when that is short of what it asked.
  resp.commit = log_.committed();
  send(std::move(resp));
}

void Raft::handle_snapshot(const Message& m) {
  Message resp;
  resp.type = MessageType::AppendResponse;
  resp.to = m.from;
  if (m.snapshot && restore(*m.snapshot)) {
    resp.index = log_.last_index();
  } else {
    resp.index = log_.committed();
  }
  send(std::move(resp));
}

bool Raft::restore(const Snapshot& s) {
  const auto& meta = s.metadata;
  if (meta.index <= log_.committed()) return false;
  // The log after the snapshot starts at the next index, which must exist.
  if (meta.index == std::numeric_limits<uint64_t>::max()) return false;
  if (role_ != StateRole::Follower) return false;
  // The snapshot's membership may predate this node's addition: the entries after it, which add
  // the node, follow once the snapshot is installed, so a snapshot is never refused for that.
  const ConfState& cs = meta.conf_state;
  if (log_.match_term(meta.index, meta.term)) {
    // The log already holds the snapshot's last entry: just commit up to it.
    log_.commit_to(meta.index);
    return false;
  }
  // Membership changes already handed to the host are about to be applied on top of whatever
  // configuration the core then holds; installing the snapshot's configuration underneath them
  // would combine the two into one that no other node has. Refuse the snapshot until the host has
  // applied them: the leader sends it again.
  if (handed_out_conf_change_unapplied()) return false;
  auto restored = Changer::restore(cs, meta.index, tracker_.max_inflight());
  if (!restored) return false;
  log_.restore(s);
  tracker_.set(std::move(restored->first), std::move(restored->second));
  ++config_generation_;
  conf_index_ = meta.index;
  return true;
}

bool Raft::handed_out_conf_change_unapplied() const {
  if (log_.applying() <= log_.applied()) return false;
  uint64_t lo = std::max(log_.applied() + 1, log_.first_index());
  auto ents = log_.slice(lo, log_.applying() + 1, std::nullopt);
  // Entries that cannot be read back are assumed to hold a change.
  if (!ents) return true;
  for (const auto& e : *ents) {
    if (e.type != EntryType::Normal) return true;
  }
  return false;
}

void Raft::attach_commit(Message& resp) const {
  uint64_t c = log_.committed();
  auto t = log_.term(c);
  if (c == 0 || !t) return;
  resp.commit = c;
  resp.log_term = *t;
}

void Raft::learn_commit(const Message& m) {
  // A refusing voter tells what it knows to be committed. An entry with the same index and term
  // is the same entry with the same log before it, so a node holding it may commit up to it. This
  // is how a voter learns that a membership change which no longer needs the refuser's vote
  // (a leader that removed or demoted itself, then stepped down) has committed: without it, the
  // voter would keep asking for a vote that the longer log of the old leader never grants.
  if (!m.reject || m.commit == 0 || role_ == StateRole::Leader) return;
  if (m.commit <= log_.committed() || m.commit > log_.last_index()) return;
  if (!log_.match_term(m.commit, m.log_term)) return;
  log_.commit_to(m.commit);
}

void Raft::refuse_read(const Message& req) {
  if (req.from == id_) {
    read_states_.push_back(ReadState{0, req.context, true});
    return;
  }
  Message resp;
  resp.type = MessageType::ReadIndexResponse;
  resp.to = req.from;
  resp.context = req.context;
  resp.reject = true;
  send(std::move(resp));
}

void Raft::refuse_pending_reads() {
  auto queue = std::move(read_queue_);
  auto reads = std::move(reads_);
  auto early = std::move(reads_before_first_commit_);
  read_queue_.clear();
  reads_.clear();
  reads_before_first_commit_.clear();
  for (const auto& ctx : queue) {
    auto it = reads.find(ctx);
    if (it == reads.end()) continue;
    refuse_read(it->second.req);
  }
  for (const auto& req : early) refuse_read(req);
}

void Raft::on_persisted_hard_state(const HardState& hs) {
  durable_term_ = hs.term;
  durable_vote_ = hs.vote;
}

}  // namespace kelvarin::raft::core
