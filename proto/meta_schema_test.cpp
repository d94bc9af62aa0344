// Wire form of the meta-group commands, replies and meta-state records, checked byte for byte
// through the canonical codec in both directions.
#include <gtest/gtest.h>

#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "kelvarin/v1/meta.pb.h"
#include "kelvarin/v1/raft.pb.h"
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

// --- command envelope
// -----------------------------------------------------------------------------

TEST(MetaCommandWire, NoArmIsZeroBytes) {
  // With no arm selected there is nothing to write, and empty input has to decode back to the
  // unset case rather than to a default arm.
  expect_golden(v1::MetaCommand{}, "");
  EXPECT_EQ(decode_ok<v1::MetaCommand>("").cmd_case(), v1::MetaCommand::CMD_NOT_SET);
}

TEST(MetaCommandWire, EmptyArmIsItsKeyAndAZeroLength) {
  v1::MetaCommand bump;
  // Calling the mutable accessor selects the arm without setting a field. Field 5 with wire type 2
  // gives the key 5 * 8 + 2 = 42 = 2a, and the empty payload gives the length 00.
  bump.mutable_bump_epoch();
  expect_golden(bump, "2a 00");

  // A payload without its record is still written, and decodes as that arm.
  v1::MetaCommand reg;
  reg.mutable_register_node();
  expect_golden(reg, "0a 00");
  auto back = decode_ok<v1::MetaCommand>("0a 00");
  ASSERT_EQ(back.cmd_case(), v1::MetaCommand::kRegisterNode);
  EXPECT_FALSE(back.register_node().has_node());
}

// Keys past field 15 need two varint bytes. Field 40 as a varint is 40 * 8 + 0 = 320, written c0
// 02; field 32 as a length-delimited field is 32 * 8 + 2 = 258, written 82 02.
TEST(MetaCommandWire, UndeclaredArmsAreSkippedAndDropped) {
  // Field 40 (varint 1) alone: no arm.
  auto only = decode_ok<v1::MetaCommand>("c0 02 01");
  EXPECT_EQ(only.cmd_case(), v1::MetaCommand::CMD_NOT_SET);
  // The re-encoding is empty, so an unknown field is not carried through a decode and encode
  // cycle.
  EXPECT_EQ(encode_canonical(only), "");

  // Field 40, then register_node {node {node_id 1}}: the arm alone survives a re-encoding.
  auto mixed = decode_ok<v1::MetaCommand>("c0 02 01 0a 04 0a 02 08 01");
  ASSERT_EQ(mixed.cmd_case(), v1::MetaCommand::kRegisterNode);
  EXPECT_EQ(mixed.register_node().node().node_id(), 1u);
  EXPECT_EQ(spaced_hex(encode_canonical(mixed)), "0a 04 0a 02 08 01");

  // Field 32 is the first number past the last arm.
  EXPECT_EQ(decode_ok<v1::MetaCommand>("82 02 00").cmd_case(), v1::MetaCommand::CMD_NOT_SET);
}

// Two different arms in one input replace each other, while two occurrences of the same arm merge
// field by field.
TEST(MetaCommandWire, TheLastArmWinsAndTheSameArmMerges) {
  auto last = decode_ok<v1::MetaCommand>("0a 00 2a 00");
  EXPECT_EQ(last.cmd_case(), v1::MetaCommand::kBumpEpoch);
  EXPECT_EQ(spaced_hex(encode_canonical(last)), "2a 00");

  // register_node {node {node_id 1}}, then register_node {node {addr "a"}}.
  auto merged = decode_ok<v1::MetaCommand>("0a 04 0a 02 08 01 0a 05 0a 03 12 01 61");
  ASSERT_EQ(merged.cmd_case(), v1::MetaCommand::kRegisterNode);
  // node_id comes from the first occurrence and addr from the second. Replacing the payload
  // instead of merging it would reset node_id to 0.
  EXPECT_EQ(merged.register_node().node().node_id(), 1u);
  EXPECT_EQ(merged.register_node().node().addr(), "a");
}

