// Full-text rows held in ordered maps: a posting sink and a posting reader over the same data,
// for tests of the scorer that need exact control of the rows (a posting without a length row,
// hand-set statistics).
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include "index/bm25/postings.h"
#include "index/bm25/scorer.h"

namespace kelvarin::index::bm25::testutil {

class MemoryRows : public PostingSink, public PostingReader {
 public:
  void put_post(uint8_t field, std::string_view term, const types::Uuid16& doc,
                uint32_t tf) override;
  void del_post(uint8_t field, std::string_view term, const types::Uuid16& doc) override;
  void set_doclen(uint8_t field, const types::Uuid16& doc, uint32_t len) override;
  void del_doclen(uint8_t field, const types::Uuid16& doc) override;
  void bump_df(uint8_t field, std::string_view term, int64_t delta) override;
  void bump_corpus(uint8_t field, int64_t doc_delta, int64_t len_delta) override;

  ScorerResult<void> read_postings(uint8_t field, std::string_view term,
                                   std::vector<Posting>& out) override;
  ScorerResult<std::optional<uint32_t>> posting(uint8_t field, std::string_view term,
                                                const types::Uuid16& doc) override;
  ScorerResult<std::optional<uint32_t>> doclen(uint8_t field, const types::Uuid16& doc) override;
  ScorerResult<void> read_doclens(uint8_t field, std::vector<Posting>& out) override;
  ScorerResult<CorpusSummary> corpus(uint8_t field) override;
  ScorerResult<uint64_t> df(uint8_t field, std::string_view term) override;
  std::shared_ptr<const std::vector<Posting>> held_postings(uint8_t field,
                                                            std::string_view term) override;
  ScorerResult<const std::vector<Posting>*> sorted_doclens(uint8_t field) override;
  ScorerResult<std::shared_ptr<const CompactPostings>> compact_postings(
      uint8_t field, std::string_view term) override;

  // When set, the reader behaves as one with cached lists: it offers every field's lengths as one
  // sorted list, and holds in memory the posting list of every term for which `held` answers
  // true (every term when `held` is empty).
  bool lists_in_memory = false;
  std::function<bool(std::string_view term)> held;
  // With `lists_in_memory`, also lays every list out against the field's lengths, so that a
  // search over one field walks positions.
  bool compact = false;

  // Reads served so far, by kind, to show which rows a search touched.
  size_t postings_lists_read = 0;
  size_t point_reads = 0;

 private:
  using TermKey = std::pair<uint8_t, std::string>;
  std::map<TermKey, std::map<types::Uuid16, uint32_t>> posts_;
  std::map<uint8_t, std::map<types::Uuid16, uint32_t>> doclens_;
  std::map<TermKey, int64_t> dfs_;
  std::map<uint8_t, std::vector<Posting>> sorted_lengths_;
  std::map<uint8_t, std::pair<int64_t, int64_t>> corpus_;
};

}  // namespace kelvarin::index::bm25::testutil
