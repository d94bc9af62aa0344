// The decoding of stored edge records on the expansion path, which decodes one per adjacency row.
//
// The strict generic decoder goes field by field through protobuf reflection, which costs more
// than the rest of an edge's authority check outside the storage reads. `decode_edge_record_into`
// walks the bytes itself with the generated setters, making every check the strict decoder makes
// (keys, wire types, lengths, varints, UTF-8 of every string); whenever the bytes hold anything it
// does not handle itself (attributes, unknown fields, a number past its field's width, any fault),
// it hands them to the strict decoder, so the record it gives, or the error, is exactly the strict
// decoder's.
#pragma once

#include <cstdint>
#include <string_view>

#include "graph/error.h"
#include "kelvarin/v1/records.pb.h"

namespace kelvarin::graph {

// Clears *out and decodes the bytes into it; on failure *out is left cleared and the error is the
// strict decoder's (`GraphError::Decode`).
GraphResult<void> decode_edge_record_into(std::string_view bytes, v1::EdgeRecord* out);
// The same, telling in *walked whether the walk below decoded the bytes (so that it decodes
// them again, to the same record) rather than the strict decoder.
GraphResult<void> decode_edge_record_into(std::string_view bytes, v1::EdgeRecord* out,
                                          bool* walked);

// The walk alone: true when the bytes were decoded into *out, false when they must go to the
// strict decoder (then *out holds no meaning). For tests.
bool decode_edge_record_direct(std::string_view bytes, v1::EdgeRecord* out);

// The parts of an edge record an adjacency's authority check reads, pointing into the stored
// bytes; absent parts as a decoded record holds them (empty, 0, no destination shard).
struct EdgeView {
  std::string_view edge_uuid;
  std::string_view src;
  std::string_view dst;
  std::string_view acl_tag;
  uint32_t etype = 0;
  bool has_dst_shard = false;
  uint32_t dst_shard = 0;
};

// The walk of `decode_edge_record_direct` filling a view instead of a record: true exactly when
// that walk decodes the bytes, the view then holding what its record would.
bool view_edge_record(std::string_view bytes, EdgeView* out);

}  // namespace kelvarin::graph
