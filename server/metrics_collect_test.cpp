/*
 * Checks the parsing, label and row-building helpers against fixed inputs, then the page as a
 * whole and the build identity. The ShardRows tests write enrichment records into a fixture store
 * and run add_shard_rows() over it, with and without an HNSW registry. The page test relies on
 * process-wide state: it expects that nothing in the same process has registered a source before
 * it runs.
 */
#include "server/metrics_collect.h"

#include <gtest/gtest.h>

#include <map>

#include "graph/testutil/store_fixture.h"
#include "index/hnsw/registry.h"
#include "kelvarin/v1/records.pb.h"
#include "raft/driver_config.h"
#include "server/build_info.h"
#include "storage/keys.h"

namespace kelvarin::server::node_metrics {
namespace {

TEST(NodeMetrics, ResidentMemoryFromStatusText) {
  struct Case {
    const char* text;
    std::optional<uint64_t> bytes;
  };
  // The cases cover padding by tabs and spaces, a plus sign, a CRLF ending and a last line without
  // a newline. The twenty nines exceed the 64-bit maximum of 18446744073709551615, so the number
  // itself fails to parse, before any multiplication.
  const Case cases[] = {
      {"Name:\tkelvarin\nVmRSS:\t     123 kB\nVmData: 5 kB\n", 123 * 1024},
      {"VmRSS:\t+7 kB\r\n", 7 * 1024},
      {"VmRSS:123 kB", 123 * 1024},
      {"VmHWM:\t 9 kB\n", std::nullopt},
      // The first VmRSS line decides, whether or not it parses.
      {"VmRSS:\t-4 kB\nVmRSS:\t5 kB\n", std::nullopt},
      {"VmRSS:\t12x kB\n", std::nullopt},
      {"VmRSS:\n", std::nullopt},
      {"", std::nullopt},
      {"VmRSS:\t99999999999999999999 kB\n", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_vm_rss(c.text), c.bytes) << c.text;
}

TEST(NodeMetrics, ResourceSettingsFromEnvironment) {
  // std::less<> lets find() take the string_view key without building a string.
  std::map<std::string, std::string, std::less<>> env{
      {"CPU_REQUEST", "250"},
      {"MEM_LIMIT", "not a number"},
      {"KELVARIN_CPU_BUDGET_MILLIS", ""},
      {"KELVARIN_MEMORY_BUDGET_FRACTION", "0.5"},
  };
  auto rows = resource_settings([&](std::string_view k) -> std::optional<std::string> {
    auto it = env.find(k);
    if (it == env.end()) return std::nullopt;
    return it->second;
  });
  // Four variables are set and the empty one is dropped, which leaves three. The size is asserted
  // because the lines below index into the rows.
  ASSERT_EQ(rows.size(), 3u);
  // Catalog order; an empty value is left out, a non-number kept unchanged.
  EXPECT_EQ(rows[0].key, "resources.memory_limit_bytes");
  EXPECT_EQ(rows[0].value, "not a number");
  EXPECT_EQ(rows[1].key, "resources.cpu_request_millis");
  EXPECT_EQ(rows[2].key, "resources.memory_budget_fraction");
  EXPECT_EQ(rows[2].value, "0.5");
}

// The numeric fields mostly get different values, so that two swapped in raft_row() would show up.
TEST(NodeMetrics, RaftRowFromGroupStatus) {
  raft::Status st;
  st.node_id = 4;
  st.leader_id = 4;
  st.term = 9;
  st.applied = 10;
  st.committed = 11;
  st.last_log = 12;
  st.role = raft::core::StateRole::Leader;
  RaftRow r = raft_row(3, st);
  EXPECT_EQ(r.group, 3u);
  EXPECT_TRUE(r.is_leader);
  EXPECT_EQ(r.leader_id, 4u);
  EXPECT_EQ(r.term, 9u);
  EXPECT_EQ(r.applied_index, 10u);
  EXPECT_EQ(r.committed_index, 11u);
  EXPECT_EQ(r.last_log_index, 12u);
  // Leadership must follow the role: the same group stops being leader once its role is Follower.
  st.role = raft::core::StateRole::Follower;
  st.leader_id = 2;
  EXPECT_FALSE(raft_row(3, st).is_leader);
}

// Probes both ends of the table and the first number beyond each.
TEST(NodeMetrics, StateLabels) {
  EXPECT_EQ(enrich_state_label(0), "pending");
  EXPECT_EQ(enrich_state_label(10), "enriched");
  EXPECT_EQ(enrich_state_label(11), "failed");
  EXPECT_EQ(enrich_state_label(12), "unknown");
  EXPECT_EQ(enrich_state_label(-1), "unknown");
}

// Writes one enrichment record per id under the fixture's shard, so a test can set how many
// episodes are in each state.
class ShardRows : public graph::testing::StoreFixture {
 protected:
  void checkpoint(uint8_t id, int state) {
    v1::EnrichCheckpoint cp;
    cp.set_group_id("g");
    // The cast lets a test store a number such as 12, for which there is no label.
    cp.set_state(static_cast<v1::EnrichState>(state));
    put_message(storage::Cf::enrichment,
                storage::keys::enrichment_key(kShard, graph::testing::U(id)), cp);
  }
};

// States 0, 11, 0 and 12 become pending 2, failed 1 and unknown 1. The rows are expected sorted by
// label, not by state number, so "failed" comes before "pending".
TEST_F(ShardRows, EnrichmentDepthByLabelInByteOrder) {
  checkpoint(1, 0);
  checkpoint(2, 11);
  checkpoint(3, 0);
  checkpoint(4, 12);
  NodeMetricsSnapshot s;
  add_shard_rows(kShard, store(), nullptr, s);
  ASSERT_EQ(s.stores.size(), 1u);
  EXPECT_EQ(s.stores[0].shard, kShard);
  EXPECT_GT(s.stores[0].column_families, 0u);
  EXPECT_TRUE(s.hnsw.empty());
  EXPECT_TRUE(s.vector_search.empty());
  ASSERT_EQ(s.enrichment.size(), 3u);
  EXPECT_EQ(s.enrichment[0].state, "failed");
  EXPECT_EQ(s.enrichment[0].count, 1u);
  EXPECT_EQ(s.enrichment[1].state, "pending");
  EXPECT_EQ(s.enrichment[1].count, 2u);
  EXPECT_EQ(s.enrichment[2].state, "unknown");
  EXPECT_EQ(s.enrichment[2].count, 1u);
}

TEST_F(ShardRows, HnswSizesOfTheShardAndSearchesOnlyOnceThereAreSamples) {
  // Kind 1 is created before kind 0, yet the rows are expected in ascending kind.
  index::hnsw::HnswRegistry hnsw;
  (void)hnsw.index(kShard, 1);
  (void)hnsw.index(kShard, 0);
  (void)hnsw.index(kShard + 1, 0);  // another shard's index is not this shard's row
  NodeMetricsSnapshot before;
  add_shard_rows(kShard, store(), &hnsw, before);
  ASSERT_EQ(before.hnsw.size(), 2u);
  EXPECT_EQ(before.hnsw[0].vkind, 0);
  EXPECT_EQ(before.hnsw[1].vkind, 1);
  EXPECT_EQ(before.hnsw[0].shard, kShard);
  // No search latency samples yet: neither a latency row nor a searches-total row.
  EXPECT_TRUE(before.vector_search.empty());
  // The start is set 2 ms in the past, so the recorded latency is at least 2 ms however fast the
  // test runs. Only a lower bound is checked, since a slow machine can add to it.
  hnsw.record_search(index::hnsw::HnswRegistry::Clock::now() - std::chrono::milliseconds(2));
  NodeMetricsSnapshot after;
  add_shard_rows(kShard, store(), &hnsw, after);
  ASSERT_EQ(after.vector_search.size(), 1u);
  EXPECT_EQ(after.vector_search[0].searches, 1u);
  EXPECT_GE(after.vector_search[0].max_ms, 2.0);
}

TEST_F(ShardRows, FailedScanAddsNoEnrichmentRows) {
  // The key has the shard's enrichment prefix but "short" in place of an episode id, so the scan
  // reaches it and is expected to fail there.
  put(storage::Cf::enrichment, storage::keys::enrichment_prefix(kShard) + "short", "");
  NodeMetricsSnapshot s;
  add_shard_rows(kShard, store(), nullptr, s);
  // The store row is appended before the scan, so it survives the failure.
  EXPECT_EQ(s.stores.size(), 1u);
  EXPECT_TRUE(s.enrichment.empty());
}

// register_source() has no counterpart that removes a source, so a test in this binary that
// registers one could make the last two checks fail.
TEST(NodeMetrics, PageBeforeAnySourceHoldsOnlyProcessFamilies) {
  std::string page = node_metrics::page();
  EXPECT_TRUE(page.starts_with("# HELP kelvarin_llm_calls_total ")) << page;
  EXPECT_NE(
      page.find("kelvarin_build_info{version=\"0.1.0\",sha=\"" + std::string(build_info::sha()) +
                "\",built=\"" + std::string(build_info::built()) + "\"} 1\n"),
      std::string::npos);
  EXPECT_NE(page.find("\nkelvarin_process_resident_memory_bytes "), std::string::npos);
  EXPECT_NE(page.find("\nkelvarin_cpu_request_millis "), std::string::npos);
  // Store and raft rows come from a source alone, so neither family may appear here.
  EXPECT_EQ(page.find("kelvarin_store_"), std::string::npos);
  EXPECT_EQ(page.find("kelvarin_raft_"), std::string::npos);
}

TEST(BuildInfo, LineShape) {
  EXPECT_EQ(build_info::version(), "0.1.0");
  EXPECT_EQ(build_info::sha().size(), 12u);
  // npos means that no character outside the lower-case hex digits was found.
  EXPECT_EQ(build_info::sha().find_first_not_of("0123456789abcdef"), std::string_view::npos);
  // "YYYY-MM-DD HH:MM UTC"
  std::string_view built = build_info::built();
  // Sixteen characters of date and time plus the four of " UTC" make 20.
  ASSERT_EQ(built.size(), 20u);
  EXPECT_TRUE(built.ends_with(" UTC"));
  EXPECT_EQ(build_info::line(),
            "0.1.0@" + std::string(build_info::sha()) + " built " + std::string(built));
}

}  // namespace
}  // namespace kelvarin::server::node_metrics
