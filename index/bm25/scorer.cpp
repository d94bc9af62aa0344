#include "index/bm25/scorer.h"

#include <absl/container/inlined_vector.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <numeric>
#include <unordered_map>

#include "index/bm25/acl_filter.h"
#include "index/bm25/fields.h"
#include "index/bm25/query.h"

namespace kelvarin::index::bm25 {

std::string ScorerError::display() const {
  if (storage_) return fmt::format("storage error: {}", storage_->display());
  return fmt::format("malformed {}", what_);
}

ScorerResult<std::shared_ptr<const std::vector<Posting>>> PostingReader::shared_postings(
    uint8_t field, std::string_view term) {
  auto list = std::make_shared<std::vector<Posting>>();
  if (auto r = read_postings(field, term, *list); !r) return std::unexpected(std::move(r.error()));
  return list;
}

namespace {

// Uuid order (bytewise) as two big-endian words: the hot loops below compare uuids all the time,
// and the bytewise comparison goes through a library call.
inline uint64_t be_word(const uint8_t* p) {
  uint64_t w;
  std::memcpy(&w, p, sizeof w);
  if constexpr (std::endian::native == std::endian::little) w = __builtin_bswap64(w);
  return w;
}

inline bool uuid_less(const types::Uuid16& a, const types::Uuid16& b) {
  const uint64_t ah = be_word(a.bytes().data());
  const uint64_t bh = be_word(b.bytes().data());
  if (ah != bh) return ah < bh;
  return be_word(a.bytes().data() + 8) < be_word(b.bytes().data() + 8);
}

// First position at or after `from` in ascending `v` (of `size` values) whose value is not below
// `x`, galloping.
size_t gallop_to(const uint32_t* v, size_t size, size_t from, uint32_t x) {
  size_t lo = from;
  size_t step = 1;
  size_t hi = from;
  while (hi < size && v[hi] < x) {
    lo = hi + 1;
    hi += step;
    step *= 2;
  }
  hi = std::min(hi, size);
  return static_cast<size_t>(std::lower_bound(v + lo, v + hi, x) - v);
}

}  // namespace

TableSample TableSample::of(const std::vector<Posting>& table) {
  TableSample out;
  out.keys.reserve((table.size() + kStep - 1) / kStep);
  for (size_t i = 0; i < table.size(); i += kStep) {
    const uint8_t* u = table[i].doc.bytes().data();
    out.keys.emplace_back(be_word(u), be_word(u + 8));
  }
  return out;
}

namespace {

// The first index in [from, n) where `below` is false, given that it is true on a prefix of that
// range: gallops forward from `from` in doubling steps, then bisects the last step.
template <typename Below>
size_t gallop_to_first_not_below(size_t from, size_t n, const Below& below) {
  size_t lo = from;
  size_t hi = from;
  size_t step = 1;
  while (hi < n && below(hi)) {
    lo = hi + 1;
    hi += step;
    step *= 2;
  }
  hi = std::min(hi, n);
  while (lo < hi) {
    const size_t mid = lo + (hi - lo) / 2;
    if (below(mid)) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return lo;
}

}  // namespace

CompactPostingsBuilder::CompactPostingsBuilder(const std::vector<Posting>& table, size_t expected,
                                               const TableSample* sample)
    : table_(table), sample_(sample) {
  // No more postings are laid out than the table has rows, whatever a damaged count says.
  expected = std::min(expected, table.size());
  out_.ords.reserve(expected);
  out_.tfs.reserve(expected);
  out_.dls.reserve(expected);
}

void CompactPostingsBuilder::add(const uint8_t* uuid, uint32_t tf) {
  // The posting's uuid as two words, compared with the table's as they come: both ascend, so each
  // search gallops on from where the last one ended.
  const uint64_t hi = be_word(uuid);
  const uint64_t lo = be_word(uuid + 8);
  const Posting* t = table_.data();
  const size_t n = table_.size();
  auto less = [&](size_t i) {
    const uint64_t th = be_word(t[i].doc.bytes().data());
    if (th != hi) return th < hi;
    return be_word(t[i].doc.bytes().data() + 8) < lo;
  };
  size_t from = at_;
  if (sample_ != nullptr) {
    // The first sampled uuid not below the posting's, galloping on from the sample at or before
    // `at_`: every row up to the sampled one before it lies below the posting, so the search
    // below starts there.
    constexpr size_t kStep = TableSample::kStep;
    const auto& keys = sample_->keys;
    const size_t m = keys.size();
    auto key_less = [&](size_t j) {
      return keys[j].first != hi ? keys[j].first < hi : keys[j].second < lo;
    };
    const size_t j = gallop_to_first_not_below(at_ / kStep, m, key_less);
    if (j > 0) from = std::max(from, (j - 1) * kStep);
  }
  at_ = gallop_to_first_not_below(from, n, less);
  if (at_ == n) return;
  // A posting without a length row never scores: it is left out.
  if (std::memcmp(t[at_].doc.bytes().data(), uuid, types::Uuid16::kSize) != 0) return;
  out_.ords.push_back(static_cast<uint32_t>(at_));
  out_.tfs.push_back(tf);
  out_.dls.push_back(t[at_].tf);
}

CompactPostings CompactPostingsBuilder::finish() && {
  CompactPostings out = std::move(out_);
  const std::vector<uint32_t>& dls = out.dls;
  // The shortest length per frequency, then from the highest frequency down those shorter than
  // every one kept before. Frequencies are mostly small: up to a few thousand they index a table.
  uint32_t max_tf = 0;
  for (uint32_t tf : out.tfs) max_tf = std::max(max_tf, tf);
  auto keep = [&](uint32_t tf, uint32_t dl) {
    if (out.frontier.empty() || dl < out.frontier.back().second) out.frontier.emplace_back(tf, dl);
  };
  if (max_tf <= 4096) {
    constexpr uint32_t kNone = std::numeric_limits<uint32_t>::max();
    std::vector<uint32_t> shortest(size_t{max_tf} + 1, kNone);
    for (size_t i = 0; i < out.size(); ++i) {
      shortest[out.tfs[i]] = std::min(shortest[out.tfs[i]], dls[i]);
    }
    for (uint32_t tf = max_tf + 1; tf-- > 0;) {
      if (shortest[tf] != kNone) keep(tf, shortest[tf]);
    }
  } else {
    std::vector<std::pair<uint32_t, uint32_t>> pairs;
    pairs.reserve(out.size());
    for (size_t i = 0; i < out.size(); ++i) pairs.emplace_back(out.tfs[i], dls[i]);
    std::sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) {
      return a.first > b.first || (a.first == b.first && a.second < b.second);
    });
    for (const auto& [tf, dl] : pairs) keep(tf, dl);
  }
  constexpr size_t kBlock = CompactPostings::kBlock;
  const size_t blocks = (out.size() + kBlock - 1) / kBlock;
  out.block_max_tf.reserve(blocks);
  out.block_min_dl.reserve(blocks);
  for (size_t b = 0; b < out.size(); b += kBlock) {
    const size_t e = std::min(out.size(), b + kBlock);
    out.block_max_tf.push_back(*std::max_element(out.tfs.begin() + static_cast<std::ptrdiff_t>(b),
                                                 out.tfs.begin() + static_cast<std::ptrdiff_t>(e)));
    out.block_min_dl.push_back(*std::min_element(dls.begin() + static_cast<std::ptrdiff_t>(b),
                                                 dls.begin() + static_cast<std::ptrdiff_t>(e)));
  }
  return out;
}

