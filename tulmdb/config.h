// Engine configuration: `Options` (given to the database open call) and `ColumnFamilyConfig`
// (given once when a column family is created, persisted in the MANIFEST and read back at every
// later open), plus `SyncMode` and the partition rules and their resolver.
//
// The persisted configuration never fails to decode: a damaged or truncated tail takes defaults,
// because the MANIFEST frame around it already carries the checksum.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kelvarin::tulmdb {

class Storage;

// A duration as seconds plus nanoseconds (nanos < 1e9), wide enough for any persisted value.
struct Duration {
  uint64_t secs = 0;
  uint32_t nanos = 0;

  static constexpr Duration from_secs(uint64_t s) { return {s, 0}; }
  static constexpr Duration from_millis(uint64_t ms) {
    return {ms / 1000, static_cast<uint32_t>((ms % 1000) * 1'000'000)};
  }
  static constexpr Duration from_micros(uint64_t us) {
    return {us / 1'000'000, static_cast<uint32_t>((us % 1'000'000) * 1000)};
  }
  static constexpr Duration from_nanos(uint64_t ns) {
    return {ns / 1'000'000'000, static_cast<uint32_t>(ns % 1'000'000'000)};
  }
  // secs x 1e6 + nanos / 1000, truncating, and saturating at the largest value: a persisted
  // duration too long for 64-bit microseconds is kept as the longest one, never as a wrapped short
  // one (a FIFO age limit of ages would otherwise come back as a fraction of a second).
  constexpr uint64_t as_micros() const {
    constexpr uint64_t kMax = ~uint64_t{0};
    const uint64_t sub = nanos / 1000;
    if (secs > (kMax - sub) / 1'000'000) return kMax;
    return secs * 1'000'000 + sub;
  }
  // secs x 1e9 + nanos, saturating at the largest value.
  uint64_t as_nanos_saturating() const;
  std::chrono::nanoseconds to_chrono() const;
  constexpr bool is_zero() const { return secs == 0 && nanos == 0; }
  friend constexpr bool operator==(const Duration&, const Duration&) = default;
  friend constexpr auto operator<=>(const Duration&, const Duration&) = default;
};

// How a write-ahead log is made durable. One byte on disk.
enum class SyncMode : uint8_t { None = 0, Full = 1, Interval = 2 };
// "None", "Full", "Interval"
std::string_view sync_mode_name(SyncMode m);

// A partition function supplied by the embedding program; must be safe for concurrent calls.
class PartitionFn {
 public:
  virtual ~PartitionFn() = default;
  // Number of leading key bytes that identify the key's partition.
  virtual size_t boundary_len(std::string_view key) const = 0;
  // The key's partition name, if it has one.
  virtual std::optional<std::string> name_of(std::string_view key) const = 0;
  // The registered name of this function.
  virtual std::string name() const = 0;
};

// A storage tier besides the built-in one. A tier named "ssd" is ignored: that is the built-in
// tier, the database directory itself.
struct TierDef {
  std::string name;
  std::string root;
  std::shared_ptr<Storage> storage;  // null: a local back-end over the database's file cache
  bool mmap = false;
};

struct Options {
  std::string path;
  std::vector<TierDef> tiers;
  std::vector<std::shared_ptr<const PartitionFn>> partition_fns;
  Duration unified_sync_interval = Duration::from_millis(128);
  Duration part_mover_interval = Duration::from_secs(30);
  // Once no commit has come for this long and no flush is pending, the compaction thread merges
  // down every family's level 0, whatever its table count, and holds the levels below it to the
  // limits `bounded_space` sets: a quiet database then keeps no overwritten versions in level-0
  // tables waiting for a trigger that no write will reach, nor a level above the bottom larger
  // than its share of the bottom, and its reads search no level-0 table. A load that pauses
  // longer than this after a flush has its flushed tables merged down one pause at a time, for
  // more compaction writes. Zero: level 0 waits for `l0_compaction_trigger` alone.
  Duration settle_delay = Duration::from_millis(500);
  uint64_t flush_threads = 4;
  // The most key ranges one compaction merges at once, each on its own thread; 0: half the cores,
  // at most 4. Compactions themselves still run one at a time.
  uint64_t compaction_threads = 0;
  uint64_t block_cache_bytes = 64ull << 20;
  // A flush offers every block of the table it writes to the block cache, where the cache has
  // room without evicting anything: the first reads of freshly written data then read no file.
  // Off by default: the cache then holds memory a write-only load would not otherwise use.
  bool fill_cache_on_flush = false;
  // Bounds the bytes that older versions hold on disk: level 0 is also compacted once its tables
  // hold more than level 1 may (not only at `l0_compaction_trigger` tables), and a level between
  // level 1 and the deepest is also over its limit once it holds more than the deepest level
  // divided by the multiplier once per level between them (never less than level 1's limit).
  // Overwritten keys then leave the disk sooner, for more compaction writes. Off by default: the
  // trigger then alone decides how many tables level 0 gathers.
  bool bounded_space = false;
  uint64_t table_cache_capacity = 512;
  uint64_t file_cache_capacity = 256;
  uint64_t unified_write_buffer_size = 64ull << 20;
  uint64_t unified_max_immutable_memtables = 6;
  bool read_only = false;
  bool unified_memtable = false;
  bool migrate_to_unified = false;
  SyncMode unified_sync_mode = SyncMode::None;
  // The clock that expiring writes and reads are judged by, in nanoseconds since the Unix epoch.
  // Empty: the wall clock. Tests set it so that expiry is reproducible. A time before the epoch
  // counts as the epoch, as the wall clock reads then.
  std::function<int64_t()> clock;

