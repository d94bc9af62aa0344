// Random batches applied through the real apply body over a real store, side by side with a
// brute-force model of what each effect means: a map of nodes, a map of edges with their local
// ownership, a map of vectors, the edge histories, the deduplication rows, the outbox length and
// the cleanup receipts. The model decides on its own which batches must be refused (an ordinary
// batch touching a Pack record, a privileged install that would overwrite or dangle, a refused
// merge) and what an applied one leaves; after every batch the store's records, adjacency and
// label rows, vectors and this batch's vector-log rows, histories, deduplication rows, outbox
// and Pack inventory must be exactly the model's. A batch the model cannot judge alone (one the
// pre-flight follows across its effects) is taken as the store decides, and the model follows.
//
// Batches with a request id are now and then applied a second time, at a later index and after
// a reopen of the store, as a replayed entry is: the second application must change nothing.
// KELVARIN_APPLY_MODEL_BATCHES and KELVARIN_APPLY_MODEL_SEED run longer or other sequences.
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "graph/apply/effect_util.h"
#include "graph/apply/incidence.h"
#include "graph/apply/pack_rows.h"
#include "graph/apply/privileged.h"
#include "graph/apply/protection.h"
#include "graph/apply/testutil/apply_fixture.h"
#include "graph/apply/testutil/pack_fixture.h"
#include "graph/tree.h"
#include "proto/value_convert.h"

namespace kelvarin::graph::apply {
namespace {

using namespace testing;
using storage::Cf;
using types::Uuid16;
namespace keys = storage::keys;

// Twenty-four hours in microseconds: 86,400 seconds times 1,000,000. It is the life the model
// gives a deduplication row and also the jump the generator makes to outlive those rows.
constexpr int64_t kDay = 86'400'000'000;

// Compares field by field instead of by serialized bytes, since the records carry map attributes
// whose serialized order is not fixed.
bool same(const google::protobuf::Message& a, const google::protobuf::Message& b) {
  return google::protobuf::util::MessageDifferencer::Equals(a, b);
}

// A tag that does not parse gives no scope, just like a tag of another kind, so such a record
// counts as an ordinary one in the protection rules below.
std::optional<uint64_t> pack_scope_of(const std::string& tag) {
  auto t = parse_stored_acl_tag(tag);
  if (!t || t->kind() != types::AclTag::Kind::Pack) return std::nullopt;
  return t->id();
}

bool is_pack(const std::string& tag) { return pack_scope_of(tag).has_value(); }

// The defaulted comparison gives the rows the ordering a multiset needs, so two equal operations
// in one batch are counted twice and not folded together.
struct VecOpRow {
  uint32_t kind;
  Uuid16 uuid;
  bool deleted;
  auto operator<=>(const VecOpRow&) const = default;
};

// `expires` is on the clock of the batches' own `created_at_us`, not on wall time, so expiry
// depends only on what the batches say.
struct DedupRow {
  ApplyReply reply;
  int64_t expires;
};

// What the shard holds, as the effects mean it.
struct Model {
  std::map<Uuid16, v1::NodeRecord> nodes;
  std::map<Uuid16, v1::EdgeRecord> edges;
  // Holds exactly the keys of `edges`: both are written in `put_edge` and erased together. Lookups
  // use `at`, which throws if the two maps ever drift apart.
  std::map<Uuid16, uint8_t> ownership;
  // Keyed by vector kind, then owner. The value is the raw bytes of the floats, so a comparison
  // with the stored rows is exact to the bit.
  std::map<std::pair<uint8_t, Uuid16>, std::string> vectors;
  // Outlives the edge: a deletion turns the entry into a tombstone and nothing in the model erases
  // it, not even a whole-shard wipe.
  std::map<Uuid16, uint8_t> history;
  // Expired rows stay here until a later applied batch with the same request id overwrites them,
  // and the store is expected to keep them likewise.
  std::map<std::string, DedupRow> dedup;
  // Keyed by the bytes of the whole batch, so a cleanup that differs in as little as its creation
  // time finds no receipt.
  std::map<std::string, ApplyReply> receipts;
  // Only grows: neither wipes nor deletes take a parked row back.
  uint64_t outbox = 0;
  // Pack artifact chunks by scope and ordinal, and fork markers by id, as their stored bytes.
  std::map<std::pair<uint64_t, uint32_t>, std::string> chunks;
  std::map<Uuid16, std::string> fork_markers;
  // Entity uniqueness rows: (group, normalized name) to the entity holding the name.
  std::map<std::pair<std::string, std::string>, Uuid16> unique;
  // This batch's vector-log rows.
  std::multiset<VecOpRow> vlog;
};

// The outcome the model gives a batch.
enum class Verdict { Applied, Refused, StoreDecides };

// One instance judges one batch. Effects change the shared `Model` in place as they are judged, so
// a refusal half way leaves the earlier effects behind; the random test therefore keeps a copy of
// the model and restores it.
class ModelApply {
 public:
  ModelApply(Model& m, uint32_t shard) : m_(m), shard_(shard) {}

  // Applies `b` at `index` to the model; the model is left as it was unless the verdict is
  // Applied (or StoreDecides, which the caller undoes when the store refused).
  Verdict apply(const v1::EffectsBatch& b, uint64_t index, ApplyReply* reply) {
    // Cleared ahead of every early return, so that a batch answered from a receipt or a
    // deduplication row is expected to leave no vector-log rows at its index.
    m_.vlog.clear();
    const int32_t origin = static_cast<int32_t>(b.write_origin());
    if (origin == kOriginPackCleanup) {
      // Looked up ahead of the request id. An identical cleanup gets its first reply back, old
      // index included, with a definite Applied verdict where the deduplication path would leave
      // the decision to the store.
      auto r = m_.receipts.find(b.SerializeAsString());
      if (r != m_.receipts.end()) {
        *reply = r->second;
        return Verdict::Applied;
      }
    }
    // Judged against the state before the batch and ahead of the deduplication row, so a repeated
    // install that now conflicts with what is stored is refused and not answered from its row.
    if (origin == kOriginPackInstall && !install_state_ok(b)) return Verdict::Refused;
    if (!b.request_id().empty()) {
      auto d = m_.dedup.find(b.request_id());
      // The end of the window is exclusive. A row made at time 1,000 expires at 86,400,001,000: a
      // repeat stamped 86,400,000,999 is answered from it, one stamped 86,400,001,000 is applied
      // afresh and replaces the row.
      if (d != m_.dedup.end() && b.created_at_us() < d->second.expires) {
        // The apply body answers a repeat from its row; the pre-flight, which does not look at
        // request ids, may still refuse its effects.
        *reply = d->second.reply;
        return Verdict::StoreDecides;
      }
    }
    index_ = index;
    origin_ = origin;
    verdict_ = Verdict::Applied;
    uint32_t count = 0;
    // Effects run in order and each sees what the earlier ones left. One of them may lower
    // `verdict_` to StoreDecides; nothing raises it again, but a later refusal still wins. The
    // count is of top-level effects, so a mirror counts as one whatever it wraps.
    for (const v1::Effect& e : b.effects()) {
      if (!effect(e, false)) return Verdict::Refused;
      ++count;
    }
    *reply = ApplyReply{index, count};
    if (origin == kOriginPackCleanup) m_.receipts[b.SerializeAsString()] = *reply;
    // Reached only when no effect was refused, so a refused batch leaves its request id free for
    // another attempt.
    if (!b.request_id().empty()) {
      m_.dedup[b.request_id()] = DedupRow{*reply, b.created_at_us() + kDay};
    }
    return verdict_;
  }

 private:
  bool node_pack(const Uuid16& u) const {
    auto n = m_.nodes.find(u);
    return n != m_.nodes.end() && is_pack(n->second.acl_tag());
  }
  bool edge_pack(const Uuid16& u) const {
    auto e = m_.edges.find(u);
    return e != m_.edges.end() && is_pack(e->second.acl_tag());
  }
  // Protection goes by uuid across both kinds of record: a node write is refused when its uuid
  // names a Pack edge, and the other way round.
  bool uuid_pack(const Uuid16& u) const { return node_pack(u) || edge_pack(u); }

  // Edges with an endpoint incidence row under `node`, in uuid order.
  std::vector<Uuid16> incident(const Uuid16& node) const {
    // The result is a copy, so callers may delete or move edges while they walk it. A self-loop
    // matches on both sides but is listed once.
    std::vector<Uuid16> out;
    for (const auto& [u, e] : m_.edges) {
      const uint8_t own = m_.ownership.at(u);
      if ((uuid_of(e.src()) == node && (own & kOwnSource)) ||
          (uuid_of(e.dst()) == node && (own & kOwnDestination))) {
        out.push_back(u);
      }
    }
    return out;
  }
  // An edge counts when its own record is a Pack record, and also when its uuid is that of a Pack
  // node.
  bool detach_touches_pack(const Uuid16& node) const {
    for (const Uuid16& e : incident(node)) {
      if (edge_pack(e) || node_pack(e)) return true;
    }
    return false;
  }

