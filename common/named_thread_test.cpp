/*
 * Checks what a thread sees of its own name, what the registry lists for it and what the operating
 * system keeps. Probes run inside the spawned thread and report through captured references or
 * oneshot channels; captured results are read after join(). Registry checks match on the kernel
 * thread id, because the registry is shared by the whole process.
 */
#include "common/named_thread.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <memory>

#include "common/oneshot.h"

namespace kelvarin::common {
namespace {

std::string os_thread_name() {
  char buf[64] = {};
  pthread_getname_np(pthread_self(), buf, sizeof buf);
  return buf;
}

bool registered(pid_t tid, std::string_view name) {
  auto all = named_threads();
  return std::any_of(all.begin(), all.end(),
                     [&](const NamedThreadInfo& t) { return t.tid == tid && t.name == name; });
}

struct Seen {
  std::string full;
  std::string os;
  pid_t tid;
};

Seen run_and_look(const std::string& name) {
  Seen seen;
  auto t = spawn_named(name, [&] { seen = {current_thread_name(), os_thread_name(), ::gettid()}; });
  EXPECT_TRUE(t.has_value());
  t->join();
  return seen;
}

TEST(NamedThread, FullNameRegisteredOsNameCutTo15Bytes) {
  struct Case {
    std::string name;
    std::string os;
  };
  // The last name has 14 ASCII letters, then 0xC3 at index 14 and 0xA9 at index 15. The cut starts
  // at 15, finds a continuation byte there, steps back to 14 and stops, so 14 bytes remain.
  const Case cases[] = {
      {"tulm-flush", "tulm-flush"},
      {"exactly-15-byte", "exactly-15-byte"},
      {"raft-apply-12-3456", "raft-apply-12-3"},
      {"kelvarin-debug-log-writer", "kelvarin-debug-"},
      // A two-byte character across the 15-byte cut is left out whole.
      {"abcdefghijklmn\xC3\xA9xyz", "abcdefghijklmn"},
  };
  for (const Case& c : cases) {
    Seen seen = run_and_look(c.name);
    EXPECT_EQ(seen.full, c.name);
    EXPECT_EQ(seen.os, c.os);
  }
}

TEST(NamedThread, RegistryListsLiveThreadsOnly) {
  auto [started_tx, started_rx] = oneshot<pid_t>();
  auto [stop_tx, stop_rx] = oneshot<int>();
  auto t = spawn_named(
      "raft-7-1",
      [](OneshotSender<pid_t> started, OneshotReceiver<int> stop) {
        (void)started.send(::gettid());
        (void)stop.recv();
      },
      std::move(started_tx), std::move(stop_rx));  // move-only arguments are passed along
  ASSERT_TRUE(t.has_value());
  auto tid = started_rx.recv();
  ASSERT_TRUE(tid.has_value());
  // run_named registers the name before it calls the body, so once the id has arrived the entry
  // must be there; the thread then stays alive in stop.recv() during this check.
  EXPECT_TRUE(registered(*tid, "raft-7-1"));
  (void)stop_tx.send(0);
  t->join();
  // The entry goes when the thread-local registration is destroyed at thread exit, which join()
  // waits for.
  EXPECT_FALSE(registered(*tid, "raft-7-1"));
}

TEST(NamedThread, SpawnOrAbortStartsTheThread) {
  std::string seen;
  spawn_named_or_abort("tulm-compact", "spawn compaction worker", [&] {
    seen = current_thread_name();
  }).join();
  EXPECT_EQ(seen, "tulm-compact");
}

TEST(NamedThread, UnnamedAndRenamedThreads) {
  std::string unnamed = "x";
  std::thread([&] { unnamed = current_thread_name(); }).join();
  EXPECT_EQ(unnamed, "");

  std::vector<NamedThreadInfo> entries;
  std::string os;
  std::thread([&] {
    set_current_thread_name("first-name");
    set_current_thread_name("second-name-is-long");
    os = os_thread_name();
    for (auto& e : named_threads()) {
      if (e.tid == ::gettid()) entries.push_back(e);
    }
  }).join();
  ASSERT_EQ(entries.size(), 1u);  // renaming replaces the entry
  EXPECT_EQ(entries[0].name, "second-name-is-long");
  EXPECT_EQ(os, "second-name-is-");
}

}  // namespace
}  // namespace kelvarin::common
