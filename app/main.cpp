// The kelvarin executable: runs a node and the operator commands.
#include <malloc.h>

#include <csignal>
#include <string>
#include <vector>

#include "app/dispatch.h"
#include "common/process_exit.h"

namespace {

// The allocator is glibc's with two arenas. With one arena per thread (up to eight per core),
// memory that one thread allocates and another frees (memtable chunks filled by writers, blocks
// read by one reader and dropped by another) stays held by the first thread's arena, and the
// storage engine's resident memory grew to several times what it uses. Two arenas held the least
// at peak of the allocators measured (glibc default, glibc with two arenas, jemalloc, mimalloc)
// on the engine's benchmark, at throughput within the measurements' noise. Set before any thread
// starts.
void configure_allocator() {
#ifdef __GLIBC__
  mallopt(M_ARENA_MAX, 2);
#endif
}

}  // namespace

int main(int argc, char** argv) {
  configure_allocator();
  // A write to a closed pipe or socket fails with an error instead of ending the process.
  std::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  kelvarin::common::exit_process(kelvarin::app::dispatch(args));
}
