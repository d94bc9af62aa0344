/*
 * Drives the record handlers through whole batches against a store from the fixture, then reads
 * the raw rows back by key to check what was kept. Most tests build effects by hand, pass them to
 * `apply_ok` or `apply`, and compare decoded records, stored bytes or full dumps; one calls
 * `put_enrichment` directly on a transaction. Refusals are checked twice over, by their exact
 * error and by rows that must not have changed. The compare-and-set counter belongs to the process
 * rather than the store, so tests that use it work from its current value instead of assuming
 * zero.
 */
#include "graph/apply/record_effects.h"

#include <gtest/gtest.h>

#include <bit>

#include "graph/apply/testutil/apply_fixture.h"
#include "graph/enrich_index.h"
#include "graph/schema.h"
#include "proto/value_convert.h"

namespace kelvarin::graph::apply {
namespace {

using namespace testing;
using storage::Cf;
namespace keys = storage::keys;

// Adds builders and readers to the apply fixture. The readers go to the stored row through its
// key, so a test sees what was persisted and not what the effect carried.
class RecordEffectsTest : public ApplyFixture {
 protected:
  // The key parts other than the episode are fixed: group "g", session U(99) and seq left unset,
  // which reads as 0. Tests that need another pending key overwrite these fields on the returned
  // effect.
  static v1::Effect enrichment(const types::Uuid16& episode, v1::EnrichState state,
                               std::optional<v1::EnrichState> expect = std::nullopt) {
    v1::Effect e;
    auto* p = e.mutable_put_enrichment();
    p->set_episode_uuid(B(episode));
    p->mutable_checkpoint()->set_state(state);
    p->mutable_checkpoint()->set_group_id("g");
    p->mutable_checkpoint()->set_session_uuid(B(U(99)));
    // The field is set only when a guard is wanted, because PENDING is numerically 0: an explicit
    // 0 demands a stored PENDING checkpoint, while an unset field means an unconditional write.
    if (expect) p->set_expect_state(*expect);
    return e;
  }
  // Gives nullopt when the episode has no row. A row that does not decode fails the test but still
  // returns the partly filled message.
  std::optional<v1::EnrichCheckpoint> checkpoint(const types::Uuid16& episode) {
    auto v = get(Cf::enrichment, keys::enrichment_key(kShard, episode));
    if (!v) return std::nullopt;
    v1::EnrichCheckpoint c;
    EXPECT_TRUE(proto::decode_canonical(*v, &c));
    return c;
  }
  // Absence is nullopt, so callers that dereference the result directly rely on an earlier step
  // having stored the edge.
  std::optional<v1::EdgeRecord> stored_edge(const types::Uuid16& id) {
    auto v = get(Cf::g_edge, keys::edge_key(kShard, id));
    if (!v) return std::nullopt;
    v1::EdgeRecord e;
    EXPECT_TRUE(proto::decode_canonical(*v, &e));
    return e;
  }
  // Both endpoints come before the edge in the one batch, leaving U(10) running from U(1) to U(2).
  void two_nodes_and_edge() {
    apply_ok(batch({put_node_effect(node(U(1))), put_node_effect(node(U(2))),
                    put_edge_effect(edge(U(10), U(1), U(2)))}));
  }
};

TEST_F(RecordEffectsTest, FailedCompareAndSetRejectsTheWholeBatch) {
  apply_ok(batch({enrichment(U(1), v1::ENRICH_STATE_ENTITIES_EXTRACTED)}));
  const StoreDump before = dump();
  // The count is sampled first because tests that ran earlier in this process may already have
  // raised it.
  const uint64_t seen = enrichment_cas_refusals();
  ::testing::internal::CaptureStderr();
  // The stored state is 2 and the guard expects 0, so the second effect is refused. The node put
  // stands ahead of it, so a handler that kept earlier effects of a refused batch would show up in
  // the dump comparison.
  auto r =
      apply(batch({put_node_effect(node(U(5))), enrichment(U(1), v1::ENRICH_STATE_ENTITIES_RESOLVED,
                                                           v1::ENRICH_STATE_PENDING)}));
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), GraphError::Kind::InvalidBatch);
  // The refusal depends on stored state and batch content alone, so replicas applying the same
  // batch must agree on it.
  EXPECT_TRUE(r.error().is_deterministic_rejection());
  EXPECT_EQ(r.error().display(),
            "invalid effects batch: enrichment compare-and-set failed: episode "
            "00000000000000000000000000000001 expected state 0, stored 2");
  // The node of the same batch did not land either.
  EXPECT_EQ(without_marker(dump(), kShard), without_marker(before, kShard));
  EXPECT_EQ(enrichment_cas_refusals(), seen + 1);
  // The log line is throttled, so its text is checked only when this refusal lands on a power of
  // two. With no earlier refusals the count becomes 1 and the line is expected; with two earlier
  // ones it becomes 3 and the text is not examined.
  if (std::has_single_bit(seen + 1)) {
    EXPECT_EQ(err, fmt::format("enrichment write REJECTED (occurrence {}): episode "
                               "00000000000000000000000000000001 was built against state 0 but "
                               "the stored checkpoint is at 2 — the write (to state 3) was "
                               "dropped rather than rewinding it. Two writers are racing this "
                               "episode; expect a second flush of its group, a streaming lane, or "
                               "a node that has not yet learned it lost leadership.\n",
                               seen + 1));
  }
}

