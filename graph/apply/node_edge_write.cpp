/*
 * Turns one node or edge record into its stored row and the rows derived from it. A put starts
 * from the stored version, changes index rows by the difference to the incoming one, and then
 * writes the record. Only a creation changes Pack scope counts and the group's coherence counters,
 * so replacing a record leaves those as they are. An edge owning just its source side here ends by
 * queueing an inverse copy in the outbox. No function undoes its earlier writes when it returns an
 * error, so a failed put must end with the transaction dropped.
 */
#include "graph/apply/node_edge_write.h"

#include <absl/container/flat_hash_map.h>
#include <absl/container/inlined_vector.h>

#include <algorithm>
#include <cmath>
#include <set>

#include "common/coding.h"
#include "graph/apply/bounded_read.h"
#include "graph/apply/effect_util.h"
#include "graph/apply/incidence.h"
#include "graph/apply/pack_rows.h"
#include "graph/apply/scan.h"
#include "graph/stored_records.h"
#include "graph/counters.h"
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
// Records carry ids in 32 bits, but the label keys narrow them to uint16_t. A larger id has to be
// refused before the cast: 65,536 would become 0 and address the row of another id.
constexpr uint32_t kMaxId = 65'535;

// Whether any g_out or g_in row starts with (shard, endpoint). `memo`, when given, answers for
// endpoints the batch already knows to hold one, and learns those found. The iterators are bounded
// to the endpoint's prefix: an unbounded one takes in every adjacency row the batch has written so
// far, which made a batch of many new edges cost the square of their number.
GraphResult<bool> has_adjacency(tulmdb::Txn& txn, const storage::Store& store, uint32_t shard,
                                const types::Uuid16& endpoint, EndpointIncidenceMemo* memo) {
  // The memo is final in one direction. A true is believed, while a false means no more than not
  // known and falls through to the scan.
  if (memo != nullptr && memo->known_connected(endpoint)) return true;
  for (auto [cf, prefix] : {std::pair{Cf::g_out, keys::out_prefix(shard, endpoint)},
                            std::pair{Cf::g_in, keys::in_prefix(shard, endpoint)}}) {
    // A prefix may have no successor, and the range is then open at the top. The `starts_with`
    // test below keeps a row of some later prefix from counting as a hit.
    const std::optional<std::string> upper = prefix_successor(prefix);
    tulmdb::Iterator it = txn.new_iterator_bounded(
        store.cf(cf), tulmdb::Bound::included(prefix),
        upper ? tulmdb::Bound::excluded(*upper) : tulmdb::Bound::unbounded());
    it.seek(prefix);
    const bool found = it.valid() && it.key().starts_with(prefix);
    // The status is looked at before `found` is used, so that a failed read becomes an error and
    // is not mistaken for an endpoint without rows, which would lower the orphan count.
    if (auto s = it.status(); !s) return graph_fail(GraphError::tulm(s.error()));
    if (found) {
      if (memo != nullptr) memo->connected(endpoint);
      return true;
    }
  }
  // The negative answer is not remembered, since a later edge of the same batch can connect the
  // endpoint.
  return false;
}

// The row key holds a 16-bit-free hash of the group name rather than the name, so groups whose
// names hash alike add to the same counters.
GraphStatus put_counters(tulmdb::Txn& txn, const storage::Store& store, uint32_t shard,
                         std::string_view group_id, const v1::CoherenceCounters& c) {
  return txn_put(txn, store.cf(Cf::coherence), keys::coherence_key(shard, group_hash16(group_id)),
                 proto::encode_canonical(c));
}

// The finite number a `confidence` attribute holds, if any.
std::optional<double> confidence_of(const v1::NodeRecord& node) {
  // An integer counts by its value as a double, so 1 is 1.0. NaN and infinities are left out
  // because one of them would make the running mean non-finite for good. Text, or a value that
  // does not convert, means no confidence and is not an error.
  auto it = node.attributes().find("confidence");
  if (it == node.attributes().end()) return std::nullopt;
  auto v = proto::value_try_from(it->second);
  if (!v) return std::nullopt;
  if (v->is_int()) return static_cast<double>(v->as_int());
  if (v->is_float() && std::isfinite(v->as_float())) return v->as_float();
  return std::nullopt;
}