  // The write of a Pack record by an ordinary batch.
  bool protected_refusal(bool touches) const { return touches && origin_ == kOriginNormal; }

  // The first effect decides which rules hold: a chunk batch is checked against the artifact's
  // reference chunk, anything else as nodes and edges. Nothing is written here, so a refused
  // install leaves the model untouched.
  bool install_state_ok(const v1::EffectsBatch& b) const {
    if (b.effects_size() > 0 && b.effects(0).has_put_pack_artifact_chunk()) {
      auto identity = [](const v1::PutPackArtifactChunk& c) {
        return std::tuple{c.pack_scope_id(), c.pack_cid(), c.total_chunks(), c.total_bytes(),
                          c.artifact_digest()};
      };
      const v1::PutPackArtifactChunk& first = b.effects(0).put_pack_artifact_chunk();
      std::optional<v1::PutPackArtifactChunk> reference;
      // Chunk 0 fixes the artifact's identity. A stored one takes precedence over one in the
      // batch, and with neither the install is refused, so the first batch of an artifact has to
      // carry ordinal 0.
      if (auto c = m_.chunks.find({first.pack_scope_id(), 0}); c != m_.chunks.end()) {
        reference.emplace();
        reference->ParseFromString(c->second);
      }
      for (const v1::Effect& e : b.effects()) {
        if (!reference && e.put_pack_artifact_chunk().ordinal() == 0) {
          reference = e.put_pack_artifact_chunk();
        }
      }
      if (!reference) return false;
      for (const v1::Effect& e : b.effects()) {
        const v1::PutPackArtifactChunk& c = e.put_pack_artifact_chunk();
        if (identity(c) != identity(*reference)) return false;
        // A chunk already stored may come again only byte for byte, which lets a repeated install
        // pass while a changed one is refused.
        auto stored = m_.chunks.find({c.pack_scope_id(), c.ordinal()});
        if (stored != m_.chunks.end() && stored->second != proto::encode_canonical(c)) return false;
      }
      return true;
    }
    // Filled as the effects are walked, so an edge finds only nodes put before it in the batch: a
    // node listed after its edge does not count. The pointers refer into `b`, which outlives the
    // map.
    std::map<Uuid16, const v1::NodeRecord*> batch_nodes;
    for (const v1::Effect& e : b.effects()) {
      if (e.has_put_node()) {
        const Uuid16 u = uuid_of(e.put_node().uuid());
        auto stored = m_.nodes.find(u);
        // Installing the same record again is accepted; a record with any field changed would
        // overwrite a stored one and refuses the batch.
        if (stored != m_.nodes.end() && !same(stored->second, e.put_node())) return false;
        if (m_.edges.contains(u)) return false;
        batch_nodes[u] = &e.put_node();
      } else if (e.has_put_edge()) {
        const v1::EdgeRecord& r = e.put_edge();
        const Uuid16 u = uuid_of(r.edge_uuid());
        auto stored = m_.edges.find(u);
        if (stored != m_.edges.end() && !same(stored->second, r)) return false;
        if (m_.nodes.contains(u)) return false;
        for (const std::string& end : {r.src(), r.dst()}) {
          const v1::NodeRecord* n = nullptr;
          // A node in the batch is preferred over the stored one of the same uuid.
          if (auto it = batch_nodes.find(uuid_of(end)); it != batch_nodes.end()) {
            n = it->second;
          } else if (auto s = m_.nodes.find(uuid_of(end)); s != m_.nodes.end()) {
            n = &s->second;
          }
          if (!n) return false;
          // Both ends must share the edge's group and Pack scope. Two missing scopes compare
          // equal, so this line alone does not demand that the records be Pack records.
          if (n->group_id() != r.group_id() ||
              pack_scope_of(n->acl_tag()) != pack_scope_of(r.acl_tag())) {
            return false;
          }
        }
      }
    }
    return true;
  }

  // A log row is expected only for a vector that existed; deleting one that is absent must leave
  // no trace in the vector log.
  void delete_vectors(const Uuid16& u) {
    for (uint8_t kind : {0, 1}) {
      if (m_.vectors.erase({kind, u})) m_.vlog.insert({kind, u, true});
    }
  }

  // An absent edge is left alone entirely, its history included, so no tombstone appears for an
  // edge that was not there.
  void delete_edge(const Uuid16& u, bool keep_vectors) {
    auto e = m_.edges.find(u);
    if (e == m_.edges.end()) return;
    m_.edges.erase(e);
    m_.ownership.erase(u);
    m_.history[u] = kHistoryTombstoned;
    if (!keep_vectors) delete_vectors(u);
  }

  void delete_node(const Uuid16& u, bool detach) {
    if (!m_.nodes.contains(u)) return;
    // Edges go before the node because `incident` reads the live edge map. Without `detach` they
    // stay in the model; the ordinary delete effect marks that case as one for the store to
    // decide.
    if (detach) {
      for (const Uuid16& e : incident(u)) delete_edge(e, false);
    }
    delete_vectors(u);
    m_.nodes.erase(u);
  }

  // False when an endpoint is missing: the batch is refused, since a dropped edge reported as
  // written would be a failure reported as success.
  bool put_edge(const v1::EdgeRecord& r, bool landed) {
    // A landed edge is the destination half arriving here, so its `dst_shard` no longer matters.
    // On shard 0, an ordinary put with `dst_shard` 1 is owned on the source side only, one with
    // `dst_shard` 0 or none on both sides.
    const bool cross = !landed && r.has_dst_shard() && r.dst_shard() != shard_;
    const uint8_t own = landed ? kOwnDestination : cross ? kOwnSource : kOwnBoth;
    // Only an endpoint this shard is responsible for has to exist: a landed edge skips the source
    // check and a cross-shard edge the destination check, as those nodes live elsewhere.
    if (!landed && !m_.nodes.contains(uuid_of(r.src()))) return false;
    if (!cross && !m_.nodes.contains(uuid_of(r.dst()))) return false;
    const Uuid16 u = uuid_of(r.edge_uuid());
    m_.edges[u] = r;
    m_.ownership[u] = own;
    // Putting an edge again over a tombstone brings its history back to active.
    m_.history[u] = kHistoryActive;
    // The destination half waits in the outbox, one row for each put, so writing the same
    // cross-shard edge twice parks two rows.
    if (cross) ++m_.outbox;
    return true;
  }

  void wipe_group(const std::string& group) {
    // An empty group means the whole shard. Deduplication rows, receipts, the outbox, chunks and
    // fork markers all survive it.
    if (group.empty()) {
      for (const auto& [u, e] : m_.edges) m_.history[u] = kHistoryTombstoned;
      m_.edges.clear();
      m_.ownership.clear();
      m_.nodes.clear();
      // Unlike the group wipe below, the whole-shard wipe drops vectors in bulk: the model expects
      // no log row for any of them.
      m_.vectors.clear();
      m_.unique.clear();
      return;
    }
    // Uniqueness rows go by the group in their key, whether or not the entity they name is in that
    // group.
    std::erase_if(m_.unique, [&](const auto& row) { return row.first.first == group; });
    // The uuids are gathered first because `delete_node` erases from the very map being walked.
    std::vector<Uuid16> nodes;
    for (const auto& [u, n] : m_.nodes) {
      if (n.group_id() == group) nodes.push_back(u);
    }
    // Detaching also takes edges of other groups that hang on these nodes.
    for (const Uuid16& u : nodes) delete_node(u, true);
    // What is left are edges of the group whose held ends are in other groups; the node pass above
    // did not reach them.
    std::vector<Uuid16> edges;
    for (const auto& [u, e] : m_.edges) {
      if (e.group_id() == group) edges.push_back(u);
    }
    for (const Uuid16& u : edges) delete_edge(u, false);
  }

  // Covers the records `wipe_group` would remove, so that an ordinary wipe is refused as a whole
  // when a single one of them is a Pack record.
  bool graph_wipe_touches_pack(const std::string& group) const {
    for (const auto& [u, n] : m_.nodes) {
      if (!group.empty() && n.group_id() != group) continue;
      if (is_pack(n.acl_tag()) || edge_pack(u)) return true;
    }
    auto in_group = [&](const std::string& end) {
      auto n = m_.nodes.find(uuid_of(end));
      return n != m_.nodes.end() && n->second.group_id() == group;
    };
    for (const auto& [u, e] : m_.edges) {
      const uint8_t own = m_.ownership.at(u);
      // An edge of another group is in scope too when an end held on this shard lies in the wiped
      // group, since deleting that node detaches it.
      const bool in_scope = group.empty() || e.group_id() == group ||
                            ((own & kOwnSource) && in_group(e.src())) ||
                            ((own & kOwnDestination) && in_group(e.dst()));
      if (in_scope && (is_pack(e.acl_tag()) || node_pack(u))) return true;
    }
    return false;
  }

