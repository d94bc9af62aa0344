// The names a CALL body sees, through the engine over a real store: the body's rows hold only what
// it imports, so a CREATE or MERGE naming an outer variable the body did not import makes a new
// element (or is refused as it would be with the name never bound), and never labels, sets or
// links the outer one. Imported names keep reaching the body.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "exec/testutil/engine_write_fixture.h"

namespace kelvarin::exec {
namespace {

using testing::texts;
using testing::US;
using Strings = std::vector<std::string>;

// alice -> bob, carol, all Entity.
class CallBodyNames : public testing::EngineWriteFixture {
 protected:
  void SetUp() override {
    EngineWriteFixture::SetUp();
    for (uint8_t i = 1; i <= 30; ++i) params_["u" + std::to_string(i)] = types::Value(US(i));
    ok("CREATE (a:Entity {uuid: $u1, name: 'alice'}), (b:Entity {uuid: $u2, name: 'bob'}), "
       "(c:Entity {uuid: $u3, name: 'carol'}), (a)-[:RELATES_TO {uuid: $u4, fact: 'ab'}]->(b)");
  }

  // alice as the seed left her: one label, no new property, one relationship.
  void expect_alice_untouched(std::string_view after) {
    EXPECT_EQ(texts(ok("MATCH (a {uuid: $u1}) RETURN labels(a), a.k").rows),
              Strings{"['Entity'] null"})
        << after;
    EXPECT_EQ(texts(ok("MATCH (a {uuid: $u1})-[r]-(o) RETURN r.fact, o.name").rows),
              Strings{"'ab' 'bob'"})
        << after;
  }
};

// Each body names `a` without importing it; the body of one CREATE and the body of several
// clauses run by different routes, over one chunk or several.
TEST_F(CallBodyNames, WritesNamingAnOuterNameMakeNewElements) {
  struct Case {
    const char* script;
    const char* check;
    Strings want;
  };
  const std::vector<Case> cases = {
      {"MATCH (a {uuid: $u1}) CALL () { CREATE (a:Fresh {uuid: $u10, name: 'n10'}) } "
       "IN TRANSACTIONS OF 1 ROWS",
       "MATCH (n:Fresh {uuid: $u10}) RETURN n.name, labels(n)",
       {"'n10' ['Fresh']"}},
      {"MATCH (a {uuid: $u1}) CALL () { CREATE (a:Fresh {uuid: $u11, name: 'n11'}) SET a.k = 1 } "
       "IN TRANSACTIONS OF 1 ROWS",
       "MATCH (n {uuid: $u11}) RETURN n.name, n.k",
       {"'n11' 1"}},
      {"MATCH (a {uuid: $u1}), (c {uuid: $u3}) CALL (c) { "
       "CREATE (a:Fresh {uuid: $u12, name: 'n12'})-[:RELATES_TO {uuid: $u13, fact: 'f12'}]->(c) } "
       "IN TRANSACTIONS OF 1 ROWS",
       "MATCH (s)-[r {fact: 'f12'}]->(t) RETURN s.name, t.name",
       {"'n12' 'carol'"}},
      {"MATCH (a {uuid: $u1}) CALL () { MERGE (a:Fresh {uuid: $u14, name: 'n14'}) } "
       "IN TRANSACTIONS OF 1 ROWS",
       "MATCH (n:Fresh {uuid: $u14}) RETURN n.name",
       {"'n14'"}},
      {"MATCH (a {uuid: $u1}) CALL () { MERGE (a:Fresh {uuid: $u15, name: 'n15'}) SET a.k = 2 } "
       "IN TRANSACTIONS OF 1 ROWS",
       "MATCH (n:Fresh {uuid: $u15}) RETURN n.name, n.k",
       {"'n15' 2"}},
      // Two outer rows over chunks of one and of two: the same name, a fresh node each time
      // (the MERGE finds the one the first row made).
      {"MATCH (a) WHERE a.name IN ['alice', 'bob'] CALL () { MERGE (a:Fresh {uuid: $u16}) "
       "SET a.k = coalesce(a.k, 0) + 1 } IN TRANSACTIONS OF 1 ROWS",
       "MATCH (n:Fresh {uuid: $u16}) RETURN n.k",
       {"2"}},
      {"MATCH (a) WHERE a.name IN ['alice', 'bob'] CALL () { MATCH (c {uuid: $u3}) "
       "MERGE (a:Fresh {uuid: $u17}) SET a.k = coalesce(a.k, 0) + 1 } IN TRANSACTIONS OF 2 ROWS",
       "MATCH (n:Fresh {uuid: $u17}) RETURN n.k",
       {"2"}},
  };
  for (const auto& c : cases) {
    ok(c.script);
    EXPECT_EQ(texts(ok(c.check).rows), c.want) << c.script;
    expect_alice_untouched(c.script);
    EXPECT_EQ(texts(ok("MATCH (b {uuid: $u2}) RETURN labels(b), b.k").rows),
              Strings{"['Entity'] null"})
        << c.script;
  }
}

// An edge written from a name the body did not import has no endpoint in the body: it fails as
// it fails with the name never bound, and nothing is committed.
TEST_F(CallBodyNames, EdgesFromAnOuterNameAreRefused) {
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"MATCH (a {uuid: $u1}), (c {uuid: $u3}) CALL (c) { "
       "MERGE (a)-[:RELATES_TO {uuid: $u20}]->(c) } IN TRANSACTIONS OF 1 ROWS",
       "MATCH (c {uuid: $u3}) MERGE (a)-[:RELATES_TO {uuid: $u20}]->(c)"},
      {"MATCH (a {uuid: $u1}), (c {uuid: $u3}) CALL (c) { "
       "CREATE (a)-[:RELATES_TO {uuid: $u21}]->(c) } IN TRANSACTIONS OF 1 ROWS",
       "MATCH (c {uuid: $u3}) CREATE (a)-[:RELATES_TO {uuid: $u21}]->(c)"},
      {"MATCH (a {uuid: $u1}), (c {uuid: $u3}) CALL (c) { MATCH (b {uuid: $u2}) "
       "CREATE (a)-[:RELATES_TO {uuid: $u22}]->(b) } IN TRANSACTIONS OF 1 ROWS",
       "MATCH (b {uuid: $u2}) CREATE (a)-[:RELATES_TO {uuid: $u22}]->(b)"},
  };
  for (const auto& [q, unbound] : cases) {
    const size_t before = batches().size();
    auto r = run(q);
    ASSERT_FALSE(r) << q;
    auto same = run(unbound);
    ASSERT_FALSE(same) << unbound;
    EXPECT_EQ(r.error().display(), same.error().display()) << q;
    EXPECT_EQ(batches().size(), before) << q;
    expect_alice_untouched(q);
  }
}

