// The record-level part of the rule that ordinary batches leave Pack content alone: an effect of
// a `WRITE_ORIGIN_NORMAL` batch may not create, change or delete a node or edge record whose ACL
// tag is a Pack tag. Only privileged Pack batches may, and those are refused whole until their own
// rules are applied here.
//
// Without it an ordinary batch could retag a record into a Pack scope (an overwrite changes no
// scope count) and a later delete would find the count at zero: a Malformed failure that stops
// the shard's group on every replica.
#pragma once

#include <cstdint>

#include "graph/apply/budget.h"
#include "graph/error.h"

namespace kelvarin::v1 {
class Effect;
}
namespace kelvarin::storage {
class Store;
}
namespace kelvarin::tulmdb {
class Txn;
}

namespace kelvarin::graph::apply {

// `ImmutablePackRecord` when the effect (unwrapped from envelopes that land on this shard) puts a
// Pack-tagged record, or puts over or deletes a stored Pack-tagged record of its uuid. Stored rows
// read here are charged to the batch's budget.
GraphStatus refuse_pack_record_mutation(tulmdb::Txn& txn, const storage::Store& store,
                                        uint32_t shard, const v1::Effect& effect, int32_t origin,
                                        AuthorizationBudget& budget);

}  // namespace kelvarin::graph::apply
