// The host's interface to a consensus node: inputs (ticks, received messages, proposals,
// membership changes, reads, transfers) and the ready cycle.
//
// The cycle, on the host's single thread:
//   1. if has_ready(): rd = ready()
//   2. send rd.messages (they may leave before anything is written)
//   3. install rd.snapshot, persist rd.entries and rd.hard_state
//   4. send rd.persisted_messages (only now: they speak for what was just written)
//   5. hand rd.committed_entries to the state machine
//   6. lr = advance(rd): the persist acknowledgement; send lr.messages, write lr.commit_index,
//      hand lr.committed_entries to the state machine
//   7. whenever the state machine has applied more: advance_apply_to(index)
// Persisting (advance) and applying (advance_apply_to) are acknowledged separately: committed
// entries are handed out only up to what is persisted locally, and the applied index moves only
// when the host says so. Between ready() and advance() the node must not be stepped or ticked.
//
// What the host may rely on, and must honour:
// - rd.messages only ever speak for a term and vote that are already durable: they are a
//   leader's appends, heartbeats, snapshots, transfer and read answers in a term whose hard state
//   an earlier advance() acknowledged. Anything that depends on a term or vote first written by
//   this Ready (a new leader's first appends included, even a sole voter's that won within one
//   step) is in rd.persisted_messages. Sending rd.persisted_messages before rd.hard_state is
//   durable breaks election safety after a crash.
// - Committed entries may be applied some Readies later than the one that handed them out, in
//   order; advance_apply_to() reports the progress. Membership entries among them must be applied
//   with apply_conf_change() in that order. While one of them is handed out and unapplied the
//   node refuses incoming snapshots (the leader sends them again), so rd.snapshot never carries a
//   membership that a queued change would then be applied on top of. Normal entries still queued
//   when a snapshot is handed out are older than it: apply them before installing it.
// - Every read_index() request is answered by a ReadState with its context: with an index, or
//   `refused` when no leader is known, the leader lost its leadership first or the context is
//   empty (nothing would tell its confirmation apart from a plain heartbeat round). A request
//   sent to another node may still be lost on the network; the host retries those after a
//   time-out.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "raft/core/config.h"
#include "raft/core/error.h"
#include "raft/core/storage.h"
#include "raft/core/types.h"

namespace kelvarin::raft::core {

class Raft;

struct Ready {
  // A change of role or known leader since the last Ready.
  std::optional<SoftState> soft_state;
  // A change of term, vote or commit since the last Ready.
  std::optional<HardState> hard_state;
  std::vector<ReadState> read_states;
  // Messages that may be sent before persisting.
  std::vector<Message> messages;
  // Messages that may be sent only after this Ready's snapshot, entries and hard state are durable.
  std::vector<Message> persisted_messages;
  std::optional<Snapshot> snapshot;
  // Entries to persist (they may overwrite a conflicting tail in storage).
  std::vector<Entry> entries;
  // Entries to apply, never beyond what is persisted locally.
  std::vector<Entry> committed_entries;
};

// What advance() hands out once a Ready has been persisted.
struct LightReady {
  // The commit index, when it moved while acknowledging the write.
  std::optional<uint64_t> commit_index;
  std::vector<Message> messages;
  std::vector<Entry> committed_entries;
};

class RawNode {
 public:
  static std::expected<std::unique_ptr<RawNode>, RaftError> create(
      const Config& cfg, std::shared_ptr<Storage> storage);
  ~RawNode();
  RawNode(const RawNode&) = delete;
  RawNode& operator=(const RawNode&) = delete;

  void tick();
  void campaign();
  std::expected<void, RaftError> step(const Message& m);
  // Proposes one normal entry at the leader.
  std::expected<void, RaftError> propose(std::string context, std::string data);
  std::expected<void, RaftError> propose_conf_change(const ConfChangeV2& cc);
  // Applies a committed membership change (either form decoded into the multi form).
  std::expected<ConfState, RaftError> apply_conf_change(const ConfChangeV2& cc);
  // Requests a read index; answered by a ReadState with the same context (refused when no leader
  // is known). A context already pending is answered together with the pending request.
  void read_index(std::string ctx);
  void transfer_leader(uint64_t target);
  void report_unreachable(uint64_t id);

  bool has_ready() const;
  Ready ready();
  LightReady advance(const Ready& rd);
  void advance_apply_to(uint64_t applied);

  uint64_t id() const;
  StateRole role() const;
  std::optional<uint64_t> leader() const;
  uint64_t term() const;
  std::optional<uint64_t> vote() const;
  HardState hard_state() const;
  uint64_t applied() const;
  uint64_t committed() const;
  uint64_t persisted() const;
  // The last index as the node sees it, counting what is not yet persisted.
  uint64_t last_index() const;
  // The index of the latest membership change appended while this node leads.
  uint64_t pending_conf_index() const;
  ConfState conf_state() const;
  // Voters of both halves of a joint configuration.
  std::set<uint64_t> voter_ids() const;

  Raft& raft() { return *raft_; }
  const Raft& raft() const { return *raft_; }

 private:
  explicit RawNode(std::unique_ptr<Raft> raft);

  std::unique_ptr<Raft> raft_;
  SoftState prev_soft_;
  HardState prev_hard_;
};

}  // namespace kelvarin::raft::core
