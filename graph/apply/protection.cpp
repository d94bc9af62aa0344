/*
 * Decides whether graph effects touch anything tagged Pack, which a batch of normal origin may not
 * do. preflight_normal_batch reads one snapshot and sends its effects to
 * authorize_graph_mutation_at_depth, which unwraps mirrors and lets check_effect pick the test for
 * the inner effect. Those tests look up stored nodes, edges and incidence rows, charge one shared
 * AuthorizationBudget, and return either an error or a flag that is true when Pack is touched. The
 * flag turns into a refusal only at the top, where the origin is known, while stored rows that
 * contradict each other fail the check whatever the flag says.
 */
#include "graph/apply/protection.h"

#include <algorithm>

#include "graph/apply/batch_outcome.h"
#include "graph/apply/bounded_read.h"
#include "graph/apply/dedup.h"
#include "graph/apply/effect_util.h"
#include "graph/apply/frame.h"
#include "graph/apply/incidence.h"
#include "graph/apply/pack_rows.h"
#include "graph/apply/scan.h"
#include "graph/stored_records.h"
#include "graph/schema.h"
#include "kelvarin/v1/effects.pb.h"
#include "kelvarin/v1/records.pb.h"
#include "proto/canonical.h"
#include "storage/keys.h"
#include "storage/store.h"

