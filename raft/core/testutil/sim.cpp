#include "raft/core/testutil/sim.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <utility>
#include <vector>

#include "common/mix64.h"
#include "raft/core/codec.h"
#include "raft/core/raft.h"
#include "raft/core/raw_node.h"
#include "raft/core/storage.h"
#include "raft/core/testutil/invariants.h"

namespace kelvarin::raft::core::testutil {
namespace {

uint64_t mix(uint64_t h, uint64_t v) {
  h ^= v + 0x9E3779B97F4A7C15ULL + (h << 6) + (h >> 2);
  h *= 0xBF58476D1CE4E5B9ULL;
  return h ^ (h >> 31);
}

uint64_t content_of(const Entry& e) {
  uint64_t h = mix(e.term, static_cast<uint64_t>(e.type));
  for (unsigned char c : e.data) h = mix(h, c);
  return h;
}

struct Rng {
  uint64_t state;
  uint64_t next() { return common::next_draw(state); }
  uint64_t below(uint64_t n) { return n == 0 ? 0 : next() % n; }
  // True with probability per-mille / 1000.
  bool chance(uint64_t per_mille) { return below(1000) < per_mille; }
};

struct SimNode {
  uint64_t id = 0;
  std::shared_ptr<MemStorage> storage;
  std::unique_ptr<RawNode> node;  // null while crashed
  uint64_t incarnation = 0;
  // The state machine, kept durable like a store that writes its applied marker with each batch.
  uint64_t sm_index = 0;
  uint64_t sm_hash = 0;
  uint64_t checked_commit = 0;
  // Committed entries handed out by the node that the host has not applied yet: a host may apply
  // them some readies later. Lost in a crash (they are handed out again).
  std::deque<Entry> to_apply;
};

// Where in the ready cycle a crash strikes: after taking the Ready, after each of its steps.
enum class CrashPoint : int {
  AfterReady,
  AfterMessages,
  AfterSnapshot,
  AfterEntries,
  AfterHardState,
  AfterPersistedMessages,
  AfterApplying,
  AfterAdvance,
  AfterLightReady,
  None,
};

// An outstanding read: where it was asked and whether the answer may be lost with a message.
struct PendingReadAsk {
  uint64_t node = 0;
  uint64_t incarnation = 0;
  bool may_be_lost = false;
};

struct InFlight {
  uint64_t at;
  uint64_t seq;
  Message m;
};

// How the hosts of one run set up and drive their nodes. Drawn from the seed apart from the
// run's own draws, so that a run with the usual host makes the same draws as it always did.
struct HostStyle {
  bool check_quorum = true;
  bool pre_vote = true;
  // One committed entry per Ready.
  bool small_readies = false;
  // The commit index learned in advance() is not written: it rides along with the next write, so
  // a restart may begin below what the state machine (and the stored membership) already holds,
  // and the host skips what it holds.
  bool lazy_commit = false;
  // Messages lost to a cut are reported to the sender as unreachable.
  bool reports_unreachable = false;
};

HostStyle host_for(uint64_t seed) {
  uint64_t v = mix(seed, 0x686f7374ULL);
  // One run in three keeps the usual host.
  if (v % 3 == 0) return HostStyle{};
  v /= 3;
  HostStyle h;
  h.check_quorum = (v & 3) != 0;
  h.pre_vote = ((v >> 2) & 3) != 0;
  h.small_readies = ((v >> 4) & 3) == 0;
  h.lazy_commit = ((v >> 6) & 1) != 0;
  h.reports_unreachable = ((v >> 7) & 1) != 0;
  return h;
}

class Simulation {
 public:
  explicit Simulation(const SimOptions& opts)
      : opts_(opts), rng_{opts.seed * 0x2545F4914F6CDD1DULL + 1}, host_(host_for(opts.seed)) {
    delayed_apply_ = rng_.chance(600);
    size_t pool = 3 + rng_.below(5);
    // Sometimes a sole voter: it wins its elections within one step.
    size_t voters = rng_.chance(150) ? 1 : 2 + rng_.below(pool - 1);
    // Node 0 is a member like any other.
    ConfState cs;
    for (size_t i = 0; i < voters; ++i) cs.voters.push_back(i);
    for (size_t i = 0; i < pool; ++i) {
      auto n = std::make_unique<SimNode>();
      n->id = i;
      n->storage = std::make_shared<MemStorage>(cs);
      nodes_.push_back(std::move(n));
    }
    for (auto& n : nodes_) start(*n);
  }