TEST(MetaCommandWire, ArmNumbersAndPayloads) {
  // Each row holds a field number, field name and payload type, running from 1 to 31 without a
  // gap. The number is part of the key, so renumbering an arm changes the bytes of every command
  // that uses it. A new arm 32 would also need a new number in the probe of
  // UndeclaredArmsAreSkippedAndDropped.
  const testutil::OneofArm arms[] = {
      {1, "register_node", "RegisterNode"},
      {2, "upsert_shard", "UpsertShard"},
      {3, "assign_slots", "AssignSlots"},
      {4, "intern_name", "InternName"},
      {5, "bump_epoch", "BumpEpoch"},
      {6, "split_shard", "SplitShard"},
      {7, "advance_split", "AdvanceSplit"},
      {8, "revoke", "Revoke"},
      {9, "report_shard_load", "ReportShardLoad"},
      {10, "set_group_policy", "SetGroupPolicy"},
      {11, "rotate_node_key", "RotateNodeKey"},
      {12, "set_setting", "SetSetting"},
      {13, "upsert_provider", "UpsertProvider"},
      {14, "remove_provider", "RemoveProvider"},
      {15, "set_provider_catalog", "SetProviderCatalog"},
      {16, "set_model_allowed", "SetModelAllowed"},
      {17, "assign_role", "AssignRole"},
      {18, "clear_role", "ClearRole"},
      {19, "set_embedder", "SetEmbedder"},
      {20, "set_chatgpt_tokens", "SetChatGptTokens"},
      {21, "set_prompt_override", "SetPromptOverride"},
      {22, "clear_prompt_override", "ClearPromptOverride"},
      {23, "set_desired_leader", "SetDesiredLeader"},
      {24, "request_leader_handoff", "RequestLeaderHandoff"},
      {25, "set_desired_replicas", "SetDesiredReplicas"},
      {26, "reserve_pack_install", "ReservePackInstall"},
      {27, "put_installed_pack", "PutInstalledPack"},
      {28, "put_pack_mount", "PutPackMount"},
      {29, "delete_pack_mount", "DeletePackMount"},
      {30, "replace_pack_mount", "ReplacePackMount"},
      {31, "claim_pack_deletion", "ClaimPackDeletion"},
  };
  testutil::expect_oneof_arms(v1::MetaCommand::descriptor(), "cmd", arms);
}

TEST(MetaCommandWire, ACommandForwardedInARaftCommandReEncodesToTheSameBytes) {
  // The payload is 2 bytes for key_id, 34 for the 32-byte key and 2 for if_absent, 38 in all. With
  // the arm's own key and length the bare command is 40 bytes.
  v1::MetaCommand cmd;
  auto* rk = cmd.mutable_rotate_node_key();
  rk->set_key_id(1);
  rk->set_key(std::string(32, '\x5a'));
  rk->set_if_absent(true);
  const std::string bare = encode_canonical(cmd);

  v1::RaftCommand wrapped;
  *wrapped.mutable_meta() = cmd;
  const std::string sent = encode_canonical(wrapped);
  // 12 is the key of the meta arm, field 2. The length is built as a single byte, which is a valid
  // varint only while the bare command stays below 128 bytes; a larger command here would need a
  // real varint.
  EXPECT_EQ(sent, unhex("12") + std::string(1, static_cast<char>(bare.size())) + bare);

  v1::RaftCommand received;
  auto st = decode_canonical(sent, &received);
  ASSERT_TRUE(st.has_value()) << st.error().display();
  EXPECT_EQ(encode_canonical(received), sent);
  // Encoding the inner command on its own shows that the wrapper added nothing to it and lost
  // nothing from it.
  EXPECT_EQ(encode_canonical(received.meta()), bare);
}

// --- replies
// --------------------------------------------------------------------------------------

TEST(MetaReplyWire, AckWithEpochZeroIsStillAnArm) {
  v1::MetaReply r;
  r.mutable_ack();
  expect_golden(r, "0a 00");
  EXPECT_EQ(decode_ok<v1::MetaReply>("0a 00").reply_case(), v1::MetaReply::kAck);
  EXPECT_EQ(decode_ok<v1::MetaReply>("").reply_case(), v1::MetaReply::REPLY_NOT_SET);

  v1::MetaReply epoch;
  // 300 is 2 * 128 + 44, so it is written low group first as ac 02, and the payload length is 3.
  epoch.mutable_ack()->set_epoch(300);
  expect_golden(epoch, "0a 03 08 ac 02");
}

