// The Pack rows that every node and edge write keeps exact: the record index of a Pack scope
// (`pack_index`, shard·0x00·scope·kind·uuid) and the scope's node and edge counts (`s_meta` tag
// 0x21). Records whose ACL tag is not a Pack tag leave no trace here.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "graph/error.h"
#include "types/acl_tag.h"
#include "types/uuid16.h"

namespace kelvarin::storage {
class Store;
}
namespace kelvarin::tulmdb {
class Txn;
}

namespace kelvarin::graph::apply {

inline constexpr uint8_t kPackKindNode = 0;
inline constexpr uint8_t kPackKindEdge = 1;
inline constexpr uint8_t kPackScopeCountsTag = 0x21;

// The tag of a record about to be written: InvalidBatch "ACL tag is not 9 bytes" or "ACL tag
// discriminant" when unusable.
GraphResult<types::AclTag> parse_new_acl_tag(std::string_view bytes);
// The tag of a stored record: the same tests, failing with Malformed "stored ACL tag is not 9
// bytes" or "stored ACL tag discriminant".
GraphResult<types::AclTag> parse_stored_acl_tag(std::string_view bytes);

// Moves the record's index row from its old tag's scope to its new tag's scope (either may be
// absent: a new record has no old tag, a deleted one no new tag).
GraphStatus maintain_pack_record_index(tulmdb::Txn& txn, const storage::Store& store,
                                       uint32_t shard, const types::Uuid16& uuid, uint8_t kind,
                                       std::optional<std::string_view> old_tag,
                                       std::optional<std::string_view> new_tag);

// Adds -1, 0 or +1 to the scope's node and edge counts; a tag that is not Pack changes nothing.
// Both counts at 0 remove the row.
GraphStatus update_pack_scope_counts(tulmdb::Txn& txn, const storage::Store& store, uint32_t shard,
                                     const types::AclTag& tag, int node_delta, int edge_delta);

struct PackScopeCounts {
  uint64_t nodes = 0;
  uint64_t edges = 0;
  friend bool operator==(const PackScopeCounts&, const PackScopeCounts&) = default;
};
GraphResult<PackScopeCounts> read_pack_scope_counts(tulmdb::Txn& txn, const storage::Store& store,
                                                    uint32_t shard, uint64_t scope);

}  // namespace kelvarin::graph::apply
