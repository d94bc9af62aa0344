/*
 * Builds one snapshot of the node's metrics and turns it into the page text. page() calls
 * collect(), which fills in the build, uptime, memory, CPU and settings figures itself and then
 * hands the snapshot to the registered source to append its rows. add_shard_rows() and raft_row()
 * make the rows of one shard and one raft group for such a source. The start instant and the
 * source are process-wide, share one mutex and are set once, so a scrape shows them only after
 * they have been set.
 */
#include "server/metrics_collect.h"

#include <array>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

#include "graph/read.h"
#include "index/hnsw/registry.h"
#include "kelvarin/v1/records.pb.h"
#include "raft/driver_config.h"
#include "server/build_info.h"
#include "server/settings.h"
#include "storage/budget.h"
#include "storage/store.h"

namespace kelvarin::server::node_metrics {

namespace {

// Guards g_start and g_source. collect() lets go of it before calling the source, so a slow source
// does not hold up other scrapes.
std::mutex g_mu;
std::optional<std::chrono::steady_clock::time_point> g_start;
std::shared_ptr<const NodeMetricsSource> g_source;

// The name is copied because getenv needs a terminating NUL, which a string_view does not promise.
// A variable set to nothing comes back as an empty string, not nullopt.
std::optional<std::string> process_env(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

}  // namespace

// The steady clock keeps wall-clock changes out of the uptime.
void mark_start() {
  std::lock_guard lock(g_mu);
  if (!g_start) g_start = std::chrono::steady_clock::now();
}

void register_source(std::shared_ptr<const NodeMetricsSource> source) {
  std::lock_guard lock(g_mu);
  if (!g_source) g_source = std::move(source);
}

// Goes line by line and reads the first run of non-blank characters after the field name, ignoring
// the unit. In "VmRSS:\t 123 kB" the token is "123" and the result is 123 * 1024 = 125952.
std::optional<uint64_t> parse_vm_rss(std::string_view text) {
  constexpr std::string_view kField = "VmRSS:";
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? text.npos : nl - pos);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.starts_with(kField)) {
      std::string_view rest = line.substr(kField.size());
      size_t b = rest.find_first_not_of(" \t");
      if (b == std::string_view::npos) return std::nullopt;
      rest = rest.substr(b);
      std::string_view token = rest.substr(0, rest.find_first_of(" \t"));
      // from_chars does not accept a leading plus, so "+7" must lose it to read as 7.
      if (token.starts_with('+')) token.remove_prefix(1);
      uint64_t kb = 0;
      auto [end, ec] = std::from_chars(token.data(), token.data() + token.size(), kb);
      // Comparing `end` refuses trailing characters, as in "12x"; a number beyond 64 bits is
      // reported through `ec`.
      if (token.empty() || ec != std::errc() || end != token.data() + token.size()) {
        return std::nullopt;
      }
      uint64_t bytes;
      // From 2^54 kB upwards the byte count no longer fits in 64 bits, and no figure is better
      // than a wrapped one.
      if (__builtin_mul_overflow(kb, uint64_t{1024}, &bytes)) return std::nullopt;
      return bytes;
    }
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  return std::nullopt;
}

std::vector<SettingRow> resource_settings(
    const std::function<std::optional<std::string>(std::string_view)>& env) {
  std::vector<SettingRow> rows;
  for (const SettingDef& def : settings_registry()) {
    if (!def.key.starts_with("resources.") || !def.env_var) continue;
    // The value is passed on as text, unparsed, so a setting that is not a number still shows up
    // as it was given.
    std::optional<std::string> v = env(*def.env_var);
    if (v && !v->empty()) rows.push_back({std::string(def.key), *v});
  }
  return rows;
}

// The position in the table is the state number, so reordering the labels would mislabel stored
// states.
std::string_view enrich_state_label(int state) {
  static constexpr std::array<std::string_view, 12> kLabels{
      "pending",         "context_retrieved", "entities_extracted", "entities_resolved",
      "facts_extracted", "facts_deduped",     "temporal_extracted", "invalidated",
      "committed",       "community_dirty",   "enriched",           "failed"};
  // Tested before the cast to size_t, which would turn -1 into a huge index.
  if (state < 0 || state >= static_cast<int>(kLabels.size())) return "unknown";
  return kLabels[static_cast<size_t>(state)];
}

