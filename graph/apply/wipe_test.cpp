#include "graph/apply/wipe.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "graph/apply/incidence.h"
#include "graph/apply/testutil/pack_fixture.h"
#include "graph/enrich_index.h"
#include "graph/snapshot.h"
#include "index/hnsw/registry.h"
#include "proto/canonical.h"
#include "storage/store_seq.h"

namespace kelvarin::graph::apply {
namespace {

using namespace testing;
using storage::Cf;
namespace keys = storage::keys;

v1::Effect wipe_group_effect(std::string group) {
  v1::Effect e;
  e.mutable_wipe_group()->set_group_id(std::move(group));
  return e;
}

v1::Effect wipe_data_effect(int category, std::string group = "", uint64_t scope = 0) {
  v1::Effect e;
  e.mutable_wipe_data()->set_category(static_cast<v1::WipeCategory>(category));
  e.mutable_wipe_data()->set_group_id(std::move(group));
  e.mutable_wipe_data()->set_pack_scope_id(scope);
  return e;
}

v1::Effect enrichment_effect(const types::Uuid16& episode, std::string group, std::string session) {
  v1::Effect e;
  auto* p = e.mutable_put_enrichment();
  p->set_episode_uuid(B(episode));
  p->mutable_checkpoint()->set_state(v1::ENRICH_STATE_PENDING);
  p->mutable_checkpoint()->set_group_id(std::move(group));
  p->mutable_checkpoint()->set_session_uuid(std::move(session));
  p->mutable_checkpoint()->set_seq(1);
  return e;
}

v1::Effect session_effect(const types::Uuid16& session, uint64_t seq) {
  v1::Effect e;
  e.mutable_append_session_message()->set_session_uuid(B(session));
  e.mutable_append_session_message()->set_seq(seq);
  e.mutable_append_session_message()->mutable_message();
  return e;
}

v1::Effect manifest_effect(const types::Uuid16& session) {
  v1::Effect e;
  e.mutable_put_context_manifest()->set_session_uuid(B(session));
  e.mutable_put_context_manifest()->mutable_manifest()->add_entries()->set_uuid(B(U(1)));
  return e;
}

v1::Effect dream_job_effect(const types::Uuid16& id, std::string group, bool content = false) {
  v1::Effect e;
  auto* p = e.mutable_put_dream_job();
  p->set_job_uuid(B(id));
  p->mutable_job()->set_job_uuid(B(id));
  if (content) {
    p->mutable_job()->mutable_scope()->set_content_id("content");
  } else {
    p->mutable_job()->mutable_scope()->set_group_id(std::move(group));
  }
  return e;
}

v1::Effect coeffs_effect(std::string group) {
  v1::Effect e;
  e.mutable_put_dream_coeffs()->set_group_id(std::move(group));
  e.mutable_put_dream_coeffs()->mutable_coeffs()->set_bias(0.5f);
  return e;
}

v1::Effect trigger_effect(const types::Uuid16& id, std::string group) {
  v1::Effect e;
  e.mutable_put_trigger_sub()->mutable_sub()->set_sub_uuid(B(id));
  e.mutable_put_trigger_sub()->mutable_sub()->set_group_id(std::move(group));
  return e;
}

v1::Effect fusion_effect(std::string group) {
  v1::Effect e;
  e.mutable_put_fusion_weights()->set_group_id(std::move(group));
  e.mutable_put_fusion_weights()->mutable_weights()->add_weights(1.0f);
  return e;
}

v1::Effect unique_effect(std::string group, std::string name, const types::Uuid16& id) {
  v1::Effect e;
  e.mutable_put_unique_entity()->set_group_id(std::move(group));
  e.mutable_put_unique_entity()->set_normalized_name(std::move(name));
  e.mutable_put_unique_entity()->set_uuid(B(id));
  return e;
}

class WipeTest : public ApplyFixture {
 protected:
  // Two groups, g and h, with a record of almost every kind each. A (1), B (2) in g; C (3), D (4)
  // in h; edges A->B (10, g), C->A (11, h, an other group's edge to a g node), C->D (12, h).
  void populate() {
    apply_ok(batch({put_node_effect(node(U(1), "alice", "g")),
                    put_node_effect(node(U(2), "bob", "g")),
                    put_node_effect(node(U(3), "carol", "h")),
                    put_node_effect(node(U(4), "dave", "h")),
                    put_edge_effect(edge(U(10), U(1), U(2), 1, "g")),
                    put_edge_effect(edge(U(11), U(3), U(1), 1, "h")),
                    put_edge_effect(edge(U(12), U(3), U(4), 1, "h")),
                    set_vector_effect(U(1), 0, {1, 0, 0}),
                    set_vector_effect(U(3), 0, {0, 1, 0}),
                    set_vector_effect(U(10), 1, {0, 0, 1}),
                    set_vector_effect(U(99), 0, {1, 1, 1}),  // no owner
                    enrichment_effect(U(1, 0xC0), "g", B(U(1, 0xB0))),
                    enrichment_effect(U(2, 0xC0), "h", B(U(2, 0xB0))),
                    session_effect(U(1, 0xB0), 1),
                    session_effect(U(1, 0xB0), 2),
                    session_effect(U(2, 0xB0), 1),
                    manifest_effect(U(1, 0xB0)),
                    manifest_effect(U(2, 0xB0)),
                    dream_job_effect(U(1, 0xD0), "g"),
                    dream_job_effect(U(2, 0xD0), "h"),
                    dream_job_effect(U(3, 0xD0), "", true),
                    coeffs_effect("g"),
                    coeffs_effect("h"),
                    trigger_effect(U(1, 0xE0), "g"),
                    trigger_effect(U(2, 0xE0), "h"),
                    fusion_effect("g"),
                    fusion_effect("h"),
                    unique_effect("g", "alice", U(1)),
                    unique_effect("h", "carol", U(3))},
                   "populate"));
    // Rows no wipe of this kind may touch.
    put(Cf::delegations, keys::delegation_key(kShard, "d1"), "delegation");
    put(Cf::m_state, keys::shard_prefix(kShard) + "membership", "state");
  }

