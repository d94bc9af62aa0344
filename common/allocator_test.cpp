// The allocator settings take effect: checked in a child process, whose allocator no other thread
// has used yet, as at the start of the kelvarin executable.
#include "common/allocator.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#ifdef __GLIBC__
#include <malloc.h>
#endif

namespace kelvarin::common {
namespace {

#ifdef __GLIBC__

// The number of arenas glibc reports.
int arena_count() {
  char* buf = nullptr;
  size_t len = 0;
  FILE* f = open_memstream(&buf, &len);
  if (f == nullptr) return -1;
  malloc_info(0, f);
  std::fclose(f);
  const std::string xml(buf, len);
  std::free(buf);
  int n = 0;
  for (size_t p = xml.find("<heap nr="); p != std::string::npos; p = xml.find("<heap nr=", p + 1)) {
    ++n;
  }
  return n;
}

// Runs `body` in a child process after configure_allocator; its return value is the exit code.
template <class Body>
int in_configured_child(Body body) {
  const pid_t pid = fork();
  if (pid == 0) {
    configure_allocator();
    _exit(body());
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100;
}

TEST(Allocator, ThreadsShareOneArenaPerProcessor) {
  const int code = in_configured_child([] {
    // Arenas of the parent's threads come along; the limit only stops new ones.
    const int before = arena_count();
    // Twice as many threads as arenas allowed, all allocating at once, would each get their own
    // arena without the limit.
    std::vector<std::thread> threads;
    for (int i = 0; i < 2 * allocator_arenas(); ++i) {
      threads.emplace_back([] {
        for (int k = 0; k < 1000; ++k) std::free(std::malloc(64 + k % 512));
      });
    }
    for (auto& t : threads) t.join();
    const int n = arena_count();
    return n >= 1 && n <= std::max(before, allocator_arenas()) ? 0 : 10 + n;
  });
  EXPECT_EQ(code, 0) << "arenas: " << code - 10;
}

#else

TEST(Allocator, OnlyGlibcIsConfigured) { GTEST_SKIP() << "not glibc"; }

#endif

}  // namespace
}  // namespace kelvarin::common
