// Wire form of the effects batch, its effect kinds and the raft-entry carriers, checked byte for
// byte through the canonical codec in both directions.
#include <gtest/gtest.h>

#include <cstdint>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "kelvarin/v1/effects.pb.h"
#include "kelvarin/v1/raft.pb.h"
#include "kelvarin/v1/records.pb.h"
#include "proto/canonical.h"
#include "proto/testutil/wire.h"

namespace kelvarin::proto {
namespace {

namespace v1 = ::kelvarin::v1;

using testutil::decode_failure;
using testutil::decode_ok;
using testutil::expect_golden;
using testutil::spaced_hex;
using testutil::unhex;

// --- the batch envelope -------------------------------------------------------------------------

TEST(EffectsBatchWire, DefaultBatchIsZeroBytesAndZeroBytesDecodeToDefaults) {
  // Plain proto3 scalars at their default are not written, and empty lists and maps have no
  // entries to write, so nothing is left to encode.
  expect_golden(v1::EffectsBatch{}, "");
  auto b = decode_ok<v1::EffectsBatch>("");
  EXPECT_EQ(b.shard_id(), 0u);
  EXPECT_TRUE(b.request_id().empty());
  EXPECT_EQ(b.effects_size(), 0);
  EXPECT_TRUE(b.interned().empty());
  EXPECT_TRUE(b.interned_etypes().empty());
  EXPECT_EQ(b.created_at_us(), 0);
  EXPECT_EQ(b.write_origin(), v1::WRITE_ORIGIN_NORMAL);
}

TEST(EffectsBatchWire, FieldsAreWrittenInNumberOrderWhateverTheDeclarationOrder) {
  // The fields are set out of number order, and "b" goes into the map before "a", so the bytes
  // below can come out right only if the encoder sorts both fields and map keys.
  v1::EffectsBatch b;
  b.set_shard_id(1);
  b.set_request_id("r");
  b.set_created_at_us(-1);  // a plain varint: ten bytes
  (*b.mutable_interned())["b"] = 2;
  (*b.mutable_interned())["a"] = 0;  // the entry keeps only its key
  b.add_effects()->mutable_trim_outbox()->set_upto_seq(3);
  (*b.mutable_interned_etypes())["e"] = 7;
  b.set_write_origin(v1::WRITE_ORIGIN_PACK_INSTALL);
  // A key is the field number times 8 plus the wire type: 08 is field 1 as a varint, 12 is field 2
  // as length-delimited, 30 is field 6 as a varint. In "1a 05 0a 01 62 10 02" the map entry takes
  // 5 bytes, holding key "b" as its field 1 and value 2 as its field 2.
  expect_golden(b,
                "08 01"                             // shard_id
                "12 01 72"                          // request_id
                "1a 03 0a 01 61"                    // interned {"a": 0}
                "1a 05 0a 01 62 10 02"              // interned {"b": 2}
                "22 04 62 02 08 03"                 // effects[0]: trim_outbox {upto_seq 3}
                "2a 05 0a 01 65 10 07"              // interned_etypes {"e": 7}
                "30 ff ff ff ff ff ff ff ff ff 01"  // created_at_us -1
                "38 01");                           // write_origin
}

TEST(EffectsBatchWire, EmptyEffectIsKeptAsTwoBytes) {
  v1::EffectsBatch b;
  // A list element is written even when it is empty, as key 22 and length 0. Leaving it out would
  // change the number of effects that the reader sees.
  b.add_effects();
  expect_golden(b, "22 00");
  auto back = decode_ok<v1::EffectsBatch>("22 00");
  ASSERT_EQ(back.effects_size(), 1);
  EXPECT_EQ(back.effects(0).op_case(), v1::Effect::OP_NOT_SET);
}

TEST(EffectsBatchWire, InternedNamesAreWrittenInByteOrderAndTheLastDuplicateWins) {
  // Protobuf maps have no fixed iteration order, so without sorting the names equal batches could
  // encode to different bytes.
  v1::EffectsBatch b;
  (*b.mutable_interned())["alpha"] = 6;
  (*b.mutable_interned())["Zeta"] = 7;
  // Upper-case letters sort before lower-case ones.
  expect_golden(b, "1a 08 0a 04 5a 65 74 61 10 07  1a 09 0a 05 61 6c 70 68 61 10 06");

  // Both entries carry the key "x" (78), first with 6 and then with 9. The map keeps one entry,
  // with the later value.
  auto dup = decode_ok<v1::EffectsBatch>("2a 05 0a 01 78 10 06  2a 05 0a 01 78 10 09");
  ASSERT_EQ(dup.interned_etypes().size(), 1u);
  EXPECT_EQ(dup.interned_etypes().at("x"), 9u);

  // An entry with neither key nor value is the empty name with id 0.
  auto blank = decode_ok<v1::EffectsBatch>("1a 00");
  ASSERT_EQ(blank.interned().size(), 1u);
  EXPECT_EQ(blank.interned().at(""), 0u);
  expect_golden(blank, "1a 00");
}

TEST(EffectsBatchWire, UnknownWriteOriginSurvivesARoundTrip) {
  // Key 38 is field 7 as a varint. The value 3 is kept as a number, so that re-encoding gives back
  // the same bytes instead of falling back to a default.
  auto b = decode_ok<v1::EffectsBatch>("38 03");
  EXPECT_EQ(static_cast<int>(b.write_origin()), 3);
  expect_golden(b, "38 03");
}

TEST(EffectsBatchWire, Uint32KeepsTheLowBitsAndALaterScalarWins) {
  // 2^32 + 5 as a varint.
  auto b = decode_ok<v1::EffectsBatch>("08 85 80 80 80 10");
  // The first byte gives 5 and the last one gives 0x10 shifted left by 28, which is 2^32. Cutting
  // the sum to 32 bits leaves 5.
  EXPECT_EQ(b.shard_id(), 5u);
  // A single field that occurs twice is not an error; the second value overwrites the first.
  auto twice = decode_ok<v1::EffectsBatch>("08 01 08 02");
  EXPECT_EQ(twice.shard_id(), 2u);
}

TEST(EffectsBatchWire, UnknownBatchFieldsAreDropped) {
  // Field 8 (varint) and field 127 (length-delimited) are not part of the batch.
  auto b = decode_ok<v1::EffectsBatch>("08 04 40 01 fa 07 02 00 00");
  // The key 40 is 8 * 8 + 0, and fa 07 is 1018, or 127 * 8 + 2, followed by two bytes of content.
  // Both are stepped over by wire type, and reading the known field is not disturbed.
  EXPECT_EQ(b.shard_id(), 4u);
  // The input is not in canonical form, so the re-encoded bytes are compared with the shorter form
  // that has lost both unknown fields.
  EXPECT_EQ(spaced_hex(encode_canonical(b)), "08 04");
}

// --- the effect oneof ---------------------------------------------------------------------------

TEST(EffectWire, ArmKeysTakeOneByteUpToTag15AndTwoBytesFrom16) {
  // The lambdas in the table capture nothing, so they convert to the plain function pointer held
  // in fill.
  struct Case {
    const char* name;
    void (*fill)(v1::Effect*);
    const char* bytes;
  };
  // The arm key is the arm number times 8 plus 2. Arm 15 gives 122, which fits in one byte as 7a,
  // while arm 16 gives 130, which needs two, 82 01. Calling a mutable accessor selects the arm
  // even when no field is set, hence an empty payload with length 00.
  const Case cases[] = {
      {"put_node", [](v1::Effect* e) { e->mutable_put_node(); }, "0a 00"},
      {"delete_node", [](v1::Effect* e) { e->mutable_delete_node()->set_detach(true); },
       "12 02 10 01"},
      {"mirror", [](v1::Effect* e) { e->mutable_mirror()->set_target_shard(2); }, "32 02 08 02"},
      {"purge_challenges", [](v1::Effect* e) { e->mutable_purge_challenges(); }, "72 00"},
      {"put_dream_coeffs", [](v1::Effect* e) { e->mutable_put_dream_coeffs(); }, "7a 00"},
      {"degrade_element", [](v1::Effect* e) { e->mutable_degrade_element()->set_tier(5); },
       "82 01 02 18 05"},
      {"put_tree_ordinal", [](v1::Effect* e) { e->mutable_put_tree_ordinal(); }, "c2 01 00"},
      {"wipe_data",
       [](v1::Effect* e) { e->mutable_wipe_data()->set_category(v1::WIPE_CATEGORY_POSTINGS); },
       "d2 01 02 08 05"},
      {"merge_entities", [](v1::Effect* e) { e->mutable_merge_entities(); }, "ea 01 00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh effect for each case, because an effect holds one arm at a time and nothing should
    // carry over from the case before.
    v1::Effect e;
    c.fill(&e);
    expect_golden(e, c.bytes);
  }
}

TEST(EffectWire, OnlyAnUnknownArmDecodesAsAnEmptyEffect) {
  // Field 30, length-delimited, empty.
  auto e = decode_ok<v1::Effect>("f2 01 00");
  // Key f2 01 is 242, or 30 * 8 + 2. The arm is skipped like any unknown field, which leaves the
  // oneof unset, and the effect then encodes to no bytes.
  EXPECT_EQ(e.op_case(), v1::Effect::OP_NOT_SET);
  EXPECT_EQ(encode_canonical(e), "");
}

TEST(EffectWire, TheLastArmOnTheWireWins) {
  // put_node {name "a"}, then delete_node {detach}.
  auto e = decode_ok<v1::Effect>("0a 03 1a 01 61  12 02 10 01");
  // Choosing the second arm discards the first together with its name "a". This differs from the
  // same arm occurring twice, which merges, as the next test shows.
  ASSERT_EQ(e.op_case(), v1::Effect::kDeleteNode);
  EXPECT_TRUE(e.delete_node().detach());
}

TEST(EffectWire, TheSameArmTwiceMergesIntoOneRecord) {
  // put_node {labels [1, 2], name "a"}, then put_node {labels [3], name "b"}.
  auto e = decode_ok<v1::Effect>("0a 07 12 02 01 02 1a 01 61  0a 06 12 01 03 1a 01 62");
  ASSERT_EQ(e.op_case(), v1::Effect::kPutNode);
  // Merging appends to lists and overwrites single fields: labels [1, 2] and [3] become [1, 2, 3],
  // while the name "b" replaces "a".
  ASSERT_EQ(e.put_node().labels_size(), 3);
  EXPECT_EQ(e.put_node().labels(0), 1u);
  EXPECT_EQ(e.put_node().labels(1), 2u);
  EXPECT_EQ(e.put_node().labels(2), 3u);
  EXPECT_EQ(e.put_node().name(), "b");
}

TEST(EffectWire, ArmNumbersAndPayloads) {
  // The number, field name and message type of each arm, without gaps from 1 to 29. The numbers
  // are the wire format: if two arms swapped theirs, bytes already encoded would be read as the
  // wrong effect.
  const testutil::OneofArm arms[] = {
      {1, "put_node", "NodeRecord"},
      {2, "delete_node", "DeleteNode"},
      {3, "put_edge", "EdgeRecord"},
      {4, "delete_edge", "DeleteEdge"},
      {5, "set_vector", "SetVector"},
      {6, "mirror", "MirrorOut"},
      {7, "purge_dedup", "PurgeDedup"},
      {8, "delete_vector", "DeleteVector"},
      {9, "put_enrichment", "PutEnrichment"},
      {10, "append_session_message", "AppendSessionMessage"},
      {11, "put_unique_entity", "PutUniqueEntity"},
      {12, "trim_outbox", "TrimOutbox"},
      {13, "put_challenge", "PutChallenge"},
      {14, "purge_challenges", "PurgeChallenges"},
      {15, "put_dream_coeffs", "PutDreamCoeffs"},
      {16, "degrade_element", "DegradeElement"},
      {17, "put_dream_job", "PutDreamJob"},
      {18, "put_context_manifest", "PutContextManifest"},
      {19, "put_p_trans_m", "PutPTransM"},
      {20, "put_hebbian_weight", "PutHebbianWeight"},
      {21, "put_fusion_weights", "PutFusionWeights"},
      {22, "put_trigger_sub", "PutTriggerSub"},
      {23, "delete_trigger_sub", "DeleteTriggerSub"},
      {24, "put_tree_ordinal", "PutTreeOrdinal"},
      {25, "wipe_group", "WipeGroup"},
      {26, "wipe_data", "WipeData"},
      {27, "put_pack_fork_marker", "PutPackForkMarker"},
      {28, "put_pack_artifact_chunk", "PutPackArtifactChunk"},
      {29, "merge_entities", "MergeEntities"},
  };
  // This check is given the descriptor and not encoded bytes, so it also covers arms that have no
  // byte example in this file.
  testutil::expect_oneof_arms(v1::Effect::descriptor(), "op", arms);
}

// --- mirrors
// --------------------------------------------------------------------------------------

TEST(MirrorOutWire, PresentButEmptyNestedEffectDiffersFromAnAbsentOne) {
  v1::MirrorOut present;
  present.set_target_shard(3);
  // Calling the accessor is enough to make the nested effect present. It is written as 12 00, so
  // the reader can tell it from a mirror that has none.
  present.mutable_effect();
  expect_golden(present, "08 03 12 00");
  EXPECT_TRUE(decode_ok<v1::MirrorOut>("08 03 12 00").has_effect());

  v1::MirrorOut absent;
  absent.set_target_shard(3);
  expect_golden(absent, "08 03");
  EXPECT_FALSE(decode_ok<v1::MirrorOut>("08 03").has_effect());
}

TEST(MirrorOutWire, MirroredEdgeCarriesItsTypeName) {
  v1::MirrorOut m;
  m.set_target_shard(2);
  m.mutable_effect()->mutable_put_edge()->set_etype(9);
  m.set_etype_name("KNOWS");
  // The key 1a occurs at two levels: within the effect it is arm 3, put_edge, and after the
  // effect's 4 bytes it is field 3 of the mirror, the type name.
  expect_golden(m, "08 02 12 04 1a 02 10 09 1a 05 4b 4e 4f 57 53");
}

// A batch whose only effect holds `mirrors` nested mirrors around an empty innermost effect.
v1::EffectsBatch mirror_chain(int mirrors) {
  // The batch owns the whole chain, and e only points at the innermost effect so far. With 0
  // mirrors the result is a batch with one empty effect.
  v1::EffectsBatch b;
  v1::Effect* e = b.add_effects();
  for (int i = 0; i < mirrors; ++i) {
    v1::MirrorOut* m = e->mutable_mirror();
    m->set_target_shard(1);
    // Moves one effect deeper, so that the next pass nests its mirror inside this one. With n
    // mirrors the innermost effect lies at level 2n + 1.
    e = m->mutable_effect();
  }
  return b;
}

TEST(MirrorOutWire, NestingIsBoundedAtOneHundredLevelsBelowTheBatch) {
  // Each effect and each mirror is one level: 49 mirrors put the innermost effect at level 99,
  // 50 mirrors at level 101.
  {
    std::string bytes = encode_canonical(mirror_chain(49));
    v1::EffectsBatch back;
    auto st = decode_canonical(bytes, &back);
    // The error is read only when the assertion fails, because the streamed message is not
    // evaluated on success.
    ASSERT_TRUE(st.has_value()) << st.error().display();
    EXPECT_EQ(encode_canonical(back), bytes);
  }
  {
    // The 50th mirror lies at level 100 and the effect inside it at 101. The chain is encoded
    // first, and the failure is expected from decoding those bytes.
    std::string bytes = encode_canonical(mirror_chain(50));
    v1::EffectsBatch back;
    auto st = decode_canonical(bytes, &back);
    // Stops the test if decoding succeeds, since there would then be no error to read below.
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().kind(), CodecError::Kind::RecursionLimit);
    EXPECT_EQ(st.error().message(), "recursion limit reached");
  }
}

// --- graph, vector and wipe effects
// ---------------------------------------------------------------

TEST(GraphEffectWire, ScalarsAndRepeatedFields) {
  v1::SetVector sv;
  sv.set_vkind(1);
  sv.set_uuid(std::string(16, '\x11'));
  sv.add_values(1.0f);
  sv.add_values(-2.0f);
  // The length 10 is hexadecimal for the 16 uuid bytes. The floats are packed under one key with
  // length 8, each in little-endian order: 1.0f is 3f800000 and is written 00 00 80 3f.
  expect_golden(sv,
                "08 01 12 10 11 11 11 11 11 11 11 11 11 11 11 11 11 11 11 11"
                "1a 08 00 00 80 3f 00 00 00 c0");
  // Floats are read unpacked too.
  auto unpacked = decode_ok<v1::SetVector>("1d 00 00 80 3f 1d 00 00 00 c0");
  // Here each float has its own key, 1d, which is field 3 with the 32-bit wire type, and the
  // values are gathered in wire order.
  ASSERT_EQ(unpacked.values_size(), 2);
  EXPECT_EQ(unpacked.values(1), -2.0f);

  // An empty embedding writes nothing for `values`.
  v1::SetVector empty;
  // Setting a plain scalar to its default leaves no trace: vkind has no presence, so it is not
  // written either.
  empty.set_vkind(0);
  expect_golden(empty, "");

  v1::VecOp tomb;
  tomb.set_vkind(1);
  tomb.set_deleted(true);
  expect_golden(tomb, "08 01 18 01");

  v1::PurgeDedup pd;
  pd.add_request_ids("ab");
  pd.add_request_ids("");
  // The empty id is kept as 0a 00. List elements are not subject to the rule that leaves out
  // default values.
  expect_golden(pd, "0a 02 61 62 0a 00");

  v1::MergeEntities me;
  me.set_group_id("g");
  me.set_winner_uuid("w");
  me.add_loser_uuids("x");
  me.add_loser_uuids("y");
  me.set_reason("dup");
  // The two losers are written one after the other, each under its own key 1a and in the order in
  // which they were added.
  expect_golden(me, "0a 01 67 12 01 77 1a 01 78 1a 01 79 22 03 64 75 70");

  v1::PutUniqueEntity ue;
  ue.set_group_id("g");
  ue.set_normalized_name("ada");
  ue.set_uuid("u");
  expect_golden(ue, "0a 01 67 12 03 61 64 61 1a 01 75");
}

TEST(GraphEffectWire, WipeCategoriesAreOpen) {
  v1::WipeData wd;
  wd.set_category(v1::WIPE_CATEGORY_GRAPH);
  wd.set_group_id("pack:x");
  // 300 is 2 * 128 + 44, so the varint is ac 02: the low seven bits with the continuation bit set,
  // then 2.
  wd.set_pack_scope_id(300);
  expect_golden(wd, "08 01 12 06 70 61 63 6b 3a 78 18 ac 02");

  auto unknown = decode_ok<v1::WipeData>("08 09");
  // A number without a name is kept as it is, so decoding does not turn an unknown category into a
  // known one.
  EXPECT_EQ(static_cast<int>(unknown.category()), 9);
  expect_golden(unknown, "08 09");
}

// --- enrichment, session and challenge effects
// -----------------------------------------------------

TEST(EnrichmentEffectWire, ExpectStateZeroIsPresentAndAbsentIsNotWritten) {
  v1::PutEnrichment guarded;
  // The state is numbered 0, yet the field tracks presence, so setting it writes 18 00. Without
  // presence, a set PENDING could not be told from no expected state at all.
  guarded.set_expect_state(v1::ENRICH_STATE_PENDING);
  expect_golden(guarded, "18 00");
  auto back = decode_ok<v1::PutEnrichment>("18 00");
  EXPECT_TRUE(back.has_expect_state());
  EXPECT_EQ(back.expect_state(), v1::ENRICH_STATE_PENDING);

  v1::PutEnrichment unguarded;
  expect_golden(unguarded, "");
  EXPECT_FALSE(decode_ok<v1::PutEnrichment>("").has_expect_state());
}

TEST(EnrichmentEffectWire, ExpectStateKeepsUnknownAndNegativeNumbers) {
  auto unknown = decode_ok<v1::PutEnrichment>("18 63");
  // Hexadecimal 63 is 99, a number without a name in the enum, and it is still reported as
  // present.
  EXPECT_EQ(static_cast<int>(unknown.expect_state()), 99);
  expect_golden(unknown, "18 63");

  // A negative state is sign-extended to ten bytes.
  v1::PutEnrichment negative;
  negative.set_expect_state(static_cast<v1::EnrichState>(-1));
  expect_golden(negative, "18 ff ff ff ff ff ff ff ff ff 01");

  // The low 32 bits of the varint are the value.
  auto wide = decode_ok<v1::PutEnrichment>("18 82 80 80 80 10");
  // The last byte, 10, adds 2^32, which falls outside the 32 bits of an enum value and leaves 2.
  EXPECT_EQ(static_cast<int>(wide.expect_state()), 2);
}

TEST(EnrichmentEffectWire, NestedRecordsArePresentEvenWhenEmpty) {
  v1::PutEnrichment pe;
  pe.set_episode_uuid("e");
  pe.mutable_checkpoint();
  // Key 12 with length 0 marks a checkpoint that is present but has no fields set. The two decodes
  // below show that the reader tells it from a missing one.
  expect_golden(pe, "0a 01 65 12 00");
  EXPECT_TRUE(decode_ok<v1::PutEnrichment>("12 00").has_checkpoint());
  EXPECT_FALSE(decode_ok<v1::PutEnrichment>("0a 01 65").has_checkpoint());

  v1::AppendSessionMessage am;
  am.set_seq(300);
  am.mutable_message();
  expect_golden(am, "10 ac 02 1a 00");

  v1::PutChallenge pc;
  pc.mutable_challenge();
  expect_golden(pc, "0a 00");
}

TEST(EnrichmentEffectWire, ChallengeFieldsAndNonceLists) {
  v1::Challenge c;
  c.set_nonce("n");
  c.set_content_id("c");
  c.set_client_did("did:x");
  c.set_expires_at_us(-2);  // a plain varint: ten bytes
  // As an unsigned 64-bit number -2 ends in the seven bits 7e, and the continuation bit makes the
  // first byte fe.
  expect_golden(c, "0a 01 6e 12 01 63 1a 05 64 69 64 3a 78 20 fe ff ff ff ff ff ff ff ff 01");

  // Never packed; an empty nonce is kept.
  v1::PurgeChallenges pc;
  pc.add_nonces("a");
  pc.add_nonces("");
  expect_golden(pc, "0a 01 61 0a 00");
}

TEST(EnrichmentEffectWire, ClientDidMustBeUtf8) {
  v1::Challenge c;
  // The byte ff cannot occur in UTF-8. The input is valid in framing, key 1a with length 2, so
  // only the text check can reject it.
  auto st = decode_canonical(unhex("1a 02 ff fe"), &c);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().kind(), CodecError::Kind::InvalidUtf8);
  EXPECT_EQ(st.error().message(), "invalid string value: data is not UTF-8 encoded");
}

// --- dream, signal, tree and trigger effects
// --------------------------------------------------------

TEST(SignalEffectWire, HebbianWeightTravelsAsAVarintOfTheFloatBits) {
  v1::PutHebbianWeight hw;
  hw.set_weight_bits(0x3F800000u);  // 1.0f
  // The weight is an integer field holding the float's bits, not a fixed32 float. For 3f800000 the
  // low 21 bits are zero, giving 80 80 80; the next seven are 7c, giving fc; and 3 is left for the
  // last byte.
  expect_golden(hw, "10 80 80 80 fc 03");

  v1::PutHebbianWeight zero;
  zero.set_edge_uuid("e");
  // Zero is judged on the integer, so -0.0f, whose bits are 80000000, would be written although it
  // compares equal to 0.0f.
  zero.set_weight_bits(0);  // +0.0f is not written
  zero.set_potentiated(true);
  expect_golden(zero, "0a 01 65 18 01");

  // Any non-zero varint reads as true.
  EXPECT_TRUE(decode_ok<v1::PutHebbianWeight>("18 02").potentiated());
}

TEST(SignalEffectWire, CarriedRecordsKeepPresenceAndPackTheirFloats) {
  v1::PutFusionWeights fw;
  fw.set_group_id("g");
  fw.mutable_weights()->add_weights(1.0f);
  fw.mutable_weights()->set_dims(8);
  // The nested record takes 8 bytes: 2 for the key and length of the packed weights, 4 for the
  // float and 2 for dims. Unpacked, the length byte falls away, hence 07 in the input below.
  expect_golden(fw, "0a 01 67 12 08 0a 04 00 00 80 3f 10 08");
  // The same weight written unpacked reads alike.
  auto unpacked = decode_ok<v1::PutFusionWeights>("0a 01 67 12 07 0d 00 00 80 3f 10 08");
  // The unpacked bytes are not canonical, so the two messages are compared by their canonical
  // encoding.
  EXPECT_EQ(encode_canonical(unpacked), encode_canonical(fw));

  struct Case {
    const char* name;
    void (*fill)(v1::Effect*);
    const char* bytes;
  };
  // The pairs show two separate levels of presence: the arm itself and the record in it. For the
  // trigger, b2 01 00 selects the arm without a record, while b2 01 02 0a 00 also carries an empty
  // one.
  const Case absent_or_empty[] = {
      {"coeffs present", [](v1::Effect* e) { e->mutable_put_dream_coeffs()->mutable_coeffs(); },
       "7a 02 12 00"},
      {"coeffs absent", [](v1::Effect* e) { e->mutable_put_dream_coeffs()->set_group_id("g"); },
       "7a 03 0a 01 67"},
      {"job present", [](v1::Effect* e) { e->mutable_put_dream_job()->mutable_job(); },
       "8a 01 02 12 00"},
      {"manifest present",
       [](v1::Effect* e) { e->mutable_put_context_manifest()->mutable_manifest(); },
       "92 01 02 12 00"},
      {"sub present", [](v1::Effect* e) { e->mutable_put_trigger_sub()->mutable_sub(); },
       "b2 01 02 0a 00"},
      {"sub absent", [](v1::Effect* e) { e->mutable_put_trigger_sub(); }, "b2 01 00"},
  };
  for (const Case& c : absent_or_empty) {
    SCOPED_TRACE(c.name);
    v1::Effect e;
    c.fill(&e);
    expect_golden(e, c.bytes);
  }
}

TEST(SignalEffectWire, TreeTransitionAndDegradeEffects) {
  v1::PutTreeOrdinal to;
  to.set_parent_uuid("p");
  to.set_child_uuid("c");
  to.set_ordinal(258);
  // 258 is 2 * 128 + 2, so it is written as 82 02.
  expect_golden(to, "0a 01 70 12 01 63 18 82 02");

  v1::PutPTransM pt;
  pt.set_from_uuid("a");
  pt.set_to_uuid("b");
  pt.set_count(300);
  expect_golden(pt, "0a 01 61 12 01 62 18 ac 02");

  v1::DegradeElement de;
  de.set_element_uuid("x");
  de.set_restore(true);
  de.set_tier(7);
  // The tier is written before the restore flag, 18 before 20, although it is set after it. Field
  // 2 was left unset and takes no bytes.
  expect_golden(de, "0a 01 78 18 07 20 01");
  // The tier keeps the low 32 bits of its varint.
  EXPECT_EQ(decode_ok<v1::DegradeElement>("18 87 80 80 80 10").tier(), 7u);
}

// --- pack effects
// ---------------------------------------------------------------------------------

TEST(PackEffectWire, ChunkAndMarkerAreTheirOwnStoredForm) {
  v1::PutPackArtifactChunk ch;
  ch.set_pack_scope_id(1);
  ch.set_pack_cid("c");
  // An ordinal of 0 has no bytes of its own, so the expected bytes go from field 2 (12) straight
  // to field 4 (20), and a reader gets the 0 back as the default.
  ch.set_ordinal(0);  // not written
  ch.set_total_chunks(1);
  ch.set_total_bytes(1);
  ch.set_artifact_digest("d");
  ch.set_chunk_digest("d");
  ch.set_bytes("x");
  expect_golden(ch, "08 01 12 01 63 20 01 28 01 32 01 64 3a 01 64 42 01 78");

  v1::PutPackForkMarker fm;
  fm.set_marker_id("m");
  fm.set_group_id("g");
  fm.set_pack_cid("c");
  fm.set_operation_id("o");
  fm.set_forked_at_us(5);
  expect_golden(fm, "0a 01 6d 12 01 67 1a 01 63 22 01 6f 28 05");
}

// --- raft carriers
// --------------------------------------------------------------------------------

TEST(RaftCarrierWire, ApplyReply) {
  v1::ApplyReplyMsg r;
  r.set_applied_index(5);
  r.set_effects_applied(2);
  expect_golden(r, "08 05 10 02");
  expect_golden(v1::ApplyReplyMsg{}, "");

  v1::ApplyReplyMsg rejected;
  rejected.set_applied_index(9);
  rejected.set_rejection("unknown write origin");
  // The length 14 is hexadecimal for the 20 characters of the text. The count of applied effects
  // was left at 0, so field 2 is absent.
  expect_golden(rejected,
                "08 09 1a 14 75 6e 6b 6e 6f 77 6e 20 77 72 69 74 65 20 6f 72 69 67 69 6e");

  v1::ApplyReplyMsg bad;
  auto st = decode_canonical(unhex("1a 01 ff"), &bad);
  // The rejection is checked as text too, so a lone ff byte makes the whole reply fail to decode.
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().kind(), CodecError::Kind::InvalidUtf8);
}

