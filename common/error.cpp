/*
 * Writes a last line to standard error, then aborts without running destructors or exit handlers.
 */
#include "common/error.h"

#include <cstdlib>

#include "common/log.h"

namespace kelvarin::common {

void fatal(std::string_view where, std::string_view text) {
  write_stderr_line(fmt::format("FATAL: {}: {}", where, text));
  std::abort();
}

}  // namespace kelvarin::common
