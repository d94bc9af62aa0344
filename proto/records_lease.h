// Worker leases on queued rows (enrichment checkpoints and dream jobs): liveness, the claim
// duration, the retry back-off and the worker ids the server forms.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kelvarin::v1 {
class Lease;
}

namespace kelvarin::proto {

// A claim holds a row for 30 s of the claiming worker's clock.
inline constexpr int64_t kClaimLeaseUs = 30'000'000;

// A stage or step fails for good on this attempt; attempts below it retry.
inline constexpr uint32_t kMaxAttempts = 5;

// What a failed attempt did to a queued row: scheduled a retry, or failed the row for good.
enum class AttemptOutcome { Retrying, Failed };

// Whether a lease still holds at the reading worker's clock: it does while the clock is below
// its expiry, so a lease that expires exactly now is no longer live.
bool lease_is_live(const kelvarin::v1::Lease& lease, int64_t now_us);

// The back-off before failed attempt n (1-based) may be retried: 1 s shifted left by n - 1, and
// 60 s once n - 1 reaches 6.
int64_t retry_backoff_us(uint32_t attempt);

// now_us + delta_us, saturating at the int64 range (a clock near the end of time must not wrap
// into a lease that expired long ago).
int64_t saturating_add_us(int64_t now_us, int64_t delta_us);

// Sets *out to {worker, expires_at_us}.
void fill_lease(std::string worker, int64_t expires_at_us, kelvarin::v1::Lease* out);

// Worker ids, per node and shard: "drainer-{node}-s{shard}", "dream-{node}-s{shard}",
// "dream-sched-{node}-s{shard}".
std::string drainer_worker_id(std::string_view node_id, uint32_t shard_id);
std::string dream_worker_id(std::string_view node_id, uint32_t shard_id);
std::string dream_scheduler_worker_id(std::string_view node_id, uint32_t shard_id);

}  // namespace kelvarin::proto
