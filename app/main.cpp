// The kelvarin executable: runs a node and the operator commands.
#include <string>
#include <string_view>

#include "common/log.h"

namespace {
constexpr std::string_view kVersion = "kelvarin 0.1.0";
}

int main(int argc, char** argv) {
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
