#include "graph/apply/privileged.h"

#include <gtest/gtest.h>

#include "graph/apply/pack_artifacts.h"
#include "graph/apply/pack_rows.h"
#include "graph/apply/testutil/pack_fixture.h"
#include "proto/value_convert.h"

namespace kelvarin::graph::apply {
namespace {

using namespace testing;
using storage::Cf;
namespace keys = storage::keys;

constexpr uint64_t kScope = 5;

std::string group_a() { return pack_group("pack a"); }

std::string upper_case_group() {
  std::string text = pack_cid("pack a").to_text();
  text[0] = 'B';
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return "pack:" + text;
}

v1::Effect install_node(uint8_t id, uint64_t scope = kScope, std::string group = group_a()) {
  return put_node_effect(pack_node(U(id), scope, std::move(group)));
}

struct ShapeCase {
  const char* name;
  v1::EffectsBatch batch;
  GraphError::Kind kind;
  std::string text;
};

void expect_shape(const std::vector<ShapeCase>& cases) {
  for (const ShapeCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = validate_privileged_batch_shape(c.batch);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().kind(), c.kind);
    EXPECT_EQ(s.error().display(), c.text);
  }
}

std::string invalid(std::string_view t) { return fmt::format("invalid effects batch: {}", t); }

constexpr uint32_t kS = ApplyFixture::kShard;
constexpr auto kInvalid = GraphError::Kind::InvalidBatch;

TEST(PrivilegedShape, GeneralAndCleanupRulesInOrder) {
  auto with = [](v1::EffectsBatch b, auto edit) {
    edit(b);
    return b;
  };
  const v1::EffectsBatch cleanup =
      privileged_batch(kS, kOriginPackCleanup, {pack_wipe_effect(group_a(), kScope)});
  ASSERT_TRUE(validate_privileged_batch_shape(cleanup));
  expect_shape({
      {"origin 7 is reported before the request id",
       privileged_batch(kS, 7, {}, std::string(15, 'r')), GraphError::Kind::UnknownWriteOrigin,
       "unknown write origin: 7"},
      {"15-byte request id, even without effects",
       privileged_batch(kS, kOriginPackInstall, {}, std::string(15, 'r')), kInvalid,
       invalid("privileged Pack request_id must be 16 bytes")},
      {"no effect", privileged_batch(kS, kOriginPackCleanup, {}), kInvalid,
       invalid("privileged Pack batch must contain an effect")},
      {"normal origin", privileged_batch(kS, kOriginNormal, {install_node(1)}), kInvalid,
       invalid("privileged Pack boundary requires privileged origin")},
      {"cleanup with interned names",
       with(cleanup, [](auto& b) { (*b.mutable_interned())["Person"] = 40; }), kInvalid,
       invalid("Pack cleanup cannot carry schema assignments")},
      {"cleanup with two wipes",
       with(cleanup, [](auto& b) { *b.add_effects() = pack_wipe_effect(group_a(), kScope); }),
       kInvalid, invalid("Pack cleanup requires exactly one graph wipe")},
      {"cleanup of a node", privileged_batch(kS, kOriginPackCleanup, {install_node(1)}), kInvalid,
       invalid("Pack cleanup requires WipeData(Graph)")},
      {"cleanup of vectors",
       privileged_batch(kS, kOriginPackCleanup,
                        {pack_wipe_effect(group_a(), kScope, v1::WIPE_CATEGORY_VECTORS)}),
       kInvalid, invalid("Pack cleanup requires graph wipe category")},
      {"cleanup without scope",
       privileged_batch(kS, kOriginPackCleanup, {pack_wipe_effect(group_a(), 0)}), kInvalid,
       invalid("Pack cleanup requires an exact Pack scope")},
      {"group of just pack:",
       privileged_batch(kS, kOriginPackCleanup, {pack_wipe_effect("pack:", kScope)}), kInvalid,
       invalid("Pack group must use nonempty pack:<CID>")},
      {"group without the prefix",
       privileged_batch(kS, kOriginPackCleanup, {pack_wipe_effect("g", kScope)}), kInvalid,
       invalid("Pack group must use nonempty pack:<CID>")},
      {"group with garbage",
       privileged_batch(kS, kOriginPackCleanup, {pack_wipe_effect("pack:bnotacid", kScope)}),
       kInvalid, invalid("Pack group contains invalid CID")},
      {"group with an upper-case CID",
       privileged_batch(kS, kOriginPackCleanup, {pack_wipe_effect(upper_case_group(), kScope)}),
       kInvalid, invalid("Pack group CID is not canonical")},
  });
}

TEST(PrivilegedShape, ArtifactRulesInOrder) {
  const std::string artifact(100, 'x');
  auto chunk = [&](uint32_t ordinal, uint64_t scope = kScope) {
    return chunk_effect(artifact_chunk(scope, "pack a", artifact, 10, ordinal));
  };
  std::vector<v1::Effect> many;
  for (int i = 0; i < 33; ++i) many.push_back(chunk(i % 10));
  v1::EffectsBatch interned = privileged_batch(kS, kOriginPackInstall, {chunk(0)});
  (*interned.mutable_interned_etypes())["REL"] = 3;
  v1::Effect other_artifact =
      chunk_effect(artifact_chunk(kScope, "pack a", std::string(90, 'x'), 10, 1));
  v1::Effect bad_chunk = chunk(1);
  bad_chunk.mutable_put_pack_artifact_chunk()->set_chunk_digest(std::string(32, '\0'));
  ASSERT_TRUE(validate_privileged_batch_shape(
      privileged_batch(kS, kOriginPackInstall, {chunk(2), chunk(0), chunk(1)})));
  expect_shape({
      {"schema assignments", interned, kInvalid,
       invalid("Pack artifact batch cannot carry schema assignments")},
      {"33 chunks", privileged_batch(kS, kOriginPackInstall, many), kInvalid,
       invalid("Pack artifact batch exceeds command-size limit")},
      {"a node among chunks", privileged_batch(kS, kOriginPackInstall, {chunk(0), install_node(1)}),
       kInvalid, invalid("Pack artifact batch cannot mix graph effects")},
      {"a chunk failing its own rules",
       privileged_batch(kS, kOriginPackInstall, {chunk(0), bad_chunk}), kInvalid,
       invalid("Pack artifact chunk digest mismatch")},
      {"a repeated ordinal", privileged_batch(kS, kOriginPackInstall, {chunk(3), chunk(3)}),
       kInvalid, invalid("Pack artifact batch contains duplicate ordinal")},
      {"two artifacts", privileged_batch(kS, kOriginPackInstall, {chunk(0), other_artifact}),
       kInvalid, invalid("Pack artifact batch mixes artifact identities")},
  });
}

TEST(PrivilegedShape, GraphInstallRulesInOrder) {
  const std::string g = group_a();
  v1::Effect empty;
  v1::Effect short_uuid = install_node(1);
  short_uuid.mutable_put_node()->set_uuid(std::string(15, 'u'));
  v1::Effect aliasing_node = install_node(10);
  v1::Effect short_tag = install_node(2);
  short_tag.mutable_put_node()->set_acl_tag(std::string(8, '\2'));
  v1::Effect bad_tag = install_node(2);
  bad_tag.mutable_put_node()->set_acl_tag(std::string(9, '\7'));
  v1::Effect group_tagged = install_node(2);
  group_tagged.mutable_put_node()->set_acl_tag(group_tag(g));
  v1::EffectsBatch unused_label = privileged_batch(kS, kOriginPackInstall, {install_node(1)});
  (*unused_label.mutable_interned())["Person"] = 1;
  (*unused_label.mutable_interned())["Ghost"] = 40;
  v1::EffectsBatch twice = privileged_batch(kS, kOriginPackInstall, {install_node(1)});
  (*twice.mutable_interned())["A"] = 1;
  (*twice.mutable_interned())["B"] = 1;
  v1::EffectsBatch unused_etype = privileged_batch(
      kS, kOriginPackInstall,
      {install_node(1), install_node(2), put_edge_effect(pack_edge(U(10), U(1), U(2), kScope, g))});
  (*unused_etype.mutable_interned_etypes())["OTHER"] = 9;
  ASSERT_TRUE(validate_privileged_batch_shape(
      privileged_batch(kS, kOriginPackInstall,
                       {install_node(1), install_node(2),
                        put_edge_effect(pack_edge(U(10), U(1), U(2), kScope, g))})));
  expect_shape({
      {"an effect without arm", privileged_batch(kS, kOriginPackInstall, {install_node(1), empty}),
       GraphError::Kind::EmptyEffect, "effect has no op set"},
      {"15-byte node uuid", privileged_batch(kS, kOriginPackInstall, {short_uuid}), kInvalid,
       invalid("uuid is not 16 bytes")},
      {"node twice", privileged_batch(kS, kOriginPackInstall, {install_node(1), install_node(1)}),
       kInvalid, invalid("Pack install contains duplicate node UUID")},
      {"edge then node of its uuid",
       privileged_batch(kS, kOriginPackInstall,
                        {put_edge_effect(pack_edge(U(10), U(1), U(2), kScope, g)), aliasing_node}),
       kInvalid, invalid("Pack install UUID aliases node and edge")},
      {"node then edge of its uuid",
       privileged_batch(kS, kOriginPackInstall,
                        {install_node(1), put_edge_effect(pack_edge(U(1), U(1), U(1), kScope, g))}),
       kInvalid, invalid("Pack install UUID aliases node and edge")},
      {"a delete", privileged_batch(kS, kOriginPackInstall, {delete_node_effect(U(1), false)}),
       kInvalid, invalid("Pack install accepts only PutNode/PutEdge")},
      {"a record outside any Pack group",
       privileged_batch(kS, kOriginPackInstall, {install_node(1, kScope, "g")}), kInvalid,
       invalid("Pack group must use nonempty pack:<CID>")},
      {"8-byte tag", privileged_batch(kS, kOriginPackInstall, {short_tag}), kInvalid,
       invalid("ACL tag is not 9 bytes")},
      {"undecodable tag", privileged_batch(kS, kOriginPackInstall, {bad_tag}), kInvalid,
       invalid("ACL tag discriminant")},
      {"group tag", privileged_batch(kS, kOriginPackInstall, {group_tagged}), kInvalid,
       invalid("Pack install requires Pack ACL")},
      {"two scopes",
       privileged_batch(kS, kOriginPackInstall, {install_node(1), install_node(2, 6)}), kInvalid,
       invalid("Pack install batch mixes Pack groups or scopes")},
      {"two groups",
       privileged_batch(kS, kOriginPackInstall,
                        {install_node(1), install_node(2, kScope, pack_group("pack b"))}),
       kInvalid, invalid("Pack install batch mixes Pack groups or scopes")},
      {"label id 40 nobody carries", unused_label, kInvalid,
       invalid("Pack install carries unused or duplicate label assignment")},
      {"one label id assigned twice", twice, kInvalid,
       invalid("Pack install carries unused or duplicate label assignment")},
      {"unused edge type", unused_etype, kInvalid,
       invalid("Pack install carries unused or duplicate etype assignment")},
  });
}

TEST(PrivilegedShape, CanonicalPackGroups) {
  EXPECT_TRUE(validate_canonical_pack_group(group_a()));
  // Version 0 renders in base58btc without a multibase prefix.
  common::Cid v0{0, common::kCodecDagPb, common::kHashSha2_256, std::string(32, '\x11')};
  EXPECT_TRUE(validate_canonical_pack_group("pack:" + v0.to_text()));
  EXPECT_EQ(validate_canonical_pack_group("pack:z" +
                                          common::base58btc_encode(pack_cid("pack a").to_bytes()))
                .error()
                .display(),
            invalid("Pack group CID is not canonical"));
}

class PrivilegedApplyTest : public ApplyFixture {
 protected:
  v1::EffectsBatch install(std::vector<v1::Effect> effects, uint8_t req) {
    return privileged_batch(kShard, kOriginPackInstall, std::move(effects), request_id16(req));
  }
  v1::EffectsBatch graph_install(uint8_t req) {
    return install({install_node(1), install_node(2),
                    put_edge_effect(pack_edge(U(10), U(1), U(2), kScope, group_a()))},
                   req);
  }
  void expect_refused(const v1::EffectsBatch& b, GraphError::Kind kind, const std::string& text) {
    const StoreDump before = dump();
    auto r = apply(b);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), kind);
    EXPECT_EQ(r.error().display(), text);
    EXPECT_EQ(without_marker(dump(), kShard), without_marker(before, kShard));
  }
};

