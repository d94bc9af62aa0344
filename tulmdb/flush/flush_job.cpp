/*
 * Reads the system clock as signed 64-bit nanoseconds, clamping a negative count to 0 before
 * returning it.
 */
#include "tulmdb/flush/flush_job.h"

#include <chrono>

namespace kelvarin::tulmdb {

int64_t now_nanos() {
  const auto d = std::chrono::system_clock::now().time_since_epoch();
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
  return ns < 0 ? 0 : static_cast<int64_t>(ns);
}

}  // namespace kelvarin::tulmdb