// Expects an endpoint whose width was already checked, as `put_edge` does at its start. A failed
// lookup is passed on as its own error and is kept apart from a node that is absent.
GraphStatus endpoint_must_exist(tulmdb::Txn& txn, const storage::Store& store, uint32_t shard,
                                const v1::EdgeRecord& edge, std::string_view role,
                                std::string_view endpoint) {
  auto exists = stored_node_exists(txn, store, shard, uuid_of(endpoint));
  if (!exists) return graph_fail(exists.error());
  if (*exists) return {};
  // The batch referenced a node this shard does not hold. Refusing the whole batch (rather than
  // dropping the edge and reporting success) tells the proposer its write did not happen, and
  // every replica decides it the same way.
  return graph_fail(GraphError::missing_endpoint(
      fmt::format("{} node {} of edge {}", role, hex_of(endpoint), hex_of(edge.edge_uuid()))));
}

}  // namespace

GraphStatus apply_range_diff(tulmdb::Txn& txn, const storage::Store& store,
                             const BatchIndexes& indexes, const std::vector<std::string>& old_keys,
                             const std::vector<std::string>& new_keys) {
  const auto& cf = store.cf(Cf::x_range);
  if (old_keys.empty()) {
    // A new record: its keys are all added, in their order (the diff gives exactly that).
    for (const std::string& key : new_keys) {
      if (auto s = txn_put(txn, cf, key, ""); !s) return s;
    }
    return {};
  }
  // The rows have empty values and say everything in their key, so a key found in both lists is
  // already right and needs no write.
  auto [remove, add] = indexes.range_entry_diff(old_keys, new_keys);
  for (const std::string& key : remove) {
    if (auto s = txn_del(txn, cf, key); !s) return s;
  }
  for (const std::string& key : add) {
    if (auto s = txn_put(txn, cf, key, ""); !s) return s;
  }
  return {};
}

