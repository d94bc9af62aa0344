// The full-text index kept in a shard's data store: the posting sink over an applying
// transaction, doc-id assignment, the ACL tag of a record, the per-tag doc-id bitmaps (and their
// cache), and the reader through which the scorer sees the rows.
//
// Rows: `t_post` (field, term, record) = term frequency; `t_stat` document lengths, document
// frequencies and per-field corpus totals; `d_docid` record uuid <-> doc id; the next doc id in
// `s_meta`. All are replicated state, written only while a committed batch is applied.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "graph/error.h"
#include "index/bm25/postings.h"
#include "index/bm25/scope_bitmaps.h"
#include "index/bm25/scorer.h"
#include "storage/column_families.h"
#include "tulmdb/error.h"
#include "types/acl_tag.h"
#include "types/uuid16.h"

namespace kelvarin::tulmdb {
class Txn;
}
namespace kelvarin::storage {
class Store;
struct MemoryBudget;
}  // namespace kelvarin::storage

namespace kelvarin::index::bm25 {

// The running-sum rows that every record of a batch changes again and again (the corpus totals of
// a field, the next doc id, the frequency of a common term), held in memory between their first
// and their last change in the batch. A row is read through the transaction at its first touch
// and written through it at its first change, exactly when a sink without held rows reads and
// writes it; later changes stay here until `flush` writes each changed row's last value once. A
// commit keeps the last write of each key at the place of its first, so the stored rows (and the
// order the commit numbers them in) are the same as with a write at every change.
//
// The held values are what the transaction would show: nothing else may read or write these rows
// through the transaction between a change and the next `flush`, which also forgets every row so
// that the next touch reads afresh.
//
// Document frequencies are not read at their change: most terms of a batch are in one of its
// records only, so holding their rows saved nothing and each cost a point read where it changed.
// Their changes are kept, in order, until `flush`, which reads all their rows in one multiple
// read, brings each through its changes in turn and writes it once if they changed it.
class HeldStatRows {
 public:
  HeldStatRows();
  ~HeldStatRows();
  HeldStatRows(const HeldStatRows&) = delete;
  HeldStatRows& operator=(const HeldStatRows&) = delete;

  struct Row {
    storage::Cf cf;
    // The row as the transaction would show it now; none when it is absent.
    std::optional<std::string> value;
    // The transaction holds a write of this row from this batch.
    bool written = false;
    // Changed since its last write through the transaction.
    bool pending = false;
    // Corpus totals the row stands for, once read from `value`; while `totals_only`, `value` has
    // not been encoded from them since they changed, and `flush` encodes it.
    bool totals_known = false;
    bool totals_only = false;
    uint64_t doc_count = 0;
    uint64_t total_len = 0;
  };

  // The row under (cf, key), read through `txn` when not held yet. The pointer stays valid until
  // the next `touch` or `flush`.
  tulmdb::Result<Row*> touch(tulmdb::Txn& txn, const storage::Store& store, storage::Cf cf,
                             std::string_view key);
  // Gives the touched row `key` a new value (none deletes it).
  tulmdb::Status change(tulmdb::Txn& txn, const storage::Store& store, std::string_view key,
                        Row& row, std::optional<std::string> value);
  // Adds `delta` to the document frequency row `key` of `t_stat` at the next `flush`, after the
  // changes kept before it.
  void bump_df(std::string_view key, int64_t delta);
  // Writes every pending row and forgets them all. A frequency row that is not a varint fails it.
  graph::GraphStatus flush(tulmdb::Txn& txn, const storage::Store& store);
  size_t held() const;

 private:
  struct Rows;
  std::unique_ptr<Rows> rows_;
};

// Writes the posting changes of one record into the applying transaction. The first failure is
// kept and every later call is ignored, so the failed record's rows may be partly written in the
// transaction; the caller returns the error and the batch does not commit. With held rows, the
// document frequencies and corpus totals go through them.
class TulmPostingSink final : public PostingSink {
 public:
  TulmPostingSink(tulmdb::Txn& txn, const storage::Store& store, uint32_t shard,
                  HeldStatRows* held = nullptr)
      : txn_(txn), store_(store), shard_(shard), held_(held) {}