  SimResult run() {
    for (now_ = 0; now_ < static_cast<uint64_t>(opts_.steps) && !failure_; ++now_) step(true);
    if (!failure_) settle();
    SimResult r;
    if (failure_) {
      std::string trace;
      for (const auto& line : trace_) trace += "  " + line + "\n";
      r.failure = fmt::format(
          "seed {} step {}: {}\nhost: check quorum {}, pre-vote {}, small readies {}, "
          "lazy commit {}, reports unreachable {}\nlast events:\n{}",
          opts_.seed, now_, *failure_, host_.check_quorum, host_.pre_vote, host_.small_readies,
          host_.lazy_commit, host_.reports_unreachable, trace);
    }
    for (auto& n : nodes_) {
      if (n->node) r.committed = std::max(r.committed, n->node->committed());
    }
    r.leaders = leaders_seen_.size();
    r.reads = reads_checked_;
    r.reads_refused = reads_refused_;
    r.snapshots = snapshots_installed_;
    return r;
  }

 private:
  void note(std::string line) {
    trace_.push_back(fmt::format("[{}] {}", now_, line));
    if (trace_.size() > 40) trace_.pop_front();
  }

  void fail(const Violation& v) {
    if (v && !failure_) failure_ = *v;
  }

  Config config_for(const SimNode& n) const {
    Config c;
    c.id = n.id;
    c.heartbeat_tick = 2;
    c.election_tick = 10;
    c.min_election_tick = 10;
    c.max_election_tick = 20;
    // Flow control varies by seed: one entry per message up to large batches.
    static constexpr uint64_t kSizes[] = {1, 64, 4096};
    static constexpr uint64_t kInflight[] = {1, 4, 256};
    c.max_size_per_msg = kSizes[opts_.seed % 3];
    c.max_inflight_msgs = kInflight[(opts_.seed / 3) % 3];
    c.check_quorum = host_.check_quorum;
    c.pre_vote = host_.pre_vote;
    if (host_.small_readies) c.max_committed_size_per_ready = 1;
    c.applied = restart_applied(n);
    c.random_seed = mix(opts_.seed, n.id * 131 + n.incarnation + 1) | 1;
    return c;
  }

  // Where a restarted core begins handing out committed entries: what the state machine holds,
  // unless the stored commit index trails it.
  uint64_t restart_applied(const SimNode& n) const {
    uint64_t floor = n.storage->first_index().value() - 1;
    return std::max(floor, std::min(n.sm_index, n.storage->hard_state().commit));
  }

  void start(SimNode& n) {
    auto rn = RawNode::create(config_for(n), n.storage);
    if (!rn) {
      fail(fmt::format("node {} failed to start: {}", n.id, rn.error().display()));
      return;
    }
    n.node = std::move(*rn);
    n.checked_commit = n.node->raft().log().first_index() - 1;
    note(fmt::format("node {} started (term {}, commit {}, applied {})", n.id, n.node->term(),
                     n.node->committed(), n.sm_index));
  }

  void crash(SimNode& n) {
    n.node.reset();
    n.to_apply.clear();
    ++n.incarnation;
    note(fmt::format("node {} crashed", n.id));
  }

  bool cut(uint64_t from, uint64_t to) const { return cuts_.count({from, to}) != 0; }

  void send(Message m) {
    if (m.type == MessageType::RequestVoteResponse && !m.reject) {
      fail(inv_.on_vote(m.from, m.term, m.to));
    }
    if (faults_ && cut(m.from, m.to)) {
      if (host_.reports_unreachable) unreachable_.emplace_back(m.from, m.to);
      return;
    }
    if (faults_ && rng_.chance(40)) return;  // dropped
    uint64_t delay = rng_.below(4);
    if (faults_ && rng_.chance(30)) {
      network_.push_back(InFlight{now_ + delay + 1 + rng_.below(20), seq_++, m});  // duplicated
    }
    if (faults_ && rng_.chance(20)) delay += 5 + rng_.below(30);  // long delay
    network_.push_back(InFlight{now_ + delay, seq_++, std::move(m)});
  }