TEST(RaftCarrierWire, CommandsAndRepliesSelectTheirArmAndTheLastArmWins) {
  v1::RaftCommand none;
  expect_golden(none, "");

  v1::RaftCommand data;
  data.mutable_effects()->set_shard_id(7);
  expect_golden(data, "0a 02 08 07");

  v1::RaftCommand meta;
  // bump_epoch has no fields set here, but selecting it still writes 2a 00 within the meta arm.
  // Without those bytes the command would not say which meta operation it is.
  meta.mutable_meta()->mutable_bump_epoch();
  expect_golden(meta, "12 02 2a 00");

  // effects, then meta: meta wins. Field 3 is skipped and dropped.
  auto last = decode_ok<v1::RaftCommand>("0a 02 08 07 12 02 2a 00 1a 00");
  EXPECT_EQ(last.cmd_case(), v1::RaftCommand::kMeta);
  EXPECT_EQ(spaced_hex(encode_canonical(last)), "12 02 2a 00");
  // Skipping an unknown field does not select an arm, so the command decodes without an error but
  // carries nothing; code that reads it has to handle this case.
  EXPECT_EQ(decode_ok<v1::RaftCommand>("1a 00").cmd_case(), v1::RaftCommand::CMD_NOT_SET);

  v1::RaftReply apply;
  apply.mutable_apply()->set_applied_index(5);
  apply.mutable_apply()->set_effects_applied(2);
  expect_golden(apply, "0a 04 08 05 10 02");

  v1::RaftReply ack;
  ack.mutable_meta()->mutable_ack();
  expect_golden(ack, "12 02 0a 00");
}

