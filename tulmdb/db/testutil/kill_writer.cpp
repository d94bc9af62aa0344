#include "tulmdb/db/testutil/kill_writer.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

namespace kelvarin::tulmdb::testutil {

std::optional<uint64_t> run_writer_until_killed(const std::function<void(int ack_fd)>& writer,
                                                std::chrono::milliseconds run_for) {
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
  std::this_thread::sleep_for(run_for);
  ::kill(pid, SIGKILL);
  int status = 0;
  const bool reaped = ::waitpid(pid, &status, 0) == pid;
  uint64_t acknowledged = 0, step = 0;
  while (::read(fds[0], &step, sizeof step) == static_cast<ssize_t>(sizeof step)) {
    acknowledged = step + 1;
  }
  ::close(fds[0]);
  if (!reaped) {
    ADD_FAILURE() << "the writer could not be reaped";
    return std::nullopt;
  }
  if (!WIFSIGNALED(status)) {
    ADD_FAILURE() << "writer exited early with " << WEXITSTATUS(status);
    return std::nullopt;
  }
  return acknowledged;
}

std::optional<std::vector<uint64_t>> run_writer_until_acked(
    const std::function<void(int ack_fd)>& writer, uint64_t target) {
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
  std::vector<uint64_t> values;
  uint64_t v = 0;
  // Values are written whole (8 bytes, below the pipe's atomic size), so a read returns one
  // whole value or, once the child is gone, nothing.
  while (values.size() < target && ::read(fds[0], &v, sizeof v) == static_cast<ssize_t>(sizeof v)) {
    values.push_back(v);
  }
  ::kill(pid, SIGKILL);
  int status = 0;
  const bool reaped = ::waitpid(pid, &status, 0) == pid;
  while (::read(fds[0], &v, sizeof v) == static_cast<ssize_t>(sizeof v)) values.push_back(v);
  ::close(fds[0]);
  if (!reaped) {
    ADD_FAILURE() << "the writer could not be reaped";
    return std::nullopt;
  }
  if (!WIFSIGNALED(status)) {
    ADD_FAILURE() << "writer exited early with " << WEXITSTATUS(status);
    return std::nullopt;
  }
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
