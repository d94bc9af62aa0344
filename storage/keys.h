// Key builders and parsers of the data store, and the two small value codecs.
//
// Every key starts with the owner shard id as a big-endian u32; integers inside keys are unsigned
// big-endian so byte order is numeric order; identifiers are their 16 raw bytes. Families holding
// several kinds of row put a sub-prefix byte after the shard id. Builders are pure and return a
// fresh byte string; parsers return nothing unless the input has exactly the expected length and
// sub-prefix byte. Several builders share one layout; each name is kept for its own callers.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "types/uuid16.h"

namespace kelvarin::storage {

using types::Uuid16;
// The first 16 bytes of the BLAKE3 hash of a group id (coherence, fusion weights, dream
// coefficient rows).
using GroupHash16 = std::array<uint8_t, 16>;
using Digest32 = std::array<uint8_t, 32>;

namespace keys {

// A key laid out in place: the apply body builds several keys per record it writes, and a key
// returned as a fresh string costs a heap allocation once it outgrows the string's inline bytes
// (every key with a uuid does). A key longer than the inline buffer moves to the heap. The bytes
// are those of the string builder of the same name.
class KeyBuf {
 public:
  static constexpr size_t kInline = 64;

  KeyBuf() = default;
  KeyBuf(const KeyBuf& other) { append(other.view()); }
  KeyBuf& operator=(const KeyBuf& other) {
    if (this != &other) {
      clear();
      append(other.view());
    }
    return *this;
  }

  std::string_view view() const {
    return on_heap_ ? std::string_view(heap_) : std::string_view(inline_, size_);
  }
  operator std::string_view() const { return view(); }  // NOLINT: a key is used as its bytes
  std::string str() const { return std::string(view()); }
  size_t size() const { return on_heap_ ? heap_.size() : size_; }

  void clear() {
    size_ = 0;
    heap_.clear();
    on_heap_ = false;
  }
  void push_back(char c) { append(&c, 1); }
  void append(std::string_view bytes) { append(bytes.data(), bytes.size()); }
  void append(const char* data, size_t n) {
    if (!on_heap_ && size_ + n <= kInline) {
      // Inline, a copy of a known length compiles to a few moves. An empty view may carry no
      // pointer at all, and memcpy from null is undefined even for zero bytes.
      if (n != 0) __builtin_memcpy(inline_ + size_, data, n);
      size_ += n;
      return;
    }
    append_on_heap(data, n);
  }

 private:
  void append_on_heap(const char* data, size_t n);

