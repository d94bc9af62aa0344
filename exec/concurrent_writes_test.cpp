// Write scripts from several threads on one engine over a real store, each thread mixing MERGEs of
// a few shared nodes and relationships, counters kept on a shared node (in whole scripts and in
// chunks of CALL { ... } IN TRANSACTIONS), new labels, detaching and plain deletes, and reads of
// what the others write. Afterwards no increment is lost, every label name has its own id, and the
// store passes the apply path's own checks: every record decodes, every relationship stands on
// both its ends, and its incidence rows and each node's incidence summary are exact.
//
// The runs are seeded and bounded by script counts, never by time.
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "exec/testutil/engine_write_fixture.h"
#include "graph/apply/bounded_read.h"
#include "graph/stored_records.h"
#include "graph/schema.h"
#include "storage/keys.h"

namespace kelvarin::exec {
namespace {

using testing::U;
using testing::US;
using types::Value;

constexpr int kThreads = 6;
constexpr int kScriptsEach = 150;
constexpr uint8_t kNodes = 10;

// What is wrong with the shard's graph, one line per fault; empty for a sound store.
std::vector<std::string> graph_faults(const storage::Store& store, uint32_t shard) {
  std::vector<std::string> faults;
  auto txn = store.begin();
  graph::apply::AuthorizationBudget budget;
  const std::string prefix = storage::keys::shard_prefix(shard);
  std::set<types::Uuid16> nodes;
  auto node_rows = txn.new_iterator(store.cf(storage::Cf::g_node));
  for (node_rows.seek(prefix); node_rows.valid() && node_rows.key().starts_with(prefix);
       node_rows.next()) {
    auto node = graph::apply::decode_stored_node_at(node_rows.key(), node_rows.value(), shard);
    if (!node) {
      faults.push_back("node row: " + node.error().display());
      continue;
    }
    nodes.insert(*uuid_from_bytes(node->uuid()));
  }
  auto edge_rows = txn.new_iterator(store.cf(storage::Cf::g_edge));
  for (edge_rows.seek(prefix); edge_rows.valid() && edge_rows.key().starts_with(prefix);
       edge_rows.next()) {
    auto edge = graph::apply::decode_stored_edge_at(edge_rows.key(), edge_rows.value(), shard);
    if (!edge) {
      faults.push_back("edge row: " + edge.error().display());
      continue;
    }
    const std::string name = uuid_to_string(*uuid_from_bytes(edge->edge_uuid()));
    for (const std::string* end : {&edge->src(), &edge->dst()}) {
      if (!nodes.contains(*uuid_from_bytes(*end))) faults.push_back(name + " lacks an end");
    }
    if (auto s = graph::apply::validate_edge_incidence_exact(txn, store, shard, *edge, budget);
        !s) {
      faults.push_back(name + " incidence: " + s.error().display());
    }
  }
  for (const auto& n : nodes) {
    if (auto s = graph::apply::validate_endpoint_incidence_summary(txn, store, shard, n, budget);
        !s) {
      faults.push_back(uuid_to_string(n) + " summary: " + s.error().display());
    }
  }
  return faults;
}

class ConcurrentWrites : public testing::EngineWriteFixture {};

TEST_F(ConcurrentWrites, NoIncrementIsLostAndTheStoreStaysSound) {
  // Each script, with $x and $y drawn from the shared nodes and $r from the shared relationships;
  // a refusal (a plain delete of a node with relationships) is an answer, not a failure.
  struct Kind {
    const char* script;
    int increments;  // what the script adds to the shared counter when it succeeds
  };
  const std::vector<Kind> kinds = {
      {"MERGE (c:Entity {uuid: $c, name: 'counter'}) SET c.n = coalesce(c.n, 0) + 1", 1},
      {"UNWIND [1, 2, 3] AS i CALL (i) { MERGE (c:Entity {uuid: $c, name: 'counter'}) SET c.n = "
       "coalesce(c.n, 0) + 1 } IN TRANSACTIONS OF 1 ROWS",
       3},
      {"MERGE (n:Entity {uuid: $x, name: 'n'}) SET n:$($label)", 0},
      {"MERGE (a:Entity {uuid: $x, name: 'a'}) MERGE (b:Entity {uuid: $y, name: 'b'}) MERGE "
       "(a)-[r:R {uuid: $r}]->(b) SET r.by = $t",
       0},
      {"MATCH (a {uuid: $x}) DETACH DELETE a", 0},
      {"MATCH (a {uuid: $x}) DELETE a", 0},
      {"MATCH ()-[r {uuid: $r}]->() DELETE r", 0},
  };
  std::mutex mu;
  std::map<std::string, int> unexpected;
  std::vector<int> counted(kThreads, 0);
  auto writer = [&](int t) {
    std::mt19937 rng(static_cast<uint32_t>(t) * 7919u + 1u);
    for (int i = 0; i < kScriptsEach; ++i) {
      const Kind& kind = kinds[rng() % kinds.size()];
      const types::ValueMap params = {{"x", Value(US(static_cast<uint8_t>(1 + rng() % kNodes), 1))},
                                      {"y", Value(US(static_cast<uint8_t>(1 + rng() % kNodes), 1))},
                                      {"r", Value(US(static_cast<uint8_t>(rng() % 30), 2))},
                                      {"c", Value(US(0, 3))},
                                      {"t", Value(int64_t{t})},
                                      {"label", Value("L" + std::to_string(rng() % 12))}};
      auto r = engine_->execute_consistent(kind.script, params, "", ReadConsistency::Leader, 0);
      if (r) {
        counted[t] += kind.increments;
      } else if (r.error().display().find("existing relationships") == std::string::npos) {
        std::lock_guard lock(mu);
        ++unexpected[r.error().display()];
      }
      // A read of what the others write: every relationship it meets has both its ends.
      auto q = engine_->execute_consistent("MATCH (a {uuid: $x})-[r]-(b) RETURN a.name, b.name",
                                           params, "", ReadConsistency::Leader, 0);
      if (!q) {
        std::lock_guard lock(mu);
        ++unexpected["read: " + q.error().display()];
        continue;
      }
      for (const auto& row : q->rows) {
        for (const auto& [name, v] : row.bindings()) {
          if (!v.is_null()) continue;
          std::lock_guard lock(mu);
          ++unexpected["a relationship read without its end " + name];
        }
      }
    }
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) threads.emplace_back(writer, t);
  for (auto& t : threads) t.join();

  EXPECT_TRUE(unexpected.empty()) << unexpected.begin()->first;
  int increments = 0;
  for (int c : counted) increments += c;
  const auto counter = stored_node(U(0, 3));
  ASSERT_TRUE(counter);
  const auto n = counter->attributes().find("n");
  ASSERT_NE(n, counter->attributes().end());
  EXPECT_EQ(n->second.int_value(), increments);

  EXPECT_EQ(graph_faults(store(), kShard), std::vector<std::string>());
  auto txn = store().begin();
  auto registry = graph::SchemaRegistry::load(txn, store(), kShard);
  ASSERT_TRUE(registry) << registry.error().display();
  std::map<uint32_t, std::string> names;
  for (int l = 0; l < 12; ++l) {
    const std::string name = "L" + std::to_string(l);
    const auto label = registry->label_id(name);
    if (!label) continue;
    const auto [it, fresh] = names.emplace(*label, name);
    EXPECT_TRUE(fresh) << name << " and " << it->second << " share id " << *label;
  }
}

}  // namespace
}  // namespace kelvarin::exec