// `stored` must stay the version from before this put until the end: the range, label, posting and
// Pack steps each compare against it, and its absence is what marks a creation at the last step.
// The function therefore never reads the row again after writing it.
GraphStatus put_node(tulmdb::Txn& txn, const storage::Store& store, uint32_t shard,
                     const v1::NodeRecord& node, BatchIndexes& indexes, HeldCoherence* held,
                     std::optional<v1::NodeRecord>* known_stored) {
  auto uuid = effect_uuid(node.uuid());
  if (!uuid) return graph_fail(uuid.error());
  const keys::KeyBuf key = keys::node_key_buf(shard, *uuid);
  // The record the authorization read, used where it lies.
  std::optional<v1::NodeRecord> read_here;
  // A null pointer and an empty optional mean different things. Null makes this function read the
  // row itself; an empty optional is the caller's word that the node is absent, and the put then
  // goes on as a creation without a read.
  if (known_stored == nullptr) {
    auto row = read::get_optional(txn, store.cf(Cf::g_node), key);
    if (!row) return graph_fail(row.error());
    if (*row) {
      if (auto d = decode_stored_node_into(key, **row, shard, read_here.emplace()); !d) {
        return graph_fail(std::move(d.error()));
      }
    }
  }
  // Both branches are lvalues of one type, so this binds a reference and copies no record. It
  // points either into the caller's optional or at `read_here`, which has to outlive every use
  // below.
  const std::optional<v1::NodeRecord>& stored = known_stored != nullptr ? *known_stored : read_here;

  // A change that leaves every indexed value as it was (most changes of an attribute) has
  // nothing to add or remove.
  if (!stored || !indexes.same_node_range_entries(*stored, node)) {
    if (auto s = apply_range_diff(
            txn, store, indexes,
            stored ? indexes.node_range_entries(shard, *stored) : std::vector<std::string>{},
            indexes.node_range_entries(shard, node));
        !s) {
      return s;
    }
  }

  // The distinct ids in ascending order, as sets would give them: a record holds a few labels,
  // kept beside the put rather than on the heap.
  using LabelIds = absl::InlinedVector<uint32_t, 8>;
  // Sorting serves the binary search in `contains`, and dropping duplicates makes a label listed
  // twice give one row. It also fixes the order of the writes whatever the order in the record.
  auto distinct = [](const auto& ids) {
    LabelIds out(ids.begin(), ids.end());
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
  };
  auto contains = [](const LabelIds& ids, uint32_t id) {
    return std::binary_search(ids.begin(), ids.end(), id);
  };
  const LabelIds old_labels = stored ? distinct(stored->labels()) : LabelIds{};
  const LabelIds new_labels = distinct(node.labels());
  // Labels found in both versions are skipped in both loops. Going from {1, 3} to {1, 7} deletes
  // the row of 3, puts the row of 7 and leaves the row of 1 alone.
  for (uint32_t id : old_labels) {
    if (contains(new_labels, id)) continue;
    // The same limit gives two errors: an id too large in the stored record is malformed data,
    // while one in the incoming record, below, makes the batch invalid.
    if (id > kMaxId) return graph_fail(GraphError::malformed("stored label/etype id exceeds u16"));
    if (auto s = txn_del(txn, store.cf(Cf::x_label),
                         keys::label_key(shard, static_cast<uint16_t>(id), *uuid));
        !s) {
      return s;
    }
  }
  for (uint32_t id : new_labels) {
    if (contains(old_labels, id)) continue;
    if (id > kMaxId) return graph_fail(GraphError::invalid_batch("label/etype id exceeds u16"));
    if (auto s = txn_put(txn, store.cf(Cf::x_label),
                         keys::label_key_buf(shard, static_cast<uint16_t>(id), *uuid), "");
        !s) {
      return s;
    }
  }

  // The postings need the old version beside the new one; an empty optional tells them that there
  // is nothing to take out.
  if (auto s = indexes.maintain_postings(txn, store, shard, *uuid,
                                         stored ? std::optional<RecordRef>(&*stored) : std::nullopt,
                                         RecordRef(&node));
      !s) {
    return s;
  }

  // The encoding can still be refused here, for instance for its size, after index rows have gone
  // into the transaction. Those rows disappear only if the caller gives the transaction up.
  auto bytes = encode_checked_node(node);
  if (!bytes) return graph_fail(bytes.error());
  if (auto s = txn_put(txn, store.cf(Cf::g_node), key, *bytes); !s) return s;

  // Runs on replacement as well as creation, because a changed ACL tag has to move the record's
  // Pack row from the old scope to the new one.
  if (auto s = maintain_pack_record_index(
          txn, store, shard, *uuid, kPackKindNode,
          stored ? std::optional<std::string_view>(stored->acl_tag()) : std::nullopt,
          node.acl_tag());
      !s) {
    return s;
  }
  // From here on the steps count the node, so they must run once in its life. Counting a
  // replacement too would raise the node and orphan counts with every update.
  if (stored) return {};
  auto tag = parse_new_acl_tag(node.acl_tag());
  if (!tag) return graph_fail(tag.error());
  if (auto s = update_pack_scope_counts(txn, store, shard, *tag, 1, 0); !s) return s;
  return coherence_on_node_create(txn, store, shard, node, held);
}

