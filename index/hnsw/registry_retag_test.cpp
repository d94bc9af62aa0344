// The ACL filing of indexed vectors follows their records: a record written after its vector, or
// moved to another group, is found under the tag it carries now, by batches applied the way a
// replica applies them and the maintenance that follows each.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "graph/apply/testutil/apply_fixture.h"
#include "index/hnsw/registry.h"
#include "storage/keys.h"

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

// Seeded histories of record writes that keep or change the tag, vector writes and deletes,
// record deletes, several changes of one record in a batch, maintenance skipped over some batches,
// restarts and rebuilds: after each, every live id of the index is filed under exactly the tag its
// record carries in the store, and every stored vector of a record has such an id.
TEST_F(VectorTags, HistoriesKeepEveryLiveIdUnderItsRecordsTag) {
  const std::vector<std::string> groups = {"g1", "g2", "g3"};
  for (uint32_t seed = 1; seed <= 4; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
    auto registry = std::make_shared<HnswRegistry>();
    registry_ = registry;
    indexes_.with_vector_registry(registry);
    const uint8_t base = static_cast<uint8_t>(seed * 40);
    for (int step = 0; step < 40; ++step) {
      std::vector<v1::Effect> effects;
      const size_t n = 1 + pick(4);
      for (size_t i = 0; i < n; ++i) {
        // Kind 0 belongs to nodes, kind 1 to edges; edge x joins nodes x and x + 1.
        const uint8_t kind = static_cast<uint8_t>(pick(2));
        const size_t x = pick(12);
        const types::Uuid16 u =
            kind == 0 ? U(static_cast<uint8_t>(base + x)) : U(static_cast<uint8_t>(base + x), 0xEE);
        const std::string group = groups[pick(groups.size())];
        switch (pick(6)) {
          case 0:
          case 1:
            if (kind == 0) {
              effects.push_back(put_node_effect(node(u, "n", group)));
            } else {
              effects.push_back(
                  put_edge_effect(edge(u, U(static_cast<uint8_t>(base + x)),
                                       U(static_cast<uint8_t>(base + (x + 1) % 12)), 1, group)));
            }
            break;
          case 2:
          case 3:
            effects.push_back(set_vector_effect(
                u, kind, {static_cast<float>(1 + pick(5)), static_cast<float>(pick(5)), 1.0f}));
            break;
          case 4: {
            v1::Effect e;
            e.mutable_delete_vector()->set_vkind(kind);
            e.mutable_delete_vector()->set_uuid(B(u));
            effects.push_back(std::move(e));
            break;
          }
          default:
            effects.push_back(kind == 0 ? delete_node_effect(u, true) : delete_edge_effect(u));
        }
      }
      // Now and then a batch that the apply refuses after its other changes (a merge into an
      // entity that does not exist): none of them may show.
      if (pick(6) == 0) {
        v1::Effect merge;
        merge.mutable_merge_entities()->set_group_id("g1");
        merge.mutable_merge_entities()->set_winner_uuid(B(U(0xFE, 0xFE)));
        merge.mutable_merge_entities()->add_loser_uuids(B(U(0xFD, 0xFE)));
        effects.push_back(std::move(merge));
        ::testing::internal::CaptureStderr();  // the refusal is reported
        EXPECT_FALSE(apply(batch(std::move(effects))));
        (void)::testing::internal::GetCapturedStderr();
      } else {
        // An edge whose end is not stored refuses its batch too.
        (void)apply(batch(std::move(effects)));
      }
      if (pick(3) != 0) {
        auto r = registry->maintain_after_commit(store(), kShard, last_index());
        ASSERT_TRUE(r.has_value()) << r.error().display();
      } else {
        continue;  // folded with the next batches
      }
      if (pick(8) == 0) {
        registry = std::make_shared<HnswRegistry>();
        registry_ = registry;
        indexes_.with_vector_registry(registry);
        ::testing::internal::CaptureStderr();  // the hydration reports what it made ready
        auto r = registry->hydrate_shard(store(), kShard);
        (void)::testing::internal::GetCapturedStderr();
        ASSERT_TRUE(r.has_value()) << r.error().display();
      } else if (pick(8) == 0) {
        auto r = registry->force_rebuild(store(), kShard, static_cast<uint8_t>(pick(2)));
        ASSERT_TRUE(r.has_value()) << r.error().display();
      }

      for (uint8_t kind = 0; kind < 2; ++kind) {
        SCOPED_TRACE("kind " + std::to_string(kind));
        // What the store holds: each stored vector of the kind with its record's tag.
        std::map<types::Uuid16, std::optional<AclTag>> stored;
        for (const auto& [key, value] : rows(storage::Cf::v_vec)) {
          if (key.size() != 4 + 1 + 16 || key[4] != static_cast<char>(kind)) continue;
          types::Uuid16::Bytes b;
          std::copy(key.end() - 16, key.end(), b.begin());
          const types::Uuid16 u(b);
          std::optional<AclTag> tag;
          std::string acl;
          if (auto rec = get(storage::Cf::g_node, storage::keys::node_key(kShard, u))) {
            v1::NodeRecord r;
            ASSERT_TRUE(r.ParseFromString(*rec));
            acl = r.acl_tag();
          } else if (auto e = get(storage::Cf::g_edge, storage::keys::edge_key(kShard, u))) {
            v1::EdgeRecord r;
            ASSERT_TRUE(r.ParseFromString(*e));
            acl = r.acl_tag();
          }
          for (const auto& g : groups) {
            if (acl == group_tag(g)) tag = AclTag::group_for(g);
          }
          stored[u] = tag;
        }
        IndexHandle ih = registry->index(kShard, kind);
        BitmapsHandle bh = registry->bitmaps(kShard, kind);
        std::shared_lock lock(ih->mu);
        std::shared_lock bits(bh->mu);
        const Hnsw& idx = ih->value;
        std::map<types::Uuid16, std::set<AclTag>> filed;
        for (const auto& g : groups) {
          const Roaring* r = bh->value.bitmap(AclTag::group_for(g));
          if (r == nullptr) continue;
          for (uint32_t id : *r) {
            ASSERT_LT(id, idx.ids.entries.size());
            const IdEntry& e = idx.ids.entries[id];
            if (e.tombstoned) continue;
            filed[e.uuid].insert(AclTag::group_for(g));
          }
        }
        size_t live = 0;
        for (uint32_t id = 0; id < idx.ids.entries.size(); ++id) {
          const IdEntry& e = idx.ids.entries[id];
          if (e.tombstoned) continue;
          ++live;
          EXPECT_EQ(idx.ids.by_uuid.at(e.uuid), id) << "step " << step;
          auto it = stored.find(e.uuid);
          ASSERT_NE(it, stored.end()) << "step " << step << ": a live id without a stored vector";
          const std::set<AclTag> want =
              it->second ? std::set<AclTag>{*it->second} : std::set<AclTag>{};
          EXPECT_EQ(filed[e.uuid], want) << "step " << step;
        }
        EXPECT_EQ(live, idx.ids.live_count()) << "step " << step;
        EXPECT_EQ(live, stored.size()) << "step " << step << ": a stored vector without a live id";
      }
    }
  }
}

}  // namespace
}  // namespace kelvarin::index::hnsw
