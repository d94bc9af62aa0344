#include "graph/edge_decode.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "proto/canonical.h"

namespace kelvarin::graph {
namespace {

// What the strict decoder gives: the canonical bytes of the record, or its error text.
std::string strict(std::string_view bytes) {
  v1::EdgeRecord r;
  if (auto d = proto::decode_canonical(bytes, &r); !d) {
    return "error: " + GraphError::decode(d.error()).display();
  }
  return proto::encode_canonical(r);
}

// The view takes exactly the bytes the walk takes, and holds the parts of the record it gives.
void expect_view_agrees(std::string_view bytes) {
  v1::EdgeRecord walked;
  EdgeView view;
  view.acl_tag = "left over";
  const bool direct = decode_edge_record_direct(bytes, &walked);
  ASSERT_EQ(view_edge_record(bytes, &view), direct);
  if (!direct) return;
  EXPECT_EQ(view.edge_uuid, walked.edge_uuid());
  EXPECT_EQ(view.src, walked.src());
  EXPECT_EQ(view.dst, walked.dst());
  EXPECT_EQ(view.acl_tag, walked.acl_tag());
  EXPECT_EQ(view.etype, walked.etype());
  EXPECT_EQ(view.has_dst_shard, walked.has_dst_shard());
  EXPECT_EQ(view.dst_shard, walked.dst_shard());
}

// What `decode_edge_record_into` gives, into a record that held another edge before.
std::string ours(std::string_view bytes) {
  expect_view_agrees(bytes);
  v1::EdgeRecord r;
  r.set_fact("left over from the previous row");
  r.set_dst_shard(0);
  r.add_episodes("e");
  auto d = decode_edge_record_into(bytes, &r);
  if (!d) {
    // A failed decode leaves nothing of the earlier record behind either.
    EXPECT_EQ(proto::encode_canonical(r), "");
    return "error: " + d.error().display();
  }
  return proto::encode_canonical(r);
}

std::string uuid(char c) { return std::string(16, c); }

v1::EdgeRecord full_edge() {
  v1::EdgeRecord r;
  r.set_edge_uuid(uuid('e'));
  r.set_etype(65535);
  r.set_src(uuid('s'));
  r.set_dst(uuid('d'));
  r.set_name("RELATES_TO");
  r.set_fact("Zoë moved to Kraków \xF0\x9F\x8F\xA0");
  r.set_group_id("g-1");
  r.set_acl_tag(std::string("\x01\0\0\0\0\0\0\0\x07", 9));
  r.set_t_created_us(1'700'000'000'000'000);
  r.set_t_expired_us(-5);
  r.set_t_valid_us(0);
  r.set_t_invalid_us(INT64_MIN);
  r.add_episodes(uuid('1'));
  r.add_episodes("");
  r.add_episodes(std::string("\xFF\xFE", 2));  // bytes, not text: no UTF-8 rule
  r.set_dst_shard(0xFFFFFFFF);
  r.set_routing_epoch(UINT64_MAX);
  return r;
}

// Stored records as the canonical encoder writes them: the walk decodes them itself, and gives
// the record that was encoded.
TEST(EdgeDecode, StoredRecordsDecodeWithoutTheStrictDecoder) {
  std::vector<v1::EdgeRecord> cases;
  cases.emplace_back();  // every field at its default: no bytes at all
  cases.push_back(full_edge());
  {
    v1::EdgeRecord r;  // the shape the loaders write: no optional field
    r.set_edge_uuid(uuid('a'));
    r.set_etype(1);
    r.set_src(uuid('b'));
    r.set_dst(uuid('c'));
    r.set_name("REL");
    r.set_t_created_us(1);
    cases.push_back(r);
  }
  {
    v1::EdgeRecord r;  // optional fields present at zero keep their presence
    r.set_t_expired_us(0);
    r.set_t_invalid_us(0);
    r.set_dst_shard(0);
    r.set_routing_epoch(0);
    cases.push_back(r);
  }
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    const std::string bytes = proto::encode_canonical(cases[i]);
    v1::EdgeRecord walked;
    EXPECT_TRUE(decode_edge_record_direct(bytes, &walked));
    EXPECT_EQ(proto::encode_canonical(walked), bytes);
    EXPECT_EQ(ours(bytes), bytes);
  }
}

std::string key(uint32_t number, uint32_t wire_type) {
  std::string k;
  uint64_t v = (uint64_t{number} << 3) | wire_type;
  while (v >= 0x80) {
    k.push_back(static_cast<char>(0x80 | (v & 0x7F)));
    v >>= 7;
  }
  k.push_back(static_cast<char>(v));
  return k;
}

std::string varint(uint64_t v) {
  std::string out;
  while (v >= 0x80) {
    out.push_back(static_cast<char>(0x80 | (v & 0x7F)));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
  return out;
}

std::string len(uint32_t number, std::string_view payload) {
  return key(number, 2) + varint(payload.size()) + std::string(payload);
}

// Bytes the canonical encoder never writes, valid or not: each gives exactly what the strict
// decoder gives (the same record, or the same error).
TEST(EdgeDecode, IrregularBytesDecodeAsTheStrictDecoderDecodesThem) {
  struct Case {
    const char* what;
    std::string bytes;
  };
  const std::vector<Case> cases = {
      {"fields out of order", len(4, uuid('d')) + len(1, uuid('e')) + key(2, 0) + varint(7)},
      {"a singular field twice: the later wins",
       len(5, "first") + len(5, "second") + key(9, 0) + varint(3) + key(9, 0) + varint(4)},
      {"an optional field twice", key(10, 0) + varint(9) + key(10, 0) + varint(0)},
      {"the checked parts twice: the later wins",
       len(1, uuid('a')) + len(3, uuid('x')) + len(8, "t1") + key(15, 0) + varint(3) +
           key(2, 0) + varint(9) + len(1, uuid('e')) + len(3, uuid('s')) + len(8, "t2") +
           key(15, 0) + varint(0) + key(2, 0) + varint(1)},
      {"episodes apart", len(13, "a") + len(5, "n") + len(13, "b")},
      {"a default written out", key(2, 0) + varint(0) + len(5, "")},
      {"a negative time", key(9, 0) + varint(static_cast<uint64_t>(-1))},
      {"an overlong varint", key(2, 0) + std::string("\x81\x80\x80\x00", 4)},
      {"an overlong key", std::string("\x90\x80\x00", 3) + varint(1)},
      {"a ten-byte varint at the 64-bit edge", key(16, 0) + std::string(9, '\xFF') + "\x01"},
      {"a ten-byte varint past 64 bits", key(16, 0) + std::string(9, '\xFF') + "\x02"},
      {"an eleven-byte varint", key(16, 0) + std::string(10, '\x80') + "\x01"},
      {"a type past 32 bits", key(2, 0) + varint(uint64_t{1} << 32)},
      {"a shard past 32 bits", key(15, 0) + varint((uint64_t{1} << 32) + 5)},
      {"a type past 16 bits", key(2, 0) + varint(70000)},
      {"an unknown varint field", key(17, 0) + varint(5) + len(5, "n")},
      {"an unknown length field", len(99, "xyz") + len(1, uuid('e'))},
      {"an unknown fixed64 field", key(20, 1) + std::string(8, '\x01')},
      {"an unknown fixed32 field", key(21, 5) + std::string(4, '\x01')},
      {"an unknown group", key(22, 3) + key(22, 4)},
      {"a lone end of group", key(22, 4)},
      {"field number 0", key(0, 0) + varint(1)},
      {"wire type 6", key(1, 6)},
      {"wire type 7", key(5, 7)},
      {"bytes given a varint", key(1, 0) + varint(16)},
      {"text given a varint", key(6, 0) + varint(1)},
      {"a number given bytes", len(9, "12345678")},
      {"an epoch as fixed64", key(16, 1) + std::string(8, '\0')},
      {"a length past the end", key(3, 2) + varint(40) + uuid('s')},
      {"a length past 64 bits", key(3, 2) + std::string(10, '\xFF')},
      {"a key cut short", std::string("\x80", 1)},
      {"a varint cut short", key(9, 0) + "\xFF"},
      {"bad UTF-8 in the name", len(5, "\xC3(")},
      {"bad UTF-8 in the fact", len(6, "ok \xED\xA0\x80")},    // a surrogate
      {"bad UTF-8 in the group", len(7, "\xF4\x90\x80\x80")},  // past U+10FFFF
      {"an overlong form in the fact", len(6, "\xC0\xAF")},
      {"any bytes in the ACL tag", len(8, "\xFF\xFF")},
      {"attributes", len(14, len(1, "k") + len(2, key(3, 0) + varint(1)))},
      {"attributes with a broken value", len(14, len(1, "k") + len(2, key(3, 2)))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(ours(c.bytes), strict(c.bytes));
  }
}

// Every cut and every changed byte of a full record: the same answer as the strict decoder.
TEST(EdgeDecode, DamagedRecordsFailAsTheStrictDecoderFails) {
  v1::EdgeRecord r = full_edge();
  (*r.mutable_attributes())["weight"].set_int_value(3);
  for (const v1::EdgeRecord& rec : {full_edge(), r}) {
    const std::string bytes = proto::encode_canonical(rec);
    for (size_t cut = 0; cut < bytes.size(); ++cut) {
      SCOPED_TRACE(cut);
      EXPECT_EQ(ours(bytes.substr(0, cut)), strict(bytes.substr(0, cut)));
    }
    for (size_t at = 0; at < bytes.size(); ++at) {
      for (const uint8_t flip : {0x80, 0x07, 0xFF, 0x40}) {
        SCOPED_TRACE(testing::Message() << "byte " << at << " ^ " << int(flip));
        std::string damaged = bytes;
        damaged[at] = static_cast<char>(static_cast<uint8_t>(damaged[at]) ^ flip);
        EXPECT_EQ(ours(damaged), strict(damaged));
      }
    }
  }
}

}  // namespace
}  // namespace kelvarin::graph