TEST_F(PrivilegedApplyTest, IdenticalReinstallPassesAndAChangedAttributeFails) {
  apply_ok(graph_install(1));
  auto txn = store().begin();
  EXPECT_EQ(*read_pack_scope_counts(txn, store(), kShard, kScope), (PackScopeCounts{2, 1}));
  // Another request id: the records are all stored identically already.
  const StoreDump before = dump();
  apply_ok(graph_install(2));
  auto after = without_marker(dump(), kShard);
  auto expected = without_marker(before, kShard);
  // Only the new deduplication row differs.
  after[storage::cf_index(Cf::s_dedup)].clear();
  expected[storage::cf_index(Cf::s_dedup)].clear();
  EXPECT_EQ(after, expected);

  v1::NodeRecord changed = pack_node(U(2), kScope, group_a());
  (*changed.mutable_attributes())["colour"] = proto::pvalue_from(types::Value("red"));
  expect_refused(install({install_node(1), put_node_effect(changed)}, 3), kInvalid,
                 invalid("Pack install cannot overwrite a nonidentical node"));
  v1::EdgeRecord changed_edge = pack_edge(U(10), U(1), U(2), kScope, group_a());
  changed_edge.set_t_valid_us(5);
  expect_refused(install({put_edge_effect(changed_edge)}, 4), kInvalid,
                 invalid("Pack install cannot overwrite a nonidentical edge"));
}

