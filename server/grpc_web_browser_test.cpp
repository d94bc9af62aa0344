#include <gtest/gtest.h>

#include "server/rpc_metrics.h"
#include "server/testutil/listener_fixture.h"

namespace kelvarin::server {
namespace {

using testing::CommandResult;
using testing::run_command;
using testing::shell_quote;

class BrowserTest : public testing::ListenerFixture {};

TEST_F(BrowserTest, PageOnAnotherLoopbackPortCallsTheNodeAndForeignOriginsAreRefused) {
  ASSERT_TRUE(testing::have_program("chromium"))
      << "chromium is missing (Debian chromium; scripts/install-deps.sh installs it)";
  start();
  CommandResult r =
      run_command("/usr/bin/python3 " +
                  shell_quote(std::string(KELVARIN_SOURCE_DIR) + "/server/grpc_web_browser.py") +
                  " " + shell_quote(address()) + " chromium " + shell_quote(dir_.path()));
  ASSERT_EQ(r.exit_code, 0) << r.output;
  EXPECT_EQ(r.output, "loopback origin: allowed\nforeign origin: refused\n");
  // Only the loopback page's two calls reached the service.
  uint64_t calls = 0;
  for (const MethodStat& m : listener().metrics()->snapshot().methods) {
    if (m.method == "/kelvarin.v1.LogService/GetLogs") calls = m.count;
  }
  EXPECT_EQ(calls, 2u);
}

}  // namespace
}  // namespace kelvarin::server
