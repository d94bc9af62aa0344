// Queued-row lifecycles: session turn stamps and attention, enrichment checkpoints and dream jobs
// through claim, advance or step, failure with back-off, and rewind.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "common/hex.h"
#include "kelvarin/v1/records.pb.h"
#include "proto/canonical.h"
#include "proto/records_dream.h"
#include "proto/records_enrichment.h"
#include "proto/records_lease.h"

namespace kelvarin::proto {
namespace {

namespace v1 = kelvarin::v1;
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

TEST(LeaseRules, BackoffAndLiveness) {
  // Entry n - 1 belongs to attempt n. Attempt 7 would be 64 s by shifting, so the 60 s cap first
  // shows there, and attempt 8 checks that it holds.
  const int64_t want[] = {1'000'000,  2'000'000,  4'000'000,  8'000'000,
                          16'000'000, 32'000'000, 60'000'000, 60'000'000};
  for (uint32_t n = 1; n <= 8; ++n) {
    SCOPED_TRACE(n);
    EXPECT_EQ(retry_backoff_us(n), want[n - 1]);
  }
  v1::Lease lease;
  fill_lease("w", 100, &lease);
  EXPECT_TRUE(lease_is_live(lease, 99));
  EXPECT_FALSE(lease_is_live(lease, 100));
  EXPECT_EQ(saturating_add_us(kMax - 1, kClaimLeaseUs), kMax);
  EXPECT_EQ(drainer_worker_id("n1", 3), "drainer-n1-s3");
  EXPECT_EQ(dream_worker_id("n1", 3), "dream-n1-s3");
  EXPECT_EQ(dream_scheduler_worker_id("n1", 3), "dream-sched-n1-s3");
}

TEST(SessionTurn, StampsAndAttention) {
  v1::SessionMessage m;
  m.set_kind(v1::EPISODE_KIND_TEXT);
  stamp_session_message(1'000, &m);
  EXPECT_EQ(m.expires_at_us(), 1'000 + kSessionRetentionUs);
  EXPECT_EQ(m.last_touch_us(), 1'000);
  EXPECT_EQ(m.attention0(), 1.0f);
  // An unset sub-message reads as its default instance, so the class check alone would pass
  // without any origin; has_origin() proves it was set. In the encoded bytes it is 32 00: field 6,
  // length-delimited, with length 0.
  ASSERT_TRUE(m.has_origin());
  EXPECT_EQ(m.origin().source_class(), v1::SOURCE_CLASS_HUMAN);
  // The default origin is still written: it is a present sub-message.
  EXPECT_NE(common::to_hex(encode_canonical(m)).find("3200"), std::string::npos);

  // An origin the request carried is kept.
  v1::SessionMessage carried;
  carried.mutable_origin()->set_source_class(v1::SOURCE_CLASS_LLM);
  stamp_session_message(0, &carried);
  EXPECT_EQ(carried.origin().source_class(), v1::SOURCE_CLASS_LLM);

  // Within 30 days of the end of time the expiry saturates.
  EXPECT_EQ(session_expires_at_us(kMax - 5), kMax);
  EXPECT_EQ(session_expires_at_us(kMax - kSessionRetentionUs), kMax);

  struct Case {
    const char* name;
    float attention0;
    int64_t now, half_life;
    double want;
  };
  // The expected values follow attention0 * 0.5^(elapsed / half-life), with the touch at 1,000: 20
  // elapsed over 10 gives 0.25. A clock at 0 would give 0.5^-100, a huge growth, so time running
  // backwards must count as no decay.
  const Case cases[] = {
      {"one half-life", 1.0f, 1'000 + 10, 10, 0.5},
      {"two half-lives", 1.0f, 1'000 + 20, 10, 0.25},
      {"clock behind the touch", 1.0f, 0, 10, 1.0},
      {"no decay without a half-life", 1.0f, 1'000'000, 0, 1.0},
      {"negative half-life", 1.0f, 1'000'000, -5, 1.0},
      {"absent attention reads zero", 0.0f, 1'000, 10, 0.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    v1::SessionMessage t;
    t.set_attention0(c.attention0);
    t.set_last_touch_us(1'000);
    EXPECT_DOUBLE_EQ(session_attention(t, c.now, c.half_life), c.want);
  }
}

// Sets just the ingest-time fields; state, lease, attempt and outputs stay at their defaults. The
// lifecycle test relies on this when it compares encoded bytes at the end.
v1::EnrichCheckpoint ingested() {
  v1::EnrichCheckpoint cp;
  cp.set_session_uuid(std::string(16, '\x05'));
  cp.set_seq(9);
  cp.set_group_id("g");
  cp.set_filter_snapshot("f");
  cp.mutable_provided()->set_summary("s");
  return cp;
}

TEST(EnrichCheckpointLifecycle, Claimability) {
  const int64_t now = 5'000'000;
  struct Case {
    const char* name;
    // An int rather than the enum, so that rows can hold 12 and -1.
    int state;
    v1::EnrichMode mode;
    std::optional<int64_t> lease_expiry;
    bool claimable;
  };
  // The rows refused for their mode or state carry no lease, so the lease cannot be what refuses
  // them.
  const Case cases[] = {
      {"fresh pending row", 0, v1::ENRICH_MODE_BACKGROUND, std::nullopt, true},
      {"lease expiring exactly now", 3, v1::ENRICH_MODE_BACKGROUND, now, true},
      {"lease one microsecond later", 3, v1::ENRICH_MODE_BACKGROUND, now + 1, false},
      {"community dirty is pending", 9, v1::ENRICH_MODE_CALLER_ONLY, std::nullopt, true},
      {"disabled mode", 0, v1::ENRICH_MODE_DISABLED, std::nullopt, false},
      {"enriched", 10, v1::ENRICH_MODE_BACKGROUND, std::nullopt, false},
      {"failed", 11, v1::ENRICH_MODE_BACKGROUND, std::nullopt, false},
      {"unknown state 12", 12, v1::ENRICH_MODE_BACKGROUND, std::nullopt, false},
      {"negative state", -1, v1::ENRICH_MODE_BACKGROUND, std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    v1::EnrichCheckpoint cp = ingested();
    cp.set_state(static_cast<v1::EnrichState>(c.state));
    cp.set_enrich_mode(c.mode);
    if (c.lease_expiry) fill_lease("w", *c.lease_expiry, cp.mutable_lease());
    EXPECT_EQ(checkpoint_claimable(cp, now), c.claimable);
  }
}

// One checkpoint goes through the whole sequence, so the order of the steps matters: the
// expectations build on the state, attempt count and prompt versions left by the calls before
// them.
TEST(EnrichCheckpointLifecycle, ClaimAdvanceFailRewind) {
  const int64_t now = 1'000'000'000;
  v1::EnrichCheckpoint cp = ingested();
  const std::string carried = encode_canonical(cp);

  checkpoint_claim(&cp, "drainer-n-s1", now);
  EXPECT_EQ(cp.lease().worker_node(), "drainer-n-s1");
  EXPECT_EQ(cp.lease().expires_at_us(), now + 30'000'000);
  // The claim ends exactly at 30 s: one microsecond earlier the row is held, at 30 s it can be
  // claimed again.
  EXPECT_FALSE(checkpoint_claimable(cp, now + 29'999'999));
  EXPECT_TRUE(checkpoint_claimable(cp, now + 30'000'000));

  checkpoint_advance(&cp, v1::ENRICH_STATE_CONTEXT_RETRIEVED, "{}", "ignored");
  EXPECT_EQ(cp.state(), v1::ENRICH_STATE_CONTEXT_RETRIEVED);
  EXPECT_EQ(cp.stage(), 1u);
  EXPECT_FALSE(cp.has_lease());
  EXPECT_TRUE(cp.stage_prompt_versions().empty());  // state 1 runs no prompt

  checkpoint_advance(&cp, v1::ENRICH_STATE_ENTITIES_EXTRACTED, "{\"e\":1}", "v1");
  // The prompt version is filed under the state reached, 2 for the call above. Passing nullopt for
  // state 3 adds no entry, so the size stays 1.
  checkpoint_advance(&cp, v1::ENRICH_STATE_ENTITIES_RESOLVED, "{}", std::nullopt);
  EXPECT_EQ(cp.stage_prompt_versions().size(), 1u);
  EXPECT_EQ(cp.stage_prompt_versions().at(2), "v1");
  checkpoint_advance(&cp, v1::ENRICH_STATE_ENTITIES_EXTRACTED, "{}", "v2");  // re-run replaces
  EXPECT_EQ(cp.stage_prompt_versions().at(2), "v2");
  // Leaves the state and blob that the retried failures below must not change.
  checkpoint_advance(&cp, v1::ENRICH_STATE_ENTITIES_RESOLVED, "{\"r\":1}", "v7");
  EXPECT_EQ(cp.stage_prompt_versions().at(3), "v7");

  // Four failures retry with growing back-off; the fifth fails the row.
  for (uint32_t n = 1; n <= 4; ++n) {
    SCOPED_TRACE(n);
    // A new clock value each time shows that the back-off is counted from the failure, not from
    // the claim or the previous lease.
    const int64_t t = now + n;
    EXPECT_EQ(checkpoint_fail(&cp, "w", t, "boom"), AttemptOutcome::Retrying);
    EXPECT_EQ(cp.state(), v1::ENRICH_STATE_ENTITIES_RESOLVED);
    EXPECT_EQ(cp.attempt(), n);
    EXPECT_EQ(cp.lease().expires_at_us(), t + (int64_t{1'000'000} << (n - 1)));
    EXPECT_EQ(cp.stage_output_blob(), "{\"r\":1}");
  }
  EXPECT_EQ(cp.lease().expires_at_us(), now + 4 + 8'000'000);
  // The fifth failure reaches kMaxAttempts. The lease goes, the state becomes FAILED, and the
  // error text replaces the stage output that the earlier failures kept.
  EXPECT_EQ(checkpoint_fail(&cp, "w", now + 5, "model unreachable"), AttemptOutcome::Failed);
  EXPECT_EQ(cp.state(), v1::ENRICH_STATE_FAILED);
  EXPECT_EQ(cp.stage(), 4u);  // the state the failing stage was to reach
  EXPECT_EQ(cp.attempt(), 5u);
  EXPECT_FALSE(cp.has_lease());
  EXPECT_EQ(cp.stage_output_blob(), "model unreachable");
  // Long after the back-offs would have ended the row is still refused, so it is the state that
  // blocks it.
  EXPECT_FALSE(checkpoint_claimable(cp, now + 100'000'000));

  // A rewind also works from FAILED: it sets the attempt count back to 0, which allows a full
  // round of retries, and counts the replay.
  checkpoint_rewind(&cp, v1::ENRICH_STATE_CONTEXT_RETRIEVED);
  EXPECT_EQ(cp.state(), v1::ENRICH_STATE_CONTEXT_RETRIEVED);
  EXPECT_EQ(cp.stage(), 1u);
  EXPECT_EQ(cp.attempt(), 0u);
  EXPECT_EQ(cp.replay_generation(), 1u);
  // One more increment would wrap to 0, so the counter is expected to stay at its maximum.
  cp.set_replay_generation(std::numeric_limits<uint32_t>::max());
  checkpoint_rewind(&cp, 0);
  EXPECT_EQ(cp.replay_generation(), std::numeric_limits<uint32_t>::max());

  // The ingest-time fields rode along unchanged through every write.
  v1::EnrichCheckpoint fixed;
  // Copies back only the five ingest-time fields; encoding both sides compares them in one go and
  // leaves out the fields the lifecycle is meant to change.
  fixed.set_session_uuid(cp.session_uuid());
  fixed.set_seq(cp.seq());
  fixed.set_group_id(cp.group_id());
  fixed.set_filter_snapshot(cp.filter_snapshot());
  *fixed.mutable_provided() = cp.provided();
  EXPECT_EQ(encode_canonical(fixed), carried);
}

TEST(EnrichCheckpointLifecycle, PromptRoles) {
  // Indexed by state number; nullptr marks a state that has no prompt role. States 2 to 7 have
  // one.
  const char* want[] = {nullptr,
                        nullptr,
                        "entity_extraction",
                        "entity_resolution",
                        "fact_extraction",
                        "fact_resolution",
                        "temporal_extraction",
                        "invalidation",
                        nullptr,
                        nullptr,
                        nullptr,
                        nullptr};
  for (int s = 0; s < 12; ++s) {
    SCOPED_TRACE(s);
    auto role = prompt_role_for_state(s);
    if (want[s] == nullptr) {
      EXPECT_FALSE(role.has_value());
    } else {
      // value_or turns a missing role into an empty string, which fails as a plain mismatch
      // instead of reading an empty optional.
      EXPECT_EQ(role.value_or(""), want[s]);
    }
  }
}

TEST(DreamJobLifecycle, ClaimStepFail) {
  const int64_t now = 2'000'000'000;
  struct Case {
    const char* name;
    v1::DreamState state;
    std::optional<int64_t> lease_expiry;
    bool claimable;
  };
  // BUDGET_WAIT obeys the lease: an expiry equal to now frees the job, and one microsecond more
  // still holds it.
  const Case cases[] = {
      {"pending", v1::DREAM_STATE_PENDING, std::nullopt, true},
      {"running, lease expired", v1::DREAM_STATE_RUNNING, now - 1, true},
      {"budget wait, lease expired", v1::DREAM_STATE_BUDGET_WAIT, now, true},
      {"budget wait, lease live", v1::DREAM_STATE_BUDGET_WAIT, now + 1, false},
      {"done", v1::DREAM_STATE_DONE, std::nullopt, false},
      {"failed", v1::DREAM_STATE_FAILED, std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    v1::DreamJob job;
    job.set_state(c.state);
    if (c.lease_expiry) fill_lease("w", *c.lease_expiry, job.mutable_lease());
    EXPECT_EQ(dream_job_claimable(job, now), c.claimable);
  }

  v1::DreamJob job;
  job.set_job_uuid(std::string(16, '\x01'));
  dream_job_claim(&job, "dream-n-s0", now);
  EXPECT_EQ(job.lease().expires_at_us(), now + kClaimLeaseUs);
  // Tokens are passed as a running total, not as an increment: the calls with 10, 5 and 20 leave
  // 10, 10 and 20.
  dream_job_step(&job, v1::DREAM_STATE_BUDGET_WAIT, "c0", 10, now);
  EXPECT_EQ(job.started_at_us(), 0);  // parked before it ever ran
  dream_job_step(&job, v1::DREAM_STATE_RUNNING, "c1", 5, now + 1);
  EXPECT_EQ(job.started_at_us(), now + 1);
  EXPECT_EQ(job.tokens_spent(), 10u);  // never decreases
  EXPECT_FALSE(job.has_lease());
  // A second RUNNING step at a later time must not move the start.
  dream_job_step(&job, v1::DREAM_STATE_RUNNING, "c2", 20, now + 2);
  EXPECT_EQ(job.started_at_us(), now + 1);
  EXPECT_EQ(job.tokens_spent(), 20u);

  for (uint32_t n = 1; n <= 4; ++n) {
    EXPECT_EQ(dream_job_fail(&job, "w", now, "x"), AttemptOutcome::Retrying);
    EXPECT_EQ(job.attempt(), n);
    // While retries remain, the error text is not put in the checkpoint; the last failure does
    // overwrite it.
    EXPECT_EQ(job.checkpoint(), "c2");
  }
  EXPECT_EQ(job.lease().expires_at_us(), now + 8'000'000);
  EXPECT_EQ(dream_job_fail(&job, "w", now, "gave up"), AttemptOutcome::Failed);
  EXPECT_EQ(job.state(), v1::DREAM_STATE_FAILED);
  EXPECT_EQ(job.attempt(), 5u);
  EXPECT_FALSE(job.has_lease());
  EXPECT_EQ(job.checkpoint(), "gave up");

  // A job that finishes in its first step still gets a start time, unlike one parked in
  // BUDGET_WAIT.
  v1::DreamJob direct;
  dream_job_step(&direct, v1::DREAM_STATE_DONE, "", 0, now);
  EXPECT_EQ(direct.started_at_us(), now);

  EXPECT_EQ(dream_state_name(v1::DREAM_STATE_PENDING), "Pending");
  EXPECT_EQ(dream_state_name(v1::DREAM_STATE_RUNNING), "Running");
  EXPECT_EQ(dream_state_name(v1::DREAM_STATE_BUDGET_WAIT), "BudgetWait");
  EXPECT_EQ(dream_state_name(v1::DREAM_STATE_DONE), "Done");
  EXPECT_EQ(dream_state_name(v1::DREAM_STATE_FAILED), "Failed");
  // A number outside the named states falls back to text that holds the number.
  EXPECT_EQ(dream_state_name(17), "DreamState(17)");
}

}  // namespace
}  // namespace kelvarin::proto
