// Writes sent to a real `kelvarin serve --minimal` on 127.0.0.1 by a stock Python gRPC client,
// checked by what the node answers and by what it then stores.
#include <gtest/gtest.h>
#include <signal.h>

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

namespace kelvarin::app {
namespace {

using common::testutil::read_file;
using common::testutil::write_file;
using testutil::Child;

std::string shell_arg(const std::string& s) { return "'" + s + "'"; }

// One ExecuteCypher call: the script, its parameters as a JSON object (empty for none) and its
// request id (empty for none).
struct Call {
  std::string query;
  std::string params;
  std::string request_id;
};

std::string json_text(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// A node on a free loopback port over a data directory of the test's own, and the client that
// talks to it.
class Node {
 public:
  explicit Node(const common::TempDir& tmp)
      : tmp_(tmp), addr_("127.0.0.1:" + std::to_string(common::testutil::free_port())) {}

  ::testing::AssertionResult start() {
    child_ = std::make_unique<Child>(
        std::vector<std::string>{"serve", "--minimal", "--no-ui", "--data-dir", tmp_.sub("data"),
                                 "--listen", addr_},
        std::map<std::string, std::string>{{"HOME", tmp_.path()}});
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
    write_file(in, json);
    const std::string cmd = std::string("/usr/bin/python3 ") + KELVARIN_SOURCE_DIR +
                            "/app/node_calls.py " + addr_ + " " + shell_arg(gen_) + " < " +
                            shell_arg(in) + " > " + shell_arg(out) + " 2>&1";
    EXPECT_EQ(std::system(cmd.c_str()), 0) << read_file(out) << "\nnode:\n" << child_->err();
    std::vector<std::string> lines;
    std::istringstream text(read_file(out));
    for (std::string line; std::getline(text, line);) lines.push_back(line);
    return lines;
  }

  void kill(int sig) {
    child_->signal(sig);
    child_->wait();
  }

 private:
  const common::TempDir& tmp_;
  std::string addr_;
  std::string gen_;
  std::unique_ptr<Child> child_;
};

// A chunked write whose third chunk fails leaves its first two chunks stored. The caller must
// learn that from the answer: told only of the failure, it takes the script as not applied, and
// sending it again (or a corrected script under a new request id) writes those rows a second
// time.
//
// DISABLED: the engine's error for a write script that fails after some of its batches were
// applied carries no word of them (the node answers INTERNAL "type error: division by zero"
// alone), so the query service cannot tell the caller.
TEST(NodeWrites, DISABLED_AChunkedWriteThatFailsMidwaySaysWhatItApplied) {
  common::TempDir tmp("kv-e2e");
  Node node(tmp);
  ASSERT_TRUE(node.start());
  const auto answers = node.run({
      {"UNWIND [1, 2, 0, 4] AS i CALL (i) { CREATE (:Chunk {uuid: "
       "'6f1c2b1e-0000-4000-8000-00000000000' + toString(i), v: 10 / i}) } IN TRANSACTIONS OF 1 "
       "ROWS",
       "", ""},
      {"MATCH (c:Chunk) RETURN count(c)", "", ""},
  });
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_TRUE(answers[0].starts_with("INTERNAL ")) << answers[0];
  EXPECT_NE(answers[0].find("applied"), std::string::npos) << answers[0];
  EXPECT_EQ(answers[1], "OK {\"rows\": [[{\"intValue\": \"2\"}]], \"summary\": null}");
  node.kill(SIGTERM);
}

}  // namespace
}  // namespace kelvarin::app