TEST_F(PrivilegedApplyTest, EdgesUseOnlyEarlierOrCommittedNodesOfTheirScope) {
  const std::string g = group_a();
  expect_refused(install({put_edge_effect(pack_edge(U(10), U(1), U(2), kScope, g)), install_node(1),
                          install_node(2)},
                         1),
                 GraphError::Kind::MissingEndpoint,
                 "edge endpoint not found in shard: Pack edge endpoint");
  // A committed node of another scope.
  apply_ok(install({install_node(3, 6)}, 2));
  expect_refused(
      install({install_node(1), put_edge_effect(pack_edge(U(10), U(1), U(3), kScope, g))}, 3),
      kInvalid, invalid("Pack edge endpoint is outside its Pack scope"));
  // An ordinary node and edge sharing uuids with a Pack record.
  apply_ok(batch({put_node_effect(node(U(20))), put_node_effect(node(U(21))),
                  put_edge_effect(edge(U(30), U(20), U(21)))}));
  expect_refused(install({install_node(30)}, 4), kInvalid,
                 invalid("Pack install node UUID aliases an edge"));
  expect_refused(install({install_node(1), install_node(2),
                          put_edge_effect(pack_edge(U(20), U(1), U(2), kScope, g))},
                         5),
                 kInvalid, invalid("Pack install edge UUID aliases a node"));
  // An edge between two nodes of the scope here that says its destination lives on another
  // shard: it would be stored with its source side only, and its copy sent to that shard, where
  // no batch may write a Pack record and no cleanup of this scope reaches.
  v1::EdgeRecord remote = pack_edge(U(11), U(1), U(2), kScope, g);
  remote.set_dst_shard(kShard + 1);
  const v1::EffectsBatch remote_install =
      install({install_node(1), install_node(2), put_edge_effect(remote)}, 6);
  auto pre = preflight_pack_install_batch(store(), kShard, remote_install);
  ASSERT_FALSE(pre);
  EXPECT_EQ(pre.error().display(), invalid("Pack edge destination is on another shard"));
  expect_refused(remote_install, kInvalid, invalid("Pack edge destination is on another shard"));
  // Naming this shard itself is no cross-shard edge.
  v1::EdgeRecord here = pack_edge(U(11), U(1), U(2), kScope, g);
  here.set_dst_shard(kShard);
  apply_ok(install({install_node(1), install_node(2), put_edge_effect(here)}, 7));
}

