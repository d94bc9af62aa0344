/*
 * Folds loser nodes into a winner inside the caller's transaction, checking first and writing
 * second. merge_entities decodes and checks the participants before its first write, so a refusal
 * leaves the merge with nothing to undo. It then takes the live losers in uuid byte order, moving
 * the edges of each before stamping its node. Uniqueness rows and the winner's aliases are written
 * once after that loop, from the sets it gathered. A failure after the first write is only
 * returned, so discarding the earlier writes is up to the owner of the transaction.
 */
#include "graph/apply/merge.h"

#include <algorithm>
#include <map>
#include <vector>

#include "graph/apply/bounded_read.h"
#include "graph/apply/diagnostics.h"
#include "graph/apply/effect_util.h"
#include "graph/apply/node_edge_delete.h"
#include "graph/apply/node_edge_write.h"
#include "graph/apply/scan.h"
#include "graph/stored_records.h"
#include "graph/apply/vectors.h"
#include "graph/read.h"
#include "graph/tree.h"
#include "kelvarin/v1/effects.pb.h"
#include "kelvarin/v1/records.pb.h"
#include "proto/value_convert.h"
#include "storage/keys.h"
#include "storage/store.h"

namespace kelvarin::graph::apply {

namespace {

using storage::Cf;
namespace keys = storage::keys;
using types::Uuid16;

// The presence of this attribute is what marks a node as merged away; its value, the winner's uuid
// in hex, is not read back here.
constexpr std::string_view kSupersededBy = "superseded_by";
constexpr std::string_view kAliases = "aliases";
// Largest edge type id that fits in 16 bits; a stored record above it counts as malformed.
constexpr uint32_t kMaxId = 65'535;

// Gives the raw 16 bytes, the form uuids have in record fields, so the result can be compared with
// src and dst directly and sorts bytewise in the ordered sets below.
std::string bytes_of(const Uuid16& u) {
  return std::string(reinterpret_cast<const char*>(u.bytes().data()), Uuid16::kSize);
}

// Sends the detailed reason to standard error and the fixed text back as the error, so a caller
// can return the result directly. The offending uuid appears only in the printed line.
GraphStatus refuse(std::string_view group, const Uuid16& winner, const Uuid16& offending,
                   std::string_view reason, std::string_view text) {
  report_rejected_merge(group, winner, offending, reason);
  return graph_fail(GraphError::invalid_batch(std::string(text)));
}

bool superseded(const v1::NodeRecord& node) {
  return node.attributes().contains(std::string(kSupersededBy));
}

void report_dangling_merge_edge(uint32_t shard, const v1::EdgeRecord& edge) {
  tell_line(fmt::format(
      "ERROR apply-totality: shard {} SKIPPED edge {} (etype {}, src {}, dst {}) — missing {} "
      "endpoint node; a malformed batch referenced an uncommitted node. The edge was dropped to "
      "keep the raft core alive (deterministic on every replica).\n",
      shard, hex_of(edge.edge_uuid()), edge.etype(), hex_of(edge.src()), hex_of(edge.dst()),
      "merge"));
}

// Moves the loser's edges to the winner in two passes: collect the edge ids from the incidence
// index, then read, check and rewrite each edge. It returns at the first error, with the edges
// already moved left in the transaction.
GraphStatus rewrite_incident_edges(tulmdb::Txn& txn, const storage::Store& store, uint32_t shard,
                                   const Uuid16& loser, const Uuid16& winner, ApplyContext& ctx) {
  if (auto s = validate_endpoint_incidence_summary(txn, store, shard, loser, ctx.budget); !s) {
    return s;
  }
  // The ids are gathered before any edge is written, so the scan never runs over an index that the
  // writes below may change. The ordered set also fixes the order of the rewrites.
  std::set<std::string> edges;
  auto scanned = scan_prefix_bounded(
      txn, store.cf(Cf::g_edge_incidence), keys::endpoint_incidence_prefix(shard, loser),
      ctx.budget, [&](std::string_view key, std::string_view value) -> GraphStatus {
        // An incidence row says all it has to say in its key, so a value of any length is
        // corruption.
        if (!value.empty()) {
          return graph_fail(GraphError::malformed("endpoint incidence value is not empty"));
        }
        auto parsed = keys::parse_endpoint_incidence_key(key);
        if (!parsed) return graph_fail(GraphError::malformed("endpoint incidence key"));
        if (parsed->shard != shard || parsed->endpoint != loser) {
          return graph_fail(GraphError::malformed("endpoint incidence key mismatch"));
        }
        edges.insert(bytes_of(parsed->edge));
        return {};
      });
  if (!scanned) return scanned;

  const std::string loser_bytes = bytes_of(loser);
  const std::string winner_bytes = bytes_of(winner);
  for (const std::string& edge_bytes : edges) {
    const Uuid16 edge_id = uuid_of(edge_bytes);
    const std::string key = keys::edge_key(shard, edge_id);
    auto row = read::get_optional(txn, store.cf(Cf::g_edge), key);
    if (!row) return graph_fail(row.error());
    if (!*row) continue;
    auto stored = decode_stored_edge_at(key, **row, shard);
    if (!stored) return graph_fail(stored.error());
    // Both ends must be 16 bytes before they are compared with the loser or turned into uuids
    // below.
    if (!is_uuid(stored->src()) || !is_uuid(stored->dst())) {
      return graph_fail(GraphError::malformed("stored uuid is not 16 bytes"));
    }
    // For a self-loop on the loser both flags are true and both ends move, giving winner to
    // winner.
    const bool src_moves = stored->src() == loser_bytes;
    const bool dst_moves = stored->dst() == loser_bytes;
    if (!src_moves && !dst_moves) continue;
    // This has to run on the stored record, not the moved one, because the rows on disk still
    // describe the old ends. The returned bits tell which sides of the edge this shard holds.
    auto ownership = validate_edge_incidence_exact(txn, store, shard, *stored, ctx.budget);
    if (!ownership) return graph_fail(ownership.error());

    v1::EdgeRecord moved = *stored;
    if (src_moves) moved.set_src(winner_bytes);
    // The destination is now the winner, which merge_entities has found on this shard, so the
    // shard and routing epoch recorded for the old destination no longer apply. When only the
    // source moves, both are kept.
    if (dst_moves) {
      moved.set_dst(winner_bytes);
      moved.clear_dst_shard();
      moved.clear_routing_epoch();
    }
    // The source must be here when this shard holds the source side; the destination whenever
    // it is not on another shard.
    bool endpoints_exist = true;
    if (*ownership & kOwnSource) {
      auto src = stored_node_exists(txn, store, shard, uuid_of(moved.src()));
      if (!src) return graph_fail(src.error());
      endpoints_exist = *src;
    }
    if (endpoints_exist && !(moved.has_dst_shard() && moved.dst_shard() != shard)) {
      auto dst = stored_node_exists(txn, store, shard, uuid_of(moved.dst()));
      if (!dst) return graph_fail(dst.error());
      endpoints_exist = *dst;
    }
    // A missing endpoint does not fail the merge: the stored edge stays as it was, still naming
    // the loser, and the loop goes on to the next one.
    if (!endpoints_exist) {
      if (stored->etype() > kMaxId) {
        return graph_fail(GraphError::malformed("stored label/etype id exceeds u16"));
      }
      report_dangling_merge_edge(shard, moved);
      continue;
    }
    // An edge is landed when this shard does not hold its source side. put_edge needs to know, or
    // an edge from another shard would gain source rows here.
    bool landed = !(*ownership & kOwnSource);
    // Recomputing the uuid from the stored ends and name tells the two kinds of edge apart. If it
    // differs from the edge's own id, the edge is a plain one: it keeps its uuid and is put again
    // with the new ends.
    const Uuid16 old_fact =
        identity::fact_edge_uuid(uuid_of(stored->src()), uuid_of(stored->dst()), stored->name());
    if (old_fact != edge_id) {
      if (auto s = put_edge(txn, store, shard, moved, ctx.indexes, landed, ctx.budget); !s) {
        return s;
      }
      continue;
    }
    const Uuid16 new_id =
        identity::fact_edge_uuid(uuid_of(moved.src()), uuid_of(moved.dst()), moved.name());
    // The uuid of a fact edge depends on its ends, so it has to change with them; loser to x under
    // WORKS_AT takes the id of winner to x under WORKS_AT.
    moved.set_edge_uuid(bytes_of(new_id));
    if (new_id != edge_id) {
      const std::string new_key = keys::edge_key(shard, new_id);
      auto existing = read::get_optional(txn, store.cf(Cf::g_edge), new_key);
      if (!existing) return graph_fail(existing.error());
      if (*existing) {
        auto decoded = decode_stored_edge_at(new_key, **existing, shard);
        if (!decoded) return graph_fail(decoded.error());
        // The argument order matters: the edge already at the new id is the base, so its wording
        // survives, while the moved edge adds episodes and time bounds.
        auto merged = merge_fact_edge(*decoded, moved);
        if (!merged) return graph_fail(merged.error());
        moved = std::move(*merged);
        // The merged edge is the existing one, its endpoints and destination shard included, so
        // it keeps the sides it has here. Put with the moved edge's sides instead, a cross-shard
        // edge met by a landed one would be stored as landed while its record still names the
        // other shard, and every later read of it would find the shard's rows malformed.
        auto existing_ownership =
            validate_edge_incidence_exact(txn, store, shard, *decoded, ctx.budget);
        if (!existing_ownership) return graph_fail(existing_ownership.error());
        landed = !(*existing_ownership & kOwnSource);
      }
      // The old row goes by edge_id, since moved already carries the new uuid. Without this step
      // the same fact would remain under both ids.
      auto removed = delete_edge_by_uuid(txn, store, shard, edge_id, ctx, false);
      if (!removed) return graph_fail(removed.error());
    }
    if (auto s = put_edge(txn, store, shard, moved, ctx.indexes, landed, ctx.budget); !s) return s;
  }
  return {};
}

// Takes the loser out of both search indexes, then stores it again with the stamp. The record
// passed in must be the one its postings were built from.
GraphStatus supersede_loser_node(tulmdb::Txn& txn, const storage::Store& store, uint32_t shard,
                                 const Uuid16& loser, const v1::NodeRecord& record,
                                 const Uuid16& winner, ApplyContext& ctx) {
  // The old record tells the index which postings to remove, and the empty new state means that
  // none replace them.
  if (auto s =
          ctx.indexes.maintain_postings(txn, store, shard, loser, RecordRef(&record), std::nullopt);
      !s) {
    return s;
  }
  if (auto s = delete_all_vectors(txn, store, shard, loser, ctx.applied_index, ctx.vec_seq); !s) {
    return s;
  }
  // Everything else in the record stays, name and group included; only the stamp is added. A later
  // merge that finds the stamp passes over this node.
  v1::NodeRecord stamped = record;
  (*stamped.mutable_attributes())[std::string(kSupersededBy)] =
      proto::pvalue_from(types::Value(hex_of(bytes_of(winner))));
  auto bytes = encode_checked_node(stamped);
  if (!bytes) return graph_fail(bytes.error());
  return txn_put(txn, store.cf(Cf::g_node), keys::node_key(shard, loser), *bytes);
}

// Points the group's uniqueness rows at the winner with one scan for all losers. Rows are picked
// by value alone, so a loser may have several of them, and those naming other nodes stay
// untouched.
GraphStatus repoint_unique_entity_rows(tulmdb::Txn& txn, const storage::Store& store,
                                       uint32_t shard, std::string_view group,
                                       const std::set<std::string>& losers, const Uuid16& winner,
                                       AuthorizationBudget& budget) {
  std::vector<std::string> keys_to_repoint;
  auto scanned = scan_prefix_bounded(
      txn, store.cf(Cf::x_range), keys::unique_entity_prefix(shard, group), budget,
      [&](std::string_view key, std::string_view value) -> GraphStatus {
        if (value.size() == Uuid16::kSize && losers.contains(std::string(value))) {
          // The key arrives as a view, so it is copied out and the writes wait until the scan is
          // over.
          keys_to_repoint.emplace_back(key);
        }
        return {};
      });
  if (!scanned) return scanned;
  const std::string winner_bytes = bytes_of(winner);
  for (const std::string& key : keys_to_repoint) {
    if (auto s = txn_put(txn, store.cf(Cf::x_range), key, winner_bytes); !s) return s;
  }
  return {};
}

// Writes the complete alias list, old and new names together, over the winner's attribute. The set
// makes the list sorted and free of repeats.
GraphStatus fold_winner_aliases(tulmdb::Txn& txn, const storage::Store& store, uint32_t shard,
                                const Uuid16& winner, const v1::NodeRecord& record,
                                const std::set<std::string>& aliases, ApplyContext& ctx) {
  // With no aliases at all the winner's row and postings are left unwritten.
  if (aliases.empty()) return {};
  v1::NodeRecord updated = record;
  types::ValueList list;
  for (const std::string& alias : aliases) list.emplace_back(alias);
  (*updated.mutable_attributes())[std::string(kAliases)] =
      proto::pvalue_from(types::Value(std::move(list)));
  // The index is given both the old and the new record, so it can replace the postings of one with
  // those of the other.
  if (auto s = ctx.indexes.maintain_postings(txn, store, shard, winner, RecordRef(&record),
                                             RecordRef(&updated));
      !s) {
    return s;
  }
  auto bytes = encode_checked_node(updated);
  if (!bytes) return graph_fail(bytes.error());
  return txn_put(txn, store.cf(Cf::g_node), keys::node_key(shard, winner), *bytes);
}

}  // namespace

// Keeps a missing node apart from a failure: absence is a successful empty optional, which lets
// the caller refuse with its own message, while read and decode errors come back as errors.
GraphResult<std::optional<v1::NodeRecord>> merge_participant(tulmdb::Txn& txn,
                                                             const storage::Store& store,
                                                             uint32_t shard, const Uuid16& uuid) {
  const std::string key = keys::node_key(shard, uuid);
  auto row = read::get_optional(txn, store.cf(Cf::g_node), key);
  if (!row) return graph_fail(row.error());
  if (!*row) return std::optional<v1::NodeRecord>{};
  auto node = decode_stored_node_at(key, **row, shard);
  if (!node) return graph_fail(node.error());
  return std::optional<v1::NodeRecord>{std::move(*node)};
}

// A value that fails to convert counts as no aliases rather than as an error, and items that are
// not text are dropped: Rob, 7, Bobby, Rob gives Bobby and Rob.
std::set<std::string> existing_aliases(
    const google::protobuf::Map<std::string, v1::PValue>& attributes) {
  std::set<std::string> out;
  auto it = attributes.find(std::string(kAliases));
  if (it == attributes.end()) return out;
  auto value = proto::value_try_from(it->second);
  if (!value || !value->is_list()) return out;
  for (const types::Value& item : value->as_list()) {
    if (item.is_string()) out.insert(item.as_string());
  }
  return out;
}

// Starts from a copy of the existing edge, so its uuid, ends, destination shard and wording carry
// over. Only an incoming episode that is not 16 bytes makes it fail.
GraphResult<v1::EdgeRecord> merge_fact_edge(const v1::EdgeRecord& existing,
                                            const v1::EdgeRecord& incoming) {
  v1::EdgeRecord out = existing;
  std::vector<std::string> episodes(existing.episodes().begin(), existing.episodes().end());
  for (const std::string& episode : incoming.episodes()) {
    if (!is_uuid(episode)) return graph_fail(GraphError::malformed("stored uuid is not 16 bytes"));
    episodes = identity::merged_episode_provenance(episodes, uuid_of(episode));
  }
  out.clear_episodes();
  for (std::string& e : episodes) out.add_episodes(std::move(e));
  out.set_t_created_us(std::min(existing.t_created_us(), incoming.t_created_us()));
  // A bound survives only if both edges have it; one open side leaves the result open. Valid times
  // 50 and 40 give 40, invalid times 300 and 400 give 400, and an expiry of 900 on one side alone
  // is cleared.
  if (existing.has_t_valid_us() && incoming.has_t_valid_us()) {
    out.set_t_valid_us(std::min(existing.t_valid_us(), incoming.t_valid_us()));
  } else {
    out.clear_t_valid_us();
  }
  if (existing.has_t_expired_us() && incoming.has_t_expired_us()) {
    out.set_t_expired_us(std::max(existing.t_expired_us(), incoming.t_expired_us()));
  } else {
    out.clear_t_expired_us();
  }
  if (existing.has_t_invalid_us() && incoming.has_t_invalid_us()) {
    out.set_t_invalid_us(std::max(existing.t_invalid_us(), incoming.t_invalid_us()));
  } else {
    out.clear_t_invalid_us();
  }
  return out;
}

// The line says that nothing was written, so it may be used only before the first write of a merge
// and when the command is then failed.
void report_rejected_merge(std::string_view group, const Uuid16& winner, const Uuid16& offending,
                           std::string_view reason) {
  tell_line(fmt::format(
      "MergeEntities REJECTED — {}. group {}, winner {}, offending uuid {}. The WHOLE command was "
      "refused and NOTHING was written: a partially applied merge (some facts moved, the loser "
      "still live and still indexed) is worse than no merge.\n",
      reason, group, hex_of(bytes_of(winner)), hex_of(bytes_of(offending))));
}

GraphStatus merge_entities(tulmdb::Txn& txn, const storage::Store& store, uint32_t shard,
                           const v1::MergeEntities& merge, ApplyContext& ctx) {
  auto winner = effect_uuid(merge.winner_uuid());
  if (!winner) return graph_fail(winner.error());
  // An empty loser list succeeds before any node is read, so a winner that does not exist is no
  // error here.
  if (merge.loser_uuids().empty()) return {};
  const std::string& group = merge.group_id();
  // Collapses a loser listed twice and replaces the command's order with byte order.
  std::set<std::string> loser_set;
  for (const std::string& loser : merge.loser_uuids()) {
    if (!is_uuid(loser)) return graph_fail(GraphError::invalid_batch("uuid is not 16 bytes"));
    if (loser == merge.winner_uuid()) {
      return refuse(group, *winner, *winner, "the winner also appears in the loser set",
                    "MergeEntities: winner and loser sets intersect");
    }
    loser_set.insert(loser);
  }
  auto winner_node = merge_participant(txn, store, shard, *winner);
  if (!winner_node) return graph_fail(winner_node.error());
  if (!*winner_node) {
    return refuse(group, *winner, *winner, "the winner uuid names no node on this shard",
                  "MergeEntities: winner uuid names no node on this shard");
  }
  if ((*winner_node)->group_id() != group) {
    return refuse(group, *winner, *winner, "the winner belongs to a different group",
                  "MergeEntities: winner is not in the command's group");
  }
  // A merged-away node cannot take in others, since their edges and names would end up on a node
  // that has left the indexes.
  if (superseded(**winner_node)) {
    return refuse(group, *winner, *winner, "the winner has itself already been superseded",
                  "MergeEntities: winner is itself superseded");
  }
  std::map<std::string, v1::NodeRecord> to_merge;
  for (const std::string& loser_bytes : loser_set) {
    const Uuid16 loser = uuid_of(loser_bytes);
    auto node = merge_participant(txn, store, shard, loser);
    if (!node) return graph_fail(node.error());
    if (!*node) {
      return refuse(group, *winner, loser, "this loser uuid names no node on this shard",
                    "MergeEntities: a loser uuid names no node on this shard");
    }
    if ((*node)->group_id() != group) {
      return refuse(group, *winner, loser, "this loser belongs to a different group",
                    "MergeEntities: a loser is not in the command's group");
    }
    // A loser that already carries the stamp is skipped, not refused, whichever winner it went to.
    // This is what makes a repeated merge succeed.
    if (!superseded(**node)) to_merge.emplace(loser_bytes, std::move(**node));
  }
  // Returning here also keeps a repeated merge from rewriting the winner's alias list.
  if (to_merge.empty()) return {};

  std::set<std::string> aliases = existing_aliases((*winner_node)->attributes());
  std::set<std::string> merged;
  for (const auto& [loser_bytes, record] : to_merge) {
    const Uuid16 loser = uuid_of(loser_bytes);
    // Each pass reads through the same transaction, so an edge between two losers moves twice: A
    // to B becomes winner to B, then winner to winner.
    if (auto s = rewrite_incident_edges(txn, store, shard, loser, *winner, ctx); !s) return s;
    // An empty name or the winner's own name adds nothing: with winner Robert, a loser Bob gives
    // an alias and a second Robert does not.
    if (!record.name().empty() && record.name() != (*winner_node)->name()) {
      aliases.insert(record.name());
    }
    if (auto s = supersede_loser_node(txn, store, shard, loser, record, *winner, ctx); !s) return s;
    merged.insert(loser_bytes);
  }
  if (auto s = repoint_unique_entity_rows(txn, store, shard, group, merged, *winner, ctx.budget);
      !s) {
    return s;
  }
  // The winner's record from the first read still serves as the old state, because the winner is
  // never among the losers and the loop stamps only their nodes.
  return fold_winner_aliases(txn, store, shard, *winner, **winner_node, aliases, ctx);
}

}  // namespace kelvarin::graph::apply
