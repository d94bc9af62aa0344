// Random batches over a small graph, each pre-flighted at the proposal boundary and, when it
// passes, applied the way a replica applies a committed log entry: ordinary batches of node, edge,
// vector, envelope and record effects, valid and invalid mixed, wipes and merges, and privileged
// Pack installs and cleanups. After every batch the whole store is walked with the apply path's
// own validators and the typed readers, and with plain scans of the derived families: an applied
// batch must leave a store they all accept, a refused one nothing but the applied marker, and a
// second store given the same batches must end byte-identical.
//
// The pool of identifiers is small so that puts, moves, deletes, detaches and vectors of the same
// records meet within one batch and across batches. KELVARIN_APPLY_INVARIANT_BATCHES and
// KELVARIN_APPLY_INVARIANT_SEED run longer or other sequences.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "graph/apply/bounded_read.h"
#include "graph/apply/pack_rows.h"
#include "graph/apply/privileged.h"
#include "graph/apply/protection.h"
#include "graph/stored_records.h"
#include "graph/apply/testutil/apply_fixture.h"
#include "graph/apply/testutil/pack_fixture.h"
#include "graph/read.h"
#include "index/bm25/fields.h"
#include "index/bm25/tokenizer.h"
#include "index/range/entries.h"

namespace kelvarin::graph::apply {
namespace {

using namespace testing;
using storage::Cf;
namespace keys = storage::keys;

// ---------------------------------------------------------------------------------------------
// The walk of a whole store
// ---------------------------------------------------------------------------------------------

std::string hex(const types::Uuid16& u) { return hex_of(B(u)); }

types::Uuid16 uuid_at_end(std::string_view key) {
  types::Uuid16::Bytes b{};
  std::memcpy(b.data(), key.data() + key.size() - types::Uuid16::kSize, types::Uuid16::kSize);
  return types::Uuid16(b);
}

// Every row of one family of the shard, in key order.
std::vector<std::pair<std::string, std::string>> family_rows(tulmdb::Txn& txn,
                                                             const storage::Store& store, Cf cf,
                                                             uint32_t shard) {
  std::vector<std::pair<std::string, std::string>> out;
  const std::string prefix = keys::shard_prefix(shard);
  auto it = txn.new_iterator(store.cf(cf));
  for (it.seek(prefix); it.valid() && it.key().starts_with(prefix); it.next()) {
    out.emplace_back(std::string(it.key()), std::string(it.value()));
  }
  EXPECT_TRUE(it.status());
  return out;
}

// What is wrong with the shard, one line per fault; empty for a sound store. `postings_complete`:
// no postings wipe has emptied the full-text index since the records were written (after one,
// the index holds only what later writes put back).
std::vector<std::string> store_faults(const storage::Store& store, uint32_t shard,
                                      bool postings_complete) {
  std::vector<std::string> faults;
  auto fault = [&](std::string text) { faults.push_back(std::move(text)); };
  auto txn = store.begin();
  AuthorizationBudget budget;

  std::map<types::Uuid16, v1::NodeRecord> nodes;
  for (const auto& [key, value] : family_rows(txn, store, Cf::g_node, shard)) {
    auto node = decode_stored_node_at(key, value, shard);
    if (!node) {
      fault("node row " + hex_of(key) + ": " + node.error().display());
      continue;
    }
    nodes.emplace(uuid_of(node->uuid()), *node);
  }
  std::map<types::Uuid16, v1::EdgeRecord> edges;
  for (const auto& [key, value] : family_rows(txn, store, Cf::g_edge, shard)) {
    auto edge = decode_stored_edge_at(key, value, shard);
    if (!edge) {
      fault("edge row " + hex_of(key) + ": " + edge.error().display());
      continue;
    }
    edges.emplace(uuid_of(edge->edge_uuid()), *edge);
  }
  auto live = [&](const types::Uuid16& u) { return nodes.contains(u) || edges.contains(u); };

  // Nodes: the incidence summary, the label rows, and both expansions through the readers.
  for (const auto& [u, node] : nodes) {
    if (auto s = validate_endpoint_incidence_summary(txn, store, shard, u, budget); !s) {
      fault("node " + hex(u) + " summary: " + s.error().display());
    }
    for (uint32_t label : node.labels()) {
      auto row = read::get_optional(txn, store.cf(Cf::x_label),
                                    keys::label_key(shard, static_cast<uint16_t>(label), u));
      if (!row || !*row) fault("node " + hex(u) + " has no row for label " + std::to_string(label));
    }
    for (const Direction d : {Direction::Out, Direction::In}) {
      auto expanded = read::expand_checked(txn, store, shard, u, std::nullopt, d);
      if (!expanded) fault("expansion of node " + hex(u) + ": " + expanded.error().display());
    }
  }

  // Edges: exact incidence rows, and the endpoints its local sides hang on.
  for (const auto& [u, edge] : edges) {
    auto ownership = validate_edge_incidence_exact(txn, store, shard, edge, budget);
    if (!ownership) {
      fault("edge " + hex(u) + " incidence: " + ownership.error().display());
      continue;
    }
    if ((*ownership & kOwnSource) && !nodes.contains(uuid_of(edge.src()))) {
      fault("edge " + hex(u) + " has no source node " + hex_of(edge.src()));
    }
    if ((*ownership & kOwnDestination) && !nodes.contains(uuid_of(edge.dst()))) {
      fault("edge " + hex(u) + " has no destination node " + hex_of(edge.dst()));
    }
  }

  // The apply path's own walk of every node, edge and history of the shard.
  if (auto walk = graph_wipe_scope_touches_pack(txn, store, shard, "", budget); !walk) {
    fault("whole-shard walk: " + walk.error().display());
  }

  // Adjacency rows each backed by their edge and its bookkeeping.
  for (const bool out : {true, false}) {
    for (const auto& [key, value] : family_rows(txn, store, out ? Cf::g_out : Cf::g_in, shard)) {
      auto k = out ? keys::parse_out_key(key) : keys::parse_in_key(key);
      if (!k) {
        fault("adjacency key " + hex_of(key));
        continue;
      }
      const types::Uuid16& src = out ? k->first : k->second;
      const types::Uuid16& dst = out ? k->second : k->first;
      auto ok = read::derived_adjacency_is_authoritative(
          txn, store, shard, k->edge, out ? Direction::Out : Direction::In, src, k->etype, dst);
      if (!ok || !*ok) fault("adjacency row without authority for edge " + hex(k->edge));
    }
  }

  // Endpoint incidence rows name a live edge and a node of their endpoint.
  for (const auto& [key, value] : family_rows(txn, store, Cf::g_edge_incidence, shard)) {
    auto k = keys::parse_endpoint_incidence_key(key);
    if (!k) continue;
    if (!edges.contains(k->edge)) fault("endpoint incidence row of absent edge " + hex(k->edge));
    if (!nodes.contains(k->endpoint)) {
      fault("endpoint incidence row of edge " + hex(k->edge) + " under absent node " +
            hex(k->endpoint));
    }
  }

  // Label rows name nodes holding the label; vectors and document lengths name live records.
  for (const auto& [key, value] : family_rows(txn, store, Cf::x_label, shard)) {
    const types::Uuid16 u = uuid_at_end(key);
    auto n = nodes.find(u);
    const uint16_t label =
        static_cast<uint16_t>((static_cast<uint8_t>(key[4]) << 8) | static_cast<uint8_t>(key[5]));
    bool holds = false;
    if (n != nodes.end()) {
      for (uint32_t l : n->second.labels()) holds = holds || l == label;
    }
    if (!holds) fault("label row " + std::to_string(label) + " of " + hex(u) + " without node");
  }
  for (const auto& [key, value] : family_rows(txn, store, Cf::v_vec, shard)) {
    if (!live(uuid_at_end(key))) fault("vector row of absent record " + hex(uuid_at_end(key)));
  }
  // Range and full-text rows are exactly those the live records imply: no row for nothing, none
  // missing.
  std::set<std::string> want_range, want_post;
  const index::bm25::Tokenizer tokenizer;
  auto add_postings = [&](const types::Uuid16& u, index::bm25::DocRef doc) {
    auto text = index::bm25::fields::extract(doc);
    if (!text) return;
    for (const auto& [term, freq] : tokenizer.term_freqs(text->second)) {
      want_post.insert(keys::post_key(shard, text->first, term, u));
    }
  };
  for (const auto& [u, node] : nodes) {
    for (auto& k : index::range::index_entries_for_node(shard, node)) want_range.insert(k);
    // A merged-away entity leaves the full-text index.
    if (!node.attributes().contains("superseded_by")) add_postings(u, &node);
  }
  for (const auto& [u, edge] : edges) {
    for (auto& k : index::range::index_entries_for_edge(shard, edge)) want_range.insert(k);
    add_postings(u, &edge);
  }
  std::set<std::string> have_range, have_post;
  for (const auto& [key, value] : family_rows(txn, store, Cf::x_range, shard)) {
    // Range index 0xFFFF is the entity-name uniqueness index: name keys, uuid values.
    if (key.size() >= 6 && key[4] == '\xff' && key[5] == '\xff') continue;
    have_range.insert(key);
  }
  for (const auto& [key, value] : family_rows(txn, store, Cf::t_post, shard)) have_post.insert(key);
  for (const auto& [what, want, have] : {std::tuple{"range entry", &want_range, &have_range},
                                         std::tuple{"posting", &want_post, &have_post}}) {
    for (const std::string& k : *have) {
      if (!want->contains(k)) fault(std::string(what) + " for no live record " + hex_of(k));
    }
    if (want == &want_post && !postings_complete) continue;
    for (const std::string& k : *want) {
      if (!have->contains(k)) fault(std::string(what) + " missing for a live record " + hex_of(k));
    }
  }
  // Episode references: shard, episode, edge; the edge lists the episode.
  for (const auto& [key, value] : family_rows(txn, store, Cf::ref_index, shard)) {
    auto e = edges.find(uuid_at_end(key));
    bool listed = false;
    if (e != edges.end()) {
      for (const std::string& episode : e->second.episodes()) {
        listed = listed || key.compare(4, types::Uuid16::kSize, episode) == 0;
      }
    }
    if (!listed) fault("episode reference of no edge listing it " + hex_of(key));
  }
  for (const auto& [key, value] : family_rows(txn, store, Cf::t_stat, shard)) {
    // Document lengths: shard, tag 0, field, element.
    if (key.size() != 22 || key[4] != 0) continue;
    if (!live(uuid_at_end(key))) fault("document length of absent record " + hex(uuid_at_end(key)));
  }

  // Pack records: the scope's record index rows and its node and edge counts, exactly.
  std::set<std::string> want_pack;
  std::map<uint64_t, PackScopeCounts> want_counts;
  auto pack_scope = [](std::string_view tag) -> std::optional<uint64_t> {
    auto t = parse_stored_acl_tag(tag);
    if (!t || t->kind() != types::AclTag::Kind::Pack) return std::nullopt;
    return t->id();
  };
  for (const auto& [u, node] : nodes) {
    if (auto scope = pack_scope(node.acl_tag())) {
      want_pack.insert(keys::pack_record_key(shard, *scope, kPackKindNode, u));
      ++want_counts[*scope].nodes;
    }
  }
  for (const auto& [u, edge] : edges) {
    if (auto scope = pack_scope(edge.acl_tag())) {
      want_pack.insert(keys::pack_record_key(shard, *scope, kPackKindEdge, u));
      ++want_counts[*scope].edges;
    }
  }
  std::set<std::string> have_pack;
  std::set<uint64_t> scopes;
  for (const auto& [key, value] : family_rows(txn, store, Cf::pack_index, shard)) {
    // Record rows: shard, tag 0, scope, kind, uuid.
    if (key.size() != 30 || key[4] != 0) continue;
    have_pack.insert(key);
    uint64_t scope = 0;
    for (int i = 5; i < 13; ++i) scope = (scope << 8) | static_cast<uint8_t>(key[i]);
    scopes.insert(scope);
  }
  if (have_pack != want_pack) fault("pack record index differs from the pack records");
  for (const auto& [scope, counts] : want_counts) scopes.insert(scope);
  for (const uint64_t scope : scopes) {
    auto counts = read_pack_scope_counts(txn, store, shard, scope);
    if (!counts) {
      fault("pack scope counts: " + counts.error().display());
    } else if (*counts != want_counts[scope]) {
      fault("pack scope " + std::to_string(scope) + " counts " + std::to_string(counts->nodes) +
            "/" + std::to_string(counts->edges) + " for " +
            std::to_string(want_counts[scope].nodes) + "/" +
            std::to_string(want_counts[scope].edges) + " records");
    }
  }
  return faults;
}

// ---------------------------------------------------------------------------------------------
// The batches
// ---------------------------------------------------------------------------------------------

class GraphBatches {
 public:
  explicit GraphBatches(uint64_t seed) : rng_(seed) {}

