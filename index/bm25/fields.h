// The five full-text fields and `fields::extract`: which records the full-text index holds, under
// which field, and with which text. A record is indexed under at most one field.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace google::protobuf {
template <typename Key, typename T>
class Map;
}
namespace kelvarin::v1 {
class NodeRecord;
class EdgeRecord;
class PValue;
}  // namespace kelvarin::v1

namespace kelvarin::index::bm25 {

// Field ids as stored in every posting and statistics key.
inline constexpr uint8_t kEpisodeContent = 0;
inline constexpr uint8_t kNodeNameAndSummary = 1;
inline constexpr uint8_t kCommunityName = 2;
inline constexpr uint8_t kEdgeNameAndFact = 3;
inline constexpr uint8_t kReviewContent = 4;
inline constexpr size_t kFieldCount = 5;

// The field names that queries and retriever recipes use, indexed by field id.
inline constexpr std::array<std::string_view, kFieldCount> kFieldNames = {
    "episode_content", "node_name_and_summary", "community_name", "edge_name_and_fact",
    "review_content"};

// A borrowed node or edge version.
using DocRef = std::variant<const v1::NodeRecord*, const v1::EdgeRecord*>;

using AttributeMap = google::protobuf::Map<std::string, v1::PValue>;

namespace fields {

// (field id, text) of the record, or nothing when the record is not indexed (a node carrying
// `superseded_by` is not). A record whose parts are all absent is still indexed, with the empty
// text.
std::optional<std::pair<uint8_t, std::string>> extract(DocRef doc);

// The attribute as a part: only a non-empty string value counts.
std::optional<std::string> attribute_string(const AttributeMap& attrs, std::string_view key);

// A list attribute as a part: its non-empty string items joined by single spaces; other items are
// skipped; an empty result or a value that is not a list gives nothing.
std::optional<std::string> attribute_string_list(const AttributeMap& attrs, std::string_view key);

// The present parts in order, separated by one space each; the empty string when none is present.
std::string join_parts(std::optional<std::string> a, std::optional<std::string> b,
                       std::optional<std::string> c);

}  // namespace fields
}  // namespace kelvarin::index::bm25
