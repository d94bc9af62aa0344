// ExecuteCypher calls that carry a lot, through the node's listener on 127.0.0.1 and a real gRPC
// client: answers above the largest one the service gives (set low here; the node's own bound is
// what gRPC can serialize, and gRPC aborts the process on a larger answer), requests above the
// listener's receive limit. Each is answered with a clear status and the node keeps answering.
#include <fmt/core.h>
#include <google/protobuf/struct.pb.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "common/temp_dir.h"
#include "exec/engine.h"
#include "kelvarin/v1/query.grpc.pb.h"
#include "server/coordinator.h"
#include "server/listener.h"
#include "server/query_service.h"

namespace kelvarin::server {
namespace {

// Tuned together with the row counts below: a read row holds a 36-byte uuid and 1000 bytes of
// text, about 1,050 bytes encoded, so 50 rows (about 52 KB) fit in 65536 and 80 rows (about 84 KB)
// do not. The expected message spells the number out, so it changes with this constant.
constexpr uint64_t kAnswerBound = 64 * 1024;
constexpr size_t kReceiveBound = 256 * 1024;

class QueryAnswerLimit : public ::testing::Test {
 protected:
  void SetUp() override {
    ::testing::internal::CaptureStderr();
    auto engine = exec::Engine::open(dir_.sub("node"));
    (void)::testing::internal::GetCapturedStderr();
    // A failed ASSERT leaves SetUp early and skips the test body, but gtest still runs TearDown,
    // which is why that checks `listener_` for null.
    ASSERT_TRUE(engine) << engine.error().display();
    coordinator_ = Coordinator::single_engine(std::move(*engine), 0);
    service_ = make_query_service(coordinator_, kAnswerBound);
    ListenerOptions lo;
    // Port 0 lets the system pick a free port, so the address to dial is known only once the
    // listener has started.
    lo.listen = "127.0.0.1:0";
    lo.max_receive_message_bytes = kReceiveBound;
    listener_ = std::make_unique<Listener>(std::move(lo));
    listener_->add_service(service_.get());
    ASSERT_TRUE(listener_->start());
    grpc::ChannelArguments args;
    // -1 lifts the client's own size limits, so a RESOURCE_EXHAUSTED seen here comes from the
    // server's side.
    args.SetMaxReceiveMessageSize(-1);
    args.SetMaxSendMessageSize(-1);
    stub_ = v1::QueryService::NewStub(grpc::CreateCustomChannel(
        listener_->local_address(), grpc::InsecureChannelCredentials(), args));
  }
  void TearDown() override {
    if (listener_) listener_->shutdown();
  }

  grpc::Status call(const std::string& query, const google::protobuf::Struct& params,
                    v1::CypherResponse* out) {
    grpc::ClientContext ctx;
    // A node that stops answering fails the test with a status instead of hanging it.
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(60));
    v1::CypherRequest req;
    req.set_query(query);
    *req.mutable_params() = params;
    return stub_->ExecuteCypher(&ctx, req, out);
  }

  // Goes through the same client, so each count also shows that the node still answers. A failed
  // call leaves no rows and gives -1, which no expected count equals.
  int64_t count(const std::string& label) {
    v1::CypherResponse out;
    grpc::Status st = call(fmt::format("MATCH (n:{}) RETURN count(n) AS c", label), {}, &out);
    EXPECT_TRUE(st.ok()) << st.error_message();
    return out.rows_size() == 1 ? out.rows(0).values(0).int_value() : -1;
  }