  // The host takes committed entries; it applies them now or, sometimes, some readies later.
  void take(SimNode& n, std::vector<Entry> ents) {
    for (auto& e : ents) n.to_apply.push_back(std::move(e));
    if (!delayed_apply_ || !rng_.chance(500)) drain(n, n.to_apply.size());
  }

  void drain(SimNode& n, size_t count) {
    std::vector<Entry> batch;
    while (count-- > 0 && !n.to_apply.empty()) {
      batch.push_back(std::move(n.to_apply.front()));
      n.to_apply.pop_front();
    }
    if (batch.empty()) return;
    apply(n, batch);
    // Everything handed out is applied (or already held); after a restart that began below the
    // state machine the core has not committed as far as the state machine holds.
    if (n.node) n.node->advance_apply_to(batch.back().index);
  }

  void apply(SimNode& n, const std::vector<Entry>& ents) {
    for (const auto& e : ents) {
      if (e.index <= n.sm_index && host_.lazy_commit) {
        // Handed out again after a restart that began below the state machine: it holds the
        // entry already, and a membership change in it too (the stored membership is written
        // with the state machine's applied marker), so the core is not told about it twice.
        continue;
      }
      if (e.index != n.sm_index + 1) {
        fail(fmt::format("node {} applies {} after {}", n.id, e.index, n.sm_index));
        return;
      }
      fail(inv_.on_apply(n.id, e.index, content_of(e)));
      if (e.type != EntryType::Normal) {
        auto cc = conf_change_of(e);
        if (!cc) {
          fail("undecodable conf change: " + cc.error());
          return;
        }
        auto cs = n.node->apply_conf_change(*cc);
        if (!cs) {
          fail(fmt::format("node {} cannot apply conf change at {}: {}", n.id, e.index,
                           cs.error().display()));
          return;
        }
        n.storage->set_conf_state(*cs);
        note(fmt::format(
            "node {} applies membership change {}: voters [{}] outgoing [{}] learners [{}]", n.id,
            e.index, fmt::join(cs->voters, ","), fmt::join(cs->voters_outgoing, ","),
            fmt::join(cs->learners, ",")));
        // Every node goes through the same memberships at the same indexes.
        auto [it, fresh] = conf_at_.emplace(e.index, *cs);
        if (!fresh && it->second != *cs) {
          fail(fmt::format("node {} applies the change at {} into a membership no other node has",
                           n.id, e.index));
        }
      }
      // Applied anywhere means committed: a client may have been answered.
      completed_ = std::max(completed_, e.index);
      n.sm_hash = mix(n.sm_hash, content_of(e));
      n.sm_index = e.index;
      auto [it, fresh] = hash_at_.emplace(e.index, n.sm_hash);
      if (!fresh && it->second != n.sm_hash) {
        fail(fmt::format("node {} state differs from others at {}", n.id, e.index));
      }
    }
  }

  CrashPoint pick_crash_point() {
    if (!faults_ || !rng_.chance(20)) return CrashPoint::None;
    return static_cast<CrashPoint>(rng_.below(static_cast<uint64_t>(CrashPoint::None)));
  }