  void put_post(uint8_t field, std::string_view term, const types::Uuid16& doc,
                uint32_t tf) override;
  void del_post(uint8_t field, std::string_view term, const types::Uuid16& doc) override;
  void set_doclen(uint8_t field, const types::Uuid16& doc, uint32_t len) override;
  void del_doclen(uint8_t field, const types::Uuid16& doc) override;
  void bump_df(uint8_t field, std::string_view term, int64_t delta) override;
  void bump_corpus(uint8_t field, int64_t doc_delta, int64_t len_delta) override;

  const graph::GraphStatus& status() const { return status_; }
  // The length the last `set_doclen` wrote, if any.
  std::optional<uint32_t> written_doclen() const { return written_doclen_; }

 private:
  // Reads the row (cf, key), asks `next` for its new value (none: leave it as it is; an inner
  // none: delete it) and writes that.
  template <typename F>
  void update_row(storage::Cf cf, std::string_view key, F&& next);
  // `bump_corpus` through the held rows.
  void bump_held_corpus(uint8_t field, int64_t doc_delta, int64_t len_delta);

  graph::GraphStatus status_;
  std::optional<uint32_t> written_doclen_;
  tulmdb::Txn& txn_;
  const storage::Store& store_;
  uint32_t shard_;
  HeldStatRows* held_;
};

// Gives a newly indexed record its doc id, then brings its postings from `old` to `next`. With
// held rows, the next doc id and the statistics rows go through them (see `HeldStatRows`).
graph::GraphStatus maintain_postings(tulmdb::Txn& txn, const storage::Store& store, uint32_t shard,
                                     const types::Uuid16& doc, std::optional<DocRef> old,
                                     std::optional<DocRef> next, const Tokenizer& tokenizer,
                                     HeldStatRows* held = nullptr);
// A record indexed for the first time: the doc id it was given and the length row written for
// its field.
struct FirstIndexed {
  uint32_t docid = 0;
  uint8_t field = 0;
  uint32_t length = 0;
};

// The same for versions whose texts the caller has already extracted (`fields::extract`). With
// `first`, a version without an old text that is given a doc id by this call reports what its
// rows now hold there; otherwise `first` is left empty. With `untouched`, true when the call
// wrote no row: both versions have the same text and the record already had its doc id.
graph::GraphStatus maintain_extracted_postings(
    tulmdb::Txn& txn, const storage::Store& store, uint32_t shard, const types::Uuid16& doc,
    const postings::ExtractedText& before, const postings::ExtractedText& after,
    const Tokenizer& tokenizer, HeldStatRows* held = nullptr,
    std::optional<FirstIndexed>* first = nullptr, bool* untouched = nullptr);

// The tag a record's `acl_tag` bytes file it under in the scope bitmaps (none: not a valid tag).
std::optional<types::AclTag> filed_tag(std::string_view acl_tag);

// The shard's applied index as `txn` sees it (a missing row is 0), for keying what a search
// keeps; none when nothing read now may be kept: a row that is not 8 bytes, or an image being
// installed. An install commits the image's applied marker before the rest of its rows, in
// transactions of their own, with its flag set from before the first to after the last: a
// snapshot that sees the flag can see the image's index over part of the image's rows.
tulmdb::Result<std::optional<uint64_t>> applied_index_for_caches(tulmdb::Txn& txn,
                                                                 const storage::Store& store,
                                                                 uint32_t shard);

// The record's doc id, in its own read transaction; doc ids survive the record's deletion.
graph::GraphResult<std::optional<uint32_t>> read_docid(const storage::Store& store, uint32_t shard,
                                                       const types::Uuid16& doc);

// The ACL tag of the node (preferred) or edge with this uuid; none when neither exists or the
// stored tag is not a valid 9-byte tag.
graph::GraphResult<std::optional<types::AclTag>> acl_tag_of(tulmdb::Txn& txn,
                                                            const storage::Store& store,
                                                            uint32_t shard,
                                                            const types::Uuid16& doc);

// Every assigned doc id filed under its record's current tag, in one read transaction.
graph::GraphResult<Bm25ScopeBitmaps> build_bm25_scope_bitmaps(const storage::Store& store,
                                                              uint32_t shard);
// The same build as `txn` sees the rows.
graph::GraphResult<Bm25ScopeBitmaps> build_bm25_scope_bitmaps_in(tulmdb::Txn& txn,
                                                                 const storage::Store& store,
                                                                 uint32_t shard);

// One scope's admitted documents over one build of the scope bitmaps, as a filter the scorer
// takes, with the counts that searches under it made (see `AdmittedCounts`).
struct Bm25ScopeView {
  std::shared_ptr<const Bm25ScopeBitmaps> bitmaps;
  Roaring allowed;
  mutable AdmittedCounts counts;

