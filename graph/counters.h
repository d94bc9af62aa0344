// Adaptive-signal counters of a shard: transitions between result sets (`p_trans`, materialized
// as `p_trans_m`), co-activation of element pairs (`p_coact`), working-memory importance in the
// hot counters (`stats`), and the coherence scalar of a group derived from `coherence`.
//
// `p_trans`, `p_coact` and `stats` are node-local and best-effort: flushed by direct
// transactions on this replica, never through raft, never in snapshots. The other rows are
// replicated and change only through applied effects; this file only reads them.
//
// Storage faults are passed on as `GraphError::Tulm`, whether a point read or a scan hits them: a
// failing scan never reads as fewer rows. Undecodable records are `GraphError::Decode`; a damaged
// count reads as 0 and a damaged counter key is skipped.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "graph/error.h"
#include "kelvarin/v1/effects.pb.h"
#include "kelvarin/v1/records.pb.h"
#include "storage/keys.h"
#include "storage/store.h"
#include "types/uuid16.h"

namespace kelvarin::graph {

using types::Uuid16;

// The key of a group's per-group rows (`coherence`, `fusion_w`, the dream coefficient row): the
// first 16 bytes of the BLAKE3 hash of the group id.
storage::GroupHash16 group_hash16(std::string_view group_id);

namespace p_trans {

struct Increment {
  Uuid16 from;
  Uuid16 to;
  uint64_t delta = 0;
};

// A count as an unsigned LEB128 varint.
std::string encode_count(uint64_t count);
// Empty, longer than 10 bytes, unterminated or over 64 bits: 0.
uint64_t decode_count(std::string_view bytes);

// An absent row reads as 0.
GraphResult<uint64_t> get_p_trans(tulmdb::Txn& txn, const storage::Store& store, uint32_t shard,
                                  const Uuid16& from, const Uuid16& to);
// Adds the increments (saturating) in one transaction; a pair repeated within one call
// accumulates. Returns the number of rows written; commits only when there is one.
GraphResult<size_t> flush_p_trans(const storage::Store& store, uint32_t shard,
                                  std::span<const Increment> increments);
// The materialized counts from `from`, in target order; keys that do not parse are skipped.
GraphResult<std::vector<std::pair<Uuid16, uint64_t>>> p_trans_m_targets(tulmdb::Txn& txn,
                                                                        const storage::Store& store,
                                                                        uint32_t shard,
                                                                        const Uuid16& from);
GraphResult<std::optional<v1::ContextManifest>> get_context_manifest(tulmdb::Txn& txn,
                                                                     const storage::Store& store,
                                                                     uint32_t shard,
                                                                     const Uuid16& session);
// One `PutPTransM` per non-zero `p_trans` row of the shard, in key order, in a NORMAL batch with
// no request id, clock or interned names; none when there is nothing to materialize.
GraphResult<std::optional<v1::EffectsBatch>> build_p_trans_materialization_batch(
    const storage::Store& store, uint32_t shard);

}  // namespace p_trans

namespace coact {

inline constexpr float kInitialWeight = 0.1f;
inline constexpr double kGrowthBase = 1.01;
inline constexpr double kWeightCap = 1.0;
inline constexpr int64_t kHalfLifeUs = 14LL * 86'400'000'000LL;
inline constexpr uint32_t kPotentiationCount = 5;
inline constexpr float kPotentiatedFloor = 0.5f;

struct Update {
  Uuid16 a;
  Uuid16 b;
  // The weight grows by 1.01 to this power.
  double exponent = 0;
  uint32_t count_increment = 0;
};

GraphResult<std::optional<v1::CoactCounter>> get_coact(tulmdb::Txn& txn,
                                                       const storage::Store& store, uint32_t shard,
                                                       const Uuid16& a, const Uuid16& b);
// Decays each stored weight to `now_us`, grows it, counts and potentiates, in one transaction.
// Returns the number of rows written.
GraphResult<size_t> flush_coact(const storage::Store& store, uint32_t shard,
                                std::span<const Update> updates, int64_t now_us);
// Deletes the pairs' rows in one transaction; returns the number of pairs given.
GraphResult<size_t> retire_coact(const storage::Store& store, uint32_t shard,
                                 std::span<const std::pair<Uuid16, Uuid16>> pairs);

}  // namespace coact

namespace stats {

struct Promotion {
  Uuid16 element;
  float delta = 0;
};

GraphResult<std::optional<v1::Stats>> get_stats(tulmdb::Txn& txn, const storage::Store& store,
                                                uint32_t shard, const Uuid16& element);
// Raises `importance_promotion` by each positive delta, within [0, 1], in one transaction; a
// missing row starts from zeros. Returns the number of rows written.
GraphResult<size_t> flush_importance(const storage::Store& store, uint32_t shard,
                                     std::span<const Promotion> promotions);
// (element, last_access_ms) of every row accessed at least once, in uuid order.
GraphResult<std::vector<std::pair<Uuid16, int64_t>>> scan_last_access(const storage::Store& store,
                                                                      uint32_t shard);

}  // namespace stats

namespace coherence {

// All zeros for a group without a row.
GraphResult<v1::CoherenceCounters> get_coherence_counters(tulmdb::Txn& txn,
                                                          const storage::Store& store,
                                                          uint32_t shard,
                                                          std::string_view group_id);
GraphResult<v1::CoherenceStats> group_coherence_stats(const storage::Store& store, uint32_t shard,
                                                      std::string_view group_id);
// The scalar of the counters, in [0, 1].
double coherence_of(const v1::CoherenceCounters& counters);

}  // namespace coherence

}  // namespace kelvarin::graph
