// The serve command's checks before a node starts, run through the real executable: every
// refusal exits with status 2 and leaves no trace (no data directory, no bound port).
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "app/testutil/run_binary.h"
#include "common/temp_dir.h"
#include "common/testutil/file_bytes.h"
#include "common/testutil/free_port.h"

namespace kelvarin::app {
namespace {

using testutil::run_kelvarin;

class ServeChecks : public testing::Test {
 protected:
  std::vector<std::string> args(std::vector<std::string> more) const {
    std::vector<std::string> v{"serve", "--data-dir", data_, "--listen", "127.0.0.1:1"};
    v.insert(v.end(), more.begin(), more.end());
    return v;
  }
  std::map<std::string, std::string> env(std::map<std::string, std::string> more = {}) const {
    more.emplace("HOME", tmp_.path());  // no config file is found there
    return more;
  }
  bool data_dir_exists() const { return ::access(data_.c_str(), F_OK) == 0; }

  common::TempDir tmp_{"kv-serve"};
  std::string data_ = tmp_.sub("data");
};

TEST_F(ServeChecks, RefusalsBeforeAnythingStarts) {
  const std::string pubkey(64, 'a');
  struct Case {
    std::vector<std::string> extra;
    std::map<std::string, std::string> env;
    std::string err_start;
  };
  const Case cases[] = {
      {{"--minimal", "--config"}, {}, "kelvarin serve: --config requires a value\n"},
      {{"--minimal", "--config", "/nonexistent/k.yaml"}, {}, "kelvarin serve: config file "},
      {{"--minimal", "--bogus"}, {}, "kelvarin serve: unknown argument '--bogus'\n"},
      {{"--minimal"},
       {{"KELVARIN_ENRICH_SCHEDULE", "fast"}},
       "kelvarin serve: enrichment scheduler config is invalid: unknown enrichment schedule "
       "\"fast\" — expected \"stream\" or \"batch\"\n(KELVARIN_ENRICH_SCHEDULE=stream|batch; see "
       "`kelvarin config export` for every enrich.* setting and its default)\n"},
      {{"--minimal"},
       {{"KELVARIN_ENRICH_FLUSH_MAX_AGE_MS", "-5"}},
       "kelvarin serve: enrichment scheduler config is invalid: KELVARIN_ENRICH_FLUSH_MAX_AGE_MS "
       "must be >= 0\n"},
      {{"--minimal"},
       {{"KELVARIN_ENRICH_FLUSH_MAX_AGE_MS", "1.5"}},
       "kelvarin serve: enrichment scheduler config is invalid: "
       "KELVARIN_ENRICH_FLUSH_MAX_AGE_MS=\"1.5\" is not an integer: invalid digit found in "
       "string\n"},
      {{"--minimal"},
       {{"KELVARIN_ENRICH_FLUSH_TRIGGER_EPISODES", "abc"}},
       "kelvarin serve: enrichment scheduler config is invalid: "
       "KELVARIN_ENRICH_FLUSH_TRIGGER_EPISODES=\"abc\" is not a non-negative integer: invalid "
       "digit found in string\n"},
      {{"--minimal", "--custodian-pubkey", pubkey},
       {},
       "kelvarin serve: --custodian-pubkey asks for an authorization gate, and this node has "
       "none yet"},
      {{"--minimal", "--tls", "auto"},
       {},
       "kelvarin serve: --tls auto|manual is not available for the single-shard node yet"},
      // The metrics page and the gRPC port on one port: the node could never start.
      {{"--minimal", "--ui-listen", "127.0.0.1:1"},
       {},
       "kelvarin serve: --ui-listen 127.0.0.1:1 and --listen 127.0.0.1:1 name the same port; "
       "give the metrics page another port, or pass --no-ui\n"},
      {{"--minimal", "--ui-listen", "0.0.0.0:1"},
       {},
       "kelvarin serve: --ui-listen 0.0.0.0:1 and --listen 127.0.0.1:1 name the same port"},
      // An empty directory name would put the stores in the working directory.
      {{"--minimal", "--data-dir", ""},
       {},
       "kelvarin serve: --data-dir must name a directory, got an empty path\n"},
  };
  for (const Case& c : cases) {
    const auto r = run_kelvarin(args(c.extra), env(c.env));
    const std::string what = testing::PrintToString(c.extra) + testing::PrintToString(c.env);
    EXPECT_EQ(r.status, 2) << what << r.err;
    EXPECT_EQ(r.out, "") << what;
    EXPECT_TRUE(r.err.starts_with(c.err_start)) << what << "\n" << r.err;
    EXPECT_FALSE(data_dir_exists()) << what;
  }
}

// Only the bare single-shard engine runs today; the cluster shapes say so and start nothing.
TEST_F(ServeChecks, ShapeChoice) {
  struct Case {
    std::vector<std::string> extra;
    std::map<std::string, std::string> env;
    std::string err;
  };
  const std::string member =
      "kelvarin serve: the cluster-member node shape is not built yet; only the bare "
      "single-shard engine runs (--minimal, without --node-id, --peers, --meta-members or their "
      "KELVARIN_* variables)\n";
  const Case cases[] = {
      {{},
       {},
       "kelvarin serve: the self-hosted single-node cluster is not built yet; pass --minimal for "
       "the bare single-shard engine\n"},
      {{"--minimal", "--peers", "0=http://127.0.0.1:1", "--node-id", "0"}, {}, member},
      {{"--minimal"}, {{"KELVARIN_NODE_ID", "3"}}, member},
      {{"--minimal"}, {{"KELVARIN_META_MEMBERS", "1"}}, member},
  };
  for (const Case& c : cases) {
    const auto r = run_kelvarin(args(c.extra), env(c.env));
    const std::string what = testing::PrintToString(c.extra) + testing::PrintToString(c.env);
    EXPECT_EQ(r.status, 1) << what;
    EXPECT_EQ(r.out, "") << what;
    EXPECT_EQ(r.err, c.err) << what;
    EXPECT_FALSE(data_dir_exists()) << what;
  }
}

// A schedule variable set by the configuration file is checked like one set in the environment.
TEST_F(ServeChecks, ScheduleFromTheConfigFileIsChecked) {
  const std::string path = tmp_.sub("bad.yaml");
  common::testutil::write_file(path, "enrich:\n  schedule: fast\n");
  const auto r = run_kelvarin(args({"--minimal"}), env({{"KELVARIN_CONFIG", path}}));
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("unknown enrichment schedule \"fast\""), std::string::npos) << r.err;
  EXPECT_FALSE(data_dir_exists());
}

// The accepted spellings of the schedule pass the checks (and the node goes on to start).
TEST_F(ServeChecks, AcceptedScheduleSpellings) {
  common::testutil::write_file(data_, "not a directory");  // the node stops at the store
  for (const char* schedule : {" Batch ", "stream", "deferred", ""}) {
    const auto r = run_kelvarin(args({"--minimal", "--no-ui"}),
                                env({{"KELVARIN_ENRICH_SCHEDULE", schedule},
                                     {"KELVARIN_ENRICH_FLUSH_MAX_AGE_MS", " 1500 "}}));
    EXPECT_EQ(r.status, 1) << schedule << r.err;
    EXPECT_EQ(r.err.find("enrichment scheduler"), std::string::npos) << r.err;
  }
}

// Text of the configuration file is printed escaped, so that a file handed to the operator cannot
// drive the terminal (retitle it, clear it) through the lines that name what it holds.
TEST_F(ServeChecks, ConfigFileTextReachesTheTerminalEscaped) {
  const std::string path = tmp_.sub("odd.yaml");
  common::testutil::write_file(path,
                               "\x1b]0;owned\x07: 1\n"
                               "enrich:\n  lan\xc2\x9b"
                               "2Jes: 2\n"
                               "cluster:\n  listen\t: 1\n");
  // The unknown argument stops the command after the file is read.
  const auto r = run_kelvarin(args({"--minimal", "--bogus"}), env({{"KELVARIN_CONFIG", path}}));
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "config: warning: \\u{1b}]0;owned\\u{7} in " + path +
                       " is not a known setting — ignored\n"
                       "config: warning: enrich.lan\\u{9b}2Jes in " +
                       path +
                       " is not a known setting — ignored\n"
                       "config: warning: cluster.listen in " +
                       path +
                       " has no env var and cannot be set from a file (it is a serve flag) — "
                       "ignored\n"
                       "kelvarin serve: unknown argument '--bogus'\n");
}

