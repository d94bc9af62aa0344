// The engine's per-shard search entry points that need nothing of the hybrid search layer: the
// nearest nodes of one group (entity resolution) and this shard's BM25 corpus statistics for a
// cross-shard search. Both run the engine's read preparation first: the read level where one
// applies, and the catch-up of the vector indexes to the applied raft index.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "exec/engine.h"
#include "index/bm25/scorer.h"
#include "kelvarin/v1/records.pb.h"
#include "types/uuid16.h"

namespace kelvarin::exec {

// One node of a group near the query vector.
struct NearestHit {
  types::Uuid16 uuid;
  v1::NodeRecord node;
  float score = 0;
};

// A shard's statistics of one BM25 field under a scope: document count and total length, and
// each query term's document frequency.
struct Bm25Contribution {
  index::bm25::CorpusSummary summary;
  std::map<std::string, uint64_t> dfs;
};

// The candidates the vector index is asked for to answer k: max(4k, k + 32), saturating.
uint64_t nearest_candidates(uint64_t k);

}  // namespace kelvarin::exec
