#include "index/hnsw/graph.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <queue>

#include "common/error.h"
#include "index/hnsw/cosine.h"
#include "index/hnsw/visited.h"

namespace kelvarin::index::hnsw {
namespace {

// Heap orders by totalOrder on the distance alone.
struct NearerFirst {  // for a min-heap: the top is the nearest
  bool operator()(const DistId& a, const DistId& b) const { return total_less(b.dist, a.dist); }
};
struct FartherFirst {  // for a max-heap: the top is the farthest
  bool operator()(const DistId& a, const DistId& b) const { return total_less(a.dist, b.dist); }
};

template <typename Cmp>
class Heap : public std::priority_queue<DistId, std::vector<DistId>, Cmp> {
 public:
  void reserve(size_t n) { this->c.reserve(n); }
  std::vector<DistId>& items() { return this->c; }
};

void sort_by_distance(std::vector<DistId>& v) {
  auto less = [](const DistId& a, const DistId& b) { return total_less(a.dist, b.dist); };
  if (v.size() <= 20) {
    // Stable insertion sort.
    for (size_t i = 1; i < v.size(); ++i) {
      DistId x = v[i];
      size_t j = i;
      for (; j > 0 && less(x, v[j - 1]); --j) v[j] = v[j - 1];
      v[j] = x;
    }
  } else {
    std::sort(v.begin(), v.end(), less);
  }
}

[[noreturn]] void out_of_range() { KV_FATAL("index out of range"); }

}  // namespace

namespace {
size_t round_up(size_t x, size_t to) { return (x + to - 1) / to * to; }
}  // namespace

Graph::Graph(uint32_t dim, HnswParams params) : dim_(dim), params_(params) {
  set_stride(size_t{params.m_max0} + 1);
  coarse_factor_offset_ = round_up(dim_, alignof(float));
  coarse_lines_ = round_up(coarse_factor_offset_ + sizeof(float), sizeof(Line)) / sizeof(Line);
}

void Graph::set_stride(size_t stride) {
  stride_ = stride;
  header_offset_ = round_up(size_t{dim_} * sizeof(float), alignof(NodeHeader));
  block_lines_ =
      round_up(header_offset_ + sizeof(NodeHeader) + stride * (sizeof(uint32_t) + sizeof(float)),
               sizeof(Line)) /
      sizeof(Line);
}

void Graph::add_block(std::span<const float> vector, uint32_t level) {
  const uint32_t id = static_cast<uint32_t>(levels_.size());
  arena_.grow_by(block_lines_);  // zeroed: an empty list
  record0_.emplace_back();
  std::copy(vector.begin(), vector.end(), vec(id));
  NodeHeader& h = header(id);
  h.norm_sq = dot(vec(id), vec(id), dim_);
  h.inv_norm = inverse_norm(h.norm_sq);
  h.len0 = 0;
  coarse_slot_.push_back(kNoCoarse);
  if (coarse_held_) add_coarse(id, level);
}

void Graph::add_coarse(uint32_t id, uint32_t level) {
  if (level == 0) return;
  coarse_slot_[id] = static_cast<uint32_t>(coarse_.size() / coarse_lines_);
  coarse_.grow_by(coarse_lines_);
  const float f = quantize_coarse(vec(id), dim_, header(id).inv_norm, coarse(id));
  std::memcpy(coarse(id) + coarse_factor_offset_, &f, sizeof f);
}

void Graph::drop_coarse() {
  coarse_ = LineArena();
  std::fill(coarse_slot_.begin(), coarse_slot_.end(), kNoCoarse);
  coarse_held_ = false;
}

void Graph::restore_coarse() {
  if (coarse_held_) return;
  const size_t upper =
      levels_.size() - static_cast<size_t>(std::count(levels_.begin(), levels_.end(), 0u));
  coarse_.reserve(upper * coarse_lines_);
  for (uint32_t id = 0; id < levels_.size(); ++id) add_coarse(id, levels_[id]);
  coarse_held_ = true;
}

const Line* Graph::coarse_block(uint32_t id) const {
  const uint32_t slot = coarse_slot_[id];
  if (slot == kNoCoarse) KV_FATAL("the descent reads coarse copies of upper-layer nodes only");
  return &coarse_.data()[size_t{slot} * coarse_lines_];
}

Graph Graph::from_parts(uint32_t dim, HnswParams params, std::optional<uint32_t> entry,
                        uint32_t top_level,
                        std::vector<std::pair<std::vector<float>, Layers>> parts) {
  Graph g(dim, params);
  g.entry_ = entry;
  g.max_level_ = top_level;
  // Stored lists may be longer than the limit: leave room for them plus one link.
  size_t longest = params.m_max0;
  for (const auto& [vec, layers] : parts) {
    if (!layers.empty()) longest = std::max(longest, layers[0].size());
  }
  g.set_stride(longest + 1);
  g.arena_.reserve(parts.size() * g.block_lines_);
  size_t upper = 0;
  for (const auto& [vec, layers] : parts) upper += layers.size() > 1 ? 1 : 0;
  g.coarse_.reserve(upper * g.coarse_lines_);
  for (auto& [vec, layers] : parts) {
    if (vec.size() != dim) KV_FATAL("in-graph vectors share a dimensionality");
    const uint32_t id = static_cast<uint32_t>(g.levels_.size());
    // A node without lists still has layer 0 (it cannot be stored otherwise).
    const uint32_t level = layers.empty() ? 0 : static_cast<uint32_t>(layers.size() - 1);
    g.add_block(vec, level);
    g.levels_.push_back(level);
    g.upper_.emplace_back();
    if (!layers.empty()) {
      g.set_list(id, 0, layers[0]);
      g.upper_.back().assign(std::make_move_iterator(layers.begin() + 1),
                             std::make_move_iterator(layers.end()));
    }
  }
  return g;
}

void Graph::check_id(uint32_t id) const {
  if (id >= levels_.size()) out_of_range();
}

std::span<const uint32_t> Graph::neighbors(uint32_t id, uint32_t layer) const {
  check_id(id);
  if (layer == 0) return {links0(id), header(id).len0};
  if (layer > levels_[id]) out_of_range();
  return upper_[id][layer - 1];
}

Graph::Layers Graph::links(uint32_t id) const {
  check_id(id);
  Layers out;
  for (uint32_t l = 0; l <= levels_[id]; ++l) {
    auto n = neighbors(id, l);
    out.emplace_back(n.begin(), n.end());
  }
  return out;
}

void Graph::append_link(uint32_t id, uint32_t layer, uint32_t x) {
  if (layer == 0) {
    uint32_t& len = header(id).len0;
    if (len >= stride_) KV_FATAL("a layer-0 list outgrew its slots");
    links0(id)[len++] = x;
  } else {
    upper_[id].at(layer - 1).push_back(x);
  }
}

void Graph::set_list(uint32_t id, uint32_t layer, const std::vector<uint32_t>& list) {
  if (layer == 0) {
    if (list.size() > stride_) KV_FATAL("a layer-0 list outgrew its slots");
    std::copy(list.begin(), list.end(), links0(id));
    header(id).len0 = static_cast<uint32_t>(list.size());
  } else {
    upper_[id].at(layer - 1) = list;
  }
}

std::span<const float> Graph::vector(uint32_t id) const {
  check_id(id);
  return {vec(id), dim_};
}

std::span<const int8_t> Graph::coarse_vector(uint32_t id) const {
  check_id(id);
  if (!coarse_held_) KV_FATAL("coarse copies are restored before they are read");
  if (coarse_slot_[id] == kNoCoarse) return {};
  return {coarse(id), dim_};
}

float Graph::coarse_factor(uint32_t id) const {
  check_id(id);
  if (!coarse_held_) KV_FATAL("coarse copies are restored before they are read");
  if (coarse_slot_[id] == kNoCoarse) return 0;
  return *coarse_factor_ptr(id);
}

Graph::QueryNorm Graph::query_norm(std::span<const float> query) const {
  if (query.size() != dim_) KV_FATAL("query dimensionality is validated before search");
  const float sq = dot(query.data(), query.data(), dim_);
  return {sq, inverse_norm(sq)};
}

// 1 − the similarity, in single precision, as the graph compares everything. `ab` is dot(a, b);
// a2, ia, b2 and ib are the cached squared norms and their inverse square roots. Sums that
// overflowed for finite vectors, or squared norms too small to be exact, are taken again from
// scaled copies (rare: only components beyond about 1.8e19, or vectors shorter than about 1e-9, do
// it), so that huge and tiny vectors rank by their directions rather than as NaN, 0 or 1.
static float rescaled_distance(const float* a, const float* b, size_t n) {
  const CosineSums s = cosine_sums_scaled(a, b, n);
  const float sim = 1.0f - static_cast<float>(cosine_distance_from_sums(s.ab, s.a2, s.b2));
  return 1.0f - sim;
}
static inline float graph_distance(float ab, float a2, double ia, float b2, double ib,
                                   const float* a, const float* b, size_t n) {
  if (sums_out_of_range(ab, a2, b2, a, b, n)) [[unlikely]]
    return rescaled_distance(a, b, n);
  const float sim = 1.0f - static_cast<float>(cosine_distance_from_parts(ab, a2, ia, b2, ib));
  return 1.0f - sim;
}

void Graph::prefetch_vector(uint32_t id) const {
  // The vector and the norms after it.
  const unsigned char* p = block(id);
  const size_t bytes = header_offset_ + sizeof(NodeHeader);
  for (size_t off = 0; off < bytes; off += sizeof(Line)) __builtin_prefetch(p + off);
}

void Graph::prefetch_links(uint32_t id) const {
  const unsigned char* p = block(id);
  const size_t end = header_offset_ + sizeof(NodeHeader) + stride_ * sizeof(uint32_t);
  for (size_t off = header_offset_ & ~(sizeof(Line) - 1); off < end; off += sizeof(Line)) {
    __builtin_prefetch(p + off);
  }
}

float Graph::distance_to(std::span<const float> query, QueryNorm qn, uint32_t id) const {
  // The cached norms were summed in the kernels' order: the same bits as the three-sum kernel.
  const NodeHeader& h = header(id);
  return graph_distance(dot(query.data(), vec(id), dim_), qn.sq, qn.inv, h.norm_sq, h.inv_norm,
                        query.data(), vec(id), dim_);
}

float Graph::distance(uint32_t a, uint32_t b) const {
  check_id(a);
  check_id(b);
  const NodeHeader& ha = header(a);
  const NodeHeader& hb = header(b);
  return graph_distance(dot(vec(a), vec(b), dim_), ha.norm_sq, ha.inv_norm, hb.norm_sq, hb.inv_norm,
                        vec(a), vec(b), dim_);
}

struct Graph::ExactDistance {
  const Graph& g;
  std::span<const float> query;
  QueryNorm qn;
  static constexpr size_t kAhead = 3;  // vectors fetched ahead of the one being compared
  float operator()(uint32_t x) const { return g.distance_to(query, qn, x); }
  void prefetch(uint32_t x) const { g.prefetch_vector(x); }
};

struct Graph::CoarseDistance {
  const Graph& g;
  const int8_t* query;
  float factor;
  static constexpr size_t kAhead = 3;  // vectors fetched ahead of the one being compared
  float operator()(uint32_t x) const {
    const float sim =
        static_cast<float>(dot_i8(query, g.coarse(x), g.dim_)) * factor * *g.coarse_factor_ptr(x);
    return 1.0f - sim;
  }
  void prefetch(uint32_t x) const {
    const unsigned char* p = g.coarse_block(x)->bytes;
    for (size_t l = 0; l < g.coarse_lines_; ++l) __builtin_prefetch(p + l * sizeof(Line));
  }
};

template <class Dist>
uint32_t Graph::greedy_impl(const Dist& dist, uint32_t start, uint32_t layer) const {
  check_id(start);
  uint32_t cur = start;
  float best = dist(cur);
  for (bool improved = true; improved;) {
    improved = false;
    const uint32_t scanned = cur;  // the list of the node held at the start of this pass
    const std::span<const uint32_t> list = neighbors(scanned, layer);
    for (uint32_t x : list) check_id(x);
    constexpr size_t kAhead = 3;
    for (size_t j = 0; j < kAhead && j < list.size(); ++j) dist.prefetch(list[j]);
    for (size_t j = 0; j < list.size(); ++j) {
      const uint32_t x = list[j];
      if (j + kAhead < list.size()) dist.prefetch(list[j + kAhead]);
      const float dx = dist(x);
      if (dx < best) {
        cur = x;
        best = dx;
        improved = true;
      }
    }
  }
  return cur;
}

uint32_t Graph::greedy_nearest(std::span<const float> query, uint32_t start, uint32_t layer) const {
  return greedy_impl(ExactDistance{*this, query, query_norm(query)}, start, layer);
}

template <bool kFiltered, class Dist>
std::vector<DistId> Graph::search_layer_impl(const Dist& dist, std::span<const uint32_t> entries,
                                             size_t ef, uint32_t layer,
                                             const IdPredicate* admit) const {
  // One set per thread: searches run concurrently under a read lock, and a thread runs one search
  // at a time.
  thread_local VisitedSet visited;
  visited.begin(levels_.size());
  Heap<NearerFirst> candidates;
  Heap<FartherFirst> results;
  candidates.reserve(ef + entries.size());
  results.reserve(ef + 1);

  for (uint32_t e : entries) {
    check_id(e);
    const float de = dist(e);
    visited.insert(e);
    candidates.push({de, e});
    if (!kFiltered || (*admit)(e)) results.push({de, e});
  }
  while (results.size() > ef) results.pop();

  std::vector<uint32_t> fresh;
  fresh.reserve(params_.m_max0 + 1);

  while (!candidates.empty()) {
    const DistId c = candidates.top();
    candidates.pop();
    if (!results.empty() && results.top().dist < c.dist && results.size() >= ef) break;
    // The next candidate is usually the next node expanded: start fetching its list.
    if (!candidates.empty()) prefetch_links(candidates.top().id);
    // Collect the unvisited neighbours first, so that the vectors of the next few can be fetched
    // from memory while the distance of the current one is computed: the vectors of a layer
    // search are scattered, and waiting for each in turn dominates the search otherwise. One
    // vector ahead is not enough to hide the memory's latency; their marks are fetched first.
    fresh.clear();
    const std::span<const uint32_t> list = neighbors(c.id, layer);
    for (uint32_t x : list) {
      check_id(x);
      visited.prefetch(x);
    }
    for (uint32_t x : list) {
      if (visited.insert(x)) fresh.push_back(x);
    }
    constexpr size_t kAhead = Dist::kAhead;
    for (size_t j = 0; j < kAhead && j < fresh.size(); ++j) dist.prefetch(fresh[j]);
    for (size_t j = 0; j < fresh.size(); ++j) {
      const uint32_t x = fresh[j];
      if (j + kAhead < fresh.size()) dist.prefetch(fresh[j + kAhead]);
      const float dx = dist(x);
      const float farthest =
          results.empty() ? std::numeric_limits<float>::infinity() : results.top().dist;
      if (dx < farthest || results.size() < ef) {
        candidates.push({dx, x});
        // Only a node that could enter the results needs the predicate: whatever it answers,
        // the node stays a candidate, since rejected nodes may lead to admitted ones.
        if constexpr (kFiltered) {
          if (!(*admit)(x)) continue;
        }
        results.push({dx, x});
        if (results.size() > ef) results.pop();
      } else if constexpr (kFiltered) {
        // Walk through rejected and distant nodes too, except where the stop test is bound to
        // end the search before such a node is expanded: the results are full (they never shrink
        // below ef again) and already strictly closer, and the farthest result only gets closer.
        if (!(farthest < dx)) candidates.push({dx, x});
      }
    }
  }
  std::vector<DistId> out = std::move(results.items());
  sort_by_distance(out);
  return out;
}

std::vector<DistId> Graph::search_layer(std::span<const float> query,
                                        std::span<const uint32_t> entries, size_t ef,
                                        uint32_t layer) const {
  return search_layer_impl<false>(ExactDistance{*this, query, query_norm(query)}, entries, ef,
                                  layer, nullptr);
}

std::vector<DistId> Graph::search_layer_filtered(std::span<const float> query,
                                                 std::span<const uint32_t> entries, size_t ef,
                                                 uint32_t layer, IdPredicate admit) const {
  return search_layer_impl<true>(ExactDistance{*this, query, query_norm(query)}, entries, ef, layer,
                                 &admit);
}

std::vector<DistId> Graph::search_filtered(std::span<const float> query, size_t ef,
                                           IdPredicate admit) const {
  if (!entry_) return {};
  if (!coarse_held_) KV_FATAL("coarse copies are restored before a search");
  const QueryNorm qn = query_norm(query);
  const ExactDistance exact{*this, query, qn};
  thread_local std::vector<int8_t> coarse_query;
  coarse_query.resize(dim_);
  const float factor = quantize_coarse(query.data(), dim_, qn.inv, coarse_query.data());
  uint32_t ep = *entry_;
  if (factor > 0) {
    // The descent only picks where layer 0 starts, so the coarse copies (a quarter of the memory
    // traffic of exact distances) are precise enough for it.
    const CoarseDistance steer{*this, coarse_query.data(), factor};
    for (uint32_t layer = max_level_; layer >= 1; --layer) ep = greedy_impl(steer, ep, layer);
  } else {
    // A zero or non-finite query: its coarse copy cannot tell nodes apart.
    for (uint32_t layer = max_level_; layer >= 1; --layer) ep = greedy_impl(exact, ep, layer);
  }
  // Layer 0 decides which nodes are found, so it compares exactly: near-duplicate vectors differ
  // by less than the coarse copies' rounding, and a walk on the copies would keep an arbitrary
  // ef of them rather than the nearest.
  return search_layer_impl<true>(exact, std::span<const uint32_t>(&ep, 1), ef, 0, &admit);
}

std::vector<uint32_t> Graph::select_neighbors(std::span<const DistId> candidates,
                                              size_t limit) const {
  size_t accepted = 0;
  return select_counted(candidates, limit, &accepted);
}

bool Graph::keeps_distance(uint32_t c, float dc, std::span<const uint32_t> selected,
                           std::span<const float* const> selected_vecs) const {
  // The comparisons go a few at a time through one pass over the candidate's vector; a rejection
  // wastes at most the rest of its group.
  constexpr size_t kGroup = 6;
  float dots[kGroup];
  const NodeHeader& hc = header(c);
  for (size_t i = 0; i < selected.size(); i += kGroup) {
    const size_t count = std::min(kGroup, selected.size() - i);
    dot_many(vec(c), selected_vecs.data() + i, count, dim_, dots);
    for (size_t j = 0; j < count; ++j) {
      const NodeHeader& hs = header(selected[i + j]);
      // d(c, s); a NaN comparison rejects, equality accepts, except for a candidate of the
      // direction of a selected node (d = 0), which leads nowhere that node does not. Without
      // that, copies of one vector stored more often than a list holds fill one another's lists,
      // pruning away every link to a node inserted after them: no walk would reach it.
      const float d = graph_distance(dots[j], hc.norm_sq, hc.inv_norm, hs.norm_sq, hs.inv_norm,
                                     vec(c), selected_vecs[i + j], dim_);
      if (!(d >= dc) || d == 0.0f) return false;
    }
  }
  return true;
}

std::vector<uint32_t> Graph::select_counted(std::span<const DistId> candidates, size_t limit,
                                            size_t* accepted, std::vector<float>* dists) const {
  std::vector<uint32_t> selected;
  selected.reserve(limit);
  std::vector<const float*> selected_vecs;
  selected_vecs.reserve(limit);
  if (dists) dists->clear();
  for (const DistId& c : candidates) {
    if (selected.size() >= limit) break;
    check_id(c.id);
    if (keeps_distance(c.id, c.dist, selected, selected_vecs)) {
      selected.push_back(c.id);
      selected_vecs.push_back(vec(c.id));
      if (dists) dists->push_back(c.dist);
    }
  }
  *accepted = selected.size();
  if (selected.size() < limit) {
    for (const DistId& c : candidates) {
      if (selected.size() >= limit) break;
      if (std::find(selected.begin(), selected.end(), c.id) == selected.end()) {
        selected.push_back(c.id);
        if (dists) dists->push_back(c.dist);
      }
    }
  }
  return selected;
}

void Graph::set_selected0(uint32_t id, const std::vector<uint32_t>& ids,
                          const std::vector<float>& dists, size_t accepted) {
  set_list(id, 0, ids);
  if (ids.size() >= SelectionRecord::kNone) {
    record0_[id] = {};
    return;
  }
  std::copy(dists.begin(), dists.end(), dists0(id));
  record0_[id] = {static_cast<uint8_t>(accepted), static_cast<uint8_t>(ids.size())};
}

void Graph::prune0(uint32_t s, size_t limit) {
  const std::span<const uint32_t> list = neighbors(s, 0);
  const SelectionRecord rec = record0_[s];
  const size_t len = list.size();
  std::vector<float> dists;
  auto reselect = [&] {
    std::vector<DistId> pairs = distances_from(s, list);
    sort_by_distance(pairs);
    size_t accepted = 0;
    const std::vector<uint32_t> ids = select_counted(pairs, limit, &accepted, &dists);
    set_selected0(s, ids, dists, accepted);
  };
  // The recorded decisions are reused only when the list is exactly the recorded one plus the
  // new link, each recorded run is ascending and no two distances are equal: the order by
  // distance is then the one any sort gives, and a recorded decision still holds unless the new
  // link was selected ahead of the node it was made on.
  if (rec.length == SelectionRecord::kNone || size_t{rec.length} + 1 != len) return reselect();
  // The recorded links keep their distances; only the new one is computed.
  std::vector<DistId> pairs(len);
  for (size_t i = 0; i + 1 < len; ++i) pairs[i] = {dists0(s)[i], list[i]};
  pairs[len - 1] = distances_from(s, list.subspan(len - 1))[0];
  enum Was : uint8_t { kRejected, kAccepted, kNew };
  struct Cand {
    DistId p;
    Was was;
  };
  std::vector<Cand> cands(len);
  for (size_t i = 0; i < len; ++i) {
    cands[i] = {pairs[i], i + 1 == len ? kNew : i < rec.accepted ? kAccepted : kRejected};
    const bool run_start = i == 0 || i == rec.accepted || i + 1 == len;
    if (!run_start && !total_less(pairs[i - 1].dist, pairs[i].dist)) return reselect();
  }
  std::sort(cands.begin(), cands.end(),
            [](const Cand& a, const Cand& b) { return total_less(a.p.dist, b.p.dist); });
  for (size_t i = 1; i < len; ++i) {
    if (!total_less(cands[i - 1].p.dist, cands[i].p.dist)) return reselect();
  }

  const uint32_t added = list[len - 1];
  const float* added_vec = vec(added);
  std::vector<uint32_t> selected;
  std::vector<DistId> skipped;
  std::vector<const float*> selected_vecs;
  selected.reserve(limit + 1);
  selected_vecs.reserve(limit);
  dists.reserve(limit + 1);
  bool added_selected = false;
  bool redo = false;  // a decision changed: every later one is taken afresh
  for (const Cand& c : cands) {
    if (selected.size() >= limit) break;
    bool accept;
    if (redo || c.was == kNew) {
      accept = keeps_distance(c.p.id, c.p.dist, selected, selected_vecs);
    } else if (c.was == kRejected) {
      // Rejected by a node that is still selected ahead of it.
      accept = false;
    } else {
      // Accepted against every node selected ahead of it before; the new link may be one more.
      accept =
          !added_selected || keeps_distance(c.p.id, c.p.dist, std::span<const uint32_t>(&added, 1),
                                            std::span<const float* const>(&added_vec, 1));
      redo = !accept;
    }
    if (accept) {
      selected.push_back(c.p.id);
      selected_vecs.push_back(vec(c.p.id));
      dists.push_back(c.p.dist);
      added_selected = added_selected || c.was == kNew;
    } else {
      skipped.push_back(c.p);
    }
  }
  const size_t accepted = selected.size();
  for (const DistId& c : skipped) {
    if (selected.size() >= limit) break;
    selected.push_back(c.id);
    dists.push_back(c.dist);
  }
  set_selected0(s, selected, dists, accepted);
}

std::vector<DistId> Graph::distances_from(uint32_t s, std::span<const uint32_t> ids) const {
  check_id(s);
  std::vector<const float*> vecs;
  vecs.reserve(ids.size());
  for (uint32_t x : ids) {
    check_id(x);
    vecs.push_back(vec(x));
  }
  std::vector<float> dots(ids.size());
  dot_many(vec(s), vecs.data(), vecs.size(), dim_, dots.data());
  const NodeHeader& hs = header(s);
  std::vector<DistId> out;
  out.reserve(ids.size());
  for (size_t i = 0; i < ids.size(); ++i) {
    const NodeHeader& hx = header(ids[i]);
    out.push_back({graph_distance(dots[i], hs.norm_sq, hs.inv_norm, hx.norm_sq, hx.inv_norm, vec(s),
                                  vecs[i], dim_),
                   ids[i]});
  }
  return out;
}

std::vector<uint32_t> Graph::insert(uint32_t id, std::span<const float> vector, uint32_t level) {
  if (id != levels_.size()) out_of_range();
  if (vector.size() != dim_) KV_FATAL("in-graph vectors share a dimensionality");
  std::vector<uint32_t> changed{id};
  add_block(vector, level);
  levels_.push_back(level);
  upper_.emplace_back(level);

  if (!entry_) {
    max_level_ = level;
    entry_ = id;
    return changed;
  }
  const ExactDistance q{*this, this->vector(id), {header(id).norm_sq, header(id).inv_norm}};
  uint32_t ep = *entry_;
  const uint32_t top = max_level_;
  for (uint32_t layer = top; layer > level; --layer) ep = greedy_impl(q, ep, layer);

  std::vector<uint32_t> entries{ep};
  for (uint32_t lc = std::min(top, level) + 1; lc-- > 0;) {
    std::vector<DistId> w =
        search_layer_impl<false>(q, entries, params_.ef_construction, lc, nullptr);
    const size_t limit = lc == 0 ? params_.m_max0 : params_.m;
    size_t accepted = 0;
    std::vector<float> dists;
    const std::vector<uint32_t> selected = select_counted(w, limit, &accepted, &dists);
    if (lc == 0) {
      // The new node's own list: its distances to the node are those the search measured.
      set_selected0(id, selected, dists, accepted);
    } else {
      for (uint32_t s : selected) append_link(id, lc, s);
    }
    for (uint32_t s : selected) {
      append_link(s, lc, id);
      changed.push_back(s);
    }
    for (uint32_t s : selected) {
      const std::span<const uint32_t> list = neighbors(s, lc);
      if (list.size() <= limit) continue;
      if (lc == 0) {
        prune0(s, limit);
        continue;
      }
      std::vector<DistId> pairs = distances_from(s, list);
      sort_by_distance(pairs);
      set_list(s, lc, select_neighbors(pairs, limit));
    }
    entries.clear();
    for (const DistId& p : w) entries.push_back(p.id);
  }
  if (level > max_level_) {
    max_level_ = level;
    entry_ = id;
  }
  std::sort(changed.begin(), changed.end());
  changed.erase(std::unique(changed.begin(), changed.end()), changed.end());
  return changed;
}

}  // namespace kelvarin::index::hnsw
