// The answer of a point read from one source (a memtable or a table), shared by both so that a
// table reader does not depend on the memtable.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kelvarin::tulmdb {

// The result of a point read: not found (found false); a live value (found, not deleted, value and
// seq set); or deleted (found and deleted, seq set, value empty), for a tombstone or an expired
// version, which hides older versions exactly as a tombstone does.
struct MemLookup {
  std::string value;
  uint64_t seq = 0;
  bool found = false;
  bool deleted = false;
};

// The same answer with the value as a view into memory its giver keeps for a stated while.
struct LookupView {
  std::string_view value;
  uint64_t seq = 0;
  bool found = false;
  bool deleted = false;
};

}  // namespace kelvarin::tulmdb
