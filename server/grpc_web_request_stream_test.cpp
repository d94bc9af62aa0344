// gRPC-Web requests that carry several messages: the bridge hands them to the server while the
// server's answers come back, so a server that answers before it reads on (a bidirectional stream,
// or a method of one request sent more) gets an answer to the browser, not a call stuck for good.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "grpc/reflection/v1/reflection.pb.h"
#include "kelvarin/v1/debug_log.pb.h"
#include "server/grpc_web.h"
#include "server/testutil/listener_fixture.h"

namespace kelvarin::server {
namespace {

using testing::ListenerFixture;
using testing::parse_web_body;
using testing::read_file;
using testing::run_command;
using testing::shell_quote;
using testing::WebReply;
using testing::write_file;

class GrpcWebRequestStreamTest : public ListenerFixture {};

TEST_F(GrpcWebRequestStreamTest, SeveralRequestMessagesAreAnswered) {
  start();
  v1::GetLogsRequest logs;
  logs.set_cursor("first");
  v1::GetLogsRequest other_logs;
  other_logs.set_cursor("second");
  grpc::reflection::v1::ServerReflectionRequest list;
  list.set_list_services("");

  struct Case {
    const char* name;
    std::string path;
    std::vector<std::string> requests;
    size_t answers;  // messages in the response
  };
  const Case cases[] = {
      {"one request of a unary method",
       "/kelvarin.v1.LogService/GetLogs",
       {logs.SerializeAsString()},
       1},
      // As over HTTP/2: the method reads its one request and answers it.
      {"two requests of a unary method",
       "/kelvarin.v1.LogService/GetLogs",
       {logs.SerializeAsString(), other_logs.SerializeAsString()},
       1},
      {"one request of a bidirectional stream",
       "/grpc.reflection.v1.ServerReflection/ServerReflectionInfo",
       {list.SerializeAsString()},
       1},
      {"three requests of a bidirectional stream",
       "/grpc.reflection.v1.ServerReflection/ServerReflectionInfo",
       {list.SerializeAsString(), list.SerializeAsString(), list.SerializeAsString()},
       3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string body;
    for (const std::string& r : c.requests) {
      body += grpc_web::encode_frame(grpc_web::Mode::Binary, grpc_web::kMessageFlag, r);
    }
    write_file(dir_.sub("req.bin"), body);
    const std::string out = dir_.sub("resp.bin");
    auto r = run_command("curl -sS --http1.1 --max-time 20 -o " + shell_quote(out) +
                         " -H 'content-type: application/grpc-web' --data-binary @" +
                         shell_quote(dir_.sub("req.bin")) + " " +
                         shell_quote("http://" + address() + c.path));
    ASSERT_EQ(r.exit_code, 0) << r.output;
    WebReply web = parse_web_body(grpc_web::Mode::Binary, read_file(out));
    EXPECT_EQ(web.trailers["grpc-status"], "0") << web.error;
    ASSERT_EQ(web.messages.size(), c.answers);
    if (c.path.ends_with("GetLogs")) {
      v1::GetLogsResponse resp;
      ASSERT_TRUE(resp.ParseFromString(web.messages[0]));
      EXPECT_EQ(resp.next_cursor(), "first");
    }
  }
}

// A frame with the compressed flag: the bridge reads no compressed messages. When the request
// names its algorithm the client hears what gRPC answers an encoding it lacks (UNIMPLEMENTED and
// the encodings it accepts), so it can send again uncompressed; a flag without an algorithm, or
// with "identity", is a broken request (INTERNAL). Uncompressed frames pass whatever is named.
TEST_F(GrpcWebRequestStreamTest, CompressedRequestFramesAreAnsweredAsGrpcAnswersThem) {
  start();
  v1::GetLogsRequest logs;
  logs.set_cursor("first");
  const std::string payload = logs.SerializeAsString();
  const std::string plain =
      grpc_web::encode_frame(grpc_web::Mode::Binary, grpc_web::kMessageFlag, payload);
  const std::string flagged =
      grpc_web::encode_frame(grpc_web::Mode::Binary, grpc_web::kCompressedFlag, payload);
  struct Case {
    const char* name;
    const char* encoding;  // grpc-encoding header, or none
    std::string body;
    const char* status;
    const char* accept_encoding;  // grpc-accept-encoding trailer, or none
  };
  const Case cases[] = {
      {"gzip named", "gzip", flagged, "12", "identity"},
      {"deflate named, second frame flagged", "deflate", plain + flagged, "12", "identity"},
      {"no algorithm named", nullptr, flagged, "13", nullptr},
      {"identity named", "identity", flagged, "13", nullptr},
      {"gzip named, frames uncompressed", "gzip", plain, "0", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(dir_.sub("req.bin"), c.body);
    const std::string out = dir_.sub("resp.bin");
    std::string headers = " -H 'content-type: application/grpc-web'";
    if (c.encoding != nullptr) headers += std::string(" -H 'grpc-encoding: ") + c.encoding + "'";
    auto r = run_command("curl -sS --http1.1 --max-time 20 -o " + shell_quote(out) + headers +
                         " --data-binary @" + shell_quote(dir_.sub("req.bin")) + " " +
                         shell_quote("http://" + address() + "/kelvarin.v1.LogService/GetLogs"));
    ASSERT_EQ(r.exit_code, 0) << r.output;
    WebReply web = parse_web_body(grpc_web::Mode::Binary, read_file(out));
    EXPECT_EQ(web.trailers["grpc-status"], c.status) << web.error;
    if (c.accept_encoding != nullptr) {
      EXPECT_EQ(web.trailers["grpc-accept-encoding"], c.accept_encoding);
    } else {
      EXPECT_FALSE(web.trailers.contains("grpc-accept-encoding"));
    }
  }
}

}  // namespace
}  // namespace kelvarin::server
