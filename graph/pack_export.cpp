/*
 * Selects the part of one shard that a caller may export and projects it into nodes, edges,
 * citations and evidence. The export loads the authorized records in one transaction, picks seeds
 * by label, edge type, topic and filters, grows them along selected edges, then projects, charges
 * and sorts the result. Records of other scopes do not enter the candidate maps, so a needed node
 * missing there is reported as an error, not skipped. Scanning and output have separate budgets. A
 * failure at any step ends the export without a partial result.
 */
#include "graph/pack_export.h"

#include <algorithm>
#include <deque>
#include <limits>
#include <map>
#include <set>
#include <unordered_map>

#include "graph/pack_citation.h"
#include "graph/read.h"
#include "graph/tree_text.h"
#include "proto/canonical.h"
#include "storage/keys.h"

namespace kelvarin::graph::pack_export {

namespace keys = storage::keys;
using storage::Cf;

namespace {

constexpr uint64_t kU64Max = std::numeric_limits<uint64_t>::max();

// The category of RELATES_TO, also given to edge types that are not built in but are listed by the
// caller.
constexpr int32_t kFactEdge = 5;

// The category a node label selects, 0 for none.
int32_t label_category(std::string_view label) {
  // Node labels use categories 1 to 4 and edge types 5 to 7, so one content_categories list can
  // select both without a clash.
  if (label == "Entity") return 1;
  if (label == "Community") return 2;
  if (label == "Procedure") return 3;
  if (label == "Review") return 4;
  return 0;
}

// Nodes carrying one of these labels are private to the store's own workings and never leave it
// as pack nodes.
bool excluded_label(std::string_view label) {
  for (std::string_view x :
       {"Goal", "Plan", "Alias", "Session", "RiskNote", "Document", "Episodic", "Conflict"}) {
    if (label == x) return true;
  }
  return false;
}

// The category of a built-in edge type, 0 for any other name.
int32_t builtin_etype_category(std::string_view etype) {
  if (etype == "RELATES_TO") return kFactEdge;
  if (etype == "HAS_MEMBER") return 6;
  if (etype == "MENTIONS" || etype == "HAS_EPISODE" || etype == "NEXT_EPISODE") return 7;
  return 0;
}

// Copies a fixed 16 bytes whatever the length of the view, so the length must be checked before
// the call.
Uuid16 uuid_of(std::string_view bytes) {
  Uuid16::Bytes b;
  std::copy_n(reinterpret_cast<const uint8_t*>(bytes.data()), b.size(), b.begin());
  return Uuid16(b);
}

// The view points into u and must not outlive it; the error factories copy the bytes they are
// given.
std::string_view bytes_of(const Uuid16& u) {
  return {reinterpret_cast<const char*>(u.bytes().data()), Uuid16::kSize};
}

// Deep equality with no conversion between kinds: the integer 1 does not equal the float 1.0.
// Lists and objects are compared position by position, so two objects with the same entries in a
// different order are unequal.
bool pack_values_equal(const v1::PackValue& a, const v1::PackValue& b) {
  if (a.kind_case() != b.kind_case()) return false;
  switch (a.kind_case()) {
    case v1::PackValue::kNullValue:
      return a.null_value() == b.null_value();
    case v1::PackValue::kBoolValue:
      return a.bool_value() == b.bool_value();
    case v1::PackValue::kIntValue:
      return a.int_value() == b.int_value();
    case v1::PackValue::kFloatValue:
      return a.float_value() == b.float_value();  // numeric: 0.0 equals -0.0, NaN nothing
    case v1::PackValue::kStringValue:
      return a.string_value() == b.string_value();
    case v1::PackValue::kTimestampUs:
      return a.timestamp_us() == b.timestamp_us();
    case v1::PackValue::kBytesValue:
      return a.bytes_value() == b.bytes_value();
    case v1::PackValue::kListValue: {
      const auto& x = a.list_value().items();
      const auto& y = b.list_value().items();
      if (x.size() != y.size()) return false;
      for (int i = 0; i < x.size(); ++i) {
        if (!pack_values_equal(x[i], y[i])) return false;
      }
      return true;
    }
    case v1::PackValue::kObjectValue: {
      const auto& x = a.object_value().entries();
      const auto& y = b.object_value().entries();
      if (x.size() != y.size()) return false;
      for (int i = 0; i < x.size(); ++i) {
        if (x[i].key() != y[i].key() || x[i].has_value() != y[i].has_value()) return false;
        if (x[i].has_value() && !pack_values_equal(x[i].value(), y[i].value())) return false;
      }
      return true;
    }
    case v1::PackValue::KIND_NOT_SET:
      return true;
  }
  return false;
}

// One instance is shared by the node scan and the edge scan, so the limits hold for both together.
struct ScanCounters {
  uint64_t rows = 0;
  uint64_t bytes = 0;
};

// Charges one row read (before it is decoded) against the scan budgets.
PackStatus charge_row(ScanCounters& c, const PackSelection& sel, size_t key_len, size_t value_len) {
  // The row past the limit is refused before it is counted: with a limit of 10, the eleventh row
  // fails with observed 11. At the largest uint64 value adding one would wrap to 0, so the
  // observed value stays at the maximum.
  if (c.rows == sel.max_scan_rows) {
    const uint64_t observed = sel.max_scan_rows == kU64Max ? kU64Max : sel.max_scan_rows + 1;
    return pack_fail(PackExportError::limit_exceeded("scan_rows", observed, sel.max_scan_rows));
  }
  ++c.rows;
  const uint64_t add = uint64_t{key_len} + uint64_t{value_len};
  // The test subtracts instead of adding, because the sum itself could wrap and slip under the
  // limit.
  if (c.bytes > kU64Max - add) {
    return pack_fail(PackExportError::limit_exceeded("scan_bytes", kU64Max, sel.max_scan_bytes));
  }
  c.bytes += add;
  if (c.bytes > sel.max_scan_bytes) {
    return pack_fail(PackExportError::limit_exceeded("scan_bytes", c.bytes, sel.max_scan_bytes));
  }
  return {};
}

// Whether the record's 9-byte tag is among the authorized scopes; a tag of another length or an
// unknown tag byte fails, whichever scope the row belongs to.
PackResult<bool> tag_authorized(std::string_view tag, const std::unordered_set<types::AclTag>& ok) {
  if (tag.size() != types::AclTag::kEncodedSize) {
    return pack_fail(PackExportError::invalid_field("acl_tag"));
  }
  // The fixed-extent span requires exactly this many bytes, so the length check has to come first.
  auto t = types::AclTag::from_bytes(std::span<const uint8_t, types::AclTag::kEncodedSize>(
      reinterpret_cast<const uint8_t*>(tag.data()), types::AclTag::kEncodedSize));
  if (!t) return pack_fail(PackExportError::invalid_field("acl_tag"));
  return ok.contains(*t);
}

// Every row of the shard in one family, charged and decoded, handed to `on_record`. An iterator
// that stops on an engine failure fails the scan with `failure_text`.
template <typename Record, typename OnRecord>
PackStatus scan_family(tulmdb::Txn& txn, const tulmdb::ColumnFamilyRef& cf, uint32_t shard,
                       ScanCounters& counters, const PackSelection& sel,
                       std::string_view failure_text, OnRecord on_record) {
  const std::string prefix = keys::shard_prefix(shard);
  auto it = read::prefix_iterator(txn, cf, prefix);
  for (it.seek(prefix); it.valid() && it.key().starts_with(prefix); it.next()) {
    // The charge comes before on_record sees the tag, so rows of unauthorized scopes use up the
    // budget too.
    if (auto c = charge_row(counters, sel, it.key().size(), it.value().size()); !c) return c;
    Record r;
    if (auto d = proto::decode_canonical(it.value(), &r); !d) {
      return pack_fail(PackExportError::invalid_protobuf(std::move(d.error())));
    }
    if (auto s = on_record(std::move(r)); !s) return s;
  }
  // The loop ends in the same way at the last row and on a read failure; without this check a
  // cut-off scan would pass for a complete one.
  if (!it.status()) {
    return pack_fail(
        PackExportError::graph_failure(GraphError::malformed(std::string(failure_text))));
  }
  return {};
}

}  // namespace

// ---- budget ----

PackStatus OutputBudget::charge(uint64_t encoded_size) {
  // The overflow checks stand before each addition. A charge that fails may already have advanced
  // a counter, so the budget is not meant to be used again after an error.
  if (records_ == kU64Max) {
    return pack_fail(PackExportError::limit_exceeded("output_records", kU64Max, max_records_));
  }
  ++records_;
  if (bytes_ > kU64Max - encoded_size) {
    return pack_fail(PackExportError::limit_exceeded("output_bytes", kU64Max, max_bytes_));
  }
  bytes_ += encoded_size;
  // Both counters are advanced before either limit is compared, so a message that breaks both
  // limits is reported under output_records, unless the byte count would overflow.
  if (records_ > max_records_) {
    return pack_fail(PackExportError::limit_exceeded("output_records", records_, max_records_));
  }
  if (bytes_ > max_bytes_) {
    return pack_fail(PackExportError::limit_exceeded("output_bytes", bytes_, max_bytes_));
  }
  return {};
}

// ---- topic ----

TopicMatcher::TopicMatcher(std::string_view topic_query)
    : pattern_(text::to_scalars(text::lower_full(text::trim_white_space(topic_query)))),
      failure_(pattern_.size(), 0) {
  // Builds the Knuth-Morris-Pratt table: failure_[i] is the length of the longest proper prefix of
  // the pattern that also ends at position i. For "abab" it is 0, 0, 1, 2.
  size_t k = 0;
  for (size_t i = 1; i < pattern_.size(); ++i) {
    while (k > 0 && pattern_[i] != pattern_[k]) k = failure_[k - 1];
    if (pattern_[i] == pattern_[k]) ++k;
    failure_[i] = k;
  }
}

bool TopicMatcher::matches(std::string_view text) const {
  // A query that is blank after trimming matches everything, even empty text. This must return
  // before the search, which reads pattern_[0].
  if (pattern_.empty()) return true;
  if (text.empty()) return false;
  // Lowered as a whole, so that a capital sigma sees its neighbours.
  const std::u32string lowered = text::to_scalars(text::lower_full(text));
  // k counts the pattern characters matched so far, and a mismatch shortens it through the table
  // instead of rereading text. With pattern "aab" and text "aaab", the third a drops k from 2 to 1
  // and raises it to 2 again, and the b completes the match.
  size_t k = 0;
  for (char32_t c : lowered) {
    while (k > 0 && c != pattern_[k]) k = failure_[k - 1];
    if (c == pattern_[k]) ++k;
    if (k == pattern_.size()) return true;
  }
  return false;
}

// ---- predicates ----

PackResult<bool> filters_match(const Attributes& attributes, const PackSelection& selection) {
  // All filters must hold, while one equal value is enough for each filter. With no filters every
  // record matches.
  for (const auto& f : selection.filters) {
    if (f.field_path().empty() || f.values().empty()) {
      return pack_fail(PackExportError::invalid_filter(f.field_path()));
    }
    auto it = attributes.find(f.field_path());
    // A missing attribute is a plain mismatch, even when the filter asks for a null value.
    if (it == attributes.end()) return false;
    // The stored value is projected first, so both sides of the comparison are pack values. A
    // value that cannot be projected is an error, not a mismatch.
    auto v = project_value(it->second, 1, selection.max_value_depth);
    if (!v) return pack_fail(std::move(v.error()));
    const bool any = std::any_of(f.values().begin(), f.values().end(),
                                 [&](const v1::PackValue& w) { return pack_values_equal(*v, w); });
    if (!any) return false;
  }
  return true;
}

// The topic is tested first, so an attribute that cannot be projected causes an error only on
// edges that pass the topic.
PackResult<bool> edge_matches(const v1::EdgeRecord& edge, const PackSelection& selection,
                              const TopicMatcher& topic) {
  if (!topic.matches(edge.name()) && !topic.matches(edge.fact())) return false;
  return filters_match(edge.attributes(), selection);
}

// A built-in type needs its category selected and, if the list is not empty, its name listed. Any
// other type must be listed and counts as category 5: "WORKS_AT" passes when it is listed and 5 is
// selected, and fails with an empty list. MENTIONS with category 7 selected still fails when the
// list holds only RELATES_TO.
bool edge_category_selected(std::string_view etype_name,
                            const std::unordered_set<int32_t>& categories,
                            const std::unordered_set<std::string>& allowed_edge_types) {
  const bool listed = allowed_edge_types.contains(std::string(etype_name));
  int32_t category = builtin_etype_category(etype_name);
  if (category == 0) {
    if (!listed) return false;
    category = kFactEdge;
  }
  return categories.contains(category) && (allowed_edge_types.empty() || listed);
}

// An edge may not lead to a node the pack cannot hold, so a failed test is an error and the edge
// is not dropped. The categories the caller selected play no part: an edge can bring in a
// Community node when only entities were asked for.
PackStatus require_refined_endpoint(const Uuid16& uuid,
                                    const std::map<Uuid16, v1::NodeRecord>& candidates,
                                    const SchemaRegistry& registry) {
  auto it = candidates.find(uuid);
  if (it == candidates.end()) return pack_fail(PackExportError::scope_leak(bytes_of(uuid)));
  bool refined = false;
  // The loop does not stop at the first label with a category, because an excluded or unknown
  // label may follow it. A node without labels ends up not refined and fails.
  for (uint32_t id : it->second.labels()) {
    auto name = registry.label_name(id);
    if (!name) return pack_fail(PackExportError::schema_id_not_found("label", id));
    if (excluded_label(*name)) return pack_fail(PackExportError::scope_leak(bytes_of(uuid)));
    refined = refined || label_category(*name) != 0;
  }
  if (!refined) return pack_fail(PackExportError::scope_leak(bytes_of(uuid)));
  return {};
}

PackStatus reject_duplicate_ids(std::span<const std::string_view> ids) {
  std::unordered_set<std::string_view> seen;
  for (std::string_view id : ids) {
    if (!seen.insert(id).second) return pack_fail(PackExportError::duplicate_local_id(id));
  }
  return {};
}

// ---- export ----

PackResult<LogicalExport> export_logical_scope(const storage::Store& store, uint32_t shard,
                                               std::span<const types::AclTag> authorized,
                                               const PackSelection& sel) {
  // 1-2. The request itself.
  if (sel.closure_depth > sel.max_closure_depth) {
    return pack_fail(
        PackExportError::limit_exceeded("closure_depth", sel.closure_depth, sel.max_closure_depth));
  }
  // Checked up front so that a malformed filter fails the request even when no record would get as
  // far as being filtered.
  for (const auto& f : sel.filters) {
    if (f.field_path().empty() || f.values().empty()) {
      return pack_fail(PackExportError::invalid_filter(f.field_path()));
    }
    for (const auto& v : f.values()) {
      // Depth starts at 1, as it does for stored values in filters_match, so both sides have the
      // same nesting limit.
      if (auto r = validate_pack_value(v, 1, sel.max_value_depth); !r) return pack_fail(r.error());
    }
  }
  // 3. Lookup sets.
  const std::unordered_set<types::AclTag> scopes(authorized.begin(), authorized.end());
  // Restricts the seeds only; an empty set means no restriction.
  const std::unordered_set<Uuid16> include(sel.include_uuids.begin(), sel.include_uuids.end());
  const std::unordered_set<Uuid16> evidence(sel.evidence_ids.begin(), sel.evidence_ids.end());
  const std::unordered_set<int32_t> categories(sel.content_categories.begin(),
                                               sel.content_categories.end());
  const std::unordered_set<std::string> allowed(sel.allowed_edge_types.begin(),
                                                sel.allowed_edge_types.end());
  const TopicMatcher topic(sel.topic_query);
  const ProjectionContext ctx{sel.max_value_depth};

  // 4. One snapshot for everything below.
  auto txn = store.begin();
  // Read through the same transaction as the records, so label and edge type ids are resolved
  // against the matching registry state.
  auto loaded = SchemaRegistry::load(txn, store, shard);
  if (!loaded) return pack_fail(PackExportError::graph_failure(std::move(loaded.error())));
  const SchemaRegistry& registry = *loaded;

  // 5-7. Candidates: every authorized node and edge of the shard, and the edges at each node.
  ScanCounters counters;
  // Ordered maps make the later loops run in uuid order, so the same data gives the same result
  // and the same first error.
  std::map<Uuid16, v1::NodeRecord> nodes;
  std::map<Uuid16, v1::EdgeRecord> edges;
  std::unordered_map<Uuid16, std::vector<Uuid16>> incidence;
  auto node_scan = scan_family<v1::NodeRecord>(
      txn, store.cf(Cf::g_node), shard, counters, sel, "pack node scan",
      [&](v1::NodeRecord r) -> PackStatus {
        auto ok = tag_authorized(r.acl_tag(), scopes);
        if (!ok) return pack_fail(std::move(ok.error()));
        // Rows of other scopes leave before their ids are checked, so a malformed uuid there does
        // not fail the export, though a malformed tag does.
        if (!*ok) return {};
        if (r.uuid().size() != 16) return pack_fail(PackExportError::invalid_field("node.uuid"));
        // The id is copied out first, because the record is moved into the map on the next step.
        const Uuid16 u = uuid_of(r.uuid());
        if (!nodes.emplace(u, std::move(r)).second) {
          return pack_fail(PackExportError::invalid_field("duplicate node.uuid"));
        }
        return {};
      });
  if (!node_scan) return pack_fail(std::move(node_scan.error()));
  auto edge_scan = scan_family<v1::EdgeRecord>(
      txn, store.cf(Cf::g_edge), shard, counters, sel, "pack edge scan",
      [&](v1::EdgeRecord r) -> PackStatus {
        auto ok = tag_authorized(r.acl_tag(), scopes);
        if (!ok) return pack_fail(std::move(ok.error()));
        if (!*ok) return {};
        if (r.edge_uuid().size() != 16) {
          return pack_fail(PackExportError::invalid_field("edge.edge_uuid"));
        }
        if (r.src().size() != 16) return pack_fail(PackExportError::invalid_field("edge.src"));
        if (r.dst().size() != 16) return pack_fail(PackExportError::invalid_field("edge.dst"));
        const Uuid16 e = uuid_of(r.edge_uuid());
        const Uuid16 src = uuid_of(r.src());
        const Uuid16 dst = uuid_of(r.dst());
        incidence[src].push_back(e);
        // A self-loop is recorded once at its node.
        if (dst != src) incidence[dst].push_back(e);
        if (!edges.emplace(e, std::move(r)).second) {
          return pack_fail(PackExportError::invalid_field("duplicate edge.edge_uuid"));
        }
        return {};
      });
  if (!edge_scan) return pack_fail(std::move(edge_scan.error()));
  // Sorting by edge uuid makes the closure's visiting order independent of the order of the rows.
  for (auto& [u, list] : incidence) {
    std::sort(list.begin(), list.end());
    list.erase(std::unique(list.begin(), list.end()), list.end());
  }

  auto etype_name = [&](const v1::EdgeRecord& e) -> PackResult<std::string_view> {
    auto name = registry.etype_name(e.etype());
    if (!name) return pack_fail(PackExportError::schema_id_not_found("edge type", e.etype()));
    return *name;
  };

  // 8. Node seeds.
  std::set<Uuid16> node_set;
  for (const auto& [u, r] : nodes) {
    if (!include.empty() && !include.contains(u)) continue;
    // A node without labels has no category and cannot be a seed.
    if (r.labels_size() == 0) continue;
    bool excluded = false;
    bool qualifies = false;
    // Labels are read in stored order. An excluded label outweighs any qualifying one and ends the
    // loop, so an unknown id fails the export only if it comes before the excluded label.
    for (uint32_t id : r.labels()) {
      auto name = registry.label_name(id);
      if (!name) return pack_fail(PackExportError::schema_id_not_found("label", id));
      if (excluded_label(*name)) {
        excluded = true;
        break;
      }
      const int32_t c = label_category(*name);
      qualifies = qualifies || (c != 0 && categories.contains(c));
    }
    if (excluded || !qualifies) continue;
    if (!topic.matches(r.name()) && !topic.matches(r.summary())) continue;
    auto f = filters_match(r.attributes(), sel);
    if (!f) return pack_fail(std::move(f.error()));
    if (!*f) continue;
    node_set.insert(u);
  }

  // 9. Edge seeds.
  std::set<Uuid16> edge_set;
  for (const auto& [e, r] : edges) {
    // The type is resolved before the include list is tested, so an unknown edge type on any
    // authorized edge fails the export, even when that edge was not asked for.
    auto name = etype_name(r);
    if (!name) return pack_fail(std::move(name.error()));
    // Edges are looked up by their own uuid in the list that also serves nodes. A list naming
    // nodes alone therefore gives no edge seeds, and edges can come in only through the closure.
    if (!include.empty() && !include.contains(e)) continue;
    if (!edge_category_selected(*name, categories, allowed)) continue;
    auto m = edge_matches(r, sel, topic);
    if (!m) return pack_fail(std::move(m.error()));
    if (*m) edge_set.insert(e);
  }

  // 10. The queue: seed nodes, then the endpoints of seed edges, all at depth 0.
  std::deque<std::pair<Uuid16, uint32_t>> queue;
  for (const Uuid16& u : node_set) queue.emplace_back(u, 0);
  auto add_endpoints = [&](const v1::EdgeRecord& r, uint32_t depth) -> PackStatus {
    if (r.src().size() != 16) return pack_fail(PackExportError::invalid_field("edge.src"));
    if (r.dst().size() != 16) return pack_fail(PackExportError::invalid_field("edge.dst"));
    for (const std::string& end : {r.src(), r.dst()}) {
      const Uuid16 u = uuid_of(end);
      if (auto s = require_refined_endpoint(u, nodes, registry); !s) return s;
      // Only a newly inserted node is queued, so cycles end and each node is expanded at most
      // once, at the depth where it was first reached.
      if (node_set.insert(u).second) queue.emplace_back(u, depth);
    }
    return {};
  };
  // Endpoints of seed edges start at depth 0, so they are expanded just like seed nodes.
  for (const Uuid16& e : edge_set) {
    if (auto s = add_endpoints(edges.at(e), 0); !s) return pack_fail(std::move(s.error()));
  }

  // 11. Closure along selected edge types; topic, filters and the include list no longer apply.
  while (!queue.empty()) {
    // The pair is copied, not bound by reference, because pop_front destroys the element.
    const auto [u, depth] = queue.front();
    queue.pop_front();
    // With closure_depth 1, the seeds at depth 0 are expanded, and the nodes they bring in at
    // depth 1 are exported but not expanded. With 0 the closure adds nothing.
    if (depth >= sel.closure_depth) continue;
    auto inc = incidence.find(u);
    if (inc == incidence.end()) continue;
    for (const Uuid16& e : inc->second) {
      const v1::EdgeRecord& r = edges.at(e);
      auto name = etype_name(r);
      if (!name) return pack_fail(std::move(name.error()));
      if (!edge_category_selected(*name, categories, allowed)) continue;
      // An edge already in the set has had its endpoints added, so there is nothing more to do for
      // it.
      if (!edge_set.insert(e).second) continue;
      if (auto s = add_endpoints(r, depth + 1); !s) return pack_fail(std::move(s.error()));
    }
  }

  // 12. Cited nodes: the episodes of selected edges, then the requested evidence.
  std::set<Uuid16> cited;
  // Labels are not tested here, so a node that may not leave as a pack node can still be cited. An
  // episode outside the authorized scopes fails the export.
  for (const Uuid16& e : edge_set) {
    for (const std::string& episode : edges.at(e).episodes()) {
      if (episode.size() != 16) return pack_fail(PackExportError::invalid_field("edge.episodes"));
      const Uuid16 ep = uuid_of(episode);
      if (!nodes.contains(ep)) return pack_fail(PackExportError::scope_leak(episode));
      cited.insert(ep);
    }
  }
  cited.insert(sel.evidence_ids.begin(), sel.evidence_ids.end());

  // 13-14. Pack-local ids of citations and nodes.
  LocalIds citation_ids;
  for (const Uuid16& c : cited) {
    auto it = nodes.find(c);
    if (it == nodes.end()) {
      // Episodes were checked against the candidates above, so an id missing here was requested as
      // evidence, and the caller gets the error kind that says so.
      if (evidence.contains(c)) {
        return pack_fail(PackExportError::evidence_not_authorized(bytes_of(c)));
      }
      return pack_fail(PackExportError::scope_leak(bytes_of(c)));
    }
    auto id = local_id(it->second.uuid(), it->second.attributes());
    if (!id) return pack_fail(std::move(id.error()));
    citation_ids.emplace(c, std::move(*id));
  }
  // Kept apart from the citation ids because a node can be both exported and cited. Both maps are
  // filled before projection starts, since project_edge is given the two of them.
  LocalIds node_ids;
  for (const Uuid16& u : node_set) {
    const v1::NodeRecord& r = nodes.at(u);
    auto id = local_id(r.uuid(), r.attributes());
    if (!id) return pack_fail(std::move(id.error()));
    node_ids.emplace(u, std::move(*id));
  }

  // 15. Projection under the output budget.
  LogicalExport out;
  // One budget covers all four lists, and each message is charged before it is stored, so the
  // output cannot grow past the limits.
  OutputBudget budget(sel.max_output_records, sel.max_output_bytes);
  auto charge = [&](const google::protobuf::Message& m) {
    return budget.charge(proto::canonical_size(m));
  };
  for (const Uuid16& u : node_set) {
    auto p = project_node(nodes.at(u), registry, ctx);
    if (!p) return pack_fail(std::move(p.error()));
    if (auto s = charge(*p); !s) return pack_fail(std::move(s.error()));
    out.nodes.push_back(std::move(*p));
  }
  for (const Uuid16& e : edge_set) {
    auto p = project_edge(edges.at(e), registry, node_ids, citation_ids, ctx);
    if (!p) return pack_fail(std::move(p.error()));
    if (auto s = charge(*p); !s) return pack_fail(std::move(s.error()));
    out.edges.push_back(std::move(*p));
  }
  for (const Uuid16& c : cited) {
    const v1::NodeRecord& r = nodes.at(c);
    const std::string& id = citation_ids.at(c);
    auto p = project_citation(r, id);
    if (!p) return pack_fail(std::move(p.error()));
    if (auto s = charge(*p); !s) return pack_fail(std::move(s.error()));
    out.citations.push_back(std::move(*p));
    // Evidence comes on top of the node's citation and reuses its id. Three cited nodes, one of
    // them listed as evidence, cost four output records.
    if (evidence.contains(c)) {
      auto ev = project_evidence(r, id);
      if (!ev) return pack_fail(std::move(ev.error()));
      if (auto s = charge(*ev); !s) return pack_fail(std::move(s.error()));
      out.evidence.push_back(std::move(*ev));
    }
  }

  // 16-17. Sorted by local id, each id once (nodes and edges share one id space).
  auto by_id = [](const auto& a, const auto& b) { return a.local_id() < b.local_id(); };
  std::stable_sort(out.nodes.begin(), out.nodes.end(), by_id);
  std::stable_sort(out.edges.begin(), out.edges.end(), by_id);
  std::stable_sort(out.citations.begin(), out.citations.end(), by_id);
  std::stable_sort(out.evidence.begin(), out.evidence.end(), by_id);
  // The views point into the records' own id strings, so they are collected after sorting, which
  // moves the records around.
  std::vector<std::string_view> ids;
  for (const auto& n : out.nodes) ids.push_back(n.local_id());
  for (const auto& e : out.edges) ids.push_back(e.local_id());
  if (auto s = reject_duplicate_ids(ids); !s) return pack_fail(std::move(s.error()));
  // Citations are checked by themselves: a node that is both exported and cited has the same local
  // id in both lists, which is not a duplicate.
  ids.clear();
  for (const auto& c : out.citations) ids.push_back(c.local_id());
  if (auto s = reject_duplicate_ids(ids); !s) return pack_fail(std::move(s.error()));
  ids.clear();
  // Evidence is kept separate for the same reason, as each item shares its id with the citation it
  // points at.
  for (const auto& e : out.evidence) ids.push_back(e.local_id());
  if (auto s = reject_duplicate_ids(ids); !s) return pack_fail(std::move(s.error()));
  return out;
}

}  // namespace kelvarin::graph::pack_export
