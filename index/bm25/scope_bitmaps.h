// `Bm25ScopeBitmaps`: for one shard, the full-text doc ids filed under each ACL tag, so that a set
// of visible scopes becomes one bitmap and a membership test per candidate (`Bm25AllowedFilter`).
#pragma once

#include <cstdint>
#include <optional>
#include <roaring/roaring.hh>
#include <unordered_map>

#include "index/bm25/acl_filter.h"
#include "types/acl_tag.h"
#include "types/uuid16.h"

namespace kelvarin::index::bm25 {

class Bm25ScopeBitmaps {
 public:
  using DocIds = std::unordered_map<types::Uuid16, uint32_t>;

  Bm25ScopeBitmaps() = default;

  // Files `id` (the doc id of `uuid`) under `tag`, taking it out of the tag it was filed under.
  void insert(const types::AclTag& tag, const types::Uuid16& uuid, uint32_t id);

  // The tag's bitmap; none when no document was ever filed under the tag.
  const Roaring* bitmap(const types::AclTag& tag) const;

  // The union of the bitmaps of every group and content tag; pack tags are left out.
  Roaring union_non_pack() const;

  const DocIds& doc_ids() const { return doc_ids_; }

 private:
  std::unordered_map<types::AclTag, Roaring> by_tag_;
  DocIds doc_ids_;
  std::unordered_map<uint32_t, types::AclTag> tag_of_;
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

}  // namespace kelvarin::index::bm25
