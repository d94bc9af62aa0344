#include "common/process_exit.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <thread>
#include <vector>

namespace kelvarin::common {
namespace {

struct Hooks {
  std::mutex mu;
  std::vector<std::function<void()>> list;
};

Hooks& hooks() {
  static Hooks* h = new Hooks();  // leaked: must outlive every thread
  return *h;
}

std::atomic<bool> g_exiting{false};
thread_local bool t_exiting = false;

[[noreturn]] void flush_and_exit(int code) {
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);  // every C stdio output stream, stdout and stderr included
  std::_Exit(code);
}

}  // namespace

void add_exit_flush_hook(std::function<void()> hook) {
  Hooks& h = hooks();
  std::lock_guard lk(h.mu);
  h.list.push_back(std::move(hook));
}

void exit_process(int code) {
  if (t_exiting) flush_and_exit(code);  // called again from a hook on the exiting thread
  if (g_exiting.exchange(true)) {
    // Another thread is already ending the process; it must not be cut short by this one.
    for (;;) ::pause();
  }
  t_exiting = true;
  std::vector<std::function<void()>> list;
  {
    Hooks& h = hooks();
    std::lock_guard lk(h.mu);
    list = h.list;  // copied: a hook may register another without deadlocking
  }
  for (auto& hook : list) {
    try {
      hook();
    } catch (...) {
    }
  }
  flush_and_exit(code);
}

}  // namespace kelvarin::common