  // Starts from the existing edge, so name, group, attributes and every field not touched below
  // come from it and not from the incoming edge.
  static v1::EdgeRecord merge_fact(const v1::EdgeRecord& existing, const v1::EdgeRecord& incoming) {
    v1::EdgeRecord out = existing;
    // The set drops repeated episodes and puts them in byte order, which makes the result
    // independent of the order in which the two edges listed them.
    std::set<std::string> episodes(existing.episodes().begin(), existing.episodes().end());
    episodes.insert(incoming.episodes().begin(), incoming.episodes().end());
    out.clear_episodes();
    for (const std::string& e : episodes) out.add_episodes(e);
    out.set_t_created_us(std::min(existing.t_created_us(), incoming.t_created_us()));
    // An unset bound wins over a set one, and otherwise the span widens. Valid 20 and 35 give 20,
    // invalid 40 and 70 give 70, but invalid 40 and none give none.
    if (existing.has_t_valid_us() && incoming.has_t_valid_us()) {
      out.set_t_valid_us(std::min(existing.t_valid_us(), incoming.t_valid_us()));
    } else {
      out.clear_t_valid_us();
    }
    if (existing.has_t_invalid_us() && incoming.has_t_invalid_us()) {
      out.set_t_invalid_us(std::max(existing.t_invalid_us(), incoming.t_invalid_us()));
    } else {
      out.clear_t_invalid_us();
    }
    if (existing.has_t_expired_us() && incoming.has_t_expired_us()) {
      out.set_t_expired_us(std::max(existing.t_expired_us(), incoming.t_expired_us()));
    } else {
      out.clear_t_expired_us();
    }
    return out;
  }

  // Judges protection first, then the participants, and only then moves edges, stamps losers and
  // updates the winner. All the refusals come before the first change, so a refused merge alters
  // nothing.
  bool merge(const v1::MergeEntities& mg) {
    const Uuid16 winner = uuid_of(mg.winner_uuid());
    if (protected_refusal(uuid_pack(winner))) return false;
    for (const std::string& l : mg.loser_uuids()) {
      const Uuid16 loser = uuid_of(l);
      if (protected_refusal(node_pack(loser) || edge_pack(loser) || detach_touches_pack(loser))) {
        return false;
      }
    }
    // A merge without losers applies and does nothing, even when the winner does not exist,
    // because this stands ahead of the checks on the winner.
    if (mg.loser_uuids().empty()) return true;
    std::set<Uuid16> losers;
    // Naming the winner as a loser refuses the batch, while naming a loser twice is harmless: the
    // set keeps one.
    for (const std::string& l : mg.loser_uuids()) {
      if (uuid_of(l) == winner) return false;
      losers.insert(uuid_of(l));
    }
    // The winner must exist, be in the merge's group and not itself have been merged away, or
    // edges would be moved onto a dead entity.
    auto w = m_.nodes.find(winner);
    if (w == m_.nodes.end() || w->second.group_id() != mg.group_id() ||
        w->second.attributes().contains("superseded_by")) {
      return false;
    }
    const v1::NodeRecord winner_record = w->second;
    std::vector<Uuid16> live;
    for (const Uuid16& l : losers) {
      auto n = m_.nodes.find(l);
      // One missing loser, or one in another group, refuses the whole merge. A loser already
      // superseded is merely passed over, so repeating a merge does not fail.
      if (n == m_.nodes.end() || n->second.group_id() != mg.group_id()) return false;
      if (!n->second.attributes().contains("superseded_by")) live.push_back(l);
    }
    std::set<std::string> aliases;
    if (auto a = winner_record.attributes().find("aliases");
        a != winner_record.attributes().end()) {
      auto v = proto::value_try_from(a->second);
      if (v && v->is_list()) {
        // Items that are not strings are dropped: a list of "river" and 3 contributes only
        // "river".
        for (const types::Value& item : v->as_list()) {
          if (item.is_string()) aliases.insert(item.as_string());
        }
      }
    }
    const std::string wb = B(winner);
    for (const Uuid16& l : live) {
      const std::string lb = B(l);
      // Taken afresh for each loser, after the edges of the earlier ones have moved. An edge from
      // loser A to loser B thus becomes winner to B in the first round and winner to winner in the
      // second.
      for (const Uuid16& e : incident(l)) {
        auto it = m_.edges.find(e);
        if (it == m_.edges.end()) continue;
        // A copy, because `put_edge` and `delete_edge` below overwrite or erase the entry `it`
        // points to.
        const v1::EdgeRecord stored = it->second;
        const uint8_t own = m_.ownership.at(e);
        v1::EdgeRecord moved = stored;
        const bool src_moves = stored.src() == lb;
        const bool dst_moves = stored.dst() == lb;
        if (!src_moves && !dst_moves) continue;
        if (src_moves) moved.set_src(wb);
        if (dst_moves) {
          moved.set_dst(wb);
          // The winner lives on this shard, so the old routing no longer holds. Left in place, it
          // would make `put_edge` treat the edge as cross-shard and park another outbox row.
          moved.clear_dst_shard();
          moved.clear_routing_epoch();
        }
        // The ends are checked for the moved edge, and only where this shard holds them. An edge
        // that fails is skipped and stays on the loser, and the merge goes on without being
        // refused.
        bool exist = true;
        if (own & kOwnSource) exist = m_.nodes.contains(uuid_of(moved.src()));
        if (exist && !(moved.has_dst_shard() && moved.dst_shard() != shard_)) {
          exist = m_.nodes.contains(uuid_of(moved.dst()));
        }
        if (!exist) continue;
        // An edge held only by its destination half is written back as landed, so that it does not
        // gain a source side on this shard.
        const bool landed = !(own & kOwnSource);
        // A fact edge is recognised by its uuid being the one derived from its stored ends and
        // name. Any other edge keeps its uuid and is just rewritten with the new ends.
        if (identity::fact_edge_uuid(uuid_of(stored.src()), uuid_of(stored.dst()), stored.name()) !=
            e) {
          put_edge(moved, landed);
          continue;
        }
        // Derived from the new ends, so equal facts about loser and winner meet. If loser to X and
        // winner to X are both named "river", the moved edge gets the uuid of the second and is
        // merged into it.
        const Uuid16 fresh =
            identity::fact_edge_uuid(uuid_of(moved.src()), uuid_of(moved.dst()), moved.name());
        moved.set_edge_uuid(B(fresh));
        bool put_landed = landed;
        if (fresh != e) {
          if (auto x = m_.edges.find(fresh); x != m_.edges.end()) {
            // Merged into an existing fact edge, which keeps its own sides.
            moved = merge_fact(x->second, moved);
            put_landed = !(m_.ownership.at(fresh) & kOwnSource);
          }
          // The old uuid is tombstoned and loses its vectors; they are not carried over to the new
          // uuid. Vectors already stored under `fresh` stay.
          delete_edge(e, false);
        }
        put_edge(moved, put_landed);
      }
      const v1::NodeRecord& record = m_.nodes.at(l);
      // With a winner "river" and losers "stone" and "river", only "stone" becomes an alias.
      if (!record.name().empty() && record.name() != winner_record.name()) {
        aliases.insert(record.name());
      }
      delete_vectors(l);
      // The loser remains as a node that points to the winner in hex, with its vectors gone. This
      // stamp is what makes a later merge pass over it and refuse it as a winner.
      v1::NodeRecord stamped = record;
      (*stamped.mutable_attributes())["superseded_by"] =
          proto::pvalue_from(types::Value(hex_of(wb)));
      m_.nodes[l] = stamped;
    }
    // Names held by the merged losers now lead to the winner. Only this group's rows and losers
    // that were still live are touched.
    for (auto& [key, holder] : m_.unique) {
      if (key.first == mg.group_id() && std::find(live.begin(), live.end(), holder) != live.end()) {
        holder = winner;
      }
    }
    // Without a live loser the winner is not rewritten, even if it already had aliases. When it
    // is, the list comes out sorted and without repeats, and without the non-string items dropped
    // above.
    if (!aliases.empty() && !live.empty()) {
      v1::NodeRecord updated = winner_record;
      types::ValueList list;
      for (const std::string& a : aliases) list.emplace_back(a);
      (*updated.mutable_attributes())["aliases"] =
          proto::pvalue_from(types::Value(std::move(list)));
      m_.nodes[winner] = updated;
    }
    return true;
  }

