// The executable's dispatch and exit statuses, run as a child process.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/cli.h"
#include "app/testutil/run_binary.h"
#include "common/temp_dir.h"
#include "common/testutil/file_bytes.h"

namespace kelvarin::app {
namespace {

using testutil::run_kelvarin;

const std::string kUnknownTail = ". Run `kelvarin help` for the command list.\n";

TEST(Dispatch, ExitStatusesAndStreams) {
  const std::string top = cli::top_level_help();
  const std::string serve_help = *cli::command_help("serve");
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;  // exact
    std::string err;  // exact
  };
  const Case cases[] = {
      {{}, 0, top, ""},
      {{"help"}, 0, top, ""},
      {{"-h"}, 0, top, ""},
      {{"--help"}, 0, top, ""},
      {{"--help", "serve"}, 0, top, ""},
      {{"version"}, 0, "kelvarin 0.1.0\n", ""},
      {{"--version", "extra"}, 0, "kelvarin 0.1.0\n", ""},
      {{"-V"}, 0, "kelvarin 0.1.0\n", ""},
      {{"help", "serve"}, 0, serve_help, ""},
      {{"serve", "--help"}, 0, serve_help, ""},
      {{"serve", "help"}, 0, serve_help, ""},
      {{"serve", "--data-dir", "/nonexistent/x", "-h"}, 0, serve_help, ""},
      {{"help", "config", "export"}, 0, *cli::command_help("config export"), ""},
      {{"keygen", "-h"}, 0, *cli::command_help("keygen"), ""},
      {{"help", "no", "such"}, 2, "", "kelvarin: unknown command 'no such'" + kUnknownTail},
      {{"help", "--help"}, 2, "", "kelvarin: unknown command '--help'" + kUnknownTail},
      {{"Serve"}, 2, "", "kelvarin: unknown command 'Serve'" + kUnknownTail},
      {{"serv"}, 2, "", "kelvarin: unknown command 'serv'" + kUnknownTail},
      {{"--data-dir", "/d"}, 2, "", "kelvarin: unknown command '--data-dir'" + kUnknownTail},
      {{""}, 2, "", "kelvarin: unknown command ''" + kUnknownTail},
      {{"config"}, 2, "", *cli::command_help("config") + "\n"},
      // The commands the help lists as not in this build fail as it says.
      {{"keygen"}, 1, "", "kelvarin keygen: this command is not available in this build yet\n"},
      {{"delegate", "--to", "x"},
       1,
       "",
       "kelvarin delegate: this command is not available in this build yet\n"},
      {{"admin", "wipe", "--all"},
       1,
       "",
       "kelvarin admin: this command is not available in this build yet\n"},
      {{"admin", "wipe", "--help"}, 0, *cli::command_help("admin wipe"), ""},
      {{"admin", "-h"}, 0, *cli::command_help("admin"), ""},
      {{"manual", "--help"}, 0, *cli::command_help("manual"), ""},
      {{"manual", "-h"}, 0, *cli::command_help("manual"), ""},
      {{"manual"}, 1, "", "kelvarin manual: the manual is not available in this build yet\n"},
  };
  for (const Case& c : cases) {
    const auto r = run_kelvarin(c.args);
    const std::string what = testing::PrintToString(c.args);
    EXPECT_EQ(r.status, c.status) << what;
    EXPECT_EQ(r.out, c.out) << what;
    EXPECT_EQ(r.err, c.err) << what;
  }
}

// A command whose result is its standard output fails when that output cannot be written (here a
// redirection to a full disk): status 1 and one line naming the failure, never a silent 0.
TEST(Dispatch, UnwritableStandardOutputIsAFailure) {
  const std::string tail = ": cannot write standard output: No space left on device\n";
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const Case cases[] = {
      {{}, "kelvarin" + tail},
      {{"--help"}, "kelvarin" + tail},
      {{"version"}, "kelvarin" + tail},
      {{"help", "serve"}, "kelvarin" + tail},
      {{"serve", "--help"}, "kelvarin" + tail},
      {{"keygen", "--help"}, "kelvarin" + tail},
      {{"config", "--help"}, "kelvarin config" + tail},
      {{"config", "show"}, "kelvarin config show" + tail},
      {{"config", "export"}, "kelvarin config export" + tail},
      {{"config", "export", "--help"}, "kelvarin config export" + tail},
  };
  for (const Case& c : cases) {
    const auto r = run_kelvarin(c.args, {}, "", "/dev/full");
    const std::string what = testing::PrintToString(c.args);
    EXPECT_EQ(r.status, 1) << what;
    EXPECT_EQ(r.err, c.err) << what;
  }
}

// An argument that is not UTF-8 is refused before any command runs: a data directory named with
// such bytes would otherwise be opened under two spellings, one per layer.
TEST(Dispatch, ArgumentsThatAreNotUtf8AreUsageErrors) {
  common::TempDir tmp("kv-utf8");
  const std::string raw = tmp.sub(
      "a\xff"
      "b");
  const std::string lossy = tmp.sub(
      "a\xef\xbf\xbd"
      "b");
  const auto r =
      run_kelvarin({"serve", "--minimal", "--data-dir", raw, "--listen", "127.0.0.1:0", "--no-ui"},
                   {{"HOME", tmp.path()}});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "kelvarin: argument \"" + lossy + "\" is not valid UTF-8 text\n");
  EXPECT_NE(::access(raw.c_str(), F_OK), 0);
  EXPECT_NE(::access(lossy.c_str(), F_OK), 0);
  const auto v = run_kelvarin({"version", "\xc3"});
  EXPECT_EQ(v.status, 2);
  EXPECT_EQ(v.err, "kelvarin: argument \"\xef\xbf\xbd\" is not valid UTF-8 text\n");
}