  std::string pending_of(const types::Uuid16& episode) {
    auto txn = store().begin();
    auto cp = enrich_index::read_checkpoint(txn, store(), kShard, episode);
    EXPECT_TRUE(cp && *cp);
    return enrich_index::pending_key(kShard, episode, **cp);
  }

  std::map<std::string, std::string> only(const StoreDump& d, Cf cf) {
    return d[storage::cf_index(cf)];
  }
};

TEST_F(WipeTest, WholeShardWipeKeepsBookkeepingAndLeavesOnlyEdgeHistories) {
  populate();
  ASSERT_FALSE(rows(Cf::enrich_pending).empty());
  const StoreDump before = dump();
  apply_ok(batch({wipe_group_effect("")}));
  const StoreDump after = without_marker(dump(), kShard);
  const StoreDump kept_before = without_marker(before, kShard);
  for (Cf kept :
       {Cf::s_meta, Cf::s_outbox, Cf::s_dedup, Cf::m_state, Cf::delegations, Cf::pack_index}) {
    SCOPED_TRACE(storage::cf_index(kept));
    EXPECT_EQ(only(after, kept), only(kept_before, kept));
  }
  // Every edge that existed has a tombstoned history, and nothing else of the incidence family.
  const auto incidence = only(after, Cf::g_edge_incidence);
  EXPECT_EQ(incidence.size(), 3u);
  for (const auto& [key, value] : incidence) {
    ASSERT_EQ(static_cast<uint8_t>(key[4]), 0x05);
    auto h = keys::parse_edge_history_value(value);
    ASSERT_TRUE(h);
    EXPECT_EQ(h->state, kHistoryTombstoned);
  }
  for (size_t i = 0; i < storage::kDataFamilyCount; ++i) {
    const auto cf = static_cast<Cf>(i);
    if (cf == Cf::s_meta || cf == Cf::s_outbox || cf == Cf::s_dedup || cf == Cf::m_state ||
        cf == Cf::delegations || cf == Cf::pack_index || cf == Cf::g_edge_incidence) {
      continue;
    }
    // The pending rows go with their checkpoints.
    EXPECT_TRUE(after[i].empty()) << "family " << i;
  }
  // A second whole-shard wipe deletes nothing.
  const StoreDump once = dump();
  apply_ok(batch({wipe_group_effect("")}));
  EXPECT_EQ(without_marker(dump(), kShard), without_marker(once, kShard));
}

TEST_F(WipeTest, GroupWipeRemovesTheGroupAndEdgesIntoItOnly) {
  populate();
  const std::string pending_g = pending_of(U(1, 0xC0));
  const std::string pending_h = pending_of(U(2, 0xC0));
  const StoreDump before = dump();
  apply_ok(batch({wipe_group_effect("g")}));
  const StoreDump after = dump();
  // Families a group wipe never touches stay byte-identical.
  for (Cf kept :
       {Cf::s_outbox, Cf::s_dedup, Cf::m_state, Cf::challenges, Cf::delegations, Cf::p_trans,
        Cf::p_trans_m, Cf::p_coact, Cf::ord_tree, Cf::pack_index, Cf::v_hnsw}) {
    SCOPED_TRACE(storage::cf_index(kept));
    EXPECT_EQ(only(after, kept), only(before, kept));
  }
  EXPECT_FALSE(get(Cf::g_node, keys::node_key(kShard, U(1))));
  EXPECT_FALSE(get(Cf::g_node, keys::node_key(kShard, U(2))));
  EXPECT_TRUE(get(Cf::g_node, keys::node_key(kShard, U(3))));
  EXPECT_TRUE(get(Cf::g_node, keys::node_key(kShard, U(4))));
  EXPECT_FALSE(get(Cf::g_edge, keys::edge_key(kShard, U(10))));
  EXPECT_FALSE(get(Cf::g_edge, keys::edge_key(kShard, U(11))));  // h's edge into a g node
  EXPECT_TRUE(get(Cf::g_edge, keys::edge_key(kShard, U(12))));
  // Vectors of removed records, with a tombstone each; the others stay.
  EXPECT_FALSE(get(Cf::v_vec, keys::vec_key(kShard, 0, U(1))));
  EXPECT_FALSE(get(Cf::v_vec, keys::vec_key(kShard, 1, U(10))));
  EXPECT_TRUE(get(Cf::v_vec, keys::vec_key(kShard, 0, U(3))));
  EXPECT_TRUE(get(Cf::v_vec, keys::vec_key(kShard, 0, U(99))));
  EXPECT_EQ(only(after, Cf::v_log).size(), only(before, Cf::v_log).size() + 2);
  // Checkpoints with their sessions and pending rows.
  EXPECT_FALSE(get(Cf::enrichment, keys::enrichment_key(kShard, U(1, 0xC0))));
  EXPECT_FALSE(get(Cf::enrich_pending, pending_g));
  EXPECT_TRUE(get(Cf::enrich_pending, pending_h));
  EXPECT_TRUE(get(Cf::enrichment, keys::enrichment_key(kShard, U(2, 0xC0))));
  EXPECT_FALSE(get(Cf::session_buffer, keys::session_msg_key(kShard, U(1, 0xB0), 1)));
  EXPECT_TRUE(get(Cf::session_buffer, keys::session_msg_key(kShard, U(2, 0xB0), 1)));
  EXPECT_FALSE(get(Cf::context_manifest, keys::context_manifest_key(kShard, U(1, 0xB0))));
  EXPECT_TRUE(get(Cf::context_manifest, keys::context_manifest_key(kShard, U(2, 0xB0))));
  // Group rows by key and by scan.
  const auto g = group_hash16("g");
  const auto h = group_hash16("h");
  EXPECT_FALSE(get(Cf::fusion_w, keys::fusion_w_key(kShard, g)));
  EXPECT_TRUE(get(Cf::fusion_w, keys::fusion_w_key(kShard, h)));
  EXPECT_FALSE(get(Cf::dream_jobs, keys::dream_coeffs_key(kShard, g)));
  EXPECT_TRUE(get(Cf::dream_jobs, keys::dream_coeffs_key(kShard, h)));
  EXPECT_FALSE(get(Cf::dream_jobs, keys::dream_job_key(kShard, U(1, 0xD0))));
  EXPECT_TRUE(get(Cf::dream_jobs, keys::dream_job_key(kShard, U(2, 0xD0))));
  EXPECT_TRUE(get(Cf::dream_jobs, keys::dream_job_key(kShard, U(3, 0xD0))));
  EXPECT_FALSE(get(Cf::trig_subs, keys::trig_sub_key(kShard, U(1, 0xE0))));
  EXPECT_TRUE(get(Cf::trig_subs, keys::trig_sub_key(kShard, U(2, 0xE0))));
  EXPECT_FALSE(get(Cf::x_range, keys::unique_entity_key(kShard, "g", "alice")));
  EXPECT_TRUE(get(Cf::x_range, keys::unique_entity_key(kShard, "h", "carol")));
}

// A checkpoint without a session uuid is refused when it is written; one stored that way anyway
// (damaged data) makes a group wipe fail, never half-judged.
TEST_F(WipeTest, CheckpointWithoutSessionIsRefusedAndAStoredOneFailsTheGroupWipe) {
  const v1::Effect bad = enrichment_effect(U(1, 0xC0), "g", "");
  auto refused = apply(batch({bad}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(),
            "invalid effects batch: enrichment checkpoint session uuid is not 16 bytes");
  put(Cf::enrichment, keys::enrichment_key(kShard, U(1, 0xC0)),
      proto::encode_canonical(bad.put_enrichment().checkpoint()));
  const StoreDump before = dump();
  auto r = apply_committed(store(), kShard, marker(50), batch({wipe_group_effect("g")}), indexes_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "malformed data: stored uuid is not 16 bytes");
  EXPECT_EQ(dump(), before);
}

TEST_F(WipeTest, UnknownCategoriesAreNoOpsAndOrdinaryWipesCarryNoPackScope) {
  populate();
  for (int category : {0, 9}) {
    SCOPED_TRACE(category);
    const StoreDump before = dump();
    apply_ok(batch({wipe_data_effect(category, "g")}));
    EXPECT_EQ(without_marker(dump(), kShard), without_marker(before, kShard));
  }
  for (int category : {1, 9}) {
    auto r = apply(batch({wipe_data_effect(category, "g", 5)}));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(),
              "invalid effects batch: ordinary WipeData cannot carry Pack scope authority");
  }
}

TEST_F(WipeTest, CategoryWipes) {
  populate();
  const std::string pending_g = pending_of(U(1, 0xC0));
  const size_t vlog_before = rows(Cf::v_log).size();
  // Vectors of a group: a g node's goes, an h node's and an ownerless one stay.
  apply_ok(batch({wipe_data_effect(v1::WIPE_CATEGORY_VECTORS, "g")}));
  EXPECT_FALSE(get(Cf::v_vec, keys::vec_key(kShard, 0, U(1))));
  EXPECT_FALSE(get(Cf::v_vec, keys::vec_key(kShard, 1, U(10))));
  EXPECT_TRUE(get(Cf::v_vec, keys::vec_key(kShard, 0, U(3))));
  EXPECT_TRUE(get(Cf::v_vec, keys::vec_key(kShard, 0, U(99))));
  EXPECT_EQ(rows(Cf::v_log).size(), vlog_before + 2);
  EXPECT_TRUE(get(Cf::g_node, keys::node_key(kShard, U(1))));
  // Enrichment of a group: checkpoints and their pending rows, not the sessions.
  apply_ok(batch({wipe_data_effect(v1::WIPE_CATEGORY_ENRICHMENT, "g")}));
  EXPECT_FALSE(get(Cf::enrichment, keys::enrichment_key(kShard, U(1, 0xC0))));
  EXPECT_FALSE(get(Cf::enrich_pending, pending_g));
  EXPECT_TRUE(get(Cf::enrichment, keys::enrichment_key(kShard, U(2, 0xC0))));
  EXPECT_TRUE(get(Cf::session_buffer, keys::session_msg_key(kShard, U(1, 0xB0), 1)));
  // Dreams of a group: the content-scoped job survives; the group's coefficients go.
  apply_ok(batch({wipe_data_effect(v1::WIPE_CATEGORY_DREAMS, "g")}));
  EXPECT_FALSE(get(Cf::dream_jobs, keys::dream_job_key(kShard, U(1, 0xD0))));
  EXPECT_TRUE(get(Cf::dream_jobs, keys::dream_job_key(kShard, U(3, 0xD0))));
  EXPECT_FALSE(get(Cf::dream_jobs, keys::dream_coeffs_key(kShard, group_hash16("g"))));
  // A group without any job still loses its coefficient row.
  apply_ok(batch({coeffs_effect("lonely")}));
  apply_ok(batch({wipe_data_effect(v1::WIPE_CATEGORY_DREAMS, "lonely")}));
  EXPECT_FALSE(get(Cf::dream_jobs, keys::dream_coeffs_key(kShard, group_hash16("lonely"))));
  // Postings ignore the group.
  ASSERT_FALSE(rows(Cf::t_post).empty());
  apply_ok(batch({wipe_data_effect(v1::WIPE_CATEGORY_POSTINGS, "g")}));
  EXPECT_TRUE(rows(Cf::t_post).empty());
  EXPECT_TRUE(rows(Cf::t_stat).empty());
  EXPECT_FALSE(rows(Cf::d_docid).empty());
  // Every group's dreams and enrichment.
  apply_ok(batch({wipe_data_effect(v1::WIPE_CATEGORY_DREAMS),
                  wipe_data_effect(v1::WIPE_CATEGORY_ENRICHMENT)}));
  EXPECT_TRUE(rows(Cf::dream_jobs).empty());
  EXPECT_TRUE(rows(Cf::enrichment).empty());
  EXPECT_TRUE(rows(Cf::enrich_pending).empty());
}

TEST_F(WipeTest, OrdinaryWipesNeverRemovePackRecords) {
  const std::string g = pack_group("pack a");
  apply_ok(privileged_batch(kShard, kOriginPackInstall, {put_node_effect(pack_node(U(1), 5, g))}));
  apply_ok(batch({put_node_effect(node(U(2), "x", "plain"))}));
  for (const v1::Effect& e :
       {wipe_group_effect(g), wipe_group_effect(""), wipe_data_effect(v1::WIPE_CATEGORY_GRAPH, g),
        wipe_data_effect(v1::WIPE_CATEGORY_VECTORS, g)}) {
    const StoreDump before = dump();
    auto r = apply(batch({e}));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), GraphError::Kind::ImmutablePackRecord);
    EXPECT_EQ(without_marker(dump(), kShard), without_marker(before, kShard));
  }
  // Other groups, and categories the check does not examine, are fine.
  apply_ok(batch({wipe_group_effect("plain"), wipe_data_effect(v1::WIPE_CATEGORY_POSTINGS)}));
  EXPECT_TRUE(get(Cf::g_node, keys::node_key(kShard, U(1))));
}