  // False: the batch is refused.
  bool effect(const v1::Effect& e, bool landed) {
    // `landed` says the effect came out of a mirror envelope as an edge put, and only the edge
    // case reads it. Each case asks about protection, where it applies, before it changes
    // anything.
    switch (e.op_case()) {
      case v1::Effect::kPutNode: {
        const v1::NodeRecord& n = e.put_node();
        const Uuid16 u = uuid_of(n.uuid());
        // Both the new tag and the present holder of the uuid count: an ordinary batch may neither
        // create a Pack record nor overwrite one.
        if (protected_refusal(is_pack(n.acl_tag()) || uuid_pack(u))) return false;
        m_.nodes[u] = n;
        return true;
      }
      case v1::Effect::kPutEdge: {
        const v1::EdgeRecord& r = e.put_edge();
        const Uuid16 u = uuid_of(r.edge_uuid());
        // Must agree with the same test in `put_edge`: an end that lives on another shard is not
        // looked up here for protection either.
        const bool cross = !landed && r.has_dst_shard() && r.dst_shard() != shard_;
        bool touches = is_pack(r.acl_tag()) || edge_pack(u) || node_pack(u);
        if (!landed) touches = touches || node_pack(uuid_of(r.src()));
        if (!cross) touches = touches || node_pack(uuid_of(r.dst()));
        if (protected_refusal(touches)) return false;
        return put_edge(r, landed);
      }
      case v1::Effect::kDeleteNode: {
        const Uuid16 u = uuid_of(e.delete_node().uuid());
        const bool detach = e.delete_node().detach();
        if (protected_refusal(uuid_pack(u) || (detach && detach_touches_pack(u)))) return false;
        // A plain delete of a node that keeps an edge: the pre-flight follows the whole batch.
        if (!detach && m_.nodes.contains(u) && !incident(u).empty()) {
          // The model goes on as if the node were deleted, leaving its edge in place. If a later
          // effect removes that edge the store may accept the batch; if it refuses, the caller
          // restores the old model.
          verdict_ = Verdict::StoreDecides;
        }
        delete_node(u, detach);
        return true;
      }
      case v1::Effect::kDeleteEdge: {
        const Uuid16 u = uuid_of(e.delete_edge().edge_uuid());
        if (protected_refusal(uuid_pack(u))) return false;
        delete_edge(u, false);
        return true;
      }
      case v1::Effect::kSetVector: {
        const Uuid16 u = uuid_of(e.set_vector().uuid());
        if (protected_refusal(uuid_pack(u))) return false;
        // A vector for a uuid without a record is one the model does not judge. It is recorded
        // anyway, so that the model is right should the store accept it.
        if (!m_.nodes.contains(u) && !m_.edges.contains(u)) verdict_ = Verdict::StoreDecides;
        std::string blob;
        for (float f : e.set_vector().values()) {
          blob.append(reinterpret_cast<const char*>(&f), sizeof f);
        }
        m_.vectors[{static_cast<uint8_t>(e.set_vector().vkind()), u}] = blob;
        // Every set is logged, even one that stores the same values again, whereas a delete is
        // logged only if it removed something.
        m_.vlog.insert({e.set_vector().vkind(), u, false});
        return true;
      }
      case v1::Effect::kDeleteVector: {
        const Uuid16 u = uuid_of(e.delete_vector().uuid());
        if (protected_refusal(uuid_pack(u))) return false;
        const uint8_t kind = static_cast<uint8_t>(e.delete_vector().vkind());
        if (m_.vectors.erase({kind, u})) m_.vlog.insert({kind, u, true});
        return true;
      }
      case v1::Effect::kMirror: {
        const v1::MirrorOut& mirror = e.mirror();
        if (mirror.target_shard() != shard_) {
          // Parked for another shard, yet judged as a write of this shard's record of that uuid.
          if (mirror.effect().has_put_node()) {
            const v1::NodeRecord& n = mirror.effect().put_node();
            if (protected_refusal(is_pack(n.acl_tag()) || uuid_pack(uuid_of(n.uuid())))) {
              return false;
            }
          }
          ++m_.outbox;
          return true;
        }
        // Only an edge put is told that it has landed. A mirror inside a mirror passes through
        // with false and sets the flag at its own inner effect.
        return effect(mirror.effect(), mirror.effect().has_put_edge());
      }
      case v1::Effect::kWipeGroup: {
        if (protected_refusal(graph_wipe_touches_pack(e.wipe_group().group_id()))) return false;
        wipe_group(e.wipe_group().group_id());
        return true;
      }
      case v1::Effect::kWipeData: {
        const v1::WipeData& w = e.wipe_data();
        // A cleanup goes by Pack scope alone and looks at neither category nor group. Fork markers
        // are not removed.
        if (origin_ == kOriginPackCleanup) {
          std::vector<Uuid16> edges, nodes;
          for (const auto& [u, r] : m_.edges) {
            if (pack_scope_of(r.acl_tag()) == w.pack_scope_id()) edges.push_back(u);
          }
          for (const auto& [u, r] : m_.nodes) {
            if (pack_scope_of(r.acl_tag()) == w.pack_scope_id()) nodes.push_back(u);
          }
          // Edges first, as the nodes are then deleted without detaching; in the other order the
          // edges would for a while hang on missing nodes.
          for (const Uuid16& u : edges) delete_edge(u, false);
          for (const Uuid16& u : nodes) delete_node(u, false);
          std::erase_if(m_.chunks,
                        [&](const auto& row) { return row.first.first == w.pack_scope_id(); });
          return true;
        }
        // A category other than graph and vectors falls through both branches and applies without
        // changing the model.
        if (w.category() == v1::WIPE_CATEGORY_GRAPH) {
          if (protected_refusal(graph_wipe_touches_pack(w.group_id()))) return false;
          wipe_group(w.group_id());
        } else if (w.category() == v1::WIPE_CATEGORY_VECTORS) {
          // The owner's group decides. A vector whose uuid has no record belongs to no group, so
          // only a wipe with an empty group takes it.
          auto in_scope = [&](const Uuid16& u) {
            if (w.group_id().empty()) return true;
            auto n = m_.nodes.find(u);
            auto r = m_.edges.find(u);
            return (n != m_.nodes.end() && n->second.group_id() == w.group_id()) ||
                   (r != m_.edges.end() && r->second.group_id() == w.group_id());
          };
          // A Pack record in scope refuses the wipe even if it has no vector to lose.
          bool touches = false;
          for (const auto& [u, n] : m_.nodes) {
            if ((w.group_id().empty() || n.group_id() == w.group_id()) &&
                (is_pack(n.acl_tag()) || edge_pack(u))) {
              touches = true;
            }
          }
          for (const auto& [u, r] : m_.edges) {
            if ((w.group_id().empty() || r.group_id() == w.group_id()) &&
                (is_pack(r.acl_tag()) || node_pack(u))) {
              touches = true;
            }
          }
          if (protected_refusal(touches)) return false;
          std::vector<std::pair<uint8_t, Uuid16>> gone;
          for (const auto& [k, v] : m_.vectors) {
            if (in_scope(k.second)) gone.push_back(k);
          }
          // Each vector removed here gets its own log row, also for the whole shard, unlike the
          // whole-shard graph wipe.
          for (const auto& k : gone) {
            m_.vectors.erase(k);
            m_.vlog.insert({k.first, k.second, true});
          }
        }
        return true;
      }
      case v1::Effect::kMergeEntities:
        return merge(e.merge_entities());
      case v1::Effect::kPutPackArtifactChunk: {
        // Ordinary batches are refused outright: no state can make a chunk write from them
        // acceptable. For installs, `install_state_ok` has already ruled out a changed chunk.
        if (protected_refusal(true)) return false;
        const v1::PutPackArtifactChunk& c = e.put_pack_artifact_chunk();
        m_.chunks[{c.pack_scope_id(), c.ordinal()}] = proto::encode_canonical(c);
        return true;
      }
      case v1::Effect::kPutPackForkMarker: {
        const v1::PutPackForkMarker& f = e.put_pack_fork_marker();
        const std::string bytes = proto::encode_canonical(f);
        // `emplace` leaves an existing marker as it is, so the same bytes again are accepted and
        // different ones under the same id refuse the batch.
        auto [it, fresh] = m_.fork_markers.emplace(uuid_of(f.marker_id()), bytes);
        return fresh || it->second == bytes;
      }
      case v1::Effect::kPutHebbianWeight: {
        const v1::PutHebbianWeight& h = e.put_hebbian_weight();
        const Uuid16 u = uuid_of(h.edge_uuid());
        if (protected_refusal(uuid_pack(u))) return false;
        auto it = m_.edges.find(u);
        // An absent edge is no error here: the batch applies and nothing is written.
        // `kDegradeElement` below refuses in the same situation.
        if (it == m_.edges.end()) return true;
        auto& attrs = *it->second.mutable_attributes();
        // The weight travels as the bit pattern of a float, so it must be reinterpreted and not
        // converted: 0x3E800000 is 0.25. Widening it to a double loses nothing.
        attrs["hebbian_weight"] = proto::pvalue_from(
            types::Value(static_cast<double>(std::bit_cast<float>(h.weight_bits()))));
        attrs["hebbian_potentiated"] = proto::pvalue_from(types::Value(h.potentiated()));
        return true;
      }
      case v1::Effect::kDegradeElement: {
        const v1::DegradeElement& d = e.degrade_element();
        const Uuid16 u = uuid_of(d.element_uuid());
        if (protected_refusal(uuid_pack(u))) return false;
        google::protobuf::Map<std::string, v1::PValue>* attrs = nullptr;
        if (d.is_edge()) {
          auto it = m_.edges.find(u);
          if (it == m_.edges.end()) return false;
          attrs = it->second.mutable_attributes();
        } else {
          auto it = m_.nodes.find(u);
          if (it == m_.nodes.end()) return false;
          attrs = it->second.mutable_attributes();
        }
        // A restore removes the attribute and ignores the tier the effect carries; without the
        // attribute it changes nothing.
        if (d.restore()) {
          attrs->erase("degradation_tier");
        } else {
          (*attrs)["degradation_tier"] =
              proto::pvalue_from(types::Value(static_cast<int64_t>(d.tier())));
        }
        return true;
      }
      case v1::Effect::kPutUniqueEntity: {
        const v1::PutUniqueEntity& u = e.put_unique_entity();
        // The last writer holds the name. Whether the uuid has a node is not checked.
        m_.unique[{u.group_id(), u.normalized_name()}] = uuid_of(u.uuid());
        return true;
      }
      default:
        // A new kind of effect added to the generator fails the test here until the model is
        // taught its meaning.
        ADD_FAILURE() << "the model has no meaning for effect " << e.op_case();
        return false;
    }
  }