TEST_F(RecordEffectsTest, CompareAndSetLinesArePrintedAtPowersOfTwo) {
  // Produces one refusal and returns what it logged. Episode U(7) never gets a checkpoint here, so
  // each call fails on an absent row and leaves the store ready for the next.
  auto refuse = [&] {
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(
        apply(batch({enrichment(U(7), v1::ENRICH_STATE_ENRICHED, v1::ENRICH_STATE_PENDING)})));
    // Reading the captured text also ends the capture. GoogleTest allows one stderr capturer at a
    // time, so this must happen before `refuse` runs again.
    return ::testing::internal::GetCapturedStderr();
  };
  // Bring the process-wide count to a power of two, then watch the next four refusals.
  while (!std::has_single_bit(enrichment_cas_refusals()) || enrichment_cas_refusals() < 2) refuse();
  const uint64_t base = enrichment_cas_refusals();
  // Starting from 2, the loop sees refusals 3, 4, 5 and 6, and only the fourth prints. Each pass
  // must cause exactly one refusal, or `n` drifts from the real count.
  for (uint64_t n = base + 1; n <= base + 4; ++n) {
    const std::string line = refuse();
    SCOPED_TRACE(n);
    // Multiples of 1024 print as well, so a long-running race keeps showing up once powers of two
    // become rare.
    EXPECT_EQ(!line.empty(), std::has_single_bit(n) || n % 1024 == 0);
    if (!line.empty()) {
      EXPECT_NE(line.find("stored checkpoint is at absent"), std::string::npos);
    }
  }
}

TEST_F(RecordEffectsTest, CompareAndSetThatHoldsWritesAndMaintainsThePendingIndex) {
  apply_ok(batch({enrichment(U(1), v1::ENRICH_STATE_PENDING)}));
  EXPECT_EQ(rows(Cf::enrich_pending).size(), 1u);
  // The guard names the state just stored, so the write goes through and the episode moves on from
  // PENDING.
  apply_ok(
      batch({enrichment(U(1), v1::ENRICH_STATE_ENTITIES_EXTRACTED, v1::ENRICH_STATE_PENDING)}));
  EXPECT_EQ(checkpoint(U(1))->state(), v1::ENRICH_STATE_ENTITIES_EXTRACTED);
  // Without a guard the write always lands; a failed state leaves the pending index.
  apply_ok(batch({enrichment(U(1), v1::ENRICH_STATE_FAILED)}));
  EXPECT_EQ(checkpoint(U(1))->state(), v1::ENRICH_STATE_FAILED);
  EXPECT_TRUE(rows(Cf::enrich_pending).empty());
}

