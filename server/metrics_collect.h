// Gathering one scrape of the node's metrics: the process-wide cells (start instant, the source of
// shard and raft rows), the process figures read at scrape time, and the page text.
//
// Nothing is cached between scrapes; concurrent scrapes each build their own snapshot.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/prometheus.h"

namespace kelvarin::storage {
class Store;
}
namespace kelvarin::index::hnsw {
class HnswRegistry;
}
namespace kelvarin::raft {
struct Status;
}

namespace kelvarin::server {

// What the node's shards and raft groups report. The node's coordinator implements it, with the
// helpers below for each (shard, engine) pair and each hosted group.
class NodeMetricsSource {
 public:
  virtual ~NodeMetricsSource() = default;
  // Appends store, HNSW, vector-search and enrichment rows per owner shard (ascending shard id),
  // then one raft row per hosted group (ascending group id).
  virtual void add_rows(NodeMetricsSnapshot& out) const = 0;
};

namespace node_metrics {

// Records now as the process start for the uptime gauge; only the first call counts.
void mark_start();
// Makes `source` the one whose shards the page reports; only the first registration counts.
void register_source(std::shared_ptr<const NodeMetricsSource> source);

// A fresh snapshot: build identity, uptime, resident memory, budgets, resource settings and the
// registered source's rows. Never fails.
NodeMetricsSnapshot collect();

// The whole /metrics page: the language-model usage families, then the node families.
std::string page();

// The VmRSS figure of a /proc/<pid>/status text, in bytes: the first "VmRSS:" line decides.
std::optional<uint64_t> parse_vm_rss(std::string_view status_text);

// The resources.* settings of the registry whose variable the environment sets to a non-empty
// value, in registry order.
std::vector<SettingRow> resource_settings(
    const std::function<std::optional<std::string>(std::string_view)>& env);

// The label of an enrichment state number; "unknown" outside 0..11.
std::string_view enrich_state_label(int state);

// Store, HNSW, vector-search and enrichment rows of one owner shard; `hnsw` may be null. A failed
// enrichment scan adds no enrichment rows.
void add_shard_rows(uint32_t shard, const storage::Store& store,
                    const index::hnsw::HnswRegistry* hnsw, NodeMetricsSnapshot& out);

// The raft row of one hosted group.
RaftRow raft_row(uint32_t group, const raft::Status& status);

}  // namespace node_metrics
}  // namespace kelvarin::server
