/*
 * Holds small stateless rules for row leases: liveness and back-off are computed from the times
 * and attempt numbers the caller passes in, with no clock read here.
 */
#include "proto/records_lease.h"

#include <fmt/core.h>

#include <limits>
#include <utility>

#include "kelvarin/v1/records.pb.h"

namespace kelvarin::proto {

bool lease_is_live(const v1::Lease& lease, int64_t now_us) {
  return now_us < lease.expires_at_us();
}

int64_t retry_backoff_us(uint32_t attempt) {
  // Attempt 0 counts as 1; 0 - 1 would wrap to 4294967295 and give 60 s.
  uint32_t shift = attempt == 0 ? 0 : attempt - 1;
  if (shift >= 6) return 60'000'000;
  return int64_t{1'000'000} << shift;
}

int64_t saturating_add_us(int64_t now_us, int64_t delta_us) {
  int64_t out;
  if (__builtin_add_overflow(now_us, delta_us, &out)) {
    // Overflow needs both operands to have the same sign, so the sign of delta_us tells which end
    // was passed.
    return delta_us > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  }
  return out;
}

void fill_lease(std::string worker, int64_t expires_at_us, v1::Lease* out) {
  out->set_worker_node(std::move(worker));
  out->set_expires_at_us(expires_at_us);
}

std::string drainer_worker_id(std::string_view node_id, uint32_t shard_id) {
  return fmt::format("drainer-{}-s{}", node_id, shard_id);
}

std::string dream_worker_id(std::string_view node_id, uint32_t shard_id) {
  return fmt::format("dream-{}-s{}", node_id, shard_id);
}

std::string dream_scheduler_worker_id(std::string_view node_id, uint32_t shard_id) {
  return fmt::format("dream-sched-{}-s{}", node_id, shard_id);
}

}  // namespace kelvarin::proto
