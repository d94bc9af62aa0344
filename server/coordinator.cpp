/*
 * Decides which engine serves a request, for a node that has exactly one. The `route` functions
 * say whether a request may run here, the engine getters say on what, and `plan_cypher` combines
 * them into a plan. The metrics source at the end walks the same engine list that planning uses,
 * so both see the same shards.
 */
#include "server/coordinator.h"

#include "exec/engine.h"
#include "server/metrics_collect.h"

namespace kelvarin::server {

// A missing `group_id`, one that is not a string and an empty string all give an empty view, which
// `plan_cypher` takes as no key. The view does not own its characters, so `params` must outlive
// it.
std::string_view routing_key(const types::ValueMap& params) {
  auto it = params.find("group_id");
  if (it == params.end()) return {};
  const std::string* s = it->second.if_string();
  return s ? std::string_view(*s) : std::string_view();
}

Coordinator::Coordinator(std::shared_ptr<exec::Engine> engine, uint64_t node_id)
    : default_engine_(std::move(engine)), node_id_(node_id) {}

std::shared_ptr<Coordinator> Coordinator::single_engine(std::shared_ptr<exec::Engine> engine,
                                                        uint64_t node_id) {
  return std::shared_ptr<Coordinator>(new Coordinator(std::move(engine), node_id));
}

// Without a routing table there is no epoch to be stale against and no other leader to name:
// the one engine serves everything.
RouteOutcome Coordinator::route(const types::ValueMap&, uint64_t) const { return RouteLocal{}; }

RouteOutcome Coordinator::route_content(std::string_view, uint64_t) const { return RouteLocal{}; }

// Unlike the routes by key, this one can refuse: the caller names a shard outright, and answering
// for another shard from this engine would return the wrong rows.
RouteOutcome Coordinator::route_exact_shard(uint32_t shard) const {
  if (shard == default_engine_->shard()) return RouteLocal{};
  return RoutingStale{0};
}

std::shared_ptr<exec::Engine> Coordinator::engine_for(const types::ValueMap&) const {
  return default_engine_;
}

std::shared_ptr<exec::Engine> Coordinator::content_engine_for(std::string_view) const {
  return default_engine_;
}

uint32_t Coordinator::owner_shard_of(const types::ValueMap&) const {
  return default_engine_->shard();
}

std::vector<ShardEngine> Coordinator::owner_shard_engines() const {
  return {{default_engine_->shard(), default_engine_}};
}

// Turns a routing outcome into a plan: a refusal is passed through unchanged, and an engine is
// looked up just for a local outcome. The unnamed flag has no effect on the choice.
CypherPlan Coordinator::plan_routed(const types::ValueMap& params, bool,
                                    uint64_t client_epoch) const {
  RouteOutcome r = route(params, client_epoch);
  if (auto* nl = std::get_if<NotLeader>(&r)) return *nl;
  if (auto* st = std::get_if<RoutingStale>(&r)) return *st;
  return CypherSingle{engine_for(params)};
}

CypherPlan Coordinator::plan_cypher(const types::ValueMap& params, bool write,
                                    uint64_t client_epoch) const {
  // Writes and keyed reads belong to one shard and never fan out. A read without a key would fan
  // out over several engines, but `owner_shard_engines` returns one here, so it ends in
  // `plan_routed` and becomes a `CypherSingle`.
  if (write || !routing_key(params).empty()) return plan_routed(params, write, client_epoch);
  auto engines = owner_shard_engines();
  if (engines.size() > 1) return CypherFanOut{std::move(engines)};
  return plan_routed(params, false, client_epoch);
}

namespace {

// Shares ownership of the coordinator, so a source still held by a metrics reader keeps it valid.
// The engines are asked for on every `add_rows` and not stored.
class CoordinatorMetrics final : public NodeMetricsSource {
 public:
  explicit CoordinatorMetrics(std::shared_ptr<const Coordinator> c) : c_(std::move(c)) {}
  void add_rows(NodeMetricsSnapshot& out) const override {
    for (const auto& [shard, engine] : c_->owner_shard_engines()) {
      node_metrics::add_shard_rows(shard, *engine->store(), engine->hnsw().get(), out);
    }
  }

 private:
  std::shared_ptr<const Coordinator> c_;
};

}  // namespace

std::shared_ptr<const NodeMetricsSource> coordinator_metrics_source(
    std::shared_ptr<const Coordinator> coordinator) {
  return std::make_shared<CoordinatorMetrics>(std::move(coordinator));
}

}  // namespace kelvarin::server
