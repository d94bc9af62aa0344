// The command model: one static table describing every command, subcommand, option and example.
// Every help text is generated from it, so the help cannot drift from the commands it describes.
// The parsers of the commands live with the commands; they look up their own entry for help.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace kelvarin::app::cli {

// The help texts name the program by this fixed name, not by argv[0].
inline constexpr std::string_view kProgram = "kelvarin";
inline constexpr std::string_view kVersion = "kelvarin 0.1.0";
inline constexpr std::string_view kTagline =
    "a distributed, temporal knowledge-graph memory database for AI agents";

struct CommandOption {
  std::string_view flag;      // "--data-dir <path>", or a bare switch "--no-ui"
  std::string_view default_;  // empty: no default is shown
  std::string_view help;
  bool required = false;
};

struct Example {
  std::string_view comment;  // may be empty
  std::string_view command;  // shown with its whitespace folded
};

struct Command {
  std::string_view name;  // "serve", or "config export" for a subcommand
  std::string_view summary;
  std::string_view description;  // may be empty
  std::string_view usage;
  std::span<const CommandOption> options;
  std::span<const Example> examples;
  // False for a command whose implementation is not in this build: its help says so, and
  // running it fails with status 1.
  bool built = true;
};

// COMMANDS, in display order; a subcommand follows its parent.
std::span<const Command> commands();

// The entry whose name equals `name` exactly, or null.
const Command* find_command(std::string_view name);

// True when the arguments after a command name ask for that command's help: the first is
// "help", or any of them is "--help" or "-h".
bool wants_help(std::span<const std::string> args);

// The help of the entry named exactly `name`, ending with a newline; nothing when no entry has it.
std::optional<std::string> command_help(std::string_view name);

// The help of a command that must be in the model; a missing entry aborts with `invariant`.
std::string required_help(std::string_view name, std::string_view invariant);

// The help listing the top-level commands.
std::string top_level_help();

// "kelvarin: unknown command '{}'. Run `kelvarin help` for the command list."
std::string unknown_command_line(std::string_view name);

// Writes the help of `name` to standard output and returns the exit status (`emit_stdout`); when
// the model has no such entry, writes the unknown-command line to standard error and ends the
// process with status 2.
int print_command_help_or_exit(std::string_view name);

}  // namespace kelvarin::app::cli