// A checkpoint written again under another group, session or seq keeps exactly the pending rows
// that a rebuild of the index from the checkpoints gives (the one a restarted or installed
// replica has), whatever its state before and after.
TEST_F(RecordEffectsTest, ACheckpointThatMovesKeepsThePendingRowsARebuildGives) {
  // `before` is written under the builder's default key (group "g", session 99, seq 0). The last
  // three fields give the key of the second write, so a case moves the pending row only where they
  // differ from those defaults.
  struct Case {
    const char* name;
    v1::EnrichState before, after;
    std::string group;
    uint8_t session;
    uint64_t seq;
  };
  const std::vector<Case> cases = {
      {"another group", v1::ENRICH_STATE_PENDING, v1::ENRICH_STATE_ENTITIES_EXTRACTED, "h", 99, 0},
      {"another session", v1::ENRICH_STATE_PENDING, v1::ENRICH_STATE_PENDING, "g", 98, 0},
      {"another seq", v1::ENRICH_STATE_ENTITIES_EXTRACTED, v1::ENRICH_STATE_PENDING, "g", 99, 4},
      {"moved and finished", v1::ENRICH_STATE_PENDING, v1::ENRICH_STATE_ENRICHED, "h", 98, 1},
      {"finished before, pending after", v1::ENRICH_STATE_FAILED, v1::ENRICH_STATE_PENDING, "h", 98,
       2},
      {"unchanged key", v1::ENRICH_STATE_PENDING, v1::ENRICH_STATE_ENTITIES_EXTRACTED, "g", 99, 0},
  };
  uint8_t episode = 0;
  // Rows from earlier cases stay in the store, so this is a running total across cases and not a
  // count for one case.
  size_t pending = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh episode per case keeps one case's second write from replacing the checkpoint of
    // another.
    const types::Uuid16 id = U(++episode, 0xC0);
    apply_ok(batch({enrichment(id, c.before)}));
    v1::Effect moved = enrichment(id, c.after);
    auto* cp = moved.mutable_put_enrichment()->mutable_checkpoint();
    cp->set_group_id(c.group);
    cp->set_session_uuid(B(U(c.session)));
    cp->set_seq(c.seq);
    apply_ok(batch({moved}));
    // The rows must be copied before the rebuild, which rewrites the same index. A row left behind
    // under the old group, session or seq would be in `kept` but missing from the rebuilt set.
    const auto kept = rows(Cf::enrich_pending);
    ASSERT_TRUE(enrich_index::rebuild_pending(store(), kShard));
    EXPECT_EQ(kept, rows(Cf::enrich_pending));
    if (enrich_index::is_pending(c.after)) ++pending;
    // Equality with the rebuild alone would also hold if both sides lost the same row, so the size
    // is checked against an independent count.
    EXPECT_EQ(kept.size(), pending);
  }
}

TEST_F(RecordEffectsTest, UndecodableStoredCheckpointIsMalformed) {
  // Both bytes carry the varint continuation bit and nothing follows them, so protobuf cannot read
  // even a field tag.
  put(Cf::enrichment, keys::enrichment_key(kShard, U(1)), "\xff\xff");
  auto txn = store().begin();
  // Taken by value on purpose: `put_enrichment()` returns a reference into a temporary effect that
  // dies at the end of this statement.
  v1::PutEnrichment p =
      enrichment(U(1), v1::ENRICH_STATE_ENRICHED, v1::ENRICH_STATE_PENDING).put_enrichment();
  auto r = put_enrichment(txn, store(), kShard, p);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "malformed data: stored enrichment checkpoint does not decode");
}

TEST_F(RecordEffectsTest, TrimOutboxDeletesBelowTheBound) {
  for (uint64_t seq : {3, 4, 5, 6}) put(Cf::s_outbox, keys::outbox_key(kShard, seq), "m");
  // Sequence 0 is below the bound used next, so this row survives only if the range walk stops at
  // the edge of its own shard.
  put(Cf::s_outbox, keys::outbox_key(kShard + 1, 0), "other shard");
  v1::Effect trim;
  // The bound is exclusive: 3 and 4 are deleted, while 5 itself stays.
  trim.mutable_trim_outbox()->set_upto_seq(5);
  apply_ok(batch({trim}));
  std::vector<std::string> left;
  for (const auto& [k, v] : rows(Cf::s_outbox)) left.push_back(k);
  // Compared as an ordered list, which relies on rows coming back in key order: this shard's
  // sequences ascending, then the next shard.
  EXPECT_EQ(left,
            (std::vector<std::string>{keys::outbox_key(kShard, 5), keys::outbox_key(kShard, 6),
                                      keys::outbox_key(kShard + 1, 0)}));
  // No sequence is below 0, so this trim succeeds and leaves the three rows alone.
  trim.mutable_trim_outbox()->set_upto_seq(0);
  apply_ok(batch({trim}));
  EXPECT_EQ(rows(Cf::s_outbox).size(), 3u);
}

