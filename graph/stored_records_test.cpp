/*
 * Exercises the stored-row decoders, the checked encoders and the existence test, mostly with rows
 * that are valid but for one change. The table tests mutate a good key or record, encode it
 * canonically and compare the error text, so a failure comes from a validation rule and not from
 * undecodable bytes. Node cases run through both the full decoder and the tag-only test, whose
 * errors must be identical. The limit tests build values of the largest size and just above it.
 * The existence tests use a real store, the last of them with damaged table files.
 */
#include "graph/stored_records.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "graph/testutil/store_fixture.h"
#include "proto/canonical.h"
#include "storage/keys.h"
#include "types/acl_tag.h"

namespace kelvarin::graph::apply {
namespace {

namespace keys = storage::keys;
using storage::Cf;
using testing::B;
using testing::StoreFixture;
using testing::U;

// The store fixture declares its own `kShard`, also 7, and `TEST_F` bodies find that one first;
// keep the two equal.
constexpr uint32_t kShard = 7;

std::string tag_bytes(types::AclTag t) {
  const auto b = t.to_bytes();
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

// Passes the node checks under the key of (kShard, U(id)). The tag is a group tag, so the Pack
// test answers false unless a case replaces it.
v1::NodeRecord node(uint8_t id) {
  v1::NodeRecord n;
  n.set_uuid(B(U(id)));
  n.add_labels(3);
  n.set_name("alice");
  n.set_acl_tag(tag_bytes(types::AclTag::group(5)));
  return n;
}

// Passes the edge checks under `edge_key(kShard, U(id))`. The endpoints and the episode need only
// be 16 bytes wide, as the decoder looks up no node.
v1::EdgeRecord edge(uint8_t id) {
  v1::EdgeRecord e;
  e.set_edge_uuid(B(U(id)));
  e.set_etype(2);
  e.set_src(B(U(1)));
  e.set_dst(B(U(2)));
  e.set_acl_tag(tag_bytes(types::AclTag::pack(9)));
  e.add_episodes(B(U(40)));
  return e;
}

// A node whose encoding is exactly `size` bytes, padded through its name.
v1::NodeRecord node_of_size(size_t size) {
  v1::NodeRecord n = node(1);
  // Starts too long, since the other fields add bytes, and is cut until the encoding fits. Near
  // `kMaxRecordBytes` the name's length prefix stays at three bytes (lengths 16,384 to 2,097,151),
  // so each cut removes exactly one byte and the loop cannot step past the target. `size` must
  // leave room for the other fields, or the name would run out first.
  n.set_name(std::string(size, 'n'));
  while (proto::encode_canonical(n).size() > size) n.mutable_name()->pop_back();
  return n;
}

TEST(StoredRecordsTest, NodeDecoderChecksInOrder) {
  struct Case {
    const char* name;
    std::function<void(std::string& key, v1::NodeRecord& n)> mutate;
    const char* text;  // null: decodes
  };
  // The short uuid breaks two rules, its width and its match with the key, and expects the width
  // error, which pins the order of those checks. Labels 65,535 and 65,536 stand on either side of
  // the id limit.
  const Case cases[] = {
      {"a valid row", [](std::string&, v1::NodeRecord&) {}, nullptr},
      {"key of 21 bytes", [](std::string& k, v1::NodeRecord&) { k.push_back('x'); },
       "graph record key length"},
      {"key of another shard", [](std::string& k, v1::NodeRecord&) { k = keys::node_key(3, U(1)); },
       "graph record key shard mismatch"},
      {"short uuid", [](std::string&, v1::NodeRecord& n) { n.set_uuid("short"); },
       "stored uuid is not 16 bytes"},
      {"tag of 8 bytes", [](std::string&, v1::NodeRecord& n) { n.mutable_acl_tag()->pop_back(); },
       "stored ACL tag is not 9 bytes"},
      {"tag byte 3", [](std::string&, v1::NodeRecord& n) { (*n.mutable_acl_tag())[0] = 3; },
       "stored ACL tag discriminant"},
      {"label 65536", [](std::string&, v1::NodeRecord& n) { n.add_labels(65'536); },
       "stored label/etype id exceeds u16"},
      {"label 65535", [](std::string&, v1::NodeRecord& n) { n.add_labels(65'535); }, nullptr},
      {"uuid of another node", [](std::string&, v1::NodeRecord& n) { n.set_uuid(B(U(2))); },
       "g_node key/record mismatch"},
      {"a Pack node",
       [](std::string&, v1::NodeRecord& n) { n.set_acl_tag(tag_bytes(types::AclTag::pack(4))); },
       nullptr},
      {"no labels, with attributes",
       [](std::string&, v1::NodeRecord& n) {
         n.clear_labels();
         (*n.mutable_attributes())["score"].set_int_value(3);
       },
       nullptr},
  };
  for (const auto& c : cases) {
    // Key and record are rebuilt for each case, so one mutation cannot leak into the next.
    std::string key = keys::node_key(kShard, U(1));
    v1::NodeRecord n = node(1);
    c.mutate(key, n);
    const std::string bytes = proto::encode_canonical(n);
    auto r = decode_stored_node_at(key, bytes, kShard);
    // The tag test reads the tag alone, with the decoder's checks and failures.
    auto pack = stored_node_is_pack(key, bytes, kShard);
    if (c.text == nullptr) {
      // The streamed text is evaluated only when the assertion fails, so `r.error()` is not
      // touched on a good result.
      ASSERT_TRUE(r) << c.name << ": " << r.error().display();
      // The attributes are a map, whose order in plain serialization is not fixed; with one entry
      // at most, the two strings can still be compared.
      EXPECT_EQ(r->SerializeAsString(), n.SerializeAsString()) << c.name;
      ASSERT_TRUE(pack) << c.name << ": " << pack.error().display();
      // True for the Pack case alone, as the other accepted cases keep the tag group(5).
      EXPECT_EQ(*pack, n.acl_tag() == tag_bytes(types::AclTag::pack(4))) << c.name;
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().kind(), GraphError::Kind::Malformed) << c.name;
      EXPECT_EQ(*r.error().text(), c.text) << c.name;
      ASSERT_FALSE(pack) << c.name;
      EXPECT_EQ(pack.error().display(), r.error().display()) << c.name;
    }
  }
}

TEST(StoredRecordsTest, NodeSizeLimitComesBeforeDecoding) {
  const std::string key = keys::node_key(kShard, U(1));
  const std::string exact = proto::encode_canonical(node_of_size(kMaxRecordBytes));
  ASSERT_EQ(exact.size(), kMaxRecordBytes);
  EXPECT_TRUE(decode_stored_node_at(key, exact, kShard));
  // One byte more fails on its size, although the bytes would not even decode.
  auto big = decode_stored_node_at(key, exact + "\xff", kShard);
  ASSERT_FALSE(big);
  EXPECT_EQ(*big.error().text(), "stored node exceeds maximum encoded size");
  // Both bytes have the varint continuation bit set, so the first field tag never ends. At two
  // bytes the value is well under the limit, so this time the decoder is what fails.
  auto garbage = decode_stored_node_at(key, "\xff\xff", kShard);
  ASSERT_FALSE(garbage);
  EXPECT_EQ(garbage.error().kind(), GraphError::Kind::Decode);
  // The tag test fails alike, on the size first and on the bytes the walk hands to the decoder.
  for (const std::string& bad : {exact + "\xff", std::string("\xff\xff")}) {
    auto pack = stored_node_is_pack(key, bad, kShard);
    ASSERT_FALSE(pack);
    EXPECT_EQ(pack.error().display(), decode_stored_node_at(key, bad, kShard).error().display());
  }
  // Tests that a result came back, not that the bool inside is true: this record has a group tag,
  // so the answer it holds is false.
  EXPECT_TRUE(stored_node_is_pack(key, exact, kShard));
}

TEST(StoredRecordsTest, EdgeDecoderChecks) {
  struct Case {
    const char* name;
    std::function<void(v1::EdgeRecord& e)> mutate;
    const char* text;
  };
  const Case cases[] = {
      {"a valid row", [](v1::EdgeRecord&) {}, nullptr},
      {"short edge uuid", [](v1::EdgeRecord& e) { e.set_edge_uuid(""); },
       "stored uuid is not 16 bytes"},
      {"short src", [](v1::EdgeRecord& e) { e.set_src("abc"); }, "stored uuid is not 16 bytes"},
      {"long dst", [](v1::EdgeRecord& e) { e.set_dst(std::string(17, 'd')); },
       "stored uuid is not 16 bytes"},
      {"etype 65536", [](v1::EdgeRecord& e) { e.set_etype(65'536); },
       "stored label/etype id exceeds u16"},
      {"untagged", [](v1::EdgeRecord& e) { e.clear_acl_tag(); }, "stored ACL tag is not 9 bytes"},
      {"tag byte 9", [](v1::EdgeRecord& e) { (*e.mutable_acl_tag())[0] = 9; },
       "stored ACL tag discriminant"},
      {"a 15-byte episode", [](v1::EdgeRecord& e) { e.add_episodes(std::string(15, 'e')); },
       "stored uuid is not 16 bytes"},
      {"uuid of another edge", [](v1::EdgeRecord& e) { e.set_edge_uuid(B(U(8))); },
       "g_edge key/record mismatch"},
  };
  // The cases share one key because their mutations touch only the record; the mismatch case puts
  // the uuid U(8) under the key of U(30).
  const std::string key = keys::edge_key(kShard, U(30));
  for (const auto& c : cases) {
    v1::EdgeRecord e = edge(30);
    c.mutate(e);
    auto r = decode_stored_edge_at(key, proto::encode_canonical(e), kShard);
    if (c.text == nullptr) {
      ASSERT_TRUE(r) << c.name << ": " << r.error().display();
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(*r.error().text(), c.text) << c.name;
    }
  }
  auto short_key =
      decode_stored_edge_at(key.substr(0, 19), proto::encode_canonical(edge(30)), kShard);
  ASSERT_FALSE(short_key);
  EXPECT_EQ(*short_key.error().text(), "graph record key length");
  // Expecting the size text for a run of zero bytes shows that the length is tested before the
  // bytes are decoded.
  auto big = decode_stored_edge_at(key, std::string(kMaxRecordBytes + 1, '\0'), kShard);
  ASSERT_FALSE(big);
  EXPECT_EQ(*big.error().text(), "stored edge exceeds maximum encoded size");
}

TEST(StoredRecordsTest, CheckedEncodersRefuseOversizedRecords) {
  v1::EdgeRecord e = edge(30);
  // The fact alone fills the limit, so its field tag and length prefix already push the encoding
  // over it.
  e.set_fact(std::string(kMaxRecordBytes, 'f'));
  auto big = encode_checked_edge(e);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().display(), "invalid effects batch: edge exceeds maximum encoded size");
  auto ok = encode_checked_edge(edge(30));
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, proto::encode_canonical(edge(30)));

  EXPECT_TRUE(encode_checked_node(node_of_size(kMaxRecordBytes)));
  v1::NodeRecord n = node_of_size(kMaxRecordBytes);
  // One more character takes the encoding from 1,048,576 to 1,048,577 bytes, the smallest size
  // that is refused.
  n.mutable_name()->push_back('n');
  auto big_node = encode_checked_node(n);
  ASSERT_FALSE(big_node);
  EXPECT_EQ(big_node.error().display(), "invalid effects batch: node exceeds maximum encoded size");
}

class StoredNodeExistsTest : public StoreFixture {};

TEST_F(StoredNodeExistsTest, AbsentPresentAndDamaged) {
  put_message(Cf::g_node, keys::node_key(kShard, U(1)), node(1));
  put_message(Cf::g_node, keys::node_key(kShard, U(2)), node(3));  // uuid differs from its key
  // Begun after the puts, each of which commits a transaction of its own, so both rows are there
  // to be read.
  auto txn = store().begin();
  auto absent = stored_node_exists(txn, store(), kShard, U(9));
  ASSERT_TRUE(absent);
  EXPECT_FALSE(*absent);
  auto present = stored_node_exists(txn, store(), kShard, U(1));
  ASSERT_TRUE(present);
  EXPECT_TRUE(*present);
  auto damaged = stored_node_exists(txn, store(), kShard, U(2));
  ASSERT_FALSE(damaged);
  EXPECT_EQ(damaged.error().display(), "malformed data: g_node key/record mismatch");
  // The transaction's own writes count.
  ASSERT_TRUE(txn.put(store().cf(Cf::g_node), keys::node_key(kShard, U(9)),
                      proto::encode_canonical(node(9))));
  EXPECT_TRUE(*stored_node_exists(txn, store(), kShard, U(9)));
}

TEST_F(StoredNodeExistsTest, EngineFailureIsTulm) {
  for (uint8_t i = 1; i < 30; ++i) put_message(Cf::g_node, keys::node_key(kShard, U(i)), node(i));
  // This closes and reopens the store, so the transaction below has to begin afterwards, on the
  // new one.
  damage_family(Cf::g_node);
  auto txn = store().begin();
  auto r = stored_node_exists(txn, store(), kShard, U(5));
  ASSERT_FALSE(r);
  // A row that cannot be read must surface as an engine error, neither as false nor as Malformed,
  // which is for rows that were read and then failed a check.
  EXPECT_EQ(r.error().kind(), GraphError::Kind::Tulm);
}

}  // namespace
}  // namespace kelvarin::graph::apply
