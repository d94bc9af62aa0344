/*
 * Pins down how a column family's configuration turns into bytes and back, together with the
 * defaults, duplicate-prefix check, partition lookup and codec choice around it. Most tests run
 * through `encode` and `decode`: `busy_config` supplies a value with nothing left at its default,
 * and its bytes are compared, cut or damaged before being decoded again. The byte order matters
 * throughout: fixed fields and short lists first, then an overflow section for entries past 255,
 * then the partition function's name. Tests that patch bytes by offset depend on the exact lengths
 * in `busy_config`. No test leaves state behind for another.
 */
#include "tulmdb/config.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>
#include <random>

#include "common/testutil/hex.h"

namespace kelvarin::tulmdb {
namespace {

using common::testutil::spaced_hex;
using common::testutil::unhex;

// A key's partition is the text before its first '/', while its boundary also takes in the slash:
// "t1/k" gives "t1" and 3 bytes. The instance is not modified after construction, which meets the
// interface's demand for concurrent calls.
class NamedFn final : public PartitionFn {
 public:
  explicit NamedFn(std::string n) : name_(std::move(n)) {}
  size_t boundary_len(std::string_view key) const override {
    size_t s = key.find('/');
    // Without a slash the length is 100, deliberately more than the short test keys hold, so that
    // the resolver has to cut it down to the key's size.
    return s == std::string_view::npos ? 100 : s + 1;
  }
  std::optional<std::string> name_of(std::string_view key) const override {
    size_t s = key.find('/');
    if (s == std::string_view::npos) return std::nullopt;
    return std::string(key.substr(0, s));
  }
  std::string name() const override { return name_; }

