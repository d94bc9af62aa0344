/*
 * Turns a column family's settings into the byte string that is persisted and back, and holds the
 * small rules that go with them: durations, the partition a key belongs to, the codec of a level.
 * `encode` writes the fields in a fixed order without tags, and `decode` walks the same order with
 * one cursor, so the two must change together. Decoding starts from a default config and stops at
 * the first field it cannot read whole, which makes a short input yield a usable config rather
 * than an error. Lists too long for a one-byte count, and the partition function's name, follow in
 * optional sections that start with a marker. `validate` stands apart: neither direction calls it.
 */
#include "tulmdb/config.h"

#include <fmt/format.h>

#include <bit>
#include <cstring>
#include <limits>

#include "common/coding.h"
#include "common/text.h"
#include "common/varint.h"

namespace kelvarin::tulmdb {

// ---------------------------------------------------------------------------------------------
// Small values

uint64_t Duration::as_nanos_saturating() const {
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  // Dividing first keeps the test itself from overflowing. With `nanos` 0 the largest `secs` that
  // passes is 18'446'744'073; with 999'999'999 it is one less, as the sum would no longer fit.
  if (secs > (kMax - nanos) / 1'000'000'000) return kMax;
  return secs * 1'000'000'000 + nanos;
}

std::chrono::nanoseconds Duration::to_chrono() const {
  uint64_t ns = as_nanos_saturating();
  constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  // The chrono count is signed, so a second clamp is needed: a value above the int64 maximum
  // (about 292 years) would otherwise turn negative in the cast.
  return std::chrono::nanoseconds(static_cast<int64_t>(ns > kMax ? kMax : ns));
}

std::string_view sync_mode_name(SyncMode m) {
  // A value that matches no case falls to the return below the switch and reads as "None".
  switch (m) {
    case SyncMode::None:
      return "None";
    case SyncMode::Full:
      return "Full";
    case SyncMode::Interval:
      return "Interval";
  }
  return "None";
}

// ---------------------------------------------------------------------------------------------
// Partition scheme and resolver

std::string PartitionScheme::persisted_name() const {
  // An unresolved scheme hands back the name it holds, so a config that was decoded can be encoded
  // again without the function itself. A derived scheme whose `fn` is null gives an empty name.
  switch (kind) {
    case Kind::None:
      return {};
    case Kind::Derived:
      return fn ? fn->name() : std::string();
    case Kind::Unresolved:
      return name;
  }
  return {};
}

bool operator==(const PartitionScheme& a, const PartitionScheme& b) {
  // Functions are compared by name, not by object: two derived schemes with separate instances of
  // one name are equal. A derived and an unresolved scheme of the same name differ, because the
  // kinds do.
  return a.kind == b.kind && a.persisted_name() == b.persisted_name();
}

PartitionResolver PartitionResolver::from_rules(std::vector<PartitionRule> rules) {
  PartitionResolver r;
  r.rules_ = std::move(rules);
  return r;
}

PartitionResolver PartitionResolver::derived(std::shared_ptr<const PartitionFn> fn) {
  PartitionResolver r;
  // The rules stay empty here, so with a null `fn` each lookup finds nothing and returns nullopt.
  r.fn_ = std::move(fn);
  return r;
}

const PartitionRule* PartitionResolver::best_rule(std::string_view key) const {
  const PartitionRule* best = nullptr;
  for (const auto& rule : rules_) {
    if (!key.starts_with(rule.prefix)) continue;
    // The longest matching prefix wins: with rules "a" and "ab", key "abc" takes "ab" in whatever
    // order they are listed. On equal lengths `>=` lets the later rule win. An empty prefix
    // matches any key and so acts as the fallback. The result points into `rules_` and is valid
    // only as long as that vector is unchanged.
    if (best == nullptr || rule.prefix.size() >= best->prefix.size()) best = &rule;
  }
  return best;
}

std::optional<std::string> PartitionResolver::name_of(std::string_view key) const {
  // A function, when set, decides alone, and the rules are not consulted.
  if (fn_) return fn_->name_of(key);
  const PartitionRule* r = best_rule(key);
  if (r == nullptr) return std::nullopt;
  return r->name;
}

std::optional<std::string_view> PartitionResolver::boundary(std::string_view key) const {
  if (fn_) {
    size_t n = fn_->boundary_len(key);
    // The result is a view into the caller's key, so it must not outlive those bytes. A length
    // past the end of the key gives the whole key.
    return key.substr(0, n < key.size() ? n : key.size());
  }
  const PartitionRule* r = best_rule(key);
  if (r == nullptr) return std::nullopt;
  // The boundary is the winning rule's prefix and not its name, so two rules that share a name but
  // differ in prefix still give different boundaries.
  return key.substr(0, r->prefix.size());
}

// ---------------------------------------------------------------------------------------------
// Persisted form

namespace {

// Both markers are 8 bytes long, and `decode` skips them with a literal 8; a marker of another
// length needs that changed too.
constexpr std::string_view kOverflowMagic = "TULMOVF1";
constexpr std::string_view kPartitionFnMagic = "TULMPFN1";
// The largest count that fits the single count byte in front of each list.
constexpr size_t kMaxCount = 255;

void put_u8(std::string& out, uint8_t v) { out.push_back(static_cast<char>(v)); }
void put_bytes(std::string& out, std::string_view b) {
  // The length goes first, so the bytes may hold anything, zeros included, without escaping.
  common::put_varint64(out, b.size());
  out.append(b);
}

void put_compression_rule(std::string& out, const CompressionRule& r) {
  put_bytes(out, r.prefix);
  put_u8(out, r.codec);
}
void put_partition_rule(std::string& out, const PartitionRule& r) {
  put_bytes(out, r.prefix);
  put_bytes(out, r.name);
}
void put_tier_rule(std::string& out, const TierRule& r) {
  put_bytes(out, r.prefix);
  put_bytes(out, r.tier);
  common::put_le64(out, r.age.as_micros());
}

// A cursor over the persisted bytes; every read either takes a complete field or nothing.
using In = common::ByteReader;

std::optional<CompressionRule> read_compression_rule(In& in) {
  auto prefix = in.length_prefixed();
  if (!prefix) return std::nullopt;
  auto codec = in.u8();
  // A codec above the known range fails the rule, and with it the list being read, unlike the
  // default codec in `decode_base`, where such a byte is skipped.
  if (!codec || *codec > kMaxCodec) return std::nullopt;
  return CompressionRule{std::string(*prefix), *codec};
}
std::optional<PartitionRule> read_partition_rule(In& in) {
  auto prefix = in.length_prefixed();
  if (!prefix) return std::nullopt;
  auto name = in.length_prefixed();
  if (!name) return std::nullopt;
  // The prefix keeps its raw bytes because it is matched against keys; the name is text and is
  // forced into valid UTF-8.
  return PartitionRule{std::string(*prefix), common::utf8_lossy(*name)};
}
std::optional<TierRule> read_tier_rule(In& in) {
  auto prefix = in.length_prefixed();
  if (!prefix) return std::nullopt;
  auto tier = in.length_prefixed();
  if (!tier) return std::nullopt;
  auto age = in.le64();
  if (!age) return std::nullopt;
  return TierRule{std::string(*prefix), common::utf8_lossy(*tier), Duration::from_micros(*age)};
}
std::optional<uint8_t> read_codec(In& in) {
  auto c = in.u8();
  if (!c || *c > kMaxCodec) return std::nullopt;
  return c;
}

// Reads a count byte and that many entries into a fresh list; assigns it only when complete.
template <typename T, typename ReadOne>
bool read_counted(In& in, std::vector<T>& target, ReadOne read_one) {
  auto count = in.u8();
  if (!count) return false;
  std::vector<T> list;
  // The count is one byte, so this reserves at most 255 entries, whatever the input says.
  list.reserve(*count);
  for (size_t i = 0; i < *count; ++i) {
    auto e = read_one(in);
    if (!e) return false;
    list.push_back(std::move(*e));
  }
  // Reached only when all entries were read; a failure before this leaves `target` as it was.
  target = std::move(list);
  return true;
}

// Reads a varint count and that many entries, appending each as it completes.
template <typename T, typename ReadOne>
bool read_overflow(In& in, std::vector<T>& target, ReadOne read_one) {
  auto count = in.varint();
  if (!count) return false;
  // The count is a varint from the input and may be huge, so nothing is reserved for it; the loop
  // ends at the first entry that cannot be read. Entries appended by then stay in `target`.
  for (uint64_t i = 0; i < *count; ++i) {
    auto e = read_one(in);
    if (!e) return false;
    target.push_back(std::move(*e));
  }
  return true;
}

// Decodes rows 2 to 19 into c. Returns false at the first field that is incomplete (or a list that
// is malformed): that field and all later ones keep their defaults.
bool decode_base(In& in, ColumnFamilyConfig& c) {
  auto codec = in.u8();
  if (!codec) return false;
  // An unknown codec is consumed but not stored: the default stays and decoding goes on, since the
  // next field's position is still known.
  if (*codec <= kMaxCodec) c.default_codec = *codec;
  auto wbs = in.le64();
  if (!wbs) return false;
  c.write_buffer_size = *wbs;
  auto mult = in.le64();
  if (!mult) return false;
  c.level_size_multiplier = *mult;
  auto vlt = in.le64();
  if (!vlt) return false;
  c.value_log_threshold = *vlt;
  auto filter = in.u8();
  if (!filter) return false;
  c.filter_enabled = *filter != 0;
  auto fp = in.le64();
  if (!fp) return false;
  // The same 64 bits that `encode` wrote, so the rate comes back without rounding.
  c.filter_fp_rate = std::bit_cast<double>(*fp);
  auto l0 = in.le32();
  if (!l0) return false;
  c.l0_compaction_trigger = *l0;
  auto imm = in.le32();
  if (!imm) return false;
  c.max_immutable_memtables = *imm;
  auto btree = in.u8();
  if (!btree) return false;
  c.btree_index = *btree != 0;
  auto sync = in.u8();
  if (!sync) return false;
  // The range check comes before the cast, so an unknown byte keeps the default mode instead of
  // making an enum value without a name.
  if (*sync <= 2) c.sync_mode = static_cast<SyncMode>(*sync);
  auto interval = in.le64();
  if (!interval) return false;
  c.sync_interval = Duration::from_micros(*interval);
  // A bad entry leaves the cursor inside the list, where the next field can't be found, so
  // everything after it is given up as well.
  if (!read_counted(in, c.level_codecs, read_codec)) return false;
  auto style = in.u8();
  if (!style) return false;
  if (*style <= 1) c.compaction_style = static_cast<CompactionStyle>(*style);
  auto fifo_bytes = in.le64();
  if (!fifo_bytes) return false;
  c.fifo_max_bytes = *fifo_bytes;
  auto fifo_age = in.le64();
  if (!fifo_age) return false;
  c.fifo_max_age = Duration::from_micros(*fifo_age);
  if (!read_counted(in, c.compression_rules, read_compression_rule)) return false;
  if (!read_counted(in, c.partition_rules, read_partition_rule)) return false;
  return read_counted(in, c.tier_rules, read_tier_rule);
}

}  // namespace

std::string ColumnFamilyConfig::encode() const {
  std::string out;
  put_bytes(out, comparator);
  put_u8(out, default_codec);
  common::put_le64(out, write_buffer_size);
  common::put_le64(out, level_size_multiplier);
  common::put_le64(out, value_log_threshold);
  put_u8(out, filter_enabled ? 1 : 0);
  common::put_le64(out, std::bit_cast<uint64_t>(filter_fp_rate));
  common::put_le32(out, l0_compaction_trigger);
  common::put_le32(out, max_immutable_memtables);
  put_u8(out, btree_index ? 1 : 0);
  put_u8(out, static_cast<uint8_t>(sync_mode));
  common::put_le64(out, sync_interval.as_micros());

  // At most 255 entries go into the base part. Of 300 level codecs, 255 are written here under a
  // count byte of 255 and the other 45 go to the overflow section.
  auto head = [](size_t n) { return n < kMaxCount ? n : kMaxCount; };
  put_u8(out, static_cast<uint8_t>(head(level_codecs.size())));
  for (size_t i = 0; i < head(level_codecs.size()); ++i) put_u8(out, level_codecs[i]);
  put_u8(out, static_cast<uint8_t>(compaction_style));
  common::put_le64(out, fifo_max_bytes);
  common::put_le64(out, fifo_max_age.as_micros());
  put_u8(out, static_cast<uint8_t>(head(compression_rules.size())));
  for (size_t i = 0; i < head(compression_rules.size()); ++i) {
    put_compression_rule(out, compression_rules[i]);
  }
  put_u8(out, static_cast<uint8_t>(head(partition_rules.size())));
  for (size_t i = 0; i < head(partition_rules.size()); ++i) {
    put_partition_rule(out, partition_rules[i]);
  }
  put_u8(out, static_cast<uint8_t>(head(tier_rules.size())));
  for (size_t i = 0; i < head(tier_rules.size()); ++i) put_tier_rule(out, tier_rules[i]);

  // One long list is enough to write the section, and then all four tails are written, a short
  // list's as count 0, because the reader expects four counts in this order.
  if (level_codecs.size() > kMaxCount || compression_rules.size() > kMaxCount ||
      partition_rules.size() > kMaxCount || tier_rules.size() > kMaxCount) {
    out.append(kOverflowMagic);
    auto tail = [](size_t n) { return n > kMaxCount ? n - kMaxCount : 0; };
    common::put_varint64(out, tail(level_codecs.size()));
    for (size_t i = kMaxCount; i < level_codecs.size(); ++i) put_u8(out, level_codecs[i]);
    common::put_varint64(out, tail(compression_rules.size()));
    for (size_t i = kMaxCount; i < compression_rules.size(); ++i) {
      put_compression_rule(out, compression_rules[i]);
    }
    common::put_varint64(out, tail(partition_rules.size()));
    for (size_t i = kMaxCount; i < partition_rules.size(); ++i) {
      put_partition_rule(out, partition_rules[i]);
    }
    common::put_varint64(out, tail(tier_rules.size()));
    for (size_t i = kMaxCount; i < tier_rules.size(); ++i) put_tier_rule(out, tier_rules[i]);
  }

  // This section must come after the overflow one: `decode` looks for the two markers in that
  // order.
  if (!partition_scheme.is_none()) {
    out.append(kPartitionFnMagic);
    put_bytes(out, partition_scheme.persisted_name());
  }
  return out;
}

namespace {

// The overflow section; false when it was cut short.
bool decode_overflow(In& in, ColumnFamilyConfig& c) {
  // `&&` stops at the first tail that is cut short, so the lists after it keep just their base
  // entries.
  return read_overflow(in, c.level_codecs, read_codec) &&
         read_overflow(in, c.compression_rules, read_compression_rule) &&
         read_overflow(in, c.partition_rules, read_partition_rule) &&
         read_overflow(in, c.tier_rules, read_tier_rule);
}

}  // namespace

ColumnFamilyConfig ColumnFamilyConfig::decode(std::string_view bytes) {
  ColumnFamilyConfig c;
  In in(bytes);
  auto name = in.length_prefixed();
  if (!name) return c;
  c.comparator = common::utf8_lossy(*name);
  // Fields decoded before the stop are kept, and the trailing sections are not looked for, as
  // their start is unknown.
  if (!decode_base(in, c)) return c;

  std::string_view rest = in.rest();
  if (rest.size() >= 8 && rest.starts_with(kOverflowMagic)) {
    In after(rest.substr(8));
    // A cut overflow section ends decoding with the entries read so far. Only after a complete one
    // does the cursor move past it, to where the partition marker may stand.
    if (!decode_overflow(after, c)) return c;
    in = after;
  }
  rest = in.rest();
  // Nine bytes are the marker and at least one byte of name length. An incomplete name leaves the
  // scheme at its default.
  if (rest.size() >= 9 && rest.starts_with(kPartitionFnMagic)) {
    In pfn(rest.substr(8));
    if (auto fn_name = pfn.length_prefixed()) {
      c.partition_scheme = PartitionScheme::unresolved(common::utf8_lossy(*fn_name));
    }
  }
  return c;
}

std::optional<std::string> ColumnFamilyConfig::validate() const {
  // A bottom table's partition and tier are recorded in the MANIFEST as UTF-8 text, which takes
  // other bytes there for damage: the next open would refuse the whole database.
  for (const auto& r : partition_rules) {
    // Names are checked before the duplicate search, so the messages below can quote them
    // directly, while prefixes may be any bytes and go through `utf8_lossy` first.
    if (!common::valid_utf8(r.name)) {
      return fmt::format("partition name {} is not UTF-8",
                         common::debug_quote(common::utf8_lossy(r.name)));
    }
  }
  for (const auto& r : tier_rules) {
    if (!common::valid_utf8(r.tier)) {
      return fmt::format("tier name {} is not UTF-8",
                         common::debug_quote(common::utf8_lossy(r.tier)));
    }
  }
  for (size_t i = 0; i < partition_rules.size(); ++i) {
    for (size_t j = i + 1; j < partition_rules.size(); ++j) {
      // Only identical prefixes clash. Nested ones such as "a" and "ab" are allowed, since the
      // longer match decides between them.
      if (partition_rules[i].prefix == partition_rules[j].prefix) {
        return fmt::format("duplicate partition prefix {} (rules {} and {})",
                           common::debug_quote(common::utf8_lossy(partition_rules[i].prefix)),
                           common::debug_quote(partition_rules[i].name),
                           common::debug_quote(partition_rules[j].name));
      }
    }
  }
  for (size_t i = 0; i < tier_rules.size(); ++i) {
    for (size_t j = i + 1; j < tier_rules.size(); ++j) {
      if (tier_rules[i].prefix == tier_rules[j].prefix) {
        return fmt::format("duplicate tier prefix {} (tiers {} and {})",
                           common::debug_quote(common::utf8_lossy(tier_rules[i].prefix)),
                           common::debug_quote(tier_rules[i].tier),
                           common::debug_quote(tier_rules[j].tier));
      }
    }
  }
  return std::nullopt;
}

uint8_t ColumnFamilyConfig::codec_for_level(size_t level) const {
  // Besides choosing the default, this keeps `size() - 1` below from wrapping around on an empty
  // list.
  if (level_codecs.empty()) return default_codec;
  // Levels past the end of the list use its last entry: with three codecs, level 1 takes index 1
  // and level 5 takes index 2.
  size_t i = level < level_codecs.size() - 1 ? level : level_codecs.size() - 1;
  return level_codecs[i];
}

}  // namespace kelvarin::tulmdb