// Values of the configuration file named in a refusal are escaped too, control characters written
// as UTF-8 (C1) included: the quoted texts and the peer lists alike.
TEST_F(ServeChecks, ConfigFileValuesInRefusalsAreEscaped) {
  const std::string path = tmp_.sub("odd.yaml");
  struct Case {
    std::string file;
    std::string err_start;
  };
  const Case cases[] = {
      {"oops\xc2\x9b\n", "kelvarin serve: config file " + path +
                             ": line 1: expected `key: value`, got \"oops\\u{9b}\"\n"},
      {"cluster:\n  peers: \xc2\x9b"
       "2J\n",
       "kelvarin serve: peer '\\u{9b}2J' is not 'node_id=addr'\n"},
      {"cluster:\n  peers: \x1b[2J=http://127.0.0.1:1\n",
       "kelvarin serve: peer id '\\u{1b}[2J' is not a u64\n"},
      {"cluster:\n  meta_members: 1,\xc2\x9b\n",
       "kelvarin serve: meta member '\\u{9b}' is not a u64\n"},
      {"cluster:\n  node_id: \xc2\x9b"
       "5\n",
       "kelvarin serve: invalid KELVARIN_NODE_ID \"\\u{9b}5\"\n"},
      {"enrich:\n  flush_max_age_ms: \xc2\x9b\n",
       "kelvarin serve: enrichment scheduler config is invalid: "
       "KELVARIN_ENRICH_FLUSH_MAX_AGE_MS=\"\\u{9b}\" is not an integer: invalid digit found in "
       "string\n"},
  };
  for (const Case& c : cases) {
    common::testutil::write_file(path, c.file);
    const auto r = run_kelvarin(args({"--minimal"}), env({{"KELVARIN_CONFIG", path}}));
    EXPECT_EQ(r.status, 2) << c.file;
    EXPECT_TRUE(r.err.starts_with(c.err_start)) << c.file << "\n" << r.err;
    EXPECT_FALSE(data_dir_exists()) << c.file;
  }
}

