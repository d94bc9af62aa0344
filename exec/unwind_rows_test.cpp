// An UNWIND makes one row per element from its source row. A copy of the source row per element
// cost a wide row's every binding per element, and a source row that held the list being unwound
// (`WITH collect(x) AS xs UNWIND xs AS x`) a copy of the whole list per element: ten thousand
// elements took a second. The rows a count or the final projection only read are lent instead;
// each shape here gives the same rows as the plain plan, which copies.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "exec/testutil/pipeline_fixture.h"

namespace kelvarin::exec {
namespace {

using types::Value;
using types::ValueList;

class UnwindRows : public testing::PipelineFixture {};

TEST_F(UnwindRows, LentRowsGiveThePlainPlansRows) {
  add_node(testing::node_record(testing::U(1), "ann", {1}));
  add_node(testing::node_record(testing::U(2), "bob", {1}));
  ValueList xs;
  for (int64_t i = 0; i < 40; ++i) {
    if (i % 3 == 0) {
      xs.emplace_back();
    } else {
      xs.emplace_back(i % 7);
    }
  }
  types::ValueMap params;
  params["xs"] = Value(std::move(xs));
  params["n"] = Value(int64_t{5});
  const std::string wide = "UNWIND [1, 2] AS g WITH g, 'w' + toString(g) AS w, [g, g * 2] AS l ";
  const std::vector<std::string> queries = {
      wide + "UNWIND l AS x RETURN x",
      wide + "UNWIND l AS x RETURN x, g, w, l, size(l) AS n",
      wide + "UNWIND l AS x RETURN l, x LIMIT 3",
      wide + "UNWIND l AS x RETURN DISTINCT l[0] AS f",
      wide + "UNWIND l AS x RETURN count(*) AS n",
      wide + "UNWIND l AS x RETURN count(x) AS c, count(*) AS n",
      wide + "UNWIND l AS x RETURN x, count(*) AS n",
      // The alias names a binding the source row still holds from before a WITH that dropped
      // it: each element replaces it in place.
      wide + "WITH w, l UNWIND l AS g RETURN g, w",
      wide + "WITH w, l AS m UNWIND m AS l RETURN l, w",
      wide + "UNWIND $xs AS x RETURN g, x LIMIT $n",
      wide + "UNWIND $xs AS x RETURN DISTINCT x",
      wide + "UNWIND [] AS x RETURN x",
      wide + "UNWIND null AS x RETURN x",
      wide + "UNWIND [null, [1, 2], []] AS x RETURN x, g",
      wide + "UNWIND l AS x UNWIND [x, -x] AS y RETURN y, x",
      wide + "UNWIND l AS x WITH x, w WHERE x > 1 RETURN w, x",
      wide + "UNWIND l AS x RETURN x ORDER BY x DESC",
      "UNWIND $xs AS x RETURN x",
      "UNWIND [[1, 2], [3]] AS l UNWIND l AS x RETURN x, l",
      "MATCH (n) UNWIND [n.name, n.name + '!'] AS s RETURN s, n.name AS name",
      "MATCH (n) WITH collect(n.name) AS names UNWIND names AS s RETURN s, size(names) AS k",
      "MATCH (n) UNWIND [n] AS m RETURN m.name AS name, n.name AS same",
      "UNWIND [1] AS z OPTIONAL MATCH (n:Nothing) UNWIND [z, n] AS x RETURN x",
  };
  for (const auto& q : queries) {
    auto lent = read(q, params);
    auto plain = read(q, params, {}, {}, AclScope::non_pack(), /*fast_paths=*/false);
    ASSERT_TRUE(lent) << q << ": " << lent.error().display();
    ASSERT_TRUE(plain) << q << ": " << plain.error().display();
    EXPECT_EQ(testing::texts(lent->rows), testing::texts(plain->rows)) << q;
    // The same columns, in the same order.
    for (size_t i = 0; i < lent->rows.size() && i < plain->rows.size(); ++i) {
      std::vector<std::string> a, b;
      for (const auto& [name, v] : lent->rows[i].bindings()) a.push_back(name);
      for (const auto& [name, v] : plain->rows[i].bindings()) b.push_back(name);
      EXPECT_EQ(a, b) << q;
    }
  }
  // Errors stay the plain plan's too.
  for (const std::string& q : {wide + "UNWIND g AS x RETURN x", wide + "UNWIND l AS x RETURN x, x",
                               wide + "UNWIND l AS x RETURN x / 0 AS y"}) {
    auto lent = read(q, params);
    auto plain = read(q, params, {}, {}, AclScope::non_pack(), /*fast_paths=*/false);
    ASSERT_FALSE(lent) << q;
    ASSERT_FALSE(plain) << q;
    EXPECT_EQ(lent.error().display(), plain.error().display()) << q;
  }
}

}  // namespace
}  // namespace kelvarin::exec
