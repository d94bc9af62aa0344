// Named threads. Every background loop runs on a thread started here: its full name goes into a
// process-wide registry (diagnostics list the live threads by name), and the operating system gets
// the first 15 bytes, which is all it keeps.
#pragma once

#include <sys/types.h>

#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace kelvarin::common {

// The calling thread's registered name; empty when it was never named.
std::string current_thread_name();

// Names the calling thread (one not started through spawn_named, such as main). The registration
// ends when the thread exits.
void set_current_thread_name(std::string_view name);

struct NamedThreadInfo {
  pid_t tid;  // the kernel's thread id
  std::string name;
};

// Every live named thread, in order of registration.
std::vector<NamedThreadInfo> named_threads();

namespace thread_detail {
// Runs `body` as a thread named `name`: registers it, runs it, unregisters it when it returns or
// throws.
void run_named(const std::string& name, const std::function<void()>& body);
[[noreturn]] void abort_spawn(std::string_view what, std::string_view reason);
}  // namespace thread_detail

// Starts `fn(args...)` on a new thread named `name`. Fails with the system's reason when no thread
// can be created.
template <typename F, typename... Args>
std::expected<std::thread, std::string> spawn_named(std::string name, F&& fn, Args&&... args) {
  try {
    return std::thread(
        [name = std::move(name)](auto&& f, auto&&... a) {
          thread_detail::run_named(name, [&] { std::invoke(std::move(f), std::move(a)...); });
        },
        std::forward<F>(fn), std::forward<Args>(args)...);
  } catch (const std::system_error& e) {
    return std::unexpected(std::string(e.what()));
  }
}

// As spawn_named, but a thread that cannot be started stops the process with the line
// "{what}: {reason}" on standard error.
template <typename F, typename... Args>
std::thread spawn_named_or_abort(std::string name, std::string_view what, F&& fn, Args&&... args) {
  auto t = spawn_named(std::move(name), std::forward<F>(fn), std::forward<Args>(args)...);
  if (!t) thread_detail::abort_spawn(what, t.error());
  return std::move(*t);
}

}  // namespace kelvarin::common