  // A filter over this view; it must not outlive the view.
  Bm25AllowedFilter filter() const { return Bm25AllowedFilter(allowed, *bitmaps, &counts); }
};

// The scope bitmaps of one shard, kept between searches. Doc ids and ACL tags change only when a
// batch is applied, and applying a batch advances the shard's applied index in the same
// transaction, so a build stays valid for as long as the applied index it was read with.
class Bm25ScopeCache {
 public:
  // The bitmaps as of the latest committed state: the cached ones when the applied index is
  // unchanged, else a fresh build (which then replaces the cached one).
  graph::GraphResult<std::shared_ptr<const Bm25ScopeBitmaps>> get(const storage::Store& store,
                                                                  uint32_t shard);

  // The documents a scope admits over the bitmaps `get` gives: of the listed tags that have a
  // bitmap, or with `tags` absent of every group and content tag. The view of the cached build is
  // kept beside it (up to kMaxViews scopes, the least recently used going first), with the counts
  // that searches under it make; a build that is not the cached one gets a view of its own.
  graph::GraphResult<std::shared_ptr<const Bm25ScopeView>> view(
      const storage::Store& store, uint32_t shard,
      const std::optional<std::vector<types::AclTag>>& tags);
  static constexpr size_t kMaxViews = KeptScopeViews::kMax;

  // Builds done so far (a cache hit builds nothing), views made so far, and records decoded by
  // the builds so far.
  uint64_t builds() const;
  uint64_t views_made() const;
  uint64_t records_decoded() const;

  // What a build learnt of each record's bytes, for the next build (defined with the build).
  struct RecordDigests;

 private:
  mutable std::mutex mu_;
  std::optional<uint64_t> applied_;
  std::shared_ptr<const Bm25ScopeBitmaps> bitmaps_;
  uint64_t builds_ = 0;
  // Views over `bitmaps_` only.
  KeptScopeViews views_;
  uint64_t views_made_ = 0;
  // Of the records behind `bitmaps_`: a record whose bytes a later build finds unchanged is not
  // decoded again (most batches touch few records, and decoding every record is most of a build),
  // and a build that files every doc id as before keeps `bitmaps_` and its views.
  std::shared_ptr<const RecordDigests> digests_;
  uint64_t decoded_ = 0;
};

// The document lengths of one shard, per field, kept between searches: a search then finds a
// candidate's length in memory instead of with a point read. Lengths, like doc ids and tags, change
// only when a batch is applied, which advances the applied index in the same transaction, so a
// field's lengths stay valid for as long as the applied index they were read with.
//
// Only for transactions that have written nothing: a reader's own unapplied writes would be
// filed under the applied index it started from.
class Bm25DoclenCache {
 public:
  // (document, length), ascending uuid, with the sample through which lists are laid out
  // against them.
  struct Lengths : std::vector<Posting> {
    TableSample sample;
  };

  // The lengths of `field` as `txn` sees them: the cached ones when they were read at the applied
  // index `txn` sees, else a fresh read through `txn` (which then replaces them, unless older).
  ScorerResult<std::shared_ptr<const Lengths>> get(tulmdb::Txn& txn, const storage::Store& store,
                                                   uint32_t shard, uint8_t field);
  // The same, with the applied index `txn` sees (none when its row is not 8 bytes) already read
  // by the caller.
  ScorerResult<std::shared_ptr<const Lengths>> get(tulmdb::Txn& txn, const storage::Store& store,
                                                   uint32_t shard, uint8_t field,
                                                   std::optional<uint64_t> applied);

  // Files lengths read elsewhere at applied index `applied` (unless newer ones are held), as a
  // read through a transaction at that index would.
  void keep(uint8_t field, uint64_t applied, std::shared_ptr<const Lengths> lengths);

  // Reads done so far (a cache hit reads nothing).
  uint64_t builds() const;