TEST_F(RecordEffectsTest, LandedMirrorReinternsTheEdgeType) {
  // Only the destination U(2) is stored. The source U(1) has no row in this shard, and a landed
  // edge is accepted without it.
  apply_ok(batch({put_node_effect(node(U(2)))}));
  // 42 stands for an id assigned by the sending shard. Ids are local to a shard, so the name
  // carried beside the edge decides which id is stored.
  v1::EdgeRecord carried = edge(U(10), U(1), U(2), 42);
  apply_ok(batch({mirror_effect(kShard, put_edge_effect(carried), "WORKS_WITH")}));
  // Opened after the batch was applied, so the registry read here includes the name interned by
  // the landing.
  auto txn = store().begin();
  auto reg = SchemaRegistry::load(txn, store(), kShard);
  ASSERT_TRUE(reg);
  const auto id = reg->etype_id("WORKS_WITH");
  ASSERT_TRUE(id);
  EXPECT_NE(*id, 42u);
  EXPECT_EQ(stored_edge(U(10))->etype(), *id);

  // An empty name keeps the carried id.
  apply_ok(batch({mirror_effect(kShard, put_edge_effect(edge(U(11), U(1), U(2), 42)))}));
  EXPECT_EQ(stored_edge(U(11))->etype(), 42u);
}

TEST_F(RecordEffectsTest, LandedEdgeNamingAnotherDestinationShardIsRefused) {
  apply_ok(batch({put_node_effect(node(U(2)))}));
  v1::EdgeRecord carried = edge(U(10), U(1), U(2));
  // The carried destination contradicts the shard the mirror was addressed to, so storing it would
  // leave a row that points elsewhere.
  carried.set_dst_shard(kShard + 3);
  auto r = apply(batch({mirror_effect(kShard, put_edge_effect(carried), "RELATES_TO")}));
  ASSERT_FALSE(r);
  EXPECT_EQ(*r.error().text(), "landed edge names another destination shard");
  // Naming this shard is consistent with landing here.
  carried.set_dst_shard(kShard);
  apply_ok(batch({mirror_effect(kShard, put_edge_effect(carried), "RELATES_TO")}));
  // A plain put may then replace the landed edge under the same uuid, here with both ends at U(2).
  apply_ok(batch({put_edge_effect(edge(U(10), U(2), U(2)))}));
}

TEST_F(RecordEffectsTest, LandedPutNodeEqualsAPlainOne) {
  apply_ok(batch({mirror_effect(kShard, put_node_effect(node(U(1), "alice")))}));
  auto plain = open_another("plain");
  ASSERT_TRUE(plain);
  ASSERT_TRUE(apply_on(*plain, batch({put_node_effect(node(U(1), "alice"))})));
  // The whole stores are compared, so any extra row or side effect of the mirror wrapper would be
  // caught, not just a difference in the node.
  EXPECT_EQ(dump(*plain), dump());
}

TEST_F(RecordEffectsTest, MirrorWithoutAnEffectIsEmpty) {
  v1::Effect bare;
  // Two ways of carrying nothing: `bare` leaves the inner effect unset, while `hollow` has one
  // present with no kind chosen. Both must end in the same error.
  bare.mutable_mirror()->set_target_shard(kShard);
  v1::Effect hollow;
  hollow.mutable_mirror()->set_target_shard(kShard);
  hollow.mutable_mirror()->mutable_effect();
  for (const auto& e : {bare, hollow}) {
    auto r = apply(batch({e}));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), GraphError::Kind::EmptyEffect);
  }
}

