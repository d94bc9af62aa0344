/*
 * Keeps per-shard counters in the key-value store and derives values from them: transition counts,
 * pair weights that decay over time, per-element stats and a group coherence score. The three
 * flush functions share one pattern: open one transaction, read each stored row through it, merge
 * the delta, put the row back, and commit once at the end if anything was written. An error
 * returns before that commit, so a batch is never committed in part. Getters that take a
 * transaction leave its lifetime to the caller, while functions that take only the store open
 * their own.
 */
#include "graph/counters.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "common/blake3.h"
#include "graph/read.h"
#include "proto/canonical.h"
#include "proto/records_signals.h"

namespace kelvarin::graph {

namespace keys = storage::keys;
using storage::Cf;

namespace {

// The view borrows the storage of `u`, so it must not outlive that object; callers that keep the
// bytes copy them into a string.
std::string_view bytes_of(const Uuid16& u) {
  return {reinterpret_cast<const char*>(u.bytes().data()), Uuid16::kSize};
}

// Three outcomes stay distinct: a failed read or decode is an error, an absent key is a successful
// empty optional, and a present row is the decoded message.
template <typename M>
GraphResult<std::optional<M>> read_message(tulmdb::Txn& txn, const tulmdb::ColumnFamilyRef& cf,
                                           std::string_view key) {
  auto raw = read::get_optional(txn, cf, key);
  if (!raw) return graph_fail(std::move(raw.error()));
  if (!*raw) return std::optional<M>();
  M m;
  if (auto r = proto::decode_canonical(**raw, &m); !r) {
    return graph_fail(GraphError::decode(std::move(r.error())));
  }
  return std::optional<M>(std::move(m));
}

GraphStatus put(tulmdb::Txn& txn, const tulmdb::ColumnFamilyRef& cf, std::string_view key,
                std::string_view value) {
  if (auto s = txn.put(cf, key, value); !s) return graph_fail(GraphError::tulm(s.error()));
  return {};
}

GraphStatus commit(tulmdb::Txn& txn) {
  if (auto s = txn.commit(); !s) return graph_fail(GraphError::tulm(s.error()));
  return {};
}

}  // namespace

// Copies only the leading bytes of the digest, as many as the output holds. Group ids of any
// length thus give a fixed-size key part, and the same id always maps to the same one.
storage::GroupHash16 group_hash16(std::string_view group_id) {
  const auto digest = common::blake3(group_id);
  storage::GroupHash16 out;
  std::copy_n(digest.begin(), out.size(), out.begin());
  return out;
}

namespace p_trans {

std::string encode_count(uint64_t count) { return storage::values::encode_varint(count); }

// A 64-bit varint carries 7 bits per byte and so needs at most 10 bytes; longer input is rejected
// before parsing. Bytes that don't parse also give 0, so callers can't tell a malformed value from
// a stored zero.
uint64_t decode_count(std::string_view bytes) {
  if (bytes.size() > 10) return 0;
  auto v = storage::values::read_varint(bytes);
  return v ? v->value : 0;
}

// An absent row reads as 0, which lets the flush add to a new pair without a special case. Only a
// failed read is an error.
GraphResult<uint64_t> get_p_trans(tulmdb::Txn& txn, const storage::Store& store, uint32_t shard,
                                  const Uuid16& from, const Uuid16& to) {
  auto raw = read::get_optional(txn, store.cf(Cf::p_trans), keys::p_trans_key(shard, from, to));
  if (!raw) return graph_fail(std::move(raw.error()));
  return *raw ? decode_count(**raw) : 0;
}

// Returns the number of increments applied, not of distinct pairs: a pair listed twice counts
// twice, and zero deltas don't count.
GraphResult<size_t> flush_p_trans(const storage::Store& store, uint32_t shard,
                                  std::span<const Increment> increments) {
  auto txn = store.begin();
  size_t written = 0;
  for (const auto& inc : increments) {
    if (inc.delta == 0) continue;
    auto current = get_p_trans(txn, store, shard, inc.from, inc.to);
    if (!current) return graph_fail(std::move(current.error()));
    // Saturates instead of wrapping, and tests by subtraction because the sum itself could
    // overflow. With a stored count of max - 5 and a delta of 10, max - 5 exceeds max - 10, so the
    // result is max.
    const uint64_t next = *current > std::numeric_limits<uint64_t>::max() - inc.delta
                              ? std::numeric_limits<uint64_t>::max()
                              : *current + inc.delta;
    if (auto s = put(txn, store.cf(Cf::p_trans), keys::p_trans_key(shard, inc.from, inc.to),
                     encode_count(next));
        !s) {
      return graph_fail(std::move(s.error()));
    }
    ++written;
  }
  if (written > 0) {
    if (auto s = commit(txn); !s) return graph_fail(std::move(s.error()));
  }
  return written;
}

// Reads the materialized column family, not the live counts that the flush updates, so new
// increments don't show here until they have been materialized. Rows whose key doesn't parse are
// skipped, while rows with a zero count are kept.
GraphResult<std::vector<std::pair<Uuid16, uint64_t>>> p_trans_m_targets(tulmdb::Txn& txn,
                                                                        const storage::Store& store,
                                                                        uint32_t shard,
                                                                        const Uuid16& from) {
  auto rows =
      read::collect_prefix(txn, store.cf(Cf::p_trans_m), keys::p_trans_from_prefix(shard, from));
  if (!rows) return graph_fail(std::move(rows.error()));
  std::vector<std::pair<Uuid16, uint64_t>> out;
  for (const auto& row : *rows) {
    auto pair = keys::p_trans_from_to_from_key(row.key);
    if (!pair) continue;
    out.emplace_back(pair->second, decode_count(row.value));
  }
  return out;
}

GraphResult<std::optional<v1::ContextManifest>> get_context_manifest(tulmdb::Txn& txn,
                                                                     const storage::Store& store,
                                                                     uint32_t shard,
                                                                     const Uuid16& session) {
  return read_message<v1::ContextManifest>(txn, store.cf(Cf::context_manifest),
                                           keys::context_manifest_key(shard, session));
}

// Only reads: the live counts of the shard become put effects in a batch, and applying it is left
// to the caller. Each effect carries the full count rather than a delta. With nothing to put, the
// result is an empty optional instead of an empty batch.
GraphResult<std::optional<v1::EffectsBatch>> build_p_trans_materialization_batch(
    const storage::Store& store, uint32_t shard) {
  auto txn = store.begin();
  auto rows = read::collect_prefix(txn, store.cf(Cf::p_trans), keys::p_trans_prefix(shard));
  if (!rows) return graph_fail(std::move(rows.error()));
  v1::EffectsBatch batch;
  for (const auto& row : *rows) {
    auto pair = keys::p_trans_from_to_from_key(row.key);
    if (!pair) continue;
    const uint64_t count = decode_count(row.value);
    // Also drops rows whose value could not be decoded, since those come back as 0.
    if (count == 0) continue;
    auto* m = batch.add_effects()->mutable_put_p_trans_m();
    m->set_from_uuid(std::string(bytes_of(pair->first)));
    m->set_to_uuid(std::string(bytes_of(pair->second)));
    m->set_count(count);
  }
  if (batch.effects().empty()) return std::optional<v1::EffectsBatch>();
  batch.set_shard_id(shard);
  batch.set_write_origin(v1::WRITE_ORIGIN_NORMAL);
  return std::optional<v1::EffectsBatch>(std::move(batch));
}

}  // namespace p_trans

namespace coact {

namespace {

// The difference overflows when `then` is far below zero, for example now = 1 and then =
// INT64_MIN. The largest interval is returned in that case, so the weight decays as far as it can.
int64_t saturating_elapsed(int64_t now, int64_t then) {
  int64_t out;
  if (__builtin_sub_overflow(now, then, &out)) return std::numeric_limits<int64_t>::max();
  return out;
}

}  // namespace

GraphResult<std::optional<v1::CoactCounter>> get_coact(tulmdb::Txn& txn,
                                                       const storage::Store& store, uint32_t shard,
                                                       const Uuid16& a, const Uuid16& b) {
  return read_message<v1::CoactCounter>(txn, store.cf(Cf::p_coact), keys::pcoact_key(shard, a, b));
}

// For each pair the order matters: decay the stored weight to `now_us`, apply the growth, cap it,
// then apply the potentiation floor. Growth therefore acts on the decayed weight, and the stored
// timestamp always matches the moment the weight was computed for.
GraphResult<size_t> flush_coact(const storage::Store& store, uint32_t shard,
                                std::span<const Update> updates, int64_t now_us) {
  auto txn = store.begin();
  size_t written = 0;
  for (const auto& u : updates) {
    // Skipped only if both parts are zero. An update with a count but no exponent still decays the
    // weight, restamps it and may potentiate the pair.
    if (u.count_increment == 0 && u.exponent == 0) continue;
    auto stored = get_coact(txn, store, shard, u.a, u.b);
    if (!stored) return graph_fail(std::move(stored.error()));
    double base = static_cast<double>(kInitialWeight);
    uint32_t count = u.count_increment;
    bool potentiated = false;
    if (*stored) {
      const auto& c = **stored;
      float w = c.weight();
      const int64_t last = c.last_update_us();
      // A zero timestamp means there is no known start for the decay, so the stored weight is used
      // as it is.
      if (last != 0) {
        // Without this test a `now_us` earlier than the stored time would give a negative
        // interval, and the exponential would raise the weight instead of lowering it.
        if (last < now_us) {
          const double elapsed = static_cast<double>(saturating_elapsed(now_us, last));
          // The weight halves with every kHalfLifeUs: a weight of 8 becomes 4 after one half-life
          // and 2 after two.
          w = static_cast<float>(static_cast<double>(w) *
                                 std::exp2(-elapsed / static_cast<double>(kHalfLifeUs)));
        }
        if (c.potentiated()) w = std::max(w, kPotentiatedFloor);
      }
      // A weight that is no number (stored before growths were checked) says nothing of the
      // pair's past, and no decay or floor changes it: it starts over as a new pair's.
      base = std::isnan(w) ? kInitialWeight : w;
      count = c.count() > std::numeric_limits<uint32_t>::max() - u.count_increment
                  ? std::numeric_limits<uint32_t>::max()
                  : c.count() + u.count_increment;
      potentiated = c.potentiated();
    }
    // A growth that is no number (an exponent that is none, or an infinite growth of a weight
    // decayed to zero) grows nothing: the weight would be none from then on, and no decay, cap or
    // potentiation floor would ever bring it back.
    double grown = base * std::pow(kGrowthBase, u.exponent);
    if (std::isnan(grown)) grown = base;
    // The cap is applied while the value is still a double, so an infinite growth ends at
    // kWeightCap before the narrowing to float.
    float weight = static_cast<float>(std::min(grown, kWeightCap));
    // Potentiation latches: once stored as true it stays true through later flushes. The count
    // tested already includes this update, so the update that reaches the threshold gets the floor
    // at once.
    potentiated = potentiated || count >= kPotentiationCount;
    if (potentiated) weight = std::max(weight, kPotentiatedFloor);
    v1::CoactCounter next;
    next.set_weight(weight);
    next.set_count(count);
    next.set_potentiated(potentiated);
    next.set_last_update_us(now_us);
    if (auto s = put(txn, store.cf(Cf::p_coact), keys::pcoact_key(shard, u.a, u.b),
                     proto::encode_canonical(next));
        !s) {
      return graph_fail(std::move(s.error()));
    }
    ++written;
  }
  if (written > 0) {
    if (auto s = commit(txn); !s) return graph_fail(std::move(s.error()));
  }
  return written;
}

// The result is the number of pairs passed in, repeats included; it doesn't tell how many rows
// existed.
GraphResult<size_t> retire_coact(const storage::Store& store, uint32_t shard,
                                 std::span<const std::pair<Uuid16, Uuid16>> pairs) {
  if (pairs.empty()) return size_t{0};
  auto txn = store.begin();
  for (const auto& [a, b] : pairs) {
    if (auto s = txn.del(store.cf(Cf::p_coact), keys::pcoact_key(shard, a, b)); !s) {
      return graph_fail(GraphError::tulm(s.error()));
    }
  }
  if (auto s = commit(txn); !s) return graph_fail(std::move(s.error()));
  return pairs.size();
}

}  // namespace coact

namespace stats {

GraphResult<std::optional<v1::Stats>> get_stats(tulmdb::Txn& txn, const storage::Store& store,
                                                uint32_t shard, const Uuid16& element) {
  return read_message<v1::Stats>(txn, store.cf(Cf::stats), keys::stats_key(shard, element));
}

GraphResult<size_t> flush_importance(const storage::Store& store, uint32_t shard,
                                     std::span<const Promotion> promotions) {
  auto txn = store.begin();
  size_t written = 0;
  for (const auto& p : promotions) {
    // Written as a negated comparison so that NaN is skipped too; `p.delta <= 0` would let it
    // through and into the stored stats.
    if (!(p.delta > 0)) continue;
    auto stored = get_stats(txn, store, shard, p.element);
    if (!stored) return graph_fail(std::move(stored.error()));
    // Starts from the whole stored message because the put replaces the entire row; fields the
    // promotion doesn't touch would otherwise be lost.
    v1::Stats s = *stored ? std::move(**stored) : v1::Stats();
    proto::stats_add_promotion(&s, p.delta);
    if (auto r = put(txn, store.cf(Cf::stats), keys::stats_key(shard, p.element),
                     proto::encode_canonical(s));
        !r) {
      return graph_fail(std::move(r.error()));
    }
    ++written;
  }
  if (written > 0) {
    if (auto s = commit(txn); !s) return graph_fail(std::move(s.error()));
  }
  return written;
}

// Walks the shard's rows with an iterator and keeps just an id and a time for each, rather than
// collecting all encoded values first. Elements without a positive access time are left out. An
// unparsable key is skipped, but an undecodable value fails the whole scan.
GraphResult<std::vector<std::pair<Uuid16, int64_t>>> scan_last_access(const storage::Store& store,
                                                                      uint32_t shard) {
  auto txn = store.begin();
  const std::string prefix = keys::stats_prefix(shard);
  auto it = read::prefix_iterator(txn, store.cf(Cf::stats), prefix);
  std::vector<std::pair<Uuid16, int64_t>> out;
  for (it.seek(prefix); it.valid() && it.key().starts_with(prefix); it.next()) {
    auto uuid = keys::stats_uuid_from_key(it.key());
    if (!uuid) continue;
    v1::Stats s;
    if (auto r = proto::decode_canonical(it.value(), &s); !r) {
      return graph_fail(GraphError::decode(std::move(r.error())));
    }
    if (s.last_access_ms() > 0) out.emplace_back(*uuid, s.last_access_ms());
  }
  // The loop also ends when the iterator fails, so the status must be checked before a partial
  // list is returned as complete.
  if (auto s = it.status(); !s) return graph_fail(GraphError::tulm(s.error()));
  return out;
}

}  // namespace stats

namespace coherence {

GraphResult<v1::CoherenceCounters> get_coherence_counters(tulmdb::Txn& txn,
                                                          const storage::Store& store,
                                                          uint32_t shard,
                                                          std::string_view group_id) {
  auto row = read_message<v1::CoherenceCounters>(
      txn, store.cf(Cf::coherence), keys::coherence_key(shard, group_hash16(group_id)));
  if (!row) return graph_fail(std::move(row.error()));
  return *row ? std::move(**row) : v1::CoherenceCounters();
}

double coherence_of(const v1::CoherenceCounters& c) {
  // The divisor is at least 1, so an empty group doesn't divide by zero. Counts above the node
  // count are clipped to a ratio of 1.
  const double d = c.node_count() > 1 ? static_cast<double>(c.node_count()) : 1.0;
  auto ratio = [d](uint64_t n) { return std::min(static_cast<double>(n) / d, 1.0); };
  const double orphan = ratio(c.orphan_count());
  const double contradiction = ratio(c.contradiction_count());
  const double duplication = ratio(c.duplication_count());
  double variance = 0;
  // Fewer than two samples have no spread, and a negative or non-finite quotient also leaves the
  // variance at 0, so it can't turn the score into NaN.
  if (c.conf_n() > 1) {
    const double q = c.conf_m2() / static_cast<double>(c.conf_n());
    if (q > 0 && std::isfinite(q)) variance = q;
  }
  // Maps an unbounded variance into the range 0 to 1 before weighting: 1 gives 0.5 and 3 gives
  // 0.75.
  const double variance_term = variance != 0 ? 0.2 * std::min(variance / (variance + 1), 1.0) : 0.0;
  // Floating-point addition isn't associative, so regrouping these terms can change the last bits
  // of the score.
  const double total = 0.2 * duplication + ((0.3 * orphan + 0.3 * contradiction) + variance_term);
  return std::clamp(1 - total, 0.0, 1.0);
}

GraphResult<v1::CoherenceStats> group_coherence_stats(const storage::Store& store, uint32_t shard,
                                                      std::string_view group_id) {
  auto txn = store.begin();
  auto counters = get_coherence_counters(txn, store, shard, group_id);
  if (!counters) return graph_fail(std::move(counters.error()));
  v1::CoherenceStats out;
  // The score has to be computed before the counters are moved into the result.
  out.set_coherence(coherence_of(*counters));
  *out.mutable_counters() = std::move(*counters);
  return out;
}

}  // namespace coherence

}  // namespace kelvarin::graph