  v1::EffectsBatch next(uint32_t shard) {
    v1::EffectsBatch b;
    b.set_shard_id(shard);
    clock_us_ += 1 + pick(60'000'000);
    b.set_created_at_us(clock_us_);
    if (pick(12) == 0) return pack_batch(shard);
    // Wipes and merges come alone, as the administration proposes them: the pre-flight follows a
    // batch's graph effects only up to the first of them.
    if (pick(12) == 0) {
      *b.add_effects() = wipe_or_merge();
      return b;
    }
    const int n = 1 + static_cast<int>(pick(7));
    for (int i = 0; i < n; ++i) *b.add_effects() = effect(shard, 0);
    return b;
  }

  // As `next`, with wipes and merges now and then among the other effects of a batch: what a
  // proposer that skips the pre-flight, or judged an older state, can still get committed.
  v1::EffectsBatch next_mixed(uint32_t shard) {
    v1::EffectsBatch b = next(shard);
    if (b.write_origin() == kOriginNormal && pick(4) == 0) {
      auto* effects = b.mutable_effects();
      *effects->Add() = wipe_or_merge();
      effects->SwapElements(static_cast<int>(pick(effects->size())), effects->size() - 1);
    }
    return b;
  }

 private:
  uint64_t pick(uint64_t n) { return rng_() % n; }
  // Node 6 is never put: edges onto it must be refused.
  types::Uuid16 node_id() { return U(static_cast<uint8_t>(1 + pick(6))); }
  types::Uuid16 edge_id() { return U(static_cast<uint8_t>(1 + pick(6)), 0xE0); }
  types::Uuid16 any_id() { return pick(2) ? node_id() : edge_id(); }
  types::Uuid16 pack_record() {
    return U(static_cast<uint8_t>(1 + pick(3)), static_cast<uint8_t>(0x51 + pick(2)));
  }
  std::string group() { return pick(4) == 0 ? "h" : "g"; }
  std::string words() {
    static const char* w[] = {"river", "stone", "lamp", "north", "quiet"};
    return std::string(w[pick(5)]) + " " + w[pick(5)];
  }
  std::string bad_uuid() { return pick(2) ? std::string(15, '\x01') : std::string(); }

