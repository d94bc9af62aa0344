#include "graph/apply/bounded_read.h"

#include <gtest/gtest.h>

#include "graph/apply/testutil/edge_fixture.h"

namespace kelvarin::graph::apply {
namespace {

namespace keys = storage::keys;
using storage::Cf;
using testing::B;
using testing::U;

class BoundedReadTest : public testing::EdgeFixture {
 protected:
  GraphResult<uint8_t> validate_exact(const Uuid16& edge) {
    auto txn = store().begin();
    AuthorizationBudget budget;
    auto record = edge_record_budgeted(txn, store(), kShard, edge, budget);
    if (!record) return graph_fail(std::move(record.error()));
    EXPECT_TRUE(record->has_value());
    return validate_edge_incidence_exact(txn, store(), kShard, **record, budget);
  }
};

TEST_F(BoundedReadTest, ConsistentEdgesPass) {
  write_edge(U(50), EdgeTuple{U(1), 3, U(2)}, kOwnBoth);
  write_edge(U(51), EdgeTuple{U(3), 3, U(3)}, kOwnBoth);
  write_edge(U(52), EdgeTuple{U(1), 3, U(4)}, kOwnSource, kShard + 1);
  write_edge(U(53), EdgeTuple{U(5), 3, U(2)}, kOwnDestination, kShard);
  EXPECT_EQ(validate_exact(U(50)), uint8_t{3});
  EXPECT_EQ(validate_exact(U(51)), uint8_t{3});
  EXPECT_EQ(validate_exact(U(52)), uint8_t{1});
  EXPECT_EQ(validate_exact(U(53)), uint8_t{2});
  auto txn = store().begin();
  AuthorizationBudget budget;
  for (const Uuid16& endpoint : {U(1), U(2), U(3), U(4), U(5), U(6)}) {
    auto v = validate_endpoint_incidence_summary(txn, store(), kShard, endpoint, budget);
    EXPECT_TRUE(v) << v.error().display();
  }
}

}  // namespace
}  // namespace kelvarin::graph::apply
