// An equality between two nodes of one MATCH (a join on a property) through the engine: the
// node planned first cannot seek on a value that reads the other, which no row holds yet.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "exec/testutil/engine_write_fixture.h"
#include "exec/testutil/pipeline_fixture.h"

namespace kelvarin::exec {
namespace {

using testing::texts;
using testing::US;

class SeekValueNames : public testing::EngineWriteFixture {};

TEST_F(SeekValueNames, EqualitiesBetweenNodesOfOneMatchAreFilters) {
  params_ = {{"a", types::Value(US(1))},
             {"b", types::Value(US(2))},
             {"c", types::Value(US(3))},
             {"r", types::Value(US(9))}};
  ok("CREATE (:Entity {uuid: $a, name: 'x', summary: 'x', n: 1}), "
     "(:Entity {uuid: $b, name: 'x', summary: 'y', n: 2}), "
     "(:Entity {uuid: $c, name: 'z', summary: 'x', n: 3})");
  ok("MATCH (p:Entity {n: 1}), (q:Entity {n: 2}) SET q.ref = $r, p.ref = $r "
     "CREATE (p)-[:KNOWS {uuid: $r}]->(q)");
  const std::vector<std::pair<const char*, std::vector<std::string>>> cases = {
      {"MATCH (p:Entity), (q:Entity) WHERE p.name = q.name RETURN p.n, q.n ORDER BY p.n, q.n",
       {"1 1", "1 2", "2 1", "2 2", "3 3"}},
      {"MATCH (p:Entity) WHERE p.name = p.summary RETURN p.n", {"1"}},
      {"MATCH (p), (q) WHERE p.uuid = q.uuid RETURN p.n, q.n ORDER BY p.n", {"1 1", "2 2", "3 3"}},
      {"MATCH (p)-[r {uuid: q.ref}]->(q) RETURN p.n, q.n", {"1 2"}},
      {"MATCH (p)-[r {uuid: p.ref}]->(q) RETURN p.n, q.n", {"1 2"}},
  };
  for (const auto& [q, want] : cases) EXPECT_EQ(texts(ok(q).rows), want) << q;
}

}  // namespace
}  // namespace kelvarin::exec
