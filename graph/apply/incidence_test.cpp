/*
 * Checks the incidence rows, the endpoint summaries and their failure cases against a real store,
 * and the ownership rule on plain records. Whole edges are written through the fixture, while
 * single pairs go through a helper that commits each successful update, so the next step reads
 * stored state. Malformed summaries are planted as raw values, because the normal path refuses to
 * write them.
 */
#include "graph/apply/incidence.h"

#include <gtest/gtest.h>

#include "graph/apply/testutil/edge_fixture.h"

namespace kelvarin::graph::apply {
namespace {

namespace keys = storage::keys;
using storage::Cf;
using testing::B;
using testing::U;

class IncidenceTest : public testing::EdgeFixture {
 protected:
  // Any failed read comes back as `nullopt`, which the tests take as an absent summary.
  std::optional<EndpointSummary> summary(const Uuid16& endpoint) {
    auto txn = store().begin();
    auto v = txn.get(store().cf(Cf::g_edge_incidence),
                     keys::endpoint_incidence_summary_key(kShard, endpoint));
    if (!v) return std::nullopt;
    auto s = decode_endpoint_summary(*v);
    EXPECT_TRUE(s) << s.error().display();
    return *s;
  }
  // Commits only on success, so a refused update leaves the stored summary untouched.
  GraphStatus update(const Uuid16& endpoint, uint8_t role, const Uuid16& edge, bool add) {
    auto txn = store().begin();
    auto r = update_endpoint_summary(txn, store(), kShard, endpoint, role, edge, add);
    if (r) {
      EXPECT_TRUE(txn.commit());
    }
    return r;
  }
};

TEST_F(IncidenceTest, RowsOfALocalEdge) {
  const EdgeTuple t{U(1), 0x0102, U(2)};
  write_edge(U(50), t, kOwnBoth);
  const auto rows = incidence_rows();
  // Rows are compared by position, so their order is checked too. A local edge has ten: one
  // manifest, two each of the endpoint, derived, summary and witness rows, and one history row.
  // Summary values are left blank here because the loop skips them.
  std::vector<std::pair<std::string, std::string>> expected = {
      {keys::edge_incidence_key(kShard, U(50)), keys::edge_incidence_value(3, U(1), 0x0102, U(2))},
      {keys::endpoint_incidence_key(kShard, U(1), 0, U(50)), ""},
      {keys::endpoint_incidence_key(kShard, U(2), 1, U(50)), ""},
      {keys::derived_incidence_key(kShard, U(50), 0, U(1), 0x0102, U(2)), ""},
      {keys::derived_incidence_key(kShard, U(50), 1, U(1), 0x0102, U(2)), ""},
      {keys::endpoint_incidence_summary_key(kShard, U(1)), ""},
      {keys::endpoint_incidence_summary_key(kShard, U(2)), ""},
      {keys::edge_endpoint_incidence_key(kShard, U(50), 0, U(1)), ""},
      {keys::edge_endpoint_incidence_key(kShard, U(50), 1, U(2)), ""},
      {keys::edge_history_key(kShard, U(50)), keys::edge_history_value(1, 3, U(1), 0x0102, U(2))},
  };
  ASSERT_EQ(rows.size(), expected.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i].first, expected[i].first) << i;
    // Summaries are checked through their decoded form below.
    if (rows[i].first[4] != 0x03) {
      EXPECT_EQ(rows[i].second, expected[i].second) << i;
    }
  }
  // Builds the expected summary in memory from the one pair the source endpoint should hold.
  EndpointSummary one;
  ASSERT_TRUE(add_to_endpoint_summary(one, 0, U(50)));
  EXPECT_EQ(summary(U(1)), one);
  EXPECT_EQ(summary(U(1))->count, 1u);
}

TEST_F(IncidenceTest, SelfLoopCountsTwoAndDeletesBackToAbsent) {
  const EdgeTuple t{U(3), 7, U(3)};
  write_edge(U(51), t, kOwnBoth);
  ASSERT_TRUE(summary(U(3)));
  // The pairs (0, edge) and (1, edge) both fall under the same endpoint.
  EXPECT_EQ(summary(U(3))->count, 2u);
  // The count goes from 2 to 1 to 0, and the last step succeeds only if both accumulators return
  // to zero.
  tombstone_edge(U(51), t, kOwnBoth);
  EXPECT_FALSE(summary(U(3)));
  // Only the tombstoned history remains.
  const auto rows = incidence_rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].first, keys::edge_history_key(kShard, U(51)));
  EXPECT_EQ(rows[0].second, keys::edge_history_value(2, 3, U(3), 7, U(3)));
}

