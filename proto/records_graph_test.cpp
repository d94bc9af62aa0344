// Schema-map migration, de-duplication expiry and the diagnostic text of records.
#include "proto/records_graph.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "common/hex.h"
#include "kelvarin/v1/records.pb.h"
#include "proto/canonical.h"

namespace kelvarin::proto {
namespace {

namespace v1 = kelvarin::v1;
using Names = std::map<std::string, uint32_t>;

// Each row gives the stored maps and the two maps expected after loading. Legacy entries may turn
// up only with id 6 or higher, and only among the labels.
TEST(SchemaMapLoad, LegacyEntriesMigrate) {
  struct Case {
    const char* name;
    Names entries, labels, etypes;
    Names want_labels, want_etypes;
  };
  const Case cases[] = {
      {"custom legacy id becomes a label, seeded range dropped",
       {{"Person", 7}, {"Entity", 1}},
       {},
       {},
       {{"Person", 7}},
       {}},
      {"stored label wins", {{"Person", 7}}, {{"Person", 9}}, {}, {{"Person", 9}}, {}},
      {"ids 0 to 5 dropped, 6 kept", {{"a", 0}, {"b", 5}, {"c", 6}}, {}, {}, {{"c", 6}}, {}},
      {"etypes untouched by legacy entries",
       {{"KNOWS", 8}},
       {},
       {{"KNOWS", 12}},
       {{"KNOWS", 8}},
       {{"KNOWS", 12}}},
      {"no legacy entries", {}, {{"x", 6}}, {{"y", 7}}, {{"x", 6}}, {{"y", 7}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    v1::SchemaMap stored;
    stored.mutable_entries()->insert(c.entries.begin(), c.entries.end());
    stored.mutable_labels()->insert(c.labels.begin(), c.labels.end());
    stored.mutable_etypes()->insert(c.etypes.begin(), c.etypes.end());
    // Through the stored bytes, as the registry loads it.
    v1::SchemaMap decoded;
    ASSERT_TRUE(decode_canonical(encode_canonical(stored), &decoded).has_value());
    SchemaAssignments got = load_schema_map(decoded);
    EXPECT_EQ(got.labels, c.want_labels);
    EXPECT_EQ(got.etypes, c.want_etypes);
  }
}

// The expected hex reads as two fields: 12 is field 2 (labels) and 1a is field 3 (etypes), each
// with length 0a, or 10. Inside, 0a06 starts the six-byte key Person and 10 precedes the id, 7 or
// 8.
TEST(SchemaMapWrite, LegacyEntriesNeverWritten) {
  SchemaAssignments a{{{"Person", 7}}, {{"Person", 8}}};
  v1::SchemaMap row;
  (*row.mutable_entries())["stale"] = 9;
  // The row already holds a legacy entry, so the test fails if the fill only adds to what is
  // there.
  fill_schema_map(a, &row);
  EXPECT_TRUE(row.entries().empty());
  // The same name in both namespaces, each with its own id.
  EXPECT_EQ(common::to_hex(encode_canonical(row)),
            "120a0a06506572736f6e1007"
            "1a0a0a06506572736f6e1008");
  // Round trip: writing loses nothing, and no legacy entry joins the labels on the way back.
  EXPECT_EQ(load_schema_map(row), a);
}

TEST(DedupEntryRules, ExpiryAndHits) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  const int64_t c = 1'700'000'000'000'000;
  struct Case {
    const char* name;
    int64_t created, retry;
    bool hit;
  };
  // A hit needs the retry time to be below created plus the lifetime. With created at kMax - 1
  // that sum is clamped to kMax, so a retry at kMax - 1 still hits and one at kMax does not.
  const Case cases[] = {
      {"just inside 24 h", c, c + kDedupTtlUs - 1, true},
      {"exactly 24 h later", c, c + kDedupTtlUs, false},
      {"same instant", c, c, true},
      {"retry created earlier", c, c - 5, true},
      {"near the end of time", kMax - 1, kMax - 1, true},
      {"near the end of time, an ordinary retry", kMax - 1, c, true},
      {"the largest value itself is not below the expiry", kMax - 1, kMax, false},
      {"negative batch time", -10, -10 + kDedupTtlUs - 1, true},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    v1::DedupEntry e;
    fill_dedup_entry(42, 3, k.created, &e);
    EXPECT_EQ(e.applied_index(), 42u);
    EXPECT_EQ(e.effects_applied(), 3u);
    EXPECT_EQ(dedup_is_hit(e, k.retry), k.hit);
  }
  EXPECT_EQ(dedup_expires_at_us(kMax - 1), kMax);
  // The sum fits exactly here, and one microsecond earlier it gives kMax - 1, so clamping and
  // adding meet without a jump.
  EXPECT_EQ(dedup_expires_at_us(kMax - kDedupTtlUs), kMax);
  EXPECT_EQ(dedup_expires_at_us(kMax - kDedupTtlUs - 1), kMax - 1);
  // The same boundary as literals: 9223372036854775807 - 86400000000 = 9223371950454775807. A
  // changed lifetime constant would pass the symbolic lines above but fail here.
  EXPECT_EQ(dedup_expires_at_us(9223371950454775807), kMax);
  EXPECT_EQ(dedup_expires_at_us(9223371950454775806), kMax - 1);
  // At the far negative end the guard must neither overflow nor clamp.
  EXPECT_EQ(dedup_expires_at_us(std::numeric_limits<int64_t>::min()),
            std::numeric_limits<int64_t>::min() + kDedupTtlUs);
}

TEST(RecordDisplay, NamesEveryFieldInNumberOrder) {
  v1::EdgeRecord e;
  e.set_edge_uuid(std::string(2, '\xee'));
  e.set_etype(2);
  e.set_name("says \"hi\"");
  // Set explicitly to 0, so presence makes it print 0 while the unset t_valid_us prints absent.
  e.set_t_expired_us(0);
  e.add_episodes("\x01");
  (*e.mutable_attributes())["b"].set_int_value(2);
  (*e.mutable_attributes())["a"].set_null_value(true);
  // The attributes went in as b, then a, and must come out sorted. Fields that were not set still
  // appear, with empty or zero defaults where they have no presence.
  EXPECT_EQ(record_display(e),
            "EdgeRecord { edge_uuid: 0xeeee, etype: 2, src: 0x, dst: 0x, "
            "name: \"says \\\"hi\\\"\", fact: \"\", group_id: \"\", acl_tag: 0x, "
            "t_created_us: 0, t_expired_us: 0, t_valid_us: absent, t_invalid_us: absent, "
            "episodes: [0x01], attributes: {\"a\": PValue { null_value: true }, "
            "\"b\": PValue { int_value: 2 }}, dst_shard: absent, routing_epoch: absent }");

  // The numeric keys 10 and 9 must come out as 9, 10; sorting their text would put 10 first.
  v1::EnrichCheckpoint cp;
  (*cp.mutable_stage_prompt_versions())[10] = "b";
  (*cp.mutable_stage_prompt_versions())[9] = "a";
  cp.set_state(v1::ENRICH_STATE_FAILED);
  std::string text = record_display(cp);
  EXPECT_NE(text.find("state: ENRICH_STATE_FAILED"), std::string::npos) << text;
  EXPECT_NE(text.find("lease: absent"), std::string::npos) << text;
  EXPECT_NE(text.find("stage_prompt_versions: {9: \"a\", 10: \"b\"}"), std::string::npos) << text;
  // With no case of the oneof set, its name, kind, stands in for the fields.
  EXPECT_EQ(record_display(v1::PValue()), "PValue { kind: absent }");
}

// Text keys are listed in the byte order of the keys themselves, not of their quoted forms: a
// quote, a backslash or a control byte is shown escaped, and the escape sorts elsewhere.
TEST(RecordDisplay, MapEntriesInRawKeyOrder) {
  struct Case {
    const char* name;
    std::vector<std::string> keys;  // in insertion order
    const char* want;
  };
  // In the first row 0x01 sorts below A (0x41), though its shown form starts with a backslash
  // (0x5c), which sorts above it. The quote (0x22) against # (0x23) is the same trap.
  const Case cases[] = {
      {"control byte before a letter",
       {"A", "\x01"},
       R"({"\x01": PValue { null_value: true }, "A": PValue { null_value: true }})"},
      {"quote before the next byte",
       {"#", "\""},
       R"({"\"": PValue { null_value: true }, "#": PValue { null_value: true }})"},
      {"backslash before the next byte",
       {"]", "\\"},
       R"({"\\": PValue { null_value: true }, "]": PValue { null_value: true }})"},
      {"empty key first",
       {"a", ""},
       R"({"": PValue { null_value: true }, "a": PValue { null_value: true }})"},
  };
  for (const Case& c : cases) {
    v1::PMap map;
    for (const std::string& k : c.keys) (*map.mutable_entries())[k].set_null_value(true);
    EXPECT_EQ(record_display(map), std::string("PMap { entries: ") + c.want + " }") << c.name;
  }
}

}  // namespace
}  // namespace kelvarin::proto
