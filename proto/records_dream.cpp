/*
 * Applies claims, completed steps and failed attempts to a single dream job row, in place. The
 * lease ties them together: a claim writes it, a step clears it, and a failure with attempts left
 * reuses it as the back-off timer. The claim itself checks nothing, so dream_job_claimable has to
 * be asked first.
 */
#include "proto/records_dream.h"

#include <fmt/core.h>

#include <algorithm>
#include <utility>

#include "kelvarin/v1/records.pb.h"
#include "proto/records_lease.h"

namespace kelvarin::proto {

std::string dream_state_name(int state) {
  switch (state) {
    case v1::DREAM_STATE_PENDING:
      return "Pending";
    case v1::DREAM_STATE_RUNNING:
      return "Running";
    case v1::DREAM_STATE_BUDGET_WAIT:
      return "BudgetWait";
    case v1::DREAM_STATE_DONE:
      return "Done";
    case v1::DREAM_STATE_FAILED:
      return "Failed";
    default:
      return fmt::format("DreamState({})", state);
  }
}

bool dream_state_claimable(int state) {
  return state == v1::DREAM_STATE_PENDING || state == v1::DREAM_STATE_RUNNING ||
         state == v1::DREAM_STATE_BUDGET_WAIT;
}

bool dream_job_claimable(const v1::DreamJob& job, int64_t now_us) {
  if (!dream_state_claimable(job.state())) return false;
  // A running job whose lease has lapsed passes too, so work left by a stopped worker can be
  // picked up again.
  return !job.has_lease() || !lease_is_live(job.lease(), now_us);
}

void dream_job_claim(v1::DreamJob* job, std::string worker, int64_t now_us) {
  fill_lease(std::move(worker), saturating_add_us(now_us, kClaimLeaseUs), job->mutable_lease());
}

void dream_job_step(v1::DreamJob* job, int state, std::string checkpoint, uint64_t tokens_spent,
                    int64_t now_us) {
  job->set_state(static_cast<v1::DreamState>(state));
  job->set_attempt(0);
  job->clear_lease();
  job->set_checkpoint(std::move(checkpoint));
  // A step that reports 50 after 80 leaves 80.
  job->set_tokens_spent(std::max(job->tokens_spent(), tokens_spent));
  if (job->started_at_us() == 0 &&
      (state == v1::DREAM_STATE_RUNNING || state == v1::DREAM_STATE_DONE)) {
    job->set_started_at_us(now_us);
  }
}

AttemptOutcome dream_job_fail(v1::DreamJob* job, std::string worker, int64_t now_us,
                              std::string_view failure_text) {
  // Capping before adding avoids overflow. With the limit of five, a stored 3 gives 4 and a retry;
  // 4 gives 5 and the failed state.
  uint32_t n = job->attempt() >= kMaxAttempts ? kMaxAttempts : job->attempt() + 1;
  if (n < kMaxAttempts) {
    job->set_attempt(n);
    fill_lease(std::move(worker), saturating_add_us(now_us, retry_backoff_us(n)),
               job->mutable_lease());
    return AttemptOutcome::Retrying;
  }
  job->set_state(v1::DREAM_STATE_FAILED);
  job->set_attempt(kMaxAttempts);
  job->clear_lease();
  job->set_checkpoint(std::string(failure_text));
  return AttemptOutcome::Failed;
}

}  // namespace kelvarin::proto
