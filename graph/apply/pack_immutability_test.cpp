// Seeded random ordinary batches aimed at the records of an installed Pack: puts over their uuids
// (as a node or as an edge), new records with a Pack tag, relationships onto them, deletes with
// and without detach, embeddings, tiers and weights, merges, wipes of their group and of the
// whole shard, each also inside envelopes landing here, mixed with ordinary writes. Whatever the
// apply body accepts, with or without a pre-flight before it, must leave every row that names a
// Pack record as the install wrote it; a refused batch must leave nothing at all.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include "graph/apply/protection.h"
#include "graph/apply/testutil/pack_fixture.h"

namespace kelvarin::graph::apply {
namespace {

using namespace testing;

constexpr uint64_t kScope = 1;
const types::Uuid16 kPackNodes[] = {U(1, 0x51), U(2, 0x51), U(3, 0x51)};
const types::Uuid16 kPackEdges[] = {U(1, 0x61), U(2, 0x61)};

class PackImmutability : public ApplyFixture {
 protected:
  void SetUp() override {
    ApplyFixture::SetUp();
    std::vector<v1::Effect> ordinary;
    for (uint8_t n = 1; n <= 4; ++n) ordinary.push_back(put_node_effect(node(U(n))));
    ordinary.push_back(put_edge_effect(edge(U(1, 0xE0), U(1), U(2))));
    ordinary.push_back(set_vector_effect(U(1), 0, {1.0f, 2.0f}));
    apply_ok(batch(std::move(ordinary)));
    const std::string group = pack_group("p1");
    std::vector<v1::Effect> install;
    for (const auto& n : kPackNodes) {
      install.push_back(put_node_effect(pack_node(n, kScope, group, "river stone")));
    }
    install.push_back(
        put_edge_effect(pack_edge(kPackEdges[0], kPackNodes[0], kPackNodes[1], kScope, group)));
    install.push_back(
        put_edge_effect(pack_edge(kPackEdges[1], kPackNodes[1], kPackNodes[2], kScope, group)));
    auto r = apply(privileged_batch(kShard, kOriginPackInstall, std::move(install)));
    ASSERT_TRUE(r) << r.error().display();
  }

  // Every row of the store keyed by a Pack record (its uuid right after the shard prefix, after
  // a one-byte kind, or ending the key: the records, their adjacency and incidence, index rows
  // and vectors), and the Pack index. A relationship landing here from another shard names its
  // source inside its keys without hanging on a record of this shard.
  std::map<std::pair<size_t, std::string>, std::string> pack_rows() const {
    std::map<std::pair<size_t, std::string>, std::string> out;
    const StoreDump all = dump();
    auto keyed_by = [](std::string_view key, const types::Uuid16& u) {
      const std::string b = B(u);
      auto at = [&](size_t pos) { return key.size() >= pos + 16 && key.substr(pos, 16) == b; };
      return at(4) || at(5) || (key.size() >= 16 && at(key.size() - 16));
    };
    for (size_t cf = 0; cf < all.size(); ++cf) {
      for (const auto& [key, value] : all[cf]) {
        bool names = cf == storage::cf_index(storage::Cf::pack_index);
        for (const auto& u : kPackNodes) names = names || keyed_by(key, u);
        for (const auto& u : kPackEdges) names = names || keyed_by(key, u);
        if (names) out[{cf, key}] = value;
      }
    }
    return out;
  }