TEST(RaftCarrierWire, ForwardedWrites) {
  // A forward to the meta group carries no field 1.
  v1::ClientWriteReq to_meta;
  to_meta.mutable_cmd()->mutable_meta()->mutable_bump_epoch();
  expect_golden(to_meta, "12 04 12 02 2a 00");
  // The missing field is read back as group 0, so 0 stands for the meta group and cannot be told
  // from a group that was not set.
  EXPECT_EQ(decode_ok<v1::ClientWriteReq>("12 04 12 02 2a 00").group(), 0u);

  // Present-but-empty command and auth stay distinguishable from absent ones.
  v1::ClientWriteReq empty_parts;
  empty_parts.set_group(3);
  empty_parts.mutable_cmd();
  empty_parts.mutable_auth();
  // The empty command and auth take two bytes each, 12 00 and 1a 00, and disappear altogether in
  // the decode below, where they were not sent.
  expect_golden(empty_parts, "08 03 12 00 1a 00");
  auto without = decode_ok<v1::ClientWriteReq>("08 03");
  EXPECT_FALSE(without.has_cmd());
  EXPECT_FALSE(without.has_auth());

  v1::ClientWriteReply reply;
  reply.mutable_reply();
  expect_golden(reply, "0a 00");
  EXPECT_FALSE(decode_ok<v1::ClientWriteReply>("").has_reply());
}