  Model& m_;
  uint32_t shard_;
  uint64_t index_ = 0;
  int32_t origin_ = kOriginNormal;
  Verdict verdict_ = Verdict::Applied;
};

// What the store holds, in the model's terms, compared one family at a time.
std::vector<std::string> differences(const StoreDump& d, const Model& m, uint32_t shard,
                                     uint64_t index) {
  // One line of text for each mismatch; an empty result means the store matches. All families are
  // compared even after a mismatch.
  std::vector<std::string> out;
  auto fam = [&](Cf cf) -> const std::map<std::string, std::string>& {
    return d[storage::cf_index(cf)];
  };
  // Records: every one the model holds, equal to it, and no other.
  auto compare_records = [&]<typename Record>(Cf cf, const std::map<Uuid16, Record>& model,
                                              const std::string& what) {
    std::map<Uuid16, Record> stored;
    for (const auto& [k, v] : fam(cf)) {
      Record r;
      if (!r.ParseFromString(v)) out.push_back("undecodable " + what + " " + hex_of(k));
      // The first four bytes of the key are skipped and the rest is taken as the uuid.
      stored[uuid_of(k.substr(4))] = r;
    }
    for (const auto& [u, r] : model) {
      auto s = stored.find(u);
      if (s == stored.end()) {
        out.push_back(what + " missing " + hex_of(B(u)));
      } else if (!same(s->second, r)) {
        out.push_back(what + " differs " + hex_of(B(u)) + ":\n" + s->second.DebugString() +
                      "model:\n" + r.DebugString());
      }
    }
    for (const auto& [u, r] : stored) {
      if (!model.contains(u)) out.push_back(what + " left over " + hex_of(B(u)));
    }
  };
  compare_records(Cf::g_node, m.nodes, "node");
  compare_records(Cf::g_edge, m.edges, "edge");
  // Adjacency both ways and the label rows.
  std::set<std::string> want_out, want_in, want_label;
  for (const auto& [u, e] : m.edges) {
    const auto k = keys::out_in_keys(shard, uuid_of(e.src()), static_cast<uint16_t>(e.etype()),
                                     uuid_of(e.dst()), u);
    // Rows are expected only on the sides the edge is held, so a cross-shard edge must have a
    // `g_out` row and no `g_in` row, and a landed one the reverse.
    if (m.ownership.at(u) & kOwnSource) want_out.insert(k.out);
    if (m.ownership.at(u) & kOwnDestination) want_in.insert(k.in);
  }
  for (const auto& [u, n] : m.nodes) {
    for (uint32_t l : n.labels())
      want_label.insert(keys::label_key(shard, static_cast<uint16_t>(l), u));
  }
  auto key_set = [&](Cf cf) {
    std::set<std::string> s;
    for (const auto& [k, v] : fam(cf)) s.insert(k);
    return s;
  };
  if (key_set(Cf::g_out) != want_out) out.push_back("g_out rows differ from the edges");
  if (key_set(Cf::g_in) != want_in) out.push_back("g_in rows differ from the edges");
  if (key_set(Cf::x_label) != want_label) out.push_back("x_label rows differ from the nodes");
  // Vectors and this batch's log.
  std::map<std::string, std::string> want_vec;
  for (const auto& [k, v] : m.vectors) want_vec[keys::vec_key(shard, k.first, k.second)] = v;
  if (fam(Cf::v_vec) != want_vec) out.push_back("v_vec rows differ from the vectors");
  std::multiset<VecOpRow> vlog;
  uint16_t next_seq = 0;
  // The first 12 bytes of a log key pin down shard and batch index, so rows of earlier batches,
  // which stay in the family, are passed over.
  const std::string batch_prefix = keys::vlog_key(shard, index, 0).substr(0, 12);
  for (const auto& [k, v] : fam(Cf::v_log)) {
    if (!k.starts_with(batch_prefix)) continue;
    // Bytes 12 and 13 are the sequence, high byte first: 0x01 and 0x02 make 258. The casts keep a
    // byte of 0x80 or more from being sign-extended. Big-endian keys come in sequence order, so a
    // plain counter finds gaps.
    const uint16_t seq =
        static_cast<uint16_t>((static_cast<uint8_t>(k[12]) << 8) | static_cast<uint8_t>(k[13]));
    if (seq != next_seq++) out.push_back("v_log sequence has a gap at " + std::to_string(seq));
    v1::VecOp op;
    op.ParseFromString(v);
    vlog.insert({op.vkind(), uuid_of(op.uuid()), op.deleted()});
  }
  // Which operations were logged is compared, not their order; the check above only asks that the
  // numbering has no holes.
  if (vlog != m.vlog) {
    out.push_back("v_log rows of the batch: " + std::to_string(vlog.size()) + " for " +
                  std::to_string(m.vlog.size()) + " in the model");
  }
  // Histories.
  std::map<Uuid16, uint8_t> history;
  // Endpoint incidence rows share this family, so only keys with the history prefix are read.
  const std::string hprefix = keys::edge_history_prefix(shard);
  for (const auto& [k, v] : fam(Cf::g_edge_incidence)) {
    if (!k.starts_with(hprefix)) continue;
    auto hk = keys::parse_edge_history_key(k);
    auto hv = keys::parse_edge_history_value(v);
    if (!hk || !hv) {
      out.push_back("unparsable history " + hex_of(k));
      continue;
    }
    history[hk->edge] = hv->state;
  }
  if (history != m.history) out.push_back("edge histories differ");
  // Deduplication rows.
  std::map<std::string, std::string> want_dedup;
  for (const auto& [rid, row] : m.dedup) {
    v1::DedupEntry e;
    e.set_applied_index(row.reply.applied_index);
    e.set_effects_applied(row.reply.effects_applied);
    e.set_expires_at_us(row.expires);
    want_dedup[dedup::dedup_key(shard, rid)] = proto::encode_canonical(e);
  }
  if (fam(Cf::s_dedup) != want_dedup) out.push_back("s_dedup rows differ");
  std::map<std::string, std::string> unique;
  // The family holds other range rows too; the uniqueness rows are picked out by two 0xff bytes
  // right after the four-byte prefix.
  for (const auto& [k, v] : fam(Cf::x_range)) {
    if (k.size() >= 6 && k[4] == '\xff' && k[5] == '\xff') unique.emplace(k, v);
  }
  std::map<std::string, std::string> want_unique;
  for (const auto& [key, holder] : m.unique) {
    want_unique[keys::unique_entity_key(shard, key.first, key.second)] = B(holder);
  }
  if (unique != want_unique) out.push_back("entity uniqueness rows differ");
  // Only the number of parked rows is checked here, not their content.
  if (fam(Cf::s_outbox).size() != m.outbox) {
    out.push_back("outbox holds " + std::to_string(fam(Cf::s_outbox).size()) + " rows for " +
                  std::to_string(m.outbox));
  }
  // Pack inventory and counts.
  std::set<std::string> want_pack;
  std::map<uint64_t, std::pair<uint64_t, uint64_t>> counts;
  for (const auto& [u, n] : m.nodes) {
    if (auto s = pack_scope_of(n.acl_tag())) {
      want_pack.insert(keys::pack_record_key(shard, *s, kPackKindNode, u));
      ++counts[*s].first;
    }
  }
  for (const auto& [u, e] : m.edges) {
    if (auto s = pack_scope_of(e.acl_tag())) {
      want_pack.insert(keys::pack_record_key(shard, *s, kPackKindEdge, u));
      ++counts[*s].second;
    }
  }
  std::set<std::string> have_pack;
  std::map<std::string, std::string> have_other, want_other;
  for (const auto& [k, v] : fam(Cf::pack_index)) {
    // A key of 30 bytes with a zero at position 4 is taken as a record-index row, of which just
    // the key matters. All others must be chunks or fork markers and are compared with their
    // values.
    if (k.size() == 30 && k[4] == 0) {
      have_pack.insert(k);
    } else {
      have_other.emplace(k, v);
    }
  }
  for (const auto& [k, v] : m.chunks) {
    want_other[keys::pack_artifact_chunk_key(shard, k.first, k.second)] = v;
  }
  for (const auto& [id, v] : m.fork_markers) want_other[keys::pack_fork_marker_key(shard, id)] = v;
  if (have_other != want_other) out.push_back("pack artifact chunks or fork markers differ");
  if (have_pack != want_pack) out.push_back("pack record index differs");
  // Scopes 1 and 2 are the ones the generator uses; another scope added there would need checking
  // here as well.
  for (uint64_t scope : {1, 2}) {
    const std::string key = keys::meta_key(shard, 0x21) + std::string(8, '\0');
    std::string k = key;
    // Writes the scope big-endian over the eight zero bytes appended to the key: scope 2 becomes
    // seven zero bytes and then 0x02.
    for (int i = 0; i < 8; ++i) k[5 + i] = static_cast<char>(scope >> (56 - 8 * i));
    auto it = fam(Cf::s_meta).find(k);
    const auto want = counts[scope];
    // When the last record of a scope goes, its counts row must go too; a row holding two zeros is
    // reported.
    if (want.first == 0 && want.second == 0) {
      if (it != fam(Cf::s_meta).end()) out.push_back("zero pack counts row kept");
      continue;
    }
    std::string v(16, '\0');
    // Two big-endian 64-bit numbers, nodes then edges. With 3 nodes and 1 edge, byte 7 is 3, byte
    // 15 is 1 and the rest are zero.
    for (int i = 0; i < 8; ++i) {
      v[i] = static_cast<char>(want.first >> (56 - 8 * i));
      v[8 + i] = static_cast<char>(want.second >> (56 - 8 * i));
    }
    if (it == fam(Cf::s_meta).end() || it->second != v) out.push_back("pack counts differ");
  }
  return out;
}

// Ids, names, groups and request ids come from very small pools on purpose, so that effects keep
// meeting the same records; with wide pools, overwrites, merges and repeats would hardly occur.
class Batches {
 public:
  explicit Batches(uint64_t seed) : rng_(seed) {}

