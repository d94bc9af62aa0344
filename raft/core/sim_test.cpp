// Randomized simulation of whole groups under faults. By default a few hundred seeds run; set
// KELVARIN_RAFT_SIM_SEEDS to run more (from KELVARIN_RAFT_SIM_FIRST_SEED, 1 by default, so that
// several processes can share a long run), or KELVARIN_RAFT_SIM_SEED to replay one seed.
#include "raft/core/testutil/sim.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>

namespace kelvarin::raft::core::testutil {
namespace {

uint64_t env_u64(const char* name, uint64_t fallback) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return fallback;
  return std::strtoull(v, nullptr, 10);
}

// A broken invariant inside the core aborts the process; say which seed was running.
char g_abort_note[128];

void note_seed_on_abort(int) {
  ssize_t n = write(STDERR_FILENO, g_abort_note, std::strlen(g_abort_note));
  (void)n;
  std::signal(SIGABRT, SIG_DFL);
  std::raise(SIGABRT);
}

TEST(Simulation, SafetyAndConvergenceUnderFaults) {
  std::signal(SIGABRT, note_seed_on_abort);
  uint64_t first = env_u64("KELVARIN_RAFT_SIM_FIRST_SEED", 1);
  uint64_t count = env_u64("KELVARIN_RAFT_SIM_SEEDS", 300);
  if (const char* one = std::getenv("KELVARIN_RAFT_SIM_SEED"); one != nullptr && *one != '\0') {
    first = std::strtoull(one, nullptr, 10);
    count = 1;
  }
  uint64_t leaders = 0, reads = 0, refused = 0, snapshots = 0, committed = 0, failed = 0;
  for (uint64_t seed = first; seed < first + count; ++seed) {
    std::snprintf(g_abort_note, sizeof g_abort_note,
                  "simulation aborted; replay with KELVARIN_RAFT_SIM_SEED=%llu\n",
                  static_cast<unsigned long long>(seed));
    SimOptions opts;
    opts.seed = seed;
    SimResult r = run_simulation(opts);
    if (r.failure) {
      // A long run goes on past a failing seed so that it reports every one.
      ADD_FAILURE() << *r.failure << "replay with KELVARIN_RAFT_SIM_SEED=" << seed;
      ++failed;
      continue;
    }
    leaders += r.leaders;
    reads += r.reads;
    refused += r.reads_refused;
    snapshots += r.snapshots;
    committed += r.committed;
  }
  std::signal(SIGABRT, SIG_DFL);
  std::fprintf(stderr,
               "simulation: seeds %llu..%llu (%llu failed), %llu leaders, %llu reads (%llu "
               "refused), %llu snapshots, %llu committed\n",
               (unsigned long long)first, (unsigned long long)(first + count - 1),
               (unsigned long long)failed, (unsigned long long)leaders, (unsigned long long)reads,
               (unsigned long long)refused, (unsigned long long)snapshots,
               (unsigned long long)committed);
  // The runs must actually exercise what they check.
  EXPECT_GT(leaders, count);
  EXPECT_GT(reads, 0u);
  EXPECT_GT(snapshots, 0u);
  EXPECT_GT(committed, count * 10);
}

// Seeds that once broke a run, each with what it exercises; they replay with the default options.
TEST(Simulation, SeedsThatOnceFailed) {
  struct Case {
    uint64_t seed;
    const char* what;
  };
  const Case cases[] = {
      // Without check-quorum and pre-vote: a leader whose followers had moved to a newer term
      // (raised by a removed node's campaigns) was never told of it and replicated in vain.
      {4790, "stale leader, followers in a newer term"},
      {12261, "stale leader, its only follower a learner in a newer term"},
      {15768, "stale leader, its only follower a learner in a newer term"},
      // Without pre-vote: a voter with an old membership kept campaigning in vain, a term ahead
      // of the one candidate that could win, which never heard of that term.
      {16610, "winnable candidate a term behind a futile one"},
      {28441, "winnable candidate a term behind a futile one (check-quorum on)"},
      {70056, "winnable candidate a term behind a futile one (check-quorum on)"},
      {70949, "winnable candidate a term behind a futile one (check-quorum on)"},
  };
  for (const Case& c : cases) {
    SimOptions opts;
    opts.seed = c.seed;
    SimResult r = run_simulation(opts);
    EXPECT_FALSE(r.failure) << c.what << ": " << r.failure.value_or("");
  }
}

TEST(Simulation, SameSeedSameRun) {
  SimOptions opts;
  opts.seed = 42;
  opts.steps = 400;
  SimResult a = run_simulation(opts);
  SimResult b = run_simulation(opts);
  EXPECT_EQ(a.failure, b.failure);
  EXPECT_EQ(a.committed, b.committed);
  EXPECT_EQ(a.leaders, b.leaders);
  EXPECT_EQ(a.reads, b.reads);
}

}  // namespace
}  // namespace kelvarin::raft::core::testutil
