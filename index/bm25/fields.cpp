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

// The text of a record, built part by part: only the present parts are added, one space apart, and
// a record's own members are appended without an intermediate copy.
class Text {
 public:
  void add(std::string_view part) {
    if (part.empty()) return;
    if (!out_.empty()) out_ += ' ';
    out_.append(part);
  }
  void add(const std::string& part) { add(std::string_view(part)); }
  void add(const std::optional<std::string>& part) {
    if (part) add(std::string_view(*part));
  }
  std::string take() { return std::move(out_); }

 private:
  std::string out_;
};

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
  Text text;
  if (const auto* const* edge = std::get_if<const v1::EdgeRecord*>(&doc)) {
    const v1::EdgeRecord& e = **edge;
    if (e.etype() != kEdgeRelatesTo) return std::nullopt;
    text.add(e.name());
    text.add(e.fact());
    return std::pair{kEdgeNameAndFact, text.take()};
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
    text.add(attribute_string(attrs, "content"));
    text.add(attribute_string(attrs, "source"));
    text.add(attribute_string(attrs, "source_description"));
    return std::pair{kEpisodeContent, text.take()};
  }
  if (has(kLabelEntity)) {
    text.add(n.name());
    text.add(n.summary());
    text.add(attribute_string_list(attrs, "aliases"));
    return std::pair{kNodeNameAndSummary, text.take()};
  }
  if (has(kLabelCommunity)) {
    text.add(n.name());
    return std::pair{kCommunityName, text.take()};
  }
  if (has(kLabelReview)) {
    text.add(n.name());
    text.add(attribute_string(attrs, "content"));
    text.add(attribute_string(attrs, "perspective"));
    return std::pair{kReviewContent, text.take()};
  }
  return std::nullopt;
}

}  // namespace kelvarin::index::bm25::fields
