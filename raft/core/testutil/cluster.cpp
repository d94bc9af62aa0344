/*
 * Runs a group of consensus nodes in one process, with a shared queue in place of the network.
 * Processing a node turns each Ready into storage writes, applied entries and queued messages;
 * delivering takes the queued batch, filters it, steps the receivers and processes the nodes
 * again.
 */
#include "raft/core/testutil/cluster.h"

#include <gtest/gtest.h>

#include "raft/core/codec.h"

namespace kelvarin::raft::core::testutil {

Config test_config(uint64_t id) {
  Config c;
  c.id = id;
  c.heartbeat_tick = 1;
  c.election_tick = 10;
  c.max_size_per_msg = 1 << 20;
  c.max_inflight_msgs = 256;
  return c;
}

// tweak_ is set before the body runs because add_node reads it through config_for.
Cluster::Cluster(const std::vector<uint64_t>& ids, std::function<void(Config&)> tweak)
    : tweak_(std::move(tweak)) {
  ConfState cs;
  cs.voters = ids;
  for (auto id : ids) add_node(id, cs);
}

Config Cluster::config_for(uint64_t id) const {
  Config c = test_config(id);
  if (tweak_) tweak_(c);
  return c;
}

TestNode& Cluster::add_node(uint64_t id, const ConfState& cs) {
  return add_node_with_storage(id, std::make_shared<MemStorage>(cs));
}

TestNode& Cluster::add_node_with_storage(uint64_t id, std::shared_ptr<MemStorage> storage) {
  auto n = std::make_unique<TestNode>();
  n->id = id;
  n->storage = std::move(storage);
  Config c = config_for(id);
  // Set after the tweak, so it overrides any applied index chosen there. Entries up to the stored
  // commit count as applied and do not show up in the node's applied list.
  c.applied = n->storage->hard_state().commit;
  auto rn = RawNode::create(c, n->storage);
  if (!rn) ADD_FAILURE() << "create node " << id << ": " << rn.error().display();
  n->node = std::move(*rn);
  n->applied_index = c.applied;
  auto& ref = *n;
  // A node already stored under this id is destroyed here, and references to it become invalid.
  // The new reference stays good because moving the unique_ptr does not move the node.
  nodes_[id] = std::move(n);
  return ref;
}

std::vector<uint64_t> Cluster::ids() const {
  std::vector<uint64_t> out;
  for (const auto& [id, n] : nodes_) out.push_back(id);
  return out;
}

void Cluster::apply_entries(TestNode& n, const std::vector<Entry>& ents) {
  if (n.hold_apply) {
    n.held.insert(n.held.end(), ents.begin(), ents.end());
    return;
  }
  // Held entries are older than the new ones and go first. The list is emptied before the
  // recursive call, so that call does not come back here.
  if (!n.held.empty()) {
    auto held = std::move(n.held);
    n.held.clear();
    apply_entries(n, held);
  }
  for (const auto& e : ents) {
    if (e.type == EntryType::Normal) {
      // An empty normal entry is not recorded but still moves applied_index.
      if (!e.data.empty()) n.applied.emplace_back(e.index, e.data);
    } else {
      auto cc = conf_change_of(e);
      if (!cc) {
        ADD_FAILURE() << cc.error();
        continue;
      }
      auto cs = n.node->apply_conf_change(*cc);
      if (!cs) ADD_FAILURE() << "node " << n.id << ": " << cs.error().display();
      if (cs) {
        // Stored so that a node created later on this storage starts from the membership it had
        // applied.
        n.storage->set_conf_state(*cs);
        n.conf_states.push_back(*cs);
      }
    }
    n.applied_index = e.index;
  }
}

void Cluster::process(uint64_t id) {
  TestNode& n = *nodes_.at(id);
  // The hold was lifted since the last call. The held entries are applied even if the node has no
  // Ready, and the core is told how far the host got.
  if (!n.hold_apply && !n.held.empty()) {
    apply_entries(n, {});
    n.node->advance_apply_to(n.applied_index);
  }
  while (n.node->has_ready()) {
    Ready rd = n.node->ready();
    for (auto& m : rd.messages) queue_.push_back(std::move(m));
    // The snapshot goes in before the entries, since it replaces the whole log and would wipe
    // entries appended earlier.
    if (rd.snapshot) {
      auto r = n.storage->apply_snapshot(*rd.snapshot);
      if (!r) ADD_FAILURE() << r.error().display();
      n.applied_index = rd.snapshot->metadata.index;
    }
    if (!rd.entries.empty()) {
      auto r = n.storage->append(rd.entries);
      if (!r) ADD_FAILURE() << r.error().display();
    }
    if (rd.hard_state) n.storage->set_hard_state(*rd.hard_state);
    // These wait until the entries and hard state are stored, because they may promise the
    // receiver something that must survive a crash.
    for (auto& m : rd.persisted_messages) queue_.push_back(std::move(m));
    for (auto& rs : rd.read_states) n.read_states.push_back(rs);
    apply_entries(n, rd.committed_entries);
    LightReady lr = n.node->advance(rd);
    if (lr.commit_index) {
      // Only the commit index changes; term and vote are carried over from the stored state.
      HardState hs = n.storage->hard_state();
      hs.commit = *lr.commit_index;
      n.storage->set_hard_state(hs);
    }
    for (auto& m : lr.messages) queue_.push_back(std::move(m));
    apply_entries(n, lr.committed_entries);
    n.node->advance_apply_to(n.applied_index);
  }
}

void Cluster::process_all() {
  // One pass is enough, as processing a node only queues messages and cannot make another node
  // ready.
  for (auto& [id, n] : nodes_) process(id);
}

size_t Cluster::deliver_once() {
  process_all();
  // The batch is taken out whole, so messages caused by these deliveries wait for the next round.
  auto batch = std::move(queue_);
  queue_.clear();
  size_t delivered = 0;
  for (auto& m : batch) {
    if (cut_.count({m.from, m.to})) continue;
    if (drop_if && drop_if(m)) continue;
    if (mutate) mutate(m);
    // Looked up after mutate, so a rewritten receiver takes effect; a message to an unknown node
    // is skipped and not counted.
    auto it = nodes_.find(m.to);
    if (it == nodes_.end()) continue;
    (void)it->second->node->step(m);
    ++delivered;
  }
  process_all();
  return delivered;
}

void Cluster::stabilize(int max_rounds) {
  for (int i = 0; i < max_rounds; ++i) {
    process_all();
    if (queue_.empty()) return;
    deliver_once();
  }
  ADD_FAILURE() << "network did not settle";
}

void Cluster::tick(uint64_t id, int n) {
  for (int i = 0; i < n; ++i) nodes_.at(id)->node->tick();
  process(id);
}

// Campaigns at once, without ticking, and does not check that the node won.
void Cluster::elect(uint64_t id) {
  nodes_.at(id)->node->campaign();
  stabilize();
}

void Cluster::isolate(uint64_t id) {
  // Covers the nodes present now; one added later is still connected.
  for (const auto& [other, n] : nodes_) {
    if (other == id) continue;
    cut(id, other);
    cut(other, id);
  }
}

std::optional<uint64_t> Cluster::leader_of_term() const {
  std::optional<uint64_t> best;
  uint64_t best_term = 0;
  for (const auto& [id, n] : nodes_) {
    // An old leader may not know yet that it was replaced, so the highest term wins.
    if (n->node->role() == StateRole::Leader && n->node->term() >= best_term) {
      best = id;
      best_term = n->node->term();
    }
  }
  return best;
}

}  // namespace kelvarin::raft::core::testutil
