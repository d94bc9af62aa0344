// The part mover: moves whole bottom-level partitions of a column family to the storage tier its
// tier rules name once they are old enough. The database runs `run_part_mover` periodically on its
// compaction thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "tulmdb/column_family/column_family.h"
#include "tulmdb/compaction/job_host.h"
#include "tulmdb/config.h"
#include "tulmdb/error.h"

namespace kelvarin::tulmdb::parts {

// The tier the rules send `part` to at time `now` (nanoseconds since the epoch), or none when
// the part stays: no rule matches its first key (of matching rules the longest prefix wins, the
// later one on a tie), the target is the built-in tier "ssd", the part is already there, it has
// no creation time, or it is not strictly older than the rule's age.
std::optional<std::string_view> move_target(const std::vector<TierRule>& rules,
                                            const BottomPart& part, int64_t now);

// One pass over every column family with tier rules: moves each bottom part whose tier rule names
// another tier and whose newest table is older than the rule's age. Returns the number of parts
// moved.
Result<uint64_t> run_part_mover(JobHost& db);

// Moves every table of one bottom partition to the tier `target`: copies, records the new tier in
// the MANIFEST, then deletes the old copies.
Status relocate_part(JobHost& db, const ColumnFamilyRef& cf, std::string_view partition,
                     std::string_view target);

}  // namespace kelvarin::tulmdb::parts
