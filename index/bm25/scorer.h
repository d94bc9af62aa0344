// Okapi BM25 over one shard's full-text rows: the statistics of a query's leaves, the exhaustive
// evaluation of any query tree, and a pruned evaluation of pure disjunctions that reads the full
// postings only of the leaves that can still change the top k and returns exactly what the
// exhaustive evaluation returns.
//
// All scoring arithmetic is 32-bit floating point in one fixed order, so every replica and both
// evaluation paths give bit-identical scores.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"
#include "tulmdb/error.h"
#include "types/uuid16.h"

namespace kelvarin::index::bm25 {

class AclFilter;
class Query;

class ScorerError {
 public:
  enum class Kind { Storage, Malformed };

  static ScorerError storage(tulmdb::TulmError e) { return ScorerError(std::move(e)); }
  // `what` is one of "t_post varint", "t_stat corpus", "t_stat varint", "t_stat doclen varint",
  // "t_stat doclen key uuid".
  static ScorerError malformed(std::string what) { return ScorerError(std::move(what)); }

  Kind kind() const { return storage_ ? Kind::Storage : Kind::Malformed; }
  const std::optional<tulmdb::TulmError>& storage_error() const { return storage_; }
  std::string display() const;

 private:
  explicit ScorerError(tulmdb::TulmError e) : storage_(std::move(e)) {}
  explicit ScorerError(std::string what) : what_(std::move(what)) {}
  std::optional<tulmdb::TulmError> storage_;
  std::string what_;
};

template <typename T>
using ScorerResult = std::expected<T, ScorerError>;

// The corpus totals of one field.
struct CorpusSummary {
  uint64_t doc_count = 0;
  uint64_t total_len = 0;
  friend bool operator==(const CorpusSummary&, const CorpusSummary&) = default;
};

struct Posting {
  types::Uuid16 doc;
  uint32_t tf;
};

// A posting list laid out for a walk in memory against one field's length table (the list a
// reader's `sorted_doclens` returns): each posting as the position of its document in that table
// (where its uuid is), with its term frequency and the document's length, so that scoring a
// posting reads the list alone. Positions ascend as uuids do. Postings of documents without a
// length row are left out: they never score.
struct CompactPostings {
  std::vector<uint32_t> ords;
  std::vector<uint32_t> tfs;
  std::vector<uint32_t> dls;
  // The (term frequency, length) pairs no other posting beats on both counts (a higher frequency
  // and a length no greater, or the same frequency and a shorter length), by descending frequency:
  // a leaf's best score over the list is the best over these.
  std::vector<std::pair<uint32_t, uint32_t>> frontier;
  // Per block of kBlock postings: the highest frequency and the shortest length in it, which
  // together bound a leaf's score over the block.
  static constexpr size_t kBlock = 128;
  std::vector<uint32_t> block_max_tf;
  std::vector<uint32_t> block_min_dl;

  size_t size() const { return ords.size(); }
  // Lays out `list` (ascending uuid) against `table` (ascending uuid, the field's lengths).
  static CompactPostings lay_out(const std::vector<Posting>& list,
                                 const std::vector<Posting>& table);
};

// Every kStep-th uuid of a length table, as two big-endian words: a builder finds a posting's
// document here first, in an array a fortieth of the table's size, and then among at most kStep
// rows of the table, instead of galloping over the table itself, whose rows miss the cache once
// the table is large.
struct TableSample {
  static constexpr size_t kStep = 32;
  std::vector<std::pair<uint64_t, uint64_t>> keys;  // the uuid of row j * kStep
  static TableSample of(const std::vector<Posting>& table);
};

// Lays a list out posting by posting as it is read, with nothing kept per posting beyond the
// layout itself: `add` takes postings in ascending uuid order.
class CompactPostingsBuilder {
 public:
  // `expected`: the postings to come, when known; `sample`: the table's, when kept.
  explicit CompactPostingsBuilder(const std::vector<Posting>& table, size_t expected = 0,
                                  const TableSample* sample = nullptr);
  // `uuid` points at the 16 bytes of the posting's document.
  void add(const uint8_t* uuid, uint32_t tf);
  void add(const types::Uuid16& doc, uint32_t tf) { add(doc.bytes().data(), tf); }
  CompactPostings finish() &&;

