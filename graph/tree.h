// Ordered tree memories and the identities derived from content.
//
// A tree is made of ordinary graph nodes: a root, "IS_PART_OF" edges from each parent to each
// child, and one `ord_tree` row per child holding its sibling ordinal (u32 big-endian) under the
// parent. The memory service builds trees under the shard's write gate with the reads here (next
// free ordinal, child by normalized name, depth under the 20-level cap) and reads them back with
// `tree::get_tree`.
//
// Some edges are addressed by an identity derived from their content (tree edges, fact edges,
// entity links), so a repeated write converges on the same uuid instead of duplicating. Each is
// the first 16 bytes of a plain BLAKE3 hash over a versioned context string and fixed fields.
//
// The reads go through the caller's transaction; the derivations are pure.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "graph/error.h"
#include "graph/schema.h"
#include "storage/store.h"
#include "types/uuid16.h"

namespace kelvarin::v1 {
class Effect;
class TreeNode;
}  // namespace kelvarin::v1

namespace kelvarin::graph {

namespace tree {

using types::Uuid16;

// Deepest level of a tree: a root has depth 1, and a node whose depth would exceed this reports
// kMaxDepth + 1.
inline constexpr uint64_t kMaxDepth = 20;

inline constexpr std::string_view kRootContext = "kelvarin.tree.root.v1";
inline constexpr std::string_view kIsPartOfContext = "kelvarin.tree.is_part_of.v1";

// Leading and trailing Unicode white space removed, then the full lower-case mapping.
std::string normalize_name(std::string_view name);

// The root of (group, label, root name), all hashed byte for byte; callers default an empty
// label to "Plan" first.
Uuid16 tree_root_uuid(std::string_view group_id, std::string_view label,
                      std::string_view root_name);
Uuid16 is_part_of_edge_uuid(const Uuid16& parent, const Uuid16& child);

v1::Effect build_put_tree_ordinal(const Uuid16& parent, const Uuid16& child, uint32_t ordinal);

// (child, ordinal) in sibling order: ordinal ascending, then child uuid. Rows whose value is not
// 4 bytes are skipped; a key of the wrong shape is Malformed("ord_tree key").
GraphResult<std::vector<std::pair<Uuid16, uint32_t>>> tree_children(tulmdb::Txn& txn,
                                                                    const storage::Store& store,
                                                                    uint32_t shard,
                                                                    const Uuid16& parent);

// 0 for a parent without children, else the largest ordinal plus 1, saturating at UINT32_MAX
// (which is then handed out again).
GraphResult<uint32_t> next_tree_ordinal(tulmdb::Txn& txn, const storage::Store& store,
                                        uint32_t shard, const Uuid16& parent);

// The first child (in sibling order) whose normalized record name equals `normalized_name`
// byte for byte; children without a node record are skipped.
GraphResult<std::optional<Uuid16>> child_with_name(tulmdb::Txn& txn, const storage::Store& store,
                                                   uint32_t shard, const Uuid16& parent,
                                                   std::string_view normalized_name);

struct NamedChild {
  Uuid16 uuid;
  uint32_t ordinal = 0;
  std::string normalized_name;
  friend bool operator==(const NamedChild&, const NamedChild&) = default;
};

// Every child that has a node record, in sibling order, with its normalized name.
GraphResult<std::vector<NamedChild>> tree_children_named(tulmdb::Txn& txn,
                                                         const storage::Store& store,
                                                         uint32_t shard, const Uuid16& parent);

// The node's depth following the first incoming tree edge (smallest source uuid) up to a root:
// 1 for a root, kMaxDepth + 1 when the walk passes the cap or meets a cycle. Without a tree edge
// type (its interned id does not fit 16 bits) the depth is 1 and nothing is read.
GraphResult<uint64_t> tree_depth(tulmdb::Txn& txn, const storage::Store& store, uint32_t shard,
                                 const Uuid16& node, std::optional<uint16_t> tree_etype);

// The subtree under `node` at `depth`, or none when its record is missing. A node at kMaxDepth,
// or one already in `visited`, comes back without children; children without records are left
// out.
GraphResult<std::optional<v1::TreeNode>> build_subtree(tulmdb::Txn& txn,
                                                       const storage::Store& store, uint32_t shard,
                                                       const Uuid16& node, uint32_t ordinal,
                                                       const SchemaRegistry& registry,
                                                       uint64_t depth, std::set<Uuid16>& visited);

// The whole tree under `root` (ordinal 0, depth 0), at most 21 levels.
GraphResult<std::optional<v1::TreeNode>> get_tree(tulmdb::Txn& txn, const storage::Store& store,
                                                  uint32_t shard, const Uuid16& root,
                                                  const SchemaRegistry& registry);

}  // namespace tree

namespace identity {

using types::Uuid16;

inline constexpr std::string_view kFactContext = "kelvarin.enrich.fact.v1";

// BLAKE3 over context, a, b, the payload's length as u64 big-endian, and the payload.
Uuid16 link_edge_uuid(std::string_view context, const Uuid16& a, const Uuid16& b,
                      std::string_view payload);
// The link rule with the fact context: source entity, destination entity, relation name.
Uuid16 fact_edge_uuid(const Uuid16& a, const Uuid16& b, std::string_view payload);

// The existing episode ids with the new one added, sorted bytewise (a prefix before the longer
// id) without repeats: equal on every replica whatever the order of arrival.
std::vector<std::string> merged_episode_provenance(const std::vector<std::string>& existing,
                                                   const Uuid16& new_episode);

}  // namespace identity

}  // namespace kelvarin::graph
