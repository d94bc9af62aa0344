// The minimal node as an operator runs it: a separate process on 127.0.0.1, a free port and a
// temporary data directory, driven by real clients.
//
// The node process is this test binary again, running only MinimalNodeChild.DISABLED_Serve (a
// test that ctest lists as disabled and never runs by itself), which serves until it is killed.
#include "server/minimal_node.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/core.h>
#include <google/protobuf/struct.pb.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/temp_dir.h"
#include "common/testutil/free_port.h"
#include "kelvarin/v1/query.grpc.pb.h"
#include "server/grpc_web.h"
#include "server/testutil/cypher_history.h"

extern char** environ;

namespace kelvarin::server {
namespace {

using common::testutil::free_port;

constexpr const char* kDataEnv = "KELVARIN_TEST_NODE_DATA_DIR";
constexpr const char* kListenEnv = "KELVARIN_TEST_NODE_LISTEN";
constexpr const char* kUiEnv = "KELVARIN_TEST_NODE_UI_LISTEN";

TEST(MinimalNodeChild, DISABLED_Serve) {
  const char* data = std::getenv(kDataEnv);
  const char* listen = std::getenv(kListenEnv);
  if (data == nullptr || listen == nullptr) GTEST_SKIP() << "runs only as a node process";
  // A test binary that crashes must not leave its node serving: the node ends with its parent.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() == 1) std::_Exit(1);
  MinimalNodeOptions o;
  o.data_dir = data;
  o.listen = listen;
  if (const char* ui = std::getenv(kUiEnv)) o.ui_listen = ui;
  std::_Exit(run_minimal_node(o));
}

std::string read_file(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// One node process over a data directory.
class NodeProcess {
 public:
  NodeProcess(const std::string& data_dir, const std::string& log_dir, bool console = false)
      : addr_("127.0.0.1:" + std::to_string(free_port())),
        ui_addr_(console ? "127.0.0.1:" + std::to_string(free_port()) : ""),
        out_(log_dir + "/node.out"),
        err_(log_dir + "/node.err") {
    std::vector<std::string> env_s;
    for (char** e = environ; *e; ++e) env_s.emplace_back(*e);
    env_s.push_back(std::string(kDataEnv) + "=" + data_dir);
    env_s.push_back(std::string(kListenEnv) + "=" + addr_);
    if (!ui_addr_.empty()) env_s.push_back(std::string(kUiEnv) + "=" + ui_addr_);
    std::vector<char*> env;
    for (auto& s : env_s) env.push_back(s.data());
    env.push_back(nullptr);
    std::string self = "/proc/self/exe";
    std::string filter = "--gtest_filter=MinimalNodeChild.DISABLED_Serve";
    std::string disabled = "--gtest_also_run_disabled_tests";
    char* argv[] = {self.data(), filter.data(), disabled.data(), nullptr};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, out_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, err_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    EXPECT_EQ(posix_spawn(&pid_, self.c_str(), &fa, nullptr, argv, env.data()), 0);
    posix_spawn_file_actions_destroy(&fa);
  }
  ~NodeProcess() { stop(SIGKILL); }

  const std::string& addr() const { return addr_; }
  const std::string& ui_addr() const { return ui_addr_; }
  std::string output() const { return read_file(out_) + read_file(err_); }

  // Waits until the node accepts gRPC connections; false when it exited or never answered.
  bool wait_ready() {
    auto channel = grpc::CreateChannel(addr_, grpc::InsecureChannelCredentials());
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return false;
      }
      if (channel->WaitForConnected(std::chrono::system_clock::now() +
                                    std::chrono::milliseconds(200))) {
        return true;
      }
    }
    return false;
  }

  // Sends the signal and reaps the process.
  void stop(int sig) {
    if (pid_ <= 0) return;
    ::kill(pid_, sig);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }

 private:
  std::string addr_;
  std::string ui_addr_;
  std::string out_, err_;
  pid_t pid_ = -1;
};

class MinimalNode : public ::testing::Test {
 protected:
  std::string data_dir() const { return dir_.sub("node"); }
  std::string logs() const { return dir_.path(); }

