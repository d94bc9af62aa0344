// Test helper: `kelvarin serve --minimal` on a free loopback port over a data directory of the
// test's own, and a stock Python gRPC client (app/node_calls.py) that sends it ExecuteCypher calls.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "app/testutil/run_binary.h"
#include "common/temp_dir.h"
#include "common/testutil/file_bytes.h"
#include "common/testutil/free_port.h"

namespace kelvarin::app::testutil {

inline std::string shell_arg(const std::string& s) { return "'" + s + "'"; }

// One ExecuteCypher call: the script, its parameters as a JSON object (empty for none) and its
// request id (empty for none).
struct Call {
  std::string query;
  std::string params;
  std::string request_id;
};

inline std::string json_text(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// A node on a free loopback port over the data directory `data` under the test's own directory,
// and the client that talks to it. `env` is added to the node's environment.
class Node {
 public:
  explicit Node(const common::TempDir& tmp, std::map<std::string, std::string> env = {})
      : tmp_(tmp),
        addr_("127.0.0.1:" + std::to_string(common::testutil::free_port())),
        env_(std::move(env)) {
    env_["HOME"] = tmp_.path();
  }

  // Starts the node (again, after `stop`, over the same directory) without waiting for it.
  void launch() {
    child_ = std::make_unique<Child>(
        std::vector<std::string>{"serve", "--minimal", "--no-ui", "--data-dir", tmp_.sub("data"),
                                 "--listen", addr_},
        env_);
  }

  // Starts the node and waits until it serves.
  ::testing::AssertionResult start() {
    launch();
    if (!child_->wait_for_stdout("TLS OFF", 30000)) {
      return ::testing::AssertionFailure() << child_->out() << child_->err();
    }
    return ::testing::AssertionSuccess();
  }

  // The answer lines of `calls`, made one after another on one channel.
  std::vector<std::string> run(const std::vector<Call>& calls) {
    if (gen_.empty()) {
      gen_ = tmp_.sub("py");
      const std::string cmd = "mkdir -p " + shell_arg(gen_) + " && " + KELVARIN_PROTOC + " -I" +
                              shell_arg(std::string(KELVARIN_SOURCE_DIR) + "/proto") +
                              " --python_out=" + shell_arg(gen_) +
                              " kelvarin/v1/query.proto kelvarin/v1/records.proto "
                              "kelvarin/v1/search.proto kelvarin/v1/pack.proto";
      EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
    }
    std::string json = "[";
    for (const Call& c : calls) {
      if (json.size() > 1) json += ",";
      json += "{\"query\": " + json_text(c.query) +
              ", \"params\": " + (c.params.empty() ? std::string("null") : c.params) +
              ", \"request_id\": " + json_text(c.request_id) + "}";
    }
    json += "]";
    const std::string in = tmp_.sub("calls.json");
    const std::string out = tmp_.sub("answers.txt");
    common::testutil::write_file(in, json);
    const std::string cmd = std::string("/usr/bin/python3 ") + KELVARIN_SOURCE_DIR +
                            "/app/node_calls.py " + addr_ + " " + shell_arg(gen_) + " < " +
                            shell_arg(in) + " > " + shell_arg(out) + " 2>&1";
    EXPECT_EQ(std::system(cmd.c_str()), 0) << common::testutil::read_file(out) << "\nnode:\n"
                                           << child_->err();
    std::vector<std::string> lines;
    std::istringstream text(common::testutil::read_file(out));
    for (std::string line; std::getline(text, line);) lines.push_back(line);
    return lines;
  }

  // Sends `sig` and returns the exit status.
  int stop(int sig) {
    child_->signal(sig);
    return child_->wait();
  }

  // Waits for the node to end by itself and returns the exit status.
  int wait() { return child_->wait(); }
  const std::string& err() const { return child_->err(); }

 private:
  const common::TempDir& tmp_;
  std::string addr_;
  std::map<std::string, std::string> env_;
  std::string gen_;
  std::unique_ptr<Child> child_;
};

}  // namespace kelvarin::app::testutil