TEST_F(PrivilegedApplyTest, ArtifactChunksOutOfOrderAndAcrossBatches) {
  const std::string artifact = "0123456789abcdefghijklmnopqrstuvwxyz";
  auto chunk = [&](uint32_t ordinal) {
    return chunk_effect(artifact_chunk(kScope, "pack a", artifact, 10, ordinal));
  };
  expect_refused(install({chunk(1), chunk(2)}, 1), kInvalid,
                 invalid("first Pack artifact batch must include ordinal zero"));
  apply_ok(install({chunk(2), chunk(0)}, 2));
  // Chunk 0 is committed: later batches need not carry it, but must match its identity.
  v1::Effect foreign = chunk_effect(artifact_chunk(kScope, "pack a", artifact + "!", 10, 1));
  expect_refused(install({foreign}, 3), kInvalid,
                 invalid("Pack artifact conflicts with committed identity"));
  v1::Effect altered = chunk(2);
  std::string bytes = altered.put_pack_artifact_chunk().bytes();
  bytes[0] = '#';
  altered.mutable_put_pack_artifact_chunk()->set_chunk_digest(blake3_bytes(bytes));
  altered.mutable_put_pack_artifact_chunk()->set_bytes(bytes);
  expect_refused(install({altered}, 4), kInvalid,
                 invalid("Pack artifact chunk conflicts with committed bytes"));
  apply_ok(install({chunk(3), chunk(1), chunk(2)}, 5));
  std::string copied;
  ASSERT_TRUE(copy_pack_artifact(store(), kShard, kScope, pack_cid("pack a").to_bytes(), 1 << 20,
                                 [&](std::string_view b) -> std::expected<void, std::string> {
                                   copied.append(b);
                                   return {};
                                 }));
  EXPECT_EQ(copied, artifact);
}