  v1::EffectsBatch next(uint32_t shard) {
    v1::EffectsBatch b;
    b.set_shard_id(shard);
    clock_ += 1 + pick(60'000'000);
    // Together with the step above, this carries the clock past the expiry of every deduplication
    // row made so far, so old request ids become usable again.
    if (pick(40) == 0) clock_ += kDay;
    b.set_created_at_us(clock_);
    if (pick(3) == 0) b.set_request_id("q" + std::to_string(pick(12)));
    // A Pack batch is built anew with its own request id, and the one just drawn for `b` is
    // dropped with it.
    if (pick(10) == 0) return pack_batch(shard);
    if (pick(10) == 0) {
      *b.add_effects() = wipe_or_merge();
      return b;
    }
    const int n = 1 + static_cast<int>(pick(6));
    for (int i = 0; i < n; ++i) *b.add_effects() = effect(shard);
    return b;
  }

 private:
  // Gives 0 to n - 1, so n must not be zero.
  uint64_t pick(uint64_t n) { return rng_() % n; }
  Uuid16 node_id() { return U(static_cast<uint8_t>(1 + pick(6))); }
  Uuid16 edge_id() { return U(static_cast<uint8_t>(1 + pick(5)), 0xE0); }
  // The same uuids `pack_batch` gives its nodes (0x51 for scope 1, 0x52 for scope 2), which lets
  // ordinary effects run into Pack records.
  Uuid16 pack_id() {
    return U(static_cast<uint8_t>(1 + pick(3)), static_cast<uint8_t>(0x51 + pick(2)));
  }
  std::string group() { return pick(4) == 0 ? "h" : "g"; }
  std::string name() {
    static const char* w[] = {"river", "stone", "lamp", "north"};
    return w[pick(4)];
  }

  v1::EffectsBatch pack_batch(uint32_t shard) {
    const uint64_t scope = 1 + pick(2);
    const std::string group = pack_group("p" + std::to_string(scope));
    auto id = [&] {
      return U(static_cast<uint8_t>(1 + pick(3)), static_cast<uint8_t>(0x50 + scope));
    };
    std::vector<v1::Effect> effects;
    int32_t origin = kOriginPackInstall;
    if (pick(3) == 0) {
      origin = kOriginPackCleanup;
      effects.push_back(pack_wipe_effect(group, scope));
    } else if (pick(3) == 0) {
      // Chunks of the scope's artifact, now and then of a different one under the same scope.
      const std::string artifact =
          "artifact of scope " + std::to_string(scope) + (pick(5) == 0 ? " again" : "");
      // Chunks of four bytes, rounded up: "artifact of scope 1" has 19 bytes and makes 5 chunks,
      // with " again" it has 25 and makes 7. The variant thus clashes with a stored artifact.
      const uint32_t total = static_cast<uint32_t>((artifact.size() + 3) / 4);
      std::set<uint32_t> ordinals;
      for (uint64_t i = 0, n = 1 + pick(3); i < n; ++i) {
        // Ordinal 0 is favoured because an install without it is refused as long as the scope has
        // no stored chunk 0. The set keeps an ordinal from coming twice.
        ordinals.insert(pick(2) ? 0 : static_cast<uint32_t>(pick(total)));
      }
      for (uint32_t o : ordinals) {
        effects.push_back(
            chunk_effect(artifact_chunk(scope, "p" + std::to_string(scope), artifact, 4, o)));
      }
    } else {
      const Uuid16 a = id();
      // Now and then an ordinary node's uuid is used, to provoke an install that would overwrite
      // an ordinary record.
      const Uuid16 c = pick(8) == 0 ? node_id() : id();
      // The usual name "n" lets a repeated install match the stored node; one of the other names
      // makes it conflict.
      effects.push_back(put_node_effect(pack_node(a, scope, group, pick(4) ? "n" : name())));
      if (a != c) effects.push_back(put_node_effect(pack_node(c, scope, group)));
      // Comes after both nodes, since the install check accepts only endpoints that are stored or
      // were put earlier in the batch.
      effects.push_back(put_edge_effect(
          pack_edge(U(static_cast<uint8_t>(pick(3)), static_cast<uint8_t>(0x60 + scope)), a, c,
                    scope, group)));
    }
    // The same few request ids: cleanups and installs repeat whole now and then.
    return privileged_batch(shard, origin, std::move(effects),
                            request_id16(static_cast<uint8_t>(pick(6))), clock_);
  }

  v1::Effect wipe_or_merge() {
    v1::Effect e;
    switch (pick(4)) {
      case 0:
        e.mutable_wipe_group()->set_group_id(pick(4) == 0 ? "" : group());
        break;
      case 1: {
        static const v1::WipeCategory c[] = {v1::WIPE_CATEGORY_GRAPH, v1::WIPE_CATEGORY_VECTORS};
        e.mutable_wipe_data()->set_category(c[pick(2)]);
        e.mutable_wipe_data()->set_group_id(pick(3) == 0 ? "" : group());
        break;
      }
      default: {
        auto* m = e.mutable_merge_entities();
        m->set_group_id(group());
        m->set_winner_uuid(B(node_id()));
        // Zero to two losers, drawn without regard to the winner or each other, so empty merges,
        // self-merges and repeated losers all turn up.
        const int losers = static_cast<int>(pick(3));
        for (int i = 0; i < losers; ++i) m->add_loser_uuids(B(node_id()));
        break;
      }
    }
    return e;
  }

