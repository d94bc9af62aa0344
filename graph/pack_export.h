// The selection of one shard's records that make up a requested knowledge pack.
//
// `export_logical_scope` reads the shard through one transaction, keeps only the records whose
// ACL tag the caller is authorized for, picks seed nodes and edges by content category, topic,
// attribute filters and an optional include list, grows the selection along edges of the
// requested categories up to a closure depth, gathers the source nodes that the selected edges
// cite plus the requested evidence, and projects everything into pack records. Scan budgets
// bound what is read, an output budget what is produced; the first error ends the call with
// nothing partial. Nothing is written.
//
// Every loop walks uuids in ascending byte order, so one store state and one selection always
// give the same lists.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "graph/pack_error.h"
#include "graph/pack_record.h"
#include "graph/schema.h"
#include "kelvarin/v1/pack.pb.h"
#include "storage/store.h"
#include "types/acl_tag.h"
#include "types/uuid16.h"

namespace kelvarin::graph::pack_export {

using types::Uuid16;

// What the pack service asks for. The limits default to the values it supplies, except
// max_scan_bytes, which it derives from the request's output size.
struct PackSelection {
  std::vector<int32_t> content_categories;  // PackContentCategory values
  std::vector<Uuid16> include_uuids;        // when not empty, only these may be seeds
  std::vector<std::string> allowed_edge_types;
  std::vector<Uuid16> evidence_ids;
  std::string topic_query;
  std::vector<v1::PackExportFilter> filters;
  uint32_t closure_depth = 0;
  uint32_t max_closure_depth = 8;
  uint64_t max_scan_rows = 1'000'000;
  uint64_t max_scan_bytes = 536'870'912;
  uint64_t max_output_records = 1'000'000;
  uint64_t max_output_bytes = 536'870'912;
  uint64_t max_value_depth = 64;
};

// Each list sorted by local id.
struct LogicalExport {
  std::vector<v1::PackNode> nodes;
  std::vector<v1::PackEdge> edges;
  std::vector<v1::PackCitation> citations;
  std::vector<v1::PackEvidence> evidence;
};

class OutputBudget {
 public:
  OutputBudget(uint64_t max_records, uint64_t max_bytes)
      : max_records_(max_records), max_bytes_(max_bytes) {}
  // Charges one record of `encoded_size` bytes.
  PackStatus charge(uint64_t encoded_size);
  uint64_t records() const { return records_; }
  uint64_t bytes() const { return bytes_; }

 private:
  uint64_t records_ = 0;
  uint64_t bytes_ = 0;
  uint64_t max_records_;
  uint64_t max_bytes_;
};

// Case-insensitive substring search for the export topic (Knuth-Morris-Pratt over scalar values
// of the full lower-case mapping).
class TopicMatcher {
 public:
  explicit TopicMatcher(std::string_view topic_query);
  // An empty pattern matches everything, else an empty text matches nothing.
  bool matches(std::string_view text) const;
  const std::u32string& pattern() const { return pattern_; }

 private:
  std::u32string pattern_;
  // failure_[i]: length of the longest proper prefix of pattern_[0..i] that is also its suffix.
  std::vector<size_t> failure_;
};

PackResult<bool> filters_match(const Attributes& attributes, const PackSelection& selection);
PackResult<bool> edge_matches(const v1::EdgeRecord& edge, const PackSelection& selection,
                              const TopicMatcher& topic);
bool edge_category_selected(std::string_view etype_name,
                            const std::unordered_set<int32_t>& categories,
                            const std::unordered_set<std::string>& allowed_edge_types);
// The candidate must exist and carry a refined label (Entity, Review, Community, Procedure) and
// no excluded one; otherwise ScopeLeak naming it.
PackStatus require_refined_endpoint(const Uuid16& uuid,
                                    const std::map<Uuid16, v1::NodeRecord>& candidates,
                                    const SchemaRegistry& registry);
PackStatus reject_duplicate_ids(std::span<const std::string_view> ids);

PackResult<LogicalExport> export_logical_scope(const storage::Store& store, uint32_t shard,
                                               std::span<const types::AclTag> authorized,
                                               const PackSelection& selection);

}  // namespace kelvarin::graph::pack_export
