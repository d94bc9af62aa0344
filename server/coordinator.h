// `Coordinator`: the node's request router. Every Cypher request asks it for a plan before any
// engine runs: one engine, a fan-out over the node's owner shards, or a rejection that tells the
// client where to go (NotLeader) or that its cached routing is out of date (RoutingStale).
//
// This node shape has one engine and no routing table: every request is served locally by that
// engine, and no rejection arises from routing. The planning rules are written over the list of
// owner-shard engines, so a read without a routing key fans out as soon as a node holds more
// than one.
//
// Immutable after construction; shared by every service for the life of the process.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "types/value.h"

namespace kelvarin::exec {
class Engine;
}

namespace kelvarin::server {

class NodeMetricsSource;

using ShardEngine = std::pair<uint32_t, std::shared_ptr<exec::Engine>>;

// Routing answers, shared by routing outcomes and plans.
struct NotLeader {
  std::string leader_addr;
  uint64_t leader_node = 0;
};
struct RoutingStale {
  uint64_t current_epoch = 0;
};

struct RouteLocal {};
using RouteOutcome = std::variant<RouteLocal, NotLeader, RoutingStale>;

// The plan of one Cypher request.
struct CypherSingle {
  std::shared_ptr<exec::Engine> engine;
};
struct CypherFanOut {
  std::vector<ShardEngine> shards;  // ascending shard id
};
using CypherPlan = std::variant<CypherSingle, CypherFanOut, NotLeader, RoutingStale>;

// The routing key of request parameters: the `group_id` entry when it is a string, else empty.
std::string_view routing_key(const types::ValueMap& params);

class Coordinator {
 public:
  // The bare single-shard node: its one engine serves every request.
  static std::shared_ptr<Coordinator> single_engine(std::shared_ptr<exec::Engine> engine,
                                                    uint64_t node_id);

  uint64_t node_id() const { return node_id_; }
  const std::shared_ptr<exec::Engine>& default_engine() const { return default_engine_; }

  // Routing of a read by its parameters, of a document by its content id, and to a named shard.
  RouteOutcome route(const types::ValueMap& params, uint64_t client_epoch) const;
  RouteOutcome route_content(std::string_view content_id, uint64_t client_epoch) const;
  RouteOutcome route_exact_shard(uint32_t shard) const;

  // The engine that serves a group (callers ask after a local outcome).
  std::shared_ptr<exec::Engine> engine_for(const types::ValueMap& params) const;
  std::shared_ptr<exec::Engine> content_engine_for(std::string_view content_id) const;
  // The shard a request's load is counted against.
  uint32_t owner_shard_of(const types::ValueMap& params) const;
  // The engines a read can fan out over, ascending shard id.
  std::vector<ShardEngine> owner_shard_engines() const;

  // A write, or a read with a non-empty string `group_id`, goes to the owner shard of its key; a
  // read without one fans out when the node holds more than one owner-shard engine. A write is
  // never fanned out.
  CypherPlan plan_cypher(const types::ValueMap& params, bool write, uint64_t client_epoch) const;

 private:
  Coordinator(std::shared_ptr<exec::Engine> engine, uint64_t node_id);

  // Plans the request on the owner shard of its key.
  CypherPlan plan_routed(const types::ValueMap& params, bool write, uint64_t client_epoch) const;

  std::shared_ptr<exec::Engine> default_engine_;
  uint64_t node_id_;
};

// The shard rows of the node's metrics page: one set per owner-shard engine, ascending shard id.
// A node without raft groups of its own to report (the bare node's one group is the engine's)
// adds no raft rows.
std::shared_ptr<const NodeMetricsSource> coordinator_metrics_source(
    std::shared_ptr<const Coordinator> coordinator);

}  // namespace kelvarin::server
