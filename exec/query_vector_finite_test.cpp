// A query vector holding a NaN, an infinity or a double beyond the 32-bit float range cannot be
// compared with any stored vector: the vector searches (exhaustive and approximate) and the
// similarity function refuse it, as a write refuses such a stored element, instead of answering
// rows scored NaN in no meaningful order.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "exec/engine.h"
#include "exec/row.h"
#include "exec/testutil/engine_dir.h"

namespace kelvarin::exec {
namespace {

using types::Value;
using types::ValueList;
using types::ValueMap;

constexpr const char* kRefused =
    "type error: vector element must be a finite number within the 32-bit float range, got ";

class QueryVectorFinite : public ::testing::Test, protected testing::EngineDir {
 protected:
  void SetUp() override {
    reopen();
    ASSERT_NE(engine_, nullptr);
    for (const auto& [u, vec] : std::vector<std::pair<std::string, std::string>>{
             {"00000000-0000-0000-0000-0000000000a1", "[1.0, 0.0]"},
             {"00000000-0000-0000-0000-0000000000a2", "[0.0, 1.0]"}}) {
      ValueMap p;
      p["u"] = Value(u);
      auto r = engine_->execute(
          "CREATE (n:Entity {uuid: $u, name: 'n', group_id: 'g'}); MATCH (n {uuid: $u}) CALL "
          "db.create.setNodeVectorProperty(n, 'name_embedding', " +
              vec + ")",
          p);
      ASSERT_TRUE(r) << r.error().display();
    }
  }

  EngineResult<ExecOutcome> run(const std::string& script, double second, bool use_hnsw) {
    ValueMap p;
    p["q"] = Value(ValueList{Value(1.0), Value(second)});
    return engine_->run_scoped(script, p, "", ReadConsistency::Leader, 0, use_hnsw, std::nullopt);
  }
};

const std::vector<std::string>& queries() {
  static const std::vector<std::string> q = {
      "MATCH (n:Entity) WITH n, vector.similarity.cosine(n.name_embedding, $q) AS score WHERE "
      "score > -2 RETURN n.uuid AS u, score ORDER BY score DESC LIMIT 5",
      // Without the WHERE the search idiom is not rewritten: the similarity scores every row.
      "MATCH (n:Entity) WITH n, vector.similarity.cosine(n.name_embedding, $q) AS score "
      "RETURN n.uuid AS u, score ORDER BY score DESC LIMIT 5",
      "UNWIND [1] AS i RETURN vector.similarity.cosine([1.0, 0.0], $q) AS score",
      "UNWIND [1] AS i RETURN vector.similarity.cosine($q, [1.0, 0.0]) AS score",
  };
  return q;
}

TEST_F(QueryVectorFinite, NonFiniteElementsAreRefused) {
  struct Case {
    double second;
    std::string shown;
  };
  const std::vector<Case> cases = {
      {std::numeric_limits<double>::quiet_NaN(), "Scalar(Float(nan))"},
      {std::numeric_limits<double>::infinity(), "Scalar(Float(inf))"},
      {-std::numeric_limits<double>::infinity(), "Scalar(Float(-inf))"},
      {1e39, "Scalar(Float(1e+39))"},
      {-1e300, "Scalar(Float(-1e+300))"},
  };
  for (const auto& q : queries()) {
    for (const bool hnsw : {false, true}) {
      for (const auto& c : cases) {
        auto r = run(q, c.second, hnsw);
        ASSERT_FALSE(r) << q << " with " << c.shown << " answered " << r->rows.size() << " rows";
        EXPECT_EQ(r.error().display(), kRefused + c.shown) << q;
      }
    }
  }
}

// The extremes of the float range and the tiniest magnitudes are still numbers a search scores.
TEST_F(QueryVectorFinite, FiniteExtremesStillScore) {
  for (const auto& q : queries()) {
    for (const bool hnsw : {false, true}) {
      for (const double second : {0.0, 3.4028234e38, -1e-50}) {
        auto r = run(q, second, hnsw);
        ASSERT_TRUE(r) << q << ": " << r.error().display();
        ASSERT_FALSE(r->rows.empty()) << q;
        for (const auto& row : r->rows) {
          const double* s = row.get("score")->if_float();
          ASSERT_NE(s, nullptr);
          EXPECT_TRUE(std::isfinite(*s)) << q << " with " << second;
        }
      }
    }
  }
}

}  // namespace
}  // namespace kelvarin::exec
