// The consensus state machine of one node: roles, elections with pre-vote, log replication with
// flow control, commit, quorum checks, read-index confirmation, membership changes and leadership
// transfer. It has no threads, no clock and no I/O: the host ticks it, steps received messages
// into it and collects what it wants sent and persisted (see raw_node.h for that cycle).
#pragma once

#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "raft/core/config.h"
#include "raft/core/error.h"
#include "raft/core/raft_log.h"
#include "raft/core/tracker.h"
#include "raft/core/types.h"

namespace kelvarin::raft::core {

// The context of a vote request that a leadership transfer forces through a leader's lease.
inline constexpr std::string_view kTransferContext = "transfer";

class Raft {
 public:
  static std::expected<std::unique_ptr<Raft>, RaftError> create(const Config& cfg,
                                                                std::shared_ptr<Storage> storage);

  // One tick of the logical clock.
  void tick();
  // Starts an election (a pre-election first when pre-vote is on).
  void campaign();
  // Steps a message received from a peer.
  std::expected<void, RaftError> step(const Message& m);
  // Appends proposals at the leader. Each entry's term and index are assigned here.
  std::expected<void, RaftError> propose(std::vector<Entry> entries);
  std::expected<void, RaftError> propose_conf_change(const ConfChangeV2& cc);
  // Applies a committed membership change; returns the new configuration state.
  std::expected<ConfState, RaftError> apply_conf_change(const ConfChangeV2& cc);
  // Asks for a read index; the answer arrives as a ReadState carrying `ctx`.
  void read_index(std::string ctx);
  void transfer_leader(uint64_t target);
  void report_unreachable(uint64_t id);
  // The host persisted the log up to (index, term).
  void on_persisted(uint64_t index, uint64_t term);
  void on_persisted_snapshot(uint64_t index);
  // The host persisted this hard state: messages that speak for its term and vote may now leave.
  void on_persisted_hard_state(const HardState& hs);
  // The state machine applied everything up to `index`.
  void applied_to(uint64_t index);

  uint64_t id() const { return id_; }
  uint64_t term() const { return term_; }
  std::optional<uint64_t> vote() const { return vote_; }
  std::optional<uint64_t> leader() const { return leader_; }
  StateRole role() const { return role_; }
  HardState hard_state() const { return HardState{term_, vote_, log_.committed()}; }
  SoftState soft_state() const { return SoftState{leader_, role_}; }
  RaftLog& log() { return log_; }
  const RaftLog& log() const { return log_; }
  const ProgressTracker& tracker() const { return tracker_; }
  ConfState conf_state() const { return tracker_.config().to_conf_state(); }
  uint64_t pending_conf_index() const { return pending_conf_index_; }
  std::optional<uint64_t> lead_transferee() const { return lead_transferee_; }
  bool promotable() const;
  uint64_t randomized_election_timeout() const { return randomized_election_timeout_; }

  // Outbound messages: those that may leave before the current state is persisted (a leader's
  // appends and heartbeats), and those that may leave only after it.
  std::vector<Message>& msgs() { return msgs_; }
  std::vector<Message>& msgs_after_persist() { return msgs_after_; }
  std::vector<ReadState>& read_states() { return read_states_; }
  bool has_pending_output() const {
    return !msgs_.empty() || !msgs_after_.empty() || !read_states_.empty();
  }

 private:
  Raft(const Config& cfg, std::shared_ptr<Storage> storage);

  void become_follower(uint64_t term, std::optional<uint64_t> leader);
  void become_pre_candidate();
  void become_candidate();
  void become_leader();
  void reset(uint64_t term);
  void reset_randomized_election_timeout();
  void hup(bool transfer);
  void run_election(bool pre, bool transfer);
  void poll_and_act(uint64_t from, MessageType type, bool granted);

  void tick_election();
  void tick_heartbeat();