  void handle_ready(SimNode& n) {
    for (int guard = 0; n.node && n.node->has_ready() && guard < 100; ++guard) {
      Ready rd = n.node->ready();
      CrashPoint crash_at = pick_crash_point();
      auto crash_here = [&](CrashPoint p) {
        if (crash_at != p) return false;
        crash(n);
        note(fmt::format("  (crash point {})", static_cast<int>(p)));
        return true;
      };
      if (rd.soft_state) {
        note(fmt::format("node {} is {} of term {} (leader {})", n.id,
                         role_name(rd.soft_state->role), n.node->term(),
                         rd.soft_state->leader ? std::to_string(*rd.soft_state->leader) : "none"));
      }
      if (crash_here(CrashPoint::AfterReady)) return;
      for (auto& m : rd.messages) send(std::move(m));
      // A crash between sending and writing: the leader's appends are out, its own copy is lost.
      if (crash_here(CrashPoint::AfterMessages)) return;
      if (rd.snapshot) {
        const Snapshot& s = *rd.snapshot;
        // The host applies what it holds before it installs a newer image.
        drain(n, n.to_apply.size());
        auto r = n.storage->apply_snapshot(s);
        if (!r) {
          fail("apply snapshot: " + r.error().display());
          return;
        }
        std::string_view d = s.data;
        uint64_t idx = 0, h = 0;
        if (d.size() == 16) {
          std::memcpy(&idx, d.data(), 8);
          std::memcpy(&h, d.data() + 8, 8);
        }
        if (idx != s.metadata.index) {
          fail(fmt::format("snapshot at {} carries state of {}", s.metadata.index, idx));
          return;
        }
        auto it = hash_at_.find(idx);
        if (it != hash_at_.end() && it->second != h) {
          fail(fmt::format("node {} installs a snapshot at {} that differs", n.id, idx));
        }
        // The snapshot's membership is the one in force at its index.
        if (auto c = conf_at_.upper_bound(idx); c != conf_at_.begin()) {
          if (std::prev(c)->second != s.metadata.conf_state) {
            fail(
                fmt::format("node {} installs a snapshot at {} whose membership is not the "
                            "group's at that index",
                            n.id, idx));
          }
        }
        n.sm_index = idx;
        n.sm_hash = h;
        ++snapshots_installed_;
        note(fmt::format("node {} installed snapshot {}", n.id, idx));
      }
      if (crash_here(CrashPoint::AfterSnapshot)) return;
      if (!rd.entries.empty()) {
        uint64_t first = rd.entries.front().index;
        auto prev = n.storage->term(first - 1);
        uint64_t prev_term = prev ? *prev : 0;
        for (const auto& e : rd.entries) {
          if (prev || e.index != first) {
            fail(inv_.on_persist(n.id, e.index, e.term, prev_term, content_of(e)));
          }
          prev_term = e.term;
        }
        auto r = n.storage->append(rd.entries);
        if (!r) {
          fail("append: " + r.error().display());
          return;
        }
      }
      if (crash_here(CrashPoint::AfterEntries)) return;
      if (rd.hard_state) {
        const HardState& old = n.storage->hard_state();
        if (rd.hard_state->vote)
          fail(inv_.on_vote(n.id, rd.hard_state->term, *rd.hard_state->vote));
        if (old.term == rd.hard_state->term && old.vote && old.vote != rd.hard_state->vote) {
          fail(fmt::format("node {} changed its vote in term {}", n.id, old.term));
        }
        n.storage->set_hard_state(*rd.hard_state);
      }
      if (crash_here(CrashPoint::AfterHardState)) return;
      for (auto& m : rd.persisted_messages) send(std::move(m));
      if (crash_here(CrashPoint::AfterPersistedMessages)) return;
      for (const auto& rs : rd.read_states) read_answered(n, rs);
      take(n, std::move(rd.committed_entries));
      if (!n.node) return;
      if (crash_here(CrashPoint::AfterApplying)) return;
      LightReady lr = n.node->advance(rd);
      if (crash_here(CrashPoint::AfterAdvance)) return;
      if (lr.commit_index && !host_.lazy_commit) {
        HardState hs = n.storage->hard_state();
        hs.commit = *lr.commit_index;
        n.storage->set_hard_state(hs);
      }
      for (auto& m : lr.messages) send(std::move(m));
      if (crash_here(CrashPoint::AfterLightReady)) return;
      take(n, std::move(lr.committed_entries));
    }
  }

  void read_answered(const SimNode& n, const ReadState& rs) {
    auto it = reads_pending_.find(rs.request_ctx);
    if (it != reads_pending_.end() && it->second.node == n.id) reads_pending_.erase(it);
    if (rs.refused) {
      ++reads_refused_;
      return;
    }
    ++reads_checked_;
    fail(inv_.on_read_done(rs.request_ctx, rs.index));
  }

