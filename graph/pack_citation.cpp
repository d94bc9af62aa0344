/*
 * Turns a node record into the citation and the evidence entries of a pack. Both projections read
 * the node's attributes and return an error at the first value they refuse, so a half-filled
 * message is never handed out. They share the licence rule but differ in its result: a citation
 * without an explicit licence is marked as inheriting one, while evidence without one is refused.
 */
#include "graph/pack_citation.h"

#include <limits>
#include <optional>
#include <string>

#include "common/blake3.h"
#include "common/hex.h"
#include "graph/pack_record.h"
#include "graph/tree_text.h"

namespace kelvarin::graph::pack_export {

namespace {

// The pointer leads into the map itself, so it holds only while the attributes live and stay
// unchanged. Null means absent, which callers treat differently from a value of the wrong kind.
const v1::PValue* find(const Attributes& attributes, std::string_view key) {
  auto it = attributes.find(std::string(key));
  return it == attributes.end() ? nullptr : &it->second;
}

// Gives the raw digest bytes, not hex text, the same form a stored digest has once it is decoded.
std::string digest_of(std::string_view text) {
  const auto d = common::blake3(text);
  return std::string(reinterpret_cast<const char*>(d.data()), d.size());
}

// A line number: an int or timestamp from 0 to 4294967295, 0 when absent.
PackResult<uint32_t> line_attribute(const Attributes& attributes, std::string_view key) {
  const v1::PValue* v = find(attributes, key);
  if (!v) return 0u;
  int64_t n;
  if (v->kind_case() == v1::PValue::kIntValue) {
    n = v->int_value();
  } else if (v->kind_case() == v1::PValue::kTimestampUs) {
    n = v->timestamp_us();
  } else {
    return pack_fail(PackExportError::invalid_field(key));
  }
  // Checked before the cast, which would turn 4294967296 into 0 and make it look like an absent
  // line.
  if (n < 0 || n > int64_t{std::numeric_limits<uint32_t>::max()}) {
    return pack_fail(PackExportError::invalid_field(key));
  }
  return static_cast<uint32_t>(n);
}

// The stored licence text when it is explicit (not blank); none when absent or blank; an error
// when it is not a string.
PackResult<std::optional<std::string>> explicit_license(const Attributes& attributes) {
  auto text = strict_string_attribute(attributes, "citation.spdx_license");
  if (!text) return pack_fail(std::move(text.error()));
  // Trimming only decides whether the text is blank; a licence with spaces around it is returned
  // as stored.
  if (!*text || text::trim_white_space(**text).empty()) return std::optional<std::string>();
  return text;
}

}  // namespace

PackResult<v1::PackCitation> project_citation(const v1::NodeRecord& node,
                                              std::string_view local_id) {
  const Attributes& attrs = node.attributes();
  v1::PackCitation out;
  out.set_local_id(std::string(local_id));

  // A stored digest wins over a computed one, and a malformed one is an error, not a reason to
  // fall back.
  if (const v1::PValue* d = find(attrs, "citation.source_digest")) {
    std::optional<std::vector<uint8_t>> bytes;
    if (d->kind_case() == v1::PValue::kStringValue) bytes = common::from_hex(d->string_value());
    // One test covers a wrong kind, bad hex and a wrong length: 64 hex digits are needed for 32
    // bytes.
    if (!bytes || bytes->size() != 32) {
      return pack_fail(PackExportError::invalid_field("citation.source_digest"));
    }
    out.set_source_digest(std::string(bytes->begin(), bytes->end()));
  } else {
    // Content that is empty or not a string is passed over here without an error. The name comes
    // last and is hashed even when empty, so a digest is always set.
    const v1::PValue* content = find(attrs, "content");
    if (content && content->kind_case() == v1::PValue::kStringValue &&
        !content->string_value().empty()) {
      out.set_source_digest(digest_of(content->string_value()));
    } else if (!node.summary().empty()) {
      out.set_source_digest(digest_of(node.summary()));
    } else {
      out.set_source_digest(digest_of(node.name()));
    }
  }

  auto start = line_attribute(attrs, "citation.start_line");
  if (!start) return pack_fail(std::move(start.error()));
  auto end = line_attribute(attrs, "citation.end_line");
  if (!end) return pack_fail(std::move(end.error()));
  // Either no lines or a full range: 0 and 0 pass, as do 5 and 5, while 5 and 0, 0 and 5, or 7 and
  // 5 are refused.
  const bool both_zero = *start == 0 && *end == 0;
  const bool ordered_range = *start != 0 && *end != 0 && *end >= *start;
  if (!both_zero && !ordered_range) {
    return pack_fail(PackExportError::invalid_field("citation.line_range"));
  }
  out.set_start_line(*start);
  out.set_end_line(*end);

  auto license = explicit_license(attrs);
  if (!license) return pack_fail(std::move(license.error()));
  // Here a stored `citation.license_inherited` is not even read, so it can neither change the flag
  // nor cause an error.
  if (!*license) {
    out.set_license_inherited(true);
  } else {
    out.set_spdx_license(std::move(**license));
    // An explicit licence may still be marked as inherited; without the attribute the field is
    // left unset.
    if (const v1::PValue* inherited = find(attrs, "citation.license_inherited")) {
      if (inherited->kind_case() != v1::PValue::kBoolValue) {
        return pack_fail(PackExportError::invalid_field("citation.license_inherited"));
      }
      out.set_license_inherited(inherited->bool_value());
    }
  }

  // The texts, in this order so that the first malformed one is the one reported.
  struct Text {
    std::string_view key;
    void (*set)(v1::PackCitation&, std::string);
    std::optional<std::string> fallback;  // none: an optional field left absent when empty
  };
  // The setters capture nothing, which lets them convert to the plain function pointer in `Text`.
  const Text texts[] = {
      {"citation.source_url",
       [](v1::PackCitation& c, std::string s) { c.set_source_url(std::move(s)); }, std::string()},
      {"citation.title", [](v1::PackCitation& c, std::string s) { c.set_title(std::move(s)); },
       node.name()},
      {"citation.locator", [](v1::PackCitation& c, std::string s) { c.set_locator(std::move(s)); },
       std::string()},
      {"citation.excerpt", [](v1::PackCitation& c, std::string s) { c.set_excerpt(std::move(s)); },
       std::string()},
      {"citation.repository_revision",
       [](v1::PackCitation& c, std::string s) { c.set_repository_revision(std::move(s)); },
       std::nullopt},
      {"citation.path", [](v1::PackCitation& c, std::string s) { c.set_path(std::move(s)); },
       std::nullopt},
      {"citation.media_type",
       [](v1::PackCitation& c, std::string s) { c.set_media_type(std::move(s)); }, std::string()},
      {"citation.source_author",
       [](v1::PackCitation& c, std::string s) { c.set_source_author(std::move(s)); },
       std::string()},
  };
  for (const Text& t : texts) {
    auto v = strict_string_attribute(attrs, t.key);
    if (!v) return pack_fail(std::move(v.error()));
    if (!t.fallback) {
      if (*v && !(*v)->empty()) t.set(out, std::move(**v));
    } else {
      // The fallback stands in only for an absent text: a title stored as empty is not replaced by
      // the node's name.
      t.set(out, *v ? std::move(**v) : *t.fallback);
    }
  }
  return out;
}

PackResult<v1::PackEvidence> project_evidence(const v1::NodeRecord& node,
                                              std::string_view local_id) {
  const Attributes& attrs = node.attributes();
  auto license = explicit_license(attrs);
  if (!license) return pack_fail(std::move(license.error()));
  // Tested before the content, so a node lacking both is reported for its licence.
  if (!*license) return pack_fail(PackExportError::evidence_without_license(node.uuid()));

  const v1::PValue* content = find(attrs, "evidence.content");
  if (!content || content->kind_case() != v1::PValue::kStringValue ||
      content->string_value().empty()) {
    return pack_fail(PackExportError::invalid_field("evidence.content"));
  }
  v1::PackEvidence out;
  out.set_local_id(std::string(local_id));
  // Evidence carries the same local id as the citation it points to, so both projections of a node
  // must be given the same `local_id`.
  out.set_citation_local_id(std::string(local_id));
  out.set_content(content->string_value());
  out.set_digest(digest_of(content->string_value()));
  auto media = strict_string_attribute(attrs, "citation.media_type");
  if (!media) return pack_fail(std::move(media.error()));
  // Left unset when absent, whereas the citation sets an empty text.
  if (*media) out.set_media_type(std::move(**media));
  out.set_spdx_license(std::move(**license));
  return out;
}

}  // namespace kelvarin::graph::pack_export