// The order of the steps matters. Shape checks come before any uuid is converted, endpoint checks
// before the first write, the coherence count before the new adjacency rows, and removal of the
// old adjacency rows before the new ones are put.
GraphStatus put_edge(tulmdb::Txn& txn, const storage::Store& store, uint32_t shard,
                     const v1::EdgeRecord& edge, BatchIndexes& indexes, bool landed,
                     AuthorizationBudget& budget) {
  if (!is_uuid(edge.edge_uuid()) || !is_uuid(edge.src()) || !is_uuid(edge.dst())) {
    return graph_fail(GraphError::invalid_batch("uuid is not 16 bytes"));
  }
  if (edge.etype() > kMaxId) {
    return graph_fail(GraphError::invalid_batch("label/etype id exceeds u16"));
  }
  const types::Uuid16 uuid = uuid_of(edge.edge_uuid());
  // `ownership` is a mask of the sides whose rows live on this shard. A local edge owns both, a
  // cross-shard edge its source alone, and a landed one its destination alone. It steers the
  // adjacency, incidence and history writes below.
  const uint8_t ownership = local_ownership_of(edge, shard, landed);
  const bool cross_shard = ownership == kOwnSource;
  const EdgeTuple tuple = edge_tuple_of(edge);

  const std::string key = keys::edge_key(shard, uuid);
  // When the row is absent, `validate_missing_edge_for_put` is given the sides and the tuple about
  // to be written, and its refusal ends the put before anything was changed.
  auto row = read::get_optional(txn, store.cf(Cf::g_edge), key);
  if (!row) return graph_fail(row.error());
  std::optional<v1::EdgeRecord> stored;
  if (*row) {
    auto decoded = decode_stored_edge_at(key, **row, shard);
    if (!decoded) return graph_fail(decoded.error());
    stored = std::move(*decoded);
  } else if (auto s = validate_missing_edge_for_put(txn, store, shard, uuid,
                                                    ExpectedIncidence{ownership, tuple}, budget);
             !s) {
    return s;
  }

  // An endpoint is looked up just on the side this shard holds, and on a replacement too, since
  // the new version may name another node. With both missing, the source is the one reported.
  if (!landed) {
    if (auto s = endpoint_must_exist(txn, store, shard, edge, "src", edge.src()); !s) return s;
  }
  if (!cross_shard) {
    if (auto s = endpoint_must_exist(txn, store, shard, edge, "dst", edge.dst()); !s) return s;
  }

  bool write_adjacency = true;
  std::vector<std::string> old_entries;
  if (!stored) {
    // This has to come before the adjacency rows of this edge are put. It takes endpoints without
    // any adjacency row off the orphan count, and afterwards it would find this edge's own rows
    // and take off none.
    if (auto s = coherence_on_edge_create(txn, store, shard, edge, landed, budget.endpoints); !s) {
      return s;
    }
  } else {
    // The stored edge's rows are checked before any of them is deleted. The mask returned here,
    // not the new one, decides which old rows are removed.
    auto stored_ownership = validate_edge_incidence_exact(txn, store, shard, *stored, budget);
    if (!stored_ownership) return graph_fail(stored_ownership.error());
    const EdgeTuple old_tuple = edge_tuple_of(*stored);
    // Source, edge type and destination are all part of the adjacency keys, so a change in one of
    // them or in the owned sides calls for new rows. A change of fact or attributes alone leaves
    // adjacency and incidence untouched.
    const bool moved = *stored_ownership != ownership || !(old_tuple == tuple);
    write_adjacency = moved;
    if (moved) {
      const auto adj =
          keys::out_in_keys(shard, old_tuple.source, old_tuple.etype, old_tuple.destination, uuid);
      if (*stored_ownership & kOwnSource) {
        if (auto s = txn_del(txn, store.cf(Cf::g_out), adj.out); !s) return s;
        // The row deleted may have been the endpoint's last, so the memo must drop what it knew. A
        // stale entry would hide that a later edge connects the endpoint anew.
        if (budget.endpoints != nullptr) budget.endpoints->adjacency_deleted(old_tuple.source);
      }
      if (*stored_ownership & kOwnDestination) {
        if (auto s = txn_del(txn, store.cf(Cf::g_in), adj.in); !s) return s;
        if (budget.endpoints != nullptr) budget.endpoints->adjacency_deleted(old_tuple.destination);
      }
      if (auto s = delete_edge_incidence_rows(txn, store, shard, uuid, old_tuple, *stored_ownership,
                                              budget.endpoints);
          !s) {
        return s;
      }
    }
    // Taken for moved and unmoved edges alike, because indexed values can change while the
    // endpoints stay. A new edge leaves the list empty, which `apply_range_diff` treats as nothing
    // to delete.
    old_entries = indexes.edge_range_entries(shard, *stored);
  }

  if (auto s = apply_range_diff(txn, store, indexes, old_entries,
                                indexes.edge_range_entries(shard, edge));
      !s) {
    return s;
  }

  // True for a new edge and for a moved one, whose old rows are gone by now.
  if (write_adjacency) {
    const auto adj = keys::out_in_keys(shard, tuple.source, tuple.etype, tuple.destination, uuid);
    if (ownership & kOwnSource) {
      if (auto s = txn_put(txn, store.cf(Cf::g_out), adj.out, ""); !s) return s;
      // The put above proves that the endpoint has a row, so the next edge of this batch at the
      // same node needs no scan.
      if (budget.endpoints != nullptr) budget.endpoints->connected(tuple.source);
    }
    if (ownership & kOwnDestination) {
      if (auto s = txn_put(txn, store.cf(Cf::g_in), adj.in, ""); !s) return s;
      if (budget.endpoints != nullptr) budget.endpoints->connected(tuple.destination);
    }
    if (auto s =
            put_edge_incidence_rows(txn, store, shard, uuid, tuple, ownership, budget.endpoints);
        !s) {
      return s;
    }
  }

  // Written on every put, including one that changes nothing; the value then comes out the same as
  // before.
  if (auto s = put_edge_history(txn, store, shard, uuid, kHistoryActive, ownership, tuple); !s) {
    return s;
  }

  if (auto s = indexes.maintain_postings(txn, store, shard, uuid,
                                         stored ? std::optional<RecordRef>(&*stored) : std::nullopt,
                                         RecordRef(&edge));
      !s) {
    return s;
  }

  auto bytes = encode_checked_edge(edge);
  if (!bytes) return graph_fail(bytes.error());
  if (auto s = txn_put(txn, store.cf(Cf::g_edge), key, *bytes); !s) return s;

  if (auto s = maintain_pack_record_index(
          txn, store, shard, uuid, kPackKindEdge,
          stored ? std::optional<std::string_view>(stored->acl_tag()) : std::nullopt,
          edge.acl_tag());
      !s) {
    return s;
  }
  // Replacing an edge does not change the scope counts, even when its tag names another scope.
  if (!stored) {
    auto tag = parse_new_acl_tag(edge.acl_tag());
    if (!tag) return graph_fail(tag.error());
    if (auto s = update_pack_scope_counts(txn, store, shard, *tag, 0, 1); !s) return s;
  }

  if (auto s = maintain_ref_index(txn, store, shard, edge.edge_uuid(),
                                  stored ? &stored->episodes() : nullptr, &edge.episodes());
      !s) {
    return s;
  }

  // Each put of a cross-shard edge queues a mirror, also when nothing changed here. The id of an
  // edge type belongs to one shard's registry, so the name is looked up and sent along; an id
  // without a name travels with an empty one.
  if (cross_shard) {
    auto registry = SchemaRegistry::load(txn, store, shard);
    if (!registry) return graph_fail(registry.error());
    const auto name = registry->etype_name(edge.etype());
    return mirror_out(txn, store, shard,
                      inverse_edge_mirror(edge.dst_shard(), edge, name ? *name : ""));
  }
  return {};
}

