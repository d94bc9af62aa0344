// `Bm25ScopeBitmaps`: for one shard, the full-text doc ids filed under each ACL tag, so that a set
// of visible scopes becomes one bitmap and a membership test per candidate (`Bm25AllowedFilter`).
// `Bm25LiveScopes`: the bitmaps of one shard kept current between searches, from what the apply
// path reports of each batch.
#pragma once

#include <absl/container/flat_hash_map.h>

#include <array>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <roaring/roaring.hh>
#include <unordered_map>
#include <vector>

#include "graph/error.h"
#include "index/bm25/acl_filter.h"
#include "index/bm25/fields.h"
#include "types/acl_tag.h"
#include "types/uuid16.h"

namespace kelvarin::tulmdb {
class Txn;
}
namespace kelvarin::storage {
class Store;
}

namespace kelvarin::index::bm25 {

struct Bm25ScopeView;
class Bm25ScopeBitmaps;
class Bm25DoclenCache;

// The view of `bitmaps` a scope admits: the documents of the listed tags that have a bitmap, or
// with `tags` absent of every group and content tag.
std::shared_ptr<const Bm25ScopeView> make_scope_view(
    std::shared_ptr<const Bm25ScopeBitmaps> bitmaps,
    const std::optional<std::vector<types::AclTag>>& tags);

// The views made over one version of the scope bitmaps, one per scope; past `kMax` scopes the
// least recently used goes. Its owner's lock guards it.
class KeptScopeViews {
 public:
  static constexpr size_t kMax = 64;
  // The view kept for `tags`, marked as just used; null when there is none.
  std::shared_ptr<const Bm25ScopeView> find(const std::optional<std::vector<types::AclTag>>& tags);
  // Keeps `view` as the one for `tags` (which has none yet).
  void keep(const std::optional<std::vector<types::AclTag>>& tags,
            std::shared_ptr<const Bm25ScopeView> view);
  void clear() { views_.clear(); }
  // Every kept view with its scope, least recently used first; none is kept after.
  std::vector<
      std::pair<std::optional<std::vector<types::AclTag>>, std::shared_ptr<const Bm25ScopeView>>>
  take();

 private:
  struct Kept {
    std::optional<std::vector<types::AclTag>> tags;
    std::shared_ptr<const Bm25ScopeView> view;
    uint64_t used = 0;
  };
  std::vector<Kept> views_;
  uint64_t tick_ = 0;
};

// What one applied batch did to the scope bitmaps: for each record whose rows it may have changed,
// its doc id and tag as the batch left them (none: the record is not filed). `complete` is false
// when the batch may have changed records without reporting them (a wipe, an installed pack):
// the bitmaps must then be built again.
struct ScopeDelta {
  struct Entry {
    types::Uuid16 uuid;
    std::optional<uint32_t> id;
    std::optional<types::AclTag> tag;
    // The fields (bit f for field f) whose length row of the record the batch may have changed,
    // and each one's row as the batch left it (none: no row).
    uint8_t fields = 0;
    std::array<std::optional<uint32_t>, kFieldCount> lens{};
  };
  bool complete = true;
  std::vector<Entry> entries;
};

class Bm25ScopeBitmaps {
 public:
  // Open addressing: a search probes the map once per candidate, and bringing the bitmaps forward
  // files thousands of documents at a time.
  using DocIds = absl::flat_hash_map<types::Uuid16, uint32_t, std::hash<types::Uuid16>>;

  Bm25ScopeBitmaps() = default;

  // Files `id` (the doc id of `uuid`) under `tag`, taking it out of the tag it was filed under.
  void insert(const types::AclTag& tag, const types::Uuid16& uuid, uint32_t id);

  // Files `uuid` exactly as a build that found it with doc id `id` under `tag` would (both
  // present), or as one that did not find it at all (either absent).
  void file(const types::Uuid16& uuid, std::optional<uint32_t> id,
            const std::optional<types::AclTag>& tag);

  // Files each record in turn as `file` would, with its uuid, doc id and tag. Records of one tag
  // in a row (what a run of creates gives) go into the tag's bitmap together.
  void file_all(const std::vector<const ScopeDelta::Entry*>& records);

  // Room for `n` documents without growing the maps.
  void reserve(size_t n);

  // Takes `uuid` and its doc id out of the bitmaps, as if it had never been filed. A tag left
  // without documents loses its bitmap, as in a build that never saw the document.
  void erase(const types::Uuid16& uuid);

  // The tag's bitmap; none when no document was ever filed under the tag.
  const Roaring* bitmap(const types::AclTag& tag) const;

  // The union of the bitmaps of every group and content tag; pack tags are left out.
  Roaring union_non_pack() const;

  const DocIds& doc_ids() const { return doc_ids_; }

  // Same documents under the same tags, with the same doc ids.
  friend bool operator==(const Bm25ScopeBitmaps& a, const Bm25ScopeBitmaps& b);

