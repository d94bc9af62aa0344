// An embedding set by a chunk of CALL { ... } IN TRANSACTIONS and one set by a statement of the
// same script around it: the store ends with the one set last, as the same statements would leave
// it as one batch, also when the script's statement set it before the chunk committed its own.
#include <gtest/gtest.h>

#include <bit>
#include <string>
#include <vector>

#include "common/coding.h"
#include "exec/engine.h"
#include "exec/testutil/engine_dir.h"
#include "exec/testutil/write_fixture.h"
#include "graph/read.h"
#include "storage/keys.h"

namespace kelvarin::exec {
namespace {

using types::Value;
using types::ValueMap;

types::Uuid16 node_id() { return testing::U(1, 0xA0); }
types::Uuid16 edge_id() { return testing::U(1, 0xE0); }

class ChunkVectorOrder : public ::testing::Test, protected testing::EngineDir {
 protected:
  EngineResult<ExecOutcome> run(const std::string& script) {
    ValueMap p;
    p["a"] = Value(uuid_to_string(node_id()));
    p["b"] = Value(uuid_to_string(testing::U(2, 0xA0)));
    p["r"] = Value(uuid_to_string(edge_id()));
    return engine_->execute_consistent(script, p, "", ReadConsistency::Leader, 0);
  }

  // The stored vector of the kind, as floats; empty when none is stored.
  std::vector<float> stored(uint32_t kind, const types::Uuid16& owner) {
    const storage::Store& store = *engine_->store();
    auto txn = store.begin();
    auto v = graph::read::get_optional(txn, store.cf(storage::Cf::v_vec),
                                       storage::keys::vec_key(engine_->shard(), kind, owner));
    EXPECT_TRUE(v) << v.error().display();
    std::vector<float> out;
    if (!v || !*v) return out;
    for (size_t i = 0; i + 4 <= (*v)->size(); i += 4) {
      out.push_back(std::bit_cast<float>(common::get_le32((*v)->data() + i)));
    }
    return out;
  }
};

TEST_F(ChunkVectorOrder, TheEmbeddingSetLastIsTheOneStored) {
  const std::string set_node = "MATCH (n {uuid: $a}) CALL db.create.setNodeVectorProperty(n, "
                               "'name_embedding', ";
  const std::string set_edge = "MATCH ()-[e {uuid: $r}]->() CALL "
                               "db.create.setRelationshipVectorProperty(e, 'fact_embedding', ";
  const auto chunk = [](const std::string& body) {
    return "UNWIND [1] AS i CALL (i) { " + body + " } IN TRANSACTIONS OF 1 ROWS";
  };
  struct Case {
    const char* name;
    std::string script;
    uint32_t kind;
    types::Uuid16 owner;
    std::vector<float> expected;
  };
  const std::vector<Case> cases = {
      {"a node's, by the script and then by a chunk",
       set_node + "[1.0, 0.0]); " + chunk(set_node + "[0.0, 1.0])"), 0, node_id(), {0.0f, 1.0f}},
      {"a node's, by a chunk and then by the script",
       chunk(set_node + "[0.0, 1.0])") + "; " + set_node + "[1.0, 0.0])", 0, node_id(),
       {1.0f, 0.0f}},
      {"a node's, by the script, a chunk, and the script again",
       set_node + "[1.0, 0.0]); " + chunk(set_node + "[0.0, 1.0])") + "; " + set_node +
           "[0.5, 0.5])",
       0, node_id(), {0.5f, 0.5f}},
      {"a relationship's, by the script and then by a chunk",
       set_edge + "[1.0, 0.0]); " + chunk(set_edge + "[0.0, 1.0])"), 1, edge_id(), {0.0f, 1.0f}},
      {"a relationship's, by a chunk and then by the script",
       chunk(set_edge + "[0.0, 1.0])") + "; " + set_edge + "[1.0, 0.0])", 1, edge_id(),
       {1.0f, 0.0f}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    auto setup = run("CREATE (a {uuid: $a, name: 'alice'})-[:KNOWS {uuid: $r, fact: 'ab'}]->"
                     "(b {uuid: $b, name: 'bob'})");
    ASSERT_TRUE(setup) << setup.error().display();
    auto r = run(c.script);
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(stored(c.kind, c.owner), c.expected);
    reopen();
    EXPECT_EQ(stored(c.kind, c.owner), c.expected) << "after a reopen";
  }
}

}  // namespace
}  // namespace kelvarin::exec