// A null list stands for no episodes. Both lists are checked in full before the first write.
// `edge_uuid` is not checked here, so the caller must pass one of 16 bytes.
GraphStatus maintain_ref_index(
    tulmdb::Txn& txn, const storage::Store& store, uint32_t shard, std::string_view edge_uuid,
    const google::protobuf::RepeatedPtrField<std::string>* old_episodes,
    const google::protobuf::RepeatedPtrField<std::string>* new_episodes) {
  // Sets give one row to an episode listed twice and a fixed order of writes. Going from episodes
  // 50 and 51 to 50 and 52 deletes the row of 51, puts that of 52 and does not touch 50.
  std::set<types::Uuid16> old_set, new_set;
  if (old_episodes) {
    for (const std::string& e : *old_episodes) {
      if (!is_uuid(e)) return graph_fail(GraphError::malformed("stored uuid is not 16 bytes"));
      old_set.insert(uuid_of(e));
    }
  }
  if (new_episodes) {
    for (const std::string& e : *new_episodes) {
      if (!is_uuid(e)) return graph_fail(GraphError::invalid_batch("uuid is not 16 bytes"));
      new_set.insert(uuid_of(e));
    }
  }
  const types::Uuid16 edge = uuid_of(edge_uuid);
  const auto& cf = store.cf(Cf::ref_index);
  for (const types::Uuid16& e : old_set) {
    if (new_set.contains(e)) continue;
    if (auto s = txn_del(txn, cf, keys::ref_key(shard, e, edge)); !s) return s;
  }
  for (const types::Uuid16& e : new_set) {
    if (old_set.contains(e)) continue;
    if (auto s = txn_put(txn, cf, keys::ref_key(shard, e, edge), ""); !s) return s;
  }
  return {};
}

