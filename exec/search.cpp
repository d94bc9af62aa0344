// `Engine::nearest_in_group` and `Engine::bm25_corpus_contribution_scoped`.
#include "exec/search.h"

#include <algorithm>
#include <limits>

#include "exec/text_scan.h"
#include "graph/read.h"
#include "index/bm25/posting_store.h"
#include "index/bm25/scope_bitmaps.h"
#include "index/hnsw/registry.h"

namespace kelvarin::exec {

namespace {
// Answers two read queries for one shard: the nodes of a group nearest to a vector, and the BM25
// counts of a corpus under a scope. Both return empty at once when the input asks for nothing,
// then bring their read state up to date, and only then open the store transaction they read from.
// The vector path lets the index propose candidates and the node records decide; the BM25 path
// counts postings through a filter built from scope bitmaps.
constexpr size_t kNearestEf = 256;
}

// Each bound is compared before the arithmetic, so a huge k gives the maximum instead of wrapping
// to a small number. The additive term wins for small k and the factor from 11 on: k = 10 gives
// max(40, 42) = 42, k = 11 gives max(44, 43) = 44.
uint64_t nearest_candidates(uint64_t k) {
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  const uint64_t four_k = k > kMax / 4 ? kMax : 4 * k;
  const uint64_t plus = k > kMax - 32 ? kMax : k + 32;
  return std::max(four_k, plus);
}

// Makes a single index search, so fewer than k hits come back when the checks below drop too many
// candidates.
EngineResult<std::vector<NearestHit>> Engine::nearest_in_group(std::string_view group_id,
                                                               uint8_t vector_kind,
                                                               std::span<const float> query,
                                                               size_t k, float min_score) {
  std::vector<NearestHit> out;
  if (query.empty() || k == 0) return out;
  auto applied = applied_index();
  if (!applied) return engine_fail(std::move(applied.error()));
  if (auto r = refresh_hnsw(*applied); !r) return engine_fail(std::move(r.error()));

  const types::AclTag group = types::AclTag::group_for(group_id);
  {
    auto bitmaps = hnsw_->bitmaps(shard_, vector_kind);
    // The lock covers only this early exit and is released with the block, before the search
    // starts.
    std::shared_lock lock(bitmaps->mu);
    // The group never had a vector of this kind.
    if (bitmaps->value.bitmap(group) == nullptr) return out;
  }
  const uint64_t candidates = nearest_candidates(k);
  // The group's ids are read again with the graph they index.
  auto hits = hnsw_->search_allowed(
      shard_, vector_kind, query,
      static_cast<size_t>(std::min<uint64_t>(candidates, std::numeric_limits<size_t>::max())),
      kNearestEf, [&group](const index::hnsw::AclBitmaps& bitmaps) {
        const Roaring* b = bitmaps.bitmap(group);
        // The bitmap is looked up anew after the lock was dropped, so null is handled again; an
        // empty set allows no id.
        return b != nullptr ? *b : Roaring();
      });
  if (!hits) return engine_fail(EngineError::hnsw_maintenance(hits.error().display()));

  auto txn = store_->begin();
  for (const auto& hit : *hits) {
    if (out.size() >= k) break;
    if (hit.score < min_score) continue;
    auto node = graph::read::get_node(txn, *store_, shard_, hit.uuid);
    if (!node) return engine_fail(EngineError::exec(ExecError::graph(std::move(node.error()))));
    // A candidate whose record is gone or now belongs to another group is skipped without counting
    // towards k; the surplus candidates make up for it.
    if (!*node || (*node)->group_id() != group_id) continue;
    out.push_back(NearestHit{hit.uuid, std::move(**node), hit.score});
  }
  return out;
}

EngineResult<std::map<uint8_t, Bm25Contribution>> Engine::bm25_corpus_contribution_scoped(
    std::span<const uint8_t> fields, const std::vector<std::string>& terms,
    ReadConsistency consistency, uint32_t stale_lag_ms,
    const std::optional<std::vector<types::AclTag>>& scope) {
  std::map<uint8_t, Bm25Contribution> out;
  if (fields.empty()) return out;
  if (auto p = prepare_read(consistency, stale_lag_ms); !p) {
    return engine_fail(std::move(p.error()));
  }
  // The bitmaps as the counting transaction sees them: counts over documents of one state only.
  auto txn = store_->begin();
  // Both stay empty when there are no live bitmaps, and then the length sharing and the cache
  // index below are skipped.
  std::optional<uint64_t> applied;
  std::optional<uint64_t> rows;  // the index the caches file these rows under
  auto view = bm25_caches_->live ? bm25_caches_->live->view(txn, *store_, scope, &applied, &rows)
                                 : bm25_caches_->scopes.view(*store_, shard_, scope);
  if (!view) return engine_fail(EngineError::exec(ExecError::graph(std::move(view.error()))));
  // The lengths kept beside the bitmaps, so that the counting does not read them again.
  if (applied) {
    for (uint8_t field : fields) {
      bm25_caches_->live->share_lengths(*applied, field, bm25_caches_->doclens, rows);
    }
  }
  const index::bm25::Bm25AllowedFilter filter = (*view)->filter();
  index::bm25::StorePostingReader reader(txn, *store_, shard_, &bm25_caches_->doclens,
                                         &bm25_caches_->postings);
  if (rows) reader.with_cache_index(*rows);
  for (uint8_t field : fields) {
    auto c = index::bm25::scorer::filtered_corpus_contribution(reader, field, terms, filter);
    if (!c) return engine_fail(EngineError::exec(ExecError::scorer(c.error().display())));
    // Keyed by field, so a field listed twice is counted twice but reported once.
    out[field] = Bm25Contribution{c->first, std::move(c->second)};
  }
  return out;
}

}  // namespace kelvarin::exec