  char inline_[kInline];
  size_t size_ = 0;
  bool on_heap_ = false;
  std::string heap_;
};

// In-place forms of the builders the apply body calls for every record it writes.
KeyBuf node_key_buf(uint32_t shard, const Uuid16& node);
KeyBuf edge_key_buf(uint32_t shard, const Uuid16& edge);
KeyBuf label_key_buf(uint32_t shard, uint16_t label, const Uuid16& node);
KeyBuf range_key_buf(uint32_t shard, uint16_t index_id, std::string_view value, uint8_t kind,
                     const Uuid16& element);
KeyBuf post_key_buf(uint32_t shard, uint8_t field, std::string_view term, const Uuid16& element);
KeyBuf stat_doclen_key_buf(uint32_t shard, uint8_t field, const Uuid16& element);
KeyBuf stat_df_key_buf(uint32_t shard, uint8_t field, std::string_view term);
KeyBuf docid_key_buf(uint32_t shard, const Uuid16& element);

// ---- S (4 bytes) ----
std::string shard_prefix(uint32_t shard);
std::string r_log_prefix(uint32_t shard);
std::string node_prefix(uint32_t shard);
std::string challenge_prefix(uint32_t shard);
std::string coherence_prefix(uint32_t shard);
std::string context_manifest_prefix(uint32_t shard);
std::string delegation_prefix(uint32_t shard);
std::string dream_jobs_prefix(uint32_t shard);
std::string enrichment_prefix(uint32_t shard);
std::string fusion_w_prefix(uint32_t shard);
std::string ord_tree_prefix(uint32_t shard);
std::string p_trans_prefix(uint32_t shard);
std::string pcoact_prefix(uint32_t shard);
std::string stats_prefix(uint32_t shard);
std::string trig_subs_prefix(uint32_t shard);
std::string vlog_prefix(uint32_t shard);
std::string enrich_pending_prefix(uint32_t shard);

// ---- S, uuid (20 bytes) ----
std::string node_key(uint32_t shard, const Uuid16& node);
std::string edge_key(uint32_t shard, const Uuid16& edge);
std::string enrichment_key(uint32_t shard, const Uuid16& episode);
std::string dream_job_key(uint32_t shard, const Uuid16& job);
std::string stats_key(uint32_t shard, const Uuid16& element);
std::string coherence_key(uint32_t shard, const GroupHash16& group_hash);
std::string context_manifest_key(uint32_t shard, const Uuid16& session);
std::string fusion_w_key(uint32_t shard, const GroupHash16& group_hash);
std::string trig_sub_key(uint32_t shard, const Uuid16& sub);
std::string out_prefix(uint32_t shard, const Uuid16& node);
std::string in_prefix(uint32_t shard, const Uuid16& node);
std::string session_prefix(uint32_t shard, const Uuid16& session);
std::string ord_tree_parent_prefix(uint32_t shard, const Uuid16& parent);
std::string p_trans_from_prefix(uint32_t shard, const Uuid16& from);
std::string ref_prefix(uint32_t shard, const Uuid16& referenced);

// ---- S, uuid, uuid (36 bytes) ----
std::string ord_tree_key(uint32_t shard, const Uuid16& parent, const Uuid16& child);
std::string p_trans_key(uint32_t shard, const Uuid16& from, const Uuid16& to);
std::string p_trans_m_key(uint32_t shard, const Uuid16& from, const Uuid16& to);
std::string pcoact_key(uint32_t shard, const Uuid16& a, const Uuid16& b);
std::string ref_key(uint32_t shard, const Uuid16& referenced, const Uuid16& referencing_edge);

// ---- S, one byte (5 bytes) ----
std::string meta_key(uint32_t shard, uint8_t tag);
std::string r_meta_key(uint32_t shard, uint8_t tag);
std::string vec_prefix(uint32_t shard, uint8_t vector_kind);
std::string vhnsw_prefix(uint32_t shard, uint8_t vector_kind);

// ---- S, u64 (12 bytes) ----
std::string outbox_key(uint32_t shard, uint64_t seq);
std::string r_log_key(uint32_t shard, uint64_t index);

// ---- S, u16 (6 bytes) ----
std::string label_prefix(uint32_t shard, uint16_t label);
std::string range_prefix(uint32_t shard, uint16_t index_id);

// ---- g_out / g_in ----
struct OutInKeys {
  std::string out;  // S, source, type, destination, edge
  std::string in;   // S, destination, type, source, edge
};
OutInKeys out_in_keys(uint32_t shard, const Uuid16& source, uint16_t etype,
                      const Uuid16& destination, const Uuid16& edge);
std::string out_prefix_etype(uint32_t shard, const Uuid16& node, uint16_t etype);
std::string in_prefix_etype(uint32_t shard, const Uuid16& node, uint16_t etype);

// ---- x_label / x_range ----
std::string label_key(uint32_t shard, uint16_t label, const Uuid16& node);
std::string range_key(uint32_t shard, uint16_t index_id, std::string_view value, uint8_t kind,
                      const Uuid16& element);
std::string range_prefix_value(uint32_t shard, uint16_t index_id, std::string_view value);
// S, FF FF, group length u32, group, name.
std::string unique_entity_key(uint32_t shard, std::string_view group, std::string_view name);
std::string unique_entity_prefix(uint32_t shard, std::string_view group);

// ---- vectors ----
std::string vec_key(uint32_t shard, uint8_t vector_kind, const Uuid16& element);
std::string vlog_key(uint32_t shard, uint64_t applied_index, uint16_t seq);
// The exclusive upper bound of every v_log entry at or below the index (saturating at u64::MAX).
std::string vlog_upto(uint32_t shard, uint64_t applied_index);
std::string vhnsw_key(uint32_t shard, uint8_t vector_kind, uint8_t row_kind, std::string_view row);
std::string vmeta_key(uint32_t shard, uint8_t vector_kind);

// ---- BM25 ----
// Terms never contain 0x00: the byte ends the term so a term's prefix excludes longer terms.
std::string post_key(uint32_t shard, uint8_t field, std::string_view term, const Uuid16& element);
std::string post_prefix(uint32_t shard, uint8_t field, std::string_view term);
std::string stat_doclen_key(uint32_t shard, uint8_t field, const Uuid16& element);
std::string stat_doclen_prefix(uint32_t shard, uint8_t field);
std::string stat_df_key(uint32_t shard, uint8_t field, std::string_view term);
std::string stat_corpus_key(uint32_t shard, uint8_t field);

// ---- other families ----
std::string session_msg_key(uint32_t shard, const Uuid16& session, uint64_t seq);
std::string challenge_key(uint32_t shard, const std::array<uint8_t, 32>& nonce);
std::string delegation_key(uint32_t shard, std::string_view id);
std::string revocation_key(uint32_t shard, std::string_view id);
std::string docid_key(uint32_t shard, const Uuid16& element);
std::string docid_forward_prefix(uint32_t shard);
std::string docid_reverse_key(uint32_t shard, uint32_t doc_id);
std::string dream_coeffs_key(uint32_t shard, const GroupHash16& group_hash);
// The session bytes are cut to 16 or padded with zero bytes to 16.
std::string enrich_pending_key(uint32_t shard, uint64_t group_hash, std::string_view session,
                               uint64_t seq, const Uuid16& episode);
std::string pack_record_key(uint32_t shard, uint64_t scope, uint8_t kind, const Uuid16& element);
std::string pack_record_prefix(uint32_t shard, uint64_t scope);
std::string pack_fork_marker_key(uint32_t shard, const Uuid16& marker);
std::string pack_artifact_prefix(uint32_t shard, uint64_t scope);
std::string pack_artifact_chunk_key(uint32_t shard, uint64_t scope, uint32_t ordinal);

// ---- g_edge_incidence ----
std::string edge_incidence_key(uint32_t shard, const Uuid16& edge);
std::string endpoint_incidence_prefix(uint32_t shard, const Uuid16& endpoint);
std::string endpoint_incidence_key(uint32_t shard, const Uuid16& endpoint, uint8_t direction,
                                   const Uuid16& edge);
std::string derived_incidence_prefix(uint32_t shard, const Uuid16& edge);
std::string derived_incidence_key(uint32_t shard, const Uuid16& edge, uint8_t direction,
                                  const Uuid16& source, uint16_t etype, const Uuid16& destination);
std::string endpoint_incidence_summary_key(uint32_t shard, const Uuid16& endpoint);
std::string edge_endpoint_incidence_prefix(uint32_t shard, const Uuid16& edge);
std::string edge_endpoint_incidence_key(uint32_t shard, const Uuid16& edge, uint8_t direction,
                                        const Uuid16& endpoint);
std::string edge_history_prefix(uint32_t shard);
std::string edge_history_key(uint32_t shard, const Uuid16& edge);
// S||0x00 to S||0x04, in that order.
std::array<std::string, 5> active_edge_incidence_prefixes(uint32_t shard);

struct EndpointSummary {
  uint64_t count = 0;
  Digest32 first{};
  Digest32 second{};
  friend bool operator==(const EndpointSummary&, const EndpointSummary&) = default;
};

std::string edge_incidence_value(uint8_t side_mask, const Uuid16& source, uint16_t etype,
                                 const Uuid16& destination);
std::string edge_history_value(uint8_t state, uint8_t side_mask, const Uuid16& source,
                               uint16_t etype, const Uuid16& destination);
std::string endpoint_incidence_summary_value(const EndpointSummary& summary);

// ---- parsers ----
struct AdjacencyKey {
  uint32_t shard;
  Uuid16 first;  // g_out: source; g_in: destination
  uint16_t etype;
  Uuid16 second;  // g_out: destination; g_in: source
  Uuid16 edge;
};
std::optional<AdjacencyKey> parse_out_key(std::string_view key);
std::optional<AdjacencyKey> parse_in_key(std::string_view key);
std::optional<Uuid16> docid_uuid_from_key(std::string_view key);
std::optional<Uuid16> stats_uuid_from_key(std::string_view key);
std::optional<Uuid16> trig_sub_uuid_from_key(std::string_view key);
std::optional<Uuid16> ord_tree_child_from_key(std::string_view key);
std::optional<std::pair<Uuid16, Uuid16>> ord_tree_parent_child_from_key(std::string_view key);
std::optional<std::pair<Uuid16, Uuid16>> p_trans_from_to_from_key(std::string_view key);
std::optional<std::pair<Uuid16, Uuid16>> pcoact_pair_from_key(std::string_view key);
std::optional<uint64_t> session_seq_from_key(std::string_view key);

struct PendingParts {
  uint64_t seq;
  Uuid16 episode;
};
std::optional<PendingParts> enrich_pending_parts(std::string_view key);

struct PackRecordKey {
  uint64_t scope;
  uint32_t shard;
  uint8_t kind;
  Uuid16 element;
};
std::optional<PackRecordKey> parse_pack_record_key(std::string_view key);

struct PackArtifactChunkKey {
  uint64_t scope;
  uint32_t shard;
  uint32_t ordinal;
};
std::optional<PackArtifactChunkKey> parse_pack_artifact_chunk_key(std::string_view key);

struct EdgeHistoryKey {
  uint32_t shard;
  Uuid16 edge;
};
std::optional<EdgeHistoryKey> parse_edge_history_key(std::string_view key);

struct EndpointIncidenceKey {
  uint32_t shard;
  Uuid16 endpoint;
  uint8_t direction;
  Uuid16 edge;
};
std::optional<EndpointIncidenceKey> parse_endpoint_incidence_key(std::string_view key);

struct EdgeEndpointIncidenceKey {
  uint32_t shard;
  Uuid16 edge;
  uint8_t direction;
  Uuid16 endpoint;
};
std::optional<EdgeEndpointIncidenceKey> parse_edge_endpoint_incidence_key(std::string_view key);

struct DerivedIncidenceKey {
  uint32_t shard;
  Uuid16 edge;
  Uuid16 source;
  uint16_t etype;
  Uuid16 destination;
  uint8_t direction;
};
std::optional<DerivedIncidenceKey> parse_derived_incidence_key(std::string_view key);

struct EdgeIncidenceValue {
  Uuid16 source;
  uint16_t etype;
  Uuid16 destination;
  uint8_t side_mask;
};
std::optional<EdgeIncidenceValue> parse_edge_incidence_value(std::string_view value);

struct EdgeHistoryValue {
  Uuid16 source;
  uint16_t etype;
  Uuid16 destination;
  uint8_t state;
  uint8_t side_mask;
};
std::optional<EdgeHistoryValue> parse_edge_history_value(std::string_view value);

std::optional<EndpointSummary> parse_endpoint_incidence_summary_value(std::string_view value);

// The smallest byte string greater than every key that begins with `prefix`, or nothing when
// there is none (an empty or all-0xFF prefix): the exclusive end of a prefix scan.
std::optional<std::string> prefix_successor(std::string_view prefix);

}  // namespace keys

namespace values {

std::string encode_varint(uint64_t v);
struct VarintRead {
  uint64_t value;
  size_t len;
};
// One unsigned LEB128 varint from the front of the bytes (at most ten bytes, the tenth only 0 or
// 1), or nothing.
std::optional<VarintRead> read_varint(std::string_view bytes);

struct Corpus {
  uint64_t doc_count;
  uint64_t total_len;
  friend bool operator==(const Corpus&, const Corpus&) = default;
};
std::string encode_corpus(uint64_t doc_count, uint64_t total_len);
// Two varints back to back; bytes after the second are ignored.
std::optional<Corpus> decode_corpus(std::string_view bytes);

}  // namespace values

}  // namespace kelvarin::storage
