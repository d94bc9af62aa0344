// Rules carried beside the graph records and schema map: the record size limit, the migration of
// a stored schema map, the expiry of request de-duplication entries, and the diagnostic text form
// of a record.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

namespace google::protobuf {
class Message;
}
namespace kelvarin::v1 {
class SchemaMap;
class DedupEntry;
}  // namespace kelvarin::v1

namespace kelvarin::proto {

// The largest encoded NodeRecord or EdgeRecord. Writers refuse a larger record; readers treat a
// longer stored value as corrupt.
inline constexpr size_t kMaxGraphRecordBytes = 1'048'576;

// Label and edge-type ids below this are pre-seeded in code and never stored.
inline constexpr uint32_t kFirstCustomSchemaId = 6;

// The custom name -> id assignments of one shard, as the schema registry merges them.
struct SchemaAssignments {
  std::map<std::string, uint32_t> labels;
  std::map<std::string, uint32_t> etypes;
  friend bool operator==(const SchemaAssignments&, const SchemaAssignments&) = default;
};

// Loads a stored schema map: its labels and etypes, plus every legacy flat entry with a custom id
// as a label unless the labels already name it (the stored label wins). Legacy entries with a
// pre-seeded id are dropped.
SchemaAssignments load_schema_map(const kelvarin::v1::SchemaMap& stored);

// The row to write: labels and etypes; the legacy entries stay empty.
void fill_schema_map(const SchemaAssignments& assignments, kelvarin::v1::SchemaMap* out);

// How long a batch's reply answers retries of its request id.
inline constexpr int64_t kDedupTtlUs = 86'400'000'000;

// The expiry of the entry of a batch created at created_at_us, saturating at the largest int64.
int64_t dedup_expires_at_us(int64_t created_at_us);

// Whether a retry created at created_at_us is answered by the entry.
bool dedup_is_hit(const kelvarin::v1::DedupEntry& entry, int64_t created_at_us);

// The entry of a batch applied at applied_index with effects_applied effects.
void fill_dedup_entry(uint64_t applied_index, uint32_t effects_applied, int64_t created_at_us,
                      kelvarin::v1::DedupEntry* out);

// Diagnostic text of a record: its message name and every field by schema name in field-number
// order, an absent optional field or sub-message shown as absent, bytes as hex, maps in key order,
// e.g. EdgeRecord { edge_uuid: 0xee.., ..., t_expired_us: absent, ... }. Nothing parses it.
std::string record_display(const google::protobuf::Message& m);

}  // namespace kelvarin::proto
