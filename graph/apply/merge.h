// Entity merge (`merge_entities`): folds loser entity nodes into a winner of the same group.
//
// Unlike most arms it is not a precomputed record write: the handler reads the committed graph
// through the batch's transaction and rewrites it, atomically against other writers. Every edge
// incident to a loser is repointed at the winner (a fact edge moves onto the uuid extraction
// would derive for the winner and merges into an existing one there); each loser is stamped
// `superseded_by`, dropped from the vector and full-text indexes and kept; loser names become
// winner aliases; the group's uniqueness rows naming a loser name the winner. Every collection
// walked here is ordered, so every replica derives the same rows.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "graph/apply/frame.h"
#include "graph/error.h"
#include "types/uuid16.h"

namespace google::protobuf {
template <typename K, typename V>
class Map;
}
namespace kelvarin::v1 {
class MergeEntities;
class NodeRecord;
class EdgeRecord;
class PValue;
}  // namespace kelvarin::v1

namespace kelvarin::graph::apply {

GraphStatus merge_entities(tulmdb::Txn& txn, const storage::Store& store, uint32_t shard,
                           const v1::MergeEntities& merge, ApplyContext& ctx);

// The stored node of the uuid, or none.
GraphResult<std::optional<v1::NodeRecord>> merge_participant(tulmdb::Txn& txn,
                                                             const storage::Store& store,
                                                             uint32_t shard,
                                                             const types::Uuid16& uuid);

// The text items of the `aliases` list attribute; empty when absent or not a list.
std::set<std::string> existing_aliases(
    const google::protobuf::Map<std::string, v1::PValue>& attributes);

// The existing fact edge with the incoming one's episodes folded in and its time bounds widened.
GraphResult<v1::EdgeRecord> merge_fact_edge(const v1::EdgeRecord& existing,
                                            const v1::EdgeRecord& incoming);

// Writes the one-line refusal of a merge to standard error.
void report_rejected_merge(std::string_view group, const types::Uuid16& winner,
                           const types::Uuid16& offending, std::string_view reason);

}  // namespace kelvarin::graph::apply