  v1::EdgeRecord an_edge(uint32_t shard) {
    const Uuid16 src = node_id();
    // A Pack destination makes an ordinary batch invalid either way: protected if the node is
    // there, dangling if it is not.
    const Uuid16 dst = pick(10) == 0 ? pack_id() : node_id();
    const std::string rel = name();
    // Half the edges are fact edges: their uuid is derived from the endpoints and the name, as
    // extraction writes them, so merges move them onto new uuids.
    const Uuid16 id = pick(2) ? identity::fact_edge_uuid(src, dst, rel) : edge_id();
    v1::EdgeRecord e = edge(id, src, dst, 1 + pick(2), group());
    e.set_name(rel);
    e.set_t_created_us(static_cast<int64_t>(pick(100)));
    if (pick(2)) e.set_t_valid_us(static_cast<int64_t>(pick(100)));
    if (pick(2)) e.set_t_invalid_us(static_cast<int64_t>(pick(100)));
    if (pick(3) == 0) e.add_episodes(B(U(static_cast<uint8_t>(pick(3)), 0xA0)));
    if (pick(8) == 0) e.set_dst_shard(shard + 1);
    return e;
  }

  // Sixteen equal lots: three each for node puts, edge puts and merges, two for vector sets, one
  // each for the rest. The rare effects share a single lot.
  v1::Effect effect(uint32_t shard) {
    switch (pick(16)) {
      case 0:
      case 1:
      case 2: {
        v1::NodeRecord n = node(node_id(), name(), group(), {1 + static_cast<uint32_t>(pick(3))});
        // The number in the list is there to show that a merge keeps only the strings.
        if (pick(6) == 0) {
          types::ValueList list{types::Value(name()), types::Value(int64_t{3})};
          (*n.mutable_attributes())["aliases"] = proto::pvalue_from(types::Value(std::move(list)));
        }
        if (pick(30) == 0) n.set_acl_tag(pack_tag(1));
        return put_node_effect(std::move(n));
      }
      case 3:
      case 4:
      case 5:
        return put_edge_effect(an_edge(shard));
      case 6: {
        v1::EdgeRecord e = an_edge(shard);
        e.clear_dst_shard();
        // Without a group of its own, the edge is reached by a group wipe only through its
        // destination node, which is the part of the scope rule that is easy to miss.
        e.set_group_id("");
        v1::Effect landed = mirror_effect(shard, put_edge_effect(std::move(e)));
        // Now and then inside a second envelope, or another record effect landing here.
        if (pick(3) == 0) return mirror_effect(shard, std::move(landed));
        if (pick(3) == 0) {
          return mirror_effect(shard, pick(2) ? delete_node_effect(node_id(), pick(2) == 0)
                                              : put_node_effect(node(node_id(), name())));
        }
        if (pick(4) == 0) return mirror_effect(shard, set_vector_effect(node_id(), 0, {3.0f}));
        return landed;
      }
      case 7:
        return delete_node_effect(pick(8) == 0 ? pack_id() : node_id(), pick(3) != 0);
      case 8:
        // Half the deletes aim at derived uuids, as a fact edge can practically not be hit through
        // `edge_id`.
        return delete_edge_effect(pick(2) ? edge_id()
                                          : identity::fact_edge_uuid(node_id(), node_id(), name()));
      case 9:
      case 10: {
        std::vector<float> values{static_cast<float>(pick(8)), 0.5f};
        const Uuid16 u = pick(3) == 0 ? edge_id() : node_id();
        return set_vector_effect(u, static_cast<uint32_t>(pick(2)), values);
      }
      case 11: {
        v1::Effect e;
        e.mutable_delete_vector()->set_vkind(static_cast<uint32_t>(pick(2)));
        e.mutable_delete_vector()->set_uuid(B(pick(2) ? node_id() : edge_id()));
        return e;
      }
      case 12:
        // Each test takes a quarter of what the ones before it left: 1/4 of this case degrades,
        // 3/16 set a weight, 9/64 put a marker. What remains after the chunk is split between
        // uniqueness rows and parked mirrors.
        if (pick(4) == 0) {
          v1::Effect e;
          const bool on_edge = pick(2);
          e.mutable_degrade_element()->set_element_uuid(B(on_edge ? edge_id() : node_id()));
          e.mutable_degrade_element()->set_is_edge(on_edge);
          e.mutable_degrade_element()->set_tier(static_cast<uint32_t>(1 + pick(3)));
          e.mutable_degrade_element()->set_restore(pick(3) == 0);
          return e;
        }
        if (pick(4) == 0) {
          v1::Effect e;
          e.mutable_put_hebbian_weight()->set_edge_uuid(B(edge_id()));
          // Four neighbouring floats starting at 0.25, so a weight rounded anywhere on its way to
          // the record would show as a difference.
          e.mutable_put_hebbian_weight()->set_weight_bits(0x3E800000u +
                                                          static_cast<uint32_t>(pick(4)));
          e.mutable_put_hebbian_weight()->set_potentiated(pick(2));
          return e;
        }
        if (pick(4) == 0) {
          v1::Effect e;
          auto* f = e.mutable_put_pack_fork_marker();
          // Three ids and two times: the same marker comes back sometimes with equal bytes and
          // sometimes with others, which covers both outcomes.
          f->set_marker_id(B(U(static_cast<uint8_t>(pick(3)), 0xF5)));
          f->set_group_id(group());
          f->set_pack_cid(pack_cid("p1").to_bytes());
          f->set_operation_id("fork");
          f->set_forked_at_us(static_cast<int64_t>(pick(2)));
          return e;
        }
        // A chunk in an ordinary batch, which has to be refused whatever the store holds.
        if (pick(4) == 0) return chunk_effect(artifact_chunk(1, "p1", "artifact of scope 1", 4, 0));
        if (pick(2)) {
          v1::Effect e;
          e.mutable_put_unique_entity()->set_group_id(group());
          e.mutable_put_unique_entity()->set_normalized_name(name());
          e.mutable_put_unique_entity()->set_uuid(B(node_id()));
          return e;
        }
        return mirror_effect(shard + 1, put_node_effect(node(node_id())));
      default: {
        v1::Effect e;
        auto* m = e.mutable_merge_entities();
        m->set_group_id(group());
        m->set_winner_uuid(B(node_id()));
        for (uint64_t i = 0, n = 1 + pick(2); i < n; ++i) m->add_loser_uuids(B(node_id()));
        return e;
      }
    }
  }

  std::mt19937_64 rng_;
  int64_t clock_ = 1'700'000'000'000'000;
};

int batch_count() {
  // Text that is not a number reads as 0; the test then runs no batches and fails on its outcome
  // counts at the end.
  if (const char* v = std::getenv("KELVARIN_APPLY_MODEL_BATCHES")) return std::atoi(v);
  return 600;
}

uint64_t first_seed() {
  if (const char* v = std::getenv("KELVARIN_APPLY_MODEL_SEED"))
    return std::strtoull(v, nullptr, 10);
  return 1220;
}

class EffectModelTest : public ApplyFixture {
 protected:
  // Applies `b` at the next index as the state machine does (a rejection advances the marker).
  GraphResult<ApplyReply> apply_at_next(const v1::EffectsBatch& b) {
    // Taken before the outcome is known: a refused entry uses up its index just like an applied
    // one.
    ++index_;
    auto r = apply_committed(store(), kShard, marker(index_), b, indexes_);
    // A refusal must be one every replica would reach from the same entry, and the marker is then
    // moved separately, as the refused apply has not done it.
    if (!r) {
      EXPECT_TRUE(r.error().is_deterministic_rejection()) << r.error().display();
      EXPECT_TRUE(advance_applied_marker(store(), kShard, marker(index_)));
    }
    // Applied, answered from a deduplication row or refused: the marker moves to the entry.
    auto at = read_applied_index(store(), kShard);
    EXPECT_TRUE(at && *at == index_);
    return r;
  }