 private:
  struct Entry {
    uint64_t applied;
    std::shared_ptr<const Lengths> lengths;
  };
  mutable std::mutex mu_;
  std::map<uint8_t, Entry> fields_;
  uint64_t builds_ = 0;
};

// Decoded posting lists of one shard, kept between searches so that a popular term is not read
// row by row on every search. Like lengths, a list stays valid for as long as the applied index it
// was read with. The cache holds at most `max_bytes` of lists: a list larger than that is never
// kept, and when a new list does not fit, lists of older applied indexes go first, then the least
// recently used.
//
// Only for transactions that have written nothing (see the length cache).
class Bm25PostingCache {
 public:
  static constexpr size_t kDefaultMaxBytes = size_t{64} << 20;
  explicit Bm25PostingCache(size_t max_bytes = kDefaultMaxBytes) : max_bytes_(max_bytes) {}

  // The bound a node gives its lists: a tenth of its memory budget, and never less than the
  // default. Searches walk the same long lists again and again; a bound below their total makes
  // every search read some of them afresh.
  static size_t bytes_for(const storage::MemoryBudget& budget);

  // The list of (field, term) as `txn` sees it at applied index `applied`.
  ScorerResult<std::shared_ptr<const std::vector<Posting>>> get(tulmdb::Txn& txn,
                                                                const storage::Store& store,
                                                                uint32_t shard, uint64_t applied,
                                                                uint8_t field,
                                                                std::string_view term);

  // The list of (field, term) when one read at applied index `applied` is held, else null;
  // never reads.
  std::shared_ptr<const std::vector<Posting>> held(uint64_t applied, uint8_t field,
                                                   std::string_view term) const;

  // The list of (field, term) as `txn` sees it at applied index `applied`, laid out against
  // `table`, the field's lengths read at that index. A held layout is used only while the table
  // it was laid out against is the one given.
  ScorerResult<std::shared_ptr<const CompactPostings>> get_compact(
      tulmdb::Txn& txn, const storage::Store& store, uint32_t shard, uint64_t applied,
      uint8_t field, std::string_view term,
      const std::shared_ptr<const Bm25DoclenCache::Lengths>& table);

  // The statistics rows a search reads for its leaves, kept like the lists: the document
  // frequency of (field, term) and the corpus totals of `field` when read at applied index
  // `applied`, else none; and keeping one read at `applied`.
  std::optional<uint64_t> held_df(uint64_t applied, uint8_t field, std::string_view term) const;
  void keep_df(uint64_t applied, uint8_t field, std::string_view term, uint64_t df);
  std::optional<CorpusSummary> held_corpus(uint64_t applied, uint8_t field) const;
  void keep_corpus(uint64_t applied, uint8_t field, CorpusSummary corpus);

  // Lists read from the store so far (a cache hit reads nothing), and bytes held now.
  uint64_t reads() const;
  size_t bytes() const;

 private:
  struct Entry {
    uint64_t applied;
    std::shared_ptr<const std::vector<Posting>> list;
    mutable uint64_t used = 0;  // the tick of its last use
  };
  struct CompactEntry {
    uint64_t applied;
    // Not kept alive by the entry: once the table is gone, so is the layout's use.
    std::weak_ptr<const Bm25DoclenCache::Lengths> table;
    std::shared_ptr<const CompactPostings> list;
    mutable uint64_t used = 0;
  };
  static size_t cost(const std::vector<Posting>& list) {
    return list.size() * sizeof(Posting) + 64;
  }
  static size_t cost(const CompactPostings& list) {
    return list.size() * 3 * sizeof(uint32_t) + 64;
  }
  // Makes room for `need` bytes (with `mu_` held): lists of applied indexes older than `applied`
  // go first, then the least recently used, down to three quarters of the bound, so that a full
  // cache does not sort its entries again at every read.
  void make_room(size_t need, uint64_t applied);
  // The plain list under `key` read at `applied`, marked as just used, or null (with `mu_` held).
  std::shared_ptr<const std::vector<Posting>> held_locked(std::string_view key,
                                                          uint64_t applied) const;
  // Files a list just read (with `mu_` held), unless it alone exceeds the bound or the entry
  // already under `key` was read at a newer applied index.
  template <typename Map, typename E>
  void keep_read(Map& map, std::string&& key, E&& entry);
  // Looked up by view: a search asks for every leaf's list and frequency.
  struct KeyHash {
    using is_transparent = void;
    size_t operator()(std::string_view key) const { return std::hash<std::string_view>{}(key); }
  };
  template <typename V>
  using KeyMap = std::unordered_map<std::string, V, KeyHash, std::equal_to<>>;
  mutable std::mutex mu_;
  mutable uint64_t tick_ = 0;
  const size_t max_bytes_;
  // Keyed by the field byte followed by the term.
  KeyMap<Entry> lists_;
  KeyMap<CompactEntry> compact_;
  struct DfEntry {
    uint64_t applied;
    uint64_t df;
  };
  static size_t cost(const std::string& key, const DfEntry&) { return key.size() + 64; }
  KeyMap<DfEntry> dfs_;
  size_t df_bytes_ = 0;
  std::map<uint8_t, std::pair<uint64_t, CorpusSummary>> corpora_;
  size_t bytes_ = 0;
  uint64_t reads_ = 0;
};

// The rows of one shard as the scorer reads them, through the caller's transaction. With a
// document length cache, lengths come from the cache (see its note on read-only transactions).
class StorePostingReader final : public PostingReader {
 public:
  StorePostingReader(tulmdb::Txn& txn, const storage::Store& store, uint32_t shard,
                     Bm25DoclenCache* doclens = nullptr, Bm25PostingCache* postings = nullptr)
      : txn_(txn), store_(store), shard_(shard), doclen_cache_(doclens), posting_cache_(postings) {}

