// Integers beyond 2^53 through the engine over a real store: `id` of a node is the first eight
// bytes of its uuid, so two nodes whose uuids differ only late in those bytes have ids a double
// cannot tell apart. Comparisons, ORDER BY, min and max must still tell them apart.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "exec/testutil/engine_write_fixture.h"
#include "exec/testutil/pipeline_fixture.h"

namespace kelvarin::exec {
namespace {

using testing::texts;
using Strings = std::vector<std::string>;

class LargeIntegers : public testing::EngineWriteFixture {
 protected:
  void SetUp() override {
    EngineWriteFixture::SetUp();
    // ids 2^53, 2^53 + 1 and 2^53 + 2.
    params_ = {{"x", types::Value(std::string("00200000-0000-0000-0000-000000000001"))},
               {"y", types::Value(std::string("00200000-0000-0001-0000-000000000002"))},
               {"z", types::Value(std::string("00200000-0000-0002-0000-000000000003"))},
               {"big", types::Value(int64_t{9007199254740993})}};
    ok("CREATE (:Entity {uuid: $y, name: 'y'}), (:Entity {uuid: $x, name: 'x'}), "
       "(:Entity {uuid: $z, name: 'z'})");
  }
};

TEST_F(LargeIntegers, IdsBeyondTwoToTheFiftyThirdStayApart) {
  const std::vector<std::pair<const char*, Strings>> cases = {
      {"MATCH (a:Entity), (b:Entity) WHERE id(a) = id(b) RETURN count(*) AS c", {"3"}},
      {"MATCH (a:Entity), (b:Entity) WHERE id(a) < id(b) RETURN count(*) AS c", {"3"}},
      {"MATCH (n:Entity) WHERE id(n) = $big RETURN n.name", {"'y'"}},
      {"MATCH (n:Entity) WHERE id(n) > 9007199254740992.0 RETURN n.name ORDER BY n.name",
       {"'y'", "'z'"}},
      {"MATCH (n:Entity) RETURN n.name ORDER BY id(n) DESC", {"'z'", "'y'", "'x'"}},
      {"MATCH (n:Entity) RETURN min(id(n)) AS lo, max(id(n)) AS hi",
       {"9007199254740992 9007199254740994"}},
      {"MATCH (n:Entity) WITH id(n) AS i RETURN count(DISTINCT i) AS c", {"3"}},
      {"MATCH (n:Entity) WHERE id(n) IN [$big] RETURN n.name", {"'y'"}},
  };
  for (const auto& [q, want] : cases) EXPECT_EQ(texts(ok(q).rows), want) << q;
}

}  // namespace
}  // namespace kelvarin::exec