CompactPostings CompactPostings::lay_out(const std::vector<Posting>& list,
                                         const std::vector<Posting>& table) {
  CompactPostingsBuilder b(table, list.size());
  for (const Posting& p : list) b.add(p.doc, p.tf);
  return std::move(b).finish();
}

bool AdmittedCounts::admit_locked(uint64_t applied) {
  if (applied_ && applied < *applied_) return false;
  if (applied_ != applied) {
    corpora_.clear();
    dfs_.clear();
    applied_ = applied;
  }
  return true;
}

std::optional<CorpusSummary> AdmittedCounts::corpus(uint64_t applied, uint8_t field) const {
  std::lock_guard lock(mu_);
  if (applied_ != applied) return std::nullopt;
  auto it = corpora_.find(field);
  if (it == corpora_.end()) return std::nullopt;
  return it->second;
}

void AdmittedCounts::keep_corpus(uint64_t applied, uint8_t field, CorpusSummary corpus) {
  std::lock_guard lock(mu_);
  if (admit_locked(applied)) corpora_[field] = corpus;
}

namespace {
std::string count_key(uint8_t field, std::string_view term) {
  std::string key(1, static_cast<char>(field));
  key.append(term);
  return key;
}
}  // namespace

std::optional<uint64_t> AdmittedCounts::df(uint64_t applied, uint8_t field,
                                           std::string_view term) const {
  const std::string key = count_key(field, term);
  std::lock_guard lock(mu_);
  if (applied_ != applied) return std::nullopt;
  auto it = dfs_.find(key);
  if (it == dfs_.end()) return std::nullopt;
  return it->second;
}

void AdmittedCounts::keep_df(uint64_t applied, uint8_t field, std::string_view term, uint64_t df) {
  std::string key = count_key(field, term);
  std::lock_guard lock(mu_);
  if (!admit_locked(applied)) return;
  if (dfs_.size() >= kMaxTerms && !dfs_.contains(key)) dfs_.clear();
  dfs_[std::move(key)] = df;
}

