// What a background job on the tables (a compaction, a part move) needs from the database that
// runs it. The database implements it; the jobs see nothing else of the database's state.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tulmdb/column_family/column_family.h"
#include "tulmdb/error.h"

namespace kelvarin::tulmdb {

class JobHost {
 public:
  virtual ~JobHost() = default;

  // What the column families share: clock, file operations, tiers, poison, read-only.
  virtual const CfCtx& context() const = 0;
  virtual std::vector<ColumnFamilyRef> column_families() const = 0;
  // The smallest pinned snapshot, or the visible sequence number when none is pinned.
  virtual uint64_t oldest_snapshot() const = 0;
  // A fresh table file number.
  virtual uint64_t next_file_number() = 0;
  // Writes the MANIFEST from the live state; a failure poisons the database.
  virtual Status persist_manifest() = 0;
  // Deletes a table file; failures (a missing file included) are ignored.
  virtual void remove_sst_file(const std::string& path) const = 0;
};

}  // namespace kelvarin::tulmdb
