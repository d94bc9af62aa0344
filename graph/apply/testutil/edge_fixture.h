// A real store holding edges written the way the apply body writes them: the `g_edge` record,
// its incidence rows and history, and its adjacency rows, for tests that then damage one row at a
// time.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "graph/apply/incidence.h"
#include "graph/testutil/store_fixture.h"
#include "proto/canonical.h"
#include "storage/keys.h"
#include "types/acl_tag.h"

namespace kelvarin::graph::apply::testing {

using graph::testing::B;
using graph::testing::U;

class EdgeFixture : public graph::testing::StoreFixture {
 protected:
  static v1::EdgeRecord edge_record(const Uuid16& edge, const EdgeTuple& t,
                                    std::optional<uint32_t> dst_shard = std::nullopt) {
    v1::EdgeRecord e;
    e.set_edge_uuid(B(edge));
    e.set_etype(t.etype);
    e.set_src(B(t.source));
    e.set_dst(B(t.destination));
    const auto tag = types::AclTag::group(1).to_bytes();
    e.set_acl_tag(std::string(reinterpret_cast<const char*>(tag.data()), tag.size()));
    if (dst_shard) e.set_dst_shard(*dst_shard);
    return e;
  }

  // Writes the record, incidence rows, active history and adjacency rows of one edge.
  void write_edge(const Uuid16& edge, const EdgeTuple& t, uint8_t ownership,
                  std::optional<uint32_t> dst_shard = std::nullopt) {
    auto txn = store().begin();
    ASSERT_TRUE(txn.put(store().cf(storage::Cf::g_edge), storage::keys::edge_key(kShard, edge),
                        proto::encode_canonical(edge_record(edge, t, dst_shard))));
    ASSERT_TRUE(put_edge_incidence_rows(txn, store(), kShard, edge, t, ownership));
    ASSERT_TRUE(put_edge_history(txn, store(), kShard, edge, kHistoryActive, ownership, t));
    const auto adj = storage::keys::out_in_keys(kShard, t.source, t.etype, t.destination, edge);
    if (ownership & kOwnSource) {
      ASSERT_TRUE(txn.put(store().cf(storage::Cf::g_out), adj.out, ""));
    }
    if (ownership & kOwnDestination) {
      ASSERT_TRUE(txn.put(store().cf(storage::Cf::g_in), adj.in, ""));
    }
    ASSERT_TRUE(txn.commit());
  }

  // Removes the edge as a delete does: record, adjacency and incidence rows go, the history
  // turns tombstoned.
  void tombstone_edge(const Uuid16& edge, const EdgeTuple& t, uint8_t ownership) {
    auto txn = store().begin();
    ASSERT_TRUE(txn.del(store().cf(storage::Cf::g_edge), storage::keys::edge_key(kShard, edge)));
    ASSERT_TRUE(delete_edge_incidence_rows(txn, store(), kShard, edge, t, ownership));
    ASSERT_TRUE(put_edge_history(txn, store(), kShard, edge, kHistoryTombstoned, ownership, t));
    const auto adj = storage::keys::out_in_keys(kShard, t.source, t.etype, t.destination, edge);
    ASSERT_TRUE(txn.del(store().cf(storage::Cf::g_out), adj.out));
    ASSERT_TRUE(txn.del(store().cf(storage::Cf::g_in), adj.in));
    ASSERT_TRUE(txn.commit());
  }

  // Every row of the shard in g_edge_incidence, as (key, value) text for comparisons.
  std::vector<std::pair<std::string, std::string>> incidence_rows() {
    auto txn = store().begin();
    std::vector<std::pair<std::string, std::string>> rows;
    auto it = txn.new_iterator(store().cf(storage::Cf::g_edge_incidence));
    const std::string prefix = storage::keys::shard_prefix(kShard);
    for (it.seek(prefix); it.valid() && it.key().starts_with(prefix); it.next()) {
      rows.emplace_back(std::string(it.key()), std::string(it.value()));
    }
    EXPECT_TRUE(it.status());
    return rows;
  }
};

}  // namespace kelvarin::graph::apply::testing
