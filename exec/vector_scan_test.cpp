// The vector leaf operators over a real store: stored vectors in `v_vec`, records in `g_node` and
// `g_edge`, plan nodes built directly so every limit and target shape is reachable.
#include "exec/vector_scan.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <memory>

#include "exec/testutil/pipeline_fixture.h"
#include "index/hnsw/registry.h"

namespace kelvarin::exec {
namespace {

using cypher::PlanNode;
using cypher::VecTarget;
using testing::lit;
using testing::par;
using testing::f32_blob;
using testing::U;

std::string tag_bytes(std::string_view group) {
  auto t = types::AclTag::group_for(group).to_bytes();
  return std::string(reinterpret_cast<const char*>(t.data()), t.size());
}

// A unit vector at `angle` radians in the plane: its cosine with (1, 0) is cos(angle).
std::vector<float> at_angle(double angle) {
  return {static_cast<float>(std::cos(angle)), static_cast<float>(std::sin(angle))};
}

class VectorScanTest : public testing::PipelineFixture {
 protected:
  void add_vector_node(const Uuid16& u, std::vector<float> v, uint32_t label = 1,
                       std::string_view group = "g") {
    auto r = testing::node_record(
        u, "n" + std::to_string(u.bytes()[15]) + "." + std::to_string(u.bytes()[14]), {label});
    r.set_group_id(std::string(group));
    r.set_acl_tag(tag_bytes(group));
    put_node(r);
    put(storage::Cf::v_vec, storage::keys::vec_key(kShard, 0, u), f32_blob(v));
  }

  PlanNode::CosineScan cosine(std::optional<int64_t> limit, std::vector<std::string> labels = {}) {
    PlanNode::CosineScan s;
    s.anchor_var = "n";
    s.target = VecTarget{VecTarget::Node{std::move(labels)}};
    s.vkind = 0;
    s.query = par("q");
    s.score_var = "s";
    if (limit) s.limit = lit(*limit);
    return s;
  }

  // With `limits`, the statement's bounds are the context's, as a read statement's are.
  ExecResult<std::vector<Row>> pull_all(const PlanNode& node, index::hnsw::HnswRegistry* hnsw,
                                        AclScope scope = AclScope::non_pack(),
                                        std::optional<QueryLimits> limits = std::nullopt) {
    types::ValueMap params;
    params["q"] = types::Value(types::ValueList{types::Value(1.0), types::Value(0.0)});
    reset_ctx(std::move(scope), std::move(params));
    QueryEnv env(limits.value_or(QueryLimits{}));
    env.set_hnsw(hnsw);
    if (limits) ctx().set_query_env(&env);
    auto op = build(node, Row(), env);
    if (!op) return exec_fail(std::move(op.error()));
    std::vector<Row> out;
    for (;;) {
      auto r = (*op)->next(ctx());
      if (!r) {
        ctx().set_query_env(nullptr);
        return exec_fail(std::move(r.error()));
      }
      if (!*r) break;
      out.push_back(std::move(**r));
    }
    ctx().set_query_env(nullptr);
    return out;
  }

