// The harness of the model-based randomized test of the whole database: a seeded random stream
// of transactions (puts, deletes, expiring puts, rollbacks), held snapshots, point reads, scans in
// both directions, clock steps (also while a transaction is open and while the database is
// closed), flushes, reopens and simulated power losses, in either log layout, with write buffers
// so small that many tables (and, with compaction, many levels) appear. After every step the
// database must agree with an in-memory model of every committed version.
//
// Expiry is judged against a clock that the run owns and advances, so a run depends on its seed
// alone. KELVARIN_MODEL_TRACE prints every step and commit; KELVARIN_MODEL_KEEP=<dir> keeps a copy
// of the database directory of a failing seed there.
#pragma once

#include <cstdint>
#include <string>

namespace kelvarin::tulmdb::testutil {

struct ModelRunConfig {
  bool unified = false;
  uint64_t seed = 0;
  int steps = 0;
};

// Runs one seed against a new database in `dir`. Empty on success, else what went wrong and
// where (seed, layout, step, operation).
std::string run_model(const ModelRunConfig& cfg, const std::string& dir);

// The positive number in the environment variable `name`, or `fallback`.
uint64_t env_number(const char* name, uint64_t fallback);

}  // namespace kelvarin::tulmdb::testutil