// Leads from a group's name to its row key and from there to the counters. The two steps are
// separate because several names can end at one row, and these must share a single entry or the
// last one written would erase the others' changes.
struct HeldCoherence::Groups {
  struct Entry {
    v1::CoherenceCounters counters;
    // The transaction holds a write of the row from this batch.
    bool written = false;
    // Changed since its last write through the transaction.
    bool pending = false;
  };
  // Keyed by the counters' row key: groups whose names hash alike share one row.
  absl::flat_hash_map<std::string, Entry> rows;
  // The row key of each group met in the batch (a hash of its name), kept across flushes.
  absl::flat_hash_map<std::string, std::string> key_of_group;
  // The group of the latest node creation with its row key and entry: a batch mostly creates
  // nodes of one group in a row. Forgotten whenever either map may have moved its entries.
  std::string last_group;
  // Points at a value inside `key_of_group`. A flat_hash_map moves its entries when it grows, so
  // the pointer does not survive an insertion there.
  const std::string* last_key = nullptr;
  // Points into `rows` under the same rule. Null means that nothing is remembered, whatever name
  // `last_group` still holds.
  Entry* last_entry = nullptr;
};

// Constructor and destructor are defined here, where `Groups` is complete, because a unique_ptr
// cannot create or delete an incomplete type.
HeldCoherence::HeldCoherence() : groups_(std::make_unique<Groups>()) {}
HeldCoherence::~HeldCoherence() = default;

GraphStatus HeldCoherence::flush(tulmdb::Txn& txn, const storage::Store& store) {
  GraphStatus status;
  for (auto& [key, entry] : groups_->rows) {
    // `pending` is set only on entries written before, so each key put here already has an earlier
    // write in the transaction. The unspecified order of the map therefore does not decide where a
    // key first appears.
    if (!entry.pending) continue;
    status = txn_put(txn, store.cf(Cf::coherence), key, proto::encode_canonical(entry.counters));
    if (!status) break;
  }
  // The counters are dropped even after a failed put. The next creation reads its row through the
  // transaction again, while the row keys stay, as they depend on nothing that was written.
  groups_->rows.clear();
  groups_->last_key = nullptr;
  groups_->last_entry = nullptr;
  return status;
}

