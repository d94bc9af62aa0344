/*
 * Computes the batch stamps and decayed attention of session turns, and moves an enrichment
 * checkpoint through its stages. A claim takes a lease, an advance or rewind clears it and resets
 * the attempt count, and a failure either sets a back-off lease or ends the checkpoint. Claiming
 * does not test eligibility, so checkpoint_claimable comes first.
 */
#include "proto/records_enrichment.h"

#include <cmath>
#include <limits>
#include <utility>

#include "kelvarin/v1/records.pb.h"
#include "proto/records_lease.h"

namespace kelvarin::proto {

int64_t session_expires_at_us(int64_t created_at_us) {
  return saturating_add_us(created_at_us, kSessionRetentionUs);
}

void stamp_session_message(int64_t created_at_us, v1::SessionMessage* m) {
  m->set_expires_at_us(session_expires_at_us(created_at_us));
  m->set_last_touch_us(created_at_us);
  m->set_attention0(1.0f);
  // Ingest always writes a provenance; a default Origin is the human class with no actor.
  m->mutable_origin();
}

double session_attention(const v1::SessionMessage& m, int64_t now_us, int64_t half_life_us) {
  double a0 = m.attention0();
  // Returning early also avoids a division by zero and, for a negative half-life, growth instead
  // of decay.
  if (half_life_us <= 0) return a0;
  // Computed in double so that extreme clocks cannot overflow.
  double elapsed = static_cast<double>(now_us) - static_cast<double>(m.last_touch_us());
  // A clock behind the last touch would make the exponent positive and raise the attention above
  // a0. Past this line, two half-lives turn 1.0 into 0.25.
  if (!(elapsed > 0)) return a0;
  return a0 * std::exp2(-elapsed / static_cast<double>(half_life_us));
}

bool enrich_state_is_pending(int state) { return state >= 0 && state <= 9; }

// Not the negation of pending: an unknown state such as 12 is neither.
bool enrich_state_is_terminal(int state) {
  return state == v1::ENRICH_STATE_ENRICHED || state == v1::ENRICH_STATE_FAILED;
}

std::optional<std::string_view> prompt_role_for_state(int state) {
  switch (state) {
    case v1::ENRICH_STATE_ENTITIES_EXTRACTED:
      return "entity_extraction";
    case v1::ENRICH_STATE_ENTITIES_RESOLVED:
      return "entity_resolution";
    case v1::ENRICH_STATE_FACTS_EXTRACTED:
      return "fact_extraction";
    case v1::ENRICH_STATE_FACTS_DEDUPED:
      return "fact_resolution";
    case v1::ENRICH_STATE_TEMPORAL_EXTRACTED:
      return "temporal_extraction";
    case v1::ENRICH_STATE_INVALIDATED:
      return "invalidation";
    default:
      return std::nullopt;
  }
}

bool checkpoint_claimable(const v1::EnrichCheckpoint& cp, int64_t now_us) {
  if (!enrich_state_is_pending(cp.state())) return false;
  if (cp.enrich_mode() == v1::ENRICH_MODE_DISABLED) return false;
  return !cp.has_lease() || !lease_is_live(cp.lease(), now_us);
}

void checkpoint_claim(v1::EnrichCheckpoint* cp, std::string worker, int64_t now_us) {
  fill_lease(std::move(worker), saturating_add_us(now_us, kClaimLeaseUs), cp->mutable_lease());
}

void checkpoint_advance(v1::EnrichCheckpoint* cp, int state, std::string stage_output,
                        std::optional<std::string> prompt_version) {
  cp->set_state(static_cast<v1::EnrichState>(state));
  cp->set_stage(static_cast<uint32_t>(state));
  cp->set_attempt(0);
  cp->clear_lease();
  cp->set_stage_output_blob(std::move(stage_output));
  // Without a version an earlier stamp for this state stays in place.
  if (prompt_role_for_state(state).has_value() && prompt_version.has_value()) {
    (*cp->mutable_stage_prompt_versions())[static_cast<uint32_t>(state)] =
        std::move(*prompt_version);
  }
}

AttemptOutcome checkpoint_fail(v1::EnrichCheckpoint* cp, std::string worker, int64_t now_us,
                               std::string_view failure_text) {
  // Capped before the addition, so a large stored count cannot wrap to 0 and restart the retries.
  uint32_t n = cp->attempt() >= kMaxAttempts ? kMaxAttempts : cp->attempt() + 1;
  if (n < kMaxAttempts) {
    cp->set_attempt(n);
    fill_lease(std::move(worker), saturating_add_us(now_us, retry_backoff_us(n)),
               cp->mutable_lease());
    return AttemptOutcome::Retrying;
  }
  int state = cp->state();
  // The old state must be read before it is overwritten below: a final failure in state 4 records
  // stage 5. A state that is not pending keeps its stage.
  if (enrich_state_is_pending(state)) cp->set_stage(static_cast<uint32_t>(state + 1));
  cp->set_state(v1::ENRICH_STATE_FAILED);
  cp->set_attempt(kMaxAttempts);
  cp->clear_lease();
  cp->set_stage_output_blob(std::string(failure_text));
  return AttemptOutcome::Failed;
}

void checkpoint_rewind(v1::EnrichCheckpoint* cp, int state) {
  cp->set_state(static_cast<v1::EnrichState>(state));
  cp->set_stage(static_cast<uint32_t>(state));
  cp->set_attempt(0);
  cp->clear_lease();
  // Stops at the maximum, since wrapping to 0 would make a new replay look like the first.
  if (cp->replay_generation() < std::numeric_limits<uint32_t>::max()) {
    cp->set_replay_generation(cp->replay_generation() + 1);
  }
}

}  // namespace kelvarin::proto