TEST_F(RecordEffectsTest, HebbianWeight) {
  v1::Effect w;
  w.mutable_put_hebbian_weight()->set_edge_uuid(B(U(10)));
  // The weight travels as the bit pattern of a 32-bit float, which avoids any rounding on the way.
  // 0.25 is exact in binary, so the stored double can be compared with plain equality.
  w.mutable_put_hebbian_weight()->set_weight_bits(std::bit_cast<uint32_t>(0.25f));
  w.mutable_put_hebbian_weight()->set_potentiated(true);
  // An absent edge: success, nothing written.
  const StoreDump before = dump();
  apply_ok(batch({w}));
  EXPECT_EQ(without_marker(dump(), kShard), without_marker(before, kShard));

  two_nodes_and_edge();
  // Snapshots taken after the edge exists but before the weight is written, so the comparison
  // below shows that changing these attributes leaves both column families untouched.
  const auto postings = rows(Cf::t_post);
  const auto range = rows(Cf::x_range);
  apply_ok(batch({w}));
  auto e = stored_edge(U(10));
  ASSERT_TRUE(e);
  EXPECT_EQ(hebbian_weight_of(e->attributes()), 0.25f);
  // Reads the raw attribute as well as using `hebbian_weight_of`, which pins the stored type as a
  // float and the attribute name other readers depend on.
  auto v = proto::value_try_from(e->attributes().at("hebbian_weight"));
  ASSERT_TRUE(v && v->is_float());
  EXPECT_EQ(v->as_float(), 0.25);
  auto p = proto::value_try_from(e->attributes().at("hebbian_potentiated"));
  ASSERT_TRUE(p && p->is_bool());
  EXPECT_TRUE(p->as_bool());
  EXPECT_EQ(rows(Cf::t_post), postings);
  EXPECT_EQ(rows(Cf::x_range), range);
}

TEST_F(RecordEffectsTest, DegradeElement) {
  two_nodes_and_edge();
  auto degrade = [](const types::Uuid16& id, bool is_edge, uint32_t tier, bool restore) {
    v1::Effect e;
    auto* d = e.mutable_degrade_element();
    d->set_element_uuid(B(id));
    d->set_is_edge(is_edge);
    d->set_tier(tier);
    d->set_restore(restore);
    return e;
  };
  // Raw bytes, not a decoded record, so that even a harmless-looking re-encoding difference would
  // fail the check.
  const auto node_bytes = get(Cf::g_node, keys::node_key(kShard, U(1)));
  // Restoring a record without a tier rewrites it unchanged.
  apply_ok(batch({degrade(U(1), false, 0, true)}));
  EXPECT_EQ(get(Cf::g_node, keys::node_key(kShard, U(1))), node_bytes);

  apply_ok(batch({degrade(U(10), true, 3, false)}));
  auto tier = proto::value_try_from(stored_edge(U(10))->attributes().at("degradation_tier"));
  ASSERT_TRUE(tier && tier->is_int());
  EXPECT_EQ(tier->as_int(), 3);
  // With `restore` set the tier number is ignored: the attribute is removed and not stored as 0.
  apply_ok(batch({degrade(U(10), true, 0, true)}));
  EXPECT_FALSE(stored_edge(U(10))->attributes().contains("degradation_tier"));

  // Unlike a Hebbian weight, which skips an absent edge with success, degrading an absent element
  // refuses the batch. `is_edge` picks the table searched and therefore the message.
  for (bool is_edge : {false, true}) {
    auto r = apply(batch({degrade(U(77), is_edge, 1, false)}));
    ASSERT_FALSE(r);
    EXPECT_EQ(*r.error().text(),
              is_edge ? "degrade_element edge not found" : "degrade_element node not found");
  }
}

