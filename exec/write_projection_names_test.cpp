// The names of a write script's projections: two items of one WITH or RETURN under one name are
// refused before anything is staged, as a read refuses them, wherever the projection stands.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "exec/testutil/write_fixture.h"

namespace kelvarin::exec {
namespace {

using testing::U;

class WriteProjectionNames : public testing::WriteFixture {};

TEST_F(WriteProjectionNames, NamesAlikeAreRefusedInEveryProjection) {
  const char* kTwoX =
      "unsupported in read execution: two result columns named x: name them "
      "apart with AS";
  struct Case {
    const char* script;
    const char* error;
  };
  const std::vector<Case> cases = {
      {"CREATE (n {uuid: $a}) WITH n.uuid AS x, 1 AS x RETURN x", kTwoX},
      {"CREATE (n {uuid: $a}) WITH n, 1 AS x, 2 AS x SET n.k = x", kTwoX},
      {"CREATE (n {uuid: $a}) WITH n WITH n.uuid AS x, n.name AS x RETURN 1 AS y", kTwoX},
      {"CREATE (n {uuid: $a}) RETURN n.uuid AS x, 1 AS x", kTwoX},
      // Apart, the same projections stand.
      {"CREATE (n {uuid: $a}) WITH n.uuid AS x, 1 AS y RETURN x", nullptr},
      {"CREATE (n {uuid: $a}) WITH n, 1 AS x SET n.k = x", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    const size_t before = batches().size();
    auto r = write(c.script, {{"a", types::Value(testing::US(1))}});
    if (c.error != nullptr) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().display(), c.error);
      EXPECT_EQ(batches().size(), before);
      EXPECT_FALSE(stored_node(U(1)));
    } else {
      ASSERT_TRUE(r) << r.error().display();
      EXPECT_TRUE(stored_node(U(1)));
      ASSERT_TRUE(write("MATCH (n {uuid: $a}) DELETE n", {{"a", types::Value(testing::US(1))}}));
    }
  }
}

}  // namespace
}  // namespace kelvarin::exec