TEST_F(WipeTest, AScopeTooLargeForTheBudgetIsRefusedWhole) {
  populate();
  auto txn = store().begin();
  auto idx = indexes_.begin_batch();
  VectorOpSeq seq;
  AuthorizationBudget budget;
  budget.max_rows = 3;
  ApplyContext ctx{*idx, 100, seq, budget, kOriginNormal, false};
  auto s = wipe_one_group(txn, store(), kShard, "g", ctx);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().kind(), GraphError::Kind::ResourceLimit);
  EXPECT_EQ(s.error().display(), "graph authorization scan exceeds row-count limit");
}

// Replicas hold different numbers of their own rows (access statistics, counters, persisted
// vector graphs) and of the vector log, which an installed snapshot leaves out. A wipe's verdict
// against the batch budget is part of the replicated outcome, so those rows must not count: a
// budget that the replicated rows exactly fill passes however many of them this replica holds.
TEST_F(WipeTest, RowsThatDifferBetweenReplicasAreNotChargedToTheBudget) {
  populate();
  const auto charged = [&](uint64_t max_rows) {
    auto txn = store().begin();
    auto idx = indexes_.begin_batch();
    VectorOpSeq seq;
    AuthorizationBudget budget;
    budget.max_rows = max_rows;
    ApplyContext ctx{*idx, 100, seq, budget, kOriginNormal, false};
    auto s = wipe_group(txn, store(), kShard, "", ctx);
    EXPECT_TRUE(s) << s.error().display();
    return budget.rows_read;
  };
  const uint64_t replicated = charged(kMaxBudgetRows);
  ASSERT_GT(replicated, 0u);
  for (uint8_t i = 1; i <= 40; ++i) {
    put(Cf::stats, keys::stats_key(kShard, U(i, 0x50)), "stats");
    put(Cf::p_trans, keys::p_trans_key(kShard, U(i, 0x51), U(i, 0x52)), "t");
    put(Cf::p_coact, keys::pcoact_key(kShard, U(i, 0x53), U(i, 0x54)), "c");
    put(Cf::v_hnsw, keys::vhnsw_key(kShard, i, 1, "node"), "graph");
    put(Cf::v_log, keys::vlog_key(kShard, 1000 + i, 0), "op");
  }
  EXPECT_EQ(charged(replicated), replicated);
  // The sweeps still remove those rows.
  auto txn = store().begin();
  auto idx = indexes_.begin_batch();
  VectorOpSeq seq;
  AuthorizationBudget budget;
  ApplyContext ctx{*idx, 100, seq, budget, kOriginNormal, false};
  ASSERT_TRUE(wipe_group(txn, store(), kShard, "", ctx));
  for (const Cf family : {Cf::stats, Cf::p_trans, Cf::p_coact, Cf::v_hnsw, Cf::v_log}) {
    auto it = txn.new_iterator(store().cf(family));
    it.seek(keys::shard_prefix(kShard));
    EXPECT_FALSE(it.valid() && it.key().starts_with(keys::shard_prefix(kShard)))
        << storage::kDataFamilies[storage::cf_index(family)].name;
  }
}

