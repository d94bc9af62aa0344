// Small helpers shared by the effect handlers: identifiers from carried bytes, hex text, and engine
// writes whose failures become `GraphError::Tulm`.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "graph/error.h"
#include "storage/keys.h"
#include "tulmdb/db/txn.h"
#include "types/uuid16.h"

namespace kelvarin::graph::apply {

// The uuid of 16 carried bytes; callers check the length first.
inline types::Uuid16 uuid_of(std::string_view bytes) {
  return types::Uuid16(std::span<const uint8_t, 16>(reinterpret_cast<const uint8_t*>(bytes.data()),
                                                    types::Uuid16::kSize));
}

inline bool is_uuid(std::string_view bytes) { return bytes.size() == types::Uuid16::kSize; }

// The effect's identifier, or InvalidBatch "uuid is not 16 bytes".
inline GraphResult<types::Uuid16> effect_uuid(std::string_view bytes) {
  if (!is_uuid(bytes)) return graph_fail(GraphError::invalid_batch("uuid is not 16 bytes"));
  return uuid_of(bytes);
}

// Lowercase hex, two digits a byte, no separators.
std::string hex_of(std::string_view bytes);

inline GraphStatus txn_put(tulmdb::Txn& txn, const tulmdb::ColumnFamilyRef& cf,
                           std::string_view key, std::string_view value) {
  if (auto s = txn.put(cf, key, value); !s) return graph_fail(GraphError::tulm(s.error()));
  return {};
}

inline GraphStatus txn_del(tulmdb::Txn& txn, const tulmdb::ColumnFamilyRef& cf,
                           std::string_view key) {
  if (auto s = txn.del(cf, key); !s) return graph_fail(GraphError::tulm(s.error()));
  return {};
}

}  // namespace kelvarin::graph::apply