// The gRPC port and the metrics page may share a port number only on addresses the system keeps
// apart: an IPv4-mapped IPv6 address is its IPv4 address, [::] takes every address, 0.0.0.0 only
// the IPv4 ones. A pair that would clash is refused before anything binds; a pair that would not
// goes on to start (and stops at the store, here a file).
TEST_F(ServeChecks, APortSharedWithTheMetricsPageIsRefusedOnlyWhereTheAddressesMeet) {
  common::testutil::write_file(data_, "not a directory");
  const std::string port = std::to_string(common::testutil::free_port());
  struct Case {
    std::string listen;
    std::string ui;
    bool refused;
  };
  const Case cases[] = {
      {"127.0.0.1", "[::ffff:127.0.0.1]", true},
      {"[::ffff:127.0.0.1]", "127.0.0.1", true},
      {"[::]", "127.0.0.1", true},
      {"127.0.0.1", "0.0.0.0", true},
      {"[::1]", "0.0.0.0", false},
      {"0.0.0.0", "[::1]", false},
      {"[::1]", "127.0.0.1", false},
  };
  for (const Case& c : cases) {
    const std::string listen = c.listen + ":" + port;
    const std::string ui = c.ui + ":" + port;
    const auto r = run_kelvarin(
        {"serve", "--minimal", "--data-dir", data_, "--listen", listen, "--ui-listen", ui}, env());
    const bool said = r.err.find("name the same port") != std::string::npos;
    EXPECT_EQ(r.status, c.refused ? 2 : 1) << listen << " " << ui << "\n" << r.err;
    EXPECT_EQ(said, c.refused) << listen << " " << ui << "\n" << r.err;
    EXPECT_EQ(r.err.find("admin UI failed"), std::string::npos) << listen << " " << ui << r.err;
  }
}

// Without an authorization gate, an address other machines can reach gets a warning line.
TEST_F(ServeChecks, WarnsWhenListeningBeyondLoopback) {
  common::testutil::write_file(data_, "not a directory");  // the node stops at the store
  auto r = run_kelvarin({"serve", "--minimal", "--data-dir", data_, "--listen", "0.0.0.0:1",
                         "--ui-listen", "0.0.0.0:2"},
                        env());
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("kelvarin serve: WARNING: the gRPC port listens on 0.0.0.0:1, which is "
                       "not a loopback address, and no authorization gate exists"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("kelvarin serve: WARNING: the metrics page listens on 0.0.0.0:2"),
            std::string::npos)
      << r.err;

  // The metrics page on a loopback port of its own: on the default 8080 the page failed to bind
  // whenever anything else held that port, and while it held it, took it from anyone else.
  const std::string ui = "127.0.0.1:" + std::to_string(common::testutil::free_port());
  r = run_kelvarin(args({"--minimal", "--ui-listen", ui}), env());
  EXPECT_EQ(r.err.find("WARNING"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("admin UI failed"), std::string::npos) << r.err;
  EXPECT_TRUE(
      r.out.starts_with("kelvarin serve: config: no config file found (searched: " + tmp_.path() +
                        "/.config/kelvarin/config.yaml); using env + defaults\n"
                        "kelvarin serve: admin UI on http://" +
                        ui + "\n"))
      << r.out;
}

}  // namespace
}  // namespace kelvarin::app