void add_shard_rows(uint32_t shard, const storage::Store& store,
                    const index::hnsw::HnswRegistry* hnsw, NodeMetricsSnapshot& out) {
  tulmdb::DbStats stats = store.db_stats();
  out.stores.push_back(StoreRow{.shard = shard,
                                .total_bytes = stats.total_bytes,
                                .sstables = stats.total_sstables,
                                .column_families = stats.num_column_families,
                                .cache_hits = stats.block_cache_hits,
                                .cache_misses = stats.block_cache_misses,
                                .wal_syncs = store.wal_sync_count()});
  if (hnsw != nullptr) {
    for (const index::hnsw::IndexSize& size : hnsw->index_sizes()) {
      // The registry can hold indexes of several shards; without this test their rows would carry
      // the wrong shard id.
      if (size.shard != shard) continue;
      out.hnsw.push_back(HnswRow{.shard = shard,
                                 .vkind = size.kind,
                                 .nodes = size.node_count,
                                 .live_nodes = size.live_count});
    }
    if (std::optional<index::hnsw::SearchStats> s = hnsw->search_stats()) {
      out.vector_search.push_back(VectorSearchRow{.shard = shard,
                                                  .p50_ms = s->p50_ms,
                                                  .avg_ms = s->mean_ms,
                                                  .max_ms = s->max_ms,
                                                  .searches = s->total_searches});
    }
  }
  // Counted row by row: a scrape's memory stays the same however many episodes the shard holds.
  auto counts = graph::read::count_enrichment_states(store, shard);
  // The store and HNSW rows appended above stay in the snapshot when the count fails.
  if (!counts) return;
  // Several state numbers can share the label "unknown", so counts are added up: one episode in
  // state 12 and two in state 13 give a single row of 3. The map also puts the rows in byte order
  // of their labels.
  std::map<std::string, uint64_t, std::less<>> by_label;
  for (const auto& [state, n] : *counts) by_label[std::string(enrich_state_label(state))] += n;
  for (auto& [label, n] : by_label) out.enrichment.push_back({shard, label, n});
}

RaftRow raft_row(uint32_t group, const raft::Status& s) {
  return RaftRow{.group = group,
                 .is_leader = s.role == raft::core::StateRole::Leader,
                 .leader_id = s.leader_id,
                 .term = s.term,
                 .applied_index = s.applied,
                 .committed_index = s.committed,
                 .last_log_index = s.last_log};
}

NodeMetricsSnapshot collect() {
  NodeMetricsSnapshot s;
  s.build = BuildLabels{std::string(build_info::version()), std::string(build_info::sha()),
                        std::string(build_info::built())};
  // This copy keeps the source alive while add_rows() runs outside the lock.
  std::shared_ptr<const NodeMetricsSource> source;
  {
    std::lock_guard lock(g_mu);
    // Without a recorded start, uptime_secs is left as the snapshot initialised it. The cast drops
    // fractions, so 1.9 s counts as 1.
    if (g_start) {
      auto up = std::chrono::steady_clock::now() - *g_start;
      s.uptime_secs =
          static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(up).count());
    }
    source = g_source;
  }
  {
    // Where this file cannot be opened, resident_bytes is left untouched and the scrape goes on.
    std::ifstream in("/proc/self/status");
    if (in) {
      std::stringstream text;
      text << in.rdbuf();
      s.resident_bytes = parse_vm_rss(text.str());
    }
  }
  const storage::MemoryBudget& mem = storage::memory_budget::global();
  const storage::CpuBudget& cpu = storage::memory_budget::cpu();
  s.memory = MemoryView{std::string(mem.source), mem.ceiling_bytes, mem.budget_bytes,
                        mem.memtable_pool_bytes};
  s.cpu = CpuView{std::string(cpu.source), cpu.millis, cpu.request_millis};
  s.settings = resource_settings(process_env);
  if (source) source->add_rows(s);
  return s;
}

std::string page() {
  // No language-model back-end runs in this node yet, so the usage families have no rows.
  std::string text = render_llm_usage({});
  text += render_node_metrics(collect());
  return text;
}

}  // namespace kelvarin::server::node_metrics