TEST(MetaReplyWire, ReplyBodies) {
  // The key shows the arm: 12 is interned, 1a is conflict and 22 is pack_conflict, fields 2, 3 and
  // 4.
  v1::MetaReply interned;
  auto* id = interned.mutable_interned();
  id->set_id(6);
  id->set_epoch(2);
  id->set_newly_assigned(true);
  expect_golden(interned, "12 06 08 06 10 02 18 01");

  v1::MetaReply conflict;
  conflict.mutable_conflict()->set_current_version(12);
  expect_golden(conflict, "1a 02 08 0c");

  // An empty existing CID is not written.
  v1::MetaReply pack;
  pack.mutable_pack_conflict()->set_pack_scope_id(5);
  pack.mutable_pack_conflict()->set_requested_pack_cid("c");
  expect_golden(pack, "22 05 08 05 12 01 63");

  // Fields past the four arms are dropped.
  EXPECT_EQ(encode_canonical(decode_ok<v1::MetaReply>("2a 00 0a 00")), unhex("0a 00"));
}

// --- cluster topology
// -----------------------------------------------------------------------------

TEST(TopologyWire, RepeatedIntegersArePackedAndReadEitherWay) {
  v1::ShardInfo none;
  none.set_shard_id(1);
  none.set_kind(v1::SHARD_KIND_OWNER);
  // An empty repeated field writes neither key nor length, so nothing for members appears here.
  expect_golden(none, "08 01 10 01");

  v1::ShardInfo some;
  some.set_shard_id(1);
  some.add_members(1);
  some.add_members(2);
  some.add_members(300);
  some.set_leader_hint(2);
  some.set_epoch(1);
  // The packed length counts bytes, not elements: three members take 4 bytes because 300 needs
  // two.
  expect_golden(some, "08 01 22 04 01 02 ac 02 28 02 30 01");

  // Key 20 is field 4 as a plain varint, repeated once per member. A reader has to accept this
  // form as well, but the encoder writes the packed one, so both inputs end in the same bytes.
  auto unpacked = decode_ok<v1::ShardInfo>("08 01 20 01 20 02 20 ac 02 28 02 30 01");
  EXPECT_EQ(encode_canonical(unpacked), encode_canonical(some));
}

TEST(TopologyWire, SlotMapsKeepEveryEntry) {
  // Zero entries are elements, not defaults: 4096 of them take 4096 bytes after the key.
  v1::SlotMap map;
  // Leaving out zeros, as is done for single fields, would shorten the list and shift the entries
  // behind them.
  for (int i = 0; i < 4096; ++i) map.add_shards(0);
  std::string bytes = encode_canonical(map);
  // The three bytes are the key 0a and the length 4096 = 32 * 128, written 80 20.
  ASSERT_EQ(bytes.size(), 3u + 4096u);
  EXPECT_EQ(spaced_hex(bytes.substr(0, 3)), "0a 80 20");
  v1::SlotMap back;
  ASSERT_TRUE(decode_canonical(bytes, &back).has_value());
  EXPECT_EQ(back.shards_size(), 4096);
}

TEST(TopologyWire, RoutingTable) {
  v1::RoutingTable t;
  t.set_epoch(2);
  // Touching owner_slots makes it present though empty, which gives 12 00.
  t.mutable_owner_slots();
  t.mutable_content_slots()->add_shards(1);
  auto* n = t.add_nodes();
  // An explicit node_id of 0 equals the default and is not written, so the node's 7 bytes are its
  // addr (5) and status (2).
  n->set_node_id(0);
  n->set_addr("h:1");
  n->set_status(v1::NODE_STATUS_UP);
  // No split in cutover: `frozen_slots` writes nothing.
  expect_golden(t, "08 02 12 00 1a 03 0a 01 01 2a 07 12 03 68 3a 31 20 01");

  t.add_frozen_slots(7);
  t.add_frozen_slots(4095);
  // 4095 is 31 * 128 + 127, written ff 1f; with the one byte for slot 7 the packed run is 3 bytes
  // long.
  expect_golden(t, "08 02 12 00 1a 03 0a 01 01 2a 07 12 03 68 3a 31 20 01 32 03 07 ff 1f");
}