TEST_F(WipeTest, WholeShardWipeRebuildsTheInMemoryVectorIndex) {
  auto registry = std::make_shared<index::hnsw::HnswRegistry>();
  indexes_.with_vector_registry(registry);
  apply_ok(batch({put_node_effect(node(U(1))), put_node_effect(node(U(2))),
                  set_vector_effect(U(1), 0, {1, 0, 0}), set_vector_effect(U(2), 0, {0, 1, 0})}));
  ASSERT_TRUE(registry->maintain_after_commit(store(), kShard, last_index()));
  const std::vector<float> query = {1, 0, 0};
  auto found = registry->search_filtered(kShard, 0, query, 5, 16, registry->allowed_all(kShard, 0));
  ASSERT_TRUE(found);
  ASSERT_EQ(found->size(), 2u);
  // The wipe logs no tombstone; apply_committed itself has the index rebuilt.
  apply_ok(batch({wipe_group_effect("")}));
  auto after = registry->search_filtered(kShard, 0, query, 5, 16, registry->allowed_all(kShard, 0));
  ASSERT_TRUE(after);
  EXPECT_TRUE(after->empty());
  ASSERT_TRUE(registry->maintain_after_commit(store(), kShard, last_index()));
  after = registry->search_filtered(kShard, 0, query, 5, 16, registry->allowed_all(kShard, 0));
  ASSERT_TRUE(after);
  EXPECT_TRUE(after->empty());
}

