// The canonical codec over the record schema: golden byte strings in both directions, the
// re-encoding of non-canonical input, and the strict reader's refusals.
#include "proto/canonical.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "kelvarin/v1/records.pb.h"
#include "proto/testutil/wire.h"
#include "types/acl_tag.h"

namespace kelvarin::proto {
namespace {

namespace v1 = kelvarin::v1;

using testutil::spaced_hex;
using testutil::unhex;

// EXPECT rather than ASSERT, because a function that returns a value cannot use gtest's ASSERT
// macros. On a refusal the test is marked failed and execution goes on with whatever m holds, so
// later checks in the caller may fail too.
template <typename M>
M decode_ok(const std::string& bytes) {
  M m;
  auto r = decode_canonical(bytes, &m);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().display());
  return m;
}

// Besides returning the error for the caller to inspect, this checks that the target still encodes
// to nothing after the refusal, so a test that uses it also covers the decoder's clean-up.
template <typename M>
CodecError decode_err(const std::string& bytes) {
  M m;
  auto r = decode_canonical(bytes, &m);
  EXPECT_FALSE(r.has_value()) << "decoded " << spaced_hex(bytes);
  // The error returned here is a placeholder that lets the caller go on. Its kind, Truncated, can
  // match what a caller expects, but the EXPECT above has already marked the test as failed.
  if (r) return CodecError(CodecError::Kind::Truncated, "unexpected success");
  // No partial message is left behind.
  EXPECT_EQ(encode_canonical(m), "");
  return r.error();
}

// Encodes m, checks the bytes, decodes them back and checks that the re-encoding is identical.
template <typename M>
void expect_round_trip(const M& m, std::string_view hex) {
  // Comparisons go through spaced_hex of the parsed bytes, so the spacing and letter case of the
  // golden text do not matter, and a mismatch prints as readable hex.
  std::string want = unhex(hex);
  std::string got = encode_canonical(m);
  EXPECT_EQ(spaced_hex(got), spaced_hex(want));
  // canonical_size is computed apart from the encoded string, so this ties the two together: a
  // size that disagrees with the golden length fails even when the bytes are right.
  EXPECT_EQ(canonical_size(m), want.size());
  // Decodes the golden bytes and not `got`, so the reader is tested against the fixed form even
  // when the encoder has just failed.
  M back = decode_ok<M>(want);
  EXPECT_EQ(spaced_hex(encode_canonical(back)), spaced_hex(want));
}

// n must not be negative: the cast to size_t would turn it into a huge length. It serves both for
// raw bytes and for runs of hex digits, where 32 digits make 16 bytes.
std::string repeat(char c, int n) { return std::string(static_cast<size_t>(n), c); }

// --- PValue --------------------------------------------------------------------------------------

v1::PValue pv_null() {
  // The null case carries a bool. It is set to true because the canonical form of null is 08 01;
  // input that says 08 00 is still null and is rewritten to 08 01.
  v1::PValue p;
  p.set_null_value(true);
  return p;
}
v1::PValue pv_int(int64_t i) {
  v1::PValue p;
  p.set_int_value(i);
  return p;
}
v1::PValue pv_bool(bool b) {
  v1::PValue p;
  p.set_bool_value(b);
  return p;
}

// Keys are the field number shifted left by three, or'ed with the wire type: int_value is field 3
// as a varint, so 3 << 3 | 0 = 0x18, and list_value is field 7 with a length, so 7 << 3 | 2 =
// 0x3A. Members of the oneof are written whenever they are set, even at their default value, which
// is why false, 0 and "" have bytes here.
TEST(CanonicalPValue, GoldenEncodings) {
  struct Case {
    const char* name;
    v1::PValue value;
    const char* hex;
  };
  std::vector<Case> cases;
  cases.push_back({"null", pv_null(), "08 01"});
  cases.push_back({"true", pv_bool(true), "10 01"});
  cases.push_back({"false", pv_bool(false), "10 00"});
  cases.push_back({"int 0", pv_int(0), "18 00"});
  // A negative int64 is written as its 64-bit two's complement, not zigzag. Nine groups of seven
  // bits cover 63 bits as FF, and the last bit needs a tenth byte, 01.
  cases.push_back({"int -1", pv_int(-1), "18 FF FF FF FF FF FF FF FF FF 01"});
  {
    v1::PValue p;
    p.set_float_value(1.5);
    // Doubles are eight little-endian bytes: 1.5 is 0x3FF8000000000000, so F8 3F comes last. The
    // key is 4 << 3 | 1 = 0x21.
    cases.push_back({"float 1.5", p, "21 00 00 00 00 00 00 F8 3F"});
  }
  {
    v1::PValue p;
    p.set_string_value("ab");
    cases.push_back({"string ab", p, "2A 02 61 62"});
  }
  {
    v1::PValue p;
    p.set_timestamp_us(0);
    cases.push_back({"timestamp 0", p, "30 00"});
  }
  {
    v1::PValue p;
    *p.mutable_list_value()->add_items() = pv_int(1);
    // Lengths count from the inside out: the item 18 01 is 2 bytes, its key and length make the
    // list 4 bytes, and that 4 follows the outer key 3A.
    cases.push_back({"list [1]", p, "3A 04 0A 02 18 01"});
  }
  {
    v1::PValue p;
    p.mutable_list_value();
    // Calling mutable_list_value() is enough to select the list case, so an empty list stays
    // distinct from a value with no kind: 3A 00 against no bytes at all.
    cases.push_back({"empty list", p, "3A 00"});
  }
  {
    v1::PValue p;
    (*p.mutable_map_value()->mutable_entries())["a"] = pv_null();
    // A map entry is a sub-message with the key as field 1 and the value as field 2. The entry
    // body 0A 01 61 12 02 08 01 is 7 bytes, and with its own key and length the map is 9.
    cases.push_back({"map a: null", p, "42 09 0A 07 0A 01 61 12 02 08 01"});
  }
  {
    v1::PValue p;
    auto& e = *p.mutable_map_value()->mutable_entries();
    // "b" goes in first but "a" is expected first: entries are ordered by key, not by insertion or
    // hash order. Without that order equal maps could encode to different bytes. The outer length
    // 0x12 is 18, two entries of 9 bytes.
    e["b"] = pv_int(2);
    e["a"] = pv_bool(true);
    cases.push_back({"map b, a", p, "42 12 0A 07 0A 01 61 12 02 10 01 0A 07 0A 01 62 12 02 18 02"});
  }
  {
    v1::PValue p;
    (*p.mutable_map_value()->mutable_entries())[""] = pv_int(1);
    // Unlike a oneof member, an entry's key is left out when it is empty, so the entry holds just
    // 12 02 18 01 and its length is 4.
    cases.push_back({"map empty key", p, "42 06 0A 04 12 02 18 01"});
  }
  {
    v1::PValue p;
    p.set_string_value("");
    cases.push_back({"empty string", p, "2A 00"});
  }
  {
    v1::PValue p;
    // The sign of the zero lands in the last of the eight bytes, 80. It survives because a oneof
    // member is written when set, with no comparison to the default; the plain float attention0 in
    // the enrichment goldens drops its -0.0.
    p.set_float_value(-0.0);
    cases.push_back({"oneof float keeps -0.0", p, "21 00 00 00 00 00 00 00 80"});
  }
  cases.push_back({"no kind", v1::PValue(), ""});
  {
    // Every list item is written, one without a kind as an empty message.
    v1::PValue p;
    p.mutable_list_value()->add_items();
    *p.mutable_list_value()->add_items() = pv_int(1);
    cases.push_back({"list with kindless item", p, "3A 06 0A 00 0A 02 18 01"});
  }
  {
    // A kindless map value is left out of its entry.
    v1::PValue p;
    (*p.mutable_map_value()->mutable_entries())["k"];
    cases.push_back({"map kindless value", p, "42 05 0A 03 0A 01 6B"});
  }
  for (const auto& c : cases) {
    // Names the table row in the output of a failing check, since the checks themselves sit in a
    // shared helper.
    SCOPED_TRACE(c.name);
    expect_round_trip(c.value, c.hex);
  }
}

// These inputs are accepted, but their bytes are not what the encoder would write. Decoding must
// settle on one meaning and re-encoding must give its single canonical form.
TEST(CanonicalPValue, NonCanonicalInputReencodesCanonically) {
  struct Case {
    const char* name;
    const char* in;
    const char* out;
  };
  // The rows follow protobuf's merge rules. With 18 05 2A 01 78 the string case comes later and
  // displaces the int, while two occurrences of the list case are merged, so their items are
  // concatenated. Fields 9, 10 and 11 are not declared in PValue, and one is skipped according to
  // its wire type: 5B (11 << 3 | 3) opens a group that runs to the matching 5C.
  const Case cases[] = {
      {"null false", "08 00", "08 01"},
      {"overlong varint", "18 80 00", "18 00"},
      {"later case replaces earlier", "18 05 2A 01 78", "2A 01 78"},
      {"lists merge", "3A 02 0A 00 3A 04 0A 02 18 01", "3A 06 0A 00 0A 02 18 01"},
      {"map entries sorted", "42 0E 0A 05 0A 01 62 12 00 0A 05 0A 01 61 12 00",
       "42 0A 0A 03 0A 01 61 0A 03 0A 01 62"},
      {"later equal key wins", "42 12 0A 07 0A 01 61 12 02 18 01 0A 07 0A 01 61 12 02 18 02",
       "42 09 0A 07 0A 01 61 12 02 18 02"},
      {"entry with value before key", "42 09 0A 07 12 02 18 01 0A 01 61",
       "42 09 0A 07 0A 01 61 12 02 18 01"},
      {"unknown field 9 dropped", "48 01 18 07", "18 07"},
      {"unknown fixed64 and length fields dropped", "51 01 02 03 04 05 06 07 08 5A 01 00 18 07",
       "18 07"},
      {"unknown group dropped", "5B 08 01 5C 18 07", "18 07"},
      {"unknown field inside a list item", "3A 06 0A 04 18 01 48 00", "3A 04 0A 02 18 01"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = decode_ok<v1::PValue>(unhex(c.in));
    EXPECT_EQ(spaced_hex(encode_canonical(m)), spaced_hex(unhex(c.out)));
  }
}

TEST(CanonicalPValue, MapEntryWithoutValueDecodesKindless) {
  // The entry 0A 01 6B has a key and no value. It must still create the key "k" with a value that
  // has no kind, which is what lets the "map kindless value" golden survive a round trip.
  auto m = decode_ok<v1::PValue>(unhex("42 05 0A 03 0A 01 6B"));
  ASSERT_EQ(m.map_value().entries().size(), 1u);
  EXPECT_EQ(m.map_value().entries().at("k").kind_case(), v1::PValue::KIND_NOT_SET);
}

// --- Strict reader -----------------------------------------------------------------------------

TEST(CanonicalDecode, MalformedInputIsRefusedWithItsPathAndDescription) {
  struct Case {
    const char* name;
    // A plain function pointer hides the message type, so one table can mix PValue, NodeRecord,
    // FusionWeights and ContextManifest rows. It takes the hex text itself, not decoded bytes, and
    // returns the full error text.
    std::string (*decode)(std::string_view);
    const char* hex;
    const char* text;  // after "failed to decode Protobuf message: "
  };
  auto pvalue = testutil::decode_failure<v1::PValue>;
  auto node = testutil::decode_failure<v1::NodeRecord>;
  auto fusion = testutil::decode_failure<v1::FusionWeights>;
  auto manifest = testutil::decode_failure<v1::ContextManifest>;
  // The path in a message shows where reading stopped. In 3A 03 0A 02 18 the item claims 2 bytes
  // with 1 left in the list, so the error belongs to PList.items. In 3A 04 0A 02 18 FF the lengths
  // fit and the varint inside the item is cut, so the path starts one level deeper at PValue.kind.
  // For keys, 80 80 80 80 10 is 0x10 << 28 = 2^32, just past the 32-bit range.
  const Case cases[] = {
      // Keys.
      {"field number 0", pvalue, "00 01", "invalid tag value: 0"},
      {"field number 0 with length type", pvalue, "02 00", "invalid tag value: 0"},
      {"wire type 6", pvalue, "0E 01", "invalid wire type value: 6"},
      {"wire type 7", pvalue, "0F 01", "invalid wire type value: 7"},
      {"unknown field with wire type 6", pvalue, "4E", "invalid wire type value: 6"},
      {"key of 2^32", pvalue, "80 80 80 80 10", "invalid key value: 4294967296"},
      {"key of 2^35", pvalue, "80 80 80 80 80 01", "invalid key value: 34359738368"},
      {"key longer than ten bytes", pvalue, "80 80 80 80 80 80 80 80 80 80 01", "invalid varint"},
      {"truncated key", pvalue, "80", "buffer underflow"},
      // Groups.
      {"stray end group", pvalue, "0C", "unexpected end group tag"},
      {"end group of a declared field", pvalue, "1C", "unexpected end group tag"},
      {"end group inside a sub-message", pvalue, "3A 01 0C",
       "PValue.kind: unexpected end group tag"},
      {"unterminated group", pvalue, "5B 08 01", "buffer underflow"},
      {"mismatched end group", pvalue, "5B 64", "unexpected end group tag"},
      // Values.
      {"truncated varint value", pvalue, "18 FF FF", "PValue.kind: buffer underflow"},
      {"varint longer than ten bytes", pvalue, "18 FF FF FF FF FF FF FF FF FF FF 01",
       "PValue.kind: invalid varint"},
      {"varint beyond 64 bits", pvalue, "18 FF FF FF FF FF FF FF FF FF 7F",
       "PValue.kind: invalid varint"},
      {"truncated fixed64", pvalue, "21 00 00 00", "PValue.kind: buffer underflow"},
      {"length beyond the input", pvalue, "2A 05 61 62", "PValue.kind: delimited length exceeded"},
      {"huge length", pvalue, "2A FF FF FF FF FF FF FF FF 7F",
       "PValue.kind: delimited length exceeded"},
      {"sub-message beyond the input", pvalue, "3A 04 0A 02 18",
       "PValue.kind: delimited length exceeded"},
      {"length beyond the enclosing sub-message", pvalue, "3A 03 0A 02 18",
       "PList.items: PValue.kind: delimited length exceeded"},
      {"truncated inside a nested value", pvalue, "3A 04 0A 02 18 FF",
       "PValue.kind: PList.items: PValue.kind: buffer underflow"},
      {"nested bytes beyond their sub-message", manifest, "0A 03 0A 05 00",
       "Entry.uuid: ContextManifest.entries: delimited length exceeded"},
      // UTF-8.
      {"invalid UTF-8 string", pvalue, "2A 02 C3 28",
       "PValue.kind: invalid string value: data is not UTF-8 encoded"},
      {"overlong UTF-8", pvalue, "2A 02 C0 80",
       "PValue.kind: invalid string value: data is not UTF-8 encoded"},
      {"UTF-8 surrogate", pvalue, "2A 03 ED A0 80",
       "PValue.kind: invalid string value: data is not UTF-8 encoded"},
      {"invalid UTF-8 map key", pvalue, "42 05 0A 03 0A 01 FF",
       "EntriesEntry.key: PMap.entries: PValue.kind: invalid string value: data is not UTF-8 "
       "encoded"},
      {"invalid UTF-8 attribute value", node, "42 09 0A 01 6B 12 04 2A 02 C3 28",
       "PValue.kind: AttributesEntry.value: NodeRecord.attributes: invalid string value: data is "
       "not UTF-8 encoded"},
      // Declared fields with a wire type that is not theirs.
      {"bool as length-delimited", pvalue, "0A 00",
       "PValue.kind: invalid wire type: LengthDelimited (expected Varint)"},
      {"double as fixed32", pvalue, "25 00 00 00 00",
       "PValue.kind: invalid wire type: ThirtyTwoBit (expected SixtyFourBit)"},
      {"int64 as fixed32", pvalue, "1D 01 02 03 04 10 01",
       "PValue.kind: invalid wire type: ThirtyTwoBit (expected Varint)"},
      {"string as varint", pvalue, "28 01",
       "PValue.kind: invalid wire type: Varint (expected LengthDelimited)"},
      {"sub-message as start group", pvalue, "3B 3C",
       "PValue.kind: invalid wire type: StartGroup (expected LengthDelimited)"},
      {"map entry as fixed64", node, "41 00 00 00 00 00 00 00 00",
       "NodeRecord.attributes: invalid wire type: SixtyFourBit (expected LengthDelimited)"},
      {"map key as varint", node, "42 02 08 01",
       "AttributesEntry.key: NodeRecord.attributes: invalid wire type: Varint (expected "
       "LengthDelimited)"},
      {"plain field outside a oneof", node, "18 01",
       "NodeRecord.name: invalid wire type: Varint (expected LengthDelimited)"},
      {"singular uint32 is never packed", fusion, "12 01 05",
       "FusionWeights.dims: invalid wire type: LengthDelimited (expected Varint)"},
      {"repeated uint32 as fixed32", node, "15 05 00 00 00",
       "NodeRecord.labels: invalid wire type: ThirtyTwoBit (expected Varint)"},
      {"repeated float as varint", fusion, "08 01",
       "FusionWeights.weights: invalid wire type: Varint (expected ThirtyTwoBit)"},
      // Packed runs.
      {"packed varint run cut short", node, "12 02 05 FF", "NodeRecord.labels: buffer underflow"},
      {"packed fixed32 run of three bytes", fusion, "0A 03 00 00 00",
       "FusionWeights.weights: buffer underflow"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The whole text is compared, path included, so a change to a message's wording or to the
    // order of the path fails here.
    EXPECT_EQ(c.decode(c.hex), std::string("failed to decode Protobuf message: ") + c.text);
  }
}

// The key of (number, wire type) written in exactly `len` bytes: its varint, padded with empty
// seven-bit groups.
std::string padded_key(uint32_t number, uint32_t wire_type, size_t len) {
  // Field 3 as a varint with len 3: v is 0x18, the loop pushes 98 and then 80 once v has dropped
  // to 0, and the final byte is 00. Readers still get 0x18 from 98 80 00. len must be at least 1.
  uint64_t v = uint64_t{number} << 3 | wire_type;
  std::string out;
  for (size_t i = 0; i + 1 < len; ++i, v >>= 7) out.push_back(static_cast<char>(0x80 | (v & 0x7F)));
  out.push_back(static_cast<char>(v));
  // After the last byte nothing may be left over. Field 15 gives 15 << 3 = 0x78, which still fits
  // seven bits, so both field numbers used below work from a length of 1 upwards.
  EXPECT_EQ(v >> 7, 0u) << "key does not fit " << len << " bytes";
  return out;
}

// Protobuf's own parser reads a key from at most five bytes. A key padded to six to ten bytes,
// though its value fits 32 bits, is refused here too, wherever it stands, so that the two parsers
// agree on which byte strings are messages.
TEST(CanonicalDecode, KeysLongerThanFiveBytesAreRefusedAsProtobufDoes) {
  // wrap puts the padded key in one position of an otherwise valid message. The contexts are built
  // so that an accepted message ends with int_value 5, which lets one check serve them all.
  struct Context {
    const char* name;
    std::string (*wrap)(const std::string& int_value_key);
  };
  const Context contexts[] = {
      {"declared field", [](const std::string& k) { return k + unhex("05"); }},
      {"unknown field",
       [](const std::string& k) {
         // The same padding on the key of field 15 (not declared), then the declared field.
         return padded_key(15, 0, k.size()) + unhex("01 18 05");
       }},
      {"inside a sub-message",
       [](const std::string& k) {
         // The lengths are written as single raw bytes, which is a valid varint only below 128.
         // The longest key gives an item of 11 bytes and a list of 13. The trailing 18 05 then
         // replaces the list case with the int.
         std::string item = k + unhex("05");
         std::string list = unhex("0a") + static_cast<char>(item.size()) + item;
         return unhex("3a") + static_cast<char>(list.size()) + list + unhex("18 05");
       }},
      {"inside a skipped group",
       [](const std::string& k) { return unhex("5b") + k + unhex("05 5c 18 05"); }},
  };
  for (const Context& ctx : contexts) {
    // Ten bytes is the longest varint for 64 bits, so these lengths stay within what a value could
    // use; the refusal from six bytes on is a rule for keys alone.
    for (size_t len = 1; len <= 10; ++len) {
      const std::string bytes = ctx.wrap(padded_key(3, 0, len));
      SCOPED_TRACE(fmt::format("{}, {}-byte key: {}", ctx.name, len, spaced_hex(bytes)));
      const bool want = len <= 5;
      v1::PValue ours;
      auto r = decode_canonical(bytes, &ours);
      v1::PValue theirs;
      // Checks the claim about protobuf itself and not just this codec, so a protobuf library with
      // a different limit shows up here.
      EXPECT_EQ(theirs.ParseFromString(bytes), want);
      if (want) {
        ASSERT_TRUE(r.has_value()) << r.error().display();
        EXPECT_EQ(ours.int_value(), 5);
        // Protobuf keeps unknown fields in the message it parses, so equal output also depends on
        // the encoder leaving them out.
        EXPECT_EQ(spaced_hex(encode_canonical(ours)), spaced_hex(encode_canonical(theirs)));
      } else {
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().kind(), CodecError::Kind::BadVarint);
        EXPECT_EQ(r.error().message(), "invalid varint");
      }
    }
  }
}

// The packed form (key 12) and the single form (key 10) belong to the same field 2. 300 is AC 02:
// the low seven bits 0x2C = 44 with the continuation bit, then 2 x 128.
TEST(CanonicalDecode, RepeatedNumbersAreReadPackedAndUnpacked) {
  // labels 5, 300 packed, then 7 unpacked, then 8, 9 packed: all append in wire order.
  auto rec = decode_ok<v1::NodeRecord>(unhex("12 03 05 AC 02 10 07 12 02 08 09"));
  EXPECT_EQ(std::vector<uint32_t>(rec.labels().begin(), rec.labels().end()),
            (std::vector<uint32_t>{5, 300, 7, 8, 9}));
  // Re-encoded as one packed run.
  EXPECT_EQ(spaced_hex(encode_canonical(rec)), spaced_hex(unhex("12 06 05 AC 02 07 08 09")));
}

// message() is the bare reason, without the path or the "failed to decode" prefix, so callers can
// test kind, reason and path separately.
TEST(CanonicalDecode, ErrorKeepsTheStructuredPathInnermostFirst) {
  // NodeRecord.attributes["k"] = PValue{string_value: C3 28}.
  CodecError e = decode_err<v1::NodeRecord>(unhex("42 09 0A 01 6B 12 04 2A 02 C3 28"));
  EXPECT_EQ(e.kind(), CodecError::Kind::InvalidUtf8);
  EXPECT_EQ(e.message(), "invalid string value: data is not UTF-8 encoded");
  // The order is the one in which the error passes outwards through the nested readers: the field
  // that failed first, the record's own field last.
  std::vector<std::string> want = {"PValue.kind", "AttributesEntry.value", "NodeRecord.attributes"};
  EXPECT_EQ(e.path(), want);

  // A failure in the outermost message's own keys has no path.
  CodecError top = decode_err<v1::PValue>(unhex("00"));
  EXPECT_EQ(top.kind(), CodecError::Kind::InvalidTag);
  EXPECT_TRUE(top.path().empty());

  CodecError wt = decode_err<v1::PValue>(unhex("28 01"));
  EXPECT_EQ(wt.kind(), CodecError::Kind::WrongWireType);
  EXPECT_EQ(wt.message(), "invalid wire type: Varint (expected LengthDelimited)");
}

// Attributes of a NodeRecord: "k" -> `depth` nested lists around an Int.
std::string node_with_nested_lists(int depth) {
  // Built from the inside out, so the loop itself does not recurse. Depth 0 leaves the plain int,
  // and one step adds two messages: a PList and the PValue that holds it.
  v1::NodeRecord rec;
  v1::PValue inner = pv_int(1);
  for (int i = 0; i < depth; ++i) {
    v1::PValue outer;
    *outer.mutable_list_value()->add_items() = std::move(inner);
    inner = std::move(outer);
  }
  (*rec.mutable_attributes())["k"] = std::move(inner);
  return encode_canonical(rec);
}

TEST(CanonicalDecode, RecursionBudget) {
  // Entry and PValue cost two units, each list level two more: 49 list levels fit in 100.
  decode_ok<v1::NodeRecord>(node_with_nested_lists(49));
  // 50 levels need 2 + 50 x 2 = 102 units, past the budget of 100, while 49 levels use exactly
  // 100.
  CodecError e = decode_err<v1::NodeRecord>(node_with_nested_lists(50));
  EXPECT_EQ(e.kind(), CodecError::Kind::RecursionLimit);
  EXPECT_EQ(e.message(), "recursion limit reached");
  // ASSERT, because calling back() on an empty path is undefined.
  ASSERT_FALSE(e.path().empty());
  EXPECT_EQ(e.path().back(), "NodeRecord.attributes");

  // As the outermost message, a PValue holds 50 list levels (100 units) and no more.
  auto nested_pvalue = [](int depth) {
    v1::PValue inner = pv_int(1);
    for (int i = 0; i < depth; ++i) {
      v1::PValue outer;
      *outer.mutable_list_value()->add_items() = std::move(inner);
      inner = std::move(outer);
    }
    return encode_canonical(inner);
  };
  // The outermost message is not charged, so 50 levels cost 50 x 2 = 100 units, and 51 cost 102.
  decode_ok<v1::PValue>(nested_pvalue(50));
  EXPECT_EQ(decode_err<v1::PValue>(nested_pvalue(51)).kind(), CodecError::Kind::RecursionLimit);

  // Unknown groups cost budget like sub-messages.
  std::string groups;
  // The groups are opened and never closed, so with too few of them the input would end in a
  // buffer underflow. Getting RecursionLimit shows that the 101st opening key is refused before
  // the end of input is reached.
  for (int i = 0; i < 101; ++i) groups += "\x5B";
  EXPECT_EQ(decode_err<v1::PValue>(groups).kind(), CodecError::Kind::RecursionLimit);
}

// Merging is all or nothing: the bad string belongs to the same oneof as the int, and a decoder
// that wrote straight into the target could have cleared the int before finding the error. The
// second merge shows that a good input does replace it.
TEST(CanonicalDecode, MergeKeepsTargetOnFailure) {
  v1::PValue p = pv_int(7);
  auto r = merge_canonical(unhex("2A 02 C3 28"), &p);
  EXPECT_FALSE(r.has_value());
  EXPECT_EQ(p.int_value(), 7);
  ASSERT_TRUE(merge_canonical(unhex("10 01"), &p).has_value());
  EXPECT_TRUE(p.bool_value());

  v1::NodeRecord rec;
  (*rec.mutable_attributes())["a"] = pv_int(1);
  (*rec.mutable_attributes())["b"] = pv_int(2);
  // Merging an entry with an existing key replaces it.
  ASSERT_TRUE(merge_canonical(unhex("42 07 0A 01 61 12 02 18 09"), &rec).has_value());
  EXPECT_EQ(rec.attributes().size(), 2u);
  EXPECT_EQ(rec.attributes().at("a").int_value(), 9);
  // The untouched entry "b" keeps its value 2, and the merged map is written in key order again.
  EXPECT_EQ(spaced_hex(encode_canonical(rec)),
            spaced_hex(unhex("42 07 0A 01 61 12 02 18 09 42 07 0A 01 62 12 02 18 02")));
}

TEST(CanonicalUtf8, Validator) {
  EXPECT_TRUE(is_valid_utf8(""));
  EXPECT_TRUE(is_valid_utf8("plain"));
  // Well-formed sequences of two, three and four bytes in one string; the next line is the highest
  // code point, U+10FFFF.
  EXPECT_TRUE(is_valid_utf8("\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"));
  EXPECT_TRUE(is_valid_utf8("\xF4\x8F\xBF\xBF"));
  EXPECT_FALSE(is_valid_utf8("\xF4\x90\x80\x80"));  // above U+10FFFF
  EXPECT_FALSE(is_valid_utf8("\xE0\x80\x80"));      // overlong
  EXPECT_FALSE(is_valid_utf8("\xE2\x82"));          // truncated
  EXPECT_FALSE(is_valid_utf8("\x80"));              // stray continuation
  // F5 as a lead byte would start at 5 << 18 = 0x140000, already above U+10FFFF, so no
  // continuation bytes can make it valid.
  EXPECT_FALSE(is_valid_utf8("\xF5\x80\x80\x80"));
}

// --- Graph records ------------------------------------------------------------------------------

v1::NodeRecord golden_node() {
  // Must stay in step with kGoldenNode, which holds the same record as bytes. Changing a field
  // here means changing that text and its expected size of 49.
  v1::NodeRecord rec;
  rec.set_uuid(repeat('\x11', 16));
  rec.add_labels(1);
  rec.set_name("x");
  rec.set_group_id("g");
  // The tag is built by count because a string made from a plain literal would end at its first
  // zero byte.
  rec.set_acl_tag(repeat('\0', 9));
  rec.set_created_at_us(5);
  (*rec.mutable_attributes())["k"] = pv_int(1);
  return rec;
}

// The fields stand in field-number order, and the label is a packed run even though there is just
// one: 12 01 01. The text also serves as a fuzz seed and as the input of the ACL tag test.
constexpr const char* kGoldenNode =
    "0A 10 11 11 11 11 11 11 11 11 11 11 11 11 11 11 11 11 12 01 01 1A 01 78 22 01 67 2A 09 00 "
    "00 00 00 00 00 00 00 00 30 05 42 07 0A 01 6B 12 02 18 01";

v1::EdgeRecord golden_edge() {
  v1::EdgeRecord rec;
  rec.set_edge_uuid(repeat('\xEE', 16));
  rec.set_etype(2);
  rec.set_src(repeat('\xAA', 16));
  rec.set_dst(repeat('\xBB', 16));
  rec.set_t_created_us(7);
  // Setting 0 is not the same as leaving the field unset: the field tracks presence, so this
  // produces the bytes 50 00.
  rec.set_t_expired_us(0);
  rec.set_dst_shard(3);
  rec.set_routing_epoch(9);
  return rec;
}

std::string golden_edge_hex() {
  // 32 hex digits make the 16 bytes announced by the length 10. The last field is number 16, whose
  // key 16 << 3 = 128 no longer fits seven bits and takes two bytes, 80 01, before the value 09.
  return "0A 10" + repeat('E', 32) + "10 02 1A 10" + repeat('A', 32) + "22 10" + repeat('B', 32) +
         "48 07 50 00 78 03 80 01 09";
}

TEST(CanonicalGraphRecords, GoldenNodeRecord) {
  // Guards the golden text itself, so a dropped or doubled byte is reported as a wrong size before
  // the record comparison.
  EXPECT_EQ(unhex(kGoldenNode).size(), 49u);
  expect_round_trip(golden_node(), kGoldenNode);
}

TEST(CanonicalGraphRecords, GoldenEdgeRecord) {
  EXPECT_EQ(unhex(golden_edge_hex()).size(), 65u);
  expect_round_trip(golden_edge(), golden_edge_hex());
  auto back = decode_ok<v1::EdgeRecord>(unhex(golden_edge_hex()));
  EXPECT_TRUE(back.has_t_expired_us());
  EXPECT_FALSE(back.has_t_valid_us());
  EXPECT_EQ(back.routing_epoch(), 9u);

  // Absent and present-zero expiry are different records.
  v1::EdgeRecord current = golden_edge();
  current.clear_t_expired_us();
  EXPECT_NE(encode_canonical(current), encode_canonical(golden_edge()));
  // Omitting the field must also read back as absent, not as a present zero.
  EXPECT_FALSE(decode_ok<v1::EdgeRecord>(encode_canonical(current)).has_t_expired_us());
}

TEST(CanonicalGraphRecords, EpisodesAndLabels) {
  v1::EdgeRecord rec;
  rec.add_episodes("");
  rec.add_episodes("ab");
  // Every episode is written, the empty one included.
  expect_round_trip(rec, "6A 00 6A 02 61 62");

  v1::NodeRecord node;
  node.add_labels(1);
  node.add_labels(300);
  node.add_labels(0);
  // Zero is a default value, but inside a packed run it has to be kept, or the later labels would
  // shift and the count would change. The length 4 is 01, AC 02 and 00.
  expect_round_trip(node, "12 04 01 AC 02 00");
  // Labels written unpacked are read too, and appended to packed ones.
  auto back = decode_ok<v1::NodeRecord>(unhex("10 01 12 02 AC 02 10 00"));
  EXPECT_EQ(spaced_hex(encode_canonical(back)), spaced_hex(unhex("12 04 01 AC 02 00")));
}

TEST(CanonicalGraphRecords, SchemaMapAndDedupEntry) {
  // Entry keys and values at their defaults are both left out, independently: "a" with 0 keeps
  // just its key, 0A 01 61, and the empty name with 6 keeps just its value, 10 06.
  v1::SchemaMap sm;
  (*sm.mutable_labels())["b"] = 7;
  (*sm.mutable_labels())["a"] = 0;  // a default value is left out of its entry
  (*sm.mutable_etypes())[""] = 6;
  expect_round_trip(sm, "12 03 0A 01 61 12 05 0A 01 62 10 07 1A 02 10 06");

  v1::DedupEntry d;
  d.set_applied_index(300);
  d.set_expires_at_us(-1);
  // The unset field 2 leaves no trace, so key 18 (field 3) follows the first value directly. -1
  // takes ten bytes, as for PValue's int.
  expect_round_trip(d, "08 AC 02 18 FF FF FF FF FF FF FF FF FF 01");
}

TEST(CanonicalGraphRecords, AclTagBytesAreCarriedNotChecked) {
  // The codec carries an out-of-range tag byte; the readers reject it through AclTag::from_bytes.
  v1::NodeRecord rec = golden_node();
  // One tag byte and eight more give the nine bytes that AclTag expects, so the refusal below is
  // due to the tag byte and not to the length.
  rec.set_acl_tag("\x03" + repeat('\0', 8));
  auto back = decode_ok<v1::NodeRecord>(encode_canonical(rec));
  ASSERT_EQ(back.acl_tag(), rec.acl_tag());
  // Must come before the span is built: the span has a fixed extent of 9 and would read past a
  // shorter string. raw points into `back`, which has to stay alive while it is used.
  ASSERT_EQ(back.acl_tag().size(), types::AclTag::kEncodedSize);
  const auto* raw = reinterpret_cast<const uint8_t*>(back.acl_tag().data());
  auto tag = types::AclTag::from_bytes(std::span<const uint8_t, 9>(raw, 9));
  ASSERT_FALSE(tag.has_value());
  EXPECT_EQ(tag.error().tag_byte, 3);

  // The golden record's tag is the Group tag of the empty group name.
  auto golden = decode_ok<v1::NodeRecord>(unhex(kGoldenNode));
  const auto* graw = reinterpret_cast<const uint8_t*>(golden.acl_tag().data());
  auto gtag = types::AclTag::from_bytes(std::span<const uint8_t, 9>(graw, 9));
  ASSERT_TRUE(gtag.has_value());
  EXPECT_EQ(*gtag, types::AclTag::group_for(""));
}

// --- Enrichment and session records --------------------------------------------------------------

TEST(CanonicalEnrichmentRecords, Goldens) {
  struct Case {
    const char* name;
    // Held through the base class so that one table can carry several record types. The pointer
    // makes Case move-only, hence the std::move when rows are added.
    std::unique_ptr<google::protobuf::Message> msg;
    const char* hex;
  };
  std::vector<Case> cases;
  {
    auto m = std::make_unique<v1::SessionMessage>();
    m->set_kind(v1::EPISODE_KIND_TEXT);
    m->set_content("hi");
    m->set_attention0(1.0f);
    cases.push_back({"session message", std::move(m), "08 01 12 02 68 69 3D 00 00 80 3F"});
  }
  {
    auto m = std::make_unique<v1::SessionMessage>();
    // A plain float is compared with zero, and -0.0 equals 0.0, so the field is omitted and its
    // sign is lost, unlike a float inside PValue's oneof.
    m->set_attention0(-0.0f);
    cases.push_back({"attention0 -0.0 omitted", std::move(m), ""});
  }
  {
    auto m = std::make_unique<v1::SessionMessage>();
    // Sub-messages track presence: touching origin is enough to have it written, with length 0.
    m->mutable_origin();
    cases.push_back({"empty origin written", std::move(m), "32 00"});
  }
  cases.push_back({"default checkpoint", std::make_unique<v1::EnrichCheckpoint>(), ""});
  {
    auto m = std::make_unique<v1::EnrichCheckpoint>();
    m->mutable_lease();
    cases.push_back({"checkpoint with empty lease", std::move(m), "2A 00"});
  }
  {
    auto m = std::make_unique<v1::EnrichCheckpoint>();
    (*m->mutable_stage_prompt_versions())[5] = "v2";
    (*m->mutable_stage_prompt_versions())[2] = "v1";
    (*m->mutable_stage_prompt_versions())[7] = "";
    // Added as 5, 2, 7 and expected as 2, 5, 7: integer keys are sorted too. The last entry is 62
    // 02 08 07, because an empty version is left out as a default.
    cases.push_back({"prompt versions in stage order, empty version only its key", std::move(m),
                     "62 06 08 02 12 02 76 31 62 06 08 05 12 02 76 32 62 02 08 07"});
  }
  {
    auto m = std::make_unique<v1::EnrichCheckpoint>();
    // The number has no named enumerator that this test relies on. It must pass through unchanged,
    // 0x2A being 42, so that a reader does not lose states it does not know.
    m->set_state(static_cast<v1::EnrichState>(42));
    cases.push_back({"unknown enum number kept", std::move(m), "08 2A"});
  }
  {
    auto m = std::make_unique<v1::EnrichCheckpoint>();
    // Enum numbers are sign-extended to 64 bits before they are written, so -1 takes ten bytes and
    // not five.
    m->set_enrich_mode(static_cast<v1::EnrichMode>(-1));
    cases.push_back({"negative enum number", std::move(m), "50 FF FF FF FF FF FF FF FF FF 01"});
  }
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string want = unhex(c.hex);
    EXPECT_EQ(spaced_hex(encode_canonical(*c.msg)), spaced_hex(want));
    // expect_round_trip needs the concrete type to declare its result, so the round trip is
    // spelled out here; New() makes an empty message of the same type as the original.
    std::unique_ptr<google::protobuf::Message> back(c.msg->New());
    ASSERT_TRUE(decode_canonical(want, back.get()).has_value());
    EXPECT_EQ(spaced_hex(encode_canonical(*back)), spaced_hex(want));
  }

  auto sm = decode_ok<v1::SessionMessage>(unhex("08 01 12 02 68 69"));
  EXPECT_EQ(sm.attention0(), 0.0f);  // absent attention reads as zero
  auto cp = decode_ok<v1::EnrichCheckpoint>(unhex("08 2A"));
  EXPECT_EQ(static_cast<int>(cp.state()), 42);
}

TEST(CanonicalEnrichmentRecords, UnknownFieldDroppedOnReencode) {
  // state 3, then an unknown field 99 (varint), then attempt 1.
  auto cp = decode_ok<v1::EnrichCheckpoint>(unhex("08 03 98 06 05 20 01"));
  // 98 06 is the key of field 99: 99 << 3 = 792 = 24 + 6 x 128. The known fields on both sides of
  // it must survive, which shows that the reader skipped exactly its one value byte.
  EXPECT_EQ(spaced_hex(encode_canonical(cp)), spaced_hex(unhex("08 03 20 01")));
}

// --- Signal, dream and context records ----------------------------------------------------------

TEST(CanonicalDreamRecords, Goldens) {
  v1::DreamScope scope;
  // The empty group id is a oneof member, so it is written and tells a scope with a target from
  // one without.
  scope.set_group_id("");
  expect_round_trip(scope, "0A 00");
  EXPECT_EQ(decode_ok<v1::DreamScope>(unhex("0A 00")).target_case(), v1::DreamScope::kGroupId);

  v1::DreamJob job;
  // An empty scope is present, and has_scope() must still say so after the round trip.
  job.mutable_scope();
  expect_round_trip(job, "12 00");
  EXPECT_TRUE(decode_ok<v1::DreamJob>(unhex("12 00")).has_scope());

  // A later target replaces an earlier one.
  auto s2 = decode_ok<v1::DreamScope>(unhex("0A 01 67 12 01 01"));
  EXPECT_EQ(s2.target_case(), v1::DreamScope::kContentId);
  EXPECT_EQ(spaced_hex(encode_canonical(s2)), "12 01 01");

  v1::FusionWeights fw;
  // 0.125f is 0x3E000000, stored little-endian as 00 00 00 3E. Eight of them make a run of 32 =
  // 0x20 bytes, and 2 + 32 + 2 gives the 36 checked below.
  for (int i = 0; i < 8; ++i) fw.add_weights(0.125f);
  fw.set_dims(8);
  std::string hex = "0A 20";
  for (int i = 0; i < 8; ++i) hex += " 00 00 00 3E";
  hex += " 10 08";
  EXPECT_EQ(unhex(hex).size(), 36u);
  expect_round_trip(fw, hex);

  // Weights written unpacked are read too.
  auto unpacked = decode_ok<v1::FusionWeights>(unhex("0D 00 00 00 3E 0D 00 00 80 3F"));
  // ASSERT, because the next line reads index 1, which must exist.
  ASSERT_EQ(unpacked.weights_size(), 2);
  EXPECT_EQ(unpacked.weights(1), 1.0f);
  EXPECT_EQ(decode_err<v1::FusionWeights>(unhex("0A 03 00 00 00")).kind(),
            CodecError::Kind::Truncated);

  v1::ContextManifest cm;
  // The first entry is left empty and still appears as 0A 00, since dropping it would change the
  // number and positions of the entries.
  cm.add_entries();
  auto* e = cm.add_entries();
  e->set_uuid("u");
  e->set_score(2.0f);
  expect_round_trip(cm, "0A 00 0A 08 0A 01 75 15 00 00 00 40");

  v1::CoherenceStats cs;
  // Touched before coherence is set, yet written after it: output follows field numbers, not the
  // order of the setters.
  cs.mutable_counters();
  cs.set_coherence(1.0);
  expect_round_trip(cs, "09 00 00 00 00 00 00 F0 3F 12 00");

  v1::CoactCounter cc;
  cc.set_potentiated(true);
  cc.set_weight(std::numeric_limits<float>::quiet_NaN());
  // NaN is not the default and is written; its bits survive.
  auto back = decode_ok<v1::CoactCounter>(encode_canonical(cc));
  // isnan and not EXPECT_EQ, because a NaN never compares equal, not even to itself.
  EXPECT_TRUE(std::isnan(back.weight()));
  EXPECT_TRUE(back.potentiated());
}

// --- Decode never crashes -----------------------------------------------------------------------

// Random mutations of golden bytes, decoded as several record types. Whatever decodes must
// re-encode to a fixed point of the codec. KELVARIN_FUZZ_ITERATIONS raises the count.
TEST(CanonicalFuzz, MutatedGoldensNeverCrash) {
  // Seeds are valid encodings, so a few edits tend to get past the first key and reach deeper
  // code. The nested one uses 2 + 48 x 2 = 98 of the 100 recursion units, so small changes can
  // bring it to the limit.
  std::vector<std::string> seeds = {
      unhex(kGoldenNode),
      unhex(golden_edge_hex()),
      unhex("42 12 0A 07 0A 01 61 12 02 10 01 0A 07 0A 01 62 12 02 18 02"),
      unhex("08 01 12 02 68 69 3D 00 00 80 3F"),
      unhex("62 06 08 02 12 02 76 31 62 06 08 05 12 02 76 32 2A 00"),
      node_with_nested_lists(48),
  };
  // These serve as prototypes: the loop calls New() on them for fresh messages and never fills
  // them.
  std::vector<std::unique_ptr<google::protobuf::Message>> protos;
  protos.push_back(std::make_unique<v1::PValue>());
  protos.push_back(std::make_unique<v1::NodeRecord>());
  protos.push_back(std::make_unique<v1::EdgeRecord>());
  protos.push_back(std::make_unique<v1::EnrichCheckpoint>());
  protos.push_back(std::make_unique<v1::SessionMessage>());
  protos.push_back(std::make_unique<v1::DreamJob>());

  int iterations = 3000;
  if (const char* env = std::getenv("KELVARIN_FUZZ_ITERATIONS")) iterations = std::atoi(env);
  // The seed is fixed, and numbers are drawn with % and not with library distributions, whose
  // results differ between implementations, so a failing round can be repeated.
  std::mt19937_64 rng(0x6b656c76);
  for (int it = 0; it < iterations; ++it) {
    std::string b = seeds[rng() % seeds.size()];
    int edits = 1 + static_cast<int>(rng() % 4);
    // Erasing can use up the string, and the next draw takes a remainder by its size, so the edits
    // stop once it is empty.
    for (int k = 0; k < edits && !b.empty(); ++k) {
      size_t at = rng() % b.size();
      switch (rng() % 4) {
        case 0:
          b[at] = static_cast<char>(rng());
          break;
        case 1:
          b[at] = static_cast<char>(b[at] ^ (1 << (rng() % 8)));
          break;
        case 2:
          // erase clips the count at the end of the string, so asking for up to 3 bytes near the
          // end is fine.
          b.erase(at, 1 + rng() % 3);
          break;
        default:
          b.insert(at, 1, static_cast<char>(rng()));
          break;
      }
    }
    for (const auto& proto : protos) {
      std::unique_ptr<google::protobuf::Message> m(proto->New());
      // A refusal is a normal outcome for mutated bytes. The checks below apply to inputs that
      // decode, and the same bytes are offered to each record type in turn.
      if (!decode_canonical(b, m.get())) continue;
      std::string once = encode_canonical(*m);
      std::unique_ptr<google::protobuf::Message> again(proto->New());
      auto r = decode_canonical(once, again.get());
      ASSERT_TRUE(r.has_value()) << spaced_hex(b) << ": " << r.error().display();
      // The mutated input need not equal its first encoding, since it may be non-canonical, but a
      // second decode and encode must change nothing more.
      ASSERT_EQ(spaced_hex(encode_canonical(*again)), spaced_hex(once)) << spaced_hex(b);
    }
  }
}

}  // namespace
}  // namespace kelvarin::proto
