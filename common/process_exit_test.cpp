#include "common/process_exit.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>

namespace kelvarin::common {
namespace {

struct ChildResult {
  int exit_code = -1;  // -1: did not exit normally
  std::string out;     // everything the child wrote to standard output
};

// Runs `body` in a forked child whose standard output is a pipe (so stdio buffers it fully, as
// it does for a node writing to a file or a collector).
ChildResult run_child(const std::function<void()>& body) {
  int fds[2];
  if (::pipe(fds) != 0) return {};
  std::fflush(nullptr);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    ::dup2(fds[1], STDOUT_FILENO);
    ::close(fds[1]);
    body();
    std::_Exit(99);  // body was expected not to return
  }
  ::close(fds[1]);
  ChildResult r;
  char buf[256];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) r.out.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (WIFEXITED(status)) r.exit_code = WEXITSTATUS(status);
  return r;
}

TEST(ProcessExit, RunsHooksInOrderFlushesAndSkipsAtexit) {
  ChildResult r = run_child([] {
    std::atexit([] { std::fputs("atexit;", stdout); });
    add_exit_flush_hook([] { std::fputs("hook1;", stdout); });
    add_exit_flush_hook([] { throw 1; });  // skipped over
    add_exit_flush_hook([] { std::fputs("hook3;", stdout); });
    std::fputs("buffered;", stdout);  // still in the stdio buffer: no newline, pipe output
    exit_process(7);
  });
  EXPECT_EQ(r.exit_code, 7);
  EXPECT_EQ(r.out, "buffered;hook1;hook3;");
}

TEST(ProcessExit, HookThatExitsAgainEndsWithItsCode) {
  ChildResult r = run_child([] {
    add_exit_flush_hook([] {
      std::fputs("first;", stdout);
      exit_process(9);
    });
    add_exit_flush_hook([] { std::fputs("never;", stdout); });
    exit_process(3);
  });
  EXPECT_EQ(r.exit_code, 9);
  EXPECT_EQ(r.out, "first;");
}

TEST(ProcessExit, ConcurrentCallersRunTheHooksOnce) {
  ChildResult r = run_child([] {
    add_exit_flush_hook([] { std::fputs("hook;", stdout); });
    std::thread a([] { exit_process(3); });
    std::thread b([] { exit_process(4); });
    a.join();
    b.join();
  });
  EXPECT_TRUE(r.exit_code == 3 || r.exit_code == 4) << r.exit_code;
  EXPECT_EQ(r.out, "hook;");
}

}  // namespace
}  // namespace kelvarin::common