namespace scorer {

float idf(uint64_t n, uint64_t df) {
  const auto nf = static_cast<float>(n);
  const auto dff = static_cast<float>(df);
  return std::log(((nf - dff + 0.5f) / (dff + 0.5f)) + 1.0f);
}

float term_score(float idf, uint32_t tf, uint32_t dl, float avgdl) {
  constexpr float kMinNormal = std::numeric_limits<float>::min();
  const float avg = (std::isnan(avgdl) || avgdl < kMinNormal) ? kMinNormal : avgdl;
  const auto tff = static_cast<float>(tf);
  const auto dlf = static_cast<float>(dl);
  // idf · tf · (k1 + 1) / (tf + k1 · (1 − b + b · dl / avgdl)), in exactly this order.
  return (idf * (tff * 2.2f)) / ((((dlf / avg) * 0.75f) + 0.25f) * 1.2f + tff);
}

uint8_t resolve_field(const std::optional<std::string>& name, uint8_t default_field) {
  if (!name) return default_field;
  for (size_t i = 0; i < kFieldNames.size(); ++i) {
    if (kFieldNames[i] == *name) return static_cast<uint8_t>(i);
  }
  return default_field;
}

namespace {

uint64_t saturating_add(uint64_t a, uint64_t b) {
  return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max()
                                                      : a + b;
}

using LeafKey = std::pair<uint8_t, std::string>;  // (resolved field, term)

// Per-leaf state held in place for the few leaves of a usual query: a search of one rare term is
// over in about the time a few allocations take.
template <typename T>
using Small = absl::InlinedVector<T, 4>;

// What the scorer holds for one distinct leaf.
struct Leaf {
  LeafKey key;
  float idf = 0;
  float avgdl = 0;
  uint64_t df = 0;
  bool loaded = false;
  std::shared_ptr<const std::vector<Posting>> postings;  // ascending uuid when loaded
};

// The walks of a query keep a stack of their own: a tree is as deep as its text has chunks.
void collect_leaf_keys(const Query& root, uint8_t default_field, std::vector<LeafKey>& out) {
  std::vector<const Query*> todo{&root};
  while (!todo.empty()) {
    const Query& q = *todo.back();
    todo.pop_back();
    if (q.kind() == Query::Kind::Term) {
      out.emplace_back(resolve_field(q.field(), default_field), q.text());
    } else {
      todo.push_back(&q.right());
      todo.push_back(&q.left());
    }
  }
}

bool is_pure_or(const Query& root) {
  std::vector<const Query*> todo{&root};
  while (!todo.empty()) {
    const Query& q = *todo.back();
    todo.pop_back();
    if (q.kind() == Query::Kind::And) return false;
    if (q.kind() == Query::Kind::Or) {
      todo.push_back(&q.right());
      todo.push_back(&q.left());
    }
  }
  return true;
}

std::vector<LeafKey> distinct(std::vector<LeafKey> keys) {
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  return keys;
}

// A shard's statistics of one field over the documents `acl` admits (see
// `filtered_corpus_contribution`), with each term's document frequency in `dfs`, in the order of
// `terms`.
template <typename Terms>
ScorerResult<CorpusSummary> count_contribution(PostingReader& reader, uint8_t field,
                                               const Terms& terms, const AclFilter& acl,
                                               Small<uint64_t>& dfs) {
  dfs.clear();
  if (acl.is_allow_all()) {
    auto corpus = reader.corpus(field);
    if (!corpus) return std::unexpected(std::move(corpus.error()));
    for (const auto& t : terms) {
      auto df = reader.df(field, t);
      if (!df) return std::unexpected(std::move(df.error()));
      dfs.push_back(*df);
    }
    return *corpus;
  }
  // Counts kept from an earlier search under this filter, over rows of the same applied index,
  // are what counting again would give.
  AdmittedCounts* kept = acl.admitted_counts();
  std::optional<uint64_t> at;
  if (kept != nullptr) {
    auto index = reader.counts_index();
    if (!index) return std::unexpected(std::move(index.error()));
    at = *index;
  }
  CorpusSummary corpus;
  if (auto held = at ? kept->corpus(*at, field) : std::nullopt) {
    corpus = *held;
  } else {
    auto count = [&](const std::vector<Posting>& rows) {
      for (const Posting& row : rows) {
        if (!acl.allows(row.doc)) continue;
        corpus.doc_count = saturating_add(corpus.doc_count, 1);
        corpus.total_len = saturating_add(corpus.total_len, row.tf);
      }
    };
    // The reader's own list when it keeps one: no copy of every length.
    auto table = reader.sorted_doclens(field);
    if (!table) return std::unexpected(std::move(table.error()));
    if (*table != nullptr) {
      count(**table);
    } else {
      std::vector<Posting> rows;
      if (auto r = reader.read_doclens(field, rows); !r) {
        return std::unexpected(std::move(r.error()));
      }
      count(rows);
    }
    if (at) kept->keep_corpus(*at, field, corpus);
  }
  for (const auto& t : terms) {
    if (auto held = at ? kept->df(*at, field, t) : std::nullopt) {
      dfs.push_back(*held);
      continue;
    }
    // A reader that keeps lists between searches hands out its copy.
    auto list = reader.shared_postings(field, t);
    if (!list) return std::unexpected(std::move(list.error()));
    uint64_t count = 0;
    for (const Posting& p : **list) {
      if (acl.allows(p.doc)) count = saturating_add(count, 1);
    }
    dfs.push_back(count);
    if (at) kept->keep_df(*at, field, t, count);
  }
  return corpus;
}

// Fills idf, avgdl and df of every leaf: from the cross-shard statistics of the leaf's field when
// there are some, else from this shard's contribution of that field, computed once per field.
ScorerResult<void> leaf_statistics(PostingReader& reader, const AclFilter& acl,
                                   const GlobalStats* global, std::vector<Leaf>& leaves) {
  // Each field counted here, with its distinct terms (ascending) and what they count to. Fields
  // are counted in ascending order.
  struct Local {
    uint8_t field = 0;
    Small<std::string_view> terms;
    CorpusSummary corpus;
    Small<uint64_t> dfs;
  };
  Small<Local> local;
  auto local_of = [&](uint8_t field) -> Local* {
    for (Local& l : local) {
      if (l.field == field) return &l;
    }
    return nullptr;
  };
  for (const Leaf& l : leaves) {
    if (global == nullptr || !global->contains(l.key.first)) {
      Local* at = local_of(l.key.first);
      if (at == nullptr) {
        at = &local.emplace_back();
        at->field = l.key.first;
      }
      at->terms.push_back(l.key.second);
    }
  }
  Small<Local*> by_field;
  for (Local& l : local) by_field.push_back(&l);
  std::sort(by_field.begin(), by_field.end(),
            [](const Local* a, const Local* b) { return a->field < b->field; });
  for (Local* at : by_field) {
    Local& l = *at;
    std::sort(l.terms.begin(), l.terms.end());
    l.terms.erase(std::unique(l.terms.begin(), l.terms.end()), l.terms.end());
    auto c = count_contribution(reader, l.field, l.terms, acl, l.dfs);
    if (!c) return std::unexpected(std::move(c.error()));
    l.corpus = *c;
  }
  for (Leaf& l : leaves) {
    uint64_t n;
    if (const Local* at = local_of(l.key.first)) {
      const CorpusSummary& s = at->corpus;
      n = s.doc_count;
      const auto term = std::lower_bound(at->terms.begin(), at->terms.end(), l.key.second);
      l.df = at->dfs[static_cast<size_t>(term - at->terms.begin())];
      l.avgdl = n == 0 ? 0.0f : static_cast<float>(s.total_len) / static_cast<float>(n);
    } else {
      const GlobalFieldStats& g = global->at(l.key.first);
      n = g.doc_count;
      auto d = g.dfs.find(l.key.second);
      l.df = d == g.dfs.end() ? 0 : d->second;
      l.avgdl = g.avgdl;
    }
    l.idf = idf(n, l.df);
  }
  return {};
}

ScorerResult<void> load(PostingReader& reader, Leaf& leaf) {
  if (leaf.loaded) return {};
  auto r = reader.shared_postings(leaf.key.first, leaf.key.second);
  if (!r) return std::unexpected(std::move(r.error()));
  leaf.postings = std::move(*r);
  leaf.loaded = true;
  return {};
}

// Adds the uuids of `postings` to the sorted candidate list.
void add_candidates(const std::vector<Posting>& postings, std::vector<types::Uuid16>& cands) {
  std::vector<types::Uuid16> ids;
  ids.reserve(postings.size());
  for (const Posting& p : postings) ids.push_back(p.doc);
  std::vector<types::Uuid16> merged;
  merged.reserve(ids.size() + cands.size());
  std::set_union(cands.begin(), cands.end(), ids.begin(), ids.end(), std::back_inserter(merged));
  cands = std::move(merged);
}

void keep_allowed(const AclFilter& acl, std::vector<types::Uuid16>& cands) {
  std::erase_if(cands, [&](const types::Uuid16& u) { return !acl.allows(u); });
}

// The best k: candidates arrive in ascending document order; a full pool takes a document only
// when it scores strictly above the worst entry (lowest score, then smallest document), which it
// replaces. `Doc` is a uuid, or a position in a length table (which orders as the uuids do).
template <typename Doc>
class BasicPool {
 public:
  struct Entry {
    Doc doc;
    float score;
  };

  explicit BasicPool(size_t k) : k_(k) {}

  void offer(const Doc& doc, float score) {
    if (k_ == 0) return;
    if (heap_.size() < k_) {
      heap_.push_back({doc, score});
      std::push_heap(heap_.begin(), heap_.end(), better);
    } else if (score > heap_.front().score) {
      std::pop_heap(heap_.begin(), heap_.end(), better);
      heap_.back() = {doc, score};
      std::push_heap(heap_.begin(), heap_.end(), better);
    }
  }

  // The score a document must beat to enter, once the pool is full.
  std::optional<float> worst() const {
    if (k_ == 0 || heap_.size() < k_) return std::nullopt;
    return heap_.front().score;
  }

