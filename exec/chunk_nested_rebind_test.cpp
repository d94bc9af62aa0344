// Elements a row holds inside a list or a path, bound before the chunks of CALL { ... } IN
// TRANSACTIONS ran, read in each chunk what the chunks before it committed, as the same element
// bound on its own does: each script leaves the store the one its rows would leave as one batch.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "exec/engine.h"
#include "exec/testutil/engine_dir.h"
#include "exec/testutil/write_fixture.h"

namespace kelvarin::exec {
namespace {

using types::Value;
using types::ValueMap;
using Strings = std::vector<std::string>;

class ChunkNestedRebind : public ::testing::Test, protected testing::EngineDir {
 protected:
  EngineResult<ExecOutcome> run(const std::string& script) {
    ValueMap p;
    p["a"] = Value(uuid_to_string(testing::U(1, 0xA0)));
    p["b"] = Value(uuid_to_string(testing::U(2, 0xA0)));
    p["r"] = Value(uuid_to_string(testing::U(1, 0xE0)));
    return engine_->execute_consistent(script, p, "", ReadConsistency::Leader, 0);
  }

  Strings lines(const std::string& query) {
    auto r = run(query);
    EXPECT_TRUE(r) << query << ": " << r.error().display();
    return r ? testing::texts(r->rows) : Strings{"<error>"};
  }

  // The counters the script leaves on alice, bob and their relationship, over a fresh store.
  Strings after(const std::string& script) {
    fresh();
    if (::testing::Test::HasFatalFailure()) return {};
    auto setup = run("CREATE (a {uuid: $a, name: 'alice'})-[:KNOWS {uuid: $r, fact: 'ab'}]->"
                     "(b {uuid: $b, name: 'bob'})");
    EXPECT_TRUE(setup) << setup.error().display();
    auto r = run(script);
    EXPECT_TRUE(r) << script << ": " << r.error().display();
    return lines("MATCH (a {uuid: $a})-[r]->(b) RETURN a.k, r.k, b.k");
  }
};

TEST_F(ChunkNestedRebind, ListsAndPathsReadWhatEarlierChunksCommitted) {
  struct Case {
    const char* name;
    const char* bind;    // binds the row's names before the subquery
    const char* names;   // the names the subquery takes
    const char* change;  // the body, run once per row
  };
  const std::vector<Case> cases = {
      {"a node in a list", "MATCH (n {uuid: $a}) WITH n, [n] AS ns", "n, ns",
       "SET n.k = coalesce(ns[0].k, 0) + 1"},
      {"a node in a list, the node itself not taken", "MATCH (n {uuid: $a}) WITH [n] AS ns", "ns",
       "MATCH (m {uuid: $a}) SET m.k = coalesce(ns[0].k, 0) + 1"},
      {"a relationship in a list", "MATCH ()-[e {uuid: $r}]->() WITH e, [e] AS es", "e, es",
       "SET e.k = coalesce(es[0].k, 0) + 1"},
      {"a node of a path", "MATCH p = (n {uuid: $a})-[e]->(m)", "n, p",
       "SET n.k = coalesce(nodes(p)[0].k, 0) + 1"},
      {"the last node of a path", "MATCH p = (n {uuid: $a})-[e]->(m)", "m, p",
       "SET m.k = coalesce(nodes(p)[1].k, 0) + 1"},
      {"a relationship of a path", "MATCH p = (n {uuid: $a})-[e]->(m)", "e, p",
       "SET e.k = coalesce(relationships(p)[0].k, 0) + 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string rows = std::string(c.bind) + " UNWIND [1, 2, 3] AS i ";
    const Strings one_batch = after(rows + c.change);
    for (const char* size : {"1", "2"}) {
      SCOPED_TRACE(std::string("chunks of ") + size);
      EXPECT_EQ(after(rows + "CALL (" + c.names + ", i) { " + c.change + " } IN TRANSACTIONS OF " +
                      size + " ROWS"),
                one_batch);
    }
  }
}

}  // namespace
}  // namespace kelvarin::exec
