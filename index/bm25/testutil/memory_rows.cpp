/*
 * Keeps postings, document lengths, document frequencies and corpus totals in separate ordered
 * maps, and answers reads from them. A write to one map never adjusts another, so a test can set
 * statistics that disagree with the rows. Reads of absent keys succeed with an empty, zero or null
 * answer. The list-returning reads depend on the public switches, and `compact_postings` also
 * needs an earlier `sorted_doclens` call for the same field, which fills the length table it lays
 * postings out against.
 */
#include "index/bm25/testutil/memory_rows.h"

namespace kelvarin::index::bm25::testutil {

void MemoryRows::put_post(uint8_t field, std::string_view term, const types::Uuid16& doc,
                          uint32_t tf) {
  posts_[{field, std::string(term)}][doc] = tf;
}
void MemoryRows::del_post(uint8_t field, std::string_view term, const types::Uuid16& doc) {
  auto it = posts_.find({field, std::string(term)});
  if (it == posts_.end()) return;
  it->second.erase(doc);
  // Reads treat a missing term and an empty one alike, so dropping the emptied inner map changes
  // no answer.
  if (it->second.empty()) posts_.erase(it);
}
void MemoryRows::set_doclen(uint8_t field, const types::Uuid16& doc, uint32_t len) {
  doclens_[field][doc] = len;
}
void MemoryRows::del_doclen(uint8_t field, const types::Uuid16& doc) { doclens_[field].erase(doc); }
void MemoryRows::bump_df(uint8_t field, std::string_view term, int64_t delta) {
  const TermKey key{field, std::string(term)};
  // A count that returns to zero loses its entry: deltas of 1, 1 and -2 leave nothing stored, and
  // `df` then answers 0.
  if ((dfs_[key] += delta) == 0) dfs_.erase(key);
}
void MemoryRows::bump_corpus(uint8_t field, int64_t doc_delta, int64_t len_delta) {
  auto& c = corpus_[field];
  c.first += doc_delta;
  c.second += len_delta;
}

ScorerResult<void> MemoryRows::read_postings(uint8_t field, std::string_view term,
                                             std::vector<Posting>& out) {
  // Counted before the lookup, so a read of a term without postings counts too; `held_postings`
  // and `compact_postings` leave the counter alone.
  ++postings_lists_read;
  auto it = posts_.find({field, std::string(term)});
  if (it == posts_.end()) return {};
  // Appends in ascending document order and does not clear `out` first.
  for (const auto& [doc, tf] : it->second) out.push_back({doc, tf});
  return {};
}
ScorerResult<std::optional<uint32_t>> MemoryRows::posting(uint8_t field, std::string_view term,
                                                          const types::Uuid16& doc) {
  ++point_reads;
  auto it = posts_.find({field, std::string(term)});
  if (it == posts_.end()) return std::nullopt;
  auto d = it->second.find(doc);
  if (d == it->second.end()) return std::nullopt;
  return d->second;
}
ScorerResult<std::optional<uint32_t>> MemoryRows::doclen(uint8_t field, const types::Uuid16& doc) {
  auto it = doclens_.find(field);
  if (it == doclens_.end()) return std::nullopt;
  auto d = it->second.find(doc);
  if (d == it->second.end()) return std::nullopt;
  return d->second;
}
ScorerResult<void> MemoryRows::read_doclens(uint8_t field, std::vector<Posting>& out) {
  auto it = doclens_.find(field);
  if (it == doclens_.end()) return {};
  for (const auto& [doc, len] : it->second) out.push_back({doc, len});
  return {};
}
std::shared_ptr<const std::vector<Posting>> MemoryRows::held_postings(uint8_t field,
                                                                      std::string_view term) {
  // Null says the list is not held; a held term without postings gets an empty list instead.
  if (!lists_in_memory || (held && !held(term))) return nullptr;
  auto list = std::make_shared<std::vector<Posting>>();
  auto it = posts_.find(TermKey(field, std::string(term)));
  if (it != posts_.end()) {
    for (const auto& [doc, tf] : it->second) list->push_back({doc, tf});
  }
  return list;
}

ScorerResult<const std::vector<Posting>*> MemoryRows::sorted_doclens(uint8_t field) {
  if (!lists_in_memory) return nullptr;
  std::vector<Posting>& list = sorted_lengths_[field];
  // `read_doclens` appends, so without this a second call would double the entries. The next call
  // for the field rewrites the list behind any pointer returned earlier.
  list.clear();
  if (auto r = read_doclens(field, list); !r) return std::unexpected(r.error());
  return &list;
}
ScorerResult<std::shared_ptr<const CompactPostings>> MemoryRows::compact_postings(
    uint8_t field, std::string_view term) {
  // The lengths are those copied by the last `sorted_doclens` call; a later `set_doclen` shows
  // only after another one. `held` is not consulted here.
  auto table = sorted_lengths_.find(field);
  if (!lists_in_memory || !compact || table == sorted_lengths_.end()) {
    return std::shared_ptr<const CompactPostings>();
  }
  std::vector<Posting> list;
  auto it = posts_.find(TermKey(field, std::string(term)));
  if (it != posts_.end()) {
    for (const auto& [doc, tf] : it->second) list.push_back({doc, tf});
  }
  return std::make_shared<const CompactPostings>(CompactPostings::lay_out(list, table->second));
}

ScorerResult<CorpusSummary> MemoryRows::corpus(uint8_t field) {
  auto it = corpus_.find(field);
  if (it == corpus_.end()) return CorpusSummary{};
  return CorpusSummary{static_cast<uint64_t>(it->second.first),
                       static_cast<uint64_t>(it->second.second)};
}
ScorerResult<uint64_t> MemoryRows::df(uint8_t field, std::string_view term) {
  auto it = dfs_.find({field, std::string(term)});
  return it == dfs_.end() ? 0 : static_cast<uint64_t>(it->second);
}

}  // namespace kelvarin::index::bm25::testutil