  void observe(SimNode& n) {
    if (!n.node) return;
    RawNode& rn = *n.node;
    const HardState& hs = n.storage->hard_state();
    fail(inv_.on_progress(n.id, hs.term, hs.commit, n.sm_index));
    if (rn.role() == StateRole::Leader) {
      fail(inv_.on_leader(rn.term(), n.id));
      if (leaders_seen_.insert({rn.term(), n.id}).second) {
        const RaftLog& log = rn.raft().log();
        std::vector<uint64_t> terms;
        for (uint64_t i = log.first_index(); i <= log.last_index(); ++i) {
          terms.push_back(log.term(i).value_or(0));
        }
        fail(inv_.on_leader_log(rn.term(), n.id, log.first_index(), terms));
      }
    }
    const RaftLog& log = rn.raft().log();
    for (uint64_t i = std::max(n.checked_commit + 1, log.first_index()); i <= rn.committed(); ++i) {
      auto t = log.term(i);
      if (t) fail(inv_.on_commit(n.id, i, *t, rn.term()));
    }
    n.checked_commit = std::max(n.checked_commit, rn.committed());
    // Once the host has applied everything handed out, the core's membership is the one the host
    // applied (and would restart with).
    if (n.to_apply.empty() && n.sm_index >= log.applying() && !log.unstable_snapshot() &&
        rn.conf_state() != n.storage->conf_state()) {
      ConfState a = rn.conf_state(), b = n.storage->conf_state();
      fail(
          fmt::format("node {} membership differs from its host's at {}: core [{}]/[{}]/[{}] host "
                      "[{}]/[{}]/[{}]",
                      n.id, n.sm_index, fmt::join(a.voters, ","), fmt::join(a.learners, ","),
                      fmt::join(a.voters_outgoing, ","), fmt::join(b.voters, ","),
                      fmt::join(b.learners, ","), fmt::join(b.voters_outgoing, ",")));
    }
  }

  SimNode* leader() {
    SimNode* best = nullptr;
    for (auto& n : nodes_) {
      if (n->node && n->node->role() == StateRole::Leader &&
          (!best || n->node->term() > best->node->term())) {
        best = n.get();
      }
    }
    return best;
  }

  SimNode* random_up() {
    std::vector<SimNode*> up;
    for (auto& n : nodes_) {
      if (n->node) up.push_back(n.get());
    }
    return up.empty() ? nullptr : up[rng_.below(up.size())];
  }

  void change_membership(SimNode& l) {
    RawNode& rn = *l.node;
    if (rn.pending_conf_index() > rn.applied()) return;
    ConfState cs = rn.conf_state();
    auto in = [](const std::vector<uint64_t>& v, uint64_t id) {
      return std::find(v.begin(), v.end(), id) != v.end();
    };
    ConfChangeV2 cc;
    if (!cs.voters_outgoing.empty()) {
      if (cs.auto_leave) return;  // the leader leaves by itself
    } else {
      std::vector<uint64_t> outsiders, learners = cs.learners, voters = cs.voters;
      for (auto& n : nodes_) {
        if (!in(cs.voters, n->id) && !in(cs.learners, n->id)) outsiders.push_back(n->id);
      }
      switch (rng_.below(5)) {
        case 0:
          if (outsiders.empty()) return;
          cc.changes.push_back(
              {ConfChangeType::AddLearnerNode, outsiders[rng_.below(outsiders.size())]});
          break;
        case 1:
          if (learners.empty()) return;
          cc.changes.push_back({ConfChangeType::AddNode, learners[rng_.below(learners.size())]});
          break;
        case 2: {
          // Remove or demote a voter, often the leader itself.
          if (voters.size() < 2) return;
          uint64_t out = rng_.chance(400) ? l.id : voters[rng_.below(voters.size())];
          cc.changes.push_back(
              {rng_.chance(500) ? ConfChangeType::RemoveNode : ConfChangeType::AddLearnerNode,
               out});
          break;
        }
        case 3: {
          // Swap a voter (often the leader) for a learner or an outsider through a joint
          // configuration, which leaves the leader only in the outgoing half.
          std::vector<uint64_t> in_cands = learners;
          in_cands.insert(in_cands.end(), outsiders.begin(), outsiders.end());
          if (in_cands.empty()) return;
          uint64_t out = rng_.chance(400) ? l.id : voters[rng_.below(voters.size())];
          cc.changes.push_back({ConfChangeType::AddNode, in_cands[rng_.below(in_cands.size())]});
          cc.changes.push_back(
              {rng_.chance(500) ? ConfChangeType::RemoveNode : ConfChangeType::AddLearnerNode,
               out});
          cc.transition = static_cast<ConfChangeTransition>(rng_.below(3));
          break;
        }
        default:
          if (learners.empty()) return;
          cc.changes.push_back({ConfChangeType::RemoveNode, learners[rng_.below(learners.size())]});
          break;
      }
    }
    auto r = rn.propose_conf_change(cc);
    note(fmt::format("leader {} proposes conf change ({} changes, transition {}): {}", l.id,
                     cc.changes.size(), static_cast<int>(cc.transition),
                     r ? "ok" : r.error().display()));
  }