  static std::vector<double> scores(const std::vector<Row>& rows) {
    std::vector<double> out;
    for (const auto& r : rows) out.push_back(*r.get("s")->if_float());
    return out;
  }
};

TEST_F(VectorScanTest, LimitWithinPoolKeepsEveryCandidateInRankOrder) {
  for (int i = 0; i < 30; ++i) add_vector_node(U(static_cast<uint8_t>(i + 1)), at_angle(0.03 * i));
  auto rows = pull_all(PlanNode(cosine(10)), nullptr);
  ASSERT_TRUE(rows) << rows.error().display();
  ASSERT_EQ(rows->size(), 30u);  // 30 is within the pool of 42; not cut to the limit
  auto s = scores(*rows);
  EXPECT_TRUE(std::is_sorted(s.rbegin(), s.rend()));
  EXPECT_EQ(rows->front().get("n")->if_node()->uuid, U(1));
  EXPECT_EQ(ctx().rows_scanned, 30u);
}

TEST_F(VectorScanTest, PoolRejectedByScopeFallsBackToExhaustiveScan) {
  // 999 close vectors of another group, one distant vector the caller may see.
  for (int i = 0; i < 999; ++i) {
    add_vector_node(U(static_cast<uint8_t>(i % 250), static_cast<uint8_t>(i / 250 + 1)),
                    at_angle(0.001 * (i % 100)), 1, "other");
  }
  add_vector_node(U(7, 9), at_angle(1.2), 1, "g");
  auto rows =
      pull_all(PlanNode(cosine(1)), nullptr, AclScope::of_tags({types::AclTag::group_for("g")}));
  ASSERT_TRUE(rows) << rows.error().display();
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ(rows->front().get("n")->if_node()->uuid, U(7, 9));
  // The bounded pass and the exhaustive pass both read every stored vector.
  EXPECT_EQ(ctx().rows_scanned, 2000u);
}

TEST_F(VectorScanTest, LabelTargetFiltersAndEqualScoresOrderByUuid) {
  add_vector_node(U(3), {1, 0}, 1);
  add_vector_node(U(2), {2, 0}, 1);  // same direction: same score as U(3)
  add_vector_node(U(1), {0, 1}, 2);  // Episodic: outside the target
  add_vector_node(U(4), {1, 2, 3});  // another dimension: skipped, not an error
  auto rows = pull_all(PlanNode(cosine(std::nullopt, {"Entity"})), nullptr);
  ASSERT_TRUE(rows) << rows.error().display();
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ(rows->at(0).get("n")->if_node()->uuid, U(2));
  EXPECT_EQ(rows->at(1).get("n")->if_node()->uuid, U(3));
  EXPECT_DOUBLE_EQ(*rows->at(0).get("s")->if_float(), 1.0);
}

TEST_F(VectorScanTest, EdgeTargetMatchesListedTypesOnly) {
  auto e1 = edge(1, 1, 2, "a", 1);  // RELATES_TO
  auto e2 = edge(2, 1, 2, "b", 2);  // MENTIONS
  add_node(node(1, "x"));
  add_node(node(2, "y"));
  add_edge(e1);
  add_edge(e2);
  put(storage::Cf::v_vec, storage::keys::vec_key(kShard, 1, U(1, 0xEE)), f32_blob({1, 0}));
  put(storage::Cf::v_vec, storage::keys::vec_key(kShard, 1, U(2, 0xEE)), f32_blob({1, 0}));
  PlanNode::CosineScan s = cosine(std::nullopt);
  s.vkind = 1;
  s.target = VecTarget{VecTarget::Edge{{"MENTIONS", "NO_SUCH_TYPE"}}};
  auto rows = pull_all(PlanNode(s), nullptr);
  ASSERT_TRUE(rows) << rows.error().display();
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ(rows->front().get("n")->if_edge()->record().fact(), "b");
}

// The whole scan happens inside the first pull, which made no row before it had read every
// stored vector and bound every hit: with its caller gone (or past its deadline) it read and
// bound on to its end. It stops at its first check now, bounded or not.
TEST_F(VectorScanTest, ScansStopWhenTheCallerHasGone) {
  for (int i = 0; i < 1500; ++i) {
    add_vector_node(U(static_cast<uint8_t>(i % 250), static_cast<uint8_t>(i / 250 + 1)),
                    at_angle(0.001 * i));
  }
  QueryLimits gone;
  gone.caller_gone = [] { return true; };
  for (const std::optional<int64_t> limit : {std::optional<int64_t>(), std::optional<int64_t>(1)}) {
    const PlanNode scan(cosine(limit));
    auto free = pull_all(scan, nullptr, AclScope::non_pack(), QueryLimits{});
    ASSERT_TRUE(free) << free.error().display();
    EXPECT_EQ(free->size(), limit ? 33u : 1500u);
    auto stopped = pull_all(scan, nullptr, AclScope::non_pack(), gone);
    ASSERT_FALSE(stopped) << (limit ? "bounded" : "unbounded");
    EXPECT_EQ(stopped.error().display(),
              "unsupported in read execution: query stopped: its caller ended the call");
  }
}

// The rows a scan binds before it hands out the first are held: past the statement's bound of
// rows held the unlimited scan fails, as a sort holding as many rows does, instead of binding a
// row per stored vector uncounted. Below it the scan answers, and the rows it hands out are no
// longer counted as its own.
TEST_F(VectorScanTest, BoundRowsCountAsHeld) {
  for (int i = 0; i < 300; ++i) {
    add_vector_node(U(static_cast<uint8_t>(i % 250), static_cast<uint8_t>(i / 250 + 1)),
                    at_angle(0.001 * i));
  }
  QueryLimits few;
  few.max_rows_held = 100;
  const std::string held = "unsupported in read execution: query exceeded the limit of 100 rows "
                           "held (max_rows_held)";
  auto unlimited = pull_all(PlanNode(cosine(std::nullopt)), nullptr, AclScope::non_pack(), few);
  ASSERT_FALSE(unlimited);
  EXPECT_EQ(unlimited.error().display(), held);
  // A limit of 10 binds a pool of 42 rows.
  auto limited = pull_all(PlanNode(cosine(10)), nullptr, AclScope::non_pack(), few);
  ASSERT_TRUE(limited) << limited.error().display();
  EXPECT_EQ(limited->size(), 42u);

  // Handed out, a row is its consumer's to count.
  types::ValueMap params;
  params["q"] = types::Value(types::ValueList{types::Value(1.0), types::Value(0.0)});
  reset_ctx(AclScope::non_pack(), std::move(params));
  QueryEnv env;
  ctx().set_query_env(&env);
  auto op = build(PlanNode(cosine(std::nullopt)), Row(), env);
  ASSERT_TRUE(op);
  auto first = (*op)->next(ctx());
  ASSERT_TRUE(first && *first);
  EXPECT_EQ(env.held(), 299u);
  size_t rest = 0;
  for (;;) {
    auto r = (*op)->next(ctx());
    ASSERT_TRUE(r);
    if (!*r) break;
    ++rest;
  }
  EXPECT_EQ(rest, 299u);
  EXPECT_EQ(env.held(), 0u);
  ctx().set_query_env(nullptr);
}

TEST_F(VectorScanTest, Errors) {
  add_vector_node(U(1), {1, 0});
  PlanNode::CosineScan bad_limit = cosine(std::nullopt);
  bad_limit.limit = testing::lits("ten");
  auto r = pull_all(PlanNode(bad_limit), nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "type error: vector LIMIT expects an integer");

  put(storage::Cf::v_vec, storage::keys::vec_key(kShard, 0, U(9)), "abc");
  r = pull_all(PlanNode(cosine(std::nullopt)), nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "type error: v_vec f32 blob");

  PlanNode::HnswTopK approx;
  approx.anchor_var = "n";
  approx.target = VecTarget{VecTarget::Node{}};
  approx.query = par("q");
  approx.score_var = "s";
  approx.limit = lit(3);
  r = pull_all(PlanNode(approx), nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "type error: approx vector read has no HNSW registry");
}

// A vector row whose key is not the prefix and a uuid is damaged: its last 16 bytes are no
// element's uuid, so the scan fails instead of listing them as a hit (a longer key ending in a
// real node's uuid gave that node a second score).
TEST_F(VectorScanTest, KeysOfAnotherLengthAreMalformed) {
  add_vector_node(U(1), {1, 0});
  const std::string prefix = storage::keys::vec_prefix(kShard, 0);
  const std::string uuid = storage::keys::vec_key(kShard, 0, U(1)).substr(prefix.size());
  for (const std::string& key : {prefix + "x" + uuid, prefix + uuid.substr(1)}) {
    SCOPED_TRACE(key.size());
    put(storage::Cf::v_vec, key, f32_blob({1, 0}));
    auto r = pull_all(PlanNode(cosine(std::nullopt)), nullptr);
    ASSERT_FALSE(r) << "listed " << r->size() << " rows";
    EXPECT_EQ(r.error().display(), "malformed data: v_vec key is not shard·kind·uuid");
    del(storage::Cf::v_vec, key);
  }
  auto r = pull_all(PlanNode(cosine(std::nullopt)), nullptr);
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->size(), 1u);
}

TEST_F(VectorScanTest, ApproximateTopKUsesTheRegistryUnderTheScope) {
  add_vector_node(U(1), at_angle(0.1), 1, "g");
  add_vector_node(U(2), at_angle(0.0), 1, "other");
  add_vector_node(U(3), at_angle(0.5), 1, "g");
  auto hnsw = std::make_shared<index::hnsw::HnswRegistry>();
  ASSERT_TRUE(hnsw->hydrate_shard(store(), kShard));
  PlanNode::HnswTopK approx;
  approx.anchor_var = "n";
  approx.target = VecTarget{VecTarget::Node{}};
  approx.query = par("q");
  approx.score_var = "s";
  approx.limit = lit(1);
  auto rows =
      pull_all(PlanNode(approx), hnsw.get(), AclScope::of_tags({types::AclTag::group_for("g")}));
  ASSERT_TRUE(rows) << rows.error().display();
  ASSERT_EQ(rows->size(), 2u);  // no cut to the limit: every admitted hit of the oversized k
  EXPECT_EQ(rows->at(0).get("n")->if_node()->uuid, U(1));
  EXPECT_EQ(rows->at(1).get("n")->if_node()->uuid, U(3));
}

TEST(VectorPoolSize, IsTheLargerOfPlus32AndFourTimesSaturating) {
  EXPECT_EQ(vector_pool_size(-5), 32u);
  EXPECT_EQ(vector_pool_size(1), 33u);
  EXPECT_EQ(vector_pool_size(10), 42u);
  EXPECT_EQ(vector_pool_size(11), 44u);
  EXPECT_EQ(vector_pool_size(std::numeric_limits<int64_t>::max()),
            std::numeric_limits<uint64_t>::max());
}

}  // namespace
}  // namespace kelvarin::exec
