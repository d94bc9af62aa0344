/*
 * Draws batches of ids on one thread, on eight threads and on both sides of a fork, and checks
 * their shape and that none repeats. The last two tests pour the ids into a std::set, so a repeat
 * shows as a set smaller than the number drawn. The expected sizes are 16000 for the threads and
 * 200 for the fork.
 */
#include "exec/request_id.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

namespace kelvarin::exec {
namespace {

std::vector<std::string> draw(size_t n) {
  std::vector<std::string> ids;
  for (size_t i = 0; i < n; ++i) ids.push_back(new_request_id());
  return ids;
}

TEST(RequestId, IsAVersionFourUuid) {
  for (const auto& id : draw(64)) {
    ASSERT_EQ(id.size(), 16u);
    EXPECT_EQ(static_cast<uint8_t>(id[6]) >> 4, 4);
    EXPECT_EQ(static_cast<uint8_t>(id[8]) >> 6, 2);
  }
}

TEST(RequestId, NoTwoThreadsRepeatAnId) {
  constexpr size_t kThreads = 8;
  constexpr size_t kEach = 2000;
  std::vector<std::vector<std::string>> got(kThreads);
  std::vector<std::thread> threads;
  // Each thread writes only its own slot of a vector sized beforehand, so no lock is needed; t is
  // captured by value because the loop goes on changing it.
  for (size_t t = 0; t < kThreads; ++t) threads.emplace_back([&, t] { got[t] = draw(kEach); });
  for (auto& t : threads) t.join();
  std::set<std::string> all;
  for (const auto& ids : got) all.insert(ids.begin(), ids.end());
  EXPECT_EQ(all.size(), kThreads * kEach);
}

// A forked child starts with a copy of the parent's generator: it must not hand out the ids the
// parent hands out next.
TEST(RequestId, AForkedChildDrawsIdsOfItsOwn) {
  // More than the 31 ids that can at most be left in the copied block, so later blocks are
  // compared too.
  constexpr size_t kEach = 100;
  (void)new_request_id();  // the parent's generator is seeded before the fork
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(fds[0]);
    std::string out;
    for (const auto& id : draw(kEach)) out += id;
    const bool ok = ::write(fds[1], out.data(), out.size()) == static_cast<ssize_t>(out.size());
    ::_exit(ok ? 0 : 1);
  }
  ::close(fds[1]);
  std::string bytes;
  char buf[4096];
  // read returns 0 only when no write end is open, hence the parent's close of its own copy above.
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;)
    bytes.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ASSERT_EQ(bytes.size(), kEach * 16);
  const auto parents = draw(kEach);
  std::set<std::string> all(parents.begin(), parents.end());
  for (size_t i = 0; i < kEach; ++i) all.insert(bytes.substr(i * 16, 16));
  EXPECT_EQ(all.size(), 2 * kEach);
}

}  // namespace
}  // namespace kelvarin::exec
