// The removal of one installed Pack scope from a shard, the `WipeData` of a Pack cleanup batch.
//
// Instead of scanning the shard for a group, the cleanup walks the scope's replicated inventory
// (`pack_index`): it removes exactly the inventoried edges, then nodes, after proving each belongs
// to the cleanup's group and carries the scope's Pack tag, then the scope's artifact chunks, and
// finally proves that the scope's counts are zero and that no inventory or artifact row is left.
// Fork markers are never touched.
#pragma once

#include <cstdint>

#include "graph/apply/frame.h"
#include "graph/error.h"

namespace kelvarin::v1 {
class WipeData;
}

namespace kelvarin::graph::apply {

GraphStatus pack_cleanup_wipe(tulmdb::Txn& txn, const storage::Store& store, uint32_t shard,
                              const v1::WipeData& wipe, ApplyContext& ctx);

}  // namespace kelvarin::graph::apply
