// The one way the process ends. Background threads are never joined, so instead of returning from
// main (which would run static destructors under their feet) the process calls exit_process():
// the registered flush hooks run in registration order, standard output and standard error are
// flushed, and then _Exit ends the process at once (no atexit handlers, no destructors).
#pragma once

#include <functional>

namespace kelvarin::common {

// Adds a hook run by exit_process (e.g. a log writer draining its buffer). A hook that throws is
// skipped over; a hook must not wait for other threads that may themselves be exiting.
void add_exit_flush_hook(std::function<void()> hook);

// Runs the hooks, flushes stdout and stderr, then _Exit(code). When several threads call it at
// once the first one decides the status; the others wait for the end. A hook that calls it again
// skips the remaining hooks and ends the process with its own code.
[[noreturn]] void exit_process(int code);

}  // namespace kelvarin::common