// Node-local rows (access statistics, transition and co-activation counters, the persisted
// vector graph) are written by this node's own readers and index upkeep beside the apply thread,
// and wipes delete them. A committed wipe must apply whatever those writers did meanwhile: its
// entry is the same on every replica, and failing it here would stop this node's apply thread.
// One write in between costs one more try; a writer that comes between every try does not stop
// the batch either. A vector graph first persisted while the wipe runs, which the wipe's scan
// cannot see, goes as well.
TEST_F(WipeTest, NodeLocalRowsRewrittenDuringAWipeDoNotFailIt) {
  struct Case {
    const char* name;
    v1::Effect wipe;
    Cf family;
    std::string key;
    bool stored_before = true;
  };
  const std::vector<Case> cases = {
      {"statistics of a node of the wiped group", wipe_group_effect("g"), Cf::stats,
       keys::stats_key(kShard, U(1))},
      {"statistics under a whole-shard wipe", wipe_group_effect(""), Cf::stats,
       keys::stats_key(kShard, U(3))},
      {"the persisted vector graph under a whole-shard wipe", wipe_group_effect(""), Cf::v_hnsw,
       keys::vhnsw_key(kShard, 0, 0, "")},
      {"a vector graph first persisted during a whole-shard wipe", wipe_group_effect(""),
       Cf::v_hnsw, keys::vhnsw_key(kShard, 1, 0, ""), false},
      {"co-activation counters under a whole-shard wipe", wipe_group_effect(""), Cf::p_coact,
       keys::pcoact_key(kShard, U(1), U(2))},
      {"transition counters under a whole-shard wipe", wipe_group_effect(""), Cf::p_trans,
       keys::p_trans_key(kShard, U(1), U(2))},
  };
  ::testing::internal::CaptureStderr();
  populate();
  (void)::testing::internal::GetCapturedStderr();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const int times : {1, -1}) {
      SCOPED_TRACE(times);
      if (c.stored_before) put(c.family, c.key, "written by this node");
      // Something of the group to wipe, again.
      apply_ok(batch({put_node_effect(node(U(1), "alice", "g"))}));
      const NodeLocalWriteBeforeCommit writer(indexes_, store(), c.family, c.key, times);
      const uint64_t index = last_index() + 1;
      auto reply = apply_committed(store(), kShard, marker(index), batch({c.wipe}), writer);
      ++next_index_[store_.get()];
      ASSERT_TRUE(reply) << reply.error().display();
      EXPECT_EQ(reply->effects_applied, 1u);
      EXPECT_EQ(writer.commits_, times == 1 ? 2 : 4);
      EXPECT_EQ(read_applied_index(store(), kShard).value_or(0), index);
      EXPECT_FALSE(get(Cf::g_node, keys::node_key(kShard, U(1))));
      // The wipe's deletion comes after the other writer's last write.
      EXPECT_FALSE(get(c.family, c.key));
    }
  }
}