  // A privileged batch of one of two Pack scopes: an install of nodes and an edge between them
  // (now and then one onto a node of the ordinary pool), or the scope's cleanup.
  v1::EffectsBatch pack_batch(uint32_t shard) {
    const uint64_t scope = 1 + pick(2);
    const std::string group = pack_group("p" + std::to_string(scope));
    auto pack_id = [&] {
      return U(static_cast<uint8_t>(1 + pick(3)), static_cast<uint8_t>(0x50 + scope));
    };
    std::vector<v1::Effect> effects;
    int32_t origin = kOriginPackInstall;
    if (pick(3) == 0) {
      origin = kOriginPackCleanup;
      effects.push_back(pack_wipe_effect(group, scope));
    } else {
      const types::Uuid16 a = pack_id();
      const types::Uuid16 b = pick(8) == 0 ? node_id() : pack_id();
      effects.push_back(put_node_effect(pack_node(a, scope, group, words())));
      if (a != b) effects.push_back(put_node_effect(pack_node(b, scope, group)));
      effects.push_back(put_edge_effect(
          pack_edge(U(static_cast<uint8_t>(pick(3)), static_cast<uint8_t>(0x60 + scope)), a, b,
                    scope, group)));
    }
    return privileged_batch(shard, origin, std::move(effects),
                            request_id16(static_cast<uint8_t>(pick(200))), clock_us_);
  }

