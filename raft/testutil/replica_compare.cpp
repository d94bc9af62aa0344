/*
 * Provides the two halves of a replica comparison: a seeded history of entries to apply, and
 * renderings of the store that results. replicated_rows() gives the raw rows, while answers()
 * gives text describing what full-text, vector and pending-work queries return. Errors are written
 * into that text, so a replica that fails a query differs from one that answers it. Equal replicas
 * can then be checked by plain equality, with row_difference() explaining a mismatch in rows.
 */
#include "raft/testutil/replica_compare.h"

#include <fmt/core.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <optional>
#include <random>

#include "graph/apply/testutil/batch_generator.h"
#include "graph/enrich_index.h"
#include "index/bm25/fields.h"
#include "index/bm25/posting_store.h"
#include "index/bm25/query.h"
#include "index/bm25/scope_bitmaps.h"
#include "index/bm25/scorer.h"
#include "index/bm25/tokenizer.h"
#include "index/hnsw/registry.h"
#include "proto/canonical.h"
#include "storage/column_families.h"
#include "storage/keys.h"
#include "storage/store.h"

namespace kelvarin::raft::testutil {

using namespace graph::apply::testing;
using storage::Cf;
namespace keys = storage::keys;

// Pads vectors to four components, the length of the queries in answers(). An empty one becomes
// 0.25, 0.5, 0.75, 1; one that has two values gains 0.75 and 1; longer ones are left alone. A
// mirrored effect is handled by recursion, since its vector sits one level down.
void four_components(v1::Effect& e) {
  if (e.has_mirror()) four_components(*e.mutable_mirror()->mutable_effect());
  if (!e.has_set_vector()) return;
  auto* values = e.mutable_set_vector()->mutable_values();
  while (values->size() < 4) values->Add(0.25f * static_cast<float>(values->size() + 1));
}

uint64_t routes_seed() {
  // Read as decimal; text that does not start with a number gives 0, not the default.
  if (const char* v = std::getenv("KELVARIN_ROUTES_SEED")) return std::strtoull(v, nullptr, 10);
  return 20261220;
}

size_t routes_entries() {
  // A value of 0 yields an empty history.
  if (const char* v = std::getenv("KELVARIN_ROUTES_ENTRIES")) return std::strtoull(v, nullptr, 10);
  return 160;
}

std::vector<core::Entry> history(uint64_t seed, size_t n) {
  BatchGenerator gen(seed);
  // A second random stream, seeded differently from the generator's. Adding or removing one draw
  // shifts the later choices for the same seed, so a seed noted from an earlier run would no
  // longer give the same history.
  std::mt19937_64 rng(seed ^ 0x5eed);
  std::vector<core::Entry> out;
  for (uint64_t i = 1; i <= n; ++i) {
    core::Entry e;
    e.index = i;
    // Entries 1 to 49 get term 1 and entries 50 to 99 term 2; with 160 entries the last has term
    // 4.
    e.term = 1 + i / 50;
    v1::EffectsBatch b = gen.next(kReplicaShard);
    for (v1::Effect& effect : *b.mutable_effects()) {
      four_components(effect);
      // Most wipes of the whole shard become wipes of one group, so that the history ends with
      // a shard worth comparing.
      if (rng() % 8 != 0) {
        // An empty group id is the form that covers the whole shard. About seven in eight of these
        // are narrowed to "h", and the draw is made for each effect, wipe or not.
        if (effect.has_wipe_group() && effect.wipe_group().group_id().empty()) {
          effect.mutable_wipe_group()->set_group_id("h");
        }
        if (effect.has_wipe_data() && effect.wipe_data().group_id().empty()) {
          effect.mutable_wipe_data()->set_group_id("h");
        }
      }
    }
    // More vectors than the generator sets, so that the vector indexes have something to answer.
    if (b.write_origin() == 0 && rng() % 2 == 0) {
      const auto id = static_cast<uint8_t>(1 + rng() % 12);
      *b.add_effects() = set_vector_effect(
          rng() % 3 ? U(id) : U(id, 0xE0), static_cast<uint32_t>(rng() % 2),
          {static_cast<float>(rng() % 100), 1.0f, static_cast<float>(rng() % 7), 2.0f});
    }
    if (rng() % 12 == 0) (*b.mutable_interned())[fmt::format("Label{}", rng() % 3)] = 7;
    // One entry, a third of the way in (53 of 160), carries three raw bytes in place of an encoded
    // batch. Its batch was still generated, so the entries after it do not depend on the swap.
    // Below three entries n / 3 is 0 and no entry is replaced.
    e.data = i == n / 3 ? std::string("\xff\xff\xff", 3) : proto::encode_canonical(b);
    out.push_back(std::move(e));
  }
  return out;
}

// Collects this shard's rows from the families marked as part of a snapshot, read through one
// transaction. The family's index is part of the map key, so equal keys in two families stay
// apart; kDataFamilies and column_families() must therefore share one order.
Rows replicated_rows(const storage::Store& st) {
  Rows out;
  const std::string prefix = keys::shard_prefix(kReplicaShard);
  const std::string drain_watermark = keys::meta_key(kReplicaShard, 0x07);
  auto txn = st.begin();
  for (size_t i = 0; i < storage::kDataFamilyCount; ++i) {
    if (!storage::kDataFamilies[i].in_snapshot) continue;
    auto it = txn.new_iterator(st.column_families()[i]);
    for (it.seek(prefix); it.valid() && it.key().starts_with(prefix); it.next()) {
      // Left out so that replicas that differ in this row alone still compare equal.
      if (i == storage::cf_index(Cf::s_meta) && it.key() == drain_watermark) continue;
      out[{i, std::string(it.key())}] = std::string(it.value());
    }
    // A scan cut short by an error also ends the loop, and without this check it would pass for a
    // complete one.
    EXPECT_TRUE(it.status());
  }
  return out;
}

std::string hex(std::string_view s) {
  std::string out;
  for (unsigned char c : s) out += fmt::format("{:02x}", c);
  return out;
}

// Returns an empty string when the maps are equal. Output stops after eight lines, and missing or
// changed rows come before extra ones, so eight of those hide any extras.
std::string row_difference(const Rows& want, const Rows& got) {
  std::string out;
  int shown = 0;
  auto show = [&](const std::pair<size_t, std::string>& k, const std::string& what) {
    if (++shown > 8) return;
    out += fmt::format("  {} {}: {}\n", storage::kDataFamilies[k.first].name, hex(k.second), what);
  };
  for (const auto& [k, v] : want) {
    auto it = got.find(k);
    if (it == got.end()) {
      show(k, "missing");
    } else if (it->second != v) {
      show(k, fmt::format("value {} instead of {}", hex(it->second), hex(v)));
    }
  }
  for (const auto& [k, v] : got) {
    if (!want.contains(k)) show(k, fmt::format("extra, value {}", hex(v)));
  }
  return out;
}

std::string scope_answers(const storage::Store& st, index::bm25::Bm25LiveScopes& scopes) {
  std::string out;
  using types::AclTag;
  const std::vector<std::optional<std::vector<AclTag>>> scope_sets = {
      std::nullopt,
      std::vector<AclTag>{AclTag::group_for("g")},
      std::vector<AclTag>{AclTag::group_for("h"), AclTag::group_for("")},
      std::vector<AclTag>{AclTag::pack(1)},
      std::vector<AclTag>{AclTag::pack(2), AclTag::group_for("g")},
  };
  // Each scope gets a transaction of its own, and an error in one does not stop the others. The
  // printed number is the position in the list, with 0 for the scope without tags.
  for (size_t i = 0; i < scope_sets.size(); ++i) {
    auto txn = st.begin();
    auto view = scopes.view(txn, st, scope_sets[i]);
    out += fmt::format("full-text scope {}:", i);
    if (!view) {
      out += " error " + view.error().display() + "\n";
      continue;
    }
    for (uint32_t id : (*view)->allowed) out += fmt::format(" {}", id);
    out += "\n";
  }
  return out;
}

std::string answers(const storage::Store& st, index::hnsw::HnswRegistry& registry,
                    index::bm25::Bm25LiveScopes& scopes) {
  std::string out = scope_answers(st, scopes) + text_answers(st);
  const std::vector<std::vector<float>> queries = {{1.0f, 2.0f, 3.0f, 4.0f}, {300, 10, 0, 150}};
  for (uint8_t kind = 0; kind < 2; ++kind) {
    for (const bool packs : {true, false}) {
      for (const auto& q : queries) {
        // Runs each query with and without packs: the callback chooses which set of vectors the
        // search may return, and the bitmaps it is offered are not used.
        auto r = registry.search_allowed(
            kReplicaShard, kind, q, 1000, 1000, [&](const index::hnsw::AclBitmaps&) {
              return packs ? registry.allowed_all(kReplicaShard, kind)
                           : registry.allowed_non_pack(kReplicaShard, kind);
            });
        out += fmt::format("vectors kind {} packs {}:", kind, packs);
        if (!r) {
          out += " error " + r.error().display() + "\n";
          continue;
        }
        // Equal scores (equal vectors) come in no particular order.
        std::sort(r->begin(), r->end(), [](const auto& x, const auto& y) {
          return x.score != y.score ? x.score > y.score : x.uuid < y.uuid;
        });
        for (const auto& s : *r) out += fmt::format(" {}={}", hex(B(s.uuid)), s.score);
        out += "\n";
      }
    }
  }
  // How many vectors each index holds live, those filed under no tag (of a uuid with no record)
  // included.
  for (const auto& size : registry.index_sizes()) {
    if (size.shard == kReplicaShard)
      out += fmt::format("vectors kind {} live {}\n", size.kind, size.live_count);
  }
  // Frontier and backlog are printed in the order returned, unlike the vector hits above, so a
  // difference in order alone also shows up.
  auto frontier = graph::enrich_index::pending_frontier(st, kReplicaShard, std::nullopt);
  if (!frontier) {
    out += "frontier error " + frontier.error().display() + "\n";
  } else {
    for (const auto& f : *frontier) {
      out += fmt::format("frontier {} {} {} {} state {}\n", f.group_id, hex(f.session_uuid),
                         hex(B(f.episode)), f.seq, static_cast<int>(f.checkpoint.state()));
    }
  }
  auto backlog = graph::enrich_index::pending_backlog(st, kReplicaShard, std::nullopt, 100);
  if (!backlog) {
    out += "backlog error " + backlog.error().display() + "\n";
  } else {
    for (const auto& b : *backlog) {
      out += fmt::format("backlog {} {} {}\n", b.group_id, hex(b.session_uuid), b.count);
    }
  }
  return out;
}

namespace {

// Holds the same tag sets in the same order as scope_answers(), so a scope number means the same
// in both outputs. Allocated once and kept for the life of the process, which avoids destruction
// at exit.
const std::vector<std::optional<std::vector<types::AclTag>>>& text_scopes() {
  using types::AclTag;
  static const auto* scopes = new std::vector<std::optional<std::vector<AclTag>>>{
      std::nullopt,
      std::vector<AclTag>{AclTag::group_for("g")},
      std::vector<AclTag>{AclTag::group_for("h"), AclTag::group_for("")},
      std::vector<AclTag>{AclTag::pack(1)},
      std::vector<AclTag>{AclTag::pack(2), AclTag::group_for("g")},
  };
  return *scopes;
}

// One search: the scope's documents from the kept bitmaps with the caches, as an engine's
// full-text scan does, or from bitmaps built in the search's own transaction.
std::string one_search(const storage::Store& st, const TextSearchCaches* caches,
                       const std::optional<std::vector<types::AclTag>>& tags, uint8_t field,
                       const index::bm25::Query& query) {
  namespace bm25 = index::bm25;
  auto txn = st.begin();
  // These own the bitmaps and counts handed to `allowed`. Declared before it, they are destroyed
  // after it and stay alive throughout the search.
  std::shared_ptr<const bm25::Bm25ScopeView> view;
  std::optional<bm25::Bm25ScopeBitmaps> built;
  std::optional<bm25::Bm25AllowedFilter> allowed;
  std::optional<uint64_t> rows_index;
  if (caches) {
    std::optional<uint64_t> applied;
    auto kept = caches->scopes->view(txn, st, tags, &applied, &rows_index);
    if (!kept) return " error " + kept.error().display();
    // Lengths are shared with the cache only when the view reported an applied index to file them
    // under.
    if (applied) caches->scopes->share_lengths(*applied, field, *caches->doclens, rows_index);
    view = std::move(*kept);
    allowed.emplace(view->allowed, *view->bitmaps, &view->counts);
  } else {
    auto b = bm25::build_bm25_scope_bitmaps_in(txn, st, kReplicaShard);
    if (!b) return " error " + b.error().display();
    built.emplace(std::move(*b));
    Roaring docs;
    // The scope is the union of its tags' documents: a tag without a bitmap adds nothing, and an
    // empty list allows no documents. Without a list, the documents outside packs are searched.
    if (tags) {
      for (const auto& tag : *tags) {
        if (const Roaring* bits = built->bitmap(tag)) docs |= *bits;
      }
    } else {
      docs = built->union_non_pack();
    }
    allowed.emplace(std::move(docs), *built);
  }
  bm25::StorePostingReader reader(txn, st, kReplicaShard, caches ? caches->doclens.get() : nullptr,
                                  caches ? caches->postings.get() : nullptr);
  // Set only on the cached path, and only if the view supplied it; otherwise the reader runs
  // without a cache index.
  if (rows_index) reader.with_cache_index(*rows_index);
  auto hits = bm25::scorer::search(reader, field, query, *allowed, 8);
  if (!hits) return " error " + hits.error().display();
  std::string out;
  for (const auto& h : *hits) {
    // Scores are printed as their bits, 1.0 as 3f800000, so a difference in the last bit between
    // the cached and uncached paths is visible.
    out += fmt::format(" {}={:08x}", hex(B(h.doc)), std::bit_cast<uint32_t>(h.score));
  }
  return out;
}

}  // namespace

// The scopes are shared with the caller, while the length and posting caches start empty on each
// call.
TextSearchCaches text_search_caches(std::shared_ptr<index::bm25::Bm25LiveScopes> scopes,
                                    size_t posting_bytes) {
  return TextSearchCaches{std::move(scopes), std::make_shared<index::bm25::Bm25DoclenCache>(),
                          std::make_shared<index::bm25::Bm25PostingCache>(posting_bytes)};
}

// Runs six searches in each of five scopes, giving thirty lines. Without caches each search builds
// its bitmaps from the store, so comparing that text with a cached run over the same store checks
// the caches. A query that does not parse replaces the whole result with its error.
std::string text_answers(const storage::Store& st, const TextSearchCaches* caches) {
  namespace bm25 = index::bm25;
  static const bm25::Tokenizer tokenizer;
  struct Search {
    uint8_t field;
    const char* text;
  };
  static const Search searches[] = {
      {bm25::kNodeNameAndSummary, "alice"},
      {bm25::kNodeNameAndSummary, "bob OR paris OR notes"},
      {bm25::kNodeNameAndSummary, "meeting AND runs"},
      {bm25::kNodeNameAndSummary, "w1 OR w14 OR w27 OR quickly"},
      {bm25::kEdgeNameAndFact, "alice OR meeting"},
      {bm25::kEdgeNameAndFact, "paris quickly notes"},
  };
  std::string out;
  for (const Search& s : searches) {
    auto query = bm25::query::parse(s.text, tokenizer);
    if (!query) return "query error " + query.error().display();
    for (size_t i = 0; i < text_scopes().size(); ++i) {
      out += fmt::format("text field {} \"{}\" scope {}:", s.field, s.text, i);
      out += one_search(st, caches, text_scopes()[i], s.field, *query);
      out += "\n";
    }
  }
  return out;
}

}  // namespace kelvarin::raft::testutil