  common::TempDir dir_{"minimal-node"};
};

grpc::Status cypher(v1::QueryService::Stub& stub, const std::string& query,
                    v1::CypherResponse* out) {
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
  v1::CypherRequest req;
  req.set_query(query);
  return stub.ExecuteCypher(&ctx, req, out);
}

int64_t count_items(v1::QueryService::Stub& stub) {
  v1::CypherResponse out;
  grpc::Status st = cypher(stub, "MATCH (n:Item) RETURN count(n) AS c", &out);
  EXPECT_TRUE(st.ok()) << st.error_message();
  if (!st.ok() || out.rows_size() != 1) return -1;
  return out.rows(0).values(0).int_value();
}

TEST_F(MinimalNode, PythonClientLearnsTheSchemaThroughReflectionAndRunsCypher) {
  NodeProcess node(data_dir(), logs());
  ASSERT_TRUE(node.wait_ready()) << node.output();
  std::string cmd = std::string("/usr/bin/python3 ") + KELVARIN_SOURCE_DIR +
                    "/server/minimal_node_client.py " + node.addr() + " > " + logs() +
                    "/client.out 2>&1";
  int rc = std::system(cmd.c_str());
  EXPECT_EQ(rc, 0) << read_file(logs() + "/client.out") << "\nnode:\n" << node.output();
}

TEST_F(MinimalNode, RestartSeesEveryAcknowledgedWriteAfterSigtermAndSigkill) {
  int64_t acknowledged = 0;
  for (int sig : {SIGTERM, SIGKILL}) {
    SCOPED_TRACE(sig == SIGTERM ? "SIGTERM" : "SIGKILL");
    NodeProcess node(data_dir(), logs());
    ASSERT_TRUE(node.wait_ready()) << node.output();
    auto stub = v1::QueryService::NewStub(
        grpc::CreateChannel(node.addr(), grpc::InsecureChannelCredentials()));
    ASSERT_EQ(count_items(*stub), acknowledged);
    for (int i = 0; i < 20; ++i) {
      v1::CypherResponse out;
      grpc::Status st =
          cypher(*stub,
                 fmt::format("CREATE (n:Item {{uuid: '6f1c2b1e-0000-4000-8000-{:012x}', "
                             "i: {}}})",
                             acknowledged + 1, i),
                 &out);
      ASSERT_TRUE(st.ok()) << st.error_message();
      ++acknowledged;
    }
    // Ended right after the last acknowledgement, with no pause for background work.
    node.stop(sig);
  }
  NodeProcess node(data_dir(), logs());
  ASSERT_TRUE(node.wait_ready()) << node.output();
  auto stub = v1::QueryService::NewStub(
      grpc::CreateChannel(node.addr(), grpc::InsecureChannelCredentials()));
  EXPECT_EQ(count_items(*stub), acknowledged);
}

TEST_F(MinimalNode, StartupLinesAndTheMetricsPageOfItsShard) {
  NodeProcess node(data_dir(), logs(), /*console=*/true);
  ASSERT_TRUE(node.wait_ready()) << node.output();
  std::string page = logs() + "/metrics.txt";
  std::string cmd = "curl -sf -o " + page + " http://" + node.ui_addr() + "/metrics";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << node.output();
  EXPECT_NE(read_file(page).find("kelvarin_store_bytes_total{shard=\"0\"}"), std::string::npos)
      << read_file(page);

  std::string out = read_file(logs() + "/node.out");
  EXPECT_NE(out.find("kelvarin serve: listening on " + node.addr() +
                     " (single shard)\n"
                     "kelvarin serve: TLS OFF (plaintext) — pass --tls auto|manual to enable\n"),
            std::string::npos)
      << out;
  EXPECT_NE(read_file(logs() + "/node.err").find("kelvarin 0.1.0@"), std::string::npos);
}

TEST_F(MinimalNode, DeeplyNestedParametersAreRefusedAndTheNodeServesOn) {
  NodeProcess node(data_dir(), logs());
  ASSERT_TRUE(node.wait_ready()) << node.output();
  auto stub = v1::QueryService::NewStub(
      grpc::CreateChannel(node.addr(), grpc::InsecureChannelCredentials()));
  // Far deeper than the request decoder accepts: the conversion of parameters recurses per level
  // and must never see such a value.
  v1::CypherRequest req;
  req.set_query("MATCH (n) RETURN count(n) AS c");
  google::protobuf::Value* v = &(*req.mutable_params()->mutable_fields())["deep"];
  for (int i = 0; i < 5000; ++i) v = v->mutable_list_value()->add_values();
  v->set_number_value(1);
  grpc::ClientContext ctx;
  v1::CypherResponse out;
  grpc::Status st = stub->ExecuteCypher(&ctx, req, &out);
  EXPECT_FALSE(st.ok());
  EXPECT_EQ(count_items(*stub), 0) << node.output();
}

// Clients incrementing counters while the node is SIGKILLed twice: the calls in flight learn
// that their outcome is unknown (never a success or a failure they did not have), every
// acknowledged increment is there after the restart, and each unknown one, sent again under its
// request id to the restarted node, is applied exactly once in all: answered as a repeat when
// the killed node had applied it, applied now when it had not. Chunked increments cut between
// their chunks by the kill are completed by their retry, never applied twice.
TEST_F(MinimalNode, IncrementsCutBySigkillAreAppliedOnceWhenSentAgainAfterTheRestart) {
  using testing::CallOptions;
  using testing::HistoryCall;
  constexpr int kClients = 8, kCounters = 2, kRounds = 2;
  const char* increment = "MATCH (n {uuid: $u}) SET n.c = n.c + 1 RETURN n.c AS c";
  const char* chunked =
      "UNWIND [1, 2, 3] AS k CALL (k) { MATCH (n {uuid: $u}) SET n.c = n.c + 1 } "
      "IN TRANSACTIONS OF 1 ROWS; MATCH (n {uuid: $u}) RETURN n.c AS c";
  auto counter = [](int i) { return fmt::format("6f1c2b1e-0000-4000-8000-c0{:010x}", i); };
  auto script_of = [&](const HistoryCall& c) { return c.weight == 1 ? increment : chunked; };
  testing::History history;
  std::vector<HistoryCall> pending;  // calls whose outcome the kill left unknown
  // Sends every pending call again until it is answered; each answer is a known outcome.
  auto settle = [&](v1::QueryService::Stub& stub) {
    for (const HistoryCall& p : std::exchange(pending, {})) {
      CallOptions o;
      o.request_id = p.request_id;
      HistoryCall again = testing::run_call(stub, p, script_of(p), {{"u", counter(p.counter)}}, o);
      history.add(again);
      EXPECT_TRUE(again.code == grpc::StatusCode::OK ||
                  again.code == grpc::StatusCode::ALREADY_EXISTS)
          << again.request_id << ": " << static_cast<int>(again.code) << " " << again.message;
    }
  };
  for (int round = 0; round <= kRounds; ++round) {
    SCOPED_TRACE(fmt::format("round {}", round));
    NodeProcess node(data_dir(), logs());
    ASSERT_TRUE(node.wait_ready()) << node.output();
    auto stub = v1::QueryService::NewStub(
        grpc::CreateChannel(node.addr(), grpc::InsecureChannelCredentials()));
    if (round == 0) {
      for (int i = 0; i < kCounters; ++i) {
        HistoryCall made = testing::run_call(*stub, HistoryCall{}, "CREATE (:C {uuid: $u, c: 0})",
                                             {{"u", counter(i)}}, CallOptions{});
        ASSERT_EQ(made.code, grpc::StatusCode::OK) << made.message;
      }
    }
    settle(*stub);
    if (round == kRounds) {
      std::vector<int64_t> finals;
      for (int i = 0; i < kCounters; ++i) {
        CallOptions o;
        o.consistency = v1::LINEARIZABLE;
        HistoryCall read = testing::run_call(
            *stub, HistoryCall{}, "MATCH (n {uuid: $u}) RETURN n.c AS c", {{"u", counter(i)}}, o);
        ASSERT_EQ(read.code, grpc::StatusCode::OK) << read.message;
        ASSERT_TRUE(read.value);
        finals.push_back(*read.value);
      }
      for (const auto& f : testing::check_history(history.calls(), finals)) ADD_FAILURE() << f;
      break;
    }
    std::mutex mu;
    std::atomic<int> answered{0};
    {
      std::vector<std::jthread> clients;
      for (int c = 0; c < kClients; ++c) {
        clients.emplace_back([&, c] {
          auto mine = v1::QueryService::NewStub(
              grpc::CreateChannel(node.addr(), grpc::InsecureChannelCredentials()));
          for (int n = 0;; ++n) {
            HistoryCall call;
            call.client = c;
            call.kind = HistoryCall::Kind::Increment;
            call.counter = (c + n) % kCounters;
            call.weight = n % 4 == 3 ? 3 : 1;
            CallOptions o;
            o.request_id = fmt::format("round-{}-client-{}-call-{}", round, c, n);
            HistoryCall done =
                testing::run_call(*mine, call, script_of(call), {{"u", counter(call.counter)}}, o);
            history.add(done);
            if (done.code == grpc::StatusCode::OK) {
              answered.fetch_add(1);
              continue;
            }
            // The node is gone (or going): the outcome is for the restarted node to tell.
            if (testing::outcome_unknown(done.code)) {
              std::lock_guard lock(mu);
              pending.push_back(done);
            }
            return;
          }
        });
      }
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      while (answered.load() < 40 * kClients && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      node.stop(SIGKILL);
    }
  }
}

void write_file(const std::string& path, std::string_view bytes) {
  std::ofstream f(path, std::ios::binary);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// A browser-shaped call through curl, in both gRPC-Web forms: a write and a read reach the same
// store, and the trailers frame carries the status.
TEST_F(MinimalNode, GrpcWebCallsThroughCurlInBothForms) {
  NodeProcess node(data_dir(), logs());
  ASSERT_TRUE(node.wait_ready()) << node.output();
  // The request target in origin form, and in the absolute form that HTTP/1.1 servers accept too.
  const std::string origin = "/kelvarin.v1.QueryService/ExecuteCypher";
  const std::string absolute = "http://" + node.addr() + origin;
  struct Form {
    const char* name;
    grpc_web::Mode mode;
    const char* content_type;
    std::string target;
  };
  const Form forms[] = {
      {"binary", grpc_web::Mode::Binary, "application/grpc-web+proto", origin},
      {"text", grpc_web::Mode::Text, "application/grpc-web-text", origin},
      {"binary, absolute target", grpc_web::Mode::Binary, "application/grpc-web+proto", absolute},
      {"text, absolute target", grpc_web::Mode::Text, "application/grpc-web-text", absolute},
  };
  int created = 0;
  for (const auto& f : forms) {
    SCOPED_TRACE(f.name);
    for (std::string query :
         {fmt::format("CREATE (n:Item {{uuid: '6f1c2b1e-0000-4000-8000-{:012x}'}})", ++created),
          std::string("MATCH (n:Item) RETURN count(n) AS c")}) {
      v1::CypherRequest req;
      req.set_query(query);
      write_file(logs() + "/web.req", grpc_web::encode_frame(f.mode, 0, req.SerializeAsString()));
      std::string cmd =
          "curl -sf --http1.1 -X POST -H 'content-type: " + std::string(f.content_type) +
          "' -H 'x-grpc-web: 1' --data-binary @" + logs() + "/web.req -o " + logs() +
          "/web.resp --request-target '" + f.target + "' http://" + node.addr() + origin;
      ASSERT_EQ(std::system(cmd.c_str()), 0) << node.output();
      std::string body = read_file(logs() + "/web.resp");
      if (f.mode == grpc_web::Mode::Text) {
        auto raw = grpc_web::base64_decode(body);
        ASSERT_TRUE(raw) << body;
        body = *raw;
      }
      // Frames: flag byte, 4-byte big-endian length, payload.
      std::vector<std::pair<uint8_t, std::string>> frames;
      for (size_t pos = 0; pos + 5 <= body.size();) {
        uint32_t len = 0;
        for (int i = 1; i <= 4; ++i) len = (len << 8) | static_cast<uint8_t>(body[pos + i]);
        frames.emplace_back(static_cast<uint8_t>(body[pos]), body.substr(pos + 5, len));
        pos += 5 + len;
      }
      ASSERT_EQ(frames.size(), 2u) << body;
      EXPECT_EQ(frames[0].first, 0);
      EXPECT_EQ(frames[1].first, 0x80);
      EXPECT_NE(frames[1].second.find("grpc-status: 0\r\n"), std::string::npos) << frames[1].second;
      v1::CypherResponse resp;
      ASSERT_TRUE(resp.ParseFromString(frames[0].second));
      if (query.starts_with("CREATE")) {
        EXPECT_EQ(resp.summary().created_uuids_size(), 1);
      } else {
        ASSERT_EQ(resp.rows_size(), 1);
        EXPECT_EQ(resp.rows(0).values(0).int_value(), created);
      }
    }
  }
}

}  // namespace
}  // namespace kelvarin::server
