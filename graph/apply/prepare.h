// A committed batch run through the apply body in its own transaction but not yet committed, so
// the work of applying it can be done before the moment it may become visible.
//
// `apply_committed` is `prepare_committed` followed by `commit_prepared`. Preparing writes nothing
// and tells the index upkeep nothing: the batch's rows sit in the transaction, and the in-memory
// vector index hears of the batch only at its commit, so a preparation thrown away leaves no
// trace. Its reads are those of the snapshot the transaction took: it stands for the batch only as
// long as nothing else has committed to the store since (`PreparedBatch::read_seq`).
#pragma once

#include <cstdint>

#include "graph/apply/diagnostics.h"
#include "graph/apply/frame.h"
#include "tulmdb/db/txn.h"

namespace kelvarin::graph::apply {

struct PreparedBatch {
  // Holds the batch's rows and the applied marker.
  tulmdb::Txn txn;
  ApplyReply reply;
  bool vectors_swept = false;
  bool vectors_logged = false;
  // What the run of the body told, told when the batch commits (`commit_prepared`).
  HeldDiagnostics diagnostics;

  // The store sequence the preparation read at.
  uint64_t read_seq() const { return txn.snapshot(); }
};

// Runs the apply body and writes the marker in a new transaction of the given isolation; never
// commits. On an error nothing is kept, not even the body's standard-error lines. At `Snapshot` the commit fails when another transaction
// wrote one of the batch's keys since (`is_write_conflict`).
GraphResult<PreparedBatch> prepare_committed(
    const storage::Store& store, uint32_t shard, const AppliedMarker& marker,
    const v1::EffectsBatch& batch, const IndexMaintenance& indexes,
    tulmdb::Isolation isolation = tulmdb::Isolation::Snapshot);

// Announces logged vector operations, commits, rebuilds swept vectors and tells what the body
// told: what `apply_committed` does after the body.
GraphResult<ApplyReply> commit_prepared(PreparedBatch p, const storage::Store& store,
                                        uint32_t shard, const IndexMaintenance& indexes);

}  // namespace kelvarin::graph::apply
