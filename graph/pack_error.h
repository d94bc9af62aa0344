// `PackExportError`: the error of every pack export function, from the projection of one record
// to the selection of a whole scope.
//
// The pack service maps the kinds to status codes (invalid argument, permission denied, resource
// exhausted, internal), so a kind must say what went wrong, and the text is shown to the caller.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "graph/error.h"
#include "proto/canonical.h"

namespace kelvarin::graph {

class PackExportError {
 public:
  enum class Kind {
    GraphFailure,            // a store or registry read failed: the GraphError's own text
    InvalidProtobuf,         // a stored record does not decode
    InvalidField,            // a stored record has a field of the wrong shape
    SchemaIdNotFound,        // a label or edge-type id the registry does not hold
    ScopeLeak,               // the selection reaches a record outside the authorized scope
    DuplicateLocalId,        // two exported records share a pack-local id
    EvidenceWithoutLicense,  // an evidence node without an explicit SPDX licence
    EvidenceNotAuthorized,   // a requested evidence id outside the authorized scope
    InvalidFilter,           // an export filter without a path, values or an entry value
    LimitExceeded,           // a scan, output, closure or nesting limit
  };

  static PackExportError graph_failure(GraphError e);
  static PackExportError invalid_protobuf(proto::CodecError e);
  static PackExportError invalid_field(std::string_view field);
  // kind_text is "label" or "edge type".
  static PackExportError schema_id_not_found(std::string_view kind_text, uint32_t id);
  static PackExportError scope_leak(std::string_view id);
  static PackExportError duplicate_local_id(std::string_view id);
  static PackExportError evidence_without_license(std::string_view id);
  static PackExportError evidence_not_authorized(std::string_view id);
  static PackExportError invalid_filter(std::string_view what);
  static PackExportError limit_exceeded(std::string_view limit, uint64_t observed, uint64_t max);

  Kind kind() const { return kind_; }
  // The field name, filter text, schema kind text or limit name.
  const std::string& name() const { return name_; }
  // The id bytes of ScopeLeak, DuplicateLocalId and the evidence kinds.
  const std::string& id() const { return id_; }
  // The schema id of SchemaIdNotFound; the observed value of LimitExceeded.
  uint64_t observed() const { return observed_; }
  uint64_t limit() const { return limit_; }
  const GraphError* graph() const { return graph_ ? &*graph_ : nullptr; }

  std::string display() const;

 private:
  explicit PackExportError(Kind k) : kind_(k) {}

  Kind kind_;
  std::string name_;
  std::string id_;
  uint64_t observed_ = 0;
  uint64_t limit_ = 0;
  std::optional<GraphError> graph_;
  std::optional<proto::CodecError> codec_;
};

template <typename T>
using PackResult = std::expected<T, PackExportError>;
using PackStatus = std::expected<void, PackExportError>;

inline std::unexpected<PackExportError> pack_fail(PackExportError e) {
  return std::unexpected(std::move(e));
}

// Id bytes as a bracketed decimal list: [0, 17, 255].
std::string render_id_bytes(std::string_view id);

}  // namespace kelvarin::graph

KELVARIN_DISPLAY_FORMATTER(kelvarin::graph::PackExportError);
