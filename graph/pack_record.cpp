/*
 * Converts stored node and edge records into portable pack records, and checks values supplied in
 * pack form. project_node and project_edge drive the conversion: they resolve schema ids to names,
 * choose a local id, copy the plain fields and pass the attributes through project_properties,
 * which filters, sorts and recursively converts them. Some attributes left out of the property
 * list are read separately into dedicated fields. The functions keep no state between calls;
 * failures come back as error results, so a partly filled record is dropped and not returned.
 * validate_pack_value works apart from this path, walking a value without converting it.
 */
#include "graph/pack_record.h"

#include <algorithm>

#include "common/hex.h"

namespace kelvarin::graph::pack_export {

namespace {

// Returns a pointer into the map, or null when the key is absent, so the result is usable only
// while the map entry lives.
const v1::PValue* find(const Attributes& attributes, std::string_view key) {
  auto it = attributes.find(std::string(key));
  return it == attributes.end() ? nullptr : &it->second;
}

// Copies a fixed number of bytes without checking the length, so callers must first make sure the
// view is long enough; project_edge does this with its 16-byte checks.
types::Uuid16 uuid_of(std::string_view bytes) {
  types::Uuid16::Bytes b;
  std::copy_n(reinterpret_cast<const uint8_t*>(bytes.data()), b.size(), b.begin());
  return types::Uuid16(b);
}

}  // namespace

// Gives a repeatable, byte-wise key order that doesn't depend on how the map iterates. The result
// holds pointers to the map's own entries, so the map must outlive it and must not be modified
// meanwhile.
std::vector<const Attributes::value_type*> sorted_attributes(const Attributes& attributes) {
  std::vector<const Attributes::value_type*> out;
  out.reserve(attributes.size());
  for (const auto& kv : attributes) out.push_back(&kv);
  std::sort(out.begin(), out.end(),
            [](const auto* a, const auto* b) { return a->first < b->first; });
  return out;
}

// Prefers an id stored under kLocalIdKey over the record's own uuid. A stored id that is present
// but malformed is an error; it doesn't fall back to the uuid. Either way the result is 16 raw
// bytes, not hex text.
PackResult<std::string> local_id(std::string_view uuid, const Attributes& attributes) {
  if (const v1::PValue* v = find(attributes, kLocalIdKey)) {
    if (v->kind_case() != v1::PValue::kStringValue) {
      return pack_fail(PackExportError::invalid_field(kLocalIdKey));
    }
    auto decoded = common::from_hex(v->string_value());
    // Sixteen decoded bytes correspond to 32 hex digits, so a 30-digit string decodes to 15 bytes
    // and is rejected here.
    if (!decoded || decoded->size() != 16) {
      return pack_fail(PackExportError::invalid_field(kLocalIdKey));
    }
    return std::string(decoded->begin(), decoded->end());
  }
  if (uuid.size() != 16) return pack_fail(PackExportError::invalid_field("uuid"));
  return std::string(uuid);
}

// Recursively converts one stored value. Depth counts the value itself, and scalars count too:
// starting at 1 with max_depth 2, the list [[7]] puts the outer list at 1, the inner at 2 and the
// 7 at 3, which fails. An empty inner list would pass.
PackResult<v1::PackValue> project_value(const v1::PValue& value, uint64_t depth,
                                        uint64_t max_depth) {
  if (depth > max_depth) {
    return pack_fail(PackExportError::limit_exceeded("stored_value_depth", depth, max_depth));
  }
  v1::PackValue out;
  switch (value.kind_case()) {
    case v1::PValue::kNullValue:
      out.set_null_value(value.null_value());
      break;
    case v1::PValue::kBoolValue:
      out.set_bool_value(value.bool_value());
      break;
    case v1::PValue::kIntValue:
      out.set_int_value(value.int_value());
      break;
    case v1::PValue::kFloatValue:
      out.set_float_value(value.float_value());
      break;
    case v1::PValue::kStringValue:
      out.set_string_value(value.string_value());
      break;
    case v1::PValue::kTimestampUs:
      out.set_timestamp_us(value.timestamp_us());
      break;
    case v1::PValue::kListValue: {
      auto* list = out.mutable_list_value();
      for (const auto& item : value.list_value().items()) {
        auto p = project_value(item, depth + 1, max_depth);
        if (!p) return pack_fail(std::move(p.error()));
        *list->add_items() = std::move(*p);
      }
      break;
    }
    case v1::PValue::kMapValue: {
      auto* object = out.mutable_object_value();
      // Map entries become an ordered list in the output, so they are sorted to make equal maps
      // yield the same sequence at every nesting level.
      for (const auto* kv : sorted_attributes(value.map_value().entries())) {
        auto p = project_value(kv->second, depth + 1, max_depth);
        if (!p) return pack_fail(std::move(p.error()));
        auto* entry = object->add_entries();
        entry->set_key(kv->first);
        *entry->mutable_value() = std::move(*p);
      }
      break;
    }
    // A value with no kind set is refused at any depth, so one unset item inside a list fails the
    // whole property.
    case v1::PValue::KIND_NOT_SET:
      return pack_fail(PackExportError::invalid_field("property.value"));
  }
  return out;
}

// Decides whether an attribute may appear as a general property. The first list needs an exact
// match, "embedding" is matched anywhere in the key, and the last list matches only at the start:
// "origin_x" is dropped while "my_origin_x" is kept.
bool portable_property(std::string_view key) {
  for (std::string_view internal :
       {"acl_tag", "group_id", "dst_shard", "routing_epoch", "kelvapack.local_id"}) {
    if (key == internal) return false;
  }
  if (key.find("embedding") != std::string_view::npos) return false;
  for (std::string_view prefix : {"citation.", "evidence.", "origin_", "authored_tx_"}) {
    if (key.starts_with(prefix)) return false;
  }
  return true;
}

PackResult<std::vector<v1::PackProperty>> project_properties(const Attributes& attributes,
                                                             const ProjectionContext& ctx) {
  std::vector<v1::PackProperty> out;
  for (const auto* kv : sorted_attributes(attributes)) {
    // The filter runs before conversion, so an excluded attribute can't cause a failure here even
    // if its value is unset or nested too deeply.
    if (!portable_property(kv->first)) continue;
    auto v = project_value(kv->second, 1, ctx.max_value_depth);
    if (!v) return pack_fail(std::move(v.error()));
    v1::PackProperty p;
    p.set_key(kv->first);
    *p.mutable_value() = std::move(*v);
    out.push_back(std::move(p));
  }
  return out;
}

// Accepts integer and timestamp kinds alike. Any other kind is treated as if the attribute were
// absent, not as an error.
std::optional<int64_t> int_attribute(const Attributes& attributes, std::string_view key) {
  const v1::PValue* v = find(attributes, key);
  if (!v) return std::nullopt;
  if (v->kind_case() == v1::PValue::kIntValue) return v->int_value();
  if (v->kind_case() == v1::PValue::kTimestampUs) return v->timestamp_us();
  return std::nullopt;
}

// Takes no key because it reads only origin_actor_id; a value that isn't a string counts as
// absent.
std::optional<std::string> string_attribute(const Attributes& attributes) {
  const v1::PValue* v = find(attributes, "origin_actor_id");
  if (!v || v->kind_case() != v1::PValue::kStringValue) return std::nullopt;
  return v->string_value();
}

// Separates the two cases that string_attribute merges: a missing key succeeds with an empty
// optional, while a value of another kind is an error.
PackResult<std::optional<std::string>> strict_string_attribute(const Attributes& attributes,
                                                               std::string_view key) {
  const v1::PValue* v = find(attributes, key);
  if (!v) return std::optional<std::string>();
  if (v->kind_case() != v1::PValue::kStringValue) {
    return pack_fail(PackExportError::invalid_field(key));
  }
  return std::optional<std::string>(v->string_value());
}

// Normalises the class to text, so a stored integer 3 becomes "3". Absent and unsupported kinds
// both give an empty string, which callers can't tell from a stored empty string.
std::string source_class(const Attributes& attributes) {
  const v1::PValue* v = find(attributes, "origin_source_class");
  if (!v) return {};
  switch (v->kind_case()) {
    case v1::PValue::kStringValue:
      return v->string_value();
    case v1::PValue::kIntValue:
      return std::to_string(v->int_value());
    case v1::PValue::kTimestampUs:
      return std::to_string(v->timestamp_us());
    default:
      return {};
  }
}

PackResult<v1::PackNode> project_node(const v1::NodeRecord& node, const SchemaRegistry& registry,
                                      const ProjectionContext& ctx) {
  v1::PackNode out;
  // Labels keep their stored order, and a single id unknown to the registry fails the whole node.
  for (uint32_t id : node.labels()) {
    auto name = registry.label_name(id);
    if (!name) return pack_fail(PackExportError::schema_id_not_found("label", id));
    out.add_labels(std::string(*name));
  }
  auto id = local_id(node.uuid(), node.attributes());
  if (!id) return pack_fail(std::move(id.error()));
  out.set_local_id(std::move(*id));
  out.set_name(node.name());
  out.set_summary(node.summary());
  auto props = project_properties(node.attributes(), ctx);
  if (!props) return pack_fail(std::move(props.error()));
  for (auto& p : *props) *out.add_properties() = std::move(p);
  out.set_created_at_us(node.created_at_us());
  out.set_original_source_class(source_class(node.attributes()));
  // The portable_property filter keeps origin_ and authored_tx_ keys out of the property list, so
  // these dedicated fields are where their values are carried over.
  if (auto actor = string_attribute(node.attributes())) out.set_original_actor(std::move(*actor));
  if (auto at = int_attribute(node.attributes(), "authored_tx_at_us")) {
    out.set_authored_tx_at_us(*at);
  }
  return out;
}

// Converts an edge whose references must resolve within the supplied maps: node_ids for both
// endpoints, citation_ids for its episodes. Both maps must therefore be filled before edges are
// projected.
PackResult<v1::PackEdge> project_edge(const v1::EdgeRecord& edge, const SchemaRegistry& registry,
                                      const LocalIds& node_ids, const LocalIds& citation_ids,
                                      const ProjectionContext& ctx) {
  // These length checks must come before the uuid_of calls below, which read the bytes unchecked.
  if (edge.src().size() != 16) return pack_fail(PackExportError::invalid_field("edge.src"));
  if (edge.dst().size() != 16) return pack_fail(PackExportError::invalid_field("edge.dst"));
  v1::PackEdge out;
  for (const std::string& episode : edge.episodes()) {
    if (episode.size() != 16) return pack_fail(PackExportError::invalid_field("edge.episodes"));
    auto it = citation_ids.find(uuid_of(episode));
    // An episode without a known citation fails the edge instead of being skipped, so an exported
    // edge never silently loses a citation.
    if (it == citation_ids.end()) {
      return pack_fail(PackExportError::invalid_field("edge.episodes"));
    }
    out.add_citation_ids(it->second);
  }
  auto id = local_id(edge.edge_uuid(), edge.attributes());
  if (!id) return pack_fail(std::move(id.error()));
  out.set_local_id(std::move(*id));
  auto src = node_ids.find(uuid_of(edge.src()));
  // An endpoint missing from node_ids is reported as a scope leak, which keeps the pack from
  // containing an edge that points to a node outside that map.
  if (src == node_ids.end()) return pack_fail(PackExportError::scope_leak(edge.src()));
  out.set_source_local_id(src->second);
  auto dst = node_ids.find(uuid_of(edge.dst()));
  if (dst == node_ids.end()) return pack_fail(PackExportError::scope_leak(edge.dst()));
  out.set_target_local_id(dst->second);
  auto etype = registry.etype_name(edge.etype());
  if (!etype) return pack_fail(PackExportError::schema_id_not_found("edge type", edge.etype()));
  out.set_edge_type(std::string(*etype));
  out.set_name(edge.name());
  out.set_fact(edge.fact());
  auto props = project_properties(edge.attributes(), ctx);
  if (!props) return pack_fail(std::move(props.error()));
  for (auto& p : *props) *out.add_properties() = std::move(p);
  out.set_created_at_us(edge.t_created_us());
  // Optional times are copied only when present, so an unset time stays distinct from an explicit
  // 0.
  if (edge.has_t_expired_us()) out.set_expired_at_us(edge.t_expired_us());
  if (edge.has_t_valid_us()) out.set_valid_at_us(edge.t_valid_us());
  if (edge.has_t_invalid_us()) out.set_invalid_at_us(edge.t_invalid_us());
  out.set_original_source_class(source_class(edge.attributes()));
  if (auto actor = string_attribute(edge.attributes())) out.set_original_actor(std::move(*actor));
  if (auto v = int_attribute(edge.attributes(), "authored_tx_start_us")) {
    out.set_authored_tx_start_us(*v);
  }
  if (auto v = int_attribute(edge.attributes(), "authored_tx_end_us")) {
    out.set_authored_tx_end_us(*v);
  }
  return out;
}

// Applies the same depth counting as project_value but returns only a status, stopping at the
// first failure. Containers recurse with depth + 1, and an empty list or object passes.
PackStatus validate_pack_value(const v1::PackValue& value, uint64_t depth, uint64_t max_depth) {
  if (depth > max_depth) {
    return pack_fail(PackExportError::limit_exceeded("filter_value_depth", depth, max_depth));
  }
  switch (value.kind_case()) {
    case v1::PackValue::kListValue:
      for (const auto& item : value.list_value().items()) {
        if (auto r = validate_pack_value(item, depth + 1, max_depth); !r) return r;
      }
      return {};
    case v1::PackValue::kObjectValue:
      for (const auto& entry : value.object_value().entries()) {
        // Checked before recursing so that the error names the offending key; the unset-kind case
        // below could only report the generic "value".
        if (!entry.has_value()) return pack_fail(PackExportError::invalid_filter(entry.key()));
        if (auto r = validate_pack_value(entry.value(), depth + 1, max_depth); !r) return r;
      }
      return {};
    case v1::PackValue::KIND_NOT_SET:
      return pack_fail(PackExportError::invalid_filter("value"));
    default:
      return {};
  }
}

}  // namespace kelvarin::graph::pack_export