  void client_ops() {
    if (faults_ && rng_.chance(300)) {
      if (SimNode* n = random_up()) {
        std::string w = fmt::format("w{}", write_seq_++);
        auto r = n->node->propose("", w);
        if (r) note(fmt::format("node {} proposes {}", n->id, w));
      }
    }
    if (rng_.chance(80)) {
      if (SimNode* n = random_up()) read(*n);
    }
    if (faults_ && rng_.chance(20)) {
      if (SimNode* l = leader()) change_membership(*l);
    }
    if (faults_ && rng_.chance(8)) {
      if (SimNode* l = leader()) {
        auto voters = l->node->voter_ids();
        std::vector<uint64_t> v(voters.begin(), voters.end());
        uint64_t target = v[rng_.below(v.size())];
        l->node->transfer_leader(target);
        note(fmt::format("leader {} transfers to {}", l->id, target));
      }
    }
    if (rng_.chance(15)) {
      if (SimNode* n = random_up()) {
        uint64_t first = n->storage->first_index().value();
        if (n->sm_index >= first + 4) {
          std::string data(16, '\0');
          std::memcpy(data.data(), &n->sm_index, 8);
          std::memcpy(data.data() + 8, &n->sm_hash, 8);
          auto r = n->storage->create_snapshot(n->sm_index, n->storage->conf_state(), data);
          if (r) note(fmt::format("node {} compacts to {}", n->id, n->sm_index));
        }
      }
    }
  }

  void read(SimNode& n) {
    std::string ctx = fmt::format("r{}", read_seq_++);
    inv_.on_read_start(ctx, completed_);
    // A request forwarded to a leader (or its answer) may be lost with a message while faults
    // last; one kept by a leader is answered or refused by it.
    bool lost_ok = faults_ && n.node->role() != StateRole::Leader;
    reads_pending_[ctx] = PendingReadAsk{n.id, n.incarnation, lost_ok};
    n.node->read_index(ctx);
    note(fmt::format("node {} reads {} (completed {})", n.id, ctx, completed_));
    handle_ready(n);
  }

  // Reads that must still be answered or refused: asked where no message can lose them, by a node
  // that has not crashed since.
  std::vector<std::string> unanswered_reads() const {
    std::vector<std::string> out;
    for (const auto& [ctx, ask] : reads_pending_) {
      const SimNode& n = *nodes_.at(ask.node);
      if (ask.may_be_lost || !n.node || n.incarnation != ask.incarnation) continue;
      out.push_back(ctx);
    }
    return out;
  }

