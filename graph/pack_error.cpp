/*
 * Builds pack export errors and turns them into text. Each factory sets a kind together with the
 * fields that display() reads for it, so a new kind needs its factory, its payload and its case in
 * display() added together. Ids are stored as raw bytes and become decimal lists only when
 * displayed.
 */
#include "graph/pack_error.h"

#include <fmt/format.h>

namespace kelvarin::graph {

// The graph error is kept whole, so display() passes its text on without a prefix and graph() can
// hand it out.
PackExportError PackExportError::graph_failure(GraphError e) {
  PackExportError r(Kind::GraphFailure);
  r.graph_ = std::move(e);
  return r;
}

PackExportError PackExportError::invalid_protobuf(proto::CodecError e) {
  PackExportError r(Kind::InvalidProtobuf);
  r.codec_ = std::move(e);
  return r;
}

// The name is copied into the error, so a view of a temporary string may be passed.
PackExportError PackExportError::invalid_field(std::string_view field) {
  PackExportError r(Kind::InvalidField);
  r.name_ = field;
  return r;
}

PackExportError PackExportError::schema_id_not_found(std::string_view kind_text, uint32_t id) {
  PackExportError r(Kind::SchemaIdNotFound);
  r.name_ = kind_text;
  r.observed_ = id;
  return r;
}

PackExportError PackExportError::scope_leak(std::string_view id) {
  PackExportError r(Kind::ScopeLeak);
  r.id_ = id;
  return r;
}

PackExportError PackExportError::duplicate_local_id(std::string_view id) {
  PackExportError r(Kind::DuplicateLocalId);
  r.id_ = id;
  return r;
}

PackExportError PackExportError::evidence_without_license(std::string_view id) {
  PackExportError r(Kind::EvidenceWithoutLicense);
  r.id_ = id;
  return r;
}

PackExportError PackExportError::evidence_not_authorized(std::string_view id) {
  PackExportError r(Kind::EvidenceNotAuthorized);
  r.id_ = id;
  return r;
}

PackExportError PackExportError::invalid_filter(std::string_view what) {
  PackExportError r(Kind::InvalidFilter);
  r.name_ = what;
  return r;
}

PackExportError PackExportError::limit_exceeded(std::string_view limit, uint64_t observed,
                                                uint64_t max) {
  PackExportError r(Kind::LimitExceeded);
  r.name_ = limit;
  r.observed_ = observed;
  r.limit_ = max;
  return r;
}

// The cast goes through uint8_t first; where char is signed, byte 0xFF would otherwise widen to
// 4294967295 instead of 255. An empty id gives "[]".
std::string render_id_bytes(std::string_view id) {
  std::string out = "[";
  for (size_t i = 0; i < id.size(); ++i) {
    if (i > 0) out += ", ";
    out += std::to_string(static_cast<unsigned>(static_cast<uint8_t>(id[i])));
  }
  out += ']';
  return out;
}

// graph_ and codec_ are dereferenced without a test. That holds because the constructor is private
// and the factories of those two kinds fill them, so a new factory for either kind must do the
// same.
std::string PackExportError::display() const {
  // Without a default label the compiler can warn when a kind has no case; the return after the
  // switch covers values outside the enum.
  switch (kind_) {
    case Kind::GraphFailure:
      return graph_->display();
    case Kind::InvalidProtobuf:
      return fmt::format("invalid stored protobuf: {}", codec_->display());
    case Kind::InvalidField:
      return fmt::format("stored record has an invalid {}", name_);
    case Kind::SchemaIdNotFound:
      return fmt::format("stored record references unknown schema {} id {}", name_, observed_);
    case Kind::ScopeLeak:
      return fmt::format("selected record crosses the authorized pack scope at {}",
                         render_id_bytes(id_));
    case Kind::DuplicateLocalId:
      return fmt::format("duplicate pack-local id {}", render_id_bytes(id_));
    case Kind::EvidenceWithoutLicense:
      return fmt::format("evidence {} has no explicit SPDX license", render_id_bytes(id_));
    case Kind::EvidenceNotAuthorized:
      return fmt::format("selected evidence {} is not an authorized citation",
                         render_id_bytes(id_));
    case Kind::InvalidFilter:
      return fmt::format("invalid export filter {}", name_);
    case Kind::LimitExceeded:
      return fmt::format("pack export limit exceeded for {}: observed {}, limit {}", name_,
                         observed_, limit_);
  }
  return {};
}

}  // namespace kelvarin::graph
