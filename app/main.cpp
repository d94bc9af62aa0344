// The kelvarin executable: runs a node and the operator commands.
#include <malloc.h>

#include <string>
#include <string_view>

#include "common/log.h"

namespace {
constexpr std::string_view kVersion = "kelvarin 0.1.0";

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
  std::string_view cmd = argc > 1 ? std::string_view(argv[1]) : std::string_view();
  if (cmd == "version" || cmd == "--version" || cmd == "-V") {
    kelvarin::common::write_stdout_line(kVersion);
    return 0;
  }
  if (cmd.empty() || cmd == "help" || cmd == "--help" || cmd == "-h") {
    kelvarin::common::write_stdout_line("usage: kelvarin <command>");
    kelvarin::common::write_stdout_line("commands:");
    kelvarin::common::write_stdout_line("  version    print the version");
    kelvarin::common::write_stdout_line("  help       print this help");
    return 0;
  }
  kelvarin::common::write_stderr_line(
      std::string("kelvarin: unknown command '").append(cmd).append("' (try 'kelvarin help')"));
  return 2;
}
