#include "app/dispatch.h"

#include <fmt/core.h>

#include "app/cli.h"
#include "app/config_cmd.h"
#include "app/serve.h"
#include "app/text.h"
#include "common/log.h"
#include "common/text.h"

namespace kelvarin::app {
namespace {

constexpr std::string_view kMissingEntry = "the command model lacks a command that must exist";

// Commands whose implementation has not landed yet: their help works, running them says so.
int not_built(std::string_view name, std::span<const std::string> rest) {
  if (cli::wants_help(rest)) {
    // "admin wipe --help" asks for the subcommand's help, not its parent's.
    if (!rest.empty() && rest.front() != "help") {
      const std::string sub = fmt::format("{} {}", name, rest.front());
      if (cli::find_command(sub) != nullptr) {
        return emit_stdout(cli::kProgram, cli::required_help(sub, kMissingEntry));
      }
    }
    return emit_stdout(cli::kProgram, cli::required_help(name, kMissingEntry));
  }
  common::write_stderr_line(
      fmt::format("kelvarin {}: this command is not available in this build yet", name));
  return 1;
}

}  // namespace

int dispatch(std::span<const std::string> args) {
  // Arguments are text: one with bytes that are not UTF-8 is a usage error, named in its
  // replacement-character form (the stores below open a path as the bytes it is).
  for (const std::string& a : args) {
    if (!common::valid_utf8(a)) {
      common::write_stderr_line(fmt::format("kelvarin: argument {} is not valid UTF-8 text",
                                            common::quote_for_terminal(common::utf8_lossy(a))));
      return 2;
    }
  }
  if (args.empty()) return emit_stdout(cli::kProgram, cli::top_level_help());
  const std::string& cmd = args[0];
  const std::span<const std::string> rest = args.subspan(1);
  if (cmd == "help") {
    if (rest.empty()) return emit_stdout(cli::kProgram, cli::top_level_help());
    std::string topic;
    for (const std::string& w : rest) {
      if (!topic.empty()) topic.push_back(' ');
      topic += w;
    }
    return cli::print_command_help_or_exit(topic);
  }
  if (cmd == "-h" || cmd == "--help") return emit_stdout(cli::kProgram, cli::top_level_help());
  if (cmd == "version" || cmd == "--version" || cmd == "-V") {
    return emit_stdout(cli::kProgram, fmt::format("{}\n", cli::kVersion));
  }
  if (cmd == "serve") {
    if (cli::wants_help(rest)) {
      return emit_stdout(cli::kProgram, cli::required_help("serve", kMissingEntry));
    }
    return run_serve(rest);
  }
  if (cmd == "config") return config_cmd::run(rest);
  if (const cli::Command* c = cli::find_command(cmd);
      c != nullptr && !c->built && cmd != "manual") {
    return not_built(cmd, rest);
  }
  if (cmd == "manual") {
    // Its help works like that of every command not in this build; only running it fails.
    if (cli::wants_help(rest)) {
      return emit_stdout(cli::kProgram, cli::required_help("manual", kMissingEntry));
    }
    common::write_stderr_line("kelvarin manual: the manual is not available in this build yet");
    return 1;
  }
  write_stderr(cli::unknown_command_line(cmd));
  return 2;
}

}  // namespace kelvarin::app
