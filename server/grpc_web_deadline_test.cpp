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
    EXPECT_EQ(
        testing::parse_web_body(grpc_web::Mode::Binary, read_file(out)).trailers["grpc-status"],
        "0")
        << timeout;
  }
}

}  // namespace
}  // namespace kelvarin::server
