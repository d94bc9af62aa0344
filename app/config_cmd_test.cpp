// `config show` and `config export`, run through the real executable so that streams and exit
// statuses are the ones an operator sees.
#include "app/config_cmd.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>

#include "app/cli.h"
#include "app/testutil/run_binary.h"
#include "common/temp_dir.h"
#include "common/testutil/file_bytes.h"

namespace kelvarin::app {
namespace {

using testutil::run_kelvarin;

TEST(ConfigShow, ListsOnlyWhatTheEnvironmentSets) {
  struct Case {
    std::map<std::string, std::string> env;
    std::string out;
  };
  const Case cases[] = {
      {{}, "all settings at default values (no KELVARIN_* overrides in this environment)\n"},
      {{{"KELVARIN_ENRICH_LANES", ""}},
       "all settings at default values (no KELVARIN_* overrides in this environment)\n"},
      {{{"KELVARIN_ENRICH_LANES", "8"}},
       "SETTING       VALUE  SOURCE  MUTABILITY\n"
       "enrich.lanes  8      env     startup only\n"},
      // Set to its default: still listed, it is set.
      {{{"KELVARIN_ENRICH_LANES", "32"}, {"KELVARIN_LLM_TIMEOUT_SECS", "600000"}},
       "SETTING           VALUE   SOURCE  MUTABILITY\n"
       "llm.timeout_secs  600000  env     runtime (cluster: Raft)\n"
       "enrich.lanes      32      env     startup only\n"},
      {{{"KELVARIN_EMBEDDER_CPU", ""}},
       "SETTING    VALUE  SOURCE  MUTABILITY\n"
       "embed.cpu  true   env     startup only\n"},
      // Control characters (C0, DEL, C1) are printed escaped, so that a value cannot drive the
      // terminal (retitle it, clear it, start a sequence); other characters stay as they are.
      {{{"KELVARIN_ENRICH_GROUP_PREFIX", "C:\\dir \"q\" \u00e9"},
        {"KELVARIN_PROMPTS_DIR",
         "/p\x1b]0;x\x07\n\x7f\xc2\x9b"
         "2J\t\r"}},
       "SETTING              VALUE                                  SOURCE  MUTABILITY\n"
       "enrich.group_prefix  C:\\dir \"q\" \u00e9                           env     startup only\n"
       "prompts.dir          /p\\u{1b}]0;x\\u{7}\\n\\u{7f}\\u{9b}2J\\t\\r  env     startup only\n"},
  };
  for (const Case& c : cases) {
    const auto r = run_kelvarin({"config", "show"}, c.env);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, "");
  }
}

TEST(ConfigCommand, UsageErrors) {
  const std::string config_help = *cli::command_help("config");
  const std::string show_help = *cli::command_help("config show");
  const std::string export_help = *cli::command_help("config export");
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string err;
  };
  const Case cases[] = {
      {{"config"}, 2, "", config_help + "\n"},
      {{"config", "help"}, 0, config_help, ""},
      {{"config", "-h"}, 0, config_help, ""},
      {{"config", "bogus"},
       2,
       "",
       "kelvarin config: unknown command 'bogus'\n\n" + config_help + "\n"},
      {{"config", "show", "--help", "x"}, 0, show_help, ""},
      {{"config", "show", "x"},
       2,
       "",
       "kelvarin config show: unknown argument 'x'\n\n" + show_help + "\n"},
      {{"config", "export", "--out"},
       2,
       "",
       "kelvarin config export: --out requires a value\n\n" + export_help + "\n"},
      {{"config", "export", "extra"},
       2,
       "",
       "kelvarin config export: unknown argument 'extra'\n\n" + export_help + "\n"},
      {{"config", "export", "--help", "--bad"}, 0, export_help, ""},
  };
  for (const Case& c : cases) {
    const auto r = run_kelvarin(c.args);
    const std::string what = testing::PrintToString(c.args);
    EXPECT_EQ(r.status, c.status) << what;
    EXPECT_EQ(r.out, c.out) << what;
    EXPECT_EQ(r.err, c.err) << what;
  }
}

