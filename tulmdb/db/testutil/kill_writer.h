// Crash tests run a writer in a child process and kill it at a random moment. The writer reports
// each step it saw acknowledged by writing the step's number to a pipe; what the pipe holds once
// the child is dead is the number of commits that must survive the crash.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

namespace kelvarin::tulmdb::testutil {

// Forks, runs `writer(ack_fd)` in the child (it must never return), kills the child with SIGKILL
// after `run_for` and returns how many steps it acknowledged. Fails the current test and returns
// nothing if the fork fails or the child ended before it was killed.
std::optional<uint64_t> run_writer_until_killed(const std::function<void(int ack_fd)>& writer,
                                                std::chrono::milliseconds run_for);

// Forks, runs `writer(ack_fd)` in the child (it must never return) and kills the child with
// SIGKILL once `target` values have come through its pipe (at once, before it has run at all, for
// a `target` of 0). Returns every value the child wrote before it died, in pipe order: how far it
// got is all that decides a verdict, never how fast it ran. Fails the current test and returns
// nothing if the fork fails or the child ended before it was killed.
std::optional<std::vector<uint64_t>> run_writer_until_acked(
    const std::function<void(int ack_fd)>& writer, uint64_t target);

// Reports step `step` as acknowledged; a writer whose pipe broke exits at once.
void ack_step(int ack_fd, uint64_t step);

// How many kill rounds a crash test runs: the positive number in environment variable `name`, else
// `fallback` (longer runs are asked for through the variable, never made the default).
int rounds_from_env(const char* name, int fallback);

}  // namespace kelvarin::tulmdb::testutil