  uint64_t index_ = 0;
};

TEST_F(EffectModelTest, AppliedBatchesLeaveWhatTheModelSaysAndRefusedOnesNothing) {
  Batches gen(first_seed());
  Model model;
  std::map<std::string, int> outcomes;
  ::testing::internal::CaptureStderr();
  // Stops at the first failure, since after it model and store may have parted and later
  // differences would say nothing new.
  for (int i = 0; i < batch_count() && !HasFailure(); ++i) {
    const v1::EffectsBatch b = gen.next(kShard);
    SCOPED_TRACE(::testing::Message() << "batch " << i << ":\n" << b.DebugString());
    const int32_t origin = static_cast<int32_t>(b.write_origin());
    const StoreDump before = dump();
    const Model kept = model;
    ApplyReply want{};
    // The index `apply_at_next` will use. A batch the pre-flight turns away does not consume it,
    // so the next batch is judged at the same one.
    const Verdict verdict = ModelApply(model, kShard).apply(b, index_ + 1, &want);

    auto pre = origin == kOriginNormal ? preflight_normal_batch(store(), kShard, b)
                                       : preflight_pack_batch(store(), kShard, b, origin);
    if (!pre) {
      ASSERT_TRUE(pre.error().is_deterministic_rejection()) << pre.error().display();
      // A StoreDecides verdict is acceptable here too; only a batch the model was sure of may not
      // be refused.
      ASSERT_NE(verdict, Verdict::Applied) << "pre-flight refused: " << pre.error().display();
      model = kept;
      ++outcomes["refused before proposal"];
      continue;
    }
    auto got = apply_at_next(b);
    if (!got) {
      ASSERT_NE(verdict, Verdict::Applied) << "apply refused: " << got.error().display();
      // What the pre-flight passes, the apply body refuses only for what it alone reads: a
      // merge's participants.
      EXPECT_NE(got.error().kind(), GraphError::Kind::ImmutablePackRecord);
      // The marker is left out of the comparison because it moves even for a refused entry;
      // everything else must be as before.
      EXPECT_EQ(without_marker(dump(), kShard), without_marker(before, kShard));
      model = kept;
      ++outcomes["refused when applied"];
      continue;
    }
    ASSERT_NE(verdict, Verdict::Refused) << "the store applied a batch the model refuses";
    // Also holds for a batch answered from a receipt or a deduplication row, where the reply
    // carries the index of the first application.
    EXPECT_EQ(*got, want);
    const std::vector<std::string> diff = differences(dump(), model, kShard, index_);
    ASSERT_TRUE(diff.empty()) << diff.size() << " differences, the first: " << diff.front();
    {
      // The apply path's own walk of every node, edge and history accepts what it left.
      auto txn = store().begin();
      AuthorizationBudget budget;
      auto walk = graph_wipe_scope_touches_pack(txn, store(), kShard, "", budget);
      ASSERT_TRUE(walk) << walk.error().display();
    }
    ++outcomes["applied"];

    // A replay of a batch with a request id, after a reopen: nothing changes but the marker.
    if (!b.request_id().empty() && i % 3 == 0) {
      // Replays happen where i is a multiple of 3, and the even ones reopen the store first: batch
      // 6 is replayed after a reopen, batch 9 without one.
      if (i % 2 == 0) {
        // The reopen captures the engine's own lines itself.
        (void)::testing::internal::GetCapturedStderr();
        open();
        ::testing::internal::CaptureStderr();
      }
      const StoreDump once = dump();
      // The model is not told of the replay, as nothing may change. Only `index_` moves on, so the
      // next batch is judged at the right index.
      auto again = apply_at_next(b);
      ASSERT_TRUE(again) << again.error().display();
      EXPECT_EQ(*again, *got);
      EXPECT_EQ(without_marker(dump(), kShard), without_marker(once, kShard));
      ++outcomes["replayed"];
    }
  }
  (void)::testing::internal::GetCapturedStderr();
  // Guards the test itself: if the generator drifts so that one outcome hardly occurs, this fails.
  // With 600 batches each must come up at least 16 times.
  for (const char* o : {"applied", "refused before proposal", "refused when applied", "replayed"}) {
    EXPECT_GT(outcomes[o], batch_count() / 40) << o;
  }
}

// Wipes, detaches and merges whose scans end just before, exactly at and just past a page of 256
// rows (n leaves and the two hubs are nodes; the n edges hang on the hub): each must leave what
// the model says, however the rows fall into pages.
TEST_F(EffectModelTest, ScansAcrossPageBoundariesLeaveWhatTheModelSays) {
  // Carries i past 255 into the kind byte, so that leaf 256 gets (0, 0x11) and not the uuid of
  // leaf 0.
  auto id = [](int i, uint8_t kind) { return U(static_cast<uint8_t>(i % 256), kind + i / 256); };
  const Uuid16 hub = U(1, 0xF0);
  const Uuid16 winner = U(2, 0xF0);
  auto wipe_data = [](v1::WipeCategory c, std::string group) {
    v1::Effect e;
    e.mutable_wipe_data()->set_category(c);
    e.mutable_wipe_data()->set_group_id(std::move(group));
    return e;
  };
  auto wipe_group = [](std::string group) {
    v1::Effect e;
    e.mutable_wipe_group()->set_group_id(std::move(group));
    return e;
  };
  v1::Effect merge;
  merge.mutable_merge_entities()->set_group_id("g");
  merge.mutable_merge_entities()->set_winner_uuid(B(winner));
  merge.mutable_merge_entities()->add_loser_uuids(B(hub));
  struct Case {
    const char* name;
    v1::Effect effect;
  };
  const std::vector<Case> cases = {
      {"group wipe", wipe_group("g")},
      {"whole-shard wipe", wipe_group("")},
      {"vector wipe of the group", wipe_data(v1::WIPE_CATEGORY_VECTORS, "g")},
      {"vector wipe of the shard", wipe_data(v1::WIPE_CATEGORY_VECTORS, "")},
      {"detach delete of the hub", delete_node_effect(hub, true)},
      {"merge of the hub", merge},
  };
  int store_no = 0;
  // With the two hubs, 254 leaves make exactly 256 nodes, while 256 leaves make exactly 256 edges;
  // the other sizes fall on either side of those boundaries.
  for (const int n : {254, 255, 256, 257}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(::testing::Message() << c.name << " over " << n << " rows");
      auto s = open_another("bounds" + std::to_string(store_no++));
      ASSERT_TRUE(s);
      Model model;
      // The hub and the winner; n leaves in the group, each with a vector and an edge from the
      // hub (half of them fact edges) carrying one too; every leaf of the other group is kept.
      std::vector<v1::EffectsBatch> batches;
      std::vector<v1::Effect> first = {put_node_effect(node(hub, "hub")),
                                       put_node_effect(node(winner, "winner"))};
      batches.push_back(batch(first));
      std::vector<v1::Effect> leaves;
      for (int i = 0; i < n; ++i) {
        const Uuid16 leaf = id(i, 0x10);
        // Every fifth leaf is in group "h", so a wipe of "g" has to pick its rows out of a scan
        // and still remove the edges from the hub to leaves it keeps.
        leaves.push_back(put_node_effect(node(leaf, "leaf", i % 5 == 0 ? "h" : "g")));
        leaves.push_back(set_vector_effect(leaf, 0, {1.0f}));
      }
      batches.push_back(batch(leaves));
      std::vector<v1::Effect> edges;
      for (int i = 0; i < n; ++i) {
        const Uuid16 leaf = id(i, 0x10);
        v1::EdgeRecord e = i % 2 ? edge(id(i, 0x40), hub, leaf) : [&] {
          v1::EdgeRecord f = edge(identity::fact_edge_uuid(hub, leaf, "TO"), hub, leaf);
          f.set_name("TO");
          return f;
        }();
        // Read before `e` is moved into the effect on the next line.
        const Uuid16 eid = uuid_of(e.edge_uuid());
        edges.push_back(put_edge_effect(std::move(e)));
        edges.push_back(set_vector_effect(eid, 1, {2.0f}));
      }
      // Nodes, then edges, then the case under test: a put edge is refused while one of its ends
      // is missing.
      batches.push_back(batch(edges));
      batches.push_back(batch({c.effect}));
      for (const v1::EffectsBatch& b : batches) {
        ApplyReply want{};
        const uint64_t index = next_index_[s.get()] + 1;
        // All these batches are built to be unambiguous, so any other verdict means the setup is
        // wrong.
        ASSERT_EQ(ModelApply(model, kShard).apply(b, index, &want), Verdict::Applied);
        auto got = apply_on(*s, b);
        ASSERT_TRUE(got) << got.error().display();
        EXPECT_EQ(*got, want);
        // The setup batches are checked by their replies alone; the full comparison is made once,
        // after the last one.
        if (&b != &batches.back()) continue;
        const StoreDump after = dump(*s);
        const std::vector<std::string> diff = differences(after, model, kShard, index);
        ASSERT_TRUE(diff.empty()) << diff.size() << " differences, the first: " << diff.front();
        if (c.effect.has_wipe_group() && c.effect.wipe_group().group_id().empty()) {
          // Nothing of the full-text index outlives a whole-shard wipe, what the batch held
          // back of it included.
          EXPECT_TRUE(after[storage::cf_index(Cf::t_post)].empty());
          EXPECT_TRUE(after[storage::cf_index(Cf::t_stat)].empty());
          EXPECT_TRUE(after[storage::cf_index(Cf::d_docid)].empty());
        }
      }
    }
  }
}

}  // namespace
}  // namespace kelvarin::graph::apply