  void faults() {
    if (rng_.chance(15)) {
      cuts_.clear();
      note("network healed");
    }
    if (rng_.chance(12)) {
      // A partition: one side cannot talk to the other, possibly in one direction only.
      std::set<uint64_t> side;
      for (auto& n : nodes_) {
        if (rng_.chance(400)) side.insert(n->id);
      }
      bool one_way = rng_.chance(300);
      for (auto a : side) {
        for (auto& b : nodes_) {
          if (side.count(b->id)) continue;
          cuts_.insert({a, b->id});
          if (!one_way) cuts_.insert({b->id, a});
        }
      }
      note(fmt::format("partition of {} nodes{}", side.size(), one_way ? " (one way)" : ""));
    }
    if (rng_.chance(8)) {
      // Cut the leader off, sometimes only in one direction: a stale leader must not serve reads.
      if (SimNode* l = leader()) {
        bool in_only = rng_.chance(300);
        for (auto& n : nodes_) {
          if (n->id == l->id) continue;
          cuts_.insert({l->id, n->id});
          if (!in_only) cuts_.insert({n->id, l->id});
        }
        note(fmt::format("leader {} cut off{}", l->id, in_only ? " (outbound)" : ""));
      }
    }
    if (rng_.chance(6)) {
      uint64_t a = rng_.below(nodes_.size()), b = rng_.below(nodes_.size());
      if (a != b) cuts_.insert({a, b});
    }
    if (rng_.chance(5)) {
      if (SimNode* n = random_up()) crash(*n);
    }
    for (auto& n : nodes_) {
      if (!n->node && rng_.chance(60)) start(*n);
    }
  }

  void deliver() {
    std::vector<InFlight> due;
    std::vector<InFlight> later;
    for (auto& f : network_) (f.at <= now_ ? due : later).push_back(std::move(f));
    network_ = std::move(later);
    // Reordering: messages due in the same step arrive in any order.
    for (size_t i = due.size(); i > 1; --i) std::swap(due[i - 1], due[rng_.below(i)]);
    for (auto& f : due) {
      SimNode& to = *nodes_.at(f.m.to);
      if (!to.node) continue;
      if (faults_ && cut(f.m.from, f.m.to)) continue;
      (void)to.node->step(f.m);
      handle_ready(to);
    }
  }

  void step(bool with_faults) {
    faults_ = with_faults;
    if (faults_) faults();
    client_ops();
    for (auto& n : nodes_) {
      if (n->node && !n->to_apply.empty() && rng_.chance(faults_ ? 300 : 600)) {
        drain(*n, 1 + rng_.below(n->to_apply.size()));
        handle_ready(*n);
      }
    }
    for (auto& n : nodes_) {
      if (n->node) {
        n->node->tick();
        handle_ready(*n);
      }
    }
    deliver();
    for (auto [from, to] : std::exchange(unreachable_, {})) {
      SimNode& n = *nodes_.at(from);
      if (n.node) n.node->report_unreachable(to);
    }
    for (auto& n : nodes_) {
      handle_ready(*n);
      observe(*n);
    }
  }

  bool converged(uint64_t marker_index) {
    SimNode* l = leader();
    if (!l || marker_index == 0) return false;
    ConfState cs = l->node->conf_state();
    std::vector<uint64_t> members = cs.voters;
    members.insert(members.end(), cs.learners.begin(), cs.learners.end());
    members.insert(members.end(), cs.voters_outgoing.begin(), cs.voters_outgoing.end());
    for (auto id : members) {
      SimNode& n = *nodes_.at(id);
      if (!n.node || n.sm_index < marker_index || n.node->committed() != l->node->committed() ||
          n.sm_index != n.node->committed() || !n.to_apply.empty()) {
        return false;
      }
    }
    return true;
  }

  void settle() {
    cuts_.clear();
    for (auto& n : nodes_) {
      if (!n->node) start(*n);
    }
    note("faults stop");
    uint64_t marker = 0;
    bool had_leader = false;
    for (int i = 0; i < opts_.settle_steps && !failure_; ++i, ++now_) {
      step(false);
      SimNode* l = leader();
      had_leader |= l != nullptr;
      if (!had_leader && i >= kLeaderBound) {
        failure_ =
            fmt::format("no leader {} steps after the faults stopped:{}", kLeaderBound, describe());
        break;
      }
      if (l && l->node->pending_conf_index() <= l->node->applied()) {
        ConfState cs = l->node->conf_state();
        // A joint configuration entered explicitly is left explicitly.
        if (!cs.voters_outgoing.empty() && !cs.auto_leave) {
          (void)l->node->propose_conf_change(ConfChangeV2{});
        }
      }
      if (l && marker == 0) {
        if (l->node->propose("", "marker")) marker = l->node->last_index();
      }
      if (marker != 0 && l && l->node->raft().log().term(marker).value_or(0) == 0) marker = 0;
      if (converged(marker)) {
        check_reads_after_healing();
        return;
      }
      // A marker lost with its leader is proposed again.
      if (marker != 0 && (!l || i % 200 == 199)) marker = 0;
    }
    if (!failure_) failure_ = "the group did not converge after the faults stopped:" + describe();
  }

