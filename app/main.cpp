// The kelvarin executable: runs a node and the operator commands.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/dispatch.h"
#include "common/allocator.h"
#include "common/process_exit.h"

namespace {

// A process started with a standard stream closed would hand that descriptor number to the first
// file it opens (a store's lock file, its write-ahead log), and every line meant for the stream
// would then be written into that file. Each closed one of the three is opened on /dev/null
// before anything else can take its number.
void keep_standard_streams_open() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lowest free number: `fd` itself, as every lower one is open by now.
    const int opened = ::open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
    if (opened < 0) std::_Exit(1);  // nothing can report it, and going on would risk the stores
    if (opened != fd) {
      ::dup2(opened, fd);
      ::close(opened);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  keep_standard_streams_open();
  // Before any thread starts.
  kelvarin::common::configure_allocator();
  // A write to a closed pipe or socket fails with an error instead of ending the process.
  std::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  kelvarin::common::exit_process(kelvarin::app::dispatch(args));
}
