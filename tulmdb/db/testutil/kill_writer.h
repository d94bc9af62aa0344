// Crash tests run a writer in a child process and kill it at a random moment. The writer reports
// each step it saw acknowledged by writing the step's number to a pipe; what the pipe holds once
// the child is dead is the number of commits that must survive the crash.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

namespace kelvarin::tulmdb::testutil {

// Forks, runs `writer(ack_fd)` in the child (it must never return), kills the child with SIGKILL
// after `run_for` and returns how many steps it acknowledged. Fails the current test and returns
// nothing if the fork fails or the child ended before it was killed.
std::optional<uint64_t> run_writer_until_killed(const std::function<void(int ack_fd)>& writer,
                                                std::chrono::milliseconds run_for);

// Reports step `step` as acknowledged; a writer whose pipe broke exits at once.
void ack_step(int ack_fd, uint64_t step);

// How many kill rounds a crash test runs: the positive number in environment variable `name`, else
// `fallback` (longer runs are asked for through the variable, never made the default).
int rounds_from_env(const char* name, int fallback);

}  // namespace kelvarin::tulmdb::testutil