// Works on the held entry when `held` is given and otherwise on a copy read for this call; `c`
// points at whichever it is, so the arithmetic is shared. One `HeldCoherence` must serve one
// shard, because its row keys contain the shard but are looked up by group name alone.
GraphStatus coherence_on_node_create(tulmdb::Txn& txn, const storage::Store& store, uint32_t shard,
                                     const v1::NodeRecord& node, HeldCoherence* held) {
  if (node.group_id().empty()) return {};
  HeldCoherence::Groups::Entry* entry = nullptr;
  const std::string* held_key = nullptr;
  GraphResult<v1::CoherenceCounters> own;
  v1::CoherenceCounters* c = nullptr;
  if (held) {
    HeldCoherence::Groups& groups = held->groups();
    if (groups.last_entry != nullptr && groups.last_group == node.group_id()) {
      held_key = groups.last_key;
      entry = groups.last_entry;
    } else {
      // Forgotten before either map is touched, so that the error return below cannot leave a
      // pointer to an entry that an insertion has moved.
      groups.last_key = nullptr;
      groups.last_entry = nullptr;
      auto& keys_of = groups.key_of_group;
      auto key = keys_of.find(node.group_id());
      if (key == keys_of.end()) {
        key = keys_of
                  .try_emplace(node.group_id(),
                               keys::coherence_key(shard, group_hash16(node.group_id())))
                  .first;
      }
      held_key = &key->second;
      auto& rows = groups.rows;
      auto it = rows.find(*held_key);
      if (it == rows.end()) {
        // The read comes before the insertion. A failed read thus leaves no entry with zero
        // counters behind for the next creation to build on.
        auto read = coherence::get_coherence_counters(txn, store, shard, node.group_id());
        if (!read) return graph_fail(read.error());
        it = rows.try_emplace(*held_key).first;
        it->second.counters = std::move(*read);
      }
      entry = &it->second;
      // Both maps are as they stay until the next miss or flush.
      groups.last_group = node.group_id();
      groups.last_key = held_key;
      groups.last_entry = entry;
    }
    c = &entry->counters;
  } else {
    own = coherence::get_coherence_counters(txn, store, shard, node.group_id());
    if (!own) return graph_fail(own.error());
    c = &*own;
  }
  // A new node starts as an orphan. `coherence_on_edge_create` takes it off that count when it
  // gets its first ordinary edge.
  c->set_node_count(c->node_count() + 1);
  c->set_orphan_count(c->orphan_count() + 1);
  // Most created nodes carry no attributes: neither key is then looked up.
  const bool attributed = !node.attributes().empty();
  if (attributed && node.attributes().contains("disputed_facts")) {
    c->set_contradiction_count(c->contradiction_count() + 1);
  }
  if (auto conf = attributed ? confidence_of(node) : std::nullopt) {
    const double x = *conf;
    // Running mean and sum of squared deviations, kept without the earlier values. With one value
    // of 0.5 stored, a new 1 gives n = 2, a mean of 0.5 + 0.5 / 2 = 0.75, and adds 0.5 * 0.25 =
    // 0.125 to `conf_m2`. Both the old and the new mean are needed for that product.
    const uint64_t n = c->conf_n() + 1;
    const double old_mean = c->conf_mean();
    const double new_mean = old_mean + (x - old_mean) / static_cast<double>(n);
    c->set_conf_n(n);
    c->set_conf_mean(new_mean);
    c->set_conf_m2(c->conf_m2() + (x - old_mean) * (x - new_mean));
  }
  // The first change of a held row is written at once and later ones are only marked. Three
  // creations in one group make one write here and a second in `flush`, which carries the count of
  // all three.
  if (entry) {
    if (entry->written) {
      entry->pending = true;
      return {};
    }
    entry->written = true;
    return txn_put(txn, store.cf(Cf::coherence), *held_key, proto::encode_canonical(*c));
  }
  return put_counters(txn, store, shard, node.group_id(), *c);
}

// Must run before the edge's adjacency rows are put. It reads and writes the counter row through
// the transaction and knows nothing of `HeldCoherence`, so held changes have to be flushed first
// or they would be missed here and overwritten later.
GraphStatus coherence_on_edge_create(tulmdb::Txn& txn, const storage::Store& store, uint32_t shard,
                                     const v1::EdgeRecord& edge, bool landed,
                                     EndpointIncidenceMemo* memo) {
  if (edge.group_id().empty()) return {};
  auto registry = SchemaRegistry::load(txn, store, shard);
  if (!registry) return graph_fail(registry.error());
  const auto type_name = registry->etype_name(edge.etype());
  const bool duplication = type_name && *type_name == "REFINES";
  const bool conflict = edge.attributes().contains("conflict_ref");

  uint64_t newly_connected = 0;
  if (!duplication) {
    const bool cross_shard = edge.has_dst_shard() && edge.dst_shard() != shard;
    // A self loop names one node twice. Listing it once keeps a loop on an unconnected node from
    // taking two off the orphan count.
    const bool self_loop = edge.src() == edge.dst();
    std::vector<std::string_view> endpoints;
    if (!landed) endpoints.push_back(edge.src());
    if (!self_loop && !cross_shard) endpoints.push_back(edge.dst());
    for (std::string_view endpoint : endpoints) {
      auto connected = has_adjacency(txn, store, shard, uuid_of(endpoint), memo);
      if (!connected) return graph_fail(connected.error());
      if (!*connected) ++newly_connected;
    }
  }

  auto c = coherence::get_coherence_counters(txn, store, shard, edge.group_id());
  if (!c) return graph_fail(c.error());
  if (duplication) {
    c->set_duplication_count(c->duplication_count() + 1);
  } else {
    // The count is unsigned and stops at zero: with one orphan counted and two endpoints newly
    // connected the result is 0, where a plain subtraction would wrap around to a huge number.
    c->set_orphan_count(c->orphan_count() > newly_connected ? c->orphan_count() - newly_connected
                                                            : 0);
  }
  if (conflict) c->set_contradiction_count(c->contradiction_count() + 1);
  return put_counters(txn, store, shard, edge.group_id(), *c);
}

