/*
 * Derives repeatable uuids for tree roots, tree edges and fact edges, and reads the tree held in
 * the graph. Child lists come from the `ord_tree` rows of a parent, sorted by ordinal; the name
 * lookups, the choice of the next ordinal and the subtree builder all start from such a list.
 * Depth is found the other way, by climbing incoming edges of the tree's edge type. Reads go
 * through the caller's transaction and nothing here writes: an ordinal to be stored is only built
 * as an effect message.
 */
#include "graph/tree.h"

#include <algorithm>
#include <limits>

#include "common/blake3.h"
#include "common/coding.h"
#include "graph/read.h"
#include "graph/tree_text.h"
#include "kelvarin/v1/effects.pb.h"
#include "kelvarin/v1/memory.pb.h"
#include "storage/keys.h"

namespace kelvarin::graph {

namespace keys = storage::keys;
using storage::Cf;

namespace {

// The view points into `u`, which must outlive it; the callers here copy it into a string at once.
std::string_view bytes_of(const types::Uuid16& u) {
  return {reinterpret_cast<const char*>(u.bytes().data()), types::Uuid16::kSize};
}

// Keeps the first 16 of the digest's 32 bytes as they are, with no uuid version or variant bits
// set.
types::Uuid16 first_16(const common::Blake3Digest& d) {
  types::Uuid16::Bytes b;
  std::copy_n(d.begin(), b.size(), b.begin());
  return types::Uuid16(b);
}

}  // namespace

namespace tree {

std::string normalize_name(std::string_view name) {
  return text::lower_full(text::trim_white_space(name));
}

Uuid16 tree_root_uuid(std::string_view group_id, std::string_view label,
                      std::string_view root_name) {
  common::Blake3Hasher h;
  // The zero byte keeps neighbouring fields apart: without it, group "ab" with label "c" would
  // hash like group "a" with label "bc". It is passed with an explicit length of 1, because a view
  // made from the literal "\0" would have length 0. The root name is hashed as given, without
  // `normalize_name`.
  const char sep = '\0';
  h.update(kRootContext)
      .update(group_id)
      .update(std::string_view(&sep, 1))
      .update(label)
      .update(std::string_view(&sep, 1))
      .update(root_name);
  return first_16(h.finalize());
}

// Both uuids are 16 bytes wide, so they need no separator. Their order counts: swapping parent and
// child gives another uuid.
Uuid16 is_part_of_edge_uuid(const Uuid16& parent, const Uuid16& child) {
  common::Blake3Hasher h;
  h.update(kIsPartOfContext).update(parent.span()).update(child.span());
  return first_16(h.finalize());
}

v1::Effect build_put_tree_ordinal(const Uuid16& parent, const Uuid16& child, uint32_t ordinal) {
  v1::Effect e;
  auto* op = e.mutable_put_tree_ordinal();
  op->set_parent_uuid(std::string(bytes_of(parent)));
  op->set_child_uuid(std::string(bytes_of(child)));
  op->set_ordinal(ordinal);
  return e;
}

GraphResult<std::vector<std::pair<Uuid16, uint32_t>>> tree_children(tulmdb::Txn& txn,
                                                                    const storage::Store& store,
                                                                    uint32_t shard,
                                                                    const Uuid16& parent) {
  auto rows = read::collect_prefix(txn, store.cf(Cf::ord_tree),
                                   keys::ord_tree_parent_prefix(shard, parent));
  if (!rows) return graph_fail(std::move(rows.error()));
  std::vector<std::pair<Uuid16, uint32_t>> out;
  out.reserve(rows->size());
  for (const auto& row : *rows) {
    auto child = keys::ord_tree_child_from_key(row.key);
    if (!child) return graph_fail(GraphError::malformed("ord_tree key"));
    // A row whose value is not four bytes wide is passed over, while a key that does not parse
    // fails the whole call.
    if (row.value.size() != 4) continue;
    out.emplace_back(*child, common::get_be32(row.value));
  }
  // The uuid breaks ties, so equal ordinals still come out in a fixed order: (B,2), (A,2), (C,0)
  // becomes C, A, B. `next_tree_ordinal` relies on the largest ordinal being last.
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    return std::tie(a.second, a.first) < std::tie(b.second, b.first);
  });
  return out;
}

GraphResult<uint32_t> next_tree_ordinal(tulmdb::Txn& txn, const storage::Store& store,
                                        uint32_t shard, const Uuid16& parent) {
  auto children = tree_children(txn, store, shard, parent);
  if (!children) return graph_fail(std::move(children.error()));
  if (children->empty()) return 0u;
  const uint32_t largest = children->back().second;
  // Ordinals 0, 1 and 5 give 6; gaps are not filled. At 4,294,967,295 the value stays there
  // instead of wrapping to 0, which would put the new child first; it then ties with the last one
  // and the uuid decides.
  return largest == std::numeric_limits<uint32_t>::max() ? largest : largest + 1;
}

GraphResult<std::vector<NamedChild>> tree_children_named(tulmdb::Txn& txn,
                                                         const storage::Store& store,
                                                         uint32_t shard, const Uuid16& parent) {
  auto children = tree_children(txn, store, shard, parent);
  if (!children) return graph_fail(std::move(children.error()));
  std::vector<NamedChild> out;
  for (const auto& [child, ordinal] : *children) {
    auto rec = read::get_node(txn, store, shard, child);
    if (!rec) return graph_fail(std::move(rec.error()));
    // A child with an ordinal but no node record is left out without an error, so this list can be
    // shorter than that of `tree_children`.
    if (!*rec) continue;
    out.push_back(NamedChild{child, ordinal, normalize_name((*rec)->name())});
  }
  return out;
}