TEST(TopologyWire, SlotAssignmentsAndSplits) {
  v1::AssignSlots as;
  // The generated accessor ends in an underscore because namespace is a C++ keyword.
  as.set_namespace_(v1::SLOT_NAMESPACE_CONTENT);
  auto* a = as.add_assignments();
  a->set_slot(4096);
  a->set_shard(2);
  as.add_assignments();  // slot 0 -> shard 0: an empty element
  // Slot 4096 takes two bytes, so the first element is 5 bytes long. The second still writes its
  // key and a zero length, which keeps the number of assignments intact.
  expect_golden(as, "08 02 12 05 08 80 20 10 02 12 00");

  // Undeclared namespaces are kept as numbers.
  auto odd = decode_ok<v1::AssignSlots>("08 07");
  // The enum is open: 7 has no declared name, yet it is stored and written back unchanged. The
  // cast allows a comparison with a plain number.
  EXPECT_EQ(static_cast<int>(odd.namespace_()), 7);
  expect_golden(odd, "08 07");

  v1::SplitShard ss;
  ss.set_shard_a(1);
  ss.set_shard_b(5);
  ss.add_moving_slots(10);
  ss.add_moving_slots(11);
  // In 1a 02 0a 0b the last two bytes are the slots 10 and 11; 0a is a value here, not a key.
  expect_golden(ss, "08 01 10 05 1a 02 0a 0b");

  v1::AdvanceSplit adv;
  adv.set_shard_b(5);
  adv.set_state(v1::SPLIT_STATE_CLEANUP);
  expect_golden(adv, "08 05 10 05");

  v1::SplitRecord rec;
  rec.set_shard_a(1);
  rec.set_shard_b(5);
  rec.add_members(2);
  rec.set_state(v1::SPLIT_STATE_PREPARING);
  // The split state is field 5 in the record (key 28) but field 2 in AdvanceSplit (key 10), so the
  // two layouts are not interchangeable.
  expect_golden(rec, "08 01 10 05 22 01 02 28 01");
}

// --- placement, leadership and load
// ---------------------------------------------------------------

TEST(PlacementWire, ShardLoadLeavesZeroRatesOfEitherSignOut) {
  v1::ShardLoad idle;
  idle.set_shard_id(3);
  idle.set_read_qps(0.0);
  // Negative zero has its sign bit set, so a check on the raw bits would write it. The expected
  // bytes require both zeros to count as the default.
  idle.set_write_qps(-0.0);
  expect_golden(idle, "08 03");

  v1::ShardLoad busy;
  busy.set_shard_id(3);
  busy.set_read_qps(1.5);
  busy.set_apply_lag(4);
  busy.set_sampled_at_us(1);
  busy.set_seq(1);
  // A double is 8 little-endian bytes under wire type 1: 1.5 is 3ff8000000000000 and so ends in f8
  // 3f.
  expect_golden(busy, "08 03 11 00 00 00 00 00 00 f8 3f 20 04 30 01 38 01");

  v1::ReportShardLoad report;
  report.mutable_load();
  expect_golden(report, "0a 00");
}

TEST(PlacementWire, DesiredStateAndHandoff) {
  v1::SetDesiredReplicas sdr;
  auto* d = sdr.mutable_desired();
  d->set_shard_id(2);
  auto* r = d->add_replicas();
  r->set_node_id(1);
  r->set_az("a");
  d->add_replicas()->set_node_id(3);
  // The outer length 0d is 13: 2 bytes for shard_id, 7 for the replica with an az and 4 for the
  // one without.
  expect_golden(sdr, "0a 0d 08 02 12 05 08 01 12 01 61 12 02 08 03");

  v1::SetDesiredLeader sdl;
  sdl.mutable_desired()->set_shard_id(2);
  sdl.mutable_desired()->set_node_id(3);
  expect_golden(sdl, "0a 04 08 02 10 03");

  v1::RequestLeaderHandoff clear;
  clear.set_clear(true);
  expect_golden(clear, "10 01");

  v1::RequestLeaderHandoff install;
  auto* h = install.mutable_handoff();
  h->set_shard_id(2);
  h->set_target_node(3);
  h->set_nonce(1);
  // A negative int64 is encoded as its 64-bit two's complement, which always takes ten varint
  // bytes. With its key that is 11 bytes, plus 6 for the other three fields: 17 = 11 in hex.
  h->set_requested_at_us(-1);
  expect_golden(install, "0a 11 08 02 10 03 18 01 20 ff ff ff ff ff ff ff ff ff 01");
}

