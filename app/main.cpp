// The kelvarin executable: runs a node and the operator commands.
#include <csignal>
#include <string>
#include <vector>

#include "app/dispatch.h"
#include "common/allocator.h"
#include "common/process_exit.h"

int main(int argc, char** argv) {
  // Before any thread starts.
  kelvarin::common::configure_allocator();
  // A write to a closed pipe or socket fails with an error instead of ending the process.
  std::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  kelvarin::common::exit_process(kelvarin::app::dispatch(args));
}