// The argument is compared as it stands, so the caller must have passed it through
// `normalize_name`. If several children share the name, the one with the lowest ordinal wins, then
// the lowest uuid.
GraphResult<std::optional<Uuid16>> child_with_name(tulmdb::Txn& txn, const storage::Store& store,
                                                   uint32_t shard, const Uuid16& parent,
                                                   std::string_view normalized_name) {
  auto children = tree_children(txn, store, shard, parent);
  if (!children) return graph_fail(std::move(children.error()));
  for (const auto& [child, ordinal] : *children) {
    auto rec = read::get_node(txn, store, shard, child);
    if (!rec) return graph_fail(std::move(rec.error()));
    if (!*rec) continue;
    if (normalize_name((*rec)->name()) == normalized_name) return std::optional<Uuid16>(child);
  }
  return std::optional<Uuid16>();
}

GraphResult<uint64_t> tree_depth(tulmdb::Txn& txn, const storage::Store& store, uint32_t shard,
                                 const Uuid16& node, std::optional<uint16_t> tree_etype) {
  if (!tree_etype) return uint64_t{1};
  // The node itself counts as one, so a node with a parent and a grandparent gets 3.
  uint64_t depth = 1;
  std::set<Uuid16> visited{node};
  Uuid16 current = node;
  for (;;) {
    auto in = read::expand_in(txn, store, shard, current, tree_etype);
    if (!in) return graph_fail(std::move(in.error()));
    if (in->empty()) return depth;
    // Adjacency comes back in key order, so the first row has the smallest source uuid.
    const Uuid16 parent = in->front().neighbor;
    // There is still a parent above the limit, so the climb ends with one more than `kMaxDepth`. A
    // chain of exactly `kMaxDepth` nodes returns its true depth, because its top has no parent and
    // leaves the loop earlier.
    if (depth >= kMaxDepth) return kMaxDepth + 1;
    // A parent seen before means a cycle, which has no depth; it gets the same answer as a chain
    // that is too deep.
    if (!visited.insert(parent).second) return kMaxDepth + 1;
    current = parent;
    ++depth;
  }
}

// Builds depth first. A node without a record gives an empty result, and the caller's loop then
// drops it together with everything below it.
GraphResult<std::optional<v1::TreeNode>> build_subtree(tulmdb::Txn& txn,
                                                       const storage::Store& store, uint32_t shard,
                                                       const Uuid16& node, uint32_t ordinal,
                                                       const SchemaRegistry& registry,
                                                       uint64_t depth, std::set<Uuid16>& visited) {
  auto rec = read::get_node(txn, store, shard, node);
  if (!rec) return graph_fail(std::move(rec.error()));
  if (!*rec) return std::optional<v1::TreeNode>();
  const v1::NodeRecord& r = **rec;
  v1::TreeNode out;
  out.set_uuid(std::string(bytes_of(node)));
  out.set_name(r.name());
  if (r.labels_size() > 0) {
    // Only the first label is shown, and an id the registry does not know leaves the field unset.
    if (auto name = registry.label_name(r.labels(0))) out.set_label(std::string(*name));
  }
  out.set_group_id(r.group_id());
  out.set_ordinal(ordinal);
  // `visited` covers the whole tree, not just the current path: a node reached twice is output
  // both times but expanded only the first, which also ends cycles. The depth is tested first, so
  // a node cut off at `kMaxDepth` is not marked and can still be expanded where it is reached
  // higher up.
  if (depth < kMaxDepth && visited.insert(node).second) {
    auto children = tree_children(txn, store, shard, node);
    if (!children) return graph_fail(std::move(children.error()));
    for (const auto& [child, child_ordinal] : *children) {
      auto sub =
          build_subtree(txn, store, shard, child, child_ordinal, registry, depth + 1, visited);
      if (!sub) return graph_fail(std::move(sub.error()));
      if (*sub) *out.add_children() = std::move(**sub);
    }
  }
  return std::optional<v1::TreeNode>(std::move(out));
}

GraphResult<std::optional<v1::TreeNode>> get_tree(tulmdb::Txn& txn, const storage::Store& store,
                                                  uint32_t shard, const Uuid16& root,
                                                  const SchemaRegistry& registry) {
  std::set<Uuid16> visited;
  return build_subtree(txn, store, shard, root, 0, registry, 0, visited);
}

}  // namespace tree

namespace identity {

// The two uuids have a fixed width and the payload is preceded by its length as eight big-endian
// bytes, so the parts after the context cannot run into each other. Swapping `a` and `b` gives
// another uuid.
Uuid16 link_edge_uuid(std::string_view context, const Uuid16& a, const Uuid16& b,
                      std::string_view payload) {
  uint8_t len[8];
  common::store_be64(len, payload.size());
  common::Blake3Hasher h;
  h.update(context)
      .update(a.span())
      .update(b.span())
      .update(std::span<const uint8_t>(len))
      .update(payload);
  return first_16(h.finalize());
}

Uuid16 fact_edge_uuid(const Uuid16& a, const Uuid16& b, std::string_view payload) {
  return link_edge_uuid(kFactContext, a, b, payload);
}

std::vector<std::string> merged_episode_provenance(const std::vector<std::string>& existing,
                                                   const Uuid16& new_episode) {
  std::vector<std::string> out = existing;
  out.emplace_back(bytes_of(new_episode));
  // std::string compares its chars as unsigned bytes, and a prefix sorts first.
  std::sort(out.begin(), out.end());
  // `unique` drops only neighbouring duplicates, so it depends on the sort above. Adding a to {c,
  // a} gives {a, c}, and adding it again changes nothing.
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

}  // namespace identity

}  // namespace kelvarin::graph
