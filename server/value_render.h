// Conversions at the query service's edge: request parameters (a protobuf Struct) into property
// values, engine result cells into property values for the response rows, and the bounded text
// rendering of a parameter Struct that debug events carry.
//
// Every function here is pure and total: a malformed uuid becomes "<invalid-uuid>", a stored
// attribute that does not convert becomes null. The recursion follows the nesting of its input;
// requests reach it through the protobuf decoder, whose recursion limit bounds that nesting.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "types/uuid16.h"
#include "types/value.h"

namespace google::protobuf {
class Struct;
class Value;
}  // namespace google::protobuf

namespace kelvarin::v1 {
class NodeRecord;
class EdgeRecord;
class QuerySummary;
}  // namespace kelvarin::v1

namespace kelvarin::exec {
class RuntimeValue;
struct WriteSummaryInfo;
}  // namespace kelvarin::exec

namespace kelvarin::server {

// Parameters by name, names in ascending byte order.
types::ValueMap struct_to_params(const google::protobuf::Struct& s);

// A number becomes an Int when it is finite, whole and at most 2^63 in magnitude (saturating:
// 2^63 gives the largest Int, -0.0 gives 0), else a Float; a struct a Map, a list a List, a
// missing kind Null.
types::Value pb_value_to_value(const google::protobuf::Value& v);

// A result cell as a property value: scalars unchanged, nodes and edges as Maps, a path as the
// List node, edge, node, ..., node, lists element by element.
types::Value runtime_value_to_value(const exec::RuntimeValue& v);

// uuid, name, group_id, summary, created_at_us, then every attribute (an attribute named like a
// fixed key replaces it). Labels and the ACL tag are left out.
types::Value node_to_value(const types::Uuid16& uuid, const v1::NodeRecord& r);
// uuid, name, fact, group_id, src, dst, t_created_us, the validity times the record has, then
// every attribute. The edge type, episodes, ACL tag and routing stamps are left out.
types::Value edge_to_value(const types::Uuid16& uuid, const v1::EdgeRecord& r);

// Exactly 16 bytes as lower-case 8-4-4-4-12 text; anything else "<invalid-uuid>".
std::string bytes_to_uuid_string(std::string_view bytes);
std::string uuid_string(const types::Uuid16& uuid);

// What a writing script did, summed over its statements: rows affected added up, created uuids
// concatenated in statement order, matched-not-created when any statement matched.
v1::QuerySummary summary_to_proto(const exec::WriteSummaryInfo& summary);

// Bounds of a rendering, all counted in Unicode scalar values (list_items in elements).
struct RenderLimits {
  size_t string_chars;
  size_t list_items;
  size_t total_chars;
};
inline constexpr RenderLimits kShortRenderLimits{48, 6, 400};
inline constexpr RenderLimits kLongRenderLimits{256, 24, 4000};

// {a=1, b="x"}: keys in ascending byte order; strings and lists cut at every depth; the finished
// text cut to total_chars and marked "…[truncated]".
std::string render_params(const google::protobuf::Struct& s, const RenderLimits& limits);
void render_pb_struct(const google::protobuf::Struct& s, const RenderLimits& limits,
                      std::string& out);
void render_pb_value(const google::protobuf::Value& v, const RenderLimits& limits,
                     std::string& out);

// Number of Unicode scalar values in valid UTF-8 text, and the byte length of its first n of them.
size_t utf8_chars(std::string_view s);
size_t utf8_prefix_bytes(std::string_view s, size_t n);

}  // namespace kelvarin::server
