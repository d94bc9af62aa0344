/*
 * Merges the children through a binary heap of child indices, ordered by the positions cached in
 * heads_. A seek moves each child and then rebuilds the heap, because the heap order depends on
 * direction_, which only the seeks change. After that, step advances just the top child and
 * restores the order from the root. A child that stops being valid leaves the heap, and its error,
 * if it has one, is noted.
 */
#include "tulmdb/iterator/merging_iter.h"

#include <limits>
#include <utility>

namespace kelvarin::tulmdb {

namespace {
constexpr uint64_t kMaxSeq = std::numeric_limits<uint64_t>::max();
}

MergingIter::MergingIter(std::shared_ptr<const Comparator> comparator,
                         std::vector<std::unique_ptr<ChildIter>> children)
    : children_(std::move(children)),
      cmp_(comparator ? std::move(comparator) : std::make_shared<Bytewise>()),
      bytewise_(cmp_->is_bytewise()) {
  heap_.reserve(children_.size());
  heads_.resize(children_.size());
}

void MergingIter::load_head(size_t i) {
  ChildPos& h = heads_[i];
  children_[i]->read_pos(h);
  // Without bytewise order the prefix says nothing about the comparator's order, so it is zeroed.
  if (!bytewise_) h.prefix = 0;
}

bool MergingIter::same_key(std::string_view a, std::string_view b) const {
  if (bytewise_) return a == b;
  return cmp_->compare(a, b) == 0;
}

int MergingIter::compare_keys(std::string_view a, uint64_t prefix_a, std::string_view b,
                              uint64_t prefix_b) const {
  if (bytewise_) {
    // Differing prefixes settle the order without reading the keys; equal ones still need the full
    // comparison.
    if (prefix_a != prefix_b) return prefix_a < prefix_b ? -1 : 1;
    return bytewise_compare(a, b);
  }
  return cmp_->compare(a, b);
}

bool MergingIter::before(size_t a, size_t b) const {
  const ChildPos& ha = heads_[a];
  const ChildPos& hb = heads_[b];
  int c = compare_keys(ha.key, ha.prefix, hb.key, hb.prefix);
  if (c == 0) {
    // The higher sequence is the smaller internal key.
    c = ha.seq > hb.seq ? -1 : (ha.seq < hb.seq ? 1 : 0);
  }
  // Decided ahead of the direction, so the lower index wins both ways.
  if (c == 0) return a < b;
  return direction_ > 0 ? c < 0 : c > 0;
}

void MergingIter::heap_down(size_t slot) {
  // A sift may change slots 1 and 2, so the remembered runner-up is dropped.
  runner_up_ = -1;
  const size_t n = heap_.size();
  for (;;) {
    size_t best = slot;
    const size_t l = 2 * slot + 1;
    const size_t r = l + 1;
    if (l < n && before(heap_[l], heap_[best])) best = l;
    if (r < n && before(heap_[r], heap_[best])) best = r;
    if (best == slot) return;
    std::swap(heap_[slot], heap_[best]);
    slot = best;
  }
}

void MergingIter::note_error(const ChildIter& c) {
  if (!error_ && c.error()) error_ = *c.error();
}

void MergingIter::rebuild() {
  heap_.clear();
  runner_up_ = -1;
  for (size_t i = 0; i < children_.size(); ++i) {
    note_error(*children_[i]);
    if (children_[i]->valid()) {
      load_head(i);
      heap_.push_back(static_cast<uint32_t>(i));
    }
  }
  // Sifts parents from the last one up to the root: with 5 entries, slots 1 and then 0.
  for (size_t i = heap_.size() / 2; i-- > 0;) heap_down(i);
}

void MergingIter::seek_ge(std::string_view key, uint64_t seq) {
  direction_ = 1;
  for (auto& c : children_) c->seek_ge(key, seq);
  rebuild();
}

void MergingIter::seek_le(std::string_view key) {
  direction_ = -1;
  for (auto& c : children_) c->seek_le(key, 0);
  rebuild();
}

void MergingIter::seek_lt(std::string_view key) {
  direction_ = -1;
  for (auto& c : children_) {
    // kMaxSeq sorts ahead of key's other versions, so the loop only has to pass a version carrying
    // that very sequence.
    c->seek_le(key, kMaxSeq);
    while (c->valid() && same_key(c->user_key(), key)) c->prev();
  }
  rebuild();
}

void MergingIter::seek_to_first() {
  direction_ = 1;
  for (auto& c : children_) c->seek_to_first();
  rebuild();
}

void MergingIter::seek_to_last() {
  direction_ = -1;
  for (auto& c : children_) c->seek_to_last();
  rebuild();
}

void MergingIter::resync_top() {
  if (heap_.empty()) return;
  const uint32_t t = heap_.front();
  ChildIter& c = *children_[t];
  runner_up_ = -1;
  if (c.valid()) {
    load_head(t);
  } else {
    note_error(c);
    heap_.front() = heap_.back();
    heap_.pop_back();
  }
  if (!heap_.empty()) heap_down(0);
}

void MergingIter::step() {
  if (heap_.empty()) return;
  const uint32_t t = heap_.front();
  ChildIter& c = *children_[t];
  // The child refills heads_[t] itself, bypassing load_head, so the prefix is zeroed again below.
  if (!c.step_read(direction_ > 0, heads_[t])) {
    note_error(c);
    heap_.front() = heap_.back();
    heap_.pop_back();
    runner_up_ = -1;
    if (!heap_.empty()) heap_down(0);
    return;
  }
  if (!bytewise_) heads_[t].prefix = 0;
  const size_t n = heap_.size();
  if (n < 2) return;
  if (runner_up_ < 0) runner_up_ = n > 2 && before(heap_[2], heap_[1]) ? 2 : 1;
  // If the top moves from 3 to 5 and the runner-up is 9, going forward, nothing shifts and
  // runner_up_ stays usable; moving to 12 needs the sift.
  if (before(t, heap_[static_cast<size_t>(runner_up_)])) return;
  heap_down(0);
}

}  // namespace kelvarin::tulmdb
