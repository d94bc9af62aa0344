// The part mover: moves whole bottom-level partitions of a column family to the storage tier its
// tier rules name once they are old enough. The passes themselves are `DbInner::run_part_mover`
// and `DbInner::relocate_part`; this header holds the rule choice they share.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "tulmdb/column_family/column_family.h"
#include "tulmdb/config.h"

namespace kelvarin::tulmdb::parts {

// The tier the rules send `part` to at time `now` (nanoseconds since the epoch), or none when
// the part stays: no rule matches its first key (of matching rules the longest prefix wins, the
// later one on a tie), the target is the built-in tier "ssd", the part is already there, it has
// no creation time, or it is not strictly older than the rule's age.
std::optional<std::string_view> move_target(const std::vector<TierRule>& rules,
                                            const BottomPart& part, int64_t now);

}  // namespace kelvarin::tulmdb::parts
