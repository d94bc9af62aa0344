#include "index/hnsw/hnsw.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "common/mix64.h"
#include "index/hnsw/cosine.h"

namespace kelvarin::index::hnsw {

std::string HnswError::display() const {
  switch (kind) {
    case Kind::DimMismatch:
      return fmt::format("vector dimensionality {} != index {}", got, expected);
    case Kind::EmptyVector:
      return "cannot index a zero-length vector";
  }
  return "hnsw error";
}

bool IdMap::tombstone(const Uuid16& uuid) {
  auto it = by_uuid.find(uuid);
  if (it == by_uuid.end()) return false;
  IdEntry& e = entries.at(it->second);
  if (e.tombstoned) return false;
  e.tombstoned = true;
  --live_;
  return true;
}

uint32_t draw_level(uint64_t& state, double mult) {
  const uint64_t z = common::next_draw(state);
  double u = static_cast<double>(z >> 11) * 0x1.0p-53;
  if (u <= 0x1.0p-1022) u = 0x1.0p-1022;
  return static_cast<uint32_t>(std::floor(-std::log(u) * mult));
}

Hnsw::Hnsw() : level_mult(1.0 / std::log(16.0)) {}

std::expected<uint32_t, HnswError> Hnsw::insert(const Uuid16& uuid, std::span<const float> vector) {
  if (vector.empty()) return std::unexpected(HnswError::empty_vector());
  if (auto it = ids.by_uuid.find(uuid); it != ids.by_uuid.end()) {
    if (ids.tombstone(uuid)) dirty.add(it->second);
  }
  if (!graph) {
    graph.emplace(static_cast<uint32_t>(vector.size()), params);
  } else if (vector.size() != graph->dim()) {
    // The previous id stays tombstoned: the uuid is left without a live entry.
    return std::unexpected(HnswError::dim_mismatch(graph->dim(), vector.size()));
  }
  const uint32_t level = draw_level(level_state, level_mult);
  const auto n = static_cast<uint32_t>(ids.entries.size());
  ids.add(IdEntry{false, uuid});
  ids.by_uuid[uuid] = n;
  for (uint32_t id : graph->insert(n, vector, level)) dirty.add(id);
  return n;
}

bool Hnsw::tombstone(const Uuid16& uuid) {
  auto it = ids.by_uuid.find(uuid);
  if (it == ids.by_uuid.end() || !ids.tombstone(uuid)) return false;
  dirty.add(it->second);
  return true;
}

namespace {
uint64_t saturating_mul(uint64_t a, uint64_t b) {
  uint64_t r;
  return __builtin_mul_overflow(a, b, &r) ? std::numeric_limits<uint64_t>::max() : r;
}
}  // namespace

bool exact_scan_chosen(uint64_t allowed_count, uint64_t node_count, size_t k, size_t ef) {
  const uint64_t e = std::max<uint64_t>(ef, k);
  return saturating_mul(allowed_count, allowed_count) < saturating_mul(node_count, e);
}

std::expected<std::vector<ScoredUuid>, HnswError> Hnsw::search_filtered_by(
    std::span<const float> query, size_t k, size_t ef, const Roaring& allowed,
    UuidPredicate admit) const {
  std::vector<ScoredUuid> out;
  if (!graph) return out;
  if (query.size() != graph->dim()) {
    return std::unexpected(HnswError::dim_mismatch(graph->dim(), query.size()));
  }
  const size_t n = graph->size();
  if (k == 0 || n == 0 || allowed.isEmpty()) return out;

  const size_t entries = ids.entries.size();
  auto admitted = [&](uint32_t i) {
    return allowed.contains(i) && i < entries && !ids.entries[i].tombstoned &&
           admit(ids.entries[i].uuid);
  };
  std::vector<DistId> found;
  if (!exact_scan_chosen(allowed.cardinality(), n, k, ef)) {
    found = graph->search_filtered(query, std::max(ef, k), admitted);
  }
  // A walk that finds fewer than k has been everywhere it can reach, but the graph need not reach
  // every node from where the walk starts: the copies of a vector stored more often than a
  // neighbour list holds fill each other's lists, and a walk begun among them never leaves. The
  // exact scan then answers, with one distance per allowed id.
  if (found.size() < k) {
    // Few allowed ids: the exact distance of each beats a walk through mostly rejected nodes.
    found.clear();
    const Graph::QueryNorm qn = graph->query_norm(query);
    for (uint32_t i : allowed) {
      if (i >= n) break;  // ascending: every later id is beyond the graph too
      if (!(i < entries && !ids.entries[i].tombstoned && admit(ids.entries[i].uuid))) continue;
      found.push_back({graph->distance_to(query, qn, i), i});
    }
  }
  out.reserve(found.size());
  for (const DistId& p : found) {
    if (p.id >= entries) continue;
    out.push_back({ids.entries[p.id].uuid, 1.0f - p.dist});
  }
  // Equal scores in uuid order: which of them come first then depends on the ids found, not on
  // the order a walk through the graph met them in.
  auto better = [](const ScoredUuid& a, const ScoredUuid& b) {
    if (total_less(b.score, a.score)) return true;
    if (total_less(a.score, b.score)) return false;
    return a.uuid < b.uuid;
  };
  if (out.size() > k) {
    std::partial_sort(out.begin(), out.begin() + static_cast<ptrdiff_t>(k), out.end(), better);
    out.resize(k);
  } else {
    std::sort(out.begin(), out.end(), better);
  }
  return out;
}

void AclBitmaps::clear(uint32_t id) {
  auto it = tag_of.find(id);
  if (it == tag_of.end()) return;
  by_tag[it->second].remove(id);
  tag_of.erase(it);
}

void AclBitmaps::insert(const AclTag& tag, uint32_t id) {
  clear(id);
  by_tag[tag].add(id);
  tag_of[id] = tag;
}

const Roaring* AclBitmaps::bitmap(const AclTag& tag) const {
  auto it = by_tag.find(tag);
  return it == by_tag.end() ? nullptr : &it->second;
}

}  // namespace kelvarin::index::hnsw