// Imported names are the outer elements, in a body of one clause or of several.
TEST_F(CallBodyNames, ImportedNamesReachTheBody) {
  struct Case {
    const char* script;
    const char* check;
    Strings want;
  };
  const std::vector<Case> cases = {
      {"MATCH (a {uuid: $u1}) CALL (a) { SET a.k = 7 } IN TRANSACTIONS OF 1 ROWS",
       "MATCH (a {uuid: $u1}) RETURN a.k",
       {"7"}},
      {"MATCH (a {uuid: $u1}) CALL (a) { "
       "CREATE (a)-[:RELATES_TO {uuid: $u23, fact: 'f23'}]->(m:Fresh {uuid: $u24, name: 'm24'}) } "
       "IN TRANSACTIONS OF 1 ROWS",
       "MATCH (s)-[r {fact: 'f23'}]->(t) RETURN s.name, t.name",
       {"'alice' 'm24'"}},
      {"MATCH (a {uuid: $u1}), (c {uuid: $u3}) CALL (a, c) { "
       "MERGE (a)-[:RELATES_TO {uuid: $u25, fact: 'f25'}]->(c) } IN TRANSACTIONS OF 1 ROWS",
       "MATCH (s)-[r {fact: 'f25'}]->(t) RETURN s.name, t.name",
       {"'alice' 'carol'"}},
      {"MATCH (a {uuid: $u1}) CALL (a) { MATCH (b {uuid: $u2}) "
       "CREATE (b)-[:RELATES_TO {uuid: $u26, fact: 'f26'}]->(a) SET a.j = b.name } "
       "IN TRANSACTIONS OF 1 ROWS",
       "MATCH (s)-[r {fact: 'f26'}]->(t) RETURN s.name, t.name, t.j",
       {"'bob' 'alice' 'bob'"}},
      {"MATCH (a:Entity) CALL (a) { SET a.n = size(a.name) } IN TRANSACTIONS OF 2 ROWS",
       "MATCH (a:Entity) RETURN a.name, a.n ORDER BY a.name",
       {"'alice' 5", "'bob' 3", "'carol' 5"}},
  };
  for (const auto& c : cases) {
    ok(c.script);
    EXPECT_EQ(texts(ok(c.check).rows), c.want) << c.script;
  }
}

}  // namespace
}  // namespace kelvarin::exec
