// The ACL filing of indexed vectors follows their records: a record written after its vector, or
// moved to another group, is found under the tag it carries now, by batches applied the way a
// replica applies them and the maintenance that follows each.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "graph/apply/testutil/apply_fixture.h"
#include "index/hnsw/registry.h"

namespace kelvarin::index::hnsw {
namespace {

using namespace graph::apply::testing;  // NOLINT: the fixture's builders
using types::AclTag;

class VectorTags : public graph::apply::testing::ApplyFixture {
 protected:
  void SetUp() override {
    ApplyFixture::SetUp();
    indexes_.with_vector_registry(registry_);
  }
  void apply_and_maintain(std::vector<v1::Effect> effects) {
    apply_ok(batch(std::move(effects)));
    auto r = registry_->maintain_after_commit(store(), kShard, last_index());
    ASSERT_TRUE(r.has_value()) << r.error().display();
  }
  // The uuids a search of the kind finds among the ids filed under the group's tag.
  std::vector<types::Uuid16> found_in(uint8_t kind, std::string_view group,
                                      const std::vector<float>& q) {
    const AclTag tag = AclTag::group_for(group);
    auto hits = registry_->search_allowed(kShard, kind, q, 10, 32, [&](const AclBitmaps& b) {
      const Roaring* r = b.bitmap(tag);
      return r != nullptr ? *r : Roaring();
    });
    EXPECT_TRUE(hits.has_value());
    std::vector<types::Uuid16> out;
    if (hits) {
      for (const auto& h : *hits) out.push_back(h.uuid);
    }
    return out;
  }

  std::shared_ptr<HnswRegistry> registry_ = std::make_shared<HnswRegistry>();
};

TEST_F(VectorTags, VectorsAreFiledUnderTheTagTheirRecordCarriesNow) {
  struct Case {
    const char* name;
    uint8_t kind;
    // The batches before the check, with the uuid whose vector is looked for.
    std::function<std::vector<std::vector<v1::Effect>>(const types::Uuid16&)> history;
    const char* group;  // where the vector must be found, and only there
    const char* not_in;
  };
  const std::vector<float> v = {1, 0, 0};
  const types::Uuid16 a = U(1), b = U(2);
  const std::vector<Case> cases = {
      {"node moved to another group", 0,
       [&](const types::Uuid16& u) {
         return std::vector<std::vector<v1::Effect>>{
             {put_node_effect(node(u, "n", "g")), set_vector_effect(u, 0, v)},
             {put_node_effect(node(u, "n", "h"))}};
       },
       "h", "g"},
      {"node written after its vector", 0,
       [&](const types::Uuid16& u) {
         return std::vector<std::vector<v1::Effect>>{{set_vector_effect(u, 0, v)},
                                                     {put_node_effect(node(u, "n", "h"))}};
       },
       "h", "g"},
      {"edge moved to another group", 1,
       [&](const types::Uuid16& u) {
         return std::vector<std::vector<v1::Effect>>{
             {put_node_effect(node(a)), put_node_effect(node(b)),
              put_edge_effect(edge(u, a, b, 1, "g")), set_vector_effect(u, 1, v)},
             {put_edge_effect(edge(u, a, b, 1, "h"))}};
       },
       "h", "g"},
      {"node moved and back within one batch", 0,
       [&](const types::Uuid16& u) {
         return std::vector<std::vector<v1::Effect>>{
             {put_node_effect(node(u, "n", "g")), set_vector_effect(u, 0, v)},
             {put_node_effect(node(u, "n", "h")), put_node_effect(node(u, "n", "g"))}};
       },
       "g", "h"},
  };
  uint8_t next = 10;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const types::Uuid16 u = U(next++);
    for (auto& effects : c.history(u)) apply_and_maintain(std::move(effects));
    const auto in = found_in(c.kind, c.group, v);
    EXPECT_NE(std::find(in.begin(), in.end(), u), in.end());
    const auto out = found_in(c.kind, c.not_in, v);
    EXPECT_EQ(std::find(out.begin(), out.end(), u), out.end());
  }
}

// More records noted than are kept one by one: the maintenance files every live id afresh.
TEST_F(VectorTags, ManyNotedRecordsFileEveryIdAfresh) {
  const std::vector<float> v = {0, 1, 0};
  const types::Uuid16 u = U(1);
  apply_and_maintain({put_node_effect(node(u, "n", "g")), set_vector_effect(u, 0, v)});
  apply_ok(batch({put_node_effect(node(u, "n", "h"))}));
  std::vector<std::pair<uint32_t, types::Uuid16>> many;
  for (uint32_t n = 0; n <= HnswRegistry::kMaxRetagged; ++n) many.emplace_back(kShard, U(2, 9));
  registry_->note_retagged(last_index(), std::move(many));
  ASSERT_TRUE(registry_->maintain_after_commit(store(), kShard, last_index()).has_value());
  const auto in = found_in(0, "h", v);
  EXPECT_NE(std::find(in.begin(), in.end(), u), in.end());
  EXPECT_TRUE(found_in(0, "g", v).empty());
}

}  // namespace
}  // namespace kelvarin::index::hnsw
