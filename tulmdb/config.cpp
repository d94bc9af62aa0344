#include "tulmdb/config.h"

#include <fmt/format.h>

#include <bit>
#include <cstring>
#include <limits>

#include "common/varint.h"

namespace kelvarin::tulmdb {

// ---------------------------------------------------------------------------------------------
// Small values

uint64_t Duration::as_nanos_saturating() const {
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  if (secs > (kMax - nanos) / 1'000'000'000) return kMax;
  return secs * 1'000'000'000 + nanos;
}

std::chrono::nanoseconds Duration::to_chrono() const {
  uint64_t ns = as_nanos_saturating();
  constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  return std::chrono::nanoseconds(static_cast<int64_t>(ns > kMax ? kMax : ns));
}

std::string_view sync_mode_name(SyncMode m) {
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

std::optional<std::pair<uint64_t, size_t>> uvarint(std::span<const uint8_t> in) {
  auto r = common::decode_varint64(in);
  if (!r) return std::nullopt;
  return std::pair{r->value, r->len};
}

std::optional<std::pair<uint64_t, size_t>> uvarint(std::string_view in) {
  return uvarint(std::span(reinterpret_cast<const uint8_t*>(in.data()), in.size()));
}

std::string utf8_lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  size_t i = 0;
  while (i < s.size()) {
    auto b = static_cast<uint8_t>(s[i]);
    if (b < 0x80) {
      out.push_back(static_cast<char>(b));
      ++i;
      continue;
    }
    size_t need = 0;
    uint8_t lo = 0x80, hi = 0xBF;  // range of the first continuation byte
    if (b >= 0xC2 && b <= 0xDF) {
      need = 1;
    } else if (b == 0xE0) {
      need = 2, lo = 0xA0;
    } else if ((b >= 0xE1 && b <= 0xEC) || b == 0xEE || b == 0xEF) {
      need = 2;
    } else if (b == 0xED) {
      need = 2, hi = 0x9F;
    } else if (b == 0xF0) {
      need = 3, lo = 0x90;
    } else if (b >= 0xF1 && b <= 0xF3) {
      need = 3;
    } else if (b == 0xF4) {
      need = 3, hi = 0x8F;
    } else {
      out += kReplacement;
      ++i;
      continue;
    }
    // Take the longest valid prefix of the sequence; a broken one is replaced once and the byte
    // that broke it is looked at again.
    size_t j = 1;
    for (; j <= need; ++j) {
      if (i + j >= s.size()) break;
      auto c = static_cast<uint8_t>(s[i + j]);
      uint8_t l = j == 1 ? lo : 0x80, h = j == 1 ? hi : 0xBF;
      if (c < l || c > h) break;
    }
    if (j == need + 1) {
      out.append(s.substr(i, need + 1));
      i += need + 1;
    } else {
      out += kReplacement;
      i += j;
    }
  }
  return out;
}

std::string debug_quote(std::string_view text) {
  std::string out = "\"";
  for (char ch : text) {
    auto c = static_cast<uint8_t>(ch);
    switch (ch) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
  return out;
}

// ---------------------------------------------------------------------------------------------
// Partition scheme and resolver

std::string PartitionScheme::persisted_name() const {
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
  return a.kind == b.kind && a.persisted_name() == b.persisted_name();
}

PartitionResolver PartitionResolver::from_rules(std::vector<PartitionRule> rules) {
  PartitionResolver r;
  r.rules_ = std::move(rules);
  return r;
}

PartitionResolver PartitionResolver::derived(std::shared_ptr<const PartitionFn> fn) {
  PartitionResolver r;
  r.fn_ = std::move(fn);
  return r;
}

const PartitionRule* PartitionResolver::best_rule(std::string_view key) const {
  const PartitionRule* best = nullptr;
  for (const auto& rule : rules_) {
    if (!key.starts_with(rule.prefix)) continue;
    if (best == nullptr || rule.prefix.size() >= best->prefix.size()) best = &rule;
  }
  return best;
}

std::optional<std::string> PartitionResolver::name_of(std::string_view key) const {
  if (fn_) return fn_->name_of(key);
  const PartitionRule* r = best_rule(key);
  if (r == nullptr) return std::nullopt;
  return r->name;
}

std::optional<std::string_view> PartitionResolver::boundary(std::string_view key) const {
  if (fn_) {
    size_t n = fn_->boundary_len(key);
    return key.substr(0, n < key.size() ? n : key.size());
  }
  const PartitionRule* r = best_rule(key);
  if (r == nullptr) return std::nullopt;
  return key.substr(0, r->prefix.size());
}

// ---------------------------------------------------------------------------------------------
// Persisted form

namespace {

constexpr std::string_view kOverflowMagic = "TULMOVF1";
constexpr std::string_view kPartitionFnMagic = "TULMPFN1";
constexpr size_t kMaxCount = 255;

void put_u8(std::string& out, uint8_t v) { out.push_back(static_cast<char>(v)); }
void put_u32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
}
void put_u64(std::string& out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
}
void put_bytes(std::string& out, std::string_view b) {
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
  put_u64(out, r.age.as_micros());
}

// A cursor over the persisted bytes; every read either takes a complete field or nothing.
class In {
 public:
  explicit In(std::string_view b) : b_(b) {}
  size_t remaining() const { return b_.size() - pos_; }
  std::string_view rest() const { return b_.substr(pos_); }

  std::optional<uint8_t> u8() {
    if (remaining() < 1) return std::nullopt;
    return static_cast<uint8_t>(b_[pos_++]);
  }
  std::optional<uint32_t> u32() {
    if (remaining() < 4) return std::nullopt;
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(b_[pos_ + i]);
    pos_ += 4;
    return v;
  }
  std::optional<uint64_t> u64() {
    if (remaining() < 8) return std::nullopt;
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(b_[pos_ + i]);
    pos_ += 8;
    return v;
  }
  std::optional<uint64_t> varint() {
    auto r = uvarint(rest());
    if (!r) return std::nullopt;
    pos_ += r->second;
    return r->first;
  }
  // A varint length, then that many bytes.
  std::optional<std::string_view> bytes() {
    size_t save = pos_;
    auto n = varint();
    if (!n || *n > remaining()) {
      pos_ = save;
      return std::nullopt;
    }
    std::string_view v = b_.substr(pos_, *n);
    pos_ += *n;
    return v;
  }

 private:
  std::string_view b_;
  size_t pos_ = 0;
};

std::optional<CompressionRule> read_compression_rule(In& in) {
  auto prefix = in.bytes();
  if (!prefix) return std::nullopt;
  auto codec = in.u8();
  if (!codec || *codec > kMaxCodec) return std::nullopt;
  return CompressionRule{std::string(*prefix), *codec};
}
std::optional<PartitionRule> read_partition_rule(In& in) {
  auto prefix = in.bytes();
  if (!prefix) return std::nullopt;
  auto name = in.bytes();
  if (!name) return std::nullopt;
  return PartitionRule{std::string(*prefix), utf8_lossy(*name)};
}
std::optional<TierRule> read_tier_rule(In& in) {
  auto prefix = in.bytes();
  if (!prefix) return std::nullopt;
  auto tier = in.bytes();
  if (!tier) return std::nullopt;
  auto age = in.u64();
  if (!age) return std::nullopt;
  return TierRule{std::string(*prefix), utf8_lossy(*tier), Duration::from_micros(*age)};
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
  list.reserve(*count);
  for (size_t i = 0; i < *count; ++i) {
    auto e = read_one(in);
    if (!e) return false;
    list.push_back(std::move(*e));
  }
  target = std::move(list);
  return true;
}

// Reads a varint count and that many entries, appending each as it completes.
template <typename T, typename ReadOne>
bool read_overflow(In& in, std::vector<T>& target, ReadOne read_one) {
  auto count = in.varint();
  if (!count) return false;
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
  if (*codec <= kMaxCodec) c.default_codec = *codec;
  auto wbs = in.u64();
  if (!wbs) return false;
  c.write_buffer_size = *wbs;
  auto mult = in.u64();
  if (!mult) return false;
  c.level_size_multiplier = *mult;
  auto vlt = in.u64();
  if (!vlt) return false;
  c.value_log_threshold = *vlt;
  auto filter = in.u8();
  if (!filter) return false;
  c.filter_enabled = *filter != 0;
  auto fp = in.u64();
  if (!fp) return false;
  c.filter_fp_rate = std::bit_cast<double>(*fp);
  auto l0 = in.u32();
  if (!l0) return false;
  c.l0_compaction_trigger = *l0;
  auto imm = in.u32();
  if (!imm) return false;
  c.max_immutable_memtables = *imm;
  auto btree = in.u8();
  if (!btree) return false;
  c.btree_index = *btree != 0;
  auto sync = in.u8();
  if (!sync) return false;
  if (*sync <= 2) c.sync_mode = static_cast<SyncMode>(*sync);
  auto interval = in.u64();
  if (!interval) return false;
  c.sync_interval = Duration::from_micros(*interval);
  if (!read_counted(in, c.level_codecs, read_codec)) return false;
  auto style = in.u8();
  if (!style) return false;
  if (*style <= 1) c.compaction_style = static_cast<CompactionStyle>(*style);
  auto fifo_bytes = in.u64();
  if (!fifo_bytes) return false;
  c.fifo_max_bytes = *fifo_bytes;
  auto fifo_age = in.u64();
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
  put_u64(out, write_buffer_size);
  put_u64(out, level_size_multiplier);
  put_u64(out, value_log_threshold);
  put_u8(out, filter_enabled ? 1 : 0);
  put_u64(out, std::bit_cast<uint64_t>(filter_fp_rate));
  put_u32(out, l0_compaction_trigger);
  put_u32(out, max_immutable_memtables);
  put_u8(out, btree_index ? 1 : 0);
  put_u8(out, static_cast<uint8_t>(sync_mode));
  put_u64(out, sync_interval.as_micros());

  auto head = [](size_t n) { return n < kMaxCount ? n : kMaxCount; };
  put_u8(out, static_cast<uint8_t>(head(level_codecs.size())));
  for (size_t i = 0; i < head(level_codecs.size()); ++i) put_u8(out, level_codecs[i]);
  put_u8(out, static_cast<uint8_t>(compaction_style));
  put_u64(out, fifo_max_bytes);
  put_u64(out, fifo_max_age.as_micros());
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

  if (!partition_scheme.is_none()) {
    out.append(kPartitionFnMagic);
    put_bytes(out, partition_scheme.persisted_name());
  }
  return out;
}

namespace {

// The overflow section; false when it was cut short.
bool decode_overflow(In& in, ColumnFamilyConfig& c) {
  return read_overflow(in, c.level_codecs, read_codec) &&
         read_overflow(in, c.compression_rules, read_compression_rule) &&
         read_overflow(in, c.partition_rules, read_partition_rule) &&
         read_overflow(in, c.tier_rules, read_tier_rule);
}

}  // namespace

ColumnFamilyConfig ColumnFamilyConfig::decode(std::string_view bytes) {
  ColumnFamilyConfig c;
  In in(bytes);
  auto name = in.bytes();
  if (!name) return c;
  c.comparator = utf8_lossy(*name);
  if (!decode_base(in, c)) return c;

  std::string_view rest = in.rest();
  if (rest.size() >= 8 && rest.starts_with(kOverflowMagic)) {
    In after(rest.substr(8));
    if (!decode_overflow(after, c)) return c;
    in = after;
  }
  rest = in.rest();
  if (rest.size() >= 9 && rest.starts_with(kPartitionFnMagic)) {
    In pfn(rest.substr(8));
    if (auto fn_name = pfn.bytes()) {
      c.partition_scheme = PartitionScheme::unresolved(utf8_lossy(*fn_name));
    }
  }
  return c;
}

std::optional<std::string> ColumnFamilyConfig::validate() const {
  for (size_t i = 0; i < partition_rules.size(); ++i) {
    for (size_t j = i + 1; j < partition_rules.size(); ++j) {
      if (partition_rules[i].prefix == partition_rules[j].prefix) {
        return fmt::format("duplicate partition prefix {} (rules {} and {})",
                           debug_quote(utf8_lossy(partition_rules[i].prefix)),
                           debug_quote(partition_rules[i].name),
                           debug_quote(partition_rules[j].name));
      }
    }
  }
  for (size_t i = 0; i < tier_rules.size(); ++i) {
    for (size_t j = i + 1; j < tier_rules.size(); ++j) {
      if (tier_rules[i].prefix == tier_rules[j].prefix) {
        return fmt::format("duplicate tier prefix {} (tiers {} and {})",
                           debug_quote(utf8_lossy(tier_rules[i].prefix)),
                           debug_quote(tier_rules[i].tier), debug_quote(tier_rules[j].tier));
      }
    }
  }
  return std::nullopt;
}

uint8_t ColumnFamilyConfig::codec_for_level(size_t level) const {
  if (level_codecs.empty()) return default_codec;
  size_t i = level < level_codecs.size() - 1 ? level : level_codecs.size() - 1;
  return level_codecs[i];
}

}  // namespace kelvarin::tulmdb
