/*
 * Tests the codec in two ways: values go through an encoder and its decoder and must come back
 * equal, and entries and hard states are also compared with bytes spelled out by hand. The second
 * kind matters because these two records are written without protobuf but read back with it, so a
 * slip in the direct writers shows up here. Further tests cover refused input, the computed entry
 * size, and the rules for membership changes in the core's types.
 */
#include "raft/core/codec.h"

#include <gtest/gtest.h>

namespace kelvarin::raft::core {
namespace {

// The values sit on edges of the format: a NUL inside the data, an index above 127 that needs two
// varint bytes, and node id 0, which may be left out of the bytes and must still read back as 0.
TEST(Codec, RecordsRoundTrip) {
  // The explicit length keeps the NUL; built from the literal alone, the string would end after
  // "a".
  Entry e{EntryType::ConfChangeV2, 7, 300, std::string("a\0b", 3), "ctx"};
  EXPECT_EQ(decode_entry(encode_entry(e)).value(), e);

  ConfState cs{{1, 2, 3}, {4}, {1, 2, 5}, {5}, true};
  EXPECT_EQ(decode_conf_state(encode_conf_state(cs)).value(), cs);

  Snapshot s{"image", SnapshotMetadata{cs, 99, 4}};
  EXPECT_EQ(decode_snapshot(encode_snapshot(s)).value(), s);
  EXPECT_EQ(decode_snapshot_metadata(encode_snapshot_metadata(s.metadata)).value(), s.metadata);

  ConfChange cc{ConfChangeType::AddLearnerNode, 0, "c"};
  EXPECT_EQ(decode_conf_change(encode_conf_change(cc)).value(), cc);
  ConfChangeV2 v2{ConfChangeTransition::JointExplicit,
                  {{ConfChangeType::AddNode, 4}, {ConfChangeType::RemoveNode, 0}},
                  "c2"};
  EXPECT_EQ(decode_conf_change_v2(encode_conf_change_v2(v2)).value(), v2);

  Message m;
  m.type = MessageType::Snapshot;
  m.to = 0;
  m.from = 3;
  m.term = 5;
  m.log_term = 4;
  m.index = 10;
  // The default entry encodes to no bytes of its own, yet must still come back as a second
  // element.
  m.entries = {e, Entry{}};
  m.commit = 9;
  m.snapshot = s;
  m.reject = true;
  m.reject_hint = 8;
  m.context = "read-1";
  EXPECT_EQ(decode_message(encode_message(m)).value(), m);
  // An unset snapshot must stay unset, and not come back as an empty one.
  Message plain;
  plain.type = MessageType::Heartbeat;
  EXPECT_FALSE(decode_message(encode_message(plain)).value().snapshot.has_value());
}

// Node 0 is a real member: a vote for node 0 must survive a round trip and differ from no vote.
TEST(Codec, VoteForNodeZeroIsNotNoVote) {
  // Encodes as 08 03 10 00 18 02; without the vote the middle pair 10 00 is missing.
  HardState voted{3, 0, 2};
  HardState none{3, std::nullopt, 2};
  EXPECT_NE(encode_hard_state(voted), encode_hard_state(none));
  EXPECT_EQ(decode_hard_state(encode_hard_state(voted)).value(), voted);
  EXPECT_EQ(decode_hard_state(encode_hard_state(none)).value(), none);
}

TEST(Codec, EncodedSizeMatchesEncoding) {
  // The cases cover skipped fields and varints of several lengths. The third adds up to 2 + 3 + 7
  // + 303 + 18 = 333 bytes, and in the last the two largest integers take 11 bytes each and the
  // length of the data takes three.
  std::vector<Entry> cases = {
      Entry{},
      Entry{EntryType::Normal, 1, 1, "", ""},
      Entry{EntryType::ConfChange, 200, 1ULL << 40, std::string(300, 'x'), "0123456789abcdef"},
      Entry{EntryType::Normal, ~0ULL, ~0ULL, std::string(70000, 'y'), ""},
  };
  // encode_entry reports the length its writers really reached, so this compares the size
  // arithmetic with the writing and not with itself.
  for (const auto& e : cases) EXPECT_EQ(entry_encoded_size(e), encode_entry(e).size());
}

// The stored form of a log entry, byte for byte: entries written by any version read back, and
// logs compare equal across nodes.
TEST(Codec, EntryBytesAreTheStoredForm) {
  const std::string ctx16 = "0123456789abcdef";
  struct Case {
    Entry entry;
    std::string bytes;
  };
  // The literals are split where text follows a hex escape, because "\x03" directly before "a" or
  // "c" would be read as one longer escape. In the last case the largest term is nine ff bytes and
  // 01, and 2^40 is five 80 bytes and 20, since bit 40 is bit 5 of the sixth group of seven.
  const Case cases[] = {
      {Entry{}, ""},
      {Entry{EntryType::Normal, 1, 1, "", ""}, std::string("\x10\x01\x18\x01", 4)},
      {Entry{EntryType::ConfChangeV2, 7, 300, std::string("a\0b", 3), "ctx"},
       std::string("\x08\x02\x10\x07\x18\xac\x02\x22\x03"
                   "a\0b"
                   "\x2a\x03"
                   "ctx",
                   17)},
      {Entry{EntryType::ConfChange, 0, 0, "", "c"}, std::string("\x08\x01\x2a\x01", 4) + "c"},
      {Entry{EntryType::Normal, ~0ULL, 1ULL << 40, std::string(200, 'x'), ctx16},
       std::string("\x10") + std::string(9, '\xff') + "\x01" +
           std::string("\x18\x80\x80\x80\x80\x80\x20\x22\xc8\x01") + std::string(200, 'x') +
           "\x2a\x10" + ctx16},
  };
  for (const auto& c : cases) {
    // Shows the expected bytes on failure, to tell which case of the loop it was.
    SCOPED_TRACE(testing::PrintToString(c.bytes));
    EXPECT_EQ(encode_entry(c.entry), c.bytes);
    // Reads the handwritten bytes and not the encoder's output, so the decoder is tested on its
    // own, including empty input for the default entry.
    EXPECT_EQ(decode_entry(c.bytes).value(), c.entry);
  }
}

// The stored form of the hard state, byte for byte, a vote for node 0 included.
TEST(Codec, HardStateBytesAreTheStoredForm) {
  struct Case {
    HardState hs;
    std::string bytes;
  };
  // The first two cases differ only in the vote: unset gives no bytes at all, node 0 gives 10 00.
  // The last has a two-byte term, 300 as ac 02, and a six-byte commit.
  const Case cases[] = {
      {HardState{0, std::nullopt, 0}, ""},
      {HardState{0, 0, 0}, std::string("\x10\x00", 2)},
      {HardState{3, std::nullopt, 2}, std::string("\x08\x03\x18\x02", 4)},
      {HardState{300, 7, 1ULL << 35},
       std::string("\x08\xac\x02\x10\x07\x18\x80\x80\x80\x80\x80\x01", 12)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.bytes));
    EXPECT_EQ(encode_hard_state(c.hs), c.bytes);
    EXPECT_EQ(decode_hard_state(c.bytes).value(), c.hs);
  }
}

TEST(Codec, GarbageIsRefused) {
  // Every byte has its high bit set, so the first varint never ends and parsing itself fails.
  std::string junk = "\xff\xff\xff";
  EXPECT_FALSE(decode_entry(junk).has_value());
  EXPECT_FALSE(decode_message(junk).has_value());
  EXPECT_FALSE(decode_conf_change_v2(junk).has_value());
  // A well-formed record with an enum value this version does not know.
  EXPECT_FALSE(decode_entry(std::string("\x08\x09", 2)).has_value());
}

// Covers both ways to fail: a type that carries no membership change, and the right type with
// bytes that do not parse.
TEST(Codec, ConfChangeOfAnEntryReadsBothFormsAndRefusesTheRest) {
  const ConfChange single{ConfChangeType::AddLearnerNode, 3, "c"};
  const ConfChangeV2 joint{ConfChangeTransition::JointExplicit,
                           {{ConfChangeType::AddNode, 1}, {ConfChangeType::RemoveNode, 2}},
                           "j"};
  Entry v1;
  v1.type = EntryType::ConfChange;
  v1.data = encode_conf_change(single);
  Entry v2;
  v2.type = EntryType::ConfChangeV2;
  v2.data = encode_conf_change_v2(joint);
  EXPECT_EQ(conf_change_of(v1).value(), to_v2(single));
  EXPECT_EQ(conf_change_of(v2).value(), joint);

  Entry normal;
  normal.data = v2.data;  // a membership change's bytes in a normal entry are just data
  Entry junk = v2;
  junk.data = "\xff\xff\xff";
  for (const Entry& e : {normal, junk}) EXPECT_FALSE(conf_change_of(e).has_value());
}

TEST(Types, ConfChangeTransitions) {
  // Starts false and is reused by the calls below, so the later checks also show that each joint
  // case sets it: Auto turns it to true, JointExplicit back to false.
  bool auto_leave = false;
  // Under Auto the number of changes decides: one is applied without a joint configuration, two
  // need one.
  ConfChangeV2 one{ConfChangeTransition::Auto, {{ConfChangeType::AddNode, 1}}, ""};
  EXPECT_FALSE(one.enters_joint(&auto_leave));
  ConfChangeV2 two{
      ConfChangeTransition::Auto, {{ConfChangeType::AddNode, 1}, {ConfChangeType::AddNode, 2}}, ""};
  EXPECT_TRUE(two.enters_joint(&auto_leave));
  EXPECT_TRUE(auto_leave);
  // An explicit transition enters the joint configuration even for a single change.
  ConfChangeV2 expl{ConfChangeTransition::JointExplicit, {{ConfChangeType::AddNode, 1}}, ""};
  EXPECT_TRUE(expl.enters_joint(&auto_leave));
  EXPECT_FALSE(auto_leave);
  // A default change, with nothing in it, is the request to leave the joint configuration.
  EXPECT_TRUE(ConfChangeV2{}.leaves_joint());
  ConfChangeV2 widened = to_v2(ConfChange{ConfChangeType::RemoveNode, 4, "ctx"});
  EXPECT_EQ(widened.changes, (std::vector<ConfChangeSingle>{{ConfChangeType::RemoveNode, 4}}));
  EXPECT_EQ(widened.context, "ctx");
  EXPECT_EQ(role_name(StateRole::PreCandidate), "PreCandidate");
  EXPECT_EQ(entry_type_name(EntryType::Normal), "EntryNormal");
}

}  // namespace
}  // namespace kelvarin::raft::core