GraphStatus mirror_out(tulmdb::Txn& txn, const storage::Store& store, uint32_t shard,
                       const v1::MirrorOut& mirror) {
  const std::string seq_key = keys::meta_key(shard, kOutboxSeqTag);
  auto row = read::get_optional(txn, store.cf(Cf::s_meta), seq_key);
  if (!row) return graph_fail(row.error());
  // Without a stored sequence the first mirror goes to 0, and the row then holds 1. The row names
  // the next free place, not the last one used.
  uint64_t seq = 0;
  if (*row) {
    if ((*row)->size() != 8) return graph_fail(GraphError::malformed("outbox seq is not 8 bytes"));
    seq = common::get_le64(**row);
  }
  if (auto s = txn_put(txn, store.cf(Cf::s_outbox), keys::outbox_key(shard, seq),
                       proto::encode_canonical(mirror));
      !s) {
    return s;
  }
  // The advanced sequence goes into the same transaction as the mirror. The next call in the batch
  // reads it back and takes the following key instead of overwriting this one.
  std::string next;
  common::put_le64(next, seq + 1);
  return txn_put(txn, store.cf(Cf::s_meta), seq_key, next);
}

namespace {

// The sub-messages a decode enters below `v` on its deepest path, counted until they pass
// `limit` (a deeper value answers more than `limit`, not its exact depth).
int value_depth(const v1::PValue& v, int limit) {
  // A negative limit means that the levels above have already used up the room, so the answer no
  // longer depends on what lies below. This also bounds the recursion of this function itself.
  if (limit < 0) return 0;
  int deepest = 0;
  switch (v.kind_case()) {
    case v1::PValue::kListValue:
      // The list, then each item.
      for (const v1::PValue& item : v.list_value().items()) {
        // Once `deepest` has reached the limit, the 1 added on return already exceeds it, so
        // further items cannot change the verdict.
        if (deepest >= limit) break;
        deepest = std::max(deepest, 1 + value_depth(item, limit - 2));
      }
      return 1 + deepest;
    case v1::PValue::kMapValue:
      // The map, then each entry and its value.
      for (const auto& [key, value] : v.map_value().entries()) {
        if (deepest >= limit) break;
        // A map level costs three sub-messages, the map, its entry and the value, where a list
        // level costs two. One integer inside a map has depth 3 and inside a list depth 2.
        deepest = std::max(deepest, 2 + value_depth(value, limit - 3));
      }
      return 1 + deepest;
    default:
      return 0;
  }
}

}  // namespace

bool inverse_mirror_decodes_at_destination(const v1::EdgeRecord& edge) {
  // Below the destination batch: the effect, the envelope, its effect and the edge; below the
  // edge each attribute's entry and value.
  constexpr int kAboveAttributes = 6;
  // What remains of the decoder's budget for an attribute value once the six messages around it
  // are entered. A depth equal to `room` still fits.
  const int room = proto::kDecodeRecursionBudget - kAboveAttributes;
  for (const auto& [key, value] : edge.attributes()) {
    if (value_depth(value, room) > room) return false;
  }
  return true;
}

v1::MirrorOut inverse_edge_mirror(uint32_t target_shard, const v1::EdgeRecord& edge,
                                  std::string_view etype_name) {
  v1::MirrorOut mirror;
  mirror.set_target_shard(target_shard);
  mirror.set_etype_name(std::string(etype_name));
  v1::EdgeRecord* copy = mirror.mutable_effect()->mutable_put_edge();
  *copy = edge;
  // An edge without a group is skipped by `coherence_on_edge_create`, so the landed copy adds
  // nothing to the counters and the edge is counted where its source lives.
  copy->clear_group_id();
  copy->clear_dst_shard();
  copy->clear_routing_epoch();
  return mirror;
}

}  // namespace kelvarin::graph::apply
