// The merging iterator: any number of children merged by a heap into one stream of versions in
// internal key order (forward) or its reverse (backward).
//
// Equal internal keys (same user key and sequence) come from the child with the lower index first,
// in both directions: a transaction puts its own buffered writes in child 0, so they shadow a
// committed version carrying the same sequence.
//
// A child that stops on a read error leaves the heap like an exhausted one, but the error is kept
// here and the owner must stop: treating it as the end of that child would silently return fewer
// rows.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "tulmdb/comparator.h"
#include "tulmdb/error.h"
#include "tulmdb/iterator/child_iter.h"

namespace kelvarin::tulmdb {

class MergingIter {
 public:
  MergingIter(std::shared_ptr<const Comparator> comparator,
              std::vector<std::unique_ptr<ChildIter>> children);

  // Direction +1: every child on its first version >= (key, seq).
  void seek_ge(std::string_view key, uint64_t seq);
  // Direction -1: every child on its last version <= (key, 0), i.e. on the oldest version of key
  // or before it.
  void seek_le(std::string_view key);
  // Direction -1: every child on its last version whose user key is strictly less than key.
  void seek_lt(std::string_view key);
  void seek_to_first();
  void seek_to_last();
  // Moves the top child one version in the current direction and restores the heap.
  void step();

  bool valid() const { return !heap_.empty(); }
  // How many children are still valid.
  size_t live() const { return heap_.size(); }
  // After the top child was moved by its owner (not through `step`): reads its position again,
  // or takes it out of the heap (keeping its error) when it is no longer valid.
  void resync_top();
  ChildIter& top() const { return *children_[heap_.front()]; }
  // The top child's user key, key prefix (bytewise only, else 0), sequence, expiry and tombstone
  // flag, as last read from it: no call into the child.
  std::string_view top_key() const { return heads_[heap_.front()].key; }
  uint64_t top_prefix() const { return heads_[heap_.front()].prefix; }
  uint64_t top_seq() const { return heads_[heap_.front()].seq; }
  int64_t top_expire_at() const { return heads_[heap_.front()].expire_at; }
  bool top_tombstone() const { return heads_[heap_.front()].tombstone; }
  bool top_keeps_bytes() const { return heads_[heap_.front()].keeps_bytes; }
  size_t top_index() const { return heap_.front(); }
  int8_t direction() const { return direction_; }
  bool bytewise() const { return bytewise_; }
  const Comparator& comparator() const { return *cmp_; }
  size_t child_count() const { return children_.size(); }

  // The first read error a child met; once set it stays.
  const std::optional<TulmError>& error() const { return error_; }

  // Whether two user keys are equal under the comparator.
  bool same_key(std::string_view a, std::string_view b) const;
  int compare_keys(std::string_view a, uint64_t prefix_a, std::string_view b,
                   uint64_t prefix_b) const;

  // Whether child a's current version belongs above child b's in the heap.
  bool before(size_t a, size_t b) const;
  void heap_down(size_t slot);

 private:
  void rebuild();
  void note_error(const ChildIter& c);
  // Reads child i's current version into heads_[i] (after every movement of a valid child).
  void load_head(size_t i);

  // The current version of each valid child, read once per movement: the heap compares these
  // without calling into the children.
  std::vector<std::unique_ptr<ChildIter>> children_;
  std::vector<ChildPos> heads_;
  std::vector<uint32_t> heap_;
  // The heap slot (1 or 2) of the smaller of the top's two children, or -1 when not known. While
  // only the top child moves the slots below it stay as they are, so a step that leaves the top
  // child smallest (one source holding a run of keys) costs one comparison and no sift.
  int runner_up_ = -1;
  std::shared_ptr<const Comparator> cmp_;
  int8_t direction_ = 1;
  bool bytewise_;
  std::optional<TulmError> error_;
};

}  // namespace kelvarin::tulmdb