  // Best first: by score, then by document.
  std::vector<Entry> finish() && {
    std::sort(heap_.begin(), heap_.end(), [](const Entry& a, const Entry& b) {
      return a.score > b.score || (a.score == b.score && a.doc < b.doc);
    });
    return std::move(heap_);
  }

 private:
  // The heap's front is its worst entry.
  static bool better(const Entry& a, const Entry& b) {
    return a.score > b.score || (a.score == b.score && a.doc > b.doc);
  }
  size_t k_;
  std::vector<Entry> heap_;
};

class Pool : public BasicPool<types::Uuid16> {
 public:
  using BasicPool::BasicPool;
  SearchResult finish() && {
    SearchResult out;
    for (const Entry& e : std::move(*this).BasicPool::finish()) out.push_back({e.doc, e.score});
    return out;
  }
};

// A query tree over leaf slots, for summing one document's leaf scores: the sum of a node is its
// left side plus its right side, so both evaluation paths add in the same order.
class SumTree {
 public:
  // `slot_of` maps a resolved leaf to its slot, or -1 for a leaf that never matches.
  template <typename SlotOf>
  SumTree(const Query& q, uint8_t default_field, SlotOf&& slot_of) {
    build(q, default_field, slot_of);
    stack_.resize(nodes_.size());
    // Children first, a chain of ORs each over the chain so far and one leaf reads: leaf, then
    // (leaf, OR) pairs.
    chain_ = nodes_.front().kind == Query::Kind::Term;
    for (size_t i = 1; i < nodes_.size(); ++i) {
      const bool want_leaf = i % 2 == 1;
      chain_ = chain_ && (want_leaf ? nodes_[i].kind == Query::Kind::Term
                                    : nodes_[i].kind == Query::Kind::Or);
    }
    if (chain_) {
      for (const Node& n : nodes_) {
        if (n.kind == Query::Kind::Term && n.slot >= 0) chain_slots_.push_back(n.slot);
      }
    }
  }

  // The score of the root; none when nothing under it matched. The nodes are kept children
  // first, so one pass with a stack adds exactly as the tree does.
  std::optional<float> sum(const std::vector<std::optional<float>>& slots) const {
    if (chain_) {
      // ((a OR b) OR c) ...: the matching leaves added in the order they are written.
      float acc = 0.0f;
      bool any = false;
      for (const int slot : chain_slots_) {
        const std::optional<float>& v = slots[static_cast<size_t>(slot)];
        if (!v) continue;
        acc = any ? acc + *v : *v;
        any = true;
      }
      if (!any) return std::nullopt;
      return acc;
    }
    size_t depth = 0;
    for (const Node& n : nodes_) {
      if (n.kind == Query::Kind::Term) {
        const std::optional<float>* v = n.slot < 0 ? nullptr : &slots[static_cast<size_t>(n.slot)];
        stack_[depth++] = v != nullptr && v->has_value() ? Value{**v, true} : Value{0.0f, false};
        continue;
      }
      const Value r = stack_[--depth];
      Value& l = stack_[depth - 1];
      if (l.present && r.present) {
        l.score = l.score + r.score;
      } else if (n.kind == Query::Kind::And) {
        l.present = false;
      } else if (r.present) {
        l = r;
      }
    }
    if (!stack_[0].present) return std::nullopt;
    return stack_[0].score;
  }

 private:
  struct Node {
    Query::Kind kind;
    int slot;
    size_t left;
    size_t right;
  };

  // Children first, left before right, with a stack of its own (the tree may be as deep as its
  // text has chunks): a node is entered, then left once both of its sides are built.
  template <typename SlotOf>
  void build(const Query& root, uint8_t default_field, SlotOf& slot_of) {
    std::vector<std::pair<const Query*, bool>> todo{{&root, false}};
    std::vector<size_t> built;
    while (!todo.empty()) {
      const auto [q, sides_built] = todo.back();
      todo.pop_back();
      if (q->kind() == Query::Kind::Term) {
        nodes_.push_back({q->kind(),
                          slot_of(LeafKey(resolve_field(q->field(), default_field), q->text())), 0,
                          0});
      } else if (!sides_built) {
        todo.push_back({q, true});
        todo.push_back({&q->right(), false});
        todo.push_back({&q->left(), false});
        continue;
      } else {
        const size_t r = built.back();
        built.pop_back();
        const size_t l = built.back();
        built.pop_back();
        nodes_.push_back({q->kind(), -1, l, r});
      }
      built.push_back(nodes_.size() - 1);
    }
  }

  struct Value {
    float score;
    bool present;
  };
  std::vector<Node> nodes_;
  // A chain's leaves that can match, in the order written.
  std::vector<int> chain_slots_;
  // Scratch for `sum`: one tree belongs to one search.
  mutable std::vector<Value> stack_;
  bool chain_ = false;
};

// First position at or after `from` in `list` (ascending uuid) whose document is not below
// `doc`. Candidates arrive in ascending order, so each search starts where the last one ended and
// gallops forward: a pass over a list costs about its length, not candidates x log(length).
size_t advance_to(const std::vector<Posting>& list, size_t from, const types::Uuid16& doc) {
  size_t lo = from;
  size_t step = 1;
  size_t hi = from;
  while (hi < list.size() && uuid_less(list[hi].doc, doc)) {
    lo = hi + 1;
    hi += step;
    step *= 2;
  }
  hi = std::min(hi, list.size());
  return static_cast<size_t>(std::lower_bound(list.begin() + static_cast<std::ptrdiff_t>(lo),
                                              list.begin() + static_cast<std::ptrdiff_t>(hi), doc,
                                              [](const Posting& p, const types::Uuid16& u) {
                                                return uuid_less(p.doc, u);
                                              }) -
                             list.begin());
}

// Scores documents leaf by leaf, for one pass over candidates in ascending uuid order (a new pass
// starts with `restart`). Document lengths come from the reader's in-memory list when it has one,
// walked with a cursor per field; otherwise they are read once per (field, document) in one
// search, whichever pass needs them first, and a missing row is remembered as missing.
class LeafScorer {
 public:
  explicit LeafScorer(PostingReader& reader) : reader_(reader) {}

  void restart(size_t leaves) {
    post_pos_.assign(leaves, 0);
    for (auto& [field, walk] : walks_) walk.pos = 0;
  }

