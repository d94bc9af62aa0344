// `AclFilter`: which documents a full-text search may return. The scorer asks it about every
// candidate document before scoring it.
#pragma once

#include "types/uuid16.h"

namespace kelvarin::index::bm25 {

class AdmittedCounts;

class AclFilter {
 public:
  virtual ~AclFilter() = default;
  virtual bool allows(const types::Uuid16& uuid) const = 0;
  // True only for a filter that admits every document: the scorer then reads the stored corpus
  // totals instead of recounting them over the admitted documents.
  virtual bool is_allow_all() const { return false; }
  // Where the recounts over the admitted documents may be kept between searches that use this
  // same filter, or null for a filter made for one search: they are then made afresh each time.
  virtual AdmittedCounts* admitted_counts() const { return nullptr; }
};

class AllowAll final : public AclFilter {
 public:
  bool allows(const types::Uuid16&) const override { return true; }
  bool is_allow_all() const override { return true; }
};

}  // namespace kelvarin::index::bm25
