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
using testing::read_file;
using testing::run_command;
using testing::shell_quote;
using testing::write_file;

struct WebBody {
  std::vector<std::string> messages;
  std::string status;  // grpc-status of the trailers frame, "" without one
};

WebBody parse_binary_body(const std::string& body) {
  WebBody out;
  size_t pos = 0;
  while (pos + 5 <= body.size()) {
    const uint8_t flag = static_cast<uint8_t>(body[pos]);
    const uint32_t len = uint32_t(uint8_t(body[pos + 1])) << 24 |
                         uint32_t(uint8_t(body[pos + 2])) << 16 |
                         uint32_t(uint8_t(body[pos + 3])) << 8 | uint32_t(uint8_t(body[pos + 4]));
    const std::string payload = body.substr(pos + 5, len);
    pos += 5 + len;
    if (flag == grpc_web::kMessageFlag) {
      out.messages.push_back(payload);
      continue;
    }
    const std::string key = "grpc-status: ";
    const size_t at = payload.find(key);
    if (at != std::string::npos) {
      out.status = payload.substr(at + key.size(), payload.find("\r\n", at) - at - key.size());
    }
  }
  return out;
}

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
    const WebBody web = parse_binary_body(read_file(out));
    EXPECT_EQ(web.status, "0");
    ASSERT_EQ(web.messages.size(), c.answers);
    if (c.path.ends_with("GetLogs")) {
      v1::GetLogsResponse resp;
      ASSERT_TRUE(resp.ParseFromString(web.messages[0]));
      EXPECT_EQ(resp.next_cursor(), "first");
    }
  }
}

}  // namespace
}  // namespace kelvarin::server
