#include "index/bm25/fields.h"

#include <algorithm>

#include "kelvarin/v1/records.pb.h"
#include "proto/value_convert.h"

namespace kelvarin::index::bm25::fields {

namespace {

// Built-in ids of the schema registry.
constexpr uint32_t kLabelEntity = 1;
constexpr uint32_t kLabelEpisodic = 2;
constexpr uint32_t kLabelCommunity = 3;
constexpr uint32_t kLabelReview = 5;
constexpr uint32_t kEdgeRelatesTo = 1;
// The attribute a merge stamps on the nodes it merges away (the winner's uuid).
constexpr std::string_view kSupersededBy = "superseded_by";

std::optional<std::string> member(const std::string& s) {
  if (s.empty()) return std::nullopt;
  return s;
}

std::optional<types::Value> attribute_value(const AttributeMap& attrs, std::string_view key) {
  // A lookup hashes the key even in an empty map, and many records carry no attributes.
  if (attrs.empty()) return std::nullopt;
  auto it = attrs.find(std::string(key));
  if (it == attrs.end()) return std::nullopt;
  auto v = proto::value_try_from(it->second);
  if (!v) return std::nullopt;
  return std::move(*v);
}

}  // namespace

std::optional<std::string> attribute_string(const AttributeMap& attrs, std::string_view key) {
  auto v = attribute_value(attrs, key);
  if (!v) return std::nullopt;
  const std::string* s = v->if_string();
  if (s == nullptr || s->empty()) return std::nullopt;
  return *s;
}

std::optional<std::string> attribute_string_list(const AttributeMap& attrs, std::string_view key) {
  auto v = attribute_value(attrs, key);
  if (!v) return std::nullopt;
  const types::ValueList* list = v->if_list();
  if (list == nullptr) return std::nullopt;
  std::string out;
  bool any = false;
  for (const types::Value& item : *list) {
    const std::string* s = item.if_string();
    if (s == nullptr || s->empty()) continue;
    if (any) out += ' ';
    out += *s;
    any = true;
  }
  if (out.empty()) return std::nullopt;
  return out;
}

std::string join_parts(std::optional<std::string> a, std::optional<std::string> b,
                       std::optional<std::string> c) {
  std::string out;
  bool any = false;
  for (auto* part : {&a, &b, &c}) {
    if (!part->has_value()) continue;
    if (any) out += ' ';
    out += **part;
    any = true;
  }
  return out;
}

std::optional<std::pair<uint8_t, std::string>> extract(DocRef doc) {
  if (const auto* const* edge = std::get_if<const v1::EdgeRecord*>(&doc)) {
    const v1::EdgeRecord& e = **edge;
    if (e.etype() != kEdgeRelatesTo) return std::nullopt;
    return std::pair{kEdgeNameAndFact, join_parts(member(e.name()), member(e.fact()), {})};
  }
  const v1::NodeRecord& n = *std::get<const v1::NodeRecord*>(doc);
  auto has = [&](uint32_t label) {
    return std::find(n.labels().begin(), n.labels().end(), label) != n.labels().end();
  };
  const auto& attrs = n.attributes();
  // A node merged away into another holds no postings, whatever its text: the upkeep compares
  // what two versions hold, so a later put that keeps the mark changes nothing and one that drops
  // it indexes the node again, as a put of the record afresh would.
  if (!attrs.empty() && attrs.contains(std::string(kSupersededBy))) return std::nullopt;
  if (has(kLabelEpisodic)) {
    return std::pair{kEpisodeContent, join_parts(attribute_string(attrs, "content"),
                                                 attribute_string(attrs, "source"),
                                                 attribute_string(attrs, "source_description"))};
  }
  if (has(kLabelEntity)) {
    return std::pair{kNodeNameAndSummary, join_parts(member(n.name()), member(n.summary()),
                                                     attribute_string_list(attrs, "aliases"))};
  }
  if (has(kLabelCommunity)) {
    return std::pair{kCommunityName, join_parts(member(n.name()), {}, {})};
  }
  if (has(kLabelReview)) {
    return std::pair{kReviewContent,
                     join_parts(member(n.name()), attribute_string(attrs, "content"),
                                attribute_string(attrs, "perspective"))};
  }
  return std::nullopt;
}

}  // namespace kelvarin::index::bm25::fields