namespace kelvarin::graph::apply {

namespace {

using storage::Cf;
namespace keys = storage::keys;
using E = v1::Effect;

// Ids are 32-bit in the protobuf messages but must fit in 16 bits: 65,535 passes and 65,536 is
// refused, both for new records and for stored edges.
constexpr uint32_t kMaxId = 65'535;
// Counts envelopes, not effects: starting from depth 0, eight nested mirrors are unwrapped and a
// ninth is refused.
constexpr uint64_t kMaxMirrorEnvelopes = 8;

// Where the effect stands relative to this shard: None is an effect outside any mirror, Landed one
// whose innermost mirror targets this shard, Outbound one whose innermost mirror targets another
// shard. check_put_edge uses it to choose which endpoints are read here and what ownership the
// edge should have.
enum class MirrorPosition { None, Landed, Outbound };

// For faults in the submitted batch. Faults in rows already stored go through malformed instead,
// so a caller can tell a bad request from bad data.
std::unexpected<GraphError> invalid(std::string_view text) {
  return graph_fail(GraphError::invalid_batch(std::string(text)));
}
std::unexpected<GraphError> malformed(std::string_view text) {
  return graph_fail(GraphError::malformed(std::string(text)));
}

// Records keep uuids as raw byte strings, so a Uuid16 taken from a key has to be turned into the
// same 16 bytes before it can be compared with src or dst.
std::string bytes_of(const types::Uuid16& u) {
  return std::string(reinterpret_cast<const char*>(u.bytes().data()), types::Uuid16::kSize);
}

// A tag that does not parse is an error, not "not Pack"; otherwise a damaged tag would let a
// normal write through.
GraphResult<bool> stored_tag_is_pack(std::string_view tag_bytes) {
  auto tag = parse_stored_acl_tag(tag_bytes);
  if (!tag) return graph_fail(tag.error());
  return tag->kind() == types::AclTag::Kind::Pack;
}

// `node_budgeted` into the caller's record: an absent node leaves it empty.
GraphStatus node_budgeted_into(tulmdb::Txn& txn, const storage::Store& store, uint32_t shard,
                               const types::Uuid16& uuid, AuthorizationBudget& budget,
                               std::optional<v1::NodeRecord>& out) {
  // Cleared first, so a record left over from an earlier use cannot be taken for this node when
  // the row is absent or the read fails.
  out.reset();
  const keys::KeyBuf key = keys::node_key_buf(shard, uuid);
  auto row = get_opt_budgeted(txn, store, Cf::g_node, key, budget);
  if (!row) return graph_fail(row.error());
  if (!*row) return {};
  // Decodes in place into the emplaced record to spare a copy. A failed decode may leave it half
  // filled, hence the reset before the error is returned.
  if (auto d = decode_stored_node_into(key, **row, shard, out.emplace()); !d) {
    out.reset();
    return graph_fail(std::move(d.error()));
  }
  return {};
}

// By-value form for callers that need the record only briefly, such as node_is_in_group. Success
// with an empty optional means that the node is absent.
GraphResult<std::optional<v1::NodeRecord>> node_budgeted(tulmdb::Txn& txn,
                                                         const storage::Store& store,
                                                         uint32_t shard, const types::Uuid16& uuid,
                                                         AuthorizationBudget& budget) {
  std::optional<v1::NodeRecord> node;
  if (auto s = node_budgeted_into(txn, store, shard, uuid, budget, node); !s) {
    return graph_fail(std::move(s.error()));
  }
  return node;
}

// Flag of one incident edge: its own Pack tag, or a Pack node sharing its uuid.
GraphStatus fold_edge_flag(tulmdb::Txn& txn, const storage::Store& store, uint32_t shard,
                           const v1::EdgeRecord& edge, AuthorizationBudget& budget, bool& flag) {
  auto own = stored_tag_is_pack(edge.acl_tag());
  if (!own) return graph_fail(own.error());
  auto shared = node_is_pack(txn, store, shard, uuid_of(edge.edge_uuid()), budget);
  if (!shared) return graph_fail(shared.error());
  // Only ever raises the flag, so folding the same edge twice, as detached_node_touches_pack can
  // when an edge has both incidence and adjacency rows, gives the same answer. Both lookups are
  // finished before this line, so their errors surface even if the flag was already true.
  flag = flag || *own || *shared;
  return {};
}

// Checks the widths of the ids that the scans go on to compare and convert. Stored rows that break
// them are reported as malformed, not as a fault of the batch.
GraphStatus check_stored_edge_ids(const v1::EdgeRecord& edge) {
  if (!is_uuid(edge.src()) || !is_uuid(edge.dst())) return malformed("stored uuid is not 16 bytes");
  if (edge.etype() > kMaxId) return malformed("stored label/etype id exceeds u16");
  return {};
}

// Steps 1 to 4 of the exact incidence check: identifier widths, then the manifest (present,
// parsable, the record's tuple, consistent ownership). Used before deciding a wipe's scope;
// returns the edge's local ownership.
GraphResult<uint8_t> check_edge_manifest(tulmdb::Txn& txn, const storage::Store& store,
                                         uint32_t shard, const v1::EdgeRecord& record,
                                         AuthorizationBudget& budget) {
  for (const std::string* u : {&record.edge_uuid(), &record.src(), &record.dst()}) {
    if (!is_uuid(*u)) return malformed("stored uuid is not 16 bytes");
  }
  if (record.etype() > kMaxId) return malformed("stored label/etype id exceeds u16");
  auto manifest =
      get_opt_budgeted(txn, store, Cf::g_edge_incidence,
                       keys::edge_incidence_key(shard, uuid_of(record.edge_uuid())), budget);
  if (!manifest) return graph_fail(manifest.error());
  // A missing manifest is kept apart from a damaged one: the edge record may be sound but lack its
  // index, so the error asks for a backfill instead of reporting malformed data.
  if (!*manifest) {
    return graph_fail(GraphError::upgrade_required(
        "edge incidence index is missing; deterministic backfill required"));
  }
  auto parsed = keys::parse_edge_incidence_value(**manifest);
  if (!parsed) return malformed("edge incidence value");
  if (EdgeTuple{parsed->source, parsed->etype, parsed->destination} != edge_tuple_of(record)) {
    return malformed("edge/incidence tuple mismatch");
  }
  // An edge with no dst_shard counts as having a local destination, the same as one whose
  // dst_shard equals this shard.
  const bool remote_destination = record.has_dst_shard() && record.dst_shard() != shard;
  // Owning the source alone and having a remote destination must go together. On shard 3, an edge
  // with dst_shard 5 must carry exactly kOwnSource; one with dst_shard 3 or none may carry any
  // other mask, such as kOwnDestination for a landed copy, but not kOwnSource.
  if ((parsed->side_mask == kOwnSource) != remote_destination) {
    return malformed("edge/incidence local ownership mismatch");
  }
  return parsed->side_mask;
}

namespace {

// The canonical encoding never exceeds protobuf's own size of a message: it writes the same fields
// the same way and only leaves out more (map entries' default keys and values, repeated map keys,
// unknown fields). So only a record protobuf sizes over the limit needs the exact, encoding count.
bool message_exceeds_record_limit(const google::protobuf::Message& record) {
  return record.ByteSizeLong() > kMaxRecordBytes && proto::canonical_size(record) > kMaxRecordBytes;
}

// A node is a few texts and numbers, each written as at most a key, a ten-byte length or value and
// its bytes, and attributes. An attribute holding a scalar or a text is a map entry of a key and a
// value message, each such part again at most a key, a ten-byte length or value and its bytes: a
// bound from the texts' lengths settles the check for nearly every node without sizing the
// message. A list or a map value is sized exactly.
bool node_exceeds_record_limit(const v1::NodeRecord& node) {
  constexpr size_t kKeyAndVarint = 11;
  // Worked example: a 16-byte uuid, 20-byte name, 10-byte group, empty tag and summary and two
  // labels give 77 + 46 + 20 = 143. An attribute with a 5-byte key and a 12-byte text adds 44 + 5
  // + 12 = 61, so the bound is 204. A field added to the node record needs its share here too, or
  // the bound could fall below the real size.
  size_t bound = 7 * kKeyAndVarint + node.uuid().size() + node.name().size() +
                 node.group_id().size() + node.acl_tag().size() + node.summary().size() +
                 static_cast<size_t>(node.labels_size()) * 10;
  for (const auto& [key, value] : node.attributes()) {
    // The entry (key and length), its key field and its value field, then the value's one field.
    bound += 3 * kKeyAndVarint + key.size() + kKeyAndVarint;
    switch (value.kind_case()) {
      case v1::PValue::kStringValue:
        bound += value.string_value().size();
        break;
      case v1::PValue::kListValue:
      case v1::PValue::kMapValue:
        // Leaves the loop at once, since nested values can be of any size and the bound gathered
        // so far says nothing about them.
        return message_exceeds_record_limit(node);
      default:
        // Numbers, booleans and unset values need nothing more: the fourth kKeyAndVarint added
        // above already covers a key and a value of up to ten bytes.
        break;
    }
  }
  if (bound <= kMaxRecordBytes) return false;
  // The bound is generous, so passing the limit proves nothing yet; only the real size may refuse
  // the node.
  return message_exceeds_record_limit(node);
}

}  // namespace

// `known`, when given, is the stored row of the node as the writer read it at the snapshot `txn`
// reads (see `PreflightKnown`): judged and charged as the row read here would be.
GraphResult<bool> check_put_node(tulmdb::Txn& txn, const storage::Store& store, uint32_t shard,
                                 const v1::NodeRecord& node, AuthorizationBudget& budget,
                                 std::optional<v1::NodeRecord>* stored_node,
                                 const KnownStoredNode* known = nullptr) {
  // The new record is judged in full before the first read: uuid, tag, label ids and size. A bad
  // put therefore fails without charging the budget.
  auto uuid = effect_uuid(node.uuid());
  if (!uuid) return graph_fail(uuid.error());
  auto tag = parse_new_acl_tag(node.acl_tag());
  if (!tag) return graph_fail(tag.error());
  for (uint32_t id : node.labels()) {
    if (id > kMaxId) return invalid("label/etype id exceeds u16");
  }
  if (exceeds_record_limit(node)) {
    return invalid("node exceeds maximum encoded size");
  }
  // `node_is_pack`, read straight into the caller's record when it keeps it (on a failure the
  // caller drops the record with the effect); otherwise its tag alone.
  bool n = false;
  // Three ways to obtain the same answer about the stored node. A caller that wants the record
  // wins over a known row, and a plain read is the fallback. An absent node leaves n false, so
  // creating a node is judged by its new tag and by any edge sharing its uuid.
  if (stored_node != nullptr) {
    std::optional<v1::NodeRecord>& stored = *stored_node;
    if (auto s = node_budgeted_into(txn, store, shard, *uuid, budget, stored); !s) {
      return graph_fail(std::move(s.error()));
    }
    if (stored) {
      auto p = stored_tag_is_pack(stored->acl_tag());
      if (!p) return graph_fail(p.error());
      n = *p;
    }
  } else if (known != nullptr) {
    const keys::KeyBuf key = keys::node_key_buf(shard, *uuid);
    // Charges key plus value bytes although nothing is read, so that holding the row does not let
    // a batch go further on its budget than one that has to read it.
    if (auto c = budget.charge(key.size(), known->bytes.size()); !c) {
      return graph_fail(std::move(c.error()));
    }
    auto p = stored_node_is_pack(key, known->bytes, shard);
    if (!p) return graph_fail(p.error());
    n = *p;
  } else {
    auto p = node_is_pack(txn, store, shard, *uuid, budget);
    if (!p) return graph_fail(p.error());
    n = *p;
  }
  // Nodes and edges can share a uuid, so a put over an id that belongs to a Pack edge is refused
  // even when no such node exists.
  auto e = edge_is_pack(txn, store, shard, *uuid, budget);
  if (!e) return graph_fail(e.error());
  return tag->kind() == types::AclTag::Kind::Pack || n || *e;
}

GraphResult<bool> check_put_edge(tulmdb::Txn& txn, const storage::Store& store, uint32_t shard,
                                 const v1::EdgeRecord& edge, MirrorPosition position,
                                 AuthorizationBudget& budget) {
  // As for nodes, everything that can be told from the record alone is checked before any read.
  // The uuid widths come first because uuid_of is applied to these fields further down.
  for (const std::string* u : {&edge.edge_uuid(), &edge.src(), &edge.dst()}) {
    if (!is_uuid(*u)) return invalid("uuid is not 16 bytes");
  }
  if (edge.etype() > kMaxId) return invalid("label/etype id exceeds u16");
  auto tag = parse_new_acl_tag(edge.acl_tag());
  if (!tag) return graph_fail(tag.error());
  for (const std::string& episode : edge.episodes()) {
    if (!is_uuid(episode)) return invalid("uuid is not 16 bytes");
  }
  if (exceeds_record_limit(edge)) {
    return invalid("edge exceeds maximum encoded size");
  }
  const types::Uuid16 id = uuid_of(edge.edge_uuid());
  const bool remote_dst = edge.has_dst_shard() && edge.dst_shard() != shard;
  // The ownership a new edge would have here. On shard 3, an edge with dst_shard 5 outside a
  // mirror owns only its source; with dst_shard 3 or none it owns both ends; the landed copy owns
  // only its destination, whatever dst_shard says.
  const uint8_t ownership =
      position == MirrorPosition::Landed ? kOwnDestination : (remote_dst ? kOwnSource : kOwnBoth);
  bool flag = tag->kind() == types::AclTag::Kind::Pack;

  auto stored = edge_record_budgeted(txn, store, shard, id, budget);
  if (!stored) return graph_fail(stored.error());
  if (*stored) {
    // An edge being overwritten must agree with its incidence rows before its tag is relied on.
    // The stored record is checked here, not the new one, so a put that changes the endpoints is
    // still compared with the old tuple.
    auto exact = validate_edge_incidence_exact(txn, store, shard, **stored, budget);
    if (!exact) return graph_fail(exact.error());
    auto pack = stored_tag_is_pack((*stored)->acl_tag());
    if (!pack) return graph_fail(pack.error());
    // Overwriting a Pack edge counts as touching Pack even when the new record carries another
    // tag; otherwise a put could strip the tag.
    flag = flag || *pack;
  } else if (position != MirrorPosition::Outbound) {
    if (auto s = validate_missing_edge_for_put(
            txn, store, shard, id, ExpectedIncidence{ownership, edge_tuple_of(edge)}, budget);
        !s) {
      return graph_fail(s.error());
    }
  }
  // Picks the endpoints this shard can answer for. Landed reads only the destination and Outbound
  // only the source. Outside a mirror the source is read, and the destination as well unless it
  // lives on another shard.
  bool check_src = position != MirrorPosition::Landed;
  bool check_dst =
      position == MirrorPosition::Landed || (position == MirrorPosition::None && !remote_dst);
  for (auto [check, endpoint] :
       {std::pair{check_src, &edge.src()}, std::pair{check_dst, &edge.dst()}}) {
    if (!check) continue;
    auto p = node_is_pack(txn, store, shard, uuid_of(*endpoint), budget);
    if (!p) return graph_fail(p.error());
    flag = flag || *p;
  }
  // The edge's own uuid may also name a node, the mirror image of the edge lookup in
  // check_put_node.
  auto shared = node_is_pack(txn, store, shard, id, budget);
  if (!shared) return graph_fail(shared.error());
  return flag || *shared;
}

// Shared by the effects that name a single element by uuid without saying whether it is a node or
// an edge, so both are looked up.
GraphResult<bool> check_uuid(tulmdb::Txn& txn, const storage::Store& store, uint32_t shard,
                             std::string_view bytes, AuthorizationBudget& budget) {
  auto uuid = effect_uuid(bytes);
  if (!uuid) return graph_fail(uuid.error());
  return uuid_is_pack(txn, store, shard, *uuid, budget);
}

// Maps each kind of effect to its test. True means that Pack is touched, which is not yet a
// refusal: the caller weighs it against the origin. stored_node is used by kPutNode alone.
GraphResult<bool> check_effect(tulmdb::Txn& txn, const storage::Store& store, uint32_t shard,
                               const E& effect, MirrorPosition position,
                               AuthorizationBudget& budget,
                               std::optional<v1::NodeRecord>* stored_node = nullptr) {
  switch (effect.op_case()) {
    case E::kPutNode:
      return check_put_node(txn, store, shard, effect.put_node(), budget, stored_node);
    case E::kDeleteNode: {
      auto uuid = effect_uuid(effect.delete_node().uuid());
      if (!uuid) return graph_fail(uuid.error());
      bool flag = false;
      // Detaching reaches the node's incident edges too, so these are walked first. Without detach
      // only the uuid itself is judged. The second lookup runs even when the walk has already
      // found Pack, so faults in those rows are still reported.
      if (effect.delete_node().detach()) {
        auto d = detached_node_touches_pack(txn, store, shard, *uuid, budget);
        if (!d) return d;
        flag = *d;
      }
      auto u = uuid_is_pack(txn, store, shard, *uuid, budget);
      if (!u) return u;
      return flag || *u;
    }
    case E::kPutEdge:
      return check_put_edge(txn, store, shard, effect.put_edge(), position, budget);
    case E::kDeleteEdge: {
      auto uuid = effect_uuid(effect.delete_edge().edge_uuid());
      if (!uuid) return graph_fail(uuid.error());
      return deleted_edge_touches_pack(txn, store, shard, *uuid, budget);
    }
    case E::kSetVector:
      return check_uuid(txn, store, shard, effect.set_vector().uuid(), budget);
    case E::kDeleteVector:
      return check_uuid(txn, store, shard, effect.delete_vector().uuid(), budget);
    case E::kDegradeElement:
      return check_uuid(txn, store, shard, effect.degrade_element().element_uuid(), budget);
    case E::kPutHebbianWeight:
      return check_uuid(txn, store, shard, effect.put_hebbian_weight().edge_uuid(), budget);
    case E::kWipeGroup:
      return graph_wipe_scope_touches_pack(txn, store, shard, effect.wipe_group().group_id(),
                                           budget);
    case E::kWipeData:
      // Switches on the plain integer, so a category value that the enum does not name falls to
      // the default. Categories other than graph and vectors are taken as not touching Pack.
      switch (static_cast<int>(effect.wipe_data().category())) {
        case v1::WIPE_CATEGORY_GRAPH:
          return graph_wipe_scope_touches_pack(txn, store, shard, effect.wipe_data().group_id(),
                                               budget);
        case v1::WIPE_CATEGORY_VECTORS:
          return vector_scope_contains_pack(txn, store, shard, effect.wipe_data().group_id(),
                                            budget);
        default:
          return false;
      }
    case E::kPutPackArtifactChunk:
      // Writing a chunk counts as touching Pack without any lookup, so under the normal origin it
      // is always refused.
      return true;
    // The winner is judged by its uuid alone, while each loser is judged together with its
    // incident edges, as for a detached delete. All losers are visited even after a hit, so the
    // outcome does not depend on their order: a fault in a later one still surfaces.
    case E::kMergeEntities: {
      const v1::MergeEntities& merge = effect.merge_entities();
      auto winner = check_uuid(txn, store, shard, merge.winner_uuid(), budget);
      if (!winner) return winner;
      bool flag = *winner;
      for (const std::string& loser_bytes : merge.loser_uuids()) {
        auto loser = effect_uuid(loser_bytes);
        if (!loser) return graph_fail(loser.error());
        auto n = node_is_pack(txn, store, shard, *loser, budget);
        if (!n) return n;
        auto e = edge_is_pack(txn, store, shard, *loser, budget);
        if (!e) return e;
        auto d = detached_node_touches_pack(txn, store, shard, *loser, budget);
        if (!d) return d;
        flag = flag || *n || *e || *d;
      }
      return flag;
    }
    // An effect kind with no case here passes as harmless to Pack. A new kind that can change
    // nodes or edges needs its own case, or it would escape this check.
    default:
      return false;
  }
}

}  // namespace

// Nodes try the cheap bound first, while edges go straight to the message size.
bool exceeds_record_limit(const v1::NodeRecord& node) { return node_exceeds_record_limit(node); }
bool exceeds_record_limit(const v1::EdgeRecord& edge) { return message_exceeds_record_limit(edge); }

// Steps run from cheap to costly: shard and origin, then the request id, then each effect, then
// names, and last the outcome of the batch as a whole. The first failure ends the check, so a
// batch with several faults reports only the earliest.
GraphStatus preflight_normal_batch(const storage::Store& store, uint32_t shard,
                                   const v1::EffectsBatch& batch, const PreflightKnown& known) {
  if (batch.shard_id() != shard) {
    return graph_fail(GraphError::shard_mismatch(shard, batch.shard_id()));
  }
  const int32_t origin = static_cast<int32_t>(batch.write_origin());
  // The two Pack origins get an error of their own, so they must be tested before the general
  // refusal of everything that is not normal.
  if (origin == kOriginPackInstall || origin == kOriginPackCleanup) {
    return graph_fail(GraphError::privileged_write_origin(origin));
  }
  if (origin != kOriginNormal) return graph_fail(GraphError::unknown_write_origin(origin));
  // Read only: the transaction is dropped, never committed.
  tulmdb::Txn txn = store.begin();
  // A batch whose request id this shard has applied is answered from the deduplication row and
  // not applied again, before the apply looks at any effect: what its effects would do to the
  // records now (a retry of a write whose nodes were deleted, or became Pack records, since), its
  // names and what it would leave of the graph are not for the apply to judge, nor for this
  // pre-flight.
  if (!batch.request_id().empty()) {
    auto answered = dedup::check(txn, store, shard, batch.request_id(), batch.created_at_us());
    if (!answered) return graph_fail(answered.error());
    if (*answered) return {};
  }
  // One budget for the whole batch: many small effects add up against the same limits as one large
  // one, and the outcome check at the end draws on what is left.
  AuthorizationBudget budget;
  // The check reads one snapshot and writes nothing, so an endpoint's incidence rows folded for
  // one edge hold for every later edge of the batch on that endpoint: each is settled by the
  // summary's point read and charged what a scan would charge, where a scan per edge made a batch
  // of many edges to a stored hub cost its new edges times the hub's stored ones.
  EndpointIncidenceMemo endpoints;
  // The budget keeps a plain pointer, so the memo has to stay alive for as long as the budget is
  // used, here until the outcome check has returned.
  budget.endpoints = &endpoints;
  // Returns a pointer into known.nodes, or null to make the caller take the ordinary path. A uuid
  // of the wrong width also gives null, leaving the error to check_put_node.
  const auto known_row = [&](const E& effect) -> const KnownStoredNode* {
    if (known.nodes.empty() || effect.op_case() != E::kPutNode) return nullptr;
    const std::string& u = effect.put_node().uuid();
    if (!is_uuid(u)) return nullptr;
    const types::Uuid16 uuid = uuid_of(u);
    // Binary search, so known.nodes must be sorted by uuid in ascending order; in an unsorted list
    // a row could be missed and then read from the store again.
    auto it = std::lower_bound(
        known.nodes.begin(), known.nodes.end(), uuid,
        [](const KnownStoredNode& k, const types::Uuid16& v) { return k.uuid < v; });
    // Rows read at another snapshot may differ from what this transaction reads.
    if (it == known.nodes.end() || it->uuid != uuid || it->snapshot != txn.snapshot()) {
      return nullptr;
    }
    return &*it;
  };
  for (const E& effect : batch.effects()) {
    // An effect with no operation would otherwise reach the default case of check_effect and pass.
    if (effect.op_case() == E::OP_NOT_SET) return graph_fail(GraphError::empty_effect());
    // A node put outside any mirror whose stored row the writer holds: the walker's checks of
    // the put, over that row instead of a read of it.
    if (const KnownStoredNode* row = known_row(effect); row != nullptr) {
      auto touches = check_put_node(txn, store, shard, effect.put_node(), budget, nullptr, row);
      if (!touches) return graph_fail(touches.error());
      // No origin test is needed here, as only normal batches get this far. It matches the refusal
      // at the end of authorize_graph_mutation_at_depth.
      if (*touches) return graph_fail(GraphError::immutable_pack_record());
      continue;
    }
    if (auto s =
            authorize_graph_mutation_at_depth(txn, store, shard, effect, kOriginNormal, budget, 0);
        !s) {
      return s;
    }
  }
  // The apply persists the batch's assignments before its first effect and refuses the whole
  // batch when one would misname records; judged here over the same stored names.
  if (!batch.interned().empty() || !batch.interned_etypes().empty()) {
    const NameIds labels(batch.interned().begin(), batch.interned().end());
    const NameIds etypes(batch.interned_etypes().begin(), batch.interned_etypes().end());
    if (auto s = SchemaRegistry::check_interned(txn, store, shard, labels, etypes); !s) return s;
  }
  return check_batch_graph_outcome(txn, store, shard, batch, budget);
}

// depth is passed by value, so the envelopes counted here do not carry over to the caller; a
// caller already inside mirrors must pass the number it has unwrapped.
GraphStatus authorize_graph_mutation_at_depth(tulmdb::Txn& txn, const storage::Store& store,
                                              uint32_t shard, const v1::Effect& effect,
                                              int32_t origin, AuthorizationBudget& budget,
                                              uint64_t depth,
                                              std::optional<v1::NodeRecord>* stored_node) {
  const E* current = &effect;
  MirrorPosition position = MirrorPosition::None;
  while (current->op_case() == E::kMirror) {
    // Tested before each unwrapping, so deep nesting stops at the limit instead of being followed
    // to its end.
    if (depth >= kMaxMirrorEnvelopes) return invalid("Mirror nesting exceeds limit");
    const v1::MirrorOut& mirror = current->mirror();
    if (!mirror.has_effect() || mirror.effect().op_case() == E::OP_NOT_SET) {
      return graph_fail(GraphError::empty_effect());
    }
    // Overwritten at each level, so the innermost envelope decides. On shard 3, a mirror to shard
    // 5 holding a mirror to shard 3 ends up as Landed.
    position = mirror.target_shard() == shard ? MirrorPosition::Landed : MirrorPosition::Outbound;
    ++depth;
    current = &mirror.effect();
  }
  // The stored node is read into the caller's record; on a refusal the caller uses none of it.
  const bool keep = stored_node != nullptr && current == &effect && effect.op_case() == E::kPutNode;
  auto touches =
      check_effect(txn, store, shard, *current, position, budget, keep ? stored_node : nullptr);
  if (!touches) return graph_fail(touches.error());
  // Other origins may touch Pack, but they still went through the whole check, so malformed rows,
  // an exhausted budget or a bad effect stop them as well.
  if (*touches && origin == kOriginNormal) return graph_fail(GraphError::immutable_pack_record());
  return {};
}

// An absent node is not Pack. Key and row are handed on together so that the stored row is judged
// for the key it was found under.
GraphResult<bool> node_is_pack(tulmdb::Txn& txn, const storage::Store& store, uint32_t shard,
                               const types::Uuid16& uuid, AuthorizationBudget& budget) {
  const keys::KeyBuf key = keys::node_key_buf(shard, uuid);
  auto row = get_opt_budgeted(txn, store, Cf::g_node, key, budget);
  if (!row) return graph_fail(row.error());
  if (!*row) return false;
  return stored_node_is_pack(key, **row, shard);
}

GraphResult<bool> edge_is_pack(tulmdb::Txn& txn, const storage::Store& store, uint32_t shard,
                               const types::Uuid16& uuid, AuthorizationBudget& budget) {
  auto edge = edge_record_budgeted(txn, store, shard, uuid, budget);
  if (!edge) return graph_fail(edge.error());
  if (!*edge) return false;
  return stored_tag_is_pack((*edge)->acl_tag());
}

GraphResult<bool> uuid_is_pack(tulmdb::Txn& txn, const storage::Store& store, uint32_t shard,
                               const types::Uuid16& uuid, AuthorizationBudget& budget) {
  // Both lookups are made before either result is examined, so the edge read is charged even if
  // the node read failed; the node's error is the one returned.
  auto n = node_is_pack(txn, store, shard, uuid, budget);
  auto e = edge_is_pack(txn, store, shard, uuid, budget);
  if (!n) return n;
  if (!e) return e;
  return *n || *e;
}

// An absent node belongs to no group, not even when group is empty.
GraphResult<bool> node_is_in_group(tulmdb::Txn& txn, const storage::Store& store, uint32_t shard,
                                   const types::Uuid16& uuid, std::string_view group,
                                   AuthorizationBudget& budget) {
  auto node = node_budgeted(txn, store, shard, uuid, budget);
  if (!node) return graph_fail(node.error());
  return node->has_value() && (*node)->group_id() == group;
}

GraphResult<bool> deleted_edge_touches_pack(tulmdb::Txn& txn, const storage::Store& store,
                                            uint32_t shard, const types::Uuid16& edge,
                                            AuthorizationBudget& budget) {
  auto n = node_is_pack(txn, store, shard, edge, budget);
  if (!n) return n;
  auto stored = edge_record_budgeted(txn, store, shard, edge, budget);
  if (!stored) return graph_fail(stored.error());
  // Deleting an edge that is not stored is not waved through: the index must first pass the check
  // for a missing edge. Then only a node sharing the uuid can make the answer true.
  if (!*stored) {
    if (auto s = validate_missing_edge_for_delete(txn, store, shard, edge, budget); !s) {
      return graph_fail(s.error());
    }
    return *n;
  }
  auto exact = validate_edge_incidence_exact(txn, store, shard, **stored, budget);
  if (!exact) return graph_fail(exact.error());
  auto pack = stored_tag_is_pack((*stored)->acl_tag());
  if (!pack) return pack;
  return *n || *pack;
}

// Walks the node's edges by two routes, the endpoint incidence rows and then the g_out and g_in
// adjacency rows. The first is strict, failing on any row that does not match its edge; the second
// skips rows that are out of date. An edge met on both routes is folded twice, which changes only
// the cost.
GraphResult<bool> detached_node_touches_pack(tulmdb::Txn& txn, const storage::Store& store,
                                             uint32_t shard, const types::Uuid16& node,
                                             AuthorizationBudget& budget) {
  // Comes before the scans, so a node whose incidence summary does not hold up fails before any of
  // its edges are read.
  if (auto s = validate_endpoint_incidence_summary(txn, store, shard, node, budget); !s) {
    return graph_fail(s.error());
  }
  bool flag = false;
  auto incident = scan_prefix_bounded(
      txn, store.cf(Cf::g_edge_incidence), keys::endpoint_incidence_prefix(shard, node), budget,
      [&](std::string_view key, std::string_view value) -> GraphStatus {
        if (!value.empty()) return malformed("endpoint incidence value is not empty");
        auto parsed = keys::parse_endpoint_incidence_key(key);
        if (!parsed) return malformed("endpoint incidence key");
        if (parsed->shard != shard || parsed->endpoint != node) {
          return malformed("endpoint incidence key mismatch");
        }
        // Runs inside the scan and on the same budget, so a node with many edges pays for the edge
        // reads as well as for the index rows.
        auto edge = edge_record_budgeted(txn, store, shard, parsed->edge, budget);
        if (!edge) return graph_fail(edge.error());
        if (!*edge) return malformed("endpoint incidence has no edge record");
        if (auto s = check_stored_edge_ids(**edge); !s) return s;
        // Any direction other than kRoleSource is compared with dst for the moment; the test below
        // then rejects values above kRoleDestination. The node must really be the end that the key
        // claims, or the row is malformed.
        const std::string& side =
            parsed->direction == kRoleSource ? (*edge)->src() : (*edge)->dst();
        if (parsed->direction > kRoleDestination || side != bytes_of(node)) {
          return malformed("endpoint incidence role mismatch");
        }
        auto exact = validate_edge_incidence_exact(txn, store, shard, **edge, budget);
        if (!exact) return graph_fail(exact.error());
        return fold_edge_flag(txn, store, shard, **edge, budget, flag);
      });
  if (!incident) return graph_fail(incident.error());
  // Outgoing rows first, then incoming ones, through the same code; out chooses the column family,
  // the prefix and the key parser.
  for (const bool out : {true, false}) {
    const std::string prefix = out ? keys::out_prefix(shard, node) : keys::in_prefix(shard, node);
    auto adjacency = scan_prefix_bounded(
        txn, store.cf(out ? Cf::g_out : Cf::g_in), prefix, budget,
        [&](std::string_view key, std::string_view value) -> GraphStatus {
          if (!value.empty()) return malformed("adjacency value is not empty");
          auto parsed = out ? keys::parse_out_key(key) : keys::parse_in_key(key);
          if (!parsed) return malformed("adjacency key");
          if (parsed->shard != shard) return malformed("adjacency key shard mismatch");
          auto edge = edge_record_budgeted(txn, store, shard, parsed->edge, budget);
          if (!edge) return graph_fail(edge.error());
          // Unlike an incidence row, an adjacency row without an edge is passed over. The same
          // holds below when the edge now has other endpoints or another etype: the row describes
          // no current edge, so it has no say in the answer.
          if (!*edge) return {};
          // A g_in key holds the destination first.
          const types::Uuid16& source = out ? parsed->first : parsed->second;
          const types::Uuid16& destination = out ? parsed->second : parsed->first;
          if ((*edge)->src() != bytes_of(source) || (*edge)->dst() != bytes_of(destination) ||
              (*edge)->etype() != parsed->etype) {
            return {};
          }
          if (auto s = check_stored_edge_ids(**edge); !s) return s;
          auto exact = validate_edge_incidence_exact(txn, store, shard, **edge, budget);
          if (!exact) return graph_fail(exact.error());
          return fold_edge_flag(txn, store, shard, **edge, budget, flag);
        });
    if (!adjacency) return graph_fail(adjacency.error());
  }
  return flag;
}

// A node or edge is in scope by its own group_id alone, and an empty group takes in the whole
// shard. Unlike the graph wipe, an edge is not drawn in by the group of its endpoints, and no
// incidence rows are validated.
GraphResult<bool> vector_scope_contains_pack(tulmdb::Txn& txn, const storage::Store& store,
                                             uint32_t shard, std::string_view group,
                                             AuthorizationBudget& budget) {
  bool flag = false;
  const std::string prefix = keys::shard_prefix(shard);
  auto nodes = scan_prefix_bounded(
      txn, store.cf(Cf::g_node), prefix, budget,
      [&](std::string_view key, std::string_view value) -> GraphStatus {
        auto node = decode_stored_node_at(key, value, shard);
        if (!node) return graph_fail(node.error());
        if (!group.empty() && node->group_id() != group) return {};
        if (!is_uuid(node->uuid())) return malformed("stored uuid is not 16 bytes");
        auto pack = stored_tag_is_pack(node->acl_tag());
        if (!pack) return graph_fail(pack.error());
        // A node without the tag still counts when a Pack edge has the same uuid, since the two
        // cannot be told apart by uuid.
        auto shared = edge_is_pack(txn, store, shard, uuid_of(node->uuid()), budget);
        if (!shared) return graph_fail(shared.error());
        flag = flag || *pack || *shared;
        return {};
      });
  if (!nodes) return graph_fail(nodes.error());
  auto edges =
      scan_prefix_bounded(txn, store.cf(Cf::g_edge), prefix, budget,
                          [&](std::string_view key, std::string_view value) -> GraphStatus {
                            auto edge = decode_stored_edge_at(key, value, shard);
                            if (!edge) return graph_fail(edge.error());
                            if (!group.empty() && edge->group_id() != group) return {};
                            if (!is_uuid(edge->edge_uuid()))
                              return malformed("stored uuid is not 16 bytes");
                            return fold_edge_flag(txn, store, shard, *edge, budget, flag);
                          });
  if (!edges) return graph_fail(edges.error());
  return flag;
}

// Makes three passes over the shard: nodes, edges, then edge histories. The first two can set the
// flag; the third can only fail, when a history in scope disagrees with what is stored. Every row
// is read even for a small group, so the cost follows the size of the shard, not of the group.
GraphResult<bool> graph_wipe_scope_touches_pack(tulmdb::Txn& txn, const storage::Store& store,
                                                uint32_t shard, std::string_view group,
                                                AuthorizationBudget& budget) {
  bool flag = false;
  const std::string prefix = keys::shard_prefix(shard);
  auto nodes = scan_prefix_bounded(
      txn, store.cf(Cf::g_node), prefix, budget,
      [&](std::string_view key, std::string_view value) -> GraphStatus {
        auto node = decode_stored_node_at(key, value, shard);
        if (!node) return graph_fail(node.error());
        // Checked before the group filter, so a node with a damaged uuid stops the wipe check even
        // when it belongs to another group.
        if (!is_uuid(node->uuid())) return malformed("stored uuid is not 16 bytes");
        if (!group.empty() && node->group_id() != group) return {};
        const types::Uuid16 uuid = uuid_of(node->uuid());
        if (auto s = validate_endpoint_incidence_summary(txn, store, shard, uuid, budget); !s) {
          return s;
        }
        auto pack = stored_tag_is_pack(node->acl_tag());
        if (!pack) return graph_fail(pack.error());
        auto shared = edge_is_pack(txn, store, shard, uuid, budget);
        if (!shared) return graph_fail(shared.error());
        flag = flag || *pack || *shared;
        return {};
      });
  if (!nodes) return graph_fail(nodes.error());
  auto edges = scan_prefix_bounded(
      txn, store.cf(Cf::g_edge), prefix, budget,
      [&](std::string_view key, std::string_view value) -> GraphStatus {
        auto edge = decode_stored_edge_at(key, value, shard);
        if (!edge) return graph_fail(edge.error());
        // Runs for every edge, in scope or not, because the ownership it returns is needed to
        // decide the scope at all. The fuller check further down is kept for edges found to be in
        // scope.
        auto ownership = check_edge_manifest(txn, store, shard, *edge, budget);
        if (!ownership) return graph_fail(ownership.error());
        // An edge is in scope through its own group or through that of a local endpoint. When
        // group "a" is wiped, an edge of group "b" whose local source node is in "a" is included,
        // so a Pack tag on it sets the flag.
        bool in_scope = group.empty() || edge->group_id() == group;
        if (!in_scope) {
          // Only a local endpoint can place the edge in the group.
          if (*ownership & kOwnSource) {
            auto in = node_is_in_group(txn, store, shard, uuid_of(edge->src()), group, budget);
            if (!in) return graph_fail(in.error());
            in_scope = *in;
          }
          // Skipped once the source has placed the edge in the group, which saves a read.
          if (!in_scope && (*ownership & kOwnDestination)) {
            auto in = node_is_in_group(txn, store, shard, uuid_of(edge->dst()), group, budget);
            if (!in) return graph_fail(in.error());
            in_scope = *in;
          }
        }
        if (!in_scope) return {};
        auto exact = validate_edge_incidence_exact(txn, store, shard, *edge, budget);
        if (!exact) return graph_fail(exact.error());
        return fold_edge_flag(txn, store, shard, *edge, budget, flag);
      });
  if (!edges) return graph_fail(edges.error());
  auto histories = scan_prefix_bounded(
      txn, store.cf(Cf::g_edge_incidence), keys::edge_history_prefix(shard), budget,
      [&](std::string_view key, std::string_view value) -> GraphStatus {
        auto parsed = keys::parse_edge_history_key(key);
        if (!parsed) return malformed("edge history key");
        if (parsed->shard != shard) return malformed("edge history key shard mismatch");
        auto hv = keys::parse_edge_history_value(value);
        if (!hv) return malformed("edge history value");
        // A history row holds no group, so its scope comes from the owned endpoints alone. With a
        // named group, a history whose owned endpoints are absent or in other groups is left
        // unchecked; with an empty group every history is checked.
        if (!group.empty()) {
          bool in_scope = false;
          if (hv->side_mask & kOwnSource) {
            auto in = node_is_in_group(txn, store, shard, hv->source, group, budget);
            if (!in) return graph_fail(in.error());
            in_scope = *in;
          }
          if (hv->side_mask & kOwnDestination) {
            auto in = node_is_in_group(txn, store, shard, hv->destination, group, budget);
            if (!in) return graph_fail(in.error());
            in_scope = in_scope || *in;
          }
          if (!in_scope) return {};
        }
        auto edge = edge_record_budgeted(txn, store, shard, parsed->edge, budget);
        if (!edge) return graph_fail(edge.error());
        // An active history normally has its edge, which must then match its incidence rows
        // exactly. If the edge is gone, the check for a missing edge decides, and its result is
        // passed on as it is.
        if (hv->state == kHistoryActive) {
          if (!*edge)
            return validate_missing_edge_for_delete(txn, store, shard, parsed->edge, budget);
          auto exact = validate_edge_incidence_exact(txn, store, shard, **edge, budget);
          if (!exact) return graph_fail(exact.error());
          return {};
        }
        // A history that is not active promises that the edge is gone, so a record still present
        // is a contradiction. Otherwise the state, mask and tuple are passed on to check what the
        // edge may have left behind.
        if (*edge) return malformed("tombstoned edge history has an edge record");
        const EdgeHistory history{hv->state, hv->side_mask,
                                  EdgeTuple{hv->source, hv->etype, hv->destination}};
        return validate_tombstoned_history_clean(txn, store, shard, parsed->edge, history, budget);
      });
  if (!histories) return graph_fail(histories.error());
  return flag;
}

}  // namespace kelvarin::graph::apply
