// The vector-window rewrite against the plan it replaces: each window query runs as written
// (rewritten to an exhaustive cosine scan) and once more with its WHERE spelled so that the
// rewrite does not apply, over nodes with equal scores (more of them than a limited scan keeps),
// other labels and no vector at all, under thresholds and limits of every kind. Both answers must
// be the same rows in the same order.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cypher/lower.h"
#include "cypher/parser.h"
#include "cypher/rewrite.h"
#include "exec/engine.h"
#include "exec/row.h"
#include "exec/testutil/engine_dir.h"

namespace kelvarin::exec {
namespace {

using types::Value;
using types::ValueList;
using types::ValueMap;

class VectorWindowDifferential : public ::testing::Test, protected testing::EngineDir {
 protected:
  void SetUp() override {
    reopen();
    ASSERT_NE(engine_, nullptr);
    struct Seed {
      std::string label, name, vec;
    };
    std::vector<Seed> seeds = {
        {"Entity", "a1", "[1.0, 0.0]"},  {"Entity", "a2", "[1.0, 0.0]"},
        {"Entity", "a3", "[2.0, 0.0]"},  {"Entity", "a4", "[0.0, 1.0]"},
        {"Entity", "a5", "[-1.0, 0.0]"}, {"Entity", "a6", ""},
        {"Entity", "a7", "[0.6, 0.8]"},  {"Other", "b1", "[1.0, 0.0]"},
        {"Other", "b2", "[0.0, 1.0]"},
    };
    // Equal scores, more than a limited scan's pool, named against the order of their uuids.
    for (int t = 0; t < 40; ++t)
      seeds.push_back({"Entity", fmt::format("t{:02}", 99 - t), "[0.0, 3.0]"});
    int i = 0;
    for (const auto& s : seeds) {
      ValueMap p;
      p["u"] = Value(fmt::format("00000000-0000-0000-0000-0000000000{:02x}", ++i));
      p["name"] = Value(s.name);
      std::string q = "CREATE (n:" + s.label + " {uuid: $u, name: $name, group_id: 'g'})";
      if (!s.vec.empty()) {
        q += "; MATCH (n {uuid: $u}) CALL db.create.setNodeVectorProperty(n, 'name_embedding', " +
             s.vec + ")";
      }
      auto r = engine_->execute(q, p);
      ASSERT_TRUE(r) << r.error().display();
    }
  }

  // The rows of `script`, each column shown, or its error.
  std::string run(const std::string& script, const ValueMap& p) {
    auto r = engine_->run_scoped(script, p, "", ReadConsistency::Leader, 0, false, std::nullopt);
    if (!r) return "error: " + r.error().display();
    std::string out;
    for (const auto& row : r->rows) {
      out += "[";
      for (const auto& c : r->columns) {
        const RuntimeValue* v = row.get(c);
        out += c + "=" + (v ? v->display() : "<unbound>") + " ";
      }
      out += "]";
    }
    return out;
  }
};

// Whether the exhaustive rewrite replaces a scan in the plan of `script`.
bool is_rewritten(const std::string& script) {
  auto st = cypher::parse_script(script);
  if (!st) return false;
  auto plans = cypher::lower(*st);
  if (!plans) return false;
  cypher::LogicalPlan plan = std::move(plans->at(0));
  cypher::rewrite_vector_scans(plan, false);
  return cypher::plan_text(plan).find("CosineScan") != std::string::npos;
}

TEST_F(VectorWindowDifferential, RewrittenWindowsAnswerAsThePlainPlan) {
  const std::string head =
      "WITH n, vector.similarity.cosine(n.name_embedding, $q) AS score WHERE {W} ";
  const std::vector<std::string> shapes = {
      "MATCH (n:Entity) " + head +
          "RETURN n.name AS name, score ORDER BY score DESC, name LIMIT {K}",
      "MATCH (n:Entity) " + head +
          "RETURN n.name AS name, score ORDER BY score DESC, name DESC LIMIT {K}",
      "MATCH (n) " + head + "RETURN n.name AS name, score ORDER BY score DESC, name LIMIT {K}",
      "MATCH (n:Entity) " + head + "RETURN n.name AS name ORDER BY score DESC, name LIMIT {K}",
      "MATCH (n:Entity) " + head +
          "RETURN score, n.name AS name ORDER BY score DESC, n.name LIMIT {K}",
      "MATCH (n:Entity) " + head + "RETURN n.name AS name, score ORDER BY score DESC, name",
      "MATCH (n:Entity) WITH DISTINCT n, vector.similarity.cosine(n.name_embedding, $q) AS score "
      "WHERE {W} RETURN n.name AS name, score ORDER BY score DESC, name LIMIT {K}",
      "MATCH (n:Entity) WITH vector.similarity.cosine(n.name_embedding, $q) AS score WHERE {W} "
      "RETURN score ORDER BY score DESC LIMIT {K}",
      "MATCH (n:Entity) WITH vector.similarity.cosine(n.name_embedding, $q) AS score, n WHERE {W} "
      "WITH n, score ORDER BY score DESC, n.name LIMIT {K} RETURN n.name AS name, score",
      "MATCH (n:Entity) " + head +
          "RETURN n.name AS name, score, n.name + 'x' AS x ORDER BY score DESC, x LIMIT {K}",
      "MATCH (n:Entity) " + head +
          "RETURN n.name AS name, score AS s ORDER BY score DESC, name LIMIT {K}",
  };
  const std::vector<std::string> limits = {"0", "1", "3", "100", "$k", "-1", "null"};
  const std::vector<Value> thresholds = {Value(-2.0), Value(0.5), Value(int64_t{0}), Value(),
                                         Value("x")};
  const std::vector<Value> probes = {Value(ValueList{Value(1.0), Value(0.0)}),
                                     Value(ValueList{Value(0.0), Value(1.0)}),
                                     Value(ValueList{Value(int64_t{1}), Value(int64_t{1})}),
                                     Value(ValueList{Value(0.0), Value(0.0)})};
  for (const auto& shape : shapes) {
    for (const auto& k : limits) {
      auto fill = [&](std::string_view where) {
        std::string s = shape;
        s.replace(s.find("{W}"), 3, where);
        if (auto at = s.find("{K}"); at != std::string::npos) s.replace(at, 3, k);
        return s;
      };
      const std::string rewritten = fill("score > $min");
      // The same condition in a form the rewrite does not take.
      const std::string plain = fill("(score > $min) = true");
      ASSERT_TRUE(is_rewritten(rewritten)) << rewritten;
      ASSERT_FALSE(is_rewritten(plain)) << plain;
      for (const auto& min : thresholds) {
        for (const auto& q : probes) {
          ValueMap p;
          p["q"] = q;
          p["min"] = min;
          p["k"] = Value(int64_t{2});
          EXPECT_EQ(run(rewritten, p), run(plain, p))
              << rewritten << "\n  min=" << min.display() << " q=" << q.display();
        }
      }
    }
  }
}

}  // namespace
}  // namespace kelvarin::exec