  v1::Effect wipe_or_merge() {
    v1::Effect e;
    switch (pick(3)) {
      case 0:
        e.mutable_wipe_group()->set_group_id(pick(5) == 0 ? "" : group());
        break;
      case 1:
        e.mutable_wipe_data()->set_category(static_cast<v1::WipeCategory>(1 + pick(5)));
        e.mutable_wipe_data()->set_group_id(pick(3) == 0 ? "" : group());
        break;
      default: {
        auto* m = e.mutable_merge_entities();
        m->set_group_id(group());
        m->set_winner_uuid(B(node_id()));
        const int losers = 1 + static_cast<int>(pick(2));
        for (int i = 0; i < losers; ++i) m->add_loser_uuids(B(node_id()));
        break;
      }
    }
    return e;
  }

  v1::Effect effect(uint32_t shard, int depth) {
    switch (pick(22)) {
      case 0:
      case 1:
      case 2: {
        std::vector<uint32_t> labels;
        for (uint32_t l = 1; l <= 3; ++l) {
          if (pick(2)) labels.push_back(l);
        }
        v1::NodeRecord n = node(U(static_cast<uint8_t>(1 + pick(5))), words(), group(), labels);
        n.set_summary(words());
        if (pick(15) == 0) n.set_uuid(bad_uuid());
        return put_node_effect(std::move(n));
      }
      case 3:
      case 4:
      case 5: {
        v1::EdgeRecord e = edge(edge_id(), node_id(), node_id(), 1 + pick(2), group());
        e.set_fact(words());
        if (pick(3) == 0) e.add_episodes(B(U(static_cast<uint8_t>(pick(3)), 0xA0)));
        if (pick(6) == 0) e.set_dst_shard(shard + 1);
        if (pick(20) == 0) e.set_src(bad_uuid());
        // Onto a Pack record: never from an ordinary batch.
        if (pick(12) == 0) e.set_dst(B(pack_record()));
        if (pick(8) == 0) return mirror_effect(shard, put_edge_effect(std::move(e)), "LANDED");
        return put_edge_effect(std::move(e));
      }
      case 6:
      case 7:
        return delete_node_effect(pick(10) == 0 ? pack_record() : node_id(), pick(2) == 0);
      case 8:
      case 9:
        return delete_edge_effect(edge_id());
      case 10:
      case 11: {
        const bool on_edge = pick(2);
        std::vector<float> values;
        for (int i = 0; i < 3; ++i) values.push_back(static_cast<float>(pick(100)) / 8.0f);
        return set_vector_effect(on_edge ? edge_id() : node_id(), on_edge ? 1 : 0, values);
      }
      case 12: {
        v1::Effect e;
        e.mutable_delete_vector()->set_vkind(static_cast<uint32_t>(pick(2)));
        e.mutable_delete_vector()->set_uuid(B(any_id()));
        return e;
      }
      case 13: {
        v1::Effect e;
        const bool on_edge = pick(2);
        e.mutable_degrade_element()->set_element_uuid(B(on_edge ? edge_id() : node_id()));
        e.mutable_degrade_element()->set_is_edge(on_edge);
        e.mutable_degrade_element()->set_tier(static_cast<uint32_t>(1 + pick(3)));
        e.mutable_degrade_element()->set_restore(pick(3) == 0);
        return e;
      }
      case 14: {
        v1::Effect e;
        e.mutable_put_hebbian_weight()->set_edge_uuid(B(edge_id()));
        e.mutable_put_hebbian_weight()->set_weight_bits(0x3F000000u +
                                                        static_cast<uint32_t>(pick(9)));
        e.mutable_put_hebbian_weight()->set_potentiated(pick(2));
        return e;
      }
      case 15:
      case 16:
        return delete_edge_effect(edge_id());
      case 17:
        // A node effect landing here inside an envelope, now and then inside two.
        if (depth < 2 && pick(3) == 0) return mirror_effect(shard, effect(shard, depth + 1));
        return mirror_effect(shard, pick(2) ? delete_node_effect(node_id(), pick(2) == 0)
                                            : put_node_effect(node(node_id(), words(), group())));
      case 18:
        // Parked for another shard: nothing of it may land here.
        return mirror_effect(shard + 1, effect(shard, depth + 1));
      case 19: {
        v1::Effect e;
        auto* t = e.mutable_put_tree_ordinal();
        t->set_parent_uuid(B(node_id()));
        t->set_child_uuid(B(node_id()));
        t->set_ordinal(static_cast<uint32_t>(pick(4)));
        return e;
      }
      case 20: {
        v1::Effect e;
        e.mutable_put_unique_entity()->set_group_id(group());
        e.mutable_put_unique_entity()->set_normalized_name(words());
        e.mutable_put_unique_entity()->set_uuid(B(node_id()));
        return e;
      }
      default:
        // A record of another kind under a uuid one of the pool already has.
        if (pick(2)) {
          return put_node_effect(node(edge_id(), words(), group()));
        }
        return put_edge_effect(edge(node_id(), node_id(), node_id(), 1, group()));
    }
  }

