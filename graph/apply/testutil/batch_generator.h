// A seeded generator of committed effects batches over a small pool of identifiers, so that puts,
// re-puts, moves, deletes, detaches, vectors, mirrors, compare-and-sets, wipes, merges, Pack arms,
// privileged Pack batches and duplicate request ids collide often; now and then a batch that every
// replica must refuse. The same seed always gives the same sequence.
#pragma once

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "graph/apply/testutil/apply_fixture.h"
#include "graph/apply/testutil/pack_fixture.h"
#include "graph/tree.h"
#include "kelvarin/v1/effects.pb.h"
#include "proto/value_convert.h"

namespace kelvarin::graph::apply::testing {

class BatchGenerator {
 public:
  // `max_effects`: the most effects an ordinary batch holds.
  explicit BatchGenerator(uint64_t seed, uint64_t max_effects = 6)
      : rng_(seed), max_effects_(max_effects) {}

  v1::EffectsBatch next(uint32_t shard) {
    if (pick(8) == 0) return privileged(shard);
    v1::EffectsBatch b;
    b.set_shard_id(shard);
    clock_us_ += pick(3'600'000'000);
    b.set_created_at_us(clock_us_);
    if (pick(3) == 0) b.set_request_id("req-" + std::to_string(pick(6)));
    if (pick(10) == 0) (*b.mutable_interned_etypes())["REFINES"] = 100;
    const int n = 1 + static_cast<int>(pick(max_effects_));
    for (int i = 0; i < n; ++i) *b.add_effects() = effect(shard);
    // Now and then a batch that every replica must refuse.
    if (pick(25) == 0) b.add_effects();
    if (pick(60) == 0) b.set_shard_id(shard + 1);
    return b;
  }

 private:
  uint64_t pick(uint64_t n) { return rng_() % n; }
  types::Uuid16 node_id() { return U(static_cast<uint8_t>(1 + pick(12))); }
  types::Uuid16 edge_id() { return U(static_cast<uint8_t>(1 + pick(12)), 0xE0); }
  std::string group() { return std::vector<std::string>{"g", "h", ""}[pick(3)]; }
  std::string word() {
    static const char* words[] = {"alice", "bob", "meeting", "paris", "runs", "quickly", "notes"};
    return words[pick(7)];
  }

  v1::Effect effect(uint32_t shard) {
    switch (pick(20)) {
      case 0:
      case 1:
      case 2: {
        std::vector<uint32_t> labels;
        for (uint32_t l = 1; l <= 4; ++l) {
          if (pick(2)) labels.push_back(l);
        }
        v1::NodeRecord n = node(node_id(), word() + " " + word(), group(), labels);
        if (pick(2)) {
          (*n.mutable_attributes())["confidence"] =
              proto::pvalue_from(types::Value(static_cast<double>(pick(1000)) / 7.0));
        }
        // Ordinary batches may not create Pack content: refused alike everywhere.
        if (pick(12) == 0) n.set_acl_tag(pack_tag(1 + pick(2)));
        return put_node_effect(std::move(n));
      }
      case 3:
      case 4:
      case 5: {
        v1::EdgeRecord e =
            edge(edge_id(), node_id(), node_id(), pick(5) == 0 ? 100 : 1 + pick(3), group());
        e.set_fact(word() + " " + word() + " " + word());
        if (pick(2)) e.add_episodes(B(U(static_cast<uint8_t>(pick(4)), 0xA0)));
        if (pick(6) == 0) e.set_dst_shard(shard + 1);
        if (pick(10) == 0) return mirror_effect(shard, put_edge_effect(e), "LANDED");
        return put_edge_effect(std::move(e));
      }
      case 6:
        return delete_node_effect(node_id(), pick(2) == 1);
      case 7:
        return delete_edge_effect(edge_id());
      case 8: {
        std::vector<float> values;
        for (int i = 0; i < 4; ++i) values.push_back(static_cast<float>(pick(1000)) / 3.0f);
        return set_vector_effect(pick(2) ? node_id() : edge_id(), static_cast<uint32_t>(pick(2)),
                                 values);
      }
      case 9: {
        v1::Effect e;
        e.mutable_delete_vector()->set_vkind(static_cast<uint32_t>(pick(2)));
        e.mutable_delete_vector()->set_uuid(B(pick(2) ? node_id() : edge_id()));
        return e;
      }
      case 10: {
        v1::Effect e;
        auto* p = e.mutable_put_enrichment();
        p->set_episode_uuid(B(U(static_cast<uint8_t>(pick(3)), 0xC0)));
        p->mutable_checkpoint()->set_state(static_cast<v1::EnrichState>(pick(12)));
        p->mutable_checkpoint()->set_group_id(group());
        // Every checkpoint names its session (a group wipe refuses one that does not).
        p->mutable_checkpoint()->set_session_uuid(B(U(static_cast<uint8_t>(pick(2)), 0xB0)));
        if (pick(2)) p->set_expect_state(static_cast<v1::EnrichState>(pick(12)));
        return e;
      }
      case 11: {
        v1::Effect e;
        e.mutable_put_hebbian_weight()->set_edge_uuid(B(edge_id()));
        e.mutable_put_hebbian_weight()->set_weight_bits(static_cast<uint32_t>(rng_()));
        return e;
      }
      case 12: {
        v1::Effect e;
        e.mutable_degrade_element()->set_element_uuid(B(pick(2) ? node_id() : edge_id()));
        e.mutable_degrade_element()->set_is_edge(pick(2));
        e.mutable_degrade_element()->set_tier(static_cast<uint32_t>(pick(4)));
        e.mutable_degrade_element()->set_restore(pick(3) == 0);
        return e;
      }
      case 13:
        // Envelopes: one parked for another shard, or a non-edge effect landing here, sometimes
        // inside a second envelope.
        if (pick(2)) return mirror_effect(shard + 1, effect(shard));
        return mirror_effect(shard,
                             pick(3) ? set_vector_effect(node_id(), 0, {1.5f})
                                     : mirror_effect(shard, delete_node_effect(node_id(), true)));
      case 14: {
        v1::Effect e;
        if (pick(2)) {
          e.mutable_put_unique_entity()->set_group_id(group());
          e.mutable_put_unique_entity()->set_normalized_name(word());
          e.mutable_put_unique_entity()->set_uuid(B(node_id()));
        } else {
          e.mutable_append_session_message()->set_session_uuid(B(U(1, 0xB0)));
          e.mutable_append_session_message()->set_seq(pick(4));
          e.mutable_append_session_message()->mutable_message();
        }
        return e;
      }
      case 16: {
        // Wipes: mostly of one group or category, now and then of the whole shard.
        v1::Effect e;
        if (pick(2)) {
          e.mutable_wipe_group()->set_group_id(pick(6) == 0 ? "" : group());
        } else {
          e.mutable_wipe_data()->set_category(static_cast<v1::WipeCategory>(pick(7)));
          e.mutable_wipe_data()->set_group_id(pick(3) == 0 ? "" : group());
          if (pick(15) == 0) e.mutable_wipe_data()->set_pack_scope_id(1);
        }
        return e;
      }
      case 17: {
        v1::Effect e;
        auto* m = e.mutable_merge_entities();
        m->set_group_id(group());
        m->set_winner_uuid(B(node_id()));
        const int losers = static_cast<int>(pick(3));
        for (int i = 0; i < losers; ++i) m->add_loser_uuids(B(node_id()));
        return e;
      }
      case 18: {
        // Pack arms in an ordinary batch: a fork marker is allowed, a chunk never.
        if (pick(2)) return chunk_effect(artifact_chunk(1, "p1", artifact(), 16, 0));
        v1::Effect e;
        auto* m = e.mutable_put_pack_fork_marker();
        m->set_marker_id(B(U(static_cast<uint8_t>(pick(3)), 0xF0)));
        m->set_group_id(group() + "dest");
        m->set_pack_cid(pack_cid("p1").to_bytes());
        m->set_operation_id("op-" + std::to_string(pick(2)));
        return e;
      }
      case 19: {
        // Fact edges, so merges have edges to move onto the winner's fact uuid.
        const types::Uuid16 src = node_id();
        const types::Uuid16 dst = node_id();
        const std::string name = pick(2) ? "WORKS_AT" : "KNOWS";
        v1::EdgeRecord e = edge(identity::fact_edge_uuid(src, dst, name), src, dst, 1, group());
        e.set_name(name);
        e.add_episodes(B(U(static_cast<uint8_t>(pick(4)), 0xA0)));
        e.set_t_created_us(static_cast<int64_t>(pick(1000)));
        return put_edge_effect(std::move(e));
      }
      default: {
        v1::Effect e;
        if (pick(2)) {
          e.mutable_trim_outbox()->set_upto_seq(pick(8));
        } else {
          e.mutable_purge_dedup()->add_request_ids("req-" + std::to_string(pick(6)));
        }
        return e;
      }
    }
  }

  static std::string artifact() { return "the canonical container file of a Pack, cut small"; }

  // A privileged Pack batch of one of two scopes: a graph install (sometimes re-installing what is
  // there, sometimes changed or with an edge before its node), artifact chunks, or a cleanup
  // whose request ids repeat so that replays are answered from receipts.
  v1::EffectsBatch privileged(uint32_t shard) {
    const uint64_t scope = 1 + pick(2);
    const std::string name = "p" + std::to_string(scope);
    const std::string group = pack_group(name);
    auto pack_id = [&] {
      return U(static_cast<uint8_t>(1 + pick(4)), static_cast<uint8_t>(0x50 + scope));
    };
    std::vector<v1::Effect> effects;
    int32_t origin = kOriginPackInstall;
    switch (pick(3)) {
      case 0: {
        const types::Uuid16 a = pack_id();
        const types::Uuid16 b = pack_id();
        v1::NodeRecord na = pack_node(a, scope, group, pick(5) == 0 ? word() : "n");
        effects.push_back(put_node_effect(na));
        if (a != b) effects.push_back(put_node_effect(pack_node(b, scope, group)));
        v1::EdgeRecord e =
            pack_edge(U(static_cast<uint8_t>(pick(3)), static_cast<uint8_t>(0x60 + scope)), a, b,
                      scope, group);
        auto at = pick(6) == 0 ? effects.begin() : effects.end();
        effects.insert(at, put_edge_effect(e));
        if (pick(10) == 0)
          effects.push_back(put_node_effect(pack_node(pack_id(), 3 - scope, group)));
        break;
      }
      case 1: {
        std::vector<uint32_t> ordinals = {0, 1, 2, 3};
        for (uint32_t o : ordinals) {
          if (pick(2))
            effects.push_back(chunk_effect(artifact_chunk(scope, name, artifact(), 16, o)));
        }
        if (effects.empty())
          effects.push_back(chunk_effect(artifact_chunk(scope, name, artifact(), 16, 3)));
        break;
      }
      default:
        origin = kOriginPackCleanup;
        effects.push_back(pack_wipe_effect(group, scope));
        break;
    }
    v1::EffectsBatch b = privileged_batch(shard, origin, std::move(effects),
                                          request_id16(static_cast<uint8_t>(pick(4))), clock_us_);
    if (pick(20) == 0) b.set_request_id("short");
    return b;
  }

  std::mt19937_64 rng_;
  uint64_t max_effects_;
  int64_t clock_us_ = 1'700'000'000'000'000;
};

}  // namespace kelvarin::graph::apply::testing