TEST_F(RecordEffectsTest, AbsoluteArmsStoreTheirRows) {
  // The nonce forms part of the key as exactly 32 bytes, so a different length would be refused
  // before anything is stored.
  std::string nonce(32, 'n');
  v1::Effect challenge;
  challenge.mutable_put_challenge()->mutable_challenge()->set_nonce(nonce);
  challenge.mutable_put_challenge()->mutable_challenge()->set_client_did("did:x");
  v1::Effect session;
  session.mutable_append_session_message()->set_session_uuid(B(U(3)));
  session.mutable_append_session_message()->set_seq(9);
  // Calling the mutable accessor is enough to mark the submessage present. An empty message is
  // accepted; only an unset one is an error.
  session.mutable_append_session_message()->mutable_message();
  v1::Effect unique;
  unique.mutable_put_unique_entity()->set_group_id("g");
  unique.mutable_put_unique_entity()->set_normalized_name("alice");
  unique.mutable_put_unique_entity()->set_uuid(B(U(4)));
  v1::Effect ptrans;
  ptrans.mutable_put_p_trans_m()->set_from_uuid(B(U(5)));
  ptrans.mutable_put_p_trans_m()->set_to_uuid(B(U(6)));
  // Chosen to need two varint bytes: 300 is 2 * 128 + 44, so the low seven bits 0x2c gain the
  // continuation bit to give 0xac, and 0x02 follows.
  ptrans.mutable_put_p_trans_m()->set_count(300);
  v1::Effect ordinal;
  ordinal.mutable_put_tree_ordinal()->set_parent_uuid(B(U(7)));
  ordinal.mutable_put_tree_ordinal()->set_child_uuid(B(U(8)));
  // Four different bytes make the byte order visible: the row must hold 01 02 03 04, most
  // significant byte first.
  ordinal.mutable_put_tree_ordinal()->set_ordinal(0x01020304);
  v1::Effect sub;
  sub.mutable_put_trigger_sub()->mutable_sub()->set_sub_uuid(B(U(9)));
  v1::Effect job;
  job.mutable_put_dream_job()->set_job_uuid(B(U(11)));
  job.mutable_put_dream_job()->mutable_job();
  v1::Effect coeffs;
  coeffs.mutable_put_dream_coeffs()->set_group_id("g");
  coeffs.mutable_put_dream_coeffs()->mutable_coeffs();
  v1::Effect fusion;
  fusion.mutable_put_fusion_weights()->set_group_id("g");
  fusion.mutable_put_fusion_weights()->mutable_weights();
  v1::Effect manifest;
  manifest.mutable_put_context_manifest()->set_session_uuid(B(U(3)));
  manifest.mutable_put_context_manifest()->mutable_manifest();
  apply_ok(
      batch({challenge, session, unique, ptrans, ordinal, sub, job, coeffs, fusion, manifest}));

  std::array<uint8_t, 32> n{};
  n.fill('n');
  EXPECT_TRUE(get(Cf::challenges, keys::challenge_key(kShard, n)));
  EXPECT_TRUE(get(Cf::session_buffer, keys::session_msg_key(kShard, U(3), 9)));
  // The row's value is the bare 16-byte uuid with no message around it.
  EXPECT_EQ(get(Cf::x_range, keys::unique_entity_key(kShard, "g", "alice")), B(U(4)));
  EXPECT_EQ(get(Cf::p_trans_m, keys::p_trans_m_key(kShard, U(5), U(6))), "\xac\x02");
  EXPECT_EQ(get(Cf::ord_tree, keys::ord_tree_key(kShard, U(7), U(8))), "\x01\x02\x03\x04");
  EXPECT_TRUE(get(Cf::trig_subs, keys::trig_sub_key(kShard, U(9))));
  EXPECT_TRUE(get(Cf::dream_jobs, keys::dream_job_key(kShard, U(11))));
  // Coefficients share a column family with the jobs, but their key comes from a hash of the group
  // id where a job's comes from its uuid.
  EXPECT_TRUE(get(Cf::dream_jobs, keys::dream_coeffs_key(kShard, group_hash16("g"))));
  EXPECT_TRUE(get(Cf::fusion_w, keys::fusion_w_key(kShard, group_hash16("g"))));
  EXPECT_TRUE(get(Cf::context_manifest, keys::context_manifest_key(kShard, U(3))));

  // Deletes of present and absent rows.
  v1::Effect unsub;
  unsub.mutable_delete_trigger_sub()->set_sub_uuid(B(U(9)));
  v1::Effect purge;
  purge.mutable_purge_challenges()->add_nonces(nonce);
  purge.mutable_purge_challenges()->add_nonces(std::string(32, 'z'));
  // The second `unsub` finds its row already removed within the same batch, and the 'z' nonce was
  // never stored. Deletes must accept both, or re-applying a batch would fail.
  apply_ok(batch({unsub, unsub, purge}));
  EXPECT_FALSE(get(Cf::trig_subs, keys::trig_sub_key(kShard, U(9))));
  EXPECT_FALSE(get(Cf::challenges, keys::challenge_key(kShard, n)));
}