// The index upkeep of a node that stops right after a batch commits: the vector index is not
// rebuilt after a sweep, and `swept` is told once the sweep's commit is visible.
class StopsAfterTheCommit final : public IndexMaintenance {
 public:
  StopsAfterTheCommit(const IndexMaintenance& inner, std::promise<void>& swept)
      : inner_(inner), swept_(swept) {}
  std::unique_ptr<BatchIndexes> begin_batch() const override { return inner_.begin_batch(); }
  std::unique_ptr<BatchIndexes> begin_batch_at(tulmdb::Txn& txn, uint32_t shard,
                                               uint64_t applied_index,
                                               const v1::EffectsBatch& batch) const override {
    return inner_.begin_batch_at(txn, shard, applied_index, batch);
  }
  void vectors_sweep_begins(uint32_t shard) const override { inner_.vectors_sweep_begins(shard); }
  void vectors_sweep_ends(uint32_t shard) const override {
    inner_.vectors_sweep_ends(shard);
    if (!told_.exchange(true)) swept_.set_value();
  }

 private:
  const IndexMaintenance& inner_;
  std::promise<void>& swept_;
  mutable std::atomic<bool> told_{false};
};

// A reader's maintenance persists the vector graphs while the apply thread sweeps the shard's
// vectors without logging their removal (a whole-shard wipe) or an install replaces them. The
// graph it holds was built before: written after the sweep, stamped with an applied index below
// it, it would pass at the next load for a graph the vector log brings up to date. The install
// leaves rows that such a graph loads with, and the index then lacks the vectors the install
// brought; the wipe leaves the stale graph behind for a restart if the node stops before its
// rebuild. Neither may be published: the sweep's persisted graphs stay gone, and the index after
// the sweep, and after a restart, answers from what is stored.
TEST_F(WipeTest, AGraphBuiltBeforeASweepIsNeverPersistedAfterIt) {
  enum class Sweep { WholeShardWipe, Install };
  struct Case {
    const char* name;
    Sweep sweep;
  };
  const std::vector<Case> cases = {{"whole-shard wipe, the node stops", Sweep::WholeShardWipe},
                                   {"install of a shard image", Sweep::Install}};
  const std::vector<float> query = {1, 1, 0};
  auto nearest = [&](index::hnsw::HnswRegistry& reg) {
    auto r = reg.search_filtered(kShard, 0, query, 1, 16, reg.allowed_all(kShard, 0));
    EXPECT_TRUE(r);
    return r && !r->empty() ? std::optional<types::Uuid16>((*r)[0].uuid) : std::nullopt;
  };
  auto with_vectors = [](std::vector<uint8_t> ids) {
    std::vector<v1::Effect> effects;
    for (uint8_t i : ids) {
      effects.push_back(put_node_effect(node(U(i))));
      const std::vector<float> v =
          i == 5 ? std::vector<float>{1, 1, 0}
                 : std::vector<float>{i == 1 ? 1.0f : 0.0f, i == 2 ? 1.0f : 0.0f,
                                      i == 3 ? 1.0f : 0.0f};
      effects.push_back(set_vector_effect(U(i), 0, v));
    }
    return effects;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The shard's image: the same records and vectors and one more, at a later applied index.
    std::string image;
    if (c.sweep == Sweep::Install) {
      auto src = open_another(std::string(c.name) + " source");
      ASSERT_TRUE(src);
      ASSERT_TRUE(apply_on(*src, batch(with_vectors({1, 2, 3})), indexes_));
      for (int i = 0; i < 3; ++i) ASSERT_TRUE(apply_on(*src, batch(with_vectors({5})), indexes_));
      auto exported = snapshot::export_shard(*src, kShard);
      ASSERT_TRUE(exported) << exported.error().display();
      image = std::move(*exported);
    }
    auto st = open_another(c.name);
    ASSERT_TRUE(st);
    // The registry's lines on hydration and persistence.
    ::testing::internal::CaptureStderr();
    auto registry = std::make_shared<index::hnsw::HnswRegistry>();
    // Every maintenance that folds something persists.
    registry->enable_persistence({0.0, 1, std::chrono::seconds(0)});
    index::ApplyIndexes indexes;
    indexes.with_vector_registry(registry);
    ASSERT_TRUE(apply_on(*st, batch(with_vectors({1, 2})), indexes));
    ASSERT_TRUE(registry->maintain_after_commit(*st, kShard, next_index_[st.get()]));
    ASSERT_TRUE(apply_on(*st, batch(with_vectors({3})), indexes));
    const uint64_t before_sweep = next_index_[st.get()];

    std::promise<void> at_persist, go, swept;
    std::atomic<bool> held{false};
    registry->with_before_persist([&](uint32_t, uint8_t) {
      if (held.exchange(true)) return;
      at_persist.set_value();
      go.get_future().wait();
    });
    std::thread reader(
        [&] { EXPECT_TRUE(registry->maintain_after_commit(*st, kShard, before_sweep)); });
    // Bounded waits: a persist that never comes, or a sweep never announced, fails the case.
    constexpr auto kPatience = std::chrono::seconds(60);
    EXPECT_EQ(at_persist.get_future().wait_for(kPatience), std::future_status::ready)
        << "no persist";
    const StopsAfterTheCommit stops(indexes, swept);
    std::thread applier([&] {
      if (c.sweep == Sweep::WholeShardWipe) {
        EXPECT_TRUE(apply_on(*st, batch({wipe_group_effect("")}), stops));
        return;
      }
      // As the data applier installs an image.
      indexes.vectors_sweep_begins(kShard);
      auto r = snapshot::import_shard(*st, kShard, image);
      EXPECT_TRUE(r) << r.error().display();
      storage::wait_until_visible(*st);
      indexes.vectors_sweep_ends(kShard);
      swept.set_value();
      indexes.vectors_swept(*st, kShard);
    });
    EXPECT_EQ(swept.get_future().wait_for(kPatience), std::future_status::ready)
        << "the sweep's end was not announced";
    go.set_value();
    reader.join();
    applier.join();

    for (uint8_t kind : {uint8_t{0}, uint8_t{1}}) {
      EXPECT_FALSE(
          dump(*st)[storage::cf_index(Cf::v_hnsw)].contains(keys::vhnsw_key(kShard, kind, 0, "")))
          << "a persisted graph of kind " << int{kind};
    }
    const std::optional<types::Uuid16> want =
        c.sweep == Sweep::Install ? std::optional(U(5)) : std::nullopt;
    if (c.sweep == Sweep::Install) {
      EXPECT_EQ(nearest(*registry), want);
    }
    index::hnsw::HnswRegistry restarted;
    ASSERT_TRUE(restarted.hydrate_shard(*st, kShard));
    EXPECT_EQ(nearest(restarted), want);
    (void)::testing::internal::GetCapturedStderr();
  }
}

