/*
 * Turns single effects of a batch into row writes: mirrored edges, enrichment checkpoints, session
 * messages, outbox trimming, challenges, dream and fusion parameters, trigger subscriptions, and
 * attribute changes on stored nodes and edges. The usual path is to check the effect's uuids and
 * required parts, build a key for the shard, and put or delete one row. The enrichment, degrade
 * and hebbian handlers first read the stored row, because their result depends on it. Nothing here
 * commits: writes gather in the caller's transaction, and after an error the caller must drop that
 * transaction, since earlier writes may already be in it. Whether an effect may touch a Pack
 * record is not decided here but by the walker, which runs earlier.
 */
#include "graph/apply/record_effects.h"

#include <array>
#include <bit>
#include <cstring>
#include <vector>

#include "common/coding.h"
#include "graph/apply/diagnostics.h"
#include "graph/apply/effect_util.h"
#include "graph/apply/node_edge_write.h"
#include "graph/stored_records.h"
#include "graph/counters.h"
#include "graph/enrich_index.h"
#include "graph/read.h"
#include "graph/schema.h"
#include "kelvarin/v1/effects.pb.h"
#include "kelvarin/v1/records.pb.h"
#include "proto/canonical.h"
#include "proto/value_convert.h"
#include "storage/keys.h"
#include "storage/store.h"

