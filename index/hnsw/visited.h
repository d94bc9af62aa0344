// The set of nodes one layer search has visited.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace kelvarin::index::hnsw {

// One 16-bit mark per id, stamped with the current search's epoch, so that starting a search
// clears nothing. When the epoch wraps, every mark is cleared once, which keeps a stamp from
// 65,535 searches ago from passing for a visit of this one. Two bytes a node keep the marks of a
// few hundred thousand nodes in the core's own cache next to the vectors a search streams in.
class VisitedSet {
 public:
  // Starts a search over ids below n: nothing is visited.
  void begin(size_t n) {
    if (marks_.size() < n) marks_.resize(n, 0);
    if (++epoch_ == 0) {
      std::fill(marks_.begin(), marks_.end(), uint16_t{0});
      epoch_ = 1;
    }
  }
  bool contains(uint32_t id) const { return marks_[id] == epoch_; }
  void prefetch(uint32_t id) const { __builtin_prefetch(&marks_[id]); }
  // True when id was not yet visited in this search (and marks it).
  bool insert(uint32_t id) {
    if (marks_[id] == epoch_) return false;
    marks_[id] = epoch_;
    return true;
  }

 private:
  std::vector<uint16_t> marks_;
  uint16_t epoch_ = 0;
};

}  // namespace kelvarin::index::hnsw
