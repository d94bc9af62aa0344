// Variables a user names like the planner's own hidden names ("__anon" and a number, which the
// lowering gives unnamed pattern elements) are the user's: a hidden name never takes one of them,
// so a pattern means what it would mean with any other name, in reads and write scripts alike.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "exec/testutil/write_fixture.h"

namespace kelvarin::exec {
namespace {

using namespace testing;  // NOLINT
using Rows = std::vector<std::string>;

class MatchHiddenNames : public WriteFixture {
 protected:
  // a -ab-> b -bc-> c.
  void SetUp() override {
    WriteFixture::SetUp();
    for (uint8_t i = 1; i <= 3; ++i)
      add_node(node(i, std::string(1, static_cast<char>('a' + i - 1))));
    add_edge(edge(1, 1, 2, "ab"));
    add_edge(edge(2, 2, 3, "bc"));
    params_["a"] = types::Value(uuid_text(U(1)));
  }
  types::ValueMap params_;
};

TEST_F(MatchHiddenNames, UserVariablesNamedLikeHiddenNamesAreTheUsers) {
  struct Case {
    const char* query;
    Rows want;
  };
  const std::vector<Case> cases = {
      {"MATCH (x {uuid: $a})-[]->(y)-[__anon0]->(z) RETURN y, z", {"b c"}},
      {"MATCH (x {uuid: $a})-[]->(y)-[__anon1]->(z) RETURN __anon1.fact", {"'bc'"}},
      {"MATCH (x {uuid: $a})-[]->(__anon0)-[]->(z) RETURN __anon0, z", {"b c"}},
      {"UNWIND [7] AS __anon0 MATCH (x {uuid: $a})-[]->(y)-[]->(z) RETURN __anon0, z", {"7 c"}},
      {"MATCH (x {uuid: $a})-[]->()-[]->(z) MATCH (u)-[__anon0]->(v) RETURN count(*)", {"2"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    for (bool fast : {true, false}) {
      auto r = read(c.query, params_, {}, {}, AclScope::non_pack(), fast);
      ASSERT_TRUE(r) << r.error().display();
      Rows got = texts(r->rows);
      std::sort(got.begin(), got.end());
      EXPECT_EQ(got, c.want) << (fast ? "" : "(plain)");
    }
  }
  auto w = write(
      "MATCH (x {uuid: $a})-[]->(y)-[__anon0]->(z) SET z.summary = 'reached' "
      "RETURN z.name",
      params_);
  ASSERT_TRUE(w) << w.error().display();
  EXPECT_EQ(texts(w->rows), (Rows{"'c'"}));
}

}  // namespace
}  // namespace kelvarin::exec