TEST_F(IncidenceTest, SummaryIsOrderIndependentAndInvertible) {
  const Uuid16 edges[] = {U(60), U(61), U(62), U(63, 0xff)};
  for (const auto& e : edges) ASSERT_TRUE(update(U(1), 0, e, true));
  // The index is signed so that the loop can end below zero.
  for (int i = 3; i >= 0; --i) ASSERT_TRUE(update(U(2), 0, edges[i], true));
  // Equal although the endpoints differ, since the digest covers only role and edge.
  EXPECT_EQ(summary(U(1)), summary(U(2)));
  // Adding and removing the same pair leaves no summary.
  ASSERT_TRUE(update(U(4), 1, U(60), true));
  ASSERT_TRUE(update(U(4), 1, U(60), false));
  EXPECT_FALSE(summary(U(4)));
  // Role matters: (0, e) and (1, e) are different pairs.
  ASSERT_TRUE(update(U(5), 0, U(60), true));
  EXPECT_NE(summary(U(5)), summary(U(4)));
  // Removes the pairs in the order they were added, not in reverse, and must still end at zero.
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(update(U(1), 0, edges[i], false));
  EXPECT_FALSE(summary(U(1)));
}

TEST_F(IncidenceTest, SummaryFailures) {
  auto missing = update(U(1), 0, U(60), false);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(), "malformed data: endpoint incidence summary is missing");

  // A summary whose count reaches zero with a non-zero accumulator.
  ASSERT_TRUE(update(U(2), 0, U(60), true));
  // The count drops from 1 to 0, but the digests of two different edges do not cancel.
  auto wrong_pair = update(U(2), 0, U(61), false);
  ASSERT_FALSE(wrong_pair);
  EXPECT_EQ(wrong_pair.error().display(),
            "malformed data: endpoint incidence summary accumulator mismatch");

  // Five bytes are not a summary, so the add must fail instead of starting afresh over the bad
  // row.
  put(Cf::g_edge_incidence, keys::endpoint_incidence_summary_key(kShard, U(3)), "short");
  auto bad = update(U(3), 0, U(60), true);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().display(), "malformed data: endpoint incidence summary value");

  // Planted directly, because an update that reaches count 0 deletes the row. The removal then
  // fails while decoding, before any count is changed.
  put(Cf::g_edge_incidence, keys::endpoint_incidence_summary_key(kShard, U(4)),
      keys::endpoint_incidence_summary_value(EndpointSummary{}));
  auto zero = update(U(4), 0, U(60), false);
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().display(),
            "malformed data: zero endpoint incidence summary must be absent");

  EndpointSummary full;
  // All bits set is the u64 maximum, so one more pair would wrap the count to 0.
  full.count = ~uint64_t{0};
  put(Cf::g_edge_incidence, keys::endpoint_incidence_summary_key(kShard, U(5)),
      keys::endpoint_incidence_summary_value(full));
  auto over = update(U(5), 0, U(60), true);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().display(),
            "graph authorization scan exceeds endpoint incidence count limit");
  EXPECT_TRUE(over.error().is_deterministic_rejection());
}

TEST_F(IncidenceTest, SourceOnlyEdgeLeavesTheRemoteDestinationAlone) {
  const EdgeTuple t{U(1), 4, U(2)};
  // Another edge gives the destination a summary here, which the remote edge must not touch.
  write_edge(U(70), EdgeTuple{U(9), 4, U(2)}, kOwnBoth);
  // Holds the single pair (1, U(70)), taken before the remote edge is written.
  const auto before = summary(U(2));
  write_edge(U(71), t, kOwnSource, /*dst_shard=*/kShard + 1);
  EXPECT_EQ(summary(U(2)), before);
  EXPECT_EQ(summary(U(1))->count, 1u);
  auto txn = store().begin();
  EXPECT_FALSE(txn.get(store().cf(Cf::g_edge_incidence),
                       keys::endpoint_incidence_key(kShard, U(2), 1, U(71))));
  // Uses the same ownership as the write. With `kOwnBoth` it would also take (1, U(71)) out of the
  // summary of U(2), reaching count 0 with non-zero accumulators and failing.
  ASSERT_TRUE(delete_edge_incidence_rows(txn, store(), kShard, U(71), t, kOwnSource));
  ASSERT_TRUE(txn.commit());
  EXPECT_FALSE(summary(U(1)));
  EXPECT_EQ(summary(U(2)), before);
  // Only the history, which outlives the edge, still names it.
  for (const auto& row : incidence_rows()) {
    if (row.first == keys::edge_history_key(kShard, U(71))) continue;
    // Searches for the edge's bytes anywhere in the key, so a leftover of any row kind that embeds
    // them is found.
    EXPECT_EQ(row.first.find(B(U(71))), std::string::npos) << "leftover row of the edge";
  }
}

TEST(LocalOwnershipTest, Table) {
  v1::EdgeRecord e;
  // Without a `dst_shard` the destination counts as local.
  EXPECT_EQ(local_ownership_of(e, 7, false), kOwnBoth);
  EXPECT_EQ(local_ownership_of(e, 7, true), kOwnDestination);
  e.set_dst_shard(7);
  // Naming the applying shard itself changes nothing; only a different shard makes the edge
  // source-only.
  EXPECT_EQ(local_ownership_of(e, 7, false), kOwnBoth);
  e.set_dst_shard(8);
  EXPECT_EQ(local_ownership_of(e, 7, false), kOwnSource);
  // The same record gives 1 when written at its source and 2 when landed, so the flag outranks the
  // shard.
  EXPECT_EQ(local_ownership_of(e, 7, true), kOwnDestination);
}

}  // namespace
}  // namespace kelvarin::graph::apply