  std::mt19937_64 rng_;
  int64_t clock_us_ = 1'700'000'000'000'000;
};

int batch_count() {
  if (const char* v = std::getenv("KELVARIN_APPLY_INVARIANT_BATCHES")) return std::atoi(v);
  return 400;
}

uint64_t first_seed() {
  if (const char* v = std::getenv("KELVARIN_APPLY_INVARIANT_SEED")) {
    return std::strtoull(v, nullptr, 10);
  }
  return 20261220;
}

enum class Outcome { RefusedBeforeProposal, RefusedWhenApplied, Applied };

class BatchInvariantsTest : public ApplyFixture {
 protected:
  // One batch the way a write reaches the store: pre-flighted at the proposal boundary and, when
  // it passes, applied on the fixture's store and on `twin`. Whatever happens, the store must be
  // sound afterwards; a refusal must leave nothing but the applied marker.
  Outcome run(const v1::EffectsBatch& b, const storage::Store& twin) {
    const StoreDump before = dump();
    const int32_t origin = static_cast<int32_t>(b.write_origin());
    auto pre = origin == kOriginNormal ? preflight_normal_batch(store(), kShard, b)
                                       : preflight_pack_batch(store(), kShard, b, origin);
    if (!pre) {
      EXPECT_TRUE(pre.error().is_deterministic_rejection()) << pre.error().display();
      return Outcome::RefusedBeforeProposal;
    }
    auto applied = apply(b);
    auto twin_applied = apply_on(twin, b);
    EXPECT_EQ(applied.has_value(), twin_applied.has_value());
    if (!applied) {
      EXPECT_EQ(without_marker(dump(), kShard), without_marker(before, kShard))
          << applied.error().display();
      return Outcome::RefusedWhenApplied;
    }
    for (const v1::Effect& e : b.effects()) {
      if (e.has_wipe_data() && e.wipe_data().category() == v1::WIPE_CATEGORY_POSTINGS) {
        postings_complete_ = false;
      }
    }
    const std::vector<std::string> faults = store_faults(store(), kShard, postings_complete_);
    EXPECT_TRUE(faults.empty()) << faults.size() << " faults, the first: " << faults.front()
                                << "\nbatch:\n"
                                << b.DebugString();
    return Outcome::Applied;
  }