 private:
  const std::vector<Posting>& table_;
  const TableSample* sample_;
  size_t at_ = 0;  // no posting to come lies before this position of the table
  CompactPostings out_;
};

// The full-text rows of one shard as seen by one consistent snapshot. The store-backed reader
// decodes the rows and reports damaged ones as ScorerError::Malformed.
class PostingReader {
 public:
  virtual ~PostingReader() = default;
  // Appends every posting of (field, term) in ascending uuid order.
  virtual ScorerResult<void> read_postings(uint8_t field, std::string_view term,
                                           std::vector<Posting>& out) = 0;
  virtual ScorerResult<std::optional<uint32_t>> posting(uint8_t field, std::string_view term,
                                                        const types::Uuid16& doc) = 0;
  virtual ScorerResult<std::optional<uint32_t>> doclen(uint8_t field, const types::Uuid16& doc) = 0;
  // Every document length row of the field, in ascending uuid order.
  virtual ScorerResult<void> read_doclens(uint8_t field, std::vector<Posting>& out) = 0;
  // Missing row: both 0.
  virtual ScorerResult<CorpusSummary> corpus(uint8_t field) = 0;
  // Missing row: 0.
  virtual ScorerResult<uint64_t> df(uint8_t field, std::string_view term) = 0;

  // The posting list of (field, term), ascending uuid, as one shared list: a reader that keeps
  // lists between searches hands out its copy instead of reading the rows again.
  virtual ScorerResult<std::shared_ptr<const std::vector<Posting>>> shared_postings(
      uint8_t field, std::string_view term);
  // The list of (field, term) when the reader already holds it in memory, else null; never reads.
  virtual std::shared_ptr<const std::vector<Posting>> held_postings(uint8_t /*field*/,
                                                                    std::string_view /*term*/) {
    return nullptr;
  }
  // Every length of the field as one list held in memory (ascending uuid), or null when the
  // reader keeps none; a search then walks it alongside its ascending candidates.
  virtual ScorerResult<const std::vector<Posting>*> sorted_doclens(uint8_t /*field*/) {
    return nullptr;
  }
  // The list of (field, term) laid out against the table `sorted_doclens(field)` returns, or null
  // when the reader keeps no such table; a search over one field then walks positions instead of
  // uuids.
  virtual ScorerResult<std::shared_ptr<const CompactPostings>> compact_postings(
      uint8_t /*field*/, std::string_view /*term*/) {
    return std::shared_ptr<const CompactPostings>();
  }
  // The applied index of the rows this reader sees, when counts made over them may be kept
  // between searches (every reader that sees that index sees the same rows); none otherwise.
  virtual ScorerResult<std::optional<uint64_t>> counts_index() { return std::optional<uint64_t>(); }
};

// What recounting a field's statistics over the documents of one filter came to (the corpus
// totals of a field, the document frequency of a term), kept for the searches after it that use
// the same filter over rows of the same applied index: the recount walks every length of the
// field, which costs far more than the search of a rare term itself. Counts of one applied index
// are held at a time: counts of a newer index replace them all, those of an older one are not
// kept. Shared by the threads that search under the filter.
class AdmittedCounts {
 public:
  static constexpr size_t kMaxTerms = 4096;

  std::optional<CorpusSummary> corpus(uint64_t applied, uint8_t field) const;
  void keep_corpus(uint64_t applied, uint8_t field, CorpusSummary corpus);
  std::optional<uint64_t> df(uint64_t applied, uint8_t field, std::string_view term) const;
  // At most kMaxTerms frequencies are held: past that they start again from none.
  void keep_df(uint64_t applied, uint8_t field, std::string_view term, uint64_t df);

