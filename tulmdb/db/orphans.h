// Table files nobody owns. A flush or a compaction writes its outputs before the MANIFEST names
// them, and deletes its inputs only after; a crash in between leaves files that no MANIFEST lists
// and no later job would ever delete, so disk use would grow with every crash. A read-write open
// removes them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tulmdb/db/db_inner.h"
#include "tulmdb/manifest/manifest.h"

namespace kelvarin::tulmdb {

// The file number of a table file name, `{number}.klog` or `{number}.vlog`; nothing for any other
// name (logs, the MANIFEST, temporary files, numbers that overflow 64 bits).
std::optional<uint64_t> table_file_number(std::string_view name);

// Deletes every `{n}.klog` and `{n}.vlog` in the family directories of `cfs`, in the database
// directory and in every tier's, whose number no table of that family records. Must run before
// any flush or compaction of this database starts: a running job owns file numbers the MANIFEST
// does not name yet. Only a read-write open calls it. Returns how many files it removed; a file it
// cannot remove is left for the next open.
uint64_t remove_orphan_tables(DbInner& db, const std::vector<CfManifest>& cfs);

}  // namespace kelvarin::tulmdb
