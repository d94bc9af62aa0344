// The nodes and relationships a write script answers with carry the records the script last
// staged for them, as their properties read in the same answer: an element bound before a later
// row, clause or second variable changed it is answered as changed, alone, in a list or on a path.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "exec/testutil/write_fixture.h"

namespace kelvarin::exec {
namespace {

using testing::US;
using types::Value;

// "k=<value>" of an element's attribute k ("k=null" without one); lists and paths in brackets.
template <typename Record>
std::string k_of(const Record& r) {
  auto it = r.attributes().find("k");
  return it == r.attributes().end() ? "k=null" : "k=" + std::to_string(it->second.int_value());
}

std::string k_text(const RuntimeValue& v) {
  if (const NodeValue* n = v.if_node()) return k_of(n->record());
  if (const EdgeValue* e = v.if_edge()) return k_of(e->record());
  std::vector<std::string> parts;
  if (const ListValue* l = v.if_list()) {
    for (const auto& item : l->items) parts.push_back(k_text(item));
  } else if (const PathValue* p = v.if_path()) {
    for (size_t i = 0; i < p->nodes.size(); ++i) {
      parts.push_back(k_of(p->nodes[i].second));
      if (i < p->edges.size()) parts.push_back(k_of(p->edges[i].second));
    }
  } else {
    return v.display();
  }
  std::string out = "[";
  for (size_t i = 0; i < parts.size(); ++i) out += (i ? " " : "") + parts[i];
  return out + "]";
}

class WriteAnswerElements : public testing::WriteFixture {};

TEST_F(WriteAnswerElements, ElementsAnswerAsLastStaged) {
  const types::ValueMap params = {{"a", Value(US(1))}, {"b", Value(US(2))}, {"r", Value(US(3))}};
  write_ok("CREATE (a {uuid: $a, name: 'a'})-[:R {uuid: $r}]->(b {uuid: $b, name: 'b'})", params);
  struct Case {
    const char* script;
    std::vector<std::string> rows;
  };
  const std::vector<Case> cases = {
      {"UNWIND [1, 2] AS i MATCH (n {uuid: $a}) SET n.k = i RETURN n", {"k=2", "k=2"}},
      {"MATCH (a {uuid: $a}), (b {uuid: $a}) SET a.k = 5 RETURN b", {"k=5"}},
      {"MATCH (a {uuid: $a}) SET a.k = 6 WITH a MATCH (b {uuid: $a}) SET b.k = 7 RETURN a",
       {"k=7"}},
      {"MATCH ()-[r {uuid: $r}]->() MATCH ()-[s {uuid: $r}]->() SET r.k = 4 RETURN s", {"k=4"}},
      {"MATCH (a {uuid: $a})-[r]->(b) SET r.k = 3, a.k = 8 RETURN [a, r, b] AS l",
       {"[k=8 k=3 k=null]"}},
      {"MATCH p = (a {uuid: $a})-[r]->(b) SET a.k = 1, r.k = 2 RETURN p", {"[k=1 k=2 k=null]"}},
      // A later statement's change is the answer too, and an element the script does not
      // change answers as stored.
      {"MATCH (a {uuid: $a}) SET a.k = 9; MATCH (a {uuid: $a}), (b {uuid: $b}) RETURN a, b",
       {"k=9 k=null"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    auto out = write_ok(c.script, params);
    std::vector<std::string> got;
    for (const auto& row : out.rows) {
      std::string line;
      for (const auto& [name, v] : row.bindings()) line += (line.empty() ? "" : " ") + k_text(v);
      got.push_back(line);
    }
    EXPECT_EQ(got, c.rows);
  }
}

}  // namespace
}  // namespace kelvarin::exec
