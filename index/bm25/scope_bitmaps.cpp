#include "index/bm25/scope_bitmaps.h"

#include <algorithm>
#include <cstring>

#include "index/bm25/posting_store.h"
#include "storage/keys.h"
#include "storage/store.h"
#include "storage/store_seq.h"
#include "tulmdb/db/txn.h"

namespace kelvarin::index::bm25 {

// An id stays where it was first filed: one held in the map stays there when the table later
// grows over it (a build files ids in uuid order, so a far one often comes before those below it),
// and a lookup that finds its table slot empty asks the map.
const types::AclTag* Bm25ScopeBitmaps::DocTags::find(uint32_t id) const {
  if (id < dense_.size() && dense_[id].filed) return &dense_[id].tag;
  if (sparse_.empty()) return nullptr;
  auto it = sparse_.find(id);
  return it == sparse_.end() ? nullptr : &it->second;
}

std::pair<types::AclTag*, bool> Bm25ScopeBitmaps::DocTags::try_emplace(uint32_t id,
                                                                       const types::AclTag& tag) {
  if (!sparse_.empty()) {
    if (auto it = sparse_.find(id); it != sparse_.end()) return {&it->second, false};
  }
  if (id >= dense_.size()) {
    // The table grows to take an id a little past its end; past four times the ids filed (and a
    // floor for the first ones), the id goes to the map.
    const size_t bound = 4 * (filed_ + 1024);
    if (id < bound)
      dense_.resize(std::min(bound, std::max<size_t>(size_t{id} + 1, 2 * dense_.size())));
  }
  if (id < dense_.size()) {
    Slot& slot = dense_[id];
    if (slot.filed) return {&slot.tag, false};
    slot = Slot{tag, true};
    ++filed_;
    return {&slot.tag, true};
  }
  auto [it, fresh] = sparse_.try_emplace(id, tag);
  if (fresh) ++filed_;
  return {&it->second, fresh};
}

void Bm25ScopeBitmaps::DocTags::erase(uint32_t id) {
  if (id < dense_.size() && dense_[id].filed) {
    --filed_;
    dense_[id].filed = false;
    return;
  }
  filed_ -= sparse_.erase(id);
}

void Bm25ScopeBitmaps::DocTags::reserve(size_t n) {
  // Room for the ids of `n` documents handed out one after another.
  dense_.reserve(n);
}

bool Bm25ScopeBitmaps::DocTags::same_as(const DocTags& b) const {
  const DocTags& a = *this;
  if (a.filed_ != b.filed_) return false;
  // Same count: every id `a` files, filed alike in `b`, makes them equal.
  auto same_in_b = [&](uint32_t id, const types::AclTag& tag) {
    const types::AclTag* t = b.find(id);
    return t != nullptr && *t == tag;
  };
  for (size_t id = 0; id < a.dense_.size(); ++id) {
    if (a.dense_[id].filed && !same_in_b(static_cast<uint32_t>(id), a.dense_[id].tag)) return false;
  }
  for (const auto& [id, tag] : a.sparse_) {
    if (!same_in_b(id, tag)) return false;
  }
  return true;
}

void Bm25ScopeBitmaps::insert(const types::AclTag& tag, const types::Uuid16& uuid, uint32_t id) {
  auto [filed, fresh] = tag_of_.try_emplace(id, tag);
  if (!fresh && !(*filed == tag)) {
    // A doc id lies in the bitmap of exactly one tag: the one it is filed under now.
    auto old = by_tag_.find(*filed);
    if (old != by_tag_.end()) old->second.remove(id);
    *filed = tag;
  }
  by_tag_[tag].add(id);
  doc_ids_[uuid] = id;
}

void Bm25ScopeBitmaps::reserve(size_t n) {
  doc_ids_.reserve(n);
  tag_of_.reserve(n);
}

void Bm25ScopeBitmaps::file(const types::Uuid16& uuid, std::optional<uint32_t> id,
                            const std::optional<types::AclTag>& tag) {
  auto it = doc_ids_.find(uuid);
  if (it != doc_ids_.end()) {
    if (id && tag && it->second == *id) {
      const types::AclTag* was = tag_of_.find(*id);
      if (was != nullptr && *was == *tag) return;  // filed as it is
    }
    // Out first, then in under its tag now: a tag it left keeps no empty bitmap, as in a build
    // that never saw it there.
    erase(uuid);
  }
  if (id && tag) insert(*tag, uuid, *id);
}

void Bm25ScopeBitmaps::file_all(const std::vector<const ScopeDelta::Entry*>& records) {
  // Doc ids held back for the bitmap of `run_tag` (`run_bits`), added all at once when the run of
  // that tag ends; anything but a first filing of both the record and its doc id ends the run
  // first, so that every bitmap change lands in the order `file` would make it.
  std::vector<uint32_t> run;
  Roaring* run_bits = nullptr;
  types::AclTag run_tag;
  auto end_run = [&]() {
    if (!run.empty()) run_bits->addMany(run.size(), run.data());
    run.clear();
    run_bits = nullptr;
  };
  for (const ScopeDelta::Entry* r : records) {
    const ScopeDelta::Entry& f = *r;
    if (!f.id || !f.tag) {
      if (doc_ids_.contains(f.uuid)) {
        end_run();
        erase(f.uuid);
      }
      continue;
    }
    const uint32_t id = *f.id;
    const types::AclTag& tag = *f.tag;
    auto [it, fresh] = doc_ids_.try_emplace(f.uuid, id);
    if (fresh) {
      if (tag_of_.try_emplace(id, tag).second) {
        if (run_bits == nullptr || !(run_tag == tag)) {
          end_run();
          run_bits = &by_tag_[tag];
          run_tag = tag;
        }
        run.push_back(id);
        continue;
      }
      // The doc id is filed for another record: filed as `insert` files it.
      doc_ids_.erase(it);
      end_run();
      insert(tag, f.uuid, id);
      continue;
    }
    if (it->second == id) {
      const types::AclTag* was = tag_of_.find(id);
      if (was != nullptr && *was == tag) continue;  // filed as it is
    }
    end_run();
    file(f.uuid, f.id, f.tag);
  }
  end_run();
}

void Bm25ScopeBitmaps::erase(const types::Uuid16& uuid) {
  auto it = doc_ids_.find(uuid);
  if (it == doc_ids_.end()) return;
  const uint32_t id = it->second;
  doc_ids_.erase(it);
  const types::AclTag* tag = tag_of_.find(id);
  if (tag == nullptr) return;
  auto bits = by_tag_.find(*tag);
  if (bits != by_tag_.end()) {
    bits->second.remove(id);
    if (bits->second.isEmpty()) by_tag_.erase(bits);
  }
  tag_of_.erase(id);
}

bool operator==(const Bm25ScopeBitmaps& a, const Bm25ScopeBitmaps& b) {
  return a.doc_ids_ == b.doc_ids_ && a.tag_of_ == b.tag_of_ && a.by_tag_ == b.by_tag_;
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

// ---- the bitmaps kept current ----

graph::GraphResult<ScopeDelta::Entry> scope_entry_of(tulmdb::Txn& txn, const storage::Store& store,
                                                     uint32_t shard, const types::Uuid16& uuid,
                                                     uint8_t fields) {
  ScopeDelta::Entry out{uuid, std::nullopt, std::nullopt};
  out.fields = fields;
  if (fields != 0) {
    // Read as the scorer reads them, so that a damaged row fails here as it would there.
    StorePostingReader reader(txn, store, shard);
    for (uint8_t f = 0; f < kFieldCount; ++f) {
      if ((fields & (1u << f)) == 0) continue;
      auto len = reader.doclen(f, uuid);
      if (!len) return graph::graph_fail(graph::GraphError::malformed(len.error().display()));
      out.lens[f] = *len;
    }
  }
  auto row = txn.get(store.cf(storage::Cf::d_docid), storage::keys::docid_key_buf(shard, uuid));
  if (!row) {
    if (row.error().kind() != tulmdb::TulmError::Kind::NotFound) {
      return graph::graph_fail(graph::GraphError::tulm(std::move(row.error())));
    }
    return out;  // no doc id: never filed, whatever the record holds
  }
  if (row->size() != 4) {
    return graph::graph_fail(graph::GraphError::malformed("docid value is not 4 bytes"));
  }
  const auto* b = reinterpret_cast<const uint8_t*>(row->data());
  const uint32_t id =
      (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | b[3];
  auto tag = acl_tag_of(txn, store, shard, uuid);
  if (!tag) return std::unexpected(std::move(tag.error()));
  if (*tag) {
    out.id = id;
    out.tag = **tag;
  }
  return out;
}

std::shared_ptr<const Bm25ScopeView> make_scope_view(
    std::shared_ptr<const Bm25ScopeBitmaps> bitmaps,
    const std::optional<std::vector<types::AclTag>>& tags) {
  auto made = std::make_shared<Bm25ScopeView>();
  if (tags) {
    for (const auto& tag : *tags) {
      if (const Roaring* b = bitmaps->bitmap(tag)) made->allowed |= *b;
    }
  } else {
    made->allowed = bitmaps->union_non_pack();
  }
  made->bitmaps = std::move(bitmaps);
  return made;
}

std::shared_ptr<const Bm25ScopeView> KeptScopeViews::find(
    const std::optional<std::vector<types::AclTag>>& tags) {
  for (Kept& v : views_) {
    if (v.tags == tags) {
      v.used = ++tick_;
      return v.view;
    }
  }
  return nullptr;
}

std::vector<
    std::pair<std::optional<std::vector<types::AclTag>>, std::shared_ptr<const Bm25ScopeView>>>
KeptScopeViews::take() {
  std::sort(views_.begin(), views_.end(),
            [](const Kept& a, const Kept& b) { return a.used < b.used; });
  std::vector<
      std::pair<std::optional<std::vector<types::AclTag>>, std::shared_ptr<const Bm25ScopeView>>>
      out;
  out.reserve(views_.size());
  for (Kept& v : views_) out.emplace_back(std::move(v.tags), std::move(v.view));
  views_.clear();
  return out;
}

void KeptScopeViews::keep(const std::optional<std::vector<types::AclTag>>& tags,
                          std::shared_ptr<const Bm25ScopeView> view) {
  if (views_.size() >= kMax) {
    views_.erase(std::min_element(views_.begin(), views_.end(),
                                  [](const Kept& a, const Kept& b) { return a.used < b.used; }));
  }
  views_.push_back(Kept{tags, std::move(view), ++tick_});
}

void Bm25LiveScopes::wire() {
  std::lock_guard lock(mu_);
  wired_ = true;
}

struct Bm25LiveScopes::Lengths {
  std::array<std::shared_ptr<const Bm25DoclenCache::Lengths>, kFieldCount> tables;
};

void Bm25LiveScopes::drop_locked() {
  lengths_.reset();
  bitmaps_.reset();
  views_.clear();
  committed_.clear();
  release_held_locked();
  held_entries_ = 0;
  foldable_ = false;
}

void Bm25LiveScopes::prepared(uint64_t applied, uint64_t read_seq, ScopeDelta delta) {
  std::lock_guard lock(mu_);
  // Preparations of batches already announced will never commit.
  if (announced_any_) prepared_.erase(prepared_.begin(), prepared_.upper_bound(last_announced_));
  prepared_[applied] = Announced{read_seq, std::move(delta)};
}

void Bm25LiveScopes::committing(uint64_t applied, uint64_t read_seq) {
  std::lock_guard lock(mu_);
  if (announced_any_ && applied <= last_announced_) {
    // The history started again below what was announced (an unfinished install discarded):
    // nothing read before this batch's transaction is brought forward.
    drop_locked();
    floor_ = 0;
    reset_seq_ = std::max(reset_seq_, read_seq);
  }
  last_announced_ = applied;
  announced_any_ = true;
  auto p = prepared_.find(applied);
  const bool known = p != prepared_.end() && p->second.read_seq == read_seq;
  std::optional<ScopeDelta> delta;
  if (known) delta = std::move(p->second.delta);
  prepared_.erase(prepared_.begin(), prepared_.upper_bound(applied));
  if (!delta || !delta->complete) {
    // Changes this batch did not report: bitmaps built before it can no longer be brought past it.
    drop_locked();
    floor_ = std::max(floor_, applied);
    return;
  }
  if (bitmaps_ && applied <= at_) return;  // already in the kept bitmaps
  held_entries_ += held_weight(*delta);
  if (held_entries_ > kMaxHeldEntries) {
    drop_locked();
    floor_ = std::max(floor_, applied);
    return;
  }
  committed_.push_back(HeldBatch{applied, held_.size()});
  held_.append(std::move(delta->entries));
}

void Bm25LiveScopes::commit_failed(uint64_t applied) {
  std::lock_guard lock(mu_);
  drop_locked();
  floor_ = std::max(floor_, applied);
}

void Bm25LiveScopes::reset(const storage::Store& store) {
  std::lock_guard lock(mu_);
  drop_locked();
  reset_seq_ = std::max(reset_seq_, storage::visible_seq(store));
}

void Bm25LiveScopes::HeldEntries::append(std::vector<ScopeDelta::Entry>&& entries) {
  // A batch of at least this many entries keeps its own block; fewer are copied.
  constexpr size_t kOwnBlock = 256;
  // The room set aside at a time for the entries of small batches.
  constexpr size_t kSharedRoom = 4096;
  if (entries.empty()) return;
  size_ += entries.size();
  // Room kept from before the last fold is no use to a batch that brings a block of its own (most
  // often the only batch before the next search).
  if (entries.size() >= kOwnBlock && !blocks_.empty() && blocks_.back().entries.empty()) {
    blocks_.pop_back();
  }
  if (!blocks_.empty()) {
    std::vector<ScopeDelta::Entry>& last = blocks_.back().entries;
    if (last.capacity() - last.size() >= entries.size()) {
      last.insert(last.end(), entries.begin(), entries.end());
      return;
    }
  }
  if (entries.size() >= kOwnBlock) {
    blocks_.push_back(Block{std::move(entries), 0});
    return;
  }
  Block& b = blocks_.emplace_back();
  b.entries.reserve(kSharedRoom);
  b.entries.insert(b.entries.end(), entries.begin(), entries.end());
}

void Bm25LiveScopes::HeldEntries::erase_front(size_t n) {
  n = std::min(n, size_);
  size_ -= n;
  while (n > 0) {
    Block& b = blocks_.front();
    const size_t left = b.entries.size() - b.begin;
    if (n < left) {
      b.begin += n;
      return;
    }
    n -= left;
    blocks_.pop_front();
  }
}

void Bm25LiveScopes::HeldEntries::clear(size_t room) {
  size_ = 0;
  std::optional<Block> kept;
  for (Block& b : blocks_) {
    if (b.entries.capacity() <= room) {
      kept.emplace(std::move(b));
      break;
    }
  }
  blocks_.clear();
  if (kept) {
    kept->entries.clear();
    kept->begin = 0;
    blocks_.push_back(std::move(*kept));
  }
}

std::vector<const ScopeDelta::Entry*> Bm25LiveScopes::HeldEntries::range(size_t first,
                                                                         size_t n) const {
  std::vector<const ScopeDelta::Entry*> out;
  out.reserve(n);
  for (const Block& b : blocks_) {
    if (out.size() == n) break;
    const size_t len = b.entries.size() - b.begin;
    if (first >= len) {
      first -= len;
      continue;
    }
    const ScopeDelta::Entry* e = b.entries.data() + b.begin + first;
    const size_t take = std::min(len - first, n - out.size());
    for (size_t i = 0; i < take; ++i) out.push_back(e + i);
    first = 0;
  }
  return out;
}

void Bm25LiveScopes::release_held_locked() {
  // The room of a burst of writes is given back; that of the usual few batches between searches
  // is kept for the next ones.
  held_.clear(kKeptHeldRoom);
}

void Bm25LiveScopes::forget_held_locked(size_t n) {
  if (n == 0) return;
  const size_t entries = n < committed_.size() ? committed_[n].first : held_.size();
  held_entries_ -= entries + n;
  if (n == committed_.size()) {
    committed_.clear();
    release_held_locked();
    return;
  }
  held_.erase_front(entries);
  committed_.erase(committed_.begin(), committed_.begin() + static_cast<std::ptrdiff_t>(n));
  for (HeldBatch& b : committed_) b.first -= entries;
}

bool Bm25LiveScopes::fold_to_locked(uint64_t applied) {
  if (!bitmaps_ || !foldable_ || !announced_any_ || last_announced_ < applied) return false;
  // Every batch in (at_, applied] was announced before its commit, so its changes are here.
  size_t end = 0;
  while (end < committed_.size() && committed_[end].applied <= applied) ++end;
  size_t from = 0;
  while (from < end && committed_[from].applied <= at_) ++from;
  const size_t first = from < end ? committed_[from].first : 0;
  const size_t n = from < end ? held_end(end - 1) - first : 0;
  folds_ += end - from;
  if (n == 0) {
    // Batches that filed no record (numbers set, records without text): the bitmaps, lengths and
    // rows are those of `rows_at_` still, and so are the views with the counts made over them.
    forget_held_locked(end);
    at_ = applied;
    return true;
  }
  // The views whose corpus totals searches have counted: brought forward with the bitmaps, their
  // totals moved by the records that changed instead of counted again over every length.
  struct Carried {
    std::optional<std::vector<types::AclTag>> tags;
    std::shared_ptr<const Bm25ScopeView> old;
    std::array<std::optional<CorpusSummary>, kFieldCount> corpus;
  };
  std::vector<Carried> carried;
  if (lengths_) {
    for (auto& [tags, view] : views_.take()) {
      Carried c{std::move(tags), std::move(view), {}};
      bool any = false;
      for (uint8_t f = 0; f < kFieldCount; ++f) {
        c.corpus[f] = c.old->counts.corpus(rows_at_, f);
        any = any || c.corpus[f].has_value();
      }
      if (any) carried.push_back(std::move(c));
    }
  }
  views_.clear();
  // The entries in batch order, taken by uuid (batch order among equals): one pass over them takes
  // each record's state as the last batch left it. Records written in uuid order (time-ordered
  // uuids) come so already, a record several batches touched in one run.
  const std::vector<const ScopeDelta::Entry*> entries = held_.range(first, n);
  bool in_order = true;
  for (size_t i = 1; i < n && in_order; ++i) in_order = !(entries[i]->uuid < entries[i - 1]->uuid);
  std::vector<uint32_t> order;  // positions in `entries`, when not in order already
  if (!in_order) {
    // The uuid as two big-endian words: compared as numbers, they order as its bytes do.
    struct Ref {
      uint64_t hi;
      uint64_t lo;
      uint32_t seq;
    };
    std::vector<Ref> refs(n);
    for (uint32_t i = 0; i < n; ++i) {
      const uint8_t* b = entries[i]->uuid.bytes().data();
      uint64_t hi;
      uint64_t lo;
      std::memcpy(&hi, b, 8);
      std::memcpy(&lo, b + 8, 8);
      refs[i] = Ref{__builtin_bswap64(hi), __builtin_bswap64(lo), i};
    }
    std::sort(refs.begin(), refs.end(), [](const Ref& a, const Ref& b) {
      if (a.hi != b.hi) return a.hi < b.hi;
      if (a.lo != b.lo) return a.lo < b.lo;
      return a.seq < b.seq;
    });
    order.reserve(n);
    for (const Ref& r : refs) order.push_back(r.seq);
  }
  auto entry = [&](size_t i) -> const ScopeDelta::Entry& {
    return in_order ? *entries[i] : *entries[order[i]];
  };
  // Each record once, as the last batch left it, ascending uuid; and per field, each record's
  // entry of the last batch that read its row of the field. Entries, not copies of them: a fold of
  // thousands of records would otherwise spend much of its time faulting in fresh pages.
  std::vector<const ScopeDelta::Entry*> filings;
  filings.reserve(n);
  std::array<std::vector<const ScopeDelta::Entry*>, kFieldCount> changed;  // ascending uuid
  for (size_t i = 0; i < n;) {
    size_t j = i + 1;
    while (j < n && entry(j).uuid == entry(i).uuid) ++j;
    const ScopeDelta::Entry& last = entry(j - 1);
    filings.push_back(&last);
    if (lengths_) {
      constexpr auto kEvery = static_cast<uint8_t>((1u << kFieldCount) - 1);
      uint8_t left = 0;
      for (size_t k = j; k > i && left != kEvery;) {
        const ScopeDelta::Entry& e = entry(--k);
        const auto fresh = static_cast<uint8_t>(e.fields & ~left & kEvery);
        for (uint8_t f = 0; f < kFieldCount; ++f) {
          if (fresh & (1u << f)) changed[f].push_back(&e);
        }
        left |= fresh;
      }
    }
    i = j;
  }
  // A total is moved record by record only while that costs less than counting it again, which
  // walks every length of the field once; none is moved past a sum counting cannot exceed.
  for (Carried& c : carried) {
    for (uint8_t f = 0; f < kFieldCount; ++f) {
      auto& total = c.corpus[f];
      if (total && (filings.size() * 4 > lengths_->tables[f]->size() ||
                    total->total_len > (uint64_t{1} << 62))) {
        total.reset();
      }
    }
  }
  std::erase_if(carried, [](const Carried& c) {
    return std::none_of(c.corpus.begin(), c.corpus.end(),
                        [](const auto& t) { return t.has_value(); });
  });
  // Which of the carried views admitted each record before the batches (bit v for view v).
  std::vector<uint64_t> admitted_before;
  if (carried.size() > 64) carried.resize(64);
  if (!carried.empty()) {
    admitted_before.assign(filings.size(), 0);
    const auto& ids = bitmaps_->doc_ids();
    for (size_t r = 0; r < filings.size(); ++r) {
      auto id = ids.find(filings[r]->uuid);
      if (id == ids.end()) continue;
      for (size_t v = 0; v < carried.size(); ++v) {
        if (carried[v].old->allowed.contains(id->second)) admitted_before[r] |= uint64_t{1} << v;
      }
    }
    // The old views are done with: they must not keep the bitmaps from being changed in place.
    for (Carried& c : carried) c.old.reset();
  }
  if (bitmaps_.use_count() > 1) {
    // A search still reads the kept bitmaps: they are copied, never changed under it.
    bitmaps_ = std::make_shared<Bm25ScopeBitmaps>(*bitmaps_);
  }
  bitmaps_->reserve(bitmaps_->doc_ids().size() + filings.size());
  bitmaps_->file_all(filings);
  std::shared_ptr<const Lengths> lengths_before = lengths_;
  if (lengths_) {
    auto next = std::make_shared<Lengths>(*lengths_);
    for (uint8_t f = 0; f < kFieldCount; ++f) {
      if (changed[f].empty()) continue;
      // One merge of the table (ascending uuid) with the changes (ascending uuid).
      const Bm25DoclenCache::Lengths& old = *next->tables[f];
      auto merged = std::make_shared<Bm25DoclenCache::Lengths>();
      merged->reserve(old.size() + changed[f].size());
      auto c = changed[f].begin();
      for (const Posting& p : old) {
        for (; c != changed[f].end() && (*c)->uuid < p.doc; ++c) {
          if ((*c)->lens[f]) merged->push_back({(*c)->uuid, *(*c)->lens[f]});
        }
        if (c != changed[f].end() && (*c)->uuid == p.doc) {
          if ((*c)->lens[f]) merged->push_back({p.doc, *(*c)->lens[f]});
          ++c;
        } else {
          merged->push_back(p);
        }
      }
      for (; c != changed[f].end(); ++c) {
        if ((*c)->lens[f]) merged->push_back({(*c)->uuid, *(*c)->lens[f]});
      }
      merged->sample = TableSample::of(*merged);
      next->tables[f] = std::move(merged);
    }
    lengths_ = std::move(next);
  }
  at_ = applied;
  rows_at_ = applied;
  if (!carried.empty()) {
    // The length row of a record in a table, if any.
    auto length_in = [](const Bm25DoclenCache::Lengths& table,
                        const types::Uuid16& uuid) -> std::optional<uint32_t> {
      auto it =
          std::lower_bound(table.begin(), table.end(), uuid,
                           [](const Posting& p, const types::Uuid16& u) { return p.doc < u; });
      if (it == table.end() || !(it->doc == uuid)) return std::nullopt;
      return it->tf;
    };
    const auto& ids = bitmaps_->doc_ids();
    for (size_t v = 0; v < carried.size(); ++v) {
      Carried& c = carried[v];
      std::shared_ptr<const Bm25ScopeView> made = make_scope_view(bitmaps_, c.tags);
      ++views_made_;
      for (uint8_t f = 0; f < kFieldCount; ++f) {
        if (!c.corpus[f]) continue;
        CorpusSummary total = *c.corpus[f];
        const Bm25DoclenCache::Lengths& was = *lengths_before->tables[f];
        const Bm25DoclenCache::Lengths& now = *lengths_->tables[f];
        for (size_t r = 0; r < filings.size(); ++r) {
          const types::Uuid16& uuid = filings[r]->uuid;
          if (admitted_before[r] & (uint64_t{1} << v)) {
            if (auto len = length_in(was, uuid)) {
              total.doc_count -= 1;
              total.total_len -= *len;
            }
          }
          auto id = ids.find(uuid);
          if (id != ids.end() && made->allowed.contains(id->second)) {
            if (auto len = length_in(now, uuid)) {
              total.doc_count += 1;
              total.total_len += *len;
            }
          }
        }
        made->counts.keep_corpus(rows_at_, f, total);
      }
      views_.keep(c.tags, std::move(made));
    }
  }
  // The entries the filings point into go last.
  forget_held_locked(end);
  return true;
}

graph::GraphResult<std::shared_ptr<const Bm25ScopeView>> Bm25LiveScopes::view(
    tulmdb::Txn& txn, const storage::Store& store,
    const std::optional<std::vector<types::AclTag>>& tags, std::optional<uint64_t>* applied_out,
    std::optional<uint64_t>* rows_out) {
  auto applied = applied_index_for_caches(txn, store, shard_);
  if (!applied) return graph::graph_fail(graph::GraphError::tulm(std::move(applied.error())));
  if (applied_out != nullptr) *applied_out = *applied;
  // A view made from bitmaps of this transaction's own applied index: its rows are of that index.
  if (rows_out != nullptr) *rows_out = *applied;
  // The view of the kept bitmaps for `tags`, made once per version of the bitmaps (with `mu_`
  // held).
  auto kept_view = [&]() {
    if (auto kept = views_.find(tags)) return kept;
    std::shared_ptr<const Bm25ScopeView> made = make_scope_view(bitmaps_, tags);
    ++views_made_;
    views_.keep(tags, made);
    return made;
  };
  if (*applied) {
    std::lock_guard lock(mu_);
    if (bitmaps_ && (at_ == **applied || (at_ < **applied && fold_to_locked(**applied)))) {
      if (rows_out != nullptr) *rows_out = rows_at_;
      return kept_view();
    }
  }
  auto built = build_bm25_scope_bitmaps_in(txn, store, shard_);
  if (!built) return std::unexpected(std::move(built.error()));
  auto shared = std::make_shared<Bm25ScopeBitmaps>(std::move(*built));
  // Every field's lengths through the same snapshot; none when a row cannot be read (the scorer
  // then reads them itself, and reports what failed).
  // Only bitmaps that can be brought forward need them: at one applied index the length cache
  // keeps its own.
  bool wired = false;
  {
    std::lock_guard lock(mu_);
    wired = wired_;
  }
  std::shared_ptr<Lengths> lengths;
  if (*applied && wired) {
    lengths = std::make_shared<Lengths>();
    StorePostingReader reader(txn, store, shard_);
    for (uint8_t f = 0; f < kFieldCount && lengths; ++f) {
      auto table = std::make_shared<Bm25DoclenCache::Lengths>();
      if (!reader.read_doclens(f, *table)) {
        lengths.reset();
        break;
      }
      table->sample = TableSample::of(*table);
      lengths->tables[f] = std::move(table);
    }
  }
  std::lock_guard lock(mu_);
  ++builds_;
  // Keep the newest build: a slower search must not put back older bitmaps.
  if (*applied && (!bitmaps_ || at_ < **applied)) {
    bitmaps_ = std::move(shared);
    lengths_ = std::move(lengths);
    at_ = **applied;
    rows_at_ = at_;
    views_.clear();
    foldable_ = wired_ && at_ >= floor_ && txn.snapshot() >= reset_seq_;
    size_t n = 0;
    while (n < committed_.size() && committed_[n].applied <= at_) ++n;
    forget_held_locked(n);
    return kept_view();
  }
  ++views_made_;
  return make_scope_view(std::move(shared), tags);
}

graph::GraphStatus Bm25LiveScopes::warm(const storage::Store& store) {
  auto txn = store.begin();
  auto v = view(txn, store, std::nullopt);
  if (!v) return graph::graph_fail(std::move(v.error()));
  return {};
}

void Bm25LiveScopes::share_lengths(uint64_t applied, uint8_t field, Bm25DoclenCache& cache,
                                   std::optional<uint64_t> rows) const {
  std::shared_ptr<const Bm25DoclenCache::Lengths> table;
  {
    std::lock_guard lock(mu_);
    if (!lengths_ || at_ != applied || field >= kFieldCount) return;
    // Rows given for another history of the kept bitmaps (dropped and built again since) are
    // not known to be these.
    if (rows && *rows != rows_at_) return;
    table = lengths_->tables[field];
  }
  cache.keep(field, rows.value_or(applied), std::move(table));
}

uint64_t Bm25LiveScopes::builds() const {
  std::lock_guard lock(mu_);
  return builds_;
}

uint64_t Bm25LiveScopes::folds() const {
  std::lock_guard lock(mu_);
  return folds_;
}

uint64_t Bm25LiveScopes::views_made() const {
  std::lock_guard lock(mu_);
  return views_made_;
}

}  // namespace kelvarin::index::bm25