  std::string describe() {
    std::string state;
    {
      for (auto& n : nodes_) {
        if (!n->node) {
          state += fmt::format("\n  node {} down", n->id);
          continue;
        }
        ConfState cs = n->node->conf_state();
        state += fmt::format(
            "\n  node {} {} term {} leader {} commit {} applied {} (core {}) last {} voters [{}] "
            "learners [{}] outgoing [{}]",
            n->id, role_name(n->node->role()), n->node->term(),
            n->node->leader() ? std::to_string(*n->node->leader()) : "none", n->node->committed(),
            n->sm_index, n->node->applied(), n->node->last_index(), fmt::join(cs.voters, ","),
            fmt::join(cs.learners, ","), fmt::join(cs.voters_outgoing, ","));
        state += fmt::format(" promotable {} to_apply {}", n->node->raft().promotable(),
                             n->to_apply.size());
        if (n->node->role() == StateRole::Leader) {
          for (const auto& [id, pr] : n->node->raft().tracker().progress()) {
            state += fmt::format(
                "\n    progress {}: match {} next {} state {} paused {} active {} "
                "pending snapshot {} inflight {}",
                id, pr.match, pr.next, static_cast<int>(pr.state), pr.is_paused(), pr.recent_active,
                pr.pending_snapshot, pr.inflights.count());
          }
          state += fmt::format("\n    first index {}", n->node->raft().log().first_index());
        }
      }
    }
    return state;
  }

  // After healing, every read still pending where nothing can lose it, and a fresh read at every
  // node, is answered or refused within a bounded number of steps.
  void check_reads_after_healing() {
    for (auto& n : nodes_) read(*n);
    for (int i = 0; i < kReadBound && !failure_; ++i, ++now_) {
      if (unanswered_reads().empty()) return;
      step(false);
    }
    if (failure_) return;
    auto left = unanswered_reads();
    if (left.empty()) return;
    std::string which;
    for (const auto& ctx : left) {
      which += fmt::format(" {}@{}", ctx, reads_pending_.at(ctx).node);
    }
    failure_ = fmt::format("reads neither answered nor refused {} steps after healing:{}{}",
                           kReadBound, which, describe());
  }

  static constexpr int kLeaderBound = 600;
  static constexpr int kReadBound = 200;

  SimOptions opts_;
  Rng rng_;
  HostStyle host_;
  std::vector<std::pair<uint64_t, uint64_t>> unreachable_;  // (sender, peer) of messages cut
  std::vector<std::unique_ptr<SimNode>> nodes_;
  std::vector<InFlight> network_;
  std::set<std::pair<uint64_t, uint64_t>> cuts_;
  Invariants inv_;
  std::map<uint64_t, uint64_t> hash_at_;
  std::map<uint64_t, ConfState> conf_at_;  // index of a membership change -> resulting membership
  std::set<std::pair<uint64_t, uint64_t>> leaders_seen_;
  std::deque<std::string> trace_;
  std::optional<std::string> failure_;
  uint64_t now_ = 0;
  uint64_t seq_ = 0;
  uint64_t completed_ = 0;
  uint64_t write_seq_ = 0;
  uint64_t read_seq_ = 0;
  uint64_t reads_checked_ = 0;
  uint64_t reads_refused_ = 0;
  std::map<std::string, PendingReadAsk> reads_pending_;
  bool delayed_apply_ = false;
  uint64_t snapshots_installed_ = 0;
  bool faults_ = true;
};

}  // namespace

SimResult run_simulation(const SimOptions& opts) { return Simulation(opts).run(); }

}  // namespace kelvarin::raft::core::testutil
