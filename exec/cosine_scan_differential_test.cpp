// The exhaustive cosine scan against a similarity computed in the test, over seeded sets of stored
// vectors with repeated directions (equal scores), other dimensions, labels and groups: every row
// is a candidate the target and scope admit, scored exactly, ranked by score then uuid; a limited
// scan hands out a prefix of the unlimited one that holds the limit's rows whenever it can.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "exec/testutil/pipeline_fixture.h"
#include "exec/vector_scan.h"
#include "index/hnsw/cosine.h"

namespace kelvarin::exec {
namespace {

using cypher::PlanNode;
using cypher::VecTarget;
using testing::lit;
using testing::par;
using testing::f32_blob;
using testing::U;

struct Stored {
  std::vector<float> vec;
  uint32_t label;
  std::string group;
};

class CosineScanDifferential : public testing::PipelineFixture,
                               public ::testing::WithParamInterface<uint64_t> {
 protected:
  std::vector<Row> run(std::optional<int64_t> limit, const std::vector<float>& q,
                       const AclScope& scope) {
    PlanNode::CosineScan s;
    s.anchor_var = "n";
    s.target = VecTarget{VecTarget::Node{{"Entity"}}};
    s.vkind = 0;
    s.query = par("q");
    s.score_var = "s";
    if (limit) s.limit = lit(*limit);
    types::ValueMap params;
    params["q"] = types::Value(types::ValueList{types::Value(static_cast<double>(q[0])),
                                                types::Value(static_cast<double>(q[1])),
                                                types::Value(static_cast<double>(q[2]))});
    reset_ctx(scope, std::move(params));
    QueryEnv env;
    auto op = build(PlanNode(std::move(s)), Row(), env);
    EXPECT_TRUE(op.has_value());
    std::vector<Row> out;
    if (!op) return out;
    for (;;) {
      auto r = (*op)->next(ctx());
      EXPECT_TRUE(r.has_value()) << r.error().display();
      if (!r || !*r) break;
      out.push_back(std::move(**r));
    }
    return out;
  }
};

TEST_P(CosineScanDifferential, AgreesWithAnExactScan) {
  {
    std::mt19937_64 rng(GetParam());
    std::map<types::Uuid16, Stored> stored;
    const size_t count = 40 + rng() % 160;
    for (size_t i = 0; i < count; ++i) {
      const types::Uuid16 u = U(static_cast<uint8_t>(i % 250), static_cast<uint8_t>(i / 250 + 1));
      // Few directions, so that equal scores are common; now and then another dimension.
      std::vector<float> v = {static_cast<float>(rng() % 5), static_cast<float>(rng() % 3) - 1.0f,
                              1.0f};
      if (rng() % 10 == 0) v.push_back(1.0f);
      const uint32_t label = rng() % 4 == 0 ? 2 : 1;  // 1 is Entity, the target
      const std::string group = rng() % 3 == 0 ? "other" : "g";
      auto r = testing::node_record(u, "n", {label});
      r.set_group_id(group);
      const auto tag = types::AclTag::group_for(group).to_bytes();
      r.set_acl_tag(std::string(reinterpret_cast<const char*>(tag.data()), tag.size()));
      put_node(r);
      put(storage::Cf::v_vec, storage::keys::vec_key(kShard, 0, u), f32_blob(v));
      stored[u] = {std::move(v), label, group};
    }
    const std::vector<float> q = {1.0f, 0.5f, 0.25f};
    struct Scope {
      const char* name;
      AclScope scope;
      bool other_visible;
    };
    const std::vector<Scope> scopes = {
        {"every group", AclScope::non_pack(), true},
        {"one group", AclScope::of_tags({types::AclTag::group_for("g")}), false},
    };
    for (const Scope& sc : scopes) {
      SCOPED_TRACE(sc.name);
      // The exact answer: admitted candidates, higher score first, then ascending uuid.
      std::vector<std::pair<float, types::Uuid16>> want;
      for (const auto& [u, s] : stored) {
        if (s.label != 1 || (!sc.other_visible && s.group != "g")) continue;
        auto sim = index::hnsw::cosine_similarity(q, s.vec);
        if (!sim) continue;
        want.emplace_back(*sim, u);
      }
      std::sort(want.begin(), want.end(), [](const auto& a, const auto& b) {
        if (a.first != b.first) return a.first > b.first;
        return a.second < b.second;
      });
      const auto all = run(std::nullopt, q, sc.scope);
      ASSERT_EQ(all.size(), want.size());
      for (size_t i = 0; i < all.size(); ++i) {
        EXPECT_EQ(all[i].get("n")->if_node()->uuid, want[i].second) << i;
        EXPECT_EQ(*all[i].get("s")->if_float(), static_cast<double>(want[i].first)) << i;
      }
      for (int64_t limit : {0, 1, 5, 40, 1000}) {
        SCOPED_TRACE(limit);
        const auto some = run(limit, q, sc.scope);
        ASSERT_LE(some.size(), all.size());
        EXPECT_GE(some.size(), std::min<size_t>(static_cast<size_t>(limit), all.size()));
        for (size_t i = 0; i < some.size(); ++i) {
          EXPECT_EQ(some[i].get("n")->if_node()->uuid, all[i].get("n")->if_node()->uuid) << i;
        }
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Seeds, CosineScanDifferential, ::testing::Values(1, 2, 3, 4));

}  // namespace
}  // namespace kelvarin::exec