TEST_F(PrivilegedApplyTest, ReplayedCleanupIsAnsweredFromItsReceipt) {
  apply_ok(graph_install(1));
  const v1::EffectsBatch cleanup = privileged_batch(
      kShard, kOriginPackCleanup, {pack_wipe_effect(group_a(), kScope)}, request_id16(2));
  const ApplyReply first = apply_ok(cleanup);
  EXPECT_EQ(first.effects_applied, 1u);
  EXPECT_TRUE(get(Cf::s_meta, pack_cleanup_receipt_key(kShard, cleanup)));
  EXPECT_FALSE(get(Cf::g_node, keys::node_key(kShard, U(1))));
  // The Pack is installed again; replaying the committed cleanup touches none of it.
  apply_ok(graph_install(3));
  const StoreDump before = dump();
  auto replay = apply(cleanup);
  ASSERT_TRUE(replay);
  EXPECT_EQ(*replay, first);
  EXPECT_EQ(without_marker(dump(), kShard), without_marker(before, kShard));
  // The same cleanup under another request id is another batch with its own receipt.
  v1::EffectsBatch again = cleanup;
  again.set_request_id(request_id16(4));
  EXPECT_NE(pack_cleanup_receipt_key(kShard, again), pack_cleanup_receipt_key(kShard, cleanup));
  apply_ok(again);
  EXPECT_FALSE(get(Cf::g_node, keys::node_key(kShard, U(1))));
}