 private:
  std::string name_;
};

// Every field away from its default.
ColumnFamilyConfig busy_config() {
  ColumnFamilyConfig c;
  // The five letters count: the offsets in `TolerantDecoding` assume that the name takes 1+5
  // bytes.
  c.comparator = "int64";
  c.default_codec = 3;
  c.write_buffer_size = 1234567;
  c.level_size_multiplier = 7;
  c.value_log_threshold = 99;
  c.filter_enabled = false;
  c.filter_fp_rate = 0.125;
  c.l0_compaction_trigger = 9;
  c.max_immutable_memtables = 3;
  c.btree_index = true;
  c.sync_mode = SyncMode::Interval;
  // Intervals and ages here are whole microseconds, the stored unit; a finer value would come back
  // truncated and break the equality checks.
  c.sync_interval = Duration::from_millis(1500);
  // Three entries, the last equal to `kMaxCodec`. `TolerantDecoding` overwrites the second one and
  // finds `compaction_style` right after the third, so a change in the count moves its offsets.
  c.level_codecs = {0, 1, 5};
  c.compaction_style = CompactionStyle::Fifo;
  c.fifo_max_bytes = 1 << 20;
  c.fifo_max_age = Duration::from_secs(3600);
  // The empty prefix makes a zero-length string pass through the encoding.
  c.compression_rules = {{"logs/", 2}, {"", 4}};
  c.partition_rules = {{"a", "alpha"}, {"ab", "alpha-b"}};
  c.tier_rules = {{"x/", "cold", Duration::from_secs(86400)}};
  // Unresolved rather than derived, because that is the only kind of named scheme that decoding
  // gives back; a live function would not compare equal after a round trip.
  c.partition_scheme = PartitionScheme::unresolved("by-tenant");
  return c;
}

TEST(ConfigTest, OptionsDefaults) {
  Options o("/db");
  EXPECT_EQ(o.path, "/db");
  EXPECT_TRUE(o.tiers.empty());
  EXPECT_EQ(o.unified_sync_interval, Duration::from_millis(128));
  EXPECT_EQ(o.part_mover_interval, Duration::from_secs(30));
  EXPECT_EQ(o.flush_threads, 4u);
  EXPECT_EQ(o.block_cache_bytes, 67108864u);
  EXPECT_EQ(o.table_cache_capacity, 512u);
  EXPECT_EQ(o.file_cache_capacity, 256u);
  EXPECT_EQ(o.unified_write_buffer_size, 67108864u);
  EXPECT_EQ(o.unified_max_immutable_memtables, 6u);
  EXPECT_FALSE(o.read_only || o.unified_memtable || o.migrate_to_unified);
  EXPECT_EQ(o.unified_sync_mode, SyncMode::None);
  // Zero is stored as given and replaced only by the `effective_` accessors: four of them turn it
  // into 1, the write buffer size goes back to 64 MiB.
  o.flush_threads = o.table_cache_capacity = o.file_cache_capacity = 0;
  o.unified_write_buffer_size = o.unified_max_immutable_memtables = 0;
  EXPECT_EQ(o.effective_flush_threads(), 1u);
  EXPECT_EQ(o.effective_table_cache_capacity(), 1u);
  EXPECT_EQ(o.effective_file_cache_capacity(), 1u);
  EXPECT_EQ(o.effective_unified_write_buffer_size(), 67108864u);
  EXPECT_EQ(o.effective_unified_max_immutable_memtables(), 1u);
  EXPECT_EQ(sync_mode_name(SyncMode::None), "None");
  EXPECT_EQ(sync_mode_name(SyncMode::Full), "Full");
  EXPECT_EQ(sync_mode_name(SyncMode::Interval), "Interval");
}

// The layout is compared with literal bytes because a round trip alone would still pass if
// `encode` and `decode` changed together, while configurations already persisted would then be
// read wrongly. Integers are little-endian: 64 MiB is 0x04000000, written as 00 00 00 04 and four
// zero bytes.
TEST(ConfigTest, DefaultEncodingIsTheGoldenBytes) {
  const std::string golden = unhex(
      "06 6d656d636d70"   // comparator "memcmp"
      "00"                // default_codec
      "0000000400000000"  // write_buffer_size 64 MiB
      "0a00000000000000"  // level_size_multiplier
      "0002000000000000"  // value_log_threshold 512
      "01"                // filter_enabled
      "7b14ae47e17a843f"  // filter_fp_rate 0.01
      "04000000"          // l0_compaction_trigger
      "14000000"          // max_immutable_memtables 20
      "00"                // btree_index
      "00"                // sync_mode
      "00f4010000000000"  // sync_interval 128,000 us
      "00"                // level_codecs
      "00"                // compaction_style
      "0000000000000000"  // fifo_max_bytes
      "0000000000000000"  // fifo_max_age
      "00"
      "00"
      "00");  // rule lists
  ColumnFamilyConfig d = ColumnFamilyConfig::defaults();
  EXPECT_EQ(spaced_hex(d.encode()), spaced_hex(golden));
  EXPECT_EQ(ColumnFamilyConfig::decode(golden), d);
  // Empty input is the extreme case of a truncated tail: no field is present, so each one keeps
  // its default.
  EXPECT_EQ(ColumnFamilyConfig::decode(""), d);
}

TEST(ConfigTest, RoundTripsEveryField) {
  ColumnFamilyConfig c = busy_config();
  ColumnFamilyConfig back = ColumnFamilyConfig::decode(c.encode());
  EXPECT_EQ(back, c);
  EXPECT_EQ(back.partition_scheme.kind, PartitionScheme::Kind::Unresolved);

  // A live function is persisted by its name and comes back unresolved.
  c.partition_scheme = PartitionScheme::derived(std::make_shared<NamedFn>("tenant-fn"));
  // Whole configurations can't be compared here, since the kind changes from Derived to
  // Unresolved; only the kind and the name are checked.
  back = ColumnFamilyConfig::decode(c.encode());
  EXPECT_EQ(back.partition_scheme.kind, PartitionScheme::Kind::Unresolved);
  EXPECT_EQ(back.partition_scheme.name, "tenant-fn");
}

TEST(ConfigTest, DurationsAreStoredInTruncatedMicros) {
  ColumnFamilyConfig c;
  c.sync_interval = Duration::from_millis(1500);
  std::string b = c.encode();
  // sync_interval sits after 1+6 (name) +1+8+8+8+1+8+4+4+1+1 = 51 bytes.
  EXPECT_EQ(spaced_hex(b.substr(51, 8)), "60 e3 16 00 00 00 00 00");  // 1,500,000
  EXPECT_EQ(ColumnFamilyConfig::decode(b).sync_interval, (Duration{1, 500'000'000}));
  // 1999 ns is 1 us and 999 ns; the remainder is dropped, not rounded up to 2.
  c.sync_interval = Duration::from_nanos(1999);
  b = c.encode();
  EXPECT_EQ(spaced_hex(b.substr(51, 8)), "01 00 00 00 00 00 00 00");
  EXPECT_EQ(ColumnFamilyConfig::decode(b).sync_interval, Duration::from_micros(1));
}

// A duration too long for 64-bit microseconds is stored as the longest one: a FIFO age limit, a
// tier rule's age or a sync interval meant as "ages" must not come back from the MANIFEST as a
// short one, which for the FIFO limit would drop every table at the next compaction.
TEST(ConfigTest, DurationsBeyondTheLongestStoredAreKeptAsTheLongest) {
  constexpr uint64_t kMax = ~uint64_t{0};
  const Duration longest = Duration::from_micros(kMax);  // 18446744073709 s and 551,615,000 ns
  struct Case {
    const char* name;
    Duration given;
    uint64_t stored;
  };
  // 2^64 - 1 microseconds is 18446744073709 s plus 551,615 us. The second case reaches that value
  // exactly, without saturating, and the third is the first to saturate. In the fourth,
  // 18446744073710 s times 1,000,000 would wrap to 448,384 us, hence its name.
  const Case cases[] = {
      {"one microsecond short of the longest", {18446744073709, 551'614'999}, kMax - 1},
      {"the longest", {18446744073709, 551'615'000}, kMax},
      {"one microsecond more", {18446744073709, 551'616'000}, kMax},
      {"a second more, which wrapped to less than half a second", {18446744073710, 0}, kMax},
      {"the most seconds", {kMax, 999'999'999}, kMax},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.given.as_micros(), c.stored);
    ColumnFamilyConfig cfg;
    // The same duration goes into each of the three persisted places, so that none of them can
    // convert it in a way of its own.
    cfg.sync_interval = c.given;
    cfg.fifo_max_age = c.given;
    cfg.tier_rules = {{"p/", "cold", c.given}};
    const ColumnFamilyConfig back = ColumnFamilyConfig::decode(cfg.encode());
    const Duration want = Duration::from_micros(c.stored);
    EXPECT_EQ(back.sync_interval, want);
    EXPECT_EQ(back.fifo_max_age, want);
    ASSERT_EQ(back.tier_rules.size(), 1u);
    EXPECT_EQ(back.tier_rules[0].age, want);
    if (c.stored == kMax) {
      EXPECT_EQ(back.fifo_max_age, longest);
    }
  }
}

TEST(ConfigTest, ListsBeyond255UseTheOverflowSection) {
  ColumnFamilyConfig c;
  for (int i = 0; i < 300; ++i) {
    // Taking `i % 6` keeps the codecs within 0 to `kMaxCodec`, as a codec out of range is not kept
    // on decoding.
    c.compression_rules.push_back({fmt::format("p{:03}", i), static_cast<uint8_t>(i % 6)});
  }
  std::string b = c.encode();
  ColumnFamilyConfig d;
  // A default configuration ends with the three rule-list counts, compression first, and `c`
  // differs from it only in its compression rules. The count byte therefore sits at the same
  // offset in both encodings.
  std::string base = d.encode();
  // The compression-rule count byte says 255.
  size_t count_at = base.size() - 3;
  EXPECT_EQ(static_cast<uint8_t>(b[count_at]), 255);
  // Overflow: magic, then counts 0, 45, 0, 0 around the last 45 rules (each 1+4+1 bytes).
  size_t magic_at = b.find("TULMOVF1");
  ASSERT_NE(magic_at, std::string::npos);
  EXPECT_EQ(b[magic_at + 8], 0);
  EXPECT_EQ(b[magic_at + 9], 45);
  // Rules 0 to 254 fill the inline list, so the overflow starts with rule 255: a length byte of 4,
  // then its prefix.
  EXPECT_EQ(b.substr(magic_at + 10, 5), "\x04p255");
  EXPECT_EQ(b.size(), magic_at + 10 + 45 * 6 + 2);
  EXPECT_EQ(b.substr(b.size() - 2), std::string(2, '\0'));
  ColumnFamilyConfig back = ColumnFamilyConfig::decode(b);
  EXPECT_EQ(back.compression_rules, c.compression_rules);

  // All four lists long, with a partition-function section after the overflow.
  c.level_codecs.assign(260, 2);
  // With 260 codecs, 300 compression rules, 256 partition rules and 257 tier rules, the overflow
  // carries 5, 45, 1 and 2 entries. The function name comes back only if all of these are consumed
  // exactly.
  for (int i = 0; i < 256; ++i) c.partition_rules.push_back({fmt::format("q{}", i), "n"});
  for (int i = 0; i < 257; ++i) c.tier_rules.push_back({fmt::format("t{}", i), "cold", {}});
  c.partition_scheme = PartitionScheme::unresolved("f");
  EXPECT_EQ(ColumnFamilyConfig::decode(c.encode()), c);
}

TEST(ConfigTest, TolerantDecoding) {
  const ColumnFamilyConfig busy = busy_config();
  const std::string full = busy.encode();
  struct Case {
    std::string name;
    std::string bytes;
    std::function<void(const ColumnFamilyConfig&)> check;
  };
  // Offsets in the busy encoding: name "int64" takes 1+5 bytes.
  const size_t kFpRate = 6 + 1 + 8 + 8 + 8 + 1;
  // With `kFpRate` at 32, this is byte 49 and the count byte of `level_codecs` is byte 58, its
  // three entries following at 59 to 61.
  const size_t kSyncMode = kFpRate + 8 + 4 + 4 + 1;
  const size_t kLevelCodecs = kSyncMode + 1 + 8;
  std::vector<Case> cases;
  // The cut leaves 3 of the rate's 8 bytes. Fields before it keep their decoded values; the rate
  // and everything after it take defaults, with no use made of the partial bytes.
  cases.push_back(
      {"cut inside filter_fp_rate", full.substr(0, kFpRate + 3), [&](const ColumnFamilyConfig& c) {
         EXPECT_EQ(c.comparator, "int64");
         EXPECT_EQ(c.default_codec, 3);
         EXPECT_EQ(c.write_buffer_size, 1234567u);
         EXPECT_EQ(c.level_size_multiplier, 7u);
         EXPECT_EQ(c.value_log_threshold, 99u);
         EXPECT_FALSE(c.filter_enabled);
         EXPECT_EQ(c.filter_fp_rate, 0.01);
         EXPECT_EQ(c.l0_compaction_trigger, 4u);
         EXPECT_EQ(c.sync_mode, SyncMode::None);
         EXPECT_TRUE(c.tier_rules.empty());
         EXPECT_TRUE(c.partition_scheme.is_none());
       }});
  {
    std::string b = full;
    b[kSyncMode] = 3;
    cases.push_back(
        {"sync_mode 3 is skipped, the interval still read", b, [&](const ColumnFamilyConfig& c) {
           EXPECT_EQ(c.sync_mode, SyncMode::None);
           EXPECT_EQ(c.sync_interval, Duration::from_millis(1500));
           EXPECT_EQ(c.tier_rules, busy.tier_rules);
         }});
  }
  {
    // Unlike a bad single-byte field, a bad list entry ends the decoding: 9 is above `kMaxCodec`,
    // so even the valid first entry is discarded and all later fields stay at their defaults.
    std::string b = full;
    b[kLevelCodecs + 2] = 9;  // entries 0, 9, 5
    cases.push_back(
        {"bad level codec empties the list and stops", b, [&](const ColumnFamilyConfig& c) {
           EXPECT_EQ(c.sync_interval, Duration::from_millis(1500));
           EXPECT_TRUE(c.level_codecs.empty());
           EXPECT_EQ(c.compaction_style, CompactionStyle::Leveled);
           EXPECT_TRUE(c.compression_rules.empty());
           EXPECT_TRUE(c.partition_scheme.is_none());
         }});
  }
  {
    std::string b = full;
    b[6] = 6;                     // default_codec out of range
    // Skips the count byte and three codecs to reach byte 62. The value 2 is one past `Fifo`.
    b[kLevelCodecs + 1 + 3] = 2;  // compaction_style out of range
    cases.push_back(
        {"out-of-range bytes keep defaults and go on", b, [&](const ColumnFamilyConfig& c) {
           EXPECT_EQ(c.default_codec, 0);
           EXPECT_EQ(c.write_buffer_size, 1234567u);
           EXPECT_EQ(c.compaction_style, CompactionStyle::Leveled);
           EXPECT_EQ(c.fifo_max_bytes, 1u << 20);
           EXPECT_EQ(c.partition_scheme, busy.partition_scheme);
         }});
  }
  // The length byte announces 9 bytes and only 3 follow.
  cases.push_back({"comparator length beyond the input", unhex("09616263"),
                   [](const ColumnFamilyConfig& c) { EXPECT_EQ(c, ColumnFamilyConfig()); }});
  // Both bytes have the continuation bit set, so the varint never ends.
  cases.push_back({"comparator varint unreadable", unhex("ffff"),
                   [](const ColumnFamilyConfig& c) { EXPECT_EQ(c, ColumnFamilyConfig()); }});
  cases.push_back({"invalid UTF-8 in the name is replaced", unhex("0461ff62e2"),
                   [](const ColumnFamilyConfig& c) {
                     // Of the four name bytes, ff can't occur in UTF-8 and e2 opens a sequence
                     // that the name's end cuts off; each becomes U+FFFD. The literal is split
                     // because `\xBD` followed directly by "b" would be read as one longer hex
                     // escape.
                     EXPECT_EQ(c.comparator,
                               "a\xEF\xBF\xBD"
                               "b\xEF\xBF\xBD");
                     EXPECT_EQ(c.write_buffer_size, 64u << 20);
                   }});
  cases.push_back({"trailing junk is ignored", full + "garbage!",
                   [&](const ColumnFamilyConfig& c) { EXPECT_EQ(c, busy); }});
  {
    ColumnFamilyConfig nofn = busy;
    nofn.partition_scheme = {};
    // The section promises a 5-byte name and holds 2. The check captures `nofn` by copy because it
    // runs in the loop at the end, after this block's variables are gone.
    cases.push_back({"function section without its name is ignored",
                     nofn.encode() + "TULMPFN1" + "\x05" + "ab",
                     [nofn](const ColumnFamilyConfig& c) { EXPECT_EQ(c, nofn); }});
  }
  {
    ColumnFamilyConfig big;
    // Of 258 codecs, 255 are stored inline and 3 overflow. With the last one cut off, 255 + 2 =
    // 257 remain.
    for (int i = 0; i < 258; ++i) big.level_codecs.push_back(1);
    big.partition_scheme = PartitionScheme::unresolved("f");
    std::string b = big.encode();
    size_t magic = b.find("TULMOVF1");
    // Overflow: count 3 for codecs but only 2 present, then nothing: the two stay, no function.
    std::string cut = b.substr(0, magic + 8) + "\x03\x01\x01";
    cases.push_back(
        {"overflow cut short keeps what it appended", cut, [](const ColumnFamilyConfig& c) {
           EXPECT_EQ(c.level_codecs.size(), 257u);
           EXPECT_TRUE(c.partition_scheme.is_none());
         }});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.check(ColumnFamilyConfig::decode(c.bytes));
  }
}

// Shorter prefixes and damaged inputs have no expected result; what is tested is that `decode`
// returns for them without throwing or crashing.
TEST(ConfigTest, EveryPrefixAndRandomDamageDecodes) {
  ColumnFamilyConfig busy = busy_config();
  std::string full = busy.encode();
  for (size_t n = 0; n <= full.size(); ++n) {
    ColumnFamilyConfig c = ColumnFamilyConfig::decode(full.substr(0, n));
    if (n == full.size()) {
      EXPECT_EQ(c, busy);
    }
  }
  // A fixed seed repeats the same damage on every run, so that a failure can be reproduced.
  std::mt19937 rng(7);
  for (int i = 0; i < 2000; ++i) {
    std::string b = full;
    // Up to three bytes change, since positions may coincide; the result is then cut to a random
    // length between zero and the full size.
    for (int k = 0; k < 3; ++k) b[rng() % b.size()] = static_cast<char>(rng());
    (void)ColumnFamilyConfig::decode(b.substr(0, rng() % (b.size() + 1)));
  }
}

TEST(ConfigTest, Validate) {
  ColumnFamilyConfig c;
  EXPECT_EQ(c.validate(), std::nullopt);
  // The duplicates are the first and third rules, so the message must name both tiers in list
  // order and pass over the unrelated rule between them.
  c.tier_rules = {{"x/", "cold", {}}, {"y/", "warm", {}}, {"x/", "archive", {}}};
  EXPECT_EQ(c.validate(), R"(duplicate tier prefix "x/" (tiers "cold" and "archive"))");
  // The duplicate tier prefix is still there, yet the partition one is reported, because partition
  // rules are checked first. Quotes, newlines and backslashes appear escaped in the message.
  c.partition_rules = {{"p\"\n", "a"}, {"q", "b"}, {"p\"\n", "c\\"}};
  EXPECT_EQ(c.validate(), R"(duplicate partition prefix "p\"\n" (rules "a" and "c\\"))");
  // A prefix that is not valid UTF-8 is shown as U+FFFD, which keeps the message printable.
  c.partition_rules = {{"\xff", "a"}, {"\xff", "b"}};
  EXPECT_EQ(c.validate(), "duplicate partition prefix \"\xEF\xBF\xBD\" (rules \"a\" and \"b\")");
}

TEST(ConfigTest, PartitionResolver) {
  auto r = PartitionResolver::from_rules({{"a", "A"}, {"ab", "AB"}, {"ab", "AB2"}});
  EXPECT_EQ(r.name_of("abc"), "AB2");  // longest prefix, the later rule on equal length
  // With rules, the boundary is the matching prefix itself; a key that matches no rule has neither
  // name nor boundary.
  EXPECT_EQ(r.boundary("abc"), "ab");
  EXPECT_EQ(r.name_of("ax"), "A");
  EXPECT_EQ(r.name_of("b"), std::nullopt);
  EXPECT_EQ(r.boundary("b"), std::nullopt);

  auto d = PartitionResolver::derived(std::make_shared<NamedFn>("f"));
  EXPECT_EQ(d.name_of("t1/k"), "t1");
  EXPECT_EQ(d.boundary("t1/k"), "t1/");
  EXPECT_EQ(d.boundary("nokey"), "nokey");  // boundary_len beyond the key is clamped
}

TEST(ConfigTest, CodecForLevel) {
  ColumnFamilyConfig c;
  c.default_codec = 4;
  EXPECT_EQ(c.codec_for_level(3), 4);
  c.level_codecs = {0, 1, 2};
  EXPECT_EQ(c.codec_for_level(0), 0);
  EXPECT_EQ(c.codec_for_level(2), 2);
  // Levels past the end of the list repeat its last entry: level 6 uses entry min(6, 2) = 2.
  // `default_codec` counts only while the list is empty.
  EXPECT_EQ(c.codec_for_level(6), 2);
}

}  // namespace
}  // namespace kelvarin::tulmdb