TEST(RaftCarrierWire, InternalRequestAuthAndAppliedLogId) {
  v1::InternalRequestAuth a;
  a.set_caller_node_id(1);
  a.set_target_node_id(2);
  a.set_key_id(3);
  a.set_issued_at_ms(4);
  a.set_nonce("n");
  a.set_tag("t");
  expect_golden(a, "08 01 10 02 18 03 20 04 2a 01 6e 32 01 74");

  // The applied-marker layout: leader_node 0 is not written.
  v1::StoredLogId id;
  id.set_term(3);
  id.set_index(9);
  // The bytes go from field 1 (08) to field 3 (18), so the field between them has to be read as 0
  // and not as an error.
  expect_golden(id, "08 03 18 09");
}

TEST(RaftCarrierWire, SnapshotAndPackReadMessages) {
  v1::RaftSnapshotDescriptor d;
  // The id spells out shard 3, index 1200 and term 7, but it is plain text to the codec: the same
  // numbers are set separately below and nothing here compares them.
  d.set_snapshot_id("3-1200-7");
  d.set_shard_id(3);
  d.set_index(1200);
  d.set_term(7);
  d.set_byte_len(1);
  d.set_digest("d");
  d.set_serving_node(2);
  // 1200 is 9 * 128 + 48, which gives the varint b0 09.
  expect_golden(d, "0a 08 33 2d 31 32 30 30 2d 37 10 03 18 b0 09 20 07 28 01 32 01 64 38 02");

  v1::PackSourceRecord node;
  // Selects the node case without setting a field in it, so the record is written as 0a 00, ahead
  // of the label name in field 3.
  node.mutable_node();
  node.add_label_names("Person");
  expect_golden(node, "0a 00 1a 06 50 65 72 73 6f 6e");

  v1::PackSourceRecord edge;
  edge.mutable_edge()->set_etype(4);
  edge.set_edge_type("KNOWS");
  expect_golden(edge, "12 02 10 04 22 05 4b 4e 4f 57 53");
  // A later record case replaces the earlier one.
  EXPECT_EQ(decode_ok<v1::PackSourceRecord>("0a 00 12 00").record_case(),
            v1::PackSourceRecord::kEdge);

  v1::PackArtifactReadReq ar;
  ar.set_group(1);
  ar.set_pack_scope_id(2);
  ar.set_pack_cid("c");
  // This is 2^29. Its low 28 bits are zero, which gives four bytes of 80, and the last byte holds
  // 2.
  ar.set_max_bytes(536870912);
  ar.mutable_auth();
  expect_golden(ar, "08 01 10 02 1a 01 63 20 80 80 80 80 02 2a 00");

  v1::PackSourceReadReq sr;
  sr.set_expected_records(1);
  sr.set_max_bytes(2);
  // Only fields 3 and 4 are set, so the other fields of the request take no bytes.
  expect_golden(sr, "18 01 20 02");

  v1::RaftMessage rm;
  rm.set_payload("p");
  expect_golden(rm, "12 01 70");
}