TEST(ConfigExport, ReferenceText) {
  const auto r = run_kelvarin({"config", "export"});
  ASSERT_EQ(r.status, 0);
  const std::string& ref = r.out;
  EXPECT_TRUE(ref.starts_with("# kelvarin configuration reference — kelvarin 0.1.0\n#\n# "));
  EXPECT_NE(ref.find("\n\ncluster:\n"
                     "\n"
                     "  # On-disk store directory for this node. Required; fixed for the process\n"
                     "  # lifetime.\n"
                     "  # type: string\n"
                     "  # flag: kelvarin serve --data-dir\n"
                     "  # mutability: startup only\n"
                     "  data_dir: \"\"  # from: default\n"),
            std::string::npos)
      << ref;
  for (const char* line :
       {"\n  owner_shards: 0  # from: default\n", "\n  ui_enabled: true  # from: default\n",
        "\n  ui_listen: \"127.0.0.1:8080\"  # from: default\n",
        "\n  tls_mode: \"off\"  # from: default\n",
        "\n\nsplit:\n\n  quiesce:\n\n    # Poll interval of the shard-split quiesce barrier.\n"
        "    # type: duration, whole milliseconds (unsigned integer)\n"
        "    # env: KELVARIN_SPLIT_QUIESCE_POLL_MS\n    # mutability: startup only\n"
        "    poll_ms: 20  # from: default\n",
        "\n  # type: unsigned integer >= 1\n  # env: KELVARIN_ENRICH_LANES\n",
        "\n  # type: enum (one of: stream | batch)\n",
        "\n  # type: flag — set the env var (any value) to enable, leave it unset to disable\n",
        "\n  # mutability: runtime (cluster: Raft)\n"}) {
    EXPECT_NE(ref.find(line), std::string::npos) << line;
  }
  // Sections in the order of first appearance.
  size_t last = 0;
  for (const char* section : {"\ncluster:\n", "\nllm:\n", "\nenrich:\n", "\ndream:\n", "\nembed:\n",
                              "\nprompts:\n", "\nsplit:\n"}) {
    const size_t at = ref.find(section);
    ASSERT_NE(at, std::string::npos) << section;
    EXPECT_GT(at, last) << section;
    last = at;
  }
  // Every comment line of a doc stays within 74 bytes after "# ".
  size_t start = 0;
  while (start < ref.size()) {
    const size_t nl = ref.find('\n', start);
    const std::string line = ref.substr(start, nl - start);
    start = nl + 1;
    const size_t hash = line.find("# ");
    if (hash != std::string::npos && line.find_first_not_of(' ') == hash &&
        line.find("# type: ") == std::string::npos) {
      EXPECT_LE(line.size() - hash - 2, 74u) << line;
    }
  }
}

TEST(ConfigExport, ValuesFromTheEnvironment) {
  const auto r = run_kelvarin({"config", "export"}, {{"KELVARIN_ENRICH_BATCH_DISABLE", "false"},
                                                     {"KELVARIN_ENRICH_LANES", ""},
                                                     {"KELVARIN_LLM_TIMEOUT_SECS", "1.5"},
                                                     {"KELVARIN_PROMPTS_DIR", "a\"b\\c"}});
  ASSERT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("\n  batch_disable: true  # from: env\n"), std::string::npos);
  EXPECT_NE(r.out.find("\n  lanes: 32  # from: default\n"), std::string::npos);
  EXPECT_NE(r.out.find("\n  timeout_secs: 1.5  # from: env\n"), std::string::npos);
  EXPECT_NE(r.out.find("\n  dir: \"a\\\"b\\\\c\"  # from: env\n"), std::string::npos);
}

