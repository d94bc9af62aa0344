// Write scripts through a self-contained engine and its embedded raft group: a batch that the
// pre-flight refuses is never proposed. The script fails with the pre-flight's error, nothing
// takes a log entry, and the shard goes on taking writes, after a restart too. Without the check
// such a batch was committed, and the apply body, which reads the same stored rows, either
// rejected it on every replica or, over a stored record it cannot read, stopped the group's apply
// thread, and the restart replayed the entry into the same stop.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "exec/engine.h"
#include "exec/testutil/engine_dir.h"
#include "exec/testutil/write_fixture.h"
#include "graph/apply/effect_util.h"
#include "graph/apply/testutil/apply_fixture.h"
#include "proto/canonical.h"
#include "storage/keys.h"
#include "storage/store.h"

namespace kelvarin::exec {
namespace {

using testing::U;
using testing::US;

class WritePreflight : public testing::EngineDir, public ::testing::Test {
 protected:
  // A record stored as it is, around every check of the write path: an earlier layout's or a
  // damaged row, or a record the script's scope cannot see.
  void store_raw(storage::Cf family, uint8_t id, const google::protobuf::Message& record) {
    const auto& store = engine_->store();
    auto txn = store->begin();
    const std::string key = family == storage::Cf::g_edge ? storage::keys::edge_key(0, U(id))
                                                          : storage::keys::node_key(0, U(id));
    ASSERT_TRUE(txn.put(store->cf(family), key, proto::encode_canonical(record)));
    ASSERT_TRUE(txn.commit());
  }

  EngineResult<ExecOutcome> create(uint8_t id) {
    types::ValueMap params;
    params["a"] = types::Value(US(id));
    return engine_->execute("CREATE (a {uuid: $a, name: 'x'})", params);
  }

  uint64_t applied() {
    auto index = graph::apply::read_applied_index(*engine_->store(), 0);
    EXPECT_TRUE(index) << index.error().display();
    return index.value_or(0);
  }
};

TEST_F(WritePreflight, ARefusedBatchIsNeverProposedAndTheShardGoesOn) {
  v1::NodeRecord damaged = graph::apply::testing::node(U(7));
  damaged.set_acl_tag(damaged.acl_tag() + "x");
  v1::EdgeRecord pack_edge = graph::apply::testing::edge(U(7), U(5), U(6));
  pack_edge.set_acl_tag(graph::apply::testing::pack_tag(3));
  struct Case {
    const char* name;
    storage::Cf family;
    const google::protobuf::Message& stored;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"a stored node whose access tag is not 9 bytes", storage::Cf::g_node, damaged,
       "malformed data: stored ACL tag is not 9 bytes"},
      {"a Pack edge of the same uuid", storage::Cf::g_edge, pack_edge,
       "normal writes cannot mutate Pack-tagged graph records"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    ASSERT_TRUE(create(1));
    store_raw(c.family, 7, c.stored);
    const uint64_t before = applied();

    // The script does not see the stored record, so it creates a node of its uuid.
    auto refused = create(7);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().display().find(c.error), std::string::npos)
        << refused.error().display();
    EXPECT_EQ(applied(), before);

    ASSERT_TRUE(create(2));
    EXPECT_GT(applied(), before);
    reopen();
    auto after_restart = create(3);
    EXPECT_TRUE(after_restart) << after_restart.error().display();
    auto read = engine_->execute("MATCH (n {name: 'x'}) RETURN count(n) AS c", {});
    ASSERT_TRUE(read) << read.error().display();
    EXPECT_EQ(testing::texts(read->rows), std::vector<std::string>{"3"});
  }
}

// A chunk of CALL { ... } IN TRANSACTIONS does not see the relationship the script created before
// it, so its own check of a DELETE without DETACH of the relationship's end finds none. Committed,
// the deletion left the script's own batch a relationship onto a node the store no longer held,
// which the pre-flight refused after the chunk's batch had taken its log entry. The chunk's
// DELETE is refused before it commits, as a DELETE of a node with relationships is: nothing takes
// a log entry and both nodes stay.
TEST_F(WritePreflight, AChunkDeletingTheEndOfTheScriptsRelationshipTakesNoLogEntry) {
  fresh();
  ASSERT_TRUE(create(1));
  ASSERT_TRUE(create(2));
  const uint64_t before = applied();
  types::ValueMap params;
  params["a"] = types::Value(US(1));
  params["b"] = types::Value(US(2));
  params["e"] = types::Value(US(5));
  auto refused = engine_->execute(
      "MATCH (a {uuid: $a}), (b {uuid: $b}) CREATE (a)-[:R {uuid: $e}]->(b) WITH b CALL (b) { "
      "DELETE b } IN TRANSACTIONS OF 1 ROWS",
      params);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(),
            "cannot delete node with existing relationships (use DETACH DELETE)");
  EXPECT_EQ(applied(), before);
  auto read = engine_->execute(
      "MATCH (n) OPTIONAL MATCH (n)-[r]-() RETURN count(n) AS c, "
      "count(r) AS r",
      {});
  ASSERT_TRUE(read) << read.error().display();
  EXPECT_EQ(testing::texts(read->rows), std::vector<std::string>{"2 0"});
}

}  // namespace
}  // namespace kelvarin::exec
