#include "tulmdb/db/testutil/kill_writer.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

namespace kelvarin::tulmdb::testutil {

namespace {

// A writer running in a child process, its acknowledgements coming through `ack`.
struct Child {
  pid_t pid;
  int ack;
};

std::optional<Child> start_writer(const std::function<void(int ack_fd)>& writer) {
  int fds[2];
  if (::pipe(fds) != 0) {
    ADD_FAILURE() << "pipe failed";
    return std::nullopt;
  }
  const pid_t pid = ::fork();
  if (pid < 0) {
    ADD_FAILURE() << "fork failed";
    ::close(fds[0]);
    ::close(fds[1]);
    return std::nullopt;
  }
  if (pid == 0) {
    ::close(fds[0]);
    writer(fds[1]);
    _exit(7);  // a writer that returns broke its contract
  }
  ::close(fds[1]);
  return Child{pid, fds[0]};
}

// Kills the child, hands every value still in the pipe to `take` and reaps it; false (with a
// test failure) when it could not be reaped or had ended on its own.
bool kill_writer(const Child& c, const std::function<void(uint64_t)>& take) {
  ::kill(c.pid, SIGKILL);
  int status = 0;
  const bool reaped = ::waitpid(c.pid, &status, 0) == c.pid;
  // Values are written whole (8 bytes, below the pipe's atomic size), so a read returns one
  // whole value or, once the child is gone, nothing.
  uint64_t v = 0;
  while (::read(c.ack, &v, sizeof v) == static_cast<ssize_t>(sizeof v)) take(v);
  ::close(c.ack);
  if (!reaped) {
    ADD_FAILURE() << "the writer could not be reaped";
    return false;
  }
  if (!WIFSIGNALED(status)) {
    ADD_FAILURE() << "writer exited early with " << WEXITSTATUS(status);
    return false;
  }
  return true;
}

}  // namespace

std::optional<uint64_t> run_writer_until_killed(const std::function<void(int ack_fd)>& writer,
                                                std::chrono::milliseconds run_for) {
  const auto child = start_writer(writer);
  if (!child) return std::nullopt;
  std::this_thread::sleep_for(run_for);
  uint64_t acknowledged = 0;
  if (!kill_writer(*child, [&](uint64_t step) { acknowledged = step + 1; })) return std::nullopt;
  return acknowledged;
}

std::optional<std::vector<uint64_t>> run_writer_until_acked(
    const std::function<void(int ack_fd)>& writer, uint64_t target) {
  const auto child = start_writer(writer);
  if (!child) return std::nullopt;
  std::vector<uint64_t> values;
  uint64_t v = 0;
  while (values.size() < target &&
         ::read(child->ack, &v, sizeof v) == static_cast<ssize_t>(sizeof v)) {
    values.push_back(v);
  }
  if (!kill_writer(*child, [&](uint64_t x) { values.push_back(x); })) return std::nullopt;
  return values;
}

void ack_step(int ack_fd, uint64_t step) {
  if (::write(ack_fd, &step, sizeof step) != static_cast<ssize_t>(sizeof step)) _exit(6);
}

int rounds_from_env(const char* name, int fallback) {
  if (const char* env = std::getenv(name)) {
    const int n = std::atoi(env);
    if (n > 0) return n;
  }
  return fallback;
}

}  // namespace kelvarin::tulmdb::testutil
