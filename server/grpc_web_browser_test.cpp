#include <gtest/gtest.h>

#include <filesystem>
#include <system_error>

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
  // Each browser's single-instance socket lives in a directory of its own outside the test's
  // directory, named by a link in its profile: it must be gone once the browser is.
  for (const char* tag : {"loopback", "foreign"}) {
    std::error_code ec;
    const auto socket =
        std::filesystem::read_symlink(dir_.path() + "/profile-" + tag + "/SingletonSocket", ec);
    if (ec) continue;
    EXPECT_FALSE(std::filesystem::exists(socket.parent_path(), ec))
        << tag << " browser left " << socket.parent_path();
  }
  // Only the loopback page's two calls reached the service.
  uint64_t calls = 0;
  for (const MethodStat& m : listener().metrics()->snapshot().methods) {
    if (m.method == "/kelvarin.v1.LogService/GetLogs") calls = m.count;
  }
  EXPECT_EQ(calls, 2u);
}

}  // namespace
}  // namespace kelvarin::server
