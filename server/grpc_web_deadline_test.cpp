// gRPC-Web deadlines from "grpc-timeout": every value the header's grammar allows (up to eight
// digits of any unit) gives the call a deadline in the future, however far, never one in the past.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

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

// The grpc-status of a binary gRPC-Web body, or "" when it carries no trailers frame.
std::string grpc_status_of(const std::string& body) {
  size_t pos = 0;
  while (pos + 5 <= body.size()) {
    const uint8_t flag = static_cast<uint8_t>(body[pos]);
    const uint32_t len = uint32_t(uint8_t(body[pos + 1])) << 24 |
                         uint32_t(uint8_t(body[pos + 2])) << 16 |
                         uint32_t(uint8_t(body[pos + 3])) << 8 | uint32_t(uint8_t(body[pos + 4]));
    const std::string payload = body.substr(pos + 5, len);
    pos += 5 + len;
    if (flag != grpc_web::kTrailersFlag) continue;
    const std::string key = "grpc-status: ";
    const size_t at = payload.find(key);
    if (at == std::string::npos) return "";
    return payload.substr(at + key.size(), payload.find("\r\n", at) - at - key.size());
  }
  return "";
}

TEST(GrpcWebTimeout, LargestValuesOfEveryUnitStayPositive) {
  using std::chrono::nanoseconds;
  for (const char* value : {"99999999H", "99999999M", "99999999S", "99999999m", "2562048H"}) {
    std::optional<nanoseconds> d = grpc_web::parse_timeout(value);
    ASSERT_TRUE(d) << value;
    EXPECT_GT(d->count(), 0) << value;
  }
  // Beyond what nanoseconds can count, the value is the longest wait there is.
  EXPECT_EQ(grpc_web::parse_timeout("99999999H"), nanoseconds::max());
  EXPECT_EQ(grpc_web::parse_timeout("2562047H"), std::chrono::hours(2562047));
}

class GrpcWebDeadlineTest : public ListenerFixture {};

TEST_F(GrpcWebDeadlineTest, FarDeadlinesLetTheCallRun) {
  start();
  v1::GetLogsRequest req;
  req.set_cursor("c");
  write_file(dir_.sub("req.bin"),
             grpc_web::encode_frame(grpc_web::Mode::Binary, grpc_web::kMessageFlag,
                                    req.SerializeAsString()));
  // Values near or past what a clock can add to now, as a client may send for "no deadline";
  // 5124095 hours is a whole number of wraps of a 64-bit nanosecond count short of 35 minutes.
  for (const char* timeout :
       {"99999999H", "5124095H", "5124000H", "2562047H", "2000000H", "99999999M", "1S"}) {
    const std::string out = dir_.sub("resp.bin");
    auto r = run_command("curl -sS --http1.1 --max-time 20 -o " + shell_quote(out) +
                         " -H 'content-type: application/grpc-web' -H " +
                         shell_quote(std::string("grpc-timeout: ") + timeout) + " --data-binary @" +
                         shell_quote(dir_.sub("req.bin")) + " " +
                         shell_quote("http://" + address() + "/kelvarin.v1.LogService/GetLogs"));
    ASSERT_EQ(r.exit_code, 0) << r.output;
    EXPECT_EQ(grpc_status_of(read_file(out)), "0") << timeout;
  }
}

}  // namespace
}  // namespace kelvarin::server