  ScorerResult<void> read_postings(uint8_t field, std::string_view term,
                                   std::vector<Posting>& out) override;
  ScorerResult<std::optional<uint32_t>> posting(uint8_t field, std::string_view term,
                                                const types::Uuid16& doc) override;
  ScorerResult<std::optional<uint32_t>> doclen(uint8_t field, const types::Uuid16& doc) override;
  ScorerResult<void> read_doclens(uint8_t field, std::vector<Posting>& out) override;
  ScorerResult<CorpusSummary> corpus(uint8_t field) override;
  ScorerResult<uint64_t> df(uint8_t field, std::string_view term) override;
  ScorerResult<std::shared_ptr<const std::vector<Posting>>> shared_postings(
      uint8_t field, std::string_view term) override;
  std::shared_ptr<const std::vector<Posting>> held_postings(uint8_t field,
                                                            std::string_view term) override;
  ScorerResult<const std::vector<Posting>*> sorted_doclens(uint8_t field) override;
  // With both caches: the list laid out against the lengths `sorted_doclens` gives.
  ScorerResult<std::shared_ptr<const CompactPostings>> compact_postings(
      uint8_t field, std::string_view term) override;
  // With a list cache: the applied index it files this reader's lists under.
  ScorerResult<std::optional<uint64_t>> counts_index() override { return cache_index(); }

  // Files what this reader keeps in (and finds in) the caches under `index` instead of the applied
  // index its transaction sees: the caller knows the full-text rows at `index` to be the ones the
  // transaction sees (see `Bm25LiveScopes::view`), which also spares reading the applied index.
  StorePostingReader& with_cache_index(uint64_t index) {
    applied_ = std::optional<uint64_t>(index);
    return *this;
  }

 private:
  ScorerResult<void> scan_doclens(uint8_t field, std::vector<Posting>& out);
  // The cached lengths of `field`, fetched from the cache once per reader.
  ScorerResult<const std::shared_ptr<const Bm25DoclenCache::Lengths>*> cached_doclens(
      uint8_t field);
  // The applied index this reader's transaction sees, read once.
  ScorerResult<std::optional<uint64_t>> applied_index();
  // The applied index under which the list cache files what this reader reads: none without a
  // cache, or before the store's first batch.
  ScorerResult<std::optional<uint64_t>> cache_index();

  tulmdb::Txn& txn_;
  const storage::Store& store_;
  uint32_t shard_;
  Bm25DoclenCache* doclen_cache_;
  Bm25PostingCache* posting_cache_;
  std::map<uint8_t, std::shared_ptr<const Bm25DoclenCache::Lengths>> doclens_;
  // The applied index this reader's transaction sees, read once (or the index given in its
  // stead); none before the first batch.
  std::optional<std::optional<uint64_t>> applied_;
};

}  // namespace kelvarin::index::bm25
