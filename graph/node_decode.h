// The decoding of stored node records on the read paths that touch many nodes.
//
// A node record decoded through the generic strict decoder goes field by field through protobuf
// reflection, which costs more than the rest of a label scan together. `decode_node_record` walks
// the bytes itself with the generated setters and, when asked, fills only the parts a query
// reads. It checks everything the strict decoder checks (keys, wire types, lengths, varints,
// UTF-8 of every string, nested values) without building what is not asked for; whenever the
// bytes hold anything it does not handle itself (unknown fields, repeated sub-message fields,
// deep nesting, any fault), it hands them to the strict decoder, so a record that does not
// decode fails with exactly the strict decoder's error.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "graph/error.h"
#include "kelvarin/v1/records.pb.h"

namespace kelvarin::graph {

// The parts of a node record a reader needs. The uuid, the labels, the ACL tag and the creation
// time are always decoded; the strings and the attributes only when asked for.
struct NodeFields {
  bool all = true;
  bool name = false;
  bool group_id = false;
  bool summary = false;
  // Attribute keys to decode (when not `all`).
  std::vector<std::string> attributes;

  static NodeFields everything() { return NodeFields{}; }
  static NodeFields only_fixed() {
    NodeFields f;
    f.all = false;
    return f;
  }
};

// The record the bytes hold, restricted to `fields` (what is not asked for is left at its
// default). With `NodeFields::everything()` equal to what the strict decoder gives.
GraphResult<v1::NodeRecord> decode_node_record(std::string_view bytes, const NodeFields& fields);

// The same into *out, which is cleared first; on failure *out is left cleared.
GraphResult<void> decode_node_record_into(std::string_view bytes, const NodeFields& fields,
                                          v1::NodeRecord* out);

// A record read in place: the parts point into the stored bytes. Absent strings are empty, as
// in a decoded record.
struct NodeView {
  std::string_view uuid;
  std::string_view name;
  std::string_view group_id;
  std::string_view acl_tag;
  std::string_view summary;
  int64_t created_at_us = 0;
  std::vector<uint32_t> labels;
  // One slot per key of `NodeFields::attributes`: the stored value's bytes (a `PValue`, already
  // checked), or none when the record has no such attribute.
  std::vector<std::optional<std::string_view>> attributes;
};

// The walk of `decode_node_record_direct` (the same checks over every byte) filling a view
// instead of a record; `fields.attributes` names the attribute slots. False when the bytes must
// go to the strict decoder: `decode_node_record` then gives the record or the error.
bool view_node_record(std::string_view bytes, const NodeFields& fields, NodeView* out);

// A value slot of a view as the record decode fills it; false when the record decode would hand
// the whole record to the strict decoder instead.
bool decode_viewed_value(std::string_view bytes, v1::PValue* out);

// The walk alone: true when the bytes were decoded into *out, false when they must go to the
// strict decoder (then *out holds no meaning). For tests.
bool decode_node_record_direct(std::string_view bytes, const NodeFields& fields,
                               v1::NodeRecord* out);

}  // namespace kelvarin::graph