  ScorerResult<std::optional<float>> score(size_t slot, const Leaf& leaf,
                                           const types::Uuid16& doc) {
    auto dl = doclen(leaf.key.first, doc);
    if (!dl) return std::unexpected(std::move(dl.error()));
    if (!*dl) return std::nullopt;
    std::optional<uint32_t> tf;
    if (leaf.loaded) {
      const std::vector<Posting>& list = *leaf.postings;
      const size_t at = advance_to(list, post_pos_[slot], doc);
      post_pos_[slot] = at;
      if (at != list.size() && list[at].doc == doc) tf = list[at].tf;
    } else {
      auto r = reader_.posting(leaf.key.first, leaf.key.second, doc);
      if (!r) return std::unexpected(std::move(r.error()));
      tf = *r;
    }
    if (!tf) return std::nullopt;
    return term_score(leaf.idf, *tf, **dl, leaf.avgdl);
  }

 private:
  struct Key {
    uint8_t field;
    types::Uuid16 doc;
    friend bool operator==(const Key&, const Key&) = default;
  };
  struct KeyHash {
    size_t operator()(const Key& k) const { return k.doc.hash() * 31 + k.field; }
  };
  struct Walk {
    const std::vector<Posting>* list = nullptr;  // null: the reader keeps no list
    size_t pos = 0;
  };

 public:
  // The length of `doc` in `field`, none when it has no length row; per field, documents must
  // come in ascending order until the next `restart`.
  ScorerResult<std::optional<uint32_t>> doclen(uint8_t field, const types::Uuid16& doc) {
    auto w = walks_.find(field);
    if (w == walks_.end()) {
      auto list = reader_.sorted_doclens(field);
      if (!list) return std::unexpected(std::move(list.error()));
      w = walks_.emplace(field, Walk{*list, 0}).first;
    }
    if (Walk& walk = w->second; walk.list != nullptr) {
      walk.pos = advance_to(*walk.list, walk.pos, doc);
      if (walk.pos != walk.list->size() && (*walk.list)[walk.pos].doc == doc) {
        return (*walk.list)[walk.pos].tf;
      }
      return std::nullopt;
    }
    auto it = doclens_.find(Key{field, doc});
    if (it != doclens_.end()) return it->second;
    auto r = reader_.doclen(field, doc);
    if (!r) return r;
    doclens_.emplace(Key{field, doc}, *r);
    return r;
  }

