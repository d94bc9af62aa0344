// Rules carried beside the dream job rows: printable state names, claimability, and the row after
// a claim, a step or a failed attempt. The dream worker decides when each step happens.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "proto/records_lease.h"  // AttemptOutcome

namespace kelvarin::v1 {
class DreamJob;
}

namespace kelvarin::proto {

// "Pending", "Running", "BudgetWait", "Done", "Failed"; an unknown number as "DreamState({n})".
std::string dream_state_name(int state);

// Pending, running and budget-wait jobs can be claimed; done and failed ones are terminal.
bool dream_state_claimable(int state);

// A job is claimable when its state is and it holds no live lease.
bool dream_job_claimable(const kelvarin::v1::DreamJob& job, int64_t now_us);

// The row after a claim: the lease {worker, now + 30 s}.
void dream_job_claim(kelvarin::v1::DreamJob* job, std::string worker, int64_t now_us);

// The row after a step to `state`: attempt 0, no lease, the new checkpoint, tokens_spent never
// lower than before, and started_at_us set to now when still 0 and the job is now running or done.
void dream_job_step(kelvarin::v1::DreamJob* job, int state, std::string checkpoint,
                    uint64_t tokens_spent, int64_t now_us);

// The row after failed attempt n = attempt + 1: below the fifth, attempt = n and a lease
// {worker, now + back-off}; the fifth writes the failed state, attempt 5, no lease and the
// failure's text as the checkpoint.
AttemptOutcome dream_job_fail(kelvarin::v1::DreamJob* job, std::string worker, int64_t now_us,
                              std::string_view failure_text);

}  // namespace kelvarin::proto
