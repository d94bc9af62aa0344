// Read-only questions about one shard's data store, for the administration console and for
// wipes: row counts per family, per group and per category, the node-local access hot list, the
// decoded full-text postings of a text, and previews of how many rows a data or group wipe would
// delete.
//
// Every scan checks how its iterator stopped: a storage fault ends the call with
// `GraphError::Tulm`, never with a smaller count. The first failure ends a call; no partial map
// or list is returned. Each function opens its own transactions, so a result is one consistent
// snapshot only where a function says so.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "graph/error.h"
#include "storage/store.h"
#include "types/uuid16.h"

namespace kelvarin::graph::inspect {

using types::Uuid16;

// Name (family name or group id) to count, iterated in byte order of the names.
using CountMap = std::map<std::string, uint64_t>;

struct HotElement {
  Uuid16 uuid;
  uint64_t access_count = 0;
  int64_t last_access_ms = 0;
  friend bool operator==(const HotElement&, const HotElement&) = default;
};

struct Posting {
  Uuid16 uuid;
  uint32_t term_freq = 0;
  uint32_t doc_len = 0;
  uint32_t docid = 0;
  bool has_docid = false;
  friend bool operator==(const Posting&, const Posting&) = default;
};

struct PostingListRow {
  std::string term;
  uint8_t field_id = 0;
  std::string field_name;
  uint64_t doc_frequency = 0;
  uint64_t corpus_doc_count = 0;
  uint64_t corpus_total_len = 0;
  std::vector<Posting> postings;
  friend bool operator==(const PostingListRow&, const PostingListRow&) = default;
};

struct PostingsInspection {
  std::string text;
  std::vector<std::string> terms;
  std::vector<PostingListRow> rows;
};

// The full-text tokenizer (it lives with the index, above this layer): text to terms.
using Tokenize = std::function<std::vector<std::string>(std::string_view)>;

// Wipe categories, as numbered by the wipe effect; any number above 5 counts as postings.
inline constexpr uint32_t kWipeUnspecified = 0;
inline constexpr uint32_t kWipeGraph = 1;
inline constexpr uint32_t kWipeEnrichment = 2;
inline constexpr uint32_t kWipeDreams = 3;
inline constexpr uint32_t kWipeVectors = 4;
inline constexpr uint32_t kWipePostings = 5;

// Rows of the family (by index) whose key starts with the prefix.
GraphResult<uint64_t> count_prefix(const storage::Store& store, size_t cf_index,
                                   std::string_view prefix);
// The shard's rows of 26 families (every family but s_outbox, s_meta, s_dedup, m_state,
// delegations, g_edge_incidence, enrich_pending and pack_index), by family name.
GraphResult<CountMap> count_all_cf_rows(const storage::Store& store, uint32_t shard);
GraphResult<uint64_t> count_group_edges(const storage::Store& store, uint32_t shard,
                                        std::string_view group_id);
GraphResult<uint64_t> count_subscriptions(const storage::Store& store, uint32_t shard);
// Group id to number of nodes; nodes without a group are not counted.
GraphResult<CountMap> list_group_element_counts(const storage::Store& store, uint32_t shard);
// The `limit` most accessed elements: by access count, then later access, then uuid; elements
// never accessed are left out.
GraphResult<std::vector<HotElement>> top_access(const storage::Store& store, uint32_t shard,
                                                size_t limit);
// The stored postings of each distinct term of `text` in the named field, or in all five fields
// when `field_name` is empty; an unknown name is Malformed "unknown fulltext field name".
GraphResult<PostingsInspection> inspect_postings(const storage::Store& store, uint32_t shard,
                                                 std::string_view text, std::string_view field_name,
                                                 const Tokenize& tokenize);
// The rows a data wipe of the category would delete; an empty group id means every group.
// The graph and vector previews read the g_node and g_edge rows through the stored-record checks
// of the apply path, and the vector preview refuses a v_vec key that is not 21 bytes
// (Malformed "v_vec key length"), as the wipe and its Pack check do: a preview fails where its
// wipe would fail.
GraphResult<CountMap> wipe_data_counts(const storage::Store& store, uint32_t shard,
                                       uint32_t category, std::string_view group_id);
// The rows a group wipe would delete (dream_jobs, enrichment, g_edge, g_node, trig_subs, v_vec),
// from one transaction; an empty group id means every group. The edges counted are the group's
// and those of other groups at one of its nodes, which the wipe detaches with the node; the
// vectors counted are those of the counted nodes and edges, since the wipe removes both.
GraphResult<CountMap> wipe_group_counts(const storage::Store& store, uint32_t shard,
                                        std::string_view group_id);

}  // namespace kelvarin::graph::inspect