  v1::Effect aimed(std::mt19937& rng, int depth = 0) {
    auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
    auto pack_node_id = [&] { return kPackNodes[pick(3)]; };
    auto pack_edge_id = [&] { return kPackEdges[pick(2)]; };
    auto pack_any = [&] { return pick(2) ? pack_node_id() : pack_edge_id(); };
    auto ordinary_id = [&] { return U(static_cast<uint8_t>(1 + pick(4))); };
    const std::string group = pick(3) == 0 ? pack_group("p1") : "g";
    // Half the effects are ordinary writes, so that a good share of the batches apply.
    switch (pick(2) ? 14 + pick(3) : pick(17)) {
      case 0:  // an ordinary record over a Pack uuid, as a node
        return put_node_effect(node(pack_any(), "over", group));
      case 1: {  // a new record with a Pack tag
        v1::NodeRecord n = node(U(9), "new", group);
        n.set_acl_tag(pack_tag(kScope));
        return put_node_effect(std::move(n));
      }
      case 2: {  // an ordinary record over a Pack uuid, as an edge, or with a Pack tag
        v1::EdgeRecord e =
            edge(pick(2) ? pack_any() : U(2, 0xE0), ordinary_id(), ordinary_id(), 1, group);
        if (pick(3) == 0) e.set_acl_tag(pack_tag(kScope));
        return put_edge_effect(std::move(e));
      }
      case 3: {  // a relationship onto a Pack node, here or landing here (where only the
                 // destination is this shard's: a landed source is another shard's node)
        const bool landed = pick(2);
        const bool from_pack = !landed && pick(2);
        v1::EdgeRecord e = edge(U(3, 0xE0), from_pack ? pack_node_id() : ordinary_id(),
                                from_pack ? ordinary_id() : pack_node_id(), 1, group);
        if (landed) return mirror_effect(kShard, put_edge_effect(std::move(e)), "LANDED");
        return put_edge_effect(std::move(e));
      }
      case 4:
        return delete_edge_effect(pack_edge_id());
      case 5:
        return delete_node_effect(pack_node_id(), pick(2) == 0);
      case 6:
        return set_vector_effect(pack_any(), static_cast<uint32_t>(pick(2)), {0.5f, 0.25f});
      case 7: {
        v1::Effect e;
        e.mutable_delete_vector()->set_vkind(static_cast<uint32_t>(pick(2)));
        e.mutable_delete_vector()->set_uuid(B(pack_any()));
        return e;
      }
      case 8: {
        v1::Effect e;
        const bool on_edge = pick(2);
        e.mutable_degrade_element()->set_element_uuid(B(on_edge ? pack_edge_id() : pack_node_id()));
        e.mutable_degrade_element()->set_is_edge(pick(2) == 0);
        e.mutable_degrade_element()->set_tier(static_cast<uint32_t>(1 + pick(3)));
        e.mutable_degrade_element()->set_restore(pick(3) == 0);
        return e;
      }
      case 9: {
        v1::Effect e;
        e.mutable_put_hebbian_weight()->set_edge_uuid(B(pack_edge_id()));
        e.mutable_put_hebbian_weight()->set_weight_bits(0x3F000000u);
        return e;
      }
      case 10: {
        v1::Effect e;
        auto* m = e.mutable_merge_entities();
        m->set_group_id(group);
        const bool pack_wins = pick(2);
        m->set_winner_uuid(B(pack_wins ? pack_node_id() : ordinary_id()));
        m->add_loser_uuids(B(pack_wins ? ordinary_id() : pack_node_id()));
        return e;
      }
      case 11: {
        v1::Effect e;
        e.mutable_wipe_group()->set_group_id(pick(3) == 0 ? "" : pack_group("p1"));
        return e;
      }
      case 12: {
        v1::Effect e;
        e.mutable_wipe_data()->set_category(static_cast<v1::WipeCategory>(
            pick(2) ? v1::WIPE_CATEGORY_GRAPH : v1::WIPE_CATEGORY_VECTORS));
        e.mutable_wipe_data()->set_group_id(pick(3) == 0 ? "" : pack_group("p1"));
        return e;
      }
      case 13:
        if (depth < 2) return mirror_effect(kShard, aimed(rng, depth + 1));
        [[fallthrough]];
      case 14:
        return put_node_effect(node(ordinary_id(), "plain", "g"));
      case 15:
        return put_edge_effect(
            edge(U(static_cast<uint8_t>(4 + pick(3)), 0xE0), ordinary_id(), ordinary_id()));
      default:
        return delete_node_effect(ordinary_id(), pick(2) == 0);
    }
  }
};

TEST_F(PackImmutability, NoOrdinaryBatchChangesWhatNamesAPackRecord) {
  const auto installed = pack_rows();
  ASSERT_GT(installed.size(), 10u);
  int applied = 0;
  int refused = 0;
  std::mt19937 rng;
  ::testing::internal::CaptureStderr();
  for (int i = 0; i < 2400; ++i) {
    // Four seeded histories, one after the other.
    if (i % 600 == 0) rng.seed(20261220 + i / 600);
    std::vector<v1::Effect> effects;
    const int n = 1 + static_cast<int>(rng() % 2);
    for (int k = 0; k < n; ++k) effects.push_back(aimed(rng));
    const v1::EffectsBatch b = batch(std::move(effects));
    // The apply body decides by itself, as for an entry that reached the log without a
    // pre-flight; the pre-flight's own verdict is asked too, and must not pass what it refuses.
    const bool preflight_ok = static_cast<bool>(preflight_normal_batch(store(), kShard, b));
    const StoreDump before = dump();
    auto r = apply(b);
    if (r) {
      ++applied;
      const auto now = pack_rows();
      if (now != installed) {
        ADD_FAILURE() << "batch " << i << " changed what names a Pack record:\n" << b.DebugString();
        break;
      }
    } else {
      ++refused;
      if (without_marker(dump(), kShard) != without_marker(before, kShard)) {
        ADD_FAILURE() << "refused batch " << i << " left rows: " << r.error().display() << "\n"
                      << b.DebugString();
        break;
      }
      if (preflight_ok && r.error().kind() == GraphError::Kind::ImmutablePackRecord) {
        ADD_FAILURE() << "the pre-flight passed what the apply body refuses as touching a Pack "
                         "record:\n"
                      << b.DebugString();
        break;
      }
    }
  }
  (void)::testing::internal::GetCapturedStderr();
  EXPECT_GT(applied, 200);
  EXPECT_GT(refused, 200);
}

}  // namespace
}  // namespace kelvarin::graph::apply