 private:
  // The tag each filed doc id is filed under. Doc ids are handed out one after another, so most
  // sit in a table at their own position; one far past the ids filed so far (filed before those
  // below it, or a damaged row) is kept in a map instead of stretching the table, and stays there
  // when the table later grows over it.
  class DocTags {
   public:
    const types::AclTag* find(uint32_t id) const;
    // The tag `id` is filed under, filed under `tag` first when it was not; true when it was not.
    std::pair<types::AclTag*, bool> try_emplace(uint32_t id, const types::AclTag& tag);
    void erase(uint32_t id);
    void reserve(size_t n);
    // The same ids filed under the same tags, however they are stored.
    bool same_as(const DocTags& b) const;
    friend bool operator==(const DocTags& a, const DocTags& b) { return a.same_as(b); }

   private:
    struct Slot {
      types::AclTag tag;
      bool filed = false;
    };
    std::vector<Slot> dense_;
    absl::flat_hash_map<uint32_t, types::AclTag> sparse_;
    size_t filed_ = 0;
  };

  std::unordered_map<types::AclTag, Roaring> by_tag_;
  DocIds doc_ids_;
  DocTags tag_of_;
};

// Admits the documents whose doc ids are in `allowed`. It borrows the uuid-to-doc-id map of the
// bitmaps it was made from and must not outlive them.
class Bm25AllowedFilter final : public AclFilter {
 public:
  Bm25AllowedFilter(Roaring allowed, const Bm25ScopeBitmaps& bitmaps)
      : owned_(std::move(allowed)), allowed_(&owned_), doc_ids_(&bitmaps.doc_ids()) {}
  // Over a set kept between searches (borrowed, like the map), with the counts kept beside it;
  // `counts` must only ever hold counts made over exactly this set and these bitmaps.
  Bm25AllowedFilter(const Roaring& allowed, const Bm25ScopeBitmaps& bitmaps, AdmittedCounts* counts)
      : allowed_(&allowed), doc_ids_(&bitmaps.doc_ids()), counts_(counts) {}
  Bm25AllowedFilter(const Bm25AllowedFilter&) = delete;
  Bm25AllowedFilter& operator=(const Bm25AllowedFilter&) = delete;

  bool allows(const types::Uuid16& uuid) const override;
  AdmittedCounts* admitted_counts() const override { return counts_; }
  const Roaring& allowed() const { return *allowed_; }

 private:
  Roaring owned_;
  const Roaring* allowed_;
  const Bm25ScopeBitmaps::DocIds* doc_ids_;
  AdmittedCounts* counts_ = nullptr;
};

// The doc id and tag `uuid` has in `txn`, as a build of the bitmaps would file it, with its length
// rows of the fields in `fields` (bit f for field f).
graph::GraphResult<ScopeDelta::Entry> scope_entry_of(tulmdb::Txn& txn, const storage::Store& store,
                                                     uint32_t shard, const types::Uuid16& uuid,
                                                     uint8_t fields);

// The scope bitmaps of one shard, kept current between searches. A search asks for the bitmaps as
// its own transaction sees them (`view`); the apply path reports every batch before its commit
// (`prepared`, then `committing`), so that bitmaps built at one applied index are brought to a
// later one by the changes of the batches in between instead of being built again.
//
// Bitmaps built at an applied index are brought forward only when every batch after that index is
// known: built after this object was wired to the apply path (`wire`), with no batch since that
// could not report its changes, no failed commit, no history rewound and no store replaced
// (`reset`) after the build's snapshot. Otherwise a search whose applied index differs from the
// kept bitmaps' builds its own, exactly as a search without this object would.
class Bm25LiveScopes {
 public:
  explicit Bm25LiveScopes(uint32_t shard) : shard_(shard) {}
  uint32_t shard() const { return shard_; }

  // Called once the apply path of the shard reports to this object: from then on every batch that
  // commits through it is announced before its commit.
  void wire();

  // The apply side. `prepared`: what the batch at `applied`, run in a transaction reading at store
  // sequence `read_seq`, did; kept until that transaction commits (a preparation that never commits
  // is replaced or dropped). `committing`: the batch's transaction is about to commit.
  // `commit_failed`: it did not.
  void prepared(uint64_t applied, uint64_t read_seq, ScopeDelta delta);
  void committing(uint64_t applied, uint64_t read_seq);
  void commit_failed(uint64_t applied);
  // The shard's rows were replaced without the batches being announced (an installed image, a
  // wipe of the vectors' shard): nothing kept before this moment is brought forward.
  void reset(const storage::Store& store);

  // Builds the bitmaps at the store's latest state, in a transaction of its own, so that the
  // first search finds them (an engine calls it when it opens).
  graph::GraphStatus warm(const storage::Store& store);

