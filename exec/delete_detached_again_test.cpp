// A node deleted with DETACH and deleted once more without it, in either order, in one statement
// or over rows, is deleted with its relationships: the plain delete of a node the detach takes
// along has no relationship left to refuse it for. A plain delete alone is still refused while the
// node has one, also in a chunk of CALL { ... } IN TRANSACTIONS after the script's detach, which
// the chunk does not see until the script commits it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "exec/testutil/write_fixture.h"

namespace kelvarin::exec {
namespace {

using testing::U;
using testing::US;
using types::Value;

class DeleteDetachedAgain : public testing::WriteFixture {};

TEST_F(DeleteDetachedAgain, TheDetachHolds) {
  struct Case {
    const char* script;
    // Empty: the script succeeds.
    const char* error;
    // Whether alice, her relationship to bob, and bob are stored afterwards.
    bool alice;
    bool relationship;
    bool bob;
  };
  const char* kRefused = "cannot delete node with existing relationships (use DETACH DELETE)";
  const std::vector<Case> cases = {
      {"MATCH (a {uuid: $a}) DETACH DELETE a DELETE a", "", false, false, true},
      {"MATCH (a {uuid: $a}) DELETE a DETACH DELETE a", "", false, false, true},
      {"MATCH (a {uuid: $a}) DETACH DELETE a WITH a UNWIND [1, 2] AS i DELETE a", "", false, false,
       true},
      {"MATCH (a {uuid: $a}) UNWIND [1, 2] AS i DELETE a WITH a, i WHERE i = 2 DETACH DELETE a", "",
       false, false, true},
      {"MATCH (a {uuid: $a}) DETACH DELETE a WITH a CALL (a) { DELETE a } IN TRANSACTIONS OF 1 "
       "ROWS",
       kRefused, true, true, true},
      {"MATCH (a {uuid: $a}) DELETE a", kRefused, true, true, true},
      {"MATCH (a {uuid: $a}) DELETE a DELETE a", kRefused, true, true, true},
  };
  uint8_t run = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    ++run;
    const types::ValueMap p = {
        {"a", Value(US(1, run))}, {"b", Value(US(2, run))}, {"r", Value(US(3, run))}};
    write_ok(
        "CREATE (a:Entity {uuid: $a, name: 'alice'})-[:R {uuid: $r, fact: 'ab'}]->"
        "(b:Entity {uuid: $b, name: 'bob'})",
        p);
    auto r = write(c.script, p);
    if (*c.error == '\0') {
      EXPECT_TRUE(r) << r.error().display();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().display(), c.error);
    }
    EXPECT_EQ(stored_node(U(1, run)).has_value(), c.alice);
    EXPECT_EQ(stored_edge(U(3, run)).has_value(), c.relationship);
    EXPECT_EQ(stored_node(U(2, run)).has_value(), c.bob);
  }
}

}  // namespace
}  // namespace kelvarin::exec
