#include "graph/apply/pack_rows.h"

#include <limits>
#include <span>

#include "common/coding.h"
#include "graph/apply/effect_util.h"
#include "graph/read.h"
#include "storage/keys.h"
#include "storage/store.h"

namespace kelvarin::graph::apply {

namespace {

using storage::Cf;
namespace keys = storage::keys;

std::optional<types::AclTag> parse_tag(std::string_view bytes) {
  auto tag = types::AclTag::from_bytes(std::span<const uint8_t, types::AclTag::kEncodedSize>(
      reinterpret_cast<const uint8_t*>(bytes.data()), types::AclTag::kEncodedSize));
  if (!tag) return std::nullopt;
  return *tag;
}

std::string scope_counts_key(uint32_t shard, uint64_t scope) {
  std::string key = keys::meta_key(shard, kPackScopeCountsTag);
  common::put_be64(key, scope);
  return key;
}

GraphStatus apply_delta(uint64_t& count, int delta, std::string_view what) {
  if (delta > 0) {
    if (count == std::numeric_limits<uint64_t>::max()) {
      return graph_fail(GraphError::invalid_batch(fmt::format("Pack {} count overflow", what)));
    }
    ++count;
  } else if (delta < 0) {
    if (count == 0) {
      return graph_fail(GraphError::malformed(fmt::format("Pack {} count underflow", what)));
    }
    --count;
  }
  return {};
}

}  // namespace

GraphResult<types::AclTag> parse_new_acl_tag(std::string_view bytes) {
  if (bytes.size() != types::AclTag::kEncodedSize) {
    return graph_fail(GraphError::invalid_batch("ACL tag is not 9 bytes"));
  }
  auto tag = parse_tag(bytes);
  if (!tag) return graph_fail(GraphError::invalid_batch("ACL tag discriminant"));
  return *tag;
}

GraphResult<types::AclTag> parse_stored_acl_tag(std::string_view bytes) {
  if (bytes.size() != types::AclTag::kEncodedSize) {
    return graph_fail(GraphError::malformed("stored ACL tag is not 9 bytes"));
  }
  auto tag = parse_tag(bytes);
  if (!tag) return graph_fail(GraphError::malformed("stored ACL tag discriminant"));
  return *tag;
}

GraphStatus maintain_pack_record_index(tulmdb::Txn& txn, const storage::Store& store,
                                       uint32_t shard, const types::Uuid16& uuid, uint8_t kind,
                                       std::optional<std::string_view> old_tag,
                                       std::optional<std::string_view> new_tag) {
  const auto& cf = store.cf(Cf::pack_index);
  std::optional<uint64_t> old_scope;
  if (old_tag) {
    auto tag = parse_stored_acl_tag(*old_tag);
    if (!tag) return graph_fail(tag.error());
    if (tag->kind() == types::AclTag::Kind::Pack) old_scope = tag->id();
  }
  std::optional<uint64_t> new_scope;
  if (new_tag) {
    auto tag = parse_new_acl_tag(*new_tag);
    if (!tag) return graph_fail(tag.error());
    if (tag->kind() == types::AclTag::Kind::Pack) new_scope = tag->id();
  }
  if (old_scope == new_scope) return {};
  if (old_scope) {
    if (auto s = txn_del(txn, cf, keys::pack_record_key(shard, *old_scope, kind, uuid)); !s) {
      return s;
    }
  }
  if (new_scope) return txn_put(txn, cf, keys::pack_record_key(shard, *new_scope, kind, uuid), "");
  return {};
}

GraphResult<PackScopeCounts> read_pack_scope_counts(tulmdb::Txn& txn, const storage::Store& store,
                                                    uint32_t shard, uint64_t scope) {
  auto row = read::get_optional(txn, store.cf(Cf::s_meta), scope_counts_key(shard, scope));
  if (!row) return graph_fail(row.error());
  if (!*row) return PackScopeCounts{};
  if ((*row)->size() != 16) {
    return graph_fail(GraphError::malformed("Pack scope count row is not 16 bytes"));
  }
  return PackScopeCounts{common::get_be64(**row, 0), common::get_be64(**row, 8)};
}

GraphStatus update_pack_scope_counts(tulmdb::Txn& txn, const storage::Store& store, uint32_t shard,
                                     const types::AclTag& tag, int node_delta, int edge_delta) {
  if (tag.kind() != types::AclTag::Kind::Pack) return {};
  auto counts = read_pack_scope_counts(txn, store, shard, tag.id());
  if (!counts) return graph_fail(counts.error());
  if (auto s = apply_delta(counts->nodes, node_delta, "node"); !s) return s;
  if (auto s = apply_delta(counts->edges, edge_delta, "edge"); !s) return s;
  const std::string key = scope_counts_key(shard, tag.id());
  if (counts->nodes == 0 && counts->edges == 0) return txn_del(txn, store.cf(Cf::s_meta), key);
  std::string value;
  common::put_be64(value, counts->nodes);
  common::put_be64(value, counts->edges);
  return txn_put(txn, store.cf(Cf::s_meta), key, value);
}

}  // namespace kelvarin::graph::apply