  // The documents a scope admits as `txn` sees them: of the listed tags that have a bitmap, or
  // with `tags` absent of every group and content tag. `txn` must have written nothing.
  // `applied`, when given, receives the applied index `txn` sees (none: the bitmaps are not kept).
  // `rows`, when given and `applied` is known, receives the applied index of the last batch up to
  // it known to have changed any full-text row (`applied` itself when not known): the rows at
  // both indexes are the same, so what a cache keeps under `rows` stays valid across the batches
  // that change no text, tag or doc id (most writes set a number).
  graph::GraphResult<std::shared_ptr<const Bm25ScopeView>> view(
      tulmdb::Txn& txn, const storage::Store& store,
      const std::optional<std::vector<types::AclTag>>& tags,
      std::optional<uint64_t>* applied = nullptr, std::optional<uint64_t>* rows = nullptr);

  // The document lengths of `field` are kept beside the bitmaps, brought forward with them: when
  // the kept ones stand for `applied`, they are handed to `cache`, which then need not read them.
  // They are filed under `applied`, or with `rows` (what `view` gave for `applied`) under that.
  void share_lengths(uint64_t applied, uint8_t field, Bm25DoclenCache& cache,
                     std::optional<uint64_t> rows = std::nullopt) const;
  static constexpr size_t kMaxViews = KeptScopeViews::kMax;
  // Reported changes held for bitmaps not yet brought forward; past this many, they are dropped
  // and the next search builds afresh. A held batch counts as one more besides its entries: most
  // batches change no text and report none, and without a search to fold them they would
  // otherwise pile up for as long as the node writes.
  static constexpr size_t kMaxHeldEntries = size_t{1} << 18;
  static size_t held_weight(const ScopeDelta& d) { return d.entries.size() + 1; }

  // Full builds so far, batches brought forward so far, views made so far.
  uint64_t builds() const;
  uint64_t folds() const;
  uint64_t views_made() const;

 private:
  struct Announced {
    uint64_t read_seq;
    ScopeDelta delta;
  };
  // Forgets the kept bitmaps and every held change (with `mu_` held).
  void drop_locked();
  // Brings the kept bitmaps to `applied` when every batch up to it is known (with `mu_` held).
  bool fold_to_locked(uint64_t applied);

  const uint32_t shard_;
  mutable std::mutex mu_;
  bool wired_ = false;
  // The kept bitmaps and the applied index they stand for; `foldable` when they may be brought
  // forward.
  std::shared_ptr<Bm25ScopeBitmaps> bitmaps_;
  // Every field's length table as of `at_` (defined with the folding); null when a build could
  // not read them.
 public:
  struct Lengths;

 private:
  std::shared_ptr<const Lengths> lengths_;
  uint64_t at_ = 0;
  // The applied index of the last batch up to `at_` that changed what the kept bitmaps and
  // lengths were made of (`at_` itself after a build): the full-text rows at both are the same.
  uint64_t rows_at_ = 0;
  bool foldable_ = false;
  KeptScopeViews views_;
  // Batches prepared but not yet committing, by applied index.
  std::map<uint64_t, Announced> prepared_;
  // Batches announced as committing after the kept bitmaps (or, without bitmaps, any), in
  // ascending applied index, each with where its entries start in `held_`.
  struct HeldBatch {
    uint64_t applied;
    size_t first;
  };
  std::vector<HeldBatch> committed_;
  // The entries of the held batches, one after another, in blocks that are never grown or copied
  // once filled: a batch with many entries is taken with its own block as it came, and the
  // entries of small batches are copied together into blocks of room set aside for them, so that
  // a fold still reads the entries of thousands of batches in a few sweeps of memory. Holding one
  // more batch thus costs the same however much is held already, where growing a single block
  // would have a commit after a long run of writes copy everything held so far.
  class HeldEntries {
   public:
    size_t size() const { return size_; }
    // Appends `entries`, taking their block when there are many.
    void append(std::vector<ScopeDelta::Entry>&& entries);
    // Forgets the first `n` entries.
    void erase_front(size_t n);
    // Forgets every entry, keeping one block of at most `room` entries for the next ones.
    void clear(size_t room);
    // Each of the `n` entries from position `first` on, in order.
    std::vector<const ScopeDelta::Entry*> range(size_t first, size_t n) const;

   private:
    struct Block {
      std::vector<ScopeDelta::Entry> entries;
      size_t begin = 0;  // the entries before it are forgotten
    };
    std::deque<Block> blocks_;
    size_t size_ = 0;
  };
  HeldEntries held_;
  size_t held_entries_ = 0;
  // Where the entries of `committed_[i]` end in `held_`.
  size_t held_end(size_t i) const {
    return i + 1 < committed_.size() ? committed_[i + 1].first : held_.size();
  }
  // Forgets the first `n` held batches and their entries (with `mu_` held).
  void forget_held_locked(size_t n);
  // Empties `held_` (with `mu_` held).
  void release_held_locked();
  static constexpr size_t kKeptHeldRoom = 4096;
  uint64_t last_announced_ = 0;
  bool announced_any_ = false;
  // Builds at an applied index below `floor_`, or read at a store sequence below `reset_seq_`,
  // are never brought forward.
  uint64_t floor_ = 0;
  uint64_t reset_seq_ = 0;
  uint64_t builds_ = 0;
  uint64_t folds_ = 0;
  uint64_t views_made_ = 0;
};

}  // namespace kelvarin::index::bm25