 private:
  // Whether counts of `applied` may be kept, dropping older ones (with `mu_` held).
  bool admit_locked(uint64_t applied);
  mutable std::mutex mu_;
  std::optional<uint64_t> applied_;
  std::map<uint8_t, CorpusSummary> corpora_;
  // Keyed by the field byte followed by the term.
  std::map<std::string, uint64_t, std::less<>> dfs_;
};

// Consulted once per candidate that passed the ACL filter, before it is scored: false drops the
// candidate, an error ends the search. An implementation reads through its own transaction.
class CandidateAdmission {
 public:
  virtual ~CandidateAdmission() = default;
  virtual ScorerResult<bool> allows(const types::Uuid16& doc) = 0;
};

class AdmitAllCandidates final : public CandidateAdmission {
 public:
  ScorerResult<bool> allows(const types::Uuid16&) override { return true; }
};

// Statistics of one field gathered over several shards. A term missing from `dfs` has document
// frequency 0.
struct GlobalFieldStats {
  std::map<std::string, uint64_t, std::less<>> dfs;
  uint64_t doc_count = 0;
  float avgdl = 0;
};

// Cross-shard statistics, per field id: a leaf is scored with the statistics of its own field, and
// with the shard's own statistics when the map has no entry for that field.
using GlobalStats = std::map<uint8_t, GlobalFieldStats>;

struct ScoredDoc {
  types::Uuid16 doc;
  float score;
  friend bool operator==(const ScoredDoc&, const ScoredDoc&) = default;
};

using SearchResult = std::vector<ScoredDoc>;

namespace scorer {

inline constexpr float kK1 = 1.2f;
inline constexpr float kB = 0.75f;

// ln(((N - df + 0.5) / (df + 0.5)) + 1) in 32-bit floats; negative when df exceeds N.
float idf(uint64_t n, uint64_t df);

// One leaf's BM25 score of a document with term frequency tf and length dl.
float term_score(float idf, uint32_t tf, uint32_t dl, float avgdl);

// The field a leaf searches: its name when that names one of the five fields, else the default.
uint8_t resolve_field(const std::optional<std::string>& name, uint8_t default_field);

ScorerResult<SearchResult> search(PostingReader& reader, uint8_t default_field, const Query& query,
                                  const AclFilter& acl, size_t k);
ScorerResult<SearchResult> search_with_admission(PostingReader& reader, uint8_t default_field,
                                                 const Query& query, const AclFilter& acl,
                                                 CandidateAdmission& admission, size_t k);
ScorerResult<SearchResult> search_with_global_stats_and_admission(
    PostingReader& reader, uint8_t default_field, const Query& query, const AclFilter& acl,
    CandidateAdmission& admission, size_t k, const GlobalStats* global);

// The two evaluation paths, reachable on their own so that they can be compared. The pruned
// disjunction requires a query made only of OR nodes and leaves.
ScorerResult<SearchResult> search_exhaustive(PostingReader& reader, uint8_t default_field,
                                             const Query& query, const AclFilter& acl,
                                             CandidateAdmission& admission, size_t k,
                                             const GlobalStats* global);
ScorerResult<SearchResult> search_disjunction(PostingReader& reader, uint8_t default_field,
                                              const Query& query, const AclFilter& acl,
                                              CandidateAdmission& admission, size_t k,
                                              const GlobalStats* global);

// A shard's statistics of one field over the documents `acl` admits: the stored totals under an
// allow-all filter, else recounted document by document. Every term gets an entry.
ScorerResult<std::pair<CorpusSummary, std::map<std::string, uint64_t>>>
filtered_corpus_contribution(PostingReader& reader, uint8_t field,
                             const std::vector<std::string>& terms, const AclFilter& acl);
ScorerResult<CorpusSummary> corpus_summary(PostingReader& reader, uint8_t field);
ScorerResult<std::map<std::string, uint64_t>> term_df(PostingReader& reader, uint8_t field,
                                                      const std::vector<std::string>& terms);
// The idf of one term from the stored totals (an unseen term in an empty field: ln 2).
ScorerResult<float> term_idf(PostingReader& reader, uint8_t field, std::string_view term);

}  // namespace scorer
}  // namespace kelvarin::index::bm25

KELVARIN_DISPLAY_FORMATTER(kelvarin::index::bm25::ScorerError);
