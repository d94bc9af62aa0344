#include "cypher/rewrite.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "cypher/lower.h"
#include "cypher/parser.h"

namespace kelvarin::cypher {
namespace {

LogicalPlan planned(std::string_view text) {
  auto statements = parse_script(text);
  EXPECT_TRUE(statements) << text;
  auto plans = lower(*statements);
  EXPECT_TRUE(plans) << text;
  return std::move(plans->at(0));
}

std::string rewritten(std::string_view text, bool use_hnsw) {
  LogicalPlan plan = planned(text);
  rewrite_vector_scans(plan, use_hnsw);
  return plan_text(plan);
}

// The window idiom, with its parts replaceable.
std::string window(std::string_view match, std::string_view with = "n",
                   std::string_view sim = "vector.similarity.cosine(n.name_embedding, $q) AS score",
                   std::string_view where = "score > $min",
                   std::string_view ret = "RETURN n, score ORDER BY score DESC LIMIT $k") {
  return fmt::format("{} WITH {}, {} WHERE {} {}", match, with, sim, where, ret);
}

TEST(VectorRewrite, RecognisedWindows) {
  const std::string q = window("MATCH (n:Entity)");
  EXPECT_EQ(rewritten(q, false),
            "Sort [score DESC] top_k=$k\n"
            "  Project [n, score]\n"
            "    Filter (score > $min)\n"
            "      CosineScan n Node[Entity] vkind=0 query=$q score=score limit=$k\n");
  EXPECT_EQ(rewritten(q, true),
            "Sort [score DESC] top_k=$k\n"
            "  Project [n, score]\n"
            "    Filter (score > $min)\n"
            "      HnswTopK n Node[Entity] vkind=0 query=$q score=score limit=$k\n");
  // A DISTINCT WITH that keeps the anchor has one row per node either way.
  EXPECT_EQ(rewritten(window("MATCH (n:Entity)", "DISTINCT n"), false),
            "Sort [score DESC] top_k=$k\n"
            "  Project [n, score]\n"
            "    Filter (score > $min)\n"
            "      CosineScan n Node[Entity] vkind=0 query=$q score=score limit=$k\n");
  // Without LIMIT: an exhaustive scan without a limit, and no approximate index.
  const std::string no_limit =
      window("MATCH (n:Entity)", "n", "vector.similarity.cosine(n.name_embedding, $q) AS score",
             "score > $min", "RETURN n, score ORDER BY score DESC");
  EXPECT_EQ(rewritten(no_limit, false),
            "Sort [score DESC]\n"
            "  Project [n, score]\n"
            "    Filter (score > $min)\n"
            "      CosineScan n Node[Entity] vkind=0 query=$q score=score\n");
  EXPECT_EQ(rewritten(no_limit, true), plan_text(planned(no_limit)));
  // Any later sort key, the anchor first in the WITH or after, all nodes, review vectors. A
  // later key decides between equal scores, so the exhaustive scan keeps every row for the
  // sort to cut; the approximate index still takes the limit.
  const std::string later_key =
      window("MATCH (n)", "vector.similarity.cosine(n.review_embedding, [1.0]) AS score", "n",
             "score > 0.5", "RETURN n.name AS name ORDER BY score DESC, name LIMIT 3");
  EXPECT_EQ(rewritten(later_key, false),
            "Sort [score DESC, name ASC] top_k=3\n"
            "  Project [n.name AS name]\n"
            "    Filter (score > 0.5)\n"
            "      CosineScan n Node[] vkind=2 query=[1] score=score\n");
  EXPECT_EQ(rewritten(later_key, true),
            "Sort [score DESC, name ASC] top_k=3\n"
            "  Project [n.name AS name]\n"
            "    Filter (score > 0.5)\n"
            "      HnswTopK n Node[] vkind=2 query=[1] score=score limit=3\n");
}

// Windows whose plain plan is kept: the rewrite would not give the same answer, or the idiom is
// not there.
TEST(VectorRewrite, PlansLeftAsLowered) {
  const std::string sim = "vector.similarity.cosine(n.name_embedding, $q) AS score";
  const std::string ret = "RETURN n, score ORDER BY score DESC LIMIT $k";
  const std::vector<std::string> kept = {
      // Not the idiom.
      window("MATCH (n:Entity)", "n", sim, "score >= $min"),
      window("MATCH (n:Entity)", "n", sim, "$min < score"),
      "MATCH (n:Entity) WITH n, vector.similarity.cosine(n.name_embedding, $q) AS score "
      "RETURN n, score ORDER BY score DESC LIMIT 5",
      window("MATCH (n:Entity)", "n", sim, "score > $min",
             "RETURN count(n) AS c ORDER BY c DESC LIMIT 5"),
      window("MATCH (n:Entity)", "n, n.name AS name", sim),
      window("MATCH (n:Entity)", "n",
             sim + ", vector.similarity.cosine(n.name_embedding, $p) AS other"),
      window("MATCH (n:Entity)", "n", "vector.similarity.cosine(n.embedding, $q) AS score"),
      window("MATCH (n:Entity)", "n, n.age AS score",
             "vector.similarity.cosine(n.name_embedding, $q) AS s2"),
      "CREATE (m:X) WITH m MATCH (n:Entity) WITH n, "
      "vector.similarity.cosine(n.name_embedding, $q) AS score WHERE score > $min " +
          ret,
      // Seeks and range indexes under the window.
      window("MATCH (n:Entity) WHERE n.group_id = $g"),
      window("MATCH (n:Entity {uuid: $u})"),
      // Conditions, hops and other variables under the window would be dropped with it.
      window("MATCH (n:Entity) WHERE n.summary CONTAINS 'x'"),
      window("MATCH (n:Entity)-[:R]->(m)"),
      window("MATCH (m)-[:R]->(n)"),
      window("MATCH (n:Entity) WITH n LIMIT 10"),
      window("MATCH (n:Entity), (m)"),
      "MATCH ()-[e:RELATES_TO]->() WITH e, vector.similarity.cosine(e.fact_embedding, $q) AS s "
      "WHERE s > 0.5 RETURN e ORDER BY s DESC LIMIT 5",
      // The best k by similarity are not the answer under another order.
      window("MATCH (n:Entity)", "n", sim, "score > $min",
             "RETURN n, score ORDER BY n.name LIMIT $k"),
      window("MATCH (n:Entity)", "n", sim, "score > $min",
             "RETURN n, score ORDER BY score LIMIT $k"),
      window("MATCH (n:Entity)", "n", sim, "score > $min",
             "RETURN n, score ORDER BY n.name, score DESC LIMIT $k"),
      // A RETURN that names another value score: its order is not the similarity's.
      window("MATCH (n:Entity)", "n", sim, "score > $min",
             "RETURN n, 1 - score AS score ORDER BY score DESC LIMIT $k"),
      window("MATCH (n:Entity)", "n", sim, "score > $min",
             "RETURN n.rank AS score ORDER BY score DESC LIMIT $k"),
      // A threshold or probe that varies per row, or a DISTINCT after the cut.
      window("MATCH (n:Entity)", "n", sim, "score > n.min"),
      window("MATCH (n:Entity)", "n",
             "vector.similarity.cosine(n.name_embedding, n.other) AS score"),
      window("MATCH (n:Entity)", "n", sim, "score > $min",
             "RETURN DISTINCT n.name AS name, score ORDER BY score DESC LIMIT $k"),
      // A DISTINCT WITH without the anchor merges nodes of equal scores into one row.
      "MATCH (n:Entity) WITH DISTINCT vector.similarity.cosine(n.name_embedding, $q) AS score "
      "WHERE score > $min RETURN score ORDER BY score DESC LIMIT $k",
      // The anchor renamed, or another variable passed through.
      window("MATCH (n:Entity)", "n AS m", sim, "score > $min",
             "RETURN m, score ORDER BY score DESC LIMIT $k"),
      "UNWIND [1] AS x MATCH (n:Entity) WITH n, x, "
      "vector.similarity.cosine(n.name_embedding, $q) AS score WHERE score > $min " +
          ret,
  };
  for (const auto& q : kept) {
    for (bool hnsw : {false, true}) {
      LogicalPlan plan = planned(q);
      const std::string before = plan_text(plan);
      rewrite_vector_scans(plan, hnsw);
      EXPECT_EQ(plan_text(plan), before) << q;
    }
  }
}

TEST(VectorRewrite, WindowsInsideLargerPlansAreFound) {
  // The rewrite walks the whole plan: a window below another node is replaced where it stands.
  LogicalPlan plan;
  plan.roots.push_back(PlanNode::Limit{planned(window("MATCH (n:Entity)")).roots[0], lit_int(1)});
  rewrite_vector_scans(plan, false);
  EXPECT_NE(plan_text(plan).find("      CosineScan n"), std::string::npos) << plan_text(plan);
}

TEST(VectorRewrite, Helpers) {
  LogicalPlan p = planned("MATCH (a:A)-[e:T]->(b) OPTIONAL MATCH (b)-[f]->(c) RETURN a");
  const PlanNode& root = *p.roots[0].as<PlanNode::Project>()->input;
  EXPECT_EQ(anchor_target(root, "a"), (VecTarget{VecTarget::Node{{"A"}}}));
  EXPECT_EQ(anchor_target(root, "e"), (VecTarget{VecTarget::Edge{{"T"}}}));
  EXPECT_EQ(anchor_target(root, "f"), (VecTarget{VecTarget::Edge{}}));
  EXPECT_FALSE(anchor_target(root, "b"));
  EXPECT_TRUE(subtree_is_unconstrained(root));
  EXPECT_FALSE(subtree_is_unconstrained(
      *planned("MATCH (a:Entity {name: 'x'}) RETURN a").roots[0].as<PlanNode::Project>()->input));
}

}  // namespace
}  // namespace kelvarin::cypher
