#include "graph/apply/frame.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "graph/apply/applier.h"
#include "graph/apply/prepare.h"
#include "graph/apply/protection.h"
#include "graph/apply/record_effects.h"
#include "graph/apply/testutil/apply_fixture.h"
#include "graph/schema.h"
#include "index/apply_indexes.h"
#include "proto/value_convert.h"

namespace kelvarin::graph::apply {
namespace {

using namespace testing;
using storage::Cf;
namespace keys = storage::keys;

class FrameTest : public ApplyFixture {};

TEST_F(FrameTest, EmptyBatchAppliesNothingButMovesTheMarker) {
  const StoreDump before = dump();
  auto reply = apply(batch({}));
  ASSERT_TRUE(reply) << reply.error().display();
  EXPECT_EQ(*reply, (ApplyReply{1, 0}));
  EXPECT_EQ(*read_applied_index(store(), kShard), 1u);
  EXPECT_EQ(without_marker(dump(), kShard), before);
}

TEST_F(FrameTest, EmptyThirdEffectLeavesNoTraceOfTheFirstTwo) {
  apply_ok(batch({put_node_effect(node(U(1)))}));
  const StoreDump before = dump();
  auto reply = apply(
      batch({put_node_effect(node(U(2))), put_edge_effect(edge(U(10), U(1), U(2))), v1::Effect{}}));
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().kind(), GraphError::Kind::EmptyEffect);
  EXPECT_EQ(reply.error().display(), "effect has no op set");
  // The rejection moved only the marker, to the rejected entry's index.
  EXPECT_EQ(*read_applied_index(store(), kShard), 2u);
  EXPECT_EQ(without_marker(dump(), kShard), without_marker(before, kShard));
}

TEST_F(FrameTest, ShardMismatchNamesTheBatchShardFirst) {
  v1::EffectsBatch b = batch({put_node_effect(node(U(1)))});
  b.set_shard_id(3);
  auto reply = apply_committed(store(), 4, marker(1), b, indexes_);
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().kind(), GraphError::Kind::ShardMismatch);
  EXPECT_EQ(reply.error().display(), "batch shard_id 3 does not match target shard 4");
  EXPECT_EQ(*read_applied_index(store(), 4), 0u);
}

TEST_F(FrameTest, WriteOrigins) {
  struct Case {
    int32_t origin;
    GraphError::Kind kind;
    const char* text;
  };
  const Case cases[] = {
      {3, GraphError::Kind::UnknownWriteOrigin, "unknown write origin: 3"},
      {-1, GraphError::Kind::UnknownWriteOrigin, "unknown write origin: -1"},
      // Privileged Pack batches meet their shape rules first (a 16-byte request id).
      {1, GraphError::Kind::InvalidBatch,
       "invalid effects batch: privileged Pack request_id must be 16 bytes"},
      {2, GraphError::Kind::InvalidBatch,
       "invalid effects batch: privileged Pack request_id must be 16 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.origin);
    v1::EffectsBatch b = batch({put_node_effect(node(U(1)))}, "req");
    b.set_write_origin(static_cast<v1::WriteOrigin>(c.origin));
    const StoreDump before = dump();
    auto reply = apply(b);
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().kind(), c.kind);
    EXPECT_EQ(reply.error().display(), c.text);
    EXPECT_EQ(without_marker(dump(), kShard), without_marker(before, kShard));
  }
  v1::EffectsBatch normal = batch({put_node_effect(node(U(1)))});
  normal.set_write_origin(v1::WRITE_ORIGIN_NORMAL);
  EXPECT_EQ(apply_ok(normal).effects_applied, 1u);
}

