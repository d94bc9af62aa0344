// The pre-flight's look at a batch as a whole: what the graph holds once its effects have run in
// order, for the checks no single effect can answer against committed state.
//
// A statement may delete a node without detaching it before it deletes the node's relationships
// (`DELETE n, r`), and it may create a node and give it an embedding in the same batch; either
// check read against committed state effect by effect would refuse such a batch, and the apply
// body, bound to what committed log entries have always done, accepts a plain delete over standing
// edges and an embedding of nothing. So before proposal the node and edge puts and deletes (those
// landing here inside envelopes too) are followed over committed state, and the batch is refused
// when it would leave:
//   - a node deleted without detach still gone at the end while an edge of this shard hangs on
//     it (the edge would stand without its endpoint);
//   - an embedding of a uuid that is neither a node nor an edge where it is set;
//   - a relationship put onto a node of this shard that is not there when it is put, which the
//     apply refuses the whole batch for (`MissingEndpoint`, in the apply's words), after the
//     batch has taken a log entry;
//   - a relationship to another shard whose attributes nest so deep that its mirror, two
//     sub-messages deeper in the destination's batch, would not decode there (decided for every
//     such relationship of the batch, before anything else).
// Wipes and merges remove and repoint more than this follows: from the first of them on, nothing
// more is decided and the batch is left to the apply body as before.
#pragma once

#include <cstdint>

#include "graph/apply/budget.h"
#include "graph/error.h"

namespace kelvarin::v1 {
class EffectsBatch;
}
namespace kelvarin::storage {
class Store;
}
namespace kelvarin::tulmdb {
class Txn;
}

namespace kelvarin::graph::apply {

// InvalidBatch or MissingEndpoint when the batch would leave one of the states above; reads
// charged to `budget`.
GraphStatus check_batch_graph_outcome(tulmdb::Txn& txn, const storage::Store& store, uint32_t shard,
                                      const v1::EffectsBatch& batch, AuthorizationBudget& budget);

}  // namespace kelvarin::graph::apply
