// The full-text procedures `db.index.fulltext.queryNodes` and
// `db.index.fulltext.queryRelationships`: one BM25 field of the shard's full-text index, scored
// under the caller's scope, each hit bound with its score.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cypher/plan.h"
#include "exec/ops.h"
#include "index/bm25/posting_store.h"
#include "storage/budget.h"

namespace kelvarin::exec {

inline constexpr std::string_view kFulltextQueryNodes = "db.index.fulltext.queryNodes";
inline constexpr std::string_view kFulltextQueryRelationships =
    "db.index.fulltext.queryRelationships";

// The BM25 field a full-text index name scores; none for an unknown name (exact spelling).
std::optional<uint8_t> fulltext_field(std::string_view index_name);

// The output column of `default_name`: the alias (or the name) of the first yield entry named
// so, else the default name itself.
std::string yield_column(const std::vector<cypher::YieldItem>& yields,
                         std::string_view default_name);

// What full-text scans of one engine share between read statements.
struct Bm25Caches {
  index::bm25::Bm25ScopeCache scopes;
  // The shard's scope bitmaps as each statement's snapshot sees them, kept current by the
  // engine's apply path where it has one; used instead of `scopes` when set.
  std::shared_ptr<index::bm25::Bm25LiveScopes> live;
  index::bm25::Bm25DoclenCache doclens;
  index::bm25::Bm25PostingCache postings{
      index::bm25::Bm25PostingCache::bytes_for(storage::memory_budget::global())};
};

namespace ops {
// The operator of one full-text procedure call over a base row. A node hit is read with
// `fields` only: what the statement reads of it.
OperatorPtr bm25_scan(Row base, const cypher::PlanNode::ProcedureCall& call, QueryEnv& env,
                      const graph::NodeFields& fields = graph::NodeFields::everything());
}  // namespace ops

}  // namespace kelvarin::exec
