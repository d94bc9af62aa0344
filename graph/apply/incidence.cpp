/*
 * Writes and removes the `g_edge_incidence` rows that tie an edge to its endpoints, keeping each
 * endpoint's stored summary and the batch's memo in step. Put and delete walk the same two sides,
 * masked by ownership: the summary changes first, then the memo looks at the endpoint row, then
 * the three key-only rows change. Everything runs in the caller's transaction and nothing here
 * commits it, so after a failure midway the earlier writes are still pending in it.
 */
#include "graph/apply/incidence.h"

#include <limits>
#include <string>
#include <utility>

#include "common/blake3.h"

namespace kelvarin::graph::apply {

namespace {

namespace keys = storage::keys;
using storage::Cf;
using storage::Digest32;

// The 30-character domain text and its terminating zero byte.
constexpr std::string_view kPairDomain{"kelvarin:endpoint-incidence:v1\0", 31};

// Copies at most `kSize` bytes: a shorter string leaves zeros at the end and a longer one is cut,
// with no error. The length must therefore be checked before this is called.
Uuid16 uuid_from(const std::string& b) {
  Uuid16::Bytes bytes{};
  for (size_t i = 0; i < Uuid16::kSize && i < b.size(); ++i) bytes[i] = static_cast<uint8_t>(b[i]);
  return Uuid16(bytes);
}

// XOR is its own inverse, so the same call both adds a digest and takes it out again.
void xor_into(Digest32& acc, const Digest32& d) {
  for (size_t i = 0; i < acc.size(); ++i) acc[i] ^= d[i];
}

// acc += d modulo 2^256, both big-endian.
void add_into(Digest32& acc, const Digest32& d) {
  // Runs from the last byte, the least significant, to the first. For example 0xff + 0x01 stores
  // 0x00 and carries 1; a carry out of byte 0 is dropped, which gives the modulo.
  unsigned carry = 0;
  for (size_t i = acc.size(); i-- > 0;) {
    const unsigned s = unsigned{acc[i]} + unsigned{d[i]} + carry;
    acc[i] = static_cast<uint8_t>(s);
    carry = s >> 8;
  }
}

// acc -= d modulo 2^256, both big-endian.
void sub_from(Digest32& acc, const Digest32& d) {
  int borrow = 0;
  for (size_t i = acc.size(); i-- > 0;) {
    int s = int{acc[i]} - int{d[i]} - borrow;
    // The borrow has to be taken before 256 is added, while the sign still shows. For example 0x00
    // - 0x01 gives -1, stored as 0xff with a borrow of 1.
    borrow = s < 0 ? 1 : 0;
    if (s < 0) s += 256;
    acc[i] = static_cast<uint8_t>(s);
  }
}

bool all_zero(const Digest32& d) {
  for (uint8_t b : d) {
    if (b != 0) return false;
  }
  return true;
}

GraphStatus put_row(tulmdb::Txn& txn, const tulmdb::ColumnFamilyRef& cf, std::string_view key,
                    std::string_view value) {
  if (auto p = txn.put(cf, key, value); !p)
    return graph_fail(GraphError::tulm(std::move(p.error())));
  return {};
}

GraphStatus del_row(tulmdb::Txn& txn, const tulmdb::ColumnFamilyRef& cf, std::string_view key) {
  if (auto d = txn.del(cf, key); !d) return graph_fail(GraphError::tulm(std::move(d.error())));
  return {};
}

// The endpoint and role of one local side.
struct Side {
  uint8_t bit;
  uint8_t role;
  // Borrowed from the caller's tuple, so a `Side` must not outlive it.
  const Uuid16* endpoint;
};

// Before the endpoint incidence row `key` is put (added) or deleted: a fold the memo holds for
// the endpoint changes only when the row was absent (put) or present (delete); an unexpected
// state or a failed read forgets the endpoint, so its next check scans the rows.
void follow_row(tulmdb::Txn& txn, const tulmdb::ColumnFamilyRef& cf, std::string_view key,
                EndpointIncidenceMemo* memo, const Uuid16& endpoint, uint8_t role,
                const Uuid16& edge, bool add) {
  // An endpoint without a fold needs no point read, since its next check has to scan the rows
  // anyway.
  if (memo == nullptr || !memo->holds(endpoint)) return;
  auto v = txn.get(cf, key);
  const bool absent = !v && v.error().kind() == tulmdb::TulmError::Kind::NotFound;
  if (add && absent) {
    memo->apply_pair(endpoint, role, edge, true);
  } else if (!add && v) {
    memo->apply_pair(endpoint, role, edge, false);
  } else {
    // Reached by a put over an existing row, a delete of an absent one, or a read error. The error
    // is not returned: losing the fold costs only a later scan.
    memo->forget(endpoint);
  }
}

}  // namespace

// The pointer refers into the map. It stays valid when other endpoints are added, but not after
// this endpoint is forgotten or the memo is cleared, and later pairs change the value behind it.
const EndpointSummary* EndpointIncidenceMemo::find(const Uuid16& endpoint) const {
  auto it = folds_.find(endpoint);
  return it == folds_.end() ? nullptr : &it->second;
}

void EndpointIncidenceMemo::remember(const Uuid16& endpoint, const EndpointSummary& rows) {
  folds_.insert_or_assign(endpoint, rows);
}

void EndpointIncidenceMemo::apply_pair(const Uuid16& endpoint, uint8_t role, const Uuid16& edge,
                                       bool added) {
  auto it = folds_.find(endpoint);
  if (it == folds_.end()) return;
  EndpointSummary& s = it->second;
  // One more step would wrap the count, at the maximum when adding or at zero when removing, so
  // the fold is dropped instead. The erase also ends the life of `s`, hence the immediate return.
  if (added ? s.count == std::numeric_limits<uint64_t>::max() : s.count == 0) {
    folds_.erase(it);
    return;
  }
  const Digest32 d = endpoint_pair_digest(role, edge);
  xor_into(s.first, d);
  if (added) {
    s.count += 1;
    add_into(s.second, d);
  } else {
    s.count -= 1;
    sub_from(s.second, d);
  }
}

// The cast keeps only the low 16 bits of the type, so 0x10002 would become 2; the range must have
// been checked earlier.
EdgeTuple edge_tuple_of(const v1::EdgeRecord& edge) {
  return EdgeTuple{uuid_from(edge.src()), static_cast<uint16_t>(edge.etype()),
                   uuid_from(edge.dst())};
}

uint8_t local_ownership_of(const v1::EdgeRecord& edge, uint32_t shard, bool landed) {
  // Tested first because a landed mirror owns only the destination side whatever its `dst_shard`
  // says.
  if (landed) return kOwnDestination;
  if (edge.has_dst_shard() && edge.dst_shard() != shard) return kOwnSource;
  return kOwnBoth;
}

// Hashes the domain, one role byte and the edge id, in that order; stored summaries depend on
// exactly these bytes. The endpoint is left out, as the summary's key already names it. The role
// keeps the two pairs of a self-loop apart, which would otherwise cancel in the XOR.
Digest32 endpoint_pair_digest(uint8_t role, const Uuid16& edge) {
  common::Blake3Hasher h;
  h.update(kPairDomain);
  const uint8_t r = role;
  h.update(std::span<const uint8_t>(&r, 1));
  h.update(edge.span());
  return h.finalize();
}

GraphStatus add_to_endpoint_summary(EndpointSummary& summary, uint8_t role, const Uuid16& edge) {
  // Checked before any field changes, so a refused pair leaves the summary as it was.
  if (summary.count == std::numeric_limits<uint64_t>::max()) {
    return graph_fail(GraphError::resource_limit("endpoint incidence count"));
  }
  const Digest32 d = endpoint_pair_digest(role, edge);
  summary.count += 1;
  xor_into(summary.first, d);
  add_into(summary.second, d);
  return {};
}

GraphResult<EndpointSummary> decode_endpoint_summary(std::string_view value) {
  auto s = keys::parse_endpoint_incidence_summary_value(value);
  if (!s) return graph_fail(GraphError::malformed("endpoint incidence summary value"));
  // No pairs has a single stored form, the absence of the row, so a stored zero is refused.
  if (s->count == 0) {
    return graph_fail(GraphError::malformed("zero endpoint incidence summary must be absent"));
  }
  return *s;
}

// A read, change and write of one row. A missing row is a valid start for an add but an error for
// a removal, and a read error other than NotFound is passed on rather than taken as absence.
GraphStatus update_endpoint_summary(tulmdb::Txn& txn, const storage::Store& store, uint32_t shard,
                                    const Uuid16& endpoint, uint8_t role, const Uuid16& edge,
                                    bool add) {
  const tulmdb::ColumnFamilyRef& cf = store.cf(Cf::g_edge_incidence);
  const std::string key = keys::endpoint_incidence_summary_key(shard, endpoint);
  std::optional<EndpointSummary> stored;
  if (auto v = txn.get(cf, key); v) {
    auto s = decode_endpoint_summary(*v);
    if (!s) return graph_fail(std::move(s.error()));
    stored = *s;
  } else if (v.error().kind() != tulmdb::TulmError::Kind::NotFound) {
    return graph_fail(GraphError::tulm(std::move(v.error())));
  }

  if (add) {
    EndpointSummary s = stored.value_or(EndpointSummary{});
    if (auto a = add_to_endpoint_summary(s, role, edge); !a) return a;
    return put_row(txn, cf, key, keys::endpoint_incidence_summary_value(s));
  }

  if (!stored) return graph_fail(GraphError::malformed("endpoint incidence summary is missing"));
  EndpointSummary s = *stored;
  if (s.count == 0)
    return graph_fail(GraphError::malformed("endpoint incidence summary underflow"));
  const Digest32 d = endpoint_pair_digest(role, edge);
  s.count -= 1;
  xor_into(s.first, d);
  sub_from(s.second, d);
  if (s.count == 0) {
    // With no pairs left both accumulators must be back at zero. Adding pair A and then removing
    // pair B also reaches count 0, but leaves the XOR of two different digests, which is reported
    // here. While other pairs remain no such test is made, so callers must remove exactly what was
    // added.
    if (!all_zero(s.first) || !all_zero(s.second)) {
      return graph_fail(GraphError::malformed("endpoint incidence summary accumulator mismatch"));
    }
    return del_row(txn, cf, key);
  }
  return put_row(txn, cf, key, keys::endpoint_incidence_summary_value(s));
}

GraphStatus put_edge_incidence_rows(tulmdb::Txn& txn, const storage::Store& store, uint32_t shard,
                                    const Uuid16& edge, const EdgeTuple& tuple, uint8_t ownership,
                                    EndpointIncidenceMemo* memo) {
  const tulmdb::ColumnFamilyRef& cf = store.cf(Cf::g_edge_incidence);
  if (auto p = put_row(
          txn, cf, keys::edge_incidence_key(shard, edge),
          keys::edge_incidence_value(ownership, tuple.source, tuple.etype, tuple.destination));
      !p) {
    return p;
  }
  // A self-loop visits the same endpoint twice, once per role, so the second pass must read the
  // summary that the first wrote in this transaction; the count then grows by 2.
  for (const Side side : {Side{kOwnSource, kRoleSource, &tuple.source},
                          Side{kOwnDestination, kRoleDestination, &tuple.destination}}) {
    if ((ownership & side.bit) == 0) continue;
    // The summary is updated without looking for the row, so putting an edge that is already
    // recorded would count its pair twice.
    if (auto u = update_endpoint_summary(txn, store, shard, *side.endpoint, side.role, edge, true);
        !u) {
      return u;
    }
    // Must come before the loop below writes this key, or a new row would look like a repeated one
    // and the fold would be forgotten.
    follow_row(txn, cf, keys::endpoint_incidence_key(shard, *side.endpoint, side.role, edge), memo,
               *side.endpoint, side.role, edge, true);
    for (const std::string& key :
         {keys::endpoint_incidence_key(shard, *side.endpoint, side.role, edge),
          keys::derived_incidence_key(shard, edge, side.role, tuple.source, tuple.etype,
                                      tuple.destination),
          keys::edge_endpoint_incidence_key(shard, edge, side.role, *side.endpoint)}) {
      // The value is empty because the key carries all the row has to say.
      if (auto p = put_row(txn, cf, key, {}); !p) return p;
    }
  }
  return {};
}

// Tuple and ownership must be the ones the edge was put with, because the keys and the summary
// pairs are rebuilt from them and not read from the manifest.
GraphStatus delete_edge_incidence_rows(tulmdb::Txn& txn, const storage::Store& store,
                                       uint32_t shard, const Uuid16& edge, const EdgeTuple& tuple,
                                       uint8_t ownership, EndpointIncidenceMemo* memo) {
  const tulmdb::ColumnFamilyRef& cf = store.cf(Cf::g_edge_incidence);
  for (const Side side : {Side{kOwnSource, kRoleSource, &tuple.source},
                          Side{kOwnDestination, kRoleDestination, &tuple.destination}}) {
    if ((ownership & side.bit) == 0) continue;
    if (auto u = update_endpoint_summary(txn, store, shard, *side.endpoint, side.role, edge, false);
        !u) {
      return u;
    }
    follow_row(txn, cf, keys::endpoint_incidence_key(shard, *side.endpoint, side.role, edge), memo,
               *side.endpoint, side.role, edge, false);
    for (const std::string& key :
         {keys::endpoint_incidence_key(shard, *side.endpoint, side.role, edge),
          keys::derived_incidence_key(shard, edge, side.role, tuple.source, tuple.etype,
                                      tuple.destination),
          keys::edge_endpoint_incidence_key(shard, edge, side.role, *side.endpoint)}) {
      if (auto d = del_row(txn, cf, key); !d) return d;
    }
  }
  return del_row(txn, cf, keys::edge_incidence_key(shard, edge));
}

// The key holds only shard and edge, so a later state replaces the earlier one and an edge has a
// single history row.
GraphStatus put_edge_history(tulmdb::Txn& txn, const storage::Store& store, uint32_t shard,
                             const Uuid16& edge, uint8_t state, uint8_t ownership,
                             const EdgeTuple& tuple) {
  return put_row(
      txn, store.cf(Cf::g_edge_incidence), keys::edge_history_key(shard, edge),
      keys::edge_history_value(state, ownership, tuple.source, tuple.etype, tuple.destination));
}

}  // namespace kelvarin::graph::apply
