// The node's Prometheus text: a snapshot of what one scrape gathered, and its rendering.
//
// The page served at /metrics is the language-model usage families followed by the node families,
// in a fixed order and with fixed help texts, because dashboards and alerts key on the exact names
// (some of which draw lint warnings; they stay as they are).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelvarin::server {

// Build identity labels of kelvarin_build_info.
struct BuildLabels {
  std::string version;
  std::string sha;
  std::string built;
};

struct MemoryView {
  std::string source;
  uint64_t ceiling_bytes = 0;
  uint64_t budget_bytes = 0;
  uint64_t memtable_pool_bytes = 0;
};

struct CpuView {
  std::string source;
  uint64_t millis = 0;
  uint64_t request_millis = 0;
};

struct StoreRow {
  uint32_t shard = 0;
  uint64_t total_bytes = 0;
  uint64_t sstables = 0;
  uint64_t column_families = 0;
  uint64_t cache_hits = 0;
  uint64_t cache_misses = 0;
  uint64_t wal_syncs = 0;
};

struct RaftRow {
  uint32_t group = 0;
  bool is_leader = false;
  uint64_t leader_id = 0;
  uint64_t term = 0;
  uint64_t applied_index = 0;
  uint64_t committed_index = 0;
  uint64_t last_log_index = 0;
};

struct EnrichmentRow {
  uint32_t shard = 0;
  std::string state;
  uint64_t count = 0;
};

struct LlmLatencyRow {
  std::string provider;
  std::string model;
  std::string role;
  std::string kind;
  double p50_ms = 0;
  double avg_ms = 0;
  double max_ms = 0;
  uint32_t window_secs = 300;
};

struct HnswRow {
  uint32_t shard = 0;
  uint8_t vkind = 0;
  uint64_t nodes = 0;
  uint64_t live_nodes = 0;
};

struct VectorSearchRow {
  uint32_t shard = 0;
  double p50_ms = 0;
  double avg_ms = 0;
  double max_ms = 0;
  uint64_t searches = 0;
};

struct SettingRow {
  std::string key;
  std::string value;
};

struct NodeMetricsSnapshot {
  BuildLabels build;
  std::optional<uint64_t> resident_bytes;
  uint64_t uptime_secs = 0;
  std::optional<MemoryView> memory;  // with it, the CPU view is written too
  CpuView cpu;
  std::vector<StoreRow> stores;
  std::vector<RaftRow> rafts;
  std::vector<EnrichmentRow> enrichment;
  std::vector<LlmLatencyRow> llm_latency;
  std::vector<HnswRow> hnsw;
  std::vector<VectorSearchRow> vector_search;
  std::vector<SettingRow> settings;
};

// One row of the language-model usage counters, per (provider, model, role, kind).
struct LlmUsageRow {
  std::string provider;
  std::string model;
  std::string role;
  std::string kind;  // "chat", "structured", "embed" or "rerank"
  uint64_t calls = 0;
  uint64_t errors = 0;
  uint64_t input_tokens = 0;
  uint64_t output_tokens = 0;
  uint64_t cost_micro_usd = 0;
  uint8_t cost_source = 0;  // 0 none, 1 table, 2 included, 3 reply
  uint64_t list_cost_micro_usd = 0;
};

// Backslash doubled, then double quote escaped, then line feed written as \n; bytes that are not
// UTF-8 become U+FFFD first.
std::string escape_label(std::string_view text);

// A latency or cost: an integer when the value is integral and below 10^15 in magnitude, else the
// shortest decimal that reads back as the same double, never with an exponent.
std::string format_f64(double v);

// The six usage families; with no rows, their twelve header lines.
std::string render_llm_usage(const std::vector<LlmUsageRow>& rows);

// The node families; a family with nothing to report is left out, header lines included.
std::string render_node_metrics(const NodeMetricsSnapshot& s);

// The content type of the page.
inline constexpr std::string_view kMetricsContentType = "text/plain; version=0.0.4; charset=utf-8";

}  // namespace kelvarin::server