// The help's own example names a file under a directory a fresh machine does not have: the
// missing directories are created, owner-only.
TEST(ConfigExport, OutCreatesMissingDirectories) {
  common::TempDir tmp("kv-export");
  const std::string path = tmp.path() + "/home/.config/kelvarin/config.yaml";
  const std::string first = tmp.sub("first.yaml");
  const auto r = run_kelvarin({"config", "export", "--out", first, "--out", path});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "configuration reference written to " + path + "\n");
  EXPECT_EQ(common::testutil::read_file(path), run_kelvarin({"config", "export"}).out);
  EXPECT_NE(::access(first.c_str(), F_OK), 0);
  for (const std::string& dir : {tmp.path() + "/home", tmp.path() + "/home/.config",
                                 tmp.path() + "/home/.config/kelvarin"}) {
    struct stat st {};
    ASSERT_EQ(::stat(dir.c_str(), &st), 0) << dir;
    EXPECT_EQ(st.st_mode & 0777, 0700u) << dir;
  }
  // An existing file is replaced.
  common::testutil::write_file(path, std::string(100000, 'x'));
  ASSERT_EQ(run_kelvarin({"config", "export", "--out", path}).status, 0);
  EXPECT_EQ(common::testutil::read_file(path), run_kelvarin({"config", "export"}).out);
}

// The examples of the config commands write through --out, which creates the directories; a
// shell redirection into ~/.config/kelvarin fails on a fresh machine.
TEST(ConfigExport, ExamplesWriteThroughOut) {
  for (const char* name : {"config", "config export"}) {
    for (const cli::Example& e : cli::find_command(name)->examples) {
      EXPECT_EQ(std::string(e.command).find('>'), std::string::npos) << e.command;
      EXPECT_NE(std::string(e.command).find("--out "), std::string::npos) << e.command;
    }
  }
}

// A value with a line break cannot be written so that it reads back: the export is refused with
// status 1, and neither standard output nor the --out file gets a reference that would read back
// as other settings.
TEST(ConfigExport, LineBreakInAValueIsRefused) {
  common::TempDir tmp("kv-export");
  const std::string path = tmp.sub("config.yaml");
  const std::map<std::string, std::string> env{{"KELVARIN_PROMPTS_DIR", "/srv/p\nlanes: 999"}};
  const std::string err =
      "kelvarin config export: the value of prompts.dir (KELVARIN_PROMPTS_DIR) holds a line "
      "break, which a configuration file value cannot hold; nothing was written\n";
  auto r = run_kelvarin({"config", "export"}, env);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, err);
  r = run_kelvarin({"config", "export", "--out", path}, env);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, err);
  EXPECT_NE(::access(path.c_str(), F_OK), 0);
}

TEST(ConfigExport, UnwritablePathFailsWithStatusOne) {
  common::TempDir tmp("kv-export");
  common::testutil::write_file(tmp.sub("file"), "x");
  const std::string path = tmp.sub("file") + "/below/config.yaml";
  const auto r = run_kelvarin({"config", "export", "--out", path});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(r.err.starts_with("kelvarin config export: cannot write " + path + ": ")) << r.err;
}

// A write that fails part way, as on a full disk (here: a file size limit the reference does not
// fit in), fails with status 1 and leaves the file that was there as it was, with nothing beside
// it.
TEST(ConfigExport, FailedWriteKeepsTheOldFile) {
  common::TempDir tmp("kv-export");
  const std::string path = tmp.sub("config.yaml");
  common::testutil::write_file(path, "enrich:\n  lanes: 8\n");
  ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    const rlimit limit{4096, 4096};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    ::signal(SIGXFSZ, SIG_IGN);  // the write fails with EFBIG instead of ending the process
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, STDOUT_FILENO);
    ::dup2(null, STDERR_FILENO);
    ::execl(KELVARIN_BIN, KELVARIN_BIN, "config", "export", "--out", path.c_str(),
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_EQ(common::testutil::read_file(path), "enrich:\n  lanes: 8\n");
  size_t entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(tmp.path())) {
    ++entries;
  }
  EXPECT_EQ(entries, 1u);

  // Without the limit the file is replaced, keeping its mode.
  ASSERT_EQ(run_kelvarin({"config", "export", "--out", path}).status, 0);
  EXPECT_EQ(common::testutil::read_file(path), run_kelvarin({"config", "export"}).out);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}

}  // namespace
}  // namespace kelvarin::app