// A help request starts nothing: no data directory appears.
TEST(Dispatch, ServeHelpCreatesNothing) {
  common::TempDir tmp("kv-cli");
  const std::string dir = tmp.sub("data");
  const auto r = run_kelvarin({"serve", "--data-dir", dir, "--listen", "127.0.0.1:1", "--help"});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(::access(dir.c_str(), F_OK), 0);
}

// "help" after another argument is an ordinary argument of serve, not a help request.
TEST(Dispatch, HelpAfterAnArgumentReachesServe) {
  const auto r = run_kelvarin({"serve", "--data-dir", "/d", "help"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "kelvarin serve: unknown argument 'help'\n");
}

// Words and paths the operator passed come back in error lines with their control characters
// escaped: an escape sequence in them must not reach the terminal.
TEST(Dispatch, OutsideTextInMessagesIsEscaped) {
  common::TempDir tmp("kv-cli");
  const std::string file = tmp.sub("file");
  common::testutil::write_file(file, "x");
  const std::string esc = "\x1b]0;t\a";
  const std::string shown = "\\u{1b}]0;t\\u{7}";
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err_start;  // the first line of standard error, exactly
  };
  const Case cases[] = {
      {{esc}, 2, "kelvarin: unknown command '" + shown + "'" + kUnknownTail},
      {{"help", esc}, 2, "kelvarin: unknown command '" + shown + "'" + kUnknownTail},
      {{"serve", "--minimal", esc}, 2, "kelvarin serve: unknown argument '" + shown + "'\n"},
      {{"serve", "--config", "/nonexistent/" + esc},
       2,
       "kelvarin serve: config file /nonexistent/" + shown + " does not exist"},
      {{"config", esc}, 2, "kelvarin config: unknown command '" + shown + "'\n"},
      {{"config", "show", esc}, 2, "kelvarin config show: unknown argument '" + shown + "'\n"},
      {{"config", "export", esc}, 2, "kelvarin config export: unknown argument '" + shown + "'\n"},
      {{"config", "export", "--out", file + "/" + esc + "/c.yaml"},
       1,
       "kelvarin config export: cannot write " + file + "/" + shown + "/c.yaml: "},
      {{"config", "export", "--out", tmp.sub(esc + ".yaml")},
       0,
       "configuration reference written to " + tmp.sub(shown + ".yaml") + "\n"},
  };
  for (const Case& c : cases) {
    const auto r = run_kelvarin(c.args);
    EXPECT_EQ(r.status, c.status) << c.err_start;
    EXPECT_TRUE(r.err.starts_with(c.err_start)) << r.err;
    EXPECT_EQ(r.err.find('\x1b'), std::string::npos) << r.err;
  }
}

}  // namespace
}  // namespace kelvarin::app
