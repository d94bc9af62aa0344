// Which range-index rows a node or edge version needs: one entry per (index, property value,
// record) for a fixed table of 23 indexes over group, name and time properties, and the difference
// between the entries of two versions, so that rewriting a record with unchanged indexed
// properties touches no row.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "types/uuid16.h"

namespace kelvarin::v1 {
class NodeRecord;
class EdgeRecord;
}  // namespace kelvarin::v1

namespace kelvarin::index::range {

inline constexpr uint8_t kNodeKind = 0;
inline constexpr uint8_t kEdgeKind = 1;

// One row of a range index, before it is laid out as a store key.
struct RangeEntry {
  uint16_t index_id;
  std::string value;  // the order-preserving encoding of the property value
  uint8_t kind;       // kNodeKind or kEdgeKind
  types::Uuid16 uuid;
  friend bool operator==(const RangeEntry&, const RangeEntry&) = default;
};

// The entries of a node version, in index-id order; none when its uuid is not 16 bytes.
std::vector<RangeEntry> entries_for_node(const v1::NodeRecord& node);
// The entries of an edge version, in index-id order; none when its uuid is not 16 bytes.
std::vector<RangeEntry> entries_for_edge(const v1::EdgeRecord& edge);

// The complete range-index keys of a record version, in index-id order.
std::vector<std::string> index_entries_for_node(uint32_t shard, const v1::NodeRecord& node);
// True only when the two versions of a node are sure to have the same entries (the same uuid,
// and the same labels and values for every index); false tells nothing.
bool same_node_entries(const v1::NodeRecord& a, const v1::NodeRecord& b);
std::vector<std::string> index_entries_for_edge(uint32_t shard, const v1::EdgeRecord& edge);

// (keys to remove, keys to add): the old keys missing from the new list and the new keys missing
// from the old list, each in its list's order.
std::pair<std::vector<std::string>, std::vector<std::string>> entry_diff(
    const std::vector<std::string>& old_keys, const std::vector<std::string>& new_keys);

}  // namespace kelvarin::index::range