TEST_F(RecordEffectsTest, AbsoluteArmChecks) {
  auto with = [](auto fill) {
    v1::Effect e;
    fill(e);
    return e;
  };
  struct Case {
    v1::Effect effect;
    const char* text;
  };
  // Each effect is filled in just far enough to reach the check it names. Order matters where two
  // things are wrong: a session message with uuid "x" and no message reports the uuid, so that
  // check runs first. An unset uuid is an empty string and fails the same length check.
  const Case cases[] = {
      {with([](v1::Effect& e) { e.mutable_put_enrichment()->set_episode_uuid(B(U(1))); }),
       "put_enrichment has no checkpoint"},
      {with([](v1::Effect& e) {
         e.mutable_put_enrichment()->set_episode_uuid(B(U(1)));
         e.mutable_put_enrichment()->mutable_checkpoint()->set_session_uuid("short");
       }),
       "enrichment checkpoint session uuid is not 16 bytes"},
      {with([](v1::Effect& e) { e.mutable_append_session_message()->set_session_uuid("x"); }),
       "uuid is not 16 bytes"},
      {with([](v1::Effect& e) { e.mutable_append_session_message()->set_session_uuid(B(U(1))); }),
       "append_session_message has no message"},
      {with([](v1::Effect& e) { e.mutable_put_unique_entity()->set_uuid("x"); }),
       "uuid is not 16 bytes"},
      {with([](v1::Effect& e) { e.mutable_put_challenge(); }), "put_challenge has no challenge"},
      {with([](v1::Effect& e) {
         e.mutable_put_challenge()->mutable_challenge()->set_nonce(std::string(31, 'n'));
       }),
       "challenge nonce is not 32 bytes"},
      {with([](v1::Effect& e) { e.mutable_put_dream_coeffs(); }), "put_dream_coeffs has no coeffs"},
      {with([](v1::Effect& e) { e.mutable_put_dream_job()->set_job_uuid(B(U(1))); }),
       "put_dream_job has no job"},
      {with([](v1::Effect& e) { e.mutable_put_context_manifest()->set_session_uuid(B(U(1))); }),
       "put_context_manifest has no manifest"},
      {with([](v1::Effect& e) { e.mutable_put_p_trans_m()->set_from_uuid(B(U(1))); }),
       "uuid is not 16 bytes"},
      {with([](v1::Effect& e) { e.mutable_put_fusion_weights(); }),
       "put_fusion_weights has no weights"},
      {with([](v1::Effect& e) { e.mutable_put_trigger_sub(); }), "put_trigger_sub has no sub"},
      {with([](v1::Effect& e) { e.mutable_put_trigger_sub()->mutable_sub(); }),
       "uuid is not 16 bytes"},
      {with([](v1::Effect& e) { e.mutable_delete_trigger_sub(); }), "uuid is not 16 bytes"},
      {with([](v1::Effect& e) { e.mutable_put_tree_ordinal()->set_parent_uuid(B(U(1))); }),
       "uuid is not 16 bytes"},
      {with([](v1::Effect& e) { e.mutable_put_hebbian_weight(); }), "uuid is not 16 bytes"},
      {with([](v1::Effect& e) { e.mutable_degrade_element(); }), "uuid is not 16 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = apply(batch({c.effect}));
    ASSERT_FALSE(r);
    // Malformed input is refused as an invalid batch with a fixed text, the same kind as a failed
    // compare-and-set.
    EXPECT_EQ(r.error().kind(), GraphError::Kind::InvalidBatch);
    EXPECT_EQ(*r.error().text(), c.text);
  }
}

TEST_F(RecordEffectsTest, PurgeWithAShortThirdNonceDeletesNothing) {
  std::vector<v1::Effect> puts;
  for (char c : {'a', 'b'}) {
    v1::Effect e;
    e.mutable_put_challenge()->mutable_challenge()->set_nonce(std::string(32, c));
    puts.push_back(e);
  }
  apply_ok(batch(puts));
  v1::Effect purge;
  purge.mutable_purge_challenges()->add_nonces(std::string(32, 'a'));
  purge.mutable_purge_challenges()->add_nonces(std::string(32, 'b'));
  // The bad nonce comes last, after two that match stored rows, so deletions made while walking
  // the list would show if they outlived the refusal.
  purge.mutable_purge_challenges()->add_nonces(std::string(31, 'c'));
  auto r = apply(batch({purge}));
  ASSERT_FALSE(r);
  EXPECT_EQ(*r.error().text(), "purge_challenges nonce is not 32 bytes");
  // Both challenges are still there, so a purge takes effect for its whole list or not at all.
  EXPECT_EQ(rows(Cf::challenges).size(), 2u);
}

}  // namespace
}  // namespace kelvarin::graph::apply
