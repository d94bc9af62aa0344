// What a write script answers about the elements it has deleted, emptied or created again: a
// deleted variable stays bound to the record it was bound with (its endpoints and later matches
// no longer find it), a property set to null is a stored null, properties() lists the built-in
// keys of every record, and the dialect has no keys() or type().
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "exec/testutil/write_fixture.h"

namespace kelvarin::exec {
namespace {

using testing::US;
using types::Value;
using Strings = std::vector<std::string>;

// Each run is over its own alice (k = 1) -R r-> bob.
class WriteReadsAfter : public testing::WriteFixture {};

TEST_F(WriteReadsAfter, AnswersOfTheChangedElements) {
  struct Case {
    const char* script;
    // The rows, or the error text.
    Strings rows;
    const char* error = nullptr;
  };
  const std::vector<Case> cases = {
      {"MATCH ()-[r {uuid: $r}]->() DELETE r RETURN r.fact, startNode(r).name", {"'ab' 'alice'"}},
      {"MATCH (a {uuid: $a}) DETACH DELETE a RETURN a.name, labels(a), a.k",
       {"'alice' ['Entity'] 1"}},
      {"MATCH (a {uuid: $a})-[r]->(b) DETACH DELETE b RETURN r.fact, endNode(r)", {"'ab' null"}},
      {"MATCH (a {uuid: $a}) DETACH DELETE a; MATCH (x {uuid: $a}) RETURN x.name", {}},
      {"MATCH (a {uuid: $a}) DETACH DELETE a; MATCH (b {uuid: $b})-[r]-(x) RETURN r.fact", {}},
      {"MATCH (a {uuid: $a}) DETACH DELETE a CREATE (n {uuid: $a, name: 'again'}) WITH n MATCH "
       "(n)-[r]-() RETURN r.fact",
       {}},
      {"MATCH (a {uuid: $a}) SET a.k = null RETURN a.k, properties(a).k, properties(a).summary",
       {"null null ''"}},
      {"MATCH (a {uuid: $a}) SET a = {} RETURN a.name, a.k, labels(a), properties(a).group_id",
       {"'' null ['Entity'] ''"}},
      {"MATCH (b {uuid: $b}) CREATE (b)-[:S {uuid: $d, fact: 'self'}]->(b) WITH b MATCH "
       "(b)-[s:S]->(x) RETURN s.fact, x.name",
       {"'self' 'bob'"}},
      {"MATCH (a {uuid: $a}) RETURN keys(a)", {}, "unknown function keys()"},
      {"MATCH ()-[r {uuid: $r}]->() RETURN type(r)", {}, "unknown function type()"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    auto out = write(c.script, next_run(", k: 1"));
    if (c.error != nullptr) {
      ASSERT_FALSE(out);
      EXPECT_EQ(out.error().display(), c.error);
      continue;
    }
    ASSERT_TRUE(out) << out.error().display();
    EXPECT_EQ(testing::texts(out->rows), c.rows);
  }
}

// A vector the script set reads as set, in its statement and after it, over a stored one too;
// one its batch removes (the element deleted and created again) reads as none.
TEST_F(WriteReadsAfter, VectorsAsTheScriptLeavesThem) {
  struct Case {
    const char* script;
    Strings rows;
  };
  const std::vector<Case> cases = {
      {"MATCH (a {uuid: $a}) CALL db.create.setNodeVectorProperty(a, 'name_embedding', [1, 2]) "
       "RETURN a.name_embedding",
       {"[1,2]"}},
      {"MATCH (a {uuid: $a}) CALL db.create.setNodeVectorProperty(a, 'name_embedding', [1, 2]); "
       "MATCH (x {uuid: $a}) RETURN x.name_embedding",
       {"[1,2]"}},
      {"MATCH (b {uuid: $b}) CALL db.create.setNodeVectorProperty(b, 'name_embedding', [5, 6]) "
       "CALL db.create.setNodeVectorProperty(b, 'name_embedding', [7, 8]) RETURN b.name_embedding",
       {"[7,8]"}},
      {"MATCH ()-[r {uuid: $r}]->() CALL db.create.setRelationshipVectorProperty(r, "
       "'fact_embedding', [1, 0]) RETURN r.fact_embedding",
       {"[1,0]"}},
      {"MATCH (b {uuid: $b}) DETACH DELETE b CREATE (n {uuid: $b, name: 'again'}) RETURN "
       "n.name_embedding",
       {"null"}},
      {"MATCH (b {uuid: $b}) RETURN b.name_embedding", {"[3,4]"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    const auto p = next_run(", k: 1");
    // bob has a stored vector before the script.
    write_ok("MATCH (b {uuid: $b}) CALL db.create.setNodeVectorProperty(b, 'name_embedding', "
             "[3, 4])",
             p);
    auto out = write(c.script, p);
    ASSERT_TRUE(out) << out.error().display();
    EXPECT_EQ(testing::texts(out->rows), c.rows);
  }
}

}  // namespace
}  // namespace kelvarin::exec