// A group with more vectors than one batch can log tombstones for (65,535) can still be wiped:
// the removals past the last number go unlogged, the persisted vector graphs go, and the index
// kept up from the log is rebuilt from what is stored, so it answers as a fresh one built after
// a restart does, without a wiped vector.
TEST_F(WipeTest, AWipeOfMoreVectorsThanABatchCanLogSucceeds) {
  struct Case {
    const char* name;
    v1::Effect wipe;
    bool other_group_kept;
  };
  const std::vector<Case> cases = {
      {"group wipe", wipe_group_effect("big"), true},
      {"vector wipe of the group", wipe_data_effect(v1::WIPE_CATEGORY_VECTORS, "big"), true},
      {"vector wipe of every group", wipe_data_effect(v1::WIPE_CATEGORY_VECTORS, ""), false},
  };
  // 32,768 nodes of the group with a vector of each kind: 65,536 removals.
  constexpr uint32_t kNodes = 32'768;
  auto big = [](uint32_t i) {
    return U(static_cast<uint8_t>(i), static_cast<uint8_t>(0x80 + (i >> 8)));
  };
  const std::vector<float> query = {1, 0, 0};
  auto answer = [&](index::hnsw::HnswRegistry& reg, uint8_t kind) {
    auto r = reg.search_filtered(kShard, kind, query, 5, 16, reg.allowed_all(kShard, kind));
    EXPECT_TRUE(r);
    std::vector<types::Uuid16> out;
    if (r) {
      for (const auto& hit : *r) out.push_back(hit.uuid);
    }
    return out;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = open_another(c.name);
    ASSERT_TRUE(st);
    auto registry = std::make_shared<index::hnsw::HnswRegistry>();
    index::ApplyIndexes indexes;
    indexes.with_vector_registry(registry);
    auto apply_here = [&](std::vector<v1::Effect> effects) {
      auto r = apply_on(*st, batch(std::move(effects)), indexes);
      if (r) {
        EXPECT_TRUE(registry->maintain_after_commit(*st, kShard, r->applied_index));
      }
      return r;
    };
    for (uint8_t kind : {uint8_t{0}, uint8_t{1}}) {
      std::vector<v1::Effect> effects;
      for (uint32_t i = 0; i < kNodes; ++i) {
        if (kind == 0) effects.push_back(put_node_effect(node(big(i), "n", "big")));
        effects.push_back(
            set_vector_effect(big(i), kind,
                              {static_cast<float>(i % 61) - 30, static_cast<float>(i % 53) - 26,
                               static_cast<float>(i % 47) - 23}));
      }
      ASSERT_TRUE(apply_here(std::move(effects)));
    }
    ASSERT_TRUE(apply_here(
        {put_node_effect(node(U(1), "n", "small")), set_vector_effect(U(1), 0, {1, 0, 0.5f})}));
    ASSERT_EQ(answer(*registry, 0).size(), 5u);
    // A graph this node persisted before the wipe.
    {
      auto txn = st->begin();
      ASSERT_TRUE(txn.put(st->cf(Cf::v_hnsw), keys::vhnsw_key(kShard, 0, 0, ""), "persisted"));
      ASSERT_TRUE(txn.commit());
    }

    auto wiped = apply_here({c.wipe});
    ASSERT_TRUE(wiped) << wiped.error().display();
    const StoreDump after = dump(*st);
    std::map<std::string, std::string> vectors_left;
    if (c.other_group_kept) {
      const std::string key = keys::vec_key(kShard, 0, U(1));
      vectors_left[key] = dump(*st)[storage::cf_index(Cf::v_vec)].at(key);
    }
    EXPECT_EQ(after[storage::cf_index(Cf::v_vec)], vectors_left);
    EXPECT_TRUE(after[storage::cf_index(Cf::v_hnsw)].empty());
    // The first 65,535 removals are logged; the rest are not.
    size_t logged = 0;
    for (const auto& [k, v] : after[storage::cf_index(Cf::v_log)]) {
      logged += k.compare(0, 12, keys::vlog_key(kShard, wiped->applied_index, 0), 0, 12) == 0;
    }
    EXPECT_EQ(logged, 65'535u);

    index::hnsw::HnswRegistry restarted;
    ASSERT_TRUE(restarted.hydrate_shard(*st, kShard));
    const std::vector<types::Uuid16> want =
        c.other_group_kept ? std::vector<types::Uuid16>{U(1)} : std::vector<types::Uuid16>{};
    for (uint8_t kind : {uint8_t{0}, uint8_t{1}}) {
      SCOPED_TRACE(kind);
      EXPECT_EQ(answer(*registry, kind), kind == 0 ? want : std::vector<types::Uuid16>{});
      EXPECT_EQ(answer(restarted, kind), answer(*registry, kind));
    }
  }
}

}  // namespace
}  // namespace kelvarin::graph::apply