  // Members are destroyed in reverse order: the listener goes before the service it was handed as
  // a raw pointer, and the directory goes last.
  common::TempDir dir_{"query-answer-limit"};
  std::shared_ptr<Coordinator> coordinator_;
  std::unique_ptr<grpc::Service> service_;
  std::unique_ptr<Listener> listener_;
  std::unique_ptr<v1::QueryService::Stub> stub_;
};

// `n` rows of `text_bytes` each: an answer of about n x text_bytes bytes.
google::protobuf::Struct rows_param(int n, size_t text_bytes, int first_uuid = 0) {
  google::protobuf::Struct p;
  // The text travels once, as its own parameter, and the query repeats it per row, so 80 rows make
  // a large answer from a request far below the receive limit.
  auto* rows = (*p.mutable_fields())["rows"].mutable_list_value();
  for (int i = 0; i < n; ++i) {
    auto* row = rows->add_values()->mutable_struct_value();
    (*row->mutable_fields())["u"].set_string_value(
        fmt::format("a115e2ed-0000-4000-8000-{:012d}", first_uuid + i));
  }
  (*p.mutable_fields())["text"].set_string_value(std::string(text_bytes, 't'));
  return p;
}

TEST_F(QueryAnswerLimit, AnAnswerTooLargeIsRefusedWithWhatHappened) {
  struct Case {
    const char* name;
    std::string query;
    int rows;
    grpc::StatusCode code;
    // The start of the message; empty for an answer given.
    std::string message;
    // W nodes in the store afterwards.
    int64_t written;
  };
  const std::string read = "UNWIND $rows AS r RETURN r.u AS u, $text AS t";
  const std::string write = "UNWIND $rows AS r CREATE (w:W {uuid: r.u, t: $text}) RETURN w.t";
  const std::string too_large = "the answer is larger than the 65536 bytes one response may carry";
  // The cases share one store and run in order, so `written` is cumulative: 50, then 50 + 80 = 130
  // although that answer was refused, then 210.
  const Case cases[] = {
      {"a read under the bound", read, 50, grpc::StatusCode::OK, "", 0},
      {"a read over the bound", read, 80, grpc::StatusCode::RESOURCE_EXHAUSTED, too_large, 0},
      {"a write answered under the bound", write, 50, grpc::StatusCode::OK, "", 50},
      {"a write answered over the bound", write, 80, grpc::StatusCode::RESOURCE_EXHAUSTED,
       "the script's writes were applied at raft index ", 130},
      {"a write returning nothing", "UNWIND $rows AS r CREATE (:W {uuid: r.u, t: $text})", 80,
       grpc::StatusCode::OK, "", 210},
      // Nothing to write: what the script computed is refused like a read's answer.
      {"a write that changes nothing",
       "MATCH (w:Nothing) SET w.t = 1; UNWIND $rows AS r RETURN r.u, $text", 80,
       grpc::StatusCode::RESOURCE_EXHAUSTED, too_large, 210},
  };
  // Moves past each case's rows, reads included (0, 50, 130, 180, 260, 340), so no case reuses a
  // uuid.
  int next = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    v1::CypherResponse out;
    grpc::Status st = call(c.query, rows_param(c.rows, 1000, next), &out);
    next += c.rows;
    EXPECT_EQ(st.error_code(), c.code) << st.error_message();
    if (c.code == grpc::StatusCode::OK) {
      EXPECT_LE(out.ByteSizeLong(), kAnswerBound);
      // A script without RETURN has no columns, hence no rows to compare.
      if (!out.columns().empty()) {
        EXPECT_EQ(out.rows_size(), c.rows);
      }
    } else {
      // `rfind(..., 0) == 0` tests for a prefix; the expected text stops before the raft index,
      // which is not fixed here.
      EXPECT_EQ(st.error_message().rfind(c.message, 0), 0u) << st.error_message();
      EXPECT_NE(st.error_message().find("fewer or smaller rows"), std::string::npos);
      // When writes were applied, the size reason follows that news instead of opening the
      // message.
      if (c.message != too_large) {
        EXPECT_NE(st.error_message().find(too_large), std::string::npos) << st.error_message();
      }
    }
    EXPECT_EQ(count("W"), c.written);
  }
}

TEST_F(QueryAnswerLimit, ARequestOverTheReceiveLimitIsRefusedAndTheNodeKeepsAnswering) {
  v1::CypherResponse out;
  grpc::Status st = call("UNWIND $rows AS r CREATE (:R {uuid: r.u, t: $text})",
                         rows_param(1, kReceiveBound + 1), &out);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED) << st.error_message();
  // An applied write with an oversized answer gives the same code, so the zero count is what shows
  // the script never ran.
  EXPECT_EQ(count("R"), 0);
  st = call("UNWIND $rows AS r CREATE (:R {uuid: r.u, t: $text})", rows_param(1, 1000), &out);
  EXPECT_TRUE(st.ok()) << st.error_message();
  EXPECT_EQ(count("R"), 1);
}

}  // namespace
}  // namespace kelvarin::server