  void send(Message m);
  bool send_append(uint64_t to, bool send_if_empty = true);
  void bcast_append();
  void bcast_heartbeat(const std::string& ctx);
  void send_heartbeat(uint64_t to, const std::string& ctx);
  bool maybe_commit();
  bool append_entries(std::vector<Entry>& entries);
  bool committed_entry_in_current_term() const;
  void release_pending_reads();
  void answer_confirmed_reads();
  void handle_read_index(const Message& m);
  void answer_read(const Message& req, uint64_t index);
  void abort_transfer() { lead_transferee_.reset(); }
  bool has_unapplied_conf_change() const;
  // The memberships carried by the membership changes in the log that the tracker's membership
  // does not include yet, in log order: (index of the change, membership once it is applied).
  const std::vector<std::pair<uint64_t, JointConfig>>& unapplied_configs() const;
  // The outcome of the current election: it must be won in the tracker's membership and in every
  // membership of unapplied_configs().
  VoteResult election_result() const;
  // Whether the nodes `agrees` accepts hold a quorum in the tracker's membership and in every
  // membership of unapplied_configs() (false while the log's tail cannot be read): what confirms
  // a read and keeps a leader with check-quorum in office.
  bool quorum_in_every_config(const std::function<bool(uint64_t)>& agrees) const;
  // Whether this node votes in the tracker's membership or in one of unapplied_configs().
  bool voter_in_some_config() const;
  // A leader also replicates to voters that only unapplied changes add, since commits count them.
  void track_unapplied_voters();
  bool handed_out_conf_change_unapplied() const;
  void attach_commit(Message& resp) const;
  void learn_commit(const Message& m);
  void refuse_read(const Message& req);
  void refuse_pending_reads();

  void step_leader(const Message& m);
  void step_candidate(const Message& m);
  void step_follower(const Message& m);
  void handle_append(const Message& m);
  void handle_heartbeat(const Message& m);
  void handle_snapshot(const Message& m);
  bool restore(const Snapshot& s);
  ConfState switch_to_config(TrackerConfig cfg, ProgressMap prs);
  uint64_t next_random();

  uint64_t id_;
  uint64_t term_ = 0;
  std::optional<uint64_t> vote_;
  // The term and vote the host has written durably.
  uint64_t durable_term_ = 0;
  std::optional<uint64_t> durable_vote_;
  std::optional<uint64_t> leader_;
  // The last index through which this node's log is known, since it started, to hold this term's
  // leader's entries (an append of that leader matched up to it). A heartbeat's commit index is
  // taken only that far: after a crash that lost an unsynced tail, the log may be shorter than the
  // match the leader holds for it, or hold again entries that leader had overwritten.
  uint64_t leader_matched_ = 0;
  StateRole role_ = StateRole::Follower;
  RaftLog log_;
  ProgressTracker tracker_;

  std::vector<Message> msgs_;
  std::vector<Message> msgs_after_;
  std::vector<ReadState> read_states_;

  uint64_t heartbeat_timeout_;
  uint64_t election_timeout_;
  uint64_t min_election_;
  uint64_t max_election_;
  uint64_t randomized_election_timeout_ = 0;
  uint64_t election_elapsed_ = 0;
  uint64_t heartbeat_elapsed_ = 0;
  bool check_quorum_;
  bool pre_vote_;
  uint64_t max_msg_size_;
  uint64_t rng_state_;

  uint64_t pending_conf_index_ = 0;
  // The index of the last membership change the tracker's membership includes (changes up to
  // the applied index are always included).
  uint64_t conf_index_ = 0;
  // unapplied_configs() for the log and membership it was computed from: entries with the same
  // index and term are the same entries with the same log before them.
  struct UnappliedConfigs {
    uint64_t base = 0, last_index = 0, last_term = 0, generation = 0;
    bool valid = false;
    // The tail could not be read back from storage.
    bool unreadable = false;
    std::vector<std::pair<uint64_t, JointConfig>> configs;
  };
  mutable UnappliedConfigs unapplied_;
  // Counts changes of the tracker's membership.
  uint64_t config_generation_ = 0;
  std::optional<uint64_t> lead_transferee_;
  uint64_t transfer_elapsed_ = 0;
  // Numbers this node's pre-elections; a reply counts only for the attempt it answers.
  uint64_t pre_vote_attempt_ = 0;

  // Read-index requests confirmed by a round of heartbeats, in arrival order, each by the token
  // its rounds carry as their context.
  struct PendingRead {
    Message req;
    uint64_t index = 0;
    std::set<uint64_t> acks;
  };
  // Counts the read requests this node took as leader: their tokens are never used twice, and
  // answers from an earlier term are not counted.
  uint64_t read_rounds_ = 0;
  std::deque<std::string> read_queue_;
  std::map<std::string, PendingRead> reads_;
  // Requests that arrived before this leader committed an entry of its own term.
  std::vector<Message> reads_before_first_commit_;
};

}  // namespace kelvarin::raft::core
