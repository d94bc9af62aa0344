// The data store's 34 column families in their fixed index order, with the write-buffer class of
// each and whether a shard snapshot carries it.
//
// The index is persistent: snapshot streams carry it as a byte and code addresses a family by its
// position in the store's handle array, so entries are only ever appended, never reordered.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "storage/budget.h"

namespace kelvarin::storage {

inline constexpr size_t kDataFamilyCount = 34;

// Family indexes, named after the families.
enum class Cf : uint8_t {
  g_node = 0,
  g_edge = 1,
  g_out = 2,
  g_in = 3,
  x_label = 4,
  x_range = 5,
  v_vec = 6,
  s_outbox = 7,
  s_meta = 8,
  s_dedup = 9,
  m_state = 10,
  t_post = 11,
  t_stat = 12,
  v_log = 13,
  v_hnsw = 14,
  enrichment = 15,
  session_buffer = 16,
  challenges = 17,
  delegations = 18,
  d_docid = 19,
  stats = 20,
  ref_index = 21,
  dream_jobs = 22,
  coherence = 23,
  p_trans = 24,
  context_manifest = 25,
  p_trans_m = 26,
  p_coact = 27,
  fusion_w = 28,
  trig_subs = 29,
  ord_tree = 30,
  g_edge_incidence = 31,
  enrich_pending = 32,
  pack_index = 33,
};

struct DataFamily {
  std::string_view name;
  WorkloadClass klass;
  bool in_snapshot;
};

inline constexpr std::array<DataFamily, kDataFamilyCount> kDataFamilies = {{
    {"g_node", WorkloadClass::Heavy, true},
    {"g_edge", WorkloadClass::Heavy, true},
    {"g_out", WorkloadClass::Heavy, true},
    {"g_in", WorkloadClass::Heavy, true},
    {"x_label", WorkloadClass::Medium, true},
    {"x_range", WorkloadClass::Medium, true},
    {"v_vec", WorkloadClass::Heavy, true},
    {"s_outbox", WorkloadClass::Heavy, true},
    {"s_meta", WorkloadClass::Heavy, true},
    {"s_dedup", WorkloadClass::Medium, true},
    {"m_state", WorkloadClass::Medium, true},
    {"t_post", WorkloadClass::Heavy, true},
    {"t_stat", WorkloadClass::Medium, true},
    {"v_log", WorkloadClass::Heavy, false},
    {"v_hnsw", WorkloadClass::Heavy, false},
    {"enrichment", WorkloadClass::Heavy, true},
    {"session_buffer", WorkloadClass::Heavy, true},
    {"challenges", WorkloadClass::Light, true},
    {"delegations", WorkloadClass::Light, false},
    {"d_docid", WorkloadClass::Medium, true},
    {"stats", WorkloadClass::Medium, false},
    {"ref_index", WorkloadClass::Medium, true},
    {"dream_jobs", WorkloadClass::Medium, true},
    {"coherence", WorkloadClass::Light, true},
    {"p_trans", WorkloadClass::Light, false},
    {"context_manifest", WorkloadClass::Light, true},
    {"p_trans_m", WorkloadClass::Light, true},
    {"p_coact", WorkloadClass::Light, false},
    {"fusion_w", WorkloadClass::Light, true},
    {"trig_subs", WorkloadClass::Light, true},
    {"ord_tree", WorkloadClass::Light, true},
    {"g_edge_incidence", WorkloadClass::Heavy, true},
    {"enrich_pending", WorkloadClass::Heavy, false},
    {"pack_index", WorkloadClass::Light, true},
}};

constexpr size_t cf_index(Cf cf) { return static_cast<size_t>(cf); }

}  // namespace kelvarin::storage
