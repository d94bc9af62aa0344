// A SET clause of many items on one element changes the element exactly as the same items would
// as one SET clause each: the stored record (properties, labels and their order, group and tag),
// the rows the statement returns, and the first error, whatever reads between the items.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "exec/testutil/write_fixture.h"

namespace kelvarin::exec {
namespace {

using namespace testing;  // NOLINT

struct Case {
  const char* what;
  // The statement before the SET items, which binds `a` (and `b`); its uuid is $a.
  const char* match;
  std::vector<std::string> items;
  // What follows the SET items.
  const char* tail;
};

class SetRuns : public WriteFixture {
 protected:
  // Runs `c` on a fresh node (and edge) of uuid `id`: the items as one clause, or one clause
  // each. Gives the error text or the stored records and returned rows, uuids left out.
  std::string outcome(const Case& c, uint8_t id, bool one_clause) {
    types::ValueMap p;
    p.emplace("a", Value(US(id)));
    p.emplace("b", Value(US(id, 1)));
    p.emplace("r", Value(US(id, 2)));
    p.emplace("v", Value(int64_t{7}));
    p.emplace("names",
              Value(types::ValueList{Value(std::string("Dyn")), Value(std::string("L1"))}));
    p.emplace("row", Value(types::ValueMap{{"k", Value(std::string("from the row"))}}));
    write_ok(
        "CREATE (a:Entity {uuid: $a, group_id: 'g', name: 'n'})-[:R {uuid: $r, group_id: "
        "'g'}]->(b {uuid: $b, group_id: 'g'})",
        p);
    std::string script = std::string(c.match) + " SET ";
    for (size_t i = 0; i < c.items.size(); ++i) {
      if (i > 0) script += one_clause ? ", " : " SET ";
      script += c.items[i];
    }
    script += " ";
    script += c.tail;
    auto r = write(script, p);
    if (!r) return "error: " + r.error().display();
    std::string out;
    for (const auto& row : texts(r->rows)) out += "row " + row + "\n";
    auto node = stored_node(U(id));
    auto edge = stored_edge(U(id, 2));
    if (!node || !edge) return out + "missing";
    node->clear_uuid();
    edge->clear_edge_uuid();
    edge->clear_src();
    edge->clear_dst();
    return out + "node " + node->ShortDebugString() + "\nedge " + edge->ShortDebugString();
  }
};

std::vector<std::string> many_props(int n, const std::string& var) {
  std::vector<std::string> items;
  for (int i = 0; i < n; ++i) items.push_back(fmt::format("{}.p{} = {}", var, i, i));
  return items;
}

std::vector<std::string> operator+(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST_F(SetRuns, OneClauseChangesWhatOneClauseEachChanges) {
  const char* match = "MATCH (a {uuid: $a})-[r]->(b)";
  const std::vector<Case> cases = {
      {"literals and parameters", match,
       many_props(50, "a") + std::vector<std::string>{"a.x = $v", "a.m = $row.k", "a.name = 'z'",
                                                      "a.summary = 's'", "a.created_at = 5"},
       "RETURN a.p49, a.x, a.m"},
      {"a value reading the element between runs", match,
       many_props(5, "a") + std::vector<std::string>{"a.q = a.p4 + 1", "a.p4 = 40",
                                                     "a.w = [x IN [a.p4] | x * 2]", "a.z = 1"},
       "RETURN a.q, a.w"},
      {"list comprehensions over values",
       match,
       {"a.l = [x IN [1, 2, 3] WHERE x > 1 | x * $v]", "a.m = [a IN [1] | a + 1]", "a.n = 1"},
       "RETURN a.l, a.m"},
      {"the group changed inside the list", match,
       many_props(3, "a") +
           std::vector<std::string>{"a.group_id = 'h'", "a.k = 1", "a.group_id = 'g'", "a.j = 2"},
       "RETURN a.group_id"},
      {"labels static and dynamic",
       match,
       {"a:L1", "a.p = 1", "a:L2:L1", "a:$($names)", "a:Entity", "a:$('L3')", "a.q = 2",
        "a:$(null)"},
       "RETURN labels(a)"},
      {"another variable between the items",
       match,
       {"a.p = 1", "b.p = 2", "a.q = 3", "a.s = 4", "b.t = 5", "b.u = 6"},
       "RETURN a.q, b.u"},
      {"an edge", match,
       many_props(20, "r") + std::vector<std::string>{"r.fact = 'f'", "r.valid_at = 9"},
       "RETURN r.p19, r.fact"},
      {"nothing read after", match, many_props(10, "a"), ""},
      {"a type error late in the list", match,
       many_props(10, "a") + std::vector<std::string>{"a.name = 1", "a.z = 1"}, ""},
      {"another uuid late in the list", match,
       many_props(10, "a") + std::vector<std::string>{"a.uuid = $b"}, ""},
      {"a vector property late in the list", match,
       many_props(3, "a") + std::vector<std::string>{"a.name_embedding = [1.0]"}, ""},
      {"an empty dynamic label late in the list",
       match,
       {"a.p = 1", "a:L1", "a:$(['L9', ''])"},
       ""},
      {"labels on an edge", match, {"r.p = 1", "r:L1"}, ""},
      {"a missing parameter late in the list", match, {"a.p = 1", "a.q = $nothing"}, ""},
  };
  uint8_t id = 10;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string each = outcome(c, id, false);
    const std::string one = outcome(c, id + 1, true);
    EXPECT_EQ(one, each);
    EXPECT_EQ(one.rfind("missing", 0), std::string::npos);
    id += 2;
  }
}

// A long list of items on one node: every property and label lands, labels in the order given.
TEST_F(SetRuns, LongListsOfItemsLandWhole) {
  types::ValueMap p;
  p.emplace("a", Value(US(1)));
  write_ok("CREATE (a {uuid: $a})", p);
  std::string script = "MATCH (a {uuid: $a}) SET a.p0 = 0";
  for (int i = 1; i < 3000; ++i) script += fmt::format(", a.p{} = {}, a:L{}", i, i, i % 1000);
  write_ok(script + " RETURN 1", p);
  auto a = stored_node(U(1));
  ASSERT_TRUE(a);
  EXPECT_EQ(a->attributes_size(), 3000);
  EXPECT_EQ(a->attributes().at("p2999").int_value(), 2999);
  ASSERT_EQ(a->labels_size(), 1000);
  auto out = write_ok("MATCH (a {uuid: $a}) RETURN labels(a)[0] AS f, labels(a)[999] AS l", p);
  EXPECT_EQ(texts(out.rows), (std::vector<std::string>{"'L1' 'L0'"}));
}

}  // namespace
}  // namespace kelvarin::exec