// --- decode errors ----------------------------------------------------------------------------

TEST(EffectsDecodeErrors, NameThePathInnermostFirst) {
  // The decoder is held as a function pointer, so batch and command cases can share one table.
  // Each takes the input as hex and returns the error text.
  struct Case {
    const char* name;
    std::string (*decode)(std::string_view);
    const char* in;
    const char* text;  // after "failed to decode Protobuf message: "
  };
  auto batch = decode_failure<v1::EffectsBatch>;
  auto command = decode_failure<v1::RaftCommand>;
  // Paths read from the failing field outwards. In "22 02 08 00" key 22 opens an effect of 2
  // bytes, and 08 in it is arm 1 as a varint, so Effect.op comes before EffectsBatch.effects. An
  // arm is reported under the name of its oneof, op, and a bad key in the batch itself has no
  // path.
  const Case cases[] = {
      {"arm of an effect in a batch as a varint", batch, "22 02 08 00",
       "Effect.op: EffectsBatch.effects: invalid wire type: Varint (expected LengthDelimited)"},
      {"two-byte arm key as fixed32", batch, "22 06 85 01 00 00 00 00",
       "Effect.op: EffectsBatch.effects: invalid wire type: ThirtyTwoBit (expected "
       "LengthDelimited)"},
      {"arm of a mirrored effect", batch, "22 06 32 04 12 02 08 00",
       "Effect.op: MirrorOut.effect: Effect.op: EffectsBatch.effects: invalid wire type: Varint "
       "(expected LengthDelimited)"},
      {"shard id as length-delimited", batch, "0a 00",
       "EffectsBatch.shard_id: invalid wire type: LengthDelimited (expected Varint)"},
      {"effects as a varint", batch, "20 00",
       "EffectsBatch.effects: invalid wire type: Varint (expected LengthDelimited)"},
      {"labels of a put node as fixed32", batch, "22 07 0a 05 15 05 00 00 00",
       "NodeRecord.labels: Effect.op: EffectsBatch.effects: invalid wire type: ThirtyTwoBit "
       "(expected Varint)"},
      {"interned name not UTF-8", batch, "1a 03 0a 01 ff",
       "InternedEntry.key: EffectsBatch.interned: invalid string value: data is not UTF-8 "
       "encoded"},
      {"key beyond 32 bits inside an effect", batch, "22 05 80 80 80 80 10",
       "EffectsBatch.effects: invalid key value: 4294967296"},
      {"field number 0 inside an effect", batch, "22 02 00 00",
       "EffectsBatch.effects: invalid tag value: 0"},
      {"wire type 7 in the batch", batch, "0f", "invalid wire type value: 7"},
      {"effect beyond the input", batch, "22 05 0a 00",
       "EffectsBatch.effects: delimited length exceeded"},
      {"truncated created_at", batch, "30 ff", "EffectsBatch.created_at_us: buffer underflow"},
      {"stray end group inside an effect", batch, "22 01 0c",
       "EffectsBatch.effects: unexpected end group tag"},
      {"effects arm of a raft command", command, "0a 04 22 02 08 00",
       "Effect.op: EffectsBatch.effects: RaftCommand.cmd: invalid wire type: Varint (expected "
       "LengthDelimited)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.decode(c.in), std::string("failed to decode Protobuf message: ") + c.text);
  }
}

TEST(EffectsDecodeErrors, RepeatedLabelsDecodePackedAndUnpacked) {
  // put_node labels 5 and 6: packed, unpacked, and both mixed; all re-encode packed.
  for (const char* in :
       {"22 06 0a 04 12 02 05 06", "22 06 0a 04 10 05 10 06", "22 07 0a 05 10 05 12 01 06"}) {
    SCOPED_TRACE(in);
    // The key tells the forms apart: 10 is field 2 as one varint, 12 is field 2 as a packed run.
    // In the mixed input 5 comes from the first and 6 from the second, appended in wire order.
    auto b = decode_ok<v1::EffectsBatch>(in);
    ASSERT_EQ(b.effects_size(), 1);
    const auto& labels = b.effects(0).put_node().labels();
    // The parentheses around the expected vector are needed, since the macro would otherwise split
    // its arguments at the comma between the braces.
    EXPECT_EQ(std::vector<uint32_t>(labels.begin(), labels.end()), (std::vector<uint32_t>{5, 6}));
    EXPECT_EQ(spaced_hex(encode_canonical(b)), "22 06 0a 04 12 02 05 06");
  }
}

}  // namespace
}  // namespace kelvarin::proto