// --- keyring, settings, policy, revocation and interning
// ------------------------------------------

TEST(ClusterRecordWire, MapEntriesAreSortedAndZeroPartsLeftOut) {
  // Map iteration order is not defined, so stable bytes depend on the codec sorting by key. The
  // entries go in as 7, 3, 0 and must come out as 0, 3, 7.
  v1::Keyring ring;
  ring.set_active_key_id(7);
  (*ring.mutable_keys())[7] = "b";
  (*ring.mutable_keys())[3] = "a";
  (*ring.mutable_keys())[0] = "z";  // key 0 is left out of its entry
  // Each entry is a small message with the key as field 1 and the value as field 2. The entry for
  // key 0 holds only its value and is 3 bytes long instead of 5.
  expect_golden(ring, "08 07 12 03 12 01 7a 12 05 08 03 12 01 61 12 05 08 07 12 01 62");

  v1::SettingsOverrides so;
  (*so.mutable_values())["b"] = "";  // an empty value is left out of its entry
  (*so.mutable_values())["a"] = "x";
  expect_golden(so, "0a 06 0a 01 61 12 01 78 0a 03 0a 01 62");
}

TEST(ClusterRecordWire, Commands) {
  v1::RotateNodeKey rk;
  rk.set_key_id(1);
  rk.set_key("k");
  rk.set_if_absent(true);
  expect_golden(rk, "08 01 12 01 6b 18 01");

  v1::SetSetting reset;
  reset.set_key("a.b");
  reset.set_reset(true);
  expect_golden(reset, "0a 03 61 2e 62 18 01");

  v1::SetGroupPolicy gp;
  gp.mutable_policy()->set_group_id("g");
  gp.mutable_policy()->set_mutability(v1::DREAM_MUTABILITY_MUTABLE);
  gp.mutable_policy()->set_budget(500000);
  // 500000 is 30 * 16384 + 66 * 128 + 32, written low group first as a0 c2 1e.
  expect_golden(gp, "0a 09 0a 01 67 10 01 18 a0 c2 1e");

  v1::Revoke rv;
  rv.set_cid("c");
  rv.set_revoked_at_us(5);
  rv.set_reason("r");
  expect_golden(rv, "0a 01 63 10 05 22 01 72");

  v1::RevocationRecord rr;
  rr.set_revoked_at_us(5);
  rr.set_by("did:a");
  expect_golden(rr, "08 05 12 05 64 69 64 3a 61");

  v1::InternName in;
  in.set_namespace_(v1::SCHEMA_NAMESPACE_ETYPE);
  in.set_name("KNOWS");
  expect_golden(in, "08 02 12 05 4b 4e 4f 57 53");
}

// --- pack catalog and configuration commands
// -------------------------------------------------------

TEST(CatalogCommandWire, PresentRecordsAreWrittenEvenWhenEmpty) {
  v1::ReplacePackMount rpm;
  rpm.mutable_expected_mount();
  rpm.mutable_replacement_mount();
  rpm.mutable_expected_current_pack();
  rpm.mutable_expected_target_pack();
  // Each present record costs its key and a zero length, so a reader can tell an empty record from
  // an absent one.
  expect_golden(rpm, "0a 00 12 00 1a 00 22 00");

  v1::ClaimPackDeletion cpd;
  cpd.mutable_expected_pack();
  expect_golden(cpd, "12 00");
  // Presence also holds the other way: a record that was not on the wire is not reported as set
  // after decoding.
  EXPECT_FALSE(decode_ok<v1::ClaimPackDeletion>("12 00").has_deleting_pack());

  v1::DeletePackMount dpm;
  dpm.set_group_id("g");
  dpm.set_pack_cid("c");
  expect_golden(dpm, "0a 01 67 12 01 63");
}

