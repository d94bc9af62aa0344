/*
 * Checks the help request test, the text helpers that lay out the help, and the generated help
 * itself. Some tests compare exact text, so a change to a summary, a flag or a default in the
 * command table can require a change here too. Others walk the whole table and hold for entries
 * added later: the build note must match the entry's flag, and examples that name a listening
 * address must use loopback.
 */
#include "app/cli.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/text.h"

namespace kelvarin::app::cli {
namespace {

// Each row pairs the arguments that follow a command name with the expected answer.
TEST(WantsHelp, OnlyTheFirstWordHelpOrAHelpFlagAnywhere) {
  struct Case {
    std::vector<std::string> args;
    bool want;
  };
  // The pairs to compare are {"help", "x"} with {"x", "help"}, which shows that position matters
  // for the bare word, and the "-h" row, where a flag counts even in the place of an option's
  // value. The last rows fix exact, case-sensitive matching. The empty row covers a command
  // without arguments.
  const Case cases[] = {
      {{"help"}, true},
      {{"help", "x"}, true},
      {{"--data-dir", "-h"}, true},
      {{"--data-dir", "/d", "--help"}, true},
      {{"x", "help"}, false},
      {{}, false},
      {{"--HELP"}, false},
      {{"-H"}, false},
      {{"--help=yes"}, false},
  };
  for (const Case& c : cases) {
    // Prints the arguments on failure, since the line number is the same for every row.
    EXPECT_EQ(wants_help(c.args), c.want) << testing::PrintToString(c.args);
  }
}

TEST(TextTools, WrapPadAndFold) {
  // Empty or blank text still gives one empty line. command_help depends on this when it takes the
  // first line of an option's help without checking.
  EXPECT_EQ(wrap("", 10), std::vector<std::string>{""});
  EXPECT_EQ(wrap(" \t\n ", 3), std::vector<std::string>{""});
  // A word longer than the width is kept whole on its own line, so the width is a target and not a
  // hard limit.
  EXPECT_EQ(wrap("abcdefghijkl", 5), std::vector<std::string>{"abcdefghijkl"});
  // "ab cd" is exactly 5 wide and stays together, so the limit is inclusive.
  EXPECT_EQ(wrap("ab cd ef", 5), (std::vector<std::string>{"ab cd", "ef"}));
  // An escape sequence has no width: "\x1b[1mab" is two wide, so both words fit in 5.
  EXPECT_EQ(wrap("\x1b[1mab cd", 5), std::vector<std::string>{"\x1b[1mab cd"});
  // Non-ASCII characters count once each; U+00A0 and U+3000 separate words.
  EXPECT_EQ(wrap("a—b\u00a0c→d\u3000e", 3), (std::vector<std::string>{"a—b", "c→d", "e"}));
  EXPECT_EQ(pad("abc", 5), "abc  ");
  // Text wider than the column comes back unchanged; pad never cuts it.
  EXPECT_EQ(pad("abcdef", 5), "abcdef");
  // The character takes three bytes in UTF-8 but one column, so it gets two spaces. Padding by
  // bytes would add none.
  EXPECT_EQ(pad("═", 3), "═  ");
  // Newlines and tabs fold like spaces, and whitespace at both ends is dropped.
  EXPECT_EQ(normalize_ws("  kelvarin   serve\n --data-dir\t./d  "),
            "kelvarin serve --data-dir ./d");
}

// Compares the complete text, so it also fixes the command order, the column width of 8 and the
// line break after "keygen,". No subcommand may appear, neither in the list nor in the sentence
// about what is not built.
TEST(Help, TopLevelListsTheOneWordCommandsOnly) {
  const std::string want =
      "kelvarin — a distributed, temporal knowledge-graph memory database for AI agents\n"
      "\n"
      "usage: kelvarin <command> [options]\n"
      "\n"
      "commands:\n"
      "  serve     Run a node: the gRPC service over a single-shard engine, with a metrics page\n"
      "  keygen    Mint a cluster custodian Ed25519 keychain (or --identity, a principal key)\n"
      "  delegate  Mint a custodian→operator UCAN delegation, or --chain-from one you hold\n"
      "  config    Inspect the node's configuration surface (env vars + serve flags)\n"
      "  admin     Operator control-plane commands over a running node\n"
      "  manual    Print the full CLI reference (every command, option, setting) as Markdown\n"
      "  version   Print version information\n"
      "  help      Print this help, or the help of a given command\n"
      "\n"
      "Not in this build yet (their help works, running them fails): keygen,\n"
      "delegate, admin, manual.\n"
      "\n"
      "Run `kelvarin <command> --help` for a command's options and examples, or `kelvarin "
      "manual`\n"
      "for the full reference. `kelvarin --version` prints the version.\n";
  EXPECT_EQ(top_level_help(), want);
}

TEST(Help, LayoutOfEachKindOfEntry) {
  // The smallest entry: no description, subcommands, options or examples. An exact match proves
  // that the empty sections leave no blank lines behind.
  EXPECT_EQ(*command_help("version"),
            "kelvarin version — Print version information\n\nusage: kelvarin version\n");

  const std::string config = *command_help("config");
  // Subcommands appear by their last word only and in table order. "show" is padded to the 6
  // characters of "export".
  EXPECT_NE(config.find("\ncommands:\n  export  Write a documented YAML reference of every "
                        "operational setting\n  show    Print the settings whose value differs "
                        "from the default\n"),
            std::string::npos)
      << config;
  // "config" has no options of its own, and those of "config export" must not show up under the
  // parent.
  EXPECT_EQ(config.find("options:"), std::string::npos);

  const std::string admin = *command_help("admin");
  // The 12 spaces after "wipe" are 10 of padding, up to the 14 characters of "merge-entities",
  // plus the gap of 2.
  EXPECT_NE(admin.find("\ncommands:\n  wipe            Flush"), std::string::npos) << admin;
  EXPECT_NE(admin.find("\n  merge-entities  Fold"), std::string::npos) << admin;
  EXPECT_EQ(admin.find("options:"), std::string::npos);
  EXPECT_EQ(admin.find("examples:"), std::string::npos);

  const std::string wipe = *command_help("admin wipe");
  // The widest flag is "--token <bearer>" with 16 characters, so "--addr <uri>" gets 4 spaces of
  // padding and the gap of 2. The single space before "(default:" shows that wrapping folded the
  // two that were added.
  EXPECT_NE(wipe.find("\n  --addr <uri>      Node to dial. (default: http://127.0.0.1:50051)\n"),
            std::string::npos)
      << wipe;
  // An option that is neither required nor has a default ends with its plain help text.
  EXPECT_NE(wipe.find("\n  --group <id>      Flush exactly this group's data.\n"),
            std::string::npos)
      << wipe;

  // serve: a flag field of 24 ("--custodian-pubkey <hex>"), text wrapped to 50, continuation
  // lines indented by 28.
  const std::string serve = *command_help("serve");
  // The text with its mark is 49 characters, so it just fits the 50 available and stays on one
  // line.
  EXPECT_NE(serve.find("\noptions:\n  --data-dir <path>         On-disk store directory for this "
                       "node. [required]\n"),
            std::string::npos)
      << serve;
  // The first line stops at 48 characters because "export`)," would bring it to 58. The second
  // must start under the first word of the help, not under the flag.
  EXPECT_NE(serve.find("\n  --config <path>           YAML config file (as written by `kelvarin "
                       "config\n                            export`), layered UNDER env and flags. "
                       "Defaults to\n"),
            std::string::npos)
      << serve;
  // Splits the help into lines and measures each one. The loop relies on the help ending with a
  // newline: otherwise the last find would return npos, and npos + 1 is 0, which starts the scan
  // over without end.
  for (const std::string& line : [&] {
         std::vector<std::string> v;
         size_t start = 0;
         while (start < serve.size()) {
           size_t nl = serve.find('\n', start);
           v.push_back(serve.substr(start, nl - start));
           start = nl + 1;
         }
         return v;
       }()) {
    // The header and the examples are never wrapped.
    if (line.starts_with("kelvarin serve — ") || line.starts_with("  kelvarin ") ||
        line.starts_with("  KELVARIN_")) {
      continue;
    }
    // Measures characters, as the layout code does, so a multi-byte character does not count more
    // than once. The usage line is not wrapped by the code but is held to the limit here as well.
    EXPECT_LE(char_count(line), 78u) << line;
  }
  // An example is printed with its whitespace folded.
  EXPECT_NE(serve.find("\nexamples:\n  # single-shard engine, Prometheus page on "
                       "127.0.0.1:8080/metrics:\n"
                       "  kelvarin serve --minimal --data-dir ./data --listen 127.0.0.1:50051\n"),
            std::string::npos)
      << serve;
}

// A command that is not in this build says so at the top of its help, below its header.
TEST(Help, CommandsNotInThisBuildSaySo) {
  // Walks the real table, so a new entry is covered without touching this test. The optional can
  // be dereferenced because each name comes from the table itself.
  for (const Command& c : commands()) {
    const std::string help = *command_help(c.name);
    const std::string header =
        "kelvarin " + std::string(c.name) + " — " + std::string(c.summary) + "\n\n";
    const std::string note = "Not in this build yet: running it fails with exit status 1.\n";
    // Comparing with the negated flag checks both directions: the note must stand right after the
    // header when the command is not built, and must not when it is.
    EXPECT_EQ(help.starts_with(header + note), !c.built) << help;
    // For built commands this adds that the note does not occur further down either.
    EXPECT_EQ(help.find(note) != std::string::npos, !c.built) << help;
  }
}

TEST(Help, NamesMatchExactly) {
  // Covers wrong case, a doubled space, an empty name, a prefix of a real name, a flag and a
  // trailing space. None is trimmed or corrected, so a caller has to join the words with single
  // spaces itself.
  for (const char* name : {"Serve", "config  export", "", "serv", "--help", "config export "}) {
    EXPECT_FALSE(command_help(name).has_value()) << name;
  }
  EXPECT_TRUE(command_help("config export").has_value());
  EXPECT_TRUE(command_help("admin merge-entities").has_value());
}

// No example shows a node reachable from other machines: a node without an authorization gate is
// open to whoever can connect.
TEST(Help, EveryExampleListensOnLoopback) {
  for (const Command& c : commands()) {
    for (const Example& e : c.examples) {
      // Folds whitespace first, so that one space follows the flag however the literal is written
      // and the search strings below can match.
      const std::string cmd = normalize_ws(e.command);
      // The trailing space makes the address start right after the match. "--listen " does not
      // match inside "--ui-listen ", where the two hyphens are followed by "ui", so each flag is
      // checked separately.
      for (const char* flag : {"--listen ", "--ui-listen "}) {
        const size_t at = cmd.find(flag);
        if (at == std::string::npos) continue;
        // Ten characters are enough for the two prefixes compared next, "127." and "[::1]"; substr
        // simply returns fewer when the command ends sooner.
        const std::string addr = cmd.substr(at + std::string(flag).size(), 10);
        EXPECT_TRUE(addr.starts_with("127.") || addr.starts_with("[::1]")) << cmd;
      }
      // Looks at the whole command, so it also catches the wildcard address when it is given
      // through some other option.
      EXPECT_EQ(cmd.find("0.0.0.0"), std::string::npos) << cmd;
    }
    for (const CommandOption& o : c.options) {
      // A default shown in the help is as likely to be copied as an example, so defaults are
      // checked for the wildcard address too.
      EXPECT_EQ(std::string(o.default_).find("0.0.0.0"), std::string::npos) << o.flag;
    }
  }
}

}  // namespace
}  // namespace kelvarin::app::cli