namespace kelvarin::graph::apply {

namespace {

using storage::Cf;
namespace keys = storage::keys;

// The canonical encoding makes the stored bytes depend on the message alone, so replicas applying
// the same effect hold the same row.
GraphStatus put_message(tulmdb::Txn& txn, const tulmdb::ColumnFamilyRef& cf, std::string_view key,
                        const google::protobuf::Message& m) {
  return txn_put(txn, cf, key, proto::encode_canonical(m));
}

// Used for more than absent fields: byte strings of the wrong length and elements not found in the
// store are also reported through it, all as an invalid batch.
GraphStatus missing(std::string_view text) {
  return graph_fail(GraphError::invalid_batch(std::string(text)));
}

}  // namespace

// Unwraps one envelope. An edge put is finished here, because its type id and the side to be
// stored depend on the mirror; any other effect goes back to `apply_op` one level deeper, so
// nested envelopes return here with a growing `depth`.
GraphStatus apply_landed_mirror(tulmdb::Txn& txn, const storage::Store& store, uint32_t shard,
                                const v1::MirrorOut& mirror, ApplyContext& ctx, uint32_t depth) {
  if (!mirror.has_effect() || mirror.effect().op_case() == v1::Effect::OP_NOT_SET) {
    return graph_fail(GraphError::empty_effect());
  }
  const v1::Effect& wrapped = mirror.effect();
  if (wrapped.op_case() != v1::Effect::kPutEdge) {
    return apply_op(txn, store, shard, wrapped, ctx, depth + 1);
  }
  // A copy, because the type id may be replaced below while the batch itself stays const.
  v1::EdgeRecord edge = wrapped.put_edge();
  // A landed edge stores its destination side here. An edge that still names another shard as
  // its destination's owner would be stored with a destination-only ownership that its own record
  // contradicts, and every later read of it would find the shard's rows malformed; refuse it.
  if (edge.has_dst_shard() && edge.dst_shard() != shard) {
    return graph_fail(GraphError::invalid_batch("landed edge names another destination shard"));
  }
  // Type ids belong to a shard's own registry, so the name decides and the id the edge arrived
  // with is overwritten. For example, an edge arriving with id 7 and the name "REL" is stored with
  // id 3 if this shard knows "REL" as 3. With an empty name the edge keeps the id it came with.
  if (!mirror.etype_name().empty()) {
    auto registry = SchemaRegistry::load(txn, store, shard);
    if (!registry) return graph_fail(registry.error());
    auto [id, fresh] = registry->intern_etype(mirror.etype_name());
    // A name first seen here gets its row in the same transaction as the edge, so no committed
    // edge can carry an id whose name was not stored.
    if (fresh) {
      if (auto s =
              SchemaRegistry::persist_interned(txn, store, shard, {}, {{mirror.etype_name(), id}});
          !s) {
        return s;
      }
    }
    edge.set_etype(id);
  }
  // The `true` marks the edge as landed, which limits the put to the destination side; an edge
  // local to one shard is put with `false`.
  return put_edge(txn, store, shard, edge, ctx.indexes, true, ctx.budget);
}

// Stores a checkpoint and keeps the pending index in step with it. The order is: check the new
// checkpoint, read the stored one, compare states if the writer asked for it, write, drop an
// outdated pending row, then let the index take up the new version. The comparison must come
// before the first write, and the old version must be read before it is overwritten.
GraphStatus put_enrichment(tulmdb::Txn& txn, const storage::Store& store, uint32_t shard,
                           const v1::PutEnrichment& put) {
  auto episode = effect_uuid(put.episode_uuid());
  if (!episode) return graph_fail(episode.error());
  if (!put.has_checkpoint()) return missing("put_enrichment has no checkpoint");
  // A wipe deletes the session rows a stored checkpoint names and must read their uuid there: a
  // checkpoint stored without one would make that wipe fail on damaged data and stop the group on
  // every replica. It is refused here, where refusing is deterministic and harmless.
  if (!is_uuid(put.checkpoint().session_uuid())) {
    return graph_fail(
        GraphError::invalid_batch("enrichment checkpoint session uuid is not 16 bytes"));
  }
  const auto& cf = store.cf(Cf::enrichment);
  const std::string key = keys::enrichment_key(shard, *episode);
  auto row = read::get_optional(txn, cf, key);
  if (!row) return graph_fail(row.error());
  std::optional<v1::EnrichCheckpoint> current;
  if (*row) {
    current.emplace();
    if (!proto::decode_canonical(**row, &*current)) {
      // A compare-and-set needs the stored state, which an undecodable row cannot give, so it
      // fails; a put without an expected state can still replace the row.
      if (put.has_expect_state()) {
        return graph_fail(GraphError::malformed("stored enrichment checkpoint does not decode"));
      }
      // Overwritten unread, as before; its pending row, if any, cannot be named.
      current.reset();
    }
  }
  // An absent row never matches, not even an expected state of 0. With expected state 2, a stored
  // 2 lets the write through, while a stored 3 or no row at all refuses it. A put without
  // `expect_state` skips this and overwrites whatever state is there.
  if (put.has_expect_state()) {
    std::optional<int> stored;
    if (current) stored = static_cast<int>(current->state());
    const int expected = static_cast<int>(put.expect_state());
    if (!stored || *stored != expected) {
      const std::string stored_text = stored ? std::to_string(*stored) : "absent";
      const int target = static_cast<int>(put.checkpoint().state());
      tell_cas_refusal(fmt::format(
          "episode {} was built against state {} but the stored checkpoint is at {} — the write "
          "(to state {}) was dropped rather than rewinding it. Two writers are racing this "
          "episode; expect a second flush of its group, a streaming lane, or a node that has not "
          "yet learned it lost leadership.\n",
          hex_of(put.episode_uuid()), expected, stored_text, target));
      // The whole batch goes, not just this checkpoint: the batch's other effects were built
      // against the same stale state, and applying them would commit the stage's graph writes a
      // second time.
      return graph_fail(GraphError::invalid_batch(
          fmt::format("enrichment compare-and-set failed: episode {} expected state {}, stored {}",
                      hex_of(put.episode_uuid()), expected, stored_text)));
    }
  }
  // `current` was decoded before this write and still holds the previous version, which the
  // clean-up of the pending row below relies on.
  if (auto s = put_message(txn, cf, key, put.checkpoint()); !s) return s;
  // The pending row is keyed by the checkpoint's group, session and seq. A checkpoint that comes
  // back with other ones would leave the row of its earlier version behind, which a rebuild of
  // the index from the checkpoints (after a restart or an image install) does not have: the
  // frontier would list the episode twice, once in a session it has left.
  if (current && enrich_index::is_pending(current->state())) {
    const std::string before = enrich_index::pending_key(shard, *episode, *current);
    // Equal keys mean the old row is the one the index step below will handle itself. If the seq
    // moved from 4 to 5, the keys differ and the row for 4 has to be deleted here.
    if (before != enrich_index::pending_key(shard, *episode, put.checkpoint())) {
      if (auto d = txn.del(store.cf(Cf::enrich_pending), before); !d) {
        return graph_fail(GraphError::tulm(std::move(d.error())));
      }
    }
  }
  // This call is given only the new checkpoint and cannot know the earlier key, so the deletion
  // above cannot be left to it.
  return enrich_index::maintain_pending_in_txn(txn, store, shard, *episode, put.checkpoint());
}

uint64_t enrichment_cas_refusals() { return cas_refusals_told(); }

// The key is the session and the seq, so a second message with the same pair replaces the first
// instead of adding another.
GraphStatus append_session_message(tulmdb::Txn& txn, const storage::Store& store, uint32_t shard,
                                   const v1::AppendSessionMessage& append) {
  auto session = effect_uuid(append.session_uuid());
  if (!session) return graph_fail(session.error());
  if (!append.has_message()) return missing("append_session_message has no message");
  return put_message(txn, store.cf(Cf::session_buffer),
                     keys::session_msg_key(shard, *session, append.seq()), append.message());
}

// The row's value is the 16 raw uuid bytes. The name is used as given, so normalizing it is up to
// the writer, and no earlier row is read: a later put for the same group and name takes its place.
GraphStatus put_unique_entity(tulmdb::Txn& txn, const storage::Store& store, uint32_t shard,
                              const v1::PutUniqueEntity& put) {
  if (!is_uuid(put.uuid())) return missing("uuid is not 16 bytes");
  return txn_put(txn, store.cf(Cf::x_range),
                 keys::unique_entity_key(shard, put.group_id(), put.normalized_name()), put.uuid());
}

// Deletes the shard's outbox rows with a seq below `upto_seq`, which itself stays. With rows 3, 4,
// 5 and 6 and `upto_seq` 5, rows 3 and 4 go; with 0 nothing does. Stopping at the first key not
// below the bound relies on outbox keys sorting by seq.
GraphStatus trim_outbox(tulmdb::Txn& txn, const storage::Store& store, uint32_t shard,
                        uint64_t upto_seq) {
  const auto& cf = store.cf(Cf::s_outbox);
  const std::string prefix = keys::shard_prefix(shard);
  const std::string upto = keys::outbox_key(shard, upto_seq);
  // Keys are copied out first and deleted only after the inner block has closed the iterator, so
  // the scan never walks over rows that are being removed under it.
  std::vector<std::string> doomed;
  {
    tulmdb::Iterator it = txn.new_iterator(cf);
    for (it.seek(keys::outbox_key(shard, 0)); it.valid(); it.next()) {
      const std::string_view key = it.key();
      if (!key.starts_with(prefix) || key >= upto) break;
      doomed.emplace_back(key);
    }
    // A read error ends the loop just as the end of the data does. Checking the status before
    // deleting keeps a partial list from passing for the whole one.
    if (auto s = it.status(); !s) return graph_fail(GraphError::tulm(s.error()));
  }
  for (const std::string& key : doomed) {
    if (auto s = txn_del(txn, cf, key); !s) return s;
  }
  return {};
}

GraphStatus put_challenge(tulmdb::Txn& txn, const storage::Store& store, uint32_t shard,
                          const v1::PutChallenge& put) {
  if (!put.has_challenge()) return missing("put_challenge has no challenge");
  const std::string& nonce = put.challenge().nonce();
  // The copy below reads 32 bytes whatever the string's size, so the length has to be checked
  // first.
  if (nonce.size() != 32) return missing("challenge nonce is not 32 bytes");
  std::array<uint8_t, 32> n{};
  std::memcpy(n.data(), nonce.data(), n.size());
  return put_message(txn, store.cf(Cf::challenges), keys::challenge_key(shard, n), put.challenge());
}

// Stops at the first nonce of the wrong length. Deletes for the nonces before it are already in
// the transaction by then, so the refusal holds for the whole list only if the caller abandons the
// transaction. An empty list succeeds and changes nothing.
GraphStatus purge_challenges(tulmdb::Txn& txn, const storage::Store& store, uint32_t shard,
                             const google::protobuf::RepeatedPtrField<std::string>& nonces) {
  for (const std::string& nonce : nonces) {
    if (nonce.size() != 32) return missing("purge_challenges nonce is not 32 bytes");
    std::array<uint8_t, 32> n{};
    std::memcpy(n.data(), nonce.data(), n.size());
    if (auto s = txn_del(txn, store.cf(Cf::challenges), keys::challenge_key(shard, n)); !s) {
      return s;
    }
  }
  return {};
}

// One row per group, keyed by a 16-byte hash of the group id, in the same column family as the
// rows of `put_dream_job`.
GraphStatus put_dream_coeffs(tulmdb::Txn& txn, const storage::Store& store, uint32_t shard,
                             const v1::PutDreamCoeffs& put) {
  if (!put.has_coeffs()) return missing("put_dream_coeffs has no coeffs");
  return put_message(txn, store.cf(Cf::dream_jobs),
                     keys::dream_coeffs_key(shard, group_hash16(put.group_id())), put.coeffs());
}

// Restoring removes the attribute instead of writing a tier of 0, and ignores `tier`. So tier 2
// without restore stores 2, and tier 2 with restore leaves no attribute; restoring an element that
// has none changes nothing.
void set_or_clear_tier(google::protobuf::Map<std::string, v1::PValue>& attributes, uint32_t tier,
                       bool restore) {
  if (restore) {
    attributes.erase("degradation_tier");
    return;
  }
  attributes["degradation_tier"] = proto::pvalue_from(types::Value(static_cast<int64_t>(tier)));
}

// Rewrites one attribute of a stored record: read, decode, change, encode, put under the same key.
// `is_edge` alone picks the table, so a node's uuid sent with it set is looked up among the edges.
// An element that is not found refuses the batch, unlike in `put_hebbian_weight`.
GraphStatus degrade_element(tulmdb::Txn& txn, const storage::Store& store, uint32_t shard,
                            const v1::DegradeElement& degrade) {
  auto uuid = effect_uuid(degrade.element_uuid());
  if (!uuid) return graph_fail(uuid.error());
  if (!degrade.is_edge()) {
    const std::string key = keys::node_key(shard, *uuid);
    auto row = read::get_optional(txn, store.cf(Cf::g_node), key);
    if (!row) return graph_fail(row.error());
    if (!*row) return missing("degrade_element node not found");
    auto node = decode_stored_node_at(key, **row, shard);
    if (!node) return graph_fail(node.error());
    set_or_clear_tier(*node->mutable_attributes(), degrade.tier(), degrade.restore());
    // The new attribute can make the record larger, so it goes through the checked encoder, and a
    // failure there refuses the effect before the row is touched.
    auto bytes = encode_checked_node(*node);
    if (!bytes) return graph_fail(bytes.error());
    return txn_put(txn, store.cf(Cf::g_node), key, *bytes);
  }
  const std::string key = keys::edge_key(shard, *uuid);
  auto row = read::get_optional(txn, store.cf(Cf::g_edge), key);
  if (!row) return graph_fail(row.error());
  if (!*row) return missing("degrade_element edge not found");
  auto edge = decode_stored_edge_at(key, **row, shard);
  if (!edge) return graph_fail(edge.error());
  set_or_clear_tier(*edge->mutable_attributes(), degrade.tier(), degrade.restore());
  auto bytes = encode_checked_edge(*edge);
  if (!bytes) return graph_fail(bytes.error());
  return txn_put(txn, store.cf(Cf::g_edge), key, *bytes);
}

GraphStatus put_dream_job(tulmdb::Txn& txn, const storage::Store& store, uint32_t shard,
                          const v1::PutDreamJob& put) {
  auto job = effect_uuid(put.job_uuid());
  if (!job) return graph_fail(job.error());
  if (!put.has_job()) return missing("put_dream_job has no job");
  return put_message(txn, store.cf(Cf::dream_jobs), keys::dream_job_key(shard, *job), put.job());
}

GraphStatus put_context_manifest(tulmdb::Txn& txn, const storage::Store& store, uint32_t shard,
                                 const v1::PutContextManifest& put) {
  auto session = effect_uuid(put.session_uuid());
  if (!session) return graph_fail(session.error());
  if (!put.has_manifest()) return missing("put_context_manifest has no manifest");
  return put_message(txn, store.cf(Cf::context_manifest),
                     keys::context_manifest_key(shard, *session), put.manifest());
}

// The count is an absolute value, not an increment: a put of 3 followed by a put of 5 leaves 5.
// The pair is directed, so from A to B and from B to A are separate rows.
GraphStatus put_p_trans_m(tulmdb::Txn& txn, const storage::Store& store, uint32_t shard,
                          const v1::PutPTransM& put) {
  auto from = effect_uuid(put.from_uuid());
  if (!from) return graph_fail(from.error());
  auto to = effect_uuid(put.to_uuid());
  if (!to) return graph_fail(to.error());
  return txn_put(txn, store.cf(Cf::p_trans_m), keys::p_trans_m_key(shard, *from, *to),
                 storage::values::encode_varint(put.count()));
}

GraphStatus put_hebbian_weight(tulmdb::Txn& txn, const storage::Store& store, uint32_t shard,
                               const v1::PutHebbianWeight& put) {
  auto uuid = effect_uuid(put.edge_uuid());
  if (!uuid) return graph_fail(uuid.error());
  const std::string key = keys::edge_key(shard, *uuid);
  auto row = read::get_optional(txn, store.cf(Cf::g_edge), key);
  if (!row) return graph_fail(row.error());
  // A weight for an edge that no longer exists is dropped and counts as success, so the batch's
  // other effects still apply.
  if (!*row) return {};
  auto edge = decode_stored_edge_at(key, **row, shard);
  if (!edge) return graph_fail(edge.error());
  // The weight travels as the bits of a 32-bit float, and widening it to double is exact. For
  // example, 0x3F000000 becomes 0.5.
  const double weight = static_cast<double>(std::bit_cast<float>(put.weight_bits()));
  auto& attrs = *edge->mutable_attributes();
  attrs["hebbian_weight"] = proto::pvalue_from(types::Value(weight));
  attrs["hebbian_potentiated"] = proto::pvalue_from(types::Value(put.potentiated()));
  auto bytes = encode_checked_edge(*edge);
  if (!bytes) return graph_fail(bytes.error());
  return txn_put(txn, store.cf(Cf::g_edge), key, *bytes);
}

GraphStatus put_fusion_weights(tulmdb::Txn& txn, const storage::Store& store, uint32_t shard,
                               const v1::PutFusionWeights& put) {
  if (!put.has_weights()) return missing("put_fusion_weights has no weights");
  return put_message(txn, store.cf(Cf::fusion_w),
                     keys::fusion_w_key(shard, group_hash16(put.group_id())), put.weights());
}

// The key comes from the uuid inside the subscription itself, so a row's key and its content
// cannot name different subscriptions.
GraphStatus put_trigger_sub(tulmdb::Txn& txn, const storage::Store& store, uint32_t shard,
                            const v1::PutTriggerSub& put) {
  if (!put.has_sub()) return missing("put_trigger_sub has no sub");
  auto sub = effect_uuid(put.sub().sub_uuid());
  if (!sub) return graph_fail(sub.error());
  return put_message(txn, store.cf(Cf::trig_subs), keys::trig_sub_key(shard, *sub), put.sub());
}

GraphStatus delete_trigger_sub(tulmdb::Txn& txn, const storage::Store& store, uint32_t shard,
                               std::string_view sub_uuid) {
  auto sub = effect_uuid(sub_uuid);
  if (!sub) return graph_fail(sub.error());
  return txn_del(txn, store.cf(Cf::trig_subs), keys::trig_sub_key(shard, *sub));
}

// The ordinal is the row's value and not part of its key, so moving a child among its siblings
// rewrites the same row. It is stored as four big-endian bytes: 258 becomes 00 00 01 02.
GraphStatus put_tree_ordinal(tulmdb::Txn& txn, const storage::Store& store, uint32_t shard,
                             const v1::PutTreeOrdinal& put) {
  auto parent = effect_uuid(put.parent_uuid());
  if (!parent) return graph_fail(parent.error());
  auto child = effect_uuid(put.child_uuid());
  if (!child) return graph_fail(child.error());
  std::string ordinal;
  common::put_be32(ordinal, put.ordinal());
  return txn_put(txn, store.cf(Cf::ord_tree), keys::ord_tree_key(shard, *parent, *child), ordinal);
}

}  // namespace kelvarin::graph::apply