 private:
  PostingReader& reader_;
  std::vector<size_t> post_pos_;
  std::map<uint8_t, Walk> walks_;
  std::unordered_map<Key, std::optional<uint32_t>, KeyHash> doclens_;
};

// Whether a proposed document is scored: the caller's access set decides first, so the
// admission is never asked about a document the caller cannot see.
ScorerResult<bool> takes(const AclFilter& acl, CandidateAdmission& admission,
                         const types::Uuid16& doc) {
  if (!acl.allows(doc)) return false;
  return admission.allows(doc);
}

// Scores `cands` (ascending) with every leaf and keeps the best k.
ScorerResult<SearchResult> score_candidates(const std::vector<Leaf>& leaves, const SumTree& tree,
                                            const std::vector<types::Uuid16>& cands,
                                            CandidateAdmission& admission, LeafScorer& scorer,
                                            size_t k) {
  Pool pool(k);
  scorer.restart(leaves.size());
  std::vector<std::optional<float>> slots(leaves.size());
  for (const types::Uuid16& doc : cands) {
    auto admitted = admission.allows(doc);
    if (!admitted) return std::unexpected(std::move(admitted.error()));
    if (!*admitted) continue;
    for (size_t i = 0; i < leaves.size(); ++i) {
      auto s = scorer.score(i, leaves[i], doc);
      if (!s) return std::unexpected(std::move(s.error()));
      slots[i] = *s;
    }
    if (auto total = tree.sum(slots)) pool.offer(doc, *total);
  }
  return std::move(pool).finish();
}

// Scores a pure disjunction whose leaves are all loaded, document at a time in ascending uuid
// order, with bounds that tighten as the pool fills: once the pool is full, a leaf whose bound,
// added to the bounds of all weaker leaves, stays below the pool's worst score can no longer bring
// a document in, so it stops proposing candidates and is only looked up for documents that the
// stronger leaves propose; and a proposed document whose found scores plus the bounds of the
// leaves not yet looked up stay below that score is passed over. Both tests leave a safety margin
// well above the rounding of a 32-bit sum, so a document passed over could never have entered
// the pool, and the result is exactly that of scoring every candidate. `plan` is ordered by bound,
// strongest first.
ScorerResult<SearchResult> score_with_tightening_bounds(const std::vector<Leaf>& plan,
                                                        const SumTree& tree, const AclFilter& acl,
                                                        CandidateAdmission& admission,
                                                        LeafScorer& scorer, size_t k) {
  const size_t n = plan.size();
  // Bounds summed in 64 bits: rest[i] is the most that leaves i to n - 1 give together.
  std::vector<double> rest(n + 1, 0.0);
  for (size_t i = n; i-- > 0;) {
    rest[i] = rest[i + 1] + static_cast<double>(std::max(plan[i].idf, 0.0f) * 2.2f);
  }
  constexpr double kMargin = 1e-4;
  auto below = [&](double bound, double magnitude, float theta) {
    return bound + kMargin * (magnitude + 1.0) < static_cast<double>(theta);
  };
  Pool pool(k);
  std::vector<size_t> pos(n, 0);
  std::vector<std::optional<float>> slots(n);
  size_t proposing = n;  // leaves [0, proposing) propose candidates
  std::optional<float> theta;
  auto match = [&](size_t i, const types::Uuid16& doc) -> ScorerResult<std::optional<float>> {
    const std::vector<Posting>& list = *plan[i].postings;
    pos[i] = advance_to(list, pos[i], doc);
    if (pos[i] == list.size() || list[pos[i]].doc != doc) return std::nullopt;
    auto dl = scorer.doclen(plan[i].key.first, doc);
    if (!dl) return std::unexpected(std::move(dl.error()));
    if (!*dl) return std::nullopt;
    return term_score(plan[i].idf, list[pos[i]].tf, **dl, plan[i].avgdl);
  };
  while (proposing > 0) {
    const types::Uuid16* next = nullptr;
    for (size_t i = 0; i < proposing; ++i) {
      const std::vector<Posting>& list = *plan[i].postings;
      if (pos[i] < list.size() && (next == nullptr || uuid_less(list[pos[i]].doc, *next))) {
        next = &list[pos[i]].doc;
      }
    }
    if (next == nullptr) break;
    const types::Uuid16 doc = *next;
    auto take = takes(acl, admission, doc);
    if (!take) return std::unexpected(std::move(take.error()));
    if (*take) {
      double found = 0;
      double magnitude = 0;
      size_t i = 0;
      for (; i < n; ++i) {
        if (theta && i >= proposing && below(found + rest[i], magnitude + rest[i], *theta)) break;
        auto s = match(i, doc);
        if (!s) return std::unexpected(std::move(s.error()));
        slots[i] = *s;
        if (*s) {
          found += static_cast<double>(**s);
          magnitude += std::abs(static_cast<double>(**s));
        }
      }
      if (i == n) {
        if (auto total = tree.sum(slots)) pool.offer(doc, *total);
        if (auto worst = pool.worst()) theta = *worst;
      }
    }
    for (size_t i = 0; i < proposing; ++i) {
      const std::vector<Posting>& list = *plan[i].postings;
      if (pos[i] < list.size() && list[pos[i]].doc == doc) ++pos[i];
    }
    while (theta && proposing > 0 && below(rest[proposing - 1], rest[proposing - 1], *theta)) {
      --proposing;
    }
  }
  return std::move(pool).finish();
}

// The lists of one search laid out against their field's length table.
struct CompactPlan {
  const std::vector<Posting>* table = nullptr;
  std::vector<std::shared_ptr<const CompactPostings>> lists;  // one per leaf, in leaf order
};

// The compact lists of `leaves` when every leaf searches the same field and the reader keeps that
// field's length table, else none (the search then walks uuids).
ScorerResult<std::optional<CompactPlan>> compact_plan(PostingReader& reader,
                                                      const std::vector<Leaf>& leaves) {
  if (leaves.empty()) return std::nullopt;
  const uint8_t field = leaves[0].key.first;
  for (const Leaf& l : leaves) {
    if (l.key.first != field) return std::nullopt;
  }
  auto table = reader.sorted_doclens(field);
  if (!table) return std::unexpected(std::move(table.error()));
  if (*table == nullptr) return std::nullopt;
  CompactPlan plan;
  plan.table = *table;
  for (const Leaf& l : leaves) {
    auto list = reader.compact_postings(field, l.key.second);
    if (!list) return std::unexpected(std::move(list.error()));
    if (*list == nullptr) return std::nullopt;
    plan.lists.push_back(std::move(*list));
  }
  return plan;
}

// Scores every document of the lists of `plan` (one field, laid out against its length table),
// document at a time in ascending uuid order: each document is proposed once, checked by the ACL
// filter and the admission, scored with every leaf and summed by `tree`, exactly as scoring the
// union of the lists would. With `prune`, bounds tighten as the pool fills, as in the uuid walk
// above but with each leaf bounded by its best posting rather than by its idf alone: a leaf whose
// bound plus those of all weaker leaves stays below the pool's worst score stops proposing, and a
// proposed document whose leaves' bounds (or found scores plus the remaining bounds) stay below it
// is passed over, each with a margin well above the rounding of 32-bit arithmetic.
ScorerResult<SearchResult> walk_compact(const std::vector<Leaf>& leaves, const CompactPlan& cp,
                                        const SumTree& tree, const AclFilter& acl,
                                        CandidateAdmission& admission, size_t k, bool prune) {
  const size_t n = leaves.size();
  // A leaf's bound: its best score over the postings that no other posting of its list beats
  // (a leaf of negative idf never adds anything positive). Leaves are walked strongest first.
  Small<double> bound(n, 0.0);
  for (size_t i = 0; i < n; ++i) {
    if (!(leaves[i].idf > 0.0f)) continue;
    for (const auto& [tf, dl] : cp.lists[i]->frontier) {
      bound[i] = std::max(bound[i],
                          static_cast<double>(term_score(leaves[i].idf, tf, dl, leaves[i].avgdl)));
    }
  }
  // Each leaf's list as plain arrays beside its position, so that the loops below read them
  // without going through the shared lists.
  struct Cursor {
    const uint32_t* ords;
    const uint32_t* tfs;
    const uint32_t* dls;
    size_t size;
  };
  Small<Cursor> cur(n);
  for (size_t i = 0; i < n; ++i) {
    const CompactPostings& list = *cp.lists[i];
    cur[i] = {list.ords.data(), list.tfs.data(), list.dls.data(), list.size()};
  }
  Small<size_t> pos(n, 0);
  // And per block: the score of the block's highest frequency at its shortest length, every
  // leaf's blocks in one array (leaf i's from block_at[i] on).
  std::vector<double> block_bound;
  Small<size_t> block_at(n, 0);
  if (prune) {
    size_t blocks = 0;
    for (size_t i = 0; i < n; ++i) {
      block_at[i] = blocks;
      blocks += cp.lists[i]->block_max_tf.size();
    }
    block_bound.assign(blocks, 0.0);
    for (size_t i = 0; i < n; ++i) {
      const CompactPostings& list = *cp.lists[i];
      if (!(leaves[i].idf > 0.0f)) continue;
      for (size_t b = 0; b < list.block_max_tf.size(); ++b) {
        block_bound[block_at[i] + b] = std::min(
            bound[i], static_cast<double>(term_score(leaves[i].idf, list.block_max_tf[b],
                                                     list.block_min_dl[b], leaves[i].avgdl)));
      }
    }
  }
  auto block_end = [](size_t p) {
    return (p / CompactPostings::kBlock + 1) * CompactPostings::kBlock;
  };
  auto bound_at = [&](size_t i) {
    return prune ? block_bound[block_at[i] + pos[i] / CompactPostings::kBlock] : bound[i];
  };
  Small<size_t> order(n);
  std::iota(order.begin(), order.end(), size_t{0});
  // (one leaf is in order already, and the sort would still ask for a buffer)
  if (n > 1) {
    std::stable_sort(order.begin(), order.end(),
                     [&](size_t a, size_t b) { return bound[a] > bound[b]; });
  }
  // rest[j]: the most that the leaves from the j-th strongest on give together.
  Small<double> rest(n + 1, 0.0);
  for (size_t j = n; j-- > 0;) rest[j] = rest[j + 1] + bound[order[j]];
  constexpr double kMargin = 1e-4;
  auto below = [&](double b, double magnitude, float theta) {
    return b + kMargin * (magnitude + 1.0) < static_cast<double>(theta);
  };
  // Documents as positions in the length table, which order as their uuids do.
  BasicPool<uint32_t> pool(k);
  std::vector<std::optional<float>> slots(n);
  size_t proposing = n;  // the strongest leaves order[0, proposing) propose documents
  std::optional<float> theta;
  const std::vector<Posting>& table = *cp.table;
  for (;;) {
    uint32_t next = std::numeric_limits<uint32_t>::max();
    bool any = false;
    for (size_t j = 0; j < proposing; ++j) {
      const size_t i = order[j];
      const Cursor& c = cur[i];
      if (pos[i] < c.size && (!any || c.ords[pos[i]] < next)) {
        next = c.ords[pos[i]];
        any = true;
      }
    }
    if (!any) break;
    // The proposing leaves that hold the document, plus all the others, bound its score.
    bool hopeless = false;
    if (theta) {
      double most = rest[proposing];
      for (size_t j = 0; j < proposing; ++j) {
        const size_t i = order[j];
        const Cursor& c = cur[i];
        if (pos[i] < c.size && c.ords[pos[i]] == next) most += bound_at(i);
      }
      hopeless = below(most, most, *theta);
    }
    if (hopeless) {
      // Up to the first end of a proposing leaf's current block, each proposing leaf scores at
      // most its block's bound: when those bounds, with every other leaf's, stay below the pool's
      // worst score too, no document up to there can enter, and every proposing leaf moves past
      // it at once.
      double region = rest[proposing];
      uint32_t last = std::numeric_limits<uint32_t>::max();
      for (size_t j = 0; j < proposing; ++j) {
        const size_t i = order[j];
        const CompactPostings& list = *cp.lists[i];
        if (pos[i] >= list.size()) continue;
        region += bound_at(i);
        last = std::min(last, list.ords[std::min(block_end(pos[i]), list.size()) - 1]);
      }
      if (below(region, region, *theta)) {
        for (size_t j = 0; j < proposing; ++j) {
          const size_t i = order[j];
          const CompactPostings& list = *cp.lists[i];
          if (pos[i] >= list.size() || list.ords[pos[i]] > last) continue;
          const auto from = list.ords.begin() + static_cast<std::ptrdiff_t>(pos[i]);
          const auto to = list.ords.begin() +
                          static_cast<std::ptrdiff_t>(std::min(block_end(pos[i]), list.size()));
          pos[i] = static_cast<size_t>(std::upper_bound(from, to, last) - list.ords.begin());
        }
        continue;
      }
    }
    if (!hopeless) {
      auto take = takes(acl, admission, table[next].doc);
      if (!take) return std::unexpected(std::move(take.error()));
      hopeless = !*take;
    }
    if (!hopeless) {
      double found = 0;
      double magnitude = 0;
      size_t j = 0;
      for (; j < n; ++j) {
        if (theta && j >= proposing && below(found + rest[j], magnitude + rest[j], *theta)) break;
        const size_t i = order[j];
        const Cursor& c = cur[i];
        pos[i] = gallop_to(c.ords, c.size, pos[i], next);
        if (pos[i] == c.size || c.ords[pos[i]] != next) {
          slots[i] = std::nullopt;
          continue;
        }
        const float s = term_score(leaves[i].idf, c.tfs[pos[i]], c.dls[pos[i]], leaves[i].avgdl);
        slots[i] = s;
        found += static_cast<double>(s);
        magnitude += std::abs(static_cast<double>(s));
      }
      if (j == n) {
        if (auto total = tree.sum(slots)) pool.offer(next, *total);
        if (prune) {
          if (auto worst = pool.worst()) theta = *worst;
        }
      }
    }
    for (size_t j = 0; j < proposing; ++j) {
      const size_t i = order[j];
      const Cursor& c = cur[i];
      if (pos[i] < c.size && c.ords[pos[i]] == next) ++pos[i];
    }
    while (theta && proposing > 0 && below(rest[proposing - 1], rest[proposing - 1], *theta)) {
      --proposing;
    }
  }
  SearchResult out;
  for (const auto& e : std::move(pool).finish()) out.push_back({table[e.doc].doc, e.score});
  return out;
}

}  // namespace

ScorerResult<SearchResult> search_exhaustive(PostingReader& reader, uint8_t default_field,
                                             const Query& query, const AclFilter& acl,
                                             CandidateAdmission& admission, size_t k,
                                             const GlobalStats* global) {
  std::vector<LeafKey> keys;
  collect_leaf_keys(query, default_field, keys);
  keys = distinct(std::move(keys));
  std::vector<Leaf> leaves(keys.size());
  for (size_t i = 0; i < keys.size(); ++i) leaves[i].key = keys[i];
  if (auto r = leaf_statistics(reader, acl, global, leaves); !r) return std::unexpected(r.error());

  // Every occurrence of a leaf counts: a leaf written twice scores twice.
  const SumTree tree(query, default_field, [&](const LeafKey& key) {
    return static_cast<int>(std::lower_bound(keys.begin(), keys.end(), key) - keys.begin());
  });
  auto compact = compact_plan(reader, leaves);
  if (!compact) return std::unexpected(std::move(compact.error()));
  if (*compact) return walk_compact(leaves, **compact, tree, acl, admission, k, /*prune=*/false);

  std::vector<types::Uuid16> cands;
  for (Leaf& leaf : leaves) {
    if (auto r = load(reader, leaf); !r) return std::unexpected(std::move(r.error()));
    add_candidates(*leaf.postings, cands);
  }
  keep_allowed(acl, cands);

  LeafScorer scorer(reader);
  return score_candidates(leaves, tree, cands, admission, scorer, k);
}

ScorerResult<SearchResult> search_disjunction(PostingReader& reader, uint8_t default_field,
                                              const Query& query, const AclFilter& acl,
                                              CandidateAdmission& admission, size_t k,
                                              const GlobalStats* global) {
  if (!is_pure_or(query)) KV_FATAL("the pruned disjunction takes OR nodes and leaves only");
  std::vector<LeafKey> keys;
  collect_leaf_keys(query, default_field, keys);
  keys = distinct(std::move(keys));
  std::vector<Leaf> plan(keys.size());
  for (size_t i = 0; i < keys.size(); ++i) plan[i].key = keys[i];
  if (auto r = leaf_statistics(reader, acl, global, plan); !r) return std::unexpected(r.error());

  // Plan: highest possible contribution first, ties by term, then by (field, term).
  auto bound = [](const Leaf& l) { return std::max(l.idf, 0.0f) * 2.2f; };
  // (one leaf is in order already, and the sort would still ask for a buffer)
  if (plan.size() > 1) {
    std::stable_sort(plan.begin(), plan.end(), [&](const Leaf& a, const Leaf& b) {
      const float ba = bound(a);
      const float bb = bound(b);
      if (ba != bb) return ba > bb;
      return a.key.second < b.key.second;
    });
  }
  const size_t n = plan.size();
  Small<float> ub(n + 1, 0.0f);
  for (size_t i = n; i-- > 0;) ub[i] = ub[i + 1] + bound(plan[i]);

  // Each distinct leaf counts once, at its first occurrence in the tree. A leaf's place in the
  // plan is found through the sorted keys: a walk along the plan per leaf would cost time
  // quadratic in the leaves of a long query.
  std::vector<size_t> plan_at(n);
  for (size_t i = 0; i < n; ++i) {
    plan_at[static_cast<size_t>(std::lower_bound(keys.begin(), keys.end(), plan[i].key) -
                                keys.begin())] = i;
  }
  Small<bool> seen(n, false);
  const SumTree tree(query, default_field, [&](const LeafKey& key) {
    const size_t i = plan_at[static_cast<size_t>(std::lower_bound(keys.begin(), keys.end(), key) -
                                                 keys.begin())];
    if (seen[i]) return -1;
    seen[i] = true;
    return static_cast<int>(i);
  });

  if (n == 0) return SearchResult{};
  // A reader that keeps the field's lengths in memory lays every list out against them: the walk
  // then compares positions, and finds lengths beside the term frequencies.
  auto compact = compact_plan(reader, plan);
  if (!compact) return std::unexpected(std::move(compact.error()));
  if (*compact) return walk_compact(plan, **compact, tree, acl, admission, k, /*prune=*/true);

  LeafScorer scorer(reader);
  // Lists already in memory are taken whole: walking one costs less than a read per candidate.
  // When every list is in memory, the document-at-a-time walk needs no first pass; otherwise the
  // two passes below read whole only the lists that can still change the top k (and the cheap
  // ones), so that a long list seen for the first time is probed rather than read.
  bool all_held = true;
  for (Leaf& leaf : plan) {
    if (auto held = reader.held_postings(leaf.key.first, leaf.key.second)) {
      leaf.postings = std::move(held);
      leaf.loaded = true;
    } else {
      all_held = false;
    }
  }
  if (all_held) return score_with_tightening_bounds(plan, tree, acl, admission, scorer, k);
  if (auto r = load(reader, plan[0]); !r) return std::unexpected(std::move(r.error()));
  std::vector<types::Uuid16> cands;
  add_candidates(*plan[0].postings, cands);
  keep_allowed(acl, cands);
  auto first = score_candidates(plan, tree, cands, admission, scorer, k);
  if (!first) return first;
  const float theta =
      (k > 0 && first->size() == k) ? first->back().score : -std::numeric_limits<float>::infinity();

  // Leaves before `essential` can still bring a document up to theta; the rest cannot, together.
  // A document at theta itself still counts: it ties with the pool's worst entry, and one with a
  // smaller uuid is met before it and takes its place.
  size_t essential = n;
  for (size_t i = 1; i < n; ++i) {
    if (ub[i] < theta) {
      essential = i;
      break;
    }
  }
  if (essential == 1) return first;

  for (size_t i = 1; i < essential; ++i) {
    if (auto r = load(reader, plan[i]); !r) return std::unexpected(std::move(r.error()));
    add_candidates(*plan[i].postings, cands);
  }
  keep_allowed(acl, cands);
  for (size_t j = essential; j < n; ++j) {
    // A cheap non-essential leaf is read whole; the others are probed per candidate.
    if (plan[j].df <= cands.size()) {
      if (auto r = load(reader, plan[j]); !r) return std::unexpected(std::move(r.error()));
    }
  }
  return score_candidates(plan, tree, cands, admission, scorer, k);
}

ScorerResult<SearchResult> search_with_global_stats_and_admission(
    PostingReader& reader, uint8_t default_field, const Query& query, const AclFilter& acl,
    CandidateAdmission& admission, size_t k, const GlobalStats* global) {
  if (k == 0 || !is_pure_or(query)) {
    return search_exhaustive(reader, default_field, query, acl, admission, k, global);
  }
  std::vector<LeafKey> keys;
  collect_leaf_keys(query, default_field, keys);
  // One leaf written once prunes like several; one leaf written twice scores twice, which only
  // the exhaustive path does.
  if (keys.size() > 1 && distinct(std::move(keys)).size() < 2) {
    return search_exhaustive(reader, default_field, query, acl, admission, k, global);
  }
  return search_disjunction(reader, default_field, query, acl, admission, k, global);
}

ScorerResult<SearchResult> search_with_admission(PostingReader& reader, uint8_t default_field,
                                                 const Query& query, const AclFilter& acl,
                                                 CandidateAdmission& admission, size_t k) {
  return search_with_global_stats_and_admission(reader, default_field, query, acl, admission, k,
                                                nullptr);
}

ScorerResult<SearchResult> search(PostingReader& reader, uint8_t default_field, const Query& query,
                                  const AclFilter& acl, size_t k) {
  AdmitAllCandidates admit_all;
  return search_with_global_stats_and_admission(reader, default_field, query, acl, admit_all, k,
                                                nullptr);
}

ScorerResult<CorpusSummary> corpus_summary(PostingReader& reader, uint8_t field) {
  return reader.corpus(field);
}

ScorerResult<std::map<std::string, uint64_t>> term_df(PostingReader& reader, uint8_t field,
                                                      const std::vector<std::string>& terms) {
  std::map<std::string, uint64_t> out;
  for (const std::string& t : terms) {
    auto df = reader.df(field, t);
    if (!df) return std::unexpected(std::move(df.error()));
    out[t] = *df;
  }
  return out;
}

ScorerResult<float> term_idf(PostingReader& reader, uint8_t field, std::string_view term) {
  auto corpus = reader.corpus(field);
  if (!corpus) return std::unexpected(std::move(corpus.error()));
  auto df = reader.df(field, term);
  if (!df) return std::unexpected(std::move(df.error()));
  return idf(corpus->doc_count, *df);
}

ScorerResult<std::pair<CorpusSummary, std::map<std::string, uint64_t>>>
filtered_corpus_contribution(PostingReader& reader, uint8_t field,
                             const std::vector<std::string>& terms, const AclFilter& acl) {
  Small<uint64_t> counts;
  auto corpus = count_contribution(reader, field, terms, acl, counts);
  if (!corpus) return std::unexpected(std::move(corpus.error()));
  std::map<std::string, uint64_t> dfs;
  for (size_t i = 0; i < terms.size(); ++i) dfs[terms[i]] = counts[i];
  return std::pair{*corpus, std::move(dfs)};
}

}  // namespace scorer
}  // namespace kelvarin::index::bm25
