/*
 * Pins the metrics page byte by byte, since whoever reads it depends on exact names and spelling.
 * The small tests cover label escaping and number formatting alone; the others render whole pages
 * from hand-made rows and compare the text, either in full or by searching for single lines.
 * full_snapshot supplies a node state in which every optional is set and every list has a row, and
 * two tests share it: one compares its page as it is, the other spoils some labels first and has
 * promtool parse the result. A change to a help text, a label or the family order has to be made
 * here as well.
 */
#include "server/prometheus.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "server/testutil/listener_fixture.h"

namespace kelvarin::server {
namespace {

// The first input holds all three special characters: its 7 bytes become 10, one more for each
// escape.
TEST(PrometheusText, EscapeLabel) {
  EXPECT_EQ(escape_label("a\"b\\c\nd"), "a\\\"b\\\\c\\nd");
  // The backslash is doubled before the quote is escaped, so the quote's backslash stays single.
  EXPECT_EQ(escape_label("\\\""), "\\\\\\\"");
  EXPECT_EQ(escape_label("plain"), "plain");
}

// Declared ahead of its definition because the next test already uses it.
NodeMetricsSnapshot full_snapshot();

// Label values come from outside (environment variables, configured provider and model names);
// a value that is not UTF-8 must not make a scraper refuse the whole page.
TEST(PrometheusText, LabelValuesThatAreNotUtf8AreRepairedAndThePageStillParses) {
  struct Case {
    std::string_view text;
    std::string_view label;
  };
  // The expected labels show both steps, repair and then escaping. The surrogate gives three
  // replacement characters because 0xA0 may not follow 0xED in UTF-8, so its three bytes are
  // replaced one by one. In the case with the quote and the line feed, the bad byte between them
  // is repaired and both neighbours are still escaped.
  const Case cases[] = {
      {"8G\xff", "8G\xEF\xBF\xBD"},
      {"caf\xe9", "caf\xEF\xBF\xBD"},                            // Latin-1
      {"\xc3", "\xEF\xBF\xBD"},                                  // a cut sequence
      {"\xed\xa0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // a surrogate
      {"\"\xfe\n", "\\\"\xEF\xBF\xBD\\n"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},  // valid text stays as it is
  };
  // These comparisons need no outside program, so they run before the check for promtool can end
  // the test.
  for (const Case& c : cases) EXPECT_EQ(escape_label(c.text), c.label) << c.text;

  // A missing promtool fails the test instead of skipping it, so the parse check cannot drop out
  // unnoticed.
  ASSERT_TRUE(testing::have_program("promtool"))
      << "promtool is missing (Debian prometheus; scripts/install-deps.sh installs it)";
  NodeMetricsSnapshot s = full_snapshot();
  // Bad bytes go into three separate places that outside text can reach: the memory source, a
  // model name and the setting values. The dereference relies on full_snapshot having set memory,
  // and the index on its having added a latency row.
  s.memory->source = "cgroup \xff";
  s.llm_latency[0].model = "m\xe9";
  // The key repeats, but the values stay different after repair, so each case adds a series of its
  // own next to the setting already in the snapshot.
  for (const Case& c : cases)
    s.settings.push_back({"resources.memory_limit_bytes", std::string(c.text)});
  // The page goes through a file because promtool reads it from standard input by way of a shell
  // redirect; the path is quoted for that shell.
  common::TempDir dir("kelvarin-prom");
  const std::string page = dir.sub("page.txt");
  testing::write_file(page, render_node_metrics(s));
  testing::CommandResult check =
      testing::run_command("promtool check metrics < " + testing::shell_quote(page));
  // promtool exits 3 for lint findings alone and 1 for a page it cannot parse.
  EXPECT_TRUE(check.exit_code == 0 || check.exit_code == 3) << check.exit_code << "\n"
                                                            << check.output;
}

// Covers each way through format_f64: whole numbers below the bound, fractions, whole numbers at
// or above it, and the special values.
TEST(PrometheusText, FloatValues) {
  struct Case {
    double v;
    const char* text;
  };
  // 1e15 is the first whole number that misses the integer path, and the fixed notation must write
  // it in the same style, with no point or exponent. 1e20 would not fit an int64_t at all. 1e-7
  // checks that small values are spelled out too, where a general float format would switch to an
  // exponent.
  const Case cases[] = {
      {12.0, "12"},
      {12.5, "12.5"},
      {0.0, "0"},
      {-3.0, "-3"},
      {1e15, "1000000000000000"},
      {1e15 + 0.0, "1000000000000000"},
      {-1e15, "-1000000000000000"},
      {1e20, "100000000000000000000"},
      {0.1, "0.1"},
      {1e-7, "0.0000001"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {std::numeric_limits<double>::infinity(), "inf"},
  };
  for (const Case& c : cases) EXPECT_EQ(format_f64(c.v), c.text) << c.v;
}

// The headers must be there before the first call has been counted, so that the families exist
// from the first scrape on. Six families with a HELP and a TYPE line each make the twelve lines,
// in the order in which render_llm_usage writes them.
TEST(PrometheusText, UsageFamiliesWithoutRowsAreTwelveHeaderLines) {
  std::string text = render_llm_usage({});
  EXPECT_EQ(text,
            "# HELP kelvarin_llm_calls_total LLM backend calls since process start.\n"
            "# TYPE kelvarin_llm_calls_total counter\n"
            "# HELP kelvarin_llm_errors_total Failed LLM backend calls.\n"
            "# TYPE kelvarin_llm_errors_total counter\n"
            "# HELP kelvarin_llm_input_tokens_total Input (prompt) tokens sent to LLM backends.\n"
            "# TYPE kelvarin_llm_input_tokens_total counter\n"
            "# HELP kelvarin_llm_output_tokens_total Output (completion) tokens returned by LLM "
            "backends.\n"
            "# TYPE kelvarin_llm_output_tokens_total counter\n"
            "# HELP kelvarin_llm_cost_usd_total Accumulated LLM cost in USD (reply-reported, "
            "table-estimated, or zero for flat-covered calls).\n"
            "# TYPE kelvarin_llm_cost_usd_total counter\n"
            "# HELP kelvarin_llm_list_cost_usd_total List-price equivalent of the same tokens at "
            "public API prices (subscription-savings figure for included rows).\n"
            "# TYPE kelvarin_llm_list_cost_usd_total counter\n");
}

// Follows one row into three of the six families. The quotes in the provider must come out
// escaped, cost source 3 must read "reply", 1500000 millionths must become 1.5, and 2000000 must
// become 2 without a decimal point.
TEST(PrometheusText, UsageRowsEscapeProviderAndWriteCosts) {
  LlmUsageRow row{.provider = "acme \"beta\"",
                  .model = "m1",
                  .role = "extract",
                  .kind = "chat",
                  .calls = 3,
                  .errors = 1,
                  .input_tokens = 100,
                  .output_tokens = 20,
                  .cost_micro_usd = 1'500'000,
                  .cost_source = 3,
                  .list_cost_micro_usd = 2'000'000};
  std::string text = render_llm_usage({row});
  // A raw string, so the backslashes here are the very characters expected on the page.
  const char* labels = R"(provider="acme \"beta\"",model="m1",role="extract",kind="chat")";
  // The line feed in the searched text matters: without it, a value of 30 would also match. The
  // find checks that the line is present, not where it stands.
  EXPECT_NE(text.find(std::string("kelvarin_llm_calls_total{") + labels + "} 3\n"),
            std::string::npos)
      << text;
  EXPECT_NE(
      text.find(std::string("kelvarin_llm_cost_usd_total{") + labels + ",source=\"reply\"} 1.5\n"),
      std::string::npos);
  EXPECT_NE(text.find(std::string("kelvarin_llm_list_cost_usd_total{") + labels + "} 2\n"),
            std::string::npos);
}

// The rows are filled by position, so reordering the fields of a struct in the header would shift
// these values without a compile error wherever the types still fit. Most numbers within a row
// differ, which lets the exact-text test notice two swapped columns.
NodeMetricsSnapshot full_snapshot() {
  NodeMetricsSnapshot s;
  s.build = {"0.1.0", "0123456789ab", "2026-12-17 20:41 UTC"};
  // Comes out as 125952 on the page.
  s.resident_bytes = 123 * 1024;
  s.uptime_secs = 42;
  s.memory = MemoryView{"cgroup \"v2\"", 8'000, 4'800, 2'160};
  s.cpu = CpuView{"cpu.max", 2000, 500};
  // The second shard is nearly all zeros, to show that a zero is written as a sample and not left
  // out.
  s.stores = {{1, 4096, 3, 34, 10, 2, 7}, {2, 0, 0, 34, 0, 0, 0}};
  s.rafts = {{1, true, 7, 3, 40, 41, 42}};
  s.enrichment = {{1, "failed", 1}, {1, "pending", 2}};
  // The three latencies take different paths in format_f64: 12.0 is cast to an integer, 12.5 keeps
  // its fraction, and 1e15 lies just past the integer bound.
  s.llm_latency = {{"p", "m", "r", "embed", 12.0, 12.5, 1e15, 300}};
  s.hnsw = {{1, 0, 5, 4}, {1, 1, 2, 2}};
  s.vector_search = {{1, 0.25, 1.0, 3.0, 9}};
  // Holds a line feed and two quotes, so the expected page shows both escapes in one label value.
  s.settings = {{"resources.memory_limit_bytes", "8G\n\"x\""}};
  return s;
}

// Compares the whole page, so it also catches a family that moved, a missing header, or an extra
// or absent line feed at the end.
TEST(PrometheusText, NodeFamiliesExactText) {
  // The raw string begins right after its opening parenthesis and ends after a line feed, matching
  // a page with no blank first line and a closed last one. A closing parenthesis directly followed
  // by a double quote in the expected text would end the literal early.
  EXPECT_EQ(render_node_metrics(full_snapshot()),
            R"(# HELP kelvarin_build_info Build identity of the running binary (constant 1).
# TYPE kelvarin_build_info gauge
kelvarin_build_info{version="0.1.0",sha="0123456789ab",built="2026-12-17 20:41 UTC"} 1
# HELP kelvarin_process_uptime_seconds Seconds since this process started.
# TYPE kelvarin_process_uptime_seconds gauge
kelvarin_process_uptime_seconds 42
# HELP kelvarin_process_resident_memory_bytes Resident set size (VmRSS).
# TYPE kelvarin_process_resident_memory_bytes gauge
kelvarin_process_resident_memory_bytes 125952
# HELP kelvarin_memory_ceiling_bytes Detected (or overridden) memory ceiling for this process.
# TYPE kelvarin_memory_ceiling_bytes gauge
kelvarin_memory_ceiling_bytes{source="cgroup \"v2\""} 8000
# HELP kelvarin_memory_budget_bytes Node memory budget by internal allocation source.
# TYPE kelvarin_memory_budget_bytes gauge
kelvarin_memory_budget_bytes{source="self_budget"} 4800
kelvarin_memory_budget_bytes{source="memtable_pool"} 2160
# HELP kelvarin_cpu_budget_millis CPU budget this node plans against, in millicores.
# TYPE kelvarin_cpu_budget_millis gauge
kelvarin_cpu_budget_millis{source="cpu.max"} 2000
# HELP kelvarin_cpu_request_millis CPU request (k8s Downward API CPU_REQUEST), in millicores.
# TYPE kelvarin_cpu_request_millis gauge
kelvarin_cpu_request_millis 500
# HELP kelvarin_store_bytes_total On-disk SSTable bytes across every column family.
# TYPE kelvarin_store_bytes_total gauge
kelvarin_store_bytes_total{shard="1"} 4096
kelvarin_store_bytes_total{shard="2"} 0
# HELP kelvarin_store_sstables Number of SSTable files.
# TYPE kelvarin_store_sstables gauge
kelvarin_store_sstables{shard="1"} 3
kelvarin_store_sstables{shard="2"} 0
# HELP kelvarin_store_column_families Number of open column families.
# TYPE kelvarin_store_column_families gauge
kelvarin_store_column_families{shard="1"} 34
kelvarin_store_column_families{shard="2"} 34
# HELP kelvarin_store_block_cache_hits_total tulmdb block-cache hits.
# TYPE kelvarin_store_block_cache_hits_total counter
kelvarin_store_block_cache_hits_total{shard="1"} 10
kelvarin_store_block_cache_hits_total{shard="2"} 0
# HELP kelvarin_store_block_cache_misses_total tulmdb block-cache misses.
# TYPE kelvarin_store_block_cache_misses_total counter
kelvarin_store_block_cache_misses_total{shard="1"} 2
kelvarin_store_block_cache_misses_total{shard="2"} 0
# HELP kelvarin_store_wal_syncs_total Successful physical WAL sync_data calls (all WALs; flat under SyncMode::None).
# TYPE kelvarin_store_wal_syncs_total counter
kelvarin_store_wal_syncs_total{shard="1"} 7
kelvarin_store_wal_syncs_total{shard="2"} 0
# HELP kelvarin_raft_is_leader 1 if this node leads the group, else 0.
# TYPE kelvarin_raft_is_leader gauge
kelvarin_raft_is_leader{group="1"} 1
# HELP kelvarin_raft_leader_id Node id this node last believed was the group leader (0 if none).
# TYPE kelvarin_raft_leader_id gauge
kelvarin_raft_leader_id{group="1"} 7
# HELP kelvarin_raft_term Last-observed raft term.
# TYPE kelvarin_raft_term gauge
kelvarin_raft_term{group="1"} 3
# HELP kelvarin_raft_applied_index Highest log index applied to the state machine.
# TYPE kelvarin_raft_applied_index gauge
kelvarin_raft_applied_index{group="1"} 40
# HELP kelvarin_raft_committed_index Highest committed log index observed.
# TYPE kelvarin_raft_committed_index gauge
kelvarin_raft_committed_index{group="1"} 41
# HELP kelvarin_raft_last_log_index Highest log index accepted into this node's raft log.
# TYPE kelvarin_raft_last_log_index gauge
kelvarin_raft_last_log_index{group="1"} 42
# HELP kelvarin_enrichment_queue_depth Enrichment checkpoints in the queue, by shard and state.
# TYPE kelvarin_enrichment_queue_depth gauge
kelvarin_enrichment_queue_depth{shard="1",state="failed"} 1
kelvarin_enrichment_queue_depth{shard="1",state="pending"} 2
# HELP kelvarin_llm_latency_ms Rolling-window LLM call latency (ms) by provider/model/role/kind and quantile.
# TYPE kelvarin_llm_latency_ms gauge
kelvarin_llm_latency_ms{provider="p",model="m",role="r",kind="embed",quantile="p50"} 12
kelvarin_llm_latency_ms{provider="p",model="m",role="r",kind="embed",quantile="avg"} 12.5
kelvarin_llm_latency_ms{provider="p",model="m",role="r",kind="embed",quantile="max"} 1000000000000000
# HELP kelvarin_hnsw_nodes HNSW graph nodes per (shard, vkind), including tombstones.
# TYPE kelvarin_hnsw_nodes gauge
kelvarin_hnsw_nodes{shard="1",vkind="0"} 5
kelvarin_hnsw_nodes{shard="1",vkind="1"} 2
# HELP kelvarin_hnsw_live_nodes Live (non-tombstoned) HNSW graph nodes per (shard, vkind).
# TYPE kelvarin_hnsw_live_nodes gauge
kelvarin_hnsw_live_nodes{shard="1",vkind="0"} 4
kelvarin_hnsw_live_nodes{shard="1",vkind="1"} 2
# HELP kelvarin_vector_search_ms Rolling-window HNSW search latency (ms) per shard and quantile.
# TYPE kelvarin_vector_search_ms gauge
kelvarin_vector_search_ms{shard="1",quantile="p50"} 0.25
kelvarin_vector_search_ms{shard="1",quantile="avg"} 1
kelvarin_vector_search_ms{shard="1",quantile="max"} 3
# HELP kelvarin_vector_searches_total HNSW searches since process start, per shard.
# TYPE kelvarin_vector_searches_total counter
kelvarin_vector_searches_total{shard="1"} 9
# HELP kelvarin_setting_info Effective resources.* settings (value carried as a label; gauge is always 1).
# TYPE kelvarin_setting_info gauge
kelvarin_setting_info{key="resources.memory_limit_bytes",value="8G\n\"x\""} 1
)");
}

// A default snapshot has both optionals unset and all lists empty, so only the two unconditional
// families remain. The CPU families are absent as well, since they depend on memory, while the
// uptime of 0 is still written.
TEST(PrometheusText, EmptyListsLeaveTheirFamiliesOut) {
  NodeMetricsSnapshot s;
  s.build = {"0.1.0", "abc", "t"};
  std::string text = render_node_metrics(s);
  EXPECT_EQ(text,
            "# HELP kelvarin_build_info Build identity of the running binary (constant 1).\n"
            "# TYPE kelvarin_build_info gauge\n"
            "kelvarin_build_info{version=\"0.1.0\",sha=\"abc\",built=\"t\"} 1\n"
            "# HELP kelvarin_process_uptime_seconds Seconds since this process started.\n"
            "# TYPE kelvarin_process_uptime_seconds gauge\n"
            "kelvarin_process_uptime_seconds 0\n");
}

}  // namespace
}  // namespace kelvarin::server
