#include "index/bm25/scope_bitmaps.h"

namespace kelvarin::index::bm25 {

void Bm25ScopeBitmaps::insert(const types::AclTag& tag, const types::Uuid16& uuid, uint32_t id) {
  auto [it, fresh] = tag_of_.try_emplace(id, tag);
  if (!fresh && !(it->second == tag)) {
    // A doc id lies in the bitmap of exactly one tag: the one it is filed under now.
    auto old = by_tag_.find(it->second);
    if (old != by_tag_.end()) old->second.remove(id);
    it->second = tag;
  }
  by_tag_[tag].add(id);
  doc_ids_[uuid] = id;
}

const Roaring* Bm25ScopeBitmaps::bitmap(const types::AclTag& tag) const {
  auto it = by_tag_.find(tag);
  return it == by_tag_.end() ? nullptr : &it->second;
}

Roaring Bm25ScopeBitmaps::union_non_pack() const {
  Roaring out;
  for (const auto& [tag, bits] : by_tag_) {
    if (tag.kind() != types::AclTag::Kind::Pack) out |= bits;
  }
  return out;
}

bool Bm25AllowedFilter::allows(const types::Uuid16& uuid) const {
  auto it = doc_ids_->find(uuid);
  return it != doc_ids_->end() && allowed_->contains(it->second);
}

}  // namespace kelvarin::index::bm25