TEST_F(PrivilegedApplyTest, CleanupStateChecksTheInventoryAgainstTheCounts) {
  apply_ok(graph_install(1));
  const v1::EffectsBatch cleanup = privileged_batch(
      kShard, kOriginPackCleanup, {pack_wipe_effect(group_a(), kScope)}, request_id16(2));
  ASSERT_TRUE(preflight_pack_cleanup_batch(store(), kShard, cleanup));
  // One inventory row more than the counts row says.
  put(Cf::pack_index, keys::pack_record_key(kShard, kScope, kPackKindNode, U(2)), "");
  put(Cf::g_node, keys::node_key(kShard, U(3)),
      proto::encode_canonical(pack_node(U(3), kScope, group_a())));
  put(Cf::pack_index, keys::pack_record_key(kShard, kScope, kPackKindNode, U(3)), "");
  auto s = preflight_pack_cleanup_batch(store(), kShard, cleanup);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().display(), "malformed data: Pack inventory/count mismatch");
  const StoreDump before = dump();
  auto r = apply_committed(store(), kShard, marker(50), cleanup, indexes_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), GraphError::Kind::Malformed);
  EXPECT_EQ(dump(), before);
  // An inventoried node of another group is outside the cleanup's authority.
  put(Cf::g_node, keys::node_key(kShard, U(3)),
      proto::encode_canonical(pack_node(U(3), kScope, pack_group("pack b"))));
  EXPECT_EQ(preflight_pack_cleanup_batch(store(), kShard, cleanup).error().display(),
            invalid("Pack inventory node is outside cleanup authority"));
}

TEST_F(PrivilegedApplyTest, PreflightOrder) {
  const v1::EffectsBatch cleanup = privileged_batch(
      kShard, kOriginPackCleanup, {pack_wipe_effect(group_a(), kScope)}, request_id16(2));
  auto s = preflight_pack_install_batch(store(), kShard, cleanup);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().kind(), GraphError::Kind::PrivilegedWriteOrigin);
  EXPECT_EQ(s.error().display(), "normal proposal boundary rejects privileged write origin: 2");
  v1::EffectsBatch seven = cleanup;
  seven.set_write_origin(static_cast<v1::WriteOrigin>(7));
  EXPECT_EQ(preflight_pack_install_batch(store(), kShard, seven).error().display(),
            "unknown write origin: 7");
  EXPECT_EQ(preflight_pack_cleanup_batch(store(), kShard + 1, cleanup).error().kind(),
            GraphError::Kind::ShardMismatch);
  EXPECT_TRUE(preflight_pack_cleanup_batch(store(), kShard, cleanup));
  EXPECT_TRUE(preflight_pack_install_batch(store(), kShard, graph_install(1)));
  // Preflight writes nothing.
  EXPECT_TRUE(rows(Cf::g_node).empty());
}

TEST_F(PrivilegedApplyTest, ReceiptOfTheWrongWidthIsMalformed) {
  const v1::EffectsBatch cleanup = privileged_batch(
      kShard, kOriginPackCleanup, {pack_wipe_effect(group_a(), kScope)}, request_id16(2));
  put(Cf::s_meta, pack_cleanup_receipt_key(kShard, cleanup), "short");
  auto txn = store().begin();
  auto r = read_pack_cleanup_receipt(txn, store(), kShard, cleanup);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "malformed data: Pack cleanup receipt is not 12 bytes");
}

}  // namespace
}  // namespace kelvarin::graph::apply