  bool postings_complete_ = true;
};

TEST_F(BatchInvariantsTest, EveryAcceptedBatchLeavesASoundStoreAndTwinsAgree) {
  auto twin = open_another("twin");
  ASSERT_TRUE(twin);
  GraphBatches gen(first_seed());
  std::map<Outcome, int> outcomes;
  ::testing::internal::CaptureStderr();
  for (int i = 0; i < batch_count(); ++i) {
    SCOPED_TRACE(i);
    ++outcomes[run(gen.next(kShard), *twin)];
    // A fault stays in the store: the batch that made it is the one to read.
    if (::testing::Test::HasFailure()) break;
  }
  (void)::testing::internal::GetCapturedStderr();
  EXPECT_EQ(dump(*twin), dump());
  // Every road was taken often.
  for (const Outcome o :
       {Outcome::RefusedBeforeProposal, Outcome::RefusedWhenApplied, Outcome::Applied}) {
    EXPECT_GT(outcomes[o], batch_count() / 20) << static_cast<int>(o);
  }
}

// Batches applied as committed entries without any pre-flight, the way a replica meets an entry
// whose proposer judged an older state or skipped the check: each is applied or rejected with a
// deterministic rejection, never a failure that would stop the group, and two replicas agree.
TEST_F(BatchInvariantsTest, EveryCommittedBatchIsAppliedOrRejectedAlikeWithoutAPreFlight) {
  constexpr int kSequences = 5;
  std::vector<std::shared_ptr<storage::Store>> stores;
  for (int s = 0; s < 2 * kSequences; ++s) {
    stores.push_back(open_another("raw" + std::to_string(s)));
    ASSERT_TRUE(stores.back());
  }
  int rejected = 0;
  ::testing::internal::CaptureStderr();
  for (int s = 0; s < kSequences && !::testing::Test::HasFailure(); ++s) {
    const storage::Store& here = *stores[2 * s];
    const storage::Store& twin = *stores[2 * s + 1];
    GraphBatches gen(first_seed() + 1 + s);
    for (int i = 0; i < batch_count(); ++i) {
      SCOPED_TRACE(::testing::Message() << "sequence " << s << ", batch " << i);
      const v1::EffectsBatch b = gen.next_mixed(kShard);
      auto a = apply_on(here, b);
      auto t = apply_on(twin, b);
      ASSERT_EQ(a.has_value(), t.has_value()) << b.DebugString();
      if (!a) {
        ASSERT_TRUE(a.error().is_deterministic_rejection()) << a.error().display() << "\n"
                                                            << b.DebugString();
        EXPECT_EQ(a.error().display(), t.error().display());
        ++rejected;
      }
    }
    EXPECT_EQ(dump(twin), dump(here));
  }
  (void)::testing::internal::GetCapturedStderr();
  EXPECT_GT(rejected, batch_count() / 20);
}

// Batches whose outcome only the whole batch decides, over a small committed graph: nodes 1 to 5,
// edges 10 (1 to 2) and 11 (2 to 3), and edge 13 landed here from a node of another shard onto
// node 5. Those that would leave an edge without its endpoint, put one onto a node that is not
// there, or an embedding of nothing are refused before proposal, a missing endpoint in the words
// the apply would refuse the batch with; the shapes a statement writes pass, and leave a sound
// store.
TEST_F(BatchInvariantsTest, WholeBatchOutcomes) {
  std::vector<v1::Effect> committed;
  for (uint8_t n = 1; n <= 5; ++n) committed.push_back(put_node_effect(node(U(n))));
  committed.push_back(put_edge_effect(edge(U(10), U(1), U(2))));
  committed.push_back(put_edge_effect(edge(U(11), U(2), U(3))));
  committed.push_back(mirror_effect(kShard, put_edge_effect(edge(U(13), U(50), U(5))), "LANDED"));
  committed.push_back(set_vector_effect(U(1), 0, {0.5f}));

  v1::EdgeRecord moved = edge(U(10), U(2), U(3));
  v1::EdgeRecord to_other_shard = edge(U(15), U(1), U(9));
  to_other_shard.set_dst_shard(kShard + 1);
  const std::string keeps = "node deleted without detach keeps relationships";
  const std::string nothing = "set_vector element not found";
  const auto missing = [](const char* role, uint8_t node, uint8_t edge) {
    return fmt::format("{} node {} of edge {}", role, hex(U(node)), hex(U(edge)));
  };
  struct Case {
    const char* name;
    std::vector<v1::Effect> effects;
    std::string refusal;  // empty: accepted
    GraphError::Kind kind = GraphError::Kind::InvalidBatch;
  };
  const std::vector<Case> cases = {
      {"plain delete over a stored relationship", {delete_node_effect(U(1), false)}, keeps},
      {"plain delete over a relationship put earlier in the batch",
       {put_edge_effect(edge(U(12), U(4), U(1))), delete_node_effect(U(4), false)},
       keeps},
      {"plain delete of the destination of a landed relationship",
       {delete_node_effect(U(5), false)},
       keeps},
      {"plain delete inside an envelope landing here",
       {mirror_effect(kShard, delete_node_effect(U(3), false))},
       keeps},
      // Put back onto the node already gone: the apply refuses the put itself.
      {"plain delete whose relationship is deleted and put again",
       {delete_node_effect(U(1), false), delete_edge_effect(U(10)),
        put_edge_effect(edge(U(10), U(1), U(2)))},
       missing("src", 1, 10),
       GraphError::Kind::MissingEndpoint},
      {"plain delete, then a detach that finds the node gone",
       {delete_node_effect(U(1), false), delete_node_effect(U(1), true)},
       keeps},
      {"embedding of a uuid that is nothing", {set_vector_effect(U(9), 0, {1.0f})}, nothing},
      {"embedding of a node deleted earlier in the batch",
       {delete_node_effect(U(4), true), set_vector_effect(U(4), 0, {1.0f})},
       nothing},
      {"embedding of an edge deleted earlier in the batch",
       {delete_edge_effect(U(11)), set_vector_effect(U(11), 1, {1.0f})},
       nothing},
      {"embedding of an edge its endpoint's detach removed",
       {delete_node_effect(U(2), true), set_vector_effect(U(10), 1, {1.0f})},
       nothing},
      {"embedding of nothing landing here",
       {mirror_effect(kShard, set_vector_effect(U(9), 0, {1.0f}))},
       nothing},
      {"relationship to a node that is nothing",
       {put_edge_effect(edge(U(15), U(1), U(9)))},
       missing("dst", 9, 15),
       GraphError::Kind::MissingEndpoint},
      {"relationship from a node that is nothing",
       {put_edge_effect(edge(U(15), U(9), U(1)))},
       missing("src", 9, 15),
       GraphError::Kind::MissingEndpoint},
      {"relationship from a node deleted earlier in the batch",
       {delete_node_effect(U(4), true), put_edge_effect(edge(U(15), U(4), U(3)))},
       missing("src", 4, 15),
       GraphError::Kind::MissingEndpoint},
      {"relationship to a node put later in the batch",
       {put_edge_effect(edge(U(15), U(1), U(7))), put_node_effect(node(U(7)))},
       missing("dst", 7, 15),
       GraphError::Kind::MissingEndpoint},
      {"landed relationship to a node that is nothing",
       {mirror_effect(kShard, put_edge_effect(edge(U(16), U(60), U(9))), "LANDED")},
       missing("dst", 9, 16),
       GraphError::Kind::MissingEndpoint},

      {"the node first, then its relationship",
       {delete_node_effect(U(1), false), delete_edge_effect(U(10))},
       ""},
      {"the relationship gone with the detach of its other end",
       {delete_node_effect(U(3), false), delete_node_effect(U(2), true)},
       ""},
      {"the relationship moved between other nodes",
       {delete_node_effect(U(1), false), put_edge_effect(moved)},
       ""},
      {"the node deleted and put again",
       {delete_node_effect(U(1), false), put_node_effect(node(U(1), "back"))},
       ""},
      {"a node without relationships", {delete_node_effect(U(4), false)}, ""},
      {"a new node and its embedding",
       {put_node_effect(node(U(7))), set_vector_effect(U(7), 0, {1.0f})},
       ""},
      {"a new edge and its embedding",
       {put_edge_effect(edge(U(14), U(3), U(4))), set_vector_effect(U(14), 1, {1.0f})},
       ""},
      {"embeddings of a stored node and edge, either kind",
       {set_vector_effect(U(1), 1, {1.0f}), set_vector_effect(U(11), 0, {1.0f})},
       ""},
      {"an embedding parked for another shard",
       {mirror_effect(kShard + 1, set_vector_effect(U(9), 0, {1.0f}))},
       ""},
      {"relationship to a node put earlier in the batch",
       {put_node_effect(node(U(7))), put_edge_effect(edge(U(15), U(1), U(7)))},
       ""},
      {"relationship whose destination lives on another shard",
       {put_edge_effect(to_other_shard)},
       ""},
      {"landed relationship from a node of another shard",
       {mirror_effect(kShard, put_edge_effect(edge(U(16), U(60), U(4))), "LANDED")},
       ""},
      {"relationship parked for another shard",
       {mirror_effect(kShard + 1, put_edge_effect(edge(U(16), U(60), U(61))), "PARKED")},
       ""},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = open_another("case" + std::to_string(n++));
    ASSERT_TRUE(s);
    ASSERT_TRUE(apply_on(*s, batch(committed)));
    ASSERT_TRUE(store_faults(*s, kShard, true).empty());
    const v1::EffectsBatch b = batch(c.effects);
    auto pre = preflight_normal_batch(*s, kShard, b);
    if (!c.refusal.empty()) {
      ASSERT_FALSE(pre);
      EXPECT_EQ(pre.error().kind(), c.kind);
      EXPECT_EQ(*pre.error().text(), c.refusal);
      if (c.kind == GraphError::Kind::MissingEndpoint) {
        // The refusal the apply would give the committed batch.
        auto applied = apply_on(*s, b);
        ASSERT_FALSE(applied);
        EXPECT_EQ(applied.error().display(), pre.error().display());
      }
      continue;
    }
    ASSERT_TRUE(pre) << pre.error().display();
    ASSERT_TRUE(apply_on(*s, b));
    const std::vector<std::string> faults = store_faults(*s, kShard, true);
    EXPECT_TRUE(faults.empty()) << faults.front();
  }
}

// A batch whose request id the shard has applied is answered from its deduplication row, however
// the graph changed since: a retry of a relationship whose node was deleted in between is let
// through by the pre-flight and answered as before.
TEST_F(BatchInvariantsTest, ARetryOfAnAppliedBatchIsLeftToItsDeduplicationRow) {
  ASSERT_TRUE(apply(batch({put_node_effect(node(U(1))), put_node_effect(node(U(2)))})));
  v1::EffectsBatch first = batch({put_edge_effect(edge(U(10), U(1), U(2)))}, "retried");
  (*first.mutable_interned_etypes())["KNOWS"] = 6;
  ASSERT_TRUE(preflight_normal_batch(store(), kShard, first));
  auto applied = apply(first);
  ASSERT_TRUE(applied) << applied.error().display();
  ASSERT_TRUE(apply(batch({delete_node_effect(U(2), true)})));

  // The same batch from a fresh proposer would be refused now.
  v1::EffectsBatch fresh = first;
  fresh.set_request_id("fresh");
  EXPECT_FALSE(preflight_normal_batch(store(), kShard, fresh));

  auto pre = preflight_normal_batch(store(), kShard, first);
  ASSERT_TRUE(pre) << pre.error().display();
  auto again = apply(first);
  ASSERT_TRUE(again) << again.error().display();
  EXPECT_EQ(again->applied_index, applied->applied_index);
}

// Many relationships of one batch on a hub that already holds more than a page of them: the
// pre-flight checks the hub's incidence rows once for the whole batch, and still passes an intact
// hub and refuses a damaged one.
TEST_F(BatchInvariantsTest, ABatchOfEdgesOnAStoredHubIsJudgedAsTheApplyJudgesIt) {
  struct Case {
    const char* name;
    bool stray_row;
    const char* refusal;
  };
  const std::vector<Case> cases = {
      {"an intact hub", false, ""},
      {"a hub with a stray incidence row", true,
       "malformed data: endpoint incidence summary mismatch"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = open_another("hub" + std::to_string(n++));
    ASSERT_TRUE(s);
    std::vector<v1::Effect> stored = {put_node_effect(node(U(1))), put_node_effect(node(U(2)))};
    for (uint16_t k = 0; k < 300; ++k) {
      const Uuid16 e = U(static_cast<uint8_t>(k), static_cast<uint8_t>(100 + k / 256));
      stored.push_back(put_edge_effect(edge(e, k % 2 ? U(1) : U(2), k % 2 ? U(2) : U(1))));
    }
    ASSERT_TRUE(apply_on(*s, batch(stored)));
    if (c.stray_row) {
      auto txn = s->begin();
      ASSERT_TRUE(txn.put(s->cf(Cf::g_edge_incidence),
                          keys::endpoint_incidence_key(kShard, U(1), 0, U(99)), ""));
      ASSERT_TRUE(txn.commit());
    }
    std::vector<v1::Effect> more;
    for (uint8_t k = 0; k < 50; ++k) {
      more.push_back(put_edge_effect(edge(U(k, 150), k % 3 ? U(1) : U(2), U(1))));
    }
    const v1::EffectsBatch b = batch(more);
    auto pre = preflight_normal_batch(*s, kShard, b);
    if (*c.refusal == '\0') {
      ASSERT_TRUE(pre) << pre.error().display();
      ASSERT_TRUE(apply_on(*s, b));
      const std::vector<std::string> faults = store_faults(*s, kShard, true);
      EXPECT_TRUE(faults.empty()) << faults.front();
      continue;
    }
    ASSERT_FALSE(pre);
    EXPECT_EQ(pre.error().display(), c.refusal);
  }
}

}  // namespace
}  // namespace kelvarin::graph::apply
