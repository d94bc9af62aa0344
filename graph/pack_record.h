// Projection of stored graph records into the portable records of a knowledge pack.
//
// Every exported record gets a 16-byte pack-local id: the id it was installed under (attribute
// "kelvapack.local_id", 32 hex digits) or, for a native record, its own uuid; no hashing, so a
// record travels between packs under one id. Stored property values become pack values (never
// bytes), nested no deeper than the caller's limit; attributes that are internal to this store
// (scope, routing, embeddings, provenance, citation metadata) are not exported as properties.
//
// Every function is pure: it reads the record and the schema registry it is given and returns a
// new message or the first error.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "graph/pack_error.h"
#include "graph/schema.h"
#include "kelvarin/v1/pack.pb.h"
#include "kelvarin/v1/records.pb.h"
#include "types/uuid16.h"

namespace kelvarin::graph::pack_export {

using Attributes = google::protobuf::Map<std::string, v1::PValue>;
// A node or episode uuid to its pack-local id.
using LocalIds = std::map<types::Uuid16, std::string>;

inline constexpr std::string_view kLocalIdKey = "kelvapack.local_id";

struct ProjectionContext {
  // Nesting depth allowed to stored values; a top-level attribute value is depth 1.
  uint64_t max_value_depth = 64;
};

// The record's pack-local id (16 bytes).
PackResult<std::string> local_id(std::string_view uuid, const Attributes& attributes);

PackResult<v1::PackValue> project_value(const v1::PValue& value, uint64_t depth,
                                        uint64_t max_depth);

bool portable_property(std::string_view key);

// The portable attributes in key order, values projected at depth 1.
PackResult<std::vector<v1::PackProperty>> project_properties(const Attributes& attributes,
                                                             const ProjectionContext& ctx);

// The value when it is an int or a timestamp; other kinds are ignored.
std::optional<int64_t> int_attribute(const Attributes& attributes, std::string_view key);
// The text of "origin_actor_id" when it is a string.
std::optional<std::string> string_attribute(const Attributes& attributes);
// The text when present as a string; absent when missing; InvalidField naming the key otherwise.
PackResult<std::optional<std::string>> strict_string_attribute(const Attributes& attributes,
                                                               std::string_view key);
// "origin_source_class" as text: a string as is, an int or timestamp in decimal, else empty.
std::string source_class(const Attributes& attributes);

PackResult<v1::PackNode> project_node(const v1::NodeRecord& node, const SchemaRegistry& registry,
                                      const ProjectionContext& ctx);

// `node_ids` gives the pack-local ids of the endpoints, `citation_ids` those of the citations of
// the edge's episodes.
PackResult<v1::PackEdge> project_edge(const v1::EdgeRecord& edge, const SchemaRegistry& registry,
                                      const LocalIds& node_ids, const LocalIds& citation_ids,
                                      const ProjectionContext& ctx);

// Checks one export filter value supplied by a caller.
PackStatus validate_pack_value(const v1::PackValue& value, uint64_t depth, uint64_t max_depth);

// The attributes in byte order of their keys (a protobuf map has no order of its own).
std::vector<const Attributes::value_type*> sorted_attributes(const Attributes& attributes);

}  // namespace kelvarin::graph::pack_export