TEST(ConfigCommandWire, GuardsAndKeyActions) {
  v1::UpsertProvider up;
  up.mutable_provider();
  up.set_base_version(3);
  up.set_sealed_api_key("s");
  up.set_key_action(v1::KEY_ACTION_SET);
  // The empty provider still writes 0a 00, while the guard and the key action are plain varints in
  // fields 2 and 4.
  expect_golden(up, "0a 00 10 03 1a 01 73 20 01");

  v1::AssignRole ar;
  ar.set_role("extractor");
  ar.set_provider_id("p");
  ar.set_model_id("m");
  ar.set_weight(2);
  ar.set_additive(true);
  expect_golden(ar, "0a 09 65 78 74 72 61 63 74 6f 72 12 01 70 1a 01 6d 28 02 30 01");

  // Two different "versions": the template's (a string) and the guard (a number).
  v1::SetPromptOverride po;
  po.set_role("r");
  po.set_base_version("v1");
  po.set_source("s");
  po.set_revision(1);
  po.set_updated_at_us(2);
  po.set_base_config_version(3);
  // base_version is the string in field 2 (12 02 76 31) and base_config_version the number in
  // field 6 (30 03).
  expect_golden(po, "0a 01 72 12 02 76 31 1a 01 73 20 01 28 02 30 03");

  v1::SetChatGptTokens tok;
  tok.set_provider_id("p");
  tok.set_email("e");
  tok.set_plan("x");
  expect_golden(tok, "0a 01 70 22 01 65 2a 01 78");

  v1::SetEmbedder emb;
  emb.set_reembed(true);
  expect_golden(emb, "10 01");
}

// --- decode errors ----------------------------------------------------------------------------

TEST(MetaDecodeErrors, NameThePathInnermostFirst) {
  struct Case {
    const char* name;
    // A plain function pointer lets one table hold decoders for different message types, since
    // each instantiation takes the hex text and returns the error text.
    std::string (*decode)(std::string_view);
    const char* in;
    const char* text;  // after "failed to decode Protobuf message: "
  };
  auto command = decode_failure<v1::MetaCommand>;
  auto raft = decode_failure<v1::RaftCommand>;
  auto slots = decode_failure<v1::SlotMap>;
  auto shard = decode_failure<v1::ShardInfo>;
  // In the second case 12 02 opens the meta arm and 28 is field 5 as a varint. The error arises in
  // the inner message, so MetaCommand.cmd comes before RaftCommand.cmd. In the last case the run
  // claims 3 bytes but only one follows.
  const Case cases[] = {
      {"arm as a varint", command, "08 00",
       "MetaCommand.cmd: invalid wire type: Varint (expected LengthDelimited)"},
      {"meta arm of a raft command", raft, "12 02 28 01",
       "MetaCommand.cmd: RaftCommand.cmd: invalid wire type: Varint (expected LengthDelimited)"},
      {"repeated uint32 as fixed32", slots, "0d 01 00 00 00",
       "SlotMap.shards: invalid wire type: ThirtyTwoBit (expected Varint)"},
      {"repeated uint64 as fixed64", shard, "21 07 00 00 00 00 00 00 00",
       "ShardInfo.members: invalid wire type: SixtyFourBit (expected Varint)"},
      {"packed run beyond the input", slots, "0a 03 01",
       "SlotMap.shards: delimited length exceeded"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.decode(c.in), std::string("failed to decode Protobuf message: ") + c.text);
  }
}

TEST(MetaDecodeErrors, RepeatedIdsDecodePackedAndUnpacked) {
  // The third input mixes both forms: 08 01 adds a single element and 0a 01 02 a packed run.
  // Elements are appended in wire order, so all three inputs give 1, 2.
  for (const char* in : {"0a 02 01 02", "08 01 08 02", "08 01 0a 01 02"}) {
    SCOPED_TRACE(in);
    auto m = decode_ok<v1::SlotMap>(in);
    EXPECT_EQ(std::vector<uint32_t>(m.shards().begin(), m.shards().end()),
              (std::vector<uint32_t>{1, 2}));
    EXPECT_EQ(spaced_hex(encode_canonical(m)), "0a 02 01 02");
  }
  for (const char* in : {"22 02 07 09", "20 07 20 09"}) {
    SCOPED_TRACE(in);
    auto s = decode_ok<v1::ShardInfo>(in);
    EXPECT_EQ(std::vector<uint64_t>(s.members().begin(), s.members().end()),
              (std::vector<uint64_t>{7, 9}));
    // The 64-bit list follows the same rule: whichever form was read, the packed one is written.
    EXPECT_EQ(spaced_hex(encode_canonical(s)), "22 02 07 09");
  }
}

}  // namespace
}  // namespace kelvarin::proto
