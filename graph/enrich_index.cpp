/*
 * Keeps and reads an index of unfinished enrichment checkpoints, with rows sorted by shard, group
 * hash, session, seq and episode. A checkpoint write puts or deletes the row that the checkpoint's
 * own fields name. The frontier and the backlog share one walk that seeks from session bucket to
 * session bucket, and they look up the first row's episode for the ids and the group filter, since
 * the row holds just a hash of the group. The rebuild does without that walk and derives the rows
 * anew from the stored checkpoints.
 */
#include "graph/enrich_index.h"

#include "common/checksum.h"
#include "graph/read.h"
#include "proto/canonical.h"
#include "storage/keys.h"

namespace kelvarin::graph::enrich_index {

namespace keys = storage::keys;
using storage::Cf;

namespace {

// 4 + 8 + 16 bytes: rows of one session agree in these and differ after them in seq or episode. It
// must change together with the key layout in storage::keys.
constexpr size_t kBucketLen = 28;  // shard, group hash, session

GraphError scan_faulted() { return GraphError::malformed("enrich_pending scan faulted"); }
GraphError key_shape() { return GraphError::malformed("enrich_pending key shape"); }

// The shortest key above every key of the bucket and below the next bucket, or none when the
// bucket is all 0xFF.
std::optional<std::string> bucket_successor(std::string_view bucket) {
  std::string s(bucket);
  while (!s.empty()) {
    auto& last = s.back();
    if (static_cast<uint8_t>(last) != 0xFF) {
      last = static_cast<char>(static_cast<uint8_t>(last) + 1);
      return s;
    }
    // A 0xFF byte cannot be raised, so it is dropped and the byte before it is raised instead: 01
    // FF gives 02, which sorts above 01 FF and whatever follows it.
    s.pop_back();
  }
  return std::nullopt;
}

// A filter names a family of groups: its own id and every longer id that begins with it, so one
// setting can steer enrichment to "tenant-a" and its sub-groups alike.
bool admitted(const v1::EnrichCheckpoint& cp, std::optional<std::string_view> filter) {
  return !filter || std::string_view(cp.group_id()).starts_with(*filter);
}

// Visits the first row of every session bucket of the shard's pending index in key order, with
// one iterator: `visit(it, parts, bucket)` finds the iterator on that row and may step it within
// the bucket; the walk then seeks to the next bucket.
template <class Visit>
GraphStatus for_each_pending_bucket(tulmdb::Txn& txn, const storage::Store& store, uint32_t shard,
                                    Visit&& visit) {
  const std::string prefix = keys::enrich_pending_prefix(shard);
  auto it = read::prefix_iterator(txn, store.cf(Cf::enrich_pending), prefix);
  std::string cursor = prefix;
  for (;;) {
    it.seek(cursor);
    // An invalid iterator means the end of the rows or a read fault, and the status tells them
    // apart; unchecked, a fault would pass for a complete walk.
    if (!it.valid()) {
      if (!it.status()) return graph_fail(scan_faulted());
      return {};
    }
    // The successor can leave the shard: when hash and session are all 0xFF, the raised byte is
    // one of the shard's, so the row found is tested against the prefix again.
    if (!it.key().starts_with(prefix)) return {};
    auto parts = keys::enrich_pending_parts(it.key());
    if (!parts) return graph_fail(key_shape());
    // A copy, because the visitor may step the iterator off this row before the successor is
    // computed.
    const std::string bucket(it.key().substr(0, kBucketLen));
    if (auto r = visit(it, *parts, bucket); !r) return r;
    auto next = bucket_successor(bucket);
    if (!next) return {};
    cursor = std::move(*next);
  }
}

}  // namespace

uint64_t group_hash(std::string_view group_id) { return common::fnv1a64(group_id); }

bool is_pending(v1::EnrichState state) {
  return state != v1::ENRICH_STATE_ENRICHED && state != v1::ENRICH_STATE_FAILED;
}

std::string pending_key(uint32_t shard, const types::Uuid16& episode,
                        const v1::EnrichCheckpoint& cp) {
  return keys::enrich_pending_key(shard, group_hash(cp.group_id()), cp.session_uuid(), cp.seq(),
                                  episode);
}

// The delete computes its key from the checkpoint given, so it removes the earlier row only if
// group, session and seq are still those the row was put with. The commit is the caller's, which
// lets row and checkpoint land together.
GraphStatus maintain_pending_in_txn(tulmdb::Txn& txn, const storage::Store& store, uint32_t shard,
                                    const types::Uuid16& episode,
                                    const v1::EnrichCheckpoint& checkpoint) {
  const std::string key = pending_key(shard, episode, checkpoint);
  const auto& cf = store.cf(Cf::enrich_pending);
  auto r = is_pending(checkpoint.state()) ? txn.put(cf, key, "") : txn.del(cf, key);
  if (!r) return graph_fail(GraphError::tulm(std::move(r.error())));
  return {};
}

GraphResult<std::optional<v1::EnrichCheckpoint>> read_checkpoint(tulmdb::Txn& txn,
                                                                 const storage::Store& store,
                                                                 uint32_t shard,
                                                                 const types::Uuid16& episode) {
  auto v = txn.get(store.cf(Cf::enrichment), keys::enrichment_key(shard, episode));
  if (!v) {
    // A missing checkpoint is a normal answer that lets the callers pass over a stale row; other
    // storage errors and undecodable bytes fail the read.
    if (v.error().kind() == tulmdb::TulmError::Kind::NotFound) return std::nullopt;
    return graph_fail(GraphError::tulm(std::move(v.error())));
  }
  v1::EnrichCheckpoint cp;
  if (auto r = proto::decode_canonical(*v, &cp); !r) {
    return graph_fail(GraphError::decode(std::move(r.error())));
  }
  return std::optional<v1::EnrichCheckpoint>(std::move(cp));
}

GraphStatus push_frontier(std::vector<PendingFrontier>& out, tulmdb::Txn& txn,
                          const storage::Store& store, uint32_t shard, const types::Uuid16& episode,
                          uint64_t seq, std::optional<std::string_view> group_filter) {
  auto cp = read_checkpoint(txn, store, shard, episode);
  if (!cp) return graph_fail(std::move(cp.error()));
  if (!*cp || !admitted(**cp, group_filter)) return {};
  PendingFrontier f;
  // The ids are copied before the checkpoint is moved into the entry; after the move they could no
  // longer be relied on.
  f.group_id = (*cp)->group_id();
  f.session_uuid = (*cp)->session_uuid();
  f.checkpoint = std::move(**cp);
  f.episode = episode;
  f.seq = seq;
  out.push_back(std::move(f));
  return {};
}

GraphResult<std::vector<PendingFrontier>> pending_frontier(
    const storage::Store& store, uint32_t shard, std::optional<std::string_view> group_filter) {
  auto txn = store.begin();
  std::vector<PendingFrontier> out;
  auto walked =
      for_each_pending_bucket(txn, store, shard, [&](auto&, const auto& parts, const std::string&) {
        return push_frontier(out, txn, store, shard, parts.episode, parts.seq, group_filter);
      });
  if (!walked) return graph_fail(std::move(walked.error()));
  return out;
}

GraphResult<std::vector<PendingBacklog>> pending_backlog(
    const storage::Store& store, uint32_t shard, std::optional<std::string_view> group_filter,
    uint64_t cap) {
  auto txn = store.begin();
  const uint64_t effective_cap = std::max<uint64_t>(cap, 1);
  std::vector<PendingBacklog> out;
  auto walked = for_each_pending_bucket(
      txn, store, shard,
      [&](auto& it, const auto& parts, const std::string& bucket) -> GraphStatus {
        uint64_t count = 0;
        // Stops at the cap or the bucket's end, whichever comes first: of 10 rows, a cap of 5
        // counts 5 and the walk then seeks past the rest.
        while (it.valid() && count < effective_cap && it.key().size() >= kBucketLen &&
               it.key().substr(0, kBucketLen) == bucket) {
          ++count;
          it.next();
        }
        // A fault also ends the loop, and the count would then be too low.
        if (!it.status()) return graph_fail(scan_faulted());
        auto cp = read_checkpoint(txn, store, shard, parts.episode);
        if (!cp) return graph_fail(std::move(cp.error()));
        if (*cp && admitted(**cp, group_filter)) {
          out.push_back(PendingBacklog{(*cp)->group_id(), (*cp)->session_uuid(), count});
        }
        return {};
      });
  if (!walked) return graph_fail(std::move(walked.error()));
  return out;
}

// Two read passes feed one write transaction: the old rows are collected and deleted, then the
// checkpoints are scanned and the pending ones put. An error returns before the commit, so the old
// index stays in place.
GraphResult<uint64_t> rebuild_pending(const storage::Store& store, uint32_t shard) {
  std::vector<std::string> stale;
  {
    auto txn = store.begin();
    const std::string prefix = keys::enrich_pending_prefix(shard);
    auto it = read::prefix_iterator(txn, store.cf(Cf::enrich_pending), prefix);
    for (it.seek(prefix); it.valid() && it.key().starts_with(prefix); it.next()) {
      stale.emplace_back(it.key());
    }
    if (!it.status()) return graph_fail(scan_faulted());
  }
  auto w = store.begin();
  // The deletes go in before the puts, so a key that is both old and still pending ends up
  // present; the other order would remove it.
  for (const auto& k : stale) {
    if (auto r = w.del(store.cf(Cf::enrich_pending), k); !r) {
      return graph_fail(GraphError::tulm(std::move(r.error())));
    }
  }
  uint64_t written = 0;
  {
    auto txn = store.begin();
    const std::string prefix = keys::enrichment_prefix(shard);
    auto it = read::prefix_iterator(txn, store.cf(Cf::enrichment), prefix);
    for (it.seek(prefix); it.valid() && it.key().starts_with(prefix); it.next()) {
      const std::string_view key = it.key();
      // The uuid is copied from a fixed offset below, so the length is checked first: 4 shard
      // bytes and 16 uuid bytes.
      if (key.size() != prefix.size() + 16) {
        return graph_fail(GraphError::malformed("enrichment key is not shard·uuid(16)"));
      }
      v1::EnrichCheckpoint cp;
      if (auto r = proto::decode_canonical(it.value(), &cp); !r) {
        return graph_fail(GraphError::decode(std::move(r.error())));
      }
      if (!is_pending(cp.state())) continue;
      types::Uuid16::Bytes ep;
      std::copy_n(reinterpret_cast<const uint8_t*>(key.data()) + 4, 16, ep.begin());
      if (auto r =
              w.put(store.cf(Cf::enrich_pending), pending_key(shard, types::Uuid16(ep), cp), "");
          !r) {
        return graph_fail(GraphError::tulm(std::move(r.error())));
      }
      ++written;
    }
    // A fault must not reach the commit, or pending checkpoints not yet scanned would lose their
    // rows.
    if (!it.status()) return graph_fail(GraphError::malformed("enrichment scan faulted"));
  }
  if (auto r = w.commit(); !r) return graph_fail(GraphError::tulm(std::move(r.error())));
  return written;
}

}  // namespace kelvarin::graph::enrich_index
