// An in-process group of consensus nodes for tests: each node persists into its own MemStorage,
// applies committed entries to a list, and applies membership changes; messages travel through a
// queue that tests can filter, hold back or drop.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "raft/core/raw_node.h"
#include "raft/core/storage.h"

namespace kelvarin::raft::core::testutil {

struct TestNode {
  uint64_t id = 0;
  std::shared_ptr<MemStorage> storage;
  std::unique_ptr<RawNode> node;
  // Normal entries with data, in apply order: (index, data).
  std::vector<std::pair<uint64_t, std::string>> applied;
  uint64_t applied_index = 0;
  std::vector<ReadState> read_states;
  std::vector<ConfState> conf_states;
  // While set, the host applies nothing: committed entries wait in `held` (a host whose state
  // machine lags behind), and are applied in order once it is cleared.
  bool hold_apply = false;
  std::vector<Entry> held;
};

Config test_config(uint64_t id);

class Cluster {
 public:
  // Voters `ids`; `tweak` adjusts each node's configuration.
  explicit Cluster(const std::vector<uint64_t>& ids, std::function<void(Config&)> tweak = nullptr);

  // Adds a node with the given initial membership (an empty one for a node joining later).
  TestNode& add_node(uint64_t id, const ConfState& cs);
  // Adds a node whose storage was prepared by the test.
  TestNode& add_node_with_storage(uint64_t id, std::shared_ptr<MemStorage> storage);

  TestNode& operator[](uint64_t id) { return *nodes_.at(id); }
  RawNode& node(uint64_t id) { return *nodes_.at(id)->node; }
  std::vector<uint64_t> ids() const;

  // Runs every ready cycle until no node has one (messages are queued, not delivered).
  void process_all();
  void process(uint64_t id);
  // Delivers queued messages (and everything they cause) until the network is quiet.
  void stabilize(int max_rounds = 1000);
  // Delivers only the messages queued now; returns how many were delivered.
  size_t deliver_once();
  void tick(uint64_t id, int n = 1);
  // Ticks a node until it campaigns, then stabilizes.
  void elect(uint64_t id);

  // Messages from a to b are dropped while cut.
  void cut(uint64_t a, uint64_t b) { cut_.insert({a, b}); }
  void isolate(uint64_t id);
  void heal() { cut_.clear(); }
  std::function<bool(const Message&)> drop_if;
  // Rewrites a message on its way (after drop_if).
  std::function<void(Message&)> mutate;

  std::vector<Message>& queue() { return queue_; }
  std::optional<uint64_t> leader_of_term() const;
  Config config_for(uint64_t id) const;

 private:
  void apply_entries(TestNode& n, const std::vector<Entry>& ents);

  std::function<void(Config&)> tweak_;
  std::map<uint64_t, std::unique_ptr<TestNode>> nodes_;
  std::vector<Message> queue_;
  std::set<std::pair<uint64_t, uint64_t>> cut_;
};

}  // namespace kelvarin::raft::core::testutil
