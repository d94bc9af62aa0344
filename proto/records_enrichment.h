// Rules carried beside the session and enrichment records: the stamps of an ingested turn, the
// derived attention of a turn, and the lifecycle of an enrichment checkpoint (claim, advance,
// failure with back-off, rewind). The enrichment workers decide when each step happens; these
// functions only say what the row holds after it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "proto/records_lease.h"  // AttemptOutcome

namespace kelvarin::v1 {
class SessionMessage;
class EnrichCheckpoint;
}  // namespace kelvarin::v1

namespace kelvarin::proto {

// A turn counts as expired 30 days after the batch that ingested it.
inline constexpr int64_t kSessionRetentionUs = 2'592'000'000'000;

// The batch time plus 30 days, saturating at the largest int64.
int64_t session_expires_at_us(int64_t created_at_us);

// Fills the fields of a new turn that come from the batch: `expires_at_us`, `last_touch_us`,
// `attention0` = 1.0, and an `origin` of {SOURCE_CLASS_HUMAN, ""} when the turn carries none.
void stamp_session_message(int64_t created_at_us, kelvarin::v1::SessionMessage* m);

// The current attention of a turn: attention0 * 2^(-elapsed / half_life), elapsed being
// now - last_touch_us and never negative; a non-positive half-life means no decay.
double session_attention(const kelvarin::v1::SessionMessage& m, int64_t now_us,
                         int64_t half_life_us);

// States 0 to 9 are pending, 10 (enriched) and 11 (failed) terminal; 12 and up are unknown.
bool enrich_state_is_pending(int state);
bool enrich_state_is_terminal(int state);

// The prompt role whose version an advance to `state` records (states 2 to 7), if any.
std::optional<std::string_view> prompt_role_for_state(int state);

// A checkpoint is claimable when its state is pending, its mode is not DISABLED and it holds no
// live lease.
bool checkpoint_claimable(const kelvarin::v1::EnrichCheckpoint& cp, int64_t now_us);

// The row after a claim: unchanged but for the lease {worker, now + 30 s}.
void checkpoint_claim(kelvarin::v1::EnrichCheckpoint* cp, std::string worker, int64_t now_us);

// The row after a stage reached `state`: state and stage set, attempt 0, no lease, the stage's
// output as the blob, and for states 2 to 7 the prompt version recorded when the registry lists
// one (an existing stamp of that stage is replaced).
void checkpoint_advance(kelvarin::v1::EnrichCheckpoint* cp, int state, std::string stage_output,
                        std::optional<std::string> prompt_version);

// The row after a failed attempt n = attempt + 1: below the fifth, only attempt = n and a lease
// {worker, now + back-off} as the retry timer; the fifth writes the failed state, stage = the
// state the failing stage was to reach, attempt 5, no lease and the failure's text as the blob.
AttemptOutcome checkpoint_fail(kelvarin::v1::EnrichCheckpoint* cp, std::string worker,
                               int64_t now_us, std::string_view failure_text);

// The row after a rewind to an earlier state: state and stage set, attempt 0, no lease, and
// replay_generation one higher (saturating). Blob and prompt stamps are left to the replay.
void checkpoint_rewind(kelvarin::v1::EnrichCheckpoint* cp, int state);

}  // namespace kelvarin::proto
