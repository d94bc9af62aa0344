// A seeded history of committed data-shard entries and what two replicas are compared by: every
// replicated row of the shard, key by key and value by value, and the answers of the indexes kept
// beside the rows (full-text scope bitmaps, exhaustive vector searches, the pending-enrichment
// frontier and backlog).
//
// Compared rows: every row of every family a shard image carries, but for the outbox drain
// watermark (`s_meta` tag 0x07), which is the node's own. The families an image leaves out are
// node-local or rebuilt, and are compared through what is built from them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "raft/core/types.h"

namespace kelvarin::v1 {
class Effect;
}
namespace kelvarin::storage {
class Store;
}
namespace kelvarin::index::hnsw {
class HnswRegistry;
}
namespace kelvarin::index::bm25 {
class Bm25LiveScopes;
class Bm25DoclenCache;
class Bm25PostingCache;
}  // namespace kelvarin::index::bm25

namespace kelvarin::raft::testutil {

// The shard every entry of the history is built for.
inline constexpr uint32_t kReplicaShard = 7;

// Every vector of the effect (and of the effects its mirrors wrap) given four components, the
// dimension of the queries the indexes are compared with: a vector of another dimension would be
// in no answer, or leave a kind's index without one. Histories that mix dimensions in one kind
// have their own test in the routes test.
void four_components(v1::Effect& e);

// The committed entries of the history, at indexes 1 to n: the batch generator's batches, some of
// them interning labels, and one entry that does not decode.
std::vector<core::Entry> history(uint64_t seed, size_t n);

// The seed and length of the history the replica tests apply: KELVARIN_ROUTES_SEED and
// KELVARIN_ROUTES_ENTRIES when set, so that one failing history can be replayed or grown.
uint64_t routes_seed();
size_t routes_entries();

// Every replicated row of the shard, as (family, key) -> value.
using Rows = std::map<std::pair<size_t, std::string>, std::string>;
Rows replicated_rows(const storage::Store& st);

std::string hex(std::string_view s);

// The first rows where two row sets differ, for a readable failure.
std::string row_difference(const Rows& want, const Rows& got);

// The full-text documents a few scopes admit, one line per scope. Asking also brings the kept
// scope bitmaps forward over the batches applied since.
std::string scope_answers(const storage::Store& st, index::bm25::Bm25LiveScopes& scopes);

// What the indexes answer, rendered as lines: the scopes above, the full-text hits of
// `text_answers` (without caches), exhaustive vector searches of both kinds (every tag, and every
// tag but Pack tags), the live vector counts, the pending-enrichment frontier and backlog.
std::string answers(const storage::Store& st, index::hnsw::HnswRegistry& registry,
                    index::bm25::Bm25LiveScopes& scopes);

// What an engine keeps between full-text searches: the kept scope bitmaps (kept current by the
// apply), the document lengths and the posting lists, bounded in bytes.
struct TextSearchCaches {
  std::shared_ptr<index::bm25::Bm25LiveScopes> scopes;
  std::shared_ptr<index::bm25::Bm25DoclenCache> doclens;
  std::shared_ptr<index::bm25::Bm25PostingCache> postings;
};
TextSearchCaches text_search_caches(std::shared_ptr<index::bm25::Bm25LiveScopes> scopes,
                                    size_t posting_bytes);

// The top full-text hits (uuid and score bits) of a few queries over node and edge texts, under
// the scopes `scope_answers` asks about. Without caches, every search builds the scope bitmaps in
// its own transaction and reads every row; with them, it searches as an engine does, through the
// kept bitmaps and the caches, which must never change an answer.
std::string text_answers(const storage::Store& st, const TextSearchCaches* caches = nullptr);

}  // namespace kelvarin::raft::testutil