  Options() = default;
  explicit Options(std::string dir) : path(std::move(dir)) {}
  // Every field at its default except the directory.
  static Options make(std::string dir) { return Options(std::move(dir)); }

  // The values with their "0 is taken as ..." rules applied.
  uint64_t effective_flush_threads() const { return flush_threads == 0 ? 1 : flush_threads; }
  uint64_t effective_table_cache_capacity() const {
    return table_cache_capacity == 0 ? 1 : table_cache_capacity;
  }
  uint64_t effective_file_cache_capacity() const {
    return file_cache_capacity == 0 ? 1 : file_cache_capacity;
  }
  uint64_t effective_unified_write_buffer_size() const {
    return unified_write_buffer_size == 0 ? (64ull << 20) : unified_write_buffer_size;
  }
  uint64_t effective_unified_max_immutable_memtables() const {
    return unified_max_immutable_memtables == 0 ? 1 : unified_max_immutable_memtables;
  }
};

enum class CompactionStyle : uint8_t { Leveled = 0, Fifo = 1 };

struct CompressionRule {
  std::string prefix;
  uint8_t codec = 0;
  friend bool operator==(const CompressionRule&, const CompressionRule&) = default;
};

struct PartitionRule {
  std::string prefix;
  std::string name;
  friend bool operator==(const PartitionRule&, const PartitionRule&) = default;
};

struct TierRule {
  std::string prefix;
  std::string tier;
  Duration age;
  friend bool operator==(const TierRule&, const TierRule&) = default;
};

// Function-defined partitions: none, a live function, or a name read from disk that open still has
// to match against `Options::partition_fns`.
struct PartitionScheme {
  enum class Kind : uint8_t { None, Derived, Unresolved };
  Kind kind = Kind::None;
  std::shared_ptr<const PartitionFn> fn;  // Derived
  std::string name;                       // Unresolved

  static PartitionScheme derived(std::shared_ptr<const PartitionFn> f) {
    return {Kind::Derived, std::move(f), {}};
  }
  static PartitionScheme unresolved(std::string n) {
    return {Kind::Unresolved, nullptr, std::move(n)};
  }
  // The name written to disk: the function's name, or the stored one.
  std::string persisted_name() const;
  bool is_none() const { return kind == Kind::None; }
  // Equal kinds and names; Derived schemes compare by function name.
  friend bool operator==(const PartitionScheme& a, const PartitionScheme& b);
};

inline constexpr uint8_t kMaxCodec = 5;

struct ColumnFamilyConfig {
  std::string comparator = "memcmp";
  uint8_t default_codec = 0;
  uint64_t write_buffer_size = 64ull << 20;
  uint64_t level_size_multiplier = 10;
  uint64_t value_log_threshold = 512;
  bool filter_enabled = true;
  double filter_fp_rate = 0.01;
  uint32_t l0_compaction_trigger = 4;
  uint32_t max_immutable_memtables = 20;
  bool btree_index = false;
  SyncMode sync_mode = SyncMode::None;
  Duration sync_interval = Duration::from_millis(128);
  std::vector<uint8_t> level_codecs;
  CompactionStyle compaction_style = CompactionStyle::Leveled;
  uint64_t fifo_max_bytes = 0;
  Duration fifo_max_age;
  std::vector<CompressionRule> compression_rules;
  std::vector<PartitionRule> partition_rules;
  std::vector<TierRule> tier_rules;
  PartitionScheme partition_scheme;

  static ColumnFamilyConfig defaults() { return {}; }

  // The persisted bytes.
  std::string encode() const;
  // Never fails: missing or malformed trailing fields keep their defaults.
  static ColumnFamilyConfig decode(std::string_view bytes);
  // Nothing, or the text of the first duplicate prefix among partition rules, then tier rules.
  std::optional<std::string> validate() const;

  // The codec of level L: entry min(L, count - 1) of `level_codecs`, else `default_codec`.
  uint8_t codec_for_level(size_t level) const;

  friend bool operator==(const ColumnFamilyConfig&, const ColumnFamilyConfig&) = default;
};

// Where a key's bottom-level partition is: from the column family's partition rules (a copy) or
// from its partition function.
class PartitionResolver {
 public:
  static PartitionResolver from_rules(std::vector<PartitionRule> rules);
  static PartitionResolver derived(std::shared_ptr<const PartitionFn> fn);

  std::optional<std::string> name_of(std::string_view key) const;
  // The leading part of the key that identifies its partition (a view into `key`).
  std::optional<std::string_view> boundary(std::string_view key) const;

 private:
  // The rule with the longest prefix of `key` (the later one on equal length), or null.
  const PartitionRule* best_rule(std::string_view key) const;

  std::vector<PartitionRule> rules_;
  std::shared_ptr<const PartitionFn> fn_;
};

}  // namespace kelvarin::tulmdb
