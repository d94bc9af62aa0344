/*
 * Turns structs that the caller has already filled into the text of a Prometheus scrape page,
 * keeping no state between calls. Two renderers append one family after another to a string:
 * render_llm_usage writes its headers even with no rows, while render_node_metrics guards the
 * families that depend on an optional or a list. Both use family for the header lines,
 * escape_label for names that come from outside, and format_f64 for costs and latencies. The
 * samples of a family must stand together under its header, so several families drawn from the
 * same rows mean several passes over those rows.
 */
#include "server/prometheus.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>

#include "common/text.h"

namespace kelvarin::server {

namespace {

// The name goes into both lines, so the format arguments follow the order of the text (name, help,
// name, type) and not that of the parameters. The help text is written as given, without escaping,
// so a caller must pass one with no line feed or backslash.
void family(std::string& out, std::string_view name, std::string_view type, std::string_view help) {
  fmt::format_to(std::back_inserter(out), "# HELP {} {}\n# TYPE {} {}\n", name, help, name, type);
}

// Gives the value of the source label. 0 and numbers above 3 both come out as "none", so an
// unknown source still yields a well-formed sample.
std::string_view cost_source_text(uint8_t source) {
  switch (source) {
    case 1:
      return "table";
    case 2:
      return "included";
    case 3:
      return "reply";
    default:
      return "none";
  }
}

}  // namespace

// Repairs first, then escapes in a single pass. Each byte is looked at once, so a backslash added
// by an escape is not escaped again. Going byte by byte works for UTF-8 because the bytes of a
// multi-byte character are all 0x80 or above and cannot equal a backslash, a quote or a line feed.
std::string escape_label(std::string_view text) {
  // A label value must be UTF-8: one stray byte (an environment variable holding Latin-1, say)
  // would make a scraper refuse the whole page, so bytes that are not UTF-8 become U+FFFD.
  std::string repaired;
  if (!common::valid_utf8(text)) {
    repaired = common::utf8_lossy(text);
    // The view now points into repaired, which is declared outside this block so that it outlives
    // the loop below.
    text = repaired;
  }
  std::string out;
  // A lower bound: each escaped character adds one byte, and the string grows when it has to.
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\n':
        out += "\\n";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// NaN and the infinities get their fixed spellings first; left to to_chars, NaN would come out in
// lower case. Then 12.0 takes the integer path and gives "12", while 12.5 and 1e20 take the
// fixed-notation path.
std::string format_f64(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  // The bound keeps the cast well inside the range of int64_t, outside which it would be
  // undefined. Negative zero passes the test too and is written as "0".
  if (v == std::trunc(v) && std::fabs(v) < 1e15) {
    return fmt::format("{}", static_cast<int64_t>(v));
  }
  // Enough for a finite double in fixed notation: the largest has 309 digits before the point, and
  // the smallest need a little over 320 places after it.
  char buf[400];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  if (ec != std::errc()) return fmt::format("{}", v);
  return std::string(buf, end);
}

// Each family walks all rows in the order given, so one row yields six samples spread over the
// text. Rows are not merged: two rows with the same labels would write the same series twice, so
// the caller must pass one row per label set.
std::string render_llm_usage(const std::vector<LlmUsageRow>& rows) {
  std::string out;
  out.reserve(1024 + 360 * rows.size());
  // The braces are left to the caller, so that the cost family can add its source label after
  // these four.
  auto labels = [](const LlmUsageRow& r) {
    return fmt::format("provider=\"{}\",model=\"{}\",role=\"{}\",kind=\"{}\"",
                       escape_label(r.provider), escape_label(r.model), escape_label(r.role),
                       r.kind);
  };
  // The type of value is generic because the results differ: the counts come back as integers, the
  // list cost as text already formatted. A doubled brace in the format string is a literal one, so
  // a count of 3 ends up as the name, the labels in braces, a space and 3.
  auto counter = [&](std::string_view name, std::string_view help, auto value) {
    family(out, name, "counter", help);
    for (const LlmUsageRow& r : rows) {
      fmt::format_to(std::back_inserter(out), "{}{{{}}} {}\n", name, labels(r), value(r));
    }
  };
  counter("kelvarin_llm_calls_total", "LLM backend calls since process start.",
          [](const LlmUsageRow& r) { return r.calls; });
  counter("kelvarin_llm_errors_total", "Failed LLM backend calls.",
          [](const LlmUsageRow& r) { return r.errors; });
  counter("kelvarin_llm_input_tokens_total", "Input (prompt) tokens sent to LLM backends.",
          [](const LlmUsageRow& r) { return r.input_tokens; });
  counter("kelvarin_llm_output_tokens_total",
          "Output (completion) tokens returned by LLM backends.",
          [](const LlmUsageRow& r) { return r.output_tokens; });
  family(out, "kelvarin_llm_cost_usd_total", "counter",
         "Accumulated LLM cost in USD (reply-reported, table-estimated, or zero for flat-covered "
         "calls).");
  for (const LlmUsageRow& r : rows) {
    // Millionths of a dollar become dollars: 1500000 is written as 1.5 and 2000000 as 2. The
    // division is done in floating point, since an integer division would drop the fraction.
    fmt::format_to(std::back_inserter(out), "kelvarin_llm_cost_usd_total{{{},source=\"{}\"}} {}\n",
                   labels(r), cost_source_text(r.cost_source),
                   format_f64(static_cast<double>(r.cost_micro_usd) / 1'000'000.0));
  }
  counter("kelvarin_llm_list_cost_usd_total",
          "List-price equivalent of the same tokens at public API prices (subscription-savings "
          "figure for included rows).",
          [](const LlmUsageRow& r) {
            return format_f64(static_cast<double>(r.list_cost_micro_usd) / 1'000'000.0);
          });
  return out;
}

// Build identity and uptime are written unconditionally; every later family sits behind a guard
// that covers its header as well as its samples. The exact-text test pins the order of the
// families, so moving a block changes the expected page.
std::string render_node_metrics(const NodeMetricsSnapshot& s) {
  std::string out;
  out.reserve(2048);
  // Ends each sample with the line feed the text format requires, the last one on the page
  // included.
  auto line = [&out](std::string_view text) {
    out += text;
    out += '\n';
  };

  family(out, "kelvarin_build_info", "gauge", "Build identity of the running binary (constant 1).");
  line(fmt::format("kelvarin_build_info{{version=\"{}\",sha=\"{}\",built=\"{}\"}} 1",
                   s.build.version, s.build.sha, s.build.built));
  family(out, "kelvarin_process_uptime_seconds", "gauge", "Seconds since this process started.");
  line(fmt::format("kelvarin_process_uptime_seconds {}", s.uptime_secs));
  // An unset value leaves the family out, which a reader of the metrics can tell apart from a
  // measured 0.
  if (s.resident_bytes) {
    family(out, "kelvarin_process_resident_memory_bytes", "gauge", "Resident set size (VmRSS).");
    line(fmt::format("kelvarin_process_resident_memory_bytes {}", *s.resident_bytes));
  }
  // This guard also covers the two CPU families: with memory unset, s.cpu is not written, whatever
  // it holds.
  if (s.memory) {
    const MemoryView& m = *s.memory;
    family(out, "kelvarin_memory_ceiling_bytes", "gauge",
           "Detected (or overridden) memory ceiling for this process.");
    line(fmt::format("kelvarin_memory_ceiling_bytes{{source=\"{}\"}} {}", escape_label(m.source),
                     m.ceiling_bytes));
    family(out, "kelvarin_memory_budget_bytes", "gauge",
           "Node memory budget by internal allocation source.");
    line(fmt::format("kelvarin_memory_budget_bytes{{source=\"self_budget\"}} {}", m.budget_bytes));
    line(fmt::format("kelvarin_memory_budget_bytes{{source=\"memtable_pool\"}} {}",
                     m.memtable_pool_bytes));
    family(out, "kelvarin_cpu_budget_millis", "gauge",
           "CPU budget this node plans against, in millicores.");
    line(fmt::format("kelvarin_cpu_budget_millis{{source=\"{}\"}} {}", escape_label(s.cpu.source),
                     s.cpu.millis));
    family(out, "kelvarin_cpu_request_millis", "gauge",
           "CPU request (k8s Downward API CPU_REQUEST), in millicores.");
    line(fmt::format("kelvarin_cpu_request_millis {}", s.cpu.request_millis));
  }

  // The pointer to member lets one lambda print different uint64_t columns: given
  // &StoreRow::sstables, r.*field reads r.sstables. A shard whose value is 0 still gets its line.
  auto per_shard = [&](std::string_view name, std::string_view type, std::string_view help,
                       uint64_t StoreRow::*field) {
    family(out, name, type, help);
    for (const StoreRow& r : s.stores) {
      line(fmt::format("{}{{shard=\"{}\"}} {}", name, r.shard, r.*field));
    }
  };
  if (!s.stores.empty()) {
    per_shard("kelvarin_store_bytes_total", "gauge",
              "On-disk SSTable bytes across every column family.", &StoreRow::total_bytes);
    per_shard("kelvarin_store_sstables", "gauge", "Number of SSTable files.", &StoreRow::sstables);
    per_shard("kelvarin_store_column_families", "gauge", "Number of open column families.",
              &StoreRow::column_families);
    per_shard("kelvarin_store_block_cache_hits_total", "counter", "tulmdb block-cache hits.",
              &StoreRow::cache_hits);
    per_shard("kelvarin_store_block_cache_misses_total", "counter", "tulmdb block-cache misses.",
              &StoreRow::cache_misses);
    per_shard("kelvarin_store_wal_syncs_total", "counter",
              "Successful physical WAL sync_data calls (all WALs; flat under SyncMode::None).",
              &StoreRow::wal_syncs);
  }

  if (!s.rafts.empty()) {
    family(out, "kelvarin_raft_is_leader", "gauge", "1 if this node leads the group, else 0.");
    // A bool member does not fit the uint64_t pointer that per_group takes, and fmt would print it
    // as true or false, so it is turned into 1 or 0 here.
    for (const RaftRow& r : s.rafts) {
      line(fmt::format("kelvarin_raft_is_leader{{group=\"{}\"}} {}", r.group, r.is_leader ? 1 : 0));
    }
    auto per_group = [&](std::string_view name, std::string_view help, uint64_t RaftRow::*field) {
      family(out, name, "gauge", help);
      for (const RaftRow& r : s.rafts) {
        line(fmt::format("{}{{group=\"{}\"}} {}", name, r.group, r.*field));
      }
    };
    per_group("kelvarin_raft_leader_id",
              "Node id this node last believed was the group leader (0 if none).",
              &RaftRow::leader_id);
    per_group("kelvarin_raft_term", "Last-observed raft term.", &RaftRow::term);
    per_group("kelvarin_raft_applied_index", "Highest log index applied to the state machine.",
              &RaftRow::applied_index);
    per_group("kelvarin_raft_committed_index", "Highest committed log index observed.",
              &RaftRow::committed_index);
    per_group("kelvarin_raft_last_log_index",
              "Highest log index accepted into this node's raft log.", &RaftRow::last_log_index);
  }

  if (!s.enrichment.empty()) {
    family(out, "kelvarin_enrichment_queue_depth", "gauge",
           "Enrichment checkpoints in the queue, by shard and state.");
    for (const EnrichmentRow& r : s.enrichment) {
      line(fmt::format("kelvarin_enrichment_queue_depth{{shard=\"{}\",state=\"{}\"}} {}", r.shard,
                       r.state, r.count));
    }
  }

  if (!s.llm_latency.empty()) {
    family(out, "kelvarin_llm_latency_ms", "gauge",
           "Rolling-window LLM call latency (ms) by provider/model/role/kind and quantile.");
    for (const LlmLatencyRow& r : s.llm_latency) {
      // Escaped once and shared by the three samples below. The family is a gauge and not a
      // summary, so quantile is an ordinary label and may hold words such as avg and max.
      std::string labels = fmt::format("provider=\"{}\",model=\"{}\",role=\"{}\",kind=\"{}\"",
                                       escape_label(r.provider), escape_label(r.model),
                                       escape_label(r.role), escape_label(r.kind));
      line(fmt::format("kelvarin_llm_latency_ms{{{},quantile=\"p50\"}} {}", labels,
                       format_f64(r.p50_ms)));
      line(fmt::format("kelvarin_llm_latency_ms{{{},quantile=\"avg\"}} {}", labels,
                       format_f64(r.avg_ms)));
      line(fmt::format("kelvarin_llm_latency_ms{{{},quantile=\"max\"}} {}", labels,
                       format_f64(r.max_ms)));
    }
  }

  if (!s.hnsw.empty()) {
    family(out, "kelvarin_hnsw_nodes", "gauge",
           "HNSW graph nodes per (shard, vkind), including tombstones.");
    // vkind is a uint8_t, which fmt prints as a number and not as a character.
    for (const HnswRow& r : s.hnsw) {
      line(fmt::format("kelvarin_hnsw_nodes{{shard=\"{}\",vkind=\"{}\"}} {}", r.shard, r.vkind,
                       r.nodes));
    }
    family(out, "kelvarin_hnsw_live_nodes", "gauge",
           "Live (non-tombstoned) HNSW graph nodes per (shard, vkind).");
    // A second pass over the same rows, because putting both samples in the first loop would mix
    // the lines of two families.
    for (const HnswRow& r : s.hnsw) {
      line(fmt::format("kelvarin_hnsw_live_nodes{{shard=\"{}\",vkind=\"{}\"}} {}", r.shard, r.vkind,
                       r.live_nodes));
    }
  }

  if (!s.vector_search.empty()) {
    family(out, "kelvarin_vector_search_ms", "gauge",
           "Rolling-window HNSW search latency (ms) per shard and quantile.");
    for (const VectorSearchRow& r : s.vector_search) {
      line(fmt::format("kelvarin_vector_search_ms{{shard=\"{}\",quantile=\"p50\"}} {}", r.shard,
                       format_f64(r.p50_ms)));
      line(fmt::format("kelvarin_vector_search_ms{{shard=\"{}\",quantile=\"avg\"}} {}", r.shard,
                       format_f64(r.avg_ms)));
      line(fmt::format("kelvarin_vector_search_ms{{shard=\"{}\",quantile=\"max\"}} {}", r.shard,
                       format_f64(r.max_ms)));
    }
    family(out, "kelvarin_vector_searches_total", "counter",
           "HNSW searches since process start, per shard.");
    for (const VectorSearchRow& r : s.vector_search) {
      line(fmt::format("kelvarin_vector_searches_total{{shard=\"{}\"}} {}", r.shard, r.searches));
    }
  }

  if (!s.settings.empty()) {
    family(out, "kelvarin_setting_info", "gauge",
           "Effective resources.* settings (value carried as a label; gauge is always 1).");
    // A sample value must be a number, so the setting's text travels in a label beside a constant
    // 1. A changed setting therefore shows up as a new series, not as a new value of the old one.
    for (const SettingRow& r : s.settings) {
      line(fmt::format("kelvarin_setting_info{{key=\"{}\",value=\"{}\"}} 1", escape_label(r.key),
                       escape_label(r.value)));
    }
  }
  return out;
}

}  // namespace kelvarin::server
