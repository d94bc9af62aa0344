// The background work of a read-write database: the flush threads ("tulm-flush"), which turn
// immutable memtables into level-0 tables, write the MANIFEST and delete the logs a flush made
// obsolete; the compaction thread ("tulm-compact"), which runs the compactions the flushes ask for
// and, periodically, the part mover; and the orphan sweep run at open, which deletes table copies
// left in the wrong tier by an interrupted part move.
#pragma once

#include <memory>
#include <vector>

#include "tulmdb/db/db_inner.h"
#include "tulmdb/manifest/manifest.h"

namespace kelvarin::tulmdb {

// Starts max(flush_threads, 1) flush threads on the database's flush channel and the compaction
// thread ("tulm-compact": compactions, and the part mover every `part_mover_interval`).
void spawn_workers(const std::shared_ptr<DbInner>& db);

// Runs one flush job to its end (the body of a flush thread, for one message).
void run_flush_job(DbInner& db, FlushJob job);

// Asks for a compaction of `cf` when it has enough level-0 tables, or with
// `Options::bounded_space` enough level-0 bytes (every time for FIFO), unless the database is
// shutting down.
void compaction_trigger(DbInner& db, const ColumnFamilyRef& cf);

// Deletes table files whose MANIFEST record places them in another tier.
void sweep_move_orphans(DbInner& db, const std::vector<CfManifest>& cfs);

}  // namespace kelvarin::tulmdb