TEST_F(FrameTest, DedupReplayReturnsTheFirstReplyWhileTheMarkerMoves) {
  const int64_t t0 = 5'000'000;
  const ApplyReply first =
      apply_ok(batch({put_node_effect(node(U(1))), put_node_effect(node(U(2)))}, "req-1", t0));
  EXPECT_EQ(first, (ApplyReply{1, 2}));
  apply_ok(batch({}));  // index 2
  const StoreDump before = dump();
  // The retry carries other effects: none of them applies.
  auto reply = apply_ok(batch({put_node_effect(node(U(3)))}, "req-1", t0 + 3'600'000'000));
  EXPECT_EQ(reply, (ApplyReply{1, 2}));
  EXPECT_EQ(*read_applied_index(store(), kShard), 3u);
  EXPECT_FALSE(get(Cf::g_node, keys::node_key(kShard, U(3))));
  EXPECT_EQ(without_marker(dump(), kShard), without_marker(before, kShard));
}

TEST_F(FrameTest, InternedNamesArePersisted) {
  v1::EffectsBatch b = batch({put_node_effect(node(U(1), "n", "g", {300}))});
  (*b.mutable_interned())["Person"] = 300;
  (*b.mutable_interned_etypes())["KNOWS"] = 301;
  apply_ok(b);
  auto txn = store().begin();
  auto reg = SchemaRegistry::load(txn, store(), kShard);
  ASSERT_TRUE(reg);
  EXPECT_EQ(reg->label_id("Person"), 300u);
  EXPECT_EQ(reg->etype_id("KNOWS"), 301u);
}

// A batch's assignments are trusted by every later read of the shard: an id outside the usable
// custom range, an empty name, or an id that would name two things in one namespace must refuse
// the whole batch, the same way on every replica, and leave the stored names as they were. The
// pre-flight of the proposer gives the same refusal over the same stored names, so such a batch
// never takes a log entry.
TEST_F(FrameTest, InternedAssignmentsThatWouldMisnameRecordsRefuseTheBatch) {
  v1::EffectsBatch first = batch({});
  (*first.mutable_interned())["Person"] = 6;
  (*first.mutable_interned_etypes())["KNOWS"] = 7;
  apply_ok(first);

  constexpr uint32_t kMax = std::numeric_limits<uint32_t>::max();
  struct Case {
    const char* what;
    NameIds labels;
    NameIds etypes;
    const char* refusal;  // null: the batch applies
  };
  const Case cases[] = {
      {"largest u32 label id", {{"Huge", kMax}}, {}, "interned id outside the custom range"},
      {"largest u32 edge-type id", {}, {{"HUGE", kMax}}, "interned id outside the custom range"},
      {"id zero", {{"Zero", 0}}, {}, "interned id outside the custom range"},
      {"built-in label id", {{"Place", 3}}, {}, "interned id outside the custom range"},
      {"built-in edge-type id", {}, {{"LIKES", 5}}, "interned id outside the custom range"},
      {"one past 16 bits", {{"Wide", 65'536}}, {}, "interned id outside the custom range"},
      {"skip ahead by 2^31", {}, {{"FAR", 8 + (1u << 31)}}, "interned id outside the custom range"},
      {"empty label name", {{"", 8}}, {}, "interned name is empty"},
      {"empty edge-type name", {}, {{"", 8}}, "interned name is empty"},
      {"two new names, one id", {{"A", 8}, {"B", 8}}, {}, "interned id names two labels"},
      {"a stored label's id", {{"Other", 6}}, {}, "interned id names two labels"},
      {"a stored edge type's id", {}, {{"LIKES", 7}}, "interned id names two edge types"},
      {"two new edge types, one id", {}, {{"X", 9}, {"Y", 9}}, "interned id names two edge types"},
      {"last 16-bit id", {{"Last", 65'535}}, {}, nullptr},
      {"the other namespace's id", {{"Knows", 7}}, {}, nullptr},
      {"one name in both namespaces", {{"WORKS", 20}}, {{"WORKS", 21}}, nullptr},
      {"a stored name announced again", {{"Person", 6}}, {}, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    v1::EffectsBatch b = batch({put_node_effect(node(U(1)))});
    for (const auto& [name, id] : c.labels) (*b.mutable_interned())[name] = id;
    for (const auto& [name, id] : c.etypes) (*b.mutable_interned_etypes())[name] = id;
    const StoreDump before = dump();
    auto pre = preflight_normal_batch(store(), kShard, b);
    auto r = apply(b);
    if (!c.refusal) {
      EXPECT_TRUE(pre) << pre.error().display();
      EXPECT_TRUE(r) << r.error().display();
      continue;
    }
    ASSERT_FALSE(pre);
    EXPECT_EQ(pre.error().display(), std::string("invalid effects batch: ") + c.refusal);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), GraphError::Kind::InvalidBatch);
    EXPECT_EQ(r.error().display(), std::string("invalid effects batch: ") + c.refusal);
    EXPECT_EQ(without_marker(dump(), kShard), without_marker(before, kShard));
  }
  auto txn = store().begin();
  auto reg = SchemaRegistry::load(txn, store(), kShard);
  ASSERT_TRUE(reg);
  EXPECT_EQ(reg->custom_labels(),
            (NameIds{{"Knows", 7}, {"Last", 65'535}, {"Person", 6}, {"WORKS", 20}}));
  EXPECT_EQ(reg->custom_etypes(), (NameIds{{"KNOWS", 7}, {"WORKS", 21}}));
}

// A refused id never reaches the stored names, so the edge-type names that landed mirrors intern
// afterwards keep ids of their own and read back as themselves.
TEST_F(FrameTest, LandedMirrorsInternFreshIdsAfterARefusedWrappingId) {
  v1::EffectsBatch huge = batch({});
  (*huge.mutable_interned_etypes())["HUGE"] = std::numeric_limits<uint32_t>::max();
  ASSERT_FALSE(apply(huge));
  apply_ok(batch({put_node_effect(node(U(1))), put_node_effect(node(U(2)))}));
  uint8_t edge_id = 10;
  for (const char* name : {"LIKES", "OWNS"}) {
    apply_ok(
        batch({mirror_effect(kShard, put_edge_effect(edge(U(edge_id++), U(1), U(2), 1)), name)}));
  }
  auto txn = store().begin();
  auto reg = SchemaRegistry::load(txn, store(), kShard);
  ASSERT_TRUE(reg);
  EXPECT_EQ(reg->custom_etypes(), (NameIds{{"LIKES", 6}, {"OWNS", 7}}));
  EXPECT_EQ(reg->etype_name(6), "LIKES");
  EXPECT_EQ(reg->etype_name(7), "OWNS");
}

// Names stored before refusals existed may already hold the top id. A landed mirror's new name
// then gets that same id, which is refused rather than stored as a second name for it.
TEST_F(FrameTest, LandedMirrorOverAStoredTopIdIsRefused) {
  v1::SchemaMap stored;
  (*stored.mutable_etypes())["HUGE"] = std::numeric_limits<uint32_t>::max();
  put_message(Cf::s_meta, keys::meta_key(kShard, 4), stored);
  apply_ok(batch({put_node_effect(node(U(1))), put_node_effect(node(U(2)))}));
  const StoreDump before = dump();
  auto r =
      apply(batch({mirror_effect(kShard, put_edge_effect(edge(U(10), U(1), U(2), 1)), "LIKES")}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "invalid effects batch: interned id outside the custom range");
  EXPECT_EQ(without_marker(dump(), kShard), without_marker(before, kShard));
}

v1::Effect nested_mirrors(int count, v1::Effect inner) {
  for (int i = 0; i < count; ++i) inner = mirror_effect(ApplyFixture::kShard, std::move(inner));
  return inner;
}

TEST_F(FrameTest, EightNestedMirrorsApplyANinthIsRefused) {
  auto ok = apply(batch({nested_mirrors(8, put_node_effect(node(U(1))))}));
  ASSERT_TRUE(ok) << ok.error().display();
  EXPECT_EQ(ok->effects_applied, 1u);
  EXPECT_TRUE(get(Cf::g_node, keys::node_key(kShard, U(1))));

  auto refused =
      apply(batch({put_node_effect(node(U(5))), nested_mirrors(9, put_node_effect(node(U(2))))}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), GraphError::Kind::InvalidBatch);
  EXPECT_EQ(refused.error().display(), "invalid effects batch: Mirror nesting exceeds limit");
  EXPECT_FALSE(get(Cf::g_node, keys::node_key(kShard, U(2))));
  EXPECT_FALSE(get(Cf::g_node, keys::node_key(kShard, U(5))));
}

TEST_F(FrameTest, MirrorForAnotherShardGoesToTheOutbox) {
  apply_ok(batch({mirror_effect(kShard + 1, put_node_effect(node(U(1))))}));
  EXPECT_FALSE(get(Cf::g_node, keys::node_key(kShard, U(1))));
  const auto outbox = rows(Cf::s_outbox);
  ASSERT_EQ(outbox.size(), 1u);
  v1::MirrorOut stored;
  ASSERT_TRUE(proto::decode_canonical(outbox.begin()->second, &stored));
  EXPECT_EQ(stored.target_shard(), kShard + 1);
  EXPECT_EQ(stored.effect().put_node().uuid(), B(U(1)));
}

// The real upkeep, which also notes each announcement of logged vector operations with the
// applied index the store showed at that moment.
class AnnouncingIndexes final : public IndexMaintenance {
 public:
  explicit AnnouncingIndexes(const storage::Store& store) : store_(store) {}
  std::unique_ptr<BatchIndexes> begin_batch() const override { return inner_.begin_batch(); }
  void vectors_logged(uint32_t shard, uint64_t applied_index) const override {
    heard.push_back({shard, applied_index, *read_applied_index(store_, shard)});
  }
  struct Heard {
    uint32_t shard;
    uint64_t applied_index;
    uint64_t stored_then;
    friend bool operator==(const Heard&, const Heard&) = default;
  };
  mutable std::vector<Heard> heard;

 private:
  const storage::Store& store_;
  index::ApplyIndexes inner_;
};

TEST_F(FrameTest, BatchesThatLogVectorOperationsAnnounceThemBeforeTheyCommit) {
  AnnouncingIndexes indexes(store());
  struct Case {
    const char* what;
    std::vector<v1::Effect> effects;
    bool announced;
  };
  std::vector<Case> cases;
  cases.push_back({"node", {put_node_effect(node(U(1)))}, false});
  cases.push_back({"vector", {set_vector_effect(U(1), 0, {1.0f, 2.0f})}, true});
  cases.push_back({"changed node", {put_node_effect(node(U(1)))}, false});
  cases.push_back({"second node", {put_node_effect(node(U(2)))}, false});
  cases.push_back({"deleted node with a vector", {delete_node_effect(U(1), true)}, true});
  cases.push_back({"deleted node without one", {delete_node_effect(U(2), true)}, false});
  uint64_t index = 0;
  std::vector<AnnouncingIndexes::Heard> want;
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    ++index;
    auto reply =
        apply_committed(store(), kShard, marker(index), batch(std::move(c.effects)), indexes);
    ASSERT_TRUE(reply) << reply.error().display();
    // Announced while the store still showed the index before the batch.
    if (c.announced) want.push_back({kShard, index, index - 1});
    EXPECT_EQ(indexes.heard, want);
  }
}

TEST_F(FrameTest, VectorLogOverflowRejectsTheBatch) {
  // 65,536 vector operations in one batch: the last has no log number left, and the whole batch
  // goes, its 65,535 logged operations included.
  std::vector<v1::Effect> effects;
  for (uint32_t i = 0; i < 65'536; ++i) {
    effects.push_back(
        set_vector_effect(U(static_cast<uint8_t>(i), static_cast<uint8_t>(i >> 8)), 0, {1.0f}));
  }
  auto r = apply(batch(std::move(effects)));
  ASSERT_FALSE(r);
  EXPECT_EQ(
      r.error().display(),
      "invalid effects batch: v_log seq overflow: more than u16::MAX vector ops in one batch");
  EXPECT_TRUE(rows(Cf::v_vec).empty());
  EXPECT_TRUE(rows(Cf::v_log).empty());
  EXPECT_EQ(*read_applied_index(store(), kShard), 1u);
}

TEST(HebbianWeightOf, OnlyFiniteFloatsCount) {
  struct Case {
    const char* name;
    std::optional<types::Value> value;
    float want;
  };
  const Case cases[] = {
      {"missing", std::nullopt, 0.0f},
      {"integer", types::Value(int64_t{1}), 0.0f},
      {"string", types::Value("0.5"), 0.0f},
      {"nan", types::Value(std::nan("")), 0.0f},
      {"infinity", types::Value(std::numeric_limits<double>::infinity()), 0.0f},
      {"quarter", types::Value(0.25), 0.25f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    v1::EdgeRecord e;
    (*e.mutable_attributes())["other"] = proto::pvalue_from(types::Value(0.75));
    if (c.value) (*e.mutable_attributes())["hebbian_weight"] = proto::pvalue_from(*c.value);
    EXPECT_EQ(hebbian_weight_of(e.attributes()), c.want);
  }
  v1::EdgeRecord kindless;
  (*kindless.mutable_attributes())["hebbian_weight"];  // a PValue with no kind does not convert
  EXPECT_EQ(hebbian_weight_of(kindless.attributes()), 0.0f);
}

TEST(ApplyErrorText, EachKind) {
  EXPECT_EQ(ApplyError::graph(GraphError::empty_effect()).display(), "effect has no op set");
  EXPECT_EQ(ApplyError::consensus("quorum lost").display(), "raft consensus failed: quorum lost");
  EXPECT_EQ(ApplyError::lost_leadership().display(), "raft proposal lost leadership");
  // The leader hint rides beside the text, never in it.
  EXPECT_EQ(ApplyError::lost_leadership(3).display(), "raft proposal lost leadership");
  EXPECT_EQ(ApplyError::stale_routing().display(), "raft proposal used stale routing");
  EXPECT_EQ(ApplyError::rejected("x").display(), "committed effects batch rejected: x");
  EXPECT_EQ(fmt::format("{}", ApplyError::stale_routing()), "raft proposal used stale routing");
}

// A run of the body that is thrown away (a preparation refused or never committed, as the state
// machine discards one when the entry is applied afresh) leaves no trace: none of its standard
// error lines and no count of a refused compare-and-set. The run that stands tells them once.
TEST_F(FrameTest, ARunThrownAwayTellsNothingAndTheRunThatStandsTellsOnce) {
  const auto enrichment = [](v1::EnrichState state, std::optional<v1::EnrichState> expect) {
    v1::Effect e;
    auto* p = e.mutable_put_enrichment();
    p->set_episode_uuid(B(U(40)));
    p->mutable_checkpoint()->set_state(state);
    p->mutable_checkpoint()->set_group_id("g");
    p->mutable_checkpoint()->set_session_uuid(B(U(41)));
    if (expect) p->set_expect_state(*expect);
    return e;
  };
  // Node 3 goes without a detach, so a merge of node 2 into node 1 repoints an edge onto nothing.
  apply_ok(batch({enrichment(v1::ENRICH_STATE_ENTITIES_EXTRACTED, std::nullopt),
                  put_node_effect(node(U(1))), put_node_effect(node(U(2))),
                  put_node_effect(node(U(3))), put_edge_effect(edge(U(10), U(2), U(3)))}));
  apply_ok(batch({delete_node_effect(U(3), false)}));
  struct Case {
    const char* what;
    v1::Effect effect;
    bool applies;
    uint64_t refusals;   // compare-and-set refusals the run that stands counts
    const char* starts;  // how its line begins; null: a line only at some counts
  };
  const Case cases[] = {
      {"refused compare-and-set",
       enrichment(v1::ENRICH_STATE_ENTITIES_RESOLVED, v1::ENRICH_STATE_PENDING), false, 1,
       nullptr},
      {"refused merge", merge_effect(B(U(77)), {B(U(2))}), false, 0, "MergeEntities REJECTED — "},
      {"merge that skips an edge", merge_effect(B(U(1)), {B(U(2))}), true, 0,
       "ERROR apply-totality: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const uint64_t index = last_index() + 1;
    const uint64_t seen = enrichment_cas_refusals();
    ::testing::internal::CaptureStderr();
    {
      auto thrown = prepare_committed(store(), kShard, marker(index), batch({c.effect}), indexes_);
      EXPECT_EQ(thrown.has_value(), c.applies);
    }
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(enrichment_cas_refusals(), seen);

    ::testing::internal::CaptureStderr();
    auto r = apply(batch({c.effect}));
    const std::string told = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(r.has_value(), c.applies);
    EXPECT_EQ(enrichment_cas_refusals(), seen + c.refusals);
    EXPECT_LE(std::count(told.begin(), told.end(), '\n'), 1) << told;
    if (c.starts != nullptr) {
      EXPECT_TRUE(told.starts_with(c.starts)) << told;
      EXPECT_EQ(std::count(told.begin(), told.end(), '\n'), 1) << told;
    }
  }
}

}  // namespace
}  // namespace kelvarin::graph::apply
