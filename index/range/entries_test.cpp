/*
 * Checks how node and edge records turn into range-index rows and store keys, and how two key
 * lists are compared. The tests build protobuf records in memory and need no store. Most start
 * from `node`, set a few properties and compare the index ids that come out, so an expected list
 * such as 1, 10 refers to the ids of the fixed definition table. Later tests tie the key-building
 * path to the entry-building path, then feed lists to the diff on both sides of its size limit.
 */
#include "index/range/entries.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "kelvarin/v1/records.pb.h"
#include "storage/keys.h"
#include "types/ordval.h"
#include "types/value.h"

namespace kelvarin::index::range {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Keeps the entries' order, so matching the result with `ElementsAre` checks the table order as
// well as which indexes were hit.
std::vector<uint16_t> ids(const std::vector<RangeEntry>& entries) {
  std::vector<uint16_t> out;
  for (const auto& e : entries) out.push_back(e.index_id);
  return out;
}

// Dereferences the encoding without a check, so pass only values that have one: a list or map
// encodes to nothing.
std::string enc(const types::Value& v) { return *types::ordval::encode(v); }

// The uuid is 16 bytes of 7, the length the entry functions require. Text fields and the creation
// time stay at their defaults, which count as absent, so a fresh node has no entries until a test
// sets a property. Labels keep the given order and duplicates.
v1::NodeRecord node(std::initializer_list<uint32_t> labels) {
  v1::NodeRecord n;
  n.set_uuid(std::string(16, '\x07'));
  for (uint32_t l : labels) n.add_labels(l);
  return n;
}

TEST(RangeEntries, EntityNodeInIdOrder) {
  auto n = node({1});
  n.set_name("Ada");
  n.set_group_id("g1");
  n.set_created_at_us(5);
  const auto entries = entries_for_node(n);
  const types::Uuid16 uuid(types::Uuid16::Bytes{7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7});
  EXPECT_THAT(entries,
              ElementsAre(RangeEntry{1, enc(types::Value("g1")), kNodeKind, uuid},
                          RangeEntry{2, enc(types::Value("Ada")), kNodeKind, uuid},
                          RangeEntry{3, enc(types::Value(types::Timestamp{5})), kNodeKind, uuid}));
  // Zero creation time and empty strings are absent properties.
  n.set_created_at_us(0);
  n.set_name("");
  EXPECT_THAT(ids(entries_for_node(n)), ElementsAre(1));
}

// Label 2 owns ids 4, 5, 6 and 13. Group, name and creation time are left unset, so only 13 can
// appear.
TEST(RangeEntries, EpisodeValidAtKeepsTheAttributeKind) {
  auto n = node({2});
  (*n.mutable_attributes())["valid_at"].set_int_value(42);
  auto entries = entries_for_node(n);
  ASSERT_THAT(ids(entries), ElementsAre(13));
  EXPECT_EQ(entries[0].value, enc(types::Value(int64_t{42})));  // an integer, not a timestamp

  (*n.mutable_attributes())["valid_at"].set_null_value(true);
  entries = entries_for_node(n);
  ASSERT_THAT(ids(entries), ElementsAre(13));
  // Null is a value with its own encoding, so an attribute set to null still gets a row, unlike a
  // missing attribute.
  EXPECT_EQ(entries[0].value, enc(types::Value()));

  (*n.mutable_attributes())["valid_at"].mutable_list_value();
  EXPECT_THAT(entries_for_node(n), IsEmpty());  // lists have no encoding
  (*n.mutable_attributes())["valid_at"].Clear();
  // The map key is still there after `Clear`, so the lookup succeeds and it is the value
  // conversion that yields nothing.
  EXPECT_THAT(entries_for_node(n), IsEmpty());  // no kind: the conversion fails
}

TEST(RangeEntries, SameNodeEntriesOnlyWhenTheEntriesAgree) {
  // Label 2 is needed beside label 1: index 13 on `valid_at` belongs to it, and without it the
  // last case would compare as the same.
  auto base = node({1, 2});
  base.set_name("Ada");
  base.set_group_id("g1");
  base.set_created_at_us(5);
  (*base.mutable_attributes())["score"].set_int_value(1);
  struct Case {
    const char* what;
    void (*change)(v1::NodeRecord&);
    bool same;
  };
  const Case cases[] = {
      {"an attribute of no index",
       [](v1::NodeRecord& n) { (*n.mutable_attributes())["score"].set_int_value(2); }, true},
      {"the summary", [](v1::NodeRecord& n) { n.set_summary("s"); }, true},
      {"the name", [](v1::NodeRecord& n) { n.set_name("Bea"); }, false},
      {"the group", [](v1::NodeRecord& n) { n.set_group_id("g2"); }, false},
      {"the creation time", [](v1::NodeRecord& n) { n.set_created_at_us(6); }, false},
      {"an indexed label", [](v1::NodeRecord& n) { n.add_labels(3); }, false},
      {"a label of no index", [](v1::NodeRecord& n) { n.add_labels(40); }, true},
      {"the uuid", [](v1::NodeRecord& n) { n.set_uuid(std::string(16, '\x08')); }, false},
      {"valid_at, which is not judged",
       [](v1::NodeRecord& n) { (*n.mutable_attributes())["valid_at"].set_int_value(42); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto changed = base;
    c.change(changed);
    EXPECT_EQ(same_node_entries(base, changed), c.same);
    // Both directions matter where only one version has the label or the `valid_at` attribute.
    EXPECT_EQ(same_node_entries(changed, base), c.same);
    // Only a true answer makes a promise, so the entries are compared only then.
    if (c.same) {
      EXPECT_EQ(entries_for_node(base), entries_for_node(changed));
    }
  }
  EXPECT_TRUE(same_node_entries(base, base));
}

TEST(RangeEntries, NodesWithoutIndexesAndBadUuids) {
  // Label 5 has no node index; the 5 in the table is an edge type.
  auto review = node({5});
  review.set_name("R");
  EXPECT_THAT(entries_for_node(review), IsEmpty());
  auto custom = node({7, 9});
  custom.set_group_id("g");
  EXPECT_THAT(entries_for_node(custom), IsEmpty());
  auto short_uuid = node({1});
  short_uuid.set_uuid(std::string(15, '\x01'));
  short_uuid.set_name("Ada");
  EXPECT_THAT(entries_for_node(short_uuid), IsEmpty());
  // Several labels: the entries of each, in table order.
  auto both = node({4, 1});
  both.set_group_id("g");
  // Label 4 comes first on the node, yet the order follows the table: group of label 1 is id 1,
  // group of label 4 is id 10.
  EXPECT_THAT(ids(entries_for_node(both)), ElementsAre(1, 10));
}

TEST(RangeEntries, Edges) {
  v1::EdgeRecord e;
  e.set_edge_uuid(std::string(16, '\x01'));
  e.set_etype(1);
  e.set_group_id("g");
  e.set_name("likes");
  e.set_t_created_us(9);
  EXPECT_THAT(ids(entries_for_edge(e)), ElementsAre(14, 15, 16));
  e.set_t_valid_us(0);  // present, even at 0
  e.set_t_invalid_us(-5);
  // Id 18 is missing because the expiry time was never set. Validity times go by field presence,
  // so 0 and negative values are indexed, whereas a creation time of 0 means absent.
  EXPECT_THAT(ids(entries_for_edge(e)), ElementsAre(14, 15, 16, 17, 19));
  const auto entries = entries_for_edge(e);
  EXPECT_EQ(entries.back().kind, kEdgeKind);

  for (uint32_t etype = 2; etype <= 5; ++etype) {
    e.set_etype(etype);
    // Types 2 to 5 index the group alone, as ids 20 to 23 (18 + 2 = 20), so the name and times
    // still set on the record add nothing.
    EXPECT_THAT(ids(entries_for_edge(e)), ElementsAre(18 + etype)) << etype;
  }
  e.set_etype(6);
  EXPECT_THAT(entries_for_edge(e), IsEmpty());
  e.set_etype(2);
  e.set_edge_uuid("short");
  EXPECT_THAT(entries_for_edge(e), IsEmpty());
}

TEST(RangeEntries, KeysLayOutShardIndexValueKindAndUuid) {
  auto n = node({1});
  n.set_name("Ada");
  const auto keys = index_entries_for_node(0x01020304, n);
  ASSERT_EQ(keys.size(), 1u);
  // Shard (4 bytes) and index id (2 bytes) are big-endian, then come the encoded value, the kind
  // byte and the uuid. The explicit length 6 keeps the zero bytes, where a plain C string would
  // end.
  EXPECT_EQ(keys[0], std::string("\x01\x02\x03\x04\x00\x02", 6) + enc(types::Value("Ada")) +
                         std::string(1, '\0') + std::string(16, '\x07'));
  v1::EdgeRecord e;
  e.set_edge_uuid(std::string(16, '\x01'));
  e.set_etype(2);
  e.set_group_id("g");
  const auto edge_keys = index_entries_for_edge(9, e);
  ASSERT_EQ(edge_keys.size(), 1u);
  EXPECT_EQ(edge_keys[0], std::string("\0\0\0\x09\0\x14", 6) + enc(types::Value("g")) + "\x01" +
                              std::string(16, '\x01'));
  // Renaming an entity removes exactly the old name key and adds the new one.
  auto renamed = n;
  renamed.set_name("Ada L.");
  // Both versions share this group, so the diff also has an unchanged key to leave out. The group
  // key comes first, which puts the name key at position 1.
  n.set_group_id("g1");
  renamed.set_group_id("g1");
  const auto [removed, added] =
      entry_diff(index_entries_for_node(1, n), index_entries_for_node(1, renamed));
  EXPECT_EQ(removed, std::vector<std::string>{index_entries_for_node(1, n)[1]});
  EXPECT_EQ(added, std::vector<std::string>{index_entries_for_node(1, renamed)[1]});
}

// The store keys of a node are its entries laid out as keys, whatever labels and values it holds.
TEST(RangeEntries, NodeKeysAreItsEntriesLaidOut) {
  // Expected keys come from `entries_for_node`, while `index_entries_for_node` collects labels in
  // a bit mask and encodes texts itself. A change to one path that the other lacks shows up here.
  struct Case {
    std::string what;
    v1::NodeRecord n;
  };
  std::vector<Case> cases;
  auto add = [&](std::string what, std::initializer_list<uint32_t> labels, std::string name,
                 std::string group, int64_t created) {
    auto n = node(labels);
    n.set_name(std::move(name));
    n.set_group_id(std::move(group));
    n.set_created_at_us(created);
    cases.push_back({std::move(what), std::move(n)});
    // The pointer is good only until the next `add`, since growing the vector may move the
    // records. Callers use it within the same statement.
    return &cases.back().n;
  };
  add("entity", {1}, "Ada", "g1", 5);
  add("no created time", {1}, "Ada", "g1", 0);
  add("empty texts", {1}, "", "", -3);
  add("zero bytes in texts", {1}, std::string("a\0b", 3), std::string("\0", 1), 1);
  // Label 2 appears twice but must give its entries once, and in table order.
  add("every built-in label, out of order, repeated", {4, 2, 3, 1, 2}, "n", "g", 7);
  // Label 31 fits the 32-bit mask but has no index. Labels from 32 up must be skipped before the
  // shift, which would be undefined for them.
  add("labels past the table", {31, 32, 64, 1000}, "n", "g", 7);
  add("no label", {}, "n", "g", 7);
  (*add("episode with an integer valid_at", {2}, "e", "g", 1)->mutable_attributes())["valid_at"]
      .set_int_value(42);
  (*add("episode with a null valid_at", {2}, "e", "g", 1)->mutable_attributes())["valid_at"]
      .set_null_value(true);
  (*add("episode with a list valid_at", {2}, "e", "g", 1)->mutable_attributes())["valid_at"]
      .mutable_list_value();
  (*add("valid_at off its label", {1}, "e", "g", 1)->mutable_attributes())["valid_at"]
      .set_int_value(1);
  for (const auto& c : cases) {
    std::vector<std::string> expected;
    for (const RangeEntry& e : entries_for_node(c.n)) {
      expected.push_back(storage::keys::range_key(6, e.index_id, e.value, e.kind, e.uuid));
    }
    EXPECT_EQ(index_entries_for_node(6, c.n), expected) << c.what;
  }
}

TEST(RangeEntries, DiffKeepsOrderAndSkipsUnchangedKeys) {
  const std::vector<std::string> old_keys = {"g", "name-old", "t"};
  const std::vector<std::string> renamed = {"g", "name-new", "t"};
  auto [removed, added] = entry_diff(old_keys, renamed);
  EXPECT_THAT(removed, ElementsAre("name-old"));
  EXPECT_THAT(added, ElementsAre("name-new"));
  // An empty new list stands for a deleted record: the old keys come back whole, without a
  // comparison.
  std::tie(removed, added) = entry_diff(old_keys, {});
  EXPECT_THAT(removed, ElementsAre("g", "name-old", "t"));
  EXPECT_THAT(added, IsEmpty());
  std::tie(removed, added) = entry_diff(old_keys, old_keys);
  EXPECT_THAT(removed, IsEmpty());
  EXPECT_THAT(added, IsEmpty());
}

// Lists long enough to be hashed give the answer short lists give: the same keys, in the same
// order, duplicates included.
TEST(RangeEntries, DiffOfLongListsMatchesShortLists) {
  const std::vector<std::string> old_keys = {"g", "name-old", "t", "t"};
  const std::vector<std::string> new_keys = {"g", "name-new", "t", "u"};
  const auto [short_removed, short_added] = entry_diff(old_keys, new_keys);
  // Membership decides, not the number of copies: the second "t" is not removed, because "t" is in
  // the new list.
  EXPECT_THAT(short_removed, ElementsAre("name-old"));
  EXPECT_THAT(short_added, ElementsAre("name-new", "u"));
  std::vector<std::string> long_old = old_keys;
  std::vector<std::string> long_new = new_keys;
  for (int i = 0; i < 100; ++i) {
    long_old.push_back("shared" + std::to_string(i));
    long_new.push_back("shared" + std::to_string(i));
  }
  // The lists now hold 105 and 104 keys, and 105 * 104 = 10920 exceeds the scan limit of 4096, so
  // the hashed branch runs. The repeated "name-old" must be reported once per occurrence.
  long_old.push_back("name-old");
  auto [removed, added] = entry_diff(long_old, long_new);
  EXPECT_THAT(removed, ElementsAre("name-old", "name-old"));
  EXPECT_EQ(added, short_added);
  std::tie(removed, added) = entry_diff({}, long_new);
  EXPECT_THAT(removed, IsEmpty());
  EXPECT_EQ(added, long_new);
}

}  // namespace
}  // namespace kelvarin::index::range
