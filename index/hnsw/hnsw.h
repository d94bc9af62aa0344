// `Hnsw`: one vector index (one vector kind of one shard) searchable by uuid, and `AclBitmaps`, the
// dense ids of an index grouped by ACL scope tag.
//
// The index wraps the graph with what the graph does not know: the uuid ↔ dense id map, deletion
// by tombstone (tombstoned nodes stay in the graph as navigation nodes and are never returned),
// the deterministic level generator, and the set of ids whose persisted rows are stale. Neither
// type locks: the registry keeps each behind a reader-writer lock.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <roaring/roaring.hh>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/error.h"
#include "index/hnsw/graph.h"
#include "types/acl_tag.h"
#include "types/uuid16.h"

namespace kelvarin::index::hnsw {

using types::AclTag;
using types::Uuid16;

struct HnswError {
  enum class Kind : uint8_t { DimMismatch, EmptyVector };
  Kind kind = Kind::EmptyVector;
  uint64_t expected = 0;  // DimMismatch: the index dimension
  uint64_t got = 0;       // DimMismatch: the offending length

  static HnswError dim_mismatch(uint64_t expected, uint64_t got) {
    return {Kind::DimMismatch, expected, got};
  }
  static HnswError empty_vector() { return {Kind::EmptyVector, 0, 0}; }

  std::string display() const;
  friend bool operator==(const HnswError&, const HnswError&) = default;
};

struct IdEntry {
  bool tombstoned = false;
  Uuid16 uuid;
  friend bool operator==(const IdEntry&, const IdEntry&) = default;
};

struct IdMap {
  // One per dense id. Grows through `add` only and changes through `tombstone` only, which keep
  // the count of live ids that every commit's maintenance asks for.
  std::vector<IdEntry> entries;
  std::unordered_map<Uuid16, uint32_t> by_uuid;  // the most recent id of each uuid

  // Appends the entry of the next dense id (the uuid map is the caller's).
  void add(const IdEntry& e) {
    entries.push_back(e);
    if (!e.tombstoned) ++live_;
  }
  // True when the flag of the uuid's current id changed from false to true.
  bool tombstone(const Uuid16& uuid);
  size_t live_count() const { return live_; }
  size_t node_count() const { return entries.size(); }

 private:
  size_t live_ = 0;
};

// The level generator's first state: "Kelvarin" as a big-endian integer.
inline constexpr uint64_t kLevelSeed = 0x4B656C766172696EULL;

// Advances `state` and draws a level with multiplier `mult` (SplitMix64 output, then
// floor(−ln(u)·mult)).
uint32_t draw_level(uint64_t& state, double mult);

using UuidPredicate = PredicateRef<const Uuid16&>;

struct ScoredUuid {
  Uuid16 uuid;
  float score = 0;
};

struct Hnsw {
  IdMap ids;
  std::optional<Graph> graph;  // absent until the first successful insertion fixes the dimension
  HnswParams params;
  uint64_t level_state = kLevelSeed;
  double level_mult;
  Roaring dirty;  // dense ids whose persisted rows no longer match memory
  bool full_persist_pending = false;

  Hnsw();

  // Files `vector` under `uuid`, superseding (tombstoning) the uuid's previous id. Returns the new
  // dense id.
  std::expected<uint32_t, HnswError> insert(const Uuid16& uuid, std::span<const float> vector);
  // True when a live id of the uuid was tombstoned now.
  bool tombstone(const Uuid16& uuid);

  // Up to k (uuid, score) pairs best first (equal scores by uuid), among the live ids in `allowed`
  // that `admit` accepts.
  // Small allowed sets are scanned exactly, large ones searched through the graph.
  std::expected<std::vector<ScoredUuid>, HnswError> search_filtered_by(std::span<const float> query,
                                                                       size_t k, size_t ef,
                                                                       const Roaring& allowed,
                                                                       UuidPredicate admit) const;
};

// Whether a search over `allowed_count` ids among `node_count` nodes scans the allowed ids exactly
// (c² < n·max(ef, k), both products saturating) rather than searching the graph.
bool exact_scan_chosen(uint64_t allowed_count, uint64_t node_count, size_t k, size_t ef);

struct AclBitmaps {
  std::unordered_map<AclTag, Roaring> by_tag;
  std::unordered_map<uint32_t, AclTag> tag_of;

  void clear(uint32_t id);
  // Files id under tag (and under no other tag).
  void insert(const AclTag& tag, uint32_t id);
  // The tag's bitmap, or null when no id was ever filed under the tag.
  const Roaring* bitmap(const AclTag& tag) const;
};

}  // namespace kelvarin::index::hnsw

KELVARIN_DISPLAY_FORMATTER(kelvarin::index::hnsw::HnswError);
